// The straightforward checksum definition that the host and in-kernel tests
// hold the routines to.
#pragma once
#include <tovra/checksum.h>

// 16-bit little-endian words of the byte stream, an odd last byte as a low
// byte, folded with end-around carry.
inline u16 ref_fold(const u8 *p, size_t len, u32 seed)
{
    u64 s = (seed & 0xffff) + (seed >> 16);
    for (size_t i = 0; i + 1 < len; i += 2)
        s += p[i] | (p[i + 1] << 8);
    if (len & 1)
        s += p[len - 1];
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    return (u16)s;
}

// A partial sum folded to the value ref_fold gives.
inline u16 fold(__wsum s)
{
    return (u16)~csum_fold(s);
}
