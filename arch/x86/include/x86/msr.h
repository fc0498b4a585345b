#pragma once
// Model-specific registers. The plain accessors fault on a register the
// processor lacks (an oops in kernel code); the _safe ones return -EIO
// instead, through the exception table, and read 0 then.
#include <tovra/types.h>
#include <tovra/errno.h>
#include <x86/extable.h>
#include <x86/processor-flags.h>

#define MSR_IA32_UCODE_REV          0x0000008b
#define MSR_IA32_BBL_CR_CTL         0x00000119  // bit 21: serial number off
#define MSR_IDT_FCR1                0x00000107  // WinChip feature control
#define MSR_IA32_ENERGY_PERF_BIAS   0x000001b0
#define MSR_IA32_VMX_PROCBASED_CTLS 0x00000482
#define MSR_IA32_VMX_PROCBASED_CTLS2 0x0000048b
#define MSR_VIA_FCR                 0x00001107
#define MSR_VIA_RNG                 0x0000110b
#define MSR_TMTA_CPUID_MASK         0x80860004
#define MSR_K6_WHCR                 0xc0000082  // K6 write allocation
#define MSR_K7_HWCR                 0xc0010015
#define MSR_K7_CLK_CTL              0xc001001b
#define MSR_F10H_DECFG              0xc0010048
#define MSR_AMD64_OSVW_ID_LENGTH    0xc0010140
#define MSR_AMD64_OSVW_STATUS       0xc0010141
#define MSR_AMD64_CPUID_EXT_FEAT    0xc0011005
#define MSR_FAM10H_NODE_ID          0xc001100c
#define MSR_AMD64_LS_CFG            0xc0011020
#define MSR_AMD64_IC_CFG            0xc0011021
#define MSR_AMD64_BU_CFG2           0xc001102a

#define MISC_ENABLE_FAST_STRING     (1ULL << 0)
#define MISC_ENABLE_EMON            (1ULL << 7)     // performance monitoring available
#define MISC_ENABLE_PREFETCH_OFF    (1ULL << 9)
#define MISC_ENABLE_BTS_UNAVAIL     (1ULL << 11)
#define MISC_ENABLE_PEBS_UNAVAIL    (1ULL << 12)
#define MISC_ENABLE_LIMIT_CPUID     (1ULL << 22)

static inline u64 native_read_msr(unsigned int msr)
{
    u32 lo, hi;
    asm volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr));
    return (u64)hi << 32 | lo;
}

static inline void native_write_msr(unsigned int msr, u32 lo, u32 hi)
{
    asm volatile("wrmsr" : : "c"(msr), "a"(lo), "d"(hi) : "memory");
}

#include <x86/paravirt_types.h>

extern "C" {
// *err is 0, or -EIO when the read faulted (the value is then 0).
PV_ABI u64 native_read_msr_safe(unsigned int msr, int *err);
// 0, or -EIO when the write faulted.
PV_ABI int native_write_msr_safe(unsigned int msr, unsigned low, unsigned high);
}

// The time-stamp counter.
static inline u64 native_rdtsc(void)
{
    u64 v;
    // edx:eax as one operand: the two halves as two outputs went through
    // the stack on their way to the registers that use them.
    asm volatile("rdtsc" : "=A"(v));
    return v;
}

#ifdef TOVRA_PARAVIRT
// Through the table, which never faults: a missing register reads 0 and a
// write to one is lost, as the _safe forms report.
static inline u64 paravirt_read_msr(unsigned int msr, int *err)
{
    return PVOP_CALL64_2(pv_cpu_ops.read_msr, msr, err);
}
static inline int paravirt_write_msr(unsigned int msr, u32 low, u32 high)
{
    return PVOP_CALL3(int, pv_cpu_ops.write_msr, msr, low, high);
}
static inline u64 rdtsc(void) { return PVOP_READ64_0(pv_cpu_ops.read_tsc); }
#define rdmsr(msr, low, high)                           \
    do {                                                \
        int __err;                                      \
        u64 __val = paravirt_read_msr(msr, &__err);     \
        (low) = (u32)__val;                             \
        (high) = (u32)(__val >> 32);                    \
    } while (0)
#define rdmsrl(msr, val)                                \
    do {                                                \
        int __err;                                      \
        (val) = paravirt_read_msr(msr, &__err);         \
    } while (0)
static inline void wrmsr(unsigned int msr, u32 low, u32 high) { paravirt_write_msr(msr, low, high); }
#else
static inline u64 paravirt_read_msr(unsigned int msr, int *err)
{
    return native_read_msr_safe(msr, err);
}
static inline int paravirt_write_msr(unsigned int msr, u32 low, u32 high)
{
    return native_write_msr_safe(msr, low, high);
}
static inline u64 rdtsc(void) { return native_rdtsc(); }
#define rdmsr(msr, low, high)                           \
    do {                                                \
        u64 __val = native_read_msr(msr);               \
        (low) = (u32)__val;                             \
        (high) = (u32)(__val >> 32);                    \
    } while (0)
#define rdmsrl(msr, val) ((val) = native_read_msr(msr))
static inline void wrmsr(unsigned int msr, u32 low, u32 high) { native_write_msr(msr, low, high); }
#endif

static inline void wrmsrl(unsigned int msr, u64 val) { wrmsr(msr, (u32)val, (u32)(val >> 32)); }
static inline int wrmsr_safe(unsigned int msr, u32 low, u32 high)
{
    return paravirt_write_msr(msr, low, high);
}
static inline int wrmsrl_safe(unsigned int msr, u64 val)
{
    return paravirt_write_msr(msr, (u32)val, (u32)(val >> 32));
}
static inline int rdmsr_safe(unsigned int msr, u32 *low, u32 *high)
{
    int err;
    u64 val = paravirt_read_msr(msr, &err);
    *low = (u32)val;
    *high = (u32)(val >> 32);
    return err;
}
static inline int rdmsrl_safe(unsigned int msr, u64 *p)
{
    int err;
    *p = paravirt_read_msr(msr, &err);
    return err;
}

// --- Another CPU's registers: cross-CPU calls ----------------------------
struct cpumask;

struct msr {
    union {
        struct {
            u32 l;
            u32 h;
        };
        u64 q;
    };
};
static_assert(sizeof(struct msr) == 8);

// The argument block a remote access carries, on the caller's stack.
struct msr_info {
    u32 msr_no;
    struct msr reg;
    struct msr *msrs;   // per-CPU slots of the mask forms; null otherwise
    int err;
};

struct msr_regs_info {
    u32 *regs;
    int err;
};

extern "C" {
// The instruction with every general register given, in the order EAX,
// ECX, EDX, EBX, ESP, EBP, ESI, EDI (the ESP slot is never used). All but
// ESP are stored back, also after a fault. 0 or -EIO. This CPU only.
int rdmsr_safe_regs(u32 regs[8]);
int wrmsr_safe_regs(u32 regs[8]);

// On a named CPU, through a waiting cross-call (or directly on this CPU).
// Not with interrupts off. The results are the cross-call's error, which
// the _safe forms replace by the access's own (0 or -EIO) when the call
// ran; read values are written out in every case (0 after a failed call).
int rdmsr_on_cpu(unsigned int cpu, u32 msr_no, u32 *l, u32 *h);
int wrmsr_on_cpu(unsigned int cpu, u32 msr_no, u32 l, u32 h);
int rdmsrl_on_cpu(unsigned int cpu, u32 msr_no, u64 *q);
int wrmsrl_on_cpu(unsigned int cpu, u32 msr_no, u64 q);
int rdmsr_safe_on_cpu(unsigned int cpu, u32 msr_no, u32 *l, u32 *h);
int wrmsr_safe_on_cpu(unsigned int cpu, u32 msr_no, u32 l, u32 h);
int rdmsrl_safe_on_cpu(unsigned int cpu, u32 msr_no, u64 *q);
int wrmsrl_safe_on_cpu(unsigned int cpu, u32 msr_no, u64 q);
int rdmsr_safe_regs_on_cpu(unsigned int cpu, u32 regs[8]);
int wrmsr_safe_regs_on_cpu(unsigned int cpu, u32 regs[8]);

// Every CPU of the mask reads into, or writes from, its own slot of the
// per-CPU array msrs (from msrs_alloc). Faults leave a slot undefined.
void rdmsr_on_cpus(const struct cpumask *mask, u32 msr_no, struct msr *msrs);
void wrmsr_on_cpus(const struct cpumask *mask, u32 msr_no, struct msr *msrs);

// A per-CPU array of struct msr, or null (with a warning). May sleep.
struct msr *msrs_alloc(void);
// Null is allowed.
void msrs_free(struct msr *msrs);

// Write back and invalidate the caches of one CPU, or of every online
// CPU (the caller's included; always 0). Not with interrupts off.
void wbinvd_on_cpu(int cpu);
int wbinvd_on_all_cpus(void);
}
