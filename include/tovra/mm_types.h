#pragma once
// The page frame descriptor: one struct page per 4 KiB frame, in mem_map.
// Its words are shared by whichever owner holds the frame (buddy allocator,
// slab, page cache, page tables), hence the unions.
#include <tovra/types.h>
#include <tovra/spinlock.h>

struct address_space;
struct anon_vma;
struct kmem_cache;
struct slab;

struct page {
    // Page flag bits 0..23 (page-flags.h); bits 30..31 hold the zone index.
    unsigned long flags;
    union {
        // With bit 0 set this is a struct anon_vma and the page anonymous.
        struct address_space *mapping;
        void *s_mem;
    };
    union {
        // Pages in a mapping; on a free block or a per-CPU list: the
        // migrate type recorded when it was freed or moved.
        unsigned long index;
        void *freelist;             // slab: first free object
        bool pfmemalloc;            // served from the emergency reserves
    };
    // Slab changes freelist and counters with one double-word exchange, so
    // the two words stay adjacent.
    union {
        unsigned long counters;
        struct {
            union {
                // Page-table mappings minus one; -128 marks the first page
                // of a free buddy block.
                atomic_t _mapcount;
                struct {
                    unsigned inuse : 16;
                    unsigned objects : 15;
                    unsigned frozen : 1;
                };
                int units;
            };
            // References; 0 when free and in every tail page.
            atomic_t _count;
        };
        unsigned int active;
    };
    union {
        struct list_head lru;       // free list, per-CPU list, LRU or owner list
        struct {                    // slab: per-CPU partial list
            struct page *next;
            short int pages;
            short int pobjects;
        };
        struct list_head list;
        struct slab *slab_page;
        struct callback_head callback_head;
    };
    union {
        // Free buddy block: its order. Otherwise owner data.
        unsigned long private_;
        spinlock_t *ptl;
        struct kmem_cache *slab_cache;
        struct page *first_page;    // tail page: its head
    };
} __attribute__((aligned(8)));

static_assert(sizeof(struct page) == 32, "mem_map takes 32 bytes per frame");
static_assert(offsetof(struct page, counters) == offsetof(struct page, freelist) + 4);
static_assert(offsetof(struct page, _mapcount) == offsetof(struct page, counters));
static_assert(offsetof(struct page, first_page) == 28);

// The field named `private` by the design: a C++ keyword, hence private_.
#define page_private(page)          ((page)->private_)
#define set_page_private(page, v)   ((page)->private_ = (v))
