#pragma once
#include <tovra/types.h>

extern "C" {
// Nanoseconds of this CPU's scheduler clock: never runs backwards on one CPU;
// 0 before the clock is set up. Callable in any context.
u64 local_clock(void);
}
