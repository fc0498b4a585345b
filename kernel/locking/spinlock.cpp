// The raw spinlock entry points every raw_spin_* call goes through, and the
// test whether a code address lies in the lock functions.
#include <tovra/spinlock.h>
#include <tovra/export.h>
#include "lock_text.h"

extern "C" {
// Puts the __raw_spin_* operations behind callable functions, the _bh forms adding the bottom-half
// switch. Flags returned by _raw_spin_lock_irqsave go back through _raw_spin_unlock_irqrestore,
// and a successful _bh lock or trylock is paired with _raw_spin_unlock_bh. in_lock_functions uses
// only the addresses of the two symbols declared here, never their contents.
extern char __lock_text_start[], __lock_text_end[];

// Returns once head equals ticket: with head 5 and ticket 7 it spins through 5 and 6. The acquire
// load keeps later accesses behind the wait.
__lockfunc void arch_spin_lock_wait(arch_spinlock_t *lock, u8 ticket)
{
    while (__atomic_load_n(&lock->tickets.head, __ATOMIC_ACQUIRE) != ticket)
        cpu_relax();
}

__lockfunc void _raw_spin_lock(raw_spinlock_t *lock)
{
    __raw_spin_lock(lock);
}
EXPORT_SYMBOL(_raw_spin_lock);

__lockfunc unsigned long _raw_spin_lock_irqsave(raw_spinlock_t *lock)
{
    return __raw_spin_lock_irqsave(lock);
}
EXPORT_SYMBOL(_raw_spin_lock_irqsave);

__lockfunc void _raw_spin_lock_irq(raw_spinlock_t *lock)
{
    __raw_spin_lock_irq(lock);
}
EXPORT_SYMBOL(_raw_spin_lock_irq);

__lockfunc void _raw_spin_lock_bh(raw_spinlock_t *lock)
{
    // Must come before the lock: a softirq on this CPU wanting the same lock would spin on its own
    // holder.
    local_bh_disable();
    __raw_spin_lock(lock);
}
EXPORT_SYMBOL(_raw_spin_lock_bh);

__lockfunc int _raw_spin_trylock(raw_spinlock_t *lock)
{
    return __raw_spin_trylock(lock);
}
EXPORT_SYMBOL(_raw_spin_trylock);

__lockfunc int _raw_spin_trylock_bh(raw_spinlock_t *lock)
{
    local_bh_disable();
    if (__raw_spin_trylock(lock))
        return 1;
    // Only a failed try undoes the disable; after success it lasts until _raw_spin_unlock_bh.
    local_bh_enable();
    return 0;
}
EXPORT_SYMBOL(_raw_spin_trylock_bh);

__lockfunc void _raw_spin_unlock(raw_spinlock_t *lock)
{
    __raw_spin_unlock(lock);
}
EXPORT_SYMBOL(_raw_spin_unlock);

__lockfunc void _raw_spin_unlock_irq(raw_spinlock_t *lock)
{
    __raw_spin_unlock_irq(lock);
}
EXPORT_SYMBOL(_raw_spin_unlock_irq);

__lockfunc void _raw_spin_unlock_irqrestore(raw_spinlock_t *lock, unsigned long flags)
{
    __raw_spin_unlock_irqrestore(lock, flags);
}
EXPORT_SYMBOL(_raw_spin_unlock_irqrestore);

__lockfunc void _raw_spin_unlock_bh(raw_spinlock_t *lock)
{
    // Released first, because enabling bottom halves may run softirqs that want this lock.
    __raw_spin_unlock(lock);
    local_bh_enable();
}
EXPORT_SYMBOL(_raw_spin_unlock_bh);

int in_lock_functions(unsigned long addr)
{
    // The end is exclusive: an address equal to __lock_text_end is outside.
    return addr >= (unsigned long)__lock_text_start && addr < (unsigned long)__lock_text_end;
}
EXPORT_SYMBOL(in_lock_functions);
}
