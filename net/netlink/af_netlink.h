#pragma once
// Netlink sockets inside the family: the socket object, the per-protocol
// table and the pieces the family's files share.
#include <tovra/netlink.h>
#include <tovra/filter.h>
#include <tovra/sock.h>
#include <tovra/mutex.h>
#include <tovra/wait.h>
#include <tovra/rcupdate.h>

// One memory-mapped ring; head and the frame states change under the
// queue's lock, the layout under pg_vec_lock.
struct netlink_ring {
    void **pg_vec;                  // block addresses, null without a ring
    unsigned int head;              // next frame the kernel uses
    unsigned int frames_per_block;
    unsigned int frame_size;
    unsigned int frame_max;         // frames - 1
    unsigned int pg_vec_order;
    unsigned int pg_vec_pages;      // pages per block
    unsigned int pg_vec_len;        // blocks
    atomic_t pending;               // frames the kernel holds
};

#define NETLINK_F_KERNEL_SOCKET  0x1
#define NETLINK_F_RECV_PKTINFO   0x2
#define NETLINK_F_BROADCAST_SEND_ERROR 0x4
#define NETLINK_F_RECV_NO_ENOBUFS 0x8

#define NETLINK_CONGESTED 0         // bit of state

// Bytes of a group bitmap of x bits.
#define NLGRPSZ(x) (ALIGN((x), sizeof(unsigned long) * 8) / 8)
#define NLGRPLONGS(x) (NLGRPSZ(x) / sizeof(unsigned long))

struct netlink_sock {
    struct sock sk;                 // first: the generic socket
    u32 portid;
    u32 dst_portid;
    u32 dst_group;
    u32 flags;
    u32 subscriptions;
    u32 ngroups;
    unsigned long *groups;
    unsigned long state;
    wait_queue_head_t wait;         // senders waiting for receive space
    bool cb_running;
    struct netlink_callback cb;
    struct mutex *cb_mutex;         // guards cb
    struct mutex cb_def_mutex;
    void (*netlink_rcv)(struct sk_buff *skb);
    void (*netlink_bind)(int group);
    struct module *module;
    struct mutex pg_vec_lock;       // ring set-up, mapping and ring sends
    struct netlink_ring rx_ring;
    struct netlink_ring tx_ring;
    atomic_t mapped;
};

static inline struct netlink_sock *nlk_sk(struct sock *sk)
{
    return container_of(sk, struct netlink_sock, sk);
}

struct nl_portid_hash {
    struct hlist_head *table;
    unsigned long rehash_time;
    unsigned int mask;
    unsigned int shift;
    unsigned int entries;
    unsigned int max_shift;
    u32 rnd;
};

struct listeners {
    struct callback_head rcu;
    unsigned long masks[];
};

struct netlink_table {
    struct nl_portid_hash hash;
    struct hlist_head mc_list;
    struct listeners *listeners;    // read under RCU
    unsigned int flags;
    unsigned int groups;
    struct mutex *cb_mutex;
    struct module *module;
    void (*bind)(int group);
    bool (*compare)(struct net *net, struct sock *sk);
    int registered;
};

extern "C" {
extern struct netlink_table *nl_table;
extern rwlock_t nl_table_lock;
extern const struct proto_ops netlink_ops;
extern struct proto netlink_proto;
}

// The sockets of a port-id bucket are linked by sk_node (holding a
// reference), the members of a protocol's groups by sk_bind_node.

extern "C" {
// Writers of the table wait until no lock-free reader is inside.
void netlink_table_grab();
void netlink_table_ungrab();
void netlink_lock_table();                  // lock-free reader
void netlink_unlock_table();

struct sock *netlink_lookup(struct net *net, int protocol, u32 portid);
int netlink_autobind(struct socket *sock);
bool netlink_allowed(const struct sock *sk, unsigned int flag);
void netlink_overrun(struct sock *sk);
void netlink_rcv_wake(struct sock *sk);
void netlink_skb_set_owner_r(struct sk_buff *skb, struct sock *sk);
void netlink_skb_destructor(struct sk_buff *skb);
int __netlink_sendskb(struct sock *sk, struct sk_buff *skb);
// As __netlink_sendskb, into a frame reserved for skb (null: none).
int netlink_sendskb_frame(struct sock *sk, struct sk_buff *skb, struct nl_mmap_hdr *frame);
extern struct list_head netlink_tap_all;       // RCU; written under netlink_tap_lock
extern spinlock_t netlink_tap_lock;
void netlink_deliver_tap(struct sk_buff *skb);
int netlink_dump(struct sock *sk);
int netlink_dump_resume(struct sock *sk);
void netlink_end_dump(struct netlink_sock *nlk);

// Rings.
bool netlink_rx_is_mmaped(const struct sock *sk);
bool netlink_tx_is_mmaped(const struct sock *sk);
int netlink_set_ring(struct sock *sk, const struct nl_mmap_req *req, bool closing, bool tx);
// Tests only: called by netlink_set_ring once it holds pg_vec_lock and
// found nothing mapped, before it takes the queue's lock to swap the ring.
extern void (*netlink_set_ring_locked_hook)(struct sock *sk, bool tx);
// Holds the head frame of sk's receive ring for a message of up to size
// bytes still to be built, so that no other delivery takes it; the ring
// stays as it is until the frame is delivered or given back. 0 with *frame
// null when there is no ring or the message would not fit a frame;
// -ENOBUFS (sk overrun) when the ring is full.
int netlink_ring_reserve(struct sock *sk, unsigned int size, struct nl_mmap_hdr **frame);
// Gives a reserved frame back as an empty message; null: nothing.
void netlink_ring_unreserve(struct sock *sk, struct nl_mmap_hdr *frame);
// Copies an ordinary buffer for a socket with a receive ring into frame
// (reserved) or else the head frame, or queues it announced by a COPY
// frame; false: the ring is full.
bool netlink_ring_deliver(struct sock *sk, struct sk_buff *skb, struct nl_mmap_hdr *frame);
bool netlink_dump_space(struct sock *sk);
int netlink_mmap_sendmsg(struct sock *sk, struct msghdr *msg, u32 dst_portid, u32 dst_group,
                         struct scm_cookie *siocb);
void netlink_ring_release(struct sock *sk);
}
