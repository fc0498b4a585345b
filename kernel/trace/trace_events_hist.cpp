// The latency histograms' trace event: record, probe, output and format.
#define TRACE_EVENTS_DEFINE
#include <trace/events/hist.h>
