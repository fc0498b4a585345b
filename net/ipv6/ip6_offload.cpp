// Segmentation and receive offload of IPv6: the device layer hands packets
// of type 0x86DD here; extension headers flagged in inet6_offloads are
// stepped over, and the transport's callbacks do the rest. IPv6-in-IPv4
// uses the same callbacks for its inner header.
#include <tovra/ipv6.h>
#include <tovra/ip.h>
#include <tovra/ip6_offload.h>
#include <tovra/gro.h>
#include <tovra/netdevice.h>
#include <tovra/skbuff.h>
#include <tovra/checksum.h>
#include <tovra/rcupdate.h>
#include <tovra/printk.h>
#include <tovra/bug.h>
#include <tovra/init.h>
#include <tovra/export.h>
#include <tovra/errno.h>
#include <uapi/tovra/if_ether.h>
#include <uapi/tovra/ipv6.h>

namespace {

constexpr int ACCEPTED_GSO = SKB_GSO_UDP | SKB_GSO_DODGY | SKB_GSO_TCP_ECN | SKB_GSO_TCPV6 |
                             SKB_GSO_GRE | SKB_GSO_IPIP | SKB_GSO_SIT | SKB_GSO_UDP_TUNNEL |
                             SKB_GSO_MPLS;

extern "C" {
// Pulls the extension headers in front of the data; the protocol after them.
static int ipv6_gso_pull_exthdrs(struct sk_buff *skb, int proto)
{
    const struct net_offload *ops = nullptr;
    for (;;) {
        if (proto != NEXTHDR_HOP) {
            ops = rcu_dereference(inet6_offloads[proto]);
            if (unlikely(!ops))
                break;
            if (!(ops->flags & INET_PROTO_GSO_EXTHDR))
                break;
        }
        if (unlikely(!pskb_may_pull(skb, 8)))
            break;
        auto *opth = (struct ipv6_opt_hdr *)skb->data;
        unsigned int len = ipv6_optlen(opth);
        if (unlikely(!pskb_may_pull(skb, len)))
            break;
        opth = (struct ipv6_opt_hdr *)skb->data;
        proto = opth->nexthdr;
        __skb_pull(skb, len);
    }
    return proto;
}
}

// The bytes of the extension headers starting at opth, as far as the
// table flags them; *proto becomes the protocol after them. Reads only
// within [opth, end).
unsigned int ipv6_exthdrs_len(const u8 *opth, const u8 *end, u8 *proto)
{
    unsigned int len = 0;
    for (;;) {
        if (*proto != NEXTHDR_HOP) {
            const struct net_offload *ops = rcu_dereference(inet6_offloads[*proto]);
            if (!ops || !(ops->flags & INET_PROTO_GSO_EXTHDR))
                break;
        }
        if (opth + len + 8 > end)
            break;
        auto *h = (const struct ipv6_opt_hdr *)(opth + len);
        unsigned int l = ipv6_optlen(h);
        if (opth + len + l > end)
            break;
        *proto = h->nexthdr;
        len += l;
    }
    return len;
}

} // namespace

extern "C" {

int ipv6_gso_send_check(struct sk_buff *skb)
{
    if (unlikely(!pskb_may_pull(skb, sizeof(struct ipv6hdr))))
        return -EINVAL;
    const struct ipv6hdr *ipv6h = ipv6_hdr(skb);
    __skb_pull(skb, sizeof(*ipv6h));
    int err = -EPROTONOSUPPORT;
    rcu_read_lock();
    int proto = ipv6_gso_pull_exthdrs(skb, ipv6h->nexthdr);
    const struct net_offload *ops = rcu_dereference(inet6_offloads[proto]);
    if (likely(ops && ops->callbacks.gso_send_check)) {
        skb_reset_transport_header(skb);
        err = ops->callbacks.gso_send_check(skb);
    }
    rcu_read_unlock();
    return err;
}
EXPORT_SYMBOL(ipv6_gso_send_check);

struct sk_buff *ipv6_gso_segment(struct sk_buff *skb, netdev_features_t features)
{
    struct sk_buff *segs = (struct sk_buff *)ERR_PTR(-EINVAL);
    if (unlikely(skb_shinfo(skb)->gso_type & ~ACCEPTED_GSO))
        return segs;

    skb_reset_network_header(skb);
    int nhoff = (int)(skb_network_header(skb) - skb_mac_header(skb));
    if (unlikely(!pskb_may_pull(skb, sizeof(struct ipv6hdr))))
        return segs;

    bool encap = SKB_GSO_CB(skb)->encap_level > 0;
    if (encap)
        features &= skb->dev->hw_enc_features;
    SKB_GSO_CB(skb)->encap_level += (int)sizeof(struct ipv6hdr);

    struct ipv6hdr *ipv6h = ipv6_hdr(skb);
    __skb_pull(skb, sizeof(*ipv6h));
    segs = (struct sk_buff *)ERR_PTR(-EPROTONOSUPPORT);

    rcu_read_lock();
    int proto = ipv6_gso_pull_exthdrs(skb, ipv6h->nexthdr);
    bool udpfrag;
    if (skb->encapsulation && (skb_shinfo(skb)->gso_type & (SKB_GSO_SIT | SKB_GSO_IPIP)))
        udpfrag = proto == IPPROTO_UDP && encap;
    else
        udpfrag = proto == IPPROTO_UDP && !skb->encapsulation;

    const struct net_offload *ops = rcu_dereference(inet6_offloads[proto]);
    if (likely(ops && ops->callbacks.gso_segment)) {
        skb_reset_transport_header(skb);
        segs = ops->callbacks.gso_segment(skb, features);
    }
    rcu_read_unlock();
    if (IS_ERR_OR_NULL(segs))
        return segs;

    int offset = 0;
    for (struct sk_buff *s = segs; s; s = s->next) {
        ipv6h = (struct ipv6hdr *)(skb_mac_header(s) + nhoff);
        ipv6h->payload_len = htons((u16)(s->len - nhoff - (int)sizeof(*ipv6h)));
        s->network_header = (__u16)((u8 *)ipv6h - s->head);
        if (udpfrag) {
            u8 *prevhdr;
            int unfrag_ip6hlen = ip6_find_1stfragopt(s, &prevhdr);
            if (unfrag_ip6hlen < 0) {
                kfree_skb_list(segs);
                return (struct sk_buff *)ERR_PTR(unfrag_ip6hlen);
            }
            auto *fptr = (struct frag_hdr *)((u8 *)ipv6h + unfrag_ip6hlen);
            fptr->frag_off = htons((u16)offset);
            if (s->next)
                fptr->frag_off |= htons(IP6_MF);
            // The fragment's data: the payload past the unfragmentable
            // headers and the fragment header.
            offset += ntohs(ipv6h->payload_len) + (int)sizeof(*ipv6h) - unfrag_ip6hlen -
                      (int)sizeof(struct frag_hdr);
        }
        if (encap)
            skb_reset_inner_headers(s);
    }
    return segs;
}
EXPORT_SYMBOL(ipv6_gso_segment);

struct sk_buff **ipv6_gro_receive(struct sk_buff **head, struct sk_buff *skb)
{
    struct sk_buff **pp = nullptr;
    int flush = 1;
    unsigned int off = skb_gro_offset(skb);
    unsigned int hlen = off + sizeof(struct ipv6hdr);
    auto *iph = (const struct ipv6hdr *)skb_gro_header_fast(skb, off);
    if (skb_gro_header_hard(skb, hlen)) {
        iph = (const struct ipv6hdr *)skb_gro_header_slow(skb, hlen, off);
        if (unlikely(!iph)) {
            NAPI_GRO_CB(skb)->flush |= flush;
            return nullptr;
        }
    }
    skb_set_network_header(skb, (int)off);
    skb_gro_pull(skb, sizeof(*iph));
    skb_set_transport_header(skb, (int)skb_gro_offset(skb));

    flush += ntohs(iph->payload_len) != skb_gro_len(skb);

    rcu_read_lock();
    u8 proto = iph->nexthdr;
    const struct net_offload *ops = rcu_dereference(inet6_offloads[proto]);
    // The extension headers the walkers skip: their bytes, read where the
    // fixed header was (the first fragment or the linear part).
    unsigned int nlen = sizeof(struct ipv6hdr);
    if (!ops || !ops->callbacks.gro_receive) {
        const u8 *base = (const u8 *)iph + sizeof(*iph);
        const u8 *end = NAPI_GRO_CB(skb)->frag0
                            ? (const u8 *)NAPI_GRO_CB(skb)->frag0 + NAPI_GRO_CB(skb)->frag0_len
                            : skb_tail_pointer(skb);
        if (base > end)
            goto out_unlock;
        unsigned int extlen = ipv6_exthdrs_len(base, end, &proto);
        ops = rcu_dereference(inet6_offloads[proto]);
        if (!ops || !ops->callbacks.gro_receive)
            goto out_unlock;
        skb_gro_pull(skb, extlen);
        skb_set_transport_header(skb, (int)skb_gro_offset(skb));
        nlen += extlen;
    }

    NAPI_GRO_CB(skb)->proto = proto;
    flush--;
    for (struct sk_buff *p = *head; p; p = p->next) {
        if (!NAPI_GRO_CB(p)->same_flow)
            continue;
        auto *iph2 = (const struct ipv6hdr *)(p->data + off);
        // Version, flow label: the first word but the traffic class.
        u32 first_word = *(const u32 *)iph ^ *(const u32 *)iph2;
        // Held packets are linear up to their transport header.
        if ((unsigned int)(skb_transport_header(p) - (u8 *)iph2) != nlen ||
            (first_word & htonl(0xF00FFFFF)) ||
            memcmp(&iph->nexthdr, &iph2->nexthdr, nlen - offsetof(struct ipv6hdr, nexthdr))) {
            NAPI_GRO_CB(p)->same_flow = 0;
            continue;
        }
        NAPI_GRO_CB(p)->flush |= !!(first_word & htonl(0x0FF00000));
        NAPI_GRO_CB(p)->flush |= flush;
    }
    NAPI_GRO_CB(skb)->flush |= flush;
    skb_gro_postpull_rcsum(skb, iph, nlen);
    pp = ops->callbacks.gro_receive(head, skb);

out_unlock:
    rcu_read_unlock();
    NAPI_GRO_CB(skb)->flush |= flush;
    return pp;
}
EXPORT_SYMBOL(ipv6_gro_receive);

int ipv6_gro_complete(struct sk_buff *skb, int nhoff)
{
    auto *iph = (struct ipv6hdr *)(skb->data + nhoff);
    if (skb->encapsulation)
        skb_set_inner_network_header(skb, nhoff);
    iph->payload_len = htons((u16)(skb->len - nhoff - (int)sizeof(*iph)));

    int err = -ENOSYS;
    rcu_read_lock();
    u8 proto = iph->nexthdr;
    const u8 *base = (const u8 *)iph + sizeof(*iph);
    nhoff += (int)sizeof(*iph) + (int)ipv6_exthdrs_len(base, skb_tail_pointer(skb), &proto);
    const struct net_offload *ops = rcu_dereference(inet6_offloads[proto]);
    if (WARN_ON(!ops || !ops->callbacks.gro_complete))
        goto out_unlock;
    err = ops->callbacks.gro_complete(skb, nhoff);
out_unlock:
    rcu_read_unlock();
    return err;
}
EXPORT_SYMBOL(ipv6_gro_complete);

struct packet_offload ipv6_packet_offload = {
    .type = htons(ETH_P_IPV6),
    .callbacks = {
        .gso_segment = ipv6_gso_segment,
        .gso_send_check = ipv6_gso_send_check,
        .gro_receive = ipv6_gro_receive,
        .gro_complete = ipv6_gro_complete,
    },
};

extern const struct net_offload sit_offload = {
    .callbacks = {
        .gso_segment = ipv6_gso_segment,
        .gso_send_check = ipv6_gso_send_check,
    },
};

extern const struct net_offload rthdr_offload = {
    .flags = INET_PROTO_GSO_EXTHDR,
};

extern const struct net_offload dstopt_offload = {
    .flags = INET_PROTO_GSO_EXTHDR,
};

} // extern "C"

namespace {

int ipv6_exthdrs_offload_init(void)
{
    int ret = inet6_add_offload(&rthdr_offload, IPPROTO_ROUTING);
    if (ret)
        return ret;
    ret = inet6_add_offload(&dstopt_offload, IPPROTO_DSTOPTS);
    if (ret)
        inet6_del_offload(&rthdr_offload, IPPROTO_ROUTING);
    return ret;
}

} // namespace

extern "C" int __init ipv6_offload_init(void)
{
    if (tcpv6_offload_init() < 0)
        pr_crit("%s: Cannot add TCP protocol offload\n", __func__);
    if (udpv6_offload_init() < 0)
        pr_crit("%s: Cannot add UDP protocol offload\n", __func__);
    if (ipv6_exthdrs_offload_init() < 0)
        pr_crit("%s: Cannot add EXTHDRS protocol offload\n", __func__);
    dev_add_offload(&ipv6_packet_offload);
    inet_add_offload(&sit_offload, IPPROTO_IPV6);
    return 0;
}
fs_initcall(ipv6_offload_init);
