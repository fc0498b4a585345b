// The IPv6 family descriptor of the packet-filter hooks: checksums that
// filter modules verify, route lookups, re-routing of local packets whose
// addresses or mark a hook changed, and the address services published in
// hx_ipv6_ops.
#include <tovra/ferrowan_ipv6.h>
#include <tovra/net/xfrm_glue.h>
#include <tovra/ferrowan.h>
#include <tovra/ipv6.h>
#include <tovra/ip6_route.h>
#include <tovra/ip6_fib.h>
#include <tovra/ip6_checksum.h>
#include <tovra/addrconf.h>
#include <tovra/dst.h>
#include <tovra/flow.h>
#include <tovra/sock.h>
#include <tovra/inet_sock.h>
#include <tovra/netdevice.h>
#include <tovra/skbuff.h>
#include <tovra/checksum.h>
#include <tovra/net_utils.h>
#include <tovra/rcupdate.h>
#include <tovra/string.h>
#include <tovra/export.h>
#include <tovra/errno.h>

namespace {

// A socket bound to interface 1 with an empty IPv6 part: a strict lookup
// made on its behalf insists on the flow's output interface.
struct {
    struct inet_sock inet;
    struct ipv6_pinfo np;
} strict_sk;

} // namespace

extern "C" {

extern const struct hx_ipv6_ops ipv6ops = {
    .chk_addr = ipv6_chk_addr,
};

} // extern "C"

namespace {

// The sum of the headers before the transport, to take out of a sum that
// covers the whole packet.
__wsum headers_sum(const struct sk_buff *skb, unsigned int dataoff)
{
    return skb_checksum(skb, 0, (int)dataoff, 0);
}

} // namespace

extern "C" {

int ip6_route_me_harder(struct sk_buff *skb)
{
    struct net *net = dev_net(skb_dst(skb)->dev);
    const struct ipv6hdr *iph = ipv6_hdr(skb);
    struct flowi6 fl6 = {};
    fl6.flowi6_oif = skb->sk ? skb->sk->sk_bound_dev_if : 0;
    fl6.flowi6_mark = skb->mark;
    fl6.daddr = iph->daddr;
    fl6.saddr = iph->saddr;

    struct dst_entry *dst = ip6_route_output(net, skb->sk, &fl6);
    if (dst->error) {
        IP6_INC_STATS(net, dst_rt6_info(dst)->rt6i_idev, IPSTATS_MIB_OUTNOROUTES);
        net_dbg_ratelimited("ip6_route_me_harder: No more route.\n");
        int err = dst->error;
        dst_release(dst);
        return err;
    }
    skb_dst_drop(skb);
    skb_dst_set(skb, dst);

    if (!(IP6CB(skb)->flags & IP6SKB_XFRM_TRANSFORMED) &&
        xfrm_decode_session(skb, (struct flowi *)&fl6, AF_INET6) == 0) {
        skb_dst_set(skb, nullptr);
        dst = xfrm_lookup(net, dst, (struct flowi *)&fl6, skb->sk, 0);
        if (IS_ERR(dst))
            return (int)PTR_ERR(dst);
        skb_dst_set(skb, dst);
    }

    unsigned int hh_len = skb_dst(skb)->dev->hard_header_len;
    if (skb_headroom(skb) < hh_len &&
        pskb_expand_head(skb, (int)HH_DATA_ALIGN(hh_len - skb_headroom(skb)), 0, GFP_ATOMIC))
        return -ENOMEM;
    return 0;
}
EXPORT_SYMBOL(ip6_route_me_harder);

void hx_ip6_saveroute(const struct sk_buff *skb, struct hx_queue_entry *entry)
{
    if (entry->hook != HX_INET_LOCAL_OUT)
        return;
    auto *rt_info = (struct ip6_rt_info *)hx_queue_entry_reroute(entry);
    const struct ipv6hdr *iph = ipv6_hdr(skb);
    memcpy(rt_info->daddr, &iph->daddr, 16);
    memcpy(rt_info->saddr, &iph->saddr, 16);
    rt_info->mark = skb->mark;
}

int hx_ip6_reroute(struct sk_buff *skb, const struct hx_queue_entry *entry)
{
    if (entry->hook != HX_INET_LOCAL_OUT)
        return 0;
    auto *rt_info = (const struct ip6_rt_info *)hx_queue_entry_reroute(entry);
    const struct ipv6hdr *iph = ipv6_hdr(skb);
    if (!memcmp(rt_info->daddr, &iph->daddr, 16) && !memcmp(rt_info->saddr, &iph->saddr, 16) &&
        skb->mark == rt_info->mark)
        return 0;
    return ip6_route_me_harder(skb);
}

__sum16 hx_ip6_checksum(struct sk_buff *skb, unsigned int hook, unsigned int dataoff,
                        u8 protocol)
{
    const struct ipv6hdr *ip6h = ipv6_hdr(skb);
    switch (skb->ip_summed) {
    case CHECKSUM_COMPLETE:
        // A device's sum is trusted only where the packet came in.
        if (hook != HX_INET_PRE_ROUTING && hook != HX_INET_LOCAL_IN)
            return 0;
        if (!csum_ipv6_magic(&ip6h->saddr, &ip6h->daddr, skb->len - dataoff, protocol,
                             csum_sub(skb->csum, headers_sum(skb, dataoff)))) {
            skb->ip_summed = CHECKSUM_UNNECESSARY;
            return 0;
        }
        [[fallthrough]];
    case CHECKSUM_NONE:
        skb->csum = ~csum_unfold(csum_ipv6_magic(&ip6h->saddr, &ip6h->daddr, skb->len - dataoff,
                                                 protocol,
                                                 csum_sub(0, headers_sum(skb, dataoff))));
        return __skb_checksum_complete(skb);
    default:
        return 0;
    }
}
EXPORT_SYMBOL(hx_ip6_checksum);

__sum16 hx_ip6_checksum_partial(struct sk_buff *skb, unsigned int hook, unsigned int dataoff,
                                unsigned int len, u8 protocol)
{
    switch (skb->ip_summed) {
    case CHECKSUM_COMPLETE:
        if (len == skb->len - dataoff)
            return hx_ip6_checksum(skb, hook, dataoff, protocol);
        [[fallthrough]];
    case CHECKSUM_NONE: {
        const struct ipv6hdr *ip6h = ipv6_hdr(skb);
        skb->csum = ~csum_unfold(csum_ipv6_magic(&ip6h->saddr, &ip6h->daddr, skb->len - dataoff,
                                                 protocol,
                                                 csum_sub(0, headers_sum(skb, dataoff))));
        skb->ip_summed = CHECKSUM_NONE;
        return __skb_checksum_complete_head(skb, (int)(dataoff + len));
    }
    default:
        return 0;
    }
}
EXPORT_SYMBOL(hx_ip6_checksum_partial);

int hx_ip6_route(struct net *net, struct dst_entry **dst, struct flowi *fl, bool strict)
{
    struct dst_entry *result =
        ip6_route_output(net, strict ? &strict_sk.inet.sk : nullptr, &fl->u.ip6);
    if (int err = result->error) {
        dst_release(result);
        return err;
    }
    *dst = result;
    return 0;
}
EXPORT_SYMBOL(hx_ip6_route);

extern const struct hx_afinfo hx_ip6_afinfo = {
    .family = AF_INET6,
    .checksum = hx_ip6_checksum,
    .checksum_partial = hx_ip6_checksum_partial,
    .route = hx_ip6_route,
    .saveroute = hx_ip6_saveroute,
    .reroute = hx_ip6_reroute,
    .route_key_size = sizeof(struct ip6_rt_info),
};

} // extern "C"

extern "C" int ipv6_ferrowan_init(void)
{
    strict_sk.inet.sk.sk_bound_dev_if = 1;
    strict_sk.inet.pinet6 = &strict_sk.np;
    rcu_assign_pointer(hx_ipv6_ops, (const void *)&ipv6ops);
    return hx_register_afinfo(&hx_ip6_afinfo);
}

extern "C" void ipv6_ferrowan_fini(void)
{
    RCU_INIT_POINTER(hx_ipv6_ops, nullptr);
    hx_unregister_afinfo(&hx_ip6_afinfo);
}
