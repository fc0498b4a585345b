#pragma once
// The scheduler's internal interface: the per-CPU run queue, the class
// operations table and the helpers every class shares. The class run queues
// and entities live in the classes' own headers (fair.h, rt.h, deadline.h).
#include <tovra/sched.h>
#include <tovra/spinlock.h>
#include <tovra/cpumask.h>
#include <tovra/percpu.h>
#include <tovra/llist.h>
#include <tovra/list.h>
#include <tovra/atomic.h>
#include <tovra/sched_avg.h>
#include <tovra/load_weight.h>
#include <tovra/jiffies.h>
#include <tovra/hrtimer.h>
#include "loadavg.h"
#include "fair.h"
#include "rt.h"
#include "deadline.h"
#include "cpupri.h"
#include "cpudeadline.h"

// Functions that sleep on behalf of their caller: wait-channel reports and
// stack traces skip them (in_sched_functions).
#define __sched __attribute__((__section__(".sched.text")))

struct sched_domain;
struct mm_struct;

// The root domain: the CPUs that balance real-time and deadline tasks among
// themselves. FIXME(#13): the scheduling domains build one per partition;
// until then every queue is attached to def_root_domain.
struct root_domain {
    atomic_t refcount;
    atomic_t rto_count;            // CPUs with more real-time tasks than they run
    struct cpumask span;           // the CPUs of the domain
    struct cpumask online;         // of those, the ones whose queue is online
    struct cpumask dlo_mask;       // CPUs with pushable deadline tasks
    atomic_t dlo_count;
    struct dl_bw dl_bw;            // admitted deadline bandwidth (own lock)
    struct cpudl cpudl;            // earliest deadline per CPU
    struct cpumask rto_mask;       // CPUs with pushable real-time tasks
    struct cpupri cpupri;          // real-time level per CPU
};

// One per possible CPU. Everything is guarded by `lock` (a raw spinlock,
// always taken with interrupts off) unless its comment says otherwise.
struct rq {
    raw_spinlock_t lock;
    unsigned int nr_running;       // runnable tasks of all classes, the running one included
    unsigned long cpu_load[CPU_LOAD_NR_IDX];
    unsigned long last_load_update_tick;
    u64 nohz_stamp;
    unsigned long nohz_flags;
    int skip_clock_update;         // > 0: the next update_rq_clock is skipped
    struct load_weight load;       // fair entities queued at the top level
    unsigned long nr_load_updates;
    u64 nr_switches;

    struct cfs_rq cfs;
    struct rt_rq rt;
    struct dl_rq dl;
    struct list_head leaf_cfs_rq_list;

    // Wraps below zero on one CPU; only the sum over CPUs means anything.
    unsigned long nr_uninterruptible;

    struct task_struct *curr, *idle, *stop;
    unsigned long next_balance;
    struct mm_struct *prev_mm;     // borrowed by a kernel thread that just left; dropped after the switch

    u64 clock;                     // ns, from sched_clock_cpu
    u64 clock_task;                // advances with clock; the base of run-time accounting

    atomic_t nr_iowait;            // atomic: dropped by tasks that woke elsewhere

    struct root_domain *rd;
    struct sched_domain *sd;
    unsigned long cpu_power;       // SCHED_POWER_SCALE = one full CPU
    unsigned char idle_balance;
    int post_schedule;             // a class asked for its post_schedule hook
    int active_balance;
    int push_cpu;
    struct cpu_stop_work *active_balance_work;
    int cpu;
    int online;

    struct list_head cfs_tasks;
    u64 rt_avg;
    u64 age_stamp;
    u64 idle_stamp;                // 0 while not idle
    u64 avg_idle;
    u64 max_idle_balance_cost;
    u64 prev_steal_time;

    unsigned long calc_load_update;
    long calc_load_active;

    // The high-resolution tick (scheduler feature HRTICK). FIXME(#13):
    // hrtick_csd, the cross-CPU call that arms another CPU's timer.
    int hrtick_csd_pending;
    struct hrtimer hrtick_timer;

    struct llist_head wake_list;   // lock-free: remote wake-ups for this CPU
    struct sched_avg avg;
};

#define SCHED_POWER_SCALE 1024UL

// Bits of rq->nohz_flags (atomic bit operations: other CPUs kick).
enum : unsigned int {
    NOHZ_TICK_STOPPED,    // the CPU is in the tickless-idle balancing set
    NOHZ_BALANCE_KICK,    // asked to balance for the tickless-idle CPUs
};
#define nohz_flags(cpu) (&cpu_rq(cpu)->nohz_flags)

// The class operations. Every slot but `next` may be empty; callers skip
// empty slots. Unless said otherwise the queue lock is held.
struct sched_class {
    const struct sched_class *next;
    void (*enqueue_task)(struct rq *rq, struct task_struct *p, int flags);
    void (*dequeue_task)(struct rq *rq, struct task_struct *p, int flags);
    void (*yield_task)(struct rq *rq);
    bool (*yield_to_task)(struct rq *rq, struct task_struct *p, bool preempt);
    void (*check_preempt_curr)(struct rq *rq, struct task_struct *p, int flags);
    // Makes the returned task the class's current one; nullptr: none runnable.
    struct task_struct *(*pick_next_task)(struct rq *rq);
    void (*put_prev_task)(struct rq *rq, struct task_struct *p);
    // pi_lock held, the queue lock not.
    int (*select_task_rq)(struct task_struct *p, int cpu, int sd_flag, int flags);
    void (*migrate_task_rq)(struct task_struct *p, int next_cpu);
    void (*pre_schedule)(struct rq *rq, struct task_struct *prev);
    void (*post_schedule)(struct rq *rq);
    void (*task_waking)(struct task_struct *p);
    void (*task_woken)(struct rq *rq, struct task_struct *p);
    void (*set_cpus_allowed)(struct task_struct *p, const struct cpumask *newmask);
    void (*rq_online)(struct rq *rq);
    void (*rq_offline)(struct rq *rq);
    void (*set_curr_task)(struct rq *rq);
    void (*task_tick)(struct rq *rq, struct task_struct *p, int queued);
    void (*task_fork)(struct task_struct *p);
    void (*task_dead)(struct task_struct *p);
    void (*switched_from)(struct rq *rq, struct task_struct *p);
    void (*switched_to)(struct rq *rq, struct task_struct *p);
    void (*prio_changed)(struct rq *rq, struct task_struct *p, int oldprio);
    unsigned int (*get_rr_interval)(struct rq *rq, struct task_struct *p);
    void (*task_move_group)(struct task_struct *p, int on_rq);
};

// Enqueue flags.
#define ENQUEUE_WAKEUP  1
#define ENQUEUE_HEAD    2
#define ENQUEUE_WAKING  4
// Dequeue flags.
#define DEQUEUE_SLEEP   1
// Wake flags.
#define WF_SYNC         0x01
#define WF_FORK         0x02
#define WF_LOCK_SLEEPER 0x08
// Domain balance flags handed to select_task_rq.
#define SD_BALANCE_EXEC 0x0004
#define SD_BALANCE_FORK 0x0008
#define SD_BALANCE_WAKE 0x0010

// Scheduler features: bits of sysctl_sched_features.
enum : unsigned int {
    __SCHED_FEAT_PREEMPT_LAZY,
    __SCHED_FEAT_HRTICK,
    __SCHED_FEAT_TTWU_QUEUE,
    __SCHED_FEAT_DOUBLE_TICK,
    __SCHED_FEAT_NR,
};
#define sched_feat(x) (!!(sysctl_sched_features & (1U << __SCHED_FEAT_##x)))

// The smallest-footprint interval an idle balance is worth, ns.
#define SCHED_MIGRATION_COST 500000ULL

extern "C" {
DECLARE_PER_CPU_SHARED_ALIGNED(struct rq, runqueues);

extern const struct sched_class stop_sched_class;
extern const struct sched_class dl_sched_class;
extern const struct sched_class rt_sched_class;
extern const struct sched_class fair_sched_class;
extern const struct sched_class idle_sched_class;

extern unsigned int sysctl_sched_features;
extern unsigned int sysctl_sched_migration_cost;
extern unsigned int sysctl_sched_time_avg;
extern int scheduler_running;
extern struct root_domain def_root_domain;

// Queue clock: advances by sched_clock_cpu of the queue's CPU.
void update_rq_clock(struct rq *rq);
// The class operation after the queue clock; nothing else counted.
void enqueue_task(struct rq *rq, struct task_struct *p, int flags);
void dequeue_task(struct rq *rq, struct task_struct *p, int flags);
// The same, counting uninterruptible sleepers for the load average.
void activate_task(struct rq *rq, struct task_struct *p, int flags);
void deactivate_task(struct rq *rq, struct task_struct *p, int flags);
// Reschedules rq->curr when p should run before it.
void check_preempt_curr(struct rq *rq, struct task_struct *p, int flags);
// The hard request: TIF_NEED_RESCHED, folded into the counter when local.
void resched_task(struct task_struct *p);
// The lazy request of one fair task against another: TIF_NEED_RESCHED_LAZY.
void resched_task_lazy(struct task_struct *p);
// pi_lock (wake-up, fork) or both queue locks (migration) held.
void set_task_cpu(struct task_struct *p, unsigned int new_cpu);
// Caller holds pi_lock and the queue lock.
void do_set_cpus_allowed(struct task_struct *p, const struct cpumask *new_mask);
int select_fallback_rq(int cpu, struct task_struct *p);
void set_load_weight(struct task_struct *p);
void __sched_fork(unsigned long clone_flags, struct task_struct *p);

struct rq *task_rq_lock(struct task_struct *p, unsigned long *flags);
void task_rq_unlock(struct rq *rq, struct task_struct *p, unsigned long *flags);
// Caller holds p->pi_lock.
struct rq *__task_rq_lock(struct task_struct *p);
void __task_rq_unlock(struct rq *rq);
// Interrupts must be off. Lower address first.
void double_rq_lock(struct rq *rq1, struct rq *rq2);
void double_rq_unlock(struct rq *rq1, struct rq *rq2);

// pi_lock held: the class's choice, or a fallback when it is not usable.
int select_task_rq(struct task_struct *p, int cpu, int sd_flags, int wake_flags);
int __migrate_task(struct task_struct *p, int src_cpu, int dest_cpu);
int migration_cpu_stop(void *data);
// The dying CPU's queue locked, interrupts off: every task but the stopper
// moves to a fallback CPU.
void migrate_tasks(unsigned int dead_cpu);
void sched_ttwu_pending(void);

// The high-resolution tick: a task_tick with queued set after delay ns.
// rq's lock held.
void hrtick_start(struct rq *rq, u64 delay);
// Rq lock or the bandwidth's lock held.
void start_bandwidth_timer(struct hrtimer *period_timer, ktime_t period);

// Load average and load indices, run-queue side (loadavg.cpp).
long calc_load_fold_active(struct rq *rq);
void update_cpu_load_active(struct rq *rq);
void update_idle_cpu_load(struct rq *rq);
void sched_avg_update(struct rq *rq);
extern unsigned long calc_load_update;
extern atomic_long_t calc_load_tasks;
extern atomic_long_t calc_load_idle[2];
extern int calc_load_idx;
// From the time-keeping tick, once per tick on one CPU.
void calc_global_load(unsigned long ticks);
unsigned long this_cpu_load(void);

// Root domains (FIXME(#13): the domain builder).
void init_defrootdomain(void);
void rq_attach_root(struct rq *rq, struct root_domain *rd);
void set_rq_online(struct rq *rq);
void set_rq_offline(struct rq *rq);

// What the classes provide to the core.
void init_cfs_rq(struct cfs_rq *cfs_rq);
void init_rt_rq(struct rt_rq *rt_rq, struct rq *rq);
void init_dl_rq(struct dl_rq *dl_rq, struct rq *rq);
void init_sched_fair_class(void);
void init_sched_rt_class(void);
void init_sched_dl_class(void);
void init_task_runnable_average(struct task_struct *p);
void idle_enter_fair(struct rq *this_rq);
void idle_exit_fair(struct rq *this_rq);
// Task creation drops the reference the scheduler held on a dead task.
void put_task_struct(struct task_struct *t);
int sched_setscheduler_nocheck(struct task_struct *p, int policy, const struct sched_param *param);
}

struct migration_arg {
    struct task_struct *task;
    int dest_cpu;
};

#define cpu_rq(cpu)   (&per_cpu(runqueues, (cpu)))
#define this_rq()     this_cpu_ptr(&runqueues)
#define task_rq(p)    cpu_rq(task_cpu(p))
#define cpu_curr(cpu) (cpu_rq(cpu)->curr)

#define sched_class_highest (&stop_sched_class)
#define for_each_class(class) \
    for (class = sched_class_highest; class; class = class->next)

// An uninterruptible sleeper counts towards the load average.
static inline bool task_contributes_to_load(struct task_struct *p)
{
    return (p->state & TASK_UNINTERRUPTIBLE) && !(p->flags & PF_FROZEN);
}

static inline int cpu_of(struct rq *rq) { return rq->cpu; }
static inline bool task_current(struct rq *rq, struct task_struct *p) { return rq->curr == p; }
// The high-resolution tick is worth arming only while the timers run in
// high-resolution mode; otherwise it would fire with the tick anyway.
static inline int hrtick_enabled(struct rq *rq)
{
    if (!sched_feat(HRTICK) || !cpu_active(cpu_of(rq)))
        return 0;
    return rq->hrtick_timer.base->cpu_base->hres_active;
}
static inline bool task_running(struct rq *, struct task_struct *p) { return p->on_cpu; }

// The classes count their queued tasks into the queue's total.
static inline void inc_nr_running(struct rq *rq) { rq->nr_running++; }
static inline void dec_nr_running(struct rq *rq) { rq->nr_running--; }

// The real-time usage the fair class subtracts from a CPU's power.
static inline void sched_rt_avg_update(struct rq *rq, u64 rt_delta)
{
    rq->rt_avg += rt_delta;
    sched_avg_update(rq);
}

// pi_lock, then the task's queue lock; undone at scope end.
class task_rq_guard {
public:
    explicit task_rq_guard(struct task_struct *p) : p_(p) { rq_ = task_rq_lock(p, &flags_); }
    ~task_rq_guard() { task_rq_unlock(rq_, p_, &flags_); }
    task_rq_guard(const task_rq_guard &) = delete;
    task_rq_guard &operator=(const task_rq_guard &) = delete;
    struct rq *rq() const { return rq_; }
private:
    struct task_struct *p_;
    struct rq *rq_;
    unsigned long flags_;
};
