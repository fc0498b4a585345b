// Managed mappings of a PCI function's base-address registers: one table
// per function of what its driver mapped, unmapped when the driver detaches.
#include <tovra/bug.h>
#include <tovra/device.h>
#include <tovra/devres.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/pci.h>

namespace {

// The registers pcim_iomap_regions looks at in a mask; only the standard
// ones (0-5) have a table entry.
constexpr int MASK_BITS = PCI_NUM_RESOURCES;

// Unmaps and releases the registers below `bar` selected in mask, newest
// first: what a failed pcim_iomap_regions had done.
void unwind_regions(struct pci_dev *pdev, int mask, int bar)
{
    void __iomem *const *iomap = pcim_iomap_table(pdev);
    while (--bar >= 0) {
        if (!(mask & (1 << bar)))
            continue;
        pcim_iounmap(pdev, iomap[bar]);
        pci_release_region(pdev, bar);
    }
}

} // namespace

extern "C" {

void pcim_iomap_release(struct device *gendev, void *res)
{
    struct pci_dev *dev = to_pci_dev(gendev);
    auto *this_ = (struct pcim_iomap_devres *)res;
    for (int i = 0; i < PCIM_IOMAP_MAX; i++)
        if (this_->table[i])
            pci_iounmap(dev, this_->table[i]);
}

void __iomem *const *pcim_iomap_table(struct pci_dev *pdev)
{
    auto *dr = (struct pcim_iomap_devres *)devres_find(&pdev->dev, pcim_iomap_release, nullptr,
                                                       nullptr);
    if (dr)
        return dr->table;
    auto *new_dr = (struct pcim_iomap_devres *)devres_alloc(pcim_iomap_release,
                                                            sizeof(struct pcim_iomap_devres),
                                                            GFP_KERNEL);
    if (!new_dr)
        return nullptr;
    // Another caller may have registered one meanwhile: devres_get keeps
    // the first and frees ours.
    dr = (struct pcim_iomap_devres *)devres_get(&pdev->dev, new_dr, nullptr, nullptr);
    return dr->table;
}
EXPORT_SYMBOL(pcim_iomap_table);

void __iomem *pcim_iomap(struct pci_dev *pdev, int bar, unsigned long maxlen)
{
    BUG_ON(bar < 0 || bar >= PCIM_IOMAP_MAX);
    auto **tbl = (void __iomem **)pcim_iomap_table(pdev);
    if (!tbl || tbl[bar])
        return nullptr;
    tbl[bar] = pci_iomap(pdev, bar, maxlen);
    return tbl[bar];
}
EXPORT_SYMBOL(pcim_iomap);

void pcim_iounmap(struct pci_dev *pdev, void __iomem *addr)
{
    auto **tbl = (void __iomem **)pcim_iomap_table(pdev);
    if (!tbl)
        return;
    // Only what the table holds is unmapped: another address may be
    // someone else's mapping, or already undone.
    for (int i = 0; addr && i < PCIM_IOMAP_MAX; i++) {
        if (tbl[i] == addr) {
            tbl[i] = nullptr;
            pci_iounmap(pdev, addr);
            return;
        }
    }
    WARN_ON(1);
}
EXPORT_SYMBOL(pcim_iounmap);

int pcim_iomap_regions(struct pci_dev *pdev, int mask, const char *name)
{
    if (!pcim_iomap_table(pdev))
        return -ENOMEM;
    for (int i = 0; i < MASK_BITS; i++) {
        if (!(mask & (1 << i)))
            continue;
        int rc = -EINVAL;
        // A register outside the table cannot be mapped through it.
        if (i >= PCIM_IOMAP_MAX || !pci_resource_len(pdev, i)) {
            unwind_regions(pdev, mask, i);
            return rc;
        }
        rc = pci_request_region(pdev, i, name);
        if (rc) {
            unwind_regions(pdev, mask, i);
            return rc;
        }
        if (!pcim_iomap(pdev, i, 0)) {
            pci_release_region(pdev, i);
            unwind_regions(pdev, mask, i);
            return -ENOMEM;
        }
    }
    return 0;
}
EXPORT_SYMBOL(pcim_iomap_regions);

int pcim_iomap_regions_request_all(struct pci_dev *pdev, int mask, const char *name)
{
    int request_mask = ((1 << PCIM_IOMAP_MAX) - 1) & ~mask;
    if (int rc = pci_request_selected_regions(pdev, request_mask, name))
        return rc;
    int rc = pcim_iomap_regions(pdev, mask, name);
    if (rc)
        pci_release_selected_regions(pdev, request_mask);
    return rc;
}
EXPORT_SYMBOL(pcim_iomap_regions_request_all);

void pcim_iounmap_regions(struct pci_dev *pdev, int mask)
{
    void __iomem *const *iomap = pcim_iomap_table(pdev);
    if (!iomap)
        return;
    // A register this table never mapped was not requested here either.
    for (int i = 0; i < PCIM_IOMAP_MAX; i++) {
        if (!(mask & (1 << i)) || !iomap[i])
            continue;
        pcim_iounmap(pdev, iomap[i]);
        pci_release_region(pdev, i);
    }
}
EXPORT_SYMBOL(pcim_iounmap_regions);

} // extern "C"
