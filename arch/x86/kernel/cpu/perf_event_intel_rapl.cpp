// The energy counters of Intel family 6 processors as the counting PMU
// "power": CPU-wide events for the cores, package, memory and graphics
// planes, counted in 2^-32 Joule whatever the model's unit, read by a
// per-CPU timer often enough that a 32-bit counter never wraps unseen.
#include "perf_event_intel_rapl.h"
#include "perf_event_str_attr.h"
#include <tovra/bug.h>
#include <tovra/cpu.h>
#include <tovra/cpumask.h>
#include <tovra/device.h>
#include <tovra/errno.h>
#include <tovra/hrtimer.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/percpu.h>
#include <tovra/preempt.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/spinlock.h>
#include <tovra/sysfs.h>
#include <x86/cpufeature.h>
#include <x86/msr.h>
#include <x86/processor.h>
#include <x86/smp.h>
#include <x86/topology.h>

#define MSR_RAPL_POWER_UNIT     0x606
#define MSR_PKG_ENERGY_STATUS   0x611
#define MSR_DRAM_ENERGY_STATUS  0x619
#define MSR_PP0_ENERGY_STATUS   0x639
#define MSR_PP1_ENERGY_STATUS   0x641

#define RAPL_IDX_PP0_NRG_STAT   0   // cores
#define RAPL_IDX_PKG_NRG_STAT   1   // whole package
#define RAPL_IDX_RAM_NRG_STAT   2   // memory
#define RAPL_IDX_PP1_NRG_STAT   3   // graphics

#define RAPL_CLN_CNTR_MASK  ((1 << RAPL_IDX_PP0_NRG_STAT) | (1 << RAPL_IDX_PKG_NRG_STAT) | \
                             (1 << RAPL_IDX_PP1_NRG_STAT))
#define RAPL_SRV_CNTR_MASK  ((1 << RAPL_IDX_PP0_NRG_STAT) | (1 << RAPL_IDX_PKG_NRG_STAT) | \
                             (1 << RAPL_IDX_RAM_NRG_STAT))

#define RAPL_EVENT_MASK 0xffULL

extern "C" {
struct cpumask rapl_cpu_mask;
int rapl_cntr_mask;
DEFINE_PER_CPU(struct rapl_pmu *, rapl_pmu);
DEFINE_PER_CPU(struct rapl_pmu *, rapl_pmu_to_free);
}

namespace {

struct rapl_event_desc {
    int idx;
    u32 msr;
};

// Indexed by config - 1.
constexpr rapl_event_desc rapl_events[] = {
    { RAPL_IDX_PP0_NRG_STAT, MSR_PP0_ENERGY_STATUS },
    { RAPL_IDX_PKG_NRG_STAT, MSR_PKG_ENERGY_STATUS },
    { RAPL_IDX_RAM_NRG_STAT, MSR_DRAM_ENERGY_STATUS },
    { RAPL_IDX_PP1_NRG_STAT, MSR_PP1_ENERGY_STATUS },
};

u64 rapl_read_counter(struct perf_event *event)
{
    u64 raw;
    rdmsrl(event->hw.event_base, raw);
    return raw;
}

u64 rapl_scale(u64 v)
{
    // Preemption is off in every caller, so this is the CPU's own unit.
    return v << (32 - __this_cpu_read(rapl_pmu)->hw_unit);
}

extern "C" {
static u64 rapl_event_update(struct perf_event *event)
{
    struct hw_perf_event *hwc = &event->hw;
    u64 prev_raw, new_raw;
    do {
        prev_raw = (u64)atomic64_read(&hwc->prev_count);
        new_raw = rapl_read_counter(event);
        if ((u64)atomic64_cmpxchg(&hwc->prev_count, (s64)prev_raw, (s64)new_raw) == prev_raw)
            break;
        cpu_relax();
    } while (true);
    // The hardware counter is 32 bits wide: a wrap is a small positive step.
    s64 delta = (s64)(s32)((u32)new_raw - (u32)prev_raw);
    atomic64_add((s64)rapl_scale((u64)delta), &event->count);
    return new_raw;
}
} // extern "C"

void rapl_start_hrtimer(struct rapl_pmu *pmu)
{
    hrtimer_start_pinned_rel(&pmu->hrtimer, pmu->timer_interval);
}

void rapl_stop_hrtimer(struct rapl_pmu *pmu) { hrtimer_cancel(&pmu->hrtimer); }

extern "C" {
static enum hrtimer_restart rapl_hrtimer_handle(struct hrtimer *hrtimer)
{
    struct rapl_pmu *pmu = __this_cpu_read(rapl_pmu);
    if (!pmu || !pmu->n_active)
        return HRTIMER_NORESTART;
    {
        raw_spin_guard_irqsave g(&pmu->lock);
        struct perf_event *event;
        list_for_each_entry(event, &pmu->active_list, active_entry)
            rapl_event_update(event);
    }
    hrtimer_forward_now(hrtimer, pmu->timer_interval);
    return HRTIMER_RESTART;
}
} // extern "C"

void rapl_hrtimer_init(struct rapl_pmu *pmu)
{
    hrtimer_init(&pmu->hrtimer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
    pmu->hrtimer.function = rapl_hrtimer_handle;
    // Stopping an event cancels the timer with interrupts off, from a
    // cross-call too: a callback running in the timer softirq would be
    // waited for by the interrupt that preempted it.
    pmu->hrtimer.irqsafe = 1;
}

extern "C" {
static void __rapl_pmu_event_start(struct rapl_pmu *pmu, struct perf_event *event)
{
    if (WARN_ON_ONCE(!(event->hw.state & PERF_HES_STOPPED)))
        return;
    event->hw.state = 0;
    list_add_tail(&event->active_entry, &pmu->active_list);
    atomic64_set(&event->hw.prev_count, (s64)rapl_read_counter(event));
    if (++pmu->n_active == 1)
        rapl_start_hrtimer(pmu);
}

static void rapl_pmu_event_start(struct perf_event *event, int)
{
    struct rapl_pmu *pmu = __this_cpu_read(rapl_pmu);
    raw_spin_guard_irqsave g(&pmu->lock);
    __rapl_pmu_event_start(pmu, event);
}

static void rapl_pmu_event_stop(struct perf_event *event, int mode)
{
    struct rapl_pmu *pmu = __this_cpu_read(rapl_pmu);
    struct hw_perf_event *hwc = &event->hw;
    raw_spin_guard_irqsave g(&pmu->lock);
    if (!(hwc->state & PERF_HES_STOPPED)) {
        WARN_ON_ONCE(pmu->n_active <= 0);
        if (--pmu->n_active == 0)
            rapl_stop_hrtimer(pmu);
        list_del(&event->active_entry);
        hwc->state |= PERF_HES_STOPPED;
    }
    if ((mode & PERF_EF_UPDATE) && !(hwc->state & PERF_HES_UPTODATE)) {
        rapl_event_update(event);
        hwc->state |= PERF_HES_UPTODATE;
    }
}

static int rapl_pmu_event_add(struct perf_event *event, int mode)
{
    struct rapl_pmu *pmu = __this_cpu_read(rapl_pmu);
    raw_spin_guard_irqsave g(&pmu->lock);
    event->hw.state = PERF_HES_UPTODATE | PERF_HES_STOPPED;
    if (mode & PERF_EF_START)
        __rapl_pmu_event_start(pmu, event);
    return 0;
}

static void rapl_pmu_event_del(struct perf_event *event, int) { rapl_pmu_event_stop(event, PERF_EF_UPDATE); }

static void rapl_pmu_event_read(struct perf_event *event) { rapl_event_update(event); }

static int rapl_pmu_event_init(struct perf_event *event)
{
    const struct perf_event_attr &a = event->attr;
    if (a.type != (u32)rapl_pmu_class.type)
        return -ENOENT;
    if (a.config & ~RAPL_EVENT_MASK)
        return -EINVAL;
    u64 cfg = a.config & RAPL_EVENT_MASK;
    if (cfg < 1 || cfg > ARRAY_SIZE(rapl_events))
        return -EINVAL;
    const rapl_event_desc &d = rapl_events[cfg - 1];
    if (!(rapl_cntr_mask & (1 << d.idx)))
        return -EINVAL;
    if (a.exclude_user || a.exclude_kernel || a.exclude_hv || a.exclude_idle ||
        a.exclude_host || a.exclude_guest || a.sample_period)
        return -EINVAL;
    // Every operation uses the state of the CPU it runs on.
    if (event->cpu < 0 || !per_cpu(rapl_pmu, event->cpu))
        return -EINVAL;
    event->hw.event_base = d.msr;
    event->hw.config = cfg;
    event->hw.idx = d.idx;
    return 0;
}
} // extern "C"

// ---- sysfs ------------------------------------------------------------------------

extern "C" {
static ssize_t rapl_get_attr_cpumask(struct device *, struct device_attribute *, char *buf)
{
    int n = cpulist_scnprintf(buf, PAGE_SIZE - 2, &rapl_cpu_mask);
    buf[n++] = '\n';
    buf[n] = '\0';
    return n;
}
} // extern "C"

DEVICE_ATTR(cpumask, 0444, rapl_get_attr_cpumask, nullptr);

struct attribute *rapl_pmu_attrs[] = { &dev_attr_cpumask.attr, nullptr };
const struct attribute_group rapl_pmu_attr_group = { .attrs = rapl_pmu_attrs };

constexpr const char RAPL_UNIT[] = "Joules";
constexpr const char RAPL_SCALE[] = "2.3283064365386962890625e-10";

PMU_STR_ATTR(event_cores, "energy-cores", "event=0x01");
PMU_STR_ATTR(event_pkg, "energy-pkg", "event=0x02");
PMU_STR_ATTR(event_ram, "energy-ram", "event=0x03");
PMU_STR_ATTR(event_gpu, "energy-gpu", "event=0x04");
PMU_STR_ATTR(unit_cores, "energy-cores.unit", RAPL_UNIT);
PMU_STR_ATTR(unit_pkg, "energy-pkg.unit", RAPL_UNIT);
PMU_STR_ATTR(unit_ram, "energy-ram.unit", RAPL_UNIT);
PMU_STR_ATTR(unit_gpu, "energy-gpu.unit", RAPL_UNIT);
PMU_STR_ATTR(scale_cores, "energy-cores.scale", RAPL_SCALE);
PMU_STR_ATTR(scale_pkg, "energy-pkg.scale", RAPL_SCALE);
PMU_STR_ATTR(scale_ram, "energy-ram.scale", RAPL_SCALE);
PMU_STR_ATTR(scale_gpu, "energy-gpu.scale", RAPL_SCALE);

} // namespace

extern "C" {
struct attribute *rapl_events_cln_attr[] = {
    &event_cores.attr.attr, &event_pkg.attr.attr, &event_gpu.attr.attr,
    &unit_cores.attr.attr, &unit_pkg.attr.attr, &unit_gpu.attr.attr,
    &scale_cores.attr.attr, &scale_pkg.attr.attr, &scale_gpu.attr.attr,
    nullptr,
};

struct attribute *rapl_events_srv_attr[] = {
    &event_cores.attr.attr, &event_pkg.attr.attr, &event_ram.attr.attr,
    &unit_cores.attr.attr, &unit_pkg.attr.attr, &unit_ram.attr.attr,
    &scale_cores.attr.attr, &scale_pkg.attr.attr, &scale_ram.attr.attr,
    nullptr,
};
} // extern "C"

namespace {

struct attribute_group rapl_pmu_events_group = { .name = "events", .attrs = nullptr };

PMU_STR_ATTR(format_event, "event", "config:0-7\n");
struct attribute *rapl_formats_attr[] = { &format_event.attr.attr, nullptr };
const struct attribute_group rapl_pmu_format_group = { .name = "format", .attrs = rapl_formats_attr };

} // namespace

extern "C" {
const struct attribute_group *rapl_attr_groups[] = {
    &rapl_pmu_attr_group, &rapl_pmu_format_group, &rapl_pmu_events_group, nullptr,
};
} // extern "C"

namespace {

// ---- CPUs -------------------------------------------------------------------------

void rapl_cpu_exit(int cpu)
{
    int phys_id = topology_physical_package_id(cpu);
    int target = -1;
    int i;
    // A CPU whose state failed to be allocated could not run the events
    // moved to it: it is passed over.
    for_each_online_cpu(i) {
        if (i != cpu && topology_physical_package_id(i) == phys_id && per_cpu(rapl_pmu, i)) {
            target = i;
            break;
        }
    }
    if (cpumask_test_and_clear_cpu(cpu, &rapl_cpu_mask) && target >= 0)
        cpumask_set_cpu(target, &rapl_cpu_mask);
    WARN_ON(cpumask_empty(&rapl_cpu_mask));
    if (target >= 0)
        perf_pmu_migrate_context(&rapl_pmu_class, cpu, target);
    if (struct rapl_pmu *pmu = per_cpu(rapl_pmu, cpu))
        rapl_stop_hrtimer(pmu);
}

extern "C" {
static void rapl_cpu_init(int cpu)
{
    int phys_id = topology_physical_package_id(cpu);
    int i;
    for_each_cpu(i, &rapl_cpu_mask)
        if (topology_physical_package_id(i) == phys_id)
            return;
    cpumask_set_cpu(cpu, &rapl_cpu_mask);
}

static int rapl_cpu_prepare(int cpu)
{
    if (per_cpu(rapl_pmu, cpu))
        return 0;
    auto *pmu = (struct rapl_pmu *)kzalloc(sizeof(struct rapl_pmu), GFP_KERNEL);
    if (!pmu)
        return -1;
    raw_spin_lock_init(&pmu->lock);
    INIT_LIST_HEAD(&pmu->active_list);
    u64 units = 0;
    (void)rdmsrl_safe(MSR_RAPL_POWER_UNIT, &units);
    pmu->hw_unit = (int)((units >> 8) & 0x1f);
    pmu->pmu = &rapl_pmu_class;
    // Half the wrap time of the 32-bit counter at 200 W: 2^31 units of
    // 2^-hw_unit J at 200 J/s, 5 * 2^(31 - hw_unit) ms.
    s64 ms = 5LL << (31 - pmu->hw_unit);
    pmu->timer_interval = ns_to_ktime(ms * NSEC_PER_MSEC);
    rapl_hrtimer_init(pmu);
    per_cpu(rapl_pmu, cpu) = pmu;
    per_cpu(rapl_pmu_to_free, cpu) = nullptr;
    return 0;
}
} // extern "C"

void rapl_cpu_kfree(int cpu)
{
    kfree(per_cpu(rapl_pmu_to_free, cpu));
    per_cpu(rapl_pmu_to_free, cpu) = nullptr;
}

void rapl_cpu_dying(int cpu)
{
    struct rapl_pmu *pmu = per_cpu(rapl_pmu, cpu);
    if (!pmu)
        return;
    per_cpu(rapl_pmu, cpu) = nullptr;
    per_cpu(rapl_pmu_to_free, cpu) = pmu;
}

// Every CPU's state freed and no CPU designated; hot-plug held off.
void rapl_cpus_release()
{
    int cpu;
    for_each_possible_cpu(cpu) {
        rapl_cpu_dying(cpu);
        rapl_cpu_kfree(cpu);
    }
    cpumask_clear(&rapl_cpu_mask);
    rapl_cntr_mask = 0;
}

struct notifier_block rapl_cpu_nb = { rapl_cpu_notifier, nullptr, CPU_PRI_PERF };

} // namespace

extern "C" {

extern const struct x86_cpu_id rapl_cpu_match[] = {
    { .vendor = X86_VENDOR_INTEL, .family = 6, .model = 0, .feature = 0, .driver_data = 0 },
    {},
};

struct pmu rapl_pmu_class = {
    .attr_groups = rapl_attr_groups,
    .task_ctx_nr = perf_invalid_context,
    .event_init = rapl_pmu_event_init,
    .add = rapl_pmu_event_add,
    .del = rapl_pmu_event_del,
    .start = rapl_pmu_event_start,
    .stop = rapl_pmu_event_stop,
    .read = rapl_pmu_event_read,
};

int rapl_cpu_notifier(struct notifier_block *, unsigned long action, void *hcpu)
{
    int cpu = (int)hcpu_to_cpu(hcpu);
    switch (action & ~CPU_TASKS_FROZEN) {
    case CPU_UP_PREPARE:
        rapl_cpu_prepare(cpu);
        break;
    case CPU_STARTING:
        rapl_cpu_init(cpu);
        break;
    case CPU_UP_CANCELED:
    case CPU_DYING:
        rapl_cpu_dying(cpu);
        break;
    case CPU_ONLINE:
    case CPU_DEAD:
        rapl_cpu_kfree(cpu);
        break;
    case CPU_DOWN_PREPARE:
        rapl_cpu_exit(cpu);
        break;
    default:
        break;
    }
    return NOTIFY_OK;
}

int rapl_pmu_init(void)
{
    if (!x86_match_cpu(rapl_cpu_match))
        return 0;
    switch (boot_cpu_data.x86_model) {
    case 42: case 58: case 60: case 69:
        rapl_cntr_mask = RAPL_CLN_CNTR_MASK;
        rapl_pmu_events_group.attrs = rapl_events_cln_attr;
        break;
    case 45: case 62:
        rapl_cntr_mask = RAPL_SRV_CNTR_MASK;
        rapl_pmu_events_group.attrs = rapl_events_srv_attr;
        break;
    default:
        return 0;
    }
    cpu_maps_update_begin();
    int cpu;
    for_each_online_cpu(cpu) {
        rapl_cpu_prepare(cpu);
        rapl_cpu_init(cpu);
    }
    migrate_disable();
    int this_cpu = smp_processor_id();
    rapl_cpu_notifier(nullptr, CPU_UP_PREPARE, (void *)(long)this_cpu);
    unsigned long flags;
    local_irq_save(flags);
    rapl_cpu_notifier(nullptr, CPU_STARTING, (void *)(long)this_cpu);
    local_irq_restore(flags);
    rapl_cpu_notifier(nullptr, CPU_ONLINE, (void *)(long)this_cpu);
    migrate_enable();
    __register_cpu_notifier(&rapl_cpu_nb);
    int ret = perf_pmu_register(&rapl_pmu_class, "power", -1);
    if (WARN_ON(ret)) {
        pr_info("RAPL PMU detected, registration failed (%d), RAPL PMU disabled\n", ret);
        // A CPU going down would hand its events on through the PMU that
        // is not there: the notifier and the states go with it.
        __unregister_cpu_notifier(&rapl_cpu_nb);
        rapl_cpus_release();
        cpu_maps_update_done();
        return -1;
    }
    // This CPU's state may have failed to be allocated: the PMU still
    // serves the CPUs that have one, and the message says nothing it lacks.
    if (struct rapl_pmu *pmu = per_cpu(rapl_pmu, this_cpu)) {
        s64 us = ktime_to_us(pmu->timer_interval);
        pr_info("RAPL PMU detected, hw unit 2^-%d Joules, API unit is 2^-32 Joules, "
                "%d fixed counters %llu ms ovfl timer\n",
                pmu->hw_unit, __builtin_popcount((unsigned)rapl_cntr_mask),
                (unsigned long long)((us / USEC_PER_SEC) * 1000 + (us % USEC_PER_SEC) / 1000));
    }
    cpu_maps_update_done();
    return 0;
}

void rapl_pmu_exit(void)
{
    perf_pmu_unregister(&rapl_pmu_class);
    cpu_maps_update_begin();
    __unregister_cpu_notifier(&rapl_cpu_nb);
    rapl_cpus_release();
    cpu_maps_update_done();
}

} // extern "C"

device_initcall(rapl_pmu_init);
