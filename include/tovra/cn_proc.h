#pragma once
// Entry points of the process-events connector: each reports one event of
// task to the listeners, and costs one atomic read while there are none.
#include <tovra/types.h>
#include <tovra/atomic.h>
#include <tovra/percpu-defs.h>

struct task_struct;
struct cn_msg;
struct netlink_skb_parms;
struct cb_id;

extern "C" {
// Listeners counted by LISTEN and IGNORE; events go out while it is above 0.
extern atomic_t proc_event_num_listeners;
extern struct cb_id cn_proc_event_id;
// Sequence numbers of the events built on each CPU.
DECLARE_PER_CPU(u32, proc_event_counts);
// The connector callback of cn_proc_event_id: LISTEN and IGNORE.
void cn_proc_mcast_ctl(struct cn_msg *msg, struct netlink_skb_parms *nsp);
int cn_proc_init(void);
// Tests only: called by cn_proc_mcast_ctl after it changed the listener
// count, before it acknowledges.
extern void (*cn_proc_mcast_changed_hook)(void);

void proc_fork_connector(struct task_struct *task);
void proc_exec_connector(struct task_struct *task);
// which_id: PROC_EVENT_UID or PROC_EVENT_GID; others send nothing.
void proc_id_connector(struct task_struct *task, int which_id);
void proc_sid_connector(struct task_struct *task);
// ptrace_id: PTRACE_ATTACH (the tracer is current) or PTRACE_DETACH.
void proc_ptrace_connector(struct task_struct *task, int ptrace_id);
void proc_comm_connector(struct task_struct *task);
void proc_coredump_connector(struct task_struct *task);
void proc_exit_connector(struct task_struct *task);
}
