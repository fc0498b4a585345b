// Cyrix address range registers: eight ranges in the configuration space,
// reached with MAPEN set in CCR3; ARR7 counts in 256 KiB units.
#include "mtrr.h"
#include <x86/irqflags.h>
#include <x86/processor.h>
#include <x86/processor-cyrix.h>
#include <x86/processor-flags.h>
#include <x86/tlbflush.h>
#include <tovra/errno.h>
#include <tovra/init.h>

extern "C" {

// Reads and writes address ranges through indexed configuration registers, three bytes of address
// and size plus one type byte for each range. A change runs between cyrix_prepare_set and
// cyrix_post_set, which switch caching off and on again and carry the old CR4 value in this
// variable. Both accessors open the extended registers through CCR3 and put the old value back
// afterwards.
static unsigned long cyrix_cr4;

static void cyrix_get_arr(unsigned int reg, unsigned long *base, unsigned long *size,
                          mtrr_type *type)
{
    unsigned char arr = CX86_ARR_BASE + (reg << 1) + reg;
    unsigned long flags;
    // An interrupt must not use the configuration registers while CCR3 is changed.
    local_irq_save(flags);
    u8 ccr3 = getCx86(CX86_CCR3);
    setCx86(CX86_CCR3, (ccr3 & 0x0f) | 0x10);
    u8 b0 = getCx86(arr), b1 = getCx86(arr + 1), b2 = getCx86(arr + 2);
    u8 rcr = getCx86(CX86_RCR_BASE + reg);
    setCx86(CX86_CCR3, ccr3);
    local_irq_restore(flags);

    // The third byte is shared: size code in the low nibble, address bits 12 to 15 in the high
    // one. Code 5 means 16 pages, or 1024 pages in ARR7.
    unsigned int shift = b2 & 0xf;
    *base = ((unsigned long)b0 << 24 | (unsigned long)b1 << 16 | (unsigned long)(b2 & 0xf0) << 8) >>
            PAGE_SHIFT;
    if (!shift)
        *size = 0;
    else if (reg < 7)
        *size = 1UL << (shift - 1);
    else
        *size = 0x40UL << (shift - 1);

    // ARR7 uses other type codes: 8 is write-back in the first seven registers but write-combining
    // here.
    if (reg < 7) {
        switch (rcr) {
        case 1: *type = MTRR_TYPE_UNCACHABLE; break;
        case 8: *type = MTRR_TYPE_WRBACK; break;
        case 9: *type = MTRR_TYPE_WRCOMB; break;
        default: *type = MTRR_TYPE_WRTHROUGH; break;
        }
    } else {
        switch (rcr) {
        case 0: *type = MTRR_TYPE_UNCACHABLE; break;
        case 8: *type = MTRR_TYPE_WRCOMB; break;
        case 9: *type = MTRR_TYPE_WRBACK; break;
        default: *type = MTRR_TYPE_WRTHROUGH; break;
        }
    }
}

static int cyrix_get_free_region(unsigned long base, unsigned long size, int replace_reg)
{
    unsigned long lbase, lsize;
    mtrr_type ltype;
    switch (replace_reg) {
    case 7:
        // Too small for ARR7's 256 KiB unit, so the request goes on to the normal search.
        if (size < 0x40)
            break;
        [[fallthrough]];
    case 6: case 5: case 4: case 3: case 2: case 1: case 0:
        return replace_reg;
    }
    // Above 32 MiB only ARR7 reaches.
    if (size > 0x2000) {
        cyrix_get_arr(7, &lbase, &lsize, &ltype);
        return lsize == 0 ? 7 : -ENOSPC;
    }
    // The first seven are tried before ARR7, which stays free for large ranges as long as
    // possible.
    for (int i = 0; i < 7; i++) {
        cyrix_get_arr(i, &lbase, &lsize, &ltype);
        if (lsize == 0)
            return i;
    }
    cyrix_get_arr(7, &lbase, &lsize, &ltype);
    if (lsize == 0 && size >= 0x40)
        return 7;
    return -ENOSPC;
}

static void cyrix_prepare_set(void)
{
    if (cpu_has(&boot_cpu_data, X86_FEATURE_PGE)) {
        cyrix_cr4 = read_cr4();
        // Clearing PGE also flushes global TLB entries, which could otherwise keep using the old
        // type.
        write_cr4(cyrix_cr4 & ~X86_CR4_PGE);
    }
    // Caching is switched off before the flush, so that no new lines are filled in after it.
    write_cr0(read_cr0() | X86_CR0_CD);
    wbinvd();
}

static void cyrix_post_set(void)
{
    // Undoes cyrix_prepare_set in reverse order. CR4 is restored under the same feature test, as
    // the saved value exists only then.
    wbinvd();
    write_cr0(read_cr0() & ~X86_CR0_CD);
    if (cpu_has(&boot_cpu_data, X86_FEATURE_PGE))
        write_cr4(cyrix_cr4);
}

static void cyrix_set_arr(unsigned int reg, unsigned long base, unsigned long size, mtrr_type type)
{
    unsigned char arr = CX86_ARR_BASE + (reg << 1) + reg;
    if (reg >= 7)
        size >>= 6;
    size &= 0x7fff;
    unsigned char arr_size = 0;
    // The code is the bit length of the size: 16 pages give 5, which cyrix_get_arr turns back into
    // 1 << 4. Zero stays 0, which disables the range.
    for (; size; arr_size++, size >>= 1)
        ;
    unsigned char arr_type;
    if (reg < 7) {
        switch (type) {
        case MTRR_TYPE_UNCACHABLE: arr_type = 1; break;
        case MTRR_TYPE_WRCOMB: arr_type = 9; break;
        case MTRR_TYPE_WRTHROUGH: arr_type = 24; break;
        default: arr_type = 8; break;
        }
    } else {
        switch (type) {
        case MTRR_TYPE_UNCACHABLE: arr_type = 0; break;
        case MTRR_TYPE_WRCOMB: arr_type = 8; break;
        case MTRR_TYPE_WRTHROUGH: arr_type = 25; break;
        default: arr_type = 9; break;
        }
    }
    base <<= PAGE_SHIFT;

    cyrix_prepare_set();
    u8 ccr3 = getCx86(CX86_CCR3);
    setCx86(CX86_CCR3, (ccr3 & 0x0f) | 0x10);
    setCx86(arr + 0, ((unsigned char *)&base)[3]);
    setCx86(arr + 1, ((unsigned char *)&base)[2]);
    // Page alignment leaves the low nibble of this address byte zero, so the size code fits into
    // it.
    setCx86(arr + 2, (((unsigned char *)&base)[1]) | arr_size);
    setCx86(CX86_RCR_BASE + reg, arr_type);
    wbinvd();
    // Closed again only after the type byte is written, because that register also needs MAPEN.
    setCx86(CX86_CCR3, ccr3);
    cyrix_post_set();
}

// Kept for a complete table; the core copies no state on these processors.
static void cyrix_set_all(void)
{
}

const struct mtrr_ops cyrix_mtrr_ops = {
    .vendor = X86_VENDOR_CYRIX,
    .use_intel_if = 0,
    .set = cyrix_set_arr,
    .set_all = cyrix_set_all,
    .get = cyrix_get_arr,
    .get_free_region = cyrix_get_free_region,
    .validate_add_page = generic_validate_add_page,
    .have_wrcomb = positive_have_wrcomb,
};

void __init cyrix_init_mtrr(void)
{
    set_mtrr_ops(&cyrix_mtrr_ops);
}

}
