#pragma once
// Busy-wait delays. They never sleep, so they serve in any context,
// interrupts off included; for waits longer than a few milliseconds sleep
// instead. Until calibrate_delay ran on this CPU (or the TSC took over)
// they are approximate.
#include <tovra/types.h>

extern "C" {
// Delay-loop iterations per jiffy: the last value measured on any CPU.
extern unsigned long loops_per_jiffy;
// "lpj=": skips the measurement.
extern unsigned long preset_lpj;
// Derived from a known timer frequency (the TSC's); 0 if none.
extern unsigned long lpj_fine;

// Measures loops_per_jiffy of the calling CPU; interrupts must be on and
// the tick running.
void calibrate_delay(void);
// Loops per jiffy that another CPU of the same package measured and the
// timer code trusts for this one; 0 if none.
unsigned long calibrate_delay_is_known(void);
// The low 32 bits of the counter the delays run on, and 0; -1 when the
// delays do not run on a counter.
int read_current_timer(unsigned long *timer_val);

// loops: delay-loop iterations (TSC cycles once the TSC delay is in use).
void __delay(unsigned long loops);
// xloops: the delay in units of 2^-32 seconds (microseconds times 4295).
void __const_udelay(unsigned long xloops);
void __udelay(unsigned long usecs);
void __ndelay(unsigned long nsecs);
}

#define udelay(n)   __udelay(n)
#define ndelay(n)   __ndelay(n)

// Whole milliseconds, a second at most per call of the underlying delay.
static inline void mdelay(unsigned long ms)
{
    while (ms) {
        unsigned long n = ms > 1000 ? 1000 : ms;
        __udelay(n * 1000);
        ms -= n;
    }
}
