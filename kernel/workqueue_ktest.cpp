// Work queues and asynchronous calls: ordering, CPU placement, flushing,
// cancelling, delayed work, concurrency management, unbound pools, freezing
// and the diagnostics. "workqueue_ktest_exact" (given with icount) tightens
// the delayed-work bounds to the jiffy.
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include <tovra/ktest_fs.h>
#include <tovra/workqueue.h>
#include <tovra/async.h>
#include <tovra/completion.h>
#include <tovra/smp.h>
#include <tovra/cpumask.h>
#include <tovra/cpu.h>
#include <tovra/string.h>
#include <tovra/kernel.h>
#include <tovra/init.h>
#include <tovra/timer.h>
#include <tovra/slab.h>
#include <tovra/vmalloc.h>
#include <tovra/mm.h>
#include <tovra/preempt.h>
#include <tovra/rcupdate.h>
#include "workqueue_internal.h"
#include "../mm/slab.h"

namespace {

bool exact;

int __init exact_setup(char *)
{
    exact = true;
    return 1;
}
__setup("workqueue_ktest_exact", exact_setup);

// An item that records where, how and how often it ran; a held probe waits
// for release before it returns.
struct probe {
    struct work_struct work;
    atomic_t runs;
    atomic_t running;
    atomic_t max_running;
    int cpu;
    bool in_worker;
    char comm[16];
    struct task_struct *task;
    struct worker_pool *pool;
    int nice;
    unsigned long ran_at;
    bool hold;
    bool sleep;                 // sleeps 2 ms (blocks) instead of returning at once
    int requeue;                // times it queues itself again
    struct workqueue_struct *wq;
    struct completion started;
    struct completion release;
};

void probe_fn(struct work_struct *w)
{
    auto *p = container_of(w, probe, work);
    int now = atomic_inc_return(&p->running);
    if (now > atomic_read(&p->max_running))
        atomic_set(&p->max_running, now);
    p->cpu = raw_smp_processor_id();
    p->in_worker = current->flags & PF_WQ_WORKER;
    memcpy(p->comm, current->comm, sizeof(p->comm));
    p->task = current;
    struct worker *worker = current_wq_worker();
    p->pool = worker ? worker->pool : nullptr;
    p->nice = task_nice(current);
    p->ran_at = jiffies;
    complete(&p->started);
    if (p->hold)
        wait_for_completion(&p->release);
    if (p->sleep)
        msleep(2);
    atomic_dec(&p->running);
    atomic_inc(&p->runs);
    if (p->requeue > 0) {
        p->requeue--;
        queue_work(p->wq, &p->work);
    }
}

void probe_init(probe *p, struct workqueue_struct *wq = nullptr)
{
    memset((void *)p, 0, sizeof(*p));
    INIT_WORK(&p->work, probe_fn);
    init_completion(&p->started);
    init_completion(&p->release);
    p->wq = wq;
}

bool started_within(probe *p, unsigned long timeout)
{
    return wait_for_completion_timeout(&p->started, timeout) != 0;
}

// A call made in a thread of its own, so that the test can see whether it
// blocks; the thread ends by itself once the call returned.
struct async_call {
    bool (*fn)(void *arg);
    void *arg;
    bool ret;
    struct task_struct *task;
    struct completion done;
};

int async_call_thread(void *data)
{
    auto *c = (async_call *)data;
    WRITE_ONCE(c->task, current);
    c->ret = c->fn(c->arg);
    complete(&c->done);
    return 0;
}

bool start_call(async_call *c, bool (*fn)(void *), void *arg)
{
    c->fn = fn;
    c->arg = arg;
    c->ret = false;
    c->task = nullptr;
    init_completion(&c->done);
    return !IS_ERR(kthread_run(async_call_thread, c, "ktest-wqcall"));
}

bool call_done(async_call *c)
{
    return completion_done(&c->done);
}

// Until the call sleeps inside its function (or has returned): a new thread
// on a loaded host may not even have begun the call after a fixed delay.
bool call_blocks(async_call *c)
{
    return yield_until([c] {
        if (call_done(c))
            return true;
        // The thread is freed a grace period after it ends.
        rcu_read_lock();
        struct task_struct *t = READ_ONCE(c->task);
        bool asleep = t && READ_ONCE(t->state) != TASK_RUNNING && !READ_ONCE(t->on_rq);
        rcu_read_unlock();
        return asleep;
    }, 30);
}

} // namespace

// ---- Ordering and placement -------------------------------------------------------------

namespace {
constexpr int ORDERED_ITEMS = 16;
struct ordered_step {
    struct work_struct work;
    int idx;
};
int ordered_log[ORDERED_ITEMS];
atomic_t ordered_pos;
atomic_t ordered_running;
bool ordered_overlap;

void ordered_fn(struct work_struct *w)
{
    auto *s = container_of(w, ordered_step, work);
    if (atomic_inc_return(&ordered_running) > 1)
        ordered_overlap = true;
    // Uneven run times: a later item would overtake a slow earlier one.
    if (s->idx % 3 == 0)
        msleep(1);
    ordered_log[atomic_inc_return(&ordered_pos) - 1] = s->idx;
    atomic_dec(&ordered_running);
}
} // namespace

KTEST(workqueue, ordered_queue_runs_one_item_at_a_time_in_queueing_order)
{
    struct workqueue_struct *wq = alloc_ordered_workqueue("ktest_ordered", 0);
    KASSERT(wq);
    static ordered_step steps[ORDERED_ITEMS];
    atomic_set(&ordered_pos, 0);
    atomic_set(&ordered_running, 0);
    ordered_overlap = false;
    int cpu = 0;
    for (int i = 0; i < ORDERED_ITEMS; i++) {
        steps[i].idx = i;
        INIT_WORK(&steps[i].work, ordered_fn);
        // Queued from every online CPU in turn: the order is still the queueing order.
        cpu = (int)cpumask_next(cpu, cpu_online_mask);
        if (cpu >= (int)nr_cpu_ids)
            cpu = (int)cpumask_first(cpu_online_mask);
        KEXPECT(queue_work_on(cpu, wq, &steps[i].work));
    }
    flush_workqueue(wq);
    KEXPECT_EQ(atomic_read(&ordered_pos), ORDERED_ITEMS);
    KEXPECT(!ordered_overlap);
    for (int i = 0; i < ORDERED_ITEMS; i++)
        KEXPECT_EQ(ordered_log[i], i, "position %d", i);
    destroy_workqueue(wq);
}

KTEST(workqueue, per_cpu_items_run_on_their_cpu_in_that_cpus_workers)
{
    const struct {
        struct workqueue_struct *wq;
        bool highpri;
    } queues[] = { { system_wq, false }, { system_highpri_wq, true } };
    static probe probes[NR_CPUS];
    for (const auto &q : queues) {
        int cpu;
        for_each_online_cpu(cpu) {
            probe_init(&probes[cpu]);
            KEXPECT(queue_work_on(cpu, q.wq, &probes[cpu].work));
        }
        for_each_online_cpu(cpu) {
            probe *p = &probes[cpu];
            KEXPECT(flush_work(&p->work) || atomic_read(&p->runs) == 1);
            KEXPECT_EQ(atomic_read(&p->runs), 1, "cpu %d", cpu);
            KEXPECT_EQ(p->cpu, cpu, "highpri %d", q.highpri);
            KEXPECT(p->in_worker);
            // kworker/<cpu>:<id>, with "H" for the high-priority pool.
            char prefix[16];
            snprintf(prefix, sizeof(prefix), "kworker/%d:", cpu);
            KEXPECT(!strncmp(p->comm, prefix, strlen(prefix)), "comm %s", p->comm);
            size_t len = strnlen(p->comm, sizeof(p->comm));
            KEXPECT_EQ(len > 0 && p->comm[len - 1] == 'H', q.highpri, "comm %s", p->comm);
            KEXPECT_EQ(p->nice, q.highpri ? -20 : 0);
        }
    }
}

KTEST(workqueue, work_on_cpu_and_schedule_on_each_cpu_reach_every_online_cpu)
{
    int cpu;
    for_each_online_cpu(cpu) {
        long r = work_on_cpu(cpu, [](void *arg) -> long {
            return (long)arg * 1000 + raw_smp_processor_id();
        }, (void *)7L);
        KEXPECT_EQ(r, 7000L + cpu);
    }
    static atomic_t hits[NR_CPUS];
    for (auto &h : hits)
        atomic_set(&h, 0);
    KEXPECT_EQ(schedule_on_each_cpu([](struct work_struct *) {
        atomic_inc(&hits[raw_smp_processor_id()]);
    }), 0);
    for (cpu = 0; cpu < NR_CPUS; cpu++)
        KEXPECT_EQ(atomic_read(&hits[cpu]), cpu_online(cpu) ? 1 : 0, "cpu %d", cpu);
}

// ---- Queueing, flushing, cancelling -----------------------------------------------------

KTEST(workqueue, a_pending_item_is_queued_once_and_a_running_one_runs_again_after_on_its_pool)
{
    struct workqueue_struct *wq = alloc_workqueue("ktest_requeue", 0, 0);
    KASSERT(wq);
    static probe p;
    probe_init(&p, wq);
    p.hold = true;
    int first = cpumask_first(cpu_online_mask);
    int other = cpumask_last(cpu_online_mask);
    KEXPECT(queue_work_on(first, wq, &p.work));
    KASSERT(started_within(&p, 10 * HZ));
    // Running: PENDING is clear, so it queues again, on the pool that runs
    // it whatever CPU is named.
    KEXPECT(queue_work_on(other, wq, &p.work));
    KEXPECT(!queue_work_on(other, wq, &p.work));
    KEXPECT(!queue_work(wq, &p.work));
    KEXPECT(work_busy(&p.work) == (WORK_BUSY_PENDING | WORK_BUSY_RUNNING));
    complete_all(&p.release);
    flush_workqueue(wq);
    KEXPECT_EQ(atomic_read(&p.runs), 2);
    KEXPECT_EQ(atomic_read(&p.max_running), 1);
    KEXPECT_EQ(p.cpu, first);
    KEXPECT_EQ(work_busy(&p.work), 0u);
    destroy_workqueue(wq);
}

namespace {
volatile bool spin_stop;
void spin_fn(struct work_struct *w)
{
    auto *p = container_of(w, probe, work);
    complete(&p->started);
    while (!READ_ONCE(spin_stop))
        cpu_relax();
    atomic_inc(&p->runs);
}
} // namespace

KTEST(workqueue, flush_work_waits_only_for_an_item_that_is_queued_or_running)
{
    static probe p;
    probe_init(&p);
    // Never queued, then finished: nothing to wait for.
    KEXPECT(!flush_work(&p.work));
    KEXPECT(schedule_work(&p.work));
    flush_work(&p.work);
    KEXPECT_EQ(atomic_read(&p.runs), 1);
    KEXPECT(!flush_work(&p.work));

    // Running and held: the flush returns only after the function did.
    probe_init(&p);
    p.hold = true;
    KEXPECT(schedule_work(&p.work));
    KASSERT(started_within(&p, 10 * HZ));
    static async_call c;
    KASSERT(start_call(&c, [](void *arg) { return flush_work((struct work_struct *)arg); }, &p.work));
    KASSERT(call_blocks(&c));
    KEXPECT(!call_done(&c));
    complete_all(&p.release);
    wait_for_completion(&c.done);
    KEXPECT(c.ret);
    KEXPECT_EQ(atomic_read(&p.runs), 1);

    // Queued behind a running item: the barrier runs after it on the same
    // worker, not on another worker while it is still held.
    static probe spinner;
    probe_init(&spinner);
    spinner.work.func = spin_fn;
    spin_stop = false;
    probe_init(&p);
    p.hold = true;
    int cpu = cpumask_first(cpu_online_mask);
    KEXPECT(queue_work_on(cpu, system_wq, &spinner.work));
    KASSERT(started_within(&spinner, 10 * HZ));
    KEXPECT(queue_work_on(cpu, system_wq, &p.work));
    KASSERT(start_call(&c, [](void *arg) { return flush_work((struct work_struct *)arg); }, &p.work));
    for (int i = 0; i < 1000 && !(work_busy(&p.work) & WORK_BUSY_PENDING); i++)
        msleep(1);
    KASSERT(call_blocks(&c));
    spin_stop = true;
    KASSERT(started_within(&p, 10 * HZ));
    msleep(20);
    KEXPECT(!call_done(&c));
    complete_all(&p.release);
    wait_for_completion(&c.done);
    KEXPECT(c.ret);
    KEXPECT_EQ(atomic_read(&p.runs), 1);
    flush_work(&spinner.work);
}

KTEST(workqueue, cancel_work_sync_takes_back_a_pending_item_and_waits_for_a_running_one)
{
    // One at a time: the second item stays pending behind the held first one.
    struct workqueue_struct *wq = alloc_workqueue("ktest_cancel", 0, 1);
    KASSERT(wq);
    static probe blocker, pending;
    probe_init(&blocker, wq);
    probe_init(&pending, wq);
    blocker.hold = true;
    int cpu = cpumask_first(cpu_online_mask);
    KEXPECT(queue_work_on(cpu, wq, &blocker.work));
    KASSERT(started_within(&blocker, 10 * HZ));
    KEXPECT(queue_work_on(cpu, wq, &pending.work));
    KEXPECT(workqueue_congested(cpu, wq));
    KEXPECT(cancel_work_sync(&pending.work));
    KEXPECT(!work_pending(&pending.work));
    KEXPECT(!workqueue_congested(cpu, wq));

    // Running and queueing itself again: cancel waits for it, and it is
    // not queued afterwards.
    blocker.requeue = 1;
    static async_call c;
    KASSERT(start_call(&c, [](void *arg) { return cancel_work_sync((struct work_struct *)arg); },
                       &blocker.work));
    KASSERT(call_blocks(&c));
    KEXPECT(!call_done(&c));
    complete_all(&blocker.release);
    wait_for_completion(&c.done);
    KEXPECT(!c.ret);
    KEXPECT_EQ(blocker.requeue, 0);
    flush_workqueue(wq);
    KEXPECT_EQ(atomic_read(&blocker.runs), 1);
    KEXPECT_EQ(atomic_read(&pending.runs), 0);
    KEXPECT(!work_pending(&blocker.work));
    // Usable again after the cancel.
    blocker.hold = false;
    KEXPECT(queue_work(wq, &blocker.work));
    flush_workqueue(wq);
    KEXPECT_EQ(atomic_read(&blocker.runs), 2);
    destroy_workqueue(wq);
}

namespace {
// A second canceller of higher priority on the first one's CPU.
struct second_cancel {
    struct work_struct *work;
    struct task_struct *task;
    atomic_t done;
    bool asleep;                // seen asleep while the first cancel was held
};
second_cancel second;

int second_cancel_fn(void *)
{
    cancel_work_sync(second.work);
    atomic_set(&second.done, 1);
    return wait_for_stop();
}

// The first cancel has waited for its item and not yet ended.
void first_cancel_ends_later(struct work_struct *work)
{
    second.work = work;
    second.task = locking_ktest::run_fifo(second_cancel_fn, nullptr, 10, "ktest-wqcancel");
    if (IS_ERR(second.task))
        return;
    // A hang guard: a second canceller that spins keeps this CPU but for
    // what real-time throttling leaves it.
    second.asleep = sleep_until([] {
        struct task_struct *t = second.task;
        return READ_ONCE(t->state) != TASK_RUNNING && !READ_ONCE(t->on_rq) &&
               !atomic_read(&second.done);
    }, 3);
}
} // namespace

// A cancel that meets another cancel of the same item under way sleeps
// until that one is done, and then takes the item itself.
KTEST(workqueue, a_second_cancel_of_an_item_sleeps_until_the_first_is_done)
{
    static struct work_struct w;
    INIT_WORK(&w, probe_fn);
    memset((void *)&second, 0, sizeof(second));
    WRITE_ONCE(workqueue_detail::cancel_flushed_pause.fn, first_cancel_ends_later);
    WRITE_ONCE(workqueue_detail::cancel_flushed_pause.task, current);
    KEXPECT(!cancel_work_sync(&w));
    WRITE_ONCE(workqueue_detail::cancel_flushed_pause.task, nullptr);
    KASSERT(second.task && !IS_ERR(second.task), "the first cancel never paused");
    KEXPECT(second.asleep, "the second cancel did not wait asleep");
    KEXPECT(sleep_until([] { return atomic_read(&second.done) != 0; }, 30));
    kthread_stop(second.task);
    KEXPECT(!work_pending(&w));
    KEXPECT_EQ(atomic_long_read(&w.data), (long)WORK_STRUCT_NO_POOL);
}

KTEST(workqueue, max_active_holds_the_rest_back_until_one_finishes)
{
    struct workqueue_struct *wq = alloc_workqueue("ktest_max1", 0, 1);
    KASSERT(wq);
    static probe a, b;
    probe_init(&a, wq);
    probe_init(&b, wq);
    a.hold = true;
    int cpu = cpumask_last(cpu_online_mask);
    KEXPECT(queue_work_on(cpu, wq, &a.work));
    KEXPECT(queue_work_on(cpu, wq, &b.work));
    KASSERT(started_within(&a, 10 * HZ));
    KEXPECT(!started_within(&b, HZ / 10));
    KEXPECT(workqueue_congested(cpu, wq));
    complete_all(&a.release);
    KEXPECT(started_within(&b, 10 * HZ));
    flush_workqueue(wq);
    KEXPECT_EQ(atomic_read(&b.runs), 1);
    KEXPECT(!workqueue_congested(cpu, wq));
    destroy_workqueue(wq);
}

namespace {
// Flushers racing for colours: each waits for its own item.
constexpr int FLUSHERS = 20;
struct flusher {
    probe item;
    bool saw_run;
    struct completion done;
};
struct workqueue_struct *flush_wq;
struct completion flush_gate;
atomic_t flushers_queued;

int flusher_thread(void *arg)
{
    auto *f = (flusher *)arg;
    queue_work(flush_wq, &f->item.work);
    atomic_inc(&flushers_queued);
    flush_workqueue(flush_wq);
    f->saw_run = atomic_read(&f->item.runs) == 1;
    complete(&f->done);
    return 0;
}

void gated_fn(struct work_struct *w)
{
    wait_for_completion(&flush_gate);
    probe_fn(w);
}
} // namespace

KTEST(workqueue, flush_workqueue_returns_after_everything_queued_before_it_with_every_colour_busy)
{
    flush_wq = alloc_workqueue("ktest_flush", 0, 0);
    KASSERT(flush_wq);
    static flusher f[FLUSHERS];
    init_completion(&flush_gate);
    atomic_set(&flushers_queued, 0);
    for (auto &x : f) {
        probe_init(&x.item, flush_wq);
        x.item.work.func = gated_fn;
        x.saw_run = false;
        init_completion(&x.done);
        KASSERT(!IS_ERR(kthread_run(flusher_thread, &x, "ktest-flusher")));
    }
    for (int i = 0; i < 1000 && atomic_read(&flushers_queued) < FLUSHERS; i++)
        msleep(1);
    KEXPECT_EQ(atomic_read(&flushers_queued), FLUSHERS);
    // More flushers wait than there are colours: some overflow.
    msleep(20);
    for (auto &x : f)
        KEXPECT(!completion_done(&x.done));
    complete_all(&flush_gate);
    for (int i = 0; i < FLUSHERS; i++) {
        KEXPECT(wait_for_completion_timeout(&f[i].done, 10 * HZ), "flusher %d", i);
        KEXPECT(f[i].saw_run, "flusher %d", i);
    }
    // With nothing in flight a flush returns at once.
    flush_workqueue(flush_wq);
    destroy_workqueue(flush_wq);
}

KTEST(workqueue, draining_takes_chained_items_and_refuses_outside_ones)
{
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);
    struct workqueue_struct *wq = alloc_workqueue("ktest_drain", 0, 0);
    KASSERT(wq);
    static probe chain, outsider;
    probe_init(&chain, wq);
    chain.requeue = 3;
    KEXPECT(queue_work(wq, &chain.work));
    drain_workqueue(wq);
    KEXPECT_EQ(atomic_read(&chain.runs), 4);

    // A held item keeps the drain going while an outsider tries to queue.
    probe_init(&chain, wq);
    chain.hold = true;
    KEXPECT(queue_work(wq, &chain.work));
    KASSERT(started_within(&chain, 10 * HZ));
    static async_call c;
    static struct task_struct *drainer;
    drainer = nullptr;
    KASSERT(start_call(&c, [](void *arg) {
        drainer = current;
        drain_workqueue((struct workqueue_struct *)arg);
        return true;
    }, wq));
    while (!READ_ONCE(drainer))
        yield();
    wait_until_asleep(drainer);
    probe_init(&outsider, wq);
    // Owns PENDING but is dropped with a warning.
    KEXPECT(queue_work(wq, &outsider.work));
    complete_all(&chain.release);
    wait_for_completion(&c.done);
    KEXPECT_EQ(atomic_read(&outsider.runs), 0);
    destroy_workqueue(wq);
}

// A flusher above the worker on its CPU runs the moment the barrier
// completes, before the worker has let go of the barrier's pwq: a destroy
// then must wait for that reference, not warn and keep the queue.
KTEST(workqueue, destroy_right_after_a_flush_waits_for_the_barrier_to_be_let_go)
{
    struct flush_then_destroy {
        struct workqueue_struct *wq;
        probe item;
        bool queued, waited;
        struct completion done;
    };
    static flush_then_destroy f;
    for (int round = 0; round < 20; round++) {
        f.wq = alloc_workqueue("ktest_flush_destroy", 0, 0);
        KASSERT(f.wq);
        probe_init(&f.item, f.wq);
        init_completion(&f.done);
        struct task_struct *t = locking_ktest::run_fifo([](void *) {
            f.queued = queue_work_on(raw_smp_processor_id(), f.wq, &f.item.work);
            f.waited = flush_work(&f.item.work);
            destroy_workqueue(f.wq);
            complete(&f.done);
            return 0;
        }, nullptr, 10, "ktest-wqflush");
        KASSERT(!IS_ERR(t));
        KASSERT(wait_for_completion_timeout(&f.done, 10 * HZ), "round %d", round);
        KEXPECT(f.queued && f.waited, "round %d", round);
        KEXPECT_EQ(atomic_read(&f.item.runs), 1);
    }
}

// ---- Delayed work -----------------------------------------------------------------------

KTEST(workqueue, delayed_work_runs_once_its_delay_has_passed)
{
    static struct dprobe {
        struct delayed_work dwork;
        unsigned long ran_at;
        atomic_t runs;
    } d;
    auto fn = [](struct work_struct *w) {
        auto *x = container_of(to_delayed_work(w), dprobe, dwork);
        x->ran_at = jiffies;
        atomic_inc(&x->runs);
    };
    const unsigned long delays[] = { 0, 1, 3, 20 };
    for (unsigned long delay : delays) {
        INIT_DELAYED_WORK(&d.dwork, fn);
        atomic_set(&d.runs, 0);
        unsigned long queued = jiffies;
        KEXPECT(queue_delayed_work(system_wq, &d.dwork, delay));
        // Delay 0 queues at once: no timer.
        if (!delay)
            KEXPECT(!timer_pending(&d.dwork.timer));
        for (int i = 0; i < 100 * HZ && !atomic_read(&d.runs); i++)
            msleep(1);
        KEXPECT_EQ(atomic_read(&d.runs), 1, "delay %lu", delay);
        KEXPECT(time_after_eq(d.ran_at, queued + delay), "delay %lu queued %lu ran %lu", delay,
                queued, d.ran_at);
        KEXPECT(time_before_eq(d.ran_at, queued + delay + (exact ? 1 : HZ)),
                "delay %lu queued %lu ran %lu", delay, queued, d.ran_at);
    }

    // Waiting for its timer, an item is pending: queueing it again does
    // nothing. (A long delay: a short one may pass on a loaded host.)
    INIT_DELAYED_WORK(&d.dwork, fn);
    atomic_set(&d.runs, 0);
    KEXPECT(queue_delayed_work(system_wq, &d.dwork, 1000 * HZ));
    KEXPECT(!queue_delayed_work(system_wq, &d.dwork, 1));
    KEXPECT(timer_pending(&d.dwork.timer));
    KEXPECT(cancel_delayed_work_sync(&d.dwork));
    KEXPECT_EQ(atomic_read(&d.runs), 0);

    // mod_delayed_work: a pending item's expiry moves (true); an idle one is queued (false).
    INIT_DELAYED_WORK(&d.dwork, fn);
    atomic_set(&d.runs, 0);
    KEXPECT(queue_delayed_work(system_wq, &d.dwork, 1000 * HZ));
    unsigned long moved = jiffies;
    KEXPECT(mod_delayed_work(system_wq, &d.dwork, 2));
    for (int i = 0; i < 100 * HZ && !atomic_read(&d.runs); i++)
        msleep(1);
    KEXPECT_EQ(atomic_read(&d.runs), 1);
    KEXPECT(time_before_eq(d.ran_at, moved + 2 + (exact ? 1 : HZ)));
    KEXPECT(!mod_delayed_work(system_wq, &d.dwork, 0));
    KEXPECT(!timer_pending(&d.dwork.timer));
    flush_delayed_work(&d.dwork);
    KEXPECT_EQ(atomic_read(&d.runs), 2);

    // Cancelled while its timer waits: the timer goes and it never runs.
    // The delay outlasts any stall of a virtual CPU between the two calls.
    KEXPECT(queue_delayed_work(system_wq, &d.dwork, 1000 * HZ));
    KEXPECT(cancel_delayed_work(&d.dwork));
    KEXPECT(!timer_pending(&d.dwork.timer));
    KEXPECT(!cancel_delayed_work(&d.dwork));
    msleep(30);
    KEXPECT_EQ(atomic_read(&d.runs), 2);

    // Flushing a timer-pending item runs it now.
    unsigned long queued = jiffies;
    KEXPECT(queue_delayed_work(system_wq, &d.dwork, 1000 * HZ));
    flush_delayed_work(&d.dwork);
    KEXPECT_EQ(atomic_read(&d.runs), 3);
    KEXPECT(time_before(d.ran_at, queued + 1000 * HZ));
    KEXPECT(queue_delayed_work(system_wq, &d.dwork, 1000 * HZ));
    KEXPECT(cancel_delayed_work_sync(&d.dwork));
    KEXPECT(!delayed_work_pending(&d.dwork));
}

// ---- Concurrency management -------------------------------------------------------------

KTEST(workqueue, a_blocked_item_lets_the_next_one_start_and_a_spinning_one_does_not)
{
    const struct {
        unsigned int flags;
        bool first_spins;
        bool next_starts_meanwhile;
    } cases[] = {
        { 0, false, true },                 // it sleeps: another worker is woken
        { 0, true, false },                 // it runs: the pool waits for it
        { WQ_CPU_INTENSIVE, true, true },   // it runs but does not hold the pool back
    };
    int cpu = cpumask_last(cpu_online_mask);
    for (const auto &c : cases) {
        struct workqueue_struct *wq = alloc_workqueue("ktest_cm", c.flags, 0);
        KASSERT(wq);
        static probe first, next;
        probe_init(&first, wq);
        probe_init(&next, wq);
        spin_stop = false;
        if (c.first_spins)
            first.work.func = spin_fn;
        else
            first.hold = true;
        KEXPECT(queue_work_on(cpu, wq, &first.work));
        KASSERT(started_within(&first, 10 * HZ));
        KEXPECT(queue_work_on(cpu, wq, &next.work));
        bool started = started_within(&next, c.next_starts_meanwhile ? 10 * HZ : HZ / 10);
        KEXPECT_EQ(started, c.next_starts_meanwhile, "flags %#x spins %d", c.flags, c.first_spins);
        spin_stop = true;
        complete_all(&first.release);
        flush_workqueue(wq);
        KEXPECT_EQ(atomic_read(&next.runs), 1);
        KEXPECT_EQ(next.cpu, cpu);
        destroy_workqueue(wq);
    }
}

// ---- Unbound pools and attributes -------------------------------------------------------

KTEST(workqueue, unbound_queues_with_equal_attributes_share_one_pool)
{
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);
    struct workqueue_attrs *attrs = alloc_workqueue_attrs(GFP_KERNEL);
    KASSERT(attrs);
    attrs->nice = 7;
    int cpu = cpumask_last(cpu_online_mask);
    cpumask_copy(attrs->cpumask, cpumask_of(cpu));
    struct workqueue_struct *a = alloc_workqueue("ktest_ub_a", WQ_UNBOUND, 0);
    struct workqueue_struct *b = alloc_workqueue("ktest_ub_b", WQ_UNBOUND, 0);
    KASSERT(a && b);
    KEXPECT_EQ(apply_workqueue_attrs(a, attrs), 0);
    attrs->no_numa = true;      // not part of a pool's identity
    KEXPECT_EQ(apply_workqueue_attrs(b, attrs), 0);
    static probe pa, pb;
    probe_init(&pa, a);
    probe_init(&pb, b);
    KEXPECT(queue_work(a, &pa.work));
    KEXPECT(queue_work(b, &pb.work));
    flush_workqueue(a);
    flush_workqueue(b);
    KEXPECT(pa.pool && pa.pool == pb.pool);
    KEXPECT(!strncmp(pa.comm, "kworker/u", 9), "comm %s", pa.comm);
    KEXPECT_EQ(pa.nice, 7);
    KEXPECT_EQ(pa.cpu, cpu);

    // Other attributes, other pool; items already run stay where they were.
    attrs->nice = 3;
    KEXPECT_EQ(apply_workqueue_attrs(b, attrs), 0);
    probe_init(&pb, b);
    KEXPECT(queue_work(b, &pb.work));
    flush_workqueue(b);
    KEXPECT(pb.pool && pb.pool != pa.pool);
    KEXPECT_EQ(pb.nice, 3);

    // Bound queues have no attributes to change.
    KEXPECT_EQ(apply_workqueue_attrs(system_wq, attrs), -EINVAL);
    destroy_workqueue(a);
    destroy_workqueue(b);
    free_workqueue_attrs(attrs);
}

namespace {
using locking_ktest::wait_until_blocked_by_or_done;

// A task that, once told, queues an item and says so.
struct late_queuer {
    struct workqueue_struct *wq;
    struct work_struct *work;
    struct completion go;
    atomic_t done;
    struct task_struct *task;
};
late_queuer queuer;

int late_queuer_fn(void *)
{
    wait_for_completion(&queuer.go);
    queue_work(queuer.wq, queuer.work);
    atomic_set(&queuer.done, 1);
    return wait_for_stop();
}

// In the worker that drops an old pwq's last reference, its pool locked:
// a task on this CPU takes pendingb_lock and waits for that pool.
void last_put_meets_a_queuer(struct pool_workqueue *)
{
    complete(&queuer.go);
    wait_until_blocked_by_or_done(queuer.task, current, &queuer.done);
}
} // namespace

// The last item of a pwq an attribute change left behind ends while a task
// of the same CPU, inside pendingb_lock, waits for the pool's lock: the
// release of the pwq must not wait for that task's lock.
KTEST(workqueue, the_release_of_a_left_pwq_does_not_wait_for_a_queuer_of_its_pool)
{
    int cpu = cpumask_last(cpu_online_mask);
    struct workqueue_attrs *attrs = alloc_workqueue_attrs(GFP_KERNEL);
    KASSERT(attrs);
    attrs->nice = 6;
    cpumask_copy(attrs->cpumask, cpumask_of(cpu));
    struct workqueue_struct *w = alloc_workqueue("ktest_left", WQ_UNBOUND, 0);
    struct workqueue_struct *v = alloc_workqueue("ktest_sharer", WQ_UNBOUND, 0);
    KASSERT(w && v);
    KASSERT(apply_workqueue_attrs(w, attrs) == 0);
    KASSERT(apply_workqueue_attrs(v, attrs) == 0);     // the same pool

    static probe held, other;
    probe_init(&held, w);
    probe_init(&other, v);
    held.hold = true;
    KEXPECT(queue_work(w, &held.work));
    KASSERT(started_within(&held, 10 * HZ));
    // The running item keeps the old pwq's last reference.
    attrs->nice = 4;
    KEXPECT_EQ(apply_workqueue_attrs(w, attrs), 0);

    memset((void *)&queuer, 0, sizeof(queuer));
    queuer.wq = v;
    queuer.work = &other.work;
    init_completion(&queuer.go);
    queuer.task = kthread_create(late_queuer_fn, nullptr, "ktest-wqlate");
    KASSERT(!IS_ERR(queuer.task));
    kthread_bind(queuer.task, (unsigned int)cpu);
    wake_up_process(queuer.task);
    WRITE_ONCE(workqueue_detail::last_put_pause.fn, last_put_meets_a_queuer);
    WRITE_ONCE(workqueue_detail::last_put_pause.task, held.task);
    complete_all(&held.release);

    bool queued = sleep_until([] { return atomic_read(&queuer.done) != 0; }, 30);
    KEXPECT(queued, "the queuer and the worker wait for each other");
    KEXPECT(!READ_ONCE(workqueue_detail::last_put_pause.task), "the last put never came");
    WRITE_ONCE(workqueue_detail::last_put_pause.task, nullptr);
    if (!queued)
        return;
    kthread_stop(queuer.task);
    flush_work(&held.work);
    flush_work(&other.work);
    KEXPECT_EQ(atomic_read(&other.runs), 1);
    destroy_workqueue(w);
    destroy_workqueue(v);
    free_workqueue_attrs(attrs);
}

namespace {
// A sysfs write in a thread of its own.
struct sysfs_writer {
    const char *path;
    const char *text;
    ssize_t ret;
    atomic_t done;
    struct task_struct *task;
    struct task_struct *first;      // the write that paused
};
sysfs_writer second_write;

int sysfs_writer_fn(void *)
{
    second_write.ret = ktest_fs::write_text(second_write.path, second_write.text);
    atomic_set(&second_write.done, 1);
    return wait_for_stop();
}

// The first write has its copy of the attributes: the second one goes
// through, or waits for the first.
void attrs_copied_meets_a_second_write(struct workqueue_struct *)
{
    second_write.first = current;
    second_write.task = kthread_run(sysfs_writer_fn, nullptr, "ktest-wqsysfs");
    if (!IS_ERR(second_write.task))
        wait_until_blocked_by_or_done(second_write.task, current, &second_write.done);
}
} // namespace

// Two writes of different attributes at once: both stay.
KTEST(workqueue, sysfs_writes_of_two_attributes_at_once_both_stay)
{
    ktest_fs::mounted_fs sys{"/ktwq_sys", "sysfs"};
    KASSERT(sys.ok(), "sysfs: %d", sys.err);
    struct workqueue_struct *wq = alloc_workqueue("ktest_wq_attrs", WQ_UNBOUND | WQ_SYSFS, 0);
    KASSERT(wq);
    memset((void *)&second_write, 0, sizeof(second_write));
    second_write.path = "/ktwq_sys/devices/virtual/workqueue/ktest_wq_attrs/cpumask";
    second_write.text = "1";
    WRITE_ONCE(workqueue_detail::sysfs_attrs_copied_pause.fn, attrs_copied_meets_a_second_write);
    WRITE_ONCE(workqueue_detail::sysfs_attrs_copied_pause.task, current);
    KEXPECT_EQ(ktest_fs::write_text("/ktwq_sys/devices/virtual/workqueue/ktest_wq_attrs/nice", "5"), 1);
    WRITE_ONCE(workqueue_detail::sysfs_attrs_copied_pause.task, nullptr);
    KASSERT(second_write.first == current, "the write never paused");
    KASSERT(!IS_ERR(second_write.task));
    KEXPECT(sleep_until([] { return atomic_read(&second_write.done) != 0; }, 30));
    KEXPECT_EQ(second_write.ret, 1);
    kthread_stop(second_write.task);

    char buf[32];
    unsigned int nice_or_mask;
    KEXPECT(ktest_fs::read_text("/ktwq_sys/devices/virtual/workqueue/ktest_wq_attrs/nice", buf,
                                sizeof(buf)) > 0);
    KEXPECT(!kstrtouint(buf, 10, &nice_or_mask) && nice_or_mask == 5, "nice %s", buf);
    KEXPECT(ktest_fs::read_text("/ktwq_sys/devices/virtual/workqueue/ktest_wq_attrs/cpumask", buf,
                                sizeof(buf)) > 0);
    KEXPECT(!kstrtouint(buf, 16, &nice_or_mask) && nice_or_mask == 1, "cpumask %s", buf);
    destroy_workqueue(wq);
}

namespace {
// Destroying an unbound queue drops its pwq's last reference under the
// pool's lock, a sleeping lock: the release then runs on this CPU's
// system_wq worker and frees the pwq a grace period later. A destroyer
// preempted in between (by the tick's threads; a slow machine makes that
// likely) and kept off the CPU by a busy task long enough for the grace
// period must still find its pool when it drops the lock.
constexpr int CHURN_ROUNDS = 300;

struct churn {
    atomic_t stop;
    atomic_t rounds;
    atomic_t failed;
    struct completion done;
};

int churn_destroyer(void *data)
{
    auto *c = (churn *)data;
    for (int i = 0; i < CHURN_ROUNDS; i++) {
        struct workqueue_struct *wq = alloc_ordered_workqueue("ktest_churn", 0);
        if (!wq) {
            atomic_inc(&c->failed);
            break;
        }
        destroy_workqueue(wq);
        atomic_inc(&c->rounds);
    }
    complete(&c->done);
    return wait_for_stop();
}

int churn_hog(void *data)
{
    auto *c = (churn *)data;
    while (!atomic_read(&c->stop))
        cpu_relax();
    return wait_for_stop();
}

bool queue_and_flush(void *arg)
{
    auto *wq = (struct workqueue_struct *)arg;
    static probe p;
    probe_init(&p, wq);
    queue_work(wq, &p.work);
    flush_workqueue(wq);
    return atomic_read(&p.runs) == 1;
}
} // namespace

KTEST(workqueue, an_unbound_queue_destroyed_by_a_preempted_task_is_freed_behind_it)
{
    // Keeps the ordered pool shared: its last user would take the pool
    // away with the pwq, under the lock the destroyer holds.
    struct workqueue_struct *keeper = alloc_ordered_workqueue("ktest_churn_keep", 0);
    KASSERT(keeper);
    static churn c;
    memset((void *)&c, 0, sizeof(c));
    init_completion(&c.done);

    // Both on one CPU: the release runs on that CPU's system_wq worker.
    struct task_struct *destroyer = kthread_create(churn_destroyer, &c, "ktest-churn-d");
    struct task_struct *hog = kthread_create(churn_hog, &c, "ktest-churn-h");
    KASSERT(!IS_ERR(destroyer) && !IS_ERR(hog));
    const int cpu = raw_smp_processor_id();
    kthread_bind(destroyer, (unsigned int)cpu);
    kthread_bind(hog, (unsigned int)cpu);
    wake_up_process(hog);
    wake_up_process(destroyer);

    // A hang is two minutes without a round: a slow machine only takes longer.
    for (int seen = -1; !completion_done(&c.done);) {
        seen = atomic_read(&c.rounds);
        if (!sleep_until([seen] { return completion_done(&c.done) || atomic_read(&c.rounds) != seen; },
                         120, 10))
            break;
    }
    KEXPECT(completion_done(&c.done), "rounds %d", atomic_read(&c.rounds));
    atomic_set(&c.stop, 1);
    kthread_stop(hog);
    if (completion_done(&c.done))
        kthread_stop(destroyer);
    KEXPECT_EQ(atomic_read(&c.failed), 0);
    KEXPECT_EQ(atomic_read(&c.rounds), CHURN_ROUNDS);

    // The shared pool's lock came back: the keeper still runs items.
    static async_call call;
    KASSERT(start_call(&call, queue_and_flush, keeper));
    KEXPECT(sleep_until([] { return call_done(&call); }, 60, 10), "the ordered pool stays locked");
    KEXPECT(call.ret);
    if (call_done(&call))
        destroy_workqueue(keeper);
}

// ---- Freezing ---------------------------------------------------------------------------

KTEST(workqueue, items_of_a_freezable_queue_wait_for_the_thaw)
{
    struct workqueue_struct *wq = alloc_workqueue("ktest_freeze", WQ_FREEZABLE, 0);
    struct workqueue_struct *plain = alloc_workqueue("ktest_nofreeze", 0, 0);
    KASSERT(wq && plain);
    static probe frozen, running;
    probe_init(&frozen, wq);
    probe_init(&running, plain);
    freeze_workqueues_begin();
    KEXPECT(queue_work(wq, &frozen.work));
    KEXPECT(queue_work(plain, &running.work));
    KEXPECT(started_within(&running, 10 * HZ));
    KEXPECT(!started_within(&frozen, HZ / 10));
    KEXPECT(!freeze_workqueues_busy());
    thaw_workqueues();
    KEXPECT(started_within(&frozen, 10 * HZ));
    flush_workqueue(wq);
    KEXPECT_EQ(atomic_read(&frozen.runs), 1);
    destroy_workqueue(wq);
    destroy_workqueue(plain);
}

// ---- Diagnostics ------------------------------------------------------------------------

extern "C" void wq_ktest_leaking_item(struct work_struct *)
{
    preempt_disable();
}

extern "C" void wq_ktest_described_item(struct work_struct *w)
{
    set_worker_desc("ktest %d", 7);
    probe_fn(w);
}

KTEST(workqueue, an_item_that_leaks_preemption_is_reported_and_the_worker_goes_on)
{
    struct workqueue_struct *wq = alloc_workqueue("ktest_leak", 0, 0);
    KASSERT(wq);
    static struct work_struct leak;
    INIT_WORK(&leak, wq_ktest_leaking_item);
    const char *text;
    {
        ktest_console_capture cap;
        KEXPECT(queue_work(wq, &leak));
        flush_workqueue(wq);
        text = cap.finish();
    }
    KEXPECT(strstr(text, "BUG: workqueue leaked lock or atomic: kworker/"), "%s", text);
    KEXPECT(strstr(text, "     last function: wq_ktest_leaking_item"), "%s", text);
    // The same pool runs the next item normally.
    static probe p;
    probe_init(&p, wq);
    p.sleep = true;
    KEXPECT(queue_work(wq, &p.work));
    flush_workqueue(wq);
    KEXPECT_EQ(atomic_read(&p.runs), 1);
    destroy_workqueue(wq);
}

KTEST(workqueue, print_worker_info_names_the_queue_the_function_and_the_description)
{
    struct workqueue_struct *wq = alloc_workqueue("ktest_info", 0, 0);
    KASSERT(wq);
    static probe p;
    probe_init(&p, wq);
    p.work.func = wq_ktest_described_item;
    p.hold = true;
    KEXPECT(queue_work(wq, &p.work));
    KASSERT(started_within(&p, 10 * HZ));
    const char *text;
    {
        ktest_console_capture cap;
        print_worker_info(KERN_INFO, p.task);
        // Not a worker: nothing.
        print_worker_info(KERN_INFO, current);
        text = cap.finish();
    }
    KEXPECT(strstr(text, "Workqueue: ktest_info wq_ktest_described_item (ktest 7)\n"), "%s", text);
    const char *line = strstr(text, "Workqueue:");
    KEXPECT(line && !strstr(line + 1, "Workqueue:"), "%s", text);
    complete_all(&p.release);
    flush_workqueue(wq);
    KEXPECT(!current_is_workqueue_rescuer());
    destroy_workqueue(wq);
}

// ---- Asynchronous calls -----------------------------------------------------------------

namespace {
struct async_probe {
    struct completion gate;
    atomic_t done;
    bool was_async;
};
void async_gated(void *data, async_cookie_t)
{
    auto *a = (async_probe *)data;
    a->was_async = current_is_async();
    wait_for_completion(&a->gate);
    atomic_inc(&a->done);
}
void async_quick(void *data, async_cookie_t)
{
    atomic_inc(&((async_probe *)data)->done);
}
ASYNC_DOMAIN_EXCLUSIVE(ktest_private_domain);
} // namespace

KTEST(async, a_wait_for_a_cookie_covers_exactly_the_earlier_calls)
{
    static async_probe slow, quick, priv;
    async_probe *const all[] = { &slow, &quick, &priv };
    for (auto *a : all) {
        init_completion(&a->gate);
        atomic_set(&a->done, 0);
        a->was_async = false;
    }
    async_cookie_t c1 = async_schedule(async_gated, &slow);
    async_cookie_t c2 = async_schedule(async_quick, &quick);
    async_cookie_t c3 = async_schedule_domain(async_gated, &priv, &ktest_private_domain);
    KEXPECT(c1 < c2 && c2 < c3, "%llu %llu %llu", c1, c2, c3);
    KEXPECT(!current_is_async());

    // The first call's own cookie: nothing before it is pending.
    static async_call w1, w2, full;
    static async_cookie_t cookie;
    cookie = c1;
    KASSERT(start_call(&w1, [](void *) { async_synchronize_cookie(cookie); return true; }, nullptr));
    KEXPECT(wait_for_completion_timeout(&w1.done, 10 * HZ));
    static async_cookie_t cookie2;
    cookie2 = c2;
    KASSERT(start_call(&w2, [](void *) { async_synchronize_cookie(cookie2); return true; }, nullptr));
    msleep(20);
    KEXPECT(!call_done(&w2));
    complete(&slow.gate);
    KEXPECT(wait_for_completion_timeout(&w2.done, 10 * HZ));
    KEXPECT_EQ(atomic_read(&slow.done), 1);
    KEXPECT(slow.was_async);

    // The exclusive domain's call is still held, yet a full wait returns.
    KASSERT(start_call(&full, [](void *) { async_synchronize_full(); return true; }, nullptr));
    KEXPECT(wait_for_completion_timeout(&full.done, 10 * HZ));
    KEXPECT_EQ(atomic_read(&quick.done), 1);
    KEXPECT_EQ(atomic_read(&priv.done), 0);
    complete(&priv.gate);
    async_synchronize_full_domain(&ktest_private_domain);
    KEXPECT_EQ(atomic_read(&priv.done), 1);
}

// ---- Users of the system queues ---------------------------------------------------------

KTEST(workqueue, vfree_in_hard_interrupt_context_is_finished_by_a_work_item)
{
    void *p = vmalloc(3 * PAGE_SIZE);
    KASSERT(p);
    local_irq_disable();
    __preempt_count_add(HARDIRQ_OFFSET);
    vfree(p);
    __preempt_count_sub(HARDIRQ_OFFSET);
    local_irq_enable();
    unsigned long give_up = jiffies + 10 * HZ;
    while (find_vm_area(p) && time_before(jiffies, give_up))
        msleep(10);
    KEXPECT(!find_vm_area(p));
}

namespace {
// Objects in use in the cache a device name of name's length comes from,
// once what waits for a grace period or a work item is gone.
long name_cache_in_use(const char *name)
{
    struct kmem_cache *k = kmalloc_slab(strlen(name) + 1, GFP_KERNEL);
    rcu_barrier();
    flush_scheduled_work();
    kmem_cache_shrink(k);
    return (long)slab_objects_in_use(k);
}
} // namespace

KTEST(workqueue, a_sysfs_queue_whose_name_is_taken_is_refused_without_a_leak)
{
    constexpr int ROUNDS = 16;
    // Each refusal: sysfs's and the kobject's duplicate-name warnings.
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 2 * ROUNDS);
    static const char name[] = "ktest_wq_sysfs";
    struct workqueue_struct *wq = alloc_workqueue(name, WQ_SYSFS, 0);
    KASSERT(wq);
    long before = name_cache_in_use(name);
    for (int i = 0; i < ROUNDS; i++)
        KEXPECT(!alloc_workqueue(name, WQ_SYSFS, 0), "round %d", i);
    long grown = name_cache_in_use(name) - before;
    // A name left behind by every refusal grows the cache by ROUNDS.
    KEXPECT(grown < ROUNDS / 2, "grew by %ld", grown);
    // The first queue still works.
    static probe p;
    probe_init(&p, wq);
    KEXPECT(queue_work(wq, &p.work));
    flush_work(&p.work);
    KEXPECT_EQ(atomic_read(&p.runs), 1);
    destroy_workqueue(wq);
}

// ---- CPU hotplug ------------------------------------------------------------------------

KTEST(workqueue, items_of_a_cpu_that_goes_down_still_run_and_its_workers_return_with_it)
{
    // Needs a second CPU to take down.
    if (num_online_cpus() < 2)
        return;
    int cpu = cpumask_last(cpu_online_mask);
    struct workqueue_struct *wq = alloc_workqueue("ktest_hotplug", 0, 0);
    KASSERT(wq);
    static probe held, queued_offline, after;
    probe_init(&held, wq);
    probe_init(&queued_offline, wq);
    probe_init(&after, wq);
    held.hold = true;
    KEXPECT(queue_work_on(cpu, wq, &held.work));
    KASSERT(started_within(&held, 10 * HZ));
    KEXPECT_EQ(held.cpu, cpu);

    // The running item moves with its worker; the CPU goes.
    KASSERT(cpu_down(cpu) == 0);
    KEXPECT(!cpu_online(cpu));
    complete_all(&held.release);
    flush_work(&held.work);
    KEXPECT_EQ(atomic_read(&held.runs), 1);

    // Queued on the offline CPU's pool: runs elsewhere, without waiting for it.
    KEXPECT(queue_work_on(cpu, wq, &queued_offline.work));
    KEXPECT(started_within(&queued_offline, 10 * HZ));
    flush_work(&queued_offline.work);
    KEXPECT(queued_offline.cpu != cpu);
    KEXPECT(queued_offline.in_worker);

    // Back online: the same pool's workers run on it again.
    KASSERT(cpu_up(cpu) == 0);
    KEXPECT(queue_work_on(cpu, wq, &after.work));
    flush_work(&after.work);
    KEXPECT_EQ(atomic_read(&after.runs), 1);
    KEXPECT_EQ(after.cpu, cpu);
    KEXPECT(after.pool == queued_offline.pool);
    destroy_workqueue(wq);
}

// The failed removal reaches the up callback, whose pool was never unbound:
// it must neither warn nor mark the running workers rebound.
KTEST(workqueue, a_removal_refused_before_the_pools_were_unbound_leaves_them_as_they_were)
{
    if (num_online_cpus() < 2)
        return;
    int cpu = cpumask_last(cpu_online_mask);
    int err;
    {
        // Between the two work-queue callbacks, as any callback of
        // ordinary priority may refuse.
        ktest_cpu_down_refused refused(cpu, 0);
        KASSERT(refused.err() == 0);
        err = cpu_down(cpu);
    }
    KEXPECT_EQ(err, -EBUSY);
    KEXPECT(cpu_online(cpu));

    // The pool still manages concurrency on its CPU: an item runs there.
    struct workqueue_struct *wq = alloc_workqueue("ktest_refused", 0, 0);
    KASSERT(wq);
    static probe p;
    probe_init(&p, wq);
    KEXPECT(queue_work_on(cpu, wq, &p.work));
    flush_work(&p.work);
    KEXPECT_EQ(atomic_read(&p.runs), 1);
    KEXPECT_EQ(p.cpu, cpu);
    destroy_workqueue(wq);
}
