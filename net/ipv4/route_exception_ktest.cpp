// Next-hop exceptions: a learnt path MTU for one destination (bounded,
// shown by the route query, expiring, forgotten by a flush), redirects
// accepted and refused, and the blackhole copy of a route.
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/route.h>
#include <tovra/ip_fib.h>
#include <tovra/jiffies.h>
#include <tovra/sched.h>
#include <tovra/neighbour.h>
#include <tovra/arp.h>
#include <uapi/tovra/icmp.h>
#include "route_ktest.h"
#include "route_internal.h"

using namespace route_ktest;

namespace {

// A quoted header from us to daddr, as an ICMP error carries it.
struct sk_buff *quoted(__be32 saddr, __be32 daddr)
{
    struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
    if (!skb)
        return nullptr;
    u8 buf[28] = {};
    ipv4_ktest::build_ipv4(buf, saddr, daddr, IPPROTO_UDP, buf + 20, 8);
    memcpy(skb_put(skb, sizeof(buf)), buf, sizeof(buf));
    return skb;
}

void update_pmtu(__be32 daddr, u32 mtu)
{
    struct sk_buff *skb = quoted(ip4(10, 61, 0, 1), daddr);
    if (!skb)
        return;
    ipv4_update_pmtu(skb, &init_net, mtu, 0, 0, IPPROTO_UDP, 0);
    kfree_skb(skb);
}

} // namespace

KTEST(route, path_mtu_exception_lowers_one_destination)
{
    fixture f;
    KASSERT(f.ok(), "route: %d", f.route_err);
    const __be32 far = ip4(10, 62, 3, 4), other = ip4(10, 62, 3, 5);
    KASSERT(output_to(far).mtu == 1500, "%u", output_to(far).mtu);

    struct {
        const char *what;
        u32 mtu;
        unsigned int expect;    // the route's MTU after the update
    } steps[] = {
        { "above the device's MTU: ignored", 9000, 1500 },
        { "lowered", 1300, 1300 },
        { "lowered again", 1200, 1200 },
        { "below the minimum: the minimum", 100, 552 },
    };
    for (auto &s : steps) {
        update_pmtu(far, s.mtu);
        KEXPECT_EQ(output_to(far).mtu, s.expect, "%s", s.what);
        KEXPECT_EQ(output_to(other).mtu, 1500u, "%s: another destination", s.what);
    }

    // The query shows the learnt MTU and how long it lasts.
    answer a = ask(f.c, { .dst = far });
    KEXPECT_EQ(a.err, 0);
    KEXPECT_EQ(a.mtu, 552u);
    long left = (long)a.ci.rta_expires;
    long whole = (long)jiffies_to_clock_t((unsigned long)route::ip_rt_mtu_expires);
    KEXPECT(left > 0 && left <= whole, "expires %ld of %ld", left, whole);
    a = ask(f.c, { .dst = other });
    KEXPECT(a.err == 0 && a.mtu == 0 && a.ci.rta_expires == 0, "%d %u %d", a.err, a.mtu,
            a.ci.rta_expires);

    // A flush forgets what was learnt.
    ktest_fs::mounted_fs proc("/ktrtq_proc", "proc");
    KASSERT(proc.ok(), "mount: %d", proc.err);
    KEXPECT_EQ(ktest_fs::write_text("/ktrtq_proc/sys/net/ipv4/route/flush", "1"), (ssize_t)1);
    output_facts o = output_to(far);
    KEXPECT_EQ(o.mtu, 1500u);
    KEXPECT_EQ(o.pmtu, 0u);
}

// "min_pmtu" is root's to set: neither a negative value nor a huge one
// makes a route's MTU leave what IPv4 can carry.
KTEST(route, path_mtu_minimum_set_by_hand)
{
    fixture f;
    KASSERT(f.ok(), "route: %d", f.route_err);
    const __be32 far = ip4(10, 62, 5, 6);
    const int saved = route::ip_rt_min_pmtu;
    struct {
        int min_pmtu;
        u32 mtu;
        unsigned int expect;
    } cases[] = {
        { -1, 1000, 1000 },
        { 100000, 900, IP_MAX_MTU },
    };
    for (auto &c : cases) {
        route::ip_rt_min_pmtu = c.min_pmtu;
        update_pmtu(far, c.mtu);
        route::ip_rt_min_pmtu = saved;
        KEXPECT_EQ(output_to(far).mtu, c.expect, "min_pmtu %d, mtu %u", c.min_pmtu, c.mtu);
    }
}

KTEST(route, path_mtu_exception_expires)
{
    fixture f;
    KASSERT(f.ok(), "route: %d", f.route_err);
    const __be32 far = ip4(10, 62, 7, 8);
    int saved = route::ip_rt_mtu_expires;
    route::ip_rt_mtu_expires = 2;
    update_pmtu(far, 1280);
    route::ip_rt_mtu_expires = saved;
    output_facts o = output_to(far);
    unsigned int before = o.mtu;
    u32 pmtu = o.pmtu;
    unsigned long start = jiffies;
    // The entry keeps its learnt value; once its time has passed the MTU
    // is the device's again.
    while (time_before(jiffies, start + 3))
        schedule_timeout_uninterruptible(1);
    unsigned int after = output_to(far).mtu;
    KEXPECT(before == 1280 || time_after_eq(jiffies, start + 2), "before %u", before);
    KEXPECT_EQ(pmtu, 1280u);
    KEXPECT_EQ(after, 1500u);
}

namespace {

u32 fnhe_bucket_of(__be32 daddr)
{
    u32 h = (__force u32)daddr;
    h ^= (h >> 11) ^ (h >> 22);
    return h & (FNHE_HASH_SIZE - 1);
}

struct {
    __be32 daddr;               // the destination the reader asks for
    __be32 newcomer;            // the seventh destination of its bucket
    struct sk_buff *quoted;     // the newcomer's "fragmentation needed"
    bool saw_record;
} racing;

// In the reader's window: the newcomer takes the place of the reader's
// record, and an entry is built for it.
void newcomer_meanwhile(struct fib_nh_exception *fnhe)
{
    WRITE_ONCE(route::output_exception_found_hook, nullptr);
    racing.saw_record = fnhe->fnhe_daddr == racing.daddr;
    ipv4_update_pmtu(racing.quoted, &init_net, 1250, 0, 0, IPPROTO_UDP, 0);
    output_to(racing.newcomer);
}

} // namespace

// A reader holding the oldest record of a full bucket while a seventh
// destination arrives never takes the newcomer's route as its own.
KTEST(route, full_bucket_reader_keeps_its_destination)
{
    fixture f;
    KASSERT(f.ok(), "route: %d", f.route_err);
    __be32 same[7];
    unsigned int n = 0;
    const u32 bucket = fnhe_bucket_of(ip4(10, 62, 9, 1));
    for (unsigned int a = 0; a < 256 && n < 7; a++)
        for (unsigned int b = 1; b < 255 && n < 7; b++)
            if (fnhe_bucket_of(ip4(10, 62, (u8)a, (u8)b)) == bucket)
                same[n++] = ip4(10, 62, (u8)a, (u8)b);
    KASSERT(n == 7, "%u", n);

    // The first record, with its cached route, is the oldest of six.
    update_pmtu(same[0], 1300);
    KASSERT(output_to(same[0]).pmtu == 1300);
    unsigned long stamped = jiffies;
    while (jiffies == stamped)
        schedule_timeout_uninterruptible(1);
    for (unsigned int i = 1; i < 6; i++)
        update_pmtu(same[i], 1400);

    racing = { same[0], same[6], quoted(ip4(10, 61, 0, 1), same[6]), false };
    KASSERT(racing.quoted);
    WRITE_ONCE(route::output_exception_found_hook, newcomer_meanwhile);
    output_facts o = output_to(same[0]);
    WRITE_ONCE(route::output_exception_found_hook, nullptr);
    kfree_skb(racing.quoted);
    KEXPECT(racing.saw_record, "the reader did not stop at its record");
    KEXPECT_EQ(o.pmtu, 0u, "the newcomer's route was taken");
    KEXPECT_EQ(o.mtu, 1500u);
    KEXPECT_EQ(output_to(same[6]).pmtu, 1250u);
    KEXPECT_EQ(output_to(same[1]).pmtu, 1400u);
}

namespace {

struct sk_buff *meanwhile_quoted;

// Between an output lookup that found no record and the caching of its
// entry: "fragmentation needed" for the same destination.
void record_meanwhile(struct rtable *)
{
    WRITE_ONCE(route::nexthop_cache_hook, nullptr);
    ipv4_update_pmtu(meanwhile_quoted, &init_net, 1300, 0, 0, IPPROTO_UDP, 0);
}

} // namespace

// A record made while an entry without it is being cached leaves that
// entry stale too: its holder routes again and learns the path MTU.
KTEST(route, record_made_while_an_entry_is_cached)
{
    fixture f;
    KASSERT(f.ok(), "route: %d", f.route_err);
    const __be32 daddr = ip4(10, 62, 11, 12);
    meanwhile_quoted = quoted(ip4(10, 61, 0, 1), daddr);
    KASSERT(meanwhile_quoted);
    WRITE_ONCE(route::nexthop_cache_hook, record_meanwhile);
    struct flowi4 fl4 = {};
    fl4.daddr = daddr;
    struct rtable *rt = __ip_route_output_key(&init_net, &fl4);
    WRITE_ONCE(route::nexthop_cache_hook, nullptr);
    kfree_skb(meanwhile_quoted);
    KASSERT(!IS_ERR(rt), "%ld", PTR_ERR(rt));
    KEXPECT_EQ(rt->rt_pmtu, 0u);
    KEXPECT(!rt->dst.ops->check(&rt->dst, 0), "the entry cached meanwhile is still valid");
    ip_rt_put(rt);
    KEXPECT_EQ(output_to(daddr).pmtu, 1300u);
}

// ---- Redirects ---------------------------------------------------------------------

namespace {

// An ICMP redirect from old_gw, of code, to new_gw about our packet to
// daddr, as received on dev: network header at the outer header, transport
// header at the ICMP header, data at the quoted header.
struct sk_buff *redirect(struct net_device *dev, __be32 old_gw, __be32 new_gw, u8 code,
                         __be32 daddr)
{
    struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
    if (!skb)
        return nullptr;
    u8 inner[28] = {};
    ipv4_ktest::build_ipv4(inner, ip4(10, 61, 0, 1), daddr, IPPROTO_UDP, inner + 20, 8);
    u8 icmp[8 + sizeof(inner)] = {};
    auto *ih = (struct icmphdr *)icmp;
    ih->type = ICMP_REDIRECT;
    ih->code = code;
    ih->un.gateway = new_gw;
    memcpy(icmp + 8, inner, sizeof(inner));
    u8 *p = skb_put(skb, 20 + sizeof(icmp));
    ipv4_ktest::build_ipv4(p, old_gw, ip4(10, 61, 0, 1), IPPROTO_ICMP, icmp, sizeof(icmp));
    skb_reset_network_header(skb);
    skb_set_transport_header(skb, 20);
    skb_pull(skb, 28);
    skb->dev = dev;
    skb->protocol = htons(ETH_P_IP);
    return skb;
}

void send_redirect(struct net_device *dev, __be32 old_gw, __be32 new_gw, u8 code, __be32 daddr)
{
    struct sk_buff *skb = redirect(dev, old_gw, new_gw, code, daddr);
    if (!skb)
        return;
    rcu_read_lock();
    ipv4_redirect(skb, &init_net, 0, 0, IPPROTO_UDP, 0);
    rcu_read_unlock();
    kfree_skb(skb);
}

// A setting for all interfaces and one device: the two old values.
struct conf_pair {
    int all, own;
};

conf_pair set_both(ipv4_ktest::test_dev &d, int index, conf_pair v)
{
    conf_pair old = { init_net.ipv4.devconf_all->data[index - 1],
                      ipv4_devconf_get(d.in_dev(), index) };
    init_net.ipv4.devconf_all->data[index - 1] = v.all;
    d.set_conf(index, v.own);
    return old;
}

} // namespace

KTEST(route, redirects_accepted_and_refused)
{
    fixture f;
    KASSERT(f.ok(), "route: %d", f.route_err);
    const __be32 gw = ip4(10, 61, 0, 254), better = ip4(10, 61, 0, 253);
    const __be32 unlisted = ip4(10, 61, 0, 251);
    // Secure redirects (the default) take only gateways the routes know.
    KASSERT(f.add_route(ip4(10, 63, 0, 0), 16, better) == 0);
    KASSERT(f.d.add_neighbour(better, ipv4_ktest::peer_mac) == 0);
    KASSERT(f.d.add_neighbour(unlisted, ipv4_ktest::peer_mac) == 0);
    KASSERT(f.d.add_neighbour(ip4(10, 61, 0, 77), ipv4_ktest::peer_mac) == 0);
    KASSERT(output_to(ip4(10, 62, 1, 1)).gateway == gw);

    KASSERT(f.d.add_neighbour(ip4(10, 99, 0, 1), ipv4_ktest::peer_mac) == 0);

    // On a medium that is not shared the new gateway must be on the old
    // one's link and, with secure redirects, a gateway some route uses; on
    // a shared one any unicast address that is not ours will do.
    struct {
        const char *what;
        __be32 from, to;
        u8 code;
        bool shared;
        int conf, val;          // a setting changed for the case, 0: none
        bool taken;
    } cases[] = {
        { "host redirect", gw, better, ICMP_REDIR_HOST, false, 0, 0, true },
        { "network redirect", gw, better, ICMP_REDIR_NET, false, 0, 0, true },
        { "host for tos", gw, better, ICMP_REDIR_HOSTTOS, false, 0, 0, true },
        { "code 4", gw, better, 4, false, 0, 0, false },
        { "code 11 is host for tos in its low bits", gw, better, 8 | ICMP_REDIR_HOSTTOS, false,
          0, 0, true },
        { "from another than the gateway", ip4(10, 61, 0, 77), better, ICMP_REDIR_HOST, false, 0,
          0, false },
        { "to the sender itself", gw, gw, ICMP_REDIR_HOST, false, 0, 0, false },
        { "to multicast", gw, ip4(224, 0, 0, 9), ICMP_REDIR_HOST, true, 0, 0, false },
        { "to broadcast", gw, ip4(255, 255, 255, 255), ICMP_REDIR_HOST, true, 0, 0, false },
        { "to the zero network", gw, ip4(0, 1, 2, 3), ICMP_REDIR_HOST, true, 0, 0, false },
        { "to a gateway off the link", gw, ip4(10, 99, 0, 1), ICMP_REDIR_HOST, false,
          IPV4_DEVCONF_SECURE_REDIRECTS, 0, false },
        { "off the link, shared medium", gw, ip4(10, 99, 0, 1), ICMP_REDIR_HOST, true, 0, 0,
          true },
        { "to our own address, shared medium", gw, ip4(10, 61, 0, 1), ICMP_REDIR_HOST, true, 0, 0,
          false },
        { "to a gateway no route uses", gw, unlisted, ICMP_REDIR_HOST, false, 0, 0, false },
        { "to it without secure redirects", gw, unlisted, ICMP_REDIR_HOST, false,
          IPV4_DEVCONF_SECURE_REDIRECTS, 0, true },
        { "not accepted here", gw, better, ICMP_REDIR_HOST, true, IPV4_DEVCONF_ACCEPT_REDIRECTS,
          0, false },
    };
    u8 host = 1;
    for (auto &k : cases) {
        // A destination of its own for every case.
        __be32 daddr = ip4(10, 62, 2, host++);
        int shared = k.shared ? 1 : 0;
        conf_pair media = set_both(f.d, IPV4_DEVCONF_SHARED_MEDIA, { shared, shared });
        conf_pair old = {};
        if (k.conf)
            old = set_both(f.d, k.conf, { k.val, k.val });
        send_redirect(f.d.dev, k.from, k.to, k.code, daddr);
        if (k.conf)
            set_both(f.d, k.conf, old);
        set_both(f.d, IPV4_DEVCONF_SHARED_MEDIA, media);
        output_facts o = output_to(daddr);
        __be32 now = o.gateway;
        unsigned int flags = o.flags;
        KEXPECT(now == (k.taken ? k.to : gw), "%s: %pI4", k.what, &now);
        KEXPECT_EQ(!!(flags & ROUTE_F_REDIRECTED), k.taken, "%s", k.what);
        // Only that destination learns it.
        KEXPECT(output_to(ip4(10, 62, 1, 1)).gateway == gw, "%s", k.what);
    }

    // The query shows the learnt gateway.
    answer a = ask(f.c, { .dst = ip4(10, 62, 2, 1) });
    KEXPECT(a.err == 0 && a.val[RTA_GATEWAY] == better, "%d %pI4", a.err, &a.val[RTA_GATEWAY]);
}

KTEST(route, redirect_waits_for_the_new_gateways_address)
{
    fixture f;
    KASSERT(f.ok(), "route: %d", f.route_err);
    const __be32 gw = ip4(10, 61, 0, 254), later = ip4(10, 61, 0, 250);
    const __be32 daddr = ip4(10, 62, 5, 5);
    KASSERT(f.add_route(ip4(10, 64, 0, 0), 16, later) == 0);
    // Unresolved: the redirect only starts resolution.
    send_redirect(f.d.dev, gw, later, ICMP_REDIR_HOST, daddr);
    KEXPECT(output_to(daddr).gateway == gw);
    struct neighbour *n = neigh_lookup(&arp_tbl, &later, f.d.dev);
    KEXPECT(n, "no neighbour entry made");
    if (n)
        neigh_release(n);
    // Resolved: the next one is recorded.
    KASSERT(f.d.add_neighbour(later, ipv4_ktest::peer_mac) == 0);
    send_redirect(f.d.dev, gw, later, ICMP_REDIR_HOST, daddr);
    KEXPECT(output_to(daddr).gateway == later);
}

KTEST(route, redirect_through_the_route_kills_it)
{
    fixture f;
    KASSERT(f.ok(), "route: %d", f.route_err);
    const __be32 gw = ip4(10, 61, 0, 254), better = ip4(10, 61, 0, 253);
    const __be32 daddr = ip4(10, 62, 6, 6);
    KASSERT(f.add_route(ip4(10, 63, 0, 0), 16, better) == 0);
    KASSERT(f.d.add_neighbour(better, ipv4_ktest::peer_mac) == 0);
    // A learnt path MTU first: the route is then the exception's own, which
    // a later redirect updates in place rather than retiring it.
    update_pmtu(daddr, 1400);
    struct flowi4 fl4 = {};
    fl4.daddr = daddr;
    struct rtable *rt = __ip_route_output_key(&init_net, &fl4);
    KASSERT(!IS_ERR(rt));
    KEXPECT_EQ(rt->rt_pmtu, 1400u);
    KEXPECT(rt->dst.ops->check(&rt->dst, 0) == &rt->dst);
    struct sk_buff *skb = redirect(f.d.dev, gw, better, ICMP_REDIR_HOST, daddr);
    KASSERT(skb);
    rcu_read_lock();
    rt->dst.ops->redirect(&rt->dst, nullptr, skb);
    rcu_read_unlock();
    kfree_skb(skb);
    // Its holder must route again, and finds the new gateway.
    KEXPECT(!rt->dst.ops->check(&rt->dst, 0));
    KEXPECT_EQ((int)rt->dst.obsolete, DST_OBSOLETE_KILL);
    ip_rt_put(rt);
    KEXPECT(output_to(daddr).gateway == better);
}

// ---- The blackhole copy ------------------------------------------------------------

KTEST(route, blackhole_copy_discards_and_never_validates)
{
    fixture f;
    KASSERT(f.ok(), "route: %d", f.route_err);
    struct flowi4 fl4 = {};
    fl4.daddr = ip4(10, 62, 8, 8);
    struct rtable *rt = __ip_route_output_key(&init_net, &fl4);
    KASSERT(!IS_ERR(rt));
    int refs = atomic_read(&rt->dst.__refcnt);
    dst_hold(&rt->dst);
    struct dst_entry *bh = ipv4_blackhole_route(&init_net, &rt->dst);
    KASSERT(!IS_ERR(bh), "%ld", PTR_ERR(bh));
    // The given reference is dropped, the copy has its own.
    KEXPECT_EQ(atomic_read(&rt->dst.__refcnt), refs);
    auto *brt = (struct rtable *)bh;
    KEXPECT(bh != &rt->dst && bh->dev == f.d.dev);
    KEXPECT(brt->rt_gateway == ip4(10, 61, 0, 254) && brt->rt_uses_gateway);
    KEXPECT_EQ(brt->rt_type, rt->rt_type);
    KEXPECT_EQ(brt->rt_flags, rt->rt_flags);
    KEXPECT_EQ(brt->rt_is_input, rt->rt_is_input);
    KEXPECT_EQ(brt->rt_genid, rt_genid_ipv4(&init_net));
    KEXPECT(!bh->ops->check(bh, 0));
    KEXPECT_EQ(dst_mtu(bh), 1500u);
    // Learning on the copy changes nothing.
    bh->ops->update_pmtu(bh, nullptr, nullptr, 1000);
    KEXPECT_EQ(dst_mtu(bh), 1500u);

    // What goes through it, either way, is freed without being sent.
    for (int in = 0; in < 2; in++) {
        struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
        KASSERT(skb);
        skb_put(skb, 20);
        skb->dev = f.d.dev;
        skb_dst_set(skb, dst_clone(bh));
        skb_get(skb);
        int r = in ? dst_input(skb) : dst_output(skb);
        KEXPECT_EQ(r, 0, "%s", in ? "input" : "output");
        KEXPECT_EQ(atomic_read(&skb->users), 1, "%s", in ? "input" : "output");
        kfree_skb(skb);
    }
    KEXPECT_EQ(f.d.sent_count(), 0u);
    dst_release(bh);
    ip_rt_put(rt);
}
