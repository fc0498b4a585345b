// Page reclaim: the shrinkers' pressure arithmetic and deferral, the page
// verdicts of one reclaim pass over isolated pages (clean, busy, dirty,
// anonymous to swap and back), aging of an active list, and memory
// pressure met by direct reclaim and by kswapd on a disk whose page cache
// costs no memory of its own.
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include <tovra/shrinker.h>
#include <tovra/swap.h>
#include <tovra/mm.h>
#include <tovra/mm_inline.h>
#include <tovra/mman.h>
#include <tovra/rmap.h>
#include <tovra/pagemap.h>
#include <tovra/vmstat.h>
#include <tovra/gfp.h>
#include <tovra/bio.h>
#include <tovra/blkdev.h>
#include <tovra/genhd.h>
#include <tovra/fs.h>
#include <tovra/fs_blockdev.h>
#include <tovra/highmem.h>
#include <tovra/kdev_t.h>
#include <tovra/kthread.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/errno.h>
#include <tovra/uaccess.h>
#include "borrowed_space_ktest.h"
#include "swap_test_disk.h"
#include "vmscan_internal.h"
#include <tovra/memcontrol.h>
#include <tovra/delayacct.h>

namespace {

unsigned long zone_events(enum vm_event_item normal_item)
{
    unsigned long n = 0;
    for (int z = 0; z < MAX_NR_ZONES; z++)
        n += vm_event((enum vm_event_item)((int)normal_item - (int)ZONE_NORMAL + z));
    return n;
}

// ---- A shrinker that records its calls -------------------------------------------------

struct test_shrinker {
    struct shrinker s = {};
    unsigned long freeable = 0;
    unsigned long stop_after = ~0UL;     // calls before it answers SHRINK_STOP
    unsigned long calls = 0;
    unsigned long scanned = 0;
};

unsigned long ts_count(struct shrinker *s, struct shrink_control *)
{
    return container_of(s, test_shrinker, s)->freeable;
}

unsigned long ts_scan(struct shrinker *s, struct shrink_control *sc)
{
    test_shrinker *t = container_of(s, test_shrinker, s);
    if (t->calls++ >= t->stop_after)
        return SHRINK_STOP;
    t->scanned += sc->nr_to_scan;
    return sc->nr_to_scan;
}

// ---- A disk whose reads make up their data -----------------------------------------------

// Reads return a pattern of the sector, writes are dropped: its page cache is
// clean, always re-readable and backed by no memory of the disk's.
struct pattern_disk {
    struct gendisk *disk = nullptr;
    struct request_queue *q = nullptr;
    struct block_device *bdev = nullptr;
    int major = 0;
    atomic_t reads = ATOMIC_INIT(0);

    static u32 word(sector_t sector, unsigned int i) { return (u32)(sector * 0x9e3779b1UL) ^ i; }

    static void make_request(struct request_queue *q, struct bio *bio)
    {
        auto *d = (pattern_disk *)q->queuedata;
        sector_t sector = bio->bi_iter.bi_sector;
        if (bio_data_dir(bio) == READ) {
            atomic_inc(&d->reads);
            struct bio_vec bv;
            struct bvec_iter iter;
            bio_for_each_segment(bv, bio, iter) {
                char *p = (char *)kmap_atomic(bv.bv_page);
                for (unsigned int off = 0; off < bv.bv_len; off += 512, sector++) {
                    u32 *w = (u32 *)(p + bv.bv_offset + off);
                    for (unsigned int i = 0; i < 128; i++)
                        w[i] = word(sector, i);
                }
                kunmap_atomic(p);
            }
        }
        bio_endio(bio, 0);
    }

    explicit pattern_disk(unsigned long pages)
    {
        static const struct block_device_operations fops = {};
        major = register_blkdev(0, "vmscantest");
        q = blk_alloc_queue(GFP_KERNEL);
        disk = alloc_disk(1);
        if (major <= 0 || !q || !disk)
            return;
        q->queuedata = this;
        blk_queue_make_request(q, make_request);
        disk->major = major;
        disk->first_minor = 0;
        disk->fops = &fops;
        disk->queue = q;
        snprintf(disk->disk_name, sizeof(disk->disk_name), "vmscantest%d", major);
        set_capacity(disk, (sector_t)pages * 8);
        add_disk(disk);
        struct block_device *b = blkdev_get_by_dev(MKDEV(major, 0), FMODE_READ, nullptr);
        if (!IS_ERR(b))
            bdev = b;
    }
    ~pattern_disk()
    {
        if (bdev)
            blkdev_put(bdev, FMODE_READ);
        if (disk && disk->flags & GENHD_FL_UP)
            del_gendisk(disk);
        if (disk)
            put_disk(disk);
        if (q)
            blk_cleanup_queue(q);
        if (major > 0)
            unregister_blkdev((unsigned)major, "vmscantest");
    }
    pattern_disk(const pattern_disk &) = delete;
    pattern_disk &operator=(const pattern_disk &) = delete;

    struct address_space *mapping() const { return bdev->bd_inode->i_mapping; }
    // Page index of the device into the cache, with a reference.
    struct page *read(pgoff_t index) const
    {
        struct page *page = read_cache_page_gfp(mapping(), index, mapping_gfp_mask(mapping()));
        return IS_ERR(page) ? nullptr : page;
    }
    bool intact(struct page *page) const
    {
        const u32 *w = (const u32 *)kmap_atomic(page);
        bool ok = true;
        sector_t sector = (sector_t)page->index * 8;
        for (unsigned int s = 0; s < 8 && ok; s++)
            for (unsigned int i = 0; i < 128; i++)
                if (w[s * 128 + i] != word(sector + s, i)) {
                    ok = false;
                    break;
                }
        kunmap_atomic((void *)w);
        return ok;
    }
    // Reads pages [0, n) into the cache and leaves them there.
    unsigned long fill_cache(unsigned long n) const
    {
        unsigned long done = 0;
        for (unsigned long i = 0; i < n; i++) {
            struct page *page = read(i);
            if (!page)
                break;
            put_page(page);
            done++;
        }
        lru_add_drain_all();
        return done;
    }
};

// One page of the cache, read and isolated from its list as reclaim
// would; the reference the read took is dropped.
struct page *isolated_cache_page(const pattern_disk &d, pgoff_t index)
{
    struct page *page = d.read(index);
    if (!page)
        return nullptr;
    lru_add_drain_all();
    if (isolate_lru_page(page)) {
        put_page(page);
        return nullptr;
    }
    put_page(page);
    return page;
}

struct scan_control reclaim_request(gfp_t gfp = GFP_KERNEL)
{
    struct scan_control sc = {};
    sc.gfp_mask = gfp;
    sc.may_writepage = 1;
    sc.may_unmap = 1;
    sc.may_swap = 1;
    sc.nr_to_reclaim = SWAP_CLUSTER_MAX;
    sc.priority = DEF_PRIORITY;
    return sc;
}

unsigned long one_pass(struct list_head *list, struct scan_control *sc)
{
    unsigned long dirty = 0, unqueued = 0, congested = 0, writeback = 0, immediate = 0;
    struct zone *zone = page_zone(list_first_entry(list, struct page, lru));
    return shrink_page_list(list, zone, sc, TTU_UNMAP, &dirty, &unqueued, &congested, &writeback,
                            &immediate, false);
}

// Pages held by a test, chained through their lru links.
struct page_hoard {
    struct list_head pages;
    unsigned long nr = 0;
    page_hoard() { INIT_LIST_HEAD(&pages); }
    ~page_hoard() { release(); }
    void add(struct page *page)
    {
        list_add(&page->lru, &pages);
        nr++;
    }
    void release()
    {
        while (!list_empty(&pages)) {
            struct page *page = list_first_entry(&pages, struct page, lru);
            list_del(&page->lru);
            __free_page(page);
        }
        nr = 0;
    }
};

struct zone *normal_zone() { return &NODE_DATA(0)->node_zones[ZONE_NORMAL]; }

// Free pages that GFP_KERNEL may take.
unsigned long free_lowmem()
{
    return zone_page_state(&NODE_DATA(0)->node_zones[ZONE_DMA], NR_FREE_PAGES) +
           zone_page_state(normal_zone(), NR_FREE_PAGES);
}

} // namespace

// ---- Shrinkers ---------------------------------------------------------------------------

// The pressure formula: pages scanned against LRU pages, divided by the
// cost of an object; what does not fill a batch is deferred to the next
// call, and a stopping shrinker defers all that is left.
KTEST(vmscan, shrinker_pressure_batches_and_deferral)
{
    struct {
        const char *what;
        unsigned long freeable, scanned, lru, stop_after;
        long deferred_before;
        unsigned long calls, scanned_objects;
        long deferred_after;
    } cases[] = {
        // 200 * 1000 / 10001 = 19: less than a batch, all deferred.
        { "light pressure", 1000, 100, 10000, ~0UL, 0, 0, 0, 19 },
        // 0 pages count as 32: 128000 capped at 2 * 1000, 15 batches.
        { "zero scanned", 1000, 0, 0, ~0UL, 0, 15, 1920, 80 },
        // Deferred work adds up with the new: 19 + 500 capped at half.
        { "deferred capped", 1000, 100, 10000, ~0UL, 500, 3, 384, 116 },
        { "nothing freeable", 0, 100, 10, ~0UL, 7, 0, 0, 7 },
        // A total past a small cache is scanned in one call below a batch.
        { "small cache", 50, 100, 100, ~0UL, 0, 1, 99, 0 },
        { "stop at once", 1000, 1000, 1000, 0, 0, 1, 0, 1998 },
    };
    for (auto &c : cases) {
        test_shrinker t;
        t.s.count_objects = ts_count;
        t.s.scan_objects = ts_scan;
        t.s.seeks = DEFAULT_SEEKS;
        t.freeable = c.freeable;
        t.stop_after = c.stop_after;
        KASSERT(register_shrinker(&t.s) == 0, "%s", c.what);
        atomic_set(&t.s.nr_deferred[0], (int)c.deferred_before);
        struct shrink_control sc = {};
        // Without GFP_FS the other shrinkers (the super blocks') stop.
        sc.gfp_mask = GFP_NOFS;
        sc.nodes_to_scan.bits[0] = 1;
        shrink_slab(&sc, c.scanned, c.lru);
        KEXPECT_EQ(t.calls, c.calls, "%s", c.what);
        KEXPECT_EQ(t.scanned, c.scanned_objects, "%s", c.what);
        KEXPECT_EQ((long)atomic_read(&t.s.nr_deferred[0]), c.deferred_after, "%s", c.what);
        unregister_shrinker(&t.s);
        // Gone from the list: not called again.
        unsigned long calls = t.calls;
        shrink_slab(&sc, 1000, 1);
        KEXPECT_EQ(t.calls, calls, "%s", c.what);
    }
}

// ---- One pass over isolated pages --------------------------------------------------------

// A clean page of the cache is freed; one somebody else holds, or one that
// is dirty (direct reclaim never writes file pages), stays, marked for
// reclaim at the end of its writeback.
KTEST(vmscan, a_pass_frees_clean_cache_and_keeps_busy_and_dirty_pages)
{
    pattern_disk d(64);
    KASSERT(d.bdev);
    enum kind { CLEAN, REFERENCED, HELD, DIRTY };
    struct {
        const char *what;
        kind k;
        bool freed;
    } cases[] = {
        { "clean", CLEAN, true },
        // Used once, unmapped: reclaimed if clean.
        { "referenced", REFERENCED, true },
        { "held by another", HELD, false },
        { "dirty", DIRTY, false },
    };
    pgoff_t index = 0;
    for (auto &c : cases) {
        struct page *page = isolated_cache_page(d, index);
        KASSERT(page, "%s", c.what);
        struct page *extra = nullptr;
        if (c.k == REFERENCED)
            SetPageReferenced(page);
        if (c.k == HELD) {
            get_page(page);
            extra = page;
        }
        if (c.k == DIRTY)
            set_page_dirty(page);
        unsigned long immediate = zone_page_state_snapshot(page_zone(page), NR_VMSCAN_IMMEDIATE);
        unsigned long nrpages = d.mapping()->nrpages;
        LIST_HEAD(list);
        list_add(&page->lru, &list);
        struct scan_control sc = reclaim_request();
        mod_zone_page_state(page_zone(page), NR_ISOLATED_FILE, 1);
        unsigned long freed = one_pass(&list, &sc);
        KEXPECT_EQ(freed, c.freed ? 1UL : 0UL, "%s", c.what);
        KEXPECT_EQ(d.mapping()->nrpages, nrpages - (c.freed ? 1 : 0), "%s", c.what);
        KEXPECT_EQ(sc.nr_scanned, 1UL, "%s", c.what);
        if (c.freed) {
            KEXPECT(list_empty(&list), "%s", c.what);
        } else {
            KASSERT(!list_empty(&list), "%s", c.what);
            KEXPECT(!PageActive(page) && !PageLocked(page), "%s", c.what);
            if (c.k == DIRTY) {
                KEXPECT(PageReclaim(page) && PageDirty(page));
                // kswapd may count its own meanwhile.
                KEXPECT(zone_page_state_snapshot(page_zone(page), NR_VMSCAN_IMMEDIATE) > immediate);
                // The disk drops the write of the last close.
                ClearPageReclaim(page);
            }
            list_del(&page->lru);
            putback_lru_page(page);
        }
        mod_zone_page_state(page_zone(page), NR_ISOLATED_FILE, -1);
        if (extra)
            put_page(extra);
        index++;
    }
}

// Anonymous pages: a recently used one is activated; the next pass gives it
// a swap slot, unmaps and writes it and frees it. Faults read every page
// back intact.
KTEST(vmscan, anonymous_pages_are_swapped_out_by_reclaim_and_fault_back)
{
    swap_test::swap_disk sd(256, SWAP_FLAG_PREFER | 30000);
    KASSERT(sd.on, "swapon: %d", sd.err);
    borrowed_space s;
    KASSERT(s.mm);
    const unsigned long n = 32;
    unsigned long addr = swap_test::map_filled(n);
    KASSERT(addr < TASK_SIZE);

    LIST_HEAD(list);
    struct page *pages[n];
    lru_add_drain_all();
    for (unsigned long p = 0; p < n; p++) {
        down_read(&s.mm->mmap_sem);
        long got = get_user_pages(current, s.mm, addr + p * PAGE_SIZE, 1, 0, 0, &pages[p],
                                  nullptr);
        up_read(&s.mm->mmap_sem);
        KASSERT(got == 1);
        KASSERT(isolate_lru_page(pages[p]) == 0, "page %lu", p);
        put_page(pages[p]);
        list_add_tail(&pages[p]->lru, &list);
    }
    mod_zone_page_state(page_zone(pages[0]), NR_ISOLATED_ANON, (long)n);
    unsigned long out0 = vm_event(PSWPOUT);
    struct scan_control sc = reclaim_request();
    // Just written: young in their page tables.
    KEXPECT_EQ(one_pass(&list, &sc), 0UL);
    unsigned long active = 0;
    struct page *page;
    list_for_each_entry(page, &list, lru) {
        active += PageActive(page) ? 1 : 0;
        ClearPageActive(page);
    }
    KEXPECT_EQ(active, n);
    // The young bits were cleared by the first look.
    sc = reclaim_request();
    unsigned long freed = one_pass(&list, &sc);
    // Pages still under writeback stay for the next pass, as on the lists.
    for (int round = 0; round < 100 && !list_empty(&list); round++) {
        list_for_each_entry(page, &list, lru)
            wait_on_page_writeback(page);
        sc = reclaim_request();
        freed += one_pass(&list, &sc);
    }
    KEXPECT_EQ(freed, n);
    KEXPECT(list_empty(&list));
    mod_zone_page_state(page_zone(pages[0]), NR_ISOLATED_ANON, -(long)n);
    KEXPECT_EQ(vm_event(PSWPOUT) - out0, n);
    KEXPECT_EQ(sd.si()->inuse_pages, (unsigned)n);
    sync_mm_rss(s.mm);
    KEXPECT_EQ(get_mm_counter(s.mm, MM_SWAPENTS), (long)n);

    KEXPECT_EQ(swap_test::check(addr, n), 0UL);
    vm_munmap(addr, n * PAGE_SIZE);
    KEXPECT_EQ(sd.si()->inuse_pages, 0U);
}

// Aging: unreferenced pages of an active list move to the head of the
// inactive list, all of them when the whole list is scanned.
KTEST(vmscan, aging_moves_unreferenced_active_pages_to_the_inactive_list)
{
    pattern_disk d(64);
    KASSERT(d.bdev);
    const unsigned long n = 16;
    struct page *pages[n];
    for (unsigned long i = 0; i < n; i++) {
        pages[i] = d.read(i);
        KASSERT(pages[i]);
    }
    lru_add_drain_all();
    // Twice on a listed page: from inactive to active.
    for (unsigned long i = 0; i < n; i++) {
        mark_page_accessed(pages[i]);
        mark_page_accessed(pages[i]);
    }
    lru_add_drain_all();
    for (unsigned long i = 0; i < n; i++)
        KASSERT(PageActive(pages[i]) && PageLRU(pages[i]), "page %lu", i);
    unsigned long deact0 = vm_event(PGDEACTIVATE);
    // The pages may lie in any zone: scan every zone's whole list.
    struct zone *zone;
    for_each_populated_zone(zone) {
        unsigned long active = zone_page_state(zone, NR_ACTIVE_FILE);
        struct scan_control sc = reclaim_request();
        shrink_active_list(active + n, mem_cgroup_zone_lruvec(zone, root_mem_cgroup), &sc,
                           LRU_ACTIVE_FILE);
    }
    for (unsigned long i = 0; i < n; i++) {
        KEXPECT(!PageActive(pages[i]) && PageLRU(pages[i]), "page %lu", i);
        put_page(pages[i]);
    }
    KEXPECT(vm_event(PGDEACTIVATE) - deact0 >= n);
}

// Every reclaim a task waits for counts once as a free-page stall: the
// allocator's direct reclaim and a control group's limit reclaim alike.
KTEST(vmscan, each_reclaim_counts_one_free_page_stall)
{
    struct task_delay_info *d = current->delays;
    KASSERT(d, "delay accounting is on for the test task");
    u32 before = d->freepages_count;
    try_to_free_mem_cgroup_pages(root_mem_cgroup, GFP_KERNEL, false);
    KEXPECT_EQ(d->freepages_count - before, 1u, "limit reclaim");
    // As the allocator calls it: on the reserves, not reclaiming again.
    struct reclaim_state rs = {};
    current->flags |= PF_MEMALLOC;
    current->reclaim_state = &rs;
    before = d->freepages_count;
    try_to_free_pages(node_zonelist(0, GFP_KERNEL), 0, GFP_KERNEL, nullptr);
    current->reclaim_state = nullptr;
    current->flags &= ~PF_MEMALLOC;
    KEXPECT_EQ(d->freepages_count - before, 1u, "direct reclaim");
}

// ---- Under pressure ------------------------------------------------------------------------

namespace {

struct hog_work {
    atomic_long_t *left;        // pages still to take, shared
    gfp_t gfp;
    page_hoard hoard;
    unsigned long failed = 0;
    atomic_t *done;
};

int hog_thread(void *arg)
{
    auto *w = (hog_work *)arg;
    while (atomic_long_add_return(-1, w->left) >= 0) {
        struct page *page = alloc_page(w->gfp);
        if (!page) {
            w->failed++;
            continue;
        }
        w->hoard.add(page);
    }
    atomic_inc(w->done);
    return wait_for_stop();
}

} // namespace

// More pages than are free, taken on every CPU at once: every allocation
// succeeds, paid for by the clean page cache that direct reclaim and
// kswapd free; what was freed reads back intact.
KTEST(vmscan, allocations_beyond_free_memory_reclaim_clean_cache)
{
    unsigned long cache = totalram_pages / 4;
    pattern_disk d(cache);
    KASSERT(d.bdev);
    KASSERT(d.fill_cache(cache) == cache);
    unsigned long steal0 = zone_events(PGSTEAL_DIRECT_NORMAL) + zone_events(PGSTEAL_KSWAPD_NORMAL);
    unsigned long free = free_lowmem();
    // All that is free and a quarter of the cache again: the rest of the
    // cache stays for everything else that allocates meanwhile.
    unsigned long want = free + cache / 4;
    atomic_long_t left = ATOMIC_INIT((int)want);
    atomic_t done = ATOMIC_INIT(0);
    int nthreads = (int)num_online_cpus();
    if (nthreads > 4)
        nthreads = 4;
    hog_work work[4];
    struct task_struct *t[4];
    for (int i = 0; i < nthreads; i++) {
        work[i].left = &left;
        work[i].gfp = GFP_KERNEL | __GFP_NOWARN;
        work[i].done = &done;
        t[i] = kthread_run(hog_thread, &work[i], "vmscan_hog%d", i);
        KASSERT(!IS_ERR(t[i]));
    }
    KEXPECT(sleep_until([&] { return atomic_read(&done) == nthreads; }, 300, 10));
    unsigned long failed = 0, got = 0;
    for (int i = 0; i < nthreads; i++) {
        kthread_stop(t[i]);
        failed += work[i].failed;
        got += work[i].hoard.nr;
    }
    KEXPECT_EQ(failed, 0UL);
    KEXPECT_EQ(got, want);
    unsigned long steal = zone_events(PGSTEAL_DIRECT_NORMAL) + zone_events(PGSTEAL_KSWAPD_NORMAL) -
                          steal0;
    KEXPECT(steal >= cache / 4, "stolen %lu of %lu", steal, cache);
    KEXPECT(d.mapping()->nrpages <= cache - cache / 8, "left %lu of %lu", d.mapping()->nrpages,
            cache);
    for (int i = 0; i < nthreads; i++)
        work[i].hoard.release();
    // The cache reads back what the disk has, reclaimed or not.
    unsigned long bad = 0;
    for (unsigned long i = 0; i < cache; i += 7) {
        struct page *page = d.read(i);
        if (!page || !d.intact(page))
            bad++;
        if (page)
            put_page(page);
    }
    KEXPECT_EQ(bad, 0UL);
}

// Allocations that never reclaim themselves drive a zone below its low
// watermark: kswapd wakes and brings it back above the high one.
KTEST(vmscan, kswapd_restores_the_high_watermark)
{
    KASSERT(NODE_DATA(0)->kswapd);
    unsigned long cache = totalram_pages / 4;
    pattern_disk d(cache);
    KASSERT(d.bdev);
    KASSERT(d.fill_cache(cache) == cache);
    struct zone *zone = normal_zone();
    unsigned long runs0 = vm_event(PAGEOUTRUN);
    unsigned long steal0 = zone_events(PGSTEAL_KSWAPD_NORMAL);
    page_hoard hoard;
    // No waiting, no reserves: the slow path only wakes kswapd.
    const gfp_t gfp = GFP_NOWAIT | __GFP_NOMEMALLOC | __GFP_NOWARN;
    // Until the zone is below its low mark or kswapd already runs.
    unsigned long limit = free_lowmem() + cache / 2;
    while (hoard.nr < limit && vm_event(PAGEOUTRUN) == runs0 &&
           zone_page_state(zone, NR_FREE_PAGES) >= low_wmark_pages(zone)) {
        struct page *page = alloc_page(gfp);
        if (page)
            hoard.add(page);
    }
    KEXPECT(hoard.nr < limit, "took %lu pages", hoard.nr);
    // The allocation that failed the low mark woke it, unless it was
    // still busy and missed the wake-up: then this one finds it asleep.
    wakeup_kswapd(zone, 0, ZONE_NORMAL);
    KEXPECT(sleep_until([&] {
        return vm_event(PAGEOUTRUN) > runs0 &&
               zone_watermark_ok(zone, 0, high_wmark_pages(zone), 0, 0);
    }, 300, 10));
    KEXPECT(zone_events(PGSTEAL_KSWAPD_NORMAL) > steal0);
    KEXPECT(d.mapping()->nrpages < cache);
}
