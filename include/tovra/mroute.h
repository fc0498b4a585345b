#pragma once
// IPv4 multicast routing as the rest of IPv4 calls it.
#include <tovra/types.h>
#include <tovra/user_ptr.h>

struct sk_buff;
struct sock;
struct net;
struct rtmsg;

extern "C" {
// Input handler of multicast routes that are forwarded; consumes skb, 0.
int ip_mr_input(struct sk_buff *skb);
// Fills a route reply about (saddr, daddr): 0 when it will be sent later,
// a positive length, or a negative error.
int ipmr_get_route(struct net *net, struct sk_buff *skb, __be32 saddr, __be32 daddr,
                   struct rtmsg *rtm, int nowait);
// The routing daemon's socket options (200 to 211).
int ip_mroute_setsockopt(struct sock *sk, int optname, user_ptr<char> optval,
                         unsigned int optlen);
int ip_mroute_getsockopt(struct sock *sk, int optname, user_ptr<char> optval,
                         user_ptr<int> optlen);
// PIM version 1 messages that IGMP receive hands over; consumes skb.
int pim_rcv_v1(struct sk_buff *skb);
}
