// The fixed power button: a press starts the orderly power-off.
#include <acpi/acpi.h>
#include <acpi/acpi_system.h>
#include <tovra/printk.h>
#include <tovra/reboot.h>

u32 acpi_button_fixed_handler(void *)
{
    pr_notice("ACPI: Power Button pressed, powering off\n");
    // The power-off program runs first; if it cannot, the kernel powers off.
    orderly_poweroff(true);
    return ACPI_INTERRUPT_HANDLED;
}

int acpi_button_init(void)
{
    // A control-method button is a device of the namespace, not a fixed event.
    if (acpi_gbl_FADT.flags & ACPI_FADT_POWER_BUTTON)
        return 0;
    acpi_status st = acpi_install_fixed_event_handler(ACPI_EVENT_POWER_BUTTON,
                                                      acpi_button_fixed_handler, nullptr);
    if (ACPI_FAILURE(st)) {
        pr_err("ACPI: Power Button (FF) not installed (0x%x)\n", st);
        return -1;
    }
    pr_info("ACPI: Power Button [PWRF]\n");
    return 0;
}
