#pragma once
// Single-bit operations, bit scans, population counts and rotations.
//
// Bit n of a bitmap lives in word n / 32 at position n % 32. The atomic forms
// are locked read-modify-write instructions (a full barrier) in the kernel and
// compiler atomics in the host tests; the __ forms are plain and need the
// caller's serialisation.
#include <tovra/types.h>

#define BITS_PER_LONG       32
#define BITS_PER_LONG_LONG  64
#define BITS_PER_BYTE       8
#define BIT(nr)             (1UL << (nr))
#define BIT_ULL(nr)         (1ULL << (nr))
#define BIT_MASK(nr)        (1UL << ((nr) % BITS_PER_LONG))
#define BIT_WORD(nr)        ((nr) / BITS_PER_LONG)
#define BITS_TO_LONGS(nr)   (((nr) + BITS_PER_LONG - 1) / BITS_PER_LONG)
#define BITS_TO_U32(nr)     (((nr) + 31) / 32)
#define GENMASK(h, l)       ((~0UL << (l)) & (~0UL >> (BITS_PER_LONG - 1 - (h))))
#define GENMASK_ULL(h, l)   ((~0ULL << (l)) & (~0ULL >> (BITS_PER_LONG_LONG - 1 - (h))))

#ifndef __ASSEMBLER__
extern "C" {
// Software population counts (the call targets that a processor with a
// population-count instruction replaces).
unsigned int __sw_hweight8(unsigned int w);
unsigned int __sw_hweight16(unsigned int w);
unsigned int __sw_hweight32(unsigned int w);
unsigned long __sw_hweight64(__u64 w);

// Bit searches: each returns size when nothing is found and never reads the
// bits at or above size.
unsigned long find_first_bit(const unsigned long *addr, unsigned long size);
unsigned long find_first_zero_bit(const unsigned long *addr, unsigned long size);
unsigned long find_next_bit(const unsigned long *addr, unsigned long size, unsigned long offset);
unsigned long find_next_zero_bit(const unsigned long *addr, unsigned long size,
                                 unsigned long offset);
unsigned long find_last_bit(const unsigned long *addr, unsigned long size);
}

// ---- Atomic single-bit operations -------------------------------------------
#ifdef TOVRA_HOST
static inline volatile unsigned long *__bitop_word(long nr, volatile unsigned long *addr)
{
    return addr + ((unsigned long)nr / BITS_PER_LONG);
}
static inline void set_bit(long nr, volatile unsigned long *addr)
{
    __atomic_fetch_or(__bitop_word(nr, addr), BIT_MASK(nr), __ATOMIC_SEQ_CST);
}
static inline void clear_bit(long nr, volatile unsigned long *addr)
{
    __atomic_fetch_and(__bitop_word(nr, addr), ~BIT_MASK(nr), __ATOMIC_SEQ_CST);
}
static inline void change_bit(long nr, volatile unsigned long *addr)
{
    __atomic_fetch_xor(__bitop_word(nr, addr), BIT_MASK(nr), __ATOMIC_SEQ_CST);
}
static inline int test_and_set_bit(long nr, volatile unsigned long *addr)
{
    return (__atomic_fetch_or(__bitop_word(nr, addr), BIT_MASK(nr), __ATOMIC_SEQ_CST) &
            BIT_MASK(nr)) != 0;
}
static inline int test_and_clear_bit(long nr, volatile unsigned long *addr)
{
    return (__atomic_fetch_and(__bitop_word(nr, addr), ~BIT_MASK(nr), __ATOMIC_SEQ_CST) &
            BIT_MASK(nr)) != 0;
}
static inline int test_and_change_bit(long nr, volatile unsigned long *addr)
{
    return (__atomic_fetch_xor(__bitop_word(nr, addr), BIT_MASK(nr), __ATOMIC_SEQ_CST) &
            BIT_MASK(nr)) != 0;
}
#else
// The register form of bts/btr/btc addresses the whole bit string, so nr may
// exceed 31; the memory clobber covers the word it reaches.
#define __BITOP_ADDR(addr) "+m"(*(volatile long *)(addr))
static inline void set_bit(long nr, volatile unsigned long *addr)
{
    asm volatile("lock; btsl %1,%0" : __BITOP_ADDR(addr) : "r"(nr) : "memory");
}
static inline void clear_bit(long nr, volatile unsigned long *addr)
{
    asm volatile("lock; btrl %1,%0" : __BITOP_ADDR(addr) : "r"(nr) : "memory");
}
static inline void change_bit(long nr, volatile unsigned long *addr)
{
    asm volatile("lock; btcl %1,%0" : __BITOP_ADDR(addr) : "r"(nr) : "memory");
}
static inline int test_and_set_bit(long nr, volatile unsigned long *addr)
{
    bool old;
    asm volatile("lock; btsl %2,%0" : __BITOP_ADDR(addr), "=@ccc"(old) : "r"(nr) : "memory");
    return old;
}
static inline int test_and_clear_bit(long nr, volatile unsigned long *addr)
{
    bool old;
    asm volatile("lock; btrl %2,%0" : __BITOP_ADDR(addr), "=@ccc"(old) : "r"(nr) : "memory");
    return old;
}
static inline int test_and_change_bit(long nr, volatile unsigned long *addr)
{
    bool old;
    asm volatile("lock; btcl %2,%0" : __BITOP_ADDR(addr), "=@ccc"(old) : "r"(nr) : "memory");
    return old;
}
#undef __BITOP_ADDR
#endif

// Release semantics for bit locks: every store before it is visible first.
static inline void clear_bit_unlock(long nr, volatile unsigned long *addr)
{
    barrier();
    clear_bit(nr, addr);
}
static inline int test_and_set_bit_lock(long nr, volatile unsigned long *addr)
{
    return test_and_set_bit(nr, addr);
}

// ---- Non-atomic forms -------------------------------------------------------
// Plain accesses: the caller excludes every concurrent writer of the word.
static inline unsigned long *__bitop_plain(long nr, volatile unsigned long *addr)
{
    return (unsigned long *)addr + (unsigned long)nr / BITS_PER_LONG;
}
static inline void __set_bit(long nr, volatile unsigned long *addr)
{
    *__bitop_plain(nr, addr) |= BIT_MASK(nr);
}
static inline void __clear_bit(long nr, volatile unsigned long *addr)
{
    *__bitop_plain(nr, addr) &= ~BIT_MASK(nr);
}
static inline void __change_bit(long nr, volatile unsigned long *addr)
{
    *__bitop_plain(nr, addr) ^= BIT_MASK(nr);
}
static inline int __test_and_set_bit(long nr, volatile unsigned long *addr)
{
    unsigned long *p = __bitop_plain(nr, addr);
    unsigned long old = *p;
    *p = old | BIT_MASK(nr);
    return (old & BIT_MASK(nr)) != 0;
}
static inline int __test_and_clear_bit(long nr, volatile unsigned long *addr)
{
    unsigned long *p = __bitop_plain(nr, addr);
    unsigned long old = *p;
    *p = old & ~BIT_MASK(nr);
    return (old & BIT_MASK(nr)) != 0;
}
static inline int __test_and_change_bit(long nr, volatile unsigned long *addr)
{
    unsigned long *p = __bitop_plain(nr, addr);
    unsigned long old = *p;
    *p = old ^ BIT_MASK(nr);
    return (old & BIT_MASK(nr)) != 0;
}
static inline void __clear_bit_unlock(long nr, volatile unsigned long *addr)
{
    barrier();
    __clear_bit(nr, addr);
}
static inline int test_bit(long nr, const volatile unsigned long *addr)
{
    return (addr[(unsigned long)nr / BITS_PER_LONG] >> ((unsigned long)nr % BITS_PER_LONG)) & 1;
}

// ---- Bit scans --------------------------------------------------------------
// ffs/fls: 1-based, 0 when x is 0. __ffs/__fls/ffz: 0-based, undefined for an
// input with no bit to find.
static inline int ffs(int x) { return __builtin_ffs(x); }
static inline int fls(int x) { return x ? 32 - __builtin_clz((unsigned int)x) : 0; }
static inline unsigned long __ffs(unsigned long word) { return __builtin_ctzl(word); }
static inline unsigned long __fls(unsigned long word) { return 31 - __builtin_clzl(word); }
static inline unsigned long ffz(unsigned long word) { return __ffs(~word); }
static inline int fls64(__u64 x) { return x ? 64 - __builtin_clzll(x) : 0; }
static inline unsigned long __ffs64(__u64 word) { return __builtin_ctzll(word); }
static inline int fls_long(unsigned long l) { return fls((int)l); }

static inline int get_bitmask_order(unsigned int count) { return fls((int)count); }
static inline int get_count_order(unsigned int count)
{
    int order = fls((int)count) - 1;
    if (count & (count - 1))
        order++;
    return order;
}

// ---- Population counts ------------------------------------------------------
// The population-count capability bit (x86/cpufeature.h asserts it).
#define HWEIGHT_POPCNT_FEATURE (4 * 32 + 23)
#ifdef TOVRA_HOST
static inline unsigned int __arch_hweight32(unsigned int w) { return __sw_hweight32(w); }
#else
#include <x86/alternative.h>
// A call of the portable count, which processors with the population-count
// instruction get in its place ("popcnt %eax,%eax") when the boot CPU is
// known.
static inline unsigned int __arch_hweight32(unsigned int w)
{
    if (__builtin_constant_p(w))
        return (unsigned int)__builtin_popcount(w);
    unsigned int res;
    asm(ALTERNATIVE("pushl %1\n\tcall __sw_hweight32\n\taddl $4, %%esp",
                    ".byte 0xf3, 0x0f, 0xb8, 0xc0", HWEIGHT_POPCNT_FEATURE)
        : "=a"(res) : "0"(w) : "ecx", "edx", "cc");
    return res;
}
#endif
static inline unsigned int hweight8(unsigned int w) { return __arch_hweight32(w & 0xff); }
static inline unsigned int hweight16(unsigned int w) { return __arch_hweight32(w & 0xffff); }
static inline unsigned int hweight32(unsigned int w) { return __arch_hweight32(w); }
static inline unsigned long hweight64(__u64 w)
{
    return __arch_hweight32((unsigned int)w) + __arch_hweight32((unsigned int)(w >> 32));
}
static inline unsigned long hweight_long(unsigned long w) { return hweight32(w); }

// ---- Rotations and sign extension -------------------------------------------
static inline __u64 rol64(__u64 w, unsigned int s) { s &= 63; return s ? (w << s) | (w >> (64 - s)) : w; }
static inline __u64 ror64(__u64 w, unsigned int s) { s &= 63; return s ? (w >> s) | (w << (64 - s)) : w; }
static inline __u32 rol32(__u32 w, unsigned int s) { s &= 31; return s ? (w << s) | (w >> (32 - s)) : w; }
static inline __u32 ror32(__u32 w, unsigned int s) { s &= 31; return s ? (w >> s) | (w << (32 - s)) : w; }
static inline __u16 rol16(__u16 w, unsigned int s) { s &= 15; return (__u16)(s ? (w << s) | (w >> (16 - s)) : w); }
static inline __u16 ror16(__u16 w, unsigned int s) { s &= 15; return (__u16)(s ? (w >> s) | (w << (16 - s)) : w); }
static inline __u8 rol8(__u8 w, unsigned int s) { s &= 7; return (__u8)(s ? (w << s) | (w >> (8 - s)) : w); }
static inline __u8 ror8(__u8 w, unsigned int s) { s &= 7; return (__u8)(s ? (w >> s) | (w << (8 - s)) : w); }
// Sign-extends value from bit index (0-based) upwards.
static inline __s32 sign_extend32(__u32 value, int index)
{
    __u8 shift = (__u8)(31 - index);
    return (__s32)(value << shift) >> shift;
}

// ---- Iteration --------------------------------------------------------------
#define for_each_set_bit(bit, addr, size)                                      \
    for ((bit) = find_first_bit((addr), (size)); (bit) < (size);              \
         (bit) = find_next_bit((addr), (size), (bit) + 1))
#define for_each_set_bit_from(bit, addr, size)                                 \
    for ((bit) = find_next_bit((addr), (size), (bit)); (bit) < (size);        \
         (bit) = find_next_bit((addr), (size), (bit) + 1))
#define for_each_clear_bit(bit, addr, size)                                    \
    for ((bit) = find_first_zero_bit((addr), (size)); (bit) < (size);         \
         (bit) = find_next_zero_bit((addr), (size), (bit) + 1))
#define for_each_clear_bit_from(bit, addr, size)                               \
    for ((bit) = find_next_zero_bit((addr), (size), (bit)); (bit) < (size);   \
         (bit) = find_next_zero_bit((addr), (size), (bit) + 1))
#endif
