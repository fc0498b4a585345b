// The hardware error device ("PNP0C33"): its notifications fan out to the
// chain that SCI-notified error sources join. One such device is taken.
#include <acpi/acpi_bus.h>
#include <acpi/apei.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/init.h>
#include <tovra/notifier.h>

extern "C" {

BLOCKING_NOTIFIER_HEAD(acpi_hed_notify_list);
static acpi_handle hed_handle;

int register_acpi_hed_notifier(struct notifier_block *nb)
{
    return blocking_notifier_chain_register(&acpi_hed_notify_list, nb);
}
EXPORT_SYMBOL_GPL(register_acpi_hed_notifier);

void unregister_acpi_hed_notifier(struct notifier_block *nb)
{
    blocking_notifier_chain_unregister(&acpi_hed_notify_list, nb);
}
EXPORT_SYMBOL_GPL(unregister_acpi_hed_notifier);

// Every notification of the device, whatever its value.
void acpi_hed_notify(struct acpi_device *device, u32 event)
{
    blocking_notifier_call_chain(&acpi_hed_notify_list, 0, nullptr);
}

static int acpi_hed_add(struct acpi_device *device)
{
    if (hed_handle)
        return -EINVAL;
    hed_handle = device->handle;
    return 0;
}

static int acpi_hed_remove(struct acpi_device *device)
{
    hed_handle = nullptr;
    return 0;
}

static const struct acpi_device_id acpi_hed_ids[] = {
    {"PNP0C33", 0},
    {"", 0},
};

static struct acpi_driver acpi_hed_driver = {
    .name = "hardware_error_device",
    .class_name = "hardware_error",
    .ids = acpi_hed_ids,
    .ops = {
        .add = acpi_hed_add,
        .remove = acpi_hed_remove,
        .notify = acpi_hed_notify,
    },
};

static int __init acpi_hed_driver_init(void)
{
    return acpi_bus_register_driver(&acpi_hed_driver);
}
device_initcall(acpi_hed_driver_init);

}  // extern "C"
