// The AMD uncore PMUs on the vendor stand-in: a family 0x15 processor whose
// CPUs share one northbridge node and, two by two, an L2. Their files, the
// events they refuse, counting on the owner CPU with the 48-bit wrap, the
// four counters of a node, and the owner of an L2 going offline.
#include "perf_event_amd_uncore.h"
#include "../hvsim_pmu_vendor_ktest.h"
#include <tovra/cpu.h>
#include <tovra/cpumask.h>
#include <tovra/errno.h>
#include <tovra/ktest.h>
#include <tovra/ktest_perf.h>
#include <tovra/ktest_fs.h>
#include <tovra/perf_event.h>
#include <tovra/sched.h>
#include <tovra/string.h>
#include <x86/cpufeature.h>
#include <x86/processor.h>
#include <x86/smp.h>
#include "../../../../mm/slab.h"

namespace {

namespace sim = hvsim::vendor;

constexpr u32 NB_CTL = MSR_F15H_NB_PERF_CTL, L2_CTL = MSR_F16H_L2I_PERF_CTL;
constexpr u64 ENABLE = 1ULL << 22;
constexpr int NODE_ID = 3;
constexpr unsigned L2_SHARING = 2;
const int features[] = { X86_FEATURE_TOPOEXT, X86_FEATURE_PERFCTR_NB, X86_FEATURE_PERFCTR_L2, -1 };

// The driver started as a family 0x15 part: every CPU on node NODE_ID, and
// each pair of APIC ids sharing an L2.
struct amd_machine {
    sim::simulated_cpu cpu;
    int ret;
    amd_machine() : cpu(X86_VENDOR_AMD, 0x15, 2, 0, features)
    {
        sim::reset();
        sim::set_cpuid(0x8000001e, 0, 0, 0, NODE_ID, 0);
        sim::set_cpuid(0x8000001d, 2, (L2_SHARING - 1) << 14, 0, 0, 0);
        for (u32 i = 0; i < 4; i++) {
            sim::set_msr(NB_CTL + 2 * i, 0);
            sim::set_msr(NB_CTL + 2 * i + 1, 0);
            sim::set_msr(L2_CTL + 2 * i, 0);
            sim::set_msr(L2_CTL + 2 * i + 1, 0);
            sim::set_pmc(RDPMC_BASE_NB + i, NB_CTL + 2 * i + 1);
            sim::set_pmc(RDPMC_BASE_L2 + i, L2_CTL + 2 * i + 1);
        }
        if (amd_uncore_nb || amd_uncore_l2)
            amd_uncore_exit();
        ret = amd_uncore_init();
    }
    ~amd_machine()
    {
        amd_uncore_exit();
        sim::reset();
    }
};

struct uncore_event : ktest_perf::counter {
    uncore_event(struct pmu *pmu, u64 config, int cpu, bool sampling = false, bool excl = false)
    {
        struct perf_event_attr a;
        memset(&a, 0, sizeof(a));
        a.type = (u32)pmu->type;
        a.size = sizeof(a);
        a.config = config;
        a.sample_period = sampling ? 10000 : 0;
        a.exclude_user = excl;
        open(a, cpu);
    }
};

constexpr const char *MNT = "/ktamdsys";

bool file_is(const char *pmu, const char *rel, const char *want)
{
    char path[128], buf[64];
    snprintf(path, sizeof(path), "%s/bus/event_source/devices/%s/%s", MNT, pmu, rel);
    memset(buf, 0, sizeof(buf));
    ssize_t n = ktest_fs::path_io(path, O_RDONLY, buf, sizeof(buf) - 1);
    return n >= 0 && !strcmp(buf, want);
}

// The owners: the first online CPU of the node, and of each L2.
void owner_lists(char *nb, char *l2, size_t n)
{
    struct cpumask m;
    cpumask_clear(&m);
    cpumask_set_cpu(cpumask_first(cpu_online_mask), &m);
    int len = cpulist_scnprintf(nb, (int)n - 1, &m);
    nb[len++] = '\n';
    nb[len] = 0;
    cpumask_clear(&m);
    unsigned cpu, other;
    for_each_online_cpu(cpu) {
        bool first = true;
        for_each_online_cpu(other)
            if (other < cpu && cpu_data(other).apicid / L2_SHARING == cpu_data(cpu).apicid / L2_SHARING)
                first = false;
        if (first)
            cpumask_set_cpu(cpu, &m);
    }
    len = cpulist_scnprintf(l2, (int)n - 1, &m);
    l2[len++] = '\n';
    l2[len] = 0;
}

KTEST(hvsim_amd_uncore, files_and_owner_cpus)
{
    KASSERT(sim::active());
    ktest_fs::mounted_fs mnt{MNT, "sysfs"};
    KASSERT(mnt.ok(), "mount: %d", mnt.err);
    amd_machine m;
    KASSERT(m.ret == 0);
    char nb[64], l2[64];
    owner_lists(nb, l2, sizeof(nb));
    const char *const pmus[] = { "amd_nb", "amd_l2" };
    for (const char *pmu : pmus) {
        KEXPECT(file_is(pmu, "format/event", "config:0-7,32-35\n"), "%s", pmu);
        KEXPECT(file_is(pmu, "format/umask", "config:8-15\n"), "%s", pmu);
    }
    KEXPECT(file_is("amd_nb", "cpumask", nb), "%s", nb);
    KEXPECT(file_is("amd_l2", "cpumask", l2), "%s", l2);
}

KTEST(hvsim_amd_uncore, events_the_pmus_refuse)
{
    amd_machine m;
    KASSERT(m.ret == 0);
    struct pmu *pmus[] = { &amd_nb_pmu, &amd_l2_pmu };
    for (struct pmu *pmu : pmus) {
        KEXPECT_EQ(uncore_event(pmu, 0xe0, 0, true).err(), -EINVAL);
        KEXPECT_EQ(uncore_event(pmu, 0xe0, 0, false, true).err(), -EINVAL);
        KEXPECT_EQ(uncore_event(pmu, 0xe0, 0).err(), 0);
        struct perf_event_attr a;
        memset(&a, 0, sizeof(a));
        a.type = (u32)pmu->type;
        a.size = sizeof(a);
        struct perf_event *task_ev = perf_event_create_kernel_counter(&a, -1, current, nullptr, nullptr);
        KEXPECT(IS_ERR(task_ev));
        if (!IS_ERR(task_ev))
            perf_event_release_kernel(task_ev);
    }
    // Not an AMD processor with topology extensions: no PMU.
    amd_uncore_exit();
    cpu_data(0).x86_vendor = X86_VENDOR_INTEL;
    boot_cpu_data.x86_vendor = X86_VENDOR_INTEL;
    KEXPECT_EQ(amd_uncore_init(), -ENODEV);
    boot_cpu_data.x86_vendor = X86_VENDOR_AMD;
    clear_cpu_cap(&boot_cpu_data, X86_FEATURE_TOPOEXT);
    KEXPECT_EQ(amd_uncore_init(), -ENODEV);
    set_cpu_cap(&boot_cpu_data, X86_FEATURE_TOPOEXT);
    cpu_data(0).x86_vendor = X86_VENDOR_AMD;
    KEXPECT_EQ(amd_uncore_init(), 0);
}

// An event opened on any CPU runs on the owner, with the event, unit mask
// and extended event bits in its control register and nothing else; its
// count follows the 48-bit counter across the wrap.
KTEST(hvsim_amd_uncore, counts_on_the_owner_across_the_wrap)
{
    amd_machine m;
    KASSERT(m.ret == 0);
    int last = (int)num_online_cpus() - 1;
    // Reserved bits (edge, interrupt, enable, host/guest) are dropped.
    uncore_event e(&amd_nb_pmu, 0x3'0000'0000ULL | 0xf0ff0000ULL | 0x33e2, last);
    KASSERT(e.err() == 0);
    KEXPECT_EQ(e.ev->cpu, (int)cpumask_first(cpu_online_mask));
    KEXPECT_EQ(e.ev->hw.idx, 0);
    KEXPECT_EQ(sim::msr(NB_CTL), 0x3'0000'0000ULL | 0x33e2 | ENABLE);
    const struct {
        u64 raw, total;
    } steps[] = {
        { 0x7fff'ffff'fff0ULL, 0x7fff'ffff'fff0ULL },
        { 0x8000'0000'0010ULL, 0x8000'0000'0010ULL },
        { 0xffff'ffff'fff0ULL, 0xffff'ffff'fff0ULL },
        { 0x10, 0x1'0000'0000'0010ULL },
    };
    for (auto &s : steps) {
        sim::set_msr(NB_CTL + 1, s.raw);
        KEXPECT_EQ(e.value(), s.total);
    }
}

// Four counters per node: a fifth event gets none and does not run, until
// one of the four goes.
KTEST(hvsim_amd_uncore, a_fifth_event_on_a_node_waits)
{
    amd_machine m;
    KASSERT(m.ret == 0);
    // The fifth event is to stay out until one of the four goes.
    ktest_perf::rotation_held held(&amd_nb_pmu);
    int n = (int)num_online_cpus();
    {
        // Opened from different CPUs where there are several.
        uncore_event e0(&amd_nb_pmu, 0xe0, 0), e1(&amd_nb_pmu, 0xe1, 1 % n),
            e2(&amd_nb_pmu, 0xe2, 2 % n), e3(&amd_nb_pmu, 0xe3, 3 % n), e4(&amd_nb_pmu, 0xe4, 4 % n);
        uncore_event *evs[] = { &e0, &e1, &e2, &e3, &e4 };
        bool used[4] = {};
        for (int i = 0; i < 4; i++) {
            KASSERT(evs[i]->err() == 0);
            int idx = evs[i]->ev->hw.idx;
            KASSERT(idx >= 0 && idx < 4, "event %d idx %d", i, idx);
            KEXPECT(!used[idx]);
            used[idx] = true;
            KEXPECT_EQ(sim::msr(NB_CTL + 2 * (u32)idx), (0xe0 + (u64)i) | ENABLE);
        }
        KASSERT(e4.err() == 0);
        KEXPECT_EQ(e4.ev->hw.idx, -1);
        KEXPECT_EQ(e4.ev->state, PERF_EVENT_STATE_INACTIVE);
        u64 running = 1;
        e4.value(&running);
        KEXPECT_EQ(running, 0ULL);
    }
    for (u32 i = 0; i < 4; i++)
        KEXPECT_EQ(sim::msr(NB_CTL + 2 * i) & ENABLE, 0ULL);
}

// The owner of an L2 goes offline: its sibling takes the structure, the
// events and the place in "cpumask", and the count goes on; back online,
// the CPU shares the structure again without owning it.
KTEST(hvsim_amd_uncore_smp, l2_owner_going_offline)
{
    KASSERT(num_online_cpus() >= 4);
    ktest_fs::mounted_fs mnt{MNT, "sysfs"};
    KASSERT(mnt.ok(), "mount: %d", mnt.err);
    amd_machine m;
    KASSERT(m.ret == 0);
    // CPUs 2 and 3 share an L2 owned by 2.
    KASSERT(cpu_data(2).apicid / L2_SHARING == cpu_data(3).apicid / L2_SHARING);
    uncore_event e(&amd_l2_pmu, 0x7d, 3);
    KASSERT(e.err() == 0);
    KEXPECT_EQ(e.ev->cpu, 2);
    KEXPECT(file_is("amd_l2", "cpumask", "0,2\n"));
    u32 ctr = L2_CTL + 2 * (u32)e.ev->hw.idx + 1;
    sim::set_msr(ctr, 500);
    KEXPECT_EQ(e.value(), 500ULL);
    KASSERT(cpu_down(2) == 0);
    KEXPECT_EQ(e.ev->cpu, 3);
    KEXPECT(file_is("amd_l2", "cpumask", "0,3\n"));
    KEXPECT_EQ(e.value(), 500ULL);
    sim::set_msr(L2_CTL + 2 * (u32)e.ev->hw.idx + 1, 800);
    KEXPECT_EQ(e.value(), 800ULL);
    KASSERT(cpu_up(2) == 0);
    KEXPECT(*per_cpu_ptr(amd_uncore_l2, 2) == *per_cpu_ptr(amd_uncore_l2, 3));
    KEXPECT(file_is("amd_l2", "cpumask", "0,3\n"));
    KEXPECT_EQ((*per_cpu_ptr(amd_uncore_l2, 2))->refcnt, 2);
}

// Refuses the bring-up of one CPU after the uncore driver prepared it.
int refused_cpu = -1;

int refuse_bring_up(struct notifier_block *, unsigned long action, void *hcpu)
{
    if ((action & ~CPU_TASKS_FROZEN) == CPU_UP_PREPARE && (int)(unsigned long)hcpu == refused_cpu)
        return NOTIFY_BAD;
    return NOTIFY_OK;
}

// Below the driver's priority: it is asked first, and told of the cancel.
struct notifier_block refuse_nb = { refuse_bring_up, nullptr, CPU_PRI_PERF };

long uncores_in_use()
{
    struct kmem_cache *k = kmalloc_slab(sizeof(struct amd_uncore), GFP_KERNEL);
    rcu_barrier();
    kmem_cache_shrink(k);
    return (long)slab_objects_in_use(k);
}

// A bring-up cancelled after the driver made the CPU's structures, which no
// CPU took a reference on yet: they go with the cancel. Back up for real,
// the CPU shares its node and L2 again.
KTEST(hvsim_amd_uncore_smp, a_cancelled_bring_up_frees_what_it_prepared)
{
    KASSERT(num_online_cpus() >= 4);
    amd_machine m;
    KASSERT(m.ret == 0);
    constexpr unsigned CPU = 3;
    constexpr int ROUNDS = 16;
    KASSERT(cpu_down(CPU) == 0);
    refused_cpu = CPU;
    register_cpu_notifier(&refuse_nb);
    // The first try may make what every later bring-up reuses.
    KEXPECT(cpu_up(CPU) != 0);
    long before = uncores_in_use();
    for (int i = 0; i < ROUNDS; i++)
        KEXPECT(cpu_up(CPU) != 0, "round %d", i);
    long grown = uncores_in_use() - before;
    // The node's and the L2's structure left behind by every cancel grow
    // the cache by twice ROUNDS.
    KEXPECT(grown < ROUNDS, "grew by %ld", grown);
    unregister_cpu_notifier(&refuse_nb);
    refused_cpu = -1;
    KEXPECT(!*per_cpu_ptr(amd_uncore_nb, CPU) && !*per_cpu_ptr(amd_uncore_l2, CPU));
    KASSERT(cpu_up(CPU) == 0);
    KEXPECT(*per_cpu_ptr(amd_uncore_nb, CPU) == *per_cpu_ptr(amd_uncore_nb, 0));
    KEXPECT(*per_cpu_ptr(amd_uncore_l2, CPU) == *per_cpu_ptr(amd_uncore_l2, 2));
}

} // namespace
