#include <gtest/gtest.h>
#include <stdlib.h>
#include <map>
#include <random>
#include <set>
#include <vector>
#include <tovra/errno.h>
#include <tovra/byteorder.h>
#include <uapi/tovra/netlink.h>
#include "fib_trie_internal.h"
#include <tovra/flow.h>
#include "host_doubles.h"

// Route information as the trie sees it, from a small double of its
// creation: identical requests share one object, as the real one does.
namespace {

struct fake_info {
    struct fib_info fi;
    struct fib_nh nh;                   // fi.fib_nh[0]
};
std::vector<struct fib_info *> live_infos;
int create_fail_err;                    // nonzero: fib_create_info fails so
int flushes, notifications;

bool same_info(const struct fib_info *fi, const struct fib_config *cfg)
{
    return fi->fib_priority == cfg->fc_priority && fi->fib_scope == cfg->fc_scope &&
           fi->fib_protocol == cfg->fc_protocol && fi->fib_prefsrc == cfg->fc_prefsrc &&
           fi->fib_type == cfg->fc_type && fi->fib_nh[0].nh_oif == cfg->fc_oif &&
           fi->fib_nh[0].nh_gw == cfg->fc_gw;
}

} // namespace

extern "C" struct fib_info *fib_create_info(struct fib_config *cfg)
{
    if (create_fail_err)
        return (struct fib_info *)ERR_PTR(create_fail_err);
    for (struct fib_info *fi : live_infos) {
        if (same_info(fi, cfg)) {
            fi->fib_treeref++;
            return fi;
        }
    }
    // Not from the kernel allocator: failure injection aims at the trie.
    auto *f = (fake_info *)calloc(1, sizeof(fake_info));
    struct fib_info *fi = &f->fi;
    fi->fib_treeref = 1;
    atomic_set(&fi->fib_clntref, 1);
    fi->fib_priority = cfg->fc_priority;
    fi->fib_scope = cfg->fc_scope;
    fi->fib_protocol = cfg->fc_protocol;
    fi->fib_prefsrc = cfg->fc_prefsrc;
    fi->fib_type = cfg->fc_type;
    fi->fib_nhs = 1;
    fi->fib_nh[0].nh_oif = cfg->fc_oif;
    fi->fib_nh[0].nh_gw = cfg->fc_gw;
    fi->fib_nh[0].nh_parent = fi;
    live_infos.push_back(fi);
    return fi;
}

extern "C" void fib_release_info(struct fib_info *fi)
{
    ASSERT_GT(fi->fib_treeref, 0);
    if (--fi->fib_treeref)
        return;
    for (size_t i = 0; i < live_infos.size(); i++) {
        if (live_infos[i] == fi) {
            live_infos.erase(live_infos.begin() + i);
            free(container_of(fi, fake_info, fi));
            return;
        }
    }
    ADD_FAILURE() << "released an unknown route information";
}

extern "C" int fib_nh_match(struct fib_config *cfg, struct fib_info *fi)
{
    if (cfg->fc_priority && cfg->fc_priority != fi->fib_priority)
        return 1;
    if (cfg->fc_oif && cfg->fc_oif != fi->fib_nh[0].nh_oif)
        return 1;
    return 0;
}

extern "C" void rtmsg_fib(int event, __be32 key, struct fib_alias *fa, int dst_len, u32 tb_id,
                          const struct nl_info *info, unsigned int nlm_flags)
{
    notifications++;
}

extern "C" void rt_cache_flush(struct net *net)
{
    flushes++;
}

namespace {

// A route of the model: the oif tells the routes' information apart.
struct model_route {
    u32 key;
    int plen;
    int oif;
};

u32 prefix_mask(int plen)
{
    return plen ? ~0U << (32 - plen) : 0;
}

class fib_trie : public ::testing::Test {
protected:
    void SetUp() override
    {
        static bool once;
        if (!once) {
            fib_trie_init();
            once = true;
        }
        tb_ = fib_trie_table(RT_TABLE_MAIN);
        ASSERT_NE(tb_, nullptr);
        t_ = fib_table_trie(tb_);
        create_fail_err = 0;
        host_alloc_fail_countdown = -1;
    }
    void TearDown() override
    {
        host_alloc_fail_countdown = -1;
        for (auto &r : routes_)
            EXPECT_EQ(del(r.key, r.plen, r.oif), 0);
        EXPECT_EQ(rcu_dereference(t_->trie), nullptr);
        EXPECT_TRUE(live_infos.empty()) << live_infos.size() << " route informations leaked";
        fib_free_table(tb_);
    }

    struct fib_config cfg(u32 key, int plen, int oif, u32 flags = NLM_F_CREATE)
    {
        struct fib_config c = {};
        c.fc_dst = htonl(key);
        c.fc_dst_len = (u8)plen;
        c.fc_oif = oif;
        c.fc_type = RTN_UNICAST;
        c.fc_scope = RT_SCOPE_UNIVERSE;
        c.fc_table = RT_TABLE_MAIN;
        c.fc_nlflags = flags;
        return c;
    }
    int add(u32 key, int plen, int oif, u32 flags = NLM_F_CREATE)
    {
        struct fib_config c = cfg(key, plen, oif, flags);
        return fib_table_insert(tb_, &c);
    }
    int del(u32 key, int plen, int oif)
    {
        struct fib_config c = cfg(key, plen, oif, 0);
        c.fc_scope = RT_SCOPE_NOWHERE;
        return fib_table_delete(tb_, &c);
    }
    // The model's answer: the longest prefix holding addr, or -1.
    int model_lookup(u32 addr) const
    {
        int best = -1, best_plen = -1;
        for (size_t i = 0; i < routes_.size(); i++) {
            const model_route &r = routes_[i];
            if ((addr & prefix_mask(r.plen)) == r.key && r.plen > best_plen) {
                best = (int)i;
                best_plen = r.plen;
            }
        }
        return best;
    }
    // The trie's answer as an oif (the route's identity), or 0 for no route.
    int lookup(u32 addr, u8 tos = 0, int oif = 0, struct fib_result *out = nullptr)
    {
        struct flowi4 fl = {};
        fl.daddr = htonl(addr);
        fl.flowi4_tos = tos;
        fl.flowi4_oif = oif;
        fl.flowi4_scope = RT_SCOPE_UNIVERSE;
        struct fib_result res = {};
        int r = fib_table_lookup(tb_, &fl, &res, FIB_LOOKUP_NOREF);
        if (out)
            *out = res;
        if (r < 0)
            return r;
        if (r == 1)
            return 0;
        EXPECT_EQ(res.table, tb_);
        return res.fi->fib_nh[res.nh_sel].nh_oif;
    }

    // Checks every node's counts, parent links and key prefix, and that
    // the leaf walk returns every key once in ascending order. The number of
    // leaves.
    int check_structure()
    {
        struct rt_trie_node *root = rcu_dereference(t_->trie);
        if (!root)
            return 0;
        EXPECT_EQ(node_parent_rcu(root), nullptr);
        int leaves = check_node(root, 0);
        int walked = 0;
        u32 prev = 0;
        for (struct leaf *l = trie_firstleaf(t_); l; l = trie_nextleaf(l)) {
            if (walked) {
                EXPECT_GT(l->key, prev);
            }
            prev = l->key;
            walked++;
            EXPECT_EQ(fib_find_node(t_, l->key), l);
            int last_plen = 33;
            struct leaf_info *li;
            hlist_for_each_entry(li, &l->list, hlist) {
                EXPECT_LT(li->plen, last_plen) << "prefix records out of order";
                last_plen = li->plen;
                EXPECT_FALSE(list_empty(&li->falh)) << "empty prefix record kept";
                EXPECT_EQ(l->key & ~li->mask_plen, 0U);
            }
            EXPECT_FALSE(hlist_empty(&l->list)) << "empty leaf kept";
        }
        EXPECT_EQ(walked, leaves);
        return leaves;
    }
    int check_node(struct rt_trie_node *n, int depth)
    {
        if (trie_is_leaf(n))
            return 1;
        auto *tn = (struct tnode *)n;
        EXPECT_GE(tn->bits, 1);
        EXPECT_LE(tn->pos + tn->bits, 32);
        unsigned int empty = 0, full = 0, used = 0;
        int leaves = 0;
        for (unsigned int i = 0; i < tnode_child_length(tn); i++) {
            struct rt_trie_node *c = tn->child[i];
            if (!c) {
                empty++;
                continue;
            }
            used++;
            EXPECT_EQ(node_parent_rcu(c), tn);
            // The child agrees with the node's key before pos and sits in
            // the slot its own key names.
            EXPECT_EQ(mask_pfx(c->key ^ tn->key, tn->pos), 0U);
            EXPECT_EQ(tkey_extract_bits(c->key, tn->pos, tn->bits), i);
            if (!trie_is_leaf(c)) {
                auto *cn = (struct tnode *)c;
                EXPECT_GE(cn->pos, tn->pos + tn->bits);
                if (cn->pos == tn->pos + tn->bits)
                    full++;
            }
            leaves += check_node(c, depth + 1);
        }
        EXPECT_EQ(tn->empty_children, empty);
        EXPECT_EQ(tn->full_children, full);
        EXPECT_GE(used, 2U) << "a node with one child was kept";
        return leaves;
    }

    void compare_with_model(std::mt19937 &rng, int probes)
    {
        std::vector<u32> addrs;
        for (auto &r : routes_) {
            addrs.push_back(r.key);
            addrs.push_back(r.key | ~prefix_mask(r.plen));
            addrs.push_back(r.key - 1);
        }
        for (int i = 0; i < probes; i++)
            addrs.push_back(rng());
        for (u32 a : addrs) {
            int m = model_lookup(a);
            ASSERT_EQ(lookup(a), m < 0 ? 0 : routes_[m].oif)
                << "address " << std::hex << a;
        }
    }

    struct fib_table *tb_ = nullptr;
    struct trie *t_ = nullptr;
    std::vector<model_route> routes_;
};

// Random prefixes of every length, clustered in a few /8s so that nodes
// grow wide, shrink and split: after each phase the structure is sound and
// every lookup gives the model's longest match.
TEST_F(fib_trie, random_prefixes_match_the_reference_model)
{
    std::mt19937 rng(44);
    std::set<std::pair<u32, int>> seen;
    int next_oif = 1;
    for (int i = 0; i < 3000; i++) {
        int plen = (int)(rng() % 33);
        u32 key = rng();
        if (i % 3)
            key = (key & 0x00ffffff) | ((10U + rng() % 3) << 24);
        key &= prefix_mask(plen);
        if (!seen.insert({ key, plen }).second)
            continue;
        ASSERT_EQ(add(key, plen, next_oif), 0);
        routes_.push_back({ key, plen, next_oif++ });
        if (i % 500 == 0)
            check_structure();
    }
    check_structure();
    compare_with_model(rng, 5000);
    EXPECT_GT(t_->stats.backtrack, 0U);

    // Delete a random two thirds, checking as the nodes halve and collapse.
    std::shuffle(routes_.begin(), routes_.end(), rng);
    size_t keep = routes_.size() / 3;
    while (routes_.size() > keep) {
        model_route r = routes_.back();
        routes_.pop_back();
        ASSERT_EQ(del(r.key, r.plen, r.oif), 0);
        if (routes_.size() % 300 == 0)
            check_structure();
    }
    check_structure();
    compare_with_model(rng, 5000);
}

// Inserting with every allocation in turn failing reports the failure and
// leaves the table as it was; resize steps that cannot allocate are skipped
// and counted, with a sound structure. Deletes that rebalance likewise.
TEST_F(fib_trie, allocation_failures_change_nothing)
{
    std::mt19937 rng(7);
    int oif = 1;
    for (int i = 0; i < 200; i++) {
        u32 key = (rng() & 0x0000ff00) | 0x0a000000;
        if (model_lookup(key) >= 0 && routes_[model_lookup(key)].key == key)
            continue;
        routes_.push_back({ key, 24, oif++ });
        ASSERT_EQ(add(key, 24, routes_.back().oif), 0);
    }
    int skipped_before = (int)t_->stats.resize_node_skipped;
    int failures = 0;
    for (int i = 0; i < 60; i++) {
        u32 key = 0x0a000000 | (rng() & 0x00ffffff);
        for (int countdown = 0;; countdown++) {
            host_alloc_fail_countdown = countdown;
            int err = add(key, 32, 10000 + i);
            host_alloc_fail_countdown = -1;
            if (err == 0)
                break;
            ASSERT_TRUE(err == -ENOMEM || err == -ENOBUFS) << err;
            failures++;
            check_structure();
            ASSERT_TRUE(live_infos.size() == routes_.size()) << "a failed insert kept its information";
            ASSERT_EQ(lookup(key), model_lookup(key) < 0 ? 0 : routes_[model_lookup(key)].oif);
        }
        routes_.push_back({ key, 32, 10000 + i });
        check_structure();
    }
    EXPECT_GT(failures, 60);
    EXPECT_GT((int)t_->stats.resize_node_skipped, skipped_before);
    compare_with_model(rng, 2000);

    // Deletes whose rebalancing cannot allocate still delete.
    while (routes_.size() > 20) {
        model_route r = routes_.back();
        routes_.pop_back();
        host_alloc_fail_countdown = (int)(routes_.size() % 3);
        ASSERT_EQ(del(r.key, r.plen, r.oif), 0);
        host_alloc_fail_countdown = -1;
        check_structure();
    }
    compare_with_model(rng, 1000);
}

TEST_F(fib_trie, first_route_is_a_lone_leaf_and_the_last_empties_the_trie)
{
    ASSERT_EQ(add(0x0a000000, 8, 1), 0);
    routes_.push_back({ 0x0a000000, 8, 1 });
    struct rt_trie_node *root = rcu_dereference(t_->trie);
    ASSERT_NE(root, nullptr);
    EXPECT_TRUE(trie_is_leaf(root));
    ASSERT_EQ(add(0x0a010000, 16, 2), 0);
    routes_.push_back({ 0x0a010000, 16, 2 });
    EXPECT_FALSE(trie_is_leaf(rcu_dereference(t_->trie)));
    ASSERT_EQ(del(0x0a010000, 16, 2), 0);
    routes_.pop_back();
    EXPECT_TRUE(trie_is_leaf(rcu_dereference(t_->trie))) << "the one-child node was kept";
}

// Requests the table refuses, each leaving the table unchanged.
TEST_F(fib_trie, bad_requests_are_refused)
{
    ASSERT_EQ(add(0x0a000000, 8, 1), 0);
    routes_.push_back({ 0x0a000000, 8, 1 });
    struct {
        const char *what;
        u32 key;
        int plen, oif;
        u32 flags;
        int err;
    } cases[] = {
        { "host bits", 0x0a000001, 8, 2, NLM_F_CREATE, -EINVAL },
        { "prefix length 33", 0x0a000000, 33, 2, NLM_F_CREATE, -EINVAL },
        { "prefix length 255", 0x0a000000, 255, 2, NLM_F_CREATE, -EINVAL },
        { "same route again", 0x0a000000, 8, 1, NLM_F_CREATE, -EEXIST },
        { "exclusive over an existing group", 0x0a000000, 8, 2, NLM_F_CREATE | NLM_F_EXCL, -EEXIST },
        { "append of the same route", 0x0a000000, 8, 1, NLM_F_CREATE | NLM_F_APPEND, -EEXIST },
        { "no create flag", 0x0b000000, 8, 2, 0, -ENOENT },
    };
    for (auto &c : cases) {
        EXPECT_EQ(add(c.key, c.plen, c.oif, c.flags), c.err) << c.what;
        EXPECT_EQ(live_infos.size(), 1U) << c.what;
        EXPECT_EQ(check_structure(), 1) << c.what;
        EXPECT_EQ(lookup(0x0a000001), 1) << c.what;
    }
    create_fail_err = -ENODEV;
    EXPECT_EQ(add(0x0b000000, 8, 2), -ENODEV);
    create_fail_err = 0;
    EXPECT_EQ(check_structure(), 1);

    struct {
        const char *what;
        u32 key;
        int plen, oif;
        int err;
    } dels[] = {
        { "no such leaf", 0x0b000000, 8, 1, -ESRCH },
        { "no such length", 0x0a000000, 9, 1, -ESRCH },
        { "other next hop", 0x0a000000, 8, 5, -ESRCH },
        { "host bits", 0x0a000001, 8, 1, -EINVAL },
        { "prefix length 40", 0x0a000000, 40, 1, -EINVAL },
    };
    for (auto &d : dels) {
        EXPECT_EQ(del(d.key, d.plen, d.oif), d.err) << d.what;
        EXPECT_EQ(lookup(0x0a000001), 1) << d.what;
    }
}

// Alias order within a prefix: replace takes the first alias's place,
// append goes after the group, a plain add before it; a lookup takes the
// first alias that fits.
TEST_F(fib_trie, replace_append_and_alias_order)
{
    ASSERT_EQ(add(0x0a000000, 8, 1), 0);
    ASSERT_EQ(add(0x0a000000, 8, 2, NLM_F_CREATE | NLM_F_APPEND), 0);
    EXPECT_EQ(lookup(0x0a000001), 1) << "append went ahead of the group";
    ASSERT_EQ(add(0x0a000000, 8, 3), 0);
    EXPECT_EQ(lookup(0x0a000001), 3) << "a plain add goes ahead of the group";
    int before = notifications;
    ASSERT_EQ(add(0x0a000000, 8, 4, NLM_F_CREATE | NLM_F_REPLACE), 0);
    EXPECT_EQ(notifications, before + 1);
    EXPECT_EQ(lookup(0x0a000001), 4);
    EXPECT_EQ(live_infos.size(), 3U) << "the replaced alias kept its information";
    // Replacing with the group's first alias itself is a no-op.
    ASSERT_EQ(add(0x0a000000, 8, 4, NLM_F_CREATE | NLM_F_REPLACE), 0);
    EXPECT_EQ(live_infos.size(), 3U);
    // Replace where a later alias matches perfectly.
    EXPECT_EQ(add(0x0a000000, 8, 2, NLM_F_CREATE | NLM_F_REPLACE), -EEXIST);
    routes_ = { { 0x0a000000, 8, 4 }, { 0x0a000000, 8, 1 }, { 0x0a000000, 8, 2 } };
    EXPECT_EQ(check_structure(), 1);
}

// What a lookup skips: aliases of another tos, dead information, dead next
// hops, next hops on other interfaces; and what a rejecting type returns.
TEST_F(fib_trie, lookup_skips_what_cannot_serve_the_flow)
{
    ASSERT_EQ(add(0x0a000000, 8, 1), 0);
    ASSERT_EQ(add(0x0a010000, 16, 2), 0);
    routes_ = { { 0x0a000000, 8, 1 }, { 0x0a010000, 16, 2 } };
    EXPECT_EQ(lookup(0x0a010203), 2);

    struct fib_result res;
    ASSERT_EQ(lookup(0x0a010203, 0, 0, &res), 2);
    struct fib_info *fi16 = res.fi;
    EXPECT_EQ(res.prefixlen, 16);
    EXPECT_EQ(res.type, RTN_UNICAST);

    fi16->fib_nh[0].nh_flags |= NH_F_DEAD;
    EXPECT_EQ(lookup(0x0a010203), 1) << "a dead next hop was chosen";
    fi16->fib_nh[0].nh_flags &= ~NH_F_DEAD;
    EXPECT_EQ(lookup(0x0a010203, 0, 1), 1) << "the flow's output interface was ignored";
    fi16->fib_dead = 1;
    EXPECT_EQ(lookup(0x0a010203), 1);
    fi16->fib_dead = 0;

    // A tos-specific alias serves only its tos.
    struct fib_config c = cfg(0x0a010000, 16, 3);
    c.fc_tos = 0x10;
    ASSERT_EQ(fib_table_insert(tb_, &c), 0);
    EXPECT_EQ(lookup(0x0a010203, 0x10), 3);
    EXPECT_EQ(lookup(0x0a010203, 0x08), 2);
    c.fc_nlflags = 0;
    c.fc_scope = RT_SCOPE_NOWHERE;
    ASSERT_EQ(fib_table_delete(tb_, &c), 0);

    // A rejecting type answers with its error; the reference is taken
    // only when asked for.
    c = cfg(0x0a010200, 24, 0);
    c.fc_type = RTN_UNREACHABLE;
    ASSERT_EQ(fib_table_insert(tb_, &c), 0);
    EXPECT_EQ(lookup(0x0a010203), -EHOSTUNREACH);
    c.fc_nlflags = 0;
    ASSERT_EQ(fib_table_delete(tb_, &c), 0);

    struct flowi4 fl = {};
    fl.daddr = htonl(0x0a010203);
    int refs = atomic_read(&fi16->fib_clntref);
    ASSERT_EQ(fib_table_lookup(tb_, &fl, &res, 0), 0);
    EXPECT_EQ(atomic_read(&fi16->fib_clntref), refs + 1);
    atomic_dec(&fi16->fib_clntref);
}

// A flush removes exactly the aliases of dead information, with the
// prefix records, leaves and default count they leave empty.
TEST_F(fib_trie, flush_removes_dead_information_only)
{
    ASSERT_EQ(add(0, 0, 1), 0);
    ASSERT_EQ(add(0, 0, 2, NLM_F_CREATE | NLM_F_APPEND), 0);
    EXPECT_EQ(tb_->tb_num_default, 2);
    for (u32 i = 0; i < 40; i++)
        ASSERT_EQ(add(0x0a000000 | i << 8, 24, i % 2 ? 3 : 4), 0);
    struct fib_result res;
    ASSERT_EQ(lookup(0x0a000101, 0, 0, &res), 3);
    res.fi->fib_flags |= NH_F_DEAD;
    ASSERT_EQ(lookup(0x10000000, 0, 0, &res), 1);
    res.fi->fib_flags |= NH_F_DEAD;
    EXPECT_EQ(fib_table_flush(tb_), 21);
    EXPECT_EQ(tb_->tb_num_default, 1);
    EXPECT_EQ(check_structure(), 21);
    EXPECT_EQ(fib_table_flush(tb_), 0);
    routes_.push_back({ 0, 0, 2 });
    for (u32 i = 0; i < 40; i += 2)
        routes_.push_back({ 0x0a000000 | i << 8, 24, 4 });
    std::mt19937 rng(1);
    compare_with_model(rng, 500);
}

// A table freed with routes still in it (error routes, whose information
// never dies with a device) frees them and releases their information.
TEST_F(fib_trie, freeing_a_table_takes_its_routes)
{
    int live = host_live_allocs;
    struct fib_table *tb = fib_trie_table(100);
    ASSERT_NE(tb, nullptr);
    for (u32 i = 0; i < 30; i++) {
        struct fib_config c = cfg(0x0a000000 | i << 12, 20, 7);
        c.fc_type = RTN_UNREACHABLE;
        ASSERT_EQ(fib_table_insert(tb, &c), 0);
    }
    struct fib_config c = cfg(0, 0, 8);
    ASSERT_EQ(fib_table_insert(tb, &c), 0);
    EXPECT_EQ(live_infos.size(), 2U);
    fib_free_table(tb);
    EXPECT_TRUE(live_infos.empty()) << live_infos.size() << " route informations kept";
    EXPECT_EQ(host_live_allocs, live) << "nodes, leaves or aliases leaked";
}

} // namespace
