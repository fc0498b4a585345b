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
    if (__builtin_add_overflow(total_bw - old_bw, new_bw, &need))
        return false;
    if (__builtin_mul_overflow(bw, (u64)cpus, &capacity))
        return true;
    return need <= capacity;
}

} // namespace dl_admission
