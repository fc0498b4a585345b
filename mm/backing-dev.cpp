// Backing devices: set-up, registration and tear-down, the congestion
// flags and the waits on them.
#include <tovra/sysctl.h>
#include <tovra/uaccess.h>
#include <tovra/printk.h>
#include <tovra/fs.h>
#include <tovra/backing-dev.h>
#include <tovra/pagemap.h>
#include <tovra/writeback.h>
#include <tovra/jiffies.h>
#include <tovra/sched.h>
#include <tovra/kernel.h>
#include <tovra/init.h>
#include <tovra/printk.h>
#include <tovra/export.h>
#include <tovra/bug.h>
#include <tovra/device.h>
#include <tovra/kdev_t.h>
#include <tovra/kstrtox.h>
#include <tovra/debugfs.h>
#include <tovra/seq_file.h>
#include <trace/events/writeback.h>

pause_point_of<> bdi_dev_read_pause;

static char default_name[] = "default";
static char noop_name[] = "noop";

struct backing_dev_info default_backing_dev_info = {
    .ra_pages = VM_MAX_READAHEAD * 1024 / PAGE_CACHE_SIZE,
    .state = 0,
    .capabilities = BDI_CAP_MAP_COPY,
    .name = default_name,
};
EXPORT_SYMBOL(default_backing_dev_info);

struct backing_dev_info noop_backing_dev_info = {
    .capabilities = BDI_CAP_NO_ACCT_AND_WRITEBACK,
    .name = noop_name,
};
EXPORT_SYMBOL(noop_backing_dev_info);

LIST_HEAD(bdi_list);
DEFINE_SPINLOCK(bdi_lock);
struct workqueue_struct *bdi_wq;

// Index 0 asynchronous (writes), 1 synchronous.
extern "C" {
wait_queue_head_t congestion_wqh[2] = {
    __WAIT_QUEUE_HEAD_INITIALIZER(congestion_wqh[0]),
    __WAIT_QUEUE_HEAD_INITIALIZER(congestion_wqh[1]),
};
} // extern "C"
extern "C" atomic_t nr_bdi_congested[2];
atomic_t nr_bdi_congested[2];
extern "C" {
atomic_long_t bdi_seq;
} // extern "C"
// Sum of all devices' min_ratio, under bdi_lock.
unsigned int bdi_min_ratio;

static void bdi_wb_init(struct bdi_writeback *wb, struct backing_dev_info *bdi)
{
    *wb = {};
    wb->bdi = bdi;
    wb->last_old_flush = jiffies;
    INIT_LIST_HEAD(&wb->b_dirty);
    INIT_LIST_HEAD(&wb->b_io);
    INIT_LIST_HEAD(&wb->b_more_io);
    spin_lock_init(&wb->list_lock);
    INIT_DELAYED_WORK(&wb->dwork, bdi_writeback_workfn);
}

static constexpr unsigned long init_bw = 100 << (20 - PAGE_SHIFT);

extern "C" int bdi_init(struct backing_dev_info *bdi)
{
    bdi->dev = nullptr;
    bdi->min_ratio = 0;
    bdi->max_ratio = 100;
    bdi->max_prop_frac = 1024;
    spin_lock_init(&bdi->wb_lock);
    INIT_LIST_HEAD(&bdi->bdi_list);
    INIT_LIST_HEAD(&bdi->work_list);
    bdi_wb_init(&bdi->wb, bdi);

    int i, err;
    for (i = 0; i < NR_BDI_STAT_ITEMS; i++) {
        err = percpu_counter_init(&bdi->bdi_stat[i], 0);
        if (err)
            goto err;
    }
    bdi->dirty_exceeded = 0;
    bdi->bw_time_stamp = jiffies;
    bdi->written_stamp = 0;
    bdi->balanced_dirty_ratelimit = init_bw;
    bdi->dirty_ratelimit = init_bw;
    bdi->write_bandwidth = init_bw;
    bdi->avg_write_bandwidth = init_bw;
    err = fprop_local_init_percpu(&bdi->completions);
    if (err) {
    err:
        while (i--)
            percpu_counter_destroy(&bdi->bdi_stat[i]);
    }
    return err;
}
EXPORT_SYMBOL(bdi_init);

extern "C" int bdi_has_dirty_io(struct backing_dev_info *bdi)
{
    struct bdi_writeback *wb = &bdi->wb;
    return !list_empty(&wb->b_dirty) || !list_empty(&wb->b_io) || !list_empty(&wb->b_more_io);
}

extern "C" void bdi_lock_two(struct bdi_writeback *wb1, struct bdi_writeback *wb2)
{
    if (wb1 < wb2) {
        spin_lock(&wb1->list_lock);
        spin_lock(&wb2->list_lock);
    } else {
        spin_lock(&wb2->list_lock);
        spin_lock(&wb1->list_lock);
    }
}

// Class "bdi": one device per registered backing device, named by the
// registration's format, with its readahead and dirty-ratio files.
extern "C" {
struct class_ *bdi_class;
} // extern "C"

static ssize_t read_ahead_kb_store(struct device *dev, struct device_attribute *attr,
                                   const char *buf, size_t count)
{
    auto *bdi = (struct backing_dev_info *)dev_get_drvdata(dev);
    unsigned long read_ahead_kb;
    int ret = kstrtoul(buf, 10, &read_ahead_kb);
    if (ret < 0)
        return ret;
    bdi->ra_pages = read_ahead_kb >> (PAGE_SHIFT - 10);
    return (ssize_t)count;
}

static ssize_t read_ahead_kb_show(struct device *dev, struct device_attribute *attr, char *page)
{
    auto *bdi = (struct backing_dev_info *)dev_get_drvdata(dev);
    return snprintf(page, PAGE_SIZE - 1, "%lld\n",
                    (long long)((u64)bdi->ra_pages << (PAGE_SHIFT - 10)));
}
static DEVICE_ATTR_RW(read_ahead_kb);

// A ratio written to one of the bdi's files, applied by set.
static ssize_t ratio_store(struct device *dev, const char *buf, size_t count,
                           int (*set)(struct backing_dev_info *, unsigned int))
{
    auto *bdi = (struct backing_dev_info *)dev_get_drvdata(dev);
    unsigned int ratio;
    int ret = kstrtouint(buf, 10, &ratio);
    if (ret < 0)
        return ret;
    ret = set(bdi, ratio);
    return ret ? ret : (ssize_t)count;
}

static ssize_t min_ratio_store(struct device *dev, struct device_attribute *attr,
                               const char *buf, size_t count)
{
    return ratio_store(dev, buf, count, bdi_set_min_ratio);
}

static ssize_t min_ratio_show(struct device *dev, struct device_attribute *attr, char *page)
{
    auto *bdi = (struct backing_dev_info *)dev_get_drvdata(dev);
    return snprintf(page, PAGE_SIZE - 1, "%lld\n", (long long)bdi->min_ratio);
}
static DEVICE_ATTR_RW(min_ratio);

static ssize_t max_ratio_store(struct device *dev, struct device_attribute *attr,
                               const char *buf, size_t count)
{
    return ratio_store(dev, buf, count, bdi_set_max_ratio);
}

static ssize_t max_ratio_show(struct device *dev, struct device_attribute *attr, char *page)
{
    auto *bdi = (struct backing_dev_info *)dev_get_drvdata(dev);
    return snprintf(page, PAGE_SIZE - 1, "%lld\n", (long long)bdi->max_ratio);
}
static DEVICE_ATTR_RW(max_ratio);

static ssize_t stable_pages_required_show(struct device *dev, struct device_attribute *attr,
                                          char *page)
{
    auto *bdi = (struct backing_dev_info *)dev_get_drvdata(dev);
    return snprintf(page, PAGE_SIZE - 1, "%d\n",
                    bdi->capabilities & BDI_CAP_STABLE_WRITES ? 1 : 0);
}
static DEVICE_ATTR_RO(stable_pages_required);

static struct attribute *bdi_dev_attrs[] = {
    &dev_attr_read_ahead_kb.attr,
    &dev_attr_min_ratio.attr,
    &dev_attr_max_ratio.attr,
    &dev_attr_stable_pages_required.attr,
    nullptr,
};
static const struct attribute_group bdi_dev_group = {
    .attrs = bdi_dev_attrs,
};
static const struct attribute_group *bdi_dev_groups[] = {
    &bdi_dev_group,
    nullptr,
};

extern "C" {

struct dentry *bdi_debug_root;

static int bdi_debug_stats_show(struct seq_file *m, void *v)
{
    auto *bdi = (struct backing_dev_info *)m->private_;
    struct bdi_writeback *wb = &bdi->wb;
    unsigned long background_thresh, dirty_thresh, bdi_thresh;
    unsigned long nr_dirty = 0, nr_io = 0, nr_more_io = 0;
    struct inode *inode;

    spin_lock(&wb->list_lock);
    list_for_each_entry(inode, &wb->b_dirty, i_wb_list)
        nr_dirty++;
    list_for_each_entry(inode, &wb->b_io, i_wb_list)
        nr_io++;
    list_for_each_entry(inode, &wb->b_more_io, i_wb_list)
        nr_more_io++;
    spin_unlock(&wb->list_lock);

    global_dirty_limits(&background_thresh, &dirty_thresh);
    bdi_thresh = bdi_dirty_limit(bdi, dirty_thresh);

#define K(x) ((unsigned long)(x) << (PAGE_SHIFT - 10))
    seq_printf(m,
               "BdiWriteback:       %10lu kB\n"
               "BdiReclaimable:     %10lu kB\n"
               "BdiDirtyThresh:     %10lu kB\n"
               "DirtyThresh:        %10lu kB\n"
               "BackgroundThresh:   %10lu kB\n"
               "BdiDirtied:         %10lu kB\n"
               "BdiWritten:         %10lu kB\n"
               "BdiWriteBandwidth:  %10lu kBps\n"
               "b_dirty:            %10lu\n"
               "b_io:               %10lu\n"
               "b_more_io:          %10lu\n"
               "bdi_list:           %10u\n"
               "state:              %10lx\n",
               K(bdi_stat(bdi, BDI_WRITEBACK)), K(bdi_stat(bdi, BDI_RECLAIMABLE)), K(bdi_thresh),
               K(dirty_thresh), K(background_thresh), K(bdi_stat(bdi, BDI_DIRTIED)),
               K(bdi_stat(bdi, BDI_WRITTEN)), K(bdi->write_bandwidth), nr_dirty, nr_io,
               nr_more_io, !list_empty(&bdi->bdi_list) ? 1U : 0U, bdi->state);
#undef K
    return 0;
}

static int bdi_debug_stats_open(struct inode *inode, struct file *file)
{
    return single_open(file, bdi_debug_stats_show, inode->i_private);
}

static const struct file_operations bdi_debug_stats_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = bdi_debug_stats_open,
    .release = single_release,
};

// The device's directory under debugfs "bdi" with its stats file; a
// debugfs that is not up yet (or refuses) leaves the device without them.
static void bdi_debug_register(struct backing_dev_info *bdi, const char *name)
{
    if (!bdi_debug_root && debugfs_initialized()) {
        struct dentry *root = debugfs_create_dir("bdi", nullptr);
        bdi_debug_root = IS_ERR(root) ? nullptr : root;
    }
    if (!bdi_debug_root)
        return;
    struct dentry *dir = debugfs_create_dir(name, bdi_debug_root);
    if (IS_ERR_OR_NULL(dir))
        return;
    bdi->debug_dir = dir;
    struct dentry *stats = debugfs_create_file("stats", 0444, dir, bdi, &bdi_debug_stats_fops);
    bdi->debug_stats = IS_ERR(stats) ? nullptr : stats;
}

static void bdi_debug_unregister(struct backing_dev_info *bdi)
{
    debugfs_remove(bdi->debug_stats);
    debugfs_remove(bdi->debug_dir);
    bdi->debug_stats = nullptr;
    bdi->debug_dir = nullptr;
}

static int __init bdi_class_init(void)
{
    struct class_ *cls = class_create(THIS_MODULE, "bdi");
    if (IS_ERR(cls))
        return (int)PTR_ERR(cls);
    cls->dev_groups = bdi_dev_groups;
    bdi_class = cls;
    if (debugfs_initialized()) {
        struct dentry *root = debugfs_create_dir("bdi", nullptr);
        bdi_debug_root = IS_ERR(root) ? nullptr : root;
    }
    return 0;
}

} // extern "C"
postcore_initcall(bdi_class_init);

extern "C" int bdi_register(struct backing_dev_info *bdi, struct device *parent,
                            const char *fmt, ...)
{
    if (test_bit(BDI_registered, &bdi->state))
        return 0;
    // Devices registered before the class exists stay without a directory.
    struct device *dev = nullptr;
    if (bdi_class) {
        va_list args;
        va_start(args, fmt);
        dev = device_create_vargs(bdi_class, parent, MKDEV(0, 0), bdi, fmt, args);
        va_end(args);
        if (IS_ERR(dev))
            return (int)PTR_ERR(dev);
    }
    if (dev)
        bdi_debug_register(bdi, dev_name(dev));
    {
        spin_guard g(&bdi->wb_lock);
        bdi->dev = dev;
        set_bit(BDI_registered, &bdi->state);
    }
    spin_lock_bh(&bdi_lock);
    list_add_tail_rcu(&bdi->bdi_list, &bdi_list);
    spin_unlock_bh(&bdi_lock);
    trace_writeback_bdi_register(bdi);
    return 0;
}
EXPORT_SYMBOL(bdi_register);

extern "C" int bdi_register_dev(struct backing_dev_info *bdi, u32 dev)
{
    return bdi_register(bdi, nullptr, "%u:%u", dev >> 20, dev & ((1u << 20) - 1));
}
EXPORT_SYMBOL(bdi_register_dev);

extern "C" void bdi_unregister(struct backing_dev_info *bdi)
{
    if (!test_bit(BDI_registered, &bdi->state))
        return;
    trace_writeback_bdi_unregister(bdi);
    (void)bdi_set_min_ratio(bdi, 0);
    // Super blocks still on the device (a disk pulled from under a mount)
    // fall back to the default device.
    spin_lock(&sb_lock);
    struct super_block *sb;
    list_for_each_entry(sb, &super_blocks, s_list) {
        if (sb->s_bdi == bdi)
            sb->s_bdi = &default_backing_dev_info;
    }
    spin_unlock(&sb_lock);
    spin_lock_bh(&bdi_lock);
    list_del_rcu(&bdi->bdi_list);
    spin_unlock_bh(&bdi_lock);
    synchronize_rcu_expedited();
    if (bdi_cap_writeback_dirty(bdi)) {
        {
            spin_guard g(&bdi->wb_lock);
            clear_bit(BDI_registered, &bdi->state);
        }
        mod_delayed_work(bdi_wq, &bdi->wb.dwork, 0);
        flush_delayed_work(&bdi->wb.dwork);
        WARN_ON(!list_empty(&bdi->work_list));
        cancel_delayed_work_sync(&bdi->wb.dwork);
    } else {
        spin_guard g(&bdi->wb_lock);
        clear_bit(BDI_registered, &bdi->state);
    }
    struct device *dev;
    {
        spin_guard g(&bdi->wb_lock);
        dev = bdi->dev;
        bdi->dev = nullptr;
    }
    bdi_debug_unregister(bdi);
    if (dev) {
        // Trace records copy the name without wb_lock, under RCU.
        synchronize_rcu();
        device_unregister(dev);
    }
}
EXPORT_SYMBOL(bdi_unregister);

extern "C" void bdi_destroy(struct backing_dev_info *bdi)
{
    // Dirty inodes are handed to the default device rather than lost.
    if (bdi_has_dirty_io(bdi)) {
        struct bdi_writeback *dst = &default_backing_dev_info.wb;
        bdi_lock_two(&bdi->wb, dst);
        list_splice(&bdi->wb.b_dirty, &dst->b_dirty);
        list_splice(&bdi->wb.b_io, &dst->b_io);
        list_splice(&bdi->wb.b_more_io, &dst->b_more_io);
        INIT_LIST_HEAD(&bdi->wb.b_dirty);
        INIT_LIST_HEAD(&bdi->wb.b_io);
        INIT_LIST_HEAD(&bdi->wb.b_more_io);
        spin_unlock(&bdi->wb.list_lock);
        spin_unlock(&dst->list_lock);
    }
    bdi_unregister(bdi);
    cancel_delayed_work_sync(&bdi->wb.dwork);
    // A device that goes while congested would stay counted for good, and
    // reclaim would wait on it.
    clear_bdi_congested(bdi, BLK_RW_ASYNC);
    clear_bdi_congested(bdi, BLK_RW_SYNC);
    for (int i = 0; i < NR_BDI_STAT_ITEMS; i++)
        percpu_counter_destroy(&bdi->bdi_stat[i]);
    fprop_local_destroy_percpu(&bdi->completions);
}
EXPORT_SYMBOL(bdi_destroy);

extern "C" int bdi_setup_and_register(struct backing_dev_info *bdi, char *name,
                                      unsigned int cap)
{
    bdi->name = name;
    bdi->capabilities = cap;
    int err = bdi_init(bdi);
    if (err)
        return err;
    err = bdi_register(bdi, nullptr, "%.28s-%ld", name, atomic_long_add_return(1, &bdi_seq));
    if (err)
        bdi_destroy(bdi);
    return err;
}
EXPORT_SYMBOL(bdi_setup_and_register);

extern "C" void bdi_wakeup_thread_delayed(struct backing_dev_info *bdi)
{
    unsigned long timeout = dirty_centisecs_to_jiffies(dirty_writeback_interval);
    spin_guard g(&bdi->wb_lock);
    if (test_bit(BDI_registered, &bdi->state))
        queue_delayed_work(bdi_wq, &bdi->wb.dwork, timeout);
}

extern "C" int bdi_set_min_ratio(struct backing_dev_info *bdi, unsigned int min_ratio)
{
    int ret = 0;
    spin_lock_bh(&bdi_lock);
    if (min_ratio > bdi->max_ratio) {
        ret = -EINVAL;
    } else {
        unsigned int sum = bdi_min_ratio - bdi->min_ratio + min_ratio;
        if (sum < 100) {
            bdi_min_ratio = sum;
            bdi->min_ratio = min_ratio;
        } else {
            ret = -EINVAL;
        }
    }
    spin_unlock_bh(&bdi_lock);
    return ret;
}

extern "C" int bdi_set_max_ratio(struct backing_dev_info *bdi, unsigned int max_ratio)
{
    if (max_ratio > 100)
        return -EINVAL;
    int ret = 0;
    spin_lock_bh(&bdi_lock);
    if (bdi->min_ratio > max_ratio) {
        ret = -EINVAL;
    } else {
        bdi->max_ratio = max_ratio;
        bdi->max_prop_frac = 1024 * max_ratio / 100;
    }
    spin_unlock_bh(&bdi_lock);
    return ret;
}

// ---------------------------------------------------------------------------
// Congestion

extern "C" void clear_bdi_congested(struct backing_dev_info *bdi, int sync)
{
    int bit = sync ? BDI_sync_congested : BDI_async_congested;
    wait_queue_head_t *wqh = &congestion_wqh[sync ? 1 : 0];
    if (test_and_clear_bit(bit, &bdi->state))
        atomic_dec(&nr_bdi_congested[sync ? 1 : 0]);
    smp_mb__after_atomic();
    if (waitqueue_active(wqh))
        wake_up(wqh);
}
EXPORT_SYMBOL(clear_bdi_congested);

extern "C" void set_bdi_congested(struct backing_dev_info *bdi, int sync)
{
    int bit = sync ? BDI_sync_congested : BDI_async_congested;
    if (!test_and_set_bit(bit, &bdi->state))
        atomic_inc(&nr_bdi_congested[sync ? 1 : 0]);
}
EXPORT_SYMBOL(set_bdi_congested);

// Up to timeout ticks until a device of the direction is no longer
// congested; the ticks left.
static long congestion_sleep(int sync, long timeout)
{
    wait_queue_head_t *wqh = &congestion_wqh[sync ? 1 : 0];
    DEFINE_WAIT(wait);
    prepare_to_wait(wqh, &wait, TASK_UNINTERRUPTIBLE);
    long ret = io_schedule_timeout(timeout);
    finish_wait(wqh, &wait);
    return ret;
}

extern "C" long congestion_wait(int sync, long timeout)
{
    unsigned long start = jiffies;
    long ret = congestion_sleep(sync, timeout);
    trace_writeback_congestion_wait(jiffies_to_usecs((unsigned long)timeout),
                                    jiffies_to_usecs(jiffies - start));
    return ret;
}
EXPORT_SYMBOL(congestion_wait);

// Sleeps only while reclaim found this zone's dirty pages on congested
// devices and some device still is: otherwise the caller would wait for a
// wake-up nobody sends.
extern "C" long wait_iff_congested(struct zone *zone, int sync, long timeout)
{
    unsigned long start = jiffies;
    long ret;
    if (atomic_read(&nr_bdi_congested[sync ? 1 : 0]) == 0 || !zone_is_reclaim_congested(zone)) {
        cond_resched();
        ret = timeout - (long)(jiffies - start);
        if (ret < 0)
            ret = 0;
    } else {
        ret = congestion_sleep(sync, timeout);
    }
    trace_writeback_wait_iff_congested(jiffies_to_usecs((unsigned long)timeout),
                                       jiffies_to_usecs(jiffies - start));
    return ret;
}
EXPORT_SYMBOL(wait_iff_congested);

// ---------------------------------------------------------------------------
// Start-up

// vm.nr_pdflush_threads: there are no such threads; the file reads "0".
extern "C" int pdflush_proc_obsolete(struct ctl_table *table, int write, user_ptr<void> buffer,
                                     size_t *lenp, loff_t *ppos)
{
    static const char text[] = "0\n";
    if (*ppos || *lenp < sizeof(text)) {
        *lenp = 0;
        return 0;
    }
    if (copy_to_user(buffer, text, sizeof(text)))
        return -EFAULT;
    static bool warned;
    if (!__atomic_exchange_n(&warned, true, __ATOMIC_SEQ_CST))
        pr_warn("%s exported in /proc is scheduled for removal\n", table->procname);
    *lenp = 2;
    *ppos += 2;
    return 0;
}

extern "C" {

static int __init default_bdi_init(void)
{
    bdi_wq = alloc_workqueue("writeback",
                             WQ_MEM_RECLAIM | WQ_FREEZABLE | WQ_UNBOUND | WQ_SYSFS, 0);
    if (!bdi_wq)
        return -ENOMEM;
    int err = bdi_init(&default_backing_dev_info);
    if (!err)
        (void)bdi_register(&default_backing_dev_info, nullptr, "default");
    return bdi_init(&noop_backing_dev_info);
}

} // extern "C"
subsys_initcall(default_bdi_init);
