#pragma once
// Ping sockets (datagram sockets of protocol ICMP): echo requests from
// programs without raw-socket rights. The echo identifier is the socket's
// port: the kernel writes it into every request and delivers replies by it.
#include <tovra/types.h>
#include <tovra/spinlock.h>
#include <tovra/list_nulls.h>
#include <tovra/inet_sock.h>
#include <tovra/seq_file_net.h>
#include <tovra/uio.h>
#include <uapi/tovra/icmp.h>

#define PING_HTABLE_SIZE 64
#define PING_HTABLE_MASK (PING_HTABLE_SIZE - 1)

struct ping_table {
    struct hlist_nulls_head hash[PING_HTABLE_SIZE];
    rwlock_t lock;                      // taken with bottom halves off
};

// One send: the header being built and the data it covers.
struct pingfakehdr {
    struct icmphdr icmph;
    struct iovec *iov;
    sa_family_t family;
    __wsum wcheck;
};

struct sockaddr_in6;
struct in6_addr;
struct msghdr;

// What IPv6 fills in; stubs that fail while it is absent.
struct pingv6_ops {
    int (*ipv6_recv_error)(struct sock *sk, struct msghdr *msg, int len, int *addr_len);
    void (*ip6_datagram_recv_common_ctl)(struct sock *sk, struct msghdr *msg,
                                         struct sk_buff *skb);
    void (*ip6_datagram_recv_specific_ctl)(struct sock *sk, struct msghdr *msg,
                                           struct sk_buff *skb);
    int (*icmpv6_err_convert)(u8 type, u8 code, int *err);
    void (*ipv6_icmp_error)(struct sock *sk, struct sk_buff *skb, int err, __be16 port,
                            u32 info, u8 *payload);
    int (*ipv6_chk_addr)(struct net *net, const struct in6_addr *addr,
                         const struct net_device *dev, int strict);
};

struct ping_iter_state {
    struct seq_net_private p;
    int bucket;
    sa_family_t family;
};

struct ping_seq_afinfo {
    const char *name;
    sa_family_t family;
    const struct file_operations *seq_fops;
    struct seq_operations seq_ops;
};

extern "C" {
extern struct ping_table ping_table;
extern struct proto ping_prot;
extern struct pingv6_ops pingv6_ops;

int ping_init_sock(struct sock *sk);
// 0 when the socket now owns an identifier, 1 when none was free.
int ping_get_port(struct sock *sk, unsigned short ident);
void ping_hash(struct sock *sk);
void ping_unhash(struct sock *sk);
void ping_close(struct sock *sk, long timeout);
int ping_bind(struct sock *sk, struct sockaddr *uaddr, int addr_len);
int ping_common_sendmsg(int family, struct msghdr *msg, size_t len, void *user_icmph,
                        size_t icmph_len);
int ping_getfrag(void *from, char *to, int offset, int fraglen, int odd, struct sk_buff *skb);
int ping_recvmsg(struct kiocb *iocb, struct sock *sk, struct msghdr *msg, size_t len,
                 int noblock, int flags, int *addr_len);
int ping_queue_rcv_skb(struct sock *sk, struct sk_buff *skb);
// A referenced socket for the identifier, or none.
struct sock *ping_lookup(struct net *net, struct sk_buff *skb, u16 ident);
// Echo replies from ICMP receive; skb stays the caller's.
void ping_rcv(struct sk_buff *skb);
// offset: the quoted ICMP header within skb->data.
void ping_err(struct sk_buff *skb, int offset, u32 info);

int ping_proc_register(struct net *net, struct ping_seq_afinfo *afinfo);
void ping_proc_unregister(struct net *net, struct ping_seq_afinfo *afinfo);
int ping_seq_open(struct inode *inode, struct file *file);
void *ping_seq_start(struct seq_file *seq, loff_t *pos, sa_family_t family);
void *ping_seq_next(struct seq_file *seq, void *v, loff_t *pos);
void ping_seq_stop(struct seq_file *seq, void *v);
int ping_proc_init(void);
void ping_proc_exit(void);
void ping_init(void);

// ICMPv6 ping sockets.
extern struct proto pingv6_prot;
int pingv6_init(void);
void pingv6_exit(void);
}
