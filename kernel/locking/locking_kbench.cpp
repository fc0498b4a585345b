// Uncontended fast paths of the locks.
#include <tovra/kernel.h>
#include <tovra/spinlock.h>
#include <tovra/mutex.h>
#include <tovra/kbench.h>

// Runs n lock and unlock pairs on a mutex, a spinlock and a raw spinlock. Each lock is static and
// used by one benchmark alone.
static DEFINE_MUTEX(kbench_mutex);
static DEFINE_SPINLOCK(kbench_spinlock);
static DEFINE_RAW_SPINLOCK(kbench_raw_lock);

KBENCH(mutex_lock_unlock)
{
    for (unsigned long i = 0; i < n; i++) {
        mutex_lock(&kbench_mutex);
        mutex_unlock(&kbench_mutex);
    }
}

KBENCH(spin_lock_unlock)
{
    for (unsigned long i = 0; i < n; i++) {
        spin_lock(&kbench_spinlock);
        spin_unlock(&kbench_spinlock);
    }
}

KBENCH(raw_spin_lock_irqsave_restore)
{
    for (unsigned long i = 0; i < n; i++) {
        unsigned long flags;
        // The macro fills flags, which the restore needs, so each round also includes saving and
        // restoring the interrupt state.
        raw_spin_lock_irqsave(&kbench_raw_lock, flags);
        raw_spin_unlock_irqrestore(&kbench_raw_lock, flags);
    }
}
