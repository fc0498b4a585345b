// Heap sort over byte offsets, so that element k's children are at
// 2k + 1 and 2k + 2 without a multiplication per step.
#include <tovra/sort.h>
#include <tovra/bug.h>
#include <tovra/export.h>

extern "C" void u32_swap(void *a, void *b, int size)
{
    u32 t = *(u32 *)a;
    *(u32 *)a = *(u32 *)b;
    *(u32 *)b = t;
}

// A word at a time where the two lie at least a word apart (the same
// exchange as byte by byte): start-up sorts tables of 8- and 12-byte rows.
extern "C" void generic_swap(void *a, void *b, int size)
{
    char *x = (char *)a, *y = (char *)b;
    size_t gap = x < y ? (size_t)(y - x) : (size_t)(x - y);
    if (size >= (int)sizeof(u32) && gap >= sizeof(u32)) {
        // A count of words, not the bytes left, steers the loop: one
        // decrement a word.
        for (unsigned int words = (unsigned int)size / sizeof(u32); words; words--) {
            u32 t;
            __builtin_memcpy(&t, x, sizeof(t));
            __builtin_memcpy(x, y, sizeof(t));
            __builtin_memcpy(y, &t, sizeof(t));
            x += sizeof(t);
            y += sizeof(t);
        }
        size &= (int)sizeof(u32) - 1;
        if (!size)
            return;
    }
    do {
        char t = *x;
        *x++ = *y;
        *y++ = t;
    } while (--size > 0);
}

namespace {

using cmp_fn = int (*)(const void *, const void *);
using swap_fn = void (*)(void *, void *, int);

// Sifts the element at byte offset r down within the first n bytes.
void sift_down(char *base, size_t r, size_t n, size_t size, cmp_fn cmp, swap_fn swap)
{
    while (r * 2 + size < n) {
        size_t c = r * 2 + size;
        if (c < n - size && cmp(base + c, base + c + size) < 0)
            c += size;
        if (cmp(base + r, base + c) >= 0)
            return;
        swap(base + r, base + c, (int)size);
        r = c;
    }
}

} // namespace

extern "C" void sort(void *base, size_t num, size_t size, int (*cmp_func)(const void *, const void *),
                     void (*swap_func)(void *, void *, int))
{
    if (num < 2 || size == 0)
        return;
    // Byte offsets up to 2 * num * size must not wrap.
    if (WARN_ON(num > (size_t)-1 / 2 / size))
        return;
    if (!swap_func)
        swap_func = size == 4 ? u32_swap : generic_swap;

    char *b = (char *)base;
    size_t n = num * size;
    for (size_t i = num / 2; i-- > 0;)
        sift_down(b, i * size, n, size, cmp_func, swap_func);
    for (size_t i = n - size; i > 0; i -= size) {
        swap_func(b, b + i, (int)size);
        sift_down(b, 0, i, size, cmp_func, swap_func);
    }
}
EXPORT_SYMBOL(sort);
