// The tree register cache: blocks of nearby registers in a red-black tree
// ordered by first register, so that a sync writes whole runs at once.
#include "internal.h"
#include <tovra/debugfs.h>
#include <tovra/device.h>
#include <tovra/errno.h>
#include <tovra/fs.h>
#include <tovra/kernel.h>
#include <tovra/seq_file.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/bitops.h>

using regmap_internal::map_lock;
using regmap_internal::rbtree_top_reg;

namespace {

using node_t = struct regcache_rbtree_node;

// Each block keeps one word per register and a bitmap saying which words are valid, so a lookup
// needs both a block that covers the register and a set bit. A write goes to the covering block,
// else to a near neighbour grown to reach it, else to a new block. cached_rbnode remembers the
// last block used and saves the tree walk for nearby accesses. Drop and sync go through
// for_each_overlap, which turns a register range into positions in each block. The cache
// operations take no lock, so their callers have to serialise them; rbtree_show takes the map lock
// itself.
struct regcache_rbtree_ctx *ctx_of(struct regmap *map)
{
    return static_cast<struct regcache_rbtree_ctx *>(map->cache);
}

unsigned int top(struct regmap *map, const node_t *n)
{
    return rbtree_top_reg(n, map->reg_stride);
}

// Both ends are inclusive: a block of one register has its base as its top.
bool spans(struct regmap *map, const node_t *n, unsigned int reg)
{
    return reg >= n->base_reg && reg <= top(map, n);
}

// Blocks do not overlap, so each comparison rules out one whole side of the tree. A hit means only
// that the block covers reg; the caller still has to test the present bit before using the word.
node_t *find_node(struct regmap *map, unsigned int reg)
{
    struct regcache_rbtree_ctx *ctx = ctx_of(map);
    if (ctx->cached_rbnode && spans(map, ctx->cached_rbnode, reg))
        return ctx->cached_rbnode;
    struct rb_node *n = ctx->root.rb_node;
    while (n) {
        node_t *r = rb_entry(n, node_t, node);
        if (reg < r->base_reg) {
            n = n->rb_left;
        } else if (reg > top(map, r)) {
            n = n->rb_right;
        } else {
            ctx->cached_rbnode = r;
            return r;
        }
    }
    return nullptr;
}

// Compares whole spans rather than bases, and returns false without linking when the new span
// shares a register with a block in the tree. Nothing is freed in that case, so rbnode still
// belongs to the caller.
bool insert(struct regmap *map, node_t *rbnode)
{
    struct rb_root *root = &ctx_of(map)->root;
    struct rb_node **link = &root->rb_node, *parent = nullptr;
    unsigned int t = top(map, rbnode);
    while (*link) {
        node_t *r = rb_entry(*link, node_t, node);
        parent = *link;
        if (t < r->base_reg)
            link = &(*link)->rb_left;
        else if (rbnode->base_reg > top(map, r))
            link = &(*link)->rb_right;
        else
            return false;
    }
    // The node has to be linked before rb_insert_color, which recolours and may rotate the tree
    // around it.
    rb_link_node(&rbnode->node, parent, link);
    rb_insert_color(&rbnode->node, root);
    return true;
}

// kfree accepts null, so new_node can pass a half-built node here. A node that is in the tree has
// to be erased from it first.
void free_node(node_t *n)
{
    kfree(n->block);
    kfree(n->cache_present);
    kfree(n);
}

// The position is the distance from the base in strides: with base 0x10 and stride 4, register
// 0x18 is position 2. The index is not checked, so the block must already cover reg.
void store(struct regmap *map, node_t *n, unsigned int reg, unsigned int value)
{
    unsigned int idx = (reg - n->base_reg) / (unsigned int)map->reg_stride;
    regcache_set_val(map, n->block, idx, value);
    __set_bit(idx, n->cache_present);
}

// Grows a node to base_reg..top_reg; on failure it keeps its block and bitmap.
int grow(struct regmap *map, node_t *n, unsigned int base_reg, unsigned int top_reg)
{
    unsigned int stride = (unsigned int)map->reg_stride;
    // Growing 0x10..0x18 down to 0x08 with stride 4 gives a length of 5 and an offset of 2. The
    // new span has to contain the old one, or the offset would wrap.
    unsigned int blklen = (top_reg - base_reg) / stride + 1;
    unsigned int offset = (n->base_reg - base_reg) / stride;
    // The new bitmap is obtained before the block is touched, which leaves krealloc as the last
    // step that can fail.
    unsigned long *bits = static_cast<unsigned long *>(
        kcalloc(BITS_TO_LONGS(blklen), sizeof(unsigned long), GFP_KERNEL));
    if (!bits)
        return -ENOMEM;
    // A failed krealloc leaves the old block valid and n->block still pointing to it. After a
    // success the old pointer is dead, so n->block has to be replaced before anyone uses the node
    // again.
    void *blk = krealloc(n->block, (size_t)blklen * map->cache_word_size, GFP_KERNEL);
    if (!blk) {
        kfree(bits);
        return -ENOMEM;
    }
    // Growing downwards shifts the old words up, and the two areas can overlap, hence memmove.
    // Words in the newly covered area hold leftovers, which their clear bits keep from being read.
    if (offset)
        memmove(static_cast<u8 *>(blk) + (size_t)offset * map->cache_word_size, blk,
                (size_t)n->blklen * map->cache_word_size);
    // Each bit moves along with its word: with offset 2, old position 0 becomes position 2.
    // n->blklen must still be the old length here, as it bounds both the move and this loop.
    for (unsigned int i = 0; i < n->blklen; i++)
        if (test_bit(i, n->cache_present))
            __set_bit(i + offset, bits);
    kfree(n->cache_present);
    n->block = blk;
    n->cache_present = bits;
    n->blklen = blklen;
    n->base_reg = base_reg;
    return 0;
}

// Returns a node that is not yet in the tree and has no register marked present, or null when
// memory runs out.
node_t *new_node(struct regmap *map, unsigned int reg)
{
    unsigned int stride = (unsigned int)map->reg_stride;
    node_t *n = static_cast<node_t *>(kzalloc(sizeof(*n), GFP_KERNEL));
    if (!n)
        return nullptr;
    n->base_reg = reg;
    n->blklen = 1;
    // A node spans the whole read-table range holding reg, where that range
    // is aligned to the stride and clear of the nodes already there;
    // otherwise only reg. Registers past the map's last one are never
    // accessed: a table that says "everything" (0 to the top of the
    // register space) spans the map, not a count that wraps to 0.
    if (map->rd_table) {
        for (unsigned int i = 0; i < map->rd_table->n_yes_ranges; i++) {
            const struct regmap_range *r = &map->rd_table->yes_ranges[i];
            if (reg < r->range_min || reg > r->range_max || r->range_min % stride)
                continue;
            unsigned int last = r->range_max;
            if (map->max_register && last > map->max_register)
                last = map->max_register;
            node_t probe = {};
            probe.base_reg = r->range_min;
            // The sum is done in 64 bits so that 0..0xffffffff with stride 1 counts as
            // 0x100000000. Anything above 1048576 registers becomes length 0, which fails the
            // clear test and leaves a node for reg alone.
            u64 len = (u64)(last - r->range_min) / stride + 1;
            probe.blklen = len <= (1u << 20) ? (unsigned int)len : 0;
            bool clear = probe.blklen != 0;
            // The tree is walked in full unless a block shares a register with the probe; the
            // first such clash ends the walk.
            for (struct rb_node *o = rb_first(&ctx_of(map)->root); o && clear; o = rb_next(o)) {
                node_t *on = rb_entry(o, node_t, node);
                clear = top(map, on) < probe.base_reg || on->base_reg > top(map, &probe);
            }
            if (clear) {
                n->base_reg = probe.base_reg;
                n->blklen = probe.blklen;
            }
            // The search ends at the first aligned range that holds reg, even if that range was
            // not clear.
            break;
        }
    }
    // The words are left unset while the bitmap starts zeroed: a word counts only once store has
    // set its bit.
    n->block = kmalloc_array(n->blklen, map->cache_word_size, GFP_KERNEL);
    n->cache_present = static_cast<unsigned long *>(
        kcalloc(BITS_TO_LONGS(n->blklen), sizeof(unsigned long), GFP_KERNEL));
    if (!n->block || !n->cache_present) {
        free_node(n);
        return nullptr;
    }
    return n;
}

// Answers -ENOENT both when no block covers reg and when the word was not stored or has been
// dropped; *value is untouched in either case.
int rbtree_read(struct regmap *map, unsigned int reg, unsigned int *value)
{
    node_t *n = find_node(map, reg);
    if (!n)
        return -ENOENT;
    unsigned int idx = (reg - n->base_reg) / (unsigned int)map->reg_stride;
    if (!test_bit(idx, n->cache_present))
        return -ENOENT;
    *value = regcache_get_val(map, n->block, idx);
    return 0;
}

// Overwriting a covered register needs no memory; the other two ways can fail with -ENOMEM, and
// then the cache still holds what it held before.
int rbtree_write(struct regmap *map, unsigned int reg, unsigned int value)
{
    struct regcache_rbtree_ctx *ctx = ctx_of(map);
    if (node_t *n = find_node(map, reg)) {
        store(map, n, reg, value);
        return 0;
    }
    // The nearest block on either side: growing it towards reg never covers
    // another block, as growing the first block in reach could.
    unsigned int dist = regmap_internal::rbtree_merge_distance(map->reg_stride,
                                                              map->cache_word_size);
    node_t *before = nullptr, *after = nullptr;
    // find_node has missed, so the first block whose top is not below reg lies wholly above it,
    // and the block passed just before is the nearest one below.
    for (struct rb_node *o = rb_first(&ctx->root); o; o = rb_next(o)) {
        node_t *on = rb_entry(o, node_t, node);
        if (top(map, on) < reg) {
            before = on;
        } else {
            after = on;
            break;
        }
    }
    node_t *target = nullptr;
    // The gap is measured from the near edge of the block: with dist 8, a block ending at 0x10
    // takes in 0x18 but not 0x1c. The lower block wins when both are in reach.
    if (before && reg - top(map, before) <= dist)
        target = before;
    else if (after && after->base_reg - reg <= dist)
        target = after;
    if (target) {
        unsigned int t = top(map, target);
        // Only the side facing reg moves. The gap holds no other block, so the changed base keeps
        // the tree order, and registers inside the gap stay marked absent.
        int ret = grow(map, target, min(target->base_reg, reg), max(t, reg));
        if (ret)
            return ret;
        store(map, target, reg, value);
        ctx->cached_rbnode = target;
        return 0;
    }
    node_t *n = new_node(map, reg);
    if (!n)
        return -ENOMEM;
    store(map, n, reg, value);
    insert(map, n);
    ctx->cached_rbnode = n;
    return 0;
}

// A null cache is accepted, so a repeated call does nothing.
int rbtree_exit(struct regmap *map)
{
    struct regcache_rbtree_ctx *ctx = ctx_of(map);
    if (!ctx)
        return 0;
    struct rb_node *n;
    // Starting again from rb_first after each erase avoids stepping on from a node that has just
    // been freed.
    while ((n = rb_first(&ctx->root))) {
        rb_erase(n, &ctx->root);
        free_node(rb_entry(n, node_t, node));
    }
    kfree(ctx);
    map->cache = nullptr;
    return 0;
}

int rbtree_init(struct regmap *map)
{
    struct regcache_rbtree_ctx *ctx =
        static_cast<struct regcache_rbtree_ctx *>(kzalloc(sizeof(*ctx), GFP_KERNEL));
    if (!ctx)
        return -ENOMEM;
    ctx->root = RB_ROOT;
    // This must be set before the loop, because rbtree_write finds the tree through map->cache.
    map->cache = ctx;
    for (unsigned int i = 0; i < map->num_reg_defaults; i++) {
        int ret = rbtree_write(map, map->reg_defaults[i].reg, map->reg_defaults[i].def);
        if (ret) {
            // Frees the blocks built so far and clears map->cache, so a failed set-up leaves
            // nothing behind.
            rbtree_exit(map);
            return ret;
        }
    }
    return 0;
}

// Positions of node n within min..max: [*start, *end).
bool overlap(struct regmap *map, const node_t *n, unsigned int min, unsigned int max,
             unsigned int *start, unsigned int *end)
{
    unsigned int stride = (unsigned int)map->reg_stride;
    // Past this test the subtractions below cannot wrap. For a block 0x10..0x1c with stride 4, the
    // range 0x12..0x1a gives start 1 and end 3, that is 0x14 and 0x18. A range lying between two
    // registers gives start equal to end.
    if (top(map, n) < min || n->base_reg > max)
        return false;
    *start = min > n->base_reg ? (min - n->base_reg + stride - 1) / stride : 0;
    *end = max < top(map, n) ? (max - n->base_reg) / stride + 1 : n->blklen;
    return true;
}

// Calls fn(node, start, end) for the positions of every node within
// min..max, in order, until one fails.
template <typename F>
int for_each_overlap(struct regmap *map, unsigned int min, unsigned int max, F fn)
{
    // fn must not add or remove nodes, as rb_next steps on from the current one.
    for (struct rb_node *o = rb_first(&ctx_of(map)->root); o; o = rb_next(o)) {
        node_t *n = rb_entry(o, node_t, node);
        unsigned int start, end;
        // Blocks come in ascending order, so none after this one can reach back into the range.
        if (n->base_reg > max)
            break;
        if (!overlap(map, n, min, max, &start, &end))
            continue;
        if (int ret = fn(n, start, end))
            return ret;
    }
    return 0;
}

// Only the present bits are cleared. The blocks keep their memory, and a later write to a dropped
// register is stored in place.
int rbtree_drop(struct regmap *map, unsigned int min, unsigned int max)
{
    return for_each_overlap(map, min, max, [](node_t *n, unsigned int start, unsigned int end) {
        for (unsigned int i = start; i < end; i++)
            __clear_bit(i, n->cache_present);
        return 0;
    });
}

int rbtree_sync(struct regmap *map, unsigned int min, unsigned int max)
{
    auto sync = [map](node_t *n, unsigned int start, unsigned int end) {
        return regcache_sync_block(map, n->block, n->cache_present, n->base_reg, start, end);
    };
    int ret = for_each_overlap(map, min, max, sync);
    // Block writes may be queued, so success is reported only after regmap_async_complete has
    // collected their result.
    return ret ? ret : regmap_async_complete(map);
}

int rbtree_show(struct seq_file *s, void *)
{
    struct regmap *map = static_cast<struct regmap *>(s->private_);
    // Held for the whole walk, so that blocks are not grown or freed while they are printed.
    map_lock g(map);
    struct regcache_rbtree_ctx *ctx = ctx_of(map);
    int nodes = 0, registers = 0;
    size_t mem = sizeof(*ctx);
    // rbtree_exit leaves map->cache null; the listing then has no blocks and just the summary
    // line.
    for (struct rb_node *o = ctx ? rb_first(&ctx->root) : nullptr; o; o = rb_next(o)) {
        node_t *n = rb_entry(o, node_t, node);
        seq_printf(s, "%x-%x (%d)\n", n->base_reg, top(map, n), n->blklen);
        nodes++;
        // Counts covered positions, whether or not they hold a valid word.
        registers += (int)n->blklen;
        mem += sizeof(*n) + (size_t)n->blklen * map->cache_word_size +
               sizeof(long) * BITS_TO_LONGS(n->blklen);
    }
    seq_printf(s, "%d nodes, %d registers, average %d registers, used %zu bytes\n", nodes,
               registers, nodes ? registers / nodes : 0, mem);
    return 0;
}

int rbtree_open(struct inode *inode, struct file *file)
{
    return single_open(file, rbtree_show, inode->i_private);
}

ssize_t rbtree_read(struct file *file, user_ptr<char> buf, size_t count, loff_t *ppos)
{
    auto *s = static_cast<struct seq_file *>(file->private_data);
    // The guard stays in scope across seq_read, which runs rbtree_show on the map.
    regmap_internal::debugfs_reader g(s->private_);
    if (!g.live())
        return -ENODEV;
    return seq_read(file, buf, count, ppos);
}

// rbtree_read is overloaded: the member's type selects the file version here and the register
// version in regcache_rbtree_ops.
const struct file_operations rbtree_fops = {
    .llseek = seq_lseek,
    .read = rbtree_read,
    .open = rbtree_open,
    .release = single_release,
};

} // namespace

// Only inside the map's own directory, which goes with the map: a file in
// the root would outlive it.
void regmap_internal::rbtree_debugfs_init(struct regmap *map)
{
    // Other back ends keep a different structure behind map->cache, which rbtree_show would
    // misread as a tree.
    if (map->cache_ops == &regcache_rbtree_ops && map->debugfs)
        debugfs_create_file("rbtree", 0400, map->debugfs, map, &rbtree_fops);
}

extern "C" const struct regcache_ops regcache_rbtree_ops = {
    .name = "rbtree",
    .type = REGCACHE_RBTREE,
    .init = rbtree_init,
    .exit = rbtree_exit,
    .read = rbtree_read,
    .write = rbtree_write,
    .sync = rbtree_sync,
    .drop = rbtree_drop,
};
