#pragma once
// Wake-up capability of devices. FIXME(#75): wake-up sources and their
// events come with the system-sleep engine; until then the enable switch is
// a flag, and holding the system awake has nothing to hold off.
#include <tovra/device.h>
#include <tovra/errno.h>

static inline bool device_can_wakeup(const struct device *dev)
{
    return dev->power.can_wakeup;
}

// Capable and enabled.
static inline bool device_may_wakeup(const struct device *dev)
{
    return dev->power.can_wakeup && dev->power.should_wakeup;
}

static inline void device_set_wakeup_capable(struct device *dev, bool capable)
{
    dev->power.can_wakeup = capable;
}

static inline int device_set_wakeup_enable(struct device *dev, bool enable)
{
    if (!dev || !dev->power.can_wakeup)
        return -EINVAL;
    dev->power.should_wakeup = enable;
    return 0;
}

static inline int device_init_wakeup(struct device *dev, bool enable)
{
    dev->power.can_wakeup = enable;
    dev->power.should_wakeup = enable;
    return 0;
}

// A wake-up event of the device, holding the system awake for `msec`.
static inline void pm_wakeup_event(struct device *, unsigned int) {}
static inline void pm_stay_awake(struct device *) {}
static inline void pm_relax(struct device *) {}
