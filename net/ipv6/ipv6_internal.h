#pragma once
// Helpers shared by the IPv6 core's files.
#include <tovra/ipv6.h>
#include <tovra/dst.h>
#include <tovra/netdevice.h>

struct tlvtype_proc;

// ICMPv6 Parameter Problem codes.
#define ICMPV6_HDR_FIELD   0
#define ICMPV6_UNK_NEXTHDR 1
#define ICMPV6_UNK_OPTION  2

// The options header at the transport header; false when it consumed the packet.
bool ip6_parse_tlv(const struct tlvtype_proc *procs, struct sk_buff *skb);
// Sends Parameter Problem about the byte at pos and consumes the packet.
void ip6_param_prob(struct sk_buff *skb, u8 code, int pos);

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
