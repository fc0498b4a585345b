// Partial Internet checksums of buffers, and the combined copy-and-sum.
// Portable C++: the compiler turns the 64-bit accumulation into add/adc
// pairs, and the same source runs in the host unit tests.
#include <x86/checksum.h>
#include <tovra/bitops.h>
#include <tovra/export.h>

namespace {

inline u32 load32(const u8 *p)
{
    u32 v;
    __builtin_memcpy(&v, p, 4);
    return v;
}

inline void store32(u8 *p, u32 v)
{
    __builtin_memcpy(p, &v, 4);
}

inline u32 add32_with_carry(u32 a, u32 b)
{
    u32 s = a + b;
    return s + (s < b);
}

// The last 1 to 3 bytes as one little-endian word with zero high bytes. They
// are read one by one: a whole-word read could leave the buffer.
inline u32 tail_word(const u8 *p, size_t n)
{
    u32 w = 0;
    for (size_t i = 0; i < n; i++)
        w |= (u32)p[i] << (8 * i);
    return w;
}

// Blocks of 32 words give the compiler an unrolled add/adc chain; the tail
// of whole words follows, so no word is read past the end.
u64 sum_words(const u8 *p, size_t nwords, u64 acc)
{
    for (; nwords >= 32; nwords -= 32, p += 128) {
        u64 s = 0;
#pragma GCC unroll 32
        for (int i = 0; i < 32; i++)
            s += load32(p + 4 * i);
        acc += s;
    }
    for (; nwords; nwords--, p += 4)
        acc += load32(p);
    return acc;
}

} // namespace

extern "C" __wsum csum_partial(const void *buff, int len, __wsum sum)
{
    const u8 *p = (const u8 *)buff;
    if (len <= 0)
        return sum;

    size_t n = (size_t)len;
    u32 s = sum;
    // From an odd address the byte lanes are swapped: add the first byte,
    // rotate, and rotate back at the end.
    bool odd = (uintptr_t)p & 1;
    if (odd) {
        s = rol32(add32_with_carry(s, *p), 8);
        p++;
        n--;
    }
    if (n >= 2 && ((uintptr_t)p & 2)) {
        s = add32_with_carry(s, (u32)p[0] | ((u32)p[1] << 8));
        p += 2;
        n -= 2;
    }
    u64 acc = sum_words(p, n / 4, s);
    p += n & ~(size_t)3;
    acc += tail_word(p, n & 3);
    s = __csum_fold64(acc);
    if (odd)
        s = rol32(s, 8);
    return s;
}
EXPORT_SYMBOL(csum_partial);

// The combined copy-and-sum is checksum_32.S: its loads and stores need
// exception-table entries.
EXPORT_SYMBOL(csum_partial_copy_generic);

extern "C" __sum16 csum_ipv6_magic(const struct in6_addr *saddr, const struct in6_addr *daddr,
                                   __u32 len, unsigned short proto, __wsum sum)
{
    const u8 *sa = (const u8 *)saddr, *da = (const u8 *)daddr;
    u64 acc = (u64)sum + __builtin_bswap32(len) + __builtin_bswap32(proto);
    for (int i = 0; i < 16; i += 4)
        acc += (u64)load32(sa + i) + load32(da + i);
    return csum_fold(__csum_fold64(acc));
}
EXPORT_SYMBOL(csum_ipv6_magic);
