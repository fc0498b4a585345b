// The "clockevents" subsystem: a device per possible CPU ("clockevent<N>")
// and "broadcast", whose files show and unbind tick devices.
#include <tovra/device.h>
#include <tovra/cpumask.h>
#include <tovra/init.h>
#include <tovra/percpu.h>
#include <tovra/tick.h>
#include "tick-internal.h"

extern "C" {

static struct bus_type clockevents_subsys = {
    .name = "clockevents",
    .dev_name = "clockevent",
};

static DEFINE_PER_CPU(struct device, tick_percpu_dev);

static struct device tick_bc_dev = {
    .init_name = "broadcast",
    .bus = &clockevents_subsys,
    .id = 0,
};

static struct tick_device *tick_get_tick_dev(struct device *dev)
{
    return dev == &tick_bc_dev ? tick_get_broadcast_device() : tick_get_device((int)dev->id);
}

static ssize_t current_device_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return clockevents_sysfs::show_current_device(tick_get_tick_dev(dev), buf);
}
static DEVICE_ATTR(current_device, 0444, current_device_show, nullptr);

static ssize_t unbind_device_store(struct device *dev, struct device_attribute *attr,
                                   const char *buf, size_t count)
{
    return clockevents_sysfs::store_unbind_device((int)dev->id, buf, count);
}
static DEVICE_ATTR(unbind_device, 0200, nullptr, unbind_device_store);

// Static devices: nothing to free.
static void tick_dev_release(struct device *dev)
{
}

static int __init clockevents_init_sysfs(void)
{
    int err = subsys_system_register(&clockevents_subsys, nullptr);
    if (err)
        return err;

    unsigned int cpu;
    for_each_possible_cpu(cpu) {
        struct device *dev = &per_cpu(tick_percpu_dev, cpu);
        dev->id = cpu;
        dev->bus = &clockevents_subsys;
        dev->release = tick_dev_release;
        err = device_register(dev);
        if (!err)
            err = device_create_file(dev, &dev_attr_current_device);
        if (!err)
            err = device_create_file(dev, &dev_attr_unbind_device);
        if (err)
            return err;
    }
    tick_bc_dev.release = tick_dev_release;
    err = device_register(&tick_bc_dev);
    if (!err)
        err = device_create_file(&tick_bc_dev, &dev_attr_current_device);
    return err;
}
device_initcall(clockevents_init_sysfs);

} // extern "C"
