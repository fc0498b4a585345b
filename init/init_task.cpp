// The boot CPU's first task and its stack. It runs start_kernel, then becomes
// the boot CPU's idle task.
#include <tovra/sched.h>
#include <tovra/cred.h>
#include <x86/segment.h>

extern "C" {

extern const struct sched_class fair_sched_class;

union thread_union init_thread_union __section(".data..init_task") __aligned(THREAD_SIZE) = {
    .thread_info = INIT_THREAD_INFO(init_task),
};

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
    .thread_group = LIST_HEAD_INIT(init_task.thread_group),
    .real_cred = &init_cred,
    .cred = &init_cred,
    .comm = "swapper",
    .alloc_lock = __SPIN_LOCK_UNLOCKED(init_task.alloc_lock),
    .pi_lock = __RAW_SPIN_LOCK_UNLOCKED(init_task.pi_lock),
    .pi_waiters = RB_ROOT,
    .timer_slack_ns = 50000,
    .thread = {
        .sp0 = (unsigned long)&init_thread_union + THREAD_SIZE,
        .sysenter_cs = __KERNEL_CS,
    },
};

// The running task of each CPU; the boot CPU starts as init_task.
DEFINE_PER_CPU(struct task_struct *, current_task) = &init_task;
// The boot CPU starts with preemption disabled until its first schedule.
DEFINE_PER_CPU(int, __preempt_count) = (int)INIT_PREEMPT_COUNT;

} // extern "C"
