/*
 * Records pages as they join an LRU list or become active. The insertion event takes its flags
 * from the caller as a ready-made word, which trace_pagemap_flags builds from the page's state,
 * and prints them as six fixed columns.
 */
#pragma once
// The LRU lists' events: a page put on a list, and moved to an active one.
#undef TRACE_SYSTEM
#define TRACE_SYSTEM pagemap
#include <tovra/trace_events.h>
#include <tovra/mm.h>
#include <tovra/page-flags.h>

// The format of mm_lru_insertion tests these bits as plain numbers, so the values must change in
// both places together.
#define PAGEMAP_MAPPED      0x0001u
#define PAGEMAP_ANONYMOUS   0x0002u
#define PAGEMAP_FILE        0x0004u
#define PAGEMAP_SWAPCACHE   0x0008u
#define PAGEMAP_SWAPBACKED  0x0010u
#define PAGEMAP_MAPPEDDISK  0x0020u
#define PAGEMAP_BUFFERS     0x0040u

#ifndef __ASSEMBLER__
// The insertion record's flags of a page, as the LRU code sees it.
static inline unsigned long trace_pagemap_flags(struct page *page)
{
    // Exactly one of the two is set, which is why the print tests only the anonymous bit and shows
    // "f" when it is clear.
    unsigned long flags = PageAnon(page) ? PAGEMAP_ANONYMOUS : PAGEMAP_FILE;
    // _mapcount starts at -1 for an unmapped page, so 0 already means one mapping.
    if (atomic_read(&page->_mapcount) >= 0)
        flags |= PAGEMAP_MAPPED;
    if (PageSwapCache(page))
        flags |= PAGEMAP_SWAPCACHE;
    if (PageSwapBacked(page))
        flags |= PAGEMAP_SWAPBACKED;
    if (PageMappedToDisk(page))
        flags |= PAGEMAP_MAPPEDDISK;
    if (page_has_private(page))
        flags |= PAGEMAP_BUFFERS;
    return flags;
}
#endif

// Flags 0x0013 (mapped, anonymous, swap-backed) print as "Ma b" and two spaces; clear bits keep
// their column.
TRACE_EVENT(mm_lru_insertion,
    TP_PROTO(struct page *page, unsigned long pfn, int lru, unsigned long flags),
    TP_ARGS(page, pfn, lru, flags),
    TP_FIELDS(__field(struct page *, page) __field(unsigned long, pfn) __field(int, lru)
              __field(unsigned long, flags)),
    TP_ASSIGN(REC->page = page; REC->pfn = pfn; REC->lru = lru; REC->flags = flags;),
    "page=%p pfn=%lu lru=%d flags=%s%s%s%s%s%s", REC->page, REC->pfn, REC->lru,
    REC->flags & 0x0001 ? "M" : " ", REC->flags & 0x0002 ? "a" : "f",
    REC->flags & 0x0008 ? "s" : " ", REC->flags & 0x0010 ? "b" : " ",
    REC->flags & 0x0020 ? "d" : " ", REC->flags & 0x0040 ? "B" : " ")

TRACE_EVENT(mm_lru_activate,
    TP_PROTO(struct page *page, unsigned long pfn),
    TP_ARGS(page, pfn),
    TP_FIELDS(__field(struct page *, page) __field(unsigned long, pfn)),
    TP_ASSIGN(REC->page = page; REC->pfn = pfn;),
    "page=%p pfn=%lu", REC->page, REC->pfn)
