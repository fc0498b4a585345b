// Arming a timer and deleting it again: the lock of this CPU's wheel, the
// bucket append and unlink, and the active-timer accounting.
#include <tovra/kbench.h>
#include <tovra/timer.h>

namespace {
void kbench_timer_fn(unsigned long) {}
} // namespace

KBENCH(mod_timer_del_timer)
{
    struct timer_list t;
    setup_timer(&t, kbench_timer_fn, 0);
    // Within the first level, where automatic slack leaves the expiry alone.
    for (unsigned long i = 0; i < n; i++) {
        mod_timer(&t, jiffies + 100);
        del_timer(&t);
    }
}
