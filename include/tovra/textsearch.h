#pragma once
// Registry of pattern-search algorithms, found by name and run over data
// that may arrive in blocks.
#include <tovra/types.h>
#include <tovra/gfp.h>
#include <tovra/kernel.h>
#include <tovra/slab.h>

struct module;
struct ts_config;

#define TS_AUTOLOAD   1     // load the module "ts_<name>" when not registered
#define TS_IGNORECASE 2

// Where a search resumes, and scratch space for the block supplier.
struct ts_state {
    unsigned int offset;
    char cb[40];
};

struct ts_ops {
    const char *name;
    struct ts_config *(*init)(const void *pattern, unsigned int len, gfp_t gfp, int flags);
    // Position of the match, or UINT_MAX.
    unsigned int (*find)(struct ts_config *conf, struct ts_state *state);
    void (*destroy)(struct ts_config *conf);
    void *(*get_pattern)(struct ts_config *conf);
    unsigned int (*get_pattern_len)(struct ts_config *conf);
    struct module *owner;
    struct list_head list;      // registry link, under ts_mod_lock
};

struct ts_config {
    struct ts_ops *ops;
    int flags;
    // Length of the next block at or after byte `consumed`, its address in
    // *dst; 0 at the end.
    unsigned int (*get_next_block)(unsigned int consumed, const u8 **dst, struct ts_config *conf,
                                   struct ts_state *state);
    void (*finish)(struct ts_config *conf, struct ts_state *state);
    // The algorithm's private data follows.
};

// The supplier state of a search over one contiguous buffer.
struct ts_linear_state {
    unsigned int len;
    const void *data;
};
static_assert(sizeof(struct ts_linear_state) <= sizeof(((struct ts_state *)0)->cb));

extern "C" {
int textsearch_register(struct ts_ops *ops);
int textsearch_unregister(struct ts_ops *ops);
// The configuration or an error pointer (-EINVAL for len 0, -ENOENT, or
// init's error).
struct ts_config *textsearch_prepare(const char *algo, const void *pattern, unsigned int len,
                                     gfp_t gfp, int flags);
void textsearch_destroy(struct ts_config *conf);
unsigned int textsearch_find_continuous(struct ts_config *conf, struct ts_state *state,
                                        const void *data, unsigned int len);
}

// Continues after the previous match.
static inline unsigned int textsearch_next(struct ts_config *conf, struct ts_state *state)
{
    unsigned int ret = conf->ops->find(conf, state);
    if (conf->finish)
        conf->finish(conf, state);
    return ret;
}

// Searches from the start; the caller has set get_next_block.
static inline unsigned int textsearch_find(struct ts_config *conf, struct ts_state *state)
{
    state->offset = 0;
    return textsearch_next(conf, state);
}

static inline void *textsearch_get_pattern(struct ts_config *conf)
{
    return conf->ops->get_pattern(conf);
}
static inline unsigned int textsearch_get_pattern_len(struct ts_config *conf)
{
    return conf->ops->get_pattern_len(conf);
}

// For algorithms: a zeroed configuration with `payload` private bytes.
static inline struct ts_config *alloc_ts_config(size_t payload, gfp_t gfp)
{
    if (payload > (size_t)INT_MAX)
        return (struct ts_config *)ERR_PTR(-EINVAL);
    auto *conf = (struct ts_config *)kzalloc(sizeof(struct ts_config) + payload, gfp);
    return conf ? conf : (struct ts_config *)ERR_PTR(-ENOMEM);
}
static inline void *ts_config_priv(struct ts_config *conf) { return conf + 1; }
