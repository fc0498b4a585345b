// A driver that believes it lost an interrupt asks here for the likely
// cause: the note names the bridge above the function and what to try.
#include <tovra/pci.h>
#include <tovra/bug.h>
#include <tovra/printk.h>
#include <acpi/acpi.h>
#include "setup.h"

extern "C" {

static void pci_note_irq_problem(struct pci_dev *pdev, const char *reason)
{
    // On a root bus the parent is the host bridge: no function to name.
    struct pci_dev *parent = pdev->bus->self;
    if (parent)
        dev_err(&pdev->dev, "Potentially misrouted IRQ (Bridge %s %04x:%04x)\n",
                dev_name(&parent->dev), parent->vendor, parent->device);
    else
        dev_err(&pdev->dev, "Potentially misrouted IRQ (Bridge %s %04x:%04x)\n",
                "host", 0, 0);
    dev_err(&pdev->dev, "%s\n", reason);
    dev_err(&pdev->dev, "Please report to the kernel developers' mailing list.\n");
    warn_slowpath_null("drivers/pci/irq", 0);
}

enum pci_lost_interrupt_reason pci_lost_interrupt(struct pci_dev *pdev)
{
    if (pdev->msix_enabled) {
        pci_note_irq_problem(pdev, "MSIX routing failure");
        return PCI_LOST_IRQ_DISABLE_MSIX;
    }
    if (pdev->msi_enabled) {
        pci_note_irq_problem(pdev, "MSI routing failure");
        return PCI_LOST_IRQ_DISABLE_MSI;
    }
    if (!acpi_disabled && !acpi_noirq) {
        pci_note_irq_problem(pdev, "Potential ACPI misrouting please reboot with acpi=noirq");
        return PCI_LOST_IRQ_DISABLE_ACPI;
    }
    pci_note_irq_problem(pdev, "unknown cause (not MSI or ACPI)");
    return PCI_LOST_IRQ_NO_INFORMATION;
}
EXPORT_SYMBOL(pci_lost_interrupt);

} // extern "C"
