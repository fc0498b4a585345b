#pragma once
// TCP as the rest of the kernel sees it: the connection socket, the
// per-segment control block, options sent and received, congestion-control
// modules, Fast Open cookies, MD5 keys, TIME-WAIT and request objects, and
// TCP's tunables.
#include <tovra/types.h>
#include <tovra/rcupdate.h>
#include <tovra/list.h>
#include <tovra/skbuff.h>
#include <tovra/ip.h>
#include <tovra/mutex.h>
#include <tovra/crypto.h>
#include <tovra/percpu_counter.h>
#include <tovra/ip.h>
#include <tovra/jiffies.h>
#include <tovra/timekeeping.h>
#include <tovra/inet_connection_sock.h>
#include <tovra/inet_timewait_sock.h>
#include <tovra/inet_hashtables.h>
#include <tovra/fs_mapping.h>
#include <tovra/seq_file.h>
#include <uapi/tovra/tcp.h>
#include <uapi/tovra/in6.h>
#include <tovra/ipv6.h>

#define TCP_CA_NAME_MAX 16
#define TCP_CA_BUF_MAX 2048
#define TCP_FASTOPEN_KEY_LENGTH 16

struct crypto_cipher;
struct kiocb;
struct msghdr;
struct page;
struct socket;
struct file;
struct poll_table_struct;
struct pipe_inode_info;

// The key Fast Open cookies are made with.
struct tcp_fastopen_context {
    struct crypto_cipher *tfm;
    __u8 key[TCP_FASTOPEN_KEY_LENGTH];
    struct callback_head rcu;
};

// ---- Constants ------------------------------------------------------------------------------

#define MAX_TCP_HEADER          304     // room for options, IP and link headers
#define MAX_TCP_OPTION_SPACE    40
#define TCP_MIN_MSS             88
#define TCP_BASE_MSS            512
#define TCP_MSS_DEFAULT         536U    // when the peer announced none
#define TCP_MSS_DESIRED         1220U
#define TCP_INIT_CWND           10
#define TCP_INFINITE_SSTHRESH   0x7fffffff
#define TCP_MAX_WSCALE          14U
#define TCP_MAX_QUICKACKS       16U
#define TCP_URG_VALID           0x0100
#define TCP_URG_NOTYET          0x0200
#define TCP_URG_READ            0x0400
#define TCP_RETR1               3
#define TCP_RETR2               15
#define TCP_SYN_RETRIES         6
#define TCP_SYNACK_RETRIES      5
#define TCP_TIMEWAIT_LEN        (60 * HZ)       // 15000 jiffies
#define TCP_FIN_TIMEOUT         TCP_TIMEWAIT_LEN
#define TCP_DELACK_MAX          ((unsigned)(HZ / 5))
#define TCP_DELACK_MIN          ((unsigned)(HZ / 25))
#define TCP_ATO_MIN             ((unsigned)(HZ / 25))
#define TCP_RTO_MAX             ((unsigned)(120 * HZ))  // 30000 jiffies
#define TCP_RTO_MIN             ((unsigned)(HZ / 5))
#define TCP_TIMEOUT_INIT        ((unsigned)(1 * HZ))    // 250 jiffies
#define TCP_TIMEOUT_FALLBACK    ((unsigned)(3 * HZ))
#define TCP_RESOURCE_PROBE_INTERVAL ((unsigned)(HZ / 2U))
#define TCP_KEEPALIVE_TIME      (120 * 60 * HZ)
#define TCP_KEEPALIVE_PROBES    9
#define TCP_KEEPALIVE_INTVL     (75 * HZ)
#define MAX_TCP_KEEPIDLE        32767
#define MAX_TCP_KEEPINTVL       32767
#define MAX_TCP_KEEPCNT         127
#define MAX_TCP_SYNCNT          127
#define MAX_TCP_WINDOW          32767U
#define TCP_PAWS_24DAYS         (60 * 60 * 24 * 24)
#define TCP_PAWS_MSL            60      // seconds a timestamp is remembered
#define TCP_PAWS_WINDOW         1
#define TCP_MIN_SND_BUF         4480

// Header flag bits, as in byte 13.
#define TCPHDR_FIN 0x01
#define TCPHDR_SYN 0x02
#define TCPHDR_RST 0x04
#define TCPHDR_PSH 0x08
#define TCPHDR_ACK 0x10
#define TCPHDR_URG 0x20
#define TCPHDR_ECE 0x40
#define TCPHDR_CWR 0x80

// The same bits in the 32-bit word at offset 12, as loaded on this machine.
#define TCP_FLAG_CWR      htonl(0x00800000)
#define TCP_FLAG_ECE      htonl(0x00400000)
#define TCP_FLAG_URG      htonl(0x00200000)
#define TCP_FLAG_ACK      htonl(0x00100000)
#define TCP_FLAG_PSH      htonl(0x00080000)
#define TCP_FLAG_RST      htonl(0x00040000)
#define TCP_FLAG_SYN      htonl(0x00020000)
#define TCP_FLAG_FIN      htonl(0x00010000)
#define TCP_RESERVED_BITS htonl(0x0F000000)
#define TCP_DATA_OFFSET   htonl(0xF0000000)

// Option kinds and lengths.
#define TCPOPT_NOP          1
#define TCPOPT_EOL          0
#define TCPOPT_MSS          2
#define TCPOPT_WINDOW       3
#define TCPOPT_SACK_PERM    4
#define TCPOPT_SACK         5
#define TCPOPT_TIMESTAMP    8
#define TCPOPT_MD5SIG       19
#define TCPOPT_EXP          254     // experimental, with a 16-bit magic
#define TCPOPT_FASTOPEN_MAGIC 0xF989

#define TCPOLEN_MSS             4
#define TCPOLEN_WINDOW          3
#define TCPOLEN_SACK_PERM       2
#define TCPOLEN_TIMESTAMP       10
#define TCPOLEN_MD5SIG          18
#define TCPOLEN_EXP_FASTOPEN_BASE 4

// Aligned sizes, for budgeting option space.
#define TCPOLEN_TSTAMP_ALIGNED      12
#define TCPOLEN_WSCALE_ALIGNED      4
#define TCPOLEN_SACKPERM_ALIGNED    4
#define TCPOLEN_SACK_BASE           2
#define TCPOLEN_SACK_BASE_ALIGNED   4
#define TCPOLEN_SACK_PERBLOCK       8
#define TCPOLEN_MD5SIG_ALIGNED      20
#define TCPOLEN_MSS_ALIGNED         4

#define TCP_NUM_SACKS 4

// States as bit masks.
enum {
    TCPF_ESTABLISHED = 1 << TCP_ESTABLISHED,
    TCPF_SYN_SENT = 1 << TCP_SYN_SENT,
    TCPF_SYN_RECV = 1 << TCP_SYN_RECV,
    TCPF_FIN_WAIT1 = 1 << TCP_FIN_WAIT1,
    TCPF_FIN_WAIT2 = 1 << TCP_FIN_WAIT2,
    TCPF_TIME_WAIT = 1 << TCP_TIME_WAIT,
    TCPF_CLOSE = 1 << TCP_CLOSE,
    TCPF_CLOSE_WAIT = 1 << TCP_CLOSE_WAIT,
    TCPF_LAST_ACK = 1 << TCP_LAST_ACK,
    TCPF_LISTEN = 1 << TCP_LISTEN,
    TCPF_CLOSING = 1 << TCP_CLOSING,
};

// nonagle bits.
#define TCP_NAGLE_OFF   1
#define TCP_NAGLE_CORK  2
#define TCP_NAGLE_PUSH  4

// tsq_flags bits.
enum tsq_flags {
    TSQ_THROTTLED,
    TSQ_QUEUED,
    TCP_TSQ_DEFERRED,
    TCP_WRITE_TIMER_DEFERRED,
    TCP_DELACK_TIMER_DEFERRED,
    TCP_MTU_REDUCED_DEFERRED,
};

// ecn_flags bits.
#define TCP_ECN_OK          1
#define TCP_ECN_QUEUE_CWR   2
#define TCP_ECN_DEMAND_CWR  4
#define TCP_ECN_SEEN        8

// ---- Sequence numbers -----------------------------------------------------------------------

// Compared by the signed difference, so that they hold across wrap-around.
static inline bool before(u32 seq1, u32 seq2)
{
    return (s32)(seq1 - seq2) < 0;
}
#define after(seq2, seq1) before(seq1, seq2)

// seq2 <= seq1 <= seq3, modulo 2^32.
static inline bool between(u32 seq1, u32 seq2, u32 seq3)
{
    return seq3 - seq2 >= seq1 - seq2;
}

// ---- Per-segment metadata -------------------------------------------------------------------

// sacked bits of a queued segment.
#define TCPCB_SACKED_ACKED      0x01
#define TCPCB_SACKED_RETRANS    0x02
#define TCPCB_LOST              0x04
#define TCPCB_TAGBITS           0x07
#define TCPCB_EVER_RETRANS      0x80
#define TCPCB_RETRANS           (TCPCB_SACKED_RETRANS | TCPCB_EVER_RETRANS)

struct tcp_skb_cb {
    union {
        struct inet_skb_parm h4;        // first: the IP layer finds its own parameters
        struct inet6_skb_parm h6;
    } header;
    __u32 seq;
    __u32 end_seq;                      // seq + payload + 1 for SYN + 1 for FIN
    __u32 when;                         // send time; on a re-opening SYN the handed-over ISN
    __u8 tcp_flags;
    __u8 sacked;                        // TCPCB_*; on receive the SACK option's offset
    __u8 ip_dsfield;
    __u32 ack_seq;
};
static_assert(sizeof(struct tcp_skb_cb) <= sizeof(((struct sk_buff *)0)->cb));

#define TCP_SKB_CB(__skb) ((struct tcp_skb_cb *)&((__skb)->cb[0]))

static inline struct tcphdr *tcp_hdr(const struct sk_buff *skb)
{
    return (struct tcphdr *)skb_transport_header(skb);
}

static inline unsigned int tcp_hdrlen(const struct sk_buff *skb)
{
    return tcp_hdr(skb)->doff * 4;
}

static inline unsigned int tcp_optlen(const struct sk_buff *skb)
{
    return (tcp_hdr(skb)->doff - 5) * 4;
}

static inline int tcp_skb_pcount(const struct sk_buff *skb)
{
    return skb_shinfo(skb)->gso_segs;
}

static inline int tcp_skb_mss(const struct sk_buff *skb)
{
    return skb_shinfo(skb)->gso_size;
}

// ---- Options --------------------------------------------------------------------------------

struct tcp_sack_block_wire {
    __be32 start_seq;
    __be32 end_seq;
};
static_assert(sizeof(struct tcp_sack_block_wire) == 8);

struct tcp_sack_block {
    u32 start_seq;
    u32 end_seq;
};

// sack_ok bits.
#define TCP_SACK_SEEN   (1 << 0)
#define TCP_FACK_ENABLED (1 << 1)
#define TCP_DSACK_SEEN  (1 << 2)

// Options seen from the peer and negotiated (rx_opt), or those of one SYN.
struct tcp_options_received {
    long ts_recent_stamp;               // seconds, when ts_recent was stored
    u32 ts_recent;                      // timestamp to echo
    u32 rcv_tsval;
    u32 rcv_tsecr;
    u16 saw_tstamp : 1,                 // this segment had a timestamp
        tstamp_ok : 1,
        dsack : 1,                      // a D-SACK is to be sent
        wscale_ok : 1,
        sack_ok : 4,                    // TCP_SACK_SEEN, TCP_FACK_ENABLED, TCP_DSACK_SEEN
        snd_wscale : 4,                 // the peer's shift
        rcv_wscale : 4;                 // ours
    u8 num_sacks;
    u16 user_mss;                       // TCP_MAXSEG
    u16 mss_clamp;                      // largest MSS accepted from the peer
};

static inline void tcp_clear_options(struct tcp_options_received *rx_opt)
{
    rx_opt->tstamp_ok = rx_opt->sack_ok = 0;
    rx_opt->wscale_ok = rx_opt->snd_wscale = 0;
}

// A Fast Open cookie; len -1 is invalid or absent, 0 a request.
#define TCP_FASTOPEN_COOKIE_MIN 4
#define TCP_FASTOPEN_COOKIE_MAX 16
#define TCP_FASTOPEN_COOKIE_SIZE 8

struct tcp_fastopen_cookie {
    s8 len;
    u8 val[TCP_FASTOPEN_COOKIE_MAX];
};

// A client's SYN with data, from the send call until the SYN has taken it.
struct tcp_fastopen_request {
    struct tcp_fastopen_cookie cookie;
    struct msghdr *data;
    size_t size;
    int copied;
};

// Options chosen for one outgoing segment.
#define OPTION_SACK_ADVERTISE   (1 << 0)
#define OPTION_TS               (1 << 1)
#define OPTION_MD5              (1 << 2)
#define OPTION_WSCALE           (1 << 3)
#define OPTION_FAST_OPEN_COOKIE (1 << 8)

struct tcp_out_options {
    u16 options;                        // OPTION_*
    u16 mss;                            // 0: no MSS option
    u8 ws;                              // window-scale shift
    u8 num_sack_blocks;
    u8 hash_size;
    __u8 *hash_location;                // where the MD5 digest goes
    __u32 tsval, tsecr;
    struct tcp_fastopen_cookie *fastopen_cookie;
};

// ---- MD5 signatures -------------------------------------------------------------------------

union tcp_md5_addr {
    struct in_addr a4;
    struct in6_addr a6;
};

struct tcp_md5sig_key {
    struct hlist_node node;
    u8 keylen;
    u8 family;                          // AF_INET or AF_INET6
    union tcp_md5_addr addr;            // the peer
    u8 key[TCP_MD5SIG_MAXKEYLEN];
    struct callback_head rcu;
};

struct tcp_md5sig_info {
    struct hlist_head head;
    struct callback_head rcu;
};

// The IPv4 pseudo-header of a digest.
struct tcp4_pseudohdr {
    __be32 saddr;
    __be32 daddr;
    __u8 pad;
    __u8 protocol;
    __be16 len;
};
static_assert(sizeof(struct tcp4_pseudohdr) == 12);

// One CPU's MD5 hashing state, used with bottom halves disabled.
struct tcp_md5sig_pool {
    struct hash_desc md5_desc;
    union {
        struct tcp4_pseudohdr ip4;
        u8 ip6[40];                     // the IPv6 pseudo-header
    } md5_blk;
};

// Family operations for MD5 signatures of a socket and of a request.
struct tcp_sock_af_ops {
    struct tcp_md5sig_key *(*md5_lookup)(struct sock *sk, struct sock *addr_sk);
    int (*calc_md5_hash)(char *location, struct tcp_md5sig_key *md5, const struct sock *sk,
                         const struct request_sock *req, const struct sk_buff *skb);
    int (*md5_parse)(struct sock *sk, user_ptr<char> optval, int optlen);
};

struct tcp_request_sock_ops {
    struct tcp_md5sig_key *(*md5_lookup)(struct sock *sk, struct request_sock *req);
    int (*calc_md5_hash)(char *location, struct tcp_md5sig_key *md5, const struct sock *sk,
                         const struct request_sock *req, const struct sk_buff *skb);
};

// ---- Congestion control ---------------------------------------------------------------------

enum tcp_ca_event {
    CA_EVENT_TX_START = 0,              // first transmit when nothing is in flight
    CA_EVENT_CWND_RESTART = 1,          // after idle
    CA_EVENT_COMPLETE_CWR = 2,
    CA_EVENT_LOSS = 3,                  // the retransmission timer fired
    CA_EVENT_FAST_ACK = 4,
    CA_EVENT_SLOW_ACK = 5,
};

#define TCP_CONG_NON_RESTRICTED 0x1     // any user may select it
#define TCP_CONG_RTT_STAMP      0x2     // wants microsecond RTT samples

struct tcp_congestion_ops {
    struct list_head list;              // in tcp_cong_list
    unsigned long flags;
    void (*init)(struct sock *sk);
    void (*release)(struct sock *sk);
    u32 (*ssthresh)(struct sock *sk);   // required
    u32 (*min_cwnd)(const struct sock *sk);
    void (*cong_avoid)(struct sock *sk, u32 ack, u32 acked, u32 in_flight);    // required
    void (*set_state)(struct sock *sk, u8 new_state);
    void (*cwnd_event)(struct sock *sk, enum tcp_ca_event ev);
    u32 (*undo_cwnd)(struct sock *sk);
    void (*pkts_acked)(struct sock *sk, u32 num_acked, s32 rtt_us);    // rtt_us -1: no sample
    void (*get_info)(struct sock *sk, u32 ext, struct sk_buff *skb);
    char name[TCP_CA_NAME_MAX];
    struct module *owner;
};

// ---- The TCP socket -------------------------------------------------------------------------

struct tcp_sock {
    struct inet_connection_sock inet_conn;     // first: a sock pointer converts
    u16 tcp_header_len;                 // 20, or 32 with timestamps
    u16 xmit_size_goal_segs;
    __be32 pred_flags;                  // header prediction; 0: fast path off

    u32 rcv_nxt;
    u32 copied_seq;                     // head of data not yet read
    u32 rcv_wup;                        // rcv_nxt at the last window update
    u32 snd_nxt;
    u32 snd_una;
    u32 snd_sml;                        // end of the last small segment (Nagle)
    u32 rcv_tstamp;                     // last ACK received (keepalive)
    u32 lsndtime;                       // last data sent
    u32 tsoffset;
    u32 challenge_timestamp;            // second of challenge_count (jiffies / HZ)
    u32 challenge_count;                // challenge ACKs sent in that second

    struct list_head tsq_node;          // in the per-CPU small-queue list
    unsigned long tsq_flags;            // enum tsq_flags, atomic bits

    // Segments held for a sleeping reader.
    struct {
        struct sk_buff_head prequeue;
        struct task_struct *task;
        struct iovec *iov;
        int memory;
        int len;
    } ucopy;

    u32 snd_wl1;                        // segment that last updated the send window
    u32 snd_wnd;                        // scaled
    u32 max_window;
    u32 mss_cache;                      // effective send MSS
    u32 window_clamp;
    u32 rcv_ssthresh;
    u16 advmss;
    u8 unused;
    u8 nonagle : 4,                     // TCP_NAGLE_*
       thin_lto : 1,
       thin_dupack : 1,
       repair : 1,
       frto : 1;
    u8 repair_queue;
    u8 do_early_retrans : 1,
       syn_data : 1,
       syn_fastopen : 1,
       syn_data_acked : 1;
    u32 tlp_high_seq;                   // snd_nxt at a loss probe

    // RTT state (srtt x 8, deviations x 4).
    u32 srtt;
    u32 mdev;
    u32 mdev_max;
    u32 rttvar;
    u32 rtt_seq;

    u32 packets_out;
    u32 retrans_out;

    u16 urg_data;                       // low byte the urgent byte; TCP_URG_*
    u8 ecn_flags;                       // TCP_ECN_*
    u8 reordering;
    u32 snd_up;

    u8 keepalive_probes;                // 0: the sysctl

    struct tcp_options_received rx_opt;

    // Congestion state.
    u32 snd_ssthresh;
    u32 snd_cwnd;
    u32 snd_cwnd_cnt;
    u32 snd_cwnd_clamp;
    u32 snd_cwnd_used;
    u32 snd_cwnd_stamp;
    u32 prior_cwnd;
    u32 prr_delivered;
    u32 prr_out;

    u32 rcv_wnd;
    u32 write_seq;                      // tail of queued data
    u32 notsent_lowat;                  // 0: the sysctl
    u32 pushed_seq;
    u32 lost_out;
    u32 sacked_out;
    u32 fackets_out;
    u32 tso_deferred;                   // (jiffies << 1) + 1 of the deferral, 0 none

    struct sk_buff *lost_skb_hint;
    struct sk_buff *retransmit_skb_hint;

    struct sk_buff_head out_of_order_queue;

    struct tcp_sack_block duplicate_sack[1];
    struct tcp_sack_block selective_acks[4];
    struct tcp_sack_block recv_sack_cache[4];

    struct sk_buff *highest_sack;       // just above the highest SACKed sequence

    int lost_cnt_hint;
    u32 retransmit_high;
    u32 lost_retrans_low;
    u32 prior_ssthresh;
    u32 high_seq;
    u32 retrans_stamp;                  // first retransmission of the oldest segment
    u32 undo_marker;
    int undo_retrans;
    u32 total_retrans;

    u32 urg_seq;
    unsigned int keepalive_time;        // jiffies, 0: the sysctl
    unsigned int keepalive_intvl;       // jiffies, 0: the sysctl

    int linger2;                        // 0: sysctl, negative: reset at once

    struct {
        u32 rtt;                        // x 8
        u32 seq;
        u32 time;
    } rcv_rtt_est;

    struct {
        int space;
        u32 seq;
        u32 time;
    } rcvq_space;

    struct {
        u32 probe_seq_start;
        u32 probe_seq_end;
    } mtu_probe;
    u32 mtu_info;                       // reported while the socket was owned

    const struct tcp_sock_af_ops *af_specific;
    struct tcp_md5sig_info __rcu *md5sig_info;

    struct tcp_fastopen_request *fastopen_req;
    struct request_sock *fastopen_rsk;
};

static inline struct tcp_sock *tcp_sk(const struct sock *sk)
{
    return (struct tcp_sock *)sk;
}

// The timestamp clock: jiffies.
#define tcp_time_stamp ((__u32)(jiffies))

static inline unsigned int tcp_left_out(const struct tcp_sock *tp)
{
    return tp->sacked_out + tp->lost_out;
}

// Segments the network holds now.
static inline unsigned int tcp_packets_in_flight(const struct tcp_sock *tp)
{
    return tp->packets_out - tcp_left_out(tp) + tp->retrans_out;
}

static inline void tcp_ca_event(struct sock *sk, const enum tcp_ca_event event)
{
    const struct inet_connection_sock *icsk = inet_csk(sk);
    if (icsk->icsk_ca_ops->cwnd_event)
        icsk->icsk_ca_ops->cwnd_event(sk, event);
}

// The threshold to keep: in CWR or Recovery the current one, else at least
// three quarters of the window.
static inline __u32 tcp_current_ssthresh(const struct sock *sk)
{
    const struct tcp_sock *tp = tcp_sk(sk);
    if ((1 << inet_csk(sk)->icsk_ca_state) & (TCPF_CA_CWR | TCPF_CA_Recovery))
        return tp->snd_ssthresh;
    __u32 three_quarters = (tp->snd_cwnd >> 1) + (tp->snd_cwnd >> 2);
    return tp->snd_ssthresh > three_quarters ? tp->snd_ssthresh : three_quarters;
}

// The TIME-WAIT socket of TCP.
struct tcp_timewait_sock {
    struct inet_timewait_sock tw_sk;
    u32 tw_rcv_nxt;
    u32 tw_snd_nxt;
    u32 tw_rcv_wnd;
    u32 tw_ts_offset;
    u32 tw_ts_recent;
    long tw_ts_recent_stamp;            // seconds
    struct tcp_md5sig_key *tw_md5_key;
};

static inline struct tcp_timewait_sock *tcp_twsk(const struct sock *sk)
{
    return (struct tcp_timewait_sock *)sk;
}

enum tcp_tw_status {
    TCP_TW_SUCCESS = 0,
    TCP_TW_RST = 1,
    TCP_TW_ACK = 2,
    TCP_TW_SYN = 3,
};

// The TCP request.
struct tcp_request_sock {
    struct inet_request_sock req;
    const struct tcp_request_sock_ops *af_specific;
    struct sock *listener;              // Fast Open: the listener, held
    u32 rcv_isn;
    u32 snt_isn;
    u32 snt_synack;                     // jiffies of the first SYN-ACK
    u32 rcv_nxt;                        // Fast Open children
};

static inline struct tcp_request_sock *tcp_rsk(const struct request_sock *req)
{
    return (struct tcp_request_sock *)req;
}

extern "C" {
// Tunables of net.ipv4 read by TCP without locks.
extern int sysctl_tcp_timestamps;
extern int sysctl_tcp_window_scaling;
extern int sysctl_tcp_sack;
extern int sysctl_tcp_retrans_collapse;
extern int sysctl_tcp_syn_retries;
extern int sysctl_tcp_synack_retries;
extern int sysctl_tcp_max_orphans;
extern int sysctl_tcp_keepalive_time;       // jiffies
extern int sysctl_tcp_keepalive_probes;
extern int sysctl_tcp_keepalive_intvl;      // jiffies
extern int sysctl_tcp_retries1;
extern int sysctl_tcp_retries2;
extern int sysctl_tcp_fin_timeout;          // jiffies
extern int sysctl_tcp_syncookies;
extern int sysctl_tcp_fastopen;
extern int sysctl_tcp_abort_on_overflow;
extern int sysctl_tcp_stdurg;
extern int sysctl_tcp_rfc1337;
extern int sysctl_max_syn_backlog;
extern int sysctl_tcp_orphan_retries;
extern int sysctl_tcp_fack;
extern int sysctl_tcp_reordering;
extern int sysctl_tcp_dsack;
extern long sysctl_tcp_mem[3];              // pages
extern int sysctl_tcp_wmem[3];
extern int sysctl_tcp_rmem[3];
extern unsigned int sysctl_tcp_notsent_lowat;
extern int sysctl_tcp_app_win;
extern int sysctl_tcp_adv_win_scale;
extern int sysctl_tcp_tw_reuse;
extern int sysctl_tcp_frto;
extern int sysctl_tcp_low_latency;
extern int sysctl_tcp_nometrics_save;
extern int sysctl_tcp_moderate_rcvbuf;
extern int sysctl_tcp_tso_win_divisor;
extern int sysctl_tcp_mtu_probing;
extern int sysctl_tcp_base_mss;
extern int sysctl_tcp_workaround_signed_windows;
extern int sysctl_tcp_limit_output_bytes;
extern int sysctl_tcp_challenge_ack_limit;
extern int sysctl_tcp_slow_start_after_idle;
extern int sysctl_tcp_thin_linear_timeouts;
extern int sysctl_tcp_thin_dupack;
extern int sysctl_tcp_early_retrans;
extern int sysctl_tcp_min_tso_segs;
extern int sysctl_tcp_autocorking;

// Memory and socket accounting shared by every TCP socket.
extern atomic_long_t tcp_memory_allocated;     // pages
extern struct percpu_counter tcp_sockets_allocated;
extern struct percpu_counter tcp_orphan_count;
extern int tcp_memory_pressure;

extern struct inet_timewait_death_row tcp_death_row;
extern struct inet_hashinfo tcp_hashinfo;

// Options of received segments: estab non-zero takes only timestamps and
// SACK; foc may be null.
void tcp_parse_options(const struct sk_buff *skb, struct tcp_options_received *opt_rx,
                       int estab, struct tcp_fastopen_cookie *foc);
bool tcp_parse_aligned_timestamp(struct tcp_sock *tp, const struct tcphdr *th);
// The 16 signature bytes of an MD5 option, or null.
const u8 *tcp_parse_md5sig_option(const struct tcphdr *th);

// Options of sent segments: each chooser returns the bytes of option space
// it used and the MD5 key (or null) through md5.
void tcp_options_write(__be32 *ptr, struct tcp_sock *tp, struct tcp_out_options *opts);
unsigned int tcp_syn_options(struct sock *sk, struct sk_buff *skb,
                             struct tcp_out_options *opts, struct tcp_md5sig_key **md5);
unsigned int tcp_synack_options(struct sock *sk, struct request_sock *req, unsigned int mss,
                                struct sk_buff *skb, struct tcp_out_options *opts,
                                struct tcp_md5sig_key **md5, struct tcp_fastopen_cookie *foc);
unsigned int tcp_established_options(struct sock *sk, struct sk_buff *skb,
                                     struct tcp_out_options *opts,
                                     struct tcp_md5sig_key **md5);
int tcp_transmit_skb(struct sock *sk, struct sk_buff *skb, int clone_it, gfp_t gfp_mask);

// Of the output engine and loss recovery, called by the transmit path.
u16 tcp_select_window(struct sock *sk);
void tcp_wfree(struct sk_buff *skb);
void tcp_enter_cwr(struct sock *sk, const int set_ssthresh);

// MD5 hashing: the per-CPU pool, made once and never freed.
bool tcp_alloc_md5sig_pool(void);
struct tcp_md5sig_pool *tcp_get_md5sig_pool(void);
void tcp_put_md5sig_pool(void);
int tcp_md5_hash_header(struct tcp_md5sig_pool *hp, const struct tcphdr *th);
int tcp_md5_hash_skb_data(struct tcp_md5sig_pool *hp, const struct sk_buff *skb,
                          unsigned int header_len);
int tcp_md5_hash_key(struct tcp_md5sig_pool *hp, const struct tcp_md5sig_key *key);
int tcp_v4_md5_hash_pseudoheader(struct tcp_md5sig_pool *hp, __be32 daddr, __be32 saddr,
                                 int nbytes);
// The signature over the pseudo-header pseudo hashes, the TCP header, the
// payload of skb when given, and the key: 0 with 16 bytes in md5_hash, or
// 1 with them zeroed. Either family.
int tcp_md5_sign_segment(char *md5_hash, const struct tcp_md5sig_key *key,
                         const struct tcphdr *th, const struct sk_buff *skb,
                         int (*pseudo)(struct tcp_md5sig_pool *hp, const void *arg),
                         const void *arg);
// The digests: 0 with 16 bytes in md5_hash, or 1 with them zeroed.
int tcp_v4_md5_hash_hdr(char *md5_hash, const struct tcp_md5sig_key *key, __be32 daddr,
                        __be32 saddr, const struct tcphdr *th);
int tcp_v4_md5_hash_skb(char *md5_hash, struct tcp_md5sig_key *key, const struct sock *sk,
                        const struct request_sock *req, const struct sk_buff *skb);

// MD5 keys of a socket, by peer; changed under the socket lock, read
// under RCU.
struct tcp_md5sig_key *tcp_md5_do_lookup(struct sock *sk, const union tcp_md5_addr *addr,
                                         int family);
struct tcp_md5sig_key *tcp_v4_md5_lookup(struct sock *sk, struct sock *addr_sk);
struct tcp_md5sig_key *tcp_v4_reqsk_md5_lookup(struct sock *sk, struct request_sock *req);
int tcp_md5_do_add(struct sock *sk, const union tcp_md5_addr *addr, int family,
                   const u8 *newkey, u8 newkeylen, gfp_t gfp);
int tcp_md5_do_del(struct sock *sk, const union tcp_md5_addr *addr, int family);
// Every key and the list itself, each freed after a grace period.
void tcp_clear_md5_list(struct sock *sk);
// The user's key record, copied and checked: 0, -EINVAL or -EFAULT.
int tcp_md5sig_copy_record(struct tcp_md5sig *cmd, user_ptr<char> optval, int optlen);
int tcp_v4_parse_md5_keys(struct sock *sk, user_ptr<char> optval, int optlen);
// Whether a received segment must be dropped for its signature (or its
// missing one); counts why.
bool tcp_v4_inbound_md5_hash(struct sock *sk, const struct sk_buff *skb);
extern const struct tcp_sock_af_ops tcp_sock_ipv4_specific;
extern const struct tcp_request_sock_ops tcp_request_sock_ipv4_ops;

// Congestion-control modules.
extern struct tcp_congestion_ops tcp_init_congestion_ops;
extern struct tcp_congestion_ops tcp_reno;
int tcp_register_congestion_control(struct tcp_congestion_ops *type);
void tcp_unregister_congestion_control(struct tcp_congestion_ops *type);
struct tcp_congestion_ops *tcp_ca_find(const char *name);
int tcp_set_congestion_control(struct sock *sk, const char *name);
void tcp_init_congestion_control(struct sock *sk);
void tcp_cleanup_congestion_control(struct sock *sk);
// Returns the ACKed segments slow start did not use.
int tcp_slow_start(struct tcp_sock *tp, u32 acked);
void tcp_cong_avoid_ai(struct tcp_sock *tp, u32 w);
bool tcp_is_cwnd_limited(const struct sock *sk, u32 in_flight);
u32 tcp_reno_ssthresh(struct sock *sk);
u32 tcp_reno_min_cwnd(const struct sock *sk);
void tcp_reno_cong_avoid(struct sock *sk, u32 ack, u32 acked, u32 in_flight);
__u32 tcp_init_cwnd(const struct tcp_sock *tp, const struct dst_entry *dst);
void tcp_cwnd_application_limited(struct sock *sk);

// RTT and retransmission timeout (jiffies).
u32 tcp_rto_min(struct sock *sk);
void tcp_rtt_estimator(struct sock *sk, const __u32 mrtt);
void tcp_set_rto(struct sock *sk);
// flag: the ACK's FLAG_* bits. Returns whether a sample was taken.
bool tcp_ack_update_rtt(struct sock *sk, const int flag, s32 seq_rtt, s32 sack_rtt);
void tcp_rcv_rtt_update(struct tcp_sock *tp, u32 sample, int win_dep);
void tcp_rcv_rtt_measure(struct tcp_sock *tp);
void tcp_rcv_rtt_measure_ts(struct sock *sk, const struct sk_buff *skb);

// Fast Open cookies of the server.
void tcp_fastopen_cookie_gen(__be32 src, __be32 dst, struct tcp_fastopen_cookie *foc);
void tcp_fastopen_ctx_free(struct callback_head *head);

// SYN cookies. The keys: twelve words hashed and a five-word start state.
#define SYNCOOKIE_KEY_WORDS     17
#define SYNCOOKIE_MSS_ENTRIES   4
#define SYNCOOKIE_TICK          (60 * HZ)   // one step of the cookie's counter
extern u32 syncookie_secret[2][SYNCOOKIE_KEY_WORDS];
u32 tcp_cookie_time(void);
// Rounds *mssp down to the MSS the cookie encodes.
__u32 __cookie_v4_init_sequence(const struct iphdr *iph, const struct tcphdr *th, __u16 *mssp);
// The MSS the cookie encodes, 0 for a forged or stale one.
int __cookie_v4_check(const struct iphdr *iph, const struct tcphdr *th, u32 cookie);
__u32 cookie_v4_init_sequence(struct sock *sk, struct sk_buff *skb, __u16 *mssp);
__u32 cookie_init_timestamp(struct request_sock *req);
bool cookie_check_timestamp(struct tcp_options_received *tcp_opt, struct net *net, bool *ecn_ok);

// The metrics cache: what earlier connections learnt about a peer.
struct tcp_metrics_block;
struct tcp_metrics_block *tcp_get_metrics(struct sock *sk, struct dst_entry *dst, bool create);
void tcp_init_metrics(struct sock *sk);
void tcp_update_metrics(struct sock *sk);
bool tcp_peer_is_proven(struct request_sock *req, struct dst_entry *dst, bool paws_check);
void tcp_fetch_timewait_stamp(struct sock *sk, struct dst_entry *dst);
bool tcp_remember_stamp(struct sock *sk);
bool tcp_tw_remember_stamp(struct inet_timewait_sock *tw);
void tcp_fastopen_cache_get(struct sock *sk, u16 *mss, struct tcp_fastopen_cookie *cookie,
                            int *syn_loss, unsigned long *last_syn_loss);
void tcp_fastopen_cache_set(struct sock *sk, u16 mss, struct tcp_fastopen_cookie *cookie,
                            bool syn_lost);
void tcp_metrics_init(void);

// Fast Open: the key in use (RCU), made once at random.
extern struct tcp_fastopen_context __rcu *tcp_fastopen_ctx;
void tcp_fastopen_init_key_once(bool publish);
int tcp_fastopen_reset_cipher(void *key, unsigned int len);

// Congestion-control algorithms by name.
int tcp_set_default_congestion_control(const char *name);
void tcp_get_default_congestion_control(char *name);
void tcp_get_available_congestion_control(char *buf, size_t maxlen);
void tcp_get_allowed_congestion_control(char *buf, size_t maxlen);
int tcp_set_allowed_congestion_control(char *val);

// Registers the TCP offload callbacks (IPv4 offload start-up calls it).
int tcpv4_offload_init(void);

// ---- The socket: states, lifecycle, limits and start-up (tcp.cpp)

// Protocol part of socket creation: defaults, timers, buffers.
void tcp_init_sock(struct sock *sk);
void tcp_set_state(struct sock *sk, int state);
// The final close: CLOSE, timers off, destroyed when orphaned.
void tcp_done(struct sock *sk);
void tcp_shutdown(struct sock *sk, int how);
void tcp_close(struct sock *sk, long timeout);
// Back to a reusable CLOSE with the same binding; called locked. Returns 0.
int tcp_disconnect(struct sock *sk, int flags);
void tcp_enter_memory_pressure(struct sock *sk);
// Whether orphans (the count shifted left by shift) or TCP memory are over
// their limits; logs which.
bool tcp_check_oom(struct sock *sk, int shift);
void tcp_sock_destruct(struct sock *sk);
// Time an orphan stays in FIN-WAIT-2, jiffies: at least 3.5 RTO.
int tcp_fin_time(const struct sock *sk);
// Start-up: hash tables sized by memory or "thash_entries=", memory limits.
void tcp_init(void);

// Keepalive settings of a socket, its own or the system's.
static inline int keepalive_intvl_when(const struct tcp_sock *tp)
{
    return tp->keepalive_intvl ? (int)tp->keepalive_intvl : sysctl_tcp_keepalive_intvl;
}

static inline int keepalive_time_when(const struct tcp_sock *tp)
{
    return tp->keepalive_time ? (int)tp->keepalive_time : sysctl_tcp_keepalive_time;
}

static inline int keepalive_probes(const struct tcp_sock *tp)
{
    return tp->keepalive_probes ? tp->keepalive_probes : sysctl_tcp_keepalive_probes;
}

// Idle time of the connection: since the last segment or the last ACK.
static inline u32 keepalive_time_elapsed(const struct tcp_sock *tp)
{
    const struct inet_connection_sock *icsk = &tp->inet_conn;
    u32 since_seg = tcp_time_stamp - icsk->icsk_ack.lrcvtime;
    u32 since_ack = tcp_time_stamp - tp->rcv_tstamp;
    return since_seg < since_ack ? since_seg : since_ack;
}

static inline void tcp_clear_xmit_timers(struct sock *sk)
{
    inet_csk_clear_xmit_timers(sk);
}

// Frees the whole write queue, uncharging each segment.
void tcp_write_queue_purge(struct sock *sk);


// ---- Socket options and the connection report (tcp_sockopt.cpp)

int tcp_setsockopt(struct sock *sk, int level, int optname, user_ptr<char> optval,
                   unsigned int optlen);
int tcp_getsockopt(struct sock *sk, int level, int optname, user_ptr<char> optval,
                   user_ptr<int> optlen);
// The connection report; reads the socket without locks.
void tcp_get_info(const struct sock *sk, struct tcp_info *info);
// Deferred accept: seconds to SYN-ACK retransmissions and back.
u8 secs_to_retrans(int seconds, int timeout, int rto_max);
int retrans_to_secs(u8 retrans, int timeout, int rto_max);
// A listener's Fast Open queue, made on first use, holding backlog
// pending requests; 0 or -ENOMEM.
int fastopen_init_queue(struct sock *sk, int backlog);


// ---- Mini sockets: TIME-WAIT and SYN-RECV processing (tcp_minisocks.cpp)

// Hands a closing socket to a TIME-WAIT object (state TCP_TIME_WAIT or
// TCP_FIN_WAIT2, staying timeo) and finishes the full socket.
void tcp_time_wait(struct sock *sk, int state, int timeo);
// A segment for a TIME-WAIT socket. For TCP_TW_SUCCESS and TCP_TW_RST the
// reference on tw is dropped here, for the others the caller keeps it.
enum tcp_tw_status tcp_timewait_state_process(struct inet_timewait_sock *tw,
                                              struct sk_buff *skb, const struct tcphdr *th);
// A segment for a pending request: the child when the handshake completes,
// sk itself when the caller must reset, or null (consumed or dropped).
struct sock *tcp_check_req(struct sock *sk, struct sk_buff *skb, struct request_sock *req,
                           struct request_sock **prev, bool fastopen);
// A child cloned from the listener, locked with one reference, or null.
struct sock *tcp_create_openreq_child(struct sock *sk, struct request_sock *req,
                                      struct sk_buff *skb);
// Hands the completing segment to the child, then unlocks and drops it.
// Non-zero: the caller sends a reset.
int tcp_child_process(struct sock *parent, struct sock *child, struct sk_buff *skb);
void tcp_twsk_destructor(struct sock *sk);

// PAWS: whether a timestamp may be accepted against ts_recent, paws_win
// ticks older at most; a stamp 24 days old or no ts_recent accepts any.
static inline bool tcp_paws_check(const struct tcp_options_received *rx_opt, int paws_win)
{
    if ((s32)(rx_opt->ts_recent - rx_opt->rcv_tsval) <= paws_win)
        return true;
    if (get_seconds() - (unsigned long)rx_opt->ts_recent_stamp >= TCP_PAWS_24DAYS)
        return true;
    return rx_opt->ts_recent == 0;
}

// A failed check rejects, but for an RST when the stamp is a maximum
// segment lifetime old (the peer may have rebooted).
static inline bool tcp_paws_reject(const struct tcp_options_received *rx_opt, int rst)
{
    if (tcp_paws_check(rx_opt, 0))
        return false;
    return !(rst && get_seconds() - (unsigned long)rx_opt->ts_recent_stamp >= TCP_PAWS_MSL);
}


// ---- Output engine (tcp_output.cpp)

// The write queue: sent segments before sk_send_head, unsent from it on.
static inline struct sk_buff *tcp_write_queue_head(const struct sock *sk)
{
    return skb_peek(&sk->sk_write_queue);
}

static inline struct sk_buff *tcp_write_queue_tail(const struct sock *sk)
{
    return skb_peek_tail(&sk->sk_write_queue);
}

static inline struct sk_buff *tcp_write_queue_next(const struct sock *sk,
                                                   const struct sk_buff *skb)
{
    return skb_queue_next(&sk->sk_write_queue, skb);
}

static inline struct sk_buff *tcp_write_queue_prev(const struct sock *sk,
                                                   const struct sk_buff *skb)
{
    return skb_queue_prev(&sk->sk_write_queue, skb);
}

#define tcp_for_write_queue(skb, sk) skb_queue_walk(&(sk)->sk_write_queue, skb)
#define tcp_for_write_queue_from(skb, sk) skb_queue_walk_from(&(sk)->sk_write_queue, skb)
#define tcp_for_write_queue_from_safe(skb, tmp, sk) \
    skb_queue_walk_from_safe(&(sk)->sk_write_queue, skb, tmp)

static inline struct sk_buff *tcp_send_head(const struct sock *sk)
{
    return sk->sk_send_head;
}

static inline bool tcp_skb_is_last(const struct sock *sk, const struct sk_buff *skb)
{
    return skb_queue_is_last(&sk->sk_write_queue, skb);
}

static inline bool tcp_write_queue_empty(const struct sock *sk)
{
    return skb_queue_empty(&sk->sk_write_queue);
}

// The send head moves past a segment just sent.
static inline void tcp_advance_send_head(struct sock *sk, const struct sk_buff *skb)
{
    sk->sk_send_head = tcp_skb_is_last(sk, skb) ? nullptr : tcp_write_queue_next(sk, skb);
}

// A segment leaving the queue is neither the send head nor the SACK mark.
static inline void tcp_check_send_head(struct sock *sk, const struct sk_buff *skb_unlinked)
{
    if (sk->sk_send_head == skb_unlinked)
        sk->sk_send_head = nullptr;
    if (tcp_sk(sk)->highest_sack == skb_unlinked)
        tcp_sk(sk)->highest_sack = nullptr;
}

static inline void tcp_init_send_head(struct sock *sk)
{
    sk->sk_send_head = nullptr;
}

static inline void __tcp_add_write_queue_tail(struct sock *sk, struct sk_buff *skb)
{
    __skb_queue_tail(&sk->sk_write_queue, skb);
}

// Appends, making skb the send head when nothing else waits.
static inline void tcp_add_write_queue_tail(struct sock *sk, struct sk_buff *skb)
{
    __tcp_add_write_queue_tail(sk, skb);
    if (sk->sk_send_head == nullptr) {
        sk->sk_send_head = skb;
        if (tcp_sk(sk)->highest_sack == nullptr)
            tcp_sk(sk)->highest_sack = skb;
    }
}

static inline void tcp_insert_write_queue_after(struct sk_buff *skb, struct sk_buff *buff,
                                                struct sock *sk)
{
    __skb_queue_after(&sk->sk_write_queue, skb, buff);
}

// new_skb goes before skb, taking over the send head if skb was it.
static inline void tcp_insert_write_queue_before(struct sk_buff *new_skb, struct sk_buff *skb,
                                                 struct sock *sk)
{
    __skb_queue_before(&sk->sk_write_queue, skb, new_skb);
    if (sk->sk_send_head == skb)
        sk->sk_send_head = new_skb;
}

static inline void tcp_unlink_write_queue(struct sk_buff *skb, struct sock *sk)
{
    __skb_unlink(skb, &sk->sk_write_queue);
}

// Frees a segment of the write queue, returning its charge.
static inline void sk_wmem_free_skb(struct sock *sk, struct sk_buff *skb)
{
    sock_set_flag(sk, SOCK_QUEUE_SHRUNK);
    sk->sk_wmem_queued -= (int)skb->truesize;
    sk_mem_uncharge(sk, (int)skb->truesize);
    __kfree_skb(skb);
}

// The right edge of the peer's window.
static inline u32 tcp_wnd_end(const struct tcp_sock *tp)
{
    return tp->snd_una + tp->snd_wnd;
}

static inline void tcp_skb_pcount_set(struct sk_buff *skb, int segs)
{
    skb_shinfo(skb)->gso_segs = (u16)segs;
}

// A segment that carries no data: flags, seq, and a count of one.
static inline void tcp_init_nondata_skb(struct sk_buff *skb, u32 seq, u8 flags)
{
    skb->ip_summed = CHECKSUM_PARTIAL;
    skb->csum = 0;
    TCP_SKB_CB(skb)->tcp_flags = flags;
    TCP_SKB_CB(skb)->sacked = 0;
    tcp_skb_pcount_set(skb, 1);
    skb_shinfo(skb)->gso_size = 0;
    skb_shinfo(skb)->gso_type = 0;
    TCP_SKB_CB(skb)->seq = seq;
    if (flags & (TCPHDR_SYN | TCPHDR_FIN))
        seq++;
    TCP_SKB_CB(skb)->end_seq = seq;
}

bool tcp_write_xmit(struct sock *sk, unsigned int mss_now, int nonagle, int push_one,
                    gfp_t gfp);
void __tcp_push_pending_frames(struct sock *sk, unsigned int cur_mss, int nonagle);
void tcp_push_one(struct sock *sk, unsigned int mss_now);
bool tcp_may_send_now(struct sock *sk);
int tcp_fragment(struct sock *sk, struct sk_buff *skb, u32 len, unsigned int mss_now);
int tcp_trim_head(struct sock *sk, struct sk_buff *skb, u32 len);
void __pskb_trim_head(struct sk_buff *skb, int len);
void tcp_set_skb_tso_segs(const struct sock *sk, struct sk_buff *skb, unsigned int mss_now);
int tcp_init_tso_segs(const struct sock *sk, struct sk_buff *skb, unsigned int mss_now);
void tcp_adjust_pcount(struct sock *sk, const struct sk_buff *skb, int decr);
void tcp_event_new_data_sent(struct sock *sk, const struct sk_buff *skb);
int tcp_mtu_to_mss(struct sock *sk, int pmtu);
int tcp_mss_to_mtu(struct sock *sk, int mss);
void tcp_mtup_init(struct sock *sk);
unsigned int tcp_sync_mss(struct sock *sk, u32 pmtu);
unsigned int tcp_current_mss(struct sock *sk);
u32 __tcp_select_window(struct sock *sk);
void tcp_select_initial_window(int space, u32 mss, u32 *rcv_wnd, u32 *window_clamp,
                               int wscale_ok, u8 *rcv_wscale, u32 init_rcv_wnd);
u32 tcp_default_init_rwnd(u32 mss);
void tcp_tasklet_func(unsigned long data);
void tcp_tsq_handler(struct sock *sk);
void tcp_release_cb(struct sock *sk);
void tcp_tasklet_init(void);

// Everything queued and not yet sent goes while the windows allow.
static inline void tcp_push_pending_frames(struct sock *sk)
{
    if (tcp_send_head(sk))
        __tcp_push_pending_frames(sk, tcp_current_mss(sk), tcp_sk(sk)->nonagle);
}

// ---- Retransmission, control segments and timers (tcp_timer.cpp)

// The zero-window probe's interval before back-off.
static inline unsigned long tcp_probe0_base(const struct sock *sk)
{
    return inet_csk(sk)->icsk_rto > TCP_RTO_MIN ? inet_csk(sk)->icsk_rto : TCP_RTO_MIN;
}

// Data waits, nothing is in flight and no timer runs: probe the window.
static inline void tcp_check_probe_timer(struct sock *sk)
{
    const struct tcp_sock *tp = tcp_sk(sk);
    const struct inet_connection_sock *icsk = inet_csk(sk);
    if (!tp->packets_out && !icsk->icsk_pending)
        inet_csk_reset_xmit_timer(sk, ICSK_TIME_PROBE0, icsk->icsk_rto, TCP_RTO_MAX);
}

int __tcp_retransmit_skb(struct sock *sk, struct sk_buff *skb);
int tcp_retransmit_skb(struct sock *sk, struct sk_buff *skb);
void tcp_xmit_retransmit_queue(struct sock *sk);
bool tcp_schedule_loss_probe(struct sock *sk);
void tcp_send_loss_probe(struct sock *sk);
int tcp_connect(struct sock *sk);
void tcp_connect_queue_skb(struct sock *sk, struct sk_buff *skb);
struct sk_buff *tcp_make_synack(struct sock *sk, struct dst_entry *dst,
                                struct request_sock *req, struct tcp_fastopen_cookie *foc);
int tcp_send_synack(struct sock *sk);
void tcp_send_ack(struct sock *sk);
void tcp_send_delayed_ack(struct sock *sk);
void tcp_send_fin(struct sock *sk);
void tcp_send_active_reset(struct sock *sk, gfp_t priority);
int tcp_xmit_probe_skb(struct sock *sk, int urgent);
int tcp_write_wakeup(struct sock *sk);
void tcp_send_probe0(struct sock *sk);
void tcp_send_window_probe(struct sock *sk);
void tcp_init_xmit_timers(struct sock *sk);
void tcp_write_timer_handler(struct sock *sk);
void tcp_delack_timer_handler(struct sock *sk);
void tcp_retransmit_timer(struct sock *sk);
void tcp_set_keepalive(struct sock *sk, int val);
void tcp_syn_ack_timeout(struct sock *sk, struct request_sock *req);
// Whether the oldest segment's retransmissions have run past what
// `boundary` retries allow (or past `timeout` jiffies when it is nonzero).
bool retransmits_timed_out(struct sock *sk, unsigned int boundary, unsigned int timeout,
                           bool syn_set);

// ---- Send calls (tcp_send.cpp)
// Copy or attach user data to the write queue; bytes queued (with those a
// Fast Open SYN took) or a negative error. Both take the socket lock.
int tcp_sendmsg(struct kiocb *iocb, struct sock *sk, struct msghdr *msg, size_t size);
int tcp_sendpage(struct sock *sk, struct page *page, int offset, size_t size, int flags);
// The MSS of the next segment; the size new segments are built to goes
// through size_goal.
int tcp_send_mss(struct sock *sk, int *size_goal, int flags);
// The push rules at the end of a send call (PSH, urgent, auto-corking).
void tcp_push(struct sock *sk, int flags, int mss_now, int nonagle, int size_goal);
// A write-queue buffer with exactly size (rounded up to 4) linear bytes
// after the protocol's header room, charged to sk; null when out of memory.
struct sk_buff *sk_stream_alloc_skb(struct sock *sk, int size, gfp_t gfp);
void tcp_free_fastopen_req(struct tcp_sock *tp);

// A child of a Fast Open listener may send and receive before the
// handshake completes.
static inline bool tcp_passive_fastopen(const struct sock *sk)
{
    return sk->sk_state == TCP_SYN_RECV && tcp_sk(sk)->fastopen_rsk != nullptr;
}

// Segments of at most half the largest window the peer offered, but never
// below 68 bytes with headers.
static inline int tcp_bound_to_half_wnd(const struct tcp_sock *tp, int pktsize)
{
    int cutoff = tp->max_window >= 512 ? (int)(tp->max_window >> 1) : (int)tp->max_window;
    if (cutoff && pktsize > cutoff)
        return cutoff > 68 - (int)tp->tcp_header_len ? cutoff : 68 - (int)tp->tcp_header_len;
    return pktsize;
}


// ---- Receive calls (tcp_recv.cpp)
int tcp_recvmsg(struct kiocb *iocb, struct sock *sk, struct msghdr *msg, size_t len,
                int nonblock, int flags, int *addr_len);
// In-order data handed to a kernel consumer; the caller holds the lock.
typedef int (*sk_read_actor_t)(read_descriptor_t *desc, struct sk_buff *skb,
                               unsigned int offset, size_t len);
int tcp_read_sock(struct sock *sk, read_descriptor_t *desc, sk_read_actor_t recv_actor);
ssize_t tcp_splice_read(struct socket *sock, loff_t *ppos, struct pipe_inode_info *pipe,
                        size_t len, unsigned int flags);
// The receive-queue segment holding seq and the offset into it (consumed
// segments ahead of it are freed), or null.
struct sk_buff *tcp_recv_skb(struct sock *sk, u32 seq, u32 *off);
// The window update that reading copied bytes made possible.
void tcp_cleanup_rbuf(struct sock *sk, int copied);
// The part of the advertised window the peer has not used yet.
static inline u32 tcp_receive_window(const struct tcp_sock *tp)
{
    s32 win = (s32)(tp->rcv_wup + tp->rcv_wnd - tp->rcv_nxt);
    return win < 0 ? 0 : (u32)win;
}
// Feeds the segments queued for a sleeping reader to the backlog handler.
void tcp_prequeue_process(struct sock *sk);
unsigned int tcp_poll(struct file *file, struct socket *sock, struct poll_table_struct *wait);
int tcp_ioctl(struct sock *sk, int cmd, unsigned long arg);


// ---- Segmentation and receive offload (tcp_offload.cpp)
// Cuts a large buffer into gso_size segments: the list, null (only the
// count was fixed for the device) or an error pointer.
struct sk_buff *tcp_gso_segment(struct sk_buff *skb, netdev_features_t features);
int tcp_v4_gso_send_check(struct sk_buff *skb);
// The held list and a received segment: the link of a held buffer that
// must go up now, or null.
struct sk_buff **tcp_gro_receive(struct sk_buff **head, struct sk_buff *skb);
struct sk_buff **tcp4_gro_receive(struct sk_buff **head, struct sk_buff *skb);
int tcp_gro_complete(struct sk_buff *skb);
int tcp4_gro_complete(struct sk_buff *skb, int thoff);


// ---- Receive processing and the state machine (tcp_input.cpp)

// The socket is locked by the receive path (or owned by the task running
// its backlog or prequeue); each consumes the buffer. A non-zero result of
// tcp_rcv_state_process asks the caller to answer with a reset and free it.
void tcp_rcv_established(struct sock *sk, struct sk_buff *skb, const struct tcphdr *th,
                         unsigned int len);
int tcp_rcv_state_process(struct sock *sk, struct sk_buff *skb, const struct tcphdr *th,
                          unsigned int len);
// False: the segment was refused and freed.
bool tcp_validate_incoming(struct sock *sk, struct sk_buff *skb, const struct tcphdr *th,
                           int syn_inerr);
// skb is null for a repaired socket's connect.
void tcp_finish_connect(struct sock *sk, struct sk_buff *skb);
void tcp_reset(struct sock *sk);
void tcp_fin(struct sock *sk);
void tcp_urg(struct sock *sk, struct sk_buff *skb, const struct tcphdr *th);
void __tcp_ack_snd_check(struct sock *sk, int ofo_possible);
void tcp_send_dupack(struct sock *sk, const struct sk_buff *skb);
// A D-SACK block for the next ACK.
void tcp_dsack_set(struct sock *sk, u32 seq, u32 end_seq);
void tcp_dsack_extend(struct sock *sk, u32 seq, u32 end_seq);
void tcp_event_data_recv(struct sock *sk, struct sk_buff *skb);
void tcp_initialize_rcv_mss(struct sock *sk);
void tcp_enter_quickack_mode(struct sock *sk);
void tcp_check_space(struct sock *sk);
void tcp_sndbuf_expand(struct sock *sk);
// At most sysctl_tcp_challenge_ack_limit a second, counted per socket.
void tcp_send_challenge_ack(struct sock *sk);

// Whether the segment's sum is bad, verifying it now unless it was.
static inline bool tcp_checksum_complete(struct sk_buff *skb)
{
    return !skb_csum_unnecessary(skb) && __skb_checksum_complete(skb);
}

// Header prediction on for a send window of snd_wnd (unscaled on the wire).
static inline void __tcp_fast_path_on(struct tcp_sock *tp, u32 snd_wnd)
{
    tp->pred_flags = htonl(((u32)tp->tcp_header_len << 26) | ntohl(TCP_FLAG_ACK) | snd_wnd);
}

static inline void tcp_fast_path_on(struct tcp_sock *tp)
{
    __tcp_fast_path_on(tp, tp->snd_wnd >> tp->rx_opt.snd_wscale);
}


// ---- Data queueing, out-of-order queue and receive-buffer tuning (tcp_queue.cpp)

// Takes the buffer, validated and with its header still on.
void tcp_data_queue(struct sock *sk, struct sk_buff *skb);
// Pulls hdrlen bytes and queues the rest in order; 1: merged into the
// queue's tail (the caller frees skb, keeping its head if *fragstolen).
int tcp_queue_rcv(struct sock *sk, struct sk_buff *skb, int hdrlen, bool *fragstolen);
// 0 if size bytes may be charged to the socket, -1 after pruning failed.
int tcp_try_rmem_schedule(struct sock *sk, struct sk_buff *skb, unsigned int size);
bool tcp_prune_ofo_queue(struct sock *sk);
void tcp_collapse(struct sock *sk, struct sk_buff_head *list, struct sk_buff *head,
                  struct sk_buff *tail, u32 start, u32 end);
void tcp_grow_window(struct sock *sk, const struct sk_buff *skb);
void tcp_rcv_space_adjust(struct sock *sk);
void tcp_init_buffer_space(struct sock *sk);
// Repair mode: user data straight into the receive queue. size, 0 or
// -ENOMEM.
int tcp_send_rcvq(struct sock *sk, struct msghdr *msg, size_t size);

// The part of space bytes of buffer memory offered as window.
static inline int tcp_win_from_space(int space)
{
    // Read once: a write between a sign test and the shift would shift by
    // a negative count.
    const int scale = READ_ONCE(sysctl_tcp_adv_win_scale);
    return scale <= 0 ? space >> -scale : space - (space >> scale);
}

// Window the free receive memory allows.
static inline int tcp_space(const struct sock *sk)
{
    return tcp_win_from_space(sk->sk_rcvbuf - atomic_read(&sk->sk_rmem_alloc));
}

static inline int tcp_full_space(const struct sock *sk)
{
    return tcp_win_from_space(sk->sk_rcvbuf);
}


// ---- ACK processing (tcp_ack.cpp)
// What one ACK's processing found, as bits that travel between the ACK,
// SACK and recovery code (FLAG_DATA_ACKED, FLAG_RETRANS_DATA_ACKED and
// FLAG_SYN_ACKED are below, beside the RTT code's use of them).
#define FLAG_DATA               0x01    // the segment carried data
#define FLAG_WIN_UPDATE         0x02    // the send window was updated
#define FLAG_DATA_SACKED        0x20    // new data selectively acknowledged
#define FLAG_ECE                0x40    // the ACK echoes congestion
#define FLAG_SLOWPATH           0x100   // window and SACK must be examined
#define FLAG_ORIG_SACK_ACKED    0x200   // never-retransmitted data below high_seq
#define FLAG_SND_UNA_ADVANCED   0x400
#define FLAG_DSACKING_ACK       0x800   // the ACK carried a D-SACK
#define FLAG_SACK_RENEGING      0x2000  // the queue head had been SACKed
#define FLAG_UPDATE_TS_RECENT   0x4000
#define FLAG_ACKED              (FLAG_DATA_ACKED | FLAG_SYN_ACKED)
#define FLAG_NOT_DUP            (FLAG_DATA | FLAG_WIN_UPDATE | FLAG_ACKED)
#define FLAG_CA_ALERT           (FLAG_DATA_SACKED | FLAG_ECE)
#define FLAG_FORWARD_PROGRESS   (FLAG_ACKED | FLAG_DATA_SACKED)

// Header prediction back on unless something the fast path does not
// handle is pending: out-of-order data, a closed receive window, receive
// memory at the buffer's size, urgent data.
static inline void tcp_fast_path_check(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);
    if (skb_queue_empty(&tp->out_of_order_queue) && tp->rcv_wnd &&
        atomic_read(&sk->sk_rmem_alloc) < sk->sk_rcvbuf && !tp->urg_data)
        tcp_fast_path_on(tp);
}

// An incoming ACK on a synchronised socket: 1 processed, 0 older than
// snd_una (only its SACK used), -1 to be ignored (unsent data acknowledged,
// or so old that a challenge ACK went out). flag: 0, FLAG_DATA, or
// FLAG_SLOWPATH with or without FLAG_UPDATE_TS_RECENT.
int tcp_ack(struct sock *sk, const struct sk_buff *skb, int flag);
// The retransmission timer for what is outstanding, cleared when nothing is.
void tcp_rearm_rto(struct sock *sk);
void tcp_update_pacing_rate(struct sock *sk);
void tcp_process_tlp_ack(struct sock *sk, u32 ack, int flag);
// Takes the segment's timestamp as ts_recent when seq is not past rcv_wup.
void tcp_replace_ts_recent(struct tcp_sock *tp, u32 seq);


// ---- SACK scoreboard (tcp_sack.cpp)
// Tags the retransmission queue from an ACK's SACK option: the ACK flag
// bits it found; the SACK RTT sample (jiffies, -1 none) in *sack_rtt.
int tcp_sacktag_write_queue(struct sock *sk, const struct sk_buff *ack_skb, u32 prior_snd_una,
                            s32 *sack_rtt);

// highest_sack: the buffer just above the highest SACKed sequence; null
// when that is snd_nxt.
static inline struct sk_buff *tcp_highest_sack(struct sock *sk)
{
    return tcp_sk(sk)->highest_sack;
}

static inline void tcp_highest_sack_reset(struct sock *sk)
{
    tcp_sk(sk)->highest_sack = skb_peek(&sk->sk_write_queue);
}

static inline u32 tcp_highest_sack_seq(struct tcp_sock *tp)
{
    if (!tp->sacked_out)
        return tp->snd_una;
    if (tp->highest_sack == nullptr)
        return tp->snd_nxt;
    return TCP_SKB_CB(tp->highest_sack)->seq;
}

static inline void tcp_advance_highest_sack(struct sock *sk, struct sk_buff *skb)
{
    tcp_sk(sk)->highest_sack =
        skb_queue_is_last(&sk->sk_write_queue, skb) ? nullptr : skb->next;
}

// old_skb is going away (merged into new_skb): keep the mark on a live
// buffer, also while nothing is SACKed (it is read again once something is).
static inline void tcp_highest_sack_combine(struct sock *sk, struct sk_buff *old_skb,
                                            struct sk_buff *new_skb)
{
    if (old_skb == tcp_sk(sk)->highest_sack)
        tcp_sk(sk)->highest_sack = new_skb;
}


// ---- Loss recovery, undo and window reduction (tcp_recovery.cpp)
// The congestion module hears of every state change first.
static inline void tcp_set_ca_state(struct sock *sk, const u8 ca_state)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    if (icsk->icsk_ca_ops && icsk->icsk_ca_ops->set_state)
        icsk->icsk_ca_ops->set_state(sk, ca_state);
    icsk->icsk_ca_state = ca_state;
}

// Reno: no SACK agreed; sacked_out then counts duplicate ACKs.
static inline bool tcp_is_sack(const struct tcp_sock *tp)
{
    return tp->rx_opt.sack_ok != 0;
}

static inline bool tcp_is_reno(const struct tcp_sock *tp)
{
    return !tcp_is_sack(tp);
}

static inline bool tcp_is_fack(const struct tcp_sock *tp)
{
    return (tp->rx_opt.sack_ok & TCP_FACK_ENABLED) != 0;
}

static inline unsigned int tcp_fackets_out(const struct tcp_sock *tp)
{
    return tcp_is_reno(tp) ? tp->sacked_out + 1 : tp->fackets_out;
}

static inline void tcp_reset_reno_sack(struct tcp_sock *tp)
{
    tp->sacked_out = 0;
}

static inline void tcp_clear_retrans_hints_partial(struct tcp_sock *tp)
{
    tp->lost_skb_hint = nullptr;
}

static inline void tcp_clear_all_retrans_hints(struct tcp_sock *tp)
{
    tcp_clear_retrans_hints_partial(tp);
    tp->retransmit_skb_hint = nullptr;
}

// A dubious ACK (duplicate, SACK or ECE bearing, or outside Open).
void tcp_fastretrans_alert(struct sock *sk, const int acked, const int prior_unsacked,
                           const bool is_dupack, int flag);
// After a retransmission timeout; how non-zero forgets all SACK information.
void tcp_enter_loss(struct sock *sk, int how);
void tcp_enter_recovery(struct sock *sk, bool ece_ack);
void tcp_init_cwnd_reduction(struct sock *sk, const bool set_ssthresh);
// The reduction's end: the window at ssthresh, the module told.
void tcp_end_cwnd_reduction(struct sock *sk);
// Proportional rate reduction of the window for this ACK.
void tcp_cwnd_reduction(struct sock *sk, const int prior_unsacked, const int fast_rexmit);
void tcp_undo_cwnd_reduction(struct sock *sk, bool unmark_loss);
bool tcp_try_undo_recovery(struct sock *sk);
bool tcp_try_undo_loss(struct sock *sk, bool frto_undo);
void tcp_try_keep_open(struct sock *sk);
void tcp_mark_head_lost(struct sock *sk, int packets, int mark_head);
void tcp_update_scoreboard(struct sock *sk, int fast_rexmit);
void tcp_skb_mark_lost_uncond_verify(struct tcp_sock *tp, struct sk_buff *skb);
void tcp_update_reordering(struct sock *sk, const int metric, const int ts);
void tcp_check_reno_reordering(struct sock *sk, const int addend);
void tcp_add_reno_sack(struct sock *sk);
void tcp_remove_reno_sacks(struct sock *sk, int acked);
// After a path-MTU decrease: oversized segments are lost, the window kept.
void tcp_simple_retransmit(struct sock *sk);
// The early-retransmit timer fired.
void tcp_resume_early_retransmit(struct sock *sk);
// When a connection is reset or set up.
void tcp_clear_retrans(struct tcp_sock *tp);


// ---- TCP over IPv4 (tcp_ipv4.cpp)
extern struct proto tcp_prot;
extern const struct inet_connection_sock_af_ops ipv4_specific;
extern struct request_sock_ops tcp_request_sock_ops;
extern struct timewait_sock_ops tcp_timewait_sock_ops;
// Receive: the protocol handler, its early lookup and the per-socket
// dispatcher (also the backlog handler). Each consumes the buffer.
int tcp_v4_rcv(struct sk_buff *skb);
void tcp_v4_early_demux(struct sk_buff *skb);
int tcp_v4_do_rcv(struct sock *sk, struct sk_buff *skb);
// Whether the segment was queued for the reading task.
bool tcp_prequeue(struct sock *sk, struct sk_buff *skb);
void tcp_v4_err(struct sk_buff *icmp_skb, u32 info);
void tcp_v4_mtu_reduced(struct sock *sk);
int tcp_v4_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len);
int tcp_v4_conn_request(struct sock *sk, struct sk_buff *skb);
// The child of a completed request, bottom-half locked and hashed, or null.
struct sock *tcp_v4_syn_recv_sock(struct sock *sk, struct sk_buff *skb,
                                  struct request_sock *req, struct dst_entry *dst);
// Whether a SYN the full queue cannot keep gets a cookie; counts and warns.
bool tcp_syn_flood_action(struct sock *sk, const struct sk_buff *skb, const char *proto);
// A request's numbers and options from the SYN, either family.
void tcp_openreq_init(struct request_sock *req, const struct tcp_options_received *rx_opt,
                      struct sk_buff *skb);
// The listener's answer to the ACK of a SYN cookie: sk (no cookie), a new
// child, or null (drop).
struct sock *cookie_v4_check(struct sock *sk, struct sk_buff *skb, struct ip_options *opt);
// Replies without a socket; sk may be null.
void tcp_v4_send_reset(struct sock *sk, struct sk_buff *skb);
void tcp_v4_reqsk_send_ack(struct sock *sk, struct sk_buff *skb, struct request_sock *req);
int tcp_v4_rtx_synack(struct sock *sk, struct request_sock *req);
void tcp_v4_send_check(struct sock *sk, struct sk_buff *skb);
void __tcp_v4_send_check(struct sk_buff *skb, __be32 saddr, __be32 daddr);
int tcp_v4_init_sock(struct sock *sk);
void tcp_v4_destroy_sock(struct sock *sk);
bool tcp_stream_memory_free(const struct sock *sk);
void inet_sk_rx_dst_set(struct sock *sk, const struct sk_buff *skb);
int tcp_twsk_unique(struct sock *sk, struct sock *sktw, void *twp);
// Start-up: the connection hash and the per-namespace state.
void tcp_v4_init(void);

// ---- The /proc/net/tcp listing (tcp_proc.cpp)
struct tcp_seq_afinfo {
    const char *name;
    sa_family_t family;
    const struct file_operations *seq_fops;
    struct seq_operations seq_ops;
};
int tcp_proc_register(struct net *net, struct tcp_seq_afinfo *afinfo);
void tcp_proc_unregister(struct net *net, struct tcp_seq_afinfo *afinfo);
int tcp_seq_open(struct inode *inode, struct file *file);
// The rows of the file's family (the afinfo's show).
int tcp_seq_show(struct seq_file *seq, void *v);
extern const struct file_operations tcp_afinfo_seq_fops;
int tcp4_proc_init(void);
void tcp4_proc_exit(void);

}

// Bits of sysctl_tcp_fastopen.
#define TFO_CLIENT_ENABLE           0x1
#define TFO_SERVER_ENABLE           0x2
#define TFO_CLIENT_NO_COOKIE        0x4     // data in the SYN even without a cookie
#define TFO_SERVER_COOKIE_NOT_CHKED 0x100
#define TFO_SERVER_COOKIE_NOT_REQD  0x200
#define TFO_SERVER_WO_SOCKOPT1      0x400   // every listener, queue of backlog
#define TFO_SERVER_WO_SOCKOPT2      0x800   // every listener, queue from the setting >> 16
#define TFO_SERVER_ALWAYS           0x1000

// Flags of an ACK's processing that RTT sampling reads.
#define FLAG_DATA_ACKED         0x04    // new data acknowledged
#define FLAG_RETRANS_DATA_ACKED 0x08    // some of it was retransmitted
#define FLAG_SYN_ACKED          0x10    // our SYN acknowledged

// The listener's SYN queue overflowed now: cookies are valid for a while.
static inline void tcp_synq_overflow(struct sock *sk)
{
    tcp_sk(sk)->rx_opt.ts_recent_stamp = (long)jiffies;
}

// Cookies are taken only for a while after the SYN queue last overflowed.
static inline bool tcp_synq_no_recent_overflow(const struct sock *sk)
{
    unsigned long last_overflow = (unsigned long)tcp_sk(sk)->rx_opt.ts_recent_stamp;
    return time_after(jiffies, last_overflow + 3 * TCP_TIMEOUT_INIT);
}

static inline bool tcp_in_initial_slowstart(const struct tcp_sock *tp)
{
    return tp->snd_ssthresh >= TCP_INFINITE_SSTHRESH;
}

// The loss hint counts FACK segments: it is stale once FACK is off.
static inline void tcp_disable_fack(struct tcp_sock *tp)
{
    if (tp->rx_opt.sack_ok & TCP_FACK_ENABLED)
        tp->lost_skb_hint = nullptr;
    tp->rx_opt.sack_ok &= ~TCP_FACK_ENABLED;
}

static inline void tcp_disable_early_retrans(struct tcp_sock *tp)
{
    tp->do_early_retrans = 0;
}

// Tests only: called by tcp_v4_err once it has read the socket's Fast Open
// request, under the socket's spin lock.
extern void (*tcp_v4_err_fastopen_read_hook)(struct sock *sk);
