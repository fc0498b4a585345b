#pragma once
// Helpers of the in-kernel tests that run threads on one CPU.
#include <tovra/sched.h>
#include <tovra/kthread.h>
#include <tovra/atomic.h>

// Lets the other threads run until *v reaches n; false if it never does.
static inline bool yield_until(atomic_t *v, int n)
{
    for (int i = 0; i < 100000; i++) {
        if (atomic_read(v) >= n)
            return true;
        yield();
    }
    return atomic_read(v) >= n;
}

static inline void yield_some(void)
{
    for (int i = 0; i < 20; i++)
        yield();
}

// The end of a test thread: it stays until kthread_stop, so that the
// stopper never meets a thread that already went away.
static inline int wait_for_stop(int ret)
{
    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (kthread_should_stop())
            break;
        schedule();
    }
    __set_current_state(TASK_RUNNING);
    return ret;
}
