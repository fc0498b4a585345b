#pragma once
// VM statistics. Zone counters are page counts per zone with a global sum;
// each CPU keeps small signed deltas per zone and folds them in when they
// pass its threshold, so a folded value may lag by online CPUs x threshold
// and may be transiently negative (readers clamp at 0). Event counters are
// plain per-CPU counts summed when read.
#include <tovra/mmzone.h>
#include <tovra/cpumask.h>
#include <tovra/percpu.h>

#define FOR_ALL_ZONES(x) x##_DMA, x##_NORMAL, x##_HIGH, x##_MOVABLE

enum vm_event_item {
    PGPGIN,
    PGPGOUT,
    PSWPIN,
    PSWPOUT,
    FOR_ALL_ZONES(PGALLOC),
    PGFREE,
    PGACTIVATE,
    PGDEACTIVATE,
    PGFAULT,
    PGMAJFAULT,
    FOR_ALL_ZONES(PGREFILL),
    FOR_ALL_ZONES(PGSTEAL_KSWAPD),
    FOR_ALL_ZONES(PGSTEAL_DIRECT),
    FOR_ALL_ZONES(PGSCAN_KSWAPD),
    FOR_ALL_ZONES(PGSCAN_DIRECT),
    PGSCAN_DIRECT_THROTTLE,
    PGINODESTEAL,
    SLABS_SCANNED,
    KSWAPD_INODESTEAL,
    KSWAPD_LOW_WMARK_HIT_QUICKLY,
    KSWAPD_HIGH_WMARK_HIT_QUICKLY,
    PAGEOUTRUN,
    ALLOCSTALL,
    PGROTATED,
    PGMIGRATE_SUCCESS,
    PGMIGRATE_FAIL,
    COMPACTMIGRATE_SCANNED,
    COMPACTFREE_SCANNED,
    COMPACTISOLATED,
    COMPACTSTALL,
    COMPACTFAIL,
    COMPACTSUCCESS,
    HTLB_BUDDY_PGALLOC,
    HTLB_BUDDY_PGALLOC_FAIL,
    UNEVICTABLE_PGCULLED,
    UNEVICTABLE_PGSCANNED,
    UNEVICTABLE_PGRESCUED,
    UNEVICTABLE_PGMLOCKED,
    UNEVICTABLE_PGMUNLOCKED,
    UNEVICTABLE_PGCLEARED,
    UNEVICTABLE_PGSTRANDED,
    NR_VM_EVENT_ITEMS,
};
static_assert(PGSCAN_DIRECT_THROTTLE == 33 && COMPACTMIGRATE_SCANNED == 44 &&
              NR_VM_EVENT_ITEMS == 59);

// Zone counters, then the two dirty limits, then the events.
#define NR_VMSTAT_ITEMS (NR_VM_ZONE_STAT_ITEMS + 2 + NR_VM_EVENT_ITEMS)

struct vm_event_state {
    unsigned long event[NR_VM_EVENT_ITEMS];
};

// Fragmentation measures of one zone for a request order.
struct contig_page_info {
    unsigned long free_pages;
    unsigned long free_blocks_total;
    unsigned long free_blocks_suitable;
};

extern "C" {
DECLARE_PER_CPU(struct vm_event_state, vm_event_states);
extern int sysctl_stat_interval;
extern const char *const vmstat_text[NR_VMSTAT_ITEMS];

// Sums every online CPU's events into ret[NR_VM_EVENT_ITEMS].
void all_vm_events(unsigned long *ret);
// Adds a dead CPU's events to this CPU's and clears them.
void vm_events_fold_cpu(int cpu);

// For callers that keep the task on its CPU and exclude interrupt-time
// updaters of the same counter (zone lock, pa_lock or similar).
void __mod_zone_page_state(struct zone *zone, enum zone_stat_item item, long delta);
void __inc_zone_state(struct zone *zone, enum zone_stat_item item);
void __dec_zone_state(struct zone *zone, enum zone_stat_item item);
void __inc_zone_page_state(struct page *page, enum zone_stat_item item);
void __dec_zone_page_state(struct page *page, enum zone_stat_item item);
// Safe in any context: a compare-and-exchange on this CPU's delta.
void mod_zone_page_state(struct zone *zone, enum zone_stat_item item, long delta);
void inc_zone_state(struct zone *zone, enum zone_stat_item item);
void dec_zone_state(struct zone *zone, enum zone_stat_item item);
void inc_zone_page_state(struct page *page, enum zone_stat_item item);
void dec_zone_page_state(struct page *page, enum zone_stat_item item);

// Folds this CPU's deltas into the zones and the global counters.
void refresh_cpu_vm_stats(void);
// Folds a CPU that stopped.
void cpu_vm_stats_fold(int cpu);
void drain_zonestat(struct zone *zone, struct per_cpu_pageset *pset);

int calculate_normal_threshold(struct zone *zone);
int calculate_pressure_threshold(struct zone *zone);
void refresh_zone_stat_thresholds(void);
// The online CPUs' normal thresholds without the drift marks (start-up,
// before the watermarks exist).
void setup_zone_stat_thresholds(void);
void set_pgdat_percpu_threshold(pg_data_t *pgdat, int (*calculate_pressure)(struct zone *));

void fill_contig_page_info(struct zone *zone, unsigned int suitable_order,
                           struct contig_page_info *info);
// -1000 when a block of the order is free; 0..1000 otherwise, higher when
// failure would be due to fragmentation rather than lack of memory.
int fragmentation_index(struct zone *zone, unsigned int order);
}

static inline void zone_page_state_add(long x, struct zone *zone, enum zone_stat_item item)
{
    atomic_long_add(x, &zone->vm_stat[item]);
    atomic_long_add(x, &vm_stat[item]);
}

extern "C" {
// mod_zone_state_safe's update when the delta may pass the threshold: the
// byte and the fold into the zone and global counters. Arguments in
// registers: the fast paths' calls stay short.
__attribute__((regparm(3))) void mod_zone_state_fold(struct zone *zone,
                                                     enum zone_stat_item item, long delta,
                                                     int overstep_mode);
}

// The body of every zone counter update (inc and dec: overstep_mode 1 and
// -1; 0 folds the whole delta), inline for the fast paths. The delta byte
// changes by compare-and-exchange on this CPU, so an interrupt or a
// preempting task that updates the same counter in between only makes it
// retry. The "__" forms use it too: the locks they run under sleep, so
// their callers stay preemptible, and a plain read-modify-write preempted
// by another updater on the CPU (or by the fold) lost or doubled counts.
static __always_inline void mod_zone_state_safe(struct zone *zone, enum zone_stat_item item,
                                                long delta, int overstep_mode)
{
    struct per_cpu_pageset *pcp = zone->pageset;
    s8 *p = &pcp->vm_stat_diff[item];
    long t = this_cpu_read(pcp->stat_threshold);
    if (__builtin_constant_p(delta) && (delta == 1 || delta == -1)) {
        // A step of one goes in with one exchange-and-add; past the
        // threshold (at most 125, so the byte still holds the sum) the fold
        // takes the byte as it is then.
        long n = this_cpu_add_return(*p, (s8)delta);
        if (unlikely((unsigned long)(n + t) > 2 * (unsigned long)t))
            mod_zone_state_fold(zone, item, 0, overstep_mode);
        return;
    }
    s8 o = this_cpu_read(*p);
    for (;;) {
        long n = delta + o;
        // |n| > t in one comparison; thresholds are never negative. The
        // fold is out of line.
        if (unlikely((unsigned long)(n + t) > 2 * (unsigned long)t)) {
            mod_zone_state_fold(zone, item, delta, overstep_mode);
            return;
        }
        if (likely(this_cpu_try_cmpxchg(*p, &o, (s8)n)))
            return;
    }
}

// The step of __inc_zone_state (+1) and __dec_zone_state (-1): only passing
// the threshold in the step's direction folds, with the overstep. One
// exchange-and-add on the byte, safe against an updater in between as
// mod_zone_state_safe is.
static __always_inline void step_zone_state(struct zone *zone, enum zone_stat_item item,
                                            int step)
{
    struct per_cpu_pageset *pcp = zone->pageset;
    long t = this_cpu_read(pcp->stat_threshold);
    long n = this_cpu_add_return(pcp->vm_stat_diff[item], (s8)step);
    if (unlikely(step > 0 ? n > t : n + t < 0))
        mod_zone_state_fold(zone, item, 0, step);
}

static inline unsigned long global_page_state(enum zone_stat_item item)
{
    long x = atomic_long_read(&vm_stat[item]);
    return x < 0 ? 0 : (unsigned long)x;
}

static inline unsigned long zone_page_state(const struct zone *zone, enum zone_stat_item item)
{
    long x = atomic_long_read(&zone->vm_stat[item]);
    return x < 0 ? 0 : (unsigned long)x;
}

// The value with every online CPU's unfolded delta: for decisions near the
// watermarks.
static inline unsigned long zone_page_state_snapshot(const struct zone *zone,
                                                     enum zone_stat_item item)
{
    // A fold on this CPU between the two reads would move a difference out
    // of sight of both: no preemption in between.
    preempt_disable();
    long x = atomic_long_read(&zone->vm_stat[item]);
    unsigned int cpu;
    for_each_online_cpu(cpu)
        x += per_cpu_ptr(zone->pageset, cpu)->vm_stat_diff[item];
    preempt_enable();
    return x < 0 ? 0 : (unsigned long)x;
}

static inline void __count_vm_event(enum vm_event_item item)
{
    raw_cpu_inc(vm_event_states.event[item]);
}
static inline void count_vm_event(enum vm_event_item item)
{
    this_cpu_inc(vm_event_states.event[item]);
}
static inline void __count_vm_events(enum vm_event_item item, long delta)
{
    raw_cpu_add(vm_event_states.event[item], delta);
}
static inline void count_vm_events(enum vm_event_item item, long delta)
{
    this_cpu_add(vm_event_states.event[item], delta);
}
// The per-zone event of a zone: item##_NORMAL stands for the group.
#define __count_zone_vm_events(item, zone, delta) \
    __count_vm_events(                                                          \
        (enum vm_event_item)((int)item##_NORMAL - (int)ZONE_NORMAL + zone_idx(zone)), (delta))
