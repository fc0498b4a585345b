// Reading the monotonic clock: the sequence count, the clock source's read
// and the conversion, nothing else.
#include <tovra/kbench.h>
#include <tovra/timekeeping.h>
#include <tovra/compiler.h>
#include <tovra/clocksource.h>
#include <tovra/timer.h>
#include <tovra/string.h>

static void read_monotonic(unsigned long n)
{
    s64 sum = 0;
    for (unsigned long i = 0; i < n; i++)
        sum += ktime_get().tv64;
    asm volatile("" : : "r"((u32)sum), "r"((u32)(sum >> 32)) : "memory");
}

KBENCH(ktime_get)
{
    read_monotonic(n);
}

// The same with the time-stamp counter as the clock: it takes over once its
// refined calibration registered it, a second or so after start-up (virtual
// time under icount, so the wait costs little).
KBENCH(ktime_get_tsc)
{
    for (int i = 0; i < 50 && strcmp(curr_clocksource->name, "tsc"); i++)
        msleep(100);
    if (!strcmp(curr_clocksource->name, "tsc"))
        read_monotonic(n);
}
