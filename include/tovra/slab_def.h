#pragma once
// Slab cache descriptors. Code outside mm/ reads at most name, size and
// object_size; everything else belongs to the allocator.
#include <tovra/types.h>
#include <tovra/list.h>
#include <tovra/spinlock.h>
#include <tovra/atomic.h>
#include <tovra/gfp.h>
#include <tovra/kobject.h>

struct page;

// Page order in bits 16 and up, objects per slab in bits 0-15.
struct kmem_cache_order_objects {
    unsigned long x;
};

// One per CPU and cache. freelist and tid are swapped together by one
// double-word compare-and-swap, hence the alignment.
struct kmem_cache_cpu {
    void **freelist;        // next free object of the CPU slab, owned by this CPU
    unsigned long tid;      // CPU number + 32 x changes: exposes interference
    struct page *page;      // the CPU slab, or NULL
    struct page *partial;   // frozen partial slabs, linked through page->next
} __attribute__((aligned(8)));

struct kmem_cache_node {
    raw_spinlock_t list_lock;   // guards nr_partial, partial and full
    unsigned long nr_partial;
    struct list_head partial;   // through page->lru
    atomic_long_t nr_slabs;
    atomic_long_t total_objects;
    struct list_head full;      // kept only with SLAB_STORE_USER
};

struct kmem_cache {
    struct kmem_cache_cpu *cpu_slab;
    unsigned long flags;
    unsigned long min_partial;  // partial slabs the node keeps even when empty
    int size;                   // slot size: the distance between objects
    int object_size;            // what the creator asked for
    int offset;                 // free pointer within a free slot
    int cpu_partial;            // free objects a CPU partial list may hold
    struct kmem_cache_order_objects oo;
    struct kmem_cache_order_objects max;
    struct kmem_cache_order_objects min;
    gfp_t allocflags;           // added to every page allocation
    int refcount;               // users of a (merged) cache; -1: never merges
    void (*ctor)(void *);
    int inuse;                  // end of object plus red zone: metadata starts here
    int align;
    int reserved;               // bytes kept free at the end of a slab: 0 here
    // Discarded slabs whose pages are not freed yet (after a grace period,
    // or from a CPU's deferred list): their release still reads the layout.
    atomic_long_t slabs_releasing;
    const char *name;
    struct list_head list;      // in slab_caches
    struct kobject kobj;        // the /sys/kernel/slab directory, once sysfs is up
    struct kmem_cache_node *node[1];
};
