#pragma once
#include <tovra/types.h>

// The tick counter: HZ ticks per second. Values wrap; compare them only with
// the time_* helpers, which use the signed difference.
#define HZ 250

extern "C" {
// FIXME(#12): until the tick layer exists, the PIT stand-in's IRQ 0
// handler advances it (arch/x86/kernel/i8253_stub.cpp).
extern volatile unsigned long jiffies;
}

#define time_after(a, b)        ((long)((unsigned long)(b) - (unsigned long)(a)) < 0)
#define time_before(a, b)       time_after(b, a)
#define time_after_eq(a, b)     ((long)((unsigned long)(a) - (unsigned long)(b)) >= 0)
#define time_before_eq(a, b)    time_after_eq(b, a)
#define time_is_before_jiffies(a)    time_after(jiffies, a)
#define time_is_after_jiffies(a)     time_before(jiffies, a)
