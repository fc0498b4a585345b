// Atomic mappings of high pages.
#include <tovra/kernel.h>
#include <tovra/gfp.h>
#include <tovra/mm.h>
#include <tovra/highmem.h>
#include <tovra/list.h>
#include <tovra/kbench.h>

KBENCH(kmap_atomic_high_page)
{
    static struct page *page;
    // The zones take turns at serving high-memory requests: ask until a
    // high page comes, and give back the low ones.
    LIST_HEAD(low);
    while (!page) {
        struct page *p = alloc_pages(GFP_HIGHUSER, 0);
        if (!p)
            break;
        if (PageHighMem(p))
            page = p;
        else
            list_add(&p->lru, &low);
    }
    while (!list_empty(&low)) {
        struct page *p = list_first_entry(&low, struct page, lru);
        list_del(&p->lru);
        __free_pages(p, 0);
    }
    if (!page)
        return;
    for (unsigned long i = 0; i < n; i++) {
        void *p = kmap_atomic(page);
        barrier();
        kunmap_atomic(p);
    }
}
