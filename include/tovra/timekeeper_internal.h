#pragma once
// The timekeeper record: what the pvclock_gtod notifier chain receives as its
// data, and what the time-keeping code keeps twice (the live copy that readers
// see and the shadow copy it works on).
#include <tovra/types.h>
#include <uapi/tovra/time.h>

struct clocksource;
// A counter value of a clock source (also declared with the clock sources).
typedef u64 cycle_t;

struct timekeeper {
    struct clocksource *clock;      // the clock source in use
    u32 mult;                       // NTP-steered multiplier; starts as clock->mult
    u32 shift;                      // clock->shift
    cycle_t cycle_interval;         // counter cycles in one NTP interval
    cycle_t cycle_last;             // counter at the last accumulation
    u64 xtime_interval;             // shifted ns in one cycle_interval
    s64 xtime_remainder;            // shifted ns lost by rounding per interval
    u32 raw_interval;               // unsteered ns in one cycle_interval
    u64 xtime_sec;                  // wall-clock (UTC) seconds
    u64 xtime_nsec;                 // ns within the second, << shift
    s64 ntp_error;                  // ns << (ntp_error_shift + shift), i.e. << 32
    u32 ntp_error_shift;            // 32 - shift
    struct timespec wall_to_monotonic;  // wall + this = monotonic
    ktime_t offs_real;              // monotonic to REALTIME: -wall_to_monotonic
    struct timespec total_sleep_time;   // time spent suspended since boot
    ktime_t offs_boot;              // monotonic to BOOTTIME: total_sleep_time
    struct timespec raw_time;       // raw monotonic time (clock->mult, unsteered)
    s32 tai_offset;                 // TAI - UTC in seconds
    ktime_t offs_tai;               // monotonic to TAI: offs_real + tai_offset s
};

// Update actions of timekeeping_update.
#define TK_CLEAR_NTP       (1 << 0)
#define TK_MIRROR          (1 << 1)
#define TK_CLOCK_WAS_SET   (1 << 2)
