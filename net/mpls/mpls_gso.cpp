// Segmentation of MPLS-labelled offload packets: the packet inside the
// labels is segmented as its inner protocol, with only the features the
// device offers under MPLS.
#include <tovra/skbuff.h>
#include <tovra/netdevice.h>
#include <tovra/netdev_xmit.h>
#include <tovra/gro.h>
#include <tovra/printk.h>
#include <tovra/init.h>
#include <tovra/byteorder.h>
#include <uapi/tovra/if_ether.h>

namespace {
constexpr unsigned int MPLS_GSO_TYPES = SKB_GSO_TCPV4 | SKB_GSO_UDP | SKB_GSO_DODGY |
                                        SKB_GSO_TCP_ECN | SKB_GSO_TCPV6 | SKB_GSO_GRE |
                                        SKB_GSO_IPIP | SKB_GSO_MPLS;
static_assert((~MPLS_GSO_TYPES & 0xFFFF) == 0xFB20);
} // namespace

extern "C" {

static struct sk_buff *mpls_gso_segment(struct sk_buff *skb, netdev_features_t features)
{
    if (unlikely(skb_shinfo(skb)->gso_type & ~MPLS_GSO_TYPES))
        return (struct sk_buff *)ERR_PTR(-EINVAL);

    // The layer below sees the inner packet from its link-layer header.
    __be16 mpls_protocol = skb->protocol;
    skb->protocol = skb->inner_protocol;
    __skb_push(skb, skb->mac_len);
    netdev_features_t mpls_features = skb->dev->mpls_features & features;
    struct sk_buff *segs = skb_mac_gso_segment(skb, mpls_features);
    skb->protocol = mpls_protocol;
    __skb_pull(skb, (unsigned int)(skb->data - skb_mac_header(skb)));
    return segs;
}

static int mpls_gso_send_check(struct sk_buff *skb)
{
    return 0;
}

struct packet_offload mpls_mc_offload = {
    .type = cpu_to_be16(ETH_P_MPLS_MC),
    .callbacks = {
        .gso_segment = mpls_gso_segment,
        .gso_send_check = mpls_gso_send_check,
    },
};

struct packet_offload mpls_uc_offload = {
    .type = cpu_to_be16(ETH_P_MPLS_UC),
    .callbacks = {
        .gso_segment = mpls_gso_segment,
        .gso_send_check = mpls_gso_send_check,
    },
};

static int __init mpls_gso_init(void)
{
    pr_info("mpls_gso: MPLS GSO support\n");
    dev_add_offload(&mpls_uc_offload);
    dev_add_offload(&mpls_mc_offload);
    return 0;
}

} // extern "C"
device_initcall(mpls_gso_init);
