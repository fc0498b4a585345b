// Probe event row: one hit of an enabled kernel probe event with two stack
// arguments, through the breakpoint, the dispatcher and a record in the
// global buffer.
#include <tovra/kbench.h>
#include <tovra/trace.h>
#include <tovra/trace_events.h>
#include <tovra/trace_probe.h>

extern "C" noinline long tpb_target(long a, long b)
{
    asm volatile("" : "+r"(a) : : "memory");
    return a + b;
}

// Defining and enabling the event stay out of the figure: the case times
// the hits itself and reports the row (its own figure means nothing).
KBENCH(kprobe_event)
{
    if (tracing_update_buffers() ||
        traceprobe_command("p:kbench/hit tpb_target a=$stack1 b=$stack2:s32",
                           create_trace_kprobe))
        return;
    if (!trace_set_clr_event("kbench", "hit", 1)) {
        u64 t0 = kbench_rdtsc();
        for (unsigned long i = 0; i < n; i++)
            tpb_target((long)i, 1);
        u64 t1 = kbench_rdtsc();
        for (unsigned long i = 0; i < n; i++)
            barrier();
        u64 t2 = kbench_rdtsc();
        trace_set_clr_event("kbench", "hit", 0);
        u64 loop = t2 - t1;
        u64 spent = t1 - t0 > loop ? t1 - t0 - loop : 0;
        // The first call only warms the caches.
        static int calls;
        if (++calls == 2 && n)
            kbench_report("kprobe_event_hit", spent / n);
    }
    traceprobe_command("-:kbench/hit", create_trace_kprobe);
    tracing_reset_all_online_cpus();
}
