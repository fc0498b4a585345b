#pragma once
// Helpers the in-kernel PCI suites and benchmarks share.
#include <tovra/pci.h>

// Until the resource survey claims every BAR, a driver's enable needs the
// claim done here.
static inline void pci_ktest_claim_bars(struct pci_dev *dev)
{
    for (int i = 0; i < PCI_ROM_RESOURCE; i++) {
        struct resource *r = &dev->resource[i];
        if (!r->flags || r->parent)
            continue;
        if (struct resource *root = pci_find_parent_resource(dev, r))
            request_resource(root, r);
    }
}

// A device number of the bus that has no physical slot yet, or -1.
static inline int pci_ktest_free_slot_number(struct pci_bus *bus)
{
    for (int nr = 31; nr >= 0; nr--) {
        bool used = false;
        struct pci_slot *slot;
        list_for_each_entry(slot, &bus->slots, list)
            used |= slot->number == nr;
        if (!used)
            return nr;
    }
    return -1;
}
