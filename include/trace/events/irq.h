#pragma once
// The interrupt events: each handler's run on a line, and software
// interrupts raised and run.
#undef TRACE_SYSTEM
#define TRACE_SYSTEM irq
#include <tovra/trace_events.h>
#include <tovra/interrupt.h>

TRACE_EVENT(irq_handler_entry,
    TP_PROTO(int irq, struct irqaction *action),
    TP_ARGS(irq, action),
    TP_FIELDS(__field(int, irq) __string(name, action->name)),
    TP_ASSIGN(REC->irq = irq;),
    "irq=%d name=%s", REC->irq, __get_str(name))

TRACE_EVENT(irq_handler_exit,
    TP_PROTO(int irq, struct irqaction *action, int ret),
    TP_ARGS(irq, action, ret),
    TP_FIELDS(__field(int, irq) __field(int, ret)),
    TP_ASSIGN(REC->irq = irq; REC->ret = ret; (void)action;),
    "irq=%d ret=%s", REC->irq, REC->ret ? "handled" : "unhandled")

DECLARE_EVENT_CLASS(softirq,
    TP_PROTO(unsigned int vec_nr),
    TP_ARGS(vec_nr),
    TP_FIELDS(__field(unsigned int, vec)),
    TP_ASSIGN(REC->vec = vec_nr;),
    "vec=%u [action=%s]", REC->vec, __print_symbols(REC->vec,
        { 0, "HI" }, { 1, "TIMER" }, { 2, "NET_TX" }, { 3, "NET_RX" }, { 4, "BLOCK" },
        { 5, "BLOCK_IOPOLL" }, { 6, "TASKLET" }, { 7, "SCHED" }, { 8, "HRTIMER" }, { 9, "RCU" }))
DEFINE_EVENT(softirq, softirq_entry, TP_PROTO(unsigned int vec_nr), TP_ARGS(vec_nr))
DEFINE_EVENT(softirq, softirq_exit, TP_PROTO(unsigned int vec_nr), TP_ARGS(vec_nr))
DEFINE_EVENT(softirq, softirq_raise, TP_PROTO(unsigned int vec_nr), TP_ARGS(vec_nr))
