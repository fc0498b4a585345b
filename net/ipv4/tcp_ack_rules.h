#pragma once
// The rules of ACK, SACK and recovery processing that judge numbers from
// the wire or do window arithmetic, kept free of queues and timers so that
// the host tests drive them directly.
#include <tovra/tcp.h>
#include <tovra/bug.h>
#include <tovra/math64.h>

extern "C" {

// sacked_out + lost_out never exceeds packets_out.
static inline void tcp_verify_left_out(const struct tcp_sock *tp)
{
    WARN_ON(tcp_left_out(tp) > tp->packets_out);
}

// The length of one segment of the buffer.
static inline int tcp_skb_seglen(const struct sk_buff *skb)
{
    return tcp_skb_pcount(skb) == 1 ? (int)skb->len : tcp_skb_mss(skb);
}

// A SACK block names data between snd_una and snd_nxt; a D-SACK may name
// data below snd_una, but only above undo_marker, or within one window of
// its end when it crosses undo_marker: anything else is forged or stale.
static inline bool tcp_is_sackblock_valid(const struct tcp_sock *tp, bool is_dsack, u32 start_seq,
                                          u32 end_seq)
{
    if (after(end_seq, tp->snd_nxt) || !before(start_seq, end_seq))
        return false;
    if (!before(start_seq, tp->snd_nxt))
        return false;
    if (after(start_seq, tp->snd_una))
        return true;
    if (!is_dsack || !tp->undo_marker)
        return false;
    if (after(end_seq, tp->snd_una))
        return false;
    if (!before(start_seq, tp->undo_marker))
        return true;
    if (!after(end_seq, tp->undo_marker))
        return false;
    return !before(start_seq, end_seq - tp->max_window);
}

enum tcp_dsack_kind {
    TCP_DSACK_NONE = 0,
    TCP_DSACK_BELOW_ACK = 1,            // block 0 below the cumulative ACK
    TCP_DSACK_OFO = 2,                  // block 0 inside block 1
};

// What block 0 of an ACK's SACK option says about duplicates.
static inline enum tcp_dsack_kind tcp_dsack_kind(const struct tcp_sack_block *sp, int num_sacks,
                                                 u32 ack_seq)
{
    if (num_sacks < 1)
        return TCP_DSACK_NONE;
    if (before(sp[0].start_seq, ack_seq))
        return TCP_DSACK_BELOW_ACK;
    if (num_sacks > 1 && !after(sp[0].end_seq, sp[1].end_seq) &&
        !before(sp[0].start_seq, sp[1].start_seq))
        return TCP_DSACK_OFO;
    return TCP_DSACK_NONE;
}

// Whether a D-SACK block proves one retransmission of this episode needless.
static inline bool tcp_dsack_undoes(const struct tcp_sock *tp, const struct tcp_sack_block *sp0,
                                    u32 prior_snd_una)
{
    return tp->undo_marker && tp->undo_retrans > 0 && !after(sp0->end_seq, prior_snd_una) &&
           after(sp0->end_seq, tp->undo_marker);
}

// The send window is taken from a segment newer than the last one that
// set it, or from the same segment when it only widens the window.
static inline bool tcp_may_update_window(const struct tcp_sock *tp, u32 ack, u32 ack_seq,
                                         u32 nwin)
{
    return after(ack, tp->snd_una) || after(ack_seq, tp->snd_wl1) ||
           (ack_seq == tp->snd_wl1 && nwin > tp->snd_wnd);
}

// Segments this ACK delivered, cumulatively or by SACK. Never negative: a
// SACK count trimmed for reordering (Reno) must not turn into a huge
// unsigned delivery credit.
static inline int tcp_newly_acked_sacked(int prior_unsacked, u32 packets_out, u32 sacked_out)
{
    const int n = prior_unsacked - (int)(packets_out - sacked_out);
    return n > 0 ? n : 0;
}

// Proportional rate reduction: the segments this ACK allows to send.
// Above ssthresh the sending follows the delivery rate scaled by
// ssthresh/prior_cwnd; at or below it, slow start back up to ssthresh.
static inline int tcp_prr_sndcnt(u32 ssthresh, u32 in_flight, u32 prior_cwnd, u32 prr_delivered,
                                 u32 prr_out, int newly_acked_sacked, bool fast_rexmit)
{
    s64 sndcnt;
    if (in_flight > ssthresh) {
        u64 divisor = prior_cwnd ? prior_cwnd : 1;
        u64 dividend = (u64)ssthresh * prr_delivered + divisor - 1;
        sndcnt = (s64)div64_u64(dividend, divisor) - prr_out;
    } else {
        s64 delta = (s64)ssthresh - in_flight;
        s64 room = (s64)prr_delivered - prr_out;
        if (room < newly_acked_sacked)
            room = newly_acked_sacked;
        sndcnt = room + 1 < delta ? room + 1 : delta;
    }
    s64 floor = fast_rexmit ? 1 : 0;
    if (sndcnt < floor)
        sndcnt = floor;
    if (sndcnt > 0x7fffffff)
        sndcnt = 0x7fffffff;
    return (int)sndcnt;
}

// The pacing rate in bytes a second: twice the window per smoothed RTT
// (srtt in jiffies x 8; below 10 an RTT of 1/8 jiffy is assumed).
static inline u64 tcp_pacing_rate(u32 mss, u32 cwnd, u32 packets_out, u32 srtt)
{
    u64 rate = (u64)mss * 2 * (HZ << 3);
    rate *= cwnd > packets_out ? cwnd : packets_out;
    if (srtt > 10)
        rate = div64_u64(rate, srtt);
    return rate;
}
}
