// IPv6 receive: the fixed-header checks of every packet of type 0x86DD, the
// hop-by-hop header, the route decision, multicast reception, and local
// delivery walking the header chain through inet6_protos.
//
// Every length is proven against the packet before what it covers is
// read: the header is made linear first, payload_len is checked against the
// frame, and link-layer padding is cut off before any handler sees it.
#define pr_fmt(fmt) "IPv6: " fmt

#include <tovra/mroute6.h>
#include <tovra/net/xfrm_glue.h>
#include <tovra/ipv6.h>
#include <tovra/rawv6.h>
#include <tovra/mcast6.h>
#include <tovra/ip.h>
#include <tovra/ip6_route.h>
#include <tovra/netdevice.h>
#include <tovra/ferrowan.h>
#include <tovra/dst.h>
#include <tovra/sock.h>
#include <tovra/net_utils.h>
#include <tovra/rcupdate.h>
#include <tovra/printk.h>
#include <tovra/export.h>
#include <tovra/checksum.h>
#include <tovra/icmpv6.h>
#include <uapi/tovra/if_arp.h>
#include "ipv6_internal.h"

static_assert(IPSTATS_MIB_ECT1PKTS == IPSTATS_MIB_NOECTPKTS + 1);
static_assert(IPSTATS_MIB_CEPKTS == IPSTATS_MIB_NOECTPKTS + 3);

void ip6_param_prob(struct sk_buff *skb, u8 code, int pos)
{
    icmpv6_param_prob(skb, code, pos);
}

extern "C" int ip6_rcv_finish(struct sk_buff *skb)
{
    if (sysctl_ip_early_demux && !skb_dst(skb) && !skb->sk) {
        const struct inet6_protocol *ipprot =
            rcu_dereference(inet6_protos[ipv6_hdr(skb)->nexthdr]);
        if (ipprot && ipprot->early_demux)
            ipprot->early_demux(skb);
    }
    if (!skb_dst(skb))
        ip6_route_input(skb);
    if (!skb_dst(skb)) {
        kfree_skb(skb);
        return NET_RX_DROP;
    }
    return dst_input(skb);
}
EXPORT_SYMBOL(ip6_rcv_finish);

extern "C" int ipv6_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *,
                        struct net_device *)
{
    struct net *net = dev_net(dev);
    const struct ipv6hdr *hdr;
    struct inet6_dev *idev;
    u32 pkt_len;

    if (skb->pkt_type == PACKET_OTHERHOST) {
        kfree_skb(skb);
        return NET_RX_DROP;
    }

    rcu_read_lock();
    idev = __in6_dev_get(skb->dev);
    IP6_UPD_PO_STATS_BH(net, idev, IPSTATS_MIB_IN, skb->len);

    skb = skb_share_check(skb, GFP_ATOMIC);
    if (!skb || !idev || unlikely(idev->cnf.disable_ipv6)) {
        IP6_INC_STATS_BH(net, idev, IPSTATS_MIB_INDISCARDS);
        goto drop;
    }

    // A copy of a packet this host forwarded, looped back to its own
    // listeners, must not be routed again (as if it arrived on that mif).
    {
        bool forwarded = skb->pkt_type == PACKET_LOOPBACK &&
                         (IP6CB(skb)->flags & IP6SKB_FORWARDED);
        __builtin_memset(IP6CB(skb), 0, sizeof(struct inet6_skb_parm));
        if (forwarded)
            IP6CB(skb)->flags = IP6SKB_FORWARDED;
    }
    IP6CB(skb)->iif = skb_dst(skb) ? ip6_skb_dev(skb)->ifindex : dev->ifindex;

    if (unlikely(!pskb_may_pull(skb, sizeof(*hdr))))
        goto err;
    hdr = ipv6_hdr(skb);
    if (hdr->version != 6)
        goto err;

    IP6_ADD_STATS_BH(net, idev, IPSTATS_MIB_NOECTPKTS + (ipv6_get_dsfield(hdr) & 3),
                     max_t(unsigned short, 1, skb_shinfo(skb)->gso_segs));

    if (!(dev->flags & IFF_LOOPBACK) && ipv6_addr_loopback(&hdr->daddr))
        goto err;
    if (ipv6_addr_is_multicast(&hdr->daddr)) {
        u8 scope = IPV6_ADDR_MC_SCOPE(&hdr->daddr);
        // Interface-local traffic never crosses a wire.
        if (scope == IPV6_ADDR_SCOPE_NODELOCAL && skb->pkt_type != PACKET_LOOPBACK &&
            !(dev->flags & IFF_LOOPBACK))
            goto err;
        if (scope == 0)
            goto err;
    }
    if (ipv6_addr_is_multicast(&hdr->saddr))
        goto err;

    skb->transport_header = (u16)(skb->network_header + sizeof(*hdr));
    IP6CB(skb)->nhoff = (u16)__builtin_offsetof(struct ipv6hdr, nexthdr);

    pkt_len = ntohs(hdr->payload_len);
    // A zero length with hop-by-hop first is the jumbo option's to judge.
    if (pkt_len || hdr->nexthdr != NEXTHDR_HOP) {
        if (pkt_len + sizeof(struct ipv6hdr) > skb->len) {
            IP6_INC_STATS_BH(net, idev, IPSTATS_MIB_INTRUNCATEDPKTS);
            goto drop;
        }
        if (pskb_trim_rcsum(skb, pkt_len + sizeof(struct ipv6hdr)))
            goto err;
        hdr = ipv6_hdr(skb);
    }

    if (hdr->nexthdr == NEXTHDR_HOP) {
        if (ipv6_parse_hopopts(skb) < 0) {
            IP6_INC_STATS_BH(net, idev, IPSTATS_MIB_INHDRERRORS);
            rcu_read_unlock();
            return NET_RX_DROP;
        }
    }

    rcu_read_unlock();
    skb_orphan(skb);
    return HX_HOOK(HXPROTO_IPV6, HX_INET_PRE_ROUTING, skb, dev, nullptr, ip6_rcv_finish);

err:
    IP6_INC_STATS_BH(net, idev, IPSTATS_MIB_INHDRERRORS);
drop:
    rcu_read_unlock();
    kfree_skb(skb);
    return NET_RX_DROP;
}
EXPORT_SYMBOL(ipv6_rcv);

namespace {

bool is_mld_type(u8 type)
{
    return type == 130 || type == 131 || type == 132 || type == 143;
}

} // namespace

extern "C" int ip6_input_finish(struct sk_buff *skb)
{
    struct net *net = dev_net(skb_dst(skb)->dev);

    rcu_read_lock();
    for (;;) {
        struct inet6_dev *idev = ip6_skb_idev(skb);
        if (!pskb_pull(skb, (unsigned int)skb_transport_offset(skb))) {
            IP6_INC_STATS_BH(net, idev, IPSTATS_MIB_INDISCARDS);
            kfree_skb(skb);
            break;
        }
        unsigned int nhoff = IP6CB(skb)->nhoff;
        u8 nexthdr = skb_network_header(skb)[nhoff];

        bool raw = raw6_local_deliver(skb, nexthdr) != 0;

        const struct inet6_protocol *ipprot = rcu_dereference(inet6_protos[nexthdr]);
        if (!ipprot) {
            if (!raw) {
                // A packet the input policy refuses gets no answer: the
                // error would tell its sender what the policy hides.
                if (xfrm6_policy_check(nullptr, XFRM_POLICY_IN, skb)) {
                    IP6_INC_STATS_BH(net, idev, IPSTATS_MIB_INUNKNOWNPROTOS);
                    ip6_param_prob(skb, ICMPV6_UNK_NEXTHDR, (int)nhoff);
                } else {
                    kfree_skb(skb);
                }
            } else {
                IP6_INC_STATS_BH(net, idev, IPSTATS_MIB_INDELIVERS);
                consume_skb(skb);
            }
            break;
        }
        if (ipprot->flags & INET6_PROTO_FINAL) {
            hx_reset(skb);
            ip6_postpull_rcsum(skb, skb_network_header(skb), skb_network_header_len(skb));
            const struct ipv6hdr *hdr = ipv6_hdr(skb);
            if (ipv6_addr_is_multicast(&hdr->daddr) &&
                !ipv6_chk_mcast_addr(skb->dev, &hdr->daddr, &hdr->saddr) &&
                !(nexthdr == NEXTHDR_ICMP && pskb_may_pull(skb, 8) && is_mld_type(skb->data[0]))) {
                IP6_INC_STATS_BH(net, idev, IPSTATS_MIB_INDISCARDS);
                kfree_skb(skb);
                break;
            }
        }
        if (!(ipprot->flags & INET6_PROTO_NOPOLICY) &&
            !xfrm6_policy_check(nullptr, XFRM_POLICY_IN, skb)) {
            IP6_INC_STATS_BH(net, idev, IPSTATS_MIB_INDISCARDS);
            kfree_skb(skb);
            break;
        }
        int ret = ipprot->handler(skb);
        if (ret > 0)
            continue;
        if (ret == 0)
            IP6_INC_STATS_BH(net, idev, IPSTATS_MIB_INDELIVERS);
        break;
    }
    rcu_read_unlock();
    return 0;
}
EXPORT_SYMBOL(ip6_input_finish);

extern "C" int ip6_input(struct sk_buff *skb)
{
    return HX_HOOK(HXPROTO_IPV6, HX_INET_LOCAL_IN, skb, skb->dev, nullptr, ip6_input_finish);
}
EXPORT_SYMBOL(ip6_input);

extern "C" int ip6_mc_input(struct sk_buff *skb)
{
    struct net_device *dev = ip6_skb_dev(skb);
    struct net *net = dev_net(dev);
    IP6_UPD_PO_STATS_BH(net, __in6_dev_get(dev), IPSTATS_MIB_INMCAST, skb->len);

    const struct ipv6hdr *hdr = ipv6_hdr(skb);
    bool deliver = ipv6_chk_mcast_addr(skb->dev, &hdr->daddr, nullptr);
    if (net->ipv6.devconf_all && net->ipv6.devconf_all->mc_forwarding &&
        !(ipv6_addr_type(&hdr->daddr) & (ADDR6_LOOPBACK | ADDR6_LINKLOCAL)) &&
        !(IP6CB(skb)->flags & IP6SKB_FORWARDED)) {
        if ((IP6CB(skb)->flags & IP6SKB_ROUTERALERT) && IP6CB(skb)->ra == 0) {
            // A router alert of value 0 marks MLD: only MLD messages pass.
            u8 nexthdr = hdr->nexthdr;
            __be16 frag_off;
            int offset;
            deliver = false;
            if (ipv6_ext_hdr(nexthdr)) {
                offset = ipv6_skip_exthdr(skb, sizeof(*hdr), &nexthdr, &frag_off);
                if (offset >= 0 && nexthdr == NEXTHDR_ICMP &&
                    pskb_may_pull(skb, (unsigned int)(skb_network_offset(skb) + offset + 8)) &&
                    is_mld_type(skb_network_header(skb)[offset]))
                    deliver = true;
            }
            if (!deliver) {
                kfree_skb(skb);
                return 0;
            }
        }
        // Multicast routing takes the packet, or a copy when it is delivered too.
        struct sk_buff *skb2 = skb;
        if (deliver)
            skb2 = skb_clone(skb, GFP_ATOMIC);
        else
            skb = nullptr;
        if (skb2)
            ip6_mr_input(skb2);
        if (!deliver)
            return 0;
    }

    if (deliver)
        return ip6_input(skb);
    kfree_skb(skb);
    return 0;
}
EXPORT_SYMBOL(ip6_mc_input);
