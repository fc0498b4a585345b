// UDP in the generic segmentation and receive-coalescing dispatch of IPv4:
// software fragmentation offload of one large datagram, segmentation of
// UDP tunnel packets (the outer headers repeated on each inner segment),
// and receive coalescing for the ports tunnel drivers registered.
#include <tovra/udp.h>
#include <tovra/ip.h>
#include <tovra/gro.h>
#include <tovra/netdevice.h>
#include <tovra/netdev_xmit.h>
#include <tovra/skbuff.h>
#include <tovra/checksum.h>
#include <tovra/slab.h>
#include <tovra/spinlock.h>
#include <tovra/rcupdate.h>
#include <tovra/printk.h>
#include <tovra/kernel.h>
#include <tovra/export.h>
#include <uapi/tovra/if_ether.h>

namespace {

// A registered tunnel port: read under RCU by coalescing, changed under
// udp_offload_lock, freed a grace period after its removal.
struct udp_offload_priv {
    struct udp_offload *offload;
    struct callback_head rcu;
    struct udp_offload_priv __rcu *next;
};

} // namespace

extern "C" {

DEFINE_SPINLOCK(udp_offload_lock);

struct udp_offload_priv __rcu *udp_offload_base;

} // extern "C"

namespace {

// The GSO types a device may be handed for UDP fragmentation offload.
constexpr int UFO_TYPES = SKB_GSO_UDP | SKB_GSO_DODGY | SKB_GSO_UDP_TUNNEL | SKB_GSO_IPIP |
                          SKB_GSO_GRE | SKB_GSO_MPLS;

} // namespace

extern "C" {

int udp4_ufo_send_check(struct sk_buff *skb)
{
    if (!pskb_may_pull(skb, sizeof(struct udphdr)))
        return -EINVAL;
    if (!skb->encapsulation) {
        const struct iphdr *iph = ip_hdr(skb);
        struct udphdr *uh = udp_hdr(skb);
        uh->check = ~csum_tcpudp_magic(iph->saddr, iph->daddr, (unsigned short)skb->len,
                                       IPPROTO_UDP, 0);
        skb->csum_start = (u16)(skb_transport_header(skb) - skb->head);
        skb->csum_offset = offsetof(struct udphdr, check);
        skb->ip_summed = CHECKSUM_PARTIAL;
    }
    return 0;
}

struct sk_buff *skb_udp_tunnel_segment(struct sk_buff *skb, netdev_features_t features)
{
    struct sk_buff *segs = (struct sk_buff *)ERR_PTR(-EINVAL);
    const u16 mac_len = skb->mac_len;
    const u16 mac_header = skb->mac_header, network_header = skb->network_header,
              transport_header = skb->transport_header;
    const int tnl_hlen = (int)(skb_inner_mac_header(skb) - skb_transport_header(skb));
    const int outer_hlen = (int)(skb_inner_mac_header(skb) - skb_mac_header(skb));
    const __be16 protocol = skb->protocol;

    if (tnl_hlen < (int)sizeof(struct udphdr) ||
        skb_transport_header(skb) != skb->data ||
        !pskb_may_pull(skb, (unsigned int)tnl_hlen))
        return segs;

    // The inner frame is segmented as if it were the packet.
    skb->encapsulation = 0;
    __skb_pull(skb, (unsigned int)tnl_hlen);
    skb_reset_mac_header(skb);
    skb->network_header = skb->inner_network_header;
    skb->mac_len = (u16)(skb->inner_network_header - skb->inner_mac_header);
    skb->protocol = htons(ETH_P_TEB);

    segs = skb_mac_gso_segment(skb, skb->dev->hw_enc_features & features);
    if (IS_ERR_OR_NULL(segs)) {
        skb->protocol = protocol;
        skb->encapsulation = 1;
        skb_push(skb, (unsigned int)tnl_hlen);
        skb->mac_header = mac_header;
        skb->network_header = network_header;
        skb->transport_header = transport_header;
        skb->mac_len = mac_len;
        return segs;
    }

    for (skb = segs; skb; skb = skb->next) {
        const int udp_offset = outer_hlen - tnl_hlen;

        // The current headers become the inner ones; the outer ones go back
        // in front.
        skb->encapsulation = 1;
        skb->inner_mac_header = skb->mac_header;
        skb->inner_network_header = skb->network_header;
        skb->inner_transport_header = skb->transport_header;
        skb->mac_len = mac_len;
        skb_push(skb, (unsigned int)outer_hlen);
        skb_reset_mac_header(skb);
        skb_set_network_header(skb, mac_len);
        skb_set_transport_header(skb, udp_offset);

        struct udphdr *uh = udp_hdr(skb);
        const unsigned int ulen = skb->len - (unsigned int)udp_offset;
        uh->len = htons((u16)ulen);
        if (protocol == htons(ETH_P_IP) && uh->check) {
            // A sum the outer header carried is computed again here.
            const struct iphdr *iph = ip_hdr(skb);
            uh->check = 0;
            __wsum csum = skb_checksum(skb, udp_offset, (int)ulen, 0);
            uh->check = csum_tcpudp_magic(iph->saddr, iph->daddr, (unsigned short)ulen,
                                          IPPROTO_UDP, csum);
            if (uh->check == 0)
                uh->check = CSUM_MANGLED_0;
        } else if (protocol == htons(ETH_P_IPV6)) {
            // IPv6 has no checksum-free UDP: always summed here.
            const unsigned char *ip6 = skb_network_header(skb);
            uh->check = 0;
            __wsum csum = skb_checksum(skb, udp_offset, (int)ulen, 0);
            uh->check = csum_ipv6_magic((const struct in6_addr *)(ip6 + 8),
                                        (const struct in6_addr *)(ip6 + 24), ulen, IPPROTO_UDP,
                                        csum);
            if (uh->check == 0)
                uh->check = CSUM_MANGLED_0;
            skb->ip_summed = CHECKSUM_NONE;
        }
        skb->protocol = protocol;
    }
    return segs;
}
EXPORT_SYMBOL(skb_udp_tunnel_segment);

struct sk_buff *udp4_ufo_fragment(struct sk_buff *skb, netdev_features_t features)
{
    if (skb->encapsulation && (skb_shinfo(skb)->gso_type & SKB_GSO_UDP_TUNNEL))
        return skb_udp_tunnel_segment(skb, features);

    unsigned int mss = skb_shinfo(skb)->gso_size;
    if (skb->len <= mss)
        return (struct sk_buff *)ERR_PTR(-EINVAL);

    if (skb_gso_ok(skb, features | NETIF_F_GSO_ROBUST)) {
        // The device cuts it: only the segment count is needed.
        int type = skb_shinfo(skb)->gso_type;
        if ((type & ~UFO_TYPES) || !(type & SKB_GSO_UDP))
            return (struct sk_buff *)ERR_PTR(-EINVAL);
        skb_shinfo(skb)->gso_segs = (u16)DIV_ROUND_UP(skb->len, mss);
        return nullptr;
    }

    // Software fragmentation: the whole datagram's sum goes into its
    // header before it is cut into IP fragments.
    int offset = skb_checksum_start_offset(skb);
    if (offset < 0 || offset + skb->csum_offset + 2 > (int)skb_headlen(skb))
        return (struct sk_buff *)ERR_PTR(-EINVAL);
    __wsum csum = skb_checksum(skb, offset, (int)skb->len - offset, 0);
    offset += skb->csum_offset;
    *(__sum16 *)(skb->data + offset) = csum_fold(csum);
    skb->ip_summed = CHECKSUM_NONE;
    return skb_segment(skb, features);
}

int udp_add_offload(struct udp_offload *uo)
{
    auto *new_offload = (struct udp_offload_priv *)kzalloc(sizeof(struct udp_offload_priv),
                                                           GFP_ATOMIC);
    if (!new_offload)
        return -ENOMEM;
    new_offload->offload = uo;
    spin_lock(&udp_offload_lock);
    new_offload->next = udp_offload_base;
    rcu_assign_pointer(udp_offload_base, new_offload);
    spin_unlock(&udp_offload_lock);
    return 0;
}
EXPORT_SYMBOL(udp_add_offload);

static void udp_offload_free_routine(struct callback_head *head)
{
    kfree(container_of(head, struct udp_offload_priv, rcu));
}

void udp_del_offload(struct udp_offload *uo)
{
    spin_lock(&udp_offload_lock);
    struct udp_offload_priv __rcu **head = &udp_offload_base;
    struct udp_offload_priv *uo_priv;
    while ((uo_priv = rcu_dereference_protected(*head, 1)) != nullptr) {
        if (uo_priv->offload == uo) {
            rcu_assign_pointer(*head, uo_priv->next);
            spin_unlock(&udp_offload_lock);
            call_rcu(&uo_priv->rcu, udp_offload_free_routine);
            return;
        }
        head = &uo_priv->next;
    }
    spin_unlock(&udp_offload_lock);
    printk(KERN_WARNING "udp_del_offload: didn't find offload for port %d\n", ntohs(uo->port));
}
EXPORT_SYMBOL(udp_del_offload);

struct sk_buff **udp_gro_receive(struct sk_buff **head, struct sk_buff *skb)
{
    struct sk_buff **pp = nullptr;
    unsigned int off = skb_gro_offset(skb);
    unsigned int hlen = off + sizeof(struct udphdr);
    struct udphdr *uh;
    struct udp_offload_priv *uo_priv;

    // Seen here once already (a tunnel in a tunnel), or nothing to gain.
    if (NAPI_GRO_CB(skb)->udp_mark ||
        (!skb->encapsulation && skb->ip_summed != CHECKSUM_COMPLETE))
        goto out;
    NAPI_GRO_CB(skb)->udp_mark = 1;

    if (skb_headlen(skb) < hlen && !pskb_may_pull(skb, hlen))
        goto out;
    uh = (struct udphdr *)(skb->data + off);

    rcu_read_lock();
    for (uo_priv = rcu_dereference(udp_offload_base); uo_priv;
         uo_priv = rcu_dereference(uo_priv->next)) {
        if (uo_priv->offload->port == uh->dest && uo_priv->offload->callbacks.gro_receive)
            break;
    }
    if (!uo_priv) {
        rcu_read_unlock();
        goto out;
    }
    for (struct sk_buff *p = *head; p; p = p->next) {
        if (!NAPI_GRO_CB(p)->same_flow)
            continue;
        const struct udphdr *uh2 = (const struct udphdr *)(p->data + off);
        // Both ports as one word.
        if (*(const u32 *)&uh->source != *(const u32 *)&uh2->source)
            NAPI_GRO_CB(p)->same_flow = 0;
    }
    NAPI_GRO_CB(skb)->data_offset += (int)sizeof(struct udphdr);
    pp = uo_priv->offload->callbacks.gro_receive(head, skb);
    rcu_read_unlock();
    return pp;

out:
    NAPI_GRO_CB(skb)->flush = 1;
    return pp;
}

int udp_gro_complete(struct sk_buff *skb, int nhoff)
{
    auto *uh = (struct udphdr *)(skb->data + nhoff);
    int err = -ENOSYS;
    uh->len = htons((u16)(skb->len - (unsigned int)nhoff));

    rcu_read_lock();
    for (struct udp_offload_priv *uo_priv = rcu_dereference(udp_offload_base); uo_priv;
         uo_priv = rcu_dereference(uo_priv->next)) {
        if (uo_priv->offload->port == uh->dest && uo_priv->offload->callbacks.gro_complete) {
            err = uo_priv->offload->callbacks.gro_complete(
                skb, nhoff + (int)sizeof(struct udphdr));
            break;
        }
    }
    rcu_read_unlock();
    return err;
}

extern const struct net_offload udpv4_offload = {
    .callbacks = {
        .gso_segment = udp4_ufo_fragment,
        .gso_send_check = udp4_ufo_send_check,
        .gro_receive = udp_gro_receive,
        .gro_complete = udp_gro_complete,
    },
};

int __init udpv4_offload_init(void)
{
    return inet_add_offload(&udpv4_offload, IPPROTO_UDP);
}

} // extern "C"
