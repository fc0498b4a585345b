#pragma once
// Waiting with the wait queue's own lock held, for objects whose state
// that lock guards (event counters, timer descriptors). Users include
// <tovra/sched.h>.
#include <tovra/wait.h>

// The caller holds wq.lock, which also guards condition; it is dropped
// around each sleep. 0, or -ERESTARTSYS when a signal arrived first.
#define wait_event_interruptible_locked(wq, condition)                      \
    ({                                                                      \
        int __ret = 0;                                                      \
        if (!(condition)) {                                                 \
            DECLARE_WAITQUEUE(__wait, current);                             \
            __add_wait_queue_tail(&(wq), &__wait);                          \
            for (;;) {                                                      \
                set_current_state(TASK_INTERRUPTIBLE);                      \
                if (condition)                                              \
                    break;                                                  \
                if (signal_pending_flag(current)) {                         \
                    __ret = -ERESTARTSYS;                                   \
                    break;                                                  \
                }                                                           \
                spin_unlock(&(wq).lock);                                    \
                schedule();                                                 \
                spin_lock(&(wq).lock);                                      \
            }                                                               \
            __remove_wait_queue(&(wq), &__wait);                            \
            __set_current_state(TASK_RUNNING);                              \
        }                                                                   \
        __ret;                                                              \
    })
