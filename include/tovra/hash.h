#pragma once
// Multiplicative hashes for table indices, and the replaceable fast hash.
#include <tovra/types.h>

#define GOLDEN_RATIO_PRIME_32 0x9e370001UL
#define GOLDEN_RATIO_PRIME    GOLDEN_RATIO_PRIME_32

// The top bits (1 to 32) of val times the golden-ratio prime.
static inline u32 hash_32(u32 val, unsigned int bits)
{
    return (u32)(val * GOLDEN_RATIO_PRIME_32) >> (32 - bits);
}

static inline unsigned long hash_long(unsigned long val, unsigned int bits)
{
    return hash_32((u32)val, bits);
}

static inline unsigned long hash_ptr(const void *ptr, unsigned int bits)
{
    return hash_long((unsigned long)ptr, bits);
}

static inline u32 hash32_ptr(const void *ptr)
{
    return (u32)(unsigned long)ptr;
}

// The fast hash: by default the lookup3 hashes; the architecture may install
// faster ones at early start-up. hash takes len bytes, hash2 len 32-bit words.
struct fast_hash_ops {
    u32 (*hash)(const void *data, u32 len, u32 seed);
    u32 (*hash2)(const u32 *data, u32 len, u32 seed);
};

extern "C" {
u32 arch_fast_hash(const void *data, u32 len, u32 seed);
u32 arch_fast_hash2(const u32 *data, u32 len, u32 seed);
// Architecture hook, called once by hashlib_init before other CPUs run.
void setup_arch_fast_hash(struct fast_hash_ops *ops);
int hashlib_init(void);
u32 intel_crc4_2_hash(const void *data, u32 len, u32 seed);
u32 intel_crc4_2_hash2(const u32 *data, u32 len, u32 seed);
}
