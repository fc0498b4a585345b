#pragma once
// Raw IPv6 sockets: a copy of every local packet of their protocol (after
// the extension headers), the ICMPv6 type filter, the checksum the kernel
// fills in and checks at a chosen offset, and datagrams sent with a
// kernel-built or a caller-built IPv6 header.
#include <tovra/types.h>
#include <tovra/raw.h>
#include <tovra/ipv6.h>

struct sock;
struct sk_buff;

// Level 58 option: bit t of word t/32 blocks ICMPv6 type t.
#define ICMPV6_FILTER 1
struct icmp6_filter {
    __u32 data[8];
};
static_assert(sizeof(struct icmp6_filter) == 32);

struct raw6_sock {
    struct inet_sock inet;          // first; inet_num is the protocol
    __u32 checksum;                 // the kernel fills in and checks it
    __u32 offset;                   // of the 16-bit field within the payload (IPV6_CHECKSUM)
    struct icmp6_filter filter;
    __u32 ip6mr_table;
    struct ipv6_pinfo inet6;        // last, as every IPv6 socket's
};

static inline struct raw6_sock *raw6_sk(const struct sock *sk)
{
    return (struct raw6_sock *)sk;
}

extern "C" {
extern struct raw_hashinfo raw_v6_hashinfo;
extern struct proto rawv6_prot;

// From sk on in its bucket, the first socket of net for protocol num that
// takes a packet from rmt_addr to loc_addr arriving on dif. The table's
// read lock held.
struct sock *__raw_v6_lookup(struct net *net, struct sock *sk, unsigned short num,
                             const struct in6_addr *loc_addr, const struct in6_addr *rmt_addr,
                             int dif);
// 1 when some raw socket matched (filtered or not); never consumes skb.
int raw6_local_deliver(struct sk_buff *skb, int nexthdr);
// skb->data at the quoted IPv6 header.
void raw6_icmp_error(struct sk_buff *skb, int nexthdr, u8 type, u8 code, int inner_offset,
                     __be32 info);
// Queues skb on sk, always consuming it: 1 when dropped for its checksum.
int rawv6_rcv(struct sock *sk, struct sk_buff *skb);
int rawv6_mh_filter_register(int (*filter)(struct sock *sock, struct sk_buff *skb));
int rawv6_mh_filter_unregister(int (*filter)(struct sock *sock, struct sk_buff *skb));

int rawv6_init(void);
void rawv6_exit(void);
int raw6_proc_init(void);
void raw6_proc_exit(void);
}
