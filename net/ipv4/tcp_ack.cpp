// What an incoming ACK does to the sender: snd_una advances, the send
// window follows the newest segment, acknowledged buffers leave the
// retransmission queue with their RTT samples, the congestion module
// grows the window, and dubious ACKs go to loss recovery. The ACK field
// comes from the wire: an ACK of data never sent is ignored, one older
// than a window costs at most a challenge ACK.
#include <tovra/tcp.h>
#include <tovra/dst.h>
#include <tovra/jiffies.h>
#include <tovra/time.h>
#include <tovra/timekeeping.h>
#include <tovra/ktime.h>
#include <tovra/kernel.h>
#include <tovra/printk.h>
#include <tovra/bug.h>
#include "tcp_ack_rules.h"
#include "tcp_rearm.h"

namespace {

// Microseconds since a send time stamp, as ktime_us_delta gives them; a
// sample under 4.29 s is divided in 32 bits.
s32 rtt_us_since(ktime_t sent)
{
    const s64 ns = ktime_to_ns(ktime_sub(ktime_get_real(), sent));
    if ((u64)ns <= 0xffffffffULL)
        return (s32)((u32)ns / NSEC_PER_USEC);
    return (s32)ktime_to_us(ns_to_ktime(ns));
}

} // namespace

bool tcp_rearm::rto_state(struct sock *sk)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    struct tcp_sock *tp = tcp_sk(sk);

    // The timer retransmits a Fast Open child's SYN-ACK meanwhile.
    if (tp->fastopen_rsk)
        return false;
    if (!tp->packets_out) {
        // Nothing pending; the timer may stay armed (it then finds nothing
        // to do), so that the next arm moves it instead of stopping it
        // here and adding it again.
        icsk->icsk_pending = 0;
        return false;
    }
    u32 rto = icsk->icsk_rto;
    // An early retransmit or loss probe was due: keep the head's own timeout.
    if (icsk->icsk_pending == ICSK_TIME_EARLY_RETRANS ||
        icsk->icsk_pending == ICSK_TIME_LOSS_PROBE) {
        if (const struct sk_buff *skb = tcp_write_queue_head(sk)) {
            const s32 delta = (s32)(TCP_SKB_CB(skb)->when + rto - tcp_time_stamp);
            if (delta > 0)
                rto = (u32)delta;
        }
    }
    inet_csk_set_xmit_timeout(sk, ICSK_TIME_RETRANS, rto, TCP_RTO_MAX);
    return true;
}

extern "C" {

void tcp_rearm_rto(struct sock *sk)
{
    if (tcp_rearm::rto_state(sk))
        tcp_rearm::start(sk);
}

// One store: the packet scheduler reads the rate without the socket lock.
void tcp_update_pacing_rate(struct sock *sk)
{
    const struct tcp_sock *tp = tcp_sk(sk);
    const u64 rate = tcp_pacing_rate(tp->mss_cache, tp->snd_cwnd, tp->packets_out, tp->srtt);
    WRITE_ONCE(sk->sk_pacing_rate, (u32)min_t(u64, rate, sk->sk_max_pacing_rate));
}

void tcp_replace_ts_recent(struct tcp_sock *tp, u32 seq)
{
    struct tcp_options_received *rx = &tp->rx_opt;
    if (rx->saw_tstamp && !after(seq, tp->rcv_wup) && tcp_paws_check(rx, 0)) {
        rx->ts_recent = rx->rcv_tsval;
        rx->ts_recent_stamp = (long)get_seconds();
    }
}

static inline void tcp_update_wl(struct tcp_sock *tp, u32 seq)
{
    tp->snd_wl1 = seq;
}

static int tcp_ack_update_window(struct sock *sk, const struct sk_buff *skb, u32 ack, u32 ack_seq)
{
    struct tcp_sock *tp = tcp_sk(sk);
    int flag = 0;
    u32 nwin = ntohs(tcp_hdr(skb)->window);

    // A SYN's window is never scaled; snd_wscale is at most 14.
    if (!tcp_hdr(skb)->syn)
        nwin <<= tp->rx_opt.snd_wscale;
    if (tcp_may_update_window(tp, ack, ack_seq, nwin)) {
        flag |= FLAG_WIN_UPDATE;
        tcp_update_wl(tp, ack_seq);
        if (tp->snd_wnd != nwin) {
            tp->snd_wnd = nwin;
            tp->pred_flags = 0;
            tcp_fast_path_check(sk);
            if (nwin > tp->max_window) {
                tp->max_window = nwin;
                tcp_sync_mss(sk, inet_csk(sk)->icsk_pmtu_cookie);
            }
        }
    }
    tp->snd_una = ack;
    return flag;
}

// Nothing in flight but data waiting: stop probing once the window opens.
static void tcp_ack_probe(struct sock *sk)
{
    const struct tcp_sock *tp = tcp_sk(sk);
    struct inet_connection_sock *icsk = inet_csk(sk);
    if (!after(TCP_SKB_CB(tcp_send_head(sk))->end_seq, tp->snd_una + tp->snd_wnd)) {
        icsk->icsk_backoff = 0;
        inet_csk_clear_xmit_timer(sk, ICSK_TIME_PROBE0);
    } else {
        u64 when = (u64)icsk->icsk_rto << min_t(unsigned int, icsk->icsk_backoff, 32U);
        inet_csk_reset_xmit_timer(sk, ICSK_TIME_PROBE0,
                                  (unsigned long)min_t(u64, when, TCP_RTO_MAX), TCP_RTO_MAX);
    }
}

static inline bool tcp_ack_is_dubious(const struct sock *sk, const int flag)
{
    return !(flag & FLAG_NOT_DUP) || (flag & FLAG_CA_ALERT) ||
           inet_csk(sk)->icsk_ca_state != TCP_CA_Open;
}

static inline bool tcp_may_raise_cwnd(const struct sock *sk, const int flag)
{
    const struct tcp_sock *tp = tcp_sk(sk);
    if ((1 << inet_csk(sk)->icsk_ca_state) & (TCPF_CA_CWR | TCPF_CA_Recovery))
        return false;
    // With much reordering SACKed progress counts as well.
    if (tp->reordering > sysctl_tcp_reordering)
        return flag & FLAG_FORWARD_PROGRESS;
    return flag & FLAG_DATA_ACKED;
}

static void tcp_cong_avoid(struct sock *sk, u32 ack, u32 acked, u32 in_flight)
{
    inet_csk(sk)->icsk_ca_ops->cong_avoid(sk, ack, acked, in_flight);
    tcp_sk(sk)->snd_cwnd_stamp = tcp_time_stamp;
}

static void tcp_mtup_probe_success(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);
    struct inet_connection_sock *icsk = inet_csk(sk);

    // The window keeps its size in bytes at the larger segments.
    tp->prior_ssthresh = tcp_current_ssthresh(sk);
    tp->snd_cwnd = (u32)((u64)tp->snd_cwnd * (u32)tcp_mss_to_mtu(sk, (int)tp->mss_cache) /
                         (u32)icsk->icsk_mtup.probe_size);
    tp->snd_cwnd_cnt = 0;
    tp->snd_cwnd_stamp = tcp_time_stamp;
    tp->snd_ssthresh = tcp_current_ssthresh(sk);
    icsk->icsk_mtup.search_low = icsk->icsk_mtup.probe_size;
    icsk->icsk_mtup.probe_size = 0;
    tcp_sync_mss(sk, icsk->icsk_pmtu_cookie);
}

// Trims the acknowledged head of a multi-segment buffer: the segments it
// lost, 0 when nothing could be trimmed.
static u32 tcp_tso_acked(struct sock *sk, struct sk_buff *skb)
{
    struct tcp_sock *tp = tcp_sk(sk);
    u32 packets_acked = (u32)tcp_skb_pcount(skb);
    if (tcp_trim_head(sk, skb, tp->snd_una - TCP_SKB_CB(skb)->seq))
        return 0;
    packets_acked -= (u32)tcp_skb_pcount(skb);
    if (packets_acked)
        WARN_ON(tcp_skb_pcount(skb) == 0 ||
                !before(TCP_SKB_CB(skb)->seq, TCP_SKB_CB(skb)->end_seq));
    return packets_acked;
}

// Frees what snd_una now covers, taking RTT samples from data sent once.
static int tcp_clean_rtx_queue(struct sock *sk, int prior_fackets, u32 prior_snd_una,
                               s32 sack_rtt)
{
    struct tcp_sock *tp = tcp_sk(sk);
    const struct inet_connection_sock *icsk = inet_csk(sk);
    struct sk_buff *skb;
    const u32 now = tcp_time_stamp;
    bool fully_acked = true;
    int flag = 0;
    u32 pkts_acked = 0;
    u32 reord = tp->packets_out;
    const u32 prior_sacked = tp->sacked_out;
    s32 seq_rtt = -1, ca_seq_rtt = -1;
    ktime_t last_ackt = { 0 };
    bool have_ackt = false;

    while ((skb = tcp_write_queue_head(sk)) && skb != tcp_send_head(sk)) {
        struct tcp_skb_cb *scb = TCP_SKB_CB(skb);
        const u8 sacked = scb->sacked;
        u32 acked_pcount;

        if (after(scb->end_seq, tp->snd_una)) {
            if (tcp_skb_pcount(skb) == 1 || !after(tp->snd_una, scb->seq))
                break;
            acked_pcount = tcp_tso_acked(sk, skb);
            if (!acked_pcount)
                break;
            fully_acked = false;
        } else {
            acked_pcount = (u32)tcp_skb_pcount(skb);
        }

        if (sacked & TCPCB_RETRANS) {
            if (sacked & TCPCB_SACKED_RETRANS)
                tp->retrans_out -= acked_pcount;
            flag |= FLAG_RETRANS_DATA_ACKED;
        } else {
            ca_seq_rtt = (s32)(now - scb->when);
            last_ackt = skb->tstamp;
            have_ackt = last_ackt.tv64 != 0;
            if (seq_rtt < 0)
                seq_rtt = ca_seq_rtt;
            if (!(sacked & TCPCB_SACKED_ACKED))
                reord = min(pkts_acked, reord);
            if (!after(scb->end_seq, tp->high_seq))
                flag |= FLAG_ORIG_SACK_ACKED;
        }
        if (sacked & TCPCB_SACKED_ACKED)
            tp->sacked_out -= acked_pcount;
        if (sacked & TCPCB_LOST)
            tp->lost_out -= acked_pcount;
        tp->packets_out -= acked_pcount;
        pkts_acked += acked_pcount;

        if (!(scb->tcp_flags & TCPHDR_SYN)) {
            flag |= FLAG_DATA_ACKED;
        } else {
            flag |= FLAG_SYN_ACKED;
            tp->retrans_stamp = 0;
        }
        if (!fully_acked)
            break;

        if (skb == tp->retransmit_skb_hint)
            tp->retransmit_skb_hint = nullptr;
        if (skb == tp->lost_skb_hint)
            tp->lost_skb_hint = nullptr;
        // Never leave the SACK mark on a freed buffer.
        if (skb == tp->highest_sack)
            tcp_advance_highest_sack(sk, skb);
        tcp_unlink_write_queue(skb, sk);
        sk_wmem_free_skb(sk, skb);
    }

    if (between(tp->snd_up, prior_snd_una, tp->snd_una))
        tp->snd_up = tp->snd_una;
    if (skb && skb != tcp_send_head(sk) && (TCP_SKB_CB(skb)->sacked & TCPCB_SACKED_ACKED))
        flag |= FLAG_SACK_RENEGING;

    const bool rtt_update = tcp_ack_update_rtt(sk, flag, seq_rtt, sack_rtt);

    if (flag & FLAG_ACKED) {
        const struct tcp_congestion_ops *ca_ops = icsk->icsk_ca_ops;

        tcp_rearm_rto(sk);
        if (icsk->icsk_mtup.probe_size && !after(tp->mtu_probe.probe_seq_end, tp->snd_una))
            tcp_mtup_probe_success(sk);

        if (tcp_is_reno(tp)) {
            tcp_remove_reno_sacks(sk, (int)pkts_acked);
        } else {
            if ((int)reord < prior_fackets)
                tcp_update_reordering(sk, (int)(tp->fackets_out - reord), 0);
            const u32 delta = tcp_is_fack(tp) ? pkts_acked : prior_sacked - tp->sacked_out;
            tp->lost_cnt_hint -= (int)min((u32)tp->lost_cnt_hint, delta);
        }
        tp->fackets_out -= min(pkts_acked, tp->fackets_out);

        if (ca_ops->pkts_acked) {
            s32 rtt_us = -1;
            // No sample from retransmitted data: which copy was answered?
            if (!(flag & FLAG_RETRANS_DATA_ACKED)) {
                if ((ca_ops->flags & TCP_CONG_RTT_STAMP) && have_ackt)
                    rtt_us = rtt_us_since(last_ackt);
                else if (ca_seq_rtt >= 0)
                    rtt_us = (s32)jiffies_to_usecs((unsigned long)ca_seq_rtt);
            }
            ca_ops->pkts_acked(sk, pkts_acked, rtt_us);
        }
    } else if (skb && skb != tcp_send_head(sk) && rtt_update && sack_rtt >= 0 &&
               sack_rtt > (s32)(now - TCP_SKB_CB(skb)->when)) {
        // SACKed data sent before the head's last transmission: the head
        // is overdue, re-arm. A later sample must not keep delaying it.
        tcp_rearm_rto(sk);
    }

    WARN_ON((int)tp->sacked_out < 0);
    WARN_ON((int)tp->lost_out < 0);
    WARN_ON((int)tp->retrans_out < 0);
    if (!tp->packets_out && tcp_is_sack(tp)) {
        const u8 state = icsk->icsk_ca_state;
        if (tp->lost_out) {
            printk(KERN_DEBUG "TCP: Leak l=%u %d\n", tp->lost_out, state);
            tp->lost_out = 0;
        }
        if (tp->sacked_out) {
            printk(KERN_DEBUG "TCP: Leak s=%u %d\n", tp->sacked_out, state);
            tp->sacked_out = 0;
        }
        if (tp->retrans_out) {
            printk(KERN_DEBUG "TCP: Leak r=%u %d\n", tp->retrans_out, state);
            tp->retrans_out = 0;
        }
    }
    return flag;
}

void tcp_process_tlp_ack(struct sock *sk, u32 ack, int flag)
{
    struct tcp_sock *tp = tcp_sk(sk);
    const bool is_tlp_dupack =
        ack == tp->tlp_high_seq &&
        !(flag & (FLAG_SND_UNA_ADVANCED | FLAG_NOT_DUP | FLAG_DATA_SACKED));

    // A duplicate answered the probe: it repaired nothing.
    if (is_tlp_dupack) {
        tp->tlp_high_seq = 0;
        return;
    }
    if (after(ack, tp->tlp_high_seq)) {
        tp->tlp_high_seq = 0;
        // Without a D-SACK for it the probe repaired a real loss.
        if (!(flag & FLAG_DSACKING_ACK)) {
            tcp_init_cwnd_reduction(sk, true);
            tcp_set_ca_state(sk, TCP_CA_CWR);
            tcp_end_cwnd_reduction(sk);
            tcp_try_keep_open(sk);
            NET_INC_STATS_BH(sock_net(sk), NET_MIB_TCPLOSSPROBERECOVERY);
        }
    }
}

static inline bool TCP_ECN_rcv_ecn_echo(const struct tcp_sock *tp, const struct tcphdr *th)
{
    return th->ece && !th->syn && (tp->ecn_flags & TCP_ECN_OK);
}

int tcp_ack(struct sock *sk, const struct sk_buff *skb, int flag)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    struct tcp_sock *tp = tcp_sk(sk);
    const u32 prior_snd_una = tp->snd_una;
    const u32 ack_seq = TCP_SKB_CB(skb)->seq;
    const u32 ack = TCP_SKB_CB(skb)->ack_seq;
    const u32 prior_cwnd = tp->snd_cwnd;
    const u32 prior_rtt = tp->srtt;
    const u32 prior_packets = tp->packets_out;
    const int prior_unsacked = (int)(tp->packets_out - tp->sacked_out);
    s32 sack_rtt = -1;
    int acked = 0;

    if (before(ack, prior_snd_una)) {
        // Far older than anything in flight: forged, or a lost connection.
        if (before(ack, prior_snd_una - tp->max_window)) {
            tcp_send_challenge_ack(sk);
            return -1;
        }
        // An old ACK's SACK blocks may still undo a reduction.
        if (TCP_SKB_CB(skb)->sacked) {
            flag |= tcp_sacktag_write_queue(sk, skb, prior_snd_una, &sack_rtt);
            tcp_fastretrans_alert(sk, 0, prior_unsacked, false, flag);
        }
        SOCK_DEBUG(sk, "Ack %u before %u:%u\n", ack, tp->snd_una, tp->snd_nxt);
        return 0;
    }
    if (after(ack, tp->snd_nxt)) {
        SOCK_DEBUG(sk, "Ack %u after %u:%u\n", ack, tp->snd_una, tp->snd_nxt);
        return -1;
    }

    // An ACK of all in flight clears the timer when it cleans the queue
    // (nothing between reads the timer): re-arming it here first is waste.
    if ((icsk->icsk_pending == ICSK_TIME_EARLY_RETRANS ||
         icsk->icsk_pending == ICSK_TIME_LOSS_PROBE) &&
        !(prior_packets && ack == tp->snd_nxt && after(ack, prior_snd_una)))
        tcp_rearm_rto(sk);

    if (after(ack, prior_snd_una))
        flag |= FLAG_SND_UNA_ADVANCED;
    const int prior_fackets = (int)tp->fackets_out;
    const u32 prior_in_flight = tcp_packets_in_flight(tp);

    if (flag & FLAG_UPDATE_TS_RECENT)
        tcp_replace_ts_recent(tp, ack_seq);

    if (!(flag & FLAG_SLOWPATH) && after(ack, prior_snd_una)) {
        // The receive path proved the window unchanged.
        tcp_update_wl(tp, ack_seq);
        tp->snd_una = ack;
        flag |= FLAG_WIN_UPDATE;
        tcp_ca_event(sk, CA_EVENT_FAST_ACK);
        NET_INC_STATS_BH(sock_net(sk), NET_MIB_TCPHPACKS);
    } else {
        if (ack_seq != TCP_SKB_CB(skb)->end_seq)
            flag |= FLAG_DATA;
        else
            NET_INC_STATS_BH(sock_net(sk), NET_MIB_TCPPUREACKS);
        flag |= tcp_ack_update_window(sk, skb, ack, ack_seq);
        if (TCP_SKB_CB(skb)->sacked)
            flag |= tcp_sacktag_write_queue(sk, skb, prior_snd_una, &sack_rtt);
        if (TCP_ECN_rcv_ecn_echo(tp, tcp_hdr(skb)))
            flag |= FLAG_ECE;
        tcp_ca_event(sk, CA_EVENT_SLOW_ACK);
    }

    // The peer is alive.
    sk->sk_err_soft = 0;
    icsk->icsk_probes_out = 0;
    tp->rcv_tstamp = tcp_time_stamp;

    if (!prior_packets) {
        if (flag & FLAG_DSACKING_ACK)
            tcp_fastretrans_alert(sk, acked, prior_unsacked, false, flag);
        if (tcp_send_head(sk))
            tcp_ack_probe(sk);
        if (tp->tlp_high_seq)
            tcp_process_tlp_ack(sk, ack, flag);
        return 1;
    }

    acked = (int)tp->packets_out;
    flag |= tcp_clean_rtx_queue(sk, prior_fackets, prior_snd_una, sack_rtt);
    acked -= (int)tp->packets_out;

    if (tcp_may_raise_cwnd(sk, flag))
        tcp_cong_avoid(sk, ack, (u32)acked, prior_in_flight);

    if (tcp_ack_is_dubious(sk, flag)) {
        const bool is_dupack = !(flag & (FLAG_SND_UNA_ADVANCED | FLAG_NOT_DUP));
        tcp_fastretrans_alert(sk, acked, prior_unsacked, is_dupack, flag);
    }
    if (tp->tlp_high_seq)
        tcp_process_tlp_ack(sk, ack, flag);

    if ((flag & FLAG_FORWARD_PROGRESS) || !(flag & FLAG_NOT_DUP)) {
        if (struct dst_entry *dst = __sk_dst_get(sk))
            dst_confirm(dst);
    }
    if (icsk->icsk_pending == ICSK_TIME_RETRANS)
        tcp_schedule_loss_probe(sk);
    if (tp->srtt != prior_rtt || tp->snd_cwnd != prior_cwnd)
        tcp_update_pacing_rate(sk);
    return 1;
}
}
