/*
 * Wraps a bitmap in a struct so that a whole node set can be assigned or passed by reference. Set
 * algebra, comparison and text conversion go to the bitmap helpers, with MAX_NUMNODES as the
 * length in bits. Walks rest on next_node, which first_node starts at -1 and for_each_node_mask
 * repeats until it returns MAX_NUMNODES. The node_states array holds one such mask per state.
 */
#pragma once
// Memory-node masks. This build has one node (MAX_NUMNODES is 1), so a mask
// is one word with at most bit 0 set; the helpers keep callers independent
// of that.
#include <tovra/types.h>
#include <tovra/bitops.h>
#include <tovra/bitmap.h>

#ifndef MAX_NUMNODES
#define MAX_NUMNODES        1
#endif

typedef struct {
    DECLARE_BITMAP(bits, MAX_NUMNODES);
} nodemask_t;
// Holds for 1 to 32 nodes where a long is 32 bits; a 33rd node would need a second word and stop
// the build here.
static_assert(sizeof(nodemask_t) == 4);

#define NODE_MASK_NONE      ((nodemask_t){ { 0UL } })
#define NODE_MASK_ALL       ((nodemask_t){ { BITMAP_LAST_WORD_MASK(MAX_NUMNODES) } })

// The range test comes first, so -1 or MAX_NUMNODES yields false without touching the bitmap.
static inline bool node_isset(int node, const nodemask_t &m)
{
    return node >= 0 && node < MAX_NUMNODES && test_bit(node, m.bits);
}
// Unlike node_isset, this has no range test: node must already be below MAX_NUMNODES and not
// negative.
static inline void node_set(int node, nodemask_t &m) { __set_bit(node, m.bits); }
static inline void node_clear(int node, nodemask_t &m) { __clear_bit(node, m.bits); }
static inline void nodes_clear(nodemask_t &m) { m = NODE_MASK_NONE; }
static inline void nodes_setall(nodemask_t &m) { m = NODE_MASK_ALL; }
static inline void nodes_and(nodemask_t &d, const nodemask_t &a, const nodemask_t &b)
{
    __bitmap_and(d.bits, a.bits, b.bits, MAX_NUMNODES);
}
static inline void nodes_or(nodemask_t &d, const nodemask_t &a, const nodemask_t &b)
{
    __bitmap_or(d.bits, a.bits, b.bits, MAX_NUMNODES);
}
// Keeps the nodes of a that are not in b.
static inline void nodes_andnot(nodemask_t &d, const nodemask_t &a, const nodemask_t &b)
{
    __bitmap_andnot(d.bits, a.bits, b.bits, MAX_NUMNODES);
}
static inline bool nodes_equal(const nodemask_t &a, const nodemask_t &b)
{
    return __bitmap_equal(a.bits, b.bits, MAX_NUMNODES);
}
static inline bool nodes_intersects(const nodemask_t &a, const nodemask_t &b)
{
    return __bitmap_intersects(a.bits, b.bits, MAX_NUMNODES);
}
// True when b holds every node of a, so an empty a always passes.
static inline bool nodes_subset(const nodemask_t &a, const nodemask_t &b)
{
    return __bitmap_subset(a.bits, b.bits, MAX_NUMNODES);
}
static inline bool nodes_empty(const nodemask_t &m) { return __bitmap_empty(m.bits, MAX_NUMNODES); }
static inline int nodes_weight(const nodemask_t &m) { return __bitmap_weight(m.bits, MAX_NUMNODES); }
// MAX_NUMNODES when there is none.
static inline int next_node(int n, const nodemask_t &m)
{
    // With node 0 set, n = -1 finds 0; n = 0 starts at 1, skips the loop and returns 1, the end
    // mark.
    for (int i = n + 1; i < MAX_NUMNODES; i++)
        if (test_bit(i, m.bits))
            return i;
    return MAX_NUMNODES;
}
static inline int first_node(const nodemask_t &m) { return next_node(-1, m); }
// The mask expression is evaluated again at each step.
#define for_each_node_mask(node, mask) \
    for ((node) = first_node(mask); (node) < MAX_NUMNODES; (node) = next_node((node), (mask)))

// Text forms, as for CPU masks: the list form ("0-1,3") and hexadecimal.
static inline int nodelist_parse(const char *buf, nodemask_t &m)
{
    return bitmap_parselist(buf, m.bits, MAX_NUMNODES);
}
static inline int nodelist_scnprintf(char *buf, int len, const nodemask_t &m)
{
    // A negative len would become a huge unsigned size.
    return bitmap_scnlistprintf(buf, (unsigned int)len, m.bits, MAX_NUMNODES);
}
static inline int nodemask_scnprintf(char *buf, int len, const nodemask_t &m)
{
    return bitmap_scnprintf(buf, (unsigned int)len, m.bits, MAX_NUMNODES);
}

// The values index node_states, so NR_NODE_STATES must stay last to size it.
enum node_states {
    N_POSSIBLE,
    N_ONLINE,
    N_NORMAL_MEMORY,
    N_HIGH_MEMORY,
    N_MEMORY,
    N_CPU,
    NR_NODE_STATES
};

extern "C" {
// The nodes in each state; fixed at start-up (no memory hot-plug of nodes).
extern nodemask_t node_states[NR_NODE_STATES];
}
