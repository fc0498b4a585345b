// Identification of the processor: the record every capability test reads.
#include <x86/microcode.h>
#include <x86/mce.h>
#include <x86/mtrr.h>
#include <x86/vdso.h>
#include <x86/ldt.h>
#include <tovra/mm.h>
#include <tovra/delay.h>
#include <x86/cpufeature.h>
#include <x86/hypervisor.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/printk.h>
#include <tovra/string.h>
#include <tovra/bug.h>
#include <tovra/kstrtox.h>
#include <x86/process.h>
#include <x86/msr.h>
#include <x86/pat.h>
#include <x86/irqflags.h>
#include <x86/processor-flags.h>
#include <tovra/bitops.h>
#include <x86/i387.h>
#include <tovra/sched.h>
#include <tovra/cpumask.h>
#include <tovra/smp.h>
#include <tovra/percpu.h>
#include <x86/desc.h>
#include <x86/debugreg.h>
#include <x86/setup_percpu.h>
#include <x86/apic.h>
#include <x86/processor-flags.h>
#include <x86/irqflags.h>
#include <x86/nmi.h>
#include <x86/alternative.h>
#include <tovra/mm.h>
#include <x86/mmu_context.h>
#include <tovra/utsname.h>

extern "C" {

const struct cpu_dev default_cpu = {
    .c_vendor = "Unknown", .c_x86_vendor = X86_VENDOR_UNKNOWN,
};
const struct cpu_dev *this_cpu = &default_cpu;
u32 cpu_caps_set[NCAPINTS + NBUGINTS];
int cachesize_override = -1;
int disable_x86_serial_nr = 1;
int show_msr;

// The package id as the current APIC driver derives it.
static int phys_pkg_id(int initial_apicid, int index_msb)
{
    return apic->phys_pkg_id(initial_apicid, index_msb);
}

static bool flag_is_changeable_p(u32 flag)
{
    u32 f1, f2;
    asm volatile("pushfl\n\tpushfl\n\tpopl %0\n\tmovl %0,%1\n\txorl %2,%0\n\t"
                 "pushl %0\n\tpopfl\n\tpushfl\n\tpopl %0\n\tpopfl"
                 : "=&r"(f1), "=&r"(f2) : "ir"(flag));
    return ((f1 ^ f2) & flag) != 0;
}

int have_cpuid_p(void)
{
    return flag_is_changeable_p(1u << 21);
}

void cpu_detect(struct cpuinfo_x86 *c)
{
    u32 a, b, cx, d;
    cpuid_count(0, 0, &a, &b, &cx, &d);
    c->cpuid_level = (int)a;
    x86_store_vendor_id(c, b, cx, d);
    c->x86 = 4;
    if (c->cpuid_level >= 1) {
        u32 eax1, ebx1, ecx1, edx1;
        cpuid_count(1, 0, &eax1, &ebx1, &ecx1, &edx1);
        x86_decode_signature(c, eax1, ebx1, edx1);
    }
}

void get_cpu_vendor(struct cpuinfo_x86 *c)
{
    static bool reported;
    int i = x86_find_vendor_dev(c->x86_vendor_id);
    if (i >= 0) {
        this_cpu = cpu_devs[i];
        c->x86_vendor = (u8)this_cpu->c_x86_vendor;
        return;
    }
    if (!reported) {
        reported = true;
        printk(KERN_ERR "CPU: vendor_id '%s' unknown, using generic init.\n"
                        "CPU: Your system may be unstable.\n", c->x86_vendor_id);
    }
    c->x86_vendor = X86_VENDOR_UNKNOWN;
    this_cpu = &default_cpu;
}

struct cpuid_bit {
    u16 feature;
    u8 reg;
    u8 bit;
    u32 level;
    u32 sub_leaf;
};

static const struct cpuid_bit cpuid_bits[] = {
    {7 * 32 + 7, 0, 0, 6, 0}, {7 * 32 + 0, 0, 1, 6, 0}, {7 * 32 + 1, 0, 2, 6, 0},
    {7 * 32 + 5, 0, 4, 6, 0}, {7 * 32 + 6, 0, 6, 6, 0}, {3 * 32 + 28, 1, 0, 6, 0},
    {7 * 32 + 3, 1, 3, 6, 0}, {7 * 32 + 4, 0, 0, 0xd, 1},
    {7 * 32 + 8, 2, 7, 0x80000007, 0}, {7 * 32 + 2, 2, 9, 0x80000007, 0},
    {7 * 32 + 9, 2, 11, 0x80000007, 0},
    {8 * 32 + 5, 2, 0, 0x8000000a, 0}, {8 * 32 + 6, 2, 1, 0x8000000a, 0},
    {8 * 32 + 7, 2, 2, 0x8000000a, 0}, {8 * 32 + 8, 2, 3, 0x8000000a, 0},
    {8 * 32 + 9, 2, 4, 0x8000000a, 0}, {8 * 32 + 10, 2, 5, 0x8000000a, 0},
    {8 * 32 + 11, 2, 6, 0x8000000a, 0}, {8 * 32 + 12, 2, 7, 0x8000000a, 0},
    {8 * 32 + 13, 2, 10, 0x8000000a, 0}, {8 * 32 + 14, 2, 12, 0x8000000a, 0},
    {0, 0, 0, 0, 0},
};

static void init_scattered_cpuid_features(struct cpuinfo_x86 *c)
{
    for (const struct cpuid_bit *cb = cpuid_bits; cb->feature; cb++) {
        u32 r[4], max_level, b, cx, d;
        cpuid_count(cb->level & 0xffff0000, 0, &max_level, &b, &cx, &d);
        if (max_level < cb->level || max_level > (cb->level | 0xffff))
            continue;
        cpuid_count(cb->level, cb->sub_leaf, &r[0], &r[3], &r[1], &r[2]);
        if (r[cb->reg] & (1u << cb->bit))
            set_cpu_cap(c, cb->feature);
    }
}

void get_cpu_cap(struct cpuinfo_x86 *c)
{
    u32 a, b, cx, d;
    if (c->cpuid_level >= 1) {
        cpuid_count(1, 0, &a, &b, &cx, &d);
        c->x86_capability[0] = d;
        c->x86_capability[4] = cx;
    }
    if (c->cpuid_level >= 7) {
        cpuid_count(7, 0, &a, &b, &cx, &d);
        c->x86_capability[9] = b;
    }
    cpuid_count(0x80000000, 0, &a, &b, &cx, &d);
    c->extended_cpuid_level = a;
    u32 xlvl = a;
    if ((xlvl & 0xffff0000) == 0x80000000) {
        if (xlvl >= 0x80000001) {
            cpuid_count(0x80000001, 0, &a, &b, &cx, &d);
            c->x86_capability[1] = d;
            c->x86_capability[6] = cx;
        }
    }
    if (c->extended_cpuid_level >= 0x80000008) {
        cpuid_count(0x80000008, 0, &a, &b, &cx, &d);
        c->x86_virt_bits = (a >> 8) & 0xff;
        c->x86_phys_bits = a & 0xff;
    }
    // Without the address-size leaf (or with a width below 32 reported) the
    // width is PAE's. Whether RAM above 4 GiB is really reachable is tried
    // on that RAM when the memory map is built.
    if (c->extended_cpuid_level < 0x80000008 || c->x86_phys_bits < 32)
        c->x86_phys_bits = 36;
    if (c->extended_cpuid_level >= 0x80000007) {
        cpuid_count(0x80000007, 0, &a, &b, &cx, &d);
        c->x86_power = (int)d;
    }
    init_scattered_cpuid_features(c);
}

void cpu_detect_cache_sizes(struct cpuinfo_x86 *c)
{
    u32 a, b, ecx, edx;
    unsigned int n = c->extended_cpuid_level;
    if (n >= 0x80000005) {
        cpuid(0x80000005, &a, &b, &ecx, &edx);
        c->x86_cache_size = (int)((ecx >> 24) + (edx >> 24));
    }
    if (n < 0x80000006)
        return;
    cpuid(0x80000006, &a, &b, &ecx, &edx);
    unsigned int l2size = ecx >> 16;
    if (this_cpu->legacy_cache_size)
        l2size = this_cpu->legacy_cache_size(c, l2size);
    if (cachesize_override != -1)
        l2size = (unsigned int)cachesize_override;
    if (l2size == 0)
        return;
    c->x86_cache_size = (int)l2size;
}

void detect_ht(struct cpuinfo_x86 *c)
{
    static bool printed;
    int index_msb, core_bits;
    u32 eax, ebx, ecx, edx;

    if (!cpu_has(c, X86_FEATURE_HT))
        return;
    if (cpu_has(c, X86_FEATURE_CMP_LEGACY))
        goto out;
    if (cpu_has(c, X86_FEATURE_XTOPOLOGY))
        return;
    cpuid(1, &eax, &ebx, &ecx, &edx);
    smp_num_siblings = (int)((ebx & 0xff0000) >> 16);
    if (smp_num_siblings == 1) {
        static bool ht_reported;
        if (!ht_reported) {
            ht_reported = true;
            printk(KERN_INFO "CPU0: Hyper-Threading is disabled\n");
        }
        goto out;
    }
    if (smp_num_siblings < 1)
        goto out;
    index_msb = get_count_order((unsigned int)smp_num_siblings);
    c->phys_proc_id = (u16)phys_pkg_id(c->initial_apicid, index_msb);
    smp_num_siblings = smp_num_siblings / (c->x86_max_cores ? c->x86_max_cores : 1);
    index_msb = get_count_order((unsigned int)smp_num_siblings);
    core_bits = get_count_order(c->x86_max_cores);
    c->cpu_core_id = (u16)(phys_pkg_id(c->initial_apicid, index_msb) & ((1 << core_bits) - 1));
out:
    if (!printed && (c->x86_max_cores * smp_num_siblings) > 1) {
        printed = true;
        printk(KERN_INFO "CPU: Physical Processor ID: %d\n", c->phys_proc_id);
        printk(KERN_INFO "CPU: Processor Core ID: %d\n", c->cpu_core_id);
    }
}

void detect_extended_topology(struct cpuinfo_x86 *c)
{
    static bool printed;
    u32 eax, ebx, ecx, edx, sub_index;
    unsigned int ht_mask_width, core_plus_mask_width, core_select_mask, core_level_siblings;

    if (c->cpuid_level < 0xb)
        return;
    cpuid_count(0xb, 0, &eax, &ebx, &ecx, &edx);
    // The leaf is valid only with a thread level first.
    if (ebx == 0 || ((ecx >> 8) & 0xff) != 1)
        return;
    set_cpu_cap(c, X86_FEATURE_XTOPOLOGY);
    c->initial_apicid = (u16)edx;
    core_level_siblings = ebx & 0xffff;
    smp_num_siblings = (int)core_level_siblings;
    core_plus_mask_width = ht_mask_width = eax & 0x1f;
    // Bounded: the levels end with type 0, or at the core level.
    for (sub_index = 1; sub_index < 32; sub_index++) {
        cpuid_count(0xb, sub_index, &eax, &ebx, &ecx, &edx);
        unsigned int type = (ecx >> 8) & 0xff;
        if (type == 2) {
            core_level_siblings = ebx & 0xffff;
            core_plus_mask_width = eax & 0x1f;
            break;
        }
        if (type == 0)
            break;
    }
    core_select_mask = (~(~0u << core_plus_mask_width)) >> ht_mask_width;
    c->cpu_core_id = (u16)(phys_pkg_id(c->initial_apicid, (int)ht_mask_width) & core_select_mask);
    c->phys_proc_id = (u16)phys_pkg_id(c->initial_apicid, (int)core_plus_mask_width);
    c->apicid = (u16)phys_pkg_id(c->initial_apicid, 0);
    c->x86_max_cores = (u16)(smp_num_siblings ? core_level_siblings / smp_num_siblings : 1);
    if (!printed) {
        printed = true;
        printk(KERN_INFO "CPU: Physical Processor ID: %d\n", c->phys_proc_id);
        if (c->x86_max_cores > 1)
            printk(KERN_INFO "CPU: Processor Core ID: %d\n", c->cpu_core_id);
    }
}

void cpu_detect_tlb(struct cpuinfo_x86 *c)
{
    if (this_cpu->c_detect_tlb)
        this_cpu->c_detect_tlb(c);
    printk(KERN_INFO "Last level iTLB entries: 4KB %d, 2MB %d, 4MB %d\n"
                     "Last level dTLB entries: 4KB %d, 2MB %d, 4MB %d, 1GB %d\n"
                     "tlb_flushall_shift: %d\n",
           tlb_lli_4k, tlb_lli_2m, tlb_lli_4m, tlb_lld_4k, tlb_lld_2m, tlb_lld_4m, tlb_lld_1g,
           tlb_flushall_shift);
}

// One RDRAND; false when the processor had no value ready.
static bool rdrand_long(unsigned long *v)
{
    bool ok;
    asm volatile("rdrand %0; setc %1" : "=r"(*v), "=qm"(ok) : : "cc");
    return ok;
}

// A processor whose RDRAND keeps failing loses the capability.
void x86_init_rdrand(struct cpuinfo_x86 *c)
{
    const int RESEED_LOOP = 16384;
    if (!cpu_has(c, X86_FEATURE_RDRAND))
        return;
    int good = 0;
    for (int i = 0; i < RESEED_LOOP; i++) {
        unsigned long tmp;
        for (int tries = 0; tries < 10; tries++) {     // a draw may be briefly unavailable
            if (rdrand_long(&tmp)) {
                good++;
                break;
            }
        }
    }
    if (good != RESEED_LOOP)
        clear_cpu_cap(c, X86_FEATURE_RDRAND);
}

// The processor serial number is a privacy hazard: off unless asked for.
static void squash_the_stupid_serial_number(struct cpuinfo_x86 *c)
{
    if (!cpu_has(c, X86_FEATURE_PN) || !disable_x86_serial_nr)
        return;
    u32 lo, hi;
    rdmsr(MSR_IA32_BBL_CR_CTL, lo, hi);
    lo |= 0x200000;
    wrmsr(MSR_IA32_BBL_CR_CTL, lo, hi);
    printk(KERN_NOTICE "CPU serial number disabled.\n");
    clear_cpu_cap(c, X86_FEATURE_PN);
    // The serial-number leaf is gone: the highest leaf went down.
    c->cpuid_level = (int)cpuid_eax(0);
}

static void setup_smep(struct cpuinfo_x86 *c)
{
    if (cpu_has(c, X86_FEATURE_SMEP))
        set_in_cr4(X86_CR4_SMEP);
}

static void setup_smap(struct cpuinfo_x86 *c)
{
    if (cpu_has(c, X86_FEATURE_SMAP))
        set_in_cr4(X86_CR4_SMAP);
}

// MSR ranges the "show_msr=" dump walks: [min, max).
struct msr_range {
    unsigned int min;
    unsigned int max;
};

extern const struct msr_range msr_range_array[] = {
    {0x00000000, 0x00000418},
    {0xc0000000, 0xc000040b},
    {0xc0010000, 0xc0010142},
    {0xc0011000, 0xc001103b},
};

void print_cpu_msr(struct cpuinfo_x86 *c)
{
    if (c->cpu_index >= show_msr)
        return;
    for (const struct msr_range &r : msr_range_array) {
        for (unsigned int index = r.min; index < r.max; index++) {
            u64 val;
            if (rdmsrl_safe(index, &val))
                continue;
            printk(KERN_INFO " MSR%08x: %016llx\n", index, (unsigned long long)val);
        }
    }
}

static void identify_cpu_without_cpuid(struct cpuinfo_x86 *c)
{
    c->x86 = flag_is_changeable_p(1u << 18) ? 4 : 3;
    for (int i = 0; i < X86_VENDOR_NUM && cpu_devs[i]; i++) {
        if (!cpu_devs[i]->c_identify)
            continue;
        c->x86_vendor_id[0] = '\0';
        cpu_devs[i]->c_identify(c);
        if (c->x86_vendor_id[0]) {
            get_cpu_vendor(c);
            break;
        }
    }
}

static void apply_forced_caps(struct cpuinfo_x86 *c)
{
    for (int i = 0; i < NCAPINTS + NBUGINTS; i++) {
        c->x86_capability[i] &= ~cpu_caps_cleared[i];
        c->x86_capability[i] |= cpu_caps_set[i];
    }
}

static void reset_cpuinfo(struct cpuinfo_x86 *c)
{
    c->x86_clflush_size = 32;
    c->x86_phys_bits = 32;
    c->x86_virt_bits = 32;
    c->x86_cache_alignment = 32;
    memset(c->x86_capability, 0, sizeof(c->x86_capability));
    c->extended_cpuid_level = 0;
}

static void __init early_identify_cpu(struct cpuinfo_x86 *c)
{
    reset_cpuinfo(c);
    if (!have_cpuid_p())
        identify_cpu_without_cpuid(c);
    if (!have_cpuid_p())
        return;
    cpu_detect(c);
    get_cpu_vendor(c);
    get_cpu_cap(c);
    fpu_detect(c);
    if (this_cpu->c_early_init)
        this_cpu->c_early_init(c);
    c->cpu_index = 0;
    filter_cpuid_features(c, false);
    if (this_cpu->c_bsp_init)
        this_cpu->c_bsp_init(c);
    set_cpu_cap(c, X86_FEATURE_ALWAYS);
    cpu_caps_set[X86_FEATURE_ALWAYS / 32] |= 1u << (X86_FEATURE_ALWAYS % 32);
}

void __init early_cpu_init(void)
{
    early_identify_cpu(&boot_cpu_data);
}

void identify_cpu(struct cpuinfo_x86 *c)
{
    c->loops_per_jiffy = loops_per_jiffy;
    c->x86_cache_size = -1;
    c->x86_vendor = X86_VENDOR_UNKNOWN;
    c->x86_model = c->x86_mask = 0;
    c->x86_vendor_id[0] = '\0';
    c->x86_model_id[0] = '\0';
    c->x86_max_cores = 1;
    c->x86_coreid_bits = 0;
    c->cpuid_level = -1;
    reset_cpuinfo(c);

    if (!have_cpuid_p())
        identify_cpu_without_cpuid(c);
    if (have_cpuid_p()) {
        cpu_detect(c);
        get_cpu_vendor(c);
        get_cpu_cap(c);
        if (c->cpuid_level >= 1) {
            u32 a, b, cx, d;
            cpuid_count(1, 0, &a, &b, &cx, &d);
            c->initial_apicid = (b >> 24) & 0xff;
            c->apicid = (u16)phys_pkg_id(c->initial_apicid, 0);
            c->phys_proc_id = c->initial_apicid;
        }
    }
    if (c->extended_cpuid_level >= 0x80000004) {
        u32 brand[12];
        for (u32 i = 0; i < 3; i++)
            cpuid_count(0x80000002 + i, 0, &brand[i * 4], &brand[i * 4 + 1], &brand[i * 4 + 2],
                        &brand[i * 4 + 3]);
        x86_store_model_id(c, brand);
    }
    clear_cpu_cap(c, X86_FEATURE_NOPL);
    if (this_cpu->c_identify)
        this_cpu->c_identify(c);
    apply_forced_caps(c);
    if (this_cpu->c_init)
        this_cpu->c_init(c);
    squash_the_stupid_serial_number(c);
    setup_smep(c);
    // Kernel code never runs with user-memory access opened.
    BUG_ON(arch_local_save_flags() & X86_EFLAGS_AC);
    setup_smap(c);
    filter_cpuid_features(c, true);
    x86_model_name_fallback(c, this_cpu);
    init_hypervisor(c);
    x86_init_rdrand(c);
    apply_forced_caps(c);
    if (c != &boot_cpu_data) {
        for (int i = 0; i < NCAPINTS; i++)
            boot_cpu_data.x86_capability[i] &= c->x86_capability[i];
        for (int i = NCAPINTS; i < NCAPINTS + NBUGINTS; i++)
            c->x86_capability[i] |= boot_cpu_data.x86_capability[i];
    }
    mcheck_cpu_init(c);
    select_idle_routine(c);
}

void print_cpu_info(struct cpuinfo_x86 *c)
{
    char line[160];
    x86_format_cpu_info(c, c->x86_vendor < X86_VENDOR_NUM ? this_cpu : nullptr, line, sizeof(line));
    printk(KERN_CONT "%s", line);
    print_cpu_msr(c);
}

void identify_secondary_cpu(struct cpuinfo_x86 *c)
{
    BUG_ON(c == &boot_cpu_data);
    identify_cpu(c);
    enable_sep_cpu();
    mtrr_ap_init();
    // Also where no MTRR code runs: the table must never stay the firmware's.
    pat_init();
}

bool __static_cpu_has_safe(u16 bit)
{
    return cpu_has(&boot_cpu_data, bit);
}

void __init identify_boot_cpu(void)
{
    identify_cpu(&boot_cpu_data);
    // The erratum-400 idle mask is a static bitmap: nothing to allocate.
    sysenter_setup();
    enable_sep_cpu();
    cpu_detect_tlb(&boot_cpu_data);
}

// The original Pentium's divider gets 4195835 / 3145727 wrong in the fifth
// digit: x - (x / y) * y is then far from 0.
static void __init check_fpu(void)
{
    static const u64 x = 0x4150017ec0000000ULL;    // 4195835.0
    static const u64 y = 0x4147ffff80000000ULL;    // 3145727.0
    s32 fdiv_bug;
    if (!cpu_has(&boot_cpu_data, X86_FEATURE_FPU))
        return;
    kernel_fpu_begin();
    asm volatile("fninit\n\t"
                 "fldl %1\n\t"
                 "fdivl %2\n\t"
                 "fmull %2\n\t"
                 "fldl %1\n\t"
                 "fsubp %%st, %%st(1)\n\t"
                 "fistpl %0\n\t"
                 "fwait\n\t"
                 "fninit"
                 : "=m"(fdiv_bug)
                 : "m"(x), "m"(y));
    kernel_fpu_end();
    if (fdiv_bug) {
        set_cpu_cap(&boot_cpu_data, X86_BUG_FDIV);
        printk(KERN_WARNING "Hmm, FPU with FDIV bug\n");
    }
}

void __init check_bugs(void)
{
    identify_boot_cpu();
    if (boot_cpu_data.x86 < 4)
        panic("Kernel requires i486+ for 'invlpg' and other features");
    init_utsname()->machine[1] = (char)('0' + (boot_cpu_data.x86 > 6 ? 6 : boot_cpu_data.x86));
    alternative_instructions();
    check_fpu();
}

static int __init setup_disablecpuid(char *arg)
{
    unsigned int bit;
    if (!x86_parse_clearcpuid(arg, &bit))
        return 0;
    setup_clear_cpu_cap(bit);
    return 1;
}
__setup("clearcpuid=", setup_disablecpuid);

static int __init x86_noclflush_setup(char *s) { setup_clear_cpu_cap(X86_FEATURE_CLFLUSH); return 1; }
__setup("noclflush", x86_noclflush_setup);
static int __init setup_disable_smap(char *s) { setup_clear_cpu_cap(X86_FEATURE_SMAP); return 1; }
__setup("nosmap", setup_disable_smap);
static int __init setup_disable_smep(char *s) { setup_clear_cpu_cap(X86_FEATURE_SMEP); return 1; }
__setup("nosmep", setup_disable_smep);
static int __init x86_serial_nr_setup(char *s) { disable_x86_serial_nr = 0; return 1; }
__setup("serialnumber", x86_serial_nr_setup);
static int __init x86_sep_setup(char *s) { setup_clear_cpu_cap(X86_FEATURE_SEP); return 1; }
__setup("nosep", x86_sep_setup);
static int __init x86_fxsr_setup(char *s)
{
    setup_clear_cpu_cap(X86_FEATURE_FXSR);
    setup_clear_cpu_cap(X86_FEATURE_XMM);
    return 1;
}
__setup("nofxsr", x86_fxsr_setup);
static int __init cachesize_setup(char *str)
{
    get_option(&str, &cachesize_override);
    return 1;
}
__setup("cachesize=", cachesize_setup);
static int __init x86_xsaveopt_setup(char *s) { setup_clear_cpu_cap(X86_FEATURE_XSAVEOPT); return 1; }
__setup("noxsaveopt", x86_xsaveopt_setup);
static int __init x86_xsave_setup(char *s)
{
    // "noxsaveopt" is its own option.
    if (*s)
        return 0;
    setup_clear_cpu_cap(X86_FEATURE_XSAVE);
    setup_clear_cpu_cap(X86_FEATURE_XSAVEOPT);
    setup_clear_cpu_cap(X86_FEATURE_AVX);
    setup_clear_cpu_cap(X86_FEATURE_AVX2);
    return 1;
}
__setup("noxsave", x86_xsave_setup);
static int __init x86_rdrand_setup(char *s) { setup_clear_cpu_cap(X86_FEATURE_RDRAND); return 1; }
__setup("nordrand", x86_rdrand_setup);
static int __init setup_show_msr(char *arg)
{
    int num;
    if (get_option(&arg, &num) && num > 0)
        show_msr = num;
    return 1;
}
__setup("show_msr=", setup_show_msr);

} // extern "C"

// Per-CPU base set-up: descriptor tables, task-state segment, debug
// registers.

extern "C" {
cpumask_var_t cpu_initialized_mask;

// fs reaches the CPU's per-CPU area through the selector's descriptor in
// the CPU's own table; the kernel leaves gs to user space.
void load_percpu_segment(int cpu)
{
    (void)cpu;
    asm volatile("movl %0, %%fs" : : "r"(__KERNEL_PERCPU) : "memory");
    asm volatile("movl %0, %%gs" : : "r"(0) : "memory");
}

void switch_to_new_gdt(int cpu)
{
    struct desc_ptr gdt_descr = { GDT_SIZE - 1, (unsigned long)per_cpu(gdt_page, cpu).gdt };
    load_gdt(&gdt_descr);
    // The segment registers keep the old table's descriptors until
    // reloaded.
    load_percpu_segment(cpu);
}

// Breakpoints of a previous kernel or the firmware must not fire here.
static void clear_all_debug_regs(void)
{
    for (int i = 0; i < 8; i++) {
        // Registers 4 and 5 alias 6 and 7 or fault.
        if (i == 4 || i == 5)
            continue;
        set_debugreg(0, i);
    }
}

void cpu_init(void)
{
    int cpu = smp_processor_id();
    struct task_struct *curr = current;
    struct tss_struct *t = &per_cpu(init_tss, cpu);

    show_ucode_info_early();
    if (cpumask_test_and_set_cpu(cpu, cpu_initialized_mask)) {
        printk(KERN_WARNING "CPU#%d already initialized!\n", cpu);
        for (;;)
            local_irq_enable();
    }
    printk(KERN_INFO "Initializing CPU#%d\n", cpu);

    if (cpu_has(&boot_cpu_data, X86_FEATURE_VME) || cpu_has(&boot_cpu_data, X86_FEATURE_TSC) ||
        cpu_has(&boot_cpu_data, X86_FEATURE_DE))
        clear_in_cr4(X86_CR4_VME | X86_CR4_PVI | X86_CR4_TSD | X86_CR4_DE);

    load_current_idt();
    switch_to_new_gdt(cpu);

    // The CPU's first task borrows the kernel's address space.
    atomic_inc(&init_mm.mm_count);
    curr->active_mm = &init_mm;
    BUG_ON(curr->mm);
    enter_lazy_tlb(&init_mm, curr);

    load_sp0(t, &curr->thread);
    set_tss_desc_in(per_cpu(gdt_page, cpu).gdt, GDT_ENTRY_TSS, t, TSS_LIMIT + 1);
    load_TR_desc();
    load_LDT(&init_mm.context);
    t->x86_tss.io_bitmap_base = IO_BITMAP_OFFSET;
    set_tss_desc_in(per_cpu(gdt_page, cpu).gdt, GDT_ENTRY_DOUBLEFAULT_TSS, &doublefault_tss,
                    sizeof(doublefault_tss));

    clear_all_debug_regs();
    fpu_init();
}

} // extern "C"
