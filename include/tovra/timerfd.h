#pragma once
// Timer descriptors: what the time-keeping code tells them.
#include <uapi/tovra/timerfd.h>

extern "C" {
// After the real-time clock was set: cancellable absolute real-time timers
// wake their readers, who get -ECANCELED once.
void timerfd_clock_was_set(void);
}
