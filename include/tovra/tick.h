#pragma once
// Tick devices: the clock-event device that delivers each CPU's timer
// interrupt, the periodic tick, and the broadcast device that ticks for CPUs
// whose own timer stops in deep idle.
#include <tovra/types.h>
#include <tovra/percpu-defs.h>
#include <tovra/clockchips.h>

struct cpumask;

enum tick_device_mode {
    TICKDEV_MODE_PERIODIC = 0,
    TICKDEV_MODE_ONESHOT = 1,
};

struct tick_device {
    struct clock_event_device *evtdev;  // none when the CPU has no device
    enum tick_device_mode mode;
};

extern "C" {
// Per CPU; changed only under clockevents_lock.
DECLARE_PER_CPU(struct tick_device, tick_cpu_device);

// Start-up, before the first clock-event device registers.
void tick_init(void);

struct tick_device *tick_get_device(int cpu);
// This CPU's device can do one-shot (and, if it stops in deep idle, a
// one-shot broadcast device exists). Interrupts off.
int tick_is_oneshot_available(void);
// This CPU's tick device runs one-shot. Interrupts off.
int tick_oneshot_mode_active(void);
// Switches this CPU's tick device to one-shot with hrtimer_interrupt as
// handler; 0 or -EINVAL. Interrupts off.
int tick_init_highres(void);
// Programs this CPU's tick device (clockevents_program_event). Interrupts off.
int tick_program_event(ktime_t expires, int force);
// Installs handler, switches to one-shot mode; 0 or -EINVAL. Interrupts off.
int tick_switch_to_oneshot(void (*handler)(struct clock_event_device *));

// The broadcast device and its masks, for the timer-list text and sysfs.
struct tick_device *tick_get_broadcast_device(void);
struct cpumask *tick_get_broadcast_mask(void);
struct cpumask *tick_get_broadcast_oneshot_mask(void);
// This CPU's event already expired while it slept: the idle loop polls
// instead of sleeping deeply. Lock-free.
int tick_check_broadcast_expired(void);
// On interrupt entry: puts this CPU's device, stopped for deep idle, back in
// one-shot mode. Interrupts off.
void tick_check_oneshot_broadcast_this_cpu(void);
// Runs this CPU's tick handler for a broadcast delivered outside the
// clock-event layer: -ENODEV without a device, -EINVAL without a handler.
int tick_receive_broadcast(void);
int tick_broadcast_oneshot_active(void);
bool tick_broadcast_oneshot_available(void);
}

// ---- Tickless idle (kernel/time/tick-sched.cpp) ----
extern "C" {
// Idle loop, with interrupts enabled. Stops the tick when nothing needs it;
// the exit restarts it and accounts the idle ticks.
void tick_nohz_idle_enter(void);
void tick_nohz_idle_exit(void);
// Interrupt entry on the idle task (first level) and interrupt exit on an
// idle CPU; hard-interrupt context, interrupts off.
void tick_irq_enter(void);
void tick_nohz_irq_exit(void);
// Time from the last stop attempt to the tick device's next event.
ktime_t tick_nohz_get_sleep_length(void);
// Idle and I/O-wait time of a CPU in microseconds, -1 while no CPU is
// tickless. With last_update_time, the statistics are brought up to now and
// now (us) is stored there.
u64 get_cpu_idle_time_us(int cpu, u64 *last_update_time);
u64 get_cpu_iowait_time_us(int cpu, u64 *last_update_time);
}
