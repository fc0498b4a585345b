#pragma once
// RCU's trace event: the start and end of its activities, named by
// constant texts that the record points to.
#undef TRACE_SYSTEM
#define TRACE_SYSTEM rcu
#include <tovra/trace_events.h>

TRACE_EVENT(rcu_utilization,
    TP_PROTO(const char *s),
    TP_ARGS(s),
    TP_FIELDS(__field(const char *, s)),
    TP_ASSIGN(REC->s = s;),
    "%s", REC->s)
