#pragma once
// What the receive core, dispatch and GRO share.
#include <tovra/netdevice.h>

namespace rx_core {

// Stamps the packet with the real-time clock when someone wants stamps.
void net_timestamp_check(bool check, struct sk_buff *skb);

} // namespace rx_core

extern "C" {
// Queues on cpu's backlog; NET_RX_DROP (packet freed) when full or limited.
int enqueue_to_backlog(struct sk_buff *skb, int cpu, unsigned int *qtail);
// Dispatch of one packet; emergency: it came from the memory reserves.
int __netif_receive_skb_core(struct sk_buff *skb, bool emergency);
// netif_rx without the bottom-half section.
int netif_rx_internal(struct sk_buff *skb);
// Delivery that may still steer the packet to another CPU.
int netif_receive_skb_internal(struct sk_buff *skb);
// Sends the steering wake-ups of a list taken off a CPU.
void net_rps_send_ipi(struct softnet_data *remsd);
}
