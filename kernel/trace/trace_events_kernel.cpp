// The trace events of the module loader, the kernel log, RCU, processes,
// signals, system calls and work queues: records, probes, output and format.
#define TRACE_EVENTS_DEFINE
#include <trace/events/module.h>
#include <trace/events/printk.h>
#include <trace/events/rcu.h>
#include <trace/events/task.h>
#include <trace/events/signal.h>
#include <trace/events/syscalls.h>
#include <trace/events/workqueue.h>
