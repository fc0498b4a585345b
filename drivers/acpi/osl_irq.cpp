// The operating-system service under the kit's SCI path: the interrupt
// hook.
#include <acpi/acpi.h>
#include <acpi/achware.h>
#include <tovra/interrupt.h>
#include <tovra/printk.h>
#include <x86/acpi.h>
#include "sysfs_internal.h"

extern "C" {

u32 acpi_irq_handled;
u32 acpi_irq_not_handled;
// Non-null also marks the hook as taken: installation refuses a second handler and removal refuses
// when there is none.
acpi_osd_handler acpi_irq_handler;
void *acpi_irq_context;

}  // extern "C"

namespace {

// The number acpi_gsi_to_irq gave for the GSI, kept because free_irq needs it; meaningful only
// while acpi_irq_handler is set.
unsigned int acpi_sci_irq;

}  // namespace

extern "C" irqreturn_t acpi_irq(int, void *)
{
    if (acpi_irq_handler(acpi_irq_context)) {
        acpi_irq_handled++;
        return IRQ_HANDLED;
    }
    // The line is shared, so another device's interrupt can end up here too.
    acpi_irq_not_handled++;
    return IRQ_NONE;
}

extern "C" {

acpi_status acpi_os_install_interrupt_handler(u32 gsi, acpi_osd_handler handler, void *context)
{
    acpi_irq_stats_init();
    if (gsi != acpi_gbl_FADT.sci_interrupt)
        return AE_BAD_PARAMETER;
    if (acpi_irq_handler)
        return AE_ALREADY_ACQUIRED;
    unsigned int irq;
    if (acpi_gsi_to_irq(gsi, &irq) < 0) {
        pr_err("ACPI: SCI (ACPI GSI %d) not registered\n", gsi);
        return AE_OK;
    }
    // Set before request_irq, since the shared line may fire at once and acpi_irq calls the
    // pointer unchecked.
    acpi_irq_handler = handler;
    acpi_irq_context = context;
    if (request_irq(irq, acpi_irq, IRQ_REQ_SHARED | IRQ_REQ_NO_SUSPEND, "acpi", (void *)acpi_irq)) {
        pr_err("ACPI: SCI (IRQ%d) allocation failed\n", irq);
        acpi_irq_handler = nullptr;
        return AE_NOT_ACQUIRED;
    }
    acpi_sci_irq = irq;
    return AE_OK;
}

acpi_status acpi_os_remove_interrupt_handler(u32 gsi, acpi_osd_handler)
{
    if (gsi != acpi_gbl_FADT.sci_interrupt || !acpi_irq_handler)
        return AE_BAD_PARAMETER;
    // The cookie must equal the one given to request_irq. The pointer is cleared only afterwards,
    // as free_irq waits for a running acpi_irq.
    free_irq(acpi_sci_irq, (void *)acpi_irq);
    acpi_irq_handler = nullptr;
    return AE_OK;
}

}  // extern "C"
