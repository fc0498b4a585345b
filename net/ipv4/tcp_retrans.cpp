// Segments that carry no new data, and the second sending of those that
// did: retransmission with collapsing of small segments, the retransmission
// queue walk, the tail-loss probe, the active open with Fast Open data,
// SYN-ACKs, pure and delayed ACKs, FIN, resets and window probes.
#define pr_fmt(fmt) "TCP: " fmt
#include <tovra/tcp.h>
#include <tovra/dst.h>
#include <tovra/route.h>
#include <tovra/security.h>
#include <tovra/sched.h>
#include <tovra/jiffies.h>
#include <tovra/socket.h>
#include <tovra/export.h>
#include <tovra/ratelimit.h>
#include "tcp_timer_calc.h"

extern "C" {

// Sequence a segment without data may carry: snd_nxt, unless the peer's
// window shrank below it.
static u32 acceptable_seq(const struct tcp_sock *tp)
{
    return !before(tcp_wnd_end(tp), tp->snd_nxt) ? tp->snd_nxt : tcp_wnd_end(tp);
}

static bool in_cwnd_reduction(const struct sock *sk)
{
    return ((1 << inet_csk(sk)->icsk_ca_state) & (TCPF_CA_CWR | TCPF_CA_Recovery)) != 0;
}

// A new unsent segment at the tail of the write queue.
static void queue_skb(struct sock *sk, struct sk_buff *skb)
{
    tcp_sk(sk)->write_seq = TCP_SKB_CB(skb)->end_seq;
    skb_header_release(skb);
    tcp_add_write_queue_tail(sk, skb);
    sk->sk_wmem_queued += (int)skb->truesize;
    sk_mem_charge(sk, (int)skb->truesize);
}

// Whether skb may be merged into a segment before it for a retransmission.
static bool can_collapse(const struct sock *sk, const struct sk_buff *skb)
{
    return tcp_skb_pcount(skb) == 1 && !skb_shinfo(skb)->nr_frags && !skb_cloned(skb) &&
           skb != tcp_send_head(sk) && !(TCP_SKB_CB(skb)->sacked & TCPCB_SACKED_ACKED);
}

// Takes the segment after skb into skb.
static void tcp_collapse_retrans(struct sock *sk, struct sk_buff *skb)
{
    struct tcp_sock *tp = tcp_sk(sk);
    struct sk_buff *next_skb = tcp_write_queue_next(sk, skb);
    unsigned int skb_size = skb->len;
    unsigned int next_skb_size = next_skb->len;

    // The SACK mark never stays on the freed segment, SACKed data or not.
    if (tp->highest_sack == next_skb)
        tp->highest_sack = skb;
    tcp_unlink_write_queue(next_skb, sk);
    memcpy(skb_put(skb, next_skb_size), next_skb->data, next_skb_size);
    if (next_skb->ip_summed == CHECKSUM_PARTIAL)
        skb->ip_summed = CHECKSUM_PARTIAL;
    if (skb->ip_summed != CHECKSUM_PARTIAL)
        skb->csum = csum_block_add(skb->csum, next_skb->csum, (int)skb_size);

    TCP_SKB_CB(skb)->end_seq = TCP_SKB_CB(next_skb)->end_seq;
    TCP_SKB_CB(skb)->tcp_flags |= TCP_SKB_CB(next_skb)->tcp_flags;
    TCP_SKB_CB(skb)->sacked |= (u8)(TCP_SKB_CB(next_skb)->sacked & TCPCB_EVER_RETRANS);

    tcp_clear_retrans_hints_partial(tp);
    if (next_skb == tp->retransmit_skb_hint)
        tp->retransmit_skb_hint = skb;
    tcp_adjust_pcount(sk, next_skb, tcp_skb_pcount(next_skb));
    sk_wmem_free_skb(sk, next_skb);
}

// Small segments that follow `to` ride along in its retransmission while
// one MSS (space) holds them.
static void tcp_retrans_try_collapse(struct sock *sk, struct sk_buff *to, int space)
{
    const struct tcp_sock *tp = tcp_sk(sk);
    if (!sysctl_tcp_retrans_collapse || (TCP_SKB_CB(to)->tcp_flags & TCPHDR_SYN))
        return;
    bool first = true;
    struct sk_buff *skb = to, *tmp;
    tcp_for_write_queue_from_safe(skb, tmp, sk) {
        if (!can_collapse(sk, skb))
            break;
        space -= (int)skb->len;
        if (first) {
            first = false;
            continue;
        }
        if (space < 0)
            break;
        if ((int)skb->len > skb_availroom(to))
            break;
        if (after(TCP_SKB_CB(skb)->end_seq, tcp_wnd_end(tp)))
            break;
        tcp_collapse_retrans(sk, to);
    }
}

// Forward retransmission (of segments not marked lost) in Recovery with
// SACK, only when no new data could go instead.
static bool can_forward_retransmit(struct sock *sk)
{
    const struct tcp_sock *tp = tcp_sk(sk);
    return inet_csk(sk)->icsk_ca_state == TCP_CA_Recovery && !tcp_is_reno(tp) &&
           !tcp_may_send_now(sk);
}

static void ecn_send_syn(struct sock *sk, struct sk_buff *skb)
{
    struct tcp_sock *tp = tcp_sk(sk);
    tp->ecn_flags = 0;
    if (sock_net(sk)->ipv4.sysctl_tcp_ecn == 1) {
        TCP_SKB_CB(skb)->tcp_flags |= TCPHDR_ECE | TCPHDR_CWR;
        tp->ecn_flags = TCP_ECN_OK;
    }
}

// The connection's variables before the SYN: MSS, windows, sequence
// numbers. 0 or -EHOSTUNREACH without a route.
static int tcp_connect_init(struct sock *sk)
{
    const struct dst_entry *dst = __sk_dst_get(sk);
    struct tcp_sock *tp = tcp_sk(sk);
    if (!dst)
        return -EHOSTUNREACH;

    tp->tcp_header_len = (u16)(sizeof(struct tcphdr) +
                               (sysctl_tcp_timestamps ? TCPOLEN_TSTAMP_ALIGNED : 0));
    if (tp->af_specific && tp->af_specific->md5_lookup(sk, sk))
        tp->tcp_header_len += TCPOLEN_MD5SIG_ALIGNED;
    if (tp->rx_opt.user_mss)
        tp->rx_opt.mss_clamp = tp->rx_opt.user_mss;
    tp->max_window = 0;
    tcp_mtup_init(sk);
    tcp_sync_mss(sk, dst_mtu(dst));

    if (!tp->window_clamp)
        tp->window_clamp = dst_metric(dst, RTAX_WINDOW);
    tp->advmss = (u16)dst_metric_advmss(dst);
    if (tp->rx_opt.user_mss && tp->rx_opt.user_mss < tp->advmss)
        tp->advmss = tp->rx_opt.user_mss;
    tcp_initialize_rcv_mss(sk);

    // A receive buffer the user fixed bounds the window.
    if ((sk->sk_userlocks & SOCK_RCVBUF_LOCK) &&
        (tp->window_clamp > (u32)tcp_full_space(sk) || tp->window_clamp == 0))
        tp->window_clamp = (u32)tcp_full_space(sk);

    u8 rcv_wscale;
    tcp_select_initial_window(tcp_full_space(sk),
                              tp->advmss - (tp->rx_opt.ts_recent_stamp
                                                ? tp->tcp_header_len - sizeof(struct tcphdr)
                                                : 0),
                              &tp->rcv_wnd, &tp->window_clamp, sysctl_tcp_window_scaling,
                              &rcv_wscale, dst_metric(dst, RTAX_INITRWND));
    tp->rx_opt.rcv_wscale = rcv_wscale;
    tp->rcv_ssthresh = tp->rcv_wnd;

    sk->sk_err = 0;
    sock_reset_flag(sk, SOCK_DONE);
    tp->snd_wnd = 0;
    tp->snd_wl1 = 0;
    tp->snd_una = tp->write_seq;
    tp->snd_sml = tp->write_seq;
    tp->snd_up = tp->write_seq;
    tp->snd_nxt = tp->write_seq;
    if (likely(!tp->repair))
        tp->rcv_nxt = 0;
    else
        tp->rcv_tstamp = tcp_time_stamp;
    tp->rcv_wup = tp->rcv_nxt;
    tp->copied_seq = tp->rcv_nxt;

    inet_csk(sk)->icsk_rto = TCP_TIMEOUT_INIT;
    inet_csk(sk)->icsk_retransmits = 0;
    tcp_clear_retrans(tp);
    return 0;
}

// Bytes of the user's data vector.
static size_t iov_total(const struct msghdr *msg)
{
    size_t total = 0;
    for (size_t i = 0; i < msg->msg_iovlen; i++)
        total += msg->msg_iov[i].iov_len;
    return total;
}

// The SYN with the first data of a Fast Open connect, when a cookie for
// the peer is known (or cookies are not wanted); otherwise a plain SYN
// that asks for one.
static int tcp_send_syn_data(struct sock *sk, struct sk_buff *syn)
{
    struct tcp_sock *tp = tcp_sk(sk);
    struct tcp_fastopen_request *fo = tp->fastopen_req;
    struct sk_buff *syn_data = nullptr;
    int syn_loss = 0;
    unsigned long last_syn_loss = 0;
    int err;

    tp->rx_opt.mss_clamp = tp->advmss;
    tcp_fastopen_cache_get(sk, &tp->rx_opt.mss_clamp, &fo->cookie, &syn_loss, &last_syn_loss);
    // SYNs with data were lost recently: plain handshakes for a while.
    if (syn_loss > 1 &&
        time_before(jiffies, last_syn_loss + tcp_timer_calc::shifted_capped(
                                                 60 * HZ, (unsigned int)syn_loss, 0x7fffffffU))) {
        fo->cookie.len = -1;
        goto fallback;
    }
    if (sysctl_tcp_fastopen & TFO_CLIENT_NO_COOKIE)
        fo->cookie.len = -1;
    else if (fo->cookie.len <= 0)
        goto fallback;

    if (tp->rx_opt.user_mss && tp->rx_opt.user_mss < tp->rx_opt.mss_clamp)
        tp->rx_opt.mss_clamp = tp->rx_opt.user_mss;
    {
        // The MSS of the path without any options, less the largest option
        // space.
        int space = tcp_mtu_to_mss(sk, (int)inet_csk(sk)->icsk_pmtu_cookie) +
                    (tp->tcp_header_len - (int)sizeof(struct tcphdr)) - MAX_TCP_OPTION_SPACE;
        if (space < 8)
            space = 8;
        size_t total = iov_total(fo->data);
        if (fo->size < total)
            total = fo->size;
        if ((size_t)space > total)
            space = (int)total;
        if (space > 3600)
            space = 3600;

        syn_data = skb_copy_expand(syn, skb_headroom(syn), space, sk->sk_allocation);
        if (!syn_data)
            goto fallback;
        if (memcpy_fromiovecend(skb_put(syn_data, (unsigned int)space), fo->data->msg_iov, 0,
                                space))
            goto fallback;
        // All of it went: the connect wait has nothing left to send.
        if ((size_t)space == total)
            fo->data = nullptr;

        // A timeout retransmits a plain SYN; the data follows on its own.
        struct sk_buff *data = __pskb_copy(syn_data, skb_headroom(syn_data), sk->sk_allocation);
        if (!data)
            goto fallback;
        TCP_SKB_CB(data)->seq++;
        TCP_SKB_CB(data)->tcp_flags = TCPHDR_ACK | TCPHDR_PSH;
        tcp_connect_queue_skb(sk, data);
        fo->copied = (int)data->len;

        if (tcp_transmit_skb(sk, syn_data, 0, sk->sk_allocation) == 0) {
            tp->syn_data = fo->copied > 0;
            NET_INC_STATS(sock_net(sk), NET_MIB_TCPFASTOPENACTIVE);
            fo->cookie.len = -1;
            return 0;
        }
        syn_data = nullptr;     // the transmit consumed it
    }

fallback:
    if (fo->cookie.len > 0)
        fo->cookie.len = 0;
    err = tcp_transmit_skb(sk, syn, 1, sk->sk_allocation);
    if (err)
        tp->syn_fastopen = 0;
    kfree_skb(syn_data);
    // SYN retransmissions carry no Fast Open option.
    fo->cookie.len = -1;
    return err;
}

} // extern "C"

extern "C" {

int __tcp_retransmit_skb(struct sock *sk, struct sk_buff *skb)
{
    struct tcp_sock *tp = tcp_sk(sk);
    struct inet_connection_sock *icsk = inet_csk(sk);

    // The probe's fate is unknowable once part of it is sent again.
    if (icsk->icsk_mtup.probe_size)
        icsk->icsk_mtup.probe_size = 0;

    // Copies of ours still below: do not add more.
    int queued = sk->sk_wmem_queued + (sk->sk_wmem_queued >> 2);
    if (atomic_read(&sk->sk_wmem_alloc) > (queued < sk->sk_sndbuf ? queued : sk->sk_sndbuf))
        return -EAGAIN;

    if (before(TCP_SKB_CB(skb)->seq, tp->snd_una)) {
        if (WARN_ON_ONCE(!before(tp->snd_una, TCP_SKB_CB(skb)->end_seq)))
            return -EINVAL;
        if (tcp_trim_head(sk, skb, tp->snd_una - TCP_SKB_CB(skb)->seq))
            return -ENOMEM;
    }

    if (icsk->icsk_af_ops->rebuild_header && icsk->icsk_af_ops->rebuild_header(sk))
        return -EHOSTUNREACH;

    unsigned int cur_mss = tcp_current_mss(sk);
    // Past the peer's window only the first unacknowledged segment goes,
    // as a probe.
    if (!before(TCP_SKB_CB(skb)->seq, tcp_wnd_end(tp)) && TCP_SKB_CB(skb)->seq != tp->snd_una)
        return -EAGAIN;

    if (skb->len > cur_mss) {
        if (tcp_fragment(sk, skb, cur_mss, cur_mss))
            return -ENOMEM;
    } else {
        int oldpcount = tcp_skb_pcount(skb);
        if (unlikely(oldpcount > 1)) {
            if (skb_cloned(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC))
                return -ENOMEM;
            tcp_init_tso_segs(sk, skb, cur_mss);
            tcp_adjust_pcount(sk, skb, oldpcount - tcp_skb_pcount(skb));
        }
    }

    tcp_retrans_try_collapse(sk, skb, (int)cur_mss);

    TCP_SKB_CB(skb)->when = tcp_time_stamp;
    int err;
    // A header room past 16 bits would not survive a clone's offsets.
    if (unlikely(skb_headroom(skb) >= 0xFFFF)) {
        struct sk_buff *nskb = __pskb_copy(skb, MAX_TCP_HEADER, GFP_ATOMIC);
        err = nskb ? tcp_transmit_skb(sk, nskb, 0, GFP_ATOMIC) : -ENOBUFS;
    } else {
        err = tcp_transmit_skb(sk, skb, 1, GFP_ATOMIC);
    }
    if (likely(!err))
        TCP_SKB_CB(skb)->sacked |= TCPCB_EVER_RETRANS;
    return err;
}
EXPORT_SYMBOL(__tcp_retransmit_skb);

int tcp_retransmit_skb(struct sock *sk, struct sk_buff *skb)
{
    struct tcp_sock *tp = tcp_sk(sk);
    int err = __tcp_retransmit_skb(sk, skb);

    if (err == 0) {
        TCP_INC_STATS(sock_net(sk), TCP_MIB_RETRANSSEGS);
        tp->total_retrans++;
        if (TCP_SKB_CB(skb)->sacked & TCPCB_SACKED_RETRANS) {
            static DEFINE_RATELIMIT_STATE(leak_rs, 5 * HZ, 10);
            if (__ratelimit(&leak_rs))
                pr_debug("retrans_out leaked\n");
        }
        if (!tp->retrans_out)
            tp->lost_retrans_low = tp->snd_nxt;
        TCP_SKB_CB(skb)->sacked |= TCPCB_RETRANS;
        tp->retrans_out += (u32)tcp_skb_pcount(skb);
        if (!tp->retrans_stamp)
            tp->retrans_stamp = TCP_SKB_CB(skb)->when;
        // A later ACK beyond this shows the retransmission itself lost.
        TCP_SKB_CB(skb)->ack_seq = tp->snd_nxt;
        // Only a retransmission that left can later prove spurious.
        if (tp->undo_retrans < 0)
            tp->undo_retrans = 0;
        tp->undo_retrans += tcp_skb_pcount(skb);
    } else {
        NET_INC_STATS(sock_net(sk), NET_MIB_TCPRETRANSFAIL);
    }
    return err;
}
EXPORT_SYMBOL(tcp_retransmit_skb);

void tcp_xmit_retransmit_queue(struct sock *sk)
{
    const struct inet_connection_sock *icsk = inet_csk(sk);
    struct tcp_sock *tp = tcp_sk(sk);
    struct sk_buff *skb, *hole = nullptr;
    u32 last_lost;
    bool fwd_rexmitting = false;

    if (!tp->packets_out)
        return;
    if (!tp->lost_out)
        tp->retransmit_high = tp->snd_una;

    if (tp->retransmit_skb_hint) {
        skb = tp->retransmit_skb_hint;
        last_lost = TCP_SKB_CB(skb)->end_seq;
        if (after(last_lost, tp->retransmit_high))
            last_lost = tp->retransmit_high;
    } else {
        skb = tcp_write_queue_head(sk);
        last_lost = tp->snd_una;
    }

    tcp_for_write_queue_from(skb, sk) {
        if (skb == tcp_send_head(sk))
            break;
        if (!hole)
            tp->retransmit_skb_hint = skb;
        if (tcp_packets_in_flight(tp) >= tp->snd_cwnd)
            return;

        int mib_idx;
        if (!fwd_rexmitting && !before(TCP_SKB_CB(skb)->seq, tp->retransmit_high)) {
            tp->retransmit_high = last_lost;
            if (!can_forward_retransmit(sk))
                break;
            // Back to the first hole, now retransmitting forward.
            if (hole) {
                skb = hole;
                hole = nullptr;
            }
            fwd_rexmitting = true;
        }
        u8 sacked = TCP_SKB_CB(skb)->sacked;
        if (fwd_rexmitting) {
            if (!before(TCP_SKB_CB(skb)->seq, tcp_highest_sack_seq(tp)))
                break;
            mib_idx = NET_MIB_TCPFORWARDRETRANS;
        } else if (!(sacked & TCPCB_LOST)) {
            if (!hole && !(sacked & (TCPCB_SACKED_RETRANS | TCPCB_SACKED_ACKED)))
                hole = skb;
            continue;
        } else {
            last_lost = TCP_SKB_CB(skb)->end_seq;
            mib_idx = icsk->icsk_ca_state != TCP_CA_Loss ? NET_MIB_TCPFASTRETRANS
                                                         : NET_MIB_TCPSLOWSTARTRETRANS;
        }

        if (sacked & (TCPCB_SACKED_ACKED | TCPCB_SACKED_RETRANS))
            continue;
        if (tcp_retransmit_skb(sk, skb))
            return;
        NET_INC_STATS(sock_net(sk), mib_idx);
        if (in_cwnd_reduction(sk))
            tp->prr_out += (u32)tcp_skb_pcount(skb);
        if (skb == tcp_write_queue_head(sk))
            inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, icsk->icsk_rto, TCP_RTO_MAX);
    }
}

bool tcp_schedule_loss_probe(struct sock *sk)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    struct tcp_sock *tp = tcp_sk(sk);

    if (WARN_ON(icsk->icsk_pending == ICSK_TIME_EARLY_RETRANS))
        return false;
    // One probe at a time: the retransmission timer takes over again.
    if (icsk->icsk_pending == ICSK_TIME_LOSS_PROBE) {
        tcp_rearm_rto(sk);
        return false;
    }
    if (sk->sk_state == TCP_SYN_RECV)
        return false;
    if (icsk->icsk_pending != ICSK_TIME_RETRANS)
        return false;
    if (sysctl_tcp_early_retrans < 3 || !tp->srtt || !tp->packets_out || !tcp_is_sack(tp) ||
        icsk->icsk_ca_state != TCP_CA_Open)
        return false;
    // New data will go soon and serve as the probe.
    if (tp->snd_cwnd > tcp_packets_in_flight(tp) && tcp_send_head(sk))
        return false;

    u32 timeout = tcp_timer_calc::loss_probe_timeout(tp->srtt, tp->packets_out, TCP_DELACK_MAX,
                                                     msecs_to_jiffies(10));
    // Never later than the retransmission timeout would have fired.
    u32 tlp_time_stamp = tcp_time_stamp + timeout;
    u32 rto_time_stamp = (u32)icsk->icsk_timeout;
    if ((s32)(tlp_time_stamp - rto_time_stamp) > 0) {
        s32 delta = (s32)(rto_time_stamp - tcp_time_stamp);
        if (delta > 0)
            timeout = (u32)delta;
    }
    inet_csk_reset_xmit_timer(sk, ICSK_TIME_LOSS_PROBE, timeout, TCP_RTO_MAX);
    return true;
}

void tcp_send_loss_probe(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);
    unsigned int mss = tcp_current_mss(sk);
    int err = -1;

    if (tcp_send_head(sk)) {
        err = tcp_write_xmit(sk, mss, TCP_NAGLE_OFF, 2, GFP_ATOMIC);
        goto rearm_timer;
    }
    // One probe outstanding is enough.
    if (tp->tlp_high_seq)
        goto rearm_timer;
    {
        struct sk_buff *skb = tcp_write_queue_tail(sk);
        if (WARN_ON(!skb))
            goto rearm_timer;
        int pcount = tcp_skb_pcount(skb);
        if (WARN_ON(!pcount))
            goto rearm_timer;
        // Only the last MSS of the tail goes again.
        if (pcount > 1 && skb->len > (unsigned int)(pcount - 1) * mss) {
            if (unlikely(tcp_fragment(sk, skb, (u32)(pcount - 1) * mss, mss)))
                goto rearm_timer;
            skb = tcp_write_queue_tail(sk);
        }
        if (WARN_ON(!skb || !tcp_skb_pcount(skb)))
            goto rearm_timer;
        if (skb->len > 0)
            err = __tcp_retransmit_skb(sk, skb);
        if (likely(!err))
            tp->tlp_high_seq = tp->snd_nxt;
    }

rearm_timer:
    inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, inet_csk(sk)->icsk_rto, TCP_RTO_MAX);
    if (likely(!err))
        NET_INC_STATS(sock_net(sk), NET_MIB_TCPLOSSPROBES);
}

void tcp_connect_queue_skb(struct sock *sk, struct sk_buff *skb)
{
    struct tcp_sock *tp = tcp_sk(sk);
    struct tcp_skb_cb *tcb = TCP_SKB_CB(skb);

    tcb->end_seq += skb->len;
    skb_header_release(skb);
    __tcp_add_write_queue_tail(sk, skb);
    sk->sk_wmem_queued += (int)skb->truesize;
    sk_mem_charge(sk, (int)skb->truesize);
    tp->write_seq = tcb->end_seq;
    tp->packets_out += (u32)tcp_skb_pcount(skb);
}

int tcp_connect(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);

    if (int err = tcp_connect_init(sk); err)
        return err;
    if (unlikely(tp->repair)) {
        tcp_finish_connect(sk, nullptr);
        return 0;
    }

    struct sk_buff *buff = alloc_skb_fclone(MAX_TCP_HEADER + 15, sk->sk_allocation);
    if (unlikely(!buff))
        return -ENOBUFS;
    skb_reserve(buff, MAX_TCP_HEADER);
    tcp_init_nondata_skb(buff, tp->write_seq++, TCPHDR_SYN);
    tp->retrans_stamp = TCP_SKB_CB(buff)->when = tcp_time_stamp;
    tcp_connect_queue_skb(sk, buff);
    ecn_send_syn(sk, buff);

    int err = tp->fastopen_req ? tcp_send_syn_data(sk, buff)
                               : tcp_transmit_skb(sk, buff, 1, sk->sk_allocation);
    if (err == -ECONNREFUSED)
        return err;

    // The SYN is queued: a failed send is repaired by its timer.
    tp->snd_nxt = tp->write_seq;
    tp->pushed_seq = tp->write_seq;
    TCP_INC_STATS(sock_net(sk), TCP_MIB_ACTIVEOPENS);
    inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, inet_csk(sk)->icsk_rto, TCP_RTO_MAX);
    return 0;
}
EXPORT_SYMBOL(tcp_connect);

struct sk_buff *tcp_make_synack(struct sock *sk, struct dst_entry *dst, struct request_sock *req,
                                struct tcp_fastopen_cookie *foc)
{
    struct inet_request_sock *ireq = inet_rsk(req);
    struct tcp_sock *tp = tcp_sk(sk);

    struct sk_buff *skb = sock_wmalloc(sk, MAX_TCP_HEADER + 15, 1, GFP_ATOMIC);
    if (unlikely(!skb)) {
        dst_release(dst);
        return nullptr;
    }
    skb_reserve(skb, MAX_TCP_HEADER);
    skb_dst_set(skb, dst);
    security_skb_owned_by(skb, sk);

    unsigned int mss = dst_metric_advmss(dst);
    if (tp->rx_opt.user_mss && tp->rx_opt.user_mss < mss)
        mss = tp->rx_opt.user_mss;

    if (req->rcv_wnd == 0) {
        // The first SYN-ACK of this request chooses its window.
        req->window_clamp = tp->window_clamp ? tp->window_clamp : dst_metric(dst, RTAX_WINDOW);
        if ((sk->sk_userlocks & SOCK_RCVBUF_LOCK) &&
            (req->window_clamp > (u32)tcp_full_space(sk) || req->window_clamp == 0))
            req->window_clamp = (u32)tcp_full_space(sk);
        u8 rcv_wscale;
        tcp_select_initial_window(tcp_full_space(sk),
                                  mss - (ireq->tstamp_ok ? TCPOLEN_TSTAMP_ALIGNED : 0),
                                  &req->rcv_wnd, &req->window_clamp, ireq->wscale_ok,
                                  &rcv_wscale, dst_metric(dst, RTAX_INITRWND));
        ireq->rcv_wscale = rcv_wscale & 0xf;
    }

    struct tcp_out_options opts;
    memset(&opts, 0, sizeof(opts));
    if (unlikely(req->cookie_ts))
        TCP_SKB_CB(skb)->when = cookie_init_timestamp(req);
    else
        TCP_SKB_CB(skb)->when = tcp_time_stamp;
    struct tcp_md5sig_key *md5;
    unsigned int tcp_header_size =
        tcp_synack_options(sk, req, mss, skb, &opts, &md5, foc) + sizeof(struct tcphdr);

    skb_push(skb, tcp_header_size);
    skb_reset_transport_header(skb);
    struct tcphdr *th = tcp_hdr(skb);
    memset(th, 0, sizeof(struct tcphdr));
    th->syn = 1;
    th->ack = 1;
    if (ireq->ecn_ok)
        th->ece = 1;
    th->source = htons(ireq->ir_num);
    th->dest = ireq->ir_rmt_port;
    tcp_init_nondata_skb(skb, tcp_rsk(req)->snt_isn, TCPHDR_SYN | TCPHDR_ACK);
    th->seq = htonl(TCP_SKB_CB(skb)->seq);
    th->ack_seq = htonl(tcp_rsk(req)->rcv_nxt);
    th->window = htons((u16)(req->rcv_wnd < 65535U ? req->rcv_wnd : 65535U));
    tcp_options_write((__be32 *)(th + 1), tp, &opts);
    th->doff = (u16)(tcp_header_size >> 2);
    TCP_ADD_STATS(sock_net(sk), TCP_MIB_OUTSEGS, tcp_skb_pcount(skb));

    if (md5)
        tcp_rsk(req)->af_specific->calc_md5_hash((char *)opts.hash_location, md5, nullptr, req,
                                                 skb);
    return skb;
}
EXPORT_SYMBOL(tcp_make_synack);

int tcp_send_synack(struct sock *sk)
{
    struct sk_buff *skb = tcp_write_queue_head(sk);
    if (!skb || !(TCP_SKB_CB(skb)->tcp_flags & TCPHDR_SYN)) {
        pr_debug("%s: wrong queue state\n", "tcp_send_synack");
        return -EFAULT;
    }
    if (!(TCP_SKB_CB(skb)->tcp_flags & TCPHDR_ACK)) {
        if (skb_cloned(skb)) {
            // The clone below may still be in flight: change a copy.
            struct sk_buff *nskb = skb_copy(skb, GFP_ATOMIC);
            if (!nskb)
                return -ENOMEM;
            tcp_unlink_write_queue(skb, sk);
            skb_header_release(nskb);
            __skb_queue_head(&sk->sk_write_queue, nskb);
            if (tcp_sk(sk)->highest_sack == skb)
                tcp_sk(sk)->highest_sack = nskb;
            sk_wmem_free_skb(sk, skb);
            sk->sk_wmem_queued += (int)nskb->truesize;
            sk_mem_charge(sk, (int)nskb->truesize);
            skb = nskb;
        }
        TCP_SKB_CB(skb)->tcp_flags |= TCPHDR_ACK;
        TCP_SKB_CB(skb)->tcp_flags &= (u8)~TCPHDR_CWR;
        if (!(tcp_sk(sk)->ecn_flags & TCP_ECN_OK))
            TCP_SKB_CB(skb)->tcp_flags &= (u8)~TCPHDR_ECE;
    }
    TCP_SKB_CB(skb)->when = tcp_time_stamp;
    return tcp_transmit_skb(sk, skb, 1, GFP_ATOMIC);
}

void tcp_send_ack(struct sock *sk)
{
    if (sk->sk_state == TCP_CLOSE)
        return;
    struct sk_buff *buff = alloc_skb(MAX_TCP_HEADER, sk_gfp_atomic(sk, GFP_ATOMIC));
    if (!buff) {
        // The delayed-ACK timer sends it when memory is back.
        struct inet_connection_sock *icsk = inet_csk(sk);
        icsk->icsk_ack.pending |= ICSK_ACK_SCHED;
        icsk->icsk_ack.ato = TCP_ATO_MIN;
        inet_csk_reset_xmit_timer(sk, ICSK_TIME_DACK, TCP_DELACK_MAX, TCP_RTO_MAX);
        return;
    }
    skb_reserve(buff, MAX_TCP_HEADER);
    tcp_init_nondata_skb(buff, acceptable_seq(tcp_sk(sk)), TCPHDR_ACK);
    TCP_SKB_CB(buff)->when = tcp_time_stamp;
    tcp_transmit_skb(sk, buff, 0, sk_gfp_atomic(sk, GFP_ATOMIC));
}
EXPORT_SYMBOL(tcp_send_ack);

void tcp_send_delayed_ack(struct sock *sk)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    const struct tcp_sock *tp = tcp_sk(sk);
    bool quick = icsk->icsk_ack.pingpong || (icsk->icsk_ack.pending & ICSK_ACK_PUSHED);
    u32 ato = tcp_timer_calc::delack_timeout(icsk->icsk_ack.ato, TCP_DELACK_MIN, quick, tp->srtt,
                                             HZ / 2, TCP_DELACK_MAX);
    unsigned long timeout = jiffies + ato;

    if (icsk->icsk_ack.pending & ICSK_ACK_TIMER) {
        // Blocked once already, or due soon anyway: now.
        if (icsk->icsk_ack.blocked ||
            time_before_eq(icsk->icsk_ack.timeout, jiffies + (ato >> 2))) {
            tcp_send_ack(sk);
            return;
        }
        if (!time_before(timeout, icsk->icsk_ack.timeout))
            timeout = icsk->icsk_ack.timeout;
    }
    icsk->icsk_ack.pending |= ICSK_ACK_SCHED | ICSK_ACK_TIMER;
    icsk->icsk_ack.timeout = timeout;
    sk_reset_timer(sk, &icsk->icsk_delack_timer, timeout);
}

void tcp_send_fin(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);
    struct sk_buff *skb = tcp_write_queue_tail(sk);
    unsigned int mss_now = tcp_current_mss(sk);

    if (tcp_send_head(sk)) {
        // Unsent data: the FIN rides on its last segment.
        TCP_SKB_CB(skb)->tcp_flags |= TCPHDR_FIN;
        TCP_SKB_CB(skb)->end_seq++;
        tp->write_seq++;
    } else {
        // A close must not lose its FIN: wait for memory.
        for (;;) {
            skb = alloc_skb_fclone(MAX_TCP_HEADER, sk->sk_allocation);
            if (skb)
                break;
            yield();
        }
        skb_reserve(skb, MAX_TCP_HEADER);
        tcp_init_nondata_skb(skb, tp->write_seq, TCPHDR_ACK | TCPHDR_FIN);
        queue_skb(sk, skb);
    }
    __tcp_push_pending_frames(sk, mss_now, TCP_NAGLE_OFF);
}

void tcp_send_active_reset(struct sock *sk, gfp_t priority)
{
    struct sk_buff *skb = alloc_skb(MAX_TCP_HEADER, priority);
    if (!skb) {
        NET_INC_STATS(sock_net(sk), NET_MIB_TCPABORTFAILED);
        return;
    }
    skb_reserve(skb, MAX_TCP_HEADER);
    tcp_init_nondata_skb(skb, acceptable_seq(tcp_sk(sk)), TCPHDR_ACK | TCPHDR_RST);
    TCP_SKB_CB(skb)->when = tcp_time_stamp;
    if (tcp_transmit_skb(sk, skb, 0, priority))
        NET_INC_STATS(sock_net(sk), NET_MIB_TCPABORTFAILED);
    TCP_INC_STATS(sock_net(sk), TCP_MIB_OUTRSTS);
}

int tcp_xmit_probe_skb(struct sock *sk, int urgent)
{
    struct tcp_sock *tp = tcp_sk(sk);
    struct sk_buff *skb = alloc_skb(MAX_TCP_HEADER, sk_gfp_atomic(sk, GFP_ATOMIC));
    if (!skb)
        return -1;
    skb_reserve(skb, MAX_TCP_HEADER);
    // One before snd_una: old to the peer, which must answer with an ACK.
    tcp_init_nondata_skb(skb, tp->snd_una - !urgent, TCPHDR_ACK);
    TCP_SKB_CB(skb)->when = tcp_time_stamp;
    return tcp_transmit_skb(sk, skb, 0, GFP_ATOMIC);
}

int tcp_write_wakeup(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);
    if (sk->sk_state == TCP_CLOSE)
        return -1;

    struct sk_buff *skb = tcp_send_head(sk);
    if (skb && before(TCP_SKB_CB(skb)->seq, tcp_wnd_end(tp))) {
        unsigned int mss = tcp_current_mss(sk);
        unsigned int seg_size = tcp_wnd_end(tp) - TCP_SKB_CB(skb)->seq;
        if (before(tp->pushed_seq, TCP_SKB_CB(skb)->end_seq))
            tp->pushed_seq = TCP_SKB_CB(skb)->end_seq;
        // As much of the head as the window takes goes as the probe.
        if (seg_size < TCP_SKB_CB(skb)->end_seq - TCP_SKB_CB(skb)->seq || skb->len > mss) {
            if (seg_size > mss)
                seg_size = mss;
            TCP_SKB_CB(skb)->tcp_flags |= TCPHDR_PSH;
            if (tcp_fragment(sk, skb, seg_size, mss))
                return -1;
        } else if (!tcp_skb_pcount(skb)) {
            tcp_set_skb_tso_segs(sk, skb, mss);
        }
        TCP_SKB_CB(skb)->tcp_flags |= TCPHDR_PSH;
        TCP_SKB_CB(skb)->when = tcp_time_stamp;
        int err = tcp_transmit_skb(sk, skb, 1, GFP_ATOMIC);
        if (!err)
            tcp_event_new_data_sent(sk, skb);
        return err;
    }
    if (between(tp->snd_up, tp->snd_una + 1, tp->snd_una + 0xFFFF))
        tcp_xmit_probe_skb(sk, 1);
    return tcp_xmit_probe_skb(sk, 0);
}

void tcp_send_probe0(struct sock *sk)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    struct tcp_sock *tp = tcp_sk(sk);
    int err = tcp_write_wakeup(sk);

    if (tp->packets_out || !tcp_send_head(sk)) {
        // Data flows again, or nothing waits: no more probing.
        icsk->icsk_probes_out = 0;
        icsk->icsk_backoff = 0;
        return;
    }
    if (err <= 0) {
        // The exponent is 8 bits wide: a tunable past that (or below 0)
        // must not wrap it back to the shortest interval.
        if (icsk->icsk_backoff < 255 && (int)icsk->icsk_backoff < sysctl_tcp_retries2)
            icsk->icsk_backoff++;
        if (icsk->icsk_probes_out < 255)
            icsk->icsk_probes_out++;
        inet_csk_reset_xmit_timer(
            sk, ICSK_TIME_PROBE0,
            tcp_timer_calc::shifted_capped(icsk->icsk_rto, icsk->icsk_backoff, TCP_RTO_MAX),
            TCP_RTO_MAX);
    } else {
        // Our own queue is full: retry soon, without counting a back-off.
        if (!icsk->icsk_probes_out)
            icsk->icsk_probes_out = 1;
        inet_csk_reset_xmit_timer(sk, ICSK_TIME_PROBE0,
                                  tcp_timer_calc::shifted_capped(icsk->icsk_rto,
                                                                 icsk->icsk_backoff,
                                                                 TCP_RESOURCE_PROBE_INTERVAL),
                                  TCP_RTO_MAX);
    }
}

void tcp_send_window_probe(struct sock *sk)
{
    if (sk->sk_state == TCP_ESTABLISHED) {
        // The next ACK is taken as a window update.
        tcp_sk(sk)->snd_wl1 = tcp_sk(sk)->rcv_nxt - 1;
        tcp_xmit_probe_skb(sk, 0);
    }
}

} // extern "C"
