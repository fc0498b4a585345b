// Binary search of an ascending array.
#include <tovra/bsearch.h>
#include <tovra/export.h>

extern "C" void *bsearch(const void *key, const void *base, size_t num, size_t size,
                         int (*cmp)(const void *key, const void *elt))
{
    size_t start = 0, end = num;
    while (start < end) {
        // Halving the distance avoids the overflow that start + end could have. The candidates are
        // [start, end), and mid leaves them at each step, so the loop ends. Among equal elements,
        // whichever is hit first is returned.
        size_t mid = start + (end - start) / 2;
        const char *elt = (const char *)base + mid * size;
        int result = cmp(key, elt);
        if (result < 0)
            end = mid;
        else if (result > 0)
            start = mid + 1;
        else
            return (void *)elt;
    }
    return nullptr;
}
EXPORT_SYMBOL(bsearch);
