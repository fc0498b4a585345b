#pragma once
// Security contexts and the SID table that interns them.
#include <tovra/spinlock.h>
#include "ebitmap.h"

#define SIDTAB_SIZE 128
#define SIDTAB_HASH(sid) ((sid) & (SIDTAB_SIZE - 1))

extern "C" {
struct mls_level {
    u32 sens;
    struct ebitmap cat;
};

struct mls_range {
    struct mls_level level[2];   // low, high
};

// Mapped (str null) or unmapped (str holds the text, numeric fields 0).
struct context {
    u32 user;
    u32 role;
    u32 type;
    u32 len;
    struct mls_range range;
    char *str;
};

struct sidtab_node {
    u32 sid;
    struct context context;
    struct sidtab_node *next;
};

#define SIDTAB_CACHE_LEN 3

struct sidtab {
    struct sidtab_node **htable;
    u32 nel;
    u32 next_sid;
    u8 shutdown;
    struct sidtab_node *cache[SIDTAB_CACHE_LEN];
    spinlock_t lock;   // allocation of new SIDs, shutdown, set
};

int sidtab_init(struct sidtab *s);
int sidtab_insert(struct sidtab *s, u32 sid, struct context *context);
struct context *sidtab_search(struct sidtab *s, u32 sid);
struct context *sidtab_search_force(struct sidtab *s, u32 sid);
int sidtab_map(struct sidtab *s, int (*apply)(u32 sid, struct context *context, void *args), void *args);
int sidtab_context_to_sid(struct sidtab *s, struct context *context, u32 *out_sid);
void sidtab_shutdown(struct sidtab *s);
void sidtab_set(struct sidtab *dst, struct sidtab *src);
void sidtab_destroy(struct sidtab *s);
void sidtab_hash_eval(struct sidtab *s, const char *tag);
}

// Test pause point: an intern has begun.
extern void (*sidtab_context_to_sid_hook)(struct sidtab *s);
// Reopens a table that a failed reload shut down.
void sidtab_reopen(struct sidtab *s);

static inline void mls_level_init(struct mls_level *l) { l->sens = 0; ebitmap_init(&l->cat); }
static inline void mls_level_destroy(struct mls_level *l) { ebitmap_destroy(&l->cat); l->sens = 0; }
static inline int mls_level_eq(const struct mls_level *a, const struct mls_level *b)
{
    return a->sens == b->sens && ebitmap_cmp(&a->cat, &b->cat);
}
static inline int mls_level_dom(const struct mls_level *a, const struct mls_level *b)
{
    return a->sens >= b->sens && ebitmap_contains(&a->cat, &b->cat, 0);
}
static inline int mls_level_cpy(struct mls_level *dst, const struct mls_level *src)
{
    dst->sens = src->sens;
    return ebitmap_cpy(&dst->cat, &src->cat);
}

static inline void context_init(struct context *c) { __builtin_memset(c, 0, sizeof(*c)); }
void context_destroy(struct context *c);
int context_cpy(struct context *dst, const struct context *src);
int context_cmp(const struct context *a, const struct context *b);
int mls_range_cpy(struct mls_range *dst, const struct mls_range *src);
