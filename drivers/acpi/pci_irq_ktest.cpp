// PCI functions routed through the firmware's _PRT and interrupt links:
// each function's IRQ is the one its link's router reports through _CRS
// and, on QEMU's pc and on q35 with the 8259, the one the chipset's PIRQ
// route register holds; q35 with the IO-APIC routes through its GSI links
// (GSIA-GSIH at GSIs 16-23). The links were switched off by the scan, so a
// link that reads an IRQ was set by the routing.
#include <acpi/acpi_bus.h>
#include <tovra/acpi_pci_irq.h>
#include <tovra/acpi_pci_link.h>
#include <tovra/ktest.h>
#include <tovra/pci.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <x86/acpi.h>
#include <x86/pci_x86.h>

namespace {

int link_current_irq(acpi_handle link)
{
    int irq = 0;
    acpi_walk_resources(link, "_CRS", acpi_pci_link_check_current, &irq);
    return irq;
}

bool chipset_is_piix3(void)
{
    struct pci_dev *isa = pci_get_device(0x8086, 0x7000, nullptr);
    pci_dev_put(isa);
    return isa != nullptr;
}

// The chipset's route register of PIRQ `n` (0 = A; PIIX3 has A-D at 0x60,
// ICH9 E-H at 0x68 as well): the IRQ, or 0 when off.
int pirq_route(int n)
{
    struct pci_dev *lpc = pci_get_device(0x8086, 0x7000, nullptr);
    if (!lpc)
        lpc = pci_get_device(0x8086, 0x2918, nullptr);
    if (!lpc)
        return -1;
    u8 v = 0;
    pci_read_config_byte(lpc, n < 4 ? 0x60 + n : 0x68 + n - 4, &v);
    pci_dev_put(lpc);
    return v & 0x80 ? 0 : v & 0x0f;
}

bool acpi_routes_pci(void)
{
    return pcibios_enable_irq == acpi_pci_irq_enable;
}

}  // namespace

// The switch: "pci=noacpi" keeps the MP table's or "$PIR"'s routes,
// otherwise the firmware's tables route.
KTEST(pci_irq, routing_follows_the_boot_options)
{
    KEXPECT_EQ(acpi_routes_pci(), !acpi_noirq);
    KEXPECT_EQ(pcibios_enable_irq == pirq_enable_irq, (bool)acpi_noirq);
}

KTEST(pci_irq, functions_take_their_links_irq)
{
    if (!acpi_routes_pci())
        return;
    int routed = 0;
    struct pci_dev *dev = nullptr;
    for_each_pci_dev(dev) {
        if (!dev->pin)
            continue;
        // A function no driver enabled gets its line as a driver's would.
        if (!pci_is_enabled(dev))
            KEXPECT_EQ(acpi_pci_irq_enable(dev), 0, "%s", pci_name(dev));
        struct acpi_prt_entry *entry = acpi_pci_irq_lookup(dev, dev->pin);
        KASSERT(entry, "%s INT%c has no route", pci_name(dev), 'A' + dev->pin - 1);
        KASSERT(entry->link, "%s: fixed GSI %u", pci_name(dev), entry->index);
        struct acpi_device *link = nullptr;
        KASSERT(!acpi_bus_get_device(entry->link, &link) && link, "%s", pci_name(dev));
        const char *name = link->pnp.bus_id;
        const int set = link_current_irq(entry->link);
        KEXPECT(set > 0, "%s: %s is off", pci_name(dev), name);
        KEXPECT_EQ((int)dev->irq, set, "%s via %s", pci_name(dev), name);
        if (!strncmp(name, "GSI", 3)) {
            KEXPECT_EQ((int)acpi_irq_model, (int)ACPI_IRQ_MODEL_IOAPIC, "%s", name);
            KEXPECT_EQ((int)dev->irq, 16 + (name[3] - 'A'), "%s via %s", pci_name(dev), name);
        } else if (!strncmp(name, "LNK", 3) && name[3] >= 'A' && name[3] <= 'H') {
            // q35 routes through its LNK links only with the 8259.
            KEXPECT(chipset_is_piix3() || acpi_irq_model == ACPI_IRQ_MODEL_PIC, "%s", name);
            KEXPECT_EQ(pirq_route(name[3] - 'A'), (int)dev->irq, "%s via %s", pci_name(dev), name);
        }
        kfree(entry);
        routed++;
    }
    KEXPECT(routed > 0);
}

// Switching a function's interrupt off keeps the link set and the number:
// other functions share the router's line.
KTEST(pci_irq, disable_keeps_the_line)
{
    if (!acpi_routes_pci())
        return;
    struct pci_dev *dev = nullptr;
    for_each_pci_dev(dev) {
        if (!dev->pin || pci_is_enabled(dev))
            continue;
        KEXPECT_EQ(acpi_pci_irq_enable(dev), 0);
        const unsigned int irq = dev->irq;
        struct acpi_prt_entry *entry = acpi_pci_irq_lookup(dev, dev->pin);
        KASSERT(entry && entry->link, "%s", pci_name(dev));
        acpi_pci_irq_disable(dev);
        KEXPECT_EQ(dev->irq, irq, "%s", pci_name(dev));
        KEXPECT_EQ(link_current_irq(entry->link), (int)irq, "%s", pci_name(dev));
        kfree(entry);
    }
}
