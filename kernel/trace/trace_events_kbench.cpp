// Trace event rows: a tracepoint with no probe (its site is the static
// key's five-byte no-op), one switch record of an enabled sched_switch
// event written into the global buffer, and the same record dropped by the
// event's filter.
#include <tovra/kbench.h>
#include <tovra/trace.h>
#include <tovra/trace_events.h>
#include <tovra/trace_events_filter.h>
#include <tovra/mutex.h>
#include <tovra/sched.h>
#include <trace/events/sched.h>

// Nothing in this system fires or enables sched_stat_sleep.
KBENCH(tracepoint_disabled)
{
    struct task_struct *p = current;
    for (unsigned long i = 0; i < n; i++) {
        trace_sched_stat_sleep(p, 0);
        barrier();
    }
}

namespace {

// Cycles of n switch records beyond those of an empty loop of n.
u64 switch_records_cost(unsigned long n)
{
    struct task_struct *p = current;
    u64 t0 = kbench_rdtsc();
    for (unsigned long i = 0; i < n; i++) {
        trace_sched_switch(p, p);
        barrier();
    }
    u64 t1 = kbench_rdtsc();
    for (unsigned long i = 0; i < n; i++)
        barrier();
    u64 t2 = kbench_rdtsc();
    u64 loop = t2 - t1;
    return t1 - t0 > loop ? t1 - t0 - loop : 0;
}

// The switch event's filter text; false when it was not taken.
bool set_switch_filter(const char *text)
{
    char buf[32];
    strlcpy(buf, text, sizeof(buf));
    mutex_guard g(&event_mutex);
    struct ftrace_event_file *file = find_event_file(top_trace_array(), "sched", "sched_switch");
    return file && apply_event_filter(file, buf) == 0;
}

} // namespace

// Enabling and disabling the event stay out of the figure: the case times
// the records itself and reports the row (its own figure means nothing).
KBENCH(trace_sched_switch)
{
    if (tracing_update_buffers() || trace_set_clr_event("sched", "sched_switch", 1))
        return;
    u64 spent = switch_records_cost(n);
    trace_set_clr_event("sched", "sched_switch", 0);
    tracing_reset_all_online_cpus();
    // The first call only warms the caches.
    static int calls;
    if (++calls == 2 && n)
        kbench_report("trace_sched_switch_record", spent / n);
}

// The same record with a filter on the event that drops it: the reservation,
// the fields, the predicate and the discard.
KBENCH(trace_sched_switch_filtered)
{
    if (tracing_update_buffers() || !set_switch_filter("prev_pid == -1") ||
        trace_set_clr_event("sched", "sched_switch", 1))
        return;
    u64 spent = switch_records_cost(n);
    trace_set_clr_event("sched", "sched_switch", 0);
    set_switch_filter("0");
    tracing_reset_all_online_cpus();
    static int calls;
    if (++calls == 2 && n)
        kbench_report("trace_event_filtered_drop", spent / n);
}
