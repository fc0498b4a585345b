// Bandwidth arithmetic of the deadline class. Reservations come from user
// space with any 64-bit run time, deadline and period, so nothing here may
// wrap: a wrapped ratio would admit a whole CPU as a tiny fraction.
#include "deadline.h"
#include <tovra/math64.h>

extern "C" u64 to_ratio(u64 period, u64 runtime)
{
    if (runtime == ~0ULL)
        return 1ULL << DL_BW_SHIFT;
    if (!period)
        return 0;
    if (!(runtime >> (64 - DL_BW_SHIFT)))
        return div64_u64(runtime << DL_BW_SHIFT, period);
    // runtime << 20 needs more than 64 bits (run times from about 4.9 hours
    // on): the whole part, then the fraction bits by long division of the
    // remainder.
    u64 rem;
    u64 whole = div64_u64_rem(runtime, period, &rem);
    if (whole >> (64 - DL_BW_SHIFT))
        return ~0ULL;
    u64 frac = 0;
    for (int i = 0; i < DL_BW_SHIFT; i++) {
        // rem < period; when doubling it would carry out, it is >= period.
        bool carry = rem >> 63;
        rem <<= 1;
        frac <<= 1;
        if (carry || rem >= period) {
            rem -= period;
            frac |= 1;
        }
    }
    return (whole << DL_BW_SHIFT) | frac;
}

namespace dl_admission {

bool fits(u64 bw, unsigned int cpus, u64 total_bw, u64 old_bw, u64 new_bw)
{
    if (bw == ~0ULL)
        return true;
    u64 capacity, need;
    if (__builtin_add_overflow(released(total_bw, old_bw), new_bw, &need))
        return false;
    if (__builtin_mul_overflow(bw, (u64)cpus, &capacity))
        return true;
    return need <= capacity;
}

} // namespace dl_admission

namespace dl_arith {

namespace {

struct u128_parts {
    u64 hi, lo;
};

// a * b in full 128 bits from four 32x32-bit products.
u128_parts mul_64x64(u64 a, u64 b)
{
    u64 a_lo = (u32)a, a_hi = a >> 32, b_lo = (u32)b, b_hi = b >> 32;
    u64 ll = a_lo * b_lo, lh = a_lo * b_hi, hl = a_hi * b_lo, hh = a_hi * b_hi;
    u64 mid = (ll >> 32) + (u32)lh + (u32)hl;
    return { hh + (lh >> 32) + (hl >> 32) + (mid >> 32), (mid << 32) | (u32)ll };
}

} // namespace

bool entity_overflow(u64 dl_runtime, u64 dl_period, s64 runtime, u64 deadline, u64 now)
{
    // Nothing left, or a deadline already passed (the caller restarts the
    // instance for that anyway): the remaining run time cannot exceed the
    // reservation's rate.
    if (runtime <= 0 || (s64)(deadline - now) < 0)
        return false;
    u128_parts left = mul_64x64(dl_period >> 10, (u64)runtime >> 10);
    u128_parts right = mul_64x64((deadline - now) >> 10, dl_runtime >> 10);
    return right.hi < left.hi || (right.hi == left.hi && right.lo < left.lo);
}

} // namespace dl_arith
