// Generic PM callbacks: bus and domain tables that have nothing of their own
// to do in a phase pass it on to the bound driver's callback.
#include <tovra/pm.h>
#include <tovra/pm_runtime.h>
#include <tovra/device.h>

namespace {

template <int (*dev_pm_ops::*slot)(struct device *)>
int forward(struct device *dev)
{
    const struct dev_pm_ops *pm = dev->driver ? dev->driver->pm : nullptr;
    return pm && pm->*slot ? (pm->*slot)(dev) : 0;
}

} // namespace

extern "C" {

#define PM_GENERIC(name, slot) \
    int name(struct device *dev) { return forward<&dev_pm_ops::slot>(dev); }

PM_GENERIC(pm_generic_prepare, prepare)
PM_GENERIC(pm_generic_suspend, suspend)
PM_GENERIC(pm_generic_suspend_late, suspend_late)
PM_GENERIC(pm_generic_suspend_noirq, suspend_noirq)
PM_GENERIC(pm_generic_resume_noirq, resume_noirq)
PM_GENERIC(pm_generic_resume_early, resume_early)
PM_GENERIC(pm_generic_resume, resume)
PM_GENERIC(pm_generic_freeze, freeze)
PM_GENERIC(pm_generic_freeze_late, freeze_late)
PM_GENERIC(pm_generic_freeze_noirq, freeze_noirq)
PM_GENERIC(pm_generic_thaw_noirq, thaw_noirq)
PM_GENERIC(pm_generic_thaw_early, thaw_early)
PM_GENERIC(pm_generic_thaw, thaw)
PM_GENERIC(pm_generic_poweroff, poweroff)
PM_GENERIC(pm_generic_poweroff_late, poweroff_late)
PM_GENERIC(pm_generic_poweroff_noirq, poweroff_noirq)
PM_GENERIC(pm_generic_restore_noirq, restore_noirq)
PM_GENERIC(pm_generic_restore_early, restore_early)
PM_GENERIC(pm_generic_restore, restore)
PM_GENERIC(pm_generic_runtime_suspend, runtime_suspend)
PM_GENERIC(pm_generic_runtime_resume, runtime_resume)

void pm_generic_complete(struct device *dev)
{
    const struct dev_pm_ops *pm = dev->driver ? dev->driver->pm : nullptr;
    if (pm && pm->complete)
        pm->complete(dev);
    // Devices left unused across the sleep may suspend at run time now.
    pm_request_idle(dev);
}

}
