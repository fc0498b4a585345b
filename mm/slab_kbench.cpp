// Slab and kmalloc fast paths.
#include <tovra/kernel.h>
#include <tovra/slab.h>
#include <tovra/kbench.h>

KBENCH(kmalloc_64_kfree)
{
    // Each object is freed before the next is allocated, so at most one is live whatever n is.
    for (unsigned long i = 0; i < n; i++)
        kfree(kmalloc(64, GFP_KERNEL));
}

KBENCH(kmem_cache_alloc_free)
{
    // Static, so later runs reuse the cache once it is created.
    static struct kmem_cache *cache;
    if (!cache)
        cache = kmem_cache_create("kbench_cache", 96, 0, 0, nullptr);
    for (unsigned long i = 0; i < n; i++)
        kmem_cache_free(cache, kmem_cache_alloc(cache, GFP_KERNEL));
}
