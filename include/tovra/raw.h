#pragma once
// Raw IPv4 sockets: a copy of every packet of their protocol that reaches
// local delivery, the ICMP errors about what they sent, and datagrams sent
// with a kernel-built or a caller-built IPv4 header.
#include <tovra/types.h>
#include <tovra/spinlock.h>
#include <tovra/list.h>
#include <tovra/inet_sock.h>
#include <tovra/seq_file_net.h>
#include <uapi/tovra/icmp.h>

#define RAW_HTABLE_SIZE 256

struct raw_hashinfo {
    rwlock_t lock;                          // readers in softirq, writers with bh off
    struct hlist_head ht[RAW_HTABLE_SIZE];  // by protocol & 255
};

struct raw_sock {
    struct inet_sock inet;                  // first; inet_num is the protocol
    struct icmp_filter filter;              // protocol 1: bit t drops type t
    u32 ipmr_table;
};

static inline struct raw_sock *raw_sk(const struct sock *sk)
{
    return (struct raw_sock *)sk;
}

struct raw_iter_state {
    struct seq_net_private p;
    int bucket;
    struct raw_hashinfo *h;
};

extern "C" {
extern struct raw_hashinfo raw_v4_hashinfo;
extern struct proto raw_prot;

// From sk on in its bucket: the first socket of net for protocol num that
// accepts a packet from raddr to laddr arriving on device dif. Read lock held.
struct sock *__raw_v4_lookup(struct net *net, struct sock *sk, unsigned short num,
                             __be32 raddr, __be32 laddr, int dif);
// 1 when a raw socket took (or filtered) the packet; never consumes skb.
int raw_local_deliver(struct sk_buff *skb, int protocol);
// skb->data at the quoted IPv4 header, the ICMP header at the transport header.
void raw_icmp_error(struct sk_buff *skb, int protocol, u32 info);
int raw_rcv(struct sock *sk, struct sk_buff *skb);
void raw_hash_sk(struct sock *sk);
void raw_unhash_sk(struct sock *sk);

int raw_seq_open(struct inode *ino, struct file *file, struct raw_hashinfo *h,
                 const struct seq_operations *ops);
void *raw_seq_start(struct seq_file *seq, loff_t *pos);
void *raw_seq_next(struct seq_file *seq, void *v, loff_t *pos);
void raw_seq_stop(struct seq_file *seq, void *v);
int raw_proc_init(void);
void raw_proc_exit(void);
}

// Tests only: called by raw_sendmsg once the route is found, before the
// message is built.
extern void (*raw_sendmsg_routed_hook)(struct sock *sk);
