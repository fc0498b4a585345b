// Flexible arrays: element n lives in part n / elems_per_part, found with a
// precomputed reciprocal instead of a division.
#include <tovra/flex_array.h>
#include <tovra/kernel.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/export.h>

namespace {

// Selects the layout, and all accesses must agree on it. Size and total stay fixed after
// flex_array_alloc, so the answer does too: 4-byte elements fit at 1000 (4000 bytes) but not at
// 5000 (20000 bytes).
bool elements_fit_in_base(const struct flex_array *fa)
{
    return fa->element_size * fa->total_nr_elements <= FLEX_ARRAY_BASE_BYTES_LEFT;
}

// In this layout parts[] holds element bytes, so it must not be read as pointers.
struct flex_array_part *base_part(struct flex_array *fa)
{
    return (struct flex_array_part *)&fa->parts[0];
}

// Needs a nonzero elems_per_part, as reciprocal_elems is not set otherwise; callers rule that case
// out first with the size or base test.
unsigned int fa_element_to_part_nr(const struct flex_array *fa, unsigned int element_nr)
{
    return reciprocal_divide(element_nr, fa->reciprocal_elems);
}

// Gives a byte offset: 4-byte element 1500 in part 1 is at (1500 - 1024) * 4 = 1904.
unsigned int index_inside_part(const struct flex_array *fa, unsigned int element_nr,
                               unsigned int part_nr)
{
    unsigned int part_offset = element_nr - part_nr * fa->elems_per_part;
    return part_offset * fa->element_size;
}

// Takes no lock, so callers that may fill the same empty slot at once must serialise. An existing
// part is returned untouched, whatever the flags.
struct flex_array_part *fa_get_part(struct flex_array *fa, unsigned int part_nr, gfp_t flags)
{
    struct flex_array_part *part = fa->parts[part_nr];
    if (!part) {
        part = (struct flex_array_part *)kmalloc(sizeof(*part), flags);
        if (!part)
            return nullptr;
        // Poison marks unused slots for flex_array_shrink; with __GFP_ZERO the fill would
        // overwrite the zeros the caller asked for.
        if (!(flags & __GFP_ZERO))
            memset(part, FLEX_ARRAY_FREE, sizeof(*part));
        fa->parts[part_nr] = part;
    }
    return part;
}

// The element's address, or NULL when its part does not exist.
char *element_addr(struct flex_array *fa, unsigned int element_nr)
{
    if (elements_fit_in_base(fa))
        return base_part(fa)->elements + element_nr * fa->element_size;
    unsigned int part_nr = fa_element_to_part_nr(fa, element_nr);
    struct flex_array_part *part = fa->parts[part_nr];
    if (!part)
        return nullptr;
    return part->elements + index_inside_part(fa, element_nr, part_nr);
}

// Scans the whole part, including tail bytes too few for another element; those keep the poison of
// the initial fill.
bool part_is_free(const struct flex_array_part *part)
{
    for (char c : part->elements)
        if ((unsigned char)c != FLEX_ARRAY_FREE)
            return false;
    return true;
}

} // namespace

// Element size 0 is accepted and stores nothing.
extern "C" struct flex_array *flex_array_alloc(int element_size, unsigned int total, gfp_t flags)
{
    if (element_size < 0)
        return nullptr;
    // Stays 0 for an element larger than a part, which makes max_size 0, so such an array is
    // accepted only with a total of 0.
    int elems_per_part = 0;
    if (element_size) {
        if (element_size <= FLEX_ARRAY_PART_SIZE)
            elems_per_part = FLEX_ARRAY_ELEMENTS_PER_PART(element_size);
        unsigned int max_size = FLEX_ARRAY_NR_BASE_PTRS * elems_per_part;
        if (total > max_size)
            return nullptr;
    } else if (total > (unsigned int)INT_MAX) {
        return nullptr;
    }

    // Zeroed whatever the caller's flags, because a null part pointer means the part is not
    // allocated.
    auto *fa = (struct flex_array *)kzalloc(sizeof(struct flex_array), flags | __GFP_ZERO);
    if (!fa)
        return nullptr;
    fa->element_size = element_size;
    fa->elems_per_part = elems_per_part;
    if (elems_per_part)
        fa->reciprocal_elems = reciprocal_value(elems_per_part);
    fa->total_nr_elements = total;
    // Only the base layout is poisoned; in the other one this would overwrite the null part
    // pointers.
    if (elements_fit_in_base(fa) && !(flags & __GFP_ZERO))
        memset(fa->parts, FLEX_ARRAY_FREE, FLEX_ARRAY_BASE_BYTES_LEFT);
    return fa;
}
EXPORT_SYMBOL(flex_array_alloc);

extern "C" void flex_array_free_parts(struct flex_array *fa)
{
    if (elements_fit_in_base(fa))
        return;
    // Clearing each pointer lets a later put allocate again and keeps flex_array_free from freeing
    // a part twice.
    for (auto &part : fa->parts) {
        kfree(part);
        part = nullptr;
    }
}
EXPORT_SYMBOL(flex_array_free_parts);

extern "C" void flex_array_free(struct flex_array *fa)
{
    flex_array_free_parts(fa);
    kfree(fa);
}
EXPORT_SYMBOL(flex_array_free);

extern "C" int flex_array_put(struct flex_array *fa, unsigned int element_nr, void *src,
                              gfp_t flags)
{
    if (element_nr >= (unsigned int)fa->total_nr_elements)
        return -ENOSPC;
    if (!fa->element_size)
        return 0;
    // Once this passes, element_addr() below cannot return null. The flags matter only if the
    // element's part does not exist yet.
    if (!elements_fit_in_base(fa) && !fa_get_part(fa, fa_element_to_part_nr(fa, element_nr), flags))
        return -ENOMEM;
    memcpy(element_addr(fa, element_nr), src, fa->element_size);
    return 0;
}
EXPORT_SYMBOL(flex_array_put);

extern "C" int flex_array_clear(struct flex_array *fa, unsigned int element_nr)
{
    if (element_nr >= (unsigned int)fa->total_nr_elements)
        return -ENOSPC;
    if (!fa->element_size)
        return 0;
    char *dst = element_addr(fa, element_nr);
    if (!dst)
        return -EINVAL;
    memset(dst, FLEX_ARRAY_FREE, fa->element_size);
    return 0;
}
EXPORT_SYMBOL(flex_array_clear);

extern "C" int flex_array_prealloc(struct flex_array *fa, unsigned int start,
                                   unsigned int nr_elements, gfp_t flags)
{
    // Lets an empty request succeed even on an array with a total of 0, where the next check would
    // fail.
    if (!start && !nr_elements)
        return 0;
    unsigned int total = fa->total_nr_elements;
    if (start >= total)
        return -ENOSPC;
    if (!nr_elements)
        return 0;
    // Compared by subtraction because start + nr_elements can wrap: 10 + 0xfffffff8 is 2 in 32
    // bits.
    if (nr_elements > total - start)
        return -ENOSPC;
    if (!fa->element_size || elements_fit_in_base(fa))
        return 0;

    unsigned int end = start + nr_elements - 1;
    unsigned int start_part = fa_element_to_part_nr(fa, start);
    unsigned int end_part = fa_element_to_part_nr(fa, end);
    // On failure, parts already allocated stay in place for later use.
    for (unsigned int part_nr = start_part; part_nr <= end_part; part_nr++)
        if (!fa_get_part(fa, part_nr, flags))
            return -ENOMEM;
    return 0;
}
EXPORT_SYMBOL(flex_array_prealloc);

extern "C" void *flex_array_get(struct flex_array *fa, unsigned int element_nr)
{
    if (!fa->element_size || element_nr >= (unsigned int)fa->total_nr_elements)
        return nullptr;
    return element_addr(fa, element_nr);
}
EXPORT_SYMBOL(flex_array_get);

// Null can mean a missing part or a bad index. A slot never put, in a part that exists, yields its
// fill bytes as a pointer.
extern "C" void *flex_array_get_ptr(struct flex_array *fa, unsigned int element_nr)
{
    void **p = (void **)flex_array_get(fa, element_nr);
    return p ? *p : nullptr;
}
EXPORT_SYMBOL(flex_array_get_ptr);

extern "C" int flex_array_shrink(struct flex_array *fa)
{
    if (elements_fit_in_base(fa))
        return 0;
    int freed = 0;
    for (auto &part : fa->parts) {
        if (part && part_is_free(part)) {
            kfree(part);
            part = nullptr;
            freed++;
        }
    }
    return freed;
}
EXPORT_SYMBOL(flex_array_shrink);
