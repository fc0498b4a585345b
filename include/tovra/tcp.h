#pragma once
// TCP as the rest of the kernel sees it: its tunables, the Fast Open key
// and the congestion-control names.
#include <tovra/types.h>
#include <tovra/rcupdate.h>
#include <tovra/inet_timewait_sock.h>

#define TCP_CA_NAME_MAX 16
#define TCP_CA_BUF_MAX 2048
#define TCP_FASTOPEN_KEY_LENGTH 16

struct crypto_cipher;

// The key Fast Open cookies are made with.
struct tcp_fastopen_context {
    struct crypto_cipher *tfm;
    __u8 key[TCP_FASTOPEN_KEY_LENGTH];
    struct callback_head rcu;
};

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

extern struct inet_timewait_death_row tcp_death_row;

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
}
