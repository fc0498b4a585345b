// TCP's three timers: retransmission (with zero-window probes, early
// retransmit and the tail-loss probe riding on it), delayed ACK, and
// keepalive (which also prunes a listener's SYN table and ends orphans in
// FIN-WAIT-2); the back-off, and when a connection is given up.
#define pr_fmt(fmt) "TCP: " fmt
#include <tovra/tcp.h>
#include <tovra/dst.h>
#include <tovra/ipv6.h>
#include <tovra/jiffies.h>
#include <tovra/net_utils.h>
#include <tovra/ratelimit.h>
#include <tovra/export.h>
#include "tcp_timer_calc.h"

extern "C" {

constexpr unsigned int THIN_LINEAR_RETRIES = 6;
constexpr unsigned long KEEPALIVE_OWNED_RETRY = HZ / 20;    // 12 jiffies
constexpr unsigned long SYNQ_INTERVAL = HZ / 5;

static void tcp_write_err(struct sock *sk)
{
    sk->sk_err = sk->sk_err_soft ? sk->sk_err_soft : ETIMEDOUT;
    sk->sk_error_report(sk);
    tcp_done(sk);
    NET_INC_STATS_BH(sock_net(sk), NET_MIB_TCPABORTONTIMEOUT);
}

// An orphan under memory or orphan-count pressure is ended (1), with a
// reset when the peer may still be listening.
static int tcp_out_of_resources(struct sock *sk, bool do_reset)
{
    struct tcp_sock *tp = tcp_sk(sk);
    int shift = 0;
    // Long idle, or no reset wanted: a lower bar.
    if ((s32)(tcp_time_stamp - tp->lsndtime) > 2 * (s32)TCP_RTO_MAX || !do_reset)
        shift++;
    if (sk->sk_err_soft)
        shift++;
    if (tcp_check_oom(sk, shift)) {
        if ((s32)(tcp_time_stamp - tp->lsndtime) <= (s32)TCP_TIMEWAIT_LEN ||
            (!tp->snd_wnd && !tp->packets_out))
            do_reset = true;
        if (do_reset)
            tcp_send_active_reset(sk, GFP_ATOMIC);
        tcp_done(sk);
        NET_INC_STATS_BH(sock_net(sk), NET_MIB_TCPABORTONMEMORY);
        return 1;
    }
    return 0;
}

// Retries an orphan gets.
static int tcp_orphan_retries(const struct sock *sk, bool alive)
{
    int retries = sysctl_tcp_orphan_retries;
    // A recorded error and a long RTO: the peer is gone.
    if (sk->sk_err_soft && !alive)
        retries = 0;
    // 0 means "the default", which is 8 for a live connection.
    if (retries == 0 && alive)
        retries = 8;
    return retries;
}

// Black-hole detection after repeated timeouts: start searching the path
// MTU, or search lower.
static void tcp_mtu_probing(struct inet_connection_sock *icsk, struct sock *sk)
{
    if (!sysctl_tcp_mtu_probing)
        return;
    if (!icsk->icsk_mtup.enabled) {
        icsk->icsk_mtup.enabled = 1;
    } else {
        const struct tcp_sock *tp = tcp_sk(sk);
        int mss = tcp_mtu_to_mss(sk, icsk->icsk_mtup.search_low) >> 1;
        if (sysctl_tcp_base_mss < mss)
            mss = sysctl_tcp_base_mss;
        if (mss < 68 - tp->tcp_header_len)
            mss = 68 - tp->tcp_header_len;
        icsk->icsk_mtup.search_low = tcp_mss_to_mtu(sk, mss);
    }
    tcp_sync_mss(sk, icsk->icsk_pmtu_cookie);
}

// Whether the connection has failed: 1 when it was ended here.
static int tcp_write_timeout(struct sock *sk)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    struct tcp_sock *tp = tcp_sk(sk);
    int retry_until;
    bool syn_set = false;

    if ((1 << sk->sk_state) & (TCPF_SYN_SENT | TCPF_SYN_RECV)) {
        if (icsk->icsk_retransmits) {
            dst_negative_advice(sk);
            // A SYN with data or a cookie was lost: remember it.
            if (tp->syn_fastopen || tp->syn_data)
                tcp_fastopen_cache_set(sk, 0, nullptr, true);
        }
        retry_until = icsk->icsk_syn_retries ? icsk->icsk_syn_retries : sysctl_tcp_syn_retries;
        syn_set = true;
    } else {
        if (retransmits_timed_out(sk, (unsigned int)sysctl_tcp_retries1, 0, false)) {
            tcp_mtu_probing(icsk, sk);
            dst_negative_advice(sk);
        }
        retry_until = sysctl_tcp_retries2;
        if (sock_flag(sk, SOCK_DEAD)) {
            const bool alive = icsk->icsk_rto < TCP_RTO_MAX;
            retry_until = tcp_orphan_retries(sk, alive);
            bool do_reset =
                alive || !retransmits_timed_out(sk, (unsigned int)retry_until, 0, false);
            if (tcp_out_of_resources(sk, do_reset))
                return 1;
        }
    }
    if (retry_until < 0)
        retry_until = 0;
    if (retransmits_timed_out(sk, (unsigned int)retry_until,
                              syn_set ? 0 : icsk->icsk_user_timeout, syn_set)) {
        tcp_write_err(sk);
        return 1;
    }
    return 0;
}

// The zero-window probe's timer.
static void probe_timer(struct sock *sk)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    struct tcp_sock *tp = tcp_sk(sk);

    if (tp->packets_out || !tcp_send_head(sk)) {
        icsk->icsk_probes_out = 0;
        return;
    }
    // Probes answered by ACKs reset the count (ACK processing): a peer
    // that keeps its window closed but answers is never given up.
    int max_probes = sysctl_tcp_retries2;
    if (sock_flag(sk, SOCK_DEAD)) {
        const bool alive =
            tcp_timer_calc::shifted_capped(icsk->icsk_rto, icsk->icsk_backoff, TCP_RTO_MAX) <
            TCP_RTO_MAX;
        max_probes = tcp_orphan_retries(sk, alive);
        if (tcp_out_of_resources(sk, alive || icsk->icsk_probes_out <= max_probes))
            return;
    }
    // The count stops at 255: a bound at or past it ends there instead of
    // probing a silent peer for ever.
    if (icsk->icsk_probes_out > max_probes || icsk->icsk_probes_out == 255)
        tcp_write_err(sk);
    else
        tcp_send_probe0(sk);
}

// A passive Fast Open child before the handshake's end: only the SYN-ACK
// is retransmitted.
static void fastopen_synack_timer(struct sock *sk)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    // The tunable is checked before the first SYN-ACK is added to it: the
    // largest one would overflow.
    int max_retries = icsk->icsk_syn_retries ? icsk->icsk_syn_retries
                      : sysctl_tcp_synack_retries < REQSK_TIMEOUT_MAX
                          ? sysctl_tcp_synack_retries + 1
                          : REQSK_TIMEOUT_MAX;
    struct request_sock *req = tcp_sk(sk)->fastopen_rsk;
    // The count stops at its largest value: a larger bound never ends.
    if (max_retries > REQSK_TIMEOUT_MAX)
        max_retries = REQSK_TIMEOUT_MAX;

    req->rsk_ops->syn_ack_timeout(sk, req);
    if (req->num_timeout >= max_retries) {
        tcp_write_err(sk);
        return;
    }
    // Errors are repaired by the next expiry.
    inet_rtx_syn_ack(sk, req);
    if (req->num_timeout < REQSK_TIMEOUT_MAX)
        req->num_timeout++;
    inet_csk_reset_xmit_timer(
        sk, ICSK_TIME_RETRANS,
        tcp_timer_calc::shifted_capped(TCP_TIMEOUT_INIT, req->num_timeout, TCP_RTO_MAX),
        TCP_RTO_MAX);
}

static bool stream_is_thin(const struct tcp_sock *tp)
{
    return tp->packets_out < 4 && !tcp_in_initial_slowstart(tp);
}

static void tcp_write_timer(unsigned long data)
{
    struct sock *sk = (struct sock *)data;
    bh_lock_sock(sk);
    if (!sock_owned_by_user(sk)) {
        tcp_write_timer_handler(sk);
    } else if (!test_and_set_bit(TCP_WRITE_TIMER_DEFERRED, &tcp_sk(sk)->tsq_flags)) {
        // Runs at the owner's release; the reference keeps the socket.
        sock_hold(sk);
    }
    bh_unlock_sock(sk);
    sock_put(sk);
}

static void tcp_delack_timer(unsigned long data)
{
    struct sock *sk = (struct sock *)data;
    bh_lock_sock(sk);
    if (!sock_owned_by_user(sk)) {
        tcp_delack_timer_handler(sk);
    } else {
        inet_csk(sk)->icsk_ack.blocked = 1;
        NET_INC_STATS_BH(sock_net(sk), NET_MIB_DELAYEDACKLOCKED);
        if (!test_and_set_bit(TCP_DELACK_TIMER_DEFERRED, &tcp_sk(sk)->tsq_flags))
            sock_hold(sk);
    }
    bh_unlock_sock(sk);
    sock_put(sk);
}

static void tcp_keepalive_timer(unsigned long data)
{
    struct sock *sk = (struct sock *)data;
    struct inet_connection_sock *icsk = inet_csk(sk);
    struct tcp_sock *tp = tcp_sk(sk);
    u32 elapsed;

    bh_lock_sock(sk);
    if (sock_owned_by_user(sk)) {
        inet_csk_reset_keepalive_timer(sk, KEEPALIVE_OWNED_RETRY);
        goto out;
    }
    if (sk->sk_state == TCP_LISTEN) {
        inet_csk_reqsk_queue_prune(sk, SYNQ_INTERVAL, TCP_TIMEOUT_INIT, TCP_RTO_MAX);
        goto out;
    }
    if (sk->sk_state == TCP_FIN_WAIT2 && sock_flag(sk, SOCK_DEAD)) {
        if (tp->linger2 >= 0) {
            const int tmo = tcp_fin_time(sk) - (int)TCP_TIMEWAIT_LEN;
            if (tmo > 0) {
                tcp_time_wait(sk, TCP_FIN_WAIT2, tmo);
                goto out;
            }
        }
        tcp_send_active_reset(sk, GFP_ATOMIC);
        tcp_done(sk);
        goto out;
    }
    if (!sock_flag(sk, SOCK_KEEPOPEN) || sk->sk_state == TCP_CLOSE)
        goto out;

    elapsed = (u32)keepalive_time_when(tp);
    // Data in flight or waiting: the retransmission timer watches the peer.
    if (tp->packets_out || tcp_send_head(sk))
        goto resched;

    elapsed = keepalive_time_elapsed(tp);
    if (elapsed >= (u32)keepalive_time_when(tp)) {
        if ((icsk->icsk_user_timeout != 0 && elapsed >= icsk->icsk_user_timeout &&
             icsk->icsk_probes_out > 0) ||
            // The count stops at 255: a larger tunable ends there.
            (icsk->icsk_user_timeout == 0 && (icsk->icsk_probes_out >= keepalive_probes(tp) ||
                                              icsk->icsk_probes_out == 255))) {
            tcp_send_active_reset(sk, GFP_ATOMIC);
            tcp_write_err(sk);
            goto out;
        }
        if (tcp_write_wakeup(sk) <= 0) {
            if (icsk->icsk_probes_out < 255)
                icsk->icsk_probes_out++;
            elapsed = (u32)keepalive_intvl_when(tp);
        } else {
            // Our own queue is full: soon again.
            elapsed = TCP_RESOURCE_PROBE_INTERVAL;
        }
    } else {
        elapsed = (u32)keepalive_time_when(tp) - elapsed;
    }
    sk_mem_reclaim(sk);

resched:
    inet_csk_reset_keepalive_timer(sk, elapsed);
out:
    bh_unlock_sock(sk);
    sock_put(sk);
}

} // extern "C"

extern "C" {

bool retransmits_timed_out(struct sock *sk, unsigned int boundary, unsigned int timeout,
                           bool syn_set)
{
    if (!inet_csk(sk)->icsk_retransmits)
        return false;
    u32 start_ts = tcp_sk(sk)->retrans_stamp;
    if (unlikely(!start_ts)) {
        const struct sk_buff *head = tcp_write_queue_head(sk);
        if (!head)
            return false;
        start_ts = TCP_SKB_CB(head)->when;
    }
    if (likely(timeout == 0))
        timeout = tcp_timer_calc::giveup_timeout(boundary, syn_set ? TCP_TIMEOUT_INIT : TCP_RTO_MIN,
                                                 TCP_RTO_MAX);
    return (u32)(tcp_time_stamp - start_ts) >= timeout;
}

void tcp_retransmit_timer(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);
    struct inet_connection_sock *icsk = inet_csk(sk);

    if (tp->fastopen_rsk) {
        WARN_ON_ONCE(sk->sk_state != TCP_SYN_RECV && sk->sk_state != TCP_FIN_WAIT1);
        fastopen_synack_timer(sk);
        return;
    }
    if (!tp->packets_out)
        return;
    WARN_ON(tcp_write_queue_empty(sk));
    tp->tlp_high_seq = 0;

    if (!tp->snd_wnd && !sock_flag(sk, SOCK_DEAD) &&
        !((1 << sk->sk_state) & (TCPF_SYN_SENT | TCPF_SYN_RECV))) {
        // The peer shrank its window over data we had sent: a window
        // probe in effect, never a back-off, while ACKs still come.
        // A limit of its own: a debug line never takes the shared budget
        // other subsystems' warnings need.
        static DEFINE_RATELIMIT_STATE(shrunk_rs, 5 * HZ, 10);
        struct inet_sock *inet = inet_sk(sk);
        if ((sk->sk_family == AF_INET || sk->sk_family == AF_INET6) && __ratelimit(&shrunk_rs)) {
            if (sk->sk_family == AF_INET)
                pr_debug("Peer %pI4:%u/%u unexpectedly shrunk window %u:%u (repaired)\n",
                         &inet->inet_daddr, ntohs(inet->inet_dport), inet->inet_num,
                         tp->snd_una, tp->snd_nxt);
            else
                pr_debug("Peer %pI6:%u/%u unexpectedly shrunk window %u:%u (repaired)\n",
                         sk_v6_daddr(sk), ntohs(inet->inet_dport), inet->inet_num,
                         tp->snd_una, tp->snd_nxt);
        }
        if ((u32)(tcp_time_stamp - tp->rcv_tstamp) > TCP_RTO_MAX) {
            tcp_write_err(sk);
            return;
        }
        tcp_enter_loss(sk, 0);
        tcp_retransmit_skb(sk, tcp_write_queue_head(sk));
        __sk_dst_reset(sk);
        goto out_reset_timer;
    }

    if (tcp_write_timeout(sk))
        return;

    if (icsk->icsk_retransmits == 0) {
        int mib_idx;
        if (icsk->icsk_ca_state == TCP_CA_Recovery)
            mib_idx = tcp_is_sack(tp) ? NET_MIB_TCPSACKRECOVERYFAIL : NET_MIB_TCPRENORECOVERYFAIL;
        else if (icsk->icsk_ca_state == TCP_CA_Loss)
            mib_idx = NET_MIB_TCPLOSSFAILURES;
        else if (icsk->icsk_ca_state == TCP_CA_Disorder || tp->sacked_out)
            mib_idx = tcp_is_sack(tp) ? NET_MIB_TCPSACKFAILURES : NET_MIB_TCPRENOFAILURES;
        else
            mib_idx = NET_MIB_TCPTIMEOUTS;
        NET_INC_STATS_BH(sock_net(sk), mib_idx);
    }

    tcp_enter_loss(sk, 0);
    if (tcp_retransmit_skb(sk, tcp_write_queue_head(sk)) > 0) {
        // Local congestion: retry soon, without a back-off.
        if (!icsk->icsk_retransmits)
            icsk->icsk_retransmits = 1;
        inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS,
                                  icsk->icsk_rto < TCP_RESOURCE_PROBE_INTERVAL
                                      ? icsk->icsk_rto
                                      : TCP_RESOURCE_PROBE_INTERVAL,
                                  TCP_RTO_MAX);
        return;
    }
    if (icsk->icsk_backoff < 255)
        icsk->icsk_backoff++;
    if (icsk->icsk_retransmits < 255)
        icsk->icsk_retransmits++;

out_reset_timer:
    if (sk->sk_state == TCP_ESTABLISHED && (tp->thin_lto || sysctl_tcp_thin_linear_timeouts) &&
        stream_is_thin(tp) && icsk->icsk_retransmits <= THIN_LINEAR_RETRIES) {
        // Thin streams: linear timeouts, as they rarely see fast recovery.
        icsk->icsk_backoff = 0;
        u32 rto = (tp->srtt >> 3) + tp->rttvar;
        icsk->icsk_rto = rto < TCP_RTO_MAX ? rto : TCP_RTO_MAX;
    } else {
        icsk->icsk_rto = tcp_timer_calc::shifted_capped(icsk->icsk_rto, 1, TCP_RTO_MAX);
    }
    inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, icsk->icsk_rto, TCP_RTO_MAX);
    if (retransmits_timed_out(sk, (unsigned int)sysctl_tcp_retries1 + 1, 0, false))
        __sk_dst_reset(sk);
}

void tcp_write_timer_handler(struct sock *sk)
{
    struct inet_connection_sock *icsk = inet_csk(sk);

    if (sk->sk_state == TCP_CLOSE || !icsk->icsk_pending)
        goto out;
    if (time_after(icsk->icsk_timeout, jiffies)) {
        sk_reset_timer(sk, &icsk->icsk_retransmit_timer, icsk->icsk_timeout);
        goto out;
    }
    switch (icsk->icsk_pending) {
    case ICSK_TIME_EARLY_RETRANS:
        tcp_resume_early_retransmit(sk);
        break;
    case ICSK_TIME_LOSS_PROBE:
        tcp_send_loss_probe(sk);
        break;
    case ICSK_TIME_RETRANS:
        icsk->icsk_pending = 0;
        tcp_retransmit_timer(sk);
        break;
    case ICSK_TIME_PROBE0:
        icsk->icsk_pending = 0;
        probe_timer(sk);
        break;
    }
out:
    if (sk_under_memory_pressure(sk))
        sk_mem_reclaim(sk);
}

void tcp_delack_timer_handler(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);
    struct inet_connection_sock *icsk = inet_csk(sk);

    sk_mem_reclaim_partial(sk);
    if (sk->sk_state == TCP_CLOSE || !(icsk->icsk_ack.pending & ICSK_ACK_TIMER))
        goto out;
    if (time_after(icsk->icsk_ack.timeout, jiffies)) {
        sk_reset_timer(sk, &icsk->icsk_delack_timer, icsk->icsk_ack.timeout);
        goto out;
    }
    icsk->icsk_ack.pending &= (u8)~ICSK_ACK_TIMER;

    if (!skb_queue_empty(&tp->ucopy.prequeue)) {
        // The reader that should have taken them did not run.
        NET_INC_STATS_BH(sock_net(sk), NET_MIB_TCPSCHEDULERFAILED);
        struct sk_buff *skb;
        while ((skb = __skb_dequeue(&tp->ucopy.prequeue)) != nullptr)
            sk->sk_backlog_rcv(sk, skb);
        tp->ucopy.memory = 0;
    }

    if (icsk->icsk_ack.pending & ICSK_ACK_SCHED) {
        if (!icsk->icsk_ack.pingpong) {
            // The ACK was late: delay the next one longer.
            u32 ato = icsk->icsk_ack.ato << 1;
            icsk->icsk_ack.ato = ato < icsk->icsk_rto ? ato : icsk->icsk_rto;
        } else {
            // Missed in interactive mode: leave it, and do not inflate ato.
            icsk->icsk_ack.pingpong = 0;
            icsk->icsk_ack.ato = TCP_ATO_MIN;
        }
        tcp_send_ack(sk);
        NET_INC_STATS_BH(sock_net(sk), NET_MIB_DELAYEDACKS);
    }
out:
    if (sk_under_memory_pressure(sk))
        sk_mem_reclaim(sk);
}

void tcp_syn_ack_timeout(struct sock *sk, struct request_sock *)
{
    NET_INC_STATS_BH(sock_net(sk), NET_MIB_TCPTIMEOUTS);
}
EXPORT_SYMBOL(tcp_syn_ack_timeout);

void tcp_set_keepalive(struct sock *sk, int val)
{
    if ((1 << sk->sk_state) & (TCPF_CLOSE | TCPF_LISTEN))
        return;
    if (val && !sock_flag(sk, SOCK_KEEPOPEN))
        inet_csk_reset_keepalive_timer(sk, (unsigned long)keepalive_time_when(tcp_sk(sk)));
    else if (!val)
        inet_csk_delete_keepalive_timer(sk);
}
EXPORT_SYMBOL(tcp_set_keepalive);

void tcp_init_xmit_timers(struct sock *sk)
{
    inet_csk_init_xmit_timers(sk, tcp_write_timer, tcp_delack_timer, tcp_keepalive_timer);
}
EXPORT_SYMBOL(tcp_init_xmit_timers);

} // extern "C"
