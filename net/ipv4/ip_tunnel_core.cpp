// What IP tunnel drivers share: the outer IPv4 header on send, its removal
// on receive, offload state, and the sum of their per-CPU counters.
#include <tovra/net/xfrm_glue.h>
#include <tovra/ip_tunnels.h>
#include <tovra/ip.h>
#include <tovra/route.h>
#include <tovra/dst.h>
#include <tovra/netdevice.h>
#include <tovra/netdev_xmit.h>
#include <tovra/skbuff.h>
#include <tovra/ferrowan.h>
#include <tovra/percpu.h>
#include <tovra/cpumask.h>
#include <tovra/string.h>
#include <tovra/export.h>
#include <tovra/errno.h>
#include <uapi/tovra/if_ether.h>
#include <uapi/tovra/if_link.h>

extern "C" {

// Puts packets into an outer IPv4 header and takes them out again, and adds up the traffic
// counters of a tunnel device. On the way out, iptunnel_handle_offloads has to run while the
// packet's own headers are still the current ones, since it records them as the inner headers;
// iptunnel_xmit then pushes the outer header and hands the packet to the IP output path. On the
// way in, iptunnel_pull_header strips the outer headers and clears what was learned about them.
// The length taken before the push is returned for the caller's statistics, or 0 when sending
// failed.
int iptunnel_xmit(struct rtable *rt, struct sk_buff *skb, __be32 src, __be32 dst, __u8 proto,
                  __u8 tos, __u8 ttl, __be16 df, bool xnet)
{
    int pkt_len = (int)skb->len;
    skb_scrub_packet(skb, xnet);
    skb->rxhash = 0;
    skb->l4_rxhash = 0;
    skb_dst_set(skb, &rt->dst);
    // The control block still holds what an earlier layer left there; the output path would read
    // it as IP options and flags of the new header.
    memset(IPCB(skb), 0, sizeof(*IPCB(skb)));

    __skb_push(skb, sizeof(struct iphdr));
    skb_reset_network_header(skb);
    struct iphdr *iph = ip_hdr(skb);
    iph->version = 4;
    iph->ihl = sizeof(struct iphdr) >> 2;
    iph->frag_off = df;
    iph->protocol = proto;
    iph->tos = tos;
    iph->daddr = dst;
    iph->saddr = src;
    iph->ttl = ttl;
    // A packet cut into segments later takes one identification each.
    int segs = skb_shinfo(skb)->gso_segs ? skb_shinfo(skb)->gso_segs : 1;
    // With 3 segments this passes 2 further identifications to reserve; a packet that is not
    // segmented counts as 1 and passes 0.
    __ip_select_ident(iph, &rt->dst, segs - 1);

    // The packet is consumed whatever the result. NET_XMIT_CN signals congestion and not a certain
    // loss, so it still counts as sent.
    int err = ip_local_out(skb);
    if (err != 0 && err != NET_XMIT_CN)
        pkt_len = 0;
    return pkt_len;
}
EXPORT_SYMBOL(iptunnel_xmit);

int iptunnel_pull_header(struct sk_buff *skb, int hdr_len, __be16 inner_proto)
{
    if (unlikely(!pskb_may_pull(skb, (unsigned int)hdr_len)))
        return -ENOMEM;
    skb_pull_rcsum(skb, (unsigned int)hdr_len);

    if (inner_proto == htons(ETH_P_TEB)) {
        // The pull may move the data, so the Ethernet header is located after it. That header
        // stays in place; just its type is read here.
        if (unlikely(!pskb_may_pull(skb, ETH_HLEN)))
            return -ENOMEM;
        auto *eh = (const struct ethhdr *)skb->data;
        // A type field below 1536 is an 802.3 length.
        if (likely(ntohs(eh->h_proto) >= ETH_P_802_3_MIN))
            skb->protocol = eh->h_proto;
        else
            skb->protocol = htons(ETH_P_802_2);
    } else {
        skb->protocol = inner_proto;
    }

    hx_reset(skb);
    secpath_reset(skb);
    if (!skb->l4_rxhash)
        skb->rxhash = 0;
    skb_dst_drop(skb);
    skb->vlan_tci = 0;
    skb_set_queue_mapping(skb, 0);
    skb->pkt_type = PACKET_HOST;
    return 0;
}
EXPORT_SYMBOL(iptunnel_pull_header);

struct sk_buff *iptunnel_handle_offloads(struct sk_buff *skb, bool csum_help,
                                         int gso_type_mask)
{
    int err;
    if (likely(!skb->encapsulation)) {
        skb_reset_inner_headers(skb);
        skb->encapsulation = 1;
    }
    if (skb_is_gso(skb)) {
        // The segment type is changed below: the shared area must be ours.
        if (skb_cloned(skb)) {
            // Growing by nothing still gives this packet a private copy of the shared area, so the
            // clones keep their segment type.
            err = pskb_expand_head(skb, 0, 0, GFP_ATOMIC);
            if (unlikely(err))
                goto error;
        }
        skb_shinfo(skb)->gso_type |= (unsigned short)gso_type_mask;
        return skb;
    }
    // Without csum_help a partial checksum is left pending for later; a packet with no partial
    // checksum is marked as needing none.
    if (skb->ip_summed == CHECKSUM_PARTIAL && csum_help) {
        err = skb_checksum_help(skb);
        if (unlikely(err))
            goto error;
    } else if (skb->ip_summed != CHECKSUM_PARTIAL) {
        skb->ip_summed = CHECKSUM_NONE;
    }
    return skb;
error:
    kfree_skb(skb);
    return (struct sk_buff *)ERR_PTR(err);
}
EXPORT_SYMBOL(iptunnel_handle_offloads);

struct rtnl_link_stats64 *ip_tunnel_get_stats64(struct net_device *dev,
                                                struct rtnl_link_stats64 *tot)
{
    int cpu;
    for_each_possible_cpu(cpu) {
        const struct pcpu_sw_netstats *tstats = per_cpu_ptr(dev->tstats, cpu);
        u64 rx_packets, rx_bytes, tx_packets, tx_bytes;
        unsigned int start;
        // A writer may be halfway through an update, so the four values are read into locals and
        // reread until they form one snapshot. Adding to tot inside the loop would count a retried
        // CPU twice.
        do {
            start = u64_stats_fetch_begin_bh(&tstats->syncp);
            rx_packets = tstats->rx_packets;
            tx_packets = tstats->tx_packets;
            rx_bytes = tstats->rx_bytes;
            tx_bytes = tstats->tx_bytes;
        } while (u64_stats_fetch_retry_bh(&tstats->syncp, start));
        tot->rx_packets += rx_packets;
        tot->tx_packets += tx_packets;
        tot->rx_bytes += rx_bytes;
        tot->tx_bytes += tx_bytes;
    }
    tot->multicast = dev->stats.multicast;
    tot->rx_crc_errors = dev->stats.rx_crc_errors;
    tot->rx_fifo_errors = dev->stats.rx_fifo_errors;
    tot->rx_length_errors = dev->stats.rx_length_errors;
    tot->rx_frame_errors = dev->stats.rx_frame_errors;
    tot->rx_errors = dev->stats.rx_errors;
    tot->tx_fifo_errors = dev->stats.tx_fifo_errors;
    tot->tx_carrier_errors = dev->stats.tx_carrier_errors;
    tot->tx_dropped = dev->stats.tx_dropped;
    tot->tx_aborted_errors = dev->stats.tx_aborted_errors;
    tot->tx_errors = dev->stats.tx_errors;
    tot->collisions = dev->stats.collisions;
    return tot;
}
EXPORT_SYMBOL(ip_tunnel_get_stats64);

} // extern "C"
