// UDP offload: a packet within its segment size is refused, a device is
// handed only the UDP segmentation types it may take (with the segment
// count set), and tunnel ports come and go, the coalescing completion
// finding only a registered one.
#include <tovra/ktest.h>
#include <tovra/udp.h>
#include <tovra/skbuff.h>
#include <tovra/netdev_features.h>
#include <tovra/string.h>
#include <tovra/rcupdate.h>

namespace {

struct sk_buff *gso_packet(unsigned int len, unsigned short gso_size, int gso_type)
{
    struct sk_buff *skb = alloc_skb(len + 64, GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb_reserve(skb, 32);
    memset(skb_put(skb, len), 0, len);
    skb_reset_network_header(skb);
    skb_reset_transport_header(skb);
    skb_shinfo(skb)->gso_size = gso_size;
    skb_shinfo(skb)->gso_type = gso_type;
    return skb;
}

constexpr netdev_features_t UFO = NETIF_F_UFO | NETIF_F_SG;

} // namespace

KTEST(udp_offload, device_gets_only_udp_segmentation_it_may_take)
{
    struct fcase {
        unsigned int len;
        int type;
        netdev_features_t features;
        long want;              // the segment count, or a negative error
        const char *what;
    };
    const fcase cases[] = {
        { 1000, SKB_GSO_UDP, UFO, -EINVAL, "no longer than its segment size" },
        { 1001, SKB_GSO_UDP, UFO, 2, "one byte more: two segments" },
        { 4000, SKB_GSO_UDP | SKB_GSO_DODGY, UFO, 4, "from an untrusted source" },
        { 4000, SKB_GSO_UDP | SKB_GSO_SIT, UFO | NETIF_F_GSO_SIT, -EINVAL,
          "with SIT, even where the device takes SIT" },
        { 4000, SKB_GSO_DODGY, UFO | NETIF_F_GSO_ROBUST, -EINVAL, "not UDP" },
    };
    for (const fcase &c : cases) {
        struct sk_buff *skb = gso_packet(c.len, 1000, c.type);
        KASSERT(skb);
        struct sk_buff *segs = udp4_ufo_fragment(skb, c.features);
        long got = IS_ERR(segs) ? PTR_ERR(segs) : segs ? -1000 : skb_shinfo(skb)->gso_segs;
        KEXPECT_EQ(got, c.want, "%s", c.what);
        if (!IS_ERR_OR_NULL(segs))
            kfree_skb_list(segs);
        kfree_skb(skb);
    }
}

namespace {
int completions;
int tunnel_complete(struct sk_buff *, int nhoff)
{
    completions++;
    return nhoff;
}
} // namespace

KTEST(udp_offload, tunnel_ports_come_and_go)
{
    struct udp_offload tunnel = {};
    tunnel.port = htons(4789);
    tunnel.callbacks.gro_complete = tunnel_complete;
    struct sk_buff *skb = gso_packet(100, 0, 0);
    KASSERT(skb);
    auto *uh = (struct udphdr *)skb->data;
    uh->dest = htons(4789);

    completions = 0;
    KEXPECT_EQ(udp_gro_complete(skb, 0), -ENOSYS, "before registration");
    KEXPECT_EQ(udp_add_offload(&tunnel), 0);
    KEXPECT_EQ(udp_gro_complete(skb, 0), 8, "the tunnel sees the offset behind the header");
    KEXPECT_EQ(ntohs(uh->len), 100, "the length is set");
    KEXPECT_EQ(completions, 1);
    udp_del_offload(&tunnel);
    KEXPECT_EQ(udp_gro_complete(skb, 0), -ENOSYS, "after removal");
    // Removing it again finds nothing and changes nothing.
    udp_del_offload(&tunnel);
    KEXPECT_EQ(completions, 1);
    kfree_skb(skb);
    synchronize_rcu();
}
