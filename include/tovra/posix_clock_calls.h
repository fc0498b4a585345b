#pragma once
// The operations of the system clocks behind clock_gettime, clock_settime,
// clock_getres, clock_adjtime and clock_nanosleep: one function per clock
// and operation, in the shape a clock table entry takes them.
#include <tovra/types.h>
#include <tovra/user_ptr.h>
#include <uapi/tovra/time.h>

struct timex;

extern "C" {
// The wall clock: read, set (the time-of-day rules and permission), adjust.
int posix_clock_realtime_get(clockid_t which_clock, struct timespec *tp);
int posix_clock_realtime_set(clockid_t which_clock, const struct timespec *tp);
int posix_clock_realtime_adj(clockid_t which_clock, struct timex *t);
int posix_ktime_get_ts(clockid_t which_clock, struct timespec *tp);
int posix_get_monotonic_raw(clockid_t which_clock, struct timespec *tp);
int posix_get_realtime_coarse(clockid_t which_clock, struct timespec *tp);
int posix_get_monotonic_coarse(clockid_t which_clock, struct timespec *tp);
// The resolution of the two coarse clocks: one tick.
int posix_get_coarse_res(clockid_t which_clock, struct timespec *tp);
int posix_get_boottime(clockid_t which_clock, struct timespec *tp);
int posix_get_tai(clockid_t which_clock, struct timespec *tp);
// A sleep on a clock with high-resolution timers; flags TIMER_ABSTIME for an
// absolute time. The request is valid already.
long common_nsleep(clockid_t which_clock, int flags, struct timespec *tsave,
                   user_ptr<struct timespec> rmtp);
}
