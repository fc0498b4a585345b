#pragma once
// Arrays of fixed-size elements kept in page-sized parts reached from one
// page-sized base, so that no allocation is ever larger than a page. Parts
// are allocated on first use or in advance. No locking: users serialise.
#include <tovra/types.h>
#include <tovra/gfp.h>
#include <tovra/reciprocal_div.h>

#define FLEX_ARRAY_PART_SIZE 4096
#define FLEX_ARRAY_BASE_SIZE 4096
#define FLEX_ARRAY_BASE_BYTES_LEFT 4076
#define FLEX_ARRAY_NR_BASE_PTRS (FLEX_ARRAY_BASE_BYTES_LEFT / sizeof(struct flex_array_part *))
#define FLEX_ARRAY_ELEMENTS_PER_PART(size) (FLEX_ARRAY_PART_SIZE / (size))
// Byte that fills memory holding no element value.
#define FLEX_ARRAY_FREE 0x6c

struct flex_array_part {
    char elements[FLEX_ARRAY_PART_SIZE];
};

struct flex_array {
    int element_size;
    int total_nr_elements;
    int elems_per_part;
    struct reciprocal_value reciprocal_elems;
    // When all elements fit in these 4076 bytes they are stored here and no
    // part pages exist.
    struct flex_array_part *parts[1019];
};
static_assert(sizeof(struct flex_array) == FLEX_ARRAY_BASE_SIZE);
static_assert(__builtin_offsetof(struct flex_array, parts) ==
              FLEX_ARRAY_BASE_SIZE - FLEX_ARRAY_BASE_BYTES_LEFT);
static_assert(FLEX_ARRAY_NR_BASE_PTRS == 1019);

extern "C" {
// NULL when total exceeds 1019 parts' worth of elements, or on failure.
struct flex_array *flex_array_alloc(int element_size, unsigned int total, gfp_t flags);
// -ENOSPC past the end, -ENOMEM, 0.
int flex_array_prealloc(struct flex_array *fa, unsigned int start, unsigned int nr_elements,
                        gfp_t flags);
void flex_array_free(struct flex_array *fa);
void flex_array_free_parts(struct flex_array *fa);
int flex_array_put(struct flex_array *fa, unsigned int element_nr, void *src, gfp_t flags);
// -ENOSPC past the end, -EINVAL when the element's part does not exist.
int flex_array_clear(struct flex_array *fa, unsigned int element_nr);
// NULL past the end, for element size 0, or when the part does not exist.
void *flex_array_get(struct flex_array *fa, unsigned int element_nr);
void *flex_array_get_ptr(struct flex_array *fa, unsigned int element_nr);
// Frees the parts that hold only poison bytes; returns how many.
int flex_array_shrink(struct flex_array *fa);
}

#define flex_array_put_ptr(fa, nr, src, gfp) flex_array_put((fa), (nr), (void *)&(src), (gfp))
