// B+ tree over fixed-length keys.
//
// In an inner node each value is a child and its key bounds the child's
// subtree from below, so the first pair whose key is at most the search key
// names the child to follow. Nodes are never balanced by moving single pairs:
// the invariant is that no two neighbouring nodes could be merged.
#include <tovra/btree.h>
#include <tovra/bug.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/export.h>
#include <tovra/kernel.h>
#include <tovra/mempool.h>
#include <tovra/slab.h>
#include <tovra/string.h>

#define NODESIZE 128

extern "C" {
struct btree_geo btree_geo32 = { .keylen = 1, .no_pairs = 16, .no_longs = 16 };
struct btree_geo btree_geo64 = { .keylen = 2, .no_pairs = 10, .no_longs = 20 };
struct btree_geo btree_geo128 = { .keylen = 4, .no_pairs = 6, .no_longs = 24 };
EXPORT_SYMBOL(btree_geo32);
EXPORT_SYMBOL(btree_geo64);
EXPORT_SYMBOL(btree_geo128);
}

static struct kmem_cache *btree_cachep;

namespace {

static_assert(16 * 2 * sizeof(long) <= NODESIZE);
static_assert((20 + 10) * sizeof(long) <= NODESIZE);
static_assert((24 + 6) * sizeof(long) <= NODESIZE);

// Made at start-up, before any user: two first users making it at once
// would make two caches and free nodes of one into the other. Only the
// host's tests, which run no init calls, make it at their first tree.
void btree_cache_init()
{
    if (!btree_cachep)
        btree_cachep = kmem_cache_create("btree_node", NODESIZE, 0, SLAB_HWCACHE_ALIGN, nullptr);
}

unsigned long *node_alloc(struct btree_head *head, gfp_t gfp)
{
    auto *node = (unsigned long *)mempool_alloc(head->mempool, gfp);
    if (likely(node))
        memset(node, 0, NODESIZE);
    return node;
}

int longcmp(const unsigned long *l1, const unsigned long *l2, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        if (l1[i] < l2[i])
            return -1;
        if (l1[i] > l2[i])
            return 1;
    }
    return 0;
}

void longcpy(unsigned long *dest, const unsigned long *src, size_t n)
{
    for (size_t i = 0; i < n; i++)
        dest[i] = src[i];
}

// The last word is the least significant.
void dec_key(struct btree_geo *geo, unsigned long *key)
{
    for (int i = geo->keylen - 1; i >= 0; i--) {
        unsigned long val = key[i];
        key[i] = val - 1;
        if (val)
            break;
    }
}

bool keyzero(struct btree_geo *geo, const unsigned long *key)
{
    for (int i = 0; i < geo->keylen; i++)
        if (key[i])
            return false;
    return true;
}

unsigned long *bkey(struct btree_geo *geo, unsigned long *node, int n)
{
    return &node[n * geo->keylen];
}

void *bval(struct btree_geo *geo, unsigned long *node, int n)
{
    return (void *)node[geo->no_longs + n];
}

void setkey(struct btree_geo *geo, unsigned long *node, int n, const unsigned long *key)
{
    longcpy(bkey(geo, node, n), key, geo->keylen);
}

void setval(struct btree_geo *geo, unsigned long *node, int n, void *val)
{
    node[geo->no_longs + n] = (unsigned long)val;
}

void clearpair(struct btree_geo *geo, unsigned long *node, int n)
{
    for (int i = 0; i < geo->keylen; i++)
        bkey(geo, node, n)[i] = 0;
    node[geo->no_longs + n] = 0;
}

int keycmp(struct btree_geo *geo, unsigned long *node, int pos, const unsigned long *key)
{
    return longcmp(bkey(geo, node, pos), key, geo->keylen);
}

// The first pair whose key is at most key (no_pairs when none).
int getpos(struct btree_geo *geo, unsigned long *node, const unsigned long *key)
{
    int i;
    for (i = 0; i < geo->no_pairs; i++)
        if (keycmp(geo, node, i, key) <= 0)
            break;
    return i;
}

// The number of pairs before the first empty one, searching from start.
int getfill(struct btree_geo *geo, unsigned long *node, int start)
{
    int i;
    for (i = start; i < geo->no_pairs; i++)
        if (!bval(geo, node, i))
            break;
    return i;
}

void init_head(struct btree_head *head)
{
    head->node = nullptr;
    head->height = 0;
}

// The node at `level` on the way to key. A key below every bound of a node
// lowers the bound of its last child, so that bounds stay lower bounds.
unsigned long *find_level(struct btree_head *head, struct btree_geo *geo, const unsigned long *key,
                          int level)
{
    unsigned long *node = head->node;
    for (int height = head->height; height > level; height--) {
        int i = getpos(geo, node, key);
        if (i == geo->no_pairs || !bval(geo, node, i)) {
            i = getfill(geo, node, 0) - 1;
            BUG_ON(i < 0);
            setkey(geo, node, i, key);
        }
        node = (unsigned long *)bval(geo, node, i);
    }
    BUG_ON(!node);
    return node;
}

int btree_grow(struct btree_head *head, struct btree_geo *geo, gfp_t gfp)
{
    unsigned long *node = node_alloc(head, gfp);
    if (!node)
        return -ENOMEM;
    if (head->node) {
        int fill = getfill(geo, head->node, 0);
        setkey(geo, node, 0, bkey(geo, head->node, fill - 1));
        setval(geo, node, 0, head->node);
    }
    head->node = node;
    head->height++;
    return 0;
}

void btree_shrink(struct btree_head *head, struct btree_geo *geo)
{
    if (head->height <= 1)
        return;
    unsigned long *node = head->node;
    BUG_ON(getfill(geo, node, 0) > 1);
    head->node = (unsigned long *)bval(geo, node, 0);
    head->height--;
    mempool_free(node, head->mempool);
}

int insert_level(struct btree_head *head, struct btree_geo *geo, const unsigned long *key,
                 void *val, int level, gfp_t gfp)
{
    BUG_ON(!val);
    if (head->height < level) {
        if (int err = btree_grow(head, geo, gfp))
            return err;
    }
    for (;;) {
        unsigned long *node = find_level(head, geo, key, level);
        int pos = getpos(geo, node, key);
        int fill = getfill(geo, node, pos);
        // Two identical keys are not allowed.
        BUG_ON(pos < fill && keycmp(geo, node, pos, key) == 0);

        if (fill == geo->no_pairs) {
            // Split: the larger half moves to a new node, which enters the
            // parent first so that a failure there changes nothing here.
            unsigned long *fresh = node_alloc(head, gfp);
            if (!fresh)
                return -ENOMEM;
            unsigned long split_key[BTREE_MAX_KEYLEN];
            longcpy(split_key, bkey(geo, node, fill / 2 - 1), geo->keylen);
            if (int err = insert_level(head, geo, split_key, fresh, level + 1, gfp)) {
                mempool_free(fresh, head->mempool);
                return err;
            }
            int i;
            for (i = 0; i < fill / 2; i++) {
                setkey(geo, fresh, i, bkey(geo, node, i));
                setval(geo, fresh, i, bval(geo, node, i));
                setkey(geo, node, i, bkey(geo, node, i + fill / 2));
                setval(geo, node, i, bval(geo, node, i + fill / 2));
                clearpair(geo, node, i + fill / 2);
            }
            if (fill & 1) {
                setkey(geo, node, i, bkey(geo, node, fill - 1));
                setval(geo, node, i, bval(geo, node, fill - 1));
                clearpair(geo, node, fill - 1);
            }
            continue;
        }
        BUG_ON(fill >= geo->no_pairs);
        for (int i = fill; i > pos; i--) {
            setkey(geo, node, i, bkey(geo, node, i - 1));
            setval(geo, node, i, bval(geo, node, i - 1));
        }
        setkey(geo, node, pos, key);
        setval(geo, node, pos, val);
        return 0;
    }
}

void *remove_level(struct btree_head *head, struct btree_geo *geo, const unsigned long *key,
                   int level);

// left holds the larger keys; right's pairs are appended to it, left takes
// right's place (and bound) in the parent, and right goes.
void merge(struct btree_head *head, struct btree_geo *geo, int level, unsigned long *left,
           int lfill, unsigned long *right, int rfill, unsigned long *parent, int lpos)
{
    for (int i = 0; i < rfill; i++) {
        setkey(geo, left, lfill + i, bkey(geo, right, i));
        setval(geo, left, lfill + i, bval(geo, right, i));
    }
    setval(geo, parent, lpos, right);
    setval(geo, parent, lpos + 1, left);
    // The removal shifts the parent's pairs: search with a copy of the key.
    unsigned long key[BTREE_MAX_KEYLEN];
    longcpy(key, bkey(geo, parent, lpos), geo->keylen);
    remove_level(head, geo, key, level + 1);
    mempool_free(right, head->mempool);
}

void rebalance(struct btree_head *head, struct btree_geo *geo, const unsigned long *key, int level,
               unsigned long *child, int fill)
{
    if (fill == 0) {
        // Without stealing from neighbours a node can run empty: its parent
        // then holds it alone, and it goes.
        remove_level(head, geo, key, level + 1);
        mempool_free(child, head->mempool);
        return;
    }
    unsigned long *parent = find_level(head, geo, key, level + 1);
    int i = getpos(geo, parent, key);
    BUG_ON(bval(geo, parent, i) != child);

    if (i > 0) {
        auto *left = (unsigned long *)bval(geo, parent, i - 1);
        int no_left = getfill(geo, left, 0);
        if (fill + no_left <= geo->no_pairs) {
            merge(head, geo, level, left, no_left, child, fill, parent, i - 1);
            return;
        }
    }
    if (i + 1 < getfill(geo, parent, i)) {
        auto *right = (unsigned long *)bval(geo, parent, i + 1);
        int no_right = getfill(geo, right, 0);
        if (fill + no_right <= geo->no_pairs)
            merge(head, geo, level, child, fill, right, no_right, parent, i);
    }
}

void *remove_level(struct btree_head *head, struct btree_geo *geo, const unsigned long *key,
                   int level)
{
    if (level > head->height) {
        // Recursed above the root.
        head->height = 0;
        head->node = nullptr;
        return nullptr;
    }
    unsigned long *node = find_level(head, geo, key, level);
    int pos = getpos(geo, node, key);
    int fill = getfill(geo, node, pos);
    if (level == 1 && (pos >= fill || keycmp(geo, node, pos, key) != 0))
        return nullptr;
    void *ret = bval(geo, node, pos);

    for (int i = pos; i < fill - 1; i++) {
        setkey(geo, node, i, bkey(geo, node, i + 1));
        setval(geo, node, i, bval(geo, node, i + 1));
    }
    clearpair(geo, node, fill - 1);

    if (fill - 1 < geo->no_pairs / 2) {
        if (level < head->height) {
            rebalance(head, geo, key, level, node, fill - 1);
        } else if (fill - 1 == 0) {
            // The root is empty: so is the tree.
            mempool_free(node, head->mempool);
            init_head(head);
        } else if (fill - 1 == 1) {
            btree_shrink(head, geo);
        }
    }
    return ret;
}

void empty_visit(void *elem, unsigned long opaque, unsigned long *key, size_t index, void *func2)
{
}

size_t for_each_pair(struct btree_head *head, struct btree_geo *geo, unsigned long *node,
                     unsigned long opaque,
                     void (*func)(void *elem, unsigned long opaque, unsigned long *key,
                                  size_t index, void *func2),
                     void *func2, bool reap, int height, size_t count)
{
    for (int i = 0; i < geo->no_pairs; i++) {
        void *child = bval(geo, node, i);
        if (!child)
            break;
        if (height > 1)
            count = for_each_pair(head, geo, (unsigned long *)child, opaque, func, func2, reap,
                                  height - 1, count);
        else
            func(child, opaque, bkey(geo, node, i), count++, func2);
    }
    if (reap)
        mempool_free(node, head->mempool);
    return count;
}

} // namespace

static int __init btree_module_init(void)
{
    btree_cache_init();
    return btree_cachep ? 0 : -ENOMEM;
}
core_initcall(btree_module_init);

extern "C" void *btree_alloc(gfp_t gfp_mask, void *pool_data)
{
    return kmem_cache_alloc(btree_cachep, gfp_mask);
}
EXPORT_SYMBOL(btree_alloc);

extern "C" void btree_free(void *element, void *pool_data)
{
    kmem_cache_free(btree_cachep, element);
}
EXPORT_SYMBOL(btree_free);

extern "C" int btree_init(struct btree_head *head)
{
    btree_cache_init();
    init_head(head);
    head->mempool = btree_cachep ? mempool_create(0, btree_alloc, btree_free, nullptr) : nullptr;
    return head->mempool ? 0 : -ENOMEM;
}
EXPORT_SYMBOL(btree_init);

extern "C" void btree_init_mempool(struct btree_head *head, struct mempool_s *mempool)
{
    init_head(head);
    head->mempool = mempool;
}
EXPORT_SYMBOL(btree_init_mempool);

extern "C" void btree_destroy(struct btree_head *head)
{
    mempool_destroy(head->mempool);
    head->mempool = nullptr;
}
EXPORT_SYMBOL(btree_destroy);

extern "C" void *btree_last(struct btree_head *head, struct btree_geo *geo, unsigned long *key)
{
    int height = head->height;
    unsigned long *node = head->node;
    if (height == 0)
        return nullptr;
    for (; height > 1; height--)
        node = (unsigned long *)bval(geo, node, 0);
    longcpy(key, bkey(geo, node, 0), geo->keylen);
    return bval(geo, node, 0);
}
EXPORT_SYMBOL(btree_last);

// The leaf that would hold key, or NULL.
static unsigned long *find_leaf(struct btree_head *head, struct btree_geo *geo,
                                const unsigned long *key)
{
    unsigned long *node = head->node;
    if (head->height == 0)
        return nullptr;
    for (int height = head->height; height > 1; height--) {
        int i = getpos(geo, node, key);
        if (i == geo->no_pairs)
            return nullptr;
        node = (unsigned long *)bval(geo, node, i);
        if (!node)
            return nullptr;
    }
    return node;
}

extern "C" void *btree_lookup(struct btree_head *head, struct btree_geo *geo, unsigned long *key)
{
    unsigned long *node = find_leaf(head, geo, key);
    if (!node)
        return nullptr;
    for (int i = 0; i < geo->no_pairs; i++)
        if (keycmp(geo, node, i, key) == 0)
            return bval(geo, node, i);
    return nullptr;
}
EXPORT_SYMBOL(btree_lookup);

extern "C" int btree_update(struct btree_head *head, struct btree_geo *geo, unsigned long *key,
                            void *val)
{
    unsigned long *node = find_leaf(head, geo, key);
    if (!node)
        return -ENOENT;
    for (int i = 0; i < geo->no_pairs; i++) {
        if (keycmp(geo, node, i, key) == 0 && bval(geo, node, i)) {
            setval(geo, node, i, val);
            return 0;
        }
    }
    return -ENOENT;
}
EXPORT_SYMBOL(btree_update);

extern "C" void *btree_get_prev(struct btree_head *head, struct btree_geo *geo,
                                unsigned long *__key)
{
    unsigned long key[BTREE_MAX_KEYLEN], retry_key[BTREE_MAX_KEYLEN];

    if (keyzero(geo, __key) || head->height == 0)
        return nullptr;
    longcpy(key, __key, geo->keylen);
    for (;;) {
        dec_key(geo, key);
        unsigned long *node = head->node;
        bool miss = false, have_retry = false;
        for (int height = head->height; height > 1; height--) {
            int i = getpos(geo, node, key);
            if (i == geo->no_pairs || !bval(geo, node, i)) {
                miss = true;
                break;
            }
            longcpy(retry_key, bkey(geo, node, i), geo->keylen);
            have_retry = true;
            node = (unsigned long *)bval(geo, node, i);
        }
        if (!miss) {
            int i = getpos(geo, node, key);
            if (i < geo->no_pairs && bval(geo, node, i)) {
                longcpy(__key, bkey(geo, node, i), geo->keylen);
                return bval(geo, node, i);
            }
        }
        // Nothing at or below key in the subtree last entered: go on below
        // its bound. Once is not always enough: a removal can leave every
        // bound of an inner node above the one its parent holds for it,
        // and the next try misses in that node again. Each try starts
        // below the last, so this ends. A bound of zero has nothing below
        // it (decrementing would wrap).
        if (!have_retry || keyzero(geo, retry_key))
            return nullptr;
        longcpy(key, retry_key, geo->keylen);
    }
}
EXPORT_SYMBOL(btree_get_prev);

extern "C" int btree_insert(struct btree_head *head, struct btree_geo *geo, unsigned long *key,
                            void *val, gfp_t gfp)
{
    BUG_ON(!val);
    return insert_level(head, geo, key, val, 1, gfp);
}
EXPORT_SYMBOL(btree_insert);

extern "C" void *btree_remove(struct btree_head *head, struct btree_geo *geo, unsigned long *key)
{
    if (head->height == 0)
        return nullptr;
    return remove_level(head, geo, key, 1);
}
EXPORT_SYMBOL(btree_remove);

extern "C" int btree_merge(struct btree_head *target, struct btree_head *victim,
                           struct btree_geo *geo, gfp_t gfp)
{
    unsigned long key[BTREE_MAX_KEYLEN], dup[BTREE_MAX_KEYLEN];
    BUG_ON(target == victim);
    if (!target->node) {
        // An empty target takes the victim's nodes as they are.
        target->node = victim->node;
        target->height = victim->height;
        init_head(victim);
        return 0;
    }
    while (btree_last(victim, geo, key)) {
        void *val = btree_lookup(victim, geo, key);
        if (int err = btree_insert(target, geo, key, val, gfp))
            return err;
        // The removal changes nodes the key may point into: use a copy.
        longcpy(dup, key, geo->keylen);
        btree_remove(victim, geo, dup);
    }
    return 0;
}
EXPORT_SYMBOL(btree_merge);

extern "C" size_t btree_visitor(struct btree_head *head, struct btree_geo *geo,
                                unsigned long opaque,
                                void (*func)(void *elem, unsigned long opaque, unsigned long *key,
                                             size_t index, void *func2),
                                void *func2)
{
    if (!func2)
        func = empty_visit;
    if (!head->node)
        return 0;
    return for_each_pair(head, geo, head->node, opaque, func, func2, false, head->height, 0);
}
EXPORT_SYMBOL(btree_visitor);

extern "C" size_t btree_grim_visitor(struct btree_head *head, struct btree_geo *geo,
                                     unsigned long opaque,
                                     void (*func)(void *elem, unsigned long opaque,
                                                  unsigned long *key, size_t index, void *func2),
                                     void *func2)
{
    if (!func2)
        func = empty_visit;
    size_t count = 0;
    if (head->node)
        count = for_each_pair(head, geo, head->node, opaque, func, func2, true, head->height, 0);
    init_head(head);
    return count;
}
EXPORT_SYMBOL(btree_grim_visitor);

extern "C" void visitorl(void *elem, unsigned long opaque, unsigned long *key, size_t index,
                         void *func2)
{
    auto *fn = (void (*)(void *, unsigned long, unsigned long, size_t))func2;
    fn(elem, opaque, *key, index);
}
EXPORT_SYMBOL(visitorl);

extern "C" void visitor32(void *elem, unsigned long opaque, unsigned long *key, size_t index,
                          void *func2)
{
    auto *fn = (void (*)(void *, unsigned long, u32, size_t))func2;
    fn(elem, opaque, (u32)*key, index);
}
EXPORT_SYMBOL(visitor32);

extern "C" void visitor64(void *elem, unsigned long opaque, unsigned long *key, size_t index,
                          void *func2)
{
    auto *fn = (void (*)(void *, unsigned long, u64, size_t))func2;
    fn(elem, opaque, (u64)key[0] | ((u64)key[1] << 32), index);
}
EXPORT_SYMBOL(visitor64);

extern "C" void visitor128(void *elem, unsigned long opaque, unsigned long *key, size_t index,
                           void *func2)
{
    auto *fn = (void (*)(void *, unsigned long, u64, u64, size_t))func2;
    fn(elem, opaque, (u64)key[0] | ((u64)key[1] << 32), (u64)key[2] | ((u64)key[3] << 32),
       index);
}
EXPORT_SYMBOL(visitor128);
