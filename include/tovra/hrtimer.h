#pragma once
// High-resolution timers.
// FIXME(#12): only what the timed sleeping locks use until the timer core
// lands: a sleeper with an absolute expiry on the scheduler clock
// (local_clock), checked once when the wait starts. No timer fires yet, so a
// wait whose expiry still lies ahead ends only when it gets the lock.
#include <tovra/types.h>
#include <tovra/sched_clock.h>

struct task_struct;

enum hrtimer_mode {
    HRTIMER_MODE_ABS = 0x0,
    HRTIMER_MODE_REL = 0x1,
};

struct hrtimer {
    ktime_t _softexpires;
    bool active_;
};

// task is cleared when the timer expires.
struct hrtimer_sleeper {
    struct hrtimer timer;
    struct task_struct *task;
};

static inline void hrtimer_set_expires(struct hrtimer *timer, ktime_t time)
{
    timer->_softexpires = time;
}

static inline void hrtimer_init_sleeper(struct hrtimer_sleeper *sl, struct task_struct *task)
{
    sl->timer.active_ = false;
    sl->task = task;
}

// Arms the timer unless its expiry has passed.
static inline int hrtimer_start_expires(struct hrtimer *timer, enum hrtimer_mode mode)
{
    (void)mode;
    timer->active_ = timer->_softexpires.tv64 > (s64)local_clock();
    return 0;
}

static inline bool hrtimer_active(const struct hrtimer *timer) { return timer->active_; }

static inline int hrtimer_cancel(struct hrtimer *timer)
{
    bool was = timer->active_;
    timer->active_ = false;
    return was;
}
