// Pages leaving the page cache: truncation (the pages must go), strict
// invalidation (report what stays) and best-effort invalidation (drop what
// is clean and idle now).
#include <tovra/memcontrol.h>
#include <tovra/buffer_head.h>
#include <tovra/fs.h>
#include <tovra/pagemap.h>
#include <tovra/writeback.h>
#include <tovra/backing-dev.h>
#include <tovra/pagevec.h>
#include <tovra/swap.h>
#include <tovra/vmstat.h>
#include <tovra/highmem.h>
#include <tovra/rmap.h>
#include <tovra/sched.h>
#include <tovra/string.h>
#include <tovra/export.h>
#include <tovra/bug.h>
#include <tovra/task_io_accounting_ops.h>

// Takes pages out of a file's page cache: truncation works on byte ranges, invalidation on
// inclusive page index ranges. Truncation zeroes the partly covered pages at the edges and passes
// whole pages to truncate_inode_page, which discards dirty data; invalidation refuses pages it
// cannot give up and reports through a count or an error code. The range walkers look pages up in
// pagevec batches, whose references keep the pages alive until pagevec_release. Removal runs under
// the page lock, where page->mapping is compared again because the page may have left the cache
// between lookup and lock.
extern "C" void do_invalidatepage(struct page *page, unsigned int offset, unsigned int length)
{
    struct address_space *mapping = page->mapping;
    if (mapping && mapping->a_ops && mapping->a_ops->invalidatepage) {
        mapping->a_ops->invalidatepage(page, offset, length);
        return;
    }
    block_invalidatepage(page, offset, length);
}

// Drops the dirty state without writing the page. The atomic test-and-clear lets one caller see
// the transition, so the counters below go down once even if callers race. A zero account_size
// skips the task's cancelled-write accounting.
extern "C" void cancel_dirty_page(struct page *page, unsigned int account_size)
{
    if (TestClearPageDirty(page)) {
        struct address_space *mapping = page->mapping;
        if (mapping && mapping_cap_account_dirty(mapping)) {
            dec_zone_page_state(page, NR_FILE_DIRTY);
            dec_bdi_stat(mapping->backing_dev_info, BDI_RECLAIMABLE);
            if (account_size)
                task_io_account_cancelled_write(account_size);
        }
    }
}
EXPORT_SYMBOL(cancel_dirty_page);

// Expects a locked page. Returns 0 once the page is deleted from the cache, or -EIO if it no
// longer belongs to this mapping. Dirty contents are thrown away.
extern "C" int truncate_inode_page(struct address_space *mapping, struct page *page)
{
    // The cast to loff_t comes before the shift, so a large index keeps its high bits where
    // pgoff_t is 32 bits wide.
    if (page_mapped(page))
        unmap_mapping_range(mapping, (loff_t)page->index << PAGE_CACHE_SHIFT, PAGE_CACHE_SIZE,
                            0);
    if (page->mapping != mapping)
        return -EIO;
    // Private data is detached while page->mapping is still set, because do_invalidatepage finds
    // the filesystem's hook through it.
    if (page_has_private(page))
        do_invalidatepage(page, 0, PAGE_CACHE_SIZE);
    // Must precede the deletion: cancel_dirty_page reads page->mapping to find the counters to
    // lower.
    cancel_dirty_page(page, PAGE_CACHE_SIZE);
    ClearPageMappedToDisk(page);
    delete_from_page_cache(page);
    return 0;
}

// Removes a page on behalf of an error handler, for regular files alone; other inode types get
// -EIO, and a page without a mapping gets -EINVAL.
extern "C" int generic_error_remove_page(struct address_space *mapping, struct page *page)
{
    if (!mapping)
        return -EINVAL;
    if (!S_ISREG(mapping->host->i_mode))
        return -EIO;
    return truncate_inode_page(mapping, page);
}
EXPORT_SYMBOL(generic_error_remove_page);

// Tries to drop one locked page without waiting for I/O or unmapping it. Returns 0 when the page
// is dirty, under writeback, mapped or otherwise still held, and nonzero when it was removed.
extern "C" int invalidate_inode_page(struct page *page)
{
    struct address_space *mapping = page_mapping(page);
    if (!mapping)
        return 0;
    if (PageDirty(page) || PageWriteback(page))
        return 0;
    if (page_mapped(page))
        return 0;
    // page_mapping() can return the swap address space for a swap cache page, whose page->mapping
    // differs; such a page is left alone.
    if (page->mapping != mapping)
        return 0;
    if (page_has_private(page) && !try_to_release_page(page, 0))
        return 0;
    // remove_mapping() checks the reference count and dirty bit again under its own lock, so a
    // page that gained a user since the tests above stays.
    return remove_mapping(mapping, page);
}

// Zeroes bytes from up to, but not including, to. Nothing may sleep between kmap_atomic and
// kunmap_atomic.
static void zero_page_range(struct page *page, unsigned int from, unsigned int to)
{
    void *kaddr = kmap_atomic(page);
    memset((char *)kaddr + from, 0, to - from);
    kunmap_atomic(kaddr);
}

// Removes bytes lstart to lend, both inclusive; lend == -1 means to the end of the file. It may
// sleep on page locks and writeback.
extern "C" void truncate_inode_pages_range(struct address_space *mapping, loff_t lstart,
                                           loff_t lend)
{
    if (mapping->nrpages == 0)
        return;

    // start and end bound the whole pages, end exclusive. With 4096-byte pages, lstart 5000 and
    // lend 20479 give partial_start 904, partial_end 0, start 2 and end 5: page 1 is zeroed from
    // byte 904 and pages 2 to 4 are removed.
    unsigned int partial_start = (unsigned int)(lstart & (PAGE_CACHE_SIZE - 1));
    unsigned int partial_end = (unsigned int)((lend + 1) & (PAGE_CACHE_SIZE - 1));
    pgoff_t start = (pgoff_t)((lstart + PAGE_CACHE_SIZE - 1) >> PAGE_CACHE_SHIFT);
    pgoff_t end = lend == -1 ? ~0UL : (pgoff_t)((lend + 1) >> PAGE_CACHE_SHIFT);
    struct pagevec pvec;
    pgoff_t index;

    // Pass 1: what can be taken without sleeping.
    pagevec_init(&pvec, 0);
    index = start;
    while (index < end &&
           pagevec_lookup(&pvec, mapping, index, min_t(pgoff_t, end - index, PAGEVEC_SIZE))) {
        // The group's counters change once per batch.
        mem_cgroup_uncharge_start();
        for (unsigned i = 0; i < pagevec_count(&pvec); i++) {
            struct page *page = pvec.pages[i];
            index = page->index;
            if (index >= end)
                break;
            // Pages that are locked or under writeback are skipped here and left to pass 2.
            if (!trylock_page(page))
                continue;
            if (PageWriteback(page)) {
                unlock_page(page);
                continue;
            }
            (void)truncate_inode_page(mapping, page);
            unlock_page(page);
        }
        pagevec_release(&pvec);
        mem_cgroup_uncharge_end();
        cond_resched();
        // A page at or beyond the end ends the pass; the next index could
        // wrap to 0.
        if (index >= end)
            break;
        index++;
    }

    if (partial_start) {
        // A nonzero partial_start means lstart was rounded up, so start is at least 1 and start -
        // 1 cannot wrap.
        struct page *page = find_lock_page(mapping, start - 1);
        if (page && !radix_tree_exception(page)) {
            unsigned int top = PAGE_CACHE_SIZE;
            // Bytes 100 to 199 give start 1, end 0 and partial_end 200, so page 0 is zeroed from
            // 100 to 200. Clearing partial_end then keeps the next block from zeroing bytes 0 to
            // 99 of the same page.
            if (start > end) {
                // The whole range lies inside this one page.
                top = partial_end;
                partial_end = 0;
            }
            // Waiting first keeps the zeroing from changing data that is still being written out.
            wait_on_page_writeback(page);
            zero_page_range(page, partial_start, top);
            if (page_has_private(page))
                do_invalidatepage(page, partial_start, top - partial_start);
            unlock_page(page);
            put_page(page);
        }
    }
    if (partial_end) {
        struct page *page = find_lock_page(mapping, end);
        if (page && !radix_tree_exception(page)) {
            wait_on_page_writeback(page);
            zero_page_range(page, 0, partial_end);
            if (page_has_private(page))
                do_invalidatepage(page, 0, partial_end);
            unlock_page(page);
            put_page(page);
        }
    }
    if (start >= end)
        return;

    // Pass 2: everything, sleeping for locks and writeback, until a scan
    // from the start finds nothing in range.
    index = start;
    for (;;) {
        cond_resched();
        if (!pagevec_lookup(&pvec, mapping, index, min_t(pgoff_t, end - index, PAGEVEC_SIZE))) {
            // An empty lookup that began at start proves the range empty. One that began later
            // shows just that the tail is empty, and pages may have been added behind the scan, so
            // it starts over.
            if (index == start)
                break;
            index = start;
            continue;
        }
        // The lookup limits the number of pages, not their indexes, so a sparse file can return
        // pages beyond end. If the first is already outside, nothing in range remains.
        if (index == start && pvec.pages[0]->index >= end) {
            pagevec_release(&pvec);
            break;
        }
        mem_cgroup_uncharge_start();
        for (unsigned i = 0; i < pagevec_count(&pvec); i++) {
            struct page *page = pvec.pages[i];
            index = page->index;
            if (index >= end) {
                // Past the range: scan again from its start rather than
                // walk the rest of the file (and wrap at its last index).
                index = start - 1;
                break;
            }
            lock_page(page);
            wait_on_page_writeback(page);
            (void)truncate_inode_page(mapping, page);
            unlock_page(page);
        }
        pagevec_release(&pvec);
        mem_cgroup_uncharge_end();
        index++;
    }
}
EXPORT_SYMBOL(truncate_inode_pages_range);

extern "C" void truncate_inode_pages(struct address_space *mapping, loff_t lstart)
{
    truncate_inode_pages_range(mapping, lstart, (loff_t)-1);
}
EXPORT_SYMBOL(truncate_inode_pages);

// Drops cached data beyond newsize. holebegin is rounded up, so the page containing the new end
// stays mapped while its tail is zeroed.
extern "C" void truncate_pagecache(struct inode *inode, loff_t newsize)
{
    struct address_space *mapping = inode->i_mapping;
    loff_t holebegin = (newsize + PAGE_CACHE_SIZE - 1) & ~(loff_t)(PAGE_CACHE_SIZE - 1);
    // Private copies made on write are unmapped too; the second pass catches
    // copies made while the pages were being removed.
    unmap_mapping_range(mapping, holebegin, 0, 1);
    truncate_inode_pages(mapping, newsize);
    unmap_mapping_range(mapping, holebegin, 0, 1);
}
EXPORT_SYMBOL(truncate_pagecache);

// The new size is published before pages are removed, so a fault beyond it sees the smaller file
// and does not bring the pages back.
extern "C" void truncate_setsize(struct inode *inode, loff_t newsize)
{
    i_size_write(inode, newsize);
    truncate_pagecache(inode, newsize);
}
EXPORT_SYMBOL(truncate_setsize);

// Hole punching: the file size is untouched. Rounding goes inward so that just whole pages are
// unmapped: bytes 5000 to 20479 with 4096-byte pages unmap 8192 to 20479, three pages. Partial
// edges stay mapped and are zeroed.
extern "C" void truncate_pagecache_range(struct inode *inode, loff_t lstart, loff_t lend)
{
    struct address_space *mapping = inode->i_mapping;
    loff_t unmap_start = (lstart + PAGE_CACHE_SIZE - 1) & ~(loff_t)(PAGE_CACHE_SIZE - 1);
    loff_t unmap_end = ((lend + 1) & ~(loff_t)(PAGE_CACHE_SIZE - 1)) - 1;
    // Private copies inside a punched hole stay.
    if (unmap_end > unmap_start)
        unmap_mapping_range(mapping, unmap_start, 1 + unmap_end - unmap_start, 0);
    truncate_inode_pages_range(mapping, lstart, lend);
}
EXPORT_SYMBOL(truncate_pagecache_range);

// Returns how many pages were dropped. end is inclusive, and busy pages are passed over without an
// error.
extern "C" unsigned long invalidate_mapping_pages(struct address_space *mapping, pgoff_t start,
                                                  pgoff_t end)
{
    struct pagevec pvec;
    pgoff_t index = start;
    unsigned long count = 0;

    pagevec_init(&pvec, 0);
    // Adding 1 after the min keeps the batch size from wrapping to 0 when index is 0 and end is
    // ~0UL.
    while (index <= end &&
           pagevec_lookup(&pvec, mapping, index, min_t(pgoff_t, end - index, PAGEVEC_SIZE - 1) + 1)) {
        for (unsigned i = 0; i < pagevec_count(&pvec); i++) {
            struct page *page = pvec.pages[i];
            index = page->index;
            if (index > end)
                break;
            if (!trylock_page(page))
                continue;
            int ret = invalidate_inode_page(page);
            unlock_page(page);
            // Not dropped: a hint that it is no longer wanted.
            if (!ret)
                deactivate_page(page);
            count += (unsigned long)ret;
        }
        pagevec_release(&pvec);
        cond_resched();
        // Without this stop, index++ would wrap to 0 and the scan would begin again.
        if (index == ~0UL)
            break;
        index++;
    }
    return count;
}
EXPORT_SYMBOL(invalidate_mapping_pages);

// 1 when the page left the cache.
static int invalidate_complete_page2(struct address_space *mapping, struct page *page)
{
    if (page->mapping != mapping)
        return 0;
    // GFP_KERNEL lets the release sleep, unlike the zero mask in invalidate_inode_page.
    if (page_has_private(page) && !try_to_release_page(page, GFP_KERNEL))
        return 0;
    {
        spin_guard g(&mapping->tree_lock);
        // The page may have been dirtied again since it was laundered. Removing it now would lose
        // that data, so it stays and the caller reports -EBUSY.
        if (PageDirty(page))
            return 0;
        BUG_ON(page_has_private(page));
        __delete_from_page_cache(page);
    }
    mem_cgroup_uncharge_cache_page(page);
    if (mapping->a_ops && mapping->a_ops->freepage)
        mapping->a_ops->freepage(page);
    // Drops the reference the page cache held; the caller's pagevec still holds its own, so the
    // page remains valid for unlock_page.
    put_page(page);
    return 1;
}

// Lets the filesystem write back a dirty page while it stays locked. Without a launder_page hook
// this returns 0 and the page stays dirty, which invalidate_complete_page2 then refuses.
static int do_launder_page(struct address_space *mapping, struct page *page)
{
    if (!PageDirty(page))
        return 0;
    if (page->mapping != mapping || !mapping->a_ops || !mapping->a_ops->launder_page)
        return 0;
    return mapping->a_ops->launder_page(page);
}

// Waits for locks and writeback and unmaps pages as needed. A failure does not stop the walk: the
// remaining pages are still tried, and the last error seen is returned, or 0 if there was none.
extern "C" int invalidate_inode_pages2_range(struct address_space *mapping, pgoff_t start,
                                             pgoff_t end)
{
    struct pagevec pvec;
    pgoff_t index = start;
    int ret = 0;
    bool did_range_unmap = false;

    pagevec_init(&pvec, 0);
    while (index <= end &&
           pagevec_lookup(&pvec, mapping, index, min_t(pgoff_t, end - index, PAGEVEC_SIZE - 1) + 1)) {
        mem_cgroup_uncharge_start();
        for (unsigned i = 0; i < pagevec_count(&pvec); i++) {
            struct page *page = pvec.pages[i];
            index = page->index;
            if (index > end)
                break;
            lock_page(page);
            if (page->mapping != mapping) {
                unlock_page(page);
                continue;
            }
            wait_on_page_writeback(page);
            if (page_mapped(page)) {
                // The first mapped page triggers one unmap from its index through end, which
                // spares later pages a call each. Pages faulted in again afterwards are unmapped
                // singly.
                if (!did_range_unmap) {
                    // The rest of the range in one call.
                    unmap_mapping_range(mapping, (loff_t)index << PAGE_CACHE_SHIFT,
                                        (loff_t)(end - index + 1) << PAGE_CACHE_SHIFT, 0);
                    did_range_unmap = true;
                } else {
                    unmap_mapping_range(mapping, (loff_t)index << PAGE_CACHE_SHIFT,
                                        PAGE_CACHE_SIZE, 0);
                }
            }
            BUG_ON(page_mapped(page));
            int ret2 = do_launder_page(mapping, page);
            // Removal is tried after a successful launder; a launder error is kept as it is
            // instead of becoming -EBUSY.
            if (ret2 == 0 && !invalidate_complete_page2(mapping, page))
                ret2 = -EBUSY;
            if (ret2 < 0)
                ret = ret2;
            unlock_page(page);
        }
        pagevec_release(&pvec);
        mem_cgroup_uncharge_end();
        cond_resched();
        if (index == ~0UL)
            break;
        index++;
    }
    return ret;
}
EXPORT_SYMBOL(invalidate_inode_pages2_range);

extern "C" int invalidate_inode_pages2(struct address_space *mapping)
{
    return invalidate_inode_pages2_range(mapping, 0, ~0UL);
}
EXPORT_SYMBOL(invalidate_inode_pages2);
