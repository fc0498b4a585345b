// VM statistics: per-CPU deltas of the zone counters with thresholds, their
// folding, and the event counters.
#include <tovra/cpu.h>
#include <tovra/workqueue.h>
#include <tovra/timer.h>
#include <tovra/kernel.h>
#include <tovra/string.h>
#include <tovra/init.h>
#include <tovra/export.h>
#include <tovra/bitops.h>
#include <tovra/cpumask.h>
#include <tovra/mm.h>
#include <tovra/mmzone.h>
#include <tovra/vmstat.h>
#include <tovra/sched.h>
#include <tovra/percpu.h>
#include <tovra/math64.h>

extern "C" {
DEFINE_PER_CPU(struct vm_event_state, vm_event_states);
EXPORT_PER_CPU_SYMBOL(vm_event_states);
// Jiffies between folds of each CPU's deltas.
int sysctl_stat_interval __read_mostly = 250;

const char *const vmstat_text[NR_VMSTAT_ITEMS] = {
    "nr_free_pages", "nr_alloc_batch", "nr_inactive_anon", "nr_active_anon",
    "nr_inactive_file", "nr_active_file", "nr_unevictable", "nr_mlock", "nr_anon_pages",
    "nr_mapped", "nr_file_pages", "nr_dirty", "nr_writeback", "nr_slab_reclaimable",
    "nr_slab_unreclaimable", "nr_page_table_pages", "nr_kernel_stack", "nr_unstable",
    "nr_bounce", "nr_vmscan_write", "nr_vmscan_immediate_reclaim", "nr_writeback_temp",
    "nr_isolated_anon", "nr_isolated_file", "nr_shmem", "nr_dirtied", "nr_written",
    "nr_anon_transparent_hugepages", "nr_free_cma",
    "nr_dirty_threshold", "nr_dirty_background_threshold",
    "pgpgin", "pgpgout", "pswpin", "pswpout",
    "pgalloc_dma", "pgalloc_normal", "pgalloc_high", "pgalloc_movable",
    "pgfree", "pgactivate", "pgdeactivate", "pgfault", "pgmajfault",
    "pgrefill_dma", "pgrefill_normal", "pgrefill_high", "pgrefill_movable",
    "pgsteal_kswapd_dma", "pgsteal_kswapd_normal", "pgsteal_kswapd_high", "pgsteal_kswapd_movable",
    "pgsteal_direct_dma", "pgsteal_direct_normal", "pgsteal_direct_high", "pgsteal_direct_movable",
    "pgscan_kswapd_dma", "pgscan_kswapd_normal", "pgscan_kswapd_high", "pgscan_kswapd_movable",
    "pgscan_direct_dma", "pgscan_direct_normal", "pgscan_direct_high", "pgscan_direct_movable",
    "pgscan_direct_throttle", "pginodesteal", "slabs_scanned", "kswapd_inodesteal",
    "kswapd_low_wmark_hit_quickly", "kswapd_high_wmark_hit_quickly", "pageoutrun", "allocstall",
    "pgrotated", "pgmigrate_success", "pgmigrate_fail",
    "compact_migrate_scanned", "compact_free_scanned", "compact_isolated", "compact_stall",
    "compact_fail", "compact_success", "htlb_buddy_alloc_success", "htlb_buddy_alloc_fail",
    "unevictable_pgs_culled", "unevictable_pgs_scanned", "unevictable_pgs_rescued",
    "unevictable_pgs_mlocked", "unevictable_pgs_munlocked", "unevictable_pgs_cleared",
    "unevictable_pgs_stranded",
};
}
static_assert(NR_VMSTAT_ITEMS == 90);

// Counters: the updates.

extern "C" __attribute__((regparm(3))) void mod_zone_state_fold(struct zone *zone,
                                                                enum zone_stat_item item,
                                                                long delta, int overstep_mode)
{
    struct per_cpu_pageset *pcp = zone->pageset;
    s8 *p = &pcp->vm_stat_diff[item];
    s8 o = this_cpu_read(*p);
    long n, z;
    do {
        z = 0;
        long t = this_cpu_read(pcp->stat_threshold);
        n = delta + o;
        if ((unsigned long)(n + t) > 2 * (unsigned long)t) {
            long os = overstep_mode * (t >> 1);
            z = n + os;
            n = -os;
        }
    } while (!this_cpu_try_cmpxchg(*p, &o, (s8)n));
    if (z)
        zone_page_state_add(z, zone, item);
}

extern "C" void __mod_zone_page_state(struct zone *zone, enum zone_stat_item item, long delta)
{
    mod_zone_state_safe(zone, item, delta, 0);
}
EXPORT_SYMBOL(__mod_zone_page_state);

// Passing the threshold folds a little extra (half the threshold), which
// leaves room for more changes in the same direction before the next fold.
extern "C" void __inc_zone_state(struct zone *zone, enum zone_stat_item item)
{
    step_zone_state(zone, item, 1);
}

extern "C" void __dec_zone_state(struct zone *zone, enum zone_stat_item item)
{
    step_zone_state(zone, item, -1);
}

extern "C" void __inc_zone_page_state(struct page *page, enum zone_stat_item item)
{
    __inc_zone_state(page_zone(page), item);
}
EXPORT_SYMBOL(__inc_zone_page_state);

extern "C" void __dec_zone_page_state(struct page *page, enum zone_stat_item item)
{
    __dec_zone_state(page_zone(page), item);
}
EXPORT_SYMBOL(__dec_zone_page_state);

static __always_inline void mod_state(struct zone *zone, enum zone_stat_item item, long delta,
                                      int overstep_mode)
{
    mod_zone_state_safe(zone, item, delta, overstep_mode);
}

extern "C" void mod_zone_page_state(struct zone *zone, enum zone_stat_item item, long delta)
{
    mod_state(zone, item, delta, 0);
}
EXPORT_SYMBOL(mod_zone_page_state);

extern "C" void inc_zone_state(struct zone *zone, enum zone_stat_item item)
{
    mod_state(zone, item, 1, 1);
}

extern "C" void dec_zone_state(struct zone *zone, enum zone_stat_item item)
{
    mod_state(zone, item, -1, -1);
}

extern "C" void inc_zone_page_state(struct page *page, enum zone_stat_item item)
{
    mod_state(page_zone(page), item, 1, 1);
}
EXPORT_SYMBOL(inc_zone_page_state);

extern "C" void dec_zone_page_state(struct page *page, enum zone_stat_item item)
{
    mod_state(page_zone(page), item, -1, -1);
}
EXPORT_SYMBOL(dec_zone_page_state);

// Counters: folding.

static void fold_diff(const long *diff)
{
    for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
        if (diff[i])
            atomic_long_add(diff[i], &vm_stat[i]);
}

extern "C" void refresh_cpu_vm_stats(void)
{
    long global_diff[NR_VM_ZONE_STAT_ITEMS] = {};
    struct zone *zone;
    for_each_populated_zone(zone) {
        struct per_cpu_pageset *p = zone->pageset;
        // No preemption between an exchange and its add: a fold stopped
        // there hides its delta from every reader until it runs again (a
        // check of the free lists against NR_FREE_PAGES under the zone
        // lock can find the free count short by such a delta).
        preempt_disable();
        for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++) {
            long v = this_cpu_xchg(p->vm_stat_diff[i], (s8)0);
            if (v) {
                atomic_long_add(v, &zone->vm_stat[i]);
                global_diff[i] += v;
            }
        }
        preempt_enable();
        cond_resched();
    }
    fold_diff(global_diff);
}

extern "C" void cpu_vm_stats_fold(int cpu)
{
    long global_diff[NR_VM_ZONE_STAT_ITEMS] = {};
    struct zone *zone;
    for_each_populated_zone(zone) {
        struct per_cpu_pageset *p = per_cpu_ptr(zone->pageset, cpu);
        for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++) {
            if (p->vm_stat_diff[i]) {
                long v = p->vm_stat_diff[i];
                p->vm_stat_diff[i] = 0;
                atomic_long_add(v, &zone->vm_stat[i]);
                global_diff[i] += v;
            }
        }
    }
    fold_diff(global_diff);
}

extern "C" void drain_zonestat(struct zone *zone, struct per_cpu_pageset *pset)
{
    for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++) {
        if (pset->vm_stat_diff[i]) {
            long v = pset->vm_stat_diff[i];
            pset->vm_stat_diff[i] = 0;
            zone_page_state_add(v, zone, (enum zone_stat_item)i);
        }
    }
}

// Counters: thresholds.

// Larger with more CPUs and more memory, so folding stays rare on big
// systems; at most 125 so a delta always fits its byte.
extern "C" int calculate_normal_threshold(struct zone *zone)
{
    int mem = (int)(zone->managed_pages >> (27 - PAGE_SHIFT));
    int threshold = 2 * fls((int)num_online_cpus()) * (1 + fls(mem));
    return min(125, threshold);
}

// Small enough that the drift of all CPUs stays inside the gap between the
// low and min watermarks.
extern "C" int calculate_pressure_threshold(struct zone *zone)
{
    int watermark_distance = (int)(low_wmark_pages(zone) - min_wmark_pages(zone));
    int threshold = max(1, watermark_distance / (int)num_online_cpus());
    return min(125, threshold);
}

// The normal threshold for every online CPU of the zone; the boot set,
// shared by all zones, keeps threshold 0 (false).
static bool set_normal_thresholds(struct zone *zone, int *threshold)
{
    if (zone->pageset == &boot_pageset)
        return false;
    *threshold = calculate_normal_threshold(zone);
    unsigned int cpu;
    for_each_online_cpu(cpu)
        per_cpu_ptr(zone->pageset, cpu)->stat_threshold = (s8)*threshold;
    return true;
}

// Once the zones have their own per-CPU sets, so that start-up's counter
// updates do not all fold at once: the thresholds alone, the drift marks
// come with the watermarks (refresh_zone_stat_thresholds).
extern "C" void setup_zone_stat_thresholds(void)
{
    struct zone *zone;
    int threshold;
    for_each_populated_zone(zone)
        set_normal_thresholds(zone, &threshold);
}

extern "C" void refresh_zone_stat_thresholds(void)
{
    struct zone *zone;
    for_each_populated_zone(zone) {
        int threshold;
        if (!set_normal_thresholds(zone, &threshold))
            continue;
        // When the drift could hide a breach of the min watermark, reads
        // near the watermarks add the deltas in.
        unsigned long tolerate_drift = low_wmark_pages(zone) - min_wmark_pages(zone);
        unsigned long max_drift = num_online_cpus() * (unsigned long)threshold;
        if (max_drift > tolerate_drift)
            zone->percpu_drift_mark = high_wmark_pages(zone) + max_drift;
    }
}

extern "C" void set_pgdat_percpu_threshold(pg_data_t *pgdat, int (*calculate_pressure)(struct zone *))
{
    for (int i = 0; i < pgdat->nr_zones; i++) {
        struct zone *zone = &pgdat->node_zones[i];
        if (!zone->percpu_drift_mark || zone->pageset == &boot_pageset)
            continue;
        int threshold = calculate_pressure(zone);
        unsigned int cpu;
        for_each_possible_cpu(cpu)
            per_cpu_ptr(zone->pageset, cpu)->stat_threshold = (s8)threshold;
    }
}

// Events.

extern "C" void all_vm_events(unsigned long *ret)
{
    // A CPU that died meanwhile would have its events counted twice, or
    // not at all, around the fold.
    get_online_cpus();
    memset(ret, 0, NR_VM_EVENT_ITEMS * sizeof(unsigned long));
    unsigned int cpu;
    for_each_online_cpu(cpu) {
        const struct vm_event_state *s = &per_cpu(vm_event_states, cpu);
        for (int i = 0; i < NR_VM_EVENT_ITEMS; i++)
            ret[i] += s->event[i];
    }
    put_online_cpus();
}
EXPORT_SYMBOL_GPL(all_vm_events);

extern "C" void vm_events_fold_cpu(int cpu)
{
    struct vm_event_state *fold_state = &per_cpu(vm_event_states, cpu);
    for (int i = 0; i < NR_VM_EVENT_ITEMS; i++) {
        count_vm_events((enum vm_event_item)i, (long)fold_state->event[i]);
        fold_state->event[i] = 0;
    }
}

// Fragmentation.

extern "C" void fill_contig_page_info(struct zone *zone, unsigned int suitable_order,
                                      struct contig_page_info *info)
{
    info->free_pages = 0;
    info->free_blocks_total = 0;
    info->free_blocks_suitable = 0;
    for (unsigned int order = 0; order < MAX_ORDER; order++) {
        unsigned long blocks = zone->free_area[order].nr_free;
        info->free_blocks_total += blocks;
        info->free_pages += blocks << order;
        if (order >= suitable_order)
            info->free_blocks_suitable += blocks << (order - suitable_order);
    }
}

extern "C" {
static int __fragmentation_index(unsigned int order, const struct contig_page_info *info)
{
    if (!info->free_blocks_total)
        return 0;
    if (info->free_blocks_suitable)
        return -1000;
    // The request size is a power of two: the division is a shift.
    u64 scaled = 1000 + (((u64)info->free_pages * 1000) >> order);
    return (int)(1000 - (long long)div_u64(scaled, (u32)info->free_blocks_total));
}
}

extern "C" int fragmentation_index(struct zone *zone, unsigned int order)
{
    struct contig_page_info info;
    fill_contig_page_info(zone, order, &info);
    return __fragmentation_index(order, &info);
}

// ---- The periodic fold -----------------------------------------------------------

// Each online CPU folds its own deltas about once a second; deferrable, so
// an idle CPU is not woken for it.
extern "C" {
DEFINE_PER_CPU(struct delayed_work, vmstat_work);

static void vmstat_update(struct work_struct *w)
{
    refresh_cpu_vm_stats();
    schedule_delayed_work(this_cpu_ptr(&vmstat_work),
                          round_jiffies_relative((unsigned long)sysctl_stat_interval));
}

static void start_cpu_timer(int cpu)
{
    struct delayed_work *work = &per_cpu(vmstat_work, cpu);
    INIT_DEFERRABLE_WORK(work, vmstat_update);
    schedule_delayed_work_on(cpu, work, __round_jiffies_relative(HZ, cpu));
}
}

extern "C" int vmstat_cpuup_callback(struct notifier_block *nfb, unsigned long action, void *hcpu)
{
    int cpu = (int)(long)hcpu;
    switch (action) {
    case CPU_ONLINE:
    case CPU_ONLINE_FROZEN:
        refresh_zone_stat_thresholds();
        start_cpu_timer(cpu);
        break;
    case CPU_DOWN_FAILED:
    case CPU_DOWN_FAILED_FROZEN:
        start_cpu_timer(cpu);
        break;
    case CPU_DOWN_PREPARE:
    case CPU_DOWN_PREPARE_FROZEN:
        cancel_delayed_work_sync(&per_cpu(vmstat_work, cpu));
        per_cpu(vmstat_work, cpu).work.func = nullptr;
        break;
    case CPU_DEAD:
    case CPU_DEAD_FROZEN:
        refresh_zone_stat_thresholds();
        break;
    default:
        break;
    }
    return NOTIFY_OK;
}

static struct notifier_block vmstat_notifier = { vmstat_cpuup_callback, nullptr, 0 };

// The four /proc files (vmstat_proc.cpp).
extern "C" void vmstat_proc_init(void);

extern "C" int __init setup_vmstat(void)
{
    register_cpu_notifier(&vmstat_notifier);
    get_online_cpus();
    int cpu;
    for_each_online_cpu(cpu)
        start_cpu_timer(cpu);
    put_online_cpus();
    vmstat_proc_init();
    return 0;
}
module_init(setup_vmstat);
