#pragma once
// Process creation and renaming.
#undef TRACE_SYSTEM
#define TRACE_SYSTEM task
#include <tovra/trace_events.h>
#include <tovra/sched.h>
#include <tovra/sched/signal.h>

TRACE_EVENT(task_newtask,
    TP_PROTO(struct task_struct *task, unsigned long clone_flags),
    TP_ARGS(task, clone_flags),
    TP_FIELDS(__field(pid_t, pid) __array(char, comm, TASK_COMM_LEN)
              __field(unsigned long, clone_flags) __field(short, oom_score_adj)),
    TP_ASSIGN(REC->pid = task->pid; memcpy(REC->comm, task->comm, TASK_COMM_LEN);
              REC->clone_flags = clone_flags; REC->oom_score_adj = task->signal->oom_score_adj;),
    "pid=%d comm=%s clone_flags=%lx oom_score_adj=%hd", REC->pid, REC->comm,
    REC->clone_flags, REC->oom_score_adj)

// The new name is copied up to its end and padded: the caller's text may be
// shorter than TASK_COMM_LEN.
TRACE_EVENT(task_rename,
    TP_PROTO(struct task_struct *task, const char *comm),
    TP_ARGS(task, comm),
    TP_FIELDS(__field(pid_t, pid) __array(char, oldcomm, TASK_COMM_LEN)
              __array(char, newcomm, TASK_COMM_LEN) __field(short, oom_score_adj)),
    TP_ASSIGN(REC->pid = task->pid; memcpy(REC->oldcomm, task->comm, TASK_COMM_LEN);
              memset(REC->newcomm, 0, TASK_COMM_LEN);
              strlcpy(REC->newcomm, comm, TASK_COMM_LEN);
              REC->oom_score_adj = task->signal->oom_score_adj;),
    "pid=%d oldcomm=%s newcomm=%s oom_score_adj=%hd", REC->pid, REC->oldcomm, REC->newcomm,
    REC->oom_score_adj)
