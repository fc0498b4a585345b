// The IPv6 prefix tree: a radix tree over the 128 address bits whose nodes
// hold the routes of one prefix, with source-prefix subtrees; insertion,
// removal with repair, longest-prefix and exact lookup, and the resumable
// walkers that cleaning, collection and dumps run on. Portable: the host
// tests build it against a brute-force reference.
#define pr_fmt(fmt) "IPv6: " fmt
#include <tovra/ip6_fib.h>
#include <tovra/ip6_route.h>
#include <tovra/ipv6.h>
#include <tovra/net_namespace.h>
#include <tovra/slab.h>
#include <tovra/timer.h>
#include <tovra/jiffies.h>
#include <tovra/rculist.h>
#include <tovra/printk.h>
#include <tovra/bug.h>
#include <tovra/errno.h>
#include <tovra/byteorder.h>
#include <uapi/tovra/netlink.h>
#include <uapi/tovra/rtnetlink.h>

extern "C" {
// Walks now under way. Code that unlinks a route or frees a node goes through this list and moves
// the walkers standing on it, so that a suspended walk does not resume on something gone.
LIST_HEAD(fib6_walkers);
// Guards membership of fib6_walkers. Tree changes take it for reading and still rewrite the state,
// node and leaf of the walkers they find, so it does not serialize those fields.
DEFINE_RWLOCK(fib6_walker_lock);
}

namespace {

struct kmem_cache *fib6_node_kmem;
} // namespace

extern "C" {

// The last serial number handed out by fib6_new_sernum, shared by the trees of all tables.
u32 rt_sernum;

} // extern "C"

namespace {

// These byte offsets choose which key of a route a tree level compares: destination in the main
// tree, source in a subtree. The same insertion and search code serves both levels.
constexpr int dst_offset = offsetof(struct rt6_info, rt6i_dst);
constexpr int src_offset = offsetof(struct rt6_info, rt6i_src);

// Takes the place of a missing source address in fib6_lookup, so that the source level has an
// address to compare.
const struct in6_addr fib6_any_addr = {};

// A node stores no prefix of its own, just fn_bit; the address bits come from its leaf. That is
// why a node without routes must still borrow a route as leaf: a null leaf would be dereferenced
// here.
const struct rt6key *node_key(const struct rt6_info *leaf, int offset)
{
    return (const struct rt6key *)((const u8 *)leaf + offset);
}

// Bit n counts from the most significant bit of the first byte; bits past
// the address read as 0.
bool addr_bit_set(const struct in6_addr *addr, int n)
{
    // A host node has fn_bit 128. Without this test the index below would be 4, one word past the
    // address.
    if (n >= 128)
        return false;
    // For n = 33 the word is 33 >> 5 = 1 and the mask is 1 << 30, the second bit from the top;
    // htonl puts the mask in the byte order of the stored address.
    return addr->s6_addr32[n >> 5] & htonl(1U << (31 - (n & 31)));
}

// Index of the first differing bit, 128 when equal.
int addr_diff(const struct in6_addr *a, const struct in6_addr *b)
{
    for (int i = 0; i < 4; i++) {
        // The xor is turned to host order so that leading zeros count from the first address bit.
        // If just the lowest bit of the second word differs, i is 1 and the clz is 31, giving bit
        // 63. A zero x must be skipped, since __builtin_clz(0) is undefined.
        u32 x = ntohl(a->s6_addr32[i] ^ b->s6_addr32[i]);
        if (x)
            return i * 32 + __builtin_clz(x);
    }
    return 128;
}

struct fib6_node *node_alloc()
{
    // Zeroed memory matters: the callers set just some fields and rely on null links, a null leaf
    // and clear flags for the others. GFP_ATOMIC because insertion can run under a table's
    // spinning lock.
    return (struct fib6_node *)kmem_cache_zalloc(fib6_node_kmem, GFP_ATOMIC);
}

void node_free(struct fib6_node *fn)
{
    kmem_cache_free(fib6_node_kmem, fn);
}

struct rt6_info *null_entry(struct net *net)
{
    return net->ipv6.ip6_null_entry;
}

// Gateway routes outside autoconfiguration and redirects may share a metric
// as equal-cost siblings.
bool rt6_qualify_for_ecmp(const struct rt6_info *rt)
{
    return (rt->rt6i_flags & (RT6F_GATEWAY | RT6F_ADDRCONF | RT6F_DYNAMIC)) == RT6F_GATEWAY;
}

struct fib6_node *subtree_of(const struct fib6_node *fn)
{
    return fn->subtree;
}

// Moves every walker standing on old's routes over to rt (a replacement).
void walkers_replace_leaf(struct rt6_info *old, struct rt6_info *rt)
{
    read_lock(&fib6_walker_lock);
    struct fib6_walker_t *w;
    list_for_each_entry(w, &fib6_walkers, lh) {
        if (w->state == FWS_C && w->leaf == old)
            w->leaf = rt;
    }
    read_unlock(&fib6_walker_lock);
}

// Takes rt out of its equal-cost ring. Each member counts the others, so in a ring of three every
// count is 2; after one leaves, the two that remain hold 1 and rt holds 0.
void siblings_leave(struct rt6_info *rt)
{
    if (!rt->rt6i_nsiblings)
        return;
    struct rt6_info *sibling, *next;
    // The iteration starts from rt's own link and so visits the other members but not rt itself.
    list_for_each_entry_safe(sibling, next, &rt->rt6i_siblings, rt6i_siblings)
        sibling->rt6i_nsiblings--;
    rt->rt6i_nsiblings = 0;
    list_del_init(&rt->rt6i_siblings);
}

// Arms the collection timer when a route that can age enters the tree. A timer already pending
// keeps its time, so a stream of insertions cannot push collection back for ever.
void fib6_start_gc(struct net *net, struct rt6_info *rt)
{
    if (!timer_pending(&net->ipv6.ip6_fib_timer) &&
        (rt->rt6i_flags & (RT6F_EXPIRES | RT6F_CACHE)))
        mod_timer(&net->ipv6.ip6_fib_timer, jiffies + net->ipv6.sysctl.ip6_rt_gc_interval);
}

int fib6_prune_clone(struct rt6_info *rt, void *)
{
    // For fib6_clean_node a negative result means delete this route and 0 means keep it.
    return (rt->rt6i_flags & RT6F_CACHE) ? -1 : 0;
}

void fib6_prune_clones(struct net *net, struct fib6_node *fn)
{
    // The 1 asks for a pruned walk: below fn it handles the first nodes that have routes and does
    // not go beneath them, since clones further down fall under a more specific route.
    fib6_clean_tree(net, fn, fib6_prune_clone, 1, nullptr);
}

// The create check of an insertion walk: an error, or 0 to go on.
int fib6_may_create(bool allow_create, bool replace_required)
{
    if (allow_create)
        return 0;
    if (replace_required) {
        pr_warn("Can't replace route, no match found\n");
        return -ENOENT;
    }
    // A request with neither create nor replace is only warned about and still goes on to create
    // the route.
    pr_warn("NLM_F_CREATE should be set when creating new route\n");
    return 0;
}

extern "C" {
// Finds or makes the node of addr/plen below root (keys at offset).
static struct fib6_node *fib6_add_1(struct fib6_node *root, const struct in6_addr *addr, int plen,
                                    int offset, bool allow_create, bool replace_required)
{
    struct fib6_node *fn = root, *pn = nullptr;
    const struct rt6key *key = nullptr;
    bool dir = false;
    // One new number stamps every node on the path to the new prefix. Cached users that remember
    // an older number can thereby tell that the tree above their route has changed.
    u32 sernum = fib6_new_sernum();

    do {
        key = node_key(fn->leaf, offset);
        // The walk has gone too far when the new prefix is shorter than this node's, or differs
        // from it within the node's fn_bit bits. The new node then belongs between this node and
        // its parent.
        if (plen < fn->fn_bit || !ipv6_prefix_equal(&key->addr, addr, fn->fn_bit))
            goto insert_above;
        if (plen == fn->fn_bit) {
            // The borrowed key holder goes; the caller links the real route.
            if (!(fn->fn_flags & FN_HAS_ROUTES)) {
                // Clearing the leaf leaves the node without a key, so a caller that then fails to
                // add its route has to run the repair or lend a leaf again.
                rt6_release(fn->leaf);
                fn->leaf = nullptr;
            }
            fn->fn_sernum = sernum;
            return fn;
        }
        fn->fn_sernum = sernum;
        dir = addr_bit_set(addr, fn->fn_bit);
        pn = fn;
        fn = dir ? fn->right : fn->left;
    } while (fn);

    {
        if (int err = fib6_may_create(allow_create, replace_required); err)
            return (struct fib6_node *)ERR_PTR(err);
        struct fib6_node *ln = node_alloc();
        if (!ln)
            return (struct fib6_node *)ERR_PTR(-ENOMEM);
        // The new node is returned with a null leaf and no FN_HAS_ROUTES. The caller must give it
        // a route or hand it to fib6_repair_tree.
        ln->fn_bit = (u16)plen;
        ln->parent = pn;
        ln->fn_sernum = sernum;
        if (dir)
            pn->right = ln;
        else
            pn->left = ln;
        return ln;
    }

insert_above:
    if (int err = fib6_may_create(allow_create, replace_required); err)
        return (struct fib6_node *)ERR_PTR(err);
    // The parent is not null here: a root has fn_bit 0, which any prefix matches, so the jump is
    // not taken at a root. The loop has thus descended at least once, and dir still tells on which
    // side of pn the node fn hangs.
    pn = fn->parent;
    {
        int bit = addr_diff(addr, &key->addr);
        // The prefixes part before the new one ends, so neither covers the other and a branching
        // node is needed. With an existing /64 and a new /48 that first differ at bit 40, 48 > 40
        // puts a node at bit 40 above both. If they agree in the first 48 bits, the /48 goes
        // directly above the /64.
        if (plen > bit) {
            struct fib6_node *in = node_alloc();
            struct fib6_node *ln = node_alloc();
            // Both nodes are allocated before any link changes, so a failure leaves the tree's
            // shape as it was.
            if (!in || !ln) {
                if (in)
                    node_free(in);
                if (ln)
                    node_free(ln);
                return (struct fib6_node *)ERR_PTR(-ENOMEM);
            }
            in->fn_bit = (u16)bit;
            in->parent = pn;
            // The branching node has no routes and borrows the leaf of fn, whose first fn_bit bits
            // are right for it. The borrowed leaf holds a reference of its own, which is given
            // back when another leaf replaces it or the node goes.
            in->leaf = fn->leaf;
            atomic_inc(&in->leaf->rt6i_ref);
            in->fn_sernum = sernum;
            if (dir)
                pn->right = in;
            else
                pn->left = in;
            ln->fn_bit = (u16)plen;
            ln->parent = in;
            fn->parent = in;
            ln->fn_sernum = sernum;
            if (addr_bit_set(addr, bit)) {
                in->right = ln;
                in->left = fn;
            } else {
                in->left = ln;
                in->right = fn;
            }
            return ln;
        }
        struct fib6_node *ln = node_alloc();
        if (!ln)
            return (struct fib6_node *)ERR_PTR(-ENOMEM);
        ln->fn_bit = (u16)plen;
        ln->parent = pn;
        ln->fn_sernum = sernum;
        if (dir)
            pn->right = ln;
        else
            pn->left = ln;
        // The new prefix covers fn, so fn becomes its only child. The side is the first bit of
        // fn's key after the new prefix, bit number plen.
        if (addr_bit_set(&key->addr, plen))
            ln->right = fn;
        else
            ln->left = fn;
        fn->parent = ln;
        return ln;
    }
}
}

void fib6_drop_borrowed(struct net *net, struct fib6_node *fn, struct rt6_info *rt);

// Links rt into fn's list, ordered by metric.
int fib6_add_rt2node(struct fib6_node *fn, struct rt6_info *rt, struct nl_info *info)
{
    // The insertion point is found first and the list is changed last, so the error returns leave
    // the list as it was. Returns 0, -EEXIST or -ENOENT.
    struct net *net = info->nl_net;
    struct rt6_info *iter = nullptr;
    // ins points at the link to be rewritten, either the node's leaf or the previous route's next
    // pointer, which makes the head of the list no special case.
    struct rt6_info **ins = &fn->leaf;
    bool replace = info->nlh && (info->nlh->nlmsg_flags & NLM_F_REPLACE);
    // A call without a netlink message counts as a create request.
    bool add = !info->nlh || (info->nlh->nlmsg_flags & NLM_F_CREATE);
    bool found = false;

    for (iter = fn->leaf; iter; iter = iter->dst.rt6_next) {
        if (iter->rt6i_metric == rt->rt6i_metric) {
            if (info->nlh && (info->nlh->nlmsg_flags & NLM_F_EXCL))
                return -EEXIST;
            // A replacement takes the first route of equal metric, whatever its gateway or device.
            if (replace) {
                found = true;
                break;
            }
            // Same metric, device, interface and gateway make a duplicate. The old route stays and
            // takes over the new lifetime: it becomes permanent if the new one has no expiry. An
            // old route that was already permanent is left so.
            if (iter->dst.dev == rt->dst.dev && iter->rt6i_idev == rt->rt6i_idev &&
                ipv6_addr_equal(&iter->rt6i_gateway, &rt->rt6i_gateway)) {
                // Earlier passes may have counted siblings, but rt joins no ring, so the count
                // must go back to 0.
                rt->rt6i_nsiblings = 0;
                if (iter->rt6i_flags & RT6F_EXPIRES) {
                    if (!(rt->rt6i_flags & RT6F_EXPIRES))
                        rt6_clean_expires(iter);
                    else
                        rt6_set_expires(iter, rt->dst.expires);
                }
                return -EEXIST;
            }
            if (rt6_qualify_for_ecmp(iter) && rt6_qualify_for_ecmp(rt))
                rt->rt6i_nsiblings++;
        }
        // The list ascends by metric, and equal metrics keep their order of arrival. With 256 and
        // 1024 present, a new 512 stops at 1024 and is linked before it.
        if (iter->rt6i_metric > rt->rt6i_metric)
            break;
        ins = &iter->dst.rt6_next;
    }

    // The head of the list is about to change, so the saved round-robin position is dropped and
    // selection starts afresh.
    if (ins == &fn->leaf)
        fn->rr_ptr = nullptr;

    if (rt->rt6i_nsiblings) {
        for (struct rt6_info *sibling = fn->leaf; sibling; sibling = sibling->dst.rt6_next) {
            if (sibling->rt6i_metric == rt->rt6i_metric && rt6_qualify_for_ecmp(sibling)) {
                // Any one qualifying route of this metric is enough, as its link leads to the
                // whole ring.
                list_add_tail(&rt->rt6i_siblings, &sibling->rt6i_siblings);
                break;
            }
        }
        struct rt6_info *sibling, *next;
        list_for_each_entry_safe(sibling, next, &rt->rt6i_siblings, rt6i_siblings) {
            // The count gathered in rt during the scan must equal each member's count after this
            // step. Two old siblings at 1 rise to 2, and rt has counted 2.
            sibling->rt6i_nsiblings++;
            WARN_ON(sibling->rt6i_nsiblings != rt->rt6i_nsiblings);
        }
    }

    // Covers a node that exists but has no route of this metric. A prefix whose node is missing
    // has already been refused by fib6_may_create.
    if (replace && !found && !add) {
        pr_warn("NLM_F_REPLACE set, but no existing node found!\n");
        return -ENOENT;
    }
    if (!replace && !add)
        pr_warn("NLM_F_CREATE should be set when creating new route\n");

    // iter is the first route with a larger metric here, or null at the end of the list; in the
    // other branch it is the route being replaced.
    if (!found) {
        rt->dst.rt6_next = iter;
        *ins = rt;
        rt->rt6i_node = fn;
        atomic_inc(&rt->rt6i_ref);
        inet6_rt_notify(RTM_NEWROUTE, rt, info);
        net->ipv6.rt6_stats->fib_rt_entries++;
    } else {
        // The old route leaves its ring, its node and any walker on it, so
        // nothing keeps pointing at it once it is released.
        *ins = rt;
        rt->rt6i_node = fn;
        rt->dst.rt6_next = iter->dst.rt6_next;
        atomic_inc(&rt->rt6i_ref);
        if (fn->rr_ptr == iter)
            fn->rr_ptr = nullptr;
        siblings_leave(iter);
        walkers_replace_leaf(iter, rt);
        iter->rt6i_node = nullptr;
        iter->dst.rt6_next = nullptr;
        inet6_rt_notify(RTM_NEWROUTE, rt, info);
        fib6_drop_borrowed(net, fn, iter);
        // Last use of the old route: this gives up the list's reference and may free it, so it has
        // to follow every step that still reads iter.
        rt6_release(iter);
    }
    // The flag separates a node's own routes from a borrowed leaf. Setting it once per node also
    // keeps the count of route nodes right when further routes join.
    if (!(fn->fn_flags & FN_HAS_ROUTES)) {
        net->ipv6.rt6_stats->fib_route_nodes++;
        fn->fn_flags |= FN_HAS_ROUTES;
    }
    return 0;
}

// A child's key holder. A node a failed insertion left without its leaf
// (still to be repaired) lends one of its own children's: a null leaf
// would leave the asking node with the null route's key, and later
// insertions below it would be split off at the wrong place.
struct rt6_info *leaf_below(struct fib6_node *fn)
{
    while (fn && !fn->leaf)
        fn = fn->left ? fn->left : fn->right;
    return fn ? fn->leaf : nullptr;
}

// A key holder for a node without routes: a route from below it.
struct rt6_info *fib6_find_prefix(struct net *net, struct fib6_node *fn)
{
    // The root of a source subtree stands for the empty source prefix, so the null route serves as
    // its key holder and no route from below is taken.
    if (fn->fn_flags & FN_SUBTREE_ROOT)
        return null_entry(net);
    while (fn) {
        if (fn->left)
            return leaf_below(fn->left);
        if (fn->right)
            return leaf_below(fn->right);
        // Without children, the node is kept for its subtree. The next pass looks at the children
        // of the subtree's root, whose routes carry this node's destination.
        fn = subtree_of(fn);
    }
    return nullptr;
}

void give_borrowed_leaf(struct net *net, struct fib6_node *fn)
{
    fn->leaf = fib6_find_prefix(net, fn);
    if (!fn->leaf) {
        WARN_ON(1);
        fn->leaf = null_entry(net);
    }
    // Each borrowing takes a reference, so the route cannot be freed while the node uses it as
    // key. The caller must already have disposed of the old leaf or still hold it in a variable to
    // release.
    atomic_inc(&fn->leaf->rt6i_ref);
}

// rt has left fn's list: nodes from fn up that borrowed it as their key
// holder take another, so that nothing of the tree keeps it (and its
// device and interface references) once its last list reference goes.
// Climbing from below, every node's children already hold live routes.
void fib6_drop_borrowed(struct net *net, struct fib6_node *fn, struct rt6_info *rt)
{
    // One reference means that just the list's own is left and no node borrows the route, so the
    // climb can be skipped.
    if (atomic_read(&rt->rt6i_ref) == 1)
        return;
    for (; fn; fn = fn->parent) {
        if (!(fn->fn_flags & FN_HAS_ROUTES) && fn->leaf == rt) {
            // The new leaf is in place before the old reference goes. The release cannot free rt,
            // because the caller still holds the list's reference.
            give_borrowed_leaf(net, fn);
            rt6_release(rt);
        }
    }
    WARN_ON(atomic_read(&rt->rt6i_ref) != 1);
}

extern "C" {
// For a node that holds no routes and has no leaf: removes what is no longer
// needed above it. Returns the node where repair stopped.
static struct fib6_node *fib6_repair_tree(struct net *net, struct fib6_node *fn)
{
    // Each round either keeps fn with a fresh borrowed leaf or frees it and looks at its parent,
    // so one removal can dissolve a chain of nodes that held no routes.
    for (;;) {
        WARN_ON(fn->fn_flags & FN_HAS_ROUTES);
        WARN_ON(fn->fn_flags & FN_TOP_ROOT);
        WARN_ON(fn->leaf);

        int children = 0;
        struct fib6_node *child = nullptr;
        if (fn->right) {
            child = fn->right;
            children |= 1;
        }
        if (fn->left) {
            child = fn->left;
            children |= 2;
        }
        // Three reasons to keep a node without routes: it branches two ways, it owns a source
        // subtree, or it is the root of a subtree that still has children.
        if (children == 3 || subtree_of(fn) || ((fn->fn_flags & FN_SUBTREE_ROOT) && children)) {
            give_borrowed_leaf(net, fn);
            return fn->parent;
        }

        struct fib6_node *pn = fn->parent;
        unsigned char nstate;
        if (subtree_of(pn) == fn) {
            WARN_ON(!(fn->fn_flags & FN_SUBTREE_ROOT));
            pn->subtree = nullptr;
            // The subtree is done with, so a walker moved to pn goes on with pn's left side and
            // does not look for the subtree again.
            nstate = FWS_L;
        } else {
            WARN_ON(fn->fn_flags & FN_SUBTREE_ROOT);
            if (pn->right == fn)
                pn->right = child;
            else if (pn->left == fn)
                pn->left = child;
            else
                WARN_ON(1);
            if (child)
                child->parent = pn;
            // Resuming at the right side suits both cases: if fn was the left child the right one
            // is still due, and if it was the right child that link is now null and the walker
            // falls through to pn's own routes.
            nstate = FWS_R;
        }

        read_lock(&fib6_walker_lock);
        struct fib6_walker_t *w;
        list_for_each_entry(w, &fib6_walkers, lh) {
            if (!child) {
                if (w->root == fn) {
                    // The whole tree of this walk has vanished; a null node makes
                    // fib6_walk_continue return 0.
                    w->root = w->node = nullptr;
                } else if (w->node == fn) {
                    w->node = pn;
                    w->state = nstate;
                }
            } else {
                if (w->root == fn)
                    w->root = child;
                if (w->node == fn) {
                    w->node = child;
                    // The child takes fn's place, and the old state tells whether it was already
                    // walked: a left child is done from FWS_R on, a right child from FWS_C on. A
                    // finished child is left upwards, an unfinished one starts at FWS_S. The
                    // comparisons rely on the states being numbered in the order S, L, R, C, U.
                    if (children & 2)
                        w->state = w->state >= FWS_R ? FWS_U : FWS_S;
                    else
                        w->state = w->state >= FWS_C ? FWS_U : FWS_S;
                }
            }
        }
        read_unlock(&fib6_walker_lock);

        node_free(fn);
        if ((pn->fn_flags & FN_HAS_ROUTES) || subtree_of(pn))
            return pn;
        // pn loses its leaf before the next round because it may have been borrowed from the part
        // just removed; the round then lends another or frees pn as well.
        rt6_release(pn->leaf);
        pn->leaf = nullptr;
        fn = pn;
    }
}
}

// Unlinks the route that rtp points to. rtp is the link itself, so neither a second search nor a
// pointer to the previous route is needed.
void fib6_del_route(struct fib6_node *fn, struct rt6_info **rtp, struct nl_info *info)
{
    struct rt6_info *rt = *rtp;
    struct net *net = info->nl_net;

    *rtp = rt->dst.rt6_next;
    rt->rt6i_node = nullptr;
    net->ipv6.rt6_stats->fib_rt_entries--;
    net->ipv6.rt6_stats->fib_discarded_routes++;
    if (fn->rr_ptr == rt)
        fn->rr_ptr = nullptr;
    siblings_leave(rt);

    read_lock(&fib6_walker_lock);
    struct fib6_walker_t *w;
    list_for_each_entry(w, &fib6_walkers, lh) {
        if (w->state == FWS_C && w->leaf == rt) {
            // A walker due to handle rt next gets its successor, or leaves the node upwards when
            // there is none. This must come before rt's next pointer is cleared below.
            w->leaf = rt->dst.rt6_next;
            if (!w->leaf)
                w->state = FWS_U;
        }
    }
    read_unlock(&fib6_walker_lock);

    rt->dst.rt6_next = nullptr;
    // That was the last route, so the flag goes before repair, which expects a node with neither
    // routes nor leaf. Repair may free fn, hence the climb below starts from the node it returns.
    if (!fn->leaf) {
        fn->fn_flags &= ~FN_HAS_ROUTES;
        net->ipv6.rt6_stats->fib_route_nodes--;
        fn = fib6_repair_tree(net, fn);
    }

    fib6_drop_borrowed(net, fn, rt);

    inet6_rt_notify(RTM_DELROUTE, rt, info);
    // The notification above still reads rt; this release may free it.
    rt6_release(rt);
}

extern "C" {
static int fib6_clean_node(struct fib6_walker_t *w)
{
    // The walker is embedded in the cleaner, which is how the callback and its argument are
    // reached from the walk.
    auto *c = container_of(w, struct fib6_cleaner_t, w);
    struct nl_info info = { .nlh = nullptr, .nl_net = c->net, .portid = 0 };
    struct rt6_info *rt;

    for (rt = w->leaf; rt; rt = rt->dst.rt6_next) {
        int res = c->func(rt, c->arg);
        if (res < 0) {
            // The walker must stand on rt before the deletion, because fib6_del_route moves on
            // just those walkers whose leaf is the deleted route. Returning then lets the walk go
            // on from wherever that put it; the local rt may be freed by now.
            w->leaf = rt;
            res = fib6_del(rt, &info);
            if (!res)
                return 0;   // the deletion moved the walker on
            pr_debug("%s: del failed: rt=%p@%p err=%d\n", "fib6_clean_node", rt,
                     rt->rt6i_node, res);
            continue;
        }
        WARN_ON(res != 0);
    }
    // rt is null here, which tells fib6_walk_continue that the node is finished. Leaving the leaf
    // set would make it call this function again on the same node.
    w->leaf = rt;
    return 0;
}

static struct fib6_node *fib6_lookup_1(struct fib6_node *root, const struct lookup_args *args)
{
    // A zero offset marks the end of the argument array: there is no further key level to search.
    if (!args->offset)
        return nullptr;

    // The way down tests one bit per node and ignores those skipped between nodes, so it may end
    // at a prefix that does not match. The way back up compares whole prefixes, and the first fit
    // from below is the longest.
    struct fib6_node *fn = root;
    for (;;) {
        struct fib6_node *next = addr_bit_set(args->addr, fn->fn_bit) ? fn->right : fn->left;
        if (!next)
            break;
        fn = next;
    }

    while (fn) {
        if (subtree_of(fn) || (fn->fn_flags & FN_HAS_ROUTES)) {
            const struct rt6key *key = node_key(fn->leaf, args->offset);
            if (ipv6_prefix_equal(&key->addr, args->addr, key->plen)) {
                struct fib6_node *found = nullptr;
                // The destination fits, so the next entry of args, the source, is searched in this
                // node's subtree.
                if (subtree_of(fn))
                    found = fib6_lookup_1(subtree_of(fn), args + 1);
                // No source prefix fits: the routes without one still do.
                if (!found)
                    found = fn;
                // A node kept just for its subtree has no routes of its own; if no source fits
                // there, the search climbs on to a shorter destination.
                if (found->fn_flags & FN_HAS_ROUTES)
                    return found;
            }
        }
        // The climb must not leave the subtree for the destination tree, whose keys lie at another
        // offset. A table's root carries this flag too and ends the main search.
        if (fn->fn_flags & FN_SUBTREE_ROOT)
            break;
        fn = fn->parent;
    }
    return nullptr;
}

static struct fib6_node *fib6_locate_1(struct fib6_node *root, const struct in6_addr *addr,
                                       int plen, int offset)
{
    for (struct fib6_node *fn = root; fn;) {
        const struct rt6key *key = node_key(fn->leaf, offset);
        // Unlike the lookup, each node is checked on the way down: an exact prefix cannot lie
        // below a node that is longer or does not match.
        if (plen < fn->fn_bit || !ipv6_prefix_equal(&key->addr, addr, fn->fn_bit))
            return nullptr;
        if (plen == fn->fn_bit)
            return fn;
        fn = addr_bit_set(addr, fn->fn_bit) ? fn->right : fn->left;
    }
    return nullptr;
}
}

} // namespace

extern "C" {

u32 fib6_new_sernum(void)
{
    u32 n = rt_sernum + 1;
    // Numbers stay in 1 to 0x7fffffff. After 0x7fffffff the sum is negative as an int and the
    // count restarts at 1, so 0 is not handed out.
    if ((int)n <= 0)
        n = 1;
    rt_sernum = n;
    return n;
}

void rt6_release(struct rt6_info *rt)
{
    // List membership and each borrowed leaf hold one reference; the entry is freed when the last
    // is given back.
    if (atomic_dec_and_test(&rt->rt6i_ref))
        dst_free(&rt->dst);
}

// Adds rt to the tree below root and consumes it in either case: on success the tree holds it, on
// failure it is freed here and the caller must not touch it again. A route with a source prefix
// lands in the subtree of its destination's node.
int fib6_add(struct fib6_node *root, struct rt6_info *rt, struct nl_info *info)
{
    struct net *net = info->nl_net;
    struct fib6_node *fn, *pn = nullptr;
    bool allow_create = true, replace_required = false;
    int err;

    if (info->nlh) {
        if (!(info->nlh->nlmsg_flags & NLM_F_CREATE))
            allow_create = false;
        if (info->nlh->nlmsg_flags & NLM_F_REPLACE)
            replace_required = true;
        if (!allow_create && !replace_required)
            pr_warn("RTM_NEWROUTE with no NLM_F_CREATE or NLM_F_REPLACE\n");
    }

    fn = fib6_add_1(root, &rt->rt6i_dst.addr, rt->rt6i_dst.plen, dst_offset, allow_create,
                    replace_required);
    if (IS_ERR(fn)) {
        err = (int)PTR_ERR(fn);
        dst_free(&rt->dst);
        return err;
    }
    // pn stays at the destination's node, while fn may move to the source's node below.
    pn = fn;

    if (rt->rt6i_src.plen) {
        struct fib6_node *sn;
        if (!fn->subtree) {
            struct fib6_node *sfn = node_alloc();
            if (!sfn) {
                err = -ENOMEM;
                goto st_failure;
            }
            sfn->leaf = null_entry(net);
            atomic_inc(&sfn->leaf->rt6i_ref);
            sfn->fn_flags = FN_SUBTREE_ROOT;
            sfn->fn_sernum = fib6_new_sernum();
            sn = fib6_add_1(sfn, &rt->rt6i_src.addr, rt->rt6i_src.plen, src_offset,
                            allow_create, replace_required);
            if (IS_ERR(sn)) {
                atomic_dec(&sfn->leaf->rt6i_ref);
                node_free(sfn);
                err = (int)PTR_ERR(sn);
                goto st_failure;
            }
            // The new subtree is attached only once the source node exists inside it, so the
            // failure path above can free sfn without undoing any link.
            sfn->parent = fn;
            fn->subtree = sfn;
        } else {
            sn = fib6_add_1(fn->subtree, &rt->rt6i_src.addr, rt->rt6i_src.plen, src_offset,
                            allow_create, replace_required);
            if (IS_ERR(sn)) {
                err = (int)PTR_ERR(sn);
                goto st_failure;
            }
        }
        // The destination node has no route of its own and borrows rt as key holder. FN_HAS_ROUTES
        // stays clear, so lookups do not take rt for a route without source.
        if (!fn->leaf) {
            fn->leaf = rt;
            atomic_inc(&rt->rt6i_ref);
        }
        fn = sn;
    }

    err = fib6_add_rt2node(fn, rt, info);
    if (!err) {
        fib6_start_gc(net, rt);
        // Clones below this prefix may have been made from a route that the new one now overrides.
        // A clone being added does not prune, or it would remove itself.
        if (!(rt->rt6i_flags & RT6F_CACHE))
            fib6_prune_clones(net, pn);
        return 0;
    }

    if (pn != fn && pn->leaf == rt) {
        pn->leaf = nullptr;
        // A plain decrement instead of rt6_release, since reaching zero there would free rt and
        // the dst_free below would free it a second time.
        atomic_dec(&rt->rt6i_ref);
    }
    // The destination node needs a key again before fn is repaired, because repair may climb
    // through it.
    if (pn != fn && !pn->leaf && !(pn->fn_flags & FN_HAS_ROUTES))
        give_borrowed_leaf(net, pn);
    if (!(fn->fn_flags & (FN_HAS_ROUTES | FN_SUBTREE_ROOT)))
        fib6_repair_tree(net, fn);
    dst_free(&rt->dst);
    return err;

st_failure:
    // fib6_add_1 left this node without a leaf, either newly made or stripped of its borrowed one.
    // Repair removes it or lends it another.
    if (!(fn->fn_flags & (FN_HAS_ROUTES | FN_SUBTREE_ROOT)))
        fib6_repair_tree(net, fn);
    dst_free(&rt->dst);
    return err;
}

// Removes rt from its node, together with the clones under its prefix. Returns -ENOENT for a route
// that is not in a tree and for the null route.
int fib6_del(struct rt6_info *rt, struct nl_info *info)
{
    struct net *net = info->nl_net;
    struct fib6_node *fn = rt->rt6i_node;

    if (rt->dst.obsolete > 0) {
        WARN_ON(fn != nullptr);
        return -ENOENT;
    }
    if (!fn || rt == null_entry(net))
        return -ENOENT;
    WARN_ON(!(fn->fn_flags & FN_HAS_ROUTES));

    // Deleting a clone does not prune in turn. As pruning itself deletes clones through this
    // function, the recursion ends after one level.
    if (!(rt->rt6i_flags & RT6F_CACHE)) {
        struct fib6_node *pn = fn;
        if (rt->rt6i_src.plen) {
            // Climbs from the source's node to its subtree's root and one step more to the
            // destination's node, so that the clones of all sources under this destination are
            // covered.
            while (!(pn->fn_flags & FN_SUBTREE_ROOT))
                pn = pn->parent;
            pn = pn->parent;
        }
        fib6_prune_clones(net, pn);
    }

    // The search comes after pruning, which may have taken clones out of this very list and so
    // made an earlier link pointer stale.
    for (struct rt6_info **rtp = &fn->leaf; *rtp; rtp = &(*rtp)->dst.rt6_next) {
        if (*rtp == rt) {
            fib6_del_route(fn, rtp, info);
            return 0;
        }
    }
    return -ENOENT;
}

struct fib6_node *fib6_lookup(struct fib6_node *root, const struct in6_addr *daddr,
                              const struct in6_addr *saddr)
{
    const struct lookup_args args[] = {
        { dst_offset, daddr },
        { src_offset, saddr ? saddr : &fib6_any_addr },
        { 0, nullptr },
    };
    // Without a destination the search starts with the source entry, comparing root's keys as
    // source prefixes.
    struct fib6_node *fn = fib6_lookup_1(root, daddr ? args : args + 1);
    // When nothing fits, the answer is the root, so the caller gets a node and not null.
    if (!fn || (fn->fn_flags & FN_TOP_ROOT))
        fn = root;
    return fn;
}

struct fib6_node *fib6_locate(struct fib6_node *root, const struct in6_addr *daddr, int dst_len,
                              const struct in6_addr *saddr, int src_len)
{
    struct fib6_node *fn = fib6_locate_1(root, daddr, dst_len, dst_offset);
    if (fn && src_len) {
        // Without a subtree no route has that source prefix: answering with
        // the destination's own node would let a deletion take a route
        // without source.
        if (!saddr || !fn->subtree)
            return nullptr;
        fn = fib6_locate_1(fn->subtree, saddr, src_len, src_offset);
    }
    // A branching node can have exactly the wanted length without holding a route; that counts as
    // not found.
    if (fn && (fn->fn_flags & FN_HAS_ROUTES))
        return fn;
    return nullptr;
}

void fib6_walker_link(struct fib6_walker_t *w)
{
    // The lock covers just the linking, not the walk: a callback may delete routes, which takes
    // the same lock again to move walkers.
    write_lock_bh(&fib6_walker_lock);
    list_add(&w->lh, &fib6_walkers);
    write_unlock_bh(&fib6_walker_lock);
}

void fib6_walker_unlink(struct fib6_walker_t *w)
{
    write_lock_bh(&fib6_walker_lock);
    list_del(&w->lh);
    write_unlock_bh(&fib6_walker_lock);
}

// Runs the walk from wherever w stands until it ends (0) or the callback returns nonzero, which is
// passed on with the position kept. For each node the order is subtree, left, right, then its own
// routes, so children are handled before their parent.
int fib6_walk_continue(struct fib6_walker_t *w)
{
    for (;;) {
        struct fib6_node *fn = w->node;
        if (!fn)
            return 0;

        // A pruned walk turns to the routes of such a node at once and skips its subtree and
        // children. The walk's root is exempt, or nothing below it would be reached.
        if (w->prune && fn != w->root && (fn->fn_flags & FN_HAS_ROUTES) && w->state < FWS_C) {
            w->state = FWS_C;
            w->leaf = fn->leaf;
        }
        switch (w->state) {
        case FWS_S:
            if (subtree_of(fn)) {
                // The state is still FWS_S, which is the right start for the subtree's root.
                w->node = subtree_of(fn);
                continue;
            }
            w->state = FWS_L;
            [[fallthrough]];
        case FWS_L:
            if (fn->left) {
                w->node = fn->left;
                w->state = FWS_S;
                continue;
            }
            w->state = FWS_R;
            [[fallthrough]];
        case FWS_R:
            if (fn->right) {
                w->node = fn->right;
                w->state = FWS_S;
                continue;
            }
            w->state = FWS_C;
            w->leaf = fn->leaf;
            [[fallthrough]];
        case FWS_C:
            if (w->leaf && (fn->fn_flags & FN_HAS_ROUTES)) {
                if (w->skip) {
                    // Passes over the whole node without a call, by falling through to the way up.
                    // A resumed walk can use this to get past nodes it has already handled.
                    w->skip--;
                } else {
                    int err = w->func(w);
                    if (err)
                        return err;
                    w->count++;
                    // The state stays FWS_C, so the callback is called again while w->leaf is set.
                    // It must move the leaf on or clear it, or the walk does not leave this node.
                    // The continue also reloads w->node, which a deletion may have changed.
                    continue;
                }
            }
            w->state = FWS_U;
            [[fallthrough]];
        case FWS_U: {
            if (fn == w->root)
                return 0;
            struct fib6_node *pn = fn->parent;
            w->node = pn;
            if (subtree_of(pn) == fn) {
                WARN_ON(!(fn->fn_flags & FN_SUBTREE_ROOT));
                // The state on arrival at the parent is the step after the side just left: subtree
                // leads to left, left to right, right to the parent's own routes.
                w->state = FWS_L;
                continue;
            }
            if (pn->left == fn) {
                w->state = FWS_R;
                continue;
            }
            if (pn->right == fn) {
                w->state = FWS_C;
                w->leaf = pn->leaf;
                continue;
            }
            // A node its parent does not know: end the walk rather than loop.
            WARN_ON(1);
            w->node = nullptr;
            return 0;
        }
        default:
            WARN_ON(1);
            w->node = nullptr;
            return 0;
        }
    }
}

int fib6_walk(struct fib6_walker_t *w)
{
    w->state = FWS_S;
    w->node = w->root;
    fib6_walker_link(w);
    int res = fib6_walk_continue(w);
    // A positive result suspends the walk and leaves the walker linked, so that tree changes keep
    // moving it. The caller must then continue it later or unlink it.
    if (res <= 0)
        fib6_walker_unlink(w);
    return res;
}

void fib6_clean_tree(struct net *net, struct fib6_node *root,
                     int (*func)(struct rt6_info *rt, void *arg), int prune, void *arg)
{
    // The cleaner lives on the stack and must be off the walker list on return. That holds because
    // fib6_clean_node returns just 0, so fib6_walk does not suspend.
    struct fib6_cleaner_t c = {};
    c.w.root = root;
    c.w.func = fib6_clean_node;
    c.w.prune = (unsigned char)prune;
    c.func = func;
    c.arg = arg;
    c.net = net;
    fib6_walk(&c.w);
}

void fib6_clean_all(struct net *net, int (*func)(struct rt6_info *rt, void *arg), void *arg)
{
    // RCU keeps the hash chains readable while each table is locked for writing in its turn, as
    // func may have routes deleted.
    rcu_read_lock();
    for (unsigned int h = 0; h < FIB6_TABLE_HASHSZ; h++) {
        struct fib6_table *table;
        hlist_for_each_entry_rcu(table, &net->ipv6.fib_table_hash[h], tb6_hlist) {
            write_lock_bh(&table->tb6_lock);
            fib6_clean_tree(net, &table->tb6_root, func, 0, arg);
            write_unlock_bh(&table->tb6_lock);
        }
    }
    rcu_read_unlock();
}

// Tables.

struct fib6_table *fib6_alloc_table(struct net *net, u32 id)
{
    auto *table = (struct fib6_table *)kzalloc(sizeof(struct fib6_table), GFP_ATOMIC);
    if (!table)
        return nullptr;
    table->tb6_id = id;
    rwlock_init(&table->tb6_lock);
    // The root is marked as having routes although it holds just the null route. So fib6_add_1
    // does not release that leaf when a default route arrives, and since fib6_del refuses the null
    // route, the root is not emptied or repaired away.
    table->tb6_root.leaf = null_entry(net);
    table->tb6_root.fn_flags = FN_TOP_ROOT | FN_SUBTREE_ROOT | FN_HAS_ROUTES;
    inet_peer_base_init(&table->tb6_peers);
    return table;
}

struct fib6_table *fib6_get_table(struct net *net, u32 id)
{
    // Id 0 means the main table, here and in fib6_new_table alike.
    if (!id)
        id = RT_TABLE_MAIN;
    struct fib6_table *found = nullptr;
    rcu_read_lock();
    struct fib6_table *tb;
    hlist_for_each_entry_rcu(tb, &net->ipv6.fib_table_hash[id & (FIB6_TABLE_HASHSZ - 1)],
                             tb6_hlist) {
        if (tb->tb6_id == id) {
            found = tb;
            break;
        }
    }
    rcu_read_unlock();
    return found;
}

// Tables are only added under the routing-netlink lock or at namespace set-up.
// A new table goes to the end of its chain: a suspended dump remembers its
// table by the position in the chain, which a table put in front would
// shift onto another table's tree.
struct fib6_table *fib6_new_table(struct net *net, u32 id)
{
    if (!id)
        id = RT_TABLE_MAIN;
    // Asking for an existing table returns it, so the same id does not get two trees. Null means
    // that the allocation failed.
    if (struct fib6_table *tb = fib6_get_table(net, id))
        return tb;
    struct fib6_table *tb = fib6_alloc_table(net, id);
    if (tb)
        hlist_add_tail_rcu(&tb->tb6_hlist, &net->ipv6.fib_table_hash[id & (FIB6_TABLE_HASHSZ - 1)]);
    return tb;
}

// The node cache; the rest of start-up lives with the namespace set-up.
// Cached users of a route read its node's serial number without the table
// lock (rt6_get_cookie, ip6_dst_check): a node freed meanwhile stays a node
// until their RCU section ends.
int fib6_node_cache_init(void)
{
    fib6_node_kmem = kmem_cache_create("fib6_nodes", sizeof(struct fib6_node), 0,
                                       SLAB_HWCACHE_ALIGN | SLAB_DESTROY_BY_RCU, nullptr);
    return fib6_node_kmem ? 0 : -ENOMEM;
}

void fib6_node_cache_exit(void)
{
    // The nodes must all have been freed by now, since a slab cache can be destroyed only when
    // empty.
    kmem_cache_destroy(fib6_node_kmem);
    fib6_node_kmem = nullptr;
}

} // extern "C"
