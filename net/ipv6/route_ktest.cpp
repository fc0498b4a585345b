// IPv6 routing in the running kernel: routes added, looked up and deleted
// through routing netlink, malformed requests refused, reject routes and
// policy rules, clones and path MTU, collection, the netlink dump and
// /proc/net/ipv6_route across tree changes, and lookups from every CPU
// while routes come and go.
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/ktest_threads.h>
#include <tovra/ip6_route.h>
#include <tovra/ip6_fib.h>
#include <tovra/ipv6.h>
#include <tovra/if_inet6.h>
#include <tovra/addrconf.h>
#include <tovra/rtnetlink.h>
#include <tovra/netdevice.h>
#include <tovra/skbuff.h>
#include <tovra/jiffies.h>
#include <tovra/delay.h>
#include <tovra/pid_namespace.h>
#include <tovra/user_namespace.h>
#include <tovra/sched.h>
#include <tovra/workqueue.h>
#include <tovra/fs.h>
#include <tovra/slab.h>
#include <uapi/tovra/fib_rules.h>
#include <uapi/tovra/in.h>
#include <uapi/tovra/sockios.h>
#include "../core/net_ktest.h"
#include "route6_internal.h"

namespace {

using net_ktest::client;
using net_ktest::message;

struct in6_addr a6(u16 w0, u16 w1 = 0, u16 w2 = 0, u16 w3 = 0, u16 w7 = 0)
{
    struct in6_addr a = {};
    a.s6_addr16[0] = htons(w0);
    a.s6_addr16[1] = htons(w1);
    a.s6_addr16[2] = htons(w2);
    a.s6_addr16[3] = htons(w3);
    a.s6_addr16[7] = htons(w7);
    return a;
}

struct rtmsg rtm6(int dst_len, int type = RTN_UNICAST, int table = RT_TABLE_MAIN)
{
    struct rtmsg r = {};
    r.rtm_family = AF_INET6;
    r.rtm_dst_len = (unsigned char)dst_len;
    r.rtm_table = (unsigned char)table;
    r.rtm_protocol = RTPROT_STATIC;
    r.rtm_type = (unsigned char)type;
    return r;
}

message route_msg(const struct in6_addr &dst, int plen, int oif, const struct in6_addr *gw = nullptr,
                  int type = RTN_UNICAST, u32 table = RT_TABLE_MAIN)
{
    struct rtmsg r = rtm6(plen, type, table < 256 ? (int)table : 0);
    message m(&r, sizeof(r));
    m.put(RTA_DST, &dst, 16);
    if (oif)
        m.put_u32(RTA_OIF, (u32)oif);
    if (gw)
        m.put(RTA_GATEWAY, gw, 16);
    if (table >= 256)
        m.put_u32(RTA_TABLE, table);
    return m;
}

int add(client &c, const message &m, int flags = NLM_F_CREATE | NLM_F_EXCL)
{
    return c.request(RTM_NEWROUTE, flags, m.data(), m.len());
}

int del(client &c, const message &m)
{
    return c.request(RTM_DELROUTE, 0, m.data(), m.len());
}

struct net *net0()
{
    return &init_net;
}

u32 entries()
{
    return net0()->ipv6.rt6_stats->fib_rt_entries;
}

// Every table's root lists the null route once.
int tables()
{
    int n = 0;
    rcu_read_lock();
    for (unsigned int h = 0; h < FIB6_TABLE_HASHSZ; h++) {
        struct fib6_table *tb;
        hlist_for_each_entry_rcu(tb, &net0()->ipv6.fib_table_hash[h], tb6_hlist)
            n++;
    }
    rcu_read_unlock();
    return n;
}

// A file of the initial namespace's /proc read whole in reads of chunk
// bytes (each one a new start of the sequence at the position reached),
// NUL-terminated: the length or an error.
ssize_t read_in_chunks(const char *name, char *buf, size_t len, size_t chunk)
{
    struct vfsmount *mnt = init_pid_ns.proc_mnt;
    struct file *f = file_open_root(mnt->mnt_root, mnt, name, O_RDONLY);
    if (IS_ERR(f))
        return PTR_ERR(f);
    size_t got = 0;
    int r = 0;
    while (got < len - 1) {
        size_t want = chunk < len - 1 - got ? chunk : len - 1 - got;
        r = kernel_read(f, (loff_t)got, buf + got, (unsigned long)want);
        if (r <= 0)
            break;
        got += (size_t)r;
    }
    __fput_sync(f);
    buf[got] = 0;
    return r < 0 ? r : (ssize_t)got;
}

// Drops the clones nobody holds once a tick has passed since their use.
void collect_idle_clones()
{
    unsigned long t = jiffies;
    while (jiffies == t)
        msleep(1);
    fib6_run_gc(1, net0(), true);
}

// The device a plain lookup answers with, or null.
struct net_device *route_dev(const struct in6_addr &d)
{
    struct rt6_info *rt = rt6_lookup(net0(), &d, nullptr, 0, 0);
    if (!rt)
        return nullptr;
    struct net_device *dev = rt->dst.dev;
    dst_release(&rt->dst);
    return dev;
}

struct dst_entry *output(const struct in6_addr &d, int oif = 0)
{
    struct flowi6 fl6 = {};
    fl6.daddr = d;
    fl6.flowi6_oif = oif;
    return ip6_route_output(net0(), nullptr, &fl6);
}

// Two devices that drop what they are given; a case's routes on them go
// with them.
struct two_devs {
    net_ktest::test_netdev a{ "r6a%d" }, b{ "r6b%d" };
    bool ok() const { return a.dev && b.dev; }
};

const struct in6_addr ll_gw = [] {
    struct in6_addr g = {};
    g.s6_addr16[0] = htons(0xfe80);
    g.s6_addr16[7] = htons(1);
    return g;
}();

} // namespace

KTEST(ipv6_route, add_lookup_clone_delete)
{
    two_devs d;
    client c;
    KASSERT(d.ok() && c.ok());
    u32 base = entries();

    KEXPECT_EQ(add(c, route_msg(a6(0x2001, 0xdb8, 1), 48, d.a.dev->ifindex)), 0);
    KEXPECT_EQ(add(c, route_msg(a6(0x2001, 0xdb8), 32, d.b.dev->ifindex, &ll_gw)), 0);
    KEXPECT_EQ(entries(), base + 2);

    KEXPECT_EQ(route_dev(a6(0x2001, 0xdb8, 1, 0, 5)), d.a.dev);
    KEXPECT_EQ(route_dev(a6(0x2001, 0xdb8, 2, 0, 5)), d.b.dev);
    KEXPECT_EQ(route_dev(a6(0x3000, 0, 0, 0, 1)), nullptr);

    // An on-link route hands out a host clone, inserted once and reused.
    struct dst_entry *first = output(a6(0x2001, 0xdb8, 1, 0, 5));
    struct dst_entry *again = output(a6(0x2001, 0xdb8, 1, 0, 5));
    auto *clone = (struct rt6_info *)first;
    KEXPECT_EQ(first->error, 0);
    KEXPECT(clone->rt6i_flags & RT6F_CACHE);
    KEXPECT_EQ(clone->rt6i_dst.plen, 128);
    KEXPECT_EQ(first->dev, d.a.dev);
    KEXPECT_EQ(first, again);
    dst_release(again);
    // The route query answers with the clone: its device, a /128 and the
    // cloned flag.
    {
        struct rtmsg q = {};
        q.rtm_family = AF_INET6;
        const struct in6_addr qd = a6(0x2001, 0xdb8, 1, 0, 5);
        message m(&q, sizeof(q));
        m.put(RTA_DST, &qd, 16);
        int answers = 0;
        KEXPECT_EQ(c.request(RTM_GETROUTE, 0, m.data(), m.len(), [&](struct nlmsghdr *nlh) {
            auto *rtm = (struct rtmsg *)nlmsg_data(nlh);
            struct nlattr *oif = net_ktest::find_attr(nlh, sizeof(*rtm), RTA_OIF);
            KEXPECT(oif && nla_get_u32(oif) == (u32)d.a.dev->ifindex);
            KEXPECT_EQ(rtm->rtm_dst_len, 128);
            KEXPECT(rtm->rtm_flags & RTM_F_CLONED);
            answers++;
        }), 0);
        KEXPECT_EQ(answers, 1);
        // A destination shorter than an address is refused.
        message bad(&q, sizeof(q));
        bad.put(RTA_DST, &qd, 8);
        KEXPECT_EQ(c.request(RTM_GETROUTE, 0, bad.data(), bad.len()), -EINVAL);
    }
    // The prefix's own address is the subnet-router anycast address.
    struct dst_entry *any = output(a6(0x2001, 0xdb8, 1));
    KEXPECT(((struct rt6_info *)any)->rt6i_flags & RT6F_ANYCAST);
    KEXPECT(!(clone->rt6i_flags & RT6F_ANYCAST));
    dst_release(any);
    u32 cookie = rt6_get_cookie(clone);
    KEXPECT(first->ops->check(first, cookie) == first);

    // Deleting its parent prunes the clone: cached users see it stale.
    KEXPECT_EQ(del(c, route_msg(a6(0x2001, 0xdb8, 1), 48, d.a.dev->ifindex)), 0);
    KEXPECT_EQ(clone->rt6i_node, nullptr);
    KEXPECT(first->ops->check(first, cookie) == nullptr);
    dst_release(first);
    KEXPECT_EQ(route_dev(a6(0x2001, 0xdb8, 1, 0, 5)), d.b.dev);

    KEXPECT_EQ(del(c, route_msg(a6(0x2001, 0xdb8), 32, d.b.dev->ifindex, &ll_gw)), 0);
    KEXPECT_EQ(del(c, route_msg(a6(0x2001, 0xdb8), 32, d.b.dev->ifindex, &ll_gw)), -ESRCH);
    KEXPECT_EQ(entries(), base);
}

namespace {

struct {
    int err;
    bool unlinked;
} deleted_under_check;

// Run by the checking task between its read of the node link and of the node.
void delete_under_check(struct rt6_info *rt)
{
    dst_hold(&rt->dst);
    deleted_under_check.err = ip6_del_rt(rt);
    deleted_under_check.unlinked = !rt->rt6i_node;
}

} // namespace

// A cached user checks its clone while the clone is deleted and its node
// freed: the check sees the route in its node or out of the tree, and the
// next one sees it stale.
KTEST(ipv6_route, cached_route_checked_while_deleted)
{
    two_devs d;
    client c;
    KASSERT(d.ok() && c.ok());
    KASSERT(add(c, route_msg(a6(0x2001, 0xdb8, 0x44), 48, d.a.dev->ifindex)) == 0);
    struct dst_entry *dst = output(a6(0x2001, 0xdb8, 0x44, 0, 9));
    auto *clone = (struct rt6_info *)dst;
    KEXPECT(clone->rt6i_flags & RT6F_CACHE);
    u32 cookie = rt6_get_cookie(clone);
    KEXPECT(dst->ops->check(dst, cookie) == dst);

    deleted_under_check = {};
    route6::dst_check_node_pause.fn = delete_under_check;
    WRITE_ONCE(route6::dst_check_node_pause.task, current);
    dst->ops->check(dst, cookie);
    bool reached = !READ_ONCE(route6::dst_check_node_pause.task);
    WRITE_ONCE(route6::dst_check_node_pause.task, nullptr);
    KEXPECT(reached);
    KEXPECT_EQ(deleted_under_check.err, 0);
    KEXPECT(deleted_under_check.unlinked);
    KEXPECT(dst->ops->check(dst, cookie) == nullptr);
    KEXPECT_EQ(rt6_get_cookie(clone), 0U);
    dst_release(dst);
    KEXPECT_EQ(del(c, route_msg(a6(0x2001, 0xdb8, 0x44), 48, d.a.dev->ifindex)), 0);
}

KTEST(ipv6_route, malformed_requests_refused)
{
    two_devs d;
    client c;
    KASSERT(d.ok() && c.ok());
    const int ifa = d.a.dev->ifindex;
    const struct in6_addr dst = a6(0x2001, 0xdb8, 7);
    const struct in6_addr global_gw = a6(0x2001, 0xdb8, 0x99, 0, 1);
    const struct in6_addr mc_gw = a6(0xff02, 0, 0, 0, 1);
    u32 base = entries();

    struct rtmsg r = rtm6(48);
    struct rtmsg r129 = rtm6(129);
    u32 short_table = 0;
    u8 two[2] = { 1, 2 };
    struct {
        const char *what;
        message m;
        int err;
    } cases[] = {
        { "prefix longer than 128", message(&r129, sizeof(r129)).put(RTA_DST, &dst, 16).put_u32(RTA_OIF, (u32)ifa), -EINVAL },
        { "destination shorter than its prefix", message(&r, sizeof(r)).put(RTA_DST, &dst, 5).put_u32(RTA_OIF, (u32)ifa), -EINVAL },
        { "short preferred source", message(&r, sizeof(r)).put(RTA_DST, &dst, 16).put_u32(RTA_OIF, (u32)ifa).put(RTA_PREFSRC, &dst, 4), -EINVAL },
        { "short table", message(&r, sizeof(r)).put(RTA_DST, &dst, 16).put_u32(RTA_OIF, (u32)ifa).put(RTA_TABLE, &short_table, 2), -EINVAL },
        { "short gateway", message(&r, sizeof(r)).put(RTA_DST, &dst, 16).put_u32(RTA_OIF, (u32)ifa).put(RTA_GATEWAY, &dst, 8), -ERANGE },
        { "short metric", message(&r, sizeof(r)).put(RTA_DST, &dst, 16).put_u32(RTA_OIF, (u32)ifa).begin_nest(RTA_METRICS).put(RTAX_MTU, two, 2).end_nest(), -EINVAL },
        { "metric type past the last", message(&r, sizeof(r)).put(RTA_DST, &dst, 16).put_u32(RTA_OIF, (u32)ifa).begin_nest(RTA_METRICS).put_u32(RTAX_MAX + 1, 1).end_nest(), -EINVAL },
        { "unknown interface", route_msg(dst, 48, 0x7fff), -ENODEV },
        { "no interface at all", message(&r, sizeof(r)).put(RTA_DST, &dst, 16), -ENODEV },
        { "global gateway not on link", route_msg(dst, 48, ifa, &global_gw), -EHOSTUNREACH },
        { "multicast gateway", route_msg(dst, 48, ifa, &mc_gw), -EINVAL },
    };
    for (auto &k : cases)
        KEXPECT_EQ(add(c, k.m), k.err, "%s", k.what);

    // A multipath request whose second hop is short adds nothing.
    {
        message m(&r, sizeof(r));
        m.put(RTA_DST, &dst, 16);
        char hops[64] = {};
        auto *h1 = (struct rtnexthop *)hops;
        h1->rtnh_len = sizeof(*h1) + NLA_HDRLEN + 16;
        h1->rtnh_ifindex = ifa;
        auto *g1 = (struct nlattr *)(h1 + 1);
        g1->nla_type = RTA_GATEWAY;
        g1->nla_len = NLA_HDRLEN + 16;
        memcpy(g1 + 1, &ll_gw, 16);
        auto *h2 = (struct rtnexthop *)(hops + RTNH_ALIGN(h1->rtnh_len));
        h2->rtnh_len = sizeof(*h2) + NLA_HDRLEN + 4;
        h2->rtnh_ifindex = d.b.dev->ifindex;
        auto *g2 = (struct nlattr *)(h2 + 1);
        g2->nla_type = RTA_GATEWAY;
        g2->nla_len = NLA_HDRLEN + 4;
        m.put(RTA_MULTIPATH, hops, RTNH_ALIGN(h1->rtnh_len) + RTNH_ALIGN(h2->rtnh_len));
        KEXPECT_EQ(add(c, m), -EINVAL);
    }
    // A message too short for its header.
    KEXPECT_EQ(c.request(RTM_NEWROUTE, NLM_F_CREATE, &r, 4), -EINVAL);
    KEXPECT_EQ(del(c, route_msg(dst, 48, ifa)), -ESRCH);
    KEXPECT_EQ(del(c, route_msg(dst, 48, ifa, nullptr, RTN_UNICAST, 4000)), -ESRCH);
    KEXPECT_EQ(entries(), base, "a refused request left a route");
}

KTEST(ipv6_route, reject_routes_and_rules)
{
    two_devs d;
    client c;
    KASSERT(d.ok() && c.ok());
    struct net_device *lo = init_net.loopback_dev;
    struct {
        int type;
        int error;
    } rejects[] = {
        { RTN_UNREACHABLE, -ENETUNREACH },
        { RTN_PROHIBIT, -EACCES },
        { RTN_BLACKHOLE, -EINVAL },
    };
    for (unsigned i = 0; i < ARRAY_SIZE(rejects); i++) {
        struct in6_addr p = a6(0x2001, 0xdb8, (u16)(0x100 + i));
        KEXPECT_EQ(add(c, route_msg(p, 48, 0, nullptr, rejects[i].type)), 0);
        struct dst_entry *dst = output(a6(0x2001, 0xdb8, (u16)(0x100 + i), 0, 1));
        KEXPECT_EQ(dst->error, rejects[i].error, "type %d", rejects[i].type);
        KEXPECT_EQ(dst->dev, lo);
        dst_release(dst);
        KEXPECT_EQ(del(c, route_msg(p, 48, 0, nullptr, rejects[i].type)), 0);
    }
    // Through loopback to an address not of this host: a reject route.
    KEXPECT_EQ(add(c, route_msg(a6(0x2001, 0xdb8, 0x200), 48, lo->ifindex)), 0);
    struct dst_entry *dst = output(a6(0x2001, 0xdb8, 0x200, 0, 1));
    KEXPECT_EQ(dst->error, -ENETUNREACH);
    dst_release(dst);
    KEXPECT_EQ(del(c, route_msg(a6(0x2001, 0xdb8, 0x200), 48, lo->ifindex)), 0);

    // A throw route in a table consulted first sends the lookup on.
    const struct in6_addr p = a6(0x2001, 0xdb8, 0x300);
    const struct in6_addr in_p = a6(0x2001, 0xdb8, 0x300, 0, 9);
    KEXPECT_EQ(add(c, route_msg(p, 48, d.a.dev->ifindex)), 0);
    KEXPECT_EQ(add(c, route_msg(p, 48, 0, nullptr, RTN_THROW, 300)), 0);
    struct fib_rule_hdr frh = {};
    frh.family = AF_INET6;
    frh.action = FR_ACT_TO_TBL;
    message to300(&frh, sizeof(frh));
    to300.put_u32(FRA_PRIORITY, 100).put_u32(FRA_TABLE, 300);
    KEXPECT_EQ(c.request(RTM_NEWRULE, NLM_F_CREATE, to300.data(), to300.len()), 0);
    KEXPECT_EQ(route_dev(in_p), d.a.dev, "the throw route gave way to the main table");

    // A rule that refuses default-length prefixes found through main.
    struct fib_rule_hdr sup = frh;
    message suppress(&sup, sizeof(sup));
    suppress.put_u32(FRA_PRIORITY, 101).put_u32(FRA_TABLE, RT_TABLE_MAIN).put_u32(FRA_SUPPRESS_PREFIXLEN, 48);
    // Output lookups answer with clones: the prefix that matched counts.
    KEXPECT_EQ(c.request(RTM_NEWRULE, NLM_F_CREATE, suppress.data(), suppress.len()), 0);
    // The rule at 32766 still finds it: suppression only skips the rule.
    KEXPECT_EQ(route_dev(in_p), d.a.dev);

    // An unreachable rule ends every lookup before main.
    struct fib_rule_hdr un = frh;
    un.action = FR_ACT_UNREACHABLE;
    message unreach(&un, sizeof(un));
    unreach.put_u32(FRA_PRIORITY, 102);
    KEXPECT_EQ(c.request(RTM_NEWRULE, NLM_F_CREATE, unreach.data(), unreach.len()), 0);
    dst = output(in_p);
    KEXPECT_EQ(dst->error, -ENETUNREACH);
    KEXPECT(dst == &init_net.ipv6.ip6_null_entry->dst);
    dst_release(dst);

    KEXPECT_EQ(c.request(RTM_DELRULE, 0, unreach.data(), unreach.len()), 0);
    KEXPECT_EQ(c.request(RTM_DELRULE, 0, suppress.data(), suppress.len()), 0);
    KEXPECT_EQ(c.request(RTM_DELRULE, 0, to300.data(), to300.len()), 0);
    KEXPECT_EQ(route_dev(in_p), d.a.dev);
    KEXPECT_EQ(del(c, route_msg(p, 48, 0, nullptr, RTN_THROW, 300)), 0);
}

namespace {

// A global address on dev, usable at once.
int add_addr(struct net_device *dev, const struct in6_addr &a)
{
    rtnl_lock();
    int err = inet6_addr_add(dev_net(dev), dev->ifindex, &a, nullptr, 64, IFA6F_NODAD,
                             LIFETIME6_INFINITE, LIFETIME6_INFINITE);
    rtnl_unlock();
    struct inet6_ifaddr *ifp = err ? nullptr : ipv6_get_ifaddr(dev_net(dev), &a, dev, 1);
    if (!ifp)
        return err ? err : -ENOENT;
    spin_lock_bh(&ifp->lock);
    ifp->flags &= ~IFA6F_TENTATIVE;
    spin_unlock_bh(&ifp->lock);
    in6_ifa_put(ifp);
    return 0;
}

void del_addr(struct net_device *dev, const struct in6_addr &a)
{
    rtnl_lock();
    inet6_addr_del(dev_net(dev), dev->ifindex, &a, 64);
    rtnl_unlock();
}

} // namespace

// A rule that finds a source for a flow without one chooses it on the
// route's interface and takes the route only when that source lies in the
// rule's prefix; the route's own preferred source does not decide.
KTEST(ipv6_route, rule_finds_a_source_in_its_prefix)
{
    two_devs d;
    client c;
    KASSERT(d.ok() && c.ok());
    const struct in6_addr x = a6(0x2001, 0xdb8, 0xaa, 0, 1), y = a6(0x2001, 0xdb8, 0xbb, 0, 1);
    KASSERT(add_addr(d.a.dev, x) == 0 && add_addr(d.a.dev, y) == 0);
    // Only table 302 knows the destination; its route prefers y.
    const struct in6_addr p = a6(0x2001, 0xdb8, 0xab);
    message r = route_msg(p, 48, d.a.dev->ifindex, nullptr, RTN_UNICAST, 302);
    r.put(RTA_PREFSRC, &y, 16);
    KEXPECT_EQ(add(c, r), 0);
    struct fib_rule_hdr frh = {};
    frh.family = AF_INET6;
    frh.action = FR_ACT_TO_TBL;
    frh.src_len = 48;
    frh.flags = FIB_RULE_FIND_SADDR;
    message rule(&frh, sizeof(frh));
    const struct in6_addr src_pfx = a6(0x2001, 0xdb8, 0xaa);
    rule.put_u32(FRA_PRIORITY, 99).put_u32(FRA_TABLE, 302).put(FRA_SRC, &src_pfx, 16);
    KEXPECT_EQ(c.request(RTM_NEWRULE, NLM_F_CREATE, rule.data(), rule.len()), 0);

    struct flowi6 fl6 = {};
    fl6.daddr = a6(0x2001, 0xdb8, 0xab, 0, 9);
    struct dst_entry *dst = ip6_route_output(net0(), nullptr, &fl6);
    KEXPECT(!dst->error && dst->dev == d.a.dev, "error %d", dst->error);
    KEXPECT(ipv6_addr_equal(&fl6.saddr, &x), "the chosen source is ..%04x",
            ntohs(fl6.saddr.s6_addr16[2]));
    dst_release(dst);

    KEXPECT_EQ(c.request(RTM_DELRULE, 0, rule.data(), rule.len()), 0);
    KEXPECT_EQ(del(c, route_msg(p, 48, d.a.dev->ifindex, nullptr, RTN_UNICAST, 302)), 0);
    del_addr(d.a.dev, y);
    del_addr(d.a.dev, x);
}

KTEST(ipv6_route, path_mtu)
{
    two_devs d;
    client c;
    KASSERT(d.ok() && c.ok());
    KEXPECT_EQ(add(c, route_msg(a6(0x2001, 0xdb8, 0x500), 64, d.a.dev->ifindex)), 0);
    const struct in6_addr far = a6(0x2001, 0xdb8, 0x500, 0, 9);
    struct dst_entry *dst = output(far);
    KASSERT(dst->error == 0);
    auto *clone = (struct rt6_info *)dst;
    KEXPECT_EQ(dst_mtu(dst), 1500u);

    // The quoted header of a Packet Too Big.
    struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
    KASSERT(skb);
    auto *iph = (struct ipv6hdr *)skb_put(skb, sizeof(struct ipv6hdr));
    memset(iph, 0, sizeof(*iph));
    iph->version = 6;
    iph->daddr = far;

    struct {
        u32 report;
        unsigned int mtu;
        bool allfrag;
    } steps[] = {
        { 1400, 1400, false },
        { 1450, 1400, false },     // above the current MTU: nothing changes
        { 1000, 1280, true },      // below the minimum: 1280, fragment every packet
    };
    unsigned long before = jiffies;
    for (auto &s : steps) {
        ip6_update_pmtu(skb, net0(), htonl(s.report), 0, 0);
        KEXPECT_EQ(dst_mtu(dst), s.mtu, "report %u", s.report);
        KEXPECT_EQ(!!(dst_metric(dst, RTAX_FEATURES) & 0x8), s.allfrag, "report %u", s.report);
    }
    // The MSS to announce follows the path MTU, raised to min_adv_mss.
    KEXPECT_EQ(dst_metric_advmss(dst), 1280u - 60);
    int saved = net0()->ipv6.sysctl.ip6_rt_min_advmss;
    net0()->ipv6.sysctl.ip6_rt_min_advmss = 1300;
    KEXPECT_EQ(dst_metric_advmss(dst), 1300u);
    net0()->ipv6.sysctl.ip6_rt_min_advmss = saved;
    KEXPECT(clone->rt6i_flags & RT6F_MODIFIED);
    KEXPECT(clone->rt6i_flags & RT6F_EXPIRES);
    long left = (long)(dst->expires - before);
    KEXPECT(left >= 600 * HZ && left <= 601 * HZ, "expires in %ld", left);

    // The prefix route itself keeps its MTU: only host routes learn.
    const struct in6_addr near = a6(0x2001, 0xdb8, 0x500, 0, 8);
    struct rt6_info *prefix_rt = rt6_lookup(net0(), &near, nullptr, 0, 0);
    KASSERT(prefix_rt);
    KEXPECT_EQ(prefix_rt->rt6i_dst.plen, 64);
    prefix_rt->dst.ops->update_pmtu(&prefix_rt->dst, nullptr, skb, 1300);
    KEXPECT_EQ(dst_mtu(&prefix_rt->dst), 1500u);
    dst_release(&prefix_rt->dst);
    kfree_skb(skb);
    dst_release(dst);
    KEXPECT_EQ(del(c, route_msg(a6(0x2001, 0xdb8, 0x500), 64, d.a.dev->ifindex)), 0);
}

KTEST(ipv6_route, collection)
{
    two_devs d;
    KASSERT(d.ok());
    struct net *net = net0();
    struct fib6_config cfg = {};
    cfg.fc_table = RT_TABLE_MAIN;
    cfg.fc_ifindex = d.a.dev->ifindex;
    cfg.fc_dst = a6(0x2001, 0xdb8, 0x600);
    cfg.fc_dst_len = 48;
    cfg.fc_flags = RT6F_UP | RT6F_EXPIRES;
    cfg.fc_expires = 100 * 3600;        // clock ticks: an hour
    cfg.fc_nlinfo.nl_net = net;
    KASSERT(ip6_route_add(&cfg) == 0);
    struct fib6_config later = cfg;
    later.fc_dst = a6(0x2001, 0xdb8, 0x601);
    KASSERT(ip6_route_add(&later) == 0);

    // A clone nobody holds, and one still held.
    struct dst_entry *idle = output(a6(0x2001, 0xdb8, 0x601, 0, 1));
    struct dst_entry *held = output(a6(0x2001, 0xdb8, 0x601, 0, 2));
    KASSERT(!idle->error && !held->error);
    dst_release(idle);

    // The first route's time has come; the clone idle for a tick goes.
    struct rt6_info *expiring = rt6_lookup(net, &cfg.fc_dst, nullptr, 0, 0);
    KASSERT(expiring);
    expiring->dst.expires = jiffies - 1;
    dst_release(&expiring->dst);
    collect_idle_clones();
    KEXPECT(route_dev(cfg.fc_dst) == nullptr, "the expired route is gone");
    KEXPECT(route_dev(later.fc_dst) == d.a.dev);
    KEXPECT_EQ(((struct rt6_info *)idle)->rt6i_node, nullptr);
    KEXPECT(((struct rt6_info *)held)->rt6i_node != nullptr);
    KEXPECT(timer_pending(&net->ipv6.ip6_fib_timer), "expiring routes keep the timer");
    dst_release(held);

    // Nothing left to age: the run stops the timer.
    {
        rtnl_lock();
        KEXPECT_EQ(ip6_route_del(&later), 0);
        rtnl_unlock();
    }
    collect_idle_clones();
    KEXPECT(!timer_pending(&net->ipv6.ip6_fib_timer));
}

// Between collections the collection age decays by itself shifted right
// by gc_elasticity; a setting past the word's width leaves it, a negative
// one decays it whole.
KTEST(ipv6_route, collection_age_decays_by_its_elasticity)
{
    struct net *net = net0();
    struct netns_sysctl_ipv6 *s = &net->ipv6.sysctl;
    const struct netns_sysctl_ipv6 saved = *s;
    const int saved_expire = net->ipv6.ip6_rt_gc_expire;
    // No collection runs: the last one was just now and the table is small.
    s->ip6_rt_gc_min_interval = 1000 * HZ;
    s->ip6_rt_max_size = INT_MAX;
    struct {
        int elasticity;
        int after;
    } cases[] = { { 9, 1022 }, { 0, 0 }, { 31, 1024 }, { 32, 1024 }, { 1000, 1024 }, { -1, 0 } };
    for (auto &c : cases) {
        s->ip6_rt_gc_elasticity = c.elasticity;
        net->ipv6.ip6_rt_gc_expire = 1024;
        net->ipv6.ip6_rt_last_gc = jiffies;
        KEXPECT_EQ(net->ipv6.ip6_dst_ops.gc(&net->ipv6.ip6_dst_ops), 0);
        KEXPECT_EQ(net->ipv6.ip6_rt_gc_expire, c.after, "elasticity %d", c.elasticity);
    }
    *s = saved;
    net->ipv6.ip6_rt_gc_expire = saved_expire;
}

namespace {

int count_routes_in_dump(client &c, int want_metric_null, int *nulls, bool (*seen)(const struct in6_addr &, int))
{
    struct rtmsg r = {};
    r.rtm_family = AF_INET6;
    *nulls = 0;
    return c.dump(RTM_GETROUTE, &r, sizeof(r), [&](struct nlmsghdr *nlh) {
        struct nlattr *pr = net_ktest::find_attr(nlh, sizeof(struct rtmsg), RTA_PRIORITY);
        auto *rtm = (struct rtmsg *)nlmsg_data(nlh);
        if (pr && nla_get_u32(pr) == (u32)want_metric_null && rtm->rtm_type == RTN_UNREACHABLE)
            (*nulls)++;
        struct nlattr *dst = net_ktest::find_attr(nlh, sizeof(struct rtmsg), RTA_DST);
        if (dst && nla_len(dst) == 16) {
            struct in6_addr a;
            memcpy(&a, nla_data(dst), 16);
            seen(a, rtm->rtm_dst_len);
        }
    });
}

// Routes 2001:db8:7000+i::/48 for i < count.
struct in6_addr many(int i)
{
    return a6(0x2001, 0xdb8, (u16)(0x7000 + i));
}

int dump_seen[600];

bool note_seen(const struct in6_addr &a, int plen)
{
    int i = (int)ntohs(a.s6_addr16[2]) - 0x7000;
    if (plen == 48 && ntohs(a.s6_addr16[0]) == 0x2001 && i >= 0 && i < 600)
        dump_seen[i]++;
    return true;
}

} // namespace

KTEST(ipv6_route, dump_and_proc_file)
{
    two_devs d;
    client c;
    KASSERT(d.ok() && c.ok());
    const int n = 300;
    for (int i = 0; i < n; i++)
        KASSERT(add(c, route_msg(many(i), 48, d.a.dev->ifindex)) == 0);

    memset(dump_seen, 0, sizeof(dump_seen));
    int nulls;
    int msgs = count_routes_in_dump(c, -1, &nulls, note_seen);
    KEXPECT(msgs >= n + 2, "%d messages", msgs);
    KEXPECT(c.passes > 1, "the dump took %d passes", c.passes);
    // The null route once for each table (main, local and any a case made).
    KEXPECT_EQ(nulls, tables());
    for (int i = 0; i < n; i++)
        KEXPECT_EQ(dump_seen[i], 1, "route %d", i);

    // The file: the null route as the last line of each table root.
    const size_t bufsize = 65536;
    char *buf = (char *)kmalloc(bufsize, GFP_KERNEL);
    char *whole = (char *)kmalloc(bufsize, GFP_KERNEL);
    KASSERT(buf && whole);
    // Small reads resume where the last one stopped: the same text as one
    // large read.
    ssize_t len = read_in_chunks("net/ipv6_route", buf, bufsize, 700);
    ssize_t wlen = read_in_chunks("net/ipv6_route", whole, bufsize, bufsize / 2);
    KASSERT(len > 0, "read %zd", len);
    KEXPECT_EQ(len, wlen);
    KEXPECT(!strcmp(buf, whole), "chunked and whole reads differ");
    int null_lines = 0, ours = 0;
    for (char *line = buf; line && *line;) {
        char *end = strchr(line, '\n');
        if (end)
            *end = 0;
        if (strstr(line, " ffffffff ") && strstr(line, " 00200200 "))
            null_lines++;
        if (!strncmp(line, "20010db87", 9) && strstr(line, d.a.dev->name))
            ours++;
        line = end ? end + 1 : nullptr;
    }
    KEXPECT_EQ(null_lines, tables());
    KEXPECT_EQ(ours, n);
    kfree(buf);
    kfree(whole);

    // A dump suspended between passes while routes land ahead of its
    // position resumes from the root past what it showed: no route that
    // stayed is missed.
    memset(dump_seen, 0, sizeof(dump_seen));
    int added = 0;
    struct rtmsg r = {};
    r.rtm_family = AF_INET6;
    int msgs2 = c.dump(RTM_GETROUTE, &r, sizeof(r), [&](struct nlmsghdr *nlh) {
        struct nlattr *dst = net_ktest::find_attr(nlh, sizeof(struct rtmsg), RTA_DST);
        if (dst && nla_len(dst) == 16) {
            struct in6_addr a;
            memcpy(&a, nla_data(dst), 16);
            note_seen(a, ((struct rtmsg *)nlmsg_data(nlh))->rtm_dst_len);
        }
        if (c.passes == 1 && added < 20) {
            struct fib6_config cfg = {};
            cfg.fc_table = RT_TABLE_MAIN;
            cfg.fc_ifindex = d.a.dev->ifindex;
            cfg.fc_dst = a6(0x2001, 0xdb8, (u16)(0x6000 + added));
            cfg.fc_dst_len = 48;
            cfg.fc_flags = RT6F_UP;
            cfg.fc_nlinfo.nl_net = &init_net;
            rtnl_lock();
            ip6_route_add(&cfg);
            rtnl_unlock();
            added++;
        }
    });
    KEXPECT(msgs2 > n, "%d", msgs2);
    for (int i = 0; i < n; i++)
        KEXPECT(dump_seen[i] >= 1, "route %d missed", i);

    for (int i = 0; i < n; i++)
        KEXPECT_EQ(del(c, route_msg(many(i), 48, d.a.dev->ifindex)), 0);
    for (int i = 0; i < added; i++)
        KEXPECT_EQ(del(c, route_msg(a6(0x2001, 0xdb8, (u16)(0x6000 + i)), 48, d.a.dev->ifindex)), 0);
}

// A dump suspended inside a table while another table joins the same hash
// chain resumes in its own table: each of its routes once, and the null
// route of every table, the new one's too.
KTEST(ipv6_route, dump_resumes_when_a_table_joins_its_chain)
{
    const u32 tx = 0x1207, ty = tx + FIB6_TABLE_HASHSZ;
    KASSERT(!fib6_get_table(net0(), tx) && !fib6_get_table(net0(), ty));
    two_devs d;
    client c;
    KASSERT(d.ok() && c.ok());
    const int n = 150;
    auto mine = [](int i) { return a6(0x2001, 0xdb8, (u16)(0x5000 + i)); };
    for (int i = 0; i < n; i++)
        KASSERT(add(c, route_msg(mine(i), 48, d.a.dev->ifindex, nullptr, RTN_UNICAST, tx)) == 0);

    static int seen[n];
    memset(seen, 0, sizeof(seen));
    int nulls = 0, made_in = -1, last_in = -1;
    struct rtmsg r = {};
    r.rtm_family = AF_INET6;
    int msgs = c.dump(RTM_GETROUTE, &r, sizeof(r), [&](struct nlmsghdr *nlh) {
        auto *rtm = (struct rtmsg *)nlmsg_data(nlh);
        struct nlattr *pr = net_ktest::find_attr(nlh, sizeof(*rtm), RTA_PRIORITY);
        if (pr && nla_get_u32(pr) == ~0U && rtm->rtm_type == RTN_UNREACHABLE)
            nulls++;
        struct nlattr *dst = net_ktest::find_attr(nlh, sizeof(*rtm), RTA_DST);
        if (dst && nla_len(dst) == 16 && rtm->rtm_dst_len == 48) {
            struct in6_addr a;
            memcpy(&a, nla_data(dst), 16);
            int i = (int)ntohs(a.s6_addr16[2]) - 0x5000;
            if (ntohs(a.s6_addr16[0]) == 0x2001 && i >= 0 && i < n) {
                seen[i]++;
                last_in = c.passes;
                if (made_in < 0) {
                    made_in = c.passes;
                    rtnl_lock();
                    fib6_new_table(net0(), ty);
                    rtnl_unlock();
                }
            }
        }
    });
    KEXPECT(msgs > n, "%d messages", msgs);
    KEXPECT(fib6_get_table(net0(), ty));
    // The dump's next part was made already when the table came: a later
    // one still had routes of the table it was in.
    KEXPECT(last_in > made_in + 1, "table made in part %d, its routes up to part %d", made_in,
            last_in);
    int twice = 0, missed = 0;
    for (int i = 0; i < n; i++) {
        twice += seen[i] > 1;
        missed += seen[i] == 0;
    }
    KEXPECT_EQ(twice, 0);
    KEXPECT_EQ(missed, 0);
    KEXPECT_EQ(nulls, tables());

    for (int i = 0; i < n; i++)
        KEXPECT_EQ(del(c, route_msg(mine(i), 48, d.a.dev->ifindex, nullptr, RTN_UNICAST, tx)), 0);
}

namespace {

bool main_changed_under_reader;

// Once a reader of the route file has shown a node of the main table and
// is about to walk on there, the table changes.
void main_changes_under_reader(struct fib6_walker_t *w)
{
    struct fib6_table *tb = net0()->ipv6.fib6_main_tbl;
    if (w->root != &tb->tb6_root || w->state != FWS_C || w->node == w->root) {
        WRITE_ONCE(route6::ipv6_route_node_done_pause.task, current);
        return;
    }
    write_lock_bh(&tb->tb6_lock);
    tb->tb6_root.fn_sernum = fib6_new_sernum();
    write_unlock_bh(&tb->tb6_lock);
    main_changed_under_reader = true;
}

} // namespace

// A reader of /proc/net/ipv6_route whose table changed between two of its
// routes starts that table's walk again past the nodes it showed: the text
// is the same as without the change.
KTEST(ipv6_route, route_file_passes_what_it_showed_after_a_change)
{
    two_devs d;
    client c;
    KASSERT(d.ok() && c.ok());
    const int n = 40;
    for (int i = 0; i < n; i++)
        KASSERT(add(c, route_msg(many(i), 48, d.a.dev->ifindex)) == 0);
    const size_t bufsize = 65536;
    char *buf = (char *)kmalloc(bufsize, GFP_KERNEL);
    char *whole = (char *)kmalloc(bufsize, GFP_KERNEL);
    KASSERT(buf && whole);
    ssize_t wlen = read_in_chunks("net/ipv6_route", whole, bufsize, bufsize / 2);

    main_changed_under_reader = false;
    route6::ipv6_route_node_done_pause.fn = main_changes_under_reader;
    WRITE_ONCE(route6::ipv6_route_node_done_pause.task, current);
    ssize_t len = read_in_chunks("net/ipv6_route", buf, bufsize, bufsize / 2);
    WRITE_ONCE(route6::ipv6_route_node_done_pause.task, nullptr);
    KEXPECT(main_changed_under_reader);
    KEXPECT(wlen > 0 && len == wlen, "%zd bytes, %zd without the change", len, wlen);
    KEXPECT(!strcmp(buf, whole), "the text differs");
    kfree(buf);
    kfree(whole);
    for (int i = 0; i < n; i++)
        KEXPECT_EQ(del(c, route_msg(many(i), 48, d.a.dev->ifindex)), 0);
}

namespace {

struct {
    struct in6_addr x;
    struct task_struct *deleter;
    struct rt6_info *rt;
    atomic_t done;
    bool waited;
    int err;
} under_restart;

int delete_under_restart_fn(void *)
{
    if (under_restart.rt)
        under_restart.err = ip6_del_rt(under_restart.rt);
    atomic_set(&under_restart.done, 1);
    return wait_for_stop();
}

// The reader's walk starts again at the root: the route of the node it
// stands on is deleted, as far as the table lock lets the deletion go.
void delete_under_restart(struct fib6_walker_t *w)
{
    under_restart.rt = w->node->leaf;
    dst_hold(&under_restart.rt->dst);
    wake_up_process(under_restart.deleter);
    locking_ktest::wait_until_blocked_on_or_done(
        under_restart.deleter, &net0()->ipv6.fib6_main_tbl->tb6_lock.lock, &under_restart.done);
    under_restart.waited = !atomic_read(&under_restart.done);
}

bool stands_on_x(const struct fib6_walker_t *w)
{
    const struct fib6_node *fn = w->node;
    return w->root == &net0()->ipv6.fib6_main_tbl->tb6_root && w->state == FWS_C && fn &&
           (fn->fn_flags & FN_HAS_ROUTES) && fn->leaf->rt6i_dst.plen == 48 &&
           ipv6_addr_equal(&fn->leaf->rt6i_dst.addr, &under_restart.x);
}

// The main table changes; the next restart of the walk meets the deletion.
void change_main_before_restart()
{
    struct fib6_table *tb = net0()->ipv6.fib6_main_tbl;
    write_lock_bh(&tb->tb6_lock);
    tb->tb6_root.fn_sernum = fib6_new_sernum();
    write_unlock_bh(&tb->tb6_lock);
    route6::walker_restart_pause.fn = delete_under_restart;
    WRITE_ONCE(route6::walker_restart_pause.task, current);
}

// Once the reader of the file has shown x.
void change_after_x_shown(struct fib6_walker_t *w)
{
    if (stands_on_x(w))
        change_main_before_restart();
    else
        WRITE_ONCE(route6::ipv6_route_node_done_pause.task, current);
}

void start_deleter()
{
    under_restart.rt = nullptr;
    under_restart.waited = false;
    under_restart.err = 0;
    atomic_set(&under_restart.done, 0);
    under_restart.deleter =
        locking_ktest::make_fifo_thread(delete_under_restart_fn, nullptr, 10, "ktest-r6del");
}

} // namespace

// A walk that starts again at the root after its table changed, in the
// file and in the dump, while the node it stands on is deleted: the
// deletion waits for the restart, and every route is shown once. The node,
// x, is a left child whose parent holds a route: a walker moved off it
// lands on the parent past its left side.
KTEST(ipv6_route, walk_restart_races_a_deletion)
{
    two_devs d;
    client c;
    KASSERT(d.ok() && c.ok());
    const int ifa = d.a.dev->ifindex;
    under_restart.x = a6(0x2001, 0xdb8, 0x7000);
    const struct {
        struct in6_addr dst;
        int plen;
    } routes[] = { { a6(0x2001, 0xdb8, 0x6000), 48 }, { under_restart.x, 48 },
                   { a6(0x2001, 0xdb8, 0x7080), 48 }, { under_restart.x, 40 } };
    for (const auto &r : routes)
        KASSERT(add(c, route_msg(r.dst, r.plen, ifa)) == 0);
    auto finish_deleter = [&](const char *what) {
        bool restarted = !READ_ONCE(route6::walker_restart_pause.task) && under_restart.rt;
        WRITE_ONCE(route6::walker_restart_pause.task, nullptr);
        if (!restarted)
            wake_up_process(under_restart.deleter);
        KEXPECT(restarted, "%s", what);
        KEXPECT(under_restart.waited, "%s: the deletion went through the restart", what);
        KEXPECT(yield_until(&under_restart.done, 1), "%s", what);
        kthread_stop(under_restart.deleter);
        KEXPECT_EQ(under_restart.err, 0, "%s", what);
    };

    // The file, with x shown when the table changes.
    const size_t bufsize = 65536;
    char *buf = (char *)kmalloc(bufsize, GFP_KERNEL);
    char *whole = (char *)kmalloc(bufsize, GFP_KERNEL);
    KASSERT(buf && whole);
    ssize_t wlen = read_in_chunks("net/ipv6_route", whole, bufsize, bufsize / 2);
    start_deleter();
    KASSERT(!IS_ERR(under_restart.deleter));
    route6::ipv6_route_node_done_pause.fn = change_after_x_shown;
    WRITE_ONCE(route6::ipv6_route_node_done_pause.task, current);
    ssize_t len = read_in_chunks("net/ipv6_route", buf, bufsize, bufsize / 2);
    WRITE_ONCE(route6::ipv6_route_node_done_pause.task, nullptr);
    finish_deleter("file");
    KEXPECT(wlen > 0 && len == wlen, "%zd bytes, %zd without the deletion", len, wlen);
    KEXPECT(!strcmp(buf, whole), "the text differs");
    kfree(buf);
    kfree(whole);

    // The dump, one of these routes a part: the table changes after the
    // part that stopped at x.
    KASSERT(add(c, route_msg(under_restart.x, 48, ifa)) == 0);
    int msg_len = 0;
    struct rtmsg r = rtm6(0);
    c.dump(RTM_GETROUTE, &r, sizeof(r), [&](struct nlmsghdr *m) {
        struct nlattr *dst = net_ktest::find_attr(m, sizeof(r), RTA_DST);
        if (dst && !memcmp(nla_data(dst), &routes[0].dst, 16))
            msg_len = (int)m->nlmsg_len;
    });
    struct sk_buff *req = alloc_skb(64, GFP_KERNEL);
    KASSERT(req && msg_len > 0);
    struct nlmsghdr *nlh = nlmsg_put(req, 0, 1, RTM_GETROUTE, sizeof(r), NLM_F_DUMP);
    memcpy(nlmsg_data(nlh), &r, sizeof(r));
    struct netlink_callback cb = {};
    cb.skb = req;
    cb.nlh = nlh;
    int seen[ARRAY_SIZE(routes)] = {};
    start_deleter();
    KASSERT(!IS_ERR(under_restart.deleter));
    int res = 1;
    bool armed = false;
    for (int part = 0; res > 0 && part < 100; part++) {
        struct sk_buff *out = alloc_skb(4 * (unsigned int)msg_len, GFP_KERNEL);
        KASSERT(out);
        skb_reserve(out, skb_tailroom(out) - (2 * msg_len - 1));
        out->sk = net0()->rtnl;
        res = inet6_dump_fib(out, &cb);
        int rem = (int)out->len;
        for (struct nlmsghdr *m = (struct nlmsghdr *)out->data; nlmsg_ok(m, rem);
             m = nlmsg_next(m, &rem)) {
            struct nlattr *dst = net_ktest::find_attr(m, sizeof(r), RTA_DST);
            int plen = ((struct rtmsg *)nlmsg_data(m))->rtm_dst_len;
            for (size_t i = 0; dst && i < ARRAY_SIZE(routes); i++)
                seen[i] += plen == routes[i].plen && !memcmp(nla_data(dst), &routes[i].dst, 16);
        }
        kfree_skb(out);
        auto *w = (struct fib6_walker_t *)cb.args[2];
        if (!armed && res > 0 && cb.args[4] && stands_on_x(w)) {
            change_main_before_restart();
            armed = true;
        }
    }
    if (res > 0)
        cb.done(&cb);
    kfree_skb(req);
    finish_deleter("dump");
    KEXPECT_EQ(res, 0);
    for (size_t i = 0; i < ARRAY_SIZE(routes); i++)
        KEXPECT_EQ(seen[i], 1, "route %zu", i);

    for (size_t i = 0; i < ARRAY_SIZE(routes); i++)
        if (i != 1)
            KEXPECT_EQ(del(c, route_msg(routes[i].dst, routes[i].plen, ifa)), 0);
}

// Lookups from every CPU while one CPU adds and deletes routes under them:
// each answer is one of the routes that exist at some time, references
// balance, and the counters return to where they were.
KTEST(ipv6_route, lookups_race_changes)
{
    two_devs d;
    KASSERT(d.ok());
    struct net *net = net0();
    struct fib6_config wide = {};
    wide.fc_table = RT_TABLE_MAIN;
    wide.fc_ifindex = d.b.dev->ifindex;
    wide.fc_dst = a6(0x2001, 0xdb8);
    wide.fc_dst_len = 32;
    wide.fc_flags = RT6F_UP;
    wide.fc_nlinfo.nl_net = net;
    KASSERT(ip6_route_add(&wide) == 0);
    collect_idle_clones();
    u32 base = entries();
    atomic_t bad = ATOMIC_INIT(0), progress = ATOMIC_INIT(0);
    struct net_device *da = d.a.dev, *db = d.b.dev;

    bool ok = net_ktest::on_every_cpu([&](int cpu) {
        for (int round = 0; round < 300; round++) {
            atomic_inc(&progress);
            if (cpu == 0) {
                struct fib6_config cfg = wide;
                cfg.fc_ifindex = da->ifindex;
                cfg.fc_dst = a6(0x2001, 0xdb8, (u16)(round % 16));
                cfg.fc_dst_len = 48;
                int err = ip6_route_add(&cfg);
                if (err && err != -EEXIST)
                    atomic_inc(&bad);
                if (round % 3 == 2) {
                    struct fib6_config gone = cfg;
                    gone.fc_dst = a6(0x2001, 0xdb8, (u16)((round - 2) % 16));
                    ip6_route_del(&gone);
                }
                continue;
            }
            struct in6_addr q = a6(0x2001, 0xdb8, (u16)(round % 16), 0, (u16)cpu);
            struct dst_entry *dst = output(q);
            if (dst->error || (dst->dev != da && dst->dev != db))
                atomic_inc(&bad);
            dst_release(dst);
            struct rt6_info *rt = rt6_lookup(net, &q, nullptr, 0, 0);
            if (!rt || (rt->dst.dev != da && rt->dst.dev != db))
                atomic_inc(&bad);
            if (rt)
                dst_release(&rt->dst);
        }
    }, &progress);
    KEXPECT(ok);
    KEXPECT_EQ(atomic_read(&bad), 0);
    for (int i = 0; i < 16; i++) {
        struct fib6_config cfg = wide;
        cfg.fc_ifindex = da->ifindex;
        cfg.fc_dst = a6(0x2001, 0xdb8, (u16)i);
        cfg.fc_dst_len = 48;
        ip6_route_del(&cfg);
    }
    // Clones made by the lookups go once collected; the prefix routes are gone.
    collect_idle_clones();
    KEXPECT_EQ(entries(), base);
    KEXPECT_EQ(ip6_route_del(&wide), 0);
}

// The route ioctls: a request copied from the caller builds the route in
// the main table; other commands and unreadable requests are refused.
KTEST(ipv6_route, ioctl_requests)
{
    two_devs d;
    KASSERT(d.ok());
    struct in6_rtmsg rq = {};
    rq.rtmsg_dst = a6(0x2001, 0xdb8, 0x800);
    rq.rtmsg_dst_len = 48;
    rq.rtmsg_ifindex = d.a.dev->ifindex;
    rq.rtmsg_metric = 5;
    rq.rtmsg_flags = RT6F_UP;
    const struct in6_addr inside = a6(0x2001, 0xdb8, 0x800, 0, 1);
    u32 base = entries();
    {
        ktest_fs::kernel_ds ds;
        KEXPECT_EQ(ipv6_route_ioctl(net0(), SIOCADDRT, as_user_ptr((void *)&rq)), 0);
        KEXPECT_EQ(route_dev(inside), d.a.dev);
        KEXPECT_EQ(ipv6_route_ioctl(net0(), SIOCADDRT, as_user_ptr((void *)&rq)), -EEXIST);
        KEXPECT_EQ(ipv6_route_ioctl(net0(), 0x8910, as_user_ptr((void *)&rq)), -EINVAL);
        KEXPECT_EQ(ipv6_route_ioctl(net0(), SIOCDELRT, as_user_ptr((void *)&rq)), 0);
        KEXPECT_EQ(ipv6_route_ioctl(net0(), SIOCDELRT, as_user_ptr((void *)&rq)), -ESRCH);
    }
    KEXPECT_EQ(ipv6_route_ioctl(net0(), SIOCADDRT, user_ptr<void>(16)), -EFAULT);
    KEXPECT_EQ(route_dev(inside), nullptr);
    KEXPECT_EQ(entries(), base);
}

namespace {

// Writes text to a file of the initial namespace's /proc: the count or an error.
ssize_t write_under_proc(const char *name, const char *text)
{
    struct vfsmount *mnt = init_pid_ns.proc_mnt;
    struct file *f = file_open_root(mnt->mnt_root, mnt, name, O_WRONLY);
    if (IS_ERR(f))
        return PTR_ERR(f);
    loff_t pos = 0;
    ssize_t r = __kernel_write(f, text, strlen(text), &pos);
    __fput_sync(f);
    return r;
}

} // namespace

// The route settings in jiffies show as seconds or milliseconds; a write to
// flush runs a collection, forced when the setting held a positive delay;
// /proc/net/rt6_stats counts the routes in the trees.
KTEST(ipv6_route, settings_flush_and_counters)
{
    struct net *net = net0();
    char buf[128];
    struct {
        const char *name;
        const char *text;
    } shown[] = {
        { "sys/net/ipv6/route/gc_interval", "30\n" },
        { "sys/net/ipv6/route/gc_min_interval_ms", "500\n" },
        { "sys/net/ipv6/route/mtu_expires", "600\n" },
        { "sys/net/ipv6/route/min_adv_mss", "1220\n" },
        { "sys/net/ipv6/route/max_size", "4096\n" },
    };
    for (auto &s : shown) {
        KEXPECT(read_in_chunks(s.name, buf, sizeof(buf), 64) > 0, "%s", s.name);
        KEXPECT(!strcmp(buf, s.text), "%s: %s", s.name, buf);
    }
    KEXPECT(read_in_chunks("sys/net/ipv6/route/flush", buf, sizeof(buf), 64) < 0);

    struct {
        const char *write;
        int delay_after;
    } flushes[] = { { "5", 5 }, { "0", 0 } };
    for (auto &f : flushes) {
        net->ipv6.ip6_rt_last_gc = jiffies - 1000;
        unsigned long before = jiffies;
        KEXPECT_EQ(write_under_proc("sys/net/ipv6/route/flush", f.write), (ssize_t)strlen(f.write));
        KEXPECT(time_after_eq(net->ipv6.ip6_rt_last_gc, before), "flush %s ran no collection", f.write);
        KEXPECT_EQ(net->ipv6.sysctl.flush_delay, f.delay_after);
    }

    KEXPECT(read_in_chunks("net/rt6_stats", buf, sizeof(buf), 64) > 0);
    unsigned int v[7] = {};
    KEXPECT_EQ(sscanf(buf, "%x %x %x %x %x %x %x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6]), 7);
    KEXPECT_EQ(v[3], net->ipv6.rt6_stats->fib_rt_entries);
    KEXPECT_EQ(v[1], net->ipv6.rt6_stats->fib_route_nodes);
}

// Equal-cost next hops of one request form a ring; flows that differ only
// in their ports spread over both; a failing hop undoes the whole request.
KTEST(ipv6_route, multipath_spreads_flows)
{
    two_devs d;
    client c;
    KASSERT(d.ok() && c.ok());
    const struct in6_addr dst = a6(0x2001, 0xdb8, 0x900);
    struct rtmsg r = rtm6(48);
    char hops[64] = {};
    int len = 0;
    struct net_device *devs[] = { d.a.dev, d.b.dev };
    for (struct net_device *dev : devs) {
        auto *h = (struct rtnexthop *)(hops + len);
        h->rtnh_len = sizeof(*h) + NLA_HDRLEN + 16;
        h->rtnh_ifindex = dev->ifindex;
        auto *g = (struct nlattr *)(h + 1);
        g->nla_type = RTA_GATEWAY;
        g->nla_len = NLA_HDRLEN + 16;
        memcpy(g + 1, &ll_gw, 16);
        len += RTNH_ALIGN(h->rtnh_len);
    }
    message m(&r, sizeof(r));
    m.put(RTA_DST, &dst, 16).put(RTA_MULTIPATH, hops, len);
    u32 base = entries();
    KASSERT(add(c, m) == 0);
    KEXPECT_EQ(entries(), base + 2);

    int on[2] = {};
    for (u16 port = 1; port <= 64; port++) {
        struct flowi6 fl6 = {};
        fl6.daddr = a6(0x2001, 0xdb8, 0x900, 0, 1);
        fl6.flowi6_proto = IPPROTO_UDP;
        fl6.uli.ports.sport = htons(port);
        fl6.uli.ports.dport = htons(53);
        struct dst_entry *dst_e = ip6_route_lookup(net0(), &fl6, 0);
        auto *rt = (struct rt6_info *)dst_e;
        KEXPECT_EQ(rt->rt6i_nsiblings, 1u);
        on[dst_e->dev == d.b.dev]++;
        dst_release(dst_e);
    }
    KEXPECT(on[0] > 0 && on[1] > 0, "flows on a: %d, on b: %d", on[0], on[1]);

    // The same request again fails on its first hop and takes nothing away
    // that was there before it.
    KEXPECT_EQ(add(c, m), -EEXIST);
    KEXPECT_EQ(entries(), base + 2);
    KEXPECT_EQ(del(c, m), 0);
    KEXPECT_EQ(entries(), base);
}

// Route Information options from a router: malformed ones refused, a
// route made, refreshed and removed by a lifetime of 0.
KTEST(ipv6_route, route_information_options)
{
    two_devs d;
    KASSERT(d.ok());
    const struct in6_addr router = ll_gw;
    auto option = [](u8 length, u8 plen, u8 pref, u32 lifetime, const struct in6_addr &prefix, u8 *o) {
        memset(o, 0, 24);
        o[0] = 24;
        o[1] = length;
        o[2] = plen;
        o[3] = (u8)(pref << 3);
        __be32 lt = htonl(lifetime);
        memcpy(o + 4, &lt, 4);
        memcpy(o + 8, &prefix, 16);
    };
    const struct in6_addr p = a6(0x2001, 0xdb8, 0xa00);
    u8 o[24];
    struct {
        u8 length, plen, pref;
        int len;
        const char *what;
    } bad[] = {
        { 1, 48, 0, 4, "shorter than its fixed part" },
        { 4, 48, 0, 24, "length above 3" },
        { 1, 65, 0, 24, "a /65 in one unit" },
        { 0, 48, 0, 24, "a prefix without room" },
        { 2, 48, 2, 24, "the invalid preference" },
        { 3, 129, 0, 24, "a prefix past 128" },
        { 3, 48, 0, 16, "a length past the option" },
    };
    for (auto &b : bad) {
        option(b.length, b.plen, b.pref, 600, p, o);
        KEXPECT_EQ(rt6_route_rcv(d.a.dev, o, b.len, &router), -EINVAL, "%s", b.what);
    }
    u32 base = entries();
    option(2, 48, 1, 600, p, o);
    KEXPECT_EQ(rt6_route_rcv(d.a.dev, o, 24, &router), 0);
    KEXPECT_EQ(entries(), base + 1);
    struct rt6_info *rt = rt6_lookup(net0(), &p, nullptr, 0, 0);
    KASSERT(rt);
    KEXPECT_EQ(rt->rt6i_flags & (RT6F_ROUTEINFO | RT6F_GATEWAY | RT6F_EXPIRES),
               (u32)(RT6F_ROUTEINFO | RT6F_GATEWAY | RT6F_EXPIRES));
    KEXPECT_EQ((rt->rt6i_flags & RT6F_PREF_MASK) >> RT6F_PREF_SHIFT, 1u);
    dst_release(&rt->dst);
    // The same option again refreshes rather than adds.
    KEXPECT_EQ(rt6_route_rcv(d.a.dev, o, 24, &router), 0);
    KEXPECT_EQ(entries(), base + 1);
    option(2, 48, 1, 0, p, o);
    KEXPECT_EQ(rt6_route_rcv(d.a.dev, o, 24, &router), 0);
    KEXPECT_EQ(entries(), base);
}

// A namespace has tables, rules and error routes of its own; its routes
// stay inside it and go with it.
KTEST(ipv6_route, namespaces_keep_their_own_tables)
{
    struct net *net = copy_net_ns(CLONE_NEWNET, &init_user_ns, &init_net);
    KASSERT(!IS_ERR(net));
    KEXPECT(fib6_get_table(net, RT_TABLE_MAIN) != fib6_get_table(&init_net, RT_TABLE_MAIN));
    KEXPECT(net->ipv6.ip6_null_entry != init_net.ipv6.ip6_null_entry);
    KEXPECT_EQ(net->ipv6.ip6_null_entry->dst.dev, net->loopback_dev);

    struct fib6_config cfg = {};
    cfg.fc_table = RT_TABLE_MAIN;
    cfg.fc_dst = a6(0x2001, 0xdb8, 0xb00);
    cfg.fc_dst_len = 48;
    cfg.fc_type = RTN_PROHIBIT;
    cfg.fc_flags = RT6F_UP | RT6F_REJECT;
    cfg.fc_nlinfo.nl_net = net;
    KEXPECT_EQ(ip6_route_add(&cfg), 0);
    struct flowi6 fl6 = {};
    fl6.daddr = a6(0x2001, 0xdb8, 0xb00, 0, 1);
    struct dst_entry *dst = ip6_route_output(net, nullptr, &fl6);
    KEXPECT_EQ(dst->error, -EACCES);
    KEXPECT_EQ(dst->dev, net->loopback_dev);
    dst_release(dst);
    dst = output(a6(0x2001, 0xdb8, 0xb00, 0, 1));
    KEXPECT_EQ(dst->error, -ENETUNREACH, "the initial namespace has no such route");
    dst_release(dst);

    // The namespace's end removes its routes and tables without waiting on
    // any reference.
    put_net(net);
    flush_workqueue(netns_wq);
}

// The error routes hold their loopback device's IPv6 state, let it go with
// the state (here: an MTU too small for IPv6), take the new one, and leave
// nothing behind with their namespace.
KTEST(ipv6_route, error_routes_hold_the_loopback_state)
{
    struct net *net = copy_net_ns(CLONE_NEWNET, &init_user_ns, &init_net);
    KASSERT(!IS_ERR(net));
    struct net_device *lo = net->loopback_dev;
    struct rt6_info *routes[] = { net->ipv6.ip6_null_entry, net->ipv6.ip6_prohibit_entry,
                                  net->ipv6.ip6_blk_hole_entry };
    struct inet6_dev *idev = in6_dev_get(lo);
    KASSERT(idev);
    for (struct rt6_info *rt : routes)
        KEXPECT_EQ(rt->rt6i_idev, idev);
    KEXPECT(init_net.ipv6.ip6_null_entry->rt6i_idev == __in6_dev_get(init_net.loopback_dev) &&
                init_net.ipv6.ip6_null_entry->rt6i_idev,
            "the initial namespace's loopback state too");

    int mtu = (int)lo->mtu;
    rtnl_lock();
    KEXPECT_EQ(dev_set_mtu(lo, IPV6_MIN_MTU - 1), 0);
    KEXPECT(!__in6_dev_get(lo));
    KEXPECT(idev->dead);
    int left = atomic_read(&idev->refcnt);
    for (struct rt6_info *rt : routes)
        KEXPECT(!rt->rt6i_idev);
    KEXPECT_EQ(dev_set_mtu(lo, mtu), 0);
    struct inet6_dev *again = __in6_dev_get(lo);
    KEXPECT(again && again != idev);
    for (struct rt6_info *rt : routes)
        KEXPECT_EQ(rt->rt6i_idev, again);
    rtnl_unlock();
    // A leaked reference would hold the loopback device, and the namespace's
    // end would wait for it forever: the case stops here instead.
    KASSERT(left == 1, "only the test's own reference is left, not %d", left);
    in6_dev_put(idev);

    put_net(net);
    flush_workqueue(netns_wq);
}

// Default routers from advertisements: the preference outweighs the match
// of the interface asked for, unless the interface is required.
KTEST(ipv6_route, router_preference_outweighs_interface)
{
    two_devs d;
    KASSERT(d.ok());
    struct in6_addr gw_a = ll_gw, gw_b = ll_gw;
    gw_b.s6_addr[15] = 2;
    struct rt6_info *high = rt6_add_dflt_router(&gw_a, d.a.dev, ICMPV6_ROUTER_PREF_HIGH);
    struct rt6_info *medium = rt6_add_dflt_router(&gw_b, d.b.dev, ICMPV6_ROUTER_PREF_MEDIUM);
    KASSERT(high && medium);
    // The caller of an advertisement sets the real lifetime.
    rt6_set_expires(high, jiffies + 600 * HZ);
    rt6_set_expires(medium, jiffies + 600 * HZ);
    struct rt6_info *found = rt6_get_dflt_router(&gw_a, d.a.dev);
    KEXPECT_EQ(found, high);
    if (found)
        dst_release(&found->dst);

    struct {
        int oif;
        u16 host;
        bool strict;
        struct net_device *want;
    } cases[] = {
        { 0, 1, false, d.a.dev },
        { d.b.dev->ifindex, 2, false, d.a.dev },   // medium's interface asked for
        { d.b.dev->ifindex, 3, true, d.b.dev },    // ... and required
    };
    for (auto &k : cases) {
        // A destination per case: each lookup leaves a clone for its own.
        struct flowi6 fl6 = {};
        fl6.daddr = a6(0x2001, 0xdb8, 0xc00, 0, k.host);
        fl6.flowi6_oif = k.oif;
        struct dst_entry *dst = k.strict ? fib6_rule_lookup(net0(), &fl6, LOOKUP6_IFACE, ip6_pol_route_output)
                                         : ip6_route_output(net0(), nullptr, &fl6);
        KEXPECT_EQ(dst->error, 0, "oif %d", k.oif);
        KEXPECT_EQ(dst->dev, k.want, "oif %d strict %d", k.oif, k.strict);
        dst_release(dst);
    }
    dst_release(&high->dst);
    dst_release(&medium->dst);
    rt6_purge_dflt_routers(net0());
    KEXPECT(!rt6_get_dflt_router(&gw_a, d.a.dev));
    KEXPECT(!rt6_get_dflt_router(&gw_b, d.b.dev));
}

// Host routes learn metrics in the peer record of their destination. CPUs
// that write a fresh route's metrics at once bind it to that record once:
// the route holds one reference to it, whoever won.
KTEST(ipv6_route, peer_binding_races_keep_one_reference)
{
    if (num_online_cpus() < 2)
        return;
    net_ktest::test_netdev dev("r6p%d");
    KASSERT(dev.dev);
    constexpr int ROUNDS = 200;
    auto **routes = (struct rt6_info **)kcalloc(ROUNDS, sizeof(struct rt6_info *), GFP_KERNEL);
    KASSERT(routes);
    for (int i = 0; i < ROUNDS; i++) {
        routes[i] = ip6_dst_alloc(net0(), dev.dev, DST_HOST, nullptr);
        KASSERT(routes[i]);
        routes[i]->rt6i_dst.addr = a6(0x2001, 0xdb8, 0x7e57, 0, (u16)(i + 1));
        routes[i]->rt6i_dst.plen = 128;
    }
    atomic_t round = ATOMIC_INIT(0), arrived = ATOMIC_INIT(0), progress = ATOMIC_INIT(0);
    int ncpu = (int)num_online_cpus();
    bool ok = net_ktest::on_every_cpu([&](int) {
        for (int i = 0; i < ROUNDS; i++) {
            // All CPUs start each round together.
            atomic_inc(&arrived);
            while (atomic_read(&arrived) < (i + 1) * ncpu)
                cpu_relax();
            if (!dst_metrics_write_ptr(&routes[i]->dst))
                atomic_inc(&round);
            atomic_inc(&progress);
        }
    }, &progress);
    KEXPECT(ok);
    KEXPECT_EQ(atomic_read(&round), 0, "rounds without writable metrics");
    int leaked = 0;
    for (int i = 0; i < ROUNDS; i++) {
        struct inet_peer *peer = rt6_peer_ptr(routes[i]);
        KEXPECT(peer, "route %d", i);
        if (peer && atomic_read(&peer->refcnt) != 1)
            leaked++;
        dst_free(&routes[i]->dst);
    }
    kfree(routes);
    KEXPECT_EQ(leaked, 0, "of %d racing bindings", ROUNDS);
}
