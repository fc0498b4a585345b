// Runtime PM's fast path: a user takes and drops an active device that
// another user holds up (its control file says "on"), so neither call
// reaches a callback or the work queue.
#include <tovra/kbench.h>
#include <tovra/pm_runtime.h>
#include <tovra/device.h>

namespace {

struct device bench_dev;

void setup()
{
    device_initialize(&bench_dev);
    (void)dev_set_name(&bench_dev, "rpm-bench");
    (void)pm_runtime_set_active(&bench_dev);
    pm_runtime_enable(&bench_dev);
    pm_runtime_forbid(&bench_dev);
}

} // namespace

KBENCH(pm_runtime_get_sync_put_active)
{
    static bool ready;
    if (!ready) {
        setup();
        ready = true;
    }
    for (unsigned long i = 0; i < n; i++) {
        pm_runtime_get_sync(&bench_dev);
        pm_runtime_put(&bench_dev);
    }
}
