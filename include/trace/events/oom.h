/*
 * Records a task's pid, name and current score adjustment.
 */
#pragma once
// A process's out-of-memory score adjustment changed.
#undef TRACE_SYSTEM
#define TRACE_SYSTEM oom
#include <tovra/trace_events.h>
#include <tovra/sched.h>
#include <tovra/sched/signal.h>

// The score is read from task->signal, which the threads of a process share, so the event must
// fire after the new value is stored there.
TRACE_EVENT(oom_score_adj_update,
    TP_PROTO(struct task_struct *task),
    TP_ARGS(task),
    TP_FIELDS(__field(pid_t, pid) __array(char, comm, TASK_COMM_LEN) __field(short, oom_score_adj)),
    TP_ASSIGN(REC->pid = task->pid; memcpy(REC->comm, task->comm, TASK_COMM_LEN);
              REC->oom_score_adj = task->signal->oom_score_adj;),
    "pid=%d comm=%s oom_score_adj=%hd", REC->pid, REC->comm, REC->oom_score_adj)
