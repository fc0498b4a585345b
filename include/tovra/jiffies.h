#pragma once
#include <tovra/types.h>

// The tick counter: HZ ticks per second. Values wrap; compare them only with
// the time_* helpers, which use the signed difference.
#define HZ 250

// The counter starts 300 seconds before the 32-bit value wraps, so that
// code which mishandles the wrap fails early rather than after 198 days.
#define INITIAL_JIFFIES ((unsigned long)(unsigned int)(-300 * HZ))
static_assert(INITIAL_JIFFIES == 0xfffedb08UL);

extern "C" {
// jiffies is the low word of jiffies_64: the same storage. The CPU that
// holds the time-keeping duty advances it under jiffies_lock.
extern u64 jiffies_64;
extern volatile unsigned long jiffies;

// The 64-bit counter read consistently on this 32-bit machine.
u64 get_jiffies_64(void);
}

#define time_after(a, b)        ((long)((unsigned long)(b) - (unsigned long)(a)) < 0)
#define time_before(a, b)       time_after(b, a)
#define time_after_eq(a, b)     ((long)((unsigned long)(a) - (unsigned long)(b)) >= 0)
#define time_before_eq(a, b)    time_after_eq(b, a)
#define time_is_before_jiffies(a)    time_after(jiffies, a)
#define time_is_after_jiffies(a)     time_before(jiffies, a)

#define time_after64(a, b)      ((s64)((u64)(b) - (u64)(a)) < 0)
#define time_before64(a, b)     time_after64(b, a)
#define time_after_eq64(a, b)   ((s64)((u64)(a) - (u64)(b)) >= 0)
#define time_before_eq64(a, b)  time_after_eq64(b, a)
