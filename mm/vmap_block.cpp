// Small vm_map_ram mappings: each CPU bump-allocates them from its own
// 256 KiB blocks of the vmalloc area without touching the range tree; a
// block goes back once every page of it has been unmapped.
#include "vmalloc_internal.h"
#include <tovra/kernel.h>
#include <tovra/export.h>
#include <tovra/errno.h>
#include <tovra/bug.h>
#include <tovra/slab.h>
#include <tovra/mm.h>
#include <tovra/spinlock.h>
#include <tovra/rcupdate.h>
#include <tovra/rculist.h>
#include <tovra/radix-tree.h>
#include <tovra/bitmap.h>
#include <tovra/bitops.h>
#include <tovra/cpumask.h>
#include <tovra/percpu.h>
#include <tovra/preempt.h>
// Hands out short-lived kernel mappings of page arrays and takes them back. vm_map_ram sends
// counts up to 32 to vb_alloc, which carves a range from a block on the current CPU's queue, and
// larger counts to alloc_vmap_area. vm_unmap_ram chooses the way back by count alone, so it must
// get the count that was mapped. Ranges are not reused inside a block: vb_free only marks them
// dirty and releases the block once all 64 pages are. The queues serve allocation; the radix tree
// finds a block from an address.
#define VMAP_MAX_ALLOC      32      // pages; larger mappings get their own range
#define VMAP_BBMAP_BITS     64      // pages per block
#define VMAP_BLOCK_SIZE     (VMAP_BBMAP_BITS * PAGE_SIZE)

struct vmap_block_queue {
    spinlock_t lock;            // guards free
    struct list_head free;      // blocks with pages left to hand out
};

// free counts the pages never handed out; they are the tail of the block, so the next range starts
// at page 64 - free. dirty counts pages handed out and unmapped again. free + dirty == 64
// therefore means that no range of the block is in use.
struct vmap_block {
    spinlock_t lock;            // guards free, dirty and dirty_map
    struct vmap_area *va;
    unsigned long free, dirty;
    DECLARE_BITMAP(dirty_map, VMAP_BBMAP_BITS);
    struct list_head free_list; // on the owner CPU's queue (RCU list)
    struct callback_head rcu_head;
    // Links the block on the private list of purge_fragmented_blocks. free_list cannot serve for
    // that, as RCU readers may still be walking through it.
    struct list_head purge;
};

extern "C" {
DEFINE_PER_CPU(struct vmap_block_queue, vmap_block_queue);

// Blocks by address, for vm_unmap_ram. Guarded by vmap_block_tree_lock;
// lookups under RCU.
DEFINE_SPINLOCK(vmap_block_tree_lock);
RADIX_TREE(vmap_block_tree, GFP_ATOMIC);

// Blocks are aligned to their size, so every address inside one gives the same index. With 4 KiB
// pages and an aligned VMALLOC_START, offsets 0x40000 and 0x50000 both give 1.
static unsigned long addr_to_vb_idx(unsigned long addr)
{
    return (addr - (VMALLOC_START & ~(VMAP_BLOCK_SIZE - 1))) / VMAP_BLOCK_SIZE;
}

static struct vmap_block *new_vmap_block(gfp_t gfp_mask)
{
    int node = 0;
    auto *vb = (struct vmap_block *)kmalloc_node(sizeof(struct vmap_block), gfp_mask & GFP_RECLAIM_MASK, node);
    if (unlikely(!vb))
        return (struct vmap_block *)ERR_PTR(-ENOMEM);

    // Aligning the range to its own size is what lets vb_free find a page's place in the block by
    // masking the address.
    struct vmap_area *va = alloc_vmap_area(VMAP_BLOCK_SIZE, VMAP_BLOCK_SIZE, VMALLOC_START,
                                           VMALLOC_END, node, gfp_mask);
    if (IS_ERR(va)) {
        kfree(vb);
        return (struct vmap_block *)va;
    }
    // The insertion below runs under a spinlock and cannot sleep for memory, so the tree nodes are
    // set aside here, where gfp_mask still applies.
    if (int err = radix_tree_preload(gfp_mask); unlikely(err)) {
        kfree(vb);
        free_vmap_area_noflush(va);
        return (struct vmap_block *)ERR_PTR(err);
    }

    spin_lock_init(&vb->lock);
    vb->va = va;
    vb->free = VMAP_BBMAP_BITS;
    vb->dirty = 0;
    bitmap_zero(vb->dirty_map, VMAP_BBMAP_BITS);
    INIT_LIST_HEAD(&vb->free_list);

    {
        spin_guard g(&vmap_block_tree_lock);
        int err = radix_tree_insert(&vmap_block_tree, addr_to_vb_idx(va->va_start), vb);
        BUG_ON(err);
    }
    radix_tree_preload_end();

    // Keeps the task on the CPU whose queue it picked. The queue's lock is still needed, because
    // purge_fragmented_blocks edits the queues of other CPUs.
    migrate_disable();
    struct vmap_block_queue *vbq = this_cpu_ptr(&vmap_block_queue);
    {
        spin_guard g(&vbq->lock);
        list_add_rcu(&vb->free_list, &vbq->free);
    }
    migrate_enable();
    return vb;
}

static void rcu_free_vb(struct callback_head *head)
{
    kfree(container_of(head, struct vmap_block, rcu_head));
}

// The block must be off its queue, with no range in use. It leaves the tree first, so that no new
// lookup finds it; its memory waits for a grace period, because vb_alloc and vm_unmap_aliases may
// still hold a pointer from an RCU walk.
static void free_vmap_block(struct vmap_block *vb)
{
    {
        spin_guard g(&vmap_block_tree_lock);
        struct vmap_block *tmp =
            (struct vmap_block *)radix_tree_delete(&vmap_block_tree, addr_to_vb_idx(vb->va->va_start));
        BUG_ON(tmp != vb);
    }
    free_vmap_area_noflush(vb->va);
    call_rcu(&vb->rcu_head, rcu_free_vb);
}

// Closes the blocks of cpu that map nothing any more but still have pages
// never handed out, so that their ranges can be purged.
static void purge_fragmented_blocks(int cpu)
{
    LIST_HEAD(purge);
    struct vmap_block_queue *vbq = &per_cpu(vmap_block_queue, cpu);
    struct vmap_block *vb;

    rcu_read_lock();
    list_for_each_entry_rcu(vb, &vbq->free, free_list) {
        // A cheap test without the lock, repeated under it because the counts may change in
        // between. A block with 10 pages handed out and all unmapped has free 54 and dirty 10 and
        // qualifies; one with dirty 64 is left to the vb_free that filled it.
        if (!(vb->free + vb->dirty == VMAP_BBMAP_BITS && vb->dirty != VMAP_BBMAP_BITS))
            continue;
        spin_lock(&vb->lock);
        if (vb->free + vb->dirty == VMAP_BBMAP_BITS && vb->dirty != VMAP_BBMAP_BITS) {
            // These values claim the block: with free 0 vb_alloc passes it over, and with dirty 64
            // another purge does. The full bitmap makes vm_unmap_aliases cover all of its range.
            vb->free = 0;
            vb->dirty = VMAP_BBMAP_BITS;
            bitmap_fill(vb->dirty_map, VMAP_BBMAP_BITS);
            spin_lock(&vbq->lock);
            list_del_rcu(&vb->free_list);
            spin_unlock(&vbq->lock);
            spin_unlock(&vb->lock);
            list_add_tail(&vb->purge, &purge);
        } else {
            spin_unlock(&vb->lock);
        }
    }
    rcu_read_unlock();

    struct vmap_block *n;
    list_for_each_entry_safe(vb, n, &purge, purge) {
        list_del(&vb->purge);
        free_vmap_block(vb);
    }
}

extern "C" void purge_fragmented_blocks_allcpus(void)
{
    unsigned int cpu;
    for_each_possible_cpu(cpu)
        purge_fragmented_blocks((int)cpu);
}

// Returns an address, an ERR_PTR when no block can be made, or null for size 0. Sizes are rounded
// up to a power of two pages: 5 pages use up 8.
static void *vb_alloc(unsigned long size, gfp_t gfp_mask)
{
    BUG_ON(size & ~PAGE_MASK);
    BUG_ON(size > PAGE_SIZE * VMAP_MAX_ALLOC);
    if (WARN_ON(size == 0))
        return nullptr;
    unsigned int order = get_order(size);

    for (;;) {
        void *vaddr = nullptr;
        rcu_read_lock();
        migrate_disable();
        struct vmap_block_queue *vbq = this_cpu_ptr(&vmap_block_queue);
        struct vmap_block *vb;
        list_for_each_entry_rcu(vb, &vbq->free, free_list) {
            spin_lock(&vb->lock);
            if (vb->free < (1UL << order)) {
                spin_unlock(&vb->lock);
                continue;
            }
            // A fresh block has free 64 and gives offset 0; after 8 pages were taken free is 56
            // and the next range starts at page 8.
            unsigned long pages_off = VMAP_BBMAP_BITS - vb->free;
            vaddr = (void *)(vb->va->va_start + (pages_off << PAGE_SHIFT));
            vb->free -= 1UL << order;
            // A used-up block leaves the queue but stays in the tree, where vb_free must still
            // find it. The queue's lock nests inside the block's, as in the purge.
            if (vb->free == 0) {
                spin_lock(&vbq->lock);
                list_del_rcu(&vb->free_list);
                spin_unlock(&vbq->lock);
            }
            spin_unlock(&vb->lock);
            break;
        }
        migrate_enable();
        rcu_read_unlock();
        if (vaddr)
            return vaddr;

        // The new block is not used directly: the task may have moved to another CPU, or others
        // may have emptied the block, so the search starts over.
        struct vmap_block *nvb = new_vmap_block(gfp_mask);
        if (IS_ERR(nvb))
            return nvb;
    }
}

static void vb_free(const void *addr, unsigned long size)
{
    BUG_ON(size & ~PAGE_MASK);
    BUG_ON(size > PAGE_SIZE * VMAP_MAX_ALLOC);
    unsigned int order = get_order(size);
    unsigned long offset = (unsigned long)addr & (VMAP_BLOCK_SIZE - 1);
    unsigned long pages_off = offset >> PAGE_SHIFT;

    rcu_read_lock();
    // The block outlives the RCU section: the range being freed is counted in neither free nor
    // dirty yet, so nobody can close the block before the update below.
    auto *vb = (struct vmap_block *)radix_tree_lookup(&vmap_block_tree,
                                                      addr_to_vb_idx((unsigned long)addr));
    rcu_read_unlock();
    BUG_ON(!vb);

    // The page tables are cleared before the pages turn dirty, so whoever sees a dirty bit and
    // flushes finds no live entry behind it.
    vunmap_page_range((unsigned long)addr, (unsigned long)addr + size);

    spin_lock(&vb->lock);
    for (unsigned long i = 0; i < (1UL << order); i++) {
        BUG_ON(pages_off + i >= VMAP_BBMAP_BITS);
        // A bit already set means that the range was unmapped twice.
        BUG_ON(test_bit(pages_off + i, vb->dirty_map));
        __set_bit(pages_off + i, vb->dirty_map);
    }
    vb->dirty += 1UL << order;
    if (vb->dirty == VMAP_BBMAP_BITS) {
        BUG_ON(vb->free);
        spin_unlock(&vb->lock);
        free_vmap_block(vb);
    } else {
        spin_unlock(&vb->lock);
    }
}

} // extern "C"

extern "C" void vm_unmap_aliases(void)
{
    if (unlikely(!vmap_initialized))
        return;

    // Every block, through the tree: one fully handed out has left its
    // CPU's queue, yet the pages unmapped from it still have TLB entries.
    unsigned long start = ULONG_MAX, end = 0;
    bool flush = false;
    struct vmap_block *batch[16];
    unsigned long index = 0;
    unsigned int n;
    rcu_read_lock();
    do {
        // Takes up to 16 blocks at a time in index order. A full batch may have more behind it, so
        // the walk resumes one past the last block's index.
        n = radix_tree_gang_lookup(&vmap_block_tree, (void **)batch, index, ARRAY_SIZE(batch));
        for (unsigned int k = 0; k < n; k++) {
            struct vmap_block *vb = batch[k];
            spin_guard g(&vb->lock);
            unsigned long i = find_first_bit(vb->dirty_map, VMAP_BBMAP_BITS);
            if (i < VMAP_BBMAP_BITS) {
                // One span per block: with pages 3 and 10 dirty it runs from page 3 up to the
                // start of page 11, taking in the clean pages between.
                unsigned long j = find_last_bit(vb->dirty_map, VMAP_BBMAP_BITS);
                start = min(start, vb->va->va_start + (i << PAGE_SHIFT));
                end = max(end, vb->va->va_start + ((j + 1) << PAGE_SHIFT));
                flush = true;
            }
        }
        if (n)
            index = addr_to_vb_idx(batch[n - 1]->va->va_start) + 1;
    } while (n == ARRAY_SIZE(batch));
    rcu_read_unlock();
    __purge_vmap_area_lazy(&start, &end, true, flush);
}
EXPORT_SYMBOL_GPL(vm_unmap_aliases);

extern "C" void vm_unmap_ram(const void *mem, unsigned int count)
{
    unsigned long size = (unsigned long)count << PAGE_SHIFT;
    unsigned long addr = (unsigned long)mem;

    BUG_ON(!addr);
    BUG_ON(addr < VMALLOC_START);
    BUG_ON(addr > VMALLOC_END);
    BUG_ON(addr & (PAGE_SIZE - 1));

    if (likely(count <= VMAP_MAX_ALLOC))
        vb_free(mem, size);
    else
        free_unmap_vmap_area_addr(addr);
}
EXPORT_SYMBOL(vm_unmap_ram);

extern "C" void *vm_map_ram(struct page **pages, unsigned int count, int node, pgprot_t prot)
{
    unsigned long size = (unsigned long)count << PAGE_SHIFT;
    void *mem;

    // More pages than the range holds cannot be mapped, and their size in
    // bytes may wrap the word to a small mapping, or to none.
    if (unlikely(!count || count > (VMALLOC_END - VMALLOC_START) >> PAGE_SHIFT))
        return nullptr;
    if (likely(count <= VMAP_MAX_ALLOC)) {
        mem = vb_alloc(size, GFP_KERNEL);
        if (IS_ERR(mem))
            return nullptr;
    } else {
        struct vmap_area *va =
            alloc_vmap_area(size, PAGE_SIZE, VMALLOC_START, VMALLOC_END, node, GFP_KERNEL);
        if (IS_ERR(va))
            return nullptr;
        mem = (void *)va->va_start;
    }
    unsigned long addr = (unsigned long)mem;
    // A failure may leave the first pages mapped; vm_unmap_ram clears them and gives back the
    // range, by the same count.
    if (vmap_page_range(addr, addr + size, prot, pages) < 0) {
        vm_unmap_ram(mem, count);
        return nullptr;
    }
    return mem;
}
EXPORT_SYMBOL(vm_map_ram);

// Must run for a CPU before the first vb_alloc there, which walks this list.
extern "C" void vmap_block_init_cpu(unsigned int cpu)
{
    struct vmap_block_queue *vbq = &per_cpu(vmap_block_queue, cpu);
    spin_lock_init(&vbq->lock);
    INIT_LIST_HEAD(&vbq->free);
}
