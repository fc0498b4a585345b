// Compaction and page isolation on real pageblocks: two neighbouring blocks
// taken whole from the allocator give the test blocks nobody else touches.
#include <tovra/ktest.h>
#include <tovra/compaction.h>
#include <tovra/page-isolation.h>
#include <tovra/migrate.h>
#include <tovra/mm.h>
#include <tovra/gfp.h>
#include <tovra/pagemap.h>
#include <tovra/fs_inode.h>
#include <tovra/highmem.h>
#include <tovra/swap.h>
#include <tovra/vmstat.h>
#include <tovra/string.h>
#include <tovra/bitmap.h>
#include <tovra/errno.h>
#include "page_alloc_internal.h"
#include <tovra/hugetlb.h>
#include <tovra/mman.h>
#include <tovra/fs_file.h>
#include "borrowed_space_ktest.h"
#include "hugetlb_ktest.h"

namespace {

constexpr unsigned long BLOCK = pageblock_nr_pages;

// Two pageblocks [pfn, pfn + 2 * BLOCK), taken from the allocator as one
// block and split into single pages that the test owns.
struct two_blocks {
    unsigned long pfn = 0;
    DECLARE_BITMAP(owned, 2 * BLOCK) = {};     // one bit a frame, to fit the stack
    two_blocks()
    {
        // The fair zone policy spreads allocations over every zone, the
        // DMA zone too, until a zone's batch is used; there the free pages
        // are too few to serve as targets. Blocks found there are held
        // until one lies above it.
        struct page *dma[8];
        int nr_dma = 0;
        struct page *page;
        while ((page = alloc_pages(GFP_HIGHUSER_MOVABLE | __GFP_NOWARN, pageblock_order + 1)) &&
               page_zonenum(page) == ZONE_DMA && nr_dma < 8)
            dma[nr_dma++] = page;
        while (nr_dma)
            __free_pages(dma[--nr_dma], pageblock_order + 1);
        if (!page)
            return;
        split_page(page, pageblock_order + 1);
        pfn = page_to_pfn(page);
        bitmap_fill(owned, 2 * BLOCK);
        struct zone *zone = page_zone(page);
        spin_guard g(&zone->lock);
        set_pageblock_migratetype(page, MIGRATE_MOVABLE);
        set_pageblock_migratetype(page + BLOCK, MIGRATE_MOVABLE);
    }
    ~two_blocks()
    {
        for (unsigned long i = 0; pfn && i < 2 * BLOCK; i++)
            release(i);
        drain_all_pages();
    }
    two_blocks(const two_blocks &) = delete;
    two_blocks &operator=(const two_blocks &) = delete;

    struct page *page(unsigned long i) const { return pfn_to_page(pfn + i); }
    void release(unsigned long i)
    {
        if (__test_and_clear_bit(i, owned))
            __free_page(page(i));
    }
    void release_block(unsigned long first)
    {
        for (unsigned long i = first; i < first + BLOCK; i++)
            release(i);
        drain_all_pages();
    }
};

// A synchronous run over the whole zone, as compact_memory starts one.
void whole_zone_run(struct compact_control *cc, struct zone *zone)
{
    memset(cc, 0, sizeof(*cc));
    INIT_LIST_HEAD(&cc->freepages);
    INIT_LIST_HEAD(&cc->migratepages);
    cc->zone = zone;
    cc->order = -1;
    cc->sync = true;
}

bool free_block_at(struct page *page, unsigned int min_order, int mt)
{
    struct zone *zone = page_zone(page);
    spin_guard g(&zone->lock);
    return PageBuddy(page) && page_order(page) >= min_order &&
           get_freepage_migratetype(page) == mt;
}

} // namespace

// The deferral counters of a zone: after a failure of order 5 in a zone
// that last succeeded with order 6, requests of order 5 and more skip 1,
// then 3, 7 ... up to 63 attempts; order 4 is never deferred.
KTEST(compaction, failures_defer_larger_orders)
{
    mm_ktest::pages_settled settled;
    static struct zone zone;
    memset(&zone, 0, sizeof(zone));
    zone.compact_order_failed = 7;
    defer_compaction(&zone, 5);
    KEXPECT_EQ(zone.compact_order_failed, 5);
    int skipped = 0;
    while (compaction_deferred(&zone, 5))
        skipped++;
    KEXPECT_EQ(skipped, 1, "after one failure");
    KEXPECT(!compaction_deferred(&zone, 4), "order 4 is below the failed order");
    for (int failures = 2; failures <= 8; failures++) {
        defer_compaction(&zone, 5);
        skipped = 0;
        while (compaction_deferred(&zone, 6))
            skipped++;
        int shift = failures < COMPACT_MAX_DEFER_SHIFT ? failures : COMPACT_MAX_DEFER_SHIFT;
        KEXPECT_EQ(skipped, (1 << shift) - 1, "after %d failures", failures);
    }
    KEXPECT(compaction_restarting(&zone, 5), "the longest deferral ran out");
    compaction_defer_reset(&zone, 6, true);
    KEXPECT_EQ(zone.compact_order_failed, 7);
    KEXPECT(!compaction_deferred(&zone, 6));

    // A zone that never succeeded (order_failed 0) defers every order.
    memset(&zone, 0, sizeof(zone));
    defer_compaction(&zone, 3);
    KEXPECT(compaction_deferred(&zone, 0));
}

// A free block isolated keeps its pages on the isolated lists; the range
// test passes and undoing gives the block back.
// A range whose second block holds an unmovable in-use page is refused,
// and the first block keeps its type.
KTEST(compaction, isolating_pageblocks)
{
    mm_ktest::pages_settled settled;
    two_blocks b;
    KASSERT(b.pfn, "no free pair of pageblocks");
    struct zone *zone = page_zone(b.page(0));
    b.release_block(0);
    KASSERT(free_block_at(b.page(0), pageblock_order, MIGRATE_MOVABLE));

    KEXPECT_EQ(start_isolate_page_range(b.pfn, b.pfn + BLOCK, MIGRATE_MOVABLE, false), 0);
    KEXPECT_EQ(get_pageblock_migratetype(b.page(0)), MIGRATE_ISOLATE);
    KEXPECT(free_block_at(b.page(0), pageblock_order, MIGRATE_ISOLATE));
    KEXPECT_EQ(test_pages_isolated(b.pfn, b.pfn + BLOCK, false), 0);
    KEXPECT_EQ(test_pages_isolated(b.pfn, b.pfn + 2 * BLOCK, false), -EBUSY,
               "the second block is not isolated");
    KEXPECT_EQ(test_pages_isolated(b.pfn, b.pfn, false), -EBUSY, "an empty range");
    // An isolated block is its isolator's: a second isolation is refused,
    // and the undo of a range that failed on it does not end the first.
    KEXPECT_EQ(set_migratetype_isolate(b.page(0), false), -EBUSY);
    KEXPECT_EQ(start_isolate_page_range(b.pfn, b.pfn + 2 * BLOCK, MIGRATE_MOVABLE, false), -EBUSY);
    KEXPECT_EQ(get_pageblock_migratetype(b.page(0)), MIGRATE_ISOLATE, "still the first isolation's");
    KEXPECT(free_block_at(b.page(0), pageblock_order, MIGRATE_ISOLATE));
    KEXPECT_EQ(undo_isolate_page_range(b.pfn, b.pfn + BLOCK, MIGRATE_MOVABLE), 0);
    KEXPECT_EQ(get_pageblock_migratetype(b.page(0)), MIGRATE_MOVABLE);
    KEXPECT(free_block_at(b.page(0), pageblock_order, MIGRATE_MOVABLE));

    // The second block holds only pages the test owns: none is on an LRU
    // list, and as an unmovable block it cannot be isolated.
    {
        spin_guard g(&zone->lock);
        set_pageblock_migratetype(b.page(BLOCK), MIGRATE_UNMOVABLE);
    }
    KEXPECT_EQ(start_isolate_page_range(b.pfn, b.pfn + 2 * BLOCK, MIGRATE_MOVABLE, false), -EBUSY);
    KEXPECT_EQ(get_pageblock_migratetype(b.page(0)), MIGRATE_MOVABLE, "the first block is back");
    KEXPECT(free_block_at(b.page(0), pageblock_order, MIGRATE_MOVABLE));
    KEXPECT_EQ(get_pageblock_migratetype(b.page(BLOCK)), MIGRATE_UNMOVABLE);
    {
        spin_guard g(&zone->lock);
        set_pageblock_migratetype(b.page(BLOCK), MIGRATE_MOVABLE);
    }
}

// A block whose scan isolates nothing gets its skip bit; the next scan
// passes over it until the zone's bits are reset.
KTEST(compaction, empty_scan_sets_the_skip_bit)
{
    mm_ktest::pages_settled settled;
    two_blocks b;
    KASSERT(b.pfn, "no free pair of pageblocks");
    struct zone *zone = page_zone(b.page(0));
    clear_pageblock_skip(b.page(0));

    struct compact_control cc;
    whole_zone_run(&cc, zone);
    unsigned long end = isolate_migratepages_range(zone, &cc, b.pfn, b.pfn + BLOCK, false);
    KEXPECT_EQ(end, b.pfn + BLOCK);
    KEXPECT_EQ(cc.nr_migratepages, 0UL);
    KEXPECT(get_pageblock_skip(b.page(0)), "nothing isolated");

    static unsigned long scanned[NR_VM_EVENT_ITEMS], after[NR_VM_EVENT_ITEMS];     // off the stack
    all_vm_events(scanned);
    KEXPECT_EQ(isolate_migratepages_range(zone, &cc, b.pfn, b.pfn + BLOCK, false),
               b.pfn + BLOCK);
    all_vm_events(after);
    KEXPECT_EQ(after[COMPACTMIGRATE_SCANNED] - scanned[COMPACTMIGRATE_SCANNED], 1UL,
               "only the first frame is looked at");

    cc.ignore_skip_hint = true;
    all_vm_events(scanned);
    isolate_migratepages_range(zone, &cc, b.pfn, b.pfn + BLOCK, false);
    all_vm_events(after);
    KEXPECT_EQ(after[COMPACTMIGRATE_SCANNED] - scanned[COMPACTMIGRATE_SCANNED], BLOCK,
               "ignoring hints scans the whole block");

    __reset_isolation_suitable(zone);
    KEXPECT(!get_pageblock_skip(b.page(0)));
    KEXPECT_EQ(zone->compact_cached_migrate_pfn, zone->zone_start_pfn);
    KEXPECT_EQ(zone->compact_cached_free_pfn, zone_end_pfn(zone));
}

namespace {

// Page-cache pages of a mapping of the test's own, placed on chosen frames.
struct test_cache {
    struct address_space mapping;
    test_cache()
    {
        memset(&mapping, 0, sizeof(mapping));
        address_space_init_once(&mapping);
        mapping.a_ops = &aops;
        mapping_set_gfp_mask(&mapping, GFP_HIGHUSER_MOVABLE);
    }
    ~test_cache()
    {
        for (pgoff_t i = 0; i < 64; i++) {
            struct page *page = find_get_page(&mapping, i);
            if (!page)
                continue;
            lock_page(page);
            delete_from_page_cache(page);
            unlock_page(page);
            put_page(page);
        }
    }
    test_cache(const test_cache &) = delete;
    test_cache &operator=(const test_cache &) = delete;

    static const struct address_space_operations aops;
};
const struct address_space_operations test_cache::aops = {
    .migratepage = migrate_page,
};

u32 word(pgoff_t index, unsigned long i)
{
    return (u32)(index * 0x10001u + i * 7u);
}

void fill(struct page *page, pgoff_t index)
{
    u32 *p = (u32 *)kmap(page);
    for (unsigned long i = 0; i < PAGE_SIZE / 4; i++)
        p[i] = word(index, i);
    kunmap(page);
}

bool filled(struct page *page, pgoff_t index)
{
    const u32 *p = (const u32 *)kmap(page);
    bool ok = true;
    for (unsigned long i = 0; i < PAGE_SIZE / 4 && ok; i++)
        ok = p[i] == word(index, i);
    kunmap(page);
    return ok;
}

} // namespace

// A pageblock fragmented by a few movable cache pages becomes one free
// order-9 block: the migration scanner starts at it, the free scanner at a
// free block of the test's own higher in the zone, and the pages move up
// with their contents. The block is isolated meanwhile, so that nothing
// else takes its free pages. What the rest of the zone holds depends on
// earlier cases: once every block above was of another type the pages had
// nowhere to go.
KTEST(compaction, fragmented_block_becomes_free)
{
    mm_ktest::pages_settled settled;
    // Of three pairs two share a zone: the lower one's first block is
    // fragmented, the higher one's first block is the target.
    two_blocks pairs[3];
    two_blocks *lo = nullptr, *hi = nullptr;
    for (int i = 0; i < 3 && !hi; i++)
        for (int j = i + 1; j < 3 && !hi; j++)
            if (pairs[i].pfn && pairs[j].pfn &&
                page_zone(pairs[i].page(0)) == page_zone(pairs[j].page(0))) {
                bool below = pairs[i].pfn < pairs[j].pfn;
                lo = below ? &pairs[i] : &pairs[j];
                hi = below ? &pairs[j] : &pairs[i];
            }
    KASSERT(hi, "no two free pairs of pageblocks in one zone");
    two_blocks &b = *lo;
    struct zone *zone = page_zone(b.page(0));
    test_cache cache;
    constexpr int NR = 8;
    for (int n = 0; n < NR; n++) {
        unsigned long i = (unsigned long)n * (BLOCK / NR) + 3;
        struct page *page = b.page(i);
        __clear_bit(i, b.owned);
        KASSERT(add_to_page_cache_lru(page, &cache.mapping, (pgoff_t)n, GFP_KERNEL) == 0);
        fill(page, (pgoff_t)n);
        SetPageUptodate(page);
        unlock_page(page);
        put_page(page);     // the cache's reference keeps it
    }
    b.release_block(0);
    hi->release_block(0);
    lru_add_drain_all();
    KEXPECT_EQ(set_migratetype_isolate(b.page(0), false), 0);
    KEXPECT_EQ(test_pages_isolated(b.pfn, b.pfn + BLOCK, false), -EBUSY, "fragmented");

    static unsigned long success[NR_VM_EVENT_ITEMS], after[NR_VM_EVENT_ITEMS];     // off the stack
    // What the free scanner will find in the target, for the report of a
    // run that moved too little.
    unsigned long free_above = 0;
    for (unsigned long pfn = hi->pfn; pfn < hi->pfn + BLOCK;) {
        struct page *page = pfn_valid(pfn) ? pfn_to_page(pfn) : nullptr;
        unsigned long step = 1;
        {
            spin_guard g(&zone->lock);
            if (page && PageBuddy(page)) {
                step = 1UL << page_order(page);
                free_above += step;
            }
        }
        pfn += step;
    }
    all_vm_events(success);
    struct compact_control cc;
    whole_zone_run(&cc, zone);
    cc.ignore_skip_hint = true;
    cc.migratetype = MIGRATE_MOVABLE;
    zone->compact_cached_migrate_pfn = b.pfn;
    zone->compact_cached_free_pfn = hi->pfn;
    int ret = compact_zone(zone, &cc);
    all_vm_events(after);
    KEXPECT(ret == COMPACT_COMPLETE || ret == COMPACT_PARTIAL, "result %d", ret);
    KEXPECT(after[PGMIGRATE_SUCCESS] - success[PGMIGRATE_SUCCESS] >= (unsigned long)NR,
            "%lu moved (%lu failed), result %d, scanners at %#lx and %#lx, block %#lx, zone %#lx-%#lx, "
            "%lu free in the target",
            after[PGMIGRATE_SUCCESS] - success[PGMIGRATE_SUCCESS],
            after[PGMIGRATE_FAIL] - success[PGMIGRATE_FAIL], ret, cc.migrate_pfn, cc.free_pfn,
            b.pfn, zone->zone_start_pfn, zone_end_pfn(zone), free_above);
    KEXPECT_EQ(cc.nr_freepages, 0UL, "unused free pages went back");
    // The moved pages' last references sit in the LRU add vectors.
    lru_add_drain_all();
    drain_all_pages();
    KEXPECT_EQ(test_pages_isolated(b.pfn, b.pfn + BLOCK, false), 0, "the block is free");
    for (int n = 0; n < NR; n++) {
        struct page *page = find_get_page(&cache.mapping, (pgoff_t)n);
        KASSERT(page, "index %d", n);
        unsigned long pfn = page_to_pfn(page);
        KEXPECT(pfn < b.pfn || pfn >= b.pfn + BLOCK, "index %d still at %#lx", n, pfn);
        KEXPECT(filled(page, (pgoff_t)n), "index %d", n);
        put_page(page);
    }
    unset_migratetype_isolate(b.page(0), MIGRATE_MOVABLE);
    KEXPECT(PageBuddy(b.page(0)) && page_order(b.page(0)) >= pageblock_order);
}

// Writing vm/compact_memory compacts every zone until its scanners meet,
// which puts each zone's cached positions back at its ends.
KTEST(compaction, compact_memory_runs_every_zone_to_the_end)
{
    mm_ktest::pages_settled settled;
    struct zone *zone;
    for_each_populated_zone(zone) {
        zone->compact_cached_migrate_pfn = zone->zone_start_pfn + BLOCK;
        zone->compact_cached_free_pfn = zone_end_pfn(zone) - BLOCK;
    }
    size_t len = 2;
    loff_t pos = 0;
    KEXPECT_EQ(sysctl_compaction_handler(nullptr, 0, user_ptr<void>(0UL), &len, &pos), 0,
               "a read does nothing");
    for_each_populated_zone(zone)
        KEXPECT_EQ(zone->compact_cached_migrate_pfn, zone->zone_start_pfn + BLOCK, "%s",
                   zone->name);
    KEXPECT_EQ(sysctl_compaction_handler(nullptr, 1, user_ptr<void>(0UL), &len, &pos), 0);
    for_each_populated_zone(zone) {
        // A zone too full to give target pages stops early (partial).
        if (zone_page_state(zone, NR_FREE_PAGES) < 2 * high_wmark_pages(zone) + 2 * BLOCK)
            continue;
        KEXPECT_EQ(zone->compact_cached_migrate_pfn, zone->zone_start_pfn, "%s", zone->name);
        KEXPECT_EQ(zone->compact_cached_free_pfn, zone_end_pfn(zone), "%s", zone->name);
    }
}

// A huge page of the pool in use cannot move on this machine: the migration
// scanner passes over all its frames, isolating none, and the process's
// huge mapping stays on the same frame with its data.
KTEST(compaction, huge_pages_in_use_stay_where_they_are)
{
    using namespace hugetlb_ktest;
    constexpr unsigned long HBASE = 0x40000000UL;
    mm_ktest::pages_settled settled;
    pool_scope pool(1);
    KASSERT(pool.ok);
    borrowed_space s;
    KASSERT(s.mm);
    struct file *f = huge_file(1);
    KASSERT(!IS_ERR(f));
    KASSERT(vm_mmap(f, HBASE, HP, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, 0) == HBASE);
    __fput_sync(f);
    struct page *page = mm_ktest::fault_in(s.mm, HBASE, 1);
    KASSERT(page && PageHeadHuge(page));
    const unsigned long nr = pages_per_huge_page(H());
    for (unsigned long i = 0; i < nr; i += nr / 8)
        fill(page + i, i);
    unsigned long pfn = page_to_pfn(page);
    put_page(page);
    struct zone *zone = page_zone(page);

    struct compact_control cc;
    whole_zone_run(&cc, zone);
    cc.ignore_skip_hint = true;
    KEXPECT_EQ(isolate_migratepages_range(zone, &cc, pfn, pfn + nr, false), pfn + nr);
    KEXPECT_EQ(cc.nr_migratepages, 0UL, "nothing of the huge page isolated");
    KEXPECT(list_empty(&cc.migratepages));
    pte_t pte = huge_entry_at(s.mm, HBASE);
    KEXPECT(pte_present(pte) && pte_pfn(pte) == pfn, "entry %llx", (unsigned long long)pte_val(pte));
    KEXPECT_EQ(page_mapcount(page), 1);
    for (unsigned long i = 0; i < nr; i += nr / 8)
        KEXPECT(filled(page + i, i), "base page %lu", i);
    KEXPECT_POOL(1, 0, 0, 0, "the page stays in use");
    clear_pageblock_skip(page);
}
