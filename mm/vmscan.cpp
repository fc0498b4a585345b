// Page reclaim: which pages leave memory (scanning the LRU lists), when and
// how hard (direct reclaim from the allocator, kswapd in the background),
// and the shrinkers of caches outside the lists.
//
// A scan isolates a batch of pages from the tail of a list under lru_lock,
// examines them without it (page lock held), and puts the survivors back.
// Every isolated page is counted in NR_ISOLATED_* until it is back or freed.
#include <tovra/freezer.h>
#include <tovra/swap.h>
#include <tovra/shrinker.h>
#include <tovra/mm.h>
#include <tovra/mm_inline.h>
#include <tovra/mmzone.h>
#include <tovra/gfp.h>
#include <tovra/pagemap.h>
#include <tovra/rmap.h>
#include <tovra/vmstat.h>
#include <tovra/writeback.h>
#include <tovra/backing-dev.h>
#include <tovra/buffer_head.h>
#include <tovra/blkdev.h>
#include <tovra/fs.h>
#include <tovra/sched.h>
#include <tovra/kthread.h>
#include <tovra/wait.h>
#include <tovra/cpu.h>
#include <tovra/cpumask.h>
#include <tovra/rwsem.h>
#include <tovra/slab.h>
#include <tovra/printk.h>
#include <tovra/bug.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/export.h>
#include <tovra/math64.h>
#include <tovra/oom.h>
#include <tovra/compaction.h>
#include <tovra/balloon_compaction.h>
#include <tovra/memcontrol.h>
#include <tovra/vmpressure.h>
#include <tovra/cpuset.h>
#include <tovra/delayacct.h>
#include "vmscan_internal.h"
#include <trace/events/vmscan.h>

namespace {

// Decides how many pages to take from each LRU list, and takes them. try_to_free_pages,
// try_to_free_mem_cgroup_pages and shrink_all_memory fill a scan_control and run
// do_try_to_free_pages, while kswapd runs balance_pgdat; both go through shrink_zone and
// shrink_lruvec to the two list shrinkers. shrink_page_list settles the fate of the pages taken
// from an inactive list. The scan_control carries goals and permissions down and the scanned and
// reclaimed counts back up. Each step down in priority doubles the share of a list that is
// scanned, and zone flags set by one scan steer later ones.
inline bool current_is_kswapd() { return current->flags & PF_KSWAPD; }
// Group reclaim enforces a control group's limit; global reclaim the zones'.
inline bool global_reclaim(const struct scan_control *sc) { return !sc->target_mem_cgroup; }
inline bool fatal_signal() { return signal_pending_flag(current) && __fatal_signal_pending(current); }

// With control groups enabled each group has its own lists, so the size comes from the lruvec;
// otherwise the zone's counter is the size of its only lruvec.
unsigned long get_lru_size(struct lruvec *lruvec, enum lru_list lru)
{
    if (!mem_cgroup_disabled())
        return mem_cgroup_get_lru_size(lruvec, lru);
    return zone_page_state(lruvec_zone(lruvec), lru_zone_stat(lru));
}

int vmscan_swappiness(struct scan_control *sc)
{
    if (global_reclaim(sc))
        return vm_swappiness;
    return mem_cgroup_swappiness(sc->target_mem_cgroup);
}

} // namespace

extern "C" {

// vm.swappiness: how readily reclaim takes anonymous pages (0..100).
int vm_swappiness = 60;

// ---------------------------------------------------------------------------
// Shrinkers

LIST_HEAD(shrinker_list);
// Taken for writing to change shrinker_list and for reading while shrink_slab walks it and calls
// the shrinkers.
DECLARE_RWSEM(shrinker_rwsem);

int register_shrinker(struct shrinker *shrinker)
{
    // One node: the per-node calls are the single call.
    shrinker->flags &= ~SHRINKER_NUMA_AWARE;
    // The counters must exist before the shrinker goes on the list, because shrink_slab may call
    // it from that moment on.
    shrinker->nr_deferred = (atomic_long_t *)kzalloc(sizeof(*shrinker->nr_deferred) * MAX_NUMNODES,
                                                     GFP_KERNEL);
    if (!shrinker->nr_deferred)
        return -ENOMEM;
    down_write(&shrinker_rwsem);
    list_add_tail(&shrinker->list, &shrinker_list);
    up_write(&shrinker_rwsem);
    return 0;
}
EXPORT_SYMBOL(register_shrinker);

void unregister_shrinker(struct shrinker *shrinker)
{
    // Getting the lock for writing waits out a shrink_slab that is walking the list, so nobody
    // uses nr_deferred any more when it is freed below.
    down_write(&shrinker_rwsem);
    list_del(&shrinker->list);
    up_write(&shrinker_rwsem);
    kfree(shrinker->nr_deferred);
    shrinker->nr_deferred = nullptr;
}
EXPORT_SYMBOL(unregister_shrinker);

#define SHRINK_BATCH 128

// Asks a cache for the share of its objects that matches the share of LRU pages scanned, weighted
// by 4 / seeks. With 1000 pages scanned, lru_pages 9999, seeks 2 and 5000 freeable objects, delta
// is 2000 * 5000 / 10000 = 1000. In batches of 128 that makes seven calls, and the remaining 104
// objects are deferred to a later call.
static unsigned long shrink_slab_node(struct shrink_control *shrinkctl, struct shrinker *shrinker,
                                      unsigned long nr_pages_scanned, unsigned long lru_pages)
{
    int nid = shrinkctl->nid;
    long batch_size = shrinker->batch ? shrinker->batch : SHRINK_BATCH;
    // An empty cache returns before the deferred count is taken, so that count stays for the time
    // when there is something to free.
    long freeable = (long)shrinker->count_objects(shrinker, shrinkctl);
    if (freeable == 0)
        return 0;
    // Concurrent reclaimers split the deferred work instead of repeating it.
    long nr = atomic_xchg(&shrinker->nr_deferred[nid], 0);
    long total_scan = nr;
    u64 delta = (4 * (u64)nr_pages_scanned) / (unsigned int)shrinker->seeks;
    delta *= (unsigned long)freeable;
    delta = div64_u64(delta, (u64)lru_pages + 1);
    total_scan += (long)delta;
    if (total_scan < 0) {
        printk(KERN_ERR "shrink_slab: %pF negative objects to delete nr=%ld\n",
               (void *)shrinker->scan_objects, total_scan);
        total_scan = freeable;
    }
    // Light pressure: do not let deferred work empty the cache at once.
    if ((long)delta < freeable / 4)
        total_scan = min(total_scan, freeable / 2);
    // Deferred work can pile up while a shrinker refuses to run; two passes over the cache are the
    // most that one call asks for.
    if (total_scan > freeable * 2)
        total_scan = freeable * 2;
    trace_mm_shrink_slab_start(shrinker, shrinkctl, nr, nr_pages_scanned, lru_pages,
                               (unsigned long)freeable, delta, (unsigned long)total_scan);

    unsigned long freed = 0;
    // The second condition serves caches smaller than a batch: with 50 freeable objects and a
    // total of 60, one call for 60 is made although 60 is less than 128. Without it such a cache
    // would only defer.
    while (total_scan >= batch_size || total_scan >= freeable) {
        long nr_to_scan = min(batch_size, total_scan);
        shrinkctl->nr_to_scan = (unsigned long)nr_to_scan;
        unsigned long ret = shrinker->scan_objects(shrinker, shrinkctl);
        // The shrinker cannot work in this context. What is left of total_scan goes back to
        // nr_deferred below, for a caller that can.
        if (ret == SHRINK_STOP)
            break;
        freed += ret;
        count_vm_events(SLABS_SCANNED, nr_to_scan);
        total_scan -= nr_to_scan;
        cond_resched();
    }
    // Added rather than stored, since another reclaimer may have deferred work of its own after
    // the exchange above emptied the counter.
    long new_nr = total_scan > 0
                      ? atomic_add_return((int)total_scan, &shrinker->nr_deferred[nid])
                      : atomic_read(&shrinker->nr_deferred[nid]);
    trace_mm_shrink_slab_end(shrinker, (int)freed, nr, new_nr);
    return freed;
}

unsigned long shrink_slab(struct shrink_control *shrinkctl, unsigned long nr_pages_scanned,
                          unsigned long lru_pages)
{
    // Callers whose scan found nothing still put a small amount of pressure on the caches, instead
    // of a delta of 0.
    if (nr_pages_scanned == 0)
        nr_pages_scanned = SWAP_CLUSTER_MAX;
    // Registration under way: say "not done" rather than "nothing left".
    if (!down_read_trylock(&shrinker_rwsem))
        return 1;
    unsigned long freed = 0;
    struct shrinker *shrinker;
    list_for_each_entry(shrinker, &shrinker_list, list) {
        shrinkctl->nid = 0;
        freed += shrink_slab_node(shrinkctl, shrinker, nr_pages_scanned, lru_pages);
    }
    up_read(&shrinker_rwsem);
    cond_resched();
    return freed;
}
EXPORT_SYMBOL(shrink_slab);

// ---------------------------------------------------------------------------
// Sizes and balance of the lists

unsigned long zone_reclaimable_pages(struct zone *zone)
{
    // Anonymous pages count only while swap has free slots, since otherwise they have nowhere to
    // go.
    unsigned long nr = zone_page_state(zone, NR_ACTIVE_FILE) +
                       zone_page_state(zone, NR_INACTIVE_FILE);
    if (get_nr_swap_pages() > 0)
        nr += zone_page_state(zone, NR_ACTIVE_ANON) + zone_page_state(zone, NR_INACTIVE_ANON);
    return nr;
}

// The active list may be up to inactive_ratio times as long as the inactive one. With a ratio of 3
// and 100 inactive pages, 300 active ones are still fine and 301 make the inactive list low.
bool inactive_anon_is_low(struct lruvec *lruvec)
{
    // Without swap, aging anonymous pages would be wasted work.
    if (!total_swap_pages)
        return false;
    if (!mem_cgroup_disabled())
        return mem_cgroup_inactive_anon_is_low(lruvec);
    struct zone *zone = lruvec_zone(lruvec);
    unsigned long inactive = zone_page_state(zone, NR_INACTIVE_ANON);
    unsigned long active = zone_page_state(zone, NR_ACTIVE_ANON);
    return inactive * zone->inactive_ratio < active;
}

// For file pages the limit is even: the list is low once it holds fewer pages than the active one.
// get_scan_count also uses this to tell whether there is plenty of cache that was used only once.
bool inactive_file_is_low(struct lruvec *lruvec)
{
    return get_lru_size(lruvec, LRU_INACTIVE_FILE) < get_lru_size(lruvec, LRU_ACTIVE_FILE);
}

static bool inactive_list_is_low(struct lruvec *lruvec, enum lru_list lru)
{
    return is_file_lru(lru) ? inactive_file_is_low(lruvec) : inactive_anon_is_low(lruvec);
}

// ---------------------------------------------------------------------------
// Isolation and putback

// lru_lock held.
unsigned long isolate_lru_pages(unsigned long nr_to_scan, struct lruvec *lruvec,
                                struct list_head *dst, unsigned long *nr_scanned,
                                struct scan_control *sc, unsigned int mode, enum lru_list lru)
{
    struct list_head *src = &lruvec->lists[lru];
    unsigned long nr_taken = 0;
    unsigned long scan;
    // scan counts the pages looked at, nr_taken those moved to dst. A busy page uses up a turn
    // too, so a list full of them ends the loop after nr_to_scan steps instead of circling.
    for (scan = 0; scan < nr_to_scan && !list_empty(src); scan++) {
        struct page *page = lru_to_page(src);
        switch (__isolate_lru_page(page, mode)) {
        case 0:
            // Only the group's size is adjusted here. The caller moves nr_taken from the zone's
            // list counter to NR_ISOLATED_* in one step before it drops lru_lock.
            mem_cgroup_update_lru_size(lruvec, lru, -1);
            list_move(&page->lru, dst);
            nr_taken++;
            break;
        case -EBUSY:
            // Busy now: to the head, so that the scan goes on past it.
            list_move(&page->lru, src);
            break;
        default:
            BUG();
        }
    }
    *nr_scanned = scan;
    trace_mm_vmscan_lru_isolate(sc->order, nr_to_scan, scan, nr_taken, mode, is_file_lru(lru));
    return nr_taken;
}

// Isolated pages whose last reference went are freed by the caller;
// compound ones here, with the lock dropped. lru_lock held.
static bool release_isolated(struct page *page, struct lruvec *lruvec, enum lru_list lru,
                             struct zone *zone, struct list_head *pages_to_free)
{
    // Drops the reference that isolation took. The callers have already put the page on an LRU
    // list, so a page that turns out to be unused must come off it again, with its flags cleared,
    // before it can be freed.
    if (!put_page_testzero(page))
        return false;
    __ClearPageLRU(page);
    __ClearPageActive(page);
    del_page_from_lru_list(page, lruvec, lru);
    if (unlikely(PageCompound(page))) {
        spin_unlock(&zone->lru_lock);
        (*get_compound_page_dtor(page))(page);
        spin_lock(&zone->lru_lock);
    } else {
        list_add(&page->lru, pages_to_free);
    }
    return true;
}

// Puts a private list of pages on the given LRU list of each page's own lruvec, which is why the
// lruvec is looked up for every page. release_isolated may drop lru_lock on the way; the loop
// keeps no position in a shared list, so it can simply go on.
static void move_active_pages_to_lru(struct lruvec *lruvec, struct list_head *list,
                                     struct list_head *pages_to_free, enum lru_list lru)
{
    struct zone *zone = lruvec_zone(lruvec);
    unsigned long pgmoved = 0;
    while (!list_empty(list)) {
        struct page *page = lru_to_page(list);
        lruvec = mem_cgroup_page_lruvec(page, zone);
        SetPageLRU(page);
        mem_cgroup_update_lru_size(lruvec, lru, 1);
        list_move(&page->lru, &lruvec->lists[lru]);
        pgmoved++;
        // A freed page's del_page_from_lru_list undoes its share of the
        // sum below.
        release_isolated(page, lruvec, lru, zone, pages_to_free);
    }
    __mod_zone_page_state(zone, lru_zone_stat(lru), (long)pgmoved);
    if (!is_active_lru(lru))
        count_vm_events(PGDEACTIVATE, (long)pgmoved);
}

// Turns the permissions of the scan into filters for isolation, so that pages the scan could not
// reclaim anyway are not taken off the list only to be put back.
static unsigned int isolate_mode_of(const struct scan_control *sc)
{
    unsigned int mode = 0;
    if (!sc->may_unmap)
        mode |= ISOLATE_MODE_UNMAPPED;
    if (!sc->may_writepage)
        mode |= ISOLATE_MODE_CLEAN;
    return mode;
}

// Picks the event of the given zone by its distance from the _NORMAL one. This relies on the
// per-zone events being declared in the order of the zone types.
#define count_zone_event(item, zone, delta)                                     \
    count_vm_events((enum vm_event_item)((int)item##_NORMAL - (int)ZONE_NORMAL + \
                                         zone_idx(zone)), (delta))

// Moves pages from the tail of an active list to the inactive list of the same type. Recent use
// alone does not keep a page active: apart from executable file pages, referenced ones are demoted
// too and get their next chance in page_check_references. The page checks run without lru_lock,
// between one locked step that isolates and another that puts back.
void shrink_active_list(unsigned long nr_to_scan, struct lruvec *lruvec, struct scan_control *sc,
                        enum lru_list lru)
{
    LIST_HEAD(l_hold);
    LIST_HEAD(l_active);
    LIST_HEAD(l_inactive);
    struct zone_reclaim_stat *reclaim_stat = &lruvec->reclaim_stat;
    struct zone *zone = lruvec_zone(lruvec);
    int file = is_file_lru(lru);
    unsigned long nr_scanned, nr_taken, nr_rotated = 0;
    unsigned long vm_flags;

    // Pages still waiting in this CPU's batches go to the lists first, so that the scan can see
    // them.
    lru_add_drain();
    {
        spin_guard g(&zone->lru_lock);
        nr_taken = isolate_lru_pages(nr_to_scan, lruvec, &l_hold, &nr_scanned, sc,
                                     isolate_mode_of(sc), lru);
        if (global_reclaim(sc))
            zone->pages_scanned += nr_scanned;
        // recent_scanned and recent_rotated, kept per type, are the history from which
        // get_scan_count judges whether anonymous or file pages are the cheaper ones to reclaim.
        reclaim_stat->recent_scanned[file] += nr_taken;
        count_zone_event(PGREFILL, zone, (long)nr_scanned);
        // The list counter falls and the isolated counter rises by the same number under one hold
        // of the lock; too_many_isolated compares the two.
        __mod_zone_page_state(zone, lru_zone_stat(lru), -(long)nr_taken);
        __mod_zone_page_state(zone, (enum zone_stat_item)(NR_ISOLATED_ANON + file),
                              (long)nr_taken);
    }

    while (!list_empty(&l_hold)) {
        cond_resched();
        struct page *page = lru_to_page(&l_hold);
        list_del(&page->lru);
        if (unlikely(!page_evictable(page))) {
            putback_lru_page(page);
            continue;
        }
        // Too many buffer heads are in use: buffers are stripped even from pages that will stay in
        // memory. A page locked by someone else is skipped rather than waited for, and PagePrivate
        // is tested again because the buffers may have gone before the lock was taken.
        if (unlikely(buffer_heads_over_limit) && PagePrivate(page) && trylock_page(page)) {
            if (PagePrivate(page))
                try_to_release_page(page, 0);
            unlock_page(page);
        }
        if (page_referenced(page, 0, sc->target_mem_cgroup, &vm_flags)) {
            // Counts every referenced page, also those demoted below. A high share of rotated
            // pages makes get_scan_count scan this type less.
            nr_rotated++;
            // Executable file pages are the ones users notice when they
            // go: they get one more trip on the active list.
            if ((vm_flags & VM_EXEC) && page_is_file_cache(page)) {
                list_add(&page->lru, &l_active);
                continue;
            }
        }
        ClearPageActive(page);
        list_add(&page->lru, &l_inactive);
    }

    LIST_HEAD(pages_to_free);
    {
        spin_guard g(&zone->lru_lock);
        reclaim_stat->recent_rotated[file] += nr_rotated;
        move_active_pages_to_lru(lruvec, &l_active, &pages_to_free, lru);
        // LRU_ACTIVE is the distance from an inactive list to the active one of the same type, so
        // the subtraction names the inactive counterpart of lru.
        move_active_pages_to_lru(lruvec, &l_inactive, &pages_to_free,
                                 (enum lru_list)(lru - LRU_ACTIVE));
        // All of nr_taken leaves the isolated count, including the unevictable pages that
        // putback_lru_page already returned in the loop.
        __mod_zone_page_state(zone, (enum zone_stat_item)(NR_ISOLATED_ANON + file),
                              -(long)nr_taken);
    }
    free_hot_cold_page_list(&pages_to_free, 1);
}

// lru_lock held, and on return; pages whose last reference went are left
// on page_list for the caller to free.
static void putback_inactive_pages(struct lruvec *lruvec, struct list_head *page_list)
{
    struct zone_reclaim_stat *reclaim_stat = &lruvec->reclaim_stat;
    struct zone *zone = lruvec_zone(lruvec);
    LIST_HEAD(pages_to_free);
    while (!list_empty(page_list)) {
        struct page *page = lru_to_page(page_list);
        list_del(&page->lru);
        if (unlikely(!page_evictable(page))) {
            // The lock is dropped around putback_lru_page. page_list belongs to the caller alone,
            // so its remaining pages are unaffected by that.
            spin_unlock(&zone->lru_lock);
            putback_lru_page(page);
            spin_lock(&zone->lru_lock);
            continue;
        }
        lruvec = mem_cgroup_page_lruvec(page, zone);
        SetPageLRU(page);
        enum lru_list lru = page_lru(page);
        add_page_to_lru_list(page, lruvec, lru);
        // shrink_page_list marks a page active when it is worth keeping. Such a page counts as
        // rotated, which lowers the later scan share of its type.
        if (is_active_lru(lru))
            reclaim_stat->recent_rotated[is_file_lru(lru)]++;
        release_isolated(page, lruvec, lru, zone, &pages_to_free);
    }
    list_splice(&pages_to_free, page_list);
}

// Direct reclaimers wait while they would hold more of a type isolated than
// is left on its inactive list.
static bool too_many_isolated(struct zone *zone, int file, struct scan_control *sc)
{
    // kswapd must not be held up, since the waiters depend on its progress, and group reclaim is
    // not limited here either.
    if (current_is_kswapd() || !global_reclaim(sc))
        return false;
    unsigned long inactive, isolated;
    if (file) {
        inactive = zone_page_state(zone, NR_INACTIVE_FILE);
        isolated = zone_page_state(zone, NR_ISOLATED_FILE);
    } else {
        inactive = zone_page_state(zone, NR_INACTIVE_ANON);
        isolated = zone_page_state(zone, NR_ISOLATED_ANON);
    }
    // GFP_NOIO and GFP_NOFS callers may isolate more: those they would
    // wait for cannot proceed without them.
    if ((sc->gfp_mask & (__GFP_IO | __GFP_FS)) == (__GFP_IO | __GFP_FS))
        inactive >>= 3;
    // With 8000 inactive file pages, a caller that may use both I/O and file systems waits once
    // more than 1000 are isolated; one lacking either flag waits only beyond 8000.
    return isolated > inactive;
}

// Handles one batch from the tail of an inactive list: isolate, let shrink_page_list free what it
// can, put the rest back. The counts that come back from shrink_page_list then decide which zone
// flags are set and whether the caller sleeps. Returns the number of pages reclaimed.
unsigned long shrink_inactive_list(unsigned long nr_to_scan, struct lruvec *lruvec,
                                   struct scan_control *sc, enum lru_list lru)
{
    LIST_HEAD(page_list);
    struct zone *zone = lruvec_zone(lruvec);
    struct zone_reclaim_stat *reclaim_stat = &lruvec->reclaim_stat;
    int file = is_file_lru(lru);
    unsigned long nr_scanned, nr_taken, nr_reclaimed;
    unsigned long nr_dirty = 0, nr_unqueued_dirty = 0, nr_congested = 0;
    unsigned long nr_writeback = 0, nr_immediate = 0;

    // Nothing is isolated yet while waiting here, so a killed task can leave without cleaning up.
    // It reports SWAP_CLUSTER_MAX pages although it freed none, which lets a direct reclaimer
    // reach its goal and stop.
    while (unlikely(too_many_isolated(zone, file, sc))) {
        congestion_wait(BLK_RW_ASYNC, HZ / 10);
        // A killed task frees its memory soonest by exiting.
        if (fatal_signal())
            return SWAP_CLUSTER_MAX;
    }

    lru_add_drain();
    {
        spin_guard g(&zone->lru_lock);
        nr_taken = isolate_lru_pages(nr_to_scan, lruvec, &page_list, &nr_scanned, sc,
                                     isolate_mode_of(sc), lru);
        __mod_zone_page_state(zone, lru_zone_stat(lru), -(long)nr_taken);
        __mod_zone_page_state(zone, (enum zone_stat_item)(NR_ISOLATED_ANON + file),
                              (long)nr_taken);
        if (global_reclaim(sc)) {
            zone->pages_scanned += nr_scanned;
            if (current_is_kswapd())
                count_zone_event(PGSCAN_KSWAPD, zone, (long)nr_scanned);
            else
                count_zone_event(PGSCAN_DIRECT, zone, (long)nr_scanned);
        }
    }
    if (nr_taken == 0)
        return 0;

    // Runs without lru_lock because it may sleep on I/O and page tables. On return page_list holds
    // the survivors, which are still isolated and still counted in NR_ISOLATED_*.
    nr_reclaimed = shrink_page_list(&page_list, zone, sc, TTU_UNMAP, &nr_dirty,
                                    &nr_unqueued_dirty, &nr_congested, &nr_writeback,
                                    &nr_immediate, false);
    {
        spin_guard g(&zone->lru_lock);
        reclaim_stat->recent_scanned[file] += nr_taken;
        if (global_reclaim(sc)) {
            if (current_is_kswapd())
                count_zone_event(PGSTEAL_KSWAPD, zone, (long)nr_reclaimed);
            else
                count_zone_event(PGSTEAL_DIRECT, zone, (long)nr_reclaimed);
        }
        // From here on page_list has a different content: only pages whose last reference went
        // during the putback, which are freed once the lock is released.
        putback_inactive_pages(lruvec, &page_list);
        __mod_zone_page_state(zone, (enum zone_stat_item)(NR_ISOLATED_ANON + file),
                              -(long)nr_taken);
    }
    free_hot_cold_page_list(&page_list, 1);

    // Storage cannot keep up: kswapd slows down, and so do direct reclaimers
    // below (wait_iff_congested).
    if (nr_writeback && nr_writeback == nr_taken)
        zone_set_flag(zone, ZONE_WRITEBACK);
    if (global_reclaim(sc)) {
        if (nr_dirty && nr_dirty == nr_congested)
            zone_set_flag(zone, ZONE_CONGESTED);
        // The whole batch was dirty and none of it was queued for I/O, so the flushers are behind.
        // The flag permits kswapd to write file pages itself in shrink_page_list.
        if (nr_unqueued_dirty == nr_taken)
            zone_set_flag(zone, ZONE_TAIL_LRU_DIRTY);
        // Pages marked for reclaim came round to the tail while still under writeback: kswapd
        // scans faster than the device writes, so it sleeps for up to a tenth of a second.
        if (nr_immediate && current_is_kswapd())
            congestion_wait(BLK_RW_ASYNC, HZ / 10);
    }
    if (!sc->hibernation_mode && !current_is_kswapd())
        wait_iff_congested(zone, BLK_RW_ASYNC, HZ / 10);
    trace_mm_vmscan_lru_shrink_inactive(zone->zone_pgdat->node_id, zone_idx(zone), nr_scanned,
                                        nr_reclaimed, sc->priority, trace_reclaim_flags(file));
    return nr_reclaimed;
}

// ---------------------------------------------------------------------------
// Examining isolated pages

static enum page_references page_check_references(struct page *page, struct scan_control *sc)
{
    unsigned long vm_flags = 0;
    // The reference bits are collected from the page tables, and the page's own flag is cleared at
    // the same time, so each trip through the inactive list judges only the use since the last
    // one. A file page mapped once is kept and flagged on the first trip; if it is referenced
    // again by the second, referenced_page is set and it is activated.
    int referenced_ptes = page_referenced(page, 1, sc->target_mem_cgroup, &vm_flags);
    int referenced_page = TestClearPageReferenced(page);
    // Unmapping moves a page of a locked VMA to the unevictable list.
    if (vm_flags & VM_LOCKED)
        return PAGEREF_RECLAIM;
    if (referenced_ptes) {
        if (PageSwapBacked(page))
            return PAGEREF_ACTIVATE;
        // A mapped file page used once stays inactive on its first trip:
        // used-once mappings (a streaming read) should not flood the
        // active list.
        SetPageReferenced(page);
        if (referenced_page || referenced_ptes > 1)
            return PAGEREF_ACTIVATE;
        if (vm_flags & VM_EXEC)
            return PAGEREF_ACTIVATE;
        return PAGEREF_KEEP;
    }
    // Used through a read or write call but not through a mapping. The page may go if it is clean,
    // but this use is reason enough not to start I/O for it.
    if (referenced_page && !PageSwapBacked(page))
        return PAGEREF_RECLAIM_CLEAN;
    return PAGEREF_RECLAIM;
}

// Reports the state that the throttling counters work with. For pages with private data a file
// system may track dirtiness in its own structures, so its hook, if there is one, has the last
// word over the page flags.
static void page_check_dirty_writeback(struct page *page, bool *dirty, bool *writeback)
{
    // Anonymous pages are written only by reclaim itself.
    if (!page_is_file_cache(page)) {
        *dirty = false;
        *writeback = false;
        return;
    }
    *dirty = PageDirty(page);
    *writeback = PageWriteback(page);
    if (!PagePrivate(page))
        return;
    struct address_space *mapping = page_mapping(page);
    if (mapping && mapping->a_ops && mapping->a_ops->is_dirty_writeback)
        mapping->a_ops->is_dirty_writeback(page, dirty, writeback);
}

// The page cache's reference and the isolation's, and the buffers' if any.
static bool is_page_cache_freeable(struct page *page)
{
    // A page with buffers and no other users has count 3, and 3 - 1 == 2 lets it pass. One more
    // user makes it 4, and writing the page would be wasted because it could not be freed
    // afterwards.
    return page_count(page) - (PagePrivate(page) ? 1 : 0) == 2;
}

// Keeps a reclaimer from queueing behind a congested device. kswapd carries PF_SWAPWRITE and is
// exempt.
static bool may_write_to_queue(struct backing_dev_info *bdi)
{
    if (current->flags & PF_SWAPWRITE)
        return true;
    if (!bdi_write_congested(bdi))
        return true;
    // The device this task is writing to itself: its pages go with it.
    return bdi == current->backing_dev_info;
}

static void handle_write_error(struct address_space *mapping, struct page *page, int error)
{
    // writepage has given up the page lock, so the page may have been truncated since. With the
    // lock held again, the error is recorded only if the page still belongs to this mapping.
    lock_page(page);
    if (page_mapping(page) == mapping)
        mapping_set_error(mapping, error);
    unlock_page(page);
}

// Starts writing one dirty page. The page comes in locked and stays locked for every result except
// PAGE_SUCCESS, where writepage has unlocked it; shrink_page_list relies on that when it chooses
// its exit label.
static pageout_t pageout(struct page *page, struct address_space *mapping, struct scan_control *sc)
{
    (void)sc;
    if (!is_page_cache_freeable(page))
        return PAGE_KEEP;
    if (!mapping) {
        // Truncated while buffers were attached.
        if (PagePrivate(page) && try_to_free_buffers(page)) {
            ClearPageDirty(page);
            printk("%s: orphaned page\n", "pageout");
            return PAGE_CLEAN;
        }
        return PAGE_KEEP;
    }
    if (!mapping->a_ops || !mapping->a_ops->writepage)
        return PAGE_ACTIVATE;
    if (!may_write_to_queue(mapping->backing_dev_info))
        return PAGE_KEEP;
    // Claims the write by clearing the dirty state. If the page was no longer dirty, there is
    // nothing to write and the caller may go on to free it.
    if (!clear_page_dirty_for_io(page))
        return PAGE_CLEAN;

    struct writeback_control wbc = {};
    wbc.sync_mode = WB_SYNC_NONE;
    wbc.nr_to_write = SWAP_CLUSTER_MAX;
    wbc.range_start = 0;
    wbc.range_end = LLONG_MAX;
    wbc.for_reclaim = 1;
    // Set before writepage is called, because the I/O may finish at any time after that, and its
    // end looks at this flag to move the page to the tail of the inactive list, where the next
    // scan finds it.
    SetPageReclaim(page);
    int res = mapping->a_ops->writepage(page, &wbc);
    if (res < 0)
        handle_write_error(mapping, page, res);
    if (res == AOP_WRITEPAGE_ACTIVATE) {
        ClearPageReclaim(page);
        return PAGE_ACTIVATE;
    }
    trace_mm_vmscan_writepage(page, trace_reclaim_flags(page_is_file_cache(page)));
    // Written synchronously: nothing will rotate it.
    if (!PageWriteback(page))
        ClearPageReclaim(page);
    inc_zone_page_state(page, NR_VMSCAN_WRITE);
    return PAGE_SUCCESS;
}

// The page is locked and its mapping is page_mapping(page). On success the
// count is 0: nobody else can reach the page.
static int __remove_mapping(struct address_space *mapping, struct page *page)
{
    BUG_ON(!PageLocked(page));
    BUG_ON(mapping != page_mapping(page));
    spin_lock(&mapping->tree_lock);
    // The cache's reference and the caller's, frozen at once: a lookup
    // that raced in holds a third, or finds the count 0 and retries.
    if (atomic_cmpxchg(&page->_count, 2, 0) != 2)
        goto cannot_free;
    // Tested only after the count is frozen: a user who dirtied the page and then dropped the
    // reference would otherwise go unnoticed and the data would be lost. The count of 2 is
    // restored before giving up.
    if (unlikely(PageDirty(page))) {
        atomic_set(&page->_count, 2);
        goto cannot_free;
    }
    if (PageSwapCache(page)) {
        swp_entry_t swap;
        // Read while the page is still in the swap cache, since the slot can be released only
        // after the page has left it.
        swap.val = page_private(page);
        __delete_from_swap_cache(page);
        spin_unlock(&mapping->tree_lock);
        swapcache_free(swap, page);
    } else {
        // Fetched before the page leaves the cache, because afterwards the locked page no longer
        // ties this function to the mapping.
        void (*freepage)(struct page *) = mapping->a_ops ? mapping->a_ops->freepage : nullptr;
        __delete_from_page_cache(page);
        spin_unlock(&mapping->tree_lock);
        mem_cgroup_uncharge_cache_page(page);
        if (freepage)
            freepage(page);
    }
    return 1;

cannot_free:
    spin_unlock(&mapping->tree_lock);
    return 0;
}

// Takes a locked page out of its cache for a caller that holds a reference. Returns 1 with that
// reference as the only one left, or 0 with the page unchanged if it was dirty or had other users.
int remove_mapping(struct address_space *mapping, struct page *page)
{
    if (__remove_mapping(mapping, page)) {
        // The caller keeps the page it had a reference to.
        atomic_set(&page->_count, 1);
        return 1;
    }
    return 0;
}
EXPORT_SYMBOL(remove_mapping);

// Each page leaves the loop in one of these ways: onto free_pages, onto ret_pages, back to the
// lists through putback_lru_page, or to another reference holder who frees it. The labels at the
// end fall through from activate_locked to keep_locked to keep, so a jump must match the page's
// lock state. Survivors return on page_list, still isolated, and the counters are added to the
// caller's values.
unsigned long shrink_page_list(struct list_head *page_list, struct zone *zone,
                               struct scan_control *sc, enum ttu_flags ttu_flags,
                               unsigned long *ret_nr_dirty, unsigned long *ret_nr_unqueued_dirty,
                               unsigned long *ret_nr_congested, unsigned long *ret_nr_writeback,
                               unsigned long *ret_nr_immediate, bool force_reclaim)
{
    LIST_HEAD(ret_pages);
    LIST_HEAD(free_pages);
    unsigned long nr_reclaimed = 0, pgactivate = 0;
    unsigned long nr_dirty = 0, nr_unqueued_dirty = 0, nr_congested = 0;
    unsigned long nr_writeback = 0, nr_immediate = 0;

    mem_cgroup_uncharge_start();
    while (!list_empty(page_list)) {
        cond_resched();
        struct page *page = lru_to_page(page_list);
        list_del(&page->lru);
        // With force_reclaim the reference check is skipped and this value stands: clean pages are
        // freed however recently they were used, and dirty ones are kept.
        enum page_references references = PAGEREF_RECLAIM_CLEAN;
        struct address_space *mapping;
        bool dirty, writeback;
        int may_enter_fs;

        // Waiting for one locked page would stall the whole batch. Such a page goes back without
        // being counted as scanned.
        if (!trylock_page(page))
            goto keep;
        sc->nr_scanned++;

        if (unlikely(!page_evictable(page)))
            goto cull_mlocked;
        if (!sc->may_unmap && page_mapped(page))
            goto keep_locked;
        // Mapped pages count double: the shrinkers should feel them.
        if (page_mapped(page) || PageSwapCache(page))
            sc->nr_scanned++;

        // Writing a page of the swap cache goes to the swap device and needs only permission for
        // I/O; other pages need permission to enter a file system.
        may_enter_fs = (sc->gfp_mask & __GFP_FS) ||
                       (PageSwapCache(page) && (sc->gfp_mask & __GFP_IO));

        page_check_dirty_writeback(page, &dirty, &writeback);
        if (dirty || writeback)
            nr_dirty++;
        // Dirty pages that no flusher has queued yet. If they make up a whole batch,
        // shrink_inactive_list sets ZONE_TAIL_LRU_DIRTY.
        if (dirty && !writeback)
            nr_unqueued_dirty++;
        mapping = page_mapping(page);
        if ((mapping && mapping->backing_dev_info &&
             bdi_write_congested(mapping->backing_dev_info)) ||
            (writeback && PageReclaim(page)))
            nr_congested++;

        // Only group reclaim that may do I/O ever waits here, and only on a page already marked:
        // the first meeting sets PageReclaim and moves on, so a second one shows that the scan has
        // gone round faster than the writeback.
        if (PageWriteback(page)) {
            if (current_is_kswapd() && PageReclaim(page) &&
                test_bit(ZONE_WRITEBACK, &zone->flags)) {
                // Its writeback end will rotate it; kswapd waits a little.
                nr_immediate++;
                goto keep_locked;
            } else if (global_reclaim(sc) || !PageReclaim(page) || !(sc->gfp_mask & __GFP_IO)) {
                // Waiting here could deadlock with the writer's own
                // allocations: mark it and move on.
                SetPageReclaim(page);
                nr_writeback++;
                goto keep_locked;
            } else {
                wait_on_page_writeback(page);
            }
        }

        if (!force_reclaim)
            references = page_check_references(page, sc);
        switch (references) {
        case PAGEREF_ACTIVATE:
            goto activate_locked;
        case PAGEREF_KEEP:
            goto keep_locked;
        case PAGEREF_RECLAIM:
        case PAGEREF_RECLAIM_CLEAN:
            break;
        }

        // An anonymous page first gets a slot in swap and the swap cache.
        if (PageAnon(page) && !PageSwapCache(page)) {
            // Without permission for I/O the page could not be written to swap, so no slot is
            // taken for it.
            if (!(sc->gfp_mask & __GFP_IO))
                goto keep_locked;
            if (!add_to_swap(page, page_list))
                goto activate_locked;
            may_enter_fs = 1;
            // The page had no usable mapping before. Now it is that of the swap cache, which the
            // unmapping, the write and the removal below all work with.
            mapping = page_mapping(page);
        }

        // Unmapping comes before the dirty test because a write through a mapping may be recorded
        // only in the page table entry; try_to_unmap carries it over to the page.
        if (page_mapped(page) && mapping) {
            switch (try_to_unmap(page, ttu_flags)) {
            case UNMAP_FAIL:
                goto activate_locked;
            case UNMAP_AGAIN:
                goto keep_locked;
            case UNMAP_MLOCK:
                goto cull_mlocked;
            case UNMAP_SUCCESS:
                break;
            }
        }

        if (PageDirty(page)) {
            // Only kswapd writes file pages, and only when the flushers
            // fall behind: reclaim's writes are scattered and slow.
            if (page_is_file_cache(page) &&
                (!current_is_kswapd() || !test_bit(ZONE_TAIL_LRU_DIRTY, &zone->flags))) {
                // The flag has the page rotated to the tail as soon as a flusher has written it,
                // so reclaim gets it back without writing it here.
                inc_zone_page_state(page, NR_VMSCAN_IMMEDIATE);
                SetPageReclaim(page);
                goto keep_locked;
            }
            // Read or written through the cache not long ago: the page would have gone if clean,
            // but is not worth a write.
            if (references == PAGEREF_RECLAIM_CLEAN)
                goto keep_locked;
            if (!may_enter_fs)
                goto keep_locked;
            if (!sc->may_writepage)
                goto keep_locked;
            switch (pageout(page, mapping, sc)) {
            case PAGE_KEEP:
                goto keep_locked;
            case PAGE_ACTIVATE:
                goto activate_locked;
            case PAGE_SUCCESS:
                // The page is no longer locked after a successful pageout, so these exits go to
                // keep rather than keep_locked.
                if (PageWriteback(page))
                    goto keep;
                if (PageDirty(page))
                    goto keep;
                // Written synchronously: it may be freed now.
                if (!trylock_page(page))
                    goto keep;
                if (PageDirty(page) || PageWriteback(page))
                    goto keep_locked;
                // Looked up again, since the page was unlocked for a while and may have been
                // truncated.
                mapping = page_mapping(page);
                break;
            case PAGE_CLEAN:
                break;
            }
        }

        // Buffers go first; a page that only buffers kept (truncated)
        // is then freed by its last put.
        if (PagePrivate(page)) {
            if (!try_to_release_page(page, sc->gfp_mask))
                goto activate_locked;
            // No mapping and a count of 1 means that only the isolation's reference is left. The
            // count is tested again by the put, because a lookup may have taken a reference for a
            // moment; if so, that holder's put frees the page, and it still counts as reclaimed.
            if (!mapping && page_count(page) == 1) {
                unlock_page(page);
                if (put_page_testzero(page))
                    goto free_it;
                // A speculative reference holder frees it.
                nr_reclaimed++;
                continue;
            }
        }

        if (!mapping || !__remove_mapping(mapping, page))
            goto keep_locked;
        // Nobody can see the page any more.
        __ClearPageLocked(page);
free_it:
        nr_reclaimed++;
        list_add(&page->lru, &free_pages);
        continue;

// The page is locked into memory. It gives up its swap slot if possible and goes back through
// putback_lru_page, which picks the unevictable list, instead of returning to the inactive list
// for another scan.
cull_mlocked:
        if (PageSwapCache(page))
            try_to_free_swap(page);
        unlock_page(page);
        putback_lru_page(page);
        continue;

activate_locked:
        // Swap more than half full: do not keep a slot for a page that
        // stays in memory anyway.
        if (PageSwapCache(page) && vm_swap_full())
            try_to_free_swap(page);
        // putback_inactive_pages picks the list with page_lru, so this flag is all it takes to
        // bring the page to the active list.
        SetPageActive(page);
        pgactivate++;
keep_locked:
        unlock_page(page);
keep:
        list_add(&page->lru, &ret_pages);
    }

    free_hot_cold_page_list(&free_pages, 1);
    // Given back on the list they came from, for the caller to put on the LRU lists or, in
    // reclaim_clean_pages_from_list, to join the rest.
    list_splice(&ret_pages, page_list);
    count_vm_events(PGACTIVATE, (long)pgactivate);
    mem_cgroup_uncharge_end();
    *ret_nr_dirty += nr_dirty;
    *ret_nr_congested += nr_congested;
    *ret_nr_unqueued_dirty += nr_unqueued_dirty;
    *ret_nr_writeback += nr_writeback;
    *ret_nr_immediate += nr_immediate;
    return nr_reclaimed;
}

// Frees the clean file pages on a list that the caller has already isolated, and leaves all others
// on it. may_writepage stays 0 and force_reclaim is set, so recent use does not save a page but
// one dirtied meanwhile is kept. NR_ISOLATED_FILE drops by the freed pages only; the caller still
// accounts for those left on the list.
unsigned long reclaim_clean_pages_from_list(struct zone *zone, struct list_head *page_list)
{
    struct scan_control sc = {};
    sc.gfp_mask = GFP_KERNEL;
    sc.priority = DEF_PRIORITY;
    sc.may_unmap = 1;
    unsigned long dummy1 = 0, dummy2 = 0, dummy3 = 0, dummy4 = 0, dummy5 = 0;
    LIST_HEAD(clean_pages);
    struct page *page, *next;
    list_for_each_entry_safe(page, next, page_list, lru) {
        // Isolated balloon pages are the balloon driver's to move.
        if (page_is_file_cache(page) && !PageDirty(page) && !isolated_balloon_page(page)) {
            ClearPageActive(page);
            list_move(&page->lru, &clean_pages);
        }
    }
    unsigned long ret = shrink_page_list(&clean_pages, zone, &sc,
                                         (enum ttu_flags)(TTU_UNMAP | TTU_IGNORE_ACCESS), &dummy1,
                                         &dummy2, &dummy3, &dummy4, &dummy5, true);
    list_splice(&clean_pages, page_list);
    mod_zone_page_state(zone, NR_ISOLATED_FILE, -(long)ret);
    return ret;
}

// ---------------------------------------------------------------------------
// One pass over a zone

void get_scan_count(struct lruvec *lruvec, struct scan_control *sc, unsigned long *nr)
{
    struct zone_reclaim_stat *reclaim_stat = &lruvec->reclaim_stat;
    struct zone *zone = lruvec_zone(lruvec);
    u64 fraction[2] = {};
    u64 denominator = 0;
    enum scan_balance scan_balance;
    bool force_scan = false;

    // A zone scanned over and over with nothing freed still gets a little
    // scanning from kswapd, so that it can recover.
    if (current_is_kswapd() && !zone_reclaimable(zone))
        force_scan = true;
    if (!global_reclaim(sc))
        force_scan = true;

    // With swapping not allowed or no slot free, scanning anonymous pages could free nothing.
    if (!sc->may_swap || get_nr_swap_pages() <= 0) {
        scan_balance = SCAN_FILE;
        goto out;
    }
    // For a group, swappiness 0 rules out swapping altogether. In global reclaim 0 only gives
    // anonymous pages no weight below, and the test for too little cache can still choose them.
    if (!global_reclaim(sc) && !vmscan_swappiness(sc)) {
        scan_balance = SCAN_FILE;
        goto out;
    }
    // The last priority before giving up: each list is scanned in full, with no regard for
    // balance.
    if (!sc->priority && vmscan_swappiness(sc)) {
        scan_balance = SCAN_EQUAL;
        goto out;
    }
    {
        unsigned long anon = get_lru_size(lruvec, LRU_ACTIVE_ANON) +
                             get_lru_size(lruvec, LRU_INACTIVE_ANON);
        unsigned long file = get_lru_size(lruvec, LRU_ACTIVE_FILE) +
                             get_lru_size(lruvec, LRU_INACTIVE_FILE);
        // Too little page cache left to matter: anonymous pages must go.
        if (global_reclaim(sc) &&
            file + zone_page_state(zone, NR_FREE_PAGES) <= high_wmark_pages(zone)) {
            scan_balance = SCAN_ANON;
            goto out;
        }
        // Plenty of inactive cache: leave anonymous pages alone.
        if (!inactive_file_is_low(lruvec)) {
            scan_balance = SCAN_FILE;
            goto out;
        }
        scan_balance = SCAN_FRACT;
        u64 anon_prio = (u64)vmscan_swappiness(sc);
        u64 file_prio = 200 - anon_prio;
        u64 ap, fp;
        {
            spin_guard g(&zone->lru_lock);
            // Recent history weighs more than old.
            if (unlikely(reclaim_stat->recent_scanned[0] > anon / 4)) {
                // Both numbers are halved, so their ratio stays about the same while new scans
                // gain weight. This happens once the scanned count exceeds a quarter of the pages
                // of this type.
                reclaim_stat->recent_scanned[0] /= 2;
                reclaim_stat->recent_rotated[0] /= 2;
            }
            if (unlikely(reclaim_stat->recent_scanned[1] > file / 4)) {
                reclaim_stat->recent_scanned[1] /= 2;
                reclaim_stat->recent_rotated[1] /= 2;
            }
            // Priority times scanned over rotated: the fewer pages were found in use, the more of
            // that type is scanned. With swappiness 60 the priorities are 60 and 140. For 99
            // anonymous pages scanned and 49 rotated, ap is 60 * 100 / 50 = 120; for 99 file pages
            // scanned and 9 rotated, fp is 140 * 100 / 10 = 1400. The added ones prevent a
            // division by zero.
            ap = div64_u64(anon_prio * (reclaim_stat->recent_scanned[0] + 1),
                           (u64)reclaim_stat->recent_rotated[0] + 1);
            fp = div64_u64(file_prio * (reclaim_stat->recent_scanned[1] + 1),
                           (u64)reclaim_stat->recent_rotated[1] + 1);
        }
        fraction[0] = ap;
        fraction[1] = fp;
        // In the example above the denominator is 1521, so a scan of 1000 pages becomes 78 on an
        // anonymous list and 920 on a file list.
        denominator = ap + fp + 1;
    }
out:
    for_each_evictable_lru(l) {
        enum lru_list lru = (enum lru_list)l;
        int file = is_file_lru(lru);
        unsigned long size = get_lru_size(lruvec, lru);
        // A list of 8000 pages gives 1000 at priority 3, 2000 at priority 2 and all of them at 0.
        unsigned long scan = size >> sc->priority;
        // Small lists shift down to 0 at high priorities. Group reclaim, and kswapd in a zone that
        // seems hopeless, scan a few pages anyway, or they would pass over such lists until the
        // priority had fallen far.
        if (!scan && force_scan)
            scan = min(size, SWAP_CLUSTER_MAX);
        switch (scan_balance) {
        case SCAN_EQUAL:
            break;
        case SCAN_FRACT:
            scan = (unsigned long)div64_u64((u64)scan * fraction[file], denominator);
            break;
        case SCAN_FILE:
        case SCAN_ANON:
            // Clears the lists of the other type: under SCAN_FILE the anonymous ones, under
            // SCAN_ANON the file ones.
            if ((scan_balance == SCAN_FILE) != (file != 0))
                scan = 0;
            break;
        }
        nr[lru] = scan;
    }
}

// Works off the scan counts of get_scan_count in small batches, taking the lists in turn, so that
// all of them advance together and lru_lock is released between batches. The goal in sc does not
// simply end the loop: only a direct reclaimer stops there, while others trim the remaining counts
// once and finish those.
void shrink_lruvec(struct lruvec *lruvec, struct scan_control *sc)
{
    unsigned long nr[NR_LRU_LISTS];
    unsigned long targets[NR_LRU_LISTS];
    unsigned long nr_reclaimed = 0;
    unsigned long nr_to_reclaim = sc->nr_to_reclaim;
    bool scan_adjusted = false;
    struct blk_plug plug;

    get_scan_count(lruvec, sc, nr);
    // The original counts are kept, because the trimming below needs to know how much of each list
    // was already scanned.
    for (int i = 0; i < NR_LRU_LISTS; i++)
        targets[i] = nr[i];

    blk_start_plug(&plug);
    // The active anonymous list is left out of the condition: what remains for it alone would only
    // age pages and free nothing.
    while (nr[LRU_INACTIVE_ANON] || nr[LRU_ACTIVE_FILE] || nr[LRU_INACTIVE_FILE]) {
        for_each_evictable_lru(l) {
            enum lru_list lru = (enum lru_list)l;
            if (!nr[lru])
                continue;
            unsigned long nr_to_scan = min(nr[lru], SWAP_CLUSTER_MAX);
            nr[lru] -= nr_to_scan;
            // An active list is only touched while its inactive counterpart is low. Its count is
            // used up either way, which keeps the loop finite.
            if (is_active_lru(lru)) {
                if (inactive_list_is_low(lruvec, lru))
                    shrink_active_list(nr_to_scan, lruvec, sc, lru);
                continue;
            }
            nr_reclaimed += shrink_inactive_list(nr_to_scan, lruvec, sc, lru);
        }
        if (nr_reclaimed < nr_to_reclaim || scan_adjusted)
            continue;
        // Direct reclaim stops at its goal: allocation latency matters
        // more than balance.
        if (global_reclaim(sc) && !current_is_kswapd())
            break;
        // kswapd and group reclaim finish proportionally: the smaller
        // side stops, the other is cut to the same share of its target.
        unsigned long nr_file = nr[LRU_INACTIVE_FILE] + nr[LRU_ACTIVE_FILE];
        unsigned long nr_anon = nr[LRU_INACTIVE_ANON] + nr[LRU_ACTIVE_ANON];
        unsigned long percentage;
        int lru;
        // The type with less left to scan is stopped. percentage is the share of its target that
        // was still unscanned: with 40 of 100 anonymous pages left it is 40 * 100 / 101 = 39. The
        // added one avoids a division by zero when the target was 0.
        if (nr_file > nr_anon) {
            unsigned long scan_target = targets[LRU_INACTIVE_ANON] + targets[LRU_ACTIVE_ANON] + 1;
            lru = LRU_BASE;
            percentage = nr_anon * 100 / scan_target;
        } else {
            unsigned long scan_target = targets[LRU_INACTIVE_FILE] + targets[LRU_ACTIVE_FILE] + 1;
            lru = LRU_FILE;
            percentage = nr_file * 100 / scan_target;
        }
        nr[lru] = 0;
        nr[lru + LRU_ACTIVE] = 0;
        lru = (lru == LRU_FILE) ? LRU_BASE : LRU_FILE;
        // The other type is cut to the share that the stopped one completed, less what it has done
        // already. With 39 from above, a target of 1000 and 200 scanned, 610 are due and 410
        // remain. A list already past its share gets 0 rather than wrapping around.
        for (int k = lru; k <= lru + LRU_ACTIVE; k++) {
            unsigned long scanned = targets[k] - nr[k];
            nr[k] = targets[k] * (100 - percentage) / 100;
            nr[k] -= min(nr[k], scanned);
        }
        // The cut is made once. Later rounds just work off the reduced counts.
        scan_adjusted = true;
    }
    blk_finish_plug(&plug);
    sc->nr_reclaimed += nr_reclaimed;

    // Even without anonymous scanning, keep the anonymous lists aged.
    if (inactive_anon_is_low(lruvec))
        shrink_active_list(SWAP_CLUSTER_MAX, lruvec, sc, LRU_ACTIVE_ANON);
    throttle_vm_writeout(sc->gfp_mask);
}

// Whether reclaim for a high-order allocation should go on in this zone.
static bool should_continue_reclaim(struct zone *zone, unsigned long nr_reclaimed,
                                    unsigned long nr_scanned, struct scan_control *sc)
{
    // Order 0, and moderate orders at the first few priorities, get a single pass: only when
    // compaction will need free room is it worth repeating.
    if (!(sc->order && (sc->order > PAGE_ALLOC_COSTLY_ORDER || sc->priority < DEF_PRIORITY - 2)))
        return false;
    // A caller that insists goes on as long as pages are still being scanned, even if none was
    // freed; others stop at the first pass that frees nothing.
    if (sc->gfp_mask & __GFP_REPEAT) {
        if (!nr_reclaimed && !nr_scanned)
            return false;
    } else if (!nr_reclaimed) {
        return false;
    }
    // Twice the size of the request, as compaction needs free pages to move others into: 32 pages
    // for order 4. The pass is repeated while fewer were reclaimed and the inactive lists still
    // hold more than that.
    unsigned long pages_for_compaction = 2UL << sc->order;
    unsigned long inactive_lru_pages = zone_page_state(zone, NR_INACTIVE_FILE);
    if (get_nr_swap_pages() > 0)
        inactive_lru_pages += zone_page_state(zone, NR_INACTIVE_ANON);
    if (sc->nr_reclaimed < pages_for_compaction && inactive_lru_pages > pages_for_compaction)
        return true;
    // Either enough is free already or compaction can start, so more reclaim would be wasted. Any
    // other answer means that it still lacks free pages.
    switch (compaction_suitable(zone, sc->order)) {
    case COMPACT_PARTIAL:
    case COMPACT_CONTINUE:
        return false;
    default:
        return true;
    }
}

// Scans the zone's lruvec of every group below the target, or of all groups in global reclaim, and
// repeats while should_continue_reclaim asks for it. The totals in sc keep growing over the
// passes, so the values saved at the top of each pass serve to report that pass alone to
// vmpressure.
void shrink_zone(struct zone *zone, struct scan_control *sc)
{
    unsigned long nr_reclaimed, nr_scanned;
    do {
        nr_reclaimed = sc->nr_reclaimed;
        nr_scanned = sc->nr_scanned;
        struct mem_cgroup *root = sc->target_mem_cgroup;
        struct mem_cgroup_reclaim_cookie reclaim = {.zone = zone, .priority = sc->priority,
                                                    .generation = 0};
        struct mem_cgroup *memcg = mem_cgroup_iter(root, nullptr, &reclaim);
        if (!memcg) {
            // The controller is off: the zone's own lists.
            shrink_lruvec(mem_cgroup_zone_lruvec(zone, nullptr), sc);
        }
        while (memcg) {
            shrink_lruvec(mem_cgroup_zone_lruvec(zone, memcg), sc);
            // A group's limit needs only its share; global reclaim is fair
            // to every group.
            if (!global_reclaim(sc) && sc->nr_reclaimed >= sc->nr_to_reclaim) {
                // Leaving the walk early must go through this call, so that the iterator can let
                // go of the group it stands on.
                mem_cgroup_iter_break(root, memcg);
                break;
            }
            memcg = mem_cgroup_iter(root, memcg, &reclaim);
        }
        vmpressure(sc->gfp_mask, sc->target_mem_cgroup, sc->nr_scanned - nr_scanned,
                   sc->nr_reclaimed - nr_reclaimed);
    } while (should_continue_reclaim(zone, sc->nr_reclaimed - nr_reclaimed,
                                     sc->nr_scanned - nr_scanned, sc));
}

// ---------------------------------------------------------------------------
// Direct reclaim

// Whether compaction can serve a costly order in this zone now.
static bool compaction_ready(struct zone *zone, struct scan_control *sc)
{
    // The margin of kswapd: 1 % of the zone, rounded up, but no more than the low watermark. With
    // low 800, high 1000 and 50000 managed pages it is 500, and for order 4 the watermark becomes
    // 1000 + 500 + 32 = 1532. Passing it means that compaction has room to work without eating
    // into the reserves.
    unsigned long balance_gap =
        min(low_wmark_pages(zone), (zone->managed_pages + 99) / 100);
    unsigned long watermark = high_wmark_pages(zone) + balance_gap + (2UL << sc->order);
    bool watermark_ok = zone_watermark_ok_safe(zone, 0, watermark, 0, 0);
    // A deferred order is left to compaction's own retries.
    if (compaction_deferred(zone, sc->order))
        return watermark_ok;
    if (compaction_suitable(zone, sc->order) == COMPACT_SKIPPED)
        return false;
    return watermark_ok;
}

// True when reclaim was aborted because compaction can go ahead.
static bool shrink_zones(struct zonelist *zonelist, struct scan_control *sc)
{
    struct zoneref *z;
    struct zone *zone;
    bool aborted_reclaim = false;
    // High-memory pages pin low-memory buffer heads: scan them too.
    if (buffer_heads_over_limit)
        sc->gfp_mask |= __GFP_HIGHMEM;
    for_each_zone_zonelist_nodemask(zone, z, zonelist, gfp_zone(sc->gfp_mask), sc->nodemask) {
        if (!populated_zone(zone))
            continue;
        if (global_reclaim(sc)) {
            if (!cpuset_zone_allowed_hardwall(zone, GFP_KERNEL))
                continue;
            // The first pass tries every zone. Later ones skip those that were scanned over and
            // over without result.
            if (sc->priority != DEF_PRIORITY && !zone_reclaimable(zone))
                continue;   // kswapd deals with it
            // This zone needs compaction, not reclaim, so it is skipped. The remaining zones still
            // get their turn, and do_try_to_free_pages ends after this priority.
            if (sc->order > PAGE_ALLOC_COSTLY_ORDER && compaction_ready(zone, sc)) {
                aborted_reclaim = true;
                continue;
            }
            unsigned long nr_soft_scanned = 0;
            sc->nr_reclaimed += mem_cgroup_soft_limit_reclaim(zone, sc->order, sc->gfp_mask,
                                                              &nr_soft_scanned);
            // The soft-limit scan counts as work on this zone, so that the shrinkers and the
            // flusher threshold take it into account.
            sc->nr_scanned += nr_soft_scanned;
        }
        shrink_zone(zone, sc);
    }
    return aborted_reclaim;
}

// True only when each zone that the allocation may use has been scanned without success for so
// long that it no longer counts as reclaimable. do_try_to_free_pages asks before it reports
// failure.
static bool all_unreclaimable(struct zonelist *zonelist, struct scan_control *sc)
{
    struct zoneref *z;
    struct zone *zone;
    for_each_zone_zonelist_nodemask(zone, z, zonelist, gfp_zone(sc->gfp_mask), sc->nodemask) {
        if (!populated_zone(zone))
            continue;
        if (!cpuset_zone_allowed_hardwall(zone, GFP_KERNEL))
            continue;
        if (zone_reclaimable(zone))
            return false;
    }
    return true;
}

// Scans all zones at rising pressure until the goal is met, compaction can take over or the
// priorities run out. A result above 0 tells the caller that trying again makes sense: it is the
// number of pages reclaimed or, when there were none, a plain 1 for an aborted reclaim or a zone
// that is still reclaimable. Only 0 means failure.
unsigned long do_try_to_free_pages(struct zonelist *zonelist, struct scan_control *sc,
                                   struct shrink_control *shrink)
{
    unsigned long total_scanned = 0;
    struct reclaim_state *reclaim_state = current->reclaim_state;
    bool aborted_reclaim;

    // Every reclaim a task waits for is a free-page stall: a group's limit
    // and a hibernation image as much as a failed allocation.
    delayacct_freepages_start();
    if (global_reclaim(sc))
        count_vm_event(ALLOCSTALL);

    do {
        // Reports before the pass, because a low priority is itself a sign of trouble, whatever
        // the pass then frees.
        vmpressure_prio(sc->gfp_mask, sc->target_mem_cgroup, sc->priority);
        // Scanned pages are counted afresh for each priority, as shrink_slab needs those of this
        // pass; nr_reclaimed adds up over all of them.
        sc->nr_scanned = 0;
        aborted_reclaim = shrink_zones(zonelist, sc);

        // Slab caches shrink at every priority, even when compaction is
        // about to serve the request: they pin pages compaction cannot move.
        if (global_reclaim(sc)) {
            unsigned long lru_pages = 0;
            struct zoneref *z;
            struct zone *zone;
            // One node: it is under pressure.
            shrink->nodes_to_scan.bits[0] = 1;
            for_each_zone_zonelist(zone, z, zonelist, gfp_zone(sc->gfp_mask)) {
                if (!cpuset_zone_allowed_hardwall(zone, GFP_KERNEL))
                    continue;
                lru_pages += zone_reclaimable_pages(zone);
            }
            shrink_slab(shrink, sc->nr_scanned, lru_pages);
            // Pages that the shrinkers free do not pass through the LRU counts. They collect in
            // the task's reclaim_state and are moved over here, then reset so that the next pass
            // does not add them again. A task without one gets no credit for them.
            if (reclaim_state) {
                sc->nr_reclaimed += reclaim_state->reclaimed_slab;
                reclaim_state->reclaimed_slab = 0;
            }
        }
        total_scanned += sc->nr_scanned;
        if (sc->nr_reclaimed >= sc->nr_to_reclaim)
            goto out;
        if (sc->priority < DEF_PRIORITY - 2)
            sc->may_writepage = 1;
        // Dirty pages block reclaim: get the flushers going.
        unsigned long writeback_threshold = sc->nr_to_reclaim + sc->nr_to_reclaim / 2;
        // Half as many pages again as the goal were scanned without reaching it: for a goal of 32
        // this is more than 48. That suggests dirty pages at the tails, so the flushers are woken
        // and this reclaim may write from now on.
        if (total_scanned > writeback_threshold) {
            wakeup_flusher_threads(laptop_mode ? 0 : (long)total_scanned,
                                   WB_REASON_TRY_TO_FREE_PAGES);
            sc->may_writepage = 1;
        }
    } while (--sc->priority >= 0 && !aborted_reclaim);

out:
    delayacct_freepages_end();
    if (sc->nr_reclaimed)
        return sc->nr_reclaimed;
    // Hibernation freezes the tasks the killer would pick.
    if (oom_killer_disabled)
        return 0;
    if (aborted_reclaim)
        return 1;
    // Something is still reclaimable: the allocator retries before killing.
    if (global_reclaim(sc) && !all_unreclaimable(zonelist, sc))
        return 1;
    return 0;
}

// Compares the free pages of the zones up to ZONE_NORMAL with half the sum of their min
// watermarks: with a sum of 2000, 1001 free pages pass and 1000 do not. Also the wake-up condition
// for throttled tasks, so it has the side effect of waking kswapd when the test fails.
bool pfmemalloc_watermark_ok(pg_data_t *pgdat)
{
    unsigned long pfmemalloc_reserve = 0;
    unsigned long free_pages = 0;
    for (int i = 0; i <= ZONE_NORMAL; i++) {
        struct zone *zone = &pgdat->node_zones[i];
        if (!populated_zone(zone))
            continue;
        pfmemalloc_reserve += min_wmark_pages(zone);
        free_pages += zone_page_state(zone, NR_FREE_PAGES);
    }
    // No low zone has a reserve to guard. Returning false would leave throttled tasks waiting for
    // something that cannot happen.
    if (!pfmemalloc_reserve)
        return true;
    bool wmark_ok = free_pages > pfmemalloc_reserve / 2;
    // kswapd restores the reserve; make it look at the low zones.
    if (!wmark_ok && waitqueue_active(&pgdat->kswapd_wait)) {
        // kswapd may have been asked to care for higher zones only. Lowering the index makes its
        // balance test stricter about the low ones.
        if ((int)pgdat->classzone_idx > ZONE_NORMAL)
            pgdat->classzone_idx = ZONE_NORMAL;
        wake_up_interruptible(&pgdat->kswapd_wait);
    }
    return wmark_ok;
}

// Direct reclaimers wait while the low zones' reserve is below half, so
// that the tasks that may use it (kswapd among them) get it. True when a
// fatal signal is pending.
static bool throttle_direct_reclaim(gfp_t gfp_mask, struct zonelist *zonelist,
                                    nodemask_t *nodemask)
{
    // Kernel threads may be what frees memory; a killed task exits soonest.
    if (current->flags & PF_KTHREAD)
        return false;
    // A task killed before it gets here is not throttled and goes on to reclaim. Only a signal
    // pending after the wait below makes the function return true.
    if (fatal_signal())
        return false;
    struct zone *zone;
    // Only nodes with a zone at or below ZONE_NORMAL have such a reserve; without one there is
    // nothing to wait for.
    first_zones_zonelist(zonelist, ZONE_NORMAL, nodemask, &zone);
    if (!zone)
        return false;
    pg_data_t *pgdat = zone->zone_pgdat;
    if (pfmemalloc_watermark_ok(pgdat))
        return false;
    count_vm_event(PGSCAN_DIRECT_THROTTLE);
    // Without GFP_FS the task may hold what kswapd needs: wait a second at
    // most.
    if (!(gfp_mask & __GFP_FS)) {
        wait_event_interruptible_timeout(pgdat->pfmemalloc_wait, pfmemalloc_watermark_ok(pgdat),
                                         HZ);
    } else {
        wait_event_killable(zone->zone_pgdat->pfmemalloc_wait, pfmemalloc_watermark_ok(pgdat));
    }
    return fatal_signal();
}

// The allocator's way into reclaim, run by the task that needs the memory. target_mem_cgroup stays
// null from the initialiser, which makes this global reclaim. A result of 0 means that nothing
// could be freed and nothing more is to be expected.
unsigned long try_to_free_pages(struct zonelist *zonelist, int order, gfp_t gfp_mask,
                                nodemask_t *nodemask)
{
    // No file system either: a shrinker entered with GFP_FS may start the
    // very I/O the task must not wait for.
    if (current->flags & PF_MEMALLOC_NOIO)
        gfp_mask &= ~(__GFP_IO | __GFP_FS);
    struct scan_control sc = {};
    sc.gfp_mask = gfp_mask;
    sc.may_writepage = !laptop_mode;
    sc.nr_to_reclaim = SWAP_CLUSTER_MAX;
    sc.may_unmap = 1;
    sc.may_swap = 1;
    sc.order = order;
    sc.priority = DEF_PRIORITY;
    sc.nodemask = nodemask;
    struct shrink_control shrink = {};
    shrink.gfp_mask = sc.gfp_mask;
    // Not 0: the allocator would call the killer while the task is dying
    // anyway.
    if (throttle_direct_reclaim(gfp_mask, zonelist, nodemask))
        return 1;
    trace_mm_vmscan_direct_reclaim_begin(order, sc.may_writepage, gfp_mask);
    unsigned long nr_reclaimed = do_try_to_free_pages(zonelist, &sc, &shrink);
    trace_mm_vmscan_direct_reclaim_end(nr_reclaimed);
    return nr_reclaimed;
}
EXPORT_SYMBOL(try_to_free_pages);

// The caller's reclaim-relevant bits; the rest as for user pages.
static gfp_t memcg_reclaim_gfp(gfp_t gfp_mask)
{
    // A page charged to the group may lie in any zone, so the bits that choose zones are those of
    // a movable high-memory page, and only the ones that restrict how reclaim may work come from
    // the caller.
    return (gfp_mask & GFP_RECLAIM_MASK) | (GFP_HIGHUSER_MOVABLE & ~GFP_RECLAIM_MASK);
}

// Shrinks one group in one zone, without walking its children or calling the shrinkers. Priority 0
// makes the whole of its lists available to the scan, and reaching the small goal starts the
// proportional cut in shrink_lruvec.
unsigned long mem_cgroup_shrink_node_zone(struct mem_cgroup *memcg, gfp_t gfp_mask, bool noswap,
                                          struct zone *zone, unsigned long *nr_scanned)
{
    struct scan_control sc = {};
    sc.nr_to_reclaim = SWAP_CLUSTER_MAX;
    sc.may_writepage = !laptop_mode;
    sc.may_unmap = 1;
    sc.may_swap = !noswap;
    sc.order = 0;
    sc.priority = 0;
    sc.target_mem_cgroup = memcg;
    sc.gfp_mask = memcg_reclaim_gfp(gfp_mask);
    trace_mm_vmscan_memcg_softlimit_reclaim_begin(sc.order, sc.may_writepage, sc.gfp_mask);
    shrink_lruvec(mem_cgroup_zone_lruvec(zone, memcg), &sc);
    trace_mm_vmscan_memcg_softlimit_reclaim_end(sc.nr_reclaimed);
    *nr_scanned = sc.nr_scanned;
    return sc.nr_reclaimed;
}

// Reclaims on behalf of a group that has reached its limit. As target_mem_cgroup is set, the loop
// skips the shrinkers, zone balance and compaction, and works through the group and those below it
// only until the goal is met.
unsigned long try_to_free_mem_cgroup_pages(struct mem_cgroup *memcg, gfp_t gfp_mask, bool noswap)
{
    struct scan_control sc = {};
    sc.may_writepage = !laptop_mode;
    sc.may_unmap = 1;
    sc.may_swap = !noswap;
    sc.nr_to_reclaim = SWAP_CLUSTER_MAX;
    sc.order = 0;
    sc.priority = DEF_PRIORITY;
    sc.target_mem_cgroup = memcg;
    sc.gfp_mask = memcg_reclaim_gfp(gfp_mask);
    struct shrink_control shrink = {};
    shrink.gfp_mask = sc.gfp_mask;
    struct zonelist *zonelist = node_zonelist(mem_cgroup_select_victim_node(memcg), sc.gfp_mask);
    trace_mm_vmscan_memcg_reclaim_begin(sc.order, sc.may_writepage, sc.gfp_mask);
    unsigned long nr_reclaimed = do_try_to_free_pages(zonelist, &sc, &shrink);
    trace_mm_vmscan_memcg_reclaim_end(nr_reclaimed);
    return nr_reclaimed;
}

// Frees memory for a hibernation image, with the full request as the goal. As global reclaim it
// would otherwise be held up by congestion; hibernation_mode skips that wait in
// shrink_inactive_list.
unsigned long shrink_all_memory(unsigned long nr_to_reclaim)
{
    struct reclaim_state reclaim_state = {};
    struct scan_control sc = {};
    sc.gfp_mask = GFP_HIGHUSER_MOVABLE;
    sc.may_swap = 1;
    sc.may_unmap = 1;
    sc.may_writepage = 1;
    sc.nr_to_reclaim = nr_to_reclaim;
    sc.hibernation_mode = 1;
    sc.priority = DEF_PRIORITY;
    struct shrink_control shrink = {};
    shrink.gfp_mask = sc.gfp_mask;
    struct zonelist *zonelist = node_zonelist(0, sc.gfp_mask);
    struct task_struct *p = current;
    // The caller may have had PF_MEMALLOC set already, so the old state is saved and restored. The
    // flag keeps allocations made during reclaim from entering reclaim again.
    unsigned int noreclaim_flag = p->flags & PF_MEMALLOC;
    p->flags |= PF_MEMALLOC;
    p->reclaim_state = &reclaim_state;
    unsigned long nr_reclaimed = do_try_to_free_pages(zonelist, &sc, &shrink);
    p->reclaim_state = nullptr;
    p->flags = (p->flags & ~PF_MEMALLOC) | noreclaim_flag;
    return nr_reclaimed;
}

// ---------------------------------------------------------------------------
// kswapd

bool zone_balanced(struct zone *zone, int order, unsigned long balance_gap, int classzone_idx)
{
    // The test against the high watermark includes the gap, so a caller can ask for more than bare
    // balance. It is made at the full order: enough free pages in pieces that are too small do not
    // pass.
    if (!zone_watermark_ok_safe(zone, (unsigned int)order, high_wmark_pages(zone) + balance_gap,
                                classzone_idx, 0))
        return false;
    // The watermark alone does not do for a high order: when compaction says that it lacks room to
    // work, the zone still needs reclaim.
    if (order > 0 && compaction_suitable(zone, order) == COMPACT_SKIPPED)
        return false;
    return true;
}

// For order 0 each zone up to classzone_idx has to be balanced, apart from hopeless ones. For
// higher orders a quarter of the memory is enough, since one good zone can serve the request: with
// zones of 4000 and 60000 pages the threshold is 16000, so the large zone alone passes and the
// small one alone does not.
bool pgdat_balanced(pg_data_t *pgdat, int order, int classzone_idx)
{
    unsigned long managed_pages = 0;
    unsigned long balanced_pages = 0;
    for (int i = 0; i <= classzone_idx; i++) {
        struct zone *zone = pgdat->node_zones + i;
        if (!populated_zone(zone))
            continue;
        managed_pages += zone->managed_pages;
        // Nothing to gain from a zone scanned over and over.
        if (!zone_reclaimable(zone)) {
            balanced_pages += zone->managed_pages;
            continue;
        }
        if (zone_balanced(zone, order, 0, i))
            balanced_pages += zone->managed_pages;
        else if (!order)
            return false;
    }
    if (order)
        return balanced_pages >= (managed_pages >> 2);
    return true;
}

// Whether kswapd may go to sleep. remaining is what was left of its nap: anything but 0 means that
// it was woken early and there is work. Throttled tasks are released here and the answer is no, so
// that another check follows.
static bool prepare_kswapd_sleep(pg_data_t *pgdat, int order, long remaining, int classzone_idx)
{
    if (remaining)
        return false;
    // Throttled reclaimers must not sleep on beside a sleeping kswapd.
    if (waitqueue_active(&pgdat->pfmemalloc_wait)) {
        wake_up_all(&pgdat->pfmemalloc_wait);
        return false;
    }
    return pgdat_balanced(pgdat, order, classzone_idx);
}

// One zone's turn in balance_pgdat: true when it scanned enough that the
// priority need not rise for it.
static bool kswapd_shrink_zone(struct zone *zone, int classzone_idx, struct scan_control *sc,
                               unsigned long lru_pages, unsigned long *nr_attempted)
{
    int testorder = sc->order;
    struct reclaim_state *reclaim_state = current->reclaim_state;
    struct shrink_control shrink = {};
    shrink.gfp_mask = sc->gfp_mask;

    // At least a full high watermark per turn, so that one visit can bring an empty zone back into
    // balance.
    sc->nr_to_reclaim = max(SWAP_CLUSTER_MAX, high_wmark_pages(zone));
    // When compaction can already build the blocks, the zone needs only enough single pages, and
    // reclaiming until a large block appears by chance would free far too much.
    if (sc->order && compaction_suitable(zone, sc->order) != COMPACT_SKIPPED)
        testorder = 0;
    // Reclaim goes a little beyond the high watermark, by 1 % of the zone at most, which keeps
    // allocation from the zones evenly spread while others are still being worked on.
    unsigned long balance_gap = min(low_wmark_pages(zone), (zone->managed_pages + 99) / 100);
    bool lowmem_pressure = buffer_heads_over_limit && is_highmem(zone);
    if (!lowmem_pressure && zone_balanced(zone, testorder, balance_gap, classzone_idx))
        return true;

    shrink_zone(zone, sc);
    shrink.nodes_to_scan.bits[0] = 1;
    // Cleared first, so that only the pages freed by this call of shrink_slab are credited below.
    reclaim_state->reclaimed_slab = 0;
    shrink_slab(&shrink, sc->nr_scanned, lru_pages);
    sc->nr_reclaimed += reclaim_state->reclaimed_slab;
    *nr_attempted += sc->nr_to_reclaim;

    // Dropped after each turn: shrink_inactive_list sets it again if writeback is still in the
    // way.
    zone_clear_flag(zone, ZONE_WRITEBACK);
    // Tested without the gap, since a zone that has reached its watermark has no reason left to
    // slow anyone down.
    if (zone_reclaimable(zone) && zone_balanced(zone, testorder, 0, classzone_idx)) {
        zone_clear_flag(zone, ZONE_CONGESTED);
        zone_clear_flag(zone, ZONE_TAIL_LRU_DIRTY);
    }
    // Enough was looked at, even if little was freed. When no zone manages this, balance_pgdat
    // lowers the priority and the next round takes a larger share.
    return sc->nr_scanned >= sc->nr_to_reclaim;
}

// Gives each group's active anonymous list a small scan when its inactive list is low, also in
// zones that are balanced. Otherwise the reference history would be stale by the time swapping
// starts.
static void age_active_anon(struct zone *zone, struct scan_control *sc)
{
    if (!total_swap_pages)
        return;
    struct mem_cgroup *memcg = mem_cgroup_iter(nullptr, nullptr, nullptr);
    // With the controller off the iterator returns nothing, and the zone has a single lruvec.
    if (!memcg) {
        struct lruvec *lruvec = mem_cgroup_zone_lruvec(zone, nullptr);
        if (inactive_anon_is_low(lruvec))
            shrink_active_list(SWAP_CLUSTER_MAX, lruvec, sc, LRU_ACTIVE_ANON);
        return;
    }
    do {
        struct lruvec *lruvec = mem_cgroup_zone_lruvec(zone, memcg);
        if (inactive_anon_is_low(lruvec))
            shrink_active_list(SWAP_CLUSTER_MAX, lruvec, sc, LRU_ACTIVE_ANON);
        memcg = mem_cgroup_iter(nullptr, memcg, nullptr);
    } while (memcg);
}

// Runs rounds of reclaim until the node is balanced, the priority has come down to 0 or kswapd has
// to stop. Returns the order it ended with, which is 0 if it gave up on a high order, and stores
// the highest zone it worked on in *classzone_idx. kswapd uses both to decide whether it may
// sleep.
int balance_pgdat(pg_data_t *pgdat, int order, int *classzone_idx)
{
    int end_zone = 0;
    struct scan_control sc = {};
    sc.gfp_mask = GFP_KERNEL;
    sc.priority = DEF_PRIORITY;
    sc.may_unmap = 1;
    sc.may_swap = 1;
    sc.may_writepage = !laptop_mode;
    sc.order = order;
    count_vm_event(PAGEOUTRUN);

    do {
        unsigned long lru_pages = 0;
        unsigned long nr_attempted = 0;
        bool raise_priority = true;
        // Assumed needed for any high order, until one zone is found that can already serve it.
        bool pgdat_needs_compaction = order > 0;
        sc.nr_reclaimed = 0;

        // Find the highest zone that needs work; the zones below it are
        // balanced along with it.
        int i;
        for (i = pgdat->nr_zones - 1; i >= 0; i--) {
            struct zone *zone = pgdat->node_zones + i;
            if (!populated_zone(zone))
                continue;
            if (sc.priority != DEF_PRIORITY && !zone_reclaimable(zone))
                continue;
            age_active_anon(zone, &sc);
            // Low memory is short of room for buffer heads: free the
            // high-memory pages that hold them.
            if (buffer_heads_over_limit && is_highmem_idx((enum zone_type)i)) {
                end_zone = i;
                break;
            }
            if (!zone_balanced(zone, order, 0, 0)) {
                end_zone = i;
                break;
            }
            zone_clear_flag(zone, ZONE_CONGESTED);
            zone_clear_flag(zone, ZONE_TAIL_LRU_DIRTY);
        }
        // The loop ran through without finding a zone that needs work, so there is nothing to
        // reclaim.
        if (i < 0)
            goto out;

        for (i = 0; i <= end_zone; i++) {
            struct zone *zone = pgdat->node_zones + i;
            if (!populated_zone(zone))
                continue;
            // Summed over all zones of the round before any is shrunk, as shrink_slab sets the
            // scanned pages in relation to this total.
            lru_pages += zone_reclaimable_pages(zone);
            if (pgdat_needs_compaction &&
                zone_watermark_ok(zone, (unsigned int)order, low_wmark_pages(zone),
                                  *classzone_idx, 0))
                pgdat_needs_compaction = false;
        }
        if (sc.priority < DEF_PRIORITY - 2)
            sc.may_writepage = 1;

        // From DMA upward, against the allocator's order, so that
        // allocations do not land behind kswapd's progress.
        for (i = 0; i <= end_zone; i++) {
            struct zone *zone = pgdat->node_zones + i;
            if (!populated_zone(zone))
                continue;
            if (sc.priority != DEF_PRIORITY && !zone_reclaimable(zone))
                continue;
            // Counted per zone, because kswapd_shrink_zone compares it with that zone's own goal.
            sc.nr_scanned = 0;
            unsigned long nr_soft_scanned = 0;
            sc.nr_reclaimed += mem_cgroup_soft_limit_reclaim(zone, order, sc.gfp_mask,
                                                             &nr_soft_scanned);
            // One zone that scanned its full share is enough to keep the priority where it is.
            if (kswapd_shrink_zone(zone, end_zone, &sc, lru_pages, &nr_attempted))
                raise_priority = false;
        }

        if (waitqueue_active(&pgdat->pfmemalloc_wait) && pfmemalloc_watermark_ok(pgdat))
            wake_up_all(&pgdat->pfmemalloc_wait);

        // Enough reclaimed for the order: compaction can take it from here.
        if (order && sc.nr_reclaimed >= 2UL << order)
            order = sc.order = 0;

        // A request to freeze or stop ends the work here, between rounds, when no page is
        // isolated.
        if (try_to_freeze() || kthread_should_stop())
            break;

        // What reclaim freed merges into blocks of the order.
        if (pgdat_needs_compaction && sc.nr_reclaimed > nr_attempted)
            compact_pgdat(pgdat, order);

        // Press harder if the zones were scanned too little or the round freed nothing. Otherwise
        // the same priority is working and is kept.
        if (raise_priority || !sc.nr_reclaimed)
            sc.priority--;
    } while (sc.priority >= 1 && !pgdat_balanced(pgdat, order, *classzone_idx));

out:
    *classzone_idx = end_zone;
    return order;
}

static void kswapd_try_to_sleep(pg_data_t *pgdat, int order, int classzone_idx)
{
    long remaining = 0;
    DEFINE_WAIT(wait);
    if (freezing(current) || kthread_should_stop())
        return;
    // kswapd puts itself on the queue before it tests for balance. A wakeup that arrives between
    // the test and schedule then makes it runnable again instead of being lost.
    prepare_to_wait(&pgdat->kswapd_wait, &wait, TASK_INTERRUPTIBLE);
    // A short nap first: a second wave of allocations often follows.
    if (prepare_kswapd_sleep(pgdat, order, remaining, classzone_idx)) {
        // Returns the ticks left when woken early, or 0 after an undisturbed nap. Only after 0 can
        // the second check lead to a real sleep.
        remaining = schedule_timeout(HZ / 10);
        finish_wait(&pgdat->kswapd_wait, &wait);
        prepare_to_wait(&pgdat->kswapd_wait, &wait, TASK_INTERRUPTIBLE);
    }
    if (prepare_kswapd_sleep(pgdat, order, remaining, classzone_idx)) {
        // Asleep, kswapd sees counters drift by the normal thresholds;
        // awake, by the smaller ones, so that watermark tests are exact.
        set_pgdat_percpu_threshold(pgdat, calculate_normal_threshold);
        // Compaction remembers blocks where it found nothing. Reclaim has changed them since, so
        // that memory is cleared before the long sleep.
        reset_isolation_suitable(pgdat);
        trace_mm_vmscan_kswapd_sleep(pgdat->node_id);
        // A stop request made after the first test would otherwise find kswapd going to sleep with
        // nobody left to wake it.
        if (!kthread_should_stop())
            schedule();
        set_pgdat_percpu_threshold(pgdat, calculate_pressure_threshold);
    } else {
        // Tells apart being woken during the nap and finding the node out of balance again without
        // a wakeup, which in the counters are the low and the high watermark being hit quickly.
        if (remaining)
            count_vm_event(KSWAPD_LOW_WMARK_HIT_QUICKLY);
        else
            count_vm_event(KSWAPD_HIGH_WMARK_HIT_QUICKLY);
    }
    finish_wait(&pgdat->kswapd_wait, &wait);
}

// Alternates between balance_pgdat and kswapd_try_to_sleep. Requests arrive through
// kswapd_max_order and classzone_idx of the node, which wakeup_kswapd raises or narrows, and which
// are reset here each time they are read, so that a request is served once.
static int kswapd(void *p)
{
    pg_data_t *pgdat = (pg_data_t *)p;
    struct task_struct *tsk = current;
    struct reclaim_state reclaim_state = {};
    int order = 0, new_order = 0, balanced_order = 0;
    int classzone_idx = pgdat->nr_zones - 1;
    int new_classzone_idx = classzone_idx, balanced_classzone_idx = classzone_idx;

    set_cpus_allowed_ptr(tsk, cpu_online_mask);
    // Lets the shrinkers report the slab pages they free; kswapd_shrink_zone uses it without a
    // null test, so it must be set before the loop.
    tsk->reclaim_state = &reclaim_state;
    // It may use the reserves, write to congested queues, and never
    // re-enters reclaim from its own allocations.
    tsk->flags |= PF_MEMALLOC | PF_SWAPWRITE | PF_KSWAPD;
    set_freezable();

    for (;;) {
        // New requests are read early only if the last one was met in full. If order 3 was asked
        // and balance_pgdat came back with 0, new_order stays 3, the comparison below finds
        // nothing harder, and kswapd tries to sleep instead of chasing the same order again.
        if (balanced_classzone_idx >= new_classzone_idx && balanced_order == new_order) {
            new_order = pgdat->kswapd_max_order;
            new_classzone_idx = pgdat->classzone_idx;
            pgdat->kswapd_max_order = 0;
            pgdat->classzone_idx = (enum zone_type)(pgdat->nr_zones - 1);
        }
        if (order < new_order || classzone_idx > new_classzone_idx) {
            // A harder request came in while balancing: serve it at once.
            order = new_order;
            classzone_idx = new_classzone_idx;
        } else {
            kswapd_try_to_sleep(pgdat, balanced_order, balanced_classzone_idx);
            // Read after the sleep, so this is the request that caused the wakeup or the hardest
            // one that came in meanwhile.
            order = pgdat->kswapd_max_order;
            classzone_idx = pgdat->classzone_idx;
            new_order = order;
            new_classzone_idx = classzone_idx;
            pgdat->kswapd_max_order = 0;
            pgdat->classzone_idx = (enum zone_type)(pgdat->nr_zones - 1);
        }
        bool was_frozen = try_to_freeze();
        if (kthread_should_stop())
            break;
        // After a thaw the request is stale and kswapd looks again instead of reclaiming for it.
        if (was_frozen)
            continue;
        balanced_classzone_idx = classzone_idx;
        trace_mm_vmscan_kswapd_wake(pgdat->node_id, order);
        balanced_order = balance_pgdat(pgdat, order, &balanced_classzone_idx);
    }
    // The reclaim_state lives on this stack, so the task must not keep the pointer, nor the
    // privileges, once the function returns.
    tsk->flags &= ~(PF_MEMALLOC | PF_SWAPWRITE | PF_KSWAPD);
    tsk->reclaim_state = nullptr;
    return 0;
}

// Called when an allocation finds a zone short of memory. It leaves a request on the node and
// wakes kswapd if it sleeps and the zone is really out of balance.
void wakeup_kswapd(struct zone *zone, int order, enum zone_type classzone_idx)
{
    if (!populated_zone(zone))
        return;
    if (!cpuset_zone_allowed_hardwall(zone, GFP_KERNEL))
        return;
    pg_data_t *pgdat = zone->zone_pgdat;
    // Only a higher order replaces the stored request, so a smaller one cannot weaken what is
    // pending. The zone index moves down only.
    if (pgdat->kswapd_max_order < order) {
        pgdat->kswapd_max_order = order;
        pgdat->classzone_idx = min(pgdat->classzone_idx, classzone_idx);
    }
    // Nobody on the queue means that kswapd is running; it reads the request itself at its next
    // turn.
    if (!waitqueue_active(&pgdat->kswapd_wait))
        return;
    if (zone_balanced(zone, order, 0, 0))
        return;
    trace_mm_vmscan_wakeup_kswapd(pgdat->node_id, zone_idx(zone), order);
    wake_up_interruptible(&pgdat->kswapd_wait);
}

// Starts the thread for a node, or returns 0 if there is one already. Returns a negative error if
// the thread cannot be created; during boot that is fatal, since the system could not do without
// background reclaim.
int kswapd_run(int nid)
{
    pg_data_t *pgdat = NODE_DATA(nid);
    if (pgdat->kswapd)
        return 0;
    struct task_struct *t = kthread_create_on_node(kswapd, pgdat, nid, "kswapd%d", nid);
    if (IS_ERR(t)) {
        BUG_ON(system_state == SYSTEM_BOOTING);
        printk(KERN_ERR "Failed to start kswapd on node %d\n", nid);
        pgdat->kswapd = nullptr;
        return (int)PTR_ERR(t);
    }
    // Stored before the thread first runs, so that the node already refers to it when it begins
    // its work.
    pgdat->kswapd = t;
    wake_up_process(t);
    return 0;
}

void kswapd_stop(int nid)
{
    struct task_struct *kswapd = NODE_DATA(nid)->kswapd;
    if (kswapd) {
        // Waits until the thread has left its loop. The pointer is cleared afterwards, so that
        // kswapd_run can start a new one.
        kthread_stop(kswapd);
        NODE_DATA(nid)->kswapd = nullptr;
    }
}

// A CPU came up: kswapd may run on it too.
static int cpu_callback(struct notifier_block *nfb, unsigned long action, void *hcpu)
{
    (void)nfb;
    (void)hcpu;
    // The affinity was set from the CPUs online when kswapd started, so it has to be widened by
    // hand for each one that comes later.
    if (action == CPU_ONLINE || action == CPU_ONLINE_FROZEN) {
        pg_data_t *pgdat = NODE_DATA(0);
        if (pgdat->kswapd && cpumask_any(cpu_online_mask) < (unsigned int)nr_cpu_ids)
            set_cpus_allowed_ptr(pgdat->kswapd, cpu_online_mask);
    }
    return NOTIFY_OK;
}

// Starts kswapd on node 0 before the callback is registered, so a CPU coming up finds the thread
// in place.
static int __init kswapd_init(void)
{
    swap_setup();
    kswapd_run(0);
    hotcpu_notifier(cpu_callback, 0);
    return 0;
}
module_init(kswapd_init);

} // extern "C"
