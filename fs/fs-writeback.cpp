// Inode writeback: each backing device keeps its dirty inodes in age order
// and runs one work item that writes them, for sync, for background and
// periodic flushing, and for single inodes.
//
// Locks: a device's wb.list_lock guards b_dirty, b_io, b_more_io and every
// inode's i_wb_list, and is taken before i_lock; wb_lock guards work_list
// and the queueing of the work item. I_SYNC makes one writer per inode.
#include <tovra/fs.h>
#include <tovra/fs_blockdev.h>
#include <tovra/backing-dev.h>
#include <tovra/writeback.h>
#include <tovra/pagemap.h>
#include <tovra/sched.h>
#include <tovra/slab.h>
#include <tovra/kthread.h>
#include <tovra/completion.h>
#include <tovra/workqueue.h>
#include <tovra/jiffies.h>
#include <tovra/vmstat.h>
#include <tovra/device.h>
#include <tovra/dcache.h>
#include <tovra/printk.h>
#include <tovra/export.h>
#include <tovra/bug.h>
#include <tovra/rwsem.h>
#include <tovra/string.h>
#include <trace/events/writeback.h>

// Pages a pass writes between reschedule and requeue decisions.
static constexpr long MIN_WRITEBACK_PAGES = 4096L >> (PAGE_CACHE_SHIFT - 10);
static constexpr long LONG_MAX_PAGES = 0x7fffffffL;

extern "C" struct backing_dev_info *inode_to_bdi(struct inode *inode)
{
    struct super_block *sb = inode->i_sb;
    // A device's inode writes back through that device.
    if (sb_is_blkdev_sb(sb) || !sb->s_bdi)
        return inode->i_mapping->backing_dev_info;
    return sb->s_bdi;
}

const char *const wb_reason_name[] = {
    "background", "try_to_free_pages", "sync", "periodic",
    "laptop_timer", "free_more_memory", "fs_free_space", "forker_thread",
};

namespace {

inline struct inode *wb_inode(struct list_head *head)
{
    return list_entry(head, struct inode, i_wb_list);
}


inline struct backing_dev_info *wb_bdi(struct bdi_writeback *wb)
{
    return wb->bdi;
}

} // namespace

extern "C" {

static void bdi_wakeup_thread(struct backing_dev_info *bdi)
{
    spin_lock_bh(&bdi->wb_lock);
    if (test_bit(BDI_registered, &bdi->state))
        mod_delayed_work(bdi_wq, &bdi->wb.dwork, 0);
    spin_unlock_bh(&bdi->wb_lock);
}

} // extern "C"

namespace {

void finish_work(struct wb_writeback_work *work)
{
    if (work->done)
        complete(work->done);
    else
        kfree(work);
}

} // namespace

extern "C" {

static void bdi_queue_work(struct backing_dev_info *bdi, struct wb_writeback_work *work)
{
    trace_writeback_queue(bdi, work);
    spin_lock_bh(&bdi->wb_lock);
    if (!test_bit(BDI_registered, &bdi->state)) {
        spin_unlock_bh(&bdi->wb_lock);
        finish_work(work);
        return;
    }
    list_add_tail(&work->list, &bdi->work_list);
    mod_delayed_work(bdi_wq, &bdi->wb.dwork, 0);
    spin_unlock_bh(&bdi->wb_lock);
}


static void __bdi_start_writeback(struct backing_dev_info *bdi, long nr_pages, bool range_cyclic,
                           enum wb_reason reason)
{
    auto *work = (struct wb_writeback_work *)kzalloc(sizeof(struct wb_writeback_work), GFP_ATOMIC);
    if (!work) {
        trace_writeback_nowork(bdi);
        bdi_wakeup_thread(bdi);
        return;
    }
    work->sync_mode = WB_SYNC_NONE;
    work->nr_pages = nr_pages;
    work->range_cyclic = range_cyclic;
    work->reason = reason;
    bdi_queue_work(bdi, work);
}


// Keeps b_dirty sorted: an inode older than the newest there gets now.
static void redirty_tail(struct inode *inode, struct bdi_writeback *wb)
{
    assert_spin_locked(&wb->list_lock);
    if (!list_empty(&wb->b_dirty)) {
        struct inode *tail = wb_inode(wb->b_dirty.next);
        if (time_before(inode->dirtied_when, tail->dirtied_when))
            inode->dirtied_when = jiffies;
    }
    list_move(&inode->i_wb_list, &wb->b_dirty);
}

} // extern "C"

namespace {

void requeue_io(struct inode *inode, struct bdi_writeback *wb)
{
    assert_spin_locked(&wb->list_lock);
    list_move(&inode->i_wb_list, &wb->b_more_io);
}

void inode_sync_complete(struct inode *inode)
{
    inode->i_state &= ~I_SYNC;
    // Nobody holds it and it is clean: it may go to the LRU now.
    inode_add_lru(inode);
    smp_mb();
    wake_up_bit(&inode->i_state, __I_SYNC);
}

// Dirtied after t, and not in the future (jiffies may have wrapped).
bool inode_dirtied_after(struct inode *inode, unsigned long t)
{
    bool ret = time_after(inode->dirtied_when, t);
    ret = ret && time_before_eq(inode->dirtied_when, jiffies);
    return ret;
}

// Moves expired inodes from the tail of delaying_queue to the front of
// dispatch_queue, grouped by super block. Returns the count moved.
int move_expired_inodes(struct list_head *delaying_queue, struct list_head *dispatch_queue,
                        struct wb_writeback_work *work)
{
    LIST_HEAD(tmp);
    struct super_block *sb = nullptr;
    bool do_sb_sort = false;
    int moved = 0;

    while (!list_empty(delaying_queue)) {
        struct inode *inode = wb_inode(delaying_queue->prev);
        if (work->older_than_this && inode_dirtied_after(inode, *work->older_than_this))
            break;
        list_move(&inode->i_wb_list, &tmp);
        moved++;
        // Device inodes are written whatever their super block.
        if (sb_is_blkdev_sb(inode->i_sb))
            continue;
        if (sb && sb != inode->i_sb)
            do_sb_sort = true;
        sb = inode->i_sb;
    }
    if (!do_sb_sort) {
        list_splice(&tmp, dispatch_queue);
        return moved;
    }
    // Regroup: the oldest inode's super block first, age order kept.
    while (!list_empty(&tmp)) {
        sb = wb_inode(tmp.prev)->i_sb;
        struct list_head *pos, *node;
        list_for_each_prev_safe(pos, node, &tmp) {
            struct inode *inode = wb_inode(pos);
            if (inode->i_sb == sb)
                list_move(&inode->i_wb_list, dispatch_queue);
        }
    }
    return moved;
}

void queue_io(struct bdi_writeback *wb, struct wb_writeback_work *work)
{
    assert_spin_locked(&wb->list_lock);
    list_splice_init(&wb->b_more_io, &wb->b_io);
    int moved = move_expired_inodes(&wb->b_dirty, &wb->b_io, work);
    trace_writeback_queue_io(wb, work, moved);
}

int write_inode(struct inode *inode, struct writeback_control *wbc)
{
    if (inode->i_sb->s_op->write_inode && !is_bad_inode(inode)) {
        trace_writeback_write_inode_start(inode, wbc);
        int ret = inode->i_sb->s_op->write_inode(inode, wbc);
        trace_writeback_write_inode(inode, wbc);
        return ret;
    }
    return 0;
}

// i_lock held; waits until I_SYNC clears.
void __inode_wait_for_writeback(struct inode *inode)
{
    DEFINE_WAIT_BIT(wq, &inode->i_state, __I_SYNC);
    wait_queue_head_t *wqh = bit_waitqueue(&inode->i_state, __I_SYNC);
    while (inode->i_state & I_SYNC) {
        spin_unlock(&inode->i_lock);
        __wait_on_bit(wqh, &wq, inode_wait, TASK_UNINTERRUPTIBLE);
        spin_lock(&inode->i_lock);
    }
}

} // namespace

extern "C" {

// i_lock held, released: sleeps once until I_SYNC clears. The inode may be
// freed meanwhile and is not touched afterwards.
static void inode_sleep_on_writeback(struct inode *inode)
{
    DEFINE_WAIT(wait);
    wait_queue_head_t *wqh = bit_waitqueue(&inode->i_state, __I_SYNC);
    prepare_to_wait(wqh, &wait, TASK_UNINTERRUPTIBLE);
    bool sleep = inode->i_state & I_SYNC;
    spin_unlock(&inode->i_lock);
    if (sleep)
        schedule();
    finish_wait(wqh, &wait);
}

} // extern "C"

namespace {

// After a pass over an inode: where it goes next. list_lock and i_lock held.
void requeue_inode(struct inode *inode, struct bdi_writeback *wb,
                   struct writeback_control *wbc)
{
    if (inode->i_state & I_FREEING)
        return;
    // A sync pass must not pick it again.
    if ((inode->i_state & I_DIRTY) && (wbc->sync_mode == WB_SYNC_ALL || wbc->tagged_writepages))
        inode->dirtied_when = jiffies;
    if (wbc->pages_skipped) {
        redirty_tail(inode, wb);
        return;
    }
    if (mapping_tagged(inode->i_mapping, PAGECACHE_TAG_DIRTY)) {
        if (wbc->nr_to_write <= 0)
            requeue_io(inode, wb);      // quota used up: more next turn
        else
            redirty_tail(inode, wb);    // blocked by something else
    } else if (inode->i_state & I_DIRTY) {
        redirty_tail(inode, wb);
    } else {
        list_del_init(&inode->i_wb_list);
    }
}

} // namespace

extern "C" {

// Writes the inode's pages, then its metadata. The caller set I_SYNC.
static int __writeback_single_inode(struct inode *inode, struct writeback_control *wbc)
{
    struct address_space *mapping = inode->i_mapping;
    long nr_to_write = wbc->nr_to_write;
    WARN_ON(!(inode->i_state & I_SYNC));
    trace_writeback_single_inode_start(inode, wbc, (unsigned long)nr_to_write);

    int ret = do_writepages(mapping, wbc);
    // Data before metadata for fsync-style callers; sync waits for all
    // data once itself.
    if (wbc->sync_mode == WB_SYNC_ALL && !wbc->for_sync) {
        int err = filemap_fdatawait(mapping);
        if (ret == 0)
            ret = err;
    }
    spin_lock(&inode->i_lock);
    if (!mapping_tagged(mapping, PAGECACHE_TAG_DIRTY))
        inode->i_state &= ~I_DIRTY_PAGES;
    unsigned dirty = inode->i_state & (I_DIRTY_SYNC | I_DIRTY_DATASYNC);
    inode->i_state &= ~(I_DIRTY_SYNC | I_DIRTY_DATASYNC);
    spin_unlock(&inode->i_lock);
    if (dirty) {
        int err = write_inode(inode, wbc);
        if (ret == 0)
            ret = err;
    }
    trace_writeback_single_inode(inode, wbc, (unsigned long)nr_to_write);
    return ret;
}


static int writeback_single_inode(struct inode *inode, struct bdi_writeback *wb,
                           struct writeback_control *wbc)
{
    int ret = 0;
    spin_lock(&inode->i_lock);
    if (!atomic_read(&inode->i_count))
        WARN_ON(!(inode->i_state & (I_WILL_FREE | I_FREEING)));
    else
        WARN_ON(inode->i_state & I_WILL_FREE);

    if (inode->i_state & I_SYNC) {
        if (wbc->sync_mode != WB_SYNC_ALL)
            goto out;
        __inode_wait_for_writeback(inode);
    }
    WARN_ON(inode->i_state & I_SYNC);
    // Clean, and for integrity nothing under writeback: nothing to do, and
    // the lists are left alone (a flusher may be walking them).
    if (!(inode->i_state & I_DIRTY) &&
        (wbc->sync_mode != WB_SYNC_ALL ||
         !mapping_tagged(inode->i_mapping, PAGECACHE_TAG_WRITEBACK)))
        goto out;
    inode->i_state |= I_SYNC;
    spin_unlock(&inode->i_lock);

    ret = __writeback_single_inode(inode, wbc);

    spin_lock(&wb->list_lock);
    spin_lock(&inode->i_lock);
    // A clean inode leaves the lists; a listed dirty one keeps its place (a
    // flusher may be walking them); one dirtied while it was clean and
    // under I_SYNC was listed by nobody, so it is listed here.
    if (!(inode->i_state & I_DIRTY))
        list_del_init(&inode->i_wb_list);
    else if (list_empty(&inode->i_wb_list) && !(inode->i_state & I_FREEING))
        redirty_tail(inode, wb);
    spin_unlock(&wb->list_lock);
    inode_sync_complete(inode);
out:
    spin_unlock(&inode->i_lock);
    return ret;
}

} // extern "C"

namespace {

long writeback_chunk_size(struct backing_dev_info *bdi, struct wb_writeback_work *work)
{
    if (work->sync_mode == WB_SYNC_ALL || work->tagged_writepages)
        return LONG_MAX_PAGES;
    long pages = (long)min(bdi->avg_write_bandwidth / 2, global_dirty_limit / DIRTY_SCOPE);
    pages = min(pages, work->nr_pages);
    return round_down(pages + MIN_WRITEBACK_PAGES, MIN_WRITEBACK_PAGES);
}

} // namespace

extern "C" {

// Writes inodes of sb from b_io. Returns the pages and inodes written.
static long writeback_sb_inodes(struct super_block *sb, struct bdi_writeback *wb,
                         struct wb_writeback_work *work)
{
    struct writeback_control wbc = {};
    wbc.sync_mode = work->sync_mode;
    wbc.tagged_writepages = work->tagged_writepages;
    wbc.for_kupdate = work->for_kupdate;
    wbc.for_background = work->for_background;
    wbc.for_sync = work->for_sync;
    wbc.range_cyclic = work->range_cyclic;
    wbc.range_start = 0;
    wbc.range_end = 0x7fffffffffffffffLL;
    unsigned long start_time = jiffies;
    long wrote = 0;

    while (!list_empty(&wb->b_io)) {
        struct inode *inode = wb_inode(wb->b_io.prev);
        if (inode->i_sb != sb) {
            if (work->sb) {
                // Only this super block: leave the others for later.
                redirty_tail(inode, wb);
                continue;
            }
            // Another super block: the caller pins it first.
            break;
        }
        spin_lock(&inode->i_lock);
        if (inode->i_state & (I_NEW | I_FREEING | I_WILL_FREE)) {
            spin_unlock(&inode->i_lock);
            redirty_tail(inode, wb);
            continue;
        }
        if ((inode->i_state & I_SYNC) && wbc.sync_mode != WB_SYNC_ALL) {
            // Someone else writes it; look again on the next turn.
            spin_unlock(&inode->i_lock);
            requeue_io(inode, wb);
            trace_writeback_sb_inodes_requeue(inode);
            continue;
        }
        spin_unlock(&wb->list_lock);
        if (inode->i_state & I_SYNC) {
            // Integrity: wait for the other writer, then start over.
            inode_sleep_on_writeback(inode);
            spin_lock(&wb->list_lock);
            continue;
        }
        inode->i_state |= I_SYNC;
        spin_unlock(&inode->i_lock);

        long write_chunk = writeback_chunk_size(wb->bdi, work);
        wbc.nr_to_write = write_chunk;
        wbc.pages_skipped = 0;
        (void)__writeback_single_inode(inode, &wbc);

        work->nr_pages -= write_chunk - wbc.nr_to_write;
        wrote += write_chunk - wbc.nr_to_write;
        spin_lock(&wb->list_lock);
        spin_lock(&inode->i_lock);
        if (!(inode->i_state & I_DIRTY))
            wrote++;
        requeue_inode(inode, wb, &wbc);
        inode_sync_complete(inode);
        spin_unlock(&inode->i_lock);
        if (need_resched()) {
            spin_unlock(&wb->list_lock);
            cond_resched();
            spin_lock(&wb->list_lock);
        }
        if (wrote) {
            if (time_is_before_jiffies(start_time + HZ / 10UL))
                break;
            if (work->nr_pages <= 0)
                break;
        }
    }
    return wrote;
}

} // extern "C"

namespace {

long __writeback_inodes_wb(struct bdi_writeback *wb, struct wb_writeback_work *work)
{
    unsigned long start_time = jiffies;
    long wrote = 0;
    while (!list_empty(&wb->b_io)) {
        struct inode *inode = wb_inode(wb->b_io.prev);
        struct super_block *sb = inode->i_sb;
        if (!grab_super_passive(sb)) {
            // Being mounted or unmounted: try later.
            redirty_tail(inode, wb);
            continue;
        }
        wrote += writeback_sb_inodes(sb, wb, work);
        drop_super(sb);
        if (wrote) {
            if (time_is_before_jiffies(start_time + HZ / 10UL))
                break;
            if (work->nr_pages <= 0)
                break;
        }
    }
    return wrote;
}

bool over_bground_thresh(struct backing_dev_info *bdi)
{
    unsigned long background_thresh, dirty_thresh;
    global_dirty_limits(&background_thresh, &dirty_thresh);
    if (global_page_state(NR_FILE_DIRTY) + global_page_state(NR_UNSTABLE_NFS) >
        background_thresh)
        return true;
    if ((unsigned long)bdi_stat(bdi, BDI_RECLAIMABLE) > bdi_dirty_limit(bdi, background_thresh))
        return true;
    return false;
}

void wb_update_bandwidth(struct bdi_writeback *wb, unsigned long start_time)
{
    __bdi_update_bandwidth(wb->bdi, 0, 0, 0, 0, 0, start_time);
}

} // namespace

extern "C" {

static long wb_writeback(struct bdi_writeback *wb, struct wb_writeback_work *work)
{
    unsigned long wb_start = jiffies;
    long nr_pages = work->nr_pages;
    unsigned long oldest_jif = jiffies;
    work->older_than_this = &oldest_jif;

    spin_lock(&wb->list_lock);
    for (;;) {
        if (work->nr_pages <= 0)
            break;
        // Background and periodic passes yield to any queued request;
        // they run again afterwards.
        if ((work->for_background || work->for_kupdate) && !list_empty(&wb->bdi->work_list))
            break;
        if (work->for_background && !over_bground_thresh(wb->bdi))
            break;
        if (work->for_kupdate) {
            oldest_jif = jiffies - dirty_centisecs_to_jiffies(dirty_expire_interval);
        } else if (work->for_background) {
            oldest_jif = jiffies;
        }
        trace_writeback_start(wb->bdi, work);
        if (list_empty(&wb->b_io))
            queue_io(wb, work);
        long progress;
        if (work->sb)
            progress = writeback_sb_inodes(work->sb, wb, work);
        else
            progress = __writeback_inodes_wb(wb, work);
        trace_writeback_written(wb->bdi, work);
        wb_update_bandwidth(wb, wb_start);
        if (progress)
            continue;
        if (list_empty(&wb->b_more_io))
            break;
        // Nothing written but inodes wait under writeback: sleep on the
        // oldest so that this pass does not spin.
        trace_writeback_wait(wb->bdi, work);
        struct inode *inode = wb_inode(wb->b_more_io.prev);
        spin_lock(&inode->i_lock);
        spin_unlock(&wb->list_lock);
        inode_sleep_on_writeback(inode);
        spin_lock(&wb->list_lock);
    }
    spin_unlock(&wb->list_lock);
    return nr_pages - work->nr_pages;
}

} // extern "C"

namespace {

struct wb_writeback_work *get_next_work_item(struct backing_dev_info *bdi)
{
    struct wb_writeback_work *work = nullptr;
    spin_lock_bh(&bdi->wb_lock);
    if (!list_empty(&bdi->work_list)) {
        work = list_entry(bdi->work_list.next, struct wb_writeback_work, list);
        list_del_init(&work->list);
    }
    spin_unlock_bh(&bdi->wb_lock);
    return work;
}

long wb_check_background_flush(struct bdi_writeback *wb)
{
    if (!over_bground_thresh(wb->bdi))
        return 0;
    struct wb_writeback_work work = {};
    work.nr_pages = LONG_MAX_PAGES;
    work.sync_mode = WB_SYNC_NONE;
    work.for_background = 1;
    work.range_cyclic = 1;
    work.reason = WB_REASON_BACKGROUND;
    return wb_writeback(wb, &work);
}

long wb_check_old_data_flush(struct bdi_writeback *wb)
{
    // Off: no periodic pass.
    if (!dirty_writeback_interval)
        return 0;
    unsigned long expired = wb->last_old_flush + dirty_centisecs_to_jiffies(dirty_writeback_interval);
    if (time_before(jiffies, expired))
        return 0;
    wb->last_old_flush = jiffies;
    long nr_pages = get_nr_dirty_pages();
    if (nr_pages <= 0)
        return 0;
    struct wb_writeback_work work = {};
    work.nr_pages = nr_pages;
    work.sync_mode = WB_SYNC_NONE;
    work.for_kupdate = 1;
    work.range_cyclic = 1;
    work.reason = WB_REASON_PERIODIC;
    return wb_writeback(wb, &work);
}

long wb_do_writeback(struct bdi_writeback *wb)
{
    struct backing_dev_info *bdi = wb->bdi;
    long wrote = 0;
    set_bit(BDI_writeback_running, &bdi->state);
    struct wb_writeback_work *work;
    while ((work = get_next_work_item(bdi)) != nullptr) {
        trace_writeback_exec(bdi, work);
        wrote += wb_writeback(wb, work);
        finish_work(work);
    }
    wrote += wb_check_old_data_flush(wb);
    wrote += wb_check_background_flush(wb);
    clear_bit(BDI_writeback_running, &bdi->state);
    return wrote;
}

// sync_inodes_sb's wait: every inode of sb that has pages, one at a time,
// pinned while the list lock is dropped.
void wait_sb_inodes(struct super_block *sb)
{
    WARN_ON(!rwsem_is_locked(&sb->s_umount));
    iterate_cached_inodes(sb, [](struct inode *inode, void *) {
        (void)filemap_fdatawait(inode->i_mapping);
    }, nullptr);
}

} // namespace

extern "C" {

int writeback_in_progress(struct backing_dev_info *bdi)
{
    return test_bit(BDI_writeback_running, &bdi->state);
}
EXPORT_SYMBOL(writeback_in_progress);

long get_nr_dirty_pages(void)
{
    return (long)(global_page_state(NR_FILE_DIRTY) + global_page_state(NR_UNSTABLE_NFS)) +
           get_nr_dirty_inodes();
}

void bdi_start_writeback(struct backing_dev_info *bdi, long nr_pages, enum wb_reason reason)
{
    __bdi_start_writeback(bdi, nr_pages, true, reason);
}

void bdi_start_background_writeback(struct backing_dev_info *bdi)
{
    trace_writeback_wake_background(bdi);
    bdi_wakeup_thread(bdi);
}

void bdi_writeback_workfn(struct work_struct *work)
{
    struct bdi_writeback *wb = container_of(to_delayed_work(work), struct bdi_writeback, dwork);
    struct backing_dev_info *bdi = wb->bdi;

    set_worker_desc("flush-%s", bdi->dev ? dev_name(bdi->dev) : bdi->name);
    current->flags |= PF_SWAPWRITE;

    if (likely(!current_is_workqueue_rescuer() || !test_bit(BDI_registered, &bdi->state))) {
        // Until nothing is queued; records queued meanwhile run here too.
        do {
            trace_writeback_pages_written(wb_do_writeback(wb));
        } while (!list_empty(&bdi->work_list));
    } else {
        // The rescuer under memory pressure: one bounded pass.
        struct wb_writeback_work w = {};
        w.nr_pages = 1024;
        w.sync_mode = WB_SYNC_NONE;
        w.range_cyclic = 1;
        w.reason = WB_REASON_FORKER_THREAD;
        trace_writeback_pages_written(wb_writeback(wb, &w));
    }
    if (!list_empty(&bdi->work_list))
        mod_delayed_work(bdi_wq, &wb->dwork, 0);
    else if (bdi_has_dirty_io(bdi) && dirty_writeback_interval)
        bdi_wakeup_thread_delayed(bdi);
    current->flags &= ~PF_SWAPWRITE;
}

void wakeup_flusher_threads(long nr_pages, enum wb_reason reason)
{
    if (!nr_pages)
        nr_pages = get_nr_dirty_pages();
    rcu_read_lock();
    struct backing_dev_info *bdi;
    list_for_each_entry_rcu(bdi, &bdi_list, bdi_list) {
        if (!bdi_has_dirty_io(bdi))
            continue;
        __bdi_start_writeback(bdi, nr_pages, false, reason);
    }
    rcu_read_unlock();
}

static noinline void block_dump___mark_inode_dirty(struct inode *inode)
{
    if (inode->i_ino || strcmp(inode->i_sb->s_id, "bdev")) {
        const char *name = "?";
        struct dentry *dentry = d_find_alias(inode);
        if (dentry) {
            spin_lock(&dentry->d_lock);
            name = (const char *)dentry->d_name.name;
        }
        printk(KERN_DEBUG "%s(%d): dirtied inode %lu (%s) on %s\n", current->comm,
               task_pid_nr(current), inode->i_ino, name, inode->i_sb->s_id);
        if (dentry) {
            spin_unlock(&dentry->d_lock);
            dput(dentry);
        }
    }
}

void __mark_inode_dirty(struct inode *inode, int flags)
{
    struct super_block *sb = inode->i_sb;

    if (flags & (I_DIRTY_SYNC | I_DIRTY_DATASYNC)) {
        trace_writeback_dirty_inode_start(inode, flags);
        if (sb->s_op->dirty_inode)
            sb->s_op->dirty_inode(inode, flags);
        trace_writeback_dirty_inode(inode, flags);
    }
    // Pairs with the barrier of writers that clear the bits.
    smp_mb();
    if ((inode->i_state & (unsigned long)flags) == (unsigned long)flags)
        return;
    if (unlikely(block_dump))
        block_dump___mark_inode_dirty(inode);

    spin_lock(&inode->i_lock);
    if ((inode->i_state & (unsigned long)flags) != (unsigned long)flags) {
        const unsigned long was_dirty = inode->i_state & I_DIRTY;
        inode->i_state |= (unsigned long)flags;
        // The writer requeues it.
        if (inode->i_state & I_SYNC)
            goto out_unlock_inode;
        if (!S_ISBLK(inode->i_mode)) {
            if (inode_unhashed(inode))
                goto out_unlock_inode;
        }
        if (inode->i_state & I_FREEING)
            goto out_unlock_inode;
        // Already listed: it keeps its age.
        if (!was_dirty) {
            struct backing_dev_info *bdi = inode_to_bdi(inode);
            bool wakeup_bdi = false;
            spin_unlock(&inode->i_lock);
            spin_lock(&bdi->wb.list_lock);
            if (bdi_cap_writeback_dirty(bdi)) {
                WARN(!test_bit(BDI_registered, &bdi->state), "bdi-%s not registered\n",
                     bdi->name);
                // The first dirty inode of a clean device starts its
                // periodic pass.
                if (!bdi_has_dirty_io(bdi))
                    wakeup_bdi = true;
            }
            // Rechecked: while no lock was held the inode may have been
            // written clean, or started its eviction (which unlists it).
            spin_lock(&inode->i_lock);
            if (inode->i_state & I_FREEING || !(inode->i_state & I_DIRTY)) {
                spin_unlock(&inode->i_lock);
                spin_unlock(&bdi->wb.list_lock);
                return;
            }
            inode->dirtied_when = jiffies;
            list_move(&inode->i_wb_list, &bdi->wb.b_dirty);
            spin_unlock(&inode->i_lock);
            spin_unlock(&bdi->wb.list_lock);
            if (wakeup_bdi)
                bdi_wakeup_thread_delayed(bdi);
            return;
        }
    }
out_unlock_inode:
    spin_unlock(&inode->i_lock);
}
EXPORT_SYMBOL(__mark_inode_dirty);

void writeback_inodes_sb_nr(struct super_block *sb, unsigned long nr, enum wb_reason reason)
{
    DECLARE_COMPLETION_ONSTACK(done);
    struct wb_writeback_work work = {};
    work.sb = sb;
    work.sync_mode = WB_SYNC_NONE;
    work.tagged_writepages = 1;
    work.done = &done;
    work.nr_pages = (long)min(nr, (unsigned long)LONG_MAX_PAGES);
    work.reason = reason;
    if (sb->s_bdi == &noop_backing_dev_info)
        return;
    WARN_ON(!rwsem_is_locked(&sb->s_umount));
    bdi_queue_work(sb->s_bdi, &work);
    wait_for_completion(&done);
}
EXPORT_SYMBOL(writeback_inodes_sb_nr);

void writeback_inodes_sb(struct super_block *sb, enum wb_reason reason)
{
    return writeback_inodes_sb_nr(sb, (unsigned long)get_nr_dirty_pages(), reason);
}
EXPORT_SYMBOL(writeback_inodes_sb);

int try_to_writeback_inodes_sb_nr(struct super_block *sb, unsigned long nr,
                                  enum wb_reason reason)
{
    if (writeback_in_progress(sb->s_bdi))
        return 1;
    if (!down_read_trylock(&sb->s_umount))
        return 0;
    writeback_inodes_sb_nr(sb, nr, reason);
    up_read(&sb->s_umount);
    return 1;
}
EXPORT_SYMBOL(try_to_writeback_inodes_sb_nr);

int try_to_writeback_inodes_sb(struct super_block *sb, enum wb_reason reason)
{
    return try_to_writeback_inodes_sb_nr(sb, (unsigned long)get_nr_dirty_pages(), reason);
}
EXPORT_SYMBOL(try_to_writeback_inodes_sb);

void sync_inodes_sb(struct super_block *sb)
{
    DECLARE_COMPLETION_ONSTACK(done);
    struct wb_writeback_work work = {};
    work.sb = sb;
    work.sync_mode = WB_SYNC_ALL;
    work.nr_pages = LONG_MAX_PAGES;
    work.range_cyclic = 0;
    work.done = &done;
    work.reason = WB_REASON_SYNC;
    work.for_sync = 1;
    // Nothing to write or wait for without writeback.
    if (sb->s_bdi == &noop_backing_dev_info)
        return;
    WARN_ON(!rwsem_is_locked(&sb->s_umount));
    bdi_queue_work(sb->s_bdi, &work);
    wait_for_completion(&done);
    wait_sb_inodes(sb);
}
EXPORT_SYMBOL(sync_inodes_sb);

int write_inode_now(struct inode *inode, int sync)
{
    struct backing_dev_info *bdi = inode_to_bdi(inode);
    struct writeback_control wbc = {};
    wbc.nr_to_write = LONG_MAX_PAGES;
    wbc.sync_mode = sync ? WB_SYNC_ALL : WB_SYNC_NONE;
    wbc.range_start = 0;
    wbc.range_end = 0x7fffffffffffffffLL;
    if (!mapping_cap_writeback_dirty(inode->i_mapping))
        wbc.nr_to_write = 0;
    return writeback_single_inode(inode, &bdi->wb, &wbc);
}
EXPORT_SYMBOL(write_inode_now);

int sync_inode(struct inode *inode, struct writeback_control *wbc)
{
    // The lists the inode is on are its super block's device's.
    return writeback_single_inode(inode, &inode_to_bdi(inode)->wb, wbc);
}
EXPORT_SYMBOL(sync_inode);

int sync_inode_metadata(struct inode *inode, int wait)
{
    struct writeback_control wbc = {};
    wbc.sync_mode = wait ? WB_SYNC_ALL : WB_SYNC_NONE;
    wbc.nr_to_write = 0;    // metadata only
    return sync_inode(inode, &wbc);
}
EXPORT_SYMBOL(sync_inode_metadata);

void inode_wait_for_writeback(struct inode *inode)
{
    spin_lock(&inode->i_lock);
    __inode_wait_for_writeback(inode);
    spin_unlock(&inode->i_lock);
}

void inode_wb_list_del(struct inode *inode)
{
    struct backing_dev_info *bdi = inode_to_bdi(inode);
    spin_lock(&bdi->wb.list_lock);
    list_del_init(&inode->i_wb_list);
    spin_unlock(&bdi->wb.list_lock);
}

} // extern "C"
