#pragma once
// Devices that group others (firmware containers) and go offline as a whole.
#include <tovra/device.h>

struct container_dev {
    struct device dev;
    int (*offline)(struct container_dev *cdev);    // 0 or an error; may be absent
};

static inline struct container_dev *to_container_dev(struct device *dev)
{
    return container_of(dev, struct container_dev, dev);
}

extern "C" {
extern struct bus_type container_subsys;
}
