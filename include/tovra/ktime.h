#pragma once
// Arithmetic on ktime_t, the signed 64-bit nanosecond count of the time
// bases. KTIME_MAX stands for "never".
#include <tovra/types.h>
#include <tovra/time.h>

#define KTIME_MAX ((s64)0x7fffffffffffffffLL)
// Whole seconds that still fit the time values user space sees.
#define KTIME_SEC_MAX 0x7fffffffL

extern "C" {
// lhs + rhs, saturating at KTIME_SEC_MAX seconds instead of wrapping.
ktime_t ktime_add_safe(const ktime_t lhs, const ktime_t rhs);
// kt / div for a positive divisor; the divisor may exceed 32 bits.
u64 ktime_divns(const ktime_t kt, s64 div);
}

static inline ktime_t ns_to_ktime(s64 ns) { return ktime_t{ ns }; }

// Seconds at or beyond KTIME_SEC_MAX mean "never".
static inline ktime_t ktime_set(const long secs, const unsigned long nsecs)
{
    if (secs >= KTIME_SEC_MAX)
        return ktime_t{ KTIME_MAX };
    return ktime_t{ (s64)secs * NSEC_PER_SEC + (s64)nsecs };
}

static inline s64 ktime_to_ns(const ktime_t kt) { return kt.tv64; }
static inline s64 ktime_to_us(const ktime_t kt) { return kt.tv64 / NSEC_PER_USEC; }
static inline s64 ktime_to_ms(const ktime_t kt) { return kt.tv64 / NSEC_PER_MSEC; }

static inline ktime_t ktime_add(const ktime_t a, const ktime_t b) { return ktime_t{ a.tv64 + b.tv64 }; }
static inline ktime_t ktime_sub(const ktime_t a, const ktime_t b) { return ktime_t{ a.tv64 - b.tv64 }; }
static inline ktime_t ktime_add_ns(const ktime_t kt, u64 ns) { return ktime_t{ kt.tv64 + (s64)ns }; }
static inline ktime_t ktime_sub_ns(const ktime_t kt, u64 ns) { return ktime_t{ kt.tv64 - (s64)ns }; }
static inline ktime_t ktime_add_us(const ktime_t kt, u64 us) { return ktime_add_ns(kt, us * NSEC_PER_USEC); }

static inline bool ktime_equal(const ktime_t a, const ktime_t b) { return a.tv64 == b.tv64; }
// <0, 0, >0 as a is before, at, after b.
static inline int ktime_compare(const ktime_t a, const ktime_t b)
{
    return a.tv64 < b.tv64 ? -1 : a.tv64 > b.tv64 ? 1 : 0;
}
static inline bool ktime_after(const ktime_t a, const ktime_t b) { return a.tv64 > b.tv64; }
static inline bool ktime_before(const ktime_t a, const ktime_t b) { return a.tv64 < b.tv64; }

static inline s64 ktime_us_delta(const ktime_t later, const ktime_t earlier)
{
    return ktime_to_us(ktime_sub(later, earlier));
}

static inline ktime_t timespec_to_ktime(const struct timespec ts) { return ktime_set(ts.tv_sec, ts.tv_nsec); }
static inline ktime_t timeval_to_ktime(const struct timeval tv)
{
    return ktime_set(tv.tv_sec, tv.tv_usec * NSEC_PER_USEC);
}
static inline struct timespec ktime_to_timespec(const ktime_t kt) { return ns_to_timespec(kt.tv64); }
static inline struct timeval ktime_to_timeval(const ktime_t kt) { return ns_to_timeval(kt.tv64); }
