// High-resolution timers.
// FIXME(#12): only what the timed sleeping locks use until the timer core
// lands: an absolute expiry on the scheduler clock, checked once when the
// wait starts. No timer fires yet.
#include <tovra/hrtimer.h>
#include <tovra/sched_clock.h>

extern "C" {

ktime_t ktime_add_safe(const ktime_t lhs, const ktime_t rhs)
{
    ktime_t res = ktime_add(lhs, rhs);
    if (res.tv64 < 0 || res.tv64 < lhs.tv64 || res.tv64 < rhs.tv64)
        res = ktime_set(KTIME_SEC_MAX, 0);
    return res;
}

void hrtimer_init_sleeper(struct hrtimer_sleeper *sl, struct task_struct *task)
{
    sl->timer.state = HRTIMER_STATE_INACTIVE;
    sl->task = task;
}

int hrtimer_start_range_ns(struct hrtimer *timer, ktime_t tim, unsigned long delta_ns,
                           const enum hrtimer_mode mode)
{
    (void)delta_ns;
    (void)mode;
    timer->state = tim.tv64 > (s64)local_clock() ? HRTIMER_STATE_ENQUEUED : HRTIMER_STATE_INACTIVE;
    return 0;
}

int hrtimer_cancel(struct hrtimer *timer)
{
    int was = timer->state != HRTIMER_STATE_INACTIVE;
    timer->state = HRTIMER_STATE_INACTIVE;
    return was;
}

}
