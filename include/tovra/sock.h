#pragma once
// The generic protocol object behind a socket (struct sock), its owner lock
// and memory accounting, and the transport protocol descriptor (struct proto).
#include <tovra/types.h>
#include <tovra/atomic.h>
#include <tovra/errno.h>
#include <tovra/sched.h>
#include <tovra/bottom_half.h>
#include <tovra/list.h>
#include <tovra/list_nulls.h>
#include <tovra/spinlock.h>
#include <tovra/wait.h>
#include <tovra/timer.h>
#include <tovra/mm_types.h>
#include <tovra/uidgid.h>
#include <tovra/user_ptr.h>
#include <tovra/skbuff.h>
#include <tovra/net.h>
#include <tovra/socket.h>
#include <tovra/security.h>
#include <tovra/poll.h>
#include <tovra/dst.h>
#include <tovra/bug.h>
#include <tovra/printk.h>

struct net;
struct pid;
struct cred;
struct proto;
struct dst_entry;
struct sk_filter;
struct xfrm_policy;
struct cg_proto;
struct kmem_cache;
struct percpu_counter;
struct request_sock_ops;
struct timewait_sock_ops;
struct inet_hashinfo;
struct udp_table;
struct raw_hashinfo;
struct user_namespace;

// The part shared with the lighter TIME-WAIT and request socks.
struct sock_common {
    union {
        u64 skc_addrpair;
        struct {
            __be32 skc_daddr;
            __be32 skc_rcv_saddr;
        };
    };
    union {
        unsigned int skc_hash;
        u16 skc_u16hashes[2];
    };
    union {
        u32 skc_portpair;
        struct {
            __be16 skc_dport;
            u16 skc_num;
        };
    };
    unsigned short skc_family;
    volatile unsigned char skc_state;
    unsigned char skc_reuse : 4;
    unsigned char skc_reuseport : 4;
    int skc_bound_dev_if;
    union {
        struct hlist_node skc_bind_node;
        struct hlist_nulls_node skc_portaddr_node;
    };
    struct proto *skc_prot;
    struct net *skc_net;
    u8 skc_v6_daddr[16];
    u8 skc_v6_rcv_saddr[16];
    // Cloning copies everything except [skc_dontcopy_begin, skc_dontcopy_end).
    int skc_dontcopy_begin[0];
    union {
        struct hlist_node skc_node;
        struct hlist_nulls_node skc_nulls_node;
    };
    int skc_tx_queue_mapping;
    atomic_t skc_refcnt;
    int skc_dontcopy_end[0];
};

// The owner lock: slock guards owned; a task owns the sock across a long
// operation while softirq receive queues packets on the backlog.
typedef struct {
    spinlock_t slock;
    int owned;
    wait_queue_head_t wq;
} socket_lock_t;

struct sock {
    struct sock_common __sk_common;
#define sk_node             __sk_common.skc_node
#define sk_nulls_node       __sk_common.skc_nulls_node
#define sk_refcnt           __sk_common.skc_refcnt
#define sk_tx_queue_mapping __sk_common.skc_tx_queue_mapping
#define sk_dontcopy_begin   __sk_common.skc_dontcopy_begin
#define sk_dontcopy_end     __sk_common.skc_dontcopy_end
#define sk_hash             __sk_common.skc_hash
#define sk_family           __sk_common.skc_family
#define sk_state            __sk_common.skc_state
#define sk_reuse            __sk_common.skc_reuse
#define sk_reuseport        __sk_common.skc_reuseport
#define sk_bound_dev_if     __sk_common.skc_bound_dev_if
#define sk_bind_node        __sk_common.skc_bind_node
#define sk_prot             __sk_common.skc_prot
#define sk_net              __sk_common.skc_net
    socket_lock_t sk_lock;
    struct sk_buff_head sk_receive_queue;
    // rmem_alloc: receive memory charged to the sock; len/head/tail: packets
    // that arrived while a task owned the sock (drained by release_sock).
    struct {
        atomic_t rmem_alloc;
        int len;
        struct sk_buff *head;
        struct sk_buff *tail;
    } sk_backlog;
#define sk_rmem_alloc sk_backlog.rmem_alloc
    int sk_forward_alloc;
    u32 sk_rxhash;
    unsigned int sk_napi_id;
    unsigned int sk_ll_usec;
    atomic_t sk_drops;
    int sk_rcvbuf;
    struct sk_filter *sk_filter;
    struct socket_wq *sk_wq;            // RCU; null when orphaned
    struct xfrm_policy *sk_policy[2];
    unsigned long sk_flags;             // enum sock_flags bits
    struct dst_entry *sk_rx_dst;
    struct dst_entry *sk_dst_cache;     // RCU; replaced by exchange, never in place
    spinlock_t sk_dst_lock;
    atomic_t sk_wmem_alloc;             // transmit bytes, plus 1 for the object itself
    atomic_t sk_omem_alloc;             // option memory
    int sk_sndbuf;
    struct sk_buff_head sk_write_queue;
    unsigned int sk_shutdown : 2,       // RCV_SHUTDOWN, SEND_SHUTDOWN
                 sk_no_check : 2,
                 sk_userlocks : 4,      // SOCK_*_LOCK
                 sk_protocol : 8,
                 sk_type : 16;
    int sk_wmem_queued;
    gfp_t sk_allocation;
    u32 sk_pacing_rate;
    u32 sk_max_pacing_rate;
    u64 sk_route_caps;
    u64 sk_route_nocaps;
    int sk_gso_type;
    unsigned int sk_gso_max_size;
    u16 sk_gso_max_segs;
    int sk_rcvlowat;
    unsigned long sk_lingertime;
    struct sk_buff_head sk_error_queue;
    struct proto *sk_prot_creator;      // whose cache the object came from
    rwlock_t sk_callback_lock;          // sk_socket, sk_wq and the callbacks against orphaning
    int sk_err;
    int sk_err_soft;
    unsigned short sk_ack_backlog;
    unsigned short sk_max_ack_backlog;
    u32 sk_priority;
    u32 sk_cgrp_prioidx;
    struct pid *sk_peer_pid;
    const struct cred *sk_peer_cred;
    spinlock_t sk_peer_lock;            // the two above against a reader taking references
    long sk_rcvtimeo;
    long sk_sndtimeo;
    void *sk_protinfo;
    struct timer_list sk_timer;
    ktime_t sk_stamp;
    struct socket *sk_socket;
    void *sk_user_data;
    struct page_frag sk_frag;
    struct sk_buff *sk_send_head;
    s32 sk_peek_off;                    // -1: off
    int sk_write_pending;
    void *sk_security;
    u32 sk_mark;
    u32 sk_classid;
    struct cg_proto *sk_cgrp;
    void (*sk_state_change)(struct sock *sk);
    void (*sk_data_ready)(struct sock *sk, int bytes);
    void (*sk_write_space)(struct sock *sk);
    void (*sk_error_report)(struct sock *sk);
    int (*sk_backlog_rcv)(struct sock *sk, struct sk_buff *skb);
    void (*sk_destruct)(struct sock *sk);
};

// sk_shutdown bits.
#define RCV_SHUTDOWN    1
#define SEND_SHUTDOWN   2
#define SHUTDOWN_MASK   3

// sk_userlocks bits.
#define SOCK_SNDBUF_LOCK    1
#define SOCK_RCVBUF_LOCK    2
#define SOCK_BINDADDR_LOCK  4
#define SOCK_BINDPORT_LOCK  8

enum sock_flags {
    SOCK_DEAD,
    SOCK_DONE,
    SOCK_URGINLINE,
    SOCK_KEEPOPEN,
    SOCK_LINGER,
    SOCK_DESTROY,
    SOCK_BROADCAST,
    SOCK_TIMESTAMP,
    SOCK_ZAPPED,
    SOCK_USE_WRITE_QUEUE,
    SOCK_DBG,
    SOCK_RCVTSTAMP,
    SOCK_RCVTSTAMPNS,
    SOCK_LOCALROUTE,
    SOCK_QUEUE_SHRUNK,
    SOCK_MEMALLOC,
    SOCK_TIMESTAMPING_TX_HARDWARE,
    SOCK_TIMESTAMPING_TX_SOFTWARE,
    SOCK_TIMESTAMPING_RX_HARDWARE,
    SOCK_TIMESTAMPING_RX_SOFTWARE,
    SOCK_TIMESTAMPING_SOFTWARE,
    SOCK_TIMESTAMPING_RAW_HARDWARE,
    SOCK_TIMESTAMPING_SYS_HARDWARE,
    SOCK_FASYNC,
    SOCK_RXQ_OVFL,
    SOCK_ZEROCOPY,
    SOCK_WIFI_STATUS,
    SOCK_NOFCS,
    SOCK_FILTER_LOCKED,
    SOCK_SELECT_ERR_QUEUE,
};
static_assert(SOCK_SELECT_ERR_QUEUE == 29);

// Connection states read by the generic code (the TCP numbering).
enum {
    TCP_ESTABLISHED = 1,
    TCP_SYN_SENT,
    TCP_SYN_RECV,
    TCP_FIN_WAIT1,
    TCP_FIN_WAIT2,
    TCP_TIME_WAIT,
    TCP_CLOSE,
    TCP_CLOSE_WAIT,
    TCP_LAST_ACK,
    TCP_LISTEN,
    TCP_CLOSING,
};

#define SK_MEM_QUANTUM          4096
#define SK_MEM_QUANTUM_SHIFT    12
#define SK_MEM_SEND             0
#define SK_MEM_RECV             1
#define SOCK_MIN_SNDBUF         4480    // twice a 2048-byte buffer with its 192-byte header
#define SOCK_MIN_RCVBUF         2240
#define PROT_SOCK               1024    // ports below need the privilege to bind
#define SK_CAN_REUSE            1       // skc_reuse: the address may be shared
#define SK_FORCE_REUSE          2       // skc_reuse: bind even to a taken port
#define PROTO_INUSE_NR          64

struct proto {
    void (*close)(struct sock *sk, long timeout);
    int (*connect)(struct sock *sk, struct sockaddr *uaddr, int addr_len);
    int (*disconnect)(struct sock *sk, int flags);
    struct sock *(*accept)(struct sock *sk, int flags, int *err);
    int (*ioctl)(struct sock *sk, int cmd, unsigned long arg);
    int (*init)(struct sock *sk);
    void (*destroy)(struct sock *sk);
    void (*shutdown)(struct sock *sk, int how);
    int (*setsockopt)(struct sock *sk, int level, int optname, user_ptr<char> optval,
                      unsigned int optlen);
    int (*getsockopt)(struct sock *sk, int level, int optname, user_ptr<char> optval,
                      user_ptr<int> option);
    int (*sendmsg)(struct kiocb *iocb, struct sock *sk, struct msghdr *msg, size_t len);
    int (*recvmsg)(struct kiocb *iocb, struct sock *sk, struct msghdr *msg, size_t len,
                   int noblock, int flags, int *addr_len);
    int (*sendpage)(struct sock *sk, struct page *page, int offset, size_t size, int flags);
    int (*bind)(struct sock *sk, struct sockaddr *uaddr, int addr_len);
    int (*backlog_rcv)(struct sock *sk, struct sk_buff *skb);
    void (*release_cb)(struct sock *sk);
    void (*mtu_reduced)(struct sock *sk);
    void (*hash)(struct sock *sk);
    void (*unhash)(struct sock *sk);
    void (*rehash)(struct sock *sk);
    int (*get_port)(struct sock *sk, unsigned short snum);
    void (*clear_sk)(struct sock *sk, int size);
    unsigned int inuse_idx;
    bool (*stream_memory_free)(const struct sock *sk);
    void (*enter_memory_pressure)(struct sock *sk);
    atomic_long_t *memory_allocated;        // pages; null: no accounting
    struct percpu_counter *sockets_allocated;
    int *memory_pressure;
    long *sysctl_mem;                       // low, pressure, high (pages)
    int *sysctl_wmem;                       // min, default, max (bytes)
    int *sysctl_rmem;
    int max_header;
    bool no_autobind;
    struct kmem_cache *slab;
    unsigned int obj_size;
    int slab_flags;
    struct percpu_counter *orphan_count;
    struct request_sock_ops *rsk_prot;
    struct timewait_sock_ops *twsk_prot;
    union {
        struct inet_hashinfo *hashinfo;
        struct udp_table *udp_table;
        struct raw_hashinfo *raw_hash;
    } h;
    struct module *owner;
    char name[32];
    struct list_head node;                  // in proto_list
};

// Per-CPU use counters of one namespace, one slot per protocol.
struct prot_inuse {
    int val[PROTO_INUSE_NR];
};

extern "C" {
extern int sysctl_optmem_max;
extern u32 sysctl_wmem_max;
extern u32 sysctl_rmem_max;
extern u32 sysctl_wmem_default;
extern u32 sysctl_rmem_default;

int proto_register(struct proto *prot, int alloc_slab);
void proto_unregister(struct proto *prot);

// A zeroed sock holding a reference on net, or null.
struct sock *sk_alloc(struct net *net, int family, gfp_t priority, struct proto *prot);
void sock_init_data(struct socket *sock, struct sock *sk);
// Returned with sk_lock.slock held, or null.
struct sock *sk_clone_lock(const struct sock *sk, gfp_t priority);
void sk_free(struct sock *sk);
// Frees the object; called when the last unit of sk_wmem_alloc goes.
void __sk_free(struct sock *sk);
void sk_release_kernel(struct sock *sk);
void sk_common_release(struct sock *sk);
void sk_prot_clear_portaddr_nulls(struct sock *sk, int size);

void sock_prot_inuse_add(struct net *net, struct proto *prot, int val);
int sock_prot_inuse_get(struct net *net, struct proto *prot);
unsigned long sock_i_ino(struct sock *sk);
kuid_t sock_i_uid(struct sock *sk);
bool sk_capable(const struct sock *sk, int cap);
bool sk_net_capable(const struct sock *sk, int cap);
bool sk_ns_capable(const struct sock *sk, struct user_namespace *user_ns, int cap);
void sk_set_memalloc(struct sock *sk);
void sk_clear_memalloc(struct sock *sk);
void sk_reset_timer(struct sock *sk, struct timer_list *timer, unsigned long expires);
void sk_stop_timer(struct sock *sk, struct timer_list *timer);
void sk_send_sigurg(struct sock *sk);

// The owner lock. May sleep.
void lock_sock_nested(struct sock *sk, int subclass);
void release_sock(struct sock *sk);
// false: only slock is held (bottom halves off), undo with unlock_sock_fast.
bool lock_sock_fast(struct sock *sk);
int __sk_backlog_rcv(struct sock *sk, struct sk_buff *skb);
int sk_receive_skb(struct sock *sk, struct sk_buff *skb, const int nested);
int sock_queue_rcv_skb(struct sock *sk, struct sk_buff *skb);
int sk_wait_data(struct sock *sk, long *timeo);

void sock_rfree(struct sk_buff *skb);
void sock_wfree(struct sk_buff *skb);
void sock_edemux(struct sk_buff *skb);
void skb_orphan_partial(struct sk_buff *skb);
struct sk_buff *sock_wmalloc(struct sock *sk, unsigned long size, int force, gfp_t priority);
struct sk_buff *sock_alloc_send_pskb(struct sock *sk, unsigned long header_len,
                                     unsigned long data_len, int noblock, int *errcode,
                                     int max_page_order);
struct sk_buff *sock_alloc_send_skb(struct sock *sk, unsigned long size, int noblock, int *errcode);
void *sock_kmalloc(struct sock *sk, int size, gfp_t priority);
void sock_kfree_s(struct sock *sk, void *mem, int size);
int __sk_mem_schedule(struct sock *sk, int size, int kind);
void __sk_mem_reclaim(struct sock *sk);
bool skb_page_frag_refill(unsigned int sz, struct page_frag *pfrag, gfp_t prio);
bool sk_page_frag_refill(struct sock *sk, struct page_frag *pfrag);

// Socket-level options.
int sock_setsockopt(struct socket *sock, int level, int op, user_ptr<char> optval,
                    unsigned int optlen);
int sock_getsockopt(struct socket *sock, int level, int op, user_ptr<char> optval,
                    user_ptr<int> optlen);
void sock_enable_timestamp(struct sock *sk, int flag);
int sock_get_timestamp(struct sock *sk, user_ptr<struct timeval> userstamp);
int sock_get_timestampns(struct sock *sk, user_ptr<struct timespec> userstamp);
void __sock_recv_timestamp(struct msghdr *msg, struct sock *sk, struct sk_buff *skb);
// The receive time stamps the sock asked for, or only sk_stamp.
void sock_recv_timestamp(struct msghdr *msg, struct sock *sk, struct sk_buff *skb);
void __sock_recv_wifi_status(struct msghdr *msg, struct sock *sk, struct sk_buff *skb);
void __sock_recv_ts_and_drops(struct msghdr *msg, struct sock *sk, struct sk_buff *skb);
void sock_tx_timestamp(struct sock *sk, u8 *tx_flags);
int sock_recv_errqueue(struct sock *sk, struct msghdr *msg, int len, int level, int type);

int sock_common_getsockopt(struct socket *sock, int level, int optname, user_ptr<char> optval,
                           user_ptr<int> optlen);
int sock_common_setsockopt(struct socket *sock, int level, int optname, user_ptr<char> optval,
                           unsigned int optlen);
int sock_common_recvmsg(struct kiocb *iocb, struct socket *sock, struct msghdr *msg,
                        size_t size, int flags);

// Stream waits; called with the sock owned.
int sk_stream_wait_connect(struct sock *sk, long *timeo_p);
int sk_stream_wait_memory(struct sock *sk, long *timeo_p);
void sk_stream_wait_close(struct sock *sk, long timeo_p);
void sk_stream_write_space(struct sock *sk);
int sk_stream_error(struct sock *sk, int flags, int err);
void sk_stream_kill_queues(struct sock *sk);

// A stream sock has free memory while its queued bytes stay under the send
// buffer and the protocol agrees; it is writable when, besides, at least a
// third of the buffer is free.
static inline bool sk_stream_memory_free(const struct sock *sk)
{
    if (sk->sk_wmem_queued >= sk->sk_sndbuf)
        return false;
    return sk->sk_prot->stream_memory_free ? sk->sk_prot->stream_memory_free(sk) : true;
}

static inline int sk_stream_min_wspace(const struct sock *sk)
{
    return sk->sk_wmem_queued >> 1;
}

static inline int sk_stream_wspace(const struct sock *sk)
{
    return sk->sk_sndbuf - sk->sk_wmem_queued;
}

static inline bool sk_stream_is_writeable(const struct sock *sk)
{
    return sk_stream_wspace(sk) >= sk_stream_min_wspace(sk) && sk_stream_memory_free(sk);
}

// Out of memory: the send buffer shrinks to half what is queued (never
// below the minimum) unless the user fixed its size.
static inline void sk_stream_moderate_sndbuf(struct sock *sk)
{
    if (!(sk->sk_userlocks & SOCK_SNDBUF_LOCK)) {
        int sndbuf = sk->sk_sndbuf < (sk->sk_wmem_queued >> 1) ? sk->sk_sndbuf
                                                                : sk->sk_wmem_queued >> 1;
        sk->sk_sndbuf = sndbuf > SOCK_MIN_SNDBUF ? sndbuf : SOCK_MIN_SNDBUF;
    }
}

// Datagram receive helpers.
struct sk_buff *__skb_recv_datagram(struct sock *sk, unsigned int flags, int *peeked, int *off,
                                    int *err);
struct sk_buff *skb_recv_datagram(struct sock *sk, unsigned int flags, int noblock, int *err);
void skb_free_datagram(struct sock *sk, struct sk_buff *skb);
void skb_free_datagram_locked(struct sock *sk, struct sk_buff *skb);
int skb_kill_datagram(struct sock *sk, struct sk_buff *skb, unsigned int flags);
int skb_copy_datagram_iovec(const struct sk_buff *from, int offset, struct iovec *to, int size);
int skb_copy_datagram_const_iovec(const struct sk_buff *from, int offset,
                                  const struct iovec *to, int to_offset, int size);
int skb_copy_datagram_from_iovec(struct sk_buff *skb, int offset, const struct iovec *from,
                                 int from_offset, int len);
unsigned int datagram_poll(struct file *file, struct socket *sock, struct poll_table_struct *wait);
// The readiness every datagram-style poll shares: errors, shutdown and
// queued data.
unsigned int datagram_poll_mask(struct sock *sk);
int receiver_wake_function(wait_queue_t *wait, unsigned int mode, int sync, void *key);
int zerocopy_sg_from_iovec(struct sk_buff *skb, const struct iovec *frm, int offset, size_t count);
int skb_copy_and_csum_datagram(const struct sk_buff *skb, int offset, user_ptr<u8> to, int len,
                               __wsum *csump);
int skb_copy_and_csum_datagram_iovec(struct sk_buff *skb, int hlen, struct iovec *iov);
__sum16 __skb_checksum_complete_head(struct sk_buff *skb, int len);
__sum16 __skb_checksum_complete(struct sk_buff *skb);

void sock_def_readable(struct sock *sk, int len);
void sock_def_write_space(struct sock *sk);
void sock_def_error_report(struct sock *sk);
void sock_def_wakeup(struct sock *sk);
}

// ---- inline helpers ----

static inline struct net *sock_net(const struct sock *sk)
{
    return sk->sk_net;
}

static inline void sock_net_set(struct sock *sk, struct net *net)
{
    sk->sk_net = net;
}

static inline bool sock_flag(const struct sock *sk, enum sock_flags flag)
{
    return test_bit(flag, &sk->sk_flags);
}

// A debug line for a socket with SO_DEBUG on.
#define SOCK_DEBUG(sk, ...)                                 \
    do {                                                    \
        if ((sk) && sock_flag((sk), SOCK_DBG))              \
            printk(KERN_DEBUG __VA_ARGS__);                 \
    } while (0)

static inline void sock_set_flag(struct sock *sk, enum sock_flags flag)
{
    __set_bit(flag, &sk->sk_flags);
}

static inline void sock_reset_flag(struct sock *sk, enum sock_flags flag)
{
    __clear_bit(flag, &sk->sk_flags);
}

static inline void sock_valbool_flag(struct sock *sk, enum sock_flags bit, int valbool)
{
    if (valbool)
        sock_set_flag(sk, bit);
    else
        sock_reset_flag(sk, bit);
}

static inline void sock_hold(struct sock *sk)
{
    atomic_inc(&sk->sk_refcnt);
}

// For callers that know another reference remains.
static inline void __sock_put(struct sock *sk)
{
    atomic_dec(&sk->sk_refcnt);
}

static inline void sock_put(struct sock *sk)
{
    if (atomic_dec_and_test(&sk->sk_refcnt))
        sk_free(sk);
}

static inline void lock_sock(struct sock *sk)
{
    lock_sock_nested(sk, 0);
}

static inline void unlock_sock_fast(struct sock *sk, bool slow)
{
    if (slow) {
        release_sock(sk);
    } else {
        spin_unlock(&sk->sk_lock.slock);
        local_bh_enable();
    }
}

static inline bool sock_owned_by_user(const struct sock *sk)
{
    return sk->sk_lock.owned;
}

// Ends the ownership while the spinlock stays held (deferred work that
// runs as the softirq would).
static inline void sock_release_ownership(struct sock *sk)
{
    sk->sk_lock.owned = 0;
}

static inline bool sk_under_memory_pressure(const struct sock *sk)
{
    return sk->sk_prot->memory_pressure && *sk->sk_prot->memory_pressure;
}

// Atomic allocations of a socket that may dip into the reserves keep that
// right.
static inline gfp_t sk_gfp_atomic(const struct sock *sk, gfp_t gfp_mask)
{
    return gfp_mask | (sk->sk_allocation & __GFP_MEMALLOC);
}

static inline wait_queue_head_t *sk_sleep(struct sock *sk)
{
    return &sk->sk_wq->wait;
}

static inline bool sk_has_account(const struct sock *sk)
{
    return !!sk->sk_prot->memory_allocated;
}

static inline int sk_rmem_alloc_get(const struct sock *sk)
{
    return atomic_read(&sk->sk_rmem_alloc);
}

static inline int sk_wmem_alloc_get(const struct sock *sk)
{
    return atomic_read(&sk->sk_wmem_alloc) - 1;
}

static inline bool sock_writeable(const struct sock *sk)
{
    return atomic_read(&sk->sk_wmem_alloc) < (sk->sk_sndbuf >> 1);
}

static inline long sock_rcvtimeo(const struct sock *sk, bool noblock)
{
    return noblock ? 0 : sk->sk_rcvtimeo;
}

static inline long sock_sndtimeo(const struct sock *sk, bool noblock)
{
    return noblock ? 0 : sk->sk_sndtimeo;
}

static inline int sock_rcvlowat(const struct sock *sk, int waitall, int len)
{
    int v = waitall ? len : (sk->sk_rcvlowat < len ? sk->sk_rcvlowat : len);
    return v ? v : 1;
}

// -EINTR, or -ERESTARTSYS when the wait had no limit.
static inline int sock_intr_errno(long timeo)
{
    return timeo == MAX_SCHEDULE_TIMEOUT ? -ERESTARTSYS : -EINTR;
}

// Takes the pending error: 0 or its negation.
static inline int sock_error(struct sock *sk)
{
    if (__builtin_expect(!sk->sk_err, 1))
        return 0;
    int err = __atomic_exchange_n(&sk->sk_err, 0, __ATOMIC_SEQ_CST);
    return -err;
}

static inline void sk_wake_async(struct sock *sk, int how, int band)
{
    if (sock_flag(sk, SOCK_FASYNC))
        sock_wake_async(sk->sk_socket, how, band);
}

// Detaches the sock from its socket under sk_callback_lock.
static inline void sock_orphan(struct sock *sk)
{
    write_lock_bh(&sk->sk_callback_lock);
    sock_set_flag(sk, SOCK_DEAD);
    sk->sk_socket = nullptr;
    sk->sk_wq = nullptr;
    write_unlock_bh(&sk->sk_callback_lock);
}

static inline void sock_graft(struct sock *sk, struct socket *parent)
{
    write_lock_bh(&sk->sk_callback_lock);
    sk->sk_wq = parent->wq;
    parent->sk = sk;
    sk->sk_socket = parent;
    security_sock_graft(sk, parent);
    write_unlock_bh(&sk->sk_callback_lock);
}

static inline void sock_recv_ts_and_drops(struct msghdr *msg, struct sock *sk, struct sk_buff *skb)
{
    constexpr unsigned long flags = (1UL << SOCK_RCVTSTAMP) | (1UL << SOCK_TIMESTAMPING_RX_SOFTWARE) |
                                    (1UL << SOCK_TIMESTAMPING_SOFTWARE) |
                                    (1UL << SOCK_TIMESTAMPING_RAW_HARDWARE) |
                                    (1UL << SOCK_TIMESTAMPING_SYS_HARDWARE) |
                                    (1UL << SOCK_RXQ_OVFL) | (1UL << SOCK_WIFI_STATUS);
    if (sk->sk_flags & flags)
        __sock_recv_ts_and_drops(msg, sk, skb);
    else
        sk->sk_stamp = skb->tstamp;
}

// Whether anyone sleeps on the socket's wait queue; the barrier pairs with
// the one in the sleeper's prepare_to_wait.
static inline bool wq_has_sleeper(struct socket_wq *wq)
{
    smp_mb();
    return wq && waitqueue_active(&wq->wait);
}

// Sleeps with the owner lock released until condition holds or *timeo runs
// out; the condition is evaluated again with the lock held.
#define sk_wait_event(__sk, __timeo, __condition)                                           \
    ({                                                                                      \
        int __rc;                                                                           \
        release_sock(__sk);                                                                 \
        __rc = __condition;                                                                 \
        if (!__rc)                                                                          \
            *(__timeo) = schedule_timeout(*(__timeo));                                      \
        lock_sock(__sk);                                                                    \
        __rc = __condition;                                                                 \
        __rc;                                                                               \
    })

// Bytes worth of whole quanta covering amt.
static inline int sk_mem_pages(int amt)
{
    return (amt + SK_MEM_QUANTUM - 1) >> SK_MEM_QUANTUM_SHIFT;
}

static inline bool sk_wmem_schedule(struct sock *sk, int size)
{
    if (!sk_has_account(sk))
        return true;
    return size <= sk->sk_forward_alloc || __sk_mem_schedule(sk, size, SK_MEM_SEND);
}

static inline bool sk_rmem_schedule(struct sock *sk, struct sk_buff *skb, int size)
{
    if (!sk_has_account(sk))
        return true;
    return size <= sk->sk_forward_alloc || __sk_mem_schedule(sk, size, SK_MEM_RECV) ||
           skb_pfmemalloc(skb);
}

static inline void sk_mem_reclaim(struct sock *sk)
{
    if (!sk_has_account(sk))
        return;
    if (sk->sk_forward_alloc >= SK_MEM_QUANTUM)
        __sk_mem_reclaim(sk);
}

// Keeps a quantum back so that the next packet does not touch the shared counter.
static inline void sk_mem_reclaim_partial(struct sock *sk)
{
    if (!sk_has_account(sk))
        return;
    if (sk->sk_forward_alloc > SK_MEM_QUANTUM)
        __sk_mem_reclaim(sk);
}

static inline void sk_mem_charge(struct sock *sk, int size)
{
    if (!sk_has_account(sk))
        return;
    sk->sk_forward_alloc -= size;
}

static inline void sk_mem_uncharge(struct sock *sk, int size)
{
    if (!sk_has_account(sk))
        return;
    sk->sk_forward_alloc += size;
}

// The buffer's memory counts against sk's receive budget until it is freed.
static inline void skb_set_owner_r(struct sk_buff *skb, struct sock *sk)
{
    skb_orphan(skb);
    skb->sk = sk;
    skb->destructor = sock_rfree;
    atomic_add((int)skb->truesize, &sk->sk_rmem_alloc);
    sk_mem_charge(sk, (int)skb->truesize);
}

// The buffer holds sk (through sk_wmem_alloc) until it is freed.
static inline void skb_set_owner_w(struct sk_buff *skb, struct sock *sk)
{
    skb_orphan(skb);
    skb->sk = sk;
    skb->destructor = sock_wfree;
    atomic_add((int)skb->truesize, &sk->sk_wmem_alloc);
}

extern "C" {
// Socks that serve memory reclaim (sk_set_memalloc) exist.
extern atomic_t memalloc_socks;
// Users of receive timestamps; packets are stamped while there are any.
void net_enable_timestamp(void);
void net_disable_timestamp(void);
}

// ---- protocol lookup tables (skc_node and skc_bind_node) ----

static inline struct sock *__sk_head(const struct hlist_head *head)
{
    return hlist_entry(head->first, struct sock, sk_node);
}

static inline struct sock *sk_head(const struct hlist_head *head)
{
    return hlist_empty(head) ? nullptr : __sk_head(head);
}

static inline struct sock *sk_next(const struct sock *sk)
{
    return sk->sk_node.next ? hlist_entry(sk->sk_node.next, struct sock, sk_node) : nullptr;
}

static inline bool sk_unhashed(const struct sock *sk)
{
    return hlist_unhashed(&sk->sk_node);
}

static inline bool sk_hashed(const struct sock *sk)
{
    return !sk_unhashed(sk);
}

static inline void sk_node_init(struct hlist_node *node)
{
    node->pprev = nullptr;
}

// The table holds a reference while the sock is on it.
static inline void sk_add_node(struct sock *sk, struct hlist_head *list)
{
    sock_hold(sk);
    hlist_add_head(&sk->sk_node, list);
}

// Whether the sock was on a table; its reference is dropped (the caller
// still holds one).
static inline bool sk_del_node_init(struct sock *sk)
{
    if (sk_unhashed(sk))
        return false;
    hlist_del_init(&sk->sk_node);
    __sock_put(sk);
    return true;
}

static inline void sk_add_bind_node(struct sock *sk, struct hlist_head *list)
{
    hlist_add_head(&sk->sk_bind_node, list);
}

static inline void __sk_del_bind_node(struct sock *sk)
{
    __hlist_del(&sk->sk_bind_node);
}

#define sk_for_each(__sk, list) hlist_for_each_entry(__sk, list, sk_node)
#define sk_for_each_safe(__sk, tmp, list) hlist_for_each_entry_safe(__sk, tmp, list, sk_node)
#define sk_for_each_bound(__sk, list) hlist_for_each_entry(__sk, list, sk_bind_node)

// Registers on the socket's wait queue; the barrier orders the registration
// before the caller's readiness checks against the wakers' updates.
static inline void sock_poll_wait(struct file *filp, wait_queue_head_t *wait_address,
                                  poll_table *p)
{
    if (!poll_does_not_wait(p) && wait_address) {
        poll_wait(filp, wait_address, p);
        smp_mb();
    }
}

// ---- peek offsets (SO_PEEK_OFF) ----

static inline int sk_peek_offset(struct sock *sk, int flags)
{
    if ((flags & MSG_PEEK) && sk->sk_peek_off >= 0)
        return sk->sk_peek_off;
    return 0;
}

static inline void sk_peek_offset_bwd(struct sock *sk, int val)
{
    if (sk->sk_peek_off >= 0) {
        if (sk->sk_peek_off >= val)
            sk->sk_peek_off -= val;
        else
            sk->sk_peek_off = 0;
    }
}

static inline void sk_peek_offset_fwd(struct sock *sk, int val)
{
    if (sk->sk_peek_off >= 0)
        sk->sk_peek_off += val;
}

static inline bool sk_memalloc_socks(void)
{
    return atomic_read(&memalloc_socks) > 0;
}

// ---- the cached output route ----

extern "C" {
// The cached route unless it is obsolete and its family's check refuses it
// for cookie; a refused route is dropped from the cache. The first needs the
// sock owned and borrows the route; the second is lock-free and returns a
// reference.
struct dst_entry *__sk_dst_check(struct sock *sk, u32 cookie);
struct dst_entry *sk_dst_check(struct sock *sk, u32 cookie);
// Caches dst (taking over the caller's reference) and derives the sock's
// offload capabilities from its device.
void sk_setup_caps(struct sock *sk, struct dst_entry *dst);
}

static inline void sk_tx_queue_clear(struct sock *sk)
{
    sk->sk_tx_queue_mapping = -1;
}

// Caller owns the sock or is in an RCU read section.
static inline struct dst_entry *__sk_dst_get(struct sock *sk)
{
    return rcu_dereference_check(sk->sk_dst_cache, sock_owned_by_user(sk));
}

// With a reference, or null when there is none or it is being freed.
static inline struct dst_entry *sk_dst_get(struct sock *sk)
{
    rcu_read_lock();
    struct dst_entry *dst = rcu_dereference(sk->sk_dst_cache);
    if (dst && !atomic_inc_not_zero(&dst->__refcnt))
        dst = nullptr;
    rcu_read_unlock();
    return dst;
}

// Takes over the caller's reference on dst (null allowed); the old route's
// reference goes.
static inline void sk_dst_set(struct sock *sk, struct dst_entry *dst)
{
    sk_tx_queue_clear(sk);
    struct dst_entry *old = xchg(&sk->sk_dst_cache, dst);
    dst_release(old);
}

static inline void __sk_dst_set(struct sock *sk, struct dst_entry *dst)
{
    sk_dst_set(sk, dst);
}

static inline void sk_dst_reset(struct sock *sk)
{
    sk_dst_set(sk, nullptr);
}

static inline void __sk_dst_reset(struct sock *sk)
{
    sk_dst_set(sk, nullptr);
}

// The route failed the socket: one that asks to be dropped is dropped.
static inline void dst_negative_advice(struct sock *sk)
{
    struct dst_entry *dst = __sk_dst_get(sk);
    if (dst && dst->ops->negative_advice) {
        struct dst_entry *ndst = dst->ops->negative_advice(dst);
        if (ndst != dst) {
            // The old route's reference went with the advice.
            sk_tx_queue_clear(sk);
            (void)xchg(&sk->sk_dst_cache, ndst);
        }
    }
}

// Features the socket may never use again (a signed connection segments
// nothing in a device).
static inline void sk_nocaps_add(struct sock *sk, netdev_features_t flags)
{
    sk->sk_route_nocaps |= flags;
    sk->sk_route_caps &= ~flags;
}

static inline bool sk_can_gso(const struct sock *sk)
{
    netdev_features_t feature = (netdev_features_t)sk->sk_gso_type << NETIF_F_GSO_SHIFT;
    return (sk->sk_route_caps & feature) == feature;
}

// ---- nulls-terminated lookup tables (skc_nulls_node) ----
#include <tovra/rculist_nulls.h>

// The table holds a reference while the sock is on it.
static inline void sk_nulls_add_node_rcu(struct sock *sk, struct hlist_nulls_head *list)
{
    sock_hold(sk);
    hlist_nulls_add_head_rcu(&sk->sk_nulls_node, list);
}

// Whether the sock was on a table; the table's reference goes, and the
// caller must still hold one of its own.
static inline bool sk_nulls_del_node_init_rcu(struct sock *sk)
{
    if (hlist_nulls_unhashed(&sk->sk_nulls_node))
        return false;
    hlist_nulls_del_init_rcu(&sk->sk_nulls_node);
    WARN_ON(atomic_read(&sk->sk_refcnt) == 1);
    __sock_put(sk);
    return true;
}

#define sk_nulls_for_each(__sk, node, list) \
    hlist_nulls_for_each_entry(__sk, node, list, sk_nulls_node)
#define sk_nulls_for_each_rcu(__sk, node, list) \
    hlist_nulls_for_each_entry_rcu(__sk, node, list, sk_nulls_node)

// The best-scored socket of one walk of a lookup chain: a higher score
// takes over; among port-sharing sockets of the best score the i-th wins
// with one chance in i by a hash of the peer (peer_hash(), taken when the
// first of them is seen), so one peer always reaches the same socket.
struct sock_best_score {
    struct sock *result = nullptr;
    int score = 0;
    int matches = 0;
    int reuseport = 0;
    u32 hash = 0;

    template <typename PeerHash> void consider(struct sock *sk, int s, PeerHash peer_hash)
    {
        if (s > score) {
            result = sk;
            score = s;
            reuseport = sk->sk_reuseport;
            if (reuseport) {
                hash = peer_hash();
                matches = 1;
            }
        } else if (s == score && reuseport) {
            matches++;
            if ((u32)(((u64)hash * (u32)matches) >> 32) == 0)
                result = sk;
            hash = hash * 1664525 + 1013904223;
        }
    }
};

// A reference for a lock-free reader: refused once the count reached 0 (the
// object may be reused). The usual count of a table's sock is 2.
static inline bool sock_hold_not_zero(struct sock *sk)
{
    int expected = 2;
    if (__atomic_compare_exchange_n(&sk->sk_refcnt.counter, &expected, 3, false, __ATOMIC_SEQ_CST,
                                    __ATOMIC_SEQ_CST))
        return true;
    return atomic_inc_not_zero(&sk->sk_refcnt);
}

// ---- the receive side of protocols ----
#include <tovra/net_namespace.h>

// The sock's spinlock from receive processing (bottom halves already off).
static inline void bh_lock_sock(struct sock *sk)
{
    spin_lock(&sk->sk_lock.slock);
}

static inline void bh_unlock_sock(struct sock *sk)
{
    spin_unlock(&sk->sk_lock.slock);
}

// Whether the backlog and the receive queue together are over limit.
static inline bool sk_rcvqueues_full(const struct sock *sk, const struct sk_buff *skb,
                                     unsigned int limit)
{
    unsigned int qsize = sk->sk_backlog.len + (unsigned int)atomic_read(&sk->sk_rmem_alloc);
    return qsize > limit;
}

static inline void __sk_add_backlog(struct sock *sk, struct sk_buff *skb)
{
    skb->next = nullptr;
    if (!sk->sk_backlog.tail)
        sk->sk_backlog.head = skb;
    else
        sk->sk_backlog.tail->next = skb;
    sk->sk_backlog.tail = skb;
}

// Called with slock held: -ENOBUFS when the backlog is over limit.
static inline int sk_add_backlog(struct sock *sk, struct sk_buff *skb, unsigned int limit)
{
    if (sk_rcvqueues_full(sk, skb, limit))
        return -ENOBUFS;
    // The owner runs it after the receive path's read section has ended:
    // the route must hold a reference of its own by then.
    skb_dst_force(skb);
    __sk_add_backlog(sk, skb);
    sk->sk_backlog.len += (int)skb->truesize;
    return 0;
}

// The sock early demultiplexing attached to skb, with its reference.
static inline struct sock *skb_steal_sock(struct sk_buff *skb)
{
    struct sock *sk = skb->sk;
    if (sk) {
        skb->destructor = nullptr;
        skb->sk = nullptr;
    }
    return sk;
}

static inline void sk_mark_napi_id(struct sock *sk, const struct sk_buff *skb)
{
    sk->sk_napi_id = skb->napi_id;
}

// A kernel sock moved into another namespace holds no reference on it.
static inline void sk_change_net(struct sock *sk, struct net *net)
{
    struct net *current_net = sock_net(sk);
    if (!net_eq(current_net, net)) {
        put_net(current_net);
        sock_net_set(sk, hold_net(net));
    }
}
