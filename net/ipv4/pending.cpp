// Stand-ins for IPv4 functions whose code has not come yet, each giving
// the sound "not available" answer. Sorted by the part of IPv4 that owns
// them; whoever lands the real function deletes its stand-in here.
#include <tovra/init.h>
#include <tovra/skbuff.h>
#include <tovra/netdevice.h>
#include <tovra/notifier.h>
#include <tovra/netlink.h>
#include <tovra/inetdevice.h>
#include <tovra/ip.h>
#include <tovra/ip_fib.h>
#include <tovra/route.h>
#include <tovra/arp.h>
#include <tovra/inetpeer.h>
#include <tovra/string.h>
#include <tovra/igmp.h>
#include <tovra/slab.h>
#include <tovra/bug.h>
#include <tovra/tcp.h>
#include <tovra/inet_sock.h>
#include <tovra/udp.h>
#include <tovra/spinlock.h>
#include <tovra/jiffies.h>
#include <tovra/errno.h>

// ---- TCP ------------------------------------------------------------------------------------

// FIXME(#45): TCP's tunables at their defaults; TCP start-up sizes the
// orphan, TIME-WAIT, backlog and memory limits by its hash tables.
extern "C" {
int sysctl_tcp_timestamps = 1;
int sysctl_tcp_window_scaling = 1;
int sysctl_tcp_sack = 1;
int sysctl_tcp_retrans_collapse = 1;
int sysctl_tcp_syn_retries = 6;
int sysctl_tcp_synack_retries = 5;
int sysctl_tcp_max_orphans = 4096;
int sysctl_tcp_keepalive_time = 7200 * HZ;
int sysctl_tcp_keepalive_probes = 9;
int sysctl_tcp_keepalive_intvl = 75 * HZ;
int sysctl_tcp_retries1 = 3;
int sysctl_tcp_retries2 = 15;
int sysctl_tcp_fin_timeout = 60 * HZ;
int sysctl_tcp_syncookies = 1;
int sysctl_tcp_abort_on_overflow;
int sysctl_tcp_stdurg;
int sysctl_tcp_rfc1337;
int sysctl_max_syn_backlog = 128;
int sysctl_tcp_orphan_retries;
int sysctl_tcp_fack = 1;
int sysctl_tcp_reordering = 3;
int sysctl_tcp_dsack = 1;
long sysctl_tcp_mem[3];
int sysctl_tcp_wmem[3] = { 4096, 16384, 4194304 };
int sysctl_tcp_rmem[3] = { 4096, 87380, 6291456 };
unsigned int sysctl_tcp_notsent_lowat = 0xffffffffU;
int sysctl_tcp_app_win = 31;
int sysctl_tcp_adv_win_scale = 1;
int sysctl_tcp_tw_reuse;
int sysctl_tcp_frto = 2;
int sysctl_tcp_low_latency;
int sysctl_tcp_moderate_rcvbuf = 1;
int sysctl_tcp_tso_win_divisor = 3;
int sysctl_tcp_mtu_probing;
int sysctl_tcp_base_mss = 512;
int sysctl_tcp_workaround_signed_windows;
int sysctl_tcp_limit_output_bytes = 131072;
int sysctl_tcp_challenge_ack_limit = 100;
int sysctl_tcp_slow_start_after_idle = 1;
int sysctl_tcp_thin_linear_timeouts;
int sysctl_tcp_thin_dupack;
int sysctl_tcp_early_retrans = 3;
int sysctl_tcp_min_tso_segs = 2;
int sysctl_tcp_autocorking = 1;
struct inet_hashinfo tcp_hashinfo;
struct inet_timewait_death_row tcp_death_row =
    INET_TIMEWAIT_DEATH_ROW_INIT(tcp_death_row, TCP_TIMEWAIT_LEN / INET_TWDR_TWKILL_SLOTS,
                                 &tcp_hashinfo, 4096);

// FIXME(#45): TCP's start-up registers Reno and sets up the metrics cache;
// until it comes they start here, before CUBIC registers.
static int __init tcp_init_standin(void)
{
    tcp_metrics_init();
    return tcp_register_congestion_control(&tcp_reno);
}
fs_initcall(tcp_init_standin);
}
