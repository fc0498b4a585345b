/*
 * Declares the records that follow a work item from being queued, through activation, to the start
 * and end of its execution. They all store the item's address, which is what ties the records of
 * one item together.
 */
#pragma once
// The work-queue core's trace events: queueing, activation and execution of
// work items.
#undef TRACE_SYSTEM
#define TRACE_SYSTEM workqueue
#include <tovra/trace_events.h>
#include <tovra/workqueue.h>

// Only declared here, so this header can pass the pointer on but not look inside; the two
// functions below do that.
struct pool_workqueue;
// The pool-workqueue's queue and its pool's CPU (workqueue.cpp keeps the layout).
extern "C" struct workqueue_struct *trace_pwq_workqueue(struct pool_workqueue *pwq);
// Gives the cpu field, which stands beside the caller's req_cpu so that the two can be compared.
extern "C" unsigned int trace_pwq_cpu(struct pool_workqueue *pwq);

// Copies work->func while recording, so printing needs no read through the item.
// workqueue_execute_end stores the address alone and never reads the item.
TRACE_EVENT(workqueue_queue_work,
    TP_PROTO(unsigned int req_cpu, struct pool_workqueue *pwq, struct work_struct *work),
    TP_ARGS(req_cpu, pwq, work),
    TP_FIELDS(__field(void *, work) __field(void *, function) __field(void *, workqueue)
              __field(unsigned int, req_cpu) __field(unsigned int, cpu)),
    TP_ASSIGN(REC->work = work; REC->function = (void *)work->func;
              REC->workqueue = trace_pwq_workqueue(pwq); REC->req_cpu = req_cpu;
              REC->cpu = trace_pwq_cpu(pwq);),
    "work struct=%p function=%pf workqueue=%p req_cpu=%u cpu=%u", REC->work, REC->function,
    REC->workqueue, REC->req_cpu, REC->cpu)

DECLARE_EVENT_CLASS(workqueue_work,
    TP_PROTO(struct work_struct *work),
    TP_ARGS(work),
    TP_FIELDS(__field(void *, work)),
    TP_ASSIGN(REC->work = work;),
    "work struct %p", REC->work)
DEFINE_EVENT(workqueue_work, workqueue_activate_work, TP_PROTO(struct work_struct *work),
             TP_ARGS(work))
DEFINE_EVENT(workqueue_work, workqueue_execute_end, TP_PROTO(struct work_struct *work),
             TP_ARGS(work))

TRACE_EVENT(workqueue_execute_start,
    TP_PROTO(struct work_struct *work),
    TP_ARGS(work),
    TP_FIELDS(__field(void *, work) __field(void *, function)),
    TP_ASSIGN(REC->work = work; REC->function = (void *)work->func;),
    "work struct %p: function %pf", REC->work, REC->function)
