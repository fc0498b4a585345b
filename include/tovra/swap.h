#pragma once
// What a reclaiming task counts while it frees memory.

// Pages freed by shrinking caches during reclaim, credited to the reclaimer.
struct reclaim_state {
    unsigned long reclaimed_slab;
};

// ---------------------------------------------------------------------------
// LRU lists, page vectors and the last steps of dropping a page reference
// (mm/swap.cpp).
#include <tovra/types.h>
#include <tovra/list.h>
#include <tovra/init.h>
#include <tovra/user_ptr.h>

struct ctl_table;

struct page;
struct kvec;

// __isolate_lru_page modes, a bit set.
typedef unsigned int isolate_mode_t;
#define ISOLATE_MODE_CLEAN          ((isolate_mode_t)0x1)   // neither dirty nor under writeback
#define ISOLATE_MODE_UNMAPPED       ((isolate_mode_t)0x2)   // mapped by no page table
#define ISOLATE_MODE_ASYNC_MIGRATE  ((isolate_mode_t)0x4)
#define ISOLATE_MODE_UNEVICTABLE    ((isolate_mode_t)0x8)   // unevictable pages allowed

extern "C" {
// vm.scan_unevictable_pages: accepted and ignored.
extern unsigned long scan_unevictable_pages;
int scan_unevictable_handler(struct ctl_table *table, int write, user_ptr<void> buffer,
                             size_t *lenp, loff_t *ppos);
// The vectors of the CPU the caller runs on; the page reaches its list at
// the next drain. Each may sleep (the vectors' locks are sleeping locks).
void lru_cache_add(struct page *page);
void __lru_cache_add(struct page *page);
void activate_page(struct page *page);
void mark_page_accessed(struct page *page);
void deactivate_page(struct page *page);
void rotate_reclaimable_page(struct page *page);
void add_page_to_unevictable_list(struct page *page);

void lru_add_drain_cpu(int cpu);
void lru_add_drain(void);
// Drains every online CPU's vectors in that CPU's worker; may sleep long.
void lru_add_drain_all(void);

// Caller holds the zone's lru_lock. 0, -EINVAL or -EBUSY.
int __isolate_lru_page(struct page *page, isolate_mode_t mode);
// Caller holds a reference. 0, or -EBUSY when the page is on no list.
int isolate_lru_page(struct page *page);
void putback_lru_page(struct page *page);
int page_evictable(struct page *page);
void check_move_unevictable_pages(struct page **pages, int nr_pages);

void put_pages_list(struct list_head *pages);
void release_pages(struct page **pages, int nr, int cold);
int get_kernel_pages(const struct kvec *kiov, int nr_segs, int write, struct page **pages);
int get_kernel_page(unsigned long start, int write, struct page **pages);
}
