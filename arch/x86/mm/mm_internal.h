#pragma once
// Pieces of the direct-map set-up shared by its files and its host test.
#include <tovra/types.h>
#include <tovra/kernel.h>
#include <tovra/string.h>
#include <x86/pgtable_types.h>
#include <x86/e820.h>

#define MAX_DMA_PFN         ((16UL << 20) >> PAGE_SHIFT)
#define POISON_FREE_INITMEM 0xcc

extern "C" {
// Zeroed bytes from the break area; start-up only, before it is closed.
void *extend_brk(size_t size, size_t align);
}

namespace x86_mm {

constexpr unsigned long PAGES_PER_2M = 512;

// Frames [start, end).
struct pfn_range {
    u64 start;
    u64 end;
};

// A piece of the direct map: [start, end) in bytes, built with the page
// sizes of page_size_mask (bit PG_LEVEL_2M: 2 MiB pages).
struct map_range {
    u64 start;
    u64 end;
    unsigned int page_size_mask;
};

// Head, 2 MiB body, tail.
constexpr int NR_RANGE_MR = 3;

inline int save_mr(map_range *mr, int nr, u64 start_pfn, u64 end_pfn, unsigned int mask)
{
    if (start_pfn >= end_pfn)
        return nr;
    mr[nr] = { start_pfn << PAGE_SHIFT, end_pfn << PAGE_SHIFT, mask };
    return nr + 1;
}

// Splits [start, end) into a 4 KiB head up to the first 2 MiB boundary (the
// whole first 2 MiB when it starts at 0), a body of 2 MiB pages when
// page_size_mask allows them, and a 4 KiB tail. widen(lo, hi) says whether
// a 4 KiB piece may be mapped with 2 MiB pages after all, its ends rounded
// out to [lo, hi); pieces that end up with the same page size and touch
// are merged. Returns the number of pieces in mr.
template <typename Widen>
int split_mem_range(map_range *mr, u64 start, u64 end, unsigned int page_size_mask, Widen widen)
{
    const u64 big = 1u << PG_LEVEL_2M;
    u64 limit_pfn = end >> PAGE_SHIFT;
    u64 pfn = start >> PAGE_SHIFT;
    int nr = 0;

    u64 end_pfn = pfn == 0 ? PAGES_PER_2M : ALIGN(pfn, (u64)PAGES_PER_2M);
    if (end_pfn > limit_pfn)
        end_pfn = limit_pfn;
    if (pfn < end_pfn) {
        nr = save_mr(mr, nr, pfn, end_pfn, 0);
        pfn = end_pfn;
    }

    u64 start_pfn = ALIGN(pfn, (u64)PAGES_PER_2M);
    end_pfn = ALIGN_DOWN(limit_pfn, (u64)PAGES_PER_2M);
    if (start_pfn < end_pfn) {
        nr = save_mr(mr, nr, start_pfn, end_pfn, page_size_mask & big);
        pfn = end_pfn;
    }
    nr = save_mr(mr, nr, pfn, limit_pfn, 0);

    if (page_size_mask & big) {
        for (int i = 0; i < nr; i++) {
            if (mr[i].page_size_mask & big)
                continue;
            u64 lo = ALIGN_DOWN(mr[i].start, (u64)PAGES_PER_2M << PAGE_SHIFT);
            u64 hi = ALIGN(mr[i].end, (u64)PAGES_PER_2M << PAGE_SHIFT);
            if (widen(lo, hi))
                mr[i].page_size_mask |= big;
        }
    }

    for (int i = 0; nr > 1 && i < nr - 1; i++) {
        if (mr[i].end != mr[i + 1].start || mr[i].page_size_mask != mr[i + 1].page_size_mask)
            continue;
        u64 old_start = mr[i].start;
        memmove(&mr[i], &mr[i + 1], (nr - 1 - i) * sizeof(map_range));
        mr[i--].start = old_start;
        nr--;
    }
    return nr;
}

// Adds [start_pfn, end_pfn) to a sorted list of disjoint ranges, merging
// it with the ranges it overlaps or touches. Returns the new count, or -1
// (list unchanged) when the range would need a slot beyond capacity.
inline int add_pfn_range(pfn_range *ranges, int nr, int capacity, u64 start_pfn, u64 end_pfn)
{
    if (start_pfn >= end_pfn)
        return nr;
    int i = 0;
    while (i < nr && ranges[i].end < start_pfn)
        i++;
    int j = i;
    while (j < nr && ranges[j].start <= end_pfn) {
        if (ranges[j].start < start_pfn)
            start_pfn = ranges[j].start;
        if (ranges[j].end > end_pfn)
            end_pfn = ranges[j].end;
        j++;
    }
    // ranges[i, j) collapse into slot i.
    int new_nr = nr - (j - i) + 1;
    if (new_nr > capacity)
        return -1;
    if (j - i != 1)
        memmove(&ranges[i + 1], &ranges[j], (nr - j) * sizeof(ranges[0]));
    ranges[i] = { start_pfn, end_pfn };
    return new_nr;
}

} // namespace x86_mm
