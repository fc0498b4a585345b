// The x86 counting PMU and the Intel core driver on the simulator's
// counting unit (suite x86_pmu, boot option "hvsim=pmu" with an Ivy
// Bridge): counter assignment under constraints, exact counts across
// counter wrap and the counter NMI, sampling periods, the errors of bad
// configurations, shared offcore registers, branch records, branch trace
// and precise records, the read-counter switch, and the user program
// pmu_counts. Without the simulator only the software-only start is checked.
#include "perf_event.h"
#include "../hvsim_pmu_ktest.h"
#include "../../../../kernel/ktest/uprog.h"
#include "../../../../kernel/ktest/kernel_sysctl.h"
#include <tovra/errno.h>
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/ktest_perf.h>
#include <tovra/perf_event.h>
#include <tovra/smp.h>
#include <tovra/sched.h>
#include <tovra/kthread.h>
#include <tovra/completion.h>
#include <tovra/cpumask.h>
#include <tovra/watchdog.h>
#include <x86/tsc.h>
#include <tovra/string.h>
#include <x86/apic.h>
#include <x86/hardirq.h>
#include <x86/irqflags.h>
#include <x86/smp.h>
#include <x86/processor.h>

// Polled by the hard-lockup test to learn that the detector has fired on its CPU.
DECLARE_PER_CPU(bool, hard_watchdog_warn);

// Declared here so that the classifier can be called directly with chosen addresses, with no
// branch recording needed.
extern "C" int intel_pmu_lbr_branch_type(unsigned long from, unsigned long to, int abort);

namespace {

namespace sim = hvsim::pmu;

// Codes the simulator counts only when told to.
constexpr u64 BRANCHES = 0x00c4;
// Needs a value in config1 for its extra register. The driver may change the code to 0x01bb when
// it moves the event to the second register.
constexpr u64 OFFCORE = 0x01b7;
// Unconstrained on every model, and no branch-trace candidate at period 1.
constexpr u64 LLC_REFS = 0x4f2e;

// What the latest overflow delivered. Only `overflows` adds up; the other fields are overwritten
// each time, so a test that looks at them should cause a single overflow or expect the last one.
struct overflow_log {
    int overflows;
    unsigned long ip;
    unsigned long misc;
    u64 period;
    u64 nr_branches;
    struct perf_branch_entry branches[MAX_LBR_ENTRIES];
};

// Called from the counter interrupt, so it only copies into the log that open_on attached to the
// event. Tests read the log after the driving call has returned.
void record_overflow(struct perf_event *event, struct perf_sample_data *data, struct pt_regs *regs)
{
    auto *log = (overflow_log *)event->overflow_handler_context;
    log->overflows++;
    log->ip = regs->ip;
    // Keeps just the exact-address flag; the processor mode is left out and is tested separately
    // in sampled_ip_and_mode.
    log->misc = (regs->flags & PERF_EFLAGS_EXACT) ? PERF_RECORD_MISC_EXACT_IP : 0;
    log->period = data->period;
    log->nr_branches = 0;
    if (data->br_stack) {
        // The reported number is stored unclipped while the copy below stops at MAX_LBR_ENTRIES. A
        // reader of branches[] therefore needs its own bound.
        log->nr_branches = data->br_stack->nr;
        memcpy(log->branches, data->br_stack->entries,
               min((u64)MAX_LBR_ENTRIES, data->br_stack->nr) * sizeof(struct perf_branch_entry));
    }
}

// A period of 0 gives a plain counting event. User mode is excluded, so the select carries the
// kernel privilege bit only; tests that want both modes clear exclude_user themselves.
struct perf_event_attr raw_attr(u64 config, u64 period = 0)
{
    struct perf_event_attr a = {};
    a.type = PERF_TYPE_RAW;
    a.size = sizeof(a);
    a.config = config;
    a.sample_period = period;
    a.exclude_user = 1;
    return a;
}

// Opens a CPU-wide event: the null third argument means no task. The log is handed over by pointer
// and must outlive the event. Without a log there is no overflow handler either.
struct perf_event *open_on(int cpu, struct perf_event_attr a, overflow_log *log = nullptr)
{
    return perf_event_create_kernel_counter(&a, cpu, nullptr, log ? record_overflow : nullptr, log);
}

// Gives 0 when the event opens and releases it at once, so successive rows of a table do not
// compete for counters.
long open_error(struct perf_event_attr a)
{
    struct perf_event *e = open_on(0, a);
    if (IS_ERR(e))
        return PTR_ERR(e);
    perf_event_release_kernel(e);
    return 0;
}

u64 count_of(struct perf_event *e)
{
    // The two times are outputs the call requires; the tests look only at the count.
    u64 enabled, running;
    return perf_event_read_value(e, &enabled, &running);
}

// Runs fn(arg) on cpu with interrupts off, as counting happens there.
template <typename F>
void on_cpu(int cpu, F fn)
{
    // The lambda captures nothing, so it converts to a plain function pointer, and fn travels as
    // the void pointer. The final 1 waits for completion, which keeps the address of the local fn
    // valid while the other CPU uses it.
    smp_call_function_single(cpu, [](void *p) { (*(F *)p)(); }, &fn, 1);
}

void drive_on(int cpu, u64 code, u64 n)
{
    on_cpu(cpu, [=] { sim::drive(code, n); });
}

// Returns from the test that uses it. Without the simulator the test still checks one thing, that
// no hardware driver has installed itself.
#define NEED_SIM()                                                                  \
    do {                                                                            \
        if (!sim::active()) {                                                       \
            KEXPECT(!x86_pmu.handle_irq, "a driver without the simulator");         \
            return;                                                                 \
        }                                                                           \
    } while (0)

// ---- Assignment -------------------------------------------------------------

KTEST(x86_pmu, weighted_assignment_with_fixed_counters_and_backtracking)
{
    // In the overlap rows event 0 may use counters 0 and 3, the others 0 to 2. Greedy placement
    // gives event 0 counter 0, events 1 and 2 take 1 and 2, and event 3 is left over: one
    // unassigned. With the overlap mark the search goes back, puts event 0 on 3, and the rest fit
    // on 0, 1 and 2.
    struct row {
        const char *what;
        u64 masks[6];
        bool overlap[6];
        int n;
        int unassigned;
        int assign[6];
    } rows[] = {
        { "unconstrained", { 0xf, 0xf, 0xf, 0xf }, {}, 4, 0, { 0, 1, 2, 3 } },
        { "narrow first", { 0x3, 0x1, 0x7 }, {}, 3, 0, { 1, 0, 2 } },
        { "fixed counter first", { 0xfULL | 1ULL << 32, 0xf }, {}, 2, 0, { 32, 0 } },
        { "fixed taken, general next", { 1ULL << 32 | 0xf, 1ULL << 32 | 0xf }, {}, 2, 0, { 32, 0 } },
        { "too many", { 0xf, 0xf, 0xf, 0xf, 0xf }, {}, 5, 1, {} },
        { "overlap backtracks", { 0x09, 0x07, 0x07, 0x07 }, { true }, 4, 0, { 3, 0, 1, 2 } },
        { "no overlap mark: greedy fails", { 0x09, 0x07, 0x07, 0x07 }, {}, 4, 1, {} },
        // The search stops at the first event without a counter.
        { "empty mask", { 0x0, 0xf }, {}, 2, 2, {} },
    };
    for (auto &r : rows) {
        // Static because these structures are large for a kernel stack. They are shared by all
        // rows, which is why each constraint is reset before it is filled.
        static struct perf_event ev[6];
        static struct event_constraint c[6];
        struct perf_event *list[6];
        // Opposite extremes, so the first event replaces both. The weight is the number of
        // counters an event may use, and the assignment goes from the lightest weight to the
        // heaviest: in "narrow first" the weights 2, 1, 3 give event 1 its only counter before
        // event 0 chooses.
        int wmin = 64, wmax = 0;
        for (int i = 0; i < r.n; i++) {
            c[i] = {};
            c[i].idxmsk64 = r.masks[i];
            c[i].weight = __builtin_popcountll(r.masks[i]);
            c[i].overlap = r.overlap[i];
            ev[i].hw.constraint = &c[i];
            list[i] = &ev[i];
            wmin = min(wmin, c[i].weight);
            wmax = max(wmax, c[i].weight);
        }
        int assign[6] = { -1, -1, -1, -1, -1, -1 };
        // The result is the number of events left without a counter, so 0 is success.
        KEXPECT_EQ(perf_assign_events(list, r.n, wmin, wmax, assign), r.unassigned, "%s", r.what);
        // After a failure the assignment is not complete, so only the number is checked.
        if (r.unassigned)
            continue;
        for (int i = 0; i < r.n; i++) {
            // A negative entry in a row would mean that any permitted counter will do.
            if (r.assign[i] >= 0)
                KEXPECT_EQ(assign[i], r.assign[i], "%s: event %d", r.what, i);
        }
        // Every counter once, each allowed by its event's mask.
        u64 used = 0;
        for (int i = 0; i < r.n; i++) {
            KEXPECT(r.masks[i] >> assign[i] & 1, "%s: event %d on %d", r.what, i, assign[i]);
            KEXPECT(!(used >> assign[i] & 1), "%s: counter %d twice", r.what, assign[i]);
            used |= 1ULL << assign[i];
        }
    }
}

// ---- Start-up ---------------------------------------------------------------

KTEST(x86_pmu, start_up_takes_the_processors_geometry)
{
    NEED_SIM();
    KEXPECT(!strcmp(x86_pmu.name, "Intel"), "%s", x86_pmu.name);
    KEXPECT_EQ(x86_pmu.version, (int)sim::arch_version());
    KEXPECT_EQ(x86_pmu.num_counters, (int)sim::num_gp());
    KEXPECT_EQ(x86_pmu.num_counters_fixed, (int)sim::num_fixed());
    KEXPECT_EQ(x86_pmu.cntval_bits, (int)sim::counter_width());
    KEXPECT_EQ(x86_pmu.cntval_mask, sim::width_mask());
    // One enable bit per general counter from bit 0 and three fixed counters from bit 32. With
    // four general counters this is 0x70000000f, the value register_dump looks for.
    KEXPECT_EQ(x86_pmu.intel_ctrl, ((1ULL << sim::num_gp()) - 1) | 7ULL << 32);
    KEXPECT_EQ(x86_pmu.lbr_nr, 16);
    KEXPECT(x86_pmu.pebs && x86_pmu.bts, "precise sampling and branch trace found");
    // The widened fixed-counter rows: cycles and instructions may use any
    // general counter too, reference cycles only their fixed one.
    KEXPECT_EQ(x86_pmu.event_constraints[0].idxmsk64, 1ULL << 32 | 0xf);
    KEXPECT_EQ(x86_pmu.event_constraints[2].idxmsk64, 1ULL << 34);
    // Every CPU's counter entry delivers NMIs.
    int cpu;
    for_each_online_cpu(cpu) {
        // Each CPU has its own local APIC, so the entry has to be read on the CPU in question.
        // Bits 8 to 10, mask 0x700, hold the delivery mode.
        u32 lvt = 0;
        on_cpu(cpu, [&] { lvt = apic_read(APIC_LVTPC); });
        KEXPECT_EQ(lvt & 0x700, APIC_DM_NMI, "cpu %d", cpu);
    }
}

// ---- Configuration errors ----------------------------------------------------

KTEST(x86_pmu, bad_configurations_are_refused)
{
    NEED_SIM();
    // Selects which attribute fields the loop below sets on top of the raw form; config and
    // config1 come from the row.
    enum shape { HW, CACHE, RAW, BTS, BTS_USER, PRECISE3, CONFIG1 };
    // Packs type, operation and result into one byte each. An L1D read miss is cache(0, 0, 1) =
    // 0x10000. Valid values are 0 to 6, 0 to 2 and 0 to 1, so the out-of-range rows use 7, 3 and
    // 2, the first bad value of each.
    auto cache = [](u64 type, u64 op, u64 res) { return type | op << 8 | res << 16; };
    // The error tells two cases apart: -EINVAL for a request that makes no sense on any model, or
    // a raw event that can never be scheduled, and -ENOENT for a sound generic event this model
    // has no code for.
    const struct {
        const char *what;
        shape kind;
        u64 config;
        u64 config1;
        long err;
    } rows[] = {
        { "generic id past the table", HW, PERF_COUNT_HW_MAX, 0, -EINVAL },
        { "generic event the model lacks", HW, PERF_COUNT_HW_STALLED_CYCLES_BACKEND, 0, -ENOENT },
        { "generic cycles", HW, PERF_COUNT_HW_CPU_CYCLES, 0, 0 },
        { "cache type out of range", CACHE, cache(7, 0, 0), 0, -EINVAL },
        { "cache operation out of range", CACHE, cache(0, 3, 0), 0, -EINVAL },
        { "cache result out of range", CACHE, cache(0, 0, 2), 0, -EINVAL },
        { "cache combination without meaning", CACHE, cache(PERF_COUNT_HW_CACHE_L1I, 1, 0), 0, -EINVAL },
        { "instruction TLB prefetch misses", CACHE, cache(PERF_COUNT_HW_CACHE_ITLB, 2, 1), 0, -EINVAL },
        { "branch unit writes", CACHE, cache(PERF_COUNT_HW_CACHE_BPU, 1, 0), 0, -EINVAL },
        { "branch unit prefetch misses", CACHE, cache(PERF_COUNT_HW_CACHE_BPU, 2, 1), 0, -EINVAL },
        { "cache event the model lacks", CACHE, cache(PERF_COUNT_HW_CACHE_NODE, 0, 0), 0, -ENOENT },
        { "cache event", CACHE, cache(PERF_COUNT_HW_CACHE_L1D, 0, 1), 0, 0 },
        { "raw event never countable here", RAW, 0xd1, 0, -EINVAL },
        { "branch trace with the kernel", BTS, PERF_COUNT_HW_BRANCH_INSTRUCTIONS, 0, -EOPNOTSUPP },
        { "branch trace of user code", BTS_USER, PERF_COUNT_HW_BRANCH_INSTRUCTIONS, 0, 0 },
        { "precise level beyond the hardware", PRECISE3, BRANCHES, 0, -EOPNOTSUPP },
        { "extra register bits outside its mask", CONFIG1, OFFCORE, 1ULL << 63, -EINVAL },
        { "extra register", CONFIG1, OFFCORE, 1, 0 },
    };
    for (auto &r : rows) {
        struct perf_event_attr a = raw_attr(r.config);
        // Undoes the raw_attr default. The plain branch trace row depends on it, since that row
        // must include kernel code to be refused.
        a.exclude_user = 0;
        a.config1 = r.config1;
        if (r.kind == HW || r.kind == BTS || r.kind == BTS_USER)
            a.type = PERF_TYPE_HARDWARE;
        if (r.kind == CACHE)
            a.type = PERF_TYPE_HW_CACHE;
        // A period of 1 on the generic branch event is what asks for branch trace instead of a
        // counter.
        if (r.kind == BTS || r.kind == BTS_USER)
            a.sample_period = 1;
        if (r.kind == BTS_USER)
            a.exclude_kernel = 1;
        if (r.kind == PRECISE3) {
            a.sample_period = 1000;
            a.precise_ip = 3;
        }
        KEXPECT_EQ(open_error(a), r.err, "%s", r.what);
    }
}

KTEST(x86_pmu, raw_config_keeps_only_event_select_fields)
{
    NEED_SIM();
    // Pin control, interrupt, enable and every bit above 31 are the
    // kernel's to set; the privilege bits follow the exclude flags.
    struct perf_event_attr a = raw_attr(0xffffffff00000000ULL | 1ULL << 19 | 1ULL << 20 |
                                        1ULL << 22 | 0x12c4);
    // Of the bits passed in, only 0x12c4 survives. The driver adds its own interrupt bit 20 and,
    // as user mode is excluded, only the kernel bit 17, which gives 0x1212c4.
    struct perf_event *e = open_on(0, a);
    KASSERT(!IS_ERR(e), "err %ld", PTR_ERR(e));
    KEXPECT_EQ(e->hw.config, ARCH_PERFMON_EVENTSEL_INT | ARCH_PERFMON_EVENTSEL_OS | 0x12c4ULL);
    perf_event_release_kernel(e);
}

// ---- Counting -----------------------------------------------------------------

KTEST(x86_pmu, counts_are_exact_across_wrap_and_the_counter_nmi)
{
    NEED_SIM();
    int cpu;
    for_each_online_cpu(cpu) {
        struct perf_event *e = open_on(cpu, raw_attr(BRANCHES));
        KASSERT(!IS_ERR(e), "err %ld", PTR_ERR(e));
        // Both figures are read as a baseline and compared as differences, because earlier tests
        // have left their own interrupts in them.
        unsigned long pmis = sim::pmis(cpu);
        unsigned int stat = per_cpu(irq_stat, cpu).apic_perf_irqs;
        drive_on(cpu, BRANCHES, 1000);
        KEXPECT_EQ(count_of(e), 1000, "cpu %d", cpu);
        KEXPECT_EQ(sim::pmis(cpu), pmis, "no interrupt before the period ends");
        // Past the programmed period: the counter wraps, the NMI takes the
        // count up and programs the next period.
        drive_on(cpu, BRANCHES, x86_pmu.max_period + 5);
        // The first 1000 events left max_period - 1000 to go, so this drive passes the end of the
        // period once. The total, max_period + 1005, is still short of a second end.
        KEXPECT_EQ(count_of(e), 1000 + x86_pmu.max_period + 5, "cpu %d", cpu);
        KEXPECT_EQ(sim::pmis(cpu), pmis + 1, "cpu %d", cpu);
        KEXPECT_EQ(per_cpu(irq_stat, cpu).apic_perf_irqs, stat + 1, "cpu %d", cpu);
        // The handler re-armed the masked entry.
        u32 lvt = 0;
        on_cpu(cpu, [&] { lvt = apic_read(APIC_LVTPC); });
        KEXPECT(!(lvt & APIC_LVT_MASKED), "cpu %d: LVTPC %x", cpu, lvt);
        // Another CPU's counts are not this one's.
        int other = cpumask_next(cpu, cpu_online_mask);
        // The last online CPU has no successor, and cpumask_next then returns a value not below
        // nr_cpu_ids.
        if (other < nr_cpu_ids) {
            drive_on(other, BRANCHES, 77);
            KEXPECT_EQ(count_of(e), 1000 + x86_pmu.max_period + 5, "cpu %d", cpu);
        }
        perf_event_release_kernel(e);
    }
}

KTEST(x86_pmu, sampling_periods)
{
    NEED_SIM();
    // Three overflows come within one tick.
    ktest_perf::sample_rate_held rate;
    // With period 1000 the running totals are 999, 1000, 2000, 3000 and 3500, so three periods
    // end. Period 1 runs as 2: one event is not enough, and two steps of 2 overflow twice. In the
    // last row the counter wraps at 2^31 - 1, but most of the 2^40 period remains, so the handler
    // is not called.
    struct {
        u64 period;
        u64 steps[6];       // each at most a period: the counter
                            // interrupts once per crossing
        int overflows;
        u64 programmed;     // the counter after the start, as -left
    } rows[] = {
        { 1000, { 999, 1, 1000, 1000, 500 }, 3, 1000 },
        { 1, { 1 }, 0, 2 },           // a period of 1 is programmed as 2
        { 1, { 2, 2 }, 2, 2 },
        { 1ULL << 40, { 1ULL << 31 }, 0, (1ULL << 31) - 1 },    // clipped to the maximum
    };
    for (auto &r : rows) {
        overflow_log log = {};
        struct perf_event *e = open_on(0, raw_attr(LLC_REFS, r.period), &log);
        KASSERT(!IS_ERR(e), "err %ld", PTR_ERR(e));
        u64 value = 0;
        // The simulated registers belong to the CPU that reads them, hence the trip to CPU 0. This
        // must come before any driving, while the start value is still in the counter.
        on_cpu(0, [&] { value = sim::state().gp[e->hw.idx].value; });
        // The counter holds minus the period, cut to its width, so that it wraps after exactly
        // that many events.
        KEXPECT_EQ(value, (0 - r.programmed) & sim::width_mask(), "period %llu", r.period);
        u64 total = 0;
        for (u64 s : r.steps) {
            // Unused steps are zero and end the list.
            if (!s)
                break;
            drive_on(0, LLC_REFS, s);
            total += s;
        }
        KEXPECT_EQ(log.overflows, r.overflows, "period %llu", r.period);
        // The sample reports the period that was asked for, 1, even where the counter was
        // programmed with 2.
        if (r.overflows)
            KEXPECT_EQ(log.period, r.period, "period %llu", r.period);
        KEXPECT_EQ(count_of(e), total, "period %llu", r.period);
        perf_event_release_kernel(e);
    }
}

// Model workarounds run from enable_all only when events were added since
// the last enable: it must learn how many, on the CPU they went to.
void (*real_enable_all)(int);
// Set before the hook is installed. Calls from other CPUs are passed on without being recorded.
int added_cpu;
// Minus 1 means the hook has not run on added_cpu since the last reset.
int last_added, last_collected;

// Records first and then calls the real function, so the PMU still works normally while the hook
// is in place. The values are written on one CPU and read on another, hence WRITE_ONCE here and
// READ_ONCE in the test.
void recording_enable_all(int added)
{
    if (smp_processor_id() == added_cpu) {
        WRITE_ONCE(last_added, added);
        WRITE_ONCE(last_collected, this_cpu_ptr(&cpu_hw_events)->n_events);
    }
    real_enable_all(added);
}

KTEST(x86_pmu, enable_all_is_told_how_many_events_were_added)
{
    NEED_SIM();
    int cpu;
    for_each_online_cpu(cpu) {
        int before = 0;     // the lockup watchdog's counter, when it runs
        on_cpu(cpu, [&] { before = this_cpu_ptr(&cpu_hw_events)->n_events; });
        added_cpu = cpu;
        real_enable_all = x86_pmu.enable_all;
        x86_pmu.enable_all = recording_enable_all;
        struct perf_event *e[2];
        for (int i = 0; i < 2; i++) {
            // Reset for each event, so that a value left from the previous one cannot satisfy the
            // checks.
            last_added = last_collected = -1;
            e[i] = open_on(cpu, raw_attr(i ? LLC_REFS : BRANCHES));
            KASSERT(!IS_ERR(e[i]), "err %ld", PTR_ERR(e[i]));
            // Installing schedules the CPU's whole context out and in
            // again: every event on the counters was added.
            KEXPECT_EQ(READ_ONCE(last_collected), before + i + 1, "cpu %d: event %d", cpu, i);
            // With the watchdog's event already there, `before` is 1 and the two opens report 2
            // and then 3, not 1 each time.
            KEXPECT_EQ(READ_ONCE(last_added), before + i + 1, "cpu %d: event %d", cpu, i);
        }
        // The hook comes out before the events are released, so their removal goes through the
        // real function alone.
        x86_pmu.enable_all = real_enable_all;
        for (auto *ev : e)
            perf_event_release_kernel(ev);
    }
}

KTEST(x86_pmu, interrupt_while_disabled_leaves_the_counters_off)
{
    NEED_SIM();
    overflow_log log = {};
    struct perf_event *e = open_on(0, raw_attr(LLC_REFS, 100), &log);
    KASSERT(!IS_ERR(e), "err %ld", PTR_ERR(e));
    // Start values the checks would reject, so a callback that never ran cannot pass for success.
    u64 ctrl_inside = ~0ULL, ctrl_after = 0;
    on_cpu(0, [&] {
        perf_pmu_disable(e->pmu);
        // Counted while the global control is on behind the driver's
        // back: the overflow's NMI comes while the PMU is off.
        wrmsrl(MSR_CORE_PERF_GLOBAL_CTRL, x86_pmu.intel_ctrl);
        // Exactly one period of the event, so the overflow interrupt comes during this call, with
        // the PMU still disabled.
        sim::drive(LLC_REFS, 100);
        // Read before perf_pmu_enable, which turns the counters on again and would hide what the
        // interrupt handler left behind.
        ctrl_inside = sim::state().global_ctrl;
        perf_pmu_enable(e->pmu);
        ctrl_after = sim::state().global_ctrl;
    });
    KEXPECT_EQ(log.overflows, 1);
    KEXPECT_EQ(ctrl_inside, 0, "the NMI turned the counters on while the PMU was off");
    // Only the bits of the four general counters are compared.
    KEXPECT_EQ(ctrl_after & 0xf, x86_pmu.intel_ctrl & 0xf);
    perf_event_release_kernel(e);
}

KTEST(x86_pmu, status_that_stays_set_resets_the_pmu)
{
    NEED_SIM();
    // The stuck loop warns on purpose. The declaration makes one warning the expected result
    // instead of a failure.
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);
    struct perf_event *e = open_on(0, raw_attr(LLC_REFS, 100));
    KASSERT(!IS_ERR(e), "err %ld", PTR_ERR(e));
    int idx = e->hw.idx;
    u64 select = ~0ULL;
    ktest_console_capture cap;
    // Everything happens in one call with interrupts off, so nothing can program the select again
    // between the reset and the moment it is read.
    on_cpu(0, [&] {
        // Acknowledging has no effect while this is set, so the handler goes round until its loop
        // limit, and the reset path is reached.
        sim::state().status_stuck = true;
        sim::drive(LLC_REFS, 100);
        select = sim::state().gp[idx].select;
        sim::state().status_stuck = false;
        // Clears the overflow bits that could not be cleared while the status was stuck; otherwise
        // they would still be there for the next interrupt.
        wrmsrl(MSR_CORE_PERF_GLOBAL_OVF_CTRL, ~0ULL);
    });
    const char *text = cap.finish();
    KEXPECT(strstr(text, "perfevents: irq loop stuck!"), "%s", text);
    KEXPECT(strstr(text, "perf_event_intel: clearing PMU state on CPU#0"), "%s", text);
    KEXPECT(strstr(text, "CPU#0: status:"), "the registers are dumped: %s", text);
    KEXPECT_EQ(select, 0, "the reset zeroes every event select");
    perf_event_release_kernel(e);
}

KTEST(x86_pmu, fixed_counter_and_its_read_index)
{
    NEED_SIM();
    struct perf_event_attr a = {};
    a.type = PERF_TYPE_HARDWARE;
    a.size = sizeof(a);
    a.config = PERF_COUNT_HW_INSTRUCTIONS;
    a.exclude_user = 1;
    // The simulator's own clock is stopped while the count has to be exactly 12345, and started
    // again once it has been read.
    sim::set_clock(false);
    struct perf_event *e = open_on(0, a);
    KASSERT(!IS_ERR(e), "err %ld", PTR_ERR(e));
    KEXPECT_EQ(e->hw.idx, INTEL_PMC_IDX_FIXED);
    KEXPECT_EQ(e->hw.event_base, MSR_ARCH_PERFMON_FIXED_CTR0);
    // The fixed counter's read index is bit 30 plus its number, 0 here. The extra 1 is there
    // because 0 tells user space that the counter cannot be read.
    KEXPECT_EQ(e->pmu->event_idx(e), (1 << 30) + 1);
    // Kernel only: the fixed control field is interrupt + kernel.
    u64 fixed_ctrl = 0;
    on_cpu(0, [&] { fixed_ctrl = sim::state().fixed_ctrl; });
    // 0x9 is bit 0 for kernel mode and bit 3 for the interrupt. Bit 1, user mode, stays clear
    // because of exclude_user.
    KEXPECT_EQ(fixed_ctrl & 0xf, 0x9);
    drive_on(0, 0x00c0, 12345);
    KEXPECT_EQ(count_of(e), 12345);
    sim::set_clock(true);
    perf_event_release_kernel(e);
    on_cpu(0, [&] { fixed_ctrl = sim::state().fixed_ctrl; });
    KEXPECT_EQ(fixed_ctrl & 0xf, 0, "released: the field is clear");
}

KTEST(x86_pmu, offcore_events_share_two_registers)
{
    NEED_SIM();
    struct perf_event *e[3];
    // The config1 values are 1, 2 and 3, all different, so no two events can share a register.
    for (int i = 0; i < 3; i++) {
        struct perf_event_attr a = raw_attr(OFFCORE);
        a.config1 = (u64)i + 1;
        e[i] = open_on(0, a);
        KASSERT(!IS_ERR(e[i]), "err %ld", PTR_ERR(e[i]));
    }
    // Two different values fit, one on each register, the second event
    // rewritten to the other register's event; the third waits (rotation
    // may change which ones run, never how many).
    unsigned long flags;
    local_irq_save(flags);
    int active = 0;
    u32 regs = 0;
    for (auto *ev : e) {
        if (ev->state != PERF_EVENT_STATE_ACTIVE)
            continue;
        active++;
        // Turns the register into a bit: 0 for the first and 1 for the second, which follows it
        // directly. Both in use gives 3.
        regs |= 1u << (ev->hw.extra_reg.reg - MSR_OFFCORE_RSP_0);
        // Register and event code belong together: an event moved to the second register must also
        // count with the second register's code.
        u64 want = ev->hw.extra_reg.reg == MSR_OFFCORE_RSP_1 ? 0x01bb : 0x01b7;
        KEXPECT_EQ(ev->hw.config & 0xffff, want);
    }
    local_irq_restore(flags);
    KEXPECT_EQ(active, 2);
    KEXPECT_EQ(regs, 3, "both registers in use");
    for (auto *ev : e)
        perf_event_release_kernel(ev);
    // With the claims released, all three fit one after the other.
    struct perf_event_attr a = raw_attr(OFFCORE);
    a.config1 = 3;
    struct perf_event *again = open_on(0, a);
    KASSERT(!IS_ERR(again));
    KEXPECT_EQ(again->state, PERF_EVENT_STATE_ACTIVE);
    // With nobody else holding a claim, the event stays on the register that goes with its own
    // code. A claim left over from above would have pushed it to the other register or kept it
    // inactive.
    KEXPECT_EQ(again->hw.extra_reg.reg, MSR_OFFCORE_RSP_0);
    perf_event_release_kernel(again);
}

// ---- Read-counter access ------------------------------------------------------

namespace {

// Whether every online CPU's CR4 lets user space read counters as `want`.
bool pce_everywhere(bool want)
{
    int cpu;
    for_each_online_cpu(cpu) {
        unsigned long cr4 = 0;
        // CR4 is a per-CPU register, so each CPU has to read its own.
        on_cpu(cpu, [&] { cr4 = read_cr4(); });
        if (!!(cr4 & X86_CR4_PCE) != want)
            return false;
    }
    return true;
}

} // namespace

// Checks both sides of the switch at each step: the CR4 bit on every CPU and the index given to
// user space, which is the counter number plus 1, or 0 when reading is off.
KTEST(x86_pmu, read_counter_switch_reaches_every_cpu)
{
    NEED_SIM();
    KEXPECT(pce_everywhere(true));
    struct perf_event *e = open_on(0, raw_attr(BRANCHES));
    KASSERT(!IS_ERR(e));
    KEXPECT_EQ(e->pmu->event_idx(e), e->hw.idx + 1);
    KEXPECT_EQ(ktest_fs::write_text("/sys/bus/event_source/devices/cpu/rdpmc", "0"), 1);
    KEXPECT(pce_everywhere(false));
    KEXPECT_EQ(e->pmu->event_idx(e), 0);
    // The refused write comes while the switch is off, so the next write still has a change to
    // make.
    KEXPECT_EQ(ktest_fs::write_text("/sys/bus/event_source/devices/cpu/rdpmc", "x"), -EINVAL);
    // The number is parsed with its base prefix, and success returns the length written, here 3.
    KEXPECT_EQ(ktest_fs::write_text("/sys/bus/event_source/devices/cpu/rdpmc", "0x1"), 3);
    KEXPECT(pce_everywhere(true));
    KEXPECT_EQ(e->pmu->event_idx(e), e->hw.idx + 1);
    perf_event_release_kernel(e);
}

namespace {

constexpr const char *RDPMC = "/sys/bus/event_source/devices/cpu/rdpmc";
// The other thread's delay depends on r % 64, so 256 rounds go through the whole range of delays
// four times.
constexpr int DUEL_ROUNDS = 256;

// Round by round on two CPUs: the leader switches user counter reads on,
// starts the round and switches them off, while the other, a little later
// each round, switches them on. Whatever the order, once both are done
// every CPU's CR4 must say what the switch says.
struct rdpmc_duel {
    atomic_t go;                // the round under way
    atomic_t done;              // writes finished, both CPUs
    int bad_round;              // the first round that disagreed, or -1
    struct completion finished;
};

bool pce_agrees_everywhere()
{
    // Zeroed, and read with one byte less than its size, so the text always ends in a NUL.
    char text[8] = {};
    // A failed or empty read counts as disagreement, so it cannot be mistaken for a pass.
    if (ktest_fs::read_text(RDPMC, text, sizeof(text) - 1) <= 0)
        return false;
    return pce_everywhere(text[0] == '1');
}

int duel_leader(void *data)
{
    auto *d = static_cast<rdpmc_duel *>(data);
    for (int r = 1; r <= DUEL_ROUNDS; r++) {
        // Written while the other thread still waits for `go`, so each round starts from a known
        // state: on everywhere.
        ktest_fs::write_text(RDPMC, "1");
        // Releases the other thread before the write below, so that its "1" and this "0" overlap.
        atomic_set(&d->go, r);
        ktest_fs::write_text(RDPMC, "0");
        atomic_inc(&d->done);
        // Each round adds two to `done`, so 2 * r means both writes of round r are finished. The
        // other thread then waits for the next round, and the check sees no write under way.
        while (atomic_read(&d->done) < 2 * r)
            cpu_relax();
        // Only the first bad round is kept. The rounds go on after it, because the other thread
        // would otherwise wait for `go` for ever.
        if (d->bad_round < 0 && !pce_agrees_everywhere())
            d->bad_round = r;
    }
    complete(&d->finished);
    return 0;
}

int duel_other(void *data)
{
    auto *d = static_cast<rdpmc_duel *>(data);
    for (int r = 1; r <= DUEL_ROUNDS; r++) {
        while (atomic_read(&d->go) < r)
            cpu_relax();
        // Moves the write along the leader's: round 1 waits 50 turns, round 63 waits 3150, and
        // round 64 starts again at 0.
        for (int i = 0; i < (r % 64) * 50; i++)
            cpu_relax();
        ktest_fs::write_text(RDPMC, "1");
        atomic_inc(&d->done);
    }
    complete(&d->finished);
    return 0;
}

} // namespace

KTEST(x86_pmu, racing_read_counter_switches_leave_every_cpu_agreeing)
{
    NEED_SIM();
    KASSERT(num_online_cpus() >= 2, "needs two CPUs");
    // Lives on this stack and is used by both threads, so the function must not return before both
    // have completed.
    rdpmc_duel d;
    atomic_set(&d.go, 0);
    atomic_set(&d.done, 0);
    d.bad_round = -1;
    init_completion(&d.finished);
    int (*const fns[2])(void *) = { duel_leader, duel_other };
    struct task_struct *t[2];
    for (int i = 0; i < 2; i++) {
        t[i] = kthread_create(fns[i], &d, "rdpmc_duel%d", i);
        KASSERT(!IS_ERR(t[i]));
        // One thread on each of CPUs 0 and 1. On the same CPU they could only take turns, and each
        // one's busy wait would hold up the other.
        kthread_bind(t[i], (unsigned int)i);
    }
    for (auto *task : t)
        wake_up_process(task);
    // Two waits for two completions, one from each thread; a single wait would return while the
    // other thread could still be using d.
    wait_for_completion(&d.finished);
    wait_for_completion(&d.finished);
    KEXPECT_EQ(d.bad_round, -1, "CR4 and the switch disagree");
    // The last round may have ended either way, so the switch is put back on, the state the other
    // tests start from.
    KEXPECT_EQ(ktest_fs::write_text(RDPMC, "1"), 1);
    KEXPECT(pce_agrees_everywhere());
}

// ---- Branch records, branch trace, precise records -------------------------

KTEST(x86_pmu, branch_records_most_recent_first_with_flags)
{
    NEED_SIM();
    overflow_log log = {};
    struct perf_event_attr a = raw_attr(BRANCHES, 100);
    a.sample_type = PERF_SAMPLE_BRANCH_STACK;
    a.branch_sample_type = PERF_SAMPLE_BRANCH_ANY | PERF_SAMPLE_BRANCH_USER |
                           PERF_SAMPLE_BRANCH_KERNEL;
    struct perf_event *e = open_on(0, a, &log);
    KASSERT(!IS_ERR(e), "err %ld", PTR_ERR(e));
    u64 debugctl = 0;
    on_cpu(0, [&] { debugctl = sim::state().debugctl; });
    // Besides recording being on, records must freeze at the counter interrupt. Otherwise the
    // handler's own branches would push out the ones being sampled.
    KEXPECT_EQ(debugctl & (DEBUGCTLMSR_LBR | DEBUGCTLMSR_FREEZE_LBRS_ON_PMI),
               DEBUGCTLMSR_LBR | DEBUGCTLMSR_FREEZE_LBRS_ON_PMI);
    // Twenty branches wrap the ring of sixteen; one mispredicted. The
    // overflow comes before any task switch could flush them.
    on_cpu(0, [] {
        // Branch i goes from 0x08048000 + i * 0x10 to 0x08049000 + i, so each entry identifies
        // itself. Bit 63 of the third argument marks branch 19 as mispredicted.
        for (u64 i = 1; i <= 20; i++)
            sim::branch(0x08048000 + i * 0x10, 0x08049000 + i, i == 19 ? 1ULL << 63 : 0);
        sim::drive(BRANCHES, 100);
    });
    KASSERT(log.overflows == 1);
    KEXPECT_EQ(log.nr_branches, 16);
    for (u64 i = 0; i < 16 && i < log.nr_branches; i++) {
        // Sixteen slots keep branches 5 to 20, and the newest comes first: entry 0 is branch 20,
        // entry 1 the mispredicted 19, entry 15 branch 5.
        u64 n = 20 - i;
        KEXPECT_EQ(log.branches[i].from, 0x08048000 + n * 0x10, "entry %llu", i);
        KEXPECT_EQ(log.branches[i].to, 0x08049000 + n, "entry %llu", i);
        KEXPECT_EQ(log.branches[i].mispred, n == 19, "entry %llu", i);
        KEXPECT_EQ(log.branches[i].predicted, n != 19, "entry %llu", i);
    }
    perf_event_release_kernel(e);
    on_cpu(0, [&] { debugctl = sim::state().debugctl; });
    KEXPECT_EQ(debugctl & DEBUGCTLMSR_LBR, 0, "off with its last user");
}

namespace {

// Thread body whose only purpose is to be switched in on the CPU under test; completing tells the
// test that this has happened.
int note_and_leave(void *arg)
{
    complete((struct completion *)arg);
    return 0;
}

// Counts the ring slots in use on the calling CPU. A slot counts when either address is non-zero,
// so a half-cleared one is still noticed.
int lbr_records()
{
    int n = 0;
    for (int i = 0; i < x86_pmu.lbr_nr; i++)
        n += sim::state().lbr_from[i] || sim::state().lbr_to[i];
    return n;
}

} // namespace

// A CPU-wide event sampling the branch stack: a task switch on its CPU
// forgets the branches of the task that left.
KTEST(x86_pmu, task_switch_flushes_the_branch_stack)
{
    NEED_SIM();
    const int cpu = cpumask_last(cpu_online_mask);
    // The period is far above anything driven here, so no overflow interrupt interferes with the
    // records.
    struct perf_event_attr a = raw_attr(BRANCHES, 1000000);
    a.sample_type = PERF_SAMPLE_BRANCH_STACK;
    a.branch_sample_type = PERF_SAMPLE_BRANCH_ANY | PERF_SAMPLE_BRANCH_KERNEL;
    struct perf_event *e = open_on(cpu, a);
    KASSERT(!IS_ERR(e), "err %ld", PTR_ERR(e));
    int before = 0, after = 0;
    // No switch comes between the branches and their count.
    on_cpu(cpu, [&] {
        for (u64 i = 1; i <= 4; i++)
            sim::branch(0xc1000000 + i * 0x10, 0xc1001000 + i);
        before = lbr_records();
    });
    KEXPECT_EQ(before, 4);
    struct completion ran;
    init_completion(&ran);
    struct task_struct *t = kthread_create(note_and_leave, &ran, "lbr_switch");
    KASSERT(!IS_ERR(t));
    // Bound before it is woken. To run at all it has to be switched in on this CPU, so at least
    // one task switch lies between the two counts.
    kthread_bind(t, (unsigned int)cpu);
    wake_up_process(t);
    wait_for_completion(&ran);
    on_cpu(cpu, [&] { after = lbr_records(); });
    KEXPECT_EQ(after, 0);
    perf_event_release_kernel(e);
}

// Kernel code of known kinds for the branch classifier.
extern "C" char pmu_kt_call[], pmu_kt_ret[], pmu_kt_jcc[], pmu_kt_jmp[], pmu_kt_ind_call[],
    pmu_kt_ind_jmp[], pmu_kt_int[], pmu_kt_iret[], pmu_kt_syscall[], pmu_kt_prefixed_ret[],
    pmu_kt_nop[];
// Data for the classifier, never executed. It has to be in .text because a source address outside
// kernel text is classified as nothing. The order matters too: precise_records_give_the_exact_ip
// relies on the 5-byte call being followed directly by the one-byte ret.
asm(".pushsection .text\n"
    "pmu_kt_call: call 1f\n1:\n"
    "pmu_kt_ret: ret\n"
    "pmu_kt_jcc: jne 1f\n1:\n"
    "pmu_kt_jmp: jmp 1f\n1:\n"
    "pmu_kt_ind_call: call *%eax\n"
    "pmu_kt_ind_jmp: jmp *%eax\n"
    "pmu_kt_int: int $0x80\n"
    "pmu_kt_iret: iret\n"
    "pmu_kt_syscall: .byte 0x0f, 0x05\n"
    "pmu_kt_prefixed_ret: .byte 0xf3, 0xc3\n"
    "pmu_kt_nop: nop\n"
    ".popsection\n");

KTEST(x86_pmu, branch_classes_from_the_instruction)
{
    // The result combines one kind of branch with the mode of its target, so iret to 0x08048000
    // gives IRET | USER, 0x81.
    enum { USER = 1, KERNEL = 2, CALL = 4, RET = 8, SYSCALL = 0x10, INT = 0x40, IRET = 0x80,
           JCC = 0x100, JMP = 0x200, IND_CALL = 0x800, ABORT = 0x1000 };
    unsigned long k = (unsigned long)pmu_kt_nop;
    // The edge cases return 0: an instruction that is no branch, a source of 0, and a source on
    // the stack. An abort is different: the flag decides, and the nop at the source is not held
    // against it.
    struct {
        const char *what;
        unsigned long from, to;
        int abort;
        int want;
    } rows[] = {
        { "call", (unsigned long)pmu_kt_call, k, 0, CALL | KERNEL },
        { "ret", (unsigned long)pmu_kt_ret, k, 0, RET | KERNEL },
        { "ret with a prefix", (unsigned long)pmu_kt_prefixed_ret, k, 0, RET | KERNEL },
        { "conditional", (unsigned long)pmu_kt_jcc, k, 0, JCC | KERNEL },
        { "jump", (unsigned long)pmu_kt_jmp, k, 0, JMP | KERNEL },
        { "indirect call", (unsigned long)pmu_kt_ind_call, k, 0, IND_CALL | KERNEL },
        { "indirect jump", (unsigned long)pmu_kt_ind_jmp, k, 0, JMP | KERNEL },
        { "int", (unsigned long)pmu_kt_int, k, 0, INT | KERNEL },
        { "iret to user", (unsigned long)pmu_kt_iret, 0x08048000, 0, IRET | USER },
        { "syscall", (unsigned long)pmu_kt_syscall, k, 0, SYSCALL | KERNEL },
        { "no branch", k, k, 0, 0 },
        { "aborted", k, 0x08048000, 1, ABORT | USER },
        { "no source", 0, k, 0, 0 },
        { "source outside kernel text", (unsigned long)&rows, k, 0, 0 },
    };
    for (auto &r : rows)
        KEXPECT_EQ(intel_pmu_lbr_branch_type(r.from, r.to, r.abort), r.want, "%s", r.what);
}

// Covers the whole life of a trace event: the buffer layout, the control bits, what gets recorded,
// draining by another event's interrupt, and switching off at release.
KTEST(x86_pmu, branch_trace_buffer_and_its_drain)
{
    NEED_SIM();
    struct perf_event_attr a = {};
    a.type = PERF_TYPE_HARDWARE;
    a.size = sizeof(a);
    a.config = PERF_COUNT_HW_BRANCH_INSTRUCTIONS;
    a.sample_period = 1;
    a.exclude_kernel = 1;
    struct perf_event *e = open_on(0, a);
    KASSERT(!IS_ERR(e), "err %ld", PTR_ERR(e));
    KEXPECT_EQ(e->hw.idx, INTEL_PMC_IDX_FIXED_BTS);
    struct debug_store *ds = per_cpu(cpu_hw_events, 0).ds;
    KASSERT(ds);
    // The buffer holds whole records of 24 bytes: 2730 of them make 65520, the most that fit in 64
    // KiB.
    KEXPECT_EQ(ds->bts_absolute_maximum - ds->bts_buffer_base, 65520);
    // The interrupt is due at record 2560, which leaves room for 170 more before the buffer is
    // full.
    KEXPECT_EQ(ds->bts_interrupt_threshold - ds->bts_buffer_base, 2560 * 24);
    KEXPECT_EQ(ds->pebs_absolute_maximum - ds->pebs_buffer_base, 23 * 176);
    // One record is enough to raise the interrupt, although 23 records of 176 bytes fit.
    KEXPECT_EQ(ds->pebs_interrupt_threshold - ds->pebs_buffer_base, 176);
    u64 debugctl = 0;
    on_cpu(0, [&] { debugctl = sim::state().debugctl; });
    // 0x7c0 covers bits 6 to 10, all the trace controls. Bit 10, which would turn off tracing of
    // user code, has to be clear.
    KEXPECT_EQ(debugctl & 0x7c0, DEBUGCTLMSR_TR | DEBUGCTLMSR_BTS | DEBUGCTLMSR_BTINT |
                                 DEBUGCTLMSR_BTS_OFF_OS);
    // User branches are traced, kernel ones are not.
    on_cpu(0, [] {
        sim::branch(0x08048010, 0x08048100);
        sim::branch(0xc0100000, 0xc0100010);
        sim::branch(0x08048020, 0x08048200);
    });
    // Three branches were made but only two stored: the one at 0xc0100000 is kernel code. The
    // record checked below, rec[1], is therefore the third branch.
    KEXPECT_EQ(ds->bts_index - ds->bts_buffer_base, 2 * 24);
    auto *rec = (struct bts_record *)(unsigned long)ds->bts_buffer_base;
    KEXPECT_EQ(rec[1].from, 0x08048020);
    KEXPECT_EQ(rec[1].to, 0x08048200);
    // Any counter interrupt drains the buffer.
    struct perf_event *other = open_on(0, raw_attr(0x2e, 10));
    KASSERT(!IS_ERR(other));
    // Ten events end the other event's period. Its interrupt empties the trace buffer although the
    // trace event itself had not reached its threshold.
    drive_on(0, 0x2e, 10);
    KEXPECT_EQ(ds->bts_index, ds->bts_buffer_base);
    perf_event_release_kernel(other);
    perf_event_release_kernel(e);
    on_cpu(0, [&] { debugctl = sim::state().debugctl; });
    KEXPECT_EQ(debugctl & 0x7c0, 0);
}

// A precise record holds the address after the sampled instruction. Level 2 asks the driver to
// step back to the instruction itself with the help of the last recorded branch; level 1 takes the
// record as it is.
KTEST(x86_pmu, precise_records_give_the_exact_ip)
{
    NEED_SIM();
    unsigned long text = (unsigned long)pmu_kt_call;
    // In the second row the record's address is the branch target, so the sampled instruction is
    // the branch's source. In the third, decoding starts at `text`: the call ends at text + 5 and
    // the ret at text + 6, the recorded address, so the ret at text + 5 is the answer. In the last
    // row the distance is too great, and the address stays as recorded and is not marked exact.
    struct {
        const char *what;
        int precise;
        unsigned long record_ip;
        u64 lbr_from, lbr_to;   // the last branch before the record
        unsigned long want_ip;
        bool exact;
    } rows[] = {
        { "level 1: the record's ip", 1, text + 5, 0, 0, text + 5, false },
        { "level 2: the branch itself", 2, text + 5, text, text + 5, text, true },
        // Decoded from the branch target: call (5 bytes), then ret.
        { "level 2: decoded forward", 2, text + 6, (unsigned long)pmu_kt_jmp, text, text + 5, true },
        { "level 2: too far from the branch", 2, text + 5000, 0xc0000100, text, text + 5000, false },
    };
    for (auto &r : rows) {
        overflow_log log = {};
        struct perf_event_attr a = raw_attr(BRANCHES, 50);
        a.precise_ip = r.precise;
        struct perf_event *e = open_on(0, a, &log);
        KASSERT(!IS_ERR(e), "%s: err %ld", r.what, PTR_ERR(e));
        on_cpu(0, [&] {
            auto &s = sim::state();
            // Cleared for each row, so that no register value from the previous record is carried
            // over.
            s.pebs = {};
            s.pebs.ip = r.record_ip;
            // A zero target means the row wants no branch recorded.
            if (r.lbr_to)
                sim::branch(r.lbr_from, r.lbr_to);
        });
        unsigned long records = 0, after = 0;
        on_cpu(0, [&] { records = sim::state().pebs_records; });
        drive_on(0, BRANCHES, 50);
        on_cpu(0, [&] { after = sim::state().pebs_records; });
        // Compared as a difference, since the simulator's record count runs on from row to row.
        KEXPECT_EQ(after, records + 1, "%s", r.what);
        KEXPECT_EQ(log.overflows, 1, "%s", r.what);
        KEXPECT_EQ(log.ip, r.want_ip, "%s", r.what);
        KEXPECT_EQ(log.misc == PERF_RECORD_MISC_EXACT_IP, r.exact, "%s", r.what);
        perf_event_release_kernel(e);
    }
}

KTEST(x86_pmu, register_dump)
{
    NEED_SIM();
    struct perf_event *e = open_on(0, raw_attr(BRANCHES, 1000));
    KASSERT(!IS_ERR(e));
    char want[64];
    ktest_console_capture cap;
    on_cpu(0, [] { perf_event_print_debug(); });
    const char *out = cap.finish();
    // 0x3e8 is 1000, the full period: nothing has been driven, so all of it is still left.
    snprintf(want, sizeof(want), "CPU#0:   gen-PMC%d left:  00000000000003e8", e->hw.idx);
    KEXPECT(strstr(out, want), "%s", out);
    KEXPECT(strstr(out, "CPU#0: ctrl:       000000070000000f"), "%s", out);
    perf_event_release_kernel(e);
}

// ---- Sample helpers -------------------------------------------------------------

int guest_user_mode;
int in_guest_cb() { return 1; }
int guest_user_cb() { return guest_user_mode; }
unsigned long guest_ip_cb() { return 0x1234; }

// Calls the helpers directly on hand-made registers, so it needs no simulator and runs on any
// machine.
KTEST(x86_pmu, sampled_ip_and_mode)
{
    // The virtual-8086 row computes 0x1000 * 16 + 0x10 = 0x10010. The last row's selector has
    // index 511 and user privilege; as no such descriptor exists, no base is added and the address
    // stays 0x100.
    struct {
        const char *what;
        unsigned long flags, cs, ip;
        unsigned long want_ip, want_misc;
    } rows[] = {
        { "kernel", 0, __KERNEL_CS, 0xc0100000, 0xc0100000, PERF_RECORD_MISC_KERNEL },
        { "flat user", 0, __USER_CS, 0x08048000, 0x08048000, PERF_RECORD_MISC_USER },
        { "virtual-8086: 16 x CS + IP", X86_EFLAGS_VM, 0x1000, 0x10, 0x10010, PERF_RECORD_MISC_USER },
        { "exact", PERF_EFLAGS_EXACT, __USER_CS, 0x08048000, 0x08048000,
          PERF_RECORD_MISC_USER | PERF_RECORD_MISC_EXACT_IP },
        { "a segment past the table", 0, 0x1ff << 3 | 3, 0x100, 0x100, PERF_RECORD_MISC_USER },
    };
    for (auto &r : rows) {
        struct pt_regs regs = {};
        regs.flags = r.flags;
        regs.cs = r.cs;
        regs.ip = r.ip;
        KEXPECT_EQ(perf_instruction_pointer(&regs), r.want_ip, "%s", r.what);
        KEXPECT_EQ(perf_misc_flags(&regs), r.want_misc, "%s", r.what);
    }
    // Virtual-8086 mode has no user call chain.
    static struct perf_callchain_entry entry;
    struct pt_regs vm = {};
    vm.flags = X86_EFLAGS_VM;
    vm.cs = 0x1000;
    entry.nr = 0;
    perf_callchain_user(&entry, &vm);
    KEXPECT_EQ(entry.nr, 0);
    // A guest's samples are the guest's.
    static struct perf_guest_info_callbacks cbs = { in_guest_cb, guest_user_cb, guest_ip_cb };
    // While these callbacks are registered, every sample on the system looks like a guest's, so
    // they have to be removed again below.
    KASSERT(perf_register_guest_info_callbacks(&cbs) == 0);
    struct pt_regs k = {};
    k.cs = __KERNEL_CS;
    k.ip = 0xc0100000;
    // The address comes from the callback and not from k.ip, since the host's registers say
    // nothing about where the guest was.
    KEXPECT_EQ(perf_instruction_pointer(&k), 0x1234);
    KEXPECT_EQ(perf_misc_flags(&k), PERF_RECORD_MISC_GUEST_KERNEL);
    guest_user_mode = 1;
    KEXPECT_EQ(perf_misc_flags(&k), PERF_RECORD_MISC_GUEST_USER);
    entry.nr = 0;
    // A guest's stack cannot be walked from the host, so the chain stays empty.
    perf_callchain_kernel(&entry, &k);
    KEXPECT_EQ(entry.nr, 0);
    perf_unregister_guest_info_callbacks(&cbs);
    // The same registers give their own address again, which shows that the callbacks are really
    // gone.
    KEXPECT_EQ(perf_instruction_pointer(&k), 0xc0100000);
}

// ---- The hard-lockup detector ---------------------------------------------------

KTEST(x86_pmu, cpu_spinning_with_interrupts_off_is_a_hard_lockup)
{
    NEED_SIM();
    // One second of cycles between the detector's NMIs.
    KASSERT(ktest_sysctl::write("watchdog_thresh", "1") == 0);
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);
    // The CPU number taken next has to stay right until its warning flag has been read and the
    // message compared.
    migrate_disable();
    const int cpu = smp_processor_id();
    ktest_console_capture cap;
    bool reported = false;
    // From here on the timer tick cannot run on this CPU. The counter interrupt is an NMI and
    // still gets through, which is how the detector notices.
    local_irq_disable();
    // Nothing else lets the simulator see time pass on this CPU now.
    u64 start = rdtsc(), guard = (u64)tsc_khz * 1000 * 30;
    // tsc_khz * 1000 is one second of cycles, so the guard ends the wait after 30 seconds if no
    // report comes. A failed test then ends with a message instead of hanging the CPU.
    while (!(reported = READ_ONCE(per_cpu(hard_watchdog_warn, cpu))) && rdtsc() - start < guard)
        sim::sync();
    // The soft detector would report the same silence.
    touch_softlockup_watchdog();
    local_irq_enable();
    migrate_enable();
    // Puts the threshold back to 10 seconds for the tests that follow.
    ktest_sysctl::write("watchdog_thresh", "10");
    const char *text = cap.finish();
    KEXPECT(reported, "no hard lockup on CPU %d", cpu);
    char line[64];
    snprintf(line, sizeof(line), "Watchdog detected hard LOCKUP on cpu %d", cpu);
    KEXPECT(strstr(text, line), "%s", text);
}

// ---- From user space ----------------------------------------------------------

KTEST(x86_pmu, user_counts_and_read_counter)
{
    NEED_SIM();
    uprog_ktest_program(__kt, "pmu_counts");
}

} // namespace

// ---- A Sandy Bridge (suite x86_pmu_snb, "hvsim_pmu=intel:6:42") ------------

namespace {

// Guard for this suite: its tests depend on model 42 and return without checking anything on any
// other setup.
bool snb()
{
    return sim::active() && sim::model() == 42 && !strcmp(x86_pmu.name, "Intel");
}

// Changes only the revision the kernel has on record. The driver's view follows once
// perf_check_microcode is called, so the two calls go together.
void set_microcode(u32 rev)
{
    int cpu;
    for_each_online_cpu(cpu)
        cpu_data(cpu).microcode = rev;
}

} // namespace

KTEST(x86_pmu_snb, microcode_update_rechecks_the_precise_sampling_erratum)
{
    if (!snb())
        return;
    struct perf_event_attr precise = raw_attr(BRANCHES, 1000);
    precise.precise_ip = 1;
    u32 saved = cpu_data(0).microcode;
    // The rows build on one another: each expects a message only if its state differs from the row
    // before. 0x27 is silent because the boot state is already broken, 0x28 enables, 0x29 changes
    // nothing, and 0x10 disables again. Reordering them changes the expected messages.
    struct {
        u32 rev;
        const char *line;   // logged when the state changes
        bool broken;
    } rows[] = {
        { 0x27, nullptr, true },
        { 0x28, "perf_event_intel: PEBS enabled due to microcode update", false },
        { 0x29, nullptr, false },
        { 0x10, "perf_event_intel: PEBS disabled due to CPU errata, please upgrade microcode", true },
    };
    for (auto &r : rows) {
        set_microcode(r.rev);
        ktest_console_capture cap;
        perf_check_microcode();
        const char *text = cap.finish();
        KEXPECT_EQ(x86_pmu.pebs_broken, r.broken, "revision %x", r.rev);
        // A row without a line demands silence from the driver, so a repeated message is an error
        // too.
        KEXPECT(r.line ? !!strstr(text, r.line) : !strstr(text, "perf_event_intel"), "revision %x: %s",
                r.rev, text);
        // The flag must also take effect: precise events are refused while it is set and open
        // again once it is cleared.
        KEXPECT_EQ(open_error(precise), r.broken ? -EOPNOTSUPP : 0, "revision %x", r.rev);
    }
    set_microcode(saved);
    perf_check_microcode();
}

KTEST(x86_pmu_snb, precise_cycles_are_retired_micro_ops)
{
    if (!snb())
        return;
    u32 saved = cpu_data(0).microcode;
    // Precise sampling has to work here, and 0x28 is the revision at which the test above sees it
    // enabled.
    set_microcode(0x28);
    perf_check_microcode();
    struct perf_event_attr a = {};
    a.type = PERF_TYPE_HARDWARE;
    a.size = sizeof(a);
    a.config = PERF_COUNT_HW_CPU_CYCLES;
    a.sample_period = 100000;
    a.precise_ip = 1;
    a.exclude_user = 1;
    // Generic cycles are replaced by event 0xc2 with umask 0x01, the invert bit 23 and 16 in bits
    // 24 to 31: 0x108001c2. The kernel bit makes it 0x108201c2, and interrupt bit 20 is absent.
    struct perf_event *e = open_on(0, a);
    KASSERT(!IS_ERR(e), "err %ld", PTR_ERR(e));
    // Inverted, count mask 16, the event's own privilege bits; the precise
    // counter interrupts through its buffer, not by itself.
    KEXPECT_EQ(e->hw.config, 0x108001c2ULL | ARCH_PERFMON_EVENTSEL_OS);
    perf_event_release_kernel(e);
    set_microcode(saved);
    perf_check_microcode();
}

KTEST(x86_pmu_snb, cpuid_marked_event_is_gone)
{
    if (!snb())
        return;
    // Booted with bus cycles marked unavailable.
    struct perf_event_attr a = {};
    a.type = PERF_TYPE_HARDWARE;
    a.size = sizeof(a);
    a.config = PERF_COUNT_HW_BUS_CYCLES;
    // An event marked unavailable gives the same error as one the model never had.
    KEXPECT_EQ(open_error(a), -ENOENT);
    // The same request with another id shows that only the marked event was removed. On the
    // processor of the x86_pmu suite this id is the one that is missing.
    a.config = PERF_COUNT_HW_STALLED_CYCLES_BACKEND;
    KEXPECT_EQ(open_error(a), 0, "this model has it");
}
