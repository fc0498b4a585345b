// The scheduling classes under real threads, time-sliced by the real tick:
// the threads only spin, and the tick interrupt's return preempts them.
#include "sched.h"
#include "classes.h"
#include "sched_ktest.h"
#include "clock_local.h"
#include <tovra/ktest_threads.h>
#include <tovra/errno.h>
#include <tovra/kthread.h>
#include <tovra/completion.h>
#include <tovra/ktest.h>
#include <tovra/sched_clock.h>
#include <tovra/jiffies.h>
#include <tovra/cpu.h>

namespace {

void spin_ns(u64 ns)
{
    u64 start = local_clock();
    while (local_clock() - start < ns)
        cpu_relax();
}

// A kthread's end: it waits for kthread_stop.
using locking_ktest::wait_for_stop;
using sched_ktest::set_rt_bandwidth;

// The caller keeps the CPU busy until *flag is set; the tick hands the CPU
// to the task that sets it.
void spin_until(volatile int *flag)
{
    while (!READ_ONCE(*flag))
        cpu_relax();
}

// The caller sleeps until *flag is set by someone who wakes it.
void sleep_until(volatile int *flag)
{
    for (;;) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        if (READ_ONCE(*flag))
            break;
        schedule();
    }
    __set_current_state(TASK_RUNNING);
}

// Two workers and the test that waits for both.
struct worker_pair {
    struct task_struct *waiter;
    int done;
    volatile int finished;
};

// The second worker to finish wakes the waiter. Both run on this CPU: the
// count needs only the interrupts off.
void worker_done(struct worker_pair *pair)
{
    local_irq_disable();
    if (++pair->done == 2) {
        pair->finished = 1;
        wake_up_process(pair->waiter);
    }
    local_irq_enable();
}

int set_policy(struct task_struct *p, int policy, int prio)
{
    struct sched_param param = { .sched_priority = prio };
    return sched_setscheduler_nocheck(p, policy, &param);
}

// ---- Fair shares ----

struct share_run {
    struct worker_pair pair;
    volatile int stop;
    u64 runtime[2];
    u64 stall[2];
};

struct share_worker {
    struct share_run *run;
    int idx;
};

int share_fn(void *data)
{
    auto *w = static_cast<share_worker *>(data);
    struct share_run *run = w->run;
    // The longest time the loop stood still while this worker kept the CPU:
    // the host held the guest up, and the scheduler charged it all to us.
    unsigned long switches = current->nvcsw + current->nivcsw;
    u64 last = local_clock(), stall = 0;
    while (!READ_ONCE(run->stop)) {
        cpu_relax();
        u64 now = local_clock();
        unsigned long sw = current->nvcsw + current->nivcsw;
        if (sw != switches) {
            switches = sw;
            last = local_clock();
            continue;
        }
        if (now - last > stall)
            stall = now - last;
        last = now;
    }
    w->run->runtime[w->idx] = task_sched_runtime(current);
    w->run->stall[w->idx] = stall;
    worker_done(&run->pair);
    return wait_for_stop();
}

} // namespace

KTEST(sched_fair, cpu_time_follows_the_weights)
{
    static struct share_run run;
    static struct share_worker workers[2];
    run = {};
    run.pair.waiter = current;
    struct task_struct *k[2];
    for (int i = 0; i < 2; i++) {
        workers[i] = { &run, i };
        k[i] = kthread_create(share_fn, &workers[i], "share%d", i);
        KASSERT(!IS_ERR(k[i]));
        kthread_bind(k[i], smp_processor_id());
    }
    set_user_nice(k[0], 0);
    set_user_nice(k[1], 5);
    KEXPECT_EQ(k[1]->se.load.weight, 335u);
    wake_up_process(k[0]);
    wake_up_process(k[1]);
    // 3 s of spinning: about 750 ticks to divide the CPU by.
    schedule_timeout_uninterruptible(HZ * 3);
    run.stop = 1;
    sleep_until(&run.pair.finished);
    kthread_stop(k[0]);
    kthread_stop(k[1]);

    // nice 0 : nice 5 is 1024 : 335, each worker's time weighted by the
    // other's weight. Under instruction counting the split is within a few
    // percent. In real time a stall of the host is charged to the worker
    // that ran: the one it hit last may not have been paid back before the
    // stop, so each worker's longest stall widens the bound by its weight.
    // An equal split (a third of the ratio) or no sharing at all still fails.
    u64 a = run.runtime[0], b = run.runtime[1];
    KASSERT(b > 0);
    u64 lhs = a * 335, rhs = b * 1024;
    u64 slack = (run.stall[0] * 335 + run.stall[1] * 1024) * 100;
    KEXPECT(lhs * 100 <= rhs * 135 + slack && lhs * 100 + slack >= rhs * 65,
            "nice 0 ran %llu ns, nice 5 %llu ns; longest stalls %llu ns, %llu ns",
            (unsigned long long)a, (unsigned long long)b, (unsigned long long)run.stall[0],
            (unsigned long long)run.stall[1]);
}

namespace {

// Two fair threads of one CPU handing a completion back and forth.
struct hand_over {
    struct completion go, back;
    int rounds;
};

int hand_over_fn(void *p)
{
    auto *h = static_cast<hand_over *>(p);
    for (int i = 0; i < h->rounds; i++) {
        wait_for_completion(&h->go);
        complete(&h->back);
    }
    return wait_for_stop();
}

// The queue's fair tasks as its list holds them and as its root counts
// them; the pick's shortcut for a queue of fair tasks only trusts the count.
void fair_counts(struct rq *rq, unsigned int *listed, unsigned int *counted)
{
    raw_spin_guard_irqsave g(&rq->lock);
    unsigned int n = 0;
    struct list_head *pos;
    list_for_each(pos, &rq->cfs_tasks)
        n++;
    *listed = n;
    *counted = rq->cfs.h_nr_running;
}

} // namespace

// One fair task waking another on its CPU and going to sleep, round after
// round: every wake-up and sleep keeps the queue's count of fair tasks.
KTEST(sched_fair, hand_overs_keep_the_queue_count)
{
    sched_ktest::on_one_cpu one;
    static hand_over h;
    init_completion(&h.go);
    init_completion(&h.back);
    h.rounds = 64;
    struct task_struct *k = kthread_create(hand_over_fn, &h, "handover");
    KASSERT(!IS_ERR(k));
    one.pin(k);
    wake_up_process(k);
    struct rq *rq = cpu_rq(one.cpu());
    for (int i = 0; i < h.rounds; i++) {
        complete(&h.go);
        wait_for_completion(&h.back);
        unsigned int listed, counted;
        fair_counts(rq, &listed, &counted);
        if (listed != counted) {
            KEXPECT(listed == counted, "round %d: %u fair tasks queued, %u counted", i, listed,
                    counted);
            break;
        }
    }
    kthread_stop(k);
}

namespace {

// What a fair queue's runnable load must add up to: the contributions of
// the entities queued on it, the running one's included.
unsigned long queued_contribs(struct cfs_rq *cfs_rq)
{
    unsigned long sum = 0;
    if (cfs_rq->curr && cfs_rq->curr->on_rq)
        sum += cfs_rq->curr->avg.load_avg_contrib;
    for (struct rb_node *n = cfs_rq->rb_leftmost; n; n = rb_next(n))
        sum += rb_entry(n, struct sched_entity, run_node)->avg.load_avg_contrib;
    return sum;
}

bool same_avg(const struct sched_avg &a, const struct sched_avg &b)
{
    return a.runnable_avg_sum == b.runnable_avg_sum &&
           a.runnable_avg_period == b.runnable_avg_period &&
           a.last_runnable_update == b.last_runnable_update;
}

// Spins until the run queue's task clock moved n periods of the averages
// on; false if it did not within 10 s of this CPU's clock (a hang guard).
// The task clock leaves out interrupt time, which a loaded host stretches
// (a vCPU stopped inside a handler): a fixed spin on another clock, or a
// short bound, may not reach the next period, and an entity's contribution
// is recomputed only when one ends.
bool spin_periods(struct rq *rq, unsigned int n)
{
    auto task_clock = [rq] {
        raw_spin_guard_irqsave l(&rq->lock);
        // A wake-up meanwhile marks this thread for a switch, which its
        // disabled preemption holds off, and the queue's clock then stands
        // until that switch (it would reuse the reading); nothing else
        // needs the mark, so the clock moves on here.
        rq->skip_clock_update = 0;
        update_rq_clock(rq);
        return rq->clock_task;
    };
    u64 until = task_clock() + ((u64)n << 20), give_up = local_clock() + 10ULL * NSEC_PER_SEC;
    while ((s64)(task_clock() - until) < 0) {
        if (local_clock() > give_up)
            return false;
        spin_ns(50 * NSEC_PER_USEC);
    }
    return true;
}

// The run queue's average as a queueing that leaves a fair task runnable
// before it must leave it: the time since its last step counted runnable.
struct sched_avg runnable_until_now(struct sched_avg from, struct rq *rq)
{
    __update_entity_runnable_avg(rq->clock_task, &from, 1);
    return from;
}

} // namespace

// A queued fair task taken off its queue and put back, going to sleep and
// moving, in the root group (the straight level) and in a group of its own
// (the climb): the run queue's average counts the time up to either as
// runnable, every queue's runnable load stays the sum of what is queued on
// it (nothing once it empties), and the counts and weights follow.
KTEST(sched_fair, queueing_keeps_the_queue_averages)
{
    sched_ktest::on_one_cpu one;
    int cpu = one.cpu();
    struct rq *rq = cpu_rq(cpu);
    sched_ktest::test_group g;
    KASSERT(g.ok());
    static sched_ktest::spinner s;
    s.stop = 0;
    s.task = kthread_create(sched_ktest::spin_fn, &s, "avg_spin");
    KASSERT(!IS_ERR(s.task));
    one.pin(s.task);
    wake_up_process(s.task);
    static const struct {
        bool grouped;
        int flags;
        const char *name;
    } cases[] = {
        { false, DEQUEUE_SLEEP, "root group, asleep" },
        { false, 0, "root group, moving" },
        { true, DEQUEUE_SLEEP, "own group, asleep" },
        { true, 0, "own group, moving" },
    };
    struct sched_entity *se = &s.task->se;
    for (const auto &c : cases) {
        sched_move_task_to(s.task, c.grouped ? g.get() : &root_task_group);
        // Some history of its own: the spinner runs for a few ticks.
        schedule_timeout_uninterruptible(3);
        // Then it waits behind this thread for periods of the averages,
        // and the blocked averages step meanwhile, as the balancer has them
        // do: the dequeue has periods of the run queue's to count.
        preempt_disable();
        struct sched_entity *top = c.grouped ? se->parent : se;
        KEXPECT(spin_periods(rq, 2), "%s: the task clock stood still", c.name);
        // In the group, another CPU's share of it appears: the queued group
        // entity's contribution shrinks at that step, a change that must
        // reach its parent's runnable load.
        long other_share = 0;
        unsigned long top_contrib = top->avg.load_avg_contrib;
        if (c.grouped) {
            other_share = atomic_long_read(&g.get()->load_avg) + 1024;
            atomic_long_add(other_share, &g.get()->load_avg);
        }
        update_blocked_averages(cpu);
        if (c.grouped)
            KEXPECT(top->avg.load_avg_contrib < top_contrib,
                    "%s: the group's contribution %lu did not move (now %lu)", c.name,
                    top_contrib, top->avg.load_avg_contrib);
        spin_ns(2 * NSEC_PER_MSEC);
        {
            raw_spin_guard_irqsave l(&rq->lock);
            struct cfs_rq *own = se->cfs_rq;
            KEXPECT(s.task->on_rq && se->on_rq && top->on_rq && rq->curr == current &&
                        own == (c.grouped ? g.get()->cfs_rq[cpu] : &rq->cfs),
                    "%s: queued where expected", c.name);
            KEXPECT_EQ(rq->cfs.runnable_load_avg, queued_contribs(&rq->cfs), "%s: before",
                       c.name);
            KEXPECT_EQ(own->runnable_load_avg, queued_contribs(own), "%s: before", c.name);
            struct sched_avg avg = rq->avg;
            unsigned int nr = rq->nr_running, h_nr = rq->cfs.h_nr_running;
            u32 weight = rq->load.weight, cfs_weight = rq->cfs.load.weight;
            u32 top_weight = top->load.weight;

            dequeue_task(rq, s.task, c.flags);
            struct sched_avg want = runnable_until_now(avg, rq);
            KEXPECT(same_avg(rq->avg, want),
                    "%s: dequeued, the run queue's average %u/%u at %llu, not %u/%u at %llu",
                    c.name, rq->avg.runnable_avg_sum, rq->avg.runnable_avg_period,
                    (unsigned long long)rq->avg.last_runnable_update, want.runnable_avg_sum,
                    want.runnable_avg_period, (unsigned long long)want.last_runnable_update);
            KEXPECT_EQ(rq->cfs.runnable_load_avg, queued_contribs(&rq->cfs), "%s: dequeued",
                       c.name);
            KEXPECT_EQ(own->runnable_load_avg, queued_contribs(own), "%s: dequeued", c.name);
            if (c.grouped)
                KEXPECT_EQ(own->runnable_load_avg, 0ul, "%s: dequeued, its queue empty", c.name);
            KEXPECT(!se->on_rq && !top->on_rq, "%s: dequeued, off the queues", c.name);
            KEXPECT(rq->nr_running == nr - 1 && rq->cfs.h_nr_running == h_nr - 1,
                    "%s: dequeued, %u then %u queued, %u then %u fair", c.name, nr,
                    rq->nr_running, h_nr, rq->cfs.h_nr_running);
            KEXPECT(rq->load.weight == weight - top_weight &&
                        rq->cfs.load.weight == cfs_weight - top_weight,
                    "%s: dequeued, weights %u and %u less %u, not %u and %u", c.name, weight,
                    cfs_weight, top_weight, rq->load.weight, rq->cfs.load.weight);

            avg = rq->avg;
            enqueue_task(rq, s.task, c.flags ? ENQUEUE_WAKEUP : 0);
            want = runnable_until_now(avg, rq);
            KEXPECT(same_avg(rq->avg, want),
                    "%s: queued again, the run queue's average %u/%u, not %u/%u", c.name,
                    rq->avg.runnable_avg_sum, rq->avg.runnable_avg_period,
                    want.runnable_avg_sum, want.runnable_avg_period);
            KEXPECT_EQ(rq->cfs.runnable_load_avg, queued_contribs(&rq->cfs), "%s: queued again",
                       c.name);
            KEXPECT_EQ(own->runnable_load_avg, queued_contribs(own), "%s: queued again",
                       c.name);
            KEXPECT(se->on_rq && top->on_rq && rq->nr_running == nr &&
                        rq->cfs.h_nr_running == h_nr,
                    "%s: queued again, counted again", c.name);
        }
        preempt_enable();
        atomic_long_sub(other_share, &g.get()->load_avg);
    }
    sched_move_task_to(s.task, &root_task_group);
    s.stop = 1;
    kthread_stop(s.task);
}

namespace {

struct fair_queue_counts {
    unsigned int nr, cfs_nr, h_nr;
    u32 weight;
    bool operator==(const fair_queue_counts &o) const
    {
        return nr == o.nr && cfs_nr == o.cfs_nr && h_nr == o.h_nr && weight == o.weight;
    }
};

fair_queue_counts counts_of(struct rq *rq)
{
    return { rq->nr_running, rq->cfs.nr_running, rq->cfs.h_nr_running, rq->cfs.load.weight };
}

int never_run_fn(void *)
{
    return 0;
}

} // namespace

// A dequeue of a fair task that is not queued (a thread never woken) and an
// enqueue of one that is (the running thread) are a caller's error: each is
// reported and leaves the queue's counts, which the pick trusts; a dequeue
// that took the counts down would leave another queued task never picked.
KTEST(sched_fair, unbalanced_queueing_leaves_the_counts)
{
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 2);
    struct task_struct *k = kthread_create(never_run_fn, nullptr, "not_queued");
    KASSERT(!IS_ERR(k));
    static const struct {
        bool queued;
        const char *name;
    } cases[] = {
        { false, "dequeue of a task not queued" },
        { true, "enqueue of a queued task" },
    };
    for (const auto &c : cases) {
        struct task_struct *p = c.queued ? current : k;
        task_rq_guard g(p);
        struct rq *rq = g.rq();
        KASSERT(p->sched_class == &fair_sched_class && p->se.on_rq == c.queued, "%s", c.name);
        fair_queue_counts before = counts_of(rq);
        if (c.queued)
            enqueue_task(rq, p, 0);
        else
            dequeue_task(rq, p, DEQUEUE_SLEEP);
        fair_queue_counts after = counts_of(rq);
        KEXPECT(after == before && p->se.on_rq == c.queued,
                "%s: %u queued, %u fair (%u in all), weight %u; now %u, %u (%u), %u, on "
                "queue %d", c.name, before.nr, before.cfs_nr, before.h_nr, before.weight,
                after.nr, after.cfs_nr, after.h_nr, after.weight, p->se.on_rq);
    }
    kthread_stop(k);
}

// ---- Real-time class ----

namespace {

struct wake_probe {
    volatile int ran;
};

int probe_fn(void *data)
{
    static_cast<wake_probe *>(data)->ran = 1;
    return wait_for_stop();
}

} // namespace

KTEST(sched_rt, fifo_preempts_fair_at_wakeup)
{
    sched_ktest::on_one_cpu one;
    static wake_probe probe;
    probe = {};
    KASSERT(current->sched_class == &fair_sched_class);
    struct task_struct *k = kthread_create(probe_fn, &probe, "fifo_probe");
    KASSERT(!IS_ERR(k));
    one.pin(k);
    KEXPECT_EQ(set_policy(k, SCHED_FIFO, 10), 0);
    KEXPECT(k->sched_class == &rt_sched_class && k->prio == 89, "prio %d", k->prio);
    wake_up_process(k);
    // Preempted inside the wake-up: the FIFO thread already ran.
    KEXPECT_EQ(probe.ran, 1);
    kthread_stop(k);
}

namespace {

// Real-time priorities spread over the whole range (every word of the
// queue's priority bitmap), queued least urgent first.
constexpr int URGENCY_PRIOS[] = { 1, 20, 45, 60, 70, 90, 98 };
constexpr int NR_URGENCY = sizeof(URGENCY_PRIOS) / sizeof(URGENCY_PRIOS[0]);

struct urgency_run {
    int order[NR_URGENCY];
    int nr_ran;
};

struct urgency_worker {
    struct urgency_run *run;
    int idx;
};

int urgency_fn(void *data)
{
    auto *w = static_cast<urgency_worker *>(data);
    // All on this CPU, and none of them is preempted by a queued one.
    w->run->order[w->run->nr_ran++] = w->idx;
    return wait_for_stop();
}

} // namespace

KTEST(sched_rt, most_urgent_queued_priority_runs_first)
{
    sched_ktest::on_one_cpu one;
    static urgency_run run;
    static urgency_worker workers[NR_URGENCY];
    struct task_struct *tasks[NR_URGENCY];
    run = {};
    for (int i = 0; i < NR_URGENCY; i++) {
        workers[i] = { &run, i };
        tasks[i] = kthread_create(urgency_fn, &workers[i], "urgency/%d", i);
        KASSERT(!IS_ERR(tasks[i]));
        one.pin(tasks[i]);
        KEXPECT_EQ(set_policy(tasks[i], SCHED_FIFO, URGENCY_PRIOS[i]), 0);
    }
    // Above all of them while they are queued, so that none runs yet.
    KASSERT(set_policy(current, SCHED_FIFO, 99) == 0);
    for (struct task_struct *t : tasks)
        wake_up_process(t);
    KEXPECT_EQ(run.nr_ran, 0);
    // Back to the fair class: every queued one runs before this continues.
    KEXPECT_EQ(set_policy(current, SCHED_NORMAL, 0), 0);
    KEXPECT_EQ(run.nr_ran, NR_URGENCY);
    for (int i = 0; i < run.nr_ran; i++)
        KEXPECT_EQ(run.order[i], NR_URGENCY - 1 - i, "turn %d", i);
    for (struct task_struct *t : tasks)
        kthread_stop(t);
}

namespace {

constexpr int RR_TURNS = 8;

// A worker's own ticks: each tick charges one unit to the task it
// interrupts, in the same step that takes one from a round-robin slice.
unsigned long ticks_of(struct task_struct *p)
{
    return (unsigned long)(p->utime + p->stime);
}

struct rr_run {
    struct worker_pair pair;
    struct task_struct *task[2];
    int last;                      // worker whose turn it is
    int nr_turns;
    volatile int stop;
    int turn_owner[RR_TURNS + 1];
    unsigned long own_ticks[RR_TURNS + 1];    // the owner's ticks when its turn began
    unsigned int own_slice[RR_TURNS + 1];     // its slice then
    unsigned long prev_ticks[RR_TURNS + 1];   // the previous owner's ticks then
    unsigned int prev_slice[RR_TURNS + 1];    // and its slice
};

struct rr_worker {
    struct rr_run *run;
    int idx;
};

int rr_fn(void *data)
{
    auto *w = static_cast<rr_worker *>(data);
    struct rr_run *run = w->run;
    // Both run on this CPU: the interrupts off keep the tick out of the
    // bookkeeping (and the other worker, not running, does not change).
    // The turn after the last one measured ends the run.
    while (!READ_ONCE(run->stop)) {
        if (READ_ONCE(run->last) == w->idx) {
            cpu_relax();
            continue;
        }
        local_irq_disable();
        if (!run->stop) {
            int t = run->nr_turns;
            struct task_struct *other = run->task[!w->idx];
            run->turn_owner[t] = w->idx;
            run->own_ticks[t] = ticks_of(current);
            run->own_slice[t] = current->rt.time_slice;
            run->prev_ticks[t] = ticks_of(other);
            run->prev_slice[t] = other->rt.time_slice;
            run->last = w->idx;
            if (++run->nr_turns == RR_TURNS + 1)
                run->stop = 1;
        }
        local_irq_enable();
    }
    worker_done(&run->pair);
    return wait_for_stop();
}

} // namespace

KTEST(sched_rt, round_robin_equals_take_turns)
{
    sched_ktest::on_one_cpu one;
    sched_ktest::rt_limit_lifted unlimited;
    static rr_run run;
    static rr_worker workers[2];
    run = {};
    run.last = -1;
    run.pair.waiter = current;
    struct task_struct **k = run.task;
    for (int i = 0; i < 2; i++) {
        workers[i] = { &run, i };
        k[i] = kthread_create(rr_fn, &workers[i], "rr%d", i);
        KASSERT(!IS_ERR(k[i]));
        kthread_bind(k[i], smp_processor_id());
        KEXPECT_EQ(set_policy(k[i], SCHED_RR, 50), 0);
    }
    // Above both while waking them, so that they start together.
    KEXPECT_EQ(set_policy(current, SCHED_FIFO, 60), 0);
    wake_up_process(k[0]);
    wake_up_process(k[1]);
    sleep_until(&run.pair.finished);
    KEXPECT_EQ(set_policy(current, SCHED_NORMAL, 0), 0);
    kthread_stop(k[0]);
    kthread_stop(k[1]);

    // Turns alternate, and each ends when the owner's slice runs out: from
    // the start of its turn to the start of the next, its own ticks use up
    // what was left of its slice and then whatever the fresh slice lost
    // since (ticks of one interrupt that catches up after a host stall);
    // the bound only guards against a hand-over that never comes. Counted
    // in the owner's ticks, not the CPU's: ticks taken by a more urgent
    // thread, or swallowed by a stall, are not the owner's, and ticks at
    // either end of a turn are not mistaken for the other's.
    KEXPECT_EQ(run.nr_turns, RR_TURNS + 1);
    const unsigned long slice = sched_rr_timeslice;
    for (int t = 0; t < RR_TURNS; t++) {
        KEXPECT(run.turn_owner[t + 1] != run.turn_owner[t], "turn %d", t);
        unsigned long used = run.prev_ticks[t + 1] - run.own_ticks[t];
        unsigned long left = run.own_slice[t], now = run.prev_slice[t + 1];
        KEXPECT(used >= left && used <= 4 * slice && (used - left + now) % slice == 0,
                "turn %d of worker %d: %lu own ticks, slice %lu then %lu", t, run.turn_owner[t], used,
                left, now);
    }
}

namespace {

struct hog_run {
    volatile int stop;
    volatile int done;
};

int hog_fn(void *data)
{
    auto *run = static_cast<hog_run *>(data);
    while (!READ_ONCE(run->stop))
        cpu_relax();
    run->done = 1;
    return wait_for_stop();
}

} // namespace

// Its own suite, run under icount (ktest-sched-spread-icount): in real time
// a host stall is charged to whichever task runs, and one stall of a second
// moves the hog's share anywhere.
KTEST(sched_rt_bandwidth, runaway_fifo_task_is_throttled_to_its_bandwidth)
{
    // 50 ms of every 100 ms: a FIFO task that never blocks gets half of the
    // CPU and the fair waker the other half.
    sched_ktest::on_one_cpu one;
    sched_ktest::rt_runtime_not_shared own_runtime;
    static hog_run run;
    run = {};
    u64 old_period = def_rt_bandwidth.rt_period, old_runtime = def_rt_bandwidth.rt_runtime;
    set_rt_bandwidth(100 * 1000000ULL, 50 * 1000000ULL);
    struct task_struct *k = kthread_create(hog_fn, &run, "rt_hog");
    KASSERT(!IS_ERR(k));
    one.pin(k);
    KEXPECT_EQ(set_policy(k, SCHED_FIFO, 1), 0);
    wake_up_process(k);
    u64 start = local_clock(), start_runtime = task_sched_runtime(k);
    spin_ns(500 * 1000000ULL);
    u64 elapsed = local_clock() - start, ran = task_sched_runtime(k) - start_runtime;
    run.stop = 1;
    spin_until(&run.done);
    kthread_stop(k);
    set_rt_bandwidth(old_period, old_runtime);
    // Five whole periods, give or take the one the window cuts.
    KEXPECT(ran * 100 >= elapsed * 40 && ran * 100 <= elapsed * 60,
            "ran %llu ns of %llu", (unsigned long long)ran, (unsigned long long)elapsed);
}

namespace {

// Run time the online CPUs of some root domain hold beyond their shares, or
// 0: borrowing only moves run time between the CPUs of one domain.
s64 rt_runtime_surplus(int *where)
{
    raw_spin_guard_irqsave g(&def_rt_bandwidth.rt_runtime_lock);
    u64 share = def_rt_bandwidth.rt_runtime;
    int cpu;
    for_each_online_cpu(cpu) {
        struct root_domain *rd = cpu_rq(cpu)->rd;
        if (share == RUNTIME_INF || (int)cpumask_first(&rd->online) != cpu)
            continue;
        s64 surplus = 0;
        unsigned int i;
        for_each_cpu(i, &rd->online) {
            u64 r = cpu_rq(i)->rt.rt_runtime;
            if (r != RUNTIME_INF)
                surplus += (s64)(r - share);
        }
        if (surplus) {
            *where = cpu;
            return surplus;
        }
    }
    return 0;
}

// Charges the running real-time task with its CPU's whole share and a
// nanosecond more, as if it had spun past it. rq->lock held.
void charge_past_the_share(struct rq *rq)
{
    update_rq_clock(rq);
    update_curr_rt(rq);
    {
        raw_spin_guard q(&rq->rt.rt_runtime_lock);
        rq->rt.rt_time = rq->rt.rt_runtime;
    }
    current->se.exec_start = rq->clock_task - 1;
    update_curr_rt(rq);
}

// The calling task, pinned to its CPU, uses up that CPU's share as a
// real-time task, so that the CPU borrows from the others of its domain.
// Its charge is forgiven afterwards. Whether the share grew.
bool borrow_here()
{
    if (set_policy(current, SCHED_FIFO, 1) != 0)
        return false;
    struct rq *rq = this_rq();
    u64 share;
    {
        raw_spin_guard_irqsave g(&rq->lock);
        charge_past_the_share(rq);
        raw_spin_guard q(&rq->rt.rt_runtime_lock);
        share = rq->rt.rt_runtime;
        rq->rt.rt_time = 0;
    }
    struct sched_param sp = {};
    sched_setscheduler_nocheck(current, SCHED_NORMAL, &sp);
    return share > def_rt_bandwidth.rt_runtime && share != RUNTIME_INF;
}

// Partitions the active CPUs into the n masks, or by default when n is 0.
void partition_to(int n, const struct cpumask *masks)
{
    cpumask_var_t *doms = n ? alloc_sched_domains(n) : nullptr;
    for (int i = 0; doms && i < n; i++)
        cpumask_copy(doms[i], &masks[i]);
    get_online_cpus();
    partition_sched_domains(doms ? n : 1, doms, nullptr);
    put_online_cpus();
}

template <typename... Cpus>
struct cpumask mask_of(Cpus... cpus)
{
    struct cpumask m = {};
    (cpumask_set_cpu(cpus, &m), ...);
    return m;
}

} // namespace

// A CPU borrows run time from the other three; a new limit then gives every
// CPU a fresh share, and when the domain splits in two and joins again each
// leaving CPU settles with those that stay. No run time is made or lost on
// the way, or the last CPU to leave a domain is owed what nobody holds.
KTEST(sched_rt_bandwidth, borrowed_run_time_is_settled_across_a_new_limit_and_a_split)
{
    if (num_online_cpus() < 4 || !cpumask_empty(cpu_isolated_map)) {
        printk(KERN_INFO "sched_rt_bandwidth: the case needs 4 CPUs\n");
        return;
    }
    sched_ktest::on_one_cpu one;
    KASSERT(borrow_here(), "nothing was borrowed");
    int where = -1;
    KEXPECT_EQ(rt_runtime_surplus(&where), 0, "after borrowing, domain of CPU %d", where);
    {
        sched_ktest::rt_limit_lifted unlimited;
    }
    KEXPECT_EQ(rt_runtime_surplus(&where), 0, "after a new limit, domain of CPU %d", where);
    KEXPECT_EQ(this_rq()->rt.rt_runtime, def_rt_bandwidth.rt_runtime);
    const struct cpumask halves[2] = { mask_of(0, 1), mask_of(2, 3) };
    partition_to(2, halves);
    KEXPECT_EQ(rt_runtime_surplus(&where), 0, "split, domain of CPU %d", where);
    partition_to(0, nullptr);
    KEXPECT_EQ(rt_runtime_surplus(&where), 0, "joined, domain of CPU %d", where);
}

// A CPU taken offline is out of sharing and stays out when a new limit gives
// the others fresh shares; a CPU that leaves a domain settles its loan with
// the CPUs that lent it, not with one that is offline (which drops what it
// holds when it comes back).
KTEST(sched_rt_bandwidth, an_offline_cpu_neither_takes_a_new_share_nor_holds_a_loan)
{
    if (num_online_cpus() < 4 || !cpumask_empty(cpu_isolated_map)) {
        printk(KERN_INFO "sched_rt_bandwidth: the case needs 4 CPUs\n");
        return;
    }
    struct cpumask saved = current->cpus_allowed;
    set_cpus_allowed_ptr(current, cpumask_of(0));
    KASSERT(cpu_down(1) == 0);
    KEXPECT_EQ(cpu_rq(1)->rt.rt_runtime, RUNTIME_INF);
    {
        sched_ktest::rt_limit_lifted unlimited;
    }
    KEXPECT_EQ(cpu_rq(1)->rt.rt_runtime, RUNTIME_INF, "after a new limit");
    // CPUs 2 and 3 share the default domain with the offline CPU 1; CPU 2
    // borrows from CPU 3 and then leaves for a domain of its own.
    const struct cpumask zero = mask_of(0), zero_two = mask_of(0, 2);
    partition_to(1, &zero);
    set_cpus_allowed_ptr(current, cpumask_of(2));
    bool borrowed = borrow_here();
    set_cpus_allowed_ptr(current, cpumask_of(0));
    KEXPECT(borrowed, "nothing was borrowed");
    partition_to(1, &zero_two);
    int where = -1;
    KEXPECT_EQ(rt_runtime_surplus(&where), 0, "domain of CPU %d", where);
    KEXPECT_EQ(cpu_rq(3)->rt.rt_runtime, def_rt_bandwidth.rt_runtime);
    KEXPECT(cpu_up(1) == 0);
    partition_to(0, nullptr);
    KEXPECT_EQ(rt_runtime_surplus(&where), 0, "joined, domain of CPU %d", where);
    set_cpus_allowed_ptr(current, &saved);
}

KTEST(sched_rt, a_throttle_met_with_the_period_timer_off_starts_it)
{
    // A new limit cancels the timer (as a limit written while a real-time
    // task runs finds it off): the queue that exhausts it must still be
    // released, not wait for some other real-time wake-up.
    sched_ktest::on_one_cpu one;
    sched_ktest::rt_runtime_not_shared own_runtime;
    u64 old_period = def_rt_bandwidth.rt_period, old_runtime = def_rt_bandwidth.rt_runtime;
    KEXPECT_EQ(set_policy(current, SCHED_FIFO, 1), 0);
    set_rt_bandwidth(100 * 1000000ULL, 50 * 1000000ULL);
    bool throttled, timer_on;
    {
        struct rq *rq = this_rq();
        raw_spin_guard_irqsave g(&rq->lock);
        charge_past_the_share(rq);
        throttled = rq->rt.rt_throttled;
        timer_on = hrtimer_active(&def_rt_bandwidth.rt_period_timer);
    }
    // Runs again only once the period timer has lifted the throttle.
    KEXPECT_EQ(set_policy(current, SCHED_NORMAL, 0), 0);
    set_rt_bandwidth(old_period, old_runtime);
    KEXPECT(throttled, "the queue was not throttled");
    KEXPECT(timer_on, "throttled with the period timer off");
}

// A CPU the host did not run for seconds, or a clock that jumped, hands the
// running real-time task the whole stretch in one charge. The throttle that
// follows must lift within a few periods: every real-time task, the softirq
// threads among them, waits it out.
KTEST(sched_rt_bandwidth, a_stall_charged_at_once_is_paid_off_within_a_few_periods)
{
    sched_ktest::on_one_cpu one;
    sched_ktest::rt_runtime_not_shared own_runtime;
    const u64 period = 100 * 1000000ULL, stall = 4000 * 1000000ULL;
    u64 old_period = def_rt_bandwidth.rt_period, old_runtime = def_rt_bandwidth.rt_runtime;
    KEXPECT_EQ(set_policy(current, SCHED_FIFO, 1), 0);
    set_rt_bandwidth(period, period / 2);
    bool throttled;
    s64 from;
    {
        struct rq *rq = this_rq();
        raw_spin_guard_irqsave g(&rq->lock);
        update_rq_clock(rq);
        update_curr_rt(rq);
        current->se.exec_start = rq->clock_task - stall;
        update_curr_rt(rq);
        throttled = rq->rt.rt_throttled;
        from = hrtimer_get_expires_tv64(&def_rt_bandwidth.rt_period_timer);
    }
    // Runs again only once the period timer has lifted the throttle; the
    // timer's expiry has moved by the periods that took.
    s64 to = hrtimer_get_expires_tv64(&def_rt_bandwidth.rt_period_timer);
    KEXPECT_EQ(set_policy(current, SCHED_NORMAL, 0), 0);
    set_rt_bandwidth(old_period, old_runtime);
    KEXPECT(throttled, "the stall did not throttle the queue");
    // Paying the stall off at one share a period would take 80 of them.
    u64 periods = (u64)(to - from) / period;
    KEXPECT(periods < 20, "throttled for %llu periods", (unsigned long long)periods);
}

KTEST(sched_rt, period_in_microseconds_converts_in_64_bits)
{
    // 5 s in microseconds times 1000 needs more than 32 bits.
    int old_period = sysctl_sched_rt_period, old_runtime = sysctl_sched_rt_runtime;
    sysctl_sched_rt_period = 5000000;
    sysctl_sched_rt_runtime = 4500000;
    KEXPECT_EQ(global_rt_period(), 5000000000ULL);
    KEXPECT_EQ(global_rt_runtime(), 4500000000ULL);
    sysctl_sched_rt_runtime = -1;
    KEXPECT_EQ(global_rt_runtime(), RUNTIME_INF);
    sysctl_sched_rt_period = old_period;
    sysctl_sched_rt_runtime = old_runtime;
}

// ---- Deadline class ----

namespace {

constexpr u64 MS = 1000000;

int dl_set(struct task_struct *p, u64 runtime, u64 deadline, u64 period)
{
    struct sched_attr attr = {};
    attr.size = sizeof(attr);
    attr.sched_policy = SCHED_DEADLINE;
    attr.sched_runtime = runtime;
    attr.sched_deadline = deadline;
    attr.sched_period = period;
    return sched_setattr(p, &attr);
}

int idle_fn(void *)
{
    return wait_for_stop();
}

u64 admitted_bw()
{
    struct dl_bw *dl_b = dl_bw_of(smp_processor_id());
    raw_spin_guard_irqsave g(&dl_b->lock);
    return dl_b->total_bw;
}

} // namespace

KTEST(sched_dl, admission_by_bandwidth)
{
    struct task_struct *k[3];
    for (int i = 0; i < 3; i++) {
        k[i] = kthread_create(idle_fn, nullptr, "dl_adm%d", i);
        KASSERT(!IS_ERR(k[i]));
    }
    // With several CPUs, fillers of 95 % each take all but one CPU's share,
    // so that the cases below meet the limit of one.
    static struct task_struct *filler[NR_CPUS];
    int nr_fillers = dl_bw_cpus(smp_processor_id()) - 1;
    for (int i = 0; i < nr_fillers; i++) {
        filler[i] = kthread_create(idle_fn, nullptr, "dl_fill%d", i);
        KASSERT(!IS_ERR(filler[i]));
        KEXPECT_EQ(dl_set(filler[i], 95 * MS, 100 * MS, 100 * MS), 0, "filler %d", i);
    }
    u64 base = admitted_bw();
    // 50 % + 40 % fit the 95 % of one CPU; another 10 % does not.
    KEXPECT_EQ(dl_set(k[0], 50 * MS, 100 * MS, 100 * MS), 0);
    KEXPECT_EQ(dl_set(k[1], 40 * MS, 100 * MS, 0), 0);
    KEXPECT_EQ(dl_set(k[2], 10 * MS, 100 * MS, 100 * MS), -EBUSY);
    KEXPECT(k[2]->policy == SCHED_NORMAL, "refused task has policy %u", k[2]->policy);
    KEXPECT_EQ(admitted_bw() - base, to_ratio(100 * MS, 50 * MS) + to_ratio(100 * MS, 40 * MS));
    // The same reservation again passes; a larger one is refused.
    KEXPECT_EQ(dl_set(k[1], 40 * MS, 100 * MS, 0), 0);
    KEXPECT_EQ(dl_set(k[1], 46 * MS, 100 * MS, 0), -EBUSY);
    // Shrinking one makes room.
    KEXPECT_EQ(dl_set(k[1], 30 * MS, 100 * MS, 0), 0);
    KEXPECT_EQ(dl_set(k[2], 10 * MS, 100 * MS, 100 * MS), 0);
    // Leaving the policy, or exiting, returns the bandwidth.
    KEXPECT_EQ(set_policy(k[0], SCHED_NORMAL, 0), 0);
    KEXPECT_EQ(set_policy(k[2], SCHED_NORMAL, 0), 0);
    KEXPECT_EQ(admitted_bw() - base, to_ratio(100 * MS, 30 * MS));
    for (int i = 0; i < 3; i++)
        kthread_stop(k[i]);
    // kthread_stop returns at the exit's completion; the bandwidth goes
    // back when the task switches away for the last time.
    sched_ktest::wait_for([&] { return admitted_bw() == base; });
    KEXPECT_EQ(admitted_bw(), base);
    for (int i = 0; i < nr_fillers; i++) {
        KEXPECT_EQ(set_policy(filler[i], SCHED_NORMAL, 0), 0);
        kthread_stop(filler[i]);
    }
}

namespace {

struct edf_run {
    int order[2];
    int n;
    volatile int both;
};

struct edf_worker {
    struct edf_run *run;
    int id;
};

int edf_fn(void *data)
{
    auto *w = static_cast<edf_worker *>(data);
    local_irq_disable();
    w->run->order[w->run->n++] = w->id;
    if (w->run->n == 2)
        w->run->both = 1;
    local_irq_enable();
    return wait_for_stop();
}

} // namespace

KTEST(sched_dl, earliest_deadline_runs_first)
{
    sched_ktest::on_one_cpu one;
    static edf_run run;
    static edf_worker workers[2];
    run = {};
    struct task_struct *k[2];
    // Seconds apart, with run times of seconds: the host may stall this
    // machine for long stretches, and a stall that ate a run time (the first
    // charge may start from the clock of the first wake-up below) would
    // throttle a task before it ran.
    const u64 deadline[2] = { 20000 * MS, 10000 * MS }, runtime[2] = { 1000 * MS, 8000 * MS };
    for (int i = 0; i < 2; i++) {
        workers[i] = { &run, i };
        k[i] = kthread_create(edf_fn, &workers[i], "edf%d", i);
        KASSERT(!IS_ERR(k[i]));
        // Unbound: a deadline task must be allowed on its whole root domain.
        // Then bound, so that both wait for this CPU.
        KEXPECT_EQ(dl_set(k[i], runtime[i], deadline[i], 0), 0);
        one.pin(k[i]);
    }
    // Queued in the order of the later deadline first: the order they run
    // in comes from the deadlines alone.
    preempt_disable();
    wake_up_process(k[0]);
    wake_up_process(k[1]);
    KEXPECT_EQ(run.n, 0);
    preempt_enable();
    spin_until(&run.both);
    KEXPECT_EQ(run.order[0], 1);
    KEXPECT_EQ(run.order[1], 0);
    for (int i = 0; i < 2; i++) {
        KEXPECT_EQ(set_policy(k[i], SCHED_NORMAL, 0), 0);
        kthread_stop(k[i]);
    }
}

namespace {

struct cbs_run {
    volatile int stop;
    volatile int started;
    volatile int done;
    u64 first_deadline;
};

int cbs_fn(void *data)
{
    auto *run = static_cast<cbs_run *>(data);
    run->first_deadline = current->dl.deadline;
    run->started = 1;
    while (!READ_ONCE(run->stop))
        cpu_relax();
    run->done = 1;
    return wait_for_stop();
}

} // namespace

KTEST(sched_dl, reservation_is_enforced_and_replenished)
{
    // A CPU-bound task with 20 ms every 200 ms shares one CPU with this fair
    // task. This task runs only while the reservation is throttled, and the
    // reservation runs again only once replenished: both are events, so the
    // case waits for ten replenished instances whatever the host's speed.
    // The clock only ends a run that stalled (a host stall while the task
    // runs is charged to it and repaid by later instances: no share of
    // elapsed time is certain).
    sched_ktest::on_one_cpu one;
    static cbs_run run;
    run = {};
    struct task_struct *k = kthread_create(cbs_fn, &run, "cbs");
    KASSERT(!IS_ERR(k));
    KEXPECT_EQ(dl_set(k, 20 * MS, 200 * MS, 0), 0);
    one.pin(k);
    wake_up_process(k);
    // Preempted by the wake-up: the task has run when this one goes on.
    KEXPECT(READ_ONCE(run.started), "the reservation did not preempt its waker");
    const u64 give_up = local_clock() + 60ULL * 1000 * MS;
    u64 ran = 0, moved = 0;
    int samples = 0, unthrottled = 0;
    while (local_clock() < give_up) {
        ran = task_sched_runtime(k);
        moved = READ_ONCE(k->dl.deadline) - run.first_deadline;
        samples++;
        unthrottled += READ_ONCE(k->dl.dl_throttled) ? 0 : 1;
        if (ran >= 10 * 20 * MS && moved >= 10 * 200 * MS)
            break;
        cpu_relax();
    }
    // A reservation that never came back: what its timer was doing.
    KEXPECT(ran >= 10 * 20 * MS && moved >= 10 * 200 * MS,
            "ran %llu ns, deadline moved by %llu ns; throttled %d, timer %s, expires in %lld ns",
            (unsigned long long)ran, (unsigned long long)moved, k->dl.dl_throttled,
            hrtimer_active(&k->dl.dl_timer) ? "armed" : "idle",
            (long long)ktime_to_ns(ktime_sub(hrtimer_get_expires(&k->dl.dl_timer),
                                             hrtimer_cb_get_time(&k->dl.dl_timer))));
    run.stop = 1;
    // A fair task again, it sees stop even if the reservation never came back.
    KEXPECT_EQ(set_policy(k, SCHED_NORMAL, 0), 0);
    spin_until(&run.done);
    kthread_stop(k);
    // A replenished reservation preempts this task at once: it never runs
    // beside one that may run.
    KEXPECT(samples > 0 && unthrottled == 0, "%d of %d samples beside a runnable reservation",
            unthrottled, samples);
}

namespace {

struct stall_run {
    u64 stall, charged, clock;
    volatile int done;
};

// Charges itself a stall and records what the real-time bandwidth took.
int stall_fn(void *data)
{
    auto *run = static_cast<stall_run *>(data);
    {
        struct rq *rq = this_rq();
        raw_spin_guard_irqsave g(&rq->lock);
        update_rq_clock(rq);
        update_curr_dl(rq);
        run->clock = rq->clock_task;
        if (run->clock > run->stall) {
            u64 before;
            {
                raw_spin_guard q(&rq->rt.rt_runtime_lock);
                before = rq->rt.rt_time;
            }
            current->se.exec_start = rq->clock_task - run->stall;
            update_curr_dl(rq);
            raw_spin_guard q(&rq->rt.rt_runtime_lock);
            run->charged = rq->rt.rt_time - before;
            rq->rt.rt_time = before;
        }
    }
    run->done = 1;
    return wait_for_stop();
}

} // namespace

// A deadline task's run counts against the real-time bandwidth as well. A
// stall charged to it at once (a host that did not run the CPU) adds no
// more than one CPU's share there, as for a real-time task: in full it
// would throttle every real-time task for as many periods as it lasted.
KTEST(sched_dl, a_stall_charges_the_real_time_bandwidth_one_share_at_most)
{
    sched_ktest::on_one_cpu one;
    u64 share = def_rt_bandwidth.rt_runtime;
    KASSERT(share != RUNTIME_INF, "the real-time limit is lifted");
    static stall_run run;
    // The stall fits the reservation: only the shared bandwidth sees it.
    run = {};
    run.stall = share + 200 * MS;
    const u64 runtime = run.stall + 200 * MS;
    struct task_struct *k = kthread_create(stall_fn, &run, "dl_stall");
    KASSERT(!IS_ERR(k));
    KEXPECT_EQ(dl_set(k, runtime, 2 * runtime, 2 * runtime), 0);
    one.pin(k);
    wake_up_process(k);
    spin_until(&run.done);
    KEXPECT_EQ(set_policy(k, SCHED_NORMAL, 0), 0);
    kthread_stop(k);
    KASSERT(run.clock > run.stall, "the task clock is only at %llu ns",
            (unsigned long long)run.clock);
    KEXPECT(run.charged >= share && run.charged <= share + TICK_NSEC,
            "a stall of %llu ns charged %llu ns, the share is %llu ns",
            (unsigned long long)run.stall, (unsigned long long)run.charged,
            (unsigned long long)share);
}

namespace {

struct yield_run {
    u64 lead;       // ns the queue clock is put ahead of the timer's before the yield
    u64 deadline_before, deadline_after, woke_at;
    s64 runtime_after;
    volatile int done;
};

int yield_fn(void *data)
{
    auto *run = static_cast<yield_run *>(data);
    run->deadline_before = current->dl.deadline;
    if (run->lead) {
        // The filter hands out a last value past the tick again until the
        // counter reaches it: the queue clock leads when the timer is armed.
        irq_guard g;
        struct sched_clock_data *scd = this_cpu_ptr(&sched_clock_data);
        atomic64_set(&scd->clock, (long long)(scd->tick_gtod + SCHED_CLOCK_TICK_NSEC + run->lead));
        struct rq *rq = this_rq();
        raw_spin_guard q(&rq->lock);
        update_rq_clock(rq);
    }
    yield();
    run->woke_at = this_rq()->clock;
    run->deadline_after = current->dl.deadline;
    run->runtime_after = current->dl.runtime;
    run->done = 1;
    return wait_for_stop();
}

} // namespace

// Released at the old deadline by the queue clock, also when that clock
// led the timer's as the timer was armed (an unstable counter lets it lead
// by up to a tick; here by more, so that the early release shows).
KTEST(sched_dl, yield_gives_up_the_instance_until_the_deadline)
{
    const u64 leads[] = { 0, 10 * MS };
    for (u64 lead : leads) {
        if (lead && sched_clock_stable())
            continue;   // the raw counter: the queue clock is the timer's
        static yield_run run;
        run = {};
        run.lead = lead;
        struct task_struct *k = kthread_create(yield_fn, &run, "dl_yield");
        KASSERT(!IS_ERR(k));
        // Long enough that a host stall cannot use up the new instance
        // before the task looks at it.
        KEXPECT_EQ(dl_set(k, 500 * MS, 1000 * MS, 0), 0);
        wake_up_process(k);
        spin_until(&run.done);
        KEXPECT_EQ(set_policy(k, SCHED_NORMAL, 0), 0);
        kthread_stop(k);
        // Released at the old deadline into a new instance: a whole run
        // time and a deadline one relative deadline after the release.
        KEXPECT(!dl_time_before(run.woke_at, run.deadline_before),
                "lead %llu: woke %llu before deadline %llu", (unsigned long long)lead,
                (unsigned long long)run.woke_at, (unsigned long long)run.deadline_before);
        KEXPECT(!dl_time_before(run.deadline_after, run.deadline_before + 1000 * MS),
                "lead %llu: deadline %llu after %llu", (unsigned long long)lead,
                (unsigned long long)run.deadline_after, (unsigned long long)run.deadline_before);
        KEXPECT(run.runtime_after > (s64)(250 * MS), "lead %llu: runtime %lld",
                (unsigned long long)lead, (long long)run.runtime_after);
    }
}

// ---- Policy calls ----

KTEST(sched_policy, bad_requests_are_refused)
{
    struct task_struct *k = kthread_create(idle_fn, nullptr, "policy");
    KASSERT(!IS_ERR(k));
    const struct { int policy, prio; } bad[] = {
        { SCHED_FIFO, 0 }, { SCHED_RR, 100 }, { SCHED_NORMAL, 5 }, { SCHED_BATCH, 1 },
        { 4, 0 }, { 7, 0 }, { SCHED_IDLE, 99 },
    };
    for (auto b : bad)
        KEXPECT(set_policy(k, b.policy, b.prio) == -EINVAL, "policy %d prio %d", b.policy, b.prio);

    struct sched_attr attr = {};
    attr.sched_policy = SCHED_NORMAL;
    attr.sched_flags = 2;
    KEXPECT_EQ(sched_setattr(k, &attr), -EINVAL);
    const struct { u64 runtime, deadline, period; } bad_dl[] = {
        { 1000, 1000000, 0 },                 // less than 1024 ns of run time
        { 2 * MS, 1 * MS, 0 },                // run time past the deadline
        { 1 * MS, 10 * MS, 5 * MS },          // period shorter than the deadline
        { 1 * MS, 0, 10 * MS },
        { 1 * MS, 1ULL << 63, 0 },
        { 1 * MS, 10 * MS, 1ULL << 63 },
    };
    for (auto d : bad_dl)
        KEXPECT(dl_set(k, d.runtime, d.deadline, d.period) == -EINVAL, "runtime %llu deadline %llu period %llu",
                (unsigned long long)d.runtime, (unsigned long long)d.deadline,
                (unsigned long long)d.period);
    KEXPECT(k->policy == SCHED_NORMAL, "policy %u", k->policy);

    // The smallest run time is accepted (and the reservation given back).
    KEXPECT_EQ(dl_set(k, 1024, 2048, 0), 0);
    KEXPECT_EQ(set_policy(k, SCHED_NORMAL, 0), 0);
    // Reset-on-fork rides on the policy word.
    KEXPECT_EQ(set_policy(k, SCHED_FIFO | SCHED_RESET_ON_FORK, 1), 0);
    KEXPECT(k->sched_reset_on_fork && k->prio == 98, "prio %d", k->prio);
    kthread_stop(k);
}

KTEST(sched_policy, nice_sets_weight_and_keeps_rt_priority)
{
    struct task_struct *k = kthread_create(idle_fn, nullptr, "nice");
    KASSERT(!IS_ERR(k));
    set_user_nice(k, -20);
    KEXPECT_EQ(k->se.load.weight, 88761u);
    KEXPECT_EQ(task_nice(k), -20);
    set_user_nice(k, 40);                  // out of range: nothing
    KEXPECT_EQ(task_nice(k), -20);
    KEXPECT_EQ(set_policy(k, SCHED_FIFO, 20), 0);
    set_user_nice(k, 19);                  // kept for a return to a fair policy
    KEXPECT_EQ(k->prio, 79);
    KEXPECT_EQ(task_prio(k), -21);
    // sched_setscheduler passes the current nice on.
    KEXPECT_EQ(set_policy(k, SCHED_NORMAL, 0), 0);
    KEXPECT_EQ(k->prio, 139);
    KEXPECT_EQ(k->se.load.weight, 15u);
    kthread_stop(k);
}

namespace {
struct spin_ctl {
    int stop;
    int ran;
};
int spin_fn(void *arg)
{
    auto *c = (spin_ctl *)arg;
    while (!kthread_should_stop()) {
        WRITE_ONCE(c->ran, 1);
        if (READ_ONCE(c->stop))
            schedule_timeout_interruptible(1);
        else
            cpu_relax();
    }
    return 0;
}
} // namespace

// A task left in the deadline class by a boost whose waiter has gone has no
// runtime of its own: when it runs out it is not replenished (that was a
// crash) and it runs on once the deboost comes.
KTEST(sched_policy, boost_without_its_waiter_runs_out_safely)
{
    spin_ctl c = {};
    struct task_struct *k = kthread_create(spin_fn, &c, "dl-orphan");
    KASSERT(!IS_ERR(k));
    kthread_bind(k, raw_smp_processor_id() == 0 ? 1 % num_online_cpus() : 0);
    unsigned long flags;
    raw_spin_lock_irqsave(&k->pi_lock, flags);
    rt_mutex_setprio(k, MAX_DL_PRIO - 1);
    raw_spin_unlock_irqrestore(&k->pi_lock, flags);
    KEXPECT(k->sched_class == &dl_sched_class && k->dl.dl_boosted);
    wake_up_process(k);
    // Its zero runtime is used up at its first tick.
    msleep(50);
    raw_spin_lock_irqsave(&k->pi_lock, flags);
    rt_mutex_setprio(k, k->normal_prio);
    raw_spin_unlock_irqrestore(&k->pi_lock, flags);
    KEXPECT(k->sched_class == &fair_sched_class);
    WRITE_ONCE(c.ran, 0);
    unsigned long end = jiffies + msecs_to_jiffies(2000);
    while (!READ_ONCE(c.ran) && time_before(jiffies, end))
        msleep(1);
    KEXPECT(READ_ONCE(c.ran), "the deboosted task runs again");
    WRITE_ONCE(c.stop, 1);
    kthread_stop(k);
}

KTEST(sched_policy, lock_boost_moves_the_task_between_classes)
{
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);     // boosting the idle task, below
    struct task_struct *k = kthread_create(idle_fn, nullptr, "boost");
    KASSERT(!IS_ERR(k));
    unsigned long flags;
    const struct { int prio; const struct sched_class *cls; } steps[] = {
        { 10, &rt_sched_class }, { 5, &rt_sched_class }, { 30, &rt_sched_class },
        { 120, &fair_sched_class },
    };
    for (auto st : steps) {
        raw_spin_lock_irqsave(&k->pi_lock, flags);
        rt_mutex_setprio(k, st.prio);
        raw_spin_unlock_irqrestore(&k->pi_lock, flags);
        KEXPECT(k->prio == st.prio && k->sched_class == st.cls, "prio %d", st.prio);
        // The boost changes the effective priority only.
        KEXPECT(k->normal_prio == 120 && k->policy == SCHED_NORMAL, "prio %d", st.prio);
    }
    // The idle task is never boosted; it is not the running one here, which
    // the boost reports.
    struct task_struct *idle = this_rq()->idle;
    int idle_prio = idle->prio;
    KASSERT(idle != current);
    {
        raw_spin_lock_irqsave(&idle->pi_lock, flags);
        rt_mutex_setprio(idle, 10);
        raw_spin_unlock_irqrestore(&idle->pi_lock, flags);
        KEXPECT_EQ(idle->prio, idle_prio);
    }
    kthread_stop(k);
}
