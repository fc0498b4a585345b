// Bucket arrays of the policy and state tables: a page or less from the
// general allocator, more from virtually contiguous memory or whole pages.
#include <tovra/net/xfrm.h>
#include <tovra/slab.h>
#include <tovra/vmalloc.h>
#include <tovra/gfp.h>
#include <tovra/mm.h>

extern "C" int hashdist;

extern "C" struct hlist_head *xfrm_hash_alloc(unsigned int sz)
{
    if (sz <= PAGE_SIZE)
        return (struct hlist_head *)kzalloc(sz, GFP_KERNEL);
    if (hashdist)
        return (struct hlist_head *)vzalloc(sz);
    return (struct hlist_head *)__get_free_pages(GFP_KERNEL | __GFP_NOWARN | __GFP_ZERO,
                                                 get_order(sz));
}

extern "C" void xfrm_hash_free(struct hlist_head *n, unsigned int sz)
{
    if (sz <= PAGE_SIZE)
        kfree(n);
    else if (hashdist)
        vfree(n);
    else
        free_pages((unsigned long)n, get_order(sz));
}
