// Accepted payload goes to the receive queue in order, or sorted into the
// out-of-order queue until the hole before it fills; duplicates are
// reported as D-SACKs. Receive memory stays within sk_rcvbuf: bloated
// buffers are collapsed into compact ones and, last, the out-of-order
// queue is dropped, so a flood of small or out-of-order segments costs the
// sender retransmissions, never the kernel its memory.
#include "tcp_input_internal.h"
#include <tovra/sock.h>
#include <tovra/skbuff.h>
#include <tovra/dst.h>
#include <tovra/sched.h>
#include <tovra/bottom_half.h>
#include <tovra/uio.h>
#include <tovra/string.h>
#include <tovra/bug.h>
#include <tovra/errno.h>
#include <tovra/kernel.h>

// Payload bytes a collapsed buffer holds at most: one page less the shared
// information behind the data.
#define TCP_COLLAPSE_MAX 3904

extern "C" {

static void TCP_ECN_accept_cwr(struct tcp_sock *tp, const struct sk_buff *skb)
{
    if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_CWR)
        tp->ecn_flags &= ~TCP_ECN_DEMAND_CWR;
}

// Appends from's payload to to (both in sequence); to's charge grows by
// what the merge added.
static bool tcp_try_coalesce(struct sock *sk, struct sk_buff *to, struct sk_buff *from,
                             bool *fragstolen)
{
    int delta;

    *fragstolen = false;
    if ((TCP_SKB_CB(from)->tcp_flags | TCP_SKB_CB(to)->tcp_flags) & TCPHDR_FIN)
        return false;
    if (TCP_SKB_CB(from)->seq != TCP_SKB_CB(to)->end_seq)
        return false;
    if (!skb_try_coalesce(to, from, fragstolen, &delta))
        return false;
    atomic_add(delta, &sk->sk_rmem_alloc);
    sk_mem_charge(sk, delta);
    NET_INC_STATS_BH(sock_net(sk), NET_MIB_TCPRCVCOALESCE);
    TCP_SKB_CB(to)->end_seq = TCP_SKB_CB(from)->end_seq;
    TCP_SKB_CB(to)->ack_seq = TCP_SKB_CB(from)->ack_seq;
    return true;
}

int tcp_queue_rcv(struct sock *sk, struct sk_buff *skb, int hdrlen, bool *fragstolen)
{
    struct sk_buff *tail = skb_peek_tail(&sk->sk_receive_queue);

    __skb_pull(skb, (unsigned int)hdrlen);
    int eaten = tail && tcp_try_coalesce(sk, tail, skb, fragstolen) ? 1 : 0;
    tcp_sk(sk)->rcv_nxt = TCP_SKB_CB(skb)->end_seq;
    if (!eaten) {
        *fragstolen = false;
        __skb_queue_tail(&sk->sk_receive_queue, skb);
        skb_set_owner_r(skb, sk);
    }
    return eaten;
}

bool tcp_prune_ofo_queue(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);

    if (skb_queue_empty(&tp->out_of_order_queue))
        return false;
    NET_INC_STATS_BH(sock_net(sk), NET_MIB_OFOPRUNED);
    __skb_queue_purge(&tp->out_of_order_queue);
    // The blocks we advertised are gone with the data: a SACK must never
    // claim what we no longer hold.
    if (tp->rx_opt.sack_ok)
        tcp_sack_reset(&tp->rx_opt);
    sk_mem_reclaim(sk);
    return true;
}

static struct sk_buff *tcp_collapse_one(struct sock *sk, struct sk_buff *skb,
                                        struct sk_buff_head *list)
{
    struct sk_buff *next = skb_queue_is_last(list, skb) ? nullptr : skb_queue_next(list, skb);

    __skb_unlink(skb, list);
    __kfree_skb(skb);
    NET_INC_STATS_BH(sock_net(sk), NET_MIB_TCPRCVCOLLAPSED);
    return next;
}

static bool tcp_skb_syn_or_fin(const struct sk_buff *skb)
{
    return TCP_SKB_CB(skb)->tcp_flags & (TCPHDR_SYN | TCPHDR_FIN);
}

void tcp_collapse(struct sock *sk, struct sk_buff_head *list, struct sk_buff *head,
                  struct sk_buff *tail, u32 start, u32 end)
{
    struct sk_buff *skb = head;
    bool end_of_skbs;

    // Find the first buffer worth copying: bloated, starting before start,
    // or followed by a gap or an overlap.
restart:
    end_of_skbs = true;
    while (skb && skb != tail) {
        if (!before(start, TCP_SKB_CB(skb)->end_seq)) {
            // Nothing new in it (the out-of-order queue may overlap).
            skb = tcp_collapse_one(sk, skb, list);
            goto restart;
        }
        if (!tcp_skb_syn_or_fin(skb) &&
            (tcp_win_from_space((int)skb->truesize) > (int)skb->len ||
             before(TCP_SKB_CB(skb)->seq, start))) {
            end_of_skbs = false;
            break;
        }
        struct sk_buff *next = skb_queue_is_last(list, skb) ? nullptr : skb_queue_next(list, skb);
        if (next && next != tail && TCP_SKB_CB(skb)->end_seq != TCP_SKB_CB(next)->seq) {
            end_of_skbs = false;
            break;
        }
        start = TCP_SKB_CB(skb)->end_seq;
        skb = next;
    }
    if (end_of_skbs || !skb || tcp_skb_syn_or_fin(skb))
        return;

    while (before(start, end)) {
        unsigned int header = skb_headroom(skb);
        int copy = TCP_COLLAPSE_MAX - (int)header;
        if (copy < 0)
            return;
        if ((s32)(end - start) < copy)
            copy = (int)(end - start);
        struct sk_buff *nskb = alloc_skb((unsigned int)copy + header, GFP_ATOMIC);
        if (!nskb)
            return;
        nskb->mac_header = skb->mac_header;
        nskb->network_header = skb->network_header;
        nskb->transport_header = skb->transport_header;
        skb_reserve(nskb, (int)header);
        memcpy(nskb->head, skb->head, header);
        memcpy(nskb->cb, skb->cb, sizeof(skb->cb));
        TCP_SKB_CB(nskb)->seq = TCP_SKB_CB(nskb)->end_seq = start;
        __skb_queue_before(list, skb, nskb);
        skb_set_owner_r(nskb, sk);

        // Copy, freeing each source once it is used up.
        while (copy > 0) {
            s32 offset = (s32)(start - TCP_SKB_CB(skb)->seq);
            s32 size = (s32)(TCP_SKB_CB(skb)->end_seq - start);
            // A source whose sequence range disagrees with its length
            // ends the collapse rather than copying past its bytes.
            if (WARN_ON_ONCE(offset < 0 || (size > 0 && offset + size > (s32)skb->len)))
                return;
            if (size > 0) {
                size = min(copy, (int)size);
                if (skb_copy_bits(skb, offset, skb_put(nskb, (unsigned int)size), size))
                    return;
                TCP_SKB_CB(nskb)->end_seq += (u32)size;
                copy -= size;
                start += (u32)size;
            }
            if (!before(start, TCP_SKB_CB(skb)->end_seq)) {
                skb = tcp_collapse_one(sk, skb, list);
                if (!skb || skb == tail || tcp_skb_syn_or_fin(skb))
                    return;
            }
        }
    }
}

// Each run of touching or overlapping buffers becomes compact buffers.
static void tcp_collapse_ofo_queue(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);
    struct sk_buff_head *q = &tp->out_of_order_queue;
    struct sk_buff *skb = skb_peek(q);

    if (!skb)
        return;
    u32 start = TCP_SKB_CB(skb)->seq;
    u32 end = TCP_SKB_CB(skb)->end_seq;
    struct sk_buff *head = skb;
    for (;;) {
        skb = skb_queue_is_last(q, skb) ? nullptr : skb_queue_next(q, skb);
        if (!skb || after(TCP_SKB_CB(skb)->seq, end) || before(TCP_SKB_CB(skb)->end_seq, start)) {
            tcp_collapse(sk, q, head, skb, start, end);
            head = skb;
            if (!skb)
                break;
            start = TCP_SKB_CB(skb)->seq;
            end = TCP_SKB_CB(skb)->end_seq;
        } else {
            if (before(TCP_SKB_CB(skb)->seq, start))
                start = TCP_SKB_CB(skb)->seq;
            if (after(TCP_SKB_CB(skb)->end_seq, end))
                end = TCP_SKB_CB(skb)->end_seq;
        }
    }
}

static void tcp_clamp_window(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);

    inet_csk(sk)->icsk_ack.quick = 0;
    if (sk->sk_rcvbuf < sysctl_tcp_rmem[2] && !(sk->sk_userlocks & SOCK_RCVBUF_LOCK) &&
        !sk_under_memory_pressure(sk) && tcp_mem_below_low(sk))
        sk->sk_rcvbuf = min(atomic_read(&sk->sk_rmem_alloc), sysctl_tcp_rmem[2]);
    if (atomic_read(&sk->sk_rmem_alloc) > sk->sk_rcvbuf)
        tp->rcv_ssthresh = min(tp->window_clamp, 2U * tp->advmss);
}

// 0 when the receive memory fits sk_rcvbuf again.
static int tcp_prune_queue(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);

    SOCK_DEBUG(sk, "prune_queue: c=%x\n", tp->copied_seq);
    NET_INC_STATS_BH(sock_net(sk), NET_MIB_PRUNECALLED);
    if (atomic_read(&sk->sk_rmem_alloc) >= sk->sk_rcvbuf)
        tcp_clamp_window(sk);
    else if (sk_under_memory_pressure(sk))
        tp->rcv_ssthresh = min(tp->rcv_ssthresh, 4U * tp->advmss);

    tcp_collapse_ofo_queue(sk);
    if (!skb_queue_empty(&sk->sk_receive_queue))
        tcp_collapse(sk, &sk->sk_receive_queue, skb_peek(&sk->sk_receive_queue), nullptr,
                     tp->copied_seq, tp->rcv_nxt);
    sk_mem_reclaim(sk);
    if (atomic_read(&sk->sk_rmem_alloc) <= sk->sk_rcvbuf)
        return 0;

    tcp_prune_ofo_queue(sk);
    if (atomic_read(&sk->sk_rmem_alloc) <= sk->sk_rcvbuf)
        return 0;

    // Nothing more to give back: the segment is dropped, the peer resends.
    NET_INC_STATS_BH(sock_net(sk), NET_MIB_RCVPRUNED);
    tp->pred_flags = 0;
    return -1;
}

int tcp_try_rmem_schedule(struct sock *sk, struct sk_buff *skb, unsigned int size)
{
    if (atomic_read(&sk->sk_rmem_alloc) > sk->sk_rcvbuf || !sk_rmem_schedule(sk, skb, (int)size)) {
        if (tcp_prune_queue(sk) < 0)
            return -1;
        if (!sk_rmem_schedule(sk, skb, (int)size)) {
            if (!tcp_prune_ofo_queue(sk))
                return -1;
            if (!sk_rmem_schedule(sk, skb, (int)size))
                return -1;
        }
    }
    return 0;
}

// What became in order moves to the receive queue; overlaps with data
// already there are reported as D-SACK.
static void tcp_ofo_queue(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);
    u32 dsack_high = tp->rcv_nxt;
    struct sk_buff *skb;

    while ((skb = skb_peek(&tp->out_of_order_queue)) != nullptr) {
        if (after(TCP_SKB_CB(skb)->seq, tp->rcv_nxt))
            break;
        if (before(TCP_SKB_CB(skb)->seq, dsack_high)) {
            u32 dsack = dsack_high;
            if (before(TCP_SKB_CB(skb)->end_seq, dsack_high))
                dsack_high = TCP_SKB_CB(skb)->end_seq;
            tcp_dsack_extend(sk, TCP_SKB_CB(skb)->seq, dsack);
        }
        __skb_unlink(skb, &tp->out_of_order_queue);
        if (!after(TCP_SKB_CB(skb)->end_seq, tp->rcv_nxt)) {
            SOCK_DEBUG(sk, "ofo packet was already received\n");
            __kfree_skb(skb);
            continue;
        }
        SOCK_DEBUG(sk, "ofo requeuing : rcv_next %X seq %X - %X\n", tp->rcv_nxt,
                   TCP_SKB_CB(skb)->seq, TCP_SKB_CB(skb)->end_seq);
        __skb_queue_tail(&sk->sk_receive_queue, skb);
        tp->rcv_nxt = TCP_SKB_CB(skb)->end_seq;
        if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN)
            tcp_fin(sk);
    }
}

static void tcp_data_queue_ofo(struct sock *sk, struct sk_buff *skb)
{
    struct tcp_sock *tp = tcp_sk(sk);
    struct sk_buff_head *q = &tp->out_of_order_queue;

    TCP_ECN_check_ce(tp, skb);
    if (tcp_try_rmem_schedule(sk, skb, skb->truesize)) {
        NET_INC_STATS_BH(sock_net(sk), NET_MIB_TCPOFODROP);
        __kfree_skb(skb);
        return;
    }
    tp->pred_flags = 0;
    inet_csk_schedule_ack(sk);
    NET_INC_STATS_BH(sock_net(sk), NET_MIB_TCPOFOQUEUE);
    SOCK_DEBUG(sk, "out of order segment: rcv_next %X seq %X - %X\n", tp->rcv_nxt,
               TCP_SKB_CB(skb)->seq, TCP_SKB_CB(skb)->end_seq);

    const u32 seq = TCP_SKB_CB(skb)->seq;
    const u32 end_seq = TCP_SKB_CB(skb)->end_seq;
    struct sk_buff *skb1 = skb_peek_tail(q);
    if (!skb1) {
        if (tcp_is_sack(tp)) {
            tp->rx_opt.num_sacks = 1;
            tp->selective_acks[0].start_seq = seq;
            tp->selective_acks[0].end_seq = end_seq;
        }
        __skb_queue_head(q, skb);
        goto end;
    }

    // The common case: the data after a hole keeps arriving in order.
    if (seq == TCP_SKB_CB(skb1)->end_seq) {
        bool fragstolen;
        if (!tcp_try_coalesce(sk, skb1, skb, &fragstolen)) {
            __skb_queue_after(q, skb1, skb);
        } else {
            tcp_grow_window(sk, skb);
            kfree_skb_partial(skb, fragstolen);
            skb = nullptr;
        }
        if (!tp->rx_opt.num_sacks || tp->selective_acks[0].end_seq != seq)
            goto add_sack;
        tp->selective_acks[0].end_seq = end_seq;
        goto end;
    }

    // The last buffer that does not start after this one.
    while (after(TCP_SKB_CB(skb1)->seq, seq)) {
        if (skb_queue_is_first(q, skb1)) {
            skb1 = nullptr;
            break;
        }
        skb1 = skb_queue_prev(q, skb1);
    }
    if (skb1 && before(seq, TCP_SKB_CB(skb1)->end_seq)) {
        if (!after(end_seq, TCP_SKB_CB(skb1)->end_seq)) {
            // Every byte is queued already.
            NET_INC_STATS_BH(sock_net(sk), NET_MIB_TCPOFOMERGE);
            __kfree_skb(skb);
            skb = nullptr;
            tcp_dsack_set(sk, seq, end_seq);
            goto add_sack;
        }
        if (after(seq, TCP_SKB_CB(skb1)->seq))
            tcp_dsack_set(sk, seq, TCP_SKB_CB(skb1)->end_seq);
        else
            skb1 = skb_queue_is_first(q, skb1) ? nullptr : skb_queue_prev(q, skb1);
    }
    if (!skb1)
        __skb_queue_head(q, skb);
    else
        __skb_queue_after(q, skb1, skb);

    // Buffers the new one covers entirely go; a partly covered one ends it.
    while (!skb_queue_is_last(q, skb)) {
        skb1 = skb_queue_next(q, skb);
        if (!after(end_seq, TCP_SKB_CB(skb1)->seq))
            break;
        if (before(end_seq, TCP_SKB_CB(skb1)->end_seq)) {
            tcp_dsack_extend(sk, TCP_SKB_CB(skb1)->seq, end_seq);
            break;
        }
        __skb_unlink(skb1, q);
        tcp_dsack_extend(sk, TCP_SKB_CB(skb1)->seq, TCP_SKB_CB(skb1)->end_seq);
        NET_INC_STATS_BH(sock_net(sk), NET_MIB_TCPOFOMERGE);
        __kfree_skb(skb1);
    }

add_sack:
    if (tcp_is_sack(tp))
        tcp_sack_new_ofo_skb(sk, seq, end_seq);
end:
    if (skb) {
        tcp_grow_window(sk, skb);
        skb_set_owner_r(skb, sk);
    }
}

// The reader waits in its own context with room: copy straight to it.
// Returns 1 when every byte went, 0 when some did, -1 when none did.
static int tcp_copy_to_reader(struct sock *sk, struct sk_buff *skb)
{
    struct tcp_sock *tp = tcp_sk(sk);

    if (tp->ucopy.task != current || tp->copied_seq != tp->rcv_nxt || tp->ucopy.len <= 0 ||
        !sock_owned_by_user(sk) || tp->urg_data)
        return -1;
    int chunk = (int)min((unsigned int)tp->ucopy.len, skb->len);
    int eaten = -1;
    __set_current_state(TASK_RUNNING);
    local_bh_enable();
    if (!skb_copy_datagram_iovec(skb, 0, tp->ucopy.iov, chunk)) {
        tp->ucopy.len -= chunk;
        tp->copied_seq += (u32)chunk;
        eaten = chunk == (int)skb->len;
        tcp_rcv_space_adjust(sk);
    }
    local_bh_disable();
    return eaten;
}

// In order (or the new part of an overlapping segment): to the reader or
// the receive queue. eaten -1: nothing of it was copied yet.
static void tcp_queue_in_order(struct sock *sk, struct sk_buff *skb, int eaten)
{
    struct tcp_sock *tp = tcp_sk(sk);
    bool fragstolen = false;

    if (eaten <= 0) {
        if (eaten < 0 && tcp_try_rmem_schedule(sk, skb, skb->truesize)) {
            __kfree_skb(skb);
            return;
        }
        eaten = tcp_queue_rcv(sk, skb, 0, &fragstolen);
    }
    tp->rcv_nxt = TCP_SKB_CB(skb)->end_seq;
    if (skb->len)
        tcp_event_data_recv(sk, skb);
    if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN)
        tcp_fin(sk);

    if (!skb_queue_empty(&tp->out_of_order_queue)) {
        tcp_ofo_queue(sk);
        // The gap is filled: say so at once.
        if (skb_queue_empty(&tp->out_of_order_queue))
            inet_csk(sk)->icsk_ack.pingpong = 0;
    }
    if (tp->rx_opt.num_sacks)
        tcp_sack_remove(tp);
    tcp_fast_path_check(sk);

    if (eaten > 0)
        kfree_skb_partial(skb, fragstolen);
    if (!sock_flag(sk, SOCK_DEAD))
        sk->sk_data_ready(sk, 0);
}

void tcp_data_queue(struct sock *sk, struct sk_buff *skb)
{
    struct tcp_sock *tp = tcp_sk(sk);
    const unsigned int hdrlen = tcp_hdr(skb)->doff * 4;

    if (TCP_SKB_CB(skb)->seq == TCP_SKB_CB(skb)->end_seq || hdrlen > skb->len) {
        __kfree_skb(skb);
        return;
    }
    skb_dst_drop(skb);
    __skb_pull(skb, hdrlen);
    TCP_ECN_accept_cwr(tp, skb);
    tp->rx_opt.dsack = 0;

    if (TCP_SKB_CB(skb)->seq == tp->rcv_nxt) {
        if (tcp_receive_window(tp) == 0)
            goto out_of_window;
        tcp_queue_in_order(sk, skb, tcp_copy_to_reader(sk, skb));
        return;
    }

    if (!after(TCP_SKB_CB(skb)->end_seq, tp->rcv_nxt)) {
        // A retransmission of what we have: acknowledge at once.
        NET_INC_STATS_BH(sock_net(sk), NET_MIB_DELAYEDACKLOST);
        tcp_dsack_set(sk, TCP_SKB_CB(skb)->seq, TCP_SKB_CB(skb)->end_seq);
        goto out_of_window;
    }

    // Beyond the window, such as a zero-window probe.
    if (!before(TCP_SKB_CB(skb)->seq, tp->rcv_nxt + tcp_receive_window(tp)))
        goto out_of_window;

    tcp_enter_quickack_mode(sk);

    if (before(TCP_SKB_CB(skb)->seq, tp->rcv_nxt)) {
        // Starts in old data, ends in new.
        SOCK_DEBUG(sk, "partial packet: rcv_next %X seq %X - %X\n", tp->rcv_nxt,
                   TCP_SKB_CB(skb)->seq, TCP_SKB_CB(skb)->end_seq);
        tcp_dsack_set(sk, TCP_SKB_CB(skb)->seq, tp->rcv_nxt);
        if (!tcp_receive_window(tp))
            goto out_of_window;
        tcp_queue_in_order(sk, skb, -1);
        return;
    }

    tcp_data_queue_ofo(sk, skb);
    return;

out_of_window:
    tcp_enter_quickack_mode(sk);
    inet_csk_schedule_ack(sk);
    __kfree_skb(skb);
}

// The initial receive buffer holds the first window twice (four times when
// auto-tuning will grow it).
static void tcp_fixup_rcvbuf(struct sock *sk)
{
    u32 mss = tcp_sk(sk)->advmss;
    u64 rcvmem = 2 * (u64)(mss + TCP_RCV_SKB_OVERHEAD) * tcp_default_init_rwnd(mss);

    if (sysctl_tcp_moderate_rcvbuf)
        rcvmem <<= 2;
    if ((u64)sk->sk_rcvbuf < rcvmem)
        sk->sk_rcvbuf = (int)min(rcvmem, (u64)sysctl_tcp_rmem[2]);
}

void tcp_init_buffer_space(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);
    const u32 advmss = tp->advmss;
    const int app_win = min(sysctl_tcp_app_win, 31);

    if (!(sk->sk_userlocks & SOCK_RCVBUF_LOCK))
        tcp_fixup_rcvbuf(sk);
    if (!(sk->sk_userlocks & SOCK_SNDBUF_LOCK))
        tcp_sndbuf_expand(sk);

    tp->rcvq_space.space = (int)tp->rcv_wnd;
    tp->rcvq_space.seq = tp->copied_seq;
    tp->rcvq_space.time = tcp_time_stamp;

    u32 maxwin = (u32)max(tcp_full_space(sk), 0);
    if (tp->window_clamp >= maxwin) {
        tp->window_clamp = maxwin;
        if (app_win > 0 && maxwin > 4 * advmss)
            tp->window_clamp = max(maxwin - (maxwin >> app_win), 4 * advmss);
    }
    // One segment stays reserved for the application's own buffering.
    if (app_win > 0 && tp->window_clamp > 2 * advmss && tp->window_clamp + advmss > maxwin)
        tp->window_clamp = max(2 * advmss, maxwin - advmss);
    tp->rcv_ssthresh = min(tp->rcv_ssthresh, tp->window_clamp);
    tp->snd_cwnd_stamp = tcp_time_stamp;
}

int tcp_send_rcvq(struct sock *sk, struct msghdr *msg, size_t size)
{
    bool fragstolen;

    if (size == 0)
        return 0;
    if (size > (size_t)INT_MAX - MAX_TCP_HEADER)
        return -ENOMEM;
    struct sk_buff *skb = alloc_skb((unsigned int)size + sizeof(struct tcphdr), sk->sk_allocation);
    if (!skb)
        return -ENOMEM;
    if (tcp_try_rmem_schedule(sk, skb, (unsigned int)size + sizeof(struct tcphdr)))
        goto err_free;
    {
        struct tcphdr *th = (struct tcphdr *)skb_put(skb, sizeof(*th));
        skb_reset_transport_header(skb);
        memset(th, 0, sizeof(*th));
    }
    if (memcpy_fromiovec(skb_put(skb, (unsigned int)size), msg->msg_iov, (int)size))
        goto err_free;

    TCP_SKB_CB(skb)->seq = tcp_sk(sk)->rcv_nxt;
    TCP_SKB_CB(skb)->end_seq = TCP_SKB_CB(skb)->seq + (u32)size;
    TCP_SKB_CB(skb)->ack_seq = tcp_sk(sk)->snd_una - 1;
    TCP_SKB_CB(skb)->tcp_flags = 0;
    if (tcp_queue_rcv(sk, skb, sizeof(struct tcphdr), &fragstolen)) {
        WARN_ON_ONCE(fragstolen);
        __kfree_skb(skb);
    }
    return (int)size;

err_free:
    kfree_skb(skb);
    return -ENOMEM;
}

} // extern "C"
