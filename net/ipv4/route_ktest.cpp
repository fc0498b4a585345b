// Route entries: output lookups (the loopback shortcut, per-CPU cached
// entries and the generation that retires them, refused keys), input
// decisions on martians, broadcasts and unroutable packets with their
// counters, the route cache file, and the per-class traffic of realms.
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/route.h>
#include <tovra/rtnetlink.h>
#include <tovra/inetdevice.h>
#include <tovra/ip.h>
#include <tovra/preempt.h>
#include <tovra/net.h>
#include <tovra/sock.h>
#include <tovra/inet_sock.h>
#include <tovra/cpumask.h>
#include <uapi/tovra/if_ether.h>
#include "../core/net_ktest.h"
#include "ipv4_ktest.h"
#include "route_internal.h"
#include "route_ktest.h"

namespace {

using ipv4_ktest::ip4;

struct rtable *output(__be32 daddr, __be32 saddr = 0, int oif = 0, u8 flags = 0)
{
    struct flowi4 fl4 = {};
    fl4.daddr = daddr;
    fl4.saddr = saddr;
    fl4.flowi4_oif = oif;
    fl4.flowi4_flags = flags;
    return __ip_route_output_key(&init_net, &fl4);
}

// One counter of the lookup statistics summed over the CPUs.
unsigned int stat_sum(unsigned int rt_cache_stat::*field)
{
    unsigned int sum = 0;
    int cpu;
    for_each_possible_cpu(cpu)
        sum += per_cpu_ptr(&route::rt_cache_stat, cpu)->*field;
    return sum;
}

// An IPv4 header from saddr to daddr received on dev; the packet's route
// is set by the lookup under test.
struct sk_buff *received(struct net_device *dev, __be32 saddr, __be32 daddr)
{
    struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb_reserve(skb, 16);
    skb_reset_network_header(skb);
    auto *iph = (struct iphdr *)skb_put(skb, sizeof(struct iphdr));
    memset(iph, 0, sizeof(*iph));
    iph->version = 4;
    iph->ihl = 5;
    iph->ttl = 64;
    iph->protocol = 253;
    iph->saddr = saddr;
    iph->daddr = daddr;
    skb->dev = dev;
    skb->protocol = htons(ETH_P_IP);
    return skb;
}

// The loopback device up for a case, with its 127.0.0.1 and that address's
// local route (the boot may not have brought it up); down again after it
// when it was down, for the cases that follow.
struct loopback_up {
    bool was_down = false;
    bool ok = false;
    loopback_up()
    {
        struct net_device *lo = init_net.loopback_dev;
        rtnl_lock();
        was_down = !(lo->flags & IFF_UP);
        int err = was_down ? dev_open(lo) : 0;
        rtnl_unlock();
        ok = !err && __ip_dev_find(&init_net, ip4(127, 0, 0, 1), false) == lo;
    }
    ~loopback_up()
    {
        if (!was_down)
            return;
        rtnl_lock();
        dev_close(init_net.loopback_dev);
        rtnl_unlock();
    }
};

} // namespace

KTEST(route, output_entries_are_cached_per_cpu_until_the_generation_moves)
{
    loopback_up lo;
    KASSERT(lo.ok);
    // No destination and no source: 127.0.0.1 to itself through loopback.
    struct flowi4 fl4 = {};
    struct rtable *rt = __ip_route_output_key(&init_net, &fl4);
    KASSERT(!IS_ERR(rt), "%ld", PTR_ERR(rt));
    KEXPECT(rt->dst.dev == init_net.loopback_dev);
    KEXPECT(fl4.daddr == htonl(INADDR_LOOPBACK) && fl4.saddr == htonl(INADDR_LOOPBACK));
    KEXPECT(rt->rt_flags & ROUTE_F_LOCAL);
    ip_rt_put(rt);

    // Through the local table's route of lo's address: one CPU, one entry.
    migrate_disable();
    struct rtable *a = output(ip4(127, 0, 0, 1));
    struct rtable *b = output(ip4(127, 0, 0, 1));
    migrate_enable();
    KASSERT(!IS_ERR(a) && !IS_ERR(b));
    KEXPECT(a == b);
    KEXPECT_EQ((int)a->rt_type, RTN_LOCAL);
    KEXPECT(a->dst.ops->check(&a->dst, 0) == &a->dst);

    // A flush retires it: the next lookup builds another.
    rt_cache_flush(&init_net);
    KEXPECT(!a->dst.ops->check(&a->dst, 0));
    migrate_disable();
    struct rtable *c = output(ip4(127, 0, 0, 1));
    migrate_enable();
    KASSERT(!IS_ERR(c));
    KEXPECT(c != a);
    KEXPECT(c->dst.ops->check(&c->dst, 0) == &c->dst);
    ip_rt_put(a);
    ip_rt_put(b);
    ip_rt_put(c);
}

KTEST(route, output_keys_are_refused)
{
    loopback_up lo;
    KASSERT(lo.ok);
    struct {
        const char *what;
        __be32 daddr, saddr;
        int oif;
        u8 flags;
        long err;
    } cases[] = {
        { "source not local", ip4(127, 0, 0, 1), ip4(10, 77, 0, 1), 0, 0, -EINVAL },
        { "multicast source", ip4(127, 0, 0, 1), ip4(224, 0, 0, 5), 0, 0, -EINVAL },
        { "broadcast source", ip4(127, 0, 0, 1), ip4(255, 255, 255, 255), 0, 0, -EINVAL },
        { "zero-network source", ip4(127, 0, 0, 1), ip4(0, 1, 2, 3), 0, 0, -EINVAL },
        { "unknown interface", ip4(10, 77, 0, 1), 0, 0x7fff0000, 0, -ENODEV },
        { "no route", ip4(198, 18, 0, 1), 0, 0, 0, -ENETUNREACH },
        { "any source allowed", ip4(127, 0, 0, 1), ip4(10, 77, 0, 1), 0, FLOWI_FLAG_ANYSRC, 0 },
    };
    for (auto &k : cases) {
        struct rtable *rt = output(k.daddr, k.saddr, k.oif, k.flags);
        long err = IS_ERR(rt) ? PTR_ERR(rt) : 0;
        KEXPECT_EQ(err, k.err, "%s", k.what);
        if (!IS_ERR(rt))
            ip_rt_put(rt);
    }
}

KTEST(route, input_decisions_and_their_counters)
{
    net_ktest::test_netdev t("ktrt%d");
    KASSERT(t.dev);
    struct {
        const char *what;
        __be32 saddr, daddr;
        int err;
        unsigned int rt_cache_stat::*counter;
        unsigned int flags;      // of the route attached, when err is 0
    } cases[] = {
        { "loopback destination", ip4(10, 1, 1, 1), ip4(127, 0, 0, 1), -EINVAL,
          &rt_cache_stat::in_martian_dst, 0 },
        { "zero-network destination", ip4(10, 1, 1, 1), ip4(0, 0, 0, 7), -EINVAL,
          &rt_cache_stat::in_martian_dst, 0 },
        { "multicast source", ip4(224, 1, 1, 1), ip4(10, 1, 1, 2), -EINVAL,
          &rt_cache_stat::in_martian_src, 0 },
        { "loopback source", ip4(127, 0, 0, 9), ip4(10, 1, 1, 2), -EINVAL,
          &rt_cache_stat::in_martian_src, 0 },
        { "broadcast from nowhere", 0, ip4(255, 255, 255, 255), 0, &rt_cache_stat::in_brd,
          ROUTE_F_BROADCAST | ROUTE_F_LOCAL },
        { "not ours, not forwarding", ip4(10, 1, 1, 1), ip4(198, 18, 0, 1), 0,
          &rt_cache_stat::in_no_route, 0 },
    };
    for (auto &k : cases) {
        struct sk_buff *skb = received(t.dev, k.saddr, k.daddr);
        KASSERT(skb);
        unsigned int before = stat_sum(k.counter);
        rcu_read_lock();
        int err = ip_route_input_noref(skb, k.daddr, k.saddr, 0, t.dev);
        struct rtable *rt = skb_rtable(skb);
        bool flags_ok = err || (rt && (rt->rt_flags & k.flags) == k.flags);
        bool unreachable = rt && rt->rt_type == RTN_UNREACHABLE;
        int rt_error = rt ? rt->dst.error : 0;
        skb_dst_drop(skb);
        rcu_read_unlock();
        KEXPECT_EQ(err, k.err, "%s", k.what);
        KEXPECT_EQ(stat_sum(k.counter) - before, 1u, "%s", k.what);
        KEXPECT(flags_ok, "%s", k.what);
        if (k.counter == &rt_cache_stat::in_no_route)
            KEXPECT(unreachable && rt_error == EHOSTUNREACH, "%s: error %d", k.what, rt_error);
        kfree_skb(skb);
    }
}

KTEST(route, route_cache_file_has_only_its_header)
{
    ktest_fs::mounted_fs proc("/ktrt_proc", "proc");
    KASSERT(proc.ok(), "mount: %d", proc.err);
    char buf[256] = {};
    ssize_t n = ktest_fs::path_io("/ktrt_proc/net/rt_cache", O_RDONLY, buf, sizeof(buf) - 1);
    KEXPECT_EQ(n, (ssize_t)128);
    KEXPECT(!strncmp(buf, "Iface\tDestination\tGateway \tFlags", 32), "%.40s", buf);
    KEXPECT(n == 128 && buf[127] == '\n' && buf[126] == ' ');
    memset(buf, 0, sizeof(buf));
    n = ktest_fs::path_io("/ktrt_proc/net/stat/rt_cache", O_RDONLY, buf, sizeof(buf) - 1);
    KEXPECT(n > 0 && !strncmp(buf, "entries  in_hit in_slow_tot", 27), "%zd %.30s", n, buf);
}

namespace {

// /proc/net/rt_acct whole: 0 or the error.
int read_rt_acct(const char *proc, struct ip_rt_acct *acct)
{
    char path[48];
    snprintf(path, sizeof(path), "%s/net/rt_acct", proc);
    ssize_t n = ktest_fs::path_io(path, O_RDONLY, (char *)acct, 256 * sizeof(*acct));
    return n == 256 * (ssize_t)sizeof(*acct) ? 0 : (n < 0 ? (int)n : -EIO);
}

} // namespace

// Packets received from a realm's network count against that realm in
// the per-class traffic file; packets without realms count nowhere.
KTEST(route, realm_traffic_is_counted_by_class)
{
    route_ktest::fixture f;
    KASSERT(f.ok(), "route: %d", f.route_err);
    // Replies to 10.66.0.0/16 go to realm 5; what comes from it is of realm 5.
    KASSERT(f.add_route(ip4(10, 66, 0, 0), 16, ip4(10, 61, 0, 254), 0, NLM_F_CREATE | NLM_F_EXCL,
                        5) == 0);
    ktest_fs::mounted_fs proc("/ktrta_proc", "proc");
    KASSERT(proc.ok(), "mount: %d", proc.err);
    auto *before = (struct ip_rt_acct *)kcalloc(512, sizeof(struct ip_rt_acct), GFP_KERNEL);
    KASSERT(before);
    struct ip_rt_acct *after = before + 256;
    KASSERT(read_rt_acct("/ktrta_proc", before) == 0);
    // The route query names the realm of the route towards it.
    route_ktest::answer q = route_ktest::ask(f.c, { .dst = ip4(10, 66, 1, 1) });
    KEXPECT(q.err == 0 && q.has[RTA_FLOW] && q.val[RTA_FLOW] == 5, "%d %u", q.err,
            q.val[RTA_FLOW]);
    q = route_ktest::ask(f.c, { .dst = ip4(10, 62, 1, 1) });
    KEXPECT(q.err == 0 && !q.has[RTA_FLOW], "%d", q.err);

    const unsigned int len = 20 + 36;
    u8 pkt[len], data[36] = {};
    const int sent = 3;
    for (int i = 0; i < sent; i++) {
        ipv4_ktest::build_ipv4(pkt, ip4(10, 66, 1, 1), ip4(10, 61, 0, 1), 253, data, sizeof(data));
        struct sk_buff *skb = f.d.frame(ipv4_ktest::own_mac, ipv4_ktest::peer_mac, ETH_P_IP,
                                        pkt, len);
        KASSERT(skb);
        f.d.receive(skb);
    }
    // From the link itself: no realm.
    ipv4_ktest::build_ipv4(pkt, ip4(10, 61, 0, 9), ip4(10, 61, 0, 1), 253, data, sizeof(data));
    struct sk_buff *skb = f.d.frame(ipv4_ktest::own_mac, ipv4_ktest::peer_mac, ETH_P_IP, pkt,
                                    len);
    KASSERT(skb);
    f.d.receive(skb);

    KASSERT(read_rt_acct("/ktrta_proc", after) == 0);
    KEXPECT_EQ(after[5].i_packets - before[5].i_packets, (u32)sent);
    KEXPECT_EQ(after[5].i_bytes - before[5].i_bytes, (u32)(sent * len));
    KEXPECT_EQ(after[5].o_packets - before[5].o_packets, 0u);
    // Delivered here, to no realm.
    KEXPECT_EQ(after[0].o_packets - before[0].o_packets, (u32)sent);
    KEXPECT_EQ(after[0].i_packets - before[0].i_packets, 0u);
    kfree(before);
}

// A datagram socket that must stay on the link (SO_DONTROUTE) and connects
// unbound is routed by the link-scope route, as a bound one is, although a
// more specific route through a gateway covers the peer: the lookup that
// chooses its source address leaves the socket's flow key as it was.
KTEST(route, unbound_connect_keeps_the_link_scope)
{
    route_ktest::fixture f;
    KASSERT(f.ok());
    struct rtmsg rtm = {};
    rtm.rtm_family = AF_INET;
    rtm.rtm_dst_len = 8;
    rtm.rtm_table = RT_TABLE_MAIN;
    rtm.rtm_protocol = RTPROT_STATIC;
    rtm.rtm_scope = RT_SCOPE_LINK;
    rtm.rtm_type = RTN_UNICAST;
    net_ktest::message m(&rtm, sizeof(rtm));
    m.put_u32(RTA_DST, ip4(10, 0, 0, 0));
    m.put_u32(RTA_OIF, (u32)f.ifindex());
    KASSERT(f.c.request(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, m.data(), m.len()) == 0);

    const struct {
        const char *what;
        __be32 bind;
    } cases[] = { { "bound", ip4(10, 61, 0, 1) }, { "unbound", 0 } };
    for (const auto &k : cases) {
        struct socket *sock = nullptr;
        KASSERT(sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &sock) == 0);
        sock_set_flag(sock->sk, SOCK_LOCALROUTE);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        if (k.bind) {
            a.sin_addr.s_addr = k.bind;
            KEXPECT_EQ(kernel_bind(sock, (struct sockaddr *)&a, sizeof(a)), 0, "%s", k.what);
        }
        a.sin_addr.s_addr = ip4(10, 62, 1, 1);
        a.sin_port = htons(9);
        KEXPECT_EQ(kernel_connect(sock, (struct sockaddr *)&a, sizeof(a), 0), 0, "%s", k.what);
        struct dst_entry *dst = sk_dst_get(sock->sk);
        KEXPECT(dst, "%s: a cached route", k.what);
        if (dst) {
            const struct rtable *rt = (const struct rtable *)dst;
            KEXPECT_EQ(rt->rt_uses_gateway, 0, "%s: on the link", k.what);
            KEXPECT_EQ(dst->dev, f.d.dev, "%s", k.what);
            dst_release(dst);
        }
        KEXPECT_EQ(inet_sk(sock->sk)->inet_saddr, ip4(10, 61, 0, 1), "%s", k.what);
        sock_release(sock);
    }
}

// A connecting socket whose source address went away takes a new one
// (ip_dynaddr) from a route that still keeps it on the link.
KTEST(route, source_reselection_keeps_the_link_scope)
{
    route_ktest::fixture f;
    KASSERT(f.ok());
    struct rtmsg rtm = {};
    rtm.rtm_family = AF_INET;
    rtm.rtm_dst_len = 8;
    rtm.rtm_table = RT_TABLE_MAIN;
    rtm.rtm_protocol = RTPROT_STATIC;
    rtm.rtm_scope = RT_SCOPE_LINK;
    rtm.rtm_type = RTN_UNICAST;
    net_ktest::message m(&rtm, sizeof(rtm));
    m.put_u32(RTA_DST, ip4(10, 0, 0, 0));
    m.put_u32(RTA_OIF, (u32)f.ifindex());
    KASSERT(f.c.request(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, m.data(), m.len()) == 0);

    // A raw socket stands in for a connecting one: its hash operations
    // take the rehash of a new source without a port.
    struct socket *sock = nullptr;
    KASSERT(sock_create_kern(AF_INET, SOCK_RAW, 253, &sock) == 0);
    struct sock *sk = sock->sk;
    struct inet_sock *inet = inet_sk(sk);
    int saved_dynaddr = sysctl_ip_dynaddr;
    sysctl_ip_dynaddr = 1;
    lock_sock(sk);
    sock_set_flag(sk, SOCK_LOCALROUTE);
    inet->inet_saddr = inet->inet_rcv_saddr = ip4(10, 61, 0, 9);    // not ours
    inet->inet_daddr = ip4(10, 62, 1, 1);
    sk->sk_state = TCP_SYN_SENT;
    int err = inet_sk_rebuild_header(sk);
    sk->sk_state = TCP_CLOSE;
    release_sock(sk);
    sysctl_ip_dynaddr = saved_dynaddr;

    KEXPECT_EQ(err, 0);
    KEXPECT_EQ(inet->inet_saddr, ip4(10, 61, 0, 1));
    struct dst_entry *dst = sk_dst_get(sk);
    KEXPECT(dst);
    if (dst) {
        KEXPECT_EQ(((const struct rtable *)dst)->rt_uses_gateway, 0, "on the link");
        dst_release(dst);
    }
    sock_release(sock);
}
