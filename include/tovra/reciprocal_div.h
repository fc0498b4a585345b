#pragma once
// Division by a value fixed at set-up time as a multiplication and two
// shifts: reciprocal_divide(a, reciprocal_value(d)) == a / d for every u32 a.
#include <tovra/types.h>

struct reciprocal_value {
    u32 m;
    u8 sh1, sh2;
};

extern "C" {
// d must not be 0.
struct reciprocal_value reciprocal_value(u32 d);
}

static inline u32 reciprocal_divide(u32 a, struct reciprocal_value R)
{
    u32 t = (u32)(((u64)a * R.m) >> 32);
    return (t + ((a - t) >> R.sh1)) >> R.sh2;
}
