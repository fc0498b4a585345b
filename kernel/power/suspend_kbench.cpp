// Suspend to idle and back, woken by a timer: the whole sequence over the
// machine's own devices (file system sync, both freezer stages, every
// device phase down and up, the console switch), ended by a high-resolution
// timer that reports a wake-up 100 us after the start.
#include <tovra/kbench.h>
#include <tovra/suspend.h>
#include <tovra/hrtimer.h>
#include <tovra/ktime.h>

namespace {

struct hrtimer wake_timer;

enum hrtimer_restart wake(struct hrtimer *)
{
    freeze_wake();
    return HRTIMER_NORESTART;
}

} // namespace

KBENCH(s2idle_roundtrip_timer)
{
    hrtimer_init(&wake_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
    wake_timer.function = wake;
    for (unsigned long i = 0; i < n; i++) {
        hrtimer_start(&wake_timer, ktime_set(0, 100 * NSEC_PER_USEC), HRTIMER_MODE_REL);
        if (pm_suspend(PM_SUSPEND_FREEZE))
            break;
    }
    hrtimer_cancel(&wake_timer);
}
