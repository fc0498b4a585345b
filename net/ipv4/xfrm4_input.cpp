// IPv4's receive side of the transform framework: the handler of IPsec
// protocols, ESP carried in UDP, and the hand-back of a transport-mode
// packet to the IP layer once its transforms are undone.
#include <tovra/net/xfrm_glue.h>
#include <tovra/ferrowan.h>
#include <tovra/ip.h>
#include <tovra/route.h>
#include <tovra/udp.h>

// Takes received IPsec packets, bare or wrapped in UDP, to xfrm_input, and gives transport-mode
// packets back to IP afterwards. xfrm4_udp_encap_rcv strips the UDP framing and meets the path of
// xfrm4_rcv in xfrm4_rcv_encap, which notes where the destination address lies in the header.
// After the transforms, xfrm4_transport_finish repairs the IP header and sends the packet through
// the pre-routing hook, with xfrm4_rcv_encap_finish as the step after it.
constexpr unsigned kEspHeader = 8;     // SPI and sequence number

extern "C" {

static int xfrm4_rcv_encap_finish(struct sk_buff *skb)
{
    // A packet may come here without a route. The lookup attaches one or the packet is freed,
    // since dst_input works through the attached destination.
    if (!skb_dst(skb)) {
        const struct iphdr *iph = ip_hdr(skb);
        if (ip_route_input_noref(skb, iph->daddr, iph->saddr, iph->tos, skb->dev)) {
            kfree_skb(skb);
            return NET_RX_DROP;
        }
    }
    return dst_input(skb);
}

int xfrm4_extract_input(struct xfrm_state *x, struct sk_buff *skb)
{
    return xfrm4_extract_header(skb);
}

int xfrm4_transport_finish(struct sk_buff *skb, int async)
{
    struct iphdr *iph = ip_hdr(skb);
    iph->protocol = XFRM_MODE_SKB_CB(skb)->protocol;
    // The data pointer must be back at the IP header before skb->len is read: 20 header bytes and
    // 100 of payload give tot_len 120. The checksum comes last because it covers protocol and
    // tot_len.
    __skb_push(skb, skb->data - skb_network_header(skb));
    iph->tot_len = htons(u16(skb->len));
    ip_send_check(iph);
    HX_HOOK(HXPROTO_IPV4, HX_INET_PRE_ROUTING, skb, skb->dev, nullptr, xfrm4_rcv_encap_finish);
    return 0;
}

int xfrm4_rcv_encap(struct sk_buff *skb, int nexthdr, __be32 spi, int encap_type)
{
    XFRM_SPI_SKB_CB(skb)->family = AF_INET;
    XFRM_SPI_SKB_CB(skb)->daddroff = offsetof(struct iphdr, daddr);
    return xfrm_input(skb, nexthdr, spi, encap_type);
}
EXPORT_SYMBOL(xfrm4_rcv_encap);

int xfrm4_rcv(struct sk_buff *skb)
{
    return xfrm4_rcv_encap(skb, ip_hdr(skb)->protocol, 0, 0);
}
EXPORT_SYMBOL(xfrm4_rcv);

// Returns 1 with the skb still the caller's, 0 when it was freed here, and otherwise what
// xfrm_input returns.
int xfrm4_udp_encap_rcv(struct sock *sk, struct sk_buff *skb)
{
    u16 encap_type = udp_sk(sk)->encap_type;
    if (!encap_type)
        return 1;
    unsigned int len = skb->len - sizeof(struct udphdr);
    if (!pskb_may_pull(skb, sizeof(struct udphdr) + min(len, 8U)))
        return 1;
    const u8 *payload = skb->data + sizeof(struct udphdr);
    __be32 w0 = 0, w1 = 0;
    if (len >= 4)
        memcpy(&w0, payload, 4);
    if (len >= 8)
        memcpy(&w1, payload + 4, 4);
    unsigned int strip;
    if (len == 1 && payload[0] == 0xff) {
        kfree_skb(skb);                 // a keep-alive
        return 0;
    }
    if (encap_type == UDP_ENCAP_ESPINUDP_NON_IKE) {
        // Two zero words precede ESP in this form, so 8 + 8 = 16 bytes are stripped: a tot_len of
        // 148 becomes 132.
        if (len > 2 * sizeof(u32) + kEspHeader && !w0 && !w1)
            strip = sizeof(struct udphdr) + 2 * sizeof(u32);
        else
            return 1;
    } else if (len > kEspHeader && w0 != 0) {
        strip = sizeof(struct udphdr);
    } else {
        return 1;                       // an IKE message
    }
    // The IP header is rewritten below, so a buffer shared with a clone is copied first, and iph
    // is read only after that.
    if (skb_unclone(skb, GFP_ATOMIC)) {
        kfree_skb(skb);
        return 0;
    }
    struct iphdr *iph = ip_hdr(skb);
    unsigned int iphlen = iph->ihl * 4;
    iph->tot_len = htons(u16(ntohs(iph->tot_len) - strip));
    if (skb->len < iphlen + strip) {
        kfree_skb(skb);
        return 0;
    }
    __skb_pull(skb, strip);
    skb_reset_transport_header(skb);
    return xfrm4_rcv_encap(skb, IPPROTO_ESP, 0, encap_type);
}

}  // extern "C"
