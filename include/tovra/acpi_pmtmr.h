#pragma once
// The ACPI power-management timer: a free-running 24-bit counter at
// 3.579545 MHz behind one I/O port.
#include <tovra/types.h>

struct clocksource;

#define PMTMR_TICKS_PER_SEC 3579545
#define ACPI_PM_MASK 0xffffffu
// One wrap of the counter.
#define ACPI_PM_OVRRUN (1u << 24)

extern "C" {
// The timer's port from the FADT or "pmtmr="; 0 = no usable PM timer (also
// after the start-up checks rejected it).
extern u32 pmtmr_ioport;
// "acpi_pm_good": the administrator vouches for a suspect chipset's timer.
extern int acpi_pm_good;

// The clock source "acpi_pm"; its factors stay 0 unless it registered.
extern struct clocksource clocksource_acpi_pm;

// The careful read: three reads repeated until they are in counting order,
// the middle one returned. 24 bits; 0 without a PM timer. Any context.
u32 acpi_pm_read_verified(void);
}
