// The TCP socket outside the data path: its states and their changes,
// creation defaults, the user's ends of a connection (shutdown, close,
// disconnect), the orphan and memory limits, and TCP's start-up, which sizes
// the connection tables and the memory limits by the machine's memory.
#define pr_fmt(fmt) "TCP: " fmt
#include <tovra/tcp.h>
#include <tovra/sock.h>
#include <tovra/inet_sock.h>
#include <tovra/inet_hashtables.h>
#include <tovra/inet_connection_sock.h>
#include <tovra/request_sock.h>
#include <tovra/ip.h>
#include <tovra/snmp.h>
#include <tovra/ratelimit.h>
#include <tovra/percpu_counter.h>
#include <tovra/bottom_half.h>
#include <tovra/preempt.h>
#include <tovra/cpumask.h>
#include <tovra/slab.h>
#include <tovra/mm.h>
#include <tovra/init.h>
#include <tovra/kstrtox.h>
#include <tovra/printk.h>
#include <tovra/bug.h>
#include <tovra/string.h>
#include <tovra/errno.h>
#include "tcp_limits.h"

extern "C" {
// Tunables of net.ipv4, read without locks.
int sysctl_tcp_timestamps = 1;
int sysctl_tcp_window_scaling = 1;
int sysctl_tcp_sack = 1;
int sysctl_tcp_retrans_collapse = 1;
int sysctl_tcp_syn_retries = TCP_SYN_RETRIES;
int sysctl_tcp_synack_retries = TCP_SYNACK_RETRIES;
int sysctl_tcp_max_orphans = 4096;          // sized by tcp_init
int sysctl_tcp_keepalive_time = TCP_KEEPALIVE_TIME;
int sysctl_tcp_keepalive_probes = TCP_KEEPALIVE_PROBES;
int sysctl_tcp_keepalive_intvl = TCP_KEEPALIVE_INTVL;
int sysctl_tcp_retries1 = TCP_RETR1;
int sysctl_tcp_retries2 = TCP_RETR2;
int sysctl_tcp_fin_timeout = TCP_FIN_TIMEOUT;
int sysctl_tcp_stdurg;
int sysctl_tcp_rfc1337;
int sysctl_max_syn_backlog = 128;           // sized by tcp_init
int sysctl_tcp_orphan_retries;
int sysctl_tcp_fack = 1;
int sysctl_tcp_reordering = 3;
int sysctl_tcp_dsack = 1;
long sysctl_tcp_mem[3];                     // sized by tcp_init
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
int sysctl_tcp_base_mss = TCP_BASE_MSS;
int sysctl_tcp_workaround_signed_windows;
int sysctl_tcp_limit_output_bytes = 131072;
int sysctl_tcp_challenge_ack_limit = 100;
int sysctl_tcp_slow_start_after_idle = 1;
int sysctl_tcp_thin_linear_timeouts;
int sysctl_tcp_thin_dupack;
int sysctl_tcp_early_retrans = 3;
int sysctl_tcp_min_tso_segs = 2;
int sysctl_tcp_autocorking = 1;

atomic_long_t tcp_memory_allocated;
struct percpu_counter tcp_sockets_allocated;
struct percpu_counter tcp_orphan_count;
int tcp_memory_pressure;
}

extern "C" {

// Next state on a close, indexed by the current state; TCP_ACTION_FIN
// means a FIN is due.
static constexpr unsigned char TCP_STATE_MASK = 0xF;
static constexpr unsigned char TCP_ACTION_FIN = 1 << 7;

extern const unsigned char new_state[16];
const unsigned char new_state[16] = {
    TCP_CLOSE,                          // (invalid)
    TCP_FIN_WAIT1 | TCP_ACTION_FIN,     // ESTABLISHED
    TCP_CLOSE,                          // SYN_SENT
    TCP_FIN_WAIT1 | TCP_ACTION_FIN,     // SYN_RECV
    TCP_FIN_WAIT1,                      // FIN_WAIT1
    TCP_FIN_WAIT2,                      // FIN_WAIT2
    TCP_CLOSE,                          // TIME_WAIT
    TCP_CLOSE,                          // CLOSE
    TCP_LAST_ACK | TCP_ACTION_FIN,      // CLOSE_WAIT
    TCP_LAST_ACK,                       // LAST_ACK
    TCP_CLOSE,                          // LISTEN
    TCP_CLOSING,                        // CLOSING
    TCP_CLOSE, TCP_CLOSE, TCP_CLOSE, TCP_CLOSE,
};

// Moves by the close table; whether a FIN is to be sent.
static int tcp_close_state(struct sock *sk)
{
    const unsigned char next = new_state[sk->sk_state & TCP_STATE_MASK];
    tcp_set_state(sk, next & TCP_STATE_MASK);
    return next & TCP_ACTION_FIN;
}

// Unread payload of a receive-queue segment (its FIN is no data).
static u32 tcp_unread_len(const struct sk_buff *skb)
{
    const struct tcp_skb_cb *cb = TCP_SKB_CB(skb);
    return cb->end_seq - cb->seq - (tcp_hdr(skb)->fin ? 1U : 0U);
}

static bool tcp_too_many_orphans(struct sock *sk, int shift)
{
    struct percpu_counter *ocp = sk->sk_prot->orphan_count;
    s64 orphans = percpu_counter_read_positive(ocp);
    if ((orphans << shift) <= sysctl_tcp_max_orphans)
        return false;
    orphans = percpu_counter_sum_positive(ocp);
    return (orphans << shift) > sysctl_tcp_max_orphans;
}

static bool tcp_out_of_memory(const struct sock *sk)
{
    return sk->sk_wmem_queued > SOCK_MIN_SNDBUF &&
           atomic_long_read(&tcp_memory_allocated) > sysctl_tcp_mem[2];
}

static bool tcp_need_reset(int state)
{
    return (1 << state) & (TCPF_ESTABLISHED | TCPF_CLOSE_WAIT | TCPF_FIN_WAIT1 |
                           TCPF_FIN_WAIT2 | TCPF_SYN_RECV);
}

} // extern "C"

extern "C" {

void tcp_init_sock(struct sock *sk)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    struct tcp_sock *tp = tcp_sk(sk);

    __skb_queue_head_init(&tp->out_of_order_queue);
    tcp_init_xmit_timers(sk);
    __skb_queue_head_init(&tp->ucopy.prequeue);
    INIT_LIST_HEAD(&tp->tsq_node);

    icsk->icsk_rto = TCP_TIMEOUT_INIT;
    tp->mdev = TCP_TIMEOUT_INIT;
    tp->snd_cwnd = TCP_INIT_CWND;
    tp->snd_ssthresh = TCP_INFINITE_SSTHRESH;
    tp->snd_cwnd_clamp = ~0U;
    tp->mss_cache = TCP_MSS_DEFAULT;
    // The degree is 8 bits wide: a larger tunable gives the largest degree,
    // never one wrapped to a small value.
    tp->reordering = (u8)clamp(sysctl_tcp_reordering, 0, 255);
    tp->do_early_retrans = sysctl_tcp_early_retrans > 0 && sysctl_tcp_early_retrans < 4 &&
                           !sysctl_tcp_thin_dupack && sysctl_tcp_reordering == 3;
    icsk->icsk_ca_ops = &tcp_init_congestion_ops;
    tp->tsoffset = 0;

    sk->sk_state = TCP_CLOSE;
    sk->sk_write_space = sk_stream_write_space;
    sock_set_flag(sk, SOCK_USE_WRITE_QUEUE);
    icsk->icsk_sync_mss = tcp_sync_mss;
    sk->sk_sndbuf = sysctl_tcp_wmem[1];
    sk->sk_rcvbuf = sysctl_tcp_rmem[1];

    local_bh_disable();
    percpu_counter_inc(&tcp_sockets_allocated);
    local_bh_enable();
}

void tcp_set_state(struct sock *sk, int state)
{
    const int oldstate = sk->sk_state;
    struct net *net = sock_net(sk);

    if (state == TCP_ESTABLISHED && oldstate != TCP_ESTABLISHED)
        TCP_INC_STATS(net, TCP_MIB_CURRESTAB);
    if (state == TCP_CLOSE) {
        if (oldstate == TCP_CLOSE_WAIT || oldstate == TCP_ESTABLISHED)
            TCP_INC_STATS(net, TCP_MIB_ESTABRESETS);
        sk->sk_prot->unhash(sk);
        if (inet_csk(sk)->icsk_bind_hash && !(sk->sk_userlocks & SOCK_BINDPORT_LOCK))
            inet_put_port(sk);
    }
    if (oldstate == TCP_ESTABLISHED && state != TCP_ESTABLISHED)
        TCP_DEC_STATS(net, TCP_MIB_CURRESTAB);

    // Last, so that a lookup never finds a CLOSE socket still hashed.
    sk->sk_state = (unsigned char)state;
}

void tcp_done(struct sock *sk)
{
    struct request_sock *req = tcp_sk(sk)->fastopen_rsk;

    if (sk->sk_state == TCP_SYN_SENT || sk->sk_state == TCP_SYN_RECV)
        TCP_INC_STATS_BH(sock_net(sk), TCP_MIB_ATTEMPTFAILS);

    tcp_set_state(sk, TCP_CLOSE);
    tcp_clear_xmit_timers(sk);
    if (req)
        reqsk_fastopen_remove(sk, req, false);

    sk->sk_shutdown = SHUTDOWN_MASK;
    if (!sock_flag(sk, SOCK_DEAD))
        sk->sk_state_change(sk);
    else
        inet_csk_destroy_sock(sk);
}

void tcp_shutdown(struct sock *sk, int how)
{
    if (!(how & SEND_SHUTDOWN))
        return;
    if ((1 << sk->sk_state) & (TCPF_ESTABLISHED | TCPF_SYN_SENT | TCPF_SYN_RECV |
                               TCPF_CLOSE_WAIT)) {
        if (tcp_close_state(sk))
            tcp_send_fin(sk);
    }
}

int tcp_fin_time(const struct sock *sk)
{
    int fin_timeout = tcp_sk(sk)->linger2 ? tcp_sk(sk)->linger2 : sysctl_tcp_fin_timeout;
    const int rto = (int)inet_csk(sk)->icsk_rto;
    if (fin_timeout < (rto << 2) - (rto >> 1))
        fin_timeout = (rto << 2) - (rto >> 1);
    return fin_timeout;
}

bool tcp_check_oom(struct sock *sk, int shift)
{
    const bool too_many_orphans = tcp_too_many_orphans(sk, shift);
    const bool out_of_socket_memory = tcp_out_of_memory(sk);
    // A limit of their own: a crowd of giving-up sockets must not spend the
    // budget the rest of the network stack's messages share.
    static DEFINE_RATELIMIT_STATE(oom_rs, 5 * HZ, 10);
    if ((too_many_orphans || out_of_socket_memory) && __ratelimit(&oom_rs)) {
        if (too_many_orphans)
            pr_info("too many orphaned sockets\n");
        if (out_of_socket_memory)
            pr_info("out of memory -- consider tuning tcp_mem\n");
    }
    return too_many_orphans || out_of_socket_memory;
}

void tcp_enter_memory_pressure(struct sock *sk)
{
    // Counted once per entry, however many sockets find the pressure at once.
    if (!__atomic_load_n(&tcp_memory_pressure, __ATOMIC_RELAXED) &&
        __sync_bool_compare_and_swap(&tcp_memory_pressure, 0, 1))
        NET_INC_STATS(sock_net(sk), NET_MIB_TCPMEMORYPRESSURES);
}

void tcp_close(struct sock *sk, long timeout)
{
    struct net *net = sock_net(sk);
    u32 data_was_unread = 0;
    int state;

    lock_sock(sk);
    sk->sk_shutdown = SHUTDOWN_MASK;

    if (sk->sk_state == TCP_LISTEN) {
        tcp_set_state(sk, TCP_CLOSE);
        inet_csk_listen_stop(sk);
        goto adjudge_to_death;
    }

    // Unread data is lost: the peer learns that by a reset, not a FIN.
    {
        struct sk_buff *skb;
        while ((skb = __skb_dequeue(&sk->sk_receive_queue)) != nullptr) {
            data_was_unread += tcp_unread_len(skb);
            __kfree_skb(skb);
        }
    }
    sk_mem_reclaim(sk);

    if (sk->sk_state == TCP_CLOSE)
        goto adjudge_to_death;

    if (tcp_sk(sk)->repair) {
        sk->sk_prot->disconnect(sk, 0);
    } else if (data_was_unread) {
        NET_INC_STATS_USER(net, NET_MIB_TCPABORTONCLOSE);
        tcp_set_state(sk, TCP_CLOSE);
        tcp_send_active_reset(sk, sk->sk_allocation);
    } else if (sock_flag(sk, SOCK_LINGER) && !sk->sk_lingertime) {
        sk->sk_prot->disconnect(sk, 0);
        NET_INC_STATS_USER(net, NET_MIB_TCPABORTONDATA);
    } else if (tcp_close_state(sk)) {
        tcp_send_fin(sk);
    }

    sk_stream_wait_close(sk, timeout);

adjudge_to_death:
    state = sk->sk_state;
    sock_hold(sk);
    sock_orphan(sk);
    release_sock(sk);

    // From here the receive softirq may run against the orphan: it holds
    // the same spinlock and may have closed and destroyed it meanwhile.
    local_bh_disable();
    bh_lock_sock(sk);
    WARN_ON(sock_owned_by_user(sk));
    percpu_counter_inc(sk->sk_prot->orphan_count);

    if (state != TCP_CLOSE && sk->sk_state == TCP_CLOSE)
        goto out;

    if (sk->sk_state == TCP_FIN_WAIT2) {
        struct tcp_sock *tp = tcp_sk(sk);
        if (tp->linger2 < 0) {
            tcp_set_state(sk, TCP_CLOSE);
            tcp_send_active_reset(sk, GFP_ATOMIC);
            NET_INC_STATS_BH(net, NET_MIB_TCPABORTONLINGER);
        } else {
            const int tmo = tcp_fin_time(sk);
            if (tmo > TCP_TIMEWAIT_LEN) {
                inet_csk_reset_keepalive_timer(sk, (unsigned long)(tmo - TCP_TIMEWAIT_LEN));
            } else {
                tcp_time_wait(sk, TCP_FIN_WAIT2, tmo);
                goto out;
            }
        }
    }
    if (sk->sk_state != TCP_CLOSE) {
        sk_mem_reclaim(sk);
        if (tcp_check_oom(sk, 0)) {
            tcp_set_state(sk, TCP_CLOSE);
            tcp_send_active_reset(sk, GFP_ATOMIC);
            NET_INC_STATS_BH(net, NET_MIB_TCPABORTONMEMORY);
        }
    }

    if (sk->sk_state == TCP_CLOSE) {
        struct request_sock *req = tcp_sk(sk)->fastopen_rsk;
        if (req)
            reqsk_fastopen_remove(sk, req, false);
        inet_csk_destroy_sock(sk);
    }
    // Otherwise the orphan lives on until the protocol closes it.

out:
    bh_unlock_sock(sk);
    local_bh_enable();
    sock_put(sk);
}

void tcp_write_queue_purge(struct sock *sk)
{
    struct sk_buff *skb;
    while ((skb = __skb_dequeue(&sk->sk_write_queue)) != nullptr)
        sk_wmem_free_skb(sk, skb);
    sk_mem_reclaim(sk);
    // Nothing may point into the freed queue: a socket disconnected and
    // used again would otherwise walk freed segments from these marks.
    tcp_init_send_head(sk);
    tcp_sk(sk)->highest_sack = nullptr;
    tcp_clear_all_retrans_hints(tcp_sk(sk));
}

int tcp_disconnect(struct sock *sk, int)
{
    struct inet_sock *inet = inet_sk(sk);
    struct inet_connection_sock *icsk = inet_csk(sk);
    struct tcp_sock *tp = tcp_sk(sk);
    const int old_state = sk->sk_state;

    if (old_state != TCP_CLOSE)
        tcp_set_state(sk, TCP_CLOSE);

    if (old_state == TCP_LISTEN) {
        inet_csk_listen_stop(sk);
    } else if (tp->repair) {
        sk->sk_err = ECONNABORTED;
    } else if (tcp_need_reset(old_state) ||
               (tp->snd_nxt != tp->write_seq &&
                ((1 << old_state) & (TCPF_CLOSING | TCPF_LAST_ACK)))) {
        // The peer must learn the connection is gone.
        tcp_send_active_reset(sk, in_softirq() ? GFP_ATOMIC : GFP_KERNEL);
        sk->sk_err = ECONNRESET;
    } else if (old_state == TCP_SYN_SENT) {
        sk->sk_err = ECONNRESET;
    }

    tcp_clear_xmit_timers(sk);
    __skb_queue_purge(&sk->sk_receive_queue);
    tcp_write_queue_purge(sk);
    __skb_queue_purge(&tp->out_of_order_queue);

    inet->inet_dport = 0;
    if (!(sk->sk_userlocks & SOCK_BINDADDR_LOCK))
        inet_reset_saddr(sk);

    sk->sk_shutdown = 0;
    sock_reset_flag(sk, SOCK_DONE);
    tp->srtt = 0;
    tp->write_seq += tp->max_window + 2;
    if (tp->write_seq == 0)
        tp->write_seq = 1;
    icsk->icsk_backoff = 0;
    tp->snd_cwnd = 2;
    icsk->icsk_probes_out = 0;
    tp->packets_out = 0;
    tp->snd_ssthresh = TCP_INFINITE_SSTHRESH;
    tp->snd_cwnd_cnt = 0;
    tp->window_clamp = 0;
    tcp_set_ca_state(sk, TCP_CA_Open);
    tcp_clear_retrans(tp);
    memset(&icsk->icsk_ack, 0, sizeof(icsk->icsk_ack));
    tcp_init_send_head(sk);
    memset(&tp->rx_opt, 0, sizeof(tp->rx_opt));
    __sk_dst_reset(sk);
    // The input route was the connection's: a socket that listens next
    // would copy it into each child, which holds no reference on it.
    dst_release(xchg(&sk->sk_rx_dst, nullptr));

    WARN_ON(inet->inet_num && !icsk->icsk_bind_hash);

    sk->sk_error_report(sk);
    return 0;
}

void tcp_sock_destruct(struct sock *sk)
{
    inet_sock_destruct(sk);
    kfree(inet_csk(sk)->icsk_accept_queue.fastopenq);
    inet_csk(sk)->icsk_accept_queue.fastopenq = nullptr;
}

} // extern "C"

// ---- Start-up -------------------------------------------------------------------------------

extern "C" {
static unsigned long thash_entries;

static int __init set_thash_entries(char *str)
{
    if (!str)
        return 0;
    unsigned long v;
    if (_kstrtoul(str, 0, &v))
        return 0;
    // Past 2^30 the rounding up to a power of two overflows; memory caps
    // the table long before.
    thash_entries = v < (1UL << 30) ? v : (1UL << 30);
    return 1;
}
__setup("thash_entries=", set_thash_entries);
}

extern "C" void __init tcp_init(void)
{
    struct inet_hashinfo *h = &tcp_hashinfo;
    unsigned int shift;

    if (percpu_counter_init(&tcp_sockets_allocated, 0) ||
        percpu_counter_init(&tcp_orphan_count, 0))
        panic("TCP: failed to alloc the socket counters\n");

    h->bind_bucket_cachep = kmem_cache_create("tcp_bind_bucket", sizeof(struct inet_bind_bucket),
                                              0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);

    h->ehash = (struct inet_ehash_bucket *)alloc_large_system_hash(
        "TCP established", sizeof(struct inet_ehash_bucket), thash_entries, 17, 0, nullptr,
        &h->ehash_mask, 0, thash_entries ? 0 : 512 * 1024);
    for (unsigned int i = 0; i <= h->ehash_mask; i++)
        INIT_HLIST_NULLS_HEAD(&h->ehash[i].chain, i);

    const unsigned int nlocks = tcp_ehash_lock_count(num_possible_cpus());
    h->ehash_locks = (spinlock_t *)kmalloc_array(nlocks, sizeof(spinlock_t), GFP_KERNEL);
    if (!h->ehash_locks)
        panic("TCP: failed to alloc ehash_locks");
    for (unsigned int i = 0; i < nlocks; i++)
        spin_lock_init(&h->ehash_locks[i]);
    h->ehash_locks_mask = nlocks - 1;

    h->bhash = (struct inet_bind_hashbucket *)alloc_large_system_hash(
        "TCP bind", sizeof(struct inet_bind_hashbucket), h->ehash_mask + 1, 17, 0, &shift,
        nullptr, 0, 64 * 1024);
    h->bhash_size = 1U << shift;
    for (unsigned int i = 0; i < h->bhash_size; i++) {
        spin_lock_init(&h->bhash[i].lock);
        INIT_HLIST_HEAD(&h->bhash[i].chain);
    }

    struct tcp_limits lim;
    tcp_limits_compute(h->ehash_mask + 1, nr_free_buffer_pages(), &lim);
    tcp_death_row.sysctl_max_tw_buckets = lim.max_tw_buckets;
    sysctl_tcp_max_orphans = lim.max_orphans;
    sysctl_max_syn_backlog = lim.max_syn_backlog;
    for (int i = 0; i < 3; i++)
        sysctl_tcp_mem[i] = lim.mem[i];
    sysctl_tcp_wmem[0] = SK_MEM_QUANTUM;
    sysctl_tcp_wmem[1] = 16 * 1024;
    sysctl_tcp_wmem[2] = lim.wmem_max;
    sysctl_tcp_rmem[0] = SK_MEM_QUANTUM;
    sysctl_tcp_rmem[1] = 87380;
    sysctl_tcp_rmem[2] = lim.rmem_max;

    pr_info("Hash tables configured (established %u bind %u)\n", h->ehash_mask + 1,
            h->bhash_size);

    tcp_metrics_init();
    if (tcp_register_congestion_control(&tcp_reno))
        panic("TCP: failed to register Reno\n");
    tcp_tasklet_init();
}
