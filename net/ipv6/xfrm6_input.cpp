// IPv6's receive side of the transform framework: the handler of IPsec
// next headers, input by address for the Mobile-IPv6 headers, and the
// hand-back of a transport-mode packet to the IPv6 layer.
#include <tovra/net/xfrm_glue.h>
#include <tovra/ferrowan.h>
#include <tovra/ipv6.h>
#include <tovra/netdevice.h>

extern "C" {

int xfrm6_extract_input(struct xfrm_state *x, struct sk_buff *skb)
{
    return xfrm6_extract_header(skb);
}

int xfrm6_rcv_spi(struct sk_buff *skb, int nexthdr, __be32 spi)
{
    XFRM_SPI_SKB_CB(skb)->family = AF_INET6;
    XFRM_SPI_SKB_CB(skb)->daddroff = offsetof(struct ipv6hdr, daddr);
    return xfrm_input(skb, nexthdr, spi, 0);
}
EXPORT_SYMBOL(xfrm6_rcv_spi);

int xfrm6_transport_finish(struct sk_buff *skb, int async)
{
    skb_network_header(skb)[IP6CB(skb)->nhoff] = XFRM_MODE_SKB_CB(skb)->protocol;
    // Counted over the whole packet: extension headers before the
    // transforms belong to the payload too.
    __skb_push(skb, skb->data - skb_network_header(skb));
    ipv6_hdr(skb)->payload_len = htons(u16(skb->len - sizeof(struct ipv6hdr)));
    HX_HOOK(HXPROTO_IPV6, HX_INET_PRE_ROUTING, skb, skb->dev, nullptr, ip6_rcv_finish);
    return -1;
}

int xfrm6_rcv(struct sk_buff *skb)
{
    return xfrm6_rcv_spi(skb, skb_network_header(skb)[IP6CB(skb)->nhoff], 0);
}
EXPORT_SYMBOL(xfrm6_rcv);

int xfrm6_input_addr(struct sk_buff *skb, xfrm_address_t *daddr, xfrm_address_t *saddr, u8 proto)
{
    struct net *net = dev_net(skb->dev);
    struct xfrm_state *x = nullptr;

    if (!skb->sp || atomic_read(&skb->sp->refcnt) != 1) {
        struct sec_path *sp = secpath_dup(skb->sp);
        if (!sp) {
            XFRM_INC_STATS(net, XFRM_MIB_INERROR);
            return -1;
        }
        secpath_put(skb->sp);
        skb->sp = sp;
    }
    // The last slot stays free here.
    if (skb->sp->len >= XFRM_MAX_DEPTH - 1) {
        XFRM_INC_STATS(net, XFRM_MIB_INBUFFERERROR);
        return -1;
    }

    const xfrm_address_t any = {};
    const xfrm_address_t *pairs[3][2] = {{daddr, saddr}, {daddr, &any}, {&any, &any}};
    for (int i = 0; i < 3; i++) {
        x = xfrm_state_lookup_byaddr(net, skb->mark, pairs[i][0], pairs[i][1], proto, AF_INET6);
        if (!x)
            continue;
        spin_lock(&x->lock);
        bool ok = (!i || (x->props.flags & XFRM_STATE_WILDRECV)) &&
                  likely(x->km.state == XFRM_STATE_VALID) && !xfrm_state_check_expire(x);
        spin_unlock(&x->lock);
        if (ok && x->type->input(x, skb) > 0)
            break;
        xfrm_state_put(x);
        x = nullptr;
    }
    if (!x) {
        XFRM_INC_STATS(net, XFRM_MIB_INNOSTATES);
        xfrm_audit_state_notfound_simple(skb, AF_INET6);
        return -1;
    }
    skb->sp->xvec[skb->sp->len++] = x;
    spin_lock(&x->lock);
    x->curlft.bytes += skb->len;
    x->curlft.packets++;
    spin_unlock(&x->lock);
    return 1;
}
EXPORT_SYMBOL(xfrm6_input_addr);

}  // extern "C"
