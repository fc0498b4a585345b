// The model drivers of processors without architectural monitoring (P6,
// Knights Corner) and the AMD core driver, started on the vendor stand-in
// as the family and model a case names: their descriptors, constraint
// tables, register writes, the counter interrupt's stuck loop, and the
// northbridge counters the CPUs of one node claim at once.
#include "perf_event.h"
#include "perf_event_amd.h"
#include "perf_event_amd_ibs.h"
#include "perf_event_p4.h"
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

// ---- P4 -------------------------------------------------------------------------

constexpr u64 esc(u32 v) { return p4_config_pack_escr(v); }
constexpr u64 EV(unsigned idx, u32 emask) { return esc(P4_ESCR_EVENT(idx) | P4_ESCR_EMASK(emask)); }

// The P4 driver started, with hyper-threading off unless a case turns it on.
struct p4_machine {
    saved_pmu saved;
    sim::simulated_cpu cpu;
    int siblings = smp_num_siblings;
    int ret;
    explicit p4_machine(u8 model = 2) : cpu(X86_VENDOR_INTEL, 0xf, model, 1)
    {
        sim::set_msr(MSR_IA32_MISC_ENABLE, MISC_ENABLE_EMON);
        smp_num_siblings = 1;
        ret = p4_pmu_init();
        saved_pmu::core_setup();
    }
    ~p4_machine() { smp_num_siblings = siblings; }
};

struct perf_event *p4_event(int i, u32 type, u64 config, bool exclude_kernel = false)
{
    struct perf_event *e = event_with(i, 0);
    e->attr.type = type;
    e->attr.config = config;
    e->attr.exclude_kernel = exclude_kernel;
    return e;
}

constexpr u64 T0_DEFAULT = esc(P4_ESCR_T0_OS | P4_ESCR_T0_USR) |
                           p4_config_pack_cccr(P4_CCCR_THREAD_ANY | P4_CCCR_OVF_PMI_T0);

// Each driver's cache table marks exactly the combinations no processor
// has (instruction-side writes, branch-unit writes and prefetches) as
// without meaning, so opening them is refused rather than "not here".
KTEST(hvsim_pmu_models, cache_combinations_without_meaning)
{
    auto meaningless = [](int type, int op) {
        if (op == PERF_COUNT_HW_CACHE_OP_READ)
            return false;
        return (type == PERF_COUNT_HW_CACHE_L1I && op == PERF_COUNT_HW_CACHE_OP_WRITE) ||
               type == PERF_COUNT_HW_CACHE_ITLB || type == PERF_COUNT_HW_CACHE_BPU;
    };
    auto check = [&](const char *driver) {
        for (int t = 0; t < HW_CACHE_MAX; t++)
            for (int op = 0; op < HW_CACHE_OP_MAX; op++)
                for (int r = 0; r < HW_CACHE_RESULT_MAX; r++)
                    KEXPECT_EQ(hw_cache_event_ids[t][op][r] == ~0ULL, meaningless(t, op),
                               "%s type %d op %d result %d", driver, t, op, r);
    };
    const struct {
        const char *driver;
        int (*init)(void);
        u8 vendor, family, model;
    } drivers[] = {
        { "p6", p6_pmu_init, X86_VENDOR_INTEL, 6, 8 },
        { "knc", knc_pmu_init, X86_VENDOR_INTEL, 11, 1 },
        { "amd", amd_pmu_init, X86_VENDOR_AMD, 0x10, 1 },
    };
    for (auto &d : drivers) {
        saved_pmu saved;
        sim::simulated_cpu cpu(d.vendor, d.family, d.model, 1);
        memset(hw_cache_event_ids, 0, sizeof(hw_cache_event_ids));
        KASSERT(d.init() == 0, "%s", d.driver);
        check(d.driver);
    }
    saved_pmu boot_table;   // the P4 machine's own save would keep the cleared one
    memset(hw_cache_event_ids, 0, sizeof(hw_cache_event_ids));
    p4_machine m;
    KASSERT(m.ret == 0);
    check("p4");
}

KTEST(hvsim_pmu_models, p4_start_and_generic_events)
{
    {
        saved_pmu saved;
        sim::simulated_cpu cpu(X86_VENDOR_INTEL, 0xf, 2, 1);
        sim::set_msr(MSR_IA32_MISC_ENABLE, 0);
        KEXPECT_EQ(p4_pmu_init(), -ENODEV);
    }
    p4_machine m;
    KASSERT(m.ret == 0);
    KEXPECT(!strcmp(x86_pmu.name, "Netburst P4/Xeon"));
    KEXPECT_EQ(x86_pmu.num_counters, 18);
    KEXPECT_EQ(x86_pmu.cntval_mask, (1ULL << 40) - 1);
    KEXPECT_EQ(x86_pmu.max_period, (1ULL << 39) - 1);
    KEXPECT_EQ(x86_pmu.eventsel, 0x360u);
    KEXPECT_EQ(x86_pmu.perfctr, 0x300u);
    KEXPECT_EQ(x86_pmu.max_events, 10);
    KEXPECT_EQ(x86_pmu.perfctr_second_write, 1);
    const struct {
        int id;
        u64 config;
    } events[] = {
        { PERF_COUNT_HW_CPU_CYCLES, esc(0x30000200) | P4_CONFIG_ALIASABLE | P4_CCCR_ESEL(6) },
        { PERF_COUNT_HW_INSTRUCTIONS, esc(0x4c000a00) | P4_CCCR_ESEL(4) },
        { PERF_COUNT_HW_CACHE_REFERENCES, esc(0x12007e00) | P4_CCCR_ESEL(7) },
        { PERF_COUNT_HW_CACHE_MISSES, esc(0x120e0000) | P4_CCCR_ESEL(7) },
        { PERF_COUNT_HW_BRANCH_INSTRUCTIONS, esc(0x38003c00) | P4_CCCR_ESEL(2) },
        { PERF_COUNT_HW_BRANCH_MISSES, esc(0x54000200) | P4_CCCR_ESEL(4) },
        { PERF_COUNT_HW_BUS_CYCLES,
          esc(0x18000600) | P4_CCCR_EDGE | P4_CCCR_COMPARE | P4_CCCR_ESEL(6) },
        { PERF_COUNT_HW_STALLED_CYCLES_FRONTEND, 0 },
        { PERF_COUNT_HW_REF_CPU_CYCLES, 0 },
    };
    for (auto &e : events)
        KEXPECT_EQ(x86_pmu.event_map(e.id), e.config, "generic event %d", e.id);
    // Not available is refused, not counted as event 0.
    KEXPECT_EQ(p4_hw_config(p4_event(0, PERF_TYPE_HARDWARE, PERF_COUNT_HW_STALLED_CYCLES_BACKEND)),
               -ENOENT);
    KEXPECT_EQ(p4_hw_config(p4_event(0, PERF_TYPE_HARDWARE, PERF_COUNT_HW_CPU_CYCLES)), 0);
    KEXPECT_EQ(evs[0].hw.config, T0_DEFAULT | x86_pmu.event_map(PERF_COUNT_HW_CPU_CYCLES));
}

KTEST(hvsim_pmu_models, p4_raw_configurations)
{
    const struct {
        u8 model;
        u64 config;
        bool exclude_kernel;
        int err;
        u64 want;
    } cases[] = {
        { 2, EV(46, 0), false, -EINVAL, 0 },
        { 2, EV(63, 0), false, -EINVAL, 0 },
        { 2, EV(P4_EVENT_INSTR_COMPLETED, 1), false, -EINVAL, 0 },     // not on model 2
        { 3, EV(P4_EVENT_INSTR_COMPLETED, 1), false, 0,
          T0_DEFAULT | EV(P4_EVENT_INSTR_COMPLETED, 1) | P4_CCCR_ESEL(4) },
        { 2, EV(P4_EVENT_GLOBAL_POWER_EVENTS, 0x2), false, -EINVAL, 0 },   // mask bit it lacks
        { 2, EV(P4_EVENT_REPLAY_EVENT, 1) | P4_PEBS_CONFIG_ENABLE, false, -EINVAL, 0 },
        { 2, EV(P4_EVENT_REPLAY_EVENT, 1) | 10, false, -EINVAL, 0 },       // no such metric
        { 2, EV(P4_EVENT_REPLAY_EVENT, 1) | 2, false, 0,
          T0_DEFAULT | EV(P4_EVENT_REPLAY_EVENT, 1) | 2 | P4_CCCR_ESEL(5) },
        // The thread enables, HT bit, enable, overflow and cascade are the kernel's.
        { 2, EV(P4_EVENT_INSTR_RETIRED, 0x5) | esc(0x8000000f) | P4_CCCR_ENABLE | P4_CCCR_OVF |
                 P4_CCCR_CASCADE | P4_CCCR_EDGE,
          false, 0, T0_DEFAULT | EV(P4_EVENT_INSTR_RETIRED, 0x5) | P4_CCCR_EDGE | P4_CCCR_ESEL(4) },
        { 2, EV(P4_EVENT_INSTR_RETIRED, 0x5), true, 0,
          (T0_DEFAULT & ~esc(P4_ESCR_T0_OS)) | EV(P4_EVENT_INSTR_RETIRED, 0x5) | P4_CCCR_ESEL(4) },
    };
    for (auto &c : cases) {
        p4_machine m(c.model);
        KASSERT(m.ret == 0);
        struct perf_event *e = p4_event(0, PERF_TYPE_RAW, c.config, c.exclude_kernel);
        KEXPECT_EQ(p4_hw_config(e), c.err, "config %llx", (unsigned long long)c.config);
        if (!c.err)
            KEXPECT_EQ(e->hw.config, c.want, "config %llx", (unsigned long long)c.config);
    }
}

struct p4_sched {
    struct cpu_hw_events *cpuc;
    int n;
    int assign[8];
    int ret;
};

void p4_schedule_here(void *p)
{
    auto *s = (p4_sched *)p;
    s->ret = p4_pmu_schedule_events(s->cpuc, s->n, s->assign);
}

// Events placed one after the other: a counter and an ESCR each; a cycles
// event whose ESCR is taken moves to its alias, and back, up to three tries.
KTEST(hvsim_pmu_models, p4_scheduling_and_the_cycles_alias)
{
    p4_machine m;
    KASSERT(m.ret == 0);
    auto *cpuc = (struct cpu_hw_events *)kzalloc(sizeof(struct cpu_hw_events), GFP_KERNEL);
    KASSERT(cpuc);
    const u64 cycles = T0_DEFAULT | x86_pmu.event_map(PERF_COUNT_HW_CPU_CYCLES);
    const u64 alias = T0_DEFAULT | EV(P4_EVENT_EXECUTION_EVENT, 0xff) | P4_CONFIG_ALIASABLE |
                      P4_CCCR_THRESHOLD(15) | P4_CCCR_COMPLEMENT | P4_CCCR_COMPARE |
                      P4_CCCR_ESEL(5);
    const u64 instr = T0_DEFAULT | x86_pmu.event_map(PERF_COUNT_HW_INSTRUCTIONS);
    const u64 bsq = T0_DEFAULT | x86_pmu.event_map(PERF_COUNT_HW_CACHE_REFERENCES);
    const struct {
        int n;
        u64 config[3];
        int ret;
        int assign[3];
        u64 after[3];
    } cases[] = {
        { 2, { cycles, cycles }, 0, { 0, 12 }, { cycles, alias } },
        { 3, { cycles, cycles, cycles }, -EINVAL, { 0, 12 }, { cycles, alias } },
        { 2, { cycles, instr }, 0, { 0, 12 }, { cycles, instr } },
        // Same ESCR, one counter, no alias: the second cannot be placed.
        { 2, { bsq, bsq }, -EINVAL, { 0 }, { bsq, bsq } },
        // The alias side first: the next cycles event takes the original.
        { 2, { alias, cycles }, 0, { 12, 0 }, { alias, cycles } },
    };
    for (auto &c : cases) {
        p4_sched s = { cpuc, c.n, {}, 0 };
        for (int i = 0; i < c.n; i++) {
            cpuc->event_list[i] = event_with(i, c.config[i]);
            s.assign[i] = -1;
        }
        p4_schedule_here(&s);
        KEXPECT_EQ(s.ret, c.ret);
        for (int i = 0; i < c.n; i++) {
            if (c.ret && i == c.n - 1)
                break;
            KEXPECT_EQ(s.assign[i], c.assign[i], "event %d", i);
            KEXPECT_EQ(evs[i].hw.config, c.after[i], "event %d", i);
        }
    }
    // A counter kept from the last scheduling on the same thread.
    cpuc->event_list[0] = event_with(0, instr);
    evs[0].hw.idx = 13;
    p4_sched s = { cpuc, 1, { -1 }, 0 };
    p4_schedule_here(&s);
    KEXPECT_EQ(s.ret, 0);
    KEXPECT_EQ(s.assign[0], 13);
    kfree(cpuc);
}

KTEST(hvsim_pmu_models, p4_register_writes)
{
    p4_machine m;
    KASSERT(m.ret == 0);
    const u32 regs[] = { 0x360, 0x3a2, 0x3a3, 0x3cc, 0x3f1, 0x3f2 };
    for (u32 r : regs)
        sim::set_msr(r, 0);
    const u32 t0 = P4_ESCR_T0_OS | P4_ESCR_T0_USR;
    const struct {
        u64 config;
        u32 escr_msr;
        u64 escr, cccr;
        u64 pebs, vert;
    } cases[] = {
        // The index 24 becomes the event code 0x13; the kernel's bits go.
        { T0_DEFAULT | x86_pmu.event_map(PERF_COUNT_HW_CPU_CYCLES), 0x3a2,
          (0x13 << 25) | 0x200 | t0, P4_CCCR_THREAD_ANY | P4_CCCR_OVF_PMI_T0 | P4_CCCR_ESEL(6) |
                                         P4_CCCR_ENABLE, 0, 0 },
        // Thread 1's: its ESCR, without the HT bit.
        { esc(P4_ESCR_T1_OS) | P4_CONFIG_HT | P4_CCCR_OVF_PMI_T1 | P4_CCCR_THREAD_ANY |
              x86_pmu.event_map(PERF_COUNT_HW_CPU_CYCLES), 0x3a3,
          (0x13 << 25) | 0x200 | P4_ESCR_T1_OS,
          P4_CCCR_THREAD_ANY | P4_CCCR_OVF_PMI_T1 | P4_CCCR_ESEL(6) | P4_CCCR_ENABLE, 0, 0 },
        // A precise metric programs the two PEBS registers first.
        { T0_DEFAULT | EV(P4_EVENT_REPLAY_EVENT, 1) | P4_PEBS_METRIC__dtlb_store_miss_retired |
              P4_CCCR_ESEL(5), 0x3cc, (0x09 << 25) | 0x200 | t0,
          P4_CCCR_THREAD_ANY | P4_CCCR_OVF_PMI_T0 | P4_CCCR_ESEL(5) | P4_CCCR_ENABLE, 0x1000004, 2 },
    };
    for (auto &c : cases) {
        struct perf_event *e = event_with(0, c.config | P4_CCCR_OVF);
        e->hw.idx = 0;
        e->hw.config_base = x86_pmu_config_addr(0);
        p4_pmu_enable_event(e);
        KEXPECT_EQ(sim::msr(c.escr_msr), c.escr, "escr %x", c.escr_msr);
        KEXPECT_EQ(sim::msr(0x360), c.cccr | P4_CCCR_OVF);
        KEXPECT_EQ(sim::msr(0x3f1), c.pebs);
        KEXPECT_EQ(sim::msr(0x3f2), c.vert);
        p4_pmu_disable_event(e);
        KEXPECT_EQ(sim::msr(0x360), c.cccr & ~(u64)P4_CCCR_ENABLE);
    }
}

// The counter interrupt: a flagged overflow (the flag is cleared), an
// unflagged one (bit 39 clear), none (bit 39 set), and the interrupt of a
// counter already stopped.
KTEST(hvsim_pmu_models, p4_counter_interrupt)
{
    p4_machine m;
    KASSERT(m.ret == 0);
    struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
    u64 saved_active = cpuc->active_mask, saved_running = cpuc->running;
    struct perf_event *saved_event = cpuc->events[0];
    sim::set_pmc(0, 0x300);
    const u64 CCCR = T0_DEFAULT | P4_CCCR_ENABLE;
    const struct {
        u64 cccr, counter;
        int handled;
    } cases[] = {
        { CCCR | P4_CCCR_OVF, ARCH_P4_UNFLAGGED_BIT | 0x10, 1 },
        { CCCR, 0x10, 1 },
        { CCCR, ARCH_P4_UNFLAGGED_BIT | 0x10, 0 },
    };
    struct pt_regs regs;
    memset(&regs, 0, sizeof(regs));
    for (auto &c : cases) {
        struct perf_event *e = event_with(0, T0_DEFAULT);
        e->hw.idx = 0;
        e->hw.config_base = 0x360;
        e->hw.event_base = 0x300;
        e->hw.event_base_rdpmc = 0;
        // A long period: the overflow is counted, no sample is due.
        e->hw.sample_period = x86_pmu.max_period;
        atomic64_set(&e->hw.period_left, (s64)x86_pmu.max_period);
        atomic64_set(&e->hw.prev_count, (s64)(ARCH_P4_UNFLAGGED_BIT | 0x8));
        sim::set_msr(0x360, c.cccr);
        sim::set_msr(0x300, c.counter);
        cpuc->events[0] = e;
        cpuc->active_mask = 1;
        cpuc->running = 0;
        unsigned long flags;
        local_irq_save(flags);
        int handled = p4_pmu_handle_irq(&regs);
        local_irq_restore(flags);
        KEXPECT_EQ(handled, c.handled, "cccr %llx counter %llx", (unsigned long long)c.cccr,
                   (unsigned long long)c.counter);
        KEXPECT_EQ(sim::msr(0x360) & P4_CCCR_OVF, 0ULL);
    }
    cpuc->active_mask = 0;
    cpuc->running = 1ULL << 5;
    unsigned long flags;
    local_irq_save(flags);
    int handled = p4_pmu_handle_irq(&regs);
    local_irq_restore(flags);
    KEXPECT_EQ(handled, 1);
    KEXPECT_EQ(cpuc->running, 0ULL);
    cpuc->active_mask = saved_active;
    cpuc->running = saved_running;
    cpuc->events[0] = saved_event;
}

// Hyper-threading: CPU 1 made the second thread of CPU 0's core.
struct ht_pair {
    int siblings = smp_num_siblings;
    bool had0, had1;
    ht_pair()
    {
        smp_num_siblings = 2;
        auto *m1 = (struct cpumask *)topology_thread_cpumask(1);
        auto *m0 = (struct cpumask *)topology_thread_cpumask(0);
        had0 = cpumask_test_cpu(0, m1);
        had1 = cpumask_test_cpu(1, m0);
        cpumask_set_cpu(0, m1);
        cpumask_set_cpu(1, m0);
    }
    ~ht_pair()
    {
        if (!had0)
            cpumask_clear_cpu(0, (struct cpumask *)topology_thread_cpumask(1));
        if (!had1)
            cpumask_clear_cpu(1, (struct cpumask *)topology_thread_cpumask(0));
        smp_num_siblings = siblings;
    }
};

void hw_config_here(void *p)
{
    auto *e = (struct perf_event *)p;
    e->hw.idx = p4_hw_config(e);    // the result, read back by the case
}

KTEST(hvsim_pmu_models_smp, p4_threads_of_one_core)
{
    KASSERT(num_online_cpus() >= 2);
    p4_machine m;
    KASSERT(m.ret == 0);
    ht_pair ht;
    const u64 cycles_map = x86_pmu.event_map(PERF_COUNT_HW_CPU_CYCLES);
    const u64 T1_DEFAULT = esc(P4_ESCR_T1_OS | P4_ESCR_T1_USR) |
                           p4_config_pack_cccr(P4_CCCR_THREAD_ANY | P4_CCCR_OVF_PMI_T1) |
                           P4_CONFIG_HT;
    // Prepared on CPU 1: thread 1's enables and interrupt, and the HT bit.
    struct perf_event *e = p4_event(0, PERF_TYPE_HARDWARE, PERF_COUNT_HW_CPU_CYCLES);
    KASSERT(smp_call_function_single(1, hw_config_here, e, 1) == 0);
    KEXPECT_EQ(e->hw.idx, 0);
    KEXPECT_EQ(e->hw.config, T1_DEFAULT | cycles_map);

    auto *cpuc = (struct cpu_hw_events *)kzalloc(sizeof(struct cpu_hw_events), GFP_KERNEL);
    KASSERT(cpuc);
    // Configured (and even placed) on thread 0, scheduled on thread 1: its
    // bits move over and it takes thread 1's counter and ESCR.
    cpuc->event_list[0] = event_with(0, T0_DEFAULT | cycles_map);
    evs[0].hw.idx = 0;
    p4_sched s = { cpuc, 1, { -1 }, 0 };
    KASSERT(smp_call_function_single(1, p4_schedule_here, &s, 1) == 0);
    KEXPECT_EQ(s.ret, 0);
    KEXPECT_EQ(s.assign[0], 2);
    KEXPECT_EQ(evs[0].hw.config, T1_DEFAULT | cycles_map);
    // And back on thread 0.
    evs[0].hw.idx = -1;
    s = { cpuc, 1, { -1 }, 0 };
    KASSERT(smp_call_function_single(0, p4_schedule_here, &s, 1) == 0);
    KEXPECT_EQ(s.assign[0], 0);
    KEXPECT_EQ(evs[0].hw.config, T0_DEFAULT | cycles_map);
    // Thread 1's enables only: the OS bit moves from bit 3 to bit 1.
    cpuc->event_list[0] = event_with(0, esc(P4_ESCR_T0_OS) | P4_CCCR_OVF_PMI_T0 | cycles_map);
    s = { cpuc, 1, { -1 }, 0 };
    KASSERT(smp_call_function_single(1, p4_schedule_here, &s, 1) == 0);
    KEXPECT_EQ(evs[0].hw.config, esc(P4_ESCR_T1_OS) | P4_CCCR_OVF_PMI_T1 | P4_CONFIG_HT | cycles_map);
    kfree(cpuc);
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
