#pragma once
// Page descriptors, the memory map and whole-page allocation.
#include <tovra/types.h>
#include <tovra/atomic.h>
#include <tovra/gfp.h>
#include <tovra/mm_types.h>
#include <tovra/page-flags.h>
#include <tovra/mmzone.h>
#include <x86/page.h>

#define offset_in_page(p) ((unsigned long)(p) & ~PAGE_MASK)
#define PAGE_ALIGN(addr) ALIGN((unsigned long)(addr), PAGE_SIZE)

extern "C" {
// Indexed by page frame number.
extern struct page *mem_map;
// One past the last frame mem_map describes.
extern unsigned long max_mapnr;
extern unsigned long highest_memmap_pfn;
extern unsigned long totalram_pages;
extern unsigned long totalhigh_pages;
extern unsigned long totalreserve_pages;
extern unsigned long dirty_balance_reserve;
extern unsigned long vm_total_pages;
extern unsigned long nr_kernel_pages;
extern unsigned long nr_all_pages;

#ifdef TOVRA_HOST
// Host tests: the doubles give every host address a descriptor.
unsigned long page_to_pfn(const struct page *page);
struct page *pfn_to_page(unsigned long pfn);
struct page *virt_to_page(const void *addr);
#endif
// Direct-map address of a low-memory page; NULL for an unmapped high page.
void *page_address(const struct page *page);
// Kernel address of 2^order contiguous low-memory pages, or 0.
unsigned long __get_free_pages(gfp_t gfp, unsigned int order);
// 0 is ignored.
void free_pages(unsigned long addr, unsigned int order);

void free_compound_page(struct page *page);
void prep_compound_page(struct page *page, unsigned long order);
// Number of inconsistencies found (each reported as a bad page).
int destroy_compound_page(struct page *page, unsigned long order);
void dump_page(struct page *page, const char *reason);
void dump_page_badflags(struct page *page, const char *reason, unsigned long badflags);
void dump_page_flags(unsigned long flags);
// Rate-limited report; the page then no longer looks like a free block.
void bad_page(struct page *page, const char *reason, unsigned long bad_flags);
bool is_free_buddy_page(struct page *page);

unsigned long nr_free_zone_pages(int offset);
unsigned long nr_free_buffer_pages(void);
unsigned long nr_free_pagecache_pages(void);
void adjust_managed_page_count(struct page *page, long count);
unsigned long free_reserved_area(void *start, void *end, int poison, const char *s);
void free_highmem_page(struct page *page);
void __free_pages_bootmem(struct page *page, unsigned int order);
void mem_init_print_info(const char *str);
void *alloc_large_system_hash(const char *tablename, unsigned long bucketsize,
                              unsigned long numentries, int scale, int flags,
                              unsigned int *_hash_shift, unsigned int *_hash_mask,
                              unsigned long low_limit, unsigned long high_limit);

// Page frames taken out of use by memory-failure handling.
extern atomic_long_t num_poisoned_pages;
// The page allocator's free-memory dump, and the memory summary around it.
// filter: SHOW_MEM_FILTER_* bits.
void show_free_areas(unsigned int filter);
void show_mem(unsigned int filter);
}

#define SHOW_MEM_FILTER_NODES   0x0001u     // hide nodes the task may not use

#define HASH_EARLY  0x00000001
#define HASH_SMALL  0x00000002

#ifndef TOVRA_HOST
static inline unsigned long page_to_pfn(const struct page *page)
{
    return (unsigned long)(page - mem_map);
}
static inline struct page *pfn_to_page(unsigned long pfn)
{
    return mem_map + pfn;
}
static inline struct page *virt_to_page(const void *addr)
{
    return pfn_to_page((unsigned long)__pa(addr) >> PAGE_SHIFT);
}
#endif

static inline bool pfn_valid(unsigned long pfn)
{
    return pfn < max_mapnr;
}
#define virt_addr_valid(kaddr)  pfn_valid(__pa(kaddr) >> PAGE_SHIFT)
#define pfn_to_kaddr(pfn)       __va((phys_addr_t)(pfn) << PAGE_SHIFT)

static inline void *lowmem_page_address(const struct page *page)
{
    return __va(PFN_PHYS(page_to_pfn(page)));
}

#define __get_free_page(gfp) __get_free_pages((gfp), 0)
#define free_page(addr) free_pages((addr), 0)
#define __free_memcg_kmem_page(page) __free_memcg_kmem_pages((page), 0)
#define nth_page(page, n) pfn_to_page(page_to_pfn(page) + (n))

static inline phys_addr_t page_to_phys(const struct page *page)
{
    return (phys_addr_t)page_to_pfn(page) << PAGE_SHIFT;
}

// References. A tail page holds none: its head counts for the whole block.
static inline int page_count(struct page *page)
{
    return atomic_read(&compound_head(page)->_count);
}
static inline void set_page_count(struct page *page, int v)
{
    atomic_set(&page->_count, v);
}
static inline void init_page_count(struct page *page)
{
    set_page_count(page, 1);
}
extern "C" {
// A tail page's reference: the head's count plus a pin in the tail's map
// count, unless the head is a slab page. False when the page stopped being
// a tail meanwhile.
bool __get_page_tail(struct page *page);
// Drops a reference; the last one takes the page off its LRU list and frees
// it. May sleep (the zone's lru_lock).
void put_page(struct page *page);
}
static inline void get_page(struct page *page)
{
    if (unlikely(PageTail(page)) && likely(__get_page_tail(page)))
        return;
    atomic_inc(&page->_count);
}
static inline bool get_page_unless_zero(struct page *page)
{
    return atomic_inc_not_zero(&page->_count);
}
static inline bool put_page_testzero(struct page *page)
{
    return atomic_dec_and_test(&page->_count);
}
static inline int page_mapcount(struct page *page)
{
    return atomic_read(&page->_mapcount) + 1;
}
static inline void reset_page_mapcount(struct page *page)
{
    atomic_set(&page->_mapcount, -1);
}
static inline unsigned int page_order(struct page *page)
{
    return (unsigned int)page_private(page);
}
static inline void set_page_order(struct page *page, unsigned int order)
{
    set_page_private(page, order);
    __SetPageBuddy(page);
}
static inline void rmv_page_order(struct page *page)
{
    __ClearPageBuddy(page);
    set_page_private(page, 0);
}
static inline unsigned int get_order(unsigned long size)
{
    unsigned int order = 0;
    size = (size - 1) >> PAGE_SHIFT;
    while (size) {
        order++;
        size >>= 1;
    }
    return order;
}
