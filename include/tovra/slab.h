#pragma once
#include <tovra/types.h>
#include <tovra/gfp.h>

// Object allocation. kmalloc(0) returns ZERO_SIZE_PTR; kfree(NULL) and
// kfree(ZERO_SIZE_PTR) do nothing.
#define ZERO_SIZE_PTR ((void *)16)
#define ZERO_OR_NULL_PTR(x) ((unsigned long)(x) <= (unsigned long)ZERO_SIZE_PTR)

// Cache flags for kmem_cache_create.
#define SLAB_HWCACHE_ALIGN      0x00002000UL
#define SLAB_RECLAIM_ACCOUNT    0x00020000UL    // pages count as reclaimable
#define SLAB_PANIC              0x00040000UL    // a failed creation panics

struct kmem_cache;

extern "C" {
void *__kmalloc(size_t size, gfp_t flags);
void kfree(const void *objp);
void *krealloc(const void *p, size_t new_size, gfp_t flags);
size_t ksize(const void *objp);
char *kstrdup(const char *s, gfp_t gfp);
char *kstrndup(const char *s, size_t max, gfp_t gfp);
void *kmemdup(const void *src, size_t len, gfp_t gfp);
struct kmem_cache *kmem_cache_create(const char *name, size_t size, size_t align,
                                     unsigned long flags, void (*ctor)(void *));
void kmem_cache_destroy(struct kmem_cache *s);
void *kmem_cache_alloc(struct kmem_cache *s, gfp_t flags);
void kmem_cache_free(struct kmem_cache *s, void *objp);
// True once kmalloc can be called (start-up code picks boot memory before).
bool slab_is_available(void);
}

static inline void *kmalloc(size_t size, gfp_t flags) { return __kmalloc(size, flags); }
static inline void *kzalloc(size_t size, gfp_t flags) { return __kmalloc(size, flags | __GFP_ZERO); }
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
