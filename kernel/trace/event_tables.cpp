// The trace events of timers, interrupts and interrupt vectors, page faults,
// machine checks and the allocators: records, probes, output and format.
#define TRACE_EVENTS_DEFINE
#include <trace/events/timer.h>
#include <trace/events/irq.h>
#include <trace/events/irq_vectors.h>
#include <trace/events/exceptions.h>
#include <trace/events/mce.h>
#include <trace/events/kmem.h>
