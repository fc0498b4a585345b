#pragma once
// The processor's cache and TLB descriptions: CPUID 2 descriptor bytes, the
// CPUID 4 leaf layout and its emulation from the AMD size leaves. The
// decoding takes register values and touches no hardware (host tests run it).
#include <tovra/types.h>

// Cache types of the CPUID 2 descriptor table.
#define LVL_1_INST  1
#define LVL_1_DATA  2
#define LVL_2       3
#define LVL_3       4
#define LVL_TRACE   5

// TLB kinds of the CPUID 2 TLB descriptor table.
#define TLB_INST_4K         0x01
#define TLB_INST_4M         0x02
#define TLB_INST_2M_4M      0x03
#define TLB_INST_ALL        0x05
#define TLB_DATA_4K         0x11
#define TLB_DATA_4M         0x12
#define TLB_DATA_2M_4M      0x13
#define TLB_DATA_4K_4M      0x14
#define TLB_DATA_1G         0x16
#define TLB_DATA0_4K        0x21
#define TLB_DATA0_4M        0x22
#define TLB_DATA0_2M_4M     0x23
#define STLB_4K             0x41
#define STLB_4K_2M          0x42

// CPUID 4 EAX cache types.
#define CTYPE_NULL          0
#define CTYPE_DATA          1
#define CTYPE_INST          2
#define CTYPE_UNIFIED       3

#define MAX_CACHE_LEAVES    32      // more sub-leaves than any processor reports

#ifndef __ASSEMBLER__
struct _cache_table {
    u8 descriptor;
    char cache_type;
    short size;             // KB, or K micro-operations for a trace cache
};

struct _tlb_table {
    u8 descriptor;
    u8 tlb_type;
    u32 entries;
    const char *info;
};

struct amd_northbridge;

// One cache leaf in the CPUID 4 layout.
struct _cpuid4_info_regs {
    u32 eax, ebx, ecx;
    unsigned long size;     // bytes
    struct amd_northbridge *nb;
};

// The four registers of the AMD size leaves the CPUID 4 emulation reads.
struct amd_cache_regs {
    u32 l1d;                // CPUID 0x80000005 ECX
    u32 l1i;                // CPUID 0x80000005 EDX
    u32 l2;                 // CPUID 0x80000006 ECX
    u32 l3;                 // CPUID 0x80000006 EDX
};

// KB per cache level gathered from CPUID 2 descriptors.
struct cache_sums {
    unsigned int l1i, l1d, l2, l3;
};

static inline unsigned int cpuid4_type(u32 eax) { return eax & 0x1f; }
static inline unsigned int cpuid4_level(u32 eax) { return (eax >> 5) & 7; }
static inline unsigned int cpuid4_threads_sharing(u32 eax) { return ((eax >> 14) & 0xfff) + 1; }
static inline unsigned int cpuid4_line_size(u32 ebx) { return (ebx & 0xfff) + 1; }
static inline unsigned int cpuid4_partitions(u32 ebx) { return ((ebx >> 12) & 0x3ff) + 1; }
static inline unsigned int cpuid4_ways(u32 ebx) { return ((ebx >> 22) & 0x3ff) + 1; }

extern "C" {
// Cache leaves of every CPU, counted from the first CPU that has them.
extern u16 num_cache_leaves;
extern const struct _cache_table cache_table[];
extern const struct _tlb_table intel_tlb_table[];

// Reads cache leaf index on the calling CPU; 0, or -EIO for a leaf it lacks.
int cpuid4_cache_lookup_regs(int index, struct _cpuid4_info_regs *this_leaf);
// The L3 control of an AMD northbridge's misc function: the index count
// from the enabled subcaches; the index a disable slot (0 or 1) holds, or
// -1 when free; disabling an index through a free slot on behalf of cpu
// (0, -EEXIST for a used slot or an index the other slot holds, -EINVAL
// beyond the count). May sleep: the caches are flushed on cpu.
void amd_calc_l3_indices(struct amd_northbridge *nb);
int amd_get_l3_disable_slot(struct amd_northbridge *nb, unsigned int slot);
int amd_set_l3_disable_slot(struct amd_northbridge *nb, int cpu, unsigned int slot,
                            unsigned long index);
// Bytes of a CPUID 4 leaf: sets * line size * partitions * ways.
unsigned long cpuid4_leaf_size(u32 eax, u32 ebx, u32 ecx);
// One CPUID 2 pass (EAX EBX ECX EDX): adds the sizes of its cache
// descriptors to sums; with trace_only, only trace-cache rows are looked at
// (they add nothing). A register with bit 31 set holds no descriptors.
void intel_cache_descriptors(const u32 regs[4], bool trace_only, struct cache_sums *sums);
// One CPUID 2 pass: raises the TLB sizes its descriptors name.
void intel_tlb_descriptors(const u32 regs[4]);
void intel_tlb_lookup(const unsigned char desc);
// The range-flush shift of an Intel family and model.
s8 intel_tlb_flushall_shift(unsigned int family, unsigned int model);
// CPUID 4 leaf 0-3 emulated from the AMD size leaves; type 0 when absent.
// l2_kb is the CPU's corrected L2 size, max_cores its core count, dcm
// whether the package holds two nodes.
void amd_cpuid4_regs(unsigned int leaf, const struct amd_cache_regs *r, unsigned int l2_kb,
                     unsigned int max_cores, bool dcm, u32 *eax, u32 *ebx, u32 *ecx);
}
#endif
