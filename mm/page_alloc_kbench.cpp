// Page allocator fast path.
#include <tovra/kernel.h>
#include <tovra/gfp.h>
#include <tovra/mm.h>
#include <tovra/kbench.h>

// Frees each single page before allocating the next, so memory held stays constant however large n
// grows.
KBENCH(alloc_pages_free_order0)
{
    for (unsigned long i = 0; i < n; i++)
        __free_pages(alloc_pages(GFP_KERNEL, 0), 0);
}
