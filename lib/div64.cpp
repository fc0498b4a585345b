// 64-bit divisions for a processor whose divide instruction takes a 32-bit
// divisor and yields a 32-bit quotient.
#include <tovra/math64.h>
#include <tovra/export.h>

extern "C" u32 __div64_32(u64 *n, u32 base)
{
    u64 rem = *n;
    u64 b = base;
    u64 res = 0, d = 1;
    u32 high = (u32)(rem >> 32);

    // The high word divides on its own; what is left of it stays in rem.
    if (high >= base) {
        high /= base;
        res = (u64)high << 32;
        rem -= (u64)(high * base) << 32;
    }

    while ((s64)b > 0 && b < rem) {
        b += b;
        d += d;
    }

    do {
        if (rem >= b) {
            rem -= b;
            res += d;
        }
        b >>= 1;
        d >>= 1;
    } while (d);

    *n = res;
    return (u32)rem;
}
EXPORT_SYMBOL(__div64_32);

extern "C" s64 div_s64_rem(s64 dividend, s32 divisor, s32 *remainder)
{
    // Magnitudes as unsigned values, so that S64_MIN and S32_MIN negate.
    u64 n = dividend < 0 ? -(u64)dividend : (u64)dividend;
    u32 d = divisor < 0 ? -(u32)divisor : (u32)divisor;
    u32 r = __x86_div64_32(&n, d);

    *remainder = dividend < 0 ? -(s32)r : (s32)r;
    return (dividend < 0) != (divisor < 0) ? -(s64)n : (s64)n;
}
EXPORT_SYMBOL(div_s64_rem);

extern "C" u64 div64_u64_rem(u64 dividend, u64 divisor, u64 *remainder)
{
    u32 high = (u32)(divisor >> 32);

    if (high == 0) {
        u32 r;
        u64 q = div_u64_rem(dividend, (u32)divisor, &r);
        *remainder = r;
        return q;
    }

    // The divisor shifted right by its high word's width keeps its top bit at
    // bit 31, and half the dividend divided by it fits in 32 bits: one divide.
    // Scaled back, the estimate is the quotient or one above it, never more
    // (shifting both by one bit more would lose up to four).
    int n = 32 - __builtin_clz(high);
    u64 q = div_u64(dividend >> 1, (u32)(divisor >> n)) >> (n - 1);
    if (q != 0)
        q--;
    u64 rem = dividend - q * divisor;
    if (rem >= divisor) {
        q++;
        rem -= divisor;
    }
    *remainder = rem;
    return q;
}
EXPORT_SYMBOL(div64_u64_rem);

extern "C" u64 div64_u64(u64 dividend, u64 divisor)
{
    u64 rem;
    return div64_u64_rem(dividend, divisor, &rem);
}
EXPORT_SYMBOL(div64_u64);

extern "C" s64 div64_s64(s64 dividend, s64 divisor)
{
    u64 n = dividend < 0 ? -(u64)dividend : (u64)dividend;
    u64 d = divisor < 0 ? -(u64)divisor : (u64)divisor;
    u64 q = div64_u64(n, d);
    return (dividend ^ divisor) < 0 ? -(s64)q : (s64)q;
}
EXPORT_SYMBOL(div64_s64);

extern "C" u32 iter_div_u64_rem(u64 dividend, u32 divisor, u64 *remainder)
{
    u32 q = 0;

    while (dividend >= divisor) {
        // Keeps the compiler from turning the loop into a library division.
        asm("" : "+rm"(dividend));
        dividend -= divisor;
        q++;
    }
    *remainder = dividend;
    return q;
}
EXPORT_SYMBOL(iter_div_u64_rem);
