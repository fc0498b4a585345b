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
