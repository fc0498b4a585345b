// Intel processors: hidden CPUID leaves, microcode revision, errata and the
// TLB and cache sizes.
#include <x86/tsc.h>
#include <x86/cpufeature.h>
#include <x86/cacheinfo.h>
#include <x86/msr.h>
#include <x86/uaccess.h>
#include <tovra/kernel.h>
#include <tovra/printk.h>
#include <tovra/string.h>
#include <tovra/sched_clock.h>
#include <tovra/export.h>

extern "C" {

// Corrects the CPUID level and the capability bits that the rest of the set-up relies on.
// init_intel runs it before its other steps for that reason.
void early_init_intel(struct cpuinfo_x86 *c)
{
    u64 misc_enable;

    // Firmware may hide the leaves above 2 for old operating systems.
    if (c->x86 > 6 || (c->x86 == 6 && c->x86_model >= 0xd)) {
        // The family and model test comes first because reading a register the processor does not
        // implement raises a fault.
        rdmsrl(MSR_IA32_MISC_ENABLE, misc_enable);
        if (misc_enable & MISC_ENABLE_LIMIT_CPUID) {
            misc_enable &= ~MISC_ENABLE_LIMIT_CPUID;
            wrmsrl(MSR_IA32_MISC_ENABLE, misc_enable);
            // Leaf 0 reports the true maximum only after the limit is lifted, and the capabilities
            // must be read again to take in the leaves now visible. With the old level,
            // intel_num_cpu_cores would stop below leaf 4 and answer 1.
            c->cpuid_level = (int)cpuid_eax(0);
            get_cpu_cap(c);
        }
    }
    if ((c->x86 == 0xf && c->x86_model >= 0x03) || (c->x86 == 0x6 && c->x86_model >= 0x0e))
        set_cpu_cap(c, X86_FEATURE_CONSTANT_TSC);

    if (c->x86 >= 6 && !cpu_has(c, X86_FEATURE_IA64)) {
        u32 a, b, cx, d, lo, hi;
        // The revision is latched by a CPUID 1 after clearing the register.
        wrmsr(MSR_IA32_UCODE_REV, 0, 0);
        // Run only for its side effect; the four outputs are not used.
        cpuid(1, &a, &b, &cx, &d);
        rdmsr(MSR_IA32_UCODE_REV, lo, hi);
        (void)lo;
        // The revision is in the upper half of the register. It must be stored before the Atom
        // check below, which compares it.
        c->microcode = hi;
    }
    // Large pages misbehave on early Atom steppings without a microcode fix.
    if (c->x86 == 6 && c->x86_model == 0x1c && c->x86_mask <= 2 && c->microcode < 0x20e) {
        printk(KERN_WARNING "Atom PSE erratum detected, BIOS microcode update recommended\n");
        clear_cpu_cap(c, X86_FEATURE_PSE);
    }
    // Changes only the alignment, not the CLFLUSH size. Since it tests for exactly 64, running it
    // again on the same record does not double the value twice.
    if (c->x86 == 15 && c->x86_cache_alignment == 64)
        c->x86_cache_alignment = 128;
    // Overrides the reported physical address width for signatures 0xf33 and 0xf34 only.
    if (c->x86 == 0xf && c->x86_model == 0x3 && (c->x86_mask == 0x3 || c->x86_mask == 0x4))
        c->x86_phys_bits = 36;
    // Bit 8 is the invariant TSC flag: the counter keeps one rate and does not stop in deep idle
    // states, so both capabilities are set.
    if (c->x86_power & (1 << 8)) {
        set_cpu_cap(c, X86_FEATURE_CONSTANT_TSC);
        set_cpu_cap(c, X86_FEATURE_NONSTOP_TSC);
        // The scheduler clock is not declared stable if something has already marked the TSC
        // unstable.
        if (!check_tsc_unstable())
            set_sched_clock_stable();
    }
    if (c->x86 == 6 && (c->x86_model == 0x27 || c->x86_model == 0x35))
        set_cpu_cap(c, X86_FEATURE_NONSTOP_TSC_S3);
    // Page attributes are broken on the older family 6 models.
    if (c->x86 == 6 && c->x86_model < 15)
        clear_cpu_cap(c, X86_FEATURE_PAT);
    if (c->x86 > 6 || (c->x86 == 6 && c->x86_model > 0xc)) {
        rdmsrl(MSR_IA32_MISC_ENABLE, misc_enable);
        // The two string capabilities are dropped through a call that takes no processor record,
        // so the change is not limited to c.
        if (!(misc_enable & MISC_ENABLE_FAST_STRING)) {
            printk(KERN_INFO "Disabled fast string operations\n");
            setup_clear_cpu_cap(X86_FEATURE_REP_GOOD);
            setup_clear_cpu_cap(X86_FEATURE_ERMS);
        }
    }
}

// Returns 1 for a Pentium Pro, family 6 model 1, with stepping 0 to 7, and 0 otherwise. It looks
// at the boot processor only and reads boot_cpu_data, which must be filled in before the call.
int ppro_with_ram_bug(void)
{
    const struct cpuinfo_x86 *c = &boot_cpu_data;
    if (c->x86_vendor == X86_VENDOR_INTEL && c->x86 == 6 && c->x86_model == 1 && c->x86_mask < 8) {
        printk(KERN_INFO "Pentium Pro with Errata#50 detected. Taking evasive action.\n");
        return 1;
    }
    return 0;
}

// Families 6 and 15 move strings slowly between buffers that differ in
// their 8-byte alignment: the bulk user copies unroll there. Not where the
// string moves have no such penalty: the enhanced string move says so, and
// a virtual processor's family tells nothing of the string moves of what
// runs it (a host's or an emulator's, fast on any alignment).
int intel_movsl_mask(const struct cpuinfo_x86 *c)
{
    if (c->x86 != 6 && c->x86 != 15)
        return 0;
    // Either capability alone is enough to give up the mask, so the capability bits must be final
    // before this is called.
    if (cpu_has(c, X86_FEATURE_ERMS) || cpu_has(c, X86_FEATURE_HYPERVISOR))
        return 0;
    // Covers the low three address bits, the offset within 8 bytes.
    return 7;
}

static void intel_workarounds(struct cpuinfo_x86 *c)
{
    // SYSENTER is unusable before the Pentium II model 3 stepping 3.
    if ((c->x86 << 8 | c->x86_model << 4 | c->x86_mask) < 0x633)
        clear_cpu_cap(c, X86_FEATURE_SEP);
    if (c->x86 == 15 && c->x86_model == 1 && c->x86_mask == 1) {
        u64 misc;
        rdmsrl(MSR_IA32_MISC_ENABLE, misc);
        // The bit turns prefetching off, so a clear bit means it is still running. If it is
        // already set, nothing is written or printed.
        if (!(misc & MISC_ENABLE_PREFETCH_OFF)) {
            printk(KERN_INFO "CPU: C0 stepping P4 Xeon detected.\n");
            printk(KERN_INFO "CPU: Disabling hardware prefetching (Errata 037)\n");
            wrmsrl(MSR_IA32_MISC_ENABLE, misc | MISC_ENABLE_PREFETCH_OFF);
        }
    }
    // The stepping is left out of the packed value because it is tested separately: family 5 model
    // 2 matches with steppings 0 to 5 and 0xb, but not with 0xc.
    if (cpu_has(&boot_cpu_data, X86_FEATURE_APIC) && (c->x86 << 8 | c->x86_model << 4) == 0x520 &&
        (c->x86_mask < 0x6 || c->x86_mask == 0xb))
        set_cpu_cap(c, X86_FEATURE_11AP);
    // The mask is one global for all processors. A zero result is not stored, so it does not undo
    // a mask set earlier.
    if (int mask = intel_movsl_mask(c))
        movsl_mask.mask = mask;
    // A zero cpu_index skips the warning, and the static flag keeps it to one message however many
    // processors match.
    if (c->cpu_index && c->x86 == 5 && c->x86_mask >= 1 && c->x86_mask <= 4 && c->x86_model <= 3) {
        static bool warned;
        if (!warned) {
            warned = true;
            printk(KERN_WARNING "WARNING: SMP operation may be unreliable"
                                "with B stepping processors.\n");
        }
    }
}

// Replaces the five virtualisation capabilities with what the VMX control registers allow. The
// caller checks for VMX first, since these registers exist only with it.
static void detect_vmx_virtcap(struct cpuinfo_x86 *c)
{
    u32 lo, hi, msr_ctl, msr_ctl2;
    // Cleared first so that a bit left over from earlier cannot survive when the registers do not
    // confirm it.
    clear_cpu_cap(c, X86_FEATURE_TPR_SHADOW);
    clear_cpu_cap(c, X86_FEATURE_VNMI);
    clear_cpu_cap(c, X86_FEATURE_FLEXPRIORITY);
    clear_cpu_cap(c, X86_FEATURE_EPT);
    clear_cpu_cap(c, X86_FEATURE_VPID);

    rdmsr(MSR_IA32_VMX_PROCBASED_CTLS, lo, hi);
    // The high half lists controls that may be set and the low half those that must be, so a
    // control counts as present if either half has its bit.
    msr_ctl = hi | lo;
    if (msr_ctl & (1u << 21))
        set_cpu_cap(c, X86_FEATURE_TPR_SHADOW);
    if (msr_ctl & (1u << 22))
        set_cpu_cap(c, X86_FEATURE_VNMI);
    // Bit 31 says that secondary controls exist; without it the second register must not be read.
    if (msr_ctl & (1u << 31)) {
        rdmsr(MSR_IA32_VMX_PROCBASED_CTLS2, lo, hi);
        msr_ctl2 = hi | lo;
        // Needs both virtualised APIC accesses, bit 0 here, and the TPR shadow, bit 21 of the
        // first register.
        if ((msr_ctl2 & 1) && (msr_ctl & (1u << 21)))
            set_cpu_cap(c, X86_FEATURE_FLEXPRIORITY);
        if (msr_ctl2 & (1u << 1))
            set_cpu_cap(c, X86_FEATURE_EPT);
        if (msr_ctl2 & (1u << 5))
            set_cpu_cap(c, X86_FEATURE_VPID);
    }
}

// Cores per package from the deterministic cache leaf.
static int intel_num_cpu_cores(struct cpuinfo_x86 *c)
{
    // A leaf above the reported maximum does not return its own data, so the answer falls back to
    // one core.
    if (c->cpuid_level < 4)
        return 1;
    u32 eax, ebx, ecx, edx;
    cpuid_count(4, 0, &eax, &ebx, &ecx, &edx);
    // A cache type of 0 means the leaf describes no cache. Otherwise bits 26 to 31 hold the count
    // less one: EAX 0x04000121 has type 1 and a field of 1, which gives 2.
    if (eax & 0x1f)
        return (int)(eax >> 26) + 1;
    return 1;
}

// Full set-up of one processor. The early step comes first because later ones read the CPUID level
// and capabilities it corrects; the cache step must precede the naming, which depends on the L2
// size.
void init_intel(struct cpuinfo_x86 *c)
{
    early_init_intel(c);
    intel_workarounds(c);
    detect_extended_topology(c);
    unsigned int l2 = init_intel_cacheinfo(c);

    if (c->cpuid_level > 9) {
        unsigned int eax = cpuid_eax(10);
        // Needs a version other than 0 in the low byte and at least two counters in the next:
        // 0x0202 passes, 0x0102 does not.
        if ((eax & 0xff) && (((eax >> 8) & 0xff) > 1))
            set_cpu_cap(c, X86_FEATURE_ARCH_PERFMON);
    }
    if (cpu_has(&boot_cpu_data, X86_FEATURE_XMM2))
        set_cpu_cap(c, X86_FEATURE_LFENCE_RDTSC);
    if (cpu_has(&boot_cpu_data, X86_FEATURE_DTS)) {
        u64 misc;
        rdmsrl(MSR_IA32_MISC_ENABLE, misc);
        // Both bits report that a facility is missing, so the capability is set when the bit is
        // clear.
        if (!(misc & MISC_ENABLE_BTS_UNAVAIL))
            set_cpu_cap(c, X86_FEATURE_BTS);
        if (!(misc & MISC_ENABLE_PEBS_UNAVAIL))
            set_cpu_cap(c, X86_FEATURE_PEBS);
    }
    if (c->x86 == 6 && cpu_has(c, X86_FEATURE_CLFLUSH) &&
        (c->x86_model == 29 || c->x86_model == 46 || c->x86_model == 47))
        set_cpu_cap(c, X86_FEATURE_CLFLUSH_MONITOR);

    // Names the brand string cannot give: the L2 size tells them apart.
    if (c->x86 == 6) {
        const char *p = nullptr;
        switch (c->x86_model) {
        case 5:
            if (l2 == 0)
                p = "Celeron (Covington)";
            else if (l2 == 256)
                p = "Mobile Pentium II (Dixon)";
            break;
        case 6:
            // The size is tested before the stepping, so a part with 128 KB of L2 is a Mendocino
            // even at stepping 0 or 5.
            if (l2 == 128)
                p = "Celeron (Mendocino)";
            else if (c->x86_mask == 0 || c->x86_mask == 5)
                p = "Celeron-A";
            break;
        case 8:
            if (l2 == 128)
                p = "Celeron (Coppermine)";
            break;
        default:
            break;
        }
        // A null pointer keeps the name already stored; otherwise it is overwritten.
        if (p)
            strcpy(c->x86_model_id, p);
    }
    if (c->x86 == 15)
        set_cpu_cap(c, X86_FEATURE_P4);
    if (c->x86 == 6)
        set_cpu_cap(c, X86_FEATURE_P3);

    // Leaf 4 and detect_ht are used only when the extended topology capability is not set, so they
    // do not replace its result.
    if (!cpu_has(c, X86_FEATURE_XTOPOLOGY)) {
        c->x86_max_cores = (u16)intel_num_cpu_cores(c);
        detect_ht(c);
    }
    if (cpu_has(c, X86_FEATURE_VMX))
        detect_vmx_virtcap(c);

    if (cpu_has(c, X86_FEATURE_EPB)) {
        u64 epb;
        rdmsrl(MSR_IA32_ENERGY_PERF_BIAS, epb);
        // Zero in the low four bits asks for full performance and is changed to 6, normal, with
        // the upper bits kept. The message is printed once, but the register is corrected on each
        // processor that needs it.
        if ((epb & 0xf) == 0) {
            static bool warned;
            if (!warned) {
                warned = true;
                printk(KERN_WARNING "ENERGY_PERF_BIAS: Set to 'normal', was 'performance'\n"
                                    "ENERGY_PERF_BIAS: View and update with x86_energy_perf_policy(8)\n");
            }
            epb = (epb & ~0xfULL) | 6;
            wrmsrl(MSR_IA32_ENERGY_PERF_BIAS, epb);
        }
    }
}

// Takes and returns a size in KB. A size other than 0 is passed through, even for model 11.
unsigned int intel_size_cache(struct cpuinfo_x86 *c, unsigned int size)
{
    // Tualatin reports no L2.
    if (c->x86 == 6 && c->x86_model == 11 && size == 0)
        size = 256;
    return size;
}

void intel_detect_tlb(struct cpuinfo_x86 *c)
{
    if (c->cpuid_level < 2)
        return;
    // The low byte of EAX says how many times leaf 2 must be run to collect the whole set of
    // descriptors; a count of 0 skips the loop.
    unsigned int passes = cpuid_eax(2) & 0xff;
    for (unsigned int i = 0; i < passes; i++) {
        u32 regs[4];
        cpuid(2, &regs[0], &regs[1], &regs[2], &regs[3]);
        intel_tlb_descriptors(regs);
    }
    // Reached only with leaf 2 present; on a lower level the early return leaves the shift as it
    // was.
    tlb_flushall_shift = intel_tlb_flushall_shift(c->x86, c->x86_model);
}

} // extern "C"
