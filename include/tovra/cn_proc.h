#pragma once
// Entry points of the process-events connector: each reports one event of
// task to the listeners, and costs one atomic read while there are none.
#include <tovra/types.h>

struct task_struct;

extern "C" {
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
