// The hibernation image's preallocation over page counts. The copies are
// preallocated before the devices are frozen: first all memory but the
// largest image allowed, which makes the memory manager drop what it can,
// then more down to the size wanted, and finally what the image turned out
// not to need is given back.
#include "prealloc.h"
#include <tovra/errno.h>

namespace {

unsigned long pages_up(unsigned long bytes)
{
    // Rounded up without overflow for any byte count user space may write.
    return bytes / 4096 + (bytes % 4096 != 0);
}

struct preallocation {
    const struct hib_prealloc_ops *ops;
    unsigned long alloc_normal = 0, alloc_highmem = 0;

    unsigned long preallocate_image_memory(unsigned long nr_pages, unsigned long avail_normal)
    {
        unsigned long room = avail_normal > alloc_normal ? avail_normal - alloc_normal : 0;
        if (nr_pages > room)
            nr_pages = room;
        if (!nr_pages)
            return 0;
        unsigned long got = ops->alloc_normal(ops->ctx, nr_pages);
        alloc_normal += got;
        return got;
    }

    unsigned long preallocate_image_highmem(unsigned long nr_pages)
    {
        if (!nr_pages)
            return 0;
        unsigned long got = ops->alloc_highmem(ops->ctx, nr_pages);
        alloc_highmem += got;
        return got;
    }

    // High memory's share of nr_pages; the product exceeds 32 bits on large machines.
    unsigned long preallocate_highmem_fraction(unsigned long nr_pages, unsigned long highmem,
                                               unsigned long total)
    {
        u64 share = total ? (u64)nr_pages * highmem / total : 0;
        return preallocate_image_highmem((unsigned long)share);
    }

    // The copies beyond what the saveable pages, counted now, need. A
    // high-memory page without a high-memory copy takes a normal one.
    unsigned long free_unnecessary_pages()
    {
        unsigned long save_n, save_h;
        ops->count_saveable(ops->ctx, &save_n, &save_h);
        unsigned long to_free_normal = 0, to_free_highmem = 0, save = save_n;
        if (alloc_normal >= save) {
            to_free_normal = alloc_normal - save;
            save = 0;
        } else {
            save -= alloc_normal;
        }
        save += save_h;
        if (alloc_highmem >= save) {
            to_free_highmem = alloc_highmem - save;
        } else {
            save -= alloc_highmem;
            to_free_normal = to_free_normal > save ? to_free_normal - save : 0;
        }
        if (to_free_normal || to_free_highmem)
            ops->release(ops->ctx, to_free_normal, to_free_highmem);
        alloc_normal -= to_free_normal;
        alloc_highmem -= to_free_highmem;
        return to_free_normal + to_free_highmem;
    }
};

} // namespace

extern "C" struct hib_prealloc_result hib_preallocate(const struct hib_prealloc_counts *c,
                                                      const struct hib_prealloc_ops *ops)
{
    preallocation p{ ops };
    struct hib_prealloc_result r = {};
    unsigned long saveable = c->saveable_normal + c->saveable_highmem;
    unsigned long count = c->saveable_normal + c->free_normal;
    unsigned long highmem = c->saveable_highmem + c->free_highmem;
    unsigned long avail_normal = count;
    count += highmem;
    count = count > c->totalreserve ? count - c->totalreserve : 0;

    // Half of what is left after the metadata and the I/O reserve: the image
    // and its copies both have to fit.
    s64 max = ((s64)count - (s64)(c->meta + HIB_PAGES_FOR_IO)) / 2 -
              2 * (s64)pages_up(c->reserved_size);
    if (max <= 0) {
        r.error = -ENOMEM;
        return r;
    }
    unsigned long max_size = (unsigned long)max;
    unsigned long size = pages_up(c->image_size);
    if (size > max_size)
        size = max_size;

    if (size >= saveable) {
        // Everything fits: a copy for each saveable page.
        unsigned long pages = p.preallocate_image_highmem(c->saveable_highmem);
        p.preallocate_image_memory(saveable - pages, avail_normal);
    } else {
        unsigned long pages = ops->minimum_image_size(ops->ctx, saveable);
        // What must stay in the image cannot hold copies.
        avail_normal = avail_normal > pages ? avail_normal - pages : 0;
        if (size < pages)
            size = pages < max_size ? pages : max_size;
        ops->reclaim(ops->ctx, saveable - size);

        unsigned long pages_highmem = p.preallocate_image_highmem(highmem / 2);
        unsigned long alloc = count - max_size;
        alloc = alloc > pages_highmem ? alloc - pages_highmem : 0;
        pages = p.preallocate_image_memory(alloc, avail_normal);
        if (pages < alloc) {
            // Normal memory ran short: high memory has to make it up.
            alloc -= pages;
            pages += pages_highmem;
            pages_highmem = p.preallocate_image_highmem(alloc);
            if (pages_highmem < alloc) {
                r.error = -ENOMEM;
                r.alloc_normal = p.alloc_normal;
                r.alloc_highmem = p.alloc_highmem;
                return r;
            }
            pages += pages_highmem;
            alloc = count > pages + size ? count - pages - size : 0;
            p.preallocate_image_highmem(alloc);
        } else {
            // From the largest image down to the size wanted, high memory
            // taking its share.
            alloc = max_size - size;
            unsigned long high = p.preallocate_highmem_fraction(alloc, highmem, count);
            alloc -= high;
            unsigned long normal = p.preallocate_image_memory(alloc, avail_normal);
            p.preallocate_image_highmem(alloc - normal);
        }
        p.free_unnecessary_pages();
    }
    r.alloc_normal = p.alloc_normal;
    r.alloc_highmem = p.alloc_highmem;
    r.size = size;
    return r;
}
