// IPv4 routing tables as level-compressed tries. Internal nodes index a run
// of key bits at once and are widened or narrowed after each change so that
// lookups stay shallow; leaves hold one key with its prefix records, each
// with an ordered list of route aliases. Lookups run under RCU without
// locks; changes run under rtnl_lock and free what they replace after a
// grace period.
#include "fib_trie_internal.h"
#include <tovra/slab.h>
#include <tovra/vmalloc.h>
#include <tovra/rculist.h>
#include <tovra/printk.h>
#include <tovra/bug.h>
#include <tovra/errno.h>
#include <tovra/byteorder.h>
#include <tovra/export.h>
#include <tovra/mm.h>
#include <tovra/route.h>
#include <uapi/tovra/netlink.h>

// The error a lookup that hits each route type returns, and the widest
// scope the type allows.
extern "C" const struct fib_prop fib_props[RTN_MAX + 1] = {
    [RTN_UNSPEC] = { 0, RT_SCOPE_NOWHERE },
    [RTN_UNICAST] = { 0, RT_SCOPE_UNIVERSE },
    [RTN_LOCAL] = { 0, RT_SCOPE_HOST },
    [RTN_BROADCAST] = { 0, RT_SCOPE_LINK },
    [RTN_ANYCAST] = { 0, RT_SCOPE_LINK },
    [RTN_MULTICAST] = { 0, RT_SCOPE_UNIVERSE },
    [RTN_BLACKHOLE] = { -EINVAL, RT_SCOPE_UNIVERSE },
    [RTN_UNREACHABLE] = { -EHOSTUNREACH, RT_SCOPE_UNIVERSE },
    [RTN_PROHIBIT] = { -EACCES, RT_SCOPE_UNIVERSE },
    [RTN_THROW] = { -EAGAIN, RT_SCOPE_UNIVERSE },
    [RTN_NAT] = { -EINVAL, RT_SCOPE_NOWHERE },
    [RTN_XRESOLVE] = { -EINVAL, RT_SCOPE_NOWHERE },
};
// The table is indexed by route type, so a type added without a row of its own would read as
// zeros, which check_leaf() takes for a usable route.
static_assert(RTN_MAX == 11);

extern "C" {

// Percentages that resize() compares against a node's slot count. The lower pair applies to the
// root, which therefore widens sooner and narrows later than other nodes: one level saved there
// shortens every lookup.
constexpr int inflate_threshold = 50;
constexpr int halve_threshold = 25;
constexpr int inflate_threshold_root = 30;
constexpr int halve_threshold_root = 15;
// Upper bound on the passes of each loop in a single resize() call.
constexpr int max_resize_work = 10;
// Replaced nodes beyond this many bytes make the writer wait for readers.
constexpr unsigned int sync_pages = 128;

// Both caches are created by fib_trie_init(), which has to run before the first insert.
static struct kmem_cache *fn_alias_kmem;
static struct kmem_cache *trie_leaf_kmem;

// Replaced internal nodes waiting for the next flush; rtnl_lock.
struct tnode *tnode_free_head;
// Bytes retired since the last synchronize_rcu(). An ordinary flush empties the list but leaves
// this sum standing, so many small changes add up too.
size_t tnode_free_size;

static bool tkey_equals(t_key a, t_key b)
{
    return a == b;
}

// Whether a and b agree in the bits key bits from offset on.
static bool tkey_sub_equals(t_key a, unsigned int offset, unsigned int bits, t_key b)
{
    // Besides having nothing to compare, these cases would make one of the shifts below as wide as
    // the type, which is undefined.
    if (bits == 0 || offset >= KEYLENGTH)
        return true;
    // The left shift drops the bits before offset, the right shift those after the range. For
    // 0xC0A80000 and 0xC0A90000 the xor is 0x00010000: with offset 8, 7 bits give 0 and agree,
    // while 8 bits give 1 and differ.
    return (t_key)((a ^ b) << offset) >> (KEYLENGTH - bits) == 0;
}

// The first bit from offset on in which a and b differ; they must differ there.
static unsigned int tkey_mismatch(t_key a, unsigned int offset, t_key b)
{
    t_key diff = (a ^ b) & (offset ? ~0U >> offset : ~0U);
    return diff ? (unsigned int)__builtin_clz(diff) : KEYLENGTH;
}

static struct tnode *node_parent(const struct rt_trie_node *n)
{
    // The low bits of the parent word carry the node type, so they are masked off before it is
    // used as a pointer.
    return (struct tnode *)(n->parent & ~NODE_TYPE_MASK);
}

static void node_set_parent(struct rt_trie_node *n, struct tnode *tp)
{
    unsigned long v = (unsigned long)tp | (n->parent & NODE_TYPE_MASK);
    // Keeps the type bits, and stores with release order so that a reader climbing through this
    // pointer sees an initialised parent.
    __atomic_store_n(&n->parent, v, __ATOMIC_RELEASE);
}

static struct rt_trie_node *tnode_get_child(const struct tnode *tn, unsigned int i)
{
    BUG_ON(i >= tnode_child_length(tn));
    // For writers under rtnl_lock or nodes not yet published. The constant 1 means the lock is not
    // verified here; readers use the _rcu variant.
    return rcu_dereference_protected(tn->child[i], 1);
}

static struct rt_trie_node *tnode_get_child_rcu(const struct tnode *tn, unsigned int i)
{
    BUG_ON(i >= tnode_child_length(tn));
    return rcu_dereference(tn->child[i]);
}

static bool is_tnode(const struct rt_trie_node *n)
{
    return n && !trie_is_leaf(n);
}

static size_t tnode_size(unsigned int bits)
{
    return sizeof(struct tnode) + (sizeof(struct rt_trie_node *) << bits);
}

static void tnode_mem_free(struct tnode *tn)
{
    // Repeats the size test by which tnode_new() picked the allocator, so bits must not change
    // during a node's life. With 4096-byte pages and 8-byte pointers, 9 bits already fill a page
    // with slots and come from vzalloc().
    if (tnode_size(tn->bits) <= PAGE_SIZE)
        kfree(tn);
    else
        vfree(tn);
}

static void __tnode_free_rcu(struct callback_head *head)
{
    tnode_mem_free(container_of(head, struct tnode, rcu));
}

static void __leaf_free_rcu(struct callback_head *head)
{
    kmem_cache_free(trie_leaf_kmem, container_of(head, struct leaf, rcu));
}

static void __leaf_info_free_rcu(struct callback_head *head)
{
    kfree(container_of(head, struct leaf_info, rcu));
}

static void __alias_free_mem(struct callback_head *head)
{
    kmem_cache_free(fn_alias_kmem, container_of(head, struct fib_alias, rcu));
}

static void alias_free_mem_rcu(struct fib_alias *fa)
{
    call_rcu(&fa->rcu, __alias_free_mem);
}

static void free_leaf(struct leaf *l)
{
    call_rcu(&l->rcu, __leaf_free_rcu);
}

static void free_leaf_info(struct leaf_info *li)
{
    call_rcu(&li->rcu, __leaf_info_free_rcu);
}

// Parks a replaced node instead of calling call_rcu() at once: the node is still reachable until
// its replacement is stored in the parent slot, and a grace period started earlier would not cover
// readers arriving in between.
static void tnode_free_safe(struct tnode *tn)
{
    BUG_ON(trie_is_leaf((struct rt_trie_node *)tn));
    tn->tnode_free = tnode_free_head;
    tnode_free_head = tn;
    tnode_free_size += tnode_size(tn->bits);
}

// Call only after the replacements are published, since from here on the parked nodes may be freed
// once current readers finish.
static void tnode_free_flush()
{
    while (struct tnode *tn = tnode_free_head) {
        // The link is read before call_rcu() takes over the node.
        tnode_free_head = tn->tnode_free;
        tn->tnode_free = nullptr;
        call_rcu(&tn->rcu, __tnode_free_rcu);
    }
    // call_rcu() only queues the memory, so a long series of changes could pile up a great deal of
    // it. With 4096-byte pages the writer waits for a grace period after each 524288 bytes
    // retired.
    if (tnode_free_size >= PAGE_SIZE * sync_pages) {
        tnode_free_size = 0;
        synchronize_rcu();
    }
}

// The leaf starts without prefix records; fib_insert_node() adds the first one before readers can
// see it.
static struct leaf *leaf_new(t_key key)
{
    auto *l = (struct leaf *)kmem_cache_alloc(trie_leaf_kmem, GFP_KERNEL);
    if (l) {
        l->parent = T_LEAF;
        l->key = key;
        INIT_HLIST_HEAD(&l->list);
    }
    return l;
}

static struct leaf_info *leaf_info_new(int plen)
{
    auto *li = (struct leaf_info *)kmalloc(sizeof(struct leaf_info), GFP_KERNEL);
    if (li) {
        INIT_HLIST_NODE(&li->hlist);
        li->plen = plen;
        // Precomputed so that check_leaf() can test a prefix with one AND; a plen of 24 gives
        // 0xFFFFFF00.
        li->mask_plen = mask_pfx(~0U, plen);
        INIT_LIST_HEAD(&li->falh);
    }
    return li;
}

static struct tnode *tnode_new(t_key key, unsigned int pos, unsigned int bits)
{
    // Wider nodes than the key allows are never asked for; the bound keeps
    // the size computation from overflowing if one were.
    if (bits == 0 || bits > 24)
        return nullptr;
    size_t sz = tnode_size(bits);
    // Zeroed memory makes all slots null, which is what empty_children is set to below. The parent
    // is null as well, so a new node counts as a root until it is placed.
    auto *tn = (struct tnode *)(sz <= PAGE_SIZE ? kzalloc(sz, GFP_KERNEL) : vzalloc(sz));
    if (tn) {
        tn->parent = T_TNODE;
        tn->key = key;
        tn->pos = (u8)pos;
        tn->bits = (u8)bits;
        tn->full_children = 0;
        tn->empty_children = 1U << bits;
    }
    return tn;
}

// Whether n is a child of tn that skips no bits.
static bool tnode_full(const struct tnode *tn, const struct rt_trie_node *n)
{
    // With tn at pos 0 and 3 bits, a child at pos 3 is full, while one at pos 5 skips two bits and
    // is not. Only full children can be split by inflate().
    return is_tnode(n) && ((const struct tnode *)n)->pos == tn->pos + tn->bits;
}

// Puts n into slot i of tn and keeps the counts; wasfull is whether the old
// occupant was a full child, or -1 to compute it.
static void tnode_put_child_reorg(struct tnode *tn, unsigned int i, struct rt_trie_node *n, int wasfull)
{
    // empty_children and full_children drive the decisions in resize(), so slots have to be
    // changed through here and not written directly.
    struct rt_trie_node *chi = tnode_get_child(tn, i);
    if (!n && chi)
        tn->empty_children++;
    else if (n && !chi)
        tn->empty_children--;
    if (wasfull == -1)
        wasfull = tnode_full(tn, chi);
    bool isfull = tnode_full(tn, n);
    if (wasfull && !isfull)
        tn->full_children--;
    else if (!wasfull && isfull)
        tn->full_children++;
    // The parent is set before the slot is published, so a reader that descends into n can climb
    // back out of it.
    if (n)
        node_set_parent(n, tn);
    rcu_assign_pointer(tn->child[i], n);
}

static void put_child(struct tnode *tn, unsigned int i, struct rt_trie_node *n)
{
    tnode_put_child_reorg(tn, i, n, -1);
}

// Frees a node that was never published, with the empty nodes parked in it.
static void tnode_clean_free(struct tnode *tn)
{
    // No grace period is needed because no reader has seen these nodes. It must run before old
    // children are moved into tn, as it would free any internal node among them along with the
    // parked ones.
    for (unsigned int i = 0; i < tnode_child_length(tn); i++) {
        struct rt_trie_node *c = tnode_get_child(tn, i);
        if (is_tnode(c))
            tnode_mem_free((struct tnode *)c);
    }
    tnode_mem_free(tn);
}

static void check_tnode(const struct tnode *tn)
{
    if (tn && tn->pos + tn->bits > KEYLENGTH)
        WARN_ONCE(true, "fib_trie: node pos %d bits %d\n", tn->pos, tn->bits);
}

// Declared early because the recursion is mutual: inflate() and halve() resize the nodes they
// create, and resize() calls both.
static struct rt_trie_node *resize(struct trie *t, struct tnode *tn);

// Builds a replacement with twice the slots, indexed by one more key bit. All allocation happens
// in the first pass; the second moves children and cannot fail. On success oldtnode is parked for
// freeing and the caller must place the result; on error oldtnode remains in use.
static struct tnode *inflate(struct trie *t, struct tnode *oldtnode)
{
    unsigned int olen = tnode_child_length(oldtnode);
    struct tnode *tn = tnode_new(oldtnode->key, oldtnode->pos, oldtnode->bits + 1);
    if (!tn)
        return (struct tnode *)ERR_PTR(-ENOMEM);

    // The halves of wide full children first, so that a failure leaves the
    // old node untouched.
    for (unsigned int i = 0; i < olen; i++) {
        struct rt_trie_node *c = tnode_get_child(oldtnode, i);
        // Leaves, children that skip bits and one-bit children need no new nodes; the second pass
        // moves or dissolves them directly.
        if (!tnode_full(oldtnode, c) || ((struct tnode *)c)->bits <= 1)
            continue;
        auto *inode = (struct tnode *)c;
        // m is the child's first index bit, which the wider node takes over: pos 3 gives
        // 0x10000000. The left half stands for that bit being 0, the right half for 1, and their
        // keys are adjusted to match so that indexes computed from the keys lead to the right
        // slots.
        t_key m = 0x80000000U >> inode->pos;
        struct tnode *left = tnode_new(inode->key & ~m, inode->pos + 1, inode->bits - 1);
        if (!left)
            goto nomem;
        struct tnode *right = tnode_new(inode->key | m, inode->pos + 1, inode->bits - 1);
        if (!right) {
            tnode_mem_free(left);
            goto nomem;
        }
        put_child(tn, 2 * i, (struct rt_trie_node *)left);
        put_child(tn, 2 * i + 1, (struct rt_trie_node *)right);
    }

    for (unsigned int i = 0; i < olen; i++) {
        struct rt_trie_node *node = tnode_get_child(oldtnode, i);
        if (!node)
            continue;
        // The bit that is new to the index lies in the part this child skips, so its own key
        // decides the slot. Going from 2 to 3 bits at pos 0, a leaf in slot 2 whose key starts
        // with 101 moves to slot 5.
        if (trie_is_leaf(node) || ((struct tnode *)node)->pos > tn->pos + tn->bits - 1) {
            put_child(tn, tkey_extract_bits(node->key, oldtnode->pos, oldtnode->bits + 1), node);
            continue;
        }
        auto *inode = (struct tnode *)node;
        // A one-bit child is absorbed whole: its two slots become slots 2i and 2i+1, and the node
        // itself is retired.
        if (inode->bits == 1) {
            put_child(tn, 2 * i, tnode_get_child(inode, 0));
            put_child(tn, 2 * i + 1, tnode_get_child(inode, 1));
            tnode_free_safe(inode);
            continue;
        }
        // A wider child: its first half of slots goes left, the rest right.
        auto *left = (struct tnode *)tnode_get_child(tn, 2 * i);
        auto *right = (struct tnode *)tnode_get_child(tn, 2 * i + 1);
        // For a child with 8 slots size is 4: slots 0 to 3 fill left and 4 to 7 fill right, at the
        // same relative positions.
        unsigned int size = tnode_child_length(left);
        for (unsigned int j = 0; j < size; j++) {
            put_child(left, j, tnode_get_child(inode, j));
            put_child(right, j, tnode_get_child(inode, j + size));
        }
        // The halves may be sparse, so each is resized once filled. That can turn it into null or
        // its single child, and put_child() corrects the counts for whatever comes back.
        put_child(tn, 2 * i, resize(t, left));
        put_child(tn, 2 * i + 1, resize(t, right));
        tnode_free_safe(inode);
    }
    tnode_free_safe(oldtnode);
    return tn;
nomem:
    tnode_clean_free(tn);
    return (struct tnode *)ERR_PTR(-ENOMEM);
}

// Builds a replacement with half the slots, merging each pair of neighbours. As in inflate(), the
// nodes needed are allocated first so that an error leaves oldtnode intact.
static struct tnode *halve(struct trie *t, struct tnode *oldtnode)
{
    unsigned int olen = tnode_child_length(oldtnode);
    struct tnode *tn = tnode_new(oldtnode->key, oldtnode->pos, oldtnode->bits - 1);
    if (!tn)
        return (struct tnode *)ERR_PTR(-ENOMEM);

    for (unsigned int i = 0; i < olen; i += 2) {
        struct rt_trie_node *left = tnode_get_child(oldtnode, i);
        struct rt_trie_node *right = tnode_get_child(oldtnode, i + 1);
        if (left && right) {
            // Two occupied neighbours need a one-bit node to tell them apart, placed at the index
            // bit that tn gives up. They agree in all bits before it, so either key would serve.
            struct tnode *newn = tnode_new(left->key, tn->pos + tn->bits, 1);
            if (!newn) {
                tnode_clean_free(tn);
                return (struct tnode *)ERR_PTR(-ENOMEM);
            }
            put_child(tn, i / 2, (struct rt_trie_node *)newn);
        }
    }

    for (unsigned int i = 0; i < olen; i += 2) {
        struct rt_trie_node *left = tnode_get_child(oldtnode, i);
        struct rt_trie_node *right = tnode_get_child(oldtnode, i + 1);
        if (!left || !right) {
            // A lone child moves up unchanged; the dropped bit simply becomes one it skips. Going
            // from 3 to 2 bits, a child in slot 5 lands in slot 2.
            if (left || right)
                put_child(tn, i / 2, left ? left : right);
            continue;
        }
        auto *bin = (struct tnode *)tnode_get_child(tn, i / 2);
        put_child(bin, 0, left);
        put_child(bin, 1, right);
        // Filled only now, bin may itself be worth widening if its children are full.
        put_child(tn, i / 2, resize(t, bin));
    }
    tnode_free_safe(oldtnode);
    return tn;
}

// Returns what belongs in tn's place: null when it has no children, the child when there is just
// one, otherwise tn or a wider or narrower replacement. Nodes given up are only parked, so the
// caller must store the result and then call tnode_free_flush(). Lack of memory is not an error
// here: the trie stays correct with the shape it has and the skip is counted.
static struct rt_trie_node *resize(struct trie *t, struct tnode *tn)
{
    if (!tn)
        return nullptr;
    unsigned int len = tnode_child_length(tn);
    if (tn->empty_children == len) {
        tnode_free_safe(tn);
        return nullptr;
    }
    // A node with a single child skips both loops, as it is replaced by that child at the end.
    if (tn->empty_children != len - 1) {
        // Determined once, before the loops: nodes made by inflate() and halve() have no parent
        // until they are placed and would all look like roots.
        bool root = !node_parent((struct rt_trie_node *)tn);
        int inflate_use = root ? inflate_threshold_root : inflate_threshold;
        int halve_use = root ? halve_threshold_root : halve_threshold;

        // 50 * (full + used) >= threshold * len: a full child counts twice
        // because inflating splits it into two slots.
        bool inflated = tn->full_children > 0;
        // Example: 4 slots, 3 used, 1 of them full, not the root. 50 * (1 + 3) = 200 reaches 50 *
        // 4 = 200, so the node is widened.
        for (int work = max_resize_work;
             tn->full_children > 0 && work-- &&
             50 * (tn->full_children + tnode_child_length(tn) - tn->empty_children) >=
                 (unsigned int)inflate_use * tnode_child_length(tn);) {
            struct tnode *n = inflate(t, tn);
            if (IS_ERR(n)) {
                t->stats.resize_node_skipped++;
                break;
            }
            tn = n;
        }
        check_tnode(tn);
        // Decided by the full children present on entry, so only nodes that had none go on to the
        // halving loop.
        if (inflated)
            return (struct rt_trie_node *)tn;

        // Example: 16 slots with 3 used give 300. Below the root the limit is 25 * 16 = 400 and
        // the node is halved; for the root it is 15 * 16 = 240 and the node stays.
        for (int work = max_resize_work;
             tn->bits > 1 && work-- &&
             100 * (tnode_child_length(tn) - tn->empty_children) <
                 (unsigned int)halve_use * tnode_child_length(tn);) {
            struct tnode *n = halve(t, tn);
            if (IS_ERR(n)) {
                t->stats.resize_node_skipped++;
                break;
            }
            tn = n;
        }
    }

    // Tested again because halving may have led here as well. A node with one child decides
    // nothing, and that child's own key already holds the bits it will now skip.
    if (tn->empty_children == tnode_child_length(tn) - 1) {
        for (unsigned int i = 0; i < tnode_child_length(tn); i++) {
            struct rt_trie_node *n = tnode_get_child(tn, i);
            if (!n)
                continue;
            // Needed when the child becomes the root, because trie_rebalance() stores the root
            // pointer without touching the parent. In any other place put_child() sets the parent
            // again.
            node_set_parent(n, nullptr);
            tnode_free_safe(tn);
            return n;
        }
    }
    return (struct rt_trie_node *)tn;
}

// Resizes every node from tn up to the root and publishes the new root.
static void trie_rebalance(struct trie *t, struct tnode *tn)
{
    if (!tn)
        return;
    for (;;) {
        struct tnode *tp = node_parent((struct rt_trie_node *)tn);
        if (!tp)
            break;
        unsigned int cindex = tkey_extract_bits(tn->key, tp->pos, tp->bits);
        // Taken while tn is still as tp last counted it; resize() may retire tn and return a
        // different node.
        int wasfull = tnode_full(tp, tnode_get_child(tp, cindex));
        tnode_put_child_reorg(tp, cindex, resize(t, tn), wasfull);
        // The slot in tp now points at the replacement, so the nodes parked by this step can start
        // their grace period.
        tnode_free_flush();
        // tp itself is still in place, as resize() replaces only the node passed to it and nodes
        // below.
        tn = tp;
    }
    rcu_assign_pointer(t->trie, resize(t, tn));
    tnode_free_flush();
}

static void insert_leaf_info(struct hlist_head *head, struct leaf_info *li)
{
    // Keeps the records ordered from longest to shortest prefix, for instance /24 before /16.
    // check_leaf() takes the first record that matches, so this order is what makes the longest
    // prefix win within a leaf.
    struct leaf_info *last = nullptr, *cur;
    hlist_for_each_entry(cur, head, hlist) {
        if (li->plen > cur->plen) {
            hlist_add_before_rcu(&li->hlist, &cur->hlist);
            return;
        }
        last = cur;
    }
    if (last)
        hlist_add_behind_rcu(&li->hlist, &last->hlist);
    else
        hlist_add_head_rcu(&li->hlist, head);
}

static struct leaf_info *find_leaf_info(struct leaf *l, int plen)
{
    struct leaf_info *li;
    hlist_for_each_entry_rcu(li, &l->list, hlist)
        if (li->plen == plen)
            return li;
    return nullptr;
}

static struct list_head *get_fa_head(struct leaf *l, int plen)
{
    struct leaf_info *li = find_leaf_info(l, plen);
    return li ? &li->falh : nullptr;
}

// Adds a prefix record for key/plen, creating the leaf if needed; the
// record's alias list, or null when memory ran out (nothing changed then).
static struct list_head *fib_insert_node(struct trie *t, u32 key, int plen)
{
    struct tnode *tp = nullptr;
    struct rt_trie_node *n = rcu_dereference_protected(t->trie, 1);
    unsigned int pos = 0;

    while (is_tnode(n)) {
        auto *tn = (struct tnode *)n;
        // A node may skip bits between its parent's index and its own. If the key differs in them
        // it does not belong below this node, and a new branch has to go in above it.
        if (!tkey_sub_equals(tn->key, pos, tn->pos - pos, key))
            break;
        tp = tn;
        pos = tn->pos + tn->bits;
        n = tnode_get_child(tn, tkey_extract_bits(key, tn->pos, tn->bits));
    }

    // The key is already present with other prefix lengths, so a further record is enough and the
    // shape of the trie does not change.
    if (n && trie_is_leaf(n) && tkey_equals(key, n->key)) {
        struct leaf_info *li = leaf_info_new(plen);
        if (!li)
            return nullptr;
        insert_leaf_info(&((struct leaf *)n)->list, li);
        return &li->falh;
    }

    struct leaf *l = leaf_new(key);
    if (!l)
        return nullptr;
    struct leaf_info *li = leaf_info_new(plen);
    if (!li) {
        kmem_cache_free(trie_leaf_kmem, l);
        return nullptr;
    }
    // The record is in place before the leaf is published, and both allocations are done before
    // the trie is touched.
    insert_leaf_info(&l->list, li);

    // The descent ended at an empty slot, so tp is set and the leaf fits in without a new branch.
    if (t->trie && !n) {
        put_child(tp, tkey_extract_bits(key, tp->pos, tp->bits), (struct rt_trie_node *)l);
    } else {
        // A one-bit node where the new key and n part ways takes n's place.
        pos = tp ? tp->pos + tp->bits : 0;
        unsigned int newpos = n ? tkey_mismatch(key, pos, n->key) : 0;
        struct tnode *tn = tnode_new(n ? n->key : key, newpos, 1);
        if (!tn) {
            // Neither has been published, so they can be freed directly without a grace period.
            kfree(li);
            kmem_cache_free(trie_leaf_kmem, l);
            return nullptr;
        }
        // Set before n's parent is switched to tn below, so a reader climbing out of n still finds
        // its way up to tp.
        node_set_parent((struct rt_trie_node *)tn, tp);
        unsigned int missbit = tkey_extract_bits(key, newpos, 1);
        put_child(tn, missbit, (struct rt_trie_node *)l);
        put_child(tn, 1 - missbit, n);
        if (tp)
            put_child(tp, tkey_extract_bits(key, tp->pos, tp->bits), (struct rt_trie_node *)tn);
        else
            rcu_assign_pointer(t->trie, (struct rt_trie_node *)tn);
        tp = tn;
    }
    if (tp && tp->pos + tp->bits > KEYLENGTH)
        pr_warn("fib_trie tp=%p pos=%d, bits=%d, key=%0x plen=%d\n", tp, tp->pos, tp->bits,
                key, plen);
    // The counts of tp have changed, which may call for widening or narrowing there and, in turn,
    // at each ancestor.
    trie_rebalance(t, tp);
    return &li->falh;
}

// Unlinks an empty leaf and rebalances; the leaf goes after a grace period.
static void trie_leaf_remove(struct trie *t, struct leaf *l)
{
    struct tnode *tp = node_parent((struct rt_trie_node *)l);
    // A leaf without a parent is the root, and removing it leaves the trie empty.
    if (tp) {
        put_child(tp, tkey_extract_bits(l->key, tp->pos, tp->bits), nullptr);
        trie_rebalance(t, tp);
    } else {
        rcu_assign_pointer(t->trie, nullptr);
    }
    // Queued only after the unlinking above, so readers that start later cannot reach the leaf.
    free_leaf(l);
}

// The first leaf after slot c of p (from slot 0 when c is null), climbing
// when a node's slots run out.
static struct leaf *leaf_walk_rcu(struct tnode *p, struct rt_trie_node *c)
{
    // The position is derived from c's key rather than stored, so the walk needs no state beyond
    // the current leaf. Slots are taken in ascending order, which yields leaves in ascending key
    // order.
    unsigned int idx = c ? tkey_extract_bits(c->key, p->pos, p->bits) + 1 : 0;
    for (;;) {
        while (idx < tnode_child_length(p)) {
            c = tnode_get_child_rcu(p, idx++);
            if (!c)
                continue;
            if (trie_is_leaf(c))
                return (struct leaf *)c;
            p = (struct tnode *)c;
            idx = 0;
        }
        c = (struct rt_trie_node *)p;
        p = node_parent_rcu(c);
        if (!p)
            return nullptr;
        idx = tkey_extract_bits(c->key, p->pos, p->bits) + 1;
    }
}

// Walks the aliases of one leaf for the flow; 1 when none fits.
static int check_leaf(struct fib_table *tb, struct trie *t, struct leaf *l, t_key key,
               const struct flowi4 *flp, struct fib_result *res, int fib_flags)
{
    // Returns 0 with res filled in, the negative error of the route type, or 1 so that
    // fib_table_lookup() goes on to shorter prefixes.
    struct leaf_info *li;
    hlist_for_each_entry_rcu(li, &l->list, hlist) {
        if (l->key != (key & li->mask_plen))
            continue;
        struct fib_alias *fa;
        list_for_each_entry_rcu(fa, &li->falh, fa_list) {
            struct fib_info *fi = fa->fa_info;
            // An alias with tos 0 accepts any flow; another value must match exactly.
            if (fa->fa_tos && fa->fa_tos != flp->flowi4_tos)
                continue;
            if (fi->fib_dead)
                continue;
            // Higher scope values are narrower, so a flow that asks for link scope is not served
            // by a route of universe scope.
            if (fi->fib_scope < flp->flowi4_scope)
                continue;
            // Remembered so that replacing or deleting this alias flushes the route cache only if
            // a lookup has used it.
            fa->fa_state |= FA_S_ACCESSED;
            int err = fib_props[fa->fa_type].error;
            // Error types answer here, before any next hop is looked at, because they need none.
            if (err) {
                t->stats.semantic_match_passed++;
                return err;
            }
            if (fi->fib_flags & NH_F_DEAD)
                continue;
            for (int nhsel = 0; nhsel < fi->fib_nhs; nhsel++) {
                const struct fib_nh *nh = &fi->fib_nh[nhsel];
                if (nh->nh_flags & NH_F_DEAD)
                    continue;
                if (flp->flowi4_oif && flp->flowi4_oif != nh->nh_oif)
                    continue;
                t->stats.semantic_match_passed++;
                res->prefixlen = (unsigned char)li->plen;
                res->nh_sel = (unsigned char)nhsel;
                res->type = fa->fa_type;
                res->scope = fi->fib_scope;
                res->fi = fi;
                res->table = tb;
                res->fa_head = &li->falh;
                // Without FIB_LOOKUP_NOREF the caller receives its own reference to fi.
                if (!(fib_flags & FIB_LOOKUP_NOREF))
                    atomic_inc(&fi->fib_clntref);
                return 0;
            }
        }
        t->stats.semantic_match_miss++;
    }
    return 1;
}

// Removes the aliases of dead route information from a leaf, or every
// alias with all; the count.
static int trie_flush_leaf(struct fib_table *tb, struct leaf *l, bool all)
{
    int found = 0;
    struct leaf_info *li;
    struct hlist_node *tmp;
    // Both loops use the safe iterators because the current entry may be unlinked inside them.
    hlist_for_each_entry_safe(li, tmp, &l->list, hlist) {
        struct fib_alias *fa, *fa_node;
        list_for_each_entry_safe(fa, fa_node, &li->falh, fa_list) {
            struct fib_info *fi = fa->fa_info;
            if (!all && (!fi || !(fi->fib_flags & NH_F_DEAD)))
                continue;
            list_del_rcu(&fa->fa_list);
            if (li->plen == 0)
                tb->tb_num_default--;
            fib_release_info(fi);
            alias_free_mem_rcu(fa);
            found++;
        }
        // The leaf stays linked even if its last record goes; trie_flush() removes it later, since
        // doing so here would pull it out from under the walk.
        if (list_empty(&li->falh)) {
            hlist_del_rcu(&li->hlist);
            free_leaf_info(li);
        }
    }
    return found;
}

} // extern "C"

extern "C" struct leaf *fib_find_node(struct trie *t, u32 key)
{
    // Exact match on the key only: no backtracking, and the prefix length is left to
    // find_leaf_info().
    struct rt_trie_node *n = rcu_dereference(t->trie);
    unsigned int pos = 0;
    while (is_tnode(n)) {
        auto *tn = (struct tnode *)n;
        if (!tkey_sub_equals(tn->key, pos, tn->pos - pos, key))
            return nullptr;
        pos = tn->pos + tn->bits;
        n = tnode_get_child_rcu(tn, tkey_extract_bits(key, tn->pos, tn->bits));
    }
    // After the loop n is a leaf or null. The whole key is compared because bits skipped on the
    // way to the leaf have not been checked.
    if (n && tkey_equals(key, n->key))
        return (struct leaf *)n;
    return nullptr;
}

extern "C" struct leaf *trie_firstleaf(struct trie *t)
{
    struct rt_trie_node *n = rcu_dereference(t->trie);
    if (!n)
        return nullptr;
    if (trie_is_leaf(n))
        return (struct leaf *)n;
    return leaf_walk_rcu((struct tnode *)n, nullptr);
}

extern "C" struct leaf *trie_nextleaf(struct leaf *l)
{
    // A leaf without a parent is the whole trie, so nothing follows it.
    struct tnode *p = node_parent_rcu((struct rt_trie_node *)l);
    if (!p)
        return nullptr;
    return leaf_walk_rcu(p, (struct rt_trie_node *)l);
}

extern "C" struct fib_alias *fib_find_alias(struct list_head *fah, u8 tos, u32 prio)
{
    // A list is sorted by descending tos, then ascending priority. The result is the first entry
    // that a new alias with this tos and priority has to precede, or null for the end, so callers
    // must check whether it is really equal. With (tos 0, priority 5) and (0, 10), asking for (0,
    // 7) gives the second and (4, 1) gives the first.
    if (!fah)
        return nullptr;
    struct fib_alias *fa;
    list_for_each_entry(fa, fah, fa_list) {
        if (fa->fa_tos > tos)
            continue;
        if (fa->fa_info->fib_priority >= prio || fa->fa_tos < tos)
            return fa;
    }
    return nullptr;
}

extern "C" int fib_table_lookup(struct fib_table *tb, const struct flowi4 *flp,
                                struct fib_result *res, int fib_flags)
{
    struct trie *t = fib_table_trie(tb);
    // In host order the first bit of the address is the most significant one, as the index
    // arithmetic expects.
    t_key key = ntohl(flp->daddr);
    int ret;

    rcu_read_lock();
    struct rt_trie_node *n = rcu_dereference(t->trie);
    if (!n) {
        rcu_read_unlock();
        return 1;
    }
    t->stats.gets++;
    if (trie_is_leaf(n)) {
        ret = check_leaf(tb, t, (struct leaf *)n, key, flp, res, fib_flags);
        rcu_read_unlock();
        return ret;
    }

    {
        auto *pn = (struct tnode *)n;
        int chopped_off = 0;
        // The number of leading key bits still being matched. Backtracking lowers it, and bits
        // beyond it count as zero, which is how shorter prefixes are stored.
        int current_prefix_length = KEYLENGTH;
        t_key cindex = 0;

        for (;;) {
            int pos = pn->pos, bits = pn->bits;
            // On entering a node the index comes from the key; after a backtrack the index already
            // reduced below has to be kept.
            if (!chopped_off)
                cindex = tkey_extract_bits(mask_pfx(key, current_prefix_length), pos, bits);
            n = tnode_get_child_rcu(pn, cindex);
            if (!n) {
                t->stats.null_node_hit++;
                goto backtrace;
            }
            if (trie_is_leaf(n)) {
                ret = check_leaf(tb, t, (struct leaf *)n, key, flp, res, fib_flags);
                // Only 1 means keep searching. A negative error is the answer of the matching
                // route and ends the lookup just as 0 does.
                if (ret > 0)
                    goto backtrace;
                rcu_read_unlock();
                return ret;
            }
            {
                auto *cn = (struct tnode *)n;
                // With bits already chopped, only a child whose skipped key
                // bits below the running length are zero can hold a match.
                if (current_prefix_length < pos + bits) {
                    if (tkey_extract_bits(cn->key, current_prefix_length,
                                          cn->pos - current_prefix_length) ||
                        !rcu_dereference(cn->child[0]))
                        goto backtrace;
                }
                // Descending looks only at index bits, so the bits skipped before cn are checked
                // here. At the first difference mp, a shorter prefix of the key can still lie
                // below cn only if cn's key is zero from mp up to its position; the running length
                // then drops to mp.
                t_key pref_mismatch = mask_pfx(cn->key ^ key, cn->pos);
                if (pref_mismatch) {
                    unsigned int mp = (unsigned int)__builtin_clz(pref_mismatch);
                    if (tkey_extract_bits(cn->key, mp, cn->pos - mp) != 0)
                        goto backtrace;
                    if (current_prefix_length >= cn->pos)
                        current_prefix_length = mp;
                }
                pn = cn;
                chopped_off = 0;
                continue;
            }
backtrace:
            // Clear the lowest set index bit not yet chopped; when none is
            // left, continue in the parent.
            for (;;) {
                chopped_off++;
                // Clearing a bit that is already zero would give the same child again, so such
                // bits are passed over. With 4 index bits and cindex 0110 the successive tries are
                // 0100 and 0000, then the parent. At pos 8 the running length falls to 10 and then
                // 9.
                while (chopped_off <= pn->bits && !(cindex & (1U << (chopped_off - 1))))
                    chopped_off++;
                // Signed: with every bit chopped this reaches pos - 1.
                if (current_prefix_length > pn->pos + pn->bits - chopped_off)
                    current_prefix_length = pn->pos + pn->bits - chopped_off;
                if (chopped_off <= pn->bits) {
                    cindex &= ~(1U << (chopped_off - 1));
                    break;
                }
                struct tnode *parent = node_parent_rcu((struct rt_trie_node *)pn);
                if (!parent) {
                    rcu_read_unlock();
                    return 1;
                }
                // The slot pn occupies in its parent, taken from pn's own key. The inner loop then
                // goes straight on to chop this index, since that slot has been searched.
                cindex = tkey_extract_bits(pn->key, parent->pos, parent->bits);
                pn = parent;
                chopped_off = 0;
                t->stats.backtrack++;
            }
        }
    }
}
EXPORT_SYMBOL_GPL(fib_table_lookup);

// The request's destination as a key: -EINVAL for a prefix length above 32
// or bits set beyond the prefix.
static int fib_config_key(const struct fib_config *cfg, u32 *key)
{
    if (cfg->fc_dst_len > 32)
        return -EINVAL;
    *key = ntohl(cfg->fc_dst);
    if (*key & ~mask_pfx(~0U, cfg->fc_dst_len))
        return -EINVAL;
    return 0;
}

extern "C" int fib_table_insert(struct fib_table *tb, struct fib_config *cfg)
{
    struct trie *t = fib_table_trie(tb);
    int plen = cfg->fc_dst_len;
    u8 tos = cfg->fc_tos;
    u32 key;
    if (int err = fib_config_key(cfg, &key); err < 0)
        return err;

    // Yields a reference to the route information. It passes to the new alias on success; failures
    // after this point leave through out, which drops it.
    struct fib_info *fi = fib_create_info(cfg);
    if (IS_ERR(fi))
        return PTR_ERR(fi);

    int err;
    struct fib_alias *new_fa;
    struct list_head *fa_head = nullptr;
    struct fib_alias *fa = nullptr;
    struct list_head *before = nullptr;     // insert ahead of this entry; null: at the end
    // fa_head stays null if either the leaf or the record for this prefix length is absent;
    // fib_insert_node() handles both cases further down.
    if (struct leaf *l = fib_find_node(t, key)) {
        fa_head = get_fa_head(l, plen);
        fa = fib_find_alias(fa_head, tos, fi->fib_priority);
    }
    if (fa)
        before = &fa->fa_list;

    // fib_find_alias() may return an entry that merely sorts after the new one, hence the
    // comparison.
    if (fa && fa->fa_tos == tos && fa->fa_info->fib_priority == fi->fib_priority) {
        err = -EEXIST;
        if (cfg->fc_nlflags & NLM_F_EXCL)
            goto out;

        // The group of aliases with this tos and priority: a perfect match,
        // and the entry after the group for an append.
        struct fib_alias *fa_first = fa, *fa_match = nullptr;
        struct list_head *after = fa_head;
        for (struct list_head *p = &fa->fa_list; p != fa_head; p = p->next) {
            struct fib_alias *cur = list_entry(p, struct fib_alias, fa_list);
            if (cur->fa_tos != tos || cur->fa_info->fib_priority != fi->fib_priority) {
                after = p;
                break;
            }
            if (cur->fa_type == cfg->fc_type && cur->fa_info == fi) {
                fa_match = cur;
                after = p;
                break;
            }
        }

        if (cfg->fc_nlflags & NLM_F_REPLACE) {
            if (fa_match) {
                // Replacing the first alias of the group with an identical one succeeds without
                // any change. An identical alias further back yields -EEXIST.
                if (fa_first == fa_match)
                    err = 0;
                goto out;
            }
            err = -ENOBUFS;
            new_fa = (struct fib_alias *)kmem_cache_alloc(fn_alias_kmem, GFP_KERNEL);
            if (!new_fa)
                goto out;
            struct fib_info *fi_drop = fa_first->fa_info;
            u8 state = fa_first->fa_state;
            new_fa->fa_tos = fa_first->fa_tos;
            new_fa->fa_info = fi;
            new_fa->fa_type = cfg->fc_type;
            new_fa->fa_state = state & ~FA_S_ACCESSED;
            // Readers find either the old or the new alias at this position and never a gap, which
            // removing and adding separately would allow.
            list_replace_rcu(&fa_first->fa_list, &new_fa->fa_list);
            alias_free_mem_rcu(fa_first);
            fib_release_info(fi_drop);
            if (state & FA_S_ACCESSED)
                rt_cache_flush(cfg->fc_nlinfo.nl_net);
            rtmsg_fib(RTM_NEWROUTE, htonl(key), new_fa, plen, tb->tb_id, &cfg->fc_nlinfo,
                      NLM_F_REPLACE);
            return 0;
        }
        if (fa_match)
            goto out;
        // Appending places the alias behind all those with equal tos and priority; otherwise it
        // goes ahead of the group and is preferred by lookups.
        if (cfg->fc_nlflags & NLM_F_APPEND)
            before = after == fa_head ? nullptr : after;
    }

    err = -ENOENT;
    if (!(cfg->fc_nlflags & NLM_F_CREATE))
        goto out;
    err = -ENOBUFS;
    new_fa = (struct fib_alias *)kmem_cache_alloc(fn_alias_kmem, GFP_KERNEL);
    if (!new_fa)
        goto out;
    new_fa->fa_info = fi;
    new_fa->fa_tos = tos;
    new_fa->fa_type = cfg->fc_type;
    new_fa->fa_state = 0;

    // Allocated after the alias, so a failure here leaves just that one object to free.
    if (!fa_head) {
        fa_head = fib_insert_node(t, key, plen);
        if (!fa_head) {
            kmem_cache_free(fn_alias_kmem, new_fa);
            err = -ENOMEM;
            goto out;
        }
    }
    if (!plen)
        tb->tb_num_default++;
    // list_add_tail_rcu() inserts ahead of the entry it is given; given the list head, it adds at
    // the end.
    list_add_tail_rcu(&new_fa->fa_list, before ? before : fa_head);
    rt_cache_flush(cfg->fc_nlinfo.nl_net);
    rtmsg_fib(RTM_NEWROUTE, htonl(key), new_fa, plen, tb->tb_id, &cfg->fc_nlinfo, 0);
    return 0;

out:
    fib_release_info(fi);
    return err;
}

extern "C" int fib_table_delete(struct fib_table *tb, struct fib_config *cfg)
{
    struct trie *t = fib_table_trie(tb);
    int plen = cfg->fc_dst_len;
    u8 tos = cfg->fc_tos;
    u32 key;
    if (int err = fib_config_key(cfg, &key); err < 0)
        return err;

    struct leaf *l = fib_find_node(t, key);
    if (!l)
        return -ESRCH;
    struct leaf_info *li = find_leaf_info(l, plen);
    if (!li)
        return -ESRCH;
    struct list_head *fa_head = &li->falh;
    // With priority 0 this finds the start of the aliases with this tos, or an entry of lower tos,
    // at which the loop below stops at once.
    struct fib_alias *fa = fib_find_alias(fa_head, tos, 0);
    if (!fa)
        return -ESRCH;

    struct fib_alias *victim = nullptr;
    for (struct list_head *p = &fa->fa_list; p != fa_head; p = p->next) {
        struct fib_alias *cur = list_entry(p, struct fib_alias, fa_list);
        struct fib_info *fi = cur->fa_info;
        if (cur->fa_tos != tos)
            break;
        // Zero fields in the request, and a scope of RT_SCOPE_NOWHERE, act as wildcards; the first
        // alias that fits is removed.
        if ((!cfg->fc_type || cur->fa_type == cfg->fc_type) &&
            (cfg->fc_scope == RT_SCOPE_NOWHERE || fi->fib_scope == cfg->fc_scope) &&
            (!cfg->fc_prefsrc || fi->fib_prefsrc == cfg->fc_prefsrc) &&
            (!cfg->fc_protocol || fi->fib_protocol == cfg->fc_protocol) &&
            fib_nh_match(cfg, fi) == 0) {
            victim = cur;
            break;
        }
    }
    if (!victim)
        return -ESRCH;

    // Sent while the alias and its route information are still held, since the message is built
    // from them.
    rtmsg_fib(RTM_DELROUTE, htonl(key), victim, plen, tb->tb_id, &cfg->fc_nlinfo, 0);
    list_del_rcu(&victim->fa_list);
    if (!plen)
        tb->tb_num_default--;
    // Cleanup runs upwards: the last alias takes the prefix record with it, and the last record
    // takes the leaf.
    if (list_empty(fa_head)) {
        hlist_del_rcu(&li->hlist);
        free_leaf_info(li);
    }
    if (hlist_empty(&l->list))
        trie_leaf_remove(t, l);
    if (victim->fa_state & FA_S_ACCESSED)
        rt_cache_flush(cfg->fc_nlinfo.nl_net);
    fib_release_info(victim->fa_info);
    alias_free_mem_rcu(victim);
    return 0;
}

static int trie_flush(struct fib_table *tb, bool all)
{
    struct trie *t = fib_table_trie(tb);
    struct leaf *ll = nullptr;
    int found = 0;
    // A leaf emptied here is unlinked only once the walk has left it.
    for (struct leaf *l = trie_firstleaf(t); l; l = trie_nextleaf(l)) {
        found += trie_flush_leaf(tb, l, all);
        // Removing a leaf rebalances the trie and may replace the nodes around it, while
        // trie_nextleaf() starts from the current leaf's parent. By now l has been reached, so its
        // predecessor can go.
        if (ll && hlist_empty(&ll->list))
            trie_leaf_remove(t, ll);
        ll = l;
    }
    // The last leaf has no successor to trigger its removal in the loop.
    if (ll && hlist_empty(&ll->list))
        trie_leaf_remove(t, ll);
    return found;
}

extern "C" int fib_table_flush(struct fib_table *tb)
{
    int found = trie_flush(tb, false);
    pr_debug("trie_flush found=%d\n", found);
    return found;
}

extern "C" struct fib_table *fib_trie_table(u32 id)
{
    // The table and its trie share one allocation, with fib_table_trie() giving the trie, so a
    // single kfree() releases both.
    auto *tb = (struct fib_table *)kmalloc(sizeof(struct fib_table) + sizeof(struct trie),
                                           GFP_KERNEL);
    if (!tb)
        return nullptr;
    INIT_HLIST_NODE(&tb->tb_hlist);
    tb->tb_id = id;
    tb->tb_default = -1;
    tb->tb_num_default = 0;
    struct trie *t = fib_table_trie(tb);
    RCU_INIT_POINTER(t->trie, nullptr);
    t->stats = {};
    return tb;
}

extern "C" void fib_free_table(struct fib_table *tb)
{
    // Routes whose information is alive (error routes have no device to
    // die with) go with the table: left behind, their information would
    // stay hashed and counted with a namespace that is gone.
    trie_flush(tb, true);
    kfree(tb);
}

extern "C" void fib_trie_init(void)
{
    // SLAB_PANIC halts the system if a cache cannot be created, so there is no error to check.
    fn_alias_kmem = kmem_cache_create("ip_fib_alias", sizeof(struct fib_alias), 0,
                                      SLAB_PANIC, nullptr);
    trie_leaf_kmem = kmem_cache_create("ip_fib_trie", max(sizeof(struct leaf),
                                                          sizeof(struct leaf_info)),
                                       0, SLAB_PANIC, nullptr);
}
