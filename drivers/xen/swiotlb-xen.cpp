// DMA mapping for a paravirtual domain. Its frames are not what devices
// see: a mapping goes straight to the device only when the range is
// machine-contiguous and reachable, else through the software IO TLB's
// slots in a pool that was exchanged with the hypervisor for
// machine-contiguous memory below 4 GiB, segment by segment.
#include <tovra/xen/swiotlb-xen.h>
#include <tovra/device.h>
#include <tovra/dma-mapping.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/gfp.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/memblock.h>
#include <tovra/mm.h>
#include <tovra/panic.h>
#include <tovra/printk.h>
#include <tovra/scatterlist.h>
#include <tovra/string.h>
#include <tovra/swiotlb.h>
#include <tovra/xen/features.h>
#include <x86/xen/pv.h>
#include "swiotlb-xen_addr.h"

extern "C" {
// Bounds of the pool, the end being one past the last byte. Null means no pool: pool_phys then
// matches nothing and xen_swiotlb_dma_supported refuses each mask.
char *xen_io_tlb_start, *xen_io_tlb_end;
unsigned long xen_io_tlb_nslabs;
// The bus address of the pool's first byte, for the slot allocator's
// segment-boundary arithmetic.
dma_addr_t start_dma_addr;
}

namespace {

// A slab is 2 KiB, as the sizes below show, so a 4 KiB page holds two.
constexpr unsigned long SLABS_PER_PAGE = 1UL << (PAGE_SHIFT - IO_TLB_SHIFT);
// Exclusive floor of the late allocation: 512 slabs. With two slabs to a page, order 9 (1024
// slabs) is the smallest block tried, as order 8 gives exactly 512 and ends the loop.
constexpr unsigned long MIN_LATE_SLABS = (1UL << 20) >> IO_TLB_SHIFT;   // 1 MiB
// Must stay above MIN_LATE_SLABS, or a late retry at this size would never enter the allocation
// loop.
constexpr unsigned long MIN_RETRY_SLABS = 1024;                         // 2 MiB
constexpr unsigned long DEFAULT_SLABS = 32768;                          // 64 MiB
// All ones. It is compared with what swiotlb_tbl_map_single and bus_to_phys return, so it has to
// equal their failure value.
constexpr phys_addr_t MAP_ERROR = ~(phys_addr_t)0;
// Marks the first page of a coherent buffer that was exchanged.
constexpr unsigned long EXCHANGED = 0x5a17c0deUL;

bool auto_translated()
{
    return xen_feature(XENFEAT_auto_translated_physmap);
}

dma_addr_t phys_to_bus(phys_addr_t p)
{
    return xen_swiotlb::phys_to_bus(p, auto_translated());
}

bool straddles(phys_addr_t p, size_t size)
{
    return xen_swiotlb::range_straddles_page_boundary(p, size, auto_translated());
}

// Gives the mask's address rather than its value, so that a missing device or a device without a
// mask both reach the address checks as null.
const u64 *mask_of(struct device *dev)
{
    return dev ? dev->dma_mask : nullptr;
}

// The pool-side physical address of a bus address inside the pool, or
// MAP_ERROR for any other.
phys_addr_t pool_phys(dma_addr_t bus)
{
    // Without a pool the bounds are null, and virt_to_phys of them would mean nothing.
    if (!xen_io_tlb_start)
        return MAP_ERROR;
    phys_addr_t p = xen_swiotlb::bus_to_phys(bus, auto_translated());
    // Unmap and sync get only a bus address, so this range test is what tells a bounced mapping
    // from a direct one.
    if (p == MAP_ERROR || p < virt_to_phys(xen_io_tlb_start) || p >= virt_to_phys(xen_io_tlb_end))
        return MAP_ERROR;
    return p;
}

// A slot for the range, reachable by the device, or MAP_ERROR. Nothing is
// copied back when an unreachable slot is given up: the device never saw
// it.
phys_addr_t bounce(struct device *dev, phys_addr_t p, size_t size, enum dma_data_direction dir)
{
    phys_addr_t map = swiotlb_tbl_map_single(dev, start_dma_addr, p, size, dir);
    if (map == MAP_ERROR)
        return MAP_ERROR;
    // The slot is checked again because the allocator is not given the device's mask; a slot in
    // low memory can still lie above what a narrow mask reaches.
    if (!xen_swiotlb::reachable(mask_of(dev), phys_to_bus(map), size)) {
        swiotlb_tbl_unmap_single(dev, map, size, DMA_TO_DEVICE);
        return MAP_ERROR;
    }
    return map;
}

void unmap_single(struct device *dev, dma_addr_t bus, size_t size, enum dma_data_direction dir)
{
    BUG_ON(dir == DMA_NONE);
    // A direct mapping took no slot, so there is nothing to copy or release for it.
    if (phys_addr_t p = pool_phys(bus); p != MAP_ERROR)
        swiotlb_tbl_unmap_single(dev, p, size, dir);
}

void sync_single(struct device *dev, dma_addr_t bus, size_t size, enum dma_data_direction dir,
                 enum dma_sync_target target)
{
    BUG_ON(dir == DMA_NONE);
    if (phys_addr_t p = pool_phys(bus); p != MAP_ERROR)
        swiotlb_tbl_sync_single(dev, p, size, dir, target);
}

void sync_sg(struct device *dev, struct scatterlist *sgl, int nelems,
             enum dma_data_direction dir, enum dma_sync_target target)
{
    struct scatterlist *sg;
    int i;
    // Works from the dma_address and DMA length that xen_swiotlb_map_sg_attrs stored, so the list
    // must have been mapped first.
    for_each_sg(sgl, sg, nelems, i)
        sync_single(dev, sg->dma_address, sg_dma_len(sg), dir, target);
}

// Exchanges every segment of the pool for machine-contiguous memory, as
// low as the hypervisor can give it.
int fixup(char *buf, unsigned long nslabs)
{
    // Contiguity is needed only within a segment, because the slot allocator does not let a
    // mapping cross from one segment into the next.
    for (unsigned long i = 0; i < nslabs; i += IO_TLB_SEGSIZE) {
        unsigned long slabs = min(nslabs - i, (unsigned long)IO_TLB_SEGSIZE);
        // Address width to ask for first: just enough to cover one full segment. With 128 slabs of
        // 2 KiB that is 256 KiB, order 6, hence 6 + 12 = 18 bits.
        unsigned int bits = get_order(IO_TLB_SEGSIZE << IO_TLB_SHIFT) + PAGE_SHIFT;
        dma_addr_t handle;
        int rc;
        // Each refusal widens the limit by one bit. The last try is at 32 bits: a failure at 31
        // still raises it and loops, one at 32 ends with rc set. The handle is not kept, since bus
        // addresses are later looked up through phys_to_bus.
        do {
            rc = xen_create_contiguous_region(virt_to_phys(buf + (i << IO_TLB_SHIFT)),
                                              get_order(slabs << IO_TLB_SHIFT), bits, &handle);
        } while (rc && bits++ < 32);
        if (rc)
            return rc;
    }
    return 0;
}

enum class init_error : u8 { none, nomem, efixup };

const char *error_text(init_error e)
{
    switch (e) {
    case init_error::nomem:
        return "Cannot allocate Xen-SWIOTLB buffer\n";
    case init_error::efixup:
        return "Failed to get contiguous memory for DMA from Xen!\n"
               "You either: don't have the permissions, do not have enough free memory under "
               "4GB, or the hypervisor memory is too fragmented!";
    // Not reached from xen_swiotlb_init, which leaves its loop only after a failure has set the
    // error.
    case init_error::none:
        break;
    }
    return "";
}

} // namespace

extern "C" {

// Builds the pool, halving its size after a failed allocation or exchange. The early call takes
// boot memory and either returns 0 or panics; the late one takes pages and returns an error to its
// caller.
int xen_swiotlb_init(int verbose, bool early)
{
    init_error err = init_error::none;
    int rc = -ENOMEM;
    // Retries after the first attempt, so four attempts in all: from the default size these ask
    // for 64, 32, 16 and 8 MiB.
    unsigned int repeat = 3;
    xen_io_tlb_nslabs = swiotlb_nr_tbl();
    for (;;) {
        if (!xen_io_tlb_nslabs)
            xen_io_tlb_nslabs = DEFAULT_SLABS;
        unsigned long bytes = xen_io_tlb_nslabs << IO_TLB_SHIFT;
        unsigned int order = get_order(bytes);
        char *start = nullptr;
        if (early) {
            start = (char *)memblock_virt_alloc_nopanic(PAGE_ALIGN(bytes), PAGE_SIZE);
        } else {
            // Falls back to smaller blocks within one attempt. A request of 512 slabs or fewer
            // skips the loop, counts as out of memory, and is raised to MIN_RETRY_SLABS for the
            // next attempt.
            while ((SLABS_PER_PAGE << order) > MIN_LATE_SLABS) {
                start = (char *)__get_free_pages(GFP_KERNEL | __GFP_NOWARN, order);
                if (start)
                    break;
                order--;
            }
            // A smaller block was obtained, so the slab count and byte size must shrink to match
            // before fixup walks the buffer. For example, order 12 gives 8192 slabs, 16 MiB.
            if (start && order != get_order(bytes)) {
                pr_warn("xen:swiotlb_xen: Warning: only able to allocate %ld MB for software IO "
                        "TLB\n", (long)((PAGE_SIZE << order) >> 20));
                xen_io_tlb_nslabs = SLABS_PER_PAGE << order;
                bytes = xen_io_tlb_nslabs << IO_TLB_SHIFT;
            }
        }
        if (!start) {
            err = init_error::nomem;
            rc = -ENOMEM;
        } else if (int fr = fixup(start, xen_io_tlb_nslabs); fr) {
            // Give the buffer back the way it was obtained before trying a smaller one. Here order
            // is the order actually allocated, which may be below get_order of the first request.
            if (early)
                __memblock_free_early(__pa(start), PAGE_ALIGN(bytes));
            else
                free_pages((unsigned long)start, order);
            err = init_error::efixup;
            rc = fr;
        } else {
            xen_io_tlb_start = start;
            xen_io_tlb_end = start + bytes;
            // Has to follow fixup: the exchange changes the machine frames behind the buffer, so a
            // bus address taken earlier would be stale.
            start_dma_addr = phys_to_bus(virt_to_phys(start));
            if (early) {
                if (swiotlb_init_with_tbl(start, xen_io_tlb_nslabs, verbose))
                    panic("Cannot allocate SWIOTLB buffer");
                return 0;
            }
            rc = swiotlb_late_init_with_tbl(start, xen_io_tlb_nslabs);
            if (rc) {
                // The pool's memory stays exchanged; it is ordinary memory still.
                free_pages((unsigned long)start, order);
                // Clears the bounds so that pool_phys does not take addresses in the freed memory
                // for slots. This failure is returned at once, without a retry.
                xen_io_tlb_start = xen_io_tlb_end = nullptr;
            }
            return rc;
        }
        // Tests before decrementing: the counter reads 3, 2 and 1 after the first three failures
        // and 0 after the fourth, which ends the loop.
        if (!repeat--)
            break;
        xen_io_tlb_nslabs = max(MIN_RETRY_SLABS, xen_io_tlb_nslabs >> 1);
        pr_info("xen:swiotlb_xen: Lowering to %luMB\n",
                (xen_io_tlb_nslabs << IO_TLB_SHIFT) >> 20);
    }
    pr_err("xen:swiotlb_xen: %s (rc:%d)\n", error_text(err), rc);
    if (early)
        panic("%s (rc:%d)", error_text(err), rc);
    return rc;
}

void *xen_swiotlb_alloc_coherent(struct device *hwdev, size_t size, dma_addr_t *dma_handle,
                                 gfp_t flags, struct dma_attrs *)
{
    void *ret;
    // Nonzero means the device's own coherent area dealt with the request, and ret is handed back
    // as it stands.
    if (dma_alloc_from_coherent(hwdev, (ssize_t)size, dma_handle, &ret))
        return ret;
    unsigned int order = get_order(size);
    // Zones are chosen by guest frame number, which says nothing about the machine address; the
    // check and exchange below see to the reach. High memory is excluded because the buffer is
    // used through its kernel address.
    flags &= ~(__GFP_DMA | __GFP_HIGHMEM);
    ret = (void *)__get_free_pages(flags, order);
    if (!ret)
        return nullptr;
    // A missing device or a zero coherent mask is treated as a 32-bit device.
    u64 dma_mask = hwdev && hwdev->coherent_dma_mask ? hwdev->coherent_dma_mask
                                                      : DMA_BIT_MASK(32);
    phys_addr_t phys = virt_to_phys(ret);
    dma_addr_t bus = phys_to_bus(phys);
    // Both must hold: the start and length within the mask, and the machine frames contiguous
    // across the whole range.
    if (xen_swiotlb::reachable(&dma_mask, bus, size) && !straddles(phys, size)) {
        *dma_handle = bus;
        // Page private may hold a leftover value; clearing it keeps the free path from undoing an
        // exchange that never happened.
        set_page_private(virt_to_page(ret), 0);
    } else {
        // The mask becomes an address width, so 0xffffffff asks for 32 bits. On success the call
        // fills in dma_handle, as the bus address computed above no longer applies.
        if (xen_create_contiguous_region(phys, order, (unsigned)fls64(dma_mask), dma_handle)) {
            free_pages((unsigned long)ret, order);
            return nullptr;
        }
        // The exchanged region passes the checks above: remember it, so
        // that freeing gives the low memory back.
        set_page_private(virt_to_page(ret), EXCHANGED);
    }
    // Cleared only after the exchange, which puts different machine memory behind the address.
    // Just size bytes are zeroed, though the block is rounded up: 0x3000 bytes take an order 2
    // block of 16 KiB.
    memset(ret, 0, size);
    return ret;
}
EXPORT_SYMBOL_GPL(xen_swiotlb_alloc_coherent);

// Size must give the same order as at allocation. The bus address is ignored; the mark on the
// first page decides whether an exchange has to be undone.
void xen_swiotlb_free_coherent(struct device *hwdev, size_t size, void *vaddr, dma_addr_t,
                               struct dma_attrs *)
{
    unsigned int order = get_order(size);
    if (dma_release_from_coherent(hwdev, (int)order, vaddr))
        return;
    struct page *page = virt_to_page(vaddr);
    if (page_private(page) == EXCHANGED)
        xen_destroy_contiguous_region(virt_to_phys(vaddr), order);
    // The mark must not travel with the page into its next use.
    set_page_private(page, 0);
    free_pages((unsigned long)vaddr, order);
}
EXPORT_SYMBOL_GPL(xen_swiotlb_free_coherent);

dma_addr_t xen_swiotlb_map_page(struct device *dev, struct page *page, unsigned long offset,
                                size_t size, enum dma_data_direction dir, struct dma_attrs *)
{
    BUG_ON(dir == DMA_NONE);
    phys_addr_t phys = page_to_phys(page) + offset;
    // A direct mapping leaves no record, which is why the unmap side has to test the address
    // against the pool.
    if (!xen_swiotlb::needs_bounce(mask_of(dev), phys, size, swiotlb_force, auto_translated()))
        return phys_to_bus(phys);
    phys_addr_t map = bounce(dev, phys, size, dir);
    return map == MAP_ERROR ? DMA_ERROR_CODE : phys_to_bus(map);
}
EXPORT_SYMBOL_GPL(xen_swiotlb_map_page);

void xen_swiotlb_unmap_page(struct device *hwdev, dma_addr_t dev_addr, size_t size,
                            enum dma_data_direction dir, struct dma_attrs *)
{
    unmap_single(hwdev, dev_addr, size, dir);
}
EXPORT_SYMBOL_GPL(xen_swiotlb_unmap_page);

void xen_swiotlb_sync_single_for_cpu(struct device *hwdev, dma_addr_t dev_addr, size_t size,
                                     enum dma_data_direction dir)
{
    sync_single(hwdev, dev_addr, size, dir, SYNC_FOR_CPU);
}
EXPORT_SYMBOL_GPL(xen_swiotlb_sync_single_for_cpu);

void xen_swiotlb_sync_single_for_device(struct device *hwdev, dma_addr_t dev_addr, size_t size,
                                        enum dma_data_direction dir)
{
    sync_single(hwdev, dev_addr, size, dir, SYNC_FOR_DEVICE);
}
EXPORT_SYMBOL_GPL(xen_swiotlb_sync_single_for_device);

int xen_swiotlb_map_sg_attrs(struct device *hwdev, struct scatterlist *sgl, int nelems,
                             enum dma_data_direction dir, struct dma_attrs *)
{
    BUG_ON(dir == DMA_NONE);
    struct scatterlist *sg;
    int i;
    // Entries are mapped one to one and never merged, so success returns nelems and each DMA
    // length equals the entry's length.
    for_each_sg(sgl, sg, nelems, i) {
        phys_addr_t paddr = sg_phys(sg);
        if (!xen_swiotlb::needs_bounce(mask_of(hwdev), paddr, sg->length, swiotlb_force,
                                       auto_translated())) {
            sg->dma_address = phys_to_bus(paddr);
        } else {
            phys_addr_t map = bounce(hwdev, paddr, sg->length, dir);
            if (map == MAP_ERROR) {
                if (hwdev)
                    dev_warn(hwdev, "swiotlb buffer is full\n");
                else
                    pr_warn("swiotlb buffer is full\n");
                // The device saw none of it: the slots go back uncopied, so
                // the caller's buffers keep their data.
                struct scatterlist *s;
                int k;
                // Walks only the i entries already mapped: a failure at index 2 undoes 0 and 1.
                // Those mapped directly fall outside the pool and are passed over.
                for_each_sg(sgl, s, i, k)
                    if (phys_addr_t p = pool_phys(s->dma_address); p != MAP_ERROR)
                        swiotlb_tbl_unmap_single(hwdev, p, sg_dma_len(s), DMA_TO_DEVICE);
                // Zero is the failure result here, not a negative error, and the first entry's DMA
                // length is cleared with it.
                sg_dma_len(sgl) = 0;
                return 0;
            }
            sg->dma_address = phys_to_bus(map);
        }
        sg_dma_len(sg) = sg->length;
    }
    return nelems;
}
EXPORT_SYMBOL_GPL(xen_swiotlb_map_sg_attrs);

void xen_swiotlb_unmap_sg_attrs(struct device *hwdev, struct scatterlist *sgl, int nelems,
                                enum dma_data_direction dir, struct dma_attrs *)
{
    BUG_ON(dir == DMA_NONE);
    struct scatterlist *sg;
    int i;
    for_each_sg(sgl, sg, nelems, i)
        unmap_single(hwdev, sg->dma_address, sg_dma_len(sg), dir);
}
EXPORT_SYMBOL_GPL(xen_swiotlb_unmap_sg_attrs);

void xen_swiotlb_sync_sg_for_cpu(struct device *hwdev, struct scatterlist *sgl, int nelems,
                                 enum dma_data_direction dir)
{
    sync_sg(hwdev, sgl, nelems, dir, SYNC_FOR_CPU);
}
EXPORT_SYMBOL_GPL(xen_swiotlb_sync_sg_for_cpu);

void xen_swiotlb_sync_sg_for_device(struct device *hwdev, struct scatterlist *sgl, int nelems,
                                    enum dma_data_direction dir)
{
    sync_sg(hwdev, sgl, nelems, dir, SYNC_FOR_DEVICE);
}
EXPORT_SYMBOL_GPL(xen_swiotlb_sync_sg_for_device);

int xen_swiotlb_dma_mapping_error(struct device *, dma_addr_t dma_addr)
{
    return dma_addr == DMA_ERROR_CODE;
}
EXPORT_SYMBOL_GPL(xen_swiotlb_dma_mapping_error);

int xen_swiotlb_dma_supported(struct device *, u64 mask)
{
    // With no pool there is nothing to bounce through, so no mask is accepted.
    if (!xen_io_tlb_end)
        return 0;
    // Compares the bus address of the pool's last byte, hence the minus one. If that is
    // 0x3fffffff, a 32-bit mask passes and a 24-bit one fails.
    return phys_to_bus(virt_to_phys(xen_io_tlb_end - 1)) <= mask;
}
EXPORT_SYMBOL_GPL(xen_swiotlb_dma_supported);

int xen_swiotlb_set_dma_mask(struct device *dev, u64 dma_mask)
{
    // The device must not be null here, unlike in the mapping calls. On refusal its old mask stays
    // in place.
    if (!dev->dma_mask || !xen_swiotlb_dma_supported(dev, dma_mask))
        return -EIO;
    *dev->dma_mask = dma_mask;
    return 0;
}
EXPORT_SYMBOL_GPL(xen_swiotlb_set_dma_mask);

} // extern "C"
