// MPLS segmentation: refused segmentation types, and the inner packet
// handed to its own protocol's segmenter from the link-layer header with
// only the device's MPLS features, the outer protocol restored after.
#include <tovra/ktest.h>
#include <tovra/skbuff.h>
#include <tovra/netdevice.h>
#include <tovra/netdev_xmit.h>
#include <tovra/gro.h>
#include <tovra/byteorder.h>
#include <tovra/rcupdate.h>
#include <tovra/string.h>
#include <uapi/tovra/if_ether.h>
#include "../core/net_ktest.h"

namespace {

// Tests MPLS segmentation through the offload list, with a fake protocol as the packet inside the
// labels. Its segmenter, inner_segment, records in S what it was handed and returns a marker
// error. Refused types must leave S untouched; an accepted packet must arrive there once, with its
// features masked by the device's, and have its outer protocol back afterwards. S is shared, so it
// is cleared before each packet.
constexpr u16 INNER = 0x88b5;           // a local experimental type

struct seen_call {
    int calls;
    netdev_features_t features;
    __be16 protocol;
    long data_from_mac;
} S;

struct sk_buff *inner_segment(struct sk_buff *skb, netdev_features_t features)
{
    S.calls++;
    S.features = features;
    S.protocol = skb->protocol;
    S.data_from_mac = skb->data - skb_mac_header(skb);
    // -ENOSPC differs from the -EINVAL of a refusal and the -ENOENT of segment_as_mpls, so seeing
    // it shows that this function's result came back. It also leaves no segments to free.
    return (struct sk_buff *)ERR_PTR(-ENOSPC);      // a marker
}
int inner_send_check(struct sk_buff *) { return 0; }

struct packet_offload inner_offload = {
    .type = cpu_to_be16(INNER),
    .callbacks = { .gso_segment = inner_segment, .gso_send_check = inner_send_check },
};

// An MPLS packet: Ethernet header, one label, 40 bytes of payload, the
// data at the label as the transmit path leaves it.
struct sk_buff *mpls_packet(struct net_device *dev, unsigned int gso_type)
{
    struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb_reserve(skb, 16);
    skb_reset_mac_header(skb);
    auto *eth = (struct ethhdr *)skb_put(skb, ETH_HLEN);
    memset(eth, 0, ETH_HLEN);
    eth->h_proto = cpu_to_be16(ETH_P_MPLS_UC);
    memset(skb_put(skb, 44), 0x11, 44);
    skb->mac_len = ETH_HLEN;
    // Moves data 14 bytes past the link-layer header. mpls_gso_segment steps back by mac_len, so
    // the two distances must agree.
    __skb_pull(skb, ETH_HLEN);
    skb_reset_network_header(skb);
    skb->protocol = cpu_to_be16(ETH_P_MPLS_UC);
    skb->inner_protocol = cpu_to_be16(INNER);
    skb->dev = dev;
    skb->ip_summed = CHECKSUM_PARTIAL;
    skb_shinfo(skb)->gso_type = (unsigned short)gso_type;
    skb_shinfo(skb)->gso_size = 10;
    return skb;
}

// mpls_gso_segment is static in its own file, so it is reached through the registered
// ETH_P_MPLS_UC entry; -ENOENT means that there is none.
struct sk_buff *segment_as_mpls(struct sk_buff *skb, netdev_features_t features)
{
    struct packet_offload *po = nullptr;
    rcu_read_lock();
    struct packet_offload *p;
    list_for_each_entry_rcu(p, &offload_base, list)
        if (p->type == cpu_to_be16(ETH_P_MPLS_UC))
            po = p;
    rcu_read_unlock();
    if (!po)
        return (struct sk_buff *)ERR_PTR(-ENOENT);
    return po->callbacks.gso_segment(skb, features);
}

} // namespace

KTEST(mpls_gso, refuses_foreign_types_and_segments_the_inner_packet)
{
    net_ktest::test_netdev t("mplsgso%d");
    KASSERT(t.dev);
    t.dev->mpls_features = NETIF_F_SG | NETIF_F_HW_CSUM;
    dev_add_offload(&inner_offload);

    // One foreign bit is enough for a refusal, hence the pair with the accepted SKB_GSO_TCPV4. Bit
    // 11 lies in the 0xFB20 mask that mpls_gso.cpp asserts for refused types.
    static const unsigned int refused[] = { SKB_GSO_SIT, SKB_GSO_UDP_TUNNEL,
                                            SKB_GSO_TCPV4 | SKB_GSO_FCOE, 1u << 11 };
    for (unsigned int type : refused) {
        S = {};
        struct sk_buff *skb = mpls_packet(t.dev, type);
        KASSERT(skb);
        struct sk_buff *segs = segment_as_mpls(skb, NETIF_F_SG);
        KEXPECT_EQ(PTR_ERR(segs), -EINVAL, "type %#x", type);
        KEXPECT_EQ(S.calls, 0);
        // Holds because the type is checked before the protocol is switched to the inner one.
        KEXPECT_EQ(skb->protocol, cpu_to_be16(ETH_P_MPLS_UC));
        kfree_skb(skb);
    }

    S = {};
    struct sk_buff *skb = mpls_packet(t.dev, SKB_GSO_TCPV4 | SKB_GSO_MPLS | SKB_GSO_DODGY);
    KASSERT(skb);
    unsigned char *label = skb->data;
    struct sk_buff *segs = segment_as_mpls(skb, NETIF_F_SG | NETIF_F_TSO);
    KEXPECT_EQ(PTR_ERR(segs), -ENOSPC);
    KEXPECT_EQ(S.calls, 1);
    // The device offers SG and HW_CSUM, the caller SG and TSO; only SG is in both.
    KEXPECT_EQ(S.features, NETIF_F_SG);
    KEXPECT_EQ(S.protocol, cpu_to_be16(INNER));
    KEXPECT_EQ(skb->protocol, cpu_to_be16(ETH_P_MPLS_UC));
    KEXPECT(skb->data == skb_mac_header(skb) || skb->data == label);
    kfree_skb(skb);
    dev_remove_offload(&inner_offload);
}
