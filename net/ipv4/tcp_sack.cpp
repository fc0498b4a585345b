// The SACK scoreboard: the blocks of an ACK's SACK option are checked
// against what was sent, sorted, and walked over the retransmission queue
// once each, tagging buffers as selectively acknowledged. The previous
// ACK's blocks (recv_sack_cache) and highest_sack let an ACK walk only what
// it newly covers; newly SACKed data is merged into the SACKed buffer
// before it so that later walks touch fewer buffers.
#include <tovra/tcp.h>
#include <tovra/unaligned.h>
#include <tovra/kernel.h>
#include <tovra/errno.h>
#include <tovra/bug.h>
#include "tcp_ack_rules.h"

extern "C" {

struct tcp_sacktag_state {
    int reord;                          // lowest FACK count where reordering showed
    int fack_count;                     // segments from the queue head
    int flag;                           // FLAG_* found
    s32 rtt;                            // jiffies, -1: no sample
};

// D-SACK on block 0: counted, remembered for the connection, and spent on
// the undo count when it names a retransmission of this episode.
static bool tcp_check_dsack(struct sock *sk, const struct sk_buff *ack_skb,
                            const struct tcp_sack_block *sp, int num_sacks, u32 prior_snd_una)
{
    struct tcp_sock *tp = tcp_sk(sk);
    const enum tcp_dsack_kind kind = tcp_dsack_kind(sp, num_sacks, TCP_SKB_CB(ack_skb)->ack_seq);
    if (kind == TCP_DSACK_NONE)
        return false;
    NET_INC_STATS_BH(sock_net(sk),
                     kind == TCP_DSACK_BELOW_ACK ? NET_MIB_TCPDSACKRECV : NET_MIB_TCPDSACKOFORECV);
    tp->rx_opt.sack_ok |= TCP_DSACK_SEEN;
    if (tcp_dsack_undoes(tp, &sp[0], prior_snd_una))
        tp->undo_retrans--;
    return true;
}

// 1 when the buffer lies inside the block, 0 when not; a multi-segment
// buffer the block covers in part is split on a segment boundary first
// (-EINVAL when the block covers less than one segment at its start, or
// tcp_fragment's error).
static int tcp_match_skb_to_sack(struct sock *sk, struct sk_buff *skb, u32 start_seq, u32 end_seq)
{
    const u32 seq = TCP_SKB_CB(skb)->seq;
    int in_sack = !after(start_seq, seq) && !before(end_seq, TCP_SKB_CB(skb)->end_seq);

    if (tcp_skb_pcount(skb) > 1 && !in_sack && after(TCP_SKB_CB(skb)->end_seq, start_seq)) {
        const unsigned int mss = (unsigned int)tcp_skb_mss(skb);
        if (!mss)
            return 0;
        unsigned int pkt_len;
        in_sack = !after(start_seq, seq);
        if (!in_sack) {
            pkt_len = start_seq - seq;
            if (pkt_len < mss)
                pkt_len = mss;
        } else {
            pkt_len = end_seq - seq;
            if (pkt_len < mss)
                return -EINVAL;
        }
        // Round to whole segments: down at the block's end, up at its start.
        if (pkt_len > mss) {
            unsigned int new_len = (pkt_len / mss) * mss;
            if (!in_sack && new_len < pkt_len)
                new_len += mss;
            pkt_len = new_len;
        }
        if (pkt_len >= skb->len)
            return 0;
        if (int err = tcp_fragment(sk, skb, pkt_len, mss); err < 0)
            return err;
    }
    return in_sack;
}

static u8 tcp_sacktag_one(struct sock *sk, struct tcp_sacktag_state *state, u8 sacked,
                          u32 start_seq, u32 end_seq, bool dup_sack, int pcount, u32 xmit_time)
{
    struct tcp_sock *tp = tcp_sk(sk);
    int fack_count = state->fack_count;

    // A D-SACK for a retransmission: one copy was needless.
    if (dup_sack && (sacked & TCPCB_RETRANS)) {
        if (tp->undo_marker && tp->undo_retrans > 0 && after(end_seq, tp->undo_marker))
            tp->undo_retrans--;
        if (sacked & TCPCB_SACKED_ACKED)
            state->reord = min(fack_count, state->reord);
    }
    if (!after(end_seq, tp->snd_una))
        return sacked;

    if (!(sacked & TCPCB_SACKED_ACKED)) {
        if (sacked & TCPCB_SACKED_RETRANS) {
            // A retransmission not marked lost is believed still in flight.
            if (sacked & TCPCB_LOST) {
                sacked &= (u8)~(TCPCB_LOST | TCPCB_SACKED_RETRANS);
                tp->lost_out -= (u32)pcount;
                tp->retrans_out -= (u32)pcount;
            }
        } else {
            if (!(sacked & TCPCB_RETRANS)) {
                if (before(start_seq, tcp_highest_sack_seq(tp)))
                    state->reord = min(fack_count, state->reord);
                if (!after(end_seq, tp->high_seq))
                    state->flag |= FLAG_ORIG_SACK_ACKED;
                if (state->rtt < 0)
                    state->rtt = (s32)(tcp_time_stamp - xmit_time);
            }
            if (sacked & TCPCB_LOST) {
                sacked &= (u8)~TCPCB_LOST;
                tp->lost_out -= (u32)pcount;
            }
        }
        sacked |= TCPCB_SACKED_ACKED;
        state->flag |= FLAG_DATA_SACKED;
        tp->sacked_out += (u32)pcount;
        fack_count += pcount;
        if (!tcp_is_fack(tp) && tp->lost_skb_hint &&
            before(start_seq, TCP_SKB_CB(tp->lost_skb_hint)->seq))
            tp->lost_cnt_hint += pcount;
        if ((u32)fack_count > tp->fackets_out)
            tp->fackets_out = (u32)fack_count;
    }
    if (dup_sack && (sacked & TCPCB_SACKED_RETRANS)) {
        sacked &= (u8)~TCPCB_SACKED_RETRANS;
        tp->retrans_out -= (u32)pcount;
    }
    return sacked;
}

// shifted bytes (pcount segments) of skb went to the buffer before it;
// true when skb was emptied and freed.
static bool tcp_shifted_skb(struct sock *sk, struct sk_buff *skb, struct tcp_sacktag_state *state,
                            unsigned int pcount, int shifted, int mss, bool dup_sack)
{
    struct tcp_sock *tp = tcp_sk(sk);
    struct sk_buff *prev = tcp_write_queue_prev(sk, skb);
    const u32 start_seq = TCP_SKB_CB(skb)->seq;
    const u32 end_seq = start_seq + (u32)shifted;

    // The previous buffer is tagged already: only the counters change.
    tcp_sacktag_one(sk, state, TCP_SKB_CB(skb)->sacked, start_seq, end_seq, dup_sack, (int)pcount,
                    TCP_SKB_CB(skb)->when);
    if (skb == tp->lost_skb_hint)
        tp->lost_cnt_hint += (int)pcount;

    TCP_SKB_CB(prev)->end_seq += (u32)shifted;
    TCP_SKB_CB(skb)->seq += (u32)shifted;
    skb_shinfo(prev)->gso_segs = (u16)(skb_shinfo(prev)->gso_segs + pcount);
    WARN_ON(skb_shinfo(skb)->gso_segs < pcount);
    skb_shinfo(skb)->gso_segs = (u16)(skb_shinfo(skb)->gso_segs - pcount);
    if (!skb_shinfo(prev)->gso_size) {
        skb_shinfo(prev)->gso_size = (u16)mss;
        skb_shinfo(prev)->gso_type = (u16)sk->sk_gso_type;
    }
    if (skb_shinfo(skb)->gso_segs <= 1) {
        skb_shinfo(skb)->gso_size = 0;
        skb_shinfo(skb)->gso_type = 0;
    }
    TCP_SKB_CB(prev)->sacked |= (TCP_SKB_CB(skb)->sacked & TCPCB_EVER_RETRANS);

    if (skb->len > 0) {
        WARN_ON(!tcp_skb_pcount(skb));
        NET_INC_STATS_BH(sock_net(sk), NET_MIB_SACKSHIFTED);
        return false;
    }

    if (skb == tp->retransmit_skb_hint)
        tp->retransmit_skb_hint = prev;
    if (skb == tp->lost_skb_hint) {
        tp->lost_skb_hint = prev;
        tp->lost_cnt_hint -= tcp_skb_pcount(prev);
    }
    TCP_SKB_CB(prev)->tcp_flags |= TCP_SKB_CB(skb)->tcp_flags;
    if (skb == tcp_highest_sack(sk))
        tcp_advance_highest_sack(sk, skb);
    tcp_unlink_write_queue(skb, sk);
    sk_wmem_free_skb(sk, skb);
    NET_INC_STATS_BH(sock_net(sk), NET_MIB_SACKMERGED);
    return true;
}

// Moves newly SACKed whole segments of skb into the SACKed buffer before
// it. The previous buffer when data moved, skb itself when nothing could
// (yet) be done, null when the ordinary tagging must do it.
static struct sk_buff *tcp_shift_skb_data(struct sock *sk, struct sk_buff *skb,
                                          struct tcp_sacktag_state *state, u32 start_seq,
                                          u32 end_seq, bool dup_sack)
{
    struct tcp_sock *tp = tcp_sk(sk);
    struct sk_buff *prev;
    int mss, len;
    unsigned int pcount;

    if (!sk_can_gso(sk))
        goto fallback;
    // A retransmission in flight is tagged normally, to keep retrans_out right.
    if (!dup_sack &&
        (TCP_SKB_CB(skb)->sacked & (TCPCB_LOST | TCPCB_SACKED_RETRANS)) == TCPCB_SACKED_RETRANS)
        goto fallback;
    if (!skb_can_shift(skb))
        goto fallback;
    if (!after(TCP_SKB_CB(skb)->end_seq, tp->snd_una))
        goto fallback;
    if (skb == tcp_write_queue_head(sk))
        goto fallback;
    prev = tcp_write_queue_prev(sk, skb);
    if ((TCP_SKB_CB(prev)->sacked & TCPCB_TAGBITS) != TCPCB_SACKED_ACKED)
        goto fallback;

    if (!after(start_seq, TCP_SKB_CB(skb)->seq) && !before(end_seq, TCP_SKB_CB(skb)->end_seq)) {
        len = (int)skb->len;
        pcount = (unsigned int)tcp_skb_pcount(skb);
        mss = tcp_skb_seglen(skb);
        if (mss != tcp_skb_seglen(prev))
            goto fallback;
    } else {
        if (!after(TCP_SKB_CB(skb)->end_seq, start_seq))
            return skb;
        if (tcp_skb_pcount(skb) <= 1)
            return skb;
        // Only a block covering the buffer's head can move into prev.
        if (after(start_seq, TCP_SKB_CB(skb)->seq))
            goto fallback;
        len = (int)(end_seq - TCP_SKB_CB(skb)->seq);
        if (len <= 0 || len > (int)skb->len)
            goto fallback;
        mss = tcp_skb_mss(skb);
        if (mss <= 0 || mss != tcp_skb_seglen(prev))
            goto fallback;
        if (len < mss)
            return skb;
        pcount = (unsigned int)(len / mss);
        len = (int)pcount * mss;
    }
    if (!after(TCP_SKB_CB(skb)->seq + (u32)len, tp->snd_una))
        goto fallback;
    // A FIN's sequence byte is no data byte: emptied, its buffer would
    // take the FIN with it and leave nothing to acknowledge or resend it.
    if ((TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN) && len == (int)skb->len)
        goto fallback;
    if (!skb_shift(prev, skb, len))
        goto fallback;
    if (!tcp_shifted_skb(sk, skb, state, pcount, len, mss, dup_sack))
        goto out;

    // skb is gone and prev may swallow the next SACKed buffer too.
    if (prev == tcp_write_queue_tail(sk))
        goto out;
    skb = tcp_write_queue_next(sk, prev);
    if (!skb_can_shift(skb) || skb == tcp_send_head(sk) ||
        (TCP_SKB_CB(skb)->sacked & TCPCB_TAGBITS) != TCPCB_SACKED_ACKED ||
        mss != tcp_skb_seglen(skb) || (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN))
        goto out;
    len = (int)skb->len;
    if (skb_shift(prev, skb, len)) {
        const unsigned int next_pcount = (unsigned int)tcp_skb_pcount(skb);
        pcount += next_pcount;
        tcp_shifted_skb(sk, skb, state, next_pcount, len, mss, false);
    }
out:
    state->fack_count += (int)pcount;
    return prev;

fallback:
    NET_INC_STATS_BH(sock_net(sk), NET_MIB_SACKSHIFTFALLBACK);
    return nullptr;
}

// Tags the buffers from skb that [start_seq, end_seq) covers; next_dup is
// a D-SACK block to try first. Returns where it stopped.
static struct sk_buff *tcp_sacktag_walk(struct sk_buff *skb, struct sock *sk,
                                        struct tcp_sack_block *next_dup,
                                        struct tcp_sacktag_state *state, u32 start_seq,
                                        u32 end_seq, bool dup_sack_in)
{
    struct tcp_sock *tp = tcp_sk(sk);

    tcp_for_write_queue_from(skb, sk) {
        int in_sack = 0;
        bool dup_sack = dup_sack_in;

        if (skb == tcp_send_head(sk))
            break;
        if (!before(TCP_SKB_CB(skb)->seq, end_seq))
            break;
        if (next_dup && before(TCP_SKB_CB(skb)->seq, next_dup->end_seq)) {
            in_sack = tcp_match_skb_to_sack(sk, skb, next_dup->start_seq, next_dup->end_seq);
            if (in_sack > 0)
                dup_sack = true;
        }
        if (in_sack <= 0) {
            struct sk_buff *tmp =
                tcp_shift_skb_data(sk, skb, state, start_seq, end_seq, dup_sack);
            if (tmp) {
                if (tmp != skb) {
                    skb = tmp;          // counted already; go on after it
                    continue;
                }
                in_sack = 0;
            } else {
                in_sack = tcp_match_skb_to_sack(sk, skb, start_seq, end_seq);
            }
        }
        if (in_sack < 0)
            break;
        if (in_sack) {
            TCP_SKB_CB(skb)->sacked = tcp_sacktag_one(
                sk, state, TCP_SKB_CB(skb)->sacked, TCP_SKB_CB(skb)->seq,
                TCP_SKB_CB(skb)->end_seq, dup_sack, tcp_skb_pcount(skb), TCP_SKB_CB(skb)->when);
            if (!before(TCP_SKB_CB(skb)->seq, tcp_highest_sack_seq(tp)))
                tcp_advance_highest_sack(sk, skb);
        }
        state->fack_count += tcp_skb_pcount(skb);
    }
    return skb;
}

// Advances to the first buffer that ends after skip_to_seq.
static struct sk_buff *tcp_sacktag_skip(struct sk_buff *skb, struct sock *sk,
                                        struct tcp_sacktag_state *state, u32 skip_to_seq)
{
    tcp_for_write_queue_from(skb, sk) {
        if (skb == tcp_send_head(sk))
            break;
        if (after(TCP_SKB_CB(skb)->end_seq, skip_to_seq))
            break;
        state->fack_count += tcp_skb_pcount(skb);
    }
    return skb;
}

// Skipping a range walked by the previous ACK still walks a D-SACK in it.
static struct sk_buff *tcp_maybe_skipping_dsack(struct sk_buff *skb, struct sock *sk,
                                                struct tcp_sack_block *next_dup,
                                                struct tcp_sacktag_state *state, u32 skip_to_seq)
{
    if (!next_dup)
        return skb;
    if (before(next_dup->start_seq, skip_to_seq)) {
        skb = tcp_sacktag_skip(skb, sk, state, next_dup->start_seq);
        skb = tcp_sacktag_walk(skb, sk, nullptr, state, next_dup->start_seq, next_dup->end_seq,
                               true);
    }
    return skb;
}

static bool tcp_sack_cache_ok(const struct tcp_sock *tp, const struct tcp_sack_block *cache)
{
    return cache < tp->recv_sack_cache + ARRAY_SIZE(tp->recv_sack_cache);
}

// Retransmissions sent before data now SACKed were lost again (FACK).
static void tcp_mark_lost_retrans(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);
    const u32 received_upto = tcp_highest_sack_seq(tp);
    u32 new_low_seq = tp->snd_nxt;
    u32 cnt = 0;

    if (!tcp_is_fack(tp) || !tp->retrans_out || !after(received_upto, tp->lost_retrans_low) ||
        inet_csk(sk)->icsk_ca_state != TCP_CA_Recovery)
        return;

    struct sk_buff *skb;
    tcp_for_write_queue(skb, sk) {
        if (skb == tcp_send_head(sk) || cnt >= tp->retrans_out)
            break;
        if (!after(TCP_SKB_CB(skb)->end_seq, tp->snd_una))
            continue;
        if (!(TCP_SKB_CB(skb)->sacked & TCPCB_SACKED_RETRANS))
            continue;
        const u32 ack_seq = TCP_SKB_CB(skb)->ack_seq;   // snd_nxt at the retransmission
        if (after(received_upto, ack_seq)) {
            TCP_SKB_CB(skb)->sacked &= (u8)~TCPCB_SACKED_RETRANS;
            tp->retrans_out -= (u32)tcp_skb_pcount(skb);
            tcp_skb_mark_lost_uncond_verify(tp, skb);
            NET_INC_STATS_BH(sock_net(sk), NET_MIB_TCPLOSTRETRANSMIT);
        } else {
            if (before(ack_seq, new_low_seq))
                new_low_seq = ack_seq;
            cnt += (u32)tcp_skb_pcount(skb);
        }
    }
    if (tp->retrans_out)
        tp->lost_retrans_low = new_low_seq;
}

int tcp_sacktag_write_queue(struct sock *sk, const struct sk_buff *ack_skb, u32 prior_snd_una,
                            s32 *sack_rtt)
{
    struct tcp_sock *tp = tcp_sk(sk);
    struct tcp_sack_block sp[TCP_NUM_SACKS];
    struct tcp_sacktag_state state = { .reord = (int)tp->packets_out, .fack_count = 0,
                                       .flag = 0, .rtt = -1 };
    *sack_rtt = -1;

    // The option parser recorded where the option sits; it never lies
    // past the header, and each block is 8 bytes after 2 of kind and size.
    const unsigned int off = TCP_SKB_CB(ack_skb)->sacked;
    const unsigned int hdrlen = tcp_hdrlen(ack_skb);
    const unsigned char *ptr = skb_transport_header(ack_skb) + off;
    if (off < sizeof(struct tcphdr) || off + TCPOLEN_SACK_BASE > hdrlen ||
        ptr[1] < TCPOLEN_SACK_BASE + TCPOLEN_SACK_PERBLOCK || off + ptr[1] > hdrlen)
        return 0;
    const int num_sacks =
        min(TCP_NUM_SACKS, (ptr[1] - TCPOLEN_SACK_BASE) / TCPOLEN_SACK_PERBLOCK);
    const struct tcp_sack_block_wire *sp_wire = (const struct tcp_sack_block_wire *)(ptr + 2);
    struct tcp_sack_block blocks[TCP_NUM_SACKS];
    for (int i = 0; i < num_sacks; i++) {
        blocks[i].start_seq = get_unaligned_be32(&sp_wire[i].start_seq);
        blocks[i].end_seq = get_unaligned_be32(&sp_wire[i].end_seq);
    }

    if (!tp->sacked_out) {
        if (WARN_ON(tp->fackets_out))
            tp->fackets_out = 0;
        tcp_highest_sack_reset(sk);
    }

    const bool found_dup_sack = tcp_check_dsack(sk, ack_skb, blocks, num_sacks, prior_snd_una);
    if (found_dup_sack)
        state.flag |= FLAG_DSACKING_ACK;

    // Older than a window: too old to trust.
    if (before(TCP_SKB_CB(ack_skb)->ack_seq, prior_snd_una - tp->max_window))
        return 0;
    if (!tp->packets_out)
        goto out;

    {
        int used_sacks = 0;
        int first_sack_index = 0;
        for (int i = 0; i < num_sacks; i++) {
            const bool dup_sack = !i && found_dup_sack;
            if (!tcp_is_sackblock_valid(tp, dup_sack, blocks[i].start_seq, blocks[i].end_seq)) {
                if (dup_sack) {
                    NET_INC_STATS_BH(sock_net(sk), tp->undo_marker
                                                       ? NET_MIB_TCPDSACKIGNOREDOLD
                                                       : NET_MIB_TCPDSACKIGNOREDNOUNDO);
                } else if (after(blocks[i].end_seq, tp->snd_una) ||
                           TCP_SKB_CB(ack_skb)->ack_seq == tp->snd_una) {
                    // (A block below snd_una on an older ACK is reordering.)
                    NET_INC_STATS_BH(sock_net(sk), NET_MIB_TCPSACKDISCARD);
                }
                if (i == 0)
                    first_sack_index = -1;
                continue;
            }
            // Nothing left to tag below prior_snd_una.
            if (!after(blocks[i].end_seq, prior_snd_una)) {
                if (i == 0)
                    first_sack_index = -1;
                continue;
            }
            sp[used_sacks++] = blocks[i];
        }

        // At most four blocks: a bubble sort, following the D-SACK block.
        for (int i = used_sacks - 1; i > 0; i--) {
            for (int j = 0; j < i; j++) {
                if (after(sp[j].start_seq, sp[j + 1].start_seq)) {
                    const struct tcp_sack_block t = sp[j];
                    sp[j] = sp[j + 1];
                    sp[j + 1] = t;
                    if (j == first_sack_index)
                        first_sack_index = j + 1;
                    else if (j + 1 == first_sack_index)
                        first_sack_index = j;
                }
            }
        }

        struct sk_buff *skb = tcp_write_queue_head(sk);
        struct tcp_sack_block *cache;
        if (!tp->sacked_out) {
            cache = tp->recv_sack_cache + ARRAY_SIZE(tp->recv_sack_cache);
        } else {
            cache = tp->recv_sack_cache;
            while (tcp_sack_cache_ok(tp, cache) && !cache->start_seq && !cache->end_seq)
                cache++;
        }

        for (int i = 0; i < used_sacks && skb;) {
            const u32 start_seq = sp[i].start_seq;
            const u32 end_seq = sp[i].end_seq;
            const bool dup_sack = found_dup_sack && i == first_sack_index;
            struct tcp_sack_block *next_dup =
                found_dup_sack && i + 1 == first_sack_index ? &sp[i + 1] : nullptr;

            while (tcp_sack_cache_ok(tp, cache) && !before(start_seq, cache->end_seq))
                cache++;

            if (tcp_sack_cache_ok(tp, cache) && !dup_sack && after(end_seq, cache->start_seq)) {
                // Walk only what the previous ACK did not cover.
                if (before(start_seq, cache->start_seq)) {
                    skb = tcp_sacktag_skip(skb, sk, &state, start_seq);
                    skb = tcp_sacktag_walk(skb, sk, next_dup, &state, start_seq,
                                           cache->start_seq, dup_sack);
                }
                if (!after(end_seq, cache->end_seq)) {
                    i++;
                    continue;
                }
                skb = tcp_maybe_skipping_dsack(skb, sk, next_dup, &state, cache->end_seq);
                if (tcp_highest_sack_seq(tp) == cache->end_seq) {
                    skb = tcp_highest_sack(sk);
                    if (!skb)
                        break;
                    state.fack_count = (int)tp->fackets_out;
                    cache++;
                    skb = tcp_sacktag_walk(skb, sk, next_dup, &state, start_seq, end_seq,
                                           dup_sack);
                    i++;
                    continue;
                }
                skb = tcp_sacktag_skip(skb, sk, &state, cache->end_seq);
                cache++;
                continue;
            }

            if (!before(start_seq, tcp_highest_sack_seq(tp))) {
                skb = tcp_highest_sack(sk);
                if (!skb)
                    break;
                state.fack_count = (int)tp->fackets_out;
            }
            skb = tcp_sacktag_skip(skb, sk, &state, start_seq);
            skb = tcp_sacktag_walk(skb, sk, next_dup, &state, start_seq, end_seq, dup_sack);
            i++;
        }

        // Remember the blocks, right-aligned, for the next ACK.
        int k = 0;
        for (; k < (int)ARRAY_SIZE(tp->recv_sack_cache) - used_sacks; k++) {
            tp->recv_sack_cache[k].start_seq = 0;
            tp->recv_sack_cache[k].end_seq = 0;
        }
        for (int j = 0; j < used_sacks; j++)
            tp->recv_sack_cache[k++] = sp[j];

        tcp_mark_lost_retrans(sk);
        tcp_verify_left_out(tp);
        if (state.reord < (int)tp->fackets_out &&
            (inet_csk(sk)->icsk_ca_state != TCP_CA_Loss || tp->undo_marker))
            tcp_update_reordering(sk, (int)tp->fackets_out - state.reord, 0);
    }

out:
    WARN_ON((int)tp->sacked_out < 0);
    WARN_ON((int)tp->lost_out < 0);
    WARN_ON((int)tp->retrans_out < 0);
    WARN_ON((int)tcp_packets_in_flight(tp) < 0);
    *sack_rtt = state.rtt;
    return state.flag;
}
}
