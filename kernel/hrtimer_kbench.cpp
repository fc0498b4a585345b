// Arming and disarming a high-resolution timer that never fires: the queue
// insertion and removal, the base lock and, as the earliest timer of its
// base, the event device's reprogramming.
#include <tovra/kbench.h>
#include <tovra/hrtimer.h>

namespace {
enum hrtimer_restart kbench_hrtimer_fn(struct hrtimer *)
{
    return HRTIMER_NORESTART;
}
} // namespace

KBENCH(hrtimer_start_cancel)
{
    struct hrtimer t;
    hrtimer_init(&t, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
    t.function = kbench_hrtimer_fn;
    const ktime_t later = ns_to_ktime(10LL * NSEC_PER_SEC);
    for (unsigned long i = 0; i < n; i++) {
        hrtimer_start(&t, later, HRTIMER_MODE_REL);
        hrtimer_cancel(&t);
    }
}
