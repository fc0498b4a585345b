// The model drivers of processors without architectural monitoring (P6,
// Knights Corner) and the AMD core driver, started on the vendor stand-in
// as the family and model a case names: their descriptors, constraint
// tables, register writes, the counter interrupt's stuck loop, and the
// northbridge counters the CPUs of one node claim at once.
#include "perf_event.h"
#include "perf_event_amd.h"
#include "perf_event_amd_ibs.h"
#include "../hvsim_pmu_vendor_ktest.h"
#include <tovra/cpumask.h>
#include <tovra/errno.h>
#include <tovra/ktest.h>
#include <tovra/notifier.h>
#include <tovra/slab.h>
#include <tovra/smp.h>
#include <tovra/string.h>
#include <x86/cpufeature.h>
#include <x86/processor.h>
#include <x86/topology.h>

extern "C" int knc_pmu_handle_irq(struct pt_regs *regs);

namespace {

namespace sim = hvsim::vendor;

// The model description and what the core derives from it at start-up,
// put back after the case (the boot's own driver, if any, is untouched).
struct saved_pmu {
    struct x86_pmu pmu = x86_pmu;
    struct event_constraint unc = unconstrained;
    u64 (*cache)[HW_CACHE_OP_MAX][HW_CACHE_RESULT_MAX];
    saved_pmu()
    {
        cache = (u64(*)[HW_CACHE_OP_MAX][HW_CACHE_RESULT_MAX])kmalloc(sizeof(hw_cache_event_ids),
                                                                       GFP_KERNEL);
        BUG_ON(!cache);
        memcpy(cache, hw_cache_event_ids, sizeof(hw_cache_event_ids));
        sim::reset();
    }
    ~saved_pmu()
    {
        x86_pmu = pmu;
        unconstrained = unc;
        memcpy(hw_cache_event_ids, cache, sizeof(hw_cache_event_ids));
        kfree(cache);
        sim::reset();
    }
    // What the core's start-up sets once a driver is chosen.
    static void core_setup()
    {
        unconstrained.idxmsk64 = (1ULL << x86_pmu.num_counters) - 1;
        unconstrained.weight = x86_pmu.num_counters;
        unconstrained.code = unconstrained.cmask = 0;
    }
};

struct perf_event evs[5];

struct perf_event *event_with(int i, u64 config)
{
    memset(&evs[i], 0, sizeof(evs[i]));
    evs[i].hw.config = config;
    evs[i].hw.idx = -1;
    return &evs[i];
}

KTEST(hvsim_pmu_models, p6_models_and_descriptor)
{
    KASSERT(sim::active());
    saved_pmu saved;
    const struct {
        u8 model, stepping;
        int ret;
        bool rdpmc_broken;
    } cases[] = {
        { 0, 1, -ENODEV, false }, { 2, 1, -ENODEV, false }, { 4, 1, -ENODEV, false },
        { 12, 1, -ENODEV, false }, { 14, 1, -ENODEV, false },
        { 1, 8, 0, true }, { 1, 9, 0, false }, { 3, 1, 0, false }, { 5, 1, 0, false },
        { 8, 3, 0, false }, { 11, 1, 0, false }, { 13, 8, 0, false },
    };
    for (auto &c : cases) {
        sim::simulated_cpu cpu(X86_VENDOR_INTEL, 6, c.model, c.stepping);
        memset(&x86_pmu, 0, sizeof(x86_pmu));
        KEXPECT_EQ(p6_pmu_init(), c.ret, "model %u", c.model);
        if (c.ret)
            continue;
        KEXPECT(!strcmp(x86_pmu.name, "p6"));
        KEXPECT_EQ(x86_pmu.num_counters, 2);
        KEXPECT_EQ(x86_pmu.cntval_mask, 0xffffffffULL);
        KEXPECT_EQ(x86_pmu.max_period, (1ULL << 31) - 1);
        KEXPECT_EQ(x86_pmu.eventsel, 0x186u);
        KEXPECT_EQ(x86_pmu.perfctr, 0xc1u);
        KEXPECT_EQ(x86_pmu.max_events, 8);
        KEXPECT_EQ(x86_pmu.event_map(PERF_COUNT_HW_CACHE_REFERENCES), 0x0f2eULL);
        KEXPECT_EQ(x86_pmu.event_map(PERF_COUNT_HW_STALLED_CYCLES_FRONTEND), 0xa2ULL);
        // As the core runs the quirks after the driver's start-up.
        x86_pmu.attr_rdpmc = 1;
        for (struct x86_pmu_quirk *q = x86_pmu.quirks; q; q = q->next)
            q->func();
        KEXPECT_EQ(x86_pmu.attr_rdpmc_broken, c.rdpmc_broken ? 1 : 0, "model %u stepping %u",
                   c.model, c.stepping);
        KEXPECT_EQ(x86_pmu.attr_rdpmc, c.rdpmc_broken ? 0 : 1);
    }
}

// Event code (unit mask ignored) to the counters it may use.
KTEST(hvsim_pmu_models, p6_and_knc_constraints)
{
    saved_pmu saved;
    struct row {
        u64 config, mask;
    };
    const row p6[] = {
        { 0xc1, 1 }, { 0x14, 1 }, { 0x10, 1 }, { 0x11, 2 }, { 0x12, 2 }, { 0x13, 2 },
        { 0x0313, 2 }, { 0x79, 3 }, { 0xc0, 3 },
    };
    const row knc[] = {
        { 0xc3, 1 }, { 0xc4, 1 }, { 0xc8, 1 }, { 0xc9, 1 }, { 0xca, 1 }, { 0xcb, 1 },
        { 0xcc, 1 }, { 0xce, 1 }, { 0xcf, 1 }, { 0xd7, 1 }, { 0xe3, 1 }, { 0xe6, 1 },
        { 0xe7, 1 }, { 0xf1, 1 }, { 0xf2, 1 }, { 0xf6, 1 }, { 0xf7, 1 }, { 0xfc, 1 },
        { 0xfd, 1 }, { 0xfe, 1 }, { 0xff, 1 }, { 0x10cb, 1 },
        { 0xc5, 3 }, { 0xcd, 3 }, { 0x2a, 3 }, { 0x16, 3 },
    };
    struct {
        int (*init)(void);
        u8 family, model;
        const row *rows;
        size_t n;
    } drivers[] = {
        { p6_pmu_init, 6, 9, p6, ARRAY_SIZE(p6) },
        { knc_pmu_init, 11, 1, knc, ARRAY_SIZE(knc) },
    };
    for (auto &d : drivers) {
        sim::simulated_cpu cpu(X86_VENDOR_INTEL, d.family, d.model, 1);
        KASSERT(d.init() == 0);
        saved_pmu::core_setup();
        for (size_t i = 0; i < d.n; i++) {
            struct perf_event *e = event_with(0, d.rows[i].config | ARCH_PERFMON_EVENTSEL_INT);
            struct event_constraint *c = x86_pmu.get_event_constraints(nullptr, e);
            KEXPECT_EQ(c->idxmsk64, d.rows[i].mask, "%s event %llx", x86_pmu.name,
                       (unsigned long long)d.rows[i].config);
        }
    }
}

// P6: one enable bit for both counters, in event-select 0; Knights
// Corner: per-counter selects under a global control.
KTEST(hvsim_pmu_models, p6_and_knc_register_writes)
{
    saved_pmu saved;
    constexpr u64 EN = ARCH_PERFMON_EVENTSEL_ENABLE;
    constexpr u64 CFG = 0x79 | ARCH_PERFMON_EVENTSEL_USR | ARCH_PERFMON_EVENTSEL_OS |
                        ARCH_PERFMON_EVENTSEL_INT;
    struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
    int saved_enabled = cpuc->enabled;
    {
        sim::simulated_cpu cpu(X86_VENDOR_INTEL, 6, 8, 1);
        KASSERT(p6_pmu_init() == 0);
        sim::set_msr(0x186, 0x1234);
        sim::set_msr(0x187, 0);
        x86_pmu.enable_all(0);
        KEXPECT_EQ(sim::msr(0x186), 0x1234 | EN);
        x86_pmu.disable_all();
        KEXPECT_EQ(sim::msr(0x186), 0x1234ULL);
        struct perf_event *e0 = event_with(0, CFG), *e1 = event_with(1, CFG);
        e0->hw.config_base = x86_pmu_config_addr(0);
        e1->hw.config_base = x86_pmu_config_addr(1);
        KEXPECT_EQ(e1->hw.config_base, 0x187UL);
        // While the PMU is on, a write to either select leaves it on.
        const int states[] = { 1, 0 };
        for (int on : states) {
            cpuc->enabled = on;
            x86_pmu.enable(e1);
            KEXPECT_EQ(sim::msr(0x187), CFG | (on ? EN : 0));
            x86_pmu.disable(e0);
            KEXPECT_EQ(sim::msr(0x186), 0x2e | (on ? EN : 0), "enabled %d", on);
            x86_pmu.enable(e0);
            KEXPECT_EQ(sim::msr(0x186), CFG | (on ? EN : 0), "enabled %d", on);
        }
    }
    cpuc->enabled = saved_enabled;
    {
        sim::simulated_cpu cpu(X86_VENDOR_INTEL, 11, 1, 1);
        KASSERT(knc_pmu_init() == 0);
        KEXPECT(!strcmp(x86_pmu.name, "knc"));
        KEXPECT_EQ(x86_pmu.cntval_mask, (1ULL << 40) - 1);
        KEXPECT_EQ(x86_pmu.max_period, (1ULL << 39) - 1);
        KEXPECT_EQ(x86_pmu.max_events, 6);
        sim::set_msr(0x2f, 0xf0);
        sim::set_msr(0x29, 0);
        x86_pmu.enable_all(0);
        KEXPECT_EQ(sim::msr(0x2f), 0xf3ULL);
        x86_pmu.disable_all();
        KEXPECT_EQ(sim::msr(0x2f), 0xf0ULL);
        struct perf_event *e1 = event_with(1, CFG);
        e1->hw.config_base = x86_pmu_config_addr(1);
        KEXPECT_EQ(e1->hw.config_base, 0x29UL);
        x86_pmu.enable(e1);
        KEXPECT_EQ(sim::msr(0x29), CFG | EN);
        x86_pmu.disable(e1);
        KEXPECT_EQ(sim::msr(0x29), CFG);
    }
}

// A status that never clears: the handler gives up after 100 passes with
// one warning, acknowledging each pass, and leaves the counters enabled.
KTEST(hvsim_pmu_models, knc_interrupt_loop_stuck)
{
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);
    saved_pmu saved;
    sim::simulated_cpu cpu(X86_VENDOR_INTEL, 11, 1, 1);
    KASSERT(knc_pmu_init() == 0);
    sim::set_msr(0x2d, 0x1);    // counter 0 overflowed; nothing active there
    sim::set_msr(0x2e, 0);
    sim::set_msr(0x2f, 0);
    struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
    u64 saved_active = cpuc->active_mask;
    cpuc->active_mask = 0;
    struct pt_regs regs;
    memset(&regs, 0, sizeof(regs));
    unsigned long flags;
    local_irq_save(flags);
    int handled = knc_pmu_handle_irq(&regs);
    local_irq_restore(flags);
    cpuc->active_mask = saved_active;
    KEXPECT_EQ(handled, 0);
    KEXPECT_EQ(sim::msr_writes(0x2e), 101UL);
    KEXPECT_EQ(sim::msr(0x2f), 0x3ULL);
}

const int core_ext[] = { X86_FEATURE_PERFCTR_CORE, -1 };

KTEST(hvsim_pmu_models, amd_families_and_registers)
{
    saved_pmu saved;
    const struct {
        u8 family;
        bool core_ext;
        int ret, counters;
        unsigned sel2, ctr2;        // the registers of counter 2
    } cases[] = {
        { 5, false, -ENODEV, 0, 0, 0 },
        { 0x10, false, 0, 4, 0xc0010002, 0xc0010006 },
        { 0x15, true, 0, 6, 0xc0010204, 0xc0010205 },
        { 0x16, true, -ENODEV, 0, 0, 0 },
    };
    for (auto &c : cases) {
        sim::simulated_cpu cpu(X86_VENDOR_AMD, c.family, 1, 0, c.core_ext ? core_ext : nullptr);
        KEXPECT_EQ(amd_pmu_init(), c.ret, "family %x", c.family);
        if (c.ret)
            continue;
        KEXPECT(!strcmp(x86_pmu.name, "AMD"));
        KEXPECT_EQ(x86_pmu.num_counters, c.counters);
        KEXPECT_EQ(x86_pmu.cntval_mask, (1ULL << 48) - 1);
        KEXPECT_EQ(x86_pmu.max_period, (1ULL << 47) - 1);
        KEXPECT_EQ(x86_pmu.max_events, 9);
        KEXPECT_EQ(x86_pmu_config_addr(0), c.sel2 - (c.core_ext ? 4 : 2));
        KEXPECT_EQ(x86_pmu_config_addr(2), c.sel2);
        KEXPECT_EQ(x86_pmu_event_addr(2), c.ctr2);
        KEXPECT_EQ(x86_pmu.event_map(PERF_COUNT_HW_CPU_CYCLES), 0x76ULL);
        KEXPECT_EQ(x86_pmu.event_map(PERF_COUNT_HW_STALLED_CYCLES_BACKEND), 0xd1ULL);
        KEXPECT(x86_pmu.get_event_constraints == (c.core_ext ? amd_get_event_constraints_f15h
                                                             : amd_get_event_constraints));
    }
}

// Raw bits a user may set, the host/guest exclusions, and precise events
// handed on to instruction-based sampling.
KTEST(hvsim_pmu_models, amd_event_configuration)
{
    saved_pmu saved;
    sim::simulated_cpu cpu(X86_VENDOR_AMD, 0x10, 1, 0);
    KASSERT(amd_pmu_init() == 0);
    constexpr u64 BASE = ARCH_PERFMON_EVENTSEL_INT | ARCH_PERFMON_EVENTSEL_USR |
                         ARCH_PERFMON_EVENTSEL_OS;
    const struct {
        u64 config;
        bool excl_host, excl_guest;
        u64 want;
    } cases[] = {
        // Reserved: interrupt, enable, pin control, any thread, bits 36 up.
        { 0xf'ff7f'ffffULL | 1ULL << 40, false, false, BASE | 0xf'ff04'ffffULL },
        { 0x1'0000'00c0ULL, false, false, BASE | 0x1'0000'00c0ULL },
        { 0xc0, true, true, ARCH_PERFMON_EVENTSEL_INT | 0xc0 },
        { 0xc0, true, false, BASE | 0xc0 | AMD64_EVENTSEL_GUESTONLY },
        { 0xc0, false, true, BASE | 0xc0 | AMD64_EVENTSEL_HOSTONLY },
    };
    for (auto &c : cases) {
        struct perf_event *e = event_with(0, 0);
        e->attr.type = PERF_TYPE_RAW;
        e->attr.config = c.config;
        e->attr.exclude_host = c.excl_host;
        e->attr.exclude_guest = c.excl_guest;
        KEXPECT_EQ(amd_pmu_hw_config(e), 0);
        KEXPECT_EQ(e->hw.config, c.want, "config %llx", (unsigned long long)c.config);
    }
    struct perf_event *e = event_with(0, 0);
    e->attr.type = PERF_TYPE_HARDWARE;
    e->attr.precise_ip = 1;
    u32 saved_caps = ibs_caps;
    ibs_caps = IBS_CAPS_DEFAULT;
    KEXPECT_EQ(amd_pmu_hw_config(e), -ENOENT);
    ibs_caps = 0;
    KEXPECT_EQ(amd_pmu_hw_config(e), -EOPNOTSUPP);
    ibs_caps = saved_caps;
    e = event_with(0, 0);
    e->attr.type = PERF_TYPE_HARDWARE;
    e->attr.sample_type = PERF_SAMPLE_BRANCH_STACK;
    KEXPECT_EQ(amd_pmu_hw_config(e), -EOPNOTSUPP);
}

KTEST(hvsim_pmu_models, amd_family_15h_constraints)
{
    saved_pmu saved;
    sim::simulated_cpu cpu(X86_VENDOR_AMD, 0x15, 1, 0, core_ext);
    KASSERT(amd_pmu_init() == 0);
    saved_pmu::core_setup();
    constexpr u64 EXT = 1ULL << 32;    // event code bit 8
    const struct {
        u64 config, mask;
    } cases[] = {
        { 0x0000, 0x38 }, { 0x1100, 0x08 }, { 0x1000, 0x38 }, { 0x0100, 0x38 },
        { 0x0304, 0x08 }, { 0x0104, 0x38 }, { 0x0003, 0x08 }, { 0x000b, 0x08 },
        { 0x000d, 0x08 }, { 0x0010, 0x38 }, { 0x001f, 0x38 },
        { 0x0023, 0x07 }, { 0x0043, 0x07 }, { 0x0055, 0x07 }, { 0x002d, 0x08 },
        { 0x002e, 0x09 }, { 0x0131, 0x07 }, { 0x0031, 0x07 }, { 0x0331, 0 },
        { EXT | 0xc0, 0x38 }, { 0x0030, 0x3f }, { 0x0050, 0x3f }, { 0x00c0, 0x3f },
        { 0x008f, 0x01 }, { EXT | 0x87, 0x01 }, { EXT | 0x88, 0x01 }, { 0x00db, 0x3f },
        { 0x00df, 0x3f }, { EXT | 0xd6, 0x3f }, { EXT | 0xd8, 0x3f }, { 0x0060, 0x07 },
        { 0x0090, 0x07 }, { 0x00d0, 0x07 },
        { 0x00a0, 0 }, { 0x00bf, 0 }, { 0x00e0, 0 }, { 0x00ff, 0 },
    };
    for (auto &c : cases) {
        struct perf_event *e = event_with(0, c.config);
        struct event_constraint *con = x86_pmu.get_event_constraints(nullptr, e);
        KEXPECT_EQ(con->idxmsk64, c.mask, "config %llx", (unsigned long long)c.config);
        if (!c.mask)
            KEXPECT(con == &emptyconstraint);
    }
}

// Northbridge events of the CPUs of one node, claimed from every CPU at
// once: four counters for the node, each taken once; the fifth event gets
// none until one is put back.
struct nb_claims {
    int n;
    struct event_constraint *got[5];
};

void claim_on_this_cpu(void *p)
{
    auto *cl = (nb_claims *)p;
    int cpu = smp_processor_id();
    struct cpu_hw_events *cpuc = &per_cpu(cpu_hw_events, cpu);
    for (int i = 0; i < 5; i++)
        if (i % cl->n == cpu)
            cl->got[i] = amd_get_event_constraints(cpuc, &evs[i]);
}

KTEST(hvsim_pmu_models, amd_northbridge_counters_shared_by_a_node)
{
    saved_pmu saved;
    sim::simulated_cpu cpu(X86_VENDOR_AMD, 0x10, 1, 0);
    KASSERT(amd_pmu_init() == 0);
    saved_pmu::core_setup();
    u16 saved_cores = boot_cpu_data.x86_max_cores;
    boot_cpu_data.x86_max_cores = 4;
    u16 saved_llc[NR_CPUS];
    int c;
    for_each_online_cpu(c) {
        saved_llc[c] = per_cpu(cpu_llc_id, c);
        per_cpu(cpu_llc_id, c) = 2;
    }
    for_each_online_cpu(c)
        KASSERT(amd_pmu_cpu_prepare(c) == NOTIFY_OK);
    for_each_online_cpu(c)
        amd_pmu_cpu_starting(c);
    struct amd_nb *nb = per_cpu(cpu_hw_events, 0).amd_nb;
    KASSERT(nb);
    for_each_online_cpu(c) {
        KEXPECT(per_cpu(cpu_hw_events, c).amd_nb == nb, "cpu %d", c);
        KEXPECT_EQ(per_cpu(cpu_hw_events, c).perf_ctr_virt_mask, AMD64_EVENTSEL_HOSTONLY);
    }
    KEXPECT_EQ(nb->nb_id, 2);
    KEXPECT_EQ(nb->refcnt, (int)num_online_cpus());

    nb_claims cl = {};
    cl.n = (int)num_online_cpus();
    for (int i = 0; i < 5; i++)
        event_with(i, 0xe0 + (u64)i);
    on_each_cpu(claim_on_this_cpu, &cl, 1);
    u64 taken = 0;
    int empty = -1;
    for (int i = 0; i < 5; i++) {
        if (cl.got[i] == &emptyconstraint) {
            KEXPECT_EQ(empty, -1);
            empty = i;
            continue;
        }
        KEXPECT_EQ(cl.got[i]->weight, 1);
        KEXPECT_EQ(taken & cl.got[i]->idxmsk64, 0ULL, "event %d", i);
        taken |= cl.got[i]->idxmsk64;
    }
    KEXPECT_EQ(taken, 0xfULL);
    KASSERT(empty >= 0);
    // A fake state (a group check) claims nothing.
    struct cpu_hw_events *fake = (struct cpu_hw_events *)kzalloc(sizeof(*fake), GFP_KERNEL);
    KASSERT(fake);
    fake->is_fake = 1;
    fake->amd_nb = nb;
    KEXPECT(amd_get_event_constraints(fake, &evs[empty]) == &unconstrained);
    kfree(fake);
    // Not a northbridge event: unconstrained.
    KEXPECT(amd_get_event_constraints(&per_cpu(cpu_hw_events, 0), event_with(0, 0x76)) ==
            &unconstrained);
    event_with(0, 0xe0);
    // One goes: the waiting event gets its counter; asking again reuses it.
    int giver = (empty + 1) % 5;
    struct event_constraint *freed = cl.got[giver];
    amd_put_event_constraints(&per_cpu(cpu_hw_events, 0), &evs[giver]);
    struct event_constraint *now = amd_get_event_constraints(&per_cpu(cpu_hw_events, 0), &evs[empty]);
    KEXPECT(now == freed);
    evs[empty].hw.idx = __builtin_ctzll(now->idxmsk64);
    KEXPECT(amd_get_event_constraints(&per_cpu(cpu_hw_events, 0), &evs[empty]) == now);
    for (int i = 0; i < 5; i++)
        amd_put_event_constraints(&per_cpu(cpu_hw_events, 0), &evs[i]);
    for (int i = 0; i < AMD64_NUM_COUNTERS; i++)
        KEXPECT(nb->owners[i] == nullptr);

    for_each_online_cpu(c) {
        struct cpu_hw_events *cpuc = &per_cpu(cpu_hw_events, c);
        kfree(cpuc->kfree_on_online);
        cpuc->kfree_on_online = nullptr;
        amd_pmu_cpu_dead(c);
        KEXPECT(cpuc->amd_nb == nullptr);
        cpuc->perf_ctr_virt_mask = 0;
        per_cpu(cpu_llc_id, c) = saved_llc[c];
    }
    boot_cpu_data.x86_max_cores = saved_cores;
}

} // namespace
