// The deadline class: earliest deadline first on each CPU, every task held
// to its reservation by a constant-bandwidth server, and tasks pushed and
// pulled between CPUs through the root domain's CPU deadline heap. Every
// operation runs with the run queue's raw lock held and interrupts off
// unless its comment says otherwise.
#include "sched.h"
#include <tovra/sched_clock.h>
#include "classes.h"
#include "cputimer.h"
#include <tovra/math64.h>
#include <tovra/printk.h>
#include <tovra/rcupdate.h>

extern "C" {

struct dl_bandwidth def_dl_bandwidth;

// Scratch masks for find_later_rq, one per CPU; used under the rq lock.
DEFINE_PER_CPU(struct cpumask, local_cpu_mask_dl);

// Test-only pause points: the replenishment callback before it locks the
// task's queue, and a dying task's cancel of that timer, each time it finds
// the callback running (waiting) and once done.
void (*dl_task_timer_hook)(struct task_struct *p);
void (*task_dead_dl_hook)(struct task_struct *p, bool waiting);

} // extern "C"

#define DL_MAX_TRIES 3

namespace {

inline struct task_struct *dl_task_of(struct sched_dl_entity *dl_se)
{
    return container_of(dl_se, struct task_struct, dl);
}

inline struct rq *rq_of_dl_rq(struct dl_rq *dl_rq)
{
    return container_of(dl_rq, struct rq, dl);
}

inline struct dl_rq *dl_rq_of_se(struct sched_dl_entity *dl_se)
{
    return &task_rq(dl_task_of(dl_se))->dl;
}

inline bool on_dl_rq(struct sched_dl_entity *dl_se)
{
    return !RB_EMPTY_NODE(&dl_se->rb_node);
}

inline bool dl_entity_preempt(const struct sched_dl_entity *a, const struct sched_dl_entity *b)
{
    return dl_time_before(a->deadline, b->deadline);
}

inline bool has_pushable_dl_tasks(struct rq *rq)
{
    return !RB_EMPTY_ROOT(&rq->dl.pushable_dl_tasks_root);
}

} // namespace

extern "C" {

static void push_dl_tasks(struct rq *rq);
static int pull_dl_task(struct rq *this_rq);
static void __sched_op check_preempt_curr_dl(struct rq *rq, struct task_struct *p, int flags);
static void __sched_op enqueue_task_dl(struct rq *rq, struct task_struct *p, int flags);

void init_dl_bandwidth(struct dl_bandwidth *dl_b, u64 period, u64 runtime)
{
    raw_spin_lock_init(&dl_b->dl_runtime_lock);
    dl_b->dl_period = period;
    dl_b->dl_runtime = runtime;
}

void init_dl_bw(struct dl_bw *dl_b)
{
    raw_spin_lock_init(&dl_b->lock);
    {
        raw_spin_guard g(&def_dl_bandwidth.dl_runtime_lock);
        if (global_rt_runtime() == RUNTIME_INF)
            dl_b->bw = ~0ULL;
        else
            dl_b->bw = to_ratio(global_rt_period(), global_rt_runtime());
    }
    dl_b->total_bw = 0;
}

void init_dl_rq(struct dl_rq *dl_rq, struct rq *rq)
{
    dl_rq->rb_root = RB_ROOT;
    dl_rq->rb_leftmost = nullptr;
    dl_rq->dl_nr_running = 0;
    dl_rq->earliest_dl.curr = dl_rq->earliest_dl.next = 0;
    dl_rq->dl_nr_migratory = 0;
    dl_rq->overloaded = 0;
    dl_rq->pushable_dl_tasks_root = RB_ROOT;
    dl_rq->pushable_dl_tasks_leftmost = nullptr;
}

void init_sched_dl_class(void)
{
    int cpu;
    for_each_possible_cpu(cpu)
        cpumask_clear(&per_cpu(local_cpu_mask_dl, cpu));
}

// ---- The replenishment timer ----

// Sets the timer up, or only cancels it if it is armed: a callback that runs
// meanwhile finds the task unthrottled and does nothing. Caller holds the
// task's run queue lock.
void init_dl_task_timer(struct sched_dl_entity *dl_se)
{
    struct hrtimer *timer = &dl_se->dl_timer;
    if (hrtimer_active(timer)) {
        hrtimer_try_to_cancel(timer);
        return;
    }
    hrtimer_init(timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
    timer->function = dl_task_timer;
    // In the hard interrupt: a replenishment must not wait for the softirq
    // thread, which the deadline tasks themselves may keep off the CPU.
    timer->irqsafe = 1;
}

// ---- Overload marks, pushable tree ----

static inline int dl_overloaded(struct rq *rq)
{
    return atomic_read(&rq->rd->dlo_count);
}

static void dl_set_overload(struct rq *rq)
{
    set_overload_mark(rq, &rq->rd->dlo_mask, &rq->rd->dlo_count);
}

static void dl_clear_overload(struct rq *rq)
{
    clear_overload_mark(rq, &rq->rd->dlo_mask, &rq->rd->dlo_count);
}

static void update_dl_migration(struct dl_rq *dl_rq)
{
    if (dl_rq->dl_nr_migratory && dl_rq->dl_nr_running > 1) {
        if (!dl_rq->overloaded) {
            dl_set_overload(rq_of_dl_rq(dl_rq));
            dl_rq->overloaded = 1;
        }
    } else if (dl_rq->overloaded) {
        dl_clear_overload(rq_of_dl_rq(dl_rq));
        dl_rq->overloaded = 0;
    }
}

static void enqueue_pushable_dl_task(struct rq *rq, struct task_struct *p)
{
    struct dl_rq *dl_rq = &rq->dl;
    BUG_ON(!RB_EMPTY_NODE(&p->pushable_dl_tasks));
    rb_insert_leftmost(&p->pushable_dl_tasks, &dl_rq->pushable_dl_tasks_root,
                       &dl_rq->pushable_dl_tasks_leftmost,
                       [](struct rb_node *a, struct rb_node *b) {
                           return dl_entity_preempt(
                               &rb_entry(a, struct task_struct, pushable_dl_tasks)->dl,
                               &rb_entry(b, struct task_struct, pushable_dl_tasks)->dl);
                       });
}

static void dequeue_pushable_dl_task(struct rq *rq, struct task_struct *p)
{
    struct dl_rq *dl_rq = &rq->dl;
    if (RB_EMPTY_NODE(&p->pushable_dl_tasks))
        return;
    rb_erase_leftmost(&p->pushable_dl_tasks, &dl_rq->pushable_dl_tasks_root,
                      &dl_rq->pushable_dl_tasks_leftmost);
    RB_CLEAR_NODE(&p->pushable_dl_tasks);
}

// ---- Earliest deadlines ----

// The earliest deadline among the queued tasks after the leftmost that
// another CPU could take (not running, allowed elsewhere); 0 when none.
static u64 next_deadline(struct rq *rq)
{
    struct rb_node *node = rq->dl.rb_leftmost;
    if (!node)
        return 0;
    for (node = rb_next(node); node; node = rb_next(node)) {
        struct task_struct *p = dl_task_of(rb_entry(node, struct sched_dl_entity, rb_node));
        if (!task_running(rq, p) && p->nr_cpus_allowed > 1 &&
            cpumask_test_cpu(rq->cpu, tsk_cpus_allowed(p)))
            return p->dl.deadline;
    }
    return 0;
}

static void inc_dl_deadline(struct dl_rq *dl_rq, u64 deadline)
{
    struct rq *rq = rq_of_dl_rq(dl_rq);
    if (dl_rq->earliest_dl.curr == 0 || dl_time_before(deadline, dl_rq->earliest_dl.curr)) {
        dl_rq->earliest_dl.next = dl_rq->earliest_dl.curr;
        dl_rq->earliest_dl.curr = deadline;
        cpudl_set(&rq->rd->cpudl, rq->cpu, deadline, 1);
    } else if (dl_rq->earliest_dl.next == 0 || dl_time_before(deadline, dl_rq->earliest_dl.next)) {
        dl_rq->earliest_dl.next = next_deadline(rq);
    }
}

static void dec_dl_deadline(struct dl_rq *dl_rq, u64 deadline)
{
    struct rq *rq = rq_of_dl_rq(dl_rq);
    if (dl_rq->dl_nr_running == 0) {
        dl_rq->earliest_dl.curr = 0;
        dl_rq->earliest_dl.next = 0;
        cpudl_set(&rq->rd->cpudl, rq->cpu, 0, 0);
    } else {
        struct sched_dl_entity *entry =
            rb_entry(dl_rq->rb_leftmost, struct sched_dl_entity, rb_node);
        dl_rq->earliest_dl.curr = entry->deadline;
        dl_rq->earliest_dl.next = next_deadline(rq);
        cpudl_set(&rq->rd->cpudl, rq->cpu, entry->deadline, 1);
    }
}

static void inc_dl_tasks(struct sched_dl_entity *dl_se, struct dl_rq *dl_rq)
{
    struct task_struct *p = dl_task_of(dl_se);
    WARN_ON(!dl_prio(p->prio));
    dl_rq->dl_nr_running++;
    inc_nr_running(rq_of_dl_rq(dl_rq));
    inc_dl_deadline(dl_rq, dl_se->deadline);
    if (p->nr_cpus_allowed > 1)
        dl_rq->dl_nr_migratory++;
    update_dl_migration(dl_rq);
}

static void dec_dl_tasks(struct sched_dl_entity *dl_se, struct dl_rq *dl_rq)
{
    struct task_struct *p = dl_task_of(dl_se);
    WARN_ON(!dl_prio(p->prio));
    WARN_ON(!dl_rq->dl_nr_running);
    dl_rq->dl_nr_running--;
    dec_nr_running(rq_of_dl_rq(dl_rq));
    dec_dl_deadline(dl_rq, dl_se->deadline);
    if (p->nr_cpus_allowed > 1)
        dl_rq->dl_nr_migratory--;
    update_dl_migration(dl_rq);
}

// Equal deadlines go after the ones already queued.
static void __enqueue_dl_entity(struct sched_dl_entity *dl_se)
{
    struct dl_rq *dl_rq = dl_rq_of_se(dl_se);
    BUG_ON(!RB_EMPTY_NODE(&dl_se->rb_node));
    rb_insert_leftmost(&dl_se->rb_node, &dl_rq->rb_root, &dl_rq->rb_leftmost,
                       [](struct rb_node *a, struct rb_node *b) {
                           return dl_time_before(
                               rb_entry(a, struct sched_dl_entity, rb_node)->deadline,
                               rb_entry(b, struct sched_dl_entity, rb_node)->deadline);
                       });
    inc_dl_tasks(dl_se, dl_rq);
}

static void __dequeue_dl_entity(struct sched_dl_entity *dl_se)
{
    struct dl_rq *dl_rq = dl_rq_of_se(dl_se);
    if (RB_EMPTY_NODE(&dl_se->rb_node))
        return;
    rb_erase_leftmost(&dl_se->rb_node, &dl_rq->rb_root, &dl_rq->rb_leftmost);
    RB_CLEAR_NODE(&dl_se->rb_node);
    dec_dl_tasks(dl_se, dl_rq);
}

// ---- The constant-bandwidth server ----

static inline void setup_new_dl_entity(struct sched_dl_entity *dl_se,
                                       struct sched_dl_entity *pi_se)
{
    struct rq *rq = task_rq(dl_task_of(dl_se));
    WARN_ON(!dl_se->dl_new || dl_se->dl_throttled);
    dl_se->deadline = rq->clock + pi_se->dl_deadline;
    dl_se->runtime = (s64)pi_se->dl_runtime;
    dl_se->dl_new = 0;
}

// A new instance with the same parameters; an overrun of several instances
// is paid back from the following ones.
static void replenish_dl_entity(struct sched_dl_entity *dl_se, struct sched_dl_entity *pi_se)
{
    static bool lag_once;
    struct rq *rq = task_rq(dl_task_of(dl_se));
    BUG_ON(pi_se->dl_runtime == 0);
    // A task boosted into the class has no parameters of its own.
    if (dl_se->dl_deadline == 0) {
        dl_se->deadline = rq->clock + pi_se->dl_deadline;
        dl_se->runtime = (s64)pi_se->dl_runtime;
    }
    while (dl_se->runtime <= 0) {
        dl_se->deadline += pi_se->dl_period;
        dl_se->runtime += (s64)pi_se->dl_runtime;
    }
    if (dl_time_before(dl_se->deadline, rq->clock)) {
        if (!lag_once) {
            lag_once = true;
            printk_sched("sched: DL replenish lagged to much\n");
        }
        dl_se->deadline = rq->clock + pi_se->dl_deadline;
        dl_se->runtime = (s64)pi_se->dl_runtime;
    }
}

static bool dl_entity_overflow(struct sched_dl_entity *dl_se, struct sched_dl_entity *pi_se, u64 t)
{
    return dl_arith::entity_overflow(pi_se->dl_runtime, pi_se->dl_period, dl_se->runtime,
                                     dl_se->deadline, t);
}

// A waking task keeps its instance only while it can still meet the old
// deadline at the reserved rate.
static void update_dl_entity(struct sched_dl_entity *dl_se, struct sched_dl_entity *pi_se)
{
    struct rq *rq = task_rq(dl_task_of(dl_se));
    if (dl_se->dl_new) {
        setup_new_dl_entity(dl_se, pi_se);
        return;
    }
    if (dl_time_before(dl_se->deadline, rq->clock) ||
        dl_entity_overflow(dl_se, pi_se, rq->clock)) {
        dl_se->deadline = rq->clock + pi_se->dl_deadline;
        dl_se->runtime = (s64)pi_se->dl_runtime;
    }
}

// Arms the replenishment timer at the deadline. Returns whether it is armed:
// a deadline that already passed (at microsecond granularity) is not.
static int start_dl_timer(struct sched_dl_entity *dl_se, bool boosted)
{
    struct rq *rq = task_rq(dl_task_of(dl_se));
    struct hrtimer *timer = &dl_se->dl_timer;
    if (boosted)
        return 0;
    // The deadline is on the run queue clock; the timer runs on its own.
    ktime_t now = hrtimer_cb_get_time(timer);
    ktime_t act = ns_to_ktime((s64)dl_se->deadline + (ktime_to_ns(now) - (s64)rq->clock));
    if (ktime_us_delta(act, now) < 0)
        return 0;
    hrtimer_set_expires(timer, act);
    ktime_t soft = hrtimer_get_softexpires(timer);
    ktime_t hard = hrtimer_get_expires(timer);
    unsigned long range = (unsigned long)ktime_to_ns(ktime_sub(hard, soft));
    __hrtimer_start_range_ns(timer, soft, range, HRTIMER_MODE_ABS, 0);
    return hrtimer_active(timer);
}

static void enqueue_dl_entity(struct sched_dl_entity *dl_se, struct sched_dl_entity *pi_se,
                              int flags)
{
    BUG_ON(on_dl_rq(dl_se));
    if (dl_se->dl_new || (flags & ENQUEUE_WAKEUP))
        update_dl_entity(dl_se, pi_se);
    else if (flags & ENQUEUE_REPLENISH)
        replenish_dl_entity(dl_se, pi_se);
    __enqueue_dl_entity(dl_se);
}

static void dequeue_dl_entity(struct sched_dl_entity *dl_se)
{
    __dequeue_dl_entity(dl_se);
}

static void __sched_op enqueue_task_dl(struct rq *rq, struct task_struct *p, int flags)
{
    struct task_struct *pi_task = rt_mutex_get_top_task(p);
    struct sched_dl_entity *pi_se = &p->dl;
    // A boosted task runs with its top waiter's parameters.
    if (p->dl.dl_boosted && pi_task && dl_prio(pi_task->normal_prio)) {
        pi_se = &pi_task->dl;
    } else if (!dl_prio(p->normal_prio) && (flags & ENQUEUE_REPLENISH)) {
        // The waiter that lent its parameters has gone and the deboost is
        // on its way: a task with no parameters of its own is not
        // replenished; it returns to its own class in a moment. It is on
        // no queue meanwhile, so whoever deboosts it must not be preempted
        // first (rt_mutex_handoff).
        return;
    }
    // Throttled: the timer will queue it.
    if (p->dl.dl_throttled)
        return;
    enqueue_dl_entity(&p->dl, pi_se, flags);
    if (!task_current(rq, p) && p->nr_cpus_allowed > 1)
        enqueue_pushable_dl_task(rq, p);
}

static void __dequeue_task_dl(struct rq *rq, struct task_struct *p, int flags)
{
    dequeue_dl_entity(&p->dl);
    dequeue_pushable_dl_task(rq, p);
}

static void __sched_op dequeue_task_dl(struct rq *rq, struct task_struct *p, int flags)
{
    update_curr_dl(rq);
    __dequeue_task_dl(rq, p, flags);
}

// The run time is used up, or the deadline passed: running past the
// deadline is paid from the next instance.
static int dl_runtime_exceeded(struct rq *rq, struct sched_dl_entity *dl_se)
{
    int dmiss = dl_time_before(dl_se->deadline, rq->clock);
    int rorun = dl_se->runtime <= 0;
    if (!rorun && !dmiss)
        return 0;
    if (dmiss) {
        dl_se->runtime = rorun ? dl_se->runtime : 0;
        dl_se->runtime -= (s64)(rq->clock - dl_se->deadline);
    }
    return 1;
}

void update_curr_dl(struct rq *rq)
{
    struct task_struct *curr = rq->curr;
    struct sched_dl_entity *dl_se = &curr->dl;
    if (!dl_task(curr) || !on_dl_rq(dl_se))
        return;
    s64 delta = (s64)(rq->clock_task - curr->se.exec_start);
    if (delta < 0)
        delta = 0;
    u64 delta_exec = (u64)delta;
    curr->se.sum_exec_runtime += delta_exec;
    account_group_exec_runtime(curr, delta_exec);
    cpuacct_charge_rq(curr, cpu_of(rq), delta_exec);
    curr->se.exec_start = rq->clock_task;
    sched_rt_avg_update(rq, delta_exec);

    dl_se->runtime -= (s64)delta_exec;
    if (dl_runtime_exceeded(rq, dl_se)) {
        __dequeue_task_dl(rq, curr, 0);
        if (likely(start_dl_timer(dl_se, dl_se->dl_boosted)))
            dl_se->dl_throttled = 1;
        else
            enqueue_task_dl(rq, curr, ENQUEUE_REPLENISH);
        if (!is_leftmost(curr, &rq->dl))
            resched_task(curr);
    }

    // Deadline tasks share the real-time bandwidth.
    if (rt_bandwidth_enabled()) {
        struct rt_rq *rt_rq = &rq->rt;
        raw_spin_guard g(&rt_rq->rt_runtime_lock);
        if (sched_rt_bandwidth_account(rt_rq))
            rt_rq->rt_time += rt_bandwidth_charge(delta_exec);
    }
}

// The replenishment timer's work, with the task's run queue locked.
static void dl_task_timer_locked(struct rq *rq, struct task_struct *p)
{
    struct sched_dl_entity *dl_se = &p->dl;
    // A policy change or new parameters in between (which clear the
    // throttle): nothing to do. A task that yielded is throttled with dl_new
    // set and starts a new instance here.
    if (!dl_task(p) || !dl_se->dl_throttled)
        return;
    sched_clock_tick();
    update_rq_clock(rq);
    // The expiry was converted once, when armed, from a queue clock that
    // may run ahead of the timer's (an unstable counter lets it lead by up
    // to a tick): early by the queue clock, the timer goes again for the
    // rest, converted afresh.
    if (dl_time_before(rq->clock, dl_se->deadline) && start_dl_timer(dl_se, dl_se->dl_boosted))
        return;
    dl_se->dl_throttled = 0;
    if (p->on_rq) {
        enqueue_task_dl(rq, p, ENQUEUE_REPLENISH);
        if (task_has_dl_policy(rq->curr))
            check_preempt_curr_dl(rq, p, 0);
        else
            resched_task(rq->curr);
        if (has_pushable_dl_tasks(rq))
            push_dl_task(rq);
    }
}

// The timer's callback, in the hard interrupt: locks the task's current
// run queue itself. It never restarts the timer.
enum hrtimer_restart dl_task_timer(struct hrtimer *timer)
{
    struct sched_dl_entity *dl_se = container_of(timer, struct sched_dl_entity, dl_timer);
    struct task_struct *p = dl_task_of(dl_se);
    unsigned long flags;
    if (unlikely(dl_task_timer_hook))
        dl_task_timer_hook(p);
    struct rq *rq = task_rq_lock(p, &flags);
    dl_task_timer_locked(rq, p);
    task_rq_unlock(rq, p, &flags);
    return HRTIMER_NORESTART;
}

// ---- Class operations ----

bool is_leftmost(struct task_struct *p, struct dl_rq *dl_rq)
{
    return dl_rq->rb_leftmost == &p->dl.rb_node;
}

static void yield_task_dl(struct rq *rq)
{
    struct task_struct *p = rq->curr;
    // The rest of the instance is given up; the timer starts a new one.
    if (p->dl.runtime > 0) {
        rq->curr->dl.dl_new = 1;
        p->dl.runtime = 0;
    }
    update_curr_dl(rq);
}

static void check_preempt_equal_dl(struct rq *rq, struct task_struct *p)
{
    if (rq->curr->nr_cpus_allowed == 1 || cpudl_find(&rq->rd->cpudl, rq->curr, nullptr) == -1)
        return;
    if (p->nr_cpus_allowed != 1 && cpudl_find(&rq->rd->cpudl, p, nullptr) != -1)
        return;
    resched_task(rq->curr);
}

static void __sched_op check_preempt_curr_dl(struct rq *rq, struct task_struct *p, int flags)
{
    if (dl_entity_preempt(&p->dl, &rq->curr->dl)) {
        resched_task(rq->curr);
        return;
    }
    // Equal deadlines: the running task is pushed only if it can go and p cannot.
    if (p->dl.deadline == rq->curr->dl.deadline && !test_tsk_need_resched(rq->curr))
        check_preempt_equal_dl(rq, p);
}

// The high-resolution tick for the end of the run time, unless only a
// sliver of it was used.
static void start_hrtick_dl(struct rq *rq, struct task_struct *p)
{
    s64 delta = (s64)p->dl.dl_runtime - p->dl.runtime;
    if (delta > 10000)
        hrtick_start(rq, (u64)p->dl.runtime);
}

static struct task_struct *__sched_op pick_next_task_dl(struct rq *rq)
{
    struct dl_rq *dl_rq = &rq->dl;
    if (unlikely(!dl_rq->dl_nr_running))
        return nullptr;
    BUG_ON(!dl_rq->rb_leftmost);
    struct sched_dl_entity *dl_se = rb_entry(dl_rq->rb_leftmost, struct sched_dl_entity, rb_node);
    struct task_struct *p = dl_task_of(dl_se);
    p->se.exec_start = rq->clock_task;
    dequeue_pushable_dl_task(rq, p);
    if (hrtick_enabled(rq))
        start_hrtick_dl(rq, p);
    rq->post_schedule = has_pushable_dl_tasks(rq);
    return p;
}

static void __sched_op put_prev_task_dl(struct rq *rq, struct task_struct *p)
{
    update_curr_dl(rq);
    if (on_dl_rq(&p->dl) && p->nr_cpus_allowed > 1)
        enqueue_pushable_dl_task(rq, p);
}

static void set_curr_task_dl(struct rq *rq)
{
    struct task_struct *p = rq->curr;
    p->se.exec_start = rq->clock_task;
    dequeue_pushable_dl_task(rq, p);
}

static void task_tick_dl(struct rq *rq, struct task_struct *p, int queued)
{
    update_curr_dl(rq);
    if (hrtick_enabled(rq) && queued && p->dl.runtime > 0)
        start_hrtick_dl(rq, p);
}

static void task_fork_dl(struct task_struct *p)
{
    // A deadline task cannot fork (sched_fork refuses it).
}

// Runs without a run queue lock.
static void task_dead_dl(struct task_struct *p)
{
    struct dl_bw *dl_b = dl_bw_of(task_cpu(p));
    {
        raw_spin_guard_irqsave g(&dl_b->lock);
        dl_b->total_bw = dl_admission::released(dl_b->total_bw, p->dl.dl_bw);
    }
    // A callback that already runs is waited for: it still uses the task,
    // may arm the timer again, and the task's last reference may go as soon
    // as this returns. The timer runs in the hard interrupt, so the wait
    // spins and never sleeps.
    while (hrtimer_try_to_cancel(&p->dl.dl_timer) < 0) {
        if (unlikely(task_dead_dl_hook))
            task_dead_dl_hook(p, true);
        cpu_relax();
    }
    if (unlikely(task_dead_dl_hook))
        task_dead_dl_hook(p, false);
}

// ---- Placement, pushing and pulling ----

static int find_later_rq(struct task_struct *task)
{
    struct cpumask *later_mask = this_cpu_ptr(&local_cpu_mask_dl);
    int this_cpu = smp_processor_id();
    int cpu = task_cpu(task);
    if (task->nr_cpus_allowed == 1)
        return -1;
    int best_cpu = cpudl_find(&task_rq(task)->rd->cpudl, task, later_mask);
    if (best_cpu == -1)
        return -1;
    if (cpumask_test_cpu(cpu, later_mask))
        return cpu;
    if (!cpumask_test_cpu(this_cpu, later_mask))
        this_cpu = -1;
    // Otherwise the nearest cache: this CPU (the waker's) or the heap's best
    // CPU within a wake-affine domain of the task's CPU.
    rcu_read_lock();
    struct sched_domain *sd;
    for_each_domain(cpu, sd) {
        if (!(sd->flags & SD_WAKE_AFFINE))
            continue;
        if (this_cpu != -1 && cpumask_test_cpu(this_cpu, sched_domain_span(sd))) {
            rcu_read_unlock();
            return this_cpu;
        }
        if (best_cpu < (int)nr_cpu_ids && cpumask_test_cpu(best_cpu, sched_domain_span(sd))) {
            rcu_read_unlock();
            return best_cpu;
        }
    }
    rcu_read_unlock();
    if (this_cpu != -1)
        return this_cpu;
    cpu = (int)cpumask_any(later_mask);
    return cpu < (int)nr_cpu_ids ? cpu : -1;
}

// Runs on the waking path without the run queue's lock.
static int select_task_rq_dl(struct task_struct *p, int cpu, int sd_flag, int flags)
{
    if (sd_flag != SD_BALANCE_WAKE && sd_flag != SD_BALANCE_FORK)
        return cpu;
    rcu_read_lock();
    struct task_struct *curr = READ_ONCE(cpu_rq(cpu)->curr);
    if (curr && unlikely(dl_task(curr)) && p->nr_cpus_allowed > 1 &&
        (curr->nr_cpus_allowed < 2 || !dl_entity_preempt(&p->dl, &curr->dl))) {
        int target = find_later_rq(p);
        if (target != -1)
            cpu = target;
    }
    rcu_read_unlock();
    return cpu;
}

static struct rq *find_lock_later_rq(struct task_struct *task, struct rq *rq)
{
    struct rq *later_rq = nullptr;
    for (int tries = 0; tries < DL_MAX_TRIES; tries++) {
        int cpu = find_later_rq(task);
        if (cpu == -1 || cpu == rq->cpu)
            break;
        later_rq = cpu_rq(cpu);
        if (double_lock_balance(rq, later_rq)) {
            if (unlikely(task_rq(task) != rq ||
                         !cpumask_test_cpu(later_rq->cpu, tsk_cpus_allowed(task)) ||
                         task_running(rq, task) || !task->on_rq)) {
                double_unlock_balance(rq, later_rq);
                later_rq = nullptr;
                break;
            }
        }
        if (!later_rq->dl.dl_nr_running ||
            dl_time_before(task->dl.deadline, later_rq->dl.earliest_dl.curr))
            break;
        double_unlock_balance(rq, later_rq);
        later_rq = nullptr;
    }
    return later_rq;
}

static struct task_struct *pick_next_pushable_dl_task(struct rq *rq)
{
    if (!has_pushable_dl_tasks(rq))
        return nullptr;
    struct task_struct *p =
        rb_entry(rq->dl.pushable_dl_tasks_leftmost, struct task_struct, pushable_dl_tasks);
    BUG_ON((unsigned int)rq->cpu != task_cpu(p));
    BUG_ON(task_current(rq, p));
    BUG_ON(p->nr_cpus_allowed <= 1);
    BUG_ON(!p->on_rq);
    BUG_ON(!dl_task(p));
    return p;
}

// Returns 1 whenever it got past the first checks, so that the push loop
// goes on until the tree is empty or the CPU is no longer overloaded.
int push_dl_task(struct rq *rq)
{
    if (!rq->dl.overloaded)
        return 0;
    struct task_struct *next_task = pick_next_pushable_dl_task(rq);
    if (!next_task)
        return 0;
    int ret = 0;
retry:
    if (unlikely(next_task == rq->curr)) {
        WARN_ON(1);
        return 0;
    }
    if (dl_task(rq->curr) && dl_time_before(next_task->dl.deadline, rq->curr->dl.deadline) &&
        rq->curr->nr_cpus_allowed > 1) {
        resched_task(rq->curr);
        return 0;
    }
    get_task_struct(next_task);
    struct rq *later_rq = find_lock_later_rq(next_task, rq);
    if (!later_rq) {
        struct task_struct *task = pick_next_pushable_dl_task(rq);
        if (task_cpu(next_task) == (unsigned int)rq->cpu && task == next_task) {
            // Other CPUs will pull it.
            dequeue_pushable_dl_task(rq, next_task);
            goto out;
        }
        if (!task)
            goto out;
        put_task_struct(next_task);
        next_task = task;
        goto retry;
    }
    deactivate_task(rq, next_task, 0);
    set_task_cpu(next_task, later_rq->cpu);
    activate_task(later_rq, next_task, 0);
    resched_task(later_rq->curr);
    double_unlock_balance(rq, later_rq);
out:
    put_task_struct(next_task);
    ret = 1;
    return ret;
}

static void push_dl_tasks(struct rq *rq)
{
    while (push_dl_task(rq))
        ;
}

// The first task after the leftmost that could run on cpu.
static struct task_struct *pick_next_earliest_dl_task(struct rq *rq, int cpu)
{
    struct rb_node *node = rq->dl.rb_leftmost;
    for (node = node ? rb_next(node) : nullptr; node; node = rb_next(node)) {
        struct task_struct *p = dl_task_of(rb_entry(node, struct sched_dl_entity, rb_node));
        if (!task_running(rq, p) && cpumask_test_cpu(cpu, tsk_cpus_allowed(p)) &&
            p->nr_cpus_allowed > 1)
            return p;
    }
    return nullptr;
}

static int pull_dl_task(struct rq *this_rq)
{
    int this_cpu = this_rq->cpu, ret = 0;
    u64 dmin = ~0ULL;
    bool have_bound = false;
    if (likely(!dl_overloaded(this_rq)))
        return 0;
    unsigned int cpu;
    for_each_cpu(cpu, &this_rq->rd->dlo_mask) {
        if (cpu == (unsigned int)this_cpu)
            continue;
        struct rq *src_rq = cpu_rq(cpu);
        if (this_rq->dl.dl_nr_running &&
            dl_time_before(this_rq->dl.earliest_dl.curr, READ_ONCE(src_rq->dl.earliest_dl.next)))
            continue;
        double_lock_balance(this_rq, src_rq);
        if (src_rq->dl.dl_nr_running > 1) {
            struct task_struct *p = pick_next_earliest_dl_task(src_rq, this_cpu);
            if (p && (!have_bound || dl_time_before(p->dl.deadline, dmin)) &&
                (!this_rq->dl.dl_nr_running ||
                 dl_time_before(p->dl.deadline, this_rq->dl.earliest_dl.curr))) {
                WARN_ON(p == src_rq->curr);
                WARN_ON(!p->on_rq);
                // Earlier than what runs there: it is about to run there.
                if (!dl_time_before(p->dl.deadline, src_rq->curr->dl.deadline)) {
                    ret = 1;
                    deactivate_task(src_rq, p, 0);
                    set_task_cpu(p, this_cpu);
                    activate_task(this_rq, p, 0);
                    dmin = p->dl.deadline;
                    have_bound = true;
                }
            }
        }
        double_unlock_balance(this_rq, src_rq);
    }
    return ret;
}

static void pre_schedule_dl(struct rq *rq, struct task_struct *prev)
{
    if (dl_task(prev))
        pull_dl_task(rq);
}

static void post_schedule_dl(struct rq *rq)
{
    push_dl_tasks(rq);
}

static void task_woken_dl(struct rq *rq, struct task_struct *p)
{
    if (!task_running(rq, p) && !test_tsk_need_resched(rq->curr) && has_pushable_dl_tasks(rq) &&
        p->nr_cpus_allowed > 1 && dl_task(rq->curr) &&
        (rq->curr->nr_cpus_allowed < 2 || dl_entity_preempt(&rq->curr->dl, &p->dl)))
        push_dl_tasks(rq);
}

static void set_cpus_allowed_dl(struct task_struct *p, const struct cpumask *new_mask)
{
    BUG_ON(!dl_task(p));
    if (!on_dl_rq(&p->dl))
        return;
    int weight = (int)cpumask_weight(new_mask);
    if ((p->nr_cpus_allowed > 1) == (weight > 1))
        return;
    struct rq *rq = task_rq(p);
    if (weight <= 1) {
        if (!task_current(rq, p))
            dequeue_pushable_dl_task(rq, p);
        BUG_ON(!rq->dl.dl_nr_migratory);
        rq->dl.dl_nr_migratory--;
    } else {
        if (!task_current(rq, p))
            enqueue_pushable_dl_task(rq, p);
        rq->dl.dl_nr_migratory++;
    }
    update_dl_migration(&rq->dl);
}

static void rq_online_dl(struct rq *rq)
{
    if (rq->dl.overloaded)
        dl_set_overload(rq);
    if (rq->dl.dl_nr_running > 0)
        cpudl_set(&rq->rd->cpudl, rq->cpu, rq->dl.earliest_dl.curr, 1);
}

static void rq_offline_dl(struct rq *rq)
{
    if (rq->dl.overloaded)
        dl_clear_overload(rq);
    cpudl_set(&rq->rd->cpudl, rq->cpu, 0, 0);
}

static void switched_from_dl(struct rq *rq, struct task_struct *p)
{
    if (hrtimer_active(&p->dl.dl_timer) && !dl_policy(p->policy))
        hrtimer_try_to_cancel(&p->dl.dl_timer);
    if (!rq->dl.dl_nr_running)
        pull_dl_task(rq);
}

static void switched_to_dl(struct rq *rq, struct task_struct *p)
{
    if (unlikely(p->dl.dl_throttled))
        return;
    if (p->on_rq || rq->curr != p) {
        if (rq->dl.overloaded && push_dl_task(rq) && rq != task_rq(p))
            return;
        if (task_has_dl_policy(rq->curr))
            check_preempt_curr_dl(rq, p, 0);
    }
}

static void prio_changed_dl(struct rq *rq, struct task_struct *p, int oldprio)
{
    if (p->on_rq || rq->curr == p) {
        if (!rq->dl.overloaded)
            pull_dl_task(rq);
        if (task_rq(p) == rq && rq->curr == p &&
            dl_time_before(rq->dl.earliest_dl.curr, p->dl.deadline))
            resched_task(p);
    } else {
        switched_to_dl(rq, p);
    }
}

const struct sched_class dl_sched_class = {
    .next               = &rt_sched_class,
    .enqueue_task       = enqueue_task_dl,
    .dequeue_task       = dequeue_task_dl,
    .yield_task         = yield_task_dl,
    .check_preempt_curr = check_preempt_curr_dl,
    .pick_next_task     = pick_next_task_dl,
    .put_prev_task      = put_prev_task_dl,
    .select_task_rq     = select_task_rq_dl,
    .pre_schedule       = pre_schedule_dl,
    .post_schedule      = post_schedule_dl,
    .task_woken         = task_woken_dl,
    .set_cpus_allowed   = set_cpus_allowed_dl,
    .rq_online          = rq_online_dl,
    .rq_offline         = rq_offline_dl,
    .set_curr_task      = set_curr_task_dl,
    .task_tick          = task_tick_dl,
    .task_fork          = task_fork_dl,
    .task_dead          = task_dead_dl,
    .switched_from      = switched_from_dl,
    .switched_to        = switched_to_dl,
    .prio_changed       = prio_changed_dl,
};

} // extern "C"
