#pragma once
// TCP over IPv6: the socket object, the family's operation tables (native
// and IPv4-mapped), and the entry points the IPv6 input path, the engine
// and the tests call.
#include <tovra/types.h>
#include <tovra/tcp.h>
#include <tovra/ipv6.h>

struct sock;
struct sk_buff;
struct request_sock;
struct dst_entry;
struct flowi6;
struct net;
struct seq_file;

// The TCP socket followed by its IPv6 state, which pinet6 points at.
struct tcp6_sock {
    struct tcp_sock tcp;
    struct ipv6_pinfo inet6;
};

// Tests only: called by tcp_v6_err once it has read the socket's Fast Open
// request, under the socket's spin lock.
extern void (*tcp_v6_err_fastopen_read_hook)(struct sock *sk);

// The pseudo-header an IPv6 segment's MD5 signature covers.
struct tcp6_pseudohdr {
    struct in6_addr saddr;
    struct in6_addr daddr;
    __be32 len;
    __be32 protocol;
};
static_assert(sizeof(struct tcp6_pseudohdr) == 40);

extern "C" {
extern struct proto tcpv6_prot;
extern const struct inet_connection_sock_af_ops ipv6_specific;
extern const struct inet_connection_sock_af_ops ipv6_mapped;
extern const struct tcp_sock_af_ops tcp_sock_ipv6_specific;
extern const struct tcp_sock_af_ops tcp_sock_ipv6_mapped_specific;
extern struct request_sock_ops tcp6_request_sock_ops;
extern const struct tcp_request_sock_ops tcp_request_sock_ipv6_ops;

// Start-up: protocol handler, socket kind and namespace operations.
int tcpv6_init(void);
void tcpv6_exit(void);
int tcp6_proc_init(struct net *net);
int tcp6_seq_show(struct seq_file *seq, void *v);
void tcp6_proc_exit(struct net *net);

int tcp_v6_rcv(struct sk_buff *skb);
void tcp_v6_early_demux(struct sk_buff *skb);
int tcp_v6_do_rcv(struct sock *sk, struct sk_buff *skb);
void tcp_v6_err(struct sk_buff *skb, struct inet6_skb_parm *opt, u8 type, u8 code, int offset,
                __be32 info);
int tcp_v6_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len);
void tcp_v6_mtu_reduced(struct sock *sk);
void tcp_v6_send_check(struct sock *sk, struct sk_buff *skb);
void inet6_sk_rx_dst_set(struct sock *sk, const struct sk_buff *skb);

// Passive open and replies without a socket.
int tcp_v6_conn_request(struct sock *sk, struct sk_buff *skb);
int tcp_v6_rtx_synack(struct sock *sk, struct request_sock *req);
struct sock *tcp_v6_syn_recv_sock(struct sock *sk, struct sk_buff *skb, struct request_sock *req,
                                  struct dst_entry *dst);
void tcp_v6_send_reset(struct sock *sk, struct sk_buff *skb);
void tcp_v6_reqsk_send_ack(struct sock *sk, struct sk_buff *skb, struct request_sock *req);

// MD5 signatures of IPv6 peers.
struct tcp_md5sig_key *tcp_v6_md5_lookup(struct sock *sk, struct sock *addr_sk);
struct tcp_md5sig_key *tcp_v6_reqsk_md5_lookup(struct sock *sk, struct request_sock *req);
int tcp_v6_md5_hash_skb(char *md5_hash, struct tcp_md5sig_key *key, const struct sock *sk,
                        const struct request_sock *req, const struct sk_buff *skb);
int tcp_v6_parse_md5_keys(struct sock *sk, user_ptr<char> optval, int optlen);

// The TCP sum of skb between saddr and daddr, or its pseudo-header part
// for a device (or segmentation) to finish when the sum is partial.
void __tcp_v6_send_check(struct sk_buff *skb, const struct in6_addr *saddr,
                         const struct in6_addr *daddr);

// SYN cookies over IPv6.
#define SYNCOOKIE6_KEY_WORDS    17
#define SYNCOOKIE6_MSS_ENTRIES  4
extern u32 syncookie6_secret[2][SYNCOOKIE6_KEY_WORDS];
// The keyed hash of the IPv6 cookie (its own file names it cookie_hash).
u32 cookie6_hash(const struct in6_addr *saddr, const struct in6_addr *daddr, __be16 sport,
                 __be16 dport, u32 count, int c);
__u32 __cookie_v6_init_sequence(const struct ipv6hdr *iph, const struct tcphdr *th, __u16 *mssp);
__u32 cookie_v6_init_sequence(struct sock *sk, const struct sk_buff *skb, __u16 *mssp);
// The MSS the cookie encodes, or 0 when it is not one of ours.
int __cookie_v6_check(const struct ipv6hdr *iph, const struct tcphdr *th, __u32 cookie);
struct sock *cookie_v6_check(struct sock *sk, struct sk_buff *skb);
}
