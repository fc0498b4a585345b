// Isolated pageblocks: free pages of a block of type MIGRATE_ISOLATE sit on
// their own lists, which the allocator never takes from, and pages freed
// into such a block go there too. The counter of free pages leaves them out.
#include <tovra/page-isolation.h>
#include <tovra/mm.h>
#include <tovra/gfp.h>
#include <tovra/hugetlb.h>
#include <tovra/vmstat.h>
#include <tovra/errno.h>
#include <tovra/spinlock.h>
#include "page_alloc_internal.h"
#include "page_alloc_report.h"

extern "C" {

int set_migratetype_isolate(struct page *page, bool skip_hwpoisoned_pages)
{
    struct zone *zone = page_zone(page);
    unsigned long start_pfn = page_to_pfn(page) & ~(pageblock_nr_pages - 1);
    // A block the zone holds only in part cannot have all its free pages
    // moved, and those left behind would be lost to the free count.
    if (!zone_spans_pfn(zone, start_pfn) ||
        !zone_spans_pfn(zone, start_pfn + pageblock_nr_pages - 1))
        return -EBUSY;
    {
        spin_guard g(&zone->lock);
        // A block isolated already is another's: its free pages left the
        // free count then, and would leave it twice; and that owner's undo
        // would end this isolation too.
        if (is_migrate_isolate(get_pageblock_migratetype(page)))
            return -EBUSY;
        if (has_unmovable_pages(zone, page, 0, skip_hwpoisoned_pages))
            return -EBUSY;
        set_pageblock_migratetype(page, MIGRATE_ISOLATE);
        int moved = move_freepages_block(zone, page, MIGRATE_ISOLATE);
        __mod_zone_page_state(zone, NR_FREE_PAGES, -(long)moved);
    }
    // Pages of the block cached on per-CPU lists go back to the (isolated)
    // buddy lists.
    drain_all_pages();
    return 0;
}

void unset_migratetype_isolate(struct page *page, unsigned migratetype)
{
    struct zone *zone = page_zone(page);
    spin_guard g(&zone->lock);
    if (get_pageblock_migratetype(page) != MIGRATE_ISOLATE)
        return;
    int moved = move_freepages_block(zone, page, (int)migratetype);
    __mod_zone_page_state(zone, NR_FREE_PAGES, moved);
    set_pageblock_migratetype(page, (int)migratetype);
    // A whole free block did not merge with its neighbours while isolated:
    // freed again, it may now.
    unsigned long start_pfn = page_to_pfn(page) & ~(pageblock_nr_pages - 1);
    struct page *head = pfn_to_page(start_pfn);
    if (zone_spans_pfn(zone, start_pfn) && PageBuddy(head) && page_order(head) >= pageblock_order) {
        unsigned int order = page_order(head);
        list_del(&head->lru);
        zone->free_area[order].nr_free--;
        rmv_page_order(head);
        page_alloc_detail::free_one_page_locked(zone, head, order, (int)migratetype);
    }
}

// The first page of the block at pfn that exists, or NULL.
static struct page *block_page(unsigned long pfn)
{
    return pfn_valid(pfn) ? pfn_to_page(pfn) : nullptr;
}

int start_isolate_page_range(unsigned long start_pfn, unsigned long end_pfn,
                             unsigned migratetype, bool skip_hwpoisoned_pages)
{
    BUG_ON(start_pfn & (pageblock_nr_pages - 1));
    BUG_ON(end_pfn & (pageblock_nr_pages - 1));
    unsigned long pfn;
    for (pfn = start_pfn; pfn < end_pfn; pfn += pageblock_nr_pages) {
        struct page *page = block_page(pfn);
        if (page && set_migratetype_isolate(page, skip_hwpoisoned_pages))
            goto undo;
    }
    return 0;
undo:
    for (unsigned long done = start_pfn; done < pfn; done += pageblock_nr_pages) {
        if (struct page *page = block_page(done))
            unset_migratetype_isolate(page, migratetype);
    }
    return -EBUSY;
}

int undo_isolate_page_range(unsigned long start_pfn, unsigned long end_pfn,
                            unsigned migratetype)
{
    BUG_ON(start_pfn & (pageblock_nr_pages - 1));
    BUG_ON(end_pfn & (pageblock_nr_pages - 1));
    for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn += pageblock_nr_pages) {
        struct page *page = block_page(pfn);
        if (!page || get_pageblock_migratetype(page) != MIGRATE_ISOLATE)
            continue;
        unset_migratetype_isolate(page, migratetype);
    }
    return 0;
}

// Zone lock held. The frame after the last one that passed.
static unsigned long __test_page_isolated_in_pageblock(unsigned long pfn, unsigned long end_pfn,
                                                       bool skip_hwpoisoned_pages)
{
    while (pfn < end_pfn) {
        if (!pfn_valid(pfn)) {
            pfn++;
            continue;
        }
        struct page *page = pfn_to_page(pfn);
        if (PageBuddy(page)) {
            // Freed while the block was being isolated: it may still sit
            // on the list of its old type.
            if (get_freepage_migratetype(page) != MIGRATE_ISOLATE) {
                struct page *end_page = page + (1UL << page_order(page)) - 1;
                move_freepages(page_zone(page), page, end_page, MIGRATE_ISOLATE);
            }
            pfn += 1UL << page_order(page);
        } else if (page_count(page) == 0 &&
                   get_freepage_migratetype(page) == MIGRATE_ISOLATE) {
            pfn++;
        } else if (skip_hwpoisoned_pages && PageHWPoison(page)) {
            pfn++;
        } else {
            break;
        }
    }
    return pfn;
}

int test_pages_isolated(unsigned long start_pfn, unsigned long end_pfn,
                        bool skip_hwpoisoned_pages)
{
    struct page *page = nullptr;
    unsigned long pfn;
    for (pfn = start_pfn; pfn < end_pfn; pfn += pageblock_nr_pages) {
        page = block_page(pfn);
        if (page && get_pageblock_migratetype(page) != MIGRATE_ISOLATE)
            break;
    }
    // An empty range (no block looked at) is not isolated either.
    if (pfn < end_pfn || !page)
        return -EBUSY;
    struct zone *zone = page_zone(page);
    spin_guard g(&zone->lock);
    pfn = __test_page_isolated_in_pageblock(start_pfn, end_pfn, skip_hwpoisoned_pages);
    return pfn < end_pfn ? -EBUSY : 0;
}

struct page *alloc_migrate_target(struct page *page, unsigned long private_data, int **resultp)
{
    // One node: the next node is this one.
    if (PageHuge(page))
        return alloc_huge_page_node(page_hstate(compound_head(page)), page_to_nid(page));
    gfp_t gfp_mask = GFP_USER | __GFP_MOVABLE;
    if (PageHighMem(page))
        gfp_mask |= __GFP_HIGHMEM;
    return alloc_page(gfp_mask);
}

} // extern "C"
