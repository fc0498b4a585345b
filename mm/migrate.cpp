// Page migration. The old page stays locked for the whole move: its
// mappings become migration entries (faults on them wait for the lock), its
// cache slot is switched to the new page with the reference count frozen,
// the contents and state are copied, and the entries become mappings of the
// new page.
#include <tovra/memcontrol.h>
#include <tovra/migrate.h>
#include <tovra/balloon_compaction.h>
#include <tovra/mm.h>
#include <tovra/mm_inline.h>
#include <tovra/rmap.h>
#include <tovra/swap.h>
#include <tovra/swapops.h>
#include <tovra/ksm.h>
#include <tovra/pagemap.h>
#include <tovra/highmem.h>
#include <tovra/writeback.h>
#include <tovra/buffer_head.h>
#include <tovra/fs_mapping.h>
#include <tovra/vmstat.h>
#include <tovra/sched.h>
#include <tovra/gfp.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/radix-tree.h>
#include <tovra/spinlock.h>
#include <tovra/hugetlb.h>
#include <trace/events/migrate.h>

namespace {

// Passes over a list before pages that still fail transiently are left.
constexpr int migrate_passes = 10;

void dec_isolated(struct page *page)
{
    dec_zone_page_state(page, page_is_file_cache(page) ? NR_ISOLATED_FILE : NR_ISOLATED_ANON);
}

// The reference count goes from expected to 0 only if nobody else holds
// one; speculative page-cache lookups then fail and retry.
bool page_freeze_refs(struct page *page, int count)
{
    return atomic_cmpxchg(&page->_count, count, 0) == count;
}

void page_unfreeze_refs(struct page *page, int count)
{
    smp_wmb();
    atomic_set(&page->_count, count);
}

} // namespace

extern "C" {

// ---------------------------------------------------------------------------
// Restoring mappings

static int remove_migration_pte(struct page *newpage, struct vm_area_struct *vma,
                                unsigned long addr, void *old)
{
    struct mm_struct *mm = vma->vm_mm;
    spinlock_t *ptl;
    pte_t *ptep;
    bool huge = PageHuge(newpage);
    if (unlikely(huge)) {
        // A huge entry lies in the middle directory, under its own lock.
        ptep = huge_pte_offset(mm, addr);
        if (!ptep)
            return UNMAP_AGAIN;
        ptl = huge_pte_lock(page_hstate(newpage), mm, ptep);
    } else {
        pmd_t *pmd = mm_find_pmd(mm, addr);
        if (!pmd || pmd_large(*pmd))
            return UNMAP_AGAIN;
        ptep = pte_offset_map_lock(mm, pmd, addr, &ptl);
    }
    pte_t pte = *ptep;
    if (!is_swap_pte(pte))
        goto unlock;
    {
        swp_entry_t entry = pte_to_swp_entry(pte);
        if (!is_migration_entry(entry) || migration_entry_to_page(entry) != old)
            goto unlock;
        get_page(newpage);
        pte_t npte = pte_mkold(mk_pte(newpage, vma->vm_page_prot));
        if (pte_swp_soft_dirty(pte))
            npte = pte_mksoft_dirty(npte);
        if (is_write_migration_entry(entry) && (vma->vm_flags & VM_WRITE))
            npte = pte_mkwrite(npte);
        if (unlikely(huge)) {
            set_huge_pte_at(mm, addr, ptep, pte_set_flags(npte, _PAGE_PSE));
            if (PageAnon(newpage))
                hugepage_add_anon_rmap(newpage, vma, addr);
            else
                page_dup_rmap(newpage);     // file huge pages count in no statistic
        } else {
            set_pte_at(mm, addr, ptep, npte);
            if (PageAnon(newpage))
                page_add_anon_rmap(newpage, vma, addr);
            else
                page_add_file_rmap(newpage);
        }
        update_mmu_cache(vma, addr, ptep);
    }
unlock:
    if (unlikely(huge))
        spin_unlock(ptl);
    else
        pte_unmap_unlock(ptep, ptl);
    return UNMAP_AGAIN;
}

// Non-linear file regions: each at the address the page's index gives.
static int remove_linear_migration_ptes_from_nonlinear(struct page *page,
                                                       struct address_space *mapping,
                                                       void *arg)
{
    pgoff_t pgoff = page->index << (PAGE_CACHE_SHIFT - PAGE_SHIFT);
    struct vm_area_struct *vma;
    list_for_each_entry(vma, &mapping->i_mmap_nonlinear, shared.nonlinear) {
        unsigned long addr = vma->vm_start + ((pgoff - vma->vm_pgoff) << PAGE_SHIFT);
        if (addr >= vma->vm_start && addr < vma->vm_end)
            remove_migration_pte(page, vma, addr, arg);
    }
    return UNMAP_AGAIN;
}

void remove_migration_ptes(struct page *old, struct page *newpage)
{
    struct rmap_walk_control rwc = {};
    rwc.rmap_one = remove_migration_pte;
    rwc.arg = old;
    rwc.file_nonlinear = remove_linear_migration_ptes_from_nonlinear;
    rmap_walk(newpage, &rwc);
}

// ---------------------------------------------------------------------------
// Waiting on a migration entry

// ptl held, ptep mapped under it; both undone here.
static void migration_entry_wait_locked(pte_t *ptep, spinlock_t *ptl)
{
    pte_t pte = *ptep;
    if (!is_swap_pte(pte))
        goto out;
    {
        swp_entry_t entry = pte_to_swp_entry(pte);
        if (!is_migration_entry(entry))
            goto out;
        struct page *page = migration_entry_to_page(entry);
        // A page being freed (count 0) is not waited on: the entry is
        // about to go.
        if (!get_page_unless_zero(page))
            goto out;
        pte_unmap_unlock(ptep, ptl);
        wait_on_page_locked(page);
        put_page(page);
        return;
    }
out:
    pte_unmap_unlock(ptep, ptl);
}

// For entries outside page-table pages (huge entries in a middle
// directory, which lies in low memory).
void __migration_entry_wait(struct mm_struct *mm, pte_t *ptep, spinlock_t *ptl)
{
    spin_lock(ptl);
    pte_t pte = *ptep;
    if (is_swap_pte(pte) && is_migration_entry(pte_to_swp_entry(pte))) {
        struct page *page = migration_entry_to_page(pte_to_swp_entry(pte));
        if (get_page_unless_zero(page)) {
            spin_unlock(ptl);
            wait_on_page_locked(page);
            put_page(page);
            return;
        }
    }
    spin_unlock(ptl);
}

void migration_entry_wait(struct mm_struct *mm, pmd_t *pmd, unsigned long address)
{
    spinlock_t *ptl;
    pte_t *ptep = pte_offset_map_lock(mm, pmd, address, &ptl);
    migration_entry_wait_locked(ptep, ptl);
}

void migration_entry_wait_huge(struct vm_area_struct *vma, struct mm_struct *mm, pte_t *pte)
{
    __migration_entry_wait(mm, pte, huge_pte_lockptr(hstate_vma(vma), mm, pte));
}

// ---------------------------------------------------------------------------
// Switching the cache slot

// A reference on and the lock of every buffer of the ring; ASYNC only
// try-locks and takes nothing when one is busy.
static bool buffer_migrate_lock_buffers(struct buffer_head *head, enum migrate_mode mode);

int migrate_page_move_mapping(struct address_space *mapping, struct page *newpage,
                              struct page *page, struct buffer_head *head,
                              enum migrate_mode mode, int extra_count)
{
    if (!mapping) {
        // Anonymous and outside the swap cache: only the isolation's
        // reference (and the caller's extra ones) may be left.
        if (page_count(page) != 1 + extra_count)
            return -EAGAIN;
        return MIGRATEPAGE_SUCCESS;
    }
    int expected_count = 2 + extra_count + (page_has_private(page) ? 1 : 0);
    unsigned long index = PageSwapCache(page) ? page_private(page) : page->index;
    {
        spin_guard g(&mapping->tree_lock);
        void **pslot = radix_tree_lookup_slot(&mapping->page_tree, index);
        if (page_count(page) != expected_count || !pslot ||
            radix_tree_deref_slot_protected(pslot) != page)
            return -EAGAIN;
        if (!page_freeze_refs(page, expected_count))
            return -EAGAIN;
        // An asynchronous move must not sleep on a buffer lock later.
        if (mode == MIGRATE_ASYNC && head && !buffer_migrate_lock_buffers(head, mode)) {
            page_unfreeze_refs(page, expected_count);
            return -EAGAIN;
        }
        get_page(newpage);      // the cache's reference
        if (PageSwapCache(page)) {
            SetPageSwapCache(newpage);
            set_page_private(newpage, page_private(page));
        }
        radix_tree_replace_slot(pslot, newpage);
        // The cache's reference moved to the new page.
        page_unfreeze_refs(page, expected_count - 1);

        __dec_zone_page_state(page, NR_FILE_PAGES);
        __inc_zone_page_state(newpage, NR_FILE_PAGES);
        if (!PageSwapCache(page) && PageSwapBacked(page)) {
            __dec_zone_page_state(page, NR_SHMEM);
            __inc_zone_page_state(newpage, NR_SHMEM);
        }
    }
    return MIGRATEPAGE_SUCCESS;
}
EXPORT_SYMBOL(migrate_page_move_mapping);

int migrate_huge_page_move_mapping(struct address_space *mapping, struct page *newpage,
                                   struct page *page)
{
    int expected_count = 2 + (page_has_private(page) ? 1 : 0);
    spin_guard g(&mapping->tree_lock);
    void **pslot = radix_tree_lookup_slot(&mapping->page_tree, page->index);
    if (page_count(page) != expected_count || !pslot ||
        radix_tree_deref_slot_protected(pslot) != page)
        return -EAGAIN;
    if (!page_freeze_refs(page, expected_count))
        return -EAGAIN;
    get_page(newpage);
    radix_tree_replace_slot(pslot, newpage);
    page_unfreeze_refs(page, expected_count - 1);
    return MIGRATEPAGE_SUCCESS;
}

// ---------------------------------------------------------------------------
// Copying

// Page by page through atomic mappings, yielding between pages.
static void copy_huge_page(struct page *dst, struct page *src)
{
    unsigned long nr = 1UL << compound_order(src);
    for (unsigned long i = 0; i < nr; i++) {
        cond_resched();
        copy_highpage(dst + i, src + i);
    }
}

void migrate_page_copy(struct page *newpage, struct page *page)
{
    if (unlikely(PageHuge(page)))
        copy_huge_page(newpage, page);
    else
        copy_highpage(newpage, page);

    if (PageError(page))
        SetPageError(newpage);
    if (PageReferenced(page))
        SetPageReferenced(newpage);
    if (PageUptodate(page))
        SetPageUptodate(newpage);
    if (TestClearPageActive(page)) {
        SetPageActive(newpage);
    } else if (TestClearPageUnevictable(page)) {
        SetPageUnevictable(newpage);
    }
    if (PageChecked(page))
        SetPageChecked(newpage);
    if (PageMappedToDisk(page))
        SetPageMappedToDisk(newpage);

    if (PageDirty(page)) {
        clear_page_dirty_for_io(page);
        // A swap-backed page has no dirty accounting to follow the flag.
        if (PageSwapBacked(page))
            SetPageDirty(newpage);
        else
            __set_page_dirty_nobuffers(newpage);
    }

    if (TestClearPageMlocked(page)) {
        mod_zone_page_state(page_zone(page), NR_MLOCK, -1);
        SetPageMlocked(newpage);
        mod_zone_page_state(page_zone(newpage), NR_MLOCK, 1);
    }
    ksm_migrate_page(newpage, page);
    ClearPageSwapCache(page);
    ClearPagePrivate(page);
    set_page_private(page, 0);

    // A new page inherited under write-back ends it here.
    if (PageWriteback(newpage))
        end_page_writeback(newpage);
}
EXPORT_SYMBOL(migrate_page_copy);

// ---------------------------------------------------------------------------
// migratepage operations

int migrate_page(struct address_space *mapping, struct page *newpage, struct page *page,
                 enum migrate_mode mode)
{
    BUG_ON(PageWriteback(page));
    int rc = migrate_page_move_mapping(mapping, newpage, page, nullptr, mode, 0);
    if (rc != MIGRATEPAGE_SUCCESS)
        return rc;
    migrate_page_copy(newpage, page);
    return MIGRATEPAGE_SUCCESS;
}
EXPORT_SYMBOL(migrate_page);

static bool buffer_migrate_lock_buffers(struct buffer_head *head, enum migrate_mode mode)
{
    struct buffer_head *bh = head;
    if (mode != MIGRATE_ASYNC) {
        do {
            get_bh(bh);
            lock_buffer(bh);
            bh = bh->b_this_page;
        } while (bh != head);
        return true;
    }
    do {
        get_bh(bh);
        if (!trylock_buffer(bh)) {
            // Undo the ones taken before this one.
            put_bh(bh);
            for (struct buffer_head *failed = bh, *b = head; b != failed; b = b->b_this_page) {
                unlock_buffer(b);
                put_bh(b);
            }
            return false;
        }
        bh = bh->b_this_page;
    } while (bh != head);
    return true;
}

int buffer_migrate_page(struct address_space *mapping, struct page *newpage,
                        struct page *page, enum migrate_mode mode)
{
    if (!page_has_buffers(page))
        return migrate_page(mapping, newpage, page, mode);
    struct buffer_head *head = page_buffers(page);
    int rc = migrate_page_move_mapping(mapping, newpage, page, head, mode, 0);
    if (rc != MIGRATEPAGE_SUCCESS)
        return rc;
    // Asynchronous moves locked the buffers while switching the slot.
    if (mode != MIGRATE_ASYNC)
        BUG_ON(!buffer_migrate_lock_buffers(head, mode));

    ClearPagePrivate(page);
    set_page_private(newpage, page_private(page));
    set_page_private(page, 0);
    put_page(page);
    get_page(newpage);

    struct buffer_head *bh = head;
    do {
        set_bh_page(bh, newpage, bh_offset(bh));
        bh = bh->b_this_page;
    } while (bh != head);
    SetPagePrivate(newpage);

    migrate_page_copy(newpage, page);

    bh = head;
    do {
        unlock_buffer(bh);
        put_bh(bh);
        bh = bh->b_this_page;
    } while (bh != head);
    return MIGRATEPAGE_SUCCESS;
}
EXPORT_SYMBOL(buffer_migrate_page);

// A dirty page of a mapping without migratepage, in SYNC mode: written out
// and retried once clean.
static int writeout(struct address_space *mapping, struct page *page)
{
    if (!mapping->a_ops->writepage)
        return -EINVAL;
    if (!clear_page_dirty_for_io(page))
        return -EAGAIN;     // somebody else cleaned it
    // The page will be written while its mappings are back in place.
    remove_migration_ptes(page, page);
    struct writeback_control wbc = {};
    wbc.sync_mode = WB_SYNC_NONE;
    wbc.nr_to_write = 1;
    wbc.range_start = 0;
    wbc.range_end = LLONG_MAX;
    wbc.for_reclaim = 1;
    int rc = mapping->a_ops->writepage(page, &wbc);
    if (rc != AOP_WRITEPAGE_ACTIVATE)
        lock_page(page);    // writepage unlocked it
    return rc < 0 ? -EIO : -EAGAIN;
}

static int fallback_migrate_page(struct address_space *mapping, struct page *newpage,
                                 struct page *page, enum migrate_mode mode)
{
    if (PageDirty(page)) {
        if (mode != MIGRATE_SYNC)
            return -EBUSY;
        return writeout(mapping, page);
    }
    if (page_has_private(page) && !try_to_release_page(page, GFP_KERNEL))
        return -EAGAIN;
    return migrate_page(mapping, newpage, page, mode);
}

// Both pages locked by the caller's order: old first. remap: restore the
// mappings from migration entries afterwards.
static int move_to_new_page(struct page *newpage, struct page *page, bool remap,
                            enum migrate_mode mode)
{
    // Only the caller knows the new page: a lock on it is a bug.
    if (!trylock_page(newpage))
        BUG();
    newpage->index = page->index;
    newpage->mapping = page->mapping;
    if (PageSwapBacked(page))
        SetPageSwapBacked(newpage);

    struct address_space *mapping = page_mapping(page);
    int rc;
    if (!mapping)
        rc = migrate_page(mapping, newpage, page, mode);
    else if (mapping->a_ops->migratepage)
        rc = mapping->a_ops->migratepage(mapping, newpage, page, mode);
    else
        rc = fallback_migrate_page(mapping, newpage, page, mode);

    if (rc != MIGRATEPAGE_SUCCESS) {
        newpage->mapping = nullptr;
    } else {
        if (remap)
            remove_migration_ptes(page, newpage);
        page->mapping = nullptr;
    }
    unlock_page(newpage);
    return rc;
}

static int __unmap_and_move(struct page *page, struct page *newpage, bool force,
                            enum migrate_mode mode)
{
    int rc = -EAGAIN;
    bool remap_swapcache = true;
    struct anon_vma *anon_vma = nullptr;

    if (!trylock_page(page)) {
        // Compaction (PF_MEMALLOC) must not sleep on a page lock: the
        // holder may be waiting for memory itself.
        if (!force || mode == MIGRATE_ASYNC || (current->flags & PF_MEMALLOC))
            return rc;
        lock_page(page);
    }
    // The new page takes the old one's charge; the end settles which keeps it.
    struct mem_cgroup *mem;
    mem_cgroup_prepare_migration(page, newpage, &mem);

    if (PageWriteback(page)) {
        if (mode != MIGRATE_SYNC) {
            rc = -EBUSY;
            goto uncharge;
        }
        if (!force)
            goto uncharge;
        wait_on_page_writeback(page);
    }

    if (PageAnon(page) && !PageKsm(page)) {
        anon_vma = page_get_anon_vma(page);
        if (!anon_vma) {
            // The anon_vma may be gone with the last mapping: a swap-cache
            // page still moves, its mappings are swap entries anyway.
            if (!PageSwapCache(page))
                goto uncharge;
            remap_swapcache = false;
        }
    }

    if (unlikely(balloon_page_movable(page) || isolated_balloon_page(page))) {
        rc = balloon_page_migrate(newpage, page, mode);
        goto uncharge;
    }

    if (!page->mapping) {
        // Buffers left behind on a page that left its mapping.
        if (page_has_private(page)) {
            try_to_free_buffers(page);
            goto drop_anon;
        }
        goto skip_unmap;
    }

    try_to_unmap(page, (enum ttu_flags)(TTU_MIGRATION | TTU_IGNORE_MLOCK | TTU_IGNORE_ACCESS));
skip_unmap:
    if (!page_mapped(page))
        rc = move_to_new_page(newpage, page, remap_swapcache, mode);
    if (rc && remap_swapcache)
        remove_migration_ptes(page, page);
drop_anon:
    if (anon_vma)
        put_anon_vma(anon_vma);
uncharge:
    mem_cgroup_end_migration(mem, page, newpage,
                             (rc == MIGRATEPAGE_SUCCESS || rc == MIGRATEPAGE_BALLOON_SUCCESS));
    unlock_page(page);
    return rc;
}

static int unmap_and_move(new_page_t get_new_page, unsigned long private_data,
                          struct page *page, bool force, enum migrate_mode mode)
{
    int *result = nullptr;
    struct page *newpage = get_new_page(page, private_data, &result);
    if (!newpage)
        return -ENOMEM;

    int rc = MIGRATEPAGE_SUCCESS;
    if (page_count(page) == 1)
        goto out;   // freed meanwhile: nothing to copy

    rc = __unmap_and_move(page, newpage, force, mode);
    if (unlikely(rc == MIGRATEPAGE_BALLOON_SUCCESS)) {
        // The new page belongs to the balloon now; the old one is free.
        dec_isolated(page);
        page->mapping = nullptr;
        put_page(page);
        __free_page(page);
        // The balloon took its own reference on the new page: ours goes,
        // or the page would never look movable again.
        put_page(newpage);
        return rc;
    }
out:
    if (rc != -EAGAIN) {
        list_del(&page->lru);
        dec_isolated(page);
        putback_lru_page(page);     // a moved page has no users left: freed
    }
    putback_lru_page(newpage);      // an unused target is freed
    if (result)
        *result = rc;
    return rc;
}

// Huge pages cannot be moved on this machine: back to their pool, for good.
static int unmap_and_move_huge_page(struct page *hpage)
{
    putback_active_hugepage(hpage);
    return -ENOSYS;
}

int migrate_pages(struct list_head *from, new_page_t get_new_page, unsigned long private_data,
                  enum migrate_mode mode, int reason)
{
    int retry = 1;
    int nr_failed = 0;
    int nr_succeeded = 0;
    int rc = 0;
    bool swapwrite = current->flags & PF_SWAPWRITE;
    if (!swapwrite)
        current->flags |= PF_SWAPWRITE;

    for (int pass = 0; pass < migrate_passes && retry; pass++) {
        retry = 0;
        struct page *page, *page2;
        list_for_each_entry_safe(page, page2, from, lru) {
            cond_resched();
            if (PageHuge(page))
                rc = unmap_and_move_huge_page(page);
            else
                rc = unmap_and_move(get_new_page, private_data, page, pass > 2, mode);
            switch (rc) {
            case -ENOMEM:
                goto out;
            case -EAGAIN:
                retry++;
                break;
            case MIGRATEPAGE_SUCCESS:
            case MIGRATEPAGE_BALLOON_SUCCESS:
                nr_succeeded++;
                break;
            default:
                // Permanent: the page is back on its LRU list (or pool).
                nr_failed++;
                break;
            }
        }
    }
    rc = nr_failed + retry;
out:
    if (nr_succeeded)
        count_vm_events(PGMIGRATE_SUCCESS, nr_succeeded);
    if (nr_failed)
        count_vm_events(PGMIGRATE_FAIL, nr_failed);
    trace_mm_migrate_pages(nr_succeeded, nr_failed, mode, reason);
    if (!swapwrite)
        current->flags &= ~PF_SWAPWRITE;
    return rc;
}

void putback_movable_pages(struct list_head *l)
{
    struct page *page, *page2;
    list_for_each_entry_safe(page, page2, l, lru) {
        // Huge pages are not counted as isolated; the pool's lock guards
        // their link.
        if (unlikely(PageHuge(page))) {
            putback_active_hugepage(page);
            continue;
        }
        list_del(&page->lru);
        dec_isolated(page);
        if (unlikely(isolated_balloon_page(page)))
            balloon_page_putback(page);
        else
            putback_lru_page(page);
    }
}

int migrate_prep(void)
{
    lru_add_drain_all();
    return 0;
}

int migrate_prep_local(void)
{
    lru_add_drain();
    return 0;
}

} // extern "C"
