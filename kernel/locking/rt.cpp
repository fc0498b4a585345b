// The lock types on rt_mutex: sleeping spinlocks (with the saved task state
// of their waiters), rwlock_t, struct mutex, struct rw_semaphore and the
// wait/wound mutexes.
#include <tovra/kernel.h>
#include <tovra/spinlock.h>
#include <tovra/mutex.h>
#include <tovra/rwsem.h>
#include <tovra/ww_mutex.h>
#include <tovra/sched.h>
#include <tovra/rcupdate.h>
#include <tovra/export.h>
#include "rtmutex_common.h"
#include "lock_text.h"

extern "C" {

// Spins while owner still holds the lock and runs on a CPU: a
// sleeping-spinlock section is short. 1 when the owner went off its CPU
// (sleep), 0 when the lock changed hands (retry at once).
static int adaptive_wait(struct rt_mutex *lock, struct task_struct *owner)
{
    int res = 0;
    if (!owner)
        return 0;
    rcu_read_lock();
    for (;;) {
        if (owner != rt_mutex_owner(lock))
            break;
        // The owner's task structure stays valid inside the RCU section.
        barrier();
        if (!READ_ONCE(owner->on_cpu)) {
            res = 1;
            break;
        }
        cpu_relax();
    }
    rcu_read_unlock();
    return res;
}

// Called with migration disabled by the caller's bracket. The task state it
// had on entry is kept in saved_state while it blocks: a real wake-up meant
// for that state sets saved_state to running instead of being lost, and the
// lock hand-off (wake_up_lock_sleeper) leaves it alone.
void rt_spin_lock_slowlock(struct rt_mutex *lock)
{
    struct task_struct *self = current;
    // Hard-interrupt code must not wait for a sleeping lock: the wait below
    // would queue and put to sleep the task the interrupt came upon, and turn
    // interrupts on under the handler. Reported, and waited for by spinning,
    // which holds as long as the owner runs on another CPU.
    if (unlikely(in_irq())) {
        WARN_ONCE(1, "sleeping lock taken in hard interrupt context\n");
        BUG_ON(rt_mutex_owner(lock) == self);
        while (!rt_mutex_slowtrylock(lock))
            cpu_relax();
        return;
    }
    struct rt_mutex_waiter waiter;
    rt_mutex_init_waiter(&waiter, true);

    raw_spin_lock_irq(&lock->wait_lock);
    if (__try_to_take_rt_mutex(lock, self, nullptr, rt_steal_mode::equal_normal)) {
        raw_spin_unlock_irq(&lock->wait_lock);
        return;
    }
    BUG_ON(rt_mutex_owner(lock) == self);

    raw_spin_lock(&self->pi_lock);
    self->saved_state = self->state;
    __set_current_state(TASK_UNINTERRUPTIBLE);
    raw_spin_unlock(&self->pi_lock);

    int ret = task_blocks_on_rt_mutex(lock, &waiter, self, 0);
    BUG_ON(ret);

    for (;;) {
        if (__try_to_take_rt_mutex(lock, self, &waiter, rt_steal_mode::equal_normal))
            break;
        struct rt_mutex_waiter *top_waiter = rt_mutex_top_waiter(lock);
        struct task_struct *lock_owner = rt_mutex_owner(lock);
        raw_spin_unlock_irq(&lock->wait_lock);
        if (top_waiter != &waiter || adaptive_wait(lock, lock_owner))
            schedule();
        raw_spin_lock_irq(&lock->wait_lock);
        raw_spin_lock(&self->pi_lock);
        __set_current_state(TASK_UNINTERRUPTIBLE);
        raw_spin_unlock(&self->pi_lock);
    }

    raw_spin_lock(&self->pi_lock);
    __set_current_state(self->saved_state);
    self->saved_state = TASK_RUNNING;
    raw_spin_unlock(&self->pi_lock);

    fixup_rt_mutex_waiters(lock);
    BUG_ON(rt_mutex_has_waiters(lock) && &waiter == rt_mutex_top_waiter(lock));
    BUG_ON(!RB_EMPTY_NODE(&waiter.tree_entry));
    raw_spin_unlock_irq(&lock->wait_lock);
}
EXPORT_SYMBOL(rt_spin_lock_slowlock);

// Caller holds wait_lock with the interrupt state saved in flags.
static void __rt_spin_lock_slowunlock(struct rt_mutex *lock, unsigned long flags)
{
    if (!rt_mutex_has_waiters(lock)) {
        WRITE_ONCE(lock->owner, (struct task_struct *)nullptr);
        raw_spin_unlock_irqrestore(&lock->wait_lock, flags);
        return;
    }
    rt_mutex_handoff(lock, flags);
}

void rt_spin_lock_slowunlock(struct rt_mutex *lock)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&lock->wait_lock, flags);
    __rt_spin_lock_slowunlock(lock, flags);
}
EXPORT_SYMBOL(rt_spin_lock_slowunlock);

// Hard-interrupt context: never waits on wait_lock's queue behind the task
// it interrupted.
void rt_spin_lock_slowunlock_hirq(struct rt_mutex *lock)
{
    unsigned long flags;
    while (!raw_spin_trylock_irqsave(&lock->wait_lock, flags))
        cpu_relax();
    __rt_spin_lock_slowunlock(lock, flags);
}

__lockfunc void __rt_spin_lock(struct rt_mutex *lock)
{
    if (unlikely(!rt_mutex_cmpxchg(lock, nullptr, current)))
        rt_spin_lock_slowlock(lock);
}
EXPORT_SYMBOL(__rt_spin_lock);

__lockfunc void __rt_spin_unlock(struct rt_mutex *lock)
{
    if (unlikely(!rt_mutex_cmpxchg_release(lock, current, nullptr)))
        rt_spin_lock_slowunlock(lock);
}
EXPORT_SYMBOL(__rt_spin_unlock);

__lockfunc void rt_spin_lock(spinlock_t *lock)
{
    __spin_lock_fast(lock);
}
EXPORT_SYMBOL(rt_spin_lock);

__lockfunc void rt_spin_unlock(spinlock_t *lock)
{
    __spin_unlock_fast(lock);
}
EXPORT_SYMBOL(rt_spin_unlock);

__lockfunc void rt_spin_unlock_after_trylock_in_irq(spinlock_t *lock)
{
    if (unlikely(!rt_mutex_cmpxchg_release(&lock->lock, current, nullptr)))
        rt_spin_lock_slowunlock_hirq(&lock->lock);
}
EXPORT_SYMBOL(rt_spin_unlock_after_trylock_in_irq);

// Waits for (and boosts) the holder by taking the lock once.
__lockfunc void rt_spin_unlock_wait(spinlock_t *lock)
{
    spin_lock(lock);
    spin_unlock(lock);
}
EXPORT_SYMBOL(rt_spin_unlock_wait);

__lockfunc int __rt_spin_trylock(struct rt_mutex *lock)
{
    return rt_mutex_trylock(lock);
}

__lockfunc int rt_spin_trylock(spinlock_t *lock)
{
    return __spin_trylock_fast(lock);
}
EXPORT_SYMBOL(rt_spin_trylock);

__lockfunc int rt_spin_trylock_bh(spinlock_t *lock)
{
    local_bh_disable();
    if (rt_mutex_trylock(&lock->lock)) {
        migrate_disable();
        return 1;
    }
    local_bh_enable();
    return 0;
}
EXPORT_SYMBOL(rt_spin_trylock_bh);

__lockfunc int rt_spin_trylock_irqsave(spinlock_t *lock, unsigned long *flags)
{
    *flags = 0;
    if (__spin_trylock_fast(lock)) {
        migrate_disable();
        return 1;
    }
    return 0;
}
EXPORT_SYMBOL(rt_spin_trylock_irqsave);

int atomic_dec_and_spin_lock(atomic_t *atomic, spinlock_t *lock)
{
    // Not the last reference: no lock needed.
    if (atomic_add_unless(atomic, -1, 1))
        return 0;
    migrate_disable();
    rt_spin_lock(lock);
    if (atomic_dec_and_test(atomic))
        return 1;
    rt_spin_unlock(lock);
    migrate_enable();
    return 0;
}
EXPORT_SYMBOL(atomic_dec_and_spin_lock);

// Lock-validator hook; nothing to record in this build.
void __rt_spin_lock_init(spinlock_t *lock, const char *name, void *key)
{
}
EXPORT_SYMBOL(__rt_spin_lock_init);

// ---- rwlock_t ----

__lockfunc void rt_write_lock(rwlock_t *rwlock)
{
    migrate_disable();
    __rt_spin_lock(&rwlock->lock);
}
EXPORT_SYMBOL(rt_write_lock);

__lockfunc void rt_read_lock(rwlock_t *rwlock)
{
    struct rt_mutex *lock = &rwlock->lock;
    // Recursive for the owner, whether it holds it for reading or writing.
    if (rt_mutex_owner(lock) != current) {
        migrate_disable();
        __rt_spin_lock(lock);
    }
    rwlock->read_depth++;
}
EXPORT_SYMBOL(rt_read_lock);

__lockfunc int rt_write_trylock(rwlock_t *rwlock)
{
    migrate_disable();
    if (rt_mutex_trylock(&rwlock->lock))
        return 1;
    migrate_enable();
    return 0;
}
EXPORT_SYMBOL(rt_write_trylock);

__lockfunc int rt_write_trylock_irqsave(rwlock_t *rwlock, unsigned long *flags)
{
    *flags = 0;
    return rt_write_trylock(rwlock);
}
EXPORT_SYMBOL(rt_write_trylock_irqsave);

__lockfunc int rt_read_trylock(rwlock_t *rwlock)
{
    struct rt_mutex *lock = &rwlock->lock;
    if (rt_mutex_owner(lock) == current) {
        if (!rwlock->read_depth)
            return 0;       // held for writing
        rwlock->read_depth++;
        return 1;
    }
    migrate_disable();
    if (rt_mutex_trylock(lock)) {
        rwlock->read_depth++;
        return 1;
    }
    migrate_enable();
    return 0;
}
EXPORT_SYMBOL(rt_read_trylock);

__lockfunc void rt_write_unlock(rwlock_t *rwlock)
{
    __rt_spin_unlock(&rwlock->lock);
    migrate_enable();
}
EXPORT_SYMBOL(rt_write_unlock);

__lockfunc void rt_read_unlock(rwlock_t *rwlock)
{
    if (--rwlock->read_depth == 0) {
        __rt_spin_unlock(&rwlock->lock);
        migrate_enable();
    }
}
EXPORT_SYMBOL(rt_read_unlock);

__lockfunc unsigned long rt_write_lock_irqsave(rwlock_t *rwlock)
{
    rt_write_lock(rwlock);
    return 0;
}
EXPORT_SYMBOL(rt_write_lock_irqsave);

__lockfunc unsigned long rt_read_lock_irqsave(rwlock_t *rwlock)
{
    rt_read_lock(rwlock);
    return 0;
}
EXPORT_SYMBOL(rt_read_lock_irqsave);

void __rt_rwlock_init(rwlock_t *rwlock, const char *name, void *key)
{
    rwlock->lock.save_state = 1;
    rwlock->read_depth = 0;
}
EXPORT_SYMBOL(__rt_rwlock_init);

// ---- struct mutex ----

void __mutex_do_init(struct mutex *lock, const char *name, void *key)
{
    lock->lock.save_state = 0;
}
EXPORT_SYMBOL(__mutex_do_init);

__lockfunc void _mutex_lock(struct mutex *lock)
{
    rt_mutex_fastlock(&lock->lock, TASK_UNINTERRUPTIBLE, 0);
}
EXPORT_SYMBOL(_mutex_lock);

__lockfunc int _mutex_lock_interruptible(struct mutex *lock)
{
    return rt_mutex_lock_interruptible(&lock->lock, 0);
}
EXPORT_SYMBOL(_mutex_lock_interruptible);

__lockfunc int _mutex_lock_killable(struct mutex *lock)
{
    return rt_mutex_lock_killable(&lock->lock, 0);
}
EXPORT_SYMBOL(_mutex_lock_killable);

__lockfunc int _mutex_trylock(struct mutex *lock)
{
    return rt_mutex_fasttrylock_inline(&lock->lock);
}
EXPORT_SYMBOL(_mutex_trylock);

__lockfunc void _mutex_unlock(struct mutex *lock)
{
    rt_mutex_fastunlock(&lock->lock);
}
EXPORT_SYMBOL(_mutex_unlock);

int atomic_dec_and_mutex_lock(atomic_t *cnt, struct mutex *lock)
{
    if (atomic_add_unless(cnt, -1, 1))
        return 0;
    rt_mutex_lock(&lock->lock);
    if (atomic_dec_and_test(cnt))
        return 1;
    rt_mutex_unlock(&lock->lock);
    return 0;
}
EXPORT_SYMBOL(atomic_dec_and_mutex_lock);

// ---- struct rw_semaphore ----

void __rt_rwsem_init(struct rw_semaphore *rwsem, const char *name, void *key)
{
    rwsem->lock.save_state = 0;
}
EXPORT_SYMBOL(__rt_rwsem_init);

void rt_down_read(struct rw_semaphore *rwsem) { rt_mutex_lock(&rwsem->lock); }
EXPORT_SYMBOL(rt_down_read);
void rt_down_read_nested(struct rw_semaphore *rwsem, int subclass) { rt_mutex_lock(&rwsem->lock); }
EXPORT_SYMBOL(rt_down_read_nested);
void rt_down_write(struct rw_semaphore *rwsem) { rt_mutex_lock(&rwsem->lock); }
EXPORT_SYMBOL(rt_down_write);
void rt_down_write_nested(struct rw_semaphore *rwsem, int subclass) { rt_mutex_lock(&rwsem->lock); }
EXPORT_SYMBOL(rt_down_write_nested);
void rt_down_write_nested_lock(struct rw_semaphore *rwsem, void *nest) { rt_mutex_lock(&rwsem->lock); }
EXPORT_SYMBOL(rt_down_write_nested_lock);
int rt_down_read_trylock(struct rw_semaphore *rwsem) { return rt_mutex_trylock(&rwsem->lock); }
EXPORT_SYMBOL(rt_down_read_trylock);
int rt_down_write_trylock(struct rw_semaphore *rwsem) { return rt_mutex_trylock(&rwsem->lock); }
EXPORT_SYMBOL(rt_down_write_trylock);
void rt_up_read(struct rw_semaphore *rwsem) { rt_mutex_unlock(&rwsem->lock); }
EXPORT_SYMBOL(rt_up_read);
void rt_up_write(struct rw_semaphore *rwsem) { rt_mutex_unlock(&rwsem->lock); }
EXPORT_SYMBOL(rt_up_write);

// Readers exclude each other already: the lock stays held exclusively.
void rt_downgrade_write(struct rw_semaphore *rwsem)
{
    BUG_ON(rt_mutex_owner(&rwsem->lock) != current);
}
EXPORT_SYMBOL(rt_downgrade_write);

// ---- wait/wound mutexes ----

// The buffer-reservation class, for modules.
DEFINE_WW_CLASS(reservation_ww_class);
EXPORT_SYMBOL(reservation_ww_class);

int __ww_mutex_lock(struct ww_mutex *lock, struct ww_acquire_ctx *ww_ctx)
{
    return rt_mutex_slowlock(&lock->base.lock, TASK_UNINTERRUPTIBLE, nullptr, 0, ww_ctx);
}
EXPORT_SYMBOL(__ww_mutex_lock);

int __ww_mutex_lock_interruptible(struct ww_mutex *lock, struct ww_acquire_ctx *ww_ctx)
{
    return rt_mutex_slowlock(&lock->base.lock, TASK_INTERRUPTIBLE, nullptr, 0, ww_ctx);
}
EXPORT_SYMBOL(__ww_mutex_lock_interruptible);

void ww_mutex_unlock(struct ww_mutex *lock)
{
    if (lock->ctx) {
        if (lock->ctx->acquired > 0)
            lock->ctx->acquired--;
        lock->ctx = nullptr;
    }
    rt_mutex_unlock(&lock->base.lock);
}
EXPORT_SYMBOL(ww_mutex_unlock);
}
