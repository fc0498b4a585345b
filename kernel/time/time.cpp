// Conversions between jiffies (4 ms), user clock ticks (10 ms), nanoseconds
// and the time value records. Every overflow edge saturates instead of
// wrapping: callers add the results to jiffies and compare with time_after.
#include <tovra/time.h>
#include <tovra/math64.h>
#include <tovra/export.h>

extern "C" {

struct timezone sys_tz;
EXPORT_SYMBOL(sys_tz);

unsigned int jiffies_to_msecs(const unsigned long j)
{
    return j * (MSEC_PER_SEC / HZ);
}
EXPORT_SYMBOL(jiffies_to_msecs);

unsigned int jiffies_to_usecs(const unsigned long j)
{
    return j * (USEC_PER_SEC / HZ);
}
EXPORT_SYMBOL(jiffies_to_usecs);

unsigned long msecs_to_jiffies(const unsigned int m)
{
    // A negative count (as int) means "wait for ever", not a tiny delay.
    if ((int)m < 0)
        return MAX_JIFFY_OFFSET;
    return (m + (MSEC_PER_SEC / HZ) - 1) / (MSEC_PER_SEC / HZ);
}
EXPORT_SYMBOL(msecs_to_jiffies);

unsigned long usecs_to_jiffies(const unsigned int u)
{
    constexpr unsigned int per_jiffy = USEC_PER_SEC / HZ;
    // Above this the rounding addition would wrap.
    if (u > 4294959296U)
        return MAX_JIFFY_OFFSET;
    return (u + per_jiffy - 1) / per_jiffy;
}
EXPORT_SYMBOL(usecs_to_jiffies);

// ceil(total nanoseconds / jiffy); seconds too large for the jiffy range (or
// negative) count as the largest whole number of seconds, fraction dropped. A
// negative total (nanoseconds below zero with no seconds) is no delay at all.
static unsigned long time_parts_to_jiffies(time_t sec, s64 nsec)
{
    if ((unsigned long)sec >= MAX_SEC_IN_JIFFIES)
        return MAX_SEC_IN_JIFFIES * HZ;
    s64 total = (s64)sec * NSEC_PER_SEC + nsec;
    if (total <= 0)
        return 0;
    return (unsigned long)div_u64((u64)total + TICK_NSEC - 1, TICK_NSEC);
}

unsigned long timespec_to_jiffies(const struct timespec *value)
{
    return time_parts_to_jiffies(value->tv_sec, value->tv_nsec);
}
EXPORT_SYMBOL(timespec_to_jiffies);

unsigned long timeval_to_jiffies(const struct timeval *value)
{
    return time_parts_to_jiffies(value->tv_sec, (s64)value->tv_usec * NSEC_PER_USEC);
}
EXPORT_SYMBOL(timeval_to_jiffies);

void jiffies_to_timespec(const unsigned long jiffies, struct timespec *value)
{
    u32 rem;
    value->tv_sec = (time_t)div_u64_rem((u64)jiffies * TICK_NSEC, NSEC_PER_SEC, &rem);
    value->tv_nsec = rem;
}
EXPORT_SYMBOL(jiffies_to_timespec);

void jiffies_to_timeval(const unsigned long jiffies, struct timeval *value)
{
    u32 rem;
    value->tv_sec = (time_t)div_u64_rem((u64)jiffies * TICK_NSEC, NSEC_PER_SEC, &rem);
    value->tv_usec = rem / NSEC_PER_USEC;
}
EXPORT_SYMBOL(jiffies_to_timeval);

clock_t jiffies_to_clock_t(unsigned long x)
{
    return (clock_t)div_u64((u64)x * TICK_NSEC, NSEC_PER_SEC / USER_HZ);
}
EXPORT_SYMBOL(jiffies_to_clock_t);

u64 jiffies_64_to_clock_t(u64 x)
{
    // x * 2 / 5 without the product: exact for every 64-bit count.
    constexpr u32 num = TICK_NSEC / 2000000, den = (NSEC_PER_SEC / USER_HZ) / 2000000;
    static_assert(num == 2 && den == 5);
    u32 rem;
    u64 whole = div_u64_rem(x, den, &rem);
    return whole * num + rem * num / den;
}
EXPORT_SYMBOL(jiffies_64_to_clock_t);

unsigned long clock_t_to_jiffies(unsigned long x)
{
    // Beyond this the jiffies no longer fit in 32 bits.
    if (x > 1717986899UL)
        return ~0UL;
    return (unsigned long)div_u64((u64)x * HZ, USER_HZ);
}
EXPORT_SYMBOL(clock_t_to_jiffies);

u64 nsec_to_clock_t(u64 x)
{
    return div_u64(x, NSEC_PER_SEC / USER_HZ);
}
EXPORT_SYMBOL(nsec_to_clock_t);

u64 nsecs_to_jiffies64(u64 n)
{
    return div_u64(n, TICK_NSEC);
}
EXPORT_SYMBOL(nsecs_to_jiffies64);

unsigned long nsecs_to_jiffies(u64 n)
{
    return (unsigned long)nsecs_to_jiffies64(n);
}
EXPORT_SYMBOL(nsecs_to_jiffies);

struct timespec ns_to_timespec(const s64 nsec)
{
    if (!nsec)
        return (struct timespec){ 0, 0 };
    s32 rem;
    s64 sec = div_s64_rem(nsec, NSEC_PER_SEC, &rem);
    // Truncation toward zero left a negative remainder: borrow a second.
    if (rem < 0) {
        sec--;
        rem += NSEC_PER_SEC;
    }
    return (struct timespec){ (time_t)sec, rem };
}
EXPORT_SYMBOL(ns_to_timespec);

struct timeval ns_to_timeval(const s64 nsec)
{
    struct timespec ts = ns_to_timespec(nsec);
    return (struct timeval){ ts.tv_sec, ts.tv_nsec / NSEC_PER_USEC };
}
EXPORT_SYMBOL(ns_to_timeval);

void set_normalized_timespec(struct timespec *ts, time_t sec, s64 nsec)
{
    // Seconds wrap like the 32-bit field they land in; timespec_add_safe
    // notices the wrap. Callers pass at most a few seconds of nanoseconds,
    // which the loops move cheaply; a far-off value is divided instead of
    // looping billions of times.
    constexpr s64 far = 4LL * NSEC_PER_SEC;
    u32 s = (u32)sec;
    if (nsec >= far || nsec <= -far) {
        s32 rem;
        s64 whole = div_s64_rem(nsec, NSEC_PER_SEC, &rem);
        s += (u32)whole;
        nsec = rem;
    }
    while (nsec >= NSEC_PER_SEC) {
        nsec -= NSEC_PER_SEC;
        ++s;
    }
    while (nsec < 0) {
        nsec += NSEC_PER_SEC;
        --s;
    }
    ts->tv_sec = (time_t)s;
    ts->tv_nsec = (long)nsec;
}
EXPORT_SYMBOL(set_normalized_timespec);

struct timespec timespec_add_safe(const struct timespec lhs, const struct timespec rhs)
{
    struct timespec res;
    set_normalized_timespec(&res, (time_t)((u32)lhs.tv_sec + (u32)rhs.tv_sec),
                            (s64)lhs.tv_nsec + rhs.tv_nsec);
    if (res.tv_sec < lhs.tv_sec || res.tv_sec < rhs.tv_sec)
        res.tv_sec = TIME_T_MAX;
    return res;
}
EXPORT_SYMBOL(timespec_add_safe);

struct timespec timespec_trunc(struct timespec t, unsigned int gran)
{
    // Stored times are never finer than a jiffy: nothing to cut.
    if (gran <= (unsigned int)TICK_NSEC)
        return t;
    if (gran == (unsigned int)NSEC_PER_SEC)
        t.tv_nsec = 0;
    else
        t.tv_nsec -= t.tv_nsec % gran;
    return t;
}
EXPORT_SYMBOL(timespec_trunc);

unsigned long mktime(const unsigned int year0, const unsigned int mon0,
                     const unsigned int day, const unsigned int hour,
                     const unsigned int min, const unsigned int sec)
{
    unsigned int mon = mon0, year = year0;
    // Count months from March so that the leap day is the year's last day.
    if ((int)(mon -= 2) <= 0) {
        mon += 12;
        year -= 1;
    }
    unsigned long days = year / 4 - year / 100 + year / 400 + 367 * mon / 12 + day +
                         year * 365 - 719499;
    return ((days * 24 + hour) * 60 + min) * 60 + sec;
}
EXPORT_SYMBOL(mktime);

// FIXME(#12): current_fs_time once the timekeeper gives the coarse time, and
// the time-of-day calls' bodies with it (their table entries: FIXME(#14)).

} // extern "C"
