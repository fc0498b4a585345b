// The Knights Corner counting PMU: two 40-bit counters with their own
// event selects under a global control, status and overflow register.
#include "perf_event.h"
#include <tovra/bug.h>
#include <tovra/errno.h>
#include <tovra/printk.h>
#include <tovra/string.h>
#include <x86/hardirq.h>
#include <x86/msr.h>
#include <x86/processor.h>

#define MSR_KNC_PERFCTR0                0x20
#define MSR_KNC_EVNTSEL0                0x28
#define MSR_KNC_IA32_PERF_GLOBAL_STATUS 0x2d
#define MSR_KNC_IA32_PERF_GLOBAL_OVF_CONTROL 0x2e
#define MSR_KNC_IA32_PERF_GLOBAL_CTRL   0x2f
#define KNC_ENABLE_COUNTER0 0x1ULL
#define KNC_ENABLE_COUNTER1 0x2ULL

extern "C" {

// `extern` is needed because a const array at namespace scope has internal linkage in C++. The
// index is the generic event id and the value its select code. Branch misses, id 5, is the highest
// id listed, so the table has six entries.
extern const u64 knc_perfmon_event_map[] = {
    [PERF_COUNT_HW_CPU_CYCLES] = 0x002a,
    [PERF_COUNT_HW_INSTRUCTIONS] = 0x0016,
    [PERF_COUNT_HW_CACHE_REFERENCES] = 0x0028,
    [PERF_COUNT_HW_CACHE_MISSES] = 0x0029,
    [PERF_COUNT_HW_BRANCH_INSTRUCTIONS] = 0x0012,
    [PERF_COUNT_HW_BRANCH_MISSES] = 0x002b,
};

} // extern "C"

namespace {

// Precondition: hw_event lies in 0 to max_events - 1. knc_pmu_init takes max_events from the size
// of this table, so the two change together.
u64 knc_pmu_event_map(int hw_event) { return knc_perfmon_event_map[hw_event]; }

} // namespace

extern "C" {
// Mask 0x1 allows counter 0 alone, so two events from this list cannot count at the same moment.
// EVENT_CONSTRAINT_END closes the list and has to stay last.
struct event_constraint knc_event_constraints[] = {
    INTEL_EVENT_CONSTRAINT(0xc3, 0x1),  // hwp_l2_hit
    INTEL_EVENT_CONSTRAINT(0xc4, 0x1),  // hwp_l2_miss
    INTEL_EVENT_CONSTRAINT(0xc8, 0x1),  // l2_read_hit_e
    INTEL_EVENT_CONSTRAINT(0xc9, 0x1),  // l2_read_hit_m
    INTEL_EVENT_CONSTRAINT(0xca, 0x1),  // l2_read_hit_s
    INTEL_EVENT_CONSTRAINT(0xcb, 0x1),  // l2_read_miss
    INTEL_EVENT_CONSTRAINT(0xcc, 0x1),  // l2_write_hit
    INTEL_EVENT_CONSTRAINT(0xce, 0x1),  // l2_strongly_ordered_streaming_vstores_miss
    INTEL_EVENT_CONSTRAINT(0xcf, 0x1),  // l2_weakly_ordered_streaming_vstore_miss
    INTEL_EVENT_CONSTRAINT(0xd7, 0x1),  // l2_victim_req_with_data
    INTEL_EVENT_CONSTRAINT(0xe3, 0x1),  // snp_hitm_bunit
    INTEL_EVENT_CONSTRAINT(0xe6, 0x1),  // snp_hit_l2
    INTEL_EVENT_CONSTRAINT(0xe7, 0x1),  // snp_hitm_l2
    INTEL_EVENT_CONSTRAINT(0xf1, 0x1),  // l2_data_read_miss_cache_fill
    INTEL_EVENT_CONSTRAINT(0xf2, 0x1),  // l2_data_write_miss_cache_fill
    INTEL_EVENT_CONSTRAINT(0xf6, 0x1),  // l2_data_read_miss_mem_fill
    INTEL_EVENT_CONSTRAINT(0xf7, 0x1),  // l2_data_write_miss_mem_fill
    INTEL_EVENT_CONSTRAINT(0xfc, 0x1),  // l2_data_pf2
    INTEL_EVENT_CONSTRAINT(0xfd, 0x1),  // l2_data_pf2_drop
    INTEL_EVENT_CONSTRAINT(0xfe, 0x1),  // l2_data_pf2_miss
    INTEL_EVENT_CONSTRAINT(0xff, 0x1),  // l2_data_hit_infl_pf2
    EVENT_CONSTRAINT_END,
};
} // extern "C"

namespace {

// Stops both counters with one register write and leaves their event selects as they are, so
// knc_pmu_enable_all can resume them without programming anything again.
void knc_pmu_disable_all(void)
{
    u64 val;
    rdmsrl(MSR_KNC_IA32_PERF_GLOBAL_CTRL, val);
    // Read, change and write back: the other bits of the control register keep their values.
    val &= ~(KNC_ENABLE_COUNTER0 | KNC_ENABLE_COUNTER1);
    wrmsrl(MSR_KNC_IA32_PERF_GLOBAL_CTRL, val);
}

void knc_pmu_enable_all(int)
{
    u64 val;
    rdmsrl(MSR_KNC_IA32_PERF_GLOBAL_CTRL, val);
    val |= KNC_ENABLE_COUNTER0 | KNC_ENABLE_COUNTER1;
    wrmsrl(MSR_KNC_IA32_PERF_GLOBAL_CTRL, val);
}

// The enable bit is masked out only in the value written. hw.config keeps the whole configuration,
// from which knc_pmu_enable_event rebuilds the select.
void knc_pmu_disable_event(struct perf_event *event)
{
    wrmsrl(event->hw.config_base, event->hw.config & ~ARCH_PERFMON_EVENTSEL_ENABLE);
}

void knc_pmu_enable_event(struct perf_event *event)
{
    wrmsrl(event->hw.config_base, event->hw.config | ARCH_PERFMON_EVENTSEL_ENABLE);
}

u64 knc_pmu_get_status(void)
{
    u64 status;
    rdmsrl(MSR_KNC_IA32_PERF_GLOBAL_STATUS, status);
    return status;
}

// Clears the overflow bits that are set in ack. Passing back just the bits that were read leaves
// an overflow recorded since then visible to the next status read.
void knc_pmu_ack_status(u64 ack) { wrmsrl(MSR_KNC_IA32_PERF_GLOBAL_OVF_CONTROL, ack); }

// These five fields describe how a raw config is packed. Event 0xcb with umask 0x10 gives 0xcb |
// 0x10 << 8 = 0x10cb, the form used in the cache table below.
PMU_FORMAT_ATTR(event, "config:0-7");
PMU_FORMAT_ATTR(umask, "config:8-15");
PMU_FORMAT_ATTR(edge, "config:18");
PMU_FORMAT_ATTR(inv, "config:23");
PMU_FORMAT_ATTR(cmask, "config:24-31");

struct attribute *intel_knc_formats_attr[] = {
    &format_attr_event.attr, &format_attr_umask.attr, &format_attr_edge.attr,
    &format_attr_inv.attr, &format_attr_cmask.attr, nullptr,
};

#define C(x) PERF_COUNT_HW_CACHE_##x
#define OP(x) PERF_COUNT_HW_CACHE_OP_##x
#define RES(x) PERF_COUNT_HW_CACHE_RESULT_##x

// The parameter is a reference to the whole array, so sizeof(ids) is the size of the table; a
// plain array parameter would decay to a pointer and clear only a few bytes.
void fill_knc_cache(u64 (&ids)[HW_CACHE_MAX][HW_CACHE_OP_MAX][HW_CACHE_RESULT_MAX])
{
    memset(ids, 0, sizeof(ids));
    ids[C(L1D)][OP(READ)][RES(ACCESS)] = 0x0000;        // the data read counts both
    ids[C(L1D)][OP(READ)][RES(MISS)] = 0x0003;          // data read miss
    ids[C(L1D)][OP(WRITE)][RES(ACCESS)] = 0x0001;       // data write
    ids[C(L1D)][OP(WRITE)][RES(MISS)] = 0x0004;         // data write miss
    ids[C(L1D)][OP(PREFETCH)][RES(ACCESS)] = 0x0011;    // L1 data prefetch
    ids[C(L1D)][OP(PREFETCH)][RES(MISS)] = 0x001c;
    ids[C(L1I)][OP(READ)][RES(ACCESS)] = 0x000c;        // code read
    ids[C(L1I)][OP(READ)][RES(MISS)] = 0x000e;          // code miss
    ids[C(LL)][OP(READ)][RES(ACCESS)] = 0x10cb;         // L2 read
    ids[C(LL)][OP(READ)][RES(MISS)] = 0x10cb;
    ids[C(DTLB)][OP(READ)][RES(ACCESS)] = 0x0001;
    ids[C(DTLB)][OP(READ)][RES(MISS)] = 0x0002;         // data page walk
    // The same code as for L1 instruction cache reads: one code fetch stands for an access to
    // both.
    ids[C(ITLB)][OP(READ)][RES(ACCESS)] = 0x000c;
    ids[C(ITLB)][OP(READ)][RES(MISS)] = 0x000d;         // code page walk
    // The branch codes equal those in knc_perfmon_event_map, so the generic and the cache form of
    // a branch event count the same thing.
    ids[C(BPU)][OP(READ)][RES(ACCESS)] = 0x0012;        // branches
    ids[C(BPU)][OP(READ)][RES(MISS)] = 0x002b;          // branch misses
    // Has to follow the memset, which would wipe out whatever this call writes to the table.
    x86_pmu_cache_meaningless(ids);
}

} // namespace

extern "C" {

// Returns how many active counters had overflowed. With no status bit set the loop body never runs
// and the result is 0.
int knc_pmu_handle_irq(struct pt_regs *regs)
{
    struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
    int handled = 0;
    knc_pmu_disable_all();
    u64 status = knc_pmu_get_status();
    // The status is read again after each pass, so an overflow that shows up while events are
    // being handled is taken in the same interrupt.
    for (int loops = 0; status; status = knc_pmu_get_status()) {
        knc_pmu_ack_status(status);
        // A hundred passes are handled; the 101st warns, dumps the registers and gives up, so a
        // status that will not clear cannot hold the CPU here for ever.
        if (++loops > 100) {
            WARN_ONCE(1, "perf: irq loop stuck!\n");
            perf_event_print_debug();
            break;
        }
        inc_irq_stat(apic_perf_irqs);
        for (int bit = 0; bit < X86_PMC_IDX_MAX; bit++) {
            // Bit n of the status belongs to counter n. The active_mask test skips a counter that
            // overflowed but has no running event, whose events[] slot must not be used.
            if (!(status >> bit & 1) || !(cpuc->active_mask >> bit & 1))
                continue;
            struct perf_event *event = cpuc->events[bit];
            handled++;
            // The event is already counted as handled here; a zero result only skips its sample.
            if (!intel_pmu_save_and_restart(event))
                continue;
            struct perf_sample_data data;
            perf_sample_data_init(&data, 0, event->hw.last_period);
            if (perf_event_overflow(event, &data, regs))
                x86_pmu_stop(event, 0);
        }
    }
    knc_pmu_enable_all(0);
    return handled;
}

int knc_pmu_init(void)
{
    // Starts from zero so that fields not assigned below, such as the fixed counter count, read as
    // absent.
    memset(&x86_pmu, 0, sizeof(x86_pmu));
    x86_pmu.name = "knc";
    x86_pmu.handle_irq = knc_pmu_handle_irq;
    x86_pmu.disable_all = knc_pmu_disable_all;
    x86_pmu.enable_all = knc_pmu_enable_all;
    x86_pmu.enable = knc_pmu_enable_event;
    x86_pmu.disable = knc_pmu_disable_event;
    x86_pmu.hw_config = x86_pmu_hw_config;
    x86_pmu.schedule_events = x86_schedule_events;
    x86_pmu.eventsel = MSR_KNC_EVNTSEL0;
    x86_pmu.perfctr = MSR_KNC_PERFCTR0;
    x86_pmu.event_map = knc_pmu_event_map;
    x86_pmu.max_events = ARRAY_SIZE(knc_perfmon_event_map);
    x86_pmu.apic = 1;
    // Counters are loaded with minus the period. At most 2^39 - 1 keeps the start value at or
    // above 2^39 + 1, so bit 39 is set before the wrap and clear after it.
    x86_pmu.max_period = (1ULL << 39) - 1;
    x86_pmu.num_counters = 2;
    x86_pmu.cntval_bits = 40;
    x86_pmu.cntval_mask = (1ULL << 40) - 1;
    x86_pmu.get_event_constraints = x86_get_event_constraints;
    x86_pmu.event_constraints = knc_event_constraints;
    x86_pmu.format_attrs = intel_knc_formats_attr;
    fill_knc_cache(hw_cache_event_ids);
    return 0;
}

} // extern "C"
