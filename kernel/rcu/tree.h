#pragma once
// Tree RCU's internal state: the per-flavour rcu_state, its tree of
// rcu_node structures combining quiescent-state reports, the per-CPU
// rcu_data with the segmented callback list, and each CPU's rcu_dynticks.
// Shared by kernel/rcu/tree.cpp, tree_plugin_idle.cpp (idle tracking,
// hotplug, stalls) and tree_plugin.cpp (preemptible read side, boosting,
// expedited grace periods).
#include <tovra/types.h>
#include <tovra/list.h>
#include <tovra/spinlock.h>
#include <tovra/swait.h>
#include <tovra/mutex.h>
#include <tovra/completion.h>
#include <tovra/irq_work.h>
#include <tovra/percpu.h>
#include <tovra/notifier.h>
#include <tovra/threads.h>
#include <tovra/rcupdate.h>
#include <trace/events/rcu.h>

struct task_struct;

// Built-in geometry: one root over two leaves of 16 CPUs.
#define RCU_FANOUT          32          // children of an inner node
#define RCU_FANOUT_LEAF     16          // CPUs of a leaf, by default
#define RCU_NUM_LVLS        2           // levels built at most
#define RCU_NUM_NODES       3           // nodes built at most
#define MAX_RCU_LVLS        4           // levels the geometry sums consider
static_assert(NR_CPUS <= RCU_FANOUT_LEAF * RCU_FANOUT, "two levels cover every CPU");

// Grace-period counters start here so that they wrap soon after boot.
#define RCU_GP_START_VALUE  ((unsigned long)-300)

// rcu_dynticks.dynticks_nesting: process-level nesting in units of
// DYNTICK_TASK_NEST_VALUE plus nested interrupts in units of 1; 0 = idle.
#define DYNTICK_TASK_NEST_WIDTH 7
#define DYNTICK_TASK_NEST_VALUE (1LL << 56)
#define DYNTICK_TASK_NEST_MASK  (((1LL << DYNTICK_TASK_NEST_WIDTH) - 1) << 56)
#define DYNTICK_TASK_FLAG       (1LL << 54)
#define DYNTICK_TASK_EXIT_IDLE  (DYNTICK_TASK_NEST_VALUE + DYNTICK_TASK_FLAG)

// Segments of rcu_data's callback list.
#define RCU_DONE_TAIL       0   // grace period ended: ready to invoke
#define RCU_WAIT_TAIL       1   // waiting for nxtcompleted[1]
#define RCU_NEXT_READY_TAIL 2   // will wait for nxtcompleted[2]
#define RCU_NEXT_TAIL       3   // not yet assigned to a grace period
#define RCU_NEXT_SIZE       4

// rcu_state.gp_flags.
#define RCU_GP_FLAG_INIT    0x1 // a new grace period is requested
#define RCU_GP_FLAG_FQS     0x2 // a forcing pass is requested

// rcu_state.fqs_state: the phase of the running grace period's forcing.
#define RCU_GP_IDLE         0   // no grace period, or cleaned up
#define RCU_SAVE_DYNTICK    1   // next pass snapshots the idle counters
#define RCU_FORCE_QS        2   // next pass checks them

// Status of the "rcuc" and "rcub" threads.
#define RCU_KTHREAD_STOPPED  0
#define RCU_KTHREAD_RUNNING  1
#define RCU_KTHREAD_WAITING  2
#define RCU_KTHREAD_OFFCPU   3
#define RCU_KTHREAD_YIELDING 4

// rcu_node.boost_time is the grace-period start plus this (500 ms).
#define RCU_BOOST_DELAY_JIFFIES 125

// Forcing delays are cut to at most one second.
#define RCU_JIFFIES_TILL_FORCE_QS_MAX 250
// Callbacks invoked per batch by the "rcuc" thread before yielding.
#define RCU_KTHREAD_MAX_PASSES 10

// One per CPU: whether RCU watches the CPU (it is not idle for RCU).
struct rcu_dynticks {
    long long dynticks_nesting;     // see DYNTICK_TASK_*
    int dynticks_nmi_nesting;       // NMIs that arrived while idle
    atomic_t dynticks;              // odd: watching; even: idle
};

struct rcu_node {
    raw_spinlock_t lock;            // taken with interrupts off; guards all below
    unsigned long gpnum;            // this node's copy of the flavour's counters
    unsigned long completed;
    unsigned long qsmask;           // children still owing a quiescent state
    unsigned long expmask;          // children still owing the expedited one
    unsigned long qsmaskinit;       // children online: qsmask at each start
    unsigned long grpmask;          // this node's bit in its parent's masks
    int grplo;                      // lowest CPU covered
    int grphi;                      // highest CPU covered
    u8 grpnum;                      // index within the parent
    u8 level;                       // depth, root 0
    struct rcu_node *parent;
    // Tasks switched out inside a preemptible read-side section; the
    // cursors point into the list (see tree_plugin.cpp).
    struct list_head blkd_tasks;
    struct list_head *gp_tasks;     // first blocker of the current grace period
    struct list_head *exp_tasks;    // first blocker of the expedited one
    struct list_head *boost_tasks;  // next task to boost
    unsigned long boost_time;       // jiffies after which boosting may start
    struct task_struct *boost_kthread_task;   // "rcub/%d"
    unsigned int boost_kthread_status;
    unsigned long n_tasks_boosted;
    unsigned long n_exp_boosts;
    unsigned long n_normal_boosts;
    unsigned long n_balk_blkd_tasks;
    unsigned long n_balk_exp_gp_tasks;
    unsigned long n_balk_boost_tasks;
    unsigned long n_balk_notblocked;
    unsigned long n_balk_notyet;
    unsigned long n_balk_nos;
    int need_future_gp[2];          // by the low bit of the `completed` wanted
    raw_spinlock_t fqslock;         // the forcing funnel
};

struct rcu_state;

// One per flavour and CPU.
struct rcu_data {
    unsigned long completed;        // last grace-period end noticed
    unsigned long gpnum;            // last grace-period start noticed
    bool passed_quiesce;            // quiescent state since gpnum was noticed
    bool qs_pending;                // the grace period wants one from this CPU
    bool beenonline;
    bool preemptible;               // the preemptible flavour's
    struct rcu_node *mynode;        // leaf covering this CPU
    unsigned long grpmask;          // this CPU's bit in mynode
    // One list in arrival order; nxttail[i] ends segment i (RCU_*_TAIL).
    // nxttail[RCU_NEXT_TAIL] == NULL: the CPU accepts no callbacks.
    // Changed with interrupts off on this CPU, or under mynode's or the
    // root's lock.
    struct callback_head *nxtlist;
    struct callback_head **nxttail[RCU_NEXT_SIZE];
    unsigned long nxtcompleted[RCU_NEXT_SIZE];
    long qlen_lazy;                 // callbacks that only free memory
    long qlen;                      // all callbacks queued
    long qlen_last_fqs_check;
    unsigned long n_cbs_invoked;
    unsigned long n_nocbs_invoked;
    unsigned long n_cbs_orphaned;
    unsigned long n_cbs_adopted;
    unsigned long n_force_qs_snap;
    long blimit;                    // callbacks per batch now
    struct rcu_dynticks *dynticks;
    int dynticks_snap;              // dynticks at the snapshot pass
    unsigned long dynticks_fqs;     // quiescent states found idle by forcing
    unsigned long offline_fqs;      // ... found offline
    unsigned long n_rcu_pending;    // the tick's checks, by outcome
    unsigned long n_rp_qs_pending;
    unsigned long n_rp_report_qs;
    unsigned long n_rp_cb_ready;
    unsigned long n_rp_cpu_needs_gp;
    unsigned long n_rp_gp_completed;
    unsigned long n_rp_gp_started;
    unsigned long n_rp_nocb_defer_wakeup;
    unsigned long n_rp_need_nothing;
    struct callback_head barrier_head;   // rcu_barrier's callback on this CPU
    int cpu;
    struct rcu_state *rsp;
};

struct rcu_state {
    struct rcu_node node[RCU_NUM_NODES];        // breadth-first, root first
    struct rcu_node *level[RCU_NUM_LVLS];       // first node of each level
    u32 levelcnt[MAX_RCU_LVLS + 1];             // nodes per level
    u8 levelspread[RCU_NUM_LVLS];               // fan-out per level
    struct rcu_data *rda;                       // per-CPU
    void (*call)(struct callback_head *head, void (*func)(struct callback_head *head));
    u8 fqs_state;                               // RCU_GP_IDLE...
    u8 boost;                                   // a boost thread exists
    unsigned long gpnum;                        // under the root's lock
    unsigned long completed;
    struct task_struct *gp_kthread;
    struct swait_head gp_wq;                    // gp_kthread sleeps here
    int gp_flags;                               // RCU_GP_FLAG_*, under the root's lock

    // Callbacks of a dead CPU until a live one adopts them.
    raw_spinlock_t orphan_lock;                 // guards the orphan lists and counts
    struct callback_head *orphan_nxtlist;       // still need a grace period
    struct callback_head **orphan_nxttail;
    struct callback_head *orphan_donelist;      // ready to invoke
    struct callback_head **orphan_donetail;
    long qlen_lazy;
    long qlen;

    struct mutex onoff_mutex;                   // hotplug against grace-period set-up

    struct mutex barrier_mutex;                 // one rcu_barrier at a time
    atomic_t barrier_cpu_count;
    struct completion barrier_completion;
    unsigned long n_barrier_done;               // odd while a barrier runs

    atomic_long_t expedited_start;              // the sched flavour's tickets
    atomic_long_t expedited_done;
    atomic_long_t expedited_wrap;
    atomic_long_t expedited_tryfail;
    atomic_long_t expedited_workdone1;
    atomic_long_t expedited_workdone2;
    atomic_long_t expedited_normal;
    atomic_long_t expedited_stoppedcpus;
    atomic_long_t expedited_done_tries;
    atomic_long_t expedited_done_lost;
    atomic_long_t expedited_done_exit;

    unsigned long jiffies_force_qs;             // next forcing pass
    unsigned long n_force_qs;
    unsigned long n_force_qs_lh;
    unsigned long n_force_qs_ngp;
    unsigned long gp_start;                     // jiffies at the current start
    unsigned long jiffies_stall;                // a stall warning is due
    unsigned long jiffies_resched;              // lagging CPUs are kicked
    unsigned long gp_max;                       // longest grace period, jiffies
    const char *name;
    char abbr;
    struct list_head flavors;                   // on rcu_struct_flavors
    struct irq_work wakeup_work;                // wakes gp_wq where node locks are held
};

extern "C" {
extern struct rcu_state rcu_preempt_state;
extern struct rcu_state rcu_sched_state;
extern struct rcu_state rcu_bh_state;
DECLARE_PER_CPU(struct rcu_data, rcu_preempt_data);
DECLARE_PER_CPU(struct rcu_data, rcu_sched_data);
DECLARE_PER_CPU(struct rcu_data, rcu_bh_data);
DECLARE_PER_CPU(struct rcu_dynticks, rcu_dynticks);
// Flavours in the order preemptible, sched, bh.
extern struct list_head rcu_struct_flavors;

// The per-CPU callback thread "rcuc/%u".
DECLARE_PER_CPU(struct task_struct *, rcu_cpu_kthread_task);
DECLARE_PER_CPU(unsigned int, rcu_cpu_kthread_status);
DECLARE_PER_CPU(unsigned int, rcu_cpu_kthread_loops);
DECLARE_PER_CPU(char, rcu_cpu_has_work);

extern int rcu_num_lvls;
extern int rcu_num_nodes;
extern int num_rcu_lvl[MAX_RCU_LVLS + 1];

// ---- tree.cpp ----
// rnp locked with interrupts off (flags saved); unlocks.
void rcu_report_qs_rnp(unsigned long mask, struct rcu_state *rsp, struct rcu_node *rnp,
                       unsigned long flags);
// The root locked (flags saved); unlocks and wakes the grace-period thread.
void rcu_report_qs_rsp(struct rcu_state *rsp, unsigned long flags);
void rcu_do_batch(struct rcu_state *rsp, struct rcu_data *rdp);
void invoke_rcu_core(void);
void force_quiescent_state(struct rcu_state *rsp);
void note_gp_changes(struct rcu_state *rsp, struct rcu_data *rdp);
void rcu_report_qs_rdp(struct rcu_state *rsp, struct rcu_data *rdp);
bool cpu_needs_another_gp(struct rcu_state *rsp, struct rcu_data *rdp);
// The root locked: starts a grace period if this CPU needs one.
void rcu_start_gp(struct rcu_state *rsp);
void _rcu_barrier(struct rcu_state *rsp);

// ---- tree_plugin_idle.cpp: idle tracking, hotplug, stall warnings ----
int dyntick_save_progress_counter(struct rcu_data *rdp);
int rcu_implicit_dynticks_qs(struct rcu_data *rdp);
bool rcu_is_cpu_rrupt_from_idle(void);
int rcu_cpu_notify(struct notifier_block *self, unsigned long action, void *hcpu);
int rcu_pm_notify(struct notifier_block *self, unsigned long action, void *unused);
void rcu_init_percpu_data(int cpu, struct rcu_state *rsp);
void rcu_cleanup_dead_cpu(int cpu, struct rcu_state *rsp);
void rcu_send_cbs_to_orphanage(int cpu, struct rcu_state *rsp, struct rcu_node *rnp,
                               struct rcu_data *rdp);
void rcu_adopt_orphan_cbs(struct rcu_state *rsp);
// The dead CPU's leaf locked by the caller. Bit 0: the leaf blocked the current grace period; bit 1: the expedited one.
int rcu_preempt_offline_tasks(struct rcu_state *rsp, struct rcu_node *rnp,
                              struct rcu_data *rdp);
void check_cpu_stall(struct rcu_state *rsp, struct rcu_data *rdp);
void check_cpu_stall_init(void);

// ---- tree_plugin.cpp: preemptible read side, boosting, expedited ----
// Context switch on cpu: queues a reader switched out in its section on
// the leaf, then notes a preemptible quiescent state.
void rcu_preempt_note_context_switch(int cpu);
void rcu_preempt_check_callbacks(int cpu);
// Interrupts off. Inline: every context switch passes.
inline void rcu_preempt_qs(int cpu)
{
    per_cpu(rcu_preempt_data, cpu).passed_quiesce = 1;
    current->rcu_read_unlock_special &= ~RCU_READ_UNLOCK_NEED_QS;
}
// rcu_note_context_switch's body in two halves, inline in the scheduler's
// switch as well, which runs the second under its queue lock: interrupts
// are off there already. The first notes the sched quiescent state and a
// reader's bookkeeping (which takes a leaf lock: never under the queue
// lock), the second the preemptible quiescent state, which the reader's
// bookkeeping noted already: noting it twice changes nothing. Preemption
// off between.
static __always_inline void rcu_note_context_switch_begin(int cpu)
{
    trace_rcu_utilization("Start context switch");
    per_cpu(rcu_sched_data, cpu).passed_quiesce = true;
    if (unlikely(current->rcu_read_lock_nesting != 0))
        rcu_preempt_note_context_switch(cpu);
}
// Interrupts off.
static __always_inline void rcu_note_context_switch_end(int cpu)
{
    rcu_preempt_qs(cpu);
    trace_rcu_utilization("End context switch");
}
static __always_inline void __rcu_note_context_switch(int cpu)
{
    rcu_note_context_switch_begin(cpu);
    unsigned long flags;
    local_irq_save(flags);
    rcu_note_context_switch_end(cpu);
    local_irq_restore(flags);
}
// rnp locked with interrupts off (flags saved); both unlock.
void rcu_initiate_boost(struct rcu_node *rnp, unsigned long flags);
void rcu_report_unblock_qs_rnp(struct rcu_node *rnp, unsigned long flags);
void rcu_report_exp_rnp(struct rcu_state *rsp, struct rcu_node *rnp, bool wake);
// Does nothing for a node without a boost thread. May sleep.
void rcu_boost_kthread_setaffinity(struct rcu_node *rnp, int outgoing);
int rcu_spawn_one_boost_kthread(struct rcu_state *rsp, struct rcu_node *rnp);
void rcu_wake_cond(struct task_struct *t, int status);
}

static inline struct rcu_node *rcu_get_root(struct rcu_state *rsp)
{
    return &rsp->node[0];
}

// Wrap-safe: a at or after b.
static inline bool rcu_ulong_ge(unsigned long a, unsigned long b)
{
    return (long)(a - b) >= 0;
}
static inline bool rcu_ulong_gt(unsigned long a, unsigned long b)
{
    return (long)(a - b) > 0;
}

static inline bool rcu_gp_in_progress(struct rcu_state *rsp)
{
    return READ_ONCE(rsp->completed) != READ_ONCE(rsp->gpnum);
}

// Tasks on rnp's list block the current grace period; rnp locked.
static inline bool rcu_preempt_blocked_readers_cgp(struct rcu_node *rnp)
{
    return rnp->gp_tasks != nullptr;
}

namespace rcu_geometry {
// The tree shape for leaf CPUs per leaf and ncpus CPUs (levels, nodes and
// the nodes per level followed by the CPU count); false: keep the built-in
// two-level shape.
bool compute(int leaf, int ncpus, int *lvls, int *nodes, int counts[MAX_RCU_LVLS + 1]);
}

#define rcu_for_each_node_breadth_first(rsp, rnp) \
    for ((rnp) = &(rsp)->node[0]; (rnp) < &(rsp)->node[rcu_num_nodes]; (rnp)++)
#define rcu_for_each_leaf_node(rsp, rnp) \
    for ((rnp) = (rsp)->level[rcu_num_lvls - 1]; (rnp) < &(rsp)->node[rcu_num_nodes]; (rnp)++)
#define for_each_rcu_flavor(rsp) list_for_each_entry((rsp), &rcu_struct_flavors, flavors)
