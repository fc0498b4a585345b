// The architectural registers: the boot CPU's state read once, changes and
// copies made with caches off and the registers disabled, the reads the core
// and /proc/mtrr make.
#include "mtrr.h"
#include <x86/cpufeature.h>
#include <x86/pat.h>
#include <x86/msr.h>
#include <x86/processor.h>
#include <x86/processor-flags.h>
#include <x86/irqflags.h>
#include <x86/tlbflush.h>
#include <tovra/atomic.h>
#include <tovra/bug.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/preempt.h>
#include <tovra/printk.h>
#include <tovra/smp.h>
#include <tovra/spinlock.h>

extern "C" {
// One register covers eight sub-ranges, so these 1 + 2 + 8 registers describe 88 of them, in
// address order from 0 up to 1 MiB. The loops over the table stop at an entry whose ranges is
// zero, so the empty last entry has to stay.
const struct fixed_range_block fixed_range_blocks[] = {
    { MSR_MTRRfix64K_00000, 1 },
    { MSR_MTRRfix16K_80000, 2 },
    { MSR_MTRRfix4K_C0000, 8 },
    {},
};
// Which parts some CPU had different from the boot CPU (MTRR_CHANGE_MASK_*).
atomic_t smp_changes_mask;
// One cache-disable sequence at a time; the saved values below are shared.
DEFINE_RAW_SPINLOCK(set_atomicity_lock);
// Filled by prepare_set and used by post_set, which is why the lock is held from the one to the
// other. set_mtrr_state may edit deftype_lo in between.
unsigned long cr4;
u32 deftype_lo, deftype_hi;
}

extern "C" {

// SYSCFG[MtrrFixDramModEn] exposes extra bits in the fixed registers that
// must not be copied between CPUs.
static void k8_check_syscfg_dram_mod_en(void)
{
    if (boot_cpu_data.x86_vendor != X86_VENDOR_AMD || boot_cpu_data.x86 < 0xf)
        return;
    u32 lo, hi;
    rdmsr(MSR_K8_SYSCFG, lo, hi);
    if (lo & K8_MTRRFIXRANGE_DRAM_MODIFY) {
        printk(KERN_ERR "[Firmware Warn]: MTRR: CPU %u: SYSCFG[MtrrFixDramModEn] not cleared by BIOS, clearing this bit\n",
               smp_processor_id());
        lo &= ~K8_MTRRFIXRANGE_DRAM_MODIFY;
        mtrr_wrmsr(MSR_K8_SYSCFG, lo, hi);
    }
}

static void get_fixed_ranges(mtrr_type *frs)
{
    // A type is one byte, so the two 32-bit halves of a register fill eight consecutive entries
    // and p moves on by two words per register. print_fixed_ranges relies on this order.
    u32 *p = (u32 *)frs;
    // This comes before the first read: with the bit still set, the extra bits would land in the
    // saved types and later be written to other CPUs.
    k8_check_syscfg_dram_mod_en();
    for (const fixed_range_block *b = fixed_range_blocks; b->ranges; b++)
        for (int i = 0; i < b->ranges; i++, p += 2)
            rdmsr(b->base_msr + i, p[0], p[1]);
}

static void print_fixed_last(unsigned int base, unsigned int end, mtrr_type type)
{
    printk(KERN_DEBUG "  %05X-%05X %s\n", base, end - 1, mtrr_attrib_to_str(type));
}

// Runs of equal type as one line each.
static void print_fixed_ranges(void)
{
    unsigned int run_base = 0, run_end = 0;
    int run_type = -1;
    for (int i = 0; i < MTRR_NUM_FIXED_RANGES; i++) {
        unsigned int base, step;
        if (i < 8) {
            base = i << 16;
            step = 1 << 16;
        } else if (i < 24) {
            // Index 8 starts at 0x80000 and index 23 at 0x80000 + 15 * 0x4000 = 0xBC000, so this
            // group ends where the 4 KiB group begins.
            base = 0x80000 + ((i - 8) << 14);
            step = 1 << 14;
        } else {
            base = 0xC0000 + ((i - 24) << 12);
            step = 1 << 12;
        }
        int t = mtrr_state.fixed_ranges[i];
        if (t != run_type) {
            if (run_type >= 0)
                print_fixed_last(run_base, run_end, (mtrr_type)run_type);
            run_base = base;
            run_type = t;
        }
        run_end = base + step;
    }
    print_fixed_last(run_base, run_end, (mtrr_type)run_type);
}

static void print_mtrr_state(void)
{
    printk(KERN_DEBUG "MTRR default type: %s\n", mtrr_attrib_to_str(mtrr_state.def_type));
    if (mtrr_state.have_fixed) {
        printk(KERN_DEBUG "MTRR fixed ranges %sabled:\n", (mtrr_state.enabled & 1) ? "en" : "dis");
        print_fixed_ranges();
    }
    printk(KERN_DEBUG "MTRR variable ranges %sabled:\n", (mtrr_state.enabled & 2) ? "en" : "dis");
    // Hex digits needed above the low 32 address bits, rounded up. With 36 physical bits the
    // lowest set bit of size_or_mask is 24, and (24 - 20 + 3) / 4 gives 1 digit; 40 bits give 2.
    int high_width = (__builtin_ctzll(size_or_mask) - 20 + 3) / 4;
    for (unsigned int i = 0; i < num_var_ranges; i++) {
        const struct mtrr_var_range &r = mtrr_state.var_ranges[i];
        if (r.mask_lo & (1 << 11))
            printk(KERN_DEBUG "  %u base %0*X%05X000 mask %0*X%05X000 %s\n", i, high_width,
                   r.base_hi, r.base_lo >> 12, high_width, r.mask_hi, r.mask_lo >> 12,
                   mtrr_attrib_to_str(r.base_lo & 0xff));
        else
            printk(KERN_DEBUG "  %u disabled\n", i);
    }
    if (mtrr_tom2)
        printk(KERN_DEBUG "TOM2: %016llx aka %lldM\n", mtrr_tom2, mtrr_tom2 >> 20);
}

// Caches off and flushed, the registers disabled: a change is then seen by
// no access half done. Interrupts are off; returns holding the lock.
static void prepare_set(void)
{
    raw_spin_lock(&set_atomicity_lock);
    // CD stops new cache fills before the flush; the other way round, lines could be loaded again
    // after wbinvd.
    write_cr0(read_cr0() | X86_CR0_CD);
    wbinvd();
    if (cpu_has(&boot_cpu_data, X86_FEATURE_PGE)) {
        cr4 = read_cr4();
        // Global pages survive an ordinary TLB flush. Turning PGE off drops them too, so no
        // translation with an old memory type stays behind.
        write_cr4(cr4 & ~X86_CR4_PGE);
    }
    __flush_tlb();
    rdmsr(MSR_MTRRdefType, deftype_lo, deftype_hi);
    // 0xcff covers the default type and both enable bits. Clearing them makes memory uncachable
    // until post_set, so a half-written base and mask pair cannot take effect.
    mtrr_wrmsr(MSR_MTRRdefType, deftype_lo & ~0xcff, deftype_hi);
    wbinvd();
}

static void post_set(void)
{
    // The registers come back on before caching does, so caching resumes with the final types in
    // force. cr4 is restored while the lock is still held, since the next CPU overwrites the saved
    // value.
    __flush_tlb();
    mtrr_wrmsr(MSR_MTRRdefType, deftype_lo, deftype_hi);
    write_cr0(read_cr0() & ~X86_CR0_CD);
    if (cpu_has(&boot_cpu_data, X86_FEATURE_PGE))
        write_cr4(cr4);
    raw_spin_unlock(&set_atomicity_lock);
}

static bool set_fixed_range(int msr, const u32 *words)
{
    u32 lo, hi;
    rdmsr(msr, lo, hi);
    if (lo == words[0] && hi == words[1])
        return false;
    mtrr_wrmsr(msr, words[0], words[1]);
    return true;
}

static bool set_fixed_ranges(const mtrr_type *frs)
{
    const u32 *p = (const u32 *)frs;
    // The |= below calls set_fixed_range for each register even after a difference was found; a
    // short-circuiting || would leave the rest unwritten.
    bool changed = false;
    k8_check_syscfg_dram_mod_en();
    for (const fixed_range_block *b = fixed_range_blocks; b->ranges; b++)
        for (int i = 0; i < b->ranges; i++, p += 2)
            changed |= set_fixed_range(b->base_msr + i, p);
    return changed;
}

// Rewrites the halves of one register pair that differ from the saved ones
// in the bits that mean something.
static bool set_mtrr_var_ranges(unsigned int index, const struct mtrr_var_range *vr)
{
    u32 lo, hi;
    // The address bits above 32 that this CPU implements: with 36 physical bits size_and_mask is
    // 0xf00000 and this becomes 0xf.
    u32 high_bits = (u32)(size_and_mask >> (32 - 12));
    bool changed = false;
    rdmsr(MTRRphysBase_MSR(index), lo, hi);
    if ((vr->base_lo & 0xfffff0ffUL) != (lo & 0xfffff0ffUL) ||
        (vr->base_hi & high_bits) != (hi & high_bits)) {
        mtrr_wrmsr(MTRRphysBase_MSR(index), vr->base_lo, vr->base_hi);
        changed = true;
    }
    rdmsr(MTRRphysMask_MSR(index), lo, hi);
    // Bit 11, the valid bit, takes part in the comparison, so a register enabled on one CPU and
    // disabled on another counts as different.
    if ((vr->mask_lo & 0xfffff800UL) != (lo & 0xfffff800UL) ||
        (vr->mask_hi & high_bits) != (hi & high_bits)) {
        mtrr_wrmsr(MTRRphysMask_MSR(index), vr->mask_lo, vr->mask_hi);
        changed = true;
    }
    return changed;
}

static unsigned long set_mtrr_state(void)
{
    // Runs between prepare_set and post_set, while the registers are disabled. The result tells
    // generic_set_all which groups had to be corrected on this CPU.
    unsigned long change_mask = 0;
    for (unsigned int i = 0; i < num_var_ranges; i++)
        if (set_mtrr_var_ranges(i, &mtrr_state.var_ranges[i]))
            change_mask |= MTRR_CHANGE_MASK_VARIABLE;
    if (mtrr_state.have_fixed && set_fixed_ranges(mtrr_state.fixed_ranges))
        change_mask |= MTRR_CHANGE_MASK_FIXED;
    // post_set writes back what prepare_set saved: make that the state's.
    if ((deftype_lo & 0xff) != mtrr_state.def_type ||
        ((deftype_lo & 0xc00) >> 10) != mtrr_state.enabled) {
        // Write-back as default (6) with both enable bits set gives 6 | 3 << 10 = 0xc06. The other
        // bits keep what this CPU had.
        deftype_lo = (deftype_lo & ~0xcffUL) | mtrr_state.def_type | (mtrr_state.enabled << 10);
        change_mask |= MTRR_CHANGE_MASK_DEFTYPE;
    }
    return change_mask;
}

static void generic_set_all(void)
{
    unsigned long flags;
    local_irq_save(flags);
    prepare_set();
    unsigned long mask = set_mtrr_state();
    // The page-attribute table is set in the same cache-off window, so memory types from both
    // sources change together.
    pat_init();
    post_set();
    local_irq_restore(flags);
    atomic_or((int)mask, &smp_changes_mask);
}

static void generic_set_mtrr(unsigned int reg, unsigned long base, unsigned long size, mtrr_type type)
{
    // The saved state is updated along with the register, so a CPU that later runs generic_set_all
    // gets this change as well. base and size are in pages.
    struct mtrr_var_range *vr = &mtrr_state.var_ranges[reg];
    unsigned long flags;
    local_irq_save(flags);
    prepare_set();
    if (size == 0) {
        // Clearing the valid bit is enough; the base stays.
        mtrr_wrmsr(MTRRphysMask_MSR(reg), 0, 0);
        *vr = {};
    } else {
        // 256 MiB of write-combining at 3 GiB is base 0xC0000, size 0x10000, type 1: base_lo
        // becomes 0xC0000001 and mask_lo 0xF0000800, and with 36 physical bits mask_hi is 0xf. The
        // negated size works as a mask because the size is a power of two.
        vr->base_lo = base << 12 | type;
        vr->base_hi = (u32)((base & size_and_mask) >> (32 - 12));
        vr->mask_lo = -size << 12 | 0x800;
        vr->mask_hi = (u32)((-(u64)size & size_and_mask) >> (32 - 12));
        mtrr_wrmsr(MTRRphysBase_MSR(reg), vr->base_lo, vr->base_hi);
        mtrr_wrmsr(MTRRphysMask_MSR(reg), vr->mask_lo, vr->mask_hi);
    }
    post_set();
    local_irq_restore(flags);
}

static void generic_get_mtrr(unsigned int reg, unsigned long *base, unsigned long *size, mtrr_type *type)
{
    u32 mask_lo, mask_hi, base_lo, base_hi;
    // The base and mask must come from the same CPU, so the task may not migrate between the
    // reads.
    preempt_disable();
    rdmsr(MTRRphysMask_MSR(reg), mask_lo, mask_hi);
    if (!(mask_lo & 0x800)) {
        *base = 0;
        *size = 0;
        *type = 0;
        preempt_enable();
        return;
    }
    rdmsr(MTRRphysBase_MSR(reg), base_lo, base_hi);
    u64 t = (u64)mask_hi << 20 | mask_lo >> 12;
    // Setting the bits beyond the physical width lets negation yield the size. For t = 0xff0000
    // with 36 physical bits, the mask ends in ffff0000 and the size is 0x10000 pages. With t zero,
    // the size is the whole physical address space.
    u64 mask = t | size_or_mask;
    if (t) {
        // Every bit from the highest one set upwards.
        u64 ext = t | ~((1ULL << (63 - __builtin_clzll(t))) - 1);
        // If t is 0xf0000 where 0xff0000 was due, the plain mask would give 0xf10000 pages;
        // filling upwards from bit 19 gives 0x10000. The repair goes into the returned size, and
        // the register is not rewritten.
        if (ext != mask) {
            printk(KERN_WARNING "mtrr: your BIOS has configured an incorrect mask, fixing it.\n");
            add_taint(TAINT_FIRMWARE_WORKAROUND, LOCKDEP_STILL_OK);
            mask = ext;
        }
    }
    *size = (unsigned long)-mask;
    *base = base_hi << 20 | base_lo >> 12;
    *type = base_lo & 0xff;
    preempt_enable();
}

static int generic_have_wrcomb(void)
{
    return (native_read_msr(MSR_MTRRcap) & MTRR_CAP_WC) != 0;
}


const struct mtrr_ops generic_mtrr_ops = {
    .vendor = 0,
    .use_intel_if = 1,
    .set = generic_set_mtrr,
    .set_all = generic_set_all,
    .get = generic_get_mtrr,
    .get_free_region = generic_get_free_region,
    .validate_add_page = generic_validate_add_page,
    .have_wrcomb = generic_have_wrcomb,
};

// A rejected write is logged instead of faulting; callers are not told and carry on.
void mtrr_wrmsr(unsigned int msr, unsigned int a, unsigned int b)
{
    if (wrmsr_safe(msr, a, b) < 0)
        printk(KERN_ERR "MTRR: CPU %u: Writing MSR %x to %x:%x failed\n",
               smp_processor_id(), msr, a, b);
}

void fill_mtrr_var_range(unsigned int index, u32 base_lo, u32 base_hi, u32 mask_lo, u32 mask_hi)
{
    // Touches the saved state alone; the registers follow when set_all runs.
    struct mtrr_var_range *vr = &mtrr_state.var_ranges[index];
    vr->base_lo = base_lo;
    vr->base_hi = base_hi;
    vr->mask_lo = mask_lo;
    vr->mask_hi = mask_hi;
}

// AMD's top-of-memory-2 makes [4 GiB, TOM2) write-back whatever the
// registers say.
bool __init amd_special_default_mtrr(void)
{
    if (boot_cpu_data.x86_vendor != X86_VENDOR_AMD || boot_cpu_data.x86 < 0xf)
        return false;
    u32 lo, hi;
    if (rdmsr_safe(MSR_K8_SYSCFG, &lo, &hi) < 0)
        return false;
    return (lo & K8_MTRR_RDMEM_WRMEM_MASK) == K8_MTRR_RDMEM_WRMEM_MASK;
}

// num_var_ranges must be set before this runs, as it bounds the loop that reads the register
// pairs.
void __init get_mtrr_state(void)
{
    u32 lo = (u32)native_read_msr(MSR_MTRRcap);
    mtrr_state.have_fixed = (lo >> 8) & 1;
    for (unsigned int i = 0; i < num_var_ranges; i++) {
        struct mtrr_var_range *vr = &mtrr_state.var_ranges[i];
        rdmsr(MTRRphysBase_MSR(i), vr->base_lo, vr->base_hi);
        rdmsr(MTRRphysMask_MSR(i), vr->mask_lo, vr->mask_hi);
    }
    if (mtrr_state.have_fixed)
        get_fixed_ranges(mtrr_state.fixed_ranges);
    lo = (u32)native_read_msr(MSR_MTRRdefType);
    mtrr_state.def_type = lo & 0xff;
    mtrr_state.enabled = (lo & 0xc00) >> 10;
    if (amd_special_default_mtrr()) {
        u32 low, high;
        rdmsr(MSR_K8_TOP_MEM2, low, high);
        // The low 23 bits are masked off, leaving 8 MiB steps: high 1 and low 0x30000000 give
        // 0x130000000, which is printed as 4864M.
        mtrr_tom2 = ((u64)high << 32 | low) & 0xffffff800000ULL;
    }
    print_mtrr_state();
    mtrr_state_set = 1;

    unsigned long flags;
    local_irq_save(flags);
    prepare_set();
    pat_init();
    post_set();
    local_irq_restore(flags);
}

void __init mtrr_state_warn(void)
{
    unsigned long mask = atomic_read(&smp_changes_mask);
    if (!mask)
        return;
    if (mask & MTRR_CHANGE_MASK_FIXED)
        printk(KERN_WARNING "mtrr: your CPUs had inconsistent fixed MTRR settings\n");
    if (mask & MTRR_CHANGE_MASK_VARIABLE)
        printk(KERN_WARNING "mtrr: your CPUs had inconsistent variable MTRR settings\n");
    if (mask & MTRR_CHANGE_MASK_DEFTYPE)
        printk(KERN_WARNING "mtrr: your CPUs had inconsistent MTRRdefType settings\n");
    printk(KERN_INFO "mtrr: probably your BIOS does not setup all CPUs.\n");
    printk(KERN_INFO "mtrr: corrected configuration.\n");
}

void mtrr_save_fixed_ranges(void *info)
{
    // Reads the CPU it runs on and overwrites the saved fixed ranges, so whichever CPU is chosen
    // becomes the model for later copies.
    if (cpu_has(&boot_cpu_data, X86_FEATURE_MTRR))
        get_fixed_ranges(mtrr_state.fixed_ranges);
}

int generic_get_free_region(unsigned long base, unsigned long size, int replace_reg)
{
    // A replace_reg of zero or more is the one register the new range encloses and is reused in
    // place; -1 and -2 fall through to the search for an empty one.
    if (replace_reg >= 0 && (unsigned int)replace_reg < num_var_ranges)
        return replace_reg;
    for (unsigned int i = 0; i < num_var_ranges; i++) {
        unsigned long lbase, lsize;
        mtrr_type ltype;
        mtrr_if->get(i, &lbase, &lsize, &ltype);
        if (lsize == 0)
            return i;
    }
    return -ENOSPC;
}

int generic_validate_add_page(unsigned long base, unsigned long size, unsigned int type)
{
    const struct cpuinfo_x86 &c = boot_cpu_data;
    // Early Pentium Pro steppings hang on some ranges.
    if (c.x86_vendor == X86_VENDOR_INTEL && c.x86 == 6 && c.x86_model == 1 &&
        c.x86_mask <= 7 && mtrr_if == &generic_mtrr_ops) {
        // base counts pages, so 4 MiB alignment means that its low ten bits are zero.
        if (base & ((1 << (22 - 12)) - 1)) {
            printk(KERN_WARNING "mtrr: base(0x%lx000) is not 4 MiB aligned\n", base);
            return -EINVAL;
        }
        if (!(base + size < 0x70000 || base > 0x7003f) &&
            (type == MTRR_TYPE_WRCOMB || type == MTRR_TYPE_WRBACK)) {
            printk(KERN_WARNING "mtrr: writable mtrr between 0x70000000 and 0x7003FFFF may hang the CPU.\n");
            return -EINVAL;
        }
    }
    // A power of two, aligned to itself.
    unsigned long lbase = base, last = base + size - 1;
    // Base 0x100 with size 0x100 ends at 0x1ff; eight shifts turn both ends into 1 and it passes.
    // Size 0x200 ends at 0x2ff, giving 1 against 2, and is refused. Zero size at base zero passes
    // here and is refused later in mtrr_add_page.
    while (!(lbase & 1) && (last & 1)) {
        lbase >>= 1;
        last >>= 1;
    }
    if (lbase != last) {
        printk(KERN_WARNING "mtrr: base(0x%lx000) is not aligned on a size(0x%lx000) boundary\n",
               base, size);
        return -EINVAL;
    }
    return 0;
}

int positive_have_wrcomb(void) { return 1; }

}
