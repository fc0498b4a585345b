// IPv6 output: the fixed header of connection-oriented transports
// (ip6_xmit), the local-out and post-routing hooks, the fragment decision,
// multicast loop-back, the hand-over to the next hop, forwarding with the
// router's checks, and the route lookups of sockets.
#define pr_fmt(fmt) "IPv6: " fmt

#include <tovra/mroute6.h>
#include <tovra/net/xfrm_glue.h>
#include <tovra/ipv6.h>
#include <tovra/rawv6.h>
#include <tovra/mcast6.h>
#include <tovra/ip.h>
#include <tovra/ip6_route.h>
#include <tovra/ip6_fib.h>
#include <tovra/netdevice.h>
#include <tovra/ferrowan.h>
#include <tovra/dst.h>
#include <tovra/sock.h>
#include <tovra/net_utils.h>
#include <tovra/net_namespace.h>
#include <tovra/rcupdate.h>
#include <tovra/printk.h>
#include <tovra/export.h>
#include <tovra/errno.h>
#include <tovra/icmpv6.h>
#include <tovra/ndisc.h>
#include <tovra/inetpeer.h>
#include <tovra/addrconf.h>
#include <tovra/if_inet6.h>
#include <uapi/tovra/if_arp.h>
#include <uapi/tovra/if_ether.h>
#include "ipv6_internal.h"

extern "C" {
struct ip6_ra_chain *ip6_ra_chain;
DEFINE_RWLOCK(ip6_ra_lock);
}

struct inet6_dev *ip6_dst_idev(struct dst_entry *dst)
{
    return dst_rt6_info(dst)->rt6i_idev;
}

unsigned int ip6_skb_dst_mtu(struct sk_buff *skb)
{
    struct sock *sk = skb->sk;
    if (sk && sk->sk_family == AF_INET6 && inet6_sk(sk) &&
        inet6_sk(sk)->pmtudisc == IPV6_PMTUDISC_PROBE)
        return skb_dst(skb)->dev->mtu;
    return dst_mtu(skb_dst(skb));
}

extern "C" int ip6_dst_hoplimit(struct dst_entry *dst)
{
    int hoplimit = (int)dst_metric_raw(dst, RTAX_HOPLIMIT);
    if (hoplimit == 0) {
        struct net_device *dev = dst->dev;
        rcu_read_lock();
        struct inet6_dev *idev = __in6_dev_get(dev);
        if (idev)
            hoplimit = idev->cnf.hop_limit;
        else if (dev_net(dev)->ipv6.devconf_all)
            hoplimit = dev_net(dev)->ipv6.devconf_all->hop_limit;
        else
            hoplimit = IPV6_DEFAULT_HOPLIMIT;
        rcu_read_unlock();
    }
    return hoplimit;
}
EXPORT_SYMBOL(ip6_dst_hoplimit);

extern "C" void ip6_copy_metadata(struct sk_buff *to, struct sk_buff *from)
{
    to->pkt_type = from->pkt_type;
    to->priority = from->priority;
    to->protocol = from->protocol;
    skb_dst_drop(to);
    skb_dst_set(to, dst_clone(skb_dst(from)));
    to->dev = from->dev;
    to->mark = from->mark;
    to->tc_index = from->tc_index;
    hx_conntrack_put(to->hxct);
    to->hxct = from->hxct;
    hx_conntrack_get(from->hxct);
    to->hxctinfo = from->hxctinfo;
    // No bridge state is copied: the system has no Ethernet bridge.
    to->hx_trace = from->hx_trace;
    to->secmark = from->secmark;
}
EXPORT_SYMBOL(ip6_copy_metadata);

namespace {

// Devices that need no neighbour resolution: the link header is complete
// without a destination address.
bool ip6_no_resolution(const struct net_device *dev)
{
    return !dev->header_ops || (dev->flags & (IFF_LOOPBACK | IFF_NOARP));
}

// For a proxied destination: 1 when the packet is a neighbour-discovery
// message to take locally, -1 when a link-local one must not be
// forwarded, else 0.
int ip6_forward_proxy_check(struct sk_buff *skb)
{
    u8 nexthdr = ipv6_hdr(skb)->nexthdr;
    int offset = sizeof(struct ipv6hdr);
    if (ipv6_ext_hdr(nexthdr)) {
        __be16 frag_off;
        offset = ipv6_skip_exthdr(skb, offset, &nexthdr, &frag_off);
        if (offset < 0)
            return 0;
    }
    if (nexthdr == IPPROTO_ICMPV6) {
        if (!pskb_may_pull(skb, (unsigned int)(skb_network_header(skb) + offset + 1 - skb->data)))
            return 0;
        auto *icmp6 = (const struct icmp6hdr *)(skb_network_header(skb) + offset);
        switch (icmp6->icmp6_type) {
        case NDISC_ROUTER_SOLICITATION:
        case NDISC_ROUTER_ADVERTISEMENT:
        case NDISC_NEIGHBOUR_SOLICITATION:
        case NDISC_NEIGHBOUR_ADVERTISEMENT:
        case NDISC_REDIRECT:
            return 1;
        default:
            break;
        }
    }
    // The pull above may have moved the head: the header is read anew.
    if (ipv6_addr_type(&ipv6_hdr(skb)->daddr) & ADDR6_LINKLOCAL) {
        struct dst_entry *dst = skb_dst(skb);
        if (dst && dst->ops->link_failure)
            dst->ops->link_failure(skb);
        return -1;
    }
    return 0;
}

} // namespace

extern "C" int ip6_finish_output2(struct sk_buff *skb)
{
    struct dst_entry *dst = skb_dst(skb);
    struct net_device *dev = dst->dev;
    struct net *net = dev_net(dev);
    struct inet6_dev *idev = ip6_dst_idev(dst);

    skb->protocol = htons(ETH_P_IPV6);
    skb->dev = dev;

    if (ipv6_addr_is_multicast(&ipv6_hdr(skb)->daddr)) {
        // Routing takes a copy of what this host sends and did not forward.
        if (!(dev->flags & IFF_LOOPBACK) && sk_mc_loop(skb->sk) &&
            ((mroute6_socket(net, skb) && !(IP6CB(skb)->flags & IP6SKB_FORWARDED)) ||
             ipv6_chk_mcast_addr(dev, &ipv6_hdr(skb)->daddr, &ipv6_hdr(skb)->saddr))) {
            if (struct sk_buff *newskb = skb_clone(skb, GFP_ATOMIC))
                HX_HOOK(HXPROTO_IPV6, HX_INET_POST_ROUTING, newskb, nullptr, newskb->dev,
                        dev_loopback_xmit);
            if (ipv6_hdr(skb)->hop_limit == 0) {
                IP6_INC_STATS(net, idev, IPSTATS_MIB_OUTDISCARDS);
                kfree_skb(skb);
                return 0;
            }
        }
        IP6_UPD_PO_STATS(net, idev, IPSTATS_MIB_OUTMCAST, skb->len);
        if (IPV6_ADDR_MC_SCOPE(&ipv6_hdr(skb)->daddr) <= IPV6_ADDR_SCOPE_NODELOCAL &&
            !(dev->flags & IFF_LOOPBACK)) {
            kfree_skb(skb);
            return 0;
        }
    }

    // Devices without link addresses to resolve send at once; the others
    // through the next hop's neighbour entry, created when absent.
    if (ip6_no_resolution(dev)) {
        if (dst->pending_confirm)
            dst->pending_confirm = 0;
        if (skb_headroom(skb) < (unsigned int)LL_RESERVED_SPACE(dev) && dev->header_ops) {
            struct sk_buff *skb2 = skb_realloc_headroom(skb, LL_RESERVED_SPACE(dev));
            if (!skb2) {
                IP6_INC_STATS(net, idev, IPSTATS_MIB_OUTDISCARDS);
                kfree_skb(skb);
                return -ENOMEM;
            }
            if (skb->sk)
                skb_set_owner_w(skb2, skb->sk);
            consume_skb(skb);
            skb = skb2;
        }
        if (dev_hard_header(skb, dev, ETH_P_IPV6, nullptr, nullptr, skb->len) < 0) {
            kfree_skb(skb);
            return -EINVAL;
        }
        return dev_queue_xmit(skb);
    }

    auto *rt = (struct rt6_info *)dst;
    const struct in6_addr *nexthop =
        (rt->rt6i_flags & RT6F_GATEWAY) ? &rt->rt6i_gateway : &ipv6_hdr(skb)->daddr;
    rcu_read_lock_bh();
    struct neighbour *neigh = __ipv6_neigh_lookup_noref(dev, nexthop);
    if (!neigh)
        neigh = __neigh_create(&nd_tbl, nexthop, dev, false);
    if (!IS_ERR(neigh)) {
        int ret = dst_neigh_output(dst, neigh, skb);
        rcu_read_unlock_bh();
        return ret;
    }
    rcu_read_unlock_bh();
    IP6_INC_STATS(net, idev, IPSTATS_MIB_OUTNOROUTES);
    kfree_skb(skb);
    return -EINVAL;
}
EXPORT_SYMBOL(ip6_finish_output2);

extern "C" int ip6_finish_output(struct sk_buff *skb)
{
    if ((skb->len > ip6_skb_dst_mtu(skb) && !skb_is_gso(skb)) || dst_allfrag(skb_dst(skb)) ||
        (IP6CB(skb)->frag_max_size && skb->len > IP6CB(skb)->frag_max_size))
        return ip6_fragment(skb, ip6_finish_output2);
    return ip6_finish_output2(skb);
}
EXPORT_SYMBOL(ip6_finish_output);

extern "C" int ip6_output(struct sk_buff *skb)
{
    struct net_device *dev = skb_dst(skb)->dev;
    struct inet6_dev *idev = ip6_dst_idev(skb_dst(skb));
    if (unlikely(idev && idev->cnf.disable_ipv6)) {
        IP6_INC_STATS(dev_net(dev), idev, IPSTATS_MIB_OUTDISCARDS);
        kfree_skb(skb);
        return 0;
    }
    if (IP6CB(skb)->flags & IP6SKB_REROUTED)
        return ip6_finish_output(skb);
    return HX_HOOK(HXPROTO_IPV6, HX_INET_POST_ROUTING, skb, nullptr, dev, ip6_finish_output);
}
EXPORT_SYMBOL(ip6_output);

extern "C" int __ip6_local_out(struct sk_buff *skb)
{
    int len = (int)skb->len - (int)sizeof(struct ipv6hdr);
    if (len > IPV6_MAXPLEN)
        len = 0;
    ipv6_hdr(skb)->payload_len = htons((u16)len);
    return hx_hook_thresh(HXPROTO_IPV6, HX_INET_LOCAL_OUT, skb, nullptr, skb_dst(skb)->dev,
                          dst_output, INT_MIN);
}
EXPORT_SYMBOL(__ip6_local_out);

extern "C" int ip6_local_out(struct sk_buff *skb)
{
    int err = __ip6_local_out(skb);
    if (likely(err == 1))
        err = dst_output(skb);
    return err;
}
EXPORT_SYMBOL(ip6_local_out);

extern "C" int ip6_xmit(struct sock *sk, struct sk_buff *skb, struct flowi6 *fl6,
                        struct ipv6_txoptions *opt, int tclass)
{
    struct net *net = sock_net(sk);
    struct ipv6_pinfo *np = inet6_sk(sk);
    struct dst_entry *dst = skb_dst(skb);
    struct in6_addr *first_hop = &fl6->daddr;
    u8 proto = fl6->flowi6_proto;
    int seg_len = (int)skb->len;
    int hlimit = -1;
    unsigned int mtu;

    if (opt) {
        unsigned int head_room = opt->opt_nflen + opt->opt_flen;
        seg_len += (int)head_room;
        head_room += sizeof(struct ipv6hdr) + LL_RESERVED_SPACE(dst->dev);
        if (skb_headroom(skb) < head_room) {
            struct sk_buff *skb2 = skb_realloc_headroom(skb, head_room);
            if (!skb2) {
                IP6_INC_STATS(net, ip6_dst_idev(dst), IPSTATS_MIB_OUTDISCARDS);
                kfree_skb(skb);
                return -ENOBUFS;
            }
            consume_skb(skb);
            skb = skb2;
            skb_set_owner_w(skb, sk);
        }
        if (opt->opt_flen)
            ipv6_push_frag_opts(skb, opt, &proto);
        if (opt->opt_nflen)
            ipv6_push_nfrag_opts(skb, opt, &proto, &first_hop);
    }

    skb_push(skb, sizeof(struct ipv6hdr));
    skb_reset_network_header(skb);
    struct ipv6hdr *hdr = ipv6_hdr(skb);

    if (np)
        hlimit = np->hop_limit;
    if (hlimit < 0)
        hlimit = ip6_dst_hoplimit(dst);

    ip6_flow_hdr(hdr, (unsigned int)tclass, fl6->flowlabel);
    hdr->payload_len = htons((u16)seg_len);
    hdr->nexthdr = proto;
    hdr->hop_limit = (u8)hlimit;
    hdr->saddr = fl6->saddr;
    hdr->daddr = *first_hop;

    skb->protocol = htons(ETH_P_IPV6);
    skb->priority = sk->sk_priority;
    skb->mark = sk->sk_mark;

    mtu = dst_mtu(dst);
    if ((skb->len <= mtu) || skb->local_df || skb_is_gso(skb)) {
        IP6_UPD_PO_STATS(net, ip6_dst_idev(dst), IPSTATS_MIB_OUT, skb->len);
        return HX_HOOK(HXPROTO_IPV6, HX_INET_LOCAL_OUT, skb, nullptr, dst->dev, dst_output);
    }

    skb->dev = dst->dev;
    ipv6_local_error(sk, EMSGSIZE, fl6, mtu);
    IP6_INC_STATS(net, ip6_dst_idev(dst), IPSTATS_MIB_FRAGFAILS);
    kfree_skb(skb);
    return -EMSGSIZE;
}
EXPORT_SYMBOL(ip6_xmit);

namespace {

// The router-alert chain: sockets waiting for packets with this value.
// true when one of them took the packet.
bool ip6_call_ra_chain(struct sk_buff *skb, int sel)
{
    struct sock *last = nullptr;
    read_lock(&ip6_ra_lock);
    for (struct ip6_ra_chain *ra = ip6_ra_chain; ra; ra = ra->next) {
        struct sock *sk = ra->sk;
        if (sk && ra->sel == sel &&
            (!sk->sk_bound_dev_if || sk->sk_bound_dev_if == skb->dev->ifindex)) {
            if (last) {
                if (struct sk_buff *skb2 = skb_clone(skb, GFP_ATOMIC))
                    rawv6_rcv(last, skb2);
            }
            last = sk;
        }
    }
    if (last) {
        rawv6_rcv(last, skb);
        read_unlock(&ip6_ra_lock);
        return true;
    }
    read_unlock(&ip6_ra_lock);
    return false;
}

unsigned int ip6_dst_mtu_forward(const struct dst_entry *dst)
{
    unsigned int mtu = IPV6_MIN_MTU;
    if (dst_metric_locked(dst, RTAX_MTU)) {
        mtu = dst_metric_raw(dst, RTAX_MTU);
        if (mtu)
            return mtu < IPV6_MIN_MTU ? IPV6_MIN_MTU : mtu;
    }
    mtu = IPV6_MIN_MTU;
    rcu_read_lock();
    if (struct inet6_dev *idev = __in6_dev_get(dst->dev))
        mtu = (unsigned int)idev->cnf.mtu6;
    rcu_read_unlock();
    return mtu < IPV6_MIN_MTU ? IPV6_MIN_MTU : mtu;
}

bool ip6_pkt_too_big(const struct sk_buff *skb, unsigned int mtu)
{
    if (skb->len <= mtu)
        return false;
    // A reassembled packet keeps the size of its largest fragment.
    if (IP6CB(skb)->frag_max_size && IP6CB(skb)->frag_max_size > mtu)
        return true;
    if (skb->local_df)
        return false;
    if (skb_is_gso(skb) && skb_gso_network_seglen(skb) <= mtu)
        return false;
    return true;
}

} // namespace

extern "C" int ip6_forward_finish(struct sk_buff *skb)
{
    return dst_output(skb);
}
EXPORT_SYMBOL(ip6_forward_finish);

extern "C" int ip6_forward(struct sk_buff *skb)
{
    struct dst_entry *dst = skb_dst(skb);
    struct ipv6hdr *hdr = ipv6_hdr(skb);
    struct inet6_skb_parm *opt = IP6CB(skb);
    struct net *net = dev_net(dst->dev);
    unsigned int mtu;

    if (!net->ipv6.devconf_all || net->ipv6.devconf_all->forwarding == 0)
        goto error;
    if (skb_warn_if_lro(skb))
        goto drop;
    if (!xfrm6_policy_check(nullptr, XFRM_POLICY_FWD, skb)) {
        IP6_INC_STATS_BH(net, ip6_dst_idev(dst), IPSTATS_MIB_INDISCARDS);
        goto drop;
    }
    if (skb->pkt_type != PACKET_HOST)
        goto drop;

    if (skb->ip_summed == CHECKSUM_COMPLETE)
        skb->ip_summed = CHECKSUM_NONE;

    if ((opt->flags & IP6SKB_ROUTERALERT) && ip6_call_ra_chain(skb, ntohs(opt->ra)))
        return 0;

    if (hdr->hop_limit <= 1) {
        skb->dev = dst->dev;
        icmpv6_send(skb, ICMPV6_TIME_EXCEED, ICMPV6_EXC_HOPLIMIT, 0);
        IP6_INC_STATS_BH(net, ip6_dst_idev(dst), IPSTATS_MIB_INHDRERRORS);
        kfree_skb(skb);
        return -ETIMEDOUT;
    }

    // Neighbour discovery for a proxied address is answered here.
    if (net->ipv6.devconf_all->proxy_ndp &&
        pneigh_lookup(&nd_tbl, net, &hdr->daddr, skb->dev, 0)) {
        int proxied = ip6_forward_proxy_check(skb);
        if (proxied > 0)
            return ip6_input(skb);
        if (proxied < 0) {
            IP6_INC_STATS_BH(net, ip6_dst_idev(dst), IPSTATS_MIB_INDISCARDS);
            goto drop;
        }
    }
    if (!xfrm6_route_forward(skb)) {
        IP6_INC_STATS_BH(net, ip6_dst_idev(dst), IPSTATS_MIB_INDISCARDS);
        goto drop;
    }
    dst = skb_dst(skb);
    // The proxy check's and the transform lookup's pulls may have moved
    // the head.
    hdr = ipv6_hdr(skb);

    // A packet unwrapped by the transform layer was not handed to us by a
    // neighbour that could take a shorter way: it gets the source checks.
    if (skb->dev == dst->dev && opt->srcrt == 0 && !skb->sp) {
        // A better first hop exists on the link; the packet is forwarded
        // all the same. Redirects are limited per destination here and
        // per receiver when sent.
        auto *rt = (struct rt6_info *)dst;
        struct inet_peer *peer = inet_getpeer_v6(net->ipv6.peers, &rt->rt6i_dst.addr, 1);
        if (inet_peer_xrlim_allow(peer, 1 * HZ))
            ndisc_send_redirect(skb, (rt->rt6i_flags & RT6F_GATEWAY) ? &rt->rt6i_gateway
                                                                     : &hdr->daddr);
        if (peer)
            inet_putpeer(peer);
    } else {
        int addrtype = ipv6_addr_type(&hdr->saddr);
        if (addrtype == (int)ADDR6_ANY || (addrtype & (ADDR6_MULTICAST | ADDR6_LOOPBACK)))
            goto error;
        if (addrtype & ADDR6_LINKLOCAL) {
            icmpv6_send(skb, ICMPV6_DEST_UNREACH, ICMPV6_NOT_NEIGHBOUR, 0);
            goto error;
        }
    }

    mtu = ip6_dst_mtu_forward(dst);
    if (ip6_pkt_too_big(skb, mtu)) {
        skb->dev = dst->dev;
        icmpv6_send(skb, ICMPV6_PKT_TOOBIG, 0, mtu);
        IP6_INC_STATS_BH(net, ip6_dst_idev(dst), IPSTATS_MIB_INTOOBIGERRORS);
        IP6_INC_STATS_BH(net, ip6_dst_idev(dst), IPSTATS_MIB_FRAGFAILS);
        kfree_skb(skb);
        return -EMSGSIZE;
    }

    if (skb_cow(skb, dst->dev->hard_header_len)) {
        IP6_INC_STATS_BH(net, ip6_dst_idev(dst), IPSTATS_MIB_OUTDISCARDS);
        goto drop;
    }

    hdr = ipv6_hdr(skb);
    hdr->hop_limit--;
    IP6_INC_STATS_BH(net, ip6_dst_idev(dst), IPSTATS_MIB_OUTFORWDATAGRAMS);
    IP6_ADD_STATS_BH(net, ip6_dst_idev(dst), IPSTATS_MIB_OUTOCTETS, skb->len);
    return HX_HOOK(HXPROTO_IPV6, HX_INET_FORWARD, skb, skb->dev, dst->dev, ip6_forward_finish);

error:
    IP6_INC_STATS_BH(net, ip6_dst_idev(dst), IPSTATS_MIB_INADDRERRORS);
drop:
    kfree_skb(skb);
    return -EINVAL;
}
EXPORT_SYMBOL(ip6_forward);

namespace {

// The route's next hop has a neighbour entry not yet valid, and the flow's
// source is an optimistic address on the route's device.
bool ip6_optimistic_unresolved(struct net *net, struct rt6_info *rt, const struct flowi6 *fl6)
{
    struct net_device *dev = rt->dst.dev;
    if (!dev)
        return false;
    const struct in6_addr *nexthop =
        (rt->rt6i_flags & RT6F_GATEWAY) ? &rt->rt6i_gateway : &fl6->daddr;
    rcu_read_lock_bh();
    struct neighbour *n = __ipv6_neigh_lookup_noref(dev, nexthop);
    bool unresolved = n && !(n->nud_state & NUD_VALID);
    rcu_read_unlock_bh();
    if (!unresolved)
        return false;
    struct inet6_ifaddr *ifp = ipv6_get_ifaddr(net, &fl6->saddr, dev, 1);
    bool optimistic = ifp && (ifp->flags & IFA6F_OPTIMISTIC);
    if (ifp)
        in6_ifa_put(ifp);
    return optimistic;
}

extern "C" {
static int ip6_dst_lookup_tail(struct sock *sk, struct dst_entry **dst, struct flowi6 *fl6)
{
    struct net *net = sk ? sock_net(sk) : &init_net;
    int err;

    if (!*dst)
        *dst = ip6_route_output(net, sk, fl6);
    err = (*dst)->error;
    if (err)
        goto out_err_release;

    if (ipv6_addr_any(&fl6->saddr)) {
        err = ip6_route_get_saddr(net, dst_rt6_info(*dst), &fl6->daddr,
                                  sk ? inet6_sk(sk)->srcprefs : 0, &fl6->saddr);
        if (err)
            goto out_err_release;
    }
    if (ip6_optimistic_unresolved(net, dst_rt6_info(*dst), fl6)) {
        // Until detection ends, an optimistic address must not make its
        // neighbours learn it: the default router resolves the flow instead.
        struct flowi6 fl_gw6 = *fl6;
        fl_gw6.daddr = in6addr_any;
        dst_release(*dst);
        *dst = ip6_route_output(net, sk, &fl_gw6);
        err = (*dst)->error;
        if (err)
            goto out_err_release;
    }
    return 0;

out_err_release:
    if (err == -ENETUNREACH)
        IP6_INC_STATS(net, nullptr, IPSTATS_MIB_OUTNOROUTES);
    dst_release(*dst);
    *dst = nullptr;
    return err;
}
}

// The socket's cached route, when it still fits the flow; else released.
struct dst_entry *ip6_sk_dst_check(struct sock *sk, struct dst_entry *dst, const struct flowi6 *fl6)
{
    struct ipv6_pinfo *np = inet6_sk(sk);
    if (!dst)
        return nullptr;
    if (dst->ops->family != AF_INET6) {
        dst_release(dst);
        return nullptr;
    }
    struct rt6_info *rt = dst_rt6_info(dst);
    auto stale = [](const struct rt6key *key, const struct in6_addr *fl_addr,
                    const struct in6_addr *cache) {
        return (key->plen != 128 || !ipv6_addr_equal(fl_addr, &key->addr)) &&
               (!cache || !ipv6_addr_equal(fl_addr, cache));
    };
    if (stale(&rt->rt6i_dst, &fl6->daddr, np->daddr_cache) ||
        stale(&rt->rt6i_src, &fl6->saddr, np->saddr_cache) ||
        (fl6->flowi6_oif && fl6->flowi6_oif != dst->dev->ifindex)) {
        dst_release(dst);
        return nullptr;
    }
    return dst;
}

} // namespace

extern "C" int ip6_dst_lookup(struct sock *sk, struct dst_entry **dst, struct flowi6 *fl6)
{
    *dst = nullptr;
    return ip6_dst_lookup_tail(sk, dst, fl6);
}
EXPORT_SYMBOL(ip6_dst_lookup);

extern "C" struct dst_entry *ip6_dst_lookup_flow(struct sock *sk, struct flowi6 *fl6,
                                                 const struct in6_addr *final_dst)
{
    struct dst_entry *dst = nullptr;
    int err = ip6_dst_lookup_tail(sk, &dst, fl6);
    if (err)
        return (struct dst_entry *)ERR_PTR(err);
    if (final_dst)
        fl6->daddr = *final_dst;
    return xfrm_lookup(sk ? sock_net(sk) : dev_net(dst->dev), dst,
                       reinterpret_cast<struct flowi *>(fl6), sk, 0);
}
EXPORT_SYMBOL(ip6_dst_lookup_flow);

extern "C" struct dst_entry *ip6_sk_dst_lookup_flow(struct sock *sk, struct flowi6 *fl6,
                                                    const struct in6_addr *final_dst)
{
    struct dst_entry *dst = sk_dst_check(sk, inet6_sk(sk)->dst_cookie);
    dst = ip6_sk_dst_check(sk, dst, fl6);
    int err = ip6_dst_lookup_tail(sk, &dst, fl6);
    if (err)
        return (struct dst_entry *)ERR_PTR(err);
    if (final_dst)
        fl6->daddr = *final_dst;
    return xfrm_lookup(sk ? sock_net(sk) : dev_net(dst->dev), dst,
                       reinterpret_cast<struct flowi *>(fl6), sk, 0);
}
EXPORT_SYMBOL(ip6_sk_dst_lookup_flow);
