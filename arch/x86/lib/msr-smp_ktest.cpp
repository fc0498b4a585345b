// Another CPU's model-specific registers: reads land on the named CPU,
// writes reach only it, the fault and offline results, and the
// every-register form's loads and store-back.
#include <tovra/ktest.h>
#include <tovra/cpumask.h>
#include <tovra/errno.h>
#include <tovra/percpu.h>
#include <tovra/smp.h>
#include <x86/apicdef.h>
#include <x86/msr.h>

namespace {

// Unused until the system-call entry sets it up; every case restores it.
constexpr u32 SCRATCH_MSR = 0x175;      // SYSENTER_ESP
// The supervisor protection-key register: absent or with bits 32-63
// reserved, so writing bit 40 faults everywhere (the emulator reads
// unknown registers as 0 without a fault, so a write is the sure fault).
constexpr u32 FAULTING_MSR = 0x6e1;
constexpr u32 FAULTING_HIGH = 1u << 8;

// The boot CPU alone has the BSP bit of its APIC base register set: a
// register whose value tells which CPU it was read on.
bool is_bsp_value(u64 apicbase) { return apicbase & MSR_IA32_APICBASE_BSP; }

// A possible CPU that is not online, or nr_cpu_ids when there is none.
unsigned int offline_possible_cpu()
{
    unsigned int cpu;
    for_each_possible_cpu(cpu)
        if (!cpu_online(cpu))
            return cpu;
    return (unsigned int)nr_cpu_ids;
}

} // namespace

KTEST(msr_smp, reads_run_on_the_named_cpu)
{
    unsigned int cpu;
    for_each_online_cpu(cpu) {
        u64 q = ~0ULL;
        u32 l = ~0u, h = ~0u;
        KEXPECT_EQ(rdmsrl_on_cpu(cpu, MSR_IA32_APICBASE, &q), 0, "cpu=%u", cpu);
        KEXPECT_EQ(is_bsp_value(q), cpu == 0, "cpu=%u apicbase=%llx", cpu, q);
        KEXPECT_EQ(rdmsr_safe_on_cpu(cpu, MSR_IA32_APICBASE, &l, &h), 0, "cpu=%u", cpu);
        KEXPECT_EQ(((u64)h << 32 | l), q, "cpu=%u", cpu);
    }

    // The mask form: every CPU fills its own slot.
    struct msr *msrs = msrs_alloc();
    KASSERT(msrs);
    for_each_possible_cpu(cpu)
        per_cpu_ptr(msrs, cpu)->q = ~0ULL;
    rdmsr_on_cpus(cpu_online_mask, MSR_IA32_APICBASE, msrs);
    for_each_possible_cpu(cpu) {
        u64 q = per_cpu_ptr(msrs, cpu)->q;
        if (cpu_online(cpu))
            KEXPECT_EQ(is_bsp_value(q), cpu == 0, "cpu=%u apicbase=%llx", cpu, q);
        else
            KEXPECT_EQ(q, ~0ULL, "offline cpu=%u slot written", cpu);
    }
    msrs_free(msrs);
}

KTEST(msr_smp, writes_reach_only_the_named_cpu)
{
    struct msr *saved = msrs_alloc();
    struct msr *seen = msrs_alloc();
    KASSERT(saved && seen);
    rdmsr_on_cpus(cpu_online_mask, SCRATCH_MSR, saved);

    // Each CPU gets its own value, one CPU at a time: a write that landed
    // on the wrong CPU shows as a wrong value there.
    unsigned int cpu;
    for_each_online_cpu(cpu)
        KEXPECT_EQ(wrmsrl_on_cpu(cpu, SCRATCH_MSR, 0xc0de0000u + cpu), 0, "cpu=%u", cpu);
    rdmsr_on_cpus(cpu_online_mask, SCRATCH_MSR, seen);
    for_each_online_cpu(cpu)
        KEXPECT_EQ(per_cpu_ptr(seen, cpu)->q, 0xc0de0000ULL + cpu, "cpu=%u", cpu);

    // The mask form writes each CPU's own slot.
    for_each_online_cpu(cpu)
        per_cpu_ptr(seen, cpu)->q = 0xbeef0000u + cpu;
    wrmsr_on_cpus(cpu_online_mask, SCRATCH_MSR, seen);
    for_each_online_cpu(cpu) {
        u32 l = 0, h = 0;
        KEXPECT_EQ(rdmsr_on_cpu(cpu, SCRATCH_MSR, &l, &h), 0, "cpu=%u", cpu);
        KEXPECT_EQ(((u64)h << 32 | l), 0xbeef0000ULL + cpu, "cpu=%u", cpu);
    }

    wrmsr_on_cpus(cpu_online_mask, SCRATCH_MSR, saved);
    msrs_free(seen);
    msrs_free(saved);
}

KTEST(msr_smp, faults_and_offline_cpus_are_reported)
{
    unsigned int cpu;
    for_each_online_cpu(cpu) {
        KEXPECT_EQ(wrmsr_safe_on_cpu(cpu, FAULTING_MSR, 0, FAULTING_HIGH), -EIO, "cpu=%u", cpu);
        KEXPECT_EQ(wrmsrl_safe_on_cpu(cpu, FAULTING_MSR, (u64)FAULTING_HIGH << 32), -EIO,
                   "cpu=%u", cpu);
        // The plain forms report no fault, and survive one.
        KEXPECT_EQ(wrmsr_on_cpu(cpu, FAULTING_MSR, 0, FAULTING_HIGH), 0, "cpu=%u", cpu);
        KEXPECT_EQ(wrmsrl_on_cpu(cpu, FAULTING_MSR, (u64)FAULTING_HIGH << 32), 0, "cpu=%u", cpu);
    }
    struct msr *msrs = msrs_alloc();
    KASSERT(msrs);
    for_each_possible_cpu(cpu)
        per_cpu_ptr(msrs, cpu)->q = (u64)FAULTING_HIGH << 32;
    wrmsr_on_cpus(cpu_online_mask, FAULTING_MSR, msrs);
    msrs_free(msrs);

    // Not online, or no CPU at all: the cross-call's error, and zeroes.
    const unsigned int absent[] = { offline_possible_cpu(), (unsigned int)nr_cpu_ids, NR_CPUS + 5 };
    for (unsigned int c : absent) {
        u32 l = ~0u, h = ~0u;
        u64 q = ~0ULL;
        KEXPECT_EQ(rdmsr_safe_on_cpu(c, MSR_IA32_APICBASE, &l, &h), -ENXIO, "cpu=%u", c);
        KEXPECT(l == 0 && h == 0, "cpu=%u l=%x h=%x", c, l, h);
        KEXPECT_EQ(rdmsrl_on_cpu(c, MSR_IA32_APICBASE, &q), -ENXIO, "cpu=%u", c);
        KEXPECT_EQ(q, 0ULL, "cpu=%u", c);
        KEXPECT_EQ(wrmsrl_on_cpu(c, SCRATCH_MSR, 1), -ENXIO, "cpu=%u", c);
    }
    msrs_free(nullptr);
}

KTEST(msr_smp, every_register_form_loads_and_stores_all_but_esp)
{
    // Distinct markers in every slot: a slot loaded into or stored from the
    // wrong register shows up as a moved marker.
    enum { EAX, ECX, EDX, EBX, ESP, EBP, ESI, EDI };
    struct {
        int (*fn)(unsigned int cpu, u32 regs[8]);
        u32 msr, eax, edx;
        int err;
    } const cases[] = {
        { rdmsr_safe_regs_on_cpu, MSR_IA32_APICBASE, 0x11111111, 0x33333333, 0 },
        { wrmsr_safe_regs_on_cpu, FAULTING_MSR, 0, FAULTING_HIGH, -EIO },
    };
    for (const auto &c : cases) {
        unsigned int cpu;
        for_each_online_cpu(cpu) {
            u32 regs[8] = { c.eax, c.msr, c.edx, 0x44444444,
                            0x55555555, 0x66666666, 0x77777777, 0x88888888 };
            KEXPECT_EQ(c.fn(cpu, regs), c.err, "msr=%x cpu=%u", c.msr, cpu);
            KEXPECT_EQ(regs[ECX], c.msr, "cpu=%u", cpu);
            KEXPECT_EQ(regs[EBX], 0x44444444u, "msr=%x cpu=%u", c.msr, cpu);
            KEXPECT_EQ(regs[ESP], 0x55555555u, "msr=%x cpu=%u", c.msr, cpu);
            KEXPECT_EQ(regs[EBP], 0x66666666u, "msr=%x cpu=%u", c.msr, cpu);
            KEXPECT_EQ(regs[ESI], 0x77777777u, "msr=%x cpu=%u", c.msr, cpu);
            KEXPECT_EQ(regs[EDI], 0x88888888u, "msr=%x cpu=%u", c.msr, cpu);
            if (c.err) {
                // A fault leaves the loaded values in place.
                KEXPECT_EQ(regs[EAX], c.eax, "cpu=%u", cpu);
                KEXPECT_EQ(regs[EDX], c.edx, "cpu=%u", cpu);
            } else {
                u64 q = (u64)regs[EDX] << 32 | regs[EAX];
                KEXPECT_EQ(is_bsp_value(q), cpu == 0, "cpu=%u apicbase=%llx", cpu, q);
            }
        }
    }

    // A write through the register form lands, and reads back.
    u64 saved;
    KASSERT(rdmsrl_safe(SCRATCH_MSR, &saved) == 0);
    u32 regs[8] = { 0x1234abcd, SCRATCH_MSR, 0, 0, 0, 0, 0, 0 };
    KEXPECT_EQ(wrmsr_safe_regs(regs), 0);
    u64 now;
    KEXPECT_EQ(rdmsrl_safe(SCRATCH_MSR, &now), 0);
    KEXPECT_EQ(now, 0x1234abcdULL);
    wrmsrl(SCRATCH_MSR, saved);
}
