// The trace events of timers, interrupts and interrupt vectors, page faults,
// machine checks, the allocators, packet buffers and sockets: records,
// probes, output and format.
#define TRACE_EVENTS_DEFINE
#include <trace/events/timer.h>
#include <trace/events/irq.h>
#include <trace/events/irq_vectors.h>
#include <trace/events/exceptions.h>
#include <trace/events/mce.h>
#include <trace/events/kmem.h>
#include <trace/events/skb.h>
#include <trace/events/sock.h>
