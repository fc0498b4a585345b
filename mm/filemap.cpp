// The page cache: lockless lookup, insertion and removal of file pages, the
// page lock and page bit waits on the zones' hashed wait tables, writeback
// of byte ranges and the latched asynchronous write errors.
#include <tovra/memcontrol.h>
#include <tovra/buffer_head.h>
#include <tovra/fs.h>
#include <tovra/pagemap.h>
#include <tovra/writeback.h>
#include <tovra/backing-dev.h>
#include <tovra/pagevec.h>
#include <tovra/swap.h>
#include <tovra/vmstat.h>
#include <tovra/hash.h>
#include <tovra/sched.h>
#include <tovra/rmap.h>
#include <tovra/export.h>
#include <tovra/bug.h>
#include <trace/events/filemap.h>

// Only the allocation-behaviour bits of a caller's mask reach the tree.
static constexpr gfp_t cache_reclaim_mask = 0x13ef0;

// ---------------------------------------------------------------------------
// Lockless lookup

// Takes a reference on the page a slot holds, unless the page is being
// freed. Returns the page (referenced), nullptr for an empty slot, or the
// exceptional or retry entry itself.
static void *slot_get_page(void **slot)
{
    for (;;) {
        void *entry = radix_tree_deref_slot(slot);
        if (!entry || radix_tree_exception(entry))
            return entry;
        struct page *page = (struct page *)entry;
        if (!get_page_unless_zero(page))
            continue;
        // The slot may have been reused between the read and the reference.
        if (unlikely(entry != *slot)) {
            put_page(page);
            continue;
        }
        return page;
    }
}

extern "C" struct page *find_get_page(struct address_space *mapping, pgoff_t offset)
{
    rcu_read_lock();
    void *entry;
    for (;;) {
        void **slot = radix_tree_lookup_slot(&mapping->page_tree, offset);
        if (!slot) {
            entry = nullptr;
            break;
        }
        entry = slot_get_page(slot);
        if (entry && radix_tree_deref_retry(entry))
            continue;
        break;
    }
    rcu_read_unlock();
    return (struct page *)entry;
}
EXPORT_SYMBOL(find_get_page);

extern "C" struct page *find_lock_page(struct address_space *mapping, pgoff_t offset)
{
    for (;;) {
        struct page *page = find_get_page(mapping, offset);
        if (!page || radix_tree_exception(page))
            return page;
        lock_page(page);
        // Truncated while this task slept for the lock.
        if (likely(page->mapping == mapping)) {
            BUG_ON(page->index != offset);
            return page;
        }
        unlock_page(page);
        put_page(page);
    }
}
EXPORT_SYMBOL(find_lock_page);

static struct page *page_cache_alloc(gfp_t gfp)
{
    return alloc_pages(gfp, 0);
}

extern "C" struct page *find_or_create_page(struct address_space *mapping, pgoff_t index,
                                            gfp_t gfp_mask)
{
    for (;;) {
        struct page *page = find_lock_page(mapping, index);
        if (page)
            return page;
        page = page_cache_alloc(gfp_mask);
        if (!page)
            return nullptr;
        int err = add_to_page_cache_lru(page, mapping, index, gfp_mask & cache_reclaim_mask);
        if (likely(!err))
            return page;
        put_page(page);
        if (err != -EEXIST)
            return nullptr;
    }
}
EXPORT_SYMBOL(find_or_create_page);

extern "C" struct page *grab_cache_page_nowait(struct address_space *mapping, pgoff_t index)
{
    struct page *page = find_get_page(mapping, index);
    if (page) {
        if (radix_tree_exception(page))
            return nullptr;
        if (trylock_page(page)) {
            if (page->mapping == mapping)
                return page;
            unlock_page(page);
        }
        put_page(page);
        return nullptr;
    }
    page = page_cache_alloc(mapping_gfp_mask(mapping) & ~__GFP_FS);
    if (page && add_to_page_cache_lru(page, mapping, index, GFP_NOFS)) {
        put_page(page);
        page = nullptr;
    }
    return page;
}
EXPORT_SYMBOL(grab_cache_page_nowait);

extern "C" struct page *grab_cache_page_write_begin(struct address_space *mapping,
                                                    pgoff_t index, unsigned flags)
{
    gfp_t gfp_mask = mapping_gfp_mask(mapping);
    if (mapping_cap_account_dirty(mapping))
        gfp_mask |= __GFP_WRITE;
    gfp_t gfp_notmask = (flags & AOP_FLAG_NOFS) ? __GFP_FS : 0;
    for (;;) {
        struct page *page = find_lock_page(mapping, index);
        if (page && !radix_tree_exception(page)) {
            wait_for_stable_page(page);
            return page;
        }
        if (page)
            return nullptr;
        page = page_cache_alloc(gfp_mask & ~gfp_notmask);
        if (!page)
            return nullptr;
        int err = add_to_page_cache_lru(page, mapping, index, GFP_KERNEL & ~gfp_notmask);
        if (likely(!err)) {
            wait_for_stable_page(page);
            return page;
        }
        put_page(page);
        if (err != -EEXIST)
            return nullptr;
    }
}
EXPORT_SYMBOL(grab_cache_page_write_begin);

// The walk behind the gang lookups. flags: radix-tree iteration flags.
// contig: also stop at a page that left the mapping or moved.
static unsigned gang_lookup(struct address_space *mapping, pgoff_t start, unsigned flags,
                            unsigned nr_pages, struct page **pages, pgoff_t *last_index)
{
    if (!nr_pages)
        return 0;
    unsigned ret;
    const bool contig = flags & RADIX_TREE_ITER_CONTIG;
    rcu_read_lock();
restart:
    ret = 0;
    {
        struct radix_tree_iter iter;
        void **slot;
        radix_tree_for_each_chunk(slot, &mapping->page_tree, &iter, start, flags)
        radix_tree_for_each_chunk_slot(slot, &iter, flags) {
            struct page *page = (struct page *)slot_get_page(slot);
            if (unlikely(!page)) {
                if (contig)
                    goto done;
                continue;
            }
            if (radix_tree_exception(page)) {
                if (radix_tree_deref_retry(page)) {
                    // Only the root can be reshaped under a reader at index 0.
                    WARN_ON(!contig && !(flags & RADIX_TREE_ITER_TAGGED) && iter.index);
                    while (ret)
                        put_page(pages[--ret]);
                    goto restart;
                }
                // A tmpfs swap entry: skipped by gang lookups.
                if (contig)
                    goto done;
                continue;
            }
            if (contig && (page->mapping == nullptr || page->index != iter.index)) {
                put_page(page);
                goto done;
            }
            pages[ret] = page;
            if (last_index)
                *last_index = page->index;
            if (++ret == nr_pages)
                goto done;
        }
    }
done:
    rcu_read_unlock();
    return ret;
}

extern "C" unsigned find_get_pages(struct address_space *mapping, pgoff_t start,
                                   unsigned int nr_pages, struct page **pages)
{
    return gang_lookup(mapping, start, 0, nr_pages, pages, nullptr);
}
EXPORT_SYMBOL(find_get_pages);

extern "C" unsigned find_get_pages_contig(struct address_space *mapping, pgoff_t index,
                                          unsigned int nr_pages, struct page **pages)
{
    return gang_lookup(mapping, index, RADIX_TREE_ITER_CONTIG, nr_pages, pages, nullptr);
}
EXPORT_SYMBOL(find_get_pages_contig);

extern "C" unsigned find_get_pages_tag(struct address_space *mapping, pgoff_t *index, int tag,
                                       unsigned int nr_pages, struct page **pages)
{
    pgoff_t last = 0;
    unsigned ret = gang_lookup(mapping, *index, RADIX_TREE_ITER_TAGGED | (unsigned)tag,
                               nr_pages, pages, &last);
    if (ret)
        *index = last + 1;
    return ret;
}
EXPORT_SYMBOL(find_get_pages_tag);

extern "C" unsigned pagevec_lookup(struct pagevec *pvec, struct address_space *mapping,
                                   pgoff_t start, unsigned nr_pages)
{
    pvec->nr = find_get_pages(mapping, start, nr_pages, pvec->pages);
    return pagevec_count(pvec);
}
EXPORT_SYMBOL(pagevec_lookup);

extern "C" unsigned pagevec_lookup_tag(struct pagevec *pvec, struct address_space *mapping,
                                       pgoff_t *index, int tag, unsigned nr_pages)
{
    pvec->nr = find_get_pages_tag(mapping, index, tag, nr_pages, pvec->pages);
    return pagevec_count(pvec);
}
EXPORT_SYMBOL(pagevec_lookup_tag);

// ---------------------------------------------------------------------------
// Insertion and removal

extern "C" int add_to_page_cache_locked(struct page *page, struct address_space *mapping,
                                        pgoff_t offset, gfp_t gfp_mask)
{
    BUG_ON(!PageLocked(page));
    int error = mem_cgroup_cache_charge(page, current->mm, gfp_mask & GFP_RECLAIM_MASK);
    if (error)
        return error;
    get_page(page);
    page->mapping = mapping;
    page->index = offset;

    {
        spin_guard g(&mapping->tree_lock);
        error = radix_tree_insert(&mapping->page_tree, offset, page);
        if (likely(!error)) {
            mapping->nrpages++;
            __inc_zone_page_state(page, NR_FILE_PAGES);
        }
    }
    if (likely(!error))
        trace_mm_filemap_add_to_page_cache(page);
    if (unlikely(error)) {
        page->mapping = nullptr;
        mem_cgroup_uncharge_cache_page(page);
        // The caller's reference keeps the page alive.
        put_page(page);
    }
    return error;
}
EXPORT_SYMBOL(add_to_page_cache_locked);

extern "C" int add_to_page_cache_lru(struct page *page, struct address_space *mapping,
                                     pgoff_t offset, gfp_t gfp_mask)
{
    // Nobody else sees the page yet: no atomic operation needed.
    __SetPageLocked(page);
    int ret = add_to_page_cache_locked(page, mapping, offset, gfp_mask);
    if (unlikely(ret)) {
        __ClearPageLocked(page);
        return ret;
    }
    ClearPageActive(page);
    __lru_cache_add(page);
    return 0;
}
EXPORT_SYMBOL(add_to_page_cache_lru);

// tree_lock and the page lock held.
extern "C" void __delete_from_page_cache(struct page *page)
{
    struct address_space *mapping = page->mapping;
    trace_mm_filemap_delete_from_page_cache(page);
    radix_tree_delete(&mapping->page_tree, page->index);
    page->mapping = nullptr;
    // page->index stays: truncation continues from it.
    mapping->nrpages--;
    __dec_zone_page_state(page, NR_FILE_PAGES);
    if (PageSwapBacked(page))
        __dec_zone_page_state(page, NR_SHMEM);
    BUG_ON(page_mapped(page));
    // A file system may have re-dirtied the page after its dirty bit was
    // cancelled: its dirty accounting ends here.
    if (PageDirty(page) && mapping_cap_account_dirty(mapping)) {
        dec_zone_page_state(page, NR_FILE_DIRTY);
        dec_bdi_stat(mapping->backing_dev_info, BDI_RECLAIMABLE);
    }
}

extern "C" void delete_from_page_cache(struct page *page)
{
    struct address_space *mapping = page->mapping;
    BUG_ON(!PageLocked(page));
    void (*freepage)(struct page *) = mapping->a_ops ? mapping->a_ops->freepage : nullptr;
    {
        spin_guard g(&mapping->tree_lock);
        __delete_from_page_cache(page);
    }
    mem_cgroup_uncharge_cache_page(page);
    if (freepage)
        freepage(page);
    put_page(page);
}
EXPORT_SYMBOL(delete_from_page_cache);

extern "C" int replace_page_cache_page(struct page *old_page, struct page *new_page,
                                       gfp_t gfp_mask)
{
    BUG_ON(!PageLocked(old_page));
    BUG_ON(!PageLocked(new_page));
    BUG_ON(new_page->mapping);
    (void)gfp_mask;
    struct address_space *mapping = old_page->mapping;
    pgoff_t offset = old_page->index;
    void (*freepage)(struct page *) = mapping->a_ops ? mapping->a_ops->freepage : nullptr;

    get_page(new_page);
    new_page->mapping = mapping;
    new_page->index = offset;
    {
        spin_guard g(&mapping->tree_lock);
        // The slot is replaced in place: no node can be freed between the
        // removal and the insertion, so nothing here can fail.
        void **slot = radix_tree_lookup_slot(&mapping->page_tree, offset);
        BUG_ON(!slot || radix_tree_deref_slot_protected(slot) != old_page);
        radix_tree_replace_slot(slot, new_page);
        // The new page comes in untagged, as a fresh insertion would: a
        // dirty or writeback tag of the old one would describe it wrongly.
        for (unsigned tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
            radix_tree_tag_clear(&mapping->page_tree, offset, tag);
        old_page->mapping = nullptr;
        __dec_zone_page_state(old_page, NR_FILE_PAGES);
        if (PageSwapBacked(old_page))
            __dec_zone_page_state(old_page, NR_SHMEM);
        __inc_zone_page_state(new_page, NR_FILE_PAGES);
        if (PageSwapBacked(new_page))
            __inc_zone_page_state(new_page, NR_SHMEM);
    }
    mem_cgroup_replace_page_cache(old_page, new_page);
    if (freepage)
        freepage(old_page);
    put_page(old_page);
    return 0;
}
EXPORT_SYMBOL(replace_page_cache_page);

extern "C" int try_to_release_page(struct page *page, gfp_t gfp_mask)
{
    BUG_ON(!PageLocked(page));
    if (PageWriteback(page))
        return 0;
    struct address_space *mapping = page->mapping;
    if (mapping && mapping->a_ops && mapping->a_ops->releasepage)
        return mapping->a_ops->releasepage(page, gfp_mask);
    return try_to_free_buffers(page);
}
EXPORT_SYMBOL(try_to_release_page);

// ---------------------------------------------------------------------------
// Page lock and bit waits

extern "C" wait_queue_head_t *page_waitqueue(struct page *page)
{
    const struct zone *zone = page_zone(page);
    return &zone->wait_table[hash_ptr(page, (unsigned)zone->wait_table_bits)];
}

static inline void wake_up_page(struct page *page, int bit)
{
    __wake_up_bit(page_waitqueue(page), &page->flags, bit);
}

extern "C" int sleep_on_page(void *word)
{
    (void)word;
    io_schedule();
    return 0;
}

extern "C" int sleep_on_page_killable(void *word)
{
    sleep_on_page(word);
    return __fatal_signal_pending(current) ? -EINTR : 0;
}

extern "C" void wait_on_page_bit(struct page *page, int bit_nr)
{
    DEFINE_WAIT_BIT(wait, &page->flags, bit_nr);
    if (test_bit(bit_nr, &page->flags))
        __wait_on_bit(page_waitqueue(page), &wait, sleep_on_page, TASK_UNINTERRUPTIBLE);
}
EXPORT_SYMBOL(wait_on_page_bit);

extern "C" int wait_on_page_bit_killable(struct page *page, int bit_nr)
{
    DEFINE_WAIT_BIT(wait, &page->flags, bit_nr);
    if (!test_bit(bit_nr, &page->flags))
        return 0;
    return __wait_on_bit(page_waitqueue(page), &wait, sleep_on_page_killable, TASK_KILLABLE);
}

extern "C" void add_page_wait_queue(struct page *page, wait_queue_t *waiter)
{
    wait_queue_head_t *q = page_waitqueue(page);
    unsigned long flags;
    spin_lock_irqsave(&q->lock, flags);
    __add_wait_queue_tail(q, waiter);
    spin_unlock_irqrestore(&q->lock, flags);
}
EXPORT_SYMBOL(add_page_wait_queue);

extern "C" void unlock_page(struct page *page)
{
    BUG_ON(!PageLocked(page));
    clear_bit_unlock(PG_locked, &page->flags);
    smp_mb__after_atomic();
    wake_up_page(page, PG_locked);
}
EXPORT_SYMBOL(unlock_page);

extern "C" void end_page_writeback(struct page *page)
{
    if (TestClearPageReclaim(page))
        rotate_reclaimable_page(page);
    if (!test_clear_page_writeback(page))
        BUG();
    smp_mb__after_atomic();
    wake_up_page(page, PG_writeback);
}
EXPORT_SYMBOL(end_page_writeback);

extern "C" void __lock_page(struct page *page)
{
    DEFINE_WAIT_BIT(wait, &page->flags, PG_locked);
    __wait_on_bit_lock(page_waitqueue(page), &wait, sleep_on_page, TASK_UNINTERRUPTIBLE);
}
EXPORT_SYMBOL(__lock_page);

extern "C" int __lock_page_killable(struct page *page)
{
    DEFINE_WAIT_BIT(wait, &page->flags, PG_locked);
    return __wait_on_bit_lock(page_waitqueue(page), &wait, sleep_on_page_killable,
                              TASK_KILLABLE);
}
EXPORT_SYMBOL(__lock_page_killable);

extern "C" int __lock_page_or_retry(struct page *page, struct mm_struct *mm, unsigned int flags)
{
    if (flags & FAULT_FLAG_ALLOW_RETRY) {
        // With retry-nowait the caller keeps mmap_sem and retries later.
        if (flags & FAULT_FLAG_RETRY_NOWAIT)
            return 0;
        up_read(&mm->mmap_sem);
        if (flags & FAULT_FLAG_KILLABLE)
            (void)wait_on_page_bit_killable(page, PG_locked);
        else
            wait_on_page_locked(page);
        return 0;
    }
    if (flags & FAULT_FLAG_KILLABLE) {
        if (__lock_page_killable(page)) {
            up_read(&mm->mmap_sem);
            return 0;
        }
    } else {
        __lock_page(page);
    }
    return 1;
}

// ---------------------------------------------------------------------------
// Writeback of ranges and latched errors

extern "C" int filemap_check_errors(struct address_space *mapping)
{
    int ret = 0;
    if (test_and_clear_bit(AS_ENOSPC, &mapping->flags))
        ret = -ENOSPC;
    if (test_and_clear_bit(AS_EIO, &mapping->flags))
        ret = -EIO;
    return ret;
}
EXPORT_SYMBOL(filemap_check_errors);

extern "C" int __filemap_fdatawrite_range(struct address_space *mapping, loff_t start,
                                          loff_t end, int sync_mode)
{
    if (!mapping_cap_writeback_dirty(mapping))
        return 0;
    struct writeback_control wbc = {};
    wbc.nr_to_write = 0x7fffffff;
    wbc.range_start = start;
    wbc.range_end = end;
    wbc.sync_mode = (enum writeback_sync_modes)sync_mode;
    return do_writepages(mapping, &wbc);
}

static constexpr loff_t llong_max = 0x7fffffffffffffffLL;

extern "C" int filemap_fdatawrite(struct address_space *mapping)
{
    return __filemap_fdatawrite_range(mapping, 0, llong_max, WB_SYNC_ALL);
}
EXPORT_SYMBOL(filemap_fdatawrite);

extern "C" int filemap_flush(struct address_space *mapping)
{
    return __filemap_fdatawrite_range(mapping, 0, llong_max, WB_SYNC_NONE);
}
EXPORT_SYMBOL(filemap_flush);

extern "C" int filemap_fdatawrite_range(struct address_space *mapping, loff_t start, loff_t end)
{
    return __filemap_fdatawrite_range(mapping, start, end, WB_SYNC_ALL);
}
EXPORT_SYMBOL(filemap_fdatawrite_range);

extern "C" int filemap_fdatawait_range(struct address_space *mapping, loff_t start_byte,
                                       loff_t end_byte)
{
    pgoff_t index = (pgoff_t)(start_byte >> PAGE_CACHE_SHIFT);
    pgoff_t end = (pgoff_t)(end_byte >> PAGE_CACHE_SHIFT);
    int ret = 0;
    if (end_byte < start_byte)
        goto out;

    struct pagevec pvec;
    pagevec_init(&pvec, 0);
    while (index <= end) {
        unsigned nr = pagevec_lookup_tag(&pvec, mapping, &index, PAGECACHE_TAG_WRITEBACK,
                                         min_t(pgoff_t, end - index, PAGEVEC_SIZE - 1) + 1);
        if (!nr)
            break;
        for (unsigned i = 0; i < nr; i++) {
            struct page *page = pvec.pages[i];
            if (page->index > end)
                continue;
            wait_on_page_writeback(page);
            if (TestClearPageError(page))
                ret = -EIO;
        }
        pagevec_release(&pvec);
        cond_resched();
    }
out: {
        int ret2 = filemap_check_errors(mapping);
        if (!ret)
            ret = ret2;
    }
    return ret;
}
EXPORT_SYMBOL(filemap_fdatawait_range);

extern "C" int filemap_fdatawait(struct address_space *mapping)
{
    loff_t i_size = i_size_read(mapping->host);
    if (i_size == 0)
        return 0;
    return filemap_fdatawait_range(mapping, 0, i_size - 1);
}
EXPORT_SYMBOL(filemap_fdatawait);

extern "C" int filemap_write_and_wait_range(struct address_space *mapping, loff_t lstart,
                                            loff_t lend)
{
    int err = 0;
    if (mapping->nrpages) {
        err = __filemap_fdatawrite_range(mapping, lstart, lend, WB_SYNC_ALL);
        // Other errors (-ENOSPC) may come after a partial write: wait anyway.
        if (err != -EIO) {
            int err2 = filemap_fdatawait_range(mapping, lstart, lend);
            if (!err)
                err = err2;
        }
    } else {
        err = filemap_check_errors(mapping);
    }
    return err;
}
EXPORT_SYMBOL(filemap_write_and_wait_range);

extern "C" int filemap_write_and_wait(struct address_space *mapping)
{
    return filemap_write_and_wait_range(mapping, 0, llong_max);
}
EXPORT_SYMBOL(filemap_write_and_wait);
