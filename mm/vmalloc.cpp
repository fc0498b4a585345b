// The vmalloc area: ranges of kernel virtual addresses handed out by address
// from a red-black tree, pages mapped into them, lazy freeing with one TLB
// flush per batch, and the groups of ranges the per-CPU allocator builds its
// chunks from. Small vm_map_ram mappings: mm/vmap_block.cpp.
#include "vmalloc_internal.h"
#include <tovra/kernel.h>
#include <tovra/string.h>
#include <tovra/init.h>
#include <tovra/export.h>
#include <tovra/errno.h>
#include <tovra/bug.h>
#include <tovra/slab.h>
#include <tovra/mm.h>
#include <tovra/highmem.h>
#include <tovra/spinlock.h>
#include <tovra/rcupdate.h>
#include <tovra/rculist.h>
#include <tovra/llist.h>
#include <tovra/workqueue.h>
#include <tovra/irq_work.h>
#include <tovra/bitops.h>
#include <tovra/cpumask.h>
#include <tovra/percpu.h>
#include <tovra/preempt.h>
#include <tovra/ratelimit.h>
#include <tovra/memblock.h>
#include <tovra/fs.h>
#include <tovra/seq_file.h>
#include <tovra/proc_fs.h>
#include <x86/pgalloc.h>
#include <x86/tlbflush.h>

// Everything here keeps C linkage: these names show in symbol tables and traces.
extern "C" {

// Has to be a macro: expanded in an exported function it gives that function's caller, which is
// kept in vm->caller and printed in /proc/vmallocinfo. In a shared helper it would name the
// wrapper instead.
#define CALLER_ADDR() ((const void *)__builtin_return_address(0))

// ---------------------------------------------------------------------------
// Kernel page tables of the range

static void vunmap_pte_range(pmd_t *pmd, unsigned long addr, unsigned long end)
{
    // The range must be page-aligned, not empty and covered by this one pmd entry, since pte just
    // steps through a single table. The table itself stays in place for later mappings, and
    // flushing the TLB is left to the callers.
    pte_t *pte = pte_offset_kernel(pmd, addr);
    do {
        pte_clear(nullptr, addr, pte);
    } while (pte++, addr += PAGE_SIZE, addr != end);
}

// Walks down to the pmd entry of a kernel address; null means the top level has no entry there.
// The entry found may still be empty or map a large page, which the caller has to rule out before
// using it as a page table.
static pmd_t *kernel_pmd(unsigned long addr)
{
    pgd_t *pgd = pgd_offset_k(addr);
    if (!pgd_present(*pgd))
        return nullptr;
    return pmd_offset(pud_offset(pgd, addr), addr);
}

extern "C" void vunmap_page_range(unsigned long addr, unsigned long end)
{
    BUG_ON(addr >= end);
    while (addr != end) {
        unsigned long next = (addr + PMD_SIZE) & PMD_MASK;
        // Subtracting one from both sides keeps the comparison right when next or end has wrapped
        // to zero at the top of the address space. With 2 MiB per pmd entry, 0x1ff000-0x201000 is
        // handled as 0x1ff000-0x200000 and then 0x200000-0x201000.
        if (next - 1 >= end - 1)
            next = end;
        pmd_t *pmd = kernel_pmd(addr);
        // Holes are stepped over, so a range that was mapped only in part can be unmapped by the
        // same call. A large entry has no page table below it to walk and is left as it is.
        if (pmd && pmd_present(*pmd) && !pmd_large(*pmd))
            vunmap_pte_range(pmd, addr, next);
        addr = next;
    }
}

// nr is both the count of pages mapped and the index of the next one, and it lives in the caller,
// so a range over several pmd entries goes on in pages where the previous table ended. Entries set
// before an error stay set: vmap and __vmalloc_area_node undo them by freeing the whole area.
static int vmap_pte_range(pmd_t *pmd, unsigned long addr, unsigned long end, pgprot_t prot,
                          struct page **pages, int *nr)
{
    pte_t *pte = pte_alloc_kernel(pmd, addr);
    if (!pte)
        return -ENOMEM;
    do {
        struct page *page = pages[*nr];
        // An entry already in use means that two owners claim the address; the old mapping is kept
        // and the call fails.
        if (WARN_ON(!pte_none(*pte)))
            return -ENOMEM;
        if (WARN_ON(!page))
            return -ENOMEM;
        set_pte_at(nullptr, addr, pte, pfn_pte(page_to_pfn(page), prot));
        (*nr)++;
    } while (pte++, addr += PAGE_SIZE, addr != end);
    return 0;
}

// Maps pages into [start, end): the number of pages mapped, or -ENOMEM.
// Only page tables are allocated here: the kernel's middle tables exist.
static int vmap_page_range_noflush(unsigned long start, unsigned long end, pgprot_t prot,
                                   struct page **pages)
{
    int nr = 0;
    BUG_ON(start >= end);
    for (unsigned long addr = start; addr != end;) {
        unsigned long next = (addr + PMD_SIZE) & PMD_MASK;
        if (next - 1 >= end - 1)
            next = end;
        pmd_t *pmd = kernel_pmd(addr);
        if (WARN_ON(!pmd || pmd_large(*pmd)))
            return -ENOMEM;
        if (int err = vmap_pte_range(pmd, addr, next, prot, pages, &nr); err)
            return err;
        addr = next;
    }
    return nr;
}

// The processor's caches are physically indexed: no cache flush is needed
// around mapping changes.
extern "C" int vmap_page_range(unsigned long start, unsigned long end, pgprot_t prot,
                               struct page **pages)
{
    return vmap_page_range_noflush(start, end, prot, pages);
}

// Success is a positive page count, not zero, so callers must test for a negative result. A size
// of zero hits the BUG_ON for an empty range.
extern "C" int map_kernel_range_noflush(unsigned long addr, unsigned long size, pgprot_t prot,
                                        struct page **pages)
{
    return vmap_page_range_noflush(addr, addr + size, prot, pages);
}

// The caller owes the TLB flush: until it is done, CPUs may still reach the old pages through
// these addresses.
extern "C" void unmap_kernel_range_noflush(unsigned long addr, unsigned long size)
{
    vunmap_page_range(addr, addr + size);
}
EXPORT_SYMBOL_GPL(unmap_kernel_range_noflush);

extern "C" void unmap_kernel_range(unsigned long addr, unsigned long size)
{
    vunmap_page_range(addr, addr + size);
    flush_tlb_kernel_range(addr, addr + size);
}

extern "C" struct page *vmalloc_to_page(const void *vmalloc_addr)
{
    unsigned long addr = (unsigned long)vmalloc_addr;
    pmd_t *pmd = kernel_pmd(addr);
    if (!pmd || !pmd_present(*pmd))
        return nullptr;
    // A large entry gives the frame of its first page, and the page-table index of addr is the
    // distance from there: an address five pages into the large page yields that frame plus 5.
    if (pmd_large(*pmd))
        return pfn_to_page(pmd_pfn(*pmd) + pte_index(addr));
    pte_t pte = *pte_offset_kernel(pmd, addr);
    if (!pte_present(pte))
        return nullptr;
    return pfn_to_page(pte_pfn(pte));
}
EXPORT_SYMBOL(vmalloc_to_page);

extern "C" unsigned long vmalloc_to_pfn(const void *vmalloc_addr)
{
    return page_to_pfn(vmalloc_to_page(vmalloc_addr));
}
EXPORT_SYMBOL(vmalloc_to_pfn);

// ---------------------------------------------------------------------------
// Ranges

// Guards vmap_area_root, vmap_area_list, the free-area cache and changes of
// va->vm and va->flags.
DEFINE_SPINLOCK(vmap_area_lock);
extern "C" {
// Holds the same ranges as the tree, in address order, so a search can step from one range to its
// neighbour. Entries leave through list_del_rcu and are freed after a grace period, which lets the
// purge walk the list without vmap_area_lock.
LIST_HEAD(vmap_area_list);
struct vm_struct *vmlist __initdata;
}
struct rb_root vmap_area_root = RB_ROOT;

// Where the last search ended, and the largest hole it passed below that.
struct rb_node *free_vmap_cache;
unsigned long cached_hole_size;
// The limits the cached search ran with. A request with a lower vstart or a smaller align might
// fit into a hole which that search passed over, so it cannot start from the cache.
unsigned long cached_vstart;
unsigned long cached_align;

// Per-CPU chunks are searched downwards from here.
unsigned long vmap_area_pcpu_hole;
extern "C" {
bool vmap_initialized __read_mostly;
}

// Passes null through, so that rb_prev and rb_next can be used directly at either end of the tree.
static struct vmap_area *node_to_va(struct rb_node *n)
{
    return n ? rb_entry(n, struct vmap_area, rb_node) : nullptr;
}

// Ranges are half-open: va_start belongs to the range, va_end does not. The caller holds
// vmap_area_lock. Lazily freed ranges are found as well, because they stay in the tree until they
// are purged.
static struct vmap_area *__find_vmap_area(unsigned long addr)
{
    struct rb_node *n = vmap_area_root.rb_node;
    while (n) {
        struct vmap_area *va = rb_entry(n, struct vmap_area, rb_node);
        if (addr < va->va_start)
            n = n->rb_left;
        else if (addr >= va->va_end)
            n = n->rb_right;
        else
            return va;
    }
    return nullptr;
}

// Enters a range into tree and list; the caller holds vmap_area_lock and has set va_start and
// va_end.
static void __insert_vmap_area(struct vmap_area *va)
{
    struct rb_node **p = &vmap_area_root.rb_node;
    struct rb_node *parent = nullptr;
    while (*p) {
        parent = *p;
        struct vmap_area *tmp = rb_entry(parent, struct vmap_area, rb_node);
        // Two ranges that merely touch, such as 0x1000-0x3000 and 0x3000-0x4000, pass this test;
        // an overlap of even one page stops the kernel.
        if (va->va_start < tmp->va_end && va->va_end > tmp->va_start)
            BUG();
        p = va->va_start < tmp->va_start ? &parent->rb_left : &parent->rb_right;
    }
    rb_link_node(&va->rb_node, parent, p);
    rb_insert_color(&va->rb_node, &vmap_area_root);

    // The list follows the tree's order: after the predecessor.
    struct rb_node *prev = rb_prev(&va->rb_node);
    if (prev)
        list_add_rcu(&va->list, &rb_entry(prev, struct vmap_area, rb_node)->list);
    else
        list_add_rcu(&va->list, &vmap_area_list);
}

static void purge_vmap_area_lazy(void);

static DEFINE_RATELIMIT_STATE(vmap_fail_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

// As low as the search finds.
extern "C" struct vmap_area *alloc_vmap_area(unsigned long size, unsigned long align,
                                             unsigned long vstart, unsigned long vend, int node,
                                             gfp_t gfp_mask)
{
    BUG_ON(!size);
    BUG_ON(size & ~PAGE_MASK);
    // A power of two shares no bit with itself minus one: 0x3000 & 0x2fff leaves 0x2000 and is
    // refused. ALIGN gives correct results for powers of two only.
    BUG_ON(!align || (align & (align - 1)));

    // Allocated before the spinlock is taken, because gfp_mask may allow sleeping. The mask keeps
    // the reclaim flags and drops zone flags such as __GFP_HIGHMEM, which do not apply to slab
    // memory.
    auto *va = (struct vmap_area *)kmalloc_node(sizeof(struct vmap_area), gfp_mask & GFP_RECLAIM_MASK, node);
    if (unlikely(!va))
        return (struct vmap_area *)ERR_PTR(-ENOMEM);

    bool purged = false;
    unsigned long addr;
    struct vmap_area *first;
retry:
    spin_lock(&vmap_area_lock);
    // A request that could fit below where the last search ended starts
    // over from vstart; a hole of exactly the size fits too.
    if (!free_vmap_cache || size <= cached_hole_size || vstart < cached_vstart ||
        align < cached_align) {
nocache:
        cached_hole_size = 0;
        free_vmap_cache = nullptr;
    }
    cached_vstart = vstart;
    cached_align = align;

    if (free_vmap_cache) {
        first = rb_entry(free_vmap_cache, struct vmap_area, rb_node);
        addr = ALIGN(first->va_end, align);
        // The cached range can lie below the vstart asked for now. The jump goes into the block
        // above, which drops the cache, and the search then starts from the tree.
        if (addr < vstart)
            goto nocache;
        if (addr + size < addr)
            goto overflow;
    } else {
        addr = ALIGN(vstart, align);
        if (addr + size < addr || addr < vstart)
            goto overflow;
        struct rb_node *n = vmap_area_root.rb_node;
        first = nullptr;
        while (n) {
            struct vmap_area *tmp = rb_entry(n, struct vmap_area, rb_node);
            // Leaves first at the lowest range that ends at or above addr. If there is none, all
            // ranges end below addr and the space from addr on is free.
            if (tmp->va_end >= addr) {
                first = tmp;
                if (tmp->va_start <= addr)
                    break;
                n = n->rb_left;
            } else {
                n = n->rb_right;
            }
        }
        if (!first)
            goto found;
    }

    // Moves addr behind each range that is in the way. For two pages from 0x1000 with ranges at
    // 0x2000-0x4000 and 0x7000-0x8000, the hole of 0x1000 bytes is noted, addr becomes 0x4000, and
    // the request ends at 0x6000, below the second range.
    while (addr + size > first->va_start && addr + size <= vend) {
        if (addr + cached_hole_size < first->va_start)
            cached_hole_size = first->va_start - addr;
        unsigned long next_addr = ALIGN(first->va_end, align);
        if (next_addr < first->va_end || next_addr + size < next_addr)
            goto overflow;
        addr = next_addr;
        // No range lies above the last one, so addr is free and only vend can still refuse it.
        if (list_is_last(&first->list, &vmap_area_list))
            goto found;
        first = list_next_entry(first, list);
    }

found:
    // The loop also ends when the request passes vend, so reaching this label does not yet mean
    // that the address fits.
    if (addr + size > vend || addr + size < addr)
        goto overflow;
    // The memory from kmalloc_node is not cleared, so the fields that lookups read are set before
    // the insertion makes va visible.
    va->va_start = addr;
    va->va_end = addr + size;
    va->flags = 0;
    va->vm = nullptr;
    __insert_vmap_area(va);
    free_vmap_cache = &va->rb_node;
    spin_unlock(&vmap_area_lock);
    BUG_ON(va->va_start & (align - 1));
    BUG_ON(va->va_start < vstart);
    BUG_ON(va->va_end > vend);
    return va;

overflow:
    spin_unlock(&vmap_area_lock);
    // Lazily freed ranges still occupy their addresses, so a full range may just be waiting for a
    // purge. One synchronous purge is tried, with the lock dropped because purging takes it again;
    // a second failure is final. The same va is kept for the retry.
    if (!purged) {
        purge_vmap_area_lazy();
        purged = true;
        goto retry;
    }
    if (___ratelimit(&vmap_fail_rs, "alloc_vmap_area"))
        printk(KERN_WARNING
               "vmap allocation for size %lu failed: use vmalloc=<size> to increase size.\n",
               size);
    kfree(va);
    return (struct vmap_area *)ERR_PTR(-EBUSY);
}

// Runs after a grace period, since a purge walking vmap_area_list under rcu_read_lock may still be
// standing on the removed range.
static void rcu_free_va(struct callback_head *head)
{
    kfree(container_of(head, struct vmap_area, rcu_head));
}

// Under vmap_area_lock; only purging frees ranges.
static void __free_vmap_area(struct vmap_area *va)
{
    lockdep_assert_held(&vmap_area_lock);
    BUG_ON(RB_EMPTY_NODE(&va->rb_node));

    // The cache must not keep pointing at a node that leaves the tree. If the freed range is at or
    // below the cached one, the next search has to see the new hole, so the cache steps back to
    // the predecessor. It is read before rb_erase, while the links still hold; without a
    // predecessor the next search starts over.
    if (free_vmap_cache) {
        if (va->va_end < cached_vstart) {
            free_vmap_cache = nullptr;
        } else {
            struct vmap_area *cache = rb_entry(free_vmap_cache, struct vmap_area, rb_node);
            if (va->va_start <= cache->va_start)
                free_vmap_cache = rb_prev(&va->rb_node);
        }
    }
    rb_erase(&va->rb_node, &vmap_area_root);
    // Marks the node as out of the tree, so the BUG_ON above can catch a second free of the same
    // range before its memory is gone.
    RB_CLEAR_NODE(&va->rb_node);
    list_del_rcu(&va->list);

    // Per-CPU chunks may reuse what was freed above the hole.
    if (va->va_end > VMALLOC_START && va->va_end <= VMALLOC_END)
        vmap_area_pcpu_hole = max(vmap_area_pcpu_hole, va->va_end);

    call_rcu(&va->rcu_head, rcu_free_va);
}

// The lock is released on return, so the result stays valid only while the caller owns the range
// or otherwise knows that it is not being freed.
extern "C" struct vmap_area *find_vmap_area(unsigned long addr)
{
    spin_guard g(&vmap_area_lock);
    return __find_vmap_area(addr);
}

// ---------------------------------------------------------------------------
// Lazy freeing

// Pages of lazily freed ranges, waiting for one flush.
atomic_t vmap_lazy_nr = ATOMIC_INIT(0);
// Serialises purges.
DEFINE_SPINLOCK(purge_lock);

// The limit grows with the logarithm of the CPU count, as a flush costs more on larger machines.
// With 4 KiB pages, 32 MiB are 8192 pages; four CPUs give fls(4) = 3 and thus 24576 pages, or 96
// MiB.
static unsigned long lazy_max_pages(void)
{
    return (unsigned long)fls((int)num_online_cpus()) * (32UL * 1024 * 1024 / PAGE_SIZE);
}

// Overwrites the count with one more than the limit, so that the next range freed through
// free_vmap_area_noflush starts a purge attempt instead of waiting for a full batch.
extern "C" void set_iounmap_nonlazy(void)
{
    atomic_set(&vmap_lazy_nr, (int)lazy_max_pages() + 1);
}

// A purge that is neither sync nor forced gives up when another one runs.
extern "C" void __purge_vmap_area_lazy(unsigned long *start, unsigned long *end, bool sync,
                                       bool force_flush)
{
    if (!sync && !force_flush) {
        if (!spin_trylock(&purge_lock))
            return;
    } else {
        spin_lock(&purge_lock);
    }
    // Done before the walk, so that ranges released lazily by this call are collected in the same
    // pass.
    if (sync)
        purge_fragmented_blocks_allcpus();

    LIST_HEAD(valist);
    int nr = 0;
    struct vmap_area *va;
    rcu_read_lock();
    list_for_each_entry_rcu(va, &vmap_area_list, list) {
        // Trading VM_LAZY_FREE for VM_LAZY_FREEING claims the range for this purge, and a later
        // walk does not collect it twice. The range stays in the tree meanwhile, so its addresses
        // cannot be handed out yet.
        if (va->flags & VM_LAZY_FREE) {
            *start = min(*start, va->va_start);
            *end = max(*end, va->va_end);
            nr += (int)((va->va_end - va->va_start) >> PAGE_SHIFT);
            list_add_tail(&va->purge_list, &valist);
            va->flags |= VM_LAZY_FREEING;
            va->flags &= ~VM_LAZY_FREE;
        }
    }
    rcu_read_unlock();

    // Subtracts what was collected rather than storing zero: other CPUs may have added pages since
    // the walk.
    if (nr)
        atomic_sub(nr, &vmap_lazy_nr);
    // The flush has to come before the ranges leave the tree, or a new mapping could be reached
    // through a stale translation. One flush spans everything collected: four pages at 0x10000 and
    // two at 0x50000 give 0x10000-0x52000.
    if (nr || force_flush)
        flush_tlb_kernel_range(*start, *end);
    if (nr) {
        spin_guard g(&vmap_area_lock);
        struct vmap_area *n;
        list_for_each_entry_safe(va, n, &valist, purge_list)
            __free_vmap_area(va);
    }
    spin_unlock(&purge_lock);
}

static void try_purge_vmap_area_lazy(void)
{
    // An empty span, start above end, which the first range found replaces through min and max.
    // With force_flush false it is not flushed when nothing was found.
    unsigned long start = ULONG_MAX, end = 0;
    __purge_vmap_area_lazy(&start, &end, false, false);
}

static void purge_vmap_area_lazy(void)
{
    unsigned long start = ULONG_MAX, end = 0;
    __purge_vmap_area_lazy(&start, &end, true, false);
}

// The range must be unmapped already, and the caller must not use va afterwards, because a purge
// on another CPU may free it. Crossing the limit starts the variant that gives up if a purge is
// running, so a free does not wait for one.
extern "C" void free_vmap_area_noflush(struct vmap_area *va)
{
    va->flags |= VM_LAZY_FREE;
    atomic_add((int)((va->va_end - va->va_start) >> PAGE_SHIFT), &vmap_lazy_nr);
    if (unlikely((unsigned long)atomic_read(&vmap_lazy_nr) > lazy_max_pages()))
        try_purge_vmap_area_lazy();
}

static void free_unmap_vmap_area_noflush(struct vmap_area *va)
{
    // Unmapping comes first: once the range is marked as lazily freed, a purge may release it, and
    // clearing entries after that could hit the mappings of a new owner.
    vunmap_page_range(va->va_start, va->va_end);
    free_vmap_area_noflush(va);
}

extern "C" void free_unmap_vmap_area_addr(unsigned long addr)
{
    struct vmap_area *va = find_vmap_area(addr);
    BUG_ON(!va);
    free_unmap_vmap_area_noflush(va);
}

// ---------------------------------------------------------------------------
// Areas with descriptors

extern "C" void __init vm_area_add_early(struct vm_struct *vm)
{
    // vmalloc_init copies vmlist into the tree once; an area added after that would be missing
    // from the tree.
    BUG_ON(vmap_initialized);
    struct vm_struct **p;
    // Keeps vmlist sorted by address. p points at the link to change, so insertion at the head
    // needs no case of its own. An overlap with the area before or after stops the boot.
    for (p = &vmlist; *p; p = &(*p)->next) {
        struct vm_struct *tmp = *p;
        if ((unsigned long)tmp->addr >= (unsigned long)vm->addr) {
            BUG_ON((unsigned long)tmp->addr < (unsigned long)vm->addr + vm->size);
            break;
        }
        BUG_ON((unsigned long)tmp->addr + tmp->size > (unsigned long)vm->addr);
    }
    vm->next = *p;
    *p = vm;
}

// Hands out addresses upwards from VMALLOC_START before the tree exists; the caller provides vm
// with its size set. With a page-aligned start and 4 KiB pages, a first area of 0x1800 bytes moves
// the offset to 0x2000, where the next one may begin.
extern "C" void __init vm_area_register_early(struct vm_struct *vm, size_t align)
{
    static size_t vm_init_off __initdata;
    unsigned long addr = ALIGN(VMALLOC_START + vm_init_off, align);
    vm_init_off = PFN_ALIGN(addr + vm->size) - VMALLOC_START;
    vm->addr = (void *)addr;
    vm_area_add_early(vm);
}

// Joins descriptor and range in one step under the lock, so that code holding it and seeing
// VM_VM_AREA can follow va->vm. The size is that of the whole range, including a guard page if the
// caller reserved one.
static void setup_vmalloc_vm(struct vm_struct *vm, struct vmap_area *va, unsigned long flags,
                             const void *caller)
{
    spin_guard g(&vmap_area_lock);
    vm->flags = flags;
    vm->addr = (void *)va->va_start;
    vm->size = va->va_end - va->va_start;
    vm->caller = caller;
    va->vm = vm;
    va->flags |= VM_VM_AREA;
}

// Readers of vm->flags see the pages in place before the flag goes.
static void clear_vm_uninitialized_flag(struct vm_struct *vm)
{
    smp_wmb();
    vm->flags &= ~VM_UNINITIALIZED;
}

static unsigned long get_vm_area_size(const struct vm_struct *area)
{
    // The guard page is never mapped.
    return area->size - PAGE_SIZE;
}

// Common path of the get_vm_area functions: reserves addresses for size plus a guard page and
// attaches a new descriptor, without mapping anything. A failure gives null, so the error codes of
// alloc_vmap_area end here. It may sleep, depending on gfp_mask, and refuses interrupt context.
extern "C" struct vm_struct *__get_vm_area_node(unsigned long size, unsigned long align,
                                                unsigned long flags, unsigned long start,
                                                unsigned long end, int node, gfp_t gfp_mask,
                                                const void *caller)
{
    BUG_ON(in_interrupt());
    if (flags & VM_IOREMAP) {
        // Replaces the align passed in, so that large device mappings start on large boundaries.
        // Size 0x5000 has its top bit at 14, giving order 15 and an alignment of 32 KiB; the clamp
        // keeps the order between one page and IOREMAP_MAX_ORDER.
        int order = size ? (int)__fls(size) + 1 : 0;
        align = 1UL << clamp(order, (int)PAGE_SHIFT, IOREMAP_MAX_ORDER);
    }
    size = PAGE_ALIGN(size);
    // Zero here means either an empty request or one so large that rounding up to a page wrapped
    // around.
    if (unlikely(!size))
        return nullptr;

    auto *area = (struct vm_struct *)kzalloc_node(sizeof(struct vm_struct), gfp_mask & GFP_RECLAIM_MASK, node);
    if (unlikely(!area))
        return nullptr;

    // The guard page. A size that wraps cannot fit the range anyway.
    if (size + PAGE_SIZE < size) {
        kfree(area);
        return nullptr;
    }
    // The extra page is reserved but stays unmapped, so running off the end of an area faults
    // instead of reaching the next one.
    size += PAGE_SIZE;

    struct vmap_area *va = alloc_vmap_area(size, align, start, end, node, gfp_mask);
    if (IS_ERR(va)) {
        kfree(area);
        return nullptr;
    }
    setup_vmalloc_vm(area, va, flags, caller);
    return area;
}

// An align of 1 is enough for page-aligned results: each range is a whole number of pages, so the
// search moves in pages from a page-aligned start.
extern "C" struct vm_struct *__get_vm_area(unsigned long size, unsigned long flags,
                                           unsigned long start, unsigned long end)
{
    return __get_vm_area_node(size, 1, flags, start, end, NUMA_NO_NODE, GFP_KERNEL, CALLER_ADDR());
}
EXPORT_SYMBOL_GPL(__get_vm_area);

extern "C" struct vm_struct *__get_vm_area_caller(unsigned long size, unsigned long flags,
                                                  unsigned long start, unsigned long end,
                                                  const void *caller)
{
    return __get_vm_area_node(size, 1, flags, start, end, NUMA_NO_NODE, GFP_KERNEL, caller);
}

extern "C" struct vm_struct *get_vm_area(unsigned long size, unsigned long flags)
{
    return __get_vm_area_node(size, 1, flags, VMALLOC_START, VMALLOC_END, NUMA_NO_NODE,
                              GFP_KERNEL, CALLER_ADDR());
}

extern "C" struct vm_struct *get_vm_area_caller(unsigned long size, unsigned long flags,
                                                const void *caller)
{
    return __get_vm_area_node(size, 1, flags, VMALLOC_START, VMALLOC_END, NUMA_NO_NODE,
                              GFP_KERNEL, caller);
}

// Accepts an address anywhere in the area, the guard page included. Ranges without a descriptor
// give null, as do areas already claimed by remove_vm_area, whose flag is gone while the range
// waits for its purge.
extern "C" struct vm_struct *find_vm_area(const void *addr)
{
    struct vmap_area *va = find_vmap_area((unsigned long)addr);
    if (va && (va->flags & VM_VM_AREA))
        return va->vm;
    return nullptr;
}

// If set, it is called by remove_vm_area after the area has been claimed and before it is
// unmapped, with vmap_area_lock released.
void (*remove_vm_area_claimed_hook)(const void *addr);

// Only the start of an area names it: a pointer into the middle of one
// frees nothing. Finding the area, testing its flag and clearing it are one
// step under the lock: of two frees of one address only one gets the area.
extern "C" struct vm_struct *remove_vm_area(const void *addr)
{
    struct vmap_area *va;
    struct vm_struct *vm;
    {
        spin_guard g(&vmap_area_lock);
        va = __find_vmap_area((unsigned long)addr);
        if (!va || !(va->flags & VM_VM_AREA) || va->va_start != (unsigned long)addr)
            return nullptr;
        vm = va->vm;
        va->vm = nullptr;
        va->flags &= ~VM_VM_AREA;
    }
    // The pointer is read once, so the test and the call use the same value even if the hook is
    // changed meanwhile.
    if (auto hook = READ_ONCE(remove_vm_area_claimed_hook))
        hook(addr);
    free_unmap_vmap_area_noflush(va);
    // Takes the guard page off the size. The descriptor is no longer reachable through the tree
    // and belongs to the caller, who has to free it.
    vm->size -= PAGE_SIZE;
    return vm;
}

// data points at the caller's cursor into ptes, which moves on by one for each page. A null cursor
// means that no addresses were asked for, and the walk then serves just to get the page tables
// built.
static int collect_pte(pte_t *pte, struct page *, unsigned long, void *data)
{
    auto **next = (pte_t ***)data;
    if (*next)
        *(*next)++ = pte;
    return 0;
}

// A range of kernel space with its page tables in place and nothing mapped;
// each entry's address in ptes[i] when ptes is given. For a hypervisor that
// fills the entries. The walk covers the area's whole pages: it steps a page
// at a time and would not stop at an end inside one.
extern "C" struct vm_struct *alloc_vm_area(size_t size, pte_t **ptes)
{
    struct vm_struct *area = get_vm_area_caller(size, VM_IOREMAP, __builtin_return_address(0));
    if (!area)
        return nullptr;
    pte_t **next = ptes;
    // A failed walk can leave part of the page tables built; free_vm_area gives back the addresses
    // and the descriptor.
    if (apply_to_page_range(&init_mm, (unsigned long)area->addr, get_vm_area_size(area),
                            collect_pte, &next)) {
        free_vm_area(area);
        return nullptr;
    }
    return area;
}
EXPORT_SYMBOL_GPL(alloc_vm_area);

// For areas whose pages belong to someone else: unmaps the range and frees the descriptor, but no
// pages. An area that was removed before, or whose addr was changed, hits the BUG_ON.
extern "C" void free_vm_area(struct vm_struct *area)
{
    struct vm_struct *ret = remove_vm_area(area->addr);
    BUG_ON(ret != area);
    kfree(area);
}
EXPORT_SYMBOL_GPL(free_vm_area);

// Shared end of vfree and vunmap; deallocate_pages says whether the pages and their array belong
// to the area. A misaligned address, or one that starts no area, gets a warning and nothing is
// freed. Must not run in interrupt context, which is why vfree defers there.
static void __vunmap(const void *addr, bool deallocate_pages)
{
    if (!addr)
        return;
    if (WARN((unsigned long)addr & ~PAGE_MASK, "Trying to vfree() bad address (%p)\n", addr))
        return;
    struct vm_struct *area = remove_vm_area(addr);
    if (unlikely(!area)) {
        WARN(true, "Trying to vfree() nonexistent vm area (%p)\n", addr);
        return;
    }
    if (deallocate_pages) {
        // remove_vm_area has cleared the mapping by now. nr_pages may be less than the area holds,
        // since a failed allocation lowers it to the pages it really got.
        for (unsigned int i = 0; i < area->nr_pages; i++) {
            struct page *page = area->pages[i];
            BUG_ON(!page);
            __free_page(page);
        }
        // An array larger than a page came from vmalloc itself, so this call goes back through
        // vfree. The depth stays small: with 4 KiB pages and 8-byte pointers, a 1 GiB area has a 2
        // MiB array, whose own array of 512 pointers fills one page and comes from kmalloc.
        if (area->flags & VM_VPAGES)
            vfree(area->pages);
        else
            kfree(area->pages);
    }
    kfree(area);
}

// Frees from interrupt context wait here; the list node lives in the freed
// memory itself.
// Areas freed from interrupt context wait here for the CPU's work item.
// Hard-interrupt code may not take the work queue's sleeping locks, so an
// interrupt work item (run in task context) queues it.
struct vfree_deferred {
    struct llist_head list;
    struct work_struct wq;
    struct irq_work kick;
};
DEFINE_PER_CPU(struct vfree_deferred, vfree_deferred);

static void vfree_kick(struct irq_work *w)
{
    schedule_work(&container_of(w, struct vfree_deferred, kick)->wq);
}

static void free_work(struct work_struct *w)
{
    struct vfree_deferred *p = container_of(w, struct vfree_deferred, wq);
    // Takes the whole list in one step. A block added later finds the list empty and triggers a
    // new kick, so it is not left behind.
    struct llist_node *t = llist_del_all(&p->list);
    while (t) {
        // The node lies in the memory about to be unmapped, so the link has to be read before the
        // free.
        struct llist_node *next = t->next;
        __vunmap(t, true);
        t = next;
    }
}

// Frees at once in task context and later from interrupt context. A null pointer is accepted; a
// call from an NMI is a bug.
extern "C" void vfree(const void *addr)
{
    BUG_ON(in_nmi());
    if (!addr)
        return;
    struct vfree_deferred *p = this_cpu_ptr(&vfree_deferred);
    if (unlikely(in_interrupt())) {
        // llist_add tells whether the list was empty. Only the first block needs to kick, as the
        // pending work takes the later ones along. The node overwrites the start of the block, so
        // its contents are lost from here on.
        if (llist_add((struct llist_node *)addr, &p->list))
            irq_work_queue(&p->kick);
        return;
    }
    __vunmap(addr, true);
}
EXPORT_SYMBOL(vfree);

// Removes the mapping and the descriptor; the pages stay with whoever passed them to vmap. Unlike
// vfree it has no deferred path, hence the ban on interrupt context.
extern "C" void vunmap(const void *addr)
{
    BUG_ON(in_interrupt());
    if (addr)
        __vunmap(addr, false);
}
EXPORT_SYMBOL(vunmap);

// Maps the whole area except its guard page and turns the page count into 0 for success. The
// caller's pages pointer is moved past the pages used, so a caller that needs the start of the
// array must keep it elsewhere.
extern "C" int map_vm_area(struct vm_struct *area, pgprot_t prot, struct page ***pages)
{
    unsigned long addr = (unsigned long)area->addr;
    unsigned long end = addr + get_vm_area_size(area);
    int err = vmap_page_range(addr, end, prot, *pages);
    if (err > 0) {
        *pages += err;
        err = 0;
    }
    return err;
}
EXPORT_SYMBOL_GPL(map_vm_area);

extern "C" void *vmap(struct page **pages, unsigned int count, unsigned long flags, pgprot_t prot)
{
    // The range bound also keeps the size in bytes from wrapping (RAM may
    // hold more pages than a word's worth of bytes).
    if (count > totalram_pages || count > (VMALLOC_END - VMALLOC_START) >> PAGE_SHIFT)
        return nullptr;
    // A count of zero ends here as well, because an area of size zero is refused with null.
    struct vm_struct *area = get_vm_area_caller((unsigned long)count << PAGE_SHIFT, flags,
                                                CALLER_ADDR());
    if (!area)
        return nullptr;
    // Part of the pages may be mapped at this point; vunmap steps over the holes and releases the
    // area.
    if (map_vm_area(area, prot, &pages)) {
        vunmap(area->addr);
        return nullptr;
    }
    return area->addr;
}
EXPORT_SYMBOL(vmap);

static void *__vmalloc_node(unsigned long size, unsigned long align, gfp_t gfp_mask,
                            pgprot_t prot, int node, const void *caller);

// Allocates the pages of a reserved area one at a time, so they need not be contiguous, and maps
// them. On failure the area is released here as well, so the caller must not touch it after a null
// result.
static void *__vmalloc_area_node(struct vm_struct *area, gfp_t gfp_mask, pgprot_t prot, int node)
{
    // For the page array, not the pages: it takes over the caller's reclaim rules, but not its
    // zone flags, and starts out zeroed.
    const gfp_t nested_gfp = (gfp_mask & GFP_RECLAIM_MASK) | __GFP_ZERO;
    unsigned int nr_pages = (unsigned int)(get_vm_area_size(area) >> PAGE_SHIFT);
    unsigned long array_size = (unsigned long)nr_pages * sizeof(struct page *);
    struct page **pages;

    area->nr_pages = nr_pages;
    // With 4 KiB pages and 8-byte pointers, 512 pages (2 MiB) need exactly one page of pointers
    // and use kmalloc; 513 pages go to vmalloc. VM_VPAGES records the choice, so that __vunmap
    // frees the array the same way.
    if (array_size > PAGE_SIZE) {
        pages = (struct page **)__vmalloc_node(array_size, 1, nested_gfp | __GFP_HIGHMEM,
                                               PAGE_KERNEL, node, area->caller);
        area->flags |= VM_VPAGES;
    } else {
        pages = (struct page **)kmalloc_node(array_size, nested_gfp, node);
    }
    area->pages = pages;
    if (!area->pages) {
        // vfree cannot be used for this: nr_pages is already set, and it would walk an array that
        // does not exist.
        remove_vm_area(area->addr);
        kfree(area);
        return nullptr;
    }

    for (unsigned int i = 0; i < area->nr_pages; i++) {
        // Single pages fail without a message; the warning at fail reports the whole allocation
        // once.
        struct page *page = alloc_pages_node(node, gfp_mask | __GFP_NOWARN, 0);
        if (unlikely(!page)) {
            // Only the pages got so far are freed.
            area->nr_pages = i;
            goto fail;
        }
        area->pages[i] = page;
    }
    // The address of the local pointer is passed, as map_vm_area moves it. area->pages must keep
    // pointing at the start of the array for the later free.
    if (map_vm_area(area, prot, &pages))
        goto fail;
    return area->addr;

fail:
    warn_alloc_failed(gfp_mask, 0, "vmalloc: allocation failure, allocated %ld of %ld bytes\n",
                      (long)area->nr_pages * (long)PAGE_SIZE, (long)area->size);
    // Clears whatever was mapped and frees the pages counted in nr_pages, the array and the
    // descriptor.
    vfree(area->addr);
    return nullptr;
}

extern "C" void *__vmalloc_node_range(unsigned long size, unsigned long align,
                                      unsigned long start, unsigned long end, gfp_t gfp_mask,
                                      pgprot_t prot, int node, const void *caller)
{
    // Kept for the size test below and for the warning, which reports what the caller asked for.
    unsigned long real_size = size;
    // Declared up here without a value, because C++ does not allow goto fail to jump over an
    // initialised declaration.
    struct vm_struct *area;
    void *addr;

    size = PAGE_ALIGN(size);
    // Rounding up can wrap, to zero for a size within the last page of the address space. A
    // request for more pages than the machine has is refused before any address is reserved.
    if (!size || size < real_size || (size >> PAGE_SHIFT) > totalram_pages)
        goto fail;
    // VM_UNINITIALIZED keeps /proc/vmallocinfo from showing the area while its page array and
    // count are still being filled in.
    area = __get_vm_area_node(size, align, VM_ALLOC | VM_UNINITIALIZED, start, end, node,
                              gfp_mask, caller);
    if (!area)
        goto fail;
    addr = __vmalloc_area_node(area, gfp_mask, prot, node);
    // The area has already been released by __vmalloc_area_node, so there is nothing to undo.
    if (!addr)
        return nullptr;
    clear_vm_uninitialized_flag(area);
    return addr;

fail:
    warn_alloc_failed(gfp_mask, 0, "vmalloc: allocation failure: %lu bytes\n", real_size);
    return nullptr;
}

static void *__vmalloc_node(unsigned long size, unsigned long align, gfp_t gfp_mask,
                            pgprot_t prot, int node, const void *caller)
{
    return __vmalloc_node_range(size, align, VMALLOC_START, VMALLOC_END, gfp_mask, prot, node,
                                caller);
}

// Leaves zone, reclaim behaviour and page protection to the caller. The memory is contiguous in
// virtual addresses only.
extern "C" void *__vmalloc(unsigned long size, gfp_t gfp_mask, pgprot_t prot)
{
    return __vmalloc_node(size, 1, gfp_mask, prot, NUMA_NO_NODE, CALLER_ADDR());
}
EXPORT_SYMBOL(__vmalloc);

static void *__vmalloc_node_flags(unsigned long size, int node, gfp_t flags, const void *caller)
{
    return __vmalloc_node(size, 1, flags, PAGE_KERNEL, node, caller);
}

// Highmem pages are allowed, since they are reached through the new mapping. The contents are not
// cleared, and the call may sleep.
extern "C" void *vmalloc(unsigned long size)
{
    return __vmalloc_node_flags(size, NUMA_NO_NODE, GFP_KERNEL | __GFP_HIGHMEM, CALLER_ADDR());
}
EXPORT_SYMBOL(vmalloc);

extern "C" void *vzalloc(unsigned long size)
{
    return __vmalloc_node_flags(size, NUMA_NO_NODE, GFP_KERNEL | __GFP_HIGHMEM | __GFP_ZERO,
                                CALLER_ADDR());
}
EXPORT_SYMBOL(vzalloc);

extern "C" void *vmalloc_node(unsigned long size, int node)
{
    return __vmalloc_node_flags(size, node, GFP_KERNEL | __GFP_HIGHMEM, CALLER_ADDR());
}
EXPORT_SYMBOL(vmalloc_node);

extern "C" void *vzalloc_node(unsigned long size, int node)
{
    return __vmalloc_node_flags(size, node, GFP_KERNEL | __GFP_HIGHMEM | __GFP_ZERO,
                                CALLER_ADDR());
}
EXPORT_SYMBOL(vzalloc_node);

// Sets the flag that remap_vmalloc_range_partial asks for. The lookup needs no null test, because
// ret is the start of an area that was just allocated and that nobody else knows yet.
static void *mark_usermap(void *ret)
{
    if (ret) {
        struct vm_struct *area = find_vm_area(ret);
        area->flags |= VM_USERMAP;
    }
    return ret;
}

// Zeroed because user space will see whole pages, including the rest of the last page beyond size,
// and must not find old data there.
extern "C" void *vmalloc_user(unsigned long size)
{
    return mark_usermap(__vmalloc_node(size, PAGE_SIZE, GFP_KERNEL | __GFP_HIGHMEM | __GFP_ZERO,
                                       PAGE_KERNEL, NUMA_NO_NODE, CALLER_ADDR()));
}
EXPORT_SYMBOL(vmalloc_user);

// Only areas made for user mapping (vmalloc_user) may be mapped: other
// vmalloc memory may hold kernel data next to the caller's.
extern "C" int remap_vmalloc_range_partial(struct vm_area_struct *vma, unsigned long uaddr,
                                           void *kaddr, unsigned long size)
{
    // A size that wraps in rounding becomes zero and is rejected with the empty ones.
    size = PAGE_ALIGN(size);
    if (offset_in_page(uaddr) || offset_in_page(kaddr) || !size)
        return -EINVAL;
    // Written as a subtraction, so a huge size cannot wrap past the check; uaddr is compared with
    // vm_end first, which keeps the difference from going negative.
    if (uaddr < vma->vm_start || uaddr > vma->vm_end || vma->vm_end - uaddr < size)
        return -EINVAL;
    struct vm_struct *area = find_vm_area(kaddr);
    if (!area || !(area->flags & VM_USERMAP))
        return -EINVAL;
    unsigned long start = (unsigned long)area->addr;
    // Size is compared first, so the subtraction cannot wrap. In an area of four pages, a size of
    // three leaves one page of room: a kaddr one page in passes, two pages in is refused.
    if (get_vm_area_size(area) < size ||
        (unsigned long)kaddr - start > get_vm_area_size(area) - size)
        return -EINVAL;
    for (unsigned long off = 0; off < size; off += PAGE_SIZE) {
        // Pages inserted before an error stay in the vma; they are not taken out again here.
        int ret = vm_insert_page(vma, uaddr + off, vmalloc_to_page((char *)kaddr + off));
        if (ret)
            return ret;
    }
    // The area cannot grow with the vma, so the vma must not be expanded; core dumps leave it out.
    vma->vm_flags |= VM_DONTEXPAND | VM_DONTDUMP;
    return 0;
}
EXPORT_SYMBOL(remap_vmalloc_range_partial);

extern "C" int remap_vmalloc_range(struct vm_area_struct *vma, void *addr, unsigned long pgoff)
{
    // The offset comes from the mapping's caller: it must stay inside the
    // area of addr, or it would reach the next area's pages.
    struct vm_struct *area = find_vm_area(addr);
    // The page offset is bounded before it is shifted, so the shift cannot overflow. For an area
    // of four pages and pgoff 1, a vma of up to three pages is accepted.
    if (!area || pgoff > get_vm_area_size(area) >> PAGE_SHIFT ||
        vma->vm_end - vma->vm_start > get_vm_area_size(area) - (pgoff << PAGE_SHIFT))
        return -EINVAL;
    return remap_vmalloc_range_partial(vma, vma->vm_start, (char *)addr + (pgoff << PAGE_SHIFT),
                                       vma->vm_end - vma->vm_start);
}
EXPORT_SYMBOL(remap_vmalloc_range);

// Like vmalloc, but mapped with PAGE_KERNEL_EXEC, so code placed in the memory can be run.
extern "C" void *vmalloc_exec(unsigned long size)
{
    return __vmalloc_node(size, 1, GFP_KERNEL | __GFP_HIGHMEM, PAGE_KERNEL_EXEC, NUMA_NO_NODE,
                          CALLER_ADDR());
}

// Differs from vmalloc just in leaving out __GFP_HIGHMEM, so the pages do not come from high
// memory.
extern "C" void *vmalloc_32(unsigned long size)
{
    return __vmalloc_node(size, 1, GFP_KERNEL, PAGE_KERNEL, NUMA_NO_NODE, CALLER_ADDR());
}
EXPORT_SYMBOL(vmalloc_32);

extern "C" void *vmalloc_32_user(unsigned long size)
{
    return mark_usermap(__vmalloc_node(size, 1, GFP_KERNEL | __GFP_ZERO, PAGE_KERNEL,
                                       NUMA_NO_NODE, CALLER_ADDR()));
}
EXPORT_SYMBOL(vmalloc_32_user);

// ---------------------------------------------------------------------------
// Reading and writing through the areas

// Copies page by page through a temporary mapping; an unmapped page reads
// as zeros.
static void aligned_vread(char *buf, char *addr, unsigned long count)
{
    while (count) {
        unsigned long offset = (unsigned long)addr & ~PAGE_MASK;
        // Stops at the page boundary, because the next page may be anywhere in memory. With 4 KiB
        // pages, 0x30 bytes from offset 0xff0 are copied as 0x10 and then 0x20.
        unsigned long length = min(PAGE_SIZE - offset, count);
        struct page *p = vmalloc_to_page(addr);
        if (p) {
            // Goes through the page and not through addr, so a hole shows up as a null page
            // instead of a fault. kmap_atomic does not sleep, as the spinlock held by vread
            // requires.
            char *map = (char *)kmap_atomic(p);
            memcpy(buf, map + offset, length);
            kunmap_atomic(map);
        } else {
            memset(buf, 0, length);
        }
        addr += length;
        buf += length;
        count -= length;
    }
}

// Counterpart of aligned_vread: bytes meant for an unmapped page are dropped without an error.
static void aligned_vwrite(char *buf, char *addr, unsigned long count)
{
    while (count) {
        unsigned long offset = (unsigned long)addr & ~PAGE_MASK;
        unsigned long length = min(PAGE_SIZE - offset, count);
        struct page *p = vmalloc_to_page(addr);
        if (p) {
            char *map = (char *)kmap_atomic(p);
            memcpy(map + offset, buf, length);
            kunmap_atomic(map);
        }
        addr += length;
        buf += length;
        count -= length;
    }
}

extern "C" long vread(char *buf, char *addr, unsigned long count)
{
    char *buf_start = buf;
    // Taken before the clamp below: the result reports the full length asked for, and the part
    // beyond the end of the address space is filled with zeros.
    unsigned long buflen = count;
    if ((unsigned long)addr + count < count)
        count = -(unsigned long)addr;

    // Held over the whole copy, so that no area is removed while it is read. buf therefore has to
    // be kernel memory that can be written without faulting.
    spin_lock(&vmap_area_lock);
    struct vmap_area *va;
    list_for_each_entry(va, &vmap_area_list, list) {
        if (!count)
            break;
        if (!(va->flags & VM_VM_AREA))
            continue;
        struct vm_struct *vm = va->vm;
        char *vaddr = (char *)vm->addr;
        if (addr >= vaddr + get_vm_area_size(vm))
            continue;
        // Space between areas reads as zeros. This relies on the list being sorted: addr only
        // moves upwards, and each area is looked at once.
        while (addr < vaddr) {
            if (count == 0)
                goto finished;
            *buf++ = 0;
            addr++;
            count--;
        }
        unsigned long n = vaddr + get_vm_area_size(vm) - addr;
        if (n > count)
            n = count;
        // Device memory is not touched, since a read may have side effects there; its place in the
        // buffer is zeroed.
        if (!(vm->flags & VM_IOREMAP))
            aligned_vread(buf, addr, n);
        else
            memset(buf, 0, n);
        buf += n;
        addr += n;
        count -= n;
    }
finished:
    spin_unlock(&vmap_area_lock);

    // Nothing was stored: count was zero, or no area with a descriptor reaches above addr. A range
    // that lies in a gap below some area still returns the full length, all zeros.
    if (buf == buf_start)
        return 0;
    if (buf != buf_start + buflen)
        memset(buf, 0, buflen - (buf - buf_start));
    return (long)buflen;
}

extern "C" long vwrite(char *buf, char *addr, unsigned long count)
{
    // Tells whether the range reached an area that is not a device mapping. A full length as
    // result thus does not mean that each byte was stored: gaps, device areas and unmapped pages
    // are passed over.
    bool copied = false;
    if ((unsigned long)addr + count < count)
        count = -(unsigned long)addr;
    unsigned long buflen = count;

    spin_lock(&vmap_area_lock);
    struct vmap_area *va;
    list_for_each_entry(va, &vmap_area_list, list) {
        if (!count)
            break;
        if (!(va->flags & VM_VM_AREA))
            continue;
        struct vm_struct *vm = va->vm;
        char *vaddr = (char *)vm->addr;
        if (addr >= vaddr + get_vm_area_size(vm))
            continue;
        if (addr < vaddr) {
            unsigned long gap = vaddr - addr;
            // The request ends before this area, and those after it lie higher still.
            if (gap >= count)
                break;
            buf += gap;
            addr += gap;
            count -= gap;
        }
        unsigned long n = vaddr + get_vm_area_size(vm) - addr;
        if (n > count)
            n = count;
        if (!(vm->flags & VM_IOREMAP)) {
            aligned_vwrite(buf, addr, n);
            copied = true;
        }
        buf += n;
        addr += n;
        count -= n;
    }
    spin_unlock(&vmap_area_lock);
    return copied ? (long)buflen : 0;
}

// ---------------------------------------------------------------------------
// Groups of areas for the per-CPU allocator

// The areas around end: next ends above end, prev at or below. False when
// the tree is empty.
static bool pvm_find_next_prev(unsigned long end, struct vmap_area **pnext,
                               struct vmap_area **pprev)
{
    struct rb_node *n = vmap_area_root.rb_node;
    struct vmap_area *va = nullptr;
    while (n) {
        va = rb_entry(n, struct vmap_area, rb_node);
        if (end < va->va_end)
            n = n->rb_left;
        else if (end > va->va_end)
            n = n->rb_right;
        else
            break;
    }
    if (!va)
        return false;
    if (va->va_end > end) {
        *pnext = va;
        *pprev = node_to_va(rb_prev(&va->rb_node));
    } else {
        *pprev = va;
        *pnext = node_to_va(rb_next(&va->rb_node));
    }
    return true;
}

// The highest aligned end at or below next's start that no area below
// crosses; moves next and prev down past areas that end above it.
static unsigned long pvm_determine_end(struct vmap_area **pnext, struct vmap_area **pprev,
                                       unsigned long align)
{
    const unsigned long vmalloc_end = VMALLOC_END & ~(align - 1);
    unsigned long addr = vmalloc_end;
    if (*pnext)
        addr = min((*pnext)->va_start & ~(align - 1), vmalloc_end);
    // Moves the neighbours but not addr, so addr may lie inside the new next; the caller's overlap
    // test then asks again. With align 0x10000 and addr 0x40000, an area 0x30000-0x42000 becomes
    // next, and the second call returns 0x30000.
    while (*pprev && (*pprev)->va_end > addr) {
        *pnext = *pprev;
        *pprev = node_to_va(rb_prev(&(*pnext)->rb_node));
    }
    return addr;
}

// Reserves one range per entry, all at the same base plus their given offsets, so that each chunk
// has the same layout. The search runs from the top of the vmalloc area downwards, away from the
// ordinary allocations. It reserves addresses only; mapping pages is up to the caller, who gets an
// array of nr_vms descriptors or null.
extern "C" struct vm_struct **pcpu_get_vm_areas(const unsigned long *offsets, const size_t *sizes,
                                                int nr_vms, size_t align)
{
    const unsigned long vmalloc_start = ALIGN(VMALLOC_START, align);
    const unsigned long vmalloc_end = VMALLOC_END & ~(align - 1);
    struct vmap_area **vas, *prev, *next;
    struct vm_struct **vms;
    int area, area2, last_area, term_area;
    unsigned long base, start, end, last_end;
    bool purged = false;

    BUG_ON(align & ~PAGE_MASK || !align || (align & (align - 1)));

    // Checks the layout and finds the area with the highest offset. Offsets and sizes must be
    // multiples of align and no two areas may overlap; a violation is a bug in the caller, not a
    // runtime failure.
    last_area = 0;
    for (area = 0; area < nr_vms; area++) {
        start = offsets[area];
        end = start + sizes[area];
        BUG_ON(!IS_ALIGNED((unsigned long)offsets[area], align));
        BUG_ON(!IS_ALIGNED((size_t)sizes[area], align));
        if (start > offsets[last_area])
            last_area = area;
        for (area2 = 0; area2 < nr_vms; area2++) {
            unsigned long start2 = offsets[area2];
            unsigned long end2 = start2 + sizes[area2];
            if (area2 == area)
                continue;
            BUG_ON(start2 >= start && start2 < end);
            BUG_ON(end2 <= end && end2 > start);
        }
    }
    // The length of the whole group, measured from its base.
    last_end = offsets[last_area] + sizes[last_area];

    if (vmalloc_end - vmalloc_start < last_end) {
        WARN_ON(true);
        return nullptr;
    }

    // Zeroed arrays, and all allocation is done before the lock: the error path can pass entries
    // that were not reached to kfree as null.
    vms = (struct vm_struct **)kcalloc(nr_vms, sizeof(vms[0]), GFP_KERNEL);
    vas = (struct vmap_area **)kcalloc(nr_vms, sizeof(vas[0]), GFP_KERNEL);
    if (!vas || !vms)
        goto err_free2;
    for (area = 0; area < nr_vms; area++) {
        vas[area] = (struct vmap_area *)kzalloc(sizeof(struct vmap_area), GFP_KERNEL);
        vms[area] = (struct vm_struct *)kzalloc(sizeof(struct vm_struct), GFP_KERNEL);
        if (!vas[area] || !vms[area])
            goto err_free;
    }
retry:
    spin_lock(&vmap_area_lock);

    // Start with the group's top right below the hole.
    area = term_area = last_area;
    start = offsets[area];
    end = start + sizes[area];
    next = prev = nullptr;
    if (!pvm_find_next_prev(vmap_area_pcpu_hole, &next, &prev)) {
        base = vmalloc_end - last_end;
        goto found;
    }
    // base is an address while start and end are offsets from it, so base + end is where the
    // current area ends. In the loop below base only moves down, which is why the search comes to
    // an end.
    base = pvm_determine_end(&next, &prev, align) - end;

    for (;;) {
        BUG_ON(next && next->va_end <= base + end);
        BUG_ON(prev && prev->va_end > base + end);

        // The group fell below the range (base may have wrapped).
        if (base + last_end < vmalloc_start + last_end || base > vmalloc_end) {
            spin_unlock(&vmap_area_lock);
            if (!purged) {
                // As in alloc_vmap_area, a single purge may free enough addresses. The search then
                // starts again from the top, as the purge can have raised vmap_area_pcpu_hole.
                purge_vmap_area_lazy();
                purged = true;
                goto retry;
            }
            goto err_free;
        }
        // This area overlaps next: move below next.
        if (next && next->va_start < base + end) {
            base = pvm_determine_end(&next, &prev, align) - end;
            term_area = area;
            continue;
        }
        // This area overlaps prev: move below prev.
        if (prev && prev->va_end > base + start) {
            next = prev;
            prev = node_to_va(rb_prev(&next->rb_node));
            base = pvm_determine_end(&next, &prev, align) - end;
            term_area = area;
            continue;
        }
        // This area fits; check the next one down, until every area has
        // been checked since the base last moved.
        area = (area + nr_vms - 1) % nr_vms;
        // Back at the area for which base was last moved: the others have been checked against
        // this base since. With four areas and last_area 2 the order is 2, 1, 0, 3, as (0 + 4 - 1)
        // % 4 is 3.
        if (area == term_area)
            break;
        start = offsets[area];
        end = start + sizes[area];
        next = prev = nullptr;
        pvm_find_next_prev(base + end, &next, &prev);
    }
found:
    // All ranges are entered under the same lock hold as the search, so nobody can take part of
    // the space in between.
    for (area = 0; area < nr_vms; area++) {
        struct vmap_area *va = vas[area];
        va->va_start = base + offsets[area];
        va->va_end = va->va_start + sizes[area];
        __insert_vmap_area(va);
    }
    // The next group is searched from the start of this group's top area downwards; freeing a
    // range above that raises the mark again.
    vmap_area_pcpu_hole = base + offsets[last_area];
    spin_unlock(&vmap_area_lock);

    // Done after the unlock, since setup_vmalloc_vm takes the same lock. Until then the ranges are
    // reserved but carry no VM_VM_AREA, so lookups treat them as having no descriptor.
    for (area = 0; area < nr_vms; area++)
        setup_vmalloc_vm(vms[area], vas[area], VM_ALLOC, (const void *)pcpu_get_vm_areas);
    kfree(vas);
    return vms;

err_free:
    // Reached with the lock released and no range in the tree, so plain kfree is enough.
    for (area = 0; area < nr_vms; area++) {
        kfree(vas[area]);
        kfree(vms[area]);
    }
err_free2:
    kfree(vas);
    kfree(vms);
    return nullptr;
}

// Takes the array from pcpu_get_vm_areas and frees the descriptors and the array. The pages mapped
// there must be freed by the caller.
extern "C" void pcpu_free_vm_areas(struct vm_struct **vms, int nr_vms)
{
    for (int i = 0; i < nr_vms; i++)
        free_vm_area(vms[i]);
    kfree(vms);
}

// ---------------------------------------------------------------------------

extern "C" void get_vmalloc_info(struct vmalloc_info *vmi)
{
    unsigned long prev_end = VMALLOC_START;
    vmi->used = 0;
    vmi->largest_chunk = 0;

    spin_guard g(&vmap_area_lock);
    if (list_empty(&vmap_area_list)) {
        vmi->largest_chunk = VMALLOC_END - VMALLOC_START;
        return;
    }
    struct vmap_area *va;
    list_for_each_entry(va, &vmap_area_list, list) {
        if (va->va_start < VMALLOC_START)
            continue;
        if (va->va_start >= VMALLOC_END)
            break;
        // Space that is lazily freed counts as free: prev_end is not moved, so it merges with the
        // holes around it. With pages 0-2 used, 2-5 lazily freed and 9-10 used, the hole before
        // the last range is 9 - 2 = 7 pages.
        if (va->flags & (VM_LAZY_FREE | VM_LAZY_FREEING))
            continue;
        vmi->used += va->va_end - va->va_start;
        if (va->va_start - prev_end > vmi->largest_chunk)
            vmi->largest_chunk = va->va_start - prev_end;
        prev_end = va->va_end;
    }
    // The space above the last range counted is a hole as well.
    if (VMALLOC_END - prev_end > vmi->largest_chunk)
        vmi->largest_chunk = VMALLOC_END - prev_end;
}

// ---- /proc/vmallocinfo -----------------------------------------------------------------

// The list cannot change under a reader: the lock is held from start to stop.
static void *vmalloc_seq_start(struct seq_file *, loff_t *pos)
{
    // Taken here and released in vmalloc_seq_stop, so the show routine runs under a spinlock and
    // must not sleep. Each read starts again from the position in pos, so the list may change
    // between two reads.
    spin_lock(&vmap_area_lock);
    return seq_list_start(&vmap_area_list, *pos);
}

static void *vmalloc_seq_next(struct seq_file *, void *p, loff_t *pos)
{
    return seq_list_next(p, &vmap_area_list, pos);
}

static void vmalloc_seq_stop(struct seq_file *, void *)
{
    spin_unlock(&vmap_area_lock);
}

// One line per area with a vm_struct; ranges of small mappings and areas
// still being filled are left out.
int vmallocinfo_show(struct seq_file *m, void *p)
{
    struct vmap_area *va = list_entry((struct list_head *)p, struct vmap_area, list);
    if (!(va->flags & VM_VM_AREA))
        return 0;
    struct vm_struct *v = va->vm;
    // Pairs with the barrier that clears VM_UNINITIALIZED.
    smp_rmb();
    if (v->flags & VM_UNINITIALIZED)
        return 0;
    // The size printed is that of the whole range: a one-page vmalloc shows 8192 with 4 KiB pages,
    // because of the guard page. %pK lets the system's pointer restriction hide the addresses.
    seq_printf(m, "0x%pK-0x%pK %7ld", v->addr, (char *)v->addr + v->size, (long)v->size);
    if (v->caller)
        seq_printf(m, " %pS", v->caller);
    if (v->nr_pages)
        seq_printf(m, " pages=%d", (int)v->nr_pages);
    if (v->phys_addr)
        seq_printf(m, " phys=%llx", (unsigned long long)v->phys_addr);
    static const struct {
        unsigned long flag;
        const char *name;
    } kinds[] = { { VM_IOREMAP, " ioremap" }, { VM_ALLOC, " vmalloc" }, { VM_MAP, " vmap" },
                  { VM_USERMAP, " user" }, { VM_VPAGES, " vpages" } };
    // An area can match several entries and gets their names in table order, for example " vmalloc
    // user" for one from vmalloc_user.
    for (const auto &k : kinds)
        if (v->flags & k.flag)
            seq_puts(m, k.name);
    seq_putc(m, '\n');
    return 0;
}

static const struct seq_operations vmalloc_op = {
    .start = vmalloc_seq_start,
    .stop = vmalloc_seq_stop,
    .next = vmalloc_seq_next,
    .show = vmallocinfo_show,
};

static int vmalloc_open(struct inode *, struct file *file)
{
    return seq_open(file, &vmalloc_op);
}

static const struct file_operations proc_vmalloc_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = vmalloc_open,
    .release = seq_release,
};

static int __init proc_vmalloc_init(void)
{
    // Readable by the owner only, since the lines describe the kernel's address layout.
    proc_create("vmallocinfo", 0400, nullptr, &proc_vmalloc_operations);
    return 0;
}
device_initcall(proc_vmalloc_init);

extern "C" void __init vmalloc_init(void)
{
    unsigned int cpu;
    // Covers possible CPUs, not just those online, so a CPU brought up later finds its deferred
    // list ready.
    for_each_possible_cpu(cpu) {
        vmap_block_init_cpu(cpu);
        init_llist_head(&per_cpu(vfree_deferred, cpu).list);
        INIT_WORK(&per_cpu(vfree_deferred, cpu).wq, free_work);
        init_irq_work(&per_cpu(vfree_deferred, cpu).kick, vfree_kick);
    }

    // Areas registered during early boot get ranges in the tree, so that alloc_vmap_area does not
    // hand out their addresses. Their descriptors are reused as they are. Running out of memory
    // this early is fatal.
    for (struct vm_struct *tmp = vmlist; tmp; tmp = tmp->next) {
        auto *va = (struct vmap_area *)kzalloc(sizeof(struct vmap_area), GFP_NOWAIT);
        BUG_ON(!va);
        va->flags = VM_VM_AREA;
        va->va_start = (unsigned long)tmp->addr;
        va->va_end = va->va_start + tmp->size;
        va->vm = tmp;
        __insert_vmap_area(va);
    }
    // Per-CPU groups start at the very top. vmap_initialized is set last, after the early areas
    // are in the tree, and from then on vm_area_add_early refuses new ones.
    vmap_area_pcpu_hole = VMALLOC_END;
    vmap_initialized = true;
}

} // extern "C"
