// K6 write-combining registers: two ranges in one MSR, a word each.
#include "mtrr.h"
#include <x86/msr.h>
#include <x86/processor.h>
#include <tovra/errno.h>
#include <tovra/init.h>

extern "C" {

// Converts between ranges counted in pages and the two 32-bit halves of one MSR, range 0 in the
// low half and range 1 in the high. Setting a range reads both halves and replaces one, so the
// neighbour keeps its value.
static void amd_get_mtrr(unsigned int reg, unsigned long *base, unsigned long *size,
                         mtrr_type *type)
{
    u32 low, high;
    rdmsr(MSR_K6_UWCCR, low, high);
    u32 word = reg ? high : low;
    *base = (word & 0xfffe0000) >> PAGE_SHIFT;
    *type = (word & 2) ? MTRR_TYPE_WRCOMB : MTRR_TYPE_UNCACHABLE;
    if (!(word & 3)) {
        *size = 0;
        return;
    }
    *size = ((~word & 0x0001fffc) + 4) << 3;
}

static void amd_set_mtrr(unsigned int reg, unsigned long base, unsigned long size, mtrr_type type)
{
    u32 regs[2];
    rdmsr(MSR_K6_UWCCR, regs[0], regs[1]);
    // A zero word reads back as size 0. Otherwise the size becomes a mask: 32 pages give 0x1fffc,
    // which amd_get_mtrr inverts to (0 + 4) << 3 = 32.
    if (size == 0)
        regs[reg] = 0;
    else
        regs[reg] = ((-size >> 3) & 0x1fffc) | (base << PAGE_SHIFT) | (type + 1);
    // Nothing cached may survive under the old type.
    wbinvd();
    wrmsr(MSR_K6_UWCCR, regs[0], regs[1]);
}

static int amd_validate_add_page(unsigned long base, unsigned long size, unsigned int type)
{
    // The mask can express just aligned powers of two, from 128 KiB up.
    if (type > MTRR_TYPE_WRCOMB || size < (1 << (17 - PAGE_SHIFT)) || (size & (size - 1)) ||
        (base & (size - 1)))
        return -EINVAL;
    return 0;
}

const struct mtrr_ops amd_mtrr_ops = {
    .vendor = X86_VENDOR_AMD,
    .use_intel_if = 0,
    .set = amd_set_mtrr,
    .set_all = nullptr,
    .get = amd_get_mtrr,
    .get_free_region = generic_get_free_region,
    .validate_add_page = amd_validate_add_page,
    .have_wrcomb = positive_have_wrcomb,
};

void __init amd_init_mtrr(void)
{
    set_mtrr_ops(&amd_mtrr_ops);
}

}
