#pragma once
// Packet sockets: what the socket, ring, fanout and path files share.
#include <tovra/atomic.h>
#include <tovra/byteorder.h>
#include <tovra/dst.h>
#include <tovra/ferrowan.h>
#include <tovra/mutex.h>
#include <tovra/netdevice.h>
#include <tovra/percpu.h>
#include <tovra/skbuff.h>
#include <tovra/sock.h>
#include <tovra/spinlock.h>
#include <tovra/timer.h>
#include <uapi/tovra/if_packet.h>

struct pgv {
    char *buffer;
};

// V3 receive state; changed under the receive queue's lock.
struct tpacket_kbdq_core {
    struct pgv *pkbdq;
    unsigned int feature_req_word;
    unsigned int hdrlen;
    unsigned char reset_pending_on_curr_blk;    // frozen: the process owns the next block
    unsigned char delete_blk_timer;
    unsigned short kactive_blk_num;
    unsigned int blk_sizeof_priv;           // as asked: a block may hold more than 64 KiB of it
    unsigned short last_kactive_blk_num;
    char *pkblk_start;
    char *pkblk_end;
    int kblk_size;
    unsigned int knum_blocks;
    u64 knxt_seq_num;
    char *prev;
    char *nxt_offset;
    struct sk_buff *skb;
    atomic_t blk_fill_in_prog;
    unsigned short retire_blk_tov;
    unsigned short version;
    unsigned long tov_in_jiffies;
    struct timer_list retire_blk_timer;
};

struct packet_ring_buffer {
    struct pgv *pg_vec;
    unsigned int head;
    unsigned int frames_per_block;
    unsigned int frame_size;
    unsigned int frame_max;
    unsigned int pg_vec_order;
    unsigned int pg_vec_pages;
    unsigned int pg_vec_len;
    unsigned int __percpu *pending_refcnt;
    struct tpacket_kbdq_core prb_bdqc;
};

struct packet_mclist {
    struct packet_mclist *next;
    int ifindex;
    int count;
    unsigned short type;
    unsigned short alen;
    unsigned char addr[32];
};

struct packet_mreq_max {
    int mr_ifindex;
    unsigned short mr_type;
    unsigned short mr_alen;
    unsigned char mr_address[32];
};
static_assert(sizeof(struct packet_mreq_max) == 40);

#define PACKET_FANOUT_MAX 256

struct packet_fanout {
    struct net *net;
    unsigned int num_members;
    u16 id;
    u8 type;
    u8 flags;
    atomic_t rr_cur;
    struct list_head list;                  // in fanout_list, under fanout_mutex
    struct sock *arr[PACKET_FANOUT_MAX];
    int next[PACKET_FANOUT_MAX];            // rollover hints per start index
    spinlock_t lock;                        // guards arr and num_members
    atomic_t sk_ref;
    bool hooked;                            // prot_hook is listed; under fanout_mutex
    struct packet_type prot_hook;
};

struct packet_sock {
    struct sock sk;                         // first: the generic sock
    struct packet_fanout *fanout;
    union tpacket_stats_u stats;            // under the receive queue's lock
    struct packet_ring_buffer rx_ring;
    struct packet_ring_buffer tx_ring;
    int copy_thresh;
    spinlock_t bind_lock;                   // binding and hook registration
    struct mutex pg_vec_lock;               // the rings
    // Whole bytes, not bit-fields: an option's write to a neighbour in one
    // word would rewrite running, which only bind_lock's holder changes.
    u8 running;                             // under bind_lock
    u8 auxdata;
    u8 origdev;
    u8 has_vnet_hdr;                        // under the socket's lock
    int ifindex;                            // 0 all devices, -1 after the device went away
    __be16 num;                             // bound protocol; 0 receives nothing
    struct packet_mclist *mclist;
    atomic_t mapped;
    enum tpacket_versions tp_version;
    unsigned int tp_hdrlen;
    unsigned int tp_reserve;
    u8 tp_loss;                             // these two under the socket's lock
    u8 tp_tx_has_off;
    unsigned int tp_tstamp;
    struct net_device __rcu *cached_dev;
    int (*xmit)(struct sk_buff *skb);
    struct packet_type prot_hook;
};

static inline struct packet_sock *pkt_sk(struct sock *sk)
{
    return (struct packet_sock *)sk;
}

// The bound protocol, for those who read it without the socket's lock: a
// ring change holds num at 0 meanwhile (so that no device event hooks the
// socket), the hook's protocol stays.
static inline __be16 packet_bound_proto(const struct packet_sock *po)
{
    return READ_ONCE(po->prot_hook.type);
}

// The control block of a queued packet.
struct packet_skb_cb {
    unsigned int origlen;
    union {
        struct sockaddr_pkt pkt;
        struct sockaddr_ll ll;
    } sa;
};
#define PACKET_SKB_CB(skb) ((struct packet_skb_cb *)((skb)->cb))

#define GET_PBDQC_FROM_RB(x) ((struct tpacket_kbdq_core *)(&(x)->prb_bdqc))

namespace packet_detail {
// Tests only: called in packet_rcv once the packet is on the receive queue
// and the queue's lock is dropped, before the reader is told.
extern void (*queued_hook)(struct sock *sk);
}

extern "C" {
extern struct mutex fanout_mutex;
// The receive dispatch and the transmit core, reached weakly until they are
// part of every build: a null address means not there.
void dev_add_pack(struct packet_type *pt) __attribute__((weak));
void __dev_remove_pack(struct packet_type *pt) __attribute__((weak));
void dev_remove_pack(struct packet_type *pt) __attribute__((weak));
int dev_queue_xmit(struct sk_buff *skb) __attribute__((weak));

// Hooks and helpers the files share.
int packet_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt,
               struct net_device *orig_dev);
int packet_rcv_spkt(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt,
                    struct net_device *orig_dev);
int tpacket_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt,
                struct net_device *orig_dev);
int packet_rcv_fanout(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt,
                      struct net_device *orig_dev);
int packet_recvmsg(struct kiocb *iocb, struct socket *sock, struct msghdr *msg, size_t len,
                   int flags);
int packet_sendmsg(struct kiocb *iocb, struct socket *sock, struct msghdr *msg, size_t len);
int packet_sendmsg_spkt(struct kiocb *iocb, struct socket *sock, struct msghdr *msg, size_t len);
int packet_direct_xmit(struct sk_buff *skb);
// The normal transmit path (the device's queueing discipline).
int packet_queue_xmit(struct sk_buff *skb);
u16 __packet_pick_tx_queue(struct net_device *dev, struct sk_buff *skb);
void packet_pick_tx_queue(struct net_device *dev, struct sk_buff *skb);
int packet_snd(struct socket *sock, struct msghdr *msg, size_t len);
// tpacket_snd found the ring gone: the send goes the ordinary way.
constexpr int TPACKET_SND_NO_RING = -0x7fffffff - 1;
int tpacket_snd(struct packet_sock *po, struct msghdr *msg);

int packet_set_ring(struct sock *sk, union tpacket_req_u *req_u, int closing, int tx_ring);
int packet_mmap(struct file *file, struct socket *sock, struct vm_area_struct *vma);
unsigned int packet_poll(struct file *file, struct socket *sock, struct poll_table_struct *wait);
bool packet_rcv_has_room(struct packet_sock *po, struct sk_buff *skb);
unsigned int packet_read_pending(const struct packet_ring_buffer *rb);

int fanout_add(struct sock *sk, u16 id, u16 type_flags);
void fanout_release(struct sock *sk);
void __fanout_link(struct sock *sk, struct packet_sock *po);
void __fanout_unlink(struct sock *sk, struct packet_sock *po);
bool match_fanout_group(struct packet_type *ptype, struct sock *sk);
// Unhooks the groups hooked to a device being unregistered; under the
// routing-netlink lock, may sleep.
void fanout_dev_unregister(struct net_device *dev);

void register_prot_hook(struct sock *sk);
void __unregister_prot_hook(struct sock *sk, bool sync);

// The device a send goes to, with a reference: from the address or the
// binding. -EINVAL for a short address, -ENXIO without a device, -ENETDOWN
// when it is down.
struct net_device *packet_send_dev(struct packet_sock *po, struct msghdr *msg, __be16 *proto,
                                   unsigned char **addr, int *err);
// Where the frame of a received packet starts (SOCK_RAW: link-layer
// header; SOCK_DGRAM: network header).
void packet_adjust_start(struct sock *sk, struct sk_buff *skb, struct net_device *dev);
// Sets the transport header from flow dissection when nobody set it, else
// at offset_hint.
void packet_probe_transport_header(struct sk_buff *skb, int offset_hint);
unsigned int packet_run_filter(const struct sk_buff *skb, const struct sock *sk,
                               unsigned int res);
// The source address of a received packet, as the receive call reports it.
void packet_fill_ll(struct packet_sock *po, struct sockaddr_ll *sll, struct sk_buff *skb,
                    struct net_device *dev, struct net_device *orig_dev);
}
