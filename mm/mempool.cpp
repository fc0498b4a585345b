// Memory pools: try the allocator first, fall back to the reserve, and with
// GFP_WAIT wait until an element comes back.
#include <tovra/mempool.h>
#include <tovra/kernel.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/mm.h>
#include <tovra/export.h>
#include <tovra/sched.h>
#include <tovra/jiffies.h>

static void add_element(mempool_t *pool, void *element)
{
    BUG_ON(pool->curr_nr >= pool->min_nr);
    pool->elements[pool->curr_nr++] = element;
}

static void *remove_element(mempool_t *pool)
{
    BUG_ON(pool->curr_nr <= 0);
    return pool->elements[--pool->curr_nr];
}

static void free_pool(mempool_t *pool)
{
    while (pool->curr_nr)
        pool->free(remove_element(pool), pool->pool_data);
    kfree(pool->elements);
    kfree(pool);
}

extern "C" mempool_t *mempool_create_node(int min_nr, mempool_alloc_t *alloc_fn,
                                          mempool_free_t *free_fn, void *pool_data,
                                          gfp_t gfp_mask, int node_id)
{
    if (min_nr < 0)
        return nullptr;
    auto *pool = (mempool_t *)kzalloc(sizeof(mempool_t), gfp_mask);
    if (!pool)
        return nullptr;
    pool->elements = (void **)kmalloc_array(min_nr ? min_nr : 1, sizeof(void *), gfp_mask);
    if (!pool->elements) {
        kfree(pool);
        return nullptr;
    }
    spin_lock_init(&pool->lock);
    init_waitqueue_head(&pool->wait);
    pool->min_nr = min_nr;
    pool->pool_data = pool_data;
    pool->alloc = alloc_fn;
    pool->free = free_fn;
    while (pool->curr_nr < pool->min_nr) {
        void *element = pool->alloc(gfp_mask, pool->pool_data);
        if (!element) {
            free_pool(pool);
            return nullptr;
        }
        add_element(pool, element);
    }
    return pool;
}
EXPORT_SYMBOL(mempool_create_node);

extern "C" mempool_t *mempool_create(int min_nr, mempool_alloc_t *alloc_fn,
                                     mempool_free_t *free_fn, void *pool_data)
{
    return mempool_create_node(min_nr, alloc_fn, free_fn, pool_data, GFP_KERNEL, -1);
}
EXPORT_SYMBOL(mempool_create);

// The caller must have returned every element it took.
extern "C" void mempool_destroy(mempool_t *pool)
{
    if (!pool)
        return;
    free_pool(pool);
}
EXPORT_SYMBOL(mempool_destroy);

extern "C" void *mempool_alloc(mempool_t *pool, gfp_t gfp_mask)
{
    gfp_mask |= __GFP_NOMEMALLOC | __GFP_NORETRY | __GFP_NOWARN;
    gfp_t gfp_temp = gfp_mask & ~(__GFP_WAIT | __GFP_IO);

    for (;;) {
        void *element = pool->alloc(gfp_temp, pool->pool_data);
        if (element)
            return element;

        unsigned long flags;
        spin_lock_irqsave(&pool->lock, flags);
        if (pool->curr_nr) {
            element = remove_element(pool);
            spin_unlock_irqrestore(&pool->lock, flags);
            return element;
        }

        // One more try that may sleep and do I/O before waiting.
        if (gfp_temp != gfp_mask) {
            spin_unlock_irqrestore(&pool->lock, flags);
            gfp_temp = gfp_mask;
            continue;
        }
        if (!(gfp_mask & __GFP_WAIT)) {
            spin_unlock_irqrestore(&pool->lock, flags);
            return nullptr;
        }
        // Queued before the lock is dropped, so that an element returned
        // after the look above wakes us. Memory freed elsewhere may satisfy
        // the allocator too: retry after five seconds at most.
        DEFINE_WAIT(wait);
        prepare_to_wait(&pool->wait, &wait, TASK_UNINTERRUPTIBLE);
        spin_unlock_irqrestore(&pool->lock, flags);
        io_schedule_timeout(5 * HZ);
        finish_wait(&pool->wait, &wait);
    }
}
EXPORT_SYMBOL(mempool_alloc);

extern "C" void mempool_free(void *element, mempool_t *pool)
{
    if (!element)
        return;
    // An unlocked look first: most frees go straight back to the allocator.
    if (READ_ONCE(pool->curr_nr) < pool->min_nr) {
        unsigned long flags;
        spin_lock_irqsave(&pool->lock, flags);
        if (pool->curr_nr < pool->min_nr) {
            add_element(pool, element);
            spin_unlock_irqrestore(&pool->lock, flags);
            wake_up(&pool->wait);
            return;
        }
        spin_unlock_irqrestore(&pool->lock, flags);
    }
    pool->free(element, pool->pool_data);
}
EXPORT_SYMBOL(mempool_free);

extern "C" int mempool_resize(mempool_t *pool, int new_min_nr, gfp_t gfp_mask)
{
    unsigned long flags;
    BUG_ON(new_min_nr <= 0);

    spin_lock_irqsave(&pool->lock, flags);
    if (new_min_nr <= pool->min_nr) {
        while (new_min_nr < pool->curr_nr) {
            void *element = remove_element(pool);
            spin_unlock_irqrestore(&pool->lock, flags);
            pool->free(element, pool->pool_data);
            spin_lock_irqsave(&pool->lock, flags);
        }
        pool->min_nr = new_min_nr;
        spin_unlock_irqrestore(&pool->lock, flags);
        return 0;
    }
    spin_unlock_irqrestore(&pool->lock, flags);

    auto *new_elements = (void **)kmalloc_array(new_min_nr, sizeof(void *), gfp_mask);
    if (!new_elements)
        return -ENOMEM;

    spin_lock_irqsave(&pool->lock, flags);
    if (new_min_nr <= pool->min_nr) {
        // Someone else resized meanwhile.
        spin_unlock_irqrestore(&pool->lock, flags);
        kfree(new_elements);
        return 0;
    }
    memcpy(new_elements, pool->elements, pool->curr_nr * sizeof(void *));
    void **old = pool->elements;
    pool->elements = new_elements;
    pool->min_nr = new_min_nr;
    spin_unlock_irqrestore(&pool->lock, flags);
    kfree(old);

    spin_lock_irqsave(&pool->lock, flags);
    while (pool->curr_nr < pool->min_nr) {
        spin_unlock_irqrestore(&pool->lock, flags);
        void *element = pool->alloc(gfp_mask, pool->pool_data);
        if (!element)
            return 0;
        spin_lock_irqsave(&pool->lock, flags);
        if (pool->curr_nr < pool->min_nr) {
            add_element(pool, element);
        } else {
            spin_unlock_irqrestore(&pool->lock, flags);
            pool->free(element, pool->pool_data);
            return 0;
        }
    }
    spin_unlock_irqrestore(&pool->lock, flags);
    return 0;
}
EXPORT_SYMBOL(mempool_resize);

extern "C" void *mempool_alloc_slab(gfp_t gfp_mask, void *pool_data)
{
    return kmem_cache_alloc((struct kmem_cache *)pool_data, gfp_mask);
}
EXPORT_SYMBOL(mempool_alloc_slab);

extern "C" void mempool_free_slab(void *element, void *pool_data)
{
    kmem_cache_free((struct kmem_cache *)pool_data, element);
}
EXPORT_SYMBOL(mempool_free_slab);

extern "C" void *mempool_kmalloc(gfp_t gfp_mask, void *pool_data)
{
    return kmalloc((size_t)pool_data, gfp_mask);
}
EXPORT_SYMBOL(mempool_kmalloc);

extern "C" void mempool_kfree(void *element, void *pool_data)
{
    kfree(element);
}
EXPORT_SYMBOL(mempool_kfree);

extern "C" void *mempool_alloc_pages(gfp_t gfp_mask, void *pool_data)
{
    return alloc_pages(gfp_mask, (unsigned int)(long)pool_data);
}
EXPORT_SYMBOL(mempool_alloc_pages);

extern "C" void mempool_free_pages(void *element, void *pool_data)
{
    __free_pages((struct page *)element, (unsigned int)(long)pool_data);
}
EXPORT_SYMBOL(mempool_free_pages);
