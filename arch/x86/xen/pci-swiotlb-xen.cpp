// The Xen bounce-buffer layer's entry in the IOMMU table: used by a PV
// initial domain (or a PV domain asked for bounce buffers), where it
// replaces the native layer, which a PV domain never uses.
#include <tovra/dma-mapping.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/init.h>
#include <tovra/pci.h>
#include <tovra/swiotlb.h>
#include <tovra/xen/xen.h>
#include <x86/iommu_table.h>

// The Xen layer itself comes with the PV DMA code; without it in the
// image nothing is set up.
extern "C" {
int xen_swiotlb_init(int verbose, bool early) __attribute__((weak));
extern struct dma_map_ops xen_swiotlb_dma_ops __attribute__((weak));
int pci_xen_swiotlb_detect(void);
void pci_xen_swiotlb_init(void);
int pci_xen_swiotlb_init_late(void);
}

extern "C" {

int xen_swiotlb;

int __init pci_xen_swiotlb_detect(void)
{
    if (!xen_pv_domain())
        return 0;
    if (xen_initial_domain() || swiotlb || swiotlb_force)
        xen_swiotlb = 1;
    // A PV domain's frames are not what devices see: the native layer is
    // never right for it.
    swiotlb = 0;
    return xen_swiotlb;
}

void __init pci_xen_swiotlb_init(void)
{
    if (!xen_swiotlb || !xen_swiotlb_init)
        return;
    xen_swiotlb_init(1, true);
    dma_ops = &xen_swiotlb_dma_ops;
    pci_request_acs();
}

int pci_xen_swiotlb_init_late(void)
{
    if (xen_swiotlb)
        return 0;
    if (!xen_swiotlb_init)
        return -ENODEV;
    if (int rc = xen_swiotlb_init(1, false); rc)
        return rc;
    dma_ops = &xen_swiotlb_dma_ops;
    pci_request_acs();
    return 0;
}
EXPORT_SYMBOL_GPL(pci_xen_swiotlb_init_late);

} // extern "C"

IOMMU_INIT_FINISH(pci_xen_swiotlb_detect, nullptr, pci_xen_swiotlb_init, nullptr);
