// The filtered scheduler clock of the running CPU: the inline usual case
// and the clamping it leaves to the loop (a value not past the last one
// handed out, a tick or more since the tick), through sched_clock_cpu.
#include <tovra/ktest.h>
#include <tovra/sched_clock.h>
#include <tovra/percpu.h>
#include <tovra/smp.h>
#include <x86/irqflags.h>
#include "clock.h"

extern "C" {
DECLARE_PER_CPU_SHARED_ALIGNED(struct sched_clock_data, sched_clock_data);
}

KTEST(sched_clock, local_reads_clamp_to_the_last_value_and_the_tick)
{
    if (sched_clock_stable())
        return;    // the raw counter: no filter to test
    constexpr u64 ahead = 2000000;    // ns, half a tick
    unsigned long flags;
    local_irq_save(flags);
    int cpu = smp_processor_id();
    struct sched_clock_data *scd = this_cpu_ptr(&sched_clock_data);
    sched_clock_tick();    // a fresh tick: the usual case applies

    // Never before the tick, never back.
    u64 a = sched_clock_cpu(cpu), b = sched_clock_cpu(cpu);
    KEXPECT((s64)(a - scd->tick_gtod) >= 0 && (s64)(b - a) >= 0, "tick %llu a %llu b %llu",
            scd->tick_gtod, a, b);

    // A last value beyond anything the counter may give within the tick
    // is handed out again, not undercut (however long the host stalls).
    u64 last = scd->tick_gtod + SCHED_CLOCK_TICK_NSEC + ahead;
    scd->clock.counter = (long long)last;
    u64 c = sched_clock_cpu(cpu);
    KEXPECT_EQ(c, last);

    // A tick long past: the clock stops one tick after the tick's time.
    u64 stale = sched_clock() - 10 * SCHED_CLOCK_TICK_NSEC;
    scd->tick_raw = stale;
    scd->tick_gtod = c;
    scd->clock.counter = (long long)c;
    u64 d = sched_clock_cpu(cpu);
    KEXPECT_EQ(d, c + SCHED_CLOCK_TICK_NSEC);

    sched_clock_tick();    // back to the real tick; the clock never goes back
    u64 e = sched_clock_cpu(cpu);
    KEXPECT((s64)(e - d) >= 0, "d %llu e %llu", d, e);
    local_irq_restore(flags);
}
