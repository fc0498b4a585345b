// Memory totals, the storage-suspend mask and the pageblock checks.
#include <tovra/suspend.h>
#include <tovra/ktest.h>
#include <tovra/kernel.h>
#include <tovra/gfp.h>
#include <tovra/mm.h>
#include <tovra/mmzone.h>
#include <tovra/vmstat.h>
#include <tovra/console.h>
#include <tovra/string.h>
#include <uapi/tovra/sysinfo.h>
#include "page_alloc_report.h"

KTEST(page_report, sysinfo_totals)
{
    struct sysinfo si = {};
    si.uptime = 77;
    // Other threads allocate and free meanwhile: compare with the free
    // count of a moment in which it held still across the call.
    unsigned long before, after;
    int tries = 0;
    do {
        before = global_page_state(NR_FREE_PAGES);
        si_meminfo(&si);
        after = global_page_state(NR_FREE_PAGES);
    } while (before != after && ++tries < 1000);
    KASSERT(before == after, "the free count never held still");
    KEXPECT_EQ(si.totalram, totalram_pages);
    KEXPECT_EQ(si.freeram, after);
    KEXPECT_EQ(si.totalhigh, totalhigh_pages);
    KEXPECT(si.freehigh <= si.totalhigh && si.freeram <= si.totalram);
    KEXPECT(si.totalhigh == 0 || si.freehigh > 0, "high memory is free at start-up");
    KEXPECT_EQ(si.mem_unit, 4096u);
    KEXPECT_EQ(si.uptime, 77, "fields of others are left alone");
}

KTEST(page_report, storage_suspend_narrows_the_mask)
{
    gfp_t before = gfp_allowed_mask;
    gfp_allowed_mask = before | __GFP_IO | __GFP_FS;
    KEXPECT(!pm_suspended_storage());
    // As a sleep transition does it.
    mutex_lock(&pm_mutex);
    pm_restrict_gfp_mask();
    KEXPECT(pm_suspended_storage());
    KEXPECT_EQ(gfp_allowed_mask & (__GFP_IO | __GFP_FS), 0u);
    pm_restore_gfp_mask();
    KEXPECT(!pm_suspended_storage());
    KEXPECT_EQ(saved_gfp_mask, 0u);
    // A second restore has nothing saved and changes nothing.
    pm_restore_gfp_mask();
    mutex_unlock(&pm_mutex);
    KEXPECT_EQ(gfp_allowed_mask, before | __GFP_IO | __GFP_FS);
    gfp_allowed_mask = before;
}

// Both mask calls belong to a sleep transition: outside pm_mutex each
// warns, the restore even with nothing saved.
KTEST(page_report, storage_suspend_mask_outside_pm_mutex_warns)
{
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 2);
    gfp_t before = gfp_allowed_mask;
    gfp_allowed_mask = before | __GFP_IO | __GFP_FS;
    pm_restrict_gfp_mask();
    KEXPECT(pm_suspended_storage());
    pm_restore_gfp_mask();
    KEXPECT(!pm_suspended_storage());
    KEXPECT_EQ(saved_gfp_mask, 0u);
    gfp_allowed_mask = before;
}

KTEST(page_report, pageblock_checks)
{
    struct page *page = alloc_pages(GFP_KERNEL, 0);
    KASSERT(page != nullptr);
    unsigned long start = page_to_pfn(page) & ~(pageblock_nr_pages - 1);
    struct page *block = pfn_to_page(start);
    struct zone *zone = page_zone(page);
    int mt = get_pageblock_migratetype(block);
    // Our page is held, off any LRU list: unmovable unless the block is
    // movable, which is never reported.
    KEXPECT_EQ(has_unmovable_pages(zone, block, 0, true), mt != MIGRATE_MOVABLE, "type %d", mt);
    KEXPECT_EQ(is_pageblock_removable_nolock(block), mt == MIGRATE_MOVABLE);
    __free_pages(page, 0);
    show_free_areas(0);
}


// The failure report names the request and dumps memory after it.
KTEST(page_report, allocation_failure_report_dumps_memory)
{
    ktest_console_capture cap;
    warn_alloc_failed(GFP_KERNEL, 3, nullptr);
    warn_alloc_failed(GFP_KERNEL | __GFP_NOWARN, 5, nullptr);
    const char *captured = cap.finish();

    const char *report = strstr(captured, ": page allocation failure: order:3, mode:0x");
    KASSERT(report, "captured %zu bytes", cap.captured_bytes());
    const char *dump = strstr(report, "Mem-Info:\n");
    KEXPECT(dump != nullptr);
    KEXPECT(dump && strstr(dump, " pages RAM\n"));
    KEXPECT(!strstr(captured, "order:5"), "GFP_NOWARN prints nothing");
}
