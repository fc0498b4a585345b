// Containers: firmware modules that hold processors, memory or bridges and
// are hot-plugged as a whole. Each gets a device on the container bus,
// which goes offline only when everything below it is offline.
#include <acpi/acpi_bus.h>
#include <tovra/container.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/slab.h>

extern "C" {

static const struct acpi_device_id container_device_ids[] = {
    {"ACPI0004", 0},
    {"PNP0A05", 0},
    {"PNP0A06", 0},
    {"", 0},
};

static int acpi_container_offline(struct container_dev *cdev)
{
    struct acpi_device *adev = ACPI_COMPANION(&cdev->dev);
    struct acpi_device *child;
    list_for_each_entry(child, &adev->children, node)
        if (!acpi_scan_is_offline(child, false))
            return -EBUSY;
    return 0;
}

static void acpi_container_release(struct device *dev)
{
    kfree(to_container_dev(dev));
}

static int container_device_attach(struct acpi_device *adev, const struct acpi_device_id *not_used)
{
    auto *cdev = (struct container_dev *)kzalloc(sizeof(struct container_dev), GFP_KERNEL);
    if (!cdev)
        return -ENOMEM;
    cdev->offline = acpi_container_offline;
    struct device *dev = &cdev->dev;
    dev->bus = &container_subsys;
    dev_set_name(dev, "%s", dev_name(&adev->dev));
    ACPI_COMPANION(dev) = adev;
    dev->release = acpi_container_release;
    int ret = device_register(dev);
    if (ret) {
        put_device(dev);
        return ret;
    }
    adev->driver_data = dev;
    return 1;
}

static void container_device_detach(struct acpi_device *adev)
{
    auto *dev = (struct device *)adev->driver_data;
    adev->driver_data = nullptr;
    if (dev)
        device_unregister(dev);
}

struct acpi_scan_handler container_handler = {
    .ids = container_device_ids,
    .attach = container_device_attach,
    .detach = container_device_detach,
    .hotplug = {.enabled = true, .demand_offline = true},
};

void __init acpi_container_init(void)
{
    acpi_scan_add_handler_with_hotplug(&container_handler, "container");
}

}  // extern "C"
