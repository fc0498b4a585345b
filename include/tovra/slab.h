#pragma once
// Object allocation: slab caches of one object size each, and kmalloc on
// top of a table of size-class caches.
#include <tovra/types.h>
#include <tovra/user_ptr.h>
#include <tovra/gfp.h>

// kmalloc(0) returns ZERO_SIZE_PTR; kfree(NULL) and kfree(ZERO_SIZE_PTR) do
// nothing, nor does kfree of any value up to 16.
#define ZERO_SIZE_PTR ((void *)16)
#define ZERO_OR_NULL_PTR(x) ((unsigned long)(x) <= (unsigned long)ZERO_SIZE_PTR)

// Cache flags (kmem_cache.flags).
#define SLAB_DEBUG_FREE         0x00000100UL    // check frees; the cache comes from the page
#define SLAB_RED_ZONE           0x00000400UL    // red zone around the object
#define SLAB_POISON             0x00000800UL    // poison free objects
#define SLAB_HWCACHE_ALIGN      0x00002000UL    // align objects to the cache line
#define SLAB_CACHE_DMA          0x00004000UL    // slab pages from ZONE_DMA
#define SLAB_STORE_USER         0x00010000UL    // record callers; keep the full list
#define SLAB_RECLAIM_ACCOUNT    0x00020000UL    // pages count as reclaimable
#define SLAB_PANIC              0x00040000UL    // a failed creation panics
// Slab pages go back only after an RCU grace period: an object may be freed
// and reused under a reader, but its memory keeps its type. Such a cache's
// constructor runs once per object, when its slab is built, so that readers
// may try-lock a reused object.
#define SLAB_DESTROY_BY_RCU     0x00080000UL
#define SLAB_MEM_SPREAD         0x00100000UL    // dropped at creation
#define SLAB_TRACE              0x00200000UL    // report every allocation and free
#define SLAB_NOLEAKTRACE        0x00800000UL    // accepted; forbids merging
#define __CMPXCHG_DOUBLE        0x40000000UL    // internal
#define __OBJECT_POISON         0x80000000UL    // internal

// Caches that take every operation through the slow paths.
#define SLAB_DEBUG_FLAGS (SLAB_DEBUG_FREE | SLAB_RED_ZONE | SLAB_POISON | SLAB_STORE_USER | \
                          SLAB_TRACE)
// Flags kmem_cache_create keeps.
#define SLAB_CREATE_MASK (SLAB_DEBUG_FLAGS | SLAB_HWCACHE_ALIGN | SLAB_CACHE_DMA | \
                          SLAB_RECLAIM_ACCOUNT | SLAB_PANIC | SLAB_DESTROY_BY_RCU | \
                          SLAB_NOLEAKTRACE)
// A cache with any of these never merges with another.
#define SLAB_NEVER_MERGE (SLAB_RED_ZONE | SLAB_POISON | SLAB_STORE_USER | SLAB_TRACE | \
                          SLAB_DESTROY_BY_RCU | SLAB_NOLEAKTRACE)
// Merged caches agree on these.
#define SLAB_MERGE_SAME  (SLAB_DEBUG_FREE | SLAB_RECLAIM_ACCOUNT | SLAB_CACHE_DMA)

// kmalloc size classes: caches up to 8192 bytes (index 13); larger requests
// are compound page blocks, of which 4 MiB is the largest that can succeed.
#define KMALLOC_SHIFT_LOW       3
#define KMALLOC_SHIFT_HIGH      13
#define KMALLOC_MIN_SIZE        (1UL << KMALLOC_SHIFT_LOW)
#define KMALLOC_MAX_CACHE_SIZE  (1UL << KMALLOC_SHIFT_HIGH)
#define KMALLOC_SHIFT_MAX       23
#define KMALLOC_MAX_SIZE        (1UL << KMALLOC_SHIFT_MAX)     // kmalloc_slab refuses more
#define KMALLOC_MAX_ORDER       10

struct kmem_cache;

extern "C" {
extern struct kmem_cache *kmalloc_caches[KMALLOC_SHIFT_HIGH + 1];
extern struct kmem_cache *kmalloc_dma_caches[KMALLOC_SHIFT_HIGH + 1];

void *__kmalloc(size_t size, gfp_t flags);
// Records caller as the allocating call site.
void *__kmalloc_track_caller(size_t size, gfp_t flags, unsigned long caller);
// A compound block of 2^order pages for a kmalloc above the largest cache.
void *kmalloc_order_trace(size_t size, gfp_t flags, unsigned int order);
// The cache kmalloc takes a size from; ZERO_SIZE_PTR for 0, NULL above 8 MiB.
struct kmem_cache *kmalloc_slab(size_t size, gfp_t flags);
void kfree(const void *objp);
// Usable size of a kmalloc block (0 for ZERO_SIZE_PTR).
size_t ksize(const void *objp);

struct kmem_cache *kmem_cache_create(const char *name, size_t size, size_t align,
                                     unsigned long flags, void (*ctor)(void *));
void kmem_cache_destroy(struct kmem_cache *s);
void *kmem_cache_alloc(struct kmem_cache *s, gfp_t flags);
void *kmem_cache_alloc_trace(struct kmem_cache *s, gfp_t flags, size_t size);
void kmem_cache_free(struct kmem_cache *s, void *objp);
// 0, or -ENOMEM. May sleep.
int kmem_cache_shrink(struct kmem_cache *s);
// True once kmalloc can be called (start-up code picks boot memory before).
bool slab_is_available(void);
void kmem_cache_init(void);
void kmem_cache_init_late(void);

// Memory utility routines (mm/util.cpp). Copies record their caller.
char *kstrdup(const char *s, gfp_t gfp);
char *kstrndup(const char *s, size_t max, gfp_t gfp);
void *kmemdup(const void *src, size_t len, gfp_t gfp);
// ERR_PTR(-ENOMEM) or ERR_PTR(-EFAULT) on failure.
void *memdup_user(user_ptr<const void> src, size_t len);
char *strndup_user(user_ptr<const char> s, long n);
// Never frees p.
void *__krealloc(const void *p, size_t new_size, gfp_t flags);
// On failure NULL, and p stays valid.
void *krealloc(const void *p, size_t new_size, gfp_t flags);
// Clears the whole usable size, then frees.
void kzfree(const void *p);

// Size-class index of a kmalloc size from 1 to 192: entry k covers sizes
// 8k+1 to 8k+8 (index 1 is the 96-byte class, 2 the 192-byte one).
inline constexpr signed char size_index[24] = {
    3, 4, 5, 5, 6, 6, 6, 6, 1, 1, 1, 1, 7, 7, 7, 7, 2, 2, 2, 2, 2, 2, 2, 2,
};

// Object size of the kmalloc class of index i (0 for an unused index).
constexpr unsigned int kmalloc_size(int i)
{
    return i == 1 ? 96 : i == 2 ? 192 : (i > 2 && i <= KMALLOC_SHIFT_HIGH) ? 1u << i : 0;
}

// Size-class index for 1 <= size <= KMALLOC_MAX_CACHE_SIZE; 0 for size 0.
// A constant size picks its class at compile time.
constexpr int kmalloc_index(size_t size)
{
    if (!size)
        return 0;
    if (size <= 192)
        return size_index[(size - 1) / 8];
    return 32 - __builtin_clz((unsigned int)(size - 1));
}

static inline void *kmalloc_large(size_t size, gfp_t flags)
{
    unsigned int order = 0;
    while (order <= KMALLOC_MAX_ORDER && (4096UL << order) < size)
        order++;
    return kmalloc_order_trace(size, flags, order);
}

// A constant size of a normal (not DMA) request goes straight to its
// class's cache; everything else takes __kmalloc (as every request does in
// the host tests, whose doubles inject failures there).
static __always_inline void *kmalloc(size_t size, gfp_t flags)
{
#ifndef TOVRA_HOST
    if (__builtin_constant_p(size) && __builtin_constant_p(flags & GFP_DMA) &&
        !(flags & GFP_DMA)) {
        if (size > KMALLOC_MAX_CACHE_SIZE)
            return kmalloc_large(size, flags);
        if (!size)
            return ZERO_SIZE_PTR;
        return kmem_cache_alloc_trace(kmalloc_caches[kmalloc_index(size)], flags, size);
    }
#endif
    return __kmalloc(size, flags);
}
static __always_inline void *kzalloc(size_t size, gfp_t flags)
{
    return kmalloc(size, flags | __GFP_ZERO);
}
static inline void *kmalloc_array(size_t n, size_t size, gfp_t flags)
{
    if (size != 0 && n > (size_t)-1 / size)
        return nullptr;
    return __kmalloc(n * size, flags);
}
static inline void *kcalloc(size_t n, size_t size, gfp_t flags)
{
    return kmalloc_array(n, size, flags | __GFP_ZERO);
}
static inline void *kmem_cache_zalloc(struct kmem_cache *s, gfp_t flags)
{
    return kmem_cache_alloc(s, flags | __GFP_ZERO);
}
}

#define kmalloc_track_caller(size, flags) \
    __kmalloc_track_caller((size), (flags), (unsigned long)__builtin_return_address(0))
#define kmalloc_node(size, flags, node) kmalloc((size), (flags))
#define kzalloc_node(size, flags, node) kzalloc((size), (flags))
#define kmem_cache_alloc_node(s, flags, node) kmem_cache_alloc((s), (flags))
