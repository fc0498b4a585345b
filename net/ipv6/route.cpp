// IPv6 route entries and lookup: route objects and the per-namespace error
// routes, the table-level lookups (device match, router selection and
// scoring, equal-cost spreading, backtracking, per-destination clones) and
// the input, output and plain lookups on top of the policy rules.
#define pr_fmt(fmt) "IPv6: " fmt
#include <tovra/ip6_route.h>
#include <tovra/ip6_fib.h>
#include <tovra/ipv6.h>
#include <tovra/if_inet6.h>
#include <tovra/addrconf.h>
#include <tovra/netdevice.h>
#include <tovra/net_namespace.h>
#include <tovra/skbuff.h>
#include <tovra/sock.h>
#include <tovra/slab.h>
#include <tovra/jiffies.h>
#include <tovra/rcupdate.h>
#include <tovra/printk.h>
#include <tovra/bug.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <uapi/tovra/if.h>
#include <uapi/tovra/if_arp.h>
#include <uapi/tovra/in.h>
#include <tovra/route.h>
#include <tovra/icmpv6.h>
#include <tovra/ndisc.h>
#include <tovra/addrconf.h>
#include <tovra/workqueue.h>
#include "route6_internal.h"

namespace route6 {

extern "C" {
extern const u32 ip6_template_metrics[RTAX_MAX] = {};
}

struct rt6_info *rt6_null(struct net *net)
{
    return net->ipv6.ip6_null_entry;
}

bool ipv6_forwarding(struct net *net)
{
    return net->ipv6.devconf_all && net->ipv6.devconf_all->forwarding;
}

} // namespace route6

using namespace route6;

namespace {

// Which interface a route's IPv6 state belongs to (0 without one).
int rt6_idev_ifindex(const struct rt6_info *rt)
{
    return rt->rt6i_idev && rt->rt6i_idev->dev ? rt->rt6i_idev->dev->ifindex : 0;
}

bool dev_is_loopback(const struct net_device *dev)
{
    return dev && (dev->flags & IFF_LOOPBACK);
}

struct rt6_info *rt6_device_match(struct net *net, struct rt6_info *rt,
                                  const struct in6_addr *saddr, int oif, int flags)
{
    struct rt6_info *local = nullptr;

    if (!oif && ipv6_addr_any(saddr))
        return rt;
    for (struct rt6_info *sprt = rt; sprt; sprt = sprt->dst.rt6_next) {
        struct net_device *dev = sprt->dst.dev;
        if (!dev)
            continue;
        if (oif) {
            if (dev->ifindex == oif)
                return sprt;
            if (dev->flags & IFF_LOOPBACK) {
                if (rt6_idev_ifindex(sprt) != oif) {
                    if (flags & LOOKUP6_IFACE)
                        continue;
                    if (local && rt6_idev_ifindex(local) == oif)
                        continue;
                }
                local = sprt;
            }
        } else if (ipv6_chk_addr(net, saddr, dev, flags & LOOKUP6_IFACE)) {
            // The route whose device owns the source wins.
            return sprt;
        }
    }
    if (oif) {
        if (local)
            return local;
        if (flags & LOOKUP6_IFACE)
            return rt6_null(net);
    }
    return rt;
}

int rt6_check_dev(const struct rt6_info *rt, int oif)
{
    const struct net_device *dev = rt->dst.dev;
    if (!oif || (dev && dev->ifindex == oif))
        return 2;
    if (dev_is_loopback(dev) && rt6_idev_ifindex(rt) == oif)
        return 1;
    return 0;
}

// Low 1, medium 2, high 3, invalid 0.
int rt6_decode_pref(u32 flags)
{
    return (int)(((flags & RT6F_PREF_MASK) >> RT6F_PREF_SHIFT) ^ 2);
}

int rt6_check_neigh(const struct rt6_info *rt)
{
    if ((rt->rt6i_flags & RT6F_NONEXTHOP) || !(rt->rt6i_flags & RT6F_GATEWAY))
        return RT6_NUD_SUCCEED;
    // A router not yet known is worth trying; only one that failed to
    // answer is passed over (and probed again).
    int ret = RT6_NUD_SUCCEED;
    rcu_read_lock_bh();
    struct neighbour *neigh = __ipv6_neigh_lookup_noref(rt->dst.dev, &rt->rt6i_gateway);
    if (neigh) {
        read_lock(&neigh->lock);
        if (!(neigh->nud_state & NUD_VALID) && (neigh->nud_state & NUD_FAILED))
            ret = RT6_NUD_FAIL_PROBE;
        read_unlock(&neigh->lock);
    }
    rcu_read_unlock_bh();
    return ret;
}

extern "C" {
static int rt6_score_route(const struct rt6_info *rt, int oif, int strict)
{
    int m = rt6_check_dev(rt, oif);
    if (!m && (strict & LOOKUP6_IFACE))
        return RT6_NUD_FAIL_HARD;
    m |= rt6_decode_pref(rt->rt6i_flags) << 2;
    if (strict & LOOKUP6_REACHABLE) {
        int n = rt6_check_neigh(rt);
        if (n < 0)
            return n;
    }
    return m;
}
}

} // namespace

extern "C" {

// The solicitation leaves from a work item: the lookup that asks for it
// holds the table lock.
struct __rt6_probe_work {
    struct work_struct work;
    struct in6_addr target;
    struct net_device *dev;
};

static void rt6_probe_deferred(struct work_struct *w)
{
    auto *work = container_of(w, struct __rt6_probe_work, work);
    struct in6_addr mcaddr;
    addrconf_addr_solict_mult(&work->target, &mcaddr);
    ndisc_send_ns(work->dev, nullptr, &work->target, &mcaddr, nullptr);
    dev_put(work->dev);
    kfree(work);
}

// A router whose reachability is unknown is probed at most once per
// rtr_probe_interval.
static void rt6_probe(struct rt6_info *rt)
{
    if (!(rt->rt6i_flags & RT6F_GATEWAY))
        return;
    struct net_device *dev = rt->dst.dev;
    rcu_read_lock_bh();
    struct inet6_dev *idev = rt->rt6i_idev ? rt->rt6i_idev : __in6_dev_get(dev);
    struct neighbour *neigh = __ipv6_neigh_lookup_noref(dev, &rt->rt6i_gateway);
    bool due = !neigh;
    if (neigh) {
        write_lock(&neigh->lock);
        due = !(neigh->nud_state & NUD_VALID) && idev &&
              time_after(jiffies, neigh->updated + (unsigned long)idev->cnf.rtr_probe_interval);
    }
    struct __rt6_probe_work *work =
        due ? (struct __rt6_probe_work *)kmalloc(sizeof(*work), GFP_ATOMIC) : nullptr;
    if (neigh && work)
        __neigh_set_probe_once(neigh);
    if (neigh)
        write_unlock(&neigh->lock);
    if (work) {
        INIT_WORK(&work->work, rt6_probe_deferred);
        work->target = rt->rt6i_gateway;
        dev_hold(dev);
        work->dev = dev;
        schedule_work(&work->work);
    }
    rcu_read_unlock_bh();
}

} // extern "C"

namespace {

struct rt6_info *find_match(struct rt6_info *rt, int oif, int strict, int *mpri,
                            struct rt6_info *match)
{
    if (rt6_check_expired(rt))
        return match;
    int m = rt6_score_route(rt, oif, strict);
    if (m == RT6_NUD_FAIL_HARD)
        return match;
    if (strict & LOOKUP6_REACHABLE)
        rt6_probe(rt);
    if (m > *mpri) {
        *mpri = m;
        match = rt;
    }
    return match;
}

struct rt6_info *rt6_select(struct net *net, struct fib6_node *fn, int oif, int strict)
{
    struct rt6_info *rt0 = fn->rr_ptr;
    if (!rt0)
        fn->rr_ptr = rt0 = fn->leaf;

    u32 metric = rt0->rt6i_metric;
    int mpri = -1;
    struct rt6_info *match = nullptr;
    for (struct rt6_info *rt = rt0; rt && rt->rt6i_metric == metric; rt = rt->dst.rt6_next)
        match = find_match(rt, oif, strict, &mpri, match);
    for (struct rt6_info *rt = fn->leaf; rt && rt != rt0 && rt->rt6i_metric == metric;
         rt = rt->dst.rt6_next)
        match = find_match(rt, oif, strict, &mpri, match);
    return match ? match : rt6_null(net);
}

u32 read_word(const void *p)
{
    u32 v;
    __builtin_memcpy(&v, p, 4);
    return v;
}

u32 rt6_multipath_hash(const struct flowi6 *fl6)
{
    u32 h = fl6->flowi6_proto;
    for (int i = 0; i < 4; i++)
        h ^= read_word(&fl6->daddr.s6_addr32[i]) ^ read_word(&fl6->saddr.s6_addr32[i]);
    switch (fl6->flowi6_proto) {
    case IPPROTO_TCP:
    case IPPROTO_UDP:
    case IPPROTO_SCTP: {
        u16 sport, dport;
        __builtin_memcpy(&sport, &fl6->uli.ports.sport, 2);
        __builtin_memcpy(&dport, &fl6->uli.ports.dport, 2);
        h ^= sport;
        h ^= dport;
        break;
    }
    case IPPROTO_ICMPV6:
        h ^= fl6->uli.icmpt.type;
        h ^= fl6->uli.icmpt.code;
        break;
    default:
        break;
    }
    h ^= read_word(&fl6->flowlabel);
    h ^= (h >> 7) ^ (h >> 12);
    return h;
}

extern "C" {
static struct rt6_info *rt6_multipath_select(struct rt6_info *match, const struct flowi6 *fl6,
                                             int oif, int strict)
{
    unsigned int k = rt6_multipath_hash(fl6) % (match->rt6i_nsiblings + 1);
    if (!k)
        return match;
    struct rt6_info *sibling;
    list_for_each_entry(sibling, &match->rt6i_siblings, rt6i_siblings) {
        if (--k == 0)
            return rt6_score_route(sibling, oif, strict) < 0 ? match : sibling;
    }
    return match;
}
}

} // namespace

namespace route6 {

// From a node whose selection gave the null route: the next less specific
// node holding routes, or null at the top.
struct fib6_node *fib6_backtrack(struct fib6_node *fn, const struct in6_addr *saddr)
{
    for (;;) {
        if (fn->fn_flags & FN_TOP_ROOT)
            return nullptr;
        struct fib6_node *pn = fn->parent;
        if (pn->subtree && pn->subtree != fn)
            fn = fib6_lookup(pn->subtree, nullptr, saddr);
        else
            fn = pn;
        if (fn->fn_flags & FN_HAS_ROUTES)
            return fn;
    }
}

} // namespace route6

namespace {

struct rt6_info *rt6_alloc_cow(struct rt6_info *ort, const struct in6_addr *daddr,
                               const struct in6_addr *saddr)
{
    struct rt6_info *rt = ip6_rt_copy(ort, daddr);
    if (!rt)
        return nullptr;
    if (ort->rt6i_dst.plen != 128 && ipv6_addr_equal(&ort->rt6i_dst.addr, daddr))
        rt->rt6i_flags |= RT6F_ANYCAST;
    rt->rt6i_flags |= RT6F_CACHE;
    if (rt->rt6i_src.plen && saddr) {
        rt->rt6i_src.addr = *saddr;
        rt->rt6i_src.plen = 128;
    }
    return rt;
}

struct rt6_info *rt6_alloc_clone(struct rt6_info *ort, const struct in6_addr *daddr)
{
    struct rt6_info *rt = ip6_rt_copy(ort, daddr);
    if (rt)
        rt->rt6i_flags |= RT6F_CACHE;
    return rt;
}

extern "C" {
static struct rt6_info *ip6_pol_route(struct net *net, struct fib6_table *table, int oif,
                                      struct flowi6 *fl6, int flags)
{
    struct rt6_info *rt, *nrt;
    int strict = flags & LOOKUP6_IFACE;
    int reachable = ipv6_forwarding(net) ? 0 : LOOKUP6_REACHABLE;
    int attempts = 3;

relookup:
    read_lock_bh(&table->tb6_lock);
restart_2:
    {
        struct fib6_node *fn = fib6_lookup(&table->tb6_root, &fl6->daddr, &fl6->saddr);
        for (;;) {
            rt = rt6_select(net, fn, oif, strict | reachable);
            if (rt->rt6i_nsiblings)
                rt = rt6_multipath_select(rt, fl6, oif, strict | reachable);
            if (rt != rt6_null(net))
                break;
            fn = fib6_backtrack(fn, &fl6->saddr);
            if (!fn)
                break;
        }
    }
    if (rt == rt6_null(net) || (rt->rt6i_flags & RT6F_CACHE)) {
        if (reachable) {
            reachable = 0;
            goto restart_2;
        }
        dst_hold(&rt->dst);
        read_unlock_bh(&table->tb6_lock);
        goto out;
    }
    dst_hold(&rt->dst);
    read_unlock_bh(&table->tb6_lock);

    if (!(rt->rt6i_flags & (RT6F_NONEXTHOP | RT6F_GATEWAY)))
        nrt = rt6_alloc_cow(rt, &fl6->daddr, &fl6->saddr);
    else if (!(rt->dst.flags & DST_HOST))
        nrt = rt6_alloc_clone(rt, &fl6->daddr);
    else
        goto out;

    ip6_rt_put(rt);
    rt = nrt ? nrt : rt6_null(net);
    dst_hold(&rt->dst);
    if (nrt) {
        if (!ip6_ins_rt(nrt))
            goto out;
    }
    if (--attempts <= 0)
        goto out;
    // The same clone went in concurrently: look again.
    ip6_rt_put(rt);
    goto relookup;

out:
    rt->dst.lastuse = jiffies;
    rt->dst.__use++;
    return rt;
}
}

} // namespace

extern "C" {

struct rt6_info *ip6_dst_alloc(struct net *net, struct net_device *dev, int flags,
                               struct fib6_table *table)
{
    auto *rt = (struct rt6_info *)dst_alloc(&net->ipv6.ip6_dst_ops, dev, 0,
                                            DST_OBSOLETE_FORCE_CHK, (unsigned short)flags);
    if (!rt)
        return nullptr;
    __builtin_memset((u8 *)rt + sizeof(rt->dst), 0, sizeof(*rt) - sizeof(rt->dst));
    rt6_init_peer(rt, table ? &table->tb6_peers : net->ipv6.peers);
    rt->rt6i_genid = (u32)atomic_read(&net->ipv6.rt_genid);
    INIT_LIST_HEAD(&rt->rt6i_siblings);
    return rt;
}

struct rt6_info *ip6_rt_copy(struct rt6_info *ort, const struct in6_addr *dest)
{
    struct net *net = dev_net(ort->dst.dev);
    struct rt6_info *rt = ip6_dst_alloc(net, ort->dst.dev, 0, ort->rt6i_table);
    if (!rt)
        return nullptr;
    rt->dst.input = ort->dst.input;
    rt->dst.output = ort->dst.output;
    rt->dst.flags |= DST_HOST;
    rt->rt6i_dst.addr = *dest;
    rt->rt6i_dst.plen = 128;
    rt6_copy_metrics(rt, ort);
    rt->dst.error = ort->dst.error;
    rt->rt6i_idev = ort->rt6i_idev;
    if (rt->rt6i_idev)
        in6_dev_hold(rt->rt6i_idev);
    rt->dst.lastuse = jiffies;
    rt->rt6i_gateway = (ort->rt6i_flags & RT6F_GATEWAY) ? ort->rt6i_gateway : *dest;
    rt->rt6i_flags = ort->rt6i_flags & ~RT6F_EXPIRES;
    dst_hold(&ort->dst);
    rt->dst.from = &ort->dst;
    rt->rt6i_metric = 0;
    rt->rt6i_src = ort->rt6i_src;
    rt->rt6i_prefsrc = ort->rt6i_prefsrc;
    rt->rt6i_table = ort->rt6i_table;
    return rt;
}

bool rt6_check_expired(const struct rt6_info *rt)
{
    if (rt->rt6i_flags & RT6F_EXPIRES)
        return time_after(jiffies, rt->dst.expires);
    if (rt->dst.from)
        return rt6_check_expired((const struct rt6_info *)rt->dst.from);
    return false;
}

int __ip6_ins_rt(struct rt6_info *rt, struct nl_info *info)
{
    struct fib6_table *table = rt->rt6i_table;
    write_lock_bh(&table->tb6_lock);
    int err = fib6_add(&table->tb6_root, rt, info);
    write_unlock_bh(&table->tb6_lock);
    return err;
}

int ip6_ins_rt(struct rt6_info *rt)
{
    struct nl_info info = { .nlh = nullptr, .nl_net = dev_net(rt->dst.dev), .portid = 0 };
    return __ip6_ins_rt(rt, &info);
}

int __ip6_del_rt(struct rt6_info *rt, struct nl_info *info)
{
    struct net *net = info->nl_net;
    int err;
    if (rt == rt6_null(net)) {
        err = -ENOENT;
    } else {
        struct fib6_table *table = rt->rt6i_table;
        write_lock_bh(&table->tb6_lock);
        err = fib6_del(rt, info);
        write_unlock_bh(&table->tb6_lock);
    }
    ip6_rt_put(rt);
    return err;
}

int ip6_del_rt(struct rt6_info *rt)
{
    struct nl_info info = { .nlh = nullptr, .nl_net = dev_net(rt->dst.dev), .portid = 0 };
    return __ip6_del_rt(rt, &info);
}

struct rt6_info *ip6_pol_route_lookup(struct net *net, struct fib6_table *table,
                                      struct flowi6 *fl6, int flags)
{
    struct rt6_info *rt;
    read_lock_bh(&table->tb6_lock);
    struct fib6_node *fn = fib6_lookup(&table->tb6_root, &fl6->daddr, &fl6->saddr);
    for (;;) {
        rt = rt6_device_match(net, fn->leaf, &fl6->saddr, fl6->flowi6_oif, flags);
        if (rt->rt6i_nsiblings && fl6->flowi6_oif == 0)
            rt = rt6_multipath_select(rt, fl6, fl6->flowi6_oif, flags);
        if (rt != rt6_null(net))
            break;
        fn = fib6_backtrack(fn, &fl6->saddr);
        if (!fn)
            break;
    }
    dst_use(&rt->dst, jiffies);
    read_unlock_bh(&table->tb6_lock);
    return rt;
}

struct rt6_info *ip6_pol_route_input(struct net *net, struct fib6_table *table,
                                     struct flowi6 *fl6, int flags)
{
    return ip6_pol_route(net, table, fl6->flowi6_iif, fl6, flags);
}

struct rt6_info *ip6_pol_route_output(struct net *net, struct fib6_table *table,
                                      struct flowi6 *fl6, int flags)
{
    return ip6_pol_route(net, table, fl6->flowi6_oif, fl6, flags);
}

struct dst_entry *ip6_route_lookup(struct net *net, struct flowi6 *fl6, int flags)
{
    return fib6_rule_lookup(net, fl6, flags, ip6_pol_route_lookup);
}

struct rt6_info *rt6_lookup(struct net *net, const struct in6_addr *daddr,
                            const struct in6_addr *saddr, int oif, int strict)
{
    struct flowi6 fl6 = {};
    fl6.flowi6_oif = oif;
    fl6.daddr = *daddr;
    int flags = strict ? LOOKUP6_IFACE : 0;
    if (saddr) {
        fl6.saddr = *saddr;
        flags |= LOOKUP6_HAS_SADDR;
    }
    struct dst_entry *dst = fib6_rule_lookup(net, &fl6, flags, ip6_pol_route_lookup);
    if (dst->error == 0)
        return (struct rt6_info *)dst;
    dst_release(dst);
    return nullptr;
}

struct dst_entry *ip6_route_input_lookup(struct net *net, struct net_device *dev,
                                         struct flowi6 *fl6, int flags)
{
    if ((__ipv6_addr_type(&fl6->daddr) & (ADDR6_MULTICAST | ADDR6_LOOPBACK | ADDR6_LINKLOCAL)) &&
        dev->type != ARPHRD_PIMREG)
        flags |= LOOKUP6_IFACE;
    return fib6_rule_lookup(net, fl6, flags, ip6_pol_route_input);
}

int ip6_route_input(struct sk_buff *skb)
{
    const struct ipv6hdr *iph = ipv6_hdr(skb);
    struct net *net = dev_net(skb->dev);
    struct flowi6 fl6 = {};
    fl6.flowi6_iif = skb->dev->ifindex;
    fl6.daddr = iph->daddr;
    fl6.saddr = iph->saddr;
    fl6.flowlabel = ip6_flowinfo(iph);
    fl6.flowi6_mark = skb->mark;
    fl6.flowi6_proto = iph->nexthdr;
    skb_dst_set(skb, ip6_route_input_lookup(net, skb->dev, &fl6, LOOKUP6_HAS_SADDR));
    return 0;
}

struct dst_entry *ip6_route_output(struct net *net, const struct sock *sk, struct flowi6 *fl6)
{
    int flags = 0;
    fl6->flowi6_iif = LOOPBACK_IFINDEX;
    if ((sk && sk->sk_bound_dev_if) ||
        (__ipv6_addr_type(&fl6->daddr) & (ADDR6_MULTICAST | ADDR6_LOOPBACK | ADDR6_LINKLOCAL)))
        flags |= LOOKUP6_IFACE;
    if (!ipv6_addr_any(&fl6->saddr))
        flags |= LOOKUP6_HAS_SADDR;
    else if (sk && inet6_sk(sk))
        flags |= rt6_srcprefs2flags(inet6_sk(sk)->srcprefs);
    return fib6_rule_lookup(net, fl6, flags, ip6_pol_route_output);
}
EXPORT_SYMBOL(ip6_route_output);

// Error routes' handlers.

static int ip6_pkt_drop(struct sk_buff *skb, u8 code, int ipstats_mib_noroutes)
{
    struct dst_entry *dst = skb_dst(skb);
    struct inet6_dev *idev = dst ? ((struct rt6_info *)dst)->rt6i_idev : nullptr;
    struct net *net = dev_net(dst && dst->dev ? dst->dev : skb->dev);
    int field = ipstats_mib_noroutes;
    if (field == IPSTATS_MIB_INNOROUTES && __ipv6_addr_type(&ipv6_hdr(skb)->daddr) == ADDR6_ANY)
        field = IPSTATS_MIB_INADDRERRORS;
    IP6_INC_STATS(net, idev, field);
    icmpv6_send(skb, ICMPV6_DEST_UNREACH, code, 0);
    kfree_skb(skb);
    return 0;
}

int ip6_pkt_discard(struct sk_buff *skb)
{
    return ip6_pkt_drop(skb, 0, IPSTATS_MIB_INNOROUTES);
}

int ip6_pkt_discard_out(struct sk_buff *skb)
{
    skb->dev = skb_dst(skb)->dev;
    return ip6_pkt_drop(skb, 0, IPSTATS_MIB_OUTNOROUTES);
}

int ip6_pkt_prohibit(struct sk_buff *skb)
{
    return ip6_pkt_drop(skb, 1, IPSTATS_MIB_INNOROUTES);
}

int ip6_pkt_prohibit_out(struct sk_buff *skb)
{
    skb->dev = skb_dst(skb)->dev;
    return ip6_pkt_drop(skb, 1, IPSTATS_MIB_OUTNOROUTES);
}

} // extern "C"
