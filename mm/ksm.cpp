// Same-page merging. ksmd walks the registered address spaces a batch of
// pages at a time. A page unchanged since the previous pass enters the
// unstable tree (sorted by contents, rebuilt every pass); two equal pages
// there become one write-protected KSM page in the stable tree, whose node
// lists every mapping so that the reverse map finds them.
#include <tovra/freezer.h>
#include <tovra/ksm.h>
#include <tovra/mm.h>
#include <tovra/mman.h>
#include <tovra/mmu_notifier.h>
#include <tovra/rmap.h>
#include <tovra/swap.h>
#include <tovra/writeback.h>
#include <tovra/pagemap.h>
#include <tovra/highmem.h>
#include <tovra/slab.h>
#include <tovra/sched.h>
#include <tovra/sched/signal.h>
#include <tovra/kthread.h>
#include <tovra/wait.h>
#include <tovra/mutex.h>
#include <tovra/spinlock.h>
#include <tovra/rbtree.h>
#include <tovra/jhash.h>
#include <tovra/hash.h>
#include <tovra/kobject.h>
#include <tovra/sysfs.h>
#include <tovra/kstrtox.h>
#include <tovra/oom.h>
#include <tovra/time.h>
#include <tovra/string.h>
#include <tovra/printk.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/bug.h>
#include <tovra/kernel.h>
#include <x86/tlbflush.h>

extern "C" {

// A KSM page's node: in the stable tree, or parked on migrate_nodes.
struct stable_node {
    union {
        struct rb_node node;
        struct {
            struct list_head *head;     // &migrate_nodes while parked
            struct list_head list;
        };
    };
    struct hlist_head hlist;            // rmap items mapping the page
    unsigned long kpfn;
};

// One scanned virtual page of a registered mm.
struct rmap_item {
    struct rmap_item *rmap_list;        // next of the same mm, by address
    struct anon_vma *anon_vma;          // while stable: its VMA's, referenced
    struct mm_struct *mm;
    unsigned long address;              // plus the flag and sequence bits below
    unsigned int oldchecksum;
    union {
        struct rb_node node;            // in the unstable tree
        struct {                        // in the stable tree
            struct stable_node *head;
            struct hlist_node hlist;
        };
    };
};

#define SEQNR_MASK      0x0ff
#define UNSTABLE_FLAG   0x100
#define STABLE_FLAG     0x200

struct mm_slot {
    struct hlist_node link;             // in mm_slots_hash
    struct list_head mm_list;           // in the list headed by ksm_mm_head
    struct rmap_item *rmap_list;
    struct mm_struct *mm;
};

struct ksm_scan {
    struct mm_slot *mm_slot;            // ksm_mm_head between full scans
    unsigned long address;
    struct rmap_item **rmap_list;       // where the next item is expected
    unsigned long seqnr;                // full scans completed
};

#define MM_SLOTS_HASH_BITS 10
struct hlist_head mm_slots_hash[1 << MM_SLOTS_HASH_BITS];

struct mm_slot ksm_mm_head = {
    .link = {},
    .mm_list = LIST_HEAD_INIT(ksm_mm_head.mm_list),
    .rmap_list = nullptr,
    .mm = nullptr,
};
struct ksm_scan ksm_scan = {
    .mm_slot = &ksm_mm_head,
    .address = 0,
    .rmap_list = nullptr,
    .seqnr = 0,
};

struct rb_root one_stable_tree = RB_ROOT;
struct rb_root one_unstable_tree = RB_ROOT;
LIST_HEAD(migrate_nodes);

static struct kmem_cache *rmap_item_cache;
static struct kmem_cache *stable_node_cache;
static struct kmem_cache *mm_slot_cache;

// Touched only by ksmd and the unmerging of `run`, under ksm_thread_mutex.
unsigned long ksm_pages_shared;
unsigned long ksm_pages_sharing;
unsigned long ksm_pages_unshared;
unsigned long ksm_rmap_items;

unsigned int ksm_thread_pages_to_scan = 100;
unsigned int ksm_thread_sleep_millisecs = 20;

#define KSM_RUN_STOP    0
#define KSM_RUN_MERGE   1
#define KSM_RUN_UNMERGE 2
unsigned long ksm_run = KSM_RUN_STOP;

DECLARE_WAIT_QUEUE_HEAD(ksm_thread_wait);
DEFINE_MUTEX(ksm_thread_mutex);
// Guards mm_slots_hash, the slot list and ksm_scan.mm_slot.
DEFINE_SPINLOCK(ksm_mmlist_lock);

} // extern "C"

extern "C" {

static struct task_struct *ksmd_task;

// The mm's last user left: nothing more of it is worth scanning.
static inline bool ksm_test_exit(struct mm_struct *mm)
{
    return atomic_read(&mm->mm_users) == 0;
}

static inline struct rmap_item *alloc_rmap_item()
{
    auto *item = (struct rmap_item *)kmem_cache_zalloc(rmap_item_cache, GFP_KERNEL);
    if (item)
        ksm_rmap_items++;
    return item;
}

static inline void free_rmap_item(struct rmap_item *item)
{
    ksm_rmap_items--;
    item->mm = nullptr;
    kmem_cache_free(rmap_item_cache, item);
}

static inline struct stable_node *alloc_stable_node()
{
    return (struct stable_node *)kmem_cache_alloc(stable_node_cache, GFP_KERNEL);
}

static inline void free_stable_node(struct stable_node *node)
{
    kmem_cache_free(stable_node_cache, node);
}

static inline struct mm_slot *alloc_mm_slot()
{
    if (!mm_slot_cache)
        return nullptr;
    return (struct mm_slot *)kmem_cache_zalloc(mm_slot_cache, GFP_KERNEL);
}

static inline void free_mm_slot(struct mm_slot *slot)
{
    kmem_cache_free(mm_slot_cache, slot);
}

static inline struct hlist_head *slot_bucket(struct mm_struct *mm)
{
    return &mm_slots_hash[hash_ptr(mm, MM_SLOTS_HASH_BITS)];
}

// Caller holds ksm_mmlist_lock.
static struct mm_slot *get_mm_slot(struct mm_struct *mm)
{
    struct mm_slot *slot;
    hlist_for_each_entry(slot, slot_bucket(mm), link)
        if (slot->mm == mm)
            return slot;
    return nullptr;
}

static inline void insert_to_mm_slots_hash(struct mm_struct *mm, struct mm_slot *slot)
{
    slot->mm = mm;
    hlist_add_head(&slot->link, slot_bucket(mm));
}

// The page at address with a reference, or NULL / an error pointer.
static struct page *ksm_follow_page(struct vm_area_struct *vma, unsigned long address,
                                    unsigned int flags)
{
    unsigned int page_mask;
    return follow_page_mask(vma, address, flags, &page_mask);
}

// Caller holds mmap_sem. NULL unless a mergeable VMA with an anon_vma holds
// addr.
static struct vm_area_struct *find_mergeable_vma(struct mm_struct *mm, unsigned long addr)
{
    if (ksm_test_exit(mm))
        return nullptr;
    struct vm_area_struct *vma = find_vma(mm, addr);
    if (!vma || vma->vm_start > addr)
        return nullptr;
    if (!(vma->vm_flags & VM_MERGEABLE) || !vma->anon_vma)
        return nullptr;
    return vma;
}

// Write-faults a KSM page at addr until it is private. Caller holds mmap_sem.
static int break_ksm(struct vm_area_struct *vma, unsigned long addr)
{
    int ret = 0;
    do {
        cond_resched();
        struct page *page = ksm_follow_page(vma, addr, FOLL_GET | FOLL_MIGRATION);
        if (IS_ERR_OR_NULL(page))
            break;
        if (PageKsm(page))
            ret = handle_mm_fault(vma->vm_mm, vma, addr, FAULT_FLAG_WRITE);
        else
            ret = VM_FAULT_WRITE;
        put_page(page);
    } while (!(ret & (VM_FAULT_WRITE | VM_FAULT_SIGBUS | VM_FAULT_OOM)));
    return (ret & VM_FAULT_OOM) ? -ENOMEM : 0;
}

static void break_cow(struct rmap_item *item)
{
    struct mm_struct *mm = item->mm;
    unsigned long addr = item->address;
    // The merge failed: the anon_vma reference it took goes.
    put_anon_vma(item->anon_vma);
    down_read(&mm->mmap_sem);
    if (struct vm_area_struct *vma = find_mergeable_vma(mm, addr))
        break_ksm(vma, addr);
    up_read(&mm->mmap_sem);
}

// The anonymous page at the item's address, referenced, or NULL.
static struct page *get_mergeable_page(struct rmap_item *item)
{
    struct mm_struct *mm = item->mm;
    unsigned long addr = item->address;
    struct page *page = nullptr;
    down_read(&mm->mmap_sem);
    if (struct vm_area_struct *vma = find_mergeable_vma(mm, addr)) {
        page = ksm_follow_page(vma, addr, FOLL_GET);
        if (IS_ERR_OR_NULL(page)) {
            page = nullptr;
        } else if (!PageAnon(page)) {
            put_page(page);
            page = nullptr;
        }
    }
    up_read(&mm->mmap_sem);
    return page;
}

static void remove_node_from_stable_tree(struct stable_node *node)
{
    struct rmap_item *item;
    hlist_for_each_entry(item, &node->hlist, hlist) {
        if (item->hlist.next)
            ksm_pages_sharing--;
        else
            ksm_pages_shared--;
        put_anon_vma(item->anon_vma);
        item->address &= PAGE_MASK;
        cond_resched();
    }
    if (node->head == &migrate_nodes)
        list_del(&node->list);
    else
        rb_erase(&node->node, &one_stable_tree);
    free_stable_node(node);
}

enum class lock_it : bool { no, yes };

// The node's page, referenced (and locked with lock_it::yes), or NULL when
// the node is stale: then the node is removed.
static struct page *get_ksm_page(struct stable_node *node, lock_it lock)
{
    void *expected = (void *)((unsigned long)node + (PAGE_MAPPING_ANON | PAGE_MAPPING_KSM));
    unsigned long kpfn;
    struct page *page;
again:
    kpfn = READ_ONCE(node->kpfn);
    page = pfn_to_page(kpfn);
    smp_rmb();
    if (READ_ONCE(page->mapping) != expected)
        goto stale;
    // A page being freed has count 0; one in the swap cache may be frozen
    // by migration for a moment.
    while (!get_page_unless_zero(page)) {
        if (!PageSwapCache(page))
            goto stale;
        cpu_relax();
    }
    if (READ_ONCE(page->mapping) != expected) {
        put_page(page);
        goto stale;
    }
    if (lock == lock_it::yes) {
        lock_page(page);
        if (READ_ONCE(page->mapping) != expected) {
            unlock_page(page);
            put_page(page);
            goto stale;
        }
    }
    return page;
stale:
    smp_rmb();
    if (READ_ONCE(node->kpfn) != kpfn)
        goto again;
    remove_node_from_stable_tree(node);
    return nullptr;
}

static void unstable_item_out(struct rmap_item *item)
{
    // Items of an earlier pass belong to a tree that was discarded.
    unsigned char age = (unsigned char)(ksm_scan.seqnr - item->address);
    BUG_ON(age > 1);
    if (!age)
        rb_erase(&item->node, &one_unstable_tree);
    ksm_pages_unshared--;
    item->address &= PAGE_MASK;
}

static void remove_rmap_item_from_tree(struct rmap_item *item)
{
    if (item->address & STABLE_FLAG) {
        struct stable_node *node = item->head;
        struct page *page = get_ksm_page(node, lock_it::yes);
        if (!page)
            goto out;   // the whole node went, this item's count with it
        hlist_del(&item->hlist);
        unlock_page(page);
        put_page(page);
        if (!hlist_empty(&node->hlist))
            ksm_pages_sharing--;
        else
            ksm_pages_shared--;
        put_anon_vma(item->anon_vma);
        item->address &= PAGE_MASK;
    } else if (item->address & UNSTABLE_FLAG) {
        unstable_item_out(item);
    }
out:
    cond_resched();
}

static void remove_trailing_rmap_items(struct mm_slot *slot, struct rmap_item **rmap_list)
{
    while (*rmap_list) {
        struct rmap_item *item = *rmap_list;
        *rmap_list = item->rmap_list;
        remove_rmap_item_from_tree(item);
        free_rmap_item(item);
    }
}

static int unmerge_ksm_pages(struct vm_area_struct *vma, unsigned long start, unsigned long end)
{
    int err = 0;
    for (unsigned long addr = start; addr < end && !err; addr += PAGE_SIZE) {
        if (ksm_test_exit(vma->vm_mm))
            break;
        if (signal_pending_flag(current))
            err = -ERESTARTSYS;
        else
            err = break_ksm(vma, addr);
    }
    return err;
}

static int remove_stable_node(struct stable_node *node)
{
    struct page *page = get_ksm_page(node, lock_it::yes);
    if (!page)
        return 0;   // stale: removed already
    int err;
    if (WARN_ON_ONCE(page_mapped(page))) {
        err = -EBUSY;
    } else {
        // Nothing maps it: it stays a KSM page without a node until freed.
        set_page_stable_node(page, nullptr);
        remove_node_from_stable_tree(node);
        err = 0;
    }
    unlock_page(page);
    put_page(page);
    return err;
}

static int remove_all_stable_nodes()
{
    int err = 0;
    while (struct rb_node *rb = one_stable_tree.rb_node) {
        struct stable_node *node = rb_entry(rb, struct stable_node, node);
        if (remove_stable_node(node)) {
            err = -EBUSY;
            break;  // a mapped page would be met again and again
        }
        cond_resched();
    }
    struct stable_node *node, *next;
    list_for_each_entry_safe(node, next, &migrate_nodes, list) {
        if (remove_stable_node(node))
            err = -EBUSY;
        cond_resched();
    }
    return err;
}

// Frees a slot whose mm exited or has nothing left to merge. Caller holds
// ksm_mmlist_lock, which is released here.
static void drop_slot_unlock(struct mm_slot *slot, bool hold_mmap_sem)
{
    struct mm_struct *mm = slot->mm;
    hlist_del(&slot->link);
    list_del(&slot->mm_list);
    spin_unlock(&ksm_mmlist_lock);
    free_mm_slot(slot);
    clear_bit(MMF_VM_MERGEABLE, &mm->flags);
    if (hold_mmap_sem)
        up_read(&mm->mmap_sem);
    mmdrop(mm);
}

// An unmerge that stopped part way leaves items of the pass in progress
// in the unstable tree, and the scan then starts a pass without counting
// one: the tree is reset while they still name it by the current number,
// and taking them out later would unlink them from the new tree, losing
// its members. They leave it now, while it is still theirs.
static void forget_unstable_items()
{
    spin_lock(&ksm_mmlist_lock);
    struct mm_slot *slot;
    list_for_each_entry(slot, &ksm_mm_head.mm_list, mm_list) {
        for (struct rmap_item *item = slot->rmap_list; item; item = item->rmap_list)
            if (item->address & UNSTABLE_FLAG)
                unstable_item_out(item);
    }
    spin_unlock(&ksm_mmlist_lock);
    one_unstable_tree = RB_ROOT;
}

static int unmerge_and_remove_all_rmap_items()
{
    int err = 0;
    spin_lock(&ksm_mmlist_lock);
    ksm_scan.mm_slot = list_entry(ksm_mm_head.mm_list.next, struct mm_slot, mm_list);
    spin_unlock(&ksm_mmlist_lock);

    for (struct mm_slot *slot = ksm_scan.mm_slot; slot != &ksm_mm_head;
         slot = ksm_scan.mm_slot) {
        struct mm_struct *mm = slot->mm;
        down_read(&mm->mmap_sem);
        for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
            if (ksm_test_exit(mm))
                break;
            if (!(vma->vm_flags & VM_MERGEABLE) || !vma->anon_vma)
                continue;
            err = unmerge_ksm_pages(vma, vma->vm_start, vma->vm_end);
            if (err) {
                up_read(&mm->mmap_sem);
                spin_lock(&ksm_mmlist_lock);
                ksm_scan.mm_slot = &ksm_mm_head;
                spin_unlock(&ksm_mmlist_lock);
                forget_unstable_items();
                return err;
            }
        }
        remove_trailing_rmap_items(slot, &slot->rmap_list);

        spin_lock(&ksm_mmlist_lock);
        ksm_scan.mm_slot = list_entry(slot->mm_list.next, struct mm_slot, mm_list);
        if (ksm_test_exit(mm)) {
            drop_slot_unlock(slot, true);
        } else {
            spin_unlock(&ksm_mmlist_lock);
            up_read(&mm->mmap_sem);
        }
    }
    // Every mapping was broken: the nodes left have unmapped pages.
    remove_all_stable_nodes();
    ksm_scan.seqnr = 0;
    return 0;
}

static u32 calc_checksum(struct page *page)
{
    void *addr = kmap_atomic(page);
    u32 checksum = jhash2((const u32 *)addr, PAGE_SIZE / 4, 17);
    kunmap_atomic(addr);
    return checksum;
}

static int memcmp_pages(struct page *page1, struct page *page2)
{
    char *addr1 = (char *)kmap_atomic(page1);
    char *addr2 = (char *)kmap_atomic(page2);
    int ret = memcmp(addr1, addr2, PAGE_SIZE);
    kunmap_atomic(addr2);
    kunmap_atomic(addr1);
    return ret;
}

static inline bool pages_identical(struct page *page1, struct page *page2)
{
    return !memcmp_pages(page1, page2);
}

// Makes the page's PTE in vma read-only and clean; *orig_pte gets the
// result. Fails while anybody but its mappings (and the swap cache) holds
// a reference: direct I/O may be writing it.
static int write_protect_page(struct vm_area_struct *vma, struct page *page, pte_t *orig_pte)
{
    struct mm_struct *mm = vma->vm_mm;
    unsigned long addr = page_address_in_vma(page, vma);
    if (addr == (unsigned long)-EFAULT)
        return -EFAULT;
    int err = -EFAULT;
    mmu_notifier_invalidate_range_start(mm, addr, addr + PAGE_SIZE);
    spinlock_t *ptl;
    pte_t *ptep = __page_check_address(page, mm, addr, &ptl, 0);
    if (ptep) {
        if (pte_write(*ptep) || pte_dirty(*ptep)) {
            int swapped = PageSwapCache(page);
            // Cleared first: no CPU can write it any more while the
            // references are counted.
            pte_t entry = ptep_clear_flush(vma, addr, ptep);
            if (page_mapcount(page) + 1 + swapped != page_count(page)) {
                set_pte_at(mm, addr, ptep, entry);
                goto out_unlock;
            }
            if (pte_dirty(entry))
                set_page_dirty(page);
            entry = pte_mkclean(pte_wrprotect(entry));
            set_pte_at_notify(mm, addr, ptep, entry);
        }
        *orig_pte = *ptep;
        err = 0;
out_unlock:
        pte_unmap_unlock(ptep, ptl);
    }
    mmu_notifier_invalidate_range_end(mm, addr, addr + PAGE_SIZE);
    return err;
}

// Points the PTE that maps page (as orig_pte) at kpage instead.
static int replace_page(struct vm_area_struct *vma, struct page *page, struct page *kpage,
                 pte_t orig_pte)
{
    struct mm_struct *mm = vma->vm_mm;
    unsigned long addr = page_address_in_vma(page, vma);
    if (addr == (unsigned long)-EFAULT)
        return -EFAULT;
    pmd_t *pmd = mm_find_pmd(mm, addr);
    if (!pmd)
        return -EFAULT;
    int err = -EFAULT;
    mmu_notifier_invalidate_range_start(mm, addr, addr + PAGE_SIZE);
    spinlock_t *ptl;
    pte_t *ptep = pte_offset_map_lock(mm, pmd, addr, &ptl);
    if (pte_same(*ptep, orig_pte)) {
        get_page(kpage);
        page_add_anon_rmap(kpage, vma, addr);
        ptep_clear_flush(vma, addr, ptep);
        set_pte_at_notify(mm, addr, ptep, mk_pte(kpage, vma->vm_page_prot));
        page_remove_rmap(page);
        if (!page_mapped(page))
            try_to_free_swap(page);
        put_page(page);
        err = 0;
    }
    pte_unmap_unlock(ptep, ptl);
    mmu_notifier_invalidate_range_end(mm, addr, addr + PAGE_SIZE);
    return err;
}

// Caller holds mmap_sem of the VMA's mm. kpage NULL makes page itself a
// KSM page without a node.
static int try_to_merge_one_page(struct vm_area_struct *vma, struct page *page,
                                 struct page *kpage)
{
    if (page == kpage)  // inherited by fork
        return 0;
    if (!(vma->vm_flags & VM_MERGEABLE) || !PageAnon(page))
        return -EFAULT;
    // Never wait for the lock: the page is tried again in a later pass.
    if (!trylock_page(page))
        return -EFAULT;
    int err = -EFAULT;
    pte_t orig_pte = __pte(0);
    if (write_protect_page(vma, page, &orig_pte) == 0) {
        if (!kpage) {
            set_page_stable_node(page, nullptr);
            mark_page_accessed(page);
            err = 0;
        } else if (pages_identical(page, kpage)) {
            err = replace_page(vma, page, kpage, orig_pte);
        }
    }
    if ((vma->vm_flags & VM_LOCKED) && kpage && !err) {
        munlock_vma_page(page);
        if (!PageMlocked(kpage)) {
            unlock_page(page);
            lock_page(kpage);
            mlock_vma_page(kpage);
            page = kpage;   // the one unlocked below
        }
    }
    unlock_page(page);
    return err;
}

static int try_to_merge_with_ksm_page(struct rmap_item *item, struct page *page,
                                      struct page *kpage)
{
    struct mm_struct *mm = item->mm;
    int err = -EFAULT;
    down_read(&mm->mmap_sem);
    if (ksm_test_exit(mm))
        goto out;
    {
        struct vm_area_struct *vma = find_vma(mm, item->address);
        if (!vma || vma->vm_start > item->address)
            goto out;
        err = try_to_merge_one_page(vma, page, kpage);
        if (err)
            goto out;
        // Out of the unstable tree; the walk finds the VMA through this.
        remove_rmap_item_from_tree(item);
        item->anon_vma = vma->anon_vma;
        get_anon_vma(vma->anon_vma);
    }
out:
    up_read(&mm->mmap_sem);
    return err;
}

// The merged page, or NULL.
static struct page *try_to_merge_two_pages(struct rmap_item *item, struct page *page,
                                    struct rmap_item *tree_item, struct page *tree_page)
{
    if (try_to_merge_with_ksm_page(item, page, nullptr))
        return nullptr;
    if (try_to_merge_with_ksm_page(tree_item, tree_page, page)) {
        break_cow(item);
        return nullptr;
    }
    return page;
}

// A KSM page with contents equal to page's, referenced, or NULL.
static struct page *stable_tree_search(struct page *page)
{
    struct stable_node *page_node = page_stable_node(page);
    if (page_node && page_node->head != &migrate_nodes) {
        get_page(page);
        return page;
    }
    struct rb_node *n = one_stable_tree.rb_node;
    while (n) {
        cond_resched();
        struct stable_node *node = rb_entry(n, struct stable_node, node);
        struct page *tree_page = get_ksm_page(node, lock_it::no);
        if (!tree_page)
            return nullptr;
        int ret = memcmp_pages(page, tree_page);
        put_page(tree_page);
        if (ret < 0) {
            n = n->rb_left;
        } else if (ret > 0) {
            n = n->rb_right;
        } else {
            // Locked once, so that a migration in progress sees the count.
            tree_page = get_ksm_page(node, lock_it::yes);
            if (!tree_page)
                return nullptr;
            unlock_page(tree_page);
            return tree_page;
        }
    }
    return nullptr;
}

// Links a new node for kpage (locked); NULL when the tree went stale or
// already holds an equal page.
static struct stable_node *stable_tree_insert(struct page *kpage)
{
    struct rb_node **link = &one_stable_tree.rb_node, *parent = nullptr;
    while (*link) {
        cond_resched();
        struct stable_node *node = rb_entry(*link, struct stable_node, node);
        struct page *tree_page = get_ksm_page(node, lock_it::no);
        if (!tree_page)
            return nullptr;
        int ret = memcmp_pages(kpage, tree_page);
        put_page(tree_page);
        parent = *link;
        if (ret < 0)
            link = &parent->rb_left;
        else if (ret > 0)
            link = &parent->rb_right;
        else
            return nullptr;
    }
    struct stable_node *node = alloc_stable_node();
    if (!node)
        return nullptr;
    INIT_HLIST_HEAD(&node->hlist);
    node->kpfn = page_to_pfn(kpage);
    set_page_stable_node(kpage, node);
    rb_link_node(&node->node, parent, link);
    rb_insert_color(&node->node, &one_stable_tree);
    return node;
}

// An equal item of the unstable tree (its page referenced in *tree_pagep),
// or NULL after inserting item.
static struct rmap_item *unstable_tree_search_insert(struct rmap_item *item, struct page *page,
                                              struct page **tree_pagep)
{
    struct rb_node **link = &one_unstable_tree.rb_node, *parent = nullptr;
    while (*link) {
        cond_resched();
        struct rmap_item *tree_item = rb_entry(*link, struct rmap_item, node);
        struct page *tree_page = get_mergeable_page(tree_item);
        if (!tree_page)
            return nullptr;
        // Forked: both items map this very page.
        if (page == tree_page) {
            put_page(tree_page);
            return nullptr;
        }
        int ret = memcmp_pages(page, tree_page);
        parent = *link;
        if (ret < 0) {
            put_page(tree_page);
            link = &parent->rb_left;
        } else if (ret > 0) {
            put_page(tree_page);
            link = &parent->rb_right;
        } else {
            *tree_pagep = tree_page;
            return tree_item;
        }
    }
    item->address |= UNSTABLE_FLAG;
    item->address |= (ksm_scan.seqnr & SEQNR_MASK);
    rb_link_node(&item->node, parent, link);
    rb_insert_color(&item->node, &one_unstable_tree);
    ksm_pages_unshared++;
    return nullptr;
}

// The node's page is locked.
static void stable_tree_append(struct rmap_item *item, struct stable_node *node)
{
    item->head = node;
    item->address |= STABLE_FLAG;
    hlist_add_head(&item->hlist, &node->hlist);
    if (item->hlist.next)
        ksm_pages_sharing++;
    else
        ksm_pages_shared++;
}

static void cmp_and_merge_page(struct page *page, struct rmap_item *item)
{
    struct stable_node *node = page_stable_node(page);
    if (node && node->head != &migrate_nodes && item->head == node &&
        (item->address & STABLE_FLAG))
        return;

    struct page *kpage = stable_tree_search(page);
    if (kpage == page && item->head == node && (item->address & STABLE_FLAG)) {
        put_page(kpage);
        return;
    }
    remove_rmap_item_from_tree(item);

    if (kpage) {
        if (!try_to_merge_with_ksm_page(item, page, kpage)) {
            lock_page(kpage);
            if (struct stable_node *kn = page_stable_node(kpage))
                stable_tree_append(item, kn);
            unlock_page(kpage);
        }
        put_page(kpage);
        return;
    }

    // A page that changes between passes is not worth a tree place.
    unsigned int checksum = calc_checksum(page);
    if (item->oldchecksum != checksum) {
        item->oldchecksum = checksum;
        return;
    }

    struct page *tree_page = nullptr;
    struct rmap_item *tree_item = unstable_tree_search_insert(item, page, &tree_page);
    if (!tree_item)
        return;
    kpage = try_to_merge_two_pages(item, page, tree_item, tree_page);
    put_page(tree_page);
    if (!kpage)
        return;
    // Both mappings are now the one page: it goes into the stable tree.
    lock_page(kpage);
    struct stable_node *kn = stable_tree_insert(kpage);
    if (kn) {
        stable_tree_append(tree_item, kn);
        stable_tree_append(item, kn);
    }
    unlock_page(kpage);
    if (!kn) {
        break_cow(tree_item);
        break_cow(item);
    }
}

static struct rmap_item *get_next_rmap_item(struct mm_slot *slot, struct rmap_item **rmap_list,
                                     unsigned long addr)
{
    while (*rmap_list) {
        struct rmap_item *item = *rmap_list;
        if ((item->address & PAGE_MASK) == addr)
            return item;
        if (item->address > addr)
            break;
        // Its page went away.
        *rmap_list = item->rmap_list;
        remove_rmap_item_from_tree(item);
        free_rmap_item(item);
    }
    struct rmap_item *item = alloc_rmap_item();
    if (item) {
        item->mm = slot->mm;
        item->address = addr;
        item->rmap_list = *rmap_list;
        *rmap_list = item;
    }
    return item;
}

static struct rmap_item *scan_get_next_rmap_item(struct page **page)
{
    if (list_empty(&ksm_mm_head.mm_list))
        return nullptr;
    struct mm_slot *slot = ksm_scan.mm_slot;
    if (slot == &ksm_mm_head) {
        // Pages waiting in the LRU add vectors carry a count that
        // prevents merging.
        lru_add_drain_all();
        one_unstable_tree = RB_ROOT;
        spin_lock(&ksm_mmlist_lock);
        slot = list_entry(slot->mm_list.next, struct mm_slot, mm_list);
        ksm_scan.mm_slot = slot;
        spin_unlock(&ksm_mmlist_lock);
        if (slot == &ksm_mm_head)
            return nullptr;
next_mm:
        ksm_scan.address = 0;
        ksm_scan.rmap_list = &slot->rmap_list;
    }

    {
        struct mm_struct *mm = slot->mm;
        down_read(&mm->mmap_sem);
        struct vm_area_struct *vma = nullptr;
        if (ksm_test_exit(mm))
            vma = nullptr;
        else
            vma = find_vma(mm, ksm_scan.address);

        for (; vma; vma = vma->vm_next) {
            if (!(vma->vm_flags & VM_MERGEABLE))
                continue;
            if (ksm_scan.address < vma->vm_start)
                ksm_scan.address = vma->vm_start;
            if (!vma->anon_vma)
                ksm_scan.address = vma->vm_end;

            while (ksm_scan.address < vma->vm_end) {
                if (ksm_test_exit(mm))
                    break;
                *page = ksm_follow_page(vma, ksm_scan.address, FOLL_GET);
                if (IS_ERR_OR_NULL(*page)) {
                    ksm_scan.address += PAGE_SIZE;
                    cond_resched();
                    continue;
                }
                if (PageAnon(*page)) {
                    struct rmap_item *item =
                        get_next_rmap_item(slot, ksm_scan.rmap_list, ksm_scan.address);
                    if (item) {
                        ksm_scan.rmap_list = &item->rmap_list;
                        ksm_scan.address += PAGE_SIZE;
                    } else {
                        put_page(*page);
                    }
                    up_read(&mm->mmap_sem);
                    return item;
                }
                put_page(*page);
                ksm_scan.address += PAGE_SIZE;
                cond_resched();
            }
        }

        if (ksm_test_exit(mm)) {
            ksm_scan.address = 0;
            ksm_scan.rmap_list = &slot->rmap_list;
        }
        // Items past the last page seen belong to pages that went.
        remove_trailing_rmap_items(slot, ksm_scan.rmap_list);

        spin_lock(&ksm_mmlist_lock);
        ksm_scan.mm_slot = list_entry(slot->mm_list.next, struct mm_slot, mm_list);
        if (ksm_scan.address == 0) {
            // Exited, or no mergeable area has any page left.
            drop_slot_unlock(slot, true);
        } else {
            spin_unlock(&ksm_mmlist_lock);
            up_read(&mm->mmap_sem);
        }
    }

    slot = ksm_scan.mm_slot;
    if (slot != &ksm_mm_head)
        goto next_mm;
    ksm_scan.seqnr++;
    return nullptr;
}

static void ksm_do_scan(unsigned int scan_npages)
{
    // A freeze waits for no more than the page in hand: a batch can be a
    // whole pass over every mergeable area.
    while (scan_npages-- && !kthread_should_stop() && !freezing(current)) {
        cond_resched();
        struct page *page;
        struct rmap_item *item = scan_get_next_rmap_item(&page);
        if (!item)
            return;
        cmp_and_merge_page(page, item);
        put_page(page);
    }
}

static bool ksmd_should_run()
{
    return (ksm_run & KSM_RUN_MERGE) && !list_empty(&ksm_mm_head.mm_list);
}

} // extern "C"

extern "C" {

static int ksm_scan_thread(void *nothing)
{
    set_freezable();
    set_user_nice(current, 5);
    while (!kthread_should_stop()) {
        mutex_lock(&ksm_thread_mutex);
        if (ksmd_should_run())
            ksm_do_scan(ksm_thread_pages_to_scan);
        mutex_unlock(&ksm_thread_mutex);
        try_to_freeze();
        if (ksmd_should_run())
            schedule_timeout_interruptible(msecs_to_jiffies(ksm_thread_sleep_millisecs));
        else
            wait_event_interruptible(ksm_thread_wait, ksmd_should_run() ||
                                     kthread_should_stop() || freezing(current));
    }
    return 0;
}

int ksm_madvise(struct vm_area_struct *vma, unsigned long start, unsigned long end, int advice,
                unsigned long *vm_flags)
{
    struct mm_struct *mm = vma->vm_mm;
    switch (advice) {
    case MADV_MERGEABLE:
        if (*vm_flags & (VM_MERGEABLE | VM_SHARED | VM_MAYSHARE | VM_PFNMAP | VM_IO |
                         VM_DONTEXPAND | VM_HUGETLB | VM_NONLINEAR | VM_MIXEDMAP))
            return 0;
        if (!test_bit(MMF_VM_MERGEABLE, &mm->flags)) {
            if (int err = __ksm_enter(mm); err)
                return err;
        }
        *vm_flags |= VM_MERGEABLE;
        break;
    case MADV_UNMERGEABLE:
        if (!(*vm_flags & VM_MERGEABLE))
            return 0;
        if (vma->anon_vma) {
            if (int err = unmerge_ksm_pages(vma, start, end); err)
                return err;
        }
        *vm_flags &= ~VM_MERGEABLE;
        break;
    default:
        break;
    }
    return 0;
}

int __ksm_enter(struct mm_struct *mm)
{
    struct mm_slot *slot = alloc_mm_slot();
    if (!slot)
        return -ENOMEM;
    spin_lock(&ksm_mmlist_lock);
    // Tested under the lock: ksmd may just be removing the last slot and
    // going to sleep, and only this wake-up brings it back.
    bool needs_wakeup = list_empty(&ksm_mm_head.mm_list);
    insert_to_mm_slots_hash(mm, slot);
    // Scanned last in the current pass: a fork that execs at once is gone
    // by then. While unmerging, at the tail so that the pass meets it.
    if (ksm_run & KSM_RUN_UNMERGE)
        list_add_tail(&slot->mm_list, &ksm_mm_head.mm_list);
    else
        list_add_tail(&slot->mm_list, &ksm_scan.mm_slot->mm_list);
    spin_unlock(&ksm_mmlist_lock);
    set_bit(MMF_VM_MERGEABLE, &mm->flags);
    atomic_inc(&mm->mm_count);
    if (needs_wakeup)
        wake_up_interruptible(&ksm_thread_wait);
    return 0;
}

void __ksm_exit(struct mm_struct *mm)
{
    bool easy_to_free = false;
    spin_lock(&ksm_mmlist_lock);
    struct mm_slot *slot = get_mm_slot(mm);
    if (slot && ksm_scan.mm_slot != slot) {
        if (!slot->rmap_list) {
            hlist_del(&slot->link);
            list_del(&slot->mm_list);
            easy_to_free = true;
        } else {
            // ksmd frees it with its items soon.
            list_move(&slot->mm_list, &ksm_scan.mm_slot->mm_list);
        }
    }
    spin_unlock(&ksm_mmlist_lock);

    if (easy_to_free) {
        free_mm_slot(slot);
        clear_bit(MMF_VM_MERGEABLE, &mm->flags);
        mmdrop(mm);
    } else if (slot) {
        // Waits for a break of copy-on-write that ksmd runs in this mm
        // before the page tables go.
        down_write(&mm->mmap_sem);
        up_write(&mm->mmap_sem);
    }
}

struct page *ksm_might_need_to_copy(struct page *page, struct vm_area_struct *vma,
                                    unsigned long address)
{
    struct anon_vma *anon_vma = page_anon_vma(page);
    if (PageKsm(page)) {
        if (page_stable_node(page) && !(ksm_run & KSM_RUN_UNMERGE))
            return page;
    } else if (!anon_vma) {
        return page;    // not anonymous
    } else if (vma->anon_vma && anon_vma->root == vma->anon_vma->root &&
               page->index == linear_page_index(vma, address)) {
        return page;
    }
    // The fault reports the error of a page that was never read.
    if (!PageUptodate(page))
        return page;
    struct page *new_page = alloc_page(GFP_HIGHUSER_MOVABLE);
    if (new_page) {
        copy_highpage(new_page, page);
        SetPageDirty(new_page);
        __SetPageUptodate(new_page);
        __SetPageLocked(new_page);
    }
    return new_page;
}

int rmap_walk_ksm(struct page *page, struct rmap_walk_control *rwc)
{
    struct stable_node *node = page_stable_node(page);
    if (!node)
        return UNMAP_AGAIN;
    int ret = UNMAP_AGAIN;
    // First the mappings of the merging mms, then those of their forks.
    for (int search_new_forks = 0; search_new_forks < 2; search_new_forks++) {
        struct rmap_item *item;
        hlist_for_each_entry(item, &node->hlist, hlist) {
            struct anon_vma *anon_vma = item->anon_vma;
            unsigned long addr = item->address & PAGE_MASK;
            anon_vma_lock_read(anon_vma);
            struct anon_vma_chain *vmac;
            anon_vma_interval_tree_foreach(vmac, &anon_vma->rb_root, 0, ULONG_MAX) {
                struct vm_area_struct *vma = vmac->vma;
                if (addr < vma->vm_start || addr >= vma->vm_end)
                    continue;
                if ((item->mm == vma->vm_mm) == (search_new_forks != 0))
                    continue;
                if (rwc->invalid_vma && rwc->invalid_vma(vma, rwc->arg))
                    continue;
                ret = rwc->rmap_one(page, vma, addr, rwc->arg);
                if (ret != UNMAP_AGAIN) {
                    anon_vma_unlock_read(anon_vma);
                    return ret;
                }
                if (rwc->done && rwc->done(page)) {
                    anon_vma_unlock_read(anon_vma);
                    return ret;
                }
            }
            anon_vma_unlock_read(anon_vma);
        }
    }
    return UNMAP_AGAIN;
}

void ksm_migrate_page(struct page *newpage, struct page *oldpage)
{
    if (struct stable_node *node = page_stable_node(newpage)) {
        node->kpfn = page_to_pfn(newpage);
        // Walkers of the node see the new frame before the old page stops
        // naming the node.
        smp_wmb();
        set_page_stable_node(oldpage, nullptr);
    }
}

// ---- /sys/kernel/mm/ksm ----

#define KSM_ATTR_RO(_name) static struct kobj_attribute _name##_attr = __ATTR_RO(_name)
#define KSM_ATTR(_name) \
    static struct kobj_attribute _name##_attr = __ATTR(_name, 0644, _name##_show, _name##_store)

static ssize_t sleep_millisecs_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
    return sprintf(buf, "%u\n", ksm_thread_sleep_millisecs);
}

// A decimal that fits an unsigned int, or -EINVAL with *to unchanged.
static ssize_t ksm_store_uint(const char *buf, size_t count, unsigned int *to)
{
    unsigned long v;
    if (kstrtoul(buf, 10, &v) || v > UINT_MAX)
        return -EINVAL;
    *to = (unsigned int)v;
    return (ssize_t)count;
}

static ssize_t sleep_millisecs_store(struct kobject *kobj, struct kobj_attribute *attr,
                                     const char *buf, size_t count)
{
    return ksm_store_uint(buf, count, &ksm_thread_sleep_millisecs);
}
KSM_ATTR(sleep_millisecs);

static ssize_t pages_to_scan_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
    return sprintf(buf, "%u\n", ksm_thread_pages_to_scan);
}

static ssize_t pages_to_scan_store(struct kobject *kobj, struct kobj_attribute *attr,
                                   const char *buf, size_t count)
{
    return ksm_store_uint(buf, count, &ksm_thread_pages_to_scan);
}
KSM_ATTR(pages_to_scan);

static ssize_t run_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
    return sprintf(buf, "%lu\n", ksm_run);
}

static ssize_t run_store(struct kobject *kobj, struct kobj_attribute *attr, const char *buf,
                         size_t count)
{
    unsigned long flags;
    if (kstrtoul(buf, 10, &flags) || flags > KSM_RUN_UNMERGE)
        return -EINVAL;
    ssize_t ret = (ssize_t)count;
    mutex_lock(&ksm_thread_mutex);
    if (ksm_run != flags) {
        ksm_run = flags;
        if (flags & KSM_RUN_UNMERGE) {
            // Unmerging allocates a page per mapping: the writer pays first.
            set_current_oom_origin();
            int err = unmerge_and_remove_all_rmap_items();
            clear_current_oom_origin();
            if (err) {
                ksm_run = KSM_RUN_STOP;
                ret = err;
            }
        }
    }
    mutex_unlock(&ksm_thread_mutex);
    if (flags & KSM_RUN_MERGE)
        wake_up_interruptible(&ksm_thread_wait);
    return ret;
}
KSM_ATTR(run);

static ssize_t pages_shared_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
    return sprintf(buf, "%lu\n", ksm_pages_shared);
}
KSM_ATTR_RO(pages_shared);

static ssize_t pages_sharing_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
    return sprintf(buf, "%lu\n", ksm_pages_sharing);
}
KSM_ATTR_RO(pages_sharing);

static ssize_t pages_unshared_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
    return sprintf(buf, "%lu\n", ksm_pages_unshared);
}
KSM_ATTR_RO(pages_unshared);

static ssize_t pages_volatile_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
    long ksm_pages_volatile = (long)(ksm_rmap_items - ksm_pages_shared - ksm_pages_sharing -
                                     ksm_pages_unshared);
    // The counters are read without the mutex.
    if (ksm_pages_volatile < 0)
        ksm_pages_volatile = 0;
    return sprintf(buf, "%ld\n", ksm_pages_volatile);
}
KSM_ATTR_RO(pages_volatile);

static ssize_t full_scans_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
    return sprintf(buf, "%lu\n", ksm_scan.seqnr);
}
KSM_ATTR_RO(full_scans);

static struct attribute *ksm_attrs[] = {
    &sleep_millisecs_attr.attr,
    &pages_to_scan_attr.attr,
    &run_attr.attr,
    &pages_shared_attr.attr,
    &pages_sharing_attr.attr,
    &pages_unshared_attr.attr,
    &pages_volatile_attr.attr,
    &full_scans_attr.attr,
    nullptr,
};

static const struct attribute_group ksm_attr_group = {
    .name = "ksm",
    .is_visible = nullptr,
    .attrs = ksm_attrs,
    .bin_attrs = nullptr,
};

static void ksm_slab_free(void)
{
    kmem_cache_destroy(mm_slot_cache);
    kmem_cache_destroy(stable_node_cache);
    kmem_cache_destroy(rmap_item_cache);
    mm_slot_cache = nullptr;
}

static int __init ksm_slab_init(void)
{
    rmap_item_cache = kmem_cache_create("ksm_rmap_item", sizeof(struct rmap_item),
                                        __alignof__(struct rmap_item), 0, nullptr);
    stable_node_cache = kmem_cache_create("ksm_stable_node", sizeof(struct stable_node),
                                          __alignof__(struct stable_node), 0, nullptr);
    mm_slot_cache = kmem_cache_create("ksm_mm_slot", sizeof(struct mm_slot),
                                      __alignof__(struct mm_slot), 0, nullptr);
    if (!rmap_item_cache || !stable_node_cache || !mm_slot_cache) {
        ksm_slab_free();
        return -ENOMEM;
    }
    return 0;
}

static int __init ksm_init(void)
{
    int err = ksm_slab_init();
    if (err)
        return err;
    struct task_struct *ksm_thread = kthread_run(ksm_scan_thread, nullptr, "ksmd");
    if (IS_ERR(ksm_thread)) {
        printk(KERN_ERR "ksm: creating kthread failed\n");
        err = (int)PTR_ERR(ksm_thread);
        goto out_free;
    }
    err = mm_kobj ? sysfs_create_group(mm_kobj, &ksm_attr_group) : -ENOMEM;
    if (err) {
        printk(KERN_ERR "ksm: register sysfs failed\n");
        kthread_stop(ksm_thread);
        goto out_free;
    }
    ksmd_task = ksm_thread;
    return 0;
out_free:
    ksm_slab_free();
    return err;
}
subsys_initcall(ksm_init);

} // extern "C"
