// The trace events of power management and runtime PM, register maps,
// bounce buffers and PCIe errors, the entropy pools and NMI handlers:
// records, probes, output and format.
#define TRACE_EVENTS_DEFINE
#include <trace/events/power.h>
#include <trace/events/rpm.h>
#include <trace/events/regmap.h>
#include <trace/events/swiotlb.h>
#include <trace/events/ras.h>
#include <trace/events/random.h>
#include <trace/events/nmi.h>
#include <tovra/export.h>

// Idle drivers built as modules report their states too.
EXPORT_SYMBOL_GPL(__tracepoint_cpu_idle);
