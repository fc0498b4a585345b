// FIXME(memory issue): stand-in object allocators and mappings until slab and
// high-memory mappings land; that work deletes this file. Objects come from
// power-of-two free lists carved out of pages of the page allocator. Single
// CPU, no sleeping: a raw lock suffices.
#include <tovra/kernel.h>
#include <tovra/string.h>
#include <tovra/slab.h>
#include <tovra/mm.h>
#include <tovra/highmem.h>
#include <tovra/spinlock.h>
#include <tovra/percpu.h>
#include <asm/page_types.h>

static DEFINE_RAW_SPINLOCK(stub_lock);

// FIXME(high-memory issue): no mapping for high pages yet.
extern "C" void *kmap(struct page *page) { return page_address(page); }
extern "C" void kunmap(struct page *page) {}
extern "C" void *kmap_atomic(struct page *page) { return page_address(page); }
extern "C" void __kunmap_atomic(void *addr) {}

// Objects: a 16-byte header holding the size class, in blocks of 32 bytes
// to half a page; larger requests take whole pages.
struct obj_header {
    unsigned int order;     // power of two of the block, or 100 + page order
    unsigned int size;
    unsigned int pad[2];
};
static void *free_objs[12];

static obj_header *pop_obj(unsigned order)
{
    raw_spin_guard_irqsave g(&stub_lock);
    auto *h = (obj_header *)free_objs[order];
    if (h)
        free_objs[order] = *(void **)h;
    return h;
}

extern "C" void *__kmalloc(size_t size, gfp_t flags)
{
    if (size == 0)
        return ZERO_SIZE_PTR;
    size_t total = size + sizeof(obj_header);
    obj_header *h;
    if (total > PAGE_SIZE / 2) {
        unsigned order = 0;
        while ((PAGE_SIZE << order) < total)
            order++;
        h = (obj_header *)__get_free_pages(flags, order);
        if (!h)
            return nullptr;
        h->order = 100 + order;
    } else {
        unsigned order = 5;
        while ((1UL << order) < total)
            order++;
        h = pop_obj(order);
        if (!h) {
            // Carve a fresh page into blocks of this order.
            char *pg = (char *)__get_free_pages(flags & ~__GFP_ZERO, 0);
            if (!pg)
                return nullptr;
            raw_spin_guard_irqsave g(&stub_lock);
            for (size_t off = 1UL << order; off < PAGE_SIZE; off += 1UL << order) {
                *(void **)(pg + off) = free_objs[order];
                free_objs[order] = pg + off;
            }
            h = (obj_header *)pg;
        }
        h->order = order;
    }
    h->size = size;
    if (flags & __GFP_ZERO)
        memset(h + 1, 0, size);
    return h + 1;
}

extern "C" void kfree(const void *p)
{
    if (ZERO_OR_NULL_PTR(p))
        return;
    obj_header *h = (obj_header *)p - 1;
    if (h->order >= 100) {
        free_pages((unsigned long)h, h->order - 100);
        return;
    }
    raw_spin_guard_irqsave g(&stub_lock);
    unsigned order = h->order;   // the link below overwrites the header
    *(void **)h = free_objs[order];
    free_objs[order] = h;
}

extern "C" size_t ksize(const void *p)
{
    if (ZERO_OR_NULL_PTR(p))
        return 0;
    return ((const obj_header *)p - 1)->size;
}

extern "C" void *krealloc(const void *p, size_t n, gfp_t flags)
{
    if (n == 0) {
        kfree(p);
        return ZERO_SIZE_PTR;
    }
    size_t old = ksize(p);
    if (old >= n)
        return (void *)p;
    void *q = __kmalloc(n, flags);
    if (q && old)
        memcpy(q, p, old);
    if (q)
        kfree(p);
    return q;
}

extern "C" void *kmemdup(const void *src, size_t len, gfp_t gfp)
{
    void *p = __kmalloc(len, gfp);
    if (p && len)
        memcpy(p, src, len);
    return p;
}

extern "C" char *kstrdup(const char *s, gfp_t gfp)
{
    return s ? (char *)kmemdup(s, strlen(s) + 1, gfp) : nullptr;
}

extern "C" char *kstrndup(const char *s, size_t max, gfp_t gfp)
{
    if (!s)
        return nullptr;
    size_t n = strnlen(s, max);
    char *p = (char *)__kmalloc(n + 1, gfp);
    if (p) {
        memcpy(p, s, n);
        p[n] = 0;
    }
    return p;
}

struct kmem_cache {
    size_t size;
    void (*ctor)(void *);
};

extern "C" struct kmem_cache *kmem_cache_create(const char *name, size_t size, size_t align,
                                                unsigned long flags, void (*ctor)(void *))
{
    auto *c = (struct kmem_cache *)__kmalloc(sizeof(struct kmem_cache), GFP_KERNEL);
    if (c) {
        c->size = size ? size : 1;
        c->ctor = ctor;
    }
    return c;
}

extern "C" void kmem_cache_destroy(struct kmem_cache *c) { kfree(c); }

extern "C" void *kmem_cache_alloc(struct kmem_cache *c, gfp_t flags)
{
    void *p = __kmalloc(c->size, flags);
    if (p && c->ctor)
        c->ctor(p);
    return p;
}

extern "C" void kmem_cache_free(struct kmem_cache *c, void *p) { kfree(p); }

// Start-up code takes boot memory (memblock) until the real slab allocator
// is initialised; the stand-in never claims to be it.
extern "C" bool slab_is_available(void) { return false; }
