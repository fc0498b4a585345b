#pragma once
// Runtime power management of single devices: usage counts, asynchronous
// requests on pm_wq, autosuspend and the status of each device.
#include <tovra/device.h>
#include <tovra/pm.h>
#include <tovra/jiffies.h>

#define RPM_FLAG_ASYNC    0x01   // queue the request instead of running it
#define RPM_FLAG_NOWAIT   0x02   // do not wait for a transition in progress
#define RPM_FLAG_GET_PUT  0x04   // take or drop a usage reference first
#define RPM_FLAG_AUTO     0x08   // honour the autosuspend delay

extern "C" {
extern struct workqueue_struct *pm_wq;

int __pm_runtime_idle(struct device *dev, int rpmflags);
int __pm_runtime_suspend(struct device *dev, int rpmflags);
int __pm_runtime_resume(struct device *dev, int rpmflags);
int pm_schedule_suspend(struct device *dev, unsigned int delay);
int __pm_runtime_set_status(struct device *dev, unsigned int status);
int pm_runtime_barrier(struct device *dev);
void pm_runtime_enable(struct device *dev);
void __pm_runtime_disable(struct device *dev, bool check_resume);
void pm_runtime_allow(struct device *dev);
void pm_runtime_forbid(struct device *dev);
void pm_runtime_no_callbacks(struct device *dev);
void pm_runtime_irq_safe(struct device *dev);
void __pm_runtime_use_autosuspend(struct device *dev, bool use);
void pm_runtime_set_autosuspend_delay(struct device *dev, int delay);
unsigned long pm_runtime_autosuspend_expiration(struct device *dev);
void pm_runtime_set_memalloc_noio(struct device *dev, bool enable);
void pm_runtime_init(struct device *dev);
void pm_runtime_remove(struct device *dev);
void update_pm_runtime_accounting(struct device *dev);
// The printable status: "active", "suspended", ..., "error", "unsupported".
const char *rpm_status_name(struct device *dev);
}

static inline bool pm_children_suspended(struct device *dev)
{
    return dev->power.ignore_children || !atomic_read(&dev->power.child_count);
}

static inline void pm_runtime_get_noresume(struct device *dev)
{
    atomic_inc(&dev->power.usage_count);
}

static inline void pm_runtime_put_noidle(struct device *dev)
{
    atomic_add_unless(&dev->power.usage_count, -1, 0);
}

static inline bool pm_runtime_suspended(struct device *dev)
{
    return dev->power.runtime_status == RPM_SUSPENDED && !dev->power.disable_depth;
}

static inline bool pm_runtime_active(struct device *dev)
{
    return dev->power.runtime_status == RPM_ACTIVE || dev->power.disable_depth;
}

static inline bool pm_runtime_status_suspended(struct device *dev)
{
    return dev->power.runtime_status == RPM_SUSPENDED;
}

static inline bool pm_runtime_enabled(struct device *dev)
{
    return !dev->power.disable_depth;
}

static inline bool pm_runtime_callbacks_present(struct device *dev)
{
    return !dev->power.no_callbacks;
}

static inline void pm_runtime_mark_last_busy(struct device *dev)
{
    WRITE_ONCE(dev->power.last_busy, jiffies);
}

static inline int pm_runtime_idle(struct device *dev) { return __pm_runtime_idle(dev, 0); }
static inline int pm_runtime_suspend(struct device *dev) { return __pm_runtime_suspend(dev, 0); }
static inline int pm_runtime_autosuspend(struct device *dev)
{
    return __pm_runtime_suspend(dev, RPM_FLAG_AUTO);
}
static inline int pm_runtime_resume(struct device *dev) { return __pm_runtime_resume(dev, 0); }
static inline int pm_request_idle(struct device *dev)
{
    return __pm_runtime_idle(dev, RPM_FLAG_ASYNC);
}
static inline int pm_request_resume(struct device *dev)
{
    return __pm_runtime_resume(dev, RPM_FLAG_ASYNC);
}
static inline int pm_request_autosuspend(struct device *dev)
{
    return __pm_runtime_suspend(dev, RPM_FLAG_ASYNC | RPM_FLAG_AUTO);
}
static inline int pm_runtime_get(struct device *dev)
{
    return __pm_runtime_resume(dev, RPM_FLAG_GET_PUT | RPM_FLAG_ASYNC);
}
static inline int pm_runtime_get_sync(struct device *dev)
{
    return __pm_runtime_resume(dev, RPM_FLAG_GET_PUT);
}
static inline int pm_runtime_put(struct device *dev)
{
    return __pm_runtime_idle(dev, RPM_FLAG_GET_PUT | RPM_FLAG_ASYNC);
}
static inline int pm_runtime_put_autosuspend(struct device *dev)
{
    return __pm_runtime_suspend(dev, RPM_FLAG_GET_PUT | RPM_FLAG_ASYNC | RPM_FLAG_AUTO);
}
static inline int pm_runtime_put_sync(struct device *dev)
{
    return __pm_runtime_idle(dev, RPM_FLAG_GET_PUT);
}
static inline int pm_runtime_put_sync_suspend(struct device *dev)
{
    return __pm_runtime_suspend(dev, RPM_FLAG_GET_PUT);
}
static inline int pm_runtime_put_sync_autosuspend(struct device *dev)
{
    return __pm_runtime_suspend(dev, RPM_FLAG_GET_PUT | RPM_FLAG_AUTO);
}
static inline int pm_runtime_set_active(struct device *dev)
{
    return __pm_runtime_set_status(dev, RPM_ACTIVE);
}
static inline void pm_runtime_set_suspended(struct device *dev)
{
    __pm_runtime_set_status(dev, RPM_SUSPENDED);
}
static inline void pm_runtime_disable(struct device *dev) { __pm_runtime_disable(dev, true); }
static inline void pm_runtime_use_autosuspend(struct device *dev)
{
    __pm_runtime_use_autosuspend(dev, true);
}
static inline void pm_runtime_dont_use_autosuspend(struct device *dev)
{
    __pm_runtime_use_autosuspend(dev, false);
}
