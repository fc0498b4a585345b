#pragma once
// Clock-event devices: programmable timers that raise an interrupt
// periodically or once after a programmed delta. Drivers register them here;
// the tick layer (<tovra/tick.h>) decides which device serves which CPU.
#include <tovra/types.h>
#include <tovra/list.h>

struct cpumask;
struct module;

enum clock_event_mode {
    CLOCK_EVT_MODE_UNUSED = 0,      // registered, not in use
    CLOCK_EVT_MODE_SHUTDOWN,
    CLOCK_EVT_MODE_PERIODIC,
    CLOCK_EVT_MODE_ONESHOT,
    CLOCK_EVT_MODE_RESUME,
};

// Reasons of clockevents_notify.
enum clock_event_notifiers {
    CLOCK_EVT_NOTIFY_ADD = 0,
    CLOCK_EVT_NOTIFY_BROADCAST_ON,
    CLOCK_EVT_NOTIFY_BROADCAST_OFF,
    CLOCK_EVT_NOTIFY_BROADCAST_FORCE,
    CLOCK_EVT_NOTIFY_BROADCAST_ENTER,
    CLOCK_EVT_NOTIFY_BROADCAST_EXIT,
    CLOCK_EVT_NOTIFY_SUSPEND,
    CLOCK_EVT_NOTIFY_RESUME,
    CLOCK_EVT_NOTIFY_CPU_DYING,
    CLOCK_EVT_NOTIFY_CPU_DEAD,
};

// Feature bits.
#define CLOCK_EVT_FEAT_PERIODIC 0x000001
#define CLOCK_EVT_FEAT_ONESHOT  0x000002
// Programmed with an absolute expiry (set_next_ktime).
#define CLOCK_EVT_FEAT_KTIME    0x000004
// Stops in deep idle states (needs the broadcast while the CPU sleeps deeply).
#define CLOCK_EVT_FEAT_C3STOP   0x000008
// A placeholder that never fires; it relies on the broadcast.
#define CLOCK_EVT_FEAT_DUMMY    0x000010
// Its interrupt may follow the CPU whose event is next.
#define CLOCK_EVT_FEAT_DYNIRQ   0x000020
#define CLOCK_EVT_FEAT_PERCPU   0x000040

struct clock_event_device {
    // Called from the device's interrupt, in hard-interrupt context; set by
    // the tick layer.
    void (*event_handler)(struct clock_event_device *dev);
    // Programs an event ticks device ticks from now; non-zero when refused.
    int (*set_next_event)(unsigned long ticks, struct clock_event_device *dev);
    int (*set_next_ktime)(ktime_t expires, struct clock_event_device *dev);
    // Monotonic time of the programmed event; KTIME_MAX when none.
    ktime_t next_event;
    u64 max_delta_ns;
    u64 min_delta_ns;           // raised by the programming recovery
    u32 mult;                   // ticks = (ns * mult) >> shift
    u32 shift;
    enum clock_event_mode mode;
    unsigned int features;
    unsigned long retries;
    void (*broadcast)(const struct cpumask *mask);
    void (*set_mode)(enum clock_event_mode mode, struct clock_event_device *dev);
    void (*suspend)(struct clock_event_device *dev);
    void (*resume)(struct clock_event_device *dev);
    unsigned long min_delta_ticks;
    unsigned long max_delta_ticks;
    const char *name;
    int rating;
    int irq;                    // negative when none
    const struct cpumask *cpumask;
    struct list_head list;      // in clockevent_devices or clockevents_released
    struct module *owner;
};

extern "C" {
// The multiplier that turns `ticks` per `nsec` into a fixed-point factor
// with `shift` fraction bits: (ticks << shift) / nsec.
static inline unsigned long div_sc(unsigned long ticks, unsigned long nsec, int shift)
{
    unsigned long long tmp = (unsigned long long)ticks << shift;
    return (unsigned long)(tmp / nsec);
}

// Registration and configuration: task context at start-up or hot-plug,
// or with interrupts off on the CPU the device serves. A device without
// cpumask serves the registering CPU.
void clockevents_register_device(struct clock_event_device *dev);
void clockevents_config_and_register(struct clock_event_device *dev, u32 freq,
                                     unsigned long min_delta, unsigned long max_delta);
void clockevents_config(struct clock_event_device *dev, u32 freq);
// Reconfigures for freq Hz; in one-shot mode reprograms next_event and
// returns that result.
int clockevents_update_freq(struct clock_event_device *dev, u32 freq);
// Nanoseconds of latch device ticks, rounded up, at least 1000.
u64 clockevent_delta2ns(unsigned long latch, struct clock_event_device *evt);

// These run with interrupts off on the CPU that owns the device.
void clockevents_set_mode(struct clock_event_device *dev, enum clock_event_mode mode);
void clockevents_shutdown(struct clock_event_device *dev);
// Programs an absolute monotonic expiry. -ETIME for one that passed
// (unless force, which then programs the shortest delta the device takes).
int clockevents_program_event(struct clock_event_device *dev, ktime_t expires, bool force);
// Gives old back (released list, mode unused) and shuts new down; the
// caller holds clockevents_lock.
void clockevents_exchange_device(struct clock_event_device *old,
                                 struct clock_event_device *newdev);
// reason is a CLOCK_EVT_NOTIFY_*; arg points at a CPU number where the
// reason concerns one. Returns 0.
int clockevents_notify(unsigned long reason, void *arg);
void clockevents_suspend(void);
void clockevents_resume(void);
// Takes ced off the devices of cpu (replacing it when it is cpu's tick
// device); -ENODEV, -EBUSY or 0. May sleep.
int clockevents_unbind_device(struct clock_event_device *ced, int cpu);
// An event handler that does nothing.
void clockevents_handle_noop(struct clock_event_device *dev);
}
