#pragma once
// A bounded heap of caller pointers that keeps the max smallest elements
// seen (by gt), the greatest of them at ptrs[0]. The owner's lock guards it.
#include <tovra/types.h>

struct ptr_heap {
    void **ptrs;
    int max;                        // capacity in pointers
    int size;                       // pointers in use
    int (*gt)(void *a, void *b);    // non-zero when a ranks above b
};

extern "C" {
// One allocation of size bytes. 0 or -ENOMEM.
int heap_init(struct ptr_heap *heap, size_t size, gfp_t gfp_mask, int (*gt)(void *, void *));
void heap_free(struct ptr_heap *heap);
// NULL when p was added and nothing dropped; else the dropped pointer,
// which may be p itself.
void *heap_insert(struct ptr_heap *heap, void *p);
}
