// Performance events: the event object, its contexts and their scheduling
// onto PMUs at context switch, installation and removal by cross-CPU call,
// enable and disable, reading, inheritance at fork and the hand-back of
// counts at exit.
#include "internal.h"
#include <tovra/perf_event_cgroup.h>
#include <tovra/slab.h>
#include <tovra/smp.h>
#include <tovra/cpu.h>
#include <tovra/rculist.h>
#include <tovra/rcupdate.h>
#include <tovra/sched_clock.h>
#include <tovra/pid_namespace.h>
#include <tovra/capability.h>
#include <tovra/hrtimer.h>
#include <tovra/jiffies.h>
#include <tovra/errno.h>
#include <tovra/printk.h>
#include <tovra/export.h>
#include <tovra/notifier.h>
#include <tovra/reboot.h>

extern "C" {
// Moves events on and off PMUs. An event belongs to one context, a PMU's per-CPU one or a task's,
// which keeps its groups on a pinned and a flexible list; the switch hooks, the tick, the rotation
// timer and cross-CPU calls take groups off and put them back by priority. A context is changed on
// the CPU where it is loaded, or under its lock when it is loaded nowhere. Locks nest as context
// mutex, CPU context lock, task context lock. Events hold references on their context, and both
// are freed through RCU.
struct static_key_deferred perf_sched_events;
EXPORT_SYMBOL_GPL(perf_sched_events);
}

namespace perf {

u64 clock() { return local_clock(); }

extern "C" {

// CPU-wide events with branch stacks on each CPU. While this is not zero, the switch-in hook
// flushes the branch stacks whenever the task changes.
DEFINE_PER_CPU(atomic_t, perf_branch_stack_events);

} // extern "C"

namespace {

// Incremented before use, so the first event gets id 1.
atomic64_t perf_event_id;

} // namespace

extern "C" {

// The CPU contexts that the tick of this CPU visits. A context joins through rotate_start and is
// taken off again once neither it nor the loaded task context has events. It is changed on its own
// CPU with interrupts off.
DEFINE_PER_CPU(struct list_head, rotation_list);

} // extern "C"

namespace {

// A cross-call reached the CPU of the task it was sent for; a switch may
// have swapped the task's context to another task meanwhile. True when the
// task context is the running task's or is scheduled in here.
inline bool task_ctx_is_here(struct perf_event_context *ctx, struct perf_cpu_context *cpuctx)
{
    return !ctx->task || READ_ONCE(ctx->task) == current || cpuctx->task_ctx == ctx;
}

// A PMU's CPU context on this CPU. Interrupts off or preemption off.
inline struct perf_cpu_context *this_cpu_context(struct perf_event_context *ctx)
{
    return this_cpu_ptr(ctx->pmu->pmu_cpu_context);
}

// CPU context first, task context second; the reverse order could deadlock against a path that
// already holds the first. Interrupts must be off, since these locks do not turn them off
// themselves. ctx may be null when no task context is loaded.
void ctx_lock(struct perf_cpu_context *cpuctx, struct perf_event_context *ctx)
{
    raw_spin_lock(&cpuctx->ctx.lock);
    if (ctx)
        raw_spin_lock(&ctx->lock);
}

void ctx_unlock(struct perf_cpu_context *cpuctx, struct perf_event_context *ctx)
{
    if (ctx)
        raw_spin_unlock(&ctx->lock);
    raw_spin_unlock(&cpuctx->ctx.lock);
}

void get_ctx(struct perf_event_context *ctx)
{
    // For callers that know the context to be alive. A count found at zero is left at zero and
    // warned about, since the context is already on its way out.
    WARN_ON(!atomic_inc_not_zero(&ctx->refcount));
}

void free_ctx(struct callback_head *head)
{
    // Runs after a grace period, because lock_task_context and lock_group_contexts look at a
    // context under RCU before they hold a reference.
    kfree(container_of(head, struct perf_event_context, callback_head));
}

extern "C" {
// The last reference also lets go of the context this one was cloned from and of its task. The
// recursion goes one level at most, as a clone links to an origin that has no parent itself.
static void put_ctx(struct perf_event_context *ctx)
{
    if (atomic_dec_and_test(&ctx->refcount)) {
        if (ctx->parent_ctx)
            put_ctx(ctx->parent_ctx);
        if (ctx->task)
            put_task_struct(ctx->task);
        call_rcu(&ctx->callback_head, free_ctx);
    }
}
} // extern "C"

// Context lock held. The context stops looking like its siblings, so no
// switch swaps it any more; the caller drops the returned reference (if
// any) after unlocking.
[[nodiscard]] struct perf_event_context *unclone_ctx(struct perf_event_context *ctx)
{
    struct perf_event_context *parent = ctx->parent_ctx;
    ctx->parent_ctx = nullptr;
    // Clones made from this context compare their parent_gen with this number, so they stop
    // matching it as well.
    ctx->generation++;
    return parent;
}

// ---- Cross-CPU calls --------------------------------------------------------

struct remote_call {
    // Null for a call aimed at a CPU. Otherwise func runs only if this task is current there.
    struct task_struct *p;
    int (*func)(void *info);
    void *info;
    // Preset by the caller to the error that stands if the call never runs.
    int ret;
};

void remote_function(void *data)
{
    auto *tfc = (struct remote_call *)data;
    // The task may have been switched out between the sender's look at task_cpu() and the arrival
    // of the call.
    if (tfc->p && tfc->p != current) {
        tfc->ret = -EAGAIN;
        return;
    }
    tfc->ret = tfc->func(tfc->info);
}

} // namespace

// func(info) where p is current: -ESRCH when p is not running, -EAGAIN when
// it moved away before the call ran.
int task_function_call(struct task_struct *p, int (*func)(void *info), void *info)
{
    // The call below waits for its end, so this can live on the stack. A task that is not running
    // leaves -ESRCH in place.
    struct remote_call data = { p, func, info, -ESRCH };
    if (task_curr(p))
        smp_call_function_single(task_cpu(p), remote_function, &data, 1);
    return data.ret;
}

namespace {

extern "C" {
// func(info) on cpu; -ENXIO when the CPU did not run it.
static int cpu_function_call(int cpu, int (*func)(void *info), void *info)
{
    struct remote_call data = { nullptr, func, info, -ENXIO };
    // An offline or negative CPU leaves -ENXIO, on which callers such as perf_install_in_context
    // do the work themselves under the context lock.
    if (cpu >= 0 && cpu_online(cpu))
        smp_call_function_single(cpu, remote_function, &data, 1);
    return data.ret;
}
} // extern "C"

// ---- Times ------------------------------------------------------------------

void update_context_time(struct perf_event_context *ctx)
{
    u64 now = clock();
    // Adds just the stretch since timestamp. ctx_sched_in resets timestamp without adding
    // anything, so the time a context spends out is not counted. With time 100, timestamp 5000 and
    // now 5030, time becomes 130.
    ctx->time += now - ctx->timestamp;
    ctx->timestamp = now;
}

// The context and, where the event's group runs here, the group's time.
void update_times_for(struct perf_event_context *ctx, struct perf_event *event)
{
    update_context_time(ctx);
    cgroup_update_event_time(event, ctx->timestamp);
}

extern "C" {
static void update_event_times(struct perf_event *event)
{
    struct perf_event_context *ctx = event->ctx;
    // The totals of an event that is off, or whose leader is off, were settled when it stopped and
    // must not grow.
    if (event->state < PERF_EVENT_STATE_INACTIVE ||
        event->group_leader->state < PERF_EVENT_STATE_INACTIVE)
        return;
    u64 run_end;
    // Enabled time ends at the group's clock for a control-group event, at the context's clock
    // while the context is in, and otherwise where the event last stopped.
    if (event->cgrp)
        run_end = cgroup_event_time(event);
    else
        run_end = ctx->is_active ? ctx->time : event->tstamp_stopped;
    event->total_time_enabled = run_end - event->tstamp_enabled;
    // tstamp_running has been pushed on by each gap, so the difference holds only time on the PMU.
    // An event that started at 100, stopped at 150 and resumed at 180 has tstamp_running 130, and
    // at 200 its total is 70.
    run_end = event->state == PERF_EVENT_STATE_INACTIVE ? event->tstamp_stopped : event_time(event);
    event->total_time_running = run_end - event->tstamp_running;
}
} // extern "C"

// Given a sibling instead of a leader, this updates that event alone, since a sibling's own
// sibling_list is empty.
void update_group_times(struct perf_event *leader)
{
    update_event_times(leader);
    struct perf_event *e;
    list_for_each_entry(e, &leader->sibling_list, group_entry)
        update_event_times(e);
}

// ---- Lists ------------------------------------------------------------------

struct list_head *ctx_group_list(struct perf_event *event, struct perf_event_context *ctx)
{
    return event->attr.pinned ? &ctx->pinned_groups : &ctx->flexible_groups;
}

// Interrupts off.
void rotate_start(struct pmu *pmu)
{
    struct perf_cpu_context *cpuctx = this_cpu_ptr(pmu->pmu_cpu_context);
    // A context already on the list stays where it is, so callers need not know whether it was
    // added before.
    if (list_empty(&cpuctx->rotation_list))
        list_add(&cpuctx->rotation_list, this_cpu_ptr(&rotation_list));
}

// Context lock held.
void list_add_event(struct perf_event *event, struct perf_event_context *ctx)
{
    WARN_ON_ONCE(event->attach_state & PERF_ATTACH_CONTEXT);
    event->attach_state |= PERF_ATTACH_CONTEXT;
    // Siblings are reached through their leader, so just leaders go on the pinned or flexible
    // list.
    if (event->group_leader == event) {
        // The group counts as software as long as its leader and all members are; group_attach
        // clears the flag when a hardware member joins.
        if (is_software_event(event))
            event->group_flags |= PERF_GROUP_SOFTWARE;
        list_add_tail(&event->group_entry, ctx_group_list(event, ctx));
    }
    if (event->cgrp) {
        // Control-group events live in CPU contexts, which is what makes this container_of valid.
        struct perf_cpu_context *cpuctx = container_of(ctx, struct perf_cpu_context, ctx);
        // The hooks keep the CPU's group only while it has group events.
        if (!ctx->nr_cgroups++ && event->cpu == smp_processor_id())
            cpuctx->cgrp = cgroup_of_task(current);
    }
    if (has_branch_stack(event))
        ctx->nr_branch_stack++;
    list_add_rcu(&event->event_entry, &ctx->event_list);
    // First event of this context: the tick has to visit this PMU on this CPU from now on.
    if (!ctx->nr_events)
        rotate_start(ctx->pmu);
    ctx->nr_events++;
    if (event->attr.inherit_stat)
        ctx->nr_stat++;
    // Any change to the set of events ends the match with clones made earlier, see context_equiv.
    ctx->generation++;
}

void group_header_sizes(struct perf_event *leader)
{
    event_header_sizes(leader);
    struct perf_event *e;
    list_for_each_entry(e, &leader->sibling_list, group_entry)
        event_header_sizes(e);
}

void group_attach(struct perf_event *event)
{
    struct perf_event *leader = event->group_leader;
    // An event can come here while still in its group, as when a migrated event is installed on
    // its new CPU. The flag keeps it from being linked and counted twice.
    if (event->attach_state & PERF_ATTACH_GROUP)
        return;
    event->attach_state |= PERF_ATTACH_GROUP;
    if (leader == event)
        return;
    // One hardware member is enough to make the whole group compete for counters in
    // group_can_go_on.
    if ((leader->group_flags & PERF_GROUP_SOFTWARE) && !is_software_event(event))
        leader->group_flags &= ~PERF_GROUP_SOFTWARE;
    list_add_tail(&event->group_entry, &leader->sibling_list);
    leader->nr_siblings++;
    group_header_sizes(leader);
}

// Context lock held.
void list_del_event(struct perf_event *event, struct perf_event_context *ctx)
{
    // The event may have left its lists before, for instance when its CPU went down. A second
    // removal must not lower the counts again.
    if (!(event->attach_state & PERF_ATTACH_CONTEXT))
        return;
    event->attach_state &= ~PERF_ATTACH_CONTEXT;
    // The hooks skip a context without control-group events, so a group left in cgrp would go
    // stale.
    if (event->cgrp && !--ctx->nr_cgroups)
        container_of(ctx, struct perf_cpu_context, ctx)->cgrp = nullptr;
    if (has_branch_stack(event))
        ctx->nr_branch_stack--;
    ctx->nr_events--;
    if (event->attr.inherit_stat)
        ctx->nr_stat--;
    // Readers under RCU may still stand on this entry, so it must not be linked into another list
    // before a grace period has passed.
    list_del_rcu(&event->event_entry);
    if (event->group_leader == event)
        list_del_init(&event->group_entry);
    // The totals are settled before the state falls to OFF, since update_event_times leaves events
    // that are off alone.
    update_group_times(event);
    // An event in ERROR lies below OFF and keeps its state.
    if (event->state > PERF_EVENT_STATE_OFF)
        event->state = PERF_EVENT_STATE_OFF;
    ctx->generation++;
}

// Context lock held (or the event not in any context).
void group_detach(struct perf_event *event)
{
    if (!(event->attach_state & PERF_ATTACH_GROUP))
        return;
    event->attach_state &= ~PERF_ATTACH_GROUP;
    if (event->group_leader != event) {
        list_del_init(&event->group_entry);
        event->group_leader->nr_siblings--;
        group_header_sizes(event->group_leader);
        return;
    }
    // A leader that goes breaks up its group, and each sibling becomes a leader of its own. While
    // the leader is linked into a context, the siblings are put in its place on the group list and
    // so can still be scheduled; otherwise they end up on no list.
    struct list_head *list = list_empty(&event->group_entry) ? nullptr : &event->group_entry;
    struct perf_event *s, *tmp;
    list_for_each_entry_safe(s, tmp, &event->sibling_list, group_entry) {
        if (list)
            list_move_tail(&s->group_entry, list);
        else
            list_del_init(&s->group_entry);
        s->group_leader = s;
        s->group_flags = event->group_flags;
        event_header_sizes(s);
    }
    event->nr_siblings = 0;
    event_header_sizes(event);
}

// ---- Scheduling one event and one group ------------------------------------

bool filter_match(struct perf_event *event)
{
    // cpu -1 stands for any CPU. A control-group event also needs the group now running on this
    // CPU to be its own or a descendant of it.
    return (event->cpu == -1 || event->cpu == smp_processor_id()) && cgroup_match(event);
}

extern "C" {
static void event_sched_out(struct perf_event *event, struct perf_cpu_context *cpuctx,
                     struct perf_event_context *ctx)
{
    u64 tstamp = event_time(event);
    // An event that cannot run here still ages, as if it ran for no time.
    if (event->state == PERF_EVENT_STATE_INACTIVE && !filter_match(event)) {
        // Both stamps move by the same gap, so stopped minus running, which is the total run time,
        // does not change.
        event->tstamp_running += tstamp - event->tstamp_stopped;
        event->tstamp_stopped = tstamp;
    }
    if (event->state != PERF_EVENT_STATE_ACTIVE)
        return;
    perf_pmu_disable(event->pmu);
    event->state = PERF_EVENT_STATE_INACTIVE;
    // A disable asked for earlier takes effect now: the event goes to OFF instead of waiting for
    // its next turn.
    if (event->pending_disable) {
        event->pending_disable = 0;
        event->state = PERF_EVENT_STATE_OFF;
    }
    event->tstamp_stopped = tstamp;
    event->pmu->del(event, 0);
    event->oncpu = -1;
    // Software events occupy no hardware counter and so do not stand in the way of an exclusive
    // group.
    if (!is_software_event(event))
        cpuctx->active_oncpu--;
    ctx->nr_active--;
    if (event->attr.freq && event->attr.sample_freq)
        ctx->nr_freq--;
    // Exclusive use ends when an exclusive event leaves or when nothing occupies the hardware any
    // more.
    if (event->attr.exclusive || !cpuctx->active_oncpu)
        cpuctx->exclusive = 0;
    perf_pmu_enable(event->pmu);
}

static void group_sched_out(struct perf_event *leader, struct perf_cpu_context *cpuctx,
                     struct perf_event_context *ctx)
{
    // Read first, as event_sched_out changes the leader's state.
    bool was_active = leader->state == PERF_EVENT_STATE_ACTIVE;
    event_sched_out(leader, cpuctx, ctx);
    struct perf_event *e;
    list_for_each_entry(e, &leader->sibling_list, group_entry)
        event_sched_out(e, cpuctx, ctx);
    if (was_active && leader->attr.exclusive)
        cpuctx->exclusive = 0;
}

static int event_sched_in(struct perf_event *event, struct perf_cpu_context *cpuctx,
                   struct perf_event_context *ctx)
{
    u64 tstamp = event_time(event);
    // A member that is disabled does not fail its group: 0 lets the others go on without it.
    if (event->state <= PERF_EVENT_STATE_OFF)
        return 0;
    // Set before add(), so that the PMU finds the event as active on this CPU; both are taken back
    // if it refuses.
    event->state = PERF_EVENT_STATE_ACTIVE;
    event->oncpu = smp_processor_id();
    // The event was throttled when it last came off. It starts with a fresh allowance, and the end
    // of the throttling is logged.
    if (unlikely(event->hw.interrupts == MAX_INTERRUPTS)) {
        perf_log_throttle(event, 1);
        event->hw.interrupts = 0;
    }
    int ret = 0;
    perf_pmu_disable(event->pmu);
    if (event->pmu->add(event, PERF_EF_START)) {
        event->state = PERF_EVENT_STATE_INACTIVE;
        event->oncpu = -1;
        ret = -EAGAIN;
    } else {
        // Pushes the start of running on by the gap just waited, so that the gap does not count as
        // run time.
        event->tstamp_running += tstamp - event->tstamp_stopped;
        // Lets calc_timer_values get the context's time from a clock reading alone. At time 500
        // and timestamp 10000 the offset is 500 - 10000, and a reading of 10040 then gives 540;
        // the unsigned wrap cancels out.
        event->shadow_ctx_time =
            tstamp - (event->cgrp ? cgroup_event_timestamp(event) : ctx->timestamp);
        if (!is_software_event(event))
            cpuctx->active_oncpu++;
        ctx->nr_active++;
        if (event->attr.freq && event->attr.sample_freq)
            ctx->nr_freq++;
        if (event->attr.exclusive)
            cpuctx->exclusive = 1;
    }
    perf_pmu_enable(event->pmu);
    return ret;
}
} // extern "C"

void rotation_timer_restart(struct perf_cpu_context *cpuctx);

extern "C" {
// Puts a group on as a whole or not at all, inside one PMU transaction. Any failure takes off the
// members already on and starts the rotation timer, so that the group gets another turn. A leader
// that is off returns 0, since there is nothing to try.
static int group_sched_in(struct perf_event *leader, struct perf_cpu_context *cpuctx,
                   struct perf_event_context *ctx)
{
    struct pmu *pmu = leader->pmu;
    if (leader->state == PERF_EVENT_STATE_OFF)
        return 0;
    pmu->start_txn(pmu);
    if (event_sched_in(leader, cpuctx, ctx)) {
        pmu->cancel_txn(pmu);
        rotation_timer_restart(cpuctx);
        return -EAGAIN;
    }
    struct perf_event *e, *failed = nullptr;
    list_for_each_entry(e, &leader->sibling_list, group_entry) {
        if (event_sched_in(e, cpuctx, ctx)) {
            failed = e;
            break;
        }
    }
    // The PMU may accept each member and still refuse the whole at commit. failed is null then, so
    // the loop below takes every sibling off.
    if (!failed && !pmu->commit_txn(pmu))
        return 0;
    // Members before the failing one come off normally; the failing one
    // and those after it only age, as if they had run for no time.
    u64 now = event_time(leader);
    bool before = true;
    list_for_each_entry(e, &leader->sibling_list, group_entry) {
        if (e == failed)
            before = false;
        if (before) {
            event_sched_out(e, cpuctx, ctx);
        } else {
            e->tstamp_running += now - e->tstamp_stopped;
            e->tstamp_stopped = now;
        }
    }
    event_sched_out(leader, cpuctx, ctx);
    pmu->cancel_txn(pmu);
    rotation_timer_restart(cpuctx);
    return -EAGAIN;
}
} // extern "C"

bool group_can_go_on(struct perf_event *event, struct perf_cpu_context *cpuctx, bool can_add_hw)
{
    // Software groups need no counters, so they go on even beside an exclusive group or after a
    // hardware group failed to fit.
    if (event->group_flags & PERF_GROUP_SOFTWARE)
        return true;
    if (cpuctx->exclusive)
        return false;
    // An exclusive group cannot join hardware events that are already on.
    if (event->attr.exclusive && cpuctx->active_oncpu)
        return false;
    return can_add_hw;
}

// An enable that found the group elsewhere: enabled time starts when the
// group is first seen here.
void cgroup_mark_enabled(struct perf_event *event)
{
    if (!event->cgrp_defer_enabled)
        return;
    event->cgrp_defer_enabled = 0;
    u64 tstamp = event_time(event);
    // The same shift as in mark_enabled, made now because the group's clock has started to run
    // here.
    event->tstamp_enabled = tstamp - event->total_time_enabled;
    struct perf_event *s;
    list_for_each_entry(s, &event->sibling_list, group_entry) {
        if (s->state >= PERF_EVENT_STATE_INACTIVE) {
            s->tstamp_enabled = tstamp - s->total_time_enabled;
            s->cgrp_defer_enabled = 0;
        }
    }
}

void cgroup_defer_enabled(struct perf_event *event)
{
    struct perf_event *leader = event->group_leader;
    if (!event->cgrp)
        return;
    event->cgrp_defer_enabled = 1;
    // A member enabled by itself defers alone. A leader takes its enabled siblings along, as their
    // enabled time could not run without it either.
    if (event != leader)
        return;
    struct perf_event *s;
    list_for_each_entry(s, &leader->sibling_list, group_entry) {
        if (s->state >= PERF_EVENT_STATE_INACTIVE)
            s->cgrp_defer_enabled = 1;
    }
}

void mark_enabled(struct perf_event *event)
{
    u64 tstamp = event_time(event);
    event->state = PERF_EVENT_STATE_INACTIVE;
    // Places the stamp so that the old total is kept: with 40 already counted at time 500 it
    // becomes 460, and at 510 the total reads 50.
    event->tstamp_enabled = tstamp - event->total_time_enabled;
    struct perf_event *s;
    list_for_each_entry(s, &event->sibling_list, group_entry) {
        // Siblings collected no enabled time while the leader was off. Those that are enabled
        // themselves go on from now; disabled ones keep their stamps.
        if (s->state >= PERF_EVENT_STATE_INACTIVE)
            s->tstamp_enabled = tstamp - s->total_time_enabled;
    }
}

// ---- Scheduling contexts ----------------------------------------------------

extern "C" {
static void ctx_sched_out(struct perf_event_context *ctx, struct perf_cpu_context *cpuctx,
                   enum event_type_t type)
{
    int is_active = ctx->is_active;
    // Cleared before the early return, so that a context without events also counts as out.
    ctx->is_active &= ~type;
    if (likely(!ctx->nr_events))
        return;
    // The clocks are brought up to now before any group comes off, because event_sched_out takes
    // tstamp_stopped from them.
    update_context_time(ctx);
    if (ctx == &cpuctx->ctx)
        cgroup_update_time(cpuctx, ctx->timestamp);
    if (!ctx->nr_active)
        return;
    perf_pmu_disable(ctx->pmu);
    struct perf_event *e;
    // is_active still holds the classes that were in before this call, so a class that is already
    // out is not walked again.
    if ((is_active & EVENT_PINNED) && (type & EVENT_PINNED))
        list_for_each_entry(e, &ctx->pinned_groups, group_entry)
            group_sched_out(e, cpuctx, ctx);
    if ((is_active & EVENT_FLEXIBLE) && (type & EVENT_FLEXIBLE))
        list_for_each_entry(e, &ctx->flexible_groups, group_entry)
            group_sched_out(e, cpuctx, ctx);
    perf_pmu_enable(ctx->pmu);
}
} // extern "C"

void ctx_pinned_sched_in(struct perf_event_context *ctx, struct perf_cpu_context *cpuctx)
{
    struct perf_event *e;
    list_for_each_entry(e, &ctx->pinned_groups, group_entry) {
        if (e->state <= PERF_EVENT_STATE_OFF || !filter_match(e))
            continue;
        cgroup_mark_enabled(e);
        // Each pinned group is tried, even after another one failed to fit.
        if (group_can_go_on(e, cpuctx, true))
            group_sched_in(e, cpuctx, ctx);
        // A pinned group that cannot go on stays off until enabled again.
        if (e->state == PERF_EVENT_STATE_INACTIVE) {
            // Settled while the group still counts as enabled; in ERROR the totals would stay as
            // they were.
            update_group_times(e);
            e->state = PERF_EVENT_STATE_ERROR;
        }
    }
}

void ctx_flexible_sched_in(struct perf_event_context *ctx, struct perf_cpu_context *cpuctx)
{
    // After the first group that fails to go on, later hardware groups are not tried in this pass.
    // A small group thus cannot keep overtaking a large one, and rotation brings each to the front
    // in turn.
    bool can_add_hw = true;
    struct perf_event *e;
    list_for_each_entry(e, &ctx->flexible_groups, group_entry) {
        if (e->state <= PERF_EVENT_STATE_OFF || !filter_match(e))
            continue;
        cgroup_mark_enabled(e);
        if (group_can_go_on(e, cpuctx, can_add_hw) && group_sched_in(e, cpuctx, ctx))
            can_add_hw = false;
    }
}

extern "C" {
static void ctx_sched_in(struct perf_event_context *ctx, struct perf_cpu_context *cpuctx,
                  enum event_type_t type)
{
    int is_active = ctx->is_active;
    ctx->is_active |= type;
    if (likely(!ctx->nr_events))
        return;
    // Restarts the clock without adding to ctx->time, so the time since the context went out is
    // left uncounted.
    ctx->timestamp = clock();
    if (ctx == &cpuctx->ctx)
        cgroup_set_timestamp(cpuctx, ctx->timestamp);
    // Pinned groups come first. A class that is already in is left alone, so calling this again
    // does not add its groups twice.
    if (!(is_active & EVENT_PINNED) && (type & EVENT_PINNED))
        ctx_pinned_sched_in(ctx, cpuctx);
    if (!(is_active & EVENT_FLEXIBLE) && (type & EVENT_FLEXIBLE))
        ctx_flexible_sched_in(ctx, cpuctx);
}
} // extern "C"

void cpu_ctx_sched_out(struct perf_cpu_context *cpuctx, enum event_type_t type)
{
    ctx_sched_out(&cpuctx->ctx, cpuctx, type);
}

void cpu_ctx_sched_in(struct perf_cpu_context *cpuctx, enum event_type_t type)
{
    ctx_sched_in(&cpuctx->ctx, cpuctx, type);
}

void event_sched_in_all(struct perf_cpu_context *cpuctx, struct perf_event_context *ctx)
{
    // Sets the priority: CPU pinned, task pinned, CPU flexible, task flexible. Callers first take
    // off the classes that must give way, and ctx_sched_in passes over those that stayed in.
    cpu_ctx_sched_in(cpuctx, EVENT_PINNED);
    if (ctx)
        ctx_sched_in(ctx, cpuctx, EVENT_PINNED);
    cpu_ctx_sched_in(cpuctx, EVENT_FLEXIBLE);
    if (ctx)
        ctx_sched_in(ctx, cpuctx, EVENT_FLEXIBLE);
}

// The current task's context of this class comes off this CPU.
void task_ctx_sched_out(struct perf_event_context *ctx)
{
    struct perf_cpu_context *cpuctx = this_cpu_context(ctx);
    if (!cpuctx->task_ctx)
        return;
    // The caller holds the lock of ctx. Going on with another context loaded would stop events
    // that this lock does not cover.
    if (WARN_ON_ONCE(ctx != cpuctx->task_ctx))
        return;
    ctx_sched_out(ctx, cpuctx, EVENT_ALL);
    cpuctx->task_ctx = nullptr;
}

// ---- Rotation ---------------------------------------------------------------

bool rotate_context(struct perf_cpu_context *cpuctx)
{
    struct perf_event_context *ctx = cpuctx->task_ctx;
    // When every event is on, none is waiting: nothing rotates and the timer ends. group_sched_in
    // starts it again at the next failure.
    bool rotate = cpuctx->ctx.nr_events != cpuctx->ctx.nr_active ||
                  (ctx && ctx->nr_events != ctx->nr_active);
    // With both contexts empty the tick has no reason to come here. rotate_start puts the context
    // back when an event arrives.
    if (!cpuctx->ctx.nr_events && !(ctx && ctx->nr_events))
        list_del_init(&cpuctx->rotation_list);
    if (!rotate)
        return false;
    ctx_lock(cpuctx, ctx);
    perf_pmu_disable(cpuctx->ctx.pmu);
    // Pinned groups stay on, as only flexible ones take turns. The head of each list goes to its
    // tail: A B C becomes B C A, and B is tried first.
    cpu_ctx_sched_out(cpuctx, EVENT_FLEXIBLE);
    if (ctx)
        ctx_sched_out(ctx, cpuctx, EVENT_FLEXIBLE);
    if (!cpuctx->ctx.rotate_disable && !list_empty(&cpuctx->ctx.flexible_groups))
        list_rotate_left(&cpuctx->ctx.flexible_groups);
    // init_task_context sets rotate_disable while it walks the flexible list without the spinlock;
    // moving entries would make it skip or repeat groups.
    if (ctx && !ctx->rotate_disable && !list_empty(&ctx->flexible_groups))
        list_rotate_left(&ctx->flexible_groups);
    // The pinned classes are still in, so this brings back just the flexible groups in their new
    // order.
    event_sched_in_all(cpuctx, ctx);
    perf_pmu_enable(cpuctx->ctx.pmu);
    ctx_unlock(cpuctx, ctx);
    return true;
}

enum hrtimer_restart rotation_timer(struct hrtimer *hr)
{
    auto *cpuctx = container_of(hr, struct perf_cpu_context, hrtimer);
    WARN_ON(!irqs_disabled());
    if (!rotate_context(cpuctx))
        return HRTIMER_NORESTART;
    // Moves the expiry past now in whole intervals, so a late handler does not shift the rhythm.
    hrtimer_forward_now(hr, cpuctx->hrtimer_interval);
    return HRTIMER_RESTART;
}

// Context locks held, interrupts off: starts the rotation timer of a PMU
// whose groups do not all fit.
void rotation_timer_restart(struct perf_cpu_context *cpuctx)
{
    struct pmu *pmu = cpuctx->ctx.pmu;
    // rotation_init sets up no timer for the software class, so none may be started here.
    if (pmu->task_ctx_nr == perf_sw_context)
        return;
    if (hrtimer_active(&cpuctx->hrtimer))
        return;
    hrtimer_start_pinned_rel(&cpuctx->hrtimer, cpuctx->hrtimer_interval);
}

} // namespace

void rotation_init(struct perf_cpu_context *cpuctx, struct pmu *pmu)
{
    INIT_LIST_HEAD(&cpuctx->rotation_list);
    if (pmu->task_ctx_nr == perf_sw_context)
        return;
    // An interval below 1 ms counts as unset and becomes 4 ms, which is 4000000 ns below. It is
    // stored in the PMU, so the contexts of all CPUs use the same one.
    if (pmu->hrtimer_interval_ms < 1)
        pmu->hrtimer_interval_ms = 4;
    cpuctx->hrtimer_interval = ns_to_ktime((s64)NSEC_PER_MSEC * pmu->hrtimer_interval_ms);
    hrtimer_init(&cpuctx->hrtimer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_PINNED);
    cpuctx->hrtimer.function = rotation_timer;
    cpuctx->hrtimer.irqsafe = 1;
}

// The clock that an event's stamps are taken from: its control group's time on its CPU, or its
// context's time. Both stand still while they are scheduled out, so stamps must not be compared
// with clock(). An event without a context reads 0.
u64 event_time(struct perf_event *event)
{
    if (event->cgrp)
        return cgroup_event_time(event);
    return event->ctx ? event->ctx->time : 0;
}

bool event_filter_match(struct perf_event *event) { return filter_match(event); }

u64 event_count(struct perf_event *event)
{
    // child_count holds what inherited copies handed back when their tasks exited. Copies still
    // alive are not in this sum; perf_event_read_value adds them one by one.
    return (u64)atomic64_read(&event->count) + (u64)atomic64_read(&event->child_count);
}

void calc_timer_values(struct perf_event *event, u64 *now, u64 *enabled, u64 *running)
{
    *now = clock();
    // Holds while the event is on the PMU, since shadow_ctx_time dates from its last
    // event_sched_in. It touches no context field and so needs no context lock.
    u64 ctx_time = event->shadow_ctx_time + *now;
    *enabled = ctx_time - event->tstamp_enabled;
    *running = ctx_time - event->tstamp_running;
}

void event_read_local(struct perf_event *event)
{
    // Must run on the CPU where the event counts. An event that is not ACTIVE has no running
    // counter, and its count stands.
    if (event->state == PERF_EVENT_STATE_ACTIVE)
        event->pmu->read(event);
}

} // namespace perf

using namespace perf;

namespace {

// ---- Installation and removal ------------------------------------------------

extern "C" {
static void add_event_to_ctx(struct perf_event *event, struct perf_event_context *ctx)
{
    u64 tstamp = event_time(event);
    list_add_event(event, ctx);
    group_attach(event);
    // Three equal stamps make both totals begin at zero. They are set after linking, but use the
    // time read before it.
    event->tstamp_enabled = tstamp;
    event->tstamp_running = tstamp;
    event->tstamp_stopped = tstamp;
}
} // extern "C"

// Runs on the target CPU with interrupts off. It takes the loaded task context and all CPU events
// off, links the new event and schedules everything in again, so that the order of priority also
// holds with the newcomer.
int __perf_install_in_context(void *info)
{
    auto *event = (struct perf_event *)info;
    struct perf_event_context *ctx = event->ctx;
    struct perf_cpu_context *cpuctx = this_cpu_context(ctx);
    struct perf_event_context *task_ctx = cpuctx->task_ctx;
    if (!task_ctx_is_here(ctx, cpuctx))
        return -EAGAIN;

    ctx_lock(cpuctx, task_ctx);
    perf_pmu_disable(cpuctx->ctx.pmu);
    if (task_ctx)
        task_ctx_sched_out(task_ctx);
    // The event's context is not loaded here yet, as with a running task that gets its first
    // event. The other context's lock is dropped first, so that two task contexts are not held
    // together.
    if (ctx->task && task_ctx != ctx) {
        if (task_ctx)
            raw_spin_unlock(&task_ctx->lock);
        raw_spin_lock(&ctx->lock);
        task_ctx = ctx;
    }
    // task_ctx_sched_out cleared this pointer. It has to name the context again, or the switch-out
    // hook would pass it over and leave its events on.
    if (task_ctx)
        cpuctx->task_ctx = task_ctx;
    cpu_ctx_sched_out(cpuctx, EVENT_ALL);
    // The stamps of the new event come from these clocks, so they are brought up to now first.
    update_times_for(ctx, event);
    add_event_to_ctx(event, ctx);
    event_sched_in_all(cpuctx, task_ctx);
    perf_pmu_enable(cpuctx->ctx.pmu);
    ctx_unlock(cpuctx, task_ctx);
    return 0;
}

extern "C" {
// Context mutex held.
static void perf_install_in_context(struct perf_event_context *ctx, struct perf_event *event, int cpu)
{
    // Set before the call, because the remote function finds the context through the event.
    event->ctx = ctx;
    if (event->cpu != -1)
        event->cpu = cpu;
    if (!ctx->task) {
        // The CPU is not online, so nothing of the context runs and its lock is enough. The event
        // waits in the context's lists.
        if (cpu_function_call(cpu, __perf_install_in_context, event)) {
            raw_spin_guard_irqsave g(&ctx->lock);
            add_event_to_ctx(event, ctx);
        }
        return;
    }
    // A running task gets the event through a call to its CPU. For one that does not run, the
    // event is linked here under the lock and comes on at the next switch-in.
    for (;;) {
        if (!task_function_call(READ_ONCE(ctx->task), __perf_install_in_context, event))
            return;
        raw_spin_lock_irq(&ctx->lock);
        // The task came in meanwhile: the call must go where it runs.
        if (ctx->is_active) {
            raw_spin_unlock_irq(&ctx->lock);
            continue;
        }
        add_event_to_ctx(event, ctx);
        raw_spin_unlock_irq(&ctx->lock);
        return;
    }
}
} // extern "C"

struct remove_info {
    struct perf_event *event;
    // True breaks the event out of its group. False keeps the group together, as when a PMU's
    // events move to another CPU.
    bool detach_group;
};

int __perf_remove_from_context(void *info)
{
    auto *re = (struct remove_info *)info;
    struct perf_event *event = re->event;
    struct perf_event_context *ctx = event->ctx;
    struct perf_cpu_context *cpuctx = this_cpu_context(ctx);
    if (!task_ctx_is_here(ctx, cpuctx))
        return -EAGAIN;
    raw_spin_lock(&ctx->lock);
    event_sched_out(event, cpuctx, ctx);
    // Detached before it is unlinked: the siblings take the leader's place on the group list,
    // which works only while the leader is still on it.
    if (re->detach_group)
        group_detach(event);
    list_del_event(event, ctx);
    // The switch hooks pass over an empty context, so it has to be unloaded here. Otherwise
    // task_ctx would still name it after the task has left the CPU.
    if (!ctx->nr_events && cpuctx->task_ctx == ctx) {
        ctx->is_active = 0;
        cpuctx->task_ctx = nullptr;
    }
    raw_spin_unlock(&ctx->lock);
    return 0;
}

extern "C" {
// Context mutex held.
static void perf_remove_from_context(struct perf_event *event, bool detach_group)
{
    struct perf_event_context *ctx = event->ctx;
    struct remove_info re = { event, detach_group };
    if (!ctx->task) {
        // detach_group travels in re, so the remote path and the local one below end in the same
        // state.
        if (cpu_function_call(event->cpu, __perf_remove_from_context, &re)) {
            // Offline CPU: nothing of the context runs there.
            raw_spin_guard_irqsave g(&ctx->lock);
            if (detach_group)
                group_detach(event);
            list_del_event(event, ctx);
        }
        return;
    }
    for (;;) {
        if (!task_function_call(READ_ONCE(ctx->task), __perf_remove_from_context, &re))
            return;
        raw_spin_lock_irq(&ctx->lock);
        // The context came in after the call failed. Its events can now be taken off the PMU only
        // on that CPU, so the call is made again.
        if (ctx->is_active) {
            raw_spin_unlock_irq(&ctx->lock);
            continue;
        }
        if (detach_group)
            group_detach(event);
        list_del_event(event, ctx);
        raw_spin_unlock_irq(&ctx->lock);
        return;
    }
}
} // extern "C"

// ---- Enable, disable --------------------------------------------------------

int __perf_event_enable(void *info)
{
    auto *event = (struct perf_event *)info;
    struct perf_event_context *ctx = event->ctx;
    struct perf_event *leader = event->group_leader;
    struct perf_cpu_context *cpuctx = this_cpu_context(ctx);
    // The error sends perf_event_enable back to look at the context under its lock, and makes
    // event_enable_local mark the event by hand.
    if (!ctx->is_active || !task_ctx_is_here(ctx, cpuctx))
        return -EINVAL;
    raw_spin_lock(&ctx->lock);
    update_times_for(ctx, event);
    if (event->state >= PERF_EVENT_STATE_INACTIVE)
        goto unlock;
    mark_enabled(event);
    if (!filter_match(event)) {
        // The event's group does not run here now, so its enabled time must wait for
        // cgroup_mark_enabled.
        cgroup_defer_enabled(event);
        goto unlock;
    }
    // A member goes on only beside an active leader. It is marked enabled by now and will come on
    // together with the group.
    if (leader != event && leader->state != PERF_EVENT_STATE_ACTIVE)
        goto unlock;
    {
        int err;
        if (!group_can_go_on(event, cpuctx, true))
            err = -EEXIST;
        else if (event == leader)
            err = group_sched_in(event, cpuctx, ctx);
        else
            err = event_sched_in(event, cpuctx, ctx);
        // A member that does not fit takes the whole group off, since a group counts together or
        // not at all, and the rotation timer gives it another turn. A pinned group goes to ERROR
        // instead of waiting.
        if (err) {
            if (leader != event) {
                group_sched_out(leader, cpuctx, ctx);
                rotation_timer_restart(cpuctx);
            }
            if (leader->attr.pinned) {
                update_group_times(leader);
                leader->state = PERF_EVENT_STATE_ERROR;
            }
        }
    }
unlock:
    raw_spin_unlock(&ctx->lock);
    return 0;
}

extern "C" {
static int __perf_event_disable(void *info)
{
    auto *event = (struct perf_event *)info;
    struct perf_event_context *ctx = event->ctx;
    struct perf_cpu_context *cpuctx = this_cpu_context(ctx);
    // The task has left this CPU; perf_event_disable then settles the matter under the lock.
    if (ctx->task && cpuctx->task_ctx != ctx)
        return -EINVAL;
    raw_spin_lock(&ctx->lock);
    if (event->state >= PERF_EVENT_STATE_INACTIVE) {
        update_times_for(ctx, event);
        // Done before the state becomes OFF, after which the totals no longer move.
        update_group_times(event);
        // Disabling a leader stops its whole group. The siblings fall back to INACTIVE and stay
        // there, because the passes over the group lists skip a leader that is off.
        if (event == event->group_leader)
            group_sched_out(event, cpuctx, ctx);
        else
            event_sched_out(event, cpuctx, ctx);
        event->state = PERF_EVENT_STATE_OFF;
    }
    raw_spin_unlock(&ctx->lock);
    return 0;
}
} // extern "C"

} // namespace

// From the event's own CPU (the deferred work of an overflow).
void perf::event_disable_local(struct perf_event *event)
{
    __perf_event_disable(event);
}

// The current task's context, interrupts off: a context that is not in
// takes the event when it comes in.
void perf::event_enable_local(struct perf_event *event)
{
    if (!__perf_event_enable(event))
        return;
    struct perf_event_context *ctx = event->ctx;
    raw_spin_lock(&ctx->lock);
    // Marking is enough here: the context is not loaded, so its next switch-in considers the
    // event.
    if (event->state < PERF_EVENT_STATE_INACTIVE)
        mark_enabled(event);
    raw_spin_unlock(&ctx->lock);
}

extern "C" {

void perf_event_enable(struct perf_event *event)
{
    struct perf_event_context *ctx = event->ctx;
    struct task_struct *task = ctx->task;
    if (!task) {
        cpu_function_call(event->cpu, __perf_event_enable, event);
        return;
    }
    raw_spin_lock_irq(&ctx->lock);
    if (event->state >= PERF_EVENT_STATE_INACTIVE)
        goto out;
    // Enabling is the way out of ERROR for a pinned group. As OFF it passes the state tests below.
    if (event->state == PERF_EVENT_STATE_ERROR)
        event->state = PERF_EVENT_STATE_OFF;
    for (;;) {
        // The context is out and cannot come in while its lock is held, so marking the event
        // suffices; the next switch-in puts it on.
        if (!ctx->is_active) {
            mark_enabled(event);
            goto out;
        }
        raw_spin_unlock_irq(&ctx->lock);
        if (!task_function_call(task, __perf_event_enable, event))
            return;
        raw_spin_lock_irq(&ctx->lock);
        // Another round is worth it only while the context is in and the event is still off.
        // Otherwise the work is done already or can be finished under this lock.
        if (!(ctx->is_active && event->state == PERF_EVENT_STATE_OFF))
            break;
        // A switch may have traded the context to another task, which the next call has to be sent
        // to.
        task = ctx->task;
    }
    // Under the lock the context cannot come in: it is not active now.
    if (event->state == PERF_EVENT_STATE_OFF)
        mark_enabled(event);
out:
    raw_spin_unlock_irq(&ctx->lock);
}
EXPORT_SYMBOL_GPL(perf_event_enable);

void perf_event_disable(struct perf_event *event)
{
    struct perf_event_context *ctx = event->ctx;
    struct task_struct *task = ctx->task;
    if (!task) {
        // The CPU is not online, so the event is not counting anywhere; the totals are settled and
        // the state is set from here.
        if (cpu_function_call(event->cpu, __perf_event_disable, event)) {
            raw_spin_guard_irqsave g(&ctx->lock);
            if (event->state == PERF_EVENT_STATE_INACTIVE) {
                update_group_times(event);
                event->state = PERF_EVENT_STATE_OFF;
            }
        }
        return;
    }
    for (;;) {
        if (!task_function_call(task, __perf_event_disable, event))
            return;
        raw_spin_lock_irq(&ctx->lock);
        // Still counting: the task came in after the call failed, or the context now belongs to
        // another task. The owner is read again and the call repeated.
        if (event->state == PERF_EVENT_STATE_ACTIVE) {
            raw_spin_unlock_irq(&ctx->lock);
            task = ctx->task;
            continue;
        }
        if (event->state == PERF_EVENT_STATE_INACTIVE) {
            update_group_times(event);
            event->state = PERF_EVENT_STATE_OFF;
        }
        raw_spin_unlock_irq(&ctx->lock);
        return;
    }
}
EXPORT_SYMBOL_GPL(perf_event_disable);

// ---- Context switch and tick -------------------------------------------------

} // extern "C"

namespace {

// Both context locks held. Copies of one parent context taken at the same
// generation hold the same events, so either task may run either copy.
bool context_equiv(struct perf_event_context *ctx1, struct perf_event_context *ctx2)
{
    // A pinned context has to stay with its task, because the holder of the pin works on it
    // outside the lock.
    if (ctx1->pin_count || ctx2->pin_count)
        return false;
    // Here ctx1 is the origin and ctx2 its clone; the next test is the reverse, and the last one
    // covers two clones of one origin. Two clones taken at generation 7 match each other even
    // after the origin has moved on to 8.
    if (ctx1 == ctx2->parent_ctx && ctx1->generation == ctx2->parent_gen)
        return true;
    if (ctx1->parent_ctx == ctx2 && ctx1->parent_gen == ctx2->generation)
        return true;
    return ctx1->parent_ctx && ctx1->parent_ctx == ctx2->parent_ctx &&
           ctx1->parent_gen == ctx2->parent_gen;
}

// Gives the event these totals and moves its time stamps so that later
// updates go on from them rather than from its old ones.
void set_event_times(struct perf_event *event, u64 enabled, u64 running)
{
    event->total_time_enabled = enabled;
    event->total_time_running = running;
    u64 end = event->ctx->is_active ? event_time(event) : event->tstamp_stopped;
    // The stamp is worked back from the total: at time 500 with 80 enabled it becomes 420, and
    // later updates go on from 80.
    event->tstamp_enabled = end - enabled;
    end = event->state == PERF_EVENT_STATE_ACTIVE ? event_time(event) : event->tstamp_stopped;
    event->tstamp_running = end - running;
}

void sync_stat_pair(struct perf_event *event, struct perf_event *next_event)
{
    // The count and both sets of totals are made current before they change sides. Just event can
    // be on the PMU here, so next_event needs no read.
    event_read_local(event);
    update_event_times(event);
    update_event_times(next_event);
    s64 count = atomic64_read(&event->count);
    atomic64_set(&event->count, atomic64_read(&next_event->count));
    atomic64_set(&next_event->count, count);
    u64 enabled = event->total_time_enabled, running = event->total_time_running;
    set_event_times(event, next_event->total_time_enabled, next_event->total_time_running);
    set_event_times(next_event, enabled, running);
    perf_event_update_userpage(event);
    perf_event_update_userpage(next_event);
}

struct perf_event *copy_of(struct perf_event_context *ctx, struct perf_event *parent)
{
    struct perf_event *event;
    list_for_each_entry(event, &ctx->event_list, event_entry)
        if (event->parent == parent)
            return event;
    return nullptr;
}

// Both context locks held, ctx scheduled in here: the tasks traded
// contexts, and inherit_stat counts and times stay with their tasks.
void sync_stat(struct perf_event_context *ctx, struct perf_event_context *next_ctx)
{
    // nr_stat counts the events with inherit_stat. Without one there is nothing that has to stay
    // with the tasks.
    if (!ctx->nr_stat)
        return;
    // update_event_times below measures against the context's clock, which must be at now first.
    update_context_time(ctx);
    struct list_head *a = ctx->event_list.next, *b = next_ctx->event_list.next;
    for (; a != &ctx->event_list && b != &next_ctx->event_list; a = a->next, b = b->next) {
        auto *event = list_entry(a, struct perf_event, event_entry);
        auto *next_event = list_entry(b, struct perf_event, event_entry);
        if (!event->attr.inherit_stat)
            continue;
        // Equal sets, but copies made from a copy whose groups had rotated
        // come in another order.
        if (next_event->parent != event->parent)
            next_event = copy_of(next_ctx, event->parent);
        if (next_event)
            sync_stat_pair(event, next_event);
    }
}

// The two tasks trade equivalent contexts instead of scheduling one out and
// the other in. Interrupts off, ctx scheduled in here. Out of line: the
// switch hooks stay short for the many tasks without clones.
noinline bool swap_equivalent_contexts(struct task_struct *task, struct task_struct *next, int ctxn,
                              struct perf_event_context *ctx)
{
    struct perf_event_context *next_ctx = READ_ONCE(next->perf_event_ctxp[ctxn]);
    if (!next_ctx)
        return false;
    // A first look without locks, so that unrelated contexts do not pay for two of them.
    // context_equiv decides once both are held.
    struct perf_event_context *parent = READ_ONCE(ctx->parent_ctx);
    struct perf_event_context *next_parent = READ_ONCE(next_ctx->parent_ctx);
    if (!parent || !next_parent)
        return false;
    if (next_parent != ctx && parent != next_ctx && next_parent != parent)
        return false;
    // Only this CPU locks both: next runs nowhere, so no other CPU switches
    // away from it, and nobody else takes two task contexts.
    bool swapped = false;
    raw_spin_lock(&ctx->lock);
    raw_spin_lock(&next_ctx->lock);
    if (context_equiv(ctx, next_ctx)) {
        // The contexts change owners instead of places: the one loaded here becomes next's, and
        // its counters run on. Each task is still named by one context, so the references on the
        // tasks stay balanced.
        WRITE_ONCE(ctx->task, next);
        WRITE_ONCE(next_ctx->task, task);
        // lock_task_context reads this pointer again once it has the lock, and starts over if a
        // trade came in between.
        rcu_assign_pointer(task->perf_event_ctxp[ctxn], next_ctx);
        rcu_assign_pointer(next->perf_event_ctxp[ctxn], ctx);
        sync_stat(ctx, next_ctx);
        swapped = true;
    }
    raw_spin_unlock(&next_ctx->lock);
    raw_spin_unlock(&ctx->lock);
    return swapped;
}

// Interrupts off. The stack of branches holds the last task's branches:
// CPU-wide events must not see them as the next task's.
void branch_stack_sched_in()
{
    rcu_read_lock();
    struct pmu *pmu;
    list_for_each_entry_rcu(pmu, &pmus, entry) {
        struct perf_cpu_context *cpuctx = this_cpu_ptr(pmu->pmu_cpu_context);
        // PMUs without such events on this CPU, or without a flush hook, are left running.
        if (!cpuctx->ctx.nr_branch_stack || !pmu->flush_branch_stack)
            continue;
        ctx_lock(cpuctx, cpuctx->task_ctx);
        perf_pmu_disable(pmu);
        pmu->flush_branch_stack();
        perf_pmu_enable(pmu);
        ctx_unlock(cpuctx, cpuctx->task_ctx);
    }
    rcu_read_unlock();
}

} // namespace

extern "C" {

void __perf_event_task_sched_out(struct task_struct *task, struct task_struct *next)
{
    for (int ctxn = 0; ctxn < perf_nr_task_contexts; ctxn++) {
        struct perf_event_context *ctx = task->perf_event_ctxp[ctxn];
        // An empty context is never scheduled in, and its PMU may be gone.
        if (likely(!ctx) || !ctx->nr_events)
            continue;
        struct perf_cpu_context *cpuctx = this_cpu_context(ctx);
        if (cpuctx->task_ctx != ctx)
            continue;
        // The swapped context stays scheduled in, now as next's.
        if (ctx->parent_ctx && swap_equivalent_contexts(task, next, ctxn, ctx))
            continue;
        raw_spin_lock(&ctx->lock);
        // Just the task's events leave. Those of the CPU context go on counting across the switch.
        ctx_sched_out(ctx, cpuctx, EVENT_ALL);
        cpuctx->task_ctx = nullptr;
        raw_spin_unlock(&ctx->lock);
    }
    // When both tasks are in the same group, its events run on through the switch.
    if (atomic_read(this_cpu_ptr(&perf_cgroup_events)) &&
        cgroup_of_task(task) != cgroup_of_task(next))
        perf_cgroup_switch(task, PERF_CGROUP_SWOUT);
}

void __perf_event_task_sched_in(struct task_struct *prev, struct task_struct *task)
{
    // Judged by the group the CPU has, not by prev's: a task that moved or
    // exited before its move reached the CPU left its old group on.
    if (atomic_read(this_cpu_ptr(&perf_cgroup_events)))
        perf_cgroup_switch(task, PERF_CGROUP_SWIN);
    for (int ctxn = 0; ctxn < perf_nr_task_contexts; ctxn++) {
        struct perf_event_context *ctx = task->perf_event_ctxp[ctxn];
        if (likely(!ctx) || !ctx->nr_events)
            continue;
        struct perf_cpu_context *cpuctx = this_cpu_context(ctx);
        // The switch-out hook traded this context in, so it is loaded already.
        if (cpuctx->task_ctx == ctx)
            continue;
        ctx_lock(cpuctx, ctx);
        perf_pmu_disable(ctx->pmu);
        // The task's pinned groups rank above the CPU's flexible ones, which therefore come off
        // and compete again below.
        cpu_ctx_sched_out(cpuctx, EVENT_FLEXIBLE);
        // Tested again under the lock, as the context may have lost its last event since the first
        // look.
        if (ctx->nr_events)
            cpuctx->task_ctx = ctx;
        event_sched_in_all(cpuctx, cpuctx->task_ctx);
        perf_pmu_enable(ctx->pmu);
        ctx_unlock(cpuctx, ctx);
        // The CPU context may have no events of its own, but the tick has to reach the task's
        // events through it.
        rotate_start(ctx->pmu);
    }
    if (atomic_read(this_cpu_ptr(&perf_branch_stack_events)) && prev != task)
        branch_stack_sched_in();
}

void perf_cgroup_switch(struct task_struct *task, int mode)
{
    unsigned long flags;
    local_irq_save(flags);
    rcu_read_lock();
    struct perf_cgroup *to = cgroup_of_task(task);
    struct pmu *pmu;
    list_for_each_entry_rcu(pmu, &pmus, entry) {
        struct perf_cpu_context *cpuctx = this_cpu_ptr(pmu->pmu_cpu_context);
        // A CPU context can be shared between PMUs. Only the one named in unique_pmu handles it,
        // so that it is not switched twice in one walk.
        if (cpuctx->unique_pmu != pmu || !cpuctx->ctx.nr_cgroups)
            continue;
        // The in-half finds the group already there when nothing moved.
        if (mode == PERF_CGROUP_SWIN && cpuctx->cgrp == to)
            continue;
        ctx_lock(cpuctx, cpuctx->task_ctx);
        perf_pmu_disable(cpuctx->ctx.pmu);
        // A group left behind: a task moved group or exited before its
        // move reached the CPU, or between the two hooks.
        if ((mode & PERF_CGROUP_SWOUT) || cpuctx->cgrp) {
            // The events come off while cgrp still names the old group, because its time is
            // settled through cgrp.
            cpu_ctx_sched_out(cpuctx, EVENT_ALL);
            cpuctx->cgrp = nullptr;
        }
        if (mode & PERF_CGROUP_SWIN) {
            // Set before anything comes in: cgroup_set_timestamp starts this group's clock, and
            // filter_match admits events by it.
            cpuctx->cgrp = to;
            cpu_ctx_sched_in(cpuctx, EVENT_ALL);
        }
        perf_pmu_enable(cpuctx->ctx.pmu);
        ctx_unlock(cpuctx, cpuctx->task_ctx);
    }
    rcu_read_unlock();
    local_irq_restore(flags);
}

} // extern "C"

namespace perf {

// The period that gives sample_freq samples per second when `count` events
// took `nsec`, without 128-bit arithmetic: low bits are shed until both
// products fit.
u64 calc_period(u64 nsec, u64 count, u64 freq)
{
    auto fls64 = [](u64 x) { return x ? 64 - __builtin_clzll(x) : 0; };
    u64 sec = NSEC_PER_SEC;
    // Lengths in bits. Two factors whose lengths add up to 64 or less have a product that fits a
    // u64. NSEC_PER_SEC takes 30 bits.
    int count_fls = fls64(count), nsec_fls = fls64(nsec), freq_fls = fls64(freq), sec_fls = 30;
    auto reduce = [](u64 &a, int &af, u64 &b, int &bf) {   // halve the longer, b on a tie
        if (af > bf) { a >>= 1; af--; } else { b >>= 1; bf--; }
    };
    // Both products are too long: one bit goes from each side, which halves dividend and divisor
    // alike and keeps the quotient about the same.
    while (count_fls + sec_fls > 64 && nsec_fls + freq_fls > 64) {
        reduce(nsec, nsec_fls, freq, freq_fls);
        reduce(sec, sec_fls, count, count_fls);
    }
    u64 dividend, divisor;
    if (count_fls + sec_fls > 64) {
        // The divisor fits by now. Each further bit taken from the dividend's factors is matched
        // by halving the finished divisor.
        divisor = nsec * freq;
        while (count_fls + sec_fls > 64) {
            reduce(count, count_fls, sec, sec_fls);
            divisor >>= 1;
        }
        dividend = count * sec;
    } else {
        dividend = count * sec;
        // The mirror case: the dividend is final, and it is halved for each bit taken from the
        // divisor's factors.
        while (nsec_fls + freq_fls > 64) {
            reduce(nsec, nsec_fls, freq, freq_fls);
            dividend >>= 1;
        }
        divisor = nsec * freq;
    }
    // The result is count * 1000000000 / (nsec * freq). 2000000 events in 10000000 ns at 1000 per
    // second give 200000, and no bits are shed on the way. A zero divisor hands back the dividend.
    return divisor ? dividend / divisor : dividend;
}

extern "C" void perf_adjust_period(struct perf_event *event, u64 nsec, u64 count, bool disable)
{
    struct hw_perf_event *hwc = &event->hw;
    u64 period = calc_period(nsec, count, event->attr.sample_freq);
    // Goes an eighth of the way to the computed period, so that one odd interval does not upset
    // it. From 1000 towards 1800 the step is 807 / 8 = 100, giving 1100; towards 200 it is -793 /
    // 8 = -99, giving 901.
    s64 delta = ((s64)(period - hwc->sample_period) + 7) / 8;
    u64 sample_period = hwc->sample_period + delta;
    // A period of 0 would mean an overflow without any event.
    if (!sample_period)
        sample_period = 1;
    hwc->sample_period = sample_period;
    // After a steep fall, more than eight new periods may still be left from the old one. They are
    // dropped rather than counted out, and the event starts on the new period.
    if (atomic64_read(&hwc->period_left) > 8 * (s64)sample_period) {
        // disable says that the counter still runs and has to stand still during the change.
        // adjust_freq_unthr_context has stopped it already and passes false.
        if (disable)
            event->pmu->stop(event, PERF_EF_UPDATE);
        atomic64_set(&hwc->period_left, 0);
        if (disable)
            event->pmu->start(event, PERF_EF_RELOAD);
    }
}

} // namespace perf

namespace {

void adjust_freq_unthr_context(struct perf_event_context *ctx, bool needs_unthr)
{
    // Nothing here samples by frequency and no event was throttled, so the lock and the walk are
    // saved.
    if (!(ctx->nr_freq || needs_unthr))
        return;
    raw_spin_lock(&ctx->lock);
    perf_pmu_disable(ctx->pmu);
    struct perf_event *event;
    list_for_each_entry(event, &ctx->event_list, event_entry) {
        if (event->state != PERF_EVENT_STATE_ACTIVE || !filter_match(event))
            continue;
        struct hw_perf_event *hwc = &event->hw;
        // MAX_INTERRUPTS marks a throttled event. A new tick gives it a new allowance and starts
        // it again.
        if (needs_unthr && hwc->interrupts == MAX_INTERRUPTS) {
            hwc->interrupts = 0;
            perf_log_throttle(event, 1);
            event->pmu->start(event, 0);
        }
        if (!event->attr.freq || !event->attr.sample_freq)
            continue;
        // Stopped with its count brought up to date, so that delta is what came in since the last
        // adjustment.
        event->pmu->stop(event, PERF_EF_UPDATE);
        u64 now = (u64)atomic64_read(&event->count);
        s64 delta = (s64)(now - hwc->freq_count_stamp);
        hwc->freq_count_stamp = now;
        // The interval is one tick, for instance 4000000 ns at 250 ticks per second. Without new
        // events the period stays as it is.
        if (delta > 0)
            perf_adjust_period(event, NSEC_PER_SEC / HZ, (u64)delta, false);
        event->pmu->start(event, delta > 0 ? PERF_EF_RELOAD : 0);
    }
    perf_pmu_enable(ctx->pmu);
    raw_spin_unlock(&ctx->lock);
}

} // namespace

extern "C" void perf_event_task_tick(void)
{
    WARN_ON(!irqs_disabled());
    // Read and cleared for the tick that begins now. If anything was throttled on this CPU, each
    // context below looks for events to start again.
    int throttled = __this_cpu_read(perf_throttled_count);
    __this_cpu_write(perf_throttled_count, 0);
    __this_cpu_inc(perf_throttled_seq);
    struct list_head *head = this_cpu_ptr(&rotation_list);
    // Ticks come before the start-up of the events.
    if (unlikely(!head->next))
        return;
    struct perf_cpu_context *cpuctx, *tmp;
    list_for_each_entry_safe(cpuctx, tmp, head, rotation_list) {
        adjust_freq_unthr_context(&cpuctx->ctx, throttled);
        if (cpuctx->task_ctx)
            adjust_freq_unthr_context(cpuctx->task_ctx, throttled);
        // The tick itself takes contexts without events off the list, hence the form of the walk
        // that allows removal.
        if (!cpuctx->ctx.nr_events && !(cpuctx->task_ctx && cpuctx->task_ctx->nr_events))
            list_del_init(&cpuctx->rotation_list);
    }
}

extern "C" void perf_cpu_hrtimer_cancel(int cpu)
{
    if (WARN_ON(cpu != smp_processor_id()))
        return;
    unsigned long flags;
    local_irq_save(flags);
    rcu_read_lock();
    struct pmu *pmu;
    list_for_each_entry_rcu(pmu, &pmus, entry) {
        struct perf_cpu_context *cpuctx = this_cpu_ptr(pmu->pmu_cpu_context);
        // Contexts of the software class have no timer set up, see rotation_init.
        if (pmu->task_ctx_nr == perf_sw_context)
            continue;
        // Does not wait for a running handler, and need not: the timers are pinned, and interrupts
        // are off on this CPU.
        hrtimer_try_to_cancel(&cpuctx->hrtimer);
    }
    rcu_read_unlock();
    local_irq_restore(flags);
}

// ---- Contexts ----------------------------------------------------------------

namespace {

void init_context(struct perf_event_context *ctx)
{
    raw_spin_lock_init(&ctx->lock);
    mutex_init(&ctx->mutex);
    INIT_LIST_HEAD(&ctx->pinned_groups);
    INIT_LIST_HEAD(&ctx->flexible_groups);
    INIT_LIST_HEAD(&ctx->event_list);
    // The first reference belongs to whoever set the context up. For a task context it passes to
    // the pointer in the task.
    atomic_set(&ctx->refcount, 1);
}

struct perf_event_context *alloc_context(struct pmu *pmu, struct task_struct *task)
{
    auto *ctx = (struct perf_event_context *)kzalloc(sizeof(struct perf_event_context), GFP_KERNEL);
    if (!ctx)
        return nullptr;
    init_context(ctx);
    if (task) {
        ctx->task = task;
        // The context holds its task until put_ctx drops the last reference.
        get_task_struct(task);
    }
    ctx->pmu = pmu;
    ctx->type = task ? task_context : cpu_context;
    return ctx;
}

// The task's context of class ctxn, locked and referenced, interrupts
// saved in *flags; null when it has none.
struct perf_event_context *lock_task_context(struct task_struct *task, int ctxn,
                                             unsigned long *flags)
{
    for (;;) {
        local_irq_save(*flags);
        rcu_read_lock();
        struct perf_event_context *ctx = rcu_dereference(task->perf_event_ctxp[ctxn]);
        if (ctx) {
            raw_spin_lock(&ctx->lock);
            // A switch may have traded the context away before its lock was taken. The lock of the
            // wrong context protects nothing, so the lookup starts over.
            if (ctx != rcu_dereference(task->perf_event_ctxp[ctxn])) {
                raw_spin_unlock(&ctx->lock);
                rcu_read_unlock();
                local_irq_restore(*flags);
                continue;
            }
            // A count at zero means the context is on its way to be freed, and the task is treated
            // as having none.
            if (!atomic_inc_not_zero(&ctx->refcount)) {
                raw_spin_unlock(&ctx->lock);
                ctx = nullptr;
            }
        }
        rcu_read_unlock();
        if (!ctx)
            local_irq_restore(*flags);
        return ctx;
    }
}

struct perf_event_context *pin_task_context(struct task_struct *task, int ctxn)
{
    unsigned long flags;
    struct perf_event_context *ctx = lock_task_context(task, ctxn, &flags);
    if (ctx) {
        // context_equiv refuses a pinned context, so this one stays with its task until
        // unpin_context. The reference from lock_task_context passes to the caller as well.
        ++ctx->pin_count;
        raw_spin_unlock_irqrestore(&ctx->lock, flags);
    }
    return ctx;
}

void unpin_context(struct perf_event_context *ctx)
{
    raw_spin_guard_irqsave g(&ctx->lock);
    --ctx->pin_count;
}

extern "C" {
static struct perf_event_context *find_get_context(struct pmu *pmu, struct task_struct *task, int cpu)
{
    if (!task) {
        // A CPU-wide event sees all tasks of the CPU, so with the setting above 0 the caller needs
        // CAP_SYS_ADMIN.
        if (sysctl_perf_event_paranoid > 0 && !capable(CAP_SYS_ADMIN))
            return (struct perf_event_context *)ERR_PTR(-EACCES);
        if (!cpu_online(cpu))
            return (struct perf_event_context *)ERR_PTR(-ENODEV);
        struct perf_event_context *ctx = &cpu_ctx_of(pmu, cpu)->ctx;
        // Referenced and pinned like a task's context, so that callers can let go of either kind
        // in the same way.
        get_ctx(ctx);
        raw_spin_guard_irqsave g(&ctx->lock);
        ++ctx->pin_count;
        return ctx;
    }
    int ctxn = pmu->task_ctx_nr;
    // A PMU with a negative class cannot follow single tasks.
    if (ctxn < 0)
        return (struct perf_event_context *)ERR_PTR(-EINVAL);
    for (;;) {
        unsigned long flags;
        struct perf_event_context *ctx = lock_task_context(task, ctxn, &flags);
        if (ctx) {
            // The caller is about to add an event, after which the context differs from its
            // clones. Cutting the tie now keeps switches from trading it away.
            struct perf_event_context *clone = unclone_ctx(ctx);
            // Its PMU may have gone while it was empty.
            if (!ctx->nr_events)
                ctx->pmu = pmu;
            ++ctx->pin_count;
            raw_spin_unlock_irqrestore(&ctx->lock, flags);
            if (clone)
                put_ctx(clone);
            return ctx;
        }
        ctx = alloc_context(pmu, task);
        if (!ctx)
            return (struct perf_event_context *)ERR_PTR(-ENOMEM);
        int err = 0;
        mutex_lock(&task->perf_event_mutex);
        if (task->flags & PF_EXITING) {
            err = -ESRCH;
        } else if (task->perf_event_ctxp[ctxn]) {
            // Someone else gave the task a context first. The new one is dropped, and the next
            // round finds theirs.
            err = -EAGAIN;
        } else {
            // Two references from here on: one for the pointer in the task and one for the caller.
            get_ctx(ctx);
            ++ctx->pin_count;
            rcu_assign_pointer(task->perf_event_ctxp[ctxn], ctx);
        }
        mutex_unlock(&task->perf_event_mutex);
        if (!err)
            return ctx;
        put_ctx(ctx);
        if (err != -EAGAIN)
            return (struct perf_event_context *)ERR_PTR(err);
    }
}
} // extern "C"

// ---- Events -----------------------------------------------------------------

extern "C" {
static void account_event(struct perf_event *event)
{
    // Inherited copies live under the accounting of the event they were copied from.
    // unaccount_event passes over them too, which keeps the counts balanced.
    if (event->parent)
        return;
    // The key counts reasons for the switch hooks rather than events: a task event with branch
    // stacks raises it twice and later lowers it twice.
    if (event->attach_state & PERF_ATTACH_TASK)
        static_key_slow_inc(&perf_sched_events.key);
    if (has_branch_stack(event)) {
        static_key_slow_inc(&perf_sched_events.key);
        if (!(event->attach_state & PERF_ATTACH_TASK))
            atomic_inc(&per_cpu(perf_branch_stack_events, event->cpu));
    }
    if (event->cgrp) {
        atomic_inc(&per_cpu(perf_cgroup_events, event->cpu));
        static_key_slow_inc(&perf_sched_events.key);
    }
    if (event->attr.mmap || event->attr.mmap_data)
        atomic_inc(&nr_mmap_events);
    if (event->attr.comm)
        atomic_inc(&nr_comm_events);
    if (event->attr.task)
        atomic_inc(&nr_task_events);
    if (event->attr.freq)
        atomic_inc(&nr_freq_events);
}
} // extern "C"

void unaccount_event(struct perf_event *event)
{
    // Mirrors account_event test by test; a condition changed in one has to change in the other.
    // The key falls with the delay set in core_init, so that opening and closing events quickly
    // does not flip it each time.
    if (event->parent)
        return;
    if (event->attach_state & PERF_ATTACH_TASK)
        static_key_slow_dec_deferred(&perf_sched_events);
    if (has_branch_stack(event)) {
        static_key_slow_dec_deferred(&perf_sched_events);
        if (!(event->attach_state & PERF_ATTACH_TASK))
            atomic_dec(&per_cpu(perf_branch_stack_events, event->cpu));
    }
    if (event->cgrp) {
        atomic_dec(&per_cpu(perf_cgroup_events, event->cpu));
        static_key_slow_dec_deferred(&perf_sched_events);
    }
    if (event->attr.mmap || event->attr.mmap_data)
        atomic_dec(&nr_mmap_events);
    if (event->attr.comm)
        atomic_dec(&nr_comm_events);
    if (event->attr.task)
        atomic_dec(&nr_task_events);
    if (event->attr.freq)
        atomic_dec(&nr_freq_events);
}

// The per-CPU part of account_event for a CPU event moving between CPUs.
void move_cpu_accounting(struct perf_event *event, int from, int to)
{
    if (event->parent)
        return;
    if (has_branch_stack(event) && !(event->attach_state & PERF_ATTACH_TASK)) {
        atomic_dec(&per_cpu(perf_branch_stack_events, from));
        atomic_inc(&per_cpu(perf_branch_stack_events, to));
    }
    if (event->cgrp) {
        atomic_dec(&per_cpu(perf_cgroup_events, from));
        atomic_inc(&per_cpu(perf_cgroup_events, to));
    }
}

void free_event_rcu(struct callback_head *head)
{
    auto *event = container_of(head, struct perf_event, callback_head);
    // The namespace is held as long as readers under RCU may still use the event.
    if (event->ns)
        put_pid_ns(event->ns);
    kfree(event);
}

// The event is in no context list any more.
void free_event(struct perf_event *event)
{
    // Waits for work that is still pending on the event, since its handler uses memory that is
    // given up below.
    irq_work_sync(&event->pending);
    unaccount_event(event);
    if (event->rb) {
        mutex_guard g(&event->mmap_mutex);
        // Read again under the mutex, because the test outside it may be out of date.
        struct perf_ring_buffer *rb = event->rb;
        if (rb) {
            rcu_assign_pointer(event->rb, nullptr);
            ring_buffer_detach(event, rb);
            ring_buffer_put(rb);
        }
    }
    cgroup_put(event);
    // Copies took no hold on the callchain buffers in perf_event_alloc, so they give none back.
    if (!event->parent && (event->attr.sample_type & PERF_SAMPLE_CALLCHAIN))
        put_callchain_buffers();
    if (event->destroy)
        event->destroy(event);
    // The reference held for the event since it got its context. An event that failed before that
    // point has no context yet.
    if (event->ctx)
        put_ctx(event->ctx);
    call_rcu(&event->callback_head, free_event_rcu);
}

extern "C" {
static struct perf_event *perf_event_alloc(struct perf_event_attr *attr, int cpu,
                                    struct task_struct *task, struct perf_event *group_leader,
                                    struct perf_event *parent_event,
                                    perf_overflow_handler_t overflow_handler, void *context)
{
    // -1 means any CPU and needs a task to follow. Compared as unsigned, other negative numbers
    // are out of range as well.
    if ((unsigned)cpu >= (unsigned)nr_cpu_ids && !(task && cpu == -1))
        return (struct perf_event *)ERR_PTR(-EINVAL);
    auto *event = (struct perf_event *)kzalloc(sizeof(struct perf_event), GFP_KERNEL);
    if (!event)
        return (struct perf_event *)ERR_PTR(-ENOMEM);
    // Without a leader the event leads a group of one.
    if (!group_leader)
        group_leader = event;
    // All list heads are made valid even if they stay unused, since later code runs list_empty and
    // list_del_init on them without asking.
    mutex_init(&event->child_mutex);
    INIT_LIST_HEAD(&event->child_list);
    INIT_LIST_HEAD(&event->group_entry);
    INIT_LIST_HEAD(&event->event_entry);
    INIT_LIST_HEAD(&event->sibling_list);
    INIT_LIST_HEAD(&event->rb_entry);
    INIT_LIST_HEAD(&event->active_entry);
    INIT_LIST_HEAD(&event->owner_entry);
    INIT_LIST_HEAD(&event->migrate_entry);
    init_waitqueue_head(&event->waitq);
    init_irq_work(&event->pending, pending_event);
    mutex_init(&event->mmap_mutex);
    // The creator's reference. Each inherited copy takes another one on the event it was copied
    // from.
    atomic_long_set(&event->refcount, 1);
    event->cpu = cpu;
    event->attr = *attr;
    event->group_leader = group_leader;
    event->pmu = nullptr;
    event->oncpu = -1;
    event->parent = parent_event;
    event->ns = get_pid_ns(task_active_pid_ns(current));
    event->id = (u64)atomic64_inc_return(&perf_event_id);
    event->state = PERF_EVENT_STATE_INACTIVE;
    if (task) {
        event->attach_state = PERF_ATTACH_TASK;
        if (attr->type == PERF_TYPE_TRACEPOINT)
            event->hw.tp_target = task;
        else if (attr->type == PERF_TYPE_BREAKPOINT)
            event->hw.bp_target = task;
    }
    // A copy reports to its parent's handler unless it was given one of its own.
    if (!overflow_handler && parent_event) {
        overflow_handler = parent_event->overflow_handler;
        context = parent_event->overflow_handler_context;
    }
    event->overflow_handler = overflow_handler;
    event->overflow_handler_context = context;
    if (attr->disabled)
        event->state = PERF_EVENT_STATE_OFF;

    struct hw_perf_event *hwc = &event->hw;
    hwc->sample_period = attr->sample_period;
    // The right period is not known yet. Starting from 1, perf_adjust_period works towards it from
    // what the event really counts.
    if (attr->freq && attr->sample_freq)
        hwc->sample_period = 1;
    hwc->last_period = hwc->sample_period;
    atomic64_set(&hwc->period_left, (s64)hwc->sample_period);

    long err = -EINVAL;
    struct pmu *pmu;
    if (attr->inherit && (attr->read_format & PERF_FORMAT_GROUP))
        goto err_ns;
    pmu = perf_init_event(event);
    if (IS_ERR(pmu)) {
        err = PTR_ERR(pmu);
        goto err_ns;
    }
    event->pmu = pmu;
    if (!event->parent && (event->attr.sample_type & PERF_SAMPLE_CALLCHAIN)) {
        err = get_callchain_buffers();
        if (err) {
            // The PMU has set the event up by now, so its teardown has to run before the memory
            // goes.
            if (event->destroy)
                event->destroy(event);
            goto err_ns;
        }
    }
    return event;
err_ns:
    put_pid_ns(event->ns);
    kfree(event);
    return (struct perf_event *)ERR_PTR(err);
}
} // extern "C"

void perf_remove_from_owner(struct perf_event *event)
{
    rcu_read_lock();
    // RCU keeps the task's memory in place between reading the pointer and taking the reference.
    struct task_struct *owner = READ_ONCE(event->owner);
    if (owner)
        get_task_struct(owner);
    rcu_read_unlock();
    if (!owner)
        return;
    mutex_lock(&owner->perf_event_mutex);
    // The owner's exit may have cleared it meanwhile, under this mutex.
    if (event->owner)
        list_del_init(&event->owner_entry);
    mutex_unlock(&owner->perf_event_mutex);
    put_task_struct(owner);
}

extern "C" {
static void put_event(struct perf_event *event)
{
    // Inherited copies hold references too, so an event outlives its descriptor until the last
    // copy has handed its counts back.
    if (atomic_dec_return(&event->refcount) != 0)
        return;
    perf_remove_from_owner(event);
    perf_event_release_kernel(event);
}
} // extern "C"

} // namespace

extern "C" int perf_event_release_kernel(struct perf_event *event)
{
    struct perf_event_context *ctx = event->ctx;
    // Just events that were opened, not inherited ones, come here, and find_get_context cut their
    // context off from its origin.
    WARN_ON_ONCE(ctx->parent_ctx);
    {
        mutex_guard g(&ctx->mutex);
        // The group is broken up, and the siblings live on as groups of their own.
        perf_remove_from_context(event, true);
    }
    free_event(event);
    return 0;
}
EXPORT_SYMBOL_GPL(perf_event_release_kernel);

extern "C" struct perf_event *perf_event_create_kernel_counter(struct perf_event_attr *attr,
                                                               int cpu,
                                                               struct task_struct *task,
                                                               perf_overflow_handler_t callback,
                                                               void *context)
{
    struct perf_event *event =
        perf_event_alloc(attr, cpu, task, nullptr, nullptr, callback, context);
    if (IS_ERR(event))
        return event;
    account_event(event);
    // The PMU may have moved a CPU event to the CPU that serves it.
    cpu = event->cpu;
    struct perf_event_context *ctx = find_get_context(event->pmu, task, cpu);
    if (IS_ERR(ctx)) {
        long err = PTR_ERR(ctx);
        // The event was accounted above, which the unaccounting in free_event balances.
        free_event(event);
        return (struct perf_event *)ERR_PTR(err);
    }
    {
        mutex_guard g(&ctx->mutex);
        perf_install_in_context(ctx, event, cpu);
        // The pin has kept the context with its task until the event was in it; from here on the
        // reference held by the event is enough.
        unpin_context(ctx);
    }
    return event;
}
EXPORT_SYMBOL_GPL(perf_event_create_kernel_counter);

// ---- Reading -----------------------------------------------------------------

namespace {

int __perf_event_read(void *info)
{
    auto *event = (struct perf_event *)info;
    struct perf_event_context *ctx = event->ctx;
    struct perf_cpu_context *cpuctx = this_cpu_context(ctx);
    // The task left this CPU: its context already saved the count.
    if (ctx->task && cpuctx->task_ctx != ctx)
        return 0;
    raw_spin_lock(&ctx->lock);
    if (ctx->is_active)
        update_times_for(ctx, event);
    update_event_times(event);
    event_read_local(event);
    raw_spin_unlock(&ctx->lock);
    return 0;
}

u64 perf_event_read(struct perf_event *event)
{
    if (event->state == PERF_EVENT_STATE_ACTIVE) {
        // Read without the lock and good as a hint only. It is -1 if the event has come off since
        // the state test, and the remote function checks once more that the context is loaded
        // there.
        int cpu = READ_ONCE(event->oncpu);
        if (cpu >= 0)
            smp_call_function_single(cpu, [](void *e) { __perf_event_read(e); }, event, 1);
    } else if (event->state == PERF_EVENT_STATE_INACTIVE) {
        struct perf_event_context *ctx = event->ctx;
        raw_spin_guard_irqsave g(&ctx->lock);
        // A context that is out has a clock that stands still, and update_event_times then works
        // from the stamps alone.
        if (ctx->is_active)
            update_context_time(ctx);
        update_event_times(event);
    }
    return event_count(event);
}

} // namespace

extern "C" u64 perf_event_read_value(struct perf_event *event, u64 *enabled, u64 *running)
{
    // Keeps copies from joining or leaving the list while it is summed up.
    mutex_guard g(&event->child_mutex);
    // The read comes first because it brings the two totals up to date. They are added to *enabled
    // and *running, so the caller must start both at 0.
    u64 total = perf_event_read(event);
    *enabled += event->total_time_enabled + (u64)atomic64_read(&event->child_total_time_enabled);
    *running += event->total_time_running + (u64)atomic64_read(&event->child_total_time_running);
    struct perf_event *child;
    list_for_each_entry(child, &event->child_list, child_list) {
        total += perf_event_read(child);
        *enabled += child->total_time_enabled;
        *running += child->total_time_running;
    }
    return total;
}
EXPORT_SYMBOL_GPL(perf_event_read_value);

namespace perf {

u64 event_read_fresh(struct perf_event *event) { return perf_event_read(event); }

// Fills `values` (room for max) as a read of the event returns it; the
// number of u64s, or -ENOSPC when a group grew past max meanwhile.
int read_values(struct perf_event *event, u64 *values, int max)
{
    u64 fmt = event->attr.read_format;
    u64 enabled = 0, running = 0;
    int n = 0;
    if (!(fmt & PERF_FORMAT_GROUP)) {
        values[n++] = perf_event_read_value(event, &enabled, &running);
        if (fmt & PERF_FORMAT_TOTAL_TIME_ENABLED)
            values[n++] = enabled;
        if (fmt & PERF_FORMAT_TOTAL_TIME_RUNNING)
            values[n++] = running;
        if (fmt & PERF_FORMAT_ID)
            values[n++] = event_id_primary(event);
        return n;
    }
    struct perf_event *leader = event->group_leader;
    mutex_guard g(&leader->ctx->mutex);
    // Room for the fullest format, whatever this one asks for: the number of events, two times,
    // then a value and an id for each event. A leader with two siblings needs 3 + 2 * 3 = 9.
    if (3 + 2 * (1 + leader->nr_siblings) > max)
        return -ENOSPC;
    u64 count = perf_event_read_value(leader, &enabled, &running);
    // A group read starts with its number of events, and the times follow once for the whole
    // group, taken from the leader.
    values[n++] = 1 + (u64)leader->nr_siblings;
    if (fmt & PERF_FORMAT_TOTAL_TIME_ENABLED)
        values[n++] = enabled;
    if (fmt & PERF_FORMAT_TOTAL_TIME_RUNNING)
        values[n++] = running;
    values[n++] = count;
    if (fmt & PERF_FORMAT_ID)
        values[n++] = event_id_primary(leader);
    struct perf_event *s;
    list_for_each_entry(s, &leader->sibling_list, group_entry) {
        // A sibling's times are not part of the result; the call merely needs somewhere to add
        // them.
        u64 e = 0, r = 0;
        values[n++] = perf_event_read_value(s, &e, &r);
        if (fmt & PERF_FORMAT_ID)
            values[n++] = event_id_primary(s);
    }
    return n;
}

} // namespace perf

// ---- A new period ------------------------------------------------------------------

namespace {

struct period_info {
    struct perf_event *event;
    // A frequency if the event samples by frequency, otherwise a period.
    u64 value;
};

// Context lock held; on the event's CPU when it is ACTIVE.
void apply_period_locked(struct perf_event *event, u64 value)
{
    if (event->attr.freq) {
        event->attr.sample_freq = value;
    } else {
        event->attr.sample_period = value;
        event->hw.sample_period = value;
    }
    // A running counter was loaded for the old period, so it has to be stopped, saved and loaded
    // again around the change.
    bool active = event->state == PERF_EVENT_STATE_ACTIVE;
    if (active) {
        perf_pmu_disable(event->pmu);
        event->pmu->stop(event, PERF_EF_UPDATE);
    }
    // Nothing of the old period is left over, so the next start begins a new one.
    atomic64_set(&event->hw.period_left, 0);
    if (active) {
        event->pmu->start(event, PERF_EF_RELOAD);
        perf_pmu_enable(event->pmu);
    }
}

int __perf_event_period(void *info)
{
    auto *pi = (struct period_info *)info;
    struct perf_event_context *ctx = pi->event->ctx;
    struct perf_cpu_context *cpuctx = this_cpu_context(ctx);
    if (ctx->task && cpuctx->task_ctx != ctx)
        return -EAGAIN;
    raw_spin_lock(&ctx->lock);
    apply_period_locked(pi->event, pi->value);
    raw_spin_unlock(&ctx->lock);
    return 0;
}

} // namespace

// The running counter restarts with the new period where it counts.
void perf::event_period(struct perf_event *event, u64 value)
{
    struct perf_event_context *ctx = event->ctx;
    struct period_info pi = { event, value };
    // A task's context that is out can be changed here under the lock; if it came in after the
    // failed call, the loop sends the call again. A CPU context gets past the call only when its
    // CPU is offline, and is finished in the first round.
    for (;;) {
        int ret = ctx->task ? task_function_call(ctx->task, __perf_event_period, &pi)
                            : cpu_function_call(event->cpu, __perf_event_period, &pi);
        if (!ret)
            return;
        raw_spin_guard_irqsave g(&ctx->lock);
        // Not running anywhere: nothing to restart.
        if (!ctx->is_active || !ctx->task) {
            apply_period_locked(event, value);
            return;
        }
    }
}

// ---- Moving and removing a CPU's events ------------------------------------------

namespace {

int exit_cpu_context(void *info)
{
    auto *ctx = (struct perf_event_context *)info;
    struct perf_cpu_context *cpuctx = this_cpu_context(ctx);
    // Taken off the tick's list first, as the context is about to lose all its events.
    list_del_init(&cpuctx->rotation_list);
    struct perf_event *event, *tmp;
    list_for_each_entry_safe(event, tmp, &ctx->event_list, event_entry) {
        // Groups stay whole: the events are stopped and unlinked, but remain until their
        // descriptors close. The later release finds them without PERF_ATTACH_CONTEXT and skips
        // the second unlinking.
        struct remove_info re = { event, false };
        __perf_remove_from_context(&re);
    }
    return 0;
}

extern "C" {
static int perf_cpu_notify(struct notifier_block *, unsigned long action, void *hcpu)
{
    // The same steps occur during suspend with this flag added and are handled alike.
    switch (action & ~CPU_TASKS_FROZEN) {
    // In this case the CPU is not online, and perf_event_exit_cpu works under the context lock. In
    // the next one the CPU still runs and removes the events itself.
    case CPU_UP_CANCELED:
    case CPU_DOWN_PREPARE:
        perf_event_exit_cpu((int)(unsigned long)hcpu);
        break;
    default:
        break;
    }
    return NOTIFY_OK;
}

static int perf_reboot(struct notifier_block *, unsigned long, void *)
{
    int cpu;
    for_each_online_cpu(cpu)
        perf_event_exit_cpu(cpu);
    return NOTIFY_OK;
}
} // extern "C"

struct notifier_block perf_cpu_nb = { perf_cpu_notify, nullptr, 0 };
// The lowest priority, so this runs at the end of the chain, after notifiers that may still use
// events.
struct notifier_block perf_reboot_nb = { perf_reboot, nullptr, INT_MIN };

} // namespace

extern "C" {

// The CPU goes away: its CPU contexts lose every event (they stay, off,
// until their descriptors close).
void perf_event_exit_cpu(int cpu)
{
    // Keeps PMUs from coming and going during the walk. The context mutexes nest inside it.
    mutex_guard g(&pmus_lock);
    struct pmu *pmu;
    list_for_each_entry(pmu, &pmus, entry) {
        struct perf_event_context *ctx = &cpu_ctx_of(pmu, cpu)->ctx;
        mutex_guard c(&ctx->mutex);
        if (cpu_function_call(cpu, exit_cpu_context, ctx)) {
            raw_spin_guard_irqsave l(&ctx->lock);
            struct perf_event *event, *tmp;
            list_for_each_entry_safe(event, tmp, &ctx->event_list, event_entry)
                list_del_event(event, ctx);
        }
    }
}

void perf_pmu_migrate_context(struct pmu *pmu, int src_cpu, int dst_cpu)
{
    struct perf_event_context *src_ctx = &cpu_ctx_of(pmu, src_cpu)->ctx;
    struct perf_event_context *dst_ctx = &cpu_ctx_of(pmu, dst_cpu)->ctx;
    LIST_HEAD(events);
    {
        mutex_guard g(&src_ctx->mutex);
        struct perf_event *event, *tmp;
        list_for_each_entry_safe(event, tmp, &src_ctx->event_list, event_entry) {
            // The groups stay whole while their members travel, so group_attach has nothing to do
            // at the other end.
            perf_remove_from_context(event, false);
            // This was the event's reference on its old context. The one on the new context is
            // taken after the install below.
            put_ctx(src_ctx);
            list_add(&event->migrate_entry, &events);
        }
    }
    // Output paths may still walk the old list.
    synchronize_rcu();
    mutex_guard g(&dst_ctx->mutex);
    struct perf_event *event, *tmp;
    list_for_each_entry_safe(event, tmp, &events, migrate_entry) {
        list_del_init(&event->migrate_entry);
        // list_del_event left the running events OFF, in which state they would not start on the
        // new CPU. An event in ERROR stays as it is.
        if (event->state >= PERF_EVENT_STATE_OFF)
            event->state = PERF_EVENT_STATE_INACTIVE;
        // Its CPU's counts go along, or the hooks of the old CPU keep
        // switching and freeing underflows the new one's.
        move_cpu_accounting(event, src_cpu, dst_cpu);
        perf_install_in_context(dst_ctx, event, dst_cpu);
        get_ctx(dst_ctx);
    }
}
EXPORT_SYMBOL_GPL(perf_pmu_migrate_context);

} // extern "C"

// ---- Inheritance and exit ------------------------------------------------------

namespace {

struct perf_event *inherit_event(struct perf_event *parent_event, struct task_struct *child,
                                 struct perf_event *group_leader,
                                 struct perf_event_context *child_ctx)
{
    // A copy of a copy is tied to the original event, so counts come back to one place in a single
    // step, however deep the forks go.
    if (parent_event->parent)
        parent_event = parent_event->parent;
    struct perf_event *child_event = perf_event_alloc(&parent_event->attr, parent_event->cpu,
                                                      child, group_leader, parent_event,
                                                      nullptr, nullptr);
    if (IS_ERR(child_event))
        return child_event;
    // The parent is on its way out: the child simply does not get it.
    if (!atomic_inc_not_zero(&parent_event->refcount)) {
        if (child_event->destroy)
            child_event->destroy(child_event);
        put_pid_ns(child_event->ns);
        kfree(child_event);
        return nullptr;
    }
    // The reference that belongs to the new event; free_event drops it.
    get_ctx(child_ctx);
    // ERROR is not passed on: the copy of a pinned event that failed to fit starts as OFF.
    child_event->state = parent_event->state >= PERF_EVENT_STATE_INACTIVE
                             ? PERF_EVENT_STATE_INACTIVE : PERF_EVENT_STATE_OFF;
    // The copy starts from the period its parent has already found instead of working up from 1.
    if (parent_event->attr.freq) {
        u64 period = parent_event->hw.sample_period;
        child_event->hw.sample_period = period;
        child_event->hw.last_period = period;
        atomic64_set(&child_event->hw.period_left, (s64)period);
    }
    child_event->ctx = child_ctx;
    event_header_sizes(child_event);
    {
        raw_spin_guard_irqsave g(&child_ctx->lock);
        add_event_to_ctx(child_event, child_ctx);
    }
    mutex_guard g(&parent_event->child_mutex);
    // From here on a read of the parent event includes this copy.
    list_add_tail(&child_event->child_list, &parent_event->child_list);
    return child_event;
}

int inherit_task_group(struct perf_event *event, struct task_struct *child,
                       struct perf_event_context *parent_ctx, int ctxn, bool *inherited_all)
{
    // The leader's setting decides for the whole group. A group left out makes the child's context
    // differ from the parent's, so it must not become a clone.
    if (!event->attr.inherit) {
        *inherited_all = false;
        return 0;
    }
    struct perf_event_context *child_ctx = child->perf_event_ctxp[ctxn];
    // Made with the first group that is inherited, so a child that inherits nothing gets no
    // context.
    if (!child_ctx) {
        child_ctx = alloc_context(parent_ctx->pmu, child);
        if (!child_ctx)
            return -ENOMEM;
        child->perf_event_ctxp[ctxn] = child_ctx;
    }
    struct perf_event *leader = inherit_event(event, child, nullptr, child_ctx);
    if (IS_ERR(leader))
        return (int)PTR_ERR(leader);
    if (!leader)
        return 0;
    struct perf_event *s;
    list_for_each_entry(s, &event->sibling_list, group_entry) {
        struct perf_event *c = inherit_event(s, child, leader, child_ctx);
        if (IS_ERR(c))
            return (int)PTR_ERR(c);
    }
    return 0;
}

int init_task_context(struct task_struct *child, int ctxn)
{
    struct task_struct *parent = current;
    if (likely(!parent->perf_event_ctxp[ctxn]))
        return 0;
    // The pin keeps switches from trading the context away while it is copied with just the mutex
    // held, as this code may sleep.
    struct perf_event_context *parent_ctx = pin_task_context(parent, ctxn);
    if (!parent_ctx)
        return 0;
    int ret = 0;
    bool inherited_all = true;
    {
        mutex_guard g(&parent_ctx->mutex);
        struct perf_event *event;
        // The mutex is enough for this list: installs and removals hold it, and rotation touches
        // flexible groups only.
        list_for_each_entry(event, &parent_ctx->pinned_groups, group_entry) {
            if ((ret = inherit_task_group(event, child, parent_ctx, ctxn, &inherited_all)))
                break;
        }
        // The flexible list must not rotate under the walk.
        raw_spin_lock_irq(&parent_ctx->lock);
        parent_ctx->rotate_disable = 1;
        raw_spin_unlock_irq(&parent_ctx->lock);
        if (!ret) {
            list_for_each_entry(event, &parent_ctx->flexible_groups, group_entry) {
                if ((ret = inherit_task_group(event, child, parent_ctx, ctxn, &inherited_all)))
                    break;
            }
        }
        raw_spin_lock_irq(&parent_ctx->lock);
        parent_ctx->rotate_disable = 0;
        // A full copy is a clone: of the parent's own origin when the parent
        // is one, so that all copies of one context compare equal.
        struct perf_event_context *child_ctx = child->perf_event_ctxp[ctxn];
        if (child_ctx && inherited_all && !ret) {
            struct perf_event_context *origin = parent_ctx->parent_ctx;
            if (origin) {
                child_ctx->parent_ctx = origin;
                child_ctx->parent_gen = parent_ctx->parent_gen;
            } else {
                child_ctx->parent_ctx = parent_ctx;
                // The generation at the time of copying. Once the parent's context moves past it,
                // context_equiv no longer matches the two.
                child_ctx->parent_gen = parent_ctx->generation;
            }
            // The clone keeps its origin alive until put_ctx or the caller of unclone_ctx lets it
            // go.
            get_ctx(child_ctx->parent_ctx);
        }
        raw_spin_unlock_irq(&parent_ctx->lock);
    }
    unpin_context(parent_ctx);
    put_ctx(parent_ctx);
    return ret;
}

void sync_child_event(struct perf_event *child_event, struct task_struct *child)
{
    struct perf_event *parent_event = child_event->parent;
    // With inherit_stat the task's own numbers are reported before they disappear in the parent's
    // sum.
    if (child_event->attr.inherit_stat)
        perf_event_read_event(child_event, child);
    // The copy is about to go, so its numbers move to the child_ fields of the original event,
    // which later reads add in.
    atomic64_add((s64)event_count(child_event), &parent_event->child_count);
    atomic64_add((s64)child_event->total_time_enabled, &parent_event->child_total_time_enabled);
    atomic64_add((s64)child_event->total_time_running, &parent_event->child_total_time_running);
    {
        mutex_guard g(&parent_event->child_mutex);
        list_del_init(&child_event->child_list);
    }
    // Gives back the reference taken in inherit_event. It can be the last one if the descriptor
    // was closed before this task exited.
    put_event(parent_event);
}

// Context mutex held.
void exit_one_event(struct perf_event *child_event, struct perf_event_context *child_ctx,
                    struct task_struct *child)
{
    // Breaking up an inherited group puts its siblings on the list that exit_task_context drains,
    // so they get their turn too. An event opened on this task is unlinked but stays for its
    // descriptor.
    perf_remove_from_context(child_event, child_event->parent != nullptr);
    if (!child_event->parent)
        return;
    sync_child_event(child_event, child);
    free_event(child_event);
}

void exit_task_context(struct task_struct *child, int ctxn)
{
    struct perf_event_context *child_ctx = child->perf_event_ctxp[ctxn];
    if (likely(!child_ctx)) {
        task_record(child, nullptr, false);
        return;
    }
    struct perf_event_context *clone;
    {
        unsigned long flags;
        local_irq_save(flags);
        raw_spin_lock(&child_ctx->lock);
        // A context without events is not loaded, so there is nothing to take off.
        if (child_ctx->nr_events)
            task_ctx_sched_out(child_ctx);
        // The pointer goes in the same locked stretch in which the events come off.
        // lock_task_context, which reads it again under the lock, then finds the whole context or
        // none.
        rcu_assign_pointer(child->perf_event_ctxp[ctxn], nullptr);
        clone = unclone_ctx(child_ctx);
        update_context_time(child_ctx);
        raw_spin_unlock(&child_ctx->lock);
        local_irq_restore(flags);
    }
    if (clone)
        put_ctx(clone);
    task_record(child, child_ctx, false);
    {
        mutex_guard g(&child_ctx->mutex);
        // Takes the first group again and again instead of walking the lists, because removing a
        // leader puts its siblings in its place.
        for (;;) {
            struct perf_event *e = nullptr;
            if (!list_empty(&child_ctx->pinned_groups))
                e = list_first_entry(&child_ctx->pinned_groups, struct perf_event, group_entry);
            else if (!list_empty(&child_ctx->flexible_groups))
                e = list_first_entry(&child_ctx->flexible_groups, struct perf_event, group_entry);
            if (!e)
                break;
            exit_one_event(e, child_ctx, child);
        }
    }
    // Drops the reference that belonged to the pointer cleared above.
    put_ctx(child_ctx);
}

void free_task_event(struct perf_event *event, struct perf_event_context *ctx)
{
    struct perf_event *parent = event->parent;
    // A child that never ran holds nothing but inherited events.
    if (WARN_ON_ONCE(!parent))
        return;
    {
        mutex_guard g(&parent->child_mutex);
        list_del_init(&event->child_list);
    }
    put_event(parent);
    {
        raw_spin_guard_irqsave g(&ctx->lock);
        // The context was never loaded on a CPU, so its lock is enough and no call to another CPU
        // is needed.
        group_detach(event);
        list_del_event(event, ctx);
    }
    free_event(event);
}

} // namespace

extern "C" {

int perf_event_init_task(struct task_struct *child)
{
    // The child's task structure starts as a copy of its parent's, and the parent's contexts must
    // not be used through it.
    child->perf_event_ctxp[0] = child->perf_event_ctxp[1] = nullptr;
    child->perf_migrated = 0;
    mutex_init(&child->perf_event_mutex);
    INIT_LIST_HEAD(&child->perf_event_list);
    for (int ctxn = 0; ctxn < perf_nr_task_contexts; ctxn++) {
        // Contexts made before the failure stay on the child, where perf_event_free_task finds and
        // frees them.
        if (int ret = init_task_context(child, ctxn))
            return ret;
    }
    return 0;
}

void perf_event_exit_task(struct task_struct *child)
{
    // Only the task adds to its own list, and it is exiting.
    if (!list_empty(&child->perf_event_list)) {
        mutex_guard g(&child->perf_event_mutex);
        struct perf_event *event, *tmp;
        list_for_each_entry_safe(event, tmp, &child->perf_event_list, owner_entry) {
            list_del_init(&event->owner_entry);
            // A null owner tells perf_remove_from_owner that the event has left this list. Both
            // change under perf_event_mutex.
            WRITE_ONCE(event->owner, nullptr);
        }
    }
    for (int ctxn = 0; ctxn < perf_nr_task_contexts; ctxn++)
        exit_task_context(child, ctxn);
}

// A fork that failed: nothing of the child ever ran.
void perf_event_free_task(struct task_struct *task)
{
    for (int ctxn = 0; ctxn < perf_nr_task_contexts; ctxn++) {
        struct perf_event_context *ctx = task->perf_event_ctxp[ctxn];
        if (!ctx)
            continue;
        {
            mutex_guard g(&ctx->mutex);
            for (;;) {
                struct perf_event *e = nullptr;
                if (!list_empty(&ctx->pinned_groups))
                    e = list_first_entry(&ctx->pinned_groups, struct perf_event, group_entry);
                else if (!list_empty(&ctx->flexible_groups))
                    e = list_first_entry(&ctx->flexible_groups, struct perf_event, group_entry);
                if (!e)
                    break;
                free_task_event(e, ctx);
            }
        }
        task->perf_event_ctxp[ctxn] = nullptr;
        put_ctx(ctx);
    }
}

void perf_event_delayed_put(struct task_struct *task)
{
    // By now perf_event_exit_task or perf_event_free_task must have cleared both pointers; a
    // context left here would not be freed.
    for (int ctxn = 0; ctxn < perf_nr_task_contexts; ctxn++)
        WARN_ON_ONCE(task->perf_event_ctxp[ctxn]);
}

// Every event the caller owns, and their inherited copies.
static void perf_event_for_each_owned(void (*fn)(struct perf_event *))
{
    mutex_guard g(&current->perf_event_mutex);
    struct perf_event *event;
    list_for_each_entry(event, &current->perf_event_list, owner_entry) {
        mutex_guard c(&event->child_mutex);
        // Enabling or disabling an event does not reach its copies in other tasks, so each of them
        // gets a call of its own.
        fn(event);
        struct perf_event *child;
        list_for_each_entry(child, &event->child_list, child_list)
            fn(child);
    }
}

int perf_event_task_enable(void)
{
    perf_event_for_each_owned(perf_event_enable);
    return 0;
}

int perf_event_task_disable(void)
{
    perf_event_for_each_owned(perf_event_disable);
    return 0;
}

} // extern "C"

// ---- Enable on exec ------------------------------------------------------------

namespace perf {

void enable_on_exec(int ctxn)
{
    unsigned long flags;
    // Keeps switches and ticks of this CPU away until the context is loaded again.
    local_irq_save(flags);
    struct perf_event_context *ctx = current->perf_event_ctxp[ctxn];
    if (!ctx || !ctx->nr_events) {
        local_irq_restore(flags);
        return;
    }
    struct perf_cpu_context *cpuctx = this_cpu_context(ctx);
    // Group events come off first, so that the context goes back in whole.
    bool groups = atomic_read(this_cpu_ptr(&perf_cgroup_events));
    if (groups)
        perf_cgroup_switch(current, PERF_CGROUP_SWOUT);
    ctx_lock(cpuctx, ctx);
    task_ctx_sched_out(ctx);
    struct perf_event *event;
    bool enabled = false;
    list_for_each_entry(event, &ctx->event_list, event_entry) {
        if (!event->attr.enable_on_exec)
            continue;
        // The flag works once: a further exec leaves the event as it finds it.
        event->attr.enable_on_exec = 0;
        if (event->state >= PERF_EVENT_STATE_INACTIVE)
            continue;
        // The context is out at this point, so marking is enough and the scheduling below puts the
        // event on.
        mark_enabled(event);
        enabled = true;
    }
    // Its events now differ from its siblings' in state.
    struct perf_event_context *origin = enabled ? unclone_ctx(ctx) : nullptr;
    raw_spin_unlock(&ctx->lock);
    // Back in, as the switch-in hook would.
    raw_spin_lock(&ctx->lock);
    perf_pmu_disable(ctx->pmu);
    // The CPU's flexible groups give way to the task's pinned ones and compete again in
    // event_sched_in_all.
    cpu_ctx_sched_out(cpuctx, EVENT_FLEXIBLE);
    if (ctx->nr_events)
        cpuctx->task_ctx = ctx;
    event_sched_in_all(cpuctx, cpuctx->task_ctx);
    perf_pmu_enable(ctx->pmu);
    ctx_unlock(cpuctx, ctx);
    if (groups)
        perf_cgroup_switch(current, PERF_CGROUP_SWIN);
    local_irq_restore(flags);
    if (origin)
        put_ctx(origin);
}

// Every event of every context on this CPU, for the debug dump.
void for_each_cpu_context(void (*fn)(struct perf_cpu_context *))
{
    struct perf_cpu_context *cpuctx;
    list_for_each_entry(cpuctx, this_cpu_ptr(&rotation_list), rotation_list)
        fn(cpuctx);
}

void core_init()
{
    int cpu;
    // Possible CPUs and not just those online, since one that comes up later needs its list as
    // well. Before this has run, the tick recognises a list by its null next pointer.
    for_each_possible_cpu(cpu)
        INIT_LIST_HEAD(per_cpu_ptr(&rotation_list, cpu));
    // Lets the key fall at most once a second or so, however often events are closed.
    jump_label_rate_limit(&perf_sched_events, HZ);
    register_cpu_notifier(&perf_cpu_nb);
    register_reboot_notifier(&perf_reboot_nb);
}

void cpu_context_init(struct perf_cpu_context *cpuctx, struct pmu *pmu)
{
    init_context(&cpuctx->ctx);
    cpuctx->ctx.type = cpu_context;
    cpuctx->ctx.pmu = pmu;
    cpuctx->unique_pmu = pmu;
    rotation_init(cpuctx, pmu);
}

// A PMU of a task context class goes while another of the class stays: the
// tasks' contexts its events were made in move to the one that stays.
// Empty contexts of a class whose last PMU went keep the old pointer, which
// nothing follows while they are empty, until an install gives them the
// installing PMU. May sleep.
void task_contexts_leave_pmu(struct pmu *pmu, struct pmu *other)
{
    read_lock(&tasklist_lock);
    rcu_read_lock();
    struct task_struct *g, *t;
    do_each_thread(g, t) {
        struct perf_event_context *ctx = rcu_dereference(t->perf_event_ctxp[pmu->task_ctx_nr]);
        // A first look without the lock spares the contexts of other PMUs; the test is repeated
        // once the lock is held.
        if (ctx && READ_ONCE(ctx->pmu) == pmu) {
            raw_spin_guard_irqsave l(&ctx->lock);
            if (ctx->pmu == pmu)
                ctx->pmu = other;
        }
    } while_each_thread(g, t);
    rcu_read_unlock();
    read_unlock(&tasklist_lock);
}

// The last PMU of these CPU contexts goes: no timer may fire on them and no
// CPU's tick list may still hold them when they are freed (an idle CPU has
// no tick to take an emptied context off).
void cpu_contexts_exit(struct perf_cpu_context __percpu *contexts, struct pmu *pmu)
{
    int cpu;
    for_each_possible_cpu(cpu) {
        struct perf_cpu_context *cpuctx = per_cpu_ptr(contexts, cpu);
        // Waits for a handler that is running on the CPU, so that none still uses the context when
        // it is freed.
        if (pmu->task_ctx_nr != perf_sw_context)
            hrtimer_cancel(&cpuctx->hrtimer);
        // Offline CPUs lost theirs when they went down.
        if (cpu_function_call(cpu, [](void *c) {
                list_del_init(&((struct perf_cpu_context *)c)->rotation_list);
                return 0;
            }, cpuctx))
            WARN_ON_ONCE(!list_empty(&cpuctx->rotation_list));
    }
}

// Used by the system call (syscall.cpp).
struct perf_event *event_alloc(struct perf_event_attr *attr, int cpu, struct task_struct *task,
                               struct perf_event *group_leader)
{
    return perf_event_alloc(attr, cpu, task, group_leader, nullptr, nullptr, nullptr);
}
void event_account(struct perf_event *event) { account_event(event); }
void event_free(struct perf_event *event) { free_event(event); }
void event_put(struct perf_event *event) { put_event(event); }
struct perf_event_context *context_get(struct pmu *pmu, struct task_struct *task, int cpu)
{
    return find_get_context(pmu, task, cpu);
}
void context_unpin_put(struct perf_event_context *ctx, bool put)
{
    unpin_context(ctx);
    if (put)
        put_ctx(ctx);
}
void install_event(struct perf_event_context *ctx, struct perf_event *event, int cpu)
{
    perf_install_in_context(ctx, event, cpu);
}
void remove_event(struct perf_event *event, bool detach_group)
{
    perf_remove_from_context(event, detach_group);
}
void reset_state(struct perf_event *event)
{
    // list_del_event leaves a removed event OFF. This gives back the state that perf_event_alloc
    // starts with, so that it can be installed again.
    event->state = event->attr.disabled ? PERF_EVENT_STATE_OFF : PERF_EVENT_STATE_INACTIVE;
}
void context_put(struct perf_event_context *ctx) { put_ctx(ctx); }
void context_get_ref(struct perf_event_context *ctx) { get_ctx(ctx); }

// Returns the leader's context with a reference, with its mutex and that of ctx held. Without a
// leader both are ctx, and a single mutex is taken.
struct perf_event_context *lock_group_contexts(struct perf_event *leader,
                                               struct perf_event_context *ctx)
{
    for (;;) {
        struct perf_event_context *gctx = ctx;
        if (leader) {
            // A move drops the group's references on its old context, and
            // the mover's own last one after it published the new context:
            // a count found at zero means the leader has moved already.
            rcu_read_lock();
            gctx = READ_ONCE(leader->ctx);
            if (!atomic_inc_not_zero(&gctx->refcount))
                gctx = nullptr;
            rcu_read_unlock();
            if (!gctx)
                continue;
        } else {
            get_ctx(ctx);
        }
        // Two different contexts are locked in order of address, so that two callers with the
        // roles reversed cannot wait for each other. For the same context a second lock would
        // hang.
        if (gctx == ctx) {
            mutex_lock(&ctx->mutex);
        } else if (gctx < ctx) {
            mutex_lock(&gctx->mutex);
            mutex_lock(&ctx->mutex);
        } else {
            mutex_lock(&ctx->mutex);
            mutex_lock(&gctx->mutex);
        }
        // The leader may have moved to another context before the mutexes were held. Then
        // everything is undone and the search starts again.
        if (!leader || READ_ONCE(leader->ctx) == gctx)
            return gctx;
        unlock_group_contexts(gctx, ctx);
    }
}

void unlock_group_contexts(struct perf_event_context *gctx, struct perf_event_context *ctx)
{
    if (gctx != ctx)
        mutex_unlock(&gctx->mutex);
    mutex_unlock(&ctx->mutex);
    // Dropped after the mutex is released, since this may be the last reference to gctx.
    put_ctx(gctx);
}

} // namespace perf
