// In-kernel tests of router discovery, stateless autoconfiguration and
// anycast: advertisements a peer on the test device's link sends (default
// router, link parameters, route information, prefixes, user options, and
// the hostile ones), the addresses, temporary addresses and routes they
// leave with their lifetimes, and anycast memberships of sockets and
// interfaces with the answers and files that go with them.
#include "ndisc_ktest.h"
#include <tovra/anycast6.h>
#include <tovra/addrconf_dad.h>
#include <tovra/ktest_fs.h>
#include <tovra/net.h>
#include <tovra/kthread.h>
#include <tovra/pid_namespace.h>
#include <tovra/fs.h>
#include <uapi/tovra/rtnetlink.h>
#include <uapi/tovra/ipv6_route.h>
#include <uapi/tovra/if_addr.h>
#include "../core/net_ktest.h"
#include "addrconf_internal.h"

namespace {

using namespace nd_ktest;
using net_ktest::group_listener;

// Options of an advertisement, in the order they are added.
struct ra_opts {
    static constexpr unsigned int CAP = 1024;
    u8 *b = (u8 *)kzalloc(CAP, GFP_KERNEL);
    unsigned int n = 0;
    ra_opts() = default;
    ~ra_opts() { kfree(b); }
    ra_opts(const ra_opts &) = delete;
    ra_opts &operator=(const ra_opts &) = delete;
    ra_opts &prefix(const struct in6_addr &p, u8 plen, u8 flags, u32 valid, u32 pref)
    {
        u8 *o = b + n;
        memset(o, 0, 32);
        o[0] = ND_OPT_PREFIX_INFO;
        o[1] = 4;
        o[2] = plen;
        o[3] = flags;
        put32(o + 4, valid);
        put32(o + 8, pref);
        memcpy(o + 16, &p, 16);
        n += 32;
        return *this;
    }
    ra_opts &mtu(u32 v)
    {
        u8 *o = b + n;
        memset(o, 0, 8);
        o[0] = ND_OPT_MTU;
        o[1] = 1;
        put32(o + 4, v);
        n += 8;
        return *this;
    }
    ra_opts &route(const struct in6_addr &p, u8 plen, u32 lifetime)
    {
        u8 *o = b + n;
        memset(o, 0, 24);
        o[0] = ND_OPT_ROUTE_INFO;
        o[1] = 3;
        o[2] = plen;
        put32(o + 4, lifetime);
        memcpy(o + 8, &p, 16);
        n += 24;
        return *this;
    }
    ra_opts &source(const u8 *mac)
    {
        u8 *o = b + n;
        memset(o, 0, 8);
        o[0] = ND_OPT_SOURCE_LL_ADDR;
        o[1] = 1;
        memcpy(o + 2, mac, 6);
        n += 8;
        return *this;
    }
    // A DNS-server option: lifetime, one server.
    ra_opts &rdnss(const struct in6_addr &server)
    {
        u8 *o = b + n;
        memset(o, 0, 24);
        o[0] = ND_OPT_RDNSS;
        o[1] = 3;
        put32(o + 4, 600);
        memcpy(o + 8, &server, 16);
        n += 24;
        return *this;
    }
    ra_opts &raw(const void *p, unsigned int len)
    {
        memcpy(b + n, p, len);
        n += len;
        return *this;
    }
    static void put32(u8 *p, u32 v)
    {
        __be32 x = htonl(v);
        memcpy(p, &x, 4);
    }
};

// The fixed part of an advertisement and how it reaches the host.
struct ra_msg_spec {
    struct in6_addr src = PEER_LL;
    u8 hops = 255;
    u8 cur_hop_limit = 0;
    u8 flags = 0;                   // managed 0x80, other 0x40, preference 0x18
    u16 lifetime = 1800;
    u32 reachable_ms = 0;
    u32 retrans_ms = 0;
    int body_len = -1;              // -1: the whole body
};

void send_ra(link6 &l, const ra_msg_spec &m, const ra_opts &o)
{
    u8 *body = (u8 *)kzalloc(8 + ra_opts::CAP, GFP_KERNEL);
    if (!body || !o.b) {
        kfree(body);
        return;
    }
    ra_opts::put32(body, m.reachable_ms);
    ra_opts::put32(body + 4, m.retrans_ms);
    memcpy(body + 8, o.b, o.n);
    unsigned int len = m.body_len >= 0 ? (unsigned int)m.body_len : 8 + o.n;
    u32 word = ((u32)m.cur_hop_limit << 24) | ((u32)m.flags << 16) | m.lifetime;
    l.receive(l.icmp6_frame(peer_mac, own_mac, m.src, ALL_NODES, m.hops, NDISC_ROUTER_ADVERTISEMENT,
                            0, word, body, len));
    kfree(body);
}

// The host's EUI-64 address in the /64 of p.
struct in6_addr eui_addr(link6 &l, const struct in6_addr &p)
{
    struct in6_addr a = p;
    ipv6_generate_eui64(a.s6_addr + 8, l.dev);
    return a;
}

struct in6_addr pfx(u16 w2)
{
    struct in6_addr p = a6(0x2001, 0xdb8, 0, 0);
    p.s6_addr[4] = (u8)(w2 >> 8);
    p.s6_addr[5] = (u8)w2;
    return p;
}

// A copy of the address's record (lifetimes, flags, stamps); false without one.
bool addr_record(link6 &l, const struct in6_addr &a, struct inet6_ifaddr *out)
{
    struct inet6_ifaddr *ifp = ipv6_get_ifaddr(&init_net, &a, l.dev, 1);
    if (!ifp)
        return false;
    spin_lock_bh(&ifp->lock);
    memcpy(out, ifp, sizeof(*out));
    spin_unlock_bh(&ifp->lock);
    in6_ifa_put(ifp);
    return true;
}

int count_addrs(link6 &l, u32 with_flags = 0, const struct in6_addr *in_prefix = nullptr)
{
    int n = 0;
    read_lock_bh(&l.idev->lock);
    struct inet6_ifaddr *ifp;
    list_for_each_entry(ifp, &l.idev->addr_list, if_list) {
        if ((ifp->flags & with_flags) != with_flags)
            continue;
        if (in_prefix && !ipv6_prefix_equal(&ifp->addr, in_prefix, 64))
            continue;
        n++;
    }
    read_unlock_bh(&l.idev->lock);
    return n;
}

int count_in(link6 &l, const struct in6_addr &p)
{
    return count_addrs(l, 0, &p);
}

// The prefix route of p/plen on the device (referenced), or null.
struct rt6_info *prefix_route(link6 &l, const struct in6_addr &p, int plen)
{
    struct fib6_table *table = fib6_get_table(&init_net, RT_TABLE_MAIN);
    struct rt6_info *found = nullptr;
    read_lock_bh(&table->tb6_lock);
    struct fib6_node *fn = fib6_locate(&table->tb6_root, &p, plen, nullptr, 0);
    for (struct rt6_info *rt = fn ? fn->leaf : nullptr; rt; rt = rt->dst.rt6_next) {
        if (rt->dst.dev == l.dev && !(rt->rt6i_flags & RT6F_GATEWAY)) {
            dst_hold(&rt->dst);
            found = rt;
            break;
        }
    }
    read_unlock_bh(&table->tb6_lock);
    return found;
}

void verify_now()
{
    rtnl_lock();
    addrconf_verify_rtnl();
    rtnl_unlock();
}

// Ages an address by secs: its stamps move back, as if that much time had passed.
void age_addr(link6 &l, const struct in6_addr &a, unsigned long secs)
{
    struct inet6_ifaddr *ifp = ipv6_get_ifaddr(&init_net, &a, l.dev, 1);
    if (!ifp)
        return;
    spin_lock_bh(&ifp->lock);
    ifp->tstamp -= secs * HZ;
    ifp->cstamp -= secs * HZ;
    spin_unlock_bh(&ifp->lock);
    in6_ifa_put(ifp);
}

// Up to max temporary addresses of the device into out; their number.
int temp_addrs(link6 &l, struct in6_addr *out, int max, const struct in6_addr *pub = nullptr)
{
    int n = 0;
    read_lock_bh(&l.idev->lock);
    struct inet6_ifaddr *ifp;
    list_for_each_entry(ifp, &l.idev->tempaddr_list, tmp_list) {
        if (pub && (!ifp->ifpub || !ipv6_addr_equal(&ifp->ifpub->addr, pub)))
            continue;
        if (n < max)
            out[n] = ifp->addr;
        n++;
    }
    read_unlock_bh(&l.idev->lock);
    return n;
}

template <typename P> bool wait_for(P pred, int seconds = 60)
{
    for (int i = 0; i < seconds * 100; i++) {
        if (pred())
            return true;
        msleep(10);
    }
    return pred();
}

} // namespace

// ---- Router discovery ----

KTEST(ipv6_ra, default_router_and_link_parameters)
{
    link6 l;
    KASSERT(l.ok());
    KASSERT(l.dev->mtu == 1500);
    ra_msg_spec m;
    m.cur_hop_limit = 42;
    m.flags = 0x80 | 0x08;          // managed, high preference
    m.reachable_ms = 10;            // below the floor: 25 ticks
    m.retrans_ms = 2000;
    ra_opts o;
    o.source(peer_mac).mtu(1400);
    send_ra(l, m, o);

    struct rt6_info *rt = rt6_get_dflt_router(&PEER_LL, l.dev);
    KASSERT(rt, "a default route through the router");
    KEXPECT_EQ(rt->rt6i_flags & RT6F_PREF_MASK, RT6F_PREF(ICMPV6_ROUTER_PREF_HIGH));
    KEXPECT(rt->rt6i_flags & RT6F_EXPIRES);
    long left = (long)(rt->dst.expires - jiffies);
    KEXPECT(left > 1700 * HZ && left <= 1800 * HZ, "expires in %ld ticks", left);
    KEXPECT_EQ(dst_metric_raw(&rt->dst, RTAX_HOPLIMIT), 42u);
    dst_release(&rt->dst);
    KEXPECT_EQ(l.idev->cnf.hop_limit, 42);
    KEXPECT(l.idev->if_flags & IF6_RA_MANAGED);
    KEXPECT(!(l.idev->if_flags & IF6_RA_OTHERCONF));
    KEXPECT_EQ(NEIGH_VAR(l.idev->nd_parms, BASE_REACHABLE_TIME), HZ / 10);
    KEXPECT_EQ(NEIGH_VAR(l.idev->nd_parms, GC_STALETIME), 3 * (HZ / 10));
    KEXPECT_EQ(NEIGH_VAR(l.idev->nd_parms, RETRANS_TIME), 2 * HZ);
    KEXPECT_EQ(l.idev->cnf.mtu6, 1400);
    u8 mac[6] = {};
    KEXPECT_EQ(l.neigh_state(PEER_LL, mac), NUD_STALE);
    KEXPECT(!memcmp(mac, peer_mac, 6));
    struct neighbour *n = neigh_lookup(&nd_tbl, &PEER_LL, l.dev);
    KEXPECT(n && (n->flags & NTF_ROUTER));
    if (n)
        neigh_release(n);

    // MTU options outside [1280, the card's MTU] are not believed.
    struct {
        const char *what;
        u32 mtu;
        int mtu6;
    } mtus[] = {
        { "below the minimum", 1000, 1400 },
        { "above the card", 9000, 1400 },
        { "the minimum", 1280, 1280 },
    };
    for (auto &c : mtus) {
        ra_opts mo;
        mo.mtu(c.mtu);
        send_ra(l, ra_msg_spec{}, mo);
        KEXPECT_EQ(l.idev->cnf.mtu6, c.mtu6, "%s", c.what);
    }

    // Long timers are taken whole, never wrapped into short ones; a
    // reachable time whose stale time would not fit is ignored.
    struct {
        const char *what;
        u32 reachable_ms, retrans_ms;
        int reachable, retrans;     // ticks afterwards
    } timers[] = {
        { "20000 s", 20000000, 20000000, 5000000, 5000000 },
        { "the longest", 2863310999u, 0xffffffffu, 715827749, 1073741823 },
        { "reachable too long", 2863311000u, 4000, 715827749, HZ * 4 },
    };
    for (auto &c : timers) {
        ra_msg_spec t;
        t.reachable_ms = c.reachable_ms;
        t.retrans_ms = c.retrans_ms;
        send_ra(l, t, ra_opts{});
        KEXPECT_EQ(NEIGH_VAR(l.idev->nd_parms, BASE_REACHABLE_TIME), c.reachable, "%s", c.what);
        KEXPECT_EQ(NEIGH_VAR(l.idev->nd_parms, GC_STALETIME), 3 * c.reachable, "%s", c.what);
        KEXPECT_EQ(NEIGH_VAR(l.idev->nd_parms, RETRANS_TIME), c.retrans, "%s", c.what);
    }

    // Lifetime 0: the router stops being a default router.
    ra_msg_spec gone;
    gone.lifetime = 0;
    send_ra(l, gone, ra_opts{});
    rt = rt6_get_dflt_router(&PEER_LL, l.dev);
    KEXPECT(!rt, "default route removed");
    if (rt)
        dst_release(&rt->dst);
}

KTEST(ipv6_ra, refused_advertisements)
{
    link6 l;
    KASSERT(l.ok());
    u8 zero_len[8] = { ND_OPT_PREFIX_INFO, 0 };
    struct {
        const char *what;
        ra_msg_spec m;
        bool option_of_length_0;
    } cases[] = {
        { "from a global source", [] { ra_msg_spec s; s.src = PEER; return s; }(), false },
        { "hop limit 254", [] { ra_msg_spec s; s.hops = 254; return s; }(), false },
        { "15 bytes", [] { ra_msg_spec s; s.body_len = 7; return s; }(), false },
        { "an option of length 0", ra_msg_spec{}, true },
    };
    for (auto &c : cases) {
        ra_opts o;
        o.source(peer_mac).prefix(pfx(1), 64, 0xc0, 3600, 1800).mtu(1300);
        if (c.option_of_length_0)
            o.raw(zero_len, sizeof(zero_len));
        c.m.cur_hop_limit = 7;
        unsigned long errors = icmp6_count(ICMP6_MIB_INERRORS);
        send_ra(l, c.m, o);
        KEXPECT_EQ(icmp6_count(ICMP6_MIB_INERRORS) - errors, 1ul, "%s", c.what);
        struct rt6_info *rt = rt6_get_dflt_router(&c.m.src, l.dev);
        KEXPECT(!rt, "%s: no default route", c.what);
        if (rt)
            dst_release(&rt->dst);
        KEXPECT_EQ(count_in(l, pfx(1)), 0, "%s: no address", c.what);
        KEXPECT_NE(l.idev->cnf.hop_limit, 7, "%s", c.what);
        KEXPECT_EQ(l.idev->cnf.mtu6, 1500, "%s", c.what);
        KEXPECT_EQ(l.neigh_state(c.m.src), -1, "%s: no entry", c.what);
    }
}

KTEST(ipv6_ra, forwarding_host_keeps_its_settings)
{
    link6 l;
    KASSERT(l.ok());
    l.idev->cnf.forwarding = 1;
    l.idev->cnf.accept_ra = 1;
    ra_msg_spec m;
    m.cur_hop_limit = 9;
    ra_opts o;
    o.source(peer_mac).prefix(pfx(2), 64, 0xc0, 3600, 1800).mtu(1300).route(in6addr_any, 0, 600);
    send_ra(l, m, o);
    struct rt6_info *rt = rt6_get_dflt_router(&PEER_LL, l.dev);
    KEXPECT(!rt);
    if (rt)
        dst_release(&rt->dst);
    KEXPECT_NE(l.idev->cnf.hop_limit, 9);
    KEXPECT_EQ(l.idev->cnf.mtu6, 1500);
    KEXPECT_EQ(count_in(l, pfx(2)), 0);
    // The router's entry still learns its address.
    u8 mac[6] = {};
    KEXPECT_EQ(l.neigh_state(PEER_LL, mac), NUD_STALE);
    KEXPECT(!memcmp(mac, peer_mac, 6));
}

KTEST(ipv6_ra, route_information)
{
    link6 l;
    KASSERT(l.ok());
    const struct in6_addr wide = pfx(0);    // 2001:db8::/32
    struct {
        const char *what;
        int max_plen;
        bool wide_added;
    } cases[] = {
        { "default settings", 0, false },
        { "prefixes up to 64 accepted", 64, true },
    };
    for (auto &c : cases) {
        l.idev->cnf.accept_ra_rt_info_max_plen = c.max_plen;
        ra_msg_spec m;
        m.lifetime = 0;             // only the route information makes a default route
        ra_opts o;
        o.source(peer_mac).route(in6addr_any, 0, 600).route(wide, 32, 600);
        send_ra(l, m, o);
        struct rt6_info *rt = rt6_get_dflt_router(&PEER_LL, l.dev);
        KEXPECT(rt, "%s: ::/0 through the router", c.what);
        if (rt) {
            KEXPECT(rt->rt6i_flags & RT6F_ROUTEINFO, "%s", c.what);
            dst_release(&rt->dst);
        }
        const struct in6_addr inside_wide = pfx(0x77);
        struct rt6_info *w = rt6_lookup(&init_net, &inside_wide, nullptr, l.dev->ifindex, 0);
        bool via = w && (w->rt6i_flags & RT6F_ROUTEINFO) && w->rt6i_dst.plen == 32;
        KEXPECT_EQ(via, c.wide_added, "%s", c.what);
        if (w)
            dst_release(&w->dst);
    }
    // From one of this host's own addresses: no routes, but its prefix is taken.
    l.idev->cnf.accept_ra_rt_info_max_plen = 0;
    struct in6_addr own = a6(0xfe80, 0, 0, 0);
    ipv6_generate_eui64(own.s6_addr + 8, l.dev);
    // Until the address work has run the device's link-local address is
    // tentative, and an advertisement from it is not one of ours yet: a
    // loaded host holds that work off for a while.
    KASSERT(l.wait_settled(own));
    ra_msg_spec self;
    self.src = own;
    ra_opts so;
    so.route(pfx(9), 48, 600).prefix(pfx(3), 64, 0xc0, 3600, 1800);
    l.idev->cnf.accept_ra_rt_info_max_plen = 64;
    send_ra(l, self, so);
    struct rt6_info *rt = rt6_get_dflt_router(&own, l.dev);
    KEXPECT(!rt, "no default route through ourselves");
    if (rt)
        dst_release(&rt->dst);
    const struct in6_addr p9 = pfx(9);
    struct rt6_info *r9 = rt6_lookup(&init_net, &p9, nullptr, l.dev->ifindex, 0);
    KEXPECT(!r9 || r9->rt6i_dst.plen != 48, "no /48 through ourselves");
    if (r9)
        dst_release(&r9->dst);
    KEXPECT_EQ(count_in(l, pfx(3)), 1);
}

KTEST(ipv6_ra, user_options_reach_netlink)
{
    link6 l;
    KASSERT(l.ok());
    group_listener g(RTNLGRP_ND_USEROPT);
    KASSERT(g.ok());
    const struct in6_addr server = a6(0x2001, 0xdb8, 0x53, 0x53);
    ra_opts o;
    o.source(peer_mac).rdnss(server);
    send_ra(l, ra_msg_spec{}, o);
    int seen = g.drain([&](struct nlmsghdr *nlh) {
        if (nlh->nlmsg_type != RTM_NEWNDUSEROPT)
            return false;
        auto *nd = (struct nduseroptmsg *)nlmsg_data(nlh);
        KEXPECT_EQ(nd->nduseropt_family, AF_INET6);
        KEXPECT_EQ(nd->nduseropt_ifindex, l.dev->ifindex);
        KEXPECT_EQ(nd->nduseropt_icmp_type, NDISC_ROUTER_ADVERTISEMENT);
        KEXPECT_EQ(nd->nduseropt_opts_len, 24);
        KEXPECT(!nd->nduseropt_pad1 && !nd->nduseropt_pad2 && !nd->nduseropt_pad3);
        auto *opt = (const u8 *)(nd + 1);
        KEXPECT_EQ(opt[0], ND_OPT_RDNSS);
        KEXPECT(!memcmp(opt + 8, &server, 16));
        auto *attr = (struct nlattr *)((u8 *)nd + NLMSG_ALIGN(sizeof(*nd) + 24));
        KEXPECT_EQ(attr->nla_type, NDUSEROPT_SRCADDR);
        KEXPECT(!memcmp(nla_data(attr), &PEER_LL, 16));
        return true;
    });
    KEXPECT_EQ(seen, 1);
}

// ---- Autoconfiguration ----

KTEST(ipv6_autoconf, prefix_gives_address_and_route)
{
    link6 l;
    KASSERT(l.ok());
    group_listener g(RTNLGRP_IPV6_PREFIX);
    KASSERT(g.ok());
    ra_opts o;
    o.source(peer_mac).prefix(pfx(1), 64, 0xc0, 3600, 1800);
    send_ra(l, ra_msg_spec{}, o);
    const struct in6_addr a = eui_addr(l, pfx(1));
    struct inet6_ifaddr r;
    KASSERT(addr_record(l, a, &r), "the EUI-64 address in the prefix");
    KEXPECT_EQ(r.prefix_len, 64u);
    KEXPECT_EQ(r.valid_lft, 3600u);
    KEXPECT_EQ(r.prefered_lft, 1800u);
    KEXPECT(r.flags & IFA6F_MANAGETEMPADDR);
    KEXPECT(!(r.flags & IFA6F_PERMANENT));
    struct rt6_info *rt = prefix_route(l, pfx(1), 64);
    KEXPECT(rt, "the prefix route");
    if (rt) {
        KEXPECT_EQ(rt->rt6i_flags & (RT6F_ADDRCONF | RT6F_PREFIX_RT | RT6F_EXPIRES),
                   (u32)(RT6F_ADDRCONF | RT6F_PREFIX_RT | RT6F_EXPIRES));
        long left = (long)(rt->dst.expires - jiffies);
        KEXPECT(left > 3500 * HZ && left <= 3600 * HZ, "expires in %ld", left);
        dst_release(&rt->dst);
    }
    int msgs = g.drain([](struct nlmsghdr *nlh) { return nlh->nlmsg_type == RTM_NEWPREFIX; });
    KEXPECT_EQ(msgs, 1);

    // Valid lifetime 0 takes the prefix route; the address keeps two hours at most.
    ra_opts z;
    z.prefix(pfx(1), 64, 0xc0, 0, 0);
    send_ra(l, ra_msg_spec{}, z);
    rt = prefix_route(l, pfx(1), 64);
    KEXPECT(!rt, "prefix route deleted");
    if (rt)
        dst_release(&rt->dst);
    KASSERT(addr_record(l, a, &r));
    KEXPECT(r.valid_lft <= 3600u && r.valid_lft > 3500u, "valid %u", r.valid_lft);
}

KTEST(ipv6_autoconf, useless_prefixes_change_nothing)
{
    link6 l;
    KASSERT(l.ok());
    const struct in6_addr ll = a6(0xfe80, 0, 0, 0), mc = a6(0xff0e, 0, 0, 0);
    struct {
        const char *what;
        struct in6_addr prefix;
        u8 plen;
        u8 flags;
        u32 valid, pref;
        int len;
    } cases[] = {
        { "31 bytes", pfx(0x10), 64, 0xc0, 3600, 1800, 31 },
        // (The device's own link-local address has that prefix route.)
        { "link-local", ll, 64, 0x40, 3600, 1800, 32 },
        { "multicast", mc, 64, 0xc0, 3600, 1800, 32 },
        { "preferred above valid", pfx(0x11), 64, 0xc0, 50, 100, 32 },
        { "a /48 to configure from", pfx(0x12), 48, 0x40, 3600, 1800, 32 },
        { "prefix length 129", pfx(0x13), 129, 0xc0, 3600, 1800, 32 },
        { "prefix length 255", pfx(0x14), 255, 0xc0, 3600, 1800, 32 },
    };
    group_listener g(RTNLGRP_IPV6_PREFIX);
    KASSERT(g.ok());
    int before = count_addrs(l);
    for (auto &c : cases) {
        ra_opts o;
        o.prefix(c.prefix, c.plen, c.flags, c.valid, c.pref);
        local_bh_disable();
        addrconf_prefix_rcv(l.dev, o.b, c.len, false);
        local_bh_enable();
        KEXPECT_EQ(count_addrs(l), before, "%s", c.what);
        if (!(ipv6_addr_type(&c.prefix) & ADDR6_LINKLOCAL)) {
            struct rt6_info *rt = prefix_route(l, c.prefix, c.plen > 128 ? 64 : c.plen);
            KEXPECT(!rt, "%s: no route", c.what);
            if (rt)
                dst_release(&rt->dst);
        }
        KEXPECT_EQ(g.drain([](struct nlmsghdr *) { return true; }), 0, "%s: no prefix message",
                   c.what);
    }
    // The same through the wire: a /129 prefix option in an advertisement.
    ra_opts o;
    o.source(peer_mac).prefix(pfx(0x13), 129, 0xc0, 3600, 1800);
    send_ra(l, ra_msg_spec{}, o);
    KEXPECT_EQ(count_addrs(l), before);
}

KTEST(ipv6_autoconf, advertised_valid_lifetime_floor)
{
    link6 l;
    KASSERT(l.ok());
    // Stored remaining lifetime, advertised lifetime, what the address keeps.
    struct {
        const char *what;
        u32 stored, advertised, lo, hi;
    } cases[] = {
        { "3 h left, 0 advertised", 3 * 3600, 0, 7200, 7200 },
        { "1 h left, 0 advertised", 3600, 0, 3540, 3600 },
        { "10 h left, 1 h advertised", 10 * 3600, 3600, 7200, 7200 },
        { "10 h left, 30 h advertised", 10 * 3600, 30 * 3600, 30 * 3600, 30 * 3600 },
    };
    u16 n = 0x20;
    for (auto &c : cases) {
        const struct in6_addr p = pfx(n++);
        ra_opts first;
        first.prefix(p, 64, 0x40, c.stored, c.stored < 1800 ? c.stored : 1800);
        send_ra(l, ra_msg_spec{}, first);
        ra_opts again;
        again.prefix(p, 64, 0x40, c.advertised, 0);
        send_ra(l, ra_msg_spec{}, again);
        struct inet6_ifaddr r;
        KEXPECT(addr_record(l, eui_addr(l, p), &r), "%s", c.what);
        KEXPECT(r.valid_lft >= c.lo && r.valid_lft <= c.hi, "%s: valid %u", c.what, r.valid_lft);
    }
    // A manual address with the same identifier keeps its lifetimes.
    const struct in6_addr p = pfx(n);
    const struct in6_addr manual = eui_addr(l, p);
    KASSERT(l.add_addr(manual) == 0);
    ra_opts zero;
    zero.prefix(p, 64, 0xc0, 0, 0);
    send_ra(l, ra_msg_spec{}, zero);
    verify_now();
    struct inet6_ifaddr r;
    KASSERT(addr_record(l, manual, &r), "the manual address stays");
    KEXPECT_EQ(r.valid_lft, LIFETIME6_INFINITE);
    KEXPECT_EQ(r.prefered_lft, LIFETIME6_INFINITE);
}

KTEST(ipv6_autoconf, lifetimes_deprecate_then_expire)
{
    link6 l;
    KASSERT(l.ok());
    ra_opts o;
    o.source(peer_mac).prefix(pfx(0x30), 64, 0xc0, 3, 1);
    send_ra(l, ra_msg_spec{}, o);
    const struct in6_addr a = eui_addr(l, pfx(0x30));
    long f = l.addr_flags(a);
    KASSERT(f >= 0, "address made");
    KEXPECT(!(f & IFA6F_DEPRECATED));
    // The check wakes itself for each end of a lifetime.
    bool deprecated = wait_for([&] {
        long fl = l.addr_flags(a);
        return fl >= 0 && (fl & IFA6F_DEPRECATED);
    });
    KEXPECT(deprecated, "deprecated after its preferred lifetime");
    KEXPECT(wait_for([&] { return l.addr_flags(a) < 0; }), "removed after its valid lifetime");
}

// Lifetimes longer than a signed tick count holds (an advertisement may
// carry them) do not make the check run every second.
KTEST(ipv6_autoconf, long_lifetimes_keep_the_check_pace)
{
    link6 l;
    KASSERT(l.ok());
    auto next_check = [] {
        rtnl_lock();
        addrconf_verify_rtnl();
        long d = (long)(READ_ONCE(addr_chk_work.timer.expires) - jiffies);
        rtnl_unlock();
        return d;
    };
    long before = next_check();
    // 10^7 s of preferred lifetime is 2.5 * 10^9 ticks.
    ra_opts o;
    o.source(peer_mac).prefix(pfx(0x38), 64, 0x40, 20000000, 10000000);
    send_ra(l, ra_msg_spec{}, o);
    KASSERT(l.addr_flags(eui_addr(l, pfx(0x38))) >= 0, "address made");
    long after = next_check();
    KEXPECT(after >= before - 2 * HZ, "next check in %ld ticks, %ld before", after, before);
}

KTEST(ipv6_autoconf, address_limit)
{
    link6 l;
    KASSERT(l.ok());
    // Many prefixes in one advertisement: the interface stops at its limit.
    l.idev->cnf.max_addresses = 8;
    int before = count_addrs(l);
    ra_opts o;
    o.source(peer_mac);
    for (u16 i = 0; i < 20; i++)
        o.prefix(pfx((u16)(0x100 + i)), 64, 0xc0, 3600, 1800);
    send_ra(l, ra_msg_spec{}, o);
    KEXPECT_EQ(count_addrs(l), 8);
    KEXPECT(before < 8);
    // Every on-link prefix still has its route.
    for (u16 i = 0; i < 20; i++) {
        struct rt6_info *rt = prefix_route(l, pfx((u16)(0x100 + i)), 64);
        KEXPECT(rt, "route %u", i);
        if (rt)
            dst_release(&rt->dst);
    }
}

KTEST(ipv6_autoconf, temporary_addresses)
{
    link6 l;
    KASSERT(l.ok());
    l.idev->cnf.use_tempaddr = 2;
    ra_opts o;
    o.source(peer_mac).prefix(pfx(0x40), 64, 0xc0, 7 * 86400, 86400);
    send_ra(l, ra_msg_spec{}, o);
    const struct in6_addr pub = eui_addr(l, pfx(0x40));
    KASSERT(l.addr_flags(pub) >= 0);
    struct in6_addr t[4];
    KASSERT(temp_addrs(l, t, 4, &pub) == 1, "one temporary address");
    // Without probing, detection ends on the address work queue.
    flush_workqueue(addrconf_wq);
    KEXPECT(!(l.addr_flags(t[0]) & IFA6F_TENTATIVE));
    struct inet6_ifaddr r;
    KASSERT(addr_record(l, t[0], &r));
    KEXPECT(r.flags & IFA6F_TEMPORARY);
    KEXPECT(ipv6_prefix_equal(&t[0], &pub, 64));
    KEXPECT(!ipv6_addr_equal(&t[0], &pub));
    KEXPECT(!(t[0].s6_addr[8] & 0x02), "universal/local bit clear");
    KEXPECT(r.prefered_lft <= (u32)(l.idev->cnf.temp_prefered_lft - l.idev->cnf.max_desync_factor),
            "preferred %u", r.prefered_lft);
    KEXPECT(r.valid_lft <= (u32)l.idev->cnf.temp_valid_lft);

    // Another advertisement refreshes; it makes no second one.
    send_ra(l, ra_msg_spec{}, o);
    KEXPECT_EQ(temp_addrs(l, t + 1, 3, &pub), 1);

    // Near its preferred end it is replaced, once, by one with a new identifier.
    u32 advance = (u32)(l.idev->cnf.regen_max_retry * l.idev->cnf.dad_transmits *
                        NEIGH_VAR(l.idev->nd_parms, RETRANS_TIME) / HZ);
    KEXPECT_EQ(advance, 3u);
    age_addr(l, t[0], r.prefered_lft - advance);
    verify_now();
    struct in6_addr now[4];
    KEXPECT_EQ(temp_addrs(l, now, 4, &pub), 2);
    verify_now();
    KEXPECT_EQ(temp_addrs(l, now, 4, &pub), 2, "replaced once");
    int newer = ipv6_addr_equal(&now[0], &t[0]) ? 1 : 0;
    KEXPECT(!ipv6_addr_equal(&now[newer], &t[0]));
    KEXPECT(memcmp(now[newer].s6_addr + 8, t[0].s6_addr + 8, 8), "new identifier");
    KEXPECT(!(now[newer].s6_addr[8] & 0x02));
    // Then the old one deprecates and expires on its own lifetimes.
    age_addr(l, t[0], advance + 1);
    verify_now();
    long f = l.addr_flags(t[0]);
    KEXPECT(f >= 0 && (f & IFA6F_DEPRECATED), "flags %lx", f);
    age_addr(l, t[0], r.valid_lft);
    verify_now();
    KEXPECT_EQ(l.addr_flags(t[0]), -1L);
    KEXPECT(l.addr_flags(now[newer]) >= 0);
    KEXPECT(l.addr_flags(pub) >= 0);
}

KTEST(ipv6_autoconf, detection_of_autoconfigured_addresses)
{
    link6 l;
    KASSERT(l.ok());
    l.idev->cnf.accept_dad = 1;
    l.idev->cnf.dad_transmits = 1;
    l.idev->cnf.use_tempaddr = 2;
    l.idev->cnf.rtr_solicits = 0;
    l.idev->cnf.rtr_solicit_delay = 0;
    // Detection stays open for the whole case.
    NEIGH_VAR_SET(l.idev->nd_parms, RETRANS_TIME, 100 * HZ);
    l.drop_sent();
    ra_opts o;
    o.source(peer_mac).prefix(pfx(0x50), 64, 0xc0, 7 * 86400, 86400);
    send_ra(l, ra_msg_spec{}, o);
    const struct in6_addr pub = eui_addr(l, pfx(0x50));
    KEXPECT(l.addr_flags(pub) & IFA6F_TENTATIVE);
    struct in6_addr t[2];
    KASSERT(temp_addrs(l, t, 2, &pub) == 1);
    // Both are probed from :: before use.
    bool probed_pub = false, probed_temp = false;
    for (int i = 0; i < 20 && l.wait_sent(); i++) {
        while (const sent6 *s = l.next_of_type(NDISC_NEIGHBOUR_SOLICITATION)) {
            auto *target = (const struct in6_addr *)(s->msg + 8);
            KEXPECT(ipv6_addr_any(&s->ip6.saddr));
            probed_pub |= ipv6_addr_equal(target, &pub);
            probed_temp |= ipv6_addr_equal(target, &t[0]);
        }
        if (probed_pub && probed_temp)
            break;
    }
    KEXPECT(probed_pub && probed_temp);
    // Someone answers for the temporary one: it is replaced by another.
    u8 body[32];
    memcpy(body, &t[0], 16);
    body[16] = 2;
    body[17] = 1;
    memcpy(body + 18, other_mac, 6);
    l.receive(l.icmp6_frame(other_mac, own_mac, a6(0xfe80, 0, 0, 9), ALL_NODES, 255,
                            NDISC_NEIGHBOUR_ADVERTISEMENT, 0, 0x20000000, body, 24));
    KEXPECT(wait_for([&] { return l.addr_flags(t[0]) < 0; }), "the duplicate goes");
    struct in6_addr n[2];
    KEXPECT_EQ(temp_addrs(l, n, 2, &pub), 1, "a new temporary address");
    KEXPECT(!ipv6_addr_equal(&n[0], &t[0]));
    KEXPECT(memcmp(n[0].s6_addr + 8, t[0].s6_addr + 8, 8), "new identifier");
    KEXPECT(l.addr_flags(n[0]) & IFA6F_TENTATIVE, "probed in turn");
    KEXPECT(l.addr_flags(pub) & IFA6F_TENTATIVE, "the public one is untouched");
}

// ---- Anycast ----

namespace {

struct ac_socket {
    struct socket *sock = nullptr;
    ac_socket() { sock_create_kern(PF_INET6, SOCK_DGRAM, IPPROTO_UDP, &sock); }
    ~ac_socket() { close(); }
    void close()
    {
        if (sock)
            sock_release(sock);
        sock = nullptr;
    }
    int join(int ifindex, const struct in6_addr &a)
    {
        return ipv6_sock_ac_join(sock->sk, ifindex, &a);
    }
    int drop(int ifindex, const struct in6_addr &a)
    {
        return ipv6_sock_ac_drop(sock->sk, ifindex, &a);
    }
};

int ac_users(link6 &l, const struct in6_addr &a)
{
    int users = 0;
    read_lock_bh(&l.idev->lock);
    for (struct ifacaddr6 *ac = l.idev->ac_list; ac; ac = ac->aca_next)
        if (ipv6_addr_equal(&ac->aca_addr, &a))
            users = ac->aca_users;
    read_unlock_bh(&l.idev->lock);
    return users;
}

// Whether /proc/net/anycast6 has the line of a on the device with users.
bool proc_lists(link6 &l, const struct in6_addr &a, int users)
{
    constexpr int SIZE = 16384;
    char *buf = (char *)kzalloc(SIZE, GFP_KERNEL);
    if (!buf)
        return false;
    struct vfsmount *mnt = init_pid_ns.proc_mnt;
    struct file *f = file_open_root(mnt->mnt_root, mnt, "net/anycast6", O_RDONLY);
    bool found = false;
    if (!IS_ERR(f)) {
        int len = 0;
        for (;;) {
            int n = kernel_read(f, (loff_t)len, buf + len, (unsigned long)(SIZE - 1 - len));
            if (n <= 0)
                break;
            len += n;
        }
        __fput_sync(f);
        buf[len] = 0;
        char want[96];
        snprintf(want, sizeof(want), "%-4d %-15s %pi6 %5d\n", l.dev->ifindex, l.dev->name, &a,
                 users);
        found = strstr(buf, want);
        if (!found)
            pr_info("anycast6 has:\n%s(no \"%s\")\n", buf, want);
    }
    kfree(buf);
    return found;
}

// How many RTM_GETANYCAST answers name a on the device.
int dumped(link6 &l, const struct in6_addr &a)
{
    net_ktest::client c;
    if (!c.ok())
        return -1;
    struct ifaddrmsg ifm = {};
    ifm.ifa_family = AF_INET6;
    int n = 0;
    int r = c.dump(RTM_GETANYCAST, &ifm, sizeof(ifm), [&](struct nlmsghdr *nlh) {
        auto *m = (struct ifaddrmsg *)nlmsg_data(nlh);
        if (nlh->nlmsg_type != RTM_GETANYCAST || (int)m->ifa_index != l.dev->ifindex)
            return;
        struct nlattr *at = (struct nlattr *)((u8 *)m + NLMSG_ALIGN(sizeof(*m)));
        int rem = (int)nlh->nlmsg_len - NLMSG_LENGTH(sizeof(*m));
        for (; nla_ok(at, rem); at = nla_next(at, &rem))
            if (nla_type(at) == IFA_ANYCAST && nla_len(at) == 16 && !memcmp(nla_data(at), &a, 16))
                n++;
    });
    return r < 0 ? r : n;
}

} // namespace

KTEST(ipv6_anycast, socket_memberships)
{
    link6 l;
    KASSERT(l.ok());
    KASSERT(l.add_addr(a6(0x2001, 0xdb8, 0, 1)) == 0);
    ac_socket s1, s2;
    KASSERT(s1.sock && s2.sock);
    const struct in6_addr inside = a6(0x2001, 0xdb8, 0, 5);
    struct in6_addr outside = inside;
    outside.s6_addr[5] = 2;
    int ifi = l.dev->ifindex;
    struct {
        const char *what;
        struct in6_addr addr;
        int err;
    } refused[] = {
        { "a unicast address of the host", a6(0x2001, 0xdb8, 0, 1), -EINVAL },
        { "a group", ALL_NODES, -EINVAL },
        { "outside the host's prefixes", outside, -EADDRNOTAVAIL },
    };
    for (auto &c : refused)
        KEXPECT_EQ(s1.join(ifi, c.addr), c.err, "%s", c.what);
    KEXPECT_EQ(s1.drop(ifi, inside), -ENOENT, "never joined");

    KEXPECT_EQ(s1.join(ifi, inside), 0);
    KEXPECT_EQ(s2.join(0, inside), 0, "device found by route");
    KEXPECT_EQ(ac_users(l, inside), 2);
    KEXPECT(ipv6_chk_acast_addr(&init_net, l.dev, &inside));
    KEXPECT(ipv6_chk_acast_addr(&init_net, nullptr, &inside));
    KEXPECT(proc_lists(l, inside, 2));
    KEXPECT_EQ(dumped(l, inside), 1, "the anycast dump");
    struct rt6_info *rt = rt6_lookup(&init_net, &inside, nullptr, 0, 0);
    KEXPECT(rt && (rt->rt6i_flags & RT6F_ANYCAST), "local anycast route");
    if (rt)
        dst_release(&rt->dst);

    // A solicitation for it is answered, without the override flag.
    l.drop_sent();
    u8 body[32];
    memcpy(body, &inside, 16);
    body[16] = 1;
    body[17] = 1;
    memcpy(body + 18, peer_mac, 6);
    l.receive(l.icmp6_frame(peer_mac, own_mac, PEER, inside, 255, NDISC_NEIGHBOUR_SOLICITATION, 0,
                            0, body, 24));
    KEXPECT(l.wait_sent());
    const sent6 *na = l.next_of_type(NDISC_NEIGHBOUR_ADVERTISEMENT);
    KEXPECT(na, "answered");
    if (na) {
        KEXPECT(!memcmp(na->msg + 8, &inside, 16));
        KEXPECT_EQ(na->msg[4] & 0xe0, 0x40, "solicited, not override, not router");
    }

    // An error about a datagram to it comes from it: a closed port.
    KASSERT(l.add_neighbour(PEER, peer_mac) == 0);
    int saved_time = init_net.ipv6.sysctl.icmpv6_time;
    init_net.ipv6.sysctl.icmpv6_time = 0;
    l.drop_sent();
    u8 pkt[48] = {};
    *(__be32 *)pkt = htonl(0x60000000);
    auto *ip6 = (struct ipv6hdr *)pkt;
    ip6->payload_len = htons(8);
    ip6->nexthdr = IPPROTO_UDP;
    ip6->hop_limit = 64;
    ip6->saddr = PEER;
    ip6->daddr = inside;
    u8 *udp = pkt + 40;
    udp[0] = 0x30;                  // from port 12345 to the closed port 9
    udp[1] = 0x39;
    udp[3] = 9;
    udp[5] = 8;
    __sum16 c = csum_ipv6_magic(&PEER, &inside, 8, IPPROTO_UDP, csum_partial(udp, 8, 0));
    if (!c)
        c = (__sum16)0xffff;
    memcpy(udp + 6, &c, 2);
    l.receive(l.frame(own_mac, peer_mac, pkt, sizeof(pkt)));
    KEXPECT(l.wait_sent());
    const sent6 *err = l.next_of_type(ICMPV6_DEST_UNREACH);
    KEXPECT(err, "port unreachable");
    if (err)
        KEXPECT(ipv6_addr_equal(&err->ip6.saddr, &inside), "from %pI6c", &err->ip6.saddr);
    init_net.ipv6.sysctl.icmpv6_time = saved_time;

    KEXPECT_EQ(s1.drop(ifi, inside), 0);
    KEXPECT_EQ(ac_users(l, inside), 1);
    KEXPECT_EQ(s1.drop(ifi, inside), -ENOENT);
    s2.close();
    KEXPECT_EQ(ac_users(l, inside), 0);
    KEXPECT(!ipv6_chk_acast_addr(&init_net, nullptr, &inside));
    KEXPECT(!proc_lists(l, inside, 1) && !proc_lists(l, inside, 2));
    rt = rt6_lookup(&init_net, &inside, nullptr, 0, 0);
    KEXPECT(!rt || !(rt->rt6i_flags & RT6F_ANYCAST), "route gone");
    if (rt)
        dst_release(&rt->dst);
}

KTEST(ipv6_anycast, subnet_router_address_while_forwarding)
{
    link6 l;
    KASSERT(l.ok());
    KASSERT(l.add_addr(a6(0x2001, 0xdb8, 0, 1)) == 0);
    const struct in6_addr router = a6(0x2001, 0xdb8, 0, 0);
    KEXPECT(!ipv6_chk_acast_dev(l.dev, &router));
    rtnl_lock();
    l.idev->cnf.forwarding = 1;
    dev_forward_change(l.idev);
    rtnl_unlock();
    KEXPECT(ipv6_chk_acast_dev(l.dev, &router));
    KEXPECT(proc_lists(l, router, 1));
    rtnl_lock();
    l.idev->cnf.forwarding = 0;
    dev_forward_change(l.idev);
    rtnl_unlock();
    KEXPECT(!ipv6_chk_acast_dev(l.dev, &router));
}

KTEST(ipv6_anycast, device_goes_while_joined)
{
    ac_socket s;
    KASSERT(s.sock);
    const struct in6_addr a = a6(0x2001, 0xdb8, 0, 5);
    {
        link6 l;
        KASSERT(l.ok());
        KASSERT(l.add_addr(a6(0x2001, 0xdb8, 0, 1)) == 0);
        KASSERT(s.join(l.dev->ifindex, a) == 0);
        // The device unregisters here: its records must let go of it.
    }
    KEXPECT(!ipv6_chk_acast_addr(&init_net, nullptr, &a));
    s.close();
}

KTEST(ipv6_anycast, joins_from_every_cpu)
{
    link6 l;
    KASSERT(l.ok());
    KASSERT(l.add_addr(a6(0x2001, 0xdb8, 0, 1)) == 0);
    const struct in6_addr shared = a6(0x2001, 0xdb8, 0, 0x99);
    atomic_t failures = ATOMIC_INIT(0);
    int ifi = l.dev->ifindex;
    KASSERT(net_ktest::on_every_cpu([&](int cpu) {
        ac_socket s;
        if (!s.sock) {
            atomic_inc(&failures);
            return;
        }
        struct in6_addr own = a6(0x2001, 0xdb8, 0, (u16)(0x100 + cpu));
        for (int i = 0; i < 50; i++) {
            if (s.join(ifi, shared) || s.join(ifi, own))
                atomic_inc(&failures);
            if (!ipv6_chk_acast_addr(&init_net, l.dev, &shared))
                atomic_inc(&failures);
            if (s.drop(ifi, own))
                atomic_inc(&failures);
            // Every other round leaves the shared one to the socket's close.
            if (i % 2 && s.drop(ifi, shared))
                atomic_inc(&failures);
        }
    }));
    KEXPECT_EQ(atomic_read(&failures), 0);
    KEXPECT_EQ(ac_users(l, shared), 0);
    read_lock_bh(&l.idev->lock);
    bool empty = !l.idev->ac_list;
    read_unlock_bh(&l.idev->lock);
    KEXPECT(empty);
}
