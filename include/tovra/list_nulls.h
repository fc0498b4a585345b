#pragma once
// Hash chains whose end marker is an odd value naming the chain: a lock-free
// reader that lands on a recycled object finds out by the marker it reaches.
#include <tovra/types.h>

struct hlist_nulls_node {
    struct hlist_nulls_node *next, **pprev;
};

struct hlist_nulls_head {
    struct hlist_nulls_node *first;
};

#define INIT_HLIST_NULLS_HEAD(ptr, nulls) \
    ((ptr)->first = (struct hlist_nulls_node *)(1UL | (((long)(nulls)) << 1)))

static inline bool is_a_nulls(const struct hlist_nulls_node *ptr)
{
    return (unsigned long)ptr & 1;
}

static inline unsigned long get_nulls_value(const struct hlist_nulls_node *ptr)
{
    return (unsigned long)ptr >> 1;
}

static inline bool hlist_nulls_unhashed(const struct hlist_nulls_node *h)
{
    return !h->pprev;
}
