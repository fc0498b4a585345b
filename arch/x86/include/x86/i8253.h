#pragma once
// The 8253/8254 programmable interval timer: channel 0 drives IRQ 0 as a
// clock-event device and, read back with the tick count, serves as the
// last-resort clock source; channel 2 (gated through port 0x61) serves the
// calibrations.
#include <tovra/types.h>
#include <tovra/spinlock_types.h>
#include <tovra/jiffies.h>

#define PIT_TICK_RATE   1193182UL
// Channel 0's count for HZ interrupts a second.
#define PIT_LATCH       ((PIT_TICK_RATE + HZ / 2) / HZ)

#define PIT_CH0         0x40
#define PIT_CH2         0x42
#define PIT_MODE        0x43

// The one-shot count limits of channel 0.
#define PIT_MIN_DELTA   0xf
#define PIT_MAX_DELTA   0x7fff

struct clock_event_device;
struct clocksource;

extern "C" {
// Guards the PIT's ports; taken in hard-interrupt context.
extern raw_spinlock_t i8253_lock;
extern struct clock_event_device i8253_clockevent;
extern struct clocksource i8253_cs;
// The boot tick device whose event handler IRQ 0 runs.
extern struct clock_event_device *global_clock_event;

// Makes the PIT (one-shot capable) the global clock-event device.
void setup_pit_timer(void);
// Registers the PIT clock-event device on this CPU; `oneshot` adds the
// one-shot feature.
void clockevent_i8253_init(bool oneshot);
// Registers the PIT clock source; 0 or a negative error.
int clocksource_i8253_init(void);
}
