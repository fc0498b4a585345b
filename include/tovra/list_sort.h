#pragma once
#include <tovra/types.h>

extern "C" {
// Stable merge sort of a list, ascending by cmp; allocates nothing. cmp may
// also be called with both arguments the same element, which it may use to
// yield the processor on long lists.
void list_sort(void *priv, struct list_head *head,
               int (*cmp)(void *priv, struct list_head *a, struct list_head *b));
}
