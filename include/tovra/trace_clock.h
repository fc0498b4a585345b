#pragma once
// The clocks that stamp trace records. Every one is callable in any
// context, NMIs included, and returns a 64-bit value; only "local",
// "global" and "perf" count nanoseconds.
#include <tovra/types.h>

extern "C" {
// This CPU's scheduler clock: fast, not ordered across CPUs.
u64 trace_clock_local(void);
// The scheduler's local clock with its cross-CPU corrections.
u64 trace_clock(void);
// Never goes backwards across CPUs (except for values read in NMIs); all
// CPUs serialise on one lock.
u64 trace_clock_global(void);
// 1, 2, 3 ... in call order across CPUs; no time.
u64 trace_clock_counter(void);
// Hundredths of a second since boot.
u64 trace_clock_jiffies(void);
// The time-stamp counter (arch/x86/kernel/tsc.cpp).
u64 trace_clock_x86_tsc(void);
}
