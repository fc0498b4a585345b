// The multi-queue core with a small RAM-less driver of its own: requests
// are logged by the driver and completed at once, or held until the case
// releases them. Cases: flush/FUA sequences over the device's cache and
// FUA capabilities, request allocation that waits for a tag, a busy driver
// getting the refused request first on the next run, completion on the
// submitting CPU, and a CPU taken offline with requests waiting in its
// software queue (four CPUs).
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include <tovra/blk-mq.h>
#include <tovra/blkdev.h>
#include <tovra/blk_types.h>
#include <tovra/completion.h>
#include <tovra/cpu.h>
#include <tovra/kthread.h>
#include <tovra/slab.h>
#include <tovra/errno.h>
#include <tovra/jiffies.h>
#include <tovra/timer.h>
#include "blk.h"

namespace {

constexpr int LOG_MAX = 32;

struct mq_test_dev {
    struct request_queue *q;
    spinlock_t lock;                  // guards everything below
    char log[LOG_MAX];                // 'F' flush, 'W' write, 'U' FUA write, 'R' read; a string
    int nlog;
    int misrouted;                    // requests handed to a context that does not own them
    unsigned int busy_left;           // answer BUSY this many more times
    bool hold;                        // keep requests instead of completing them
    struct list_head held;
    int completed;                    // ends seen by test_end_io
    int complete_cpu;                 // CPU of the last completion handler
    struct completion progress;       // one completion per ended request
};

int test_queue_rq(struct blk_mq_hw_ctx *hctx, struct request *rq)
{
    auto *dev = static_cast<mq_test_dev *>(hctx->driver_data);
    char what = 'R';
    if (rq->cmd_flags & REQ_FLUSH)
        what = 'F';
    else if (rq->cmd_flags & REQ_WRITE)
        what = (rq->cmd_flags & REQ_FUA) ? 'U' : 'W';

    spin_lock(&dev->lock);
    if (dev->busy_left) {
        dev->busy_left--;
        spin_unlock(&dev->lock);
        return BLK_MQ_RQ_QUEUE_BUSY;
    }
    // The flush request borrows a tag of its first waiter.
    if (!(rq->cmd_flags & REQ_FLUSH_SEQ && rq == rq->q->flush_rq) &&
        ((unsigned int)rq->tag >= hctx->queue_depth || hctx->rqs[rq->tag] != rq))
        dev->misrouted++;
    if (dev->nlog < LOG_MAX - 1)
        dev->log[dev->nlog++] = what;
    if (dev->hold) {
        list_add_tail(&rq->queuelist, &dev->held);
        spin_unlock(&dev->lock);
        return BLK_MQ_RQ_QUEUE_OK;
    }
    spin_unlock(&dev->lock);
    blk_mq_complete_request(rq);
    return BLK_MQ_RQ_QUEUE_OK;
}

void test_complete(struct request *rq)
{
    auto *dev = static_cast<mq_test_dev *>(rq->q->queuedata);
    spin_lock(&dev->lock);
    dev->complete_cpu = raw_smp_processor_id();
    spin_unlock(&dev->lock);
    blk_mq_end_io(rq, 0);
}

int test_init_hctx(struct blk_mq_hw_ctx *hctx, void *data, unsigned int index)
{
    hctx->driver_data = data;
    return 0;
}

struct blk_mq_ops test_ops = {
    .queue_rq = test_queue_rq,
    .map_queue = blk_mq_map_queue,
    .timeout = nullptr,
    .complete = test_complete,
    .alloc_hctx = blk_mq_alloc_single_hw_queue,
    .free_hctx = blk_mq_free_single_hw_queue,
    .init_hctx = test_init_hctx,
    .exit_hctx = nullptr,
};

mq_test_dev *test_dev_create(unsigned int nr_hw_queues, unsigned int depth)
{
    auto *dev = static_cast<mq_test_dev *>(kzalloc(sizeof(mq_test_dev), GFP_KERNEL));
    if (!dev)
        return nullptr;
    spin_lock_init(&dev->lock);
    INIT_LIST_HEAD(&dev->held);
    init_completion(&dev->progress);
    struct blk_mq_reg reg = {
        .ops = &test_ops,
        .nr_hw_queues = nr_hw_queues,
        .queue_depth = depth,
        .reserved_tags = 0,
        .cmd_size = 16,
        .numa_node = -1,
        .timeout = 0,
        .flags = BLK_MQ_F_SHOULD_MERGE,
    };
    dev->q = blk_mq_init_queue(&reg, dev);
    if (IS_ERR(dev->q)) {
        kfree(dev);
        return nullptr;
    }
    dev->q->queuedata = dev;
    return dev;
}

void test_dev_destroy(mq_test_dev *dev)
{
    blk_cleanup_queue(dev->q);
    kfree(dev);
}

// The requests' own completion: counts and frees.
void test_end_io(struct request *rq, int error)
{
    auto *dev = static_cast<mq_test_dev *>(rq->q->queuedata);
    spin_lock(&dev->lock);
    dev->completed++;
    spin_unlock(&dev->lock);
    blk_mq_free_request(rq);
    complete(&dev->progress);
}

// Waits for n more ends; false when they do not come (a hang guard only).
bool wait_ends(mq_test_dev *dev, int n)
{
    for (int i = 0; i < n; i++)
        if (!wait_for_completion_timeout(&dev->progress, 20 * HZ))
            return false;
    return true;
}

struct request *test_rq(mq_test_dev *dev, unsigned long long flags, unsigned int bytes)
{
    struct request *rq = blk_mq_alloc_request(dev->q, (flags & REQ_WRITE) ? WRITE : READ,
                                              GFP_KERNEL);
    if (!rq)
        return nullptr;
    rq->cmd_type = REQ_TYPE_FS;
    rq->cmd_flags |= flags;
    rq->__data_len = bytes;
    rq->__sector = 8;
    rq->end_io = test_end_io;
    return rq;
}

void release_held(mq_test_dev *dev)
{
    LIST_HEAD(list);
    spin_lock(&dev->lock);
    list_splice_init(&dev->held, &list);
    dev->hold = false;
    spin_unlock(&dev->lock);
    while (!list_empty(&list)) {
        struct request *rq = list_first_entry(&list, struct request, queuelist);
        list_del_init(&rq->queuelist);
        blk_mq_complete_request(rq);
    }
}

} // namespace

KTEST(blk_mq, flush_and_fua_become_the_steps_the_device_needs)
{
    const unsigned int CACHE = REQ_FLUSH, FUA = REQ_FUA;
    struct {
        const char *what;
        unsigned int flush_flags;
        unsigned long long rq_flags;
        unsigned int bytes;
        const char *want;
    } cases[] = {
        { "flush+fua write, cache without FUA", CACHE, REQ_FLUSH | REQ_FUA, 4096, "FWF" },
        { "flush+fua write, cache with FUA", CACHE | FUA, REQ_FLUSH | REQ_FUA, 4096, "FU" },
        { "flush+fua write, no cache", 0, REQ_FLUSH | REQ_FUA, 4096, "W" },
        { "fua write, cache without FUA", CACHE, REQ_FUA, 4096, "WF" },
        { "fua write, cache with FUA", CACHE | FUA, REQ_FUA, 4096, "U" },
        { "flush write, cache", CACHE, REQ_FLUSH, 4096, "FW" },
        { "empty flush, cache", CACHE, REQ_FLUSH, 0, "F" },
        { "empty flush, no cache", 0, REQ_FLUSH, 0, "" },
    };
    for (auto &c : cases) {
        mq_test_dev *dev = test_dev_create(1, 8);
        KASSERT(dev != nullptr);
        dev->q->flush_flags = c.flush_flags;
        struct request *rq = test_rq(dev, REQ_WRITE | REQ_SYNC | c.rq_flags, c.bytes);
        KASSERT(rq != nullptr);
        blk_mq_insert_request(rq, false, true, false);
        KEXPECT(wait_ends(dev, 1), "%s: never completed", c.what);
        KEXPECT(!strcmp(dev->log, c.want), "%s: driver saw \"%s\", want \"%s\"", c.what,
                dev->log, c.want);
        KEXPECT_EQ(dev->misrouted, 0, "%s", c.what);
        test_dev_destroy(dev);
    }
}

KTEST(blk_mq, flush_waiters_share_one_flush)
{
    mq_test_dev *dev = test_dev_create(1, 8);
    KASSERT(dev != nullptr);
    dev->q->flush_flags = REQ_FLUSH;
    dev->hold = true;

    // The first flush goes out and is held; three more arrive meanwhile.
    struct request *first = test_rq(dev, REQ_WRITE | REQ_SYNC | REQ_FLUSH, 0);
    KASSERT(first != nullptr);
    blk_mq_insert_request(first, false, true, false);
    sleep_until([&] { return READ_ONCE(dev->nlog) != 0; }, 20);
    KASSERT(READ_ONCE(dev->nlog) == 1, "the first flush never reached the driver");
    for (int i = 0; i < 3; i++) {
        struct request *rq = test_rq(dev, REQ_WRITE | REQ_SYNC | REQ_FLUSH, 0);
        KASSERT(rq != nullptr);
        blk_mq_insert_request(rq, false, true, false);
    }
    release_held(dev);
    KEXPECT(wait_ends(dev, 4));
    KEXPECT(!strcmp(dev->log, "FF"), "driver saw \"%s\"", dev->log);
    test_dev_destroy(dev);
}

namespace {

atomic_t mq_resets;

enum blk_eh_timer_return test_timed_out_reset(struct request *rq)
{
    atomic_inc(&mq_resets);
    return BLK_EH_RESET_TIMER;
}

} // namespace

// A request reset in the time-out walk keeps the expiry of its new deadline
// although another started request's deadline is later.
KTEST(blk_mq, reset_in_the_walk_keeps_its_earlier_expiry)
{
    mq_test_dev *dev = test_dev_create(1, 8);
    KASSERT(dev != nullptr);
    blk_queue_rq_timed_out(dev->q, test_timed_out_reset);
    blk_queue_rq_timeout(dev->q, 60 * HZ);
    dev->hold = true;
    struct request *rqs[2];
    for (auto &rq : rqs) {
        rq = test_rq(dev, REQ_WRITE | REQ_SYNC, 4096);
        KASSERT(rq != nullptr);
        blk_mq_insert_request(rq, false, true, false);
    }
    sleep_until([&] { return READ_ONCE(dev->nlog) == 2; }, 20);
    KASSERT(READ_ONCE(dev->nlog) == 2, "the driver never got both requests");

    // The second one has expired; its reset waits 5 s, the first a minute.
    atomic_set(&mq_resets, 0);
    rqs[1]->timeout = 5 * HZ;
    rqs[1]->deadline = jiffies - 1;
    dev->q->timeout.function(dev->q->timeout.data);
    KEXPECT_EQ(atomic_read(&mq_resets), 1);
    KEXPECT(timer_pending(&dev->q->timeout));
    KEXPECT(time_before(dev->q->timeout.expires, jiffies + 30 * HZ),
            "the reset request's expiry moved %ld ticks out",
            (long)(dev->q->timeout.expires - jiffies));

    release_held(dev);
    KEXPECT(wait_ends(dev, 2));
    test_dev_destroy(dev);
}

// A request waits on a stopped queue while the time-out walk runs and
// finds nothing started, so it arms nothing: the request's start arms the
// timer for its deadline.
KTEST(blk_mq, a_start_after_an_empty_walk_arms_the_timer)
{
    mq_test_dev *dev = test_dev_create(1, 8);
    KASSERT(dev != nullptr);
    blk_queue_rq_timed_out(dev->q, test_timed_out_reset);
    struct blk_mq_hw_ctx *hctx = dev->q->queue_hw_ctx[0];
    blk_mq_stop_hw_queue(hctx);
    dev->hold = true;
    struct request *rq = test_rq(dev, REQ_WRITE | REQ_SYNC, 4096);
    KASSERT(rq != nullptr);
    blk_mq_insert_request(rq, false, true, false);
    KEXPECT_EQ(READ_ONCE(dev->nlog), 0);

    del_timer_sync(&dev->q->timeout);
    dev->q->timeout.function(dev->q->timeout.data);
    KASSERT(!timer_pending(&dev->q->timeout), "the walk armed the timer for a waiting request");
    blk_mq_start_hw_queue(hctx);
    KEXPECT_EQ(READ_ONCE(dev->nlog), 1);
    KEXPECT(timer_pending(&dev->q->timeout), "the started request's deadline is never checked");
    // Rounded up to a whole second (skewed by the arming CPU).
    KEXPECT(!time_after(dev->q->timeout.expires, rq->deadline + 2 * HZ),
            "the timer is due %ld ticks after the deadline",
            (long)(dev->q->timeout.expires - rq->deadline));

    release_held(dev);
    KEXPECT(wait_ends(dev, 1));
    test_dev_destroy(dev);
}

namespace {

// A second submitter, on another CPU, whose request waits 5 s: started
// from inside the first one's arming of the queue's timer for a minute.
struct {
    struct completion go;
    atomic_t done;
    mq_test_dev *dev;
    struct request *rq;
    bool met;               // the pause ended on the submitter, not the guard
} arm_race;

int early_submitter(void *)
{
    arm_race.rq = test_rq(arm_race.dev, REQ_WRITE | REQ_SYNC, 4096);
    wait_for_completion(&arm_race.go);
    if (arm_race.rq) {
        arm_race.rq->timeout = 5 * HZ;
        blk_mq_insert_request(arm_race.rq, false, false, false);
    }
    atomic_set(&arm_race.done, 1);
    return locking_ktest::wait_for_stop();
}

bool early_submitter_met()
{
    return atomic_read(&arm_race.done) ||
           rt_mutex_has_waiters(&arm_race.dev->q->queue_lock->lock);
}

void hold_timer_arm(struct request_queue *)
{
    complete(&arm_race.go);
    // A hang guard only: the submitter either finishes or waits for the
    // queue lock.
    unsigned long until = jiffies + 60 * HZ;
    while (!early_submitter_met() && time_before(jiffies, until))
        cpu_relax();
    arm_race.met = early_submitter_met();
}

} // namespace

// Two submitters arm the queue's timer at once, for a minute and for 5 s:
// it stays due at the earlier expiry whatever order the arms end in.
KTEST(blk_mq, racing_arms_keep_the_earlier_expiry)
{
    if (num_online_cpus() < 2)
        return;
    mq_test_dev *dev = test_dev_create(1, 8);
    KASSERT(dev != nullptr);
    blk_queue_rq_timed_out(dev->q, test_timed_out_reset);
    KASSERT(!timer_pending(&dev->q->timeout));
    struct request *late = test_rq(dev, REQ_WRITE | REQ_SYNC, 4096);
    KASSERT(late != nullptr);
    late->timeout = 60 * HZ;

    init_completion(&arm_race.go);
    atomic_set(&arm_race.done, 0);
    arm_race.dev = dev;
    arm_race.rq = nullptr;
    arm_race.met = false;
    migrate_disable();
    struct task_struct *t = locking_ktest::run_on_another_cpu(early_submitter, nullptr, "ktmq-arm");
    if (IS_ERR(t))
        migrate_enable();
    KASSERT(!IS_ERR(t));

    WRITE_ONCE(blk_detail::arm_timeout_pause.fn, hold_timer_arm);
    WRITE_ONCE(blk_detail::arm_timeout_pause.task, current);
    blk_mq_insert_request(late, false, false, false);
    migrate_enable();
    bool paused = !READ_ONCE(blk_detail::arm_timeout_pause.task);
    WRITE_ONCE(blk_detail::arm_timeout_pause.task, nullptr);
    if (!paused)
        complete(&arm_race.go);
    kthread_stop(t);

    KEXPECT(paused, "the first submitter never armed the timer");
    KEXPECT(arm_race.met, "the second submitter neither ended nor waited");
    KASSERT(arm_race.rq != nullptr);
    KEXPECT(timer_pending(&dev->q->timeout));
    // Rounded up to a whole second (skewed by the arming CPU).
    KEXPECT(!time_after(dev->q->timeout.expires, arm_race.rq->deadline + 2 * HZ),
            "the timer is due %ld ticks after the 5 s request's deadline",
            (long)(dev->q->timeout.expires - arm_race.rq->deadline));

    blk_mq_run_queues(dev->q, false);
    KEXPECT(wait_ends(dev, 2));
    test_dev_destroy(dev);
}

namespace {

struct alloc_waiter {
    mq_test_dev *dev;
    struct request *rq;
    struct completion done;
};

int alloc_waiting(void *arg)
{
    auto *w = static_cast<alloc_waiter *>(arg);
    w->rq = blk_mq_alloc_request(w->dev->q, WRITE, GFP_KERNEL);
    complete(&w->done);
    return locking_ktest::wait_for_stop();
}

} // namespace

KTEST(blk_mq, exhausted_tags_make_submitters_wait_and_every_tag_returns)
{
    constexpr unsigned int depth = 4;
    mq_test_dev *dev = test_dev_create(1, depth);
    KASSERT(dev != nullptr);
    struct request *rqs[depth];
    for (auto &rq : rqs) {
        rq = blk_mq_alloc_request(dev->q, WRITE, GFP_KERNEL);
        KASSERT(rq != nullptr);
    }
    KEXPECT(blk_mq_alloc_request(dev->q, WRITE, GFP_ATOMIC) == nullptr,
            "a fifth request without a tag");

    alloc_waiter w = { dev, nullptr, {} };
    init_completion(&w.done);
    struct task_struct *t = locking_ktest::run_fifo(alloc_waiting, &w, 10, "mq_alloc_waiter");
    KASSERT(!IS_ERR(t));
    locking_ktest::wait_until_asleep(t);
    KEXPECT(!completion_done(&w.done), "the waiter got a request with every tag taken");

    int tag = rqs[2]->tag;
    blk_mq_free_request(rqs[2]);
    KEXPECT(wait_for_completion_timeout(&w.done, 20 * HZ), "the waiter never woke");
    KASSERT(w.rq != nullptr);
    KEXPECT_EQ(w.rq->tag, tag);
    rqs[2] = w.rq;
    kthread_stop(t);

    for (auto rq : rqs)
        blk_mq_free_request(rq);
    struct blk_mq_hw_ctx *hctx = dev->q->queue_hw_ctx[0];
    KEXPECT(blk_mq_can_queue(hctx));
    unsigned int n = 0;
    struct request *held[depth];
    while (n < depth && (held[n] = blk_mq_alloc_request(dev->q, WRITE, GFP_ATOMIC)))
        n++;
    KEXPECT_EQ(n, depth, "every tag came back");
    while (n)
        blk_mq_free_request(held[--n]);
    KEXPECT_EQ(percpu_counter_sum(&dev->q->mq_usage_counter), 0);
    test_dev_destroy(dev);
}

KTEST(blk_mq, busy_driver_gets_the_refused_request_first)
{
    mq_test_dev *dev = test_dev_create(1, 8);
    KASSERT(dev != nullptr);
    dev->q->flush_flags = REQ_FLUSH | REQ_FUA;
    struct blk_mq_hw_ctx *hctx = dev->q->queue_hw_ctx[0];
    blk_mq_stop_hw_queue(hctx);
    struct request *a = test_rq(dev, REQ_WRITE | REQ_SYNC, 512);
    struct request *b = test_rq(dev, REQ_WRITE | REQ_SYNC | REQ_FUA, 512);
    KASSERT(a && b);
    blk_mq_insert_request(a, false, true, false);
    blk_mq_insert_request(b, false, true, false);
    KEXPECT_EQ(dev->nlog, 0, "a stopped queue ran");

    dev->busy_left = 1;
    blk_mq_start_hw_queue(hctx);
    KEXPECT_EQ(dev->nlog, 0, "the driver was busy");
    KEXPECT(!list_empty(&hctx->dispatch));
    KEXPECT(!test_bit(REQ_ATOM_STARTED, &a->atomic_flags), "a refused request stays started");

    blk_mq_run_hw_queue(hctx, false);
    KEXPECT(wait_ends(dev, 2));
    KEXPECT(!strcmp(dev->log, "WU"), "driver saw \"%s\"", dev->log);
    test_dev_destroy(dev);
}

namespace {

struct cpu_submit {
    mq_test_dev *dev;
    int n;
    struct request *rqs[8];
    struct completion done;
};

int submit_on_cpu(void *arg)
{
    auto *s = static_cast<cpu_submit *>(arg);
    for (int i = 0; i < s->n; i++) {
        s->rqs[i] = test_rq(s->dev, REQ_WRITE | REQ_SYNC, 512);
        if (s->rqs[i])
            blk_mq_insert_request(s->rqs[i], false, true, false);
    }
    complete(&s->done);
    return locking_ktest::wait_for_stop();
}

// Runs submit_on_cpu bound to cpu and waits until it has submitted.
bool submit_from(int cpu, cpu_submit *s)
{
    init_completion(&s->done);
    struct task_struct *t = kthread_create(submit_on_cpu, s, "mq_submit/%d", cpu);
    if (IS_ERR(t))
        return false;
    kthread_bind(t, (unsigned int)cpu);
    wake_up_process(t);
    bool ok = wait_for_completion_timeout(&s->done, 20 * HZ);
    kthread_stop(t);
    return ok;
}

} // namespace

KTEST(blk_mq, redirected_completion_runs_on_the_submitting_cpu)
{
    if (num_online_cpus() < 2)
        return;
    mq_test_dev *dev = test_dev_create(1, 8);
    KASSERT(dev != nullptr);
    struct blk_mq_ctx *ctx;
    int cpu;
    for_each_possible_cpu(cpu) {
        ctx = per_cpu_ptr(dev->q->queue_ctx, cpu);
        ctx->ipi_redirect = 1;
    }
    dev->hold = true;
    cpu_submit s = { dev, 1, {}, {} };
    KASSERT(submit_from(1, &s));
    KASSERT(s.rqs[0] != nullptr);
    // Completed from another CPU: the handler still runs on CPU 1.
    migrate_disable();
    int here = raw_smp_processor_id();
    migrate_enable();
    dev->complete_cpu = -1;
    release_held(dev);
    KEXPECT(wait_ends(dev, 1));
    KEXPECT_EQ(dev->complete_cpu, 1, "completed from CPU %d", here);
    test_dev_destroy(dev);
}

KTEST(blk_mq, offline_cpu_loses_no_waiting_request)
{
    if (num_online_cpus() < 4)
        return;
    // Two hardware queues over four CPUs: CPU 3 is served by queue 1 and
    // is remapped to queue 0 when it goes.
    mq_test_dev *dev = test_dev_create(2, 8);
    KASSERT(dev != nullptr);
    KASSERT(dev->q->mq_map[3] == 1, "cpu 3 on queue %u", dev->q->mq_map[3]);
    blk_mq_stop_hw_queues(dev->q);

    cpu_submit s = { dev, 4, {}, {} };
    KASSERT(submit_from(3, &s));
    struct blk_mq_ctx *ctx3 = per_cpu_ptr(dev->q->queue_ctx, 3);
    KEXPECT(!list_empty(&ctx3->rq_list), "nothing waits on CPU 3");

    KASSERT(cpu_down(3) == 0);
    KEXPECT(list_empty(&ctx3->rq_list), "requests stayed on the dead CPU's queue");
    blk_mq_start_stopped_hw_queues(dev->q);
    KEXPECT(wait_ends(dev, 4), "lost requests: %d of 4 ended", dev->completed);
    KEXPECT_EQ(dev->misrouted, 0, "requests dispatched through a context that does not own them");
    KEXPECT_EQ(cpu_up(3), 0);
    KEXPECT_EQ(dev->q->mq_map[3], 1u);
    test_dev_destroy(dev);
}
