#pragma once
// PCI interrupt routing through the firmware's _PRT tables: an entry maps
// a (device, pin) of a bus either to a fixed GSI or to an interrupt link.
#include <acpi/acpixf.h>
#include <acpi/acrestyp.h>
#include <tovra/list.h>

extern "C" {

struct acpi_prt_entry {
    struct list_head list;
    struct acpi_pci_id id;  // segment, bus, device; function unused
    u8 pin;                 // 1 = INTA ... 4 = INTD
    acpi_handle link;       // the link device, or NULL for a fixed GSI
    u32 index;              // the GSI, or the link's resource index
};

struct dmi_system_id;

// A firmware that names the wrong link for one pin of one device.
struct prt_quirk {
    const struct dmi_system_id *system;
    unsigned int segment;
    unsigned int bus;
    unsigned int device;
    unsigned char pin;
    const char *source;        // the link the firmware names
    const char *actual_source; // the link to use
};

}  // extern "C"

// The routing entry of `slot`, `pin` (1-4) in the _PRT of the bridge
// object `bridge` (bus `bus` of `segment`): 0 with *entry set (kfree it) or
// NULL when no entry matches; -ENODEV when the bridge has no routing table.
// Entries with a pin out of range or naming a link that does not exist are
// skipped with a report. May sleep (runs AML).
int acpi_prt_search(acpi_handle bridge, u16 segment, u8 bus, int slot, int pin,
                    struct acpi_prt_entry **entry);

struct pci_dev;

extern "C" {

// The _PRT entry of `dev`'s pin on its bus (kernel only): 0 with *entry set
// or NULL, -ENODEV when the bus's bridge has no firmware object or table.
int acpi_pci_irq_find_prt_entry(struct pci_dev *dev, int pin, struct acpi_prt_entry **entry);
// The entry on the device's bus or, with the pin swizzled, on a bus above
// it; NULL with a report when none routes it. kfree the result.
struct acpi_prt_entry *acpi_pci_irq_lookup(struct pci_dev *dev, int pin);
// The PCI core's interrupt hooks while the firmware routes PCI interrupts.
int acpi_pci_irq_enable(struct pci_dev *dev);
void acpi_pci_irq_disable(struct pci_dev *dev);

}  // extern "C"
