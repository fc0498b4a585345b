// LRU lists and page vectors: where pages land, when, and what is counted.
#include <tovra/ktest.h>
#include <tovra/swap.h>
#include <tovra/pagevec.h>
#include <tovra/mm_inline.h>
#include <tovra/rmap.h>
#include <tovra/mm.h>
#include <tovra/gfp.h>
#include <tovra/vmstat.h>
#include <tovra/workqueue.h>
#include <tovra/cpu.h>
#include <tovra/cpumask.h>
#include <tovra/errno.h>
#include <tovra/sysctl.h>
#include <tovra/uaccess.h>
#include <tovra/completion.h>
#include <tovra/ktest_threads.h>
#include "swap_internal.h"

namespace {

// A page of our own, freed through put_page when the case ends.
struct test_page {
    // Null when the allocation failed, so a case asserts it before use. The object owns one
    // reference.
    struct page *page;
    explicit test_page(gfp_t gfp = GFP_KERNEL, bool anon = true) : page(alloc_page(gfp))
    {
        // Without PG_swapbacked the page counts as a file page, which decides between the anon and
        // the file lists.
        if (page && anon)
            __SetPageSwapBacked(page);
    }
    ~test_page()
    {
        if (page)
            put_page(page);
    }
    // A copy would drop the same reference a second time.
    test_page(const test_page &) = delete;
    test_page &operator=(const test_page &) = delete;
};

// A page of the zone of `near`, so that both share one set of lists: the
// allocator spreads kernel pages over the zones it may use.
struct same_zone_page {
    // Stays null when the search finds no page of that zone.
    struct page *page = nullptr;
    explicit same_zone_page(struct page *near)
    {
        // The fair zone policy hands out a zone's pages in batches: a run
        // of misses can be long, so they are held on a list until a hit.
        LIST_HEAD(misses);
        // The bound ends a search that never hits, and a null near skips it.
        for (int n = 0; near && n < 4096; n++) {
            struct page *p = alloc_page(GFP_KERNEL);
            if (!p)
                break;
            if (page_zone(p) == page_zone(near)) {
                page = p;
                break;
            }
            // The page is on no LRU list yet, so its lru links are free to hold it here. While it
            // is held, the allocator cannot hand out the same page again.
            list_add(&p->lru, &misses);
        }
        while (!list_empty(&misses)) {
            struct page *p = list_first_entry(&misses, struct page, lru);
            // The links live inside the page, so it is unlinked before it is freed.
            list_del(&p->lru);
            __free_page(p);
        }
    }
    ~same_zone_page()
    {
        if (page)
            put_page(page);
    }
    same_zone_page(const same_zone_page &) = delete;
    same_zone_page &operator=(const same_zone_page &) = delete;
};

struct position {
    int lru;                // -1: on no list
    // A page alone on its list is both head and tail, so a case that tells the two apart needs a
    // second page there.
    bool head;
    bool tail;
};

// Finds the page by walking the lists, not by its flags, so that a flag and a list that disagree
// show up. Only the zone's own lruvec is searched. The caller must not hold the lru_lock, which is
// taken here.
position find_on_lists(struct page *page)
{
    struct zone *zone = page_zone(page);
    spin_guard g(&zone->lru_lock);
    for (int lru = 0; lru < NR_LRU_LISTS; lru++) {
        struct list_head *head = &zone->lruvec.lists[lru];
        struct page *p;
        list_for_each_entry(p, head, lru) {
            if (p == page)
                return { lru, head->next == &page->lru, head->prev == &page->lru };
        }
    }
    return { -1, false, false };
}

// The snapshot also takes in per-CPU changes not yet folded into the zone's counter, so a single
// page shows up at once. Signed, so that a difference may be negative.
long lru_size(struct zone *zone, int lru)
{
    return (long)zone_page_state_snapshot(zone, lru_zone_stat((enum lru_list)lru));
}

// The counters are system-wide and keep growing, so cases compare two readings. The buffer is
// shared by all calls: two tasks must not be in here at once.
unsigned long event_count(enum vm_event_item item)
{
    static unsigned long events[NR_VM_EVENT_ITEMS];
    all_vm_events(events);
    return events[item];
}

// Puts the page on its list now.
void add_and_drain(struct page *page)
{
    // Both calls work on the vectors of the CPU they run on, so the task has to stay there in
    // between.
    lru_cache_add(page);
    lru_add_drain();
}

// Indexed by enum lru_list, so the order must follow that enum.
const char *const lru_names[] = { "inactive_anon", "active_anon", "inactive_file",
                                  "active_file", "unevictable" };

} // namespace

KTEST(lru, added_page_reaches_its_list_at_the_drain)
{
    const struct {
        bool anon;
        bool active;
        int lru;
    } cases[] = {
        { true, false, LRU_INACTIVE_ANON },
        { true, true, LRU_ACTIVE_ANON },
        { false, false, LRU_INACTIVE_FILE },
        { false, true, LRU_ACTIVE_FILE },
    };
    // Pages left in the vector by earlier work would reach the lists at the drain below and spoil
    // the differences of exactly 1.
    lru_add_drain();
    for (const auto &c : cases) {
        test_page tp(GFP_KERNEL, c.anon);
        struct page *page = tp.page;
        KASSERT(page);
        // Set before the add, because the drain picks the list from PG_active.
        if (c.active)
            SetPageActive(page);
        struct zone *zone = page_zone(page);
        long before = lru_size(zone, c.lru);
        // Index into the reclaim statistics: 0 for anon, 1 for file.
        int file = !c.anon;
        unsigned long scanned = zone->lruvec.reclaim_stat.recent_scanned[file];
        unsigned long rotated = zone->lruvec.reclaim_stat.recent_rotated[file];

        lru_cache_add(page);
        KEXPECT(!PageLRU(page), "%s", lru_names[c.lru]);
        // Isolation needs PG_lru, which is not set until the drain links the page.
        KEXPECT_EQ(isolate_lru_page(page), -EBUSY, "%s", lru_names[c.lru]);
        KEXPECT_EQ(page_count(page), 2, "the vector holds one, %s", lru_names[c.lru]);
        KEXPECT_EQ(find_on_lists(page).lru, -1, "%s", lru_names[c.lru]);

        lru_add_drain();
        position pos = find_on_lists(page);
        KEXPECT(PageLRU(page), "%s", lru_names[c.lru]);
        KEXPECT_EQ(pos.lru, c.lru, "%s", lru_names[c.lru]);
        KEXPECT(pos.head, "new pages go to the head, %s", lru_names[c.lru]);
        // The drain dropped the vector's reference; the list itself holds none.
        KEXPECT_EQ(page_count(page), 1, "%s", lru_names[c.lru]);
        KEXPECT_EQ(lru_size(zone, c.lru) - before, 1, "%s", lru_names[c.lru]);
        KEXPECT_EQ(zone->lruvec.reclaim_stat.recent_scanned[file] - scanned, 1UL, "%s",
                   lru_names[c.lru]);
        KEXPECT_EQ(zone->lruvec.reclaim_stat.recent_rotated[file] - rotated,
                   c.active ? 1UL : 0UL, "%s", lru_names[c.lru]);
    }
}

KTEST(lru, last_reference_takes_the_page_off_its_list)
{
    lru_add_drain();
    // A bare page instead of a test_page, since the case itself drops the last reference.
    struct page *page = alloc_page(GFP_KERNEL);
    KASSERT(page);
    __SetPageSwapBacked(page);
    SetPageActive(page);
    struct zone *zone = page_zone(page);
    long before = lru_size(zone, LRU_ACTIVE_ANON);
    // After the drain the count is back to 1, which makes the put below the last one.
    add_and_drain(page);
    KEXPECT_EQ(lru_size(zone, LRU_ACTIVE_ANON) - before, 1);
    // A bad-page report at the free (PG_lru or PG_active left set) fails
    // the case.
    put_page(page);
    KEXPECT_EQ(lru_size(zone, LRU_ACTIVE_ANON) - before, 0);
}

KTEST(lru, a_second_access_activates)
{
    // The two branches of mark_page_accessed: a page without PG_lru is looked for in this CPU's
    // add vector, one with it goes through the activate vector.
    enum class where { in_add_vector, on_list };
    const where wheres[] = { where::in_add_vector, where::on_list };
    for (where w : wheres) {
        const char *what = w == where::in_add_vector ? "in the add vector" : "on its list";
        lru_add_drain();
        test_page tp;
        struct page *page = tp.page;
        KASSERT(page);
        if (w == where::on_list)
            add_and_drain(page);
        else
            lru_cache_add(page);
        // Read after the page is in place, so that only the accesses below count.
        unsigned long activations = event_count(PGACTIVATE);

        mark_page_accessed(page);
        KEXPECT(PageReferenced(page), "%s", what);
        KEXPECT(!PageActive(page), "one access is not enough, %s", what);
        mark_page_accessed(page);
        KEXPECT(!PageReferenced(page), "%s", what);
        // Empties whichever vector the page waits in, the add or the activate one.
        lru_add_drain();
        KEXPECT_EQ(find_on_lists(page).lru, LRU_ACTIVE_ANON, "%s", what);
        KEXPECT(PageActive(page), "%s", what);
        // In the add vector the page merely gets PG_active and is linked to the active list
        // directly. No move between lists takes place, so PGACTIVATE does not grow.
        KEXPECT_EQ(event_count(PGACTIVATE) - activations,
                   w == where::on_list ? 1UL : 0UL, "%s", what);

        // A referenced active page stays as it is.
        mark_page_accessed(page);
        // The first of these two calls set PG_referenced again; this one finds the page both
        // active and referenced and changes nothing.
        mark_page_accessed(page);
        lru_add_drain();
        KEXPECT(PageReferenced(page), "%s", what);
        KEXPECT_EQ(find_on_lists(page).lru, LRU_ACTIVE_ANON, "%s", what);
    }
}

KTEST(lru, deactivation_demotes_only_unmapped_pages)
{
    const struct {
        const char *what;
        bool active, mapped, dirty, writeback;
        int lru;
        bool at_tail;
        bool reclaim;
        // Expected growth of PGROTATED and PGDEACTIVATE. A clean page goes on to the tail and
        // counts as rotated, a dirty one stays at the head; only a page that was active counts as
        // deactivated. So "dirty active" gives 0 and 1.
        unsigned long rotated, deactivated;
    } cases[] = {
        { "clean active", true, false, false, false, LRU_INACTIVE_FILE, true, false, 1, 1 },
        { "clean inactive", false, false, false, false, LRU_INACTIVE_FILE, true, false, 1, 0 },
        { "dirty active", true, false, true, false, LRU_INACTIVE_FILE, false, true, 0, 1 },
        { "under writeback", false, false, false, true, LRU_INACTIVE_FILE, false, true, 0, 0 },
        { "mapped active", true, true, false, false, LRU_ACTIVE_FILE, false, false, 0, 0 },
    };
    for (const auto &c : cases) {
        lru_add_drain();
        // The second page on the inactive file list, without which head and tail would be the same
        // place.
        test_page other(GFP_KERNEL, false);
        same_zone_page tp(other.page);
        struct page *page = tp.page;
        KASSERT(page && other.page);
        if (c.active)
            SetPageActive(page);
        // Added first, so that an inactive page under test starts at the head, in front of it.
        add_and_drain(other.page);
        add_and_drain(page);
        // _mapcount starts at -1, so 0 stands for one mapping and makes page_mapped true.
        if (c.mapped)
            atomic_set(&page->_mapcount, 0);
        if (c.dirty)
            SetPageDirty(page);
        if (c.writeback)
            SetPageWriteback(page);
        // Set in order to see the demotion clear it.
        SetPageReferenced(page);
        unsigned long rotated = event_count(PGROTATED);
        unsigned long deactivated = event_count(PGDEACTIVATE);

        deactivate_page(page);
        lru_add_drain();
        position pos = find_on_lists(page);
        KEXPECT_EQ(pos.lru, c.lru, "%s", c.what);
        // The mapped page is passed over before anything changes, so it keeps PG_referenced and
        // its place on the active list.
        if (c.lru == LRU_INACTIVE_FILE) {
            KEXPECT_EQ(pos.tail, c.at_tail, "%s", c.what);
            KEXPECT_EQ(pos.head, !c.at_tail, "%s", c.what);
            KEXPECT(!PageReferenced(page), "%s", c.what);
        }
        KEXPECT_EQ((bool)PageReclaim(page), c.reclaim, "%s", c.what);
        KEXPECT_EQ(event_count(PGROTATED) - rotated, c.rotated, "%s", c.what);
        KEXPECT_EQ(event_count(PGDEACTIVATE) - deactivated, c.deactivated, "%s", c.what);
        KEXPECT_EQ(page_count(page), 1, "%s", c.what);

        // The faked state must go before the pages are freed: a mapping count other than -1 is
        // reported as a bad page.
        atomic_set(&page->_mapcount, -1);
        ClearPageDirty(page);
        ClearPageWriteback(page);
        ClearPageReclaim(page);
    }
}

KTEST(lru, rotation_moves_only_clean_inactive_pages_to_the_tail)
{
    const struct {
        const char *what;
        // A mask, with 0 for none; set_bit and clear_bit want the bit number, hence the count of
        // trailing zeros below.
        unsigned long flag;     // set after the page reached its list
        bool moves;
    } cases[] = {
        { "clean inactive", 0, true },
        { "dirty", 1UL << PG_dirty, false },
        { "active", 1UL << PG_active, false },
        { "locked", 1UL << PG_locked, false },
    };
    for (const auto &c : cases) {
        lru_add_drain();
        test_page other(GFP_KERNEL, false);
        same_zone_page tp(other.page);
        KASSERT(tp.page && other.page);
        struct page *page = tp.page;
        add_and_drain(other.page);
        add_and_drain(page);
        // Active pages move lists through activation, not through a flag.
        if (c.flag == 1UL << PG_active)
            activate_page(page);
        else if (c.flag)
            set_bit(__builtin_ctzl(c.flag), &page->flags);
        // Completes the activation, so that the position read next is the final one before the
        // rotation.
        lru_add_drain();
        position before = find_on_lists(page);
        unsigned long rotated = event_count(PGROTATED);

        // The three rows that must not move are refused by the flag checks at the start, before a
        // reference is taken or a vector touched.
        rotate_reclaimable_page(page);
        lru_add_drain();
        position after = find_on_lists(page);
        KEXPECT_EQ(after.lru, before.lru, "%s", c.what);
        if (c.moves) {
            // Starting at the head with the other page behind it makes the move visible.
            KEXPECT(before.head && !before.tail, "%s", c.what);
            KEXPECT(after.tail && !after.head, "%s", c.what);
        } else {
            KEXPECT(after.head == before.head && after.tail == before.tail, "%s", c.what);
        }
        KEXPECT_EQ(event_count(PGROTATED) - rotated, c.moves ? 1UL : 0UL, "%s", c.what);
        KEXPECT_EQ(page_count(page), 1, "%s", c.what);
        // A flag set by hand is cleared by hand before the page is freed. PG_active stays: it
        // names the list the page is on, and the release reads it to take the page off the right
        // one.
        if (c.flag && c.flag != 1UL << PG_active)
            clear_bit(__builtin_ctzl(c.flag), &page->flags);
    }
}

KTEST(lru, putback_of_an_mlocked_page_goes_to_the_unevictable_list)
{
    lru_add_drain();
    test_page tp;
    struct page *page = tp.page;
    KASSERT(page);
    struct zone *zone = page_zone(page);
    add_and_drain(page);

    // Takes a reference of its own next to the test's, hence the count of 2. putback_lru_page
    // drops it again.
    KASSERT(isolate_lru_page(page) == 0);
    KEXPECT_EQ(page_count(page), 2);
    KEXPECT(!PageLRU(page));
    KEXPECT_EQ(find_on_lists(page).lru, -1);
    KEXPECT_EQ(isolate_lru_page(page), -EBUSY, "isolated already");

    // Enough to make page_evictable false, without any mapping.
    SetPageMlocked(page);
    long unevictable = lru_size(zone, LRU_UNEVICTABLE);
    unsigned long culled = event_count(UNEVICTABLE_PGCULLED);
    // The unevictable list is filled directly under the lru_lock and not through a vector, so the
    // checks need no drain.
    putback_lru_page(page);
    KEXPECT_EQ(find_on_lists(page).lru, LRU_UNEVICTABLE);
    KEXPECT(PageUnevictable(page));
    KEXPECT_EQ(lru_size(zone, LRU_UNEVICTABLE) - unevictable, 1);
    KEXPECT_EQ(event_count(UNEVICTABLE_PGCULLED) - culled, 1UL);
    KEXPECT_EQ(page_count(page), 1);

    // Unlocked again: the next putback rescues it.
    ClearPageMlocked(page);
    unsigned long rescued = event_count(UNEVICTABLE_PGRESCUED);
    KASSERT(isolate_lru_page(page) == 0);
    // putback_lru_page reads the old flag to tell a rescue from an ordinary putback, so isolation
    // must not clear it.
    KEXPECT(PageUnevictable(page), "isolation keeps the flag");
    putback_lru_page(page);
    // A rescued page goes through the add vector like a new one and is on no list until this
    // drain.
    lru_add_drain();
    KEXPECT_EQ(find_on_lists(page).lru, LRU_INACTIVE_ANON);
    KEXPECT(!PageUnevictable(page));
    // Compared with the reading from before the culling: one page went on and came off again.
    KEXPECT_EQ(lru_size(zone, LRU_UNEVICTABLE) - unevictable, 0);
    KEXPECT_EQ(event_count(UNEVICTABLE_PGRESCUED) - rescued, 1UL);
    KEXPECT_EQ(page_count(page), 1);
}

KTEST(lru, unevictable_pages_move_back_once_evictable)
{
    lru_add_drain();
    unsigned long rescued = event_count(UNEVICTABLE_PGRESCUED);
    unsigned long scanned = event_count(UNEVICTABLE_PGSCANNED);
    // With no page no zone is ever locked, and the counting and the unlock at the end are skipped
    // together.
    check_move_unevictable_pages(nullptr, 0);
    KEXPECT_EQ(event_count(UNEVICTABLE_PGRESCUED), rescued, "no pages, nothing counted");
    KEXPECT_EQ(event_count(UNEVICTABLE_PGSCANNED), scanned, "no pages, nothing counted");

    test_page locked, unlocked, off_list;
    KASSERT(locked.page && unlocked.page && off_list.page);
    SetPageMlocked(locked.page);
    // Puts the page on the list without asking whether it is evictable, which is how the unlocked
    // page gets there too. It takes no reference.
    add_page_to_unevictable_list(locked.page);
    add_page_to_unevictable_list(unlocked.page);
    // Has the flag but not PG_lru: the function must look at both before it touches list links.
    SetPageUnevictable(off_list.page);
    struct page *pages[] = { locked.page, unlocked.page, off_list.page };
    check_move_unevictable_pages(pages, 3);
    KEXPECT_EQ(find_on_lists(locked.page).lru, LRU_UNEVICTABLE);
    KEXPECT_EQ(find_on_lists(unlocked.page).lru, LRU_INACTIVE_ANON);
    KEXPECT(!PageUnevictable(unlocked.page));
    KEXPECT_EQ(find_on_lists(off_list.page).lru, -1);
    KEXPECT(PageUnevictable(off_list.page), "a page on no list is left alone");
    KEXPECT_EQ(event_count(UNEVICTABLE_PGRESCUED) - rescued, 1UL);
    // A page counts as scanned before its flags are checked, so all three count, though one was
    // rescued.
    KEXPECT_EQ(event_count(UNEVICTABLE_PGSCANNED) - scanned, 3UL);
    // Neither flag would go away by itself: the release clears PG_unevictable only for a page it
    // takes off a list, and off_list is on none.
    ClearPageMlocked(locked.page);
    ClearPageUnevictable(off_list.page);
}

KTEST(lru, isolation_modes)
{
    enum class state { plain, off_list, unevictable, dirty, writeback, mapped, freed };
    const struct {
        const char *what;
        state s;
        // 0 asks for no extra condition, so even a mapped page or one under writeback is taken.
        isolate_mode_t mode;
        // -EINVAL where the page is not on a list the mode may take from, -EBUSY where its present
        // state is in the way. The dirty anon page passes in async mode because it has no mapping
        // that could lack migratepage.
        int ret;
    } cases[] = {
        { "plain", state::plain, 0, 0 },
        { "on no list", state::off_list, 0, -EINVAL },
        { "unevictable", state::unevictable, 0, -EINVAL },
        { "unevictable allowed", state::unevictable, ISOLATE_MODE_UNEVICTABLE, 0 },
        { "dirty, clean wanted", state::dirty, ISOLATE_MODE_CLEAN, -EBUSY },
        { "dirty anon, async", state::dirty, ISOLATE_MODE_ASYNC_MIGRATE, 0 },
        { "writeback, clean wanted", state::writeback, ISOLATE_MODE_CLEAN, -EBUSY },
        { "writeback, async", state::writeback, ISOLATE_MODE_ASYNC_MIGRATE, -EBUSY },
        { "writeback, any", state::writeback, 0, 0 },
        { "mapped, unmapped wanted", state::mapped, ISOLATE_MODE_UNMAPPED, -EBUSY },
        { "mapped, any", state::mapped, 0, 0 },
        { "count zero", state::freed, 0, -EBUSY },
    };
    for (const auto &c : cases) {
        lru_add_drain();
        test_page tp;
        struct page *page = tp.page;
        KASSERT(page);
        // The off_list state falls through both branches and leaves the page without PG_lru.
        if (c.s == state::unevictable)
            add_page_to_unevictable_list(page);
        else if (c.s != state::off_list)
            add_and_drain(page);
        if (c.s == state::dirty)
            SetPageDirty(page);
        if (c.s == state::writeback)
            SetPageWriteback(page);
        if (c.s == state::mapped)
            atomic_set(&page->_mapcount, 0);

        struct zone *zone = page_zone(page);
        int ret;
        int count;
        {
            // __isolate_lru_page clears PG_lru but leaves the page linked, so the lock must be
            // held until the unlinking below.
            spin_guard g(&zone->lru_lock);
            // Looks like a page whose last reference has just gone. The count is put back before
            // the lock is dropped, so that the test's own reference is valid again.
            if (c.s == state::freed)
                set_page_count(page, 0);
            ret = __isolate_lru_page(page, c.mode);
            // Read before the count is put back, to show that a refused page did not gain a
            // reference.
            count = atomic_read(&page->_count);
            if (c.s == state::freed)
                set_page_count(page, 1);
            // The caller's part of isolation. The list is worked out from the flags, which still
            // match the one the page is on.
            if (ret == 0)
                del_page_from_lru_list(page, &zone->lruvec, page_lru(page));
        }
        KEXPECT_EQ(ret, c.ret, "%s", c.what);
        // On success the test's reference and the one from isolation; a refusal leaves the count
        // as it was.
        KEXPECT_EQ(count, ret == 0 ? 2 : (c.s == state::freed ? 0 : 1), "%s", c.what);
        // Success clears PG_lru and a refusal keeps it; the page on no list never had it.
        KEXPECT_EQ((bool)PageLRU(page), ret != 0 && c.s != state::off_list, "%s", c.what);
        // Undone before the putback, so that the page goes back in an ordinary state.
        ClearPageDirty(page);
        ClearPageWriteback(page);
        atomic_set(&page->_mapcount, -1);
        // Drops the isolation's reference and leaves the page in the add vector with one of the
        // vector's. The destructor's put is then not the last; a later drain frees the page.
        if (ret == 0)
            putback_lru_page(page);
    }
}

KTEST(lru, release_pages_frees_only_last_references_in_every_zone)
{
    const gfp_t zones[] = { GFP_DMA, GFP_KERNEL, GFP_HIGHUSER };
    constexpr int PER_ZONE = 3;
    struct page *pages[ARRAY_SIZE(zones) * PER_ZONE];
    long before[MAX_NR_ZONES];
    lru_add_drain();
    // Read for all zones, as the allocator may serve a request from a lower zone than the one
    // asked for.
    for (int z = 0; z < MAX_NR_ZONES; z++)
        before[z] = lru_size(&contig_page_data.node_zones[z], LRU_INACTIVE_ANON);
    int n = 0;
    for (gfp_t gfp : zones) {
        for (int i = 0; i < PER_ZONE; i++) {
            struct page *page = alloc_page(gfp);
            KASSERT(page);
            __SetPageSwapBacked(page);
            lru_cache_add(page);
            pages[n++] = page;
        }
    }
    // Drops the vector's references, so that the array holds the only ones.
    lru_add_drain();
    // The middle page of each zone keeps a reference of its own.
    for (int i = 1; i < n; i += PER_ZONE)
        get_page(pages[i]);
    // Counted by the zone each page really came from, not by the flags it was asked for with.
    long added[MAX_NR_ZONES] = {};
    for (int i = 0; i < n; i++)
        added[page_zonenum(pages[i])]++;
    for (int z = 0; z < MAX_NR_ZONES; z++)
        KEXPECT_EQ(lru_size(&contig_page_data.node_zones[z], LRU_INACTIVE_ANON) - before[z],
                   added[z], "zone %d", z);

    // Of the nine pages, 1, 4 and 7 have a count of 2 and survive with 1; the other six are
    // unlinked and freed. The change of zone along the array makes it switch locks on the way.
    release_pages(pages, n, 0);
    long kept[MAX_NR_ZONES] = {};
    for (int i = 1; i < n; i += PER_ZONE) {
        KEXPECT_EQ(page_count(pages[i]), 1, "page %d", i);
        KEXPECT_EQ(find_on_lists(pages[i]).lru, LRU_INACTIVE_ANON, "page %d", i);
        kept[page_zonenum(pages[i])]++;
    }
    for (int z = 0; z < MAX_NR_ZONES; z++)
        KEXPECT_EQ(lru_size(&contig_page_data.node_zones[z], LRU_INACTIVE_ANON) - before[z],
                   kept[z], "zone %d", z);
    for (int i = 1; i < n; i += PER_ZONE)
        put_page(pages[i]);
}

KTEST(lru, tail_references_pin_the_tail_unless_the_head_is_slab)
{
    const bool slab_heads[] = { false, true };
    for (bool slab : slab_heads) {
        // Order 2 gives a compound block of four pages, of which head + 2 is a tail.
        struct page *head = alloc_pages(GFP_KERNEL | __GFP_COMP, 2);
        KASSERT(head);
        struct page *tail = head + 2;
        // A slab head turns off the counting of references per tail; only the head's count is then
        // kept.
        if (slab)
            __SetPageSlab(head);
        get_page(tail);
        KEXPECT_EQ(atomic_read(&head->_count), 2, "slab=%d", slab);
        KEXPECT_EQ(atomic_read(&tail->_count), 0, "slab=%d", slab);
        // The tail's _mapcount holds its pins, from -1 for none to 0 for the first. Its _count
        // stays 0 either way, and the head's count rises with it.
        KEXPECT_EQ(atomic_read(&tail->_mapcount), slab ? -1 : 0, "slab=%d", slab);
        put_page(tail);
        KEXPECT_EQ(atomic_read(&head->_count), 1, "slab=%d", slab);
        KEXPECT_EQ(atomic_read(&tail->_mapcount), -1, "slab=%d", slab);
        // The flag must be gone before the block is freed, so both rounds end on the path with
        // counted tails.
        if (slab)
            __ClearPageSlab(head);
        // The last reference through a tail frees the whole block.
        get_page(tail);
        // The head goes from 2 to 1: the reference taken through the tail keeps the whole block
        // alive.
        put_page(head);
        KEXPECT_EQ(atomic_read(&head->_count), 1, "slab=%d", slab);
        // put_compound_page first raises the head from 1 to 2 to hold it, takes that back along
        // with the tail's pin, then drops the last reference and frees the block.
        put_page(tail);
    }
}

namespace {

struct cpu_batch {
    // Few enough to wait in one vector; if the vector filled up, part of the batch would reach the
    // lists before any drain.
    struct page *pages[5];
    // Where add_batch_here really ran, for add_batch_on to compare with the CPU it asked for.
    int cpu;
};

long add_batch_here(void *arg)
{
    auto *b = (cpu_batch *)arg;
    b->cpu = (int)raw_smp_processor_id();
    for (struct page *page : b->pages)
        lru_cache_add(page);
    return 0;
}

// Adds a batch on cpu: it waits in that CPU's add vector.
bool add_batch_on(int cpu, cpu_batch *b)
{
    // By reference, to store the pages in the batch. After a failed allocation the rest stay as
    // the caller left them, so batches are zeroed first and put_batch skips null.
    for (struct page *&page : b->pages) {
        page = alloc_page(GFP_KERNEL);
        if (!page)
            return false;
        __SetPageSwapBacked(page);
    }
    // Returns after the function has run, so b->cpu is set when it is read.
    work_on_cpu(cpu, add_batch_here, b);
    return b->cpu == cpu;
}

void put_batch(cpu_batch *b)
{
    for (struct page *page : b->pages)
        if (page)
            put_page(page);
}

// Not the opposite of batch_off_lists: a batch drained in part fails both, so a case cannot take
// it for either state.
bool batch_on_lists(const cpu_batch *b)
{
    for (struct page *page : b->pages)
        if (!PageLRU(page))
            return false;
    return true;
}

bool batch_off_lists(const cpu_batch *b)
{
    for (struct page *page : b->pages)
        if (PageLRU(page))
            return false;
    return true;
}

} // namespace

KTEST(lru, drain_all_reaches_the_vectors_of_every_cpu)
{
    // Static, so the batches keep their contents from one run to the next and are zeroed at the
    // start.
    static cpu_batch batches[NR_CPUS];
    memset(batches, 0, sizeof(batches));
    unsigned int cpu;
    // Starts each CPU with empty vectors, so that the batches have room and wait until a drain of
    // this case.
    lru_add_drain_all();
    for_each_online_cpu(cpu)
        KASSERT(add_batch_on((int)cpu, &batches[cpu]), "cpu %u", cpu);

    // The local drain leaves the other CPUs' vectors alone.
    lru_add_drain();
    for_each_online_cpu(cpu) {
        // Only the batch of the CPU this task runs on has been moved by the local drain.
        if ((int)cpu == (int)raw_smp_processor_id())
            KEXPECT(batch_on_lists(&batches[cpu]), "cpu %u", cpu);
        else
            KEXPECT(batch_off_lists(&batches[cpu]), "cpu %u", cpu);
    }
    // Queues work on the CPUs with waiting pages and waits for it, so the lists can be checked
    // right after.
    lru_add_drain_all();
    for_each_online_cpu(cpu)
        KEXPECT(batch_on_lists(&batches[cpu]), "cpu %u", cpu);
    for_each_online_cpu(cpu)
        put_batch(&batches[cpu]);
}

KTEST(lru, a_dead_cpus_vectors_are_drained)
{
    // Taking a CPU down needs another one to carry on, so with a single CPU the case passes
    // without a check.
    if (num_online_cpus() < 2)
        return;
    int cpu = (int)cpumask_last(cpu_online_mask);
    static cpu_batch batch;
    memset(&batch, 0, sizeof(batch));
    KASSERT(add_batch_on(cpu, &batch));
    KEXPECT(batch_off_lists(&batch));
    KASSERT(cpu_down((unsigned int)cpu) == 0);
    // The case calls no drain itself: the pages can only have got here as part of taking the CPU
    // down.
    KEXPECT(batch_on_lists(&batch));
    // Later cases expect the CPU to be online again.
    KEXPECT(cpu_up((unsigned int)cpu) == 0);
    put_batch(&batch);
}

namespace {

// vm.scan_unevictable_pages through its handler, as a read or write from
// user space reaches it.
struct ctl_table scan_unevictable_entry = {
    .procname = "scan_unevictable_pages", .data = &scan_unevictable_pages,
    .maxlen = sizeof(scan_unevictable_pages), .mode = 0644,
    .proc_handler = scan_unevictable_handler,
};

// For a write, text is a terminated string. For a read it is a buffer of size bytes, the last of
// which is kept for the terminator.
int scan_unevictable_io(bool write, char *text, size_t size)
{
    // Lets the handler's user-space copies accept a kernel buffer.
    kernel_ds_guard ds;
    size_t len = write ? strlen(text) : size - 1;
    loff_t pos = 0;
    int ret = scan_unevictable_handler(&scan_unevictable_entry, write, as_user_ptr((void *)text),
                                       &len, &pos);
    // The handler has set len to the number of bytes it stored, at most size - 1, so the
    // terminator stays inside the buffer.
    if (!write)
        text[len] = '\0';
    return ret;
}

// Static because the pause point's fn takes no arguments: the case, the hook and the reading
// thread meet here.
struct racing_reader {
    struct completion done;
    char text[32];
    int ret;
} reader;

int racing_reader_fn(void *)
{
    reader.ret = scan_unevictable_io(false, reader.text, sizeof(reader.text));
    // Last, after ret and text are stored, so that whoever waits finds them filled in.
    complete(&reader.done);
    // The thread must still exist when kthread_stop is called on it.
    return wait_for_stop();
}

// Another task of the program reads while the write is still in the
// handler.
void read_meanwhile()
{
    // Runs in the writing task, inside its handler, so the write cannot return before the read is
    // over.
    struct task_struct *t = ktest_kthread_run_here(racing_reader_fn, nullptr, "ktest-scanunev");
    // Without a thread reader.ret keeps its -1, and the case fails on that instead of waiting
    // forever.
    if (IS_ERR(t))
        return;
    wait_for_completion(&reader.done);
    kthread_stop(t);
}

} // namespace

KTEST(lru, scan_unevictable_pages_reads_0_even_during_a_write)
{
    memset(&reader, 0, sizeof(reader));
    init_completion(&reader.done);
    reader.ret = -1;
    char value[] = "5\n";
    lru_detail::scan_unevictable_handled.fn = read_meanwhile;
    // Arms the point, and therefore comes after fn is set. It names this task alone, so the reader
    // passes the same point in the handler without starting another reader.
    WRITE_ONCE(lru_detail::scan_unevictable_handled.task, current);
    KEXPECT_EQ(scan_unevictable_io(true, value, sizeof(value)), 0);
    // The point clears itself when reached; a task still set means that the handler never got
    // there and nothing was read during the write.
    KEXPECT(!READ_ONCE(lru_detail::scan_unevictable_handled.task), "no pause");
    WRITE_ONCE(lru_detail::scan_unevictable_handled.task, nullptr);
    KEXPECT_EQ(reader.ret, 0);
    // The point comes after the value was parsed, so a handler that stored it would show "5\n"
    // here.
    KEXPECT(!strcmp(reader.text, "0\n"), "read \"%s\" during the write", reader.text);
    char after[32];
    KEXPECT_EQ(scan_unevictable_io(false, after, sizeof(after)), 0);
    KEXPECT(!strcmp(after, "0\n"), "read \"%s\" after the write", after);
    KEXPECT_EQ(scan_unevictable_pages, 0UL);
}
