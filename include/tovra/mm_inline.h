#pragma once
// Which LRU list a page belongs on, and linking it there. Callers hold the
// zone's lru_lock for every function that changes a list.
#include <tovra/mm.h>
#include <tovra/vmstat.h>
#include <tovra/list.h>

#define LRU_BASE    0
#define LRU_ACTIVE  1
#define LRU_FILE    2

#define for_each_lru(lru) for (int lru = 0; lru < NR_LRU_LISTS; lru++)
#define for_each_evictable_lru(lru) for (int lru = 0; lru <= LRU_ACTIVE_FILE; lru++)
#define lru_to_page(head) (list_entry((head)->prev, struct page, lru))

static inline bool is_file_lru(enum lru_list lru)
{
    return lru == LRU_INACTIVE_FILE || lru == LRU_ACTIVE_FILE;
}

static inline bool is_active_lru(enum lru_list lru)
{
    return lru == LRU_ACTIVE_ANON || lru == LRU_ACTIVE_FILE;
}

static inline bool is_unevictable_lru(enum lru_list lru)
{
    return lru == LRU_UNEVICTABLE;
}

// "File" means not swap-backed: shared memory counts as anonymous.
static inline int page_is_file_cache(struct page *page)
{
    return !PageSwapBacked(page);
}

static inline enum lru_list page_lru_base_type(struct page *page)
{
    return page_is_file_cache(page) ? LRU_INACTIVE_FILE : LRU_INACTIVE_ANON;
}

static inline enum lru_list page_lru(struct page *page)
{
    if (PageUnevictable(page))
        return LRU_UNEVICTABLE;
    int lru = page_lru_base_type(page);
    if (PageActive(page))
        lru += LRU_ACTIVE;
    return (enum lru_list)lru;
}

// The memory controller's LRU hooks (tovra/memcontrol.h): the page's
// group's lists and their sizes, the zone's own lists while it is off.
extern "C" {
struct lruvec *mem_cgroup_page_lruvec(struct page *page, struct zone *zone);
void mem_cgroup_update_lru_size(struct lruvec *lruvec, enum lru_list lru, int nr_pages);
}

// The zone counter that mirrors a list's length.
static inline enum zone_stat_item lru_zone_stat(enum lru_list lru)
{
    return (enum zone_stat_item)((int)NR_LRU_BASE + (int)lru);
}

static inline struct zone *lruvec_zone(struct lruvec *lruvec)
{
    return lruvec->zone;
}

static inline void add_page_to_lru_list(struct page *page, struct lruvec *lruvec,
                                        enum lru_list lru)
{
    mem_cgroup_update_lru_size(lruvec, lru, 1);
    list_add(&page->lru, &lruvec->lists[lru]);
    mod_zone_state_safe(lruvec_zone(lruvec), lru_zone_stat(lru), 1, 0);
}

static inline void del_page_from_lru_list(struct page *page, struct lruvec *lruvec,
                                          enum lru_list lru)
{
    mem_cgroup_update_lru_size(lruvec, lru, -1);
    list_del(&page->lru);
    mod_zone_state_safe(lruvec_zone(lruvec), lru_zone_stat(lru), -1, 0);
}

// For a page leaving its list for good: clears the flag that chose the list
// (PG_unevictable, or PG_active) and returns the list it was on.
static inline enum lru_list page_off_lru(struct page *page)
{
    if (PageUnevictable(page)) {
        __ClearPageUnevictable(page);
        return LRU_UNEVICTABLE;
    }
    enum lru_list lru = page_lru_base_type(page);
    if (PageActive(page)) {
        __ClearPageActive(page);
        lru = (enum lru_list)(lru + LRU_ACTIVE);
    }
    return lru;
}
