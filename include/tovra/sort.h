#pragma once
#include <tovra/types.h>

extern "C" {
// In-place heap sort, ascending by cmp_func; not stable, no allocation, at most
// n log n comparisons. A NULL swap_func exchanges 4-byte words for size 4 and
// bytes otherwise.
void sort(void *base, size_t num, size_t size, int (*cmp_func)(const void *a, const void *b),
          void (*swap_func)(void *a, void *b, int size));
void u32_swap(void *a, void *b, int size);
void generic_swap(void *a, void *b, int size);
}
