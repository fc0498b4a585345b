// Atomic mappings of high pages.
#include <tovra/kernel.h>
#include <tovra/gfp.h>
#include <tovra/mm.h>
#include <tovra/highmem.h>
#include <tovra/kbench.h>

KBENCH(kmap_atomic_high_page)
{
    static struct page *page;
    if (!page)
        page = alloc_pages(GFP_HIGHUSER, 0);
    for (unsigned long i = 0; i < n; i++) {
        void *p = kmap_atomic(page);
        barrier();
        kunmap_atomic(p);
    }
}
