// The test image's transport and tunnel modes for IPv4 and IPv6. On
// output a mode leaves the network header at the outer IP header, the
// transport header where the transform's header goes, the data at what
// the transform protects and the mac header at the next-header byte to
// patch. On input the type has left the data at its payload and the
// transport header where the headers before it belong. Not in the normal
// image.
#include "xfrm_test_ktest.h"

#include <tovra/ip.h>
#include <tovra/ipv6.h>
#include <tovra/net/xfrm_glue.h>
#include <tovra/route.h>
#include <tovra/skbuff.h>
#include <tovra/string.h>

namespace {

int transport4_output(struct xfrm_state *x, struct sk_buff *skb)
{
    struct iphdr *iph = ip_hdr(skb);
    int ihl = iph->ihl * 4;
    skb_set_network_header(skb, -x->props.header_len);
    skb->mac_header = skb->network_header + offsetof(struct iphdr, protocol);
    skb->transport_header = skb->network_header + ihl;
    __skb_pull(skb, ihl);
    memmove(skb_network_header(skb), iph, ihl);
    return 0;
}

int transport4_input(struct xfrm_state *x, struct sk_buff *skb)
{
    int ihl = skb->data - skb_transport_header(skb);
    if (skb->transport_header != skb->network_header) {
        memmove(skb_transport_header(skb), skb_network_header(skb), ihl);
        skb->network_header = skb->transport_header;
    }
    ip_hdr(skb)->tot_len = htons(u16(skb->len + ihl));
    skb_reset_transport_header(skb);
    return 0;
}

int transport6_output(struct xfrm_state *x, struct sk_buff *skb)
{
    struct ipv6hdr *iph = ipv6_hdr(skb);
    u8 *prevhdr;
    int hdr_len = x->type->hdr_offset(x, skb, &prevhdr);
    if (hdr_len < 0)
        return hdr_len;
    skb_set_mac_header(skb, (prevhdr - x->props.header_len) - skb->data);
    skb_set_network_header(skb, -x->props.header_len);
    skb->transport_header = skb->network_header + hdr_len;
    __skb_pull(skb, hdr_len);
    memmove(ipv6_hdr(skb), iph, hdr_len);
    return 0;
}

int transport6_input(struct xfrm_state *x, struct sk_buff *skb)
{
    int ihl = skb->data - skb_transport_header(skb);
    if (skb->transport_header != skb->network_header) {
        memmove(skb_transport_header(skb), skb_network_header(skb), ihl);
        skb->network_header = skb->transport_header;
    }
    ipv6_hdr(skb)->payload_len = htons(u16(skb->len + ihl - sizeof(struct ipv6hdr)));
    skb_reset_transport_header(skb);
    return 0;
}

int tunnel4_output2(struct xfrm_state *x, struct sk_buff *skb)
{
    struct dst_entry *dst = skb_dst(skb);
    skb_set_network_header(skb, -x->props.header_len);
    skb->mac_header = skb->network_header + offsetof(struct iphdr, protocol);
    skb->transport_header = skb->network_header + sizeof(struct iphdr);
    struct iphdr *top = ip_hdr(skb);
    top->ihl = 5;
    top->version = 4;
    top->protocol = xfrm_af2proto(dst->ops->family);
    top->tos = XFRM_MODE_SKB_CB(skb)->tos;
    top->frag_off = (x->props.flags & XFRM_STATE_NOPMTUDISC) ? 0 : XFRM_MODE_SKB_CB(skb)->frag_off;
    top->ttl = u8(ip4_dst_hoplimit(dst->child));
    top->saddr = x->props.saddr.a4;
    top->daddr = x->id.daddr.a4;
    __ip_select_ident(top, dst->child, 0);
    return 0;
}

int tunnel4_input2(struct xfrm_state *x, struct sk_buff *skb)
{
    if (XFRM_MODE_SKB_CB(skb)->protocol != IPPROTO_IPIP)
        return -EINVAL;
    if (!pskb_may_pull(skb, sizeof(struct iphdr)))
        return -EINVAL;
    if (int err = skb_unclone(skb, GFP_ATOMIC); err)
        return err;
    skb_reset_network_header(skb);
    return 0;
}

int tunnel6_output2(struct xfrm_state *x, struct sk_buff *skb)
{
    struct dst_entry *dst = skb_dst(skb);
    skb_set_network_header(skb, -x->props.header_len);
    skb->mac_header = skb->network_header + offsetof(struct ipv6hdr, nexthdr);
    skb->transport_header = skb->network_header + sizeof(struct ipv6hdr);
    struct ipv6hdr *top = ipv6_hdr(skb);
    u8 tos = XFRM_MODE_SKB_CB(skb)->tos;
    auto *w = reinterpret_cast<u8 *>(top);
    w[0] = u8(0x60 | (tos >> 4));
    w[1] = u8(((tos & 0xf) << 4) | (XFRM_MODE_SKB_CB(skb)->flow_lbl[0] & 0xf));
    w[2] = XFRM_MODE_SKB_CB(skb)->flow_lbl[1];
    w[3] = XFRM_MODE_SKB_CB(skb)->flow_lbl[2];
    top->nexthdr = xfrm_af2proto(dst->ops->family);
    top->hop_limit = u8(ip6_dst_hoplimit(dst->child));
    memcpy(&top->saddr, &x->props.saddr, sizeof(top->saddr));
    memcpy(&top->daddr, &x->id.daddr, sizeof(top->daddr));
    return 0;
}

int tunnel6_input2(struct xfrm_state *x, struct sk_buff *skb)
{
    if (XFRM_MODE_SKB_CB(skb)->protocol != IPPROTO_IPV6)
        return -EINVAL;
    if (!pskb_may_pull(skb, sizeof(struct ipv6hdr)))
        return -EINVAL;
    if (int err = skb_unclone(skb, GFP_ATOMIC); err)
        return err;
    skb_reset_network_header(skb);
    return 0;
}

struct xfrm_mode transport4 = {
    .input = transport4_input,
    .output = transport4_output,
    .encap = XFRM_MODE_TRANSPORT,
};

struct xfrm_mode transport6 = {
    .input = transport6_input,
    .output = transport6_output,
    .encap = XFRM_MODE_TRANSPORT,
};

struct xfrm_mode tunnel4 = {
    .input2 = tunnel4_input2,
    .input = xfrm_prepare_input,
    .output2 = tunnel4_output2,
    .output = xfrm4_prepare_output,
    .encap = XFRM_MODE_TUNNEL,
    .flags = XFRM_MODE_FLAG_TUNNEL,
};

struct xfrm_mode tunnel6 = {
    .input2 = tunnel6_input2,
    .input = xfrm_prepare_input,
    .output2 = tunnel6_output2,
    .output = xfrm6_prepare_output,
    .encap = XFRM_MODE_TUNNEL,
    .flags = XFRM_MODE_FLAG_TUNNEL,
};

}  // namespace

int test_modes_register(void)
{
    struct {
        struct xfrm_mode *mode;
        int family;
    } const all[] = {{&transport4, AF_INET}, {&transport6, AF_INET6}, {&tunnel4, AF_INET},
                     {&tunnel6, AF_INET6}};
    for (auto &m : all)
        if (int err = xfrm_register_mode(m.mode, m.family); err)
            return err;
    return 0;
}

int test_policy_insert(int dir, struct xfrm_policy *pol)
{
    int err = xfrm_policy_insert(dir, pol, 0);
    if (err) {
        pol->walk.dead = 1;
        xfrm_policy_destroy(pol);
        return err;
    }
    xfrm_pol_put(pol);
    return 0;
}
