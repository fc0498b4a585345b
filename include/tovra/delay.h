#pragma once
// Busy-wait delays. They never sleep, so they serve in any context,
// interrupts off included; for waits longer than a few milliseconds sleep
// instead.
#include <tovra/types.h>

extern "C" {
// xloops: microseconds times 4295 (2^32 / 10^6, rounded up).
void __const_udelay(unsigned long xloops);
void __udelay(unsigned long usecs);
void __ndelay(unsigned long nsecs);
}

#define udelay(n)   __udelay(n)
#define ndelay(n)   __ndelay(n)

// Whole milliseconds, a second at a most per wait.
static inline void mdelay(unsigned long ms)
{
    while (ms) {
        unsigned long n = ms > 1000 ? 1000 : ms;
        __udelay(n * 1000);
        ms -= n;
    }
}
