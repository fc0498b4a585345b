// The 8253/8254 PIT as the clock source "pit" (channel 0's count read back
// with the tick count) and as the clock-event device "pit" (periodic or
// one-shot interrupts on IRQ 0).
#include <tovra/init.h>
#include <tovra/export.h>
#include <tovra/smp.h>
#include <tovra/cpumask.h>
#include <tovra/spinlock.h>
#include <tovra/jiffies.h>
#include <tovra/clockchips.h>
#include <tovra/clocksource.h>
#include <x86/i8253.h>
#include <x86/io.h>
#include "i8253_read.h"

extern "C" {

DEFINE_RAW_SPINLOCK(i8253_lock);
EXPORT_SYMBOL(i8253_lock);

// The last count and tick count i8253_read returned from, under i8253_lock.
int old_count;
u32 old_jifs;

// Hard-interrupt context too: the timekeeper reads it from the tick.
static cycle_t i8253_read(struct clocksource *)
{
    int count;
    u32 jifs;
    {
        raw_spin_guard_irqsave g(&i8253_lock);
        // The tick count first: a tick after the latch makes the count
        // look early, never late.
        jifs = (u32)jiffies;
        outb_p(0x00, PIT_MODE);         // latch channel 0
        count = inb_p(PIT_CH0);
        count |= inb_p(PIT_CH0) << 8;
        i8253_fold f = i8253_fold_count(count, jifs, old_count, old_jifs);
        if (f.reload) {
            outb_p(0x34, PIT_MODE);
            outb_p(PIT_LATCH & 0xff, PIT_CH0);
            outb_p(PIT_LATCH >> 8, PIT_CH0);
        }
        count = f.count;
        old_count = count;
        old_jifs = jifs;
    }
    return i8253_cycles(count, jifs);
}

struct clocksource i8253_cs = {
    .read = i8253_read,
    .cycle_last = 0,
    .mask = CLOCKSOURCE_MASK(32),
    .mult = 0,
    .shift = 0,
    .max_idle_ns = 0,
    .maxadj = 0,
    .name = "pit",
    .list = { nullptr, nullptr },
    .rating = 110,
    .enable = nullptr,
    .disable = nullptr,
    .flags = 0,
    .suspend = nullptr,
    .resume = nullptr,
    .wd_list = { nullptr, nullptr },
    .cs_last = 0,
    .wd_last = 0,
    .owner = nullptr,
};

int __init clocksource_i8253_init(void)
{
    return clocksource_register_hz(&i8253_cs, PIT_TICK_RATE);
}

// Interrupts off (the clock-event core's contract).
static void init_pit_timer(enum clock_event_mode mode, struct clock_event_device *evt)
{
    raw_spin_guard_irqsave g(&i8253_lock);
    switch (mode) {
    case CLOCK_EVT_MODE_PERIODIC:
        outb_p(0x34, PIT_MODE);         // channel 0, low then high byte, rate generator
        outb_p(PIT_LATCH & 0xff, PIT_CH0);
        outb_p(PIT_LATCH >> 8, PIT_CH0);
        break;
    case CLOCK_EVT_MODE_SHUTDOWN:
    case CLOCK_EVT_MODE_UNUSED:
        // A channel never started is left alone.
        if (evt->mode == CLOCK_EVT_MODE_PERIODIC || evt->mode == CLOCK_EVT_MODE_ONESHOT) {
            outb_p(0x30, PIT_MODE);     // interrupt on terminal count, never loaded
            outb_p(0, PIT_CH0);
            outb_p(0, PIT_CH0);
        }
        break;
    case CLOCK_EVT_MODE_ONESHOT:
        outb_p(0x38, PIT_MODE);         // software-triggered strobe: each event loads a count
        break;
    case CLOCK_EVT_MODE_RESUME:
        break;
    }
}

static int pit_next_event(unsigned long delta, struct clock_event_device *)
{
    raw_spin_guard_irqsave g(&i8253_lock);
    outb_p(delta & 0xff, PIT_CH0);
    outb_p((delta >> 8) & 0xff, PIT_CH0);
    return 0;
}

struct clock_event_device i8253_clockevent = {
    .event_handler = nullptr,
    .set_next_event = pit_next_event,
    .set_next_ktime = nullptr,
    .next_event = { 0 },
    .max_delta_ns = 0,
    .min_delta_ns = 0,
    .mult = 0,
    .shift = 0,
    .mode = CLOCK_EVT_MODE_UNUSED,
    .features = CLOCK_EVT_FEAT_PERIODIC,
    .retries = 0,
    .broadcast = nullptr,
    .set_mode = init_pit_timer,
    .suspend = nullptr,
    .resume = nullptr,
    .min_delta_ticks = 0,
    .max_delta_ticks = 0,
    .name = "pit",
    .rating = 0,
    .irq = 0,
    .cpumask = nullptr,
    .list = { nullptr, nullptr },
    .owner = nullptr,
};

void __init clockevent_i8253_init(bool oneshot)
{
    if (oneshot)
        i8253_clockevent.features |= CLOCK_EVT_FEAT_ONESHOT;
    i8253_clockevent.cpumask = cpumask_of(smp_processor_id());
    clockevents_config_and_register(&i8253_clockevent, PIT_TICK_RATE, PIT_MIN_DELTA,
                                    PIT_MAX_DELTA);
}

} // extern "C"
