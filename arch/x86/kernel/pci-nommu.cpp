// DMA without an IOMMU: a bus address is the physical address, checked
// against the device's mask.
#include <tovra/dma-mapping.h>
#include <tovra/printk.h>
#include <tovra/bug.h>
#include <tovra/export.h>

extern "C" {

// Without a device every range passes; a device without a mask reaches
// nothing.
static bool check_addr(const char *name, struct device *hwdev, dma_addr_t bus, size_t size)
{
    if (!hwdev)
        return true;
    if (hwdev->dma_mask && bus + size - 1 <= *hwdev->dma_mask)
        return true;
    if (hwdev->dma_mask && *hwdev->dma_mask >= DMA_BIT_MASK(32))
        printk(KERN_ERR "nommu_%s: overflow %llx+%zu of device mask %llx\n", name,
               (unsigned long long)bus, size, (unsigned long long)*hwdev->dma_mask);
    return false;
}

static dma_addr_t nommu_map_page(struct device *dev, struct page *page, unsigned long offset,
                          size_t size, enum dma_data_direction dir, struct dma_attrs *attrs)
{
    dma_addr_t bus = page_to_phys(page) + offset;
    WARN_ON(size == 0);
    if (!check_addr("map_single", dev, bus, size))
        return DMA_ERROR_CODE;
    return bus;
}

static int nommu_map_sg(struct device *hwdev, struct scatterlist *sg, int nents,
                 enum dma_data_direction dir, struct dma_attrs *attrs)
{
    struct scatterlist *s;
    int i;
    WARN_ON(nents == 0 || sg[0].length == 0);
    for_each_sg(sg, s, nents, i) {
        BUG_ON(!sg_page(s));
        s->dma_address = sg_phys(s);
        if (!check_addr("map_sg", hwdev, s->dma_address, s->length))
            return 0;
        s->dma_length = s->length;
    }
    return nents;
}

static void nommu_sync_single_for_device(struct device *dev, dma_addr_t addr, size_t size,
                                  enum dma_data_direction dir)
{
}

static void nommu_sync_sg_for_device(struct device *dev, struct scatterlist *sg, int nelems,
                              enum dma_data_direction dir)
{
}

struct dma_map_ops nommu_dma_ops = {
    .alloc = dma_generic_alloc_coherent,
    .free = dma_generic_free_coherent,
    .mmap = nullptr,
    .get_sgtable = nullptr,
    .map_page = nommu_map_page,
    .unmap_page = nullptr,
    .map_sg = nommu_map_sg,
    .unmap_sg = nullptr,
    .sync_single_for_cpu = nullptr,
    .sync_single_for_device = nommu_sync_single_for_device,
    .sync_sg_for_cpu = nullptr,
    .sync_sg_for_device = nommu_sync_sg_for_device,
    .mapping_error = nullptr,
    .dma_supported = nullptr,
    .set_dma_mask = nullptr,
    .is_phys = 1,
};

} // extern "C"
