#pragma once
// The run of one handler of a non-maskable interrupt; it fires in NMI
// context.
#undef TRACE_SYSTEM
#define TRACE_SYSTEM nmi
#include <tovra/trace_events.h>

TRACE_EVENT(nmi_handler,
    TP_PROTO(void *handler, s64 delta_ns, int handled),
    TP_ARGS(handler, delta_ns, handled),
    TP_FIELDS(__field(void *, handler) __field(s64, delta_ns) __field(int, handled)),
    TP_ASSIGN(REC->handler = handler; REC->delta_ns = delta_ns; REC->handled = handled;),
    "%ps() delta_ns: %lld handled: %d", REC->handler, (long long)REC->delta_ns, REC->handled)
