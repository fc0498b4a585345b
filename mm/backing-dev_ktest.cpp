// In-kernel tests of the congestion waits and of laptop mode: reclaim's
// wait sleeps only while its zone and some device are congested in the
// direction it waits for; a completed file-system request on a disk
// re-arms the device's laptop timer, whose expiry writes its dirty inodes.
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include <tovra/backing-dev.h>
#include <tovra/writeback.h>
#include <tovra/buffer_head.h>
#include <tovra/fs_blockdev.h>
#include <tovra/genhd.h>
#include <tovra/blkdev.h>
#include <tovra/testblk.h>
#include <tovra/ktest_fs.h>
#include "../drivers/block/testblk_ktest.h"
#include <tovra/mm.h>
#include <tovra/string.h>
#include <tovra/timer.h>
#include <tovra/workqueue.h>
#include <tovra/pid_namespace.h>
#include <tovra/cred.h>
#include <tovra/namei.h>
#include <tovra/file.h>

namespace {

constexpr long LONG_WAIT = 3600L * HZ;

struct waiter {
    struct zone *zone;
    int sync;
    long timeout;
    long ret;
    unsigned long began, ended;    // jiffies
    atomic_t done;
};

int wait_fn(void *p)
{
    auto *w = (waiter *)p;
    w->began = jiffies;
    w->ret = wait_iff_congested(w->zone, w->sync, w->timeout);
    w->ended = jiffies;
    atomic_set(&w->done, 1);
    return wait_for_stop();
}

// Starts the wait in a FIFO thread on this CPU: it runs until it returns
// or sleeps before this thread goes on.
struct task_struct *start_wait(waiter *w, struct zone *zone, int sync, long timeout)
{
    w->zone = zone;
    w->sync = sync;
    w->timeout = timeout;
    w->ret = -1;
    atomic_set(&w->done, 0);
    return locking_ktest::run_fifo(wait_fn, w, 1, "congwait");
}

struct zone *some_zone()
{
    struct page *page = alloc_page(GFP_KERNEL);
    if (!page)
        return nullptr;
    struct zone *zone = page_zone(page);
    __free_page(page);
    return zone;
}

} // namespace

KTEST(backing_dev, wait_iff_congested_sleeps_only_for_a_congested_zone_and_device)
{
    struct zone *zone = some_zone();
    KASSERT(zone);
    KASSERT(!zone_is_reclaim_congested(zone), "nothing else flags zones");
    static struct backing_dev_info dev;
    memset(&dev, 0, sizeof(dev));
    KASSERT(atomic_read(&nr_bdi_congested[0]) + atomic_read(&nr_bdi_congested[1]) == 0,
            "no device left congested (%d, %d)", atomic_read(&nr_bdi_congested[0]),
            atomic_read(&nr_bdi_congested[1]));

    // Each of these returns at once with what is left of the timeout.
    struct {
        bool zone_flagged;
        int congested;      // direction the device is congested in, or -1
        int sync;           // direction waited for
        const char *what;
    } at_once[] = {
        {false, -1, BLK_RW_ASYNC, "nothing congested"},
        {true, -1, BLK_RW_ASYNC, "zone flagged, no device congested"},
        {false, BLK_RW_ASYNC, BLK_RW_ASYNC, "device congested, zone not flagged"},
        {true, BLK_RW_SYNC, BLK_RW_ASYNC, "device congested the other way"},
        {true, BLK_RW_ASYNC, BLK_RW_SYNC, "device congested the other way (sync)"},
    };
    for (auto &c : at_once) {
        if (c.zone_flagged)
            zone_set_flag(zone, ZONE_CONGESTED);
        if (c.congested >= 0)
            set_bdi_congested(&dev, c.congested);
        waiter w;
        unsigned long t0 = jiffies;
        struct task_struct *t = start_wait(&w, zone, c.sync, LONG_WAIT);
        KASSERT(!IS_ERR(t));
        bool returned = atomic_read(&w.done);
        unsigned long t1 = jiffies;
        if (!returned) {
            // It slept: wake it so that the case ends.
            clear_bdi_congested(&dev, c.sync);
            KEXPECT(sleep_until([&] { return atomic_read(&w.done) != 0; }, 60), "%s", c.what);
        }
        kthread_stop(t);
        KEXPECT(returned, "%s: no sleep", c.what);
        KEXPECT(w.ret <= LONG_WAIT && w.ret >= LONG_WAIT - (long)(t1 - t0),
                "%s: %ld of %ld left", c.what, w.ret, LONG_WAIT);
        clear_bdi_congested(&dev, BLK_RW_ASYNC);
        clear_bdi_congested(&dev, BLK_RW_SYNC);
        zone_clear_flag(zone, ZONE_CONGESTED);
    }
    KEXPECT_EQ(atomic_read(&nr_bdi_congested[0]) + atomic_read(&nr_bdi_congested[1]), 0);

    // Congested both ways: asleep until the device is no longer congested.
    zone_set_flag(zone, ZONE_CONGESTED);
    set_bdi_congested(&dev, BLK_RW_ASYNC);
    set_bdi_congested(&dev, BLK_RW_ASYNC);
    KEXPECT_EQ(atomic_read(&nr_bdi_congested[BLK_RW_ASYNC]), 1, "counted once per device");
    waiter w;
    struct task_struct *t = start_wait(&w, zone, BLK_RW_ASYNC, LONG_WAIT);
    KASSERT(!IS_ERR(t));
    KEXPECT(!atomic_read(&w.done), "asleep while congested");
    clear_bdi_congested(&dev, BLK_RW_SYNC);
    KEXPECT(!atomic_read(&w.done), "the other direction's clearing does not wake it");
    clear_bdi_congested(&dev, BLK_RW_ASYNC);
    KEXPECT(sleep_until([&] { return atomic_read(&w.done) != 0; }, 60));
    kthread_stop(t);
    KEXPECT(w.ret > 0 && w.ret <= LONG_WAIT, "woken before the timeout: %ld left", w.ret);
    KEXPECT_EQ(atomic_read(&nr_bdi_congested[BLK_RW_ASYNC]), 0);

    // Nobody clears it: the timeout ends the sleep.
    set_bdi_congested(&dev, BLK_RW_ASYNC);
    t = start_wait(&w, zone, BLK_RW_ASYNC, 2);
    KASSERT(!IS_ERR(t));
    KEXPECT(sleep_until([&] { return atomic_read(&w.done) != 0; }, 60));
    kthread_stop(t);
    KEXPECT_EQ(w.ret, 0L);
    // Asleep for the whole timeout (a stalled host may make it longer).
    KEXPECT(w.ended - w.began >= 2, "slept %lu jiffies", w.ended - w.began);
    clear_bdi_congested(&dev, BLK_RW_ASYNC);
    zone_clear_flag(zone, ZONE_CONGESTED);
}

namespace {

// A request-based test disk, open, with the periodic writeback pass off so
// that only the laptop timer writes.
// Laptop mode off for the object's life unless a case turns it on; the
// setting comes back after the disk is gone.
struct laptop_mode_kept {
    int saved = laptop_mode;
    laptop_mode_kept() { laptop_mode = 0; }
    ~laptop_mode_kept() { laptop_mode = saved; }
};

// Bases are made in this order and undone in the reverse one: the disk
// goes before the settings come back.
struct laptop_fixture : laptop_mode_kept, ktest_fs::periodic_writeback_off, opened_test_disk {
    laptop_fixture() : opened_test_disk(test_disk_config(2048, TESTBLK_MODE_RQ)) {}
    ~laptop_fixture() { laptop_mode = 0; }
    struct backing_dev_info *bdi() { return &dev->queue->backing_dev_info; }
    long writes() { return atomic_long_read(&dev->count.writes); }
    // A read of an uncached block: one file-system request.
    bool read_block(sector_t block)
    {
        struct buffer_head *bh = __bread(bdev, block, bdev->bd_block_size);
        if (!bh)
            return false;
        brelse(bh);
        return true;
    }
};

} // namespace

KTEST(backing_dev, laptop_mode_timer_follows_disk_activity_and_writes_back)
{
    laptop_fixture fx;
    KASSERT(fx.bdev, "test disk");
    struct timer_list *timer = &fx.bdi()->laptop_mode_wb_timer;
    // A dirty block of the device: its inode is on the device's dirty list.
    struct buffer_head *dirty = __getblk(fx.bdev, 1, fx.bdev->bd_block_size);
    KASSERT(dirty);
    lock_buffer(dirty);
    memset(dirty->b_data, 0x5a, dirty->b_size);
    set_buffer_uptodate(dirty);
    unlock_buffer(dirty);
    mark_buffer_dirty(dirty);
    KEXPECT(bdi_has_dirty_io(fx.bdi()));

    // Off: disk activity leaves the timer alone.
    KEXPECT(fx.read_block(10));
    KEXPECT(!timer_pending(timer), "laptop mode off");

    // On: every completed request pushes the writeback laptop_mode later.
    laptop_mode = 1000 * HZ;
    unsigned long t0 = jiffies;
    KEXPECT(fx.read_block(11));
    unsigned long t1 = jiffies;
    KEXPECT(timer_pending(timer), "armed by the read");
    // Timers this far out may be rounded up by a 256th of their delay.
    KEXPECT(time_after_eq(timer->expires, t0 + 1000 * HZ) &&
            time_before_eq(timer->expires, t1 + 1000 * HZ + 1000 * HZ / 256),
            "expires %lu, read at %lu..%lu", timer->expires, t0, t1);
    long writes = fx.writes();
    KEXPECT(buffer_dirty(dirty), "nothing written while the disk is busy");

    // A short delay: the expiry starts writeback of the dirty block.
    laptop_mode = 1;
    KEXPECT(fx.read_block(12));
    KEXPECT(sleep_until([&] { return !timer_pending(timer); }, 60), "the timer fires");
    del_timer_sync(timer);      // its function has finished
    flush_delayed_work(&fx.bdi()->wb.dwork);
    wait_on_buffer(dirty);
    KEXPECT(!buffer_dirty(dirty), "written by the laptop timer");
    KEXPECT_EQ(fx.writes(), writes + 1);
    brelse(dirty);
}

namespace {

// Writes text to a file of the namespace's own proc mount: the count or a
// negative errno.
ssize_t proc_write(const char *name, const char *text)
{
    struct vfsmount *mnt = task_active_pid_ns(current)->proc_mnt;
    if (IS_ERR_OR_NULL(mnt))
        return -ENOENT;
    struct path path;
    int err = vfs_path_lookup(mnt->mnt_root, mnt, name, 0, &path);
    if (err)
        return err;
    struct file *f = dentry_open(&path, O_WRONLY, current_cred());
    path_put(&path);
    if (IS_ERR(f))
        return PTR_ERR(f);
    loff_t pos = 0;
    ssize_t r;
    {
        ktest_fs::kernel_ds ds;
        r = vfs_write(f, as_user_ptr(text), strlen(text), &pos);
    }
    fput(f);
    return r;
}

} // namespace

// The byte twins of the dirty ratios have a floor: a hard limit of at least
// two pages and a background limit of at least one byte. A refused value
// leaves both the size and its ratio as they were; an accepted one clears
// the ratio.
KTEST(backing_dev, dirty_byte_limits_keep_their_floor)
{
    unsigned long saved_bytes = vm_dirty_bytes, saved_bg_bytes = dirty_background_bytes;
    int saved_ratio = vm_dirty_ratio, saved_bg_ratio = dirty_background_ratio;
    vm_dirty_bytes = 0;
    vm_dirty_ratio = 20;
    dirty_background_bytes = 0;
    dirty_background_ratio = 10;
    const struct {
        const char *file, *text;
        unsigned long bytes;    // the size after the write
        int ratio;              // its twin ratio after the write
    } cases[] = {
        { "sys/vm/dirty_bytes", "4096", 0, 20 },
        { "sys/vm/dirty_bytes", "8192", 8192, 0 },
        { "sys/vm/dirty_bytes", "0", 8192, 0 },
        { "sys/vm/dirty_bytes", "8191", 8192, 0 },
        { "sys/vm/dirty_background_bytes", "0", 0, 10 },
        { "sys/vm/dirty_background_bytes", "1", 1, 0 },
        { "sys/vm/dirty_background_bytes", "0", 1, 0 },
    };
    for (const auto &c : cases) {
        bool hard = strstr(c.file, "background") == nullptr;
        KEXPECT_EQ(proc_write(c.file, c.text), (ssize_t)strlen(c.text), "%s < %s", c.file, c.text);
        KEXPECT_EQ(hard ? vm_dirty_bytes : dirty_background_bytes, c.bytes, "%s < %s", c.file,
                   c.text);
        KEXPECT_EQ(hard ? vm_dirty_ratio : dirty_background_ratio, c.ratio, "%s < %s", c.file,
                   c.text);
    }
    unsigned long background, dirty;
    global_dirty_limits(&background, &dirty);
    KEXPECT(dirty >= 2, "hard limit %lu pages", dirty);
    // The largest sizes are whole address spaces of pages, not limits of
    // none that would hold every writer at the limit.
    KEXPECT_EQ(proc_write("sys/vm/dirty_bytes", "4294967295"), (ssize_t)10);
    KEXPECT_EQ(proc_write("sys/vm/dirty_background_bytes", "4294967295"), (ssize_t)10);
    global_dirty_limits(&background, &dirty);
    const unsigned long all_pages = ULONG_MAX / PAGE_SIZE + 1;
    if (!rt_task(current) && !(current->flags & PF_LESS_THROTTLE)) {
        KEXPECT_EQ(dirty, all_pages);
        KEXPECT_EQ(background, all_pages / 2, "a background size above the hard one");
    }
    vm_dirty_bytes = saved_bytes;
    vm_dirty_ratio = saved_ratio;
    dirty_background_bytes = saved_bg_bytes;
    dirty_background_ratio = saved_bg_ratio;
    writeback_set_ratelimit();
}

// The flushers' period takes any integer; a text that is none is refused
// and leaves the period as it was.
KTEST(backing_dev, dirty_writeback_interval_refuses_what_is_no_number)
{
    unsigned int saved = dirty_writeback_interval;
    KEXPECT_EQ(proc_write("sys/vm/dirty_writeback_centisecs", "abc"), (ssize_t)-EINVAL);
    KEXPECT_EQ(dirty_writeback_interval, saved);
    KEXPECT_EQ(proc_write("sys/vm/dirty_writeback_centisecs", "700"), (ssize_t)3);
    KEXPECT_EQ(dirty_writeback_interval, 700U);
    dirty_writeback_interval = saved;
}
