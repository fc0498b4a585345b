// Dirty and writeback state of page-cache pages, the generic loop that
// writes a mapping's dirty pages, and the dirty-page tunables.
#include <tovra/buffer_head.h>
#include <tovra/sysctl.h>
#include <tovra/fs.h>
#include <tovra/pagemap.h>
#include <tovra/writeback.h>
#include <tovra/backing-dev.h>
#include <tovra/pagevec.h>
#include <tovra/swap.h>
#include <tovra/vmstat.h>
#include <tovra/rmap.h>
#include <tovra/sched.h>
#include <tovra/export.h>
#include <tovra/bug.h>

int dirty_background_ratio = 10;
unsigned long dirty_background_bytes;
int vm_dirty_ratio = 20;
unsigned long vm_dirty_bytes;
unsigned int dirty_writeback_interval = 5 * 100;
unsigned int dirty_expire_interval = 30 * 100;
int laptop_mode;

// Each limit is a ratio or a size: a successful write of one clears the
// other. FIXME(#33): the foreground pair also recomputes the
// rate limit once it exists.
extern "C" int dirty_background_ratio_handler(struct ctl_table *table, int write,
                                              user_ptr<void> buffer, size_t *lenp, loff_t *ppos)
{
    int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
    if (ret == 0 && write)
        WRITE_ONCE(dirty_background_bytes, 0UL);
    return ret;
}

extern "C" int dirty_background_bytes_handler(struct ctl_table *table, int write,
                                              user_ptr<void> buffer, size_t *lenp, loff_t *ppos)
{
    int ret = proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
    if (ret == 0 && write)
        WRITE_ONCE(dirty_background_ratio, 0);
    return ret;
}

extern "C" int dirty_ratio_handler(struct ctl_table *table, int write, user_ptr<void> buffer,
                                   size_t *lenp, loff_t *ppos)
{
    int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
    if (ret == 0 && write)
        WRITE_ONCE(vm_dirty_bytes, 0UL);
    return ret;
}

extern "C" int dirty_bytes_handler(struct ctl_table *table, int write, user_ptr<void> buffer,
                                   size_t *lenp, loff_t *ppos)
{
    int ret = proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
    if (ret == 0 && write)
        WRITE_ONCE(vm_dirty_ratio, 0);
    return ret;
}

extern "C" int dirty_writeback_centisecs_handler(struct ctl_table *table, int write,
                                                 user_ptr<void> buffer, size_t *lenp,
                                                 loff_t *ppos)
{
    proc_dointvec(table, write, buffer, lenp, ppos);
    return 0;
}

extern "C" void page_writeback_init(void)
{
    // FIXME(#33): writeback_set_ratelimit, the CPU notifier and
    // the completion proportions come with dirty throttling; no backing
    // device accounts dirty pages yet.
}

// FIXME(#33): the throttling of dirtiers of devices that
// account dirty pages (balance_dirty_pages and its bandwidth estimates).
// Only in-memory file systems exist so far, and they do not account.
extern "C" void balance_dirty_pages_ratelimited(struct address_space *mapping)
{
    if (!bdi_cap_account_dirty(mapping->backing_dev_info))
        return;
}
EXPORT_SYMBOL(balance_dirty_pages_ratelimited);

extern "C" void set_page_dirty_balance(struct page *page, int page_mkwrite)
{
    if (set_page_dirty(page) || page_mkwrite) {
        struct address_space *mapping = page_mapping(page);
        if (mapping)
            balance_dirty_pages_ratelimited(mapping);
    }
}

// ---------------------------------------------------------------------------
// Dirty state

extern "C" void account_page_dirtied(struct page *page, struct address_space *mapping)
{
    if (mapping_cap_account_dirty(mapping)) {
        __inc_zone_page_state(page, NR_FILE_DIRTY);
        __inc_zone_page_state(page, NR_DIRTIED);
        inc_bdi_stat(mapping->backing_dev_info, BDI_RECLAIMABLE);
        inc_bdi_stat(mapping->backing_dev_info, BDI_DIRTIED);
    }
}
EXPORT_SYMBOL(account_page_dirtied);

extern "C" void account_page_redirty(struct page *page)
{
    struct address_space *mapping = page->mapping;
    if (mapping && mapping_cap_account_dirty(mapping)) {
        dec_zone_page_state(page, NR_DIRTIED);
        dec_bdi_stat(mapping->backing_dev_info, BDI_DIRTIED);
    }
}
EXPORT_SYMBOL(account_page_redirty);

extern "C" int __set_page_dirty_no_writeback(struct page *page)
{
    if (!PageDirty(page))
        return !TestSetPageDirty(page);
    return 0;
}
EXPORT_SYMBOL(__set_page_dirty_no_writeback);

extern "C" int __set_page_dirty_nobuffers(struct page *page)
{
    if (TestSetPageDirty(page))
        return 0;
    struct address_space *mapping = page_mapping(page);
    if (!mapping)
        return 1;
    {
        spin_guard g(&mapping->tree_lock);
        struct address_space *mapping2 = page_mapping(page);
        // Truncated meanwhile: nothing to account or tag.
        if (mapping2) {
            BUG_ON(mapping2 != mapping);
            WARN_ON_ONCE(!PagePrivate(page) && !PageUptodate(page));
            account_page_dirtied(page, mapping);
            radix_tree_tag_set(&mapping->page_tree, page->index, PAGECACHE_TAG_DIRTY);
        }
    }
    if (mapping->host)
        __mark_inode_dirty(mapping->host, I_DIRTY_PAGES);
    return 1;
}
EXPORT_SYMBOL(__set_page_dirty_nobuffers);

extern "C" int redirty_page_for_writepage(struct writeback_control *wbc, struct page *page)
{
    wbc->pages_skipped++;
    account_page_redirty(page);
    return __set_page_dirty_nobuffers(page);
}
EXPORT_SYMBOL(redirty_page_for_writepage);

extern "C" int set_page_dirty(struct page *page)
{
    struct address_space *mapping = page_mapping(page);
    if (likely(mapping)) {
        // A stale request to rotate the page after its writeback.
        ClearPageReclaim(page);
        if (mapping->a_ops && mapping->a_ops->set_page_dirty)
            return mapping->a_ops->set_page_dirty(page);
        return __set_page_dirty_buffers(page);
    }
    if (!PageDirty(page))
        return !TestSetPageDirty(page);
    return 0;
}
EXPORT_SYMBOL(set_page_dirty);

extern "C" int set_page_dirty_lock(struct page *page)
{
    lock_page(page);
    int ret = set_page_dirty(page);
    unlock_page(page);
    return ret;
}
EXPORT_SYMBOL(set_page_dirty_lock);

extern "C" int clear_page_dirty_for_io(struct page *page)
{
    struct address_space *mapping = page_mapping(page);
    BUG_ON(!PageLocked(page));
    if (mapping && mapping_cap_account_dirty(mapping)) {
        // Dirt in the page tables moves to the page first, so that a write
        // through a mapping after this point faults and dirties it again.
        if (page_mkclean(page))
            set_page_dirty(page);
        if (TestClearPageDirty(page)) {
            dec_zone_page_state(page, NR_FILE_DIRTY);
            dec_bdi_stat(mapping->backing_dev_info, BDI_RECLAIMABLE);
            return 1;
        }
        return 0;
    }
    return TestClearPageDirty(page);
}
EXPORT_SYMBOL(clear_page_dirty_for_io);

// ---------------------------------------------------------------------------
// Writeback state

extern "C" int test_clear_page_writeback(struct page *page)
{
    struct address_space *mapping = page_mapping(page);
    int ret;
    if (mapping) {
        struct backing_dev_info *bdi = mapping->backing_dev_info;
        spin_guard g(&mapping->tree_lock);
        ret = TestClearPageWriteback(page);
        if (ret) {
            radix_tree_tag_clear(&mapping->page_tree, page->index, PAGECACHE_TAG_WRITEBACK);
            if (bdi_cap_account_writeback(bdi)) {
                dec_bdi_stat(bdi, BDI_WRITEBACK);
                inc_bdi_stat(bdi, BDI_WRITTEN);
            }
        }
    } else {
        ret = TestClearPageWriteback(page);
    }
    if (ret) {
        dec_zone_page_state(page, NR_WRITEBACK);
        inc_zone_page_state(page, NR_WRITTEN);
    }
    return ret;
}

extern "C" int __test_set_page_writeback(struct page *page, bool keep_write)
{
    struct address_space *mapping = page_mapping(page);
    int ret;
    if (mapping) {
        struct backing_dev_info *bdi = mapping->backing_dev_info;
        spin_guard g(&mapping->tree_lock);
        ret = TestSetPageWriteback(page);
        if (!ret) {
            radix_tree_tag_set(&mapping->page_tree, page->index, PAGECACHE_TAG_WRITEBACK);
            if (bdi_cap_account_writeback(bdi))
                inc_bdi_stat(bdi, BDI_WRITEBACK);
        }
        if (!PageDirty(page))
            radix_tree_tag_clear(&mapping->page_tree, page->index, PAGECACHE_TAG_DIRTY);
        if (!keep_write)
            radix_tree_tag_clear(&mapping->page_tree, page->index, PAGECACHE_TAG_TOWRITE);
    } else {
        ret = TestSetPageWriteback(page);
    }
    if (!ret)
        inc_zone_page_state(page, NR_WRITEBACK);
    return ret;
}
EXPORT_SYMBOL(__test_set_page_writeback);

extern "C" void wait_for_stable_page(struct page *page)
{
    struct address_space *mapping = page_mapping(page);
    if (!mapping)
        return;
    if (!(mapping->backing_dev_info->capabilities & BDI_CAP_STABLE_WRITES))
        return;
    wait_on_page_writeback(page);
}
EXPORT_SYMBOL(wait_for_stable_page);

extern "C" int mapping_tagged(struct address_space *mapping, int tag)
{
    return radix_tree_tagged(&mapping->page_tree, (unsigned)tag);
}
EXPORT_SYMBOL(mapping_tagged);

extern "C" void tag_pages_for_writeback(struct address_space *mapping, pgoff_t start,
                                        pgoff_t end)
{
    constexpr unsigned long batch = 4096;
    unsigned long tagged;
    do {
        {
            spin_guard g(&mapping->tree_lock);
            tagged = radix_tree_range_tag_if_tagged(&mapping->page_tree, &start, end, batch,
                                                    PAGECACHE_TAG_DIRTY,
                                                    PAGECACHE_TAG_TOWRITE);
        }
        WARN_ON_ONCE(tagged > batch);
        cond_resched();
        // The index wraps to 0 after the last page.
    } while (tagged >= batch && start);
}
EXPORT_SYMBOL(tag_pages_for_writeback);

// ---------------------------------------------------------------------------
// Writing a mapping

extern "C" int write_cache_pages(struct address_space *mapping, struct writeback_control *wbc,
                                 writepage_t writepage, void *data)
{
    int ret = 0;
    bool done = false;
    struct pagevec pvec;
    pgoff_t index, end, writeback_index = 0, done_index;
    bool cycled;
    bool range_whole = false;
    int tag;

    pagevec_init(&pvec, 0);
    if (wbc->range_cyclic) {
        writeback_index = mapping->writeback_index;
        index = writeback_index;
        cycled = index == 0;
        end = ~0UL;
    } else {
        index = (pgoff_t)(wbc->range_start >> PAGE_CACHE_SHIFT);
        end = (pgoff_t)(wbc->range_end >> PAGE_CACHE_SHIFT);
        if (wbc->range_start == 0 && wbc->range_end == 0x7fffffffffffffffLL)
            range_whole = true;
        cycled = true;
    }
    tag = (wbc->sync_mode == WB_SYNC_ALL || wbc->tagged_writepages) ? PAGECACHE_TAG_TOWRITE
                                                                     : PAGECACHE_TAG_DIRTY;
retry:
    if (tag == PAGECACHE_TAG_TOWRITE)
        tag_pages_for_writeback(mapping, index, end);
    done_index = index;
    while (!done && index <= end) {
        unsigned nr = pagevec_lookup_tag(&pvec, mapping, &index, tag,
                                         min_t(pgoff_t, end - index, PAGEVEC_SIZE - 1) + 1);
        if (!nr)
            break;
        for (unsigned i = 0; i < nr; i++) {
            struct page *page = pvec.pages[i];
            if (page->index > end) {
                done = true;
                break;
            }
            done_index = page->index;
            lock_page(page);
            if (unlikely(page->mapping != mapping) || !PageDirty(page)) {
                unlock_page(page);
                continue;
            }
            if (PageWriteback(page)) {
                if (wbc->sync_mode != WB_SYNC_NONE) {
                    wait_on_page_writeback(page);
                } else {
                    unlock_page(page);
                    continue;
                }
            }
            BUG_ON(PageWriteback(page));
            if (!clear_page_dirty_for_io(page)) {
                unlock_page(page);
                continue;
            }
            ret = (*writepage)(page, wbc, data);
            if (unlikely(ret)) {
                if (ret == AOP_WRITEPAGE_ACTIVATE) {
                    unlock_page(page);
                    ret = 0;
                } else {
                    done_index = page->index + 1;
                    done = true;
                    break;
                }
            }
            if (--wbc->nr_to_write <= 0 && wbc->sync_mode == WB_SYNC_NONE) {
                done_index = page->index + 1;
                done = true;
                break;
            }
        }
        pagevec_release(&pvec);
        cond_resched();
    }
    if (!cycled && !done) {
        // Wrap once to the start, up to where this pass began.
        cycled = true;
        index = 0;
        end = writeback_index - 1;
        goto retry;
    }
    if (wbc->range_cyclic || (range_whole && wbc->nr_to_write > 0))
        mapping->writeback_index = done_index;
    return ret;
}
EXPORT_SYMBOL(write_cache_pages);

extern "C" {

static int __writepage(struct page *page, struct writeback_control *wbc, void *data)
{
    struct address_space *mapping = (struct address_space *)data;
    int ret = mapping->a_ops->writepage(page, wbc);
    mapping_set_error(mapping, ret);
    return ret;
}

} // extern "C"

extern "C" int generic_writepages(struct address_space *mapping, struct writeback_control *wbc)
{
    if (!mapping->a_ops || !mapping->a_ops->writepage)
        return 0;
    // FIXME(#33): a block plug around the pass.
    return write_cache_pages(mapping, wbc, __writepage, mapping);
}
EXPORT_SYMBOL(generic_writepages);

extern "C" int do_writepages(struct address_space *mapping, struct writeback_control *wbc)
{
    if (wbc->nr_to_write <= 0)
        return 0;
    if (mapping->a_ops && mapping->a_ops->writepages)
        return mapping->a_ops->writepages(mapping, wbc);
    return generic_writepages(mapping, wbc);
}

extern "C" int write_one_page(struct page *page, int wait)
{
    struct address_space *mapping = page->mapping;
    int ret = 0;
    struct writeback_control wbc = {};
    wbc.sync_mode = WB_SYNC_ALL;
    wbc.nr_to_write = 1;

    BUG_ON(!PageLocked(page));
    if (wait)
        wait_on_page_writeback(page);
    if (clear_page_dirty_for_io(page)) {
        get_page(page);
        ret = mapping->a_ops->writepage(page, &wbc);
        if (ret == 0 && wait) {
            wait_on_page_writeback(page);
            if (PageError(page))
                ret = -EIO;
        }
        put_page(page);
    } else {
        unlock_page(page);
    }
    return ret;
}
EXPORT_SYMBOL(write_one_page);
