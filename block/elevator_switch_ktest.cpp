// Switching the scheduler of a busy queue: threads on every CPU keep
// requests coming while another switches between noop, deadline and CFQ;
// every request submitted is completed exactly once and none is left with
// a scheduler.
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include <tovra/elevator.h>
#include <tovra/blkdev.h>
#include <tovra/kthread.h>
#include <tovra/atomic.h>
#include <tovra/cpumask.h>
#include <tovra/random.h>
#include <tovra/completion.h>
#include <tovra/genhd.h>
#include <tovra/rtmutex.h>
#include <tovra/testblk.h>

namespace {

struct switch_load {
    struct request_queue *q;
    spinlock_t lock;
    atomic_t submitted;
    atomic_t completed;
    atomic_t failures;
};

// The driver: every request it is given completes at once.
void switch_request_fn(struct request_queue *q)
{
    auto *l = static_cast<struct switch_load *>(q->queuedata);
    struct request *rq;
    while ((rq = blk_fetch_request(q)) != nullptr) {
        atomic_inc(&l->completed);
        __blk_end_request_all(rq, 0);
    }
}

int submitter(void *arg)
{
    auto *l = static_cast<struct switch_load *>(arg);
    for (unsigned int i = 0; !kthread_should_stop(); i++) {
        int rw = (i & 3) == 3 ? WRITE : READ;
        struct request *rq = blk_get_request(l->q, rw, GFP_KERNEL);
        if (!rq) {
            atomic_inc(&l->failures);
            break;
        }
        rq->cmd_type = REQ_TYPE_FS;
        rq->__sector = (sector_t)(prandom_u32() % 100000) * 8;
        rq->__data_len = 4096;
        atomic_inc(&l->submitted);
        elv_add_request(l->q, rq, ELEVATOR_INSERT_SORT);
        // Three of every four wait in the scheduler for the fourth's run,
        // so that a switch always finds some there.
        if ((i & 3) == 3)
            blk_run_queue(l->q);
        if ((i & 15) == 0)
            cond_resched();
    }
    return wait_for_stop();
}

} // namespace

KTEST(elevator_smp, switch_under_load_loses_no_request)
{
    static struct switch_load l;
    l.q = nullptr;
    atomic_set(&l.submitted, 0);
    atomic_set(&l.completed, 0);
    atomic_set(&l.failures, 0);
    spin_lock_init(&l.lock);
    l.q = blk_init_queue(switch_request_fn, &l.lock);
    KASSERT(l.q);
    l.q->queuedata = &l;
    // As registration would: requests carry scheduler data from here on.
    blk_queue_bypass_end(l.q);

    const int nr = min(num_online_cpus() * 2, 8U);
    struct task_struct *threads[8] = {};
    int started = 0;
    for (int i = 0; i < nr; i++) {
        struct task_struct *t = kthread_create(submitter, &l, "elv-load/%d", i);
        if (IS_ERR(t))
            continue;
        kthread_bind(t, (unsigned int)i % num_online_cpus());
        threads[started++] = t;
        wake_up_process(t);
    }
    KASSERT(started > 1);
    // Load on every CPU before the first switch.
    KEXPECT(sleep_until([&] { return atomic_read(&l.submitted) >= 8 * started; }, 60));

    // Each switch drains the old scheduler while the submitters go on.
    static const char *const names[] = {"noop", "deadline", "cfq"};
    for (int i = 0; i < 30; i++)
        KEXPECT_EQ(elevator_change(l.q, names[i % 3]), 0, "to %s", names[i % 3]);

    for (int i = 0; i < started; i++)
        kthread_stop(threads[i]);

    KEXPECT(sleep_until(
        [&] {
            blk_run_queue(l.q);
            return atomic_read(&l.completed) == atomic_read(&l.submitted);
        },
        60));
    KEXPECT_EQ(atomic_read(&l.failures), 0);
    KEXPECT_EQ(atomic_read(&l.completed), atomic_read(&l.submitted));
    KEXPECT(!strcmp(l.q->elevator->type->elevator_name, "cfq"));
    spin_lock_irq(l.q->queue_lock);
    KEXPECT_EQ(l.q->nr_sorted, 0U);
    KEXPECT_EQ(l.q->nr_rqs_elvpriv, 0);
    KEXPECT_EQ(l.q->root_rl.count[0] + l.q->root_rl.count[1], 0);
    spin_unlock_irq(l.q->queue_lock);
    blk_cleanup_queue(l.q);
}

// ---- A switch against the disk's removal ----------------------------------------

extern "C" struct elevator_type elevator_noop;

namespace {

// A scheduler whose set-up waits to be let go: a switch to it stops with
// the queue's sysfs_lock held and the old "iosched" directory removed.
struct parked_switch {
    struct request_queue *q;
    struct completion entered, release, switched, destroyed;
    int result;
} parked;

struct elevator_type parked_elv;

int parked_init(struct request_queue *q, struct elevator_type *e)
{
    complete(&parked.entered);
    wait_for_completion(&parked.release);
    return elevator_noop.ops.elevator_init_fn(q, e);
}

int parked_switcher(void *)
{
    parked.result = elevator_change(parked.q, "ktest-parked");
    complete(&parked.switched);
    return wait_for_stop();
}

int parked_destroyer(void *dev)
{
    testblk_destroy(static_cast<struct testblk_dev *>(dev));
    complete(&parked.destroyed);
    return wait_for_stop();
}

} // namespace

// The disk goes while a switch is half done. Its queue's directory must
// not lose the race: either the switch finishes first and its "iosched"
// goes with the queue, or it finds the queue unregistered and adds none
// (a directory added below a queue that already left sysfs fails).
KTEST(elevator_smp, switch_racing_the_disks_removal)
{
    parked_elv = elevator_noop;
    INIT_LIST_HEAD(&parked_elv.list);
    strlcpy(parked_elv.elevator_name, "ktest-parked", sizeof(parked_elv.elevator_name));
    parked_elv.elevator_owner = nullptr;
    parked_elv.ops.elevator_init_fn = parked_init;
    KASSERT(elv_register(&parked_elv) == 0);

    struct testblk_config cfg;
    testblk_default_config(&cfg);
    cfg.sectors = 2048;
    cfg.mode = TESTBLK_MODE_RQ;
    cfg.deferred = false;
    cfg.latency_ms = 0;
    struct testblk_dev *dev = testblk_create(&cfg);
    KASSERT(!IS_ERR(dev));
    struct request_queue *q = dev->queue;
    KASSERT(blk_get_queue(q));
    KEXPECT(q->elevator->registered);
    parked.q = q;
    parked.result = 1;
    init_completion(&parked.entered);
    init_completion(&parked.release);
    init_completion(&parked.switched);
    init_completion(&parked.destroyed);

    struct task_struct *sw = kthread_run(parked_switcher, nullptr, "elv-parked");
    KASSERT(!IS_ERR(sw));
    wait_for_completion(&parked.entered);
    struct task_struct *rm = kthread_run(parked_destroyer, dev, "elv-remove");
    KASSERT(!IS_ERR(rm));
    // The removal either waits for the switch, or has taken the queue out
    // of sysfs (and then waits for it in the queue's clean-up).
    KEXPECT(sleep_until([&] {
        return !q->kobj.state_in_sysfs || rt_mutex_has_waiters(&q->sysfs_lock.lock);
    }, 120));
    complete(&parked.release);
    KEXPECT(wait_for_completion_timeout(&parked.switched, 120 * HZ));
    KEXPECT(wait_for_completion_timeout(&parked.destroyed, 120 * HZ));
    kthread_stop(sw);
    kthread_stop(rm);
    KEXPECT_EQ(parked.result, 0);

    blk_put_queue(q);
    elv_unregister(&parked_elv);
}
