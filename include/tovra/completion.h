#pragma once
// Completions: one-shot or counting events. complete() records one event
// and wakes one sleeper (the newest), complete_all() releases every present
// and future waiter; a wait consumes one event. Everything but the waits may
// be called from hard-interrupt context.
#include <tovra/swait.h>

struct completion {
    unsigned int done;          // events available; guarded by wait.lock
    struct swait_head wait;
};

#define COMPLETION_INITIALIZER(work) { 0, SWAIT_HEAD_INITIALIZER((work).wait) }
#define DECLARE_COMPLETION(work) struct completion work = COMPLETION_INITIALIZER(work)
#define DECLARE_COMPLETION_ONSTACK(work) DECLARE_COMPLETION(work)

// What complete_all adds: no realistic number of waiters consumes it.
#define COMPLETION_ALL_DONE 0x7fffffffU

static inline void init_completion(struct completion *x)
{
    x->done = 0;
    __init_swait_head(&x->wait, nullptr);
}

// Only while nobody waits on it.
static inline void reinit_completion(struct completion *x)
{
    x->done = 0;
}

extern "C" {
void complete(struct completion *x);
void complete_all(struct completion *x);
void wait_for_completion(struct completion *x);
void wait_for_completion_io(struct completion *x);
// The jiffies left (at least 1), or 0 on timeout.
unsigned long wait_for_completion_timeout(struct completion *x, unsigned long timeout);
unsigned long wait_for_completion_io_timeout(struct completion *x, unsigned long timeout);
// 0, or -ERESTARTSYS when a signal (a kill signal for the killable forms)
// arrived first; the timed forms return the jiffies left, or 0 on timeout.
int wait_for_completion_interruptible(struct completion *x);
long wait_for_completion_interruptible_timeout(struct completion *x, unsigned long timeout);
int wait_for_completion_killable(struct completion *x);
long wait_for_completion_killable_timeout(struct completion *x, unsigned long timeout);
// Never sleep.
bool try_wait_for_completion(struct completion *x);
bool completion_done(struct completion *x);
// Completes x and sleeps in the state the caller set, not preemptible in
// between: for a task whose waiter then waits until it is off its CPU
// (wait_task_inactive), which sleeps a tick on a task it finds preempted.
void complete_and_sleep(struct completion *x);
}
