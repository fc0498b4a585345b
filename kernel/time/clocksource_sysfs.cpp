// The "clocksource" subsystem: one device, clocksource0, whose files show,
// choose and unbind clock sources.
#include <tovra/device.h>
#include <tovra/init.h>
#include "clocksource_internal.h"

extern "C" {

// Bridges sysfs files to clocksource_core: each show or store callback forwards just the buffer,
// plus the byte count for writes, and hands the core's return value back unchanged. The callbacks
// ignore their device argument because there is a single, static device. init_clocksource_sysfs
// registers the subsystem, then the device on it, then the files, and nothing here unregisters
// them.
static struct bus_type clocksource_subsys = {
    .name = "clocksource",
    .dev_name = "clocksource",
};

// Empty because the device is a static object with no memory to free; the driver core still
// expects a release callback and warns when one is absent.
static void clocksource_dev_release(struct device *dev)
{
}

static struct device device_clocksource = {
    .bus = &clocksource_subsys,
    .id = 0,
    .release = clocksource_dev_release,
};

static ssize_t current_clocksource_show(struct device *dev, struct device_attribute *attr,
                                        char *buf)
{
    return clocksource_core::show_current(buf);
}

static ssize_t current_clocksource_store(struct device *dev, struct device_attribute *attr,
                                         const char *buf, size_t count)
{
    return clocksource_core::store_current(buf, count);
}
static DEVICE_ATTR(current_clocksource, 0644, current_clocksource_show,
                   current_clocksource_store);

static ssize_t available_clocksource_show(struct device *dev, struct device_attribute *attr,
                                          char *buf)
{
    return clocksource_core::show_available(buf);
}
static DEVICE_ATTR(available_clocksource, 0444, available_clocksource_show, nullptr);

static ssize_t unbind_clocksource_store(struct device *dev, struct device_attribute *attr,
                                        const char *buf, size_t count)
{
    return clocksource_core::store_unbind(buf, count);
}
static DEVICE_ATTR(unbind_clocksource, 0200, nullptr, unbind_clocksource_store);

// Each step needs the one before it, so the first failure skips the rest and its error becomes the
// initcall's result.
static int __init init_clocksource_sysfs(void)
{
    int error = subsys_system_register(&clocksource_subsys, nullptr);
    if (!error)
        error = device_register(&device_clocksource);
    if (!error)
        error = device_create_file(&device_clocksource, &dev_attr_current_clocksource);
    if (!error)
        error = device_create_file(&device_clocksource, &dev_attr_unbind_clocksource);
    if (!error)
        error = device_create_file(&device_clocksource, &dev_attr_available_clocksource);
    return error;
}
device_initcall(init_clocksource_sysfs);

} // extern "C"
