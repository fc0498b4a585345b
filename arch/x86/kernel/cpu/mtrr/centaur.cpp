// WinChip memory configuration registers: write-combining only.
#include "mtrr.h"
#include <x86/msr.h>
#include <x86/processor.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/printk.h>

extern "C" {

// What the registers hold: they cannot be read back.
struct centaur_mcr_pair {
    unsigned long high;
    unsigned long low;
};
// Shadow copy indexed by register number. centaur_get_mcr answers from it, so every write to a
// register must be mirrored here.
struct centaur_mcr_pair centaur_mcr[8];

void mtrr_centaur_report_mcr(int mcr, u32 lo, u32 hi)
{
    centaur_mcr[mcr].low = lo;
    centaur_mcr[mcr].high = hi;
}

static int centaur_get_free_region(unsigned long base, unsigned long size, int replace_reg)
{
    return generic_get_free_region(base, size, replace_reg);
}

static void centaur_get_mcr(unsigned int reg, unsigned long *base, unsigned long *size,
                            mtrr_type *type)
{
    *base = centaur_mcr[reg].high >> PAGE_SHIFT;
    *size = -(centaur_mcr[reg].low & 0xfffff000) >> PAGE_SHIFT;
    *type = (centaur_mcr[reg].low & 31) == 31 ? MTRR_TYPE_WRBACK : MTRR_TYPE_WRCOMB;
}

static void centaur_set_mcr(unsigned int reg, unsigned long base, unsigned long size,
                            mtrr_type type)
{
    unsigned long low, high;
    if (size == 0) {
        high = low = 0;
    } else {
        high = base << PAGE_SHIFT;
        // The negated size is the address mask: 16 pages give 0xffff0000 in the low 32 bits, and
        // 0x1f fills the control bits.
        low = -size << PAGE_SHIFT | 0x1f;
    }
    // The shadow takes the same two values as the register; with size 0 both are zero.
    centaur_mcr[reg].high = high;
    centaur_mcr[reg].low = low;
    wrmsr(MSR_IDT_MCR0 + reg, low, high);
}

static int centaur_validate_add_page(unsigned long base, unsigned long size, unsigned int type)
{
    // centaur_set_mcr writes the same control bits whatever type it is given, so a request for
    // another type has to be turned away before it gets there.
    if (type != MTRR_TYPE_WRCOMB) {
        printk(KERN_WARNING "mtrr: only write-combining%s supported\n", " is");
        return -EINVAL;
    }
    return 0;
}

const struct mtrr_ops centaur_mtrr_ops = {
    .vendor = X86_VENDOR_CENTAUR,
    .use_intel_if = 0,
    .set = centaur_set_mcr,
    .set_all = nullptr,
    .get = centaur_get_mcr,
    .get_free_region = centaur_get_free_region,
    .validate_add_page = centaur_validate_add_page,
    .have_wrcomb = positive_have_wrcomb,
};

void __init centaur_init_mtrr(void)
{
    set_mtrr_ops(&centaur_mtrr_ops);
}

}
