// Segmentation and receive offload of GRE (protocol 47): the GRE header is
// set aside, the payload type's callbacks work on the inner packet, and the
// header (with its checksum) is put back on each segment.
#include <tovra/ip.h>
#include <tovra/gro.h>
#include <tovra/netdevice.h>
#include <tovra/skbuff.h>
#include <tovra/checksum.h>
#include <tovra/rcupdate.h>
#include <tovra/printk.h>
#include <tovra/init.h>
#include <tovra/export.h>
#include <tovra/errno.h>

namespace {

// The base header (flags: checksum 0x8000, routing 0x4000, key 0x2000,
// sequence 0x1000, version in the low 3 bits); then the optional checksum (with 16 reserved bits),
// key and sequence number words, in that order.
struct gre_base_hdr {
    __be16 flags;
    __be16 protocol;
};
static_assert(sizeof(struct gre_base_hdr) == 4);

constexpr u16 GRE_CSUM = 0x8000;
constexpr u16 GRE_KEY = 0x2000;

void gso_error_unwind(struct sk_buff *skb, __be16 protocol, int pulled, int mac_offset,
                      int mac_len)
{
    skb->protocol = protocol;
    skb->encapsulation = 1;
    __skb_push(skb, (unsigned int)pulled);
    skb_reset_transport_header(skb);
    skb->mac_header = (__u16)mac_offset;
    skb->network_header = (__u16)(skb->mac_header + mac_len);
    skb->mac_len = (__u16)mac_len;
}

} // namespace

extern "C" {

struct sk_buff *gre_gso_segment(struct sk_buff *skb, netdev_features_t features)
{
    struct sk_buff *segs = (struct sk_buff *)ERR_PTR(-EINVAL);
    if (unlikely(skb_shinfo(skb)->gso_type &
                 ~(SKB_GSO_TCPV4 | SKB_GSO_UDP | SKB_GSO_DODGY | SKB_GSO_TCP_ECN |
                   SKB_GSO_TCPV6 | SKB_GSO_GRE | SKB_GSO_IPIP)))
        return segs;
    if (unlikely(!pskb_may_pull(skb, sizeof(struct gre_base_hdr))))
        return segs;
    long ghl_signed = skb_inner_network_header(skb) - skb_transport_header(skb);
    if (unlikely(ghl_signed < (long)sizeof(struct gre_base_hdr)))
        return segs;
    int ghl = (int)ghl_signed;
    if (unlikely(!pskb_may_pull(skb, (unsigned int)ghl)))
        return segs;

    auto *greh = (struct gre_base_hdr *)skb_transport_header(skb);
    bool csum = greh->flags & htons(GRE_CSUM);
    __be16 protocol = skb->protocol;
    int mac_offset = skb->mac_header;
    int mac_len = skb->mac_len;
    // Outer link and network headers and the GRE header.
    int tnl_hlen = (int)(skb_inner_network_header(skb) - skb_mac_header(skb));

    skb->protocol = greh->protocol;
    skb->encapsulation = 0;
    __skb_pull(skb, (unsigned int)ghl);
    skb_reset_mac_header(skb);
    skb_set_network_header(skb, skb_inner_network_offset(skb));
    skb->mac_len = (__u16)skb_inner_network_offset(skb);

    segs = skb_mac_gso_segment(skb, features & skb->dev->hw_enc_features);
    if (IS_ERR_OR_NULL(segs)) {
        gso_error_unwind(skb, protocol, ghl, mac_offset, mac_len);
        return segs;
    }

    for (struct sk_buff *s = segs; s; s = s->next) {
        skb_reset_inner_headers(s);
        s->encapsulation = 1;
        __skb_push(s, (unsigned int)ghl);
        skb_reset_transport_header(s);
        if (csum) {
            if (skb_has_shared_frag(s)) {
                int err = __skb_linearize(s);
                if (err) {
                    kfree_skb_list(segs);
                    return (struct sk_buff *)ERR_PTR(err);
                }
            }
            auto *pcsum = (__sum16 *)(skb_transport_header(s) + sizeof(struct gre_base_hdr));
            *pcsum = 0;
            *pcsum = csum_fold(skb_checksum(s, 0, (int)s->len, 0));
        }
        __skb_push(s, (unsigned int)(tnl_hlen - ghl));
        skb_reset_mac_header(s);
        skb_set_network_header(s, mac_len);
        s->mac_len = (__u16)mac_len;
        s->protocol = protocol;
    }
    return segs;
}
EXPORT_SYMBOL(gre_gso_segment);

int gre_gso_send_check(struct sk_buff *skb)
{
    return skb->encapsulation ? 0 : -EINVAL;
}
EXPORT_SYMBOL(gre_gso_send_check);

struct sk_buff **gre_gro_receive(struct sk_buff **head, struct sk_buff *skb)
{
    struct sk_buff **pp = nullptr;
    int flush = 1;
    unsigned int off = skb_gro_offset(skb);
    unsigned int hlen = off + sizeof(struct gre_base_hdr);
    auto *greh = (const struct gre_base_hdr *)skb_gro_header_fast(skb, off);
    if (skb_gro_header_hard(skb, hlen)) {
        greh = (const struct gre_base_hdr *)skb_gro_header_slow(skb, hlen, off);
        if (unlikely(!greh))
            goto out;
    }
    // Version 0 with at most a checksum and a key: sequence numbers and
    // routing are not merged.
    if ((greh->flags & ~htons(GRE_KEY | GRE_CSUM)) != 0)
        goto out;

    {
        __be16 type = greh->protocol;
        rcu_read_lock();
        struct packet_offload *ptype = gro_find_receive_by_type(type);
        if (!ptype)
            goto out_unlock;

        unsigned int grehlen = sizeof(struct gre_base_hdr);
        if (greh->flags & htons(GRE_KEY))
            grehlen += 4;
        if (greh->flags & htons(GRE_CSUM))
            grehlen += 4;
        hlen = off + grehlen;
        if (skb_gro_header_hard(skb, hlen)) {
            greh = (const struct gre_base_hdr *)skb_gro_header_slow(skb, hlen, off);
            if (unlikely(!greh))
                goto out_unlock;
        }

        if (greh->flags & htons(GRE_CSUM)) {
            bool need = !skb_csum_unnecessary(skb) && skb->ip_summed != CHECKSUM_PARTIAL;
            if (need && skb->ip_summed == CHECKSUM_COMPLETE &&
                !csum_fold(NAPI_GRO_CB(skb)->csum))
                need = false;
            if (need) {
                bool claimed = skb->ip_summed == CHECKSUM_COMPLETE;
                __wsum sum = skb_checksum(skb, 0, (int)skb->len, 0);
                NAPI_GRO_CB(skb)->csum = csum_sub(sum, skb_checksum(skb, 0, (int)off, 0));
                skb->ip_summed = CHECKSUM_COMPLETE;
                if (csum_fold(sum))
                    goto out_unlock;       // a bad sum: not merged
                if (claimed)
                    netdev_rx_csum_fault(skb->dev);
            }
        }

        for (struct sk_buff *p = *head; p; p = p->next) {
            if (!NAPI_GRO_CB(p)->same_flow)
                continue;
            auto *greh2 = (const struct gre_base_hdr *)(p->data + off);
            if (greh2->flags != greh->flags || greh2->protocol != greh->protocol) {
                NAPI_GRO_CB(p)->same_flow = 0;
                continue;
            }
            if (greh->flags & htons(GRE_KEY)) {
                unsigned int koff = sizeof(struct gre_base_hdr) +
                                    ((greh->flags & htons(GRE_CSUM)) ? 4 : 0);
                if (memcmp((const u8 *)greh + koff, (const u8 *)greh2 + koff, 4) != 0) {
                    NAPI_GRO_CB(p)->same_flow = 0;
                    continue;
                }
            }
        }

        skb_gro_pull(skb, grehlen);
        skb_gro_postpull_rcsum(skb, greh, grehlen);
        pp = ptype->callbacks.gro_receive(head, skb);
        flush = 0;
    }

out_unlock:
    rcu_read_unlock();
out:
    NAPI_GRO_CB(skb)->flush |= flush;
    return pp;
}
EXPORT_SYMBOL(gre_gro_receive);

int gre_gro_complete(struct sk_buff *skb, int nhoff)
{
    auto *greh = (const struct gre_base_hdr *)(skb->data + nhoff);
    skb->encapsulation = 1;
    skb_shinfo(skb)->gso_type = SKB_GSO_GRE;
    int grehlen = (int)sizeof(struct gre_base_hdr);
    if (greh->flags & htons(GRE_KEY))
        grehlen += 4;
    if (greh->flags & htons(GRE_CSUM))
        grehlen += 4;
    int err = -ENOENT;
    rcu_read_lock();
    struct packet_offload *ptype = gro_find_complete_by_type(greh->protocol);
    if (ptype)
        err = ptype->callbacks.gro_complete(skb, nhoff + grehlen);
    rcu_read_unlock();
    return err;
}
EXPORT_SYMBOL(gre_gro_complete);

extern const struct net_offload gre_offload = {
    .callbacks = {
        .gso_segment = gre_gso_segment,
        .gso_send_check = gre_gso_send_check,
        .gro_receive = gre_gro_receive,
        .gro_complete = gre_gro_complete,
    },
};

} // extern "C"

extern "C" int __init gre_offload_init(void)
{
    return inet_add_offload(&gre_offload, IPPROTO_GRE);
}
device_initcall(gre_offload_init);
