// The real-time class: FIFO and round-robin tasks by priority, one queue of
// 100 lists per CPU, a bandwidth limit shared by all CPUs (def_rt_bandwidth),
// and pushing and pulling of tasks between CPUs through the root domain's
// CPU priority map. Every operation runs with the run queue's raw lock held
// and interrupts off unless its comment says otherwise.
#include "sched.h"
#include "classes.h"
#include "cputimer.h"
#include <tovra/bitops.h>
#include <tovra/kernel.h>
#include <tovra/mutex.h>
#include <tovra/sysctl.h>
#include <tovra/time.h>
#include <tovra/jiffies.h>
#include <tovra/math64.h>
#include <tovra/printk.h>
#include <tovra/rcupdate.h>

extern "C" {

int sysctl_sched_rt_period = 1000000;
int sysctl_sched_rt_runtime = 950000;
int sched_rr_timeslice = RR_TIMESLICE;
// 950 ms of every second; init_rt_bandwidth sets the same at start-up.
struct rt_bandwidth def_rt_bandwidth = {
    .rt_runtime_lock = __RAW_SPIN_LOCK_UNLOCKED(def_rt_bandwidth.rt_runtime_lock),
    .rt_period = 1000000000ULL,
    .rt_runtime = 950000000ULL,
    .rt_period_timer = {},
};

// The global bandwidth and every sharing CPU's share of it change in one
// step: a CPU that settles its loans in between would measure them against
// the other run time, and make or lose the difference. Queues out of
// sharing (offline) keep their mark and take the share when they come in.
static void sched_rt_apply_runtime(void)
{
    u64 runtime = global_rt_runtime();
    raw_spin_guard_irqsave g(&def_rt_bandwidth.rt_runtime_lock);
    // Under a limit only queues out of sharing are unlimited; without one
    // every queue is, and the online ones are those that share.
    bool limited = def_rt_bandwidth.rt_runtime != RUNTIME_INF;
    def_rt_bandwidth.rt_runtime = runtime;
    def_rt_bandwidth.rt_period = global_rt_period();
    int cpu;
    for_each_possible_cpu(cpu) {
        struct rq *rq = cpu_rq(cpu);
        raw_spin_guard q(&rq->rt.rt_runtime_lock);
        if (!READ_ONCE(rq->online) || (limited && rq->rt.rt_runtime == RUNTIME_INF))
            continue;
        rq->rt.rt_runtime = runtime;
    }
}

// The per-CPU deadline bandwidth of a root domain under the given tunables.
static u64 dl_bw_of_tunables(int period_us, int runtime_us)
{
    if (runtime_us < 0)
        return ~0ULL;
    return to_ratio((u64)(u32)period_us * 1000ULL, (u64)runtime_us * 1000ULL);
}

int sched_rt_handler(struct ctl_table *table, int write, user_ptr<void> buffer, size_t *lenp,
                     loff_t *ppos)
{
    static DEFINE_MUTEX(mutex);
    mutex_guard g(&mutex);
    // The text goes into a copy: a value takes effect only once it is found
    // valid and every deadline admission made so far fits it. Stored first
    // and taken back when refused, a runtime of -5 would switch the
    // bandwidth checks off meanwhile for every other caller.
    int value = READ_ONCE(*(int *)table->data);
    struct ctl_table t = *table;
    t.data = &value;
    t.maxlen = sizeof(value);
    int ret = proc_dointvec(&t, write, buffer, lenp, ppos);
    if (ret || !write)
        return ret;
    sched_detail::test_pause(sched_detail::rt_handler_parsed_pause);

    const bool is_period = table->data == &sysctl_sched_rt_period;
    const int old_period = sysctl_sched_rt_period, old_runtime = sysctl_sched_rt_runtime;
    const int period = is_period ? value : old_period;
    const int runtime = is_period ? old_runtime : value;
    // Compared unsigned: every negative runtime but -1 exceeds the period.
    if (period == 0 || (runtime != -1 && (unsigned int)runtime > (unsigned int)period))
        return -EINVAL;

    // Each root domain's admitted total is checked and its bandwidth
    // replaced under its lock in one step: a task admitted in between
    // against the old bandwidth would otherwise stay admitted beyond the new
    // one. Until every domain has passed, each holds the smaller of the old
    // and the new bandwidth, so that what is admitted meanwhile fits
    // whichever of them stays.
    const u64 bw = dl_bw_of_tunables(period, runtime);
    const u64 old_bw = dl_bw_of_tunables(old_period, old_runtime);
    const u64 new_bw = to_ratio((u64)(u32)period * 1000ULL,
                                runtime < 0 ? RUNTIME_INF : (u64)runtime * 1000ULL);
    int cpu, failed = -1;
    for_each_possible_cpu(cpu) {
        {
            struct dl_bw *dl_b = dl_bw_of(cpu);
            raw_spin_guard_irqsave d(&dl_b->lock);
            if (new_bw < dl_b->total_bw) {
                failed = cpu;
                break;
            }
            dl_b->bw = min(bw, old_bw);
        }
        sched_detail::test_pause(sched_detail::rt_handler_domain_pause);
    }
    for_each_possible_cpu(cpu) {
        if (cpu == failed)
            return -EBUSY;
        struct dl_bw *dl_b = dl_bw_of(cpu);
        raw_spin_guard_irqsave d(&dl_b->lock);
        // Refused: the previous settings stay in force.
        dl_b->bw = failed >= 0 ? old_bw : bw;
    }
    WRITE_ONCE(*(int *)table->data, value);
    sched_rt_apply_runtime();
    raw_spin_guard_irqsave d(&def_dl_bandwidth.dl_runtime_lock);
    def_dl_bandwidth.dl_runtime = global_rt_runtime();
    def_dl_bandwidth.dl_period = global_rt_period();
    return 0;
}

// The text is milliseconds, the variable jiffies; 0 or less restores the
// default. Converted through a copy so that no reader sees milliseconds.
int sched_rr_handler(struct ctl_table *table, int write, user_ptr<void> buffer, size_t *lenp,
                     loff_t *ppos)
{
    static DEFINE_MUTEX(mutex);
    mutex_guard g(&mutex);
    int ms = (int)jiffies_to_msecs((unsigned long)READ_ONCE(sched_rr_timeslice));
    struct ctl_table t = *table;
    t.data = &ms;
    t.maxlen = sizeof(ms);
    int ret = proc_dointvec(&t, write, buffer, lenp, ppos);
    if (!ret && write)
        WRITE_ONCE(sched_rr_timeslice, ms <= 0 ? RR_TIMESLICE : (int)msecs_to_jiffies((unsigned int)ms));
    return ret;
}

// Scratch masks for find_lowest_rq, one per CPU; used under the rq lock.
DEFINE_PER_CPU(struct cpumask, local_cpu_mask);

} // extern "C"

namespace {

inline struct task_struct *rt_task_of(struct sched_rt_entity *rt_se)
{
    return container_of(rt_se, struct task_struct, rt);
}

inline struct rq *rq_of_rt_rq(struct rt_rq *rt_rq)
{
    return container_of(rt_rq, struct rq, rt);
}

inline struct rt_rq *rt_rq_of_se(struct sched_rt_entity *rt_se)
{
    return &task_rq(rt_task_of(rt_se))->rt;
}

inline bool on_rt_rq(const struct sched_rt_entity *rt_se)
{
    return !list_empty(&rt_se->run_list);
}

inline bool has_pushable_tasks(struct rq *rq)
{
    return !plist_head_empty(&rq->rt.pushable_tasks);
}

} // namespace

// Attempts to find and lock a push target.
#define RT_MAX_TRIES 3

extern "C" {

static int pull_rt_task(struct rq *this_rq);
static void push_rt_tasks(struct rq *rq);

void init_rt_rq(struct rt_rq *rt_rq, struct rq *rq)
{
    struct rt_prio_array *array = &rt_rq->active;
    for (int i = 0; i < MAX_RT_PRIO; i++)
        INIT_LIST_HEAD(&array->queue[i]);
    for (unsigned long &w : array->bitmap)
        w = 0;
    __set_bit(MAX_RT_PRIO, array->bitmap);
    rt_rq->rt_nr_running = 0;
    rt_rq->highest_prio.curr = MAX_RT_PRIO;
    rt_rq->highest_prio.next = MAX_RT_PRIO;
    rt_rq->rt_nr_migratory = 0;
    rt_rq->rt_nr_total = 0;
    rt_rq->overloaded = 0;
    plist_head_init(&rt_rq->pushable_tasks);
    rt_rq->rt_time = 0;
    rt_rq->rt_throttled = 0;
    // Every queue starts with the global share (a CPU that comes online
    // resets it the same way).
    rt_rq->rt_runtime = def_rt_bandwidth.rt_runtime;
    raw_spin_lock_init(&rt_rq->rt_runtime_lock);
}

void init_rt_bandwidth(struct rt_bandwidth *rt_b, u64 period, u64 runtime)
{
    rt_b->rt_period = period;
    rt_b->rt_runtime = runtime;
    raw_spin_lock_init(&rt_b->rt_runtime_lock);
    hrtimer_init(&rt_b->rt_period_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
    rt_b->rt_period_timer.irqsafe = 1;
    rt_b->rt_period_timer.function = sched_rt_period_timer;
}

void init_sched_rt_class(void)
{
    int cpu;
    for_each_possible_cpu(cpu)
        cpumask_clear(&per_cpu(local_cpu_mask, cpu));
}

// ---- Overload marks and the pushable list ----

static inline int rt_overloaded(struct rq *rq)
{
    return atomic_read(&rq->rd->rto_count);
}

static void rt_set_overload(struct rq *rq)
{
    set_overload_mark(rq, &rq->rd->rto_mask, &rq->rd->rto_count);
}

static void rt_clear_overload(struct rq *rq)
{
    clear_overload_mark(rq, &rq->rd->rto_mask, &rq->rd->rto_count);
}

static void update_rt_migration(struct rt_rq *rt_rq)
{
    if (rt_rq->rt_nr_migratory && rt_rq->rt_nr_total > 1) {
        if (!rt_rq->overloaded) {
            rt_set_overload(rq_of_rt_rq(rt_rq));
            rt_rq->overloaded = 1;
        }
    } else if (rt_rq->overloaded) {
        rt_clear_overload(rq_of_rt_rq(rt_rq));
        rt_rq->overloaded = 0;
    }
}

static void inc_rt_migration(struct sched_rt_entity *rt_se, struct rt_rq *rt_rq)
{
    struct task_struct *p = rt_task_of(rt_se);
    rt_rq->rt_nr_total++;
    if (p->nr_cpus_allowed > 1)
        rt_rq->rt_nr_migratory++;
    update_rt_migration(rt_rq);
}

static void dec_rt_migration(struct sched_rt_entity *rt_se, struct rt_rq *rt_rq)
{
    struct task_struct *p = rt_task_of(rt_se);
    rt_rq->rt_nr_total--;
    if (p->nr_cpus_allowed > 1)
        rt_rq->rt_nr_migratory--;
    update_rt_migration(rt_rq);
}

static void dequeue_pushable_task(struct rq *rq, struct task_struct *p)
{
    // Not on the list (bound, or already taken off): nothing changes.
    if (plist_node_empty(&p->pushable_tasks))
        return;
    plist_del(&p->pushable_tasks, &rq->rt.pushable_tasks);
    if (has_pushable_tasks(rq))
        rq->rt.highest_prio.next =
            plist_first_entry(&rq->rt.pushable_tasks, struct task_struct, pushable_tasks)->prio;
    else
        rq->rt.highest_prio.next = MAX_RT_PRIO;
}

static void enqueue_pushable_task(struct rq *rq, struct task_struct *p)
{
    if (!plist_node_empty(&p->pushable_tasks))
        plist_del(&p->pushable_tasks, &rq->rt.pushable_tasks);
    plist_node_init(&p->pushable_tasks, p->prio);
    plist_add(&p->pushable_tasks, &rq->rt.pushable_tasks);
    if (p->prio < rq->rt.highest_prio.next)
        rq->rt.highest_prio.next = p->prio;
}

// ---- Queue accounting ----

// The most urgent queued priority: the bitmap's delimiter bit (MAX_RT_PRIO)
// is always set, so the last word always has a bit.
static_assert(MAX_RT_PRIO / BITS_PER_LONG == 3, "the priority bitmap spans four words");
static __always_inline int rt_first_prio(const unsigned long *bitmap)
{
    if (bitmap[0])
        return (int)__ffs(bitmap[0]);
    if (bitmap[1])
        return BITS_PER_LONG + (int)__ffs(bitmap[1]);
    if (bitmap[2])
        return 2 * BITS_PER_LONG + (int)__ffs(bitmap[2]);
    return 3 * BITS_PER_LONG + (int)__ffs(bitmap[3]);
}

static void inc_rt_prio(struct rt_rq *rt_rq, int prio)
{
    if (prio < rt_rq->highest_prio.curr) {
        rt_rq->highest_prio.curr = prio;
        struct rq *rq = rq_of_rt_rq(rt_rq);
        if (rq->online)
            cpupri_set(&rq->rd->cpupri, rq->cpu, prio);
    }
}

static void dec_rt_prio(struct rt_rq *rt_rq, int prio)
{
    int prev_prio = rt_rq->highest_prio.curr;
    if (rt_rq->rt_nr_running) {
        WARN_ON(prio < prev_prio);
        // The most urgent one left: find the next.
        if (prio == prev_prio)
            rt_rq->highest_prio.curr = rt_first_prio(rt_rq->active.bitmap);
    } else {
        rt_rq->highest_prio.curr = MAX_RT_PRIO;
    }
    struct rq *rq = rq_of_rt_rq(rt_rq);
    if (rq->online && rt_rq->highest_prio.curr != prev_prio)
        cpupri_set(&rq->rd->cpupri, rq->cpu, rt_rq->highest_prio.curr);
}

static void inc_rt_tasks(struct sched_rt_entity *rt_se, struct rt_rq *rt_rq)
{
    int prio = rt_task_of(rt_se)->prio;
    WARN_ON(!rt_prio(prio));
    rt_rq->rt_nr_running++;
    inc_rt_prio(rt_rq, prio);
    inc_rt_migration(rt_se, rt_rq);
}

static void dec_rt_tasks(struct sched_rt_entity *rt_se, struct rt_rq *rt_rq)
{
    WARN_ON(!rt_prio(rt_task_of(rt_se)->prio));
    WARN_ON(!rt_rq->rt_nr_running);
    rt_rq->rt_nr_running--;
    dec_rt_prio(rt_rq, rt_task_of(rt_se)->prio);
    dec_rt_migration(rt_se, rt_rq);
}

static void __enqueue_rt_entity(struct sched_rt_entity *rt_se, bool head)
{
    struct rt_rq *rt_rq = rt_rq_of_se(rt_se);
    struct rt_prio_array *array = &rt_rq->active;
    int prio = rt_task_of(rt_se)->prio;
    struct list_head *queue = array->queue + prio;
    if (head)
        list_add(&rt_se->run_list, queue);
    else
        list_add_tail(&rt_se->run_list, queue);
    __set_bit(prio, array->bitmap);
    inc_rt_tasks(rt_se, rt_rq);
}

static void __dequeue_rt_entity(struct sched_rt_entity *rt_se)
{
    struct rt_rq *rt_rq = rt_rq_of_se(rt_se);
    struct rt_prio_array *array = &rt_rq->active;
    int prio = rt_task_of(rt_se)->prio;
    list_del_init(&rt_se->run_list);
    if (list_empty(array->queue + prio))
        __clear_bit(prio, array->bitmap);
    dec_rt_tasks(rt_se, rt_rq);
}

// Takes the entity off its queue before it is queued anew (its priority may
// have changed meanwhile).
static void dequeue_rt_stack(struct sched_rt_entity *rt_se)
{
    rt_se->back = nullptr;
    if (on_rt_rq(rt_se))
        __dequeue_rt_entity(rt_se);
}

static void start_rt_bandwidth(struct rt_bandwidth *rt_b)
{
    if (!rt_bandwidth_enabled() || rt_b->rt_runtime == RUNTIME_INF)
        return;
    if (hrtimer_active(&rt_b->rt_period_timer))
        return;
    raw_spin_guard g(&rt_b->rt_runtime_lock);
    start_bandwidth_timer(&rt_b->rt_period_timer, ns_to_ktime((s64)rt_b->rt_period));
}

static void charge_curr_rt(struct rq *rq, struct task_struct *curr, s64 delta_exec);

// Inline on the class's own paths, where the second of a dequeue and a
// put-back finds nothing to charge.
static __always_inline void __update_curr_rt(struct rq *rq)
{
    struct task_struct *curr = rq->curr;
    if (curr->sched_class != &rt_sched_class)
        return;
    s64 delta_exec = (s64)(rq->clock_task - curr->se.exec_start);
    if (delta_exec > 0)
        charge_curr_rt(rq, curr, delta_exec);
}

static void __sched_op enqueue_task_rt(struct rq *rq, struct task_struct *p, int flags)
{
    struct sched_rt_entity *rt_se = &p->rt;
    if (flags & ENQUEUE_WAKEUP)
        rt_se->timeout = 0;
    dequeue_rt_stack(rt_se);
    __enqueue_rt_entity(rt_se, flags & ENQUEUE_HEAD);
    start_rt_bandwidth(&def_rt_bandwidth);
    if (!task_current(rq, p) && p->nr_cpus_allowed > 1)
        enqueue_pushable_task(rq, p);
    inc_nr_running(rq);
}

static void __sched_op dequeue_task_rt(struct rq *rq, struct task_struct *p, int flags)
{
    struct sched_rt_entity *rt_se = &p->rt;
    __update_curr_rt(rq);
    dequeue_rt_stack(rt_se);
    dequeue_pushable_task(rq, p);
    dec_nr_running(rq);
}

static void requeue_task_rt(struct rq *rq, struct task_struct *p, int head)
{
    struct sched_rt_entity *rt_se = &p->rt;
    if (!on_rt_rq(rt_se))
        return;
    struct list_head *queue = rq->rt.active.queue + p->prio;
    if (head)
        list_move(&rt_se->run_list, queue);
    else
        list_move_tail(&rt_se->run_list, queue);
}

static void yield_task_rt(struct rq *rq)
{
    requeue_task_rt(rq, rq->curr, 0);
}

// ---- Bandwidth ----

u64 rt_bandwidth_charge(u64 delta_exec)
{
    // A running task is charged at least every tick, so one charge past a
    // CPU's whole share (or a tick, for shares below it) is a stall of the
    // CPU (a host that did not run us) or a jump of the clock. In full it
    // would hold every real-time task, the softirq threads among them, for
    // as many periods as it lasted; capped, a throttle lifts within two
    // periods whatever one charge was. The global share, not the queue's: a
    // queue that lent all of its own must still be charged.
    u64 most = def_rt_bandwidth.rt_runtime;
    if (most < TICK_NSEC)
        most = TICK_NSEC;
    return delta_exec < most ? delta_exec : most;
}

bool sched_rt_bandwidth_account(struct rt_rq *rt_rq)
{
    return hrtimer_active(&def_rt_bandwidth.rt_period_timer) ||
           rt_rq->rt_time < def_rt_bandwidth.rt_runtime;
}

// Borrows spare run time from the other CPUs of the root domain. Called with
// rt_rq's rt_runtime_lock held, which it drops while it works. Only CPUs
// whose queues are online lend: a CPU that never came up has no spare time
// to give, and counting it would lift the limit of the one that runs.
static int do_balance_runtime(struct rt_rq *rt_rq)
{
    struct root_domain *rd = rq_of_rt_rq(rt_rq)->rd;
    int weight = (int)cpumask_weight(&rd->online), more = 0;
    u64 rt_period = def_rt_bandwidth.rt_period;

    raw_spin_lock(&def_rt_bandwidth.rt_runtime_lock);
    unsigned int i;
    for_each_cpu(i, &rd->online) {
        struct rt_rq *iter = &cpu_rq(i)->rt;
        if (iter == rt_rq)
            continue;
        raw_spin_lock(&iter->rt_runtime_lock);
        if (iter->rt_runtime != RUNTIME_INF) {
            s64 diff = (s64)(iter->rt_runtime - iter->rt_time);
            if (diff > 0) {
                diff = div_s64(diff, weight);
                if ((s64)(rt_rq->rt_runtime + diff) > (s64)rt_period)
                    diff = (s64)(rt_period - rt_rq->rt_runtime);
                iter->rt_runtime -= diff;
                rt_rq->rt_runtime += diff;
                more = 1;
                if (rt_rq->rt_runtime == rt_period) {
                    raw_spin_unlock(&iter->rt_runtime_lock);
                    break;
                }
            }
        }
        raw_spin_unlock(&iter->rt_runtime_lock);
    }
    raw_spin_unlock(&def_rt_bandwidth.rt_runtime_lock);
    return more;
}

static int balance_runtime(struct rt_rq *rt_rq)
{
    int more = 0;
    if (!sched_feat(RT_RUNTIME_SHARE))
        return more;
    if (rt_rq->rt_time > rt_rq->rt_runtime) {
        raw_spin_unlock(&rt_rq->rt_runtime_lock);
        more = do_balance_runtime(rt_rq);
        raw_spin_lock(&rt_rq->rt_runtime_lock);
    }
    return more;
}

// Gives back what this CPU borrowed or lent before it leaves sharing, to and
// from the CPUs that lend (those of do_balance_runtime). Borrowing moves run
// time between them and nothing else makes or loses any, so the sum always
// settles; should it not, the CPU gives up the rest rather than stop the
// system.
static void __disable_runtime(struct rq *rq)
{
    struct root_domain *rd = rq->rd;
    struct rt_rq *rt_rq = &rq->rt;
    raw_spin_lock(&def_rt_bandwidth.rt_runtime_lock);
    raw_spin_lock(&rt_rq->rt_runtime_lock);
    if (rt_rq->rt_runtime == RUNTIME_INF || rt_rq->rt_runtime == def_rt_bandwidth.rt_runtime)
        goto balanced;
    {
        raw_spin_unlock(&rt_rq->rt_runtime_lock);
        s64 want = (s64)(def_rt_bandwidth.rt_runtime - rt_rq->rt_runtime);
        unsigned int i;
        for_each_cpu(i, &rd->online) {
            struct rt_rq *iter = &cpu_rq(i)->rt;
            if (iter == rt_rq || iter->rt_runtime == RUNTIME_INF)
                continue;
            raw_spin_lock(&iter->rt_runtime_lock);
            s64 diff;
            if (want > 0) {
                diff = (s64)iter->rt_runtime < want ? (s64)iter->rt_runtime : want;
                iter->rt_runtime -= diff;
                want -= diff;
            } else {
                iter->rt_runtime -= want;
                want -= want;
            }
            raw_spin_unlock(&iter->rt_runtime_lock);
            if (!want)
                break;
        }
        raw_spin_lock(&rt_rq->rt_runtime_lock);
        WARN_ONCE(want, "sched: CPU %d leaves sharing with %lld ns of real-time run time unsettled\n",
                  rq->cpu, (long long)want);
    }
balanced:
    rt_rq->rt_runtime = RUNTIME_INF;
    rt_rq->rt_throttled = 0;
    raw_spin_unlock(&rt_rq->rt_runtime_lock);
    raw_spin_unlock(&def_rt_bandwidth.rt_runtime_lock);
}

static void __enable_runtime(struct rq *rq)
{
    struct rt_rq *rt_rq = &rq->rt;
    raw_spin_lock(&def_rt_bandwidth.rt_runtime_lock);
    raw_spin_lock(&rt_rq->rt_runtime_lock);
    rt_rq->rt_runtime = def_rt_bandwidth.rt_runtime;
    rt_rq->rt_time = 0;
    rt_rq->rt_throttled = 0;
    raw_spin_unlock(&rt_rq->rt_runtime_lock);
    raw_spin_unlock(&def_rt_bandwidth.rt_runtime_lock);
}

// Under rt_rq's rt_runtime_lock. Nonzero when the queue is throttled.
static int sched_rt_runtime_exceeded(struct rt_rq *rt_rq)
{
    static bool once;
    if (rt_rq->rt_throttled)
        return 1;
    if (rt_rq->rt_runtime >= def_rt_bandwidth.rt_period)
        return 0;
    if (rt_rq->rt_time > rt_rq->rt_runtime)
        balance_runtime(rt_rq);
    u64 runtime = rt_rq->rt_runtime;
    if (runtime == RUNTIME_INF)
        return 0;
    if (rt_rq->rt_time > runtime) {
        if (def_rt_bandwidth.rt_runtime) {
            rt_rq->rt_throttled = 1;
            if (!once) {
                once = true;
                printk_sched("sched: RT throttling activated\n");
            }
        } else {
            // No real-time time at all: only boosted tasks accumulate any.
            rt_rq->rt_time = 0;
        }
        if (rt_rq->rt_throttled)
            return 1;
    }
    return 0;
}

// The charge of a running real-time task that ran delta_exec (positive).
static void charge_curr_rt(struct rq *rq, struct task_struct *curr, s64 delta_exec)
{
    curr->se.sum_exec_runtime += (u64)delta_exec;
    account_group_exec_runtime(curr, (u64)delta_exec);
    cpuacct_charge_rq(curr, cpu_of(rq), (u64)delta_exec);
    curr->se.exec_start = rq->clock_task;
    sched_rt_avg_update(rq, (u64)delta_exec);
    if (!rt_bandwidth_enabled())
        return;
    struct rt_rq *rt_rq = &rq->rt;
    if (rt_rq->rt_runtime == RUNTIME_INF)
        return;
    int throttled;
    {
        raw_spin_guard g(&rt_rq->rt_runtime_lock);
        rt_rq->rt_time += rt_bandwidth_charge((u64)delta_exec);
        throttled = sched_rt_runtime_exceeded(rt_rq);
    }
    if (throttled) {
        resched_task(curr);
        // Only the period timer lifts a throttle, and it may be off: a limit
        // set while a task ran, or a wake-up that met the timer's last pass,
        // would otherwise hold the queue until some other real-time wake-up.
        start_rt_bandwidth(&def_rt_bandwidth);
    }
}

void update_curr_rt(struct rq *rq)
{
    __update_curr_rt(rq);
}

// Pays overrun periods of run time back on every online CPU. Returns 1 when
// nothing is left to do, so that the timer may stop.
static int do_sched_rt_period_timer(struct rt_bandwidth *rt_b, int overrun)
{
    int idle = 1, throttled = 0;
    unsigned int i;
    for_each_cpu(i, cpu_online_mask) {
        struct rq *rq = cpu_rq(i);
        struct rt_rq *rt_rq = &rq->rt;
        int enqueue = 0;
        raw_spin_lock(&rq->lock);
        if (rt_rq->rt_time) {
            raw_spin_lock(&rt_rq->rt_runtime_lock);
            if (rt_rq->rt_throttled)
                balance_runtime(rt_rq);
            u64 runtime = rt_rq->rt_runtime, pay;
            if (__builtin_mul_overflow((u64)overrun, runtime, &pay))
                pay = RUNTIME_INF;
            rt_rq->rt_time -= rt_rq->rt_time < pay ? rt_rq->rt_time : pay;
            if (rt_rq->rt_throttled && rt_rq->rt_time < runtime) {
                rt_rq->rt_throttled = 0;
                enqueue = 1;
                // The idle task may have run for a while: force the next
                // clock update.
                if (rt_rq->rt_nr_running && rq->curr == rq->idle)
                    rq->skip_clock_update = -1;
            }
            if (rt_rq->rt_time || rt_rq->rt_nr_running)
                idle = 0;
            raw_spin_unlock(&rt_rq->rt_runtime_lock);
        } else if (rt_rq->rt_nr_running) {
            idle = 0;
            if (!rt_rq->rt_throttled)
                enqueue = 1;
        }
        if (rt_rq->rt_throttled)
            throttled = 1;
        if (enqueue && rt_rq->rt_nr_running)
            resched_task(rq->curr);
        raw_spin_unlock(&rq->lock);
    }
    if (!throttled && (!rt_bandwidth_enabled() || rt_b->rt_runtime == RUNTIME_INF))
        return 1;
    return idle;
}

// The period timer's callback: hard-interrupt context, no locks held. It
// stops once a pass finds nothing to pay back, so an idle system has no
// periodic work.
enum hrtimer_restart sched_rt_period_timer(struct hrtimer *timer)
{
    struct rt_bandwidth *rt_b = container_of(timer, struct rt_bandwidth, rt_period_timer);
    int idle = 0;
    for (;;) {
        ktime_t now = hrtimer_cb_get_time(timer);
        u64 overrun = hrtimer_forward(timer, now, ns_to_ktime((s64)rt_b->rt_period));
        if (!overrun)
            break;
        idle = do_sched_rt_period_timer(rt_b, overrun > INT_MAX ? INT_MAX : (int)overrun);
    }
    return idle ? HRTIMER_NORESTART : HRTIMER_RESTART;
}

// ---- Picking ----

static void check_preempt_equal_prio(struct rq *rq, struct task_struct *p)
{
    // The running task cannot go elsewhere: p waits its turn.
    if (rq->curr->nr_cpus_allowed == 1 ||
        !cpupri_find(&rq->rd->cpupri, rq->curr, nullptr))
        return;
    // p can go elsewhere: it will be pushed.
    if (p->nr_cpus_allowed != 1 && cpupri_find(&rq->rd->cpupri, p, nullptr))
        return;
    // p runs here and the running task is pushed away.
    requeue_task_rt(rq, p, 1);
    resched_task(rq->curr);
}

static void __sched_op check_preempt_curr_rt(struct rq *rq, struct task_struct *p, int flags)
{
    if (p->prio < rq->curr->prio) {
        resched_task(rq->curr);
        return;
    }
    if (p->prio == rq->curr->prio && !test_tsk_need_resched(rq->curr))
        check_preempt_equal_prio(rq, p);
}

static struct task_struct *__sched_op pick_next_task_rt(struct rq *rq)
{
    struct rt_rq *rt_rq = &rq->rt;
    struct task_struct *p = nullptr;
    if (rt_rq->rt_nr_running && !rt_rq->rt_throttled) {
        int idx = rt_first_prio(rt_rq->active.bitmap);
        BUG_ON(idx >= MAX_RT_PRIO);
        struct sched_rt_entity *rt_se =
            list_first_entry(rt_rq->active.queue + idx, struct sched_rt_entity, run_list);
        p = rt_task_of(rt_se);
        p->se.exec_start = rq->clock_task;
        dequeue_pushable_task(rq, p);
    }
    rq->post_schedule = has_pushable_tasks(rq);
    return p;
}

static void __sched_op put_prev_task_rt(struct rq *rq, struct task_struct *p)
{
    __update_curr_rt(rq);
    if (on_rt_rq(&p->rt) && p->nr_cpus_allowed > 1)
        enqueue_pushable_task(rq, p);
}

static void set_curr_task_rt(struct rq *rq)
{
    struct task_struct *p = rq->curr;
    p->se.exec_start = rq->clock_task;
    dequeue_pushable_task(rq, p);
}

// ---- Tick ----

// The limit on real-time running without a sleep: past it, the CPU-timer
// expiry work acts at once (signals are sent there, not from the tick).
static void watchdog(struct task_struct *p)
{
    unsigned long soft = task_rlimit(p, RLIMIT_RTTIME);
    unsigned long hard = task_rlimit_max(p, RLIMIT_RTTIME);
    if (soft == RLIM_INFINITY)
        return;
    // Counted once per jiffy, however often the tick runs.
    if (p->rt.watchdog_stamp != jiffies) {
        p->rt.timeout++;
        p->rt.watchdog_stamp = jiffies;
    }
    if (p->rt.timeout > rttime_limit_ticks(min(soft, hard)))
        p->cputime_expires.sum_exec_runtime = p->se.sum_exec_runtime;
}

static void task_tick_rt(struct rq *rq, struct task_struct *p, int queued)
{
    update_curr_rt(rq);
    watchdog(p);
    if (p->policy != SCHED_RR)
        return;
    if (--p->rt.time_slice)
        return;
    p->rt.time_slice = sched_rr_timeslice;
    // Alone in its priority, the task keeps the CPU with a fresh slice.
    if (p->rt.run_list.prev != p->rt.run_list.next) {
        requeue_task_rt(rq, p, 0);
        set_tsk_need_resched(p);
    }
}

static unsigned int get_rr_interval_rt(struct rq *rq, struct task_struct *task)
{
    return task->policy == SCHED_RR ? (unsigned int)sched_rr_timeslice : 0;
}

// ---- Placement, pushing and pulling ----

static int find_lowest_rq(struct task_struct *task)
{
    struct cpumask *lowest_mask = this_cpu_ptr(&local_cpu_mask);
    int this_cpu = smp_processor_id();
    int cpu = task_cpu(task);
    if (task->nr_cpus_allowed == 1)
        return -1;
    if (!cpupri_find(&task_rq(task)->rd->cpupri, task, lowest_mask))
        return -1;
    // The previous CPU is the most cache-hot.
    if (cpumask_test_cpu(cpu, lowest_mask))
        return cpu;
    if (!cpumask_test_cpu(this_cpu, lowest_mask))
        this_cpu = -1;
    // Otherwise the nearest cache: this CPU (the waker's) or the first
    // candidate in the lowest wake-affine domain of the task's CPU.
    rcu_read_lock();
    struct sched_domain *sd;
    for_each_domain(cpu, sd) {
        if (!(sd->flags & SD_WAKE_AFFINE))
            continue;
        if (this_cpu != -1 && cpumask_test_cpu(this_cpu, sched_domain_span(sd))) {
            rcu_read_unlock();
            return this_cpu;
        }
        int best_cpu = (int)cpumask_first_and(lowest_mask, sched_domain_span(sd));
        if (best_cpu < (int)nr_cpu_ids) {
            rcu_read_unlock();
            return best_cpu;
        }
    }
    rcu_read_unlock();
    if (this_cpu != -1)
        return this_cpu;
    cpu = (int)cpumask_any(lowest_mask);
    return cpu < (int)nr_cpu_ids ? cpu : -1;
}

// Runs on the waking path without the run queue's lock: the remote read of
// curr may be stale, which costs at most a later push or pull.
static int select_task_rq_rt(struct task_struct *p, int cpu, int sd_flag, int flags)
{
    if (p->nr_cpus_allowed == 1)
        return cpu;
    if (sd_flag != SD_BALANCE_WAKE && sd_flag != SD_BALANCE_FORK)
        return cpu;
    rcu_read_lock();
    struct task_struct *curr = READ_ONCE(cpu_rq(cpu)->curr);
    if (curr && unlikely(rt_task(curr)) &&
        (curr->nr_cpus_allowed < 2 || curr->prio <= p->prio)) {
        int target = find_lowest_rq(p);
        if (target != -1)
            cpu = target;
    }
    rcu_read_unlock();
    return cpu;
}

// Locks a run queue on which task would run at once, with rq's lock held
// throughout (it may be dropped and retaken). nullptr when none was found.
static struct rq *find_lock_lowest_rq(struct task_struct *task, struct rq *rq)
{
    struct rq *lowest_rq = nullptr;
    for (int tries = 0; tries < RT_MAX_TRIES; tries++) {
        int cpu = find_lowest_rq(task);
        if (cpu == -1 || cpu == rq->cpu)
            break;
        lowest_rq = cpu_rq(cpu);
        if (double_lock_balance(rq, lowest_rq)) {
            // rq's lock was dropped: the task may have moved, run or slept.
            if (unlikely(task_rq(task) != rq ||
                         !cpumask_test_cpu(lowest_rq->cpu, tsk_cpus_allowed(task)) ||
                         task_running(rq, task) || !task->on_rq)) {
                double_unlock_balance(rq, lowest_rq);
                lowest_rq = nullptr;
                break;
            }
        }
        if (lowest_rq->rt.highest_prio.curr > task->prio)
            break;
        double_unlock_balance(rq, lowest_rq);
        lowest_rq = nullptr;
    }
    return lowest_rq;
}

static struct task_struct *pick_next_pushable_task(struct rq *rq)
{
    if (!has_pushable_tasks(rq))
        return nullptr;
    struct task_struct *p =
        plist_first_entry(&rq->rt.pushable_tasks, struct task_struct, pushable_tasks);
    BUG_ON((unsigned int)rq->cpu != task_cpu(p));
    BUG_ON(task_current(rq, p));
    BUG_ON(p->nr_cpus_allowed <= 1);
    BUG_ON(!p->on_rq);
    BUG_ON(!rt_task(p));
    return p;
}

// Moves the first pushable task to a CPU running something less urgent.
// Returns 1 when a task moved.
static int push_rt_task(struct rq *rq)
{
    if (!rq->rt.overloaded)
        return 0;
    struct task_struct *next_task = pick_next_pushable_task(rq);
    if (!next_task)
        return 0;
    int ret = 0;
retry:
    if (unlikely(next_task == rq->curr)) {
        WARN_ON(1);
        return 0;
    }
    // More urgent than the running task: it runs here next.
    if (unlikely(next_task->prio < rq->curr->prio)) {
        resched_task(rq->curr);
        return 0;
    }
    get_task_struct(next_task);
    struct rq *lowest_rq = find_lock_lowest_rq(next_task, rq);
    if (!lowest_rq) {
        // Other CPUs will pull it if it is still the first here.
        struct task_struct *task = pick_next_pushable_task(rq);
        if (task_cpu(next_task) == (unsigned int)rq->cpu && task == next_task)
            goto out;
        if (!task)
            goto out;
        put_task_struct(next_task);
        next_task = task;
        goto retry;
    }
    deactivate_task(rq, next_task, 0);
    set_task_cpu(next_task, lowest_rq->cpu);
    activate_task(lowest_rq, next_task, 0);
    ret = 1;
    resched_task(lowest_rq->curr);
    double_unlock_balance(rq, lowest_rq);
out:
    put_task_struct(next_task);
    return ret;
}

static void push_rt_tasks(struct rq *rq)
{
    while (push_rt_task(rq))
        ;
}

static int pull_rt_task(struct rq *this_rq)
{
    int this_cpu = this_rq->cpu, ret = 0;
    if (likely(!rt_overloaded(this_rq)))
        return 0;
    unsigned int cpu;
    for_each_cpu(cpu, &this_rq->rd->rto_mask) {
        if (cpu == (unsigned int)this_cpu)
            continue;
        struct rq *src_rq = cpu_rq(cpu);
        // Read without its lock: skip a CPU whose best pushable task cannot
        // beat this one.
        if (READ_ONCE(src_rq->rt.highest_prio.next) >= this_rq->rt.highest_prio.curr)
            continue;
        double_lock_balance(this_rq, src_rq);
        struct task_struct *p = nullptr;
        struct plist_node *node;
        plist_for_each(node, &src_rq->rt.pushable_tasks) {
            struct task_struct *t = container_of(node, struct task_struct, pushable_tasks);
            if (!task_running(src_rq, t) &&
                cpumask_test_cpu(this_cpu, tsk_cpus_allowed(t))) {
                p = t;
                break;
            }
        }
        if (p && p->prio < this_rq->rt.highest_prio.curr) {
            WARN_ON(p == src_rq->curr);
            WARN_ON(!p->on_rq);
            // More urgent than what runs there: it is about to run there.
            if (p->prio >= src_rq->curr->prio) {
                ret = 1;
                deactivate_task(src_rq, p, 0);
                set_task_cpu(p, this_cpu);
                activate_task(this_rq, p, 0);
            }
        }
        double_unlock_balance(this_rq, src_rq);
    }
    return ret;
}

static void pre_schedule_rt(struct rq *rq, struct task_struct *prev)
{
    if (rq->rt.highest_prio.curr > prev->prio && rt_overloaded(rq))
        pull_rt_task(rq);
}

static void post_schedule_rt(struct rq *rq)
{
    push_rt_tasks(rq);
}

static void task_woken_rt(struct rq *rq, struct task_struct *p)
{
    if (!task_running(rq, p) && !test_tsk_need_resched(rq->curr) && has_pushable_tasks(rq) &&
        p->nr_cpus_allowed > 1 && (dl_task(rq->curr) || rt_task(rq->curr)) &&
        (rq->curr->nr_cpus_allowed < 2 || rq->curr->prio <= p->prio))
        push_rt_tasks(rq);
}

static void set_cpus_allowed_rt(struct task_struct *p, const struct cpumask *new_mask)
{
    BUG_ON(!rt_task(p));
    if (!p->on_rq)
        return;
    int weight = (int)cpumask_weight(new_mask);
    // Only a change between one and several CPUs matters.
    if ((p->nr_cpus_allowed > 1) == (weight > 1))
        return;
    struct rq *rq = task_rq(p);
    if (weight <= 1) {
        if (!task_current(rq, p))
            dequeue_pushable_task(rq, p);
        BUG_ON(!rq->rt.rt_nr_migratory);
        rq->rt.rt_nr_migratory--;
    } else {
        if (!task_current(rq, p))
            enqueue_pushable_task(rq, p);
        rq->rt.rt_nr_migratory++;
    }
    update_rt_migration(&rq->rt);
}

static void rq_online_rt(struct rq *rq)
{
    if (rq->rt.overloaded)
        rt_set_overload(rq);
    if (scheduler_running)
        __enable_runtime(rq);
    cpupri_set(&rq->rd->cpupri, rq->cpu, rq->rt.highest_prio.curr);
}

static void rq_offline_rt(struct rq *rq)
{
    if (rq->rt.overloaded)
        rt_clear_overload(rq);
    if (scheduler_running)
        __disable_runtime(rq);
    cpupri_set(&rq->rd->cpupri, rq->cpu, CPUPRI_INVALID);
}

static void switched_from_rt(struct rq *rq, struct task_struct *p)
{
    if (!p->on_rq || rq->rt.rt_nr_running)
        return;
    if (pull_rt_task(rq))
        resched_task(rq->curr);
}

static void switched_to_rt(struct rq *rq, struct task_struct *p)
{
    if (!p->on_rq || rq->curr == p)
        return;
    if (rq->rt.overloaded && push_rt_task(rq) && rq != task_rq(p))
        return;
    if (p->prio < rq->curr->prio)
        resched_task(rq->curr);
}

static void prio_changed_rt(struct rq *rq, struct task_struct *p, int oldprio)
{
    if (!p->on_rq)
        return;
    if (rq->curr == p) {
        // Less urgent now: a more urgent task elsewhere may come here.
        if (oldprio < p->prio)
            pull_rt_task(rq);
        if (rq->rt.highest_prio.curr < p->prio && task_rq(p) == rq)
            resched_task(p);
    } else if (p->prio < rq->curr->prio) {
        resched_task(rq->curr);
    }
}

const struct sched_class rt_sched_class = {
    .next               = &fair_sched_class,
    .enqueue_task       = enqueue_task_rt,
    .dequeue_task       = dequeue_task_rt,
    .yield_task         = yield_task_rt,
    .check_preempt_curr = check_preempt_curr_rt,
    .pick_next_task     = pick_next_task_rt,
    .put_prev_task      = put_prev_task_rt,
    .select_task_rq     = select_task_rq_rt,
    .pre_schedule       = pre_schedule_rt,
    .post_schedule      = post_schedule_rt,
    .task_woken         = task_woken_rt,
    .set_cpus_allowed   = set_cpus_allowed_rt,
    .rq_online          = rq_online_rt,
    .rq_offline         = rq_offline_rt,
    .set_curr_task      = set_curr_task_rt,
    .task_tick          = task_tick_rt,
    .switched_from      = switched_from_rt,
    .switched_to        = switched_to_rt,
    .prio_changed       = prio_changed_rt,
    .get_rr_interval    = get_rr_interval_rt,
};

} // extern "C"

sched_detail::pause_point sched_detail::rt_handler_parsed_pause;
sched_detail::pause_point sched_detail::rt_handler_domain_pause;
