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
