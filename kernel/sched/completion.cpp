// Completions on simple wait queues: complete() may be called from any
// context; the waits sleep in task context.
#include <tovra/completion.h>
#include "swait_local.h"
#include <tovra/sched.h>
#include <tovra/wait.h>
#include <tovra/errno.h>
#include <tovra/export.h>

extern "C" {

// Wakes the newest sleeper: waiters queue at the front.
void complete(struct completion *x)
{
    unsigned long flags;

    raw_spin_lock_irqsave(&x->wait.lock, flags);
    x->done++;
    // Nobody waiting is the common hand-over: the waiter has not come yet.
    if (!list_empty(&x->wait.list))
        __swait_wake_locked_inline(&x->wait, TASK_NORMAL, 1);
    raw_spin_unlock_irqrestore(&x->wait.lock, flags);
}
EXPORT_SYMBOL(complete);

void complete_all(struct completion *x)
{
    unsigned long flags;

    raw_spin_lock_irqsave(&x->wait.lock, flags);
    // Once released it stays released: adding again would let a second
    // complete_all and a few complete calls wrap done back to 0.
    if (x->done < COMPLETION_ALL_DONE)
        x->done += COMPLETION_ALL_DONE;
    __swait_wake_locked(&x->wait, TASK_NORMAL, 0);
    raw_spin_unlock_irqrestore(&x->wait.lock, flags);
}
EXPORT_SYMBOL(complete_all);

// Called with x->wait.lock held and interrupts off; returns the same way.
// The time left, at least 1, when an event was consumed; otherwise 0 for a
// timeout or -ERESTARTSYS for a signal. An event that arrived together with
// the timeout or the signal is consumed and counts as success.
static inline __attribute__((always_inline)) long
do_wait_for_common(struct completion *x, long (*action)(long), long timeout, int state)
{
    if (!x->done) {
        struct swaiter wait = { nullptr, LIST_HEAD_INIT(wait.node) };
        bool signalled = false;

        do {
            // Queued again on each pass: a wake-up takes the entry off the
            // list, and a waiter that came meanwhile may have taken the
            // event, leaving this one to sleep once more.
            __swait_prepare_locked(&x->wait, &wait);
            if (signal_pending_state(state, current)) {
                signalled = true;
                break;
            }
            __set_current_state(state);
            raw_spin_unlock_irq(&x->wait.lock);
            timeout = action(timeout);
            raw_spin_lock_irq(&x->wait.lock);
        } while (!x->done && timeout);
        __swait_finish_locked(&x->wait, &wait);
        if (!x->done)
            return signalled ? -ERESTARTSYS : 0;
    }
    x->done--;
    return timeout ? timeout : 1;
}

static inline __attribute__((always_inline)) long
__wait_for_common(struct completion *x, long (*action)(long), long timeout, int state)
{
    raw_spin_lock_irq(&x->wait.lock);
    timeout = do_wait_for_common(x, action, timeout, state);
    raw_spin_unlock_irq(&x->wait.lock);
    return timeout;
}

// The untimed forms sleep in schedule() directly: the hot path of every
// hand-over between two threads.
static long schedule_untimed(long timeout)
{
    schedule();
    return timeout;
}

static long io_schedule_untimed(long timeout)
{
    io_schedule();
    return timeout;
}

static long wait_for_common(struct completion *x, long timeout, int state)
{
    if (timeout == MAX_SCHEDULE_TIMEOUT)
        return __wait_for_common(x, schedule_untimed, timeout, state);
    return __wait_for_common(x, schedule_timeout, timeout, state);
}

static long wait_for_common_io(struct completion *x, long timeout, int state)
{
    if (timeout == MAX_SCHEDULE_TIMEOUT)
        return __wait_for_common(x, io_schedule_untimed, timeout, state);
    return __wait_for_common(x, io_schedule_timeout, timeout, state);
}

void wait_for_completion(struct completion *x)
{
    __wait_for_common(x, schedule_untimed, MAX_SCHEDULE_TIMEOUT, TASK_UNINTERRUPTIBLE);
}
EXPORT_SYMBOL(wait_for_completion);

unsigned long wait_for_completion_timeout(struct completion *x, unsigned long timeout)
{
    return (unsigned long)wait_for_common(x, (long)timeout, TASK_UNINTERRUPTIBLE);
}
EXPORT_SYMBOL(wait_for_completion_timeout);

void wait_for_completion_io(struct completion *x)
{
    wait_for_common_io(x, MAX_SCHEDULE_TIMEOUT, TASK_UNINTERRUPTIBLE);
}
EXPORT_SYMBOL(wait_for_completion_io);

unsigned long wait_for_completion_io_timeout(struct completion *x, unsigned long timeout)
{
    return (unsigned long)wait_for_common_io(x, (long)timeout, TASK_UNINTERRUPTIBLE);
}
EXPORT_SYMBOL(wait_for_completion_io_timeout);

// The untimed forms that a signal ends: -ERESTARTSYS or 0.
static int wait_for_common_signal(struct completion *x, int state)
{
    long t = wait_for_common(x, MAX_SCHEDULE_TIMEOUT, state);
    return t == -ERESTARTSYS ? (int)t : 0;
}

int wait_for_completion_interruptible(struct completion *x)
{
    return wait_for_common_signal(x, TASK_INTERRUPTIBLE);
}
EXPORT_SYMBOL(wait_for_completion_interruptible);

long wait_for_completion_interruptible_timeout(struct completion *x, unsigned long timeout)
{
    return wait_for_common(x, (long)timeout, TASK_INTERRUPTIBLE);
}
EXPORT_SYMBOL(wait_for_completion_interruptible_timeout);

int wait_for_completion_killable(struct completion *x)
{
    return wait_for_common_signal(x, TASK_KILLABLE);
}
EXPORT_SYMBOL(wait_for_completion_killable);

long wait_for_completion_killable_timeout(struct completion *x, unsigned long timeout)
{
    return wait_for_common(x, (long)timeout, TASK_KILLABLE);
}
EXPORT_SYMBOL(wait_for_completion_killable_timeout);

bool try_wait_for_completion(struct completion *x)
{
    unsigned long flags;
    bool ret = true;

    raw_spin_lock_irqsave(&x->wait.lock, flags);
    if (!x->done)
        ret = false;
    else
        x->done--;
    raw_spin_unlock_irqrestore(&x->wait.lock, flags);
    return ret;
}
EXPORT_SYMBOL(try_wait_for_completion);

bool completion_done(struct completion *x)
{
    unsigned long flags;

    raw_spin_lock_irqsave(&x->wait.lock, flags);
    bool ret = x->done != 0;
    raw_spin_unlock_irqrestore(&x->wait.lock, flags);
    return ret;
}
EXPORT_SYMBOL(completion_done);

void complete_and_sleep(struct completion *x)
{
    // The lazy count holds a fair waiter's request off up to the switch
    // itself, past the instant where schedule_preempt_disabled drops the
    // other count.
    preempt_lazy_disable();
    preempt_disable();
    complete(x);
    schedule_preempt_disabled();
    preempt_enable();
    preempt_lazy_enable();
}

} // extern "C"
