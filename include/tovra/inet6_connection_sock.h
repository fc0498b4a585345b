#pragma once
// The IPv6 operations of a connection socket that are not TCP's own:
// routing the socket or a pending request, transmitting a segment, path
// MTU, the peer's address, the bind-conflict rule and the SYN table.
#include <tovra/types.h>
#include <tovra/inet_connection_sock.h>
#include <tovra/ipv6.h>

struct sock;
struct sk_buff;
struct flowi;
struct flowi6;
struct dst_entry;
struct request_sock;
struct inet_bind_bucket;
struct sockaddr;

extern "C" {
int inet6_csk_bind_conflict(const struct sock *sk, const struct inet_bind_bucket *tb, bool relax);
// The route of a request's SYN-ACK, or null; fl6 is filled for the send.
struct dst_entry *inet6_csk_route_req(struct sock *sk, struct flowi6 *fl6,
                                      const struct request_sock *req);
void inet6_csk_reqsk_queue_hash_add(struct sock *sk, struct request_sock *req,
                                    const unsigned long timeout);
// The request of (raddr, rport) to laddr on iif, and in *prevp the link
// pointing at it; null when none.
struct request_sock *inet6_csk_search_req(const struct sock *sk, struct request_sock ***prevp,
                                          const __be16 rport, const struct in6_addr *raddr,
                                          const struct in6_addr *laddr, const int iif);
void inet6_csk_addr2sockaddr(struct sock *sk, struct sockaddr *uaddr);
int inet6_csk_xmit(struct sock *sk, struct sk_buff *skb, struct flowi *fl);
struct dst_entry *inet6_csk_update_pmtu(struct sock *sk, u32 mtu);
}
