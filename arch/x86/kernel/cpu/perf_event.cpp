// The x86 counting PMU: the "cpu" PMU over the model description x86_pmu
// that a model driver fills in at start-up. Attributes become event-select
// values, events are assigned to counters under the model's constraints,
// counters are programmed through MSRs, and an overflow arrives as an NMI.
// Also the counter reservation shared with other users, user read-counter
// access and the register dump.
#include "perf_event.h"
#include <tovra/bitops.h>
#include <tovra/bug.h>
#include <tovra/capability.h>
#include <tovra/cpu.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/kstrtox.h>
#include <tovra/mutex.h>
#include <tovra/notifier.h>
#include <tovra/printk.h>
#include <tovra/sched_clock.h>
#include <tovra/slab.h>
#include <tovra/smp.h>
#include <tovra/string.h>
#include <tovra/sysfs.h>
#include <x86/apic.h>
#include <x86/cpufeature.h>
#include <x86/hardirq.h>
#include <x86/irqflags.h>
#include <x86/nmi.h>
#include <x86/processor.h>
#include <x86/tsc.h>

// Turns perf events into programmed hardware counters and their overflows into samples. At
// start-up init_hw_perf_events has the vendor driver fill x86_pmu, probes the registers and
// registers x86_cpu_pmu. An event is first checked against a scratch CPU state. Adding it then
// only records it in the per-CPU cpu_hw_events and picks a counter; the registers are written when
// x86_pmu_enable closes the disabled section. While an event counts, prev_count and period_left
// carry its progress, and the NMI handler folds in the counts, re-arms the counter and stops the
// event if the core asks.
struct x86_pmu x86_pmu;

// Starts enabled because x86_pmu_disable returns early on a CPU already marked disabled; with 0
// here the first disable would neither reset n_added nor stop the counters.
DEFINE_PER_CPU(struct cpu_hw_events, cpu_hw_events) = { .enabled = 1 };
// The last period programmed on each counter, for the register dump.
DEFINE_PER_CPU(u64 [X86_PMC_IDX_MAX], pmc_prev_left);

// Zero until init_hw_perf_events gives it every generic counter. x86_get_event_constraints hands
// out this one shared object to any event that matches no table entry, so it must not be changed
// for a single event.
struct event_constraint unconstrained;
// Its counter mask is empty, so the counter search can never place an event that carries it.
struct event_constraint emptyconstraint = EVENT_CONSTRAINT(0, 0, 0);
// Indexed by cache, operation and result. set_ext_hw_attr reads 0 as an event the model does not
// have (-ENOENT) and all ones as a meaningless combination (-EINVAL); any other value is ORed into
// the event's configuration.
u64 hw_cache_event_ids[HW_CACHE_MAX][HW_CACHE_OP_MAX][HW_CACHE_RESULT_MAX];
// Has the same indices as hw_cache_event_ids; the entry replaces the event's attr.config1 and is
// then checked against the model's extra registers.
u64 hw_cache_extra_regs[HW_CACHE_MAX][HW_CACHE_OP_MAX][HW_CACHE_RESULT_MAX];

// Counts the events that hold the counter registers. It goes from 0 to 1 and back to 0 only under
// pmc_reserve_mutex, together with the reservation itself; the NMI handler reads it without the
// lock and declines the interrupt at 0.
atomic_t active_events;
DEFINE_MUTEX(pmc_reserve_mutex);

// The other vendors' drivers replace these.
extern "C" __attribute__((weak)) int amd_pmu_init(void) { return -ENODEV; }
extern "C" __attribute__((weak)) int p4_pmu_init(void) { return -ENODEV; }
extern "C" __attribute__((weak)) int p6_pmu_init(void) { return -ENODEV; }
extern "C" __attribute__((weak)) int knc_pmu_init(void) { return -ENODEV; }

extern "C" {

// All zero until init_hw_perf_events fills in the operations. Its address also serves as an
// identity: is_x86_event compares event->pmu with it to tell this PMU's events from others in a
// mixed group.
static struct pmu x86_cpu_pmu;

// ---- Counter reservation against other users --------------------------------

// One bit per counter and per event-select register, bits 0 to 66.
#define NMI_MAX_COUNTER_BITS 66
// Bits 0 to 66 need 67 bits, which three longs hold even where a long has 32 bits. Counters and
// event selects have separate maps, since both kinds of register number their bits from 0.
unsigned long perfctr_nmi_owner[3];
unsigned long evntsel_nmi_owner[3];

// Gives the register's distance from the first counter MSR of its family. The subtraction is
// unsigned, so an address below that base wraps to a huge number, which reserve_bit and
// release_bit treat as outside the map. Vendors and families not listed here all share bit 0.
static unsigned int nmi_perfctr_msr_to_bit(unsigned int msr)
{
    struct cpuinfo_x86 *c = &boot_cpu_data;
    if (c->x86_vendor == X86_VENDOR_AMD) {
        // On this family counters and event selects alternate, so counters lie two addresses apart
        // and the distance is halved: 0xc0010203 - 0xc0010201 = 2, which gives bit 1. The event
        // select beside it, 0xc0010202, gives bit 1 in the other map as well.
        if (c->x86 == 0x15 && msr >= 0xc0010201)
            return (msr - 0xc0010201) >> 1;
        return msr - 0xc0010004;
    }
    if (c->x86_vendor == X86_VENDOR_INTEL) {
        if (cpu_has(c, X86_FEATURE_ARCH_PERFMON))
            return msr - MSR_ARCH_PERFMON_PERFCTR0;
        switch (c->x86) {
        case 6: return msr - 0xc1;
        case 11: return msr - 0x20;
        case 15: return msr - 0x300;
        }
    }
    return 0;
}

// Mirrors nmi_perfctr_msr_to_bit with the event-select bases, so that counter i and its event
// select come out as the same bit number in their two maps.
static unsigned int nmi_evntsel_msr_to_bit(unsigned int msr)
{
    struct cpuinfo_x86 *c = &boot_cpu_data;
    if (c->x86_vendor == X86_VENDOR_AMD) {
        if (c->x86 == 0x15 && msr >= 0xc0010200)
            return (msr - 0xc0010200) >> 1;
        return msr - 0xc0010000;
    }
    if (c->x86_vendor == X86_VENDOR_INTEL) {
        if (cpu_has(c, X86_FEATURE_ARCH_PERFMON))
            return msr - MSR_ARCH_PERFMON_EVENTSEL0;
        switch (c->x86) {
        case 6: return msr - 0x186;
        case 11: return msr - 0x28;
        case 15: return msr - 0x3a0;
        }
    }
    return 0;
}

int avail_to_resrv_perfctr_nmi_bit(unsigned int counter)
{
    // Takes a bit number, not an MSR address. Unlike reserve_bit, which tolerates a number past
    // the map, this one stops the kernel on it.
    BUG_ON(counter > NMI_MAX_COUNTER_BITS);
    return !test_bit(counter, perfctr_nmi_owner);
}
EXPORT_SYMBOL(avail_to_resrv_perfctr_nmi_bit);

// A register whose bit lies beyond the bitmaps is nobody's to hand out.
static int reserve_bit(unsigned int bit, unsigned long *map)
{
    // Returns 1 for success. A bit past the map also reports success but records nothing, so two
    // users may both be granted such a register; release_bit ignores the same bits and the pair
    // stays balanced.
    if (bit > NMI_MAX_COUNTER_BITS)
        return 1;
    return !test_and_set_bit(bit, map);
}

static void release_bit(unsigned int bit, unsigned long *map)
{
    if (bit <= NMI_MAX_COUNTER_BITS)
        clear_bit(bit, map);
}

int reserve_perfctr_nmi(unsigned int msr) { return reserve_bit(nmi_perfctr_msr_to_bit(msr), perfctr_nmi_owner); }
void release_perfctr_nmi(unsigned int msr) { release_bit(nmi_perfctr_msr_to_bit(msr), perfctr_nmi_owner); }
int reserve_evntsel_nmi(unsigned int msr) { return reserve_bit(nmi_evntsel_msr_to_bit(msr), evntsel_nmi_owner); }
void release_evntsel_nmi(unsigned int msr) { release_bit(nmi_evntsel_msr_to_bit(msr), evntsel_nmi_owner); }
EXPORT_SYMBOL(reserve_perfctr_nmi);
EXPORT_SYMBOL(release_perfctr_nmi);
EXPORT_SYMBOL(reserve_evntsel_nmi);
EXPORT_SYMBOL(release_evntsel_nmi);

// Takes all counters first, then all event selects, and keeps either the full set or nothing. A
// false return leaves both maps as they were found.
static bool reserve_pmc_hardware(void)
{
    int i;
    for (i = 0; i < x86_pmu.num_counters; i++)
        if (!reserve_perfctr_nmi(x86_pmu_event_addr(i)))
            goto perfctr_fail;
    for (i = 0; i < x86_pmu.num_counters; i++)
        if (!reserve_evntsel_nmi(x86_pmu_config_addr(i)))
            goto eventsel_fail;
    return true;

// Here i is the event select that was refused, so only those below it are given back. Setting i to
// num_counters then lets the code below release every counter, since that first loop had
// completed. A jump straight to perfctr_fail keeps its own i and releases just the counters taken
// so far.
eventsel_fail:
    for (i--; i >= 0; i--)
        release_evntsel_nmi(x86_pmu_config_addr(i));
    i = x86_pmu.num_counters;
perfctr_fail:
    for (i--; i >= 0; i--)
        release_perfctr_nmi(x86_pmu_event_addr(i));
    return false;
}

static void release_pmc_hardware(void)
{
    for (int i = 0; i < x86_pmu.num_counters; i++) {
        release_perfctr_nmi(x86_pmu_event_addr(i));
        release_evntsel_nmi(x86_pmu_config_addr(i));
    }
}

// Takes the mutex before the decrement. A new first event that finds the count at 0 then waits
// until the registers and the DS buffers are released, instead of reserving them while they are
// being given up.
static void hw_perf_event_destroy(struct perf_event *event)
{
    mutex_guard g(&pmc_reserve_mutex);
    if (atomic_dec_return(&active_events) == 0) {
        release_pmc_hardware();
        release_ds_buffers();
    }
}

// ---- Counting arithmetic ----------------------------------------------------

u64 x86_perf_event_update(struct perf_event *event)
{
    struct hw_perf_event *hwc = &event->hw;
    // Counters are narrower than 64 bits. Shifting both values up puts the counter's top bit at
    // bit 63, so the subtraction wraps as the hardware does and the arithmetic shift back restores
    // the sign. With 48-bit counters the shift is 16.
    int shift = 64 - x86_pmu.cntval_bits;
    if (hwc->idx == INTEL_PMC_IDX_FIXED_BTS)
        return 0;
    // The NMI may update the same counter: whoever swaps the previous count
    // owns the delta up to its new value. It is kept sign-extended, as the
    // period's -left is: the user page's offset (count - previous) then
    // stays what a reader adds its sign-extended counter to.
    u64 prev_raw, new_raw;
    s64 new_prev;
    do {
        prev_raw = (u64)atomic64_read(&hwc->prev_count);
        new_raw = rdpmcl(hwc->event_base_rdpmc);
        new_prev = (s64)(new_raw << shift) >> shift;
    } while (atomic64_cmpxchg(&hwc->prev_count, (s64)prev_raw, new_prev) != (s64)prev_raw);
    // For example, a counter armed at -100 that has run through zero to 5 gives a delta of 105.
    // The same amount is added to the count and taken from period_left, which becomes 100 - 105 =
    // -5.
    s64 delta = (s64)((new_raw << shift) - (prev_raw << shift)) >> shift;
    atomic64_add(delta, &event->count);
    atomic64_sub(delta, &hwc->period_left);
    // This is the raw value without sign extension; x86_pmu_handle_irq tests its top counter bit
    // to see whether the counter has overflowed.
    return new_raw;
}

// Arms the counter with -left, so that it overflows after left more events. Returns 1 when a
// sampling period has run out and 0 when part of it is still to come; the interrupt handler emits
// a sample only on 1.
int x86_perf_event_set_period(struct perf_event *event)
{
    struct hw_perf_event *hwc = &event->hw;
    s64 left = atomic64_read(&hwc->period_left);
    s64 period = (s64)hwc->sample_period;
    int ret = 0, idx = hwc->idx;
    if (idx == INTEL_PMC_IDX_FIXED_BTS)
        return 0;
    // The count overshot by a whole period or more, so the debt is dropped and a full period
    // starts.
    if (unlikely(left <= -period)) {
        left = period;
        atomic64_set(&hwc->period_left, left);
        hwc->last_period = (u64)period;
        ret = 1;
    }
    // A smaller overshoot shortens the next period, so that samples stay evenly spaced on average:
    // with a period of 1000 and period_left at -5, the next left is 995.
    if (unlikely(left <= 0)) {
        left += period;
        atomic64_set(&hwc->period_left, left);
        hwc->last_period = (u64)period;
        ret = 1;
    }
    // A period below 2 makes some models interrupt for ever.
    if (unlikely(left < 2))
        left = 2;
    // Only the programmed value is capped; period_left keeps the full remainder. A period longer
    // than the hardware allows therefore runs in several legs, and this function returns 0 between
    // them so that no early sample is taken.
    if ((u64)left > x86_pmu.max_period)
        left = (s64)x86_pmu.max_period;
    per_cpu(pmc_prev_left, smp_processor_id())[idx] = (u64)left;
    // Must equal what is written to the counter, since the next update measures its delta from
    // here.
    atomic64_set(&hwc->prev_count, -left);
    wrmsrl(hwc->event_base, (u64)(-left) & x86_pmu.cntval_mask);
    if (x86_pmu.perfctr_second_write)
        wrmsrl(hwc->event_base, (u64)(-left) & x86_pmu.cntval_mask);
    perf_event_update_userpage(event);
    return ret;
}

// ---- Configuration ----------------------------------------------------------

static int x86_pmu_extra_regs(u64 config, struct perf_event *event)
{
    struct extra_reg *er;
    event->hw.extra_reg.idx = EXTRA_REG_NONE;
    if (!x86_pmu.extra_regs)
        return 0;
    // The table ends at the entry with a zero msr, and the first entry whose masked event code
    // matches decides. An event that matches none keeps EXTRA_REG_NONE, and its config1 is not
    // checked.
    for (er = x86_pmu.extra_regs; er->msr; er++) {
        if (er->event != (config & er->config_mask))
            continue;
        // The user's value goes into an MSR later, so a bit outside the entry's valid mask refuses
        // the event.
        if (event->attr.config1 & ~er->valid_mask)
            return -EINVAL;
        event->hw.extra_reg.idx = er->idx;
        event->hw.extra_reg.config = event->attr.config1;
        event->hw.extra_reg.reg = er->msr;
        break;
    }
    return 0;
}

static int set_ext_hw_attr(struct hw_perf_event *hwc, struct perf_event *event)
{
    u64 config = event->attr.config;
    // The low three bytes are the three table indices: config 0x010102 selects [2][1][1]. Each is
    // checked against its bound before the lookup, because the value comes from the user.
    unsigned int type = config & 0xff, op = (config >> 8) & 0xff, result = (config >> 16) & 0xff;
    if (type >= HW_CACHE_MAX || op >= HW_CACHE_OP_MAX || result >= HW_CACHE_RESULT_MAX)
        return -EINVAL;
    u64 val = hw_cache_event_ids[type][op][result];
    if (val == 0)
        return -ENOENT;
    if (val == ~0ULL)
        return -EINVAL;
    hwc->config |= val;
    event->attr.config1 = hw_cache_extra_regs[type][op][result];
    return x86_pmu_extra_regs(val, event);
}

int x86_setup_perfctr(struct perf_event *event)
{
    struct perf_event_attr *attr = &event->attr;
    struct hw_perf_event *hwc = &event->hw;
    // A plain counting event still gets a period, the longest the hardware takes. The overflow
    // interrupt then folds the count in and re-arms the counter before it can wrap unnoticed.
    if (!is_sampling_event(event)) {
        hwc->sample_period = x86_pmu.max_period;
        hwc->last_period = hwc->sample_period;
        atomic64_set(&hwc->period_left, (s64)hwc->sample_period);
    } else if (!x86_pmu.apic) {
        // Sampling needs the counter interrupt.
        return -EOPNOTSUPP;
    }
    // The raw event bits were already merged by x86_pmu_hw_config, so only the extra register is
    // left to settle.
    if (attr->type == PERF_TYPE_RAW)
        return x86_pmu_extra_regs(event->attr.config, event);
    if (attr->type == PERF_TYPE_HW_CACHE)
        return set_ext_hw_attr(hwc, event);
    // This bound must come before event_map, which is called with the user's number as its
    // argument.
    if (attr->config >= (u64)x86_pmu.max_events)
        return -EINVAL;
    u64 config = x86_pmu.event_map((int)attr->config);
    if (config == 0)
        return -ENOENT;
    if (config == ~0ULL)
        return -EINVAL;
    // Branch tracing: every branch instruction, as one sample each.
    if (attr->config == PERF_COUNT_HW_BRANCH_INSTRUCTIONS && !attr->freq &&
        hwc->sample_period == 1) {
        if (!x86_pmu.bts_active)
            return -EOPNOTSUPP;
        // The kernel's own branches would flood the buffer from the NMI.
        if (!attr->exclude_kernel)
            return -EOPNOTSUPP;
    }
    hwc->config |= config;
    return 0;
}

int x86_pmu_hw_config(struct perf_event *event)
{
    if (event->attr.precise_ip) {
        // Works out the highest level on offer: 1 with working PEBS, 2 if there are branch records
        // as well. A request for level 3 is therefore always refused here.
        int precise = 0;
        if (x86_pmu.pebs_active && !x86_pmu.pebs_broken) {
            precise++;
            if (x86_pmu.lbr_nr)
                precise++;
        }
        if (event->attr.precise_ip > (u64)precise)
            return -EOPNOTSUPP;
        // Level 2 without a record of the exact IP: the fix-up needs every
        // branch, at the event's own privilege levels.
        if (event->attr.precise_ip > 1 && x86_pmu.intel_cap.pebs_format < 2) {
            u64 *br_type = &event->attr.branch_sample_type;
            u64 want = PERF_SAMPLE_BRANCH_ANY;
            if (!event->attr.exclude_user)
                want |= PERF_SAMPLE_BRANCH_USER;
            if (!event->attr.exclude_kernel)
                want |= PERF_SAMPLE_BRANCH_KERNEL;
            // If the user also asked for branch stacks, both uses share one filter, so the request
            // must already cover any branch at the event's own privilege levels. Otherwise the
            // filter belongs to the fix-up alone and is set without telling the user.
            if (event->attr.sample_type & PERF_SAMPLE_BRANCH_STACK) {
                if (!(*br_type & PERF_SAMPLE_BRANCH_ANY))
                    return -EOPNOTSUPP;
                if ((*br_type & (PERF_SAMPLE_BRANCH_USER | PERF_SAMPLE_BRANCH_KERNEL)) !=
                    (want & (PERF_SAMPLE_BRANCH_USER | PERF_SAMPLE_BRANCH_KERNEL)))
                    return -EOPNOTSUPP;
            } else {
                *br_type = want;
            }
        }
    }
    // The interrupt bit is set for counting events too, as their counters also need re-arming at
    // overflow. The assignment discards any earlier configuration; what follows only ORs bits in.
    event->hw.config = ARCH_PERFMON_EVENTSEL_INT;
    if (!event->attr.exclude_user)
        event->hw.config |= ARCH_PERFMON_EVENTSEL_USR;
    if (!event->attr.exclude_kernel)
        event->hw.config |= ARCH_PERFMON_EVENTSEL_OS;
    if (event->attr.type == PERF_TYPE_RAW)
        event->hw.config |= event->attr.config & X86_RAW_EVENT_MASK;
    return x86_setup_perfctr(event);
}

static int __x86_pmu_event_init(struct perf_event *event)
{
    if (!x86_pmu.handle_irq)
        return -ENODEV;
    int err = 0;
    // The first event takes the registers from the other users.
    if (!atomic_inc_not_zero(&active_events)) {
        mutex_guard g(&pmc_reserve_mutex);
        if (atomic_read(&active_events) == 0) {
            if (!reserve_pmc_hardware())
                err = -EBUSY;
            else
                reserve_ds_buffers();
        }
        if (!err)
            atomic_inc(&active_events);
    }
    if (err)
        return err;
    // Set only once the count is held. If hw_config or the later validation fails,
    // x86_pmu_event_init finds the pointer and gives the count back; after a failed reservation
    // there is nothing to give back and no pointer.
    event->destroy = hw_perf_event_destroy;
    // With -1 the event has no counter yet, so the fast path in x86_schedule_events and
    // match_prev_assignment cannot take it for one already placed.
    event->hw.idx = -1;
    event->hw.last_cpu = -1;
    event->hw.last_tag = ~0ULL;
    event->hw.extra_reg.idx = EXTRA_REG_NONE;
    event->hw.branch_reg.idx = EXTRA_REG_NONE;
    return x86_pmu.hw_config(event);
}

// ---- Counter scheduling -----------------------------------------------------

struct sched_state {
    int weight;
    int event;      // index into the constraint list
    int counter;    // counter index
    int unassigned;
    u64 used;
};

// Bounds how many overlapping constraints can be backtracked at one time.
#define SCHED_STATES_MAX 2

struct perf_sched {
    int max_weight;
    int max_events;
    struct perf_event **events;
    struct sched_state state;
    int saved_states;
    struct sched_state saved[SCHED_STATES_MAX];
};

static void perf_sched_init(struct perf_sched *sched, struct perf_event **events, int num,
                            int wmin, int wmax)
{
    memset(sched, 0, sizeof(*sched));
    sched->max_events = num;
    sched->max_weight = wmax;
    sched->events = events;
    // Starts at the first event of the lowest weight. wmin has to be the true minimum over the
    // list; were no event to have it, the search would begin at event 0 regardless.
    for (int idx = 0; idx < num; idx++) {
        if (events[idx]->hw.constraint->weight == wmin) {
            sched->state.event = idx;
            break;
        }
    }
    sched->state.weight = wmin;
    sched->state.unassigned = num;
}

static void perf_sched_save_state(struct perf_sched *sched)
{
    // Without room the position is not saved: the event keeps its counter, but the search cannot
    // return to try another one for it.
    if (WARN_ON_ONCE(sched->saved_states >= SCHED_STATES_MAX))
        return;
    sched->saved[sched->saved_states] = sched->state;
    sched->saved_states++;
}

static bool perf_sched_restore_state(struct perf_sched *sched)
{
    if (!sched->saved_states)
        return false;
    sched->saved_states--;
    sched->state = sched->saved[sched->saved_states];
    // Its counter goes back, and the search goes on after it.
    sched->state.used &= ~(1ULL << sched->state.counter);
    sched->state.counter++;
    return true;
}

static bool __perf_sched_find_counter(struct perf_sched *sched)
{
    if (!sched->state.unassigned)
        return false;
    if (sched->state.event >= sched->max_events)
        return false;
    struct event_constraint *c = sched->events[sched->state.event]->hw.constraint;
    int idx;
    // Fixed counters first: they are the scarcer kind of no one else's.
    if (c->idxmsk64 & (~0ULL << INTEL_PMC_IDX_FIXED)) {
        for (idx = INTEL_PMC_IDX_FIXED; idx < X86_PMC_IDX_MAX; idx++) {
            if (!(c->idxmsk64 >> idx & 1))
                continue;
            if (!(sched->state.used >> idx & 1)) {
                sched->state.used |= 1ULL << idx;
                goto done;
            }
        }
    }
    // Starts from state.counter rather than 0. A position restored by perf_sched_restore_state
    // thus goes on behind the counter that led to a dead end.
    for (idx = sched->state.counter; idx < INTEL_PMC_IDX_FIXED; idx++) {
        if (!(c->idxmsk64 >> idx & 1))
            continue;
        if (!(sched->state.used >> idx & 1)) {
            sched->state.used |= 1ULL << idx;
            goto done;
        }
    }
    return false;

done:
    sched->state.counter = idx;
    // Greedy placement by weight can fail where constraints overlap without one containing the
    // other. Such events leave a point to return to, saved after the counter is marked as used,
    // which is why the restore clears that bit again.
    if (c->overlap)
        perf_sched_save_state(sched);
    return true;
}

// On a dead end goes back to the latest saved position and tries its next counter. The events
// placed since then are placed anew, and their entries in assign are overwritten.
static bool perf_sched_find_counter(struct perf_sched *sched)
{
    while (!__perf_sched_find_counter(sched)) {
        if (!perf_sched_restore_state(sched))
            return false;
    }
    return true;
}

// The next event in order of weight, then of the list.
static bool perf_sched_next_event(struct perf_sched *sched)
{
    // Counts the event just placed, and returns false once none is left; perf_assign_events then
    // sees unassigned at 0, its sign of success.
    if (!sched->state.unassigned || !--sched->state.unassigned)
        return false;
    do {
        sched->state.event++;
        if (sched->state.event >= sched->max_events) {
            sched->state.event = 0;
            sched->state.weight++;
            if (sched->state.weight > sched->max_weight)
                return false;
        }
    } while (sched->events[sched->state.event]->hw.constraint->weight != sched->state.weight);
    // Each new event scans from the first counter; only a restored position starts further on.
    sched->state.counter = 0;
    return true;
}

// Places the events with the fewest possible counters first. Say event 0 may use counters 0 and 1,
// and event 1 only counter 0. Event 1 has weight 1 and takes counter 0, then event 0 finds that
// taken and gets counter 1. In list order event 0 would have taken counter 0 and left event 1
// without a place. Returns the number of events left over, 0 when all fit.
int perf_assign_events(struct perf_event **events, int n, int wmin, int wmax, int *assign)
{
    struct perf_sched sched;
    perf_sched_init(&sched, events, n, wmin, wmax);
    do {
        if (!perf_sched_find_counter(&sched))
            break;
        if (assign)
            assign[sched.state.event] = sched.state.counter;
    } while (perf_sched_next_event(&sched));
    return sched.state.unassigned;
}
EXPORT_SYMBOL_GPL(perf_assign_events);

// With assign set, a success commits the events to their constraints. With a null assign it is a
// trial, as validate_group uses it: the answer is the same, but the constraints are handed back.
int x86_schedule_events(struct cpu_hw_events *cpuc, int n, int *assign)
{
    struct event_constraint *c;
    u64 used_mask = 0;
    int i, wmin, wmax, num = 0;
    int local_assign[X86_PMC_IDX_MAX];
    int *out = assign ? assign : local_assign;

    // Constraints are fetched anew on each call, as the model may answer differently depending on
    // the events already here. wmin and wmax bound the weights the slow search has to visit.
    for (i = 0, wmin = X86_PMC_IDX_MAX, wmax = 0; i < n; i++) {
        c = x86_pmu.get_event_constraints(cpuc, cpuc->event_list[i]);
        cpuc->event_list[i]->hw.constraint = c;
        wmin = min(wmin, c->weight);
        wmax = max(wmax, c->weight);
    }
    // The fast path: every event keeps the counter it had.
    for (i = 0; i < n; i++) {
        struct hw_perf_event *hwc = &cpuc->event_list[i]->hw;
        c = hwc->constraint;
        // An event without a counter, one whose constraint no longer allows its old counter, or
        // two events claiming the same counter end the fast path, and the whole list is then
        // assigned from scratch.
        if (hwc->idx == -1)
            break;
        if (!(c->idxmsk64 >> hwc->idx & 1))
            break;
        if (used_mask >> hwc->idx & 1)
            break;
        used_mask |= 1ULL << hwc->idx;
        out[i] = hwc->idx;
    }
    if (i != n)
        num = perf_assign_events(cpuc->event_list, n, wmin, wmax, out);
    // After a failure or a trial, only events not yet committed give their constraints back. Those
    // committed by an earlier success are still on the PMU and must keep theirs.
    if (!assign || num) {
        for (i = 0; i < n; i++) {
            struct perf_event *e = cpuc->event_list[i];
            if (!(e->hw.flags & PERF_X86_EVENT_COMMITTED) && x86_pmu.put_event_constraints)
                x86_pmu.put_event_constraints(cpuc, e);
        }
    } else {
        for (i = 0; i < n; i++)
            cpuc->event_list[i]->hw.flags |= PERF_X86_EVENT_COMMITTED;
    }
    return num ? -EINVAL : 0;
}

struct event_constraint *x86_get_event_constraints(struct cpu_hw_events *cpuc,
                                                   struct perf_event *event)
{
    struct event_constraint *c;
    // The first match wins, so in a model's table a narrower entry has to stand before a broader
    // one that would also match. The flags are ORed in and stay with the event.
    if (x86_pmu.event_constraints) {
        for_each_event_constraint(c, x86_pmu.event_constraints) {
            if ((event->hw.config & c->cmask) == c->code) {
                event->hw.flags |= c->flags;
                return c;
            }
        }
    }
    return &unconstrained;
}

static bool is_x86_event(struct perf_event *event)
{
    return event->pmu == &x86_cpu_pmu;
}

// Gathers a leader (and with dogrp its enabled siblings) behind the events
// already collected; the new count, or -EINVAL when they cannot all fit.
static int collect_events(struct cpu_hw_events *cpuc, struct perf_event *leader, bool dogrp)
{
    // Fills event_list but leaves n_events alone; the caller stores the returned count once it
    // accepts the events. After a failure the extra entries lie beyond n_events and are ignored.
    int max_count = x86_pmu.num_counters + x86_pmu.num_counters_fixed;
    int n = cpuc->n_events;
    if (is_x86_event(leader)) {
        if (n >= max_count)
            return -EINVAL;
        cpuc->event_list[n++] = leader;
    }
    if (!dogrp)
        return n;
    struct perf_event *event;
    list_for_each_entry(event, &leader->sibling_list, group_entry) {
        if (!is_x86_event(event) || event->state <= PERF_EVENT_STATE_OFF)
            continue;
        if (n >= max_count)
            return -EINVAL;
        cpuc->event_list[n++] = event;
    }
    return n;
}

static void x86_assign_hw_event(struct perf_event *event, struct cpu_hw_events *cpuc, int i)
{
    struct hw_perf_event *hwc = &event->hw;
    hwc->idx = cpuc->assign[i];
    hwc->last_cpu = smp_processor_id();
    // Advancing the slot's tag makes any event that held this list slot before fail
    // match_prev_assignment, so that it is programmed again when it returns.
    hwc->last_tag = ++cpuc->tags[i];
    // Branch tracing uses no counter, so there is no register to address.
    if (hwc->idx == INTEL_PMC_IDX_FIXED_BTS) {
        hwc->config_base = 0;
        hwc->event_base = 0;
    } else if (hwc->idx >= INTEL_PMC_IDX_FIXED) {
        // All fixed counters share one control register, while their count registers follow one
        // another. Bit 30 of the read index selects the fixed set, so the second fixed counter is
        // read as 0x40000001.
        hwc->config_base = MSR_ARCH_PERFMON_FIXED_CTR_CTRL;
        hwc->event_base = MSR_ARCH_PERFMON_FIXED_CTR0 + (hwc->idx - INTEL_PMC_IDX_FIXED);
        hwc->event_base_rdpmc = (hwc->idx - INTEL_PMC_IDX_FIXED) | 1 << 30;
    } else {
        hwc->config_base = x86_pmu_config_addr(hwc->idx);
        hwc->event_base = x86_pmu_event_addr(hwc->idx);
        hwc->event_base_rdpmc = x86_pmu_rdpmc_index(hwc->idx);
    }
}

// True if the event still owns its registers: same counter, same CPU, and no later placement in
// its list slot. x86_pmu_enable then leaves it running or restarts it without computing its
// addresses again.
static bool match_prev_assignment(struct hw_perf_event *hwc, struct cpu_hw_events *cpuc, int i)
{
    return hwc->idx == cpuc->assign[i] && hwc->last_cpu == smp_processor_id() &&
           hwc->last_tag == cpuc->tags[i];
}

// ---- The PMU operations -----------------------------------------------------

void x86_pmu_disable_all(void)
{
    struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
    for (int idx = 0; idx < x86_pmu.num_counters; idx++) {
        if (!(cpuc->active_mask >> idx & 1))
            continue;
        u64 val;
        rdmsrl(x86_pmu_config_addr(idx), val);
        // A counter that is already off is skipped, which saves a register write.
        if (!(val & ARCH_PERFMON_EVENTSEL_ENABLE))
            continue;
        val &= ~ARCH_PERFMON_EVENTSEL_ENABLE;
        wrmsrl(x86_pmu_config_addr(idx), val);
    }
}

void x86_pmu_enable_all(int added)
{
    struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
    for (int idx = 0; idx < x86_pmu.num_counters; idx++) {
        if (!(cpuc->active_mask >> idx & 1))
            continue;
        __x86_pmu_enable_event(&cpuc->events[idx]->hw, ARCH_PERFMON_EVENTSEL_ENABLE);
    }
}

void x86_pmu_enable_event(struct perf_event *event)
{
    // While the PMU is disabled nothing is written here. x86_pmu_start has already set the active
    // bit, so enable_all turns the counter on with the rest.
    if (__this_cpu_read(cpu_hw_events.enabled))
        __x86_pmu_enable_event(&event->hw, ARCH_PERFMON_EVENTSEL_ENABLE);
}

static void x86_pmu_disable(struct pmu *pmu)
{
    struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
    if (!x86_pmu.handle_irq || !cpuc->enabled)
        return;
    // n_added counts from this point to the next x86_pmu_enable, which uses it to tell new events
    // from those already running.
    cpuc->n_added = 0;
    cpuc->enabled = 0;
    // An NMI can arrive on this CPU between the two steps. The barrier keeps the compiler from
    // moving the store past the register writes, so a handler in that gap already sees the PMU as
    // disabled.
    barrier();
    x86_pmu.disable_all();
}

static void x86_pmu_enable(struct pmu *pmu)
{
    struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
    if (!x86_pmu.handle_irq || cpuc->enabled)
        return;
    int added = cpuc->n_added;
    if (added) {
        // New events are always appended, so they are the tail of the list: with 5 events and 2
        // added, entries 0 to 2 were running before.
        int n_running = cpuc->n_events - added;
        // Events that moved stop first, so that no two share a counter
        // while the others are placed.
        for (int i = 0; i < n_running; i++) {
            struct perf_event *event = cpuc->event_list[i];
            struct hw_perf_event *hwc = &event->hw;
            if (hwc->idx == -1 || match_prev_assignment(hwc, cpuc, i))
                continue;
            // An event that was stopped before the move is marked, so that the second loop gives
            // it its new counter but does not start it.
            if (hwc->state & PERF_HES_STOPPED)
                hwc->state |= PERF_HES_ARCH;
            x86_pmu_stop(event, PERF_EF_UPDATE);
        }
        for (int i = 0; i < cpuc->n_events; i++) {
            struct perf_event *event = cpuc->event_list[i];
            struct hw_perf_event *hwc = &event->hw;
            // Moved and new events get their registers here. An unmoved event from before is left
            // alone, while a new one that happens to get its old counter back skips the set-up but
            // still has to be started.
            if (!match_prev_assignment(hwc, cpuc, i))
                x86_assign_hw_event(event, cpuc, i);
            else if (i < n_running)
                continue;
            if (hwc->state & PERF_HES_ARCH)
                continue;
            x86_pmu_start(event, PERF_EF_RELOAD);
        }
        cpuc->n_added = 0;
        perf_events_lapic_init();
    }
    cpuc->enabled = 1;
    barrier();
    x86_pmu.enable_all(added);
}

static int x86_pmu_add(struct perf_event *event, int flags)
{
    struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
    int assign[X86_PMC_IDX_MAX];
    int n, n0, ret;
    struct hw_perf_event *hwc = &event->hw;

    // The registers must not change under running counters. The matching enable at the end does
    // the programming, and it runs on the error path too.
    perf_pmu_disable(event->pmu);
    n0 = cpuc->n_events;
    ret = n = collect_events(cpuc, event, false);
    if (ret < 0)
        goto out;
    // Nothing has been counted yet, so the count is up to date by definition. x86_pmu_start warns
    // unless it finds both flags set.
    hwc->state = PERF_HES_UPTODATE | PERF_HES_STOPPED;
    if (!(flags & PERF_EF_START))
        hwc->state |= PERF_HES_ARCH;
    // In a transaction the commit tests the whole group once.
    if (!(cpuc->group_flag & PERF_EVENT_TXN)) {
        // The whole list is tried again, with the new event at its end, so events already running
        // may be given other counters. The result goes to a local array first, and a failure
        // leaves cpuc->assign untouched.
        ret = x86_pmu.schedule_events(cpuc, n, assign);
        if (ret)
            goto out;
        memcpy(cpuc->assign, assign, n * sizeof(int));
    }
    cpuc->n_events = n;
    cpuc->n_added += n - n0;
    // Counts what the current transaction added, so that x86_pmu_cancel_txn can cut that many
    // entries off the end of the list.
    cpuc->n_txn += n - n0;
    ret = 0;
out:
    perf_pmu_enable(event->pmu);
    return ret;
}

void x86_pmu_start(struct perf_event *event, int flags)
{
    struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
    int idx = event->hw.idx;
    if (WARN_ON_ONCE(!(event->hw.state & PERF_HES_STOPPED)))
        return;
    if (WARN_ON_ONCE(idx == -1))
        return;
    // The period has to be programmed before the counter is enabled, or it would count from a
    // stale value.
    if (flags & PERF_EF_RELOAD) {
        WARN_ON_ONCE(!(event->hw.state & PERF_HES_UPTODATE));
        x86_perf_event_set_period(event);
    }
    event->hw.state = 0;
    // The handler follows events[idx] for each active bit, so the pointer is filled in before the
    // bit is set. The running bit outlives the active one and lets a late interrupt be recognised
    // after a stop.
    cpuc->events[idx] = event;
    cpuc->active_mask |= 1ULL << idx;
    cpuc->running |= 1ULL << idx;
    x86_pmu.enable(event);
    perf_event_update_userpage(event);
}

void x86_pmu_stop(struct perf_event *event, int flags)
{
    struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
    struct hw_perf_event *hwc = &event->hw;
    if (hwc->idx >= 0 && (cpuc->active_mask >> hwc->idx & 1)) {
        // Cleared before the counter is switched off and its event pointer dropped. An NMI in
        // between then takes the handler's inactive path and does not touch a null event.
        cpuc->active_mask &= ~(1ULL << hwc->idx);
        x86_pmu.disable(event);
        cpuc->events[hwc->idx] = nullptr;
        WARN_ON_ONCE(hwc->state & PERF_HES_STOPPED);
        hwc->state |= PERF_HES_STOPPED;
    }
    // The up-to-date flag keeps the counter from being read again once the event is stopped and
    // folded; by then it may belong to another event.
    if ((flags & PERF_EF_UPDATE) && !(hwc->state & PERF_HES_UPTODATE)) {
        // The counter is stopped: this is the last of its counts.
        x86_perf_event_update(event);
        hwc->state |= PERF_HES_UPTODATE;
    }
}

static void x86_pmu_del(struct perf_event *event, int flags)
{
    struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
    event->hw.flags &= ~PERF_X86_EVENT_COMMITTED;
    // In a transaction the cancel drops it with the others.
    if (cpuc->group_flag & PERF_EVENT_TXN)
        return;
    x86_pmu_stop(event, PERF_EF_UPDATE);
    for (int i = 0; i < cpuc->n_events; i++) {
        if (event != cpuc->event_list[i])
            continue;
        // With 4 events of which 1 is new, entry 3 is the new one. Lowering n_added along with
        // n_events keeps n_events - n_added equal to the number of events that were running.
        if (i >= cpuc->n_events - cpuc->n_added)
            --cpuc->n_added;
        if (x86_pmu.put_event_constraints)
            x86_pmu.put_event_constraints(cpuc, event);
        // The assignment and tag move down with their event, so that match_prev_assignment still
        // holds for the later events and they need not be stopped and programmed again.
        while (++i < cpuc->n_events) {
            cpuc->event_list[i - 1] = cpuc->event_list[i];
            cpuc->assign[i - 1] = cpuc->assign[i];
            cpuc->tags[i - 1] = cpuc->tags[i];
        }
        --cpuc->n_events;
        break;
    }
    perf_event_update_userpage(event);
}

static void x86_pmu_read(struct perf_event *event)
{
    x86_perf_event_update(event);
}

static void x86_pmu_start_txn(struct pmu *pmu)
{
    // Stays disabled across the whole group, until the commit succeeds or the cancel runs. In
    // between, x86_pmu_add only collects events and leaves the scheduling to the commit.
    perf_pmu_disable(pmu);
    __this_cpu_or(cpu_hw_events.group_flag, PERF_EVENT_TXN);
    __this_cpu_write(cpu_hw_events.n_txn, 0);
}

static void x86_pmu_cancel_txn(struct pmu *pmu)
{
    // The flag goes first, then the group's entries are cut from the tail of the list. They were
    // never scheduled or programmed, so no register needs undoing.
    __this_cpu_and(cpu_hw_events.group_flag, ~PERF_EVENT_TXN);
    __this_cpu_sub(cpu_hw_events.n_added, __this_cpu_read(cpu_hw_events.n_txn));
    __this_cpu_sub(cpu_hw_events.n_events, __this_cpu_read(cpu_hw_events.n_txn));
    perf_pmu_enable(pmu);
}

static int x86_pmu_commit_txn(struct pmu *pmu)
{
    struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
    int assign[X86_PMC_IDX_MAX];
    if (!x86_pmu.handle_irq)
        return -EAGAIN;
    int n = cpuc->n_events;
    int ret = x86_pmu.schedule_events(cpuc, n, assign);
    // A failure returns with the transaction flag still set and the PMU still disabled;
    // x86_pmu_cancel_txn puts both right. The PMU must therefore not be enabled here.
    if (ret)
        return ret;
    memcpy(cpuc->assign, assign, n * sizeof(int));
    cpuc->group_flag &= ~PERF_EVENT_TXN;
    perf_pmu_enable(pmu);
    return 0;
}

static void x86_pmu_flush_branch_stack(void)
{
    if (x86_pmu.flush_branch_stack)
        x86_pmu.flush_branch_stack();
}

// ---- Validation with a scratch CPU state -----------------------------------

static void free_fake_cpuc(struct cpu_hw_events *cpuc)
{
    kfree(cpuc->shared_regs);
    kfree(cpuc);
}

// Returns an error pointer on failure, never null, so callers test it with IS_ERR. The shared
// registers are allocated only for models that have extra registers, and their locks need setting
// up because constraint code may take them on this copy as well.
static struct cpu_hw_events *allocate_fake_cpuc(void)
{
    auto *cpuc = (struct cpu_hw_events *)kzalloc(sizeof(struct cpu_hw_events), GFP_KERNEL);
    if (!cpuc)
        return (struct cpu_hw_events *)ERR_PTR(-ENOMEM);
    if (x86_pmu.extra_regs) {
        cpuc->shared_regs = (struct intel_shared_regs *)kzalloc(sizeof(struct intel_shared_regs), GFP_KERNEL);
        if (!cpuc->shared_regs) {
            kfree(cpuc);
            return (struct cpu_hw_events *)ERR_PTR(-ENOMEM);
        }
        cpuc->shared_regs->core_id = -1;
        for (auto &r : cpuc->shared_regs->regs)
            raw_spin_lock_init(&r.lock);
    }
    // Tells the model's constraint code that this is a trial and not the state of a real CPU.
    cpuc->is_fake = 1;
    return cpuc;
}

// Asks whether a lone event could ever be counted: a constraint of weight 0 allows no counter,
// however idle the PMU is.
static int validate_event(struct perf_event *event)
{
    struct cpu_hw_events *fake = allocate_fake_cpuc();
    if (IS_ERR(fake))
        return (int)PTR_ERR(fake);
    int ret = 0;
    struct event_constraint *c = x86_pmu.get_event_constraints(fake, event);
    if (!c || !c->weight)
        ret = -EINVAL;
    if (x86_pmu.put_event_constraints)
        x86_pmu.put_event_constraints(fake, event);
    free_fake_cpuc(fake);
    return ret;
}

static int validate_group(struct perf_event *event)
{
    struct perf_event *leader = event->group_leader;
    struct cpu_hw_events *fake = allocate_fake_cpuc();
    if (IS_ERR(fake))
        return (int)PTR_ERR(fake);
    int ret = -EINVAL;
    // The leader and its present siblings are collected first, then the new event behind them.
    // n_events has to be stored in between, because collect_events continues from it. The null
    // assign makes the scheduling a pure trial.
    int n = collect_events(fake, leader, true);
    if (n >= 0) {
        fake->n_events = n;
        n = collect_events(fake, event, false);
        if (n >= 0) {
            fake->n_events = n;
            ret = x86_pmu.schedule_events(fake, n, nullptr);
        }
    }
    free_fake_cpuc(fake);
    return ret;
}

static int x86_pmu_event_init(struct perf_event *event)
{
    switch (event->attr.type) {
    case PERF_TYPE_RAW:
    case PERF_TYPE_HARDWARE:
    case PERF_TYPE_HW_CACHE:
        break;
    default:
        return -ENOENT;
    }
    int err = __x86_pmu_event_init(event);
    if (!err) {
        // Tried as this PMU's before the core says so.
        struct pmu *tmp = event->pmu;
        // collect_events takes only events whose pmu is this one, so without the temporary
        // assignment the trial would skip the very event it is meant to test.
        event->pmu = &x86_cpu_pmu;
        if (event->group_leader != event)
            err = validate_group(event);
        else
            err = validate_event(event);
        event->pmu = tmp;
    }
    // Gives back the reservation taken by __x86_pmu_event_init. Clearing the pointer keeps a later
    // clean-up from dropping active_events a second time.
    if (err && event->destroy) {
        event->destroy(event);
        event->destroy = nullptr;
    }
    return err;
}

// ---- User read-counter access ----------------------------------------------

static int x86_pmu_event_idx(struct perf_event *event)
{
    int idx = event->hw.idx;
    if (!x86_pmu.attr_rdpmc)
        return 0;
    if (x86_pmu.num_counters_fixed && idx >= INTEL_PMC_IDX_FIXED) {
        idx -= INTEL_PMC_IDX_FIXED;
        idx |= 1 << 30;
    }
    // 0 means that user space cannot read the counter directly, hence the shift by one: generic
    // counter 0 is reported as 1, the second fixed counter as 0x40000002, and an event without a
    // counter (-1) as 0.
    return idx + 1;
}

// Runs on each CPU through on_each_cpu, since CR4 belongs to the CPU. The flag travels in the
// pointer itself, so no memory has to outlive the call.
static void change_rdpmc(void *info)
{
    if ((bool)(unsigned long)info)
        set_in_cr4(X86_CR4_PCE);
    else
        clear_in_cr4(X86_CR4_PCE);
}

static DEFINE_MUTEX(rdpmc_mutex);

static ssize_t rdpmc_show(struct device *, struct device_attribute *, char *buf)
{
    return sprintf(buf, "%d\n", x86_pmu.attr_rdpmc);
}

static ssize_t rdpmc_store(struct device *, struct device_attribute *, const char *buf,
                           size_t count)
{
    unsigned long val;
    int ret = kstrtoul(buf, 0, &val);
    if (ret)
        return ret;
    if (x86_pmu.attr_rdpmc_broken)
        return -ENOTSUPP;
    // The switch and every CPU's CR4 change together: a second writer
    // between them would leave CPUs set one way and the user page saying
    // the other, and a CPU coming up meanwhile would copy a stale switch.
    mutex_guard g(&rdpmc_mutex);
    get_online_cpus();
    if (!!val != !!x86_pmu.attr_rdpmc) {
        x86_pmu.attr_rdpmc = !!val;
        on_each_cpu(change_rdpmc, (void *)(unsigned long)!!val, 1);
    }
    put_online_cpus();
    return (ssize_t)count;
}

static struct device_attribute dev_attr_rdpmc = { { "rdpmc", 0600 }, rdpmc_show, rdpmc_store };

extern "C" void arch_perf_update_userpage(struct perf_event_mmap_page *userpg, u64 now)
{
    // Both time flags are cleared first, so with an unstable clock the early return leaves a page
    // that offers no time conversion instead of stale factors.
    userpg->cap_user_time = 0;
    userpg->cap_user_time_zero = 0;
    userpg->cap_user_rdpmc = x86_pmu.attr_rdpmc;
    userpg->pmc_width = (u16)x86_pmu.cntval_bits;
    if (!sched_clock_stable())
        return;
    struct cyc2ns_data *data = cyc2ns_read_begin();
    userpg->cap_user_time = 1;
    userpg->time_mult = data->cyc2ns_mul;
    userpg->time_shift = (u16)data->cyc2ns_shift;
    // Relative to now, while time_zero holds the same offset without that subtraction. Both come
    // from one read section, and so match the multiplier and shift beside them.
    userpg->time_offset = data->cyc2ns_offset - now;
    userpg->cap_user_time_zero = 1;
    userpg->time_zero = data->cyc2ns_offset;
    cyc2ns_read_end(data);
}

// ---- sysfs ------------------------------------------------------------------

ssize_t x86_event_sysfs_show(char *page, u64 config, u64 event)
{
    // Only the event code comes from its own argument, as its layout differs between models; the
    // other fields are cut out of config. Event 0x2e with unit mask 0x4f prints as
    // "event=0x2e,umask=0x4f", and fields that are zero are left out.
    u64 umask = (config & ARCH_PERFMON_EVENTSEL_UMASK) >> 8;
    u64 cmask = (config & ARCH_PERFMON_EVENTSEL_CMASK) >> 24;
    ssize_t ret = sprintf(page, "event=0x%02llx", event);
    if (umask)
        ret += sprintf(page + ret, ",umask=0x%02llx", umask);
    if (config & ARCH_PERFMON_EVENTSEL_EDGE)
        ret += sprintf(page + ret, ",edge");
    if (config & ARCH_PERFMON_EVENTSEL_PIN_CONTROL)
        ret += sprintf(page + ret, ",pc");
    if (config & ARCH_PERFMON_EVENTSEL_ANY)
        ret += sprintf(page + ret, ",any");
    if (config & ARCH_PERFMON_EVENTSEL_INV)
        ret += sprintf(page + ret, ",inv");
    if (cmask)
        ret += sprintf(page + ret, ",cmask=0x%02llx", cmask);
    ret += sprintf(page + ret, "\n");
    return ret;
}

ssize_t events_sysfs_show(struct device *dev, struct device_attribute *attr, char *page)
{
    auto *pmu_attr = container_of(attr, struct perf_pmu_events_attr, attr);
    if (pmu_attr->event_str)
        return sprintf(page, "%s", pmu_attr->event_str);
    return x86_pmu.events_sysfs_show(page, x86_pmu.event_map((int)pmu_attr->id));
}

EVENT_ATTR(cpu-cycles, cpu_cycles, CPU_CYCLES);
EVENT_ATTR(instructions, instructions, INSTRUCTIONS);
EVENT_ATTR(cache-references, cache_references, CACHE_REFERENCES);
EVENT_ATTR(cache-misses, cache_misses, CACHE_MISSES);
EVENT_ATTR(branch-instructions, branch_instructions, BRANCH_INSTRUCTIONS);
EVENT_ATTR(branch-misses, branch_misses, BRANCH_MISSES);
EVENT_ATTR(bus-cycles, bus_cycles, BUS_CYCLES);
EVENT_ATTR(stalled-cycles-frontend, stalled_cycles_frontend, STALLED_CYCLES_FRONTEND);
EVENT_ATTR(stalled-cycles-backend, stalled_cycles_backend, STALLED_CYCLES_BACKEND);
EVENT_ATTR(ref-cycles, ref_cycles, REF_CPU_CYCLES);

static struct attribute *empty_attrs;

static struct attribute *events_attr[] = {
    &event_attr_cpu_cycles.attr.attr,
    &event_attr_instructions.attr.attr,
    &event_attr_cache_references.attr.attr,
    &event_attr_cache_misses.attr.attr,
    &event_attr_branch_instructions.attr.attr,
    &event_attr_branch_misses.attr.attr,
    &event_attr_bus_cycles.attr.attr,
    &event_attr_stalled_cycles_frontend.attr.attr,
    &event_attr_stalled_cycles_backend.attr.attr,
    &event_attr_ref_cycles.attr.attr,
    nullptr,
};

static struct attribute *x86_pmu_attrs[] = {
    &dev_attr_rdpmc.attr,
    nullptr,
};

static struct attribute_group x86_pmu_attr_group = { nullptr, nullptr, x86_pmu_attrs, nullptr };
static struct attribute_group x86_pmu_format_group = { "format", nullptr, &empty_attrs, nullptr };
static struct attribute_group x86_pmu_events_group = { "events", nullptr, events_attr, nullptr };

static const struct attribute_group *x86_pmu_attr_groups[] = {
    &x86_pmu_attr_group,
    &x86_pmu_format_group,
    &x86_pmu_events_group,
    nullptr,
};

// Generic entries without a fixed text that the model cannot count go.
static void filter_events(struct attribute **attrs)
{
    for (int i = 0; attrs[i]; i++) {
        auto *pa = container_of((struct device_attribute *)attrs[i], struct perf_pmu_events_attr, attr);
        if (pa->event_str || pa->id >= (u64)x86_pmu.max_events || x86_pmu.event_map((int)pa->id))
            continue;
        // Closes the gap in place and moves the null terminator down too. Stepping i back makes
        // the loop test the entry that has just moved into this slot.
        for (int j = i; attrs[j]; j++)
            attrs[j] = attrs[j + 1];
        i--;
    }
}

// A new list: a's entries then b's (none when the allocation fails).
static struct attribute **merge_attr(struct attribute **a, struct attribute **b)
{
    int n = 0, j = 0;
    for (int i = 0; a[i]; i++)
        n++;
    for (int i = 0; b[i]; i++)
        n++;
    auto **list = (struct attribute **)kmalloc(sizeof(struct attribute *) * (n + 1), GFP_KERNEL);
    if (!list)
        return nullptr;
    for (int i = 0; a[i]; i++)
        list[j++] = a[i];
    for (int i = 0; b[i]; i++)
        list[j++] = b[i];
    // The list needs its own terminator, which is what the extra slot in the allocation is for.
    // Neither input list is changed, and the entries are shared by pointer.
    list[j] = nullptr;
    return list;
}

// ---- The counter interrupt --------------------------------------------------

void perf_events_lapic_init(void)
{
    if (!x86_pmu.apic || !x86_pmu.handle_irq)
        return;
    // Writes the whole entry with NMI delivery and no mask bit, which also unmasks it.
    // x86_pmu_enable repeats this whenever it has placed events.
    apic_write(APIC_LVTPC, APIC_DM_NMI);
}

int x86_pmu_handle_irq(struct pt_regs *regs)
{
    struct perf_sample_data data;
    struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
    int handled = 0;
    // The entry masks itself with each interrupt.
    apic_write(APIC_LVTPC, APIC_DM_NMI);
    for (int idx = 0; idx < x86_pmu.num_counters; idx++) {
        if (!(cpuc->active_mask >> idx & 1)) {
            // A counter stopped just now may still interrupt once.
            if (cpuc->running >> idx & 1) {
                cpuc->running &= ~(1ULL << idx);
                handled++;
            }
            continue;
        }
        struct perf_event *event = cpuc->events[idx];
        u64 val = x86_perf_event_update(event);
        // A counter armed with -left has its top bit set until it passes zero. Still set means
        // that this counter did not overflow and the interrupt came from another one.
        if (val & (1ULL << (x86_pmu.cntval_bits - 1)))
            continue;
        handled++;
        perf_sample_data_init(&data, 0, event->hw.last_period);
        // Must follow the update above, which brought period_left down. A return of 0 means a leg
        // of a long period ended: the counter is armed again, but no sample is due.
        if (!x86_perf_event_set_period(event))
            continue;
        // The core wants the event halted, for instance to throttle it. The stop passes no update
        // flag, so whatever is counted after the re-arming is folded in by a later stop that does.
        if (perf_event_overflow(event, &data, regs))
            x86_pmu_stop(event, 0);
    }
    if (handled)
        inc_irq_stat(apic_perf_irqs);
    return handled;
}

static int perf_event_nmi_handler(unsigned int cmd, struct pt_regs *regs)
{
    if (!atomic_read(&active_events))
        return NMI_DONE;
    u64 start = sched_clock();
    int ret = x86_pmu.handle_irq(regs);
    // Reports the time spent in the handler, from which the core can judge whether sampling takes
    // too much of the CPU.
    perf_sample_event_took(sched_clock() - start);
    return ret;
}

// ---- Start-up and CPUs -----------------------------------------------------

static int x86_pmu_notifier(struct notifier_block *self, unsigned long action, void *hcpu)
{
    int cpu = (int)(long)hcpu;
    struct cpu_hw_events *cpuc = &per_cpu(cpu_hw_events, cpu);
    int ret = NOTIFY_OK;
    // The frozen flag marks the same steps during suspend and resume, so both variants are handled
    // alike. Only cpu_prepare can change the result; the other steps return NOTIFY_OK.
    switch (action & ~CPU_TASKS_FROZEN) {
    case CPU_UP_PREPARE:
        cpuc->kfree_on_online = nullptr;
        if (x86_pmu.cpu_prepare)
            ret = x86_pmu.cpu_prepare(cpu);
        break;
    case CPU_STARTING:
        // A CPU that comes up later missed the on_each_cpu call in rdpmc_store, so it sets its own
        // CR4 bit from the current switch.
        if (x86_pmu.attr_rdpmc)
            set_in_cr4(X86_CR4_PCE);
        if (x86_pmu.cpu_starting)
            x86_pmu.cpu_starting(cpu);
        break;
    case CPU_ONLINE:
        kfree(cpuc->kfree_on_online);
        cpuc->kfree_on_online = nullptr;
        break;
    case CPU_DYING:
        if (x86_pmu.cpu_dying)
            x86_pmu.cpu_dying(cpu);
        break;
    case CPU_UP_CANCELED:
    case CPU_DEAD:
        if (x86_pmu.cpu_dead)
            x86_pmu.cpu_dead(cpu);
        break;
    }
    return ret;
}

static struct notifier_block x86_pmu_nb = { x86_pmu_notifier, nullptr, 0 };

// Whether the counters work at all, and whether the firmware left any on.
static bool check_hw_exists(void)
{
    u64 val, val_fail = 0, val_new = ~0ULL;
    int i, reg = 0, reg_fail = 0, err, bios_fail = 0;
    for (i = 0; i < x86_pmu.num_counters; i++) {
        reg = (int)x86_pmu_config_addr(i);
        val = paravirt_read_msr((unsigned)reg, &err);
        if (err)
            goto msr_fail;
        if (val & ARCH_PERFMON_EVENTSEL_ENABLE) {
            // A counter left on by the firmware is only remembered here and reported at the end;
            // it does not make the check fail, unlike a register that cannot be read.
            bios_fail = 1;
            val_fail = val;
            reg_fail = reg;
        }
    }
    if (x86_pmu.num_counters_fixed) {
        reg = MSR_ARCH_PERFMON_FIXED_CTR_CTRL;
        val = paravirt_read_msr((unsigned)reg, &err);
        if (err)
            goto msr_fail;
        for (i = 0; i < x86_pmu.num_counters_fixed; i++) {
            // The fixed control register has four bits per counter, of which the low two enable
            // it: for counter 1 the mask is 0x30.
            if (val & (0x03ULL << (i * 4))) {
                bios_fail = 1;
                val_fail = val;
                reg_fail = reg;
            }
        }
    }
    // A counter that keeps what is written to it.
    reg = (int)x86_pmu_event_addr(0);
    val = paravirt_read_msr((unsigned)reg, &err);
    if (err)
        goto msr_fail;
    // Flipping the low 16 bits guarantees a value different from the one just read, so a register
    // that silently ignores writes fails the comparison below. Some emulated counters accept the
    // access without storing anything.
    val ^= 0xffffUL;
    err = wrmsrl_safe((unsigned)reg, val);
    if (!err)
        val_new = paravirt_read_msr((unsigned)reg, &err);
    if (err || val != val_new)
        goto msr_fail;
    if (bios_fail) {
        pr_cont("Broken BIOS detected, complain to your hardware vendor.\n");
        pr_err("[Firmware Bug]: the BIOS has corrupted hw-PMU resources (MSR %x is %Lx)\n", reg_fail,
               val_fail);
    }
    return true;

msr_fail:
    pr_cont("Broken PMU hardware detected, using software events only.\n");
    // Under a hypervisor this is the expected state of emulated counters.
    if (cpu_has(&boot_cpu_data, X86_FEATURE_HYPERVISOR))
        pr_info("Failed to access perfctr msr (MSR %x is %Lx)\n", reg, val_new);
    else
        pr_err("Failed to access perfctr msr (MSR %x is %Lx)\n", reg, val_new);
    return false;
}

static void pmu_check_apic(void)
{
    if (cpu_has(&boot_cpu_data, X86_FEATURE_APIC))
        return;
    // Without the interrupt, counting still works: x86_setup_perfctr refuses only sampling events,
    // and perf_events_lapic_init does nothing.
    x86_pmu.apic = 0;
    pr_info("no APIC, boot with the \"lapic\" boot parameter to force-enable it.\n");
    pr_info("no hardware sampling interrupt available.\n");
}

static int __init init_hw_perf_events(void)
{
    int err;
    pr_info("Performance Events: ");
    switch (boot_cpu_data.x86_vendor) {
    case X86_VENDOR_INTEL:
        err = intel_pmu_init();
        break;
    case X86_VENDOR_AMD:
        err = amd_pmu_init();
        break;
    default:
        err = -ENOTSUPP;
    }
    if (err != 0) {
        pr_cont("no PMU driver, software events only.\n");
        return 0;
    }
    pmu_check_apic();
    if (!check_hw_exists()) {
        // Wiping the description clears handle_irq and num_counters, the fields that other entry
        // points test before they touch the hardware.
        memset(&x86_pmu, 0, sizeof(x86_pmu));
        return 0;
    }
    pr_cont("%s PMU driver.\n", x86_pmu.name);
    x86_pmu.attr_rdpmc = 1;
    // Quirks may still correct the description, so the values derived from it below are computed
    // after they have run.
    for (struct x86_pmu_quirk *q = x86_pmu.quirks; q; q = q->next)
        q->func();
    // One bit per generic counter if the driver gave no mask: 4 counters give 0xf.
    if (!x86_pmu.intel_ctrl)
        x86_pmu.intel_ctrl = (1ULL << x86_pmu.num_counters) - 1;

    perf_events_lapic_init();
    register_nmi_handler(NMI_LOCAL, perf_event_nmi_handler, 0, "PMI");

    unconstrained.idxmsk64 = (1ULL << x86_pmu.num_counters) - 1;
    unconstrained.code = 0;
    unconstrained.cmask = 0;
    unconstrained.weight = x86_pmu.num_counters;
    unconstrained.overlap = 0;
    unconstrained.flags = 0;

    if (x86_pmu.format_attrs)
        x86_pmu_format_group.attrs = x86_pmu.format_attrs;
    if (x86_pmu.event_attrs)
        x86_pmu_events_group.attrs = x86_pmu.event_attrs;
    // The show routine for generic events calls this hook, so without it the directory is left
    // empty. Otherwise the filter edits the list in place.
    if (!x86_pmu.events_sysfs_show)
        x86_pmu_events_group.attrs = &empty_attrs;
    else
        filter_events(x86_pmu_events_group.attrs);
    if (x86_pmu.cpu_events) {
        // The model's own events are added after the filter and so are not subject to it. If the
        // allocation fails, the generic list stays in use.
        struct attribute **tmp = merge_attr(x86_pmu_events_group.attrs, x86_pmu.cpu_events);
        if (!WARN_ON(!tmp))
            x86_pmu_events_group.attrs = tmp;
    }

    pr_info("... version:                %d\n", x86_pmu.version);
    pr_info("... bit width:              %d\n", x86_pmu.cntval_bits);
    pr_info("... generic registers:      %d\n", x86_pmu.num_counters);
    pr_info("... value mask:             %016Lx\n", x86_pmu.cntval_mask);
    pr_info("... max period:             %016Lx\n", x86_pmu.max_period);
    pr_info("... fixed-purpose events:   %d\n", x86_pmu.num_counters_fixed);
    pr_info("... event mask:             %016Lx\n", x86_pmu.intel_ctrl);

    x86_cpu_pmu.attr_groups = x86_pmu_attr_groups;
    x86_cpu_pmu.task_ctx_nr = perf_hw_context;
    x86_cpu_pmu.pmu_enable = x86_pmu_enable;
    x86_cpu_pmu.pmu_disable = x86_pmu_disable;
    x86_cpu_pmu.event_init = x86_pmu_event_init;
    x86_cpu_pmu.add = x86_pmu_add;
    x86_cpu_pmu.del = x86_pmu_del;
    x86_cpu_pmu.start = x86_pmu_start;
    x86_cpu_pmu.stop = x86_pmu_stop;
    x86_cpu_pmu.read = x86_pmu_read;
    x86_cpu_pmu.start_txn = x86_pmu_start_txn;
    x86_cpu_pmu.commit_txn = x86_pmu_commit_txn;
    x86_cpu_pmu.cancel_txn = x86_pmu_cancel_txn;
    x86_cpu_pmu.event_idx = x86_pmu_event_idx;
    x86_cpu_pmu.flush_branch_stack = x86_pmu_flush_branch_stack;
    perf_pmu_register(&x86_cpu_pmu, "cpu", PERF_TYPE_RAW);

    // The boot CPU is already up.
    int cpu = smp_processor_id();
    x86_pmu_notifier(&x86_pmu_nb, CPU_UP_PREPARE, (void *)(long)cpu);
    {
        // CPU_STARTING callbacks expect to run with interrupts off, as on a CPU being brought up,
        // so the boot CPU's replay provides the same conditions.
        unsigned long flags;
        local_irq_save(flags);
        x86_pmu_notifier(&x86_pmu_nb, CPU_STARTING, (void *)(long)cpu);
        local_irq_restore(flags);
    }
    x86_pmu_notifier(&x86_pmu_nb, CPU_ONLINE, (void *)(long)cpu);
    register_cpu_notifier(&x86_pmu_nb);
    return 0;
}
early_initcall(init_hw_perf_events);

void perf_get_x86_pmu_capability(struct x86_pmu_capability *cap)
{
    cap->version = x86_pmu.version;
    cap->num_counters_gp = x86_pmu.num_counters;
    cap->num_counters_fixed = x86_pmu.num_counters_fixed;
    cap->bit_width_gp = x86_pmu.cntval_bits;
    // The description holds a single counter width, so the fixed counters are reported with the
    // width of the generic ones.
    cap->bit_width_fixed = x86_pmu.cntval_bits;
    cap->events_mask = (unsigned int)x86_pmu.events_maskl;
    cap->events_mask_len = x86_pmu.events_mask_len;
}
EXPORT_SYMBOL_GPL(perf_get_x86_pmu_capability);

void perf_check_microcode(void)
{
    if (x86_pmu.check_microcode)
        x86_pmu.check_microcode();
}
EXPORT_SYMBOL_GPL(perf_check_microcode);

void perf_event_print_debug(void)
{
    if (!x86_pmu.num_counters)
        return;
    unsigned long flags;
    // Keeps the task on this CPU, so that the registers and the per-CPU state printed below belong
    // together.
    local_irq_save(flags);
    int cpu = smp_processor_id();
    struct cpu_hw_events *cpuc = &per_cpu(cpu_hw_events, cpu);
    // The global control and status registers exist only from version 2 of architectural
    // performance monitoring; reading them on an older model would fault.
    if (x86_pmu.version >= 2) {
        u64 ctrl, status, overflow, fixed, pebs;
        rdmsrl(MSR_CORE_PERF_GLOBAL_CTRL, ctrl);
        rdmsrl(MSR_CORE_PERF_GLOBAL_STATUS, status);
        rdmsrl(MSR_CORE_PERF_GLOBAL_OVF_CTRL, overflow);
        rdmsrl(MSR_ARCH_PERFMON_FIXED_CTR_CTRL, fixed);
        rdmsrl(MSR_IA32_PEBS_ENABLE, pebs);
        pr_info("\n");
        pr_info("CPU#%d: ctrl:       %016llx\n", cpu, ctrl);
        pr_info("CPU#%d: status:     %016llx\n", cpu, status);
        pr_info("CPU#%d: overflow:   %016llx\n", cpu, overflow);
        pr_info("CPU#%d: fixed:      %016llx\n", cpu, fixed);
        pr_info("CPU#%d: pebs:       %016llx\n", cpu, pebs);
    }
    pr_info("CPU#%d: active:     %016llx\n", cpu, cpuc->active_mask);
    for (int idx = 0; idx < x86_pmu.num_counters; idx++) {
        u64 pmc_ctrl, pmc_count;
        rdmsrl(x86_pmu_config_addr(idx), pmc_ctrl);
        rdmsrl(x86_pmu_event_addr(idx), pmc_count);
        // The period as last programmed, before negation. Next to the raw count it shows how far
        // the counter has come.
        u64 prev_left = per_cpu(pmc_prev_left, cpu)[idx];
        pr_info("CPU#%d:   gen-PMC%d ctrl:  %016llx\n", cpu, idx, pmc_ctrl);
        pr_info("CPU#%d:   gen-PMC%d count: %016llx\n", cpu, idx, pmc_count);
        pr_info("CPU#%d:   gen-PMC%d left:  %016llx\n", cpu, idx, prev_left);
    }
    for (int idx = 0; idx < x86_pmu.num_counters_fixed; idx++) {
        u64 pmc_count;
        rdmsrl(MSR_ARCH_PERFMON_FIXED_CTR0 + idx, pmc_count);
        pr_info("CPU#%d: fixed-PMC%d count: %016llx\n", cpu, idx, pmc_count);
    }
    local_irq_restore(flags);
}

} // extern "C"
