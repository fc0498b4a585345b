// The AMD uncore PMUs: the northbridge counters of a node ("amd_nb") and
// the counters of a shared L2 ("amd_l2"). Counting only, CPU-wide: every
// event of a node or L2 runs on its owner CPU, which hands them on when it
// goes offline.
#include "perf_event_amd_uncore.h"
#include "perf_event.h"
#include "perf_event_str_attr.h"
#include <tovra/bug.h>
#include <tovra/cpu.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/percpu.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/smp.h>
#include <x86/cpufeature.h>
#include <x86/msr.h>
#include <x86/processor.h>
#include <x86/smp.h>

// The counters are 48 bits wide in 64-bit variables, so shifting left by 16 puts a counter's top
// bit in the sign bit, which amd_uncore_read relies on.
#define COUNTER_SHIFT 16            // 48-bit counters
// The event number is split: its low eight bits are config bits 0-7 and its high four are bits
// 32-35, so event 0x3e2 is written as 0x3000000e2.
#define AMD64_EVENTSEL_EVENT (0xffULL | (0xfULL << 32))
#define AMD64_RAW_EVENT_MASK_NB (AMD64_EVENTSEL_EVENT | ARCH_PERFMON_EVENTSEL_UMASK)

extern "C" {
// Each mask holds the owner CPUs only, one for each node or L2, and is what the "cpumask" file
// shows.
struct cpumask amd_nb_active_mask;
struct cpumask amd_l2_active_mask;
// Per-CPU slots, where CPUs of one node or L2 point to the same structure. A null base pointer
// means the PMU is not in use, and the hot-plug code tests it before touching a slot; a null slot
// means that CPU has no structure.
struct amd_uncore *__percpu *amd_uncore_nb;
struct amd_uncore *__percpu *amd_uncore_l2;
}

namespace {

bool is_nb_event(struct perf_event *event) { return event->pmu->type == amd_nb_pmu.type; }
bool is_l2_event(struct perf_event *event) { return event->pmu->type == amd_l2_pmu.type; }

// Looks the structure up through event->cpu, not the running CPU. The result is also null when the
// slot of that CPU is empty, which amd_uncore_event_init turns into -ENODEV.
struct amd_uncore *event_to_amd_uncore(struct perf_event *event)
{
    if (is_nb_event(event) && amd_uncore_nb)
        return *per_cpu_ptr(amd_uncore_nb, event->cpu);
    if (is_l2_event(event) && amd_uncore_l2)
        return *per_cpu_ptr(amd_uncore_l2, event->cpu);
    return nullptr;
}

// ---- sysfs ------------------------------------------------------------------------

ssize_t amd_uncore_attr_show_cpumask(struct device *dev, struct device_attribute *, char *buf)
{
    auto *pmu = (struct pmu *)dev_get_drvdata(dev);
    const struct cpumask *mask = pmu == &amd_nb_pmu ? &amd_nb_active_mask : &amd_l2_active_mask;
    // Two bytes of the page are held back for the newline and the terminating zero added below.
    int n = cpulist_scnprintf(buf, PAGE_SIZE - 2, mask);
    buf[n++] = '\n';
    buf[n] = '\0';
    return n;
}
DEVICE_ATTR(cpumask, 0444, amd_uncore_attr_show_cpumask, nullptr);

struct attribute *amd_uncore_attrs[] = { &dev_attr_cpumask.attr, nullptr };
const struct attribute_group amd_uncore_attr_group = { .attrs = amd_uncore_attrs };

// The bit ranges must match AMD64_RAW_EVENT_MASK_NB, since amd_uncore_event_init drops every
// config bit outside that mask.
PMU_STR_ATTR(format_event, "event", "config:0-7,32-35\n");
PMU_STR_ATTR(format_umask, "umask", "config:8-15\n");
struct attribute *amd_uncore_format_attr[] = {
    &format_event.attr.attr, &format_umask.attr.attr, nullptr,
};
const struct attribute_group amd_uncore_format_group = {
    .name = "format", .attrs = amd_uncore_format_attr,
};

const struct attribute_group *amd_uncore_attr_groups[] = {
    &amd_uncore_attr_group, &amd_uncore_format_group, nullptr,
};

// ---- CPUs -------------------------------------------------------------------------

struct amd_uncore *amd_uncore_alloc(unsigned int cpu)
{
    (void)cpu;
    return (struct amd_uncore *)kzalloc(sizeof(struct amd_uncore), GFP_KERNEL);
}

// Gives the CPU a fresh structure that names itself as owner, with refcnt still zero. Whether it
// is kept is decided in amd_uncore_cpu_starting, once the id is known. A failed allocation leaves
// the slot null and does not stop the bring-up; the later steps skip such a CPU.
void amd_uncore_cpu_up_prepare(unsigned int cpu)
{
    if (amd_uncore_nb) {
        struct amd_uncore *nb = amd_uncore_alloc(cpu);
        if (nb) {
            nb->cpu = (int)cpu;
            nb->num_counters = NUM_COUNTERS_NB;
            nb->rdpmc_base = RDPMC_BASE_NB;
            nb->msr_base = MSR_F15H_NB_PERF_CTL;
            nb->active_mask = &amd_nb_active_mask;
            nb->pmu = &amd_nb_pmu;
        }
        *per_cpu_ptr(amd_uncore_nb, cpu) = nb;
    }
    if (amd_uncore_l2) {
        struct amd_uncore *l2 = amd_uncore_alloc(cpu);
        if (l2) {
            l2->cpu = (int)cpu;
            l2->num_counters = NUM_COUNTERS_L2;
            l2->rdpmc_base = RDPMC_BASE_L2;
            l2->msr_base = MSR_F16H_L2I_PERF_CTL;
            l2->active_mask = &amd_l2_active_mask;
            l2->pmu = &amd_l2_pmu;
        }
        *per_cpu_ptr(amd_uncore_l2, cpu) = l2;
    }
}

// An online CPU's structure with the same id replaces this one's, which is
// parked until the CPU is online.
struct amd_uncore *amd_uncore_find_online_sibling(struct amd_uncore *this_,
                                                  struct amd_uncore *__percpu *uncores)
{
    unsigned int cpu;
    for_each_online_cpu(cpu) {
        struct amd_uncore *that = *per_cpu_ptr(uncores, cpu);
        // A CPU may have no structure, and when the driver starts, this CPU is itself among the
        // online ones and meets its own.
        if (!that || this_ == that)
            continue;
        if (this_->id == that->id) {
            that->free_when_cpu_online = this_;
            this_ = that;
            break;
        }
    }
    // The reference goes to whichever structure was chosen, the CPU's own or the sibling's, and
    // uncore_dead drops it again.
    this_->refcnt++;
    return this_;
}

// Must run on the CPU being started, because cpuid answers for the CPU that executes it.
void amd_uncore_cpu_starting(unsigned int cpu)
{
    if (amd_uncore_nb) {
        struct amd_uncore *uncore = *per_cpu_ptr(amd_uncore_nb, cpu);
        if (uncore) {
            unsigned int eax, ebx, ecx, edx;
            cpuid(0x8000001e, &eax, &ebx, &ecx, &edx);
            uncore->id = (int)(ecx & 0xff);
            *per_cpu_ptr(amd_uncore_nb, cpu) = amd_uncore_find_online_sibling(uncore, amd_uncore_nb);
        }
    }
    if (amd_uncore_l2) {
        struct amd_uncore *uncore = *per_cpu_ptr(amd_uncore_l2, cpu);
        if (uncore) {
            unsigned int eax, ebx, ecx, edx;
            cpuid_count(0x8000001d, 2, &eax, &ebx, &ecx, &edx);
            // The field holds the number of sharing CPUs minus one. Rounding the APIC id down to a
            // multiple of that number gives all sharers the same id: with two sharers, APIC ids 4
            // and 5 both yield 4.
            unsigned int nshared = ((eax >> 14) & 0xfff) + 1;
            unsigned int apicid = cpu_data(cpu).apicid;
            uncore->id = (int)(apicid - (apicid % nshared));
            *per_cpu_ptr(amd_uncore_l2, cpu) = amd_uncore_find_online_sibling(uncore, amd_uncore_l2);
        }
    }
}

void uncore_online(unsigned int cpu, struct amd_uncore *__percpu *uncores)
{
    struct amd_uncore *uncore = *per_cpu_ptr(uncores, cpu);
    if (!uncore)
        return;
    // Frees the structure that lost to a sibling's in the starting step; for a CPU that kept its
    // own this is null and kfree does nothing.
    kfree(uncore->free_when_cpu_online);
    uncore->free_when_cpu_online = nullptr;
    // Only the owner enters the mask. A CPU that joined a sibling's structure finds another number
    // here and stays out.
    if (cpu == (unsigned int)uncore->cpu)
        cpumask_set_cpu(cpu, uncore->active_mask);
}

void amd_uncore_cpu_online(unsigned int cpu)
{
    if (amd_uncore_nb)
        uncore_online(cpu, amd_uncore_nb);
    if (amd_uncore_l2)
        uncore_online(cpu, amd_uncore_l2);
}

// Hands the structure to another online CPU that shares it. If there is none, ownership stays put
// and uncore_dead clears the mask bit and frees the structure.
void uncore_down_prepare(unsigned int cpu, struct amd_uncore *__percpu *uncores)
{
    struct amd_uncore *this_ = *per_cpu_ptr(uncores, cpu);
    if (!this_ || this_->cpu != (int)cpu)
        return;
    unsigned int i;
    for_each_online_cpu(i) {
        struct amd_uncore *that = *per_cpu_ptr(uncores, i);
        if (i == cpu)
            continue;
        if (this_ == that) {
            // Both CPUs' slots point to the same structure, so events removed on the old CPU and
            // added on the new one claim counters from the same array. A counter index may change
            // on the way, but the count carries on from prev_count.
            perf_pmu_migrate_context(this_->pmu, (int)cpu, (int)i);
            cpumask_clear_cpu(cpu, that->active_mask);
            cpumask_set_cpu(i, that->active_mask);
            that->cpu = (int)i;
            break;
        }
    }
}

void amd_uncore_cpu_down_prepare(unsigned int cpu)
{
    if (amd_uncore_nb)
        uncore_down_prepare(cpu, amd_uncore_nb);
    if (amd_uncore_l2)
        uncore_down_prepare(cpu, amd_uncore_l2);
}

// Drops the CPU's reference and frees the structure with the last one. With two sharers, refcnt
// goes from 2 to 1 and the sibling keeps it.
void uncore_dead(unsigned int cpu, struct amd_uncore *__percpu *uncores)
{
    struct amd_uncore *uncore = *per_cpu_ptr(uncores, cpu);
    if (!uncore)
        return;
    if (cpu == (unsigned int)uncore->cpu)
        cpumask_clear_cpu(cpu, uncore->active_mask);
    // A bring-up cancelled before the CPU started took no reference on
    // the structure made for it: that goes too.
    if (--uncore->refcnt <= 0) {
        // A cancelled bring-up takes refcnt from 0 to -1, hence the test for zero or less.
        kfree(uncore->free_when_cpu_online);
        kfree(uncore);
    }
    *per_cpu_ptr(uncores, cpu) = nullptr;
}

void amd_uncore_cpu_dead(unsigned int cpu)
{
    if (amd_uncore_nb)
        uncore_dead(cpu, amd_uncore_nb);
    if (amd_uncore_l2)
        uncore_dead(cpu, amd_uncore_l2);
}

// The CPU number travels inside the pointer argument itself, so nothing has to be allocated or
// kept alive for the call.
void cpu_starting_call(void *info) { amd_uncore_cpu_starting((unsigned int)(unsigned long)info); }

// A higher priority is called earlier, so events have moved to their new owner before callbacks at
// CPU_PRI_PERF run.
struct notifier_block amd_uncore_cpu_notifier_block = {
    amd_uncore_cpu_notifier, nullptr, CPU_PRI_PERF + 1,
};

} // namespace

extern "C" {

struct pmu amd_nb_pmu = {
    .attr_groups = amd_uncore_attr_groups,
    .name = "amd_nb",
    .task_ctx_nr = perf_invalid_context,
    .event_init = amd_uncore_event_init,
    .add = amd_uncore_add,
    .del = amd_uncore_del,
    .start = amd_uncore_start,
    .stop = amd_uncore_stop,
    .read = amd_uncore_read,
};

// Shares all its callbacks with amd_nb; they tell the two apart by the type of the event's PMU.
struct pmu amd_l2_pmu = {
    .attr_groups = amd_uncore_attr_groups,
    .name = "amd_l2",
    .task_ctx_nr = perf_invalid_context,
    .event_init = amd_uncore_event_init,
    .add = amd_uncore_add,
    .del = amd_uncore_del,
    .start = amd_uncore_start,
    .stop = amd_uncore_stop,
    .read = amd_uncore_read,
};

void amd_uncore_read(struct perf_event *event)
{
    struct hw_perf_event *hwc = &event->hw;
    // Only the owner CPU reads, so no other update races this one.
    u64 prev = (u64)atomic64_read(&hwc->prev_count);
    u64 now = rdpmcl(hwc->event_base_rdpmc);
    atomic64_set(&hwc->prev_count, (s64)now);
    // With both values shifted up, the subtraction wraps at 48 bits and the arithmetic shift back
    // restores the scale. From 0xfffffffffff0 to 0x10 the difference is 0x200000, which shifts
    // down to 0x20, the 32 counts across the wrap. Successive reads must lie less than 2^47 counts
    // apart, or the delta comes out negative.
    s64 delta = (s64)(now << COUNTER_SHIFT) - (s64)(prev << COUNTER_SHIFT);
    delta >>= COUNTER_SHIFT;
    atomic64_add(delta, &event->count);
}

void amd_uncore_start(struct perf_event *event, int flags)
{
    struct hw_perf_event *hwc = &event->hw;
    // Reloading prev_count makes the hardware resume where the last read left off, so the next
    // delta holds only new counts. It is written before the enable bit is set.
    if (flags & PERF_EF_RELOAD)
        wrmsrl(hwc->event_base, (u64)atomic64_read(&hwc->prev_count));
    hwc->state = 0;
    wrmsrl(hwc->config_base, hwc->config | ARCH_PERFMON_EVENTSEL_ENABLE);
    perf_event_update_userpage(event);
}

void amd_uncore_stop(struct perf_event *event, int flags)
{
    struct hw_perf_event *hwc = &event->hw;
    // hw.config never contains the enable bit, so writing it back as it is stops the counter. The
    // read below then sees a final value.
    wrmsrl(hwc->config_base, hwc->config);
    hwc->state |= PERF_HES_STOPPED;
    if ((flags & PERF_EF_UPDATE) && !(hwc->state & PERF_HES_UPTODATE)) {
        amd_uncore_read(event);
        hwc->state |= PERF_HES_UPTODATE;
    }
}

int amd_uncore_add(struct perf_event *event, int flags)
{
    struct amd_uncore *uncore = event_to_amd_uncore(event);
    struct hw_perf_event *hwc = &event->hw;
    // An event that already holds a counter keeps it; claiming again would occupy a second slot.
    if (hwc->idx != -1 && uncore->events[hwc->idx] == event)
        goto out;
    for (int i = 0; i < uncore->num_counters; i++) {
        if (uncore->events[i] == event) {
            hwc->idx = i;
            goto out;
        }
    }
    hwc->idx = -1;
    for (int i = 0; i < uncore->num_counters; i++) {
        struct perf_event *expected = nullptr;
        // Succeeds only if the slot is still empty, so two events can't take the same counter
        // without a lock.
        if (__atomic_compare_exchange_n(&uncore->events[i], &expected, event, false,
                                        __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
            hwc->idx = i;
            break;
        }
    }
out:
    if (hwc->idx == -1)
        return -EBUSY;
    // Control and count registers alternate from msr_base. Index 2 of the northbridge has its
    // control at 0xc0010244, its count at 0xc0010245 and rdpmc number 8.
    hwc->config_base = uncore->msr_base + 2 * (unsigned)hwc->idx;
    hwc->event_base = uncore->msr_base + 1 + 2 * (unsigned)hwc->idx;
    hwc->event_base_rdpmc = uncore->rdpmc_base + hwc->idx;
    hwc->state = PERF_HES_UPTODATE | PERF_HES_STOPPED;
    if (flags & PERF_EF_START)
        amd_uncore_start(event, PERF_EF_RELOAD);
    return 0;
}

void amd_uncore_del(struct perf_event *event, int)
{
    struct amd_uncore *uncore = event_to_amd_uncore(event);
    struct hw_perf_event *hwc = &event->hw;
    // Stopping comes before the slot is released, since afterwards another event may claim the
    // counter and reprogram it.
    amd_uncore_stop(event, PERF_EF_UPDATE);
    for (int i = 0; i < uncore->num_counters; i++) {
        struct perf_event *expected = event;
        if (__atomic_compare_exchange_n(&uncore->events[i], &expected, nullptr, false,
                                        __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
            break;
    }
    hwc->idx = -1;
}

int amd_uncore_event_init(struct perf_event *event)
{
    const struct perf_event_attr &a = event->attr;
    // -ENOENT tells the perf core that the event belongs to some other PMU.
    if (a.type != (u32)event->pmu->type)
        return -ENOENT;
    // The counters raise no interrupt and serve the whole node.
    if (is_sampling_event(event) || (event->attach_state & PERF_ATTACH_TASK))
        return -EINVAL;
    // The control register receives just the event and unit mask, so these filters would have no
    // effect; they are refused instead of ignored.
    if (a.exclude_user || a.exclude_kernel || a.exclude_hv || a.exclude_idle ||
        a.exclude_host || a.exclude_guest)
        return -EINVAL;
    event->hw.config = a.config & AMD64_RAW_EVENT_MASK_NB;
    event->hw.idx = -1;
    // Checked before the lookup below, which uses the number as a per-CPU index.
    if (event->cpu < 0)
        return -EINVAL;
    struct amd_uncore *uncore = event_to_amd_uncore(event);
    if (!uncore)
        return -ENODEV;
    // Redirects the event to the owner, whichever sharing CPU it was opened for: with CPUs 2 and 3
    // on an L2 owned by 2, an event for 3 runs on 2.
    event->cpu = uncore->cpu;
    return 0;
}

int amd_uncore_cpu_notifier(struct notifier_block *, unsigned long action, void *hcpu)
{
    unsigned int cpu = hcpu_to_cpu(hcpu);
    // Masking CPU_TASKS_FROZEN sends the hot-plug steps of suspend and resume down the same paths.
    switch (action & ~CPU_TASKS_FROZEN) {
    case CPU_UP_PREPARE:
        amd_uncore_cpu_up_prepare(cpu);
        break;
    case CPU_STARTING:
        amd_uncore_cpu_starting(cpu);
        break;
    case CPU_ONLINE:
        amd_uncore_cpu_online(cpu);
        break;
    case CPU_DOWN_PREPARE:
        amd_uncore_cpu_down_prepare(cpu);
        break;
    case CPU_UP_CANCELED:
    case CPU_DEAD:
        amd_uncore_cpu_dead(cpu);
        break;
    default:
        break;
    }
    return NOTIFY_OK;
}

int amd_uncore_init(void)
{
    if (boot_cpu_data.x86_vendor != X86_VENDOR_AMD)
        return -ENODEV;
    if (!cpu_has(&boot_cpu_data, X86_FEATURE_TOPOEXT))
        return -ENODEV;
    // Becomes 0 as soon as one PMU registers, so either one is enough for the driver to stay.
    int ret = -ENODEV;
    if (cpu_has(&boot_cpu_data, X86_FEATURE_PERFCTR_NB)) {
        amd_uncore_nb = alloc_percpu(struct amd_uncore *);
        if (!amd_uncore_nb)
            return -ENOMEM;
        if (!perf_pmu_register(&amd_nb_pmu, amd_nb_pmu.name, -1)) {
            pr_info("perf: AMD NB counters detected\n");
            ret = 0;
        } else {
            free_percpu(amd_uncore_nb);
            // Null again, because the rest of the driver takes a set pointer to mean a registered
            // PMU.
            amd_uncore_nb = nullptr;
        }
    }
    if (cpu_has(&boot_cpu_data, X86_FEATURE_PERFCTR_L2)) {
        amd_uncore_l2 = alloc_percpu(struct amd_uncore *);
        if (amd_uncore_l2 && !perf_pmu_register(&amd_l2_pmu, amd_l2_pmu.name, -1)) {
            pr_info("perf: AMD L2I counters detected\n");
            ret = 0;
        } else if (amd_uncore_l2) {
            free_percpu(amd_uncore_l2);
            amd_uncore_l2 = nullptr;
        }
    }
    if (ret)
        return -ENODEV;
    // Hot-plug is held off until the notifier is registered, so no CPU can come or go between the
    // loop and the registration.
    cpu_maps_update_begin();
    unsigned int cpu;
    for_each_online_cpu(cpu) {
        amd_uncore_cpu_up_prepare(cpu);
        // Waits for the call to finish, as the online step needs the slot to hold its final
        // structure.
        smp_call_function_single((int)cpu, cpu_starting_call, (void *)(unsigned long)cpu, 1);
        amd_uncore_cpu_online(cpu);
    }
    // The variant without locking, since the hot-plug lock is already held here.
    __register_cpu_notifier(&amd_uncore_cpu_notifier_block);
    cpu_maps_update_done();
    return 0;
}

void amd_uncore_exit(void)
{
    if (amd_uncore_nb)
        perf_pmu_unregister(&amd_nb_pmu);
    if (amd_uncore_l2)
        perf_pmu_unregister(&amd_l2_pmu);
    cpu_maps_update_begin();
    __unregister_cpu_notifier(&amd_uncore_cpu_notifier_block);
    unsigned int cpu;
    // Each online CPU gives up its reference as if it had gone offline, and the last sharer frees
    // the structure. This must precede freeing the per-CPU slots.
    for_each_online_cpu(cpu)
        amd_uncore_cpu_dead(cpu);
    if (amd_uncore_nb)
        free_percpu(amd_uncore_nb);
    if (amd_uncore_l2)
        free_percpu(amd_uncore_l2);
    amd_uncore_nb = amd_uncore_l2 = nullptr;
    cpumask_clear(&amd_nb_active_mask);
    cpumask_clear(&amd_l2_active_mask);
    cpu_maps_update_done();
}

} // extern "C"

device_initcall(amd_uncore_init);
