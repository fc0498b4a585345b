#pragma once
// Helpers of the free-memory reports, for their tests.
#include <tovra/mmzone.h>

extern "C" {
struct sysinfo;
void si_meminfo(struct sysinfo *val);
void show_free_areas(unsigned int filter);
bool has_unmovable_pages(struct zone *zone, struct page *page, int count,
                         bool skip_hwpoisoned_pages);
bool is_pageblock_removable_nolock(struct page *page);
extern gfp_t saved_gfp_mask;
}


namespace page_report_detail {
// The letters (from "UEMRI") of the migrate types whose free list of this
// order is not empty, into buf (MIGRATE_TYPES + 1 bytes); returns their count.
size_t order_types(struct zone *zone, unsigned int order, char *buf);
// A fragmentation index (thousandths, -1000 to 1000) as the debugfs files
// show it, "-0.500" for -500, into buf; returns the snprintf count.
int frag_index_text(char *buf, size_t size, int index);
}
