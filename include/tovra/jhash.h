#pragma once
// The lookup3 hash for hash tables: pure functions, not for secrets. Byte
// keys need no alignment.
#include <tovra/types.h>
#include <tovra/bitops.h>

#define JHASH_INITVAL 0xdeadbeef

static __always_inline void __jhash_mix(u32 &a, u32 &b, u32 &c)
{
    a -= c; a ^= rol32(c, 4);  c += b;
    b -= a; b ^= rol32(a, 6);  a += c;
    c -= b; c ^= rol32(b, 8);  b += a;
    a -= c; a ^= rol32(c, 16); c += b;
    b -= a; b ^= rol32(a, 19); a += c;
    c -= b; c ^= rol32(b, 4);  b += a;
}

static __always_inline void __jhash_final(u32 &a, u32 &b, u32 &c)
{
    c ^= b; c -= rol32(b, 14);
    a ^= c; a -= rol32(c, 11);
    b ^= a; b -= rol32(a, 25);
    c ^= b; c -= rol32(b, 16);
    a ^= c; a -= rol32(c, 4);
    b ^= a; b -= rol32(a, 14);
    c ^= b; c -= rol32(b, 24);
}

static inline u32 __jhash_le32(const u8 *p)
{
    u32 v;
    __builtin_memcpy(&v, p, 4);     // little-endian, any alignment
    return v;
}

extern "C" {
static inline u32 jhash(const void *key, u32 length, u32 initval)
{
    const u8 *k = (const u8 *)key;
    u32 a, b, c;

    a = b = c = JHASH_INITVAL + length + initval;
    for (; length > 12; length -= 12, k += 12) {
        a += __jhash_le32(k);
        b += __jhash_le32(k + 4);
        c += __jhash_le32(k + 8);
        __jhash_mix(a, b, c);
    }
    if (length == 0)
        return c;
    u32 tail[3] = { 0, 0, 0 };
    for (u32 i = 0; i < length; i++)
        tail[i / 4] |= (u32)k[i] << (8 * (i % 4));
    a += tail[0];
    b += tail[1];
    c += tail[2];
    __jhash_final(a, b, c);
    return c;
}
}

extern "C" {
// length counts 32-bit words.
static inline u32 jhash2(const u32 *k, u32 length, u32 initval)
{
    u32 a, b, c;

    a = b = c = JHASH_INITVAL + (length << 2) + initval;
    for (; length > 3; length -= 3, k += 3) {
        a += k[0];
        b += k[1];
        c += k[2];
        __jhash_mix(a, b, c);
    }
    switch (length) {
    case 3:
        c += k[2];
        [[fallthrough]];
    case 2:
        b += k[1];
        [[fallthrough]];
    case 1:
        a += k[0];
        __jhash_final(a, b, c);
        break;
    case 0:
        break;
    }
    return c;
}
}

static inline u32 jhash_3words(u32 a, u32 b, u32 c, u32 initval)
{
    a += JHASH_INITVAL;
    b += JHASH_INITVAL;
    c += initval;
    __jhash_final(a, b, c);
    return c;
}

static inline u32 jhash_2words(u32 a, u32 b, u32 initval)
{
    return jhash_3words(a, b, 0, initval);
}

static inline u32 jhash_1word(u32 a, u32 initval)
{
    return jhash_3words(a, 0, 0, initval);
}
