#pragma once
// Wake-up capability of devices. FIXME(pm): wake-up sources, their events
// and the user's enable switch come with the system-sleep engine; until
// then a capable device may wake the system, and holding the system awake
// has nothing to hold off.
#include <tovra/device.h>

static inline bool device_can_wakeup(const struct device *dev)
{
    return dev->power.can_wakeup;
}

static inline bool device_may_wakeup(const struct device *dev)
{
    return dev->power.can_wakeup;
}

static inline int device_init_wakeup(struct device *dev, bool enable)
{
    dev->power.can_wakeup = enable;
    return 0;
}

static inline void pm_stay_awake(struct device *) {}
static inline void pm_relax(struct device *) {}
