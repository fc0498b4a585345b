#pragma once
// Segmentation and receive offload over IPv6: the IPv6 layer of the
// device layer's walk, and the TCP and UDP callbacks under it.
#include <tovra/types.h>
#include <tovra/netdev_features.h>

struct sk_buff;

extern "C" {
int ipv6_gso_send_check(struct sk_buff *skb);
struct sk_buff *ipv6_gso_segment(struct sk_buff *skb, netdev_features_t features);
struct sk_buff **ipv6_gro_receive(struct sk_buff **head, struct sk_buff *skb);
int ipv6_gro_complete(struct sk_buff *skb, int nhoff);
int ipv6_offload_init(void);

int tcp_v6_gso_send_check(struct sk_buff *skb);
struct sk_buff **tcp6_gro_receive(struct sk_buff **head, struct sk_buff *skb);
int tcp6_gro_complete(struct sk_buff *skb, int thoff);
int tcpv6_offload_init(void);

int udp6_ufo_send_check(struct sk_buff *skb);
struct sk_buff *udp6_ufo_fragment(struct sk_buff *skb, netdev_features_t features);
int udpv6_offload_init(void);
}
