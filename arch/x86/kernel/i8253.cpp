// The PIT as the boot tick device when no HPET takes the legacy route, and
// as the last-resort clock source of a single-processor machine.
#include <tovra/init.h>
#include <tovra/export.h>
#include <tovra/cpumask.h>
#include <tovra/clockchips.h>
#include <x86/i8253.h>
#include <x86/hpet.h>

extern "C" {

struct clock_event_device *global_clock_event;

void __init setup_pit_timer(void)
{
    clockevent_i8253_init(true);
    global_clock_event = &i8253_clockevent;
}

// Only a machine with one CPU keeps IRQ 0 on the PIT's periodic tick that
// the clock source counts; elsewhere the count would run without its ticks.
static int __init init_pit_clocksource(void)
{
    if (num_possible_cpus() > 1 || is_hpet_enabled() ||
        i8253_clockevent.mode != CLOCK_EVT_MODE_PERIODIC)
        return 0;
    return clocksource_i8253_init();
}
arch_initcall(init_pit_clocksource);

} // extern "C"
