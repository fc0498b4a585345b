// Performance events: the PMU registry and its "event_source" devices, and
// the PMUs of the core: software events counted at their call sites, the
// CPU and task clocks, and tracepoints.
#include "internal.h"
#include <tovra/slab.h>
#include <tovra/idr.h>
#include <tovra/hw_breakpoint.h>
#include <tovra/srcu.h>
#include <tovra/rculist.h>
#include <tovra/hrtimer.h>
#include <tovra/device.h>
#include <tovra/sysfs.h>
#include <tovra/kstrtox.h>
#include <tovra/init.h>
#include <tovra/errno.h>
#include <tovra/printk.h>
#include <tovra/export.h>
#include <tovra/sched_clock.h>
#include <tovra/trace_events.h>
#include <tovra/trace_events_filter.h>
#include <x86/irq_regs.h>
#include <x86/ptrace.h>
#include <x86/segment.h>

extern "C" {
struct static_key perf_swevent_enabled[PERF_COUNT_SW_MAX];
EXPORT_SYMBOL_GPL(perf_swevent_enabled);
struct perf_guest_info_callbacks *perf_guest_cbs;
}

namespace perf {

extern "C" {

LIST_HEAD(pmus);
DEFINE_MUTEX(pmus_lock);

} // extern "C"

namespace {

DEFINE_IDR(pmu_idr);
struct srcu_struct pmus_srcu;
bool pmu_bus_running;

// ---- Disable nesting and default operations ----------------------------------

void nop_pmu(struct pmu *) {}
int nop_commit(struct pmu *) { return 0; }
void txn_start_disable(struct pmu *pmu) { perf_pmu_disable(pmu); }
int txn_commit_enable(struct pmu *pmu)
{
    perf_pmu_enable(pmu);
    return 0;
}
void txn_cancel_enable(struct pmu *pmu) { perf_pmu_enable(pmu); }
int event_idx_default(struct perf_event *event) { return event->hw.idx + 1; }
int event_idx_none(struct perf_event *) { return 0; }

struct perf_cpu_context __percpu *find_pmu_context(int ctxn)
{
    if (ctxn < 0)
        return nullptr;
    struct pmu *pmu;
    list_for_each_entry(pmu, &pmus, entry) {
        if (pmu->task_ctx_nr == ctxn)
            return pmu->pmu_cpu_context;
    }
    return nullptr;
}

// ---- The "event_source" bus ------------------------------------------------------

ssize_t type_show(struct device *dev, struct device_attribute *, char *page)
{
    auto *pmu = (struct pmu *)dev_get_drvdata(dev);
    return snprintf(page, PAGE_SIZE - 1, "%d\n", pmu->type);
}

ssize_t perf_event_mux_interval_ms_show(struct device *dev, struct device_attribute *, char *page)
{
    auto *pmu = (struct pmu *)dev_get_drvdata(dev);
    return snprintf(page, PAGE_SIZE - 1, "%d\n", pmu->hrtimer_interval_ms);
}

ssize_t perf_event_mux_interval_ms_store(struct device *dev, struct device_attribute *,
                                         const char *buf, size_t count)
{
    auto *pmu = (struct pmu *)dev_get_drvdata(dev);
    int timer;
    if (kstrtoint(buf, 0, &timer) < 0 || timer < 1)
        return -EINVAL;
    perf_pmu_set_mux_interval(pmu, timer);
    return (ssize_t)count;
}

DEVICE_ATTR_RO(type);
DEVICE_ATTR_RW(perf_event_mux_interval_ms);

struct attribute *pmu_dev_attrs[] = {
    &dev_attr_type.attr,
    &dev_attr_perf_event_mux_interval_ms.attr,
    nullptr,
};
ATTRIBUTE_GROUPS(pmu_dev);

struct bus_type pmu_bus = {
    .name = "event_source",
    .dev_groups = pmu_dev_groups,
};

void pmu_dev_release(struct device *dev) { kfree(dev); }

extern "C" {
static int pmu_dev_alloc(struct pmu *pmu)
{
    auto *dev = (struct device *)kzalloc(sizeof(struct device), GFP_KERNEL);
    if (!dev)
        return -ENOMEM;
    pmu->dev = dev;
    device_initialize(dev);
    dev->groups = pmu->attr_groups;
    dev_set_drvdata(dev, pmu);
    dev->bus = &pmu_bus;
    dev->release = pmu_dev_release;
    int ret = dev_set_name(dev, "%s", pmu->name);
    if (!ret)
        ret = device_add(dev);
    if (ret) {
        put_device(dev);
        pmu->dev = nullptr;
    }
    return ret;
}
} // extern "C"

} // namespace

} // namespace perf

using namespace perf;

extern "C" {

// Serialises interval writes, so that the PMU's interval and every CPU's
// agree after writers that met.
static DEFINE_RAW_SPINLOCK(mux_interval_lock);

// A rotation timer keeps the expiry it has: its handler moves it on by the
// new interval. Moving it here, from another CPU and outside its queue's
// lock, would leave a timer that was due but not yet served where it sat
// in the queue with a later expiry, and every timer behind it waiting for
// that one. Never sleeps.
void perf_pmu_set_mux_interval(struct pmu *pmu, int timer)
{
    raw_spin_guard_irqsave g(&mux_interval_lock);
    if (timer == pmu->hrtimer_interval_ms)
        return;
    pmu->hrtimer_interval_ms = timer;
    int cpu;
    for_each_possible_cpu(cpu)
        per_cpu_ptr(pmu->pmu_cpu_context, cpu)->hrtimer_interval =
            ns_to_ktime((s64)NSEC_PER_MSEC * timer);
}

void perf_pmu_disable(struct pmu *pmu)
{
    int *count = this_cpu_ptr(pmu->pmu_disable_count);
    if (!(*count)++)
        pmu->pmu_disable(pmu);
}
EXPORT_SYMBOL_GPL(perf_pmu_disable);

void perf_pmu_enable(struct pmu *pmu)
{
    int *count = this_cpu_ptr(pmu->pmu_disable_count);
    if (!--(*count))
        pmu->pmu_enable(pmu);
}
EXPORT_SYMBOL_GPL(perf_pmu_enable);

int perf_pmu_register(struct pmu *pmu, const char *name, int type)
{
    mutex_guard g(&pmus_lock);
    pmu->pmu_disable_count = alloc_percpu(int);
    if (!pmu->pmu_disable_count)
        return -ENOMEM;
    pmu->type = -1;
    int ret;
    if (name) {
        pmu->name = name;
        if (type < 0) {
            type = idr_alloc(&pmu_idr, pmu, PERF_TYPE_MAX, 0, GFP_KERNEL);
            if (type < 0) {
                ret = type;
                goto free_pdc;
            }
        }
        pmu->type = type;
        if (pmu_bus_running && (ret = pmu_dev_alloc(pmu)))
            goto free_idr;
    }
    pmu->pmu_cpu_context = find_pmu_context(pmu->task_ctx_nr);
    if (!pmu->pmu_cpu_context) {
        pmu->pmu_cpu_context = alloc_percpu(struct perf_cpu_context);
        if (!pmu->pmu_cpu_context) {
            ret = -ENOMEM;
            goto free_dev;
        }
        int cpu;
        for_each_possible_cpu(cpu)
            cpu_context_init(per_cpu_ptr(pmu->pmu_cpu_context, cpu), pmu);
    }
    if (!pmu->start_txn) {
        if (pmu->pmu_enable) {
            pmu->start_txn = txn_start_disable;
            pmu->commit_txn = txn_commit_enable;
            pmu->cancel_txn = txn_cancel_enable;
        } else {
            pmu->start_txn = nop_pmu;
            pmu->commit_txn = nop_commit;
            pmu->cancel_txn = nop_pmu;
        }
    }
    if (!pmu->pmu_enable) {
        pmu->pmu_enable = nop_pmu;
        pmu->pmu_disable = nop_pmu;
    }
    if (!pmu->event_idx)
        pmu->event_idx = event_idx_default;
    list_add_rcu(&pmu->entry, &pmus);
    return 0;

free_dev:
    if (pmu->dev) {
        device_del(pmu->dev);
        put_device(pmu->dev);
        pmu->dev = nullptr;
    }
free_idr:
    if (pmu->type >= PERF_TYPE_MAX)
        idr_remove(&pmu_idr, pmu->type);
    // The number may go to the next PMU: a driver that compares event
    // types with this one's would take that PMU's events.
    pmu->type = -1;
free_pdc:
    free_percpu(pmu->pmu_disable_count);
    pmu->pmu_disable_count = nullptr;
    return ret;
}
EXPORT_SYMBOL_GPL(perf_pmu_register);

void perf_pmu_unregister(struct pmu *pmu)
{
    {
        // The type goes with the list entry: a lookup in the grace periods
        // below would bind an event to a PMU whose contexts are going.
        mutex_guard g(&pmus_lock);
        list_del_rcu(&pmu->entry);
        if (pmu->type >= PERF_TYPE_MAX)
            idr_remove(&pmu_idr, pmu->type);
    }
    synchronize_srcu(&pmus_srcu);
    synchronize_rcu();
    if (pmu->dev) {
        device_del(pmu->dev);
        put_device(pmu->dev);
    }
    mutex_guard g(&pmus_lock);
    struct pmu *other = nullptr, *p;
    list_for_each_entry(p, &pmus, entry) {
        if (p->pmu_cpu_context == pmu->pmu_cpu_context) {
            other = p;
            break;
        }
    }
    if (!other) {
        cpu_contexts_exit(pmu->pmu_cpu_context, pmu);
        free_percpu(pmu->pmu_cpu_context);
        free_percpu(pmu->pmu_disable_count);
        return;
    }
    if (pmu->task_ctx_nr >= 0)
        task_contexts_leave_pmu(pmu, other);
    int cpu;
    for_each_possible_cpu(cpu) {
        struct perf_cpu_context *cpuctx = per_cpu_ptr(pmu->pmu_cpu_context, cpu);
        if (cpuctx->unique_pmu == pmu)
            cpuctx->unique_pmu = other;
        // The CPU context's own PMU is the one its schedulers disable.
        if (cpuctx->ctx.pmu == pmu) {
            raw_spin_guard_irqsave l(&cpuctx->ctx.lock);
            cpuctx->ctx.pmu = other;
        }
    }
    free_percpu(pmu->pmu_disable_count);
}
EXPORT_SYMBOL_GPL(perf_pmu_unregister);

const char *perf_pmu_name(void) { return "pmu"; }

int perf_register_guest_info_callbacks(struct perf_guest_info_callbacks *cbs)
{
    perf_guest_cbs = cbs;
    return 0;
}
EXPORT_SYMBOL_GPL(perf_register_guest_info_callbacks);

int perf_unregister_guest_info_callbacks(struct perf_guest_info_callbacks *)
{
    perf_guest_cbs = nullptr;
    return 0;
}
EXPORT_SYMBOL_GPL(perf_unregister_guest_info_callbacks);

} // extern "C"

// The PMU that takes the event, or an error pointer (-ENOENT: nobody).
extern "C" struct pmu *perf_init_event(struct perf_event *event)
{
    int idx = srcu_read_lock(&pmus_srcu);
    struct pmu *pmu;
    rcu_read_lock();
    pmu = (struct pmu *)idr_find(&pmu_idr, (int)event->attr.type);
    rcu_read_unlock();
    if (pmu) {
        event->pmu = pmu;
        int ret = pmu->event_init(event);
        if (ret)
            pmu = (struct pmu *)ERR_PTR(ret);
        srcu_read_unlock(&pmus_srcu, idx);
        return pmu;
    }
    list_for_each_entry_rcu(pmu, &pmus, entry) {
        event->pmu = pmu;
        int ret = pmu->event_init(event);
        if (!ret)
            goto out;
        if (ret != -ENOENT) {
            pmu = (struct pmu *)ERR_PTR(ret);
            goto out;
        }
    }
    pmu = (struct pmu *)ERR_PTR(-ENOENT);
out:
    srcu_read_unlock(&pmus_srcu, idx);
    return pmu;
}

// ---- Software events ------------------------------------------------------------

extern "C" {

// Overflows due: whole periods that fit into period_left, which then
// starts the next period from minus the remainder.
u64 perf_swevent_set_period(struct perf_event *event)
{
    struct hw_perf_event *hwc = &event->hw;
    u64 period = hwc->last_period;
    hwc->last_period = hwc->sample_period;
    for (;;) {
        s64 old = atomic64_read(&hwc->period_left);
        if (old < 0)
            return 0;
        u64 nr = (period + (u64)old) / period;
        s64 val = old - (s64)(nr * period);
        if (atomic64_cmpxchg(&hwc->period_left, old, val) == old)
            return nr;
    }
}

} // extern "C"


namespace perf {

namespace {

constexpr int SWEVENT_HLIST_BITS = 8;
constexpr int SWEVENT_HLIST_SIZE = 1 << SWEVENT_HLIST_BITS;

struct swevent_hlist {
    struct hlist_head heads[SWEVENT_HLIST_SIZE];
    struct callback_head callback_head;
};

// hlist_mutex guards the table pointer's changes and hlist_refcount;
// recursion is touched only by its own CPU.
struct swevent_htable {
    struct swevent_hlist *swevent_hlist;
    struct mutex hlist_mutex;
    int hlist_refcount;
    int recursion[4];
    bool online;
};

DEFINE_PER_CPU(struct swevent_htable, swevent_htable);

u64 swevent_hash(u64 type, u32 event_id)
{
    u64 val = (type << 32) | event_id;
    return (val * 0x9E37FFFFFFFC0001ULL) >> (64 - SWEVENT_HLIST_BITS);
}

struct hlist_head *find_swevent_head_rcu(struct swevent_htable *swhash, u64 type, u32 event_id)
{
    struct swevent_hlist *hlist = rcu_dereference(swhash->swevent_hlist);
    if (!hlist)
        return nullptr;
    return &hlist->heads[swevent_hash(type, event_id)];
}

bool exclude_event(struct perf_event *event, struct pt_regs *regs)
{
    if (event->hw.state & PERF_HES_STOPPED)
        return true;
    if (regs) {
        if (event->attr.exclude_user && user_mode(regs))
            return true;
        if (event->attr.exclude_kernel && !user_mode(regs))
            return true;
    }
    return false;
}

bool swevent_match(struct perf_event *event, u32 type, u32 event_id, struct pt_regs *regs)
{
    return event->attr.type == type && event->attr.config == event_id &&
           !exclude_event(event, regs);
}

void swevent_overflow(struct perf_event *event, u64 overflow, struct perf_sample_data *data,
                      struct pt_regs *regs)
{
    struct hw_perf_event *hwc = &event->hw;
    int throttle = 0;
    if (!overflow)
        overflow = perf_swevent_set_period(event);
    if (hwc->interrupts == MAX_INTERRUPTS)
        return;
    for (; overflow; overflow--) {
        if (__perf_event_overflow(event, throttle, data, regs)) {
            // The deferred disable runs later from a thread: a refresh
            // limit must hold from this overflow on.
            if (event->pending_disable)
                event->hw.state = PERF_HES_STOPPED;
            break;
        }
        throttle = 1;
    }
}

void swevent_read(struct perf_event *) {}

int swevent_add(struct perf_event *event, int flags)
{
    struct swevent_htable *swhash = this_cpu_ptr(&swevent_htable);
    struct hw_perf_event *hwc = &event->hw;
    if (is_sampling_event(event)) {
        hwc->last_period = hwc->sample_period;
        perf_swevent_set_period(event);
    }
    hwc->state = !(flags & PERF_EF_START);
    struct hlist_head *head = find_swevent_head_rcu(swhash, event->attr.type, (u32)event->attr.config);
    if (!head) {
        WARN_ON_ONCE(swhash->online);
        return -EINVAL;
    }
    hlist_add_head_rcu(&event->hlist_entry, head);
    return 0;
}

void swevent_del(struct perf_event *event, int) { hlist_del_rcu(&event->hlist_entry); }
void swevent_start(struct perf_event *event, int) { event->hw.state = 0; }
void swevent_stop(struct perf_event *event, int) { event->hw.state = PERF_HES_STOPPED; }

void free_hlist_rcu(struct callback_head *head)
{
    kfree(container_of(head, struct swevent_hlist, callback_head));
}

void swevent_hlist_put_cpu(int cpu)
{
    struct swevent_htable *swhash = per_cpu_ptr(&swevent_htable, cpu);
    mutex_guard g(&swhash->hlist_mutex);
    if (!--swhash->hlist_refcount) {
        struct swevent_hlist *hlist = swhash->swevent_hlist;
        rcu_assign_pointer(swhash->swevent_hlist, nullptr);
        if (hlist)
            call_rcu(&hlist->callback_head, free_hlist_rcu);
    }
}

int swevent_hlist_get_cpu(int cpu)
{
    struct swevent_htable *swhash = per_cpu_ptr(&swevent_htable, cpu);
    mutex_guard g(&swhash->hlist_mutex);
    if (!swhash->swevent_hlist) {
        auto *hlist = (struct swevent_hlist *)kzalloc(sizeof(struct swevent_hlist), GFP_KERNEL);
        if (!hlist)
            return -ENOMEM;
        rcu_assign_pointer(swhash->swevent_hlist, hlist);
    }
    swhash->hlist_refcount++;
    return 0;
}

void sw_perf_event_destroy(struct perf_event *event)
{
    WARN_ON(event->parent);
    static_key_slow_dec(&perf_swevent_enabled[event->attr.config]);
    swevent_hlist_put();
}

int swevent_init(struct perf_event *event)
{
    if (event->attr.type != PERF_TYPE_SOFTWARE)
        return -ENOENT;
    if (has_branch_stack(event))
        return -EOPNOTSUPP;
    u64 event_id = event->attr.config;
    if (event_id == PERF_COUNT_SW_CPU_CLOCK || event_id == PERF_COUNT_SW_TASK_CLOCK ||
        event_id >= PERF_COUNT_SW_MAX)
        return -ENOENT;
    if (!event->parent) {
        if (int err = swevent_hlist_get())
            return err;
        static_key_slow_inc(&perf_swevent_enabled[event_id]);
        event->destroy = sw_perf_event_destroy;
    }
    return 0;
}

} // namespace

extern "C" {

struct pmu perf_swevent = {
    .task_ctx_nr = perf_sw_context,
    .event_init = swevent_init,
    .add = swevent_add,
    .del = swevent_del,
    .start = swevent_start,
    .stop = swevent_stop,
    .read = swevent_read,
    .event_idx = event_idx_none,
};

} // extern "C"

namespace {

// ---- The clocks -------------------------------------------------------------------

constexpr s64 MIN_TIMER_PERIOD = 10000;

enum hrtimer_restart swevent_hrtimer(struct hrtimer *hrtimer)
{
    auto *event = container_of(hrtimer, struct perf_event, hw.hrtimer);
    if (event->state != PERF_EVENT_STATE_ACTIVE)
        return HRTIMER_NORESTART;
    event->pmu->read(event);
    struct perf_sample_data data;
    perf_sample_data_init(&data, 0, event->hw.last_period);
    struct pt_regs *regs = get_irq_regs();
    enum hrtimer_restart ret = HRTIMER_RESTART;
    if (regs && !exclude_event(event, regs) &&
        !(event->attr.exclude_idle && is_idle_task(current))) {
        if (__perf_event_overflow(event, 1, &data, regs))
            ret = HRTIMER_NORESTART;
    }
    s64 period = (s64)event->hw.sample_period;
    hrtimer_forward_now(hrtimer, ns_to_ktime(period > MIN_TIMER_PERIOD ? period : MIN_TIMER_PERIOD));
    return ret;
}

void swevent_start_hrtimer(struct perf_event *event)
{
    struct hw_perf_event *hwc = &event->hw;
    if (!is_sampling_event(event))
        return;
    s64 period = atomic64_read(&hwc->period_left);
    if (period) {
        if (period < 0)
            period = MIN_TIMER_PERIOD;
        atomic64_set(&hwc->period_left, 0);
    } else {
        // A new period (the PERIOD ioctl) is what the samples report.
        hwc->last_period = hwc->sample_period;
        period = (s64)hwc->sample_period;
        if (period < MIN_TIMER_PERIOD)
            period = MIN_TIMER_PERIOD;
    }
    // What is left of a cancelled period may be a few nanoseconds.
    hrtimer_start_pinned_rel(&hwc->hrtimer, ns_to_ktime(period));
}

void swevent_cancel_hrtimer(struct perf_event *event)
{
    struct hw_perf_event *hwc = &event->hw;
    if (!is_sampling_event(event))
        return;
    ktime_t remaining = hrtimer_get_remaining(&hwc->hrtimer);
    atomic64_set(&hwc->period_left, ktime_to_ns(remaining));
    hrtimer_cancel(&hwc->hrtimer);
}

void swevent_init_hrtimer(struct perf_event *event)
{
    struct hw_perf_event *hwc = &event->hw;
    if (!is_sampling_event(event))
        return;
    hrtimer_init(&hwc->hrtimer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
    hwc->hrtimer.function = swevent_hrtimer;
    hwc->hrtimer.irqsafe = 1;
    // A clock knows its rate: a frequency is a fixed period.
    if (event->attr.freq) {
        u64 freq = event->attr.sample_freq;
        event->attr.sample_period = NSEC_PER_SEC / freq;
        hwc->sample_period = event->attr.sample_period;
        atomic64_set(&hwc->period_left, (s64)hwc->sample_period);
        hwc->last_period = hwc->sample_period;
        event->attr.freq = 0;
    }
}

int clock_event_init(struct perf_event *event, u64 config)
{
    if (event->attr.type != PERF_TYPE_SOFTWARE || event->attr.config != config)
        return -ENOENT;
    if (has_branch_stack(event))
        return -EOPNOTSUPP;
    swevent_init_hrtimer(event);
    return 0;
}

void cpu_clock_update(struct perf_event *event)
{
    s64 now = (s64)local_clock();
    s64 prev = atomic64_xchg(&event->hw.prev_count, now);
    atomic64_add(now - prev, &event->count);
}

void cpu_clock_start(struct perf_event *event, int)
{
    atomic64_set(&event->hw.prev_count, (s64)local_clock());
    swevent_start_hrtimer(event);
}

void cpu_clock_stop(struct perf_event *event, int)
{
    swevent_cancel_hrtimer(event);
    cpu_clock_update(event);
}

int cpu_clock_add(struct perf_event *event, int flags)
{
    if (flags & PERF_EF_START)
        cpu_clock_start(event, flags);
    return 0;
}

void cpu_clock_del(struct perf_event *event, int) { cpu_clock_stop(event, 0); }
void cpu_clock_read(struct perf_event *event) { cpu_clock_update(event); }
int cpu_clock_init(struct perf_event *event) { return clock_event_init(event, PERF_COUNT_SW_CPU_CLOCK); }

} // namespace

extern "C" {

struct pmu perf_cpu_clock = {
    .task_ctx_nr = perf_sw_context,
    .event_init = cpu_clock_init,
    .add = cpu_clock_add,
    .del = cpu_clock_del,
    .start = cpu_clock_start,
    .stop = cpu_clock_stop,
    .read = cpu_clock_read,
    .event_idx = event_idx_none,
};

} // extern "C"

namespace {

void task_clock_update(struct perf_event *event, u64 now)
{
    s64 prev = atomic64_xchg(&event->hw.prev_count, (s64)now);
    atomic64_add((s64)now - prev, &event->count);
}

void task_clock_start(struct perf_event *event, int)
{
    atomic64_set(&event->hw.prev_count, (s64)event->ctx->time);
    swevent_start_hrtimer(event);
}

void task_clock_stop(struct perf_event *event, int)
{
    swevent_cancel_hrtimer(event);
    task_clock_update(event, event->ctx->time);
}

int task_clock_add(struct perf_event *event, int flags)
{
    if (flags & PERF_EF_START)
        task_clock_start(event, flags);
    return 0;
}

void task_clock_del(struct perf_event *event, int) { task_clock_stop(event, PERF_EF_UPDATE); }

void task_clock_read(struct perf_event *event)
{
    struct perf_event_context *ctx = event->ctx;
    u64 now = local_clock();
    task_clock_update(event, ctx->time + (now - ctx->timestamp));
}

int task_clock_init(struct perf_event *event) { return clock_event_init(event, PERF_COUNT_SW_TASK_CLOCK); }

} // namespace

extern "C" {

struct pmu perf_task_clock = {
    .task_ctx_nr = perf_sw_context,
    .event_init = task_clock_init,
    .add = task_clock_add,
    .del = task_clock_del,
    .start = task_clock_start,
    .stop = task_clock_stop,
    .read = task_clock_read,
    .event_idx = event_idx_none,
};

} // extern "C"

namespace {

// ---- Tracepoints ----------------------------------------------------------------

void tp_perf_event_destroy(struct perf_event *event)
{
    perf_trace_destroy(event);
    // Out of every list now; a hit that found it before may still read the
    // filter.
    if (event->filter) {
        synchronize_rcu();
        synchronize_sched();
        ftrace_profile_free_filter(event);
    }
}

int tp_event_init(struct perf_event *event)
{
    if (event->attr.type != PERF_TYPE_TRACEPOINT)
        return -ENOENT;
    if (has_branch_stack(event))
        return -EOPNOTSUPP;
    if (int err = perf_trace_init(event))
        return err;
    event->destroy = tp_perf_event_destroy;
    return 0;
}

} // namespace

extern "C" {

struct pmu perf_tracepoint = {
    .task_ctx_nr = perf_sw_context,
    .event_init = tp_event_init,
    .add = perf_trace_add,
    .del = perf_trace_del,
    .start = swevent_start,
    .stop = swevent_stop,
    .read = swevent_read,
    .event_idx = event_idx_none,
};

} // extern "C"

namespace {

bool tp_event_match(struct perf_event *event, void *record, struct pt_regs *regs)
{
    if (event->hw.state & PERF_HES_STOPPED)
        return false;
    // Tracepoints fire in the kernel, user probes with the user's registers.
    bool user = regs && user_mode(regs);
    if (user ? event->attr.exclude_user : event->attr.exclude_kernel)
        return false;
    struct event_filter *filter = READ_ONCE(event->filter);
    return !filter || filter_match_preds(filter, record);
}

} // namespace

int get_recursion_context(int *recursion)
{
    int rctx = in_nmi() ? 3 : in_irq() ? 2 : 0;
    if (recursion[rctx])
        return -1;
    recursion[rctx]++;
    barrier();
    return rctx;
}

int swevent_hlist_get()
{
    int cpu, failed_cpu = -1;
    for_each_possible_cpu(cpu) {
        if (swevent_hlist_get_cpu(cpu)) {
            failed_cpu = cpu;
            break;
        }
    }
    if (failed_cpu < 0)
        return 0;
    for_each_possible_cpu(cpu) {
        if (cpu == failed_cpu)
            break;
        swevent_hlist_put_cpu(cpu);
    }
    return -ENOMEM;
}

void swevent_hlist_put()
{
    int cpu;
    for_each_possible_cpu(cpu)
        swevent_hlist_put_cpu(cpu);
}

extern "C" void perf_swevent_event(struct perf_event *event, u64 nr,
                                   struct perf_sample_data *data,
                   struct pt_regs *regs)
{
    struct hw_perf_event *hwc = &event->hw;
    atomic64_add((s64)nr, &event->count);
    if (!regs || !is_sampling_event(event))
        return;
    if ((event->attr.sample_type & PERF_SAMPLE_PERIOD) && !event->attr.freq) {
        data->period = nr;
        return swevent_overflow(event, 1, data, regs);
    }
    data->period = hwc->last_period;
    if (nr == 1 && hwc->sample_period == 1 && !event->attr.freq)
        return swevent_overflow(event, 1, data, regs);
    if (atomic64_add_return((s64)nr, &hwc->period_left) < 0)
        return;
    swevent_overflow(event, 0, data, regs);
}

void swevent_init_cpus()
{
    int cpu;
    for_each_possible_cpu(cpu) {
        struct swevent_htable *swhash = per_cpu_ptr(&swevent_htable, cpu);
        mutex_init(&swhash->hlist_mutex);
        swhash->online = true;
    }
}

} // namespace perf

extern "C" {

int perf_swevent_get_recursion_context(void)
{
    return get_recursion_context(this_cpu_ptr(&swevent_htable)->recursion);
}
EXPORT_SYMBOL_GPL(perf_swevent_get_recursion_context);

void perf_swevent_put_recursion_context(int rctx)
{
    put_recursion_context(this_cpu_ptr(&swevent_htable)->recursion, rctx);
}

void __perf_sw_event(u32 event_id, u64 nr, struct pt_regs *regs, u64 addr)
{
    // Sites without registers sample where they were called from.
    struct pt_regs caller;
    if (!regs) {
        perf_fetch_caller_regs(&caller, (unsigned long)__builtin_return_address(0));
        regs = &caller;
    }
    preempt_disable_notrace();
    struct swevent_htable *swhash = this_cpu_ptr(&swevent_htable);
    int rctx = get_recursion_context(swhash->recursion);
    if (rctx >= 0) {
        struct perf_sample_data data;
        perf_sample_data_init(&data, addr, 0);
        rcu_read_lock();
        struct hlist_head *head = find_swevent_head_rcu(swhash, PERF_TYPE_SOFTWARE, event_id);
        if (head) {
            struct perf_event *event;
            hlist_for_each_entry_rcu(event, head, hlist_entry) {
                if (swevent_match(event, PERF_TYPE_SOFTWARE, event_id, regs))
                    perf_swevent_event(event, nr, &data, regs);
            }
        }
        rcu_read_unlock();
        put_recursion_context(swhash->recursion, rctx);
    }
    preempt_enable_notrace();
}
EXPORT_SYMBOL_GPL(__perf_sw_event);

// The first switch-in after a move: the count goes to the moved task.
void perf_event_migrated(struct task_struct *task)
{
    task->perf_migrated = 0;
    __perf_sw_event(PERF_COUNT_SW_CPU_MIGRATIONS, 1, nullptr, 0);
}

// The caller claimed the recursion slot rctx; released here.
void perf_tp_event(u64 addr, u64 count, void *record, int entry_size, struct pt_regs *regs,
                   struct hlist_head *head, int rctx, struct task_struct *task)
{
    struct perf_sample_data data;
    struct perf_raw_record raw = { (u32)entry_size, record };
    perf_sample_data_init(&data, addr, 0);
    data.raw = &raw;
    struct perf_event *event;
    hlist_for_each_entry_rcu(event, head, hlist_entry) {
        if (tp_event_match(event, record, regs))
            perf_swevent_event(event, count, &data, regs);
    }
    // Events of another task that this tracepoint concerns.
    if (task && task != current) {
        rcu_read_lock();
        struct perf_event_context *ctx = rcu_dereference(task->perf_event_ctxp[perf_sw_context]);
        if (ctx) {
            u16 type = *(u16 *)record;
            list_for_each_entry_rcu(event, &ctx->event_list, event_entry) {
                if (event->attr.type != PERF_TYPE_TRACEPOINT || event->attr.config != type)
                    continue;
                if (tp_event_match(event, record, regs))
                    perf_swevent_event(event, count, &data, regs);
            }
        }
        rcu_read_unlock();
    }
    perf_swevent_put_recursion_context(rctx);
}
EXPORT_SYMBOL_GPL(perf_tp_event);

void perf_bp_event(struct perf_event *bp, void *data)
{
    auto *regs = (struct pt_regs *)data;
    struct perf_sample_data sample;
    perf_sample_data_init(&sample, bp->attr.bp_addr, 0);
    if (!bp->hw.state && !exclude_event(bp, regs))
        perf_swevent_event(bp, 1, &sample, regs);
}

} // extern "C"

// ---- Start-up -----------------------------------------------------------------------

namespace {

int perf_event_init_early()
{
    idr_init(&pmu_idr);
    swevent_init_cpus();
    init_srcu_struct(&pmus_srcu);
    perf::core_init();
    int ret = perf_pmu_register(&perf_swevent, "software", PERF_TYPE_SOFTWARE);
    if (!ret)
        ret = perf_pmu_register(&perf_cpu_clock, nullptr, -1);
    if (!ret)
        ret = perf_pmu_register(&perf_task_clock, nullptr, -1);
    if (!ret)
        ret = perf_pmu_register(&perf_tracepoint, "tracepoint", PERF_TYPE_TRACEPOINT);
    WARN(ret, "perf: PMU registration failed: %d\n", ret);
    ret = init_hw_breakpoint();
    WARN(ret, "hw_breakpoint initialization failed with: %d", ret);
    return 0;
}

extern "C" {
static int perf_event_sysfs_init()
{
    mutex_guard g(&pmus_lock);
    int ret = bus_register(&pmu_bus);
    if (ret)
        return ret;
    struct pmu *pmu;
    list_for_each_entry(pmu, &pmus, entry) {
        if (!pmu->name || pmu->type < 0)
            continue;
        ret = pmu_dev_alloc(pmu);
        WARN(ret, "Failed to register pmu: %s, reason %d\n", pmu->name, ret);
    }
    pmu_bus_running = true;
    return 0;
}
} // extern "C"

} // namespace

// Process context, before the secondary CPUs: allocations may sleep.
early_initcall(perf_event_init_early);
device_initcall(perf_event_sysfs_init);
