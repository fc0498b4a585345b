#pragma once
// Memory type range registers: ranges added and deleted on every CPU at
// once, the boot CPU's state copied to CPUs that come up, and the memory
// type of a physical range for the page-attribute code.
#include <tovra/types.h>
#include <uapi/tovra/mtrr.h>

#define MTRR_MAX_VAR_RANGES     256
#define MTRR_NUM_FIXED_RANGES   88
// mtrr_type_lookup when the registers are not in use.
#define MTRR_TYPE_INVALID       0xff

typedef u8 mtrr_type;

struct mtrr_var_range {
    u32 base_lo;
    u32 base_hi;
    u32 mask_lo;
    u32 mask_hi;
};

struct mtrr_state_type {
    struct mtrr_var_range var_ranges[MTRR_MAX_VAR_RANGES];
    mtrr_type fixed_ranges[MTRR_NUM_FIXED_RANGES];
    unsigned char enabled;      // bit 0 fixed ranges on, bit 1 registers on
    unsigned char have_fixed;
    mtrr_type def_type;
};

extern "C" {
extern struct mtrr_state_type mtrr_state;

// Physical byte range [start, end): its type, or MTRR_TYPE_INVALID.
u8 mtrr_type_lookup(u64 start, u64 end);

// Bytes (4 KiB multiples); the register number or a negative error.
int mtrr_add(unsigned long base, unsigned long size, unsigned int type, bool increment);
int mtrr_del(int reg, unsigned long base, unsigned long size);
// Pages.
int mtrr_add_page(unsigned long base, unsigned long size, unsigned int type, bool increment);
int mtrr_del_page(int reg, unsigned long base, unsigned long size);

// Write-combining for a driver: 0 (nothing needed), a handle or an error.
int arch_phys_wc_add(unsigned long base, unsigned long size);
void arch_phys_wc_del(int handle);
int phys_wc_to_mtrr_index(int handle);

// Start-up and CPU bring-up.
void mtrr_bp_init(void);
int mtrr_trim_uncached_memory(unsigned long end_pfn);
void mtrr_ap_init(void);
void mtrr_save_state(void);
void set_mtrr_aps_delayed_init(void);
void mtrr_aps_init(void);
void mtrr_bp_restore(void);
void mtrr_save_fixed_ranges(void *info);
// WinChip start-up hands over what it wrote into the registers.
void mtrr_centaur_report_mcr(int mcr, u32 lo, u32 hi);
}
