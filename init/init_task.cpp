// The boot CPU's first task and its stack. It runs start_kernel, then becomes
// the boot CPU's idle task.
#include <tovra/sched.h>
#include <tovra/sched/signal.h>
#include <tovra/cred.h>
#include <tovra/cgroup.h>
#include <tovra/nsproxy.h>
#include <tovra/fs_struct.h>
#include <tovra/fdtable.h>
#include <x86/segment.h>
#include <tovra/export.h>

extern "C" {

// Builds the first task entirely from static data, so it exists before anything could allocate or
// fork it. The task, its signal state, its handlers and its stack point at one another by address,
// and the list heads start as valid rings, ready for insertion without a set-up call. Resource
// limits are pairs of soft then hard values: a process starts with 1024 open files and may raise
// that to 4096. The per-CPU variables at the end make this task the current one from the start.
extern const struct sched_class fair_sched_class;

// The start-up task's group: its limits are every later process's first ones.
struct signal_struct init_signals = {
    .sigcnt = ATOMIC_INIT(1),
    .nr_threads = 1,
    .thread_head = LIST_HEAD_INIT(init_task.thread_node),
    .wait_chldexit = __WAIT_QUEUE_HEAD_INITIALIZER(init_signals.wait_chldexit),
    .shared_pending = { LIST_HEAD_INIT(init_signals.shared_pending.list), { { 0, 0 } } },
    .posix_timers = LIST_HEAD_INIT(init_signals.posix_timers),
    .cputimer = { .lock = __RAW_SPIN_LOCK_UNLOCKED(init_signals.cputimer.lock) },
    .cpu_timers = { LIST_HEAD_INIT(init_signals.cpu_timers[0]),
                    LIST_HEAD_INIT(init_signals.cpu_timers[1]),
                    LIST_HEAD_INIT(init_signals.cpu_timers[2]) },
    .rlim = {
        [RLIMIT_CPU]        = { RLIM_INFINITY, RLIM_INFINITY },
        [RLIMIT_FSIZE]      = { RLIM_INFINITY, RLIM_INFINITY },
        [RLIMIT_DATA]       = { RLIM_INFINITY, RLIM_INFINITY },
        [RLIMIT_STACK]      = { 8 * 1024 * 1024, RLIM_INFINITY },
        [RLIMIT_CORE]       = { 0, RLIM_INFINITY },
        [RLIMIT_RSS]        = { RLIM_INFINITY, RLIM_INFINITY },
        [RLIMIT_NPROC]      = { 0, 0 },         // fork_init sets it
        [RLIMIT_NOFILE]     = { 1024, 4096 },
        [RLIMIT_MEMLOCK]    = { 64 * 1024, 64 * 1024 },
        [RLIMIT_AS]         = { RLIM_INFINITY, RLIM_INFINITY },
        [RLIMIT_LOCKS]      = { RLIM_INFINITY, RLIM_INFINITY },
        [RLIMIT_SIGPENDING] = { 0, 0 },         // fork_init sets it
        [RLIMIT_MSGQUEUE]   = { 819200, 819200 },
        [RLIMIT_NICE]       = { 0, 0 },
        [RLIMIT_RTPRIO]     = { 0, 0 },
        [RLIMIT_RTTIME]     = { RLIM_INFINITY, RLIM_INFINITY },
    },
    .group_rwsem = __RWSEM_INITIALIZER(init_signals.group_rwsem),
    .cred_guard_mutex = __MUTEX_INITIALIZER(init_signals.cred_guard_mutex),
};

// The zeroed action table means the default action for every signal, since SIG_DFL is zero. The
// lock and the wait queue need their initialisers because they refer to their own addresses or
// carry an explicit unlocked state.
struct sighand_struct init_sighand = {
    .count = ATOMIC_INIT(1),
    .action = {},
    .siglock = __SPIN_LOCK_UNLOCKED(init_sighand.siglock),
    .signalfd_wqh = __WAIT_QUEUE_HEAD_INITIALIZER(init_sighand.signalfd_wqh),
};

// Being a union, the thread_info lies in the lowest bytes of the same THREAD_SIZE block that
// serves as the stack. The stack grows down from the far end towards it, so a stack that runs too
// deep overwrites thread_info. The alignment puts the block's base on a THREAD_SIZE boundary, and
// sp0 in init_task is that base plus THREAD_SIZE, one byte past the block.
union thread_union init_thread_union __section(".data..init_task") __aligned(THREAD_SIZE) = {
    .thread_info = INIT_THREAD_INFO(init_task),
};

// The task is its own parent and group leader, so walks up the family tree end here rather than at
// null. Its thread_node points at init_signals.thread_head, which points back, forming a ring with
// one thread that agrees with nr_threads = 1; changing one side alone breaks the ring. All three
// priorities are MAX_PRIO - 20, which is nice 0.
struct task_struct init_task = {
    .state = TASK_RUNNING,
    .saved_state = TASK_RUNNING,
    .stack = &init_thread_union,
    .usage = { 2 },
    .flags = PF_KTHREAD,
    .prio = MAX_PRIO - 20,
    .static_prio = MAX_PRIO - 20,
    .normal_prio = MAX_PRIO - 20,
    // Until sched_init makes it the idle task.
    .sched_class = &fair_sched_class,
    .se = { .group_node = LIST_HEAD_INIT(init_task.se.group_node) },
    .rt = { .run_list = LIST_HEAD_INIT(init_task.rt.run_list), .time_slice = 100 },
    .policy = SCHED_NORMAL,
    .nr_cpus_allowed = NR_CPUS,
    .cpus_allowed = CPU_MASK_ALL,
    .rcu_node_entry = LIST_HEAD_INIT(init_task.rcu_node_entry),
    .tasks = LIST_HEAD_INIT(init_task.tasks),
    .pushable_tasks = PLIST_NODE_INIT(init_task.pushable_tasks, MAX_PRIO),
    .exit_signal = 17,              // SIGCHLD
    .real_parent = &init_task,
    .parent = &init_task,
    .children = LIST_HEAD_INIT(init_task.children),
    .sibling = LIST_HEAD_INIT(init_task.sibling),
    .group_leader = &init_task,
    .ptraced = LIST_HEAD_INIT(init_task.ptraced),
    .ptrace_entry = LIST_HEAD_INIT(init_task.ptrace_entry),
    .pids = {
        [PIDTYPE_PID]  = { { nullptr, nullptr }, &init_struct_pid },
        [PIDTYPE_PGID] = { { nullptr, nullptr }, &init_struct_pid },
        [PIDTYPE_SID]  = { { nullptr, nullptr }, &init_struct_pid },
    },
    .thread_group = LIST_HEAD_INIT(init_task.thread_group),
    .thread_node = LIST_HEAD_INIT(init_signals.thread_head),
    .real_cred = &init_cred,
    .cred = &init_cred,
    .comm = "swapper",
    .fs = &init_fs,
    .files = &init_files,
    .nsproxy = &init_nsproxy,
    .signal = &init_signals,
    .sighand = &init_sighand,
    .pending = { LIST_HEAD_INIT(init_task.pending.list), { { 0, 0 } } },
    .loginuid = INVALID_UID,
    .sessionid = (unsigned int)-1,
    .alloc_lock = __SPIN_LOCK_UNLOCKED(init_task.alloc_lock),
    .cgroups = &init_css_set,
    .cg_list = LIST_HEAD_INIT(init_task.cg_list),
    .pi_lock = __RAW_SPIN_LOCK_UNLOCKED(init_task.pi_lock),
    .pi_waiters = RB_ROOT,
    .pi_state_list = LIST_HEAD_INIT(init_task.pi_state_list),
    .timer_slack_ns = 50000,
    .cpu_timers = { LIST_HEAD_INIT(init_task.cpu_timers[0]),
                    LIST_HEAD_INIT(init_task.cpu_timers[1]),
                    LIST_HEAD_INIT(init_task.cpu_timers[2]) },
    .perf_event_mutex = __MUTEX_INITIALIZER(init_task.perf_event_mutex),
    .perf_event_list = LIST_HEAD_INIT(init_task.perf_event_list),
    .thread = {
        .sp0 = (unsigned long)&init_thread_union + THREAD_SIZE,
        .sysenter_cs = __KERNEL_CS,
    },
};

// The running task of each CPU; the boot CPU starts as init_task.
DEFINE_PER_CPU(struct task_struct *, current_task) = &init_task;
// A per-CPU initialiser is the template for every CPU's copy, so another CPU's slot needs its own
// task stored before that CPU relies on it.
EXPORT_PER_CPU_SYMBOL(current_task);
// The boot CPU starts with preemption disabled until its first schedule.
DEFINE_PER_CPU(int, __preempt_count) = (int)INIT_PREEMPT_COUNT;
// The count is kept per CPU, so disabling preemption on one leaves the others' depth unchanged.
EXPORT_PER_CPU_SYMBOL(__preempt_count);

} // extern "C"
