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

// Enabling and disabling the event stay out of the figure: the case times
// the records itself and reports the row (its own figure means nothing).
KBENCH(trace_sched_switch)
{
    if (tracing_update_buffers() || trace_set_clr_event("sched", "sched_switch", 1))
        return;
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
    trace_set_clr_event("sched", "sched_switch", 0);
    tracing_reset_all_online_cpus();
    u64 loop = t2 - t1;
    u64 spent = t1 - t0 > loop ? t1 - t0 - loop : 0;
    // The first call only warms the caches.
    static int calls;
    if (++calls == 2 && n)
        kbench_report("trace_sched_switch_record", spent / n);
}

// The same record with a filter on the event that drops it: the reservation,
// the fields, the predicate and the discard.
KBENCH(trace_sched_switch_filtered)
{
    if (tracing_update_buffers())
        return;
    {
        mutex_guard g(&event_mutex);
        struct ftrace_event_file *file = find_event_file(top_trace_array(), "sched", "sched_switch");
        char text[] = "prev_pid == -1";
        if (!file || apply_event_filter(file, text))
            return;
    }
    if (trace_set_clr_event("sched", "sched_switch", 1))
        return;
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
    trace_set_clr_event("sched", "sched_switch", 0);
    {
        mutex_guard g(&event_mutex);
        struct ftrace_event_file *file = find_event_file(top_trace_array(), "sched", "sched_switch");
        char clear[] = "0";
        if (file)
            apply_event_filter(file, clear);
    }
    tracing_reset_all_online_cpus();
    u64 loop = t2 - t1;
    u64 spent = t1 - t0 > loop ? t1 - t0 - loop : 0;
    static int calls;
    if (++calls == 2 && n)
        kbench_report("trace_event_filtered_drop", spent / n);
}
