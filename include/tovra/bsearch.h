#pragma once
#include <tovra/types.h>

extern "C" {
// An element of the ascending array for which cmp(key, element) is 0, or
// NULL. With duplicates, any one of them.
void *bsearch(const void *key, const void *base, size_t num, size_t size,
              int (*cmp)(const void *key, const void *elt));
}
