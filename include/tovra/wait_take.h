#pragma once
// A device file's wait for events counted in one word: the reader takes
// and clears the word under its lock, sleeping on the queue while it is 0.
#include <tovra/errno.h>
#include <tovra/sched.h>
#include <tovra/spinlock.h>
#include <tovra/wait.h>

// 0 with the word's value in *taken once it is non-zero; -EAGAIN when
// `nonblock` and there is none, -ERESTARTSYS on a signal.
static inline int wait_take_word(wait_queue_head_t *wq, spinlock_t *lock, unsigned long *word,
                                 bool nonblock, unsigned long *taken)
{
    DECLARE_WAITQUEUE(wait, current);
    add_wait_queue(wq, &wait);
    int ret;
    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        unsigned long data;
        {
            spin_guard g(lock);
            data = *word;
            *word = 0;
        }
        if (data) {
            *taken = data;
            ret = 0;
            break;
        }
        if (nonblock) {
            ret = -EAGAIN;
            break;
        }
        if (signal_pending_flag(current)) {
            ret = -ERESTARTSYS;
            break;
        }
        schedule();
    }
    __set_current_state(TASK_RUNNING);
    remove_wait_queue(wq, &wait);
    return ret;
}
