// The policy database in a namespace of each case's own: insertion order and
// replacement, indexes, lookups by index and selector, refused input, flush,
// walks, table growth, the lifetime timer, selector matching, per-socket
// policies, and inserts and lookups from every CPU at once.
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include <tovra/net/xfrm.h>
#include <tovra/net.h>
#include <tovra/kthread.h>
#include <tovra/completion.h>
#include <tovra/string.h>
#include <tovra/byteorder.h>
#include <tovra/sched_clock.h>
#include <tovra/slab.h>
#include <tovra/skbuff.h>
#include <tovra/user_namespace.h>
#include <tovra/workqueue.h>
#include <tovra/delay.h>
#include "xfrm_internal.h"
#include "xfrm_testkm_ktest.h"

namespace {

// A namespace of the case's own, torn down (and its databases checked
// empty by the teardown's warnings) when the case ends.
struct test_ns {
    struct net *net;
    test_ns() { net = copy_net_ns(CLONE_NEWNET, &init_user_ns, &init_net); }
    ~test_ns()
    {
        if (!IS_ERR_OR_NULL(net)) {
            put_net(net);
            flush_workqueue(netns_wq);
        }
    }
    bool ok() const { return !IS_ERR_OR_NULL(net); }
};

struct xfrm_audit no_audit = { .secid = 0, .loginuid = INVALID_UID, .sessionid = (u32)-1 };

__be32 v4(u8 a, u8 b, u8 c, u8 d)
{
    return htonl((u32)a << 24 | (u32)b << 16 | (u32)c << 8 | d);
}

struct xfrm_policy *mk4(struct net *net, __be32 d, u8 pd, __be32 s, u8 ps, u32 prio,
                        u8 type = XFRM_POLICY_TYPE_MAIN)
{
    struct xfrm_policy *xp = xfrm_policy_alloc(net, GFP_KERNEL);
    if (!xp)
        return nullptr;
    xp->selector.family = AF_INET;
    xp->selector.daddr.a4 = d;
    xp->selector.saddr.a4 = s;
    xp->selector.prefixlen_d = pd;
    xp->selector.prefixlen_s = ps;
    xp->family = AF_INET;
    xp->priority = prio;
    xp->type = type;
    return xp;
}

// Inserts and drops the caller's reference: the database keeps its own.
int insert(int dir, struct xfrm_policy *xp, int excl = 0)
{
    int err = xfrm_policy_insert(dir, xp, excl);
    if (err)
        xp->walk.dead = 1;          // never linked: the put frees it
    xfrm_pol_put(xp);
    return err;
}

struct flowi flow4(__be32 d, __be32 s, u8 proto = IPPROTO_UDP, u32 mark = 0)
{
    struct flowi fl;
    memset(&fl, 0, sizeof(fl));
    fl.u.ip4.daddr = d;
    fl.u.ip4.saddr = s;
    fl.flowi_proto = proto;
    fl.flowi_mark = mark;
    return fl;
}

// The found policy's priority, or -1 for none (reference dropped).
long lookup_prio(struct net *net, const struct flowi &fl, u8 dir = XFRM_POLICY_OUT)
{
    struct xfrm_policy *p = __xfrm_policy_lookup(net, &fl, AF_INET, dir);
    if (IS_ERR_OR_NULL(p))
        return -1;
    long prio = p->priority;
    xfrm_pol_put(p);
    return prio;
}

} // namespace

KTEST(xfrm_policy, lookup_prefers_hashed_then_priority_then_first_inserted)
{
    test_ns ns;
    KASSERT(ns.ok());
    struct net *net = ns.net;
    __be32 h = v4(192, 0, 2, 1), s = v4(192, 0, 2, 9);

    // Exact (hashed) policy of priority 10; inexact /24 ones around it.
    struct xfrm_policy *hashed = mk4(net, h, 32, s, 32, 10);
    KASSERT(hashed);
    KASSERT(insert(XFRM_POLICY_OUT, hashed) == 0);
    KASSERT(insert(XFRM_POLICY_OUT, mk4(net, v4(192, 0, 2, 0), 24, 0, 0, 10)) == 0);
    struct flowi hf = flow4(h, s);
    struct xfrm_policy *found = __xfrm_policy_lookup(net, &hf, AF_INET, XFRM_POLICY_OUT);
    KEXPECT(found == hashed, "equal priority: the hashed one wins");
    if (!IS_ERR_OR_NULL(found))
        xfrm_pol_put(found);
    KEXPECT_EQ(net->xfrm.policy_count[XFRM_POLICY_OUT], 2u);
    KEXPECT(hlist_empty(&net->xfrm.policy_inexact[XFRM_POLICY_IN]));

    KASSERT(insert(XFRM_POLICY_OUT, mk4(net, v4(192, 0, 2, 0), 25, 0, 0, 5)) == 0);
    KEXPECT_EQ(lookup_prio(net, flow4(h, s)), 5, "a strictly lower inexact priority wins");
    KEXPECT_EQ(lookup_prio(net, flow4(v4(192, 0, 2, 200), s)), 10, "only the /24 covers .200");
    KEXPECT_EQ(lookup_prio(net, flow4(v4(198, 51, 100, 1), s)), -1);
    KEXPECT_EQ(lookup_prio(net, flow4(h, s), XFRM_POLICY_IN), -1, "directions are apart");

    // Two inexact policies of one priority: the first inserted is found.
    struct xfrm_policy *a = mk4(net, v4(203, 0, 113, 0), 24, 0, 0, 7);
    struct xfrm_policy *b = mk4(net, v4(203, 0, 113, 0), 25, 0, 0, 7);
    a->flags = 1;
    b->flags = 2;
    KASSERT(insert(XFRM_POLICY_OUT, a) == 0 && insert(XFRM_POLICY_OUT, b) == 0);
    struct flowi fl = flow4(v4(203, 0, 113, 5), s);
    struct xfrm_policy *p = __xfrm_policy_lookup(net, &fl, AF_INET, XFRM_POLICY_OUT);
    KASSERT(!IS_ERR_OR_NULL(p));
    KEXPECT_EQ(p->flags, 1, "the first of equal priorities");
    xfrm_pol_put(p);

    // A sub policy is tried before main ones.
    KASSERT(insert(XFRM_POLICY_OUT, mk4(net, h, 32, s, 32, 99, XFRM_POLICY_TYPE_SUB)) == 0);
    KEXPECT_EQ(lookup_prio(net, flow4(h, s)), 99);
    KEXPECT_EQ(xfrm_policy_flush(net, XFRM_POLICY_TYPE_SUB, &no_audit), 0);
    KEXPECT_EQ(xfrm_policy_flush(net, XFRM_POLICY_TYPE_MAIN, &no_audit), 0);
}

KTEST(xfrm_policy, replacement_keeps_index_and_excl_refuses)
{
    test_ns ns;
    KASSERT(ns.ok());
    struct net *net = ns.net;
    __be32 d = v4(192, 0, 2, 1), s = v4(192, 0, 2, 2);

    struct xfrm_policy *first = mk4(net, d, 32, s, 32, 3);
    xfrm_pol_hold(first);
    KASSERT(insert(XFRM_POLICY_FWD, first) == 0);
    u32 idx = first->index;
    KEXPECT(idx != 0 && xfrm_policy_id2dir(idx) == XFRM_POLICY_FWD, "index %#x", idx);

    KEXPECT_EQ(insert(XFRM_POLICY_FWD, mk4(net, d, 32, s, 32, 3), 1), -EEXIST);
    KEXPECT_EQ(net->xfrm.policy_count[XFRM_POLICY_FWD], 1u, "nothing half-inserted");

    struct xfrm_policy *second = mk4(net, d, 32, s, 32, 3);
    xfrm_pol_hold(second);
    KASSERT(insert(XFRM_POLICY_FWD, second) == 0);
    KEXPECT_EQ(second->index, idx, "the replacement takes the old index");
    KEXPECT(first->walk.dead, "the replaced policy is killed");
    KEXPECT_EQ(net->xfrm.policy_count[XFRM_POLICY_FWD], 1u);
    xfrm_pol_put(first);

    int err = 1;
    struct xfrm_policy *p = xfrm_policy_byid(net, 0, XFRM_POLICY_TYPE_MAIN, XFRM_POLICY_FWD, idx,
                                             0, &err);
    KEXPECT(p == second && err == 0);
    if (p)
        xfrm_pol_put(p);
    // A requested index already in use is replaced by a generated one.
    struct xfrm_policy *third = mk4(net, v4(192, 0, 2, 3), 32, s, 32, 3);
    third->index = idx;
    xfrm_pol_hold(third);
    KASSERT(insert(XFRM_POLICY_FWD, third) == 0);
    KEXPECT(third->index != idx && xfrm_policy_id2dir(third->index) == XFRM_POLICY_FWD,
            "index %#x", third->index);

    p = xfrm_policy_bysel_ctx(net, 0, XFRM_POLICY_TYPE_MAIN, XFRM_POLICY_FWD, &second->selector,
                              nullptr, 1, &err);
    KEXPECT(p == second && err == 0);
    if (p)
        xfrm_pol_put(p);
    KEXPECT(second->walk.dead, "deleted by selector");
    xfrm_pol_put(second);
    p = xfrm_policy_byid(net, 0, XFRM_POLICY_TYPE_MAIN, XFRM_POLICY_FWD, third->index, 1, &err);
    KEXPECT(p == third && err == 0);
    if (p)
        xfrm_pol_put(p);
    xfrm_pol_put(third);
    KEXPECT_EQ(net->xfrm.policy_count[XFRM_POLICY_FWD], 0u);
}

// Input that would index past the tables or read past an address.
KTEST(xfrm_policy, bad_input_is_refused_and_nothing_is_linked)
{
    test_ns ns;
    KASSERT(ns.ok());
    struct net *net = ns.net;
    static const struct {
        u16 family;
        u8 pd, ps, nr;
        int dir;
        u32 index;
        u8 type;
    } cases[] = {
        { AF_INET, 33, 32, 0, XFRM_POLICY_OUT, 0, 0 },
        { AF_INET, 32, 255, 0, XFRM_POLICY_OUT, 0, 0 },
        { AF_INET6, 129, 0, 0, XFRM_POLICY_OUT, 0, 0 },
        { 3, 0, 0, 0, XFRM_POLICY_OUT, 0, 0 },
        { AF_INET, 24, 24, XFRM_MAX_DEPTH + 1, XFRM_POLICY_OUT, 0, 0 },
        { AF_INET, 24, 24, 0, XFRM_POLICY_MAX, 0, 0 },
        { AF_INET, 24, 24, 0, -1, 0, 0 },
        // Requested indexes whose low bits name another direction, or none.
        { AF_INET, 24, 24, 0, XFRM_POLICY_OUT, 0x10 | XFRM_POLICY_IN, 0 },
        { AF_INET, 24, 24, 0, XFRM_POLICY_OUT, 0x10 | (XFRM_POLICY_MAX + XFRM_POLICY_OUT), 0 },
        { AF_INET, 24, 24, 0, XFRM_POLICY_FWD, 0x17, 0 },
        // Types no flush (nor the namespace's teardown) would remove.
        { AF_INET, 24, 24, 0, XFRM_POLICY_OUT, 0, XFRM_POLICY_TYPE_MAX },
        { AF_INET, 24, 24, 0, XFRM_POLICY_OUT, 0, XFRM_POLICY_TYPE_ANY },
    };
    for (const auto &c : cases) {
        struct xfrm_policy *xp = mk4(net, v4(192, 0, 2, 0), c.pd, 0, c.ps, 1, c.type);
        KASSERT(xp);
        xp->selector.family = xp->family = c.family;
        xp->xfrm_nr = c.nr;
        xp->index = c.index;
        KEXPECT_EQ(insert(c.dir, xp), -EINVAL, "family %u /%u /%u nr %u dir %d index %#x type %u",
                   c.family, c.pd, c.ps, c.nr, c.dir, c.index, c.type);
    }
    for (int dir = 0; dir < XFRM_POLICY_DIRS; dir++)
        KEXPECT_EQ(net->xfrm.policy_count[dir], 0u, "dir %d", dir);
    KEXPECT(list_empty(&net->xfrm.policy_all));

    // An index whose direction bits name no direction finds nothing.
    static const u32 bad_ids[] = { 6u, 7u, 15u, 0xffffffffu };
    for (u32 id : bad_ids) {
        int err = 0;
        KEXPECT(!xfrm_policy_byid(net, 0, 0, (int)(id & 7), id, 1, &err));
        KEXPECT_EQ(err, -ENOENT, "id %#x", id);
    }
    int err = 0;
    KEXPECT(!xfrm_policy_byid(net, 0, 0, XFRM_POLICY_IN, 9, 0, &err));
    KEXPECT_EQ(err, -ENOENT, "index of another direction");

    // Stored selectors with oversized prefixes never match, and nothing
    // past the address is read.
    struct xfrm_selector sel = {};
    sel.family = AF_INET6;
    sel.prefixlen_d = 200;
    struct flowi fl;
    memset(&fl, 0, sizeof(fl));
    KEXPECT(!xfrm_selector_match(&sel, &fl, AF_INET6));
    sel.family = AF_INET;
    sel.prefixlen_d = 40;
    KEXPECT(!xfrm_selector_match(&sel, &fl, AF_INET));
    sel.prefixlen_d = 0;
    KEXPECT(xfrm_selector_match(&sel, &fl, AF_INET));
    KEXPECT(!xfrm_selector_match(&sel, &fl, 3), "other families never match");
}

KTEST(xfrm_policy, selector_match_ports_protocols_and_prefixes)
{
    struct xfrm_selector sel = {};
    sel.family = AF_INET6;
    sel.daddr.a6[0] = htonl(0x20010db8);
    sel.daddr.a6[1] = htonl(0x12345678);
    sel.prefixlen_d = 36;               // the first word and 4 bits of the second
    sel.proto = IPPROTO_TCP;
    sel.dport = htons(443);
    sel.dport_mask = htons(0xffff);

    struct flowi fl;
    memset(&fl, 0, sizeof(fl));
    fl.flowi_proto = IPPROTO_TCP;
    memcpy(&fl.u.ip6.daddr, sel.daddr.a6, 16);
    fl.u.ip6.daddr.s6_addr32[1] = htonl(0x1fffffff);
    fl.u.ip6.uli.ports.dport = htons(443);
    KEXPECT(xfrm_selector_match(&sel, &fl, AF_INET6));
    fl.u.ip6.daddr.s6_addr32[1] = htonl(0x2fffffff);
    KEXPECT(!xfrm_selector_match(&sel, &fl, AF_INET6), "bit 35 differs");
    fl.u.ip6.daddr.s6_addr32[1] = htonl(0x1fffffff);
    fl.u.ip6.uli.ports.dport = htons(80);
    KEXPECT(!xfrm_selector_match(&sel, &fl, AF_INET6), "port");
    fl.u.ip6.uli.ports.dport = htons(443);
    fl.flowi_proto = IPPROTO_UDP;
    KEXPECT(!xfrm_selector_match(&sel, &fl, AF_INET6), "protocol");

    // ICMP type and code stand in for the ports.
    struct xfrm_selector icmp = {};
    icmp.family = AF_INET;
    icmp.proto = IPPROTO_ICMP;
    icmp.sport = htons(8);
    icmp.sport_mask = htons(0xffff);
    struct flowi f4 = flow4(v4(192, 0, 2, 1), v4(192, 0, 2, 2), IPPROTO_ICMP);
    f4.u.ip4.uli.icmpt.type = 8;
    KEXPECT(xfrm_selector_match(&icmp, &f4, AF_INET));
    f4.u.ip4.uli.icmpt.type = 0;
    KEXPECT(!xfrm_selector_match(&icmp, &f4, AF_INET));
}

KTEST(xfrm_policy, flush_walk_and_socket_directions)
{
    test_ns ns;
    KASSERT(ns.ok());
    struct net *net = ns.net;
    KEXPECT_EQ(xfrm_policy_flush(net, XFRM_POLICY_TYPE_MAIN, &no_audit), -ESRCH);

    struct xfrm_policy_walk w;
    xfrm_policy_walk_init(&w, 2);
    KEXPECT_EQ(xfrm_policy_walk(net, &w, [](struct xfrm_policy *, int, int, void *) { return 0; },
                                nullptr), -EINVAL);
    xfrm_policy_walk_init(&w, XFRM_POLICY_TYPE_ANY);
    KEXPECT_EQ(xfrm_policy_walk(net, &w, [](struct xfrm_policy *, int, int, void *) { return 0; },
                                nullptr), -ENOENT, "empty database");

    for (int i = 0; i < 5; i++)
        KASSERT(insert(i % 3, mk4(net, v4(192, 0, 2, (u8)i), 32, v4(192, 0, 2, 100), 32, i)) == 0);

    // A walk that stops at the third policy resumes with that same policy.
    struct seen {
        u32 idx[8];
        int n;
        int stop_at;
    } sn = { {}, 0, 2 };
    auto cb = [](struct xfrm_policy *xp, int dir, int, void *data) {
        auto *s = (struct seen *)data;
        if (s->n == s->stop_at) {
            s->stop_at = -1;
            return 1;
        }
        s->idx[s->n++] = xp->index;
        return dir == xfrm_policy_id2dir(xp->index) ? 0 : 2;
    };
    xfrm_policy_walk_init(&w, XFRM_POLICY_TYPE_MAIN);
    KEXPECT_EQ(xfrm_policy_walk(net, &w, cb, &sn), 1);
    KEXPECT_EQ(sn.n, 2);
    KEXPECT_EQ(xfrm_policy_walk(net, &w, cb, &sn), 0);
    KEXPECT_EQ(sn.n, 5, "every policy once");
    for (int i = 0; i < sn.n; i++)
        for (int j = i + 1; j < sn.n; j++)
            KEXPECT(sn.idx[i] != sn.idx[j], "policy %d seen twice", i);
    KEXPECT_EQ(xfrm_policy_walk(net, &w, cb, &sn), 0, "a finished walk stays finished");
    xfrm_policy_walk_done(&w, net);

    struct xfrmk_spdinfo si;
    xfrm_spd_getinfo(net, &si);
    KEXPECT(si.incnt == 2 && si.outcnt == 2 && si.fwdcnt == 1 && si.spdhmcnt == 1048576);

    // A socket policy lives in a socket direction, which a flush leaves.
    struct socket *sock;
    KASSERT(sock_create_kern(PF_INET, SOCK_DGRAM, 0, &sock) == 0);
    // The kernel socket lives in the initial namespace.
    struct net *snet = sock_net(sock->sk);
    struct xfrm_policy *sp = mk4(snet, 0, 0, 0, 0, 0);
    KASSERT(xfrm_sk_policy_insert(sock->sk, XFRM_POLICY_OUT, sp) == 0);
    xfrm_pol_put(sp);
    unsigned int before = snet->xfrm.policy_count[XFRM_POLICY_MAX + XFRM_POLICY_OUT];
    KEXPECT(before >= 1);
    KEXPECT_EQ(xfrm_policy_id2dir(sp->index), XFRM_POLICY_MAX + XFRM_POLICY_OUT);
    (void)xfrm_policy_flush(snet, XFRM_POLICY_TYPE_MAIN, &no_audit);
    KEXPECT(!sp->walk.dead, "socket policies survive a flush");
    KEXPECT_EQ(xfrm_policy_flush(net, XFRM_POLICY_TYPE_MAIN, &no_audit), 0);
    KEXPECT(list_empty(&net->xfrm.policy_all));
    sock_release(sock);
    KEXPECT_EQ(snet->xfrm.policy_count[XFRM_POLICY_MAX + XFRM_POLICY_OUT], before - 1,
               "released with its socket");
}

KTEST(xfrm_policy, tables_grow_and_keep_priority_order)
{
    test_ns ns;
    KASSERT(ns.ok());
    struct net *net = ns.net;
    const int n = 1000;
    __be32 s = v4(198, 51, 100, 1);
    for (int i = 0; i < n; i++)
        KASSERT(insert(XFRM_POLICY_OUT, mk4(net, v4(10, 0, (u8)(i >> 8), (u8)i), 32, s, 32,
                                            (u32)i)) == 0, "i=%d", i);
    // Two of one selector and different priorities: the order survives moves.
    KASSERT(insert(XFRM_POLICY_OUT, mk4(net, v4(10, 0, 0, 7), 32, s, 32, 1)) == 0);
    flush_work(&net->xfrm.policy_hash_work);
    // Growth doubles until the table holds more buckets than policies.
    while (net->xfrm.policy_bydst[XFRM_POLICY_OUT].hmask < (unsigned)n) {
        schedule_work(&net->xfrm.policy_hash_work);
        flush_work(&net->xfrm.policy_hash_work);
    }
    KEXPECT(net->xfrm.policy_bydst[XFRM_POLICY_OUT].hmask >= 1023u,
            "hmask %u", net->xfrm.policy_bydst[XFRM_POLICY_OUT].hmask);
    KEXPECT(net->xfrm.policy_idx_hmask >= 1023u, "idx hmask %u", net->xfrm.policy_idx_hmask);
    int misses = 0;
    for (int i = 0; i < n; i++) {
        long want = i == 7 ? 1 : i;
        if (lookup_prio(net, flow4(v4(10, 0, (u8)(i >> 8), (u8)i), s)) != want)
            misses++;
    }
    KEXPECT_EQ(misses, 0);
    KEXPECT_EQ(xfrm_policy_flush(net, XFRM_POLICY_TYPE_MAIN, &no_audit), 0);
}

// The flush drops its lock around each kill; a resize in that gap frees the
// table it walks and moves policies to buckets above the one it reached.
// The gap is entered for sure here: killing a policy frees its held packet,
// whose destructor adds policies of the other type and runs the resize.
namespace {
struct net *grow_net;
bool grew;

void grow_during_flush(struct sk_buff *)
{
    if (grew)
        return;
    grew = true;
    for (int i = 0; i < 8; i++)
        insert(XFRM_POLICY_OUT, mk4(grow_net, v4(10, 9, 0, (u8)i), 32, v4(198, 51, 100, 2),
                                    32, 0, XFRM_POLICY_TYPE_SUB));
    schedule_work(&grow_net->xfrm.policy_hash_work);
    flush_work(&grow_net->xfrm.policy_hash_work);
}
} // namespace

KTEST(xfrm_policy, flush_survives_a_resize_between_kills)
{
    test_ns ns;
    KASSERT(ns.ok());
    struct net *net = ns.net;
    grow_net = net;
    grew = false;
    const unsigned int mask = net->xfrm.policy_bydst[XFRM_POLICY_OUT].hmask;
    // One short of what makes it grow.
    for (unsigned int i = 0; i < mask; i++) {
        struct xfrm_policy *xp = mk4(net, v4(10, 8, 0, (u8)i), 32, v4(198, 51, 100, 1), 32, i);
        KASSERT(xp);
        struct sk_buff *skb = alloc_skb(0, GFP_KERNEL);
        KASSERT(skb);
        skb->destructor = grow_during_flush;
        skb_queue_tail(&xp->polq.hold_queue, skb);
        KASSERT(insert(XFRM_POLICY_OUT, xp) == 0);
    }
    flush_work(&net->xfrm.policy_hash_work);
    KASSERT(net->xfrm.policy_bydst[XFRM_POLICY_OUT].hmask == mask, "no growth yet");

    KEXPECT_EQ(xfrm_policy_flush(net, XFRM_POLICY_TYPE_MAIN, &no_audit), 0);
    KEXPECT(grew);
    KEXPECT(net->xfrm.policy_bydst[XFRM_POLICY_OUT].hmask > mask, "grew during the flush");
    unsigned int mains = 0, subs = 0;
    struct xfrm_policy_walk_entry *e;
    list_for_each_entry(e, &net->xfrm.policy_all, all) {
        auto *pol = container_of(e, struct xfrm_policy, walk);
        (pol->type == XFRM_POLICY_TYPE_MAIN ? mains : subs)++;
    }
    KEXPECT_EQ(mains, 0u, "every main policy flushed");
    KEXPECT_EQ(subs, 8u, "the other type kept");
    KEXPECT_EQ(net->xfrm.policy_count[XFRM_POLICY_OUT], 8u);
    KEXPECT_EQ(xfrm_policy_flush(net, XFRM_POLICY_TYPE_SUB, &no_audit), 0);
}

KTEST(xfrm_policy, lifetime_timer_reports_soft_and_deletes_on_hard)
{
    test_ns ns;
    KASSERT(ns.ok());
    struct net *net = ns.net;
    testkm_register(true);
    struct testkm_events *ev = testkm_events();

    struct xfrm_policy *soft = mk4(net, v4(192, 0, 2, 1), 32, v4(192, 0, 2, 2), 32, 1);
    soft->lft.soft_add_expires_seconds = 1;
    xfrm_pol_hold(soft);
    KASSERT(insert(XFRM_POLICY_OUT, soft) == 0);
    struct xfrm_policy *hard = mk4(net, v4(192, 0, 2, 3), 32, v4(192, 0, 2, 2), 32, 1);
    hard->lft.hard_add_expires_seconds = 1;
    xfrm_pol_hold(hard);
    KASSERT(insert(XFRM_POLICY_OUT, hard) == 0);

    KEXPECT(testkm_wait(&ev->pol_hard, 1, 30), "hard expiry reported");
    KEXPECT(testkm_wait(&ev->pol_soft, 1, 30), "soft expiry reported");
    KEXPECT(hard->walk.dead, "a hard expiry deletes");
    KEXPECT(!soft->walk.dead, "a soft expiry never deletes");
    KEXPECT(timer_pending(&soft->timer), "re-armed for the next report");
    KEXPECT_EQ(net->xfrm.policy_count[XFRM_POLICY_OUT], 1u);
    // Every 30 seconds again, for good: the test moves the timer's clock
    // on instead of waiting.
    for (int round = 2; round <= 3; round++) {
        // The timer wheel may round its expiry up a little.
        long left = (long)(READ_ONCE(soft->timer.expires) - jiffies);
        KEXPECT(left > 20 * HZ && left <= 31 * HZ, "round %d: next report in %ld jiffies", round,
                left);
        mod_timer(&soft->timer, jiffies);
        KEXPECT(testkm_wait(&ev->pol_soft, round, 30), "soft expiry %d reported", round);
        KEXPECT(!soft->walk.dead && timer_pending(&soft->timer), "round %d", round);
    }
    xfrm_pol_put(hard);
    testkm_unregister();
    KEXPECT_EQ(xfrm_policy_flush(net, XFRM_POLICY_TYPE_MAIN, &no_audit), 0);
    xfrm_pol_put(soft);
}

// Limits of decades, and all ones, are far off: none of them may read as
// passed, report or delete; the timer comes back a day later.
KTEST(xfrm_policy, lifetime_timer_long_limits_never_wrap)
{
    test_ns ns;
    KASSERT(ns.ok());
    struct net *net = ns.net;
    testkm_register(true);
    struct testkm_events *ev = testkm_events();
    static const struct {
        u64 xfrm_lifetime_cfg::*limit;
        u64 value;
    } cases[] = {
        { &xfrm_lifetime_cfg::hard_add_expires_seconds, 0x80000000ull },
        { &xfrm_lifetime_cfg::hard_add_expires_seconds, 0x100000000ull },
        { &xfrm_lifetime_cfg::hard_use_expires_seconds, 0xFFFFFFFFull },
        { &xfrm_lifetime_cfg::soft_add_expires_seconds, 0x80000000ull },
        { &xfrm_lifetime_cfg::soft_use_expires_seconds, ~0ull },
        { &xfrm_lifetime_cfg::hard_add_expires_seconds, ~0ull },
    };
    for (unsigned int i = 0; i < ARRAY_SIZE(cases); i++) {
        struct xfrm_policy *xp = mk4(net, v4(192, 0, 2, 10 + (u8)i), 32, v4(192, 0, 2, 2), 32, 1);
        KASSERT(xp);
        xp->lft.*cases[i].limit = cases[i].value;
        xfrm_pol_hold(xp);
        KASSERT(insert(XFRM_POLICY_OUT, xp) == 0);
        // Run the timer now instead of in a second, and wait until it has
        // re-armed itself, reported or deleted.
        mod_timer(&xp->timer, jiffies);
        bool ran = false;
        for (int w = 0; w < 3000 && !ran; w++) {
            ran = xp->walk.dead || atomic_read(&ev->pol_soft) || atomic_read(&ev->pol_hard) ||
                  (long)(READ_ONCE(xp->timer.expires) - jiffies) > 1000 * HZ;
            if (!ran)
                msleep(10);
        }
        KEXPECT(ran, "case %u: the timer ran", i);
        KEXPECT(!xp->walk.dead, "case %u: not deleted", i);
        KEXPECT_EQ(atomic_read(&ev->pol_soft), 0);
        KEXPECT_EQ(atomic_read(&ev->pol_hard), 0);
        KEXPECT(timer_pending(&xp->timer) &&
                    (long)(READ_ONCE(xp->timer.expires) - jiffies) > 1000 * HZ,
                "case %u: re-armed a day ahead", i);
        xfrm_pol_put(xp);
    }
    testkm_unregister();
    KEXPECT_EQ(xfrm_policy_flush(net, XFRM_POLICY_TYPE_MAIN, &no_audit), 0);
}

// A deletion while the lifetime timer runs: the handler has found the
// policy alive and is about to re-arm. It is held there until the deletion
// is through or waits for the handler's lock; afterwards no timer of the
// killed policy is left armed. The handler is run by a thread of the case's
// own, so that it can be held.
namespace {
struct timer_race {
    struct xfrm_policy *xp;
    struct completion in_window, ran;
    bool killed;
} tr;

void hold_alive_timer(struct xfrm_policy *xp)
{
    if (xp != tr.xp)
        return;
    complete(&tr.in_window);
    sleep_until([] { return READ_ONCE(tr.killed) || rt_mutex_has_waiters(&tr.xp->lock.lock); },
                60);
}

int run_policy_timer(void *)
{
    tr.xp->timer.function(tr.xp->timer.data);
    complete(&tr.ran);
    return 0;
}
} // namespace

KTEST(xfrm_policy, deletion_while_the_timer_runs_leaves_it_unarmed)
{
    test_ns ns;
    KASSERT(ns.ok());
    struct xfrm_policy *xp = mk4(ns.net, v4(192, 0, 2, 30), 32, v4(192, 0, 2, 2), 32, 1);
    KASSERT(xp);
    xp->lft.hard_add_expires_seconds = 3600;
    xfrm_pol_hold(xp);
    KASSERT(insert(XFRM_POLICY_OUT, xp) == 0);
    if (del_timer(&xp->timer))
        xfrm_pol_put(xp);

    tr.xp = xp;
    tr.killed = false;
    init_completion(&tr.in_window);
    init_completion(&tr.ran);
    WRITE_ONCE(xfrm_policy_timer_alive_hook, hold_alive_timer);
    xfrm_pol_hold(xp);              // the one the handler drops
    struct task_struct *t = kthread_run(run_policy_timer, nullptr, "ktxfrmtimer");
    KEXPECT(!IS_ERR(t));
    if (!IS_ERR(t)) {
        KEXPECT(wait_for_completion_timeout(&tr.in_window, 60 * HZ));
        KEXPECT_EQ(xfrm_policy_delete(xp, XFRM_POLICY_OUT), 0);
        WRITE_ONCE(tr.killed, true);
        KEXPECT(wait_for_completion_timeout(&tr.ran, 60 * HZ));
    } else {
        xfrm_pol_put(xp);
    }
    WRITE_ONCE(xfrm_policy_timer_alive_hook, nullptr);
    KEXPECT(xp->walk.dead);
    KEXPECT(!timer_pending(&xp->timer), "the killed policy's timer is armed again");
    if (del_timer(&xp->timer))
        xfrm_pol_put(xp);
    xfrm_pol_put(xp);
}

// A packet of a socket may look the socket's policy up while the socket
// goes. The window is entered for sure: killing the policy frees a packet
// held on it, whose destructor does that lookup.
namespace {
struct sock *released_sk;
bool killed_found;

void lookup_while_killed(struct sk_buff *)
{
    struct flowi fl = flow4(v4(203, 0, 113, 7), v4(198, 51, 100, 1));
    struct xfrm_policy *p = xfrm_sk_policy_lookup(released_sk, XFRM_POLICY_OUT, &fl);
    if (!IS_ERR_OR_NULL(p)) {
        killed_found = true;
        xfrm_pol_put(p);
    }
}
} // namespace

KTEST(xfrm_policy, socket_policies_match_replace_clone_and_option)
{
    struct socket *sock;
    KASSERT(sock_create_kern(PF_INET, SOCK_DGRAM, 0, &sock) == 0);
    struct sock *sk = sock->sk;
    struct net *net = sock_net(sk);

    struct xfrm_policy *sub = mk4(net, 0, 0, 0, 0, 0, XFRM_POLICY_TYPE_SUB);
    KEXPECT_EQ(xfrm_sk_policy_insert(sk, XFRM_POLICY_OUT, sub), -EINVAL);
    sub->walk.dead = 1;
    xfrm_pol_put(sub);

    struct xfrm_policy *p1 = mk4(net, v4(192, 0, 2, 0), 24, 0, 0, 1);
    p1->mark.v = 5;
    p1->mark.m = 0xff;
    xfrm_pol_hold(p1);
    KASSERT(xfrm_sk_policy_insert(sk, XFRM_POLICY_OUT, p1) == 0);
    xfrm_pol_put(p1);

    struct flowi in = flow4(v4(192, 0, 2, 7), v4(198, 51, 100, 1));
    struct flowi out = flow4(v4(203, 0, 113, 7), v4(198, 51, 100, 1));
    KEXPECT(!xfrm_sk_policy_lookup(sk, XFRM_POLICY_OUT, &in), "socket mark 0 is not accepted");
    sk->sk_mark = 0x105;
    struct xfrm_policy *p = xfrm_sk_policy_lookup(sk, XFRM_POLICY_OUT, &in);
    KEXPECT(p == p1);
    if (!IS_ERR_OR_NULL(p))
        xfrm_pol_put(p);
    KEXPECT(!xfrm_sk_policy_lookup(sk, XFRM_POLICY_OUT, &out), "selector mismatch: none");
    KEXPECT(!xfrm_sk_policy_lookup(sk, XFRM_POLICY_IN, &in));

    // A copied socket gets policies of its own.
    auto *copy = (struct sock *)kzalloc(sizeof(struct sock), GFP_KERNEL);
    KASSERT(copy);
    copy->sk_policy[0] = sk->sk_policy[0];
    copy->sk_policy[1] = sk->sk_policy[1];
    sock_net_set(copy, net);
    KEXPECT_EQ(xfrm_sk_clone_policy(copy), 0);
    KEXPECT(copy->sk_policy[1] && copy->sk_policy[1] != p1 && !copy->sk_policy[0]);
    if (copy->sk_policy[1])
        KEXPECT(!memcmp(&copy->sk_policy[1]->selector, &p1->selector, sizeof(p1->selector)));
    xfrm_sk_free_policy(copy);
    kfree(copy);

    // Replacing the direction's policy kills the old one.
    struct xfrm_policy *p2 = mk4(net, 0, 0, 0, 0, 2);
    KASSERT(xfrm_sk_policy_insert(sk, XFRM_POLICY_OUT, p2) == 0);
    xfrm_pol_put(p2);
    KEXPECT(p1->walk.dead);
    xfrm_pol_put(p1);
    KEXPECT(sk->sk_policy[XFRM_POLICY_OUT] == p2);
    // Its index is in the index table, but neither a get nor a delete by
    // index reaches a socket's policy.
    for (int del = 0; del <= 1; del++) {
        int err = 0;
        p = xfrm_policy_byid(net, 0, XFRM_POLICY_TYPE_MAIN, xfrm_policy_id2dir(p2->index),
                             p2->index, del, &err);
        KEXPECT(!p && err == -ENOENT, "delete %d: %p err %d", del, p, err);
        KEXPECT(sk->sk_policy[XFRM_POLICY_OUT] == p2 && !p2->walk.dead, "delete %d", del);
    }

    // The socket option: sizes, a bad address, no manager, then ours.
    KEXPECT_EQ(xfrm_user_policy(sk, IP_XFRM_POLICY, user_ptr<u8>(0x1000), 0), -EMSGSIZE);
    KEXPECT_EQ(xfrm_user_policy(sk, IP_XFRM_POLICY, user_ptr<u8>(0x1000), 4097), -EMSGSIZE);
    KEXPECT_EQ(xfrm_user_policy(sk, IP_XFRM_POLICY, user_ptr<u8>(0UL), 8), -EFAULT);

    testkm_register(true);
    // The header and room for two templates.
    static union {
        u8 bytes[sizeof(struct testkm_policy_msg) + 2 * sizeof(struct xfrm_tmpl)];
        struct testkm_policy_msg h;
    } mb;
    memset(&mb, 0, sizeof(mb));
    struct testkm_policy_msg &mh = mb.h;
    mh.dir = XFRM_POLICY_IN;
    mh.sel.family = AF_INET;
    mh.nr = 1;
    ((struct xfrm_tmpl *)(mb.bytes + sizeof(mh)))->encap_family = AF_INET;
    int dir = 0;
    struct xfrm_policy *c = testkm_compile(sk, mb.bytes, sizeof(mh) + sizeof(struct xfrm_tmpl),
                                           &dir);
    KEXPECT(c && dir == XFRM_POLICY_IN);
    if (c) {
        KEXPECT_EQ(xfrm_sk_policy_insert(sk, dir, c), 0);
        xfrm_pol_put(c);
    }
    // Template counts and selectors the message cannot hold are refused.
    const int h = (int)sizeof(mh), t = (int)sizeof(struct xfrm_tmpl);
    const struct {
        u8 nr;
        int len;
        u8 plen;
    } bad[] = {
        { 2, h + t, 0 },                // one template short
        { 1, h + t - 1, 0 },            // the template cut
        { 0, h - 1, 0 },                // the header cut
        { 1, h + 2 * t, 0 },            // bytes past the templates
        { 7, h + 2 * t, 0 },            // past the depth limit
        { 0, h, 33 },                   // prefix past the address
    };
    for (const auto &bc : bad) {
        mh.nr = bc.nr;
        mh.sel.prefixlen_d = bc.plen;
        dir = 0;
        KEXPECT(!testkm_compile(sk, mb.bytes, bc.len, &dir), "nr %u len %d", bc.nr, bc.len);
        KEXPECT_EQ(dir, -EINVAL, "nr %u len %d", bc.nr, bc.len);
    }
    testkm_unregister();

    released_sk = sk;
    killed_found = false;
    struct sk_buff *held = alloc_skb(0, GFP_KERNEL);
    KASSERT(held);
    held->destructor = lookup_while_killed;
    skb_queue_tail(&p2->polq.hold_queue, held);
    sock_release(sock);
    KEXPECT(!killed_found, "the released socket's killed policy was found");
}

// Inserts, lookups and deletions from every CPU against one database: the
// counts and the lists agree afterwards and every lookup found its own.
namespace {

struct race {
    struct net *net;
    atomic_t errors;
    atomic_t done;
    struct completion go;
};

struct race_arg {
    struct race *r;
    int id;
};

int race_worker(void *p)
{
    auto *a = (struct race_arg *)p;
    struct race *r = a->r;
    wait_for_completion(&r->go);
    for (int round = 0; round < 200; round++) {
        __be32 d = v4(10, (u8)a->id, (u8)(round >> 8), (u8)round);
        __be32 s = v4(198, 51, 100, 1);
        struct xfrm_policy *xp = mk4(r->net, d, round & 1 ? 32 : 31, s, 32, (u32)a->id);
        if (!xp || insert(XFRM_POLICY_OUT, xp) != 0) {
            atomic_inc(&r->errors);
            continue;
        }
        if (lookup_prio(r->net, flow4(d, s)) != a->id)
            atomic_inc(&r->errors);
        if (round % 3 == 0) {
            struct xfrm_selector sel = {};
            sel.family = AF_INET;
            sel.daddr.a4 = d;
            sel.saddr.a4 = s;
            sel.prefixlen_d = round & 1 ? 32 : 31;
            sel.prefixlen_s = 32;
            int err;
            struct xfrm_policy *g = xfrm_policy_bysel_ctx(r->net, 0, XFRM_POLICY_TYPE_MAIN,
                                                          XFRM_POLICY_OUT, &sel, nullptr, 1, &err);
            if (!g || err)
                atomic_inc(&r->errors);
            else
                xfrm_pol_put(g);
        }
    }
    atomic_inc(&r->done);
    return 0;
}

} // namespace

KTEST(xfrm_policy, every_cpu_inserts_looks_up_and_deletes)
{
    test_ns ns;
    KASSERT(ns.ok());
    static struct race r;
    static struct race_arg args[16];
    r.net = ns.net;
    atomic_set(&r.errors, 0);
    atomic_set(&r.done, 0);
    init_completion(&r.go);
    struct task_struct *tasks[16];
    int n = locking_ktest::make_bound_per_cpu(tasks, 16, 2, [&](int i, int) {
        args[i].r = &r;
        args[i].id = i;
        return kthread_create(race_worker, &args[i], "ktxfrm/%d", i);
    });
    KASSERT(n > 0);
    locking_ktest::wake_all(tasks, n);
    complete_all(&r.go);
    KASSERT(sleep_until([&] { return atomic_read(&r.done) == n; }, 120, 10));
    KEXPECT_EQ(atomic_read(&r.errors), 0);
    // Each worker left 200 - 67 policies.
    unsigned int want = (unsigned)n * (200 - 67);
    KEXPECT_EQ(ns.net->xfrm.policy_count[XFRM_POLICY_OUT], want);
    unsigned int listed = 0;
    struct xfrm_policy_walk_entry *e;
    list_for_each_entry(e, &ns.net->xfrm.policy_all, all)
        listed++;
    KEXPECT_EQ(listed, want);
    KEXPECT_EQ(xfrm_policy_flush(ns.net, XFRM_POLICY_TYPE_MAIN, &no_audit), 0);
    KEXPECT_EQ(ns.net->xfrm.policy_count[XFRM_POLICY_OUT], 0u);
}
