// The lock stand-ins keep a held state that lockdep_assert_held checks, so
// that a lock that is no longer taken shows in every function that needs it.
#include <tovra/ktest.h>
#include <tovra/kernel.h>
#include <tovra/spinlock.h>
#include <tovra/mutex.h>

static DEFINE_RAW_SPINLOCK(ktest_raw_lock);
static DEFINE_SPINLOCK(ktest_lock);
static DEFINE_RWLOCK(ktest_rwlock);
static DEFINE_MUTEX(ktest_mutex);

KTEST(locking, held_state_follows_each_lock_and_unlock)
{
    unsigned long flags;
    KEXPECT(!lock_is_held(&ktest_raw_lock) && !lock_is_held(&ktest_lock) &&
            !lock_is_held(&ktest_rwlock) && !lock_is_held(&ktest_mutex));

    raw_spin_lock(&ktest_raw_lock);
    KEXPECT(lock_is_held(&ktest_raw_lock));
    KEXPECT(!raw_spin_trylock(&ktest_raw_lock), "a held lock cannot be taken again");
    raw_spin_unlock(&ktest_raw_lock);
    raw_spin_lock_irqsave(&ktest_raw_lock, flags);
    KEXPECT(lock_is_held(&ktest_raw_lock));
    raw_spin_unlock_irqrestore(&ktest_raw_lock, flags);
    KEXPECT(!lock_is_held(&ktest_raw_lock));

    spin_lock(&ktest_lock);
    KEXPECT(lock_is_held(&ktest_lock));
    KEXPECT(!spin_trylock(&ktest_lock));
    spin_unlock(&ktest_lock);
    KEXPECT(!lock_is_held(&ktest_lock));
    spin_lock_irqsave(&ktest_lock, flags);
    KEXPECT(lock_is_held(&ktest_lock));
    spin_unlock_irqrestore(&ktest_lock, flags);
    {
        spin_guard g(&ktest_lock);
        KEXPECT(lock_is_held(&ktest_lock));
    }
    KEXPECT(!lock_is_held(&ktest_lock));

    read_lock(&ktest_rwlock);
    KEXPECT(lock_is_held(&ktest_rwlock));
    read_unlock(&ktest_rwlock);
    write_lock(&ktest_rwlock);
    KEXPECT(lock_is_held(&ktest_rwlock));
    write_unlock(&ktest_rwlock);
    KEXPECT(!lock_is_held(&ktest_rwlock));

    mutex_lock(&ktest_mutex);
    KEXPECT(lock_is_held(&ktest_mutex));
    KEXPECT(!mutex_trylock(&ktest_mutex));
    mutex_unlock(&ktest_mutex);
    KEXPECT(!lock_is_held(&ktest_mutex));
}

static void needs_ktest_lock(void)
{
    lockdep_assert_held(&ktest_lock);
}

KTEST(locking, assert_held_warns_only_without_the_lock)
{
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);
    spin_lock(&ktest_lock);
    needs_ktest_lock();
    spin_unlock(&ktest_lock);
    needs_ktest_lock();
}
