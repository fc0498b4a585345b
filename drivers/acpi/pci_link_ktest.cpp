// The interrupt links of the machine's firmware: QEMU's pc has LNKA-LNKD
// ({5, 10, 11}) and LNKS ({9}); q35 has LNKA-LNKH ({5, 10, 11}) and
// GSIA-GSIH (GSIs 16-23, one each). A link handed out keeps its IRQ.
#include <acpi/acpi_bus.h>
#include <tovra/acpi_pci_link.h>
#include <tovra/ktest.h>
#include <tovra/mutex.h>
#include <tovra/string.h>

extern "C" struct mutex acpi_link_lock;

namespace {

struct acpi_pci_link *find_link(const char *bus_id)
{
    struct acpi_pci_link *link;
    list_for_each_entry(link, &acpi_link_list, list)
        if (!strcmp(link->device->pnp.bus_id, bus_id))
            return link;
    return nullptr;
}

int current_irq(struct acpi_pci_link *link)
{
    int irq = 0;
    acpi_walk_resources(link->device->handle, "_CRS", acpi_pci_link_check_current, &irq);
    return irq;
}

}  // namespace

KTEST(pci_link, links_carry_their_possible_irqs)
{
    const bool q35 = find_link("GSIA") != nullptr;
    const char *links = q35 ? "ABCDEFGH" : "ABCD";
    int count = 0;
    struct acpi_pci_link *link;
    list_for_each_entry(link, &acpi_link_list, list)
        count++;
    KEXPECT_EQ(count, q35 ? 16 : 5);
    for (const char *c = links; *c; c++) {
        char name[8] = "LNK?";
        name[3] = *c;
        link = find_link(name);
        KASSERT(link, "%s", name);
        KEXPECT_EQ(link->irq.possible_count, 3, "%s", name);
        KEXPECT_EQ(link->irq.possible[0], 5, "%s", name);
        KEXPECT_EQ(link->irq.possible[1], 10, "%s", name);
        KEXPECT_EQ(link->irq.possible[2], 11, "%s", name);
        KEXPECT_EQ(link->irq.triggering, ACPI_LEVEL_SENSITIVE, "%s", name);
        KEXPECT_EQ(link->irq.resource_type, ACPI_RESOURCE_TYPE_EXTENDED_IRQ, "%s", name);
        KEXPECT(!strcmp(link->device->pnp.device_class, "pci_irq_routing"));
        if (q35) {
            name[0] = 'G', name[1] = 'S', name[2] = 'I';
            link = find_link(name);
            KASSERT(link, "%s", name);
            KEXPECT_EQ(link->irq.possible_count, 1, "%s", name);
            KEXPECT_EQ(link->irq.possible[0], 16 + (*c - 'A'), "%s", name);
        }
    }
    if (!q35) {
        link = find_link("LNKS");
        KASSERT(link);
        KEXPECT_EQ(link->irq.possible_count, 1);
        KEXPECT_EQ(link->irq.possible[0], 9);
    }
}

KTEST(pci_link, allocated_link_keeps_its_irq)
{
    struct acpi_pci_link *link = find_link("LNKD");
    KASSERT(link);
    int trigger = -1, polarity = -1;
    char *name = nullptr;
    const int irq = acpi_pci_link_allocate_irq(link->device->handle, 0, &trigger, &polarity, &name);
    KASSERT(irq == 5 || irq == 10 || irq == 11, "irq %d", irq);
    KEXPECT_EQ(trigger, ACPI_LEVEL_SENSITIVE);
    KEXPECT_EQ(polarity, ACPI_ACTIVE_HIGH);
    KEXPECT(name && !strcmp(name, "LNKD"));
    KEXPECT_EQ(current_irq(link), irq);
    const int penalty = acpi_irq_penalty[irq];
    KEXPECT_EQ(acpi_pci_link_allocate_irq(link->device->handle, 0, nullptr, nullptr, nullptr), irq);
    KEXPECT_EQ(acpi_irq_penalty[irq], penalty);
    // Freeing leaves the link on: the router keeps the IRQ.
    KEXPECT_EQ(acpi_pci_link_free_irq(link->device->handle), irq);
    KEXPECT_EQ(current_irq(link), irq);
    KEXPECT_EQ(acpi_pci_link_allocate_irq(link->device->handle, 1, nullptr, nullptr, nullptr), -1);
}
