#pragma once
// Conversions between jiffies, user clock ticks, nanoseconds and the time
// value records. All pure: no clock is read here.
#include <tovra/types.h>
#include <tovra/jiffies.h>
#include <uapi/tovra/time.h>
#include <tovra/user_ptr.h>

#define USER_HZ 100
#define MSEC_PER_SEC 1000L
#define USEC_PER_MSEC 1000L
#define NSEC_PER_USEC 1000L
#define NSEC_PER_MSEC 1000000L
#define USEC_PER_SEC 1000000L
#define NSEC_PER_SEC 1000000000L
#define TICK_NSEC (NSEC_PER_SEC / HZ)
#define TIME_T_MAX ((time_t)0x7fffffff)

// base + seconds, held at the largest time_t instead of wrapping into the
// past: an expiry or grace end that far ahead is as good as never.
static inline time_t expiry_after(time_t base, unsigned int seconds)
{
    long long at = (long long)base + seconds;
    return at > (long long)TIME_T_MAX ? TIME_T_MAX : (time_t)at;
}

// The largest offset the conversions hand out: half the signed range, so that
// jiffies + offset still compares correctly with the time_* helpers.
#define MAX_JIFFY_OFFSET ((unsigned long)((0x7fffffffL >> 1) - 1))
// Seconds at or above this saturate to MAX_SEC_IN_JIFFIES jiffies.
#define MAX_SEC_IN_JIFFIES 4294967UL

static_assert(HZ == 250 && TICK_NSEC == 4000000L, "the conversions assume 4 ms jiffies");
static_assert(MAX_JIFFY_OFFSET == 0x3ffffffeUL);

extern "C" {
// The kernel's copy of the time zone; all zeros until settimeofday sets it.
extern struct timezone sys_tz;

unsigned int jiffies_to_msecs(const unsigned long j);
unsigned int jiffies_to_usecs(const unsigned long j);
unsigned long msecs_to_jiffies(const unsigned int m);
unsigned long usecs_to_jiffies(const unsigned int u);
unsigned long timespec_to_jiffies(const struct timespec *value);
void jiffies_to_timespec(const unsigned long jiffies, struct timespec *value);
unsigned long timeval_to_jiffies(const struct timeval *value);
void jiffies_to_timeval(const unsigned long jiffies, struct timeval *value);
clock_t jiffies_to_clock_t(unsigned long x);
u64 jiffies_64_to_clock_t(u64 x);
unsigned long clock_t_to_jiffies(unsigned long x);
u64 nsec_to_clock_t(u64 x);
u64 nsecs_to_jiffies64(u64 n);
unsigned long nsecs_to_jiffies(u64 n);

// What a sleep or a clock setting accepts: whole seconds not negative,
// nanoseconds 0..999999999.
static inline bool timespec_valid(const struct timespec *ts)
{
    return ts->tv_sec >= 0 && (unsigned long)ts->tv_nsec < (unsigned long)NSEC_PER_SEC;
}

struct timespec ns_to_timespec(const s64 nsec);
struct timeval ns_to_timeval(const s64 nsec);
void set_normalized_timespec(struct timespec *ts, time_t sec, s64 nsec);
struct timespec timespec_add_safe(const struct timespec lhs, const struct timespec rhs);

// a - b, normalized (nanoseconds 0..999999999, the sign in the seconds).
static inline struct timespec timespec_sub(struct timespec a, struct timespec b)
{
    struct timespec r;
    set_normalized_timespec(&r, a.tv_sec - b.tv_sec, (s64)a.tv_nsec - b.tv_nsec);
    return r;
}

struct timespec timespec_trunc(struct timespec t, unsigned int gran);

// Seconds since 1970-01-01 00:00:00 of a Gregorian date, month 1..12.
unsigned long mktime(const unsigned int year0, const unsigned int mon0,
                     const unsigned int day, const unsigned int hour,
                     const unsigned int min, const unsigned int sec);
}

// ---- Time-of-day system calls and their helpers ----
struct timex;
struct super_block;

extern "C" {
// 1 when the hardware clock keeps local time (set by the first time-zone
// setting); the hardware-clock sync then writes local time.
extern int persistent_clock_is_local;

// The coarse current time truncated to the file system's time granularity.
struct timespec current_fs_time(struct super_block *sb);
// Validates, asks the security hook, stores the zone and sets the time.
int do_sys_settimeofday(const struct timespec *tv, const struct timezone *tz);

long sys_time(user_ptr<time_t> tloc);
long sys_stime(user_ptr<time_t> tptr);
long SyS_gettimeofday(user_ptr<struct timeval> tv, user_ptr<struct timezone> tz);
long SyS_settimeofday(user_ptr<struct timeval> tv, user_ptr<struct timezone> tz);
long SyS_adjtimex(user_ptr<struct timex> txc_p);
}
