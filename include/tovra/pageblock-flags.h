#pragma once
// Per-pageblock flag fields: 4 bits for every 512-page block of a zone, in
// the zone's pageblock_flags bitmap.
#include <tovra/types.h>

enum pageblock_bits {
    PB_migrate,
    PB_migrate_end = PB_migrate + 3 - 1,    // 3 bits hold the migrate type
    PB_migrate_skip,                        // compaction skip hint
    NR_PAGEBLOCK_BITS,
};

#define pageblock_order     9
#define pageblock_nr_pages  (1UL << pageblock_order)

struct page;

extern "C" {
// Field of the page's pageblock ending at bit end_bitidx, masked by mask.
unsigned long get_pageblock_flags_mask(struct page *page, unsigned long end_bitidx,
                                       unsigned long mask);
// Lock-free: other pageblocks sharing the word keep their updates.
void set_pageblock_flags_mask(struct page *page, unsigned long flags,
                              unsigned long end_bitidx, unsigned long mask);
}

#define MIGRATETYPE_MASK ((1UL << (PB_migrate_end + 1)) - 1)

static inline bool get_pageblock_skip(struct page *page)
{
    return get_pageblock_flags_mask(page, PB_migrate_skip, 1) != 0;
}
static inline void set_pageblock_skip(struct page *page)
{
    set_pageblock_flags_mask(page, 1, PB_migrate_skip, 1);
}
static inline void clear_pageblock_skip(struct page *page)
{
    set_pageblock_flags_mask(page, 0, PB_migrate_skip, 1);
}
