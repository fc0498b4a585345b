#pragma once
// Page descriptors and whole-page allocation.
// FIXME(memory-management issue): stand-in declarations that the library
// code codes against; the page allocator issue defines struct page and owns
// this header (the functions may become inline there; callers do not change).
#include <tovra/types.h>
#include <tovra/gfp.h>

#ifndef PAGE_SHIFT
#define PAGE_SHIFT 12
#endif
#ifndef PAGE_SIZE
#define PAGE_SIZE (1UL << PAGE_SHIFT)
#endif
#ifndef PAGE_MASK
#define PAGE_MASK (~(PAGE_SIZE - 1))
#endif
#define offset_in_page(p) ((unsigned long)(p) & ~PAGE_MASK)
#define PAGE_ALIGN(addr) ALIGN((unsigned long)(addr), PAGE_SIZE)

struct page;

extern "C" {
unsigned long page_to_pfn(const struct page *page);
struct page *pfn_to_page(unsigned long pfn);
// Direct-map address of a low-memory page; NULL for an unmapped high page.
void *page_address(const struct page *page);
struct page *virt_to_page(const void *addr);
// Kernel address of 2^order contiguous pages, or 0.
unsigned long __get_free_pages(gfp_t gfp, unsigned int order);
// 0 is ignored.
void free_pages(unsigned long addr, unsigned int order);
}

#define __get_free_page(gfp) __get_free_pages((gfp), 0)
#define free_page(addr) free_pages((addr), 0)
#define nth_page(page, n) pfn_to_page(page_to_pfn(page) + (n))

static inline phys_addr_t page_to_phys(const struct page *page)
{
    return (phys_addr_t)page_to_pfn(page) << PAGE_SHIFT;
}
