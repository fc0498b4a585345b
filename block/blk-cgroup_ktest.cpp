// The blkio core and its policies on disks of the suite's own: the
// per-device configuration line, throttling's byte and bio rates measured
// on real reads and writes, the request lists of a queue, CFQ's weights.
// The suite's thread is in the root cgroup, so its I/O is the root group's.
#include <tovra/ktest.h>
#include <tovra/init.h>
#include <tovra/ktest_threads.h>
#include <tovra/kthread.h>
#include <tovra/blk-cgroup.h>
#include <tovra/blkdev.h>
#include <tovra/bio.h>
#include <tovra/completion.h>
#include <tovra/genhd.h>
#include <tovra/testblk.h>
#include <tovra/fs_blockdev.h>
#include <tovra/blk-cgroup-conf.h>
#include <tovra/elevator.h>
#include <tovra/highmem.h>
#include <tovra/jiffies.h>
#include <tovra/kernel.h>
#include <tovra/printk.h>
#include <tovra/sched.h>
#include <tovra/signal.h>
#include <tovra/errno.h>
#include "blk.h"

extern "C" {
extern struct blkcg_policy blkcg_policy_throtl;
extern struct blkcg_policy blkcg_policy_cfq;
}

namespace {

// "blkcg_ktest_exact" (given with icount): time is the guest's own, so the
// rates are judged from above too.
bool exact;

int __init exact_setup(char *)
{
    exact = true;
    return 1;
}
__setup("blkcg_ktest_exact", exact_setup);

struct own_disk {
    struct testblk_dev *dev = nullptr;
    explicit own_disk(int mode)
    {
        struct testblk_config cfg;
        testblk_default_config(&cfg);
        cfg.sectors = 8192;     // 4 MiB
        cfg.mode = mode;
        cfg.deferred = false;
        cfg.latency_ms = 0;
        struct testblk_dev *d = testblk_create(&cfg);
        if (!IS_ERR(d))
            dev = d;
    }
    ~own_disk()
    {
        if (dev)
            testblk_destroy(dev);
    }
    struct request_queue *q() const { return dev->queue; }
    dev_t devt() const { return disk_devt(dev->disk); }
    // "MAJ:MIN VALUE" of this disk (minor offset by `part`).
    const char *line(char *buf, size_t n, u64 v, unsigned int part = 0) const
    {
        snprintf(buf, n, "%u:%u %llu", MAJOR(devt()), MINOR(devt()) + part,
                 (unsigned long long)v);
        return buf;
    }
};

struct cftype *policy_file(struct blkcg_policy *pol, const char *name, unsigned int flags = 0)
{
    for (struct cftype *cft = pol->cftypes; cft->name[0]; cft++)
        if (!strcmp(cft->name, name) && (!flags || (cft->flags & flags)))
            return cft;
    return nullptr;
}

int kref_count(struct gendisk *disk)
{
    return atomic_read(&disk_to_dev(disk)->kobj.kref.refcount);
}

// One read or write of `bytes` from sector 0 through the block layer.
int disk_io(struct testblk_dev *dev, int rw, unsigned int bytes)
{
    const fmode_t mode = FMODE_READ | FMODE_WRITE;
    struct block_device *bdev = blkdev_get_by_dev(disk_devt(dev->disk), mode, nullptr);
    if (IS_ERR(bdev))
        return PTR_ERR(bdev);
    unsigned int pages = bytes / PAGE_SIZE;
    struct bio *bio = bio_alloc(GFP_KERNEL, pages);
    int ret = -ENOMEM;
    if (bio) {
        bio->bi_bdev = bdev;
        bio->bi_iter.bi_sector = 0;
        ret = 0;
        for (unsigned int i = 0; i < pages && !ret; i++) {
            struct page *page = alloc_page(GFP_KERNEL);
            if (!page || bio_add_page(bio, page, PAGE_SIZE, 0) != PAGE_SIZE) {
                if (page)
                    __free_page(page);
                ret = -ENOMEM;
            }
        }
        if (!ret)
            ret = submit_bio_wait(rw, bio);
        struct bio_vec *bv;
        int i;
        bio_for_each_segment_all(bv, bio, i)
            __free_page(bv->bv_page);
        bio_put(bio);
    }
    blkdev_put(bdev, mode);
    return ret;
}

int set_root_file(struct blkcg_policy *pol, const char *name, const char *line)
{
    struct cftype *cft = policy_file(pol, name);
    return cft ? cft->write_string(&blkcg_root.css, cft, line) : -ENOENT;
}

} // namespace

KTEST(blkcg, conf_line_names_a_whole_disk_of_an_enabled_policy)
{
    own_disk d(TESTBLK_MODE_BIO);
    KASSERT(d.dev);
    struct blkg_conf_ctx ctx;
    char buf[64];

    KEXPECT_EQ(blkg_conf_prep(&blkcg_root, &blkcg_policy_throtl, d.line(buf, sizeof(buf), 5), &ctx), 0);
    KEXPECT_EQ(ctx.blkg, d.q()->root_blkg);
    KEXPECT_EQ(ctx.v, 5ULL);
    KEXPECT_EQ(ctx.disk, d.dev->disk);
    blkg_conf_finish(&ctx);

    // A partition's number, a lone device, garbage and unknown devices are
    // refused, and the disk's reference count is as before.
    int refs = kref_count(d.dev->disk);
    char two[32];
    snprintf(two, sizeof(two), "%u:%u", MAJOR(d.devt()), MINOR(d.devt()));
    const char *bad[] = {
        d.line(buf, sizeof(buf), 500, 1), two, "garbage", "4000:0 1", "", "8:0 -1",
    };
    for (const char *line : bad)
        KEXPECT_EQ(blkg_conf_prep(&blkcg_root, &blkcg_policy_throtl, line, &ctx), -EINVAL,
                   "%s", line);
    KEXPECT_EQ(kref_count(d.dev->disk), refs);

    // CFQ is not enabled on a bio-based queue.
    KEXPECT_EQ(blkg_conf_prep(&blkcg_root, &blkcg_policy_cfq, d.line(buf, sizeof(buf), 500), &ctx),
               -EINVAL);

    // A bypassing queue asks for the write to be restarted, not -EBUSY.
    blk_queue_bypass_start(d.q());
    KEXPECT_EQ(blkg_conf_prep(&blkcg_root, &blkcg_policy_throtl, d.line(buf, sizeof(buf), 5), &ctx),
               -ERESTARTNOINTR);
    blk_queue_bypass_end(d.q());
    KEXPECT(signal_pending_flag(current));
    recalc_sigpending();
    KEXPECT(!signal_pending_flag(current));
    KEXPECT_EQ(kref_count(d.dev->disk), refs);
}

// The engine holds reads back so that what completes by any moment stays
// within the rate over the time since the first slice began (plus one
// slice of allowance): host load can only slow it further, so the bound
// holds on any host.
KTEST(blkcg, throttled_reads_stay_under_the_byte_rate)
{
    own_disk d(TESTBLK_MODE_BIO);
    KASSERT(d.dev);
    char buf[64];
    const u64 bps = 1048576;
    const unsigned int bio_bytes = 64 * 1024, nr = 8;

    // From before the write: the new limit's slice starts there.
    unsigned long t0 = jiffies;
    KASSERT(set_root_file(&blkcg_policy_throtl, "throttle.read_bps_device",
                          d.line(buf, sizeof(buf), bps)) == 0);
    u64 done = 0;
    for (unsigned int i = 0; i < nr; i++) {
        KASSERT(disk_io(d.dev, READ, bio_bytes) == 0);
        done += bio_bytes;
        unsigned long elapsed = jiffies - t0;
        u64 allowed = bps * (elapsed + 2 * THROTL_SLICE_JIFFIES) / HZ;
        KEXPECT(done <= allowed, "%llu bytes read in %lu jiffies", done, elapsed);
    }
    // 512 KiB at 1 MiB/s less the first slice's 104857 bytes: 100 jiffies.
    unsigned long elapsed = jiffies - t0;
    KEXPECT(elapsed >= (nr * bio_bytes - bps * THROTL_SLICE_JIFFIES / HZ) * HZ / bps - 1,
            "elapsed %lu", elapsed);
    // Allowances come a slice at a time, each cut to whole bytes: the last
    // bio may wait for one slice more than the rate alone asks.
    if (exact)
        KEXPECT(elapsed <= 6 * THROTL_SLICE_JIFFIES, "elapsed %lu", elapsed);

    // Writes are not limited by the read rate; 0 removes the limit.
    KEXPECT_EQ(d.dev->count.writes.counter, 0);
    KEXPECT_EQ(set_root_file(&blkcg_policy_throtl, "throttle.read_bps_device",
                             d.line(buf, sizeof(buf), 0)), 0);
}

namespace {

struct shared_rate {
    struct testblk_dev *dev;
    u64 bps;
    unsigned long t0;
    atomic64_t done;            // bytes completed by all readers
    atomic_t over;              // completions seen above the bound
    atomic_t errors;
    atomic_t finished;
};

int rate_reader(void *arg)
{
    auto *r = (struct shared_rate *)arg;
    const unsigned int bytes = 32 * 1024;
    for (int i = 0; i < 4; i++) {
        if (disk_io(r->dev, READ, bytes)) {
            atomic_inc(&r->errors);
            break;
        }
        u64 done = (u64)atomic64_add_return(bytes, &r->done);
        // The bound holds at any moment: read the clock after the count.
        unsigned long elapsed = jiffies - r->t0;
        if (done > r->bps * (elapsed + 2 * THROTL_SLICE_JIFFIES) / HZ)
            atomic_inc(&r->over);
    }
    atomic_inc(&r->finished);
    return wait_for_stop();
}

} // namespace

// Readers on every CPU share the root group's limit: the timer and
// "kthrotld" run where they like while the readers queue more.
KTEST(blkcg, readers_on_every_cpu_share_one_byte_rate)
{
    own_disk d(TESTBLK_MODE_RQ);
    KASSERT(d.dev);
    char buf[64];
    static struct shared_rate r;
    r.dev = d.dev;
    r.bps = 2 * 1048576;
    atomic64_set(&r.done, 0);
    atomic_set(&r.over, 0);
    atomic_set(&r.errors, 0);
    atomic_set(&r.finished, 0);
    r.t0 = jiffies;
    KASSERT(set_root_file(&blkcg_policy_throtl, "throttle.read_bps_device",
                          d.line(buf, sizeof(buf), r.bps)) == 0);

    struct task_struct *threads[8] = {};
    int started = 0;
    const int nr = min(num_online_cpus() * 2, 8U);
    for (int i = 0; i < nr; i++) {
        struct task_struct *t = kthread_create(rate_reader, &r, "blkcg-rd/%d", i);
        if (IS_ERR(t))
            continue;
        kthread_bind(t, (unsigned int)i % num_online_cpus());
        threads[started++] = t;
        wake_up_process(t);
    }
    KASSERT(started > 0);
    KEXPECT(sleep_until([&] { return atomic_read(&r.finished) == started; }, 120));
    for (int i = 0; i < started; i++)
        kthread_stop(threads[i]);

    KEXPECT_EQ(atomic_read(&r.errors), 0);
    KEXPECT_EQ(atomic_read(&r.over), 0);
    u64 total = (u64)started * 4 * 32 * 1024;
    KEXPECT_EQ((u64)atomic64_read(&r.done), total);
    unsigned long elapsed = jiffies - r.t0;
    u64 first = r.bps * THROTL_SLICE_JIFFIES / HZ;
    if (total > first)
        KEXPECT(elapsed + 1 >= (total - first) * HZ / r.bps, "elapsed %lu for %llu bytes",
                elapsed, total);
    KEXPECT_EQ(set_root_file(&blkcg_policy_throtl, "throttle.read_bps_device",
                             d.line(buf, sizeof(buf), 0)), 0);
}

KTEST(blkcg, a_write_burst_is_spread_by_the_bio_rate)
{
    own_disk d(TESTBLK_MODE_BIO);
    KASSERT(d.dev);
    char buf[64];
    unsigned long t0 = jiffies;
    KASSERT(set_root_file(&blkcg_policy_throtl, "throttle.write_iops_device",
                          d.line(buf, sizeof(buf), 10)) == 0);
    // A value that does not fit the 32-bit bio rate is refused.
    KEXPECT_EQ(set_root_file(&blkcg_policy_throtl, "throttle.write_iops_device",
                             d.line(buf, sizeof(buf), 1ULL << 32)), -EINVAL);

    for (int i = 0; i < 5; i++)
        KASSERT(disk_io(d.dev, WRITE, PAGE_SIZE) == 0);
    // Ten a second: the fifth is due 100 jiffies after the slice began
    // (the engine passes them in pairs, each pair 50 jiffies apart).
    unsigned long elapsed = jiffies - t0;
    KEXPECT(elapsed >= 4 * HZ / 10, "elapsed %lu", elapsed);
    if (exact)
        KEXPECT(elapsed <= 4 * HZ / 10 + THROTL_SLICE_JIFFIES, "elapsed %lu", elapsed);
    KEXPECT_EQ(d.dev->count.writes.counter, 5);
    KEXPECT_EQ(set_root_file(&blkcg_policy_throtl, "throttle.write_iops_device",
                             d.line(buf, sizeof(buf), 0)), 0);
}

KTEST(blkcg, policies_and_request_lists_of_a_queue)
{
    own_disk d(TESTBLK_MODE_RQ);
    KASSERT(d.dev);
    struct request_queue *q = d.q();
    // Throttling is on every queue, CFQ on the request-based one.
    KEXPECT(blkcg_policy_enabled(q, &blkcg_policy_throtl));
    KEXPECT_EQ(blkcg_policy_enabled(q, &blkcg_policy_cfq),
               !strcmp(q->elevator->type->elevator_name, "cfq"));
    KEXPECT_EQ(blkcg_policy_throtl.plid, 0);
    KEXPECT_EQ(blkcg_policy_cfq.plid, 1);
    KASSERT(q->root_blkg);
    KEXPECT_EQ(q->root_blkg->blkcg, &blkcg_root);
    KEXPECT_EQ(q->root_rl.blkg, q->root_blkg);
    KEXPECT(q->root_blkg->online);

    // Only the root group: its list is root_rl, visited once.
    struct request_list *rl;
    int n = 0;
    blk_queue_for_each_rl(rl, q) {
        KEXPECT_EQ(rl, &q->root_rl);
        n++;
    }
    KEXPECT_EQ(n, 1);

    // No room for a third policy.
    struct blkcg_policy extra = {.pd_size = sizeof(struct blkg_policy_data)};
    KEXPECT_EQ(blkcg_policy_register(&extra), -ENOSPC);

    // Switching the scheduler away and back gives the root group CFQ data
    // again.
    KEXPECT_EQ(elevator_change(q, "noop"), 0);
    KEXPECT(!blkcg_policy_enabled(q, &blkcg_policy_cfq));
    KEXPECT(blkcg_policy_enabled(q, &blkcg_policy_throtl));
    KEXPECT(q->root_blkg && q->root_blkg->pd[blkcg_policy_cfq.plid] == nullptr);
    KEXPECT_EQ(elevator_change(q, "cfq"), 0);
    KEXPECT(blkcg_policy_enabled(q, &blkcg_policy_cfq));
    KEXPECT(q->root_blkg && q->root_blkg->pd[blkcg_policy_cfq.plid] != nullptr);
    KEXPECT_EQ(disk_io(d.dev, READ, 4 * PAGE_SIZE), 0);
}

KTEST(blkcg, cfq_weights_are_checked_before_any_change)
{
    own_disk rq(TESTBLK_MODE_RQ);
    own_disk bio(TESTBLK_MODE_BIO);
    KASSERT(rq.dev && bio.dev);
    KASSERT(elevator_change(rq.q(), "cfq") == 0);
    // On the root, "weight" sets the leaf weight of the root's own queues.
    struct cftype *weight = policy_file(&blkcg_policy_cfq, "weight", CFTYPE_ONLY_ON_ROOT);
    KASSERT(weight && weight->write_u64);
    const struct { u64 v; int ret; } cases[] = {
        {5, -EINVAL}, {1001, -EINVAL}, {9, -EINVAL}, {1ULL << 32 | 500, -EINVAL},
        {10, 0}, {1000, 0},
    };
    for (auto c : cases) {
        unsigned int before = blkcg_root.cfq_leaf_weight;
        KEXPECT_EQ(weight->write_u64(&blkcg_root.css, weight, c.v), c.ret, "%llu", c.v);
        KEXPECT_EQ(blkcg_root.cfq_leaf_weight, c.ret ? before : (unsigned int)c.v);
    }

    char buf[64];
    // Per device: 0 or 10..1000 on a CFQ queue; other queues refuse.
    KEXPECT_EQ(set_root_file(&blkcg_policy_cfq, "leaf_weight_device", rq.line(buf, sizeof(buf), 300)), 0);
    KEXPECT_EQ(set_root_file(&blkcg_policy_cfq, "leaf_weight_device", rq.line(buf, sizeof(buf), 5)), -EINVAL);
    KEXPECT_EQ(set_root_file(&blkcg_policy_cfq, "leaf_weight_device", bio.line(buf, sizeof(buf), 300)), -EINVAL);
    KEXPECT_EQ(set_root_file(&blkcg_policy_cfq, "leaf_weight_device", rq.line(buf, sizeof(buf), 0)), 0);
    KEXPECT_EQ(weight->write_u64(&blkcg_root.css, weight, 1000), 0);
    KEXPECT_EQ(disk_io(rq.dev, READ, 4 * PAGE_SIZE), 0);
}

namespace {

// A write of the cgroup-wide weight, started from inside a per-device
// write held between working out its value and storing it.
struct {
    struct completion go, done;
    struct cftype *weight;
    int ret;
    const unsigned int *pending;
    bool met;               // the pause ended on the writer, not the guard
} weight_race;

int cgroup_weight_writer(void *)
{
    wait_for_completion(&weight_race.go);
    weight_race.ret = weight_race.weight->write_u64(&blkcg_root.css, weight_race.weight, 800);
    complete(&weight_race.done);
    return locking_ktest::wait_for_stop();
}

bool cgroup_writer_met()
{
    return completion_done(&weight_race.done) || rt_mutex_has_waiters(&blkcg_root.lock.lock);
}

void hold_weight_device(const unsigned int *pending)
{
    weight_race.pending = pending;
    complete(&weight_race.go);
    // A hang guard only: the writer, on another CPU, either finishes or
    // waits for the cgroup's lock.
    unsigned long until = jiffies + 60 * HZ;
    while (!cgroup_writer_met() && time_before(jiffies, until))
        cpu_relax();
    weight_race.met = cgroup_writer_met();
}

// The writer of the cgroup-wide weight, on a CPU other than this one
// (the caller keeps its own from changing).
struct task_struct *start_weight_race(struct cftype *weight)
{
    init_completion(&weight_race.go);
    init_completion(&weight_race.done);
    weight_race.weight = weight;
    weight_race.ret = -1;
    weight_race.pending = nullptr;
    weight_race.met = false;
    return locking_ktest::run_on_another_cpu(cgroup_weight_writer, nullptr, "ktblkcg-weight");
}

// Whether the pause was reached; the writer is let go and stopped.
bool end_weight_race(cfq_detail::pause_point &p, struct task_struct *t)
{
    bool paused = !READ_ONCE(p.task);
    WRITE_ONCE(p.task, nullptr);
    if (!paused)
        complete(&weight_race.go);
    kthread_stop(t);
    return paused;
}

} // namespace

// A per-device leaf weight of 0 (back to the cgroup's) meets a write of
// the cgroup's leaf weight: the group is left with the cgroup's new
// weight, not the one the per-device write read before it.
KTEST(blkcg, cfq_weight_device_reset_meets_a_cgroup_weight_write)
{
    if (num_online_cpus() < 2)
        return;
    own_disk rq(TESTBLK_MODE_RQ);
    KASSERT(rq.dev);
    KASSERT(elevator_change(rq.q(), "cfq") == 0);
    struct cftype *weight = policy_file(&blkcg_policy_cfq, "weight", CFTYPE_ONLY_ON_ROOT);
    KASSERT(weight && weight->write_u64);
    const unsigned int saved = blkcg_root.cfq_leaf_weight;
    char buf[64];
    KASSERT(weight->write_u64(&blkcg_root.css, weight, 500) == 0);
    KASSERT(set_root_file(&blkcg_policy_cfq, "leaf_weight_device", rq.line(buf, sizeof(buf), 300)) == 0);

    migrate_disable();
    struct task_struct *t = start_weight_race(weight);
    if (IS_ERR(t))
        migrate_enable();
    KASSERT(!IS_ERR(t));
    WRITE_ONCE(cfq_detail::weight_device_pause.fn, hold_weight_device);
    WRITE_ONCE(cfq_detail::weight_device_pause.task, current);
    int ret = set_root_file(&blkcg_policy_cfq, "leaf_weight_device", rq.line(buf, sizeof(buf), 0));
    migrate_enable();
    bool paused = end_weight_race(cfq_detail::weight_device_pause, t);

    KEXPECT_EQ(ret, 0);
    KEXPECT(paused, "the per-device write never reached the pause");
    KEXPECT(weight_race.met, "the cgroup write neither ended nor waited");
    KEXPECT_EQ(weight_race.ret, 0);
    KEXPECT_EQ(blkcg_root.cfq_leaf_weight, 800U);
    KEXPECT(weight_race.pending && *weight_race.pending == 800U, "pending leaf weight %u",
            weight_race.pending ? *weight_race.pending : 0U);
    KEXPECT_EQ(weight->write_u64(&blkcg_root.css, weight, saved), 0);
}

namespace {

void hold_group_weight(const unsigned int *pending)
{
    weight_race.pending = pending;
    complete(&weight_race.go);
    // A hang guard only: nothing holds the cgroup's lock for the writer.
    unsigned long until = jiffies + 60 * HZ;
    while (!completion_done(&weight_race.done) && time_before(jiffies, until))
        cpu_relax();
    weight_race.met = completion_done(&weight_race.done);
}

} // namespace

// A cgroup weight written while the group, going on the service tree,
// takes its pending weights (under the queue lock only) stays pending for
// the next time, not cleared with the one taken.
KTEST(blkcg, cfq_group_taking_its_weight_meets_a_cgroup_weight_write)
{
    if (num_online_cpus() < 2)
        return;
    own_disk rq(TESTBLK_MODE_RQ);
    KASSERT(rq.dev);
    struct cftype *weight = policy_file(&blkcg_policy_cfq, "weight", CFTYPE_ONLY_ON_ROOT);
    KASSERT(weight && weight->write_u64);
    const unsigned int saved = blkcg_root.cfq_leaf_weight;
    // A fresh instance: the root group is off the service tree until this
    // case's request.
    KASSERT(elevator_change(rq.q(), "noop") == 0);
    KASSERT(elevator_change(rq.q(), "cfq") == 0);
    // Pending for the disk's root group, taken at its first request.
    KASSERT(weight->write_u64(&blkcg_root.css, weight, 500) == 0);

    migrate_disable();
    struct task_struct *t = start_weight_race(weight);
    if (IS_ERR(t))
        migrate_enable();
    KASSERT(!IS_ERR(t));
    WRITE_ONCE(cfq_detail::group_weight_pause.fn, hold_group_weight);
    WRITE_ONCE(cfq_detail::group_weight_pause.task, current);
    int ret = disk_io(rq.dev, READ, PAGE_SIZE);
    migrate_enable();
    bool paused = end_weight_race(cfq_detail::group_weight_pause, t);

    KEXPECT_EQ(ret, 0);
    KEXPECT(paused, "the group never went on the service tree");
    KEXPECT(weight_race.met, "the cgroup write did not end");
    KEXPECT_EQ(weight_race.ret, 0);
    KEXPECT(weight_race.pending && READ_ONCE(*weight_race.pending) == 800U,
            "pending leaf weight %u", weight_race.pending ? *weight_race.pending : 0U);
    KEXPECT_EQ(weight->write_u64(&blkcg_root.css, weight, saved), 0);
}

namespace {

struct held_bio {
    struct completion done;
    int error;
};

void held_bio_end_io(struct bio *bio, int error)
{
    auto *h = (struct held_bio *)bio->bi_private;
    h->error = error;
    complete(&h->done);
}

} // namespace

// The disk goes while a file still has it open, with a write limit on the
// root group: the dying queue was drained of held bios, so a write sent
// now must fail at once rather than wait in the group, where nothing
// would issue it before the queue's throttling data is freed.
KTEST(blkcg, a_dying_queue_holds_no_bio_back)
{
    struct testblk_config cfg;
    testblk_default_config(&cfg);
    cfg.sectors = 8192;
    cfg.mode = TESTBLK_MODE_RQ;
    cfg.deferred = false;
    cfg.latency_ms = 0;
    struct testblk_dev *dev = testblk_create(&cfg);
    KASSERT(!IS_ERR(dev));
    const dev_t devt = disk_devt(dev->disk);
    char buf[64];
    // 64 KiB at 4 KiB/s: held for seconds by a live queue.
    snprintf(buf, sizeof(buf), "%u:%u 4096", MAJOR(devt), MINOR(devt));
    KASSERT(set_root_file(&blkcg_policy_throtl, "throttle.write_bps_device", buf) == 0);
    const fmode_t mode = FMODE_READ | FMODE_WRITE;
    struct block_device *bdev = blkdev_get_by_dev(devt, mode, nullptr);
    KASSERT(!IS_ERR(bdev), "%ld", PTR_ERR(bdev));
    testblk_destroy(dev);

    static struct held_bio h;
    init_completion(&h.done);
    h.error = 1;
    const unsigned int pages = 16;
    struct bio *bio = bio_alloc(GFP_KERNEL, pages);
    KASSERT(bio);
    for (unsigned int i = 0; i < pages; i++) {
        struct page *page = alloc_page(GFP_KERNEL);
        KASSERT(page);
        KASSERT(bio_add_pc_page(bdev_get_queue(bdev), bio, page, PAGE_SIZE, 0) == PAGE_SIZE);
    }
    bio->bi_bdev = bdev;
    bio->bi_iter.bi_sector = 0;
    bio->bi_end_io = held_bio_end_io;
    bio->bi_private = &h;
    submit_bio(WRITE, bio);
    KEXPECT(completion_done(&h.done), "the write was held back by a dying queue");
    wait_for_completion(&h.done);
    KEXPECT_EQ(h.error, -ENODEV);

    struct bio_vec *bv;
    int i;
    bio_for_each_segment_all(bv, bio, i)
        __free_page(bv->bv_page);
    bio_put(bio);
    blkdev_put(bdev, mode);
}

namespace {

// A second drainer of the queue, on another CPU, started from inside the
// first drainer's taking of a bio from the top level.
struct {
    struct completion go;
    atomic_t done;
    struct request_queue *q;
    bool met;               // the pause ended on the drainer, not the guard
} drain_race;

int second_drainer(void *)
{
    wait_for_completion(&drain_race.go);
    struct request_queue *q = drain_race.q;
    spin_lock_irq(q->queue_lock);
    blk_throtl_drain(q);
    spin_unlock_irq(q->queue_lock);
    atomic_set(&drain_race.done, 1);
    return locking_ktest::wait_for_stop();
}

bool second_drainer_met()
{
    return atomic_read(&drain_race.done) || rt_mutex_has_waiters(&drain_race.q->queue_lock->lock);
}

void hold_top_level_pop(struct list_head *)
{
    complete(&drain_race.go);
    // A hang guard only: the second drainer either finishes or waits for
    // the queue lock.
    unsigned long until = jiffies + 60 * HZ;
    while (!second_drainer_met() && time_before(jiffies, until))
        cpu_relax();
    drain_race.met = second_drainer_met();
}

} // namespace

// Two drains of a queue meet at a write the root group held: the first
// is held while taking it from the top level for issuing, the second
// drains meanwhile. The write is issued once, and neither finds the other's
// half-taken bio (an emptied group queue warned and put its group again).
KTEST(blkcg, drains_take_a_held_bio_once)
{
    if (num_online_cpus() < 2)
        return;
    own_disk rq(TESTBLK_MODE_RQ);
    KASSERT(rq.dev);
    char buf[64];
    // 16 KiB at 4 KiB/s: held for seconds.
    KASSERT(set_root_file(&blkcg_policy_throtl, "throttle.write_bps_device",
                          rq.line(buf, sizeof(buf), 4096)) == 0);
    const fmode_t mode = FMODE_READ | FMODE_WRITE;
    struct block_device *bdev = blkdev_get_by_dev(rq.devt(), mode, nullptr);
    KASSERT(!IS_ERR(bdev), "%ld", PTR_ERR(bdev));

    static struct held_bio h;
    init_completion(&h.done);
    h.error = 1;
    const unsigned int pages = 4;
    struct bio *bio = bio_alloc(GFP_KERNEL, pages);
    KASSERT(bio);
    bio->bi_bdev = bdev;
    for (unsigned int i = 0; i < pages; i++) {
        struct page *page = alloc_page(GFP_KERNEL);
        KASSERT(page);
        KASSERT(bio_add_page(bio, page, PAGE_SIZE, 0) == PAGE_SIZE);
    }
    bio->bi_iter.bi_sector = 0;
    bio->bi_end_io = held_bio_end_io;
    bio->bi_private = &h;
    submit_bio(WRITE, bio);
    KEXPECT(!completion_done(&h.done), "the write was not held");

    struct request_queue *q = rq.q();
    init_completion(&drain_race.go);
    atomic_set(&drain_race.done, 0);
    drain_race.q = q;
    drain_race.met = false;
    migrate_disable();
    struct task_struct *t = locking_ktest::run_on_another_cpu(second_drainer, nullptr, "ktblkcg-drain");
    if (IS_ERR(t))
        migrate_enable();
    KASSERT(!IS_ERR(t));

    WRITE_ONCE(throtl_detail::issue_pop_pause.fn, hold_top_level_pop);
    WRITE_ONCE(throtl_detail::issue_pop_pause.task, current);
    spin_lock_irq(q->queue_lock);
    blk_throtl_drain(q);
    spin_unlock_irq(q->queue_lock);
    migrate_enable();
    bool paused = !READ_ONCE(throtl_detail::issue_pop_pause.task);
    WRITE_ONCE(throtl_detail::issue_pop_pause.task, nullptr);
    if (!paused)
        complete(&drain_race.go);
    kthread_stop(t);

    KEXPECT(paused, "the drain never took a bio from the top level");
    KEXPECT(drain_race.met, "the second drain neither ended nor waited");
    KEXPECT(wait_for_completion_timeout(&h.done, 60 * HZ), "the write was never issued");
    KEXPECT_EQ(h.error, 0);

    struct bio_vec *bv;
    int i;
    bio_for_each_segment_all(bv, bio, i)
        __free_page(bv->bv_page);
    bio_put(bio);
    blkdev_put(bdev, mode);
    KEXPECT_EQ(set_root_file(&blkcg_policy_throtl, "throttle.write_bps_device",
                             rq.line(buf, sizeof(buf), 0)), 0);
}

namespace {

// A group of the test's own below the root, not counted, with a blkg on q.
struct blkcg *detached_group_on(struct request_queue *q)
{
    struct cgroup_subsys_state *css = blkio_subsys.css_alloc(&blkcg_root.css);
    if (IS_ERR(css))
        return nullptr;
    css->ss = &blkio_subsys;
    css->cgroup = blkcg_root.css.cgroup;
    css->parent = &blkcg_root.css;
    css->flags = CSS_ROOT | CSS_ONLINE;
    struct blkcg *blkcg = css_to_blkcg(css);

    rcu_read_lock();
    spin_lock_irq(q->queue_lock);
    struct blkcg_gq *blkg = blkg_lookup_create(blkcg, q);
    spin_unlock_irq(q->queue_lock);
    rcu_read_unlock();
    if (IS_ERR(blkg) || blkg->parent != q->root_blkg) {
        blkio_subsys.css_offline(css);
        rcu_barrier();
        blkio_subsys.css_free(css);
        return nullptr;
    }
    return blkcg;
}

void free_detached_group(struct blkcg *blkcg)
{
    blkio_subsys.css_offline(&blkcg->css);
    // The blkgs' release looks at their group.
    rcu_barrier();
    blkio_subsys.css_free(&blkcg->css);
}

// The lock a queue's driver lent it, taken back between a cgroup-side
// path reading which lock the queue has and taking or trying it, as a
// queue's teardown does.
struct {
    spinlock_t driver_lock;
    bool traded;
} lent_lock;

void trade_back_queue_lock(struct request_queue *q)
{
    spin_lock_irq(&lent_lock.driver_lock);
    q->queue_lock = &q->__queue_lock;
    spin_unlock_irq(&lent_lock.driver_lock);
    lent_lock.traded = true;
}

// Lends q a lock; the task's next take or try of q's lock from the cgroup
// side trades it back first.
void lend_queue_lock(struct request_queue *q)
{
    spin_lock_init(&lent_lock.driver_lock);
    lent_lock.traded = false;
    spin_lock_irq(&q->__queue_lock);
    q->queue_lock = &lent_lock.driver_lock;
    spin_unlock_irq(&q->__queue_lock);
    blk_detail::queue_lock_read_pause.fn = trade_back_queue_lock;
    WRITE_ONCE(blk_detail::queue_lock_read_pause.task, current);
}

// Whether the trade happened and left the lent lock free; the queue has
// its own lock again in any case.
bool lock_traded_back(struct request_queue *q)
{
    WRITE_ONCE(blk_detail::queue_lock_read_pause.task, nullptr);
    if (!lent_lock.traded)
        trade_back_queue_lock(q);
    bool lent_free = spin_trylock(&lent_lock.driver_lock);
    if (lent_free)
        spin_unlock(&lent_lock.driver_lock);
    return lent_lock.traded && lent_free;
}

bool printed_under_queue_lock;

u64 note_queue_lock(struct seq_file *, struct blkg_policy_data *pd, int)
{
    printed_under_queue_lock = lock_is_held(pd->blkg->q->queue_lock);
    return 0;
}

} // namespace

// A group removed, or its files printed, while its queue trades its lock:
// the blkg is destroyed or printed under the lock the queue has then, not
// the one it had (the destruction asserts the queue lock; a warning fails
// the case).
KTEST(blkcg, a_group_meets_its_queue_trading_its_lock)
{
    own_disk d(TESTBLK_MODE_BIO);
    KASSERT(d.dev);
    struct request_queue *q = d.q();
    struct blkcg *blkcg = detached_group_on(q);
    KASSERT(blkcg);

    printed_under_queue_lock = false;
    lend_queue_lock(q);
    blkcg_print_blkgs(nullptr, blkcg, note_queue_lock, &blkcg_policy_throtl, 0, false);
    KEXPECT(lock_traded_back(q));
    KEXPECT(printed_under_queue_lock);

    lend_queue_lock(q);
    blkio_subsys.css_offline(&blkcg->css);
    KEXPECT(lock_traded_back(q));
    KEXPECT(hlist_empty(&blkcg->blkg_list));
    free_detached_group(blkcg);
    KEXPECT_EQ(disk_io(d.dev, READ, PAGE_SIZE), 0);
}

// "reset_stats" clears what CFQ served but keeps what it holds and the
// sectors; it resets under the queue lock, which the counters' writers
// hold (CFQ's reset asserts it; a warning fails the case).
KTEST(blkcg, reset_stats_clears_cfq_service_under_the_queue_lock)
{
    own_disk d(TESTBLK_MODE_RQ);
    KASSERT(d.dev);
    struct request_queue *q = d.q();
    KASSERT(elevator_change(q, "cfq") == 0);
    KASSERT(disk_io(d.dev, READ, 2 * PAGE_SIZE) == 0);

    struct cftype *serviced = policy_file(&blkcg_policy_cfq, "io_serviced");
    struct cftype *sectors = policy_file(&blkcg_policy_cfq, "sectors");
    KASSERT(serviced && sectors && q->root_blkg);
    auto *pd = (const char *)q->root_blkg->pd[blkcg_policy_cfq.plid];
    KASSERT(pd);
    auto *served = (const struct blkg_rwstat *)(pd + serviced->private_);
    auto *sect = (const struct blkg_stat *)(pd + sectors->private_);
    KEXPECT(blkg_rwstat_read(served).cnt[BLKG_RWSTAT_READ] >= 1);
    u64 sectors_before = blkg_stat_read(sect);
    KEXPECT(sectors_before >= 2 * PAGE_SIZE / 512, "sectors %llu",
            (unsigned long long)sectors_before);

    KEXPECT_EQ(blkcg_reset_stats(&blkcg_root.css, nullptr, 1), 0);
    struct blkg_rwstat after = blkg_rwstat_read(served);
    for (int i = 0; i < BLKG_RWSTAT_NR; i++)
        KEXPECT_EQ(after.cnt[i], 0ULL);
    KEXPECT_EQ(blkg_stat_read(sect), sectors_before);
}
