#pragma once
// Isolated pageblocks: their free pages cannot be allocated, so the range
// can be emptied (by migration) and taken out of use (mm/page_isolation.cpp).
#include <tovra/types.h>
#include <tovra/mmzone.h>

struct page;
struct zone;

extern "C" {
// 0, or -EBUSY when the block holds pages that cannot move. Takes the zone
// lock, then drains every CPU's page lists; may sleep.
int set_migratetype_isolate(struct page *page, bool skip_hwpoisoned_pages);
void unset_migratetype_isolate(struct page *page, unsigned migratetype);
// start_pfn and end_pfn are pageblock-aligned. 0, or -EBUSY with nothing
// left isolated.
int start_isolate_page_range(unsigned long start_pfn, unsigned long end_pfn,
                             unsigned migratetype, bool skip_hwpoisoned_pages);
int undo_isolate_page_range(unsigned long start_pfn, unsigned long end_pfn,
                            unsigned migratetype);
// 0 when every page of the isolated range is free (or poisoned, with skip).
int test_pages_isolated(unsigned long start_pfn, unsigned long end_pfn,
                        bool skip_hwpoisoned_pages);
// A migration target for pages leaving an isolated range.
struct page *alloc_migrate_target(struct page *page, unsigned long private_data,
                                  int **resultp);
}
