#pragma once
// The connection socket: what TCP shares with any connection-oriented
// protocol over IPv4 or IPv6 (accept and SYN queues, bind bucket, timers,
// retransmission and delayed-ACK state, the family's operations), and the
// IPv4 request object.
#include <tovra/types.h>
#include <tovra/inet_sock.h>
#include <tovra/request_sock.h>
#include <tovra/timer.h>
#include <tovra/user_ptr.h>
#include <tovra/printk.h>

struct inet_bind_bucket;
struct tcp_congestion_ops;
struct flowi;
struct flowi4;
struct sk_buff;
struct dst_entry;
struct rtable;

struct inet_connection_sock_af_ops {
    int (*queue_xmit)(struct sock *sk, struct sk_buff *skb, struct flowi *fl);
    void (*send_check)(struct sock *sk, struct sk_buff *skb);
    int (*rebuild_header)(struct sock *sk);
    void (*sk_rx_dst_set)(struct sock *sk, const struct sk_buff *skb);
    int (*conn_request)(struct sock *sk, struct sk_buff *skb);
    struct sock *(*syn_recv_sock)(struct sock *sk, struct sk_buff *skb,
                                  struct request_sock *req, struct dst_entry *dst);
    u16 net_header_len;
    u16 net_frag_header_len;
    u16 sockaddr_len;
    int (*setsockopt)(struct sock *sk, int level, int optname, user_ptr<char> optval,
                      unsigned int optlen);
    int (*getsockopt)(struct sock *sk, int level, int optname, user_ptr<char> optval,
                      user_ptr<int> optlen);
    void (*addr2sockaddr)(struct sock *sk, struct sockaddr *uaddr);
    int (*bind_conflict)(const struct sock *sk, const struct inet_bind_bucket *tb, bool relax);
};

// Private state of the congestion module, in 32-bit words.
#define ICSK_CA_PRIV_SIZE (16 * sizeof(u32))

struct inet_connection_sock {
    struct inet_sock icsk_inet;         // first: a sock pointer converts
    struct request_sock_queue icsk_accept_queue;
    struct inet_bind_bucket *icsk_bind_hash;
    unsigned long icsk_timeout;         // expiry of the retransmission-timer event
    struct timer_list icsk_retransmit_timer;
    struct timer_list icsk_delack_timer;
    u32 icsk_rto;                       // jiffies
    u32 icsk_pmtu_cookie;               // MTU the MSS was last synchronised to
    const struct tcp_congestion_ops *icsk_ca_ops;
    const struct inet_connection_sock_af_ops *icsk_af_ops;
    unsigned int (*icsk_sync_mss)(struct sock *sk, u32 pmtu);
    u8 icsk_ca_state;
    u8 icsk_retransmits;                // since the last ACK advance
    u8 icsk_pending;                    // ICSK_TIME_*: the event the timer carries
    u8 icsk_backoff;
    u8 icsk_syn_retries;                // 0: the system value
    u8 icsk_probes_out;
    u16 icsk_ext_hdr_len;               // network option length
    struct {
        u8 pending;                     // ICSK_ACK_*
        u8 quick;                       // quick-ACK credit
        u8 pingpong;                    // interactive mode
        u8 blocked;                     // delayed ACK blocked by the owner
        u32 ato;                        // ACK timeout
        unsigned long timeout;          // delayed-ACK expiry
        u32 lrcvtime;                   // last receive time
        u16 last_seg_size;
        u16 rcv_mss;
    } icsk_ack;
    struct {
        int enabled;
        int search_high;
        int search_low;
        int probe_size;
    } icsk_mtup;
    u32 icsk_ca_priv[16];
    u32 icsk_user_timeout;              // jiffies
};

#define ICSK_TIME_RETRANS       1
#define ICSK_TIME_DACK          2
#define ICSK_TIME_PROBE0        3
#define ICSK_TIME_EARLY_RETRANS 4
#define ICSK_TIME_LOSS_PROBE    5

enum inet_csk_ack_state_t {
    ICSK_ACK_SCHED = 1,
    ICSK_ACK_TIMER = 2,
    ICSK_ACK_PUSHED = 4,
    ICSK_ACK_PUSHED2 = 8,
};

static inline struct inet_connection_sock *inet_csk(const struct sock *sk)
{
    return (struct inet_connection_sock *)sk;
}

// An ACK is owed to the peer.
static inline void inet_csk_schedule_ack(struct sock *sk)
{
    inet_csk(sk)->icsk_ack.pending |= ICSK_ACK_SCHED;
}

static inline bool inet_csk_ack_scheduled(const struct sock *sk)
{
    return inet_csk(sk)->icsk_ack.pending & ICSK_ACK_SCHED;
}

static inline void inet_csk_delack_init(struct sock *sk)
{
    __builtin_memset(&inet_csk(sk)->icsk_ack, 0, sizeof(inet_csk(sk)->icsk_ack));
}

static inline void *inet_csk_ca(const struct sock *sk)
{
    return (void *)inet_csk(sk)->icsk_ca_priv;
}

// The IPv4 request: what the SYN negotiated.
struct inet_request_sock {
    struct request_sock req;
#define ir_loc_addr  req.__req_common.skc_rcv_saddr
#define ir_rmt_addr  req.__req_common.skc_daddr
#define ir_num       req.__req_common.skc_num
#define ir_rmt_port  req.__req_common.skc_dport
#define ir_iif       req.__req_common.skc_bound_dev_if
    u16 snd_wscale : 4,
        rcv_wscale : 4,
        tstamp_ok : 1,
        sack_ok : 1,
        wscale_ok : 1,
        ecn_ok : 1,
        acked : 1,                      // final ACK seen, child deferred
        no_srccheck : 1;
    struct ip_options_rcu *opt;         // reply IP options
    struct sk_buff *pktopts;            // saved packet (IPv6)
};

static inline struct inet_request_sock *inet_rsk(const struct request_sock *req)
{
    return (struct inet_request_sock *)req;
}

static inline void inet_csk_clear_xmit_timer(struct sock *sk, const int what)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    if (what == ICSK_TIME_RETRANS || what == ICSK_TIME_PROBE0 ||
        what == ICSK_TIME_EARLY_RETRANS || what == ICSK_TIME_LOSS_PROBE) {
        icsk->icsk_pending = 0;
        sk_stop_timer(sk, &icsk->icsk_retransmit_timer);
    } else if (what == ICSK_TIME_DACK) {
        icsk->icsk_ack.blocked = icsk->icsk_ack.pending = 0;
        sk_stop_timer(sk, &icsk->icsk_delack_timer);
    } else {
        pr_debug("TCP: %s", "inet_csk BUG: unknown timer value\n");
    }
}

// The retransmission timer's event and expiry, `when` jiffies from now and
// never later than max_when, without starting the timer: for callers that
// start it themselves before they release the socket.
static inline void inet_csk_set_xmit_timeout(struct sock *sk, const int what,
                                             unsigned long when, const unsigned long max_when)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    if (when > max_when) {
        pr_debug("TCP: reset_xmit_timer: sk=%p %d when=0x%lx, caller=%p\n", sk, what, when,
                 __builtin_return_address(0));
        when = max_when;
    }
    icsk->icsk_pending = (u8)what;
    icsk->icsk_timeout = jiffies + when;
}

// Arms the retransmission timer for an event, or the delayed-ACK timer,
// `when` jiffies from now and never later than max_when.
static inline void inet_csk_reset_xmit_timer(struct sock *sk, const int what,
                                             unsigned long when, const unsigned long max_when)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    if (what == ICSK_TIME_RETRANS || what == ICSK_TIME_PROBE0 ||
        what == ICSK_TIME_EARLY_RETRANS || what == ICSK_TIME_LOSS_PROBE) {
        inet_csk_set_xmit_timeout(sk, what, when, max_when);
        sk_reset_timer(sk, &icsk->icsk_retransmit_timer, icsk->icsk_timeout);
        return;
    }
    if (when > max_when) {
        pr_debug("TCP: reset_xmit_timer: sk=%p %d when=0x%lx, caller=%p\n", sk, what, when,
                 __builtin_return_address(0));
        when = max_when;
    }
    if (what == ICSK_TIME_DACK) {
        icsk->icsk_ack.pending |= ICSK_ACK_TIMER;
        icsk->icsk_ack.timeout = jiffies + when;
        sk_reset_timer(sk, &icsk->icsk_delack_timer, icsk->icsk_ack.timeout);
    } else {
        pr_debug("TCP: %s", "inet_csk BUG: unknown timer value\n");
    }
}

// The SYN table seen from the listener.
static inline void inet_csk_reqsk_queue_removed(struct sock *sk, struct request_sock *req)
{
    reqsk_queue_removed(&inet_csk(sk)->icsk_accept_queue, req);
}

static inline int inet_csk_reqsk_queue_len(const struct sock *sk)
{
    return reqsk_queue_len(&inet_csk(sk)->icsk_accept_queue);
}

static inline int inet_csk_reqsk_queue_young(const struct sock *sk)
{
    return reqsk_queue_len_young(&inet_csk(sk)->icsk_accept_queue);
}

static inline bool inet_csk_reqsk_queue_is_full(const struct sock *sk)
{
    return reqsk_queue_is_full(&inet_csk(sk)->icsk_accept_queue);
}

// Moves req with its child to the accept queue.
static inline void inet_csk_reqsk_queue_add(struct sock *sk, struct request_sock *req,
                                            struct sock *child)
{
    reqsk_queue_add(&inet_csk(sk)->icsk_accept_queue, req, sk, child);
}

// Takes req out of the SYN table and frees it.
static inline void inet_csk_reqsk_queue_drop(struct sock *sk, struct request_sock *req,
                                             struct request_sock **prev)
{
    reqsk_queue_unlink(&inet_csk(sk)->icsk_accept_queue, req, prev);
    inet_csk_reqsk_queue_removed(sk, req);
    reqsk_free(req);
}

extern "C" {
int inet_csk_get_port(struct sock *sk, unsigned short snum);
int inet_csk_bind_conflict(const struct sock *sk, const struct inet_bind_bucket *tb, bool relax);
int inet_csk_listen_start(struct sock *sk, const int nr_table_entries);
void inet_csk_listen_stop(struct sock *sk);
struct sock *inet_csk_accept(struct sock *sk, int flags, int *err);
struct request_sock *inet_csk_search_req(const struct sock *sk, struct request_sock ***prevp,
                                         __be16 rport, __be32 raddr, __be32 laddr);
void inet_csk_reqsk_queue_hash_add(struct sock *sk, struct request_sock *req,
                                   unsigned long timeout);
void inet_csk_reqsk_queue_prune(struct sock *parent, const unsigned long interval,
                                const unsigned long timeout, const unsigned long max_rto);
int inet_rtx_syn_ack(struct sock *parent, struct request_sock *req);
struct sock *inet_csk_clone_lock(const struct sock *sk, const struct request_sock *req,
                                 const gfp_t priority);
void inet_csk_destroy_sock(struct sock *sk);
void inet_csk_prepare_forced_close(struct sock *sk);
struct dst_entry *inet_csk_route_req(struct sock *sk, struct flowi4 *fl4,
                                     const struct request_sock *req);
struct dst_entry *inet_csk_route_child_sock(struct sock *sk, struct sock *newsk,
                                            const struct request_sock *req);
struct dst_entry *inet_csk_update_pmtu(struct sock *sk, u32 mtu);
void inet_csk_addr2sockaddr(struct sock *sk, struct sockaddr *uaddr);
void inet_csk_init_xmit_timers(struct sock *sk, void (*retransmit_handler)(unsigned long),
                               void (*delack_handler)(unsigned long),
                               void (*keepalive_handler)(unsigned long));
void inet_csk_clear_xmit_timers(struct sock *sk);
void inet_csk_reset_keepalive_timer(struct sock *sk, unsigned long len);
void inet_csk_delete_keepalive_timer(struct sock *sk);
}
