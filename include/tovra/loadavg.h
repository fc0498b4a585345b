#pragma once
#include <tovra/types.h>

// Load averages are fixed point with this many fraction bits (1.0 = 2048).
#define LOADAVG_FRAC_BITS 11
#define LOADAVG_ONE       (1UL << LOADAVG_FRAC_BITS)

extern "C" {
// Runnable plus uninterruptibly sleeping tasks, averaged over 1, 5 and 15
// minutes. Written only by the CPU that runs the global tick; readers take no
// lock and accept a value one sample old.
extern unsigned long avenrun[3];
// loads[i] = (avenrun[i] + offset) << shift: offset rounds what /proc prints,
// shift widens the fraction (5 gives the 16 bits of sysinfo). shift: 0..31.
void get_avenrun(unsigned long *loads, unsigned long offset, int shift);
}
