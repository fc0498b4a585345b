// The P6-family counting PMU (family 6 without architectural monitoring):
// two 32-bit counters that share one enable bit in event-select 0.
#include "perf_event.h"
#include <tovra/errno.h>
#include <tovra/printk.h>
#include <tovra/string.h>
#include <x86/msr.h>
#include <x86/processor.h>

#define MSR_P6_EVNTSEL0 0x186
#define MSR_P6_PERFCTR0 0xc1
// An event that counts nothing: what a disabled counter is left selecting.
#define P6_NOP_EVENT    0x0000002EULL

extern "C" {

extern const u64 p6_perfmon_event_map[] = {
    [PERF_COUNT_HW_CPU_CYCLES] = 0x0079,
    [PERF_COUNT_HW_INSTRUCTIONS] = 0x00c0,
    [PERF_COUNT_HW_CACHE_REFERENCES] = 0x0f2e,
    [PERF_COUNT_HW_CACHE_MISSES] = 0x012e,
    [PERF_COUNT_HW_BRANCH_INSTRUCTIONS] = 0x00c4,
    [PERF_COUNT_HW_BRANCH_MISSES] = 0x00c5,
    [PERF_COUNT_HW_BUS_CYCLES] = 0x0062,
    [PERF_COUNT_HW_STALLED_CYCLES_FRONTEND] = 0x00a2,
};

} // extern "C"

namespace {

u64 p6_pmu_event_map(int hw_event) { return p6_perfmon_event_map[hw_event]; }

} // namespace

extern "C" {
struct event_constraint p6_event_constraints[] = {
    INTEL_EVENT_CONSTRAINT(0xc1, 0x1),  // FLOPS
    INTEL_EVENT_CONSTRAINT(0x10, 0x1),  // FP_COMP_OPS_EXE
    INTEL_EVENT_CONSTRAINT(0x11, 0x2),  // FP_ASSIST
    INTEL_EVENT_CONSTRAINT(0x12, 0x2),  // MUL
    INTEL_EVENT_CONSTRAINT(0x13, 0x2),  // DIV
    INTEL_EVENT_CONSTRAINT(0x14, 0x1),  // CYCLES_DIV_BUSY
    EVENT_CONSTRAINT_END,
};
} // extern "C"

namespace {

void p6_pmu_disable_all(void)
{
    u64 val;
    rdmsrl(MSR_P6_EVNTSEL0, val);
    val &= ~ARCH_PERFMON_EVENTSEL_ENABLE;
    wrmsrl(MSR_P6_EVNTSEL0, val);
}

void p6_pmu_enable_all(int)
{
    u64 val;
    rdmsrl(MSR_P6_EVNTSEL0, val);
    val |= ARCH_PERFMON_EVENTSEL_ENABLE;
    wrmsrl(MSR_P6_EVNTSEL0, val);
}

// Event-select 0's enable bit runs both counters: a write to it keeps the
// bit while the PMU is enabled, or the other counter would stop too.
u64 p6_keep_enable(u64 val)
{
    if (__this_cpu_read(cpu_hw_events.enabled))
        val |= ARCH_PERFMON_EVENTSEL_ENABLE;
    return val;
}

void p6_pmu_disable_event(struct perf_event *event)
{
    wrmsrl(event->hw.config_base, p6_keep_enable(P6_NOP_EVENT));
}

void p6_pmu_enable_event(struct perf_event *event)
{
    wrmsrl(event->hw.config_base, p6_keep_enable(event->hw.config));
}

ssize_t p6_event_sysfs_show(char *page, u64 config)
{
    return x86_event_sysfs_show(page, config, config & ARCH_PERFMON_EVENTSEL_EVENT);
}

PMU_FORMAT_ATTR(event, "config:0-7");
PMU_FORMAT_ATTR(umask, "config:8-15");
PMU_FORMAT_ATTR(edge, "config:18");
PMU_FORMAT_ATTR(pc, "config:19");
PMU_FORMAT_ATTR(inv, "config:23");
PMU_FORMAT_ATTR(cmask, "config:24-31");

struct attribute *intel_p6_formats_attr[] = {
    &format_attr_event.attr, &format_attr_umask.attr, &format_attr_edge.attr,
    &format_attr_pc.attr, &format_attr_inv.attr, &format_attr_cmask.attr, nullptr,
};

#define C(x) PERF_COUNT_HW_CACHE_##x
#define OP(x) PERF_COUNT_HW_CACHE_OP_##x
#define RES(x) PERF_COUNT_HW_CACHE_RESULT_##x

// 0: the model has no such event; ~0: the combination means nothing.
void fill_p6_cache(u64 (&ids)[HW_CACHE_MAX][HW_CACHE_OP_MAX][HW_CACHE_RESULT_MAX])
{
    memset(ids, 0, sizeof(ids));
    ids[C(L1D)][OP(READ)][RES(ACCESS)] = 0x0043;        // data memory references
    ids[C(L1D)][OP(READ)][RES(MISS)] = 0x0045;          // lines allocated
    ids[C(L1D)][OP(WRITE)][RES(MISS)] = 0x0f29;         // L2 stores
    ids[C(L1I)][OP(READ)][RES(ACCESS)] = 0x0080;        // instruction fetches
    ids[C(L1I)][OP(READ)][RES(MISS)] = 0x0f28;          // L2 instruction fetches
    ids[C(LL)][OP(READ)][RES(ACCESS)] = 0x0f2e;
    ids[C(LL)][OP(READ)][RES(MISS)] = 0x0024;           // L2 lines allocated
    ids[C(DTLB)][OP(READ)][RES(ACCESS)] = 0x0043;
    ids[C(ITLB)][OP(READ)][RES(ACCESS)] = 0x0080;
    ids[C(ITLB)][OP(READ)][RES(MISS)] = 0x0085;         // ITLB misses
    ids[C(BPU)][OP(READ)][RES(ACCESS)] = 0x00c4;
    ids[C(BPU)][OP(READ)][RES(MISS)] = 0x00c5;
    x86_pmu_cache_meaningless(ids);
}

extern "C" {
// An erratum of early Pentium Pro steppings: user counter reads fault.
static void p6_pmu_rdpmc_quirk(void)
{
    if (boot_cpu_data.x86_mask < 9) {
        pr_warn("Userspace RDPMC support disabled due to a CPU erratum\n");
        x86_pmu.attr_rdpmc_broken = 1;
        x86_pmu.attr_rdpmc = 0;
    }
}
} // extern "C"

} // namespace

extern "C" int p6_pmu_init(void)
{
    switch (boot_cpu_data.x86_model) {
    case 1: case 3: case 5: case 6: case 7: case 8: case 9: case 10: case 11: case 13:
        break;
    default:
        pr_cont("unsupported p6 CPU model %d ", boot_cpu_data.x86_model);
        return -ENODEV;
    }
    memset(&x86_pmu, 0, sizeof(x86_pmu));
    x86_pmu.name = "p6";
    x86_pmu.handle_irq = x86_pmu_handle_irq;
    x86_pmu.disable_all = p6_pmu_disable_all;
    x86_pmu.enable_all = p6_pmu_enable_all;
    x86_pmu.enable = p6_pmu_enable_event;
    x86_pmu.disable = p6_pmu_disable_event;
    x86_pmu.hw_config = x86_pmu_hw_config;
    x86_pmu.schedule_events = x86_schedule_events;
    x86_pmu.eventsel = MSR_P6_EVNTSEL0;
    x86_pmu.perfctr = MSR_P6_PERFCTR0;
    x86_pmu.event_map = p6_pmu_event_map;
    x86_pmu.max_events = ARRAY_SIZE(p6_perfmon_event_map);
    x86_pmu.apic = 1;
    x86_pmu.max_period = (1ULL << 31) - 1;
    x86_pmu.num_counters = 2;
    x86_pmu.cntval_bits = 32;
    x86_pmu.cntval_mask = (1ULL << 32) - 1;
    x86_pmu.get_event_constraints = x86_get_event_constraints;
    x86_pmu.event_constraints = p6_event_constraints;
    x86_pmu.format_attrs = intel_p6_formats_attr;
    x86_pmu.events_sysfs_show = p6_event_sysfs_show;
    if (boot_cpu_data.x86_model == 1)   // Pentium Pro
        x86_add_quirk(p6_pmu_rdpmc_quirk);
    fill_p6_cache(hw_cache_event_ids);
    return 0;
}
