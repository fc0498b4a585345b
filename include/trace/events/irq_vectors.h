#pragma once
// The local interrupt vectors' entry and exit events. Their first probe
// loads the tracing interrupt table on every CPU, their last the normal one.
#undef TRACE_SYSTEM
#define TRACE_SYSTEM irq_vectors
#include <tovra/trace_events.h>
#include <x86/hw_irq.h>
#include <tovra/errno.h>

DECLARE_EVENT_CLASS(x86_irq_vector,
    TP_PROTO(int vector),
    TP_ARGS(vector),
    TP_FIELDS(__field(int, vector)),
    TP_ASSIGN(REC->vector = vector;),
    "vector=%d", REC->vector)

#define TE_VECTOR_EVENTS(name)                                                           \
    DEFINE_EVENT_FN(x86_irq_vector, name##_entry, TP_PROTO(int vector), TP_ARGS(vector), \
                    trace_irq_vector_regfunc, trace_irq_vector_unregfunc)                \
    DEFINE_EVENT_FN(x86_irq_vector, name##_exit, TP_PROTO(int vector), TP_ARGS(vector),  \
                    trace_irq_vector_regfunc, trace_irq_vector_unregfunc)
TE_VECTOR_EVENTS(local_timer)
TE_VECTOR_EVENTS(reschedule)
TE_VECTOR_EVENTS(spurious_apic)
TE_VECTOR_EVENTS(error_apic)
TE_VECTOR_EVENTS(x86_platform_ipi)
// A sampling event here would queue irq work from its own overflow, whose
// interrupt ends here again: an endless chain of self-interrupts.
TRACE_EVENT_PERF_PERM(irq_work_exit, is_sampling_event(p_event) ? -EPERM : 0)
TE_VECTOR_EVENTS(irq_work)
TE_VECTOR_EVENTS(call_function)
TE_VECTOR_EVENTS(call_function_single)
TE_VECTOR_EVENTS(threshold_apic)
TE_VECTOR_EVENTS(thermal_apic)
#undef TE_VECTOR_EVENTS
