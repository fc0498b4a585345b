// A PCI function's interrupt through the firmware's routing tables: the
// _PRT entry of its pin on its own bus or, failing that, on the buses above
// it with the pin swizzled through each bridge; the link's IRQ or the fixed
// GSI registered with the interrupt layer.
#include <acpi/acpi_bus.h>
#include <tovra/acpi_pci_irq.h>
#include <tovra/acpi_pci_link.h>
#include <tovra/errno.h>
#include <tovra/pci.h>
#include <tovra/pci_ids.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <x86/acpi.h>
#include <x86/io_apic.h>

namespace {

char pin_name(int pin)
{
    return (char)('A' + pin - 1);
}

// The firmware object of the bridge that leads to `bus` (the host
// bridge's for a root bus).
struct acpi_device *bus_bridge_companion(struct pci_bus *bus)
{
    return bus->bridge ? ACPI_COMPANION(bus->bridge) : nullptr;
}

// Chipsets that send a device's interrupt as a boot interrupt on the legacy
// line as well: the route goes to that line instead.
void acpi_reroute_boot_interrupt(struct pci_dev *dev, struct acpi_prt_entry *entry)
{
    for (struct pci_bus *bus = dev->bus; bus && bus->self; bus = bus->parent) {
        struct pci_dev *bridge = bus->self;
        if (!bridge->irq_reroute_variant)
            continue;
        if (bridge->irq_reroute_variant == INTEL_IRQ_REROUTE_VARIANT) {
            const u32 legacy = (entry->index % 4) + 16;
            dev_info(&dev->dev, "PCI IRQ %d -> rerouted to legacy IRQ %d\n", entry->index, legacy);
            entry->index = legacy;
        } else {
            dev_warn(&dev->dev, "Cannot reroute IRQ %d to legacy IRQ: unknown mapping\n",
                     entry->index);
        }
        return;
    }
}

bool pci_is_legacy_ide(const struct pci_dev *dev)
{
    return (dev->class_ >> 8) == PCI_CLASS_STORAGE_IDE && !(dev->class_ & 0x05);
}

}  // namespace

extern "C" {

int acpi_pci_irq_find_prt_entry(struct pci_dev *dev, int pin, struct acpi_prt_entry **entry)
{
    *entry = nullptr;
    struct acpi_device *bridge = bus_bridge_companion(dev->bus);
    if (!bridge)
        return -ENODEV;
    return acpi_prt_search(bridge->handle, (u16)pci_domain_nr(dev->bus), dev->bus->number,
                           (int)PCI_SLOT(dev->devfn), pin, entry);
}

struct acpi_prt_entry *acpi_pci_irq_lookup(struct pci_dev *dev, int pin)
{
    struct acpi_prt_entry *entry = nullptr;
    if (!acpi_pci_irq_find_prt_entry(dev, pin, &entry) && entry) {
        if (!noioapicquirk && !noioapicreroute)
            acpi_reroute_boot_interrupt(dev, entry);
        return entry;
    }
    while (dev->bus->self) {
        struct pci_dev *bridge = dev->bus->self;
        pin = pci_swizzle_interrupt_pin(dev, (u8)pin);
        if ((bridge->class_ >> 8) == PCI_CLASS_BRIDGE_CARDBUS) {
            // A card's interrupt is the CardBus bridge's own.
            pin = bridge->pin;
            if (!pin)
                return nullptr;
        }
        if (!acpi_pci_irq_find_prt_entry(bridge, pin, &entry) && entry)
            return entry;
        dev = bridge;
    }
    dev_warn(&dev->dev, "can't derive routing for PCI INT %c\n", pin_name(pin));
    return nullptr;
}

int acpi_pci_irq_enable(struct pci_dev *dev)
{
    const int pin = dev->pin;
    if (!pin)
        return 0;
    int triggering = ACPI_LEVEL_SENSITIVE, polarity = ACPI_ACTIVE_LOW;
    char *link = nullptr;
    struct acpi_prt_entry *entry = acpi_pci_irq_lookup(dev, pin);
    // A legacy-mode IDE controller uses the ISA lines 14 and 15.
    if (!entry && pci_is_legacy_ide(dev))
        return 0;
    int gsi = -1;
    if (entry)
        gsi = entry->link ? acpi_pci_link_allocate_irq(entry->link, (int)entry->index,
                                                       &triggering, &polarity, &link)
                          : (int)entry->index;
    if (gsi < 0) {
        u32 isa_gsi;
        if (dev->irq > 0 && dev->irq < 16 && !acpi_isa_irq_to_gsi(dev->irq, &isa_gsi)) {
            dev_warn(&dev->dev, "PCI INT %c: no GSI - using ISA IRQ %d\n", pin_name(pin),
                     dev->irq);
            const int irq = acpi_register_gsi(&dev->dev, isa_gsi, ACPI_LEVEL_SENSITIVE,
                                              ACPI_ACTIVE_LOW);
            if (irq >= 0)
                dev->irq = (unsigned int)irq;
        } else {
            dev_warn(&dev->dev, "PCI INT %c: no GSI\n", pin_name(pin));
        }
        kfree(entry);
        return 0;
    }
    const int irq = acpi_register_gsi(&dev->dev, (u32)gsi, triggering, polarity);
    if (irq < 0) {
        dev_warn(&dev->dev, "PCI INT %c: failed to register GSI\n", pin_name(pin));
        kfree(entry);
        return irq;
    }
    dev->irq = (unsigned int)irq;
    char link_desc[16] = "";
    if (link)
        snprintf(link_desc, sizeof(link_desc), " -> Link[%s]", link);
    dev_dbg(&dev->dev, "PCI INT %c%s -> GSI %u (%s, %s) -> IRQ %d\n", pin_name(pin), link_desc,
            (u32)gsi, triggering == ACPI_LEVEL_SENSITIVE ? "level" : "edge",
            polarity == ACPI_ACTIVE_LOW ? "low" : "high", irq);
    kfree(entry);
    return 0;
}

void acpi_pci_irq_disable(struct pci_dev *dev)
{
    const int pin = dev->pin;
    if (!pin)
        return;
    struct acpi_prt_entry *entry = acpi_pci_irq_lookup(dev, pin);
    if (!entry)
        return;
    if (entry->link)
        acpi_pci_link_free_irq(entry->link);
    kfree(entry);
    dev_dbg(&dev->dev, "PCI INT %c disabled\n", pin_name(pin));
}

}  // extern "C"
