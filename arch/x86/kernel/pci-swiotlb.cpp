// Bounce buffering as the platform's DMA operations: chosen by "iommu=soft"
// or "swiotlb=force".
#include <tovra/dma-mapping.h>
#include <tovra/swiotlb.h>
#include <tovra/init.h>
#include <tovra/printk.h>
#include <x86/iommu_table.h>

extern "C" {

static void *x86_swiotlb_alloc_coherent(struct device *hwdev, size_t size,
                                        dma_addr_t *dma_handle, gfp_t flags,
                                        struct dma_attrs *attrs)
{
    void *vaddr = dma_generic_alloc_coherent(hwdev, size, dma_handle, flags, attrs);
    if (vaddr)
        return vaddr;
    return swiotlb_alloc_coherent(hwdev, size, dma_handle, flags);
}

// The bounce-buffer library tells its own slots from pages.
static void x86_swiotlb_free_coherent(struct device *dev, size_t size, void *vaddr,
                                      dma_addr_t dma_addr, struct dma_attrs *attrs)
{
    swiotlb_free_coherent(dev, size, vaddr, dma_addr);
}

struct dma_map_ops swiotlb_dma_ops = {
    .alloc = x86_swiotlb_alloc_coherent,
    .free = x86_swiotlb_free_coherent,
    .mmap = nullptr,
    .get_sgtable = nullptr,
    .map_page = swiotlb_map_page,
    .unmap_page = swiotlb_unmap_page,
    .map_sg = swiotlb_map_sg_attrs,
    .unmap_sg = swiotlb_unmap_sg_attrs,
    .sync_single_for_cpu = swiotlb_sync_single_for_cpu,
    .sync_single_for_device = swiotlb_sync_single_for_device,
    .sync_sg_for_cpu = swiotlb_sync_sg_for_cpu,
    .sync_sg_for_device = swiotlb_sync_sg_for_device,
    .mapping_error = swiotlb_dma_mapping_error,
    .dma_supported = nullptr,
    .set_dma_mask = nullptr,
    .is_phys = 0,
};

int __init pci_swiotlb_detect_override(void)
{
    int use_swiotlb = swiotlb | swiotlb_force;
    if (swiotlb_force)
        swiotlb = 1;
    return use_swiotlb;
}

// Without memory above 4 GiB reachable by the direct map, only the option
// asks for bounce buffering on this platform.
int __init pci_swiotlb_detect_4gb(void)
{
    return swiotlb;
}

void __init pci_swiotlb_init(void)
{
    if (swiotlb) {
        swiotlb_init(0);
        dma_ops = &swiotlb_dma_ops;
    }
}

void __init pci_swiotlb_late_init(void)
{
    if (!swiotlb) {
        swiotlb_free();
        return;
    }
    printk(KERN_INFO "PCI-DMA: Using software bounce buffering for IO (SWIOTLB)\n");
    swiotlb_print_info();
}

} // extern "C"

// The override follows the hypervisor's candidate (arch/x86/xen/pci-swiotlb-xen.cpp).
extern "C" int pci_xen_swiotlb_detect(void);
IOMMU_INIT_FINISH(pci_swiotlb_detect_override, pci_xen_swiotlb_detect, pci_swiotlb_init,
                  pci_swiotlb_late_init);
IOMMU_INIT(pci_swiotlb_detect_4gb, pci_swiotlb_detect_override, pci_swiotlb_init,
           pci_swiotlb_late_init);
