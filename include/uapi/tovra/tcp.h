#pragma once
// TCP as user space sees it: the segment header, the level-6 socket options,
// the connection report and the MD5 key record.
#include <tovra/types.h>
#include <uapi/tovra/socket.h>

// The fixed 20-byte header; multi-byte fields are big-endian. The bit fields
// are in the order an i386 compiler lays them out in the low-first bytes 12
// and 13.
struct tcphdr {
    __be16 source;
    __be16 dest;
    __be32 seq;
    __be32 ack_seq;
    __u16 res1 : 4,
          doff : 4,             // header length in 32-bit words
          fin : 1,
          syn : 1,
          rst : 1,
          psh : 1,
          ack : 1,
          urg : 1,
          ece : 1,
          cwr : 1;
    __be16 window;
    __sum16 check;
    __be16 urg_ptr;
};
static_assert(sizeof(struct tcphdr) == 20);
static_assert(__builtin_offsetof(struct tcphdr, window) == 14);
static_assert(__builtin_offsetof(struct tcphdr, check) == 16);
static_assert(__builtin_offsetof(struct tcphdr, urg_ptr) == 18);

// The 32-bit word at offset 12 (data offset, reserved bits, flags).
union tcp_word_hdr {
    struct tcphdr hdr;
    __be32 words[5];
};
#define tcp_flag_word(tp) (((union tcp_word_hdr *)(tp))->words[3])

// Socket options of level 6 (SOL_TCP).
#define TCP_NODELAY             1
#define TCP_MAXSEG              2
#define TCP_CORK                3
#define TCP_KEEPIDLE            4
#define TCP_KEEPINTVL           5
#define TCP_KEEPCNT             6
#define TCP_SYNCNT              7
#define TCP_LINGER2             8
#define TCP_DEFER_ACCEPT        9
#define TCP_WINDOW_CLAMP        10
#define TCP_INFO                11
#define TCP_QUICKACK            12
#define TCP_CONGESTION          13
#define TCP_MD5SIG              14
#define TCP_THIN_LINEAR_TIMEOUTS 16
#define TCP_THIN_DUPACK         17
#define TCP_USER_TIMEOUT        18
#define TCP_REPAIR              19
#define TCP_REPAIR_QUEUE        20
#define TCP_QUEUE_SEQ           21
#define TCP_REPAIR_OPTIONS      22
#define TCP_FASTOPEN            23
#define TCP_TIMESTAMP           24
#define TCP_NOTSENT_LOWAT       25

// The queue addressed in repair mode.
enum {
    TCP_NO_QUEUE,
    TCP_RECV_QUEUE,
    TCP_SEND_QUEUE,
    TCP_QUEUES_NR,
};

// One option of TCP_REPAIR_OPTIONS: a TCP option kind and its value.
struct tcp_repair_opt {
    __u32 opt_code;
    __u32 opt_val;
};
static_assert(sizeof(struct tcp_repair_opt) == 8);

// Congestion-avoidance states (tcpi_ca_state, icsk_ca_state).
enum tcp_ca_state {
    TCP_CA_Open = 0,
    TCP_CA_Disorder = 1,
    TCP_CA_CWR = 2,
    TCP_CA_Recovery = 3,
    TCP_CA_Loss = 4,
};
#define TCPF_CA_Open     (1 << TCP_CA_Open)
#define TCPF_CA_Disorder (1 << TCP_CA_Disorder)
#define TCPF_CA_CWR      (1 << TCP_CA_CWR)
#define TCPF_CA_Recovery (1 << TCP_CA_Recovery)
#define TCPF_CA_Loss     (1 << TCP_CA_Loss)

// tcpi_options bits.
#define TCPI_OPT_TIMESTAMPS     1
#define TCPI_OPT_SACK           2
#define TCPI_OPT_WSCALE         4
#define TCPI_OPT_ECN            8
#define TCPI_OPT_ECN_SEEN       16
#define TCPI_OPT_SYN_DATA       32

// The connection report of TCP_INFO; times are in microseconds or
// milliseconds as named.
struct tcp_info {
    __u8 tcpi_state;
    __u8 tcpi_ca_state;
    __u8 tcpi_retransmits;
    __u8 tcpi_probes;
    __u8 tcpi_backoff;
    __u8 tcpi_options;
    __u8 tcpi_snd_wscale : 4, tcpi_rcv_wscale : 4;

    __u32 tcpi_rto;
    __u32 tcpi_ato;
    __u32 tcpi_snd_mss;
    __u32 tcpi_rcv_mss;

    __u32 tcpi_unacked;
    __u32 tcpi_sacked;
    __u32 tcpi_lost;
    __u32 tcpi_retrans;
    __u32 tcpi_fackets;

    __u32 tcpi_last_data_sent;
    __u32 tcpi_last_ack_sent;
    __u32 tcpi_last_data_recv;
    __u32 tcpi_last_ack_recv;

    __u32 tcpi_pmtu;
    __u32 tcpi_rcv_ssthresh;
    __u32 tcpi_rtt;
    __u32 tcpi_rttvar;
    __u32 tcpi_snd_ssthresh;
    __u32 tcpi_snd_cwnd;
    __u32 tcpi_advmss;
    __u32 tcpi_reordering;

    __u32 tcpi_rcv_rtt;
    __u32 tcpi_rcv_space;

    __u32 tcpi_total_retrans;
};
static_assert(sizeof(struct tcp_info) == 104);
static_assert(__builtin_offsetof(struct tcp_info, tcpi_rto) == 8);
static_assert(__builtin_offsetof(struct tcp_info, tcpi_last_data_sent) == 44);
static_assert(__builtin_offsetof(struct tcp_info, tcpi_pmtu) == 60);
static_assert(__builtin_offsetof(struct tcp_info, tcpi_rcv_rtt) == 92);
static_assert(__builtin_offsetof(struct tcp_info, tcpi_total_retrans) == 100);

// TCP_MD5SIG: the key shared with one peer; a key length of 0 deletes it.
#define TCP_MD5SIG_MAXKEYLEN    80

struct tcp_md5sig {
    struct __kernel_sockaddr_storage tcpm_addr;
    __u16 __tcpm_pad1;
    __u16 tcpm_keylen;
    __u32 __tcpm_pad2;
    __u8 tcpm_key[TCP_MD5SIG_MAXKEYLEN];
};
static_assert(sizeof(struct tcp_md5sig) == 216);
static_assert(__builtin_offsetof(struct tcp_md5sig, tcpm_keylen) == 130);
static_assert(__builtin_offsetof(struct tcp_md5sig, tcpm_key) == 136);
