// Slab cache creation and destruction, merging into compatible caches, and
// the kmalloc size classes.
#include <tovra/cpu.h>
#include <tovra/kernel.h>
#include <tovra/string.h>
#include <tovra/printk.h>
#include <tovra/bug.h>
#include <tovra/init.h>
#include <tovra/export.h>
#include <tovra/rcupdate.h>
#include "slab.h"

using namespace slab_geometry;

extern "C" {
struct kmem_cache *kmalloc_caches[KMALLOC_SHIFT_HIGH + 1];
struct kmem_cache *kmalloc_dma_caches[KMALLOC_SHIFT_HIGH + 1];
}
EXPORT_SYMBOL(kmalloc_caches);
EXPORT_SYMBOL(kmalloc_dma_caches);

static_assert(size_classes_tight());
static_assert(kmalloc_size(KMALLOC_SHIFT_HIGH) == KMALLOC_MAX_CACHE_SIZE);

extern "C" bool slab_is_available(void)
{
    return slab_state >= UP;
}

extern "C" struct kmem_cache *kmem_cache_create_memcg(struct mem_cgroup *memcg, const char *name,
                                                      size_t size, size_t align,
                                                      unsigned long flags, void (*ctor)(void *),
                                                      struct kmem_cache *parent)
{
    int err = 0;
    struct kmem_cache *s;
    // The CPU set stays while the new cache's per-CPU state is set up.
    get_online_cpus();
    mutex_lock(&slab_mutex);
    flags &= SLAB_CREATE_MASK;
    s = __kmem_cache_alias(memcg, name, size, align, flags, ctor);
    if (s)
        goto out_unlock;
    err = -ENOMEM;
    s = (struct kmem_cache *)kmem_cache_zalloc(kmem_cache, GFP_KERNEL);
    if (!s)
        goto out_unlock;
    // Sizes that do not fit an int are refused by __kmem_cache_create.
    s->object_size = s->size = size > (size_t)INT_MAX ? -1 : (int)size;
    s->align = (int)calculate_alignment(flags, align, size);
    s->ctor = ctor;
    s->name = kstrdup(name, GFP_KERNEL);
    if (!s->name) {
        kmem_cache_free(kmem_cache, s);
        s = nullptr;
        goto out_unlock;
    }
    err = __kmem_cache_create(s, flags);
    if (!err) {
        s->refcount = 1;
        list_add(&s->list, &slab_caches);
    } else {
        kfree(s->name);
        kmem_cache_free(kmem_cache, s);
        s = nullptr;
    }
out_unlock:
    mutex_unlock(&slab_mutex);
    put_online_cpus();
    if (err) {
        if (flags & SLAB_PANIC)
            panic("kmem_cache_create: Failed to create slab '%s'. Error %d\n", name, err);
        printk(KERN_WARNING "kmem_cache_create(%s) failed with error %d", name, err);
        dump_stack();
        return nullptr;
    }
    return s;
}

extern "C" struct kmem_cache *kmem_cache_create(const char *name, size_t size, size_t align,
                                                unsigned long flags, void (*ctor)(void *))
{
    return kmem_cache_create_memcg(nullptr, name, size, align, flags, ctor, nullptr);
}
EXPORT_SYMBOL(kmem_cache_create);

// Drops one reference; the last one destroys the cache, unless objects
// remain, in which case the cache stays usable with no references.
extern "C" void kmem_cache_destroy(struct kmem_cache *s)
{
    // A CPU that went down but whose slab state was not given back yet
    // would hold slabs that the shutdown cannot flush; off the list, the
    // cache would never get them back either.
    get_online_cpus();
    mutex_lock(&slab_mutex);
    if (--s->refcount) {
        mutex_unlock(&slab_mutex);
        put_online_cpus();
        return;
    }
    list_del(&s->list);
    if (__kmem_cache_shutdown(s)) {
        list_add(&s->list, &slab_caches);
        mutex_unlock(&slab_mutex);
        put_online_cpus();
        printk(KERN_ERR "kmem_cache_destroy %s: Slab cache still has objects\n", s->name);
        dump_stack();
        return;
    }
    mutex_unlock(&slab_mutex);
    put_online_cpus();
    // The directory goes without the mutex: its files take it, and removal
    // waits for them.
    sysfs_slab_remove(s);
    if (s->flags & SLAB_DESTROY_BY_RCU)
        rcu_barrier();
    kfree(s->name);
    kmem_cache_free(kmem_cache, s);
}
EXPORT_SYMBOL(kmem_cache_destroy);

extern "C" struct kmem_cache *kmalloc_slab(size_t size, gfp_t flags)
{
    if (unlikely(size > KMALLOC_MAX_SIZE)) {
        WARN_ON_ONCE(!(flags & __GFP_NOWARN));
        return nullptr;
    }
    if (!size)
        return (struct kmem_cache *)ZERO_SIZE_PTR;
    // Sizes between the largest cache and 8 MiB have no class: refusing
    // them keeps the lookup inside the table.
    if (size > KMALLOC_MAX_CACHE_SIZE)
        return nullptr;
    int index = kmalloc_index(size);
    if (unlikely(flags & GFP_DMA))
        return kmalloc_dma_caches[index];
    return kmalloc_caches[index];
}
EXPORT_SYMBOL(kmalloc_slab);

extern "C" void __init create_boot_cache(struct kmem_cache *s, const char *name, size_t size,
                                         unsigned long flags)
{
    s->name = name;
    s->size = s->object_size = (int)size;
    s->align = (int)calculate_alignment(flags, 8, size);
    int err = __kmem_cache_create(s, flags);
    if (err)
        panic("Creation of kmalloc slab %s size=%zu failed. Reason %d\n", name, size, err);
    s->refcount = -1;
}

extern "C" struct kmem_cache *__init create_kmalloc_cache(const char *name, size_t size,
                                                          unsigned long flags)
{
    auto *s = (struct kmem_cache *)kmem_cache_zalloc(kmem_cache, GFP_NOWAIT);
    if (!s)
        panic("Out of memory when creating slab %s\n", name);
    create_boot_cache(s, name, size, flags);
    list_add(&s->list, &slab_caches);
    // Later caches may merge with kmalloc caches.
    s->refcount = 1;
    return s;
}

extern "C" void __init create_kmalloc_caches(unsigned long flags)
{
    for (int i = KMALLOC_SHIFT_LOW; i <= KMALLOC_SHIFT_HIGH; i++) {
        if (!kmalloc_caches[i])
            kmalloc_caches[i] = create_kmalloc_cache(nullptr, 1UL << i, flags);
        if (i == 6 && !kmalloc_caches[1])
            kmalloc_caches[1] = create_kmalloc_cache(nullptr, 96, flags);
        if (i == 7 && !kmalloc_caches[2])
            kmalloc_caches[2] = create_kmalloc_cache(nullptr, 192, flags);
    }
    slab_state = UP;
    for (int i = 0; i <= KMALLOC_SHIFT_HIGH; i++) {
        struct kmem_cache *s = kmalloc_caches[i];
        if (!s)
            continue;
        char *n = kasprintf(GFP_NOWAIT, "kmalloc-%d", kmalloc_size(i));
        BUG_ON(!n);
        s->name = n;
    }
    for (int i = 0; i <= KMALLOC_SHIFT_HIGH; i++) {
        if (!kmalloc_caches[i])
            continue;
        char *n = kasprintf(GFP_NOWAIT, "dma-kmalloc-%d", kmalloc_size(i));
        BUG_ON(!n);
        kmalloc_dma_caches[i] = create_kmalloc_cache(n, kmalloc_size(i), SLAB_CACHE_DMA | flags);
    }
}

extern "C" void __init kmem_cache_init_late(void)
{
}
