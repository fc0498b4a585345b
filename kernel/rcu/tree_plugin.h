#pragma once
// The preemptible flavour's blocked readers, priority boosting and the
// expedited grace periods, as the tree code calls them.
#include <tovra/types.h>

struct rcu_state;
struct rcu_node;
struct task_struct;

extern "C" {
// Context switch of the current task on cpu (interrupts on or off): queues
// a reader switched out inside a section on cpu's leaf, finishes an
// interrupted outermost unlock, then notes a preemptible quiescent state.
void rcu_preempt_note_context_switch(int cpu);
// Interrupts off: the preemptible flavour's passed_quiesce for cpu, and the
// current task no longer needs to report.
void rcu_preempt_qs(int cpu);
// From the tick, interrupts off.
void rcu_preempt_check_callbacks(int cpu);
// Nonzero while tasks on rnp->blkd_tasks block the current grace period.
// Caller holds rnp->lock.
int rcu_preempt_blocked_readers_cgp(struct rcu_node *rnp);

// Called with rnp->lock held (interrupts off, flags saved); both unlock.
void rcu_report_unblock_qs_rnp(struct rcu_node *rnp, unsigned long flags);
void rcu_initiate_boost(struct rcu_node *rnp, unsigned long flags);
// Takes and drops node locks; wake: wake the expedited waiter at the root.
void rcu_report_exp_rnp(struct rcu_state *rsp, struct rcu_node *rnp, bool wake);

// Wakes t unless it yields (status) and the caller is not the idle task.
void rcu_wake_cond(struct task_struct *t, int status);

// Boost threads: one per node of the preemptible flavour with online CPUs.
// 0 or a negative errno. May sleep.
int rcu_spawn_one_boost_kthread(struct rcu_state *rsp, struct rcu_node *rnp);
// Keeps rnp's boost thread on the node's online CPUs other than outgoingcpu
// (-1: none). May sleep.
void rcu_boost_kthread_setaffinity(struct rcu_node *rnp, int outgoingcpu);
}
