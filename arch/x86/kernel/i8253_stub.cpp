// FIXME(#12): the time core replaces this with the PIT's clock-event and
// clock-source drivers, the tick layer and the calibrated delay loop. Until
// then channel 0 ticks periodically at HZ and each tick advances jiffies,
// and the busy-wait delays count down channel 2, which runs at its fixed
// rate whatever the processor's speed.
#include <tovra/clockchips.h>
#include <tovra/delay.h>
#include <tovra/jiffies.h>
#include <tovra/spinlock.h>
#include <tovra/init.h>
#include <tovra/export.h>
#include <x86/i8253.h>
#include <x86/io.h>
#include <x86/processor.h>

namespace {

// Port 0x61, system control port B: channel 2's gate, the speaker's data
// line and channel 2's output.
constexpr u16 PORT_B = 0x61;
constexpr u8 PORT_B_GATE2 = 0x01;
constexpr u8 PORT_B_SPEAKER = 0x02;
constexpr u8 PORT_B_OUT2 = 0x20;

// The longest wait made in one piece with interrupts off.
constexpr unsigned long CHUNK_USECS = 1000;

// Channel-2 counts for usecs microseconds, rounded up: 78196 / 65536 is
// the PIT's rate in MHz. usecs <= CHUNK_USECS keeps the product in 32 bits.
u32 pit_ticks(unsigned long usecs)
{
    return (u32)((usecs * 78196UL + 65535UL) >> 16);
}

// Counts down ticks on channel 2 (mode 0: the output rises at zero).
void pit_wait(u32 ticks)
{
    if (!ticks)
        return;
    raw_spin_guard_irqsave g(&i8253_lock);
    u8 saved = inb(PORT_B);
    u8 off = saved & ~(PORT_B_GATE2 | PORT_B_SPEAKER);
    outb(off, PORT_B);
    outb(0xb0, PIT_MODE);           // channel 2, low then high byte, mode 0
    outb(ticks & 0xff, PIT_CH2);
    outb(ticks >> 8, PIT_CH2);
    outb(off | PORT_B_GATE2, PORT_B);
    while (!(inb(PORT_B) & PORT_B_OUT2))
        cpu_relax();
    outb(saved, PORT_B);
}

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

void __udelay(unsigned long usecs)
{
    while (usecs > CHUNK_USECS) {
        pit_wait(pit_ticks(CHUNK_USECS));
        usecs -= CHUNK_USECS;
    }
    pit_wait(pit_ticks(usecs));
}
EXPORT_SYMBOL(__udelay);

void __const_udelay(unsigned long xloops)
{
    __udelay(xloops / 4295 + (xloops % 4295 != 0));
}
EXPORT_SYMBOL(__const_udelay);

void __ndelay(unsigned long nsecs)
{
    __udelay(nsecs / 1000 + (nsecs % 1000 != 0));
}
EXPORT_SYMBOL(__ndelay);

}
