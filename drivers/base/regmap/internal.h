#pragma once
// What the register-map core, its caches and its debugfs files share.
#include <tovra/regmap.h>
#include <tovra/pause_point.h>

struct regcache_rbtree_node {
    struct rb_node node;
    unsigned int base_reg;
    void *block;                    // blklen values spaced by the stride
    unsigned long *cache_present;   // which positions hold a value
    unsigned int blklen;
};
#ifndef TOVRA_HOST
static_assert(sizeof(struct regcache_rbtree_node) == 28);
#endif

struct regcache_rbtree_ctx {
    struct rb_root root;
    struct regcache_rbtree_node *cached_rbnode;
};

namespace regmap_internal {

// Takes the map's own lock (custom, spinlock or mutex) for a scope.
class map_lock {
public:
    explicit map_lock(struct regmap *map) : map_(map) { map_->lock(map_->lock_arg); }
    ~map_lock() { map_->unlock(map_->lock_arg); }
    map_lock(const map_lock &) = delete;
    map_lock &operator=(const map_lock &) = delete;

private:
    struct regmap *map_;
};

// Registers a tree node covers: base_reg .. this, by the stride.
inline unsigned int rbtree_top_reg(const struct regcache_rbtree_node *n, int stride)
{
    return n->base_reg + (n->blklen - 1) * (unsigned int)stride;
}

// Registers within this distance of a block join it.
inline unsigned int rbtree_merge_distance(int stride, unsigned int word_size)
{
    return (unsigned int)stride * (unsigned int)sizeof(struct regcache_rbtree_node) / word_size;
}

// Geometry of the compressed cache: eight blocks cut from the raw default
// block. A block size of 0 or one that is not a whole number of words is
// refused at set-up.
constexpr unsigned int LZO_BLOCK_NUM = 8;

constexpr unsigned int lzo_block_size(unsigned int cache_size_raw)
{
    return (cache_size_raw + LZO_BLOCK_NUM - 1) / LZO_BLOCK_NUM;
}

constexpr unsigned int lzo_block_index(unsigned int idx, unsigned int word, unsigned int blksize)
{
    return idx * word / blksize;
}

constexpr unsigned int lzo_block_pos(unsigned int idx, unsigned int word, unsigned int blksize)
{
    return idx % (blksize / word);
}

// Output room the compressor may need for len input bytes.
constexpr size_t lzo_worst_compress(size_t len)
{
    return len + len / 16 + 64 + 3;
}

// Writes a cached value back past the cache unless it is the register's
// default (map lock held): 0 or the write's error.
int sync_value(struct regmap *map, unsigned int reg, unsigned int val);

// regmap_raw_read straight from the bus, for a caller that holds the map
// lock (or owns a map nobody else sees yet).
int raw_read_bus_locked(struct regmap *map, unsigned int reg, void *val, size_t val_len);

// A read of a file in a map's debugfs directory. An open file outlives the
// directory (removing it does not wait for its readers): the read finds
// its map or range again among the maps that have a directory, and holds
// off regmap_debugfs_exit meanwhile. The file's object, then, only when
// live() is true.
class debugfs_reader {
public:
    explicit debugfs_reader(const void *obj);
    ~debugfs_reader();
    debugfs_reader(const debugfs_reader &) = delete;
    debugfs_reader &operator=(const debugfs_reader &) = delete;
    bool live() const { return live_; }

private:
    bool live_;
};

// Creates the tree cache's "rbtree" file once the map has a directory.
void rbtree_debugfs_init(struct regmap *map);

// Between a map's first look at the early queue's state and taking its
// lock, in regmap_debugfs_init and regmap_debugfs_exit.
extern pause_point_of<struct regmap *> debugfs_early_pause;
// In regcache_exit, between freeing the cache and forgetting its ops.
extern pause_point_of<struct regmap *> cache_exit_pause;

} // namespace regmap_internal
