#pragma once
// Sparse bit sets of 192-bit nodes: category, role and type sets, the
// capability and permissive maps, and their encoding in the policy image.
#include <tovra/types.h>

#define EBITMAP_UNIT_NUMS 6
#define EBITMAP_UNIT_SIZE 32
#define EBITMAP_SIZE (EBITMAP_UNIT_NUMS * EBITMAP_UNIT_SIZE)

struct policy_file;

extern "C" {
struct ebitmap_node {
    struct ebitmap_node *next;
    u32 maps[EBITMAP_UNIT_NUMS];
    u32 startbit;
};

struct ebitmap {
    struct ebitmap_node *node;
    u32 highbit;
};

int ebitmap_cmp(const struct ebitmap *e1, const struct ebitmap *e2);
int ebitmap_cpy(struct ebitmap *dst, const struct ebitmap *src);
int ebitmap_contains(const struct ebitmap *e1, const struct ebitmap *e2, u32 last_e2bit);
int ebitmap_get_bit(const struct ebitmap *e, unsigned long bit);
int ebitmap_set_bit(struct ebitmap *e, unsigned long bit, int value);
void ebitmap_destroy(struct ebitmap *e);
int ebitmap_read(struct ebitmap *e, struct policy_file *fp);
int ebitmap_write(const struct ebitmap *e, struct policy_file *fp);
}

static inline void ebitmap_init(struct ebitmap *e) { e->node = nullptr; e->highbit = 0; }

// Calls f(bit) for every set bit in ascending order; a nonzero result
// stops the walk and is returned.
template <typename F>
int ebitmap_for_each(const struct ebitmap *e, F f)
{
    for (const ebitmap_node *n = e->node; n; n = n->next)
        for (u32 w = 0; w < EBITMAP_UNIT_NUMS; w++) {
            u32 m = n->maps[w];
            while (m) {
                u32 b = (u32)__builtin_ctz(m);
                m &= m - 1;
                if (int r = f(n->startbit + w * EBITMAP_UNIT_SIZE + b))
                    return r;
            }
        }
    return 0;
}
