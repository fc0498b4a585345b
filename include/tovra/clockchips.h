#pragma once
// Clock-event devices: programmable timers that raise an interrupt
// periodically or once after a programmed delta.
// FIXME(#12): only the device record and the boot tick device exist; the
// registration, mode switching and the tick layer come with the time core.
#include <tovra/types.h>
#include <tovra/list.h>

struct cpumask;
struct module;

enum clock_event_mode {
    CLOCK_EVT_MODE_UNUSED = 0,
    CLOCK_EVT_MODE_SHUTDOWN,
    CLOCK_EVT_MODE_PERIODIC,
    CLOCK_EVT_MODE_ONESHOT,
    CLOCK_EVT_MODE_RESUME,
};

// Feature bits.
#define CLOCK_EVT_FEAT_PERIODIC 0x000001
#define CLOCK_EVT_FEAT_ONESHOT  0x000002
#define CLOCK_EVT_FEAT_KTIME    0x000004

struct clock_event_device {
    // Called from the device's interrupt, in hard-interrupt context.
    void (*event_handler)(struct clock_event_device *dev);
    int (*set_next_event)(unsigned long ticks, struct clock_event_device *dev);
    int (*set_next_ktime)(ktime_t expires, struct clock_event_device *dev);
    ktime_t next_event;
    u64 max_delta_ns;
    u64 min_delta_ns;
    u32 mult;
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
    int irq;
    const struct cpumask *cpumask;
    struct list_head list;
    struct module *owner;
};

// The local APIC timer's needs, ahead of the time core.
// Stops in deep idle states (needs the broadcast while the CPU sleeps deeply).
#define CLOCK_EVT_FEAT_C3STOP   0x000008
// A placeholder that never fires; it relies on the broadcast.
#define CLOCK_EVT_FEAT_DUMMY    0x000010

extern "C" {
// The multiplier that turns `ticks` per `nsec` into a fixed-point factor
// with `shift` fraction bits: (ticks << shift) / nsec.
static inline unsigned long div_sc(unsigned long ticks, unsigned long nsec, int shift)
{
    unsigned long long tmp = (unsigned long long)ticks << shift;
    return (unsigned long)(tmp / nsec);
}
}
