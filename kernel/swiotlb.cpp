// The software I/O TLB: its pool, the bounce copies and the DMA-mapping
// operations over it (see include/tovra/swiotlb.h). Bus addresses equal
// physical addresses on this platform.
//
// Copies run outside io_tlb_lock, page by page through atomic mappings for
// high memory. Slots given back after a failed or unreachable mapping are
// never copied over the caller's buffer. A full pool hands out the 32 KiB
// overflow buffer; a larger transfer stops the system, since the device
// would otherwise reach memory nobody mapped for it.
#include <tovra/swiotlb.h>
#include <tovra/dma-mapping.h>
#include <tovra/memblock.h>
#include <tovra/highmem.h>
#include <tovra/gfp.h>
#include <tovra/mm.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/printk.h>
#include <tovra/spinlock.h>
#include <tovra/string.h>
#include <tovra/panic.h>
#include <tovra/export.h>
#include <x86/irqflags.h>
#include <trace/events/swiotlb.h>

extern "C" {
// Size of the pool in slabs. It can hold a mere request from the boot option before any pool
// exists, so a non-zero value does not prove that there is one.
unsigned long io_tlb_nslabs;
// Half-open range: io_tlb_end is the first byte past the pool. With no pool both are 0 and no
// address falls inside.
phys_addr_t io_tlb_start, io_tlb_end;
// Doubles as the error value: swiotlb_map_page returns this address on failure and
// swiotlb_dma_mapping_error compares against it.
phys_addr_t io_tlb_overflow_buffer;
// When non-zero, streaming mappings bounce even if the device could reach the buffer directly.
int swiotlb_force;
// Set when the boot-time allocation fails. While it is set, a request for slots panics; a
// successful late initialisation clears it.
bool no_iotlb_memory;
// Tells swiotlb_free which allocator the pool came from: 1 for the page allocator, 0 for memblock.
int late_alloc;
// Guarded by io_tlb_lock: the free list and the search index.
unsigned int *io_tlb_list;
unsigned int io_tlb_index;
// The caller's buffer each used slab shadows (0: a coherent allocation).
phys_addr_t *io_tlb_orig_addr;
// Entries of io_tlb_orig_addr are written outside this lock: once slots are taken, they belong to
// the mapping that took them.
DEFINE_SPINLOCK(io_tlb_lock);
}

extern "C" {
// Copies between the caller's buffer and its slots; high-memory pages go
// through an atomic mapping one page at a time.
static void swiotlb_bounce(phys_addr_t orig_addr, phys_addr_t tlb_addr, size_t size,
                           enum dma_data_direction dir)
{
    unsigned long pfn = (unsigned long)(orig_addr >> PAGE_SHIFT);
    auto *vaddr = (unsigned char *)phys_to_virt(tlb_addr);

    // Low memory is contiguous in the direct map, so one memcpy covers the transfer even when it
    // spans pages.
    if (!PageHighMem(pfn_to_page(pfn))) {
        auto *buf = (unsigned char *)phys_to_virt(orig_addr);
        if (dir == DMA_TO_DEVICE)
            memcpy(vaddr, buf, size);
        else
            memcpy(buf, vaddr, size);
        return;
    }
    unsigned long offset = (unsigned long)(orig_addr & ~PAGE_MASK);
    while (size) {
        // With 4 KiB pages, 0x300 bytes starting at offset 0xf00 are copied as 0x100 from the
        // first page, then 0x200 from the start of the next.
        size_t sz = min_t(size_t, PAGE_SIZE - offset, size);
        unsigned long flags;
        // Interrupts are off for one page's copy at a time, so a long transfer lets them in
        // between pages.
        local_irq_save(flags);
        auto *buf = (unsigned char *)kmap_atomic(pfn_to_page(pfn));
        if (dir == DMA_TO_DEVICE)
            memcpy(vaddr, buf + offset, sz);
        else
            memcpy(buf + offset, vaddr, sz);
        kunmap_atomic(buf);
        local_irq_restore(flags);
        size -= sz;
        pfn++;
        vaddr += sz;
        // Only the first page can start part way in.
        offset = 0;
    }
}

}

namespace {

constexpr unsigned long io_tlb_overflow = IO_TLB_OVERFLOW_SIZE;
// The smallest pool worth halving down to after start-up.
constexpr unsigned long IO_TLB_MIN_SLABS = (1UL << 20) >> IO_TLB_SHIFT;
// Turns a page order into slabs: with 4 KiB pages and 2 KiB slabs this is 2, so order 9 gives 1024
// slabs.
constexpr unsigned long SLABS_PER_PAGE = 1UL << (PAGE_SHIFT - IO_TLB_SHIFT);
// All ones rather than 0, because 0 already means "no buffer" in io_tlb_orig_addr. The mapping
// operations below turn it into their own failure result.
constexpr phys_addr_t SWIOTLB_MAP_ERROR = ~(phys_addr_t)0;

// The overflow buffer is allocated apart from the pool, so it fails this test; unmapping or
// syncing its address therefore does nothing.
bool is_swiotlb_buffer(phys_addr_t paddr)
{
    return paddr >= io_tlb_start && paddr < io_tlb_end;
}

// Compares the last byte, not the end: with mask 0xffffffff, 0x1000 bytes at 0xfffff000 end at
// 0xffffffff and still fit. A missing device or mask counts as unable to reach anything.
bool dma_capable(struct device *dev, dma_addr_t addr, size_t size)
{
    if (!dev || !dev->dma_mask)
        return false;
    return addr + size - 1 <= *dev->dma_mask;
}

// Used for both allocating and freeing the boot-time tables, so that the two sizes agree: 1000
// entries of 4 bytes take 4096, not 4000.
unsigned long table_bytes(unsigned long nslabs, size_t entry)
{
    return PAGE_ALIGN(nslabs * entry);
}

// Frees nothing. Whoever owns the memory must release it, and must read the addresses it needs
// before calling this.
void forget_pool()
{
    io_tlb_nslabs = 0;
    io_tlb_start = io_tlb_end = 0;
    io_tlb_overflow_buffer = 0;
    io_tlb_list = nullptr;
    io_tlb_orig_addr = nullptr;
    io_tlb_index = 0;
}

// "never" is for slots whose contents must not reach the caller's buffer: coherent memory and
// mappings that failed.
enum class copy_back : u8 { as_direction, never };

// Gives back the slots of one mapping. The size must be the one that was mapped, because it tells
// put_back how much to release.
void unmap_slots(struct device *hwdev, phys_addr_t tlb_addr, size_t size,
                 enum dma_data_direction dir, copy_back copy)
{
    // An address 0x1800 past the start of the pool gives 0x1800 >> 11 = slab 3.
    unsigned long index = (unsigned long)((tlb_addr - io_tlb_start) >> IO_TLB_SHIFT);
    phys_addr_t orig_addr = io_tlb_orig_addr[index];

    // The copy has to come before the slots are put back: after that another mapping may take them
    // and overwrite the data.
    if (copy == copy_back::as_direction && orig_addr &&
        (dir == DMA_FROM_DEVICE || dir == DMA_BIDIRECTIONAL))
        swiotlb_bounce(orig_addr, tlb_addr, size, DMA_FROM_DEVICE);

    spin_guard g(&io_tlb_lock);
    swiotlb_slots::put_back(io_tlb_list, io_tlb_nslabs, index, size);
}

// An address outside the pool is a buffer the device reaches directly, or the overflow buffer;
// neither has anything to copy.
void swiotlb_sync_single(struct device *hwdev, dma_addr_t dev_addr, size_t size,
                         enum dma_data_direction dir, enum dma_sync_target target)
{
    BUG_ON(dir == DMA_NONE);
    if (is_swiotlb_buffer(dev_addr))
        swiotlb_tbl_sync_single(hwdev, dev_addr, size, dir, target);
}

// Relies on the bus address and DMA length that swiotlb_map_sg_attrs stored in each entry.
void swiotlb_sync_sg(struct device *hwdev, struct scatterlist *sgl, int nelems,
                     enum dma_data_direction dir, enum dma_sync_target target)
{
    struct scatterlist *sg;
    int i;
    for_each_sg(sgl, sg, nelems, i)
        swiotlb_sync_single(hwdev, sg->dma_address, sg_dma_len(sg), dir, target);
}

} // namespace

extern "C" {
// The pool's physical start is passed as its bus address, as the two are equal here.
static phys_addr_t map_single(struct device *hwdev, phys_addr_t phys, size_t size,
                              enum dma_data_direction dir)
{
    return swiotlb_tbl_map_single(hwdev, io_tlb_start, phys, size, dir);
}
}

extern "C" {

// Records the wish only. The initialisers below fall back to a default size when io_tlb_nslabs is
// still 0, so a size given here wins.
int __init setup_io_tlb_npages(char *str)
{
    swiotlb_slots::parse_option(str ? str : "", &io_tlb_nslabs, &swiotlb_force);
    return 0;
}
early_param("swiotlb", setup_io_tlb_npages);

unsigned long swiotlb_nr_tbl(void)
{
    return io_tlb_nslabs;
}
EXPORT_SYMBOL_GPL(swiotlb_nr_tbl);

// Before the pool is set up this reports the requested size, if there is one: 1024 slabs give 2
// MiB.
unsigned long swiotlb_size_or_default(void)
{
    return io_tlb_nslabs ? io_tlb_nslabs << IO_TLB_SHIFT : IO_TLB_DEFAULT_SIZE;
}

void swiotlb_print_info(void)
{
    if (no_iotlb_memory) {
        pr_warn("software IO TLB: No low mem\n");
        return;
    }
    unsigned long bytes = io_tlb_nslabs << IO_TLB_SHIFT;
    auto *vstart = (unsigned char *)phys_to_virt(io_tlb_start);
    auto *vend = (unsigned char *)phys_to_virt(io_tlb_end);
    // The physical range is printed with its exclusive end, the virtual one with its last byte.
    printk(KERN_INFO "software IO TLB [mem %#010llx-%#010llx] (%luMB) mapped at [%p-%p]\n",
           (unsigned long long)io_tlb_start, (unsigned long long)io_tlb_end, bytes >> 20,
           vstart, vend - 1);
}

// Takes the pool memory from the caller, who keeps ownership if this fails. On failure the size
// and range stay recorded, so the caller must also clear them, as swiotlb_init does.
int __init swiotlb_init_with_tbl(char *tlb, unsigned long nslabs, int verbose)
{
    unsigned long bytes = nslabs << IO_TLB_SHIFT;
    io_tlb_nslabs = nslabs;
    io_tlb_start = __pa(tlb);
    io_tlb_end = io_tlb_start + bytes;

    void *overflow = memblock_virt_alloc_try_nid_nopanic(PAGE_ALIGN(io_tlb_overflow), PAGE_SIZE, 0,
                                                         MEMBLOCK_ALLOC_ACCESSIBLE, NUMA_NO_NODE);
    auto *list = (unsigned int *)memblock_virt_alloc_nopanic(table_bytes(nslabs, sizeof(int)),
                                                             PAGE_SIZE);
    auto *orig = (phys_addr_t *)memblock_virt_alloc_nopanic(
        table_bytes(nslabs, sizeof(phys_addr_t)), PAGE_SIZE);
    // The three allocations are checked together, and whichever succeeded are given back.
    if (!overflow || !list || !orig) {
        if (overflow)
            __memblock_free_early(__pa(overflow), PAGE_ALIGN(io_tlb_overflow));
        if (list)
            __memblock_free_early(__pa(list), table_bytes(nslabs, sizeof(int)));
        if (orig)
            __memblock_free_early(__pa(orig), table_bytes(nslabs, sizeof(phys_addr_t)));
        return -ENOMEM;
    }
    // Tables are published only once all exist. Until then io_tlb_orig_addr stays null, which
    // swiotlb_free takes as "no pool".
    io_tlb_overflow_buffer = __pa(overflow);
    io_tlb_list = list;
    io_tlb_orig_addr = orig;
    swiotlb_slots::reset_list(io_tlb_list, nslabs);
    io_tlb_index = 0;
    if (verbose)
        swiotlb_print_info();
    return 0;
}

// Failure does not stop the boot: the system goes on without a pool and panics only if a mapping
// later needs one.
void __init swiotlb_init(int verbose)
{
    // The default is rounded up to a whole number of IO_TLB_SEGSIZE segments; a size already
    // requested is used as it stands.
    if (!io_tlb_nslabs)
        io_tlb_nslabs = ALIGN(IO_TLB_DEFAULT_SIZE >> IO_TLB_SHIFT, (unsigned long)IO_TLB_SEGSIZE);
    unsigned long bytes = PAGE_ALIGN(io_tlb_nslabs << IO_TLB_SHIFT);
    auto *vstart = (char *)memblock_virt_alloc_nopanic(bytes, PAGE_SIZE);
    if (vstart && !swiotlb_init_with_tbl(vstart, io_tlb_nslabs, verbose))
        return;
    if (vstart)
        __memblock_free_early(__pa(vstart), bytes);
    // Also drops the range swiotlb_init_with_tbl recorded before it failed; otherwise addresses in
    // the freed memory would pass for slots.
    forget_pool();
    pr_warn("Cannot allocate SWIOTLB buffer");
    no_iotlb_memory = true;
}

// After start-up. A request the DMA zone cannot hold whole is halved while
// the pool would still exceed 512 slabs; the first attempt is always made,
// so small pools are possible.
int swiotlb_late_init_with_default_size(size_t default_size)
{
    // Kept so that a failed allocation leaves the original request, or 0, in place for a later
    // try.
    unsigned long req_nslabs = io_tlb_nslabs;
    if (!io_tlb_nslabs)
        io_tlb_nslabs = ALIGN(default_size >> IO_TLB_SHIFT, (unsigned long)IO_TLB_SEGSIZE);
    unsigned int want = get_order(io_tlb_nslabs << IO_TLB_SHIFT);
    unsigned int order = want;
    char *vstart;
    for (;;) {
        vstart = (char *)__get_free_pages(GFP_DMA | __GFP_NOWARN, order);
        // Testing order 0 first keeps order - 1 from wrapping. With 4 KiB pages, a failure at
        // order 10 retries at 9 (1024 slabs), but a failure at 9 stops, since order 8 would give
        // just 512.
        if (vstart || order == 0 || (SLABS_PER_PAGE << (order - 1)) <= IO_TLB_MIN_SLABS)
            break;
        order--;
    }
    if (!vstart) {
        io_tlb_nslabs = req_nslabs;
        return -ENOMEM;
    }
    // Uses the whole block, which may exceed the request: 1536 slabs (3 MiB) need order 10, so the
    // pool becomes 2048 slabs (4 MiB).
    io_tlb_nslabs = SLABS_PER_PAGE << order;
    if (order != want)
        printk(KERN_WARNING "Warning: only able to allocate %ld MB for software IO TLB\n",
               (long)((PAGE_SIZE << order) >> 20));
    int rc = swiotlb_late_init_with_tbl(vstart, io_tlb_nslabs);
    // swiotlb_late_init_with_tbl leaves the pool memory to its caller on failure, so it is freed
    // here with the order actually obtained.
    if (rc)
        free_pages((unsigned long)vstart, order);
    return rc;
}

// The memory must come from the page allocator with the order that fits nslabs, because
// swiotlb_free returns it that way.
int swiotlb_late_init_with_tbl(char *tlb, unsigned long nslabs)
{
    unsigned long bytes = nslabs << IO_TLB_SHIFT;
    memset(tlb, 0, bytes);

    // The overflow buffer comes from the DMA zone because its address is handed out for devices;
    // the two tables are used by the CPU alone.
    unsigned long overflow = __get_free_pages(GFP_DMA, get_order(io_tlb_overflow));
    unsigned long list = __get_free_pages(GFP_KERNEL, get_order(nslabs * sizeof(int)));
    unsigned long orig = __get_free_pages(GFP_KERNEL, get_order(nslabs * sizeof(phys_addr_t)));
    if (!overflow || !list || !orig) {
        if (overflow)
            free_pages(overflow, get_order(io_tlb_overflow));
        if (list)
            free_pages(list, get_order(nslabs * sizeof(int)));
        if (orig)
            free_pages(orig, get_order(nslabs * sizeof(phys_addr_t)));
        forget_pool();
        return -ENOMEM;
    }
    {
        // Allocation is finished before the lock is taken, since GFP_KERNEL may sleep. Users of
        // the lock then see the new list, size and index together.
        spin_guard g(&io_tlb_lock);
        io_tlb_nslabs = nslabs;
        io_tlb_start = virt_to_phys(tlb);
        io_tlb_end = io_tlb_start + bytes;
        io_tlb_overflow_buffer = virt_to_phys((void *)overflow);
        io_tlb_list = (unsigned int *)list;
        io_tlb_orig_addr = (phys_addr_t *)orig;
        // These pages were not requested zeroed, and a stray value would be taken for a buffer
        // address; 0 means none.
        memset(io_tlb_orig_addr, 0, nslabs * sizeof(phys_addr_t));
        swiotlb_slots::reset_list(io_tlb_list, nslabs);
        io_tlb_index = 0;
    }
    no_iotlb_memory = false;
    swiotlb_print_info();
    late_alloc = 1;
    return 0;
}

// Releases a pool that turned out not to be needed. The range is forgotten
// too, so that no later address is taken for one of its slots.
void swiotlb_free(void)
{
    // Tests the table rather than io_tlb_nslabs, which may hold a request with no pool behind it.
    if (!io_tlb_orig_addr)
        return;
    unsigned long nslabs = io_tlb_nslabs;
    // Each size below must repeat the one used at allocation: page orders for a late pool,
    // page-aligned byte counts for a boot-time one.
    if (late_alloc) {
        free_pages((unsigned long)io_tlb_orig_addr, get_order(nslabs * sizeof(phys_addr_t)));
        free_pages((unsigned long)io_tlb_list, get_order(nslabs * sizeof(int)));
        free_pages((unsigned long)phys_to_virt(io_tlb_overflow_buffer), get_order(io_tlb_overflow));
        free_pages((unsigned long)phys_to_virt(io_tlb_start), get_order(nslabs << IO_TLB_SHIFT));
    } else {
        __memblock_free_late(__pa(io_tlb_orig_addr), table_bytes(nslabs, sizeof(phys_addr_t)));
        __memblock_free_late(__pa(io_tlb_list), table_bytes(nslabs, sizeof(int)));
        __memblock_free_late(io_tlb_overflow_buffer, PAGE_ALIGN(io_tlb_overflow));
        __memblock_free_late(io_tlb_start, PAGE_ALIGN(nslabs << IO_TLB_SHIFT));
    }
    forget_pool();
    late_alloc = 0;
}

// Takes slots, records which buffer they shadow and, if the device will read, fills them. An
// orig_addr of 0 means no buffer; such a caller must pass DMA_FROM_DEVICE, or the copy below would
// read from physical address 0.
phys_addr_t swiotlb_tbl_map_single(struct device *hwdev, dma_addr_t tbl_dma_addr,
                                   phys_addr_t orig_addr, size_t size,
                                   enum dma_data_direction dir)
{
    if (no_iotlb_memory)
        panic("Can not allocate SWIOTLB buffer earlier and can't now provide you with the DMA "
              "bounce buffer");
    BUG_ON(size == 0);

    unsigned long mask = dma_get_seg_boundary(hwdev);
    tbl_dma_addr &= mask;
    // The pool's start in slabs, from which the search can tell where segment boundaries fall:
    // 0x1000000 gives 8192.
    unsigned long offset_slots = (unsigned long)(ALIGN(tbl_dma_addr, 1ULL << IO_TLB_SHIFT) >>
                                                 IO_TLB_SHIFT);
    // Slabs between two boundaries the device may not cross: mask 0xffffffff gives 2097152. An
    // all-ones mask makes mask + 1 wrap to 0, so the count is then formed by shifting, 1 << 53
    // with 64-bit longs.
    unsigned long max_slots = mask + 1 ? ALIGN(mask + 1, 1UL << IO_TLB_SHIFT) >> IO_TLB_SHIFT
                                       : 1UL << (BITS_PER_LONG - IO_TLB_SHIFT);
    long index;
    {
        // Held for the search alone. The slots taken are private to this call, so the table and
        // the copy need no lock.
        spin_guard g(&io_tlb_lock);
        index = swiotlb_slots::take(io_tlb_list, io_tlb_nslabs, &io_tlb_index, size,
                                    offset_slots, max_slots);
    }
    if (index < 0) {
        if (printk_ratelimit()) {
            if (hwdev)
                dev_warn(hwdev, "swiotlb buffer is full (sz: %zd bytes)\n", (ssize_t)size);
            else
                pr_warn("swiotlb buffer is full (sz: %zd bytes)\n", (ssize_t)size);
        }
        return SWIOTLB_MAP_ERROR;
    }
    phys_addr_t tlb_addr = io_tlb_start + ((phys_addr_t)index << IO_TLB_SHIFT);
    unsigned long nslots = swiotlb_slots::slabs_for(size);
    // Slots that shadow no buffer (coherent memory) say so in every slab:
    // a sync inside a later slab must not take i x 2048 for a buffer.
    for (unsigned long i = 0; i < nslots; i++)
        io_tlb_orig_addr[index + i] = orig_addr ? orig_addr + (i << IO_TLB_SHIFT) : 0;
    // For DMA_FROM_DEVICE nothing is copied now; the data moves at sync or unmap.
    if (dir == DMA_TO_DEVICE || dir == DMA_BIDIRECTIONAL)
        swiotlb_bounce(orig_addr, tlb_addr, size, DMA_TO_DEVICE);
    return tlb_addr;
}
EXPORT_SYMBOL_GPL(swiotlb_tbl_map_single);

void swiotlb_tbl_unmap_single(struct device *hwdev, phys_addr_t tlb_addr, size_t size,
                              enum dma_data_direction dir)
{
    unmap_slots(hwdev, tlb_addr, size, dir, copy_back::as_direction);
}
EXPORT_SYMBOL_GPL(swiotlb_tbl_unmap_single);

// Copies while the mapping stays in place. The address may lie inside a mapping, as every slab has
// its own entry in io_tlb_orig_addr.
void swiotlb_tbl_sync_single(struct device *hwdev, phys_addr_t tlb_addr, size_t size,
                             enum dma_data_direction dir, enum dma_sync_target target)
{
    unsigned long index = (unsigned long)((tlb_addr - io_tlb_start) >> IO_TLB_SHIFT);
    phys_addr_t orig_addr = io_tlb_orig_addr[index];
    if (!orig_addr)
        return;     // coherent slots shadow no buffer
    // The entry gives the buffer address for the slab's start, so the offset within the slab is
    // added. For 0x900 past the start of a mapping, slab 1 holds buffer + 0x800 and 0x100 is
    // added.
    orig_addr += (unsigned long)tlb_addr & ((1UL << IO_TLB_SHIFT) - 1);

    switch (target) {
    case SYNC_FOR_CPU:
        // The CPU needs a copy only if the device may have written. DMA_TO_DEVICE is legal but
        // copies nothing; other values are a bug.
        if (dir == DMA_FROM_DEVICE || dir == DMA_BIDIRECTIONAL)
            swiotlb_bounce(orig_addr, tlb_addr, size, DMA_FROM_DEVICE);
        else
            BUG_ON(dir != DMA_TO_DEVICE);
        break;
    case SYNC_FOR_DEVICE:
        // The mirror case: a buffer the device only writes needs no copy towards it.
        if (dir == DMA_TO_DEVICE || dir == DMA_BIDIRECTIONAL)
            swiotlb_bounce(orig_addr, tlb_addr, size, DMA_TO_DEVICE);
        else
            BUG_ON(dir != DMA_FROM_DEVICE);
        break;
    default:
        BUG();
    }
}
EXPORT_SYMBOL_GPL(swiotlb_tbl_sync_single);

// do_panic says whether the caller is about to hand out the overflow buffer. swiotlb_map_page
// passes 1; swiotlb_map_sg_attrs passes 0, since it can report failure itself.
void swiotlb_full(struct device *dev, size_t size, enum dma_data_direction dir, int do_panic)
{
    printk(KERN_ERR "DMA: Out of SW-IOMMU space for %zu bytes at device %s\n", size,
           dev ? dev_name(dev) : "?");
    if (size <= io_tlb_overflow || !do_panic)
        return;
    if (dir == DMA_BIDIRECTIONAL)
        panic("DMA: Random memory could be DMA accessed\n");
    if (dir == DMA_FROM_DEVICE)
        panic("DMA: Random memory could be DMA written\n");
    if (dir == DMA_TO_DEVICE)
        panic("DMA: Random memory could be DMA read\n");
}

// Tries ordinary pages first and falls back to the pool if there are none or they lie beyond the
// mask. On failure it returns null and leaves *dma_handle untouched.
void *swiotlb_alloc_coherent(struct device *hwdev, size_t size, dma_addr_t *dma_handle,
                             gfp_t flags)
{
    // Applies when there is no device or it has set no coherent mask.
    u64 dma_mask = DMA_BIT_MASK(32);
    if (hwdev && hwdev->coherent_dma_mask)
        dma_mask = hwdev->coherent_dma_mask;

    unsigned int order = get_order(size);
    auto *ret = (void *)__get_free_pages(flags, order);
    dma_addr_t dev_addr = 0;
    if (ret) {
        dev_addr = virt_to_phys(ret);
        if (dev_addr + size - 1 > dma_mask) {
            free_pages((unsigned long)ret, order);
            ret = nullptr;
        }
    }
    if (!ret) {
        // Slots that shadow no buffer: nothing is copied in or out.
        phys_addr_t paddr = map_single(hwdev, 0, size, DMA_FROM_DEVICE);
        if (paddr == SWIOTLB_MAP_ERROR)
            return nullptr;
        ret = phys_to_virt(paddr);
        dev_addr = paddr;
        // The pool itself may lie above what the device can address; then the slots go back and
        // the allocation fails.
        if (dev_addr + size - 1 > dma_mask) {
            printk("hwdev DMA mask = 0x%016llx, dev_addr = 0x%016llx\n",
                   (unsigned long long)dma_mask, (unsigned long long)dev_addr);
            unmap_slots(hwdev, paddr, size, DMA_TO_DEVICE, copy_back::never);
            return nullptr;
        }
    }
    *dma_handle = dev_addr;
    // Needed on both paths: reused slots may still hold an earlier transfer's data.
    memset(ret, 0, size);
    return ret;
}
EXPORT_SYMBOL(swiotlb_alloc_coherent);

// The bus address decides which allocator gets the memory back. The size must match the
// allocation, as the page order or slot count is derived from it.
void swiotlb_free_coherent(struct device *hwdev, size_t size, void *vaddr, dma_addr_t dev_addr)
{
    WARN_ON(irqs_disabled());
    if (!is_swiotlb_buffer(dev_addr))
        free_pages((unsigned long)vaddr, get_order(size));
    else
        unmap_slots(hwdev, dev_addr, size, DMA_TO_DEVICE, copy_back::never);
}
EXPORT_SYMBOL(swiotlb_free_coherent);

// Returns the buffer's own address when the device can reach it, else that of a bounce copy.
// Failure comes back as the overflow buffer's address, so callers must test it with
// swiotlb_dma_mapping_error.
dma_addr_t swiotlb_map_page(struct device *dev, struct page *page, unsigned long offset,
                            size_t size, enum dma_data_direction dir, struct dma_attrs *attrs)
{
    phys_addr_t phys = page_to_phys(page) + offset;
    BUG_ON(dir == DMA_NONE);
    if (dma_capable(dev, phys, size) && !swiotlb_force)
        return phys;

    trace_swiotlb_bounced(dev, phys, size, swiotlb_force);
    phys_addr_t map = map_single(dev, phys, size, dir);
    if (map == SWIOTLB_MAP_ERROR) {
        swiotlb_full(dev, size, dir, 1);
        return io_tlb_overflow_buffer;
    }
    // Bouncing does not help if the slots also lie beyond the device's mask.
    if (!dma_capable(dev, map, size)) {
        // Nothing reached the device: the caller's buffer keeps its data.
        unmap_slots(dev, map, size, dir, copy_back::never);
        return io_tlb_overflow_buffer;
    }
    return map;
}
EXPORT_SYMBOL_GPL(swiotlb_map_page);

// The direction and size must be those of the mapping: they decide whether data is copied back and
// how many slots are released.
void swiotlb_unmap_page(struct device *hwdev, dma_addr_t dev_addr, size_t size,
                        enum dma_data_direction dir, struct dma_attrs *attrs)
{
    BUG_ON(dir == DMA_NONE);
    if (is_swiotlb_buffer(dev_addr))
        swiotlb_tbl_unmap_single(hwdev, dev_addr, size, dir);
}
EXPORT_SYMBOL_GPL(swiotlb_unmap_page);

void swiotlb_sync_single_for_cpu(struct device *hwdev, dma_addr_t dev_addr, size_t size,
                                 enum dma_data_direction dir)
{
    swiotlb_sync_single(hwdev, dev_addr, size, dir, SYNC_FOR_CPU);
}
EXPORT_SYMBOL(swiotlb_sync_single_for_cpu);

void swiotlb_sync_single_for_device(struct device *hwdev, dma_addr_t dev_addr, size_t size,
                                    enum dma_data_direction dir)
{
    swiotlb_sync_single(hwdev, dev_addr, size, dir, SYNC_FOR_DEVICE);
}
EXPORT_SYMBOL(swiotlb_sync_single_for_device);

// All or nothing: returns nelems with each entry's bus address and length filled in, or 0 with no
// slots held.
int swiotlb_map_sg_attrs(struct device *hwdev, struct scatterlist *sgl, int nelems,
                         enum dma_data_direction dir, struct dma_attrs *attrs)
{
    struct scatterlist *sg;
    int i;
    BUG_ON(dir == DMA_NONE);
    for_each_sg(sgl, sg, nelems, i) {
        phys_addr_t paddr = sg_phys(sg);
        if (!swiotlb_force && dma_capable(hwdev, paddr, sg->length)) {
            sg->dma_address = paddr;
        } else {
            phys_addr_t map = map_single(hwdev, paddr, sg->length, dir);
            if (map == SWIOTLB_MAP_ERROR) {
                swiotlb_full(hwdev, sg->length, dir, 0);
                // The device saw none of it: give the slots back uncopied.
                struct scatterlist *s;
                int k;
                // Runs over the entries before the failing one: if entry 3 failed, 0, 1 and 2 are
                // undone. Entries mapped directly hold no slots and are skipped.
                for_each_sg(sgl, s, i, k)
                    if (is_swiotlb_buffer(s->dma_address))
                        unmap_slots(hwdev, s->dma_address, sg_dma_len(s), dir,
                                    copy_back::never);
                sg_dma_len(sgl) = 0;
                return 0;
            }
            sg->dma_address = map;
        }
        // Unmap and sync read this length, so it is set for direct and bounced entries alike.
        sg_dma_len(sg) = sg->length;
    }
    return nelems;
}
EXPORT_SYMBOL(swiotlb_map_sg_attrs);

int swiotlb_map_sg(struct device *hwdev, struct scatterlist *sgl, int nelems,
                   enum dma_data_direction dir)
{
    return swiotlb_map_sg_attrs(hwdev, sgl, nelems, dir, nullptr);
}
EXPORT_SYMBOL(swiotlb_map_sg);

// Expects the list as swiotlb_map_sg_attrs left it; directly mapped entries pass through without
// effect.
void swiotlb_unmap_sg_attrs(struct device *hwdev, struct scatterlist *sgl, int nelems,
                            enum dma_data_direction dir, struct dma_attrs *attrs)
{
    struct scatterlist *sg;
    int i;
    BUG_ON(dir == DMA_NONE);
    for_each_sg(sgl, sg, nelems, i)
        swiotlb_unmap_page(hwdev, sg->dma_address, sg_dma_len(sg), dir, attrs);
}
EXPORT_SYMBOL(swiotlb_unmap_sg_attrs);

void swiotlb_unmap_sg(struct device *hwdev, struct scatterlist *sgl, int nelems,
                      enum dma_data_direction dir)
{
    swiotlb_unmap_sg_attrs(hwdev, sgl, nelems, dir, nullptr);
}
EXPORT_SYMBOL(swiotlb_unmap_sg);

void swiotlb_sync_sg_for_cpu(struct device *hwdev, struct scatterlist *sg, int nelems,
                             enum dma_data_direction dir)
{
    swiotlb_sync_sg(hwdev, sg, nelems, dir, SYNC_FOR_CPU);
}
EXPORT_SYMBOL(swiotlb_sync_sg_for_cpu);

void swiotlb_sync_sg_for_device(struct device *hwdev, struct scatterlist *sg, int nelems,
                                enum dma_data_direction dir)
{
    swiotlb_sync_sg(hwdev, sg, nelems, dir, SYNC_FOR_DEVICE);
}
EXPORT_SYMBOL(swiotlb_sync_sg_for_device);

int swiotlb_dma_mapping_error(struct device *hwdev, dma_addr_t dma_addr)
{
    return dma_addr == io_tlb_overflow_buffer;
}
EXPORT_SYMBOL(swiotlb_dma_mapping_error);

// A device is supported if it can reach the pool's last byte: a pool ending at 0x80000000 needs a
// mask of at least 0x7fffffff. With no pool, 0 - 1 wraps to the highest address.
int swiotlb_dma_supported(struct device *hwdev, u64 mask)
{
    return io_tlb_end - 1 <= mask;
}
EXPORT_SYMBOL(swiotlb_dma_supported);

} // extern "C"
