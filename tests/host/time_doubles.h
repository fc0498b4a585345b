#pragma once
// The timekeeper seen by the portable time-of-day and NTP code
// (tests/host/doubles.cpp): a clock that stands at host_tk_now (get_seconds,
// do_gettimeofday, ktime_get_real); do_settimeofday and
// timekeeping_inject_offset record their calls and move it. do_adjtimex runs the real NTP core, with
// host_tk_tai as the TAI offset. capable(CAP_SYS_TIME) and security_settime
// answer host_may_set_time. Include after the kernel headers.
#include <tovra/time.h>

extern "C" {
extern struct timespec host_tk_now;
extern int host_tk_settime_calls;
extern int host_tk_inject_calls;
extern long host_tk_last_inject_sec;
extern int host_tk_tai;
extern bool host_may_set_time;
}
