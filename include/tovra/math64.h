#pragma once
// 64-bit division helpers. The processor divides 64 bits only by 32 bits, so
// wider divisions go through these instead of the compiler's library calls.
#include <tovra/types.h>
#include <x86/div64.h>

extern "C" {
// Generic binary long division: *n becomes the quotient; returns the remainder.
u32 __div64_32(u64 *n, u32 base);
// Quotient truncated toward zero; the remainder has the dividend's sign.
s64 div_s64_rem(s64 dividend, s32 divisor, s32 *remainder);
u64 div64_u64_rem(u64 dividend, u64 divisor, u64 *remainder);
u64 div64_u64(u64 dividend, u64 divisor);
s64 div64_s64(s64 dividend, s64 divisor);
// Division by repeated subtraction: cheap when the quotient is known to be
// small (normalising nanoseconds into seconds), slow otherwise.
u32 iter_div_u64_rem(u64 dividend, u32 divisor, u64 *remainder);
}

static inline u64 div_u64_rem(u64 dividend, u32 divisor, u32 *remainder)
{
    *remainder = __x86_div64_32(&dividend, divisor);
    return dividend;
}

static inline u64 div_u64(u64 dividend, u32 divisor)
{
    u32 rem;
    return div_u64_rem(dividend, divisor, &rem);
}

static inline s64 div_s64(s64 dividend, s32 divisor)
{
    s32 rem;
    return div_s64_rem(dividend, divisor, &rem);
}

#define div64_ul(x, y) div_u64((x), (y))

// (a * mul) >> shift for shift <= 32 without a 96-bit product: the high
// half's product is already whole after the shift, only the low half's is
// cut. Two 32x32-bit multiplications.
static inline u64 mul_u64_u32_shr(u64 a, u32 mul, unsigned int shift)
{
    u64 high = ((u64)(u32)(a >> 32) * mul) << (32 - shift);
    return high + (((u64)(u32)a * mul) >> shift);
}
