// Next-hop exceptions: what was learnt about one destination behind a FIB
// next hop (a path MTU from "fragmentation needed", a gateway from a
// redirect), with the rate-limited redirects and unreachable errors a
// router sends, the source address IP options record and the choice of IP
// identifications.
#include <tovra/route.h>
#include <tovra/ip_fib.h>
#include <tovra/inetdevice.h>
#include <tovra/inetpeer.h>
#include <tovra/netdevice.h>
#include <tovra/ip.h>
#include <tovra/inet_sock.h>
#include <tovra/sock.h>
#include <tovra/arp.h>
#include <tovra/neighbour.h>
#include <tovra/netevent.h>
#include <tovra/secure_seq.h>
#include <tovra/slab.h>
#include <tovra/percpu.h>
#include <tovra/cpumask.h>
#include <tovra/spinlock.h>
#include <tovra/export.h>
#include <tovra/printk.h>
#include <tovra/net_utils.h>
#include <uapi/tovra/icmp.h>
#include <uapi/tovra/if_ether.h>
#include "route_internal.h"

using namespace route;

// The type of service a socket routes with: a link-scope lookup when it is
// marked to route locally.
static u8 sk_route_tos(const struct sock *sk)
{
    return (u8)(RT_TOS(inet_sk(sk)->tos) | (sock_flag(sk, SOCK_LOCALROUTE) ? RTO_ONLINK : 0));
}

// A socket that may use any source, or writes its own headers.
static u8 sk_flow_flags(const struct sock *sk)
{
    const struct inet_sock *inet = inet_sk(sk);
    return (inet->transparent || inet->hdrincl) ? FLOWI_FLAG_ANYSRC : 0;
}

static u8 sk_route_proto(const struct sock *sk)
{
    return inet_sk(sk)->hdrincl ? (u8)IPPROTO_RAW : (u8)sk->sk_protocol;
}

static const struct icmphdr *icmp_header(const struct sk_buff *skb)
{
    return (const struct icmphdr *)skb_transport_header(skb);
}

extern "C" {
// Every writer of every exception record, and the binding of entries to
// them; bottom halves off. Readers walk the chains under RCU.
DEFINE_SPINLOCK(fnhe_lock);
} // extern "C"

#define FNHE_RECLAIM_DEPTH 5

static u32 fnhe_hashfun(__be32 daddr)
{
    u32 hval = (__force u32)daddr;
    hval ^= (hval >> 11) ^ (hval >> 22);
    return hval & (FNHE_HASH_SIZE - 1);
}

namespace route {

extern "C" {
struct fib_nh_exception *find_exception(struct fib_nh *nh, __be32 daddr)
{
    struct fnhe_hash_bucket *hash = rcu_dereference(nh->nh_exceptions);
    if (!hash)
        return nullptr;
    for (struct fib_nh_exception *fnhe = rcu_dereference(hash[fnhe_hashfun(daddr)].chain); fnhe;
         fnhe = rcu_dereference(fnhe->fnhe_next)) {
        if (fnhe->fnhe_daddr == daddr)
            return fnhe;
    }
    return nullptr;
}
} // extern "C"

} // namespace route

static void fnhe_flush_slot(struct rtable __rcu **slot)
{
    struct rtable *rt = rcu_dereference_protected(*slot, 1);
    if (rt) {
        RCU_INIT_POINTER(*slot, nullptr);
        rt_free(rt);
    }
}

extern "C" void fnhe_flush_routes(struct fib_nh_exception *fnhe)
{
    fnhe_flush_slot(&fnhe->fnhe_rth_input);
    fnhe_flush_slot(&fnhe->fnhe_rth_output);
}

static void fill_route_from_fnhe(struct rtable *rt, const struct fib_nh_exception *fnhe)
{
    rt->rt_pmtu = fnhe->fnhe_pmtu;
    rt->dst.expires = fnhe->fnhe_expires;
    if (fnhe->fnhe_gw) {
        rt->rt_flags |= ROUTE_F_REDIRECTED;
        rt->rt_gateway = fnhe->fnhe_gw;
        rt->rt_uses_gateway = 1;
    }
}

// Unlinks the record with the oldest stamp of a chain, with its cached
// routes; freed after a grace period. Its destination is cleared so that
// an entry being built for it by a reader that found it is not bound to it.
static void fnhe_remove_oldest(struct fnhe_hash_bucket *bucket)
{
    struct fib_nh_exception __rcu **oldest_p = &bucket->chain;
    struct fib_nh_exception *oldest = rcu_dereference_protected(*oldest_p, 1);
    for (struct fib_nh_exception __rcu **p = &bucket->chain;;) {
        struct fib_nh_exception *fnhe = rcu_dereference_protected(*p, 1);
        if (!fnhe)
            break;
        if (time_before(fnhe->fnhe_stamp, oldest->fnhe_stamp)) {
            oldest = fnhe;
            oldest_p = p;
        }
        p = &fnhe->fnhe_next;
    }
    fnhe_flush_routes(oldest);
    oldest->fnhe_daddr = 0;
    rcu_assign_pointer(*oldest_p, rcu_dereference_protected(oldest->fnhe_next, 1));
    kfree_rcu(oldest, rcu);
}

extern "C" void update_or_create_fnhe(struct fib_nh *nh, __be32 daddr, __be32 gw, u32 pmtu,
                                      unsigned long expires)
{
    spin_lock_bh(&fnhe_lock);
    struct fnhe_hash_bucket *hash = rcu_dereference_protected(nh->nh_exceptions, 1);
    if (!hash) {
        hash = (struct fnhe_hash_bucket *)kzalloc(FNHE_HASH_SIZE * sizeof(*hash), GFP_ATOMIC);
        if (!hash)
            goto out_unlock;
        rcu_assign_pointer(nh->nh_exceptions, hash);
    }
    {
        struct fnhe_hash_bucket *bucket = &hash[fnhe_hashfun(daddr)];
        int depth = 0;
        struct fib_nh_exception *fnhe;
        for (fnhe = rcu_dereference_protected(bucket->chain, 1); fnhe;
             fnhe = rcu_dereference_protected(fnhe->fnhe_next, 1)) {
            if (fnhe->fnhe_daddr == daddr)
                break;
            depth++;
        }

        if (fnhe) {
            if (gw)
                fnhe->fnhe_gw = gw;
            if (pmtu) {
                fnhe->fnhe_pmtu = pmtu;
                fnhe->fnhe_expires = max(1UL, expires);
            }
            // The record's own entries learn it in place.
            struct rtable *rt = rcu_dereference_protected(fnhe->fnhe_rth_input, 1);
            if (rt)
                fill_route_from_fnhe(rt, fnhe);
            rt = rcu_dereference_protected(fnhe->fnhe_rth_output, 1);
            if (rt)
                fill_route_from_fnhe(rt, fnhe);
        } else {
            if (depth > FNHE_RECLAIM_DEPTH)
                fnhe_remove_oldest(bucket);
            fnhe = (struct fib_nh_exception *)kzalloc(sizeof(*fnhe), GFP_ATOMIC);
            if (!fnhe)
                goto out_unlock;
            fnhe->fnhe_genid = fnhe_genid(dev_net(nh->nh_dev));
            fnhe->fnhe_daddr = daddr;
            fnhe->fnhe_gw = gw;
            fnhe->fnhe_pmtu = pmtu;
            fnhe->fnhe_expires = expires;
            fnhe->fnhe_next = bucket->chain;
            rcu_assign_pointer(bucket->chain, fnhe);
            // Published before the slots are read: an entry cached after
            // this read finds the record itself.
            smp_mb();

            // The next hop's cached entries do not know the record: their
            // users route again and find it.
            struct rtable *rt = rcu_dereference_protected(nh->nh_rth_input, 1);
            if (rt)
                rt->dst.obsolete = DST_OBSOLETE_KILL;
            int cpu;
            for_each_possible_cpu(cpu) {
                struct rtable *prt = *per_cpu_ptr(nh->nh_pcpu_rth_output, cpu);
                if (prt)
                    prt->dst.obsolete = DST_OBSOLETE_KILL;
            }
        }
        fnhe->fnhe_stamp = jiffies;
    }
out_unlock:
    spin_unlock_bh(&fnhe_lock);
}

namespace route {

extern "C" {
bool rt_bind_exception(struct rtable *rt, struct fib_nh_exception *fnhe, __be32 daddr)
{
    bool ret = false;
    spin_lock_bh(&fnhe_lock);
    if (daddr == fnhe->fnhe_daddr) {
        struct rtable __rcu **porig =
            rt_is_input_route(rt) ? &fnhe->fnhe_rth_input : &fnhe->fnhe_rth_output;
        struct rtable *orig = rcu_dereference_protected(*porig, 1);
        int genid = fnhe_genid(dev_net(rt->dst.dev));
        if (fnhe->fnhe_genid != genid) {
            // Learnt before the last flush: forgotten.
            fnhe->fnhe_genid = genid;
            fnhe->fnhe_gw = 0;
            fnhe->fnhe_pmtu = 0;
            fnhe->fnhe_expires = 0;
            fnhe_flush_routes(fnhe);
            orig = nullptr;
        }
        fill_route_from_fnhe(rt, fnhe);
        if (!rt->rt_gateway)
            rt->rt_gateway = daddr;
        if (!(rt->dst.flags & DST_NOCACHE)) {
            rcu_assign_pointer(*porig, rt);
            if (orig)
                rt_free(orig);
            ret = true;
        }
        fnhe->fnhe_stamp = jiffies;
    }
    spin_unlock_bh(&fnhe_lock);
    return ret;
}
} // extern "C"

} // namespace route

// ---- Path MTU -----------------------------------------------------------------------------

extern "C" {
static void __ip_rt_update_pmtu(struct rtable *rt, struct flowi4 *fl4, u32 mtu)
{
    struct dst_entry *dst = &rt->dst;
    if (dst_metric_locked(dst, RTAX_MTU))
        return;
    if (dst->dev->mtu < mtu)
        return;
    // "min_pmtu" is root's to set: a negative one raises nothing, rather
    // than every MTU to four gigabytes.
    if (ip_rt_min_pmtu > 0 && mtu < (u32)ip_rt_min_pmtu)
        mtu = (u32)ip_rt_min_pmtu;
    if (rt->rt_pmtu == mtu && time_before(jiffies, dst->expires - ip_rt_mtu_expires / 2))
        return;

    rcu_read_lock();
    struct fib_result res;
    if (fib_lookup(dev_net(dst->dev), fl4, &res) == 0) {
        struct fib_nh *nh = &FIB_RES_NH(res);
        update_or_create_fnhe(nh, fl4->daddr, 0, mtu, jiffies + ip_rt_mtu_expires);
    }
    rcu_read_unlock();
}
} // extern "C"

static void build_skb_flow_key(struct flowi4 *fl4, const struct sk_buff *skb,
                               const struct sock *sk)
{
    const struct iphdr *iph = ip_hdr(skb);
    *fl4 = {};
    fl4->daddr = iph->daddr;
    fl4->saddr = iph->saddr;
    if (sk) {
        fl4->flowi4_oif = sk->sk_bound_dev_if;
        fl4->flowi4_mark = sk->sk_mark;
        fl4->flowi4_tos = sk_route_tos(sk);
        fl4->flowi4_proto = sk_route_proto(sk);
    } else {
        fl4->flowi4_oif = skb->dev->ifindex;
        fl4->flowi4_mark = skb->mark;
        fl4->flowi4_tos = RT_TOS(iph->tos);
        fl4->flowi4_proto = iph->protocol;
    }
}

static void build_sk_flow_key(struct flowi4 *fl4, const struct sock *sk)
{
    const struct inet_sock *inet = inet_sk(sk);
    rcu_read_lock();
    __be32 daddr = inet_sk_first_hop(inet, rcu_dereference(inet->inet_opt));
    *fl4 = {};
    fl4->flowi4_oif = sk->sk_bound_dev_if;
    fl4->flowi4_mark = sk->sk_mark;
    fl4->flowi4_tos = sk_route_tos(sk);
    fl4->flowi4_scope = RT_SCOPE_UNIVERSE;
    fl4->flowi4_proto = sk_route_proto(sk);
    fl4->flowi4_flags = sk_flow_flags(sk);
    fl4->daddr = daddr;
    fl4->saddr = inet->inet_saddr;
    rcu_read_unlock();
}

static void ip_rt_build_flow_key(struct flowi4 *fl4, const struct sock *sk,
                                 const struct sk_buff *skb)
{
    if (skb)
        build_skb_flow_key(fl4, skb, sk);
    else
        build_sk_flow_key(fl4, sk);
}

extern "C" void ip_rt_update_pmtu(struct dst_entry *dst, struct sock *sk, struct sk_buff *skb,
                                  u32 mtu)
{
    struct flowi4 fl4;
    ip_rt_build_flow_key(&fl4, sk, skb);
    __ip_rt_update_pmtu((struct rtable *)dst, &fl4, mtu);
}

// The key of the quoted header at skb->data.
static void quoted_flow_key(struct flowi4 *fl4, const struct sk_buff *skb, int oif, u32 mark,
                            u8 protocol, int flow_flags)
{
    const struct iphdr *iph = (const struct iphdr *)skb->data;
    *fl4 = {};
    fl4->flowi4_oif = oif;
    fl4->flowi4_mark = mark;
    fl4->flowi4_tos = RT_TOS(iph->tos);
    fl4->flowi4_scope = RT_SCOPE_UNIVERSE;
    fl4->flowi4_proto = protocol;
    fl4->flowi4_flags = (u8)flow_flags;
    fl4->daddr = iph->daddr;
    fl4->saddr = iph->saddr;
}

extern "C" void ipv4_update_pmtu(struct sk_buff *skb, struct net *net, u32 mtu, int oif,
                                 u32 mark, u8 protocol, int flow_flags)
{
    struct flowi4 fl4;
    quoted_flow_key(&fl4, skb, oif, mark, protocol, flow_flags);
    struct rtable *rt = __ip_route_output_key(net, &fl4);
    if (!IS_ERR(rt)) {
        __ip_rt_update_pmtu(rt, &fl4, mtu);
        ip_rt_put(rt);
    }
}
EXPORT_SYMBOL(ipv4_update_pmtu);

static void __ipv4_sk_update_pmtu(struct sk_buff *skb, struct sock *sk, u32 mtu)
{
    struct flowi4 fl4;
    quoted_flow_key(&fl4, skb, sk->sk_bound_dev_if, sk->sk_mark, sk->sk_protocol, 0);
    fl4.flowi4_tos = sk_route_tos(sk);
    struct rtable *rt = __ip_route_output_key(sock_net(sk), &fl4);
    if (!IS_ERR(rt)) {
        __ip_rt_update_pmtu(rt, &fl4, mtu);
        ip_rt_put(rt);
    }
}

extern "C" void ipv4_sk_update_pmtu(struct sk_buff *skb, struct sock *sk, u32 mtu)
{
    if (inet_sk(sk)->pmtudisc == IP_PMTUDISC_INTERFACE)
        return;
    spin_lock(&sk->sk_lock.slock);
    struct dst_entry *odst = sk_dst_get(sk);
    if (sock_owned_by_user(sk) || !odst) {
        __ipv4_sk_update_pmtu(skb, sk, mtu);
        goto out;
    }
    {
        struct flowi4 fl4;
        quoted_flow_key(&fl4, skb, sk->sk_bound_dev_if, sk->sk_mark, sk->sk_protocol, 0);
        fl4.flowi4_tos = sk_route_tos(sk);
        struct rtable *rt = (struct rtable *)odst;
        bool is_new = false;
        if (odst->obsolete && !odst->ops->check(odst, 0)) {
            rt = ip_route_output_flow(sock_net(sk), &fl4, sk);
            if (IS_ERR(rt))
                goto out;
            is_new = true;
        }
        __ip_rt_update_pmtu((struct rtable *)rt->dst.path, &fl4, mtu);
        if (!rt->dst.ops->check(&rt->dst, 0)) {
            if (is_new)
                dst_release(&rt->dst);
            rt = ip_route_output_flow(sock_net(sk), &fl4, sk);
            if (IS_ERR(rt))
                goto out;
            is_new = true;
        }
        if (is_new)
            sk_dst_set(sk, &rt->dst);
    }
out:
    spin_unlock(&sk->sk_lock.slock);
    dst_release(odst);
}
EXPORT_SYMBOL(ipv4_sk_update_pmtu);

// ---- Redirects ---------------------------------------------------------------------------

extern "C" {
static void __ip_do_redirect(struct rtable *rt, struct sk_buff *skb, struct flowi4 *fl4,
                             bool kill_route)
{
    __be32 new_gw = icmp_header(skb)->un.gateway;
    __be32 old_gw = ip_hdr(skb)->saddr;
    struct net_device *dev = skb->dev;

    switch (icmp_header(skb)->code & 7) {
    case ICMP_REDIR_NET:
    case ICMP_REDIR_NETTOS:
    case ICMP_REDIR_HOST:
    case ICMP_REDIR_HOSTTOS:
        break;
    default:
        return;
    }
    if (rt->rt_gateway != old_gw)
        return;
    struct in_device *in_dev = __in_dev_get_rcu(dev);
    if (!in_dev)
        return;

    struct net *net = dev_net(dev);
    if (new_gw == old_gw || !IN_DEV_RX_REDIRECTS(in_dev) || ipv4_is_multicast(new_gw) ||
        ipv4_is_lbcast(new_gw) || ipv4_is_zeronet(new_gw))
        goto reject_redirect;
    if (!IN_DEV_SHARED_MEDIA(in_dev)) {
        if (!inet_addr_onlink(in_dev, new_gw, old_gw))
            goto reject_redirect;
        if (IN_DEV_SEC_REDIRECTS(in_dev) && ip_fib_check_default(new_gw, dev))
            goto reject_redirect;
    } else {
        if (inet_addr_type(net, new_gw) != RTN_UNICAST)
            goto reject_redirect;
    }

    {
        // The new gateway's own entry (the route's gateway is the old one).
        struct neighbour *n = arp_neigh_get(&new_gw, rt->dst.dev);
        if (IS_ERR(n))
            return;
        if (!(n->nud_state & NUD_VALID)) {
            neigh_event_send(n, nullptr);
        } else {
            struct fib_result res;
            if (fib_lookup(net, fl4, &res) == 0) {
                struct fib_nh *nh = &FIB_RES_NH(res);
                update_or_create_fnhe(nh, fl4->daddr, new_gw, 0, 0);
            }
            if (kill_route)
                rt->dst.obsolete = DST_OBSOLETE_KILL;
            call_netevent_notifiers(NETEVENT_NEIGH_UPDATE, n);
        }
        neigh_release(n);
    }
    return;

reject_redirect:
    if (IN_DEV_LOG_MARTIANS(in_dev)) {
        const struct iphdr *iph = (const struct iphdr *)skb->data;
        __be32 daddr = iph->daddr;
        __be32 saddr = iph->saddr;
        if (net_ratelimit())
            pr_info("IPv4: Redirect from %pI4 on %s about %pI4 ignored\n"
                    "  Advised path = %pI4 -> %pI4\n",
                    &old_gw, dev->name, &new_gw, &saddr, &daddr);
    }
}
} // extern "C"

extern "C" void ip_do_redirect(struct dst_entry *dst, struct sock *sk, struct sk_buff *skb)
{
    const struct iphdr *iph = (const struct iphdr *)skb->data;
    struct flowi4 fl4;
    quoted_flow_key(&fl4, skb, skb->dev->ifindex, skb->mark, iph->protocol, 0);
    if (sk) {
        fl4.flowi4_oif = sk->sk_bound_dev_if;
        fl4.flowi4_mark = sk->sk_mark;
        fl4.flowi4_tos = sk_route_tos(sk);
        fl4.flowi4_proto = sk_route_proto(sk);
    }
    __ip_do_redirect((struct rtable *)dst, skb, &fl4, true);
}

extern "C" void ipv4_redirect(struct sk_buff *skb, struct net *net, int oif, u32 mark,
                              u8 protocol, int flow_flags)
{
    struct flowi4 fl4;
    quoted_flow_key(&fl4, skb, oif, mark, protocol, flow_flags);
    struct rtable *rt = __ip_route_output_key(net, &fl4);
    if (!IS_ERR(rt)) {
        __ip_do_redirect(rt, skb, &fl4, false);
        ip_rt_put(rt);
    }
}
EXPORT_SYMBOL(ipv4_redirect);

extern "C" void ipv4_sk_redirect(struct sk_buff *skb, struct sock *sk)
{
    struct flowi4 fl4;
    quoted_flow_key(&fl4, skb, sk->sk_bound_dev_if, sk->sk_mark, sk->sk_protocol, 0);
    fl4.flowi4_tos = sk_route_tos(sk);
    struct rtable *rt = __ip_route_output_key(sock_net(sk), &fl4);
    if (!IS_ERR(rt)) {
        __ip_do_redirect(rt, skb, &fl4, false);
        ip_rt_put(rt);
    }
}
EXPORT_SYMBOL(ipv4_sk_redirect);

// The wait before the next redirect to a host, doubling with each one sent.
// Saturated: "redirect_number" is root's to set, and past about 30 (or
// negative) the shift passed the word and the gaps became short again.
static unsigned long redirect_gap(u32 tokens)
{
    unsigned long load = ip_rt_redirect_load > 0 ? (unsigned long)ip_rt_redirect_load : 0;
    constexpr unsigned long most = LONG_MAX / 2;
    if (tokens >= BITS_PER_LONG - 1 || load > (most >> tokens))
        return most;
    return load << tokens;
}

extern "C" void ip_rt_send_redirect(struct sk_buff *skb)
{
    struct rtable *rt = skb_rtable(skb);
    rcu_read_lock();
    struct in_device *in_dev = __in_dev_get_rcu(rt->dst.dev);
    if (!in_dev || !IN_DEV_TX_REDIRECTS(in_dev)) {
        rcu_read_unlock();
        return;
    }
    int log_martians = IN_DEV_LOG_MARTIANS(in_dev);
    rcu_read_unlock();

    struct net *net = dev_net(rt->dst.dev);
    __be32 gw = rt_nexthop(rt, ip_hdr(skb)->daddr);
    struct inet_peer *peer = inet_getpeer_v4(net->ipv4.peers, ip_hdr(skb)->saddr, 1);
    if (!peer) {
        icmp_send(skb, ICMP_REDIRECT, ICMP_REDIR_HOST, gw);
        return;
    }

    // A host quiet for long enough is given redirects again.
    if (time_after(jiffies, peer->rate_last + ip_rt_redirect_silence))
        peer->rate_tokens = 0;

    if (peer->rate_tokens >= (u32)ip_rt_redirect_number) {
        // The host ignores our redirects: stay silent.
        peer->rate_last = jiffies;
    } else if (peer->rate_tokens == 0 ||
               time_after(jiffies, peer->rate_last + redirect_gap(peer->rate_tokens))) {
        icmp_send(skb, ICMP_REDIRECT, ICMP_REDIR_HOST, gw);
        peer->rate_last = jiffies;
        ++peer->rate_tokens;
        if (log_martians && peer->rate_tokens == (u32)ip_rt_redirect_number)
            net_warn_ratelimited("IPv4: host %pI4/if%d ignores redirects for %pI4 to %pI4\n",
                                 &ip_hdr(skb)->saddr, inet_iif(skb), &ip_hdr(skb)->daddr, &gw);
    }
    inet_putpeer(peer);
}

// ---- Unreachable destinations -----------------------------------------------------------

extern "C" int ip_error(struct sk_buff *skb)
{
    struct in_device *in_dev = __in_dev_get_rcu(skb->dev);
    struct rtable *rt = skb_rtable(skb);
    struct net *net = dev_net(rt->dst.dev);
    int code = -1;

    if (!in_dev || !IN_DEV_FORWARD(in_dev)) {
        switch (rt->dst.error) {
        case EHOSTUNREACH:
            IP_INC_STATS_BH(net, IPSTATS_MIB_INADDRERRORS);
            break;
        case ENETUNREACH:
            IP_INC_STATS_BH(net, IPSTATS_MIB_INNOROUTES);
            break;
        }
        goto out;
    }

    switch (rt->dst.error) {
    case ENETUNREACH:
        code = ICMP_NET_UNREACH;
        IP_INC_STATS_BH(net, IPSTATS_MIB_INNOROUTES);
        break;
    case EHOSTUNREACH:
        code = ICMP_HOST_UNREACH;
        break;
    case EACCES:
        code = ICMP_PKT_FILTERED;
        break;
    default:
        goto out;
    }

    {
        struct inet_peer *peer = inet_getpeer_v4(net->ipv4.peers, ip_hdr(skb)->saddr, 1);
        bool send = true;
        if (peer) {
            unsigned long now = jiffies;
            peer->rate_tokens += (u32)(now - peer->rate_last);
            if (peer->rate_tokens > (u32)ip_rt_error_burst)
                peer->rate_tokens = (u32)ip_rt_error_burst;
            peer->rate_last = now;
            if (peer->rate_tokens >= (u32)ip_rt_error_cost)
                peer->rate_tokens -= (u32)ip_rt_error_cost;
            else
                send = false;
            inet_putpeer(peer);
        }
        if (send)
            icmp_send(skb, ICMP_DEST_UNREACH, code, 0);
    }
out:
    kfree_skb(skb);
    return 0;
}

// ---- Source for options, identification -----------------------------------------------

extern "C" void ip_rt_get_source(u8 *addr, struct sk_buff *skb, struct rtable *rt)
{
    __be32 src;
    if (rt_is_output_route(rt)) {
        src = ip_hdr(skb)->saddr;
    } else {
        struct iphdr *iph = ip_hdr(skb);
        struct flowi4 fl4 = {};
        fl4.daddr = iph->daddr;
        fl4.saddr = iph->saddr;
        fl4.flowi4_tos = RT_TOS(iph->tos);
        fl4.flowi4_oif = rt->dst.dev->ifindex;
        fl4.flowi4_iif = skb->dev->ifindex;
        fl4.flowi4_mark = skb->mark;
        struct fib_result res;
        rcu_read_lock();
        if (fib_lookup(dev_net(rt->dst.dev), &fl4, &res) == 0)
            src = fib_result_prefsrc(dev_net(rt->dst.dev), &res);
        else
            src = inet_select_addr(rt->dst.dev, rt_nexthop(rt, iph->daddr), RT_SCOPE_UNIVERSE);
        rcu_read_unlock();
    }
    memcpy(addr, &src, 4);
}

static DEFINE_SPINLOCK(ip_fb_id_lock);
static u32 ip_fallback_id;

extern "C" void __ip_select_ident(struct iphdr *iph, struct dst_entry *dst, int more)
{
    struct net *net = dev_net(dst->dev);
    struct inet_peer *peer = inet_getpeer_v4(net->ipv4.peers, iph->daddr, 1);
    if (peer) {
        WARN_ON_ONCE(atomic_read(&peer->refcnt) <= 0);
        int old = atomic_add_return(more + 1, &peer->ip_id_count) - (more + 1);
        iph->id = htons((u16)old);
        inet_putpeer(peer);
        return;
    }
    spin_lock_bh(&ip_fb_id_lock);
    u32 salt = secure_ip_id((__force __be32)(ip_fallback_id ^ (__force u32)iph->daddr));
    iph->id = htons((u16)(salt & 0xFFFF));
    ip_fallback_id = salt;
    spin_unlock_bh(&ip_fb_id_lock);
}
EXPORT_SYMBOL(__ip_select_ident);
