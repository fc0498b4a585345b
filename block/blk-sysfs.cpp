// The "queue" directory of a disk: limits and tunables, and the queue's
// final release when the directory's kobject goes.
#include <tovra/blktrace_api.h>
#include <tovra/blkdev.h>
#include <tovra/blk-mq.h>
#include <tovra/blk-cgroup.h>
#include <tovra/elevator.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/genhd.h>
#include <tovra/idr.h>
#include <tovra/iocontext.h>
#include <tovra/kstrtox.h>
#include <tovra/rcupdate.h>
#include <tovra/slab.h>
#include <tovra/sysfs.h>
#include "blk.h"

// Publishes a queue's limits and tunables as sysfs files and manages the queue's life in sysfs. An
// access enters through queue_attr_show or queue_attr_store, which find the entry and the queue by
// container_of, take sysfs_lock and call the entry's own handler; a null handler means -EIO. Most
// store handlers parse a number first and then change the queue under queue_lock, which nests
// inside sysfs_lock. blk_register_queue adds the directory and blk_unregister_queue removes it,
// while the queue itself lives until its last reference goes and blk_release_queue dismantles it.
struct queue_sysfs_entry {
    struct attribute attr;
    ssize_t (*show)(struct request_queue *q, char *page);
    ssize_t (*store)(struct request_queue *q, const char *page, size_t count);
};

namespace {

// The output is at most 20 digits, a newline and the terminator, so it needs no length check
// against the page.
ssize_t queue_var_show(unsigned long var, char *page)
{
    return sprintf(page, "%lu\n", var);
}

// An unsigned decimal (a trailing newline allowed); count or -EINVAL.
ssize_t queue_var_store(unsigned long *var, const char *page, size_t count)
{
    unsigned long v;
    // Base 10 is fixed, so "0x10" is refused. On failure *var stays unset, and callers must test
    // the result before using the number.
    if (kstrtoul(page, 10, &v))
        return -EINVAL;
    *var = v;
    // Reporting the whole count tells the writer that everything was consumed, so it does not
    // write a remainder again.
    return count;
}

ssize_t queue_requests_show(struct request_queue *q, char *page)
{
    return queue_var_show(q->nr_requests, page);
}

// A request list's direction is full, or no longer, after nr_requests
// changed; a waiter may find room now.
void rl_update_full(struct request_list *rl, struct request_queue *q, int sync)
{
    // With 100 requests allocated, lowering the limit to 64 marks the direction full; raising it
    // to 128 clears the mark and wakes the waiters.
    if ((unsigned long)rl->count[sync] >= q->nr_requests) {
        blk_set_rl_full(rl, sync);
    } else {
        blk_clear_rl_full(rl, sync);
        wake_up(&rl->wait[sync]);
    }
}

} // namespace

extern "C" {

// Changes the request limit and brings everything derived from it up to date in one hold of
// queue_lock: the congestion thresholds, the congested state and the full marks of the lists.
static ssize_t queue_requests_store(struct request_queue *q, const char *page, size_t count)
{
    unsigned long nr;
    // Bio-based and multi-queue devices allocate no requests from a list.
    if (!q->request_fn)
        return -EINVAL;
    ssize_t ret = queue_var_store(&nr, page, count);
    if (ret < 0)
        return ret;
    // Numbers out of range are clamped, not refused: the write succeeds, and reading the file back
    // shows the value really in use.
    if (nr < BLKDEV_MIN_RQ)
        nr = BLKDEV_MIN_RQ;
    // The allocator's hard ceiling is 3/2 of the limit and tag depths twice
    // it, all compared as int: a larger limit would wrap them and refuse
    // every request. This many requests are never throttled anyway.
    constexpr unsigned long nr_max = INT_MAX / 3;
    if (nr > nr_max)
        nr = nr_max;

    spin_guard g(q->queue_lock);
    // Stored first, since the thresholds and the full marks below are computed from it.
    q->nr_requests = nr;
    blk_queue_congestion_threshold(q);

    // Congestion is the root list's; every group's list gets the new limit.
    struct request_list *rl = &q->root_rl;
    // Index 1 is the sync direction and 0 the async one. A count between the off and on thresholds
    // leaves the state as it was, so it does not flip back and forth around a single value.
    for (int sync = 0; sync < 2; sync++) {
        if ((unsigned int)rl->count[sync] >= q->nr_congestion_on)
            set_bdi_congested(&q->backing_dev_info, sync);
        else if ((unsigned int)rl->count[sync] < q->nr_congestion_off)
            clear_bdi_congested(&q->backing_dev_info, sync);
    }
    blk_queue_for_each_rl(rl, q) {
        rl_update_full(rl, q, 1);
        rl_update_full(rl, q, 0);
    }
    return ret;
}

} // extern "C"

namespace {

// Pages to KiB: with 4 KiB pages the shift is 2, so 32 pages read as 128.
ssize_t queue_ra_show(struct request_queue *q, char *page)
{
    return queue_var_show(q->backing_dev_info.ra_pages << (PAGE_SHIFT - 10), page);
}

ssize_t queue_ra_store(struct request_queue *q, const char *page, size_t count)
{
    unsigned long ra_kb;
    ssize_t ret = queue_var_store(&ra_kb, page, count);
    if (ret < 0)
        return ret;
    // Rounds down to whole pages. With 4 KiB pages, 130 stores 32 pages and reads back as 128, and
    // anything below 4 turns read-ahead off.
    q->backing_dev_info.ra_pages = ra_kb >> (PAGE_SHIFT - 10);
    return ret;
}

// Sectors are 512 bytes, so halving gives KiB: 1024 sectors read as 512.
ssize_t queue_max_sectors_show(struct request_queue *q, char *page)
{
    return queue_var_show(queue_max_sectors(q) >> 1, page);
}

ssize_t queue_max_sectors_store(struct request_queue *q, const char *page, size_t count)
{
    unsigned long max_sectors_kb, max_hw_sectors_kb = queue_max_hw_sectors(q) >> 1;
    const unsigned long page_kb = 1 << (PAGE_SHIFT - 10);
    ssize_t ret = queue_var_store(&max_sectors_kb, page, count);
    if (ret < 0)
        return ret;
    // Unlike nr_requests, a value out of range is refused. With a hardware limit of 1024 sectors
    // and 4 KiB pages, 4 to 512 is accepted; 3 or 600 gives -EINVAL and leaves the limit alone.
    if (max_sectors_kb > max_hw_sectors_kb || max_sectors_kb < page_kb)
        return -EINVAL;
    spin_guard g(q->queue_lock);
    // Back from KiB to sectors: 512 is stored as 1024.
    q->limits.max_sectors = max_sectors_kb << 1;
    return ret;
}

ssize_t queue_max_hw_sectors_show(struct request_queue *q, char *page)
{
    return queue_var_show(queue_max_hw_sectors(q) >> 1, page);
}

ssize_t queue_max_segments_show(struct request_queue *q, char *page)
{
    return queue_var_show(queue_max_segments(q), page);
}

ssize_t queue_max_integrity_segments_show(struct request_queue *q, char *page)
{
    return queue_var_show(q->limits.max_integrity_segments, page);
}

ssize_t queue_max_segment_size_show(struct request_queue *q, char *page)
{
    // Without clustering no segment grows past one page.
    if (blk_queue_cluster(q))
        return queue_var_show(queue_max_segment_size(q), page);
    return queue_var_show(PAGE_SIZE, page);
}

ssize_t queue_logical_block_size_show(struct request_queue *q, char *page)
{
    return queue_var_show(queue_logical_block_size(q), page);
}

ssize_t queue_physical_block_size_show(struct request_queue *q, char *page)
{
    return queue_var_show(q->limits.physical_block_size, page);
}

ssize_t queue_io_min_show(struct request_queue *q, char *page)
{
    return queue_var_show(q->limits.io_min, page);
}

ssize_t queue_io_opt_show(struct request_queue *q, char *page)
{
    return queue_var_show(q->limits.io_opt, page);
}

ssize_t queue_discard_granularity_show(struct request_queue *q, char *page)
{
    return queue_var_show(q->limits.discard_granularity, page);
}

ssize_t queue_discard_max_show(struct request_queue *q, char *page)
{
    // Widened before the shift: 8388608 sectors are 4294967296 bytes, one more than 32 bits hold.
    // queue_var_show takes an unsigned long, which may be that narrow, so the number is printed
    // here.
    return sprintf(page, "%llu\n", (unsigned long long)q->limits.max_discard_sectors << 9);
}

ssize_t queue_discard_zeroes_data_show(struct request_queue *q, char *page)
{
    // A queue that cannot discard reads as 0 whatever discard_zeroes_data says.
    return queue_var_show(q->limits.max_discard_sectors && q->limits.discard_zeroes_data == 1,
                          page);
}

ssize_t queue_write_same_max_show(struct request_queue *q, char *page)
{
    // Converts sectors to bytes, widened first for the same reason as in queue_discard_max_show.
    return sprintf(page, "%llu\n", (unsigned long long)q->limits.max_write_same_sectors << 9);
}

// Runs under queue_lock, which queue_store_locked holds around its callers here;
// blk_register_queue uses the unlocked variant instead.
void queue_flag_assign(struct request_queue *q, int bit, bool on)
{
    if (on)
        queue_flag_set(bit, q);
    else
        queue_flag_clear(bit, q);
}

// Parses the number and hands it to apply under the queue lock.
template <typename F>
ssize_t queue_store_locked(struct request_queue *q, const char *page, size_t count, F apply)
{
    unsigned long val;
    // Parsing comes before the lock, so bad input returns without touching the queue.
    ssize_t ret = queue_var_store(&val, page, count);
    if (ret < 0)
        return ret;
    spin_guard g(q->queue_lock);
    // apply has no way to report an error: a number it ignores still counts as a successful write.
    apply(val);
    return ret;
}

ssize_t queue_show_nonrot(struct request_queue *q, char *page)
{
    // The file says "rotational" while the flag means the opposite, so both this and the store
    // negate.
    return queue_var_show(!blk_queue_nonrot(q), page);
}

ssize_t queue_store_nonrot(struct request_queue *q, const char *page, size_t count)
{
    return queue_store_locked(q, page, count, [q](unsigned long val) {
        // Any non-zero number clears the flag: writing 5 reads back as 1.
        queue_flag_assign(q, QUEUE_FLAG_NONROT, !val);
    });
}

ssize_t queue_nomerges_show(struct request_queue *q, char *page)
{
    // Gives back the number that was written in the usual cases: NOMERGES alone reads as 2,
    // NOXMERGES alone as 1, neither as 0.
    return queue_var_show((blk_queue_nomerges(q) << 1) | blk_queue_noxmerges(q), page);
}

// 2: no merges; any other non-zero number: only the last-merge hint.
ssize_t queue_nomerges_store(struct request_queue *q, const char *page, size_t count)
{
    return queue_store_locked(q, page, count, [q](unsigned long nm) {
        // Both flags are written every time, so at most one is left set. Writing 7 sets NOXMERGES
        // and reads back as 1.
        queue_flag_assign(q, QUEUE_FLAG_NOMERGES, nm == 2);
        queue_flag_assign(q, QUEUE_FLAG_NOXMERGES, nm && nm != 2);
    });
}

ssize_t queue_rq_affinity_show(struct request_queue *q, char *page)
{
    // Both flags set give 1 << 1 = 2, the first alone 1 << 0 = 1, and the second alone 0 << 1 = 0.
    bool set = blk_queue_flag(q, QUEUE_FLAG_SAME_COMP);
    bool force = blk_queue_flag(q, QUEUE_FLAG_SAME_FORCE);
    // The forced mode without the group mode reads as off, as it acts.
    return queue_var_show((unsigned long)set << force, page);
}

// 0, 1 or 2; other numbers change nothing.
ssize_t queue_rq_affinity_store(struct request_queue *q, const char *page, size_t count)
{
    return queue_store_locked(q, page, count, [q](unsigned long val) {
        if (val > 2)
            return;
        // Going from 2 to 1 must also clear SAME_FORCE, so both are assigned. While that flag is
        // set, __blk_complete_request skips the shared-cache test and sends the request to the
        // exact CPU.
        queue_flag_assign(q, QUEUE_FLAG_SAME_COMP, val != 0);
        queue_flag_assign(q, QUEUE_FLAG_SAME_FORCE, val == 2);
    });
}

// Shared by the files that map one flag to 0 or 1; each wrapper below only supplies its bit.
ssize_t queue_flag_show(struct request_queue *q, char *page, int bit)
{
    return queue_var_show(blk_queue_flag(q, bit), page);
}

ssize_t queue_flag_store(struct request_queue *q, const char *page, size_t count, int bit)
{
    return queue_store_locked(q, page, count, [q, bit](unsigned long val) {
        queue_flag_assign(q, bit, val != 0);
    });
}

ssize_t queue_iostats_show(struct request_queue *q, char *page)
{
    return queue_flag_show(q, page, QUEUE_FLAG_IO_STAT);
}
ssize_t queue_iostats_store(struct request_queue *q, const char *page, size_t count)
{
    return queue_flag_store(q, page, count, QUEUE_FLAG_IO_STAT);
}
ssize_t queue_random_show(struct request_queue *q, char *page)
{
    return queue_flag_show(q, page, QUEUE_FLAG_ADD_RANDOM);
}
ssize_t queue_random_store(struct request_queue *q, const char *page, size_t count)
{
    return queue_flag_store(q, page, count, QUEUE_FLAG_ADD_RANDOM);
}

// A file without a store handler passes nullptr and mode 0444; the mode and the handlers should
// agree, since a missing handler answers -EIO.
#define QUEUE_ENTRY(var, nm, md, sh, st) \
    struct queue_sysfs_entry var = { { .name = nm, .mode = md }, sh, st }

QUEUE_ENTRY(queue_requests_entry, "nr_requests", 0644, queue_requests_show, queue_requests_store);
QUEUE_ENTRY(queue_ra_entry, "read_ahead_kb", 0644, queue_ra_show, queue_ra_store);
QUEUE_ENTRY(queue_max_hw_sectors_entry, "max_hw_sectors_kb", 0444, queue_max_hw_sectors_show,
            nullptr);
QUEUE_ENTRY(queue_max_sectors_entry, "max_sectors_kb", 0644, queue_max_sectors_show,
            queue_max_sectors_store);
QUEUE_ENTRY(queue_max_segments_entry, "max_segments", 0444, queue_max_segments_show, nullptr);
QUEUE_ENTRY(queue_max_integrity_segments_entry, "max_integrity_segments", 0444,
            queue_max_integrity_segments_show, nullptr);
QUEUE_ENTRY(queue_max_segment_size_entry, "max_segment_size", 0444, queue_max_segment_size_show,
            nullptr);
// These handlers belong to the elevator code and run with sysfs_lock held, which is what
// blk_register_queue relies on when it takes that lock around the elevator's registration.
QUEUE_ENTRY(queue_iosched_entry, "scheduler", 0644, elv_iosched_show, elv_iosched_store);
// Another name for the logical block size, served by the same handler.
QUEUE_ENTRY(queue_hw_sector_size_entry, "hw_sector_size", 0444, queue_logical_block_size_show,
            nullptr);
QUEUE_ENTRY(queue_logical_block_size_entry, "logical_block_size", 0444,
            queue_logical_block_size_show, nullptr);
QUEUE_ENTRY(queue_physical_block_size_entry, "physical_block_size", 0444,
            queue_physical_block_size_show, nullptr);
QUEUE_ENTRY(queue_io_min_entry, "minimum_io_size", 0444, queue_io_min_show, nullptr);
QUEUE_ENTRY(queue_io_opt_entry, "optimal_io_size", 0444, queue_io_opt_show, nullptr);
QUEUE_ENTRY(queue_discard_granularity_entry, "discard_granularity", 0444,
            queue_discard_granularity_show, nullptr);
QUEUE_ENTRY(queue_discard_max_entry, "discard_max_bytes", 0444, queue_discard_max_show, nullptr);
QUEUE_ENTRY(queue_discard_zeroes_data_entry, "discard_zeroes_data", 0444,
            queue_discard_zeroes_data_show, nullptr);
QUEUE_ENTRY(queue_write_same_max_entry, "write_same_max_bytes", 0444, queue_write_same_max_show,
            nullptr);
QUEUE_ENTRY(queue_nonrot_entry, "rotational", 0644, queue_show_nonrot, queue_store_nonrot);
QUEUE_ENTRY(queue_nomerges_entry, "nomerges", 0644, queue_nomerges_show, queue_nomerges_store);
QUEUE_ENTRY(queue_rq_affinity_entry, "rq_affinity", 0644, queue_rq_affinity_show,
            queue_rq_affinity_store);
QUEUE_ENTRY(queue_iostats_entry, "iostats", 0644, queue_iostats_show, queue_iostats_store);
QUEUE_ENTRY(queue_random_entry, "add_random", 0644, queue_random_show, queue_random_store);

#undef QUEUE_ENTRY

// The files created together with the queue's kobject. An entry defined above but not listed here
// gets no file, and the closing nullptr ends the walk.
struct attribute *default_attrs[] = {
    &queue_requests_entry.attr,
    &queue_ra_entry.attr,
    &queue_max_hw_sectors_entry.attr,
    &queue_max_sectors_entry.attr,
    &queue_max_segments_entry.attr,
    &queue_max_integrity_segments_entry.attr,
    &queue_max_segment_size_entry.attr,
    &queue_iosched_entry.attr,
    &queue_hw_sector_size_entry.attr,
    &queue_logical_block_size_entry.attr,
    &queue_physical_block_size_entry.attr,
    &queue_io_min_entry.attr,
    &queue_io_opt_entry.attr,
    &queue_discard_granularity_entry.attr,
    &queue_discard_max_entry.attr,
    &queue_discard_zeroes_data_entry.attr,
    &queue_write_same_max_entry.attr,
    &queue_nonrot_entry.attr,
    &queue_nomerges_entry.attr,
    &queue_rq_affinity_entry.attr,
    &queue_iostats_entry.attr,
    &queue_random_entry.attr,
    nullptr,
};

} // namespace

// Attribute access is serialised by sysfs_lock; a dying queue answers -ENOENT.
extern "C" ssize_t queue_attr_show(struct kobject *kobj, struct attribute *attr, char *page)
{
    // Valid because each attribute listed in default_attrs is embedded in a queue_sysfs_entry; a
    // bare struct attribute in that list would make this point at unrelated memory.
    auto *entry = container_of(attr, struct queue_sysfs_entry, attr);
    struct request_queue *q = container_of(kobj, struct request_queue, kobj);

    if (!entry->show)
        return -EIO;
    mutex_guard g(&q->sysfs_lock);
    // Tested with the lock held, and the guard keeps it until the handler has returned.
    if (blk_queue_dying(q))
        return -ENOENT;
    return entry->show(q, page);
}

extern "C" ssize_t queue_attr_store(struct kobject *kobj, struct attribute *attr,
                                    const char *page, size_t length)
{
    auto *entry = container_of(attr, struct queue_sysfs_entry, attr);
    struct request_queue *q = container_of(kobj, struct request_queue, kobj);

    if (!entry->store)
        return -EIO;
    // Taken before any queue_lock a handler needs; code that wants both must keep this order.
    mutex_guard g(&q->sysfs_lock);
    if (blk_queue_dying(q))
        return -ENOENT;
    return entry->store(q, page, length);
}

// Runs after the grace period and frees only the structure itself, since blk_release_queue has
// already given up what it owned. rcu_head is embedded in the queue, hence the container_of.
extern "C" void blk_free_queue_rcu(struct callback_head *rcu_head)
{
    struct request_queue *q = container_of(rcu_head, struct request_queue, callback_head);
    kmem_cache_free(blk_requestq_cachep, q);
}

// The last reference to the queue is gone: tear down what the queue owns;
// RCU readers may still look at the memory for a grace period.
extern "C" void blk_release_queue(struct kobject *kobj)
{
    struct request_queue *q = container_of(kobj, struct request_queue, kobj);

    // Comes first, so that the queue's timers and deferred work are finished before the parts they
    // use go away.
    blk_sync_queue(q);
    blkcg_exit_queue(q);
    if (q->elevator) {
        {
            // The inner block ends the lock's hold before elevator_exit. The per-context data is
            // cleared first because it belongs to the elevator.
            spin_guard g(q->queue_lock);
            ioc_clear_queue(q);
        }
        elevator_exit(q->elevator);
    }
    blk_exit_rl(&q->root_rl);
    if (q->queue_tags)
        __blk_queue_free_tags(q);
    percpu_counter_destroy(&q->mq_usage_counter);
    if (q->mq_ops)
        blk_mq_free_queue(q);
    kfree(q->flush_rq);
    blk_trace_shutdown(q);
    bdi_destroy(&q->backing_dev_info);
    // The id can go to a new queue from here on, even while this one's memory waits for its grace
    // period.
    ida_simple_remove(&blk_queue_ida, q->id);
    // Must be the last step: once it is queued, the memory may be freed at any time.
    call_rcu(&q->callback_head, blk_free_queue_rcu);
}

static const struct sysfs_ops queue_sysfs_ops = {
    .show = queue_attr_show,
    .store = queue_attr_store,
};

// Ties the pieces together: dropping the last reference to a queue's kobject calls release, and
// access to its files goes through sysfs_ops.
struct kobj_type blk_queue_ktype = {
    .release = blk_release_queue,
    .sysfs_ops = &queue_sysfs_ops,
    .default_attrs = default_attrs,
};

// Makes a disk's queue visible in sysfs. Each step that fails undoes the sysfs steps before it, so
// after an error the caller has no directory to remove.
extern "C" int blk_register_queue(struct gendisk *disk)
{
    struct request_queue *q = disk->queue;
    struct device *dev = disk_to_dev(disk);

    if (WARN_ON(!q))
        return -ENXIO;
    // Registration ends the bypass every queue starts in; a queue
    // registered again keeps its state.
    if (!blk_queue_init_done(q)) {
        queue_flag_set_unlocked(QUEUE_FLAG_INIT_DONE, q);
        blk_queue_bypass_end(q);
    }
    int ret = blk_trace_init_sysfs(dev);
    if (ret)
        return ret;
    // The reference taken on the device here belongs to the registration. It is dropped on both
    // failure paths below, or else by blk_unregister_queue.
    ret = kobject_add(&q->kobj, kobject_get(&dev->kobj), "%s", "queue");
    if (ret < 0) {
        kobject_put(&dev->kobj);
        blk_trace_remove_sysfs(dev);
        return ret;
    }
    // Announced only after the directory exists, so a listener can open the files at once.
    kobject_uevent(&q->kobj, KOBJ_ADD);
    if (q->mq_ops)
        blk_mq_register_disk(disk);
    // Without a request_fn there is no elevator to register, and the queue is complete.
    if (!q->request_fn)
        return 0;
    // A scheduler switch from sysfs may be replacing the elevator now.
    mutex_lock(&q->sysfs_lock);
    ret = elv_register_queue(q);
    mutex_unlock(&q->sysfs_lock);
    if (ret) {
        // Undoes the registration in reverse: listeners are told, the directory goes, then the
        // device reference and the trace files.
        kobject_uevent(&q->kobj, KOBJ_REMOVE);
        kobject_del(&q->kobj);
        kobject_put(&dev->kobj);
        blk_trace_remove_sysfs(dev);
        return ret;
    }
    return 0;
}

// Takes back what blk_register_queue set up, with the parts below the queue's directory going
// before the directory itself.
extern "C" void blk_unregister_queue(struct gendisk *disk)
{
    struct request_queue *q = disk->queue;

    if (WARN_ON(!q))
        return;
    if (q->mq_ops)
        blk_mq_unregister_disk(disk);
    // Under sysfs_lock: a scheduler switch then either completes first,
    // its new "iosched" directory removed here, or finds the directory
    // gone and registers none below a queue that is leaving sysfs.
    if (q->request_fn) {
        mutex_lock(&q->sysfs_lock);
        elv_unregister_queue(q);
        mutex_unlock(&q->sysfs_lock);
    }
    kobject_uevent(&q->kobj, KOBJ_REMOVE);
    // Removes the directory but drops no reference to the queue, which stays usable until
    // blk_release_queue runs.
    kobject_del(&q->kobj);
    blk_trace_remove_sysfs(disk_to_dev(disk));
    // Gives back the device reference from registration, last because the line above still uses
    // the device.
    kobject_put(&disk_to_dev(disk)->kobj);
}
