// Counting semaphores. A released unit goes straight to the oldest waiter
// (up never raises the count while tasks wait), so waiters are served first
// come, first served and a newcomer cannot overtake them.
#include <tovra/kernel.h>
#include <tovra/semaphore.h>
#include <tovra/sched.h>
#include <tovra/wait.h>
#include <tovra/export.h>
#include <tovra/errno.h>

// On the waiting task's stack; up is set by the releaser that handed it a
// unit (and unlinked it).
struct semaphore_waiter {
    struct list_head list;
    struct task_struct *task;
    // Written and read under sem->lock, so a plain bool is enough.
    bool up;
};

extern "C" {

// Caller holds sem->lock with interrupts off; dropped while asleep.
static int __down_common(struct semaphore *sem, long state, long timeout)
{
    struct semaphore_waiter waiter;
    waiter.task = current;
    waiter.up = false;
    // The tail of the list is the newest arrival; __up takes from the head.
    list_add_tail(&waiter.list, &sem->wait_list);

    for (;;) {
        // Reached only while up is false, so the waiter is still linked here. It lives on this
        // stack and must be unlinked before any return.
        if (signal_pending_state(state, current)) {
            list_del(&waiter.list);
            return -EINTR;
        }
        if (timeout <= 0) {
            list_del(&waiter.list);
            return -ETIME;
        }
        // Set before the lock is dropped: an up that gets the lock next then wakes a task already
        // marked as sleeping. Set after the unlock, the state could overwrite that wakeup and the
        // task would sleep on.
        __set_current_state(state);
        raw_spin_unlock_irq(&sem->lock);
        timeout = schedule_timeout(timeout);
        raw_spin_lock_irq(&sem->lock);
        // Tested before the loop looks at signals and the timeout again, so a unit handed over
        // just as the time ran out is kept and not lost.
        if (waiter.up)
            return 0;
    }
}

static noinline void __down(struct semaphore *sem)
{
    // The result can be dropped: neither a signal nor the timeout ends this wait, so it returns
    // with the unit.
    __down_common(sem, TASK_UNINTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
}

static noinline int __down_interruptible(struct semaphore *sem)
{
    return __down_common(sem, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
}

static noinline int __down_killable(struct semaphore *sem)
{
    return __down_common(sem, TASK_KILLABLE, MAX_SCHEDULE_TIMEOUT);
}

static noinline int __down_timeout(struct semaphore *sem, long timeout)
{
    return __down_common(sem, TASK_UNINTERRUPTIBLE, timeout);
}

static noinline void __up(struct semaphore *sem)
{
    auto *waiter = list_first_entry(&sem->wait_list, struct semaphore_waiter, list);
    list_del(&waiter->list);
    // The waiter's stack frame stays valid through the wakeup, as its task must retake sem->lock,
    // held here, before it can return.
    waiter->up = true;
    wake_up_process(waiter->task);
}

void down(struct semaphore *sem)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&sem->lock, flags);
    // A positive count means that nobody waits: tasks queue only at zero, and up adds to the count
    // only when the list is empty.
    if (likely(sem->count > 0))
        sem->count--;
    else
        __down(sem);
    raw_spin_unlock_irqrestore(&sem->lock, flags);
}
EXPORT_SYMBOL(down);

int down_interruptible(struct semaphore *sem)
{
    unsigned long flags;
    int result = 0;
    raw_spin_lock_irqsave(&sem->lock, flags);
    if (likely(sem->count > 0))
        sem->count--;
    else
        result = __down_interruptible(sem);
    raw_spin_unlock_irqrestore(&sem->lock, flags);
    return result;
}
EXPORT_SYMBOL(down_interruptible);

int down_killable(struct semaphore *sem)
{
    unsigned long flags;
    int result = 0;
    raw_spin_lock_irqsave(&sem->lock, flags);
    if (likely(sem->count > 0))
        sem->count--;
    else
        result = __down_killable(sem);
    raw_spin_unlock_irqrestore(&sem->lock, flags);
    return result;
}
EXPORT_SYMBOL(down_killable);

int down_trylock(struct semaphore *sem)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&sem->lock, flags);
    int count = (int)sem->count - 1;
    if (likely(count >= 0))
        sem->count = (unsigned)count;
    raw_spin_unlock_irqrestore(&sem->lock, flags);
    // Returns 0 when a unit was taken and 1 when not. A count of 3 becomes 2 and gives 0; a count
    // of 0 makes -1, is left alone and gives 1.
    return count < 0;
}
EXPORT_SYMBOL(down_trylock);

int down_timeout(struct semaphore *sem, long jiffies)
{
    unsigned long flags;
    int result = 0;
    raw_spin_lock_irqsave(&sem->lock, flags);
    if (likely(sem->count > 0))
        sem->count--;
    else
        result = __down_timeout(sem, jiffies);
    raw_spin_unlock_irqrestore(&sem->lock, flags);
    return result;
}
EXPORT_SYMBOL(down_timeout);

void up(struct semaphore *sem)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&sem->lock, flags);
    if (likely(list_empty(&sem->wait_list)))
        sem->count++;
    else
        __up(sem);
    raw_spin_unlock_irqrestore(&sem->lock, flags);
}
EXPORT_SYMBOL(up);
}
