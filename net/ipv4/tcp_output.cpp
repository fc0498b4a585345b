// Turning a queued segment into a packet: the options chosen for SYNs,
// SYN-ACKs and other segments within the 40 bytes, the header with its
// window, urgent pointer and ECN bits, the MD5 signature, and the hand-over
// to the family's transmit function. Also the per-CPU MD5 hashing state.
#define pr_fmt(fmt) "TCP: " fmt
#include <tovra/locallock.h>
#include <tovra/tcp.h>
#include <tovra/inet_ecn.h>
#include <tovra/ipv6.h>
#include <tovra/dst.h>
#include <tovra/route.h>
#include <tovra/scatterlist.h>
#include <tovra/percpu.h>
#include <tovra/mutex.h>
#include <tovra/jiffies.h>
#include <tovra/timekeeping.h>
#include <tovra/netdevice.h>
#include <tovra/bottom_half.h>
#include <tovra/interrupt.h>
#include <tovra/export.h>
#include "../core/skb_internal.h"
#include "tcp_rearm.h"

namespace {


// The Fast Open cookie's aligned size.
unsigned int cookie_space(const struct tcp_fastopen_cookie *foc)
{
    // The option has to fill whole 32-bit words, so the sum is rounded up to a multiple of four:
    // 12 stays 12, while 13 becomes 16.
    return ((unsigned int)(TCPOLEN_EXP_FASTOPEN_BASE + foc->len) + 3) & ~3U;
}

// Leaves quick-ACK mode by the ACKs this segment carries.
void tcp_dec_quickack_mode(struct sock *sk, const unsigned int pkts)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    if (icsk->icsk_ack.quick) {
        // Covering the whole budget ends the mode at zero instead of letting the subtraction wrap.
        // With 3 left, a send of 2 packets leaves 1; a send of 4 gives 0 and puts the ACK timeout
        // back to its minimum.
        if (pkts >= icsk->icsk_ack.quick) {
            icsk->icsk_ack.quick = 0;
            icsk->icsk_ack.ato = TCP_ATO_MIN;
        } else {
            icsk->icsk_ack.quick = (u8)(icsk->icsk_ack.quick - pkts);
        }
    }
}

// Runs from tcp_transmit_skb for segments with the ACK flag. Such a segment already acknowledges
// everything up to rcv_nxt, so a delayed ACK still pending would be redundant. The delayed-ACK
// timer itself is not stopped here, only its pending state is cleared.
void tcp_event_ack_sent(struct sock *sk, unsigned int pkts)
{
    tcp_dec_quickack_mode(sk, pkts);
    inet_csk(sk)->icsk_ack.pending = 0;
    inet_csk(sk)->icsk_ack.blocked = 0;
}



// The ECN codepoint of what the socket sends next, in the IPv4 TOS and,
// for an IPv6 socket, in its traffic class.
void tcp_ecn_codepoint(struct sock *sk, u8 ecn)
{
    struct inet_sock *inet = inet_sk(sk);
    // Only the two ECN bits are replaced; the upper six bits stay as the application set them. A
    // TOS of 0xB8 with ECT(0) becomes 0xBA.
    inet->tos = (u8)((inet->tos & ~INET_ECN_MASK) | ecn);
    if (struct ipv6_pinfo *np = inet6_sk(sk))
        np->tclass = (u8)((np->tclass & ~INET_ECN_MASK) | ecn);
}

// ECN marks of a data segment (not a SYN).
void tcp_ecn_send(struct sock *sk, struct sk_buff *skb, int tcp_header_len)
{
    struct tcp_sock *tp = tcp_sk(sk);
    if (!(tp->ecn_flags & TCP_ECN_OK))
        return;
    // Two conditions make a segment new data: it has payload, and it starts at or after snd_nxt.
    // snd_nxt moves only after a successful transmit, so a first transmission starts exactly there
    // and a retransmission lies before it.
    if (skb->len != (unsigned int)tcp_header_len &&
        !before(TCP_SKB_CB(skb)->seq, tp->snd_nxt)) {
        // New data: ECN capable.
        tcp_ecn_codepoint(sk, INET_ECN_ECT_0);
        // CWR answers the peer's echo once, so the request is dropped as soon as one new data
        // segment carries it. The GSO type tells segmentation that CWR belongs on the first
        // resulting packet only.
        if (tp->ecn_flags & TCP_ECN_QUEUE_CWR) {
            tp->ecn_flags &= (u8)~TCP_ECN_QUEUE_CWR;
            tcp_hdr(skb)->cwr = 1;
            skb_shinfo(skb)->gso_type |= SKB_GSO_TCP_ECN;
        }
    } else {
        // ACKs and retransmissions carry no ECN codepoint.
        tcp_ecn_codepoint(sk, INET_ECN_NOT_ECT);
    }
    // The demand flag is not cleared here, so ECE is repeated on later segments for as long as it
    // stays set. This applies to pure ACKs and retransmissions as well as to new data.
    if (tp->ecn_flags & TCP_ECN_DEMAND_CWR)
        tcp_hdr(skb)->ece = 1;
}

} // namespace

extern "C" {

// After an idle of more than one RTO the window restarts from at most the
// initial one, halved once per further RTO of idleness.
static void tcp_cwnd_restart(struct sock *sk, const struct dst_entry *dst)
{
    struct tcp_sock *tp = tcp_sk(sk);
    // The difference is taken as signed so that it survives a wrap of the clock and can fall below
    // zero in the loop that ends the decay.
    s32 delta = (s32)(tcp_time_stamp - tp->lsndtime);
    u32 restart_cwnd = tcp_init_cwnd(tp, dst);
    u32 cwnd = tp->snd_cwnd;

    tcp_ca_event(sk, CA_EVENT_CWND_RESTART);
    tp->snd_ssthresh = tcp_current_ssthresh(sk);
    restart_cwnd = restart_cwnd < cwnd ? restart_cwnd : cwnd;
    // With a window of 40, a restart window of 10 and an RTO of 200 ticks, an idle time of 350
    // leaves 150 after the first subtraction and halves to 20; the next one gives -50 and stops.
    // An idle time of 500 halves twice, to 10. The result never drops below restart_cwnd, which
    // was itself capped at the old window.
    while ((delta -= (s32)inet_csk(sk)->icsk_rto) > 0 && cwnd > restart_cwnd)
        cwnd >>= 1;
    tp->snd_cwnd = cwnd > restart_cwnd ? cwnd : restart_cwnd;
    // The window is now as good as newly validated, so the usage record that tcp_cwnd_validate
    // keeps starts afresh.
    tp->snd_cwnd_stamp = tcp_time_stamp;
    tp->snd_cwnd_used = 0;
}

// The MSS a SYN announces: advmss, lowered to the route's advertised-MSS
// metric (and stored back).
static u16 tcp_advertise_mss(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);
    const struct dst_entry *dst = __sk_dst_get(sk);
    int mss = tp->advmss;
    if (dst) {
        unsigned int metric = dst_metric_advmss(dst);
        // Only a smaller metric counts. Writing it back to advmss keeps later users of that field,
        // such as the memory-pressure cap in __tcp_select_window, in line with what the peer was
        // told.
        if (metric < (unsigned int)mss) {
            mss = (int)metric;
            tp->advmss = (u16)mss;
        }
    }
    return (u16)mss;
}

// Called after a segment with payload has been built but before packets_out is raised for it, so a
// packets_out of zero still means that nothing was outstanding before this send.
static void tcp_event_data_sent(struct tcp_sock *tp, struct sock *sk)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    const u32 now = tcp_time_stamp;
    const struct dst_entry *dst = __sk_dst_get(sk);

    if (sysctl_tcp_slow_start_after_idle && !tp->packets_out &&
        (s32)(now - tp->lsndtime) > (s32)icsk->icsk_rto)
        tcp_cwnd_restart(sk, dst);
    // Must follow the idle test: both that test and tcp_cwnd_restart measure the idle time from
    // the previous value.
    tp->lsndtime = now;
    // A reply soon after the last segment received: an interactive peer.
    if ((u32)(now - icsk->icsk_ack.lrcvtime) < icsk->icsk_ack.ato &&
        (!dst || !dst_metric(dst, RTAX_QUICKACK)))
        icsk->icsk_ack.pingpong = 1;
}

// Fills opts for a SYN and returns the bytes used, a multiple of four. Options are taken in order
// of priority from the 40 available bytes, and the Fast Open cookie gets what is left. The option
// bits are only ORed in, so the caller must pass opts zeroed.
unsigned int tcp_syn_options(struct sock *sk, struct sk_buff *skb, struct tcp_out_options *opts,
                             struct tcp_md5sig_key **md5)
{
    struct tcp_sock *tp = tcp_sk(sk);
    unsigned int remaining = MAX_TCP_OPTION_SPACE;
    struct tcp_fastopen_request *fastopen = tp->fastopen_req;

    *md5 = tp->af_specific ? tp->af_specific->md5_lookup(sk, sk) : nullptr;
    // A signature takes 20 bytes with padding, half of the option space. That is why timestamps
    // are given up below whenever a key is found.
    if (*md5) {
        opts->options |= OPTION_MD5;
        remaining -= TCPOLEN_MD5SIG_ALIGNED;
    }
    // An MSS always: a peer that sees none assumes 536.
    opts->mss = tcp_advertise_mss(sk);
    remaining -= TCPOLEN_MSS_ALIGNED;

    // Timestamps take 10 bytes padded to 12, so without a key the MSS, timestamps and window scale
    // together use 20 bytes and leave 20 for a cookie.
    if (likely(sysctl_tcp_timestamps && !*md5)) {
        opts->options |= OPTION_TS;
        opts->tsval = TCP_SKB_CB(skb)->when + tp->tsoffset;
        opts->tsecr = tp->rx_opt.ts_recent;
        remaining -= TCPOLEN_TSTAMP_ALIGNED;
    }
    if (likely(sysctl_tcp_window_scaling)) {
        opts->ws = (u8)tp->rx_opt.rcv_wscale;
        opts->options |= OPTION_WSCALE;
        remaining -= TCPOLEN_WSCALE_ALIGNED;
    }
    if (likely(sysctl_tcp_sack)) {
        opts->options |= OPTION_SACK_ADVERTISE;
        // SACK-permitted is two bytes long and fits into the two bytes of padding that accompany
        // the timestamps. It costs a word of its own only when there are no timestamps.
        if (unlikely(!(OPTION_TS & opts->options)))
            remaining -= TCPOLEN_SACKPERM_ALIGNED;
    }
    // A negative length means no cookie option at all. Zero still passes and sends the option
    // empty, which is how a client asks the server for a cookie.
    if (fastopen && fastopen->cookie.len >= 0) {
        unsigned int need = cookie_space(&fastopen->cookie);
        // A cookie that does not fit is left out whole, and syn_fastopen then stays untouched, so
        // the flag is raised only for a SYN that really carries the option.
        if (remaining >= need) {
            opts->options |= OPTION_FAST_OPEN_COOKIE;
            opts->fastopen_cookie = &fastopen->cookie;
            remaining -= need;
            tp->syn_fastopen = 1;
        }
    }
    return MAX_TCP_OPTION_SPACE - remaining;
}

// The counterpart of tcp_syn_options for the passive side: scaling, timestamps and SACK are
// offered only where the request recorded them as agreed. It too ORs into opts, which must arrive
// zeroed, and returns the bytes used.
unsigned int tcp_synack_options(struct sock *sk, struct request_sock *req, unsigned int mss,
                                struct sk_buff *skb, struct tcp_out_options *opts,
                                struct tcp_md5sig_key **md5, struct tcp_fastopen_cookie *foc)
{
    struct inet_request_sock *ireq = inet_rsk(req);
    unsigned int remaining = MAX_TCP_OPTION_SPACE;
    const struct tcp_request_sock_ops *af = tcp_rsk(req)->af_specific;

    *md5 = af && af->md5_lookup ? af->md5_lookup(sk, req) : nullptr;
    if (*md5) {
        opts->options |= OPTION_MD5;
        remaining -= TCPOLEN_MD5SIG_ALIGNED;
        // MD5 with timestamps would leave no room for SACK blocks later.
        ireq->tstamp_ok &= !ireq->sack_ok;
    }
    opts->mss = (u16)mss;
    remaining -= TCPOLEN_MSS_ALIGNED;

    if (likely(ireq->wscale_ok)) {
        opts->ws = (u8)ireq->rcv_wscale;
        opts->options |= OPTION_WSCALE;
        remaining -= TCPOLEN_WSCALE_ALIGNED;
    }
    // Has to come after the MD5 branch, which may have cleared tstamp_ok. That change is stored in
    // the request, so it outlasts this one segment.
    if (likely(ireq->tstamp_ok)) {
        opts->options |= OPTION_TS;
        opts->tsval = TCP_SKB_CB(skb)->when;
        opts->tsecr = req->ts_recent;
        remaining -= TCPOLEN_TSTAMP_ALIGNED;
    }
    if (likely(ireq->sack_ok)) {
        opts->options |= OPTION_SACK_ADVERTISE;
        if (unlikely(!ireq->tstamp_ok))
            remaining -= TCPOLEN_SACKPERM_ALIGNED;
    }
    // foc may be null, which means the same as a negative length: no cookie option.
    if (foc && foc->len >= 0) {
        unsigned int need = cookie_space(foc);
        if (remaining >= need) {
            opts->options |= OPTION_FAST_OPEN_COOKIE;
            opts->fastopen_cookie = foc;
            remaining -= need;
        }
    }
    return MAX_TCP_OPTION_SPACE - remaining;
}

// Used in two ways: tcp_transmit_skb passes the segment to be sent, while tcp_current_mss passes a
// null skb just to learn the size. It clears the option bits itself, but num_sack_blocks is
// written only when there are blocks to report, so a caller that goes on to write the options must
// zero opts first.
unsigned int tcp_established_options(struct sock *sk, struct sk_buff *skb,
                                     struct tcp_out_options *opts, struct tcp_md5sig_key **md5)
{
    struct tcp_sock *tp = tcp_sk(sk);
    unsigned int size = 0;

    opts->options = 0;
    *md5 = tp->af_specific ? tp->af_specific->md5_lookup(sk, sk) : nullptr;
    if (unlikely(*md5)) {
        opts->options |= OPTION_MD5;
        size += TCPOLEN_MD5SIG_ALIGNED;
    }
    if (likely(tp->rx_opt.tstamp_ok)) {
        opts->options |= OPTION_TS;
        opts->tsval = skb ? TCP_SKB_CB(skb)->when + tp->tsoffset : 0;
        opts->tsecr = tp->rx_opt.ts_recent;
        size += TCPOLEN_TSTAMP_ALIGNED;
    }
    // A duplicate-SACK report takes a block of its own in addition to the ordinary ones.
    unsigned int eff_sacks = (unsigned int)tp->rx_opt.num_sacks + tp->rx_opt.dsack;
    if (unlikely(eff_sacks)) {
        unsigned int remaining = MAX_TCP_OPTION_SPACE - size;
        // With timestamps, 28 bytes remain; less 4 for the SACK header that makes 24, or three
        // blocks of 8, filling the 40 bytes exactly. With a signature alone, 20 remain and two
        // blocks fit. With both, 8 remain and the division gives none.
        unsigned int room = remaining >= TCPOLEN_SACK_BASE_ALIGNED
                                ? (remaining - TCPOLEN_SACK_BASE_ALIGNED) / TCPOLEN_SACK_PERBLOCK
                                : 0;
        unsigned int n = eff_sacks < room ? eff_sacks : room;
        if (n > TCP_NUM_SACKS)
            n = TCP_NUM_SACKS;
        opts->num_sack_blocks = (u8)n;
        // With no room for even one block, the SACK header is not charged either.
        if (n)
            size += TCPOLEN_SACK_BASE_ALIGNED + n * TCPOLEN_SACK_PERBLOCK;
    }
    return size;
}

// Builds and sends one segment, returning 0 or a negative error, or a positive code from the lower
// layer. With clone_it set the caller's buffer stays untouched in the write queue for
// retransmission and a clone goes down; without it the buffer itself is handed over. Advancing
// snd_nxt and packets_out is the caller's job.
int tcp_transmit_skb(struct sock *sk, struct sk_buff *skb, int clone_it, gfp_t gfp_mask)
{
    const struct inet_connection_sock *icsk = inet_csk(sk);
    struct inet_sock *inet = inet_sk(sk);
    struct tcp_sock *tp = tcp_sk(sk);
    struct tcp_out_options opts;
    struct tcp_md5sig_key *md5;

    BUG_ON(!skb || !tcp_skb_pcount(skb));
    if (clone_it) {
        if (icsk->icsk_ca_ops->flags & TCP_CONG_RTT_STAMP)
            skb->tstamp = ktime_get_real();
        if (unlikely(skb_fclone_busy(skb)))
            NET_INC_STATS(sock_net(sk), NET_MIB_TCPSPURIOUS_RTX_HOSTQUEUES);
        // The header is about to be written into the headroom, which a clone shares. If an earlier
        // clone still exists, perhaps waiting in a device queue, its header would be overwritten,
        // so the header part is copied instead.
        skb = unlikely(skb_cloned(skb)) ? __pskb_copy(skb, MAX_TCP_HEADER, gfp_mask)
                                        : skb_clone(skb, gfp_mask);
        if (unlikely(!skb))
            return -ENOBUFS;
    }

    struct tcp_skb_cb *tcb = TCP_SKB_CB(skb);
    // tcp_syn_options only ORs bits in, and the SACK count may be left unset, so both rely on
    // this.
    __builtin_memset(&opts, 0, sizeof(opts));     // a few stores, no call
    unsigned int tcp_options_size = (tcb->tcp_flags & TCPHDR_SYN)
                                        ? tcp_syn_options(sk, skb, &opts, &md5)
                                        : tcp_established_options(sk, skb, &opts, &md5);
    unsigned int tcp_header_size = tcp_options_size + sizeof(struct tcphdr);

    // Nothing is counted for this segment yet, so zero means that the sender was idle until now.
    if (tcp_packets_in_flight(tp) == 0)
        tcp_ca_event(sk, CA_EVENT_TX_START);
    // Another transmit queue only when nothing of ours is below.
    skb->ooo_okay = sk_wmem_alloc_get(sk) == 0;

    skb_push(skb, tcp_header_size);
    skb_reset_transport_header(skb);
    // The buffer is charged to the socket by its full true size until tcp_wfree runs. The sum in
    // sk_wmem_alloc is what the small-queue limit in tcp_write_xmit compares, so this must follow
    // the ooo_okay test, which asks about earlier packets only.
    skb_orphan(skb);
    skb->sk = sk;
    skb->destructor = tcp_wfree;
    atomic_add((int)skb->truesize, &sk->sk_wmem_alloc);

    // Data offset and flags are stored together as the 16-bit word at byte 12. A header of 32
    // bytes is 8 words, giving 0x8000, and with ACK (0x10) the word is 0x8010.
    struct tcphdr *th = tcp_hdr(skb);
    th->source = inet->inet_sport;
    th->dest = inet->inet_dport;
    th->seq = htonl(tcb->seq);
    th->ack_seq = htonl(tp->rcv_nxt);
    *(((__be16 *)th) + 6) = htons((u16)(((tcp_header_size >> 2) << 12) | tcb->tcp_flags));
    if (unlikely(tcb->tcp_flags & TCPHDR_SYN)) {
        // SYN and SYN-ACK windows are never scaled.
        th->window = htons((u16)(tp->rcv_wnd < 65535U ? tp->rcv_wnd : 65535U));
    } else {
        // This call has side effects: it records the offered window in rcv_wnd and rcv_wup, so it
        // may run only when the value really goes into a segment.
        th->window = htons(tcp_select_window(sk));
    }
    th->check = 0;
    th->urg_ptr = 0;

    // The urgent pointer, while in urgent mode, for segments before it.
    if (unlikely(tp->snd_up != tp->snd_una && before(tcb->seq, tp->snd_up))) {
        // The distance fits 16 bits: with seq 1000 and snd_up 1500 the pointer is 500.
        if (before(tp->snd_up, tcb->seq + 0x10000)) {
            th->urg_ptr = htons((u16)(tp->snd_up - tcb->seq));
            th->urg = 1;
        } else if (after(tcb->seq + 0xFFFF, tp->snd_nxt)) {
            th->urg_ptr = htons(0xFFFF);
            th->urg = 1;
        }
    }

    // Goes before the signature, because opts.hash_location, where the digest is stored, is known
    // only once the options are laid out.
    tcp_options_write((__be32 *)(th + 1), tp, &opts);
    if (likely(!(tcb->tcp_flags & TCPHDR_SYN)))
        tcp_ecn_send(sk, skb, (int)tcp_header_size);

    if (md5) {
        // Signatures cannot be offloaded.
        sk_nocaps_add(sk, NETIF_F_GSO_MASK);
        tp->af_specific->calc_md5_hash((char *)opts.hash_location, md5, sk, nullptr, skb);
    }

    // The checksum covers the header and its options, so it comes after the ECN flags, urgent
    // pointer and signature are final.
    icsk->icsk_af_ops->send_check(sk, skb);

    if (likely(tcb->tcp_flags & TCPHDR_ACK))
        tcp_event_ack_sent(sk, (unsigned int)tcp_skb_pcount(skb));
    if (skb->len != tcp_header_size)
        tcp_event_data_sent(tp, sk);
    // Counts new data and segments that occupy no sequence space, such as pure ACKs. A
    // retransmission ends at or before snd_nxt and is left out.
    if (after(tcb->end_seq, tp->snd_nxt) || tcb->seq == tcb->end_seq)
        TCP_ADD_STATS(sock_net(sk), TCP_MIB_OUTSEGS, tcp_skb_pcount(skb));

    // The lower layer owns skb from here on. Neither skb nor tcb may be touched after this call.
    int err = icsk->icsk_af_ops->queue_xmit(sk, skb, &inet->cork.fl);
    if (likely(err <= 0))
        return err;
    // Our own queue is congested: react as to a congestion signal.
    tcp_enter_cwr(sk, 1);
    // NET_XMIT_CN means congestion rather than a certain loss of this packet, so it is reported as
    // sent; other positive codes reach the caller and stop its loop.
    return err == NET_XMIT_CN ? 0 : err;
}

// ---- Output engine --------------------------------------------------------------------------


constexpr u32 MAX_SCALED_WINDOW = 65535U << TCP_MAX_WSCALE;
// Applied before the options are deducted in tcp_mtu_to_mss, so the final result can be lower:
// with 12 bytes of timestamps the least is 36.
constexpr int MSS_FLOOR = 48;           // payload bytes before options
constexpr int RTAX_FEATURE_ALLFRAG = 1 << 3;    // fragment headers on every packet
constexpr unsigned int DEFER_SEGS_NO_DIVISOR = 3;

// Interrupts off for a scope, as the per-CPU service lists need.
class irq_off {
public:
    // The earlier state is saved rather than assumed, so a scope entered with interrupts already
    // off leaves them off.
    irq_off() { local_irq_save(flags_); }
    ~irq_off() { local_irq_restore(flags_); }
    irq_off(const irq_off &) = delete;
    irq_off &operator=(const irq_off &) = delete;

private:
    unsigned long flags_;
};

// Shared data becomes ours alone: 0 or -ENOMEM.
static int make_private(struct sk_buff *skb, gfp_t gfp)
{
    // Expanding by zero bytes on both sides adds no room; its purpose is the reallocation, which
    // gives this buffer a private head to modify.
    if (skb_cloned(skb) && pskb_expand_head(skb, 0, 0, gfp))
        return -ENOMEM;
    return 0;
}

static bool route_allfrag(struct sock *sk)
{
    const struct dst_entry *dst = __sk_dst_get(sk);
    return dst && (dst_metric(dst, RTAX_FEATURES) & RTAX_FEATURE_ALLFRAG);
}

// The last small segment is still unacknowledged.
static bool tcp_minshall_check(const struct tcp_sock *tp)
{
    // snd_sml holds the end of the last short segment. The second test rejects a stale value that,
    // after sequence wrap, would seem to lie beyond anything sent.
    return after(tp->snd_sml, tp->snd_una) && !after(tp->snd_sml, tp->snd_nxt);
}

// Whether a short segment is held back: corked, or Nagle with data in
// flight and the last small segment unacknowledged.
static bool tcp_nagle_check(bool partial, const struct tcp_sock *tp, int nonagle)
{
    // The three inputs combine as follows: a full segment is never held; a corked socket holds any
    // partial one; with nonagle at zero a partial one waits only while an earlier short segment is
    // unacknowledged. One short segment may therefore be in flight at a time.
    return partial && ((nonagle & TCP_NAGLE_CORK) ||
                       (!nonagle && tp->packets_out && tcp_minshall_check(tp)));
}

// True when the segment may go as far as Nagle is concerned. The push flag overrides a cork too,
// because it is tested before tcp_nagle_check is asked.
static bool tcp_nagle_test(const struct tcp_sock *tp, const struct sk_buff *skb,
                           unsigned int cur_mss, int nonagle)
{
    if (nonagle & TCP_NAGLE_PUSH)
        return true;
    // Urgent data and a FIN do not wait: holding them back could not gather more useful data.
    if (tp->snd_una != tp->snd_up || (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN))
        return true;
    return !tcp_nagle_check(skb->len < cur_mss, tp, nonagle);
}

// Segments the congestion window lets go now.
static unsigned int tcp_cwnd_test(const struct tcp_sock *tp, const struct sk_buff *skb)
{
    // A lone FIN may exceed the window so that closing is not delayed. This relies on the segment
    // count being set already; an uncounted buffer has 0 and fails the test.
    if ((TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN) && tcp_skb_pcount(skb) == 1)
        return 1;
    u32 in_flight = tcp_packets_in_flight(tp);
    // Guards the unsigned subtraction, since in-flight packets can exceed a window that has just
    // been reduced.
    return in_flight < tp->snd_cwnd ? tp->snd_cwnd - in_flight : 0;
}

static bool tcp_snd_wnd_test(const struct tcp_sock *tp, const struct sk_buff *skb,
                             unsigned int cur_mss)
{
    u32 end_seq = TCP_SKB_CB(skb)->end_seq;
    // Only the first MSS has to fit, as the caller can split the rest off. For seq 5000, 4000
    // bytes and an MSS of 1000, the edge tested is 6000.
    if (skb->len > cur_mss)
        end_seq = TCP_SKB_CB(skb)->seq + cur_mss;
    return !after(end_seq, tp->snd_una + tp->snd_wnd);
}

// The length to send of an offload segment: whole MSS multiples the peer's
// window and the quota allow, the partial remainder only if Nagle lets it.
static unsigned int tcp_mss_split_point(const struct sock *sk, const struct sk_buff *skb,
                                        unsigned int mss_now, unsigned int max_segs, int nonagle)
{
    const struct tcp_sock *tp = tcp_sk(sk);
    // The unsigned difference is valid because the caller has already passed tcp_snd_wnd_test, so
    // the window's edge lies past seq.
    u32 window = tp->snd_una + tp->snd_wnd - TCP_SKB_CB(skb)->seq;
    u32 max_len = mss_now * max_segs;
    // The result may be larger than the segment itself; the caller splits only if skb->len exceeds
    // it.
    if (likely(max_len <= window && skb != tcp_write_queue_tail(sk)))
        return max_len;
    u32 needed = skb->len < window ? skb->len : window;
    if (max_len <= needed)
        return max_len;
    // Take an MSS of 1000, a quota of 5 segments and a queue tail of 3500 bytes in a wide window.
    // needed is 3500 and partial 500, so 3000 is returned if Nagle holds the remainder and 3500
    // otherwise.
    u32 partial = needed % mss_now;
    if (partial && tcp_nagle_check(true, tp, nonagle))
        return needed - partial;
    return needed;
}

// Whether to wait (at most a tick or two) for a fuller offload segment.
static bool tcp_tso_should_defer(struct sock *sk, struct sk_buff *skb)
{
    struct tcp_sock *tp = tcp_sk(sk);
    const struct inet_connection_sock *icsk = inet_csk(sk);

    // Nothing will be appended after a FIN, so waiting could not make the segment fuller.
    if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN)
        goto send_now;
    // While losses or congestion are being handled, steady sending matters more than large
    // segments.
    if (icsk->icsk_ca_state != TCP_CA_Open)
        goto send_now;
    // Deferred since more than a tick: go.
    if (tp->tso_deferred &&
        (((u32)jiffies << 1) >> 1) - (tp->tso_deferred >> 1) > 1)
        goto send_now;
    {
        u32 in_flight = tcp_packets_in_flight(tp);
        u32 send_win = tp->snd_una + tp->snd_wnd - TCP_SKB_CB(skb)->seq;
        // Relies on the caller's quota test: the window is larger than in_flight here, so the
        // difference cannot wrap.
        u32 cong_win = (tp->snd_cwnd - in_flight) * tp->mss_cache;
        u32 limit = send_win < cong_win ? send_win : cong_win;
        u32 goal = tp->xmit_size_goal_segs * tp->mss_cache;
        if (sk->sk_gso_max_size < goal)
            goal = sk->sk_gso_max_size;
        // Enough may be sent for a segment of the full goal size, so waiting would gain nothing.
        if (limit >= goal)
            goto send_now;
        // The middle of the queue: everything of this segment can go.
        if (skb != tcp_write_queue_tail(sk) && limit >= skb->len)
            goto send_now;
        int win_divisor = READ_ONCE(sysctl_tcp_tso_win_divisor);
        if (win_divisor) {
            // A share of the usable window is enough to go. With a window of 30 segments of 1000
            // bytes, a peer window no smaller and a divisor of 3, sending starts once 10000 bytes
            // are allowed.
            u32 chunk = tp->snd_cwnd * tp->mss_cache;
            if (tp->snd_wnd < chunk)
                chunk = tp->snd_wnd;
            chunk /= (u32)win_divisor;
            if (limit >= chunk)
                goto send_now;
        } else if (limit > DEFER_SEGS_NO_DIVISOR * tp->mss_cache) {
            goto send_now;
        }
    }
    // The start time is stored shifted left with bit 0 set, so that it is never zero, which means
    // not deferring. Set at tick 1000 it is 2001; at 1001 the difference is 1 and waiting goes on,
    // at 1002 it is 2 and the segment goes. An existing stamp is kept, otherwise repeated calls
    // could defer forever.
    if (!tp->tso_deferred)
        tp->tso_deferred = 1 | ((u32)jiffies << 1);
    return true;

send_now:
    tp->tso_deferred = 0;
    return false;
}

// buff becomes the part of skb from len on: its sequence space, PSH and
// FIN, and `moved` bytes of skb's true size; the socket pays for buff.
static void tcp_split_cb(struct sock *sk, struct sk_buff *skb, struct sk_buff *buff, u32 len,
                         unsigned int moved)
{
    // Charged before `moved` is added: those bytes were charged with skb and only change buffers,
    // so charging the enlarged true size would count them twice.
    sk->sk_wmem_queued += (int)buff->truesize;
    sk_mem_charge(sk, (int)buff->truesize);
    buff->truesize += moved;
    skb->truesize -= moved;

    // The order matters, as the old end must be copied before it is overwritten. Splitting 1000 to
    // 5000 at 2000 gives 1000 to 3000 and 3000 to 5000; a FIN's sequence number stays with the
    // second part.
    TCP_SKB_CB(buff)->seq = TCP_SKB_CB(skb)->seq + len;
    TCP_SKB_CB(buff)->end_seq = TCP_SKB_CB(skb)->end_seq;
    TCP_SKB_CB(skb)->end_seq = TCP_SKB_CB(buff)->seq;

    u8 flags = TCP_SKB_CB(skb)->tcp_flags;
    TCP_SKB_CB(skb)->tcp_flags = (u8)(flags & ~(TCPHDR_FIN | TCPHDR_PSH));
    TCP_SKB_CB(buff)->tcp_flags = flags;
}

// Splits an unsent purely paged segment without copying: the pages past
// len move to a new buffer linked after it.
static int tso_fragment(struct sock *sk, struct sk_buff *skb, unsigned int len,
                        unsigned int mss_now, gfp_t gfp)
{
    // Linear data needs the copying split.
    if (skb->len != skb->data_len)
        return tcp_fragment(sk, skb, len, mss_now);

    struct sk_buff *buff = sk_stream_alloc_skb(sk, 0, gfp);
    if (unlikely(!buff))
        return -ENOMEM;
    // All data is in pages here, so the whole remainder changes buffers and nothing is copied.
    tcp_split_cb(sk, skb, buff, len, skb->len - len);
    TCP_SKB_CB(buff)->sacked = 0;

    buff->ip_summed = skb->ip_summed = CHECKSUM_PARTIAL;
    skb_split(skb, buff, len);

    // Both parts need a new count. Unlike tcp_fragment, no socket counters are corrected, because
    // an unsent segment is not yet in packets_out.
    tcp_set_skb_tso_segs(sk, skb, mss_now);
    tcp_set_skb_tso_segs(sk, buff, mss_now);

    skb_header_release(buff);
    tcp_insert_write_queue_after(skb, buff, sk);
    return 0;
}

// After a send: remember how much of the window was used, or shrink a
// window the application left unused.
static void tcp_cwnd_validate(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);
    // The window was filled, so it is validated and the measuring period restarts.
    if (tp->packets_out >= tp->snd_cwnd) {
        tp->snd_cwnd_used = 0;
        tp->snd_cwnd_stamp = tcp_time_stamp;
    } else {
        // Keeps the highest use seen during the period. Once the window has gone unfilled for a
        // whole RTO, it is adjusted to that use.
        if (tp->packets_out > tp->snd_cwnd_used)
            tp->snd_cwnd_used = tp->packets_out;
        if (sysctl_tcp_slow_start_after_idle &&
            (s32)(tcp_time_stamp - tp->snd_cwnd_stamp) >= (s32)inet_csk(sk)->icsk_rto)
            tcp_cwnd_application_limited(sk);
    }
}

// One segment of twice the MSS built from the queue's head to learn
// whether a larger path MTU works: 1 sent, 0 wait, -1 not now.
static int tcp_mtu_probe(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);
    struct inet_connection_sock *icsk = inet_csk(sk);

    // A probe needs calm conditions: none outstanding, no recovery, a fair-sized window, and no
    // SACK blocks, which would lengthen this segment's header.
    if (!icsk->icsk_mtup.enabled || icsk->icsk_mtup.probe_size ||
        icsk->icsk_ca_state != TCP_CA_Open || tp->snd_cwnd < 11 ||
        tp->rx_opt.num_sacks || tp->rx_opt.dsack)
        return -1;

    unsigned int mss_now = tcp_current_mss(sk);
    int probe_size = 2 * (int)tp->mss_cache;
    // The data behind the probe must be enough to produce the duplicate ACKs that reveal its loss
    // without a timeout. With an MSS of 1400 and a reordering of 3, the probe is 2800 and 8400
    // bytes are needed.
    int size_needed = probe_size + ((int)tp->reordering + 1) * (int)tp->mss_cache;
    if (probe_size > tcp_mtu_to_mss(sk, icsk->icsk_mtup.search_high))
        return -1;
    if ((s32)(tp->write_seq - tp->snd_nxt) < size_needed)
        return -1;
    if (tp->snd_wnd < (u32)size_needed)
        return -1;
    // The window as a whole is large enough, so it is data in flight that fills it. ACKs will come
    // and restart the output, which makes waiting possible.
    if (after(tp->snd_nxt + (u32)size_needed, tp->snd_una + tp->snd_wnd))
        return 0;
    // The probe takes the place of two segments. With nothing in flight no ACK would end the wait,
    // so normal sending goes on instead.
    if (tcp_packets_in_flight(tp) + 2 > tp->snd_cwnd)
        return tcp_packets_in_flight(tp) ? 0 : -1;

    struct sk_buff *nskb = sk_stream_alloc_skb(sk, probe_size, GFP_ATOMIC);
    if (!nskb)
        return -1;
    sk->sk_wmem_queued += (int)nskb->truesize;
    sk_mem_charge(sk, (int)nskb->truesize);

    struct sk_buff *skb = tcp_send_head(sk);
    TCP_SKB_CB(nskb)->seq = TCP_SKB_CB(skb)->seq;
    TCP_SKB_CB(nskb)->end_seq = TCP_SKB_CB(skb)->seq + (u32)probe_size;
    TCP_SKB_CB(nskb)->tcp_flags = TCPHDR_ACK;
    TCP_SKB_CB(nskb)->sacked = 0;
    nskb->csum = 0;
    nskb->ip_summed = skb->ip_summed;
    // From here on the probe is in the queue ahead of the data it duplicates. The loop below must
    // therefore remove exactly the bytes it copies, or sequence ranges would overlap.
    tcp_insert_write_queue_before(nskb, skb, sk);

    int len = 0;
    struct sk_buff *next;
    tcp_for_write_queue_from_safe(skb, next, sk) {
        if (skb == nskb)
            continue;
        // Take the whole segment or only what the probe still lacks: with 2800 wanted and 2000
        // copied, a segment of 1400 gives 800 and keeps 600.
        int copy = (int)skb->len < probe_size - len ? (int)skb->len : probe_size - len;
        if (nskb->ip_summed)
            skb_copy_bits(skb, 0, skb_put(nskb, (unsigned int)copy), copy);
        else
            nskb->csum = skb_copy_and_csum_bits(skb, 0, skb_put(nskb, (unsigned int)copy),
                                                copy, nskb->csum);
        if ((int)skb->len <= copy) {
            // Taken whole: its flags join the probe, which also takes over
            // the SACK mark a tail segment may carry.
            TCP_SKB_CB(nskb)->tcp_flags |= TCP_SKB_CB(skb)->tcp_flags;
            if (tp->highest_sack == skb)
                tp->highest_sack = nskb;
            tcp_unlink_write_queue(skb, sk);
            sk_wmem_free_skb(sk, skb);
        } else {
            // The rest of the segment stays behind and keeps its FIN and PSH, which belong to its
            // last byte.
            TCP_SKB_CB(nskb)->tcp_flags |=
                (u8)(TCP_SKB_CB(skb)->tcp_flags & ~(TCPHDR_FIN | TCPHDR_PSH));
            if (!skb_shinfo(skb)->nr_frags) {
                skb_pull(skb, (unsigned int)copy);
                // The stored checksum still covered the bytes pulled off, so it is computed again
                // over what remains.
                if (skb->ip_summed != CHECKSUM_PARTIAL)
                    skb->csum = csum_partial(skb->data, (int)skb->len, 0);
            } else {
                __pskb_trim_head(skb, copy);
                tcp_set_skb_tso_segs(sk, skb, mss_now);
            }
            TCP_SKB_CB(skb)->seq += (u32)copy;
        }
        len += copy;
        if (len >= probe_size)
            break;
    }
    // The probe counts as one segment of its own size.
    tcp_init_tso_segs(sk, nskb, nskb->len);

    TCP_SKB_CB(nskb)->when = tcp_time_stamp;
    // If sending fails the probe remains queued as ordinary data. No probe is recorded, so the
    // caller goes on with its normal loop, which splits oversized segments.
    if (!tcp_transmit_skb(sk, nskb, 1, GFP_ATOMIC)) {
        // Twice the MSS in one segment: one less in the window.
        tp->snd_cwnd--;
        tcp_event_new_data_sent(sk, nskb);
        // A nonzero probe_size marks the probe as outstanding and blocks another one. The sequence
        // range identifies it when its ACK or loss is seen.
        icsk->icsk_mtup.probe_size = tcp_mss_to_mtu(sk, (int)nskb->len);
        tp->mtu_probe.probe_seq_start = TCP_SKB_CB(nskb)->seq;
        tp->mtu_probe.probe_seq_end = TCP_SKB_CB(nskb)->end_seq;
        return 1;
    }
    return -1;
}


void tcp_set_skb_tso_segs(const struct sock *sk, struct sk_buff *skb, unsigned int mss_now)
{
    // Counts are written only on buffers nobody else reads.
    WARN_ON_ONCE(skb_cloned(skb));
    // Without checksum offload the segment cannot be divided further down, so it counts as one
    // packet whatever its length. tcp_write_xmit then cuts it to one MSS.
    if (skb->len <= mss_now || skb->ip_summed == CHECKSUM_NONE) {
        tcp_skb_pcount_set(skb, 1);
        skb_shinfo(skb)->gso_size = 0;
        skb_shinfo(skb)->gso_type = 0;
    } else {
        // The last piece may be short: 3000 bytes with an MSS of 1460 count as 3.
        tcp_skb_pcount_set(skb, (int)DIV_ROUND_UP(skb->len, mss_now));
        skb_shinfo(skb)->gso_size = (unsigned short)mss_now;
        skb_shinfo(skb)->gso_type = (unsigned short)sk->sk_gso_type;
    }
}

int tcp_init_tso_segs(const struct sock *sk, struct sk_buff *skb, unsigned int mss_now)
{
    int tso_segs = tcp_skb_pcount(skb);
    // A count is kept unless it is missing or a multi-segment buffer was counted with another MSS.
    // A count of 1 is not recomputed, even if the MSS has since become smaller.
    if (!tso_segs || (tso_segs > 1 && (unsigned int)tcp_skb_mss(skb) != mss_now)) {
        tcp_set_skb_tso_segs(sk, skb, mss_now);
        tso_segs = tcp_skb_pcount(skb);
    }
    return tso_segs;
}

// Takes decr packets of this buffer out of the counters its marks put it in. decr is negative when
// a split yields more packets than before; the unsigned subtraction then adds, so -1 raises
// packets_out by one.
void tcp_adjust_pcount(struct sock *sk, const struct sk_buff *skb, int decr)
{
    struct tcp_sock *tp = tcp_sk(sk);
    u8 sacked = TCP_SKB_CB(skb)->sacked;

    tp->packets_out -= (u32)decr;
    if (sacked & TCPCB_SACKED_ACKED)
        tp->sacked_out -= (u32)decr;
    if (sacked & TCPCB_SACKED_RETRANS)
        tp->retrans_out -= (u32)decr;
    if (sacked & TCPCB_LOST)
        tp->lost_out -= (u32)decr;

    // Reno counts duplicate ACKs in sacked_out.
    if (tcp_is_reno(tp) && decr > 0)
        tp->sacked_out -= tp->sacked_out < (u32)decr ? tp->sacked_out : (u32)decr;

    // fackets_out covers only the range up to the highest SACKed segment, so a buffer beyond it is
    // not part of that count.
    if (tp->sacked_out && tcp_is_fack(tp) &&
        before(TCP_SKB_CB(skb)->seq,
               tp->highest_sack ? TCP_SKB_CB(tp->highest_sack)->seq : tp->snd_nxt))
        tp->fackets_out -= (u32)decr;

    if (tp->lost_skb_hint &&
        before(TCP_SKB_CB(skb)->seq, TCP_SKB_CB(tp->lost_skb_hint)->seq) &&
        (tcp_is_fack(tp) || (sacked & TCPCB_SACKED_ACKED)))
        tp->lost_cnt_hint -= decr;

    // SACKed and lost packets are subsets of those outstanding. A violation here means that a mark
    // and its counter have diverged.
    WARN_ON(tcp_left_out(tp) > tp->packets_out);
}

// Splits a segment, sent or unsent, at len and links the rest after it. The SACK and loss marks go
// to both halves, and the socket counters are corrected if it was already sent. Returns 0, -EINVAL
// for a len past the end, or -ENOMEM; failures occur before any sequence number or charge is
// changed.
int tcp_fragment(struct sock *sk, struct sk_buff *skb, u32 len, unsigned int mss_now)
{
    struct tcp_sock *tp = tcp_sk(sk);

    if (WARN_ON(len > skb->len))
        return -EINVAL;
    // Linear bytes past len, which have to be copied; page data only changes owner. With 1000
    // linear bytes of 3000 and a len of 400, 600 are copied and 2000 moved.
    int nsize = (int)skb_headlen(skb) - (int)len;
    if (nsize < 0)
        nsize = 0;
    if (make_private(skb, GFP_ATOMIC))
        return -ENOMEM;

    struct sk_buff *buff = sk_stream_alloc_skb(sk, nsize, GFP_ATOMIC);
    if (!buff)
        return -ENOMEM;
    tcp_split_cb(sk, skb, buff, len, skb->len - len - (unsigned int)nsize);
    TCP_SKB_CB(buff)->sacked = TCP_SKB_CB(skb)->sacked;

    if (!skb_shinfo(skb)->nr_frags && skb->ip_summed != CHECKSUM_PARTIAL) {
        buff->csum = skb_copy_and_csum_bits(skb, (int)len, skb_put(buff, (unsigned int)nsize),
                                            nsize, 0);
        skb_trim(skb, len);
        // Both checksums come from one pass: the copied part is summed while copying and then
        // subtracted from the old total. The offset is needed because an odd one swaps the byte
        // positions.
        skb->csum = csum_block_sub(skb->csum, buff->csum, (int)len);
    } else {
        skb->ip_summed = CHECKSUM_PARTIAL;
        skb_split(skb, buff, len);
    }
    buff->ip_summed = skb->ip_summed;
    TCP_SKB_CB(buff)->when = TCP_SKB_CB(skb)->when;
    buff->tstamp = skb->tstamp;

    // Has to be read before the counts are rewritten. With an MSS of 1000, 2500 bytes count as 3;
    // split at 300 they become 1 and 3, so diff is -1 and the counters grow by one.
    int old_factor = tcp_skb_pcount(skb);
    tcp_set_skb_tso_segs(sk, skb, mss_now);
    tcp_set_skb_tso_segs(sk, buff, mss_now);

    // The second part already sent: the counts follow the new split.
    if (!before(tp->snd_nxt, TCP_SKB_CB(buff)->end_seq)) {
        int diff = old_factor - tcp_skb_pcount(skb) - tcp_skb_pcount(buff);
        if (diff)
            tcp_adjust_pcount(sk, skb, diff);
    }

    skb_header_release(buff);
    tcp_insert_write_queue_after(skb, buff, sk);
    return 0;
}

// Drops len bytes from the front, first from the linear part, then from the page fragments. The
// buffer must not share its fragment list, since that list is edited in place; sequence numbers
// and charges are left to the caller.
void __pskb_trim_head(struct sk_buff *skb, int len)
{
    int eat = len < (int)skb_headlen(skb) ? len : (int)skb_headlen(skb);
    if (eat) {
        __skb_pull(skb, (unsigned int)eat);
        len -= eat;
        if (!len)
            return;
    }
    eat = len;
    int k = 0;
    struct skb_shared_info *shinfo = skb_shinfo(skb);
    // Compacts the list while walking it, with k as the next slot to keep. To drop 500 bytes from
    // fragments of 300 and 400, the first is released, and the second moves to slot 0 with its
    // offset raised by 200 and 200 bytes left.
    for (int i = 0; i < shinfo->nr_frags; i++) {
        int size = (int)skb_frag_size(&shinfo->frags[i]);
        if (size <= eat) {
            skb_frag_unref(skb, i);
            eat -= size;
        } else {
            shinfo->frags[k] = shinfo->frags[i];
            if (eat) {
                shinfo->frags[k].page_offset += (u32)eat;
                skb_frag_size_sub(&shinfo->frags[k], eat);
                eat = 0;
            }
            k++;
        }
    }
    shinfo->nr_frags = (unsigned char)k;
    skb_reset_tail_pointer(skb);
    // len now holds only the bytes taken from fragments. The linear part is empty at this point,
    // so the total length equals data_len.
    skb->data_len -= (unsigned int)len;
    skb->len = skb->data_len;
}

int tcp_trim_head(struct sock *sk, struct sk_buff *skb, u32 len)
{
    if (make_private(skb, GFP_ATOMIC))
        return -ENOMEM;
    __pskb_trim_head(skb, (int)len);
    // Keeps seq matching the first byte left; end_seq is unaffected.
    TCP_SKB_CB(skb)->seq += len;
    // Any stored checksum included the removed bytes, so its completion is left to the output path
    // instead of summing again.
    skb->ip_summed = CHECKSUM_PARTIAL;
    skb->truesize -= len;
    sk->sk_wmem_queued -= (int)len;
    sk_mem_uncharge(sk, (int)len);
    // Tells the socket code that queue space was released, so that waiting writers can be woken.
    sock_set_flag(sk, SOCK_QUEUE_SHRUNK);
    // A multi-segment buffer may now need fewer packets. It is recounted with the MSS it was
    // divided by, not the current one.
    if (tcp_skb_pcount(skb) > 1)
        tcp_set_skb_tso_segs(sk, skb, (unsigned int)tcp_skb_mss(skb));
    return 0;
}

// For a path MTU of 1500 over IPv4, 20 bytes of IP and 20 of TCP header leave 1460, and 12 bytes
// of timestamps bring it to 1448. The peer's clamp and the floor are applied before those options
// are taken off.
int tcp_mtu_to_mss(struct sock *sk, int pmtu)
{
    const struct tcp_sock *tp = tcp_sk(sk);
    const struct inet_connection_sock *icsk = inet_csk(sk);
    int mss_now = pmtu - icsk->icsk_af_ops->net_header_len - (int)sizeof(struct tcphdr);
    if (icsk->icsk_af_ops->net_frag_header_len && route_allfrag(sk))
        mss_now -= icsk->icsk_af_ops->net_frag_header_len;
    if (mss_now > tp->rx_opt.mss_clamp)
        mss_now = tp->rx_opt.mss_clamp;
    mss_now -= icsk->icsk_ext_hdr_len;
    if (mss_now < MSS_FLOOR)
        mss_now = MSS_FLOOR;
    // Room for the options every segment carries.
    return mss_now - (tp->tcp_header_len - (int)sizeof(struct tcphdr));
}

// Reverses tcp_mtu_to_mss where neither clamp nor floor took effect: 1448 plus a 32-byte TCP
// header and 20 bytes of IP gives 1500 again.
int tcp_mss_to_mtu(struct sock *sk, int mss)
{
    const struct tcp_sock *tp = tcp_sk(sk);
    const struct inet_connection_sock *icsk = inet_csk(sk);
    int mtu = mss + tp->tcp_header_len + icsk->icsk_ext_hdr_len + icsk->icsk_af_ops->net_header_len;
    if (icsk->icsk_af_ops->net_frag_header_len && route_allfrag(sk))
        mtu += icsk->icsk_af_ops->net_frag_header_len;
    return mtu;
}

void tcp_mtup_init(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);
    struct inet_connection_sock *icsk = inet_csk(sk);
    // Only a setting above 1 starts a connection with probing on.
    icsk->icsk_mtup.enabled = sysctl_tcp_mtu_probing > 1;
    // The search range runs from a size assumed to work up to the largest the peer's MSS permits;
    // tcp_sync_mss lowers the upper end to the path MTU.
    icsk->icsk_mtup.search_high = tp->rx_opt.mss_clamp + (int)sizeof(struct tcphdr) +
                                  icsk->icsk_af_ops->net_header_len;
    icsk->icsk_mtup.search_low = tcp_mss_to_mtu(sk, sysctl_tcp_base_mss);
    icsk->icsk_mtup.probe_size = 0;
}

unsigned int tcp_sync_mss(struct sock *sk, u32 pmtu)
{
    struct tcp_sock *tp = tcp_sk(sk);
    struct inet_connection_sock *icsk = inet_csk(sk);
    if (icsk->icsk_mtup.search_high > (int)pmtu)
        icsk->icsk_mtup.search_high = (int)pmtu;
    int mss_now = tcp_mtu_to_mss(sk, (int)pmtu);
    mss_now = tcp_bound_to_half_wnd(tp, mss_now);
    // Records the MTU this MSS was derived from. tcp_current_mss compares it with the route's
    // value and comes back here when they differ.
    icsk->icsk_pmtu_cookie = pmtu;
    // While probing, normal segments stay at the lower end of the range; larger sizes are left to
    // probes until one succeeds.
    if (icsk->icsk_mtup.enabled) {
        int low = tcp_mtu_to_mss(sk, icsk->icsk_mtup.search_low);
        if (low < mss_now)
            mss_now = low;
    }
    tp->mss_cache = (u32)mss_now;
    return (unsigned int)mss_now;
}

unsigned int tcp_current_mss(struct sock *sk)
{
    const struct tcp_sock *tp = tcp_sk(sk);
    const struct dst_entry *dst = __sk_dst_get(sk);
    u32 mss_now = tp->mss_cache;
    if (dst) {
        // Path MTU changes are noticed here, on use, so callers should ask again rather than keep
        // an old result.
        u32 mtu = dst_mtu(dst);
        if (mtu != inet_csk(sk)->icsk_pmtu_cookie)
            mss_now = tcp_sync_mss(sk, mtu);
    }
    struct tcp_out_options opts;
    struct tcp_md5sig_key *md5;
    unsigned int header_len = tcp_established_options(sk, nullptr, &opts, &md5) +
                              (unsigned int)sizeof(struct tcphdr);
    // SACK blocks or a signature make this segment's header longer than
    // the usual one.
    if (header_len != tp->tcp_header_len)
        mss_now -= header_len - tp->tcp_header_len;
    return mss_now;
}

// Proposes a window from the free receive buffer without recording it; tcp_select_window keeps the
// offer from shrinking. Returns 0 when less than one segment fits, so that the peer does not send
// tiny pieces.
u32 __tcp_select_window(struct sock *sk)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    struct tcp_sock *tp = tcp_sk(sk);
    int mss = icsk->icsk_ack.rcv_mss;
    int free_space = tcp_space(sk);
    int full_space = tcp_full_space(sk);
    if ((int)tp->window_clamp < full_space)
        full_space = (int)tp->window_clamp;
    if (mss > full_space)
        mss = full_space;

    // More than half of the buffer is in use: quick ACKs stop, since they would only invite more
    // data, and under memory pressure growth is capped at four segments.
    if (free_space < (full_space >> 1)) {
        icsk->icsk_ack.quick = 0;
        if (sk_under_memory_pressure(sk)) {
            u32 cap = 4U * tp->advmss;
            if (tp->rcv_ssthresh > cap)
                tp->rcv_ssthresh = cap;
        }
        if (free_space < mss)
            return 0;
    }
    if (free_space > (int)tp->rcv_ssthresh)
        free_space = (int)tp->rcv_ssthresh;

    u32 window;
    if (tp->rx_opt.rcv_wscale) {
        // Scaled: advertise free space rounded up to the scale's granule,
        // which a shift would otherwise lose.
        u32 granule = 1U << tp->rx_opt.rcv_wscale;
        window = ((u32)free_space + granule - 1) & ~(granule - 1);
    } else {
        // Unscaled: whole segments, kept unchanged while within one MSS,
        // so that the sender's silly-window avoidance sees stable values.
        window = tp->rcv_wnd;
        if (mss <= 0)
            return 0;
        // With an MSS of 1460 and 10000 bytes free, an old window of 9000 is kept as it is within
        // one MSS. An old window of 8000 is replaced by six whole segments, 8760.
        if ((int)window <= free_space - mss || (int)window > free_space)
            window = (u32)((free_space / mss) * mss);
        else if (mss == full_space && free_space > (int)window + (full_space >> 1))
            window = (u32)free_space;
    }
    return window;
}

u16 tcp_select_window(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);
    // What remains of the last offer. Offering 8000 at 1000 and then receiving up to 4000 leaves
    // 5000. The value is signed because the peer may have sent past the edge.
    s32 cur = (s32)(tp->rcv_wup + tp->rcv_wnd - tp->rcv_nxt);
    u32 cur_win = cur > 0 ? (u32)cur : 0;
    u32 new_win = __tcp_select_window(sk);

    // The right edge offered never moves back.
    if (new_win < cur_win)
        new_win = ALIGN(cur_win, 1U << tp->rx_opt.rcv_wscale);
    // Stored unshifted together with the position it counts from, forming the base for the next
    // call's remainder.
    tp->rcv_wnd = new_win;
    tp->rcv_wup = tp->rcv_nxt;

    if (!tp->rx_opt.rcv_wscale && sysctl_tcp_workaround_signed_windows)
        new_win = new_win < MAX_TCP_WINDOW ? new_win : MAX_TCP_WINDOW;
    else
        new_win = new_win < (65535U << tp->rx_opt.rcv_wscale) ? new_win
                                                             : 65535U << tp->rx_opt.rcv_wscale;
    // The header field has 16 bits; the cap applied before the shift ensures that the result fits.
    new_win >>= tp->rx_opt.rcv_wscale;
    // A zero window takes the receive fast path off.
    if (new_win == 0)
        tp->pred_flags = 0;
    return (u16)new_win;
}

u32 tcp_default_init_rwnd(u32 mss)
{
    // Ten segments of 1460 bytes, twice over, for any MSS.
    u32 init_rwnd = TCP_INIT_CWND * 2;
    // For an MSS of 9000 the 29200 bytes amount to 3 segments. At 20000 the division gives 1,
    // which is raised to 2.
    if (mss > 1460) {
        init_rwnd = (1460 * init_rwnd) / mss;
        if (init_rwnd < 2)
            init_rwnd = 2;
    }
    return init_rwnd;
}

// Chooses the first window, its clamp and the scale for a new connection. A clamp of 0 on entry
// means no limit, and an init_rcv_wnd of 0 selects the default segment count.
void tcp_select_initial_window(int space, u32 mss, u32 *rcv_wnd, u32 *window_clamp,
                               int wscale_ok, u8 *rcv_wscale, u32 init_rcv_wnd)
{
    if (space < 0)
        space = 0;
    if (*window_clamp == 0)
        *window_clamp = MAX_SCALED_WINDOW;
    u32 uspace = (u32)space < *window_clamp ? (u32)space : *window_clamp;
    // Whole segments only: 87380 bytes with an MSS of 1460 become 59 segments, or 86140.
    if (mss && uspace > mss)
        uspace = (uspace / mss) * mss;
    *rcv_wnd = uspace;
    // Peers that read the window as signed see at most 32767.
    if (sysctl_tcp_workaround_signed_windows && *rcv_wnd > MAX_TCP_WINDOW)
        *rcv_wnd = MAX_TCP_WINDOW;

    *rcv_wscale = 0;
    if (wscale_ok) {
        // The scale is fixed for the connection's life at the handshake, so it is based on the
        // largest size the buffer may reach, not on its present one. A limit of 6291456 needs 7
        // halvings to 49152, giving a scale of 7.
        u32 bufmax = (u32)sysctl_tcp_rmem[2] > sysctl_rmem_max ? (u32)sysctl_tcp_rmem[2]
                                                                : sysctl_rmem_max;
        if (bufmax > *window_clamp)
            bufmax = *window_clamp;
        while (bufmax > 65535 && *rcv_wscale < TCP_MAX_WSCALE) {
            bufmax >>= 1;
            (*rcv_wscale)++;
        }
    }
    if (mss > (1U << *rcv_wscale)) {
        // In 64 bits: a route's segment count may be any 32-bit value.
        u64 init_cwnd = init_rcv_wnd ? init_rcv_wnd : tcp_default_init_rwnd(mss);
        if (*rcv_wnd > init_cwnd * mss)
            *rcv_wnd = (u32)(init_cwnd * mss);
    }
    // A clamp above this could never be expressed in the header; for a scale of 7 the limit is
    // 8388480.
    u32 cap = 65535U << *rcv_wscale;
    if (*window_clamp > cap)
        *window_clamp = cap;
}

} // extern "C"

namespace {

// tcp_event_new_data_sent whose re-arm of the retransmission timer is left
// to the caller: true when it owes the timer's start (tcp_rearm::start).
bool new_data_sent_rearm_owed(struct sock *sk, const struct sk_buff *skb)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    struct tcp_sock *tp = tcp_sk(sk);
    // Taken before the count rises. The timer needs a start if nothing was outstanding, or if it
    // is currently set for early retransmit or a loss probe, whose time no longer fits after new
    // data.
    unsigned int prior_packets = tp->packets_out;

    tcp_advance_send_head(sk, skb);
    tp->snd_nxt = TCP_SKB_CB(skb)->end_seq;
    tp->packets_out += (u32)tcp_skb_pcount(skb);
    if (!prior_packets || icsk->icsk_pending == ICSK_TIME_EARLY_RETRANS ||
        icsk->icsk_pending == ICSK_TIME_LOSS_PROBE)
        return tcp_rearm::rto_state(sk);
    return false;
}

} // namespace

extern "C" {

// For callers that send a single segment, such as tcp_mtu_probe; tcp_write_xmit uses the deferred
// form to start the timer once for a whole burst.
void tcp_event_new_data_sent(struct sock *sk, const struct sk_buff *skb)
{
    if (new_data_sent_rearm_owed(sk, skb))
        tcp_rearm::start(sk);
}

// Sends from the queue's head until a window, Nagle, deferral or the device limit stops it.
// push_one is 0 for as much as possible, 1 for one segment and 2 for a forced loss probe. Returns
// true when nothing went out although data is queued with nothing in flight, or when a forced
// probe was not sent. The socket must be locked.
bool tcp_write_xmit(struct sock *sk, unsigned int mss_now, int nonagle, int push_one, gfp_t gfp)
{
    struct tcp_sock *tp = tcp_sk(sk);
    unsigned int sent_pkts = 0;
    // The retransmission timer is started once, after the loss probe's
    // choice, which may move it.
    bool rearm_owed = false;

    if (!push_one) {
        int result = tcp_mtu_probe(sk);
        // Zero is returned only with data in flight, so an ACK will bring the output back here and
        // no timer is needed.
        if (!result)
            return false;
        if (result > 0)
            sent_pkts = 1;
    }

    struct sk_buff *skb;
    while ((skb = tcp_send_head(sk)) != nullptr) {
        int tso_segs = tcp_init_tso_segs(sk, skb, mss_now);
        BUG_ON(!tso_segs);

        if (unlikely(tp->repair) && tp->repair_queue == TCP_SEND_QUEUE)
            goto repair;    // treated as sent, nothing goes out

        {
            unsigned int cwnd_quota = tcp_cwnd_test(tp, skb);
            if (!cwnd_quota) {
                if (push_one == 2)
                    cwnd_quota = 1;     // a forced loss probe
                else
                    break;
            }
            if (unlikely(!tcp_snd_wnd_test(tp, skb, mss_now)))
                break;
            if (tso_segs == 1) {
                // A segment that is not last in the queue can grow no further, so Nagle is
                // bypassed for it.
                if (unlikely(!tcp_nagle_test(tp, skb, mss_now,
                                         tcp_skb_is_last(sk, skb) ? nonagle
                                                                  : TCP_NAGLE_PUSH)))
                    break;
            } else if (!push_one && tcp_tso_should_defer(sk, skb)) {
                break;
            }

            // Small queues: no more than about a millisecond of pacing, or
            // the limit, of this socket below TCP.
            unsigned int limit = (unsigned int)sysctl_tcp_limit_output_bytes;
            if ((sk->sk_pacing_rate >> 10) > limit)
                limit = sk->sk_pacing_rate >> 10;
            if ((unsigned int)atomic_read(&sk->sk_wmem_alloc) > limit) {
                // The bit is set before the count is read again. If a buffer was freed between the
                // first read and this line, tcp_wfree saw no bit and will not restart the output,
                // but the second read then shows the lower value and sending continues.
                set_bit(TSQ_THROTTLED, &tp->tsq_flags);
                // A completion in between may have missed the bit.
                smp_mb__after_atomic();
                if ((unsigned int)atomic_read(&sk->sk_wmem_alloc) > limit)
                    break;
            }

            limit = mss_now;
            // In urgent mode segments stay at one MSS, so that the urgent pointer is worked out
            // separately for each packet.
            if (tso_segs > 1 && !(tp->snd_una != tp->snd_up)) {
                unsigned int max_segs = cwnd_quota < sk->sk_gso_max_segs ? cwnd_quota
                                                                          : sk->sk_gso_max_segs;
                limit = tcp_mss_split_point(sk, skb, mss_now, max_segs, nonagle);
            }
            if (skb->len > limit && unlikely(tso_fragment(sk, skb, limit, mss_now, gfp)))
                break;

            TCP_SKB_CB(skb)->when = tcp_time_stamp;
            if (unlikely(tcp_transmit_skb(sk, skb, 1, gfp)))
                break;
        }
repair:
        rearm_owed |= new_data_sent_rearm_owed(sk, skb);
        // Marks a short last piece for Nagle: 2500 bytes in 3 packets with an MSS of 1000 are less
        // than 3000. tcp_minshall_check uses the mark until it is acknowledged.
        if (skb->len < (unsigned int)tcp_skb_pcount(skb) * mss_now)
            tp->snd_sml = TCP_SKB_CB(skb)->end_seq;
        sent_pkts += (unsigned int)tcp_skb_pcount(skb);
        if (push_one)
            break;
    }

    if (likely(sent_pkts)) {
        // During recovery or window reduction the amount sent is tracked, so that proportional
        // rate reduction can weigh it against what was delivered.
        if ((1 << inet_csk(sk)->icsk_ca_state) & (TCPF_CA_CWR | TCPF_CA_Recovery))
            tp->prr_out += sent_pkts;
        if (push_one != 2 && tcp_schedule_loss_probe(sk))
            rearm_owed = false;     // started at the probe's time
        if (rearm_owed)
            tcp_rearm::start(sk);
        tcp_cwnd_validate(sk);
        return false;
    }
    // With nothing in flight no ACK will arrive to restart the output, so the caller has to set a
    // probe timer.
    return push_one == 2 || (!tp->packets_out && tcp_send_head(sk));
}

void __tcp_push_pending_frames(struct sock *sk, unsigned int cur_mss, int nonagle)
{
    if (unlikely(sk->sk_state == TCP_CLOSE))
        return;
    if (tcp_write_xmit(sk, cur_mss, nonagle, 0, sk_gfp_atomic(sk, GFP_ATOMIC)))
        tcp_check_probe_timer(sk);
}

// Sends one segment straight from the head, with Nagle overridden. The head must hold at least a
// full MSS. It allocates with the socket's own mode, unlike the atomic allocation of
// __tcp_push_pending_frames.
void tcp_push_one(struct sock *sk, unsigned int mss_now)
{
    struct sk_buff *skb = tcp_send_head(sk);
    if (WARN_ON(!skb || skb->len < mss_now))
        return;
    tcp_write_xmit(sk, mss_now, TCP_NAGLE_PUSH, 1, sk->sk_allocation);
}

bool tcp_may_send_now(struct sock *sk)
{
    const struct tcp_sock *tp = tcp_sk(sk);
    struct sk_buff *skb = tcp_send_head(sk);
    if (!skb)
        return false;
    unsigned int cur_mss = tcp_current_mss(sk);
    // Counted as the loop counts it: a new segment's count is still 0, and
    // a lone FIN goes past a full window only counted as one.
    tcp_init_tso_segs(sk, skb, cur_mss);
    int nonagle = tcp_skb_is_last(sk, skb) ? tp->nonagle : TCP_NAGLE_PUSH;
    return tcp_nagle_test(tp, skb, cur_mss, nonagle) && tcp_cwnd_test(tp, skb) &&
           tcp_snd_wnd_test(tp, skb, cur_mss);
}

// ---- Small queues ---------------------------------------------------------------------------


// Sockets whose transmitted buffers came back while throttled.
struct tsq_tasklet {
    struct tasklet_struct tasklet;
    struct list_head head;              // tcp_sock.tsq_node; interrupts off
};
DEFINE_PER_CPU(struct tsq_tasklet, tsq_tasklet);

// Work that found the socket owned by a user and was left for tcp_release_cb.
constexpr unsigned long DEFERRED_ALL = (1UL << TCP_TSQ_DEFERRED) |
                                       (1UL << TCP_WRITE_TIMER_DEFERRED) |
                                       (1UL << TCP_DELACK_TIMER_DEFERRED) |
                                       (1UL << TCP_MTU_REDUCED_DEFERRED);


// Resumes output that the small-queue limit stopped. Other states are skipped because they have no
// data to send. The caller holds the socket's spinlock.
void tcp_tsq_handler(struct sock *sk)
{
    if ((1 << sk->sk_state) &
        (TCPF_ESTABLISHED | TCPF_FIN_WAIT1 | TCPF_CLOSING | TCPF_CLOSE_WAIT | TCPF_LAST_ACK))
        tcp_write_xmit(sk, tcp_current_mss(sk), tcp_sk(sk)->nonagle, 0, GFP_ATOMIC);
}

void tcp_tasklet_func(unsigned long data)
{
    struct tsq_tasklet *tsq = (struct tsq_tasklet *)data;
    LIST_HEAD(list);
    {
        irq_off g;
        // The whole list is taken in one step, keeping the interrupts-off section short; the
        // sockets are then handled with interrupts back in their former state.
        list_splice_init(&tsq->head, &list);
    }
    struct list_head *q, *n;
    list_for_each_safe(q, n, &list) {
        struct tcp_sock *tp = list_entry(q, struct tcp_sock, tsq_node);
        // Must precede the clearing of TSQ_QUEUED below: after that tcp_wfree may link the same
        // node into a list again.
        list_del(&tp->tsq_node);
        struct sock *sk = (struct sock *)tp;
        bh_lock_sock(sk);
        if (!sock_owned_by_user(sk))
            tcp_tsq_handler(sk);
        else
            set_bit(TCP_TSQ_DEFERRED, &tp->tsq_flags);
        bh_unlock_sock(sk);
        clear_bit(TSQ_QUEUED, &tp->tsq_flags);
        // The byte tcp_wfree kept.
        sk_free(sk);
    }
}

void tcp_release_cb(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);
    unsigned long flags, nflags;
    // All deferred bits are claimed in one atomic exchange. If another context sets a bit in
    // between, the exchange fails and is repeated, so no request is lost or handled twice.
    do {
        flags = READ_ONCE(tp->tsq_flags);
        if (!(flags & DEFERRED_ALL))
            return;
        nflags = flags & ~DEFERRED_ALL;
    } while (cmpxchg(&tp->tsq_flags, flags, nflags) != flags);

    // Unlike the branches below, this one drops no reference: the tasklet released its own when it
    // deferred the work.
    if (flags & (1UL << TCP_TSQ_DEFERRED))
        tcp_tsq_handler(sk);

    // The rest runs as the timers would: with the spinlock, not owned.
    sock_release_ownership(sk);

    if (flags & (1UL << TCP_WRITE_TIMER_DEFERRED)) {
        tcp_write_timer_handler(sk);
        // Releases the reference that was kept when the timer put its work off.
        __sock_put(sk);
    }
    if (flags & (1UL << TCP_DELACK_TIMER_DEFERRED)) {
        tcp_delack_timer_handler(sk);
        __sock_put(sk);
    }
    if (flags & (1UL << TCP_MTU_REDUCED_DEFERRED)) {
        sk->sk_prot->mtu_reduced(sk);
        __sock_put(sk);
    }
}

void tcp_tasklet_init(void)
{
    // Once: start-up calls it, and suites that may run before start-up.
    static bool done;
    if (done)
        return;
    done = true;
    int cpu;
    for_each_possible_cpu(cpu) {
        struct tsq_tasklet *tsq = &per_cpu(tsq_tasklet, cpu);
        INIT_LIST_HEAD(&tsq->head);
        tasklet_init(&tsq->tasklet, tcp_tasklet_func, (unsigned long)tsq);
    }
}

// Destructor of transmitted buffers. It normally just returns the charge, but for a throttled
// socket it also queues the tasklet that resumes output; sending directly from here could re-enter
// the transmit path.
void tcp_wfree(struct sk_buff *skb)
{
    struct sock *sk = skb->sk;
    struct tcp_sock *tp = tcp_sk(sk);

    // Clearing THROTTLED lets a single completion react, and QUEUED keeps the node off a second
    // list while the tasklet has yet to handle it.
    if (test_and_clear_bit(TSQ_THROTTLED, &tp->tsq_flags) &&
        !test_and_set_bit(TSQ_QUEUED, &tp->tsq_flags)) {
        // The last byte keeps the socket until the tasklet has run.
        atomic_sub((int)skb->truesize - 1, &sk->sk_wmem_alloc);
        irq_off g;
        struct tsq_tasklet *tsq = this_cpu_ptr(&tsq_tasklet);
        list_add(&tp->tsq_node, &tsq->head);
        tasklet_schedule(&tsq->tasklet);
    } else {
        sock_wfree(skb);
    }
}

// ---- MD5 hashing state ----------------------------------------------------------------------

// Set once, never freed; tcp_md5sig_mutex serialises its making.
struct tcp_md5sig_pool __percpu *tcp_md5sig_pool;
DEFINE_MUTEX(tcp_md5sig_mutex);

// Creates the hashing states on first use and returns whether they exist. The pointer is tested
// again under the mutex, as another task may have finished meanwhile. May sleep. A failed attempt
// leaves the pointer null, so a later call tries again.
bool tcp_alloc_md5sig_pool(void)
{
    if (unlikely(!READ_ONCE(tcp_md5sig_pool))) {
        mutex_guard g(&tcp_md5sig_mutex);
        if (!tcp_md5sig_pool) {
            auto *pool = alloc_percpu(struct tcp_md5sig_pool);
            bool ok = pool != nullptr;
            int cpu;
            if (ok) {
                for_each_possible_cpu(cpu) {
                    // The mask excludes asynchronous implementations: the hash is used with bottom
                    // halves disabled, where waiting for a completion is impossible.
                    struct crypto_hash *hash = crypto_alloc_hash("md5", 0, CRYPTO_ALG_ASYNC);
                    if (IS_ERR_OR_NULL(hash)) {
                        ok = false;
                        break;
                    }
                    per_cpu_ptr(pool, cpu)->md5_desc.tfm = hash;
                }
            }
            if (!ok) {
                if (pool) {
                    for_each_possible_cpu(cpu) {
                        struct crypto_hash *hash = per_cpu_ptr(pool, cpu)->md5_desc.tfm;
                        // Per-CPU memory starts zeroed, so CPUs not reached before the failure
                        // have a null here.
                        if (hash)
                            crypto_free_hash(hash);
                    }
                    free_percpu(pool);
                }
            } else {
                // The states are complete before anyone can see them.
                smp_wmb();
                WRITE_ONCE(tcp_md5sig_pool, pool);
            }
        }
    }
    return READ_ONCE(tcp_md5sig_pool) != nullptr;
}
EXPORT_SYMBOL(tcp_alloc_md5sig_pool);

// A bottom-half section is preemptible here: a second task of the CPU
// hashing meanwhile would reset the state under the first one.
DEFINE_LOCAL_IRQ_LOCK(tcp_md5sig_pool_lock);

// This CPU's state, held with bottom halves disabled until the put, or null.
struct tcp_md5sig_pool *tcp_get_md5sig_pool(void)
{
    local_bh_disable();
    local_lock(tcp_md5sig_pool_lock);
    struct tcp_md5sig_pool __percpu *p = READ_ONCE(tcp_md5sig_pool);
    if (p) {
        // Pairs with the write barrier in tcp_alloc_md5sig_pool, so the pointer is seen before the
        // states behind it are read.
        smp_rmb();
        return this_cpu_ptr(p);
    }
    // On null both locks are already released, so tcp_put_md5sig_pool must be called only after a
    // non-null result.
    local_unlock(tcp_md5sig_pool_lock);
    local_bh_enable();
    return nullptr;
}
EXPORT_SYMBOL(tcp_get_md5sig_pool);

void tcp_put_md5sig_pool(void)
{
    // Releases in the reverse order of tcp_get_md5sig_pool. The state must not be used after this.
    local_unlock(tcp_md5sig_pool_lock);
    local_bh_enable();
}
EXPORT_SYMBOL(tcp_put_md5sig_pool);


} // extern "C"
