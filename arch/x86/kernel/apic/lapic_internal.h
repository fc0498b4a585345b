#pragma once
// What the local APIC code shares with its tests: the timer's calibration
// checks and the per-CPU timer device.
#include <tovra/types.h>
#include <tovra/percpu-defs.h>
#include <tovra/clockchips.h>
#include <tovra/atomic.h>
#include <tovra/jiffies.h>

// The calibration window in ticks of the tick device (100 ms at 250 Hz).
#define LAPIC_CAL_LOOPS         (HZ / 10)
// The ACPI PM timer runs at 3579545 Hz; its count over the window.
#define PMTMR_TICKS_PER_SEC     3579545
#define LAPIC_CAL_PM_100MS      (PMTMR_TICKS_PER_SEC * LAPIC_CAL_LOOPS / HZ)
#define LAPIC_CAL_PM_THRESH     (LAPIC_CAL_PM_100MS / 100)
// The TSC deadline counts in steps of this many TSC cycles.
#define TSC_DIVISOR             32

struct resource;

extern "C" {
extern struct clock_event_device lapic_clockevent;
extern struct resource lapic_resource;
DECLARE_PER_CPU(struct clock_event_device, lapic_events);
extern int lapic_cal_loops;
extern atomic_t eilvt_offsets[];
extern const char *const error_interrupt_reason[8];

void local_apic_timer_interrupt(void);
void lapic_timer_setup(enum clock_event_mode mode, struct clock_event_device *evt);
void __setup_APIC_LVTT(unsigned int clocks, int oneshot, int irqen);
int lapic_suspend(void);
void lapic_resume(void);
}

namespace lapic_detail {
// The PM timer's check of a calibration: when deltapm is non-zero the
// result counts as PM-referenced (true), and delta and deltatsc are
// corrected when deltapm is not within 1% of 100 ms.
bool calibrate_by_pmtimer(long deltapm, long *delta, long *deltatsc);
// Whether the jiffies that passed during the verification window match it.
bool lapic_jiffies_delta_ok(unsigned long deltaj);
// Whether a calibrated frequency (input clocks per jiffy) is usable.
bool lapic_frequency_ok(unsigned int freq);
}
