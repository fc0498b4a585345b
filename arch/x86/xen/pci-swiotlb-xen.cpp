// The Xen bounce-buffer layer's entry in the IOMMU table: used by a PV
// initial domain (or a PV domain asked for bounce buffers), where it
// replaces the native layer, which a PV domain never uses.
#include <tovra/dma-mapping.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/init.h>
#include <tovra/pci.h>
#include <tovra/swiotlb.h>
#include <tovra/xen/swiotlb-xen.h>
#include <tovra/xen/xen.h>
#include <x86/iommu_table.h>

extern "C" {
int pci_xen_swiotlb_detect(void);
void pci_xen_swiotlb_init(void);
int pci_xen_swiotlb_init_late(void);
}

extern "C" {

struct dma_map_ops xen_swiotlb_dma_ops = {
    .alloc = xen_swiotlb_alloc_coherent,
    .free = xen_swiotlb_free_coherent,
    .mmap = nullptr,
    .get_sgtable = nullptr,
    .map_page = xen_swiotlb_map_page,
    .unmap_page = xen_swiotlb_unmap_page,
    .map_sg = xen_swiotlb_map_sg_attrs,
    .unmap_sg = xen_swiotlb_unmap_sg_attrs,
    .sync_single_for_cpu = xen_swiotlb_sync_single_for_cpu,
    .sync_single_for_device = xen_swiotlb_sync_single_for_device,
    .sync_sg_for_cpu = xen_swiotlb_sync_sg_for_cpu,
    .sync_sg_for_device = xen_swiotlb_sync_sg_for_device,
    .mapping_error = xen_swiotlb_dma_mapping_error,
    .dma_supported = xen_swiotlb_dma_supported,
    .set_dma_mask = xen_swiotlb_set_dma_mask,
    .is_phys = 0,
};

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
    if (!xen_swiotlb)
        return;
    xen_swiotlb_init(1, true);
    dma_ops = &xen_swiotlb_dma_ops;
    pci_request_acs();
}

int pci_xen_swiotlb_init_late(void)
{
    if (xen_swiotlb)
        return 0;
    if (int rc = xen_swiotlb_init(1, false); rc)
        return rc;
    // In use now: a second front end asking again must not set up a second
    // pool over the one that holds the first one's mappings.
    xen_swiotlb = 1;
    dma_ops = &xen_swiotlb_dma_ops;
    pci_request_acs();
    return 0;
}
EXPORT_SYMBOL_GPL(pci_xen_swiotlb_init_late);

} // extern "C"

IOMMU_INIT_FINISH(pci_xen_swiotlb_detect, nullptr, pci_xen_swiotlb_init, nullptr);
