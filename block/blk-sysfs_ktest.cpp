// The "queue" directory of a disk, read and written through a sysfs mount of
// the test's own: names, modes and contents of the attributes, writes and
// the input they refuse, switching the scheduler by name, the disk
// reference the directory holds, and the queue's release on its last put.
#include <tovra/ktest.h>
#include <tovra/blkdev.h>
#include <tovra/blk_limits.h>
#include <tovra/elevator.h>
#include <tovra/genhd.h>
#include <tovra/device.h>
#include <tovra/kobject.h>
#include <tovra/fs.h>
#include <tovra/namei.h>
#include <tovra/mount.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/syscalls.h>
#include <tovra/uaccess.h>
#include <tovra/errno.h>
#include <tovra/ktest_fs.h>
#include <uapi/tovra/fcntl.h>
#include "blk.h"

namespace {


constexpr const char *MNT = "/ktblksys";
constexpr const char *QDIR = "/ktblksys/devices/ktbq/queue";

void idle_request_fn(struct request_queue *q) {}

void disk_dev_release(struct device *dev) {}

// A request-based queue under a disk device "ktbq" whose queue directory is
// registered; sysfs is mounted on MNT.
class fixture {
public:
    fixture()
    {
        spin_lock_init(&lock);
        q = blk_init_queue(idle_request_fn, &lock);
        disk = static_cast<struct gendisk *>(kzalloc(sizeof(*disk), GFP_KERNEL));
        if (!q || !disk)
            return;
        strcpy(disk->disk_name, "ktbq");
        disk->queue = q;
        struct device *dev = disk_to_dev(disk);
        device_initialize(dev);
        dev->release = disk_dev_release;
        if (dev_set_name(dev, "ktbq") || device_add(dev))
            return;
        dev_added = true;
        if (mnt.mount(MNT, "sysfs"))
            return;
        registered = !blk_register_queue(disk);
    }

    ~fixture()
    {
        if (registered)
            blk_unregister_queue(disk);
        mnt.unmount();
        if (dev_added)
            device_del(disk_to_dev(disk));
        if (disk) {
            put_device(disk_to_dev(disk));
            kfree(disk);
        }
        if (q)
            blk_cleanup_queue(q);
    }

    bool ok() const { return registered; }

    spinlock_t lock;
    struct request_queue *q = nullptr;
    struct gendisk *disk = nullptr;
    bool dev_added = false, registered = false;
    ktest_fs::mounted_fs mnt;
};

void path_of(char *buf, size_t n, const char *name)
{
    snprintf(buf, n, "%s/%s", QDIR, name);
}

// Reads n bytes into buf, or writes them from it, through the file; the
// count done or an error.
ssize_t attr_io(const char *name, int flags, char *buf, size_t n)
{
    char path[128];
    path_of(path, sizeof(path), name);
    return ktest_fs::path_io(path, flags, buf, n);
}

// The file's text, NUL-terminated; the length or an error.
ssize_t read_attr(const char *name, char *buf, size_t n)
{
    ssize_t r = attr_io(name, O_RDONLY, buf, n - 1);
    buf[r > 0 ? r : 0] = 0;
    return r;
}

ssize_t write_attr(const char *name, const char *text)
{
    return attr_io(name, O_WRONLY, const_cast<char *>(text), strlen(text));
}

int mode_of(const char *name)
{
    char path[128];
    path_of(path, sizeof(path), name);
    struct path p;
    if (kern_path(path, 0, &p))
        return -1;
    int mode = p.dentry->d_inode->i_mode & 0777;
    path_put(&p);
    return mode;
}

bool exists(const char *name)
{
    return mode_of(name) >= 0;
}

} // namespace

// Every attribute with its mode, showing the limits the driver set.
KTEST(blk_sysfs, attributes_show_the_queue_limits)
{
    fixture f;
    KASSERT(f.ok());
    struct request_queue *q = f.q;
    blk_queue_max_hw_sectors(q, 1024);
    blk_queue_logical_block_size(q, 4096);
    blk_queue_io_min(q, 8192);
    blk_queue_io_opt(q, 65536);
    blk_queue_max_discard_sectors(q, 16);
    q->limits.discard_granularity = 4096;
    q->limits.discard_zeroes_data = 1;
    blk_queue_max_write_same_sectors(q, 8);
    blk_queue_max_segments(q, 33);
    q->limits.max_integrity_segments = 3;
    q->backing_dev_info.ra_pages = 32;
    queue_flag_set_unlocked(QUEUE_FLAG_IO_STAT, q);
    queue_flag_clear_unlocked(QUEUE_FLAG_ADD_RANDOM, q);

    static const struct {
        const char *name;
        int mode;
        const char *text;
    } table[] = {
        {"nr_requests", 0644, "128\n"},
        {"read_ahead_kb", 0644, "128\n"},
        {"max_hw_sectors_kb", 0444, "512\n"},
        {"max_sectors_kb", 0644, "512\n"},
        {"max_segments", 0444, "33\n"},
        {"max_integrity_segments", 0444, "3\n"},
        {"max_segment_size", 0444, "65536\n"},
        {"scheduler", 0644, nullptr},
        {"hw_sector_size", 0444, "4096\n"},
        {"logical_block_size", 0444, "4096\n"},
        {"physical_block_size", 0444, "4096\n"},
        {"minimum_io_size", 0444, "8192\n"},
        {"optimal_io_size", 0444, "65536\n"},
        {"discard_granularity", 0444, "4096\n"},
        {"discard_max_bytes", 0444, "8192\n"},
        {"discard_zeroes_data", 0444, "1\n"},
        {"write_same_max_bytes", 0444, "4096\n"},
        {"rotational", 0644, "1\n"},
        {"nomerges", 0644, "0\n"},
        {"rq_affinity", 0644, "1\n"},
        {"iostats", 0644, "1\n"},
        {"add_random", 0644, "0\n"},
    };
    char buf[64];
    for (auto &t : table) {
        KEXPECT_EQ(mode_of(t.name), t.mode, "%s", t.name);
        if (!t.text)
            continue;
        KEXPECT_EQ(read_attr(t.name, buf, sizeof(buf)), (ssize_t)strlen(t.text), "%s", t.name);
        KEXPECT(!strcmp(buf, t.text), "%s: %s", t.name, buf);
    }

    // Shown as the device acts: no discard, no zeroes; no clustering, no
    // segment past a page; the forced mode alone is no affinity.
    q->limits.max_discard_sectors = 0;
    q->limits.cluster = 0;
    queue_flag_clear_unlocked(QUEUE_FLAG_SAME_COMP, q);
    queue_flag_set_unlocked(QUEUE_FLAG_SAME_FORCE, q);
    static const struct {
        const char *name, *text;
    } derived[] = {
        {"discard_zeroes_data", "0\n"},
        {"max_segment_size", "4096\n"},
        {"rq_affinity", "0\n"},
    };
    for (auto &t : derived) {
        read_attr(t.name, buf, sizeof(buf));
        KEXPECT(!strcmp(buf, t.text), "%s: %s", t.name, buf);
    }
}

// Each write as the file reads back afterwards; refused input changes
// nothing.
KTEST(blk_sysfs, writes_and_refused_input)
{
    fixture f;
    KASSERT(f.ok());
    struct request_queue *q = f.q;
    blk_queue_max_hw_sectors(q, 256);

    static const struct {
        const char *name, *input;
        int result;             // 0: the byte count
        const char *after;
    } table[] = {
        {"nr_requests", "2", 0, "4\n"},
        {"nr_requests", "64\n", 0, "64\n"},
        {"nr_requests", "abc", -EINVAL, "64\n"},
        {"nr_requests", "-1", -EINVAL, "64\n"},
        {"nr_requests", "12k", -EINVAL, "64\n"},
        {"max_sectors_kb", "4", 0, "4\n"},
        {"max_sectors_kb", "128", 0, "128\n"},
        {"max_sectors_kb", "3", -EINVAL, "128\n"},
        {"max_sectors_kb", "129", -EINVAL, "128\n"},
        {"read_ahead_kb", "256", 0, "256\n"},
        {"nomerges", "1", 0, "1\n"},
        {"nomerges", "2", 0, "2\n"},
        {"nomerges", "7", 0, "1\n"},
        {"nomerges", "0", 0, "0\n"},
        {"rq_affinity", "2", 0, "2\n"},
        {"rq_affinity", "5", 0, "2\n"},
        {"rq_affinity", "1", 0, "1\n"},
        {"rq_affinity", "0", 0, "0\n"},
        {"rotational", "0", 0, "0\n"},
        {"rotational", "3", 0, "1\n"},
        {"iostats", "0", 0, "0\n"},
        {"iostats", "9", 0, "1\n"},
        {"add_random", "1", 0, "1\n"},
        {"add_random", "x", -EINVAL, "1\n"},
    };
    char buf[64];
    for (auto &t : table) {
        ssize_t want = t.result ? t.result : (ssize_t)strlen(t.input);
        KEXPECT_EQ(write_attr(t.name, t.input), want, "%s <- %s", t.name, t.input);
        read_attr(t.name, buf, sizeof(buf));
        KEXPECT(!strcmp(buf, t.after), "%s <- %s: %s", t.name, t.input, buf);
    }
    // The values behind the files.
    KEXPECT_EQ(q->nr_requests, 64UL);
    KEXPECT_EQ(q->nr_congestion_on, 57U);
    KEXPECT_EQ(q->limits.max_sectors, 256U);
    KEXPECT_EQ(q->backing_dev_info.ra_pages, 64UL);
    KEXPECT(!blk_queue_nonrot(q) && blk_queue_io_stat(q) && blk_queue_add_random(q));
    KEXPECT(!blk_queue_flag(q, QUEUE_FLAG_SAME_COMP) && !blk_queue_flag(q, QUEUE_FLAG_SAME_FORCE));

    // A full request list is no longer full once the limit grows past it,
    // and becomes full when it shrinks to it.
    spin_lock_irq(q->queue_lock);
    q->root_rl.count[BLK_RW_SYNC] = 10;
    spin_unlock_irq(q->queue_lock);
    KEXPECT_EQ(write_attr("nr_requests", "8"), 1);
    KEXPECT(blk_rl_full(&q->root_rl, BLK_RW_SYNC) && !blk_rl_full(&q->root_rl, BLK_RW_ASYNC));
    KEXPECT_EQ(write_attr("nr_requests", "11"), 2);
    KEXPECT(!blk_rl_full(&q->root_rl, BLK_RW_SYNC));
    spin_lock_irq(q->queue_lock);
    q->root_rl.count[BLK_RW_SYNC] = 0;
    spin_unlock_irq(q->queue_lock);

    // A limit too large for the allocator's arithmetic is capped, and
    // requests still come.
    static const char *const huge[] = {"2863311531", "2147483648", "4294967295"};
    for (const char *h : huge) {
        KEXPECT_EQ(write_attr("nr_requests", h), (ssize_t)strlen(h), "%s", h);
        read_attr("nr_requests", buf, sizeof(buf));
        KEXPECT(!strcmp(buf, "715827882\n"), "%s: %s", h, buf);
        struct request *rq[2];
        for (auto &r : rq) {
            r = blk_get_request(q, READ, GFP_ATOMIC);
            KEXPECT(r != nullptr, "%s: a request", h);
        }
        for (auto *r : rq)
            if (r)
                blk_put_request(r);
    }
    KEXPECT_EQ(write_attr("nr_requests", "64"), 2);

    // A read-only file takes no write.
    KEXPECT(write_attr("max_hw_sectors_kb", "4") < 0);
    read_attr("max_hw_sectors_kb", buf, sizeof(buf));
    KEXPECT(!strcmp(buf, "128\n"), "%s", buf);
}

// Requests cannot be counted on a queue without a request list, and a
// dying queue answers nothing.
KTEST(blk_sysfs, bio_based_and_dying_queues)
{
    struct request_queue *q = blk_alloc_queue(GFP_KERNEL);
    KASSERT(q);
    blk_queue_make_request(q, nullptr);
    const struct sysfs_ops *ops = blk_queue_ktype.sysfs_ops;
    struct attribute **attrs = blk_queue_ktype.default_attrs;
    struct attribute *nr = nullptr;
    for (int i = 0; attrs[i]; i++)
        if (!strcmp(attrs[i]->name, "nr_requests"))
            nr = attrs[i];
    KASSERT(nr);
    char *page = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
    KASSERT(page);
    KEXPECT_EQ(ops->store(&q->kobj, nr, "64", 2), -EINVAL);
    KEXPECT_EQ(q->nr_requests, (unsigned long)BLKDEV_MAX_RQ);
    KEXPECT_EQ(ops->show(&q->kobj, nr, page), 4);

    queue_flag_set_unlocked(QUEUE_FLAG_DYING, q);
    KEXPECT_EQ(ops->show(&q->kobj, nr, page), -ENOENT);
    KEXPECT_EQ(ops->store(&q->kobj, nr, "64", 2), -ENOENT);
    queue_flag_clear_unlocked(QUEUE_FLAG_DYING, q);
    kfree(page);
    blk_cleanup_queue(q);
}

// The scheduler is switched by name through "scheduler"; the "iosched"
// directory shows the tunables of the one running.
KTEST(blk_sysfs, scheduler_switches_by_name)
{
    fixture f;
    KASSERT(f.ok());
    char buf[128];
    static const struct {
        const char *name;
        const char *tunable;    // a file only this scheduler has
    } table[] = {
        {"deadline", "iosched/fifo_batch"},
        {"cfq", "iosched/quantum"},
        {"noop", nullptr},
    };
    for (auto &t : table) {
        KEXPECT_EQ(write_attr("scheduler", t.name), (ssize_t)strlen(t.name), "%s", t.name);
        KEXPECT(!strcmp(f.q->elevator->type->elevator_name, t.name), "%s", t.name);
        read_attr("scheduler", buf, sizeof(buf));
        char marked[32];
        snprintf(marked, sizeof(marked), "[%s]", t.name);
        KEXPECT(strstr(buf, marked), "%s", buf);
        KEXPECT(exists("iosched"), "%s", t.name);
        for (auto &o : table)
            if (o.tunable)
                KEXPECT_EQ(exists(o.tunable), &o == &t, "%s: %s", t.name, o.tunable);
    }
    KEXPECT_EQ(write_attr("scheduler", "no-such-sched"), -EINVAL);
    KEXPECT(!strcmp(f.q->elevator->type->elevator_name, "noop"));
    KEXPECT_EQ(write_attr("scheduler", "deadline\n"), 9);
    read_attr("scheduler", buf, sizeof(buf));
    KEXPECT(strstr(buf, "[deadline]"), "%s", buf);
}

// Registering ends the initial bypass and holds the disk until the
// directory goes; the last put of the queue releases it (its id is free).
KTEST(blk_sysfs, directory_holds_the_disk_and_release_frees_the_queue)
{
    int id;
    {
        fixture f;
        KASSERT(f.ok());
        struct kobject *dk = &disk_to_dev(f.disk)->kobj;
        KEXPECT(blk_queue_init_done(f.q) && !blk_queue_bypass(f.q));
        KEXPECT_EQ(f.q->bypass_depth, 0);
        KEXPECT(exists("nr_requests"));
        unsigned int held = kref_read(&dk->kref);
        blk_unregister_queue(f.disk);
        f.registered = false;
        // Only the fixture's own reference is left.
        KEXPECT_EQ(kref_read(&dk->kref), 1U);
        KEXPECT(!exists("nr_requests") && !exists("iosched"));
        // Registered again: the directory and the reference come back.
        KEXPECT_EQ(blk_register_queue(f.disk), 0);
        f.registered = true;
        KEXPECT_EQ(kref_read(&dk->kref), held);
        KEXPECT(exists("iosched"));
        id = f.q->id;
    }
    // The fixture's clean-up dropped the last reference.
    struct request_queue *q = blk_alloc_queue(GFP_KERNEL);
    KASSERT(q);
    KEXPECT_EQ(q->id, id);
    blk_cleanup_queue(q);
}
