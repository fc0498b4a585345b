// The AMD core-counter model driver: four 48-bit counters (six,
// interleaved with their selects, with the core-counter extension), the
// family 0x15 counter constraints and the northbridge events whose
// counters the cores of one node share.
#include "perf_event_amd.h"
#include "perf_event_amd_ibs.h"
#include <tovra/bug.h>
#include <tovra/cpumask.h>
#include <tovra/errno.h>
#include <tovra/notifier.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <x86/cpufeature.h>
#include <x86/msr.h>
#include <x86/processor.h>
#include <x86/setup_percpu.h>

extern "C" {

// Fills the x86_pmu hook table at init and supplies the AMD-specific hooks behind it. A new event
// passes through amd_pmu_hw_config, which completes its config word. That word then decides in the
// constraint hooks which counters the event may use. On the older layout, northbridge events are
// also arbitrated through the amd_nb structure that CPUs of one node share, by atomic claims on
// its owners array. The CPU hooks keep that structure alive: prepare allocates one, starting joins
// an existing one or publishes its own, and dead drops the reference. Prepare must therefore run
// before starting.
extern const u64 amd_perfmon_event_map[] = {
    [PERF_COUNT_HW_CPU_CYCLES] = 0x0076,
    [PERF_COUNT_HW_INSTRUCTIONS] = 0x00c0,
    [PERF_COUNT_HW_CACHE_REFERENCES] = 0x0080,
    [PERF_COUNT_HW_CACHE_MISSES] = 0x0081,
    [PERF_COUNT_HW_BRANCH_INSTRUCTIONS] = 0x00c2,
    [PERF_COUNT_HW_BRANCH_MISSES] = 0x00c3,
    [PERF_COUNT_HW_BUS_CYCLES] = 0,
    [PERF_COUNT_HW_STALLED_CYCLES_FRONTEND] = 0x00d0,
    [PERF_COUNT_HW_STALLED_CYCLES_BACKEND] = 0x00d1,
};

} // extern "C"

namespace {

extern "C" {
// hw_event must be below x86_pmu.max_events, which amd_pmu_init sets to the length of the table.
static u64 amd_pmu_event_map(int hw_event) { return amd_perfmon_event_map[hw_event]; }
} // extern "C"

// Computed once per index: the core-counter extension interleaves the
// select and counter registers.
} // namespace

extern "C" {
// A zero entry means not computed yet, so amd_pmu_init clears both arrays to force the offsets to
// be worked out again.
int event_offsets[X86_PMC_IDX_MAX];
int count_offsets[X86_PMC_IDX_MAX];
} // extern "C"

namespace {

extern "C" {
static int amd_pmu_addr_offset(int index, bool eventsel)
{
    // Index 0 has offset 0 in both layouts, and a cached 0 could not be told from an empty entry.
    if (!index)
        return index;
    int *cache = eventsel ? event_offsets : count_offsets;
    if (cache[index])
        return cache[index];
    // With the extension a select and its counter alternate, so the next register of the same kind
    // is two away: index 3 gives offset 6, against 3 in the plain layout.
    int offset = cpu_has(&boot_cpu_data, X86_FEATURE_PERFCTR_CORE) ? index << 1 : index;
    cache[index] = offset;
    return offset;
}
} // extern "C"

int amd_core_hw_config(struct perf_event *event)
{
    if (event->attr.exclude_host && event->attr.exclude_guest)
        // Neither side: the event counts nothing.
        event->hw.config &= ~(ARCH_PERFMON_EVENTSEL_USR | ARCH_PERFMON_EVENTSEL_OS);
    else if (event->attr.exclude_host)
        event->hw.config |= AMD64_EVENTSEL_GUESTONLY;
    else if (event->attr.exclude_guest)
        event->hw.config |= AMD64_EVENTSEL_HOSTONLY;
    return 0;
}

// Tests the top three bits of the low event byte, so codes 0xe0 to 0xff match: 0xe9 does, while
// 0xd1 leaves 0xc0 and does not.
bool amd_is_nb_event(struct hw_perf_event *hwc) { return (hwc->config & 0xe0) == 0xe0; }

// An nb_id of -1 marks a structure that is allocated but not yet tied to a node by
// amd_pmu_cpu_starting; it counts as no northbridge.
bool amd_has_nb(struct cpu_hw_events *cpuc)
{
    struct amd_nb *nb = cpuc->amd_nb;
    return nb && nb->nb_id != -1;
}

// Swaps the slot from one owner to another in a single atomic step, because other CPUs of the node
// work on the same array. It fails without writing if the slot does not hold from. Either way old
// receives what the slot held before.
bool claim(struct perf_event **slot, struct perf_event *from, struct perf_event *to,
           struct perf_event **old)
{
    struct perf_event *expected = from;
    bool ok = __atomic_compare_exchange_n(slot, &expected, to, false, __ATOMIC_SEQ_CST,
                                          __ATOMIC_SEQ_CST);
    *old = expected;
    return ok;
}

// Picks one node counter for the event and returns the constraint that allows just that counter.
// The first free one is taken provisionally, then given up if the counter in hwc->idx can be had
// or the event already owns a later one. With hwc->idx 2 and all counters free, counter 0 is
// claimed, 1 is skipped, 2 is claimed and 0 released, so the constraint for 2 is returned. If
// another event holds 2, the result stays 0.
struct event_constraint *__amd_get_nb_event_constraints(struct cpu_hw_events *cpuc,
                                                        struct perf_event *event,
                                                        struct event_constraint *c)
{
    struct hw_perf_event *hwc = &event->hw;
    struct amd_nb *nb = cpuc->amd_nb;
    if (!c)
        c = &unconstrained;
    // A group check on a fake state must not take a node's counters.
    if (cpuc->is_fake)
        return c;
    int new_idx = -1;
    for (int idx = 0; idx < x86_pmu.num_counters; idx++) {
        if (!(c->idxmsk64 >> idx & 1))
            continue;
        struct perf_event *old;
        // Before anything is claimed each permitted counter is tried; afterwards only the event's
        // previous index is worth another claim.
        if (new_idx == -1 || hwc->idx == idx) {
            // Try to claim the counter: old is who held it (null: free).
            if (claim(&nb->owners[idx], nullptr, event, &old))
                old = nullptr;
        } else if (__atomic_load_n(&nb->owners[idx], __ATOMIC_SEQ_CST) == event) {
            old = event;
        } else {
            continue;
        }
        // Another event holds this counter, so any provisional claim made earlier is kept.
        if (old && old != event)
            continue;
        // Moving to a later counter gives the provisional one back.
        if (new_idx != -1) {
            struct perf_event *ignored;
            claim(&nb->owners[new_idx], event, nullptr, &ignored);
        }
        new_idx = idx;
        // The event already owned this counter, so the search is over. A fresh claim continues
        // instead, as a later counter may be the preferred one.
        if (old == event)
            break;
    }
    // Every permitted counter was held by another event when tried, so the event cannot be placed
    // now.
    if (new_idx == -1)
        return &emptyconstraint;
    return &nb->event_constraints[new_idx];
}

// The zeroed memory gives free owner slots and a reference count of 0; amd_pmu_cpu_starting takes
// the first reference. Returns null if the allocation fails.
struct amd_nb *amd_alloc_nb(int)
{
    auto *nb = (struct amd_nb *)kzalloc(sizeof(struct amd_nb), GFP_KERNEL);
    if (!nb)
        return nullptr;
    nb->nb_id = -1;
    for (int i = 0; i < x86_pmu.num_counters; i++) {
        struct event_constraint &c = nb->event_constraints[i];
        // Entry i permits counter i alone, so returning it pins an event to the slot it claimed.
        c.idxmsk64 = 1ULL << i;
        c.weight = 1;
    }
    return nb;
}

} // namespace

extern "C" {
// The second argument is a bit mask of permitted counters: 0x07 is counters 0 to 2, 0x38 is 3 to 5
// and 0x3f is all six.
struct event_constraint amd_f15_PMC0 = EVENT_CONSTRAINT(0, 0x01, 0);
struct event_constraint amd_f15_PMC20 = EVENT_CONSTRAINT(0, 0x07, 0);
struct event_constraint amd_f15_PMC3 = EVENT_CONSTRAINT(0, 0x08, 0);
// Counters 0 and 3. This mask shares counter 0 with 0x07 though neither contains the other, hence
// the overlap form.
struct event_constraint amd_f15_PMC30 = EVENT_CONSTRAINT_OVERLAP(0, 0x09, 0);
struct event_constraint amd_f15_PMC50 = EVENT_CONSTRAINT(0, 0x3f, 0);
struct event_constraint amd_f15_PMC53 = EVENT_CONSTRAINT(0, 0x38, 0);
} // extern "C"

namespace {

// Joins the split event number: config bits 32-35 move down to bits 8-11 above the low byte. A
// config of 0x1000000c0 gives 0x1c0.
unsigned int amd_get_event_code(struct hw_perf_event *hwc)
{
    return (unsigned int)(((hwc->config >> 24) & 0x0f00) | (hwc->config & 0x00ff));
}

int umask_bits(struct hw_perf_event *hwc)
{
    return __builtin_popcountll(hwc->config & ARCH_PERFMON_EVENTSEL_UMASK);
}

extern "C" {
static ssize_t amd_event_sysfs_show(char *page, u64 config)
{
    // The same joining of the split event number as in amd_get_event_code, so the high event bits
    // are not lost from the printed value.
    u64 event = (config & ARCH_PERFMON_EVENTSEL_EVENT) | ((config & AMD64_EVENTSEL_EVENT) >> 24);
    return x86_event_sysfs_show(page, config, event);
}
} // extern "C"

PMU_FORMAT_ATTR(event, "config:0-7,32-35");
PMU_FORMAT_ATTR(umask, "config:8-15");
PMU_FORMAT_ATTR(edge, "config:18");
PMU_FORMAT_ATTR(inv, "config:23");
PMU_FORMAT_ATTR(cmask, "config:24-31");

struct attribute *amd_format_attr[] = {
    &format_attr_event.attr, &format_attr_umask.attr, &format_attr_edge.attr,
    &format_attr_inv.attr, &format_attr_cmask.attr, nullptr,
};

#define C(x) PERF_COUNT_HW_CACHE_##x
#define OP(x) PERF_COUNT_HW_CACHE_OP_##x
#define RES(x) PERF_COUNT_HW_CACHE_RESULT_##x

// Entries are raw config values with the unit mask in bits 8-15 and the event in bits 0-7, so
// 0x0141 is event 0x41 with unit mask 0x01. The two node entries use event 0xe9 and so take the
// northbridge path in the constraint hooks.
void fill_amd_cache(u64 (&ids)[HW_CACHE_MAX][HW_CACHE_OP_MAX][HW_CACHE_RESULT_MAX])
{
    memset(ids, 0, sizeof(ids));
    ids[C(L1D)][OP(READ)][RES(ACCESS)] = 0x0040;        // data cache accesses
    ids[C(L1D)][OP(READ)][RES(MISS)] = 0x0141;          // data cache misses
    ids[C(L1D)][OP(PREFETCH)][RES(ACCESS)] = 0x0267;    // prefetches dispatched
    ids[C(L1D)][OP(PREFETCH)][RES(MISS)] = 0x0167;
    ids[C(L1I)][OP(READ)][RES(ACCESS)] = 0x0080;        // instruction cache fetches
    ids[C(L1I)][OP(READ)][RES(MISS)] = 0x0081;          // instruction cache misses
    ids[C(L1I)][OP(PREFETCH)][RES(ACCESS)] = 0x014b;
    ids[C(LL)][OP(READ)][RES(ACCESS)] = 0x037d;         // L2 requests
    ids[C(LL)][OP(READ)][RES(MISS)] = 0x037e;           // L2 misses
    ids[C(LL)][OP(WRITE)][RES(ACCESS)] = 0x017f;        // L2 fills
    ids[C(DTLB)][OP(READ)][RES(ACCESS)] = 0x0040;
    ids[C(DTLB)][OP(READ)][RES(MISS)] = 0x0746;         // L1 and L2 DTLB misses
    ids[C(ITLB)][OP(READ)][RES(ACCESS)] = 0x0080;
    ids[C(ITLB)][OP(READ)][RES(MISS)] = 0x0385;         // L1 and L2 ITLB misses
    ids[C(BPU)][OP(READ)][RES(ACCESS)] = 0x00c2;        // retired branches
    ids[C(BPU)][OP(READ)][RES(MISS)] = 0x00c3;          // retired mispredicted
    ids[C(NODE)][OP(READ)][RES(ACCESS)] = 0xb8e9;       // local and remote requests
    ids[C(NODE)][OP(READ)][RES(MISS)] = 0x98e9;         // remote requests
    // Must follow the memset and the assignments, which would otherwise overwrite what it puts in
    // the table.
    x86_pmu_cache_meaningless(ids);
}

} // namespace

extern "C" {

// Returns 0 or a negative error. A precise event is turned away only when instruction-based
// sampling is present; otherwise it goes on to the generic checks.
int amd_pmu_hw_config(struct perf_event *event)
{
    // Precise events are instruction-based sampling's.
    if (event->attr.precise_ip && get_ibs_caps())
        return -ENOENT;
    if (event->attr.sample_type & PERF_SAMPLE_BRANCH_STACK)
        return -EOPNOTSUPP;
    int ret = x86_pmu_hw_config(event);
    if (ret)
        return ret;
    if (event->attr.type == PERF_TYPE_RAW)
        event->hw.config |= event->attr.config & AMD64_RAW_EVENT_MASK;
    // Comes last because it may clear the user and kernel bits, which a later OR into config could
    // set again.
    return amd_core_hw_config(event);
}

struct event_constraint *amd_get_event_constraints(struct cpu_hw_events *cpuc,
                                                   struct perf_event *event)
{
    // Without a joined node, or for an ordinary core event, there is nothing to share and any
    // counter will do.
    if (!(amd_has_nb(cpuc) && amd_is_nb_event(&event->hw)))
        return &unconstrained;
    return __amd_get_nb_event_constraints(cpuc, event, nullptr);
}

// Undoes the claim made when the constraint was handed out. The swap succeeds only on a slot that
// holds this very event, so other owners are untouched, and an event that owns none passes through
// without effect. One release is enough, since the claiming side gives back its provisional slot.
void amd_put_event_constraints(struct cpu_hw_events *cpuc, struct perf_event *event)
{
    if (!(amd_has_nb(cpuc) && amd_is_nb_event(&event->hw)))
        return;
    struct amd_nb *nb = cpuc->amd_nb;
    for (int i = 0; i < x86_pmu.num_counters; i++) {
        struct perf_event *old;
        if (claim(&nb->owners[i], event, nullptr, &old))
            break;
    }
}

// Chooses by bits 4-7 of the event code, then by exact code where an event differs from its group.
// The bits above are ignored for the group, so 0x1c0 falls in group 0xc0. Claims nothing, so there
// is no owner slot to release later.
struct event_constraint *amd_get_event_constraints_f15h(struct cpu_hw_events *,
                                                        struct perf_event *event)
{
    struct hw_perf_event *hwc = &event->hw;
    unsigned int code = amd_get_event_code(hwc);
    unsigned int group = code & 0xf0;
    if (group <= 0x10) {                // floating point
        switch (code) {
        case 0x000:
            // Needs a bit in both halves of the unit mask: 0x11 is limited to counter 3, while
            // 0x01 or 0x10 falls through to counters 3 to 5.
            if ((hwc->config & 0xf000) && (hwc->config & 0x0f00))
                return &amd_f15_PMC3;
            break;
        case 0x004:
            if (umask_bits(hwc) > 1)
                return &amd_f15_PMC3;
            break;
        case 0x003:
        case 0x00b:
        case 0x00d:
            return &amd_f15_PMC3;
        }
        return &amd_f15_PMC53;
    }
    if (group <= 0x50 || group == 0xc0) {   // load/store, data cache, execution
        switch (code) {
        case 0x023: case 0x043: case 0x045: case 0x046: case 0x054: case 0x055:
            return &amd_f15_PMC20;
        case 0x02d:
            return &amd_f15_PMC3;
        case 0x02e:
            return &amd_f15_PMC30;
        case 0x031:
            // With more than one unit mask bit set, no counter can take this event.
            return umask_bits(hwc) <= 1 ? &amd_f15_PMC20 : &emptyconstraint;
        case 0x1c0:
            return &amd_f15_PMC53;
        default:
            return &amd_f15_PMC50;
        }
    }
    if (group <= 0x90 || group == 0xd0) {   // combined unit, instruction cache, decoder
        switch (code) {
        case 0x08f: case 0x187: case 0x188:
            return &amd_f15_PMC0;
        case 0x0db: case 0x0dc: case 0x0dd: case 0x0de: case 0x0df: case 0x1d6: case 0x1d8:
            return &amd_f15_PMC50;
        default:
            return &amd_f15_PMC20;
        }
    }
    // Northbridge events are the uncore PMU's.
    return &emptyconstraint;
}

// Allocates before it is known whether another CPU of the node already has a structure. On a
// single-core processor the pointer stays null, which amd_has_nb reads as no northbridge.
int amd_pmu_cpu_prepare(int cpu)
{
    struct cpu_hw_events *cpuc = &per_cpu(cpu_hw_events, cpu);
    WARN_ON_ONCE(cpuc->amd_nb);
    if (boot_cpu_data.x86_max_cores < 2)
        return NOTIFY_OK;
    cpuc->amd_nb = amd_alloc_nb(cpu);
    return cpuc->amd_nb ? NOTIFY_OK : NOTIFY_BAD;
}

// Makes all CPUs of a node use one structure. The first CPU finds no match and gives its own the
// node's id, with a count of 1; the second finds that one, switches to it and raises the count to
// 2.
void amd_pmu_cpu_starting(int cpu)
{
    struct cpu_hw_events *cpuc = &per_cpu(cpu_hw_events, cpu);
    cpuc->perf_ctr_virt_mask = AMD64_EVENTSEL_HOSTONLY;
    if (boot_cpu_data.x86_max_cores < 2 || !cpuc->amd_nb)
        return;
    int nb_id = amd_get_nb_id(cpu);
    WARN_ON_ONCE(nb_id == BAD_APICID);
    int i;
    for_each_online_cpu(i) {
        struct amd_nb *nb = per_cpu(cpu_hw_events, i).amd_nb;
        if (WARN_ON_ONCE(!nb))
            continue;
        if (nb->nb_id == nb_id) {
            // The CPU's own allocation is now surplus; it is kept here for later release instead
            // of being freed at this point.
            cpuc->kfree_on_online = cpuc->amd_nb;
            cpuc->amd_nb = nb;
            break;
        }
    }
    cpuc->amd_nb->nb_id = nb_id;
    cpuc->amd_nb->refcnt++;
}

void amd_pmu_cpu_dead(int cpu)
{
    if (boot_cpu_data.x86_max_cores < 2)
        return;
    struct cpu_hw_events *cpuhw = &per_cpu(cpu_hw_events, cpu);
    if (struct amd_nb *nb = cpuhw->amd_nb) {
        // An id of -1 means the CPU was prepared but never started, so no reference was taken and
        // the structure is still private. Testing it first keeps the count from dropping below 0.
        if (nb->nb_id == -1 || --nb->refcnt == 0)
            kfree(nb);
        cpuhw->amd_nb = nullptr;
    }
}

// Sets the plain four-counter layout first, then lets the extension branch override the parts that
// differ, so that order matters. Returns -ENODEV for families below 6 and for an extension on any
// family but 0x15.
int amd_pmu_init(void)
{
    if (boot_cpu_data.x86 < 6)
        return -ENODEV;
    memset(&x86_pmu, 0, sizeof(x86_pmu));
    memset(event_offsets, 0, sizeof(event_offsets));
    memset(count_offsets, 0, sizeof(count_offsets));
    x86_pmu.name = "AMD";
    x86_pmu.handle_irq = x86_pmu_handle_irq;
    x86_pmu.disable_all = x86_pmu_disable_all;
    x86_pmu.enable_all = x86_pmu_enable_all;
    x86_pmu.enable = x86_pmu_enable_event;
    x86_pmu.disable = x86_pmu_disable_event;
    x86_pmu.hw_config = amd_pmu_hw_config;
    x86_pmu.schedule_events = x86_schedule_events;
    x86_pmu.eventsel = MSR_K7_EVNTSEL0;
    x86_pmu.perfctr = MSR_K7_PERFCTR0;
    x86_pmu.addr_offset = amd_pmu_addr_offset;
    x86_pmu.event_map = amd_pmu_event_map;
    x86_pmu.max_events = ARRAY_SIZE(amd_perfmon_event_map);
    x86_pmu.num_counters = AMD64_NUM_COUNTERS;
    x86_pmu.cntval_bits = 48;
    x86_pmu.cntval_mask = (1ULL << 48) - 1;
    x86_pmu.apic = 1;
    // Half the counter range: a 48-bit counter loaded with minus this period starts at 2^47 + 1,
    // with its top bit still set.
    x86_pmu.max_period = (1ULL << 47) - 1;
    x86_pmu.get_event_constraints = amd_get_event_constraints;
    x86_pmu.put_event_constraints = amd_put_event_constraints;
    x86_pmu.format_attrs = amd_format_attr;
    x86_pmu.events_sysfs_show = amd_event_sysfs_show;
    x86_pmu.cpu_prepare = amd_pmu_cpu_prepare;
    x86_pmu.cpu_starting = amd_pmu_cpu_starting;
    x86_pmu.cpu_dead = amd_pmu_cpu_dead;
    if (cpu_has(&boot_cpu_data, X86_FEATURE_PERFCTR_CORE)) {
        if (boot_cpu_data.x86 != 0x15) {
            pr_cont("core perfctr but no constraints; unknown hardware!\n");
            return -ENODEV;
        }
        pr_cont("Fam15h ");
        x86_pmu.get_event_constraints = amd_get_event_constraints_f15h;
        x86_pmu.eventsel = MSR_F15H_PERF_CTL;
        x86_pmu.perfctr = MSR_F15H_PERF_CTR;
        // amd_alloc_nb and the owner loops use this count as their bound, so it has to be final
        // before CPUs are prepared.
        x86_pmu.num_counters = AMD64_NUM_COUNTERS_CORE;
        pr_cont("core perfctr, ");
    }
    fill_amd_cache(hw_cache_event_ids);
    return 0;
}

// Changes only the CPU it runs on, so it must be called on each CPU concerned, without migrating
// midway.
void amd_pmu_enable_virt(void)
{
    struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
    cpuc->perf_ctr_virt_mask = 0;
    // The mask applies at the next enable.
    x86_pmu_disable_all();
    x86_pmu_enable_all(0);
}
EXPORT_SYMBOL_GPL(amd_pmu_enable_virt);

void amd_pmu_disable_virt(void)
{
    struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
    // Without virtualisation the guest-only/host-only bits must stay clear.
    cpuc->perf_ctr_virt_mask = AMD64_EVENTSEL_HOSTONLY;
    // Stopping and restarting the counters makes the restored mask take effect on events that are
    // already running.
    x86_pmu_disable_all();
    x86_pmu_enable_all(0);
}
EXPORT_SYMBOL_GPL(amd_pmu_disable_virt);

} // extern "C"
