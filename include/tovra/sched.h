#pragma once
// Tasks and the scheduler's interface. One struct task_struct per thread.
//
// Sections are owned by the areas named in their headings; add fields and
// declarations to your own section.
#include <tovra/types.h>
#include <tovra/list.h>
#include <tovra/rbtree.h>
#include <tovra/plist.h>
#include <tovra/llist.h>
#include <tovra/cpumask.h>
#include <tovra/load_weight.h>
#include <tovra/sched_avg.h>
#include <tovra/spinlock.h>
#include <tovra/mutex.h>
#include <tovra/preempt.h>
#include <uapi/tovra/time.h>
#include <tovra/user_ptr.h>
#include <tovra/hrtimer_types.h>
#include <tovra/pid.h>
#include <tovra/signal_types.h>
#include <x86/current.h>
#include <x86/thread_info.h>
#include <x86/processor.h>
#include <tovra/mm_counters.h>
#include <tovra/seccomp.h>
#include <tovra/nodemask.h>
#include <tovra/seqlock.h>
#include <tovra/uidgid.h>

// ---- Task states -----------------------------------------------------------
#define TASK_RUNNING            0
#define TASK_INTERRUPTIBLE      1
#define TASK_UNINTERRUPTIBLE    2
#define __TASK_STOPPED          4
#define __TASK_TRACED           8
#define EXIT_ZOMBIE             16
#define EXIT_DEAD               32
#define TASK_DEAD               64
#define TASK_WAKEKILL           128
#define TASK_WAKING             256
#define TASK_PARKED             512
#define TASK_STATE_MAX          1024
#define TASK_KILLABLE           (TASK_WAKEKILL | TASK_UNINTERRUPTIBLE)
#define TASK_STOPPED            (TASK_WAKEKILL | __TASK_STOPPED)
#define TASK_TRACED             (TASK_WAKEKILL | __TASK_TRACED)
#define TASK_NORMAL             (TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE)
#define TASK_ALL                (TASK_NORMAL | __TASK_STOPPED | __TASK_TRACED)

// ---- Process flags (task_struct.flags) -----------------------------------
#define PF_IN_SOFTIRQ       0x00000001   // running a softirq handler
#define PF_EXITING          0x00000004
#define PF_EXITPIDONE       0x00000008
#define PF_VCPU             0x00000010
#define PF_WQ_WORKER        0x00000020
#define PF_FORKNOEXEC       0x00000040
#define PF_MCE_PROCESS      0x00000080
#define PF_SUPERPRIV        0x00000100
#define PF_DUMPCORE         0x00000200
#define PF_SIGNALED         0x00000400
#define PF_MEMALLOC         0x00000800
#define PF_NPROC_EXCEEDED   0x00001000
#define PF_USED_MATH        0x00002000
#define PF_USED_ASYNC       0x00004000
#define PF_NOFREEZE         0x00008000
#define PF_FROZEN           0x00010000
#define PF_FSTRANS          0x00020000
#define PF_KSWAPD           0x00040000
#define PF_MEMALLOC_NOIO    0x00080000
#define PF_LESS_THROTTLE    0x00100000
#define PF_KTHREAD          0x00200000
#define PF_RANDOMIZE        0x00400000
#define PF_SWAPWRITE        0x00800000
#define PF_SPREAD_PAGE      0x01000000
#define PF_SPREAD_SLAB      0x02000000
#define PF_NO_SETAFFINITY   0x04000000
#define PF_MCE_EARLY        0x08000000
#define PF_MEMPOLICY        0x10000000
#define PF_MUTEX_TESTER     0x20000000
#define PF_FREEZER_SKIP     0x40000000
#define PF_SUSPEND_TASK     0x80000000

// ---- Priorities and policies ----------------------------------------------
#define MAX_USER_RT_PRIO    100
#define MAX_RT_PRIO         MAX_USER_RT_PRIO
#define MAX_PRIO            (MAX_RT_PRIO + 40)
#define DEFAULT_PRIO        (MAX_RT_PRIO + 20)
#define MAX_DL_PRIO         0
#define NICE_TO_PRIO(nice)  (MAX_RT_PRIO + (nice) + 20)
#define PRIO_TO_NICE(prio)  ((prio) - MAX_RT_PRIO - 20)
#define TASK_NICE(p)        PRIO_TO_NICE((p)->static_prio)

#define SCHED_NORMAL        0
#define SCHED_FIFO          1
#define SCHED_RR            2
#define SCHED_BATCH         3
#define SCHED_IDLE          5
#define SCHED_DEADLINE      6
#define SCHED_RESET_ON_FORK 0x40000000

#define TASK_COMM_LEN       16

struct task_struct;
struct audit_context;
struct mm_struct;
struct pipe_inode_info;
struct uprobe_task;
struct sched_class;
struct cfs_rq;
struct rq;
struct task_group;
struct rt_mutex_waiter;
struct robust_list_head;
struct futex_pi_state;
struct completion;
struct files_struct;
struct fs_struct;
struct nsproxy;
struct signal_struct;
struct sighand_struct;
struct cred;
struct reclaim_state;
struct backing_dev_info;
struct css_set;
struct blk_plug;
struct bio_list;
struct rcu_node;
struct sigqueue;
struct siginfo;
struct rt_mutex;

// task_struct.rcu_read_unlock_special bits.
#define RCU_READ_UNLOCK_BLOCKED     0x01    // switched out in a section, queued on a node
#define RCU_READ_UNLOCK_NEED_QS     0x02    // report a quiescent state at the outermost unlock

// ---- Scheduling entities (classes) ----------------------------------------
struct sched_entity {
    struct load_weight load;
    struct rb_node run_node;
    struct list_head group_node;
    unsigned int on_rq;
    u64 exec_start;
    u64 sum_exec_runtime;
    u64 vruntime;
    u64 prev_sum_exec_runtime;
    u64 nr_migrations;
    struct sched_entity *parent;
    struct cfs_rq *cfs_rq;
    struct cfs_rq *my_q;
    struct sched_avg avg;
};

struct sched_rt_entity {
    struct list_head run_list;
    unsigned long timeout;
    unsigned long watchdog_stamp;
    unsigned int time_slice;
    struct sched_rt_entity *back;
};

struct sched_dl_entity {
    struct rb_node rb_node;
    u64 dl_runtime;
    u64 dl_deadline;
    u64 dl_period;
    u64 dl_bw;
    s64 runtime;
    u64 deadline;
    unsigned int flags;
    int dl_throttled;
    int dl_new;
    int dl_boosted;
    struct hrtimer dl_timer;            // replenishment at the deadline
};

struct sched_info {
    unsigned long pcount;
    unsigned long long run_delay;
    unsigned long long last_arrival;
    unsigned long long last_queued;
};

struct task_delay_info;
struct preempt_notifier;
struct preempt_ops {
    void (*sched_in)(struct preempt_notifier *notifier, int cpu);
    void (*sched_out)(struct preempt_notifier *notifier, struct task_struct *next);
};
struct preempt_notifier {
    struct hlist_node link;
    struct preempt_ops *ops;
};

// ---- CPU-time timers: times of a thread or group, and earliest expiries ----
typedef unsigned long cputime_t;    // jiffies
struct task_cputime {
    cputime_t utime;
    cputime_t stime;
    unsigned long long sum_exec_runtime;
};

// ---- The task ---------------------------------------------------------------
// CPU-time accounting: a reported user/system pair in jiffies.
struct cputime {
    unsigned long utime;
    unsigned long stime;
};

// I/O accounting: the read and write system calls, and what the task made
// the storage read and write (<tovra/task_io_accounting_ops.h>).
struct task_io_accounting {
    u64 rchar;      // bytes read
    u64 wchar;      // bytes written
    u64 syscr;      // read calls
    u64 syscw;      // write calls
    u64 read_bytes;             // bytes the task's bios read from storage
    u64 write_bytes;            // bytes the task dirtied or wrote directly
    u64 cancelled_write_bytes;  // dirty bytes it truncated before writeback
};

// A task's System V semaphore undo records, shared by CLONE_SYSVSEM.
struct sem_undo_list;
struct sysv_sem {
    struct sem_undo_list *undo_list;
};

// The memory controller's per-task state: uncharges batched by the task, and
// the group whose limit its fault hit (handled when the fault ends).
struct mem_cgroup;
struct memcg_batch_info {
    int do_batch;                       // nesting depth
    struct mem_cgroup *memcg;
    unsigned long nr_pages;
    unsigned long memsw_nr_pages;
};
struct memcg_oom_info {
    struct mem_cgroup *memcg;           // referenced
    gfp_t gfp_mask;
    int order;
    unsigned int may_oom : 1;
};

struct task_struct {
    volatile long state;
    volatile long saved_state;      // kept while blocked on a sleeping spinlock
    void *stack;                    // kernel stack; thread_info at its base
    atomic_t usage;
    unsigned int flags;
    unsigned int ptrace;

    // Scheduler (core and classes).
    struct llist_node wake_entry;
    int wake_cpu;                   // where the wake-up placement starts
    int on_cpu;
    int on_rq;
    int prio, static_prio, normal_prio;
    unsigned int rt_priority;
    const struct sched_class *sched_class;
    struct sched_entity se;
    struct sched_rt_entity rt;
    struct sched_dl_entity dl;
    struct task_group *sched_task_group;
    struct hlist_head preempt_notifiers;
    unsigned int policy;
    int migrate_disable;
    int migrate_disable_atomic;
    int nr_cpus_allowed;
    cpumask_t cpus_allowed;
    unsigned int wakee_flips;               // different tasks woken lately
    unsigned long wakee_flip_decay_ts;      // jiffies of the last decay of wakee_flips
    struct task_struct *last_wakee;

    // Preemptible RCU read side. Nesting and the special bits are changed
    // only by the task itself (the bits with interrupts off); the list link
    // and node under the lock of the node whose blkd_tasks holds the task.
    int rcu_read_lock_nesting;              // INT_MIN while the outermost unlock runs
    char rcu_read_unlock_special;           // RCU_READ_UNLOCK_* bits
    struct list_head rcu_node_entry;        // on rcu_blocked_node->blkd_tasks, else empty
    struct rcu_node *rcu_blocked_node;
    struct rt_mutex *rcu_boost_mutex;       // lent priority of a boost thread, or NULL

    struct sched_info sched_info;
    struct list_head tasks;
    struct plist_node pushable_tasks;
    struct rb_node pushable_dl_tasks;

    struct mm_struct *mm, *active_mm;
    int exit_state;
    int exit_code, exit_signal;
    int pdeath_signal;
    unsigned int jobctl;
    unsigned int personality;
    unsigned int in_execve : 1;
    unsigned int in_iowait : 1;
    unsigned int no_new_privs : 1;
    unsigned int sched_reset_on_fork : 1;
    unsigned int sched_contributes_to_load : 1;

    pid_t pid;
    pid_t tgid;
    struct task_struct *real_parent;
    struct task_struct *parent;
    struct list_head children;
    struct list_head sibling;
    struct task_struct *group_leader;
    struct list_head ptraced;       // tracees of this task
    struct list_head ptrace_entry;  // link in the tracer's ptraced
    struct pid_link pids[PIDTYPE_MAX];
    struct list_head thread_group;  // ring of the group's threads
    struct list_head thread_node;   // link in signal->thread_head

    // Completed when the task releases its memory (vfork parent,
    // kthread_stop through the kthread's record).
    struct completion *vfork_done;
    user_ptr<int> set_child_tid;
    user_ptr<int> clear_child_tid;

    unsigned long utime, stime, utimescaled, stimescaled;
    unsigned long gtime;
    // CPU-time accounting: the user and system jiffies last reported, kept
    // monotonic.
    struct cputime prev_cputime;
    unsigned long nvcsw, nivcsw;
    struct timespec start_time;         // monotonic, at fork
    struct timespec real_start_time;    // boot-based (suspend included), at fork
    unsigned long min_flt, maj_flt;
    struct task_io_accounting ioac;     // bytes and calls of read and write
    // Memory integrals of extended accounting: pages x microseconds, and
    // the CPU time of the last update.
    u64 acct_rss_mem1;
    u64 acct_vm_mem1;
    unsigned long acct_timexpd;
    // Memory nodes the task may allocate from, rewritten by its cpuset under
    // alloc_lock inside a write section of mems_allowed_seq; the spread
    // rotors are -1 until first used.
    nodemask_t mems_allowed;
    seqcount_t mems_allowed_seq;
    int cpuset_mem_spread_rotor;
    int cpuset_slab_spread_rotor;
    struct task_delay_info *delays;     // delay accounting, or NULL
    // Its delays are in its group's statistics (set at exit under siglock):
    // a reader of the group counts them there, not again from the task.
    bool delays_in_group;
    // Dirty throttling: pages dirtied since the last check, the count that
    // triggers the next one, and when the last pause ended.
    int nr_dirtied;
    int nr_dirtied_pause;
    unsigned long dirty_paused_when;

    const struct cred *real_cred;
    const struct cred *cred;
    char comm[TASK_COMM_LEN];
    unsigned int btrace_seq;            // block-trace generation the name was last noted in
    unsigned long last_switch_count;

    struct fs_struct *fs;
    struct files_struct *files;
    struct nsproxy *nsproxy;
    struct sysv_sem sysvsem;
    struct signal_struct *signal;
    struct sighand_struct *sighand;

    // Signal state, under sighand->siglock.
    struct sigqueue *sigqueue_cache;
    sigset_t blocked, real_blocked;
    sigset_t saved_sigmask;
    struct sigpending pending;
    unsigned long sas_ss_sp;
    size_t sas_ss_size;
    // Signals: the dequeue filter of block_all_signals and the record of
    // the current tracer stop.
    int (*notifier)(void *priv);
    void *notifier_data;
    sigset_t *notifier_mask;
    struct siginfo *last_siginfo;
    unsigned long ptrace_message;   // the message of the last tracer event

    struct seccomp seccomp;

    // System-call auditing: the context (NULL when the task is not audited),
    // the login uid and session, both inherited and unset (-1) at first.
    struct audit_context *audit_context;
    kuid_t loginuid;
    unsigned int sessionid;

    u32 parent_exec_id;
    u32 self_exec_id;

    spinlock_t alloc_lock;          // the task lock

    // Control groups: the css set (read under RCU, changed under
    // alloc_lock) and the link in its task list (under css_set_lock).
    struct css_set __rcu *cgroups;
    struct list_head cg_list;

    // Priority inheritance (locking).
    raw_spinlock_t pi_lock;
    struct rb_root pi_waiters;
    struct rb_node *pi_waiters_leftmost;
    struct rt_mutex_waiter *pi_blocked_on;
    struct task_struct *pi_top_task;

    // Futexes: the robust list registered by the thread, the PI states it
    // owns (under pi_lock) and one spare state.
    user_ptr<struct robust_list_head> robust_list;
    struct list_head pi_state_list;
    struct futex_pi_state *pi_state_cache;

    int pagefault_disabled;
    void *journal_info;
    // Bios submitted while this task is inside generic_make_request: they
    // wait here so that stacked submissions do not recurse.
    struct bio_list *bio_list;
    struct blk_plug *plug;
    struct reclaim_state *reclaim_state;
    struct memcg_batch_info memcg_batch;
    struct memcg_oom_info memcg_oom;
    // The device a buffered write is writing to, so that reclaim from
    // inside the write may write its pages back.
    struct backing_dev_info *backing_dev_info;
    struct io_context *io_context;      // task_lock (alloc_lock)

    unsigned long preempt_disable_ip;
    struct callback_head rcu;
    // The private pipe of direct splicing (sendfile), made on first use and
    // freed at exit.
    struct pipe_inode_info *splice_pipe;
    unsigned long timer_slack_ns;
    unsigned long default_timer_slack_ns;
    struct callback_head put_rcu;
    // Callbacks to run on the way back to user space (kernel/task_work.cpp),
    // newest first; work_exited once the exit-time run is over.
    struct callback_head *task_works;
    // User-space probe state (kernel/events/uprobes.cpp), made on the
    // first probe hit; only the task itself touches it.
    struct uprobe_task *utask;

    // Per-task soft-interrupt and atomic-kmap state of the real-time build.
    int softirq_nestcnt;
    unsigned int softirqs_raised;
    // Depth of the task's nested transmits on devices without a queue: per
    // task, as transmits of several tasks of one CPU interleave.
    int xmit_recursion;
    int kmap_idx;
    u64 kmap_pte[20];               // saved page-table entries of the slots

    // ---- Resident-counter cache ----
    // Deltas of the task's own space's counters, folded in every 64 faults
    // and at exit; zeroed in a new task.
    struct task_rss_stat rss_stat;

    // CPU-time timers of the thread, under sighand->siglock; posix_timer_list
    // links the thread into its CPU's expiry list (to itself at the end).
    struct task_cputime cputime_expires;
    struct list_head cpu_timers[3];
    struct task_struct *posix_timer_list;

    // Performance events: the task's contexts (hardware, software), and the
    // events it owns through descriptors, under perf_event_mutex.
    struct perf_event_context *perf_event_ctxp[2];
    struct mutex perf_event_mutex;
    struct list_head perf_event_list;
    int perf_migrated;              // moved to another CPU since it last ran

    // Path walk: symlinks nested inside one another now, and symlinks plus
    // automounts followed in the current top-level walk.
    int link_count, total_link_count;

    // Latency histograms: the time of the last measured wake-up, and the
    // lateness of the timer that last woke the task (microseconds).
    u64 preempt_timestamp_hist;
    long timer_offset;

    // Architecture state; last, as it may grow.
    struct thread_struct thread;
};

// A new task starts outside any read-side section, whatever its creator was in.
static inline void rcu_copy_process(struct task_struct *p)
{
    p->rcu_read_lock_nesting = 0;
    p->rcu_read_unlock_special = 0;
    INIT_LIST_HEAD(&p->rcu_node_entry);
    p->rcu_blocked_node = nullptr;
    p->rcu_boost_mutex = nullptr;
}

static inline struct thread_info *task_thread_info(struct task_struct *p)
{
    return (struct thread_info *)p->stack;
}
static inline unsigned long *end_of_stack(struct task_struct *p)
{
    return (unsigned long *)(task_thread_info(p) + 1);
}
static inline bool test_tsk_thread_flag(struct task_struct *p, int flag) { return test_ti_thread_flag(task_thread_info(p), flag); }
static inline void set_tsk_need_resched(struct task_struct *p) { set_ti_thread_flag(task_thread_info(p), TIF_NEED_RESCHED); }
// Both requests, hard and lazy, in one atomic step.
static inline void clear_tsk_need_resched(struct task_struct *p)
{
    __atomic_fetch_and(&task_thread_info(p)->flags, ~_TIF_NEED_RESCHED_MASK, __ATOMIC_SEQ_CST);
}
static inline bool test_tsk_need_resched(struct task_struct *p) { return test_tsk_thread_flag(p, TIF_NEED_RESCHED); }
static inline bool need_resched(void) { return tif_need_resched(); }
static inline bool signal_pending_flag(struct task_struct *p) { return test_tsk_thread_flag(p, TIF_SIGPENDING); }
static inline unsigned int task_cpu(const struct task_struct *p)
{
    return ((const struct thread_info *)p->stack)->cpu;
}
static inline bool is_idle_task(const struct task_struct *p) { return p->pid == 0; }
static inline bool rt_prio(int prio) { return prio < MAX_RT_PRIO; }
static inline bool dl_prio(int prio) { return prio < MAX_DL_PRIO; }
static inline bool rt_task(const struct task_struct *p) { return rt_prio(p->prio); }
static inline bool dl_task(const struct task_struct *p) { return dl_prio(p->prio); }

// Task state changes pair with the wake-up's read of the state.
#define __set_current_state(s) do { current->state = (s); } while (0)
#define set_current_state(s)   do { __atomic_store_n(&current->state, (long)(s), __ATOMIC_SEQ_CST); } while (0)

extern "C" {
// The boot CPU's first task (pid 0), its idle task later.
extern struct task_struct init_task;
extern union thread_union init_thread_union;
void set_tsk_thread_flag(struct task_struct *tsk, int flag);
void clear_tsk_thread_flag(struct task_struct *tsk, int flag);
}

union thread_union {
    struct thread_info thread_info;
    unsigned long stack[THREAD_SIZE / sizeof(long)];
};
static_assert(sizeof(union thread_union) == THREAD_SIZE);

// ---- Scheduler core interface (core) ---------------------------------------
// The argument of cpu_startup_entry; unused by the loop.
enum cpuhp_state {
    CPUHP_OFFLINE,
    CPUHP_ONLINE,
};

struct sched_param {
    int sched_priority;
};

// Bit 30 of migrate_disable: __schedule restricted the task to its CPU while
// it blocked inside the section; migrate_enable lifts it.
#define MIGRATE_DISABLE_MARKER 0x40000000
// Bit 29: the section took its CPU's hotplug pin when it began (an unplug
// was under way); without it the pin is taken by __schedule with the mark.
#define MIGRATE_DISABLE_PINNED 0x20000000
#define MIGRATE_DISABLE_DEPTH(md) ((md) & ~(MIGRATE_DISABLE_MARKER | MIGRATE_DISABLE_PINNED))

extern "C" {
// Gives up the CPU; a task not in TASK_RUNNING sleeps until woken.
void schedule(void);
// Called with preemption disabled once; returns with it disabled again.
void schedule_preempt_disabled(void);
// The interrupt return path's preemption point: interrupts off, depth 0.
void preempt_schedule_irq(void);
// Voluntary preemption points: 1 when they rescheduled.
int _cond_resched(void);
int __cond_resched_lock(spinlock_t *lock);
void io_schedule(void);
void yield(void);
// Directed yield, policy reset and the task dump of the scheduler calls.
bool yield_to(struct task_struct *p, bool preempt);
void normalize_rt_tasks(void);
void sched_show_task(struct task_struct *p);
void show_state_filter(unsigned long state_filter);
struct __wait_queue_head;
// The old unconditional sleeps on a wait queue; the timed forms return the
// jiffies left.
void sleep_on(struct __wait_queue_head *q);
long sleep_on_timeout(struct __wait_queue_head *q, long timeout);
void interruptible_sleep_on(struct __wait_queue_head *q);
long interruptible_sleep_on_timeout(struct __wait_queue_head *q, long timeout);

// 1 when the task was woken (or its saved state made running), else 0.
int try_to_wake_up(struct task_struct *p, unsigned int state, int wake_flags);
int wake_up_process(struct task_struct *p);
int wake_up_state(struct task_struct *p, unsigned int state);
// The sleeping-spinlock code's wake-up: leaves saved_state alone.
int wake_up_lock_sleeper(struct task_struct *p);
void kick_process(struct task_struct *p);
unsigned long wait_task_inactive(struct task_struct *p, long match_state);

// Fork: 0 or -EAGAIN (a deadline task cannot fork).
int sched_fork(unsigned long clone_flags, struct task_struct *p);
void wake_up_new_task(struct task_struct *p);
// First code of a new task after its first switch in.
void schedule_tail(struct task_struct *prev);

void sched_init(void);
void init_idle(struct task_struct *idle, int cpu);
void init_idle_bootup_task(struct task_struct *idle);
int idle_cpu(int cpu);
struct task_struct *idle_task(int cpu);
void sched_set_stop_task(int cpu, struct task_struct *stop);
// The idle loop; never returns.
__noreturn void cpu_startup_entry(enum cpuhp_state state);
void cpu_idle_poll_ctrl(bool enable);
extern int cpu_idle_force_poll;
// The architecture's idle hooks.
void arch_cpu_idle_prepare(void);
void arch_cpu_idle_enter(void);
void arch_cpu_idle_exit(void);
void arch_cpu_idle_dead(void);
// Waits for an interrupt; returns with interrupts enabled.
void arch_cpu_idle(void);

// Called from the timer interrupt, interrupts off.
void scheduler_tick(void);

// -EINVAL when the mask has no active CPU. May sleep.
int set_cpus_allowed_ptr(struct task_struct *p, const struct cpumask *new_mask);

int task_curr(const struct task_struct *p);
// addr lies in the scheduler's sleeping functions or in the lock functions.
int in_sched_functions(unsigned long addr);
unsigned long nr_running(void);
unsigned long long nr_context_switches(void);
unsigned long nr_iowait(void);
unsigned long nr_iowait_cpu(int cpu);
// This CPU's load, fixed point with 11 fractional bits.
unsigned long this_cpu_load(void);
unsigned long long task_sched_runtime(struct task_struct *p);
unsigned long long task_delta_exec(struct task_struct *p);
// The running group timer's runtime plus p's not yet charged, read together.
unsigned long long group_cputimer_runtime(struct task_struct *p);
void preempt_notifier_register(struct preempt_notifier *notifier);
void preempt_notifier_unregister(struct preempt_notifier *notifier);
void scheduler_ipi(void);
// A timer was added for an idle CPU without a tick: make it look again.
void wake_up_nohz_cpu(int cpu);
int get_nohz_timer_target(void);
// At exec, where the task is smallest: move it to the CPU its class prefers.
void sched_exec(void);
bool cpus_share_cache(int this_cpu, int that_cpu);
// The reschedule interrupt to another CPU (the architecture's; hard-irq safe).
void smp_send_reschedule(int cpu);
}

// ---- Migration and CPU hotplug (scheduler side) ------------------------------
extern "C" {
// Asks cpu to reschedule; interrupts off. Gives up quietly when its queue lock
// is contended.
void resched_cpu(int cpu);
// pin_current_cpu's escape when this CPU is going down: moves current to an
// active CPU of its mask that is not going down. 1 moved, 0 not. May sleep.
int migrate_me(void);
// The CPU-down sequence brackets itself with these (they may sleep).
void tell_sched_cpu_down_begin(int cpu);
void tell_sched_cpu_down_done(int cpu);
// A dying CPU's idle task, before it parks: leaves its borrowed address space.
void idle_task_exit(void);
}

#define cond_resched()         _cond_resched()
#define cond_resched_lock(l)   __cond_resched_lock(l)

static inline void __set_task_cpu(struct task_struct *p, unsigned int cpu)
{
    smp_wmb();
    task_thread_info(p)->cpu = cpu;
    p->wake_cpu = cpu;
}

// The CPUs the classes and wake-up placement may use: only the current one
// inside a migrate-disabled section.
static inline const struct cpumask *tsk_cpus_allowed(struct task_struct *p)
{
    if (p->migrate_disable)
        return cpumask_of(task_cpu(p));
    return &p->cpus_allowed;
}

static inline void set_tsk_need_resched_lazy(struct task_struct *p)
{
    set_ti_thread_flag(task_thread_info(p), TIF_NEED_RESCHED_LAZY);
}
static inline bool test_tsk_need_resched_lazy(struct task_struct *p)
{
    return test_tsk_thread_flag(p, TIF_NEED_RESCHED_LAZY);
}

// The idle loop notices TIF_NEED_RESCHED without an interrupt.
static inline bool tsk_is_polling(struct task_struct *p)
{
    return __atomic_load_n(&task_thread_info(p)->status, __ATOMIC_RELAXED) & TS_POLLING;
}
static inline void current_set_polling(void)
{
    __atomic_fetch_or(&current_thread_info()->status, TS_POLLING, __ATOMIC_RELAXED);
}
static inline void current_clr_polling(void)
{
    __atomic_fetch_and(&current_thread_info()->status, ~TS_POLLING, __ATOMIC_RELAXED);
}

// SIGKILL is in the task's own pending set.
static inline bool __fatal_signal_pending(struct task_struct *p)
{
    return sigismember(&p->pending.signal, SIGKILL);
}

// SIGKILL is pending and the task was told.
static inline bool fatal_signal_pending(struct task_struct *p)
{
    return signal_pending_flag(p) && __fatal_signal_pending(p);
}

// A signal this sleep state lets through is pending.
static inline bool signal_pending_state(long state, struct task_struct *p)
{
    if (!(state & (TASK_INTERRUPTIBLE | TASK_WAKEKILL)))
        return false;
    if (!signal_pending_flag(p))
        return false;
    return (state & TASK_INTERRUPTIBLE) || __fatal_signal_pending(p);
}

static inline bool task_has_rt_policy(const struct task_struct *p)
{
    return p->policy == SCHED_FIFO || p->policy == SCHED_RR;
}
static inline bool task_has_dl_policy(const struct task_struct *p)
{
    return p->policy == SCHED_DEADLINE;
}

// ---- Load tracking around a stopped tick (tick) ----------------------------
extern "C" {
// The tickless idle code, interrupts off, when this CPU's tick stops and
// starts again: the load average and the load indices catch up.
void calc_load_enter_idle(void);
void calc_load_exit_idle(void);
void update_cpu_load_nohz(void);
}

// ---- Scheduling classes and policy interface (classes) ---------------------
// The user ABI of sched_setattr and sched_getattr, version 0.
struct sched_attr {
    u32 size;
    u32 sched_policy;       // (u32)-1 in kernel calls keeps the current policy
    u64 sched_flags;        // SCHED_FLAG_RESET_ON_FORK only
    s32 sched_nice;
    u32 sched_priority;
    u64 sched_runtime;      // ns
    u64 sched_deadline;     // ns
    u64 sched_period;       // ns; 0 means the deadline
};
static_assert(sizeof(struct sched_attr) == 48);
static_assert(offsetof(struct sched_attr, sched_flags) == 8);
static_assert(offsetof(struct sched_attr, sched_nice) == 16);
static_assert(offsetof(struct sched_attr, sched_runtime) == 24);
static_assert(offsetof(struct sched_attr, sched_period) == 40);
#define SCHED_ATTR_SIZE_VER0     48
#define SCHED_FLAG_RESET_ON_FORK 0x01

extern "C" {
// Policy and priority calls for kernel callers. They run in process context
// and return 0 or a negative errno: -EINVAL for bad parameters, -EPERM for
// missing privilege (only the checking variants), -EBUSY when deadline
// bandwidth would be exceeded.
int sched_setscheduler(struct task_struct *p, int policy, const struct sched_param *param);
int sched_setscheduler_nocheck(struct task_struct *p, int policy, const struct sched_param *param);
int sched_setattr(struct task_struct *p, const struct sched_attr *attr);
void set_user_nice(struct task_struct *p, long nice);
int can_nice(const struct task_struct *p, const int nice);
int task_nice(const struct task_struct *p);
int task_prio(const struct task_struct *p);
// Called with p->pi_lock held when the top waiter of p's locks changes.
void rt_mutex_setprio(struct task_struct *p, int prio);
}

// ---- Affinity for kernel callers (schedcalls) ------------------------------
#ifndef TOVRA_HOST  // the host's C library has calls of these names
extern "C" {
// 0, or -ESRCH, -EINVAL (a task bound by its creator, no active CPU left),
// -EPERM (another user's task), -EBUSY (would split a deadline task's domain).
long sched_setaffinity(pid_t pid, const struct cpumask *new_mask);
// The allowed and active CPUs: 0 or -ESRCH.
long sched_getaffinity(pid_t pid, struct cpumask *mask);
}
#endif

// ---- Scheduling domains (sdom) ----------------------------------------------
// Flags of a scheduling domain (sched_domain.flags); the balance flags double
// as the event handed to select_task_rq.
#define SD_LOAD_BALANCE         0x0001  // the domain is balanced
#define SD_BALANCE_NEWIDLE      0x0002  // balance when a CPU is about to go idle
#define SD_BALANCE_EXEC         0x0004
#define SD_BALANCE_FORK         0x0008
#define SD_BALANCE_WAKE         0x0010
#define SD_WAKE_AFFINE          0x0020  // a wakee may be pulled to its waker
#define SD_SHARE_CPUPOWER       0x0080  // hardware threads of one core
#define SD_SHARE_PKG_RESOURCES  0x0200  // the CPUs share a cache
#define SD_SERIALIZE            0x0400  // one CPU at a time balances it
#define SD_ASYM_PACKING         0x0800  // pack work on the lower-numbered CPUs
#define SD_PREFER_SIBLING       0x1000  // the child's tasks go to sibling groups first
#define SD_OVERLAP              0x2000  // groups may overlap
#define SD_NUMA                 0x4000

enum cpu_idle_type {
    CPU_IDLE,          // balancing on behalf of an idle CPU
    CPU_NOT_IDLE,
    CPU_NEWLY_IDLE,    // the CPU is about to go idle
    CPU_MAX_IDLE_TYPES
};

// Per-partition attributes handed to partition_sched_domains.
struct sched_domain_attr {
    int relax_domain_level;   // -1: the default
};
#define SD_ATTR_INIT (struct sched_domain_attr){ .relax_domain_level = -1 }

struct sched_group;
struct sd_data;

// One per CPU and topology level, built fresh for every partition and freed
// after a grace period: readers walk the chain under RCU without locks.
struct sched_domain {
    struct sched_domain *parent;   // the next larger domain of the same CPU
    struct sched_domain *child;    // the next smaller one
    struct sched_group *groups;    // circular; the first contains this CPU
    unsigned long min_interval;    // balance interval bounds, ms
    unsigned long max_interval;
    unsigned int busy_factor;      // interval multiplier while the CPU is busy
    unsigned int imbalance_pct;    // loads must differ by this many percent
    unsigned int cache_nice_tries;
    unsigned int busy_idx;         // load indices (rq->cpu_load) per situation
    unsigned int idle_idx;
    unsigned int newidle_idx;
    unsigned int wake_idx;
    unsigned int forkexec_idx;
    unsigned int smt_gain;
    int nohz_idle;                 // this CPU counts as idle in nr_busy_cpus
    int flags;                     // SD_*
    int level;                     // 0 for the lowest
    unsigned long last_balance;    // jiffies
    unsigned int balance_interval; // ms
    unsigned int nr_balance_failed;
    u64 max_newidle_lb_cost;       // ns
    unsigned long next_decay_max_lb_cost;  // jiffies
    const char *name;              // the topology level's name
    union {
        void *private_;            // the level's allocation data while building
        struct callback_head rcu;  // while being freed
    };
    unsigned int span_weight;
    struct cpumask span;           // the CPUs covered
};

static inline struct cpumask *sched_domain_span(struct sched_domain *sd)
{
    return &sd->span;
}

extern "C" {
// Replaces the current partitions by ndoms_new masks (with optional
// attributes); takes ownership of both arrays. doms_new == nullptr: one
// partition of all active, non-isolated CPUs. Process context, may sleep.
void partition_sched_domains(int ndoms_new, cpumask_var_t doms_new[],
                             struct sched_domain_attr *dattr_new);
// A zeroed array of ndoms masks, or nullptr.
cpumask_var_t *alloc_sched_domains(unsigned int ndoms);
void free_sched_domains(cpumask_var_t doms[], unsigned int ndoms);
// Once every CPU is up: builds the domains and attaches every queue.
void sched_init_smp(void);
// The tick code, interrupts off, when an idle CPU's tick stops.
void nohz_balance_enter_idle(int cpu);
void nohz_balance_exit_idle(int cpu);
void set_cpu_sd_state_idle(void);
}

// ---- Task creation, exit and kernel threads (arch) -------------------------
// Clone flags: what the child shares with its creator.
#define CSIGNAL                 0x000000ff  // exit signal to the parent
#define CLONE_VM                0x00000100
#define CLONE_FS                0x00000200
#define CLONE_FILES             0x00000400
#define CLONE_SIGHAND           0x00000800
#define CLONE_PTRACE            0x00002000
#define CLONE_VFORK             0x00004000
#define CLONE_PARENT            0x00008000
#define CLONE_THREAD            0x00010000
#define CLONE_NEWNS             0x00020000
#define CLONE_SYSVSEM           0x00040000
#define CLONE_SETTLS            0x00080000
#define CLONE_PARENT_SETTID     0x00100000
#define CLONE_CHILD_CLEARTID    0x00200000
#define CLONE_DETACHED          0x00400000
#define CLONE_UNTRACED          0x00800000
#define CLONE_CHILD_SETTID      0x01000000
#define CLONE_NEWUTS            0x04000000
#define CLONE_NEWIPC            0x08000000
#define CLONE_NEWUSER           0x10000000
#define CLONE_NEWPID            0x20000000
#define CLONE_NEWNET            0x40000000
#define CLONE_IO                0x80000000
// Task records are aligned to 16 bytes.
#define ARCH_MIN_TASKALIGN      16

extern "C" {
extern int max_threads;
extern int nr_threads;
extern unsigned long total_forks;
extern rwlock_t tasklist_lock;

void fork_init(unsigned long mempages);
long do_fork(unsigned long clone_flags, unsigned long stack_start, unsigned long stack_size,
             user_ptr<int> parent_tidptr, user_ptr<int> child_tidptr);
// Returns the new thread's ID or a negative error; only kernel threads call it.
pid_t kernel_thread(int (*fn)(void *), void *arg, unsigned long flags);
// A CPU's idle task: no PID, on no task list, not yet runnable.
struct task_struct *fork_idle(int cpu);
void put_task_struct(struct task_struct *t);
void free_task(struct task_struct *tsk);
void release_task(struct task_struct *p);
int nr_processes(void);
// Caller holds rcu_read_lock.
struct task_struct *find_task_by_vpid(pid_t nr);
// The task of nr in the caller's namespace with a reference taken, or null.
struct task_struct *find_get_task_by_vpid(pid_t nr);
__noreturn void do_exit(long code);
void complete_vfork_done(struct task_struct *tsk);

// The scheduler core's affinity change without the migration, for a task
// that is off its CPU (kthread_bind).
void do_set_cpus_allowed(struct task_struct *p, const struct cpumask *new_mask);
}

static inline bool thread_group_leader(const struct task_struct *p)
{
    return p->exit_signal >= 0;
}

// ---- Processes, identifiers and address-space life cycle (proc) ------------
struct pid_namespace;
struct user_namespace;
struct file;

extern "C" {
// Caller holds rcu_read_lock.
struct task_struct *find_task_by_pid_ns(pid_t nr, struct pid_namespace *ns);
// Under RCU; ns null: the caller's active namespace. 0 once the task is unhashed.
pid_t __task_pid_nr_ns(struct task_struct *task, enum pid_type type, struct pid_namespace *ns);
pid_t task_tgid_nr_ns(struct task_struct *tsk, struct pid_namespace *ns);

void proc_caches_init(void);
// Ends the whole thread group with one code; never returns.
__noreturn void do_group_exit(int exit_code);
__noreturn void complete_and_exit(struct completion *comp, long code);
// Wakes the parent group's waiters that are interested in p.
void __wake_up_parent(struct task_struct *p, struct task_struct *parent);
int is_current_pgrp_orphaned(void);
struct pid *session_of_pgrp(struct pid *pgrp);
// Kernel threads: take or refuse a signal. 0 or -EINVAL.
int disallow_signal(int sig);
int allow_signal(int sig);
void __cleanup_sighand(struct sighand_struct *sighand);
// Exec and core dumps: a private descriptor table when it is shared;
// *displaced gets the old one (NULL if nothing changed). 0 or -ENOMEM/-EMFILE.
int unshare_files(struct files_struct **displaced);
// unshare: a copy of the caller's descriptor table in *new_fdp when
// CLONE_FILES asks and it is shared; untouched otherwise. 0 or the error.
int unshare_fd(unsigned long unshare_flags, struct files_struct **new_fdp);

// Address spaces of tasks. mm_users counts users of the mappings, mm_count
// references to the record (all users together hold one).
struct mm_struct *mm_alloc(void);
void mmput(struct mm_struct *mm);
void mmdrop(struct mm_struct *mm);
void __mmdrop(struct mm_struct *mm);
// RCU callback on mm->delayed_drop: __mmdrop after a grace period.
void __mmdrop_delayed(struct callback_head *rhp);
// The task's address space with mm_users raised, or null (kernel threads).
struct mm_struct *get_task_mm(struct task_struct *task);
// get_task_mm with the tracing access check; an error pointer on refusal.
struct mm_struct *mm_access(struct task_struct *task, unsigned int mode);
// The task gives up its address space (exit, exec).
void mm_release(struct task_struct *tsk, struct mm_struct *mm);
void mm_update_next_owner(struct mm_struct *mm);
void mm_init_owner(struct mm_struct *mm, struct task_struct *p);
void set_mm_exe_file(struct mm_struct *mm, struct file *new_exe_file);
struct file *get_mm_exe_file(struct mm_struct *mm);
extern int default_dump_filter;
}

static inline struct pid *task_pid(struct task_struct *task)
{
    return task->pids[PIDTYPE_PID].pid;
}
static inline struct pid *task_tgid(struct task_struct *task)
{
    return task->group_leader->pids[PIDTYPE_PID].pid;
}
// Only thread-group leaders carry group and session links.
static inline struct pid *task_pgrp(struct task_struct *task)
{
    return task->group_leader->pids[PIDTYPE_PGID].pid;
}
static inline struct pid *task_session(struct task_struct *task)
{
    return task->group_leader->pids[PIDTYPE_SID].pid;
}
static inline pid_t task_pid_nr(struct task_struct *tsk) { return tsk->pid; }
static inline pid_t task_pid_nr_ns(struct task_struct *tsk, struct pid_namespace *ns)
{
    return __task_pid_nr_ns(tsk, PIDTYPE_PID, ns);
}
static inline pid_t task_pid_vnr(struct task_struct *tsk)
{
    return __task_pid_nr_ns(tsk, PIDTYPE_PID, nullptr);
}
static inline pid_t task_tgid_nr(struct task_struct *tsk) { return tsk->tgid; }
static inline pid_t task_tgid_vnr(struct task_struct *tsk)
{
    return pid_vnr(task_tgid(tsk));
}
static inline pid_t task_pgrp_nr_ns(struct task_struct *tsk, struct pid_namespace *ns)
{
    return __task_pid_nr_ns(tsk, PIDTYPE_PGID, ns);
}
static inline pid_t task_pgrp_vnr(struct task_struct *tsk)
{
    return __task_pid_nr_ns(tsk, PIDTYPE_PGID, nullptr);
}
static inline pid_t task_session_nr_ns(struct task_struct *tsk, struct pid_namespace *ns)
{
    return __task_pid_nr_ns(tsk, PIDTYPE_SID, ns);
}
static inline pid_t task_session_vnr(struct task_struct *tsk)
{
    return __task_pid_nr_ns(tsk, PIDTYPE_SID, nullptr);
}
static inline pid_t task_pgrp_nr(struct task_struct *tsk)
{
    return task_pgrp_nr_ns(tsk, nullptr);
}
// False once release_task unhashed the task.
static inline bool pid_alive(const struct task_struct *p)
{
    return p->pids[PIDTYPE_PID].pid != nullptr;
}
// Process 1 of the initial namespace.
static inline bool is_global_init(struct task_struct *tsk)
{
    return tsk->pid == 1;
}
static inline bool has_group_leader_pid(struct task_struct *p)
{
    return task_pid(p) == p->group_leader->pids[PIDTYPE_PID].pid;
}
static inline bool same_thread_group(struct task_struct *p1, struct task_struct *p2)
{
    return p1->tgid == p2->tgid;
}
// Under RCU or tasklist_lock.
static inline struct task_struct *next_thread(const struct task_struct *p)
{
    return container_of(READ_ONCE(p->thread_group.next), struct task_struct, thread_group);
}
static inline bool thread_group_empty(struct task_struct *p)
{
    return list_empty(&p->thread_group);
}
// A leader that is a zombie with live threads: not reapable yet.
static inline bool delay_group_leader(struct task_struct *p)
{
    return thread_group_leader(p) && !thread_group_empty(p);
}

#define do_each_thread(g, t) \
    for (g = t = &init_task; (g = t = next_task(g)) != &init_task; ) do
#define while_each_thread(g, t) \
    while ((t = next_thread(t)) != g)
#define for_each_process(p) \
    for (p = &init_task; (p = next_task(p)) != &init_task; )
static inline struct task_struct *next_task(struct task_struct *p)
{
    return container_of(READ_ONCE(p->tasks.next), struct task_struct, tasks);
}
// The task lock guards mm, files, fs, nsproxy, comm and vfork_done.
extern "C" {
static inline void task_lock(struct task_struct *p) { spin_lock(&p->alloc_lock); }
static inline void task_unlock(struct task_struct *p) { spin_unlock(&p->alloc_lock); }
}

// ---- Locking (locking) -----------------------------------------------------
// What the sleeping locks call of the scheduler and the task code.
extern "C" {
void schedule(void);
int wake_up_process(struct task_struct *p);
int wake_up_lock_sleeper(struct task_struct *p);
// Changes p's effective priority (and class) for priority inheritance.
void rt_mutex_setprio(struct task_struct *p, int prio);
void put_task_struct(struct task_struct *t);
}
static inline void get_task_struct(struct task_struct *t) { atomic_inc(&t->usage); }

extern "C" {
// CPU hotplug's pins (<tovra/cpu.h>), for the inline forms below.
void pin_current_cpu(void);
void unpin_current_cpu(void);
}

#ifndef TOVRA_HOST
#include <tovra/percpu.h>

extern "C" {
// The per-CPU pin state the fast paths read: the unplug sync thread while
// the CPU goes down, and the number of migrate-disabled sections pinned to
// it (switched out inside the section, or begun during an unplug).
struct cpu_pin {
    struct task_struct *unplug;
    int refcount;
};
DECLARE_PER_CPU(struct cpu_pin, cpu_pin);
// migrate_disable and migrate_enable past the fast paths below: atomic
// context, a mix of atomic and non-atomic calls, a hard request pending.
void __migrate_disable_slow(struct task_struct *p);
void __migrate_enable_slow(struct task_struct *p);
// migrate_enable once the fast path has taken one off the depth and found
// the outermost section marked or pinned, or no section at all.
void __migrate_enable_dropped(struct task_struct *p);
// The outermost section begun while an unplug of this CPU is under way:
// takes the pin at once and sets the depth. Preemption off.
void __migrate_disable_pin_now(struct task_struct *p);
}

// Flag tests of per-CPU words in one instruction each, for the bracket below.
static __always_inline bool __pc_any(unsigned mask)
{
    bool any;
    asm volatile("testl %2, %%fs:%1" : "=@ccnz"(any) : "m"(__preempt_count), "i"(mask));
    return any;
}
// The lazy request of a task's flags in one instruction (a relaxed read).
static __always_inline bool __ti_need_resched_lazy(const struct thread_info *ti)
{
    bool lazy;
    asm volatile("testl %2, %1" : "=@ccnz"(lazy) : "m"(ti->flags), "i"(_TIF_NEED_RESCHED_LAZY));
    return lazy;
}
// This CPU's counter is anything but preemptible with no request pending.
static __always_inline bool __pc_not_plain(void)
{
    bool other;
    asm volatile("cmpl %2, %%fs:%1" : "=@ccnz"(other) : "m"(__preempt_count), "i"(PREEMPT_ENABLED));
    return other;
}
// A word's test in one instruction (a relaxed read).
static __always_inline bool __word_nonzero(const int *v)
{
    bool nonzero;
    asm volatile("cmpl $0, %1" : "=@ccnz"(nonzero) : "m"(*v));
    return nonzero;
}
// Decrements a task's own word in one instruction: true when not 0 after.
static __always_inline bool __md_dec_nonzero(int *v)
{
    bool nonzero;
    asm volatile("subl $1, %1" : "=@ccnz"(nonzero), "+m"(*v) : : "memory");
    return nonzero;
}
static __always_inline bool __cpu_unplug_pending(void)
{
    bool pending;
    asm volatile("cmpl $0, %%fs:%1" : "=@ccnz"(pending) : "m"(cpu_pin.unplug));
    return pending;
}

// A task's own word raised by one in one instruction: __schedule (which only
// adds the mark, on this CPU) sees the depth before or after it.
static __always_inline void __md_inc(int *v)
{
    asm volatile("addl $1, %0" : "+m"(*v) : : "memory");
}

// migrate_disable and migrate_enable of a task outside atomic context,
// inline for the sleeping-lock fast paths; every other case is the
// scheduler's. Depth, interrupt and NMI bits: anything but the preemption-
// active bit and the inverted need-resched bit makes the context atomic.
#define __PC_ATOMIC_BITS (~PREEMPT_ACTIVE & ~PREEMPT_NEED_RESCHED)

// The CPU pin is lazy: while the task runs, nothing can unplug its CPU (the
// unplug's sync thread must run there first), so a section takes the pin
// only when __schedule switches it out (update_migrate_disable), or at once
// when an unplug is already under way. The common outermost case is a store
// of the depth with preemption off around the unplug test, and a decrement
// that finds no mark. A nested section (a lock inside a bottom-half section)
// is one step of the depth each way: the pin, the mark and the lazy count
// belong to the outermost. The _task forms take current, read once by a
// caller that needs it too.
static __always_inline void spin_lock_migrate_disable_task(struct task_struct *p)
{
    if (likely(!__pc_any(__PC_ATOMIC_BITS)) && likely(!__word_nonzero(&p->migrate_disable_atomic))) {
        if (__word_nonzero(&p->migrate_disable)) {
            __md_inc(&p->migrate_disable);
            return;
        }
        // Lazy preemption waits until the section ends. Outside atomic
        // context the task runs on its own stack: p's thread_info is
        // current_thread_info(), one load away.
        task_thread_info(p)->preempt_lazy_count++;
        __preempt_count_add(1);
        barrier();
        // The rare case out of line, so that the common store stays one
        // instruction.
        if (likely(!__cpu_unplug_pending()))
            p->migrate_disable = 1;
        else
            __migrate_disable_pin_now(p);
        barrier();
        if (unlikely(__preempt_count_dec_and_test()))
            preempt_check_resched_call();
        return;
    }
    __migrate_disable_slow(p);
}

static __always_inline void spin_lock_migrate_enable_task(struct task_struct *p)
{
    // Preemptible with no hard request waiting (one raised without a
    // preemption point is served by the slow form's preemption bracket),
    // and no atomic count.
    if (likely(!__pc_not_plain()) && likely(!__word_nonzero(&p->migrate_disable_atomic))) {
        // One instruction, so __schedule sees the depth before or after it.
        // Left non-zero: nested, or marked or pinned, or unbalanced.
        if (unlikely(__md_dec_nonzero(&p->migrate_disable))) {
            // Still inside an outer section: nothing else to do. The mark
            // and the pin bit cannot change under the read (only
            // __schedule adds the mark, and then the depth stays).
            int md = READ_ONCE(p->migrate_disable);
            if (likely(md > 0 && MIGRATE_DISABLE_DEPTH(md)))
                return;
            __migrate_enable_dropped(p);
            return;
        }
        struct thread_info *ti = task_thread_info(p);
        if (--ti->preempt_lazy_count == 0 && unlikely(__ti_need_resched_lazy(ti)))
            preempt_check_resched_call();
        return;
    }
    __migrate_enable_slow(p);
}

static __always_inline void spin_lock_migrate_disable(void) { spin_lock_migrate_disable_task(current); }
static __always_inline void spin_lock_migrate_enable(void) { spin_lock_migrate_enable_task(current); }

// A bottom-half section's entry, and its exit when nothing was raised in it
// and it is the outermost (local_bh_enable otherwise), inline: the sockets'
// owner lock takes and drops its spinlock with both twice on every send and
// every receive. p is current.
static __always_inline void local_bh_disable_task(struct task_struct *p)
{
    if (++p->softirq_nestcnt == 1)
        spin_lock_migrate_disable_task(p);
}

static __always_inline void local_bh_enable_task(struct task_struct *p)
{
    if (likely(p->softirq_nestcnt == 1 && !p->softirqs_raised)) {
        p->softirq_nestcnt = 0;
        spin_lock_migrate_enable_task(p);
        return;
    }
    local_bh_enable();
}

static __always_inline bool task_queued_on_lock(const struct task_struct *p)
{
    return READ_ONCE(p->pi_blocked_on) != nullptr;
}
#endif

// ---- Wait queues (waitcon) -------------------------------------------------
#define MAX_SCHEDULE_TIMEOUT 0x7fffffffL

extern "C" {
// Sleep in the state the caller set until woken or until timeout jiffies
// passed; return the jiffies left. MAX_SCHEDULE_TIMEOUT sleeps without a
// limit. The io_ form counts the sleep as waiting for I/O.
long schedule_timeout(long timeout);
long schedule_timeout_interruptible(long timeout);
long schedule_timeout_killable(long timeout);
long schedule_timeout_uninterruptible(long timeout);
long io_schedule_timeout(long timeout);
}

// ---- Process control: names and dump mode (limits) -------------------------
// Dump mode of an address space: bits 0-1 of mm_struct.flags.
#define SUID_DUMP_DISABLE       0
#define SUID_DUMP_USER          1
#define SUID_DUMP_ROOT          2
#define MMF_DUMPABLE_BITS       2
#define MMF_DUMPABLE_MASK       ((1UL << MMF_DUMPABLE_BITS) - 1)
// The core-dump filter: what a dump writes of each kind of region.
#define MMF_DUMP_ANON_PRIVATE   2
#define MMF_DUMP_ANON_SHARED    3
#define MMF_DUMP_MAPPED_PRIVATE 4
#define MMF_DUMP_MAPPED_SHARED  5
#define MMF_DUMP_ELF_HEADERS    6
#define MMF_DUMP_HUGETLB_PRIVATE 7
#define MMF_DUMP_HUGETLB_SHARED 8
#define MMF_DUMP_FILTER_SHIFT   MMF_DUMPABLE_BITS
#define MMF_DUMP_FILTER_BITS    7
#define MMF_DUMP_FILTER_MASK    (((1UL << MMF_DUMP_FILTER_BITS) - 1) << MMF_DUMP_FILTER_SHIFT)
#define MMF_EXE_FILE_CHANGED    18  // the executable link was replaced once

extern "C" {
void set_dumpable(struct mm_struct *mm, int value);
int get_dumpable(struct mm_struct *mm);
// comm under the task lock; the copy is cut to TASK_COMM_LEN - 1 bytes.
void set_task_comm(struct task_struct *tsk, const char *from);
char *get_task_comm(char *buf, struct task_struct *tsk);
}
