// The Intel uncore PMUs: the counters of a package outside its cores
// (caching agents, the memory controller, the global uncore of the client
// parts), one PMU per box instance, events CPU-wide only and run on one
// designated CPU per package. The counters raise no interrupt: a 60-second
// timer per active box reads them before they can wrap twice.
#include "perf_event_intel_uncore.h"
#include "perf_event_str_attr.h"
#include <tovra/bitops.h>
#include <tovra/bug.h>
#include <tovra/cpu.h>
#include <tovra/errno.h>
#include <tovra/hrtimer.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/pci.h>
#include <tovra/pci_ids.h>
#include <tovra/percpu.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <x86/cpufeature.h>
#include <x86/msr.h>
#include <x86/processor.h>
#include <x86/smp.h>
#include <x86/topology.h>

// Nehalem and Westmere.
#define NHM_UNC_PERF_GLOBAL_CTL     0x391
#define NHM_UNC_FIXED_CTR           0x394
#define NHM_UNC_FIXED_CTR_CTRL      0x395
#define NHM_UNC_PERFEVTSEL0         0x3c0
#define NHM_UNC_UNCORE_PMC0         0x3b0
// One enable bit per general counter of nhm_uncore: (1 << 8) - 1 = 0xff for its eight. The fixed
// counter's bit sits apart, at bit 32.
#define NHM_UNC_GLOBAL_CTL_EN_PC_ALL ((1ULL << 8) - 1)
#define NHM_UNC_GLOBAL_CTL_EN_FC    (1ULL << 32)
#define NHM_UNC_FIXED_CTR_CTL_EN    (1ULL << 0)
// The bits of attr.config an event may set; uncore_pmu_event_init drops the rest. It is the union
// of the format fields: 0xff for event, 0xff00 for umask, bit 18 for edge, bit 23 for inv and
// 0xff000000 for cmask8 give 0xff84ffff. Bit 22, the enable bit, is left out, so the enable
// callback sets it and the user's config cannot.
#define NHM_UNC_RAW_EVENT_MASK      0xff84ffffU
// Sandy Bridge and Ivy Bridge clients.
#define SNB_UNC_CTL_EN              (1ULL << 22)
#define SNB_UNC_PERF_GLOBAL_CTL     0x391
#define SNB_UNC_FIXED_CTR_CTRL      0x394
#define SNB_UNC_FIXED_CTR           0x395
#define SNB_UNC_GLOBAL_CTL_CORE_ALL ((1ULL << 4) - 1)
#define SNB_UNC_GLOBAL_CTL_EN       (1ULL << 29)
#define SNB_UNC_CBO_0_PERFEVTSEL0   0x700
#define SNB_UNC_CBO_0_PER_CTR0      0x706
#define SNB_UNC_CBO_MSR_OFFSET      0x10
// Differs from the Nehalem mask in the top three bits: the threshold has five bits here (cmask5,
// bits 24-28), so 0x1f000000 takes the place of 0xff000000.
#define SNB_UNC_RAW_EVENT_MASK      0x1f84ffffU

extern "C" {
// At most one CPU per package, the one that runs the package's events. uncore_event_init_cpu and
// uncore_event_exit_cpu keep it; the sysfs file "cpumask" shows it and uncore_pci_probe looks up a
// new box's CPU in it.
struct cpumask uncore_cpu_mask;
// Both lists end with a null pointer, and the loops over them stop there. They are null until the
// start-up picks a table, which is why uncore_change_context_types accepts a null list.
struct intel_uncore_type **msr_uncores;
struct intel_uncore_type **pci_uncores;
struct pci_driver *uncore_pci_driver;
// Socket number by PCI bus number, -1 where none is known. snbep_pci2phy_map_init fills it before
// the PCI driver is registered, since the probe finds a function's socket here.
int pcibus_to_physid[256];
// The functions that hold the QPI match and mask registers, by socket and port. A null entry means
// that the function was not probed or has been removed.
struct pci_dev *extra_pci_dev[UNCORE_SOCKET_MAX][UNCORE_EXTRA_PCI_DEV_MAX];
}

namespace {

// A list with no types. Loops of the form types[i] end at once on it, so the exit paths need no
// test for a machine without MSR or PCI boxes.
struct intel_uncore_type *empty_uncore[] = { nullptr };

} // namespace

extern "C" {
// Allows no counter at all. The get_constraint callbacks return it when a shared register is held
// with other values; the event then has nowhere to go and the assignment fails.
struct event_constraint constraint_empty = EVENT_CONSTRAINT(0, 0, 0);
// Spare boxes, freed at the next "online" or "dead" (hot-plug serialises).
LIST_HEAD(boxes_to_free);
// Allows just the fixed counter's index. uncore_get_event_constraint picks it by attr.config, so
// its code and mask are not used for matching.
struct event_constraint constraint_fixed =
    EVENT_CONSTRAINT(~0ULL, 1ULL << UNCORE_PMC_IDX_FIXED, ~0ULL);
} // extern "C"

namespace {

// ---- Register addresses -----------------------------------------------------------

unsigned uncore_msr_box_offset(struct intel_uncore_box *box)
{
    // Boxes of a type lie a fixed stride apart or, with msr_offsets, at listed distances. Box 2 of
    // the Sandy Bridge-EP cbox is 2 * 0x20 = 0x40 on, so its first control register is 0xd10 +
    // 0x40 = 0xd50. A type that sets neither gets 0, as the single-box types and the PCI types do.
    struct intel_uncore_pmu *pmu = box->pmu;
    return pmu->type->msr_offsets ? pmu->type->msr_offsets[pmu->pmu_idx]
                                  : pmu->type->msr_offset * (unsigned)pmu->pmu_idx;
}

unsigned uncore_fixed_ctl(struct intel_uncore_box *box)
{
    // 0 stands for "no fixed counter", so a type leaves fixed_ctl unset to have none;
    // uncore_pmu_event_init refuses the fixed event on such a type.
    return box->pmu->type->fixed_ctl ? box->pmu->type->fixed_ctl + uncore_msr_box_offset(box) : 0;
}

unsigned uncore_fixed_ctr(struct intel_uncore_box *box)
{
    return box->pmu->type->fixed_ctr ? box->pmu->type->fixed_ctr + uncore_msr_box_offset(box) : 0;
}

unsigned uncore_event_ctl(struct intel_uncore_box *box, int idx)
{
    // PCI control registers are dwords, 4 bytes apart: counter 2 is at 0xd8 + 8 = 0xe0. MSR ones
    // are consecutive, or two apart when each control register is paired with its counter: counter
    // 2 of Nehalem-EX cbox 1 is 0xd10 + 4 + 0x80 = 0xd94.
    struct intel_uncore_type *t = box->pmu->type;
    if (box->pci_dev)
        return t->event_ctl + 4 * (unsigned)idx;
    return t->event_ctl + (t->pair_ctr_ctl ? 2 * (unsigned)idx : (unsigned)idx) +
           uncore_msr_box_offset(box);
}

unsigned uncore_perf_ctr(struct intel_uncore_box *box, int idx)
{
    // PCI counters are 64 bits wide, so the step is 8 bytes: counter 2 is at 0xa0 + 16 = 0xb0.
    // With paired registers the counter directly follows its control register: 0xd11 + 4 + 0x80 =
    // 0xd95 goes with the control register 0xd94.
    struct intel_uncore_type *t = box->pmu->type;
    if (box->pci_dev)
        return t->perf_ctr + 8 * (unsigned)idx;
    return t->perf_ctr + (t->pair_ctr_ctl ? 2 * (unsigned)idx : (unsigned)idx) +
           uncore_msr_box_offset(box);
}

extern "C" {
static u64 uncore_msr_read_counter(struct intel_uncore_box *, struct perf_event *event)
{
    // rdmsrl reads the MSR of the CPU it runs on, so this must run on a CPU of the box's package.
    // The address was stored by uncore_assign_hw_event.
    u64 count;
    rdmsrl(event->hw.event_base, count);
    return count;
}
} // extern "C"

// ---- Events -----------------------------------------------------------------------

struct intel_uncore_pmu *uncore_event_to_pmu(struct perf_event *event)
{
    // Valid just for events of a PMU embedded in an intel_uncore_pmu. Where a group may hold
    // events of other kinds, test is_uncore_event first.
    return container_of(event->pmu, struct intel_uncore_pmu, pmu);
}

struct intel_uncore_box *uncore_event_to_box(struct perf_event *event)
{
    // Looks up the box of the CPU that runs this, not of event->cpu, so callers must be on the
    // event's CPU, as the PMU callbacks are. The result is null when the package has no such box,
    // for example after its PCI function was removed.
    return uncore_pmu_to_box(uncore_event_to_pmu(event), smp_processor_id());
}

extern "C" {
static void uncore_perf_event_update(struct intel_uncore_box *box, struct perf_event *event)
{
    struct intel_uncore_type *t = box->pmu->type;
    int bits = event->hw.idx >= UNCORE_PMC_IDX_FIXED ? t->fixed_ctr_bits : t->perf_ctr_bits;
    // A counter of unknown width: the plain 64-bit difference.
    int shift = bits ? 64 - bits : 0;
    u64 prev, now;
    do {
        prev = (u64)atomic64_read(&event->hw.prev_count);
        now = t->ops->read_counter(box, event);
    } while ((u64)atomic64_xchg(&event->hw.prev_count, (s64)now) != prev);
    // Shifting both values up drops the bits above the counter's width and lets the subtraction
    // wrap by itself. With 48 bits the shift is 16: from 0xfffffffffff0 to 0x10 the shifted
    // difference is 0x200000, and shifted back it is 0x20, the 32 counts that passed.
    s64 delta = (s64)((now << shift) - (prev << shift)) >> shift;
    atomic64_add(delta, &event->count);
}

static enum hrtimer_restart uncore_pmu_hrtimer(struct hrtimer *hrtimer)
{
    struct intel_uncore_box *box = container_of(hrtimer, struct intel_uncore_box, hrtimer);
    // Returning without a re-arm ends the polling when no event is active or when the timer fired
    // on a CPU that does not serve the box. The next first event of the box starts it again.
    if (!box->n_active || box->cpu != smp_processor_id())
        return HRTIMER_NORESTART;
    unsigned long flags;
    // Start and stop change active_mask and events[] on this same CPU. With interrupts on, a stop
    // could come between the test of a bit and the use of events[bit], which it sets to null.
    local_irq_save(flags);
    for (int bit = 0; bit < UNCORE_PMC_IDX_MAX; bit++)
        if (test_bit(bit, box->active_mask))
            uncore_perf_event_update(box, box->events[bit]);
    local_irq_restore(flags);
    // The next expiry is counted in whole intervals and lies after the current time, so a callback
    // that ran late does not fire again at once for the intervals it missed.
    hrtimer_forward_now(hrtimer, ns_to_ktime(UNCORE_PMU_HRTIMER_INTERVAL));
    return HRTIMER_RESTART;
}
} // extern "C"

void uncore_pmu_start_hrtimer(struct intel_uncore_box *box)
{
    // Pinned, because the callback must run on the box's CPU: it gives up on any other, and the
    // MSR counters are read from the CPU that executes the read.
    hrtimer_start_pinned_rel(&box->hrtimer, ns_to_ktime(UNCORE_PMU_HRTIMER_INTERVAL));
}

// hrtimer_cancel waits for a callback that is running, so none uses the box once this returns.
// uncore_pci_remove depends on that before it frees the box.
void uncore_pmu_cancel_hrtimer(struct intel_uncore_box *box) { hrtimer_cancel(&box->hrtimer); }

struct intel_uncore_box *uncore_alloc_box(struct intel_uncore_type *type)
{
    // The shared registers follow the box in the same allocation, num_shared_regs of them. An
    // index at or beyond that number would write past the end, so a type must declare as many as
    // its callbacks use.
    size_t size = sizeof(struct intel_uncore_box) +
                  type->num_shared_regs * sizeof(struct intel_uncore_extra_reg);
    // The zeroing matters: n_events, n_active, active_mask, tags, flags and the shared registers'
    // use counts all start from 0. GFP_KERNEL may sleep, so boxes are allocated at CPU_UP_PREPARE
    // and not on the starting CPU.
    auto *box = (struct intel_uncore_box *)kzalloc(size, GFP_KERNEL);
    if (!box)
        return nullptr;
    for (unsigned i = 0; i < type->num_shared_regs; i++)
        raw_spin_lock_init(&box->shared_regs[i].lock);
    hrtimer_init(&box->hrtimer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
    box->hrtimer.function = uncore_pmu_hrtimer;
    // Cancelled with interrupts off when the last event stops: a callback
    // running in the timer softirq would be waited for by the interrupt
    // that preempted it.
    box->hrtimer.irqsafe = 1;
    // The first reference belongs to the CPU the box was allocated for or, for a PCI box, to the
    // device. Each further CPU whose pointer is set to the box adds one.
    atomic_set(&box->refcnt, 1);
    // No CPU serves the box yet. While this is negative uncore_pmu_event_init refuses events on
    // it.
    box->cpu = -1;
    // A negative package also marks a temporary box for uncore_box_is_fake. A real box must have
    // its package set before events use it, or their claims on shared registers would not be
    // recorded.
    box->phys_id = -1;
    INIT_LIST_HEAD(&box->list);
    return box;
}

void uncore_box_init(struct intel_uncore_box *box)
{
    // The CPUs of a package share a box and each of them comes through here; the flag lets the
    // first one reset the hardware and keeps the rest from wiping counters in use. A null box is
    // accepted, as after a failed allocation.
    if (box && !test_and_set_bit(UNCORE_BOX_FLAG_INITIATED, &box->flags) &&
        box->pmu->type->ops->init_box)
        box->pmu->type->ops->init_box(box);
}

// Every uncore PMU registers the same event_init, so the callback identifies them. Other members
// of a group, such as software events, take no counter of a box.
bool is_uncore_event(struct perf_event *event) { return event->pmu->event_init == uncore_pmu_event_init; }

int uncore_collect_events(struct intel_uncore_box *box, struct perf_event *leader, bool dogrp)
{
    // The fixed counter adds one place to the general ones. A Sandy Bridge-EP ubox, for instance,
    // takes 2 + 1 = 3 events.
    int max_count = box->pmu->type->num_counters + (box->pmu->type->fixed_ctl ? 1 : 0);
    // box->n_events is left alone: new entries go behind it, and the caller raises the count when
    // it accepts them. A failed attempt therefore leaves entries that nobody reads.
    int n = box->n_events;
    if (n >= max_count)
        return -EINVAL;
    // With dogrp this is a real group leader and may belong to another kind of PMU, in which case
    // it is left out. uncore_pmu_event_add passes the event itself.
    if (is_uncore_event(leader))
        box->event_list[n++] = leader;
    if (!dogrp)
        return n;
    struct perf_event *event;
    list_for_each_entry(event, &leader->sibling_list, group_entry) {
        // A sibling that is switched off needs no counter now, so it does not count towards the
        // limit.
        if (!is_uncore_event(event) || event->state <= PERF_EVENT_STATE_OFF)
            continue;
        if (n >= max_count)
            return -EINVAL;
        box->event_list[n++] = event;
    }
    return n;
}

struct event_constraint *uncore_get_event_constraint(struct intel_uncore_box *box,
                                                     struct perf_event *event)
{
    struct intel_uncore_type *type = box->pmu->type;
    // The type's callback goes first, since it claims the shared registers the event needs. Null
    // from it means that it has no objection and the counter rules below decide; a refusal comes
    // back as constraint_empty.
    if (type->ops->get_constraint) {
        if (struct event_constraint *c = type->ops->get_constraint(box, event))
            return c;
    }
    if (event->attr.config == UNCORE_FIXED_EVENT)
        return &constraint_fixed;
    // The first row that matches wins. On Sandy Bridge-EP a cbox config of 0x0336 masked with 0xff
    // is 0x36, whose row has the counter mask 0x1, so the event may use counter 0 alone.
    if (type->constraints) {
        struct event_constraint *c;
        for_each_event_constraint(c, type->constraints)
            if ((event->hw.config & c->cmask) == c->code)
                return c;
    }
    // The default set up by uncore_type_init: any general counter of the box, but not the fixed
    // one.
    return &type->unconstrainted;
}

void uncore_put_event_constraint(struct intel_uncore_box *box, struct perf_event *event)
{
    if (box->pmu->type->ops->put_constraint)
        box->pmu->type->ops->put_constraint(box, event);
}

extern "C" {
static int uncore_assign_events(struct intel_uncore_box *box, int *assign, int n)
{
    // A null assign asks whether the events fit without recording where. uncore_validate_group
    // calls it this way on its temporary box.
    u64 used_mask = 0;
    int wmin = UNCORE_PMC_IDX_MAX, wmax = 0, i;
    for (i = 0; i < n; i++) {
        struct event_constraint *c = uncore_get_event_constraint(box, box->event_list[i]);
        box->event_list[i]->hw.constraint = c;
        // The smallest and largest number of counters any event accepts. perf_assign_events works
        // through the weights from wmin to wmax, so the events with the least choice are placed
        // first.
        wmin = min(wmin, c->weight);
        wmax = max(wmax, c->weight);
    }
    // The events keep their counters when they still can.
    for (i = 0; i < n; i++) {
        struct hw_perf_event *hwc = &box->event_list[i]->hw;
        // The quick way ends at the first event that has no counter yet, may no longer use its old
        // one or finds it taken by an earlier event in the list. A newly added event has idx -1,
        // so adding one normally leads to the full assignment.
        if (hwc->idx == -1 || !(hwc->constraint->idxmsk64 >> hwc->idx & 1) ||
            (used_mask >> hwc->idx & 1))
            break;
        used_mask |= 1ULL << hwc->idx;
        if (assign)
            assign[i] = hwc->idx;
    }
    int ret = 0;
    // i is n just when every event kept its counter. Otherwise all n events are placed anew, and
    // assign[] is filled again from the start.
    if (i != n)
        ret = perf_assign_events(box->event_list, n, wmin, wmax, assign);
    if (!assign || ret)
        for (i = 0; i < n; i++)
            uncore_put_event_constraint(box, box->event_list[i]);
    return ret ? -EINVAL : 0;
}
} // extern "C"

void uncore_assign_hw_event(struct intel_uncore_box *box, struct perf_event *event, int idx)
{
    struct hw_perf_event *hwc = &event->hw;
    hwc->idx = idx;
    // The tag counts how often counter idx was handed out. If event A leaves the counter and B
    // uses it in between, A may get the same idx back but holds an older tag, so
    // uncore_pmu_event_add sees that it must program the counter again.
    hwc->last_tag = ++box->tags[idx];
    // The fixed counter has its own two registers; its index is beyond the general counters and
    // must not go into the address formulas below.
    if (idx == UNCORE_PMC_IDX_FIXED) {
        hwc->event_base = uncore_fixed_ctr(box);
        hwc->config_base = uncore_fixed_ctl(box);
        return;
    }
    hwc->config_base = uncore_event_ctl(box, idx);
    hwc->event_base = uncore_perf_ctr(box, idx);
}

extern "C" {
static void uncore_pmu_event_start(struct perf_event *event, int)
{
    struct intel_uncore_box *box = uncore_event_to_box(event);
    int idx = event->hw.idx;
    // The PCI function of the box was removed.
    if (!box)
        return;
    // Starting an event that already runs would count it twice in n_active, and the box and its
    // timer would then not be switched off with the last event.
    if (WARN_ON_ONCE(!(event->hw.state & PERF_HES_STOPPED)))
        return;
    if (WARN_ON_ONCE(idx == -1 || idx >= UNCORE_PMC_IDX_MAX))
        return;
    event->hw.state = 0;
    box->events[idx] = event;
    box->n_active++;
    __set_bit(idx, box->active_mask);
    // Counters are not zeroed for an event; the value they hold becomes its baseline. Reading it
    // before the enable keeps earlier counts out of the event and loses none of its own.
    atomic64_set(&event->hw.prev_count, (s64)box->pmu->type->ops->read_counter(box, event));
    box->pmu->type->ops->enable_event(box, event);
    // The first active event also lets the box count and starts the polling; uncore_pmu_event_stop
    // undoes both when n_active is back at 0. Types without enable_box keep their boxes running.
    if (box->n_active == 1) {
        if (box->pmu->type->ops->enable_box)
            box->pmu->type->ops->enable_box(box);
        uncore_pmu_start_hrtimer(box);
    }
}

static void uncore_pmu_event_stop(struct perf_event *event, int flags)
{
    struct intel_uncore_box *box = uncore_event_to_box(event);
    struct hw_perf_event *hwc = &event->hw;
    // With the box gone there is no register left to read. UPTODATE keeps later code from trying
    // to fold in a last value; the count stays at what was gathered so far.
    if (!box) {
        hwc->state |= PERF_HES_STOPPED | PERF_HES_UPTODATE;
        return;
    }
    // Clearing the active bit decides who does the work, so a second stop does not touch the
    // hardware or n_active again. It may still bring the count up to date below.
    if (hwc->idx >= 0 && __test_and_clear_bit(hwc->idx, box->active_mask)) {
        box->pmu->type->ops->disable_event(box, event);
        box->n_active--;
        box->events[hwc->idx] = nullptr;
        WARN_ON_ONCE(hwc->state & PERF_HES_STOPPED);
        hwc->state |= PERF_HES_STOPPED;
        if (box->n_active == 0) {
            if (box->pmu->type->ops->disable_box)
                box->pmu->type->ops->disable_box(box);
            uncore_pmu_cancel_hrtimer(box);
        }
    }
    // The last read comes after the counter was disabled, so it takes in everything counted up to
    // then. UPTODATE prevents a second update of a stopped event, whose counter may by then belong
    // to another one.
    if ((flags & PERF_EF_UPDATE) && !(hwc->state & PERF_HES_UPTODATE)) {
        uncore_perf_event_update(box, event);
        hwc->state |= PERF_HES_UPTODATE;
    }
}

static int uncore_pmu_event_add(struct perf_event *event, int flags)
{
    struct intel_uncore_box *box = uncore_event_to_box(event);
    struct hw_perf_event *hwc = &event->hw;
    int assign[UNCORE_PMC_IDX_MAX];
    if (!box)
        return -ENODEV;
    // The new event is written behind the present ones, at event_list[n_events], and n is the
    // count with it included. If the assignment fails, n_events still describes the old set.
    int n = uncore_collect_events(box, event, false);
    if (n < 0)
        return n;
    hwc->state = PERF_HES_UPTODATE | PERF_HES_STOPPED;
    // ARCH means "stay stopped": the loop that programs the counters passes over events with it.
    // An event added without PERF_EF_START so gets a counter but waits for an explicit start.
    if (!(flags & PERF_EF_START))
        hwc->state |= PERF_HES_ARCH;
    int ret = uncore_assign_events(box, assign, n);
    if (ret)
        return ret;
    // Events that move to another counter are stopped first.
    for (int i = 0; i < box->n_events; i++) {
        struct perf_event *e = box->event_list[i];
        if (e->hw.idx == assign[i] && e->hw.last_tag == box->tags[assign[i]])
            continue;
        // The event was stopped before this reshuffle. Without the mark it could not be told from
        // those stopped just below and would be started with them.
        if (e->hw.state & PERF_HES_STOPPED)
            e->hw.state |= PERF_HES_ARCH;
        uncore_pmu_event_stop(e, PERF_EF_UPDATE);
    }
    // Starting has to wait until every moving event was stopped. If A goes from counter 0 to 1 and
    // B from 1 to 0, programming A in the first loop would overwrite the counter B still runs on.
    for (int i = 0; i < n; i++) {
        struct perf_event *e = box->event_list[i];
        // A new event has idx -1 and lands here as well. Present events that keep counter and tag
        // are skipped by the next branch and run on without a gap.
        if (e->hw.idx != assign[i] || e->hw.last_tag != box->tags[assign[i]])
            uncore_assign_hw_event(box, e, assign[i]);
        else if (i < box->n_events)
            continue;
        if (e->hw.state & PERF_HES_ARCH)
            continue;
        uncore_pmu_event_start(e, 0);
    }
    box->n_events = n;
    return 0;
}

static void uncore_pmu_event_del(struct perf_event *event, int)
{
    struct intel_uncore_box *box = uncore_event_to_box(event);
    // Done before the test for a box: the stop handles a missing box itself and leaves the event
    // marked as stopped.
    uncore_pmu_event_stop(event, PERF_EF_UPDATE);
    if (!box)
        return;
    for (int i = 0; i < box->n_events; i++) {
        if (event != box->event_list[i])
            continue;
        // Gives back the shared registers the event claimed. Without this their use counts would
        // stay up and keep out events that want other values.
        uncore_put_event_constraint(box, event);
        // The later entries move down one place, so the list stays dense and in order.
        // uncore_pmu_event_add reads entries 0 to n_events - 1 and pairs each with the same index
        // in assign[].
        while (++i < box->n_events)
            box->event_list[i - 1] = box->event_list[i];
        --box->n_events;
        break;
    }
    // Forgetting the counter and the tag makes the next add program the event from scratch, even
    // if it is given the same counter.
    event->hw.idx = -1;
    event->hw.last_tag = ~0ULL;
}

static void uncore_pmu_event_read(struct perf_event *event)
{
    if (struct intel_uncore_box *box = uncore_event_to_box(event))
        uncore_perf_event_update(box, event);
}
} // extern "C"

// Whether the group fits one box: assigned on a temporary box, nothing kept.
int uncore_validate_group(struct intel_uncore_pmu *pmu, struct perf_event *event)
{
    // The new box has phys_id -1 and so counts as temporary: constraint callbacks count claims in
    // its own shared registers but do not mark the events as holders. Freeing it drops all of that
    // at once.
    struct intel_uncore_box *fake = uncore_alloc_box(pmu->type);
    if (!fake)
        return -ENOMEM;
    fake->pmu = pmu;
    // First the leader and the siblings already attached, then the event itself, which is not in
    // the sibling list while it is being created. n_events is raised in between so that the second
    // call adds behind the first.
    int n = uncore_collect_events(fake, event->group_leader, true);
    int ret = n;
    if (n >= 0) {
        fake->n_events = n;
        n = uncore_collect_events(fake, event, false);
        ret = n;
        if (n >= 0) {
            fake->n_events = n;
            ret = uncore_assign_events(fake, nullptr, n);
        }
    }
    kfree(fake);
    return ret < 0 ? ret : 0;
}

// ---- Nehalem and Westmere ---------------------------------------------------------

void nhm_uncore_msr_disable_box(struct intel_uncore_box *) { wrmsrl(NHM_UNC_PERF_GLOBAL_CTL, 0); }

void nhm_uncore_msr_enable_box(struct intel_uncore_box *)
{
    // Opens all eight counters and the fixed one for the whole box. This alone counts nothing: a
    // counter also needs the enable bit in its own control register.
    wrmsrl(NHM_UNC_PERF_GLOBAL_CTL, NHM_UNC_GLOBAL_CTL_EN_PC_ALL | NHM_UNC_GLOBAL_CTL_EN_FC);
}

void nhm_uncore_msr_enable_event(struct intel_uncore_box *, struct perf_event *event)
{
    struct hw_perf_event *hwc = &event->hw;
    // The general counters use bit 22, the same position as on Sandy Bridge, hence the shared
    // macro. The fixed counter's control register has its enable bit at bit 0 and takes no event
    // select.
    if (hwc->idx < UNCORE_PMC_IDX_FIXED)
        wrmsrl(hwc->config_base, hwc->config | SNB_UNC_CTL_EN);
    else
        wrmsrl(hwc->config_base, NHM_UNC_FIXED_CTR_CTL_EN);
}

void uncore_msr_disable_event_zero(struct intel_uncore_box *, struct perf_event *event)
{
    // Clears the selection along with the enable bit. Nothing is lost, since hw.config keeps the
    // event's value for the next enable.
    wrmsrl(event->hw.config_base, 0);
}

// These strings appear in the PMU's sysfs "format" directory and tell user tools which config bits
// a named field fills. "umask" with 0x0f, for example, becomes 0x0f00. They must agree with the
// type's event_mask, since bits outside that mask are dropped.
PMU_STR_ATTR(format_event, "event", "config:0-7\n");
PMU_STR_ATTR(format_umask, "umask", "config:8-15\n");
PMU_STR_ATTR(format_edge, "edge", "config:18\n");
PMU_STR_ATTR(format_inv, "inv", "config:23\n");
PMU_STR_ATTR(format_cmask5, "cmask5", "config:24-28\n");
PMU_STR_ATTR(format_cmask8, "cmask8", "config:24-31\n");

struct attribute *nhm_uncore_formats_attr[] = {
    &format_event.attr.attr, &format_umask.attr.attr, &format_edge.attr.attr,
    &format_inv.attr.attr, &format_cmask8.attr.attr, nullptr,
};
const struct attribute_group nhm_uncore_format_group = { .name = "format", .attrs = nhm_uncore_formats_attr };

struct attribute *snb_uncore_formats_attr[] = {
    &format_event.attr.attr, &format_umask.attr.attr, &format_edge.attr.attr,
    &format_inv.attr.attr, &format_cmask5.attr.attr, nullptr,
};
const struct attribute_group snb_uncore_format_group = { .name = "format", .attrs = snb_uncore_formats_attr };

PMU_STR_ATTR(ev_clockticks, "clockticks", "event=0xff,umask=0x00");
PMU_STR_ATTR(ev_qmc_writes_full_any, "qmc_writes_full_any", "event=0x2f,umask=0x0f");
PMU_STR_ATTR(ev_qmc_normal_reads_any, "qmc_normal_reads_any", "event=0x2c,umask=0x0f");
PMU_STR_ATTR(ev_qhl_request_ioh_reads, "qhl_request_ioh_reads", "event=0x20,umask=0x01");
PMU_STR_ATTR(ev_qhl_request_ioh_writes, "qhl_request_ioh_writes", "event=0x20,umask=0x02");
PMU_STR_ATTR(ev_qhl_request_remote_reads, "qhl_request_remote_reads", "event=0x20,umask=0x04");
PMU_STR_ATTR(ev_qhl_request_remote_writes, "qhl_request_remote_writes", "event=0x20,umask=0x08");
PMU_STR_ATTR(ev_qhl_request_local_reads, "qhl_request_local_reads", "event=0x20,umask=0x10");
PMU_STR_ATTR(ev_qhl_request_local_writes, "qhl_request_local_writes", "event=0x20,umask=0x20");

struct attribute *nhm_uncore_events[] = {
    &ev_clockticks.attr.attr, &ev_qmc_writes_full_any.attr.attr,
    &ev_qmc_normal_reads_any.attr.attr, &ev_qhl_request_ioh_reads.attr.attr,
    &ev_qhl_request_ioh_writes.attr.attr, &ev_qhl_request_remote_reads.attr.attr,
    &ev_qhl_request_remote_writes.attr.attr, &ev_qhl_request_local_reads.attr.attr,
    &ev_qhl_request_local_writes.attr.attr, nullptr,
};

struct attribute *snb_uncore_events[] = { &ev_clockticks.attr.attr, nullptr };

// init_box, enable_box, hw_config and the two constraint callbacks are tested before use and may
// be null. enable_event, disable_event and read_counter are called without a test, so a type has
// to provide them.
struct intel_uncore_ops nhm_uncore_msr_ops = {
    .init_box = nullptr,
    .disable_box = nhm_uncore_msr_disable_box,
    .enable_box = nhm_uncore_msr_enable_box,
    .disable_event = uncore_msr_disable_event_zero,
    .enable_event = nhm_uncore_msr_enable_event,
    .read_counter = uncore_msr_read_counter,
    .hw_config = nullptr,
    .get_constraint = nullptr,
    .put_constraint = nullptr,
};

} // namespace

extern "C" {
// The empty name together with a single box makes uncore_pmu_register call the PMU plain "uncore".
struct intel_uncore_type nhm_uncore = {
    .name = "",
    .num_counters = 8,
    .num_boxes = 1,
    .perf_ctr_bits = 48,
    .fixed_ctr_bits = 48,
    .perf_ctr = NHM_UNC_UNCORE_PMC0,
    .event_ctl = NHM_UNC_PERFEVTSEL0,
    .event_mask = NHM_UNC_RAW_EVENT_MASK,
    .fixed_ctr = NHM_UNC_FIXED_CTR,
    .fixed_ctl = NHM_UNC_FIXED_CTR_CTRL,
    .ops = &nhm_uncore_msr_ops,
    .event_attrs = nhm_uncore_events,
    .format_group = &nhm_uncore_format_group,
};
} // extern "C"

namespace {

struct intel_uncore_type *nhm_msr_uncores[] = { &nhm_uncore, nullptr };

// ---- Sandy Bridge and Ivy Bridge clients ------------------------------------------

void snb_uncore_msr_enable_event(struct intel_uncore_box *, struct perf_event *event)
{
    // Unlike Nehalem, the fixed counter is enabled by bit 22 too.
    struct hw_perf_event *hwc = &event->hw;
    if (hwc->idx < UNCORE_PMC_IDX_FIXED)
        wrmsrl(hwc->config_base, hwc->config | SNB_UNC_CTL_EN);
    else
        wrmsrl(hwc->config_base, SNB_UNC_CTL_EN);
}

// The global enable and the four cores' bits, once, by the first box.
void snb_uncore_msr_init_box(struct intel_uncore_box *box)
{
    // The register is common to all cboxes, so one write of bit 29 and the four core bits
    // (0x2000000f) serves them all. With no enable_box or disable_box in the table below, this
    // enable stays on and single events are switched by their control registers.
    if (box->pmu->pmu_idx == 0)
        wrmsrl(SNB_UNC_PERF_GLOBAL_CTL, SNB_UNC_GLOBAL_CTL_EN | SNB_UNC_GLOBAL_CTL_CORE_ALL);
}

struct intel_uncore_ops snb_uncore_msr_ops = {
    .init_box = snb_uncore_msr_init_box,
    .disable_box = nullptr,
    .enable_box = nullptr,
    .disable_event = uncore_msr_disable_event_zero,
    .enable_event = snb_uncore_msr_enable_event,
    .read_counter = uncore_msr_read_counter,
    .hw_config = nullptr,
    .get_constraint = nullptr,
    .put_constraint = nullptr,
};

// Events 0x80 and 0x83 may use counter 0 alone; the mask 0x1 is a set of counters, not a counter
// number. Other events fall through to the type's default of both counters.
struct event_constraint snb_uncore_cbox_constraints[] = {
    EVENT_CONSTRAINT(0x80, 0x1, ARCH_PERFMON_EVENTSEL_EVENT),
    EVENT_CONSTRAINT(0x83, 0x1, ARCH_PERFMON_EVENTSEL_EVENT),
    EVENT_CONSTRAINT_END,
};

} // namespace

extern "C" {
// Four boxes is the most there can be; the start-up lowers num_boxes to the number of cores and
// intel_uncore_exit puts it back. single_fixed is needed because the one fixed counter would
// otherwise be offered by every box, at an address shifted by the box offset.
struct intel_uncore_type snb_uncore_cbox = {
    .name = "cbox",
    .num_counters = 2,
    .num_boxes = 4,
    .perf_ctr_bits = 44,
    .fixed_ctr_bits = 48,
    .perf_ctr = SNB_UNC_CBO_0_PER_CTR0,
    .event_ctl = SNB_UNC_CBO_0_PERFEVTSEL0,
    .event_mask = SNB_UNC_RAW_EVENT_MASK,
    .fixed_ctr = SNB_UNC_FIXED_CTR,
    .fixed_ctl = SNB_UNC_FIXED_CTR_CTRL,
    .msr_offset = SNB_UNC_CBO_MSR_OFFSET,
    .single_fixed = 1,
    .constraints = snb_uncore_cbox_constraints,
    .ops = &snb_uncore_msr_ops,
    .event_attrs = snb_uncore_events,
    .format_group = &snb_uncore_format_group,
};
} // extern "C"

namespace {

struct intel_uncore_type *snb_msr_uncores[] = { &snb_uncore_cbox, nullptr };

// ---- Sandy Bridge-EP MSR boxes -----------------------------------------------------

#define SNBEP_PMON_BOX_CTL_RST_CTRL (1ULL << 0)
#define SNBEP_PMON_BOX_CTL_RST_CTRS (1ULL << 1)
#define SNBEP_PMON_BOX_CTL_FRZ      (1ULL << 8)
#define SNBEP_PMON_BOX_CTL_FRZ_EN   (1ULL << 16)
// Written once per box at start: reset the control registers, reset the counters and set bit 16,
// 0x10003 in all.
#define SNBEP_PMON_BOX_CTL_INT      (SNBEP_PMON_BOX_CTL_RST_CTRL | SNBEP_PMON_BOX_CTL_RST_CTRS | \
                                     SNBEP_PMON_BOX_CTL_FRZ_EN)
#define SNBEP_PMON_CTL_EN           (1ULL << 22)
#define SNBEP_PMON_CTL_EV_SEL_MASK  0xffULL
#define SNBEP_CBO_PMON_CTL_TID_EN   (1ULL << 19)
#define SNBEP_U_MSR_PMON_CTR0       0xc16
#define SNBEP_U_MSR_PMON_CTL0       0xc10
#define SNBEP_U_MSR_PMON_UCLK_FIXED_CTL 0xc08
#define SNBEP_U_MSR_PMON_UCLK_FIXED_CTR 0xc09
#define SNBEP_C0_MSR_PMON_CTR0      0xd16
#define SNBEP_C0_MSR_PMON_CTL0      0xd10
#define SNBEP_C0_MSR_PMON_BOX_CTL   0xd04
#define SNBEP_C0_MSR_PMON_BOX_FILTER 0xd14
#define SNBEP_CBO_MSR_OFFSET        0x20
#define SNBEP_PCU_MSR_PMON_CTR0     0xc36
#define SNBEP_PCU_MSR_PMON_CTL0     0xc30
#define SNBEP_PCU_MSR_PMON_BOX_CTL  0xc24
#define SNBEP_PCU_MSR_PMON_BOX_FILTER 0xc34
// The four masks cover the config1 bits named by the filter_* formats: tid in bits 0-4, nid in
// 10-17, state in 18-22 and opc in 23-31. They do not overlap, so fields owned by different events
// can live in one register.
#define SNBEP_CB0_FILTER_TID        0x1fULL
#define SNBEP_CB0_FILTER_NID        0x3fc00ULL
#define SNBEP_CB0_FILTER_STATE      0x7c0000ULL
#define SNBEP_CB0_FILTER_OPC        0xff800000ULL

// n-bit use counts packed into one word: field i.
unsigned bits_value(int v, int i, int n) { return ((unsigned)v >> (i * n)) & ((1U << n) - 1); }

// Claims on a temporary box are never written into the event, because the event may hold claims on
// a real box at the same time.
bool uncore_box_is_fake(struct intel_uncore_box *box) { return box->phys_id < 0; }

extern "C" {
static u64 uncore_shared_reg_config(struct intel_uncore_box *box, int idx)
{
    // Returns the value put together from all events that use the register, not one event's own.
    // An event that wrote its own value would wipe the fields of the others.
    struct intel_uncore_extra_reg *er = &box->shared_regs[idx];
    unsigned long flags;
    raw_spin_lock_irqsave(&er->lock, flags);
    u64 config = er->config;
    raw_spin_unlock_irqrestore(&er->lock, flags);
    return config;
}
} // extern "C"

unsigned snbep_box_ctl(struct intel_uncore_box *box)
{
    // 0 means that the type has no box control register, as with the ubox; init, freeze and
    // unfreeze then do nothing.
    return box->pmu->type->box_ctl ? box->pmu->type->box_ctl + uncore_msr_box_offset(box) : 0;
}

void snbep_uncore_msr_init_box(struct intel_uncore_box *box)
{
    if (unsigned msr = snbep_box_ctl(box))
        wrmsrl(msr, SNBEP_PMON_BOX_CTL_INT);
}

void snbep_uncore_msr_disable_box(struct intel_uncore_box *box)
{
    if (unsigned msr = snbep_box_ctl(box)) {
        // Read, change, write: the other bits of the box control have to survive, among them the
        // one set by the init value. The freeze bit holds all counters of the box at once while
        // their own enable bits stay as they are.
        u64 config;
        rdmsrl(msr, config);
        wrmsrl(msr, config | SNBEP_PMON_BOX_CTL_FRZ);
    }
}

void snbep_uncore_msr_enable_box(struct intel_uncore_box *box)
{
    if (unsigned msr = snbep_box_ctl(box)) {
        u64 config;
        rdmsrl(msr, config);
        wrmsrl(msr, config & ~SNBEP_PMON_BOX_CTL_FRZ);
    }
}

// The filter goes first: the event must not count unfiltered.
void snbep_uncore_msr_enable_event(struct intel_uncore_box *box, struct perf_event *event)
{
    // extra_reg.idx differs from EXTRA_REG_NONE just for events whose hw_config found a filter to
    // use. Both the cbox and the PCU have a single shared register, hence index 0.
    struct hw_perf_event *hwc = &event->hw;
    if (hwc->extra_reg.idx != EXTRA_REG_NONE)
        wrmsrl(hwc->extra_reg.reg, uncore_shared_reg_config(box, 0));
    wrmsrl(hwc->config_base, hwc->config | SNBEP_PMON_CTL_EN);
}

void snbep_uncore_msr_disable_event(struct intel_uncore_box *, struct perf_event *event)
{
    // hw.config never contains bit 22, since event_mask excludes it, so writing it back keeps the
    // selection and turns off the enable bit.
    wrmsrl(event->hw.config_base, event->hw.config);
}

u64 snbep_cbox_filter_mask(int fields)
{
    // fields is a set of bits, one per filter field. 0x6, for example, gives NID and STATE:
    // 0x3fc00 | 0x7c0000 = 0x7ffc00.
    u64 mask = 0;
    if (fields & 0x1)
        mask |= SNBEP_CB0_FILTER_TID;
    if (fields & 0x2)
        mask |= SNBEP_CB0_FILTER_NID;
    if (fields & 0x4)
        mask |= SNBEP_CB0_FILTER_STATE;
    if (fields & 0x8)
        mask |= SNBEP_CB0_FILTER_OPC;
    return mask;
}

// A row applies when (config & mask) == event; fields then says which parts of the box filter that
// event depends on.
struct cbox_extra { u64 event, mask; int fields; };
// More than one row may apply. Config 0x84334 matches the tid_en row through bit 19 and the 0x4334
// row through its low 16 bits, so its fields are 0x1 | 0x6 = 0x7. The last row tests one umask
// bit, through the mask 0x40ff, and accepts any setting of the others.
const cbox_extra snbep_uncore_cbox_extra_regs[] = {
    { SNBEP_CBO_PMON_CTL_TID_EN, SNBEP_CBO_PMON_CTL_TID_EN, 0x1 },
    { 0x0334, 0xffff, 0x4 }, { 0x4334, 0xffff, 0x6 }, { 0x0534, 0xffff, 0x4 },
    { 0x4534, 0xffff, 0x6 }, { 0x0934, 0xffff, 0x4 }, { 0x4934, 0xffff, 0x6 },
    { 0x4134, 0xffff, 0x6 }, { 0x0135, 0xffff, 0x8 }, { 0x0335, 0xffff, 0x8 },
    { 0x4135, 0xffff, 0xa }, { 0x4335, 0xffff, 0xa }, { 0x4435, 0xffff, 0x2 },
    { 0x4835, 0xffff, 0x2 }, { 0x4a35, 0xffff, 0x2 }, { 0x5035, 0xffff, 0x2 },
    { 0x0136, 0xffff, 0x8 }, { 0x0336, 0xffff, 0x8 }, { 0x4136, 0xffff, 0xa },
    { 0x4336, 0xffff, 0xa }, { 0x4436, 0xffff, 0x2 }, { 0x4836, 0xffff, 0x2 },
    { 0x4a36, 0xffff, 0x2 }, { 0x4037, 0x40ff, 0x2 },
};

// Every row whose event matches adds its filter fields.
template <size_t N>
int cbox_hw_config(struct intel_uncore_box *box, struct perf_event *event,
                   const cbox_extra (&table)[N], u64 (*filter_mask)(int fields))
{
    struct hw_perf_event_extra *reg1 = &event->hw.extra_reg;
    int fields = 0;
    for (const auto &er : table)
        if ((event->hw.config & er.mask) == er.event)
            fields |= er.fields;
    // An event that matches no row keeps EXTRA_REG_NONE from uncore_pmu_event_init and takes no
    // part in the sharing below.
    if (fields) {
        // The filter register moves with the box: box 3 has 0xd14 + 3 * 0x20 = 0xd74.
        reg1->reg = SNBEP_C0_MSR_PMON_BOX_FILTER + SNBEP_CBO_MSR_OFFSET * (unsigned)box->pmu->pmu_idx;
        // Bits of config1 outside the event's fields are dropped. If they stayed, they could not
        // take effect but would suggest that the event asked for them.
        reg1->config = event->attr.config1 & filter_mask(fields);
        // Here idx holds the set of fields, not the number of a shared register. The claim and
        // release loops walk its bits.
        reg1->idx = fields;
    }
    return 0;
}

extern "C" {
static int snbep_cbox_hw_config(struct intel_uncore_box *box, struct perf_event *event)
{
    return cbox_hw_config(box, event, snbep_uncore_cbox_extra_regs, snbep_cbox_filter_mask);
}

// Each filter field has a 6-bit use count: a field may be shared by events
// that want the same bits in it.
static struct event_constraint *__snbep_cbox_get_constraint(struct intel_uncore_box *box,
                                                     struct perf_event *event,
                                                     u64 (*cbox_filter_mask)(int fields))
{
    // The use counts of all fields are packed into er->ref, six bits each: 0x41 means one user of
    // field 0 and one of field 1. Five fields take 30 bits and so fit into the int.
    struct hw_perf_event_extra *reg1 = &event->hw.extra_reg;
    struct intel_uncore_extra_reg *er = &box->shared_regs[0];
    if (reg1->idx == EXTRA_REG_NONE)
        return nullptr;
    int i, alloc = 0;
    unsigned long flags;
    raw_spin_lock_irqsave(&er->lock, flags);
    for (i = 0; i < 5; i++) {
        if (!(reg1->idx & (1 << i)))
            continue;
        // A field the event holds from an earlier pass must not be counted again, since it is
        // released once. A temporary box starts with empty counts, so there the field is claimed
        // whatever the event holds elsewhere.
        if (!uncore_box_is_fake(box) && (reg1->alloc & (1 << i)))
            continue;
        u64 mask = cbox_filter_mask(1 << i);
        // A conflict needs both a user and different bits within this field. With a count of 0 the
        // bits in er->config are left over from an earlier event and may be overwritten.
        if (bits_value(atomic_read(&er->ref), i, 6) && ((reg1->config ^ er->config) & mask))
            break;
        atomic_add(1 << (i * 6), &er->ref);
        er->config = (er->config & ~mask) | (reg1->config & mask);
        alloc |= 1 << i;
    }
    raw_spin_unlock_irqrestore(&er->lock, flags);
    if (i < 5) {
        // Undo what this call claimed before it met the conflict; alloc keeps it apart from fields
        // the event held already. The bit of the failing field i is not in alloc, so starting the
        // loop there is harmless.
        for (; i >= 0; i--)
            if (alloc & (1 << i))
                atomic_sub(1 << (i * 6), &er->ref);
        return &constraint_empty;
    }
    // Remembering the claimed fields in the event lets snbep_cbox_put_constraint give back just
    // those. The claims stay until the event leaves the box.
    if (!uncore_box_is_fake(box))
        reg1->alloc |= alloc;
    return nullptr;
}
} // extern "C"

struct event_constraint *snbep_cbox_get_constraint(struct intel_uncore_box *box,
                                                   struct perf_event *event)
{
    return __snbep_cbox_get_constraint(box, event, snbep_cbox_filter_mask);
}

void snbep_cbox_put_constraint(struct intel_uncore_box *box, struct perf_event *event)
{
    struct hw_perf_event_extra *reg1 = &event->hw.extra_reg;
    if (uncore_box_is_fake(box))
        return;
    // The filter value stays in the shared register; a count of 0 is what marks the field as free.
    for (int i = 0; i < 5; i++)
        if (reg1->alloc & (1 << i))
            atomic_sub(1 << (i * 6), &box->shared_regs[0].ref);
    reg1->alloc = 0;
}

extern "C" {
static int snbep_pcu_hw_config(struct intel_uncore_box *, struct perf_event *event)
{
    struct hw_perf_event *hwc = &event->hw;
    struct hw_perf_event_extra *reg1 = &hwc->extra_reg;
    // Events 0xb to 0xe each compare with one byte of the filter. Event 0xd gives idx 2 and keeps
    // bits 16-23 of config1; other events use no filter.
    int ev_sel = (int)(hwc->config & SNBEP_PMON_CTL_EV_SEL_MASK);
    if (ev_sel >= 0xb && ev_sel <= 0xe) {
        reg1->reg = SNBEP_PCU_MSR_PMON_BOX_FILTER;
        reg1->idx = ev_sel - 0xb;
        reg1->config = event->attr.config1 & (0xffULL << (reg1->idx * 8));
    }
    return 0;
}
} // extern "C"

// The band value moved to another of the four bands (and, when modify, the
// event code with it: events 0xb-0xe name the bands).
u64 snbep_pcu_alter_er(struct perf_event *event, int new_idx, bool modify)
{
    struct hw_perf_event *hwc = &event->hw;
    struct hw_perf_event_extra *reg1 = &hwc->extra_reg;
    // Both the byte and the event code move by the same distance. From band 1 to band 3 a value of
    // 0x2500 becomes 0x25000000 and event 0xc becomes 0xe. Without modify just the shifted value
    // is returned, so that a band can be tried before the event is changed.
    u64 config = reg1->config;
    if (new_idx > reg1->idx)
        config <<= 8 * (new_idx - reg1->idx);
    else
        config >>= 8 * (reg1->idx - new_idx);
    if (modify) {
        hwc->config += (u64)(new_idx - reg1->idx);
        reg1->config = config;
        reg1->idx = new_idx;
    }
    return config;
}

extern "C" {
static struct event_constraint *snbep_pcu_get_constraint(struct intel_uncore_box *box,
                                                  struct perf_event *event)
{
    struct hw_perf_event_extra *reg1 = &event->hw.extra_reg;
    struct intel_uncore_extra_reg *er = &box->shared_regs[0];
    if (reg1->idx == EXTRA_REG_NONE || (!uncore_box_is_fake(box) && reg1->alloc))
        return nullptr;
    // The search begins at the event's own band and goes round the other three, ending when it is
    // back at the start. An event in band 2 tries 2, 3, 0, 1.
    int idx = reg1->idx;
    u64 config1 = reg1->config;
    for (;;) {
        u64 mask = 0xffULL << (idx * 8);
        bool ok = false;
        unsigned long flags;
        raw_spin_lock_irqsave(&er->lock, flags);
        // A band can be had when it is unused or already holds the same byte. Each band has an
        // eight-bit use count in er->ref, at the same position as its byte in the filter.
        if (!bits_value(atomic_read(&er->ref), idx, 8) || !((config1 ^ er->config) & mask)) {
            atomic_add(1 << (idx * 8), &er->ref);
            er->config = (er->config & ~mask) | (config1 & mask);
            ok = true;
        }
        raw_spin_unlock_irqrestore(&er->lock, flags);
        if (ok)
            break;
        idx = (idx + 1) % 4;
        if (idx == reg1->idx)
            return &constraint_empty;
        // Worked out from the event's unchanged values each time, not from the previous attempt,
        // so the shifts do not add up.
        config1 = snbep_pcu_alter_er(event, idx, false);
    }
    if (!uncore_box_is_fake(box)) {
        // The event is rewritten after a band was really obtained, and just for a real box. A
        // group check must leave it as the user set it up, since it may be placed in another band
        // later.
        if (idx != reg1->idx)
            snbep_pcu_alter_er(event, idx, true);
        reg1->alloc = 1;
    }
    return nullptr;
}
} // extern "C"

void snbep_pcu_put_constraint(struct intel_uncore_box *box, struct perf_event *event)
{
    struct hw_perf_event_extra *reg1 = &event->hw.extra_reg;
    if (!uncore_box_is_fake(box) && reg1->alloc) {
        // reg1->idx names the band that was claimed, because a move to another band changed it
        // too; the decrement therefore hits the right count.
        atomic_sub(1 << (reg1->idx * 8), &box->shared_regs[0].ref);
        reg1->alloc = 0;
    }
}

// The three tables below differ in how an event's filter is set up, claimed and released;
// everything that touches the registers is the same.
#define SNBEP_MSR_OPS(hw, get, put)                                                        \
    { .init_box = snbep_uncore_msr_init_box, .disable_box = snbep_uncore_msr_disable_box,   \
      .enable_box = snbep_uncore_msr_enable_box,                                            \
      .disable_event = snbep_uncore_msr_disable_event,                                      \
      .enable_event = snbep_uncore_msr_enable_event, .read_counter = uncore_msr_read_counter, \
      .hw_config = hw, .get_constraint = get, .put_constraint = put }

struct intel_uncore_ops snbep_uncore_msr_ops = SNBEP_MSR_OPS(nullptr, nullptr, nullptr);
struct intel_uncore_ops snbep_uncore_cbox_ops =
    SNBEP_MSR_OPS(snbep_cbox_hw_config, snbep_cbox_get_constraint, snbep_cbox_put_constraint);
struct intel_uncore_ops snbep_uncore_pcu_ops =
    SNBEP_MSR_OPS(snbep_pcu_hw_config, snbep_pcu_get_constraint, snbep_pcu_put_constraint);

PMU_STR_ATTR(format_tid_en, "tid_en", "config:19\n");
PMU_STR_ATTR(format_thresh8, "thresh8", "config:24-31\n");
PMU_STR_ATTR(format_thresh5, "thresh5", "config:24-28\n");
PMU_STR_ATTR(format_occ_sel, "occ_sel", "config:14-15\n");
PMU_STR_ATTR(format_occ_invert, "occ_invert", "config:30\n");
PMU_STR_ATTR(format_occ_edge, "occ_edge", "config:14-51\n");
PMU_STR_ATTR(format_filter_tid, "filter_tid", "config1:0-4\n");
PMU_STR_ATTR(format_filter_nid, "filter_nid", "config1:10-17\n");
PMU_STR_ATTR(format_filter_state, "filter_state", "config1:18-22\n");
PMU_STR_ATTR(format_filter_opc, "filter_opc", "config1:23-31\n");
PMU_STR_ATTR(format_filter_band0, "filter_band0", "config1:0-7\n");
PMU_STR_ATTR(format_filter_band1, "filter_band1", "config1:8-15\n");
PMU_STR_ATTR(format_filter_band2, "filter_band2", "config1:16-23\n");
PMU_STR_ATTR(format_filter_band3, "filter_band3", "config1:24-31\n");

struct attribute *snbep_uncore_ubox_formats_attr[] = {
    &format_event.attr.attr, &format_umask.attr.attr, &format_edge.attr.attr,
    &format_inv.attr.attr, &format_thresh5.attr.attr, nullptr,
};
struct attribute *snbep_uncore_cbox_formats_attr[] = {
    &format_event.attr.attr, &format_umask.attr.attr, &format_edge.attr.attr,
    &format_tid_en.attr.attr, &format_inv.attr.attr, &format_thresh8.attr.attr,
    &format_filter_tid.attr.attr, &format_filter_nid.attr.attr,
    &format_filter_state.attr.attr, &format_filter_opc.attr.attr, nullptr,
};
struct attribute *snbep_uncore_pcu_formats_attr[] = {
    &format_event.attr.attr, &format_occ_sel.attr.attr, &format_edge.attr.attr,
    &format_inv.attr.attr, &format_thresh5.attr.attr, &format_occ_invert.attr.attr,
    &format_occ_edge.attr.attr, &format_filter_band0.attr.attr,
    &format_filter_band1.attr.attr, &format_filter_band2.attr.attr,
    &format_filter_band3.attr.attr, nullptr,
};
const struct attribute_group snbep_uncore_ubox_format_group = { .name = "format", .attrs = snbep_uncore_ubox_formats_attr };
const struct attribute_group snbep_uncore_cbox_format_group = { .name = "format", .attrs = snbep_uncore_cbox_formats_attr };
const struct attribute_group snbep_uncore_pcu_format_group = { .name = "format", .attrs = snbep_uncore_pcu_formats_attr };

// Matches on the event select byte alone. n is a set of counters: 0x1 is counter 0, 0x3 counters 0
// and 1, 0xc counters 2 and 3, 0xe all but counter 0.
#define CONSTRAINT(c, n) EVENT_CONSTRAINT(c, n, SNBEP_PMON_CTL_EV_SEL_MASK)
struct event_constraint snbep_uncore_cbox_constraints[] = {
    CONSTRAINT(0x01, 0x1), CONSTRAINT(0x02, 0x3), CONSTRAINT(0x04, 0x3), CONSTRAINT(0x05, 0x3),
    CONSTRAINT(0x07, 0x3), CONSTRAINT(0x09, 0x3), CONSTRAINT(0x11, 0x1), CONSTRAINT(0x12, 0x3),
    CONSTRAINT(0x13, 0x3), CONSTRAINT(0x1b, 0xc), CONSTRAINT(0x1c, 0xc), CONSTRAINT(0x1d, 0xc),
    CONSTRAINT(0x1e, 0xc), CONSTRAINT(0x1f, 0xe), CONSTRAINT(0x21, 0x3), CONSTRAINT(0x23, 0x3),
    CONSTRAINT(0x31, 0x3), CONSTRAINT(0x32, 0x3), CONSTRAINT(0x33, 0x3), CONSTRAINT(0x34, 0x3),
    CONSTRAINT(0x35, 0x3), CONSTRAINT(0x36, 0x1), CONSTRAINT(0x37, 0x3), CONSTRAINT(0x38, 0x3),
    CONSTRAINT(0x39, 0x3), CONSTRAINT(0x3b, 0x1),
    EVENT_CONSTRAINT_END,
};

} // namespace

extern "C" {
// There is no box_ctl, so the freeze and reset callbacks find address 0 and return. The fixed
// counter has its own control register, enabled through the same bit 22 as the others.
struct intel_uncore_type snbep_uncore_ubox = {
    .name = "ubox",
    .num_counters = 2,
    .num_boxes = 1,
    .perf_ctr_bits = 44,
    .fixed_ctr_bits = 48,
    .perf_ctr = SNBEP_U_MSR_PMON_CTR0,
    .event_ctl = SNBEP_U_MSR_PMON_CTL0,
    .event_mask = 0x1f84ffffU,
    .fixed_ctr = SNBEP_U_MSR_PMON_UCLK_FIXED_CTR,
    .fixed_ctl = SNBEP_U_MSR_PMON_UCLK_FIXED_CTL,
    .ops = &snbep_uncore_msr_ops,
    .format_group = &snbep_uncore_ubox_format_group,
};

// Eight is the upper limit; on parts with fewer cores intel_uncore_init lowers it before the PMUs
// are allocated. The one shared register is the box filter.
struct intel_uncore_type snbep_uncore_cbox = {
    .name = "cbox",
    .num_counters = 4,
    .num_boxes = 8,
    .perf_ctr_bits = 44,
    .perf_ctr = SNBEP_C0_MSR_PMON_CTR0,
    .event_ctl = SNBEP_C0_MSR_PMON_CTL0,
    .event_mask = 0xff8cffffU,
    .box_ctl = SNBEP_C0_MSR_PMON_BOX_CTL,
    .msr_offset = SNBEP_CBO_MSR_OFFSET,
    .num_shared_regs = 1,
    .constraints = snbep_uncore_cbox_constraints,
    .ops = &snbep_uncore_cbox_ops,
    .format_group = &snbep_uncore_cbox_format_group,
};

// The single shared register holds all four bands, one byte each, so four events with different
// band values can run side by side.
struct intel_uncore_type snbep_uncore_pcu = {
    .name = "pcu",
    .num_counters = 4,
    .num_boxes = 1,
    .perf_ctr_bits = 48,
    .perf_ctr = SNBEP_PCU_MSR_PMON_CTR0,
    .event_ctl = SNBEP_PCU_MSR_PMON_CTL0,
    .event_mask = 0xdfa4c0ffU,
    .box_ctl = SNBEP_PCU_MSR_PMON_BOX_CTL,
    .num_shared_regs = 1,
    .ops = &snbep_uncore_pcu_ops,
    .format_group = &snbep_uncore_pcu_format_group,
};
} // extern "C"

namespace {

struct intel_uncore_type *snbep_msr_uncores[] = {
    &snbep_uncore_ubox, &snbep_uncore_cbox, &snbep_uncore_pcu, nullptr,
};

// ---- Ivy Bridge-EP MSR boxes ------------------------------------------------------

#define IVT_PMON_BOX_CTL_INT (SNBEP_PMON_BOX_CTL_RST_CTRL | SNBEP_PMON_BOX_CTL_RST_CTRS)

void ivt_uncore_msr_init_box(struct intel_uncore_box *box)
{
    // The value here is 0x3: the two resets without bit 16, which the Sandy Bridge-EP init also
    // sets.
    if (unsigned msr = snbep_box_ctl(box))
        wrmsrl(msr, IVT_PMON_BOX_CTL_INT);
}

u64 ivt_cbox_filter_mask(int fields)
{
    // The field bits do not mean the same as in snbep_cbox_filter_mask: 0x2 is LINK here and NID
    // there, and NID is 0x8. A table of extra registers must therefore be used with its own mask
    // function. NID and OPC lie in the upper 32 bits.
    u64 mask = 0;
    if (fields & 0x1)
        mask |= 0x1fULL;                    // TID
    if (fields & 0x2)
        mask |= 0x1e0ULL;                   // LINK
    if (fields & 0x4)
        mask |= 0x7e0000ULL;                // STATE
    if (fields & 0x8)
        mask |= 0xffffULL << 32;            // NID
    if (fields & 0x10)
        mask |= 0x1ffULL << 52;             // OPC
    return mask;
}

} // namespace

extern "C" {

// The last number of a row is a set of fields for ivt_cbox_filter_mask: 0x18 for event 0x4135
// means NID and OPC. The explicit extern is needed for use from other source files, since a const
// object at namespace scope is otherwise local to its own.
extern const cbox_extra ivt_uncore_cbox_extra_regs[] = {
    { SNBEP_CBO_PMON_CTL_TID_EN, SNBEP_CBO_PMON_CTL_TID_EN, 0x1 },
    { 0x1031, 0x10ff, 0x2 },
    { 0x1134, 0xffff, 0x4 }, { 0x0334, 0xffff, 0x4 }, { 0x0534, 0xffff, 0x4 },
    { 0x0934, 0xffff, 0x4 },
    { 0x4134, 0xffff, 0xc }, { 0x5134, 0xffff, 0xc }, { 0x4334, 0xffff, 0xc },
    { 0x4534, 0xffff, 0xc }, { 0x4934, 0xffff, 0xc },
    { 0x0135, 0xffff, 0x10 }, { 0x0335, 0xffff, 0x10 }, { 0x2135, 0xffff, 0x10 },
    { 0x2335, 0xffff, 0x10 }, { 0x8135, 0xffff, 0x10 }, { 0x8335, 0xffff, 0x10 },
    { 0x0136, 0xffff, 0x10 }, { 0x0336, 0xffff, 0x10 }, { 0x2136, 0xffff, 0x10 },
    { 0x2336, 0xffff, 0x10 }, { 0x8136, 0xffff, 0x10 }, { 0x8336, 0xffff, 0x10 },
    { 0x4135, 0xffff, 0x18 }, { 0x4335, 0xffff, 0x18 }, { 0x4136, 0xffff, 0x18 },
    { 0x4336, 0xffff, 0x18 },
    { 0x4435, 0xffff, 0x8 }, { 0x4835, 0xffff, 0x8 }, { 0x4a35, 0xffff, 0x8 },
    { 0x5035, 0xffff, 0x8 }, { 0x4436, 0xffff, 0x8 }, { 0x4836, 0xffff, 0x8 },
    { 0x4a36, 0xffff, 0x8 }, { 0x5036, 0xffff, 0x8 }, { 0x4037, 0x40ff, 0x8 },
};

} // extern "C"

namespace {
// Guards the table against a row lost or added by accident; a deliberate change has to adjust the
// number.
static_assert(ARRAY_SIZE(ivt_uncore_cbox_extra_regs) == 36);

int ivt_cbox_hw_config(struct intel_uncore_box *box, struct perf_event *event)
{
    return cbox_hw_config(box, event, ivt_uncore_cbox_extra_regs, ivt_cbox_filter_mask);
}

struct event_constraint *ivt_cbox_get_constraint(struct intel_uncore_box *box,
                                                 struct perf_event *event)
{
    return __snbep_cbox_get_constraint(box, event, ivt_cbox_filter_mask);
}

// The 64-bit filter is two registers: the low half, and the high half six
// addresses on.
void ivt_cbox_enable_event(struct intel_uncore_box *box, struct perf_event *event)
{
    struct hw_perf_event *hwc = &event->hw;
    if (hwc->extra_reg.idx != EXTRA_REG_NONE) {
        // Fetched once under the register's lock, so both halves written below come from the same
        // value. For box 0 they go to 0xd14 and 0xd14 + 6 = 0xd1a.
        u64 filter = uncore_shared_reg_config(box, 0);
        wrmsrl(hwc->extra_reg.reg, filter & 0xffffffffULL);
        wrmsrl(hwc->extra_reg.reg + 6, filter >> 32);
    }
    wrmsrl(hwc->config_base, hwc->config | SNBEP_PMON_CTL_EN);
}

struct intel_uncore_ops ivt_uncore_msr_ops = {
    .init_box = ivt_uncore_msr_init_box, .disable_box = snbep_uncore_msr_disable_box,
    .enable_box = snbep_uncore_msr_enable_box, .disable_event = snbep_uncore_msr_disable_event,
    .enable_event = snbep_uncore_msr_enable_event, .read_counter = uncore_msr_read_counter,
    .hw_config = nullptr, .get_constraint = nullptr, .put_constraint = nullptr,
};
// The release callback is shared with Sandy Bridge-EP, because the use counts have the same
// layout: six bits per field, up to five fields.
struct intel_uncore_ops ivt_uncore_cbox_ops = {
    .init_box = ivt_uncore_msr_init_box, .disable_box = snbep_uncore_msr_disable_box,
    .enable_box = snbep_uncore_msr_enable_box, .disable_event = snbep_uncore_msr_disable_event,
    .enable_event = ivt_cbox_enable_event, .read_counter = uncore_msr_read_counter,
    .hw_config = ivt_cbox_hw_config, .get_constraint = ivt_cbox_get_constraint,
    .put_constraint = snbep_cbox_put_constraint,
};
struct intel_uncore_ops ivt_uncore_pcu_ops = {
    .init_box = ivt_uncore_msr_init_box, .disable_box = snbep_uncore_msr_disable_box,
    .enable_box = snbep_uncore_msr_enable_box, .disable_event = snbep_uncore_msr_disable_event,
    .enable_event = snbep_uncore_msr_enable_event, .read_counter = uncore_msr_read_counter,
    .hw_config = snbep_pcu_hw_config, .get_constraint = snbep_pcu_get_constraint,
    .put_constraint = snbep_pcu_put_constraint,
};

// The event number has a ninth bit, kept apart at config bit 21. Event 0x102 is therefore config
// 0x200002: the low byte 0x02 and bit 21.
PMU_STR_ATTR(format_event_ext, "event_ext", "config:0-7,21\n");
PMU_STR_ATTR(format_filter_link, "filter_link", "config1:5-8\n");
PMU_STR_ATTR(format_filter_state2, "filter_state2", "config1:17-22\n");
PMU_STR_ATTR(format_filter_nid2, "filter_nid2", "config1:32-47\n");
PMU_STR_ATTR(format_filter_opc2, "filter_opc2", "config1:52-60\n");

struct attribute *ivt_uncore_cbox_formats_attr[] = {
    &format_event.attr.attr, &format_umask.attr.attr, &format_edge.attr.attr,
    &format_tid_en.attr.attr, &format_thresh8.attr.attr, &format_filter_tid.attr.attr,
    &format_filter_link.attr.attr, &format_filter_state2.attr.attr,
    &format_filter_nid2.attr.attr, &format_filter_opc2.attr.attr, nullptr,
};
struct attribute *ivt_uncore_pcu_formats_attr[] = {
    &format_event_ext.attr.attr, &format_occ_sel.attr.attr, &format_edge.attr.attr,
    &format_thresh5.attr.attr, &format_occ_invert.attr.attr, &format_occ_edge.attr.attr,
    &format_filter_band0.attr.attr, &format_filter_band1.attr.attr,
    &format_filter_band2.attr.attr, &format_filter_band3.attr.attr, nullptr,
};
const struct attribute_group ivt_uncore_cbox_format_group = { .name = "format", .attrs = ivt_uncore_cbox_formats_attr };
const struct attribute_group ivt_uncore_pcu_format_group = { .name = "format", .attrs = ivt_uncore_pcu_formats_attr };

} // namespace

extern "C" {
struct intel_uncore_type ivt_uncore_ubox = {
    .name = "ubox",
    .num_counters = 2,
    .num_boxes = 1,
    .perf_ctr_bits = 44,
    .fixed_ctr_bits = 48,
    .perf_ctr = SNBEP_U_MSR_PMON_CTR0,
    .event_ctl = SNBEP_U_MSR_PMON_CTL0,
    .event_mask = 0x1f04ffffU,
    .fixed_ctr = SNBEP_U_MSR_PMON_UCLK_FIXED_CTR,
    .fixed_ctl = SNBEP_U_MSR_PMON_UCLK_FIXED_CTL,
    .ops = &ivt_uncore_msr_ops,
    .format_group = &snbep_uncore_ubox_format_group,
};

// Up to 15 boxes, cut down to the number of cores at start. The counter rules are those of the
// Sandy Bridge-EP cbox; the filter layout is not, so the type has its own callbacks and formats.
struct intel_uncore_type ivt_uncore_cbox = {
    .name = "cbox",
    .num_counters = 4,
    .num_boxes = 15,
    .perf_ctr_bits = 44,
    .perf_ctr = SNBEP_C0_MSR_PMON_CTR0,
    .event_ctl = SNBEP_C0_MSR_PMON_CTL0,
    .event_mask = 0xff0cffffU,
    .box_ctl = SNBEP_C0_MSR_PMON_BOX_CTL,
    .msr_offset = SNBEP_CBO_MSR_OFFSET,
    .num_shared_regs = 1,
    .constraints = snbep_uncore_cbox_constraints,
    .ops = &ivt_uncore_cbox_ops,
    .format_group = &ivt_uncore_cbox_format_group,
};

struct intel_uncore_type ivt_uncore_pcu = {
    .name = "pcu",
    .num_counters = 4,
    .num_boxes = 1,
    .perf_ctr_bits = 48,
    .perf_ctr = SNBEP_PCU_MSR_PMON_CTR0,
    .event_ctl = SNBEP_PCU_MSR_PMON_CTL0,
    .event_mask = 0xdf24c0ffU,
    .box_ctl = SNBEP_PCU_MSR_PMON_BOX_CTL,
    .num_shared_regs = 1,
    .ops = &ivt_uncore_pcu_ops,
    .format_group = &ivt_uncore_pcu_format_group,
};
} // extern "C"

namespace {

struct intel_uncore_type *ivt_msr_uncores[] = {
    &ivt_uncore_ubox, &ivt_uncore_cbox, &ivt_uncore_pcu, nullptr,
};

// ---- Nehalem-EX and Westmere-EX MSR boxes ----------------------------------------

#define NHMEX_U_MSR_PMON_GLOBAL_CTL 0xc00
#define NHMEX_U_PMON_GLOBAL_EN_ALL  (1ULL << 28)
#define NHMEX_W_PMON_GLOBAL_FIXED_EN (1ULL << 31)
#define NHMEX_PMON_CTL_EN_BIT0      (1ULL << 0)
#define NHMEX_PMON_CTL_EN_BIT22     (1ULL << 22)
#define NHMEX_B_PMON_CTR_MASK       0xc0ULL
#define NHMEX_B_PMON_CTR_SHIFT      6
#define NHMEX_B_PMON_CTL_EV_SEL_MASK 0x3eULL
#define NHMEX_B0_MSR_MATCH          0xe45
#define NHMEX_B1_MSR_MATCH          0xe4d
#define NHMEX_S0_MSR_MM_CFG         0xe48
#define NHMEX_S1_MSR_MM_CFG         0xe58
#define NHMEX_S_PMON_MM_CFG_EN      (1ULL << 63)

extern "C" {
// The generic claim of a box's shared register: free, or holding the same
// match and mask values.
static struct event_constraint *uncore_get_constraint(struct intel_uncore_box *box,
                                               struct perf_event *event)
{
    // extra_reg carries the match value and the ownership mark, branch_reg the mask value. The two
    // are claimed together, as one shared register.
    struct hw_perf_event_extra *reg1 = &event->hw.extra_reg;
    struct hw_perf_event_extra *reg2 = &event->hw.branch_reg;
    // The temporary box of a group check claims even what the event holds.
    if (reg1->idx == EXTRA_REG_NONE || (!uncore_box_is_fake(box) && reg1->alloc))
        return nullptr;
    struct intel_uncore_extra_reg *er = &box->shared_regs[reg1->idx];
    bool ok = false;
    unsigned long flags;
    raw_spin_lock_irqsave(&er->lock, flags);
    // With users present both values must be equal; a differing mask is as much a conflict as a
    // differing match. Without users the old values do not matter and are replaced.
    if (!atomic_read(&er->ref) || (er->config1 == reg1->config && er->config2 == reg2->config)) {
        atomic_inc(&er->ref);
        er->config1 = reg1->config;
        er->config2 = reg2->config;
        ok = true;
    }
    raw_spin_unlock_irqrestore(&er->lock, flags);
    if (!ok)
        return &constraint_empty;
    if (!uncore_box_is_fake(box))
        reg1->alloc = 1;
    return nullptr;
}

static void uncore_put_constraint(struct intel_uncore_box *box, struct perf_event *event)
{
    struct hw_perf_event_extra *reg1 = &event->hw.extra_reg;
    if (uncore_box_is_fake(box) || !reg1->alloc)
        return;
    // The values stay behind; a use count of 0 tells the next claim that they are stale.
    atomic_dec(&box->shared_regs[reg1->idx].ref);
    reg1->alloc = 0;
}

static void nhmex_uncore_msr_init_box(struct intel_uncore_box *)
{
    // The register is common to all boxes, and each box writes the same value at its init, so the
    // order of the boxes does not matter.
    wrmsrl(NHMEX_U_MSR_PMON_GLOBAL_CTL, NHMEX_U_PMON_GLOBAL_EN_ALL);
}
} // extern "C"

u64 nhmex_box_enable_bits(struct intel_uncore_box *box)
{
    // One bit per counter: six counters give 0x3f. The wbox, with four counters and a fixed one,
    // gets 0xf | 1 << 31 = 0x8000000f.
    u64 bits = (1ULL << box->pmu->type->num_counters) - 1;
    if (box->pmu->type->fixed_ctl)
        bits |= NHMEX_W_PMON_GLOBAL_FIXED_EN;
    return bits;
}

extern "C" {
static void nhmex_uncore_msr_disable_box(struct intel_uncore_box *box)
{
    // Just the counters' bits change. That is essential for the ubox, whose box_ctl is the global
    // control 0xc00: clearing its single counter bit leaves the global enable in bit 28, on which
    // the other boxes depend.
    if (unsigned msr = snbep_box_ctl(box)) {
        u64 config;
        rdmsrl(msr, config);
        wrmsrl(msr, config & ~nhmex_box_enable_bits(box));
    }
}

static void nhmex_uncore_msr_enable_box(struct intel_uncore_box *box)
{
    if (unsigned msr = snbep_box_ctl(box)) {
        u64 config;
        rdmsrl(msr, config);
        wrmsrl(msr, config | nhmex_box_enable_bits(box));
    }
}

static void nhmex_uncore_msr_disable_event(struct intel_uncore_box *, struct perf_event *event)
{
    wrmsrl(event->hw.config_base, 0);
}

// Boxes whose events have bit 0 take the enable bit 22, the others bit 0.
static void nhmex_uncore_msr_enable_event(struct intel_uncore_box *box, struct perf_event *event)
{
    // Where event_mask includes bit 0, that bit belongs to the event select and cannot serve as
    // the enable bit. The ubox mask 0x400ff is such a case. The fixed counter takes bit 0 and no
    // selection.
    struct hw_perf_event *hwc = &event->hw;
    if (hwc->idx >= UNCORE_PMC_IDX_FIXED)
        wrmsrl(hwc->config_base, NHMEX_PMON_CTL_EN_BIT0);
    else if (box->pmu->type->event_mask & NHMEX_PMON_CTL_EN_BIT0)
        wrmsrl(hwc->config_base, hwc->config | NHMEX_PMON_CTL_EN_BIT22);
    else
        wrmsrl(hwc->config_base, hwc->config | NHMEX_PMON_CTL_EN_BIT0);
}

// The events that use the match and mask registers (the ring's programmable
// event on each counter).
static int nhmex_bbox_hw_config(struct intel_uncore_box *box, struct perf_event *event)
{
    struct hw_perf_event *hwc = &event->hw;
    // The user names the counter in config bits 6-7, and the meaning of the select value depends
    // on it. Config 0x48 is counter 1 with select 4, which uses the match registers; select 4 on
    // counter 0 does not.
    int ctr = (int)((hwc->config & NHMEX_B_PMON_CTR_MASK) >> NHMEX_B_PMON_CTR_SHIFT);
    int ev_sel = (int)((hwc->config & NHMEX_B_PMON_CTL_EV_SEL_MASK) >> 1);
    if ((ctr == 0 && ev_sel > 0x3) || (ctr == 1 && ev_sel > 0x6) || (ctr == 2 && ev_sel != 0x4) ||
        ctr == 3)
        return 0;
    // The mask register follows the match register, at the next address; the enable callback
    // relies on that.
    hwc->extra_reg.reg = box->pmu->pmu_idx == 0 ? NHMEX_B0_MSR_MATCH : NHMEX_B1_MSR_MATCH;
    hwc->extra_reg.config = event->attr.config1;
    hwc->extra_reg.idx = 0;
    hwc->branch_reg.config = event->attr.config2;
    return 0;
}

static void nhmex_bbox_msr_enable_event(struct intel_uncore_box *, struct perf_event *event)
{
    struct hw_perf_event *hwc = &event->hw;
    if (hwc->extra_reg.idx != EXTRA_REG_NONE) {
        // The event's own values can be written here: uncore_get_constraint lets a second event
        // share the registers just when its match and mask are the same.
        wrmsrl(hwc->extra_reg.reg, hwc->extra_reg.config);
        wrmsrl(hwc->extra_reg.reg + 1, hwc->branch_reg.config);
    }
    // The counter number in bits 6-7 is used for choosing the counter and is masked out of what
    // goes to the control register.
    wrmsrl(hwc->config_base, NHMEX_PMON_CTL_EN_BIT0 | (hwc->config & NHMEX_B_PMON_CTL_EV_SEL_MASK));
}

static int nhmex_sbox_hw_config(struct intel_uncore_box *box, struct perf_event *event)
{
    struct hw_perf_event *hwc = &event->hw;
    // Only event select 0 matches.
    if (hwc->config & 0xff)
        return 0;
    // This is the matching switch; the match register is one address on and the mask register two.
    hwc->extra_reg.reg = box->pmu->pmu_idx == 0 ? NHMEX_S0_MSR_MM_CFG : NHMEX_S1_MSR_MM_CFG;
    hwc->extra_reg.config = event->attr.config1;
    hwc->extra_reg.idx = 0;
    hwc->branch_reg.config = event->attr.config2;
    return 0;
}

// Match and mask are written with matching off, then matching turned on.
static void nhmex_sbox_msr_enable_event(struct intel_uncore_box *, struct perf_event *event)
{
    struct hw_perf_event *hwc = &event->hw;
    if (hwc->extra_reg.idx != EXTRA_REG_NONE) {
        wrmsrl(hwc->extra_reg.reg, 0);
        wrmsrl(hwc->extra_reg.reg + 1, hwc->extra_reg.config);
        wrmsrl(hwc->extra_reg.reg + 2, hwc->branch_reg.config);
        wrmsrl(hwc->extra_reg.reg, NHMEX_S_PMON_MM_CFG_EN);
    }
    wrmsrl(hwc->config_base, hwc->config | NHMEX_PMON_CTL_EN_BIT22);
}
} // extern "C"

// What varies between these boxes is how an event is enabled and how it claims extra registers.
// Init, box control, disable and counter reads are common.
#define NHMEX_OPS(enable, hw, get, put)                                                    \
    { .init_box = nhmex_uncore_msr_init_box, .disable_box = nhmex_uncore_msr_disable_box,   \
      .enable_box = nhmex_uncore_msr_enable_box,                                            \
      .disable_event = nhmex_uncore_msr_disable_event, .enable_event = enable,              \
      .read_counter = uncore_msr_read_counter, .hw_config = hw, .get_constraint = get,      \
      .put_constraint = put }

} // namespace

extern "C" {
struct intel_uncore_ops nhmex_uncore_ops = NHMEX_OPS(nhmex_uncore_msr_enable_event, nullptr, nullptr, nullptr);
struct intel_uncore_ops nhmex_uncore_bbox_ops =
    NHMEX_OPS(nhmex_bbox_msr_enable_event, nhmex_bbox_hw_config, uncore_get_constraint, uncore_put_constraint);
struct intel_uncore_ops nhmex_uncore_sbox_ops =
    NHMEX_OPS(nhmex_sbox_msr_enable_event, nhmex_sbox_hw_config, uncore_get_constraint, uncore_put_constraint);
} // extern "C"

namespace {

// The select field starts at bit 1 because bit 0 is the enable bit in the boxes that use this
// format.
PMU_STR_ATTR(format_event5, "event5", "config:1-5\n");
PMU_STR_ATTR(format_counter, "counter", "config:6-7\n");
PMU_STR_ATTR(format_match, "match", "config1:0-63\n");
PMU_STR_ATTR(format_mask, "mask", "config2:0-63\n");

struct attribute *nhmex_uncore_ubox_formats_attr[] = {
    &format_event.attr.attr, &format_edge.attr.attr, nullptr,
};
struct attribute *nhmex_uncore_cbox_formats_attr[] = {
    &format_event.attr.attr, &format_umask.attr.attr, &format_edge.attr.attr,
    &format_inv.attr.attr, &format_thresh8.attr.attr, nullptr,
};
struct attribute *nhmex_uncore_bbox_formats_attr[] = {
    &format_event5.attr.attr, &format_counter.attr.attr, &format_match.attr.attr,
    &format_mask.attr.attr, nullptr,
};
struct attribute *nhmex_uncore_sbox_formats_attr[] = {
    &format_event.attr.attr, &format_umask.attr.attr, &format_edge.attr.attr,
    &format_inv.attr.attr, &format_thresh8.attr.attr, &format_match.attr.attr,
    &format_mask.attr.attr, nullptr,
};
const struct attribute_group nhmex_uncore_ubox_format_group = { .name = "format", .attrs = nhmex_uncore_ubox_formats_attr };
const struct attribute_group nhmex_uncore_cbox_format_group = { .name = "format", .attrs = nhmex_uncore_cbox_formats_attr };
const struct attribute_group nhmex_uncore_bbox_format_group = { .name = "format", .attrs = nhmex_uncore_bbox_formats_attr };
const struct attribute_group nhmex_uncore_sbox_format_group = { .name = "format", .attrs = nhmex_uncore_sbox_formats_attr };

PMU_STR_ATTR(ev_nhmex_clockticks, "clockticks", "event=0xff,umask=0");
struct attribute *nhmex_uncore_wbox_events[] = { &ev_nhmex_clockticks.attr.attr, nullptr };

// The boxes are not evenly spaced, so uncore_msr_box_offset takes the distance from here in place
// of a stride. The index is the box number, and there must be an entry for each of the type's ten
// boxes.
const unsigned nhmex_cbox_msr_offsets[] = {
    0x0, 0x80, 0x40, 0xc0, 0x20, 0xa0, 0x60, 0xe0, 0x240, 0x2c0,
};

// The counter field of the config names the counter.
struct event_constraint nhmex_uncore_bbox_constraints[] = {
    EVENT_CONSTRAINT(0x00, 0x1, 0xc0), EVENT_CONSTRAINT(0x40, 0x2, 0xc0),
    EVENT_CONSTRAINT(0x80, 0x4, 0xc0), EVENT_CONSTRAINT(0xc0, 0x8, 0xc0),
    EVENT_CONSTRAINT_END,
};

} // namespace

extern "C" {
struct intel_uncore_type nhmex_uncore_ubox = {
    .name = "ubox", .num_counters = 1, .num_boxes = 1, .perf_ctr_bits = 48,
    .perf_ctr = 0xc11, .event_ctl = 0xc10, .event_mask = 0x400ffU, .box_ctl = 0xc00,
    .pair_ctr_ctl = 1, .ops = &nhmex_uncore_ops, .format_group = &nhmex_uncore_ubox_format_group,
};

// Control and counter registers alternate, 0xd10, 0xd11, 0xd12 and so on, which is what
// pair_ctr_ctl says: the step from one counter to the next is 2.
struct intel_uncore_type nhmex_uncore_cbox = {
    .name = "cbox", .num_counters = 6, .num_boxes = 10, .perf_ctr_bits = 48,
    .perf_ctr = 0xd11, .event_ctl = 0xd10, .event_mask = 0xff84ffffU, .box_ctl = 0xd00,
    .pair_ctr_ctl = 1, .msr_offsets = nhmex_cbox_msr_offsets, .ops = &nhmex_uncore_ops,
    .format_group = &nhmex_uncore_cbox_format_group,
};

// The mask 0xfe keeps the counter number in bits 6-7, which the constraints compare, and leaves
// out the enable bit 0.
struct intel_uncore_type nhmex_uncore_bbox = {
    .name = "bbox", .num_counters = 4, .num_boxes = 2, .perf_ctr_bits = 48,
    .perf_ctr = 0xc31, .event_ctl = 0xc30, .event_mask = 0xfeU, .box_ctl = 0xc20,
    .msr_offset = 0x40, .num_shared_regs = 1, .pair_ctr_ctl = 1,
    .constraints = nhmex_uncore_bbox_constraints, .ops = &nhmex_uncore_bbox_ops,
    .format_group = &nhmex_uncore_bbox_format_group,
};

struct intel_uncore_type nhmex_uncore_sbox = {
    .name = "sbox", .num_counters = 4, .num_boxes = 2, .perf_ctr_bits = 48,
    .perf_ctr = 0xc51, .event_ctl = 0xc50, .event_mask = 0xff84ffffU, .box_ctl = 0xc40,
    .msr_offset = 0x80, .num_shared_regs = 1, .pair_ctr_ctl = 1,
    .ops = &nhmex_uncore_sbox_ops, .format_group = &nhmex_uncore_sbox_format_group,
};

// No width is given for the fixed counter: its deltas are 64-bit ones.
struct intel_uncore_type nhmex_uncore_wbox = {
    .name = "wbox", .num_counters = 4, .num_boxes = 1, .perf_ctr_bits = 48,
    .perf_ctr = 0xc91, .event_ctl = 0xc90, .event_mask = 0xff84ffffU, .fixed_ctr = 0x394,
    .fixed_ctl = 0x395, .box_ctl = 0xc80, .pair_ctr_ctl = 1, .ops = &nhmex_uncore_ops,
    .event_attrs = nhmex_uncore_wbox_events, .format_group = &nhmex_uncore_cbox_format_group,
};
} // extern "C"

namespace {

// The router box: each of its select values (config bits 1-5, below 24)
// names a port of the box and a kind of extra register; the events come in
// pairs (kinds 0/1, 2/3, 4/5) that count alike on different registers.
#define NHMEX_R_PMON_CTL_EV_SEL_MASK  0x3eULL
#define NHMEX_R_PMON_CTL_EV_SEL_SHIFT 1

unsigned nhmex_r_iperf_cfg0(int port) { return 0xe04 + (unsigned)port; }
unsigned nhmex_r_iperf_cfg1(int port) { return 0xe24 + (unsigned)port; }
// Ports are numbered across both boxes, 0-3 in the first and 4-7 in the second. The second group
// does not follow the first: port 3 has 0xe0c + 3 = 0xe0f, port 4 has 0xe28 + 4 = 0xe2c.
unsigned nhmex_r_qlx_cfg(int port) { return (port < 4 ? 0xe0c : 0xe28) + (unsigned)port; }
unsigned nhmex_r_xbr_offset(int port) { return (port < 4 ? 0 : 0x10) + 4 * (unsigned)port; }

// The box's shared register of a select value: five per port of the box,
// kinds 2 and 3 sharing the QLX one.
int nhmex_rbox_er_idx(int sel, int kind)
{
    // Select values 8 and 9 are kinds 2 and 3 of port 1 and both give 2 + 5 = 7. The highest
    // value, 23, is kind 5 of port 3 and gives 4 + 15 = 19, the last of the type's 20 shared
    // registers.
    return (kind > 2 ? kind - 1 : kind) + (sel / 6) * 5;
}

extern "C" {
static int nhmex_rbox_hw_config(struct intel_uncore_box *, struct perf_event *event)
{
    struct hw_perf_event *hwc = &event->hw;
    int sel = (int)((hwc->config & NHMEX_R_PMON_CTL_EV_SEL_MASK) >> NHMEX_R_PMON_CTL_EV_SEL_SHIFT);
    // Four ports of six kinds make 24 values, while the five-bit field could hold 32.
    if (sel >= 0x18)
        return -EINVAL;
    // The whole select value is kept, so that idx / 6 is the port and idx % 6 the kind. Every
    // accepted event has one, which is why the claim below does not test for EXTRA_REG_NONE.
    hwc->extra_reg.idx = sel;
    hwc->extra_reg.config = event->attr.config1;
    if (sel % 6 >= 4) {
        // The crossbar's match configuration rides in the high half.
        hwc->config |= event->attr.config & (~0ULL << 32);
        hwc->branch_reg.config = event->attr.config2;
    }
    return 0;
}
} // extern "C"

// Moves the event to its partner kind.
void nhmex_rbox_alter_er(struct perf_event *event)
{
    struct hw_perf_event *hwc = &event->hw;
    struct hw_perf_event_extra *reg1 = &hwc->extra_reg;
    // Partners differ in the lowest bit of the select value, an even one and the odd one after it.
    // Select value and idx have to change together, since the port and the kind are later read
    // from idx.
    if (reg1->idx % 2) {
        reg1->idx--;
        hwc->config -= 1ULL << NHMEX_R_PMON_CTL_EV_SEL_SHIFT;
    } else {
        reg1->idx++;
        hwc->config += 1ULL << NHMEX_R_PMON_CTL_EV_SEL_SHIFT;
    }
    // Tests the kind after the move. Kind 3 keeps its byte in bits 8-15 and kind 2 in bits 0-7, so
    // going from 3 to 2 turns 0x5a00 into 0x5a. The other kinds use the same value on either
    // register.
    if (reg1->idx % 6 == 2)
        reg1->config >>= 8;         // the QLX byte moves down
    else if (reg1->idx % 6 == 3)
        reg1->config <<= 8;
}

extern "C" {
static struct event_constraint *nhmex_rbox_get_constraint(struct intel_uncore_box *box,
                                                   struct perf_event *event)
{
    struct hw_perf_event *hwc = &event->hw;
    struct hw_perf_event_extra *reg1 = &hwc->extra_reg;
    struct hw_perf_event_extra *reg2 = &hwc->branch_reg;
    if (!uncore_box_is_fake(box) && reg1->alloc)
        return nullptr;
    // kind and config1 are working copies. The event changes when a register was obtained, so a
    // failed search leaves it as it was.
    int kind = reg1->idx % 6;
    u64 config1 = reg1->config;
    for (;;) {
        struct intel_uncore_extra_reg *er = &box->shared_regs[nhmex_rbox_er_idx(reg1->idx, kind)];
        bool ok = false;
        unsigned long flags;
        raw_spin_lock_irqsave(&er->lock, flags);
        // Kinds 0 and 1 each have a register to themselves, claimed as a whole.
        if (kind < 2) {
            if (!atomic_read(&er->ref) || er->config == config1) {
                atomic_inc(&er->ref);
                er->config = config1;
                ok = true;
            }
        } else if (kind < 4) {
            // Kinds 2 and 3 share a register, one byte each, with an eight-bit use count per byte.
            // An event of kind 2 and one of kind 3 can thus hold it together with different bytes.
            u64 mask = 0xffULL << ((kind - 2) * 8);
            if (!bits_value(atomic_read(&er->ref), kind - 2, 8) || !((er->config ^ config1) & mask)) {
                atomic_add(1 << ((kind - 2) * 8), &er->ref);
                er->config = (er->config & ~mask) | (config1 & mask);
                ok = true;
            }
        } else {
            // A crossbar claim covers three values: the match configuration from the upper half of
            // config, the match and the mask. All three have to agree for sharing.
            if (!atomic_read(&er->ref) ||
                (er->config == (hwc->config >> 32) && er->config1 == config1 &&
                 er->config2 == reg2->config)) {
                atomic_inc(&er->ref);
                er->config = hwc->config >> 32;
                er->config1 = config1;
                er->config2 = reg2->config;
                ok = true;
            }
        }
        raw_spin_unlock_irqrestore(&er->lock, flags);
        if (ok) {
            if (!uncore_box_is_fake(box)) {
                // The search ended at the partner kind, so the event follows. reg1->idx then names
                // the register that was claimed, and the release finds the same one.
                if (kind != reg1->idx % 6)
                    nhmex_rbox_alter_er(event);
                reg1->alloc = 1;
            }
            return nullptr;
        }
        // Flipping the lowest bit goes to the partner, and flipping it again comes back, so each
        // of the two registers is tried once.
        kind ^= 1;
        if (kind == reg1->idx % 6)
            return &constraint_empty;
        // The same shift as in nhmex_rbox_alter_er, on the working copy, so that the comparison
        // uses the byte where the partner kind has it.
        if (kind == 2)
            config1 >>= 8;
        else if (kind == 3)
            config1 <<= 8;
    }
}

static void nhmex_rbox_put_constraint(struct intel_uncore_box *box, struct perf_event *event)
{
    struct hw_perf_event_extra *reg1 = &event->hw.extra_reg;
    if (uncore_box_is_fake(box) || !reg1->alloc)
        return;
    int kind = reg1->idx % 6;
    struct intel_uncore_extra_reg *er = &box->shared_regs[nhmex_rbox_er_idx(reg1->idx, kind)];
    if (kind == 2 || kind == 3)
        atomic_sub(1 << ((kind - 2) * 8), &er->ref);
    else
        atomic_dec(&er->ref);
    reg1->alloc = 0;
}

static void nhmex_rbox_msr_enable_event(struct intel_uncore_box *box, struct perf_event *event)
{
    struct hw_perf_event *hwc = &event->hw;
    struct hw_perf_event_extra *reg1 = &hwc->extra_reg;
    int sel = reg1->idx;
    // Select value 8 in the second box is port 1 + 4 = 5 of the machine's eight.
    int port = sel / 6 + box->pmu->pmu_idx * 4;
    switch (sel % 6) {
    case 0:
        wrmsrl(nhmex_r_iperf_cfg0(port), reg1->config);
        break;
    case 1:
        wrmsrl(nhmex_r_iperf_cfg1(port), reg1->config);
        break;
    case 2:
    case 3:
        // The shared value is written, since the other byte may belong to another event. Index 2
        // serves for both kinds, because they map to the same shared register.
        wrmsrl(nhmex_r_qlx_cfg(port), uncore_shared_reg_config(box, nhmex_rbox_er_idx(sel, 2)));
        break;
    case 4:
    case 5: {
        // Kinds 4 and 5 each have their own set of configuration, match and mask registers, 0x10
        // apart for the same port.
        unsigned mm = (sel % 6 == 4 ? 0xe60 : 0xe70) + nhmex_r_xbr_offset(port);
        wrmsrl(mm, hwc->config >> 32);
        wrmsrl(mm + 1, reg1->config);
        wrmsrl(mm + 2, hwc->branch_reg.config);
        break;
    }
    }
    // The upper half of hw.config holds the crossbar configuration and must not reach the control
    // register; the mask lets the select bits through.
    wrmsrl(hwc->config_base, NHMEX_PMON_CTL_EN_BIT0 | (hwc->config & NHMEX_R_PMON_CTL_EV_SEL_MASK));
}
} // extern "C"

} // namespace

extern "C" {
struct intel_uncore_ops nhmex_uncore_rbox_ops = NHMEX_OPS(
    nhmex_rbox_msr_enable_event, nhmex_rbox_hw_config, nhmex_rbox_get_constraint,
    nhmex_rbox_put_constraint);
} // extern "C"

namespace {

PMU_STR_ATTR(format_xbr_mm_cfg, "xbr_mm_cfg", "config:32-63\n");
PMU_STR_ATTR(format_xbr_match, "xbr_match", "config1:0-63\n");
PMU_STR_ATTR(format_xbr_mask, "xbr_mask", "config2:0-63\n");
PMU_STR_ATTR(format_qlx_cfg, "qlx_cfg", "config1:0-15\n");
PMU_STR_ATTR(format_iperf_cfg, "iperf_cfg", "config1:0-31\n");

struct attribute *nhmex_uncore_rbox_formats_attr[] = {
    &format_event5.attr.attr, &format_xbr_mm_cfg.attr.attr, &format_xbr_match.attr.attr,
    &format_xbr_mask.attr.attr, &format_qlx_cfg.attr.attr, &format_iperf_cfg.attr.attr, nullptr,
};
const struct attribute_group nhmex_uncore_rbox_format_group = { .name = "format", .attrs = nhmex_uncore_rbox_formats_attr };

PMU_STR_ATTR(ev_qpi0_flit_send, "qpi0_flit_send", "event=0x0,iperf_cfg=0x80000000");
PMU_STR_ATTR(ev_qpi1_filt_send, "qpi1_filt_send", "event=0x6,iperf_cfg=0x80000000");
PMU_STR_ATTR(ev_qpi0_idle_filt, "qpi0_idle_filt", "event=0x0,iperf_cfg=0x40000000");
PMU_STR_ATTR(ev_qpi1_idle_filt, "qpi1_idle_filt", "event=0x6,iperf_cfg=0x40000000");
PMU_STR_ATTR(ev_qpi0_date_response, "qpi0_date_response", "event=0x0,iperf_cfg=0xc4");
PMU_STR_ATTR(ev_qpi1_date_response, "qpi1_date_response", "event=0x6,iperf_cfg=0xc4");
struct attribute *nhmex_uncore_rbox_events[] = {
    &ev_qpi0_flit_send.attr.attr, &ev_qpi1_filt_send.attr.attr, &ev_qpi0_idle_filt.attr.attr,
    &ev_qpi1_idle_filt.attr.attr, &ev_qpi0_date_response.attr.attr,
    &ev_qpi1_date_response.attr.attr, nullptr,
};

} // namespace

extern "C" {
struct intel_uncore_type nhmex_uncore_rbox = {
    .name = "rbox", .num_counters = 8, .num_boxes = 2, .perf_ctr_bits = 48,
    .perf_ctr = 0xe11, .event_ctl = 0xe10, .event_mask = 0x3eU, .box_ctl = 0xe00,
    .msr_offset = 0x20, .num_shared_regs = 20, .pair_ctr_ctl = 1,
    .ops = &nhmex_uncore_rbox_ops, .event_attrs = nhmex_uncore_rbox_events,
    .format_group = &nhmex_uncore_rbox_format_group,
};
} // extern "C"

namespace {

// The memory box: events need up to two of eight shared registers (slot 0
// a configuration register, slot 1 the PLD one) and PLD events the address
// filter. ZDP_CTL_FVC holds four event fields, one per increment selector
// 0xd-0x10, which count the same thing: an event whose field is taken moves.
enum {
    // These are indexes into the box's shared_regs[], so there must be as many as num_shared_regs,
    // which is 8. ZDP_CTL_FVC has to stay last: its four fields are told apart by the indexes 7 to
    // 10, beyond the array.
    EXTRA_REG_NHMEX_M_FILTER, EXTRA_REG_NHMEX_M_DSP, EXTRA_REG_NHMEX_M_ISS,
    EXTRA_REG_NHMEX_M_MAP, EXTRA_REG_NHMEX_M_MSC_THR, EXTRA_REG_NHMEX_M_PGT,
    EXTRA_REG_NHMEX_M_PLD, EXTRA_REG_NHMEX_M_ZDP_CTL_FVC,
};
#define NHMEX_M_PMON_CTL_INC_SEL_SHIFT 9
#define NHMEX_M_PMON_MM_CFG_EN         (1ULL << 63)
#define NHMEX_M_PMON_ADDR_MATCH_MASK   0x3ffffffffULL
#define NHMEX_M_PMON_ADDR_MASK_MASK    0x7ffffffULL
#define NHMEX_M_PMON_ADDR_MASK_SHIFT   34

} // namespace

extern "C" {
// Nehalem-EX, or Westmere-EX with its other ZDP_CTL_FVC layout.
bool uncore_nhmex;
} // extern "C"

namespace {

// The bits that all four fields depend on. They lie around the fields: bits 0-10 and 23 with the
// fields in 11-22 on Nehalem-EX, bits 0-11 and 24 with the fields in 12-23 on Westmere-EX.
u64 zdp_shared_mask() { return uncore_nhmex ? 0x8007ffULL : 0x1000fffULL; }
// Three bits per field: field 2 on Nehalem-EX starts at 11 + 6 = 17 and has the mask 0xe0000.
u64 zdp_event_mask(int k) { return 0x7ULL << ((uncore_nhmex ? 11 : 12) + 3 * k); }

// One row per extra register that an event needs; idx is its place in shared_regs[] and msr its
// address in the first box.
struct mbox_extra {
    u64 event, mask;
    unsigned msr;
    int idx;
};
// Bit 7 keeps the two kinds of row apart. The mask 0x3e80 used with MBOX_INC_SEL wants it clear,
// and MBOX_FLAG_SEL sets it. Selector 0xd is 0x1a00, flag selector 1 is 0x80080.
#define MBOX_INC_SEL(x) ((u64)(x) << NHMEX_M_PMON_CTL_INC_SEL_SHIFT)
#define MBOX_FLAG_SEL(x) (((u64)(x) << 19) | 0x80)
} // namespace

extern "C" {

// Selector 0xa has two rows, and their order counts: nhmex_mbox_hw_config fills slot 0 with the
// first and expects the PLD register in slot 1 after it. The other selectors have one row each.
extern const mbox_extra nhmex_uncore_mbox_extra_regs[] = {
    { MBOX_INC_SEL(0x0), 0x3e80, 0xca5, EXTRA_REG_NHMEX_M_DSP },
    { MBOX_INC_SEL(0x4), 0x3e80, 0xca8, EXTRA_REG_NHMEX_M_MSC_THR },
    { MBOX_INC_SEL(0x5), 0x3e80, 0xca8, EXTRA_REG_NHMEX_M_MSC_THR },
    { MBOX_INC_SEL(0x9), 0x3e80, 0xca6, EXTRA_REG_NHMEX_M_ISS },
    { MBOX_INC_SEL(0xa), 0x3e80, 0xca6, EXTRA_REG_NHMEX_M_ISS },
    { MBOX_INC_SEL(0xa), 0x3e80, 0xcaa, EXTRA_REG_NHMEX_M_PLD },
    { MBOX_INC_SEL(0xb), 0x3e80, 0xcaa, EXTRA_REG_NHMEX_M_PLD },
    { MBOX_INC_SEL(0xd), 0x3e80, 0xcab, EXTRA_REG_NHMEX_M_ZDP_CTL_FVC },
    { MBOX_INC_SEL(0xe), 0x3e80, 0xcab, EXTRA_REG_NHMEX_M_ZDP_CTL_FVC },
    { MBOX_INC_SEL(0xf), 0x3e80, 0xcab, EXTRA_REG_NHMEX_M_ZDP_CTL_FVC },
    { MBOX_INC_SEL(0x10), 0x3e80, 0xcab, EXTRA_REG_NHMEX_M_ZDP_CTL_FVC },
    { MBOX_INC_SEL(0x16), 0x3e80, 0xca9, EXTRA_REG_NHMEX_M_PGT },
    { MBOX_FLAG_SEL(0), 0x380080, 0xca5, EXTRA_REG_NHMEX_M_DSP },
    { MBOX_FLAG_SEL(1), 0x380080, 0xca6, EXTRA_REG_NHMEX_M_ISS },
    { MBOX_FLAG_SEL(5), 0x380080, 0xca9, EXTRA_REG_NHMEX_M_PGT },
    { MBOX_FLAG_SEL(6), 0x380080, 0xca7, EXTRA_REG_NHMEX_M_MAP },
};

} // extern "C"

namespace {

// idx starts as -1, so a byte that no register was put into reads as 0xff. That is the sign for an
// unused slot.
int mbox_byte(int v, int i) { return (int)(((unsigned)v >> (8 * i)) & 0xff); }

// The four ZDP_CTL_FVC selectors use fields 0-3 (indexes 7-10).
int nhmex_mbox_extra_reg_idx(const mbox_extra &er)
{
    if (er.idx < EXTRA_REG_NHMEX_M_ZDP_CTL_FVC)
        return er.idx;
    // Selector 0xf, for example, gives 7 + 0xf - 0xd = 9, which is field 2.
    return er.idx + (int)(er.event >> NHMEX_M_PMON_CTL_INC_SEL_SHIFT) - 0xd;
}

extern "C" {
static int nhmex_mbox_hw_config(struct intel_uncore_box *box, struct perf_event *event)
{
    struct hw_perf_event *hwc = &event->hw;
    struct hw_perf_event_extra *reg1 = &hwc->extra_reg;
    struct hw_perf_event_extra *reg2 = &hwc->branch_reg;
    int slot = 0;
    for (const auto &er : nhmex_uncore_mbox_extra_regs) {
        if ((event->attr.config & er.mask) != er.event)
            continue;
        // The second box's registers are 0x40 on, so 0xcab becomes 0xceb.
        unsigned msr = er.msr + box->pmu->type->msr_offset * (unsigned)box->pmu->pmu_idx;
        int idx = nhmex_mbox_extra_reg_idx(er);
        // The address must fit into 16 bits and the index into 8, because both are packed by slot
        // below. 0xff is also the sign for an unused slot.
        if (WARN_ON_ONCE(msr >= 0xffff || idx >= 0xff))
            return -EINVAL;
        // The PLD register always takes config1's high half.
        if (er.idx == EXTRA_REG_NHMEX_M_PLD)
            slot = 1;
        else if (WARN_ON_ONCE(slot > 0))
            return -EINVAL;
        // Selector 0xa in the first box ends with idx 0xffff0602, ISS in slot 0 and PLD in slot 1,
        // and reg 0x0caa0ca6. The upper bytes keep their 0xff.
        reg1->idx = (int)(((unsigned)reg1->idx & ~(0xffU << (slot * 8))) | ((unsigned)idx << (slot * 8)));
        reg1->reg = (reg1->reg & ~(0xffffU << (slot * 16))) | (msr << (slot * 16));
        reg1->config = event->attr.config1;
        slot++;
    }
    // Address matching is offered to PLD events only.
    if (slot == 2) {
        reg2->idx = EXTRA_REG_NHMEX_M_FILTER;
        // All ones stands for "no address matching". Events without it so have equal values and
        // can share the filter register, while one that matches addresses cannot join them unless
        // its config2 is the same.
        reg2->config = (event->attr.config2 & NHMEX_M_PMON_MM_CFG_EN) ? event->attr.config2 : ~0ULL;
        reg2->reg = box->pmu->pmu_idx == 0 ? 0xe54 : 0xe5c;
    }
    return 0;
}

static bool nhmex_mbox_get_shared_reg(struct intel_uncore_box *box, int idx, u64 config)
{
    unsigned long flags;
    bool ret = false;
    // The plain registers are claimed as a whole: unused, or holding the same 32 bits.
    if (idx < EXTRA_REG_NHMEX_M_ZDP_CTL_FVC) {
        struct intel_uncore_extra_reg *er = &box->shared_regs[idx];
        raw_spin_lock_irqsave(&er->lock, flags);
        if (!atomic_read(&er->ref) || er->config == config) {
            atomic_inc(&er->ref);
            er->config = config;
            ret = true;
        }
        raw_spin_unlock_irqrestore(&er->lock, flags);
        return ret;
    }
    // From here on k is the field number, and the use counts of the four fields are packed into
    // one int, eight bits each.
    int k = idx - EXTRA_REG_NHMEX_M_ZDP_CTL_FVC;
    if (WARN_ON_ONCE(k >= 4))
        return false;
    struct intel_uncore_extra_reg *er = &box->shared_regs[EXTRA_REG_NHMEX_M_ZDP_CTL_FVC];
    raw_spin_lock_irqsave(&er->lock, flags);
    // The common bits have to agree with any present user of the register. The event's own field
    // is compared as well when somebody uses that field; if nobody does, its old bits are of no
    // interest.
    u64 mask = zdp_shared_mask();
    if (bits_value(atomic_read(&er->ref), k, 8))
        mask |= zdp_event_mask(k);
    if (!atomic_read(&er->ref) || !((er->config ^ config) & mask)) {
        atomic_add(1 << (k * 8), &er->ref);
        // The field's bits may have been left out of the comparison, but they have to be written
        // in either case. The other three fields are not touched.
        mask = zdp_shared_mask() | zdp_event_mask(k);
        er->config = (er->config & ~mask) | (config & mask);
        ret = true;
    }
    raw_spin_unlock_irqrestore(&er->lock, flags);
    return ret;
}
} // extern "C"

void nhmex_mbox_put_shared_reg(struct intel_uncore_box *box, int idx)
{
    if (idx < EXTRA_REG_NHMEX_M_ZDP_CTL_FVC) {
        atomic_dec(&box->shared_regs[idx].ref);
        return;
    }
    int k = idx - EXTRA_REG_NHMEX_M_ZDP_CTL_FVC;
    atomic_sub(1 << (k * 8), &box->shared_regs[EXTRA_REG_NHMEX_M_ZDP_CTL_FVC].ref);
}

u64 nhmex_mbox_shared_reg_config(struct intel_uncore_box *box, int idx)
{
    // Read without the lock: the caller holds a claim, and while it does the value can be replaced
    // by an equal one at most. ZDP_CTL_FVC can change under a holder, when another event claims a
    // further field.
    if (idx < EXTRA_REG_NHMEX_M_ZDP_CTL_FVC)
        return box->shared_regs[idx].config;
    return uncore_shared_reg_config(box, EXTRA_REG_NHMEX_M_ZDP_CTL_FVC);
}

extern "C" {
// config1 with the event's ZDP_CTL_FVC field moved to field new_idx - 7;
// with modify, the event itself moves (its selector with the field).
static u64 nhmex_mbox_alter_er(struct perf_event *event, int new_idx, bool modify)
{
    struct hw_perf_event *hwc = &event->hw;
    struct hw_perf_event_extra *reg1 = &hwc->extra_reg;
    int orig_idx = mbox_byte(reg1->idx, 0);
    // On Nehalem-EX config1 0x2800 has 5 in field 0. Moved to index 9, field 2, it is shifted by 2
    // * 3 bits to 0xa0000, and with modify the selector goes from 0xd to 0xf. The common bits do
    // not move and are added back afterwards.
    u64 config = reg1->config & zdp_event_mask(orig_idx - EXTRA_REG_NHMEX_M_ZDP_CTL_FVC);
    int diff = new_idx > orig_idx ? new_idx - orig_idx : orig_idx - new_idx;
    if (new_idx > orig_idx)
        config <<= 3 * diff;
    else
        config >>= 3 * diff;
    config |= zdp_shared_mask() & reg1->config;
    if (modify) {
        if (new_idx > orig_idx)
            hwc->config += (u64)diff << NHMEX_M_PMON_CTL_INC_SEL_SHIFT;
        else
            hwc->config -= (u64)diff << NHMEX_M_PMON_CTL_INC_SEL_SHIFT;
        reg1->config = config;
        // Resets the upper bytes to 0xff, so slot 1 reads as unused. ZDP_CTL_FVC events have
        // nothing there, which the caller checks.
        reg1->idx = (int)(~0xffU | (unsigned)new_idx);
    }
    return config;
}

static struct event_constraint *nhmex_mbox_get_constraint(struct intel_uncore_box *box,
                                                   struct perf_event *event)
{
    struct hw_perf_event_extra *reg1 = &event->hw.extra_reg;
    struct hw_perf_event_extra *reg2 = &event->hw.branch_reg;
    // Working copies: the event itself must not change before all its registers were obtained.
    int idx[2] = { mbox_byte(reg1->idx, 0), mbox_byte(reg1->idx, 1) };
    u64 config1 = reg1->config;
    for (;;) {
        int alloc = 0;
        bool failed = false;
        for (int i = 0; i < 2; i++) {
            // A slot held from an earlier pass is taken out of this round, so it is neither
            // claimed twice nor released below on failure.
            if (!uncore_box_is_fake(box) && (reg1->alloc & (1 << i)))
                idx[i] = 0xff;
            if (idx[i] == 0xff)
                continue;
            // Slot 0 takes the lower half of config1 and slot 1 the upper half, as the formats
            // say: pld is in bits 32-63, the others in bits 0-31.
            if (!nhmex_mbox_get_shared_reg(box, idx[i], (config1 >> (32 * i)) & 0xffffffffULL)) {
                failed = true;
                break;
            }
            alloc |= 1 << i;
        }
        // The address filter comes last. When it is refused, the slots claimed in this round are
        // still recorded in alloc and are given back further down.
        if (!failed && reg2->idx != EXTRA_REG_NONE && (uncore_box_is_fake(box) || !reg2->alloc) &&
            !nhmex_mbox_get_shared_reg(box, reg2->idx, reg2->config))
            failed = true;
        if (!failed) {
            if (!uncore_box_is_fake(box)) {
                // The search settled on another field than the event asked for, so selector and
                // value follow. nhmex_mbox_put_constraint then releases the field that was really
                // claimed.
                if (idx[0] != 0xff && idx[0] != mbox_byte(reg1->idx, 0))
                    nhmex_mbox_alter_er(event, idx[0], true);
                reg1->alloc |= alloc;
                if (reg2->idx != EXTRA_REG_NONE)
                    reg2->alloc = 1;
            }
            return nullptr;
        }
        // A ZDP_CTL_FVC field taken: the next field counts the same.
        if (idx[0] != 0xff && !(alloc & 0x1) && idx[0] >= EXTRA_REG_NHMEX_M_ZDP_CTL_FVC &&
            !WARN_ON_ONCE(mbox_byte(reg1->idx, 1) != 0xff)) {
            // Goes round the four fields: index 10 is followed by 7. Back at the event's own index
            // all have been tried, and the event is refused.
            int k = (idx[0] - EXTRA_REG_NHMEX_M_ZDP_CTL_FVC + 1) % 4;
            idx[0] = k + EXTRA_REG_NHMEX_M_ZDP_CTL_FVC;
            if (idx[0] != mbox_byte(reg1->idx, 0)) {
                config1 = nhmex_mbox_alter_er(event, idx[0], false);
                continue;
            }
        }
        // Just the claims of this round are dropped; those from earlier passes stay with the event
        // until it is removed.
        if (alloc & 0x1)
            nhmex_mbox_put_shared_reg(box, idx[0]);
        if (alloc & 0x2)
            nhmex_mbox_put_shared_reg(box, idx[1]);
        return &constraint_empty;
    }
}

static void nhmex_mbox_put_constraint(struct intel_uncore_box *box, struct perf_event *event)
{
    struct hw_perf_event_extra *reg1 = &event->hw.extra_reg;
    struct hw_perf_event_extra *reg2 = &event->hw.branch_reg;
    if (uncore_box_is_fake(box))
        return;
    if (reg1->alloc & 0x1)
        nhmex_mbox_put_shared_reg(box, mbox_byte(reg1->idx, 0));
    if (reg1->alloc & 0x2)
        nhmex_mbox_put_shared_reg(box, mbox_byte(reg1->idx, 1));
    reg1->alloc = 0;
    if (reg2->alloc) {
        nhmex_mbox_put_shared_reg(box, reg2->idx);
        reg2->alloc = 0;
    }
}

static void nhmex_mbox_msr_enable_event(struct intel_uncore_box *box, struct perf_event *event)
{
    struct hw_perf_event *hwc = &event->hw;
    struct hw_perf_event_extra *reg1 = &hwc->extra_reg;
    struct hw_perf_event_extra *reg2 = &hwc->branch_reg;
    // Writes the value kept in the box, which for ZDP_CTL_FVC also contains the fields of other
    // events.
    for (int i = 0; i < 2; i++) {
        int idx = mbox_byte(reg1->idx, i);
        if (idx != 0xff)
            wrmsrl((reg1->reg >> (16 * i)) & 0xffff, nhmex_mbox_shared_reg_config(box, idx));
    }
    if (reg2->idx != EXTRA_REG_NONE) {
        // Matching is turned off before match and mask change, so no count is taken with one new
        // and one old value. An event without address matching leaves it off.
        wrmsrl(reg2->reg, 0);
        if (reg2->config != ~0ULL) {
            wrmsrl(reg2->reg + 1, reg2->config & NHMEX_M_PMON_ADDR_MATCH_MASK);
            wrmsrl(reg2->reg + 2, NHMEX_M_PMON_ADDR_MASK_MASK &
                                      (reg2->config >> NHMEX_M_PMON_ADDR_MASK_SHIFT));
            wrmsrl(reg2->reg, NHMEX_M_PMON_MM_CFG_EN);
        }
    }
    wrmsrl(hwc->config_base, hwc->config | NHMEX_PMON_CTL_EN_BIT0);
}
} // extern "C"

} // namespace

extern "C" {
struct intel_uncore_ops nhmex_uncore_mbox_ops = NHMEX_OPS(
    nhmex_mbox_msr_enable_event, nhmex_mbox_hw_config, nhmex_mbox_get_constraint,
    nhmex_mbox_put_constraint);
} // extern "C"

namespace {

PMU_STR_ATTR(format_count_mode, "count_mode", "config:2-3\n");
PMU_STR_ATTR(format_storage_mode, "storage_mode", "config:4-5\n");
PMU_STR_ATTR(format_wrap_mode, "wrap_mode", "config:6\n");
PMU_STR_ATTR(format_flag_mode, "flag_mode", "config:7\n");
PMU_STR_ATTR(format_inc_sel, "inc_sel", "config:9-13\n");
PMU_STR_ATTR(format_set_flag_sel, "set_flag_sel", "config:19-21\n");
PMU_STR_ATTR(format_filter_cfg_en, "filter_cfg_en", "config2:63\n");
PMU_STR_ATTR(format_filter_match, "filter_match", "config2:0-33\n");
PMU_STR_ATTR(format_filter_mask, "filter_mask", "config2:34-61\n");
// Several names cover the same bits of config1, because the selector decides which register the
// value goes to. An event uses the one that belongs to its selector.
PMU_STR_ATTR(format_dsp, "dsp", "config1:0-31\n");
PMU_STR_ATTR(format_thr, "thr", "config1:0-31\n");
PMU_STR_ATTR(format_fvc, "fvc", "config1:0-31\n");
PMU_STR_ATTR(format_pgt, "pgt", "config1:0-31\n");
PMU_STR_ATTR(format_map, "map", "config1:0-31\n");
PMU_STR_ATTR(format_iss, "iss", "config1:0-31\n");
PMU_STR_ATTR(format_pld, "pld", "config1:32-63\n");

struct attribute *nhmex_uncore_mbox_formats_attr[] = {
    &format_count_mode.attr.attr, &format_storage_mode.attr.attr, &format_wrap_mode.attr.attr,
    &format_flag_mode.attr.attr, &format_inc_sel.attr.attr, &format_set_flag_sel.attr.attr,
    &format_filter_cfg_en.attr.attr, &format_filter_match.attr.attr,
    &format_filter_mask.attr.attr, &format_dsp.attr.attr, &format_thr.attr.attr,
    &format_fvc.attr.attr, &format_pgt.attr.attr, &format_map.attr.attr, &format_iss.attr.attr,
    &format_pld.attr.attr, nullptr,
};
const struct attribute_group nhmex_uncore_mbox_format_group = { .name = "format", .attrs = nhmex_uncore_mbox_formats_attr };

// The same events need other numbers on the two parts, as the first field starts one bit higher on
// Westmere-EX: 5 << 11 is 0x2800 and 5 << 12 is 0x5000. intel_uncore_init picks the matching list.
PMU_STR_ATTR(ev_bbox_cmds_read_nhm, "bbox_cmds_read", "inc_sel=0xd,fvc=0x2800");
PMU_STR_ATTR(ev_bbox_cmds_write_nhm, "bbox_cmds_write", "inc_sel=0xd,fvc=0x2820");
PMU_STR_ATTR(ev_bbox_cmds_read_wsm, "bbox_cmds_read", "inc_sel=0xd,fvc=0x5000");
PMU_STR_ATTR(ev_bbox_cmds_write_wsm, "bbox_cmds_write", "inc_sel=0xd,fvc=0x5040");
struct attribute *nhmex_uncore_mbox_events[] = {
    &ev_bbox_cmds_read_nhm.attr.attr, &ev_bbox_cmds_write_nhm.attr.attr, nullptr,
};
struct attribute *wsmex_uncore_mbox_events[] = {
    &ev_bbox_cmds_read_wsm.attr.attr, &ev_bbox_cmds_write_wsm.attr.attr, nullptr,
};

} // namespace

extern "C" {
// num_shared_regs has to match the eight EXTRA_REG_NHMEX_M_* indexes, the address filter included.
struct intel_uncore_type nhmex_uncore_mbox = {
    .name = "mbox", .num_counters = 6, .num_boxes = 2, .perf_ctr_bits = 48,
    .perf_ctr = 0xcb1, .event_ctl = 0xcb0, .event_mask = 0x383efcU, .box_ctl = 0xca0,
    .msr_offset = 0x40, .num_shared_regs = 8, .pair_ctr_ctl = 1,
    .ops = &nhmex_uncore_mbox_ops, .event_attrs = nhmex_uncore_mbox_events,
    .format_group = &nhmex_uncore_mbox_format_group,
};
struct intel_uncore_type *nhmex_msr_uncores[] = {
    &nhmex_uncore_ubox, &nhmex_uncore_cbox, &nhmex_uncore_bbox, &nhmex_uncore_sbox,
    &nhmex_uncore_wbox, &nhmex_uncore_rbox, &nhmex_uncore_mbox, nullptr,
};
} // extern "C"

namespace {

// ---- Sandy Bridge-EP and Ivy Bridge-EP PCI boxes ----------------------------------

#define SNBEP_PCI_PMON_BOX_CTL          0xf4
#define SNBEP_PCI_PMON_CTL0             0xd8
#define SNBEP_PCI_PMON_CTR0             0xa0
#define SNBEP_MC_CHy_PCI_PMON_FIXED_CTL 0xf0
#define SNBEP_MC_CHy_PCI_PMON_FIXED_CTR 0xd0
#define SNBEP_Q_Py_PCI_PMON_PKT_MATCH0  0x228
#define SNBEP_Q_Py_PCI_PMON_PKT_MASK0   0x238
#define SNBEP_QPI_FILTER_EVENT          0x38
#define SNBEP_CPUNODEID                 0x40
#define SNBEP_GIDNIDMAP                 0x54

// Configuration-space addresses are below 4 KiB; the PCI error code becomes
// an errno for the caller.
int uncore_pci_read(struct pci_dev *pdev, unsigned where, u32 *val)
{
    return pcibios_err_to_errno(pci_read_config_dword(pdev, (int)where, val));
}

void uncore_pci_write(struct pci_dev *pdev, unsigned where, u32 val)
{
    pci_write_config_dword(pdev, (int)where, val);
}

void snbep_uncore_pci_init_box(struct intel_uncore_box *box)
{
    // The control registers of PCI boxes are 32 bits wide; the init value 0x10003 fits.
    uncore_pci_write(box->pci_dev, SNBEP_PCI_PMON_BOX_CTL, (u32)SNBEP_PMON_BOX_CTL_INT);
}

void ivt_uncore_pci_init_box(struct intel_uncore_box *box)
{
    uncore_pci_write(box->pci_dev, SNBEP_PCI_PMON_BOX_CTL, (u32)IVT_PMON_BOX_CTL_INT);
}

void snbep_uncore_pci_freeze(struct intel_uncore_box *box, bool freeze)
{
    u32 config = 0;
    // If the register cannot be read it is not written either, since the other bits to be kept are
    // unknown.
    if (uncore_pci_read(box->pci_dev, SNBEP_PCI_PMON_BOX_CTL, &config))
        return;
    config = freeze ? config | (u32)SNBEP_PMON_BOX_CTL_FRZ : config & ~(u32)SNBEP_PMON_BOX_CTL_FRZ;
    uncore_pci_write(box->pci_dev, SNBEP_PCI_PMON_BOX_CTL, config);
}

void snbep_uncore_pci_disable_box(struct intel_uncore_box *box) { snbep_uncore_pci_freeze(box, true); }
void snbep_uncore_pci_enable_box(struct intel_uncore_box *box) { snbep_uncore_pci_freeze(box, false); }

void snbep_uncore_pci_enable_event(struct intel_uncore_box *box, struct perf_event *event)
{
    // config_base is an offset in the function's configuration space here, worked out by the PCI
    // branch of uncore_event_ctl.
    uncore_pci_write(box->pci_dev, (unsigned)event->hw.config_base,
                     (u32)(event->hw.config | SNBEP_PMON_CTL_EN));
}

void snbep_uncore_pci_disable_event(struct intel_uncore_box *box, struct perf_event *event)
{
    uncore_pci_write(box->pci_dev, (unsigned)event->hw.config_base, (u32)event->hw.config);
}

// The 64-bit counter as two dwords, low then high.
u64 uncore_pci_read_at(struct intel_uncore_box *box, unsigned where)
{
    u32 lo = 0, hi = 0;
    uncore_pci_read(box->pci_dev, where, &lo);
    uncore_pci_read(box->pci_dev, where + 4, &hi);
    return (u64)hi << 32 | lo;
}

u64 snbep_uncore_pci_read_counter(struct intel_uncore_box *box, struct perf_event *event)
{
    return uncore_pci_read_at(box, (unsigned)event->hw.event_base);
}

extern "C" {
// The match and mask registers of the port's extra function; only ports
// that have one may filter.
static int snbep_qpi_hw_config(struct intel_uncore_box *box, struct perf_event *event)
{
    struct hw_perf_event *hwc = &event->hw;
    // Just this event uses the packet filter; config1 and config2 of any other event are ignored.
    if ((hwc->config & SNBEP_PMON_CTL_EV_SEL_MASK) != SNBEP_QPI_FILTER_EVENT)
        return 0;
    // Ivy Bridge-EP has three ports, while its id table lists filter functions for ports 0 and 1.
    // The check also keeps the port number inside extra_pci_dev[].
    if (box->pmu->pmu_idx >= UNCORE_EXTRA_PCI_DEV_MAX)
        return -EINVAL;
    // The type's only shared register, claimed through uncore_get_constraint, so two events of a
    // port can filter together when both match and mask are equal.
    hwc->extra_reg.idx = 0;
    hwc->extra_reg.reg = SNBEP_Q_Py_PCI_PMON_PKT_MATCH0;
    hwc->extra_reg.config = event->attr.config1;
    hwc->branch_reg.reg = SNBEP_Q_Py_PCI_PMON_PKT_MASK0;
    hwc->branch_reg.config = event->attr.config2;
    return 0;
}
} // extern "C"

void snbep_qpi_enable_event(struct intel_uncore_box *box, struct perf_event *event)
{
    struct hw_perf_event *hwc = &event->hw;
    if (hwc->extra_reg.idx != EXTRA_REG_NONE) {
        // The filter registers are in another PCI function than the counters, found by the box's
        // socket and port.
        struct pci_dev *filter = box->phys_id >= 0 && box->phys_id < UNCORE_SOCKET_MAX
                                     ? extra_pci_dev[box->phys_id][box->pmu->pmu_idx]
                                     : nullptr;
        if (!WARN_ON_ONCE(!filter)) {
            const struct hw_perf_event_extra *regs[] = { &hwc->extra_reg, &hwc->branch_reg };
            // Match and mask are 64 bits each, written as two dwords: 0x228 and 0x22c, then 0x238
            // and 0x23c. The counter is enabled after them.
            for (auto *r : regs) {
                uncore_pci_write(filter, (unsigned)r->reg, (u32)r->config);
                uncore_pci_write(filter, (unsigned)r->reg + 4, (u32)(r->config >> 32));
            }
        }
    }
    snbep_uncore_pci_enable_event(box, event);
}

// These counters are not evenly spaced: the second one is at 0xb0, not at 0xa0 + 8. The callbacks
// below therefore look the addresses up by counter index, and both tables need an entry for each
// of the type's four counters.
const unsigned ivt_uncore_irp_ctls[] = { 0xd8, 0xdc, 0xe0, 0xe4 };
const unsigned ivt_uncore_irp_ctrs[] = { 0xa0, 0xb0, 0xb8, 0xc0 };

void ivt_uncore_irp_enable_event(struct intel_uncore_box *box, struct perf_event *event)
{
    uncore_pci_write(box->pci_dev, ivt_uncore_irp_ctls[event->hw.idx],
                     (u32)(event->hw.config | SNBEP_PMON_CTL_EN));
}

void ivt_uncore_irp_disable_event(struct intel_uncore_box *box, struct perf_event *event)
{
    uncore_pci_write(box->pci_dev, ivt_uncore_irp_ctls[event->hw.idx], (u32)event->hw.config);
}

u64 ivt_uncore_irp_read_counter(struct intel_uncore_box *box, struct perf_event *event)
{
    return uncore_pci_read_at(box, ivt_uncore_irp_ctrs[event->hw.idx]);
}

// disable_box is filled in for every PCI type; uncore_pci_forget_box calls it without a test.
#define SNBEP_PCI_OPS(init, enable, disable, read, hw, get, put)                           \
    { .init_box = init, .disable_box = snbep_uncore_pci_disable_box,                        \
      .enable_box = snbep_uncore_pci_enable_box, .disable_event = disable,                  \
      .enable_event = enable, .read_counter = read, .hw_config = hw,                        \
      .get_constraint = get, .put_constraint = put }

struct intel_uncore_ops snbep_uncore_pci_ops = SNBEP_PCI_OPS(
    snbep_uncore_pci_init_box, snbep_uncore_pci_enable_event, snbep_uncore_pci_disable_event,
    snbep_uncore_pci_read_counter, nullptr, nullptr, nullptr);
struct intel_uncore_ops snbep_uncore_qpi_ops = SNBEP_PCI_OPS(
    snbep_uncore_pci_init_box, snbep_qpi_enable_event, snbep_uncore_pci_disable_event,
    snbep_uncore_pci_read_counter, snbep_qpi_hw_config, uncore_get_constraint,
    uncore_put_constraint);
struct intel_uncore_ops ivt_uncore_pci_ops = SNBEP_PCI_OPS(
    ivt_uncore_pci_init_box, snbep_uncore_pci_enable_event, snbep_uncore_pci_disable_event,
    snbep_uncore_pci_read_counter, nullptr, nullptr, nullptr);
struct intel_uncore_ops ivt_uncore_qpi_ops = SNBEP_PCI_OPS(
    ivt_uncore_pci_init_box, snbep_qpi_enable_event, snbep_uncore_pci_disable_event,
    snbep_uncore_pci_read_counter, snbep_qpi_hw_config, uncore_get_constraint,
    uncore_put_constraint);
struct intel_uncore_ops ivt_uncore_irp_ops = SNBEP_PCI_OPS(
    ivt_uncore_pci_init_box, ivt_uncore_irp_enable_event, ivt_uncore_irp_disable_event,
    ivt_uncore_irp_read_counter, nullptr, nullptr, nullptr);

// The named fields are parts of the same config1 bits that match0 and match1 cover as a whole, so
// either way of writing a filter can be used. The mask_* names do the same for config2.
PMU_STR_ATTR(format_match_rds, "match_rds", "config1:48-51\n");
PMU_STR_ATTR(format_match_rnid30, "match_rnid30", "config1:32-35\n");
PMU_STR_ATTR(format_match_rnid4, "match_rnid4", "config1:31\n");
PMU_STR_ATTR(format_match_dnid, "match_dnid", "config1:13-17\n");
PMU_STR_ATTR(format_match_mc, "match_mc", "config1:9-12\n");
PMU_STR_ATTR(format_match_opc, "match_opc", "config1:5-8\n");
PMU_STR_ATTR(format_match_vnw, "match_vnw", "config1:3-4\n");
PMU_STR_ATTR(format_match0, "match0", "config1:0-31\n");
PMU_STR_ATTR(format_match1, "match1", "config1:32-63\n");
PMU_STR_ATTR(format_mask_rds, "mask_rds", "config2:48-51\n");
PMU_STR_ATTR(format_mask_rnid30, "mask_rnid30", "config2:32-35\n");
PMU_STR_ATTR(format_mask_rnid4, "mask_rnid4", "config2:31\n");
PMU_STR_ATTR(format_mask_dnid, "mask_dnid", "config2:13-17\n");
PMU_STR_ATTR(format_mask_mc, "mask_mc", "config2:9-12\n");
PMU_STR_ATTR(format_mask_opc, "mask_opc", "config2:5-8\n");
PMU_STR_ATTR(format_mask_vnw, "mask_vnw", "config2:3-4\n");
PMU_STR_ATTR(format_mask0, "mask0", "config2:0-31\n");
PMU_STR_ATTR(format_mask1, "mask1", "config2:32-63\n");

#define QPI_MATCH_MASK_FORMATS                                                              \
    &format_match_rds.attr.attr, &format_match_rnid30.attr.attr,                            \
        &format_match_rnid4.attr.attr, &format_match_dnid.attr.attr,                        \
        &format_match_mc.attr.attr, &format_match_opc.attr.attr,                            \
        &format_match_vnw.attr.attr, &format_match0.attr.attr, &format_match1.attr.attr,    \
        &format_mask_rds.attr.attr, &format_mask_rnid30.attr.attr,                          \
        &format_mask_rnid4.attr.attr, &format_mask_dnid.attr.attr,                          \
        &format_mask_mc.attr.attr, &format_mask_opc.attr.attr, &format_mask_vnw.attr.attr,  \
        &format_mask0.attr.attr, &format_mask1.attr.attr

struct attribute *snbep_uncore_pci_formats_attr[] = {
    &format_event.attr.attr, &format_umask.attr.attr, &format_edge.attr.attr,
    &format_inv.attr.attr, &format_thresh8.attr.attr, nullptr,
};
struct attribute *snbep_uncore_qpi_formats_attr[] = {
    &format_event_ext.attr.attr, &format_umask.attr.attr, &format_edge.attr.attr,
    &format_inv.attr.attr, &format_thresh8.attr.attr, QPI_MATCH_MASK_FORMATS, nullptr,
};
struct attribute *ivt_uncore_pci_formats_attr[] = {
    &format_event.attr.attr, &format_umask.attr.attr, &format_edge.attr.attr,
    &format_thresh8.attr.attr, nullptr,
};
struct attribute *ivt_uncore_qpi_formats_attr[] = {
    &format_event_ext.attr.attr, &format_umask.attr.attr, &format_edge.attr.attr,
    &format_thresh8.attr.attr, QPI_MATCH_MASK_FORMATS, nullptr,
};
const struct attribute_group snbep_uncore_pci_format_group = { .name = "format", .attrs = snbep_uncore_pci_formats_attr };
const struct attribute_group snbep_uncore_qpi_format_group = { .name = "format", .attrs = snbep_uncore_qpi_formats_attr };
const struct attribute_group ivt_uncore_pci_format_group = { .name = "format", .attrs = ivt_uncore_pci_formats_attr };
const struct attribute_group ivt_uncore_qpi_format_group = { .name = "format", .attrs = ivt_uncore_qpi_formats_attr };

PMU_STR_ATTR(ev_imc_clockticks, "clockticks", "event=0xff,umask=0x00");
PMU_STR_ATTR(ev_cas_count_read, "cas_count_read", "event=0x04,umask=0x03");
PMU_STR_ATTR(ev_cas_count_write, "cas_count_write", "event=0x04,umask=0x0c");
PMU_STR_ATTR(ev_qpi_clockticks, "clockticks", "event=0x14");
PMU_STR_ATTR(ev_txl_flits_active, "txl_flits_active", "event=0x00,umask=0x06");
PMU_STR_ATTR(ev_drs_data, "drs_data", "event=0x102,umask=0x08");
PMU_STR_ATTR(ev_ncb_data, "ncb_data", "event=0x103,umask=0x04");

struct attribute *snbep_uncore_imc_events[] = {
    &ev_imc_clockticks.attr.attr, &ev_cas_count_read.attr.attr, &ev_cas_count_write.attr.attr,
    nullptr,
};
struct attribute *snbep_uncore_qpi_events[] = {
    &ev_qpi_clockticks.attr.attr, &ev_txl_flits_active.attr.attr, &ev_drs_data.attr.attr,
    &ev_ncb_data.attr.attr, nullptr,
};

struct event_constraint snbep_uncore_r2pcie_constraints[] = {
    CONSTRAINT(0x10, 0x3), CONSTRAINT(0x11, 0x3), CONSTRAINT(0x12, 0x1), CONSTRAINT(0x23, 0x3),
    CONSTRAINT(0x24, 0x3), CONSTRAINT(0x25, 0x3), CONSTRAINT(0x26, 0x3), CONSTRAINT(0x32, 0x3),
    CONSTRAINT(0x33, 0x3), CONSTRAINT(0x34, 0x3),
    EVENT_CONSTRAINT_END,
};

// The r3qpi box has three counters, but the events listed here are held to the first two, or to
// counter 0 for 0x13.
struct event_constraint snbep_uncore_r3qpi_constraints[] = {
    CONSTRAINT(0x10, 0x3), CONSTRAINT(0x11, 0x3), CONSTRAINT(0x12, 0x3), CONSTRAINT(0x13, 0x1),
    CONSTRAINT(0x20, 0x3), CONSTRAINT(0x21, 0x3), CONSTRAINT(0x22, 0x3), CONSTRAINT(0x23, 0x3),
    CONSTRAINT(0x24, 0x3), CONSTRAINT(0x25, 0x3), CONSTRAINT(0x26, 0x3), CONSTRAINT(0x28, 0x3),
    CONSTRAINT(0x29, 0x3), CONSTRAINT(0x2a, 0x3), CONSTRAINT(0x2b, 0x3), CONSTRAINT(0x2c, 0x3),
    CONSTRAINT(0x2d, 0x3), CONSTRAINT(0x2e, 0x3), CONSTRAINT(0x2f, 0x3), CONSTRAINT(0x30, 0x3),
    CONSTRAINT(0x31, 0x3), CONSTRAINT(0x32, 0x3), CONSTRAINT(0x33, 0x3), CONSTRAINT(0x34, 0x3),
    CONSTRAINT(0x36, 0x3), CONSTRAINT(0x37, 0x3), CONSTRAINT(0x38, 0x3), CONSTRAINT(0x39, 0x3),
    EVENT_CONSTRAINT_END,
};

} // namespace

extern "C" {
struct intel_uncore_type snbep_uncore_ha = {
    .name = "ha",
    .num_counters = 4,
    .num_boxes = 1,
    .perf_ctr_bits = 48,
    .perf_ctr = SNBEP_PCI_PMON_CTR0,
    .event_ctl = SNBEP_PCI_PMON_CTL0,
    .event_mask = 0xff84ffffU,
    .box_ctl = SNBEP_PCI_PMON_BOX_CTL,
    .ops = &snbep_uncore_pci_ops,
    .format_group = &snbep_uncore_pci_format_group,
};

// No msr_offset is set, so the fixed counter is at the same configuration-space address in each
// channel's function.
struct intel_uncore_type snbep_uncore_imc = {
    .name = "imc",
    .num_counters = 4,
    .num_boxes = 4,
    .perf_ctr_bits = 48,
    .fixed_ctr_bits = 48,
    .perf_ctr = SNBEP_PCI_PMON_CTR0,
    .event_ctl = SNBEP_PCI_PMON_CTL0,
    .event_mask = 0xff84ffffU,
    .fixed_ctr = SNBEP_MC_CHy_PCI_PMON_FIXED_CTR,
    .fixed_ctl = SNBEP_MC_CHy_PCI_PMON_FIXED_CTL,
    .box_ctl = SNBEP_PCI_PMON_BOX_CTL,
    .ops = &snbep_uncore_pci_ops,
    .event_attrs = snbep_uncore_imc_events,
    .format_group = &snbep_uncore_pci_format_group,
};

struct intel_uncore_type snbep_uncore_qpi = {
    .name = "qpi",
    .num_counters = 4,
    .num_boxes = 2,
    .perf_ctr_bits = 48,
    .perf_ctr = SNBEP_PCI_PMON_CTR0,
    .event_ctl = SNBEP_PCI_PMON_CTL0,
    .event_mask = 0xffa4ffffU,
    .box_ctl = SNBEP_PCI_PMON_BOX_CTL,
    .num_shared_regs = 1,
    .ops = &snbep_uncore_qpi_ops,
    .event_attrs = snbep_uncore_qpi_events,
    .format_group = &snbep_uncore_qpi_format_group,
};

struct intel_uncore_type snbep_uncore_r2pcie = {
    .name = "r2pcie",
    .num_counters = 4,
    .num_boxes = 1,
    .perf_ctr_bits = 44,
    .perf_ctr = SNBEP_PCI_PMON_CTR0,
    .event_ctl = SNBEP_PCI_PMON_CTL0,
    .event_mask = 0xff84ffffU,
    .box_ctl = SNBEP_PCI_PMON_BOX_CTL,
    .constraints = snbep_uncore_r2pcie_constraints,
    .ops = &snbep_uncore_pci_ops,
    .format_group = &snbep_uncore_pci_format_group,
};

struct intel_uncore_type snbep_uncore_r3qpi = {
    .name = "r3qpi",
    .num_counters = 3,
    .num_boxes = 2,
    .perf_ctr_bits = 44,
    .perf_ctr = SNBEP_PCI_PMON_CTR0,
    .event_ctl = SNBEP_PCI_PMON_CTL0,
    .event_mask = 0xff84ffffU,
    .box_ctl = SNBEP_PCI_PMON_BOX_CTL,
    .constraints = snbep_uncore_r3qpi_constraints,
    .ops = &snbep_uncore_pci_ops,
    .format_group = &snbep_uncore_pci_format_group,
};

struct intel_uncore_type ivt_uncore_ha = {
    .name = "ha",
    .num_counters = 4,
    .num_boxes = 2,
    .perf_ctr_bits = 48,
    .perf_ctr = SNBEP_PCI_PMON_CTR0,
    .event_ctl = SNBEP_PCI_PMON_CTL0,
    .event_mask = 0xff04ffffU,
    .box_ctl = SNBEP_PCI_PMON_BOX_CTL,
    .ops = &ivt_uncore_pci_ops,
    .format_group = &ivt_uncore_pci_format_group,
};

struct intel_uncore_type ivt_uncore_imc = {
    .name = "imc",
    .num_counters = 4,
    .num_boxes = 8,
    .perf_ctr_bits = 48,
    .fixed_ctr_bits = 48,
    .perf_ctr = SNBEP_PCI_PMON_CTR0,
    .event_ctl = SNBEP_PCI_PMON_CTL0,
    .event_mask = 0xff04ffffU,
    .fixed_ctr = SNBEP_MC_CHy_PCI_PMON_FIXED_CTR,
    .fixed_ctl = SNBEP_MC_CHy_PCI_PMON_FIXED_CTL,
    .box_ctl = SNBEP_PCI_PMON_BOX_CTL,
    .ops = &ivt_uncore_pci_ops,
    .format_group = &ivt_uncore_pci_format_group,
};

// perf_ctr and event_ctl still give the addresses stored in an event, but this type's callbacks
// use their own tables in place of them.
struct intel_uncore_type ivt_uncore_irp = {
    .name = "irp",
    .num_counters = 4,
    .num_boxes = 1,
    .perf_ctr_bits = 48,
    .perf_ctr = SNBEP_PCI_PMON_CTR0,
    .event_ctl = SNBEP_PCI_PMON_CTL0,
    .event_mask = 0xff04ffffU,
    .box_ctl = SNBEP_PCI_PMON_BOX_CTL,
    .ops = &ivt_uncore_irp_ops,
    .format_group = &ivt_uncore_pci_format_group,
};

struct intel_uncore_type ivt_uncore_qpi = {
    .name = "qpi",
    .num_counters = 4,
    .num_boxes = 3,
    .perf_ctr_bits = 48,
    .perf_ctr = SNBEP_PCI_PMON_CTR0,
    .event_ctl = SNBEP_PCI_PMON_CTL0,
    .event_mask = 0xff24ffffU,
    .box_ctl = SNBEP_PCI_PMON_BOX_CTL,
    .num_shared_regs = 1,
    .ops = &ivt_uncore_qpi_ops,
    .format_group = &ivt_uncore_qpi_format_group,
};

struct intel_uncore_type ivt_uncore_r2pcie = {
    .name = "r2pcie",
    .num_counters = 4,
    .num_boxes = 1,
    .perf_ctr_bits = 44,
    .perf_ctr = SNBEP_PCI_PMON_CTR0,
    .event_ctl = SNBEP_PCI_PMON_CTL0,
    .event_mask = 0xff04ffffU,
    .box_ctl = SNBEP_PCI_PMON_BOX_CTL,
    .constraints = snbep_uncore_r2pcie_constraints,
    .ops = &ivt_uncore_pci_ops,
    .format_group = &ivt_uncore_pci_format_group,
};

struct intel_uncore_type ivt_uncore_r3qpi = {
    .name = "r3qpi",
    .num_counters = 3,
    .num_boxes = 2,
    .perf_ctr_bits = 44,
    .perf_ctr = SNBEP_PCI_PMON_CTR0,
    .event_ctl = SNBEP_PCI_PMON_CTL0,
    .event_mask = 0xff04ffffU,
    .box_ctl = SNBEP_PCI_PMON_BOX_CTL,
    .constraints = snbep_uncore_r3qpi_constraints,
    .ops = &ivt_uncore_pci_ops,
    .format_group = &ivt_uncore_pci_format_group,
};
} // extern "C"

namespace {

// The values are positions in the list below and reach the probe through driver_data. The order of
// both has to be the same, or a function would be attached to the wrong type.
enum { SNBEP_PCI_UNCORE_HA, SNBEP_PCI_UNCORE_IMC, SNBEP_PCI_UNCORE_QPI,
       SNBEP_PCI_UNCORE_R2PCIE, SNBEP_PCI_UNCORE_R3QPI };
struct intel_uncore_type *snbep_pci_uncores[] = {
    &snbep_uncore_ha, &snbep_uncore_imc, &snbep_uncore_qpi, &snbep_uncore_r2pcie,
    &snbep_uncore_r3qpi, nullptr,
};

enum { IVT_PCI_UNCORE_HA, IVT_PCI_UNCORE_IMC, IVT_PCI_UNCORE_IRP, IVT_PCI_UNCORE_QPI,
       IVT_PCI_UNCORE_R2PCIE, IVT_PCI_UNCORE_R3QPI };
struct intel_uncore_type *ivt_pci_uncores[] = {
    &ivt_uncore_ha, &ivt_uncore_imc, &ivt_uncore_irp, &ivt_uncore_qpi, &ivt_uncore_r2pcie,
    &ivt_uncore_r3qpi, nullptr,
};

// Packs the type's position and the box number into driver_data. With UNCORE_EXTRA_PCI_DEV as the
// type, the number is the port whose filter registers the function holds.
#define UNCORE_ID(dev, type, idx) \
    { PCI_DEVICE(PCI_VENDOR_ID_INTEL, dev), .driver_data = UNCORE_PCI_DEV_DATA(type, idx) }

const struct pci_device_id snbep_uncore_pci_ids[] = {
    UNCORE_ID(0x3c46, SNBEP_PCI_UNCORE_HA, 0),
    UNCORE_ID(0x3cb0, SNBEP_PCI_UNCORE_IMC, 0),
    UNCORE_ID(0x3cb1, SNBEP_PCI_UNCORE_IMC, 1),
    UNCORE_ID(0x3cb4, SNBEP_PCI_UNCORE_IMC, 2),
    UNCORE_ID(0x3cb5, SNBEP_PCI_UNCORE_IMC, 3),
    UNCORE_ID(0x3c41, SNBEP_PCI_UNCORE_QPI, 0),
    UNCORE_ID(0x3c42, SNBEP_PCI_UNCORE_QPI, 1),
    UNCORE_ID(0x3c43, SNBEP_PCI_UNCORE_R2PCIE, 0),
    UNCORE_ID(0x3c44, SNBEP_PCI_UNCORE_R3QPI, 0),
    UNCORE_ID(0x3c45, SNBEP_PCI_UNCORE_R3QPI, 1),
    UNCORE_ID(0x3c86, UNCORE_EXTRA_PCI_DEV, 0),
    UNCORE_ID(0x3c96, UNCORE_EXTRA_PCI_DEV, 1),
    {},
};

const struct pci_device_id ivt_uncore_pci_ids[] = {
    UNCORE_ID(0x0e30, IVT_PCI_UNCORE_HA, 0),
    UNCORE_ID(0x0e38, IVT_PCI_UNCORE_HA, 1),
    UNCORE_ID(0x0eb4, IVT_PCI_UNCORE_IMC, 0),
    UNCORE_ID(0x0eb5, IVT_PCI_UNCORE_IMC, 1),
    UNCORE_ID(0x0eb0, IVT_PCI_UNCORE_IMC, 2),
    UNCORE_ID(0x0eb1, IVT_PCI_UNCORE_IMC, 3),
    UNCORE_ID(0x0ef4, IVT_PCI_UNCORE_IMC, 4),
    UNCORE_ID(0x0ef5, IVT_PCI_UNCORE_IMC, 5),
    UNCORE_ID(0x0ef0, IVT_PCI_UNCORE_IMC, 6),
    UNCORE_ID(0x0ef1, IVT_PCI_UNCORE_IMC, 7),
    UNCORE_ID(0x0e39, IVT_PCI_UNCORE_IRP, 0),
    UNCORE_ID(0x0e32, IVT_PCI_UNCORE_QPI, 0),
    UNCORE_ID(0x0e33, IVT_PCI_UNCORE_QPI, 1),
    UNCORE_ID(0x0e3a, IVT_PCI_UNCORE_QPI, 2),
    UNCORE_ID(0x0e34, IVT_PCI_UNCORE_R2PCIE, 0),
    UNCORE_ID(0x0e36, IVT_PCI_UNCORE_R3QPI, 0),
    UNCORE_ID(0x0e37, IVT_PCI_UNCORE_R3QPI, 1),
    UNCORE_ID(0x0e3e, IVT_PCI_UNCORE_R3QPI, 2),
    UNCORE_ID(0x0e86, UNCORE_EXTRA_PCI_DEV, 0),
    UNCORE_ID(0x0e96, UNCORE_EXTRA_PCI_DEV, 1),
    {},
};

} // namespace

extern "C" {
// Guards the PMUs' box lists and the caching of a PCI box in a CPU's pointer. uncore_pmu_to_box
// takes it from event callbacks, hence the interrupt-saving form in process context.
DEFINE_RAW_SPINLOCK(uncore_box_lock);
// Tells uncore_pci_exit whether there is a driver to unregister, as it also cleans up after a
// failed registration.
bool pcidrv_registered;
} // extern "C"

namespace {

struct intel_uncore_box *uncore_pci_find_box(struct intel_uncore_pmu *pmu, int phys_id)
{
    // The caller holds uncore_box_lock. Null means that this socket has no such box.
    struct intel_uncore_box *box;
    list_for_each_entry(box, &pmu->box_list, list)
        if (box->phys_id == phys_id)
            return box;
    return nullptr;
}

extern "C" {
static int uncore_pci_probe(struct pci_dev *pdev, const struct pci_device_id *id)
{
    // -1 for a bus whose socket is unknown; without a socket the box could not be given to a CPU.
    int phys_id = pcibus_to_physid[pdev->bus->number];
    if (phys_id < 0 || phys_id >= UNCORE_SOCKET_MAX)
        return -ENODEV;
    unsigned type_nr = UNCORE_PCI_DEV_TYPE(id->driver_data);
    unsigned idx = UNCORE_PCI_DEV_IDX(id->driver_data);
    if (type_nr == UNCORE_EXTRA_PCI_DEV) {
        if (idx >= UNCORE_EXTRA_PCI_DEV_MAX || extra_pci_dev[phys_id][idx])
            return -ENODEV;
        extra_pci_dev[phys_id][idx] = pdev;
        // The null driver data is what uncore_pci_remove goes by to tell a filter function from a
        // counter box.
        pci_set_drvdata(pdev, nullptr);
        return 0;
    }
    struct intel_uncore_type *type = pci_uncores[type_nr];
    // pmus[] has num_boxes entries, so a box number beyond that is turned away before it is used
    // as an index.
    if ((int)idx >= type->num_boxes)
        return -ENODEV;
    struct intel_uncore_pmu *pmu = &type->pmus[idx];
    struct intel_uncore_box *box = uncore_alloc_box(type);
    if (!box)
        return -ENOMEM;
    // From now on the PMU counts as present, and uncore_pmu_event_init accepts events for it. The
    // same box is expected at the same device and function number on every socket.
    if (pmu->func_id < 0)
        pmu->func_id = (int)pdev->devfn;
    else
        WARN_ON_ONCE(pmu->func_id != (int)pdev->devfn);
    box->phys_id = phys_id;
    box->pci_dev = pdev;
    box->pmu = pmu;
    // A socket seen again (firmware listing one function twice) keeps its box.
    unsigned long flags;
    raw_spin_lock_irqsave(&uncore_box_lock, flags);
    bool dup = uncore_pci_find_box(pmu, phys_id) != nullptr;
    raw_spin_unlock_irqrestore(&uncore_box_lock, flags);
    if (dup) {
        kfree(box);
        return -EBUSY;
    }
    // The hardware is reset while nobody can find the box yet; it needs pmu and pci_dev, set
    // above.
    uncore_box_init(box);
    // A box probed after start-up is served by its package's CPU at once.
    int cpu;
    // During start-up uncore_cpu_mask is still empty and box->cpu stays -1; uncore_event_init_cpu
    // fills it in later.
    for_each_cpu(cpu, &uncore_cpu_mask)
        if (topology_physical_package_id(cpu) == phys_id)
            box->cpu = cpu;
    pci_set_drvdata(pdev, box);
    // Listing the box is the last step, because from then on uncore_pmu_to_box can hand it to an
    // event.
    raw_spin_lock_irqsave(&uncore_box_lock, flags);
    list_add_tail(&box->list, &pmu->box_list);
    raw_spin_unlock_irqrestore(&uncore_box_lock, flags);
    return 0;
}
} // extern "C"

void uncore_pci_forget_box(void *info)
{
    auto *box = (struct intel_uncore_box *)info;
    struct intel_uncore_pmu *pmu = box->pmu;
    // The events on the box are not stopped one by one, so freezing the box is what ends their
    // counting.
    if (box->n_active)
        pmu->type->ops->disable_box(box);
    int cpu;
    // Looks at every possible CPU, since any of them may have cached the box through
    // uncore_pmu_to_box. Each cached pointer holds one reference.
    for_each_possible_cpu(cpu) {
        if (*per_cpu_ptr(pmu->box, cpu) == box) {
            *per_cpu_ptr(pmu->box, cpu) = nullptr;
            atomic_dec(&box->refcnt);
        }
    }
}

void uncore_pci_remove(struct pci_dev *pdev)
{
    auto *box = (struct intel_uncore_box *)pci_get_drvdata(pdev);
    int phys_id = pcibus_to_physid[pdev->bus->number];
    if (!box) {
        // The function was a filter; the search clears its entry, so later events of that port
        // find none.
        bool found = false;
        for (int s = 0; s < UNCORE_SOCKET_MAX; s++) {
            for (int i = 0; i < UNCORE_EXTRA_PCI_DEV_MAX; i++) {
                if (extra_pci_dev[s][i] == pdev) {
                    extra_pci_dev[s][i] = nullptr;
                    found = true;
                }
            }
        }
        WARN_ON_ONCE(!found);
        return;
    }
    pci_set_drvdata(pdev, nullptr);
    WARN_ON_ONCE(box->phys_id != phys_id);
    unsigned long flags;
    // The box leaves the list before the cached pointers are cleared. The other way round,
    // uncore_pmu_to_box could find it again and cache a pointer to memory about to be freed.
    raw_spin_lock_irqsave(&uncore_box_lock, flags);
    list_del(&box->list);
    raw_spin_unlock_irqrestore(&uncore_box_lock, flags);
    // The designated CPU drops the pointers between two of its event
    // callbacks (they run with interrupts off), so none of them still
    // holds the box when it is freed; its events stop counting.
    if (box->cpu >= 0 && cpu_online(box->cpu))
        smp_call_function_single(box->cpu, uncore_pci_forget_box, box, 1);
    else
        uncore_pci_forget_box(box);
    // What remains is the reference from the allocation, which belongs to the device.
    WARN_ON_ONCE(atomic_read(&box->refcnt) != 1);
    // The timer may still be queued, as its events were not stopped. With no pointer left nothing
    // can start it again, so the box can be freed after the cancel.
    uncore_pmu_cancel_hrtimer(box);
    kfree(box);
}

struct pci_driver snbep_uncore_pci_driver = {
    .name = "perf_event_intel_uncore",
    .id_table = snbep_uncore_pci_ids,
    .probe = uncore_pci_probe,
    .remove = uncore_pci_remove,
};

struct pci_driver ivt_uncore_pci_driver = {
    .name = "perf_event_intel_uncore",
    .id_table = ivt_uncore_pci_ids,
    .probe = uncore_pci_probe,
    .remove = uncore_pci_remove,
};

// ---- Types, PMUs, CPUs ------------------------------------------------------------

ssize_t uncore_get_attr_cpumask(struct device *, struct device_attribute *, char *buf)
{
    // Two bytes are held back for the newline and the terminating zero.
    int n = cpulist_scnprintf(buf, PAGE_SIZE - 2, &uncore_cpu_mask);
    buf[n++] = '\n';
    buf[n] = '\0';
    return n;
}
DEVICE_ATTR(cpumask, 0444, uncore_get_attr_cpumask, nullptr);

struct attribute *uncore_pmu_attrs[] = { &dev_attr_cpumask.attr, nullptr };
const struct attribute_group uncore_pmu_attr_group = { .attrs = uncore_pmu_attrs };

void uncore_type_exit(struct intel_uncore_type *type)
{
    // Also used on a half-built type: entries whose allocation was not reached are null, which
    // free_percpu accepts.
    if (type->pmus) {
        for (int i = 0; i < type->num_boxes; i++)
            free_percpu(type->pmus[i].box);
        kfree(type->pmus);
    }
    type->pmus = nullptr;
}

int uncore_type_init(struct intel_uncore_type *type)
{
    auto *pmus = (struct intel_uncore_pmu *)kcalloc((size_t)type->num_boxes, sizeof(struct intel_uncore_pmu), GFP_KERNEL);
    if (!pmus)
        return -ENOMEM;
    type->pmus = pmus;
    // Four counters give the mask 0xf and the weight 4. uncore_get_event_constraint returns this
    // for an event that no other rule covers.
    type->unconstrainted = (struct event_constraint)EVENT_CONSTRAINT(
        0, (1ULL << type->num_counters) - 1, 0);
    for (int i = 0; i < type->num_boxes; i++) {
        // Negative until a box exists, set by the probe or by uncore_cpu_prepare. Events are
        // refused as long as it stays so.
        pmus[i].func_id = -1;
        pmus[i].pmu_idx = i;
        pmus[i].type = type;
        INIT_LIST_HEAD(&pmus[i].box_list);
        pmus[i].box = alloc_percpu(struct intel_uncore_box *);
        if (!pmus[i].box) {
            uncore_type_exit(type);
            return -ENOMEM;
        }
    }
    // The list ends with a null entry. Types without named events leave out the "events" group, so
    // the list has two or three groups.
    int g = 0;
    type->attr_groups[g++] = type->format_group;
    type->attr_groups[g++] = &uncore_pmu_attr_group;
    if (type->event_attrs) {
        type->events_group.name = "events";
        type->events_group.attrs = type->event_attrs;
        type->attr_groups[g++] = &type->events_group;
    }
    type->attr_groups[g] = nullptr;
    return 0;
}

extern "C" {
static int uncore_types_init(struct intel_uncore_type **types)
{
    for (int i = 0; types[i]; i++) {
        int ret = uncore_type_init(types[i]);
        if (ret) {
            // The type that failed has cleaned up after itself; those before it are undone here,
            // so the caller has nothing to free.
            while (--i >= 0)
                uncore_type_exit(types[i]);
            return ret;
        }
    }
    return 0;
}
} // extern "C"

int uncore_pmu_register(struct intel_uncore_pmu *pmu)
{
    pmu->pmu = {};
    pmu->pmu.attr_groups = pmu->type->attr_groups;
    // No task context: the counters belong to a package and cannot follow a task.
    pmu->pmu.task_ctx_nr = perf_invalid_context;
    pmu->pmu.event_init = uncore_pmu_event_init;
    pmu->pmu.add = uncore_pmu_event_add;
    pmu->pmu.del = uncore_pmu_event_del;
    pmu->pmu.start = uncore_pmu_event_start;
    pmu->pmu.stop = uncore_pmu_event_stop;
    pmu->pmu.read = uncore_pmu_event_read;
    // Gives names such as "uncore_cbox_3", "uncore_pcu" or, for the unnamed Nehalem type,
    // "uncore". A type cut down to one box loses the number in its name.
    if (pmu->type->num_boxes == 1) {
        if (pmu->type->name[0])
            snprintf(pmu->name, sizeof(pmu->name), "uncore_%s", pmu->type->name);
        else
            snprintf(pmu->name, sizeof(pmu->name), "uncore");
    } else {
        snprintf(pmu->name, sizeof(pmu->name), "uncore_%s_%d", pmu->type->name, pmu->pmu_idx);
    }
    // -1 asks for a free type number; uncore_pmu_event_init compares attr.type with it.
    return perf_pmu_register(&pmu->pmu, pmu->name, -1);
}

extern "C" {
static int uncore_cpu_prepare(int cpu, int phys_id)
{
    for (int i = 0; msr_uncores[i]; i++) {
        struct intel_uncore_type *type = msr_uncores[i];
        for (int j = 0; j < type->num_boxes; j++) {
            struct intel_uncore_pmu *pmu = &type->pmus[j];
            if (pmu->func_id < 0)
                pmu->func_id = j;
            struct intel_uncore_box *box = uncore_alloc_box(type);
            // Pointers not reached stay null. The starting and dying paths accept that, and events
            // on the CPU find no box.
            if (!box)
                return -ENOMEM;
            box->pmu = pmu;
            // -1 for a CPU that is being brought up: its package is settled in
            // uncore_cpu_starting, when the CPU itself runs.
            box->phys_id = phys_id;
            *per_cpu_ptr(pmu->box, cpu) = box;
        }
    }
    return 0;
}

// A box of no package yet takes the package's box if an online CPU has it.
static void uncore_cpu_starting(int cpu)
{
    int phys_id = topology_physical_package_id(cpu);
    for (int i = 0; msr_uncores[i]; i++) {
        struct intel_uncore_type *type = msr_uncores[i];
        for (int j = 0; j < type->num_boxes; j++) {
            struct intel_uncore_pmu *pmu = &type->pmus[j];
            struct intel_uncore_box *box = *per_cpu_ptr(pmu->box, cpu);
            // The box got its package at start-up and stays with this CPU; it just needs its
            // hardware reset, which must be done here on the CPU itself.
            if (box && box->phys_id >= 0) {
                uncore_box_init(box);
                continue;
            }
            int k;
            // The CPUs of a package share one box, so that its event list and counters are managed
            // in one place. The reference keeps the box until the last of them goes down.
            for_each_online_cpu(k) {
                struct intel_uncore_box *exist = *per_cpu_ptr(pmu->box, k);
                if (k != cpu && exist && exist->phys_id == phys_id) {
                    atomic_inc(&exist->refcnt);
                    *per_cpu_ptr(pmu->box, cpu) = exist;
                    if (box) {
                        list_add(&box->list, &boxes_to_free);
                        box = nullptr;
                    }
                    break;
                }
            }
            if (box)
                box->phys_id = phys_id;
            // init_box writes MSRs, which reach the package of the executing CPU, so this function
            // has to run on the CPU it is called for. For a shared box the flag makes it do
            // nothing.
            uncore_box_init(*per_cpu_ptr(pmu->box, cpu));
        }
    }
}
} // extern "C"

void uncore_cpu_dying(int cpu)
{
    for (int i = 0; msr_uncores[i]; i++) {
        struct intel_uncore_type *type = msr_uncores[i];
        for (int j = 0; j < type->num_boxes; j++) {
            struct intel_uncore_pmu *pmu = &type->pmus[j];
            struct intel_uncore_box *box = *per_cpu_ptr(pmu->box, cpu);
            *per_cpu_ptr(pmu->box, cpu) = nullptr;
            // The last CPU of a package gives up the box. It is queued and not freed here; the
            // CPU_DEAD or CPU_ONLINE step does that. Cached PCI boxes are not touched, as they
            // belong to their device.
            if (box && atomic_dec_and_test(&box->refcnt))
                list_add(&box->list, &boxes_to_free);
        }
    }
}

void uncore_kfree_boxes(void)
{
    while (!list_empty(&boxes_to_free)) {
        struct intel_uncore_box *box = list_first_entry(&boxes_to_free, struct intel_uncore_box, list);
        list_del(&box->list);
        kfree(box);
    }
}

// Three uses: old_cpu < 0 gives boxes their first CPU, two valid numbers move the events, and
// new_cpu < 0 leaves the boxes without a CPU.
void uncore_change_context_types(struct intel_uncore_type **types, int old_cpu, int new_cpu)
{
    if (!types)
        return;
    for (int i = 0; types[i]; i++) {
        struct intel_uncore_type *type = types[i];
        for (int j = 0; j < type->num_boxes; j++) {
            struct intel_uncore_pmu *pmu = &type->pmus[j];
            // The box is looked up through a CPU that already has it. For PCI boxes this also
            // caches the pointer for that CPU.
            struct intel_uncore_box *box =
                uncore_pmu_to_box(pmu, old_cpu < 0 ? new_cpu : old_cpu);
            if (!box)
                continue;
            if (old_cpu < 0) {
                WARN_ON_ONCE(box->cpu != -1);
                box->cpu = new_cpu;
                continue;
            }
            WARN_ON_ONCE(box->cpu != old_cpu);
            if (new_cpu >= 0) {
                // The timer is pinned to the CPU that leaves. It is started again on the new one
                // when the first of the moved events starts there.
                uncore_pmu_cancel_hrtimer(box);
                perf_pmu_migrate_context(&pmu->pmu, old_cpu, new_cpu);
                box->cpu = new_cpu;
            } else {
                // The package has no CPU left to run its events. They stay where they are, and new
                // ones are refused while cpu is -1.
                box->cpu = -1;
            }
        }
    }
}

void uncore_change_context(int old_cpu, int new_cpu)
{
    uncore_change_context_types(msr_uncores, old_cpu, new_cpu);
    uncore_change_context_types(pci_uncores, old_cpu, new_cpu);
}

extern "C" {
static void uncore_event_init_cpu(int cpu)
{
    int phys_id = topology_physical_package_id(cpu);
    int i;
    // The package is served already, so the new CPU does not take over.
    for_each_cpu(i, &uncore_cpu_mask)
        if (phys_id == topology_physical_package_id(i))
            return;
    cpumask_set_cpu(cpu, &uncore_cpu_mask);
    uncore_change_context(-1, cpu);
}
} // extern "C"

void uncore_event_exit_cpu(int cpu)
{
    // Most CPUs going down do not serve their package and have nothing to pass on. The bit is
    // cleared in the same step, so the leaving CPU is not shown in "cpumask" any longer.
    if (!cpumask_test_and_clear_cpu(cpu, &uncore_cpu_mask))
        return;
    int phys_id = topology_physical_package_id(cpu);
    int target = -1, i;
    // Called before the CPU goes down, so it is still in the online mask and has to be left out by
    // hand.
    for_each_online_cpu(i) {
        if (i != cpu && phys_id == topology_physical_package_id(i)) {
            target = i;
            break;
        }
    }
    if (target >= 0)
        cpumask_set_cpu(target, &uncore_cpu_mask);
    uncore_change_context(cpu, target);
}

extern "C" {
static int uncore_cpu_notifier(struct notifier_block *, unsigned long action, void *hcpu)
{
    int cpu = (int)hcpu_to_cpu(hcpu);
    // Masking the frozen bit treats a CPU taken down for suspend like any other.
    switch (action & ~CPU_TASKS_FROZEN) {
    case CPU_UP_PREPARE:
        uncore_cpu_prepare(cpu, -1);
        break;
    case CPU_STARTING:
        uncore_cpu_starting(cpu);
        break;
    case CPU_UP_CANCELED:
    case CPU_DYING:
        uncore_cpu_dying(cpu);
        break;
    case CPU_ONLINE:
    case CPU_DEAD:
        uncore_kfree_boxes();
        break;
    default:
        break;
    }
    // The CPU that collects the package's events.
    switch (action & ~CPU_TASKS_FROZEN) {
    // For CPU_STARTING this has to come after the first switch: the CPU needs its box before it
    // can be named as the one that serves it. After a failed shutdown the CPU takes the package
    // back just when no other one serves it.
    case CPU_DOWN_FAILED:
    case CPU_STARTING:
        uncore_event_init_cpu(cpu);
        break;
    // Early enough for the events to be stopped on the old CPU, which is still running.
    case CPU_DOWN_PREPARE:
        uncore_event_exit_cpu(cpu);
        break;
    default:
        break;
    }
    return NOTIFY_OK;
}
} // extern "C"

// A higher priority is called first, so the events are moved before the perf core's own notifier
// takes the leaving CPU's context down.
struct notifier_block uncore_cpu_nb = { uncore_cpu_notifier, nullptr, CPU_PRI_PERF + 1 };

// The form on_each_cpu needs; each CPU handles its own boxes, as uncore_cpu_starting requires.
void uncore_cpu_setup(void *) { uncore_cpu_starting(smp_processor_id()); }

// Set at the very end of a successful start, so intel_uncore_exit does nothing when the start-up
// failed or never got that far.
bool uncore_started;

void uncore_pci_exit(void)
{
    if (pcidrv_registered) {
        pcidrv_registered = false;
        // Unregistering calls uncore_pci_remove for each bound function, which frees the boxes. It
        // has to precede uncore_type_exit, because the removal still uses the PMUs.
        pci_unregister_driver(uncore_pci_driver);
    }
    for (int i = 0; pci_uncores[i]; i++)
        uncore_type_exit(pci_uncores[i]);
    pci_uncores = empty_uncore;
    uncore_pci_driver = nullptr;
}

int uncore_pci_init(void)
{
    pci_uncores = empty_uncore;
    // Bytes of 0xff make every int -1, "no socket known".
    memset(pcibus_to_physid, 0xff, sizeof(pcibus_to_physid));
    memset(extra_pci_dev, 0, sizeof(extra_pci_dev));
    int ret;
    switch (boot_cpu_data.x86_model) {
    case 45:
        ret = snbep_pci2phy_map_init(0x3ce0);
        pci_uncores = snbep_pci_uncores;
        uncore_pci_driver = &snbep_uncore_pci_driver;
        break;
    case 62:
        ret = snbep_pci2phy_map_init(0x0e1e);
        pci_uncores = ivt_pci_uncores;
        uncore_pci_driver = &ivt_uncore_pci_driver;
        break;
    default:
        // A model without PCI boxes is no error; the MSR boxes are set up all the same.
        return 0;
    }
    if (!ret)
        ret = uncore_types_init(pci_uncores);
    if (ret) {
        pci_uncores = empty_uncore;
        uncore_pci_driver = nullptr;
        return ret;
    }
    // Functions present are probed within this call, so the bus map, pci_uncores and the PMUs have
    // to be ready before it.
    ret = pci_register_driver(uncore_pci_driver);
    if (ret) {
        uncore_pci_exit();
        return ret;
    }
    pcidrv_registered = true;
    return 0;
}

} // namespace

extern "C" {

struct intel_uncore_box *uncore_pmu_to_box(struct intel_uncore_pmu *pmu, int cpu)
{
    // The common case needs no lock. MSR boxes are never put into box_list, so for their PMUs a
    // null pointer is the final answer.
    struct intel_uncore_box *box = *per_cpu_ptr(pmu->box, cpu);
    if (box || list_empty(&pmu->box_list))
        return box;
    // A PCI box: the one of the CPU's socket, cached for the CPU.
    unsigned long flags;
    raw_spin_lock_irqsave(&uncore_box_lock, flags);
    // Looked at again under the lock, since the pointer may have been set since the first look;
    // taking a second reference for it would leave the count too high.
    box = *per_cpu_ptr(pmu->box, cpu);
    if (!box) {
        box = uncore_pci_find_box(pmu, topology_physical_package_id(cpu));
        // A missing box is not remembered, so one that is probed later is found by the next
        // lookup.
        if (box) {
            atomic_inc(&box->refcnt);
            *per_cpu_ptr(pmu->box, cpu) = box;
        }
    }
    raw_spin_unlock_irqrestore(&uncore_box_lock, flags);
    return box;
}

int snbep_pci2phy_map_init(int devid)
{
    struct pci_dev *ubox = nullptr;
    int err = 0;
    // pci_get_device drops the reference to the function passed in and returns the next one with a
    // reference. When the loop runs out ubox is null; when a read fails it still holds a
    // reference, which pci_dev_put below gives back.
    while ((ubox = pci_get_device(PCI_VENDOR_ID_INTEL, (unsigned)devid, ubox)) != nullptr) {
        u32 nodeid, map;
        err = uncore_pci_read(ubox, SNBEP_CPUNODEID, &nodeid);
        if (!err)
            err = uncore_pci_read(ubox, SNBEP_GIDNIDMAP, &map);
        if (err)
            break;
        // The map has eight fields of three bits, and the position of the field that holds this
        // node's number is the socket. With map 0x8, field 1 contains 1, so node 1 is socket 1.
        for (int i = 0; i < 8; i++) {
            if ((nodeid & 0x7) == ((map >> (3 * i)) & 0x7)) {
                pcibus_to_physid[ubox->bus->number] = i;
                break;
            }
        }
    }
    pci_dev_put(ubox);
    if (err)
        return err;
    // A bus without a system agent belongs to the socket of the next bus up.
    int socket = -1;
    // Going down, each bus takes over the last socket seen. With agents on bus 0x7f for socket 0
    // and 0xff for socket 1, buses 0x80-0xfe belong to socket 1 and 0-0x7e to socket 0. Buses
    // above the highest agent keep -1.
    for (int bus = 255; bus >= 0; bus--) {
        if (pcibus_to_physid[bus] >= 0)
            socket = pcibus_to_physid[bus];
        else
            pcibus_to_physid[bus] = socket;
    }
    return 0;
}

int uncore_pmu_event_init(struct perf_event *event)
{
    // ENOENT tells the perf core that the event is not for this PMU, while the EINVAL results
    // below refuse it for good.
    if (event->attr.type != (u32)event->pmu->type)
        return -ENOENT;
    struct intel_uncore_pmu *pmu = uncore_event_to_pmu(event);
    // No box of this PMU was ever found on the machine.
    if (pmu->func_id < 0)
        return -ENOENT;
    // Counting only, for the whole package.
    const struct perf_event_attr &a = event->attr;
    if (a.exclude_user || a.exclude_kernel || a.exclude_hv || a.exclude_idle)
        return -EINVAL;
    if (event->hw.sample_period || a.sample_period)
        return -EINVAL;
    // An event without a CPU is bound to a task, and a package's counters cannot be divided among
    // tasks.
    if (event->cpu < 0)
        return -EINVAL;
    struct intel_uncore_box *box = uncore_pmu_to_box(pmu, event->cpu);
    if (!box || box->cpu < 0)
        return -EINVAL;
    // The user may name any CPU of the package; the event is moved to the one that serves the box,
    // so all events of a box are handled on one CPU.
    event->cpu = box->cpu;
    struct hw_perf_event *hwc = &event->hw;
    // No counter and no extra register yet. The hw_config callbacks rely on these values: they
    // leave EXTRA_REG_NONE in place for events without a filter, and the memory box fills single
    // bytes of it.
    hwc->idx = -1;
    hwc->last_tag = ~0ULL;
    hwc->extra_reg.idx = EXTRA_REG_NONE;
    hwc->branch_reg.idx = EXTRA_REG_NONE;
    if (a.config == UNCORE_FIXED_EVENT) {
        if (!pmu->type->fixed_ctl)
            return -EINVAL;
        // The type has one fixed counter for all its boxes, offered by the first box alone.
        if (pmu->type->single_fixed && pmu->pmu_idx > 0)
            return -EINVAL;
        hwc->config = 0;
    } else {
        // Done before hw_config, which sees just the bits the hardware takes and may add to them,
        // as the router box does with the upper half.
        hwc->config = a.config & pmu->type->event_mask;
        if (pmu->type->ops->hw_config) {
            int ret = pmu->type->ops->hw_config(box, event);
            if (ret)
                return ret;
        }
    }
    // An event that joins a group is refused now if the whole group could never be on the box
    // together. A leader has no group to be checked against yet.
    if (event->group_leader != event)
        return uncore_validate_group(pmu, event);
    return 0;
}

int intel_uncore_init(void)
{
    if (boot_cpu_data.x86_vendor != X86_VENDOR_INTEL)
        return -ENODEV;
    if (cpu_has(&boot_cpu_data, X86_FEATURE_HYPERVISOR))
        return -ENODEV;
    int ret = uncore_pci_init();
    if (ret)
        return ret;
    switch (boot_cpu_data.x86_model) {
    case 26: case 30: case 37: case 44:
        msr_uncores = nhm_msr_uncores;
        break;
    case 42: case 58:
        // One box per core, so smaller parts have fewer. The number must be final before
        // uncore_types_init, which allocates that many PMUs.
        if (snb_uncore_cbox.num_boxes > boot_cpu_data.x86_max_cores)
            snb_uncore_cbox.num_boxes = boot_cpu_data.x86_max_cores;
        msr_uncores = snb_msr_uncores;
        break;
    case 45:
        if (snbep_uncore_cbox.num_boxes > boot_cpu_data.x86_max_cores)
            snbep_uncore_cbox.num_boxes = boot_cpu_data.x86_max_cores;
        msr_uncores = snbep_msr_uncores;
        break;
    case 62:
        if (ivt_uncore_cbox.num_boxes > boot_cpu_data.x86_max_cores)
            ivt_uncore_cbox.num_boxes = boot_cpu_data.x86_max_cores;
        msr_uncores = ivt_msr_uncores;
        break;
    case 46: case 47:
        // Chooses the ZDP_CTL_FVC layout used by zdp_shared_mask and zdp_event_mask, and below it
        // the event list written for that layout.
        uncore_nhmex = boot_cpu_data.x86_model == 46;
        nhmex_uncore_mbox.event_attrs = uncore_nhmex ? nhmex_uncore_mbox_events
                                                     : wsmex_uncore_mbox_events;
        if (nhmex_uncore_cbox.num_boxes > boot_cpu_data.x86_max_cores)
            nhmex_uncore_cbox.num_boxes = boot_cpu_data.x86_max_cores;
        msr_uncores = nhmex_msr_uncores;
        break;
    default:
        msr_uncores = empty_uncore;
        break;
    }
    ret = uncore_types_init(msr_uncores);
    if (ret) {
        msr_uncores = empty_uncore;
        // The PCI side is already running at this point and has to be taken down again.
        uncore_pci_exit();
        return ret;
    }
    // Keeps CPUs from coming or going until the notifier is registered. One that came up between
    // the loop and the registration would be left without boxes.
    cpu_maps_update_begin();
    int cpu;
    for_each_online_cpu(cpu) {
        int phys_id = topology_physical_package_id(cpu);
        int i;
        for_each_cpu(i, &uncore_cpu_mask) {
            if (phys_id == topology_physical_package_id(i)) {
                // Reused as a mark: the package has its CPU already. Just the first online CPU of
                // each package allocates boxes here; the others take them over in
                // uncore_cpu_setup.
                phys_id = -1;
                break;
            }
        }
        if (phys_id < 0)
            continue;
        uncore_cpu_prepare(cpu, phys_id);
        uncore_event_init_cpu(cpu);
    }
    // Runs on every online CPU and waits, so all boxes are shared out and reset before any PMU can
    // be opened.
    on_each_cpu(uncore_cpu_setup, nullptr, 1);
    __register_cpu_notifier(&uncore_cpu_nb);
    cpu_maps_update_done();
    // Registered last, as events can arrive as soon as a PMU is known.
    for (int i = 0; msr_uncores[i]; i++)
        for (int j = 0; j < msr_uncores[i]->num_boxes; j++)
            uncore_pmu_register(&msr_uncores[i]->pmus[j]);
    for (int i = 0; pci_uncores[i]; i++)
        for (int j = 0; j < pci_uncores[i]->num_boxes; j++)
            uncore_pmu_register(&pci_uncores[i]->pmus[j]);
    uncore_started = true;
    return 0;
}

void intel_uncore_exit(void)
{
    if (!uncore_started)
        return;
    uncore_started = false;
    // The reverse order of the start: the PMUs go first, so that no new event can reach a box
    // while the boxes are taken apart.
    for (int i = 0; msr_uncores[i]; i++)
        for (int j = 0; j < msr_uncores[i]->num_boxes; j++)
            perf_pmu_unregister(&msr_uncores[i]->pmus[j].pmu);
    for (int i = 0; pci_uncores[i]; i++)
        for (int j = 0; j < pci_uncores[i]->num_boxes; j++)
            perf_pmu_unregister(&pci_uncores[i]->pmus[j].pmu);
    uncore_pci_exit();
    cpu_maps_update_begin();
    __unregister_cpu_notifier(&uncore_cpu_nb);
    int cpu;
    // Each online CPU gives up its reference, and the last one of a package queues the box. The
    // queue is emptied before the types are freed.
    for_each_online_cpu(cpu)
        uncore_cpu_dying(cpu);
    uncore_kfree_boxes();
    for (int i = 0; msr_uncores[i]; i++)
        uncore_type_exit(msr_uncores[i]);
    cpumask_clear(&uncore_cpu_mask);
    // Back to the limits in the type definitions, so a later start on another model begins from
    // the full numbers. This has to follow the loops above, which go by the lowered counts.
    snb_uncore_cbox.num_boxes = 4;
    snbep_uncore_cbox.num_boxes = 8;
    ivt_uncore_cbox.num_boxes = 15;
    nhmex_uncore_cbox.num_boxes = 10;
    msr_uncores = empty_uncore;
    cpu_maps_update_done();
}

} // extern "C"

device_initcall(intel_uncore_init);
