#pragma once
// Time values exchanged with user space: 32-bit fields, little-endian, in
// this order (8 bytes each on i386).
#include <tovra/types.h>

struct timespec {
    time_t tv_sec;      // seconds
    long tv_nsec;       // nanoseconds, 0..999,999,999 when valid
};

struct timeval {
    time_t tv_sec;      // seconds
    long tv_usec;       // microseconds, 0..999,999 when valid
};

struct timezone {
    int tz_minuteswest; // minutes west of Greenwich
    int tz_dsttime;     // daylight-saving type: kept and returned only
};

static_assert(sizeof(struct timespec) == 8);
static_assert(__builtin_offsetof(struct timespec, tv_nsec) == 4);
static_assert(sizeof(struct timeval) == 8);
static_assert(__builtin_offsetof(struct timeval, tv_usec) == 4);
static_assert(sizeof(struct timezone) == 8);
static_assert(__builtin_offsetof(struct timezone, tz_dsttime) == 4);

// Clock ids of the clock and timer system calls.
typedef int clockid_t;
#define CLOCK_REALTIME           0
#define CLOCK_MONOTONIC          1
#define CLOCK_PROCESS_CPUTIME_ID 2
#define CLOCK_THREAD_CPUTIME_ID  3
#define CLOCK_MONOTONIC_RAW      4
#define CLOCK_REALTIME_COARSE    5
#define CLOCK_MONOTONIC_COARSE   6
#define CLOCK_BOOTTIME           7
#define CLOCK_REALTIME_ALARM     8
#define CLOCK_BOOTTIME_ALARM     9
#define CLOCK_TAI                11
#define MAX_CLOCKS               16

// Flag of clock_nanosleep and timer_settime: the time is absolute.
#define TIMER_ABSTIME            1
