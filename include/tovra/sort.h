#pragma once
#include <tovra/types.h>

extern "C" {
// In-place heap sort, ascending by cmp; not stable, no allocation, at most
// n log n comparisons. A NULL swap exchanges 4-byte words for size 4 and
// bytes otherwise.
void sort(void *base, size_t num, size_t size, int (*cmp)(const void *a, const void *b),
          void (*swap)(void *a, void *b, int size));
void u32_swap(void *a, void *b, int size);
void generic_swap(void *a, void *b, int size);
}
