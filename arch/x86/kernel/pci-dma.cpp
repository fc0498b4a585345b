// The platform's DMA defaults: the operations table every device uses, the
// choice between direct and bounce-buffered mappings at start-up, the
// generic coherent allocator, the mask checks and the "iommu=" option.
#include <tovra/dma-mapping.h>
#include <tovra/pci.h>
#include <tovra/swiotlb.h>
#include <tovra/gfp.h>
#include <tovra/init.h>
#include <tovra/printk.h>
#include <tovra/string.h>
#include <tovra/export.h>
#include <x86/iommu_table.h>
#include <x86/x86_init.h>
#include <x86/irqflags.h>

extern "C" {

struct dma_map_ops *dma_ops = &nommu_dma_ops;
EXPORT_SYMBOL(dma_ops);

int no_iommu;
int force_iommu;
int iommu_merge;
int panic_on_overflow;
int iommu_sac_force;
int forbid_dac;
int swiotlb;
int iommu_pass_through;

struct device x86_dma_fallback_dev = {
    .init_name = "fallback device",
    .dma_mask = &x86_dma_fallback_dev.coherent_dma_mask,
    .coherent_dma_mask = ISA_DMA_BIT_MASK,
};
EXPORT_SYMBOL(x86_dma_fallback_dev);

int dma_supported(struct device *dev, u64 mask)
{
    struct dma_map_ops *ops = get_dma_ops(dev);
    if (mask > 0xffffffffULL && forbid_dac > 0) {
        dev_info(dev, "PCI: Disallowing DAC for device\n");
        return 0;
    }
    if (ops->dma_supported)
        return ops->dma_supported(dev, mask);
    // Some ISA cards and even older parts do not reach 16 MiB.
    if (mask < DMA_BIT_MASK(24))
        return 0;
    if (iommu_sac_force && mask >= DMA_BIT_MASK(40)) {
        dev_info(dev, "Force SAC with mask %llx\n", (unsigned long long)mask);
        return 0;
    }
    return 1;
}
EXPORT_SYMBOL(dma_supported);

int dma_set_mask(struct device *dev, u64 mask)
{
    if (!dev->dma_mask || !dma_supported(dev, mask))
        return -EIO;
    *dev->dma_mask = mask;
    return 0;
}
EXPORT_SYMBOL(dma_set_mask);

void *dma_generic_alloc_coherent(struct device *dev, size_t size, dma_addr_t *dma_addr,
                                 gfp_t flag, struct dma_attrs *attrs)
{
    // Used at the machine word's width.
    unsigned long dma_mask = (unsigned long)dev->coherent_dma_mask;
    if (!dma_mask)
        dma_mask = (flag & GFP_DMA) ? (unsigned long)DMA_BIT_MASK(24)
                                    : (unsigned long)DMA_BIT_MASK(32);
    flag |= __GFP_ZERO;
    unsigned int order = get_order(size);
    for (;;) {
        struct page *page = alloc_pages(flag, order);
        if (!page)
            return nullptr;
        dma_addr_t addr = page_to_phys(page);
        if (addr + size - 1 <= dma_mask) {
            *dma_addr = addr;
            return page_address(page);
        }
        __free_pages(page, order);
        if (dma_mask < DMA_BIT_MASK(32) && !(flag & GFP_DMA)) {
            flag = (flag & ~GFP_DMA32) | GFP_DMA;
            continue;
        }
        return nullptr;
    }
}

void dma_generic_free_coherent(struct device *dev, size_t size, void *vaddr,
                               dma_addr_t dma_addr, struct dma_attrs *attrs)
{
    free_pages((unsigned long)vaddr, get_order(size));
}

// First the device's declared region, then the platform's allocator for a
// device (or the fallback device) that has a mask.
void *dma_alloc_coherent(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp)
{
    void *mem;
    if (dma_alloc_from_coherent(dev, size, dma_handle, &mem))
        return mem;
    if (!dev)
        dev = &x86_dma_fallback_dev;
    if (!is_device_dma_capable(dev))
        return nullptr;
    struct dma_map_ops *ops = get_dma_ops(dev);
    if (!ops->alloc)
        return nullptr;
    gfp &= ~(__GFP_DMA | __GFP_HIGHMEM | __GFP_DMA32);
    if (dev->coherent_dma_mask && dev->coherent_dma_mask <= DMA_BIT_MASK(24))
        gfp |= GFP_DMA;
    return ops->alloc(dev, size, dma_handle, gfp, nullptr);
}
EXPORT_SYMBOL(dma_alloc_coherent);

void dma_free_coherent(struct device *dev, size_t size, void *vaddr, dma_addr_t dma_handle)
{
    WARN_ON(irqs_disabled());
    if (dma_release_from_coherent(dev, get_order(size), vaddr))
        return;
    if (!dev)
        dev = &x86_dma_fallback_dev;
    struct dma_map_ops *ops = get_dma_ops(dev);
    if (ops->free)
        ops->free(dev, size, vaddr, dma_handle, nullptr);
}
EXPORT_SYMBOL(dma_free_coherent);

// Each word of the option applies every test it matches as a prefix.
int iommu_setup(char *p)
{
    iommu_merge = 1;
    if (!p)
        return -EINVAL;
    while (*p) {
        if (!strncmp(p, "off", 3))
            no_iommu = 1;
        // "forcesac" matches this too.
        if (!strncmp(p, "force", 5))
            force_iommu = 1;
        if (!strncmp(p, "noforce", 7)) {
            iommu_merge = 0;
            force_iommu = 0;
        }
        if (!strncmp(p, "biomerge", 8)) {
            iommu_merge = 1;
            force_iommu = 1;
        }
        if (!strncmp(p, "panic", 5))
            panic_on_overflow = 1;
        if (!strncmp(p, "nopanic", 7))
            panic_on_overflow = 0;
        if (!strncmp(p, "merge", 5)) {
            iommu_merge = 1;
            force_iommu = 1;
        }
        if (!strncmp(p, "nomerge", 7))
            iommu_merge = 0;
        if (!strncmp(p, "forcesac", 8))
            iommu_sac_force = 1;
        if (!strncmp(p, "allowdac", 8))
            forbid_dac = 0;
        if (!strncmp(p, "nodac", 5))
            forbid_dac = 1;
        if (!strncmp(p, "usedac", 6)) {
            forbid_dac = -1;
            return 1;
        }
        if (!strncmp(p, "soft", 4))
            swiotlb = 1;
        if (!strncmp(p, "pt", 2))
            iommu_pass_through = 1;

        p += strcspn(p, ",");
        if (*p == ',')
            ++p;
    }
    return 0;
}
early_param("iommu", iommu_setup);

void __init pci_iommu_alloc(void)
{
    sort_iommu_table(__iommu_table, __iommu_table_end);
    check_iommu_entries(__iommu_table, __iommu_table_end);
    for (struct iommu_table_entry *p = __iommu_table; p < __iommu_table_end; p++) {
        if (p->detect && p->detect() > 0) {
            p->flags |= IOMMU_DETECTED;
            if (p->early_init)
                p->early_init();
            if (p->flags & IOMMU_FINISH_IF_DETECTED)
                break;
        }
    }
}

// VIA PCI-to-PCI bridges do not pass dual-address cycles; an "iommu="
// choice already made stands.
static void via_no_dac(struct pci_dev *dev)
{
    if (forbid_dac == 0) {
        dev_info(&dev->dev, "disabling DAC on VIA PCI bridge\n");
        forbid_dac = 1;
    }
}
DECLARE_PCI_FIXUP_CLASS_FINAL(PCI_VENDOR_ID_VIA, PCI_FIXUP_ANY_ID, PCI_CLASS_BRIDGE_PCI, 8,
                              via_no_dac);

int __init pci_iommu_init(void)
{
    x86_init.iommu.iommu_init();
    for (struct iommu_table_entry *p = __iommu_table; p < __iommu_table_end; p++)
        if ((p->flags & IOMMU_DETECTED) && p->late_init)
            p->late_init();
    return 0;
}
rootfs_initcall(pci_iommu_init);

} // extern "C"
