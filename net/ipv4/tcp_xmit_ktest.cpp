// The output engine and the control segments on a socket whose family
// transmit is a capture: what the transmit loop lets go (Nagle, the
// congestion and peer windows, a lone FIN, the small-queue limit and its
// restart from a transmit completion, at once or at lock release), the
// window offered and the initial one, the MSS arithmetic, retransmission
// with its accounting and collapsing, the retransmission queue walk, ACKs,
// resets, probes, FIN, the delayed ACK, the loss probe's timer, and the
// retransmission timer's back-off and give-up.
#include <tovra/ktest.h>
#include <tovra/skbuff.h>
#include <tovra/delay.h>
#include <tovra/bitops.h>
#include <tovra/dynamic_debug.h>
#include <tovra/ipv6.h>
#include <tovra/printk.h>
#include "tcp_ktest.h"

using namespace tcp_ktest;

namespace {

constexpr unsigned int MSS = 1000;

// A socket ready to send: MSS 1000 without options, both windows open,
// timers set up.
struct sock *sender()
{
    struct sock *sk = tcp_test_sock();
    if (!sk)
        return nullptr;
    struct tcp_sock *tp = tcp_sk(sk);
    tcp_init_xmit_timers(sk);
    skb_queue_head_init(&tp->ucopy.prequeue);
    tp->mss_cache = MSS;
    tp->rx_opt.mss_clamp = 1460;
    tp->snd_wnd = 100000;
    tp->max_window = 100000;
    tp->write_seq = tp->snd_nxt;
    tp->snd_sml = tp->snd_una;
    tp->lsndtime = tcp_time_stamp;
    tp->snd_cwnd_stamp = tcp_time_stamp;
    tp->snd_cwnd_clamp = 1000;
    tp->xmit_size_goal_segs = 64;
    tp->reordering = 3;
    sk->sk_gso_max_segs = 64;
    sk->sk_gso_max_size = 65536;
    sk->sk_sndbuf = 1 << 20;
    sk->sk_pacing_rate = 0;             // the small-queue limit is the sysctl's
    nsent = 0;
    return sk;
}

// Appends `len` unsent bytes (a user's write) with room to take more.
struct sk_buff *queue_data(struct sock *sk, unsigned int len, u8 flags = TCPHDR_ACK)
{
    struct tcp_sock *tp = tcp_sk(sk);
    struct sk_buff *skb = alloc_skb(MAX_TCP_HEADER + (len > 2 * MSS ? len : 2 * MSS), GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb_reserve(skb, MAX_TCP_HEADER);
    memset(skb_put(skb, len), 'q', len);
    skb->ip_summed = CHECKSUM_PARTIAL;
    struct tcp_skb_cb *cb = TCP_SKB_CB(skb);
    cb->seq = tp->write_seq;
    cb->end_seq = cb->seq + len + ((flags & TCPHDR_FIN) ? 1 : 0);
    cb->tcp_flags = flags;
    cb->sacked = 0;
    tcp_skb_pcount_set(skb, 0);
    sk->sk_wmem_queued += (int)skb->truesize;
    tcp_add_write_queue_tail(sk, skb);
    tp->write_seq = cb->end_seq;
    return skb;
}

// Pretends everything sent was acknowledged (ACK processing's job).
void ack_all(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);
    // Urgent mode ends when the urgent byte is acknowledged.
    if (tp->snd_up == tp->snd_una)
        tp->snd_up = tp->snd_nxt;
    tp->snd_una = tp->snd_nxt;
    tp->packets_out = 0;
}

void done(struct sock *sk)
{
    inet_csk_clear_xmit_timers(sk);
    inet_csk_delete_keepalive_timer(sk);
    finish(sk);
}

// The n-th queued segment.
struct sk_buff *queued(struct sock *sk, int n)
{
    struct sk_buff *skb;
    tcp_for_write_queue(skb, sk) {
        if (n-- == 0)
            return skb;
    }
    return nullptr;
}

} // namespace

// A small segment waits behind an unacknowledged small one unless Nagle
// is off, the push bit is given, a full MSS waits, or it is not the last
// one queued; a corked socket holds it even with nothing in flight.
KTEST(tcp_xmit, nagle_and_cork_hold_small_segments)
{
    KASSERT(ready());
    struct {
        const char *what;
        int nonagle;
        bool first_acked;
        unsigned int second;
        bool sent;
    } rows[] = {
        { "Nagle holds", 0, false, 100, false },
        { "the ACK releases", 0, true, 100, true },
        { "TCP_NODELAY", TCP_NAGLE_OFF, false, 100, true },
        { "pushed once", TCP_NAGLE_PUSH, false, 100, true },
        { "a full MSS", 0, false, MSS, true },
        { "corked", TCP_NAGLE_CORK, true, 100, false },
        { "corked, full MSS", TCP_NAGLE_CORK, true, MSS, true },
    };
    for (auto &r : rows) {
        struct sock *sk = sender();
        KASSERT(sk);
        struct tcp_sock *tp = tcp_sk(sk);
        KASSERT(queue_data(sk, 100));
        KEXPECT(!tcp_write_xmit(sk, MSS, 0, 0, GFP_KERNEL));
        KEXPECT_EQ(nsent, 1, "%s: the first small segment goes", r.what);
        KEXPECT_EQ(tp->snd_sml, tp->snd_nxt, "%s", r.what);
        if (r.first_acked)
            ack_all(sk);
        KASSERT(queue_data(sk, r.second));
        tcp_write_xmit(sk, MSS, r.nonagle, 0, GFP_KERNEL);
        KEXPECT_EQ(nsent, r.sent ? 2 : 1, "%s", r.what);
        KEXPECT_EQ(tcp_send_head(sk) == nullptr, r.sent, "%s", r.what);
        done(sk);
    }

    // Only the last segment of the queue is subject to Nagle.
    struct sock *sk = sender();
    KASSERT(sk);
    KASSERT(queue_data(sk, 100));
    tcp_write_xmit(sk, MSS, 0, 0, GFP_KERNEL);
    KASSERT(queue_data(sk, 100) && queue_data(sk, 100));
    tcp_write_xmit(sk, MSS, 0, 0, GFP_KERNEL);
    KEXPECT_EQ(nsent, 2);
    KEXPECT(tcp_send_head(sk) == queued(sk, 2));
    KEXPECT(tcp_may_send_now(sk) == false);
    done(sk);
}

// The congestion window stops data but not a lone FIN; the peer's window
// stops both, and a full stop with nothing in flight arms the zero-window
// probe.
KTEST(tcp_xmit, windows_stop_the_loop)
{
    KASSERT(ready());
    struct sock *sk = sender();
    KASSERT(sk);
    struct tcp_sock *tp = tcp_sk(sk);
    tp->packets_out = tp->snd_cwnd;
    KASSERT(queue_data(sk, 0, TCPHDR_ACK | TCPHDR_FIN));
    KEXPECT(tcp_may_send_now(sk), "the loop would send it");
    tcp_write_xmit(sk, MSS, TCP_NAGLE_OFF, 0, GFP_KERNEL);
    KEXPECT_EQ(nsent, 1, "a FIN alone goes with the window full");
    KEXPECT(nsent == 1 && (sent_log[0].flags & TCPHDR_FIN));
    KASSERT(queue_data(sk, 100));
    KEXPECT(!tcp_may_send_now(sk));
    tcp_write_xmit(sk, MSS, TCP_NAGLE_OFF, 0, GFP_KERNEL);
    KEXPECT_EQ(nsent, 1, "data waits for the congestion window");
    // A forced loss probe gets one segment anyway.
    KEXPECT(!tcp_write_xmit(sk, MSS, TCP_NAGLE_OFF, 2, GFP_KERNEL));
    KEXPECT_EQ(nsent, 2);
    done(sk);

    sk = sender();
    KASSERT(sk);
    tp = tcp_sk(sk);
    tp->snd_wnd = 150;
    KASSERT(queue_data(sk, 100) && queue_data(sk, 100));
    KEXPECT(!tcp_write_xmit(sk, MSS, TCP_NAGLE_OFF, 0, GFP_KERNEL), "data in flight");
    KEXPECT_EQ(nsent, 1, "the second ends past the peer's window");
    done(sk);

    sk = sender();
    KASSERT(sk);
    tp = tcp_sk(sk);
    tp->snd_wnd = 0;
    KASSERT(queue_data(sk, 100));
    KEXPECT(tcp_write_xmit(sk, MSS, TCP_NAGLE_OFF, 0, GFP_KERNEL), "stuck with nothing out");
    __tcp_push_pending_frames(sk, MSS, TCP_NAGLE_OFF);
    KEXPECT_EQ(nsent, 0);
    KEXPECT_EQ(inet_csk(sk)->icsk_pending, ICSK_TIME_PROBE0);
    done(sk);
}

// A large offload segment is cut to what the peer's window takes: whole
// segments and the remainder with nothing in flight, whole segments only
// while Nagle waits for a small one; the rest stays queued as the send
// head. A split of a sent segment with another MSS recounts what is in
// flight; a split beyond the segment is refused.
KTEST(tcp_xmit, offload_segments_cut_to_the_window)
{
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);
    KASSERT(ready());
    struct {
        const char *what;
        bool small_first;               // a small segment is in flight first
        unsigned int want_len;
        u16 want_segs;
    } rows[] = {
        { "nothing in flight", false, 3500, 4 },
        { "Nagle holds the remainder", true, 3000, 3 },
    };
    for (auto &r : rows) {
        struct sock *sk = sender();
        KASSERT(sk);
        struct tcp_sock *tp = tcp_sk(sk);
        if (r.small_first) {
            KASSERT(queue_data(sk, 100));
            tcp_write_xmit(sk, MSS, 0, 0, GFP_KERNEL);
            KASSERT(nsent == 1);
        }
        // Room for 3.5 segments after what is in flight.
        tp->snd_wnd = tp->snd_nxt - tp->snd_una + 3500;
        struct sk_buff *big = queue_data(sk, 45 * MSS);
        KASSERT(big);
        int before = nsent;
        tcp_write_xmit(sk, MSS, 0, 0, GFP_KERNEL);
        KEXPECT_EQ(nsent, before + 1, "%s", r.what);
        KEXPECT_EQ(sent_log[before].len, r.want_len, "%s", r.what);
        KEXPECT_EQ(sent_log[before].gso_segs, r.want_segs, "%s", r.what);
        KEXPECT_EQ(big->len, r.want_len, "%s: the queued segment was cut", r.what);
        KEXPECT_EQ(tcp_skb_pcount(big), (int)r.want_segs, "%s", r.what);
        struct sk_buff *rest = tcp_send_head(sk);
        KEXPECT(rest && rest != big && rest->len == 45 * MSS - r.want_len, "%s", r.what);
        KEXPECT(rest && TCP_SKB_CB(rest)->seq == TCP_SKB_CB(big)->end_seq, "%s", r.what);
        KEXPECT_EQ(tp->snd_nxt, TCP_SKB_CB(big)->end_seq, "%s", r.what);
        done(sk);
    }

    struct sock *sk = sender();
    KASSERT(sk);
    struct tcp_sock *tp = tcp_sk(sk);
    struct sk_buff *skb = queue_data(sk, 3 * MSS, TCPHDR_ACK | TCPHDR_PSH);
    KASSERT(skb);
    tcp_write_xmit(sk, MSS, TCP_NAGLE_OFF, 0, GFP_KERNEL);
    KASSERT(tp->packets_out == 3);
    kfree_skb(sent);
    sent = nullptr;
    KEXPECT_EQ(tcp_fragment(sk, skb, 3 * MSS + 1, MSS), -EINVAL, "beyond the segment");
    // Recounted with an MSS of 500: 3 + 3 segments instead of 3.
    KEXPECT_EQ(tcp_fragment(sk, skb, 1500, 500), 0);
    KEXPECT_EQ(tp->packets_out, 6u);
    struct sk_buff *second = tcp_write_queue_next(sk, skb);
    KEXPECT_EQ(skb->len, 1500u);
    KEXPECT_EQ(second->len, 1500u);
    KEXPECT_EQ(TCP_SKB_CB(skb)->end_seq, TCP_SKB_CB(second)->seq);
    KEXPECT(!(TCP_SKB_CB(skb)->tcp_flags & TCPHDR_PSH) &&
            (TCP_SKB_CB(second)->tcp_flags & TCPHDR_PSH), "PSH stays on the end");
    KEXPECT(memcmp(second->data, skb->data, 1500) == 0, "the bytes moved");
    done(sk);
}

// Above the small-queue limit nothing goes and the socket is throttled;
// a transmit completion lists it for this CPU's tasklet, which sends at
// once, or defers to the owner's lock release.
KTEST(tcp_xmit, small_queues_restart_from_a_completion)
{
    KASSERT(ready());
    tcp_tasklet_init();
    void (*saved_cb)(struct sock *) = prot.release_cb;
    prot.release_cb = tcp_release_cb;
    const bool owner_cases[] = { false, true };
    for (bool owned : owner_cases) {
        struct sock *sk = sender();
        KASSERT(sk);
        struct tcp_sock *tp = tcp_sk(sk);
        const int below = sysctl_tcp_limit_output_bytes + 1;
        atomic_add(below, &sk->sk_wmem_alloc);
        KASSERT(queue_data(sk, 100));
        tcp_write_xmit(sk, MSS, TCP_NAGLE_OFF, 0, GFP_KERNEL);
        KEXPECT_EQ(nsent, 0, "owned %d: over the limit", owned);
        KEXPECT(test_bit(TSQ_THROTTLED, &tp->tsq_flags));

        // The device gives back what it held, and one more buffer of ours.
        struct sk_buff *done_skb = alloc_skb(64, GFP_KERNEL);
        KASSERT(done_skb);
        done_skb->sk = sk;
        done_skb->destructor = tcp_wfree;
        atomic_add((int)done_skb->truesize, &sk->sk_wmem_alloc);
        atomic_sub(below, &sk->sk_wmem_alloc);
        if (owned)
            lock_sock(sk);
        kfree_skb(done_skb);
        KEXPECT(!test_bit(TSQ_THROTTLED, &tp->tsq_flags));
        for (int i = 0; i < 5000 && test_bit(TSQ_QUEUED, &tp->tsq_flags); i++)
            msleep(1);
        KEXPECT(!test_bit(TSQ_QUEUED, &tp->tsq_flags), "owned %d: the tasklet ran", owned);
        if (owned) {
            KEXPECT_EQ(nsent, 0, "the owner holds it");
            KEXPECT(test_bit(TCP_TSQ_DEFERRED, &tp->tsq_flags));
            release_sock(sk);
            KEXPECT(!test_bit(TCP_TSQ_DEFERRED, &tp->tsq_flags));
        }
        KEXPECT_EQ(nsent, 1, "owned %d: sent after the completion", owned);
        KEXPECT_EQ(atomic_read(&sk->sk_wmem_alloc), 1 + (sent ? (int)sent->truesize : 0),
                   "owned %d: the kept byte was returned", owned);
        done(sk);
    }
    prot.release_cb = saved_cb;
}

// The window offered: nothing when free space is below half the full
// space and below one MSS; rounded up to the scale; kept within one MSS
// without scaling; never moving the right edge back; cut for signed peers.
KTEST(tcp_xmit, receive_window_choice)
{
    KASSERT(ready());
    struct {
        const char *what;
        int rcvbuf, rmem;
        u32 ssthresh, rcv_wnd;
        u16 rcv_mss;
        u8 wscale;
        u32 want;
        bool short_of_space;            // free below half the full space
    } rows[] = {
        // full = 10000 (half of the buffer), free = (rcvbuf - rmem) / 2.
        { "below half and below an MSS", 20000, 19000, 100000, 0, 1000, 7, 0, true },
        { "below half, above an MSS", 20000, 12000, 100000, 0, 1000, 7, 4096, true },
        { "scaled: rounded up", 20000, 0, 100000, 0, 1000, 7, 10112, false },
        { "scaled: ssthresh bounds", 20000, 0, 3000, 0, 1000, 7, 3072, false },
        { "unscaled: whole segments", 20000, 1000, 100000, 0, 1000, 0, 9000, false },
        { "unscaled: kept within an MSS", 20000, 1000, 100000, 8800, 1000, 0, 8800, false },
        { "unscaled: more than free", 20000, 1000, 100000, 9600, 1000, 0, 9000, false },
        { "unscaled: one MSS per full space", 20000, 0, 100000, 4000, 10000, 0, 10000, false },
    };
    for (auto &r : rows) {
        struct sock *sk = sender();
        KASSERT(sk);
        struct tcp_sock *tp = tcp_sk(sk);
        sk->sk_rcvbuf = r.rcvbuf;
        atomic_set(&sk->sk_rmem_alloc, r.rmem);
        tp->window_clamp = 65535U << 14;
        tp->rcv_ssthresh = r.ssthresh;
        tp->rcv_wnd = r.rcv_wnd;
        tp->rx_opt.rcv_wscale = r.wscale;
        inet_csk(sk)->icsk_ack.rcv_mss = r.rcv_mss;
        inet_csk(sk)->icsk_ack.quick = 5;
        KEXPECT_EQ(__tcp_select_window(sk), r.want, "%s", r.what);
        KEXPECT_EQ(inet_csk(sk)->icsk_ack.quick, r.short_of_space ? 0 : 5,
                   "%s: quick ACKs end when space runs short", r.what);
        atomic_set(&sk->sk_rmem_alloc, 0);
        done(sk);
    }

    struct sock *sk = sender();
    KASSERT(sk);
    struct tcp_sock *tp = tcp_sk(sk);
    sk->sk_rcvbuf = 200000;
    tp->window_clamp = 65535U << 14;
    tp->rcv_ssthresh = 1 << 30;
    tp->rx_opt.rcv_wscale = 7;
    inet_csk(sk)->icsk_ack.rcv_mss = 1000;
    u16 w = tcp_select_window(sk);
    KEXPECT_EQ(w, 100096 >> 7);
    KEXPECT_EQ(tp->rcv_wnd, 100096u);
    // 60000 bytes arrive and stay unread: the edge stays where it was.
    tp->rcv_nxt += 60000;
    atomic_set(&sk->sk_rmem_alloc, 120000);
    w = tcp_select_window(sk);
    KEXPECT(((u32)w << 7) >= 100096u - 60000, "the offered edge never moves back (%u)", w);
    KEXPECT_EQ(tp->rcv_wup, tp->rcv_nxt);
    // Full: a zero window turns the fast path off.
    atomic_set(&sk->sk_rmem_alloc, 200000);
    tp->rcv_nxt += tp->rcv_wnd;
    tp->pred_flags = 1;
    KEXPECT_EQ(tcp_select_window(sk), 0);
    KEXPECT_EQ(tp->pred_flags, 0u);
    atomic_set(&sk->sk_rmem_alloc, 0);

    // Unscaled windows for a peer that reads them signed stop at 32767.
    tp->rx_opt.rcv_wscale = 0;
    tp->rcv_wup = tp->rcv_nxt;
    tp->rcv_wnd = 0;
    int saved = sysctl_tcp_workaround_signed_windows;
    sysctl_tcp_workaround_signed_windows = 1;
    KEXPECT_EQ(tcp_select_window(sk), 32767);
    sysctl_tcp_workaround_signed_windows = 0;
    KEXPECT_EQ(tcp_select_window(sk), 65535);
    sysctl_tcp_workaround_signed_windows = saved;
    done(sk);
}

// The first window: clamp, whole segments, scale from the largest buffer,
// the initial segment count, and the cut for signed peers.
KTEST(tcp_xmit, initial_window)
{
    struct {
        const char *what;
        int space;
        u32 mss, clamp, init_rwnd;
        int wscale_ok, signed_peer, rmem_max;
        u32 want_wnd, want_clamp;
        u8 want_scale;
    } rows[] = {
        { "6 MiB buffers", 87380, 1460, 0, 0, 1, 0, 6 << 20, 29200, 65535U << 7, 7 },
        { "no scaling", 87380, 1460, 0, 0, 0, 0, 6 << 20, 29200, 65535, 0 },
        { "route's initial window", 87380, 1460, 0, 4, 1, 0, 6 << 20, 5840, 65535U << 7, 7 },
        { "route's window past 2^32 bytes", 87380, 1460, 0, 2941759, 1, 0, 6 << 20, 86140,
          65535U << 7, 7 },
        { "large MSS", 87380, 9000, 0, 0, 1, 0, 6 << 20, 27000, 65535U << 7, 7 },
        { "clamp given", 87380, 1460, 20000, 0, 1, 0, 6 << 20, 18980, 20000, 0 },
        { "signed peer", 40000, 100, 0, 0, 0, 1, 6 << 20, 2000, 65535, 0 },
        { "negative space", -5, 1460, 0, 0, 1, 0, 6 << 20, 0, 65535U << 7, 7 },
        { "rmem_max wins", 87380, 1460, 0, 0, 1, 0, 16 << 20, 29200, 65535U << 9, 9 },
    };
    int saved_rmem2 = sysctl_tcp_rmem[2];
    u32 saved_rmem_max = sysctl_rmem_max;
    int saved_signed = sysctl_tcp_workaround_signed_windows;
    for (auto &r : rows) {
        sysctl_tcp_rmem[2] = 6 << 20;
        sysctl_rmem_max = (u32)r.rmem_max;
        sysctl_tcp_workaround_signed_windows = r.signed_peer;
        u32 wnd = 1, clamp = r.clamp;
        u8 scale = 99;
        tcp_select_initial_window(r.space, r.mss, &wnd, &clamp, r.wscale_ok, &scale, r.init_rwnd);
        KEXPECT_EQ(wnd, r.want_wnd, "%s", r.what);
        KEXPECT_EQ(clamp, r.want_clamp, "%s", r.what);
        KEXPECT_EQ(scale, r.want_scale, "%s", r.what);
    }
    sysctl_tcp_rmem[2] = saved_rmem2;
    sysctl_rmem_max = saved_rmem_max;
    sysctl_tcp_workaround_signed_windows = saved_signed;
}

// MSS from MTU and back, the floor, the half-window bound, the search's
// lower bound, and the current MSS less this segment's extra options.
KTEST(tcp_xmit, mss_arithmetic)
{
    KASSERT(ready());
    struct sock *sk = sender();
    KASSERT(sk);
    struct tcp_sock *tp = tcp_sk(sk);
    struct inet_connection_sock *icsk = inet_csk(sk);
    struct {
        const char *what;
        int mtu;
        u16 header_len, clamp, ext;
        int want;
        bool inverse;                   // tcp_mss_to_mtu gives the MTU back
    } rows[] = {
        { "plain", 1500, 20, 1460, 0, 1460, true },
        { "timestamps", 1500, 32, 1460, 0, 1448, true },
        { "peer's clamp", 1500, 32, 536, 0, 524, false },
        { "IP options", 1500, 20, 1460, 40, 1420, true },
        { "floor before options", 68, 32, 1460, 0, 36, false },
        { "loopback", 65535, 20, 65495, 0, 65495, true },
    };
    for (auto &r : rows) {
        tp->tcp_header_len = r.header_len;
        tp->rx_opt.mss_clamp = r.clamp;
        icsk->icsk_ext_hdr_len = r.ext;
        KEXPECT_EQ(tcp_mtu_to_mss(sk, r.mtu), r.want, "%s", r.what);
        if (r.inverse)
            KEXPECT_EQ(tcp_mss_to_mtu(sk, r.want), r.mtu, "%s: and back", r.what);
    }
    icsk->icsk_ext_hdr_len = 0;
    tp->tcp_header_len = 32;
    tp->rx_opt.mss_clamp = 1460;

    struct {
        u32 max_window;
        bool search;
        unsigned int want;
    } sync[] = {
        { 0, false, 1448 },             // no window seen yet
        { 100000, false, 1448 },
        { 1000, false, 500 },           // half the largest window
        { 400, false, 400 },            // under 512: the whole window
        { 20, false, 36 },              // never below 68 bytes of segment
        { 100000, true, 460 },          // searching: from the low bound up
    };
    for (auto &s : sync) {
        tp->max_window = s.max_window;
        icsk->icsk_mtup.enabled = s.search;
        icsk->icsk_mtup.search_low = 512;
        icsk->icsk_mtup.search_high = 1500;
        KEXPECT_EQ(tcp_sync_mss(sk, 1500), s.want, "max_window %u search %d", s.max_window,
                   s.search);
        KEXPECT_EQ(tp->mss_cache, s.want);
        KEXPECT_EQ(icsk->icsk_pmtu_cookie, 1500u);
    }
    tcp_sync_mss(sk, 1400);
    KEXPECT_EQ(icsk->icsk_mtup.search_high, 1400, "a smaller path lowers the search");

    icsk->icsk_mtup.enabled = 0;
    tp->max_window = 100000;
    tcp_sync_mss(sk, 1500);
    tp->rx_opt.tstamp_ok = 1;
    KEXPECT_EQ(tcp_current_mss(sk), 1448u);
    tp->rx_opt.num_sacks = 2;           // 4 + 2 x 8 bytes more
    KEXPECT_EQ(tcp_current_mss(sk), 1428u);
    tp->rx_opt.num_sacks = 0;
    tp->rx_opt.tstamp_ok = 0;
    KEXPECT_EQ(tcp_current_mss(sk), 1460u, "no timestamps after all: 12 bytes more");
    done(sk);
}

// A retransmission is counted and marked; small segments after it ride
// along up to one MSS unless SACKed; its acknowledged head is cut off;
// beyond the peer's window only the first unacknowledged segment goes;
// copies still in lower layers hold it back.
KTEST(tcp_xmit, retransmission_accounting_and_collapse)
{
    KASSERT(ready() && init_net.mib.tcp_statistics);
    struct {
        const char *what;
        bool sack_second;
        u32 acked;                      // bytes of the head acknowledged
        unsigned int want_len;
        u32 want_packets;
    } rows[] = {
        { "three collapse into one", false, 0, 300, 1 },
        { "a SACKed one stops it", true, 0, 100, 3 },
        { "the acknowledged head is cut", false, 40, 260, 1 },
    };
    for (auto &r : rows) {
        struct sock *sk = sender();
        KASSERT(sk);
        struct tcp_sock *tp = tcp_sk(sk);
        for (int i = 0; i < 3; i++)
            KASSERT(queue_data(sk, 100));
        tcp_write_xmit(sk, MSS, TCP_NAGLE_OFF, 0, GFP_KERNEL);
        KASSERT(nsent == 3 && tp->packets_out == 3);
        if (r.sack_second) {
            TCP_SKB_CB(queued(sk, 1))->sacked |= TCPCB_SACKED_ACKED;
            tp->sacked_out = 1;
            tp->rx_opt.sack_ok = 1;
        }
        tp->snd_una += r.acked;
        // The SACK mark on a segment that the collapse will free.
        tp->highest_sack = queued(sk, 2);
        // The device has freed the last copy: nothing is shared any more.
        kfree_skb(sent);
        sent = nullptr;
        u64 retrans = tcp_counter(TCP_MIB_RETRANSSEGS);
        struct sk_buff *head = tcp_write_queue_head(sk);
        KEXPECT_EQ(tcp_retransmit_skb(sk, head), 0, "%s", r.what);
        KEXPECT_EQ(nsent, 4, "%s", r.what);
        KEXPECT_EQ(sent_log[3].seq, 1000 + r.acked, "%s", r.what);
        KEXPECT_EQ(sent_log[3].len, r.want_len, "%s", r.what);
        KEXPECT_EQ(tp->packets_out, r.want_packets, "%s", r.what);
        KEXPECT_EQ(tp->retrans_out, 1u, "%s", r.what);
        KEXPECT_EQ(tp->total_retrans, 1u, "%s", r.what);
        KEXPECT_EQ(tp->undo_retrans, 1, "%s", r.what);
        KEXPECT_NE(tp->retrans_stamp, 0u, "%s", r.what);
        KEXPECT_EQ(TCP_SKB_CB(head)->sacked & TCPCB_RETRANS, TCPCB_RETRANS, "%s", r.what);
        KEXPECT_EQ(TCP_SKB_CB(head)->ack_seq, tp->snd_nxt, "%s", r.what);
        KEXPECT_EQ(tcp_counter(TCP_MIB_RETRANSSEGS), retrans + 1, "%s", r.what);
        KEXPECT(tp->highest_sack == queued(sk, r.want_packets == 1 ? 0 : 2),
                "%s: the mark moves to the merged segment", r.what);
        done(sk);
    }

    struct sock *sk = sender();
    KASSERT(sk);
    struct tcp_sock *tp = tcp_sk(sk);
    for (int i = 0; i < 2; i++)
        KASSERT(queue_data(sk, 100));
    tcp_write_xmit(sk, MSS, TCP_NAGLE_OFF, 0, GFP_KERNEL);
    sysctl_tcp_retrans_collapse = 0;
    tp->snd_wnd = 50;
    KEXPECT_EQ(tcp_retransmit_skb(sk, queued(sk, 1)), -EAGAIN, "past the window");
    KEXPECT_EQ(tcp_retransmit_skb(sk, queued(sk, 0)), 0, "the first one probes");
    KEXPECT_EQ(sent_log[nsent - 1].len, 100u, "without collapsing");
    tp->snd_wnd = 100000;
    u64 fails = net_mib(&init_net, NET_MIB_TCPRETRANSFAIL);
    atomic_add(1 << 20, &sk->sk_wmem_alloc);
    KEXPECT_EQ(tcp_retransmit_skb(sk, queued(sk, 1)), -EAGAIN, "copies still below");
    KEXPECT_EQ(net_mib(&init_net, NET_MIB_TCPRETRANSFAIL), fails + 1);
    KEXPECT_EQ(tp->undo_retrans, 1, "a failed retransmission never proves spurious");
    atomic_sub(1 << 20, &sk->sk_wmem_alloc);
    sysctl_tcp_retrans_collapse = 1;
    done(sk);
}

// The queue walk sends the lost segments in order, skips SACKed and
// already retransmitted ones, and stops at the congestion window.
KTEST(tcp_xmit, retransmit_queue_walk)
{
    KASSERT(ready());
    struct {
        u32 cwnd;
        int want;                       // retransmissions
    } rows[] = { { 10, 2 }, { 3, 1 }, { 2, 0 } };
    for (auto &r : rows) {
        struct sock *sk = sender();
        KASSERT(sk);
        struct tcp_sock *tp = tcp_sk(sk);
        sysctl_tcp_retrans_collapse = 0;
        for (int i = 0; i < 5; i++)
            KASSERT(queue_data(sk, 100));
        tcp_write_xmit(sk, MSS, TCP_NAGLE_OFF, 0, GFP_KERNEL);
        KASSERT(nsent == 5);
        // 0 lost, 1 SACKed, 2 lost, 3 lost but already retransmitted, 4 in flight.
        TCP_SKB_CB(queued(sk, 0))->sacked = TCPCB_LOST;
        TCP_SKB_CB(queued(sk, 1))->sacked = TCPCB_SACKED_ACKED;
        TCP_SKB_CB(queued(sk, 2))->sacked = TCPCB_LOST;
        TCP_SKB_CB(queued(sk, 3))->sacked = TCPCB_LOST | TCPCB_SACKED_RETRANS;
        tp->lost_out = 3;
        tp->retransmit_high = 1400;     // the end of the marked losses
        tp->sacked_out = 1;
        tp->retrans_out = 1;
        tp->rx_opt.sack_ok = 1;
        tp->snd_cwnd = r.cwnd;
        tcp_xmit_retransmit_queue(sk);
        KEXPECT_EQ(nsent - 5, r.want, "cwnd %u", r.cwnd);
        if (r.want >= 1)
            KEXPECT_EQ(sent_log[5].seq, 1000u);
        if (r.want >= 2)
            KEXPECT_EQ(sent_log[6].seq, 1200u);
        sysctl_tcp_retrans_collapse = 1;
        done(sk);
    }
}

// Segments without data: the ACK's acceptable sequence, the reset and its
// counter, window probes one below snd_una, a FIN that rides on unsent
// data or goes alone, and a wakeup that sends the waiting head.
KTEST(tcp_xmit, control_segments)
{
    KASSERT(ready() && init_net.mib.tcp_statistics);
    struct sock *sk = sender();
    KASSERT(sk);
    struct tcp_sock *tp = tcp_sk(sk);
    tp->snd_nxt = 5000;
    tp->snd_una = 1000;
    tp->snd_wnd = 100000;
    tcp_send_ack(sk);
    KEXPECT(nsent == 1 && sent_log[0].seq == 5000 && sent_log[0].flags == TCPHDR_ACK);
    KEXPECT_EQ(sent_log[0].ack_seq, tp->rcv_nxt);
    tp->snd_wnd = 3000;                 // shrank below snd_nxt
    tcp_send_ack(sk);
    KEXPECT_EQ(sent_log[1].seq, 4000u);

    u64 rsts = tcp_counter(TCP_MIB_OUTRSTS);
    tcp_send_active_reset(sk, GFP_KERNEL);
    KEXPECT_EQ(sent_log[2].flags, TCPHDR_ACK | TCPHDR_RST);
    KEXPECT_EQ(tcp_counter(TCP_MIB_OUTRSTS), rsts + 1);

    KEXPECT_EQ(tcp_xmit_probe_skb(sk, 0), 0);
    KEXPECT_EQ(sent_log[3].seq, 999u, "an old sequence: the peer must answer");
    KEXPECT_EQ(tcp_xmit_probe_skb(sk, 1), 0);
    KEXPECT_EQ(sent_log[4].seq, 1000u);
    KEXPECT(tcp_write_queue_empty(sk), "nothing of it is queued");
    done(sk);

    // FIN on the last unsent segment: no segment of its own; as one
    // segment with FIN it goes even with the congestion window closed.
    sk = sender();
    KASSERT(sk);
    tp = tcp_sk(sk);
    tp->snd_cwnd = 0;
    struct sk_buff *last = queue_data(sk, 100);
    KASSERT(last);
    u32 wseq = tp->write_seq;
    tcp_send_fin(sk);
    KEXPECT_EQ(tcp_write_queue_tail(sk), last);
    KEXPECT_EQ(tcp_write_queue_head(sk), last);
    KEXPECT(TCP_SKB_CB(last)->tcp_flags & TCPHDR_FIN);
    KEXPECT_EQ(TCP_SKB_CB(last)->end_seq, wseq + 1);
    KEXPECT_EQ(tp->write_seq, wseq + 1);
    KEXPECT(nsent == 1 && (sent_log[0].flags & TCPHDR_FIN) && sent_log[0].len == 100);
    // Nothing unsent: a FIN segment of its own, sent at once.
    tcp_send_fin(sk);
    KEXPECT(nsent == 2 && sent_log[1].flags == (TCPHDR_ACK | TCPHDR_FIN) &&
            sent_log[1].len == 0 && sent_log[1].seq == wseq + 1);
    done(sk);

    // A window wakeup sends what fits of the head, pushed.
    sk = sender();
    KASSERT(sk);
    tp = tcp_sk(sk);
    tp->snd_cwnd = 0;
    KASSERT(queue_data(sk, 300));
    KEXPECT_EQ(tcp_write_wakeup(sk), 0);
    KEXPECT(nsent == 1 && sent_log[0].len == 300 && (sent_log[0].flags & TCPHDR_PSH));
    KEXPECT_EQ(tp->snd_nxt, tp->write_seq);
    KEXPECT_EQ(tp->pushed_seq, tp->write_seq);
    // Nothing inside the window: a bare probe.
    KEXPECT_EQ(tcp_write_wakeup(sk), 0);
    KEXPECT(nsent == 2 && sent_log[1].len == 0 && sent_log[1].seq == tp->snd_una - 1);
    sk->sk_state = TCP_CLOSE;
    KEXPECT_EQ(tcp_write_wakeup(sk), -1);
    sk->sk_state = TCP_ESTABLISHED;
    done(sk);
}

// The delayed ACK's timer: bounded by the mode and the RTT, sent at once
// when the last one was blocked; on expiry the ACK goes, ato grows in bulk
// mode and an interactive one falls back to the minimum.
KTEST(tcp_xmit, delayed_ack)
{
    KASSERT(ready());
    struct sock *sk = sender();
    KASSERT(sk);
    struct tcp_sock *tp = tcp_sk(sk);
    struct inet_connection_sock *icsk = inet_csk(sk);
    icsk->icsk_ack.ato = 200;
    unsigned long before = jiffies;
    tcp_send_delayed_ack(sk);
    unsigned long after = jiffies;
    KEXPECT_EQ(icsk->icsk_ack.pending, ICSK_ACK_SCHED | ICSK_ACK_TIMER);
    KEXPECT(time_after_eq(icsk->icsk_ack.timeout, before + 125) &&
                time_before_eq(icsk->icsk_ack.timeout, after + 125),
            "half a second in bulk mode");
    KEXPECT_EQ(nsent, 0);
    icsk->icsk_ack.blocked = 1;
    tcp_send_delayed_ack(sk);
    KEXPECT_EQ(nsent, 1, "blocked before: now");
    KEXPECT_EQ(icsk->icsk_ack.pending, 0, "the ACK clears the schedule");
    sk_stop_timer(sk, &icsk->icsk_delack_timer);

    struct {
        bool pingpong;
        u32 ato_before, want_ato;
    } rows[] = { { false, 40, 80 }, { false, 200, 250 }, { true, 40, TCP_ATO_MIN } };
    u64 delacks = net_mib(&init_net, NET_MIB_DELAYEDACKS);
    for (auto &r : rows) {
        icsk->icsk_ack.pingpong = r.pingpong;
        icsk->icsk_ack.ato = r.ato_before;
        icsk->icsk_ack.pending = ICSK_ACK_SCHED | ICSK_ACK_TIMER;
        icsk->icsk_ack.timeout = jiffies - 1;
        int n = nsent;
        tcp_delack_timer_handler(sk);
        KEXPECT_EQ(nsent, n + 1, "pingpong %d", r.pingpong);
        KEXPECT_EQ(icsk->icsk_ack.ato, r.want_ato, "pingpong %d ato %u", r.pingpong,
                   r.ato_before);
        KEXPECT_EQ(icsk->icsk_ack.pingpong, 0);
    }
    KEXPECT_EQ(net_mib(&init_net, NET_MIB_DELAYEDACKS), delacks + 3);
    (void)tp;
    done(sk);
}

// The loss probe fires after 2 RTT (1.5 RTT + 200 ms with one segment
// out), never later than the RTO, and only with SACK in Open with an RTT.
KTEST(tcp_xmit, loss_probe_schedule)
{
    KASSERT(ready());
    struct {
        const char *what;
        u32 packets_out, srtt8;
        bool sack, pending_rto;
        long want;                      // jiffies, -1: refused
    } rows[] = {
        { "one segment out", 1, 25 * 8, true, true, 87 },
        { "several out", 3, 25 * 8, true, true, 50 },
        { "the RTO comes first", 3, 200 * 8, true, true, 250 },
        { "no SACK", 1, 25 * 8, false, true, -1 },
        { "no RTT", 1, 0, true, true, -1 },
        { "no retransmission timer", 1, 25 * 8, true, false, -1 },
    };
    for (auto &r : rows) {
        struct sock *sk = sender();
        KASSERT(sk);
        struct tcp_sock *tp = tcp_sk(sk);
        struct inet_connection_sock *icsk = inet_csk(sk);
        tp->packets_out = r.packets_out;
        tp->srtt = r.srtt8;
        tp->rx_opt.sack_ok = r.sack;
        if (r.pending_rto)
            inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, 250, TCP_RTO_MAX);
        unsigned long rto_expiry = icsk->icsk_timeout;
        unsigned long before = jiffies;
        bool armed = tcp_schedule_loss_probe(sk);
        unsigned long after = jiffies;
        KEXPECT_EQ(armed, r.want >= 0, "%s", r.what);
        if (armed) {
            KEXPECT_EQ(icsk->icsk_pending, ICSK_TIME_LOSS_PROBE, "%s", r.what);
            if (r.want == 250) {
                KEXPECT_EQ(icsk->icsk_timeout, rto_expiry, "%s", r.what);
            } else {
                KEXPECT(time_after_eq(icsk->icsk_timeout, before + r.want) &&
                            time_before_eq(icsk->icsk_timeout, after + r.want),
                        "%s: %ld after the call, want %ld", r.what,
                        (long)(icsk->icsk_timeout - after), r.want);
            }
        }
        tp->packets_out = 0;
        done(sk);
    }
}

// New data on an idle connection starts the retransmission timer once, at
// the loss probe's time when one is due, else at the RTO; a forced probe
// (push_one 2) schedules no probe and gets the RTO. The timer runs at the
// expiry recorded and holds one reference.
KTEST(tcp_xmit, new_data_starts_the_retransmission_timer)
{
    KASSERT(ready());
    const struct {
        const char *what;
        u32 srtt8;
        int push_one;
        int pending;
        long want;                      // jiffies from the call
    } rows[] = {
        { "no RTT: the RTO", 0, 0, ICSK_TIME_RETRANS, TCP_TIMEOUT_INIT },
        { "an RTT: the loss probe", 25 * 8, 0, ICSK_TIME_LOSS_PROBE, 87 },
        { "a forced probe: the RTO", 25 * 8, 2, ICSK_TIME_RETRANS, TCP_TIMEOUT_INIT },
    };
    for (const auto &r : rows) {
        struct sock *sk = sender();
        KASSERT(sk);
        struct tcp_sock *tp = tcp_sk(sk);
        struct inet_connection_sock *icsk = inet_csk(sk);
        tp->srtt = r.srtt8;
        tp->rx_opt.sack_ok = 1;
        icsk->icsk_rto = TCP_TIMEOUT_INIT;
        KASSERT(queue_data(sk, 100));
        const int refs = atomic_read(&sk->sk_refcnt);
        const unsigned long before = jiffies;
        tcp_write_xmit(sk, MSS, TCP_NAGLE_OFF, r.push_one, GFP_KERNEL);
        const unsigned long after = jiffies;
        KEXPECT_EQ(nsent, 1, "%s", r.what);
        KEXPECT_EQ(icsk->icsk_pending, r.pending, "%s", r.what);
        KEXPECT(time_after_eq(icsk->icsk_timeout, before + r.want) &&
                    time_before_eq(icsk->icsk_timeout, after + r.want),
                "%s: %ld after the call, want %ld", r.what, (long)(icsk->icsk_timeout - after), r.want);
        struct timer_list *t = &icsk->icsk_retransmit_timer;
        KEXPECT(timer_pending(t), "%s", r.what);
        KEXPECT(!time_before(t->expires, icsk->icsk_timeout) &&
                    !time_after(t->expires, icsk->icsk_timeout + r.want / 64 + 1),
                "%s: timer at %ld, expiry %ld", r.what, (long)(t->expires - after),
                (long)(icsk->icsk_timeout - after));
        KEXPECT_EQ(atomic_read(&sk->sk_refcnt), refs + 1, "%s: the timer's reference", r.what);
        ack_all(sk);
        done(sk);
    }
}

// The retransmission timer doubles the RTO up to its cap, gives up with
// ETIMEDOUT when the retries' time has passed, and against a zero window
// that ACKs still answer it retransmits without ever giving up.
KTEST(tcp_xmit, retransmission_timer_backs_off_and_gives_up)
{
    KASSERT(ready());
    struct sock *sk = sender();
    KASSERT(sk);
    struct tcp_sock *tp = tcp_sk(sk);
    struct inet_connection_sock *icsk = inet_csk(sk);
    KASSERT(queue_data(sk, 100));
    tcp_write_xmit(sk, MSS, TCP_NAGLE_OFF, 0, GFP_KERNEL);
    u32 rto = icsk->icsk_rto;
    for (int i = 1; i <= 10; i++) {
        int n = nsent;
        tcp_retransmit_timer(sk);
        KEXPECT_EQ(nsent, n + 1, "round %d", i);
        KEXPECT_EQ(icsk->icsk_retransmits, i);
        KEXPECT_EQ(icsk->icsk_backoff, i);
        rto = rto * 2 < TCP_RTO_MAX ? rto * 2 : TCP_RTO_MAX;
        KEXPECT_EQ(icsk->icsk_rto, rto, "round %d", i);
        KEXPECT_EQ(icsk->icsk_pending, ICSK_TIME_RETRANS);
    }
    KEXPECT_EQ(sk->sk_err, 0);
    // 15 retries' worth of time since the first retransmission.
    tp->retrans_stamp = tcp_time_stamp - 231150;
    tcp_retransmit_timer(sk);
    KEXPECT_EQ(sk->sk_err, ETIMEDOUT);
    KEXPECT_EQ(sk->sk_state, TCP_CLOSE);
    sk->sk_err = 0;
    done(sk);

    sk = sender();
    KASSERT(sk);
    tp = tcp_sk(sk);
    icsk = inet_csk(sk);
    KASSERT(queue_data(sk, 100));
    tcp_write_xmit(sk, MSS, TCP_NAGLE_OFF, 0, GFP_KERNEL);
    tp->snd_wnd = 0;
    tp->retrans_stamp = tcp_time_stamp - 1000000;
    icsk->icsk_retransmits = 20;
    for (int i = 0; i < 3; i++) {
        tp->rcv_tstamp = tcp_time_stamp;
        int n = nsent;
        tcp_retransmit_timer(sk);
        KEXPECT_EQ(nsent, n + 1, "the window probe in effect");
        KEXPECT_EQ(icsk->icsk_backoff, 0, "no back-off");
        KEXPECT_EQ(sk->sk_state, TCP_ESTABLISHED, "never timed out while ACKs come");
    }
    tp->rcv_tstamp = tcp_time_stamp - TCP_RTO_MAX - 1;
    tcp_retransmit_timer(sk);
    KEXPECT_EQ(sk->sk_err, ETIMEDOUT, "silent for two minutes");
    sk->sk_err = 0;
    done(sk);
}

// A zero-window probe doubles its interval up to the retry tunable; the
// 8-bit exponent never wraps back to the shortest interval, and the 8-bit
// probe count still ends a silent peer, whatever the tunable holds.
KTEST(tcp_xmit, zero_window_probe_backoff_stays_in_range)
{
    KASSERT(ready());
    const int saved_retries2 = sysctl_tcp_retries2;
    struct {
        int retries2;
        u8 backoff, want;
        unsigned long when;             // the RTO is 250
    } rows[] = {
        { 15, 3, 4, 4000 },       { 15, 15, 15, TCP_RTO_MAX },  { 300, 254, 255, TCP_RTO_MAX },
        { 300, 255, 255, TCP_RTO_MAX }, { -1, 255, 255, TCP_RTO_MAX }, { -1, 0, 0, 250 },
    };
    for (auto &r : rows) {
        struct sock *sk = sender();
        KASSERT(sk);
        struct tcp_sock *tp = tcp_sk(sk);
        struct inet_connection_sock *icsk = inet_csk(sk);
        tp->snd_wnd = 0;
        KASSERT(queue_data(sk, 100));
        sysctl_tcp_retries2 = r.retries2;
        icsk->icsk_backoff = r.backoff;
        const unsigned long j0 = jiffies;
        tcp_send_probe0(sk);
        const unsigned long j1 = jiffies;
        sysctl_tcp_retries2 = saved_retries2;
        KEXPECT_EQ(icsk->icsk_backoff, r.want, "retries2 %d backoff %u", r.retries2, r.backoff);
        KEXPECT_EQ(icsk->icsk_pending, ICSK_TIME_PROBE0);
        KEXPECT(icsk->icsk_timeout - j1 <= r.when && r.when <= icsk->icsk_timeout - j0,
                "retries2 %d backoff %u: armed for %lu", r.retries2, r.backoff,
                icsk->icsk_timeout - j0);
        done(sk);
    }

    // A silent peer is given up once the probes pass the bound, also a
    // bound past what the 8-bit count holds.
    static const struct {
        int retries2;
        u8 probes;
        bool gives_up;
    } ends[] = { { 15, 15, false }, { 15, 16, true }, { 300, 254, false }, { 300, 255, true } };
    for (const auto &e : ends) {
        struct sock *sk = sender();
        KASSERT(sk);
        struct inet_connection_sock *icsk = inet_csk(sk);
        tcp_sk(sk)->snd_wnd = 0;
        KASSERT(queue_data(sk, 100));
        sysctl_tcp_retries2 = e.retries2;
        icsk->icsk_probes_out = e.probes;
        icsk->icsk_pending = ICSK_TIME_PROBE0;
        icsk->icsk_timeout = jiffies;
        tcp_write_timer_handler(sk);
        sysctl_tcp_retries2 = saved_retries2;
        KEXPECT_EQ(sk->sk_err, e.gives_up ? ETIMEDOUT : 0, "retries2 %d probes %u", e.retries2,
                   e.probes);
        KEXPECT_EQ(sk->sk_state, e.gives_up ? TCP_CLOSE : TCP_ESTABLISHED, "retries2 %d probes %u",
                   e.retries2, e.probes);
        sk->sk_err = 0;
        done(sk);
    }
    sysctl_tcp_retries2 = saved_retries2;
}

// The shrunk-window report names the peer in its own family's notation.
KTEST(tcp_xmit, shrunk_window_report_names_the_peer)
{
    KASSERT(ready());
    char on[] = "format shrunk +p", off[] = "format shrunk -p";
    KASSERT(ddebug_exec_queries(on, nullptr) >= 1);
    const int saved_level = console_loglevel;
    console_loglevel = 8;
    const char *text;
    {
        ktest_console_capture cap;
        static const int families[] = { AF_INET, AF_INET6 };
        for (int family : families) {
            struct sock *sk = sender();
            KASSERT(sk);
            struct tcp_sock *tp = tcp_sk(sk);
            KASSERT(queue_data(sk, 100));
            tcp_write_xmit(sk, MSS, TCP_NAGLE_OFF, 0, GFP_KERNEL);
            tp->snd_wnd = 0;
            tp->rcv_tstamp = tcp_time_stamp;
            if (family == AF_INET6) {
                struct in6_addr *d = sk_v6_daddr(sk);
                memset(d, 0, sizeof(*d));
                d->s6_addr[0] = 0x20;
                d->s6_addr[1] = 0x01;
                d->s6_addr[15] = 0x07;
                sk->sk_family = AF_INET6;
            }
            tcp_retransmit_timer(sk);
            sk->sk_family = AF_INET;
            done(sk);
        }
        text = cap.finish();
    }
    console_loglevel = saved_level;
    ddebug_exec_queries(off, nullptr);
    KEXPECT(strstr(text, "Peer 192.0.2.30:4000/3000 unexpectedly shrunk window"), "%s", text);
    KEXPECT(strstr(text, "Peer 2001:0000:0000:0000:0000:0000:0000:0007:4000/3000 unexpectedly "
                         "shrunk window"),
            "%s", text);
}

namespace {

int fo_synacks;
int fo_rtx_syn_ack(struct sock *, struct request_sock *)
{
    fo_synacks++;
    return 0;
}
void fo_syn_ack_timeout(struct sock *, struct request_sock *) {}
struct request_sock_ops fo_ops;

} // namespace

// A passive Fast Open child retransmits only its SYN-ACK and gives up after
// the retries, even when the sysctl asks for more than the request's
// expiry count can hold.
KTEST(tcp_xmit, fast_open_child_synack_retries_end)
{
    KASSERT(ready());
    const int saved = sysctl_tcp_synack_retries;
    fo_ops = tcp_request_sock_ops;
    fo_ops.rtx_syn_ack = fo_rtx_syn_ack;
    fo_ops.syn_ack_timeout = fo_syn_ack_timeout;
    const struct {
        int synack_retries;
        int want;                       // SYN-ACKs before it gives up
    } rows[] = { { 5, 6 }, { 200, REQSK_TIMEOUT_MAX }, { INT_MAX, REQSK_TIMEOUT_MAX } };
    for (const auto &r : rows) {
        sysctl_tcp_synack_retries = r.synack_retries;
        struct sock *lsk = tcp_test_sock();
        struct sock *sk = sender();
        KASSERT(lsk && sk);
        struct fastopen_queue fq = {};
        spin_lock_init(&fq.lock);
        fq.max_qlen = 4;
        fq.qlen = 1;
        inet_csk(lsk)->icsk_accept_queue.fastopenq = &fq;
        struct request_sock *req = reqsk_alloc(&fo_ops);
        KASSERT(req);
        memset(req, 0, sizeof(struct tcp_request_sock));
        req->rsk_ops = &fo_ops;         // accepted already: no child linked
        sock_hold(lsk);
        tcp_rsk(req)->listener = lsk;
        tcp_sk(sk)->fastopen_rsk = req;
        sk->sk_state = TCP_SYN_RECV;
        fo_synacks = 0;
        int rounds = 0;
        while (sk->sk_state != TCP_CLOSE && rounds < 3 * REQSK_TIMEOUT_MAX) {
            tcp_retransmit_timer(sk);
            rounds++;
        }
        KEXPECT_EQ(sk->sk_state, TCP_CLOSE, "retries %d: still trying after %d expiries",
                   r.synack_retries, rounds);
        KEXPECT_EQ(fo_synacks, r.want, "retries %d", r.synack_retries);
        KEXPECT_EQ(sk->sk_err, ETIMEDOUT, "retries %d", r.synack_retries);
        if (sk->sk_state != TCP_CLOSE) {
            // Leave nothing pointing at the request.
            tcp_sk(sk)->fastopen_rsk = nullptr;
            tcp_rsk(req)->listener = nullptr;
            sock_put(lsk);
            reqsk_free(req);
        }
        KEXPECT_EQ(tcp_sk(sk)->fastopen_rsk, nullptr);
        KEXPECT_EQ(fq.qlen, 0, "retries %d", r.synack_retries);
        sk->sk_err = 0;
        done(sk);
        inet_csk(lsk)->icsk_accept_queue.fastopenq = nullptr;
        finish(lsk);
    }
    sysctl_tcp_synack_retries = saved;
}

// Timers that fire while the user owns the socket leave their work for
// the lock's release, each deferral keeping the reference its timer held;
// the release retransmits, and that segment carries the delayed ACK.
KTEST(tcp_xmit, timer_work_waits_for_the_owner)
{
    KASSERT(ready());
    void (*saved_cb)(struct sock *) = prot.release_cb;
    prot.release_cb = tcp_release_cb;
    struct sock *sk = sender();
    KASSERT(sk);
    struct tcp_sock *tp = tcp_sk(sk);
    struct inet_connection_sock *icsk = inet_csk(sk);
    KASSERT(queue_data(sk, 100));
    tcp_write_xmit(sk, MSS, TCP_NAGLE_OFF, 0, GFP_KERNEL);
    KASSERT(nsent == 1);
    u64 locked = net_mib(&init_net, NET_MIB_DELAYEDACKLOCKED);
    const unsigned long both = (1UL << TCP_WRITE_TIMER_DEFERRED) |
                               (1UL << TCP_DELACK_TIMER_DEFERRED);
    // The socket's own reference, one per armed timer, one per deferral.
    auto refs_accounted = [&]() {
        unsigned long flags = READ_ONCE(tp->tsq_flags);
        return atomic_read(&sk->sk_refcnt) ==
               1 + timer_pending(&icsk->icsk_retransmit_timer) +
                   timer_pending(&icsk->icsk_delack_timer) + !!(flags & (1UL << TCP_WRITE_TIMER_DEFERRED)) +
                   !!(flags & (1UL << TCP_DELACK_TIMER_DEFERRED));
    };
    KEXPECT(refs_accounted());

    lock_sock(sk);
    icsk->icsk_ack.pending = ICSK_ACK_SCHED;
    inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, 1, TCP_RTO_MAX);
    inet_csk_reset_xmit_timer(sk, ICSK_TIME_DACK, 1, TCP_RTO_MAX);
    for (int i = 0; i < 5000 && (READ_ONCE(tp->tsq_flags) & both) != both; i++)
        msleep(1);
    KEXPECT_EQ(READ_ONCE(tp->tsq_flags) & both, both, "both timers fired and deferred");
    KEXPECT_EQ(nsent, 1, "nothing sent while owned");
    KEXPECT_EQ(icsk->icsk_ack.blocked, 1);
    KEXPECT_EQ(net_mib(&init_net, NET_MIB_DELAYEDACKLOCKED), locked + 1);
    KEXPECT(refs_accounted(), "deferred");
    release_sock(sk);

    KEXPECT_EQ(READ_ONCE(tp->tsq_flags) & both, 0ul);
    KEXPECT(refs_accounted(), "released");
    KEXPECT_EQ(nsent, 2, "the retransmission at the release");
    KEXPECT(nsent == 2 && sent_log[1].seq == 1000 && sent_log[1].len == 100 &&
            (sent_log[1].flags & TCPHDR_ACK));
    KEXPECT_EQ(icsk->icsk_ack.pending, 0, "the ACK went with it");
    KEXPECT_EQ(icsk->icsk_retransmits, 1);
    done(sk);
    prot.release_cb = saved_cb;
}

// Keepalive on an idle connection: a probe per interval (one below
// snd_una), and after the probe count a reset and ETIMEDOUT.
KTEST(tcp_xmit, keepalive_probes_then_gives_up)
{
    KASSERT(ready());
    struct sock *sk = sender();
    KASSERT(sk);
    struct tcp_sock *tp = tcp_sk(sk);
    tp->keepalive_time = 1;
    tp->keepalive_intvl = 1;
    tp->keepalive_probes = 2;
    tp->rcv_tstamp = tcp_time_stamp - 1000;
    inet_csk(sk)->icsk_ack.lrcvtime = tcp_time_stamp - 1000;
    // Owned, as a setsockopt holds it: the timer, due a jiffy on, gives up
    // on a socket without the flag, and a stalled host can let that jiffy
    // pass in between; on an owned socket it only comes back later.
    lock_sock(sk);
    tcp_set_keepalive(sk, 1);
    sock_set_flag(sk, SOCK_KEEPOPEN);
    release_sock(sk);
    for (int i = 0; i < 5000 && READ_ONCE(sk->sk_state) != TCP_CLOSE; i++)
        msleep(1);
    KEXPECT_EQ(sk->sk_state, TCP_CLOSE);
    KEXPECT_EQ(sk->sk_err, ETIMEDOUT);
    KEXPECT_EQ(nsent, 3, "two probes and the reset");
    for (int i = 0; i < 2 && i < nsent; i++)
        KEXPECT(sent_log[i].seq == 999 && sent_log[i].len == 0 &&
                    sent_log[i].flags == TCPHDR_ACK, "probe %d", i);
    KEXPECT(nsent == 3 && (sent_log[2].flags & TCPHDR_RST));
    sk->sk_err = 0;
    done(sk);

    // A probe tunable past the 8-bit count ends once the count is full.
    const int saved_probes = sysctl_tcp_keepalive_probes;
    sysctl_tcp_keepalive_probes = 300;
    sk = sender();
    KASSERT(sk);
    tp = tcp_sk(sk);
    tp->keepalive_time = 1;
    tp->keepalive_intvl = 1;
    tp->rcv_tstamp = tcp_time_stamp - 1000;
    inet_csk(sk)->icsk_ack.lrcvtime = tcp_time_stamp - 1000;
    inet_csk(sk)->icsk_probes_out = 255;
    lock_sock(sk);
    tcp_set_keepalive(sk, 1);
    sock_set_flag(sk, SOCK_KEEPOPEN);
    release_sock(sk);
    for (int i = 0; i < 5000 && READ_ONCE(sk->sk_state) != TCP_CLOSE; i++)
        msleep(1);
    sysctl_tcp_keepalive_probes = saved_probes;
    KEXPECT_EQ(sk->sk_err, ETIMEDOUT);
    KEXPECT(nsent == 1 && (sent_log[0].flags & TCPHDR_RST), "only the reset: %d sent", nsent);
    sk->sk_err = 0;
    done(sk);
}

// The path-MTU probe: two segments' worth built from the queue's head,
// only with a congestion window of at least 11.
KTEST(tcp_xmit, mtu_probe_needs_the_window)
{
    KASSERT(ready());
    struct {
        u32 cwnd;
        unsigned int first_len;
    } rows[] = { { 10, MSS }, { 11, 2 * MSS } };
    for (auto &r : rows) {
        struct sock *sk = sender();
        KASSERT(sk);
        struct tcp_sock *tp = tcp_sk(sk);
        struct inet_connection_sock *icsk = inet_csk(sk);
        icsk->icsk_mtup.enabled = 1;
        tp->rx_opt.mss_clamp = 2960;
        icsk->icsk_mtup.search_high = 3000;
        icsk->icsk_mtup.search_low = 1040;
        tp->snd_cwnd = r.cwnd;
        for (int i = 0; i < 7; i++)
            KASSERT(queue_data(sk, MSS));
        tcp_write_xmit(sk, MSS, TCP_NAGLE_OFF, 0, GFP_KERNEL);
        KASSERT(nsent >= 1);
        KEXPECT_EQ(sent_log[0].len, r.first_len, "cwnd %u", r.cwnd);
        if (r.first_len == 2 * MSS) {
            KEXPECT_EQ(icsk->icsk_mtup.probe_size, 2 * (int)MSS + 40);
            KEXPECT_EQ(tp->mtu_probe.probe_seq_start, 1000u);
            KEXPECT_EQ(tp->mtu_probe.probe_seq_end, 3000u);
            KEXPECT_EQ(skb_queue_len(&sk->sk_write_queue), 6u, "two merged into the probe");
            KEXPECT(tp->highest_sack == tcp_write_queue_head(sk), "the mark is not left freed");
            KEXPECT(memcmp(tcp_write_queue_head(sk)->data, "qq", 2) == 0);
        } else {
            KEXPECT_EQ(icsk->icsk_mtup.probe_size, 0);
        }
        done(sk);
    }
}

// The loss probe's timer sends one new segment whatever the window, or
// else the last MSS of the tail again, once until acknowledged; the
// retransmission timer takes over after it.
KTEST(tcp_xmit, loss_probe_sends_new_data_or_the_tail)
{
    KASSERT(ready());
    struct sock *sk = sender();
    KASSERT(sk);
    struct tcp_sock *tp = tcp_sk(sk);
    u64 probes = net_mib(&init_net, NET_MIB_TCPLOSSPROBES);
    KASSERT(queue_data(sk, 3 * MSS));
    tcp_write_xmit(sk, MSS, TCP_NAGLE_OFF, 0, GFP_KERNEL);
    KASSERT(nsent == 1 && tp->packets_out == 3);
    kfree_skb(sent);
    sent = nullptr;
    KASSERT(queue_data(sk, 200));
    tp->snd_cwnd = 3;                   // full
    tcp_send_loss_probe(sk);
    KEXPECT(nsent == 2 && sent_log[1].len == 200, "new data despite the window");
    KEXPECT_EQ(inet_csk(sk)->icsk_pending, ICSK_TIME_RETRANS);

    tcp_send_loss_probe(sk);
    KEXPECT_EQ(nsent, 3);
    KEXPECT(nsent == 3 && sent_log[2].seq == 1000 + 3 * MSS && sent_log[2].len == 200,
            "the tail again");
    KEXPECT_EQ(tp->tlp_high_seq, tp->snd_nxt);
    tcp_send_loss_probe(sk);
    KEXPECT_EQ(nsent, 3, "one probe outstanding is enough");
    KEXPECT_EQ(net_mib(&init_net, NET_MIB_TCPLOSSPROBES), probes + 2);

    // A large tail: only its last MSS.
    tp->tlp_high_seq = 0;
    struct sk_buff *tail = tcp_write_queue_tail(sk);
    tcp_unlink_write_queue(tail, sk);
    sk_wmem_free_skb(sk, tail);
    tp->snd_nxt = tp->write_seq = 1000 + 3 * MSS;
    tp->packets_out = 3;
    tcp_send_loss_probe(sk);
    KEXPECT(nsent == 4 && sent_log[3].seq == 1000 + 2 * MSS && sent_log[3].len == MSS,
            "the last MSS of three");
    KEXPECT_EQ(skb_queue_len(&sk->sk_write_queue), 2u);
    done(sk);
}

// IP options set on a connection socket travel in every segment: the
// extra header length follows the options' length and the MSS shrinks by
// it; clearing them gives the room back.
KTEST(tcp_xmit, ip_options_make_room_in_the_mss)
{
    KASSERT(ready());
    struct sock *sk = sender();
    KASSERT(sk);
    struct tcp_sock *tp = tcp_sk(sk);
    struct inet_connection_sock *icsk = inet_csk(sk);
    inet_sk(sk)->is_icsk = 1;
    icsk->icsk_sync_mss = tcp_sync_mss;
    tcp_sync_mss(sk, 1500);
    KASSERT(tp->mss_cache == 1460);

    struct {
        unsigned int len;
        u16 want_ext;
        u32 want_mss;
    } rows[] = { { 8, 8, 1452 }, { 12, 12, 1448 }, { 4, 4, 1456 }, { 0, 0, 1460 } };
    u8 nops[12];
    memset(nops, IPOPT_NOOP, sizeof(nops));
    for (auto &r : rows) {
        kernel_ds_guard ds;
        KEXPECT_EQ(ip_setsockopt(sk, SOL_IP, IP_OPTIONS, as_user_ptr((char *)nops), r.len), 0,
                   "%u bytes", r.len);
        KEXPECT_EQ(icsk->icsk_ext_hdr_len, r.want_ext, "%u bytes", r.len);
        KEXPECT_EQ(tp->mss_cache, r.want_mss, "%u bytes", r.len);
    }
    done(sk);
}

// A crossed open answers with the queued SYN turned SYN-ACK; a SYN still
// shared with a copy below is replaced by a private one first (the copy in
// flight stays a SYN); without a SYN at the head the queue state is wrong.
KTEST(tcp_xmit, simultaneous_open_synack)
{
    KASSERT(ready());
    struct sock *sk = sender();
    KASSERT(sk);
    struct tcp_sock *tp = tcp_sk(sk);
    KEXPECT_EQ(tcp_send_synack(sk), -EFAULT, "an empty queue");

    struct sk_buff *syn = alloc_skb_fclone(MAX_TCP_HEADER + 15, GFP_KERNEL);
    KASSERT(syn);
    skb_reserve(syn, MAX_TCP_HEADER);
    tcp_init_nondata_skb(syn, tp->write_seq++, TCPHDR_SYN | TCPHDR_ECE | TCPHDR_CWR);
    tcp_connect_queue_skb(sk, syn);
    KEXPECT_EQ(tp->packets_out, 1u);
    KEXPECT_EQ(tcp_transmit_skb(sk, syn, 1, GFP_KERNEL), 0);
    KASSERT(nsent == 1 && sent_log[0].flags == (TCPHDR_SYN | TCPHDR_ECE | TCPHDR_CWR));
    struct sk_buff *first_copy = sent;
    sent = nullptr;                     // still below, sharing the data

    int queued_before = sk->sk_wmem_queued;
    KEXPECT_EQ(tcp_send_synack(sk), 0);
    struct sk_buff *head = tcp_write_queue_head(sk);
    KEXPECT(head && head != syn, "the shared SYN was replaced");
    KEXPECT(head && TCP_SKB_CB(head)->tcp_flags == (TCPHDR_SYN | TCPHDR_ACK),
            "ACK added, CWR and ECE (no ECN agreed) dropped");
    KEXPECT(nsent == 2 && sent_log[1].flags == (TCPHDR_SYN | TCPHDR_ACK) &&
            sent_log[1].seq == tp->write_seq - 1);
    KEXPECT_EQ(((const u8 *)tcp_hdr(first_copy))[13], TCPHDR_SYN | TCPHDR_ECE | TCPHDR_CWR,
               "the copy in flight is untouched");
    KEXPECT(head && sk->sk_wmem_queued == (int)head->truesize,
            "the charge follows the buffer (%d before)", queued_before);
    kfree_skb(first_copy);
    tp->packets_out = 0;
    done(sk);
}
