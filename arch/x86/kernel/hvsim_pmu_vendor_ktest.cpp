// The vendor register sets of the PMU stand-in (test image only). Under
// TCG the energy, uncore and vendor counter MSRs do not exist; with the
// boot option "hvsim_pmu_vendor" the MSR, RDPMC and CPUID operations of
// pv_cpu_ops are wrapped early in start-up (before their sites are patched)
// and answer from small tables the tests fill, so the drivers under test
// read exact values. Tables are read lock-free (NMI handlers read MSRs too).
#include "hvsim_pmu_vendor_ktest.h"
#include <tovra/atomic.h>
#include <tovra/cpumask.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/percpu.h>
#include <tovra/spinlock.h>
#include <tovra/string.h>
#include <x86/apic.h>
#include <x86/apicdef.h>
#include <x86/cpufeature.h>
#include <x86/paravirt_types.h>
#include <x86/processor.h>
#include <x86/smp.h>

namespace hvsim::vendor {
namespace {

constexpr int NR_MSRS = 512;
constexpr int NR_PMCS = 32;
constexpr int NR_LEAVES = 16;

struct sim_msr {
    u32 msr;
    atomic64_t value;
    atomic_long_t writes;
};
struct sim_leaf {
    u32 leaf, subleaf;
    u32 regs[4];
};

bool sim_on;
// Entries below the published count are complete (written before it moves).
sim_msr msrs[NR_MSRS];
int nr_msrs;
u32 pmc_msr[NR_PMCS];
sim_leaf leaves[NR_LEAVES];
int nr_leaves;
DEFINE_RAW_SPINLOCK(table_lock);

decltype(pv_cpu_ops.cpuid) next_cpuid;
decltype(pv_cpu_ops.read_msr) next_read_msr;
decltype(pv_cpu_ops.write_msr) next_write_msr;
decltype(pv_cpu_ops.read_pmc) next_read_pmc;

sim_msr *find_msr(u32 msr)
{
    int n = __atomic_load_n(&nr_msrs, __ATOMIC_ACQUIRE);
    for (int i = 0; i < n; i++)
        if (msrs[i].msr == msr)
            return &msrs[i];
    return nullptr;
}

PV_ABI u64 sim_read_msr(unsigned int msr, int *err)
{
    if (sim_msr *m = find_msr(msr)) {
        *err = 0;
        return (u64)atomic64_read(&m->value);
    }
    return next_read_msr(msr, err);
}

PV_ABI int sim_write_msr(unsigned int msr, unsigned low, unsigned high)
{
    if (sim_msr *m = find_msr(msr)) {
        atomic64_set(&m->value, (s64)(((u64)high << 32) | low));
        atomic_long_inc(&m->writes);
        return 0;
    }
    return next_write_msr(msr, low, high);
}

PV_ABI u64 sim_read_pmc(int counter)
{
    u32 idx = (u32)counter;
    if (idx < NR_PMCS) {
        u32 msr = __atomic_load_n(&pmc_msr[idx], __ATOMIC_ACQUIRE);
        if (sim_msr *m = msr ? find_msr(msr) : nullptr)
            return (u64)atomic64_read(&m->value);
    }
    return next_read_pmc(counter);
}

PV_ABI void sim_cpuid(unsigned int *eax, unsigned int *ebx, unsigned int *ecx, unsigned int *edx)
{
    int n = __atomic_load_n(&nr_leaves, __ATOMIC_ACQUIRE);
    for (int i = 0; i < n; i++) {
        const sim_leaf &l = leaves[i];
        if (l.leaf == *eax && l.subleaf == *ecx) {
            *eax = l.regs[0];
            *ebx = l.regs[1];
            *ecx = l.regs[2];
            *edx = l.regs[3];
            return;
        }
    }
    next_cpuid(eax, ebx, ecx, edx);
}

int parse_sim(char *)
{
    if (sim_on)
        return 0;
    // Whatever is there now (the machine, or the hypervisor simulator)
    // answers what the tables do not.
    next_cpuid = pv_cpu_ops.cpuid;
    next_read_msr = pv_cpu_ops.read_msr;
    next_write_msr = pv_cpu_ops.write_msr;
    next_read_pmc = pv_cpu_ops.read_pmc;
    pv_cpu_ops.cpuid = sim_cpuid;
    pv_cpu_ops.read_msr = sim_read_msr;
    pv_cpu_ops.write_msr = sim_write_msr;
    pv_cpu_ops.read_pmc = sim_read_pmc;
    sim_on = true;
    return 0;
}
early_param("hvsim_pmu_vendor", parse_sim);

// The identification saved by the guard: the boot CPU and every CPU.
struct saved_ids {
    u8 vendor, family, model, stepping;
    u32 caps[NCAPINTS + NBUGINTS];
};
saved_ids saved_boot;
saved_ids saved_cpu[NR_CPUS];
bool guard_live;

void save(const cpuinfo_x86 &c, saved_ids &s)
{
    s.vendor = c.x86_vendor;
    s.family = c.x86;
    s.model = c.x86_model;
    s.stepping = c.x86_mask;
    memcpy(s.caps, c.x86_capability, sizeof(s.caps));
}

void restore(cpuinfo_x86 &c, const saved_ids &s)
{
    c.x86_vendor = s.vendor;
    c.x86 = s.family;
    c.x86_model = s.model;
    c.x86_mask = s.stepping;
    memcpy(c.x86_capability, s.caps, sizeof(s.caps));
}

void pose(cpuinfo_x86 &c, u8 vendor, u8 family, u8 model, u8 stepping, const int *features)
{
    c.x86_vendor = vendor;
    c.x86 = family;
    c.x86_model = model;
    c.x86_mask = stepping;
    for (const int *f = features; f && *f >= 0; f++)
        set_cpu_cap(&c, (unsigned)*f);
}

constexpr int NR_EILVT = APIC_EILVT_NR_MAX;
u32 eilvt[NR_CPUS][NR_EILVT];
// Left set after the stand-in is taken down: another CPU may still be
// inside sim_apic_read or sim_apic_write, and calls through them on.
u32 (*next_apic_read)(u32 reg);
void (*next_apic_write)(u32 reg, u32 v);
bool eilvt_installed;

bool eilvt_reg(u32 reg, int *offset)
{
    if (reg < APIC_EILVT0 || reg >= APIC_EILVTn(NR_EILVT) || (reg & 0xf))
        return false;
    *offset = (int)((reg - APIC_EILVT0) >> 4);
    return true;
}

u32 sim_apic_read(u32 reg)
{
    int offset;
    if (eilvt_reg(reg, &offset))
        return __atomic_load_n(&eilvt[smp_processor_id()][offset], __ATOMIC_RELAXED);
    return next_apic_read(reg);
}

void sim_apic_write(u32 reg, u32 v)
{
    int offset;
    if (eilvt_reg(reg, &offset)) {
        __atomic_store_n(&eilvt[smp_processor_id()][offset], v, __ATOMIC_RELAXED);
        return;
    }
    next_apic_write(reg, v);
}

} // namespace

bool active() { return sim_on; }

apic_eilvt::apic_eilvt()
{
    BUG_ON(eilvt_installed);
    eilvt_installed = true;
    for (auto &c : eilvt)
        for (u32 &e : c)
            e = APIC_EILVT_MASKED;
    next_apic_read = apic->read;
    next_apic_write = apic->write;
    apic->read = sim_apic_read;
    apic->write = sim_apic_write;
}

apic_eilvt::~apic_eilvt()
{
    apic->read = next_apic_read;
    apic->write = next_apic_write;
    eilvt_installed = false;
}

u32 apic_eilvt::entry(int cpu, int offset) { return eilvt[cpu][offset]; }

void set_msr(u32 msr, u64 v)
{
    raw_spin_guard_irqsave g(&table_lock);
    sim_msr *m = find_msr(msr);
    if (!m) {
        BUG_ON(nr_msrs == NR_MSRS);
        m = &msrs[nr_msrs];
        m->msr = msr;
        atomic_long_set(&m->writes, 0);
        atomic64_set(&m->value, (s64)v);
        __atomic_store_n(&nr_msrs, nr_msrs + 1, __ATOMIC_RELEASE);
    }
    atomic64_set(&m->value, (s64)v);
}

u64 msr(u32 msr)
{
    sim_msr *m = find_msr(msr);
    return m ? (u64)atomic64_read(&m->value) : 0;
}

unsigned long msr_writes(u32 msr)
{
    sim_msr *m = find_msr(msr);
    return m ? (unsigned long)atomic_long_read(&m->writes) : 0;
}

void set_pmc(u32 idx, u32 msr)
{
    BUG_ON(idx >= NR_PMCS);
    __atomic_store_n(&pmc_msr[idx], msr, __ATOMIC_RELEASE);
}

void set_cpuid(u32 leaf, u32 subleaf, u32 eax, u32 ebx, u32 ecx, u32 edx)
{
    raw_spin_guard_irqsave g(&table_lock);
    for (int i = 0; i < nr_leaves; i++) {
        if (leaves[i].leaf == leaf && leaves[i].subleaf == subleaf) {
            u32 r[4] = { eax, ebx, ecx, edx };
            memcpy(leaves[i].regs, r, sizeof(r));
            return;
        }
    }
    BUG_ON(nr_leaves == NR_LEAVES);
    leaves[nr_leaves] = { leaf, subleaf, { eax, ebx, ecx, edx } };
    __atomic_store_n(&nr_leaves, nr_leaves + 1, __ATOMIC_RELEASE);
}

void reset()
{
    raw_spin_guard_irqsave g(&table_lock);
    // Readers may still scan the old entries: they stay valid, only hidden.
    __atomic_store_n(&nr_msrs, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&nr_leaves, 0, __ATOMIC_RELEASE);
    for (u32 &p : pmc_msr)
        __atomic_store_n(&p, 0u, __ATOMIC_RELEASE);
}

simulated_cpu::simulated_cpu(u8 vendor, u8 family, u8 model, u8 stepping, const int *features)
{
    BUG_ON(guard_live);
    guard_live = true;
    save(boot_cpu_data, saved_boot);
    pose(boot_cpu_data, vendor, family, model, stepping, features);
    int cpu;
    for_each_possible_cpu(cpu) {
        save(cpu_data(cpu), saved_cpu[cpu]);
        pose(cpu_data(cpu), vendor, family, model, stepping, features);
    }
}

simulated_cpu::~simulated_cpu()
{
    restore(boot_cpu_data, saved_boot);
    int cpu;
    for_each_possible_cpu(cpu)
        restore(cpu_data(cpu), saved_cpu[cpu]);
    guard_live = false;
}

} // namespace hvsim::vendor
