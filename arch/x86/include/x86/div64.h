#pragma once
// 64-by-32-bit division with the processor's divide instruction. The divide
// takes a 64-bit dividend but faults if the quotient does not fit in 32 bits,
// so the high word is divided first whenever it is not below the divisor.
#include <tovra/types.h>

#ifndef __ASSEMBLER__
// Replaces *n by *n / base and returns the remainder. At most two divides.
static __always_inline u32 __x86_div64_32(u64 *n, u32 base)
{
    u32 low = (u32)*n;
    u32 high = (u32)(*n >> 32);
    u32 qhigh = 0;
    u32 rem;

    if (high >= base) {
        qhigh = high / base;
        high %= base;
    }
    asm("divl %2" : "=a"(low), "=d"(rem) : "rm"(base), "0"(low), "1"(high));
    *n = ((u64)qhigh << 32) | low;
    return rem;
}

// do_div(n, base): n, a u64 lvalue, becomes the quotient; the u32 remainder
// is the value of the expression.
#define do_div(n, base) ({                                                   \
    static_assert(sizeof(n) == 8, "do_div() needs a 64-bit dividend");      \
    __x86_div64_32((u64 *)&(n), (u32)(base));                                \
})
#endif
