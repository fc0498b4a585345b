// The model drivers of processors without architectural monitoring (P6,
// Knights Corner), the Intel core driver's model table and the AMD core
// driver, started on the vendor stand-in as the family and model a case
// names: their descriptors, constraint, cache and extra-register tables,
// errata, register writes, the counter interrupt's stuck loop, and the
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

// Runs the performance-counter drivers for older and model-specific x86 processors on a simulated
// CPU and compares what they leave behind with written-out tables. A case first copies the global
// descriptor and cache tables into saved_pmu, then gives the simulated processor an identity,
// starts a driver, and reads x86_pmu, calls its operations or inspects simulated registers.
// Constraint lookups also need core_setup after the start, because the unconstrained mask depends
// on the counter count. Intel starts go through start_intel, which also captures the log, and most
// P4 starts through p4_machine. Events live in the shared array evs, and helpers taking a void
// pointer carry work to other CPUs.
extern "C" int knc_pmu_handle_irq(struct pt_regs *regs);

namespace {

namespace sim = hvsim::vendor;

// The model description and what the core derives from it at start-up,
// put back after the case (the boot's own driver, if any, is untouched).
struct saved_pmu {
    // The default initialisers copy both globals before the constructor body runs, so the copies
    // predate anything the case or the reset does.
    struct x86_pmu pmu = x86_pmu;
    struct event_constraint unc = unconstrained;
    // The tables are three-dimensional, so a pointer to their two-dimensional element type matches
    // them. The copies sit on the heap and the object on the kernel stack stays small.
    u64 (*cache)[HW_CACHE_OP_MAX][HW_CACHE_RESULT_MAX];
    u64 (*extra)[HW_CACHE_OP_MAX][HW_CACHE_RESULT_MAX];
    saved_pmu()
    {
        cache = (u64(*)[HW_CACHE_OP_MAX][HW_CACHE_RESULT_MAX])kmalloc(sizeof(hw_cache_event_ids),
                                                                       GFP_KERNEL);
        extra = (u64(*)[HW_CACHE_OP_MAX][HW_CACHE_RESULT_MAX])kmalloc(sizeof(hw_cache_extra_regs),
                                                                       GFP_KERNEL);
        // A constructor has no return value to report a failed allocation, and the copies below
        // would write through the null pointer.
        BUG_ON(!cache || !extra);
        memcpy(cache, hw_cache_event_ids, sizeof(hw_cache_event_ids));
        memcpy(extra, hw_cache_extra_regs, sizeof(hw_cache_extra_regs));
        sim::reset();
    }
    // Declared as the first local of a case, this object is destroyed last, after the
    // simulated_cpu declared below it has gone. The tables must be copied back before their copies
    // are freed.
    ~saved_pmu()
    {
        x86_pmu = pmu;
        unconstrained = unc;
        memcpy(hw_cache_event_ids, cache, sizeof(hw_cache_event_ids));
        memcpy(hw_cache_extra_regs, extra, sizeof(hw_cache_extra_regs));
        kfree(cache);
        kfree(extra);
        sim::reset();
    }
    // What the core's start-up sets once a driver is chosen.
    static void core_setup()
    {
        // One bit per general counter: two counters give 0x3 and weight 2, six give 0x3f and
        // weight 6. This reads num_counters, so it has to follow the driver's start.
        unconstrained.idxmsk64 = (1ULL << x86_pmu.num_counters) - 1;
        unconstrained.weight = x86_pmu.num_counters;
        // With mask and code both zero, the masked comparison holds for any event, which makes
        // this the fallback entry.
        unconstrained.code = unconstrained.cmask = 0;
    }
};

// The slots are reused from case to case and row to row, so an event pointer means the same event
// only until event_with is next called on that slot. Five slots give the northbridge case one
// event more than its node has counters.
struct perf_event evs[5];

// Builds an event in slot i, which must be 0 to 4. The whole slot is zeroed first, so attributes
// and counter state of an earlier user do not leak into the new event.
struct perf_event *event_with(int i, u64 config)
{
    memset(&evs[i], 0, sizeof(evs[i]));
    evs[i].hw.config = config;
    // Zero is a real counter number, so the cleared field has to be replaced by -1 to say that no
    // counter is held yet.
    evs[i].hw.idx = -1;
    return &evs[i];
}

KTEST(hvsim_pmu_models, p6_models_and_descriptor)
{
    KASSERT(sim::active());
    saved_pmu saved;
    // Model 1 appears with steppings 8 and 9 to pin the boundary of the user-space counter read
    // erratum: 8 has it, 9 does not.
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
        // Zeroed for each row so that nothing an earlier row set, the quirk list included, can
        // satisfy the checks of this one.
        memset(&x86_pmu, 0, sizeof(x86_pmu));
        KEXPECT_EQ(p6_pmu_init(), c.ret, "model %u", c.model);
        if (c.ret)
            continue;
        KEXPECT(!strcmp(x86_pmu.name, "p6"));
        KEXPECT_EQ(x86_pmu.num_counters, 2);
        KEXPECT_EQ(x86_pmu.cntval_mask, 0xffffffffULL);
        // Half the 32-bit counter range less one, which leaves the top bit to tell a counter still
        // running towards zero from one that has passed it.
        KEXPECT_EQ(x86_pmu.max_period, (1ULL << 31) - 1);
        KEXPECT_EQ(x86_pmu.eventsel, 0x186u);
        KEXPECT_EQ(x86_pmu.perfctr, 0xc1u);
        KEXPECT_EQ(x86_pmu.max_events, 8);
        // The low byte is the event code and the next byte the unit mask, so 0x0f2e is event 0x2e
        // with unit mask 0x0f.
        KEXPECT_EQ(x86_pmu.event_map(PERF_COUNT_HW_CACHE_REFERENCES), 0x0f2eULL);
        KEXPECT_EQ(x86_pmu.event_map(PERF_COUNT_HW_STALLED_CYCLES_FRONTEND), 0xa2ULL);
        // As the core runs the quirks after the driver's start-up.
        x86_pmu.attr_rdpmc = 1;
        // attr_rdpmc was just set to 1 so that a quirk clearing it can be seen. Model 1 stepping 8
        // has to end with 0 and the other accepted rows with 1.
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
    // The mask is a set of counters: 1 is counter 0, 2 is counter 1, 3 is either. 0x0313 repeats
    // event 0x13 with a unit mask and must give the same answer. 0x79 and 0xc0 fall through to the
    // unconstrained entry.
    const row p6[] = {
        { 0xc1, 1 }, { 0x14, 1 }, { 0x10, 1 }, { 0x11, 2 }, { 0x12, 2 }, { 0x13, 2 },
        { 0x0313, 2 }, { 0x79, 3 }, { 0xc0, 3 },
    };
    // 0x10cb is event 0xcb with unit mask 0x10 and keeps the limit to counter 0. The last four
    // codes sit between or outside the restricted ones and must get both counters.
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
        // Needed before the lookups: rows expecting mask 3 are answered by the unconstrained
        // entry, which gets that value here from the two counters of either driver.
        saved_pmu::core_setup();
        for (size_t i = 0; i < d.n; i++) {
            struct perf_event *e = event_with(0, d.rows[i].config | ARCH_PERFMON_EVENTSEL_INT);
            // No per-CPU state is passed, so the answer has to come from the event's configuration
            // alone.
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
    // The enable bit is left out on purpose, so the checks below can tell whether the driver added
    // it.
    constexpr u64 CFG = 0x79 | ARCH_PERFMON_EVENTSEL_USR | ARCH_PERFMON_EVENTSEL_OS |
                        ARCH_PERFMON_EVENTSEL_INT;
    // This is the running CPU's real state, not a private copy, which is why its enabled flag is
    // saved here and put back after the P6 block.
    struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
    int saved_enabled = cpuc->enabled;
    {
        sim::simulated_cpu cpu(X86_VENDOR_INTEL, 6, 8, 1);
        KASSERT(p6_pmu_init() == 0);
        // A start value with unrelated bits shows that switching on only adds the enable bit and
        // switching off only removes it: 0x1234 must come back unchanged.
        sim::set_msr(0x186, 0x1234);
        sim::set_msr(0x187, 0);
        x86_pmu.enable_all(0);
        KEXPECT_EQ(sim::msr(0x186), 0x1234 | EN);
        x86_pmu.disable_all();
        KEXPECT_EQ(sim::msr(0x186), 0x1234ULL);
        struct perf_event *e0 = event_with(0, CFG), *e1 = event_with(1, CFG);
        // The enable and disable operations write to the address stored in the event. The core
        // normally fills it in when it assigns a counter, so it is done by hand here.
        e0->hw.config_base = x86_pmu_config_addr(0);
        e1->hw.config_base = x86_pmu_config_addr(1);
        KEXPECT_EQ(e1->hw.config_base, 0x187UL);
        // While the PMU is on, a write to either select leaves it on.
        const int states[] = { 1, 0 };
        // Both states run the same sequence: enable counter 1, disable counter 0, enable counter
        // 0. The expected values differ only in the enable bit.
        for (int on : states) {
            cpuc->enabled = on;
            x86_pmu.enable(e1);
            KEXPECT_EQ(sim::msr(0x187), CFG | (on ? EN : 0));
            x86_pmu.disable(e0);
            // Disabling counter 0 writes 0x2e into its select rather than zero. While the PMU is
            // on, the enable bit must stay in that write, since it is shared and dropping it would
            // stop counter 1 too.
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
        // The register starts with bits above the two counter enables set. Turning on must give
        // 0xf3 and turning off 0xf0, so only the low two bits may change.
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
        // Unlike P6, the enable bit goes into counter 1's own select, and the disable below takes
        // it out again without touching the rest.
        KEXPECT_EQ(sim::msr(0x29), CFG | EN);
        x86_pmu.disable(e1);
        KEXPECT_EQ(sim::msr(0x29), CFG);
    }
}

// A status that never clears: the handler gives up after 100 passes with
// one warning, acknowledging each pass, and leaves the counters enabled.
KTEST(hvsim_pmu_models, knc_interrupt_loop_stuck)
{
    // The stuck loop is meant to warn once, and the expectation has to be in place before the
    // handler runs.
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);
    saved_pmu saved;
    sim::simulated_cpu cpu(X86_VENDOR_INTEL, 11, 1, 1);
    KASSERT(knc_pmu_init() == 0);
    sim::set_msr(0x2d, 0x1);    // counter 0 overflowed; nothing active there
    sim::set_msr(0x2e, 0);
    sim::set_msr(0x2f, 0);
    // The handler works on this CPU's live state. With the active mask cleared, the overflow bit
    // of counter 0 has no event behind it, so the handler has nothing to update or sample and
    // returns 0.
    struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
    u64 saved_active = cpuc->active_mask;
    cpuc->active_mask = 0;
    struct pt_regs regs;
    memset(&regs, 0, sizeof(regs));
    unsigned long flags;
    // Interrupts stay off around the call, as they would be for a real counter interrupt, so the
    // handler cannot be interrupted or moved to another CPU.
    local_irq_save(flags);
    int handled = knc_pmu_handle_irq(&regs);
    local_irq_restore(flags);
    cpuc->active_mask = saved_active;
    KEXPECT_EQ(handled, 0);
    // The simulated status register keeps its bit whatever is acknowledged. That makes one write
    // for each of the 100 passes and one more on the pass that gives up.
    KEXPECT_EQ(sim::msr_writes(0x2e), 101UL);
    // The register was zero before the call, so the value 3 shows that the handler turned both
    // counters on again even on its way out of the stuck loop.
    KEXPECT_EQ(sim::msr(0x2f), 0x3ULL);
}

// The list ends at -1, so a further feature has to be inserted before it.
const int core_ext[] = { X86_FEATURE_PERFCTR_CORE, -1 };

KTEST(hvsim_pmu_models, amd_families_and_registers)
{
    saved_pmu saved;
    // Counter 2 is used because its addresses tell the two layouts apart. Without the extension,
    // selects and counters are two separate runs, so they lie 4 apart. With it they alternate, so
    // select 0xc0010204 is followed by its counter at 0xc0010205.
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
        // Counter 0 is worked back from counter 2: the paired layout has a step of two registers,
        // so 0xc0010204 less 4 is 0xc0010200, while the plain layout gives 0xc0010002 less 2.
        KEXPECT_EQ(x86_pmu_config_addr(0), c.sel2 - (c.core_ext ? 4 : 2));
        KEXPECT_EQ(x86_pmu_config_addr(2), c.sel2);
        KEXPECT_EQ(x86_pmu_event_addr(2), c.ctr2);
        KEXPECT_EQ(x86_pmu.event_map(PERF_COUNT_HW_CPU_CYCLES), 0x76ULL);
        KEXPECT_EQ(x86_pmu.event_map(PERF_COUNT_HW_STALLED_CYCLES_BACKEND), 0xd1ULL);
        // The choice follows the core extension, which in the accepted rows is present only for
        // family 0x15. Its lookup depends on the event code, while the older one arbitrates
        // northbridge counters.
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
    // What the driver adds by itself: the overflow interrupt, and counting in both user and kernel
    // mode when nothing is excluded.
    constexpr u64 BASE = ARCH_PERFMON_EVENTSEL_INT | ARCH_PERFMON_EVENTSEL_USR |
                         ARCH_PERFMON_EVENTSEL_OS;
    // In the first row byte 0x7f, bits 16 to 22, shrinks to 0x04: bit 18 survives, while bits 19
    // to 22 and bit 40 are dropped, the interrupt bit returning only through BASE. Excluding host
    // and guest together removes both privilege bits, so the event counts nowhere. Excluding just
    // one sets the filter for the other.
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
        // The event is rebuilt for every row, so the expected value contains only what this call
        // put into an empty configuration.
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
    // ibs_caps is a separate global that saved_pmu does not cover, so it needs its own save and
    // restore.
    u32 saved_caps = ibs_caps;
    ibs_caps = IBS_CAPS_DEFAULT;
    // -ENOENT tells the perf core that the event is not for this PMU and lets another one claim
    // it. Without sampling hardware there is nobody to pass it to, hence -EOPNOTSUPP below.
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
    // The event code is twelve bits wide in two pieces, bits 0 to 7 and bits 32 to 35, so EXT with
    // 0xc0 is event 0x1c0.
    constexpr u64 EXT = 1ULL << 32;    // event code bit 8
    // The masks name counters: 0x07 is 0 to 2, 0x38 is 3 to 5, 0x09 is 0 and 3. Some codes depend
    // on the unit mask: for event 0x04, mask 0x01 allows 3 to 5 but 0x03, with two bits set, only
    // counter 3. Event 0x31 with two bits gets no counter at all.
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
        // The pointer is compared as well as the mask, because a refusal is recognised by this one
        // shared object.
        if (!c.mask)
            KEXPECT(con == &emptyconstraint);
    }
}

// ---- Intel core models ---------------------------------------------------------

const int intel_features[] = {
    X86_FEATURE_ARCH_PERFMON, X86_FEATURE_PDCM, X86_FEATURE_DTES64, X86_FEATURE_PEBS,
    X86_FEATURE_BTS, -1,
};

// start_intel puts a row's capability word here. The low six bits are the branch record format,
// bit 6 gives the plus sign and bits 8 to 11 the PEBS format. So 0x1c3 reads as branch format 3
// and "fmt1+", and 0x2c4 as branch format 4 and "fmt2+".
constexpr u32 MSR_PERF_CAPS = 0x345;

// Packs the four byte-wide fields of leaf 0xa's EAX: leaf10_eax(2, 4) is 0x07300402. The arguments
// are not masked, so each has to fit in eight bits.
constexpr u32 leaf10_eax(u32 version, u32 counters, u32 width = 48, u32 mask_len = 7)
{
    return version | counters << 8 | width << 16 | mask_len << 24;
}

// Overwritten by every start_intel call and cut to the buffer size, so it has to be examined
// before the next start.
char intel_log[1024];

// The Intel driver started as the core's start-up does (the quirks after
// it), with what it printed kept in intel_log. The CPU's identification is
// the caller's guard.
int start_intel(u32 eax, u32 ebx, u32 edx, u64 caps)
{
    // The driver reads the leaf and the capability register while it starts, so both have to be in
    // place before the call below.
    sim::set_cpuid(10, 0, eax, ebx, 0, edx);
    sim::set_msr(MSR_PERF_CAPS, caps);
    // The branches of the model table set only what their model has. A field left from the
    // preceding model would look like this one's.
    memset(&x86_pmu, 0, sizeof(x86_pmu));
    ktest_console_capture cap;
    int ret = intel_pmu_init();
    // The driver prints its description in pieces without ending the line, so this closes it
    // before a quirk prints its own message.
    pr_cont("\n");
    if (!ret)
        for (struct x86_pmu_quirk *q = x86_pmu.quirks; q; q = q->next)
            q->func();
    // The text is copied out while the capture is still alive, because cap is gone once the
    // function returns.
    strlcpy(intel_log, cap.finish(), sizeof(intel_log));
    saved_pmu::core_setup();
    return ret;
}

// One register that an event needs in addition to its select: event with unit mask, register
// number, the bits a user may set, and the slot used for sharing. A table ends at a row whose msr
// is 0.
struct extra_row {
    u32 event, msr;
    u64 valid_mask;
    int idx;
};
const extra_row nhm_extra[] = { { 0x01b7, 0x1a6, 0xffff, EXTRA_REG_RSP_0 },
                                { 0x100b, 0x3f6, 0xffff, EXTRA_REG_LDLAT }, {} };
// Nehalem's table with a second offcore register added. Models with that register also carry
// ERF_HAS_RSP_1 in the model table.
const extra_row wsm_extra[] = { { 0x01b7, 0x1a6, 0xffff, EXTRA_REG_RSP_0 },
                                { 0x01bb, 0x1a7, 0xffff, EXTRA_REG_RSP_1 },
                                { 0x100b, 0x3f6, 0xffff, EXTRA_REG_LDLAT }, {} };
const extra_row snb_extra[] = { { 0x01b7, 0x1a6, 0x3f807f8fffULL, EXTRA_REG_RSP_0 },
                                { 0x01bb, 0x1a7, 0x3f807f8fffULL, EXTRA_REG_RSP_1 },
                                { 0x01cd, 0x3f6, 0xffff, EXTRA_REG_LDLAT }, {} };
// Differs from the table above only in the valid mask of the two offcore registers, 0x3fffff8fff
// instead of 0x3f807f8fff, which is what separates models 42 and 58 from 45 and 62.
const extra_row snbep_extra[] = { { 0x01b7, 0x1a6, 0x3fffff8fffULL, EXTRA_REG_RSP_0 },
                                  { 0x01bb, 0x1a7, 0x3fffff8fffULL, EXTRA_REG_RSP_1 },
                                  { 0x01cd, 0x3f6, 0xffff, EXTRA_REG_LDLAT }, {} };
// The second register here hangs on event 0xb7 with unit mask 2, not on event 0xbb as in the other
// tables, and there is no load-latency row.
const extra_row slm_extra[] = { { 0x01b7, 0x1a6, 0x768005ffffULL, EXTRA_REG_RSP_0 },
                                { 0x02b7, 0x1a7, 0x768005ffffULL, EXTRA_REG_RSP_1 }, {} };

// Cells that tell the cache tables apart: L1D read access and miss, the
// offcore values of LL and NODE read access, and ITLB write access (a
// combination without meaning in every table; 0 where no table is loaded).
struct cache_cells {
    // The order of these fields is the order in which the model table case collects the cells it
    // compares.
    u64 l1d_ra, l1d_rm, ll_extra, node_extra, itlb_w;
};
// All ones marks a combination without meaning, whereas 0 stands for one that is meaningful but
// has no event.
constexpr u64 NOMEAN = ~0ULL;
constexpr cache_cells no_cache = { 0, 0, 0, 0, 0 };
constexpr cache_cells core2_cache = { 0x0f40, 0x0140, 0, 0, NOMEAN };
constexpr cache_cells nhm_cache = { 0x010b, 0x0151, 0xf701, 0x7001, NOMEAN };
constexpr cache_cells atom_cache = { 0x2140, 0, 0, 0, NOMEAN };
constexpr cache_cells slm_cache = { 0, 0x0104, 0x10044, 0, NOMEAN };
constexpr cache_cells snb_cache = { 0xf1d0, 0x0151, 0x10081, 0, NOMEAN };

// Probe events (event and unit mask) whose counters tell the constraint
// tables apart; with four general counters, U is no constraint.
constexpr u64 U = 0xf, FX0 = 1ULL << 32 | U, FX2 = 1ULL << 34;
// Bits 0 to 3 of an expected mask are general counters and bits 32 and up fixed ones. FX0
// therefore allows any general counter or fixed counter 0, while FX2 allows fixed counter 2 alone.
constexpr u64 probes[] = { 0x00c0, 0x0300, 0x0010, 0x0014, 0x0040, 0x0048, 0x0060,
                           0x00cd, 0x00d1, 0x02a3, 0x013c };
// This sizes every expectation table below. A new probe needs a value in each of them, since an
// omitted one becomes 0 and would mean that no counter is allowed.
constexpr int NPROBES = ARRAY_SIZE(probes);
using probe_masks = u64[NPROBES];
// Only two counters exist in this row, so unrestricted is 0x3 here, and just event 0x14 is tied to
// counter 0.
constexpr probe_masks core_cons = { 0x3, 0x3, 0x3, 0x1, 0x3, 0x3, 0x3, 0x3, 0x3, 0x3, 0x3 };
constexpr probe_masks v1_cons = { 0x3, 0x3, 0x3, 0x3, 0x3, 0x3, 0x3, 0x3, 0x3, 0x3, 0x3 };
constexpr probe_masks gen_cons = { FX0, FX2, U, U, U, U, U, U, U, U, U };
constexpr probe_masks core2_cons = { FX0, FX2, 0x1, 0x1, U, U, U, U, U, U, U };
// Events 0x40 and 0x48 are confined to counters 0 and 1. The Westmere table below frees both and
// ties event 0x60 to counter 0 instead, which tells the two apart.
constexpr probe_masks nhm_cons = { FX0, FX2, U, U, 0x3, 0x3, U, U, U, U, U };
constexpr probe_masks wsm_cons = { FX0, FX2, U, U, U, U, 0x1, U, U, U, U };
// Identical to the generic table but for the last probe, where 0x013c is bound to fixed counter 2.
constexpr probe_masks slm_cons = { FX0, FX2, U, U, U, U, U, U, U, U, FX2 };
constexpr probe_masks snb_cons = { FX0, FX2, U, U, U, 0x4, U, 0x8, U, 0x4, U };
// The 0 is deliberate: event 0xd1 gets no counter on these models. Probe 0x02a3 may use all four
// counters here, against only counter 2 in the Sandy Bridge table.
constexpr probe_masks ivb_cons = { FX0, FX2, U, U, U, U, U, U, 0, 0xf, U };
constexpr probe_masks hsw_cons = { FX0, FX2, U, U, U, 0x4, U, 0x8, U, U, U };

// The numeric order matters: the model table case uses the value as an index into its list of
// replacement events.
enum class alias { none, core2, snb };

// What each branch of the model table gives: every model number of a
// branch is started, as a version-2 processor with four 48-bit counters
// and three fixed ones unless the row says version 1 (two counters).
struct intel_model_row {
    // Unused places are zero and end the list, so model 0 cannot be entered, while a row may fill
    // all five places.
    u8 models[5];
    u8 stepping;
    bool v1;
    u64 caps;
    // fragment and pebs_fmt are searched for within the captured log, but name must equal the
    // descriptor's name exactly.
    const char *fragment, *name, *pebs_fmt;
    int lbr_nr;
    bool pebs, pebs_constraints;
    const extra_row *extra;
    unsigned er_flags;
    u64 stalled_fe, stalled_be;
    const cache_cells *cache;
    // Points at one of the probe_masks tables, and entry i belongs to probes[i].
    const u64 *cons;
    const char *first_alias;    // the model's first event alias file
    alias pebs_alias;
    bool nhm_enable_all, microcode_check, hsw_ops;
};

// Event 0x0e, unit mask 0x01, with the invert bit (bit 23) and a threshold of 1 in the top byte:
// it counts the cycles in which fewer than one such event occurs.
constexpr u64 FE = 0x180010e, BE_NHM = 0x1803fb1, BE_SNB = 0x18001b1;

// Model 86 appears twice because no branch matches it. It shows the fallback description, once for
// version 2 and once for version 1. Model 15 is the row where PEBS must end up switched off.
const intel_model_row intel_models[] = {
    { { 14 }, 1, true, 0, "Core events, ", "core", "PEBS fmt0-, ", 0, true, false, nullptr, 0,
      0, 0, &no_cache, core_cons, nullptr, alias::none, false, false, false },
    // Clovertown: PEBS off by its erratum, before it was ever used.
    { { 15 }, 1, false, 0, "Core2 events, ", "Intel", "PEBS fmt0-, ", 4, false, false, nullptr,
      0, 0, 0, &core2_cache, core2_cons, nullptr, alias::core2, false, false, false },
    { { 22, 23, 29 }, 1, false, 0, "Core2 events, ", "Intel", "PEBS fmt0-, ", 4, true, true,
      nullptr, 0, 0, 0, &core2_cache, core2_cons, nullptr, alias::core2, false, false, false },
    { { 26, 30, 46 }, 1, false, 0x1c3, "Nehalem events, ", "Intel", "PEBS fmt1+, ", 16, true,
      true, nhm_extra, 0, FE, BE_NHM, &nhm_cache, nhm_cons, "mem-loads", alias::core2, true,
      false, false },
    { { 28, 38, 39, 53, 54 }, 10, false, 0, "Atom events, ", "Intel", "PEBS fmt0-, ", 8, true,
      true, nullptr, 0, 0, 0, &atom_cache, gen_cons, nullptr, alias::core2, false, false, false },
    { { 55, 77 }, 1, false, 0x1c3, "Silvermont events, ", "Intel", "PEBS fmt1+, ", 8, true,
      true, slm_extra, ERF_HAS_RSP_1, 0, 0, &slm_cache, slm_cons, nullptr, alias::core2, false,
      false, false },
    { { 37, 44, 47 }, 1, false, 0x1c3, "Westmere events, ", "Intel", "PEBS fmt1+, ", 16, true,
      true, wsm_extra, ERF_HAS_RSP_1, FE, BE_NHM, &nhm_cache, wsm_cons, "mem-loads",
      alias::core2, true, false, false },
    { { 42 }, 7, false, 0x1c3, "SandyBridge events, ", "Intel", "PEBS fmt1+, ", 16, true, true,
      snb_extra, ERF_HAS_RSP_1 | ERF_NO_HT_SHARING, FE, BE_SNB, &snb_cache, snb_cons,
      "mem-loads", alias::snb, false, true, false },
    { { 45 }, 7, false, 0x1c3, "SandyBridge events, ", "Intel", "PEBS fmt1+, ", 16, true, true,
      snbep_extra, ERF_HAS_RSP_1 | ERF_NO_HT_SHARING, FE, BE_SNB, &snb_cache, snb_cons,
      "mem-loads", alias::snb, false, true, false },
    { { 58 }, 1, false, 0x1c3, "IvyBridge events, ", "Intel", "PEBS fmt1+, ", 16, true, true,
      snb_extra, ERF_HAS_RSP_1 | ERF_NO_HT_SHARING, FE, 0, &snb_cache, ivb_cons, "mem-loads",
      alias::snb, false, false, false },
    { { 62 }, 1, false, 0x1c3, "IvyBridge events, ", "Intel", "PEBS fmt1+, ", 16, true, true,
      snbep_extra, ERF_HAS_RSP_1 | ERF_NO_HT_SHARING, FE, 0, &snb_cache, ivb_cons, "mem-loads",
      alias::snb, false, false, false },
    { { 60, 63, 69, 70, 71 }, 1, false, 0x2c4, "Haswell events, ", "Intel", "PEBS fmt2+, ", 16,
      true, true, snb_extra, ERF_HAS_RSP_1 | ERF_NO_HT_SHARING, 0, 0, &snb_cache, hsw_cons,
      "tx-start", alias::snb, false, false, true },
    { { 86 }, 1, false, 0, "generic architected perfmon, ", "Intel", "PEBS fmt0-, ", 0, true,
      false, nullptr, 0, 0, 0, &no_cache, gen_cons, nullptr, alias::core2, false, false, false },
    { { 86 }, 1, true, 0, "generic architected perfmon v1, ", "core", "PEBS fmt0-, ", 0, true,
      false, nullptr, 0, 0, 0, &no_cache, v1_cons, nullptr, alias::none, false, false, false },
};

// The generic version-2 descriptor's operations, against which a model's
// own are told apart (they are the driver's private functions).
struct x86_pmu generic_v2()
{
    // The simulated identity lasts only for this function. The descriptor is returned by value, so
    // the caller's copy survives both that and later starts.
    sim::simulated_cpu cpu(X86_VENDOR_INTEL, 6, 86, 1, intel_features);
    start_intel(leaf10_eax(2, 4), 0, 3, 0);
    return x86_pmu;
}

KTEST(hvsim_pmu_models, intel_model_table)
{
    KASSERT(sim::active());
    saved_pmu saved;
    // Taken before the loop, because every start inside it overwrites x86_pmu.
    const struct x86_pmu ref = generic_v2();
    for (const auto &r : intel_models) {
        for (u8 model : r.models) {
            if (!model)
                break;
            // Microcode new enough for every stepping here: PEBS stays on.
            sim::simulated_cpu cpu(X86_VENDOR_INTEL, 6, model, r.stepping, intel_features);
            u32 eax = r.v1 ? leaf10_eax(1, 2, 40) : leaf10_eax(2, 4);
            // Revisions are saved for every possible CPU, raised to the maximum and put back right
            // after the start, since the quirks that read them run inside start_intel.
            u32 saved_mc[NR_CPUS];
            int c;
            for_each_possible_cpu(c) {
                saved_mc[c] = cpu_data(c).microcode;
                cpu_data(c).microcode = ~0U;
            }
            int ret = start_intel(eax, 0, r.v1 ? 0 : 3, r.caps);
            for_each_possible_cpu(c)
                cpu_data(c).microcode = saved_mc[c];
            // Checked only once the microcode revisions are back, so a failed start does not leave
            // them at the maximum.
            KASSERT(ret == 0, "model %u", model);
            KEXPECT(strstr(intel_log, r.fragment), "model %u: %s", model, intel_log);
            KEXPECT(strstr(intel_log, r.pebs_fmt), "model %u: %s", model, intel_log);
            KEXPECT(!strcmp(x86_pmu.name, r.name), "model %u: %s", model, x86_pmu.name);
            KEXPECT_EQ(x86_pmu.version, r.v1 ? 1 : 2);
            // General counters take the low bits and fixed counters start at bit 32. Four and
            // three give 0x7'0000'000f, and the two counters of a version 1 processor give 0x3.
            KEXPECT_EQ(x86_pmu.intel_ctrl, r.v1 ? 0x3ULL : 0x7'0000'000fULL, "model %u", model);
            KEXPECT_EQ(x86_pmu.intel_cap.lbr_format, r.caps & 0x3f);
            KEXPECT_EQ(x86_pmu.lbr_nr, r.lbr_nr, "model %u", model);
            KEXPECT_EQ(x86_pmu.pebs, r.pebs ? 1u : 0u, "model %u", model);
            // Stays 0 even for model 15, whose erratum clears pebs itself. This flag belongs to
            // the microcode check, which the raised revisions satisfy.
            KEXPECT_EQ(x86_pmu.pebs_broken, 0u, "model %u", model);
            KEXPECT_EQ(x86_pmu.pebs_constraints != nullptr, r.pebs_constraints, "model %u", model);
            KEXPECT_EQ(x86_pmu.er_flags, r.er_flags, "model %u", model);
            KEXPECT_EQ(x86_pmu.event_map(PERF_COUNT_HW_STALLED_CYCLES_FRONTEND), r.stalled_fe,
                       "model %u", model);
            KEXPECT_EQ(x86_pmu.event_map(PERF_COUNT_HW_STALLED_CYCLES_BACKEND), r.stalled_be,
                       "model %u", model);
            KEXPECT_EQ(x86_pmu.event_map(PERF_COUNT_HW_BRANCH_MISSES), 0x00c5ULL);
            KEXPECT_EQ(x86_pmu.late_ack, r.hsw_ops, "model %u", model);
            KEXPECT_EQ(x86_pmu.lbr_double_abort, r.hsw_ops, "model %u", model);
            // Version 1 rows use another descriptor with operations of its own, so comparing them
            // with the version 2 reference would say nothing about the model.
            if (!r.v1) {
                KEXPECT_EQ(x86_pmu.hw_config != ref.hw_config, r.hsw_ops, "model %u", model);
                KEXPECT_EQ(x86_pmu.get_event_constraints != ref.get_event_constraints, r.hsw_ops,
                           "model %u", model);
                KEXPECT_EQ(x86_pmu.enable_all != ref.enable_all, r.nhm_enable_all, "model %u",
                           model);
            }
            KEXPECT_EQ(x86_pmu.check_microcode != nullptr, r.microcode_check, "model %u", model);

            const extra_row *want = r.extra;
            const struct extra_reg *er = x86_pmu.extra_regs;
            KEXPECT_EQ(er != nullptr, want != nullptr, "model %u", model);
            // Runs until either table reaches its end row, and that row is compared before the
            // break, so a driver table that is longer or shorter than expected shows up as a
            // mismatch.
            for (int i = 0; er && want; i++) {
                KEXPECT_EQ(er[i].event, want[i].event, "model %u extra %d", model, i);
                KEXPECT_EQ(er[i].msr, want[i].msr, "model %u extra %d", model, i);
                KEXPECT_EQ(er[i].valid_mask, want[i].valid_mask, "model %u extra %d", model, i);
                KEXPECT_EQ(er[i].idx, want[i].idx, "model %u extra %d", model, i);
                if (!er[i].msr || !want[i].msr)
                    break;
            }

            const cache_cells &cc = *r.cache;
            const u64 got[] = {
                hw_cache_event_ids[PERF_COUNT_HW_CACHE_L1D][PERF_COUNT_HW_CACHE_OP_READ][PERF_COUNT_HW_CACHE_RESULT_ACCESS],
                hw_cache_event_ids[PERF_COUNT_HW_CACHE_L1D][PERF_COUNT_HW_CACHE_OP_READ][PERF_COUNT_HW_CACHE_RESULT_MISS],
                hw_cache_extra_regs[PERF_COUNT_HW_CACHE_LL][PERF_COUNT_HW_CACHE_OP_READ][PERF_COUNT_HW_CACHE_RESULT_ACCESS],
                hw_cache_extra_regs[PERF_COUNT_HW_CACHE_NODE][PERF_COUNT_HW_CACHE_OP_READ][PERF_COUNT_HW_CACHE_RESULT_ACCESS],
                hw_cache_event_ids[PERF_COUNT_HW_CACHE_ITLB][PERF_COUNT_HW_CACHE_OP_WRITE][PERF_COUNT_HW_CACHE_RESULT_ACCESS],
            };
            const u64 exp[] = { cc.l1d_ra, cc.l1d_rm, cc.ll_extra, cc.node_extra, cc.itlb_w };
            for (size_t i = 0; i < ARRAY_SIZE(got); i++)
                KEXPECT_EQ(got[i], exp[i], "model %u cache cell %u", model, (unsigned)i);

            for (int i = 0; i < NPROBES; i++) {
                struct perf_event *e = event_with(0, probes[i] | ARCH_PERFMON_EVENTSEL_INT);
                // The common table lookup is called directly instead of the descriptor's own
                // operation, so only the model's constraint table and the fallback entry are
                // tested and no CPU state is needed.
                struct event_constraint *con = x86_get_event_constraints(nullptr, e);
                KEXPECT_EQ(con->idxmsk64, r.cons[i], "model %u event %llx", model,
                           (unsigned long long)probes[i]);
                // The scheduler places events by weight, so it has to match the bit count after
                // the general counters were merged in: FX0 has five bits, FX2 one.
                KEXPECT_EQ(con->weight, (int)hweight64(con->idxmsk64), "model %u event %llx",
                           model, (unsigned long long)probes[i]);
            }

            // Guards against both a missing list and an empty one, and either counts as having no
            // alias files.
            const char *first = x86_pmu.cpu_events && x86_pmu.cpu_events[0]
                                    ? x86_pmu.cpu_events[0]->name : nullptr;
            KEXPECT_EQ(first != nullptr, r.first_alias != nullptr, "model %u", model);
            if (first && r.first_alias)
                KEXPECT(!strcmp(first, r.first_alias), "model %u: %s", model, first);

            constexpr u64 KEEP = ARCH_PERFMON_EVENTSEL_USR | ARCH_PERFMON_EVENTSEL_OS |
                                 ARCH_PERFMON_EVENTSEL_INT;
            // Indexed by the alias enumeration: none leaves 0x3c, core2 gives event 0xc0, and snb
            // event 0xc2 with unit mask 1. Both replacements carry the invert bit and a threshold
            // of 16 in the top byte.
            const u64 aliased[] = { 0x3c, 0x108000c0, 0x108001c2 };
            KEXPECT_EQ(x86_pmu.pebs_aliases != nullptr, r.pebs_alias != alias::none);
            if (x86_pmu.pebs_aliases) {
                struct perf_event *e = event_with(0, 0x3c | KEEP);
                x86_pmu.pebs_aliases(e);
                // Only the event part may be replaced. The privilege and interrupt bits set
                // through KEEP have to come through unchanged.
                KEXPECT_EQ(e->hw.config, aliased[(int)r.pebs_alias] | KEEP, "model %u", model);
            }
        }
    }
}

// What leaf 0xa alone decides, and the processors without it handed to
// the older drivers by family.
KTEST(hvsim_pmu_models, intel_counters_from_cpuid)
{
    // Both warnings come from the row with 40 general and 4 fixed counters, which are cut to 32
    // and 3.
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 2);
    saved_pmu saved;
    // The first row is refused because its event list length is 6, one short of the seven
    // architectural events. The second reports two fixed counters, yet three are expected. Bit 13
    // of the capability word moves the counters to 0x4c1 and widens the period from 31 bits to the
    // full 48.
    const struct {
        u8 family;
        bool arch;
        u32 eax, edx;
        u64 caps;
        int ret;
        const char *name;
        int counters, fixed;
        u64 cntval_mask, max_period, intel_ctrl;
        u32 perfctr;
        const char *log;
    } cases[] = {
        { 6, true, leaf10_eax(2, 4, 48, 6), 3, 0, -ENODEV, nullptr, 0, 0, 0, 0, 0, 0, nullptr },
        { 6, true, leaf10_eax(3, 8, 40), 2, 0, 0, "Intel", 8, 3, (1ULL << 40) - 1,
          (1ULL << 31) - 1, 0x7'0000'00ffULL, 0xc1, "generic architected perfmon, " },
        // Full-width writes: the whole counter is the period.
        { 6, true, leaf10_eax(2, 2, 48), 3, 1 << 13, 0, "Intel", 2, 3, (1ULL << 48) - 1,
          (1ULL << 48) - 1, 0x7'0000'0003ULL, 0x4c1, "full-width counters, " },
        // More than the driver can drive: clipped, with one warning each.
        { 6, true, leaf10_eax(2, 40, 48), 4, 0, 0, "Intel", 32, 3, (1ULL << 48) - 1,
          (1ULL << 31) - 1, 0x7'ffff'ffffULL, 0xc1, "generic architected perfmon, " },
        { 6, false, 0, 0, 0, 0, "p6", 2, 0, 0xffffffffULL, (1ULL << 31) - 1, 0, 0xc1, nullptr },
        { 11, false, 0, 0, 0, 0, "knc", 2, 0, (1ULL << 40) - 1, (1ULL << 39) - 1, 0, 0x20, nullptr },
        { 5, false, 0, 0, 0, -ENODEV, nullptr, 0, 0, 0, 0, 0, 0, nullptr },
    };
    for (const auto &c : cases) {
        // Model 9: no branch of the Intel table, a P6 one.
        sim::simulated_cpu cpu(X86_VENDOR_INTEL, c.family, 9, 1, c.arch ? intel_features : nullptr);
        // With this capability gone the Intel driver picks an older one by family: 6 starts P6, 11
        // starts Knights Corner, and 5 is refused.
        if (!c.arch)
            clear_cpu_cap(&boot_cpu_data, X86_FEATURE_ARCH_PERFMON);
        int ret = start_intel(c.eax, 0, c.edx, c.caps);
        KEXPECT_EQ(ret, c.ret, "family %u eax %x", c.family, c.eax);
        if (ret)
            continue;
        KEXPECT(!strcmp(x86_pmu.name, c.name), "%s", x86_pmu.name);
        KEXPECT_EQ(x86_pmu.num_counters, c.counters, "eax %x", c.eax);
        KEXPECT_EQ(x86_pmu.num_counters_fixed, c.fixed, "eax %x", c.eax);
        KEXPECT_EQ(x86_pmu.cntval_mask, c.cntval_mask, "eax %x", c.eax);
        KEXPECT_EQ(x86_pmu.max_period, c.max_period, "eax %x", c.eax);
        KEXPECT_EQ(x86_pmu.perfctr, c.perfctr, "eax %x", c.eax);
        // The older drivers have neither a global control value nor a line in the log, so the
        // remaining checks do not apply to them.
        if (!c.arch)
            continue;
        KEXPECT_EQ(x86_pmu.intel_ctrl, c.intel_ctrl, "eax %x", c.eax);
        KEXPECT_EQ(x86_pmu.max_pebs_events, min(c.counters, MAX_PEBS_EVENTS));
        KEXPECT(strstr(intel_log, c.log), "%s", intel_log);
    }
}

// Events the processor marks unavailable (leaf 0xa EBX) are zeroed, each
// with its message; Nehalem's branch-miss bit is its erratum AAJ80, worked
// around with another event before the generic check runs.
KTEST(hvsim_pmu_models, intel_unavailable_events_and_aaj80)
{
    saved_pmu saved;
    // The bits of EBX follow the order of the ids array below, with cycles at bit 0 and branch
    // misses at bit 6. A set bit means that the event is missing.
    constexpr u32 BRANCH_MISSES_BIT = 1 << 6;
    // An EBX of 0x05 sets bits 0 and 2, so cycles and bus cycles become 0 and the other five keep
    // their codes. The log column holds just one of the messages when several events are missing.
    const struct {
        u8 model;
        u32 ebx;
        u64 cycles, instr, bus, refs, misses, branches, branch_misses;
        const char *log;
        bool aaj80;
    } cases[] = {
        { 86, 0x7f, 0, 0, 0, 0, 0, 0, 0, "CPUID marked event: 'branch misses' unavailable", false },
        { 86, 0x05, 0, 0x00c0, 0, 0x4f2e, 0x412e, 0x00c4, 0x00c5,
          "CPUID marked event: 'bus cycles' unavailable", false },
        { 26, BRANCH_MISSES_BIT, 0x003c, 0x00c0, 0x013c, 0x4f2e, 0x412e, 0x00c4, 0x7f89,
          "perf_event_intel: CPU erratum AAJ80 worked around", true },
        { 46, BRANCH_MISSES_BIT | 0x2, 0x003c, 0, 0x013c, 0x4f2e, 0x412e, 0x00c4, 0x7f89,
          "CPUID marked event: 'instructions' unavailable", true },
        // Westmere has no such erratum: the generic check zeroes it.
        { 44, BRANCH_MISSES_BIT, 0x003c, 0x00c0, 0x013c, 0x4f2e, 0x412e, 0x00c4, 0,
          "CPUID marked event: 'branch misses' unavailable", false },
    };
    for (const auto &c : cases) {
        sim::simulated_cpu cpu(X86_VENDOR_INTEL, 6, c.model, 1, intel_features);
        KASSERT(start_intel(leaf10_eax(2, 4), c.ebx, 3, 0) == 0);
        const u64 want[] = { c.cycles, c.instr, c.bus, c.refs, c.misses, c.branches, c.branch_misses };
        const int ids[] = { PERF_COUNT_HW_CPU_CYCLES, PERF_COUNT_HW_INSTRUCTIONS,
                            PERF_COUNT_HW_BUS_CYCLES, PERF_COUNT_HW_CACHE_REFERENCES,
                            PERF_COUNT_HW_CACHE_MISSES, PERF_COUNT_HW_BRANCH_INSTRUCTIONS,
                            PERF_COUNT_HW_BRANCH_MISSES };
        for (size_t i = 0; i < ARRAY_SIZE(ids); i++)
            KEXPECT_EQ(x86_pmu.event_map(ids[i]), want[i], "model %u ebx %x event %d", c.model,
                       c.ebx, ids[i]);
        KEXPECT(strstr(intel_log, c.log), "model %u: %s", c.model, intel_log);
        KEXPECT_EQ(strstr(intel_log, "AAJ80") != nullptr, c.aaj80, "model %u", c.model);
        if (c.aaj80) {
            // The workaround has to clear the bit as well as substitute 0x7f89, otherwise the
            // generic check that follows would zero the substitute. The absence of the
            // "unavailable" message confirms the order.
            KEXPECT_EQ(x86_pmu.events_maskl & BRANCH_MISSES_BIT, 0UL);
            KEXPECT(!strstr(intel_log, "'branch misses' unavailable"));
        }
        // Reference cycles keep their code in all rows, even with the seven bits of EBX set.
        KEXPECT_EQ(x86_pmu.event_map(PERF_COUNT_HW_REF_CPU_CYCLES), 0x0300ULL);
    }
}

// Sandy Bridge's PEBS needs a microcode revision per model and stepping;
// the check runs at start-up and again after an update, saying so only
// when the verdict changes.
KTEST(hvsim_pmu_models, intel_snb_microcode_recheck)
{
    saved_pmu saved;
    const struct {
        u8 model, stepping;
        u32 good;    // the first good revision; 0: none is
    } cases[] = { { 42, 7, 0x28 }, { 45, 6, 0x618 }, { 45, 7, 0x70c }, { 45, 5, 0 } };
    const char *off = "PEBS disabled due to CPU errata, please upgrade microcode";
    const char *on = "PEBS enabled due to microcode update";
    // Covers possible CPUs, not just online ones. The revisions belong to the real cpu_data and
    // are changed throughout the loop, so they go back only after it.
    u32 saved_mc[NR_CPUS];
    int cpu_nr;
    for_each_possible_cpu(cpu_nr)
        saved_mc[cpu_nr] = cpu_data(cpu_nr).microcode;
    for (const auto &c : cases) {
        sim::simulated_cpu cpu(X86_VENDOR_INTEL, 6, c.model, c.stepping, intel_features);
        int last = -1;
        for_each_online_cpu(cpu_nr) {
            // Where no revision is good, the highest possible one is used, to show that the
            // stepping is refused whatever its microcode.
            cpu_data(cpu_nr).microcode = c.good ? c.good : ~0U;
            last = cpu_nr;
        }
        // One CPU behind the others breaks PEBS for all.
        cpu_data(last).microcode = c.good ? c.good - 1 : ~0U;
        // The start runs the quirk that makes the first check. With one CPU a single revision
        // behind, it has to announce that PEBS is disabled.
        KASSERT(start_intel(leaf10_eax(2, 4), 0, 3, 0x1c3) == 0);
        KEXPECT_EQ(x86_pmu.pebs_broken, 1u, "model %u stepping %u", c.model, c.stepping);
        KEXPECT(strstr(intel_log, off), "model %u: %s", c.model, intel_log);
        KASSERT(x86_pmu.check_microcode);
        // The order matters, as each step starts from the verdict of the one before. For model 42
        // the revisions are 0x27, still broken and silent, then 0x28, which prints the enabling
        // message, then 0x29, good and silent again.
        const struct {
            u32 rev;
            unsigned broken;
            const char *log;
        } updates[] = {
            { c.good ? c.good - 1 : ~0U, 1, nullptr },
            { c.good ? c.good : ~0U, c.good ? 0u : 1u, c.good ? on : nullptr },
            { c.good ? c.good + 1 : ~0U, c.good ? 0u : 1u, nullptr },
        };
        for (const auto &u : updates) {
            cpu_data(last).microcode = u.rev;
            // A fresh capture for each step, so a message printed by an earlier check cannot be
            // taken for this one's.
            ktest_console_capture cap;
            x86_pmu.check_microcode();
            const char *log = cap.finish();
            KEXPECT_EQ(x86_pmu.pebs_broken, u.broken, "model %u rev %x", c.model, u.rev);
            // Comparing u.log with on by address is enough, because the table stores that very
            // pointer or null.
            KEXPECT_EQ(strstr(log, on) != nullptr, u.log == on, "model %u rev %x", c.model, u.rev);
            KEXPECT(!strstr(log, off), "model %u rev %x", c.model, u.rev);
        }
        // Stepping back below the good revision reverses the verdict, so the disabling message
        // must appear once more.
        if (c.good) {
            cpu_data(last).microcode = c.good - 1;
            ktest_console_capture cap;
            x86_pmu.check_microcode();
            KEXPECT(strstr(cap.finish(), off));
            KEXPECT_EQ(x86_pmu.pebs_broken, 1u);
        }
    }
    for_each_possible_cpu(cpu_nr)
        cpu_data(cpu_nr).microcode = saved_mc[cpu_nr];
}

// ---- P4 -------------------------------------------------------------------------

constexpr u64 esc(u32 v) { return p4_config_pack_escr(v); }
// The event index and event mask as they stand in the upper, ESCR half of a configuration. The
// index is the driver's own numbering, not the hardware event code.
constexpr u64 EV(unsigned idx, u32 emask) { return esc(P4_ESCR_EVENT(idx) | P4_ESCR_EMASK(emask)); }

// The P4 driver started, with hyper-threading off unless a case turns it on.
struct p4_machine {
    // Members are built in this order, so the descriptor is saved before the identity changes and
    // before the driver starts. They are taken down in reverse, after the destructor body.
    saved_pmu saved;
    sim::simulated_cpu cpu;
    int siblings = smp_num_siblings;
    int ret;
    explicit p4_machine(u8 model = 2) : cpu(X86_VENDOR_INTEL, 0xf, model, 1)
    {
        // The driver refuses to start without this bit, as the first block of
        // p4_start_and_generic_events shows.
        sim::set_msr(MSR_IA32_MISC_ENABLE, MISC_ENABLE_EMON);
        // Set before the start and before any event is configured, so an event is treated as
        // thread 0's whichever CPU the case runs on. ht_pair raises it again.
        smp_num_siblings = 1;
        // Kept for the caller to check, as the constructor cannot return it. A case has to test
        // ret before it relies on x86_pmu.
        ret = p4_pmu_init();
        saved_pmu::core_setup();
    }
    ~p4_machine() { smp_num_siblings = siblings; }
};

// Fills only the attributes and leaves the hardware configuration at 0, since building that is the
// job of p4_hw_config.
struct perf_event *p4_event(int i, u32 type, u64 config, bool exclude_kernel = false)
{
    struct perf_event *e = event_with(i, 0);
    e->attr.type = type;
    e->attr.config = config;
    e->attr.exclude_kernel = exclude_kernel;
    return e;
}

// What p4_hw_config adds for thread 0 when nothing is excluded: both privilege enables, counting
// for any thread, and the overflow interrupt directed at thread 0.
constexpr u64 T0_DEFAULT = esc(P4_ESCR_T0_OS | P4_ESCR_T0_USR) |
                           p4_config_pack_cccr(P4_CCCR_THREAD_ANY | P4_CCCR_OVF_PMI_T0);

// Each driver's cache table marks exactly the combinations no processor
// has (instruction-side writes, branch-unit writes and prefetches) as
// without meaning, so opening them is refused rather than "not here".
KTEST(hvsim_pmu_models, cache_combinations_without_meaning)
{
    // Reads always have a meaning. For the L1 instruction cache only writes lack one and
    // prefetches are real, while the instruction TLB and the branch unit lack both.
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
        // Cleared before each start, because marks left by the previous driver would otherwise
        // pass for this one's.
        memset(hw_cache_event_ids, 0, sizeof(hw_cache_event_ids));
        KASSERT(d.init() == 0, "%s", d.driver);
        check(d.driver);
    }
    // Being declared before the clearing and before m, it is destroyed after m, so the original
    // table is the last one written back.
    saved_pmu boot_table;   // the P4 machine's own save would keep the cleared one
    memset(hw_cache_event_ids, 0, sizeof(hw_cache_event_ids));
    p4_machine m;
    KASSERT(m.ret == 0);
    check("p4");
}

KTEST(hvsim_pmu_models, p4_start_and_generic_events)
{
    {
        // The inner block ends this save and this identity before p4_machine makes its own, so the
        // two do not overlap.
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
    // 0x30000200 holds event index 24 in bits 25 and up, with event mask bit 0 stored at bit 9.
    // The last two entries have no P4 event and must map to 0.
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
    // p4_hw_config worked on slot 0 in the line above, so its result can be read from evs[0]
    // directly.
    KEXPECT_EQ(evs[0].hw.config, T0_DEFAULT | x86_pmu.event_map(PERF_COUNT_HW_CPU_CYCLES));
}

KTEST(hvsim_pmu_models, p4_raw_configurations)
{
    // The driver selects the event's ESCR group by itself: INSTR_RETIRED is passed without a
    // selector and comes back with ESEL(4). The low bits name a replay metric, where 2 is accepted
    // and 10 refused. Excluding the kernel takes away just the OS enable of thread 0.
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
        // A new machine for each row, because the model decides which events exist:
        // INSTR_COMPLETED is refused on model 2 and accepted on model 3.
        p4_machine m(c.model);
        KASSERT(m.ret == 0);
        struct perf_event *e = p4_event(0, PERF_TYPE_RAW, c.config, c.exclude_kernel);
        KEXPECT_EQ(p4_hw_config(e), c.err, "config %llx", (unsigned long long)c.config);
        // After a refusal the configuration has no defined result, so it is compared only on
        // success.
        if (!c.err)
            KEXPECT_EQ(e->hw.config, c.want, "config %llx", (unsigned long long)c.config);
    }
}

// Bundles the arguments and the result of one scheduling call, because a function sent to another
// CPU receives a single pointer. n must not exceed the eight places in assign.
struct p4_sched {
    struct cpu_hw_events *cpuc;
    int n;
    int assign[8];
    int ret;
};

// Scheduling depends on the hardware thread it runs on, so callers pick the thread by picking the
// CPU that executes this.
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
    // A private, zeroed state in place of the CPU's own, so no counter appears to be in use and
    // the live one is left alone.
    auto *cpuc = (struct cpu_hw_events *)kzalloc(sizeof(struct cpu_hw_events), GFP_KERNEL);
    KASSERT(cpuc);
    const u64 cycles = T0_DEFAULT | x86_pmu.event_map(PERF_COUNT_HW_CPU_CYCLES);
    const u64 alias = T0_DEFAULT | EV(P4_EVENT_EXECUTION_EVENT, 0xff) | P4_CONFIG_ALIASABLE |
                      P4_CCCR_THRESHOLD(15) | P4_CCCR_COMPLEMENT | P4_CCCR_COMPARE |
                      P4_CCCR_ESEL(5);
    const u64 instr = T0_DEFAULT | x86_pmu.event_map(PERF_COUNT_HW_INSTRUCTIONS);
    const u64 bsq = T0_DEFAULT | x86_pmu.event_map(PERF_COUNT_HW_CACHE_REFERENCES);
    // The first cycles event takes counter 0 and a second moves to the alias on counter 12. A
    // third finds both ESCRs taken and fails. The instruction event also lands on 12 without any
    // change to its configuration.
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
            // The new event has no previous counter, and assign starts at -1, so a placement seen
            // afterwards was made by this call.
            cpuc->event_list[i] = event_with(i, c.config[i]);
            s.assign[i] = -1;
        }
        p4_schedule_here(&s);
        KEXPECT_EQ(s.ret, c.ret);
        for (int i = 0; i < c.n; i++) {
            // In a failing row the last event is the one that could not be placed. The events
            // before it were, and they are still checked.
            if (c.ret && i == c.n - 1)
                break;
            KEXPECT_EQ(s.assign[i], c.assign[i], "event %d", i);
            KEXPECT_EQ(evs[i].hw.config, c.after[i], "event %d", i);
        }
    }
    // A counter kept from the last scheduling on the same thread.
    cpuc->event_list[0] = event_with(0, instr);
    // Without a previous counter this event was given 12 in the table above, so getting 13 shows
    // that the earlier choice is preferred.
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
    // Zeroed once before the rows so that a register a row does not write reads 0. The metric row
    // comes last because the loop does not clear 0x3f1 and 0x3f2 again.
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
        // The overflow flag is set in the stored configuration on purpose. Enabling writes it
        // through to the control register, and disabling must clear it together with the enable
        // bit.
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
    // The handler uses this CPU's live state, so the masks and the event in slot 0 are saved here
    // and put back at the end.
    struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
    u64 saved_active = cpuc->active_mask, saved_running = cpuc->running;
    struct perf_event *saved_event = cpuc->events[0];
    sim::set_pmc(0, 0x300);
    const u64 CCCR = T0_DEFAULT | P4_CCCR_ENABLE;
    // A counter starts at minus its period, so bit 39 stays set until it passes zero. A clear bit
    // therefore reveals an overflow even without the flag, and the flag alone is sufficient
    // although the bit is set.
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
        // Must hold in every row. A flag left behind would be counted again as a new overflow at
        // the next interrupt.
        KEXPECT_EQ(sim::msr(0x360) & P4_CCCR_OVF, 0ULL);
    }
    // Counter 5 is no longer active but still marked as running, as when its interrupt arrives
    // just after it was stopped. The handler claims that interrupt once and clears the mark, so a
    // later one is not claimed too.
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
    // Build this after p4_machine, which sets the sibling count to 1. It is then destroyed first
    // and returns the count to 1 before p4_machine restores the real one.
    int siblings = smp_num_siblings;
    bool had0, had1;
    ht_pair()
    {
        smp_num_siblings = 2;
        // The accessor returns a const mask, so the const is cast away to edit the live topology
        // in place.
        auto *m1 = (struct cpumask *)topology_thread_cpumask(1);
        auto *m0 = (struct cpumask *)topology_thread_cpumask(0);
        // Remembers which links existed before, so that on a machine with real sibling threads the
        // destructor does not remove a true one.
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

// Run on the target CPU, because p4_hw_config chooses the thread enables by the CPU it executes
// on. The result goes into hw.idx for lack of a return value, replacing the initial -1.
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
    // The final 1 makes the call wait until the function has finished, so the event can be read
    // right after it.
    KASSERT(smp_call_function_single(1, hw_config_here, e, 1) == 0);
    KEXPECT_EQ(e->hw.idx, 0);
    KEXPECT_EQ(e->hw.config, T1_DEFAULT | cycles_map);

    auto *cpuc = (struct cpu_hw_events *)kzalloc(sizeof(struct cpu_hw_events), GFP_KERNEL);
    KASSERT(cpuc);
    // Configured (and even placed) on thread 0, scheduled on thread 1: its
    // bits move over and it takes thread 1's counter and ESCR.
    cpuc->event_list[0] = event_with(0, T0_DEFAULT | cycles_map);
    // Counter 0 belongs to thread 0, so this earlier placement must not be kept once the event is
    // scheduled on thread 1. The expected counter is 2.
    evs[0].hw.idx = 0;
    p4_sched s = { cpuc, 1, { -1 }, 0 };
    KASSERT(smp_call_function_single(1, p4_schedule_here, &s, 1) == 0);
    KEXPECT_EQ(s.ret, 0);
    KEXPECT_EQ(s.assign[0], 2);
    KEXPECT_EQ(evs[0].hw.config, T1_DEFAULT | cycles_map);
    // And back on thread 0.
    evs[0].hw.idx = -1;
    // The event now carries thread 1's bits from the step above, so this tests the conversion in
    // the other direction as well.
    s = { cpuc, 1, { -1 }, 0 };
    KASSERT(smp_call_function_single(0, p4_schedule_here, &s, 1) == 0);
    KEXPECT_EQ(s.assign[0], 0);
    KEXPECT_EQ(evs[0].hw.config, T0_DEFAULT | cycles_map);
    // Thread 1's enables only: the OS bit moves from bit 3 to bit 1.
    cpuc->event_list[0] = event_with(0, esc(P4_ESCR_T0_OS) | P4_CCCR_OVF_PMI_T0 | cycles_map);
    s = { cpuc, 1, { -1 }, 0 };
    KASSERT(smp_call_function_single(1, p4_schedule_here, &s, 1) == 0);
    // Only the OS enable is carried over. The USR enable was not set for thread 0 and must not
    // appear for thread 1.
    KEXPECT_EQ(evs[0].hw.config, esc(P4_ESCR_T1_OS) | P4_CCCR_OVF_PMI_T1 | P4_CONFIG_HT | cycles_map);
    kfree(cpuc);
}

// Northbridge events of the CPUs of one node, claimed from every CPU at
// once: four counters for the node, each taken once; the fifth event gets
// none until one is put back.
struct nb_claims {
    // n is the number of CPUs that share out the five events. Every entry of got is written by
    // exactly one CPU, so the array needs no lock.
    int n;
    struct event_constraint *got[5];
};

// Event i goes to the CPU whose number is i modulo n: with two CPUs, CPU 0 asks for 0, 2 and 4 and
// CPU 1 for 1 and 3. This needs the online CPUs to be numbered from 0 without gaps.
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
    // Every online CPU gets the same last-level cache id, which makes them one node. The value 2
    // comes back as nb_id in the checks below.
    for_each_online_cpu(c) {
        saved_llc[c] = per_cpu(cpu_llc_id, c);
        per_cpu(cpu_llc_id, c) = 2;
    }
    // Preparation runs for all CPUs before any is started. Starting then makes them settle on a
    // single shared node structure, which the pointer comparison below confirms.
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
    // One reference per CPU, so the structure remains until the last of them has been taken down.
    KEXPECT_EQ(nb->refcnt, (int)num_online_cpus());

    nb_claims cl = {};
    cl.n = (int)num_online_cpus();
    // Codes 0xe0 to 0xe4 are northbridge events, five requests for the node's four counters.
    for (int i = 0; i < 5; i++)
        event_with(i, 0xe0 + (u64)i);
    // Runs on this CPU as well and waits for the others, so all five entries of got are filled
    // before they are read.
    on_each_cpu(claim_on_this_cpu, &cl, 1);
    u64 taken = 0;
    int empty = -1;
    // Which event loses depends on timing, so the loop accepts any of them but only one. The
    // winners must hold a single counter each with no overlap, and together they make up 0xf.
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
    // With this flag the lookup only answers whether the event could be scheduled. It returns the
    // unconstrained entry even though all four counters are owned at this point.
    fake->is_fake = 1;
    fake->amd_nb = nb;
    KEXPECT(amd_get_event_constraints(fake, &evs[empty]) == &unconstrained);
    kfree(fake);
    // Not a northbridge event: unconstrained.
    KEXPECT(amd_get_event_constraints(&per_cpu(cpu_hw_events, 0), event_with(0, 0x76)) ==
            &unconstrained);
    // Slot 0 was just reused for an ordinary event. It has to carry a northbridge code again,
    // because the node may still list this same address as an owner and releasing it depends on
    // the code.
    event_with(0, 0xe0);
    // One goes: the waiting event gets its counter; asking again reuses it.
    int giver = (empty + 1) % 5;
    // The neighbour of the losing event, wrapping from 4 to 0, is certain to be one that holds a
    // counter.
    struct event_constraint *freed = cl.got[giver];
    amd_put_event_constraints(&per_cpu(cpu_hw_events, 0), &evs[giver]);
    struct event_constraint *now = amd_get_event_constraints(&per_cpu(cpu_hw_events, 0), &evs[empty]);
    KEXPECT(now == freed);
    // Records the counter as the core would after scheduling, so mask 0x4 becomes index 2. The
    // repeated request must return that same counter and not claim a second one.
    evs[empty].hw.idx = __builtin_ctzll(now->idxmsk64);
    KEXPECT(amd_get_event_constraints(&per_cpu(cpu_hw_events, 0), &evs[empty]) == now);
    // Releases all five, including the giver, which no longer owns anything, so a release without
    // ownership must have no effect.
    for (int i = 0; i < 5; i++)
        amd_put_event_constraints(&per_cpu(cpu_hw_events, 0), &evs[i]);
    for (int i = 0; i < AMD64_NUM_COUNTERS; i++)
        KEXPECT(nb->owners[i] == nullptr);

    for_each_online_cpu(c) {
        struct cpu_hw_events *cpuc = &per_cpu(cpu_hw_events, c);
        // Starting leaves a node structure that turned out to be unneeded here, to be freed when
        // the CPU comes online. That step is not run in this case, so it is freed by hand and the
        // pointer cleared against a second free.
        kfree(cpuc->kfree_on_online);
        cpuc->kfree_on_online = nullptr;
        // Drops this CPU's reference, and the structure may go with the last one, so the owners
        // were examined before this loop and nb is not used after it.
        amd_pmu_cpu_dead(c);
        KEXPECT(cpuc->amd_nb == nullptr);
        cpuc->perf_ctr_virt_mask = 0;
        // The cache ids belong to the real per-CPU data and are not covered by saved_pmu, and the
        // same goes for the core count below.
        per_cpu(cpu_llc_id, c) = saved_llc[c];
    }
    boot_cpu_data.x86_max_cores = saved_cores;
}

} // namespace
