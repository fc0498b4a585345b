// Fast hashes with the processor's CRC32 instruction (CRC-32C polynomial),
// installed when the boot processor has SSE4.2.
#include <tovra/hash.h>
#include <tovra/init.h>
#include <tovra/export.h>

namespace {

// CPUID leaf 1, ECX bit 20. Every processor this kernel runs on has leaf 1.
bool boot_cpu_has_sse4_2()
{
    u32 eax = 1, ebx, ecx = 0, edx;
    asm volatile("cpuid" : "+a"(eax), "=b"(ebx), "+c"(ecx), "=d"(edx));
    return ecx & (1u << 20);
}

inline u32 crc32_u32(u32 crc, u32 val)
{
    asm("crc32l %1, %0" : "+r"(crc) : "rm"(val));
    return crc;
}

} // namespace

extern "C" u32 intel_crc4_2_hash(const void *data, u32 len, u32 seed)
{
    const u8 *p = (const u8 *)data;
    u32 words = len / 4, tail = len % 4;

    for (; words; words--, p += 4) {
        u32 w;
        __builtin_memcpy(&w, p, 4);
        seed = crc32_u32(seed, w);
    }
    if (tail) {
        u32 w = 0;
        for (u32 i = 0; i < tail; i++)
            w |= (u32)p[i] << (8 * i);
        seed = crc32_u32(seed, w);
    }
    return seed;
}

extern "C" u32 intel_crc4_2_hash2(const u32 *data, u32 len, u32 seed)
{
    for (; len; len--)
        seed = crc32_u32(seed, *data++);
    return seed;
}

extern "C" void __init setup_arch_fast_hash(struct fast_hash_ops *ops)
{
    if (boot_cpu_has_sse4_2()) {
        ops->hash = intel_crc4_2_hash;
        ops->hash2 = intel_crc4_2_hash2;
    }
}
