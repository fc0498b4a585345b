// The IPv6 prefix tree against a brute-force reference: random tables of
// clustered destination and source prefixes inserted and deleted in random
// order, with longest-prefix and exact lookups, the tree's invariants and
// the routes' reference counts checked after every step; the equal-prefix
// rules (duplicates, replacement, exclusive requests, equal-cost siblings);
// walkers suspended across deletions; cleaning.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <map>
#include <random>
#include <set>
#include <vector>
#include <tovra/ip6_fib.h>
#include <tovra/ip6_route.h>
#include <tovra/net_namespace.h>
#include <tovra/errno.h>
#include <uapi/tovra/netlink.h>
#include "host_doubles.h"

namespace {

int notifications;
std::set<struct dst_entry *> destroyed;

} // namespace

extern "C" void inet6_rt_notify(int, struct rt6_info *, struct nl_info *)
{
    notifications++;
}

extern "C" void inet_peer_base_init(struct inet_peer_base *) {}

// Routes are freed once: a second destruction or a free of a route still in
// a tree is a fault the test reports.
extern "C" struct dst_entry *dst_destroy(struct dst_entry *dst)
{
    EXPECT_FALSE(destroyed.count(dst)) << "route destroyed twice";
    EXPECT_EQ(((struct rt6_info *)dst)->rt6i_node, nullptr) << "route freed while linked";
    destroyed.insert(dst);
    return nullptr;
}

extern "C" void __dst_free(struct dst_entry *dst)
{
    dst->obsolete = DST_OBSOLETE_DEAD;
}

namespace {

struct in6_addr addr_of(const std::vector<u8> &bytes)
{
    struct in6_addr a = {};
    for (size_t i = 0; i < bytes.size() && i < 16; i++)
        a.s6_addr[i] = bytes[i];
    return a;
}

void mask(struct in6_addr *a, int plen)
{
    for (int i = 0; i < 16; i++) {
        int bits = plen - i * 8;
        if (bits >= 8)
            continue;
        a->s6_addr[i] &= bits <= 0 ? 0 : (u8)(0xFF << (8 - bits));
    }
}

bool prefix_match(const struct in6_addr &a, const struct in6_addr &p, int plen)
{
    struct in6_addr x = a;
    mask(&x, plen);
    return !memcmp(&x, &p, 16);
}

struct key {
    struct in6_addr dst;
    int dlen;
    struct in6_addr src;
    int slen;
    bool operator<(const key &o) const
    {
        if (int c = memcmp(&dst, &o.dst, 16))
            return c < 0;
        if (dlen != o.dlen)
            return dlen < o.dlen;
        if (int c = memcmp(&src, &o.src, 16))
            return c < 0;
        return slen < o.slen;
    }
};

class Fib6Tree : public ::testing::Test {
protected:
    void SetUp() override
    {
        static bool cache_made;
        if (!cache_made) {
            ASSERT_EQ(fib6_node_cache_init(), 0);
        }
        cache_made = true;
        net = (struct net *)calloc(1, sizeof(struct net));
        null_rt = make_raw();
        null_rt->rt6i_flags = RT6F_REJECT | RT6F_NONEXTHOP;
        null_rt->rt6i_metric = ~0U;
        atomic_set(&null_rt->rt6i_ref, 1);
        net->ipv6.ip6_null_entry = null_rt;
        net->ipv6.rt6_stats = (struct rt6_statistics *)calloc(1, sizeof(struct rt6_statistics));
        root = {};
        root.leaf = null_rt;
        root.fn_flags = FN_TOP_ROOT | FN_SUBTREE_ROOT | FN_HAS_ROUTES;
        info.nl_net = net;
        destroyed.clear();
        host_warn_count = 0;
    }
    void TearDown() override
    {
        EXPECT_EQ(host_warn_count, 0);
        for (auto *rt : made)
            free(rt);
        made.clear();
        free(net->ipv6.rt6_stats);
        free(net);
    }

    struct rt6_info *make_raw()
    {
        auto *rt = (struct rt6_info *)aligned_alloc(64, sizeof(struct rt6_info));
        memset(rt, 0, sizeof(*rt));
        INIT_LIST_HEAD(&rt->rt6i_siblings);
        rt->dst.obsolete = DST_OBSOLETE_FORCE_CHK;
        made.push_back(rt);
        return rt;
    }

    struct rt6_info *route(const key &k, u32 metric = 1024, int dev = 1, u32 flags = RT6F_UP,
                           u8 gw = 0)
    {
        struct rt6_info *rt = make_raw();
        rt->rt6i_dst.addr = k.dst;
        rt->rt6i_dst.plen = k.dlen;
        rt->rt6i_src.addr = k.src;
        rt->rt6i_src.plen = k.slen;
        rt->rt6i_metric = metric;
        rt->rt6i_flags = flags;
        rt->dst.dev = (struct net_device *)(uintptr_t)(0x1000 * dev);
        rt->rt6i_gateway.s6_addr[15] = gw;
        return rt;
    }

    // Every node: a leaf; a route list ordered by metric pointing back at
    // the node; no node that could have been removed. Returns the routes.
    void check_node(struct fib6_node *fn, bool is_root, std::map<struct rt6_info *, int> &borrows,
                    std::vector<struct rt6_info *> &routes, int &route_nodes)
    {
        ASSERT_NE(fn->leaf, nullptr);
        if (fn->fn_flags & FN_HAS_ROUTES) {
            route_nodes++;
            u32 last = 0;
            for (struct rt6_info *rt = fn->leaf; rt; rt = rt->dst.rt6_next) {
                if (rt != null_rt) {
                    EXPECT_EQ(rt->rt6i_node, fn);
                }
                EXPECT_GE(rt->rt6i_metric, last);
                last = rt->rt6i_metric;
                if (rt != null_rt)
                    routes.push_back(rt);
            }
        } else {
            borrows[fn->leaf]++;
            int children = (fn->left != nullptr) + (fn->right != nullptr);
            if (!is_root && !(fn->fn_flags & FN_SUBTREE_ROOT)) {
                EXPECT_TRUE(children == 2 || fn->subtree) << "a node that repair should remove";
            }
        }
        for (struct fib6_node *c : { fn->left, fn->right }) {
            if (!c)
                continue;
            EXPECT_EQ(c->parent, fn);
            EXPECT_GT(c->fn_bit, fn->fn_bit);
            check_node(c, false, borrows, routes, route_nodes);
        }
        if (fn->subtree) {
            EXPECT_EQ(fn->subtree->parent, fn);
            EXPECT_TRUE(fn->subtree->fn_flags & FN_SUBTREE_ROOT);
            check_node(fn->subtree, false, borrows, routes, route_nodes);
        }
    }

    void check_tree(size_t expected_routes)
    {
        std::map<struct rt6_info *, int> borrows;
        std::vector<struct rt6_info *> routes;
        int route_nodes = 0;
        check_node(&root, true, borrows, routes, route_nodes);
        EXPECT_EQ(routes.size(), expected_routes);
        EXPECT_EQ(net->ipv6.rt6_stats->fib_rt_entries, expected_routes);
        EXPECT_EQ((int)net->ipv6.rt6_stats->fib_route_nodes, route_nodes - 1);
        for (struct rt6_info *rt : routes)
            EXPECT_EQ(atomic_read(&rt->rt6i_ref), 1 + borrows[rt]) << "tree references";
    }

    // The reference's answer: the most specific destination holding a route
    // whose source prefix fits (or a route without one); within it the most
    // specific source prefix.
    const key *reference_lookup(const std::map<key, std::vector<struct rt6_info *>> &ref,
                                const struct in6_addr &d, const struct in6_addr &s)
    {
        const key *best = nullptr;
        for (auto &[k, list] : ref) {
            if (list.empty() || !prefix_match(d, k.dst, k.dlen))
                continue;
            if (k.slen && !prefix_match(s, k.src, k.slen))
                continue;
            if (!best || k.dlen > best->dlen || (k.dlen == best->dlen && k.slen > best->slen))
                best = &k;
        }
        return best;
    }

    struct net *net;
    struct rt6_info *null_rt;
    struct fib6_node root = {};
    struct nl_info info = {};
    std::vector<struct rt6_info *> made;
};

// Prefixes drawn from a few byte values so that they share long stretches
// and split nodes at every depth.
struct in6_addr clustered(std::mt19937 &rng)
{
    static const u8 pool[] = { 0x20, 0x01, 0x0d, 0xb8, 0x80, 0xff, 0x00, 0x7f };
    std::vector<u8> b(16);
    for (auto &x : b)
        x = pool[rng() % 8] ^ (u8)((rng() % 4 == 0) ? 1 : 0);
    return addr_of(b);
}

TEST_F(Fib6Tree, RandomTablesAgainstReference)
{
    for (unsigned seed = 1; seed <= 12; seed++) {
        if (seed > 1) {
            TearDown();
            SetUp();
        }
        std::mt19937 rng(seed);
        std::map<key, std::vector<struct rt6_info *>> ref;
        std::vector<struct rt6_info *> live;
        const bool with_sources = seed % 2 == 0;

        for (int i = 0; i < 300; i++) {
            key k = {};
            k.dst = clustered(rng);
            k.dlen = (int)(rng() % 129);
            mask(&k.dst, k.dlen);
            if (with_sources && rng() % 3 == 0) {
                k.src = clustered(rng);
                k.slen = 1 + (int)(rng() % 128);
                mask(&k.src, k.slen);
            }
            u32 metric = 1 + rng() % 3;
            int dev = 1 + (int)(rng() % 2);
            struct rt6_info *rt = route(k, metric, dev);
            bool dup = false;
            for (struct rt6_info *o : ref[k])
                dup |= o->rt6i_metric == metric && o->dst.dev == rt->dst.dev;
            int err = fib6_add(&root, rt, &info);
            ASSERT_EQ(err, dup ? -EEXIST : 0) << "seed " << seed << " insert " << i;
            if (!dup) {
                ref[k].push_back(rt);
                live.push_back(rt);
            }

            // Deletions interleaved, a third as many as insertions.
            if (rng() % 3 == 0 && !live.empty()) {
                size_t at = rng() % live.size();
                struct rt6_info *victim = live[at];
                key vk = { victim->rt6i_dst.addr, victim->rt6i_dst.plen, victim->rt6i_src.addr,
                           victim->rt6i_src.plen };
                ASSERT_EQ(fib6_del(victim, &info), 0);
                EXPECT_EQ(fib6_del(victim, &info), -ENOENT) << "deleted twice";
                auto &list = ref[vk];
                list.erase(std::find(list.begin(), list.end(), victim));
                live.erase(live.begin() + (long)at);
            }
            check_tree(live.size());
            if (HasFatalFailure() || HasFailure())
                FAIL() << "seed " << seed << " step " << i;
        }

        for (int q = 0; q < 2000; q++) {
            struct in6_addr d = clustered(rng), s = clustered(rng);
            // Half the queries inside a stored prefix, so that deep nodes are hit.
            if (q % 2 && !live.empty()) {
                struct rt6_info *r = live[rng() % live.size()];
                for (int i = 0; i < r->rt6i_dst.plen / 8; i++)
                    d.s6_addr[i] = r->rt6i_dst.addr.s6_addr[i];
                for (int i = 0; i < r->rt6i_src.plen / 8; i++)
                    s.s6_addr[i] = r->rt6i_src.addr.s6_addr[i];
            }
            const key *want = reference_lookup(ref, d, s);
            struct fib6_node *fn = fib6_lookup(&root, &d, &s);
            ASSERT_NE(fn, nullptr);
            if (!want) {
                EXPECT_EQ(fn, &root) << "seed " << seed << " query " << q;
                continue;
            }
            struct rt6_info *got = fn->leaf;
            EXPECT_TRUE(fn->fn_flags & FN_HAS_ROUTES);
            EXPECT_EQ(got->rt6i_dst.plen, want->dlen) << "seed " << seed << " query " << q;
            EXPECT_EQ(memcmp(&got->rt6i_dst.addr, &want->dst, 16), 0);
            EXPECT_EQ(got->rt6i_src.plen, want->slen) << "seed " << seed << " query " << q;
            EXPECT_EQ(memcmp(&got->rt6i_src.addr, &want->src, 16), 0);
            if (HasFailure())
                FAIL() << "seed " << seed << " query " << q;
        }

        // Exact lookups find precisely the stored prefixes.
        for (auto &[k, list] : ref) {
            struct fib6_node *fn = fib6_locate(&root, &k.dst, k.dlen, &k.src, k.slen);
            if (list.empty()) {
                // Only a node of other prefixes may answer, never an empty one.
                EXPECT_EQ(fn, nullptr);
                continue;
            }
            ASSERT_NE(fn, nullptr);
            EXPECT_EQ(fn, list[0]->rt6i_node);
        }

        // Emptying the table in random order leaves the bare root and frees
        // every route once.
        std::shuffle(live.begin(), live.end(), rng);
        for (struct rt6_info *rt : live)
            ASSERT_EQ(fib6_del(rt, &info), 0);
        check_tree(0);
        EXPECT_EQ(root.left, nullptr);
        EXPECT_EQ(root.right, nullptr);
        EXPECT_EQ(root.subtree, nullptr);
        EXPECT_EQ(atomic_read(&null_rt->rt6i_ref), 1);
    }
}

key k6(std::vector<u8> dst, int dlen, std::vector<u8> src = {}, int slen = 0)
{
    key k = { addr_of(dst), dlen, addr_of(src), slen };
    mask(&k.dst, dlen);
    mask(&k.src, slen);
    return k;
}

TEST_F(Fib6Tree, IntermediateNodeAtFirstDifferingBit)
{
    struct rt6_info *a = route(k6({ 0x20, 0x01, 0x0d, 0xb8, 0x00 }, 48));
    struct rt6_info *b = route(k6({ 0x20, 0x01, 0x0d, 0xb8, 0x80 }, 48));
    ASSERT_EQ(fib6_add(&root, a, &info), 0);
    ASSERT_EQ(fib6_add(&root, b, &info), 0);
    // The two differ first at bit 32: one joining node there.
    struct fib6_node *join = a->rt6i_node->parent;
    EXPECT_EQ(join, b->rt6i_node->parent);
    EXPECT_EQ(join->fn_bit, 32);
    EXPECT_FALSE(join->fn_flags & FN_HAS_ROUTES);
    // A route between them takes the joining node's place in the tree.
    struct rt6_info *mid = route(k6({ 0x20, 0x01, 0x0d, 0xb8 }, 32));
    ASSERT_EQ(fib6_add(&root, mid, &info), 0);
    EXPECT_EQ(mid->rt6i_node, join);
    ASSERT_EQ(fib6_del(mid, &info), 0);
    EXPECT_EQ(a->rt6i_node->parent, join);
    check_tree(2);
    ASSERT_EQ(fib6_del(a, &info), 0);
    // With one child left the joining node goes.
    EXPECT_EQ(b->rt6i_node->parent, &root);
    check_tree(1);
    ASSERT_EQ(fib6_del(b, &info), 0);
}

TEST_F(Fib6Tree, EqualPrefixRules)
{
    struct nlmsghdr nlh = {};
    struct nl_info req = { &nlh, net, 0 };
    const key k = k6({ 0x20, 0x01, 0x0d, 0xb8 }, 32);
    const key other = k6({ 0x20, 0x02 }, 16);

    struct rt6_info *first = route(k, 1024, 1, RT6F_UP | RT6F_EXPIRES);
    first->dst.expires = 500;
    ASSERT_EQ(fib6_add(&root, first, &info), 0);

    struct {
        const char *what;
        u16 nlflags;
        key k;
        u32 metric;
        int dev;
        u32 flags;
        int err;
    } cases[] = {
        { "duplicate", NLM_F_CREATE, k, 1024, 1, RT6F_UP, -EEXIST },
        { "exclusive on a used metric", NLM_F_CREATE | NLM_F_EXCL, k, 1024, 2, RT6F_UP, -EEXIST },
        { "replace without a node", NLM_F_REPLACE, other, 1024, 1, RT6F_UP, -ENOENT },
        { "replace without that metric", NLM_F_REPLACE, k, 7, 1, RT6F_UP, -ENOENT },
        { "no flags at all", 0, k, 9, 1, RT6F_UP, 0 },
    };
    for (auto &c : cases) {
        nlh.nlmsg_flags = c.nlflags;
        int warns = host_warn_count;
        EXPECT_EQ(fib6_add(&root, route(c.k, c.metric, c.dev, c.flags), &req), c.err) << c.what;
        host_warn_count = warns;
    }
    // The duplicate without expiry took the expiry off the existing route.
    EXPECT_FALSE(first->rt6i_flags & RT6F_EXPIRES);
    EXPECT_EQ(first->dst.expires, 0UL);
    // Failed additions left nothing behind.
    check_tree(2);
    EXPECT_EQ(fib6_locate(&root, &other.dst, other.dlen, nullptr, 0), nullptr);

    // Replacement puts the new route in the old one's place and frees it.
    nlh.nlmsg_flags = NLM_F_REPLACE;
    struct fib6_node *fn = first->rt6i_node;
    struct rt6_info *repl = route(k, 1024, 3);
    ASSERT_EQ(fib6_add(&root, repl, &req), 0);
    EXPECT_EQ(repl->rt6i_node, fn);
    EXPECT_EQ(fn->leaf->dst.rt6_next, repl) << "in the replaced route's place, after metric 9";
    EXPECT_EQ(first->rt6i_node, nullptr);
    EXPECT_TRUE(destroyed.count(&first->dst));
    check_tree(2);
}

// A replaced route leaves the nodes that borrowed it as their key holder:
// a joining node above its node, and the destination node of a route with
// a source prefix. Nothing of the tree keeps it, so it is freed.
TEST_F(Fib6Tree, ReplacedRouteLeavesItsBorrowers)
{
    struct nlmsghdr nlh = {};
    nlh.nlmsg_flags = NLM_F_REPLACE;
    struct nl_info req = { &nlh, net, 0 };
    const key ka = k6({ 0x20, 0x01, 0x0d, 0xb8, 0x00 }, 48);
    const key ks = k6({ 0x20, 0x02 }, 16, { 0xfd, 0x00 }, 16);
    struct rt6_info *a = route(ka), *s = route(ks);
    ASSERT_EQ(fib6_add(&root, a, &info), 0);
    ASSERT_EQ(fib6_add(&root, route(k6({ 0x20, 0x01, 0x0d, 0xb8, 0x80 }, 48)), &info), 0);
    ASSERT_EQ(fib6_add(&root, s, &info), 0);
    struct fib6_node *join = a->rt6i_node->parent;
    struct fib6_node *dn = s->rt6i_node->parent->parent;
    ASSERT_EQ(join->leaf, a);
    ASSERT_EQ(dn->subtree, s->rt6i_node->parent);
    ASSERT_EQ(dn->leaf, s);

    struct rt6_info *a2 = route(ka, 1024, 2), *s2 = route(ks, 1024, 2);
    ASSERT_EQ(fib6_add(&root, a2, &req), 0);
    ASSERT_EQ(fib6_add(&root, s2, &req), 0);
    EXPECT_NE(join->leaf, a);
    EXPECT_NE(dn->leaf, s);
    EXPECT_TRUE(destroyed.count(&a->dst));
    EXPECT_TRUE(destroyed.count(&s->dst));
    check_tree(3);
    // The new key holders keep the tree's splits where they were.
    EXPECT_EQ(fib6_lookup(&root, &ka.dst, nullptr), a2->rt6i_node);
    EXPECT_EQ(fib6_locate(&root, &ks.dst, 16, &ks.src, 16), s2->rt6i_node);
}

TEST_F(Fib6Tree, EqualCostSiblings)
{
    const key k = k6({}, 0);
    std::vector<struct rt6_info *> gws;
    for (u8 g = 1; g <= 3; g++) {
        gws.push_back(route(k, 1024, 1, RT6F_UP | RT6F_GATEWAY, g));
        ASSERT_EQ(fib6_add(&root, gws.back(), &info), 0);
    }
    // Routes from autoconfiguration do not join.
    struct rt6_info *ra = route(k, 1024, 1, RT6F_UP | RT6F_GATEWAY | RT6F_ADDRCONF, 9);
    ASSERT_EQ(fib6_add(&root, ra, &info), 0);
    for (struct rt6_info *rt : gws)
        EXPECT_EQ(rt->rt6i_nsiblings, 2u);
    EXPECT_EQ(ra->rt6i_nsiblings, 0u);
    ASSERT_EQ(fib6_del(gws[1], &info), 0);
    EXPECT_EQ(gws[0]->rt6i_nsiblings, 1u);
    EXPECT_EQ(gws[2]->rt6i_nsiblings, 1u);
    // The default routes stay ahead of the null route at the root.
    struct rt6_info *last = root.leaf;
    while (last->dst.rt6_next)
        last = last->dst.rt6_next;
    EXPECT_EQ(last, null_rt);
}

TEST_F(Fib6Tree, SourceRoutesBacktrackAndFallBack)
{
    ASSERT_EQ(fib6_add(&root, route(k6({ 0x20, 0x01 }, 16)), &info), 0);
    struct rt6_info *plain = route(k6({ 0x20, 0x01, 0x0d, 0xb8 }, 32));
    struct rt6_info *from = route(k6({ 0x20, 0x01, 0x0d, 0xb8 }, 32, { 0xfd, 0x00 }, 8));
    ASSERT_EQ(fib6_add(&root, from, &info), 0);

    struct in6_addr d = addr_of({ 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 });
    struct in6_addr inside = addr_of({ 0xfd, 0x00, 0x11 });
    struct in6_addr outside = addr_of({ 0xfe, 0x80 });
    EXPECT_EQ(fib6_lookup(&root, &d, &inside), from->rt6i_node);
    // No source prefix fits: back to the less specific destination.
    EXPECT_EQ(fib6_lookup(&root, &d, &outside)->leaf->rt6i_dst.plen, 16);
    // Once the /32 has a route without source, that one serves the rest.
    ASSERT_EQ(fib6_add(&root, plain, &info), 0);
    EXPECT_EQ(fib6_lookup(&root, &d, &outside), plain->rt6i_node);
    EXPECT_EQ(fib6_lookup(&root, &d, &inside), from->rt6i_node);
    EXPECT_EQ(fib6_locate(&root, &d, 32, &inside, 8), from->rt6i_node);
    check_tree(3);
    ASSERT_EQ(fib6_del(from, &info), 0);
    EXPECT_EQ(plain->rt6i_node->subtree, nullptr);
    check_tree(2);
}

// A replace without create for a source prefix that only an intermediate
// node of the subtree has fails; the destination node, which holds no
// route of its own, keeps a key holder of its own prefix, so that a later
// route of that prefix lands on it.
TEST_F(Fib6Tree, FailedSourceReplaceKeepsTheDestinationKey)
{
    const key d = k6({ 0x20, 0x01, 0x0d, 0xb8 }, 32);
    struct rt6_info *a = route(k6({ 0x20, 0x01, 0x0d, 0xb8 }, 32, { 0xfd, 0x00 }, 16));
    struct rt6_info *b = route(k6({ 0x20, 0x01, 0x0d, 0xb8 }, 32, { 0xfd, 0x01 }, 16));
    ASSERT_EQ(fib6_add(&root, a, &info), 0);
    ASSERT_EQ(fib6_add(&root, b, &info), 0);
    struct fib6_node *join = a->rt6i_node->parent;
    ASSERT_EQ(join, b->rt6i_node->parent);
    ASSERT_EQ(join->fn_bit, 15);
    struct fib6_node *dn = join->parent->parent;
    ASSERT_EQ(dn->subtree, join->parent);
    ASSERT_FALSE(dn->fn_flags & FN_HAS_ROUTES);

    struct nlmsghdr nlh = {};
    nlh.nlmsg_flags = NLM_F_REPLACE;
    struct nl_info req = { &nlh, net, 0 };
    EXPECT_EQ(fib6_add(&root, route(k6({ 0x20, 0x01, 0x0d, 0xb8 }, 32, { 0xfd, 0x00 }, 15)), &req),
              -ENOENT);
    check_tree(2);
    EXPECT_EQ(dn->leaf->rt6i_dst.plen, 32) << "the destination's key holder";
    struct rt6_info *plain = route(d);
    ASSERT_EQ(fib6_add(&root, plain, &info), 0);
    EXPECT_EQ(plain->rt6i_node, dn) << "the destination's own node";
    check_tree(3);
}

// Walks suspended after each route node while a third of the routes go:
// every route that stays is visited exactly once, none after its deletion.
TEST_F(Fib6Tree, SuspendedWalkerSurvivesDeletions)
{
    std::mt19937 rng(7);
    std::vector<struct rt6_info *> live;
    for (int i = 0; i < 200; i++) {
        key k = {};
        k.dst = clustered(rng);
        k.dlen = (int)(rng() % 129);
        mask(&k.dst, k.dlen);
        if (i % 4 == 0) {
            k.src = clustered(rng);
            k.slen = 1 + (int)(rng() % 128);
            mask(&k.src, k.slen);
        }
        struct rt6_info *rt = route(k);
        if (fib6_add(&root, rt, &info) == 0)
            live.push_back(rt);
    }

    struct visit {
        struct fib6_walker_t w;
        std::map<struct rt6_info *, int> seen;
    } v = {};
    v.w.root = &root;
    v.w.func = [](struct fib6_walker_t *w) {
        auto *self = (visit *)w;
        for (struct rt6_info *rt = w->leaf; rt; rt = rt->dst.rt6_next)
            self->seen[rt]++;
        w->leaf = nullptr;
        return 1;   // suspend after every route node
    };
    std::set<struct rt6_info *> gone;
    int res = fib6_walk(&v.w);
    while (res > 0) {
        v.w.leaf = nullptr;
        for (int i = 0; i < 2 && !live.empty(); i++) {
            if (rng() % 3)
                continue;
            size_t at = rng() % live.size();
            ASSERT_EQ(fib6_del(live[at], &info), 0);
            gone.insert(live[at]);
            live.erase(live.begin() + (long)at);
        }
        res = fib6_walk_continue(&v.w);
    }
    fib6_walker_unlink(&v.w);
    for (struct rt6_info *rt : live)
        EXPECT_EQ(v.seen[rt], 1) << "route visited " << v.seen[rt] << " times";
    for (auto &[rt, n] : v.seen)
        EXPECT_LE(n, 1);
    check_tree(live.size());
}

TEST_F(Fib6Tree, CleaningAndClonePruning)
{
    // A clone under a less specific route is pruned when a more specific
    // route arrives above it.
    struct rt6_info *wide = route(k6({ 0x20, 0x01 }, 16));
    struct rt6_info *clone = route(k6({ 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5 }, 128),
                                   0, 1, RT6F_UP | RT6F_CACHE);
    ASSERT_EQ(fib6_add(&root, wide, &info), 0);
    ASSERT_EQ(fib6_add(&root, clone, &info), 0);
    ASSERT_EQ(fib6_add(&root, route(k6({ 0x20, 0x01, 0x0d }, 24)), &info), 0);
    EXPECT_EQ(clone->rt6i_node, nullptr);
    check_tree(2);

    // Cleaning deletes what the callback selects and keeps the rest.
    fib6_clean_tree(net, &root, [](struct rt6_info *rt, void *) {
        return rt->rt6i_dst.plen == 24 ? -1 : 0;
    }, 0, nullptr);
    check_tree(1);
    EXPECT_EQ(wide->rt6i_node->parent, &root);
}

// A new expiry (a lowered path MTU's) of a route without one of its own
// never outlives the nearest route of its copy chain that expires: a
// redirect's copy of a clone of an expiring default route, for one.
TEST_F(Fib6Tree, NewExpiryKeptWithinTheCopyChain)
{
    struct rt6_info origin = {}, clone = {}, copy = {};
    rt6_set_expires(&origin, 1000);
    clone.dst.from = &origin.dst;
    copy.dst.from = &clone.dst;
    const struct {
        struct rt6_info *rt;
        unsigned long asked, want;
    } cases[] = {
        { &copy, 5000, 1000 },      // two steps back, the earlier one stays
        { &copy, 500, 500 },        // an earlier one replaces it
        { &clone, 5000, 1000 },     // one step back
    };
    for (const auto &c : cases) {
        rt6_clean_expires(c.rt);
        rt6_update_expires(c.rt, c.asked);
        EXPECT_TRUE(c.rt->rt6i_flags & RT6F_EXPIRES);
        EXPECT_EQ(c.rt->dst.expires, c.want) << "asked " << c.asked;
    }
    // Nothing in the chain expires: the new expiry alone.
    rt6_clean_expires(&origin);
    rt6_clean_expires(&clone);
    rt6_clean_expires(&copy);
    rt6_update_expires(&copy, 5000);
    EXPECT_EQ(copy.dst.expires, 5000UL);
    // Its own expiry counts first.
    rt6_set_expires(&copy, 300);
    rt6_update_expires(&copy, 5000);
    EXPECT_EQ(copy.dst.expires, 300UL);
}

} // namespace
