// IPv6 routes as destination-cache entries: their operations (validation,
// MTU, metrics kept in peer records, destruction, interface loss, collection),
// path MTU and redirect handling, neighbour-discovery routes, blackhole
// copies, the route settings, and the per-namespace and boot set-up.
#define pr_fmt(fmt) "IPv6: " fmt
#include <tovra/net/xfrm_glue.h>
#include <tovra/ip6_route.h>
#include <tovra/ip6_fib.h>
#include <tovra/ipv6.h>
#include <tovra/if_inet6.h>
#include <tovra/inetpeer.h>
#include <tovra/netdevice.h>
#include <tovra/net_namespace.h>
#include <tovra/netevent.h>
#include <tovra/notifier.h>
#include <tovra/rtnetlink.h>
#include <tovra/skbuff.h>
#include <tovra/sock.h>
#include <tovra/slab.h>
#include <tovra/sysctl.h>
#include <tovra/timer.h>
#include <tovra/jiffies.h>
#include <tovra/spinlock.h>
#include <tovra/user_namespace.h>
#include <tovra/net_utils.h>
#include <tovra/printk.h>
#include <tovra/bug.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/init.h>
#include <tovra/icmpv6.h>
#include <tovra/ndisc.h>
#include <uapi/tovra/if.h>
#include <uapi/tovra/if_arp.h>
#include <uapi/tovra/if_ether.h>
#include <uapi/tovra/in.h>
#include "route6_internal.h"

using namespace route6;

namespace route6 {
pause_point_of<struct rt6_info *> dst_check_node_pause;
}

namespace {

constexpr unsigned int IP6_MAX_MTU = 65535 + 40;    // payload limit plus the header
constexpr int RTAX_FEATURE_ALLFRAG6 = 0x8;

struct kmem_cache *ip6_dst_cachep;

} // namespace

extern "C" {

DEFINE_SPINLOCK(icmp6_dst_lock);

struct dst_entry *icmp6_dst_gc_list;

static struct dst_entry *ip6_dst_check(struct dst_entry *dst, u32 cookie);
static unsigned int ip6_default_advmss(const struct dst_entry *dst);
static unsigned int ip6_mtu(const struct dst_entry *dst);
static u32 *ipv6_cow_metrics(struct dst_entry *dst, unsigned long old);
static void ip6_dst_destroy(struct dst_entry *dst);
static void ip6_dst_ifdown(struct dst_entry *dst, struct net_device *dev, int how);
static struct dst_entry *ip6_negative_advice(struct dst_entry *dst);
static void ip6_link_failure(struct sk_buff *skb);
static void ip6_rt_update_pmtu(struct dst_entry *dst, struct sock *sk, struct sk_buff *skb,
                               u32 mtu);
static void rt6_do_redirect(struct dst_entry *dst, struct sock *sk, struct sk_buff *skb);
static struct neighbour *ip6_neigh_lookup(const struct dst_entry *dst, struct sk_buff *skb,
                                          const void *daddr);
static int ip6_dst_gc(struct dst_ops *ops);
static unsigned int ip6_blackhole_mtu(const struct dst_entry *dst);
static u32 *ip6_rt_blackhole_cow_metrics(struct dst_entry *, unsigned long);
static void ip6_rt_blackhole_update_pmtu(struct dst_entry *, struct sock *, struct sk_buff *, u32);
static void ip6_rt_blackhole_redirect(struct dst_entry *, struct sock *, struct sk_buff *);
}

namespace {

const struct dst_ops ip6_dst_ops_template = {
    .family = AF_INET6,
    .protocol = htons(ETH_P_IPV6),
    .gc_thresh = 1024,
    .gc = ip6_dst_gc,
    .check = ip6_dst_check,
    .default_advmss = ip6_default_advmss,
    .mtu = ip6_mtu,
    .cow_metrics = ipv6_cow_metrics,
    .destroy = ip6_dst_destroy,
    .ifdown = ip6_dst_ifdown,
    .negative_advice = ip6_negative_advice,
    .link_failure = ip6_link_failure,
    .update_pmtu = ip6_rt_update_pmtu,
    .redirect = rt6_do_redirect,
    .local_out = __ip6_local_out,
    .neigh_lookup = ip6_neigh_lookup,
    .kmem_cachep = nullptr,
    .pcpuc_entries = {},
};

} // namespace

extern "C" {

struct dst_ops ip6_dst_blackhole_ops = {
    .family = AF_INET6,
    .protocol = htons(ETH_P_IPV6),
    .gc_thresh = 0,
    .gc = nullptr,
    .check = ip6_dst_check,
    .default_advmss = ip6_default_advmss,
    .mtu = ip6_blackhole_mtu,
    .cow_metrics = ip6_rt_blackhole_cow_metrics,
    .destroy = ip6_dst_destroy,
    .ifdown = nullptr,
    .negative_advice = nullptr,
    .link_failure = nullptr,
    .update_pmtu = ip6_rt_blackhole_update_pmtu,
    .redirect = ip6_rt_blackhole_redirect,
    .local_out = nullptr,
    .neigh_lookup = ip6_neigh_lookup,
    .kmem_cachep = nullptr,
    .pcpuc_entries = {},
};

} // extern "C"

namespace {

bool rt6_is_host(const struct dst_entry *dst)
{
    return dst->flags & DST_HOST;
}

struct rt6_info *make_error_route(struct net *net, int error, int (*input)(struct sk_buff *),
                                  int (*output)(struct sk_buff *))
{
    auto *rt = (struct rt6_info *)kmem_cache_zalloc(ip6_dst_cachep, GFP_KERNEL);
    if (!rt)
        return nullptr;
    rt->dst.ops = &net->ipv6.ip6_dst_ops;
    rt->dst.path = &rt->dst;
    rt->dst.error = (short)error;
    rt->dst.input = input;
    rt->dst.output = output;
    rt->dst.obsolete = DST_OBSOLETE_FORCE_CHK;
    rt->dst.flags = DST_NOCOUNT;
    atomic_set(&rt->dst.__refcnt, 1);
    rt->dst.__use = 1;
    dst_init_metrics(&rt->dst, ip6_template_metrics, true);
    rt->rt6i_flags = RT6F_REJECT | RT6F_NONEXTHOP;
    rt->rt6i_metric = ~0U;
    atomic_set(&rt->rt6i_ref, 1);
    rt->rt6i_protocol = RTPROT_KERNEL;
    INIT_LIST_HEAD(&rt->rt6i_siblings);
    rt6_init_peer(rt, net->ipv6.peers);
    return rt;
}

void free_error_route(struct rt6_info *rt)
{
    if (!rt)
        return;
    if (struct inet6_dev *idev = rt->rt6i_idev) {
        rt->rt6i_idev = nullptr;
        in6_dev_put(idev);
    }
    kmem_cache_free(ip6_dst_cachep, rt);
}

} // namespace

namespace route6 {

void error_routes_set_dev(struct net *net, struct net_device *dev)
{
    struct rt6_info *routes[] = { net->ipv6.ip6_null_entry, net->ipv6.ip6_prohibit_entry,
                                  net->ipv6.ip6_blk_hole_entry };
    for (struct rt6_info *rt : routes) {
        if (!rt)
            continue;
        // No reference: the loopback device goes only with its namespace,
        // after every route of it, and a reference would hold it forever.
        if (!rt->dst.dev)
            rt->dst.dev = dev;
        // The loopback device registers before its IPv6 state exists, so the
        // state is taken again when address configuration makes it.
        if (rt->dst.dev == dev && !rt->rt6i_idev)
            rt->rt6i_idev = in6_dev_get(dev);
    }
}

void error_routes_put_idev(struct net *net, struct inet6_dev *idev)
{
    struct rt6_info *routes[] = { net->ipv6.ip6_null_entry, net->ipv6.ip6_prohibit_entry,
                                  net->ipv6.ip6_blk_hole_entry };
    for (struct rt6_info *rt : routes) {
        if (rt && rt->rt6i_idev == idev) {
            rt->rt6i_idev = nullptr;
            in6_dev_put(idev);
        }
    }
}


void rt6_copy_metrics(struct rt6_info *rt, struct rt6_info *ort)
{
    const u32 *src = dst_metrics_ptr(&ort->dst);
    if (src == ip6_template_metrics || src == dst_default_metrics) {
        bool all_zero = true;
        for (int i = 0; i < RTAX_MAX; i++)
            all_zero &= !src[i];
        if (all_zero)
            return;
    }
    u32 *p = dst_metrics_write_ptr(&rt->dst);
    if (p && p != src)
        __builtin_memcpy(p, src, sizeof(u32) * RTAX_MAX);
}

bool rt6_metric_set(struct rt6_info *rt, int metric, u32 val)
{
    u32 *p = dst_metrics_write_ptr(&rt->dst);
    if (!p)
        return false;
    p[metric - 1] = val;
    return true;
}

} // namespace route6

extern "C" {

static struct dst_entry *ip6_dst_check(struct dst_entry *dst, u32 cookie)
{
    auto *rt = (struct rt6_info *)dst;
    struct net *net = dev_net(dst->dev);
    if (rt->rt6i_genid != (u32)atomic_read(&net->ipv6.rt_genid))
        return nullptr;
    // No table lock: a deletion may unlink the route and free its node
    // meanwhile (see rt6_get_cookie).
    rcu_read_lock();
    const struct fib6_node *fn = READ_ONCE(rt->rt6i_node);
    dst_check_node_pause.reached(rt);
    bool current_node = fn && READ_ONCE(fn->fn_sernum) == cookie;
    rcu_read_unlock();
    if (!current_node || rt6_check_expired(rt))
        return nullptr;
    return dst;
}

static unsigned int ip6_mtu(const struct dst_entry *dst)
{
    unsigned int mtu = dst_metric_raw(dst, RTAX_MTU);
    if (!mtu) {
        mtu = IPV6_MIN_MTU;
        rcu_read_lock();
        struct inet6_dev *idev = dst->dev ? __in6_dev_get(dst->dev) : nullptr;
        if (idev)
            mtu = (unsigned int)idev->cnf.mtu6;
        rcu_read_unlock();
    }
    return mtu < IP6_MAX_MTU ? mtu : IP6_MAX_MTU;
}

static unsigned int ip6_blackhole_mtu(const struct dst_entry *dst)
{
    unsigned int mtu = dst_metric_raw(dst, RTAX_MTU);
    return mtu ? mtu : (dst->dev ? dst->dev->mtu : IPV6_MIN_MTU);
}

static unsigned int ip6_default_advmss(const struct dst_entry *dst)
{
    struct net *net = dev_net(dst->dev);
    unsigned int mtu = dst_mtu(dst);
    unsigned int mss = mtu > 60 ? mtu - 60 : 0;
    if (mss < (unsigned int)net->ipv6.sysctl.ip6_rt_min_advmss)
        mss = (unsigned int)net->ipv6.sysctl.ip6_rt_min_advmss;
    // Above the largest payload only the path MTU limits.
    if (mss > 65535 - 20)
        mss = 65535;
    return mss;
}

static u32 *ipv6_cow_metrics(struct dst_entry *dst, unsigned long old)
{
    auto *rt = (struct rt6_info *)dst;
    if (!rt6_is_host(dst))
        return nullptr;

    // Another CPU may bind a record meanwhile: ours goes in only over the
    // base we looked it up in.
    unsigned long seen = READ_ONCE(rt->_rt6i_peer);
    if ((seen & 1UL) && seen != 1UL) {
        auto *base = (struct inet_peer_base *)(seen & ~1UL);
        struct inet_peer *peer = inet_getpeer_v6(base, &rt->rt6i_dst.addr, 1);
        if (peer && !__atomic_compare_exchange_n(&rt->_rt6i_peer, &seen, (unsigned long)peer,
                                                 false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
            inet_putpeer(peer);
    }
    struct inet_peer *peer = rt6_peer_ptr(rt);
    if (!peer)
        return nullptr;

    u32 *p = peer->metrics;
    if (inet_metrics_new(peer))
        __builtin_memcpy(p, (const u32 *)(old & ~DST_METRICS_FLAGS), sizeof(u32) * RTAX_MAX);
    unsigned long expect = old;
    if (!__atomic_compare_exchange_n(&dst->_metrics, &expect, (unsigned long)p, false,
                                     __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
        if (expect & DST_METRICS_READ_ONLY)
            return nullptr;
        return (u32 *)(expect & ~DST_METRICS_FLAGS);
    }
    return p;
}

static u32 *ip6_rt_blackhole_cow_metrics(struct dst_entry *, unsigned long)
{
    return nullptr;
}

static void ip6_dst_destroy(struct dst_entry *dst)
{
    auto *rt = (struct rt6_info *)dst;
    if (!rt6_is_host(dst))
        dst_destroy_metrics_generic(dst);
    if (struct inet6_dev *idev = rt->rt6i_idev) {
        rt->rt6i_idev = nullptr;
        in6_dev_put(idev);
    }
    if (dst->from) {
        struct dst_entry *from = dst->from;
        dst->from = nullptr;
        dst_release(from);
    }
    if (struct inet_peer *peer = rt6_peer_ptr(rt)) {
        rt->_rt6i_peer = 1UL;
        inet_putpeer(peer);
    }
}

static void ip6_dst_ifdown(struct dst_entry *dst, struct net_device *dev, int)
{
    auto *rt = (struct rt6_info *)dst;
    struct net_device *loopback_dev = dev_net(dev)->loopback_dev;
    if (dev == loopback_dev || !rt->rt6i_idev || rt->rt6i_idev->dev != dev)
        return;
    struct inet6_dev *loopback_idev = loopback_dev ? in6_dev_get(loopback_dev) : nullptr;
    if (loopback_idev) {
        in6_dev_put(rt->rt6i_idev);
        rt->rt6i_idev = loopback_idev;
    }
}

static struct dst_entry *ip6_negative_advice(struct dst_entry *dst)
{
    auto *rt = (struct rt6_info *)dst;
    if (!rt)
        return nullptr;
    if (rt->rt6i_flags & RT6F_CACHE) {
        if (rt6_check_expired(rt)) {
            ip6_del_rt(rt);
            return nullptr;
        }
        return dst;
    }
    dst_release(dst);
    return nullptr;
}

static void ip6_link_failure(struct sk_buff *skb)
{
    icmpv6_send(skb, ICMPV6_DEST_UNREACH, ICMPV6_ADDR_UNREACH, 0);
    auto *rt = (struct rt6_info *)skb_dst(skb);
    if (!rt)
        return;
    if (rt->rt6i_flags & RT6F_CACHE) {
        dst_hold(&rt->dst);
        if (ip6_del_rt(rt))
            dst_free(&rt->dst);
    } else if ((rt->rt6i_flags & RT6F_DEFAULT) && rt->rt6i_table) {
        // A deletion frees the node under the table lock.
        struct fib6_table *table = rt->rt6i_table;
        write_lock_bh(&table->tb6_lock);
        if (rt->rt6i_node)
            rt->rt6i_node->fn_sernum = ~0U;
        write_unlock_bh(&table->tb6_lock);
    }
}

static void ip6_rt_update_pmtu(struct dst_entry *dst, struct sock *, struct sk_buff *, u32 mtu)
{
    auto *rt = (struct rt6_info *)dst;
    dst_confirm(dst);
    if (mtu >= dst_mtu(dst) || rt->rt6i_dst.plen != 128)
        return;
    struct net *net = dev_net(dst->dev);
    rt->rt6i_flags |= RT6F_MODIFIED;
    if (mtu < IPV6_MIN_MTU) {
        u32 features = dst_metric(dst, RTAX_FEATURES) | RTAX_FEATURE_ALLFRAG6;
        mtu = IPV6_MIN_MTU;
        rt6_metric_set(rt, RTAX_FEATURES, features);
    }
    rt6_metric_set(rt, RTAX_MTU, mtu);
    unsigned long expires = jiffies + (unsigned long)net->ipv6.sysctl.ip6_rt_mtu_expires;
    if (!expires)
        expires = 1;
    rt6_update_expires(rt, expires);
}

static void ip6_rt_blackhole_update_pmtu(struct dst_entry *, struct sock *, struct sk_buff *, u32)
{
}

static void ip6_rt_blackhole_redirect(struct dst_entry *, struct sock *, struct sk_buff *)
{
}

// The next hop's entry (the gateway, else the packet's or the given
// destination), created when missing; referenced.
static struct neighbour *ip6_neigh_lookup(const struct dst_entry *dst, struct sk_buff *skb,
                                          const void *daddr)
{
    auto *rt = (const struct rt6_info *)dst;
    const struct in6_addr *key = (const struct in6_addr *)daddr;
    if (rt->rt6i_flags & RT6F_GATEWAY)
        key = &rt->rt6i_gateway;
    else if (skb)
        key = &ipv6_hdr(skb)->daddr;
    else if (!key)
        key = &rt->rt6i_gateway;
    struct neighbour *n = neigh_lookup(&nd_tbl, key, dst->dev);
    if (n)
        return n;
    return neigh_create(&nd_tbl, key, dst->dev);
}

static int ip6_dst_gc(struct dst_ops *ops)
{
    struct net *net = container_of(ops, struct net, ipv6.ip6_dst_ops);
    int rt_min_interval = net->ipv6.sysctl.ip6_rt_gc_min_interval;
    int rt_max_size = net->ipv6.sysctl.ip6_rt_max_size;
    int rt_elasticity = net->ipv6.sysctl.ip6_rt_gc_elasticity;
    int rt_gc_timeout = net->ipv6.sysctl.ip6_rt_gc_timeout;
    unsigned long rt_last_gc = net->ipv6.ip6_rt_last_gc;

    int entries = dst_entries_get_fast(ops);
    if (time_after(rt_last_gc + (unsigned long)rt_min_interval, jiffies) &&
        entries <= rt_max_size)
        goto out;

    net->ipv6.ip6_rt_gc_expire++;
    fib6_run_gc((unsigned long)net->ipv6.ip6_rt_gc_expire, net, entries > rt_max_size);
    entries = dst_entries_get_slow(ops);
    if (entries < (int)ops->gc_thresh)
        net->ipv6.ip6_rt_gc_expire = rt_gc_timeout >> 1;
out:
    // A setting: shifts past the word leave the age, negative ones decay it.
    net->ipv6.ip6_rt_gc_expire -= net->ipv6.ip6_rt_gc_expire >> clamp(rt_elasticity, 0, 31);
    return entries > rt_max_size;
}

// The flow of the header an ICMPv6 error quotes at the packet's data;
// false when the packet is too short to hold one.
static bool flow_of_quoted_header(const struct sk_buff *skb, int oif, u32 mark, struct flowi6 *fl6)
{
    if (skb_headlen(skb) < sizeof(struct ipv6hdr))
        return false;
    const struct ipv6hdr *iph = (const struct ipv6hdr *)skb->data;
    *fl6 = {};
    fl6->flowi6_oif = oif;
    fl6->flowi6_mark = mark;
    fl6->daddr = iph->daddr;
    fl6->saddr = iph->saddr;
    fl6->flowlabel = ip6_flowinfo(iph);
    return true;
}

// Path MTU from a Packet Too Big quoting the header at the packet's data.
void ip6_update_pmtu(struct sk_buff *skb, struct net *net, __be32 mtu, int oif, u32 mark)
{
    struct flowi6 fl6;
    if (!flow_of_quoted_header(skb, oif, mark, &fl6))
        return;
    struct dst_entry *dst = ip6_route_output(net, nullptr, &fl6);
    if (!dst->error)
        ip6_rt_update_pmtu(dst, nullptr, skb, ntohl(mtu));
    dst_release(dst);
}
EXPORT_SYMBOL_GPL(ip6_update_pmtu);

void ip6_sk_update_pmtu(struct sk_buff *skb, struct sock *sk, __be32 mtu)
{
    ip6_update_pmtu(skb, sock_net(sk), mtu, sk->sk_bound_dev_if, sk->sk_mark);
}

// Redirects: the routes through the Redirect's sender for its destination.

struct ip6rd_flowi {
    struct flowi6 fl6;
    struct in6_addr gateway;
};

static struct rt6_info *__ip6_route_redirect(struct net *net, struct fib6_table *table,
                                             struct flowi6 *fl6, int)
{
    auto *rdfl = (struct ip6rd_flowi *)fl6;
    struct rt6_info *rt = nullptr;

    read_lock_bh(&table->tb6_lock);
    struct fib6_node *fn = fib6_lookup(&table->tb6_root, &fl6->daddr, &fl6->saddr);
    for (;;) {
        for (rt = fn->leaf; rt; rt = rt->dst.rt6_next) {
            if (rt6_check_expired(rt))
                continue;
            if (rt->dst.error)
                break;
            if (!(rt->rt6i_flags & RT6F_GATEWAY))
                continue;
            if (!rt->dst.dev || fl6->flowi6_oif != rt->dst.dev->ifindex)
                continue;
            if (!ipv6_addr_equal(&rdfl->gateway, &rt->rt6i_gateway))
                continue;
            break;
        }
        if (!rt) {
            rt = rt6_null(net);
        } else if (rt->dst.error) {
            rt = rt6_null(net);
            break;
        }
        if (rt != rt6_null(net))
            break;
        fn = fib6_backtrack(fn, &fl6->saddr);
        if (!fn)
            break;
    }
    dst_hold(&rt->dst);
    read_unlock_bh(&table->tb6_lock);
    return rt;
}

struct dst_entry *ip6_route_redirect(struct net *net, const struct flowi6 *fl6,
                                     const struct in6_addr *gateway)
{
    struct ip6rd_flowi rdfl;
    rdfl.fl6 = *fl6;
    rdfl.gateway = *gateway;
    return fib6_rule_lookup(net, &rdfl.fl6, LOOKUP6_HAS_SADDR, __ip6_route_redirect);
}

// The Redirect's fixed part after its 8-byte ICMPv6 header: target, then
// destination, then options.
static constexpr unsigned int RD_TARGET = 8, RD_DEST = 24, RD_OPTS = 40;

static void rt6_do_redirect(struct dst_entry *dst, struct sock *, struct sk_buff *skb)
{
    auto *rt = (struct rt6_info *)dst;
    const u8 *icmph = skb_transport_header(skb);
    long optlen = skb_tail_pointer(skb) - icmph;

    if (optlen < (long)RD_OPTS) {
        net_dbg_ratelimited("rt6_do_redirect: packet too short\n");
        return;
    }
    struct in6_addr target, dest;
    __builtin_memcpy(&target, icmph + RD_TARGET, 16);
    __builtin_memcpy(&dest, icmph + RD_DEST, 16);

    if (ipv6_addr_is_multicast(&dest)) {
        net_dbg_ratelimited("rt6_do_redirect: destination address is multicast\n");
        return;
    }
    bool on_link = false;
    if (ipv6_addr_equal(&dest, &target)) {
        on_link = true;
    } else if (ipv6_addr_type(&target) != (ADDR6_UNICAST | ADDR6_LINKLOCAL)) {
        net_dbg_ratelimited("rt6_do_redirect: target address is not link-local unicast\n");
        return;
    }

    struct inet6_dev *in6_dev = __in6_dev_get(skb->dev);
    if (!in6_dev)
        return;
    if (in6_dev->cnf.forwarding || !in6_dev->cnf.accept_redirects)
        return;

    struct ndisc_options ndopts;
    if (!ndisc_parse_options(const_cast<u8 *>(icmph) + RD_OPTS, (int)(optlen - RD_OPTS), &ndopts)) {
        net_dbg_ratelimited("rt6_redirect: invalid ND options\n");
        return;
    }
    u8 *lladdr = nullptr;
    if (ndopts.nd_opts_tgt_lladdr) {
        lladdr = ndisc_opt_addr_data(ndopts.nd_opts_tgt_lladdr, skb->dev);
        if (!lladdr) {
            net_dbg_ratelimited("rt6_redirect: invalid link-layer address length\n");
            return;
        }
    }

    if (rt == rt6_null(dev_net(skb->dev))) {
        net_dbg_ratelimited("rt6_redirect: source isn't a valid nexthop for redirect target\n");
        return;
    }
    dst_confirm(&rt->dst);
    struct neighbour *neigh = neigh_lookup(&nd_tbl, &target, skb->dev);
    if (!neigh) {
        neigh = neigh_create(&nd_tbl, &target, skb->dev);
        if (IS_ERR(neigh))
            return;
    }
    // The redirect names the target's link address: no probe is needed.
    neigh_update(neigh, lladdr, NUD_STALE,
                 NEIGH_UPDATE_F_WEAK_OVERRIDE | NEIGH_UPDATE_F_OVERRIDE |
                     (on_link ? 0 : (NEIGH_UPDATE_F_OVERRIDE_ISROUTER | NEIGH_UPDATE_F_ISROUTER)));

    struct rt6_info *nrt = ip6_rt_copy(rt, &dest);
    if (!nrt)
        goto out;
    nrt->rt6i_flags = RT6F_GATEWAY | RT6F_UP | RT6F_DYNAMIC | RT6F_CACHE;
    if (on_link)
        nrt->rt6i_flags &= ~RT6F_GATEWAY;
    nrt->rt6i_gateway = target;
    if (ip6_ins_rt(nrt))
        goto out;
    {
        struct netevent_redirect ev = { &rt->dst, &nrt->dst, neigh, &dest };
        call_netevent_notifiers(NETEVENT_REDIRECT, &ev);
    }
    if (rt->rt6i_flags & RT6F_CACHE) {
        dst_hold(&rt->dst);
        ip6_del_rt(rt);
    }
out:
    neigh_release(neigh);
}

void ip6_redirect(struct sk_buff *skb, struct net *net, int oif, u32 mark)
{
    struct flowi6 fl6;
    if (!flow_of_quoted_header(skb, oif, mark, &fl6))
        return;
    struct dst_entry *dst = ip6_route_redirect(net, &fl6, &ipv6_hdr(skb)->saddr);
    rt6_do_redirect(dst, nullptr, skb);
    dst_release(dst);
}
EXPORT_SYMBOL_GPL(ip6_redirect);

void ip6_redirect_no_header(struct sk_buff *skb, struct net *net, int oif, u32 mark)
{
    const u8 *icmph = skb_transport_header(skb);
    if (skb_tail_pointer(skb) - icmph < (long)RD_OPTS)
        return;
    struct flowi6 fl6 = {};
    fl6.flowi6_oif = oif;
    fl6.flowi6_mark = mark;
    __builtin_memcpy(&fl6.daddr, icmph + RD_DEST, 16);
    fl6.saddr = ipv6_hdr(skb)->daddr;

    struct dst_entry *dst = ip6_route_redirect(net, &fl6, &ipv6_hdr(skb)->saddr);
    rt6_do_redirect(dst, nullptr, skb);
    dst_release(dst);
}

void ip6_sk_redirect(struct sk_buff *skb, struct sock *sk)
{
    ip6_redirect(skb, sock_net(sk), sk->sk_bound_dev_if, sk->sk_mark);
}

// Routes for neighbour-discovery and listener messages.

struct dst_entry *icmp6_dst_alloc(struct net_device *dev, struct flowi6 *fl6)
{
    struct inet6_dev *idev = __in6_dev_get(dev);
    if (!idev)
        return (struct dst_entry *)ERR_PTR(-ENODEV);
    struct net *net = dev_net(dev);
    struct rt6_info *rt = ip6_dst_alloc(net, dev, 0, nullptr);
    if (!rt)
        return (struct dst_entry *)ERR_PTR(-ENOMEM);
    rt->dst.flags |= DST_HOST;
    rt->dst.output = ip6_output;
    atomic_set(&rt->dst.__refcnt, 1);
    rt->rt6i_gateway = fl6->daddr;
    rt->rt6i_dst.addr = fl6->daddr;
    rt->rt6i_dst.plen = 128;
    rt->rt6i_idev = idev;
    in6_dev_hold(idev);
    rt6_metric_set(rt, RTAX_HOPLIMIT, 0);

    spin_lock_bh(&icmp6_dst_lock);
    rt->dst.next = icmp6_dst_gc_list;
    icmp6_dst_gc_list = &rt->dst;
    spin_unlock_bh(&icmp6_dst_lock);

    fib6_force_start_gc(net);
    return xfrm_lookup(net, &rt->dst, reinterpret_cast<struct flowi *>(fl6), nullptr, 0);
}

int icmp6_dst_gc(void)
{
    int more = 0;
    spin_lock_bh(&icmp6_dst_lock);
    struct dst_entry **pprev = &icmp6_dst_gc_list;
    while (struct dst_entry *dst = *pprev) {
        if (!atomic_read(&dst->__refcnt)) {
            *pprev = dst->next;
            dst_free(dst);
        } else {
            pprev = &dst->next;
            ++more;
        }
    }
    spin_unlock_bh(&icmp6_dst_lock);
    return more;
}

struct dst_entry *ip6_blackhole_route(struct net *net, struct dst_entry *dst_orig)
{
    auto *ort = (struct rt6_info *)dst_orig;
    auto *rt = (struct rt6_info *)dst_alloc(&ip6_dst_blackhole_ops, ort->dst.dev, 1,
                                            DST_OBSOLETE_NONE, 0);
    struct dst_entry *new_dst = nullptr;
    if (rt) {
        new_dst = &rt->dst;
        __builtin_memset((u8 *)rt + sizeof(rt->dst), 0, sizeof(*rt) - sizeof(rt->dst));
        INIT_LIST_HEAD(&rt->rt6i_siblings);
        rt6_init_peer(rt, net->ipv6.peers);
        new_dst->__use = 1;
        new_dst->input = dst_discard;
        new_dst->output = dst_discard;
        if (dst_metrics_ptr(&ort->dst) == ip6_template_metrics ||
            (ort->dst._metrics & DST_METRICS_READ_ONLY))
            new_dst->_metrics = ort->dst._metrics;
        else if (u32 *p = dst_metrics_write_ptr(new_dst))
            __builtin_memcpy(p, dst_metrics_ptr(&ort->dst), sizeof(u32) * RTAX_MAX);
        rt->rt6i_idev = ort->rt6i_idev;
        if (rt->rt6i_idev)
            in6_dev_hold(rt->rt6i_idev);
        rt->rt6i_gateway = ort->rt6i_gateway;
        rt->rt6i_flags = ort->rt6i_flags;
        rt->rt6i_metric = 0;
        rt->rt6i_dst = ort->rt6i_dst;
        rt->rt6i_src = ort->rt6i_src;
        dst_free(new_dst);
    }
    dst_release(dst_orig);
    return new_dst ? new_dst : (struct dst_entry *)ERR_PTR(-ENOMEM);
}

} // extern "C"

void route6::icmp6_clean_all(int (*func)(struct rt6_info *rt, void *arg), void *arg)
{
    spin_lock_bh(&icmp6_dst_lock);
    struct dst_entry **pprev = &icmp6_dst_gc_list;
    while (struct dst_entry *dst = *pprev) {
        if (func((struct rt6_info *)dst, arg)) {
            *pprev = dst->next;
            dst_free(dst);
        } else {
            pprev = &dst->next;
        }
    }
    spin_unlock_bh(&icmp6_dst_lock);
}

// ---- Settings --------------------------------------------------------------------------------

extern "C" {

static int ipv6_sysctl_rtcache_flush(struct ctl_table *ctl, int write, user_ptr<void> buffer,
                                     size_t *lenp, loff_t *ppos)
{
    if (!write)
        return -EINVAL;
    auto *net = (struct net *)ctl->extra1;
    int delay = net->ipv6.sysctl.flush_delay;
    int err = proc_dointvec(ctl, write, buffer, lenp, ppos);
    if (err)
        return err;
    fib6_run_gc(delay <= 0 ? 0 : (unsigned long)delay, net, delay > 0);
    return 0;
}

} // extern "C"

namespace {

#define RT6_SETTING(name, handler, perm)                                                     \
    { .procname = name, .data = nullptr, .maxlen = sizeof(int), .mode = perm,                \
      .child = nullptr, .proc_handler = handler, .poll = nullptr, .extra1 = nullptr,         \
      .extra2 = nullptr }

} // namespace

extern "C" {

extern const struct ctl_table ipv6_route_table_template[] = {
    RT6_SETTING("flush", ipv6_sysctl_rtcache_flush, 0200),
    RT6_SETTING("gc_thresh", proc_dointvec, 0644),
    RT6_SETTING("max_size", proc_dointvec, 0644),
    RT6_SETTING("gc_min_interval", proc_dointvec_jiffies, 0644),
    RT6_SETTING("gc_timeout", proc_dointvec_jiffies, 0644),
    RT6_SETTING("gc_interval", proc_dointvec_jiffies, 0644),
    RT6_SETTING("gc_elasticity", proc_dointvec, 0644),
    RT6_SETTING("mtu_expires", proc_dointvec_jiffies, 0644),
    RT6_SETTING("min_adv_mss", proc_dointvec, 0644),
    RT6_SETTING("gc_min_interval_ms", proc_dointvec_ms_jiffies, 0644),
    {},
};

} // extern "C"

namespace {
static_assert(sizeof(ipv6_route_table_template) / sizeof(ipv6_route_table_template[0]) == 11);

} // namespace

extern "C" struct ctl_table *ipv6_route_sysctl_init(struct net *net)
{
    auto *table = (struct ctl_table *)kmemdup(ipv6_route_table_template,
                                              sizeof(ipv6_route_table_template), GFP_KERNEL);
    if (!table)
        return nullptr;
    struct netns_sysctl_ipv6 *s = &net->ipv6.sysctl;
    table[0].data = &s->flush_delay;
    table[0].extra1 = net;
    table[1].data = &net->ipv6.ip6_dst_ops.gc_thresh;
    table[2].data = &s->ip6_rt_max_size;
    table[3].data = &s->ip6_rt_gc_min_interval;
    table[4].data = &s->ip6_rt_gc_timeout;
    table[5].data = &s->ip6_rt_gc_interval;
    table[6].data = &s->ip6_rt_gc_elasticity;
    table[7].data = &s->ip6_rt_mtu_expires;
    table[8].data = &s->ip6_rt_min_advmss;
    table[9].data = &s->ip6_rt_gc_min_interval;
    // Guests of another user namespace see no route settings.
    if (net->user_ns != &init_user_ns)
        table[0].procname = nullptr;
    return table;
}

// ---- Per-namespace and boot set-up -----------------------------------------------------------

namespace {

extern "C" {
static int ip6_route_net_init(struct net *net)
{
    net->ipv6.ip6_dst_ops = ip6_dst_ops_template;
    net->ipv6.ip6_dst_ops.kmem_cachep = ip6_dst_cachep;
    if (dst_entries_init(&net->ipv6.ip6_dst_ops) < 0)
        return -ENOMEM;

    net->ipv6.ip6_null_entry = make_error_route(net, -ENETUNREACH, ip6_pkt_discard,
                                                ip6_pkt_discard_out);
    net->ipv6.ip6_prohibit_entry = make_error_route(net, -EACCES, ip6_pkt_prohibit,
                                                    ip6_pkt_prohibit_out);
    net->ipv6.ip6_blk_hole_entry = make_error_route(net, -EINVAL, dst_discard, dst_discard);
    if (!net->ipv6.ip6_null_entry || !net->ipv6.ip6_prohibit_entry ||
        !net->ipv6.ip6_blk_hole_entry) {
        free_error_route(net->ipv6.ip6_null_entry);
        free_error_route(net->ipv6.ip6_prohibit_entry);
        free_error_route(net->ipv6.ip6_blk_hole_entry);
        dst_entries_destroy(&net->ipv6.ip6_dst_ops);
        return -ENOMEM;
    }

    struct netns_sysctl_ipv6 *s = &net->ipv6.sysctl;
    s->flush_delay = 0;
    s->ip6_rt_max_size = 4096;
    s->ip6_rt_gc_min_interval = HZ / 2;
    s->ip6_rt_gc_timeout = 60 * HZ;
    s->ip6_rt_gc_interval = 30 * HZ;
    s->ip6_rt_gc_elasticity = 9;
    s->ip6_rt_mtu_expires = 10 * 60 * HZ;
    s->ip6_rt_min_advmss = IPV6_MIN_MTU - 20 - 40;
    net->ipv6.ip6_rt_gc_expire = 30 * HZ;
    if (net->loopback_dev)
        route6::error_routes_set_dev(net, net->loopback_dev);
    return 0;
}

static void ip6_route_net_exit(struct net *net)
{
    free_error_route(net->ipv6.ip6_null_entry);
    free_error_route(net->ipv6.ip6_prohibit_entry);
    free_error_route(net->ipv6.ip6_blk_hole_entry);
    net->ipv6.ip6_null_entry = net->ipv6.ip6_prohibit_entry = net->ipv6.ip6_blk_hole_entry = nullptr;
    dst_entries_destroy(&net->ipv6.ip6_dst_ops);
}
}

} // namespace

extern "C" {

struct pernet_operations ip6_route_net_ops = {
    .list = {},
    .init = ip6_route_net_init,
    .exit = ip6_route_net_exit,
    .exit_batch = nullptr,
    .id = nullptr,
    .size = 0,
};

} // extern "C"

namespace {

extern "C" {
static int ipv6_inetpeer_init(struct net *net)
{
    auto *bp = (struct inet_peer_base *)kmalloc(sizeof(struct inet_peer_base), GFP_KERNEL);
    if (!bp)
        return -ENOMEM;
    inet_peer_base_init(bp);
    net->ipv6.peers = bp;
    return 0;
}

static void ipv6_inetpeer_exit(struct net *net)
{
    struct inet_peer_base *bp = net->ipv6.peers;
    net->ipv6.peers = nullptr;
    inetpeer_invalidate_tree(bp);
    kfree(bp);
}
}

} // namespace

extern "C" {

struct pernet_operations ipv6_inetpeer_ops = {
    .list = {},
    .init = ipv6_inetpeer_init,
    .exit = ipv6_inetpeer_exit,
    .exit_batch = nullptr,
    .id = nullptr,
    .size = 0,
};

} // extern "C"

namespace {

extern "C" {
static int ip6_route_net_init_late(struct net *net)
{
    return ipv6_route_proc_init(net);
}

static void ip6_route_net_exit_late(struct net *net)
{
    ipv6_route_proc_exit(net);
}
}

} // namespace

extern "C" {

struct pernet_operations ip6_route_net_late_ops = {
    .list = {},
    .init = ip6_route_net_init_late,
    .exit = ip6_route_net_exit_late,
    .exit_batch = nullptr,
    .id = nullptr,
    .size = 0,
};

} // extern "C"

namespace {

extern "C" {
static int ip6_route_dev_notify(struct notifier_block *, unsigned long event, void *ptr)
{
    struct net_device *dev = netdev_notifier_info_to_dev((struct netdev_notifier_info *)ptr);
    if (event == NETDEV_REGISTER && (dev->flags & IFF_LOOPBACK))
        route6::error_routes_set_dev(dev_net(dev), dev);
    return NOTIFY_OK;
}
}

} // namespace

extern "C" {

struct notifier_block ip6_route_dev_notifier = {
    .notifier_call = ip6_route_dev_notify,
    .next = nullptr,
    .priority = 0,
};

} // extern "C"

namespace {

// The GET type's slot loses the tree's dump as well, whose own undoing
// comes later in both orders.
void route_requests_unregister()
{
    rtnl_unregister(PF_INET6, RTM_NEWROUTE);
    rtnl_unregister(PF_INET6, RTM_DELROUTE);
    rtnl_unregister(PF_INET6, RTM_GETROUTE);
}

} // namespace

extern "C" int __init ip6_route_init(void)
{
    int ret;
    ip6_dst_cachep = kmem_cache_create("ip6_dst_cache", sizeof(struct rt6_info), 0,
                                       SLAB_HWCACHE_ALIGN, nullptr);
    if (!ip6_dst_cachep)
        return -ENOMEM;
    ret = dst_entries_init(&ip6_dst_blackhole_ops);
    if (ret)
        goto out_kmem_cache;
    ip6_dst_blackhole_ops.kmem_cachep = ip6_dst_cachep;

    ret = register_pernet_subsys(&ipv6_inetpeer_ops);
    if (ret)
        goto out_dst_entries;
    ret = register_pernet_subsys(&ip6_route_net_ops);
    if (ret)
        goto out_register_inetpeer;

    ret = fib6_init();
    if (ret)
        goto out_register_subsys;
    ret = xfrm6_init();
    if (ret)
        goto out_fib6_init;
    ret = fib6_rules_init();
    if (ret)
        goto out_xfrm6_init;
    ret = register_pernet_subsys(&ip6_route_net_late_ops);
    if (ret)
        goto out_fib6_rules_init;

    ret = -ENOBUFS;
    if (__rtnl_register(PF_INET6, RTM_NEWROUTE, inet6_rtm_newroute, nullptr, nullptr) ||
        __rtnl_register(PF_INET6, RTM_DELROUTE, inet6_rtm_delroute, nullptr, nullptr) ||
        __rtnl_register(PF_INET6, RTM_GETROUTE, inet6_rtm_getroute, nullptr, nullptr))
        goto out_register_requests;

    ret = register_netdevice_notifier(&ip6_route_dev_notifier);
    if (ret)
        goto out_register_requests;
    return 0;

out_register_requests:
    route_requests_unregister();
    unregister_pernet_subsys(&ip6_route_net_late_ops);
out_fib6_rules_init:
    fib6_rules_cleanup();
out_xfrm6_init:
    xfrm6_fini();
out_fib6_init:
    fib6_gc_cleanup();
out_register_subsys:
    unregister_pernet_subsys(&ip6_route_net_ops);
out_register_inetpeer:
    unregister_pernet_subsys(&ipv6_inetpeer_ops);
out_dst_entries:
    dst_entries_destroy(&ip6_dst_blackhole_ops);
out_kmem_cache:
    kmem_cache_destroy(ip6_dst_cachep);
    ip6_dst_cachep = nullptr;
    return ret;
}

// The start-up's steps undone in reverse, as its failure path does: the
// routes' namespace state goes before the peer bases their metrics may
// still name.
extern "C" void ip6_route_cleanup(void)
{
    unregister_netdevice_notifier(&ip6_route_dev_notifier);
    route_requests_unregister();
    unregister_pernet_subsys(&ip6_route_net_late_ops);
    fib6_rules_cleanup();
    xfrm6_fini();
    fib6_gc_cleanup();
    unregister_pernet_subsys(&ip6_route_net_ops);
    unregister_pernet_subsys(&ipv6_inetpeer_ops);
    dst_entries_destroy(&ip6_dst_blackhole_ops);
    kmem_cache_destroy(ip6_dst_cachep);
}
