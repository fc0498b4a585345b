// Receive-path rules that look only at the socket and one segment: which
// sequence ranges and timestamps are acceptable, how many challenge ACKs a
// socket may send, the peer's MSS and ACK timing as seen from its data, the
// SACK blocks we advertise, and how receive and send buffers grow. Every
// value read from a segment is bounded here before it sizes anything.
#include "tcp_input_internal.h"
#include <tovra/timekeeping.h>
#include <tovra/jiffies.h>
#include <tovra/kernel.h>
#include <tovra/bug.h>
#include <tovra/sock.h>
#include <tovra/bitops.h>
#include <tovra/inet_ecn.h>

extern "C" {

bool tcp_sequence(const struct tcp_sock *tp, u32 seq, u32 end_seq)
{
    return !before(end_seq, tp->rcv_wup) && !after(seq, tp->rcv_nxt + tcp_receive_window(tp));
}

// A pure duplicate ACK that neither moves the window nor acknowledges data
// and whose timestamp lags by less than one RTO: it was reordered behind
// newer segments, not replayed, and must not be dropped.
bool tcp_disordered_ack(const struct sock *sk, const struct sk_buff *skb)
{
    const struct tcp_sock *tp = tcp_sk(sk);
    const struct tcphdr *th = tcp_hdr(skb);
    u32 seq = TCP_SKB_CB(skb)->seq;
    u32 ack = TCP_SKB_CB(skb)->ack_seq;
    u32 nwin = (u32)ntohs(th->window) << tp->rx_opt.snd_wscale;

    if (!th->ack || seq != TCP_SKB_CB(skb)->end_seq || seq != tp->rcv_nxt || ack != tp->snd_una)
        return false;
    bool may_update_window = after(seq, tp->snd_wl1) || (seq == tp->snd_wl1 && nwin > tp->snd_wnd);
    if (may_update_window)
        return false;
    return (s32)(tp->rx_opt.ts_recent - tp->rx_opt.rcv_tsval) <=
           (s32)(inet_csk(sk)->icsk_rto * 1024 / HZ);
}

bool tcp_paws_discard(const struct sock *sk, const struct sk_buff *skb)
{
    const struct tcp_sock *tp = tcp_sk(sk);
    return !tcp_paws_check(&tp->rx_opt, TCP_PAWS_WINDOW) && !tcp_disordered_ack(sk, skb);
}

bool tcp_fast_parse_options(const struct sk_buff *skb, const struct tcphdr *th,
                            struct tcp_sock *tp)
{
    if (th->doff == sizeof(*th) / 4) {
        tp->rx_opt.saw_tstamp = 0;
        return false;
    }
    if (tp->rx_opt.tstamp_ok && th->doff == (sizeof(*th) + TCPOLEN_TSTAMP_ALIGNED) / 4 &&
        tcp_parse_aligned_timestamp(tp, th))
        return true;
    tcp_parse_options(skb, &tp->rx_opt, 1, nullptr);
    if (tp->rx_opt.saw_tstamp && tp->rx_opt.rcv_tsecr)
        tp->rx_opt.rcv_tsecr -= tp->tsoffset;
    return true;
}

// Each socket has its own budget per second. One counter shared by all
// sockets would let an off-path sender probe sequence numbers: it spends
// the shared budget with guesses against a victim's connection and counts
// the challenge ACKs still reaching its own connection.
bool tcp_challenge_ack_allow(struct tcp_sock *tp)
{
    u32 now = (u32)(jiffies / HZ);
    if (now != tp->challenge_timestamp) {
        tp->challenge_timestamp = now;
        tp->challenge_count = 0;
    }
    int limit = sysctl_tcp_challenge_ack_limit;
    if (limit <= 0 || tp->challenge_count >= (u32)limit)
        return false;
    tp->challenge_count++;
    return true;
}

void tcp_incr_quickack(struct sock *sk)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    u32 rcv_mss = icsk->icsk_ack.rcv_mss ? icsk->icsk_ack.rcv_mss : TCP_MIN_MSS;
    u32 quickacks = tcp_sk(sk)->rcv_wnd / (2 * rcv_mss);

    if (quickacks == 0)
        quickacks = 2;
    if (quickacks > icsk->icsk_ack.quick)
        icsk->icsk_ack.quick = (u8)min(quickacks, TCP_MAX_QUICKACKS);
}

void tcp_enter_quickack_mode(struct sock *sk)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    tcp_incr_quickack(sk);
    icsk->icsk_ack.pingpong = 0;
    icsk->icsk_ack.ato = TCP_ATO_MIN;
}

// The peer's MSS is learnt from its full segments; small ones that repeat
// the same size count too, unless flags (PSH, FIN...) explain their size.
void tcp_measure_rcv_mss(struct sock *sk, const struct sk_buff *skb)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    const unsigned int lss = icsk->icsk_ack.last_seg_size;
    unsigned int len = skb_shinfo(skb)->gso_size ? skb_shinfo(skb)->gso_size : skb->len;

    icsk->icsk_ack.last_seg_size = 0;
    if (len >= icsk->icsk_ack.rcv_mss) {
        icsk->icsk_ack.rcv_mss = (u16)min(len, 0xFFFFU);
        return;
    }
    // The header is pulled by now: add it back.
    len += (unsigned int)(skb->data - skb_transport_header(skb));
    const u8 remnant = TCPHDR_FIN | TCPHDR_URG | TCPHDR_SYN | TCPHDR_PSH;
    if (len >= TCP_MSS_DEFAULT + sizeof(struct tcphdr) ||
        (len >= TCP_MIN_MSS + sizeof(struct tcphdr) &&
         !(((const u8 *)tcp_hdr(skb))[13] & remnant))) {
        len -= tcp_sk(sk)->tcp_header_len;
        icsk->icsk_ack.last_seg_size = (u16)len;
        if (len == lss) {
            icsk->icsk_ack.rcv_mss = (u16)len;
            return;
        }
    }
    if (icsk->icsk_ack.pending & ICSK_ACK_PUSHED)
        icsk->icsk_ack.pending |= ICSK_ACK_PUSHED2;
    icsk->icsk_ack.pending |= ICSK_ACK_PUSHED;
}

bool tcp_rcv_ato_update(struct sock *sk)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    u32 now = tcp_time_stamp;
    u32 m = now - icsk->icsk_ack.lrcvtime;
    bool idle = false;

    if (!icsk->icsk_ack.ato) {
        // The first data: ACK quickly while slow start opens the window.
        tcp_incr_quickack(sk);
        icsk->icsk_ack.ato = TCP_ATO_MIN;
    } else if (m <= TCP_ATO_MIN / 2) {
        // Back-to-back segments: the timeout shrinks toward the minimum.
        icsk->icsk_ack.ato = (icsk->icsk_ack.ato >> 1) + TCP_ATO_MIN / 2;
    } else if (m < icsk->icsk_ack.ato) {
        icsk->icsk_ack.ato = (icsk->icsk_ack.ato >> 1) + m;
        if (icsk->icsk_ack.ato > icsk->icsk_rto)
            icsk->icsk_ack.ato = icsk->icsk_rto;
    } else if (m > icsk->icsk_rto) {
        tcp_incr_quickack(sk);
        idle = true;
    }
    icsk->icsk_ack.lrcvtime = now;
    return idle;
}

void TCP_ECN_check_ce(struct tcp_sock *tp, const struct sk_buff *skb)
{
    if (!(tp->ecn_flags & TCP_ECN_OK))
        return;
    struct sock *sk = (struct sock *)tp;
    switch (TCP_SKB_CB(skb)->ip_dsfield & INET_ECN_MASK) {
    case INET_ECN_NOT_ECT:
        // A non-capable segment after capable ones: a retransmission or a
        // path that strips the marks; acknowledge quickly either way.
        if (tp->ecn_flags & TCP_ECN_SEEN)
            tcp_enter_quickack_mode(sk);
        break;
    case INET_ECN_CE:
        if (!(tp->ecn_flags & TCP_ECN_DEMAND_CWR)) {
            tcp_enter_quickack_mode(sk);
            tp->ecn_flags |= TCP_ECN_DEMAND_CWR;
        }
        tp->ecn_flags |= TCP_ECN_SEEN;
        break;
    default:
        tp->ecn_flags |= TCP_ECN_SEEN;
        break;
    }
}

// ---- SACK blocks we advertise --------------------------------------------------------------

bool tcp_sack_extend(struct tcp_sack_block *sp, u32 seq, u32 end_seq)
{
    if (after(seq, sp->end_seq) || after(sp->start_seq, end_seq))
        return false;
    if (before(seq, sp->start_seq))
        sp->start_seq = seq;
    if (after(end_seq, sp->end_seq))
        sp->end_seq = end_seq;
    return true;
}

// The first block grew: absorb every later block it now touches.
static void tcp_sack_maybe_coalesce(struct tcp_sock *tp)
{
    struct tcp_sack_block *sp = &tp->selective_acks[0];
    struct tcp_sack_block *swalk = sp + 1;
    int this_sack = 1;

    while (this_sack < tp->rx_opt.num_sacks) {
        if (tcp_sack_extend(sp, swalk->start_seq, swalk->end_seq)) {
            tp->rx_opt.num_sacks--;
            for (int i = this_sack; i < tp->rx_opt.num_sacks; i++)
                sp[i] = sp[i + 1];
            continue;
        }
        this_sack++;
        swalk++;
    }
}

void tcp_sack_new_ofo_skb(struct sock *sk, u32 seq, u32 end_seq)
{
    struct tcp_sock *tp = tcp_sk(sk);
    struct tcp_sack_block *sp = &tp->selective_acks[0];
    int cur_sacks = min((int)tp->rx_opt.num_sacks, TCP_NUM_SACKS);

    for (int this_sack = 0; this_sack < cur_sacks; this_sack++) {
        if (tcp_sack_extend(&sp[this_sack], seq, end_seq)) {
            // Rotate the changed block to the front.
            struct tcp_sack_block changed = sp[this_sack];
            for (; this_sack > 0; this_sack--)
                sp[this_sack] = sp[this_sack - 1];
            sp[0] = changed;
            if (cur_sacks > 1)
                tcp_sack_maybe_coalesce(tp);
            return;
        }
    }
    // A new block in front; with all four in use the oldest is forgotten.
    if (cur_sacks >= TCP_NUM_SACKS)
        cur_sacks = TCP_NUM_SACKS - 1;
    for (int i = cur_sacks; i > 0; i--)
        sp[i] = sp[i - 1];
    sp[0].start_seq = seq;
    sp[0].end_seq = end_seq;
    tp->rx_opt.num_sacks = (u8)(cur_sacks + 1);
}

void tcp_sack_remove(struct tcp_sock *tp)
{
    struct tcp_sack_block *sp = &tp->selective_acks[0];
    int num_sacks = min((int)tp->rx_opt.num_sacks, TCP_NUM_SACKS);

    if (skb_queue_empty(&tp->out_of_order_queue)) {
        tp->rx_opt.num_sacks = 0;
        return;
    }
    for (int this_sack = 0; this_sack < num_sacks;) {
        if (!before(tp->rcv_nxt, sp->start_seq)) {
            // rcv_nxt passed the block's start: the queue filled it.
            WARN_ON(before(tp->rcv_nxt, sp->end_seq));
            for (int i = this_sack + 1; i < num_sacks; i++)
                tp->selective_acks[i - 1] = tp->selective_acks[i];
            num_sacks--;
            continue;
        }
        this_sack++;
        sp++;
    }
    tp->rx_opt.num_sacks = (u8)num_sacks;
}

// ---- Buffer sizing --------------------------------------------------------------------------

// A buffer whose true size is far above its payload earns less window: the
// halving walk finds the share of rcv_mss it stands for.
int __tcp_grow_window(const struct sock *sk, const struct sk_buff *skb)
{
    const struct tcp_sock *tp = tcp_sk(sk);
    int truesize = tcp_win_from_space((int)skb->truesize) >> 1;
    int window = tcp_win_from_space(sysctl_tcp_rmem[2]) >> 1;

    while (window > 0 && tp->rcv_ssthresh <= (u32)window) {
        if (truesize <= (int)skb->len)
            return 2 * inet_csk(sk)->icsk_ack.rcv_mss;
        truesize >>= 1;
        window >>= 1;
    }
    return 0;
}

void tcp_grow_window(struct sock *sk, const struct sk_buff *skb)
{
    struct tcp_sock *tp = tcp_sk(sk);
    int space = tcp_space(sk);

    if (tp->rcv_ssthresh >= tp->window_clamp || space <= 0 || tp->rcv_ssthresh >= (u32)space ||
        sk_under_memory_pressure(sk))
        return;
    int incr;
    if (tcp_win_from_space((int)skb->truesize) <= (int)skb->len)
        incr = 2 * tp->advmss;
    else
        incr = __tcp_grow_window(sk, skb);
    if (incr) {
        incr = max(incr, 2 * (int)skb->len);
        tp->rcv_ssthresh = min(tp->rcv_ssthresh + (u32)incr, tp->window_clamp);
        inet_csk(sk)->icsk_ack.quick |= 1;
    }
}

// Auto-tuning: a reader that consumed more in this RTT than in the last is
// given the buffer for twice that, with room for the sender to grow.
void tcp_rcv_space_adjust(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);
    u32 time = tcp_time_stamp - tp->rcvq_space.time;

    if (tp->rcv_rtt_est.rtt == 0 || time < (tp->rcv_rtt_est.rtt >> 3))
        return;
    u32 copied = tp->copied_seq - tp->rcvq_space.seq;
    u32 space = tp->rcvq_space.space > 0 ? (u32)tp->rcvq_space.space : 0;
    if (copied > space && (s32)copied > 0) {
        if (sysctl_tcp_moderate_rcvbuf && !(sk->sk_userlocks & SOCK_RCVBUF_LOCK) &&
            tp->advmss) {
            u64 rcvwin = 2 * (u64)copied + 16 * (u64)tp->advmss;
            if (copied >= space + space / 4) {
                if (copied >= space + space / 2)
                    rcvwin <<= 1;
                else
                    rcvwin += rcvwin >> 1;
            }
            // The true size of one full segment, bounded for any setting of
            // the window share.
            u32 rcvmem = tp->advmss + TCP_RCV_SKB_OVERHEAD;
            for (int steps = 0; tcp_win_from_space((int)rcvmem) < tp->advmss && steps < 1024;
                 steps++)
                rcvmem += 128;
            u64 rcvbuf = rcvwin / tp->advmss * rcvmem;
            if (rcvbuf > (u64)sysctl_tcp_rmem[2])
                rcvbuf = (u64)sysctl_tcp_rmem[2];
            if (rcvbuf > (u64)sk->sk_rcvbuf) {
                sk->sk_rcvbuf = (int)rcvbuf;
                tp->window_clamp = (u32)min(rcvwin, (u64)(65535U << TCP_MAX_WSCALE));
            }
        }
        tp->rcvq_space.space = (int)copied;
    }
    tp->rcvq_space.seq = tp->copied_seq;
    tp->rcvq_space.time = tcp_time_stamp;
}

// Room for two windows of the larger of cwnd and the reordering allowance.
void tcp_sndbuf_expand(struct sock *sk)
{
    const struct tcp_sock *tp = tcp_sk(sk);
    u32 mss = max((u32)tp->rx_opt.mss_clamp, tp->mss_cache);
    int per_mss = (1 << fls((int)min(mss, 0xFFFFU) + 496 - 1)) + 192;
    u32 nr_segs = max(max((u32)TCP_INIT_CWND, tp->snd_cwnd), (u32)tp->reordering + 1);
    u64 sndmem = 2 * (u64)nr_segs * (u64)per_mss;

    if ((u64)sk->sk_sndbuf < sndmem)
        sk->sk_sndbuf = (int)min(sndmem, (u64)sysctl_tcp_wmem[2]);
}

} // extern "C"
