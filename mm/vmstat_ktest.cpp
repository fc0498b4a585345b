// Zone counters with per-CPU deltas, thresholds, folding, event counters
// and the fragmentation index.
#include <tovra/ktest.h>
#include <tovra/kernel.h>
#include <tovra/string.h>
#include <tovra/cpumask.h>
#include <tovra/mmzone.h>
#include <tovra/vmstat.h>
#include <x86/page.h>
#include <x86/irqflags.h>
#include <tovra/timekeeping.h>
#include <tovra/ktest_threads.h>
#include <tovra/sched.h>
#include "page_alloc_report.h"

// Nothing else updates this counter yet.
static constexpr enum zone_stat_item ITEM = NR_DIRTIED;

static DEFINE_PER_CPU(struct per_cpu_pageset, ktest_vmstat_pageset);

namespace {

// A zone of its own with its own per-CPU set, and the global counter
// restored when done.
struct scratch_zone {
    struct zone z{};
    long global_before;
    explicit scratch_zone(int threshold)
    {
        z.pageset = &ktest_vmstat_pageset;
        unsigned int cpu;
        for_each_possible_cpu(cpu) {
            struct per_cpu_pageset *p = per_cpu_ptr(z.pageset, cpu);
            memset(p, 0, sizeof(*p));
            p->stat_threshold = (s8)threshold;
        }
        global_before = atomic_long_read(&vm_stat[ITEM]);
    }
    ~scratch_zone() { atomic_long_set(&vm_stat[ITEM], global_before); }
    long zone_value() const { return atomic_long_read(&z.vm_stat[ITEM]); }
    long global_delta() const { return atomic_long_read(&vm_stat[ITEM]) - global_before; }
    int diff() const { return this_cpu_read(z.pageset->vm_stat_diff[ITEM]); }
    void set_diff(int v) { this_cpu_write(z.pageset->vm_stat_diff[ITEM], (s8)v); }
};

enum class op { mod_raw, inc_raw, dec_raw, mod, inc, dec };

void apply(struct zone *z, op o, long delta)
{
    switch (o) {
    case op::mod_raw: __mod_zone_page_state(z, ITEM, delta); break;
    case op::inc_raw: __inc_zone_state(z, ITEM); break;
    case op::dec_raw: __dec_zone_state(z, ITEM); break;
    case op::mod: mod_zone_page_state(z, ITEM, delta); break;
    case op::inc: inc_zone_state(z, ITEM); break;
    case op::dec: dec_zone_state(z, ITEM); break;
    }
}

} // namespace

KTEST(vmstat, updates_fold_past_the_threshold)
{
    static const struct {
        const char *what;
        op o;
        int threshold, diff_before;
        long delta;
        long folded;        // into the zone and the global counter
        int diff_after;
    } cases[] = {
        { "boot sets fold every change", op::mod_raw, 0, 0, 5, 5, 0 },
        { "boot sets fold every increment", op::inc, 0, 0, 1, 1, 0 },
        { "boot sets fold every decrement", op::dec_raw, 0, 0, -1, -1, 0 },
        { "within the threshold stays per-CPU", op::mod_raw, 10, 3, 7, 0, 10 },
        { "past the threshold folds all", op::mod_raw, 10, 3, 8, 11, 0 },
        { "below minus the threshold folds all", op::mod, 10, -3, -8, -11, 0 },
        { "atomic change within", op::mod, 10, 0, -10, 0, -10 },
        // Increments overstep: threshold + 1 + threshold / 2 folded.
        { "increment oversteps", op::inc_raw, 10, 10, 1, 16, -5 },
        { "atomic increment oversteps", op::inc, 10, 10, 1, 16, -5 },
        { "decrement oversteps", op::dec_raw, 125, -125, -1, -188, 62 },
        { "atomic decrement oversteps", op::dec, 10, -10, -1, -16, 5 },
        { "atomic decrement within", op::dec, 10, -9, -1, 0, -10 },
        // Above a lowered threshold (kswapd's pressure one) the non-atomic
        // steps fold only past it in their own direction; the atomic forms
        // fold whichever way the delta lies beyond it.
        { "decrement above a lowered threshold", op::dec_raw, 2, 5, -1, 0, 4 },
        { "increment below a lowered threshold", op::inc_raw, 2, -5, 1, 0, -4 },
        { "atomic decrement above a lowered threshold", op::dec, 2, 5, -1, 3, 1 },
    };
    for (const auto &c : cases) {
        scratch_zone s(c.threshold);
        s.set_diff(c.diff_before);
        apply(&s.z, c.o, c.delta);
        KEXPECT_EQ(s.zone_value(), c.folded, "%s", c.what);
        KEXPECT_EQ(s.global_delta(), c.folded, "%s", c.what);
        KEXPECT_EQ(s.diff(), c.diff_after, "%s", c.what);
        // Folded plus pending is always the sum of the changes.
        KEXPECT_EQ(s.zone_value() + s.diff(), c.diff_before + c.delta, "%s", c.what);
        // Reads clamp a negative fold at 0.
        if (c.folded < 0)
            KEXPECT_EQ(zone_page_state(&s.z, ITEM), 0ul, "%s", c.what);
    }
}

KTEST(vmstat, page_forms_and_drain_reach_the_counters)
{
    scratch_zone s(0);
    drain_zonestat(&s.z, per_cpu_ptr(s.z.pageset, 0));
    s.set_diff(7);
    drain_zonestat(&s.z, this_cpu_ptr(s.z.pageset));
    KEXPECT_EQ(s.diff(), 0);
    KEXPECT_EQ(s.zone_value(), 7);
    KEXPECT_EQ(s.global_delta(), 7);
}

KTEST(vmstat, refresh_folds_this_cpus_deltas)
{
    struct zone *zone = &NODE_DATA(0)->node_zones[ZONE_NORMAL];
    KASSERT(populated_zone(zone));
    long zone_before = atomic_long_read(&zone->vm_stat[ITEM]);
    long global_before = atomic_long_read(&vm_stat[ITEM]);
    s8 saved = this_cpu_read(zone->pageset->stat_threshold);
    this_cpu_write(zone->pageset->stat_threshold, (s8)20);

    // Preemption off where this CPU's vmstat work could fold the same
    // deltas meanwhile (the forms with "__" and the dead-CPU fold are not
    // made for a live CPU's concurrent refresh).
    preempt_disable();
    __mod_zone_page_state(zone, ITEM, 9);
    long zone_now = atomic_long_read(&zone->vm_stat[ITEM]);
    long snapshot = (long)zone_page_state_snapshot(zone, ITEM);
    preempt_enable();
    KEXPECT_EQ(zone_now, zone_before, "still per-CPU");
    KEXPECT_EQ(snapshot, zone_before + 9);
    refresh_cpu_vm_stats();
    KEXPECT_EQ(this_cpu_read(zone->pageset->vm_stat_diff[ITEM]), 0);
    KEXPECT_EQ(atomic_long_read(&zone->vm_stat[ITEM]), zone_before + 9);
    KEXPECT_EQ(atomic_long_read(&vm_stat[ITEM]), global_before + 9);

    // A dead CPU's deltas fold the same way; here the boot CPU stands in.
    preempt_disable();
    __mod_zone_page_state(zone, ITEM, -9);
    cpu_vm_stats_fold(smp_processor_id());
    preempt_enable();
    KEXPECT_EQ(atomic_long_read(&zone->vm_stat[ITEM]), zone_before);
    KEXPECT_EQ(atomic_long_read(&vm_stat[ITEM]), global_before);
    this_cpu_write(zone->pageset->stat_threshold, saved);
}

KTEST(vmstat, thresholds_grow_with_cpus_and_memory)
{
    const struct { unsigned long mb; int one_cpu, four_cpus; } cases[] = {
        { 64, 2, 6 }, { 128, 4, 12 }, { 1024, 10, 30 }, { 1u << 20, 30, 90 },
    };
    unsigned int online = num_online_cpus();
    static struct zone z;
    for (auto c : cases) {
        z.managed_pages = c.mb << (20 - PAGE_SHIFT);
        if (online == 1)
            KEXPECT_EQ(calculate_normal_threshold(&z), c.one_cpu, "%lu MB", c.mb);
        else if (online == 4)
            KEXPECT_EQ(calculate_normal_threshold(&z), c.four_cpus, "%lu MB", c.mb);
    }
    z.managed_pages = ~0UL >> 1;
    KEXPECT(calculate_normal_threshold(&z) <= 125);

    z.watermark[WMARK_MIN] = 100;
    z.watermark[WMARK_LOW] = 100;
    KEXPECT_EQ(calculate_pressure_threshold(&z), 1, "at least 1");
    z.watermark[WMARK_LOW] = 100 + 1000 * online;
    KEXPECT_EQ(calculate_pressure_threshold(&z), 125, "at most 125");
    z.watermark[WMARK_LOW] = 100 + 40 * online;
    KEXPECT_EQ(calculate_pressure_threshold(&z), 40);
}

KTEST(vmstat, events_count_per_cpu_and_sum)
{
    unsigned long before[NR_VM_EVENT_ITEMS], after[NR_VM_EVENT_ITEMS];
    all_vm_events(before);
    count_vm_event(PGFAULT);
    count_vm_events(PGMAJFAULT, 5);
    __count_vm_events(UNEVICTABLE_PGSTRANDED, 2);
    struct zone *zone = &NODE_DATA(0)->node_zones[ZONE_HIGHMEM];
    __count_zone_vm_events(PGREFILL, zone, 3);
    all_vm_events(after);
    for (int i = 0; i < NR_VM_EVENT_ITEMS; i++) {
        unsigned long want = i == PGFAULT ? 1 : i == PGMAJFAULT ? 5 :
                             i == UNEVICTABLE_PGSTRANDED ? 2 : i == PGREFILL_HIGH ? 3 : 0;
        // Other code may count page allocations and frees meanwhile.
        if (i >= PGALLOC_DMA && i <= PGFREE)
            continue;
        KEXPECT_EQ(after[i] - before[i], want, "%s", vmstat_text[NR_VM_ZONE_STAT_ITEMS + 2 + i]);
    }
    KEXPECT(!strcmp(vmstat_text[NR_VM_ZONE_STAT_ITEMS + 2 + PGREFILL_HIGH], "pgrefill_high"));
    KEXPECT(!strcmp(vmstat_text[NR_VMSTAT_ITEMS - 1], "unevictable_pgs_stranded"));
}

// Each index with the text the debugfs file shows for it.
KTEST(vmstat, fragmentation_index)
{
    static struct zone z;
    const struct {
        const char *what;
        unsigned long nr_free[MAX_ORDER];
        unsigned int order;
        int index;
        const char *text;
    } cases[] = {
        { "nothing free", {}, 3, 0, "0.000" },
        { "a suitable block exists", { 100 }, 0, -1000, "-1.000" },
        { "only single pages, order 10", { 100 }, 10, 990, "0.990" },
        { "only single pages, order 1", { 100 }, 1, 490, "0.490" },
        { "one big block serves every order", { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 }, 10, -1000,
          "-1.000" },
        // Few blocks holding little memory: mostly lack of memory.
        { "two order-2 blocks for order 4", { 0, 0, 2 }, 4, 250, "0.250" },
        // A lone block of half the size: below 0 without a suitable block.
        { "one order-2 block for order 3", { 0, 0, 1 }, 3, -500, "-0.500" },
        { "one order-9 block for order 10", { 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 }, 10, -500, "-0.500" },
        { "one single page and one order-2 block for order 3", { 1, 0, 1 }, 3, 188, "0.188" },
    };
    for (auto &c : cases) {
        for (int o = 0; o < MAX_ORDER; o++)
            z.free_area[o].nr_free = c.nr_free[o];
        int index = fragmentation_index(&z, c.order);
        KEXPECT_EQ(index, c.index, "%s", c.what);
        char text[16];
        page_report_detail::frag_index_text(text, sizeof(text), index);
        KEXPECT(!strcmp(text, c.text), "%s: \"%s\", not \"%s\"", c.what, text, c.text);
    }
    // The whole range of the files, across the sign and the thousands.
    const struct {
        int index;
        const char *text;
    } texts[] = {
        { -1000, "-1.000" }, { -999, "-0.999" }, { -1, "-0.001" }, { 0, "0.000" },
        { 1, "0.001" },      { 999, "0.999" },   { 1000, "1.000" },
    };
    for (auto &t : texts) {
        char text[16];
        page_report_detail::frag_index_text(text, sizeof(text), t.index);
        KEXPECT(!strcmp(text, t.text), "%d: \"%s\", not \"%s\"", t.index, text, t.text);
    }
}

// Every populated zone has its own per-CPU sets, one per possible CPU, and
// start-up gave every online CPU's set the zone's normal threshold.
KTEST(vmstat, zones_have_their_own_sets_and_thresholds)
{
    struct zone *zone;
    for_each_populated_zone(zone) {
        KEXPECT(zone->pageset != &boot_pageset, "zone %s", zone->name);
        unsigned int cpu, other;
        for_each_possible_cpu(cpu) {
            struct per_cpu_pageset *p = per_cpu_ptr(zone->pageset, cpu);
            KEXPECT(p != per_cpu_ptr(&boot_pageset, cpu), "zone %s cpu %u", zone->name, cpu);
            int batch = zone_batchsize(zone);
            KEXPECT(p->pcp.batch == max(batch, 1) && p->pcp.high == 6 * batch, "zone %s cpu %u",
                    zone->name, cpu);
            for_each_possible_cpu(other)
                if (other < cpu)
                    KEXPECT(p != per_cpu_ptr(zone->pageset, other), "zone %s cpus %u %u",
                            zone->name, other, cpu);
        }
        int want = calculate_normal_threshold(zone);
        KEXPECT(want > 0);
        for_each_online_cpu(cpu)
            KEXPECT_EQ(per_cpu_ptr(zone->pageset, cpu)->stat_threshold, want, "zone %s cpu %u",
                       zone->name, cpu);
    }
}

// The start-up form sets what the full refresh sets on the thresholds and
// leaves the drift marks, which need the watermarks, alone.
KTEST(vmstat, start_up_thresholds_leave_the_drift_marks)
{
    constexpr unsigned long sentinel = 0x5a5a5;
    unsigned long marks[MAX_NR_ZONES] = {};
    struct zone *zone;
    for_each_populated_zone(zone) {
        marks[zone_idx(zone)] = zone->percpu_drift_mark;
        zone->percpu_drift_mark = sentinel;
        unsigned int cpu;
        for_each_online_cpu(cpu)
            per_cpu_ptr(zone->pageset, cpu)->stat_threshold = 0;
    }
    setup_zone_stat_thresholds();
    for_each_populated_zone(zone) {
        KEXPECT_EQ(zone->percpu_drift_mark, sentinel, "zone %s", zone->name);
        zone->percpu_drift_mark = marks[zone_idx(zone)];
        unsigned int cpu;
        for_each_online_cpu(cpu)
            KEXPECT_EQ(per_cpu_ptr(zone->pageset, cpu)->stat_threshold,
                       calculate_normal_threshold(zone), "zone %s cpu %u", zone->name, cpu);
    }
    refresh_zone_stat_thresholds();
}

// Page frees count "pgfree" per page, allocations "pgalloc" of their zone.
// Counted on this CPU with interrupts off, so no other task or callback
// frees pages inside a window (without sleeping: the flags' zones stay).
KTEST(vmstat, page_allocator_counts_its_events)
{
    const struct { gfp_t gfp; unsigned int order; } cases[] = {
        { GFP_KERNEL, 0 }, { GFP_KERNEL, 3 }, { GFP_DMA, 1 }, { GFP_HIGHUSER_MOVABLE, 0 },
    };
    for (auto c : cases) {
        unsigned long before[NR_VM_EVENT_ITEMS], mid[NR_VM_EVENT_ITEMS], after[NR_VM_EVENT_ITEMS];
        struct page *page;
        {
            irq_guard g;
            struct vm_event_state *ev = this_cpu_ptr(&vm_event_states);
            memcpy(before, ev->event, sizeof(before));
            page = alloc_pages(c.gfp & ~__GFP_WAIT, c.order);
            memcpy(mid, ev->event, sizeof(mid));
            if (page)
                __free_pages(page, c.order);
            memcpy(after, ev->event, sizeof(after));
        }
        KASSERT(page, "gfp %#x order %u", c.gfp, c.order);
        unsigned long n = 1UL << c.order;
        int item = PGALLOC_DMA + (int)page_zonenum(page);
        for (int i = PGALLOC_DMA; i <= PGALLOC_MOVABLE; i++)
            KEXPECT_EQ(mid[i] - before[i], i == item ? n : 0, "gfp %#x order %u %s", c.gfp,
                       c.order, vmstat_text[NR_VM_ZONE_STAT_ITEMS + 2 + i]);
        KEXPECT_EQ(mid[PGFREE] - before[PGFREE], 0UL);
        KEXPECT_EQ(after[PGFREE] - mid[PGFREE], n, "gfp %#x order %u", c.gfp, c.order);
    }
}

// Resetting a zone's sets folds every CPU's deltas into the counters and
// leaves the zone on the boot set.
KTEST(vmstat, zone_pcp_reset_folds_the_deltas)
{
    static struct zone z;
    memset(&z, 0, sizeof(z));
    z.pageset = alloc_percpu(struct per_cpu_pageset);
    KASSERT(z.pageset);
    long global_before = atomic_long_read(&vm_stat[ITEM]);
    long sum = 0;
    unsigned int cpu;
    for_each_online_cpu(cpu) {
        per_cpu_ptr(z.pageset, cpu)->stat_threshold = 100;
        per_cpu_ptr(z.pageset, cpu)->vm_stat_diff[ITEM] = (s8)(cpu + 5);
        sum += cpu + 5;
    }
    zone_pcp_reset(&z);
    KEXPECT(z.pageset == &boot_pageset);
    KEXPECT_EQ(atomic_long_read(&z.vm_stat[ITEM]), sum);
    KEXPECT_EQ(atomic_long_read(&vm_stat[ITEM]) - global_before, sum);
    atomic_long_set(&vm_stat[ITEM], global_before);
}

namespace {

// Two fair threads on one CPU add to the scratch counter in turn, each until
// the CPU has passed between them often enough (a time slice ends inside an
// update now and then).
struct turn_taker {
    struct zone *z;
    volatile int *last;
    volatile long *switches;
    int me;
    long added;
};

int take_turns(void *data)
{
    auto *t = static_cast<turn_taker *>(data);
    u64 end = ktime_get().tv64 + 60ULL * NSEC_PER_SEC;
    while (READ_ONCE(*t->switches) < 400 && (u64)ktime_get().tv64 < end) {
        __mod_zone_page_state(t->z, ITEM, 1);
        t->added++;
        if (READ_ONCE(*t->last) != t->me) {
            WRITE_ONCE(*t->last, t->me);
            WRITE_ONCE(*t->switches, *t->switches + 1);
        }
    }
    return locking_ktest::wait_for_stop();
}

} // namespace

// The "__" forms run under locks that sleep and so stay preemptible: a task
// preempted inside its update by another one on the same CPU must not write
// back a stale delta over the other's change (lost counts made NR_FREE_PAGES
// disagree with the free lists).
KTEST(vmstat, updates_from_tasks_preempting_each_other_all_count)
{
    scratch_zone s(125);
    volatile int last = -1;
    volatile long switches = 0;
    turn_taker t[2] = { { &s.z, &last, &switches, 0, 0 }, { &s.z, &last, &switches, 1, 0 } };
    struct task_struct *task[2];
    const int cpu = raw_smp_processor_id();
    for (int i = 0; i < 2; i++) {
        task[i] = kthread_create(take_turns, &t[i], "vmstat-turn/%d", i);
        KASSERT(!IS_ERR(task[i]));
        get_task_struct(task[i]);
        kthread_bind(task[i], cpu);
    }
    for (auto *k : task)
        wake_up_process(k);
    u64 end = ktime_get().tv64 + 90ULL * NSEC_PER_SEC;
    while (READ_ONCE(switches) < 400 && (u64)ktime_get().tv64 < end)
        msleep(10);
    for (auto *k : task) {
        kthread_stop(k);
        put_task_struct(k);
    }
    long total = s.zone_value();
    unsigned int c;
    for_each_possible_cpu(c)
        total += per_cpu_ptr(s.z.pageset, c)->vm_stat_diff[ITEM];
    KEXPECT(switches >= 400, "the CPU passed between the threads %ld times", switches);
    KEXPECT_EQ(total, t[0].added + t[1].added, "%ld counted of %ld + %ld", total, t[0].added, t[1].added);
}
