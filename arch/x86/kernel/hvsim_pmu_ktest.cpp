// The simulator's counting unit ("hvsim=pmu"): QEMU's TCG counts nothing,
// so the test image answers CPUID, the counter MSRs and the read-counter
// instruction itself, as the processor "hvsim_pmu=" names. Counters move on
// events the simulator knows exactly: counts a test drives, and the
// time-stamp counter for cycle-like events. The Intel architectural set is
// here; other vendors add their sets to `sets`.
//
// The state is per CPU and touched with interrupts off or from the
// counter NMI, which the simulator raises only after its state is whole.
#include "hvsim_pmu_ktest.h"
#include "hvsim_ktest.h"
#include <tovra/hrtimer.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/kstrtox.h>
#include <tovra/smp.h>
#include <tovra/string.h>
#include <tovra/uaccess.h>
#include <x86/apic.h>
#include <x86/cpufeature.h>
#include <x86/desc.h>
#include <x86/irq_vectors.h>
#include <x86/msr.h>
#include <x86/nofault.h>
#include <x86/paravirt_types.h>
#include <x86/processor.h>
#include <x86/ptrace.h>
#include <x86/traps.h>
#include <x86/tsc.h>

extern "C" {
// Both names need C linkage: the assembly stub below pushes and declares them unmangled, and the
// handler itself is defined outside the namespace at the end.
void hvsim_pmu_ud_entry(void);
void hvsim_pmu_invalid_op(struct pt_regs *regs, long error_code);
}

// The invalid-opcode entry: the read-counter instruction faults so under
// TCG; the simulator executes it, and hands anything else on.
asm(".text\n"
    ".globl hvsim_pmu_ud_entry\n"
    "hvsim_pmu_ud_entry:\n"
    "    pushl $0\n"
    "    pushl $hvsim_pmu_invalid_op\n"
    "    jmp error_code\n");

namespace hvsim::pmu {
namespace {

// Set once by do_install() when the operations are taken over and not cleared again; the trap gate
// and the ticks depend on it.
bool on;
char sim_vendor[16] = "intel";
u32 sim_family = 6, sim_model = 0x3a, sim_stepping = 9;
u32 g_version = 3, g_gp = 4, g_width = 48, g_fixed = 3;
u32 g_unavailable;
u64 g_caps;
// Keeps a value given by option, even an explicit 0, from being replaced by the default that
// do_install() works out on each pass.
bool caps_given;
// One switch for all CPUs. While it is false advance_clock() still moves last_tsc, so stopped time
// is dropped and not credited later.
bool clock_running = true;

cpu_state cpus[NR_CPUS];
struct hrtimer timers[NR_CPUS];

decltype(pv_cpu_ops.cpuid) prev_cpuid;
decltype(pv_cpu_ops.read_msr) prev_read_msr;
decltype(pv_cpu_ops.write_msr) prev_write_msr;

struct msr_count { u32 msr; unsigned long n; };
// Writes to registers outside this table are not counted, and writes() returns 0 for them; a test
// that needs another register has to add it here.
msr_count counted[] = {
    { 0x38f, 0 }, { 0x390, 0 }, { 0x38d, 0 }, { 0x600, 0 }, { 0x3f1, 0 }, { 0x1d9, 0 },
    { 0x186, 0 }, { 0x187, 0 }, { 0xc1, 0 }, { 0xc2, 0 }, { 0x1c8, 0 },
};

constexpr u64 SEL_USR = 1ULL << 16, SEL_OS = 1ULL << 17, SEL_INT = 1ULL << 20,
              SEL_EN = 1ULL << 22;

bool lbr_model()
{
    return sim_family == 6;
}

// The LBR geometry of the model: depth and from/to registers.
void lbr_geometry(u32 *depth, u32 *from, u32 *to)
{
    // Each depth (4, 8 or 16) must stay a power of two, because branch() wraps the top-of-stack
    // with depth - 1 as a mask, and must fit the 32 entries of lbr_from and lbr_to.
    if (sim_model == 15 || sim_model == 23 || sim_model == 29) {
        *depth = 4, *from = 0x40, *to = 0x60;
    } else if (sim_model == 28 || sim_model == 38 || sim_model == 39 || sim_model == 53 ||
               sim_model == 54 || sim_model == 55 || sim_model == 77) {
        *depth = 8, *from = 0x40, *to = 0x60;
    } else {
        *depth = 16, *from = 0x680, *to = 0x6c0;
    }
}

// --- The Intel architectural set -------------------------------------------

bool intel_cpuid(u32 leaf, u32 *eax, u32 *ebx, u32 *ecx, u32 *edx)
{
    if (leaf == 0) {
        // Raises the highest basic leaf so that a guest checking it goes on to ask for leaf 0xa.
        // The vendor string is spread over EBX, EDX, ECX in that order.
        if (*eax < 0xa)
            *eax = 0xa;
        memcpy(ebx, "Genu", 4);
        memcpy(edx, "ineI", 4);
        memcpy(ecx, "ntel", 4);
        return true;
    }
    if (leaf == 1) {
        // Families above 15 are split into a base of 15 and an extended part. With the defaults
        // (family 6, model 0x3a, stepping 9) EAX becomes 0x306a9: model low digit 0xa in bits 4-7,
        // high digit 3 in bits 16-19.
        u32 fam = sim_family > 15 ? 15 : sim_family;
        u32 ext_fam = sim_family > 15 ? sim_family - 15 : 0;
        *eax = (sim_stepping & 15) | (sim_model & 15) << 4 | fam << 8 | (sim_model >> 4) << 16 |
               ext_fam << 20;
        // Debug store, 64-bit debug store, capabilities register.
        *edx |= 1u << 21;
        *ecx |= 1u << 2;
        // The bit has to agree with intel_read(), which answers MSR 0x345 while g_caps is nonzero;
        // it is cleared as well as set because ECX still holds the previous operation's answer.
        if (g_caps)
            *ecx |= 1u << 15;
        else
            *ecx &= ~(1u << 15);
        return true;
    }
    // With the default geometry EAX is 0x07300403 (version 3, 4 counters, 48 bits, 7 events) and
    // EDX is 0x603 (3 fixed counters, 48 << 5).
    if (leaf == 0xa) {
        *eax = g_version | g_gp << 8 | g_width << 16 | 7u << 24;
        *ebx = g_unavailable;
        *ecx = 0;
        *edx = g_version > 1 ? (g_fixed | g_width << 5) : 0;
        return true;
    }
    return false;
}

// Returns -1 outside the configured counters, so a register past g_gp is not claimed by the set
// and goes to the previous operation.
int gp_index(u32 msr, u32 base)
{
    return msr >= base && msr < base + g_gp ? (int)(msr - base) : -1;
}

// Derives the decoded fields from the raw selects and control registers, which stay the single
// source. It runs after every write the set accepts, so advance_clock() and drive() can rely on
// the decoded fields alone.
void intel_refresh(cpu_state &s)
{
    for (u32 i = 0; i < g_gp; i++) {
        counter &c = s.gp[i];
        // Below version 2 there is no global control, so the select's own enable bit decides.
        bool global = g_version < 2 || (s.global_ctrl >> i & 1);
        c.enabled = (c.select & SEL_EN) && global;
        c.interrupt = c.select & SEL_INT;
        c.user = c.select & SEL_USR;
        c.kernel = c.select & SEL_OS;
        c.code = c.select & 0xffff;
        // The test looks at the low byte only, so any unit mask of 0x3c or 0xc0 follows the
        // time-stamp counter. Such a counter still moves through drive() as well, which does not
        // look at the kind.
        c.what = (c.code & 0xff) == 0x3c || (c.code & 0xff) == 0xc0 ? kind::cycles : kind::driven;
    }
    if (g_version < 2)
        return;
    // Fixed counters: instructions, core cycles, reference cycles.
    static const u64 fixed_code[MAX_FIXED] = { 0x00c0, 0x003c, 0x0300, 0 };
    for (u32 i = 0; i < g_fixed && i < MAX_FIXED; i++) {
        counter &c = s.fixed[i];
        // Four bits per counter: bit 0 kernel, bit 1 user, bit 3 interrupt. A fixed_ctrl of 0xb0
        // gives counter 1 the field 0xb, both levels with interrupt, and it runs once bit 33 of
        // global_ctrl is set.
        u64 f = s.fixed_ctrl >> (4 * i) & 0xf;
        c.enabled = (f & 3) && (s.global_ctrl >> (32 + i) & 1);
        c.interrupt = f & 8;
        c.kernel = f & 1;
        c.user = f & 2;
        c.code = fixed_code[i];
        c.what = kind::cycles;
    }
}

bool intel_overflowed(cpu_state &s, int i, bool fixed)
{
    // A precise counter writes a record and interrupts through its buffer.
    if (!fixed && (s.pebs_enable >> i & 1))
        return false;
    // The status bit is set even when the counter asked for no interrupt, so a guest that polls
    // can see the overflow; the return value alone decides on the interrupt.
    s.global_status |= 1ULL << (fixed ? 32 + i : i);
    counter &c = fixed ? s.fixed[i] : s.gp[i];
    return c.interrupt;
}

bool intel_read(cpu_state &s, u32 msr, u64 *v)
{
    int i;
    // The full-width alias at 0x4c1 exists only when bit 13 of the capabilities is set. Values
    // need no update here, since sim_read_msr() has already advanced the clock.
    if ((i = gp_index(msr, 0xc1)) >= 0 || (g_caps >> 13 & 1 && (i = gp_index(msr, 0x4c1)) >= 0)) {
        *v = s.gp[i].value;
        return true;
    }
    if ((i = gp_index(msr, 0x186)) >= 0) {
        *v = s.gp[i].select;
        return true;
    }
    if (g_version >= 2) {
        if (msr >= 0x309 && msr < 0x309 + g_fixed) {
            *v = s.fixed[msr - 0x309].value;
            return true;
        }
        switch (msr) {
        case 0x38d: *v = s.fixed_ctrl; return true;
        case 0x38e: *v = s.global_status; return true;
        case 0x38f: *v = s.global_ctrl; return true;
        case 0x390: *v = 0; return true;
        }
    }
    if (msr == 0x345 && g_caps) {
        *v = g_caps;
        return true;
    }
    switch (msr) {
    case 0x600: *v = s.ds_area; return true;
    case 0x3f1: *v = s.pebs_enable; return true;
    case 0x1d9: *v = s.debugctl; return true;
    }
    if (lbr_model()) {
        u32 depth, from, to;
        lbr_geometry(&depth, &from, &to);
        if (msr == 0x1c9) {
            *v = s.lbr_tos;
            return true;
        }
        if (msr == 0x1c8 && depth == 16) {
            *v = s.lbr_select;
            return true;
        }
        if (msr >= from && msr < from + depth) {
            *v = s.lbr_from[msr - from];
            return true;
        }
        if (msr >= to && msr < to + depth) {
            *v = s.lbr_to[msr - to];
            return true;
        }
    }
    // Other model registers the drivers touch read as zero.
    if (msr == 0x1a6 || msr == 0x1a7 || msr == 0x3f6) {
        *v = 0;
        return true;
    }
    return false;
}

bool intel_write(cpu_state &s, u32 msr, u64 v)
{
    int i;
    if ((i = gp_index(msr, 0xc1)) >= 0) {
        // The legacy alias takes 32 bits, sign-extended.
        s.gp[i].value = (u64)(s64)(s32)(u32)v & width_mask();
        return true;
    }
    if (g_caps >> 13 & 1 && (i = gp_index(msr, 0x4c1)) >= 0) {
        s.gp[i].value = v & width_mask();
        return true;
    }
    if ((i = gp_index(msr, 0x186)) >= 0) {
        s.gp[i].select = v;
        return true;
    }
    if (g_version >= 2) {
        if (msr >= 0x309 && msr < 0x309 + g_fixed) {
            s.fixed[msr - 0x309].value = v & width_mask();
            return true;
        }
        switch (msr) {
        case 0x38d: s.fixed_ctrl = v; return true;
        // Accepted without effect: status bits are cleared through 0x390.
        case 0x38e: return true;
        case 0x38f: s.global_ctrl = v; return true;
        case 0x390: s.global_status &= ~v; return true;
        }
    }
    switch (msr) {
    case 0x600: s.ds_area = v; return true;
    case 0x3f1: s.pebs_enable = v; return true;
    case 0x1d9: s.debugctl = v; return true;
    // Accepted and dropped, matching the zero that intel_read() gives for these registers.
    case 0x1a6: case 0x1a7: case 0x3f6: return true;
    }
    if (lbr_model()) {
        u32 depth, from, to;
        lbr_geometry(&depth, &from, &to);
        if (msr == 0x1c8 && depth == 16) {
            s.lbr_select = v;
            return true;
        }
        if (msr >= from && msr < from + depth) {
            s.lbr_from[msr - from] = v;
            return true;
        }
        if (msr >= to && msr < to + depth) {
            s.lbr_to[msr - to] = v;
            return true;
        }
    }
    return false;
}

bool intel_read_pmc(cpu_state &s, u32 idx, u64 *v)
{
    // Bit 30 picks the fixed counters: 0x40000001 reads fixed counter 1. A refused index leaves *v
    // alone, and since sim_read_pmc() starts from 0 and ignores the result, it reads as 0.
    if (idx & (1u << 30)) {
        idx &= ~(1u << 30);
        if (g_version < 2 || idx >= g_fixed)
            return false;
        *v = s.fixed[idx].value;
        return true;
    }
    if (idx >= g_gp)
        return false;
    *v = s.gp[idx].value;
    return true;
}

const msr_set intel_set = {
    "intel", "GenuineIntel", intel_cpuid, intel_read, intel_write, intel_read_pmc,
    intel_refresh, intel_overflowed,
};

// The vendors; the first whose name the boot option gives answers.
const msr_set *const sets[] = {
    &intel_set,
};

// Null until do_install() finds a vendor. The operations use it unchecked, so it has to be set
// before they are put in place.
const msr_set *set;

// --- Common machinery ------------------------------------------------------

void count(u32 msr)
{
    for (auto &c : counted)
        if (c.msr == msr)
            __atomic_fetch_add(&c.n, 1, __ATOMIC_RELAXED);
}

// Credits the cycles since the last call to the running cycle-like counters. Call it with
// interrupts off, on the CPU that owns the state, and before changing any control; overflows are
// just marked in pmi_due, for finish() to raise.
void advance_clock(cpu_state &s)
{
    u64 now = rdtsc();
    u64 delta = now - s.last_tsc;
    // Moved ahead of the early return on purpose: otherwise restarting the clock would credit the
    // whole stopped interval at once.
    s.last_tsc = now;
    if (!READ_ONCE(clock_running) || !delta)
        return;
    // Going up to MAX_GP is harmless with fewer counters configured, as intel_refresh() enables
    // none at or beyond g_gp.
    for (int i = 0; i < MAX_GP; i++)
        if (s.gp[i].enabled && s.gp[i].what == kind::cycles)
            add(s, s.gp[i], i, false, delta);
    for (int i = 0; i < MAX_FIXED; i++)
        if (s.fixed[i].enabled && s.fixed[i].what == kind::cycles)
            add(s, s.fixed[i], i, true, delta);
}

// Overflows found while the registers change interrupt once it is done.
bool pmi_due[NR_CPUS];

// Ends each operation that may have overflowed a counter. Several overflows in one operation share
// the flag and give one interrupt.
void finish(cpu_state &s)
{
    int cpu = smp_processor_id();
    if (pmi_due[cpu]) {
        // Cleared before raising: disabled interrupts do not hold back an NMI, so the handler can
        // run inside raise_pmi(), and its own register accesses come through finish() again.
        pmi_due[cpu] = false;
        raise_pmi(s);
    }
}

PV_ABI void sim_cpuid(unsigned int *eax, unsigned int *ebx, unsigned int *ecx, unsigned int *edx)
{
    // The leaf is saved first because the previous operation overwrites EAX with its answer.
    u32 leaf = *eax;
    prev_cpuid(eax, ebx, ecx, edx);
    // The set works on copies that start from the previous answer, so it can adjust single bits,
    // as leaf 1 does, and a refusal leaves that answer intact. An unclaimed leaf 0xa is zeroed, so
    // the underlying machine's counters do not show through.
    u32 a = *eax, b = *ebx, c = *ecx, d = *edx;
    if (set->cpuid && set->cpuid(leaf, &a, &b, &c, &d)) {
        *eax = a, *ebx = b, *ecx = c, *edx = d;
    } else if (leaf == 0xa) {
        *eax = *ebx = *ecx = *edx = 0;
    }
}

PV_ABI u64 sim_read_msr(unsigned int msr, int *err)
{
    unsigned long flags;
    local_irq_save(flags);
    cpu_state &s = cpus[smp_processor_id()];
    advance_clock(s);
    u64 v = 0;
    bool ok = set->read(s, msr, &v);
    // The value is taken before a due interrupt is raised, so a handler that reprograms the
    // counter cannot change what this read returns.
    finish(s);
    local_irq_restore(flags);
    if (ok) {
        *err = 0;
        return v;
    }
    return prev_read_msr(msr, err);
}

PV_ABI int sim_write_msr(unsigned int msr, unsigned int low, unsigned int high)
{
    unsigned long flags;
    local_irq_save(flags);
    cpu_state &s = cpus[smp_processor_id()];
    // Cycles up to this moment belong to the old settings. Advancing after the write would credit
    // them to a counter just enabled, or lose them for one just stopped.
    advance_clock(s);
    bool ok = set->write(s, msr, (u64)high << 32 | low);
    if (ok) {
        // Must come before finish(), so that a handler running there finds the decoded fields in
        // step with the registers.
        set->refresh(s);
        count(msr);
    }
    finish(s);
    local_irq_restore(flags);
    return ok ? 0 : prev_write_msr(msr, low, high);
}

PV_ABI u64 sim_read_pmc(int counter)
{
    unsigned long flags;
    local_irq_save(flags);
    cpu_state &s = cpus[smp_processor_id()];
    advance_clock(s);
    u64 v = 0;
    set->read_pmc(s, (u32)counter, &v);
    finish(s);
    local_irq_restore(flags);
    return v;
}

// Runs every millisecond, so that a cycle-like counter overflows in good time even when the guest
// touches no counter register.
enum hrtimer_restart sim_tick(struct hrtimer *t)
{
    sync();
    hrtimer_forward_now(t, ns_to_ktime(1000000));
    return HRTIMER_RESTART;
}

// Runs on the target CPU. The timer is pinned there because sync(), called from the tick, works on
// the state of the CPU it runs on.
void start_tick(void *)
{
    int cpu = smp_processor_id();
    if (!hrtimer_active(&timers[cpu]))
        hrtimer_start(&timers[cpu], ns_to_ktime(1000000), HRTIMER_MODE_REL_PINNED);
}

// The boot CPU was identified from the real CPUID before the option was
// seen: it takes the simulated processor's identity now.
void retag_boot_cpu()
{
    struct cpuinfo_x86 *c = &boot_cpu_data;
    c->x86 = (u8)sim_family;
    c->x86_model = (u8)sim_model;
    c->x86_mask = (u8)sim_stepping;
    if (!strcmp(set->vendor, "intel"))
        c->x86_vendor = X86_VENDOR_INTEL;
    else if (!strcmp(set->vendor, "amd"))
        c->x86_vendor = X86_VENDOR_AMD;
    strlcpy(c->x86_vendor_id, set->cpuid_vendor, sizeof(c->x86_vendor_id));
    u32 a = 0xa, b = 0, cx = 0, d = 0;
    sim_cpuid(&a, &b, &cx, &d);
    // The low byte is the version and the top byte the number of architectural events. The Intel
    // set reports 7 events, so there a version of 0 is what withholds the feature.
    if ((a & 0xff) && ((a >> 24) & 0xff) >= 7)
        set_cpu_cap(c, X86_FEATURE_ARCH_PERFMON);
    a = 1, b = cx = d = 0;
    sim_cpuid(&a, &b, &cx, &d);
    for (int bit = 0; bit < 32; bit++) {
        if (d >> bit & 1)
            set_cpu_cap(c, bit);
        // Word 0 of the capabilities holds EDX of leaf 1 and word 4 holds ECX. Bit 15 of ECX is
        // also taken away, because a later option can set the capabilities to 0 after an earlier
        // pass had turned the bit on.
        if (cx >> bit & 1)
            set_cpu_cap(c, 4 * 32 + bit);
        else if (bit == 15)
            c->x86_capability[4] &= ~(1u << 15);
    }
    if (!strcmp(set->vendor, "intel") && sim_family == 6) {
        set_cpu_cap(c, X86_FEATURE_BTS);
        set_cpu_cap(c, X86_FEATURE_PEBS);
    }
}

void do_install();

int parse_pmu(char *arg)
{
    // VENDOR:FAMILY:MODEL[:STEPPING]
    if (!arg)
        return -EINVAL;
    char *p = strchr(arg, ':');
    size_t n = p ? (size_t)(p - arg) : strlen(arg);
    if (!n || n >= sizeof(sim_vendor))
        return -EINVAL;
    memcpy(sim_vendor, arg, n);
    sim_vendor[n] = 0;
    while (p) {
        // The next colon is cut to a terminator before parsing, as the number parser refuses
        // trailing characters. For "intel:6:0x3a:9" the rounds see "6", "0x3a" and "9"; base 0
        // accepts the hexadecimal form.
        char *q = strchr(p + 1, ':');
        if (q)
            *q = 0;
        unsigned int v;
        if (kstrtouint(p + 1, 0, &v))
            return -EINVAL;
        static int field;
        if (field == 0)
            sim_family = v;
        else if (field == 1)
            sim_model = v;
        else
            sim_stepping = v;
        field++;
        p = q;
    }
    do_install();
    return 0;
}
early_param("hvsim_pmu", parse_pmu);

int parse_geom(char *arg)
{
    // The numbers are collected here and stored after all four have passed, so a malformed option
    // leaves the geometry as it was.
    unsigned int v[4];
    for (int i = 0; i < 4; i++) {
        char *q = arg ? strchr(arg, ':') : nullptr;
        if (q)
            *q = 0;
        if (!arg || kstrtouint(arg, 0, &v[i]))
            return -EINVAL;
        arg = q ? q + 1 : nullptr;
    }
    // These limits keep every index below g_gp and g_fixed inside the gp and fixed arrays of
    // cpu_state, and the width within what a 64-bit value holds.
    if (v[1] > MAX_GP || v[3] > MAX_FIXED || v[2] < 32 || v[2] > 64)
        return -EINVAL;
    g_version = v[0], g_gp = v[1], g_width = v[2], g_fixed = v[3];
    do_install();
    return 0;
}
early_param("hvsim_pmu_geom", parse_geom);

int parse_caps(char *arg)
{
    unsigned long long v;
    if (!arg || kstrtoull(arg, 0, &v))
        return -EINVAL;
    g_caps = v;
    caps_given = true;
    do_install();
    return 0;
}
early_param("hvsim_pmu_caps", parse_caps);

int parse_unavailable(char *arg)
{
    unsigned int v;
    if (!arg || kstrtouint(arg, 0, &v))
        return -EINVAL;
    g_unavailable = v;
    do_install();
    return 0;
}
early_param("hvsim_pmu_unavailable", parse_unavailable);

// Entered with "hvsim=pmu" and again after each of the options above: the
// machine's identity follows the last word.
void do_install()
{
    // Until the mode is chosen the options merely store their values; install() then applies them,
    // so they may stand before or after "hvsim=pmu".
    if (hvsim::active_mode() != hvsim::mode::pmu)
        return;
    const msr_set *found = nullptr;
    for (auto *s : sets)
        if (!strcmp(s->vendor, sim_vendor))
            found = s;
    if (!found) {
        pr_warn("hvsim: no counting unit for vendor %s\n", sim_vendor);
        return;
    }
    set = found;
    // Worked out anew on each pass because the family may have changed. The Intel family 6 value
    // is 0x143; its bit 13 is clear, so the full-width counter alias is absent by default.
    if (!caps_given)
        // Intel family 6: branch-record format 3, PEBS format 1 with trap.
        g_caps = !strcmp(set->vendor, "intel") && sim_family == 6 ? 0x3 | 1u << 6 | 1u << 8 : 0;
    // Taking over twice would save the simulator's own functions as the previous ones, and an
    // unclaimed register would then recurse without end.
    if (!on) {
        prev_cpuid = pv_cpu_ops.cpuid;
        prev_read_msr = pv_cpu_ops.read_msr;
        prev_write_msr = pv_cpu_ops.write_msr;
        pv_cpu_ops.cpuid = sim_cpuid;
        pv_cpu_ops.read_msr = sim_read_msr;
        pv_cpu_ops.write_msr = sim_write_msr;
        pv_cpu_ops.read_pmc = sim_read_pmc;
        for (auto &s : cpus)
            s.last_tsc = rdtsc();
        on = true;
    }
    retag_boot_cpu();
}

// The read-counter instruction's fault, once the traps are set.
int __init hvsim_pmu_traps(void)
{
    // Without the simulator the normal invalid-opcode entry stays in place.
    if (on)
        set_intr_gate(X86_TRAP_UD, (const void *)hvsim_pmu_ud_entry);
    return 0;
}
pure_initcall(hvsim_pmu_traps);

int __init hvsim_pmu_ticks(void)
{
    if (!on)
        return 0;
    for (auto &t : timers) {
        hrtimer_init(&t, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
        t.function = sim_tick;
        t.irqsafe = 1;
    }
    int cpu;
    // Each timer is started on its own CPU, and the call waits for it. CPUs not online at this
    // point get no tick.
    for_each_online_cpu(cpu)
        smp_call_function_single(cpu, start_tick, nullptr, 1);
    return 0;
}
late_initcall(hvsim_pmu_ticks);

} // namespace

void install() { do_install(); }
bool active() { return on; }
const char *vendor() { return sim_vendor; }
u32 family() { return sim_family; }
u32 model() { return sim_model; }
u32 stepping() { return sim_stepping; }
u32 arch_version() { return g_version; }
u32 num_gp() { return g_gp; }
u32 counter_width() { return g_width; }
u32 num_fixed() { return g_fixed; }
u32 events_unavailable() { return g_unavailable; }
u64 perf_capabilities() { return g_caps; }
// Shifting a 64-bit value by 64 is undefined, hence the separate case. A width of 48 gives
// 0xffffffffffff.
u64 width_mask() { return g_width >= 64 ? ~0ULL : (1ULL << g_width) - 1; }

cpu_state &state() { return cpus[smp_processor_id()]; }

void set_clock(bool running)
{
    unsigned long flags;
    local_irq_save(flags);
    // Credits the time so far under the old setting before the switch changes. An overflow found
    // here stays marked until the next finish() on this CPU.
    advance_clock(cpus[smp_processor_id()]);
    WRITE_ONCE(clock_running, running);
    local_irq_restore(flags);
}

// A precise sample's record in the buffer the debug store names; the
// buffer interrupts at its threshold (status bit 62).
void pebs_record(cpu_state &s, int i)
{
    if (!s.ds_area)
        return;
    auto *ds = (volatile u64 *)(unsigned long)s.ds_area;
    // Words 5, 6 and 7 of the debug store hold addresses: where the next record goes, the end of
    // the buffer, and the interrupt threshold.
    u64 index = ds[5], max = ds[6], threshold = ds[7];
    u32 fmt = g_caps >> 8 & 0xf;
    u32 size = fmt == 0 ? 144 : fmt == 1 ? 176 : 192;
    // A record that does not fit is dropped whole, and pebs_records does not count it.
    if (index + size > max)
        return;
    // Sized for the largest format, 24 words or 192 bytes; formats 0 and 1 copy the first 18 or 22
    // words. Fields not filled below read as zero.
    u64 rec[24] = {};
    rec[0] = s.pebs.flags;
    rec[1] = s.pebs.ip;
    rec[8] = s.pebs.bp;
    rec[9] = s.pebs.sp;
    if (fmt >= 1) {
        // Without a status set by the test, the record names the counter that overflowed: 1 << i.
        rec[18] = s.pebs.status ? s.pebs.status : 1ULL << i;
        rec[19] = s.pebs.dla;
        rec[20] = s.pebs.dse;
        rec[21] = s.pebs.lat;
    }
    if (fmt >= 2) {
        rec[22] = s.pebs.real_ip;
        rec[23] = s.pebs.tsx_tuning;
    }
    memcpy((void *)(unsigned long)index, rec, size);
    ds[5] = index + size;
    s.pebs_records++;
    // With a 176-byte record at 0x1000, a threshold of 0x10b0 is reached at once. The interrupt is
    // just marked, since this can run in the middle of a loop over the counters.
    if (index + size >= threshold) {
        s.global_status |= 1ULL << 62;
        pmi_due[smp_processor_id()] = true;
    }
}

void add(cpu_state &s, counter &c, int i, bool fixed, u64 n)
{
    u64 m = width_mask();
    u64 before = c.value & m;
    // A wrapped sum is smaller than before: at 48 bits, a counter set to 2^48 - 100 reaches 0
    // after 100 events and overflows exactly then. Adding 0 leaves the value equal and is no
    // overflow.
    c.value = (before + n) & m;
    // Past the top of the width (n below 2^width in every use).
    if (c.value < before || n > m) {
        if (set->overflowed(s, i, fixed))
            pmi_due[smp_processor_id()] = true;
        if (!fixed && (s.pebs_enable >> i & 1))
            pebs_record(s, i);
    }
}

void raise_pmi(cpu_state &s)
{
    u32 lvt = apic->read(APIC_LVTPC);
    // An interrupt due while the entry is masked is dropped, not kept for the unmasking, because
    // finish() has already cleared its mark.
    if (lvt & APIC_LVT_MASKED)
        return;
    if ((lvt & 0x700) != APIC_DM_NMI)
        return;
    // The hardware masks the entry with each interrupt; the handler
    // unmasks it.
    apic->write(APIC_LVTPC, lvt | APIC_LVT_MASKED);
    s.pmis++;
    apic->send_IPI_self(NMI_VECTOR);
}

void drive(u64 code, u64 n, bool user)
{
    unsigned long flags;
    local_irq_save(flags);
    cpu_state &s = cpus[smp_processor_id()];
    advance_clock(s);
    for (int i = 0; i < MAX_GP; i++) {
        counter &c = s.gp[i];
        // A code without unit mask matches any: a counter with code 0x01c2 counts both
        // drive(0x01c2) and drive(0xc2), but not drive(0x02c2). Fixed counters below need the
        // exact code, such as 0xc0 for the first one.
        if (c.enabled && (user ? c.user : c.kernel) && (c.code == code || (c.code & 0xff) == code))
            add(s, c, i, false, n);
    }
    for (int i = 0; i < MAX_FIXED; i++) {
        counter &c = s.fixed[i];
        if (c.enabled && (user ? c.user : c.kernel) && c.code == code)
            add(s, c, i, true, n);
    }
    finish(s);
    local_irq_restore(flags);
}

void sync()
{
    unsigned long flags;
    local_irq_save(flags);
    cpu_state &s = cpus[smp_processor_id()];
    advance_clock(s);
    finish(s);
    local_irq_restore(flags);
}

unsigned long pmis(int cpu) { return READ_ONCE(cpus[cpu].pmis); }

void branch(u64 from, u64 to, u64 lbr_flags)
{
    unsigned long flags;
    local_irq_save(flags);
    cpu_state &s = cpus[smp_processor_id()];
    if ((s.debugctl & 1) && lbr_model()) {
        u32 depth, f, t;
        lbr_geometry(&depth, &f, &t);
        // The position moves before the write, so it names the newest record; with depth 16 it
        // goes from 15 back to 0.
        s.lbr_tos = (s.lbr_tos + 1) & (depth - 1);
        u32 fmt = g_caps & 0x3f;
        // Format 0 packs both addresses into the "from" register, source in the low half and
        // target in the high half, and has no room for the flags.
        if (fmt == 0) {
            s.lbr_from[s.lbr_tos] = (from & 0xffffffff) | to << 32;
        } else {
            s.lbr_from[s.lbr_tos] = from | lbr_flags;
            s.lbr_to[s.lbr_tos] = to;
        }
    }
    // Branch trace store: TR and BTS on, filtered by privilege.
    bool kernel = from >= 0xc0000000ULL;
    // Bits 6 and 7 together turn tracing on; bit 9 leaves out kernel branches and bit 10 user
    // ones, judged by the source address.
    if ((s.debugctl & 0xc0) == 0xc0 && s.ds_area &&
        !(kernel ? s.debugctl & (1 << 9) : s.debugctl & (1 << 10))) {
        auto *ds = (volatile u64 *)(unsigned long)s.ds_area;
        u64 index = ds[1], max = ds[2], threshold = ds[3];
        // Records are three 64-bit words. Once the next would pass the end, branches are dropped
        // until the guest moves the index back; bit 8 of debugctl asks for an interrupt at the
        // threshold.
        if (index + 24 <= max) {
            u64 rec[3] = { from, to, 0 };
            memcpy((void *)(unsigned long)index, rec, 24);
            ds[1] = index + 24;
            if ((s.debugctl & (1 << 8)) && index + 24 >= threshold)
                pmi_due[smp_processor_id()] = true;
        }
    }
    finish(s);
    local_irq_restore(flags);
}

void reset_counts()
{
    for (auto &c : counted)
        __atomic_store_n(&c.n, 0, __ATOMIC_RELAXED);
}

unsigned long writes(u32 msr)
{
    for (auto &c : counted)
        if (c.msr == msr)
            return __atomic_load_n(&c.n, __ATOMIC_RELAXED);
    return 0;
}

} // namespace hvsim::pmu

// The read-counter instruction, executed as the hardware would: allowed in
// the kernel, and in user mode while CR4 permits it (else a protection
// fault). ECX bit 30 selects the fixed counters.
extern "C" void hvsim_pmu_invalid_op(struct pt_regs *regs, long error_code)
{
    unsigned char op[2];
    bool got;
    // Bytes that cannot be read leave got false, and the fault goes on to the normal handler.
    if (user_mode(regs))
        got = !copy_from_user(op, user_ptr<const void>(regs->ip), 2);
    else
        got = read_byte_nofault(regs->ip, &op[0]) && read_byte_nofault(regs->ip + 1, &op[1]);
    if (got && op[0] == 0x0f && op[1] == 0x33 && hvsim::pmu::active()) {
        if (user_mode(regs) && !(read_cr4() & X86_CR4_PCE)) {
            do_general_protection(regs, 0);
            return;
        }
        // Goes through the operations table and not straight to sim_read_pmc(), so a wrapper such
        // as the one "hvsim_pmu_vendor" installs gets its turn.
        u64 v = pv_cpu_ops.read_pmc((int)regs->cx);
        regs->ax = (u32)v;
        regs->dx = (u32)(v >> 32);
        // Steps over the two opcode bytes; otherwise the return would run the instruction again
        // and fault forever.
        regs->ip += 2;
        return;
    }
    do_invalid_op(regs, error_code);
}
