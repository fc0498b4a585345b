#pragma once
// Shared between the page allocator's files; not an interface for others.
#include <tovra/mm.h>
#include <tovra/pause_point.h>

// alloc_flags of one allocation attempt.
#define ALLOC_WMARK_MIN         WMARK_MIN
#define ALLOC_WMARK_LOW         WMARK_LOW
#define ALLOC_WMARK_HIGH        WMARK_HIGH
#define ALLOC_NO_WATERMARKS     0x04
#define ALLOC_WMARK_MASK        (ALLOC_NO_WATERMARKS - 1)
#define ALLOC_HARDER            0x10
#define ALLOC_HIGH              0x20
#define ALLOC_CPUSET            0x40
#define ALLOC_FAIR              0x100

extern "C" {
void free_one_page(struct zone *zone, struct page *page, int order, int migratetype);
struct page *__rmqueue(struct zone *zone, unsigned int order, int migratetype);
int move_freepages(struct zone *zone, struct page *start_page, struct page *end_page,
                   int migratetype);
int move_freepages_block(struct zone *zone, struct page *page, int migratetype);
struct page *get_page_from_freelist(gfp_t gfp_mask, nodemask_t *nodemask, unsigned int order,
                                    struct zonelist *zonelist, int high_zoneidx, int alloc_flags,
                                    struct zone *preferred_zone, int migratetype);
void set_pageblock_migratetype(struct page *page, int migratetype);
}

namespace page_alloc_detail {
// Merge and insert a block; zone lock held.
void free_one_page_locked(struct zone *zone, struct page *page, unsigned int order, int mt);
int gfp_to_alloc_flags(gfp_t gfp_mask);
void reset_boot_pagesets(void);
// bad_page without touching the page: for pages that may sit on a free list.
void bad_page_report(struct page *page, const char *reason, unsigned long bad_flags);
// Tests only: free_one_page before it takes the zone lock.
extern pause_point_of<struct page *> free_one_page_unlocked_pause;
} // namespace page_alloc_detail
