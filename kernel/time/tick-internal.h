#pragma once
// Inside the time core: the clock-event lists and locks, the tick duty and
// period, and the calls between the clock-event, tick and broadcast layers.
#include <tovra/types.h>
#include <tovra/list.h>
#include <tovra/cpumask.h>
#include <tovra/spinlock_types.h>
#include <tovra/mutex.h>
#include <tovra/tick.h>
#include "tick-sched.h"

// Values of tick_do_timer_cpu besides a CPU number.
#define TICK_DO_TIMER_NONE  -1      // a tickless CPU gave the duty up
#define TICK_DO_TIMER_BOOT  -2      // before the first tick device

extern "C" {
// ---- Clock-event devices ----
// Guards both lists and every tick-device assignment; taken with interrupts
// off (the tick layer uses it from interrupt context and the idle path).
extern raw_spinlock_t clockevents_lock;
// Serialises unbinding.
extern struct mutex clockevents_mutex;
// Registered devices, newest first.
extern struct list_head clockevent_devices;
// Devices the tick layer gave back, offered again at the next registration.
extern struct list_head clockevents_released;

// ---- Tick devices and the periodic tick ----
// The CPU that advances jiffies and the timekeeper, or TICK_DO_TIMER_*.
// Read without a lock: a stale value only delays a handover by a tick.
extern int tick_do_timer_cpu;
extern ktime_t tick_period;
// Expiry of the next periodic tick; written by the duty CPU under
// jiffies_lock and the jiffies_seq write section.
extern ktime_t tick_next_period;

// The rest need clockevents_lock held (interrupts off) unless noted.
void tick_check_new_device(struct clock_event_device *newdev);
bool tick_check_replacement(struct clock_event_device *curdev,
                            struct clock_event_device *newdev);
void tick_install_replacement(struct clock_event_device *newdev);
// Interrupt context.
void tick_handle_periodic(struct clock_event_device *dev);
void tick_setup_periodic(struct clock_event_device *dev, int broadcast);
void tick_handover_do_timer(int *cpup);
void tick_shutdown(unsigned int *cpup);
void tick_suspend(void);
void tick_resume(void);
void tick_setup_oneshot(struct clock_event_device *newdev,
                        void (*handler)(struct clock_event_device *), ktime_t next_event);
void tick_resume_oneshot(void);

// ---- Broadcast ----
extern struct tick_device tick_broadcast_device;
extern struct cpumask tick_broadcast_mask;
extern struct cpumask tick_broadcast_on;
extern struct cpumask tick_broadcast_oneshot_mask;
extern struct cpumask tick_broadcast_pending_mask;
extern struct cpumask tick_broadcast_force_mask;
extern int tick_broadcast_force;
// Guards the broadcast device, its mode and masks; interrupts off. Taken
// inside clockevents_lock.
extern raw_spinlock_t tick_broadcast_lock;

// The functions below take tick_broadcast_lock themselves.
void tick_broadcast_init(void);
void tick_install_broadcast_device(struct clock_event_device *dev);
int tick_is_broadcast_device(struct clock_event_device *dev);
int tick_device_uses_broadcast(struct clock_event_device *dev, int cpu);
void tick_set_periodic_handler(struct clock_event_device *dev, int broadcast);
void tick_broadcast_on_off(unsigned long reason, int *oncpu);
void tick_broadcast_oneshot_control(unsigned long reason);
void tick_broadcast_switch_to_oneshot(void);
void tick_shutdown_broadcast(unsigned int *cpup);
void tick_shutdown_broadcast_oneshot(unsigned int *cpup);
void tick_suspend_broadcast(void);
int tick_resume_broadcast(void);
void tick_broadcast_setup_oneshot(struct clock_event_device *bc);
// Interrupt context.
void tick_handle_periodic_broadcast(struct clock_event_device *dev);

}

#include <tovra/percpu.h>

// A dummy device never fires.
static inline bool tick_device_is_functional(const struct clock_event_device *dev)
{
    return !(dev->features & CLOCK_EVT_FEAT_DUMMY);
}

// The tick device of the running CPU; interrupts or preemption off.
static inline struct tick_device *tick_this_device(void)
{
    return this_cpu_ptr(&tick_cpu_device);
}

// The text of the clock-event sysfs files, for the device model to serve.
namespace clockevents_sysfs {
// The name of td's device and a newline, or nothing.
ssize_t show_current_device(const struct tick_device *td, char *buf);
// Unbinds the named device from cpu: the byte count, -EINVAL for a name of
// no 1..31 bytes, -ENODEV for an unknown one, -EBUSY when it cannot go.
ssize_t store_unbind_device(int cpu, const char *buf, size_t count);
}
