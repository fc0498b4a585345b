// CPUID cache and TLB descriptors decoded from register values; shared by
// processor identification and the host tests.
#include <x86/cacheinfo.h>
#include <x86/cpufeature.h>
#include <tovra/kernel.h>

extern "C" {

// Each holds the largest entry count decoded so far for one side (lli or lld) and one page size.
// The lookups below only raise these values, so counts from an earlier decode stay until someone
// zeroes them.
u16 tlb_lli_4k, tlb_lli_2m, tlb_lli_4m;
u16 tlb_lld_4k, tlb_lld_2m, tlb_lld_4m, tlb_lld_1g;
s8 tlb_flushall_shift = -1;

// Sorted by descriptor.
const struct _cache_table cache_table[] = {
    {0x06, LVL_1_INST, 8},
    {0x08, LVL_1_INST, 16},
    {0x09, LVL_1_INST, 32},
    {0x0a, LVL_1_DATA, 8},
    {0x0c, LVL_1_DATA, 16},
    {0x0d, LVL_1_DATA, 16},
    {0x0e, LVL_1_DATA, 24},
    {0x21, LVL_2, 256},
    {0x22, LVL_3, 512},
    {0x23, LVL_3, 1024},
    {0x25, LVL_3, 2048},
    {0x29, LVL_3, 4096},
    {0x2c, LVL_1_DATA, 32},
    {0x30, LVL_1_INST, 32},
    {0x39, LVL_2, 128},
    {0x3a, LVL_2, 192},
    {0x3b, LVL_2, 128},
    {0x3c, LVL_2, 256},
    {0x3d, LVL_2, 384},
    {0x3e, LVL_2, 512},
    {0x3f, LVL_2, 256},
    {0x41, LVL_2, 128},
    {0x42, LVL_2, 256},
    {0x43, LVL_2, 512},
    {0x44, LVL_2, 1024},
    {0x45, LVL_2, 2048},
    {0x46, LVL_3, 4096},
    {0x47, LVL_3, 8192},
    {0x48, LVL_2, 3072},
    {0x49, LVL_3, 4096},
    {0x4a, LVL_3, 6144},
    {0x4b, LVL_3, 8192},
    {0x4c, LVL_3, 12288},
    {0x4d, LVL_3, 16384},
    {0x4e, LVL_2, 6144},
    {0x60, LVL_1_DATA, 16},
    {0x66, LVL_1_DATA, 8},
    {0x67, LVL_1_DATA, 16},
    {0x68, LVL_1_DATA, 32},
    {0x70, LVL_TRACE, 12},
    {0x71, LVL_TRACE, 16},
    {0x72, LVL_TRACE, 32},
    {0x73, LVL_TRACE, 64},
    {0x78, LVL_2, 1024},
    {0x79, LVL_2, 128},
    {0x7a, LVL_2, 256},
    {0x7b, LVL_2, 512},
    {0x7c, LVL_2, 1024},
    {0x7d, LVL_2, 2048},
    {0x7f, LVL_2, 512},
    {0x80, LVL_2, 512},
    {0x82, LVL_2, 256},
    {0x83, LVL_2, 512},
    {0x84, LVL_2, 1024},
    {0x85, LVL_2, 2048},
    {0x86, LVL_2, 512},
    {0x87, LVL_2, 1024},
    {0xd0, LVL_3, 512},
    {0xd1, LVL_3, 1024},
    {0xd2, LVL_3, 2048},
    {0xd6, LVL_3, 1024},
    {0xd7, LVL_3, 2048},
    {0xd8, LVL_3, 4096},
    {0xdc, LVL_3, 2048},
    {0xdd, LVL_3, 4096},
    {0xde, LVL_3, 8192},
    {0xe2, LVL_3, 2048},
    {0xe3, LVL_3, 4096},
    {0xe4, LVL_3, 8192},
    {0xea, LVL_3, 12288},
    {0xeb, LVL_3, 18432},
    {0xec, LVL_3, 24576},
    {0, 0, 0},
};

// The scan in intel_tlb_lookup has no bound but the zero descriptor in the last row, so that row
// must stay last. The lookup uses the type and the entry count; the text is there for readers.
const struct _tlb_table intel_tlb_table[] = {
    {0x01, TLB_INST_4K, 32, "32 entries, instruction TLB: 4 KByte pages"},
    {0x02, TLB_INST_4M, 2, "2 entries, instruction TLB: 4 MByte pages"},
    {0x03, TLB_DATA_4K, 64, "64 entries, data TLB: 4 KByte pages"},
    {0x04, TLB_DATA_4M, 8, "8 entries, data TLB: 4 MByte pages"},
    {0x05, TLB_DATA_4M, 32, "32 entries, data TLB: 4 MByte pages"},
    {0x0b, TLB_INST_4M, 4, "4 entries, instruction TLB: 4 MByte pages"},
    {0x4f, TLB_INST_4K, 32, "32 entries, instruction TLB: 4 KByte pages"},
    {0x50, TLB_INST_ALL, 64, "64 entries, instruction TLB: 4 KByte, 2 or 4 MByte pages"},
    {0x51, TLB_INST_ALL, 128, "128 entries, instruction TLB: 4 KByte, 2 or 4 MByte pages"},
    {0x52, TLB_INST_ALL, 256, "256 entries, instruction TLB: 4 KByte, 2 or 4 MByte pages"},
    {0x55, TLB_INST_2M_4M, 7, "7 entries, instruction TLB: 2 or 4 MByte pages"},
    {0x56, TLB_DATA0_4M, 16, "16 entries, level-0 data TLB: 4 MByte pages"},
    {0x57, TLB_DATA0_4K, 16, "16 entries, level-0 data TLB: 4 KByte pages"},
    {0x59, TLB_DATA0_4K, 16, "16 entries, level-0 data TLB: 4 KByte pages"},
    {0x5a, TLB_DATA0_2M_4M, 32, "32 entries, level-0 data TLB: 2 or 4 MByte pages"},
    {0x5b, TLB_DATA_4K_4M, 64, "64 entries, data TLB: 4 KByte and 4 MByte pages"},
    {0x5c, TLB_DATA_4K_4M, 128, "128 entries, data TLB: 4 KByte and 4 MByte pages"},
    {0x5d, TLB_DATA_4K_4M, 256, "256 entries, data TLB: 4 KByte and 4 MByte pages"},
    {0x61, TLB_INST_4K, 48, "48 entries, instruction TLB: 4 KByte pages"},
    {0x63, TLB_DATA_1G, 4, "4 entries, data TLB: 1 GByte pages"},
    {0x76, TLB_INST_2M_4M, 8, "8 entries, instruction TLB: 2 or 4 MByte pages"},
    {0xb0, TLB_INST_4K, 128, "128 entries, instruction TLB: 4 KByte pages"},
    {0xb1, TLB_INST_2M_4M, 4, "4 entries, instruction TLB: 2 or 4 MByte pages"},
    {0xb2, TLB_INST_4K, 64, "64 entries, instruction TLB: 4 KByte pages"},
    {0xb3, TLB_DATA_4K, 128, "128 entries, data TLB: 4 KByte pages"},
    {0xb4, TLB_DATA_4K, 256, "256 entries, data TLB: 4 KByte pages"},
    {0xb5, TLB_INST_4K, 64, "64 entries, instruction TLB: 4 KByte pages"},
    {0xb6, TLB_INST_4K, 128, "128 entries, instruction TLB: 4 KByte pages"},
    {0xba, TLB_DATA_4K, 64, "64 entries, data TLB: 4 KByte pages"},
    {0xc0, TLB_DATA_4K_4M, 8, "8 entries, data TLB: 4 KByte and 4 MByte pages"},
    {0xc1, STLB_4K_2M, 1024, "1024 entries, shared TLB: 4 KByte and 2 MByte pages"},
    {0xc2, TLB_DATA_2M_4M, 16, "16 entries, data TLB: 2 or 4 MByte pages"},
    {0xca, STLB_4K, 512, "512 entries, shared TLB: 4 KByte pages"},
    {0, 0, 0, nullptr},
};

// Associativity code of the AMD size leaves to ways; 0xffff: fully
// associative. Codes without an entry are 0.
extern const unsigned short assocs[16] = {
    [0] = 0, [1] = 1, [2] = 2, [3] = 0, [4] = 4, [5] = 0, [6] = 8, [7] = 0,
    [8] = 16, [9] = 0, [0xa] = 32, [0xb] = 48, [0xc] = 64, [0xd] = 96, [0xe] = 128, [0xf] = 0xffff,
};
// Both arrays are indexed by the leaf number of amd_cpuid4_regs: 0 is L1 data, 1 L1 instruction, 2
// L2 and 3 L3. Their order must match the cases of its switch.
extern const unsigned char levels[4] = {1, 1, 2, 3};
extern const unsigned char types[4] = {CTYPE_DATA, CTYPE_INST, CTYPE_UNIFIED, CTYPE_UNIFIED};

// Multiplies sets, line size, partitions and ways into bytes. ECX holds the number of sets less
// one: 0x3f with 64-byte lines, one partition and 8 ways gives 64 * 64 * 8 = 32 KB. The addition
// is done in 32 bits, so an ECX of all ones wraps to zero sets and a size of 0.
unsigned long cpuid4_leaf_size(u32 eax, u32 ebx, u32 ecx)
{
    (void)eax;
    return (unsigned long)(ecx + 1) * cpuid4_line_size(ebx) * cpuid4_partitions(ebx) *
           cpuid4_ways(ebx);
}

// Returns the first row with this descriptor, or null when there is none. TLB descriptors arrive
// here too, since CPUID 2 mixes both kinds in the same registers, so null is an ordinary result.
static const struct _cache_table *cache_table_lookup(u8 desc)
{
    for (const struct _cache_table *t = cache_table; t->descriptor; t++)
        if (t->descriptor == desc)
            return t;
    return nullptr;
}

// Adds to *sums without clearing it, so the caller passes a zeroed structure. Two descriptors of
// one level add up. With trace_only set, only trace caches reach the switch, and those add
// nothing, so the sums stay as they were.
void intel_cache_descriptors(const u32 regs[4], bool trace_only, struct cache_sums *sums)
{
    for (unsigned int j = 0; j < 4; j++) {
        // Bit 31 set means the register holds no valid descriptors, so all four of its bytes are
        // skipped, even those that would match a row.
        if (regs[j] & (1u << 31))
            continue;
        // Byte 0 of EAX is the pass count, not a descriptor.
        for (unsigned int k = j ? 0 : 1; k < 4; k++) {
            // EDX 0x002c307d yields 0x7d (L2, 2048 KB), 0x30 (L1 instruction, 32 KB), 0x2c (L1
            // data, 32 KB) and a zero byte, which is an empty place.
            u8 desc = (u8)(regs[j] >> (8 * k));
            if (!desc)
                continue;
            const struct _cache_table *t = cache_table_lookup(desc);
            if (!t || (trace_only && t->cache_type != LVL_TRACE))
                continue;
            switch (t->cache_type) {
            case LVL_1_INST: sums->l1i += t->size; break;
            case LVL_1_DATA: sums->l1d += t->size; break;
            case LVL_2: sums->l2 += t->size; break;
            case LVL_3: sums->l3 += t->size; break;
            default: break;     // a trace cache is counted in micro-operations
            }
        }
    }
}

// Keeps the maximum, so the order of the descriptors does not matter. The comparison is made in 32
// bits before narrowing; the largest count in intel_tlb_table is 1024, which fits a u16.
static void raise_to(u16 *v, u32 entries)
{
    if (*v < entries)
        *v = (u16)entries;
}

// Raises the maximum of each page size the descriptor covers. Zero and unknown descriptors change
// nothing, so cache descriptors can be passed in unfiltered.
void intel_tlb_lookup(const unsigned char desc)
{
    if (!desc)
        return;
    const struct _tlb_table *t = intel_tlb_table;
    while (t->descriptor && t->descriptor != desc)
        t++;
    // The scan ended on the zero row: the descriptor is not in the table.
    if (!t->descriptor || !t->tlb_type)
        return;
    u32 n = t->entries;
    switch (t->tlb_type) {
    // A shared TLB serves instruction and data translations, so its count goes to both sides.
    case STLB_4K:
        raise_to(&tlb_lli_4k, n);
        raise_to(&tlb_lld_4k, n);
        break;
    case STLB_4K_2M:
        raise_to(&tlb_lli_4k, n);
        raise_to(&tlb_lli_2m, n);
        raise_to(&tlb_lli_4m, n);
        raise_to(&tlb_lld_4k, n);
        raise_to(&tlb_lld_2m, n);
        raise_to(&tlb_lld_4m, n);
        break;
    case TLB_INST_ALL:
        raise_to(&tlb_lli_4k, n);
        raise_to(&tlb_lli_2m, n);
        raise_to(&tlb_lli_4m, n);
        break;
    case TLB_INST_4K: raise_to(&tlb_lli_4k, n); break;
    case TLB_INST_4M: raise_to(&tlb_lli_4m, n); break;
    // An entry for 2 or 4 MByte pages counts in full for both sizes: 0xb1 raises the 2M and the 4M
    // value to 4 each.
    case TLB_INST_2M_4M:
        raise_to(&tlb_lli_2m, n);
        raise_to(&tlb_lli_4m, n);
        break;
    case TLB_DATA_4K:
    // Level-0 and ordinary data TLBs share one variable, so the larger wins: 0x57 (16 entries)
    // together with 0xb4 (256) leaves 256.
    case TLB_DATA0_4K: raise_to(&tlb_lld_4k, n); break;
    case TLB_DATA_4M:
    case TLB_DATA0_4M: raise_to(&tlb_lld_4m, n); break;
    case TLB_DATA_2M_4M:
    case TLB_DATA0_2M_4M:
        raise_to(&tlb_lld_2m, n);
        raise_to(&tlb_lld_4m, n);
        break;
    // The 2M value stays untouched here, as these descriptors name 4 KByte and 4 MByte pages only.
    case TLB_DATA_4K_4M:
        raise_to(&tlb_lld_4k, n);
        raise_to(&tlb_lld_4m, n);
        break;
    case TLB_DATA_1G: raise_to(&tlb_lld_1g, n); break;
    default: break;
    }
}

// Walks the registers as intel_cache_descriptors does, skipping the pass count and the invalid
// registers. Zero bytes are left for the lookup to drop. Results pile up in the globals over
// several calls.
void intel_tlb_descriptors(const u32 regs[4])
{
    for (unsigned int j = 0; j < 4; j++) {
        if (regs[j] & (1u << 31))
            continue;
        for (unsigned int k = j ? 0 : 1; k < 4; k++)
            intel_tlb_lookup((u8)(regs[j] >> (8 * k)));
    }
}

s8 intel_tlb_flushall_shift(unsigned int family, unsigned int model)
{
    // Family and model form one key, family 6 model 0x3a giving 0x63a. The model must stay below
    // 0x100, or it would carry into the family part.
    switch ((family << 8) + model) {
    case 0x60f: case 0x616: case 0x617: case 0x61d:
        return -1;
    case 0x63a:
        return 2;
    default:
        return 6;
    }
}

// Packs the AMD size registers into the CPUID 4 layout, so the cpuid4_ decoders work on both
// vendors' caches. The outputs are zeroed first, so each early return reports type 0, no cache.
// The sharing field of EAX stays 0, which decodes as one thread; only the core count in bits 26-31
// is filled in.
void amd_cpuid4_regs(unsigned int leaf, const struct amd_cache_regs *r, unsigned int l2_kb,
                     unsigned int max_cores, bool dcm, u32 *eax, u32 *ebx, u32 *ecx)
{
    unsigned int line_size, lines_per_tag, assoc, size_in_kb;
    *eax = *ebx = *ecx = 0;
    switch (leaf) {
    case 0:
    case 1: {
        // For 0x40020140 the bytes from the top are 64 KB, code 2 (2 ways), one line per tag and
        // 64-byte lines, which gives 512 sets and an ECX of 511.
        u32 l1 = leaf ? r->l1i : r->l1d;
        if (!l1)
            return;
        line_size = l1 & 0xff;
        lines_per_tag = (l1 >> 8) & 0xff;
        u32 code = (l1 >> 16) & 0xff;
        // The L1 code is a whole byte and can exceed the 16 entries of assocs, hence the bound.
        // The L2 and L3 codes are masked to 4 bits and need none.
        assoc = code < ARRAY_SIZE(assocs) ? assocs[code] : 0;
        size_in_kb = l1 >> 24;
        break;
    }
    case 2:
        if (!r->l2)
            return;
        line_size = r->l2 & 0xff;
        lines_per_tag = (r->l2 >> 8) & 0xf;
        assoc = assocs[(r->l2 >> 12) & 0xf];
        // The size comes from the caller, who may have corrected it; the size field in r->l2 is
        // ignored.
        size_in_kb = l2_kb;
        break;
    case 3:
        if (!r->l3)
            return;
        line_size = r->l3 & 0xff;
        lines_per_tag = (r->l3 >> 8) & 0xf;
        assoc = assocs[(r->l3 >> 12) & 0xf];
        // The size field counts units of 512 KB: 0x00808140 holds 32 there, so 16384 KB.
        size_in_kb = ((r->l3 >> 18) & 0x3fff) * 512;
        // Size and ways are halved together, which keeps the number of sets: 16384 KB in 16 ways
        // and 8192 KB in 8 ways both have 16384 sets of 64-byte lines.
        if (dcm) {
            size_in_kb >>= 1;
            assoc >>= 1;
        }
        break;
    default:
        return;
    }
    // A register that names no line size describes no usable cache.
    if (!line_size)
        return;
    // The masked field is at most 0x3ff, so the divisor ways_field + 1 below lies between 1 and
    // 1024 and is never zero. Dividing by the stored ways rather than by assoc makes ECX agree
    // with what cpuid4_ways reads back from EBX.
    u32 ways_field = (assoc - 1) & 0x3ff;
    *eax = types[leaf] | (u32)levels[leaf] << 5 | 1u << 8 | ((max_cores - 1) & 0x3f) << 26;
    // The 10-bit ways field cannot hold 0xffff, so full associativity is told by bit 9 of EAX.
    if (assoc == 0xffff)
        *eax |= 1u << 9;
    *ebx = ((line_size - 1) & 0xfff) | ((lines_per_tag - 1) & 0x3ff) << 12 | ways_field << 22;
    *ecx = size_in_kb * 1024 / line_size / (ways_field + 1) - 1;
}

} // extern "C"
