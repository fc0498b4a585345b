// Identification steps that only look at CPUID register values: the vendor
// table, the signature, the brand string, the capability names and the
// identification line. The host tests feed them values real processors
// report.
#include <x86/cpufeature.h>
#include <tovra/kernel.h>
#include <tovra/kstrtox.h>
#include <tovra/string.h>
#include <tovra/printk.h>

extern "C" {

const char *const x86_cap_flags[NCAPINTS * 32] = {
    // word 0
    "fpu", "vme", "de", "pse", "tsc", "msr", "pae", "mce",
    "cx8", "apic", nullptr, "sep", "mtrr", "pge", "mca", "cmov",
    "pat", "pse36", "pn", "clflush", nullptr, "dts", "acpi", "mmx",
    "fxsr", "sse", "sse2", "ss", "ht", "tm", "ia64", "pbe",
    // word 1
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, "syscall", nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, "mp", "nx", nullptr, "mmxext", nullptr,
    nullptr, "fxsr_opt", "pdpe1gb", "rdtscp", nullptr, "lm", "3dnowext", "3dnow",
    // word 2
    "recovery", "longrun", nullptr, "lrti", nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    // word 3
    "cxmmx", "k6_mtrr", "cyrix_arr", "centaur_mcr", nullptr, nullptr, nullptr, nullptr,
    "constant_tsc", "up", nullptr, "arch_perfmon", "pebs", "bts", nullptr, nullptr,
    "rep_good", nullptr, nullptr, nullptr, "nopl", nullptr, "xtopology", "tsc_reliable",
    "nonstop_tsc", nullptr, "extd_apicid", "amd_dcm", "aperfmperf", "eagerfpu", "nonstop_tsc_s3", nullptr,
    // word 4
    "pni", "pclmulqdq", "dtes64", "monitor", "ds_cpl", "vmx", "smx", "est",
    "tm2", "ssse3", "cid", nullptr, "fma", "cx16", "xtpr", "pdcm",
    nullptr, "pcid", "dca", "sse4_1", "sse4_2", "x2apic", "movbe", "popcnt",
    "tsc_deadline_timer", "aes", "xsave", nullptr, "avx", "f16c", "rdrand", "hypervisor",
    // word 5
    nullptr, nullptr, "rng", "rng_en", nullptr, nullptr, "ace", "ace_en",
    "ace2", "ace2_en", "phe", "phe_en", "pmm", "pmm_en", nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    // word 6
    "lahf_lm", "cmp_legacy", "svm", "extapic", "cr8_legacy", "abm", "sse4a", "misalignsse",
    "3dnowprefetch", "osvw", "ibs", "xop", "skinit", "wdt", nullptr, "lwp",
    "fma4", "tce", nullptr, "nodeid_msr", nullptr, "tbm", "topoext", "perfctr_core",
    "perfctr_nb", nullptr, nullptr, nullptr, "perfctr_l2", nullptr, nullptr, nullptr,
    // word 7
    "ida", "arat", "cpb", "epb", "xsaveopt", "pln", "pts", "dtherm",
    "hw_pstate", "proc_feedback", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    // word 8
    "tpr_shadow", "vnmi", "flexpriority", "ept", "vpid", "npt", "lbrv", "svm_lock",
    "nrip_save", "tsc_scale", "vmcb_clean", "flushbyasid", "decodeassists", "pausefilter", "pfthreshold", nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    // word 9
    "fsgsbase", "tsc_adjust", nullptr, "bmi1", "hle", "avx2", nullptr, "smep",
    "bmi2", "erms", "invpcid", "rtm", nullptr, nullptr, "mpx", nullptr,
    "avx512f", nullptr, "rdseed", "adx", "smap", nullptr, nullptr, nullptr,
    nullptr, nullptr, "avx512pf", "avx512er", "avx512cd", nullptr, nullptr, nullptr,
};

const char *const x86_power_flags[32] = {
    "ts", "fid", "vid", "ttp", "tm", "stc", "100mhzsteps", "hwpstate", "", "cpb", "eff_freq_ro",
};

// The hooks touch the hardware: the host tests decode without them.
#ifdef TOVRA_HOST
#define VENDOR_HOOK(fn) nullptr
#else
#define VENDOR_HOOK(fn) fn
#endif

const struct cpu_dev intel_cpu_dev = {
    .c_vendor = "Intel", .c_ident = {"GenuineIntel"},
    .c_early_init = VENDOR_HOOK(early_init_intel), .c_init = VENDOR_HOOK(init_intel),
    .c_detect_tlb = VENDOR_HOOK(intel_detect_tlb), .c_x86_vendor = X86_VENDOR_INTEL,
    .legacy_cache_size = VENDOR_HOOK(intel_size_cache),
    .legacy_models = {
        {.family = 4, .model_names = {"486 DX-25/33", "486 DX-50", "486 SX", "486 DX/2", "486 SL",
                                      "486 SX/2", nullptr, "486 DX/2-WB", "486 DX/4", "486 DX/4-WB"}},
        {.family = 5, .model_names = {"Pentium 60/66 A-step", "Pentium 60/66", "Pentium 75 - 200",
                                      "OverDrive PODP5V83", "Pentium MMX", nullptr, nullptr,
                                      "Mobile Pentium 75 - 200", "Mobile Pentium MMX"}},
        {.family = 6, .model_names = {"Pentium Pro A-step", "Pentium Pro", nullptr,
                                      "Pentium II (Klamath)", "Pentium II (Deschutes)",
                                      "Pentium II (Deschutes)", "Mobile Pentium II",
                                      "Pentium III (Katmai)", "Pentium III (Coppermine)", nullptr,
                                      "Pentium III (Cascades)", "Pentium III (Tualatin)"}},
        {.family = 15, .model_names = {"Pentium 4 (Unknown)", "Pentium 4 (Willamette)",
                                       "Pentium 4 (Northwood)", nullptr, "Pentium 4 (Foster)",
                                       "Pentium 4 (Foster)"}},
    },
};
const struct cpu_dev cyrix_cpu_dev = {
    .c_vendor = "Cyrix", .c_ident = {"CyrixInstead"},
    .c_early_init = VENDOR_HOOK(early_init_cyrix), .c_init = VENDOR_HOOK(init_cyrix),
    .c_identify = VENDOR_HOOK(cyrix_identify), .c_x86_vendor = X86_VENDOR_CYRIX,
};
const struct cpu_dev amd_cpu_dev = {
    .c_vendor = "AMD", .c_ident = {"AuthenticAMD"},
    .c_early_init = VENDOR_HOOK(early_init_amd), .c_bsp_init = VENDOR_HOOK(bsp_init_amd),
    .c_init = VENDOR_HOOK(init_amd), .c_detect_tlb = VENDOR_HOOK(cpu_detect_tlb_amd),
    .c_x86_vendor = X86_VENDOR_AMD, .legacy_cache_size = VENDOR_HOOK(amd_size_cache),
    .legacy_models = {
        {.family = 4, .model_names = {nullptr, nullptr, nullptr, "486 DX/2", nullptr, nullptr,
                                      nullptr, "486 DX/2-WB", "486 DX/4", "486 DX/4-WB", nullptr,
                                      nullptr, nullptr, nullptr, "Am5x86-WT", "Am5x86-WB"}},
    },
};
const struct cpu_dev umc_cpu_dev = {
    .c_vendor = "UMC", .c_ident = {"UMC UMC UMC"}, .c_x86_vendor = X86_VENDOR_UMC,
    .legacy_models = {{.family = 4, .model_names = {nullptr, "U5D", "U5S"}}},
};
const struct cpu_dev centaur_cpu_dev = {
    .c_vendor = "Centaur", .c_ident = {"CentaurHauls"},
    .c_early_init = VENDOR_HOOK(early_init_centaur), .c_init = VENDOR_HOOK(init_centaur),
    .c_x86_vendor = X86_VENDOR_CENTAUR, .legacy_cache_size = VENDOR_HOOK(centaur_size_cache),
};
const struct cpu_dev transmeta_cpu_dev = {
    .c_vendor = "Transmeta", .c_ident = {"GenuineTMx86", "TransmetaCPU"},
    .c_early_init = VENDOR_HOOK(early_init_transmeta), .c_init = VENDOR_HOOK(init_transmeta),
    .c_x86_vendor = X86_VENDOR_TRANSMETA,
};
const struct cpu_dev nsc_cpu_dev = {
    .c_vendor = "NSC", .c_ident = {"Geode by NSC"}, .c_init = VENDOR_HOOK(init_nsc),
    .c_x86_vendor = X86_VENDOR_NSC,
};

// In the drivers' link order.
const struct cpu_dev *cpu_devs[X86_VENDOR_NUM] = {
    &intel_cpu_dev, &amd_cpu_dev, &nsc_cpu_dev, &cyrix_cpu_dev, &centaur_cpu_dev,
    &transmeta_cpu_dev, &umc_cpu_dev,
};

void x86_decode_signature(struct cpuinfo_x86 *c, u32 eax1, u32 ebx1, u32 edx1)
{
    c->x86 = (eax1 >> 8) & 0xf;
    c->x86_model = (eax1 >> 4) & 0xf;
    c->x86_mask = eax1 & 0xf;
    if (c->x86 == 0xf)
        c->x86 += (eax1 >> 20) & 0xff;
    if (c->x86 >= 6)
        c->x86_model += ((eax1 >> 16) & 0xf) << 4;
    if (edx1 & (1u << 19)) {
        c->x86_clflush_size = ((ebx1 >> 8) & 0xff) * 8;
        c->x86_cache_alignment = c->x86_clflush_size;
    }
}

void x86_store_vendor_id(struct cpuinfo_x86 *c, u32 ebx0, u32 ecx0, u32 edx0)
{
    memcpy(&c->x86_vendor_id[0], &ebx0, 4);
    memcpy(&c->x86_vendor_id[4], &edx0, 4);
    memcpy(&c->x86_vendor_id[8], &ecx0, 4);
    c->x86_vendor_id[12] = '\0';
}

void x86_store_model_id(struct cpuinfo_x86 *c, const u32 brand[12])
{
    char *v = c->x86_model_id;
    memcpy(v, brand, 48);
    v[48] = '\0';
    char *p = v;
    while (*p == ' ')
        p++;
    if (p != v) {
        size_t n = strlen(p) + 1;
        memmove(v, p, n);
        memset(v + n, 0, 48 - n + 1);
    }
}

// Index into cpu_devs of the driver for a vendor string, or -1.
int x86_find_vendor_dev(const char *vendor_id)
{
    for (int i = 0; i < X86_VENDOR_NUM && cpu_devs[i]; i++) {
        const struct cpu_dev *d = cpu_devs[i];
        if (!strcmp(vendor_id, d->c_ident[0]) || (d->c_ident[1] && !strcmp(vendor_id, d->c_ident[1])))
            return i;
    }
    return -1;
}

void x86_model_name_fallback(struct cpuinfo_x86 *c, const struct cpu_dev *dev)
{
    if (c->x86_model_id[0] || c->x86_model >= 16)
        return;
    if (dev) {
        for (const struct legacy_cpu_model_info *info = dev->legacy_models;
             info < dev->legacy_models + ARRAY_SIZE(dev->legacy_models) && info->family; info++) {
            if (info->family == c->x86 && info->model_names[c->x86_model]) {
                strlcpy(c->x86_model_id, info->model_names[c->x86_model], sizeof(c->x86_model_id));
                return;
            }
        }
    }
    snprintf(c->x86_model_id, sizeof(c->x86_model_id), "%02x/%02x", c->x86, c->x86_model);
}

// The identification text of one CPU, without the MSR dump.
int x86_format_cpu_info(const struct cpuinfo_x86 *c, const struct cpu_dev *dev, char *buf,
                        unsigned int size)
{
    const char *vendor = nullptr;
    int n = 0;
    if (c->x86_vendor < X86_VENDOR_NUM && dev)
        vendor = dev->c_vendor;
    else if (c->cpuid_level >= 0)
        vendor = c->x86_vendor_id;
    if (vendor && !strstr(c->x86_model_id, vendor))
        n += scnprintf(buf + n, size - n, "%s ", vendor);
    const char *model = c->x86_model_id;
    while (*model == ' ')
        model++;
    size_t len = strlen(model);
    while (len && model[len - 1] == ' ')
        len--;
    if (len)
        n += scnprintf(buf + n, size - n, "%.*s", (int)len, model);
    else
        n += scnprintf(buf + n, size - n, "%d86", c->x86);
    n += scnprintf(buf + n, size - n, " (fam: %02x, model: %02x", c->x86, c->x86_model);
    if (c->x86_mask || c->cpuid_level >= 0)
        n += scnprintf(buf + n, size - n, ", stepping: %02x)\n", c->x86_mask);
    else
        n += scnprintf(buf + n, size - n, ")\n");
    return n;
}

// "clearcpuid=": a capability number below 320, nothing else.
int x86_parse_clearcpuid(const char *str, unsigned int *bit)
{
    int v;
    if (kstrtoint(str, 0, &v) || v < 0 || v >= NCAPINTS * 32)
        return 0;
    *bit = (unsigned int)v;
    return 1;
}

const struct cpuid_dependent_feature cpuid_dependent_features[] = {
    {X86_FEATURE_MWAIT, 0x00000005},
    {X86_FEATURE_DCA, 0x00000009},
    {X86_FEATURE_XSAVE, 0x0000000d},
    {0, 0},
};

// Capabilities whose CPUID leaf the processor does not report are unusable.
void filter_cpuid_features(struct cpuinfo_x86 *c, bool warn)
{
    for (const struct cpuid_dependent_feature *df = cpuid_dependent_features; df->feature; df++) {
        if (!cpu_has(c, df->feature))
            continue;
        bool missing = (df->level & 0x80000000) ? df->level > c->extended_cpuid_level
                                                : (int)df->level > c->cpuid_level;
        if (!missing)
            continue;
        clear_cpu_cap(c, df->feature);
        if (warn)
            printk(KERN_WARNING "CPU: CPU feature %s disabled, no CPUID level 0x%x\n",
                   x86_cap_flags[df->feature], df->level);
    }
}

// The CPU device's "modalias": the boot CPU's vendor, family and model and
// each capability bit it has. buf is one page.
ssize_t arch_print_cpu_modalias(struct device *dev, struct device_attribute *attr, char *buf)
{
    const int size = 4096 - 1;
    const struct cpuinfo_x86 *c = &boot_cpu_data;
    int n = scnprintf(buf, size, "x86cpu:vendor:%04X:family:%04X:model:%04X:feature:",
                      c->x86_vendor, c->x86, c->x86_model);
    for (unsigned int i = 0; i < NCAPINTS * 32; i++) {
        if (!cpu_has(c, i))
            continue;
        // Room for ",XXXX" and the final newline.
        if (WARN(n + 5 + 1 > size, "x86 features overflow page\n"))
            break;
        n += scnprintf(buf + n, size - n, ",%04X", i);
    }
    buf[n++] = '\n';
    buf[n] = '\0';
    return n;
}
// The same text is the CPU devices' MODALIAS variable (cpu_uevent.cpp).

// The first entry that fits the boot processor, or NULL.
const struct x86_cpu_id *x86_match_cpu(const struct x86_cpu_id *match)
{
    const struct cpuinfo_x86 *c = &boot_cpu_data;
    for (const struct x86_cpu_id *m = match; m->vendor | m->family | m->model | m->feature; m++) {
        if (m->vendor != X86_VENDOR_ANY && c->x86_vendor != m->vendor)
            continue;
        if (m->family && c->x86 != m->family)
            continue;
        if (m->model && c->x86_model != m->model)
            continue;
        if (m->feature && !cpu_has(c, m->feature))
            continue;
        return m;
    }
    return nullptr;
}

} // extern "C"
