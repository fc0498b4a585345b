// The fixed power button's driver: a press starts the orderly power-off.
// The scan made the button's device object; its driver is notified of the
// fixed hardware event through the bus's probe.
#include <acpi/acpi.h>
#include <acpi/acpi_bus.h>
#include <acpi/acpi_system.h>
#include <tovra/printk.h>
#include <tovra/reboot.h>
#include <tovra/string.h>

static const struct acpi_device_id button_device_ids[] = {
    {"TWQPWRBN", 0},
    {"", 0},
};

static int acpi_button_add(struct acpi_device *device)
{
    strcpy(device->pnp.device_name, "Power Button");
    strcpy(device->pnp.device_class, "button/power");
    pr_info("ACPI: Power Button [%s]\n", device->pnp.bus_id);
    return 0;
}

static int acpi_button_remove(struct acpi_device *) { return 0; }

// In the SCI's context.
static void acpi_button_notify(struct acpi_device *, u32 event)
{
    if (event != ACPI_FIXED_HARDWARE_EVENT)
        return;
    pr_notice("ACPI: Power Button pressed, powering off\n");
    // The power-off program runs first; if it cannot, the kernel powers off.
    orderly_poweroff(true);
}

struct acpi_driver acpi_button_driver = {
    .name = "button",
    .class_name = "button",
    .ids = button_device_ids,
    .flags = 0,
    .ops = {
        .add = acpi_button_add,
        .remove = acpi_button_remove,
        .notify = acpi_button_notify,
    },
    .drv = {},
    .owner = nullptr,
};

int acpi_button_init(void)
{
    int err = acpi_bus_register_driver(&acpi_button_driver);
    if (err)
        pr_err("ACPI: Power Button driver not registered (%d)\n", err);
    return err;
}
