/*
 * Checks the cache, TLB and leaf 4 decoders on the host, feeding them fixed register values from
 * tables of named cases. The cache sums and the leaf 4 fields come back in locals, while the TLB
 * decoder raises global maxima that have to be cleared between cases. The AMD tests pass the
 * output of amd_cpuid4_regs through the cpuid4_ decoders, so packing and unpacking are checked as
 * a pair and must change together.
 */
#include <gtest/gtest.h>

#include <x86/cacheinfo.h>
#include <x86/cpufeature.h>

namespace {

// CPUID 2 as processors report it (EAX EBX ECX EDX) and the KB per level.
struct desc_case {
    const char *name;
    u32 regs[4];
    bool trace_only;
    unsigned int l1i, l1d, l2, l3;
};

// The registers also carry TLB descriptors, which must add nothing. In the Core 2 row only 0x49,
// 0x30 and 0x2c of EDX are caches; 0xb4 beside them, and the bytes of EAX and EBX, have no row in
// cache_table.
const desc_case desc_cases[] = {
    {"emulated Intel", {0x00000001, 0, 0x0000004d, 0x002c307d}, false, 32, 32, 2048, 16384},
    {"Pentium III", {0x03020101, 0, 0, 0x0c040843}, false, 16, 16, 512, 0},
    // The trace cache (0x70) counts micro-operations, not KB.
    {"Pentium 4", {0x665b5001, 0, 0, 0x007b7040}, false, 0, 8, 512, 0},
    {"Pentium 4 with leaf 4", {0x665b5001, 0, 0, 0x007b7040}, true, 0, 0, 0, 0},
    // 0x49 is an L3 of 4 MB.
    {"Core 2", {0x05b0b101, 0x005657f0, 0, 0x2cb43049}, false, 32, 32, 0, 4096},
    {"EBX invalid", {0x00000001, 0x80000043, 0, 0x0c040800}, false, 16, 16, 0, 0},
    {"EDX invalid", {0x03020101, 0, 0, 0x8c040843}, false, 0, 0, 0, 0},
    // Byte 0 of EAX is the pass count: 0x49 there is no cache.
    {"pass count looks like a descriptor", {0x00000049, 0, 0, 0}, false, 0, 0, 0, 0},
};

TEST(CacheDescriptors, SumsPerLevel)
{
    for (const desc_case &t : desc_cases) {
        SCOPED_TRACE(t.name);
        // The decoder adds to what it is given, so each case needs fresh zeroes.
        cache_sums s = {};
        intel_cache_descriptors(t.regs, t.trace_only, &s);
        EXPECT_EQ(s.l1i, t.l1i);
        EXPECT_EQ(s.l1d, t.l1d);
        EXPECT_EQ(s.l2, t.l2);
        EXPECT_EQ(s.l3, t.l3);
    }
}

// The comparison is strict, so it rejects duplicates as well as disorder; the lookup would return
// the first of two equal rows and never reach the second.
TEST(CacheDescriptors, TableIsSortedAndComplete)
{
    int n = 0;
    for (const _cache_table *t = cache_table; t->descriptor; t++, n++) {
        // The first row has no predecessor, so t[-1] is read from the second row on.
        if (n) {
            EXPECT_LT(t[-1].descriptor, t->descriptor);
        }
        EXPECT_GE(t->cache_type, LVL_1_INST);
        EXPECT_LE(t->cache_type, LVL_TRACE);
    }
    // Rows before the zero terminator. Adding or removing a descriptor means changing this number
    // too.
    EXPECT_EQ(n, 72);
}

// Needed because decoding only raises the values: without it the 1024 entries of the shared second
// level case would still stand when the invalid register case expects zeroes.
void reset_tlb()
{
    tlb_lli_4k = tlb_lli_2m = tlb_lli_4m = 0;
    tlb_lld_4k = tlb_lld_2m = tlb_lld_4m = tlb_lld_1g = 0;
}

struct tlb_case {
    const char *name;
    u32 regs[4];
    u16 lli_4k, lli_2m, lli_4m, lld_4k, lld_2m, lld_4m, lld_1g;
};

// Where two descriptors cover one size, the larger count is expected. In the Core 2 row 0x05 gives
// 32 data entries for 4M pages and 0x56 gives 16, so 32 remains.
const tlb_case tlb_cases[] = {
    {"Pentium III", {0x03020101, 0, 0, 0x0c040843}, 32, 0, 2, 64, 0, 8, 0},
    // 0x5b (data 4K and 4M, 64) is raised by 0xb4 (data 4K, 256) for 4K only.
    {"Core 2", {0x05b0b101, 0x005657f0, 0, 0x2cb43049}, 128, 4, 4, 256, 0, 32, 0},
    {"Pentium 4", {0x665b5001, 0, 0, 0x007b7040}, 64, 64, 64, 64, 0, 64, 0},
    // 0xc1: the shared second level, both sides, every size but 1G.
    {"shared second level", {0x00c10001, 0, 0, 0x00000063}, 1024, 1024, 1024, 1024, 1024, 1024, 4},
    {"invalid register", {0x00000001, 0x800000b4, 0, 0}, 0, 0, 0, 0, 0, 0, 0},
};

TEST(TlbDescriptors, LargestEntryPerSize)
{
    for (const tlb_case &t : tlb_cases) {
        SCOPED_TRACE(t.name);
        reset_tlb();
        intel_tlb_descriptors(t.regs);
        EXPECT_EQ(tlb_lli_4k, t.lli_4k);
        EXPECT_EQ(tlb_lli_2m, t.lli_2m);
        EXPECT_EQ(tlb_lli_4m, t.lli_4m);
        EXPECT_EQ(tlb_lld_4k, t.lld_4k);
        EXPECT_EQ(tlb_lld_2m, t.lld_2m);
        EXPECT_EQ(tlb_lld_4m, t.lld_4m);
        EXPECT_EQ(tlb_lld_1g, t.lld_1g);
    }
    // Leaves the globals at zero, so no later test sees the counts of the last case.
    reset_tlb();
}

TEST(TlbDescriptors, FlushAllShiftByModel)
{
    // The last case has the model number of the first but family 15, and expects the default: the
    // family takes part in the choice.
    const struct { unsigned int family, model; int shift; } cases[] = {
        {6, 0x0f, -1}, {6, 0x16, -1}, {6, 0x17, -1}, {6, 0x1d, -1}, {6, 0x3a, 2},
        {6, 0x0e, 6}, {6, 0x2a, 6}, {15, 0x0f, 6},
    };
    for (const auto &c : cases)
        EXPECT_EQ(intel_tlb_flushall_shift(c.family, c.model), c.shift) << c.family << "/" << c.model;
}

// CPUID 4 sub-leaves as processors report them.
struct leaf4_case {
    const char *name;
    u32 eax, ebx, ecx;
    // line and size are in bytes; threads, line and ways are the real counts, one more than the
    // register fields hold.
    unsigned int type, level, threads, line, ways;
    unsigned long size;
};

// Core i7 L3 traced: bits 14-25 of EAX hold 15, so 16 threads; the top ten bits of EBX hold 15, so
// 16 ways; ECX 0x1fff means 8192 sets, and 8192 * 64 * 16 is 8 MB.
const leaf4_case leaf4_cases[] = {
    {"emulated L1 data", 0x121, 0x01c0003f, 0x3f, CTYPE_DATA, 1, 1, 64, 8, 32 * 1024},
    {"emulated L2", 0x143, 0x03c0003f, 0xfff, CTYPE_UNIFIED, 2, 1, 64, 16, 4 * 1024 * 1024},
    {"emulated L3", 0x163, 0x03c0003f, 0x3fff, CTYPE_UNIFIED, 3, 1, 64, 16, 16 * 1024 * 1024},
    {"Core i7 L3", 0x1c03c163, 0x03c0003f, 0x1fff, CTYPE_UNIFIED, 3, 16, 64, 16, 8 * 1024 * 1024},
    {"Core 2 L2", 0x04004143, 0x03c0003f, 0x0fff, CTYPE_UNIFIED, 2, 2, 64, 16, 4 * 1024 * 1024},
    {"Core 2 L1 instruction", 0x04000122, 0x01c0003f, 0x3f, CTYPE_INST, 1, 1, 64, 8, 32 * 1024},
};

TEST(CacheLeaf4, Decodes)
{
    for (const leaf4_case &t : leaf4_cases) {
        SCOPED_TRACE(t.name);
        EXPECT_EQ(cpuid4_type(t.eax), t.type);
        EXPECT_EQ(cpuid4_level(t.eax), t.level);
        EXPECT_EQ(cpuid4_threads_sharing(t.eax), t.threads);
        EXPECT_EQ(cpuid4_line_size(t.ebx), t.line);
        EXPECT_EQ(cpuid4_ways(t.ebx), t.ways);
        EXPECT_EQ(cpuid4_leaf_size(t.eax, t.ebx, t.ecx), t.size);
    }
}

// The AMD size leaves of the emulated Athlon and of a Phenom.
const amd_cache_regs emulated_amd = {0x40020140, 0x40020140, 0x02008140, 0x00808140};
// The L3 register 0x0030a140 holds 12 units of 512 KB, 6144 KB in all, and code 0xa, 32 ways.
const amd_cache_regs phenom = {0x40020140, 0x40020140, 0x02006140, 0x0030a140};

struct amd_case {
    const char *name;
    const amd_cache_regs *regs;
    // l2_kb is passed for every leaf, but only leaf 2 takes its size from it.
    unsigned int leaf, l2_kb;
    bool dcm;
    unsigned int type, level, line, ways;
    bool fully;
    unsigned long kb;
};

const amd_case amd_cases[] = {
    {"L1 data", &emulated_amd, 0, 512, false, CTYPE_DATA, 1, 64, 2, false, 64},
    {"L1 instruction", &emulated_amd, 1, 512, false, CTYPE_INST, 1, 64, 2, false, 64},
    {"L2 takes the corrected size", &emulated_amd, 2, 512, false, CTYPE_UNIFIED, 2, 64, 16, false, 512},
    {"L2 corrected to 64", &emulated_amd, 2, 64, false, CTYPE_UNIFIED, 2, 64, 16, false, 64},
    {"L3", &emulated_amd, 3, 512, false, CTYPE_UNIFIED, 3, 64, 16, false, 16384},
    {"L3 of a two-node package", &emulated_amd, 3, 512, true, CTYPE_UNIFIED, 3, 64, 8, false, 8192},
    {"Phenom L2", &phenom, 2, 512, false, CTYPE_UNIFIED, 2, 64, 8, false, 512},
    {"Phenom L3", &phenom, 3, 512, false, CTYPE_UNIFIED, 3, 64, 32, false, 6144},
};

TEST(AmdCacheLeaves, EmulateLeaf4)
{
    for (const amd_case &t : amd_cases) {
        SCOPED_TRACE(t.name);
        u32 eax, ebx, ecx;
        // The 4 is the core count, which the check of the top six bits of EAX expects as 3.
        amd_cpuid4_regs(t.leaf, t.regs, t.l2_kb, 4, t.dcm, &eax, &ebx, &ecx);
        EXPECT_EQ(cpuid4_type(eax), t.type);
        EXPECT_EQ(cpuid4_level(eax), t.level);
        EXPECT_EQ((eax >> 8) & 1, 1u) << "self-initialising";
        EXPECT_EQ(eax >> 26, 3u) << "cores on the die - 1";
        EXPECT_EQ(cpuid4_line_size(ebx), t.line);
        EXPECT_EQ(cpuid4_ways(ebx), t.ways);
        EXPECT_EQ(((eax >> 9) & 1) != 0, t.fully);
        // Exact only because the sets divide evenly in these cases: the Phenom L3 has 6144 * 1024
        // / 64 / 32 = 3072 sets.
        EXPECT_EQ(cpuid4_leaf_size(eax, ebx, ecx), t.kb * 1024);
    }
}

TEST(AmdCacheLeaves, FullyAssociativeAndAbsent)
{
    // Code 0xf: fully associative, stored as 0x3fe in the 10-bit field.
    const amd_cache_regs full = {0, 0, 0x0200f140, 0};
    u32 eax, ebx, ecx;
    amd_cpuid4_regs(2, &full, 512, 1, false, &eax, &ebx, &ecx);
    EXPECT_EQ((eax >> 9) & 1, 1u);
    EXPECT_EQ((ebx >> 22) & 0x3ff, 0x3feu);
    // The division rounds down: 8192 lines over 1023 ways leave 8 sets, so ECX is 7.
    EXPECT_EQ(ecx, 512u * 1024 / 64 / 1023 - 1);
    // An absent cache, a leaf beyond 3 and a register naming no line size
    // (no division by zero) all give type 0.
    amd_cpuid4_regs(0, &full, 512, 1, false, &eax, &ebx, &ecx);
    EXPECT_EQ(cpuid4_type(eax), 0u);
    amd_cpuid4_regs(3, &full, 512, 1, false, &eax, &ebx, &ecx);
    EXPECT_EQ(cpuid4_type(eax), 0u);
    // emulated_amd has all four registers filled in, so it is the leaf number alone that gives the
    // empty result.
    amd_cpuid4_regs(4, &emulated_amd, 512, 1, false, &eax, &ebx, &ecx);
    EXPECT_EQ(cpuid4_type(eax), 0u);
    // Size and associativity are present here and only the line-size byte is zero.
    const amd_cache_regs no_line = {0x40020100, 0, 0, 0};
    amd_cpuid4_regs(0, &no_line, 512, 1, false, &eax, &ebx, &ecx);
    EXPECT_EQ(cpuid4_type(eax), 0u);
    // An L1 associativity byte beyond the code table counts as no ways.
    const amd_cache_regs l1_ff = {0x40ff0140, 0, 0, 0};
    amd_cpuid4_regs(0, &l1_ff, 512, 1, false, &eax, &ebx, &ecx);
    EXPECT_EQ(cpuid4_type(eax), (unsigned)CTYPE_DATA);
    // Only code 0xf sets the fully associative bit; a byte of 0xff must not be taken for it.
    EXPECT_EQ((eax >> 9) & 1, 0u);
}

} // namespace
