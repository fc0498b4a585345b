// IPv4 forwarding: the input function of routes that lead onward. It
// checks that the packet may leave again, spends one unit of its time to
// live, reports what makes forwarding impossible, and hands the packet to
// the output route, cutting offloaded packets whose segments would not fit.
#define pr_fmt(fmt) "IPv4: " fmt

#include <tovra/net/xfrm_glue.h>
#include <tovra/ip.h>
#include <tovra/route.h>
#include <uapi/tovra/icmp.h>
#include <tovra/netdevice.h>
#include <tovra/ferrowan.h>
#include <tovra/dst.h>
#include <tovra/errno.h>
#include <tovra/export.h>

namespace {

// Whether every segment of an offloaded packet, network header included,
// fits mtu.
bool ip_gso_exceeds_dst_mtu(const struct sk_buff *skb, unsigned int mtu)
{
    if (skb->local_df || !skb_is_gso(skb))
        return false;
    return skb_gso_network_seglen(skb) > mtu;
}

bool ip_exceeds_mtu(const struct sk_buff *skb, unsigned int mtu)
{
    if (skb->len <= mtu || skb->local_df)
        return false;
    if (skb_is_gso(skb) && skb_gso_network_seglen(skb) <= mtu)
        return false;
    return true;
}

// Segments in software with the features of the output device less its
// segmentation offloads; the segments take the route's output.
int ip_forward_finish_gso(struct sk_buff *skb)
{
    netdev_features_t features = netif_skb_dev_features(skb, skb_dst(skb)->dev);
    struct sk_buff *segs = __skb_gso_segment(skb, features & ~NETIF_F_GSO_MASK, true);
    if (IS_ERR_OR_NULL(segs)) {
        kfree_skb(skb);
        return -ENOMEM;
    }
    consume_skb(skb);

    int ret = 0;
    do {
        struct sk_buff *nskb = segs->next;
        segs->next = nullptr;
        int err = dst_output(segs);
        if (err && ret == 0)
            ret = err;
        segs = nskb;
    } while (segs);
    return ret;
}

} // namespace

extern "C" int ip_forward_finish(struct sk_buff *skb)
{
    struct ip_options *opt = &IPCB(skb)->opt;
    struct dst_entry *dst = skb_dst(skb);

    IP_INC_STATS_BH(dev_net(dst->dev), IPSTATS_MIB_OUTFORWDATAGRAMS);
    IP_ADD_STATS_BH(dev_net(dst->dev), IPSTATS_MIB_OUTOCTETS, skb->len);

    if (unlikely(opt->optlen))
        ip_forward_options(skb);

    if (ip_gso_exceeds_dst_mtu(skb, ip_dst_mtu_maybe_forward(dst, true)))
        return ip_forward_finish_gso(skb);
    return dst_output(skb);
}
EXPORT_SYMBOL(ip_forward_finish);

extern "C" int ip_forward(struct sk_buff *skb)
{
    struct ip_options *opt = &IPCB(skb)->opt;
    struct rtable *rt;
    struct iphdr *iph;
    unsigned int mtu;

    // A packet merged from several on receive cannot be split again as
    // it came.
    if (skb_warn_if_lro(skb))
        goto drop;

    if (!xfrm4_policy_check(nullptr, XFRM_POLICY_FWD, skb))
        goto drop;

    if (unlikely(opt->router_alert) && ip_call_ra_chain(skb))
        return NET_RX_SUCCESS;

    if (skb->pkt_type != PACKET_HOST)
        goto drop;

    skb_forward_csum(skb);

    if (ip_hdr(skb)->ttl <= 1)
        goto too_many_hops;

    if (!xfrm4_route_forward(skb))
        goto drop;

    rt = skb_rtable(skb);
    if (opt->is_strictroute && rt->rt_uses_gateway)
        goto sr_failed;

    IPCB(skb)->flags |= IPSKB_FORWARDED;
    mtu = ip_dst_mtu_maybe_forward(&rt->dst, true);
    if (!skb->local_df && (ip_hdr(skb)->frag_off & htons(IP_DF)) && ip_exceeds_mtu(skb, mtu)) {
        IP_INC_STATS(dev_net(rt->dst.dev), IPSTATS_MIB_FRAGFAILS);
        icmp_send(skb, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, htonl(mtu));
        goto drop;
    }

    // The header is about to change: it must be this packet's own, with
    // room for the output device's link header.
    if (skb_cow(skb, LL_RESERVED_SPACE(rt->dst.dev) + rt->dst.header_len))
        goto drop;
    iph = ip_hdr(skb);

    ip_decrease_ttl(iph);

    if ((rt->rt_flags & ROUTE_F_DOREDIRECT) && !opt->srr && !skb->sp)
        ip_rt_send_redirect(skb);

    skb->priority = rt_tos2priority(iph->tos);

    return HX_HOOK(HXPROTO_IPV4, HX_INET_FORWARD, skb, skb->dev, rt->dst.dev, ip_forward_finish);

sr_failed:
    // A strict route may name only neighbours.
    icmp_send(skb, ICMP_DEST_UNREACH, ICMP_SR_FAILED, 0);
    goto drop;

too_many_hops:
    IP_INC_STATS_BH(dev_net(skb_dst(skb)->dev), IPSTATS_MIB_INHDRERRORS);
    icmp_send(skb, ICMP_TIME_EXCEEDED, ICMP_EXC_TTL, 0);
drop:
    kfree_skb(skb);
    return NET_RX_DROP;
}
EXPORT_SYMBOL(ip_forward);
