// Reading the monotonic clock: the sequence count, the clock source's read
// and the conversion, nothing else.
#include <tovra/kbench.h>
#include <tovra/timekeeping.h>
#include <tovra/compiler.h>

KBENCH(ktime_get)
{
    s64 sum = 0;
    for (unsigned long i = 0; i < n; i++)
        sum += ktime_get().tv64;
    asm volatile("" : : "r"((u32)sum), "r"((u32)(sum >> 32)) : "memory");
}
