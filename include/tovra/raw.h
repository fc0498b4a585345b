#pragma once
// Raw IPv4 sockets: copies of received packets of their protocol.
#include <tovra/types.h>

struct sk_buff;
struct sock;

extern "C" {
// Gives a clone of skb to every raw socket of protocol that matches it;
// whether any did. The caller keeps skb. Inside an RCU read section.
int raw_local_deliver(struct sk_buff *skb, int protocol);
// Queues skb on sk (consumed); 0 or 1 (dropped) as receive handlers do.
int raw_rcv(struct sock *sk, struct sk_buff *skb);
}
