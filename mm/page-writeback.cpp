// Dirty and writeback state of page-cache pages, the generic loop that
// writes a mapping's dirty pages, and the dirty-page tunables.
#include <tovra/blkdev.h>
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
#include <tovra/timer.h>
#include <tovra/cpu.h>
#include <tovra/notifier.h>
#include <tovra/mm.h>
#include <tovra/mmzone.h>
#include <tovra/rculist.h>
#include <tovra/panic.h>
#include <tovra/init.h>

int dirty_background_ratio = 10;
unsigned long dirty_background_bytes;
int vm_dirty_ratio = 20;
unsigned long vm_dirty_bytes;
unsigned int dirty_writeback_interval = 5 * 100;
unsigned int dirty_expire_interval = 30 * 100;
int laptop_mode;

// The hard limit in use: follows the computed one up at once, down slowly.
unsigned long global_dirty_limit;
// Pages one CPU may dirty between checks of the limits.
static unsigned long ratelimit_pages = 32;

// Each device's share of recent writeback completions, aged every period.
static struct fprop_global writeout_completions;
static void writeout_period(unsigned long t);
static DEFINE_TIMER(writeout_period_timer, writeout_period, 0, 0);
static unsigned long writeout_period_time;
static constexpr unsigned long VM_COMPLETIONS_PERIOD_LEN = 3 * HZ;

// Dirtyable memory of the high-memory zones, at most total.
static unsigned long highmem_dirtyable_memory(unsigned long total)
{
    long x = 0;
    struct zone *z = &NODE_DATA(0)->node_zones[ZONE_HIGHMEM];
    x += (long)zone_page_state(z, NR_FREE_PAGES) - (long)z->dirty_balance_reserve;
    if (x < 0)
        x = 0;
    x += (long)(zone_page_state(z, NR_INACTIVE_FILE) + zone_page_state(z, NR_ACTIVE_FILE));
    if (x < 0)
        return 0;
    return min((unsigned long)x, total);
}

extern "C" unsigned long global_dirtyable_memory(void)
{
    long x = (long)global_page_state(NR_FREE_PAGES) - (long)dirty_balance_reserve;
    if (x < 0)
        x = 0;
    unsigned long ux = (unsigned long)x;
    ux += global_page_state(NR_INACTIVE_FILE) + global_page_state(NR_ACTIVE_FILE);
    if (!vm_highmem_is_dirtyable)
        ux -= highmem_dirtyable_memory(ux);
    return ux + 1;  // never 0
}

extern "C" void global_dirty_limits(unsigned long *pbackground, unsigned long *pdirty)
{
    unsigned long background, dirty;
    unsigned long available_memory = 0;
    if (!vm_dirty_bytes || !dirty_background_bytes)
        available_memory = global_dirtyable_memory();
    if (vm_dirty_bytes)
        dirty = DIV_ROUND_UP(vm_dirty_bytes, PAGE_SIZE);
    else
        dirty = ((unsigned long)vm_dirty_ratio * available_memory) / 100;
    if (dirty_background_bytes)
        background = DIV_ROUND_UP(dirty_background_bytes, PAGE_SIZE);
    else
        background = ((unsigned long)dirty_background_ratio * available_memory) / 100;
    if (background >= dirty)
        background = dirty / 2;
    struct task_struct *tsk = current;
    if ((tsk->flags & PF_LESS_THROTTLE) || rt_task(tsk)) {
        background += background / 4;
        dirty += dirty / 4;
    }
    *pbackground = background;
    *pdirty = dirty;
}

static unsigned long zone_dirtyable_memory(struct zone *zone)
{
    long nr = (long)zone_page_state(zone, NR_FREE_PAGES) - (long)zone->dirty_balance_reserve;
    if (nr < 0)
        nr = 0;
    return (unsigned long)nr + zone_page_state(zone, NR_INACTIVE_FILE) +
           zone_page_state(zone, NR_ACTIVE_FILE);
}

extern "C" bool zone_dirty_ok(struct zone *zone)
{
    unsigned long zone_memory = zone_dirtyable_memory(zone);
    unsigned long dirty;
    if (vm_dirty_bytes)
        dirty = (unsigned long)((u64)DIV_ROUND_UP(vm_dirty_bytes, PAGE_SIZE) * zone_memory /
                                global_dirtyable_memory());
    else
        dirty = (unsigned long)vm_dirty_ratio * zone_memory / 100;
    struct task_struct *tsk = current;
    if ((tsk->flags & PF_LESS_THROTTLE) || rt_task(tsk))
        dirty += dirty / 4;
    return zone_page_state(zone, NR_FILE_DIRTY) + zone_page_state(zone, NR_UNSTABLE_NFS) +
               zone_page_state(zone, NR_WRITEBACK) <= dirty;
}

extern "C" unsigned long bdi_dirty_limit(struct backing_dev_info *bdi, unsigned long dirty)
{
    unsigned long numerator, denominator;
    fprop_fraction_percpu(&writeout_completions, &bdi->completions, &numerator, &denominator);
    u64 bdi_dirty = (u64)dirty * (100 - READ_ONCE(bdi_min_ratio)) / 100;
    bdi_dirty *= numerator;
    bdi_dirty = denominator ? bdi_dirty / denominator : 0;
    bdi_dirty += (u64)dirty * bdi->min_ratio / 100;
    if (bdi_dirty > (u64)dirty * bdi->max_ratio / 100)
        bdi_dirty = (u64)dirty * bdi->max_ratio / 100;
    return (unsigned long)bdi_dirty;
}

// Completion accounting of one written page; interrupts are off.
static void __bdi_writeout_inc(struct backing_dev_info *bdi)
{
    inc_bdi_stat(bdi, BDI_WRITTEN);
    __fprop_inc_percpu_max(&writeout_completions, &bdi->completions, (int)bdi->max_prop_frac);
    // Start aging the proportions once completions happen again.
    if (!unlikely(READ_ONCE(writeout_period_time))) {
        writeout_period_time = round_jiffies_up(jiffies + VM_COMPLETIONS_PERIOD_LEN);
        if (!writeout_period_time)
            writeout_period_time = 1;
        mod_timer(&writeout_period_timer, writeout_period_time);
    }
}

extern "C" void bdi_writeout_inc(struct backing_dev_info *bdi)
{
    unsigned long flags;
    local_irq_save(flags);
    __bdi_writeout_inc(bdi);
    local_irq_restore(flags);
}
EXPORT_SYMBOL_GPL(bdi_writeout_inc);

static void writeout_period(unsigned long t)
{
    int miss_periods = (int)((jiffies - writeout_period_time) / VM_COMPLETIONS_PERIOD_LEN);
    if (fprop_new_period(&writeout_completions, miss_periods + 1)) {
        writeout_period_time += (unsigned long)(miss_periods + 1) * VM_COMPLETIONS_PERIOD_LEN;
        if (!writeout_period_time)
            writeout_period_time = 1;
        mod_timer(&writeout_period_timer, writeout_period_time);
    } else {
        // Nothing happened: stop aging until the next completion.
        writeout_period_time = 0;
    }
}

extern "C" void writeback_set_ratelimit(void)
{
    unsigned long background_thresh, dirty_thresh;
    global_dirty_limits(&background_thresh, &dirty_thresh);
    global_dirty_limit = dirty_thresh;
    ratelimit_pages = dirty_thresh / (num_online_cpus() * 32);
    if (ratelimit_pages < 16)
        ratelimit_pages = 16;
}

static int ratelimit_handler(struct notifier_block *self, unsigned long action, void *hcpu)
{
    switch (action & ~CPU_TASKS_FROZEN) {
    case CPU_ONLINE:
    case CPU_DEAD:
        writeback_set_ratelimit();
        return NOTIFY_OK;
    default:
        return NOTIFY_DONE;
    }
}

static struct notifier_block ratelimit_nb = {
    .notifier_call = ratelimit_handler,
    .next = nullptr,
    .priority = 0,
};

// Bandwidth estimates, at most every BANDWIDTH_INTERVAL.
static constexpr unsigned long BANDWIDTH_INTERVAL = HZ / 5;

static void global_update_bandwidth(unsigned long thresh, unsigned long dirty,
                                    unsigned long now)
{
    static DEFINE_SPINLOCK(dirty_lock);
    static unsigned long update_time;
    if (time_before(now, update_time + BANDWIDTH_INTERVAL))
        return;
    spin_lock(&dirty_lock);
    if (time_after_eq(now, update_time + BANDWIDTH_INTERVAL)) {
        unsigned long limit = global_dirty_limit;
        if (limit < thresh) {
            limit = thresh;
        } else {
            thresh = max(thresh, dirty);
            if (limit > thresh)
                limit -= (limit - thresh) >> 5;
        }
        global_dirty_limit = limit;
        update_time = now;
    }
    spin_unlock(&dirty_lock);
}

static void bdi_update_write_bandwidth(struct backing_dev_info *bdi, unsigned long elapsed,
                                       unsigned long written)
{
    // The power of two above three seconds.
    constexpr unsigned long period = 1024, period_shift = 10;
    static_assert(period >= 3 * HZ && period / 2 < 3 * HZ);
    unsigned long avg = bdi->avg_write_bandwidth;
    unsigned long old = bdi->write_bandwidth;
    u64 bw = (u64)(written - bdi->written_stamp) * HZ;
    if (unlikely(elapsed > period)) {
        bw /= elapsed;
        avg = (unsigned long)bw;
        goto out;
    }
    bw += (u64)bdi->write_bandwidth * (period - elapsed);
    bw >>= period_shift;
    if (avg > old && old >= (unsigned long)bw)
        avg -= (avg - old) >> 3;
    if (avg < old && old <= (unsigned long)bw)
        avg += (old - avg) >> 3;
out:
    bdi->write_bandwidth = (unsigned long)bw;
    bdi->avg_write_bandwidth = avg;
}

// The caller holds bdi->wb.list_lock. The dirty rate limit is the
// throttling's; without a threshold (the flusher's calls) only the write
// bandwidth is estimated.
extern "C" void __bdi_update_bandwidth(struct backing_dev_info *bdi, unsigned long thresh,
                                       unsigned long bg_thresh, unsigned long dirty,
                                       unsigned long bdi_thresh, unsigned long bdi_dirty,
                                       unsigned long start_time)
{
    unsigned long now = jiffies;
    unsigned long elapsed = now - bdi->bw_time_stamp;
    if (elapsed < BANDWIDTH_INTERVAL)
        return;
    unsigned long dirtied = (unsigned long)percpu_counter_read(&bdi->bdi_stat[BDI_DIRTIED]);
    unsigned long written = (unsigned long)percpu_counter_read(&bdi->bdi_stat[BDI_WRITTEN]);
    // An idle period: skip it.
    if (elapsed > HZ && time_before(bdi->bw_time_stamp, start_time))
        goto snapshot;
    if (thresh)
        global_update_bandwidth(thresh, dirty, now);
    (void)bg_thresh;
    (void)bdi_thresh;
    (void)bdi_dirty;
    bdi_update_write_bandwidth(bdi, elapsed, written);
snapshot:
    bdi->dirtied_stamp = dirtied;
    bdi->written_stamp = written;
    bdi->bw_time_stamp = now;
}

// Each limit is a ratio or a size: a successful write of one clears the
// other; the hard pair also recomputes the rate limit.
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
    int old_ratio = vm_dirty_ratio;
    int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
    if (ret == 0 && write && vm_dirty_ratio != old_ratio) {
        WRITE_ONCE(vm_dirty_bytes, 0UL);
        writeback_set_ratelimit();
    }
    return ret;
}

extern "C" int dirty_bytes_handler(struct ctl_table *table, int write, user_ptr<void> buffer,
                                   size_t *lenp, loff_t *ppos)
{
    unsigned long old_bytes = vm_dirty_bytes;
    int ret = proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
    if (ret == 0 && write && vm_dirty_bytes != old_bytes) {
        WRITE_ONCE(vm_dirty_ratio, 0);
        writeback_set_ratelimit();
    }
    return ret;
}

extern "C" int dirty_writeback_centisecs_handler(struct ctl_table *table, int write,
                                                 user_ptr<void> buffer, size_t *lenp,
                                                 loff_t *ppos)
{
    proc_dointvec(table, write, buffer, lenp, ppos);
    return 0;
}

extern "C" void __init page_writeback_init(void)
{
    writeback_set_ratelimit();
    register_cpu_notifier(&ratelimit_nb);
    if (fprop_global_init(&writeout_completions))
        panic("page_writeback_init: no memory for the completion proportions\n");
}

extern "C" void laptop_sync_completion(void)
{
    rcu_read_lock();
    struct backing_dev_info *bdi;
    list_for_each_entry_rcu(bdi, &bdi_list, bdi_list)
        del_timer(&bdi->laptop_mode_wb_timer);
    rcu_read_unlock();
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
        // FIXME(#33): __set_page_dirty_buffers; no mapping
        // of this kernel has buffer heads.
        return __set_page_dirty_nobuffers(page);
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
                bdi_writeout_inc(bdi);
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
    // One plug: the pass's writes reach the device merged and in order.
    struct blk_plug plug;
    blk_start_plug(&plug);
    int ret = write_cache_pages(mapping, wbc, __writepage, mapping);
    blk_finish_plug(&plug);
    return ret;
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
