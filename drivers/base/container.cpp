// The "container" subsystem: devices that group others and go offline as
// a whole (firmware containers).
#include <tovra/container.h>
#include <tovra/init.h>
#include <tovra/printk.h>
#include "base.h"

extern "C" {

static int trivial_online(struct device *dev)
{
    return 0;
}

static int container_offline(struct device *dev)
{
    struct container_dev *cdev = to_container_dev(dev);
    return cdev->offline ? cdev->offline(cdev) : 0;
}

struct bus_type container_subsys = {
    .name = "container",
    .dev_name = "container",
    .online = trivial_online,
    .offline = container_offline,
};

void __init container_dev_init(void)
{
    int ret = subsys_system_register(&container_subsys, nullptr);
    if (ret)
        pr_err("%s() failed: %d\n", __func__, ret);
}

} // extern "C"
