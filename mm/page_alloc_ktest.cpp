// In-kernel tests of the buddy allocator on the booted memory map.
#include <tovra/ktest.h>
#include <tovra/memblock.h>
#include <tovra/ktest_threads.h>
#include <tovra/mm.h>
#include <tovra/gfp.h>
#include <tovra/string.h>
#include <tovra/sched.h>
#include <tovra/sysctl.h>
#include <tovra/uaccess.h>
#include <tovra/locallock.h>
#include <tovra/mutex.h>
#include <tovra/mmzone.h>
#include <tovra/page-isolation.h>
#include "page_alloc_internal.h"

extern "C" {
DECLARE_LOCAL_IRQ_LOCK(pa_lock);
}

namespace {

struct free_snapshot {
    unsigned long nr_free[MAX_NR_ZONES][MAX_ORDER];
    unsigned long free_pages[MAX_NR_ZONES];
};

void take_snapshot(free_snapshot *s)
{
    drain_all_pages();
    struct zone *zone;
    for_each_zone(zone) {
        int z = zone_idx(zone);
        for (int o = 0; o < MAX_ORDER; o++)
            s->nr_free[z][o] = zone->free_area[o].nr_free;
        s->free_pages[z] = zone_page_state_snapshot(zone, NR_FREE_PAGES);
    }
}

// The other CPUs' holders: one FIFO thread per CPU, just below the case,
// spins until told to stop. A task that holds an allocator lock the case
// wants still runs, boosted by it, to the end of its section.
atomic_t holders_spinning;
bool holders_release;

int hold_cpu(void *)
{
    atomic_inc(&holders_spinning);
    while (!READ_ONCE(holders_release))
        cpu_relax();
    return wait_for_stop();
}

// Above every other task for a test's length, so that no thread allocates or
// frees pages between its two snapshots: on this CPU by priority, on the
// others by the holders. Then every allocator lock is taken once, so that
// a task stopped inside a section has left it before the first snapshot.
// The walk of the lists needs the same quiet: a block of several pages
// leaves NR_FREE_PAGES only after its taker has left the zone lock.
struct above_other_tasks {
    struct task_struct *holders[NR_CPUS] = {};

    above_other_tasks()
    {
        locking_ktest::make_fifo(current, 0);
        atomic_set(&holders_spinning, 0);
        WRITE_ONCE(holders_release, false);
        // All are made before any spins: making one may wait for a lock
        // that a task on a held CPU has.
        int started = 0;
        unsigned int cpu;
        for_each_online_cpu(cpu) {
            if ((int)cpu == raw_smp_processor_id())
                continue;
            struct task_struct *t = kthread_create(hold_cpu, nullptr, "pa-hold/%u", cpu);
            if (IS_ERR(t))
                continue;
            kthread_bind(t, cpu);
            locking_ktest::make_fifo(t, 1);
            holders[cpu] = t;
        }
        for (struct task_struct *t : holders) {
            if (t) {
                wake_up_process(t);
                started++;
            }
        }
        while (atomic_read(&holders_spinning) < started)
            cpu_relax();
        for_each_online_cpu(cpu)
            drain_pages(cpu);   // takes the CPU's pa_lock
        struct zone *zone;
        for_each_populated_zone(zone) {
            spin_guard g(&zone->lock);
        }
    }
    ~above_other_tasks()
    {
        WRITE_ONCE(holders_release, true);
        for (struct task_struct *t : holders) {
            if (t)
                kthread_stop(t);
        }
        struct sched_param normal = { 0 };
        sched_setscheduler_nocheck(current, SCHED_NORMAL, &normal);
    }
};

bool same_snapshot(const free_snapshot &a, const free_snapshot &b)
{
    return memcmp(&a, &b, sizeof(a)) == 0;
}

// A free block of the same order right beside the block: the two should
// have merged.
bool has_free_buddy(struct zone *zone, struct page *page, unsigned int order)
{
    if (order >= MAX_ORDER - 1)
        return false;
    unsigned long pfn = page_to_pfn(page);
    unsigned long buddy_pfn = pfn ^ (1UL << order);
    if (!zone_spans_pfn(zone, buddy_pfn))
        return false;
    struct page *buddy = pfn_to_page(buddy_pfn);
    return PageBuddy(buddy) && page_order(buddy) == order;
}

// Walks every free list: each entry heads a block of its list's order in its
// zone, no block has a free buddy it should have merged with, nr_free matches
// the lists, the pages add up to NR_FREE_PAGES, and a bounded walk finds
// every list's end (no cycle from a double insertion).
bool free_lists_consistent(struct ktest *kt)
{
    bool ok = true;
    struct zone *zone;
    for_each_populated_zone(zone) {
        spin_guard g(&zone->lock);
        unsigned long pages = 0;
        for (int o = 0; o < MAX_ORDER; o++) {
            unsigned long blocks = 0;
            for (int t = 0; t < MIGRATE_TYPES; t++) {
                struct list_head *head = &zone->free_area[o].free_list[t];
                unsigned long limit = zone->spanned_pages + 1;
                for (struct list_head *pos = head->next; pos != head; pos = pos->next) {
                    struct page *page = list_entry(pos, struct page, lru);
                    if (!PageBuddy(page) || page_order(page) != (unsigned)o ||
                        page_zone(page) != zone || (page_to_pfn(page) & ((1UL << o) - 1)) ||
                        !limit--) {
                        ktest_fail(kt, __FILE__, __LINE__, "free list", "zone %s order %d pfn %#lx",
                                   zone->name, o, page_to_pfn(page));
                        return false;
                    }
                    if (has_free_buddy(zone, page, (unsigned)o)) {
                        ktest_fail(kt, __FILE__, __LINE__, "unmerged buddy",
                                   "zone %s order %d pfn %#lx", zone->name, o, page_to_pfn(page));
                        return false;
                    }
                    blocks++;
                }
            }
            if (blocks != zone->free_area[o].nr_free) {
                ktest_fail(kt, __FILE__, __LINE__, "nr_free", "zone %s order %d: %lu listed, %lu counted",
                           zone->name, o, blocks, zone->free_area[o].nr_free);
                ok = false;
            }
            pages += blocks << o;
        }
        if (pages != zone_page_state_snapshot(zone, NR_FREE_PAGES)) {
            ktest_fail(kt, __FILE__, __LINE__, "NR_FREE_PAGES", "zone %s: %lu listed, %lu counted",
                       zone->name, pages, zone_page_state_snapshot(zone, NR_FREE_PAGES));
            ok = false;
        }
    }
    return ok;
}

u32 rng_state = 0x2545f491;
u32 next_random(void)
{
    rng_state ^= rng_state << 13;
    rng_state ^= rng_state >> 17;
    rng_state ^= rng_state << 5;
    return rng_state;
}

struct block {
    struct page *page;
    unsigned int order;
};

} // namespace

KTEST(page_alloc, random_orders_restore_free_lists)
{
    above_other_tasks guard;
    static block blocks[512];
    for (int round = 0; round < 4; round++) {
        free_snapshot before, after;
        take_snapshot(&before);
        int n = 0;
        const gfp_t kinds[] = { GFP_KERNEL, GFP_KERNEL | __GFP_MOVABLE, GFP_TEMPORARY,
                                GFP_HIGHUSER_MOVABLE, GFP_ATOMIC, GFP_DMA };
        while (n < (int)ARRAY_SIZE(blocks)) {
            unsigned int order = next_random() % MAX_ORDER;
            // Runs memory dry without sleeping: a sleeping request would
            // reclaim and compact, which free and move other users' pages.
            gfp_t gfp = (kinds[next_random() % ARRAY_SIZE(kinds)] & ~__GFP_WAIT) | __GFP_NOWARN;
            struct page *page = alloc_pages(gfp, order);
            if (!page) {
                if (order == 0)
                    break;
                continue;
            }
            KEXPECT_EQ(page_count(page), 1);
            KEXPECT(gfp_zone(gfp) >= page_zonenum(page), "zone %d for gfp %#x",
                    page_zonenum(page), gfp);
            blocks[n++] = { page, order };
            // Free some early so that frees and allocations interleave.
            if (next_random() % 4 == 0) {
                int victim = (int)(next_random() % n);
                __free_pages(blocks[victim].page, blocks[victim].order);
                blocks[victim] = blocks[--n];
            }
        }
        KEXPECT(n > 0);
        while (n > 0) {
            int victim = (int)(next_random() % n);
            __free_pages(blocks[victim].page, blocks[victim].order);
            blocks[victim] = blocks[--n];
        }
        take_snapshot(&after);
        KEXPECT(same_snapshot(before, after), "round %d", round);
        KEXPECT(free_lists_consistent(__kt));
    }
}

KTEST(page_alloc, single_pages_merge_back)
{
    above_other_tasks guard;
    free_snapshot before, after;
    take_snapshot(&before);
    for (unsigned int order = 1; order < MAX_ORDER; order++) {
        // Without a free block of the order a sleeping request would compact.
        struct page *page = alloc_pages(GFP_NOWAIT | __GFP_NOWARN, order);
        if (!page)
            continue;
        split_page(page, order);
        // Odd pages first, so that merging must climb every order.
        for (unsigned long i = 1; i < (1UL << order); i += 2)
            __free_page(page + i);
        for (unsigned long i = 0; i < (1UL << order); i += 2)
            __free_page(page + i);
        take_snapshot(&after);
        KEXPECT(same_snapshot(before, after), "order %u", order);
    }
    KEXPECT(free_lists_consistent(__kt));
}

// Every free reads its pageblock's type inline, apart from the bitmap's
// accessor: both agree on every pageblock of every zone (zones need not start
// on a pageblock), beside a set skip bit, and for every type.
KTEST(page_alloc, free_path_reads_pageblock_types)
{
    // While a block is marked isolated here, a page another task frees into
    // it would join the isolated list uncounted and stay there.
    above_other_tasks guard;
    struct zone *zone;
    for_each_populated_zone(zone) {
        unsigned long end = zone_end_pfn(zone);
        for (unsigned long pfn = zone->zone_start_pfn; pfn < end;
             pfn = (pfn | (pageblock_nr_pages - 1)) + 1) {
            unsigned long last = pfn | (pageblock_nr_pages - 1);
            const unsigned long ends[] = { pfn, last < end ? last : end - 1 };
            for (unsigned long p : ends) {
                struct page *page = pfn_to_page(p);
                bool skip = get_pageblock_skip(page);
                set_pageblock_skip(page);
                KEXPECT_EQ(zone_pageblock_migratetype(zone, page),
                           (int)get_pageblock_flags_mask(page, PB_migrate_end, MIGRATETYPE_MASK),
                           "zone %s pfn %#lx", zone->name, p);
                if (!skip)
                    clear_pageblock_skip(page);
            }
        }
    }
    // A held page's block through every type, its neighbours unchanged.
    struct page *page = alloc_pages(GFP_KERNEL, 0);
    KASSERT(page != nullptr);
    zone = page_zone(page);
    int old = get_pageblock_migratetype(page);
    struct page *next = page + pageblock_nr_pages;
    bool has_next = zone_spans_pfn(zone, page_to_pfn(next));
    int next_type = has_next ? get_pageblock_migratetype(next) : 0;
    for (int mt = 0; mt < MIGRATE_TYPES; mt++) {
        {
            spin_guard g(&zone->lock);
            set_pageblock_flags_mask(page, (unsigned long)mt, PB_migrate_end, MIGRATETYPE_MASK);
        }
        KEXPECT_EQ(zone_pageblock_migratetype(zone, page), mt);
        if (has_next)
            KEXPECT_EQ(zone_pageblock_migratetype(zone, next), next_type, "type %d", mt);
    }
    {
        spin_guard g(&zone->lock);
        set_pageblock_flags_mask(page, (unsigned long)old, PB_migrate_end, MIGRATETYPE_MASK);
    }
    __free_pages(page, 0);
}

KTEST(page_alloc, order_above_max_fails)
{
    above_other_tasks guard;
    free_snapshot before, after;
    take_snapshot(&before);
    const unsigned int orders[] = { MAX_ORDER, MAX_ORDER + 1, 31, 40 };
    for (unsigned int order : orders)
        KEXPECT(alloc_pages(GFP_KERNEL | __GFP_NOWARN, order) == nullptr, "order %u", order);
    KEXPECT_EQ(__get_free_pages(GFP_ATOMIC | __GFP_NOWARN, MAX_ORDER), 0UL);
    take_snapshot(&after);
    KEXPECT(same_snapshot(before, after));
}

// Counts given by boot options ("dhash_entries=" and its siblings) above
// the largest power of two, or whose size in bytes wraps, still give the
// largest table the limit allows, never one of a single bucket.
KTEST(page_alloc, large_hash_sizes_from_counts_near_the_top)
{
    struct row {
        unsigned long bucketsize, entries, high_limit;
        unsigned int shift;
    };
    static const row rows[] = {
        { 1, 0x80000001UL, 1024, 10 },      // above the largest power of two
        { 1, 0xffffffffUL, 1024, 10 },
        { 4, 0x40000000UL, 4096, 12 },      // 2^32 bytes asked for
        { 4, 0x80000001UL, 4096, 12 },      // a dentry hash's buckets
        { 8, 0xffffffffUL, 1024, 10 },
        { 8, 3, 1024, 9 },                  // a page's worth at least
    };
    for (const row &r : rows) {
        unsigned int shift = 0, mask = 0;
        void *table = alloc_large_system_hash("ktest", r.bucketsize, r.entries, 13, 0, &shift,
                                              &mask, 0, r.high_limit);
        KASSERT(table);
        KEXPECT_EQ(shift, r.shift, "%lu entries of %lu bytes", r.entries, r.bucketsize);
        KEXPECT_EQ(mask, (1u << shift) - 1);
        free_pages_exact(table, r.bucketsize << shift);
    }
}

// The test on a zone made up for it: only the counters it reads are set.
KTEST(page_alloc, watermark_arithmetic)
{
    static struct zone z;
    struct {
        long free;
        unsigned int order;
        unsigned long mark;
        gfp_t gfp;
        unsigned long order0_blocks;
        bool ok;
    } cases[] = {
        { 101, 0, 100, GFP_KERNEL, 0, true },
        { 100, 0, 100, GFP_KERNEL, 0, false },
        // Atomic requests go down to about 3/8 of the mark: half, then a
        // quarter of the rest less (100 -> 50 -> 38).
        { 39, 0, 100, GFP_ATOMIC, 0, true },
        { 38, 0, 100, GFP_ATOMIC, 0, false },
        { 39, 0, 100, GFP_KERNEL, 0, false },
        // GFP_NOWAIT without GFP_HIGH only gets the quarter.
        { 76, 0, 100, GFP_NOWAIT, 0, true },
        { 75, 0, 100, GFP_NOWAIT, 0, false },
        // Order 2: ten single pages do not make a block of four.
        { 10, 2, 0, GFP_KERNEL, 10, false },
        { 14, 2, 0, GFP_KERNEL, 10, true },
    };
    for (auto &c : cases) {
        memset(&z, 0, sizeof(z));
        atomic_long_set(&z.vm_stat[NR_FREE_PAGES], c.free);
        z.free_area[0].nr_free = c.order0_blocks;
        int flags = page_alloc_detail::gfp_to_alloc_flags(c.gfp) & ~ALLOC_NO_WATERMARKS;
        KEXPECT_EQ(zone_watermark_ok(&z, c.order, c.mark, 0, flags), c.ok,
                   "free %ld order %u mark %lu gfp %#x", c.free, c.order, c.mark, c.gfp);
    }
    // The lowmem reserve of the class zone is kept back as well.
    memset(&z, 0, sizeof(z));
    atomic_long_set(&z.vm_stat[NR_FREE_PAGES], 150);
    z.lowmem_reserve[ZONE_HIGHMEM] = 100;
    KEXPECT(zone_watermark_ok(&z, 0, 40, ZONE_NORMAL, ALLOC_WMARK_MIN));
    KEXPECT(!zone_watermark_ok(&z, 0, 50, ZONE_HIGHMEM, ALLOC_WMARK_MIN));
}

// Exhausts low memory with GFP_KERNEL; atomic requests then still dig into
// the reserve below the min mark, and everything comes back.
KTEST(page_alloc, atomic_below_kernel_watermark)
{
    above_other_tasks guard;
    free_snapshot before, after;
    take_snapshot(&before);
    LIST_HEAD(taken);
    unsigned long kernel_pages = 0, atomic_pages = 0;
    struct page *page;
    // Without GFP_NORETRY the last request would call the killer.
    while ((page = alloc_page(GFP_KERNEL | __GFP_NORETRY | __GFP_NOWARN))) {
        list_add(&page->lru, &taken);
        kernel_pages++;
    }
    // No low zone may be above its min mark (plus what it keeps back from
    // Normal requests) for a sleeping request now.
    struct zone *zone;
    for_each_populated_zone(zone) {
        if (is_highmem(zone))
            continue;
        KEXPECT(!zone_watermark_ok(zone, 0, min_wmark_pages(zone), ZONE_NORMAL, ALLOC_WMARK_MIN),
                "zone %s free %lu min %lu", zone->name, zone_page_state(zone, NR_FREE_PAGES),
                min_wmark_pages(zone));
    }
    while ((page = alloc_page(GFP_ATOMIC | __GFP_NOWARN))) {
        list_add(&page->lru, &taken);
        atomic_pages++;
    }
    KEXPECT(kernel_pages > 0);
    KEXPECT(atomic_pages > 0, "atomic requests got nothing below the min mark");
    struct page *next;
    list_for_each_entry_safe(page, next, &taken, lru) {
        list_del(&page->lru);
        __free_page(page);
    }
    take_snapshot(&after);
    KEXPECT(same_snapshot(before, after));
    KEXPECT(free_lists_consistent(__kt));
}

// A request that may not fail but may not sleep either, from a task that
// may use every reserve, fails with a warning once even the reserves are
// gone: it cannot wait for a page to come back, and spinning for one would
// keep off this CPU whoever could free it.
KTEST(page_alloc, an_atomic_nofail_request_fails_when_the_reserves_are_gone)
{
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);
    above_other_tasks guard;
    free_snapshot before, after;
    take_snapshot(&before);
    LIST_HEAD(taken);
    struct page *page;
    const gfp_t steps[] = {
        GFP_KERNEL | __GFP_NORETRY | __GFP_NOWARN,
        GFP_ATOMIC | __GFP_NOWARN,
        GFP_ATOMIC | __GFP_MEMALLOC | __GFP_NOWARN,
    };
    for (gfp_t gfp : steps)
        while ((page = alloc_page(gfp)))
            list_add(&page->lru, &taken);
    page = alloc_page(GFP_ATOMIC | __GFP_MEMALLOC | __GFP_NOFAIL | __GFP_NOWARN);
    KEXPECT_EQ(page, nullptr);
    if (page)
        list_add(&page->lru, &taken);
    struct page *next;
    list_for_each_entry_safe(page, next, &taken, lru) {
        list_del(&page->lru);
        __free_page(page);
    }
    take_snapshot(&after);
    KEXPECT(same_snapshot(before, after));
    KEXPECT(free_lists_consistent(__kt));
}

KTEST(page_alloc, double_free_keeps_lists_sound)
{
    above_other_tasks guard;
    KTEST_EXPECT_REPORTS(KTEST_BAD_PAGE, 2);   // one for each second free
    free_snapshot before, after;
    take_snapshot(&before);
    struct page *single = alloc_page(GFP_KERNEL);
    struct page *block = alloc_pages(GFP_KERNEL, 3);
    KASSERT(single && block);
    __free_page(single);
    __free_page(single);
    __free_pages(block, 3);
    __free_pages(block, 3);
    KEXPECT_EQ(atomic_read(&single->_count), 0);
    KEXPECT_EQ(atomic_read(&block->_count), 0);
    take_snapshot(&after);
    KEXPECT(same_snapshot(before, after));
    KEXPECT(free_lists_consistent(__kt));
    // Both come back exactly once.
    struct page *again = alloc_pages(GFP_KERNEL, 3);
    KASSERT(again);
    __free_pages(again, 3);
}

KTEST(page_alloc, compound_and_zeroed_pages)
{
    above_other_tasks guard;
    free_snapshot before, after;
    take_snapshot(&before);
    struct page *head = alloc_pages(GFP_KERNEL | __GFP_COMP, 2);
    KASSERT(head);
    KEXPECT(PageHead(head));
    KEXPECT_EQ(compound_order(head), 2u);
    for (int i = 1; i < 4; i++) {
        KEXPECT(PageTail(head + i) && head[i].first_page == head, "page %d", i);
        KEXPECT_EQ(page_count(head + i), 1, "tail %d counts through its head", i);
    }
    __free_pages(head, 2);

    unsigned long addr = __get_free_page(GFP_KERNEL);
    KASSERT(addr);
    memset((void *)addr, 0xa5, PAGE_SIZE);
    free_page(addr);
    // The hot end of the per-CPU list hands the same page back.
    unsigned long zeroed = get_zeroed_page(GFP_KERNEL);
    KASSERT(zeroed);
    bool all_zero = true;
    for (unsigned long i = 0; i < PAGE_SIZE; i++)
        all_zero &= ((const unsigned char *)zeroed)[i] == 0;
    KEXPECT(all_zero);
    free_page(zeroed);

    void *exact = alloc_pages_exact(3 * PAGE_SIZE + 1, GFP_KERNEL);
    KASSERT(exact);
    free_pages_exact(exact, 3 * PAGE_SIZE + 1);
    take_snapshot(&after);
    KEXPECT(same_snapshot(before, after));
}

// A compound page freed as a single page, its order forgotten, is reported
// and kept out: handed out again, its head would still be what its tails
// point at.
KTEST(page_alloc, a_compound_page_freed_alone_is_reported_and_kept_out)
{
    KTEST_EXPECT_REPORTS(KTEST_BAD_PAGE, 1);
    struct page *head = alloc_pages(GFP_KERNEL | __GFP_COMP, 2);
    KASSERT(head);
    migrate_disable();
    __free_pages(head, 0);
    bool listed = false;
    local_lock(pa_lock);
    struct per_cpu_pages *pcp = &per_cpu_ptr(page_zone(head)->pageset, raw_smp_processor_id())->pcp;
    for (int mt = 0; mt < MIGRATE_PCPTYPES; mt++) {
        struct page *p;
        list_for_each_entry(p, &pcp->lists[mt], lru)
            listed |= p == head;
    }
    local_unlock(pa_lock);
    migrate_enable();
    KEXPECT(!listed, "the head went onto this CPU's list");
    KEXPECT(!is_free_buddy_page(head), "the head went back to the buddy lists");
}

// The start-up hand-over skips the per-page checks of a free only while the
// pages look like fresh boot memory: a page with another flag is reported
// and its block kept out of circulation.
KTEST(page_alloc, boot_handover_checks_what_it_skips)
{
    KTEST_EXPECT_REPORTS(KTEST_BAD_PAGE, 1);
    above_other_tasks guard;
    for (int bad = 0; bad < 2; bad++) {
        free_snapshot before, after;
        take_snapshot(&before);
        struct page *block = alloc_pages(GFP_KERNEL, 2);
        KASSERT(block);
        struct zone *zone = page_zone(block);
        unsigned long managed = zone->managed_pages;
        // What the memory map leaves for a page the boot allocator kept.
        for (int i = 0; i < 4; i++) {
            SetPageReserved(block + i);
            set_page_count(block + i, 1);
        }
        if (bad)
            SetPageLRU(block + 2);
        __free_pages_bootmem(block, 2);
        KEXPECT_EQ(zone->managed_pages, managed + 4, "bad %d", bad);
        zone->managed_pages = managed;
        take_snapshot(&after);
        KEXPECT(!bad == same_snapshot(before, after), "bad %d", bad);
        KEXPECT(free_lists_consistent(__kt));
    }
}

// A reserved range comes back page by page, rounded inwards, and every page
// freed is counted in the totals once.
KTEST(page_alloc, free_reserved_area_counts_what_it_frees)
{
    above_other_tasks guard;
    const struct {
        unsigned long head, tail, want;     // bytes in from each end, pages freed
    } cases[] = { { 0, 0, 4 }, { 1, 1, 2 }, { PAGE_SIZE, 0, 3 } };
    for (const auto &tc : cases) {
        struct page *block = alloc_pages(GFP_KERNEL, 2);
        KASSERT(block);
        struct zone *zone = page_zone(block);
        for (int i = 0; i < 4; i++)
            SetPageReserved(block + i);
        adjust_managed_page_count(block, -4);
        unsigned long total = totalram_pages, managed = zone->managed_pages;
        char *v = (char *)page_address(block);
        KEXPECT_EQ(free_reserved_area(v + tc.head, v + 4 * PAGE_SIZE - tc.tail, -1, nullptr),
                   tc.want, "head %lu", tc.head);
        KEXPECT_EQ(totalram_pages, total + tc.want, "head %lu", tc.head);
        KEXPECT_EQ(zone->managed_pages, managed + tc.want, "head %lu", tc.head);
        // The pages the rounding left out, by hand.
        unsigned long first = (tc.head + PAGE_SIZE - 1) / PAGE_SIZE;
        for (unsigned long i = 0; i < 4; i++) {
            if (i >= first && i < first + tc.want)
                continue;
            ClearPageReserved(block + i);
            init_page_count(block + i);
            __free_page(block + i);
            adjust_managed_page_count(block + i, 1);
        }
        KEXPECT_EQ(totalram_pages, total + 4);
    }
    KEXPECT(free_lists_consistent(__kt));
}

// What the running task is entitled to: a reclaiming task and an
// out-of-memory victim use the reserves, a real-time task digs deeper.
KTEST(page_alloc, task_entitlements)
{
    using page_alloc_detail::gfp_to_alloc_flags;
    struct task_struct *t = current;
    unsigned int saved_flags = t->flags;
    int saved_prio = t->prio;

    KEXPECT(!(gfp_to_alloc_flags(GFP_KERNEL) & (ALLOC_NO_WATERMARKS | ALLOC_HARDER)));
    t->flags |= PF_MEMALLOC;
    KEXPECT(gfp_to_alloc_flags(GFP_KERNEL) & ALLOC_NO_WATERMARKS);
    KEXPECT(!(gfp_to_alloc_flags(GFP_KERNEL | __GFP_NOMEMALLOC) & ALLOC_NO_WATERMARKS));
    t->flags = saved_flags;
    set_thread_flag(TIF_OOM_VICTIM);
    KEXPECT(gfp_to_alloc_flags(GFP_KERNEL) & ALLOC_NO_WATERMARKS);
    clear_thread_flag(TIF_OOM_VICTIM);
    t->prio = 50;
    KEXPECT(gfp_to_alloc_flags(GFP_KERNEL) & ALLOC_HARDER);
    t->prio = saved_prio;
    KEXPECT(!(gfp_to_alloc_flags(GFP_KERNEL) & (ALLOC_NO_WATERMARKS | ALLOC_HARDER)));
}

// vm/percpu_pagelist_fraction: fractions 1..7 are refused and leave the
// lists alone; another value re-sizes every CPU's list of every zone, and 0
// brings back the default sizes.
KTEST(page_alloc, pagelist_fraction_resizes_every_list)
{
    int zero = 0;
    struct ctl_table t = { .procname = "percpu_pagelist_fraction",
                           .data = &percpu_pagelist_fraction, .maxlen = sizeof(int),
                           .mode = 0644,
                           .proc_handler = percpu_pagelist_fraction_sysctl_handler,
                           .extra1 = &zero };
    auto write = [&](const char *text) {
        mm_segment_t fs = get_fs();
        set_fs(KERNEL_DS);
        size_t len = strlen(text);
        loff_t pos = 0;
        int err = t.proc_handler(&t, 1, as_user_ptr((void *)text), &len, &pos);
        set_fs(fs);
        return err;
    };
    // Every list of every zone with the high mark want(zone).
    auto lists_are = [&](auto want) {
        struct zone *zone;
        for_each_populated_zone(zone) {
            if (!zone->pageset)
                continue;
            int cpu;
            for_each_possible_cpu(cpu) {
                struct per_cpu_pages *p = &per_cpu_ptr(zone->pageset, cpu)->pcp;
                if (READ_ONCE(p->high) != want(zone))
                    return false;
            }
        }
        return true;
    };
    auto fraction = [](struct zone *z) { return (int)(z->managed_pages / 16); };
    auto standard = [](struct zone *z) { return 6 * zone_batchsize(z); };
    KASSERT(percpu_pagelist_fraction == 0);
    KEXPECT(lists_are(standard));
    KEXPECT_EQ(write("7"), -EINVAL);
    KEXPECT_EQ(percpu_pagelist_fraction, 0);
    KEXPECT(lists_are(standard));
    KEXPECT_EQ(write("-5"), -EINVAL);
    KEXPECT_EQ(write("16"), 0);
    KEXPECT_EQ(percpu_pagelist_fraction, 16);
    KEXPECT(lists_are(fraction));
    KEXPECT_EQ(write("3"), -EINVAL);
    KEXPECT_EQ(percpu_pagelist_fraction, 16, "the old value is put back");
    KEXPECT(lists_are(fraction));
    KEXPECT_EQ(write("0"), 0);
    KEXPECT(lists_are(standard));
}

namespace {

// A single page taken and given back by a thread while the test holds the
// lists' lock, with the thread's preemption and migrate-disable depths
// around the calls.
struct pcp_contender {
    bool got;
    locking_ktest::task_depths before, after;
    atomic_t done;
};

int pcp_contend(void *arg)
{
    auto *c = (struct pcp_contender *)arg;
    c->before = locking_ktest::task_depths::now();
    struct page *page = alloc_page(GFP_KERNEL);
    c->got = page != nullptr;
    if (page)
        __free_page(page);
    c->after = locking_ktest::task_depths::now();
    atomic_set(&c->done, 1);
    return locking_ktest::wait_for_stop();
}

} // namespace

namespace {

atomic_t reserve_done;

int recompute_reserve(void *)
{
    setup_per_zone_lowmem_reserve();
    atomic_set(&reserve_done, 1);
    return locking_ktest::wait_for_stop();
}

} // namespace

// Any reader of vm/lowmem_reserve_ratio recomputes the reserves and their
// totals. One that runs while the watermarks are being recomputed must wait:
// totals from half-written watermarks would otherwise be published, and
// stay, after the recomputation's own.
KTEST(page_alloc, reserve_recompute_waits_for_watermarks)
{
    struct zone *z = nullptr, *zone;
    for_each_populated_zone(zone) {
        unsigned long most = 0;
        for (int j = zone_idx(zone); j < MAX_NR_ZONES; j++)
            if (zone->lowmem_reserve[j] > most)
                most = zone->lowmem_reserve[j];
        if (most + high_wmark_pages(zone) + 1 < zone->managed_pages) {
            z = zone;
            break;
        }
    }
    KASSERT(z != nullptr, "no zone whose reserve total is below its size");
    atomic_set(&reserve_done, 0);
    migrate_disable();
    struct task_struct *t =
        locking_ktest::make_fifo_thread(recompute_reserve, nullptr, 10, "ktest-reserve");
    KASSERT(!IS_ERR(t));
    mutex_lock(&zonelists_mutex);
    const unsigned long before = totalreserve_pages;
    const unsigned long high = z->watermark[WMARK_HIGH];
    // A recomputation half done: this zone's mark written, totals not yet.
    z->watermark[WMARK_HIGH] = high + 1;
    wake_up_process(t);
    locking_ktest::wait_until_blocked_on_or_done(t, &zonelists_mutex.lock, &reserve_done);
    const unsigned long during = totalreserve_pages;
    z->watermark[WMARK_HIGH] = high;
    mutex_unlock(&zonelists_mutex);
    migrate_enable();
    KEXPECT(yield_until(&reserve_done, 1), "the reserves were never recomputed");
    kthread_stop(t);
    KEXPECT_EQ(during, before, "totals published from a half-done recomputation");
    KEXPECT_EQ(totalreserve_pages, before);
}

// The lists' common case holds a free pa_lock with preemption off; a held
// one is waited for as a sleeping lock, and its owner nests: a page
// allocated and freed while another task holds this CPU's lock waits until
// it is released, one allocated and freed by the holder itself goes
// through, and neither leaves a preemption or migrate-disable level behind.
KTEST(page_alloc, held_list_lock_is_waited_for_or_nested)
{
    struct pcp_contender c = {};
    // The thread runs on this CPU, whose lists have a page for it: without
    // the lock's test it would take it at once.
    migrate_disable();
    struct task_struct *t = locking_ktest::make_fifo_thread(pcp_contend, &c, 10, "ktest-pa-lock");
    KASSERT(!IS_ERR(t));
    __free_page(alloc_page(GFP_KERNEL));
    local_lock(pa_lock);
    wake_up_process(t);
    locking_ktest::wait_until_blocked_or_done(t, &c.done);
    KEXPECT_EQ(atomic_read(&c.done), 0, "went past a held pa_lock");
    // The owner nests.
    auto before = locking_ktest::task_depths::now();
    struct page *page = alloc_page(GFP_KERNEL);
    KEXPECT(page != nullptr);
    if (page)
        __free_page(page);
    KEXPECT(locking_ktest::task_depths::now() == before);
    local_unlock(pa_lock);
    migrate_enable();
    KEXPECT(yield_until(&c.done, 1), "never got the lock");
    KEXPECT(c.got);
    KEXPECT(c.after == c.before, "preempt %d -> %d, migrate %d -> %d", c.before.preempt,
            c.after.preempt, c.before.migrate, c.after.migrate);
    kthread_stop(t);
}

// The lists' marks hold through the short sections and the bracket alike: a
// single page from an empty list refills it with a batch from the zone; frees
// below the high mark stay on the list, and the free that reaches it sends a
// batch back, so no list is ever left at its high mark; a zone whose lists
// have no room (high 0, the small DMA zone) takes every freed page back at
// once. The test's own CPU, with the other CPUs held.
KTEST(page_alloc, list_marks_hold_on_both_paths)
{
    above_other_tasks guard;
    migrate_disable();
    int cpu = raw_smp_processor_id();
    struct row {
        const char *what;
        gfp_t gfp;
    };
    static const row rows[] = {
        { "kernel", GFP_KERNEL },
        { "dma", GFP_KERNEL | GFP_DMA },
    };
    // Enough for one list past its high mark.
    static struct page *pages[1024];
    for (const row &r : rows) {
        drain_pages(cpu);
        struct page *first = alloc_page(r.gfp);
        KASSERT(first, "%s", r.what);
        struct zone *zone = page_zone(first);
        struct per_cpu_pages *pcp = &per_cpu_ptr(zone->pageset, cpu)->pcp;
        int high = READ_ONCE(pcp->high), batch = READ_ONCE(pcp->batch);
        KEXPECT_EQ(pcp->count, high ? batch - 1 : 0, "%s: the refill", r.what);
        __free_page(first);
        KEXPECT_EQ(pcp->count, high ? batch : 0, "%s: freed onto the list", r.what);
        if (!high)
            continue;
        // Pages of the zone (the fair pass may hand out others: they go
        // back afterwards), then all freed: the list passes its mark.
        int n = 0, others = 0;
        while (n < high + batch && n + others < (int)ARRAY_SIZE(pages)) {
            struct page *p = alloc_page(r.gfp);
            if (!p)
                break;
            if (page_zone(p) == zone)
                pages[n++] = p;
            else
                pages[ARRAY_SIZE(pages) - ++others] = p;
        }
        KEXPECT(n > high - pcp->count, "%s: only %d pages", r.what, n);
        bool reached = false;
        int returned = 0;
        for (int i = 0; i < n; i++) {
            int was = pcp->count;
            __free_page(pages[i]);
            reached |= pcp->count >= high;
            returned += pcp->count < was;
        }
        KEXPECT(!reached, "%s: a list left at its high mark %d", r.what, high);
        KEXPECT(returned > 0, "%s: no batch went back", r.what);
        for (int i = 0; i < others; i++)
            __free_page(pages[ARRAY_SIZE(pages) - 1 - i]);
    }
    migrate_enable();
    KEXPECT(free_lists_consistent(__kt));
}

namespace {

struct page_handover {
    struct page *page;
    bool late_bootmem;      // given back as boot memory freed late, else as high memory
    atomic_t done;
};

int hand_over_page(void *arg)
{
    auto *h = (struct page_handover *)arg;
    if (h->late_bootmem)
        __memblock_free_late(page_to_phys(h->page), PAGE_SIZE);
    else
        free_highmem_page(h->page);
    atomic_set(&h->done, 1);
    return locking_ktest::wait_for_stop();
}

} // namespace

// Pages handed over after start-up (a crash kernel's high memory, boot
// memory freed late by the bounce buffers or the firmware) move the totals
// that other tasks change under their lock: a hand-over while the lock is
// held waits for it and then counts the page once.
KTEST(page_alloc, late_handovers_wait_for_the_count_lock)
{
    const struct {
        bool late_bootmem;
        const char *what;
    } cases[] = { { false, "high memory" }, { true, "late boot memory" } };
    for (const auto &c : cases) {
        if (!c.late_bootmem && !totalhigh_pages)
            continue;
        struct page *page;
        if (c.late_bootmem) {
            page = alloc_page(GFP_KERNEL);
        } else {
            // From the high zone itself, past the fair pass's spreading.
            struct zonelist *zonelist = node_zonelist(0, GFP_HIGHUSER);
            struct zone *preferred;
            first_zones_zonelist(zonelist, ZONE_HIGHMEM, nullptr, &preferred);
            page = get_page_from_freelist(GFP_HIGHUSER, nullptr, 0, zonelist, ZONE_HIGHMEM,
                                          ALLOC_WMARK_LOW, preferred, MIGRATE_MOVABLE);
        }
        KASSERT(page && PageHighMem(page) == !c.late_bootmem, "%s: no page", c.what);
        // A reserved page, as the crash kernel's and boot memory are.
        SetPageReserved(page);
        adjust_managed_page_count(page, -1);
        struct page_handover h = { page, c.late_bootmem, ATOMIC_INIT(0) };
        migrate_disable();
        struct task_struct *t =
            locking_ktest::make_fifo_thread(hand_over_page, &h, 10, "ktest-handover");
        KASSERT(!IS_ERR(t));
        struct zone *zone = page_zone(page);
        unsigned long total, high, managed;
        {
            spin_guard g(&managed_page_count_lock);
            total = totalram_pages;
            high = totalhigh_pages;
            managed = zone->managed_pages;
            wake_up_process(t);
            locking_ktest::wait_until_blocked_on_or_done(t, &managed_page_count_lock.lock,
                                                         &h.done);
            KEXPECT(!atomic_read(&h.done) && totalram_pages == total &&
                        totalhigh_pages == high && zone->managed_pages == managed,
                    "%s: totals changed under the held lock: ram %lu -> %lu, managed %lu -> %lu",
                    c.what, total, totalram_pages, managed, zone->managed_pages);
        }
        migrate_enable();
        KEXPECT(yield_until(&h.done, 1), "%s: the hand-over never ended", c.what);
        kthread_stop(t);
        KEXPECT_EQ(totalram_pages, total + 1, "%s", c.what);
        KEXPECT_EQ(totalhigh_pages, high + (c.late_bootmem ? 0 : 1), "%s", c.what);
        KEXPECT_EQ(zone->managed_pages, managed + 1, "%s", c.what);
    }
}

namespace {

// A change of a block's isolation that a free meets after it read the
// block's type and before it took the zone lock.
struct isolation_change {
    struct page *page;
    bool isolate;           // else the block goes back to MOVABLE
    int err;
    atomic_t done;
    struct task_struct *thread;
};
isolation_change change;

int change_isolation(void *)
{
    if (change.isolate)
        change.err = set_migratetype_isolate(change.page, false);
    else
        unset_migratetype_isolate(change.page, MIGRATE_MOVABLE);
    atomic_set(&change.done, 1);
    return locking_ktest::wait_for_stop();
}

// The free goes on once the block's type changed: isolating waits for this
// CPU's lists afterwards, which the free holds.
void change_at_free(struct page *)
{
    wake_up_process(change.thread);
    locking_ktest::wait_until_blocked_by_or_done(change.thread, current, &change.done);
}

// The type of the free list that holds the free block containing page; -1
// when the page is not free, -2 when its block is on no list.
int free_list_type_of(struct page *page)
{
    struct zone *zone = page_zone(page);
    unsigned long pfn = page_to_pfn(page);
    spin_guard g(&zone->lock);
    for (unsigned int order = 0; order < MAX_ORDER; order++) {
        struct page *head = page - (pfn & ((1UL << order) - 1));
        if (!PageBuddy(head) || page_order(head) < order)
            continue;
        struct free_area *area = &zone->free_area[page_order(head)];
        for (int t = 0; t < MIGRATE_TYPES; t++) {
            struct page *p;
            list_for_each_entry(p, &area->free_list[t], lru)
                if (p == head)
                    return t;
        }
        return -2;
    }
    return -1;
}

} // namespace

// A free reads its block's type before it takes the zone lock, and
// isolation changes the type under that lock. A block isolated in between
// takes the freed pages onto its isolated lists, out of the free count; one
// given back in between takes them onto its movable lists and counts them.
// Otherwise an isolated block hands out pages and the free count drifts, or
// freed pages stay stranded on the lists of a block no longer isolated.
KTEST(page_alloc, a_free_follows_an_isolation_change_before_the_zone_lock)
{
    above_other_tasks guard;
    struct row {
        const char *what;
        unsigned int order;     // 1 frees in the buddy lists, 0 past the per-CPU lists
        bool isolate;
        int want;
    };
    static const row rows[] = {
        { "isolated", 1, true, MIGRATE_ISOLATE },
        { "given back", 0, false, MIGRATE_MOVABLE },
    };
    for (const row &r : rows) {
        // A whole pageblock (isolation refuses one its zone holds only in
        // part) of movable pages, of which the row keeps the first block.
        // A fragmented zone may serve the request from its reserve blocks,
        // which keep their type: those are held aside while one of type
        // movable is looked for, and given back after.
        struct page *page = nullptr, *aside[8] = {};
        unsigned int n_aside = 0;
        while (!page && n_aside < ARRAY_SIZE(aside)) {
            struct page *p = alloc_pages((GFP_HIGHUSER_MOVABLE & ~__GFP_WAIT) | __GFP_NOWARN,
                                         pageblock_order);
            if (!p)
                break;
            if (get_pageblock_migratetype(p) == MIGRATE_MOVABLE)
                page = p;
            else
                aside[n_aside++] = p;
        }
        for (unsigned int i = 0; i < n_aside; i++)
            __free_pages(aside[i], pageblock_order);
        KASSERT(page, "%s: no movable pageblock to be had (%u of other types)", r.what, n_aside);
        split_page(page, pageblock_order);
        for (unsigned long i = 1UL << r.order; i < pageblock_nr_pages; i++)
            __free_page(page + i);
        for (unsigned long i = 1; i < (1UL << r.order); i++)
            set_page_count(page + i, 0);
        if (!r.isolate)
            KASSERT(set_migratetype_isolate(page, false) == 0, "%s", r.what);
        change = { page, r.isolate, 0, ATOMIC_INIT(0), nullptr };
        change.thread = locking_ktest::make_fifo_thread(change_isolation, nullptr, 0, "ktest-isolate");
        KASSERT(!IS_ERR(change.thread), "%s", r.what);
        {
            pause_point_arm arm(page_alloc_detail::free_one_page_unlocked_pause, change_at_free,
                                current);
            __free_pages(page, r.order);
            KEXPECT(arm.reached(), "%s: the free never came to the window", r.what);
        }
        KEXPECT(yield_until(&change.done, 1), "%s: the change never ended", r.what);
        kthread_stop(change.thread);
        KEXPECT_EQ(change.err, 0, "%s", r.what);
        KEXPECT_EQ(free_list_type_of(page), r.want, "%s", r.what);
        if (r.isolate && !change.err)
            unset_migratetype_isolate(page, MIGRATE_MOVABLE);
        KEXPECT_EQ(free_list_type_of(page), MIGRATE_MOVABLE, "%s", r.what);
        KEXPECT(free_lists_consistent(__kt), "%s", r.what);
    }
}
