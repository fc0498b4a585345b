// IPv4 route entries: the input and output route decisions over the FIB,
// the per-next-hop caches of route entries and the list of uncached ones,
// the route generation that invalidates them, and the IPv4 destination
// operations.
#include <tovra/net/xfrm_glue.h>
#include <tovra/route.h>
#include <tovra/ip_fib.h>
#include <tovra/inetdevice.h>
#include <tovra/netdevice.h>
#include <tovra/ip.h>
#include <tovra/igmp.h>
#include <tovra/mroute.h>
#include <tovra/arp.h>
#include <tovra/neighbour.h>
#include <tovra/dst.h>
#include <tovra/slab.h>
#include <tovra/percpu.h>
#include <tovra/rcupdate.h>
#include <tovra/spinlock.h>
#include <tovra/export.h>
#include <tovra/printk.h>
#include <tovra/panic.h>
#include <tovra/hexdump.h>
#include <tovra/net_utils.h>
#include <uapi/tovra/icmp.h>
#include <uapi/tovra/if_ether.h>
#include "route_internal.h"

using namespace route;

#define RT_FL_TOS(oldflp4) ((oldflp4)->flowi4_tos & (IPTOS_RT_MASK | RTO_ONLINK))

namespace route {

DEFINE_PER_CPU(struct rt_cache_stat, rt_cache_stat);
void (*output_exception_found_hook)(struct fib_nh_exception *fnhe);
void (*nexthop_cache_hook)(struct rtable *rt);

} // namespace route

// ---- Uncached entries ----------------------------------------------------------------

extern "C" {
// Entries no next hop holds, so that a vanishing device can be taken off
// them. Guarded by rt_uncached_lock, bottom halves off.
LIST_HEAD(rt_uncached_list);
DEFINE_SPINLOCK(rt_uncached_lock);

static void rt_add_uncached_list(struct rtable *rt)
{
    spin_lock_bh(&rt_uncached_lock);
    list_add_tail(&rt->rt_uncached, &rt_uncached_list);
    spin_unlock_bh(&rt_uncached_lock);
}
} // extern "C"

extern "C" void rt_flush_dev(struct net_device *dev)
{
    if (list_empty(&rt_uncached_list))
        return;
    struct net *net = dev_net(dev);
    spin_lock_bh(&rt_uncached_lock);
    struct rtable *rt;
    list_for_each_entry(rt, &rt_uncached_list, rt_uncached) {
        if (rt->dst.dev != dev)
            continue;
        rt->dst.dev = net->loopback_dev;
        dev_hold(rt->dst.dev);
        dev_put(dev);
    }
    spin_unlock_bh(&rt_uncached_lock);
}

// ---- Generations ---------------------------------------------------------------------

extern "C" void rt_cache_flush(struct net *net)
{
    rt_genid_bump_ipv4(net);
}
EXPORT_SYMBOL(rt_cache_flush);

extern "C" void ip_rt_multicast_event(struct in_device *in_dev)
{
    rt_cache_flush(dev_net(in_dev->dev));
}

static bool rt_is_expired(const struct rtable *rth)
{
    return rth->rt_genid != rt_genid_ipv4(dev_net(rth->dst.dev));
}

static bool rt_cache_valid(const struct rtable *rt)
{
    return rt && rt->dst.obsolete == DST_OBSOLETE_FORCE_CHK && !rt_is_expired(rt);
}

// ---- Destination operations ----------------------------------------------------------

extern "C" {
static struct dst_entry *ipv4_dst_check(struct dst_entry *dst, u32)
{
    // Every IPv4 entry is made in the check state, so users come here.
    if (dst->obsolete != DST_OBSOLETE_FORCE_CHK || rt_is_expired((struct rtable *)dst))
        return nullptr;
    return dst;
}

static unsigned int ipv4_default_advmss(const struct dst_entry *dst)
{
    unsigned int advmss = dst_metric_raw(dst, RTAX_ADVMSS);
    if (!advmss) {
        advmss = max_t(unsigned int, dst->dev->mtu - 40, (unsigned int)ip_rt_min_advmss);
        if (advmss > 65535 - 40)
            advmss = 65535 - 40;
    }
    return advmss;
}

static unsigned int ipv4_mtu(const struct dst_entry *dst)
{
    const struct rtable *rt = (const struct rtable *)dst;
    unsigned int mtu = rt->rt_pmtu;
    if (!mtu || time_after_eq(jiffies, rt->dst.expires))
        mtu = dst_metric_raw(dst, RTAX_MTU);
    // A learnt MTU raised to a large "min_pmtu" is still an IPv4 one.
    if (mtu)
        return min_t(unsigned int, mtu, IP_MAX_MTU);
    mtu = dst->dev->mtu;
    if (dst_metric_locked(dst, RTAX_MTU) && rt->rt_uses_gateway && mtu > 576)
        mtu = 576;
    return min_t(unsigned int, mtu, IP_MAX_MTU);
}

static u32 *ipv4_cow_metrics(struct dst_entry *, unsigned long)
{
    // Route metrics stay those of the FIB entry: nothing writes them.
    WARN_ON_ONCE(1);
    return nullptr;
}

static void ipv4_dst_destroy(struct dst_entry *dst)
{
    auto *rt = (struct rtable *)dst;
    if (!list_empty(&rt->rt_uncached)) {
        spin_lock_bh(&rt_uncached_lock);
        list_del(&rt->rt_uncached);
        spin_unlock_bh(&rt_uncached_lock);
    }
}

static void ipv4_dst_ifdown(struct dst_entry *, struct net_device *, int)
{
}

static struct dst_entry *ipv4_negative_advice(struct dst_entry *dst)
{
    auto *rt = (struct rtable *)dst;
    if (rt && (dst->obsolete > 0 || (rt->rt_flags & ROUTE_F_REDIRECTED) || rt->dst.expires)) {
        ip_rt_put(rt);
        return nullptr;
    }
    return dst;
}

static void ipv4_link_failure(struct sk_buff *skb)
{
    icmp_send(skb, ICMP_DEST_UNREACH, ICMP_HOST_UNREACH, 0);
    struct rtable *rt = skb_rtable(skb);
    if (rt)
        dst_set_expires(&rt->dst, 0);
}

static struct neighbour *ipv4_neigh_lookup(const struct dst_entry *dst, struct sk_buff *skb,
                                           const void *daddr)
{
    const struct rtable *rt = container_of(dst, struct rtable, dst);
    struct net_device *dev = dst->dev;
    const __be32 *pkey = (const __be32 *)daddr;
    if (rt->rt_gateway)
        pkey = &rt->rt_gateway;
    else if (skb)
        pkey = &ip_hdr(skb)->daddr;
    return arp_neigh_get(pkey, dev);
}

struct dst_ops ipv4_dst_ops = {
    .family = AF_INET,
    .protocol = cpu_to_be16(ETH_P_IP),
    .gc_thresh = 0,
    .gc = nullptr,
    .check = ipv4_dst_check,
    .default_advmss = ipv4_default_advmss,
    .mtu = ipv4_mtu,
    .cow_metrics = ipv4_cow_metrics,
    .destroy = ipv4_dst_destroy,
    .ifdown = ipv4_dst_ifdown,
    .negative_advice = ipv4_negative_advice,
    .link_failure = ipv4_link_failure,
    .update_pmtu = ip_rt_update_pmtu,
    .redirect = ip_do_redirect,
    .local_out = __ip_local_out,
    .neigh_lookup = ipv4_neigh_lookup,
    .kmem_cachep = nullptr,
    .pcpuc_entries = {},
};
EXPORT_SYMBOL(ipv4_dst_ops);
}

// ---- The blackhole copy ------------------------------------------------------------------

extern "C" {
static struct dst_entry *ipv4_blackhole_dst_check(struct dst_entry *, u32)
{
    return nullptr;
}

static unsigned int ipv4_blackhole_mtu(const struct dst_entry *dst)
{
    unsigned int mtu = dst_metric_raw(dst, RTAX_MTU);
    return mtu ? mtu : dst->dev->mtu;
}

static void ipv4_rt_blackhole_update_pmtu(struct dst_entry *, struct sock *, struct sk_buff *,
                                          u32)
{
}

static void ipv4_rt_blackhole_redirect(struct dst_entry *, struct sock *, struct sk_buff *)
{
}

static u32 *ipv4_rt_blackhole_cow_metrics(struct dst_entry *, unsigned long)
{
    return nullptr;
}

struct dst_ops ipv4_dst_blackhole_ops = {
    .family = AF_INET,
    .protocol = cpu_to_be16(ETH_P_IP),
    .gc_thresh = 0,
    .gc = nullptr,
    .check = ipv4_blackhole_dst_check,
    .default_advmss = ipv4_default_advmss,
    .mtu = ipv4_blackhole_mtu,
    .cow_metrics = ipv4_rt_blackhole_cow_metrics,
    .destroy = nullptr,
    .ifdown = nullptr,
    .negative_advice = nullptr,
    .link_failure = nullptr,
    .update_pmtu = ipv4_rt_blackhole_update_pmtu,
    .redirect = ipv4_rt_blackhole_redirect,
    .local_out = nullptr,
    .neigh_lookup = ipv4_neigh_lookup,
    .kmem_cachep = nullptr,
    .pcpuc_entries = {},
};
} // extern "C"

extern "C" struct dst_entry *ipv4_blackhole_route(struct net *net, struct dst_entry *dst_orig)
{
    auto *ort = (struct rtable *)dst_orig;
    auto *rt = (struct rtable *)dst_alloc(&ipv4_dst_blackhole_ops, nullptr, 1,
                                          DST_OBSOLETE_NONE, 0);
    if (rt) {
        struct dst_entry *n = &rt->dst;
        n->__use = 1;
        n->input = dst_discard;
        n->output = dst_discard;
        n->dev = ort->dst.dev;
        if (n->dev)
            dev_hold(n->dev);
        rt->rt_is_input = ort->rt_is_input;
        rt->rt_iif = ort->rt_iif;
        rt->rt_pmtu = ort->rt_pmtu;
        rt->rt_genid = rt_genid_ipv4(net);
        rt->rt_flags = ort->rt_flags;
        rt->rt_type = ort->rt_type;
        rt->rt_gateway = ort->rt_gateway;
        rt->rt_uses_gateway = ort->rt_uses_gateway;
        INIT_LIST_HEAD(&rt->rt_uncached);
        dst_free(n);
    }
    dst_release(dst_orig);
    return rt ? &rt->dst : (struct dst_entry *)ERR_PTR(-ENOMEM);
}

namespace route {

void route_dst_ops_init(void)
{
    ipv4_dst_ops.kmem_cachep = kmem_cache_create("ip_dst_cache", sizeof(struct rtable), 0,
                                                 SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
    ipv4_dst_blackhole_ops.kmem_cachep = ipv4_dst_ops.kmem_cachep;
    if (dst_entries_init(&ipv4_dst_ops) < 0)
        panic("IP: failed to allocate ipv4_dst_ops counter\n");
    if (dst_entries_init(&ipv4_dst_blackhole_ops) < 0)
        panic("IP: failed to allocate ipv4_dst_blackhole_ops counter\n");
    // No collector: entries live by references and generations.
    ipv4_dst_ops.gc_thresh = ~0u;
}

} // namespace route

// ---- Building entries ------------------------------------------------------------------

namespace route {

extern "C" {
static void dst_rcu_free(struct callback_head *head)
{
    dst_free(container_of(head, struct dst_entry, callback_head));
}
} // extern "C"

void rt_free(struct rtable *rt)
{
    call_rcu(&rt->dst.callback_head, dst_rcu_free);
}

} // namespace route

// Stores rt in the next hop's input slot or this CPU's output slot.
static bool rt_cache_route(struct fib_nh *nh, struct rtable *rt)
{
    struct rtable **p;
    if (rt_is_input_route(rt))
        p = (struct rtable **)&nh->nh_rth_input;
    else
        p = raw_cpu_ptr(nh->nh_pcpu_rth_output);
    struct rtable *orig = READ_ONCE(*p);
    struct rtable *prev = cmpxchg(p, orig, rt);
    if (prev != orig)
        return false;
    if (orig)
        rt_free(orig);
    return true;
}

extern "C" {
static struct rtable *rt_dst_alloc(struct net_device *dev, bool nopolicy, bool noxfrm,
                                   bool will_cache)
{
    unsigned short flags = (will_cache ? 0 : (DST_HOST | DST_NOCACHE)) |
                           (nopolicy ? DST_NOPOLICY : 0) | (noxfrm ? DST_NOXFRM : 0);
    auto *rt = (struct rtable *)dst_alloc(&ipv4_dst_ops, dev, 1, DST_OBSOLETE_FORCE_CHK, flags);
    if (rt) {
        rt->rt_genid = rt_genid_ipv4(dev_net(dev));
        rt->rt_flags = 0;
        rt->rt_type = 0;
        rt->rt_is_input = 0;
        rt->rt_uses_gateway = 0;
        rt->rt_iif = 0;
        rt->rt_gateway = 0;
        rt->rt_pmtu = 0;
        INIT_LIST_HEAD(&rt->rt_uncached);
    }
    return rt;
}
} // extern "C"

static void set_class_tag(struct rtable *rt, u32 tag)
{
    if (!(rt->dst.tclassid & 0xFFFF))
        rt->dst.tclassid |= tag & 0xFFFF;
    if (!(rt->dst.tclassid & 0xFFFF0000))
        rt->dst.tclassid |= tag & 0xFFFF0000;
}

extern "C" {
static void rt_set_nexthop(struct rtable *rt, __be32 daddr, const struct fib_result *res,
                           struct fib_nh_exception *fnhe, struct fib_info *fi, u32 itag)
{
    bool cached = false;
    if (fi) {
        struct fib_nh *nh = &FIB_RES_NH(*res);
        if (nh->nh_gw && nh->nh_scope == RT_SCOPE_LINK) {
            rt->rt_gateway = nh->nh_gw;
            rt->rt_uses_gateway = 1;
        }
        dst_init_metrics(&rt->dst, fi->fib_metrics, true);
        rt->dst.tclassid = nh->nh_tclassid;
        if (fnhe) {
            cached = rt_bind_exception(rt, fnhe, daddr);
        } else if (!(rt->dst.flags & DST_NOCACHE)) {
            if (auto hook = READ_ONCE(nexthop_cache_hook))
                hook(rt);
            cached = rt_cache_route(nh, rt);
            // A record for daddr made since the lookup marked the slots it
            // saw stale; this entry came too late for that and goes the
            // same way (the exchange orders this look after the store).
            if (cached && find_exception(nh, daddr))
                rt->dst.obsolete = DST_OBSOLETE_KILL;
        }
        if (!cached) {
            // A slot taken by another CPU first: this entry lives by its
            // references alone.
            rt->dst.flags |= DST_NOCACHE;
            if (!rt->rt_gateway)
                rt->rt_gateway = daddr;
            rt_add_uncached_list(rt);
        }
    } else {
        rt_add_uncached_list(rt);
    }
    set_class_tag(rt, res->tclassid);
    set_class_tag(rt, itag);
}
} // extern "C"

// ---- Input ---------------------------------------------------------------------------------

extern "C" {
// Output handler of input routes: never called.
static int ip_rt_bug(struct sk_buff *skb)
{
    pr_debug("IPv4: %s: %pI4 -> %pI4, %s\n", __func__, &ip_hdr(skb)->saddr, &ip_hdr(skb)->daddr,
             skb->dev ? skb->dev->name : "?");
    kfree_skb(skb);
    WARN_ON_ONCE(1);
    return 0;
}
} // extern "C"

static bool route_localnet(struct in_device *in_dev)
{
    return IN_DEV_ORCONF(in_dev, ROUTE_LOCALNET);
}

static int ip_route_input_mc(struct sk_buff *skb, __be32 daddr, __be32 saddr, u8 tos,
                             struct net_device *dev, int our)
{
    struct in_device *in_dev = __in_dev_get_rcu(dev);
    u32 itag = 0;
    if (!in_dev)
        return -EINVAL;
    if (ipv4_is_multicast(saddr) || ipv4_is_lbcast(saddr) || skb->protocol != htons(ETH_P_IP))
        return -EINVAL;
    if (ipv4_is_loopback(saddr) && !route_localnet(in_dev))
        return -EINVAL;
    if (ipv4_is_zeronet(saddr)) {
        if (!ipv4_is_local_multicast(daddr))
            return -EINVAL;
    } else {
        int err = fib_validate_source(skb, saddr, 0, tos, 0, dev, in_dev, &itag);
        if (err < 0)
            return err;
    }
    struct rtable *rth = rt_dst_alloc(dev_net(dev)->loopback_dev,
                                      IN_DEV_CONF_GET(in_dev, NOPOLICY), false, false);
    if (!rth)
        return -ENOBUFS;
    rth->dst.tclassid = itag;
    rth->dst.output = ip_rt_bug;
    rth->rt_flags = ROUTE_F_MULTICAST;
    rth->rt_type = RTN_MULTICAST;
    rth->rt_is_input = 1;
    if (our) {
        rth->dst.input = ip_local_deliver;
        rth->rt_flags |= ROUTE_F_LOCAL;
    }
    if (!ipv4_is_local_multicast(daddr) && IN_DEV_MFORWARD(in_dev))
        rth->dst.input = ip_mr_input;
    RT_CACHE_STAT_INC(in_slow_mc);
    skb_dst_set(skb, &rth->dst);
    return 0;
}

extern "C" {
static void ip_handle_martian_source(struct net_device *dev, struct in_device *in_dev,
                                     struct sk_buff *skb, __be32 daddr, __be32 saddr)
{
    RT_CACHE_STAT_INC(in_martian_src);
    if (IN_DEV_LOG_MARTIANS(in_dev) && net_ratelimit()) {
        pr_warn("IPv4: martian source %pI4 from %pI4, on dev %s\n", &daddr, &saddr, dev->name);
        if (dev->hard_header_len && skb_mac_header_was_set(skb))
            print_hex_dump(KERN_WARNING, "ll header: ", DUMP_PREFIX_OFFSET, 16, 1,
                           skb_mac_header(skb), dev->hard_header_len, true);
    }
}
} // extern "C"

// A forwarding route for one next hop (input step "forward").
static int __mkroute_input(struct sk_buff *skb, const struct fib_result *res,
                           struct in_device *in_dev, __be32 daddr, __be32 saddr, u32 tos)
{
    struct in_device *out_dev = __in_dev_get_rcu(FIB_RES_DEV(*res));
    if (!out_dev) {
        net_crit_ratelimited("IPv4: Bug in ip_route_input_slow(). Please report.\n");
        return -EINVAL;
    }
    u32 itag = 0;
    int err = fib_validate_source(skb, saddr, daddr, (u8)tos, FIB_RES_OIF(*res), in_dev->dev,
                                  in_dev, &itag);
    if (err < 0) {
        ip_handle_martian_source(in_dev->dev, in_dev, skb, daddr, saddr);
        return err;
    }

    bool do_cache = res->fi && !itag;
    unsigned int flags = 0;
    if (out_dev == in_dev && err && IN_DEV_TX_REDIRECTS(out_dev) &&
        (IN_DEV_SHARED_MEDIA(out_dev) || inet_addr_onlink(out_dev, saddr, FIB_RES_GW(*res)))) {
        flags |= ROUTE_F_DOREDIRECT;
        do_cache = false;
    }
    if (skb->protocol != htons(ETH_P_IP)) {
        // An ARP request checked for proxy ARP: not back out where it came
        // from unless the private-VLAN proxy is on.
        if (out_dev == in_dev && IN_DEV_PROXY_ARP_PVLAN(in_dev) == 0)
            return -EINVAL;
    }

    struct fib_nh_exception *fnhe = find_exception(&FIB_RES_NH(*res), daddr);
    if (do_cache) {
        struct rtable *rth = fnhe ? rcu_dereference(fnhe->fnhe_rth_input)
                                  : rcu_dereference(FIB_RES_NH(*res).nh_rth_input);
        if (rt_cache_valid(rth)) {
            skb_dst_set_noref(skb, &rth->dst);
            return 0;
        }
    }

    struct rtable *rth = rt_dst_alloc(out_dev->dev, IN_DEV_CONF_GET(in_dev, NOPOLICY),
                                      IN_DEV_CONF_GET(out_dev, NOXFRM), do_cache);
    if (!rth)
        return -ENOBUFS;
    rth->rt_flags = flags;
    rth->rt_type = res->type;
    rth->rt_is_input = 1;
    RT_CACHE_STAT_INC(in_slow_tot);
    rth->dst.input = ip_forward;
    rth->dst.output = ip_output;
    rt_set_nexthop(rth, daddr, res, fnhe, res->fi, itag);
    skb_dst_set(skb, &rth->dst);
    return 0;
}

static int ip_mkroute_input(struct sk_buff *skb, struct fib_result *res,
                            struct in_device *in_dev, __be32 daddr, __be32 saddr, u32 tos)
{
    if (res->fi && res->fi->fib_nhs > 1)
        fib_select_multipath(res);
    return __mkroute_input(skb, res, in_dev, daddr, saddr, tos);
}

// Under RCU. The decision for a packet that is not multicast.
static int ip_route_input_slow(struct sk_buff *skb, __be32 daddr, __be32 saddr, u8 tos,
                               struct net_device *dev)
{
    struct fib_result res = {};
    struct in_device *in_dev = __in_dev_get_rcu(dev);
    struct net *net = dev_net(dev);
    unsigned int flags = 0;
    u32 itag = 0;
    int err = -EINVAL;
    bool do_cache;
    struct rtable *rth;

    if (!in_dev)
        return -EINVAL;

    struct flowi4 fl4 = {};
    fl4.flowi4_oif = 0;
    fl4.flowi4_iif = dev->ifindex;
    fl4.flowi4_mark = skb->mark;
    fl4.flowi4_tos = tos;
    fl4.flowi4_scope = RT_SCOPE_UNIVERSE;
    fl4.daddr = daddr;
    fl4.saddr = saddr;

    if (ipv4_is_multicast(saddr) || ipv4_is_lbcast(saddr))
        goto martian_source;
    res.fi = nullptr;
    if (ipv4_is_lbcast(daddr) || (saddr == 0 && daddr == 0))
        goto brd_input;
    if (ipv4_is_zeronet(saddr))
        goto martian_source;
    if (ipv4_is_zeronet(daddr))
        goto martian_destination;
    if (ipv4_is_loopback(daddr)) {
        if (!route_localnet(in_dev))
            goto martian_destination;
    } else if (ipv4_is_loopback(saddr)) {
        if (!route_localnet(in_dev))
            goto martian_source;
    }

    err = fib_lookup(net, &fl4, &res);
    if (err) {
        if (!IN_DEV_FORWARD(in_dev))
            err = -EHOSTUNREACH;
        goto no_route;
    }

    if (res.type == RTN_BROADCAST)
        goto brd_input;
    if (res.type == RTN_LOCAL) {
        err = fib_validate_source(skb, saddr, daddr, tos, LOOPBACK_IFINDEX, dev, in_dev, &itag);
        if (err < 0)
            goto martian_source_keep_err;
        goto local_input;
    }
    if (!IN_DEV_FORWARD(in_dev)) {
        err = -EHOSTUNREACH;
        goto no_route;
    }
    if (res.type != RTN_UNICAST)
        goto martian_destination;
    return ip_mkroute_input(skb, &res, in_dev, daddr, saddr, tos);

brd_input:
    if (skb->protocol != htons(ETH_P_IP))
        return -EINVAL;
    if (!ipv4_is_zeronet(saddr)) {
        err = fib_validate_source(skb, saddr, 0, tos, 0, dev, in_dev, &itag);
        if (err < 0)
            goto martian_source_keep_err;
    }
    flags |= ROUTE_F_BROADCAST;
    res.type = RTN_BROADCAST;
    RT_CACHE_STAT_INC(in_brd);

local_input:
    do_cache = false;
    if (res.fi && !itag) {
        do_cache = true;
        rth = rcu_dereference(FIB_RES_NH(res).nh_rth_input);
        if (rt_cache_valid(rth)) {
            skb_dst_set_noref(skb, &rth->dst);
            return 0;
        }
    }
    rth = rt_dst_alloc(net->loopback_dev, IN_DEV_CONF_GET(in_dev, NOPOLICY), false, do_cache);
    if (!rth)
        return -ENOBUFS;
    rth->dst.input = ip_local_deliver;
    rth->dst.output = ip_rt_bug;
    rth->dst.tclassid = itag;
    rth->rt_flags = flags | ROUTE_F_LOCAL;
    rth->rt_type = res.type;
    rth->rt_is_input = 1;
    RT_CACHE_STAT_INC(in_slow_tot);
    if (res.type == RTN_UNREACHABLE) {
        rth->dst.input = ip_error;
        rth->dst.error = (short)-err;
        rth->rt_flags &= ~ROUTE_F_LOCAL;
    }
    if (do_cache && !rt_cache_route(&FIB_RES_NH(res), rth)) {
        rth->dst.flags |= DST_NOCACHE;
        rt_add_uncached_list(rth);
    }
    skb_dst_set(skb, &rth->dst);
    return 0;

no_route:
    RT_CACHE_STAT_INC(in_no_route);
    res.type = RTN_UNREACHABLE;
    if (err == -ESRCH)
        err = -ENETUNREACH;
    // No FIB entry: the unreachable route is built for this packet only.
    res.fi = nullptr;
    goto local_input;

martian_destination:
    RT_CACHE_STAT_INC(in_martian_dst);
    if (IN_DEV_LOG_MARTIANS(in_dev))
        net_warn_ratelimited("IPv4: martian destination %pI4 from %pI4, dev %s\n", &daddr,
                             &saddr, dev->name);
    return -EINVAL;

martian_source:
    err = -EINVAL;
martian_source_keep_err:
    ip_handle_martian_source(dev, in_dev, skb, daddr, saddr);
    return err;
}

extern "C" int ip_route_input_noref(struct sk_buff *skb, __be32 daddr, __be32 saddr, u8 tos,
                                    struct net_device *dev)
{
    int res;
    rcu_read_lock();
    if (ipv4_is_multicast(daddr)) {
        struct in_device *in_dev = __in_dev_get_rcu(dev);
        res = -EINVAL;
        if (in_dev) {
            int our = ip_check_mc_rcu(in_dev, daddr, saddr, ip_hdr(skb)->protocol);
            if (our || (!ipv4_is_local_multicast(daddr) && IN_DEV_MFORWARD(in_dev)))
                res = ip_route_input_mc(skb, daddr, saddr, tos, dev, our);
        }
    } else {
        res = ip_route_input_slow(skb, daddr, saddr, tos, dev);
    }
    rcu_read_unlock();
    return res;
}
EXPORT_SYMBOL(ip_route_input_noref);

// ---- Output --------------------------------------------------------------------------------


// Under RCU. The entry for fl4 leaving through dev_out.
static struct rtable *__mkroute_output(const struct fib_result *res, const struct flowi4 *fl4,
                                       int orig_oif, struct net_device *dev_out,
                                       unsigned int flags)
{
    struct fib_info *fi = res->fi;
    u16 type = res->type;
    struct in_device *in_dev = __in_dev_get_rcu(dev_out);
    if (!in_dev)
        return (struct rtable *)ERR_PTR(-EINVAL);
    if (ipv4_is_loopback(fl4->saddr) && !(dev_out->flags & IFF_LOOPBACK) &&
        !route_localnet(in_dev))
        return (struct rtable *)ERR_PTR(-EINVAL);

    if (ipv4_is_lbcast(fl4->daddr))
        type = RTN_BROADCAST;
    else if (ipv4_is_multicast(fl4->daddr))
        type = RTN_MULTICAST;
    else if (ipv4_is_zeronet(fl4->daddr))
        return (struct rtable *)ERR_PTR(-EINVAL);

    if (dev_out->flags & IFF_LOOPBACK)
        flags |= ROUTE_F_LOCAL;

    bool do_cache = true;
    if (type == RTN_BROADCAST) {
        flags |= ROUTE_F_BROADCAST | ROUTE_F_LOCAL;
        fi = nullptr;
    } else if (type == RTN_MULTICAST) {
        flags |= ROUTE_F_MULTICAST | ROUTE_F_LOCAL;
        if (!ip_check_mc_rcu(in_dev, fl4->daddr, fl4->saddr, fl4->flowi4_proto))
            flags &= ~ROUTE_F_LOCAL;
        else
            do_cache = false;
        // A default route does not carry multicast.
        if (fi && res->prefixlen < 4)
            fi = nullptr;
    }

    struct fib_nh_exception *fnhe = nullptr;
    do_cache &= fi != nullptr;
    if (do_cache) {
        struct fib_nh *nh = &FIB_RES_NH(*res);
        struct rtable *rth;
        fnhe = find_exception(nh, fl4->daddr);
        if (fnhe) {
            if (auto hook = READ_ONCE(output_exception_found_hook))
                hook(fnhe);
            rth = rcu_dereference(fnhe->fnhe_rth_output);
        } else {
            if ((fl4->flowi4_flags & FLOWI_FLAG_KNOWN_NH) &&
                !(nh->nh_gw && nh->nh_scope == RT_SCOPE_LINK)) {
                do_cache = false;
                goto add;
            }
            rth = READ_ONCE(*raw_cpu_ptr(nh->nh_pcpu_rth_output));
        }
        if (rt_cache_valid(rth)) {
            dst_hold(&rth->dst);
            return rth;
        }
    }

add:
    struct rtable *rth = rt_dst_alloc(dev_out, IN_DEV_CONF_GET(in_dev, NOPOLICY),
                                      IN_DEV_CONF_GET(in_dev, NOXFRM), do_cache);
    if (!rth)
        return (struct rtable *)ERR_PTR(-ENOBUFS);
    rth->dst.output = ip_output;
    rth->rt_flags = flags;
    rth->rt_type = type;
    rth->rt_iif = orig_oif ? orig_oif : 0;
    RT_CACHE_STAT_INC(out_slow_tot);

    if (flags & ROUTE_F_LOCAL)
        rth->dst.input = ip_local_deliver;
    if (flags & (ROUTE_F_BROADCAST | ROUTE_F_MULTICAST)) {
        if ((flags & ROUTE_F_LOCAL) && !(dev_out->flags & IFF_LOOPBACK)) {
            rth->dst.output = ip_mc_output;
            RT_CACHE_STAT_INC(out_slow_mc);
        }
        if (type == RTN_MULTICAST && IN_DEV_MFORWARD(in_dev) &&
            !ipv4_is_local_multicast(fl4->daddr)) {
            rth->dst.input = ip_mr_input;
            rth->dst.output = ip_mc_output;
        }
    }
    rt_set_nexthop(rth, fl4->daddr, res, fnhe, fi, 0);
    return rth;
}

extern "C" struct rtable *__ip_route_output_key(struct net *net, struct flowi4 *fl4)
{
    struct net_device *dev_out = nullptr;
    u8 tos = RT_FL_TOS(fl4);
    unsigned int flags = 0;
    struct fib_result res = {};
    struct rtable *rth;
    int orig_oif = fl4->flowi4_oif;

    fl4->flowi4_iif = LOOPBACK_IFINDEX;
    fl4->flowi4_tos = tos & IPTOS_RT_MASK;
    fl4->flowi4_scope = (tos & RTO_ONLINK) ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;

    rcu_read_lock();
    if (fl4->saddr) {
        rth = (struct rtable *)ERR_PTR(-EINVAL);
        if (ipv4_is_multicast(fl4->saddr) || ipv4_is_lbcast(fl4->saddr) ||
            ipv4_is_zeronet(fl4->saddr))
            goto out;
        if (!fl4->flowi4_oif && (ipv4_is_multicast(fl4->daddr) || ipv4_is_lbcast(fl4->daddr))) {
            // Multicast and broadcast leave through the device that owns the
            // source address.
            dev_out = __ip_dev_find(net, fl4->saddr, false);
            if (!dev_out)
                goto out;
            fl4->flowi4_oif = dev_out->ifindex;
            goto make_route;
        }
        if (!(fl4->flowi4_flags & FLOWI_FLAG_ANYSRC)) {
            if (!__ip_dev_find(net, fl4->saddr, false))
                goto out;
        }
    }

    if (fl4->flowi4_oif) {
        dev_out = dev_get_by_index_rcu(net, fl4->flowi4_oif);
        rth = (struct rtable *)ERR_PTR(-ENODEV);
        if (!dev_out)
            goto out;
        if (!(dev_out->flags & IFF_UP) || !__in_dev_get_rcu(dev_out)) {
            rth = (struct rtable *)ERR_PTR(-ENETUNREACH);
            goto out;
        }
        if (ipv4_is_local_multicast(fl4->daddr) || ipv4_is_lbcast(fl4->daddr)) {
            if (!fl4->saddr)
                fl4->saddr = inet_select_addr(dev_out, 0, RT_SCOPE_LINK);
            goto make_route;
        }
        if (!fl4->saddr) {
            if (ipv4_is_multicast(fl4->daddr))
                fl4->saddr = inet_select_addr(dev_out, 0, fl4->flowi4_scope);
            else if (!fl4->daddr)
                fl4->saddr = inet_select_addr(dev_out, 0, RT_SCOPE_HOST);
        }
    }

    if (!fl4->daddr) {
        fl4->daddr = fl4->saddr;
        if (!fl4->daddr)
            fl4->daddr = fl4->saddr = htonl(INADDR_LOOPBACK);
        dev_out = net->loopback_dev;
        fl4->flowi4_oif = LOOPBACK_IFINDEX;
        res.type = RTN_LOCAL;
        flags |= ROUTE_F_LOCAL;
        goto make_route;
    }

    if (fib_lookup(net, fl4, &res)) {
        res.fi = nullptr;
        res.table = nullptr;
        if (fl4->flowi4_oif) {
            // Without a route, a destination asked for on a given device is
            // taken to be on its link.
            if (!fl4->saddr)
                fl4->saddr = inet_select_addr(dev_out, 0, RT_SCOPE_LINK);
            res.type = RTN_UNICAST;
            goto make_route;
        }
        rth = (struct rtable *)ERR_PTR(-ENETUNREACH);
        goto out;
    }

    if (res.type == RTN_LOCAL) {
        if (!fl4->saddr) {
            if (res.fi->fib_prefsrc)
                fl4->saddr = res.fi->fib_prefsrc;
            else
                fl4->saddr = fl4->daddr;
        }
        dev_out = net->loopback_dev;
        fl4->flowi4_oif = dev_out->ifindex;
        flags |= ROUTE_F_LOCAL;
        goto make_route;
    }

    if (res.fi->fib_nhs > 1 && fl4->flowi4_oif == 0)
        fib_select_multipath(&res);
    else if (!res.prefixlen && res.table && res.table->tb_num_default > 1 &&
             res.type == RTN_UNICAST && !fl4->flowi4_oif)
        fib_select_default(&res);

    if (!fl4->saddr)
        fl4->saddr = fib_result_prefsrc(net, &res);
    dev_out = FIB_RES_DEV(res);
    fl4->flowi4_oif = dev_out->ifindex;

make_route:
    rth = __mkroute_output(&res, fl4, orig_oif, dev_out, flags);
out:
    rcu_read_unlock();
    return rth;
}
EXPORT_SYMBOL(__ip_route_output_key);

extern "C" struct rtable *ip_route_output_flow(struct net *net, struct flowi4 *flp4,
                                               struct sock *sk)
{
    struct rtable *rt = __ip_route_output_key(net, flp4);
    if (IS_ERR(rt) || !flp4->flowi4_proto)
        return rt;
    return reinterpret_cast<struct rtable *>(
        xfrm_lookup(net, &rt->dst, flowi4_to_flowi(flp4), sk, 0));
}
EXPORT_SYMBOL(ip_route_output_flow);

extern "C" int ip_rt_dump(struct sk_buff *skb, struct netlink_callback *)
{
    // No cloned routes exist to list.
    return (int)skb->len;
}
