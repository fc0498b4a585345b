// IPv6's output steps of the transform framework: the size check with its
// reports, the mode's preparation, fragmentation before a tunnel, and the
// hand-over between a bundle's levels.
#include <tovra/net/xfrm_glue.h>
#include <tovra/ferrowan.h>
#include <tovra/icmpv6.h>
#include <tovra/inet_sock.h>
#include <tovra/ipv6.h>
#include <tovra/string.h>
#include <uapi/tovra/in6.h>
#include "ipv6_internal.h"

namespace {

// Carries an IPv6 packet through the output side of a transform. xfrm6_extract_output refuses an
// oversized packet and saves its header fields, xfrm6_prepare_output lets the outer mode build its
// header, and xfrm6_output passes the result through the post-routing hook to __xfrm6_output. That
// step checks the size again, fragments for tunnel mode where needed and goes on to output_finish.
// Size errors reach a local sender through its socket, and a remote one by ICMPv6.
bool dontfrag_socket(const struct sock *sk)
{
    return sk && sk->sk_family == AF_INET6 &&
           (sk->sk_protocol == IPPROTO_UDP || sk->sk_protocol == IPPROTO_RAW) &&
           inet6_sk(sk)->dontfrag;
}

int xfrm6_tunnel_check_size(struct sk_buff *skb)
{
    struct dst_entry *dst = skb_dst(skb);
    u32 mtu = dst_mtu(dst);
    // A route value below the IPv6 minimum of 1280 is raised to it: at 1200, a 1250-byte packet
    // still passes, and a 1300-byte one is reported with 1280.
    if (mtu < IPV6_MIN_MTU)
        mtu = IPV6_MIN_MTU;
    if (!skb->local_df && skb->len > mtu) {
        skb->dev = dst->dev;
        if (dontfrag_socket(skb->sk))
            xfrm6_local_rxpmtu(skb, mtu);
        else if (skb->sk)
            xfrm_local_error(skb, int(mtu));
        else
            icmpv6_send(skb, ICMPV6_PKT_TOOBIG, 0, mtu);
        return -EMSGSIZE;
    }
    return 0;
}

extern "C" {
static int __xfrm6_output(struct sk_buff *skb)
{
    struct dst_entry *dst = skb_dst(skb);
    struct xfrm_state *x = dst->xfrm;
    u32 mtu;
    // A probing socket is measured against the device, not the learned path value: with 1500 and
    // 1280, its 1400-byte packet passes both size checks below.
    if (skb->protocol == htons(ETH_P_IPV6) && skb->sk && skb->sk->sk_family == AF_INET6 &&
        inet6_sk(skb->sk)->pmtudisc >= IPV6_PMTUDISC_PROBE)
        mtu = dst->dev->mtu;
    else
        mtu = dst_mtu(dst);

    if (skb->len > mtu && dontfrag_socket(skb->sk)) {
        xfrm6_local_rxpmtu(skb, mtu);
        return -EMSGSIZE;
    }
    if (!skb->local_df && skb->sk && skb->len > mtu) {
        xfrm_local_error(skb, int(mtu));
        return -EMSGSIZE;
    }
    // local_df lifts the refusal above but not the need to split, so an oversized tunnel packet
    // that gets here is fragmented. GSO packets are exempt unless dst_allfrag asks for fragments.
    if (x->props.mode == XFRM_MODE_TUNNEL &&
        ((skb->len > mtu && !skb_is_gso(skb)) || dst_allfrag(dst)))
        return ip6_fragment(skb, x->outer_mode->afinfo->output_finish);
    return x->outer_mode->afinfo->output_finish(skb);
}
}

}  // namespace

extern "C" {

int xfrm6_find_1stfragopt(struct xfrm_state *x, struct sk_buff *skb, u8 **prevhdr)
{
    return ip6_find_1stfragopt(skb, prevhdr);
}
EXPORT_SYMBOL(xfrm6_find_1stfragopt);

// Needs an IPv6 socket in skb->sk; the callers here have made sure of it through dontfrag_socket.
void xfrm6_local_rxpmtu(struct sk_buff *skb, u32 mtu)
{
    struct flowi6 fl6;
    memset(&fl6, 0, sizeof(fl6));
    fl6.daddr = ipv6_hdr(skb)->daddr;
    fl6.flowi6_oif = skb->sk->sk_bound_dev_if;
    ipv6_local_rxpmtu(skb->sk, &fl6, mtu);
}

void xfrm6_local_error(struct sk_buff *skb, u32 mtu)
{
    // The sender knows the inner destination, not the tunnel's, so an encapsulated packet is
    // reported with its inner address.
    const struct ipv6hdr *hdr = skb->encapsulation ?
        reinterpret_cast<const struct ipv6hdr *>(skb_inner_network_header(skb)) : ipv6_hdr(skb);
    struct flowi6 fl6;
    memset(&fl6, 0, sizeof(fl6));
    fl6.uli.ports.dport = inet_sk(skb->sk)->inet_dport;
    fl6.daddr = hdr->daddr;
    ipv6_local_error(skb->sk, EMSGSIZE, &fl6, mtu);
}

int xfrm6_extract_output(struct xfrm_state *x, struct sk_buff *skb)
{
    if (int err = xfrm6_tunnel_check_size(skb); err)
        return err;
    XFRM_MODE_SKB_CB(skb)->protocol = ipv6_hdr(skb)->nexthdr;
    return xfrm6_extract_header(skb);
}

int xfrm6_prepare_output(struct xfrm_state *x, struct sk_buff *skb)
{
    if (int err = xfrm_inner_extract_output(x, skb); err)
        return err;
    memset(IP6CB(skb), 0, sizeof(*IP6CB(skb)));
    IP6CB(skb)->flags |= IP6SKB_XFRM_TRANSFORMED;
    skb->protocol = htons(ETH_P_IPV6);
    // Keeps the later size check from refusing the packet for bytes the transform itself adds.
    skb->local_df = 1;
    return x->outer_mode->output2(x, skb);
}
EXPORT_SYMBOL(xfrm6_prepare_output);

int xfrm6_output_finish(struct sk_buff *skb)
{
    IP6CB(skb)->flags |= IP6SKB_XFRM_TRANSFORMED;
    skb->protocol = htons(ETH_P_IPV6);
    return xfrm_output(skb);
}

int xfrm6_output(struct sk_buff *skb)
{
    return HX_HOOK(HXPROTO_IPV6, HX_INET_POST_ROUTING, skb, nullptr, skb_dst(skb)->dev,
                   __xfrm6_output);
}

}  // extern "C"
