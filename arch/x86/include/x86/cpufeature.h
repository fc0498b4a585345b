#pragma once
// Capability bit numbers (word * 32 + bit) and the CPU identification
// interfaces. The decoding helpers take CPUID register values and touch no
// hardware, so that they run on the host too.
#include <x86/processor.h>

#define X86_FEATURE_FPU         (0 * 32 + 0)
#define X86_FEATURE_VME         (0 * 32 + 1)
#define X86_FEATURE_DE          (0 * 32 + 2)
#define X86_FEATURE_TSC         (0 * 32 + 4)
#define X86_FEATURE_PSE36       (0 * 32 + 17)
#define X86_FEATURE_PN          (0 * 32 + 18)
#define X86_FEATURE_CLFLUSH     (0 * 32 + 19)
#define X86_FEATURE_SEP         (0 * 32 + 11)
#define X86_FEATURE_FXSR        (0 * 32 + 24)
#define X86_FEATURE_XMM         (0 * 32 + 25)
#define X86_FEATURE_XMM2        (0 * 32 + 26)
#define X86_FEATURE_K8          (3 * 32 + 4)
#define X86_FEATURE_K7          (3 * 32 + 5)
#define X86_FEATURE_UP          (3 * 32 + 9)
#define X86_FEATURE_NOPL        (3 * 32 + 20)
#define X86_FEATURE_ALWAYS      (3 * 32 + 21)
#define X86_FEATURE_MWAIT       (4 * 32 + 3)
#define X86_FEATURE_EST         (4 * 32 + 7)
#define X86_FEATURE_DCA         (4 * 32 + 18)
#define X86_FEATURE_POPCNT      (4 * 32 + 23)
#define X86_FEATURE_XSAVE       (4 * 32 + 26)
#define X86_FEATURE_AVX         (4 * 32 + 28)
#define X86_FEATURE_RDRAND      (4 * 32 + 30)
#define X86_FEATURE_HYPERVISOR  (4 * 32 + 31)
#define X86_FEATURE_XSAVEOPT    (7 * 32 + 4)
#define X86_FEATURE_SMEP        (9 * 32 + 7)
#define X86_FEATURE_HLE         (9 * 32 + 4)
#define X86_FEATURE_RTM         (9 * 32 + 11)
#define X86_FEATURE_DS          (0 * 32 + 21)   // debug store
#define X86_FEATURE_DTES64      (4 * 32 + 2)    // 64-bit debug store
#define X86_FEATURE_PDCM        (4 * 32 + 15)   // performance capabilities MSR
#define X86_FEATURE_AVX2        (9 * 32 + 5)
#define X86_FEATURE_SMAP        (9 * 32 + 20)
// What the vendor set-up reads and sets.
#define X86_FEATURE_CX8         (0 * 32 + 8)
#define X86_FEATURE_MTRR        (0 * 32 + 12)
#define X86_FEATURE_MCE         (0 * 32 + 7)
#define X86_FEATURE_APIC        (0 * 32 + 9)
#define X86_FEATURE_PGE         (0 * 32 + 13)
#define X86_FEATURE_MCA         (0 * 32 + 14)
#define X86_FEATURE_PAT         (0 * 32 + 16)
#define X86_FEATURE_DTS         (0 * 32 + 21)
#define X86_FEATURE_ACPI        (0 * 32 + 22)
#define X86_FEATURE_HT          (0 * 32 + 28)
#define X86_FEATURE_TM          (0 * 32 + 29)
#define X86_FEATURE_IA64        (0 * 32 + 30)
#define X86_FEATURE_MP          (1 * 32 + 19)
#define X86_FEATURE_NX          (1 * 32 + 20)
#define X86_FEATURE_MMXEXT      (1 * 32 + 22)
#define X86_FEATURE_3DNOW       (1 * 32 + 31)
#define X86_FEATURE_CXMMX       (3 * 32 + 0)
#define X86_FEATURE_K6_MTRR     (3 * 32 + 1)
#define X86_FEATURE_CYRIX_ARR   (3 * 32 + 2)
#define X86_FEATURE_CENTAUR_MCR (3 * 32 + 3)
#define X86_FEATURE_P3          (3 * 32 + 6)
#define X86_FEATURE_P4          (3 * 32 + 7)
#define X86_FEATURE_CONSTANT_TSC (3 * 32 + 8)
#define X86_FEATURE_FXSAVE_LEAK (3 * 32 + 10)
#define X86_FEATURE_ARCH_PERFMON (3 * 32 + 11)
#define X86_FEATURE_PEBS        (3 * 32 + 12)
#define X86_FEATURE_BTS         (3 * 32 + 13)
#define X86_FEATURE_REP_GOOD    (3 * 32 + 16)
#define X86_FEATURE_MFENCE_RDTSC (3 * 32 + 17)
#define X86_FEATURE_LFENCE_RDTSC (3 * 32 + 18)
#define X86_FEATURE_11AP        (3 * 32 + 19)
#define X86_FEATURE_XTOPOLOGY   (3 * 32 + 22)
#define X86_FEATURE_TSC_RELIABLE (3 * 32 + 23)
#define X86_FEATURE_NONSTOP_TSC (3 * 32 + 24)
#define X86_FEATURE_CLFLUSH_MONITOR (3 * 32 + 25)
#define X86_FEATURE_EXTD_APICID (3 * 32 + 26)
#define X86_FEATURE_AMD_DCM     (3 * 32 + 27)
#define X86_FEATURE_NONSTOP_TSC_S3 (3 * 32 + 30)
#define X86_FEATURE_VMX         (4 * 32 + 5)
#define X86_FEATURE_TM2         (4 * 32 + 8)
#define X86_FEATURE_CMP_LEGACY  (6 * 32 + 1)
#define X86_FEATURE_OSVW        (6 * 32 + 9)
#define X86_FEATURE_NODEID_MSR  (6 * 32 + 19)
#define X86_FEATURE_TOPOEXT     (6 * 32 + 22)
#define X86_FEATURE_IBS         (6 * 32 + 10)
#define X86_FEATURE_PERFCTR_CORE (6 * 32 + 23)
#define X86_FEATURE_PERFCTR_NB  (6 * 32 + 24)
#define X86_FEATURE_PERFCTR_L2  (6 * 32 + 28)
#define X86_FEATURE_ARAT        (7 * 32 + 1)
#define X86_FEATURE_EPB         (7 * 32 + 3)
#define X86_FEATURE_PLN         (7 * 32 + 5)
#define X86_FEATURE_PTS         (7 * 32 + 6)
#define X86_FEATURE_TPR_SHADOW  (8 * 32 + 0)
#define X86_FEATURE_VNMI        (8 * 32 + 1)
#define X86_FEATURE_FLEXPRIORITY (8 * 32 + 2)
#define X86_FEATURE_EPT         (8 * 32 + 3)
#define X86_FEATURE_VPID        (8 * 32 + 4)
#define X86_FEATURE_ERMS        (9 * 32 + 9)
// Bug bits: errata, not capabilities.
#define X86_BUG_F00F            (10 * 32 + 0)
#define X86_BUG_FDIV            (10 * 32 + 1)
#define X86_BUG_COMA            (10 * 32 + 2)
#define X86_BUG_AMD_TLB_MMATCH  (10 * 32 + 3)
#define X86_BUG_AMD_APIC_C1E    (10 * 32 + 4)

#define X86_VENDOR_INTEL        0
#define X86_VENDOR_CYRIX        1
#define X86_VENDOR_AMD          2
#define X86_VENDOR_UMC          3
#define X86_VENDOR_CENTAUR      5
#define X86_VENDOR_TRANSMETA    7
#define X86_VENDOR_NSC          8
#define X86_VENDOR_NUM          9
#define X86_VENDOR_UNKNOWN      0xff

#ifndef __ASSEMBLER__
#include <tovra/bitops.h>
static_assert(HWEIGHT_POPCNT_FEATURE == X86_FEATURE_POPCNT);

struct legacy_cpu_model_info {
    int family;
    const char *model_names[16];
};

// One vendor driver.
struct cpu_dev {
    const char *c_vendor;
    const char *c_ident[2];
    void (*c_early_init)(struct cpuinfo_x86 *);
    void (*c_bsp_init)(struct cpuinfo_x86 *);
    void (*c_init)(struct cpuinfo_x86 *);
    void (*c_identify)(struct cpuinfo_x86 *);
    void (*c_detect_tlb)(struct cpuinfo_x86 *);
    int c_x86_vendor;
    unsigned int (*legacy_cache_size)(struct cpuinfo_x86 *, unsigned int);
    struct legacy_cpu_model_info legacy_models[5];
};

// One entry of a driver's match table; the last has the four match fields 0.
struct x86_cpu_id {
    u16 vendor;         // X86_VENDOR_ANY matches every vendor
    u16 family;         // 0: any
    u16 model;          // 0: any
    u16 feature;        // 0: any
    unsigned long driver_data;
};
#define X86_VENDOR_ANY 0xffff

struct cpuid_dependent_feature {
    u32 feature;
    u32 level;
};

extern "C" {
extern const char *const x86_cap_flags[NCAPINTS * 32];
extern const struct cpuid_dependent_feature cpuid_dependent_features[];
extern const char *const x86_power_flags[32];
extern const struct cpu_dev *cpu_devs[X86_VENDOR_NUM];
extern const struct cpu_dev *this_cpu;
extern const struct cpu_dev default_cpu;
extern const struct cpu_dev intel_cpu_dev, cyrix_cpu_dev, amd_cpu_dev, umc_cpu_dev,
    centaur_cpu_dev, transmeta_cpu_dev, nsc_cpu_dev;
extern u32 cpu_caps_set[NCAPINTS + NBUGINTS];
extern int cachesize_override;
extern int disable_x86_serial_nr;
extern int show_msr;

// Pure decoding of register values.
void x86_decode_signature(struct cpuinfo_x86 *c, u32 eax1, u32 ebx1, u32 edx1);
void x86_store_vendor_id(struct cpuinfo_x86 *c, u32 ebx0, u32 ecx0, u32 edx0);
void x86_store_model_id(struct cpuinfo_x86 *c, const u32 brand[12]);
int x86_find_vendor_dev(const char *vendor_id);
void x86_model_name_fallback(struct cpuinfo_x86 *c, const struct cpu_dev *dev);
int x86_format_cpu_info(const struct cpuinfo_x86 *c, const struct cpu_dev *dev, char *buf,
                        unsigned int size);
int x86_parse_clearcpuid(const char *str, unsigned int *bit);

void filter_cpuid_features(struct cpuinfo_x86 *c, bool warn);
const struct x86_cpu_id *x86_match_cpu(const struct x86_cpu_id *match);
struct device;
struct device_attribute;
ssize_t arch_print_cpu_modalias(struct device *dev, struct device_attribute *attr, char *buf);
struct kobj_uevent_env;
// Adds the modalias as "MODALIAS=" to a CPU device's event; always 0.
int arch_cpu_uevent(struct device *dev, struct kobj_uevent_env *env);
void identify_secondary_cpu(struct cpuinfo_x86 *c);
// The boot CPU's capability, for code that runs before instruction patching.
bool __static_cpu_has_safe(u16 bit);

void early_cpu_init(void);
void identify_boot_cpu(void);
void identify_cpu(struct cpuinfo_x86 *c);
void get_cpu_vendor(struct cpuinfo_x86 *c);
void cpu_detect(struct cpuinfo_x86 *c);
void get_cpu_cap(struct cpuinfo_x86 *c);
void print_cpu_info(struct cpuinfo_x86 *c);
void check_bugs(void);
int have_cpuid_p(void);

void cpu_detect_cache_sizes(struct cpuinfo_x86 *c);
void detect_ht(struct cpuinfo_x86 *c);
void detect_extended_topology(struct cpuinfo_x86 *c);
void cpu_detect_tlb(struct cpuinfo_x86 *c);
void print_cpu_msr(struct cpuinfo_x86 *c);
void x86_init_rdrand(struct cpuinfo_x86 *c);

// Hardware threads per core of the last CPU identified.
extern int smp_num_siblings;
// Last-level TLB sizes in entries, from the vendor's TLB detection, and the
// shift of the TLB size above which a range flush flushes everything.
extern u16 tlb_lli_4k, tlb_lli_2m, tlb_lli_4m;
extern u16 tlb_lld_4k, tlb_lld_2m, tlb_lld_4m, tlb_lld_1g;
extern s8 tlb_flushall_shift;

// The vendor drivers' hooks.
void early_init_intel(struct cpuinfo_x86 *c);
void init_intel(struct cpuinfo_x86 *c);
void intel_detect_tlb(struct cpuinfo_x86 *c);
unsigned int intel_size_cache(struct cpuinfo_x86 *c, unsigned int size);
int ppro_with_ram_bug(void);
// The user copies' alignment mask for this Intel processor (7 or 0).
int intel_movsl_mask(const struct cpuinfo_x86 *c);
void early_init_amd(struct cpuinfo_x86 *c);
void bsp_init_amd(struct cpuinfo_x86 *c);
void init_amd(struct cpuinfo_x86 *c);
void cpu_detect_tlb_amd(struct cpuinfo_x86 *c);
unsigned int amd_size_cache(struct cpuinfo_x86 *c, unsigned int size);
u16 amd_get_nb_id(int cpu);
void early_init_cyrix(struct cpuinfo_x86 *c);
void init_cyrix(struct cpuinfo_x86 *c);
void init_nsc(struct cpuinfo_x86 *c);
void cyrix_identify(struct cpuinfo_x86 *c);
void early_init_centaur(struct cpuinfo_x86 *c);
void init_centaur(struct cpuinfo_x86 *c);
unsigned int centaur_size_cache(struct cpuinfo_x86 *c, unsigned int size);
void early_init_transmeta(struct cpuinfo_x86 *c);
void init_transmeta(struct cpuinfo_x86 *c);

// Cache information: returns the L2 size in KB.
unsigned int init_intel_cacheinfo(struct cpuinfo_x86 *c);
void init_amd_cacheinfo(struct cpuinfo_x86 *c);
}

static inline bool cpu_has(const struct cpuinfo_x86 *c, unsigned int bit)
{
    return c->x86_capability[bit / 32] & (1u << (bit % 32));
}
static inline void set_cpu_cap(struct cpuinfo_x86 *c, unsigned int bit)
{
    __atomic_fetch_or(&c->x86_capability[bit / 32], 1u << (bit % 32), __ATOMIC_RELAXED);
}
static inline void clear_cpu_cap(struct cpuinfo_x86 *c, unsigned int bit)
{
    __atomic_fetch_and(&c->x86_capability[bit / 32], ~(1u << (bit % 32)), __ATOMIC_RELAXED);
}
// Sets a capability of the boot CPU and records it for the CPUs that start
// later and for the full identification. Start-up only.
static inline void setup_force_cpu_cap(unsigned int bit)
{
    set_cpu_cap(&boot_cpu_data, bit);
    cpu_caps_set[bit / 32] |= 1u << (bit % 32);
}
#endif
