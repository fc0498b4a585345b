// Raw spinlocks, sleeping spinlocks, rwlocks and mutexes: held state,
// recursion rules, the saved task state of a spinlock waiter.
#include <tovra/ktest.h>
#include <tovra/kernel.h>
#include <tovra/spinlock.h>
#include <tovra/mutex.h>
#include <tovra/completion.h>
#include <tovra/rwsem.h>
#include <tovra/sched.h>
#include <tovra/kthread.h>
#include <tovra/errno.h>
#include <tovra/ktest_threads.h>

using namespace locking_ktest;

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

// ---- sleeping spinlocks with tasks ----

namespace {

struct saved_state_test {
    spinlock_t lock;
    long state_after;
};

int saved_state_fn(void *data)
{
    auto *s = (struct saved_state_test *)data;
    set_current_state(TASK_INTERRUPTIBLE);
    spin_lock(&s->lock);
    s->state_after = current->state;
    spin_unlock(&s->lock);
    __set_current_state(TASK_RUNNING);
    return wait_for_stop();
}

} // namespace

KTEST(locking, spinlock_waiter_keeps_its_state_and_a_wake_up_meant_for_it)
{
    static struct saved_state_test s;
    for (int woken = 1; woken >= 0; woken--) {
        s = {};
        spin_lock_init(&s.lock);
        struct task_struct *t = kthread_create(saved_state_fn, &s, "saved_state");
        KASSERT(!IS_ERR(t));
        // On this CPU it takes the lock the moment it is released, before
        // kthread_stop's wake-up could reach it still waiting.
        kthread_bind(t, raw_smp_processor_id());
        KEXPECT_EQ(make_fifo(t, 50), 0);

        spin_lock(&s.lock);
        wake_up_process(t);
        wait_until_blocked(t);
        KEXPECT_EQ(t->state, TASK_UNINTERRUPTIBLE, "woken=%d", woken);
        KEXPECT_EQ(t->saved_state, TASK_INTERRUPTIBLE, "woken=%d", woken);
        if (woken) {
            // Lets it retry the lock; the wake-up is kept for later.
            KEXPECT_EQ(wake_up_process(t), 1);
            wait_until_blocked(t);
            KEXPECT_EQ(t->saved_state, TASK_RUNNING);
        }
        spin_unlock(&s.lock);
        KEXPECT_EQ(kthread_stop(t), 0);
        KEXPECT_EQ(s.state_after, woken ? TASK_RUNNING : TASK_INTERRUPTIBLE, "woken=%d", woken);
    }
}

KTEST(locking, rwlock_is_recursive_for_its_readers_only)
{
    DEFINE_RWLOCK(rw);
    int md = current->migrate_disable;

    write_lock(&rw);
    KEXPECT(!read_trylock(&rw), "the writer may not try it for reading");
    read_lock(&rw);
    KEXPECT_EQ(rw.read_depth, 1, "the writer's read lock only counts");
    read_unlock(&rw);
    KEXPECT(!lock_is_held(&rw));

    for (int i = 0; i < 3; i++)
        read_lock(&rw);
    KEXPECT(read_trylock(&rw));
    KEXPECT_EQ(rw.read_depth, 4);
    for (int i = 0; i < 3; i++) {
        read_unlock(&rw);
        KEXPECT(lock_is_held(&rw), "after %d unlocks", i + 1);
    }
    read_unlock(&rw);
    KEXPECT(!lock_is_held(&rw));
    KEXPECT_EQ(current->migrate_disable, md);
}

KTEST(locking, dec_and_lock_locks_only_for_the_last_reference)
{
    const struct {
        int count;
        int ret;
        int left;
    } cases[] = { { 5, 0, 4 }, { 2, 0, 1 }, { 1, 1, 0 } };
    for (const auto &c : cases) {
        DEFINE_SPINLOCK(l);
        DEFINE_MUTEX(m);
        atomic_t a = ATOMIC_INIT(c.count);
        KEXPECT_EQ(atomic_dec_and_lock(&a, &l), c.ret, "count=%d", c.count);
        KEXPECT_EQ(atomic_read(&a), c.left, "count=%d", c.count);
        KEXPECT_EQ(lock_is_held(&l), c.ret == 1, "count=%d", c.count);
        if (c.ret)
            spin_unlock(&l);

        atomic_set(&a, c.count);
        KEXPECT_EQ(atomic_dec_and_mutex_lock(&a, &m), c.ret, "count=%d", c.count);
        KEXPECT_EQ(atomic_read(&a), c.left, "count=%d", c.count);
        KEXPECT_EQ(mutex_is_locked(&m), c.ret == 1, "count=%d", c.count);
        if (c.ret)
            mutex_unlock(&m);
    }
}

KTEST(locking, trylock_irqsave_returns_empty_flags_and_leaves_interrupts_on)
{
    DEFINE_SPINLOCK(l);
    unsigned long flags = 0xdead;
    KASSERT(!irqs_disabled());
    KEXPECT_EQ(spin_trylock_irqsave(&l, flags), 1);
    KEXPECT_EQ(flags, 0ul);
    KEXPECT(!irqs_disabled());
    flags = 0xdead;
    KEXPECT_EQ(spin_trylock_irqsave(&l, flags), 0, "held by the caller");
    KEXPECT_EQ(flags, 0ul);
    spin_unlock_irqrestore(&l, flags);
    KEXPECT(!lock_is_held(&l));
}

extern "C" char __lock_text_end[];

KTEST(locking, lock_functions_are_told_apart_by_address)
{
    KEXPECT(in_lock_functions((unsigned long)_raw_spin_unlock_bh));
    KEXPECT(in_lock_functions((unsigned long)rt_spin_lock));
    KEXPECT(in_lock_functions((unsigned long)_mutex_lock));
    KEXPECT(!in_lock_functions((unsigned long)__lock_text_end));
    KEXPECT(!in_lock_functions((unsigned long)rt_spin_lock_slowlock));
    KEXPECT(!in_lock_functions((unsigned long)rt_down_read));
}

namespace {

struct other_owner {
    struct mutex m;
    struct completion locked, release;
};

int other_owner_fn(void *data)
{
    auto *o = (struct other_owner *)data;
    mutex_lock(&o->m);
    complete(&o->locked);
    wait_for_completion(&o->release);
    mutex_unlock(&o->m);
    return wait_for_stop();
}

void needs_other_owner_mutex(struct mutex *m)
{
    lockdep_assert_held(m);
}

} // namespace

KTEST(locking, assert_held_wants_the_caller_to_be_the_owner)
{
    static struct other_owner o;
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);
    o = {};
    mutex_init(&o.m);
    init_completion(&o.locked);
    init_completion(&o.release);
    struct task_struct *t = kthread_run(other_owner_fn, &o, "other_owner");
    KASSERT(!IS_ERR(t));
    wait_for_completion(&o.locked);
    KEXPECT(mutex_is_locked(&o.m));
    needs_other_owner_mutex(&o.m);
    complete(&o.release);
    KEXPECT_EQ(kthread_stop(t), 0);
}
