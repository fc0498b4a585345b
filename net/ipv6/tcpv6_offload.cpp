// TCP and UDP under IPv6 in segmentation and receive offload: the IPv6
// pseudo-header sums around TCP's shared engine, and UDP datagrams cut into
// IPv6 fragments in software.
#include <tovra/ip6_offload.h>
#include <tovra/tcp_ipv6.h>
#include <tovra/tcp.h>
#include <tovra/udp.h>
#include <tovra/ipv6.h>
#include <tovra/ip.h>
#include <tovra/ip6_checksum.h>
#include <tovra/gro.h>
#include <tovra/skbuff.h>
#include <tovra/netdevice.h>
#include <tovra/checksum.h>
#include <tovra/kernel.h>
#include <tovra/string.h>
#include <tovra/init.h>
#include <tovra/export.h>
#include <tovra/errno.h>
#include <uapi/tovra/ipv6.h>

namespace {

// Supplies the IPv6 callbacks that the offload core uses for TCP and UDP, handed over in two
// tables by the init functions at the end. For TCP the code deals with the pseudo-header part of
// the checksum and leaves cutting and merging to the shared tcp_ functions. UDP has no receive
// callbacks, so its datagrams are cut on the way out but not merged on the way in. The send checks
// seed the checksum field and mark the packet CHECKSUM_PARTIAL; udp6_ufo_fragment later completes
// that sum from the same fields.
constexpr int UFO6_TYPES = SKB_GSO_UDP | SKB_GSO_DODGY | SKB_GSO_UDP_TUNNEL | SKB_GSO_GRE |
                           SKB_GSO_IPIP | SKB_GSO_SIT | SKB_GSO_MPLS;

// The IPv6 header of a packet in receive coalescing.
const struct ipv6hdr *gro_ipv6_hdr(const struct sk_buff *skb)
{
    // While a packet is being coalesced its headers may still lie in the first page fragment
    // instead of the linear area, so the offset is applied to whichever base holds them.
    const u8 *base = NAPI_GRO_CB(skb)->frag0 ? (const u8 *)NAPI_GRO_CB(skb)->frag0 : skb->data;
    return (const struct ipv6hdr *)(base + skb_network_offset(skb));
}

} // namespace

extern "C" {

int tcp_v6_gso_send_check(struct sk_buff *skb)
{
    if (!pskb_may_pull(skb, sizeof(struct tcphdr)))
        return -EINVAL;
    // Read after the pull, which can move the headers.
    const struct ipv6hdr *ipv6h = ipv6_hdr(skb);
    tcp_hdr(skb)->check = 0;
    skb->ip_summed = CHECKSUM_PARTIAL;
    __tcp_v6_send_check(skb, &ipv6h->saddr, &ipv6h->daddr);
    return 0;
}

// Verifies the checksum before a segment may be merged: tcp6_gro_complete writes one new checksum
// for the merged packet, after which a damaged segment could no longer be told apart. A packet
// already marked flush skips the check here.
struct sk_buff **tcp6_gro_receive(struct sk_buff **head, struct sk_buff *skb)
{
    if (!NAPI_GRO_CB(skb)->flush) {
        const struct ipv6hdr *iph = gro_ipv6_hdr(skb);
        __wsum wsum;
        switch (skb->ip_summed) {
        case CHECKSUM_COMPLETE:
            wsum = NAPI_GRO_CB(skb)->csum;
            break;
        case CHECKSUM_NONE:
            wsum = skb_checksum(skb, (int)skb_gro_offset(skb), (int)skb_gro_len(skb), 0);
            break;
        default:
            // Verified by the device.
            return tcp_gro_receive(head, skb);
        }
        // Pseudo-header, segment and stored checksum together fold to zero when the data is
        // intact, so a nonzero result is the failure case.
        if (csum_ipv6_magic(&iph->saddr, &iph->daddr, skb_gro_len(skb), IPPROTO_TCP, wsum)) {
            // A bad sum goes up alone and is dropped there.
            NAPI_GRO_CB(skb)->flush = 1;
            return nullptr;
        }
        skb->ip_summed = CHECKSUM_UNNECESSARY;
    }
    return tcp_gro_receive(head, skb);
}

int tcp6_gro_complete(struct sk_buff *skb, int thoff)
{
    const struct ipv6hdr *iph = ipv6_hdr(skb);
    skb_set_transport_header(skb, thoff);
    struct tcphdr *th = tcp_hdr(skb);
    // csum_ipv6_magic returns the complement, and ~ turns it back into the plain pseudo-header sum
    // to which the TCP bytes are added later. With len 2940 and thoff 40 the length used is 2900.
    th->check = (__sum16)~csum_ipv6_magic(&iph->saddr, &iph->daddr, (u32)(skb->len - thoff),
                                          IPPROTO_TCP, 0);
    skb_shinfo(skb)->gso_type |= SKB_GSO_TCPV6;
    return tcp_gro_complete(skb);
}

int udp6_ufo_send_check(struct sk_buff *skb)
{
    if (!pskb_may_pull(skb, sizeof(struct udphdr)))
        return -EINVAL;
    if (likely(!skb->encapsulation)) {
        const struct ipv6hdr *ipv6h = ipv6_hdr(skb);
        struct udphdr *uh = udp_hdr(skb);
        uh->check = (__sum16)~csum_ipv6_magic(&ipv6h->saddr, &ipv6h->daddr, skb->len,
                                              IPPROTO_UDP, 0);
        skb->csum_start = (__u16)(skb_transport_header(skb) - skb->head);
        skb->csum_offset = offsetof(struct udphdr, check);
        skb->ip_summed = CHECKSUM_PARTIAL;
    }
    return 0;
}

struct sk_buff *udp6_ufo_fragment(struct sk_buff *skb, netdev_features_t features)
{
    unsigned int mss = skb_shinfo(skb)->gso_size;
    if (unlikely(skb->len <= mss))
        return (struct sk_buff *)ERR_PTR(-EINVAL);

    // Adding NETIF_F_GSO_ROBUST lets a packet marked SKB_GSO_DODGY take this branch too, where its
    // segment count is worked out afresh: 3000 bytes at an mss of 1448 give 3.
    if (skb_gso_ok(skb, features | NETIF_F_GSO_ROBUST)) {
        // The device cuts it: only the segment count is needed.
        int type = skb_shinfo(skb)->gso_type;
        if ((type & ~UFO6_TYPES) || !(type & SKB_GSO_UDP))
            return (struct sk_buff *)ERR_PTR(-EINVAL);
        skb_shinfo(skb)->gso_segs = (u16)DIV_ROUND_UP(skb->len, mss);
        return nullptr;
    }
    if (skb->encapsulation && (skb_shinfo(skb)->gso_type & SKB_GSO_UDP_TUNNEL))
        return skb_udp_tunnel_segment(skb, features);

    // Fragments other than the last carry multiples of 8 bytes.
    if (mss & 7)
        return (struct sk_buff *)ERR_PTR(-EINVAL);
    int offset = skb_checksum_start_offset(skb);
    // The two checksum bytes are written directly through skb->data below, so they must be in the
    // linear area. With offset 40 and csum_offset 6, at least 48 linear bytes are needed.
    if (offset < 0 || offset + skb->csum_offset + 2 > (int)skb_headlen(skb))
        return (struct sk_buff *)ERR_PTR(-EINVAL);

    // Room in front for the fragment header, in headers of our own: the
    // unfragmentable part moves towards the head. Made first, so that the
    // sum below is not written into headers a clone still shares.
    constexpr int FHDR = (int)sizeof(struct frag_hdr);
    // Outer tunnel headers in front of the inner MAC header, which must move along with it.
    int tnl_hlen = skb->encapsulation ? skb->mac_header - SKB_GSO_CB(skb)->mac_offset : 0;
    if (SKB_GSO_CB(skb)->mac_offset < FHDR || skb_header_cloned(skb)) {
        int grow = SKB_GSO_CB(skb)->mac_offset < FHDR ? FHDR : 0;
        if (pskb_expand_head(skb, grow, 0, GFP_ATOMIC))
            return (struct sk_buff *)ERR_PTR(-EINVAL);
        SKB_GSO_CB(skb)->mac_offset += grow;
    }

    // The whole datagram's sum goes into its header before it is cut.
    __wsum csum = skb_checksum(skb, offset, (int)skb->len - offset, 0);
    // The field's old content, the pseudo-header seed, was part of the sum just taken, so the
    // folded result is complete.
    offset += skb->csum_offset;
    *(__sum16 *)(skb->data + offset) = csum_fold(csum);
    skb->ip_summed = CHECKSUM_NONE;
    u8 *prevhdr;
    // Looked up only now because prevhdr points into the head, which may have been reallocated
    // above.
    int unfrag_ip6hlen = ip6_find_1stfragopt(skb, &prevhdr);
    if (unfrag_ip6hlen < 0)
        return (struct sk_buff *)ERR_PTR(unfrag_ip6hlen);
    u8 nexthdr = *prevhdr;
    *prevhdr = NEXTHDR_FRAGMENT;
    int unfrag_len = (int)(skb_network_header(skb) - skb_mac_header(skb)) + unfrag_ip6hlen +
                     tnl_hlen;
    u8 *packet_start = (u8 *)skb->head + SKB_GSO_CB(skb)->mac_offset;
    // Source and target overlap, hence memmove. A 14-byte Ethernet header and a plain 40-byte IPv6
    // header move 54 bytes down by 8, leaving the gap for the fragment header.
    memmove(packet_start - FHDR, packet_start, (size_t)unfrag_len);
    SKB_GSO_CB(skb)->mac_offset -= FHDR;
    // Only these two headers moved; the transport header keeps its place.
    skb->mac_header = (__u16)(skb->mac_header - FHDR);
    skb->network_header = (__u16)(skb->network_header - FHDR);

    auto *fptr = (struct frag_hdr *)(skb_network_header(skb) + unfrag_ip6hlen);
    fptr->nexthdr = nexthdr;
    fptr->reserved = 0;
    // Offset and more-fragments bit differ from piece to piece, so they cannot be filled in before
    // the cut.
    fptr->frag_off = 0;
    fptr->identification = skb_shinfo(skb)->ip6_frag_id;
    return skb_segment(skb, features);
}

extern const struct net_offload tcpv6_offload = {
    .callbacks = {
        .gso_segment = tcp_gso_segment,
        .gso_send_check = tcp_v6_gso_send_check,
        .gro_receive = tcp6_gro_receive,
        .gro_complete = tcp6_gro_complete,
    },
};

extern const struct net_offload udpv6_offload = {
    .callbacks = {
        .gso_segment = udp6_ufo_fragment,
        .gso_send_check = udp6_ufo_send_check,
    },
};

int __init tcpv6_offload_init(void)
{
    return inet6_add_offload(&tcpv6_offload, IPPROTO_TCP);
}

int __init udpv6_offload_init(void)
{
    return inet6_add_offload(&udpv6_offload, IPPROTO_UDP);
}

} // extern "C"
