#pragma once
// The 8253/8254 programmable interval timer: channel 0 drives IRQ 0,
// channel 2 (gated through port 0x61) serves the busy-wait delays.
#include <tovra/types.h>
#include <tovra/spinlock_types.h>
#include <tovra/jiffies.h>

#define PIT_TICK_RATE   1193182UL
// Channel 0's count for HZ interrupts a second.
#define PIT_LATCH       ((PIT_TICK_RATE + HZ / 2) / HZ)

#define PIT_CH0         0x40
#define PIT_CH2         0x42
#define PIT_MODE        0x43

struct clock_event_device;

extern "C" {
// Guards the PIT's ports.
extern raw_spinlock_t i8253_lock;
extern struct clock_event_device i8253_clockevent;
// The boot tick device whose event handler IRQ 0 runs.
extern struct clock_event_device *global_clock_event;

void setup_pit_timer(void);
}
