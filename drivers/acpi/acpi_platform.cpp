// Platform devices for on-chip devices the firmware enumerates in the
// namespace: named like their ACPI device object, with its _CRS resources.
#include <acpi/acpi_bus.h>
#include <tovra/acpi_resource.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/ioport.h>
#include <tovra/platform_device.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/string.h>

extern "C" {

static const struct acpi_device_id acpi_platform_device_ids[] = {
    {"PNP0D40", 0},
    {"VPC2004", 0},
    {"BCM4752", 0},
    {"INT33C8", 0},
    {"80860F28", 0},
    {"", 0},
};

// 1 when the object is taken (a failed registration is only logged), 0
// when it is skipped, -ENOMEM. May sleep.
int acpi_create_platform_device(struct acpi_device *adev, const struct acpi_device_id *id)
{
    // Another bus already has a device for this object.
    if (adev->physical_node_count)
        return 0;
    LIST_HEAD(resource_list);
    int count = acpi_dev_get_resources(adev, &resource_list, nullptr, nullptr);
    if (count < 0)
        return 0;
    struct resource *resources = nullptr;
    if (count > 0) {
        resources = (struct resource *)kmalloc(count * sizeof(struct resource), GFP_KERNEL);
        if (!resources) {
            dev_err(&adev->dev, "No memory for resources\n");
            acpi_dev_free_resource_list(&resource_list);
            return -ENOMEM;
        }
        count = 0;
        struct resource_list_entry *rentry;
        list_for_each_entry(rentry, &resource_list, node)
            resources[count++] = rentry->res;
        acpi_dev_free_resource_list(&resource_list);
    }

    struct platform_device_info pdevinfo;
    memset(&pdevinfo, 0, sizeof(pdevinfo));
    if (adev->parent) {
        mutex_lock(&adev->parent->physical_node_lock);
        if (!list_empty(&adev->parent->physical_node_list))
            pdevinfo.parent = list_first_entry(&adev->parent->physical_node_list,
                                               struct acpi_device_physical_node, node)->dev;
        mutex_unlock(&adev->parent->physical_node_lock);
    }
    pdevinfo.name = dev_name(&adev->dev);
    pdevinfo.id = -1;
    pdevinfo.res = resources;
    pdevinfo.num_res = (unsigned int)count;
    pdevinfo.acpi_node = adev;
    struct platform_device *pdev = platform_device_register_full(&pdevinfo);
    if (IS_ERR(pdev))
        dev_err(&adev->dev, "platform device creation failed: %ld\n", PTR_ERR(pdev));
    else
        dev_dbg(&adev->dev, "created platform device %s\n", dev_name(&pdev->dev));
    kfree(resources);
    return 1;
}

struct acpi_scan_handler platform_handler = {
    .ids = acpi_platform_device_ids,
    .attach = acpi_create_platform_device,
};

void __init acpi_platform_init(void)
{
    acpi_scan_add_handler(&platform_handler);
}

}  // extern "C"
