// The line-discipline semaphore: a reader-writer lock whose fast paths are
// single atomic additions on count, with time-limited waits and writers
// preferred when the lock becomes free. Readers are the users of a
// discipline; writers are the switch, hangup and release of it.
#include <tovra/tty_ldisc.h>
#include <tovra/sched.h>
#include <tovra/spinlock.h>
#include <tovra/list.h>

namespace {

// A waiter lives on the waiting task's stack. task is cleared (with a
// release store) by whoever grants the lock to a reader.
struct ldsem_waiter {
    struct list_head list;
    struct task_struct *task;
};

long ldsem_atomic_update(long delta, struct ld_semaphore *sem)
{
    return __atomic_add_fetch(&sem->count, delta, __ATOMIC_SEQ_CST);
}

// Compare-and-exchange; *old becomes the value count now holds: n on
// success, the value found on failure.
bool ldsem_cmpxchg(long *old, long n, struct ld_semaphore *sem)
{
    if (__atomic_compare_exchange_n(&sem->count, old, n, false, __ATOMIC_SEQ_CST,
                                    __ATOMIC_SEQ_CST)) {
        *old = n;
        return true;
    }
    return false;
}

long ldsem_read_count(struct ld_semaphore *sem)
{
    return __atomic_load_n(&sem->count, __ATOMIC_SEQ_CST);
}

// wait_lock held.
void ldsem_wake_readers(struct ld_semaphore *sem)
{
    long adjust = (long)sem->wait_readers * (LDSEM_ACTIVE_BIAS - LDSEM_WAIT_BIAS);
    long count = ldsem_atomic_update(adjust, sem);
    // A writer got in meanwhile: take the grant back.
    for (;;) {
        if (count > 0)
            break;
        if (ldsem_cmpxchg(&count, count - adjust, sem))
            return;
    }

    struct ldsem_waiter *waiter, *next;
    list_for_each_entry_safe(waiter, next, &sem->read_wait, list) {
        struct task_struct *tsk = waiter->task;
        __atomic_store_n(&waiter->task, (struct task_struct *)nullptr, __ATOMIC_RELEASE);
        wake_up_process(tsk);
        put_task_struct(tsk);
    }
    INIT_LIST_HEAD(&sem->read_wait);
    sem->wait_readers = 0;
}

// wait_lock held. The writer takes the lock itself when it runs.
void ldsem_wake_writer(struct ld_semaphore *sem)
{
    struct ldsem_waiter *waiter = list_entry(sem->write_wait.next, struct ldsem_waiter, list);
    wake_up_process(waiter->task);
}

// wait_lock held.
void ldsem_wake_locked(struct ld_semaphore *sem)
{
    if (!list_empty(&sem->write_wait))
        ldsem_wake_writer(sem);
    else if (!list_empty(&sem->read_wait))
        ldsem_wake_readers(sem);
}

void ldsem_wake(struct ld_semaphore *sem)
{
    raw_spin_guard_irqsave g(&sem->wait_lock);
    ldsem_wake_locked(sem);
}

int down_read_failed(struct ld_semaphore *sem, long count, long timeout)
{
    long adjust = -LDSEM_ACTIVE_BIAS + LDSEM_WAIT_BIAS;
    struct ldsem_waiter waiter;

    {
        raw_spin_guard_irqsave g(&sem->wait_lock);
        // Turn the attempt into a waiter, unless the lock was handed to us.
        for (;;) {
            if (ldsem_cmpxchg(&count, count + adjust, sem))
                break;
            if (count > 0)
                return 1;
        }

        list_add_tail(&waiter.list, &sem->read_wait);
        sem->wait_readers++;
        waiter.task = current;
        get_task_struct(current);

        // Nobody active: whoever left the lock did not see us queued.
        if ((count & LDSEM_ACTIVE_MASK) == 0)
            ldsem_wake_locked(sem);
        set_current_state(TASK_UNINTERRUPTIBLE);
    }

    for (;;) {
        if (!__atomic_load_n(&waiter.task, __ATOMIC_ACQUIRE))
            break;
        if (!timeout)
            break;
        timeout = schedule_timeout(timeout);
        set_current_state(TASK_UNINTERRUPTIBLE);
    }
    __set_current_state(TASK_RUNNING);

    if (!timeout) {
        raw_spin_guard_irqsave g(&sem->wait_lock);
        if (waiter.task) {
            ldsem_atomic_update(-LDSEM_WAIT_BIAS, sem);
            list_del(&waiter.list);
            sem->wait_readers--;
            put_task_struct(waiter.task);
            return 0;
        }
    }
    return 1;
}

// Called with wait_lock held: take the lock if the active part allows.
bool writer_trylock(struct ld_semaphore *sem)
{
    long count = ldsem_atomic_update(LDSEM_ACTIVE_BIAS, sem);
    do {
        if ((count & LDSEM_ACTIVE_MASK) == LDSEM_ACTIVE_BIAS)
            return true;
    } while (!ldsem_cmpxchg(&count, count - LDSEM_ACTIVE_BIAS, sem));
    return false;
}

int down_write_failed(struct ld_semaphore *sem, long count, long timeout)
{
    long adjust = -LDSEM_ACTIVE_BIAS;
    struct ldsem_waiter waiter;
    bool locked = false;
    unsigned long flags;

    raw_spin_lock_irqsave(&sem->wait_lock, flags);
    for (;;) {
        if (ldsem_cmpxchg(&count, count + adjust, sem))
            break;
        if ((count & LDSEM_ACTIVE_MASK) == LDSEM_ACTIVE_BIAS) {
            raw_spin_unlock_irqrestore(&sem->wait_lock, flags);
            return 1;
        }
    }

    list_add_tail(&waiter.list, &sem->write_wait);
    waiter.task = current;

    set_current_state(TASK_UNINTERRUPTIBLE);
    for (;;) {
        if (!timeout)
            break;
        raw_spin_unlock_irqrestore(&sem->wait_lock, flags);
        timeout = schedule_timeout(timeout);
        raw_spin_lock_irqsave(&sem->wait_lock, flags);
        set_current_state(TASK_UNINTERRUPTIBLE);
        locked = writer_trylock(sem);
        if (locked)
            break;
    }

    if (!locked)
        ldsem_atomic_update(-LDSEM_WAIT_BIAS, sem);
    list_del(&waiter.list);
    // A writer that gives up on a free lock would strand the waiters
    // queued behind it: nobody else is left to wake them.
    if (!locked && (ldsem_read_count(sem) & LDSEM_ACTIVE_MASK) == 0)
        ldsem_wake_locked(sem);
    raw_spin_unlock_irqrestore(&sem->wait_lock, flags);

    __set_current_state(TASK_RUNNING);
    return locked;
}

} // namespace

extern "C" {

void __init_ldsem(struct ld_semaphore *sem, const char *name, struct lock_class_key *key)
{
    sem->count = LDSEM_UNLOCKED;
    sem->wait_readers = 0;
    raw_spin_lock_init(&sem->wait_lock);
    INIT_LIST_HEAD(&sem->read_wait);
    INIT_LIST_HEAD(&sem->write_wait);
}

int ldsem_down_read(struct ld_semaphore *sem, long timeout)
{
    long count = ldsem_atomic_update(LDSEM_READ_BIAS, sem);
    if (count <= 0)
        return down_read_failed(sem, count, timeout);
    return 1;
}

int ldsem_down_read_trylock(struct ld_semaphore *sem)
{
    long count = ldsem_read_count(sem);
    while (count >= 0) {
        if (ldsem_cmpxchg(&count, count + LDSEM_READ_BIAS, sem))
            return 1;
    }
    return 0;
}

int ldsem_down_write(struct ld_semaphore *sem, long timeout)
{
    long count = ldsem_atomic_update(LDSEM_WRITE_BIAS, sem);
    if ((count & LDSEM_ACTIVE_MASK) != LDSEM_ACTIVE_BIAS)
        return down_write_failed(sem, count, timeout);
    return 1;
}

int ldsem_down_write_trylock(struct ld_semaphore *sem)
{
    long count = ldsem_read_count(sem);
    while ((count & LDSEM_ACTIVE_MASK) == 0) {
        if (ldsem_cmpxchg(&count, count + LDSEM_WRITE_BIAS, sem))
            return 1;
    }
    return 0;
}

void ldsem_up_read(struct ld_semaphore *sem)
{
    long count = ldsem_atomic_update(-LDSEM_READ_BIAS, sem);
    if (count < 0 && (count & LDSEM_ACTIVE_MASK) == 0)
        ldsem_wake(sem);
}

void ldsem_up_write(struct ld_semaphore *sem)
{
    long count = ldsem_atomic_update(-LDSEM_WRITE_BIAS, sem);
    if (count < 0)
        ldsem_wake(sem);
}

} // extern "C"
