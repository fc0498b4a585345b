// The per-connection receive engine: header prediction for in-order data
// and pure ACKs, the checks every other segment passes (timestamps, the
// sequence window, RST and SYN rules with rate-limited challenge ACKs), the
// state machine of the handshake and the close, urgent data, FIN, and the
// decision to acknowledge now or after the delayed-ACK timeout.
#include "tcp_input_internal.h"
#include <tovra/sock.h>
#include <tovra/net.h>
#include <tovra/skbuff.h>
#include <tovra/dst.h>
#include <tovra/sched.h>
#include <tovra/bottom_half.h>
#include <tovra/security.h>
#include <tovra/timekeeping.h>
#include <tovra/fs_file.h>
#include <tovra/printk.h>
#include <tovra/bug.h>
#include <tovra/errno.h>
#include <tovra/kernel.h>
#include <tovra/export.h>

// The header word of a predicted segment, flags that do not matter masked.
#define TCP_HP_BITS (~(TCP_RESERVED_BITS | TCP_FLAG_PSH))

extern "C" {

static void tcp_store_ts_recent(struct tcp_sock *tp)
{
    tp->rx_opt.ts_recent = tp->rx_opt.rcv_tsval;
    tp->rx_opt.ts_recent_stamp = (long)get_seconds();
}

static bool tcp_in_quickack_mode(const struct sock *sk)
{
    const struct inet_connection_sock *icsk = inet_csk(sk);
    return icsk->icsk_ack.quick && !icsk->icsk_ack.pingpong;
}

// ---- Acknowledgements ----------------------------------------------------------------------

void tcp_dsack_set(struct sock *sk, u32 seq, u32 end_seq)
{
    struct tcp_sock *tp = tcp_sk(sk);

    if (!tcp_is_sack(tp) || !sysctl_tcp_dsack)
        return;
    NET_INC_STATS_BH(sock_net(sk), before(seq, tp->rcv_nxt) ? NET_MIB_TCPDSACKOLDSENT
                                                            : NET_MIB_TCPDSACKOFOSENT);
    tp->rx_opt.dsack = 1;
    tp->duplicate_sack[0].start_seq = seq;
    tp->duplicate_sack[0].end_seq = end_seq;
}

void tcp_dsack_extend(struct sock *sk, u32 seq, u32 end_seq)
{
    struct tcp_sock *tp = tcp_sk(sk);

    if (!tp->rx_opt.dsack)
        tcp_dsack_set(sk, seq, end_seq);
    else
        tcp_sack_extend(tp->duplicate_sack, seq, end_seq);
}

void tcp_send_dupack(struct sock *sk, const struct sk_buff *skb)
{
    struct tcp_sock *tp = tcp_sk(sk);

    if (TCP_SKB_CB(skb)->end_seq != TCP_SKB_CB(skb)->seq &&
        before(TCP_SKB_CB(skb)->seq, tp->rcv_nxt)) {
        // Old data again: our ACK of it was lost.
        NET_INC_STATS_BH(sock_net(sk), NET_MIB_DELAYEDACKLOST);
        tcp_enter_quickack_mode(sk);
        if (tcp_is_sack(tp) && sysctl_tcp_dsack) {
            u32 end_seq = TCP_SKB_CB(skb)->end_seq;
            if (after(end_seq, tp->rcv_nxt))
                end_seq = tp->rcv_nxt;
            tcp_dsack_set(sk, TCP_SKB_CB(skb)->seq, end_seq);
        }
    }
    tcp_send_ack(sk);
}

void tcp_send_challenge_ack(struct sock *sk)
{
    if (!tcp_challenge_ack_allow(tcp_sk(sk)))
        return;
    NET_INC_STATS_BH(sock_net(sk), NET_MIB_TCPCHALLENGEACK);
    tcp_send_ack(sk);
}

void tcp_event_data_recv(struct sock *sk, struct sk_buff *skb)
{
    struct tcp_sock *tp = tcp_sk(sk);

    inet_csk_schedule_ack(sk);
    tcp_measure_rcv_mss(sk, skb);
    tcp_rcv_rtt_measure(tp);
    if (tcp_rcv_ato_update(sk))
        sk_mem_reclaim(sk);
    TCP_ECN_check_ce(tp, skb);
    if (skb->len >= 128)
        tcp_grow_window(sk, skb);
}

void __tcp_ack_snd_check(struct sock *sk, int ofo_possible)
{
    struct tcp_sock *tp = tcp_sk(sk);

    // More than one full segment since the last window update (and the
    // window would not shrink), quick-ACK credit, or a hole to report.
    if ((tp->rcv_nxt - tp->rcv_wup > inet_csk(sk)->icsk_ack.rcv_mss &&
         __tcp_select_window(sk) >= tp->rcv_wnd) ||
        tcp_in_quickack_mode(sk) || (ofo_possible && !skb_queue_empty(&tp->out_of_order_queue)))
        tcp_send_ack(sk);
    else
        tcp_send_delayed_ack(sk);
}

static void tcp_ack_snd_check(struct sock *sk)
{
    if (inet_csk_ack_scheduled(sk))
        __tcp_ack_snd_check(sk, 1);
}

void tcp_initialize_rcv_mss(struct sock *sk)
{
    const struct tcp_sock *tp = tcp_sk(sk);
    u32 hint = min((u32)tp->advmss, tp->mss_cache);

    hint = min(hint, tp->rcv_wnd / 2);
    hint = min(hint, TCP_MSS_DEFAULT);
    hint = max(hint, (u32)TCP_MIN_MSS);
    inet_csk(sk)->icsk_ack.rcv_mss = (u16)hint;
}
EXPORT_SYMBOL(tcp_initialize_rcv_mss);

// ---- Send space ----------------------------------------------------------------------------

static bool tcp_should_expand_sndbuf(const struct sock *sk)
{
    const struct tcp_sock *tp = tcp_sk(sk);

    if (sk->sk_userlocks & SOCK_SNDBUF_LOCK)
        return false;
    if (sk_under_memory_pressure(sk) || !tcp_mem_below_low(sk))
        return false;
    return tp->packets_out < tp->snd_cwnd;
}

static void tcp_new_space(struct sock *sk)
{
    if (tcp_should_expand_sndbuf(sk)) {
        tcp_sndbuf_expand(sk);
        tcp_sk(sk)->snd_cwnd_stamp = tcp_time_stamp;
    }
    sk->sk_write_space(sk);
}

void tcp_check_space(struct sock *sk)
{
    if (!sock_flag(sk, SOCK_QUEUE_SHRUNK))
        return;
    sock_reset_flag(sk, SOCK_QUEUE_SHRUNK);
    if (sk->sk_socket && test_bit(SOCK_NOSPACE, &sk->sk_socket->flags))
        tcp_new_space(sk);
}

static void tcp_data_snd_check(struct sock *sk)
{
    tcp_push_pending_frames(sk);
    tcp_check_space(sk);
}

// ---- Urgent data, FIN and RST --------------------------------------------------------------

static void tcp_check_urg(struct sock *sk, const struct tcphdr *th)
{
    struct tcp_sock *tp = tcp_sk(sk);
    u32 ptr = ntohs(th->urg_ptr);

    // By default the pointer names the byte after the urgent one.
    if (ptr && !sysctl_tcp_stdurg)
        ptr--;
    ptr += ntohl(th->seq);

    if (after(tp->copied_seq, ptr) || before(ptr, tp->rcv_nxt))
        return;
    if (tp->urg_data && !after(ptr, tp->urg_seq))
        return;
    sk_send_sigurg(sk);

    // A new pointer while the old urgent byte is next to read and not
    // inline: skip that byte, it is superseded.
    if (tp->urg_seq == tp->copied_seq && tp->urg_data && !sock_flag(sk, SOCK_URGINLINE) &&
        tp->copied_seq != tp->rcv_nxt) {
        struct sk_buff *skb = skb_peek(&sk->sk_receive_queue);
        tp->copied_seq++;
        if (skb && !before(tp->copied_seq, TCP_SKB_CB(skb)->end_seq)) {
            __skb_unlink(skb, &sk->sk_receive_queue);
            __kfree_skb(skb);
        }
    }
    tp->urg_data = TCP_URG_NOTYET;
    tp->urg_seq = ptr;
    tp->pred_flags = 0;
}

void tcp_urg(struct sock *sk, struct sk_buff *skb, const struct tcphdr *th)
{
    struct tcp_sock *tp = tcp_sk(sk);

    if (th->urg)
        tcp_check_urg(sk, th);
    if (tp->urg_data != TCP_URG_NOTYET)
        return;
    // The urgent byte's offset in this segment, header still on.
    u32 ptr = tp->urg_seq - ntohl(th->seq) + th->doff * 4 - th->syn;
    u8 tmp;
    if (ptr < skb->len && !skb_copy_bits(skb, (int)ptr, &tmp, 1)) {
        tp->urg_data = TCP_URG_VALID | tmp;
        if (!sock_flag(sk, SOCK_DEAD))
            sk->sk_data_ready(sk, 0);
    }
}

void tcp_fin(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);

    inet_csk_schedule_ack(sk);
    sk->sk_shutdown |= RCV_SHUTDOWN;
    sock_set_flag(sk, SOCK_DONE);

    switch (sk->sk_state) {
    case TCP_SYN_RECV:
    case TCP_ESTABLISHED: {
        tcp_set_state(sk, TCP_CLOSE_WAIT);
        const struct dst_entry *dst = __sk_dst_get(sk);
        if (!dst || !dst_metric(dst, RTAX_QUICKACK))
            inet_csk(sk)->icsk_ack.pingpong = 1;
        break;
    }
    case TCP_CLOSE_WAIT:
    case TCP_CLOSING:
    case TCP_LAST_ACK:
        // A retransmitted FIN.
        break;
    case TCP_FIN_WAIT1:
        // Simultaneous close: our FIN is not acknowledged yet.
        tcp_send_ack(sk);
        tcp_set_state(sk, TCP_CLOSING);
        break;
    case TCP_FIN_WAIT2:
        tcp_send_ack(sk);
        tcp_time_wait(sk, TCP_TIME_WAIT, 0);
        break;
    default:
        pr_err("TCP: %s: Impossible, sk->sk_state=%d\n", "tcp_fin", sk->sk_state);
        break;
    }

    // Nothing after the FIN is data.
    __skb_queue_purge(&tp->out_of_order_queue);
    if (tcp_is_sack(tp))
        tcp_sack_reset(&tp->rx_opt);
    sk_mem_reclaim(sk);

    if (!sock_flag(sk, SOCK_DEAD)) {
        sk->sk_state_change(sk);
        if (sk->sk_shutdown == SHUTDOWN_MASK || sk->sk_state == TCP_CLOSE)
            sk_wake_async(sk, SOCK_WAKE_WAITD, POLL_HUP);
        else
            sk_wake_async(sk, SOCK_WAKE_WAITD, POLL_IN);
    }
}

void tcp_reset(struct sock *sk)
{
    switch (sk->sk_state) {
    case TCP_SYN_SENT:
        sk->sk_err = ECONNREFUSED;
        break;
    case TCP_CLOSE_WAIT:
        sk->sk_err = EPIPE;
        break;
    case TCP_CLOSE:
        return;
    default:
        sk->sk_err = ECONNRESET;
        break;
    }
    smp_wmb();
    if (!sock_flag(sk, SOCK_DEAD))
        sk->sk_error_report(sk);
    tcp_done(sk);
}

// ---- Validation ----------------------------------------------------------------------------

bool tcp_validate_incoming(struct sock *sk, struct sk_buff *skb, const struct tcphdr *th,
                           int syn_inerr)
{
    struct tcp_sock *tp = tcp_sk(sk);

    if (tcp_fast_parse_options(skb, th, tp) && tp->rx_opt.saw_tstamp &&
        tcp_paws_discard(sk, skb)) {
        // A reset that fails PAWS is still judged by its sequence number.
        if (!th->rst) {
            NET_INC_STATS_BH(sock_net(sk), NET_MIB_PAWSESTABREJECTED);
            tcp_send_dupack(sk, skb);
            goto discard;
        }
    }

    if (!tcp_sequence(tp, TCP_SKB_CB(skb)->seq, TCP_SKB_CB(skb)->end_seq)) {
        // Out of the window: a reset is dropped in silence, anything else
        // learns where the window is (a SYN only at the challenge rate).
        if (!th->rst) {
            if (th->syn)
                goto syn_challenge;
            tcp_send_dupack(sk, skb);
        }
        goto discard;
    }

    if (th->rst) {
        // Only a reset at exactly rcv_nxt resets; one merely in the window
        // may be a blind guess and is challenged.
        if (TCP_SKB_CB(skb)->seq == tp->rcv_nxt)
            tcp_reset(sk);
        else
            tcp_send_challenge_ack(sk);
        goto discard;
    }

    if (th->syn) {
        // The SYN-ACK that completes a crossed open: it acknowledges our
        // SYN-ACK and repeats the SYN we took already.
        if (sk->sk_state == TCP_SYN_RECV && sk->sk_socket && th->ack &&
            TCP_SKB_CB(skb)->seq + 1 == TCP_SKB_CB(skb)->end_seq &&
            TCP_SKB_CB(skb)->seq + 1 == tp->rcv_nxt && TCP_SKB_CB(skb)->ack_seq == tp->snd_nxt)
            return true;
syn_challenge:
        if (syn_inerr)
            TCP_INC_STATS_BH(sock_net(sk), TCP_MIB_INERRS);
        NET_INC_STATS_BH(sock_net(sk), NET_MIB_TCPSYNCHALLENGE);
        tcp_send_challenge_ack(sk);
        goto discard;
    }
    return true;

discard:
    __kfree_skb(skb);
    return false;
}

// ---- ESTABLISHED ---------------------------------------------------------------------------

static bool __tcp_checksum_bad_user(struct sock *sk, struct sk_buff *skb)
{
    if (!sock_owned_by_user(sk))
        return tcp_checksum_complete(skb);
    local_bh_enable();
    bool bad = tcp_checksum_complete(skb);
    local_bh_disable();
    return bad;
}

// The reader waits for exactly this data: copy it out, verifying the sum
// on the way when the device did not.
static int tcp_copy_to_iovec(struct sock *sk, struct sk_buff *skb, int hlen)
{
    struct tcp_sock *tp = tcp_sk(sk);
    int chunk = (int)skb->len - hlen;
    int err;

    local_bh_enable();
    if (skb_csum_unnecessary(skb))
        err = skb_copy_datagram_iovec(skb, hlen, tp->ucopy.iov, chunk);
    else
        err = skb_copy_and_csum_datagram_iovec(skb, hlen, tp->ucopy.iov);
    if (!err) {
        tp->ucopy.len -= chunk;
        tp->copied_seq += (u32)chunk;
        tcp_rcv_space_adjust(sk);
    }
    local_bh_disable();
    return err;
}

void tcp_rcv_established(struct sock *sk, struct sk_buff *skb, const struct tcphdr *th,
                         unsigned int len)
{
    struct tcp_sock *tp = tcp_sk(sk);

    if (unlikely(!sk->sk_rx_dst) && inet_csk(sk)->icsk_af_ops->sk_rx_dst_set)
        inet_csk(sk)->icsk_af_ops->sk_rx_dst_set(sk, skb);
    tp->rx_opt.saw_tstamp = 0;

    // Header prediction: the expected flags, window and header length, in
    // order, acknowledging nothing unsent.
    if ((tcp_flag_word(th) & TCP_HP_BITS) == tp->pred_flags &&
        TCP_SKB_CB(skb)->seq == tp->rcv_nxt && !after(TCP_SKB_CB(skb)->ack_seq, tp->snd_nxt)) {
        const unsigned int tcp_header_len = tp->tcp_header_len;
        const bool ts = tcp_header_len == sizeof(struct tcphdr) + TCPOLEN_TSTAMP_ALIGNED;

        if (ts) {
            if (!tcp_parse_aligned_timestamp(tp, th))
                goto slow_path;
            // An older timestamp is for PAWS to judge.
            if ((s32)(tp->rx_opt.rcv_tsval - tp->rx_opt.ts_recent) < 0)
                goto slow_path;
        }

        if (len <= tcp_header_len) {
            if (len < tcp_header_len) {
                TCP_INC_STATS_BH(sock_net(sk), TCP_MIB_INERRS);
                goto discard;
            }
            // A pure ACK.
            if (ts && tp->rcv_nxt == tp->rcv_wup)
                tcp_store_ts_recent(tp);
            tcp_ack(sk, skb, 0);
            __kfree_skb(skb);
            tcp_data_snd_check(sk);
            return;
        }

        int eaten = 0;
        bool fragstolen = false;
        if (tp->ucopy.task == current && tp->copied_seq == tp->rcv_nxt &&
            len - tcp_header_len <= (unsigned int)max(tp->ucopy.len, 0) &&
            sock_owned_by_user(sk)) {
            __set_current_state(TASK_RUNNING);
            if (!tcp_copy_to_iovec(sk, skb, (int)tcp_header_len)) {
                if (ts && tp->rcv_nxt == tp->rcv_wup)
                    tcp_store_ts_recent(tp);
                tcp_rcv_rtt_measure_ts(sk, skb);
                __skb_pull(skb, tcp_header_len);
                tp->rcv_nxt = TCP_SKB_CB(skb)->end_seq;
                NET_INC_STATS_BH(sock_net(sk), NET_MIB_TCPHPHITSTOUSER);
                eaten = 1;
            }
        }
        if (!eaten) {
            if (__tcp_checksum_bad_user(sk, skb))
                goto csum_error;
            if ((int)skb->truesize > sk->sk_forward_alloc)
                goto step5;
            if (ts && tp->rcv_nxt == tp->rcv_wup)
                tcp_store_ts_recent(tp);
            tcp_rcv_rtt_measure_ts(sk, skb);
            NET_INC_STATS_BH(sock_net(sk), NET_MIB_TCPHPHITS);
            eaten = tcp_queue_rcv(sk, skb, (int)tcp_header_len, &fragstolen);
        }

        tcp_event_data_recv(sk, skb);
        if (TCP_SKB_CB(skb)->ack_seq != tp->snd_una) {
            tcp_ack(sk, skb, FLAG_DATA);
            tcp_data_snd_check(sk);
            if (!inet_csk_ack_scheduled(sk))
                goto no_ack;
        }
        __tcp_ack_snd_check(sk, 0);
no_ack:
        if (eaten)
            kfree_skb_partial(skb, fragstolen);
        sk->sk_data_ready(sk, 0);
        return;
    }

slow_path:
    if (len < th->doff * 4U || __tcp_checksum_bad_user(sk, skb))
        goto csum_error;
    // A SYN without ACK still earns a challenge: a peer that lost the
    // connection learns from it to reset ours.
    if (!th->ack && !th->rst && !th->syn)
        goto discard;
    if (!tcp_validate_incoming(sk, skb, th, 1))
        return;

step5:
    if (tcp_ack(sk, skb, FLAG_SLOWPATH | FLAG_UPDATE_TS_RECENT) < 0)
        goto discard;
    tcp_rcv_rtt_measure_ts(sk, skb);
    tcp_urg(sk, skb, th);
    tcp_data_queue(sk, skb);
    tcp_data_snd_check(sk);
    tcp_ack_snd_check(sk);
    return;

csum_error:
    TCP_INC_STATS_BH(sock_net(sk), TCP_MIB_CSUMERRORS);
    TCP_INC_STATS_BH(sock_net(sk), TCP_MIB_INERRS);
discard:
    __kfree_skb(skb);
}

// ---- Opening -------------------------------------------------------------------------------

void tcp_finish_connect(struct sock *sk, struct sk_buff *skb)
{
    struct tcp_sock *tp = tcp_sk(sk);
    struct inet_connection_sock *icsk = inet_csk(sk);

    tcp_set_state(sk, TCP_ESTABLISHED);
    if (skb) {
        if (icsk->icsk_af_ops->sk_rx_dst_set)
            icsk->icsk_af_ops->sk_rx_dst_set(sk, skb);
        security_inet_conn_established(sk, skb);
    }
    icsk->icsk_af_ops->rebuild_header(sk);
    tcp_init_metrics(sk);
    tcp_init_congestion_control(sk);
    tp->lsndtime = tcp_time_stamp;
    tcp_init_buffer_space(sk);
    if (sock_flag(sk, SOCK_KEEPOPEN))
        inet_csk_reset_keepalive_timer(sk, (unsigned long)keepalive_time_when(tp));
    // Until the peer's scale is known a predicted window would be wrong.
    if (!tp->rx_opt.snd_wscale)
        __tcp_fast_path_on(tp, tp->snd_wnd);
    else
        tp->pred_flags = 0;
    if (!sock_flag(sk, SOCK_DEAD)) {
        sk->sk_state_change(sk);
        sk_wake_async(sk, SOCK_WAKE_IO, POLL_OUT);
    }
}

static void TCP_ECN_rcv_synack(struct tcp_sock *tp, const struct tcphdr *th)
{
    if ((tp->ecn_flags & TCP_ECN_OK) && (!th->ece || th->cwr))
        tp->ecn_flags &= ~TCP_ECN_OK;
}

static void TCP_ECN_rcv_syn(struct tcp_sock *tp, const struct tcphdr *th)
{
    if ((tp->ecn_flags & TCP_ECN_OK) && (!th->ece || !th->cwr))
        tp->ecn_flags &= ~TCP_ECN_OK;
}

static void tcp_enable_fack(struct tcp_sock *tp)
{
    tp->rx_opt.sack_ok |= TCP_FACK_ENABLED;
}

// What the SYN-ACK says of Fast Open goes to the cache; data the server
// did not take is sent again. True when it was.
static bool tcp_rcv_fastopen_synack(struct sock *sk, struct sk_buff *synack,
                                    struct tcp_fastopen_cookie *cookie)
{
    struct tcp_sock *tp = tcp_sk(sk);
    struct sk_buff *data = tp->syn_data ? tcp_write_queue_head(sk) : nullptr;
    u16 mss = tp->rx_opt.mss_clamp;

    if (mss == tp->rx_opt.user_mss) {
        // The user's clamp hid the peer's MSS: read it again.
        struct tcp_options_received opt = {};
        tcp_parse_options(synack, &opt, 0, nullptr);
        mss = opt.mss_clamp;
    }
    if (!tp->syn_fastopen)
        cookie->len = -1;       // a cookie we did not ask for is ignored
    bool syn_drop = cookie->len <= 0 && data && tp->total_retrans;
    tcp_fastopen_cache_set(sk, mss, cookie, syn_drop);

    if (data) {
        tcp_for_write_queue_from(data, sk) {
            if (data == tcp_send_head(sk) || __tcp_retransmit_skb(sk, data))
                break;
        }
        tcp_rearm_rto(sk);
        return true;
    }
    tp->syn_data_acked = tp->syn_data;
    return false;
}

// 1: reset, 0: consumed, -1: the caller finishes with the segment.
static int tcp_rcv_synsent_state_process(struct sock *sk, struct sk_buff *skb,
                                         const struct tcphdr *th)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    struct tcp_sock *tp = tcp_sk(sk);
    struct tcp_fastopen_cookie foc = {};
    const u16 saved_clamp = tp->rx_opt.mss_clamp;

    foc.len = -1;
    tcp_parse_options(skb, &tp->rx_opt, 0, &foc);
    if (tp->rx_opt.saw_tstamp && tp->rx_opt.rcv_tsecr)
        tp->rx_opt.rcv_tsecr -= tp->tsoffset;

    if (th->ack) {
        // It must acknowledge our SYN and nothing more.
        if (!after(TCP_SKB_CB(skb)->ack_seq, tp->snd_una) ||
            after(TCP_SKB_CB(skb)->ack_seq, tp->snd_nxt))
            goto reset_and_undo;
        if (tp->rx_opt.saw_tstamp && tp->rx_opt.rcv_tsecr &&
            !between(tp->rx_opt.rcv_tsecr, tp->retrans_stamp, tcp_time_stamp)) {
            NET_INC_STATS_BH(sock_net(sk), NET_MIB_PAWSACTIVEREJECTED);
            goto reset_and_undo;
        }
        if (th->rst) {
            tcp_reset(sk);
            goto discard;
        }
        if (!th->syn)
            goto discard_and_undo;

        TCP_ECN_rcv_synack(tp, th);
        tp->snd_wl1 = TCP_SKB_CB(skb)->seq;
        tcp_ack(sk, skb, FLAG_SLOWPATH);
        tp->rcv_nxt = TCP_SKB_CB(skb)->seq + 1;
        tp->rcv_wup = TCP_SKB_CB(skb)->seq + 1;
        // The window of a SYN is never scaled.
        tp->snd_wnd = ntohs(th->window);
        if (!tp->rx_opt.wscale_ok) {
            tp->rx_opt.snd_wscale = tp->rx_opt.rcv_wscale = 0;
            tp->window_clamp = min(tp->window_clamp, 65535U);
        }
        if (tp->rx_opt.saw_tstamp) {
            tp->rx_opt.tstamp_ok = 1;
            tp->tcp_header_len = sizeof(struct tcphdr) + TCPOLEN_TSTAMP_ALIGNED;
            tp->advmss -= TCPOLEN_TSTAMP_ALIGNED;
            tcp_store_ts_recent(tp);
        } else {
            tp->tcp_header_len = sizeof(struct tcphdr);
        }
        if (tcp_is_sack(tp) && sysctl_tcp_fack)
            tcp_enable_fack(tp);
        tcp_mtup_init(sk);
        tcp_sync_mss(sk, icsk->icsk_pmtu_cookie);
        tcp_initialize_rcv_mss(sk);
        tp->copied_seq = tp->rcv_nxt;
        smp_mb();
        tcp_finish_connect(sk, skb);

        if ((tp->syn_fastopen || tp->syn_data) && tcp_rcv_fastopen_synack(sk, skb, &foc))
            return -1;

        if (sk->sk_write_pending || icsk->icsk_accept_queue.rskq_defer_accept ||
            icsk->icsk_ack.pingpong) {
            // Data is about to go out: let it carry the ACK.
            inet_csk_schedule_ack(sk);
            icsk->icsk_ack.lrcvtime = tcp_time_stamp;
            tcp_enter_quickack_mode(sk);
            inet_csk_reset_xmit_timer(sk, ICSK_TIME_DACK, TCP_DELACK_MAX, TCP_RTO_MAX);
            goto discard;
        }
        tcp_send_ack(sk);
        return -1;
    }

    if (th->rst)
        goto discard_and_undo;
    if (tp->rx_opt.ts_recent_stamp && tp->rx_opt.saw_tstamp && !tcp_paws_check(&tp->rx_opt, 0))
        goto discard_and_undo;

    if (th->syn) {
        // Crossed SYNs: answer with a SYN-ACK; data on this SYN is not
        // taken.
        tcp_set_state(sk, TCP_SYN_RECV);
        if (tp->rx_opt.saw_tstamp) {
            tp->rx_opt.tstamp_ok = 1;
            tcp_store_ts_recent(tp);
            tp->tcp_header_len = sizeof(struct tcphdr) + TCPOLEN_TSTAMP_ALIGNED;
        } else {
            tp->tcp_header_len = sizeof(struct tcphdr);
        }
        tp->rcv_nxt = TCP_SKB_CB(skb)->seq + 1;
        tp->rcv_wup = TCP_SKB_CB(skb)->seq + 1;
        // A shutdown now goes on to FIN-WAIT-1 without the SYN-RECV step
        // that would start the reader: start it here, or a recv would look
        // for the bytes back to the connect's 0.
        tp->copied_seq = tp->rcv_nxt;
        tp->snd_wnd = ntohs(th->window);
        tp->snd_wl1 = TCP_SKB_CB(skb)->seq;
        tp->max_window = tp->snd_wnd;
        TCP_ECN_rcv_syn(tp, th);
        tcp_mtup_init(sk);
        tcp_sync_mss(sk, icsk->icsk_pmtu_cookie);
        tcp_initialize_rcv_mss(sk);
        tcp_send_synack(sk);
        goto discard;
    }

discard_and_undo:
    tcp_clear_options(&tp->rx_opt);
    tp->rx_opt.mss_clamp = saved_clamp;
discard:
    __kfree_skb(skb);
    return 0;

reset_and_undo:
    tcp_clear_options(&tp->rx_opt);
    tp->rx_opt.mss_clamp = saved_clamp;
    return 1;
}

static void tcp_synack_rtt_meas(struct sock *sk, u32 synack_stamp)
{
    struct tcp_sock *tp = tcp_sk(sk);
    s32 seq_rtt = -1;

    if (synack_stamp && !tp->total_retrans)
        seq_rtt = (s32)(tcp_time_stamp - synack_stamp);
    // A retransmitted SYN-ACK gives no sample; the timestamp echo may.
    if (!tp->srtt)
        tcp_ack_update_rtt(sk, FLAG_SYN_ACKED, seq_rtt, -1);
}

// Data beyond rcv_nxt (a FIN alone is not data).
static bool tcp_segment_has_new_data(const struct tcp_sock *tp, const struct sk_buff *skb,
                                     const struct tcphdr *th)
{
    return TCP_SKB_CB(skb)->end_seq != TCP_SKB_CB(skb)->seq &&
           after(TCP_SKB_CB(skb)->end_seq - th->fin, tp->rcv_nxt);
}

int tcp_rcv_state_process(struct sock *sk, struct sk_buff *skb, const struct tcphdr *th,
                          unsigned int len)
{
    struct tcp_sock *tp = tcp_sk(sk);
    struct inet_connection_sock *icsk = inet_csk(sk);
    struct request_sock *req;
    bool queued = false;

    tp->rx_opt.saw_tstamp = 0;

    switch (sk->sk_state) {
    case TCP_CLOSE:
        goto discard;

    case TCP_LISTEN:
        if (th->ack)
            return 1;
        if (th->rst || !th->syn || th->fin)
            goto discard;
        if (icsk->icsk_af_ops->conn_request(sk, skb) < 0)
            return 1;
        // Data on a SYN is not kept here.
        kfree_skb(skb);
        return 0;

    case TCP_SYN_SENT: {
        int res = tcp_rcv_synsent_state_process(sk, skb, th);
        if (res >= 0)
            return res;
        tcp_urg(sk, skb, th);
        __kfree_skb(skb);
        tcp_data_snd_check(sk);
        return 0;
    }
    }

    req = tp->fastopen_rsk;
    if (req) {
        // A passive Fast Open child before the handshake's ACK.
        WARN_ON_ONCE(sk->sk_state != TCP_SYN_RECV && sk->sk_state != TCP_FIN_WAIT1);
        if (!tcp_check_req(sk, skb, req, nullptr, true))
            goto discard;
    }

    if (!th->ack && !th->rst && !th->syn)
        goto discard;
    if (!tcp_validate_incoming(sk, skb, th, 0))
        return 0;

    {
        const bool acceptable = tcp_ack(sk, skb, FLAG_SLOWPATH | FLAG_UPDATE_TS_RECENT) > 0;
        switch (sk->sk_state) {
        case TCP_SYN_RECV: {
            if (!acceptable)
                return 1;
            u32 synack_stamp;
            if (req) {
                synack_stamp = tcp_rsk(req)->snt_synack;
                tp->total_retrans = req->num_retrans;
                reqsk_fastopen_remove(sk, req, false);
            } else {
                synack_stamp = tp->lsndtime;
                icsk->icsk_af_ops->rebuild_header(sk);
                tcp_init_congestion_control(sk);
                tcp_mtup_init(sk);
                tp->copied_seq = tp->rcv_nxt;
                tcp_init_buffer_space(sk);
            }
            smp_mb();
            tcp_set_state(sk, TCP_ESTABLISHED);
            sk->sk_state_change(sk);
            if (sk->sk_socket)
                sk_wake_async(sk, SOCK_WAKE_IO, POLL_OUT);
            tp->snd_una = TCP_SKB_CB(skb)->ack_seq;
            tp->snd_wnd = (u32)ntohs(th->window) << tp->rx_opt.snd_wscale;
            tp->snd_wl1 = TCP_SKB_CB(skb)->seq;
            tcp_synack_rtt_meas(sk, synack_stamp);
            if (tp->rx_opt.tstamp_ok)
                tp->advmss -= TCPOLEN_TSTAMP_ALIGNED;
            if (req)
                tcp_rearm_rto(sk);
            else
                tcp_init_metrics(sk);
            tcp_update_pacing_rate(sk);
            tp->lsndtime = tcp_time_stamp;
            tcp_initialize_rcv_mss(sk);
            tcp_fast_path_on(tp);
            break;
        }

        case TCP_FIN_WAIT1: {
            if (req) {
                if (!acceptable)
                    return 1;
                reqsk_fastopen_remove(sk, req, false);
                tcp_rearm_rto(sk);
            }
            if (tp->snd_una != tp->write_seq)
                break;
            // Our FIN is acknowledged.
            tcp_set_state(sk, TCP_FIN_WAIT2);
            sk->sk_shutdown |= SEND_SHUTDOWN;
            dst_confirm(__sk_dst_get(sk));
            if (!sock_flag(sk, SOCK_DEAD)) {
                sk->sk_state_change(sk);
                break;
            }
            if (tp->linger2 < 0 || tcp_segment_has_new_data(tp, skb, th)) {
                tcp_done(sk);
                NET_INC_STATS_BH(sock_net(sk), NET_MIB_TCPABORTONDATA);
                return 1;
            }
            int tmo = tcp_fin_time(sk);
            if (tmo > TCP_TIMEWAIT_LEN) {
                inet_csk_reset_keepalive_timer(sk, (unsigned long)(tmo - TCP_TIMEWAIT_LEN));
            } else if (th->fin || sock_owned_by_user(sk)) {
                // The FIN is still to be processed, or the owner's backlog
                // holds more: the timer hands over later.
                inet_csk_reset_keepalive_timer(sk, (unsigned long)tmo);
            } else {
                tcp_time_wait(sk, TCP_FIN_WAIT2, tmo);
                goto discard;
            }
            break;
        }

        case TCP_CLOSING:
            if (tp->snd_una == tp->write_seq) {
                tcp_time_wait(sk, TCP_TIME_WAIT, 0);
                goto discard;
            }
            break;

        case TCP_LAST_ACK:
            if (tp->snd_una == tp->write_seq) {
                tcp_update_metrics(sk);
                tcp_done(sk);
                goto discard;
            }
            break;
        }
    }

    tcp_urg(sk, skb, th);

    switch (sk->sk_state) {
    case TCP_CLOSE_WAIT:
    case TCP_CLOSING:
    case TCP_LAST_ACK:
        // The peer's FIN is in: nothing new is accepted.
        if (!before(TCP_SKB_CB(skb)->seq, tp->rcv_nxt))
            break;
        [[fallthrough]];
    case TCP_FIN_WAIT1:
    case TCP_FIN_WAIT2:
        // New data for a socket that shut down receiving resets it.
        if ((sk->sk_shutdown & RCV_SHUTDOWN) && tcp_segment_has_new_data(tp, skb, th)) {
            NET_INC_STATS_BH(sock_net(sk), NET_MIB_TCPABORTONDATA);
            tcp_reset(sk);
            return 1;
        }
        [[fallthrough]];
    case TCP_ESTABLISHED:
        tcp_data_queue(sk, skb);
        queued = true;
        break;
    }

    if (sk->sk_state != TCP_CLOSE) {
        tcp_data_snd_check(sk);
        tcp_ack_snd_check(sk);
    }
    if (queued)
        return 0;

discard:
    __kfree_skb(skb);
    return 0;
}
EXPORT_SYMBOL(tcp_rcv_state_process);

} // extern "C"
