#pragma once
// The latency histograms' event: each expired high-resolution timer with
// its lateness, the current task and the task it wakes.
#undef TRACE_SYSTEM
#define TRACE_SYSTEM hist
#include <tovra/trace_events.h>
#include <tovra/sched.h>

TRACE_EVENT(hrtimer_interrupt,
    TP_PROTO(int cpu, long long offset, struct task_struct *curr, struct task_struct *task),
    TP_ARGS(cpu, offset, curr, task),
    TP_FIELDS(__field(int, cpu) __field(long long, offset) __array(char, ccomm, TASK_COMM_LEN)
              __field(int, cprio) __array(char, tcomm, TASK_COMM_LEN) __field(int, tprio)),
    TP_ASSIGN(
        REC->cpu = cpu;
        REC->offset = offset;
        memcpy(REC->ccomm, curr->comm, TASK_COMM_LEN);
        REC->cprio = curr->prio;
        if (task) {
            memcpy(REC->tcomm, task->comm, TASK_COMM_LEN);
            REC->tprio = task->prio;
        } else {
            memset(REC->tcomm, 0, TASK_COMM_LEN);
            memcpy(REC->tcomm, "<none>", 7);
            REC->tprio = -1;
        }),
    "cpu=%d offset=%lld curr=%s[%d] thread=%s[%d]", REC->cpu, REC->offset, REC->ccomm,
    REC->cprio, REC->tcomm, REC->tprio)
