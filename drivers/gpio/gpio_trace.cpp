// The GPIO library's trace events: records, probes, output and format.
#define TRACE_EVENTS_DEFINE
#include <trace/events/gpio.h>
