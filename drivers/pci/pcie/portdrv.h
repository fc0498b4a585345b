#pragma once
// The port driver's inner interface: its start-up switches, the port
// services' registration and power management, and the arithmetic of the
// MSI-X entries the services share.
#include <tovra/aer.h>
#include <tovra/pcieport_if.h>

#define PCIE_PORT_DEVICE_MAXSERVICES 4
// A port's MSI-X table is used up to 32 entries: the message numbers a
// port reports are five bits wide.
#define PCIE_PORT_MAX_MSIX_ENTRIES 32

extern "C" {

extern bool pcie_ports_auto;
extern bool pciehp_msi_disabled;
extern bool pcie_pme_msi_disabled;

int pcie_port_bus_register(void);
void pcie_port_bus_unregister(void);

int pcie_port_device_register(struct pci_dev *dev);
void pcie_port_device_remove(struct pci_dev *dev);
int pcie_port_device_suspend(struct device *dev);
int pcie_port_device_resume(struct device *dev);

// The services the platform lets the system own, into *srv_mask.
int pcie_port_acpi_setup(struct pci_dev *port, int *srv_mask);

void pcie_clear_root_pme_status(struct pci_dev *dev);
// The root port's PME interrupt (the native PME service's switch).
void pcie_pme_interrupt_enable(struct pci_dev *dev, bool enable);

// The service driver bound to a child of a port, if the child is a service.
// Read once: without the device lock an unbind may clear it in between.
static inline struct pcie_port_service_driver *bound_service_driver(struct device *dev)
{
    struct device_driver *drv = READ_ONCE(dev->driver);
    if (dev->bus != &pcie_port_bus_type || !drv)
        return nullptr;
    return to_service_driver(drv);
}

// A port's answer to an error from its services', and AER's from the
// drivers below.
pci_ers_result_t merge_result(pci_ers_result_t orig, pci_ers_result_t next);

}  // extern "C"

// Which MSI-X entries the services of a port need, from the message
// numbers the port reports with all `nr_entries` entries enabled.
struct pcie_port_msix_plan {
    int nr_needed;
    u16 needed[2];              // the PME/HP entry, then the AER entry
    int slot[PCIE_PORT_DEVICE_MAXSERVICES];   // index into needed, or -1
};

// 0, or -EIO when a reported number lies outside the table.
int pcie_port_plan_msix(int nr_entries, int mask, unsigned int pme_hp_entry,
                        unsigned int aer_entry, struct pcie_port_msix_plan *plan);
