// The trace events of timers and interrupts: records, probes, output and
// format.
#define TRACE_EVENTS_DEFINE
#include <trace/events/timer.h>
#include <trace/events/irq.h>
