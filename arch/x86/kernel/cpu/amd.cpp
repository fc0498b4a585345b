// AMD processors: core and node topology, errata of the K5 to family 0x16
// parts, the TLB sizes and the L2 size corrections.
#include <x86/tsc.h>
#include <x86/cpufeature.h>
#include <x86/cacheinfo.h>
#include <x86/msr.h>
#include <x86/irqflags.h>
#include <x86/io.h>
#include <x86/topology.h>
#include <x86/mmu.h>
#include <x86/pci_x86.h>
#include <tovra/pci_ids.h>
#include <tovra/kernel.h>
#include <tovra/bitops.h>
#include <tovra/bug.h>
#include <tovra/mm.h>
#include <tovra/mmzone.h>
#include <tovra/printk.h>
#include <tovra/string.h>
#include <tovra/smp.h>
#include <tovra/sched_clock.h>
#include <tovra/export.h>

// An erratum: its OS-visible-workaround ID, then model ranges
// family << 24 | start model << 16 | start stepping << 12 | end model << 4 |
// end stepping, ended by 0.
#define AMD_OSVW_ERRATUM(osvw_id, ...) { osvw_id, __VA_ARGS__, 0 }
// Packs one range into 32 bits: AMD_MODEL_RANGE(0x10, 0x2, 0x1, 0xff, 0xf) is 0x10021fff, which
// unpacks to family 0x10, start 0x021 and end 0xfff.
#define AMD_MODEL_RANGE(f, m_start, s_start, m_end, s_end) \
    (((f) << 24) | ((m_start) << 16) | ((s_start) << 12) | ((m_end) << 4) | (s_end))
#define AMD_MODEL_RANGE_FAMILY(range) (((range) >> 24) & 0xff)
// Start and end each come out as model << 4 | stepping, the form cpu_has_amd_erratum builds for
// the processor, so one comparison orders by model first and stepping second.
#define AMD_MODEL_RANGE_START(range) (((range) >> 12) & 0xfff)
#define AMD_MODEL_RANGE_END(range) ((range) & 0xfff)

extern "C" {

// The extern gives the table external linkage, which a const array at namespace scope would
// otherwise lack in C++.
extern const int amd_erratum_400[] = AMD_OSVW_ERRATUM(1, AMD_MODEL_RANGE(0xf, 0x41, 0x2, 0xff, 0xf),
                                               AMD_MODEL_RANGE(0x10, 0x2, 0x1, 0xff, 0xf));
extern const int amd_erratum_383[] = AMD_OSVW_ERRATUM(3, AMD_MODEL_RANGE(0x10, 0, 0, 0xff, 0xf));

// The MSR reads answer for the CPU that executes them, so cpu must describe the running processor.
static bool cpu_has_amd_erratum(const struct cpuinfo_x86 *cpu, const int *erratum)
{
    // Steps past the ID, so that erratum points at the first range for the loop below.
    int osvw_id = *erratum++;
    // The firmware's list of fixed errata answers first where it covers the ID.
    if (osvw_id >= 0 && osvw_id < 65536 && cpu_has(cpu, X86_FEATURE_OSVW)) {
        u64 osvw_len;
        rdmsrl(MSR_AMD64_OSVW_ID_LENGTH, osvw_len);
        if ((u64)osvw_id < osvw_len) {
            u64 osvw_bits;
            // Each status register holds 64 IDs: the upper bits of the ID select the register and
            // the low six the bit, so ID 3 is bit 3 of the first one. A clear bit returns false at
            // once; the model ranges are not consulted, whatever the family.
            rdmsrl(MSR_AMD64_OSVW_STATUS + (osvw_id >> 6), osvw_bits);
            return osvw_bits & (1ULL << (osvw_id & 0x3f));
        }
    }
    // Model 2 stepping 1 gives 0x21, the first value inside the family 0x10 range of
    // amd_erratum_400; stepping 0 gives 0x20 and falls just below it.
    u32 ms = (u32)cpu->x86_model << 4 | cpu->x86_mask;
    for (u32 range; (range = (u32)*erratum++) != 0;) {
        if (cpu->x86 == AMD_MODEL_RANGE_FAMILY(range) && ms >= AMD_MODEL_RANGE_START(range) &&
            ms <= AMD_MODEL_RANGE_END(range))
            return true;
    }
    return false;
}

// The target of the K6 stepping B timing loop.
void vide(void)
{
    // The empty asm counts as a side effect, so the compiler cannot treat the function as doing
    // nothing and drop the calls to it.
    asm volatile("" ::: "memory");
}

// init_amd calls this for family 4; family 5 goes to init_amd_k6.
static void init_amd_k5(struct cpuinfo_x86 *c)
{
    // Models 9 and 10 map a configuration register at port 0xfffc; when
    // firmware left it enabled (bit 31), its key switches it off.
    if (c->x86_model == 9 || c->x86_model == 10) {
        if (inl(0xfffc) & 0x80000000)
            outl(0xcb, 0xfffc);
    }
}

// Writes the K6 write-allocation register with the caches written back.
static void k6_write_whcr(u32 l, u32 h)
{
    // Interrupts stay off from the write-back to the register write, so no handler can dirty the
    // caches again in between.
    unsigned long flags;
    local_irq_save(flags);
    wbinvd();
    wrmsr(MSR_K6_WHCR, l, h);
    local_irq_restore(flags);
}

static void init_amd_k6(struct cpuinfo_x86 *c)
{
    u32 l, h;
    // Pages to megabytes: with 4 KB pages the shift is 8, so 65536 pages make 256. Only the memory
    // of node 0 is counted.
    int mbytes = (int)(NODE_DATA(0)->node_present_pages >> (20 - PAGE_SHIFT));

    if (c->x86_model < 6) {
        if (c->x86_model == 0) {
            clear_cpu_cap(c, X86_FEATURE_APIC);
            set_cpu_cap(c, X86_FEATURE_PGE);
        }
        return;
    }
    if (c->x86_model == 6 && c->x86_mask == 1) {
        const int K6_BUG_LOOP = 1000000;
        void (*f_vide)(void) = vide;
        // No newline here: one of the two KERN_CONT messages below ends the line once the loop has
        // been timed.
        printk(KERN_INFO "AMD K6 stepping B detected - ");
        u64 d = rdtsc();
        for (int n = 0; n < K6_BUG_LOOP; n++) {
            // Makes the compiler assume the pointer changes on each turn, so the call stays
            // indirect and is neither resolved to vide nor inlined; the loop times exactly that
            // call.
            asm volatile("" : "+r"(f_vide));
            f_vide();
        }
        u64 d2 = rdtsc();
        // The limit is an average of 20 cycles a turn, 20 million for the whole loop.
        if (d2 - d > 20 * (u64)K6_BUG_LOOP)
            printk(KERN_CONT "system stability may be impaired when more than 32 MB are used.\n");
        else
            printk(KERN_CONT "probably OK (after B9730xxxx).\n");
    }
    if (c->x86_model < 8 || (c->x86_model == 8 && c->x86_mask < 8)) {
        // The old layout counts 4 MB units in seven bits from bit 1, so 127 units, or 508 MB, is
        // the most it holds.
        if (mbytes > 508)
            mbytes = 508;
        rdmsr(MSR_K6_WHCR, l, h);
        // A low half that is not zero means the register is already set up, and it is left alone.
        // Otherwise 256 MB gives 64 units and l = 0x81.
        if ((l & 0x0000ffff) == 0) {
            l = (1 << 0) | ((u32)(mbytes / 4) << 1);
            k6_write_whcr(l, h);
            printk(KERN_INFO "Enabling old style K6 write allocation for %d Mb\n", mbytes);
        }
        return;
    }
    if ((c->x86_model == 8 && c->x86_mask > 7) || c->x86_model == 9 || c->x86_model == 13) {
        // The new layout has ten bits for the count, from bit 22: at most 1023 units of 4 MB, or
        // 4092 MB. For 256 MB l becomes 0x10010000.
        if (mbytes > 4092)
            mbytes = 4092;
        rdmsr(MSR_K6_WHCR, l, h);
        if ((l & 0xffff0000) == 0) {
            l = ((u32)(mbytes >> 2) << 22) | (1 << 16);
            k6_write_whcr(l, h);
            printk(KERN_INFO "Enabling new style K6 write allocation for %d Mb\n", mbytes);
        }
    }
}

static void amd_k7_smp_check(struct cpuinfo_x86 *c)
{
    // The boot CPU is the reference, and a single CPU needs no check.
    if (!c->cpu_index)
        return;
    if ((c->x86_model == 6 && (c->x86_mask == 0 || c->x86_mask == 1)) ||
        (c->x86_model == 7 && c->x86_mask == 0))
        return;
    if ((c->x86_model == 6 && c->x86_mask >= 2) || (c->x86_model == 7 && c->x86_mask >= 1) ||
        c->x86_model > 7) {
        // The flag is looked up in the boot CPU's data, not in c. Models below 6 match neither
        // test and go on to the warning.
        if (cpu_has(&boot_cpu_data, X86_FEATURE_MP))
            return;
    }
    // The warning appears once for the machine, while the taint is added for each CPU that gets
    // this far.
    static bool warned;
    if (!warned) {
        warned = true;
        WARN(1, "WARNING: This combination of AMD processors is not suitable for SMP.\n");
    }
    add_taint(TAINT_UNSAFE_SMP, LOCKDEP_NOW_UNRELIABLE);
}

static void init_amd_k7(struct cpuinfo_x86 *c)
{
    u32 l, h;
    // Some firmware leaves SSE of the Athlon XP and later switched off.
    if (c->x86_model >= 6 && c->x86_model <= 10 && !cpu_has(c, X86_FEATURE_XMM)) {
        printk(KERN_INFO "Enabling disabled K7/SSE Support.\n");
        rdmsr(MSR_K7_HWCR, l, h);
        // SSE is off while this bit is set. The flag in c does not follow the register, so it is
        // set by hand after the write.
        l &= ~0x00008000;
        wrmsr(MSR_K7_HWCR, l, h);
        set_cpu_cap(c, X86_FEATURE_XMM);
    }
    // The clock-control setting of old firmware hangs the processor in
    // power saving.
    if ((c->x86_model == 8 && c->x86_mask >= 1) || c->x86_model > 8) {
        rdmsr(MSR_K7_CLK_CTL, l, h);
        // Only the top 12 bits are compared and replaced: 0x60031234 becomes 0x20031234.
        if ((l & 0xfff00000) != 0x20000000) {
            printk(KERN_INFO "CPU: CLK_CTL MSR was %x. Reprogramming to %x\n", l,
                   ((l & 0x000fffff) | 0x20000000));
            wrmsr(MSR_K7_CLK_CTL, (l & 0x000fffff) | 0x20000000, h);
        }
    }
    set_cpu_cap(c, X86_FEATURE_K7);
    amd_k7_smp_check(c);
}

// Cores, nodes and compute units of the package from the topology leaves.
static void amd_get_topology(struct cpuinfo_x86 *c)
{
    u32 nodes, cores_per_cu = 1;
    u8 node_id;
    int cpu = smp_processor_id();

    // Refines what amd_detect_cmp has just stored. With neither source present it returns early,
    // and the core ID and the cache ID keep their package-wide values.
    if (cpu_has(&boot_cpu_data, X86_FEATURE_TOPOEXT)) {
        u32 eax, ebx, ecx, edx;
        cpuid(0x8000001e, &eax, &ebx, &ecx, &edx);
        nodes = ((ecx >> 8) & 7) + 1;
        node_id = ecx & 7;
        smp_num_siblings = (int)((ebx >> 8) & 3) + 1;
        c->compute_unit_id = ebx & 0xff;
        // The field holds the cores of a compute unit less one, so 1 means two cores to a unit and
        // two siblings.
        cores_per_cu += (ebx >> 8) & 3;
    } else if (cpu_has(c, X86_FEATURE_NODEID_MSR)) {
        u64 value;
        rdmsrl(MSR_FAM10H_NODE_ID, value);
        nodes = (u32)((value >> 3) & 7) + 1;
        node_id = value & 7;
    } else {
        return;
    }
    if (nodes > 1) {
        set_cpu_cap(c, X86_FEATURE_AMD_DCM);
        // With 16 cores, 2 nodes and 2 cores to a unit, a node has 8 cores and 4 units: core 11
        // becomes 3 and unit 5 becomes 1. The cache ID changes from package to node number.
        u32 cores_per_node = c->x86_max_cores / nodes;
        u32 cus_per_node = cores_per_node / cores_per_cu;
        per_cpu(cpu_llc_id, cpu) = node_id;
        // Inconsistent counts can make either quotient zero, and a remainder by zero would trap.
        if (cores_per_node)
            c->cpu_core_id %= cores_per_node;
        if (cus_per_node)
            c->compute_unit_id %= cus_per_node;
    }
}

static void amd_detect_cmp(struct cpuinfo_x86 *c)
{
    unsigned int bits = c->x86_coreid_bits;
    int cpu = smp_processor_id();
    // The low bits of the initial APIC ID number the core and the rest the package: with 4 bits,
    // 0x13 is core 3 of package 1. The width comes from early_init_amd, which must have run
    // before.
    c->cpu_core_id = c->initial_apicid & ((1u << bits) - 1);
    c->phys_proc_id = c->initial_apicid >> bits;
    per_cpu(cpu_llc_id, cpu) = c->phys_proc_id;
    amd_get_topology(c);
}

u16 amd_get_nb_id(int cpu)
{
    // The node number where amd_get_topology found several nodes in a package, else the package
    // number.
    return per_cpu(cpu_llc_id, cpu);
}
EXPORT_SYMBOL_GPL(amd_get_nb_id);

// init_amd calls this as well, so each step has to bear being repeated on the same CPU.
void early_init_amd(struct cpuinfo_x86 *c)
{
    if (c->extended_cpuid_level >= 0x80000008) {
        u32 ecx = cpuid_ecx(0x80000008);
        c->x86_max_cores = (u16)((ecx & 0xff) + 1);
        unsigned int bits = (ecx >> 12) & 0xf;
        // Without a width from the processor, takes the smallest that can number the cores: 6
        // cores need 3 bits, a single core none.
        if (bits == 0) {
            while ((1u << bits) < c->x86_max_cores)
                bits++;
        }
        c->x86_coreid_bits = (u8)bits;
    }
    if (c->x86_power & (1 << 8)) {
        set_cpu_cap(c, X86_FEATURE_CONSTANT_TSC);
        set_cpu_cap(c, X86_FEATURE_NONSTOP_TSC);
        if (!check_tsc_unstable())
            set_sched_clock_stable();
    }
    if (c->x86 == 5)
        if (c->x86_model == 13 || c->x86_model == 9 || (c->x86_model == 8 && c->x86_mask >= 8))
            set_cpu_cap(c, X86_FEATURE_K6_MTRR);
    // The northbridge says whether APIC IDs are extended. An absent
    // function reads all ones, which is no northbridge's answer.
    if (c == &boot_cpu_data && cpu_has(c, X86_FEATURE_APIC) && c->x86 >= 0xf &&
        early_pci_allowed() && (read_pci_config(0, 24, 0, 0) & 0xffff) == PCI_VENDOR_ID_AMD) {
        // Both bits have to be set; one alone does not count as extended.
        const u32 both = (1 << 17) | (1 << 18);
        if ((read_pci_config(0, 24, 0, 0x68) & both) == both)
            set_cpu_cap(c, X86_FEATURE_EXTD_APICID);
    }
    if (c->x86 == 0x16 && c->x86_model <= 0xf) {
        u64 val;
        rdmsrl(MSR_AMD64_LS_CFG, val);
        if (!(val & (1ULL << 15)))
            wrmsrl(MSR_AMD64_LS_CFG, val | (1ULL << 15));
    }
}

void bsp_init_amd(struct cpuinfo_x86 *c)
{
    // Relies on early_init_amd having set the constant TSC flag. A clear bit 24 only brings the
    // warning; the register is not changed.
    if (cpu_has(c, X86_FEATURE_CONSTANT_TSC) &&
        (c->x86 > 0x10 || (c->x86 == 0x10 && c->x86_model >= 0x2))) {
        u64 val;
        rdmsrl(MSR_K7_HWCR, val);
        if (!(val & (1ULL << 24)))
            printk(KERN_WARNING "[Firmware Bug]: TSC doesn't count with P0 frequency!\n");
    }
    if (c->x86 == 0x15) {
        // Shared mappings keep the L1 instruction cache's aliasing bits.
        u32 edx = cpuid_edx(0x80000005);
        u32 assoc = edx >> 16 & 0xff;
        // A zero associativity is not a cache geometry: leave mappings
        // unaligned rather than divide by it.
        if (assoc) {
            // The size of one way, from a cache size in KB: 64 KB in 2 ways gives 32768, and the
            // mask becomes 0x7000 with 4 KB pages, the index bits above the page offset.
            unsigned long upperbit = ((unsigned long)(edx >> 24) << 10) / assoc;
            va_align.mask = (upperbit - 1) & PAGE_MASK;
            va_align.flags = ALIGN_VA_32 | ALIGN_VA_64;
        }
    }
}

void init_amd(struct cpuinfo_x86 *c)
{
    if (c->x86 == 0xf) {
        u64 value;
        rdmsrl(MSR_K7_HWCR, value);
        if (!(value & (1ULL << 6)))
            wrmsrl(MSR_K7_HWCR, value | (1ULL << 6));
    }
    // Supplies the core count and the APIC ID width that amd_detect_cmp uses further down.
    early_init_amd(c);
    // Bit 31 of the first word is 3DNow! here, not the pending-break flag.
    clear_cpu_cap(c, 0 * 32 + 31);

    switch (c->x86) {
    case 4: init_amd_k5(c); break;
    case 5: init_amd_k6(c); break;
    case 6: init_amd_k7(c); break;
    default: break;
    }
    // Machine checks of the K5 and K6 are not the architectural ones.
    if (c->x86 < 6)
        clear_cpu_cap(c, X86_FEATURE_MCE);
    else
        set_cpu_cap(c, X86_FEATURE_FXSAVE_LEAK);
    if (!c->x86_model_id[0] && c->x86 == 0xf)
        strcpy(c->x86_model_id, "Hammer");

    if (c->x86 == 0x15 && c->x86_model >= 0x10 && c->x86_model <= 0x1f &&
        !cpu_has(c, X86_FEATURE_TOPOEXT)) {
        u64 val;
        // A register that faults on reading skips the whole attempt. The value is read back after
        // the write because the bit may not stick, and the flag is set only if it did. This has to
        // precede amd_detect_cmp, whose topology source depends on the flag.
        if (!rdmsrl_safe(MSR_AMD64_CPUID_EXT_FEAT, &val)) {
            wrmsrl(MSR_AMD64_CPUID_EXT_FEAT, val | (1ULL << 54));
            rdmsrl(MSR_AMD64_CPUID_EXT_FEAT, val);
            if (val & (1ULL << 54)) {
                set_cpu_cap(c, X86_FEATURE_TOPOEXT);
                printk(KERN_INFO "[Firmware Info]: CPU: Re-enabling disabled Topology Extensions Support\n");
            }
        }
    }
    if (c->x86 == 0x15 && c->x86_model >= 0x02 && c->x86_model < 0x20) {
        u64 val;
        // Written only while all four bits are clear; a single one already set leaves the register
        // as it is.
        if (!rdmsrl_safe(MSR_AMD64_IC_CFG, &val) && !(val & 0x1e))
            wrmsrl(MSR_AMD64_IC_CFG, val | 0x1e);
    }
    cpu_detect_cache_sizes(c);
    // The same level test guards the ID width in early_init_amd, so the APIC ID is split only when
    // that width was read.
    if (c->extended_cpuid_level >= 0x80000008)
        amd_detect_cmp(c);
    detect_ht(c);
    init_amd_cacheinfo(c);

    if (c->x86 >= 0xf)
        set_cpu_cap(c, X86_FEATURE_K8);
    if (cpu_has(&boot_cpu_data, X86_FEATURE_XMM2))
        set_cpu_cap(c, X86_FEATURE_MFENCE_RDTSC);
    if (c->x86 > 0x11)
        set_cpu_cap(c, X86_FEATURE_ARAT);
    if (c->x86 == 0x10) {
        u64 val;
        if (!rdmsrl_safe(MSR_F10H_DECFG, &val))
            wrmsrl(MSR_F10H_DECFG, val | (1ULL << 10));
        rdmsrl(MSR_AMD64_BU_CFG2, val);
        wrmsrl(MSR_AMD64_BU_CFG2, val & ~(1ULL << 24));
        if (cpu_has_amd_erratum(c, amd_erratum_383))
            set_cpu_cap(c, X86_BUG_AMD_TLB_MMATCH);
    }
    if (cpu_has_amd_erratum(c, amd_erratum_400))
        set_cpu_cap(c, X86_BUG_AMD_APIC_C1E);

    u32 lo, hi;
    // A failed read leaves the microcode field untouched.
    if (!rdmsr_safe(MSR_IA32_UCODE_REV, &lo, &hi))
        c->microcode = lo;
}

unsigned int amd_size_cache(struct cpuinfo_x86 *c, unsigned int size)
{
    // Duron rev A0 and the early Athlon steppings report their L2 wrongly.
    if (c->x86 == 6) {
        if (c->x86_model == 3 && c->x86_mask == 0)
            size = 64;
        if (c->x86_model == 4 && (c->x86_mask == 0 || c->x86_mask == 1))
            size = 256;
    }
    return size;
}

void cpu_detect_tlb_amd(struct cpuinfo_x86 *c)
{
    u32 ebx, eax, ecx, edx;
    // Entry counts in the second-level leaf are 12 bits wide with the associativity above them:
    // 0x4200 is 512 entries. The first-level leaf has 8-bit counts, hence the narrower mask for
    // family 0xf.
    u16 mask = 0xfff;
    if (c->x86 < 0xf || c->extended_cpuid_level < 0x80000006)
        return;
    cpuid(0x80000006, &eax, &ebx, &ecx, &edx);
    tlb_lld_4k = (ebx >> 16) & mask;
    tlb_lli_4k = ebx & mask;
    // The K8 lists its large-page TLB only in the first level.
    if (c->x86 == 0xf) {
        cpuid(0x80000005, &eax, &ebx, &ecx, &edx);
        mask = 0xff;
    }
    // Here eax is from the second-level leaf, or from the first-level one on family 0xf. A zero
    // count means no large-page entries are listed there, and the first-level count is taken
    // instead.
    if (!((eax >> 16) & mask))
        tlb_lld_2m = (cpuid_eax(0x80000005) >> 16) & 0xff;
    else
        tlb_lld_2m = (eax >> 16) & mask;
    // A 4 MB page takes two 2 MB entries, so 1024 entries hold 512 such pages.
    tlb_lld_4m = tlb_lld_2m >> 1;
    if (!(eax & mask)) {
        // These models get a fixed count instead of the first-level one when the second level
        // lists none.
        if (c->x86 == 0x15 && c->x86_model <= 0x1f)
            tlb_lli_2m = 1024;
        else
            tlb_lli_2m = cpuid_eax(0x80000005) & 0xff;
    } else {
        tlb_lli_2m = eax & mask;
    }
    tlb_lli_4m = tlb_lli_2m >> 1;
    tlb_flushall_shift = 6;
}

} // extern "C"
