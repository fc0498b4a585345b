// The IPv4 family descriptor of the packet-filter hooks: checksums that
// filter modules verify, route lookups, and re-routing of local packets
// whose addresses or mark a hook changed.
#include <tovra/net/xfrm_glue.h>
#include <tovra/ferrowan.h>
#include <tovra/ferrowan_ipv4.h>
#include <tovra/ip.h>
#include <tovra/ip_fib.h>
#include <tovra/route.h>
#include <tovra/dst.h>
#include <tovra/flow.h>
#include <tovra/sock.h>
#include <tovra/inet_sock.h>
#include <tovra/netdevice.h>
#include <tovra/skbuff.h>
#include <tovra/checksum.h>
#include <tovra/init.h>
#include <tovra/export.h>
#include <tovra/errno.h>

namespace {

// What a packet queued from the local-out hook is routed by.
struct ip_rt_info {
    __be32 daddr;
    __be32 saddr;
    u8 tos;
    u32 mark;
};
static_assert(sizeof(struct ip_rt_info) == 16);

} // namespace

extern "C" {

int ip_route_me_harder(struct sk_buff *skb, unsigned int addr_type)
{
    struct net *net = dev_net(skb_dst(skb)->dev);
    const struct iphdr *iph = ip_hdr(skb);
    if (addr_type == RTN_UNSPEC)
        addr_type = inet_addr_type(net, iph->saddr);
    __u8 flags = skb->sk ? inet_sk_flowi_flags(skb->sk) : 0;
    __be32 saddr = iph->saddr;
    if (addr_type == RTN_LOCAL || addr_type == RTN_UNICAST)
        flags |= FLOWI_FLAG_ANYSRC;
    else
        saddr = 0;

    struct flowi4 fl4 = {};
    fl4.daddr = iph->daddr;
    fl4.saddr = saddr;
    fl4.flowi4_tos = RT_TOS(iph->tos);
    fl4.flowi4_oif = skb->sk ? skb->sk->sk_bound_dev_if : 0;
    fl4.flowi4_mark = skb->mark;
    fl4.flowi4_flags = flags;
    struct rtable *rt = ip_route_output_key(net, &fl4);
    if (IS_ERR(rt))
        return (int)PTR_ERR(rt);
    skb_dst_drop(skb);
    skb_dst_set(skb, &rt->dst);
    if (skb_dst(skb)->error)
        return skb_dst(skb)->error;

    if (!(IPCB(skb)->flags & IPSKB_XFRM_TRANSFORMED) &&
        xfrm_decode_session(skb, flowi4_to_flowi(&fl4), AF_INET) == 0) {
        struct dst_entry *dst = skb_dst(skb);
        skb_dst_set(skb, nullptr);
        dst = xfrm_lookup(net, dst, flowi4_to_flowi(&fl4), skb->sk, 0);
        if (IS_ERR(dst))
            return int(PTR_ERR(dst));
        skb_dst_set(skb, dst);
    }

    unsigned int hh_len = skb_dst(skb)->dev->hard_header_len;
    if (skb_headroom(skb) < hh_len &&
        pskb_expand_head(skb, (int)HH_DATA_ALIGN(hh_len - skb_headroom(skb)), 0, GFP_ATOMIC))
        return -ENOMEM;
    return 0;
}
EXPORT_SYMBOL(ip_route_me_harder);

void hx_ip_saveroute(const struct sk_buff *skb, struct hx_queue_entry *entry)
{
    if (entry->hook != HX_INET_LOCAL_OUT)
        return;
    auto *rt_info = (struct ip_rt_info *)hx_queue_entry_reroute(entry);
    const struct iphdr *iph = ip_hdr(skb);
    rt_info->tos = iph->tos;
    rt_info->daddr = iph->daddr;
    rt_info->saddr = iph->saddr;
    rt_info->mark = skb->mark;
}

int hx_ip_reroute(struct sk_buff *skb, const struct hx_queue_entry *entry)
{
    if (entry->hook != HX_INET_LOCAL_OUT)
        return 0;
    auto *rt_info = (const struct ip_rt_info *)hx_queue_entry_reroute(entry);
    const struct iphdr *iph = ip_hdr(skb);
    if (iph->tos == rt_info->tos && skb->mark == rt_info->mark &&
        iph->daddr == rt_info->daddr && iph->saddr == rt_info->saddr)
        return 0;
    return ip_route_me_harder(skb, RTN_UNSPEC);
}

__sum16 hx_ip_checksum(struct sk_buff *skb, unsigned int hook, unsigned int dataoff,
                       u8 protocol)
{
    const struct iphdr *iph = ip_hdr(skb);
    switch (skb->ip_summed) {
    case CHECKSUM_COMPLETE:
        // A device's sum is trusted only where the packet came in.
        if (hook != HX_INET_PRE_ROUTING && hook != HX_INET_LOCAL_IN)
            return 0;
        if (protocol == 0 ? !csum_fold(skb->csum)
                          : !csum_tcpudp_magic(iph->saddr, iph->daddr, skb->len - dataoff,
                                               protocol, skb->csum)) {
            skb->ip_summed = CHECKSUM_UNNECESSARY;
            return 0;
        }
        [[fallthrough]];
    case CHECKSUM_NONE:
        if (protocol == 0)
            skb->csum = 0;
        else
            skb->csum = csum_tcpudp_nofold(iph->saddr, iph->daddr, skb->len - dataoff,
                                           protocol, 0);
        return __skb_checksum_complete(skb);
    default:
        return 0;
    }
}
EXPORT_SYMBOL(hx_ip_checksum);

__sum16 hx_ip_checksum_partial(struct sk_buff *skb, unsigned int hook, unsigned int dataoff,
                               unsigned int len, u8 protocol)
{
    switch (skb->ip_summed) {
    case CHECKSUM_COMPLETE:
        if (len == skb->len - dataoff)
            return hx_ip_checksum(skb, hook, dataoff, protocol);
        [[fallthrough]];
    case CHECKSUM_NONE: {
        const struct iphdr *iph = ip_hdr(skb);
        skb->csum = csum_tcpudp_nofold(iph->saddr, iph->daddr, skb->len - dataoff, protocol,
                                       0);
        skb->ip_summed = CHECKSUM_NONE;
        return __skb_checksum_complete_head(skb, (int)(dataoff + len));
    }
    default:
        return 0;
    }
}
EXPORT_SYMBOL(hx_ip_checksum_partial);

int hx_ip_route(struct net *net, struct dst_entry **dst, struct flowi *fl, bool strict)
{
    struct rtable *rt = ip_route_output_key(net, &fl->u.ip4);
    if (IS_ERR(rt))
        return (int)PTR_ERR(rt);
    *dst = &rt->dst;
    return 0;
}
EXPORT_SYMBOL(hx_ip_route);

extern const struct hx_afinfo hx_ip_afinfo = {
    .family = AF_INET,
    .checksum = hx_ip_checksum,
    .checksum_partial = hx_ip_checksum_partial,
    .route = hx_ip_route,
    .saveroute = hx_ip_saveroute,
    .reroute = hx_ip_reroute,
    .route_key_size = sizeof(struct ip_rt_info),
};

} // extern "C"

extern "C" int __init ipv4_ferrowan_init(void)
{
    return hx_register_afinfo(&hx_ip_afinfo);
}
device_initcall(ipv4_ferrowan_init);

extern "C" void ipv4_ferrowan_fini(void)
{
    hx_unregister_afinfo(&hx_ip_afinfo);
}
