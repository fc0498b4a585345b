// The trace events of the devices' receive and transmit path, NAPI polls
// and UDP: records, probes, output and format.
#define TRACE_EVENTS_DEFINE
#include <trace/events/net.h>
#include <trace/events/napi.h>
#include <trace/events/udp.h>
