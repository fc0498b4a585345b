// Conversions between jiffies (4 ms), user clock ticks (10 ms), nanoseconds
// and the time value records. Every overflow edge saturates instead of
// wrapping: callers add the results to jiffies and compare with time_after.
#include <tovra/time.h>
#include <tovra/timekeeping.h>
#include <tovra/timex.h>
#include <tovra/uaccess.h>
#include <tovra/math64.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/security.h>
#include <tovra/syscalls.h>
#include <tovra/spinlock.h>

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

// ---- Time-of-day system calls ----

int persistent_clock_is_local;

// The zone as one value, and the first setting's test: two callers at once
// must not both move the clock, nor one by the other's zone.
static DEFINE_SPINLOCK(sys_tz_lock);

// A hardware clock that keeps local time was read as if it were UTC: the
// first time zone set without a time moves the clock to UTC.
static void warp_clock(int minuteswest)
{
    if (minuteswest == 0)
        return;
    persistent_clock_is_local = 1;
    // In 64 bits: an absurd zone must not wrap; a shift too large for the
    // clock is refused by the step itself.
    s64 shift = (s64)minuteswest * 60;
    if (shift > 0x7fffffffLL || shift < -0x7fffffffLL)
        return;
    struct timespec adjust = { (time_t)shift, 0 };
    timekeeping_inject_offset(&adjust);
}

int do_sys_settimeofday(const struct timespec *tv, const struct timezone *tz)
{
    static bool firsttime = true;
    if (tv && !timespec_valid(tv))
        return -EINVAL;
    if (int err = security_settime(tv, tz); err)
        return err;
    if (tz) {
        bool warp;
        {
            spin_guard g(&sys_tz_lock);
            sys_tz = *tz;
            warp = firsttime && !tv;
            firsttime = false;
        }
        if (warp)
            warp_clock(tz->tz_minuteswest);
    }
    if (tv)
        return do_settimeofday(tv);
    return 0;
}

// The seconds come back as the result even where they look like an errno.
long sys_time(user_ptr<time_t> tloc)
{
    time_t i = (time_t)get_seconds();
    if (tloc && put_user(i, tloc))
        return -EFAULT;
    return i;
}

long sys_stime(user_ptr<time_t> tptr)
{
    time_t t;
    if (get_user(t, tptr))
        return -EFAULT;
    struct timespec tv = { t, 0 };
    if (int err = security_settime(&tv, nullptr); err)
        return err;
    // A time the clock cannot take is refused, not silently dropped.
    return do_settimeofday(&tv);
}

long SyS_gettimeofday(user_ptr<struct timeval> tv, user_ptr<struct timezone> tz)
{
    if (tv) {
        struct timeval ktv;
        do_gettimeofday(&ktv);
        if (copy_to_user(tv, &ktv, sizeof(ktv)))
            return -EFAULT;
    }
    if (tz) {
        struct timezone ktz;
        {
            spin_guard g(&sys_tz_lock);
            ktz = sys_tz;
        }
        if (copy_to_user(tz, &ktz, sizeof(ktz)))
            return -EFAULT;
    }
    return 0;
}

long SyS_settimeofday(user_ptr<struct timeval> tv, user_ptr<struct timezone> tz)
{
    struct timeval user_tv;
    struct timespec new_ts;
    struct timezone new_tz;
    if (tv) {
        if (copy_from_user(&user_tv, tv, sizeof(user_tv)))
            return -EFAULT;
        if (user_tv.tv_usec < 0 || user_tv.tv_usec >= USEC_PER_SEC)
            return -EINVAL;
        new_ts.tv_sec = user_tv.tv_sec;
        new_ts.tv_nsec = user_tv.tv_usec * NSEC_PER_USEC;
    }
    if (tz && copy_from_user(&new_tz, tz, sizeof(new_tz)))
        return -EFAULT;
    return do_sys_settimeofday(tv ? &new_ts : nullptr, tz ? &new_tz : nullptr);
}

long SyS_adjtimex(user_ptr<struct timex> txc_p)
{
    struct timex txc;
    if (copy_from_user(&txc, txc_p, sizeof(txc)))
        return -EFAULT;
    int ret = do_adjtimex(&txc);
    return copy_to_user(txc_p, &txc, sizeof(txc)) ? -EFAULT : ret;
}

// The table's names for the calls above.
long sys_gettimeofday(user_ptr<struct timeval> tv, user_ptr<struct timezone> tz)
    __attribute__((alias("SyS_gettimeofday")));
long sys_settimeofday(user_ptr<struct timeval> tv, user_ptr<struct timezone> tz)
    __attribute__((alias("SyS_settimeofday")));
long sys_adjtimex(user_ptr<struct timex> txc_p) __attribute__((alias("SyS_adjtimex")));

} // extern "C"
