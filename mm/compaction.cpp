// Memory compaction. Two scanners walk towards each other through a zone:
// the migration scanner upwards takes movable pages off the LRU lists, the
// free scanner downwards takes free pages out of the buddy lists, and
// migration moves the first into the second, one batch at a time. Skip bits
// and the zone's cached start positions are hints shared without locks.
#include <tovra/compaction.h>
#include <tovra/migrate.h>
#include <tovra/balloon_compaction.h>
#include <tovra/mm.h>
#include <tovra/mm_inline.h>
#include <tovra/swap.h>
#include <tovra/gfp.h>
#include <tovra/vmstat.h>
#include <tovra/sched.h>
#include <tovra/sysctl.h>
#include <tovra/backing-dev.h>
#include <tovra/spinlock.h>
#include <tovra/errno.h>
#include <trace/events/compaction.h>

// Pages isolated for one migration batch.
#define COMPACT_CLUSTER_MAX 32
// The LRU lock is looked at for a pending reschedule this often.
#define COMPACT_LOCK_CHECK  32

extern "C" {

int sysctl_compact_memory;
// compaction_suitable compares this with the zone's fragmentation index. An index from 0 up to and
// including this value skips the zone, so raising it makes compaction rarer: with 500, an index of
// 500 is skipped and 501 is compacted.
int sysctl_extfrag_threshold = 500;

static bool current_is_kswapd(void)
{
    return current->flags & PF_KSWAPD;
}

// Gives every page on the list back to the allocator and returns how many there were, so that
// compact_zone can subtract them from nr_freepages. The safe form of the walk is needed because
// each entry is unlinked and freed inside the loop.
static unsigned long release_freepages(struct list_head *freelist)
{
    struct page *page, *next;
    unsigned long count = 0;
    list_for_each_entry_safe(page, next, freelist, lru) {
        list_del(&page->lru);
        __free_page(page);
        count++;
    }
    return count;
}

// Only MOVABLE blocks are worth an asynchronous run.
static bool migrate_async_suitable(int migratetype)
{
    return migratetype == MIGRATE_MOVABLE;
}

// Tells a scanner whether a pageblock is worth entering. The answer is only a hint that may be
// stale; ignore_skip_hint makes a run look at all blocks regardless.
static bool isolation_suitable(struct compact_control *cc, struct page *page)
{
    if (cc->ignore_skip_hint)
        return true;
    return !get_pageblock_skip(page);
}

// The page at pfn when it exists and belongs to zone, else NULL.
static struct page *zone_block_page(struct zone *zone, unsigned long pfn)
{
    if (!pfn_valid(pfn))
        return nullptr;
    struct page *page = pfn_to_page(pfn);
    return page_zone(page) == zone ? page : nullptr;
}

// Forgets all hints of the zone: the cached starts go back to its two ends and the skip bit of
// each pageblock is cleared. No lock is taken, so a scanner running at the same time may set a bit
// again, which costs only scan efficiency.
void __reset_isolation_suitable(struct zone *zone)
{
    unsigned long start_pfn = zone->zone_start_pfn;
    unsigned long end_pfn = zone_end_pfn(zone);
    zone->compact_cached_migrate_pfn = start_pfn;
    zone->compact_cached_free_pfn = end_pfn;
    zone->compact_blockskip_flush = false;
    for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn += pageblock_nr_pages) {
        cond_resched();
        if (struct page *page = zone_block_page(zone, pfn))
            clear_pageblock_skip(page);
    }
}

void reset_isolation_suitable(pg_data_t *pgdat)
{
    for (int zoneid = 0; zoneid < MAX_NR_ZONES; zoneid++) {
        struct zone *zone = &pgdat->node_zones[zoneid];
        if (!populated_zone(zone))
            continue;
        // The flag is raised by compact_finished when a run by a task other than kswapd has
        // covered the zone. Zones without it keep their hints.
        if (zone->compact_blockskip_flush)
            __reset_isolation_suitable(zone);
    }
}

// A block whose scan isolated nothing is skipped by later runs, and the
// zone's cached start moves past it.
static void update_pageblock_skip(struct compact_control *cc, struct page *page,
                                  unsigned long nr_isolated, bool migrate_scanner)
{
    struct zone *zone = cc->zone;
    if (cc->ignore_skip_hint || !page || nr_isolated)
        return;
    unsigned long pfn = page_to_pfn(page);
    set_pageblock_skip(page);
    if (migrate_scanner) {
        // The cached start only moves forward, and only until this run isolates its first page.
        // After that the flag freezes it, so a later run starts no further than where movable
        // pages were found.
        if (!cc->finished_update_migrate && pfn > zone->compact_cached_migrate_pfn)
            zone->compact_cached_migrate_pfn = pfn;
    } else {
        // Mirror image of the migrate case: the free scanner's cached start only moves down, and
        // stops once free pages have been taken.
        if (!cc->finished_update_free && pfn < zone->compact_cached_free_pfn)
            zone->compact_cached_free_pfn = pfn;
    }
}

// Takes lock unless held, dropping it first when a reschedule is pending.
// False when an asynchronous run gives up (contended; lock not held).
static bool compact_checklock(spinlock_t *lock, bool locked, struct compact_control *cc)
{
    if (need_resched()) {
        if (locked)
            spin_unlock(lock);
        locked = false;
        // An asynchronous run never sleeps here. The contended flag outlives this call:
        // isolate_migratepages turns it into an abort, and compact_zone_order hands it to its
        // caller.
        if (!cc->sync) {
            cc->contended = true;
            return false;
        }
        cond_resched();
    }
    if (!locked)
        spin_lock(lock);
    return true;
}

// Decides whether free pages may be taken from the block that holds this page. Reserve and
// isolated blocks are refused first, even when they are entirely free.
static bool suitable_migration_target(struct page *page)
{
    int migratetype = get_pageblock_migratetype(page);
    if (migratetype == MIGRATE_RESERVE || is_migrate_isolate(migratetype))
        return false;
    // A whole free pageblock is taken whatever its type.
    if (PageBuddy(page) && page_order(page) >= pageblock_order)
        return true;
    return migrate_async_suitable(migratetype);
}

// Free pages of [blockpfn, end_pfn) onto freelist, split to order 0.
// strict: all or nothing (0).
static unsigned long isolate_freepages_block(struct compact_control *cc, unsigned long blockpfn,
                                             unsigned long end_pfn, struct list_head *freelist,
                                             bool strict)
{
    unsigned long nr_scanned = 0, total_isolated = 0;
    // Strict success is judged by comparing the isolated total with this length. A hole in the
    // range adds nothing to the total, so it makes a strict call fail as well.
    unsigned long nr_strict_required = end_pfn - blockpfn;
    struct page *valid_page = nullptr;
    bool locked = false;
    spinlock_t *lock = &cc->zone->lock;

    for (; blockpfn < end_pfn; blockpfn++) {
        nr_scanned++;
        if (!pfn_valid(blockpfn))
            continue;
        struct page *page = pfn_to_page(blockpfn);
        if (!valid_page)
            valid_page = page;
        if (!PageBuddy(page)) {
            if (strict)
                break;
            continue;
        }
        // The zone lock only once there is something to take.
        locked = compact_checklock(lock, locked, cc);
        if (!locked)
            break;
        // The block may have changed type while unlocked.
        if (!strict && !suitable_migration_target(page))
            break;
        if (!PageBuddy(page)) {
            if (strict)
                break;
            continue;
        }
        unsigned long isolated = (unsigned long)split_free_page(page);
        if (!isolated && strict)
            break;
        total_isolated += isolated;
        for (unsigned long i = 0; i < isolated; i++)
            list_add(&page[i].lru, freelist);
        // The loop adds the last one itself. A free chunk of 8 pages at 1000 sets blockpfn to
        // 1007, and the next pass looks at 1008. A large chunk can carry blockpfn beyond end_pfn.
        if (isolated)
            blockpfn += isolated - 1;
    }
    if (locked)
        spin_unlock(lock);
    // The pages already taken stay on freelist even though 0 is returned; isolate_freepages_range
    // releases them.
    if (strict && total_isolated < nr_strict_required)
        total_isolated = 0;
    // Only a block walked to its end may be marked. After an early break its remaining pages are
    // unknown, and a skip bit would hide them from later runs.
    if (blockpfn >= end_pfn)
        update_pageblock_skip(cc, valid_page, total_isolated, false);
    trace_mm_compaction_isolate_freepages(nr_scanned, total_isolated);
    count_vm_events(COMPACTFREE_SCANNED, (long)nr_scanned);
    if (total_isolated)
        count_vm_events(COMPACTISOLATED, (long)total_isolated);
    return total_isolated;
}

// Isolates the whole range or nothing. Returns 0 on failure; on success the pfn after the last
// isolated page, which can lie above end_pfn when the last free chunk reached across it.
unsigned long isolate_freepages_range(struct compact_control *cc, unsigned long start_pfn,
                                      unsigned long end_pfn)
{
    LIST_HEAD(freelist);
    unsigned long pfn = start_pfn, isolated;
    for (; pfn < end_pfn; pfn += isolated) {
        if (!pfn_valid(pfn) || cc->zone != page_zone(pfn_to_page(pfn)))
            break;
        // The + 1 makes an aligned pfn yield the end of its own block and not itself. With blocks
        // of 512 pages, 700 gives 1024 and 1024 gives 1536.
        unsigned long block_end_pfn = ALIGN(pfn + 1, pageblock_nr_pages);
        if (block_end_pfn > end_pfn)
            block_end_pfn = end_pfn;
        isolated = isolate_freepages_block(cc, pfn, block_end_pfn, &freelist, true);
        if (!isolated)
            break;
    }
    if (pfn < end_pfn) {
        // Part of the range was not free: nothing stays isolated.
        release_freepages(&freelist);
        return 0;
    }
    // The caller owns the pages now, each with one reference, on no list.
    while (!list_empty(&freelist))
        list_del(freelist.next);
    return pfn;
}

// Accounts the pages of this batch as isolated, for reclaim's throttle.
static void acct_isolated(struct zone *zone, struct compact_control *cc)
{
    long count[2] = { 0, 0 };
    struct page *page;
    list_for_each_entry(page, &cc->migratepages, lru)
        count[page_is_file_cache(page) ? 1 : 0]++;
    mod_zone_page_state(zone, NR_ISOLATED_ANON, count[0]);
    mod_zone_page_state(zone, NR_ISOLATED_FILE, count[1]);
}

// Isolation competes with reclaim: not past half the LRU pages.
static bool too_many_isolated(struct zone *zone)
{
    unsigned long active = zone_page_state(zone, NR_ACTIVE_FILE) +
                           zone_page_state(zone, NR_ACTIVE_ANON);
    unsigned long inactive = zone_page_state(zone, NR_INACTIVE_FILE) +
                             zone_page_state(zone, NR_INACTIVE_ANON);
    unsigned long isolated = zone_page_state(zone, NR_ISOLATED_FILE) +
                             zone_page_state(zone, NR_ISOLATED_ANON);
    return isolated > (inactive + active) / 2;
}

// Moves up to COMPACT_CLUSTER_MAX pages from the LRU lists to cc->migratepages and returns the pfn
// at which to resume. Returns 0 if it gave up before scanning. The caller must make sure that
// low_pfn is valid, because validity is tested below only at MAX_ORDER_NR_PAGES boundaries.
unsigned long isolate_migratepages_range(struct zone *zone, struct compact_control *cc,
                                         unsigned long low_pfn, unsigned long end_pfn,
                                         bool unevictable)
{
    unsigned long last_pageblock_nr = 0;
    unsigned long nr_scanned = 0, nr_isolated = 0;
    struct page *valid_page = nullptr;
    bool locked = false;
    bool skipped_async_unsuitable = false;
    isolate_mode_t mode = 0;
    if (!cc->sync)
        mode |= ISOLATE_MODE_ASYNC_MIGRATE;
    if (unevictable)
        mode |= ISOLATE_MODE_UNEVICTABLE;

    // A synchronous run waits here until reclaim has put pages back, and leaves only on a fatal
    // signal. An asynchronous one returns 0 at once, which isolate_migratepages reports as an
    // abort.
    while (unlikely(too_many_isolated(zone))) {
        if (!cc->sync)
            return 0;
        congestion_wait(BLK_RW_ASYNC, HZ / 10);
        if (__fatal_signal_pending(current))
            return 0;
    }

    cond_resched();
    for (; low_pfn < end_pfn; low_pfn++) {
        // Releases the LRU lock early when others wait for the CPU, even across a stretch of pages
        // that never reach compact_checklock. The next LRU page takes it again.
        if (locked && !(low_pfn % COMPACT_LOCK_CHECK) && need_resched()) {
            spin_unlock(&zone->lru_lock);
            locked = false;
        }
        if (!(low_pfn & (MAX_ORDER_NR_PAGES - 1)) && !pfn_valid(low_pfn)) {
            // Lands on the last frame of the hole; the loop increment then steps to the next
            // chunk.
            low_pfn += MAX_ORDER_NR_PAGES - 1;
            continue;
        }
        nr_scanned++;
        struct page *page = pfn_to_page(low_pfn);
        if (page_zone(page) != zone)
            continue;
        if (!valid_page)
            valid_page = page;
        unsigned long pageblock_nr = low_pfn >> pageblock_order;
        if (!isolation_suitable(cc, page))
            goto next_pageblock;
        // Tested without the zone lock, so the answer may be out of date. Nothing is taken on the
        // strength of it: the page is merely passed over.
        if (PageBuddy(page))
            continue;
        if (!cc->sync && last_pageblock_nr != pageblock_nr &&
            !migrate_async_suitable(get_pageblock_migratetype(page))) {
            // Freezes the cached start, since the block was passed over for its type and not
            // because it was empty. Otherwise a later synchronous run would begin above it. The
            // second flag keeps the skip bit from being set for the same reason.
            cc->finished_update_migrate = true;
            skipped_async_unsuitable = true;
            goto next_pageblock;
        }
        // Huge pages of the pool are never on an LRU list: they cannot
        // move on this machine and are passed frame by frame.
        if (!PageLRU(page)) {
            // A balloon page is taken only if the LRU lock happens to be held already from an
            // earlier page; the lock is not acquired for its sake.
            if (unlikely(balloon_page_movable(page)) && locked && balloon_page_isolate(page))
                goto isolated;
            continue;
        }
        locked = compact_checklock(&zone->lru_lock, locked, cc);
        if (!locked || __fatal_signal_pending(current))
            break;
        // The page may have left the LRU between the unlocked test above and taking the lock.
        if (!PageLRU(page))
            continue;
        {
            struct lruvec *lruvec = mem_cgroup_page_lruvec(page, zone);
            // A nonzero result means the page does not suit the mode or could not be grabbed. It
            // stays on its LRU list and the scan goes on.
            if (__isolate_lru_page(page, mode) != 0)
                continue;
            del_page_from_lru_list(page, lruvec, page_lru(page));
        }
    isolated:
        cc->finished_update_migrate = true;
        list_add(&page->lru, &cc->migratepages);
        cc->nr_migratepages++;
        nr_isolated++;
        if (cc->nr_migratepages == COMPACT_CLUSTER_MAX) {
            // The break bypasses the loop increment, so the pfn is advanced by hand. Without it
            // the next call would start on the page just isolated.
            ++low_pfn;
            break;
        }
        continue;
    next_pageblock:
        // Ends on the last frame of the block, and the loop increment enters the next one. With
        // blocks of 512 pages, 1030 becomes 1535 and the scan resumes at 1536.
        low_pfn = ALIGN(low_pfn + 1, pageblock_nr_pages) - 1;
        last_pageblock_nr = pageblock_nr;
    }

    acct_isolated(zone, cc);
    if (locked)
        spin_unlock(&zone->lru_lock);
    // Requires a scan that reached the exact end without passing over a block for its type. A full
    // batch or a lost lock usually stops short of it, leaving the block open for the next run.
    if (low_pfn == end_pfn && !skipped_async_unsuitable)
        update_pageblock_skip(cc, valid_page, nr_isolated, true);
    trace_mm_compaction_isolate_migratepages(nr_scanned, nr_isolated);
    count_vm_events(COMPACTMIGRATE_SCANNED, (long)nr_scanned);
    if (nr_isolated)
        count_vm_events(COMPACTISOLATED, (long)nr_isolated);
    return low_pfn;
}

// Free pages for the batch, from the top of the zone down to the
// migration scanner; only as many as the batch needs.
static void isolate_freepages(struct zone *zone, struct compact_control *cc)
{
    unsigned long pfn = cc->free_pfn & ~(pageblock_nr_pages - 1);
    // The lowest block the free scanner may use is the one after the migration scanner's block. As
    // low_pfn is at least one pageblock, subtracting a block from any pfn at or above it cannot
    // wrap below zero.
    unsigned long low_pfn = ALIGN(cc->migrate_pfn + 1, pageblock_nr_pages);
    // Starts at the smaller of the two, so that the highest block that yields pages replaces it
    // below.
    unsigned long high_pfn = low_pfn < pfn ? low_pfn : pfn;
    unsigned long z_end_pfn = zone_end_pfn(zone);
    unsigned long nr_freepages = cc->nr_freepages;

    // Stops once the free pages held match the batch. The last block is still scanned to its end,
    // so there may be more than needed; the surplus stays on cc->freepages for the next batch.
    for (; pfn >= low_pfn && cc->nr_migratepages > nr_freepages; pfn -= pageblock_nr_pages) {
        cond_resched();
        struct page *page = zone_block_page(zone, pfn);
        if (!page)
            continue;
        if (!suitable_migration_target(page))
            continue;
        if (!isolation_suitable(cc, page))
            continue;
        unsigned long end_pfn = pfn + pageblock_nr_pages;
        if (end_pfn > z_end_pfn)
            end_pfn = z_end_pfn;
        unsigned long isolated = isolate_freepages_block(cc, pfn, end_pfn, &cc->freepages, false);
        nr_freepages += isolated;
        if (isolated) {
            cc->finished_update_free = true;
            if (pfn > high_pfn)
                high_pfn = pfn;
        }
    }
    // Crossed: the run is over. Otherwise the next search starts where
    // pages were last found: migration may have freed some there.
    if (pfn < low_pfn)
        cc->free_pfn = pfn > zone->zone_start_pfn ? pfn : zone->zone_start_pfn;
    else
        cc->free_pfn = high_pfn;
    cc->nr_freepages = nr_freepages;
}

// Callback through which migrate_pages obtains a target page; data carries the compact_control
// pointer. Free pages are searched for only when the list has run dry. A null return means that
// the free scanner found nothing more, which compact_zone sees as -ENOMEM.
static struct page *compaction_alloc(struct page *migratepage, unsigned long data, int **result)
{
    auto *cc = (struct compact_control *)data;
    if (list_empty(&cc->freepages)) {
        isolate_freepages(cc->zone, cc);
        if (list_empty(&cc->freepages))
            return nullptr;
    }
    struct page *freepage = list_first_entry(&cc->freepages, struct page, lru);
    list_del(&freepage->lru);
    cc->nr_freepages--;
    return freepage;
}

// The lists' lengths after migration took from both.
static void update_nr_listpages(struct compact_control *cc)
{
    unsigned long nr_migratepages = 0, nr_freepages = 0;
    struct page *page;
    list_for_each_entry(page, &cc->migratepages, lru)
        nr_migratepages++;
    list_for_each_entry(page, &cc->freepages, lru)
        nr_freepages++;
    cc->nr_migratepages = nr_migratepages;
    cc->nr_freepages = nr_freepages;
}

// abort ends the run, none means that the block was passed over and the loop should go on, and
// success means that the batch may be migrated, even if it is empty.
enum class isolate_result : u8 { abort, none, success };

static isolate_result isolate_migratepages(struct zone *zone, struct compact_control *cc)
{
    unsigned long low_pfn = cc->migrate_pfn > zone->zone_start_pfn ? cc->migrate_pfn
                                                                    : zone->zone_start_pfn;
    // One call covers at most the rest of one pageblock, so compact_finished is consulted at least
    // once per block.
    unsigned long end_pfn = ALIGN(low_pfn + 1, pageblock_nr_pages);
    if (end_pfn > cc->free_pfn || !pfn_valid(low_pfn)) {
        // Steps over the block. If the free scanner was the reason, this also ends the run: with
        // both scanners at 1024 and blocks of 512, migrate_pfn becomes 1536, and compact_finished
        // then sees free_pfn below it.
        cc->migrate_pfn = end_pfn;
        return isolate_result::none;
    }
    low_pfn = isolate_migratepages_range(zone, cc, low_pfn, end_pfn, false);
    if (!low_pfn || cc->contended)
        return isolate_result::abort;
    cc->migrate_pfn = low_pfn;
    return isolate_result::success;
}

// Decides before each batch whether to go on. Meeting scanners mean the zone was covered
// (COMPACT_COMPLETE); a fatal signal or a usable free page gives COMPACT_PARTIAL.
static int compact_finished(struct zone *zone, struct compact_control *cc)
{
    if (__fatal_signal_pending(current))
        return COMPACT_PARTIAL;
    if (cc->free_pfn <= cc->migrate_pfn) {
        // Both cached starts return to the zone's ends, so the next run covers it from the
        // beginning.
        zone->compact_cached_migrate_pfn = zone->zone_start_pfn;
        zone->compact_cached_free_pfn = zone_end_pfn(zone);
        // kswapd clears the skip bits when it next goes to sleep.
        if (!current_is_kswapd())
            zone->compact_blockskip_flush = true;
        return COMPACT_COMPLETE;
    }
    // Order -1 asks for the whole zone to be compacted, so no free page of any size ends it early.
    if (cc->order == -1)
        return COMPACT_CONTINUE;
    unsigned long watermark = low_wmark_pages(zone) + (1UL << cc->order);
    if (!zone_watermark_ok(zone, (unsigned int)cc->order, watermark, 0, 0))
        return COMPACT_CONTINUE;
    // The watermark alone does not show that a page of the right type exists, so the free lists
    // are searched from the wanted order up.
    for (int order = cc->order; order < MAX_ORDER; order++) {
        struct free_area *area = &zone->free_area[order];
        if (!list_empty(&area->free_list[cc->migratetype]))
            return COMPACT_PARTIAL;
        // For requests of a pageblock or more, a free chunk of any type will do, since it spans
        // whole blocks.
        if (cc->order >= (int)pageblock_order && area->nr_free)
            return COMPACT_PARTIAL;
    }
    return COMPACT_CONTINUE;
}

int compaction_suitable(struct zone *zone, int order)
{
    if (order == -1)
        return COMPACT_CONTINUE;
    // Room for the copies migration makes.
    unsigned long watermark = low_wmark_pages(zone) + (2UL << order);
    if (!zone_watermark_ok(zone, 0, watermark, 0, 0))
        return COMPACT_SKIPPED;
    int fragindex = fragmentation_index(zone, (unsigned int)order);
    // This index value stands for a request that could already be met, so only the watermark at
    // the wanted order decides whether work remains.
    if (fragindex == -1000)
        return zone_watermark_ok(zone, (unsigned int)order, watermark, 0, 0) ? COMPACT_PARTIAL
                                                                             : COMPACT_CONTINUE;
    // Low fragmentation: a failure would be for lack of memory.
    if (fragindex >= 0 && fragindex <= sysctl_extfrag_threshold)
        return COMPACT_SKIPPED;
    return COMPACT_CONTINUE;
}

// Runs one zone from its cached positions until compact_finished stops it or a batch cannot
// proceed. The caller must have set zone, order and sync and initialised both lists. On return
// both lists are empty: unmigrated pages are put back and unused free pages released.
int compact_zone(struct zone *zone, struct compact_control *cc)
{
    unsigned long start_pfn = zone->zone_start_pfn;
    unsigned long end_pfn = zone_end_pfn(zone);
    int ret = compaction_suitable(zone, cc->order);
    if (ret == COMPACT_SKIPPED || ret == COMPACT_PARTIAL)
        return ret;

    if (compaction_restarting(zone, cc->order) && !current_is_kswapd())
        __reset_isolation_suitable(zone);

    cc->migrate_pfn = zone->compact_cached_migrate_pfn;
    cc->free_pfn = zone->compact_cached_free_pfn;
    // The cached positions are unlocked hints, so values outside the zone are replaced and written
    // back before the scanners trust them.
    if (cc->free_pfn < start_pfn || cc->free_pfn > end_pfn) {
        cc->free_pfn = end_pfn & ~(pageblock_nr_pages - 1);
        zone->compact_cached_free_pfn = cc->free_pfn;
    }
    if (cc->migrate_pfn < start_pfn || cc->migrate_pfn > end_pfn) {
        cc->migrate_pfn = start_pfn;
        zone->compact_cached_migrate_pfn = cc->migrate_pfn;
    }
    trace_mm_compaction_begin(start_pfn, cc->migrate_pfn, cc->free_pfn, end_pfn);
    migrate_prep_local();

    while ((ret = compact_finished(zone, cc)) == COMPACT_CONTINUE) {
        switch (isolate_migratepages(zone, cc)) {
        case isolate_result::abort:
            ret = COMPACT_PARTIAL;
            putback_movable_pages(&cc->migratepages);
            cc->nr_migratepages = 0;
            goto out;
        case isolate_result::none:
            // This continues the while loop, whereas the break below leaves only the switch and
            // goes on to migrate.
            continue;
        case isolate_result::success:
            break;
        }
        unsigned long nr_migrate = cc->nr_migratepages;
        int err = migrate_pages(&cc->migratepages, compaction_alloc, (unsigned long)cc,
                                cc->sync ? MIGRATE_SYNC_LIGHT : MIGRATE_ASYNC, MR_COMPACTION);
        update_nr_listpages(cc);
        trace_mm_compaction_migratepages(nr_migrate - cc->nr_migratepages, cc->nr_migratepages);
        if (err) {
            putback_movable_pages(&cc->migratepages);
            // A leftover count would make the next batch stop early: with 5 still counted, it
            // would reach the limit of 32 after 27 pages.
            cc->nr_migratepages = 0;
            // No free page left for a target.
            if (err == -ENOMEM && cc->migrate_pfn < cc->free_pfn) {
                // Taken only while the scanners are still apart. If they have met, the loop goes
                // round once more so that compact_finished can report COMPACT_COMPLETE and reset
                // the cached starts.
                ret = COMPACT_PARTIAL;
                goto out;
            }
        }
    }
out:
    cc->nr_freepages -= release_freepages(&cc->freepages);
    trace_mm_compaction_end(ret);
    return ret;
}

static int compact_zone_order(struct zone *zone, int order, gfp_t gfp_mask, bool sync,
                              bool *contended)
{
    // Zeroing matters: it leaves skip hints honoured, the cached starts free to move and contended
    // false.
    struct compact_control cc = {};
    cc.order = order;
    cc.migratetype = allocflags_to_migratetype(gfp_mask);
    cc.zone = zone;
    cc.sync = sync;
    INIT_LIST_HEAD(&cc.freepages);
    INIT_LIST_HEAD(&cc.migratepages);
    int ret = compact_zone(zone, &cc);
    *contended = cc.contended;
    return ret;
}

// Direct compaction on behalf of an allocation: tries the allowed zones in order and stops at the
// first whose watermark is met for this order. contended is overwritten for each zone, so it
// reflects the last one tried, and stays untouched if none is.
unsigned long try_to_compact_pages(struct zonelist *zonelist, int order, gfp_t gfp_mask,
                                   nodemask_t *nodemask, bool sync, bool *contended)
{
    int rc = COMPACT_SKIPPED;
    // Migration may need the file system and I/O.
    if (!order || !(gfp_mask & __GFP_FS) || !(gfp_mask & __GFP_IO))
        return rc;
    count_vm_event(COMPACTSTALL);
    struct zoneref *z;
    struct zone *zone;
    for_each_zone_zonelist_nodemask(zone, z, zonelist, gfp_zone(gfp_mask), nodemask) {
        int status = compact_zone_order(zone, order, gfp_mask, sync, contended);
        // Keeps the numerically highest status, so one skipped zone does not hide progress made in
        // another.
        if (status > rc)
            rc = status;
        if (zone_watermark_ok(zone, (unsigned int)order, low_wmark_pages(zone), 0, 0))
            break;
    }
    return (unsigned long)rc;
}

static void __compact_pgdat(pg_data_t *pgdat, struct compact_control *cc)
{
    for (int zoneid = 0; zoneid < MAX_NR_ZONES; zoneid++) {
        struct zone *zone = &pgdat->node_zones[zoneid];
        if (!populated_zone(zone))
            continue;
        // One control structure serves all zones in turn, so counters and lists are set up afresh
        // for each.
        cc->nr_freepages = 0;
        cc->nr_migratepages = 0;
        cc->zone = zone;
        INIT_LIST_HEAD(&cc->freepages);
        INIT_LIST_HEAD(&cc->migratepages);
        // An explicit full compaction, order -1, disregards the back-off that earlier failures may
        // have set up.
        if (cc->order == -1 || !compaction_deferred(zone, cc->order))
            compact_zone(zone, cc);
        if (cc->order > 0) {
            // The outcome is judged by the watermark, not by compact_zone's return value. Only a
            // synchronous failure defers later runs; an asynchronous one skips too much to prove
            // anything.
            if (zone_watermark_ok(zone, (unsigned int)cc->order, low_wmark_pages(zone), 0, 0))
                compaction_defer_reset(zone, cc->order, false);
            else if (cc->sync)
                defer_compaction(zone, cc->order);
        }
    }
}

// Asynchronous compaction of a node for a given order. Order 0 needs no contiguity, and the
// negative order of a full run is not accepted here.
void compact_pgdat(pg_data_t *pgdat, int order)
{
    if (order < 0 || !order)
        return;
    struct compact_control cc = {};
    cc.order = order;
    cc.sync = false;
    __compact_pgdat(pgdat, &cc);
}

int sysctl_compaction_handler(struct ctl_table *table, int write, user_ptr<void> buffer,
                              size_t *length, loff_t *ppos)
{
    if (write) {
        // Must come before the scan: pages still waiting in per-CPU batches are not yet on an LRU
        // list, and the migration scanner would pass them by.
        lru_add_drain_all();
        struct compact_control cc = {};
        // With this order compaction_suitable always says to continue, and neither watermarks nor
        // free lists end the run early.
        cc.order = -1;
        cc.sync = true;
        __compact_pgdat(NODE_DATA(0), &cc);
    }
    return 0;
}

int sysctl_extfrag_handler(struct ctl_table *table, int write, user_ptr<void> buffer,
                           size_t *length, loff_t *ppos)
{
    proc_dointvec_minmax(table, write, buffer, length, ppos);
    return 0;
}

} // extern "C"
