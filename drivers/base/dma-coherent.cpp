// A device's declared coherent region: its coherent buffers are carved from
// it page by page (power-of-two runs) before the platform allocator is tried.
#include <tovra/dma-mapping.h>
#include <tovra/bitmap.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <x86/io.h>
#include <x86/pgtable.h>

namespace {

// Serialises every region's bitmap: pools of one device may grow on
// several CPUs at once.
DEFINE_RAW_SPINLOCK(dma_coherent_lock);

unsigned long region_bytes(const struct dma_coherent_mem *mem)
{
    return (unsigned long)mem->size << PAGE_SHIFT;
}

} // namespace

extern "C" {

int dma_declare_coherent_memory(struct device *dev, phys_addr_t bus_addr,
                                dma_addr_t device_addr, size_t size, int flags)
{
    if (!(flags & (DMA_MEMORY_MAP | DMA_MEMORY_IO)) || !size || dev->dma_mem)
        return 0;
    int pages = (int)(size >> PAGE_SHIFT);
    void __iomem *mem_base = ioremap_nocache(bus_addr, size);
    if (!mem_base)
        return 0;
    auto *mem = (struct dma_coherent_mem *)kzalloc(sizeof(struct dma_coherent_mem), GFP_KERNEL);
    unsigned long *bitmap =
        (unsigned long *)kzalloc(BITS_TO_LONGS(pages) * sizeof(long) ?: sizeof(long), GFP_KERNEL);
    if (!mem || !bitmap) {
        kfree(mem);
        kfree(bitmap);
        iounmap(mem_base);
        return 0;
    }
    mem->virt_base = (void *)mem_base;
    mem->device_base = device_addr;
    mem->pfn_base = bus_addr >> PAGE_SHIFT;
    mem->size = pages;
    mem->flags = flags;
    mem->bitmap = bitmap;
    dev->dma_mem = mem;
    return (flags & DMA_MEMORY_MAP) ? DMA_MEMORY_MAP : DMA_MEMORY_IO;
}
EXPORT_SYMBOL(dma_declare_coherent_memory);

void dma_release_declared_memory(struct device *dev)
{
    struct dma_coherent_mem *mem = dev->dma_mem;
    if (!mem)
        return;
    dev->dma_mem = nullptr;
    iounmap((void __iomem *)mem->virt_base);
    kfree(mem->bitmap);
    kfree(mem);
}
EXPORT_SYMBOL(dma_release_declared_memory);

// A range outside the region is refused rather than marked beyond the
// bitmap.
void *dma_mark_declared_memory_occupied(struct device *dev, dma_addr_t device_addr, size_t size)
{
    struct dma_coherent_mem *mem = dev->dma_mem;
    if (!mem)
        return ERR_PTR(-EINVAL);
    size += device_addr & ~PAGE_MASK;
    int order = (int)get_order(size);
    if (device_addr < mem->device_base)
        return ERR_PTR(-EINVAL);
    u64 pos = (device_addr - mem->device_base) >> PAGE_SHIFT;
    if (pos + (1ULL << order) > (u64)mem->size)
        return ERR_PTR(-EINVAL);
    int err;
    {
        raw_spin_guard_irqsave g(&dma_coherent_lock);
        err = bitmap_allocate_region(mem->bitmap, (int)pos, order);
    }
    if (err)
        return ERR_PTR(err);
    return (char *)mem->virt_base + (pos << PAGE_SHIFT);
}
EXPORT_SYMBOL(dma_mark_declared_memory_occupied);

int dma_alloc_from_coherent(struct device *dev, ssize_t size, dma_addr_t *dma_handle, void **ret)
{
    struct dma_coherent_mem *mem = dev ? dev->dma_mem : nullptr;
    if (!mem)
        return 0;
    *ret = nullptr;
    int pageno = -1;
    if (size >= 0 && (unsigned long)size <= region_bytes(mem)) {
        raw_spin_guard_irqsave g(&dma_coherent_lock);
        pageno = bitmap_find_free_region(mem->bitmap, mem->size, (int)get_order((size_t)size));
    }
    if (pageno < 0)
        return (mem->flags & DMA_MEMORY_EXCLUSIVE) ? 1 : 0;
    *dma_handle = mem->device_base + ((dma_addr_t)pageno << PAGE_SHIFT);
    *ret = (char *)mem->virt_base + ((unsigned long)pageno << PAGE_SHIFT);
    memset(*ret, 0, (size_t)size);
    return 1;
}
EXPORT_SYMBOL(dma_alloc_from_coherent);

int dma_release_from_coherent(struct device *dev, int order, void *vaddr)
{
    struct dma_coherent_mem *mem = dev ? dev->dma_mem : nullptr;
    auto *p = (char *)vaddr, *base = (char *)(mem ? mem->virt_base : nullptr);
    if (!mem || p < base || p >= base + region_bytes(mem))
        return 0;
    int page = (int)((p - base) >> PAGE_SHIFT);
    raw_spin_guard_irqsave g(&dma_coherent_lock);
    bitmap_release_region(mem->bitmap, page, order);
    return 1;
}
EXPORT_SYMBOL(dma_release_from_coherent);

int dma_mmap_from_coherent(struct device *dev, struct vm_area_struct *vma, void *vaddr,
                           size_t size, int *ret)
{
    struct dma_coherent_mem *mem = dev ? dev->dma_mem : nullptr;
    auto *p = (char *)vaddr, *base = (char *)(mem ? mem->virt_base : nullptr);
    if (!mem || p < base || size > region_bytes(mem) || p - base > (long)(region_bytes(mem) - size))
        return 0;
    unsigned long off = vma->vm_pgoff;
    unsigned long start = (unsigned long)(p - base) >> PAGE_SHIFT;
    unsigned long user_count = (vma->vm_end - vma->vm_start) >> PAGE_SHIFT;
    unsigned long count = size >> PAGE_SHIFT;
    *ret = -ENXIO;
    if (off < count && user_count <= count - off) {
        unsigned long pfn = (unsigned long)mem->pfn_base + start + off;
        *ret = remap_pfn_range(vma, vma->vm_start, pfn, user_count << PAGE_SHIFT,
                               vma->vm_page_prot);
    }
    return 1;
}
EXPORT_SYMBOL(dma_mmap_from_coherent);

} // extern "C"
