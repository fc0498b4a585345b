// The sender's loss recovery: when dubious ACKs start fast recovery, which
// segments count as lost, how the window shrinks on the way (proportional
// rate reduction), when a reduction proves spurious and is undone, and the
// Loss state after a timeout. Without SACK each duplicate ACK stands for
// one segment the peer holds (sacked_out counts them).
#include <tovra/tcp.h>
#include <tovra/jiffies.h>
#include <tovra/time.h>
#include <tovra/kernel.h>
#include <tovra/bug.h>
#include <tovra/export.h>
#include "tcp_ack_rules.h"

extern "C" {

static inline void TCP_ECN_queue_cwr(struct tcp_sock *tp)
{
    if (tp->ecn_flags & TCP_ECN_OK)
        tp->ecn_flags |= TCP_ECN_QUEUE_CWR;
}

// Whether anything of this episode was retransmitted.
static bool tcp_any_retrans_done(const struct sock *sk)
{
    const struct tcp_sock *tp = tcp_sk(sk);
    if (tp->retrans_out)
        return true;
    const struct sk_buff *skb = tcp_write_queue_head(sk);
    return skb && (TCP_SKB_CB(skb)->sacked & TCPCB_EVER_RETRANS);
}

void tcp_update_reordering(struct sock *sk, const int metric, const int ts)
{
    struct tcp_sock *tp = tcp_sk(sk);
    if (metric > (int)tp->reordering) {
        tp->reordering = (u8)min(127, metric);
        int mib;
        if (ts)
            mib = NET_MIB_TCPTSREORDER;
        else if (tcp_is_reno(tp))
            mib = NET_MIB_TCPRENOREORDER;
        else if (tcp_is_fack(tp))
            mib = NET_MIB_TCPFACKREORDER;
        else
            mib = NET_MIB_TCPSACKREORDER;
        NET_INC_STATS_BH(sock_net(sk), mib);
        tcp_disable_fack(tp);
    }
    if (metric > 0)
        tcp_disable_early_retrans(tp);
}

// Without SACK, duplicate ACKs beyond the holes mean reordering.
static bool tcp_limit_reno_sacked(struct tcp_sock *tp)
{
    u32 holes = max(tp->lost_out, 1U);
    holes = min(holes, tp->packets_out);
    if (tp->sacked_out + holes > tp->packets_out) {
        tp->sacked_out = tp->packets_out - holes;
        return true;
    }
    return false;
}

void tcp_check_reno_reordering(struct sock *sk, const int addend)
{
    struct tcp_sock *tp = tcp_sk(sk);
    if (tcp_limit_reno_sacked(tp))
        tcp_update_reordering(sk, (int)tp->packets_out + addend, 0);
}

void tcp_add_reno_sack(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);
    tp->sacked_out++;
    tcp_check_reno_reordering(sk, 0);
    tcp_verify_left_out(tp);
}

// One of the acked segments filled the hole; the rest stood for
// duplicate ACKs already counted.
void tcp_remove_reno_sacks(struct sock *sk, int acked)
{
    struct tcp_sock *tp = tcp_sk(sk);
    if (acked > 0) {
        if ((u32)(acked - 1) >= tp->sacked_out)
            tp->sacked_out = 0;
        else
            tp->sacked_out -= (u32)(acked - 1);
    }
    tcp_check_reno_reordering(sk, acked);
    tcp_verify_left_out(tp);
}

static inline void tcp_clear_retrans_partial(struct tcp_sock *tp)
{
    tp->retrans_out = 0;
    tp->lost_out = 0;
    tp->undo_marker = 0;
    tp->undo_retrans = -1;
}

void tcp_clear_retrans(struct tcp_sock *tp)
{
    tcp_clear_retrans_partial(tp);
    tp->fackets_out = 0;
    tp->sacked_out = 0;
}

static void tcp_skb_mark_lost(struct tcp_sock *tp, struct sk_buff *skb)
{
    if (!(TCP_SKB_CB(skb)->sacked & (TCPCB_LOST | TCPCB_SACKED_ACKED))) {
        if (!tp->retransmit_skb_hint ||
            before(TCP_SKB_CB(skb)->seq, TCP_SKB_CB(tp->retransmit_skb_hint)->seq))
            tp->retransmit_skb_hint = skb;
        if (!tp->lost_out || after(TCP_SKB_CB(skb)->end_seq, tp->retransmit_high))
            tp->retransmit_high = TCP_SKB_CB(skb)->end_seq;
        tp->lost_out += (u32)tcp_skb_pcount(skb);
        TCP_SKB_CB(skb)->sacked |= TCPCB_LOST;
    }
}

void tcp_skb_mark_lost_uncond_verify(struct tcp_sock *tp, struct sk_buff *skb)
{
    if (!tp->retransmit_skb_hint ||
        before(TCP_SKB_CB(skb)->seq, TCP_SKB_CB(tp->retransmit_skb_hint)->seq))
        tp->retransmit_skb_hint = skb;
    if (!tp->lost_out || after(TCP_SKB_CB(skb)->end_seq, tp->retransmit_high))
        tp->retransmit_high = TCP_SKB_CB(skb)->end_seq;
    if (!(TCP_SKB_CB(skb)->sacked & (TCPCB_LOST | TCPCB_SACKED_ACKED))) {
        tp->lost_out += (u32)tcp_skb_pcount(skb);
        TCP_SKB_CB(skb)->sacked |= TCPCB_LOST;
    }
}

// Marks the first `packets` segments (counted as FACK, Reno or SACK count
// them) lost, splitting a buffer at the boundary; with mark_head only the
// queue head.
void tcp_mark_head_lost(struct sock *sk, int packets, int mark_head)
{
    struct tcp_sock *tp = tcp_sk(sk);
    const u32 loss_high = tcp_is_sack(tp) ? tp->snd_nxt : tp->high_seq;
    struct sk_buff *skb;
    int cnt;

    WARN_ON(packets > (int)tp->packets_out);
    if (tp->lost_skb_hint) {
        skb = tp->lost_skb_hint;
        cnt = tp->lost_cnt_hint;
        if (mark_head && skb != tcp_write_queue_head(sk))
            return;
    } else {
        skb = tcp_write_queue_head(sk);
        cnt = 0;
    }
    if (!skb)
        return;

    tcp_for_write_queue_from(skb, sk) {
        if (skb == tcp_send_head(sk))
            break;
        tp->lost_skb_hint = skb;
        tp->lost_cnt_hint = cnt;
        if (after(TCP_SKB_CB(skb)->end_seq, loss_high))
            break;
        const int oldcnt = cnt;
        if (tcp_is_fack(tp) || tcp_is_reno(tp) ||
            (TCP_SKB_CB(skb)->sacked & TCPCB_SACKED_ACKED))
            cnt += tcp_skb_pcount(skb);
        if (cnt > packets) {
            if ((tcp_is_sack(tp) && !tcp_is_fack(tp)) ||
                (TCP_SKB_CB(skb)->sacked & TCPCB_SACKED_ACKED) || oldcnt >= packets)
                break;
            const unsigned int mss = (unsigned int)tcp_skb_mss(skb);
            if (!mss)
                break;
            // SACK merging can leave short segments inside a buffer, so
            // its count may promise more bytes than it holds: a boundary
            // at or past its end means the whole buffer.
            const u32 lost = (u32)(packets - oldcnt) * mss;
            if (lost < skb->len && tcp_fragment(sk, skb, lost, mss) < 0)
                break;
            cnt = packets;
        }
        tcp_skb_mark_lost(tp, skb);
        if (mark_head)
            break;
    }
    tcp_verify_left_out(tp);
}

void tcp_update_scoreboard(struct sock *sk, int fast_rexmit)
{
    struct tcp_sock *tp = tcp_sk(sk);
    if (tcp_is_reno(tp)) {
        tcp_mark_head_lost(sk, 1, 1);
    } else if (tcp_is_fack(tp)) {
        int lost = (int)tp->fackets_out - (int)tp->reordering;
        if (lost <= 0)
            lost = 1;
        tcp_mark_head_lost(sk, lost, 0);
    } else {
        const int sacked_upto = (int)tp->sacked_out - (int)tp->reordering;
        if (sacked_upto >= 0)
            tcp_mark_head_lost(sk, sacked_upto, 0);
        else if (fast_rexmit)
            tcp_mark_head_lost(sk, 1, 1);
    }
}

// No more in the window than the network holds plus the reordering slack.
static void tcp_moderate_cwnd(struct tcp_sock *tp)
{
    tp->snd_cwnd = min(tp->snd_cwnd, tcp_packets_in_flight(tp) + tp->reordering);
    tp->snd_cwnd_stamp = tcp_time_stamp;
}

// The ACK answers a first transmission, not the retransmission.
static bool tcp_packet_delayed(const struct tcp_sock *tp)
{
    return !tp->retrans_stamp ||
           (tp->rx_opt.saw_tstamp && tp->rx_opt.rcv_tsecr &&
            before(tp->rx_opt.rcv_tsecr, tp->retrans_stamp));
}

static bool tcp_may_undo(const struct tcp_sock *tp)
{
    return tp->undo_marker && (!tp->undo_retrans || tcp_packet_delayed(tp));
}

void tcp_undo_cwnd_reduction(struct sock *sk, bool unmark_loss)
{
    struct tcp_sock *tp = tcp_sk(sk);
    if (unmark_loss) {
        struct sk_buff *skb;
        tcp_for_write_queue(skb, sk) {
            if (skb == tcp_send_head(sk))
                break;
            TCP_SKB_CB(skb)->sacked &= ~TCPCB_LOST;
        }
        tp->lost_out = 0;
        tcp_clear_all_retrans_hints(tp);
    }
    if (tp->prior_ssthresh) {
        const struct inet_connection_sock *icsk = inet_csk(sk);
        if (icsk->icsk_ca_ops->undo_cwnd)
            tp->snd_cwnd = icsk->icsk_ca_ops->undo_cwnd(sk);
        else
            tp->snd_cwnd = max(tp->snd_cwnd, tp->snd_ssthresh << 1);
        if (tp->prior_ssthresh > tp->snd_ssthresh) {
            tp->snd_ssthresh = tp->prior_ssthresh;
            tp->ecn_flags &= ~TCP_ECN_DEMAND_CWR;
        }
    } else {
        tp->snd_cwnd = max(tp->snd_cwnd, tp->snd_ssthresh);
    }
    tp->snd_cwnd_stamp = tcp_time_stamp;
    tp->undo_marker = 0;
}

bool tcp_try_undo_recovery(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);
    if (tcp_may_undo(tp)) {
        tcp_undo_cwnd_reduction(sk, false);
        NET_INC_STATS_BH(sock_net(sk), inet_csk(sk)->icsk_ca_state == TCP_CA_Loss
                                           ? NET_MIB_TCPLOSSUNDO
                                           : NET_MIB_TCPFULLUNDO);
    }
    // Without SACK a duplicate ACK may still be on its way for data at
    // high_seq: hold the state until snd_una passes it.
    if (tp->snd_una == tp->high_seq && tcp_is_reno(tp)) {
        tcp_moderate_cwnd(tp);
        return true;
    }
    tcp_set_ca_state(sk, TCP_CA_Open);
    return false;
}

// Every retransmission of the episode was D-SACKed.
static bool tcp_try_undo_dsack(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);
    if (tp->undo_marker && !tp->undo_retrans) {
        tcp_undo_cwnd_reduction(sk, false);
        NET_INC_STATS_BH(sock_net(sk), NET_MIB_TCPDSACKUNDO);
        return true;
    }
    return false;
}

bool tcp_try_undo_loss(struct sock *sk, bool frto_undo)
{
    struct tcp_sock *tp = tcp_sk(sk);
    if (frto_undo || tcp_may_undo(tp)) {
        tcp_undo_cwnd_reduction(sk, true);
        NET_INC_STATS_BH(sock_net(sk), NET_MIB_TCPLOSSUNDO);
        if (frto_undo)
            NET_INC_STATS_BH(sock_net(sk), NET_MIB_TCPSPURIOUSRTOS);
        inet_csk(sk)->icsk_retransmits = 0;
        if (frto_undo || tcp_is_sack(tp))
            tcp_set_ca_state(sk, TCP_CA_Open);
        return true;
    }
    return false;
}

void tcp_init_cwnd_reduction(struct sock *sk, const bool set_ssthresh)
{
    struct tcp_sock *tp = tcp_sk(sk);
    tp->high_seq = tp->snd_nxt;
    tp->tlp_high_seq = 0;
    tp->snd_cwnd_cnt = 0;
    tp->prior_cwnd = tp->snd_cwnd;
    tp->prr_delivered = 0;
    tp->prr_out = 0;
    if (set_ssthresh)
        tp->snd_ssthresh = inet_csk(sk)->icsk_ca_ops->ssthresh(sk);
    TCP_ECN_queue_cwr(tp);
}

void tcp_cwnd_reduction(struct sock *sk, const int prior_unsacked, const int fast_rexmit)
{
    struct tcp_sock *tp = tcp_sk(sk);
    const int newly_acked_sacked =
        tcp_newly_acked_sacked(prior_unsacked, tp->packets_out, tp->sacked_out);
    tp->prr_delivered += (u32)newly_acked_sacked;
    const u32 in_flight = tcp_packets_in_flight(tp);
    const int sndcnt = tcp_prr_sndcnt(tp->snd_ssthresh, in_flight, tp->prior_cwnd,
                                      tp->prr_delivered, tp->prr_out, newly_acked_sacked,
                                      fast_rexmit != 0);
    tp->snd_cwnd = in_flight + (u32)sndcnt;
}

void tcp_end_cwnd_reduction(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);
    if (inet_csk(sk)->icsk_ca_state == TCP_CA_CWR ||
        (tp->undo_marker && tp->snd_ssthresh < TCP_INFINITE_SSTHRESH)) {
        tp->snd_cwnd = tp->snd_ssthresh;
        tp->snd_cwnd_stamp = tcp_time_stamp;
    }
    tcp_ca_event(sk, CA_EVENT_COMPLETE_CWR);
}

void tcp_enter_cwr(struct sock *sk, const int set_ssthresh)
{
    struct tcp_sock *tp = tcp_sk(sk);
    tp->prior_ssthresh = 0;
    if (inet_csk(sk)->icsk_ca_state < TCP_CA_CWR) {
        tp->undo_marker = 0;
        tcp_init_cwnd_reduction(sk, set_ssthresh != 0);
        tcp_set_ca_state(sk, TCP_CA_CWR);
    }
}

void tcp_try_keep_open(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);
    u8 state = TCP_CA_Open;
    if (tcp_left_out(tp) || tcp_any_retrans_done(sk))
        state = TCP_CA_Disorder;
    if (inet_csk(sk)->icsk_ca_state != state) {
        tcp_set_ca_state(sk, state);
        tp->high_seq = tp->snd_nxt;
    }
}

static void tcp_try_to_open(struct sock *sk, int flag, const int prior_unsacked)
{
    struct tcp_sock *tp = tcp_sk(sk);
    tcp_verify_left_out(tp);
    if (!tcp_any_retrans_done(sk))
        tp->retrans_stamp = 0;
    if (flag & FLAG_ECE)
        tcp_enter_cwr(sk, 1);
    if (inet_csk(sk)->icsk_ca_state != TCP_CA_CWR)
        tcp_try_keep_open(sk);
    else
        tcp_cwnd_reduction(sk, prior_unsacked, 0);
}

void tcp_enter_recovery(struct sock *sk, bool ece_ack)
{
    struct tcp_sock *tp = tcp_sk(sk);
    NET_INC_STATS_BH(sock_net(sk),
                     tcp_is_reno(tp) ? NET_MIB_TCPRENORECOVERY : NET_MIB_TCPSACKRECOVERY);
    tp->prior_ssthresh = 0;
    tp->undo_marker = tp->snd_una;
    tp->undo_retrans = tp->retrans_out ? (int)tp->retrans_out : -1;
    if (inet_csk(sk)->icsk_ca_state < TCP_CA_CWR) {
        if (!ece_ack)
            tp->prior_ssthresh = tcp_current_ssthresh(sk);
        tcp_init_cwnd_reduction(sk, true);
    }
    tcp_set_ca_state(sk, TCP_CA_Recovery);
}

void tcp_enter_loss(struct sock *sk, int how)
{
    struct tcp_sock *tp = tcp_sk(sk);
    struct inet_connection_sock *icsk = inet_csk(sk);
    const bool was_open = icsk->icsk_ca_state <= TCP_CA_Disorder;
    bool new_recovery = false;

    if (was_open || !after(tp->high_seq, tp->snd_una) ||
        (icsk->icsk_ca_state == TCP_CA_Loss && !icsk->icsk_retransmits)) {
        new_recovery = true;
        tp->prior_ssthresh = tcp_current_ssthresh(sk);
        tp->snd_ssthresh = icsk->icsk_ca_ops->ssthresh(sk);
        tcp_ca_event(sk, CA_EVENT_LOSS);
    }
    tp->snd_cwnd = 1;
    tp->snd_cwnd_cnt = 0;
    tp->snd_cwnd_stamp = tcp_time_stamp;

    tcp_clear_retrans_partial(tp);
    if (tcp_is_reno(tp))
        tcp_reset_reno_sack(tp);
    tp->undo_marker = tp->snd_una;
    if (how) {
        tp->sacked_out = 0;
        tp->fackets_out = 0;
    }
    tcp_clear_all_retrans_hints(tp);

    struct sk_buff *skb;
    tcp_for_write_queue(skb, sk) {
        if (skb == tcp_send_head(sk))
            break;
        // A retransmission still in flight: its ACK cannot tell the copies apart.
        if (TCP_SKB_CB(skb)->sacked & TCPCB_SACKED_RETRANS)
            tp->undo_marker = 0;
        TCP_SKB_CB(skb)->sacked &= (u8)(~TCPCB_TAGBITS | TCPCB_SACKED_ACKED);
        if (!(TCP_SKB_CB(skb)->sacked & TCPCB_SACKED_ACKED) || how) {
            TCP_SKB_CB(skb)->sacked &= (u8)~TCPCB_SACKED_ACKED;
            TCP_SKB_CB(skb)->sacked |= TCPCB_LOST;
            tp->lost_out += (u32)tcp_skb_pcount(skb);
            tp->retransmit_high = TCP_SKB_CB(skb)->end_seq;
        }
    }
    tcp_verify_left_out(tp);

    // The reordering degree was overestimated when a timeout comes with
    // this much SACKed.
    if (was_open && tp->sacked_out >= (u32)sysctl_tcp_reordering)
        tp->reordering = (u8)min((int)tp->reordering, sysctl_tcp_reordering);
    tcp_set_ca_state(sk, TCP_CA_Loss);
    tp->high_seq = tp->snd_nxt;
    TCP_ECN_queue_cwr(tp);

    tp->frto = sysctl_tcp_frto && (new_recovery || icsk->icsk_retransmits) &&
               !icsk->icsk_mtup.probe_size;
}

// The peer dropped data it had SACKed: start over from the queue head.
static bool tcp_check_sack_reneging(struct sock *sk, int flag)
{
    if (!(flag & FLAG_SACK_RENEGING))
        return false;
    struct inet_connection_sock *icsk = inet_csk(sk);
    NET_INC_STATS_BH(sock_net(sk), NET_MIB_TCPSACKRENEGING);
    tcp_enter_loss(sk, 1);
    icsk->icsk_retransmits++;
    if (struct sk_buff *head = tcp_write_queue_head(sk); head && head != tcp_send_head(sk))
        tcp_retransmit_skb(sk, head);
    inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, icsk->icsk_rto, TCP_RTO_MAX);
    return true;
}

static inline unsigned int tcp_dupack_heuristics(const struct tcp_sock *tp)
{
    return tcp_is_fack(tp) ? tp->fackets_out : tp->sacked_out + 1;
}

static inline bool tcp_stream_is_thin(const struct tcp_sock *tp)
{
    return tp->packets_out < 4 && !tcp_in_initial_slowstart(tp);
}

// Delays an early retransmit by a quarter RTT (at least 2 ms) when the
// retransmission timer is further away.
static bool tcp_pause_early_retransmit(struct sock *sk, int flag)
{
    struct tcp_sock *tp = tcp_sk(sk);
    if ((sysctl_tcp_early_retrans != 2 && sysctl_tcp_early_retrans != 3) || (flag & FLAG_ECE) ||
        !tp->srtt)
        return false;
    unsigned long delay = max((unsigned long)(tp->srtt >> 5), msecs_to_jiffies(2));
    if (!time_after(inet_csk(sk)->icsk_timeout, jiffies + delay))
        return false;
    inet_csk_reset_xmit_timer(sk, ICSK_TIME_EARLY_RETRANS, delay, TCP_RTO_MAX);
    return true;
}

static bool tcp_time_to_recover(struct sock *sk, int flag)
{
    struct tcp_sock *tp = tcp_sk(sk);
    if (tp->lost_out)
        return true;
    if (tcp_dupack_heuristics(tp) > tp->reordering)
        return true;
    const u32 packets_out = tp->packets_out;
    if (packets_out <= tp->reordering &&
        tp->sacked_out >= max(packets_out / 2, (u32)sysctl_tcp_reordering) &&
        !tcp_may_send_now(sk))
        return true;
    if ((tp->thin_dupack || sysctl_tcp_thin_dupack) && tcp_stream_is_thin(tp) &&
        tcp_dupack_heuristics(tp) > 1 && tcp_is_sack(tp) && !tcp_send_head(sk))
        return true;
    if (tp->do_early_retrans && !tp->retrans_out && tp->sacked_out &&
        tp->packets_out >= tp->sacked_out + 1 && tp->packets_out < 4 && !tcp_may_send_now(sk))
        return !tcp_pause_early_retransmit(sk, flag);
    return false;
}

// A partial ACK in Recovery for data that was only delayed.
static bool tcp_try_undo_partial(struct sock *sk, const int acked, const int prior_unsacked)
{
    struct tcp_sock *tp = tcp_sk(sk);
    if (!tp->undo_marker || !tcp_packet_delayed(tp))
        return false;
    tcp_update_reordering(sk, (int)tcp_fackets_out(tp) + acked, 1);
    // Retransmissions still out may be needed: keep reducing.
    if (tp->retrans_out) {
        tcp_cwnd_reduction(sk, prior_unsacked, 0);
        return true;
    }
    if (!tcp_any_retrans_done(sk))
        tp->retrans_stamp = 0;
    tcp_undo_cwnd_reduction(sk, true);
    NET_INC_STATS_BH(sock_net(sk), NET_MIB_TCPPARTIALUNDO);
    tcp_try_keep_open(sk);
    return true;
}

static void tcp_process_loss(struct sock *sk, int flag, bool is_dupack)
{
    struct tcp_sock *tp = tcp_sk(sk);
    struct inet_connection_sock *icsk = inet_csk(sk);
    const bool recovered = !before(tp->snd_una, tp->high_seq);

    if (tp->frto) {
        // Never-retransmitted data came through: the timeout was spurious.
        if (tcp_try_undo_loss(sk, (flag & FLAG_ORIG_SACK_ACKED) != 0))
            return;
        if (after(tp->snd_nxt, tp->high_seq) && ((flag & FLAG_DATA_SACKED) || is_dupack)) {
            tp->frto = 0;
        } else if ((flag & FLAG_SND_UNA_ADVANCED) && !recovered) {
            // Send new data and let the next ACK tell.
            tp->high_seq = tp->snd_nxt;
            if (tcp_send_head(sk))
                __tcp_push_pending_frames(sk, tcp_current_mss(sk), TCP_NAGLE_OFF);
            if (after(tp->snd_nxt, tp->high_seq))
                return;
            tp->frto = 0;
        }
    }
    if (recovered) {
        icsk->icsk_retransmits = 0;
        tcp_try_undo_recovery(sk);
        return;
    }
    if (flag & FLAG_DATA_ACKED)
        icsk->icsk_retransmits = 0;
    if (tcp_is_reno(tp)) {
        if (after(tp->snd_nxt, tp->high_seq) && is_dupack)
            tcp_add_reno_sack(sk);
        else if (flag & FLAG_SND_UNA_ADVANCED)
            tcp_reset_reno_sack(tp);
    }
    if (tcp_try_undo_loss(sk, false))
        return;
    tcp_xmit_retransmit_queue(sk);
}

static void tcp_mtup_probe_failed(struct sock *sk)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    icsk->icsk_mtup.search_high = icsk->icsk_mtup.probe_size - 1;
    icsk->icsk_mtup.probe_size = 0;
}

void tcp_fastretrans_alert(struct sock *sk, const int acked, const int prior_unsacked,
                           const bool is_dupack, int flag)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    struct tcp_sock *tp = tcp_sk(sk);
    bool do_lost = is_dupack ||
                   ((flag & FLAG_DATA_SACKED) && tcp_fackets_out(tp) > tp->reordering);
    int fast_rexmit = 0;

    if (WARN_ON(!tp->packets_out && tp->sacked_out))
        tp->sacked_out = 0;
    if (WARN_ON(!tp->sacked_out && tp->fackets_out))
        tp->fackets_out = 0;
    // An echoed congestion mark is real: never undo its reduction.
    if (flag & FLAG_ECE)
        tp->prior_ssthresh = 0;
    if (tcp_check_sack_reneging(sk, flag))
        return;
    tcp_verify_left_out(tp);

    if (icsk->icsk_ca_state == TCP_CA_Open) {
        WARN_ON(tp->retrans_out != 0);
        tp->retrans_stamp = 0;
    } else if (!before(tp->snd_una, tp->high_seq)) {
        switch (icsk->icsk_ca_state) {
        case TCP_CA_CWR:
            // Data above high_seq acknowledged: our CWR reached the peer.
            if (tp->snd_una != tp->high_seq) {
                tcp_end_cwnd_reduction(sk);
                tcp_set_ca_state(sk, TCP_CA_Open);
            }
            break;
        case TCP_CA_Recovery:
            if (tcp_is_reno(tp))
                tcp_reset_reno_sack(tp);
            if (tcp_try_undo_recovery(sk))
                return;
            tcp_end_cwnd_reduction(sk);
            break;
        }
    }

    switch (icsk->icsk_ca_state) {
    case TCP_CA_Recovery:
        if (!(flag & FLAG_SND_UNA_ADVANCED)) {
            if (tcp_is_reno(tp) && is_dupack)
                tcp_add_reno_sack(sk);
        } else {
            if (tcp_try_undo_partial(sk, acked, prior_unsacked))
                return;
            // A partial ACK: the next hole needs retransmitting too.
            do_lost = tcp_is_reno(tp) || tcp_fackets_out(tp) > tp->reordering;
        }
        if (tcp_try_undo_dsack(sk)) {
            tcp_try_keep_open(sk);
            return;
        }
        break;
    case TCP_CA_Loss:
        tcp_process_loss(sk, flag, is_dupack);
        if (icsk->icsk_ca_state != TCP_CA_Open)
            return;
        [[fallthrough]];
    default:
        if (tcp_is_reno(tp)) {
            if (flag & FLAG_SND_UNA_ADVANCED)
                tcp_reset_reno_sack(tp);
            if (is_dupack)
                tcp_add_reno_sack(sk);
        }
        if (icsk->icsk_ca_state <= TCP_CA_Disorder)
            tcp_try_undo_dsack(sk);
        if (!tcp_time_to_recover(sk, flag)) {
            tcp_try_to_open(sk, flag, prior_unsacked);
            return;
        }
        // The lost segment is our MTU probe: a failed probe, not congestion.
        if (icsk->icsk_ca_state < TCP_CA_CWR && icsk->icsk_mtup.probe_size &&
            tp->snd_una == tp->mtu_probe.probe_seq_start) {
            tcp_mtup_probe_failed(sk);
            tp->snd_cwnd++;
            tcp_simple_retransmit(sk);
            return;
        }
        tcp_enter_recovery(sk, (flag & FLAG_ECE) != 0);
        fast_rexmit = 1;
    }

    if (do_lost)
        tcp_update_scoreboard(sk, fast_rexmit);
    tcp_cwnd_reduction(sk, prior_unsacked, fast_rexmit);
    tcp_xmit_retransmit_queue(sk);
}

void tcp_simple_retransmit(struct sock *sk)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    struct tcp_sock *tp = tcp_sk(sk);
    const unsigned int mss = tcp_current_mss(sk);
    const u32 prior_lost = tp->lost_out;
    struct sk_buff *skb;

    tcp_for_write_queue(skb, sk) {
        if (skb == tcp_send_head(sk))
            break;
        if ((unsigned int)tcp_skb_seglen(skb) > mss &&
            !(TCP_SKB_CB(skb)->sacked & TCPCB_SACKED_ACKED)) {
            if (TCP_SKB_CB(skb)->sacked & TCPCB_SACKED_RETRANS) {
                TCP_SKB_CB(skb)->sacked &= (u8)~TCPCB_SACKED_RETRANS;
                tp->retrans_out -= (u32)tcp_skb_pcount(skb);
            }
            tcp_skb_mark_lost_uncond_verify(tp, skb);
        }
    }
    tcp_clear_retrans_hints_partial(tp);
    if (prior_lost == tp->lost_out)
        return;
    if (tcp_is_reno(tp))
        tcp_limit_reno_sacked(tp);
    tcp_verify_left_out(tp);

    // The units changed, not the amount of data: Loss without a reduction.
    if (icsk->icsk_ca_state != TCP_CA_Loss) {
        tp->high_seq = tp->snd_nxt;
        tp->snd_ssthresh = tcp_current_ssthresh(sk);
        tp->prior_ssthresh = 0;
        tp->undo_marker = 0;
        tcp_set_ca_state(sk, TCP_CA_Loss);
    }
    tcp_xmit_retransmit_queue(sk);
}
EXPORT_SYMBOL(tcp_simple_retransmit);

void tcp_resume_early_retransmit(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);
    tcp_rearm_rto(sk);
    // Reordering seen meanwhile turned early retransmit off.
    if (!tp->do_early_retrans)
        return;
    tcp_enter_recovery(sk, false);
    tcp_update_scoreboard(sk, 1);
    tcp_xmit_retransmit_queue(sk);
}
}
