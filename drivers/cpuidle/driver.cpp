// The one registered idle driver: its registration, its users and the
// broadcast timer its timer-stopping states need.
#include "cpuidle_internal.h"
#include <tovra/bug.h>
#include <tovra/clockchips.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/smp.h>

extern "C" {

DEFINE_SPINLOCK(cpuidle_driver_lock);
struct cpuidle_driver *cpuidle_curr_driver;

// Runs on each CPU of the driver's mask in the cross-CPU call.
static void cpuidle_setup_broadcast_timer(void *arg)
{
    int cpu = smp_processor_id();
    clockevents_notify((unsigned long)arg, &cpu);
}

static const struct cpumask *driver_mask(const struct cpuidle_driver *drv)
{
    return drv->cpumask ? drv->cpumask : cpu_possible_mask;
}

int cpuidle_register_driver(struct cpuidle_driver *drv)
{
    if (!drv || !drv->state_count)
        return -EINVAL;
    // A table the framework would index past is no driver.
    if (drv->state_count < 0 || drv->state_count > CPUIDLE_STATE_MAX)
        return -EINVAL;
    if (cpuidle_disabled())
        return -ENODEV;
    spin_guard g(&cpuidle_driver_lock);
    if (cpuidle_curr_driver)
        return -EBUSY;
    drv->refcnt = 0;
    if (!drv->cpumask)
        drv->cpumask = (struct cpumask *)cpu_possible_mask;
    drv->bctimer = 0;
    for (int i = drv->state_count - 1; i >= 0; i--) {
        if (drv->states[i].flags & CPUIDLE_FLAG_TIMER_STOP) {
            drv->bctimer = 1;
            break;
        }
    }
    cpuidle_curr_driver = drv;
    if (drv->bctimer)
        on_each_cpu_mask(driver_mask(drv), cpuidle_setup_broadcast_timer,
                         (void *)CLOCK_EVT_NOTIFY_BROADCAST_ON, true);
    cpuidle_poll_state_init(drv);
    return 0;
}
EXPORT_SYMBOL_GPL(cpuidle_register_driver);

void cpuidle_unregister_driver(struct cpuidle_driver *drv)
{
    spin_guard g(&cpuidle_driver_lock);
    if (!drv || WARN(drv->refcnt > 0, "cpuidle: driver still referenced\n"))
        return;
    if (drv->bctimer) {
        drv->bctimer = 0;
        on_each_cpu_mask(driver_mask(drv), cpuidle_setup_broadcast_timer,
                         (void *)CLOCK_EVT_NOTIFY_BROADCAST_OFF, true);
    }
    if (cpuidle_curr_driver == drv)
        cpuidle_curr_driver = nullptr;
}
EXPORT_SYMBOL_GPL(cpuidle_unregister_driver);

struct cpuidle_driver *cpuidle_get_driver(void)
{
    return READ_ONCE(cpuidle_curr_driver);
}
EXPORT_SYMBOL_GPL(cpuidle_get_driver);

struct cpuidle_driver *cpuidle_get_cpu_driver(struct cpuidle_device *dev)
{
    return dev ? READ_ONCE(cpuidle_curr_driver) : nullptr;
}
EXPORT_SYMBOL_GPL(cpuidle_get_cpu_driver);

struct cpuidle_driver *cpuidle_driver_ref(void)
{
    spin_guard g(&cpuidle_driver_lock);
    struct cpuidle_driver *drv = cpuidle_curr_driver;
    if (drv)
        drv->refcnt++;
    return drv;
}
EXPORT_SYMBOL_GPL(cpuidle_driver_ref);

void cpuidle_driver_unref(void)
{
    spin_guard g(&cpuidle_driver_lock);
    struct cpuidle_driver *drv = cpuidle_curr_driver;
    if (drv && !WARN_ON(drv->refcnt <= 0))
        drv->refcnt--;
}
EXPORT_SYMBOL_GPL(cpuidle_driver_unref);

} // extern "C"
