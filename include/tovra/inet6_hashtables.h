#pragma once
// The IPv6 side of the connection hash tables: established and TIME-WAIT
// sockets by their two addresses and ports, listeners scored by port,
// address and device, insertion, and the connect's uniqueness check. The
// tables themselves are the ones IPv4 uses (inet_hashtables.h).
#include <tovra/types.h>
#include <tovra/inet_hashtables.h>
#include <tovra/inet_timewait_sock.h>
#include <tovra/ipv6.h>

struct net;
struct sock;
struct inet_timewait_sock;
struct inet_timewait_death_row;

extern "C" {
unsigned int inet6_ehashfn(const struct net *net, const struct in6_addr *laddr, const u16 lport,
                           const struct in6_addr *faddr, const __be16 fport);

// An established or TIME-WAIT socket with a reference, or null. hnum is the
// local port in host order, sport the remote one in network order.
struct sock *__inet6_lookup_established(struct net *net, struct inet_hashinfo *hashinfo,
                                        const struct in6_addr *saddr, const __be16 sport,
                                        const struct in6_addr *daddr, const u16 hnum,
                                        const int dif);
// The best-scored listener with a reference, or null.
struct sock *inet6_lookup_listener(struct net *net, struct inet_hashinfo *hashinfo,
                                   const struct in6_addr *saddr, const __be16 sport,
                                   const struct in6_addr *daddr, const unsigned short hnum,
                                   const int dif);
// Both, with bottom halves off; dport in network order.
struct sock *inet6_lookup(struct net *net, struct inet_hashinfo *hashinfo,
                          const struct in6_addr *saddr, const __be16 sport,
                          const struct in6_addr *daddr, const __be16 dport, const int dif);

// Links sk into its chain; the result is the count of references to drop
// on tw, which sk replaces (or null).
int __inet6_hash(struct sock *sk, struct inet_timewait_sock *tw);
// Chooses the local port of a connecting socket and hashes it.
int inet6_hash_connect(struct inet_timewait_death_row *death_row, struct sock *sk);
}

// An IPv6 socket that takes no IPv4-mapped traffic; TIME-WAIT sockets keep
// the flag of the socket they replace. A socket without IPv6 state (a
// protocol's own stand-in) takes both.
static inline bool ipv6_only_sock(const struct sock *sk)
{
    if (sk->sk_family != PF_INET6)
        return false;
    if (sk->sk_state == TCP_TIME_WAIT)
        return ((const struct inet_timewait_sock *)sk)->tw_ipv6only;
    return inet6_sk(sk) && inet6_sk(sk)->ipv6only;
}

// Both lookups: an established or TIME-WAIT socket first, then a listener;
// the caller has bottom halves off.
static inline struct sock *__inet6_lookup(struct net *net, struct inet_hashinfo *hashinfo,
                                          const struct in6_addr *saddr, const __be16 sport,
                                          const struct in6_addr *daddr, const u16 hnum,
                                          const int dif)
{
    struct sock *sk = __inet6_lookup_established(net, hashinfo, saddr, sport, daddr, hnum, dif);
    return sk ? sk : inet6_lookup_listener(net, hashinfo, saddr, sport, daddr, hnum, dif);
}
