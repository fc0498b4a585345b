#pragma once
// UDP and UDP-Lite over IPv6: the socket object, the protocol records and
// the entry points of lookup, receive, send and corking. The tables, port
// choice and the UDP-level options are the IPv4 library's (udp.h).
#include <tovra/udp.h>
#include <tovra/ipv6.h>

struct flowi6;

// The IPv6 UDP socket: the IPv4 library's socket, then the IPv6 state.
struct udp6_sock {
    struct udp_sock udp;
    struct ipv6_pinfo inet6;
};

extern "C" {
extern struct proto udpv6_prot;
extern struct proto udplitev6_prot;

// The receive record of a protocol number, then its socket kind; 0 or the
// error, with nothing left registered.
int udp6_register(const struct inet6_protocol *prot, unsigned char num, struct inet_protosw *sw);
void udp6_unregister(const struct inet6_protocol *prot, unsigned char num, struct inet_protosw *sw);
int udpv6_init(void);
void udpv6_exit(void);
int udplitev6_init(void);
void udplitev6_exit(void);
int udp6_proc_init(struct net *net);
void udp6_proc_exit(struct net *net);
int udplite6_proc_init(void);
void udplite6_proc_exit(void);

// Receive: 0, or minus a protocol to resubmit as.
int udpv6_rcv(struct sk_buff *skb);
int udplitev6_rcv(struct sk_buff *skb);
void udpv6_err(struct sk_buff *skb, struct inet6_skb_parm *opt, u8 type, u8 code, int offset,
               __be32 info);
void udplitev6_err(struct sk_buff *skb, struct inet6_skb_parm *opt, u8 type, u8 code, int offset,
                   __be32 info);
int __udp6_lib_rcv(struct sk_buff *skb, struct udp_table *udptable, int proto);
void __udp6_lib_err(struct sk_buff *skb, struct inet6_skb_parm *opt, u8 type, u8 code,
                    int offset, __be32 info, struct udp_table *udptable);

// The socket with a reference, or null. saddr/sport the remote end.
struct sock *__udp6_lib_lookup(struct net *net, const struct in6_addr *saddr, __be16 sport,
                               const struct in6_addr *daddr, __be16 dport, int dif,
                               struct udp_table *udptable);
struct sock *udp6_lib_lookup(struct net *net, const struct in6_addr *saddr, __be16 sport,
                             const struct in6_addr *daddr, __be16 dport, int dif);
// 0 when checking is prepared, 1 to drop.
int udp6_csum_init(struct sk_buff *skb, struct udphdr *uh, int proto);
void udpv6_encap_enable(void);
// Whether sk's bound address conflicts with sk2's (bind of UDP and TCP).
int ipv6_rcv_saddr_equal(const struct sock *sk, const struct sock *sk2);
int udp_v6_get_port(struct sock *sk, unsigned short snum);
void udp_v6_rehash(struct sock *sk);
void udp_v6_clear_sk(struct sock *sk, int size);
// 0 queued or consumed, -1 dropped, > 0 resubmit as that protocol.
int udpv6_queue_rcv_skb(struct sock *sk, struct sk_buff *skb);
int __udpv6_queue_rcv_skb(struct sock *sk, struct sk_buff *skb);
int udpv6_recvmsg(struct kiocb *iocb, struct sock *sk, struct msghdr *msg, size_t len,
                  int noblock, int flags, int *addr_len);
int udpv6_setsockopt(struct sock *sk, int level, int optname, user_ptr<char> optval,
                     unsigned int optlen);
int udpv6_getsockopt(struct sock *sk, int level, int optname, user_ptr<char> optval,
                     user_ptr<int> optlen);

int udp6_seq_show(struct seq_file *seq, void *v);

// Send and corking; the owner lock is taken inside.
int udpv6_sendmsg(struct kiocb *iocb, struct sock *sk, struct msghdr *msg, size_t len);
int udp_v6_push_pending_frames(struct sock *sk);
void udp_v6_flush_pending_frames(struct sock *sk);
void udpv6_destroy_sock(struct sock *sk);
}
