// Bounded pointer heap.
#include <tovra/prio_heap.h>
#include <tovra/slab.h>
#include <tovra/errno.h>
#include <tovra/export.h>

extern "C" int heap_init(struct ptr_heap *heap, size_t size, gfp_t gfp_mask,
                         int (*gt)(void *, void *))
{
    heap->ptrs = (void **)kmalloc(size, gfp_mask);
    if (!heap->ptrs)
        return -ENOMEM;
    heap->size = 0;
    heap->max = (int)(size / sizeof(void *));
    heap->gt = gt;
    return 0;
}
EXPORT_SYMBOL(heap_init);

extern "C" void heap_free(struct ptr_heap *heap)
{
    kfree(heap->ptrs);
}
EXPORT_SYMBOL(heap_free);

extern "C" void *heap_insert(struct ptr_heap *heap, void *p)
{
    void **ptrs = heap->ptrs;

    if (heap->size < heap->max) {
        int pos = heap->size++;
        while (pos > 0 && heap->gt(p, ptrs[(pos - 1) / 2])) {
            ptrs[pos] = ptrs[(pos - 1) / 2];
            pos = (pos - 1) / 2;
        }
        ptrs[pos] = p;
        return nullptr;
    }

    // A heap with no room (max 0) has no top to compare with: p is dropped.
    if (heap->size == 0 || heap->gt(p, ptrs[0]))
        return p;

    void *res = ptrs[0];
    int pos = 0;
    for (;;) {
        int left = 2 * pos + 1, right = left + 1, largest = pos;
        void *largest_ptr = p;
        if (left < heap->size && heap->gt(ptrs[left], p)) {
            largest = left;
            largest_ptr = ptrs[left];
        }
        if (right < heap->size && heap->gt(ptrs[right], largest_ptr)) {
            largest = right;
            largest_ptr = ptrs[right];
        }
        if (largest == pos)
            break;
        ptrs[pos] = largest_ptr;
        pos = largest;
    }
    ptrs[pos] = p;
    return res;
}
EXPORT_SYMBOL(heap_insert);
