// The port services the platform lets the system own: the PCI Express
// control its host bridge's _OSC granted.
#include <tovra/errno.h>
#include <tovra/pci.h>
#include <tovra/pci_acpi.h>
#include "portdrv.h"

extern "C" {

int pcie_port_acpi_setup(struct pci_dev *port, int *srv_mask)
{
    if (acpi_pci_disabled)
        return 0;
    struct pci_bus *bus = port->bus;
    while (bus->parent)
        bus = bus->parent;
    struct acpi_device *companion = bus->bridge ? ACPI_COMPANION(bus->bridge) : nullptr;
    if (!companion)
        return -EINVAL;
    struct acpi_pci_root *root = acpi_pci_find_root(companion->handle);
    if (!root)
        return -ENODEV;

    const u32 granted = root->osc_control_set;
    *srv_mask = PCIE_PORT_SERVICE_VC;
    if (granted & OSC_PCI_EXPRESS_NATIVE_HP_CONTROL)
        *srv_mask |= PCIE_PORT_SERVICE_HP;
    if (granted & OSC_PCI_EXPRESS_PME_CONTROL)
        *srv_mask |= PCIE_PORT_SERVICE_PME;
    if (granted & OSC_PCI_EXPRESS_AER_CONTROL)
        *srv_mask |= PCIE_PORT_SERVICE_AER;
    return 0;
}

}  // extern "C"
