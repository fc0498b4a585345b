// Hardware breakpoints as performance events: the admission of a
// breakpoint against the four debug registers of every CPU it may run on
// (breakpoints bound to a CPU and the busiest task's breakpoints share
// them), the "breakpoint" PMU and the registration calls.
#include "internal.h"
#include <tovra/hw_breakpoint.h>
#include <tovra/perf_event.h>
#include <x86/irqflags.h>
#include <tovra/sched.h>
#include <tovra/cpumask.h>
#include <tovra/cpu.h>
#include <tovra/percpu.h>
#include <tovra/mutex.h>
#include <tovra/slab.h>
#include <tovra/capability.h>
#include <tovra/notifier.h>
#include <tovra/list.h>
#include <tovra/init.h>
#include <tovra/export.h>
#include <tovra/printk.h>
#include <tovra/bug.h>
#include <tovra/errno.h>

namespace {

// Accounting for one CPU and one slot type. Admission keeps cpu_pinned plus the highest occupied
// tsk_pinned level within nr_slots on each CPU, so the breakpoints that may be active there
// together fit its registers.
struct bp_cpuinfo {
    unsigned int cpu_pinned;        // weight of this CPU's own breakpoints
    // Entry n: tasks with n + 1 slots' worth of breakpoints that may run here.
    unsigned int *tsk_pinned;
};

DEFINE_PER_CPU(struct bp_cpuinfo, bp_cpuinfo_state[TYPE_MAX]);

} // namespace

extern "C" {

// Registers per CPU for each type. init_hw_breakpoint sets it before it sizes the tsk_pinned
// arrays from it, and it must not change afterwards.
int nr_slots[TYPE_MAX];
LIST_HEAD(bp_task_head);            // every admitted task-bound breakpoint
// Stays 0 until every tsk_pinned array exists. Admission refuses while it is 0, since the
// accounting would otherwise go through null pointers.
int constraints_initialized;
DEFINE_MUTEX(nr_bp_mutex);          // bp_cpuinfo_state, bp_task_head, admissions

} // extern "C"

namespace {

struct bp_cpuinfo *get_bp_info(int cpu, enum bp_type_idx type)
{
    return &per_cpu(bp_cpuinfo_state[type], cpu);
}

// Data and execution breakpoints draw on the same registers, so all are accounted as TYPE_DATA,
// whatever their bp_type.
enum bp_type_idx find_slot_idx(struct perf_event *bp)
{
    (void)bp;
    return TYPE_DATA;
}

int hw_breakpoint_weight(struct perf_event *bp)
{
    (void)bp;
    return 1;
}

// Finds the busiest task on the CPU from the histogram, without walking the tasks. With tsk_pinned
// = {2, 0, 1, 0}, two tasks have one breakpoint and one has three: the scan from the top stops at
// index 2 and returns 3.
unsigned int max_task_bp_pinned(int cpu, enum bp_type_idx type)
{
    unsigned int *tsk_pinned = get_bp_info(cpu, type)->tsk_pinned;
    for (int i = nr_slots[type] - 1; i >= 0; i--)
        if (tsk_pinned[i] > 0)
            return (unsigned int)i + 1;
    return 0;
}

// The weight of the task's breakpoints that may run on cpu (-1: any).
int task_bp_pinned(int cpu, struct perf_event *bp, enum bp_type_idx type)
{
    struct task_struct *tsk = bp->hw.bp_target;
    int count = 0;
    struct perf_event *iter;
    // The list mixes all tasks and CPUs, so each call filters all of it. It must not change during
    // the walk, which is why callers need nr_bp_mutex or a stopped machine.
    list_for_each_entry(iter, &bp_task_head, hw.bp_list) {
        if (iter->hw.bp_target == tsk && find_slot_idx(iter) == type &&
            (iter->cpu < 0 || cpu == iter->cpu))
            count += hw_breakpoint_weight(iter);
    }
    return count;
}

const struct cpumask *cpumask_of_bp(struct perf_event *bp)
{
    if (bp->cpu >= 0)
        return cpumask_of(bp->cpu);
    // A task's breakpoint without a CPU follows the task, so it is charged on possible CPUs, not
    // just online ones. A CPU brought up later then already has correct counts.
    return cpu_possible_mask;
}

// The most slots taken on any CPU of the breakpoint's set.
unsigned int fetch_bp_busy_slots(struct perf_event *bp, enum bp_type_idx type)
{
    unsigned int busiest = 0;
    int cpu;
    for_each_cpu(cpu, cpumask_of_bp(bp)) {
        struct bp_cpuinfo *info = get_bp_info(cpu, type);
        unsigned int nr = info->cpu_pinned;
        // Tasks do not run on a CPU at the same time, so their breakpoints never add up. A
        // CPU-bound breakpoint must coexist with whichever task runs, hence the maximum; a task's
        // breakpoint only with its own task's others. With one CPU-bound breakpoint, task A
        // holding 2 and task B holding 1, a CPU-bound request sees 1 + 2 = 3 and one for B sees 1
        // + 1 = 2.
        if (!bp->hw.bp_target)
            nr += max_task_bp_pinned(cpu, type);
        else
            nr += (unsigned int)task_bp_pinned(cpu, bp, type);
        if (nr > busiest)
            busiest = nr;
    }
    return busiest;
}

// Moves the task from one histogram level to another on this CPU. Going from two breakpoints to
// three gives old_idx 1 and new_idx 2: entry 1 drops, entry 2 rises. Index -1 stands for no
// breakpoints and has no entry, so a first admission only increments and a last release only
// decrements. Admission has bounded new_idx below nr_slots.
void toggle_bp_task_slot(struct perf_event *bp, int cpu, enum bp_type_idx type, int weight)
{
    unsigned int *tsk_pinned = get_bp_info(cpu, type)->tsk_pinned;
    int old_idx = task_bp_pinned(cpu, bp, type) - 1;
    int new_idx = old_idx + weight;
    if (old_idx >= 0)
        tsk_pinned[old_idx]--;
    if (new_idx >= 0)
        tsk_pinned[new_idx]++;
}

extern "C" {
static void toggle_bp_slot(struct perf_event *bp, bool enable, enum bp_type_idx type, int weight)
{
    if (!enable)
        weight = -weight;
    if (!bp->hw.bp_target) {
        // A negative weight converts to a large unsigned value, and the wrapping addition then
        // subtracts it.
        get_bp_info(bp->cpu, type)->cpu_pinned += (unsigned int)weight;
        return;
    }
    int cpu;
    // The list changes only after this loop, because toggle_bp_task_slot counts the task's
    // breakpoints from it. On admission bp must not be listed yet, on release it still must be.
    // Were it unlinked first, releasing the third of three would count 2 and decrement entry 1
    // instead of entry 2.
    for_each_cpu(cpu, cpumask_of_bp(bp))
        toggle_bp_task_slot(bp, cpu, type, weight);
    if (enable)
        list_add_tail(&bp->hw.bp_list, &bp_task_head);
    else
        list_del(&bp->hw.bp_list);
}

// Under nr_bp_mutex, or with everything else stopped.
static int __reserve_bp_slot(struct perf_event *bp)
{
    if (!constraints_initialized)
        return -ENOMEM;
    if (bp->attr.bp_type == HW_BREAKPOINT_EMPTY || bp->attr.bp_type == HW_BREAKPOINT_INVALID)
        return -EINVAL;
    enum bp_type_idx type = find_slot_idx(bp);
    int weight = hw_breakpoint_weight(bp);
    // With four slots, a busiest count of 3 admits one more (3 + 1 = 4), while 4 gives 5 and
    // -ENOSPC. A refusal leaves the accounting untouched, so the caller has nothing to undo.
    if (fetch_bp_busy_slots(bp, type) + (unsigned int)weight > (unsigned int)nr_slots[type])
        return -ENOSPC;
    toggle_bp_slot(bp, true, type, weight);
    return 0;
}
} // extern "C"

void __release_bp_slot(struct perf_event *bp)
{
    toggle_bp_slot(bp, false, find_slot_idx(bp), hw_breakpoint_weight(bp));
}

extern "C" {
static void bp_perf_event_destroy(struct perf_event *event)
{
    release_bp_slot(event);
}
} // extern "C"

int validate_hw_breakpoint(struct perf_event *bp)
{
    if (int ret = arch_validate_hwbkpt_settings(bp))
        return ret;
    if (arch_check_bp_in_kernelspace(bp)) {
        if (bp->attr.exclude_kernel)
            return -EINVAL;
        // Breakpoints on the trap path are for administrators only.
        if (!capable(CAP_SYS_ADMIN))
            return -EPERM;
    }
    return 0;
}

extern "C" {
static int hw_breakpoint_event_init(struct perf_event *bp)
{
    // -ENOENT tells the event core that the event belongs to another PMU, so it goes on looking;
    // other errors end the creation.
    if (bp->attr.type != PERF_TYPE_BREAKPOINT)
        return -ENOENT;
    if (bp->attr.sample_type & PERF_SAMPLE_BRANCH_STACK)
        return -EOPNOTSUPP;
    if (int err = register_perf_hw_breakpoint(bp))
        return err;
    // Set only once a slot is held, since destroy gives that slot back. On failure
    // register_perf_hw_breakpoint has already released it.
    bp->destroy = bp_perf_event_destroy;
    return 0;
}
} // extern "C"

int hw_breakpoint_add(struct perf_event *bp, int flags)
{
    if (!(flags & PERF_EF_START))
        bp->hw.state = PERF_HES_STOPPED;
    // The period is set up before the install, as the breakpoint can hit as soon as it is in a
    // debug register.
    if (is_sampling_event(bp)) {
        bp->hw.last_period = bp->hw.sample_period;
        perf_swevent_set_period(bp);
    }
    return arch_install_hw_breakpoint(bp);
}

void hw_breakpoint_del(struct perf_event *bp, int flags)
{
    (void)flags;
    arch_uninstall_hw_breakpoint(bp);
}

// Start and stop change only the state flag; the debug register stays assigned from add to del.
void hw_breakpoint_start(struct perf_event *bp, int flags)
{
    (void)flags;
    bp->hw.state = 0;
}

void hw_breakpoint_stop(struct perf_event *bp, int flags)
{
    (void)flags;
    bp->hw.state = PERF_HES_STOPPED;
}

int hw_breakpoint_event_idx(struct perf_event *bp)
{
    (void)bp;
    return 0;
}

} // namespace

extern "C" {

// A slot is held from event_init to destroy, not just from add to del. The limit is thus enforced
// when the event is created, rather than each time it is scheduled in.
struct pmu perf_breakpoint = {
    .task_ctx_nr = perf_sw_context,
    .event_init = hw_breakpoint_event_init,
    .add = hw_breakpoint_add,
    .del = hw_breakpoint_del,
    .start = hw_breakpoint_start,
    .stop = hw_breakpoint_stop,
    .read = hw_breakpoint_pmu_read,
    .event_idx = hw_breakpoint_event_idx,
};

struct notifier_block hw_breakpoint_exceptions_nb = {
    .notifier_call = hw_breakpoint_exceptions_notify,
    .next = nullptr,
    .priority = 0x7fffffff,     // before every other debug-trap user
};

int reserve_bp_slot(struct perf_event *bp)
{
    // One hold of the mutex covers both the count and the update, so two requests cannot both take
    // the last slot.
    mutex_guard g(&nr_bp_mutex);
    return __reserve_bp_slot(bp);
}

void release_bp_slot(struct perf_event *bp)
{
    mutex_guard g(&nr_bp_mutex);
    arch_unregister_hw_breakpoint(bp);
    __release_bp_slot(bp);
}

// For a debugger that stops the machine: never sleeps.
int dbg_reserve_bp_slot(struct perf_event *bp)
{
    // With the machine stopped, a holder of the mutex could not run to release it, and may have
    // left the counts half updated. The debugger gets -1 instead of waiting.
    if (mutex_is_locked(&nr_bp_mutex))
        return -1;
    return __reserve_bp_slot(bp);
}

int dbg_release_bp_slot(struct perf_event *bp)
{
    if (mutex_is_locked(&nr_bp_mutex))
        return -1;
    __release_bp_slot(bp);
    return 0;
}

// Reserves before checking the settings, so a refused check must hand the slot back. On any error
// no slot remains held.
int register_perf_hw_breakpoint(struct perf_event *bp)
{
    if (int ret = reserve_bp_slot(bp))
        return ret;
    int ret = validate_hw_breakpoint(bp);
    if (ret)
        release_bp_slot(bp);
    return ret;
}

struct perf_event *register_user_hw_breakpoint(struct perf_event_attr *attr,
                                               perf_overflow_handler_t triggered,
                                               void *context, struct task_struct *tsk)
{
    // CPU -1 lets the breakpoint follow tsk to any CPU, so admission needs a free slot on every
    // possible one.
    return perf_event_create_kernel_counter(attr, -1, tsk, triggered, context);
}
EXPORT_SYMBOL_GPL(register_user_hw_breakpoint);

int modify_user_hw_breakpoint(struct perf_event *bp, struct perf_event_attr *attr)
{
    u64 old_addr = bp->attr.bp_addr, old_len = bp->attr.bp_len;
    u32 old_type = bp->attr.bp_type;
    // The check writes the processor's address, length and type as it goes:
    // a refused change must not leave the registers set to part of it.
    struct arch_hw_breakpoint old_info = *counter_arch_bp(bp);
    // With interrupts off the caller is the breakpoint's own task: no
    // cross-call can be waited for, and the enable's lock must not turn
    // interrupts back on.
    const bool local = irqs_disabled() && bp->ctx->task == current;
    auto disable = [&] { local ? perf::event_disable_local(bp) : perf_event_disable(bp); };
    auto enable = [&] { local ? perf::event_enable_local(bp) : perf_event_enable(bp); };
    // The event is off while its settings change, so the debug registers never run with a mix of
    // old and new ones.
    disable();
    bp->attr.bp_addr = attr->bp_addr;
    bp->attr.bp_type = attr->bp_type;
    bp->attr.bp_len = attr->bp_len;
    if (!attr->disabled) {
        if (int err = validate_hw_breakpoint(bp)) {
            bp->attr.bp_addr = old_addr;
            bp->attr.bp_type = old_type;
            bp->attr.bp_len = old_len;
            *counter_arch_bp(bp) = old_info;
            // attr.disabled still has its old value here, as it is updated only on success. A
            // refused change therefore turns the event back on only if it was on before.
            if (!bp->attr.disabled)
                enable();
            return err;
        }
        enable();
    }
    bp->attr.disabled = attr->disabled;
    return 0;
}
EXPORT_SYMBOL_GPL(modify_user_hw_breakpoint);

void unregister_hw_breakpoint(struct perf_event *bp)
{
    if (!bp)
        return;
    perf_event_release_kernel(bp);
}
EXPORT_SYMBOL_GPL(unregister_hw_breakpoint);

// Creates one CPU-bound event for each CPU online at the time. Failure comes back as an error
// pointer, never null, so callers test with IS_ERR.
struct perf_event **register_wide_hw_breakpoint(struct perf_event_attr *attr,
                                                perf_overflow_handler_t triggered,
                                                void *context)
{
    auto *cpu_events = (struct perf_event **)alloc_percpu(struct perf_event *);
    if (!cpu_events)
        return (struct perf_event **)ERR_PTR(-ENOMEM);
    // Keeps CPUs from coming or going while the loop creates their events.
    get_online_cpus();
    int cpu;
    for_each_online_cpu(cpu) {
        struct perf_event *bp =
            perf_event_create_kernel_counter(attr, cpu, nullptr, triggered, context);
        if (IS_ERR(bp)) {
            put_online_cpus();
            // Undoes a partial registration: alloc_percpu zeroes its memory, so CPUs not reached
            // hold null, which unregister_hw_breakpoint skips.
            unregister_wide_hw_breakpoint(cpu_events);
            return (struct perf_event **)bp;
        }
        per_cpu(*cpu_events, cpu) = bp;
    }
    put_online_cpus();
    return cpu_events;
}
EXPORT_SYMBOL_GPL(register_wide_hw_breakpoint);

void unregister_wide_hw_breakpoint(struct perf_event **cpu_events)
{
    if (IS_ERR_OR_NULL(cpu_events))
        return;
    int cpu;
    // Walks possible CPUs, since one that was online at registration may have gone offline and its
    // event must still be released.
    for_each_possible_cpu(cpu)
        unregister_hw_breakpoint(per_cpu(*cpu_events, cpu));
    free_percpu(cpu_events);
}
EXPORT_SYMBOL_GPL(unregister_wide_hw_breakpoint);

int init_hw_breakpoint(void)
{
    if (constraints_initialized)
        return 0;
    for (int i = 0; i < TYPE_MAX; i++)
        nr_slots[i] = HBP_NUM;
    int cpu;
    for_each_possible_cpu(cpu) {
        for (int i = 0; i < TYPE_MAX; i++) {
            struct bp_cpuinfo *info = get_bp_info(cpu, (enum bp_type_idx)i);
            info->tsk_pinned = (unsigned int *)kcalloc((size_t)nr_slots[i], sizeof(int),
                                                       GFP_KERNEL);
            if (!info->tsk_pinned)
                goto err_alloc;
        }
    }
    // Set before the PMU is registered, because events can be created from then on and admission
    // would refuse them with -ENOMEM.
    constraints_initialized = 1;
    if (int err = perf_pmu_register(&perf_breakpoint, "breakpoint", PERF_TYPE_BREAKPOINT))
        return err;
    return register_die_notifier(&hw_breakpoint_exceptions_nb);

err_alloc:
    // Entries the allocation never reached are still null, and kfree ignores null. Clearing the
    // pointers lets a later call start afresh.
    for_each_possible_cpu(cpu) {
        for (int i = 0; i < TYPE_MAX; i++) {
            struct bp_cpuinfo *info = get_bp_info(cpu, (enum bp_type_idx)i);
            kfree(info->tsk_pinned);
            info->tsk_pinned = nullptr;
        }
    }
    return -ENOMEM;
}

} // extern "C"
