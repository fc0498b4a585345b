// IPv4's output steps of the transform framework: the size check before a
// tunnel, the mode's preparation, and the hand-over between a bundle's
// levels through the stack's post-routing hooks.
#include <tovra/net/xfrm_glue.h>
#include <tovra/ferrowan.h>
#include <tovra/icmp.h>
#include <tovra/ip.h>
#include <tovra/route.h>
#include <tovra/string.h>

namespace {

// Prepares an IPv4 packet for its transforms and moves it through the levels of a bundle.
// xfrm4_extract_output refuses a DF packet larger than the route's MTU with -EMSGSIZE, reporting
// to the local socket or by ICMP, and otherwise saves the header fields. xfrm4_output runs the
// post-routing hook and then output_finish, which transforms again while the destination still
// carries an xfrm state and ends in dst_output once it does not.
int xfrm4_tunnel_check_size(struct sk_buff *skb)
{
    if (IPCB(skb)->flags & IPSKB_XFRM_TUNNEL_SIZE)
        return 0;
    if (!(ip_hdr(skb)->frag_off & htons(IP_DF)) || skb->local_df)
        return 0;
    unsigned int mtu = dst_mtu(skb_dst(skb));
    if (skb->len > mtu) {
        if (skb->sk)
            xfrm_local_error(skb, int(mtu));
        else
            icmp_send(skb, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, htonl(mtu));
        return -EMSGSIZE;
    }
    return 0;
}

}  // namespace

extern "C" {

int xfrm4_extract_output(struct xfrm_state *x, struct sk_buff *skb)
{
    if (int err = xfrm4_tunnel_check_size(skb); err)
        return err;
    XFRM_MODE_SKB_CB(skb)->protocol = ip_hdr(skb)->protocol;
    return xfrm4_extract_header(skb);
}

int xfrm4_prepare_output(struct xfrm_state *x, struct sk_buff *skb)
{
    if (int err = xfrm_inner_extract_output(x, skb); err)
        return err;
    // The inner header must be extracted before this, and the flags set after it, or clearing
    // would wipe them. The size flag lets the packet pass xfrm4_tunnel_check_size if it comes
    // there again.
    memset(IPCB(skb), 0, sizeof(*IPCB(skb)));
    IPCB(skb)->flags |= IPSKB_XFRM_TUNNEL_SIZE | IPSKB_XFRM_TRANSFORMED;
    skb->protocol = htons(ETH_P_IP);
    return x->outer_mode->output2(x, skb);
}
EXPORT_SYMBOL(xfrm4_prepare_output);

int xfrm4_output_finish(struct sk_buff *skb)
{
    if (!skb_dst(skb)->xfrm) {
        IPCB(skb)->flags |= IPSKB_REROUTED;
        return dst_output(skb);
    }
    IPCB(skb)->flags |= IPSKB_XFRM_TRANSFORMED;
    skb->protocol = htons(ETH_P_IP);
    return xfrm_output(skb);
}

int xfrm4_output(struct sk_buff *skb)
{
    struct xfrm_state *x = skb_dst(skb)->xfrm;
    int (*finish)(struct sk_buff *) = x->outer_mode->afinfo->output_finish;
    // A packet that xfrm4_output_finish marked as having no transform left goes on without the
    // hook.
    if (IPCB(skb)->flags & IPSKB_REROUTED)
        return finish(skb);
    return HX_HOOK(HXPROTO_IPV4, HX_INET_POST_ROUTING, skb, nullptr, skb_dst(skb)->dev, finish);
}

}  // extern "C"
