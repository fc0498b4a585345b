// Segmentation and receive offload of IPv4: the device layer hands packets
// of type 0x0800 here, and the transport's callbacks in inet_offloads do
// the rest. IP-in-IP uses the same callbacks for its inner header.
#include <tovra/ip.h>
#include <tovra/udp.h>
#include <tovra/tcp.h>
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

extern "C" {

struct sk_buff *inet_gso_segment(struct sk_buff *skb, netdev_features_t features)
{
    struct sk_buff *segs = (struct sk_buff *)ERR_PTR(-EINVAL);
    if (unlikely(skb_shinfo(skb)->gso_type &
                 ~(SKB_GSO_TCPV4 | SKB_GSO_UDP | SKB_GSO_DODGY | SKB_GSO_TCP_ECN |
                   SKB_GSO_TCPV6 | SKB_GSO_GRE | SKB_GSO_IPIP | SKB_GSO_SIT |
                   SKB_GSO_UDP_TUNNEL | SKB_GSO_MPLS)))
        return segs;

    skb_reset_network_header(skb);
    int nhoff = (int)(skb_network_header(skb) - skb_mac_header(skb));
    if (unlikely(!pskb_may_pull(skb, sizeof(struct iphdr))))
        return segs;
    const struct iphdr *iph = ip_hdr(skb);
    unsigned int ihl = iph->ihl * 4;
    if (ihl < sizeof(struct iphdr) || unlikely(!pskb_may_pull(skb, ihl)))
        return segs;
    iph = ip_hdr(skb);
    u16 id = ntohs(iph->id);
    u8 proto = iph->protocol;
    __skb_pull(skb, ihl);

    bool encap = SKB_GSO_CB(skb)->encap_level > 0;
    if (encap)
        features &= skb->dev->hw_enc_features;
    SKB_GSO_CB(skb)->encap_level += (int)ihl;
    skb_reset_transport_header(skb);

    // UDP is cut into IP fragments: of the inner header for IP-in-IP and
    // IPv6-in-IPv4, of the only header otherwise.
    bool udpfrag;
    if (skb->encapsulation && (skb_shinfo(skb)->gso_type & (SKB_GSO_SIT | SKB_GSO_IPIP)))
        udpfrag = proto == IPPROTO_UDP && encap;
    else
        udpfrag = proto == IPPROTO_UDP && !skb->encapsulation;

    segs = (struct sk_buff *)ERR_PTR(-EPROTONOSUPPORT);
    rcu_read_lock();
    const struct net_offload *ops = rcu_dereference(inet_offloads[proto]);
    if (likely(ops && ops->callbacks.gso_segment))
        segs = ops->callbacks.gso_segment(skb, features);
    rcu_read_unlock();
    if (IS_ERR_OR_NULL(segs))
        return segs;

    unsigned int offset = 0;
    for (struct sk_buff *s = segs; s; s = s->next) {
        auto *h = (struct iphdr *)(skb_mac_header(s) + nhoff);
        if (udpfrag) {
            h->id = htons(id);
            h->frag_off = htons((u16)(offset >> 3));
            if (s->next)
                h->frag_off |= htons(IP_MF);
            offset += s->len - nhoff - ihl;
        } else {
            h->id = htons(id++);
        }
        h->tot_len = htons((u16)(s->len - nhoff));
        h->check = 0;
        h->check = ip_fast_csum(h, h->ihl);
        if (encap)
            skb_reset_inner_headers(s);
        s->network_header = (__u16)((u8 *)h - s->head);
    }
    return segs;
}
EXPORT_SYMBOL(inet_gso_segment);

int inet_gso_send_check(struct sk_buff *skb)
{
    if (unlikely(!pskb_may_pull(skb, sizeof(struct iphdr))))
        return -EINVAL;
    const struct iphdr *iph = ip_hdr(skb);
    unsigned int ihl = iph->ihl * 4;
    if (ihl < sizeof(struct iphdr) || unlikely(!pskb_may_pull(skb, ihl)))
        return -EINVAL;
    iph = ip_hdr(skb);
    u8 proto = iph->protocol;
    __skb_pull(skb, ihl);
    skb_reset_transport_header(skb);
    int err = -EPROTONOSUPPORT;
    rcu_read_lock();
    const struct net_offload *ops = rcu_dereference(inet_offloads[proto]);
    if (likely(ops && ops->callbacks.gso_send_check))
        err = ops->callbacks.gso_send_check(skb);
    rcu_read_unlock();
    return err;
}
EXPORT_SYMBOL(inet_gso_send_check);

struct sk_buff **inet_gro_receive(struct sk_buff **head, struct sk_buff *skb)
{
    struct sk_buff **pp = nullptr;
    int flush = 1;
    unsigned int off = skb_gro_offset(skb);
    unsigned int hlen = off + sizeof(struct iphdr);
    const struct iphdr *iph = (const struct iphdr *)skb_gro_header_fast(skb, off);
    if (skb_gro_header_hard(skb, hlen)) {
        iph = (const struct iphdr *)skb_gro_header_slow(skb, hlen, off);
        if (unlikely(!iph)) {
            NAPI_GRO_CB(skb)->flush |= flush;
            return nullptr;
        }
    }

    u8 proto = iph->protocol;
    rcu_read_lock();
    const struct net_offload *ops = rcu_dereference(inet_offloads[proto]);
    // Only option-less version 4 headers with a good sum are merged.
    if (!ops || !ops->callbacks.gro_receive || *(const u8 *)iph != 0x45 ||
        unlikely(ip_fast_csum(iph, 5)))
        goto out_unlock;

    {
        // The first word's low half is tot_len, the second's is frag_off.
        u32 w0 = ntohl(*(const __be32 *)iph);
        u32 w1 = ntohl(*(const __be32 *)&iph->id);
        flush = (u16)((w0 ^ skb_gro_len(skb)) | (w1 & ~(u32)IP_DF));
        u16 id = (u16)(w1 >> 16);

        for (struct sk_buff *p = *head; p; p = p->next) {
            if (!NAPI_GRO_CB(p)->same_flow)
                continue;
            const struct iphdr *iph2 = (const struct iphdr *)(p->data + off);
            if (iph->protocol != iph2->protocol || iph->saddr != iph2->saddr ||
                iph->daddr != iph2->daddr) {
                NAPI_GRO_CB(p)->same_flow = 0;
                continue;
            }
            NAPI_GRO_CB(p)->flush |= (iph->ttl ^ iph2->ttl) | (iph->tos ^ iph2->tos) |
                                     ((iph->frag_off ^ iph2->frag_off) & htons(IP_DF)) | flush;
            // Consecutive identifications make 0: the transport judges it.
            NAPI_GRO_CB(p)->flush_id =
                (u16)((ntohs(iph2->id) + NAPI_GRO_CB(p)->count) ^ id);
        }

        NAPI_GRO_CB(skb)->flush |= flush;
        skb_gro_pull(skb, sizeof(struct iphdr));
        skb_set_transport_header(skb, (int)skb_gro_offset(skb));
        pp = ops->callbacks.gro_receive(head, skb);
    }

out_unlock:
    rcu_read_unlock();
    NAPI_GRO_CB(skb)->flush |= flush;
    return pp;
}
EXPORT_SYMBOL(inet_gro_receive);

int inet_gro_complete(struct sk_buff *skb, int nhoff)
{
    auto *iph = (struct iphdr *)(skb->data + nhoff);
    __be16 newlen = htons((u16)(skb->len - nhoff));
    if (skb->encapsulation)
        skb_set_inner_network_header(skb, nhoff);
    csum_replace2(&iph->check, iph->tot_len, newlen);
    iph->tot_len = newlen;

    int err = -ENOSYS;
    rcu_read_lock();
    const struct net_offload *ops = rcu_dereference(inet_offloads[iph->protocol]);
    if (WARN_ON(!ops || !ops->callbacks.gro_complete))
        goto out_unlock;
    // Only the pointer of the transport's callback is taken under RCU.
    err = ops->callbacks.gro_complete(skb, nhoff + (int)sizeof(struct iphdr));
out_unlock:
    rcu_read_unlock();
    return err;
}
EXPORT_SYMBOL(inet_gro_complete);

struct packet_offload ip_packet_offload = {
    .type = htons(ETH_P_IP),
    .callbacks = {
        .gso_segment = inet_gso_segment,
        .gso_send_check = inet_gso_send_check,
        .gro_receive = inet_gro_receive,
        .gro_complete = inet_gro_complete,
    },
};

extern const struct net_offload ipip_offload = {
    .callbacks = {
        .gso_segment = inet_gso_segment,
        .gso_send_check = inet_gso_send_check,
    },
};

} // extern "C"

extern "C" int __init ipv4_offload_init(void)
{
    if (udpv4_offload_init() < 0)
        pr_crit("IPv4: %s: Cannot add UDP protocol offload\n", __func__);
    if (tcpv4_offload_init() < 0)
        pr_crit("IPv4: %s: Cannot add TCP protocol offload\n", __func__);
    dev_add_offload(&ip_packet_offload);
    inet_add_offload(&ipip_offload, IPPROTO_IPIP);
    return 0;
}
fs_initcall(ipv4_offload_init);
