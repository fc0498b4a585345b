#pragma once
// Half-open connections: the request objects a listener keeps for each SYN
// it answered, its SYN table and accept queue, and the Fast Open queue.
#include <tovra/types.h>
#include <tovra/sock.h>
#include <tovra/spinlock.h>
#include <tovra/slab.h>
#include <tovra/jiffies.h>

struct request_sock;
struct sk_buff;
struct dst_entry;
struct proto;

struct request_sock_ops {
    int family;
    int obj_size;
    struct kmem_cache *slab;
    char *slab_name;
    int (*rtx_syn_ack)(struct sock *sk, struct request_sock *req);
    void (*send_ack)(struct sock *sk, struct sk_buff *skb, struct request_sock *req);
    void (*send_reset)(struct sock *sk, struct sk_buff *skb);
    void (*destructor)(struct request_sock *req);
    void (*syn_ack_timeout)(struct sock *sk, struct request_sock *req);
};

struct request_sock {
    // Remote and local address in skc_daddr/skc_rcv_saddr, ports in
    // skc_dport/skc_num.
    struct sock_common __req_common;
    struct request_sock *dl_next;       // SYN-table chain, accept queue or reset list
    u16 mss;                            // announced by the peer
    u8 num_retrans;                     // SYN-ACKs resent
    u8 cookie_ts : 1;                   // the timestamp carries SYN-cookie options
    u8 num_timeout : 7;                 // expirations of the request's timer
    u32 window_clamp;
    u32 rcv_wnd;
    u32 ts_recent;
    unsigned long expires;              // jiffies
    const struct request_sock_ops *rsk_ops;
    struct sock *sk;                    // the child, once created
    u32 secid;
    u32 peer_secid;
};

// The most expirations num_timeout holds: it stops there rather than wrap,
// and a retry bound above it means this many.
constexpr int REQSK_TIMEOUT_MAX = 127;

static inline struct request_sock *reqsk_alloc(const struct request_sock_ops *ops)
{
    auto *req = (struct request_sock *)kmem_cache_alloc(ops->slab, GFP_ATOMIC);
    if (req)
        req->rsk_ops = ops;
    return req;
}

static inline void __reqsk_free(struct request_sock *req)
{
    kmem_cache_free(req->rsk_ops->slab, req);
}

static inline void reqsk_free(struct request_sock *req)
{
    req->rsk_ops->destructor(req);
    __reqsk_free(req);
}

// The SYN table of a listener, allocated with its chain heads.
struct listen_sock {
    u8 max_qlen_log;                    // log2 of nr_table_entries
    u8 synflood_warned;
    int qlen;                           // requests in the table
    int qlen_young;                     // requests that never timed out
    int clock_hand;                     // next slot to prune
    u32 hash_rnd;
    u32 nr_table_entries;               // a power of two
    struct request_sock *syn_table[0];
};

// Fast Open children: pending requests and those reset before they expire.
struct fastopen_queue {
    struct request_sock *rskq_rst_head;
    struct request_sock *rskq_rst_tail;
    spinlock_t lock;                    // guards the reset list and qlen
    int qlen;                           // pending requests plus reset-list entries
    int max_qlen;
};

// The queues of a connection socket.
struct request_sock_queue {
    struct request_sock *rskq_accept_head;
    struct request_sock *rskq_accept_tail;
    rwlock_t syn_wait_lock;             // guards listen_opt and the SYN-table chains
    u8 rskq_defer_accept;               // retransmission periods to wait for data
    struct listen_sock *listen_opt;     // present while listening
    struct fastopen_queue *fastopenq;
};

static inline bool reqsk_queue_empty(const struct request_sock_queue *queue)
{
    return queue->rskq_accept_head == nullptr;
}

// Takes the whole accept queue.
static inline struct request_sock *reqsk_queue_yank_acceptq(struct request_sock_queue *queue)
{
    struct request_sock *req = queue->rskq_accept_head;
    queue->rskq_accept_head = nullptr;
    queue->rskq_accept_tail = nullptr;
    return req;
}

// Appends req with its established child; the listener's bottom-half
// lock is held.
static inline void reqsk_queue_add(struct request_sock_queue *queue, struct request_sock *req,
                                   struct sock *parent, struct sock *child)
{
    req->sk = child;
    parent->sk_ack_backlog++;
    req->dl_next = nullptr;
    if (queue->rskq_accept_head == nullptr)
        queue->rskq_accept_head = req;
    else
        queue->rskq_accept_tail->dl_next = req;
    queue->rskq_accept_tail = req;
}

// The oldest entry of the accept queue, taken off it (null when empty).
static inline struct request_sock *reqsk_queue_remove(struct request_sock_queue *queue)
{
    struct request_sock *req = queue->rskq_accept_head;
    if (!req)
        return nullptr;
    queue->rskq_accept_head = req->dl_next;
    if (queue->rskq_accept_head == nullptr)
        queue->rskq_accept_tail = nullptr;
    return req;
}

// Unlinks req from its SYN-table chain (prev points to it).
static inline void reqsk_queue_unlink(struct request_sock_queue *queue, struct request_sock *req,
                                      struct request_sock **prev)
{
    write_lock(&queue->syn_wait_lock);
    *prev = req->dl_next;
    write_unlock(&queue->syn_wait_lock);
}

// Counts req out of the SYN table; the requests left.
static inline int reqsk_queue_removed(struct request_sock_queue *queue,
                                      const struct request_sock *req)
{
    struct listen_sock *lopt = queue->listen_opt;
    if (req->num_timeout == 0)
        --lopt->qlen_young;
    return --lopt->qlen;
}

// Counts a request into the SYN table; the requests there before.
static inline int reqsk_queue_added(struct request_sock_queue *queue)
{
    struct listen_sock *lopt = queue->listen_opt;
    const int prev_qlen = lopt->qlen;
    lopt->qlen_young++;
    lopt->qlen++;
    return prev_qlen;
}

static inline int reqsk_queue_len(const struct request_sock_queue *queue)
{
    return queue->listen_opt != nullptr ? queue->listen_opt->qlen : 0;
}

static inline int reqsk_queue_len_young(const struct request_sock_queue *queue)
{
    return queue->listen_opt->qlen_young;
}

static inline bool reqsk_queue_is_full(const struct request_sock_queue *queue)
{
    return (queue->listen_opt->qlen >> queue->listen_opt->max_qlen_log) != 0;
}

// Links req at the head of its SYN-table slot.
static inline void reqsk_queue_hash_req(struct request_sock_queue *queue, u32 hash,
                                        struct request_sock *req, unsigned long timeout)
{
    struct listen_sock *lopt = queue->listen_opt;
    req->expires = jiffies + timeout;
    req->num_retrans = 0;
    req->num_timeout = 0;
    req->sk = nullptr;
    req->dl_next = lopt->syn_table[hash];
    write_lock(&queue->syn_wait_lock);
    lopt->syn_table[hash] = req;
    write_unlock(&queue->syn_wait_lock);
}

extern "C" {
int reqsk_queue_alloc(struct request_sock_queue *queue, unsigned int nr_table_entries);
void __reqsk_queue_destroy(struct request_sock_queue *queue);
void reqsk_queue_destroy(struct request_sock_queue *queue);
void reqsk_fastopen_remove(struct sock *sk, struct request_sock *req, bool reset);
}
