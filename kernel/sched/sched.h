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
#include <tovra/jump_label.h>
#include <tovra/sched_avg.h>
#include <tovra/load_weight.h>
#include <tovra/jiffies.h>
#include <tovra/hrtimer.h>
#include <tovra/smp.h>
#include <tovra/rcupdate.h>
#include <tovra/cgroup.h>
#include "loadavg.h"
#include "fair.h"
#include "rt.h"
#include "deadline.h"
#include "cpupri.h"
#include "cpudeadline.h"
#include <tovra/pause_point.h>

// Functions that sleep on behalf of their caller: wait-channel reports and
// stack traces skip them (in_sched_functions).
#define __sched __attribute__((__section__(".sched.text")))

struct sched_domain;
struct mm_struct;

// The root domain: the CPUs that balance real-time and deadline tasks among
// themselves. The domain builder makes one per partition; queues outside
// every partition are attached to def_root_domain.
struct root_domain {
    atomic_t refcount;             // attached run queues
    atomic_t rto_count;            // CPUs with more real-time tasks than they run
    struct callback_head rcu;      // freed after a grace period once unused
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

    // The high-resolution tick (scheduler feature HRTICK). Another CPU
    // arms this queue's timer through hrtick_csd, at most one call pending.
    int hrtick_csd_pending;
    struct call_single_data hrtick_csd;
    struct hrtimer hrtick_timer;

    struct llist_head wake_list;   // lock-free: remote wake-ups for this CPU
    struct sched_avg avg;
};

// A group of fair tasks that shares one weight among its members: one
// entity and one queue per CPU, the entity queued in the parent group's
// queue of that CPU. The root group owns the run queues' own queues and has
// no entities. Tree links change under task_group_lock; readers use RCU.
struct task_group {
    struct cgroup_subsys_state css; // in the "cpu" controller's hierarchy
    struct sched_entity **se;      // [nr_cpu_ids]; none for the root
    struct cfs_rq **cfs_rq;        // [nr_cpu_ids]
    unsigned long shares;          // the group's weight, 2 .. MAX_SHARES
    atomic_long_t load_avg;        // sum of the queues' tg_load_contrib
    atomic_t runnable_avg;         // sum of the queues' tg_runnable_contrib; 1024 = one CPU
    struct callback_head rcu;
    struct list_head list;         // in task_groups
    struct task_group *parent;
    struct list_head siblings;     // in the parent's children
    struct list_head children;
    struct autogroup *autogroup;   // the autogroup this group implements, or none
};

#define MIN_SHARES (1UL << 1)
#define MAX_SHARES (1UL << 18)

// Visitors of walk_tg_tree_from; a non-zero result stops the walk.
typedef int (*tg_visitor)(struct task_group *tg, void *data);

// rq->nohz_flags of cpu (atomic bit operations: other CPUs kick).
#define nohz_flags(cpu) (&cpu_rq(cpu)->nohz_flags)

// The class operations. Every slot but `next` may be empty; callers skip
// empty slots. Unless said otherwise the queue lock is held.
// The operations of every wake-up and switch take their arguments in
// registers: the stack-passing convention cost each call its pushes and
// reloads.
#ifdef __i386__
#define __sched_op __attribute__((regparm(3)))
#else
#define __sched_op
#endif

struct sched_class {
    const struct sched_class *next;
    void (__sched_op *enqueue_task)(struct rq *rq, struct task_struct *p, int flags);
    void (__sched_op *dequeue_task)(struct rq *rq, struct task_struct *p, int flags);
    void (*yield_task)(struct rq *rq);
    bool (*yield_to_task)(struct rq *rq, struct task_struct *p, bool preempt);
    void (__sched_op *check_preempt_curr)(struct rq *rq, struct task_struct *p, int flags);
    // Makes the returned task the class's current one; nullptr: none runnable.
    struct task_struct *(__sched_op *pick_next_task)(struct rq *rq);
    void (__sched_op *put_prev_task)(struct rq *rq, struct task_struct *p);
    // pi_lock held, the queue lock not.
    int (*select_task_rq)(struct task_struct *p, int cpu, int sd_flag, int flags);
    void (*migrate_task_rq)(struct task_struct *p, int next_cpu);
    void (*pre_schedule)(struct rq *rq, struct task_struct *prev);
    void (*post_schedule)(struct rq *rq);
    void (__sched_op *task_waking)(struct task_struct *p);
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

// A fair prev put back and the next task picked in one call, while every
// runnable task is a fair task; nullptr when the fair class has none.
extern "C" struct task_struct *__sched_op put_prev_pick_next_fair(struct rq *rq,
                                                                  struct task_struct *prev);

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

// Scheduler features: bit n of sysctl_sched_features is feature n. The
// list gives each name and its default; the switches file shows them in
// this order.
#define SCHED_FEATURE_LIST(F)          \
    F(GENTLE_FAIR_SLEEPERS, true)      \
    F(START_DEBIT, true)               \
    F(NEXT_BUDDY, false)               \
    F(LAST_BUDDY, true)                \
    F(CACHE_HOT_BUDDY, true)           \
    F(WAKEUP_PREEMPTION, true)         \
    F(ARCH_POWER, true)                \
    F(HRTICK, false)                   \
    F(DOUBLE_TICK, false)              \
    F(LB_BIAS, true)                   \
    F(NONTASK_POWER, true)             \
    F(TTWU_QUEUE, false)               \
    F(PREEMPT_LAZY, true)              \
    F(FORCE_SD_OVERLAP, false)         \
    F(RT_RUNTIME_SHARE, true)          \
    F(LB_MIN, false)

#define SCHED_FEAT_ENUM_(name, on) __SCHED_FEAT_##name,
enum : unsigned int {
    SCHED_FEATURE_LIST(SCHED_FEAT_ENUM_)
    __SCHED_FEAT_NR,
};
#undef SCHED_FEAT_ENUM_
#define SCHED_FEAT_DEFAULT_(name, on) | ((on) ? 1U << __SCHED_FEAT_##name : 0U)
inline constexpr unsigned int SCHED_FEAT_DEFAULTS = 0U SCHED_FEATURE_LIST(SCHED_FEAT_DEFAULT_);
#undef SCHED_FEAT_DEFAULT_
static_assert(__SCHED_FEAT_NR == 16 && SCHED_FEAT_DEFAULTS == 0x567b);

// Each feature's run-time patched branch follows its bit (sched_feat_set,
// sched_feat_apply): a test costs a no-op in the default state.
extern "C" struct static_key sched_feat_keys[__SCHED_FEAT_NR];
template <unsigned int F>
__always_inline bool sched_feat_test()
{
    if constexpr ((SCHED_FEAT_DEFAULTS >> F) & 1)
        return static_key_true(&sched_feat_keys[F]);
    else
        return static_key_false(&sched_feat_keys[F]);
}
#define sched_feat(x) sched_feat_test<__SCHED_FEAT_##x>()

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
// set_cpus_allowed_ptr for an affinity the task's user asks for: -EBUSY
// when a deadline task would leave part of its root domain.
int set_user_cpus_allowed(struct task_struct *p, const struct cpumask *new_mask);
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

// Root domains.
void init_defrootdomain(void);
// Zeroes rd and sets up its bandwidth, deadline heap and priority map;
// 0 or -ENOMEM.
int init_rootdomain(struct root_domain *rd);
// Moves rq to rd (a reference on rd is taken, the old one's dropped and the
// old domain freed after a grace period when it was the last user).
void rq_attach_root(struct rq *rq, struct root_domain *rd);
void set_rq_online(struct rq *rq);
void set_rq_offline(struct rq *rq);

// Task groups (group.cpp).
extern struct task_group root_task_group;
extern struct list_head task_groups;
extern spinlock_t task_group_lock;
// The new group, or ERR_PTR(-ENOMEM).
struct task_group *sched_create_group(struct task_group *parent);
void sched_online_group(struct task_group *tg, struct task_group *parent);
void sched_offline_group(struct task_group *tg);
// Frees tg after a grace period.
void sched_destroy_group(struct task_group *tg);
// Re-homes tsk into the group it now belongs to.
void sched_move_task(struct task_struct *tsk);
// The same into tg, or with nullptr into its own group; the caller keeps tg
// alive.
void sched_move_task_to(struct task_struct *tsk, struct task_group *tg);
// Under RCU: down on entering, up on leaving each group of from's subtree.
int walk_tg_tree_from(struct task_group *from, tg_visitor down, tg_visitor up, void *data);
int tg_nop(struct task_group *tg, void *data);
// Fair-class parts of a group (fair_class.cpp).
int alloc_fair_sched_group(struct task_group *tg, struct task_group *parent);
void free_fair_sched_group(struct task_group *tg);
void init_tg_cfs_entry(struct task_group *tg, struct cfs_rq *cfs_rq, struct sched_entity *se,
                       int cpu, struct sched_entity *parent);
void unregister_fair_sched_group(struct task_group *tg, int cpu);
// 0, or -EINVAL for the root group.
int sched_group_set_shares(struct task_group *tg, unsigned long shares);
// Autogroups (auto_group.cpp).
void autogroup_init(struct task_struct *init_task);
void autogroup_free(struct task_group *tg);
bool task_wants_autogroup(struct task_struct *p, struct task_group *tg);
struct task_group *autogroup_task_group(struct task_struct *p, struct task_group *tg);
int autogroup_path(struct task_group *tg, char *buf, int buflen);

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
// The caller's effective user ID is p's effective or real one.
bool check_same_owner(struct task_struct *p);

// The CPU-accounting groups of tsk and their ancestors: cputime ns run on
// its CPU (run-queue lock held), or val ticks of kind index on this CPU
// (from the tick; the top group's are the system's counts, not added here).
void cpuacct_charge(struct task_struct *tsk, u64 cputime);
void cpuacct_account_field(struct task_struct *p, int index, u64 val);
// The top group's run time per CPU, under that CPU's run-queue lock.
DECLARE_PER_CPU(u64, root_cpuacct_cpuusage);
// Groups of the controller below the top one, allocated and not yet freed.
extern atomic_t cpuacct_nr_groups;
}

// cpuacct_charge for the classes' charges, the queue of cpu locked. While
// no group below the top one exists every task is in the top group: one
// add, no RCU section. A group counts from its allocation, before any task
// can join it, until it is freed, after the last one left.
static __always_inline void cpuacct_charge_rq(struct task_struct *tsk, int cpu, u64 cputime)
{
    if (likely(!atomic_read(&cpuacct_nr_groups))) {
        per_cpu(root_cpuacct_cpuusage, cpu) += cputime;
        return;
    }
    cpuacct_charge(tsk, cputime);
}

// ---- Scheduling domains, groups and balancing (sdom) -------------------------
// The power of a group of CPUs, shared by the groups of every CPU that see
// the same CPUs at one level.
struct sched_group_power {
    atomic_t ref;
    unsigned int power, power_orig;  // SCHED_POWER_SCALE per full CPU
    unsigned long next_update;       // jiffies of the next refresh
    int imbalance;                   // the last pass below failed on affinity
    atomic_t nr_busy_cpus;           // CPUs of the group with a running tick
    struct cpumask cpumask;          // the CPUs that may balance for the group
};

struct sched_group {
    struct sched_group *next;        // circular, per domain
    atomic_t ref;
    unsigned int group_weight;       // number of CPUs
    struct sched_group_power *sgp;
    struct cpumask cpumask;          // the group's CPUs
};

static inline struct cpumask *sched_group_cpus(struct sched_group *sg) { return &sg->cpumask; }
static inline struct cpumask *sched_group_mask(struct sched_group *sg) { return &sg->sgp->cpumask; }

struct sched_domain_topology_level;
struct mutex;
struct notifier_block;
typedef const struct cpumask *(*sched_domain_mask_f)(int cpu);
// Fills a domain of a topology level for cpu (the level's table row).
typedef struct sched_domain *(*sched_domain_init_f)(struct sched_domain_topology_level *tl, int cpu);

// Per-CPU allocations of one topology level while domains are built.
struct sd_data {
    struct sched_domain **__percpu_sd;     // [NR_CPUS]
    struct sched_group **__percpu_sg;
    struct sched_group_power **__percpu_sgp;
};

struct sched_domain_topology_level {
    sched_domain_init_f init;
    sched_domain_mask_f mask;
    int flags;                       // SDTL_OVERLAP
    int numa_level;
    struct sd_data data;
};
#define SDTL_OVERLAP 0x01

// The balancing state of one system's tickless idle CPUs.
struct nohz_balance_state {
    struct cpumask idle_cpus_mask;   // idle CPUs whose tick is stopped
    atomic_t nr_cpus;
    unsigned long next_balance;      // jiffies of the next tickless-idle balancing
};

// Bits of rq->nohz_flags.
enum : unsigned int {
    NOHZ_TICK_STOPPED,               // the tick is stopped; in idle_cpus_mask
    NOHZ_BALANCE_KICK,               // kicked to balance for the idle CPUs
};

extern "C" {
// Guards the partitions, every build and the scratch mask.
extern struct mutex sched_domains_mutex;
extern cpumask_var_t cpu_isolated_map;
extern int sched_domain_level_max;
extern int default_relax_domain_level;
extern struct sched_domain_topology_level default_topology[];
// Derived once a CPU's domains are attached; read under RCU.
DECLARE_PER_CPU(struct sched_domain *, sd_llc);
DECLARE_PER_CPU(int, sd_llc_size);
DECLARE_PER_CPU(int, sd_llc_id);
DECLARE_PER_CPU(struct sched_domain *, sd_busy);
DECLARE_PER_CPU(struct sched_domain *, sd_numa);
DECLARE_PER_CPU(struct sched_domain *, sd_asym);

// 0 or -ENOMEM (the CPUs of cpu_map keep no domain then).
int build_sched_domains(const struct cpumask *cpu_map, struct sched_domain_attr *attr);
// Publishes sd (may be nullptr) as cpu's lowest domain under rd.
void cpu_attach_domain(struct sched_domain *sd, struct root_domain *rd, int cpu);
// The first CPU of the group that may balance for it.
int group_balance_cpu(struct sched_group *sg);

// Load balancing (fair_balance.cpp).
extern struct nohz_balance_state nohz;
extern unsigned long max_load_balance_interval;
extern unsigned int sysctl_sched_nr_migrate;
extern unsigned int sysctl_sched_shares_window;
void update_group_power(struct sched_domain *sd, int cpu);
// cpu's load biased low (a source) or high (a target) by load index type.
unsigned long source_load(int cpu, int type);
unsigned long target_load(int cpu, int type);
int load_balance(int this_cpu, struct rq *this_rq, struct sched_domain *sd,
                 enum cpu_idle_type idle, int *continue_balancing);
int active_load_balance_cpu_stop(void *data);
// From the scheduler tick, interrupts off.
void trigger_load_balance(struct rq *rq);
// From __schedule with rq locked when no task is left; may drop the lock.
void idle_balance(int this_cpu, struct rq *this_rq);
void rebalance_domains(struct rq *rq, enum cpu_idle_type idle);
// When the number of online CPUs changes.
void update_max_interval(void);
// The balancer's softirq and tickless-idle state, from init_sched_fair_class.
void init_sched_fair_balance(void);
// The features file: the switches in order, "NO_" before those off; a
// name or "NO_" and a name switches one (-EINVAL for others).
struct seq_file;
struct file;
extern const char *const sched_feat_names[];
int sched_feat_show(struct seq_file *m, void *v);
int sched_feat_set(char *cmp);
// Switches every feature to its bit in features (tests restore a state so).
// May sleep.
void sched_feat_apply(unsigned int features);
ssize_t sched_feat_write(struct file *filp, user_ptr<const char> ubuf, size_t cnt, loff_t *ppos);
// A dying CPU leaves the tickless-idle set.
int sched_ilb_notifier(struct notifier_block *nfb, unsigned long action, void *hcpu);
}

// cpu's domains from the lowest up; under RCU or with preemption off.
#define for_each_domain(cpu, __sd) \
    for (__sd = rcu_dereference_check_sched_domain(cpu_rq(cpu)->sd); __sd; __sd = __sd->parent)
#define rcu_dereference_check_sched_domain(p) rcu_dereference_raw(p)
// sd and its children down to the lowest.
#define for_each_lower_domain(sd) for (; sd; sd = sd->child)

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

static inline struct task_group *task_group(struct task_struct *p) { return p->sched_task_group; }

static inline struct task_group *css_tg(struct cgroup_subsys_state *css)
{
    return css ? container_of(css, struct task_group, css) : nullptr;
}

// Points p's fair entity at its group's queue and entity on cpu.
static inline void set_task_rq(struct task_struct *p, unsigned int cpu)
{
    struct task_group *tg = task_group(p);
    p->se.cfs_rq = tg->cfs_rq[cpu];
    p->se.parent = tg->se[cpu];
}

// The task's CPU and, with it, its queues.
static inline void set_task_cpu_rq(struct task_struct *p, unsigned int cpu)
{
    set_task_rq(p, cpu);
    __set_task_cpu(p, cpu);
}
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
    // Nothing to age within the half period (the common case).
    if ((s64)(rq->clock - rq->age_stamp) > (s64)sysctl_sched_time_avg * (1000000 / 2))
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

// cpu's computing power for fair tasks; read without the queue lock.
static inline unsigned long power_of(int cpu)
{
    return READ_ONCE(cpu_rq(cpu)->cpu_power);
}

// The highest domain of cpu that has every bit of flag, or nullptr. Under
// RCU or with preemption off.
static inline struct sched_domain *highest_flag_domain(int cpu, int flag)
{
    struct sched_domain *sd, *hsd = nullptr;
    for_each_domain(cpu, sd) {
        if (!(sd->flags & flag))
            break;
        hsd = sd;
    }
    return hsd;
}

// The lowest domain of cpu that has every bit of flag, or nullptr.
static inline struct sched_domain *lowest_flag_domain(int cpu, int flag)
{
    struct sched_domain *sd;
    for_each_domain(cpu, sd) {
        if (sd->flags & flag)
            break;
    }
    return sd;
}

namespace sched_detail {
// Tests only: the task named calls fn(data) once at the point, then the
// point clears itself.
// The point carries the data its function is given.
struct pause_point : pause_point_of<void *> {
    void *data;
};

static inline void test_pause(pause_point &pp) { pp.reached(pp.data); }

// A policy change, after its checks of the task and before it takes the
// task's locks.
extern pause_point setscheduler_checked_pause;
// sched_getattr's copy of a deadline task's parameters, after the run time.
extern pause_point getattr_fill_pause;
// A split of a run time into user and system time, after the previous
// report was read and before the new one is stored.
extern pause_point cputime_adjust_pause;
// A read of one task's times for a report, before its runtime is read.
extern pause_point cputime_read_pause;
// A write of the real-time period or run time, once the text is read and
// before the value is checked.
extern pause_point rt_handler_parsed_pause;
// The same write, each time it has checked one CPU's root domain.
extern pause_point rt_handler_domain_pause;
} // namespace sched_detail
