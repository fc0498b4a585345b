// DMA pools: small blocks of coherent memory carved from whole coherent
// chunks (see include/tovra/dmapool.h). A device with pools shows them in
// its "pools" file.
//
// The file's creation and removal are ordered by a mutex outside pools_lock,
// which the file's reader holds. Destroying a pool with blocks in use
// reports the chunk and leaves its memory to the device, which may still
// write there.
#include <tovra/dmapool.h>
#include <tovra/dma-mapping.h>
#include <tovra/device.h>
#include <tovra/devres.h>
#include <tovra/kernel.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/printk.h>
#include <tovra/export.h>

extern "C" {
DEFINE_MUTEX(pools_lock);
}

namespace {

// Orders the creation and removal of the "pools" file with the first and
// last pool of a device; held outside pools_lock, which the file's reader
// takes, so that removing the file never waits on a reader that waits on us.
DEFINE_MUTEX(pools_reg_lock);

struct dma_page *pool_alloc_page(struct dma_pool *pool, gfp_t mem_flags)
{
    auto *page = (struct dma_page *)kmalloc(sizeof(struct dma_page), mem_flags);
    if (!page)
        return nullptr;
    page->vaddr = dma_alloc_coherent(pool->dev, pool->allocation, &page->dma, mem_flags);
    if (!page->vaddr) {
        kfree(page);
        return nullptr;
    }
    dmapool::carve(page->vaddr, { pool->size, pool->allocation, pool->boundary });
    page->in_use = 0;
    page->offset = 0;
    return page;
}

void pool_free_page(struct dma_pool *pool, struct dma_page *page)
{
    dma_free_coherent(pool->dev, pool->allocation, page->vaddr, page->dma);
    list_del(&page->page_list);
    kfree(page);
}

// Called with pool->lock held.
struct dma_page *pool_find_page_locked(struct dma_pool *pool, dma_addr_t dma)
{
    struct dma_page *page;
    list_for_each_entry(page, &pool->page_list, page_list) {
        if (dma >= page->dma && dma < page->dma + pool->allocation)
            return page;
    }
    return nullptr;
}

// A report about the pool, through its device when it has one.
#define pool_err(pool, fmt, ...)                                \
    do {                                                        \
        if ((pool)->dev)                                        \
            dev_err((pool)->dev, fmt, ##__VA_ARGS__);           \
        else                                                    \
            printk(KERN_ERR fmt, ##__VA_ARGS__);                \
    } while (0)

} // namespace

extern "C" {

static ssize_t show_pools(struct device *dev, struct device_attribute *attr, char *buf)
{
    size_t size = PAGE_SIZE;
    char *next = buf;
    int temp = scnprintf(next, size, "poolinfo - 0.1\n");
    size -= temp;
    next += temp;

    mutex_guard g(&pools_lock);
    struct dma_pool *pool;
    list_for_each_entry(pool, &dev->dma_pools, pools) {
        unsigned int pages = 0, blocks = 0;
        {
            spin_guard pg(&pool->lock);
            struct dma_page *page;
            list_for_each_entry(page, &pool->page_list, page_list) {
                pages++;
                blocks += page->in_use;
            }
        }
        temp = scnprintf(next, size, "%-16s %4u %4zu %4zu %2u\n", pool->name, blocks,
                         pages * (pool->allocation / pool->size), pool->size, pages);
        size -= temp;
        next += temp;
    }
    return (ssize_t)(PAGE_SIZE - size);
}
static DEVICE_ATTR(pools, 0444, show_pools, nullptr);

struct dma_pool *dma_pool_create(const char *name, struct device *dev, size_t size, size_t align,
                                 size_t boundary)
{
    dmapool::shape shape;
    if (!dmapool::make_shape(size, align, boundary, &shape))
        return nullptr;
    auto *pool = (struct dma_pool *)kzalloc(sizeof(struct dma_pool), GFP_KERNEL);
    if (!pool)
        return nullptr;
    strlcpy(pool->name, name, sizeof(pool->name));
    pool->dev = dev;
    INIT_LIST_HEAD(&pool->page_list);
    spin_lock_init(&pool->lock);
    pool->size = shape.size;
    pool->boundary = shape.boundary;
    pool->allocation = shape.allocation;
    INIT_LIST_HEAD(&pool->pools);
    if (!dev)
        return pool;

    mutex_guard reg(&pools_reg_lock);
    bool first;
    {
        mutex_guard g(&pools_lock);
        first = list_empty(&dev->dma_pools);
    }
    if (first && device_create_file(dev, &dev_attr_pools)) {
        kfree(pool);
        return nullptr;
    }
    mutex_guard g(&pools_lock);
    list_add(&pool->pools, &dev->dma_pools);
    return pool;
}
EXPORT_SYMBOL(dma_pool_create);

// Chunks with blocks still in use are reported and their memory is left
// alone: the device may still write there.
void dma_pool_destroy(struct dma_pool *pool)
{
    if (!pool)
        return;
    if (pool->dev) {
        mutex_guard reg(&pools_reg_lock);
        bool last;
        {
            mutex_guard g(&pools_lock);
            list_del(&pool->pools);
            last = list_empty(&pool->dev->dma_pools);
        }
        if (last)
            device_remove_file(pool->dev, &dev_attr_pools);
    }
    while (!list_empty(&pool->page_list)) {
        auto *page = list_entry(pool->page_list.next, struct dma_page, page_list);
        if (page->in_use) {
            pool_err(pool, "dma_pool_destroy %s, %p busy\n", pool->name, page->vaddr);
            list_del(&page->page_list);
            kfree(page);
        } else {
            pool_free_page(pool, page);
        }
    }
    kfree(pool);
}
EXPORT_SYMBOL(dma_pool_destroy);

void *dma_pool_alloc(struct dma_pool *pool, gfp_t mem_flags, dma_addr_t *handle)
{
    struct dma_page *page;
    spin_lock(&pool->lock);
    list_for_each_entry(page, &pool->page_list, page_list) {
        if (page->offset < pool->allocation)
            goto ready;
    }
    spin_unlock(&pool->lock);
    // Chunks are made without the lock: two tasks may each add one.
    page = pool_alloc_page(pool, mem_flags);
    if (!page)
        return nullptr;
    spin_lock(&pool->lock);
    list_add(&page->page_list, &pool->page_list);
ready:
    page->in_use++;
    unsigned int offset = page->offset;
    u32 next;
    memcpy(&next, (char *)page->vaddr + offset, sizeof(next));
    page->offset = next;
    spin_unlock(&pool->lock);
    *handle = page->dma + offset;
    return (char *)page->vaddr + offset;
}
EXPORT_SYMBOL(dma_pool_alloc);

void dma_pool_free(struct dma_pool *pool, void *vaddr, dma_addr_t dma)
{
    {
        spin_guard g(&pool->lock);
        struct dma_page *page = pool_find_page_locked(pool, dma);
        if (page) {
            unsigned int offset = (unsigned int)((char *)vaddr - (char *)page->vaddr);
            page->in_use--;
            u32 link = page->offset;
            memcpy(vaddr, &link, sizeof(link));
            page->offset = offset;
            return;
        }
    }
    pool_err(pool, "dma_pool_free %s, %p/%lx (bad dma)\n", pool->name, vaddr,
             (unsigned long)dma);
}
EXPORT_SYMBOL(dma_pool_free);

// ---- managed pools ----

void dmam_pool_release(struct device *dev, void *res)
{
    dma_pool_destroy(*(struct dma_pool **)res);
}

int dmam_pool_match(struct device *dev, void *res, void *match_data)
{
    return *(struct dma_pool **)res == match_data;
}

struct dma_pool *dmam_pool_create(const char *name, struct device *dev, size_t size,
                                  size_t align, size_t allocation)
{
    auto **ptr = (struct dma_pool **)devres_alloc(dmam_pool_release, sizeof(struct dma_pool *),
                                                  GFP_KERNEL);
    if (!ptr)
        return nullptr;
    struct dma_pool *pool = dma_pool_create(name, dev, size, align, allocation);
    if (!pool) {
        devres_free(ptr);
        return nullptr;
    }
    *ptr = pool;
    devres_add(dev, ptr);
    return pool;
}
EXPORT_SYMBOL(dmam_pool_create);

void dmam_pool_destroy(struct dma_pool *pool)
{
    WARN_ON(devres_destroy(pool->dev, dmam_pool_release, dmam_pool_match, pool));
    dma_pool_destroy(pool);
}
EXPORT_SYMBOL(dmam_pool_destroy);

} // extern "C"
