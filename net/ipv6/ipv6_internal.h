#pragma once
// Helpers shared by the IPv6 core's files.
#include <tovra/ipv6.h>
#include <tovra/dst.h>
#include <tovra/netdevice.h>
#include <tovra/checksum.h>

struct tlvtype_proc;

// ICMPv6 Parameter Problem codes.
#define ICMPV6_HDR_FIELD   0
#define ICMPV6_UNK_NEXTHDR 1
#define ICMPV6_UNK_OPTION  2

// The options header at the transport header; false when it consumed the packet.
extern "C" bool ip6_parse_tlv(const struct tlvtype_proc *procs, struct sk_buff *skb);
// Sends Parameter Problem about the byte at pos and consumes the packet.
void ip6_param_prob(struct sk_buff *skb, u8 code, int pos);
// Test-only: called by the routing-header handler right after it has read
// the arrival interface's source-route setting.
extern void (*ipv6_rthdr_setting_read_hook)(struct inet6_dev *idev);
// Test-only: called by a received neighbour solicitation right after it
// found a proxy entry for its target.
extern void (*ndisc_proxy_found_hook)(const struct in6_addr *target);

// The namespace and the IPv6 state a received packet is counted against:
// its route's interface, else the arrival device.
static inline struct net_device *ip6_skb_dev(const struct sk_buff *skb)
{
    const struct dst_entry *dst = skb_dst(skb);
    return dst && dst->dev ? dst->dev : skb->dev;
}
static inline struct net *ip6_skb_net(const struct sk_buff *skb)
{
    return dev_net(ip6_skb_dev(skb));
}
static inline struct inet6_dev *ip6_skb_idev(const struct sk_buff *skb)
{
    return __in6_dev_get(ip6_skb_dev(skb));
}

// Removes the bytes [start, start + len) that were pulled from a complete
// checksum.
static inline void ip6_postpull_rcsum(struct sk_buff *skb, const void *start, unsigned int len)
{
    if (skb->ip_summed == CHECKSUM_COMPLETE)
        skb->csum = csum_sub(skb->csum, csum_partial(start, (int)len, 0));
}

#ifndef DST_NOPEER
#define DST_NOPEER 0x0040       // no long-lived peer entry for this route
#endif
#ifndef RTAX_FEATURE_ALLFRAG
#define RTAX_FEATURE_ALLFRAG 0x00000008     // every packet carries a fragment header
#endif

// The route's interface state a packet is counted against on output.
struct inet6_dev *ip6_dst_idev(struct dst_entry *dst);
// Whether every packet on dst carries a fragment header.
static inline bool dst_allfrag(const struct dst_entry *dst)
{
    return dst_metric(dst, RTAX_FEATURES) & RTAX_FEATURE_ALLFRAG;
}
// The MTU a packet is held to: the device's for a probing socket, else the route's.
unsigned int ip6_skb_dst_mtu(struct sk_buff *skb);
