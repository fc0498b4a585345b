/*
 * Defines register numbers and bit masks, and the interface between the common MTRR code and its
 * per-vendor drivers. Each driver is a table of function pointers; mtrr_if points at the one in
 * use and is null when there is none, so test it before calling through it. Ranges cross this
 * interface in 4 KiB pages, not bytes.
 */
#pragma once
// Shared by the register core, its drivers, /proc/mtrr and the clean-up.
#include <tovra/types.h>
#include <x86/mtrr.h>
#include <x86/cpufeature.h>
#include <x86/page_types.h>

#define MSR_MTRRcap             0x000000fe
#define MSR_MTRRdefType         0x000002ff
#define MSR_MTRRfix64K_00000    0x00000250
// Address 0x9f000 lies 0x1f000 above 0x80000, in 16 KiB granule 7 here, which is entry 8 + 7 of
// the saved fixed ranges.
#define MSR_MTRRfix16K_80000    0x00000258
#define MSR_MTRRfix4K_C0000     0x00000268
// Base and mask registers alternate, so register 3 uses 0x206 for its base and 0x207 for its mask.
#define MTRRphysBase_MSR(reg)   (0x200 + 2 * (reg))
#define MTRRphysMask_MSR(reg)   (0x200 + 2 * (reg) + 1)
#define MSR_K8_SYSCFG           0xc0010010
#define MSR_K8_TOP_MEM2         0xc001001d
#define MSR_K6_UWCCR            0xc0000085
#define MSR_IDT_MCR0            0x110

#define K8_MTRRFIXRANGE_DRAM_MODIFY 0x00080000   // SYSCFG bit 19
#define K8_MTRR_RDMEM_WRMEM_MASK    0x00180000

#define MTRR_CHANGE_MASK_FIXED      0x01
#define MTRR_CHANGE_MASK_VARIABLE   0x02
#define MTRR_CHANGE_MASK_DEFTYPE    0x04

#define MTRR_CAP_FIXED              0x100
#define MTRR_CAP_WC                 0x400

extern "C" {
struct mtrr_ops {
    u32 vendor;
    u32 use_intel_if;
    void (*set)(unsigned int reg, unsigned long base, unsigned long size, mtrr_type type);
    void (*set_all)(void);
    // An empty register reports a size of 0, so check the size before using the base or type.
    void (*get)(unsigned int reg, unsigned long *base, unsigned long *size, mtrr_type *type);
    int (*get_free_region)(unsigned long base, unsigned long size, int replace_reg);
    int (*validate_add_page)(unsigned long base, unsigned long size, unsigned int type);
    int (*have_wrcomb)(void);
};

struct set_mtrr_data {
    unsigned long smp_base;
    unsigned long smp_size;
    unsigned int smp_reg;       // all ones: copy the whole saved state
    mtrr_type smp_type;
};

struct mtrr_value {
    mtrr_type ltype;
    unsigned long lbase;
    unsigned long lsize;
};

struct fixed_range_block {
    int base_msr;
    int ranges;                 // MSRs of this block
};

extern const struct mtrr_ops *mtrr_ops[X86_VENDOR_NUM];
extern const struct mtrr_ops *mtrr_if;
extern const struct mtrr_ops generic_mtrr_ops, amd_mtrr_ops, cyrix_mtrr_ops, centaur_mtrr_ops;
extern const char *const mtrr_strings[MTRR_NUM_TYPES];
extern const struct fixed_range_block fixed_range_blocks[];
extern unsigned int num_var_ranges;
// Holds one use count per variable register; a delete empties the register only when its count
// reaches 0.
extern unsigned int mtrr_usage_table[MTRR_MAX_VAR_RANGES];
// These cover page numbers: shifting size_and_mask right by 20 gives the valid bits of an MSR's
// high half, since page bit 20 is address bit 32.
extern u64 size_or_mask, size_and_mask;
extern u64 mtrr_tom2;
extern int mtrr_state_set;
extern int changed_by_mtrr_cleanup;
extern struct mutex mtrr_mutex;
extern void (*mtrr_seq_show_empty_hook)(unsigned int reg);

void set_mtrr_ops(const struct mtrr_ops *ops);
int generic_get_free_region(unsigned long base, unsigned long size, int replace_reg);
int generic_validate_add_page(unsigned long base, unsigned long size, unsigned int type);
int positive_have_wrcomb(void);
const char *mtrr_attrib_to_str(int x);
void mtrr_wrmsr(unsigned int msr, unsigned int a, unsigned int b);
void get_mtrr_state(void);
void mtrr_state_warn(void);
void fill_mtrr_var_range(unsigned int index, u32 base_lo, u32 base_hi, u32 mask_lo, u32 mask_hi);
bool amd_special_default_mtrr(void);
int mtrr_cleanup(unsigned int address_bits);
int mtrr_del_page_counted(int reg, unsigned long base, unsigned long size,
                          const unsigned int *fcount);

void amd_init_mtrr(void);
void cyrix_init_mtrr(void);
void centaur_init_mtrr(void);
}

// False when no driver is set, so callers need no null test of their own.
static inline bool use_intel(void) { return mtrr_if && mtrr_if->use_intel_if == 1; }
