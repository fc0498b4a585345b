#pragma once
// Exact 128-bit unsigned arithmetic for reference results in host tests,
// which run as 32-bit programs without a native 128-bit type.
#include <cstdint>

struct u128 {
    uint64_t hi, lo;
};

inline u128 mul_64x64(uint64_t a, uint64_t b)
{
    uint64_t a0 = (uint32_t)a, a1 = a >> 32, b0 = (uint32_t)b, b1 = b >> 32;
    uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
    uint64_t mid = (p00 >> 32) + (uint32_t)p01 + (uint32_t)p10;
    return { p11 + (p01 >> 32) + (p10 >> 32) + (mid >> 32), (mid << 32) | (uint32_t)p00 };
}

inline u128 shr_128(u128 x, unsigned s)   // s < 128
{
    if (s == 0)
        return x;
    if (s >= 64)
        return { 0, x.hi >> (s - 64) };
    return { x.hi >> s, (x.lo >> s) | (x.hi << (64 - s)) };
}

inline u128 shl_128(u128 x, unsigned s)   // s < 64
{
    if (s == 0)
        return x;
    return { (x.hi << s) | (x.lo >> (64 - s)), x.lo << s };
}

inline u128 add_128(u128 a, u128 b)
{
    uint64_t lo = a.lo + b.lo;
    return { a.hi + b.hi + (lo < a.lo), lo };
}

inline bool less_128(u128 a, u128 b)
{
    return a.hi != b.hi ? a.hi < b.hi : a.lo < b.lo;
}
