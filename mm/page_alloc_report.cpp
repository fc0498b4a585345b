// Reports and tests on top of the page allocator: memory totals for user
// space, the free-memory dump, the pageblock checks of memory isolation,
// and the allocation mask while storage is suspended.
#include <tovra/highmem.h>
#include <tovra/hugetlb.h>
#include <tovra/fs_blockdev.h>
#include <tovra/kernel.h>
#include <tovra/printk.h>
#include <tovra/export.h>
#include <tovra/bug.h>
#include <tovra/cpumask.h>
#include <tovra/gfp.h>
#include <tovra/mm.h>
#include <tovra/mmzone.h>
#include <tovra/vmstat.h>
#include <tovra/percpu.h>
#include <tovra/spinlock.h>
#include <uapi/tovra/sysinfo.h>
#include "page_alloc_report.h"
#include <tovra/suspend.h>
#include <tovra/swap.h>
#include <tovra/cpuset.h>

#define K(x) ((x) << (PAGE_SHIFT - 10))

extern "C" {
// The allocation mask saved while storage is suspended; 0 when none is.
gfp_t saved_gfp_mask;
}

namespace page_report_detail {

size_t order_types(struct zone *zone, unsigned int order, char *buf)
{
    static const char types[MIGRATE_TYPES] = { 'U', 'E', 'M', 'R', 'I' };
    static_assert(MIGRATE_TYPES == 5);
    size_t n = 0;
    for (int type = 0; type < MIGRATE_TYPES; type++)
        if (!list_empty(&zone->free_area[order].free_list[type]))
            buf[n++] = types[type];
    buf[n] = '\0';
    return n;
}

} // namespace page_report_detail

// A zone scanned six times over without a page freed to it is given up.
extern "C" bool zone_reclaimable(struct zone *zone)
{
    return zone->pages_scanned < zone_reclaimable_pages(zone) * 6;
}

using namespace page_report_detail;

extern "C" void si_meminfo(struct sysinfo *val)
{
    val->totalram = totalram_pages;
    val->sharedram = 0;
    val->freeram = global_page_state(NR_FREE_PAGES);
    val->bufferram = nr_blockdev_pages();
    val->totalhigh = totalhigh_pages;
    val->freehigh = nr_free_highpages();
    val->mem_unit = PAGE_SIZE;
}
EXPORT_SYMBOL(si_meminfo);

// With the filter asked for, the nodes the current task may not use.
static bool skip_free_areas_node(unsigned int flags, int nid)
{
    if (!(flags & SHOW_MEM_FILTER_NODES))
        return false;
    bool ret;
    unsigned int cookie;
    do {
        cookie = read_mems_allowed_begin();
        ret = !node_isset(nid, cpuset_current_mems_allowed);
    } while (read_mems_allowed_retry(cookie));
    return ret;
}

extern "C" void show_free_areas(unsigned int filter)
{
    struct zone *zone;
    for_each_populated_zone(zone) {
        if (skip_free_areas_node(filter, 0))
            continue;
        printk("%s per-cpu:\n", zone->name);
        unsigned int cpu;
        for_each_online_cpu(cpu) {
            const struct per_cpu_pageset *p = per_cpu_ptr(zone->pageset, cpu);
            printk("CPU %4d: hi:%5d, btch:%4d usd:%4d\n", cpu, p->pcp.high, p->pcp.batch,
                   p->pcp.count);
        }
    }

    printk("active_anon:%lu inactive_anon:%lu isolated_anon:%lu\n"
           " active_file:%lu inactive_file:%lu isolated_file:%lu\n"
           " unevictable:%lu dirty:%lu writeback:%lu unstable:%lu\n"
           " free:%lu slab_reclaimable:%lu slab_unreclaimable:%lu\n"
           " mapped:%lu shmem:%lu pagetables:%lu bounce:%lu\n"
           " free_cma:%lu\n",
           global_page_state(NR_ACTIVE_ANON), global_page_state(NR_INACTIVE_ANON),
           global_page_state(NR_ISOLATED_ANON), global_page_state(NR_ACTIVE_FILE),
           global_page_state(NR_INACTIVE_FILE), global_page_state(NR_ISOLATED_FILE),
           global_page_state(NR_UNEVICTABLE), global_page_state(NR_FILE_DIRTY),
           global_page_state(NR_WRITEBACK), global_page_state(NR_UNSTABLE_NFS),
           global_page_state(NR_FREE_PAGES), global_page_state(NR_SLAB_RECLAIMABLE),
           global_page_state(NR_SLAB_UNRECLAIMABLE), global_page_state(NR_FILE_MAPPED),
           global_page_state(NR_SHMEM), global_page_state(NR_PAGETABLE),
           global_page_state(NR_BOUNCE), global_page_state(NR_FREE_CMA_PAGES));

    for_each_populated_zone(zone) {
        if (skip_free_areas_node(filter, 0))
            continue;
        printk("%s free:%lukB min:%lukB low:%lukB high:%lukB active_anon:%lukB "
               "inactive_anon:%lukB active_file:%lukB inactive_file:%lukB unevictable:%lukB "
               "isolated(anon):%lukB isolated(file):%lukB present:%lukB managed:%lukB "
               "mlocked:%lukB dirty:%lukB writeback:%lukB mapped:%lukB shmem:%lukB "
               "slab_reclaimable:%lukB slab_unreclaimable:%lukB kernel_stack:%lukB "
               "pagetables:%lukB unstable:%lukB bounce:%lukB free_cma:%lukB "
               "writeback_tmp:%lukB pages_scanned:%lu all_unreclaimable? %s\n",
               zone->name, K(zone_page_state(zone, NR_FREE_PAGES)), K(min_wmark_pages(zone)),
               K(low_wmark_pages(zone)), K(high_wmark_pages(zone)),
               K(zone_page_state(zone, NR_ACTIVE_ANON)), K(zone_page_state(zone, NR_INACTIVE_ANON)),
               K(zone_page_state(zone, NR_ACTIVE_FILE)), K(zone_page_state(zone, NR_INACTIVE_FILE)),
               K(zone_page_state(zone, NR_UNEVICTABLE)), K(zone_page_state(zone, NR_ISOLATED_ANON)),
               K(zone_page_state(zone, NR_ISOLATED_FILE)), K(zone->present_pages),
               K(zone->managed_pages), K(zone_page_state(zone, NR_MLOCK)),
               K(zone_page_state(zone, NR_FILE_DIRTY)), K(zone_page_state(zone, NR_WRITEBACK)),
               K(zone_page_state(zone, NR_FILE_MAPPED)), K(zone_page_state(zone, NR_SHMEM)),
               K(zone_page_state(zone, NR_SLAB_RECLAIMABLE)),
               K(zone_page_state(zone, NR_SLAB_UNRECLAIMABLE)),
               zone_page_state(zone, NR_KERNEL_STACK) * 8, K(zone_page_state(zone, NR_PAGETABLE)),
               K(zone_page_state(zone, NR_UNSTABLE_NFS)), K(zone_page_state(zone, NR_BOUNCE)),
               K(zone_page_state(zone, NR_FREE_CMA_PAGES)),
               K(zone_page_state(zone, NR_WRITEBACK_TEMP)), zone->pages_scanned,
               !zone_reclaimable(zone) ? "yes" : "no");
        printk("lowmem_reserve[]:");
        for (int i = 0; i < MAX_NR_ZONES; i++)
            printk(KERN_CONT " %lu", zone->lowmem_reserve[i]);
        printk(KERN_CONT "\n");
    }

    for_each_populated_zone(zone) {
        if (skip_free_areas_node(filter, 0))
            continue;
        unsigned long nr[MAX_ORDER];
        char types[MAX_ORDER][MIGRATE_TYPES + 1];
        unsigned long total = 0;
        printk("%s: ", zone->name);
        {
            spin_guard g(&zone->lock);
            for (unsigned int order = 0; order < MAX_ORDER; order++) {
                nr[order] = zone->free_area[order].nr_free;
                total += nr[order] << order;
                order_types(zone, order, types[order]);
            }
        }
        for (unsigned int order = 0; order < MAX_ORDER; order++) {
            printk(KERN_CONT "%lu*%lukB ", nr[order], K(1UL) << order);
            if (nr[order])
                printk(KERN_CONT "(%s) ", types[order]);
        }
        printk(KERN_CONT "= %lukB\n", K(total));
    }

    hugetlb_show_meminfo();
    printk("%ld total pagecache pages\n", (long)global_page_state(NR_FILE_PAGES));
    show_swap_cache_info();
}

extern "C" bool has_unmovable_pages(struct zone *zone, struct page *page, int count,
                                    bool skip_hwpoisoned_pages)
{
    if (zone_idx(zone) == ZONE_MOVABLE)
        return false;
    if (get_pageblock_migratetype(page) == MIGRATE_MOVABLE)
        return false;

    unsigned long pfn = page_to_pfn(page);
    int found = 0;
    for (unsigned long iter = 0; iter < pageblock_nr_pages; iter++) {
        struct page *cursor = pfn_to_page(pfn + iter);
        // The rest of a huge page's block is the same page.
        if (PageHuge(cursor)) {
            iter = ALIGN(iter + 1, 1UL << compound_order(compound_head(cursor))) - 1;
            continue;
        }
        if (!atomic_read(&cursor->_count)) {
            if (PageBuddy(cursor))
                iter += (1UL << page_order(cursor)) - 1;
            continue;
        }
        if (skip_hwpoisoned_pages && PageHWPoison(cursor))
            continue;
        if (!PageLRU(cursor))
            found++;
        if (found > count)
            return true;
    }
    return false;
}

extern "C" bool is_pageblock_removable_nolock(struct page *page)
{
    struct zone *zone = page_zone(page);
    if (!zone_spans_pfn(zone, page_to_pfn(page)))
        return false;
    return !has_unmovable_pages(zone, page, 0, true);
}

// Under pm_mutex: only a system-sleep transition restricts allocations.
extern "C" void pm_restrict_gfp_mask(void)
{
    WARN_ON(!mutex_is_locked(&pm_mutex));
    WARN_ON(saved_gfp_mask);
    saved_gfp_mask = gfp_allowed_mask;
    gfp_allowed_mask &= ~(__GFP_IO | __GFP_FS);
}

extern "C" void pm_restore_gfp_mask(void)
{
    WARN_ON(!mutex_is_locked(&pm_mutex));
    if (saved_gfp_mask) {
        gfp_allowed_mask = saved_gfp_mask;
        saved_gfp_mask = 0;
    }
}

extern "C" bool pm_suspended_storage(void)
{
    return (gfp_allowed_mask & (__GFP_IO | __GFP_FS)) != (__GFP_IO | __GFP_FS);
}
