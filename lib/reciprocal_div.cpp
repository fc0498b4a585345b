// Reciprocal division: a divisor turned once into a multiplier and shifts, for
// hot paths that divide by the same value many times.
#include <tovra/reciprocal_div.h>
#include <tovra/math64.h>
#include <tovra/export.h>

extern "C" struct reciprocal_value reciprocal_value(u32 d)
{
    struct reciprocal_value R;
    // l = number of bits of d - 1, so 2^(l-1) < d <= 2^l.
    int l = d > 1 ? 32 - __builtin_clz(d - 1) : 0;
    u64 m = (1ULL << 32) * ((1ULL << l) - d);

    // m < 2^64 because 2^l - d < 2^31; the quotient fits in 32 bits.
    R.m = (u32)(div_u64(m, d) + 1);
    R.sh1 = (u8)(l < 1 ? l : 1);
    R.sh2 = (u8)(l > 1 ? l - 1 : 0);
    return R;
}
EXPORT_SYMBOL(reciprocal_value);
