// The PC's clocks in the machine shapes the boot options make: which clock
// source keeps time, which device drives IRQ 0 and which one ticks this
// CPU, and that jiffies and the monotonic clock advance together.
#include <tovra/ktest.h>
#include <tovra/acpi_pmtmr.h>
#include <tovra/string.h>
#include <tovra/delay.h>
#include <tovra/jiffies.h>
#include <tovra/compiler.h>
#include <tovra/clockchips.h>
#include <tovra/clocksource.h>
#include <tovra/timekeeping.h>
#include <tovra/tick.h>
#include <tovra/timer.h>
#include <tovra/init.h>
#include <tovra/smp.h>
#include <tovra/cpumask.h>
#include <x86/hpet.h>
#include <x86/i8253.h>
#include <x86/tsc.h>
#include <x86/irqflags.h>

namespace {

bool hpet_switched_off()
{
    // "hpet=" takes a list of words.
    return ktest_booted_with("nohpet") || strstr(saved_command_line, "hpet=disable");
}

// The clock source each shape ends up with: the administrator's choice,
// else the best rated of those the machine keeps.
const char *expected_clocksource()
{
    if (ktest_booted_with("clocksource=hpet"))
        return "hpet";
    if (ktest_booted_with("clocksource=pit"))
        return "pit";
    // A TSC found unstable (by the watchdog, under an emulator that
    // follows a busy host) gives way to the next best.
    if (ktest_booted_with("notsc") || (clocksource_tsc.flags & CLOCK_SOURCE_UNSTABLE)) {
        if (!hpet_switched_off())
            return "hpet";
        // The PM timer's start-up check may refuse it.
        return pmtmr_ioport ? "acpi_pm" : "refined-jiffies";
    }
    return "tsc";
}

const char *current_clocksource_name()
{
    struct clocksource *cs = READ_ONCE(curr_clocksource);
    return cs ? cs->name : "none";
}

} // namespace

// The clock source the shape asks for is the one in use (the TSC only
// after its refined calibration, a second into the run), and it counts.
KTEST(clock_shapes, expected_clock_source_keeps_time)
{
    const char *want = expected_clocksource();
    // The switch to a refined source comes from a work item: sleep, not
    // spin, while it comes (spinning costs seconds under icount).
    const unsigned long end = jiffies + 3 * HZ;
    while (strcmp(current_clocksource_name(), want) && time_before(jiffies, end))
        msleep(1);
    KEXPECT(!strcmp(current_clocksource_name(), want), "clock source %s, want %s",
            current_clocksource_name(), want);
    struct clocksource *cs = READ_ONCE(curr_clocksource);
    KASSERT(cs);
    cycle_t c0 = cs->read(cs);
    mdelay(2);
    cycle_t c1 = cs->read(cs);
    KEXPECT(((c1 - c0) & cs->mask) != 0, "%s does not count", cs->name);
}

// IRQ 0 comes from the HPET's channel 0 unless the HPET is switched off;
// this CPU ticks on its local APIC timer unless that is switched off, and
// then on the IRQ 0 device.
KTEST(clock_shapes, expected_event_devices)
{
    const bool hpet_off = hpet_switched_off();
    struct clock_event_device *want_global = hpet_off ? &i8253_clockevent : &hpet_clockevent;
    KEXPECT(global_clock_event == want_global, "IRQ 0 device %s, want %s",
            global_clock_event ? global_clock_event->name : "none", want_global->name);
    KEXPECT_EQ(is_hpet_enabled() != 0, !hpet_off);
    KEXPECT_EQ(hpet_virt_address != nullptr, !hpet_off);

    // Without a local APIC the IRQ 0 device ticks this CPU; with the APIC
    // timer switched off a placeholder "lapic" device stands in, served by
    // the IRQ 0 device as the broadcast, where other CPUs may come (no
    // broadcast on a single-CPU machine).
    const bool no_lapic_timer = ktest_booted_with("noapictimer") || ktest_booted_with("nolapic_timer");
    const bool no_lapic = ktest_booted_with("nolapic") || ktest_booted_with("disableapic") ||
                          (no_lapic_timer && num_possible_cpus() == 1);
    const char *want_tick = no_lapic ? want_global->name : "lapic";
    struct clock_event_device *tick;
    {
        irq_guard g;
        tick = tick_get_device(smp_processor_id())->evtdev;
    }
    KASSERT(tick);
    KEXPECT(!strcmp(tick->name, want_tick), "tick device %s, want %s", tick->name, want_tick);
    if (!no_lapic) {
        KEXPECT_EQ((tick->features & CLOCK_EVT_FEAT_DUMMY) != 0, no_lapic_timer);
        if (no_lapic_timer) {
            struct tick_device *bc = tick_get_broadcast_device();
            KEXPECT(bc && bc->evtdev == want_global, "broadcast device %s",
                    bc && bc->evtdev ? bc->evtdev->name : "none");
        }
    }

    // The PIT keeps time only on a machine with one CPU whose IRQ 0 it
    // ticks periodically.
    const bool pit_cs = i8253_cs.mult != 0;     // registration sets the factors
    KEXPECT_EQ(pit_cs, ktest_booted_with("clocksource=pit"), "PIT clock source registered: %d", pit_cs);
}

namespace {

// Waits for the next tick's update of jiffies and reads both clocks just
// after it: the tick brings jiffies up to its own reading of the clock,
// however late a loaded host delivers it, so the pair agrees then. False
// when no tick comes within a generous guard.
bool at_tick_edge(unsigned long *j, ktime_t *t)
{
    unsigned long j0 = READ_ONCE(jiffies);
    s64 guard = ktime_get().tv64 + 10LL * NSEC_PER_SEC;
    while (READ_ONCE(jiffies) == j0) {
        if (ktime_get().tv64 > guard)
            return false;
        cpu_relax();
    }
    *t = ktime_get();
    *j = READ_ONCE(jiffies);
    return true;
}

} // namespace

// mdelay is never short; jiffies and the monotonic clock advance together
// over it.
KTEST(clock_shapes, jiffies_and_monotonic_time_advance_together)
{
    ktime_t t0, t1;
    unsigned long j0, j1;
    KASSERT(at_tick_edge(&j0, &t0), "no tick");
    // A clock that counts ticks loses the ones a stalled host drops: only a
    // continuous one can judge the delay.
    const bool continuous = READ_ONCE(curr_clocksource)->flags & CLOCK_SOURCE_IS_CONTINUOUS;
    ktime_t d0 = ktime_get();
    mdelay(100);
    s64 dms = (ktime_get().tv64 - d0.tv64) / 1000000;
    KEXPECT(dms >= 99 || !continuous, "mdelay(100) took %lld ms", dms);
    KASSERT(at_tick_edge(&j1, &t1), "no tick");
    s64 ms = (t1.tv64 - t0.tv64) / 1000000;
    long jms = (long)(j1 - j0) * 1000 / HZ;
    // Each pair is read within a tick of the update, unless the host stops
    // the machine between the two reads: a quarter more slack for that,
    // far from a clock at half or twice the rate.
    long tick_ms = 1000 / HZ;
    long slack = (long)(ms / 4) + 2 * tick_ms + 1;
    // A periodic tick counts the interrupts it gets, at the rate start-up
    // calibrated: in real time a stalled host drops some and skews the
    // calibration, so only counted time ("clock_shapes_exact") judges it.
    bool periodic = per_cpu(tick_cpu_device, raw_smp_processor_id()).mode == TICKDEV_MODE_PERIODIC;
    if (periodic && !ktest_booted_with("clock_shapes_exact"))
        return;
    KEXPECT(jms >= ms - slack && jms <= ms + slack, "%ld ms of jiffies in %lld ms", jms, ms);
}
