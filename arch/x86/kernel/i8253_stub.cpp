// FIXME(#12): the time core replaces this with the PIT's clock-event and
// clock-source drivers and the tick layer. Until
// then channel 0 ticks periodically at HZ and each tick advances jiffies.
#include <tovra/clockchips.h>
#include <tovra/jiffies.h>
#include <tovra/timekeeping.h>
#include <tovra/sched_clock.h>
#include <tovra/spinlock.h>
#include <tovra/init.h>
#include <tovra/export.h>
#include <x86/i8253.h>
#include <x86/io.h>
#include <x86/processor.h>

namespace {

void pit_set_mode(enum clock_event_mode mode, struct clock_event_device *evt)
{
    raw_spin_guard_irqsave g(&i8253_lock);
    switch (mode) {
    case CLOCK_EVT_MODE_PERIODIC:
        outb_p(0x34, PIT_MODE);     // channel 0, low then high byte, rate generator
        outb_p(PIT_LATCH & 0xff, PIT_CH0);
        outb_p(PIT_LATCH >> 8, PIT_CH0);
        break;
    case CLOCK_EVT_MODE_SHUTDOWN:
    case CLOCK_EVT_MODE_UNUSED:
        outb_p(0x30, PIT_MODE);     // mode 0 with no count loaded: no more edges
        outb_p(0, PIT_CH0);
        outb_p(0, PIT_CH0);
        break;
    case CLOCK_EVT_MODE_ONESHOT:
    case CLOCK_EVT_MODE_RESUME:
        break;
    }
    evt->mode = mode;
}

void tick_standin(struct clock_event_device *)
{
    // Only the CPU that takes IRQ 0 writes it.
    jiffies = jiffies + 1;
    xtime_update(1);    // integration only
    sched_clock_tick();
}

} // namespace

extern "C" {

DEFINE_RAW_SPINLOCK(i8253_lock);
struct clock_event_device *global_clock_event;

struct clock_event_device i8253_clockevent = {
    .event_handler = tick_standin,
    .set_next_event = nullptr,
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
    .set_mode = pit_set_mode,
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

void __init setup_pit_timer(void)
{
    i8253_clockevent.set_mode(CLOCK_EVT_MODE_PERIODIC, &i8253_clockevent);
    global_clock_event = &i8253_clockevent;
}

}
