#pragma once
// Helpers of IP tunnel drivers: sending inside a new outer IPv4 header,
// removing one on receive, offload state, per-CPU statistics.
#include <tovra/types.h>
#include <tovra/u64_stats_sync.h>

struct sk_buff;
struct rtable;
struct net_device;
struct rtnl_link_stats64;

// The per-CPU counters of a tunnel device (its tstats).
struct pcpu_sw_netstats {
    u64 rx_packets;
    u64 rx_bytes;
    u64 tx_packets;
    u64 tx_bytes;
    struct u64_stats_sync syncp;
};

extern "C" {
// The bytes sent, or 0 when the packet went nowhere; consumes skb.
int iptunnel_xmit(struct rtable *rt, struct sk_buff *skb, __be32 src, __be32 dst, __u8 proto,
                  __u8 tos, __u8 ttl, __be16 df, bool xnet);
int iptunnel_pull_header(struct sk_buff *skb, int hdr_len, __be16 inner_proto);
// The packet, or an error pointer (the packet is freed then).
struct sk_buff *iptunnel_handle_offloads(struct sk_buff *skb, bool csum_help,
                                         int gso_type_mask);
struct rtnl_link_stats64 *ip_tunnel_get_stats64(struct net_device *dev,
                                                struct rtnl_link_stats64 *tot);
}
