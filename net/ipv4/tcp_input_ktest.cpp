// The receive path on a socket of its own fed hand-made segments: the
// out-of-order queue's merges, D-SACKs and drain, floods that must stay
// within sk_rcvbuf (collapsing keeps the bytes), zero-window probes, the
// RST and SYN rules with their per-socket challenge budget, and the states
// that take no data.
#include <tovra/ktest.h>
#include <tovra/skbuff.h>
#include <tovra/bottom_half.h>
#include <tovra/inet_ecn.h>
#include <tovra/uaccess.h>
#include <tovra/module.h>
#include <tovra/mutex.h>
#include "inet_hash_ktest.h"
#include "tcp_input_internal.h"

using namespace inet_hash_ktest;

namespace {

const __be32 LOCAL = ip4(10, 4, 0, 1);
const __be32 PEER = ip4(192, 0, 2, 40);
const u32 ISN = 0xFFFFF000;             // the peer's data wraps sequence space

int xmit_drop(struct sock *, struct sk_buff *skb, struct flowi *)
{
    kfree_skb(skb);
    return 0;
}
void no_check(struct sock *, struct sk_buff *) {}
int no_rebuild(struct sock *) { return 0; }
const struct inet_connection_sock_af_ops drop_ops = {
    .queue_xmit = xmit_drop,
    .send_check = no_check,
    .rebuild_header = no_rebuild,
};

u32 no_ssthresh(struct sock *) { return 2; }
void no_cong_avoid(struct sock *, u32, u32, u32) {}
struct tcp_congestion_ops plain_ca = {
    .ssthresh = no_ssthresh,
    .cong_avoid = no_cong_avoid,
};
void no_timer(unsigned long) {}

// An established connection expecting the peer's byte ISN, SACK agreed.
struct conn {
    struct sock *sk = nullptr;
    explicit conn(int rcvbuf = 1 << 20, u32 rcv_wnd = 1 << 20)
    {
        if (!ready())
            return;
        sk = make_sock(TCP_ESTABLISHED, LOCAL, 3100, PEER, 4100);
        if (!sk)
            return;
        struct tcp_sock *tp = tcp_sk(sk);
        inet_csk(sk)->icsk_af_ops = &drop_ops;
        inet_csk(sk)->icsk_ca_ops = &plain_ca;
        inet_csk_init_xmit_timers(sk, no_timer, no_timer, no_timer);
        inet_csk(sk)->icsk_rto = TCP_TIMEOUT_INIT;
        inet_csk(sk)->icsk_ack.rcv_mss = 536;
        skb_queue_head_init(&tp->out_of_order_queue);
        tp->advmss = 1460;
        tp->mss_cache = 1460;
        tp->tcp_header_len = 20;
        tp->rcv_nxt = tp->rcv_wup = tp->copied_seq = ISN;
        tp->rcv_wnd = rcv_wnd;
        tp->rcv_ssthresh = tp->window_clamp = rcv_wnd;
        tp->snd_una = tp->snd_nxt = tp->write_seq = 5000;
        tp->snd_wl1 = ISN;
        tp->snd_cwnd = TCP_INIT_CWND;
        tp->rx_opt.sack_ok = TCP_SACK_SEEN;
        sk->sk_rcvbuf = rcvbuf;
    }
    ~conn()
    {
        if (!sk)
            return;
        inet_csk_clear_xmit_timers(sk);
        __skb_queue_purge(&tcp_sk(sk)->out_of_order_queue);
        drop_sock(sk);
    }
    conn(const conn &) = delete;
    struct tcp_sock *tp() const { return tcp_sk(sk); }
    int rmem() const { return atomic_read(&sk->sk_rmem_alloc); }
};

// The byte the peer sends at sequence number seq.
u8 byte_at(u32 seq)
{
    return (u8)(seq * 7 + (seq >> 8));
}

// A segment from the peer: header, then payload bytes of byte_at().
struct sk_buff *segment(u32 seq, unsigned int payload, u8 flags, u32 ack = 5000)
{
    struct sk_buff *skb = alloc_skb(MAX_TCP_HEADER + sizeof(struct tcphdr) + payload, GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb_reserve(skb, MAX_TCP_HEADER);
    struct tcphdr *th = (struct tcphdr *)skb_put(skb, sizeof(*th));
    skb_reset_transport_header(skb);
    memset(th, 0, sizeof(*th));
    th->doff = 5;
    ((u8 *)th)[13] = flags;
    th->seq = htonl(seq);
    th->ack_seq = htonl(ack);
    th->window = htons(1000);
    u8 *data = skb_put(skb, payload);
    for (unsigned int i = 0; i < payload; i++)
        data[i] = byte_at(seq + i);
    struct tcp_skb_cb *cb = TCP_SKB_CB(skb);
    cb->seq = seq;
    cb->end_seq = seq + payload + !!(flags & TCPHDR_SYN) + !!(flags & TCPHDR_FIN);
    cb->ack_seq = ack;
    cb->tcp_flags = flags;
    cb->ip_dsfield = 0;
    cb->sacked = 0;
    skb->ip_summed = CHECKSUM_UNNECESSARY;
    return skb;
}

// Runs the queueing step as the receive path would, bottom halves off.
void queue(struct sock *sk, u32 seq, unsigned int payload, u8 flags = TCPHDR_ACK)
{
    struct sk_buff *skb = segment(seq, payload, flags);
    if (!skb)
        return;
    local_bh_disable();
    tcp_data_queue(sk, skb);
    local_bh_enable();
}

// The state machine's verdict on one segment (a reset answer's buffer is
// the caller's to free).
int process(struct sock *sk, u32 seq, unsigned int len, u8 flags, u32 ack = 5000)
{
    struct sk_buff *skb = segment(seq, len, flags, ack);
    if (!skb)
        return -100;
    local_bh_disable();
    int res = tcp_rcv_state_process(sk, skb, tcp_hdr(skb), skb->len);
    local_bh_enable();
    if (res)
        kfree_skb(skb);
    return res;
}

// The out-of-order queue as (seq - ISN, end_seq - ISN) pairs.
int ofo_ranges(const struct sock *sk, u32 (*out)[2], int max)
{
    int n = 0;
    struct sk_buff *skb;
    skb_queue_walk(&tcp_sk(sk)->out_of_order_queue, skb) {
        if (n < max) {
            out[n][0] = TCP_SKB_CB(skb)->seq - ISN;
            out[n][1] = TCP_SKB_CB(skb)->end_seq - ISN;
        }
        n++;
    }
    return n;
}

// Whether the receive queue holds exactly the peer's bytes ISN..ISN+len,
// in order, whatever the buffers' boundaries.
bool receive_queue_holds(const struct sock *sk, u32 len)
{
    u32 next = ISN;
    struct sk_buff *skb;
    u8 buf[256];
    skb_queue_walk(&sk->sk_receive_queue, skb) {
        u32 seq = TCP_SKB_CB(skb)->seq;
        if (after(seq, next))
            return false;               // a hole
        for (u32 off = next - seq; off < skb->len;) {
            int n = (int)min(skb->len - off, (u32)sizeof(buf));
            if (skb_copy_bits(skb, (int)off, buf, n))
                return false;
            for (int i = 0; i < n; i++)
                if (buf[i] != byte_at(next + (u32)i))
                    return false;
            off += (u32)n;
            next += (u32)n;
        }
    }
    return next == ISN + len;
}

} // namespace

// Out-of-order segments keep sorted and non-overlapping; duplicates become
// D-SACKs and merges; the hole filling moves everything up in order.
KTEST(tcp_input, ofo_merges_reports_and_drains)
{
    conn c;
    KASSERT(c.sk);
    struct sock *sk = c.sk;
    struct tcp_sock *tp = c.tp();
    u64 merges = net_mib(&init_net, NET_MIB_TCPOFOMERGE);

    struct step {
        u32 seq, len;
        u32 want[4][2];
        int n;
        u32 dsack[2];                   // 0, 0: none
    } steps[] = {
        { 100, 100, { { 100, 200 } }, 1, { 0, 0 } },
        { 300, 100, { { 100, 200 }, { 300, 400 } }, 2, { 0, 0 } },
        { 150, 20, { { 100, 200 }, { 300, 400 } }, 2, { 150, 170 } },      // inside one
        { 180, 60, { { 100, 200 }, { 180, 240 }, { 300, 400 } }, 3, { 180, 200 } },
        // Covers two queued buffers entirely and a third partly.
        // (the partly covered one does not touch the D-SACK block: left out)
        { 90, 260, { { 90, 350 }, { 300, 400 } }, 2, { 100, 240 } },
        { 500, 10, { { 90, 350 }, { 300, 400 }, { 500, 510 } }, 3, { 0, 0 } },
    };
    for (const step &s : steps) {
        queue(sk, ISN + s.seq, s.len);
        u32 got[8][2];
        int n = ofo_ranges(sk, got, 8);
        KEXPECT_EQ(n, s.n, "after %u+%u", s.seq, s.len);
        for (int i = 0; i < min(n, s.n); i++) {
            KEXPECT_EQ(got[i][0], s.want[i][0], "after %u+%u, buffer %d", s.seq, s.len, i);
            KEXPECT_EQ(got[i][1], s.want[i][1], "after %u+%u, buffer %d", s.seq, s.len, i);
        }
        bool want_dsack = s.dsack[1] != 0;
        KEXPECT_EQ(tp->rx_opt.dsack, want_dsack, "after %u+%u", s.seq, s.len);
        if (want_dsack) {
            KEXPECT_EQ(tp->duplicate_sack[0].start_seq - ISN, s.dsack[0]);
            KEXPECT_EQ(tp->duplicate_sack[0].end_seq - ISN, s.dsack[1]);
        }
        KEXPECT(tp->rx_opt.num_sacks >= 1 && tp->selective_acks[0].start_seq - ISN <= s.seq &&
                    tp->selective_acks[0].end_seq - ISN >= s.seq + s.len,
                "the first SACK block holds the newest data");
        KEXPECT_EQ(tp->rcv_nxt, ISN);
        KEXPECT(skb_queue_empty(&sk->sk_receive_queue));
    }
    KEXPECT_EQ(net_mib(&init_net, NET_MIB_TCPOFOMERGE) - merges, 3U);

    // The hole: everything up to 400 moves in order (the overlap with the
    // first buffer reported), 500.. stays.
    inet_csk(sk)->icsk_ack.pingpong = 1;
    queue(sk, ISN, 95);
    KEXPECT_EQ(tp->rcv_nxt - ISN, 400U);
    KEXPECT(tp->rx_opt.dsack && tp->duplicate_sack[0].start_seq - ISN == 90);
    u32 got[4][2];
    KEXPECT_EQ(ofo_ranges(sk, got, 4), 1);
    KEXPECT_EQ(tp->rx_opt.num_sacks, 1);
    KEXPECT_EQ(tp->selective_acks[0].start_seq - ISN, 500U);
    KEXPECT_EQ(inet_csk(sk)->icsk_ack.pingpong, 1, "a hole remains: still interactive");
    KEXPECT(receive_queue_holds(sk, 400));

    queue(sk, ISN + 400, 100);
    KEXPECT_EQ(tp->rcv_nxt - ISN, 510U);
    KEXPECT(skb_queue_empty(&tp->out_of_order_queue));
    KEXPECT_EQ(tp->rx_opt.num_sacks, 0);
    KEXPECT_EQ(inet_csk(sk)->icsk_ack.pingpong, 0, "the drained queue is acknowledged at once");
    KEXPECT(receive_queue_holds(sk, 510));

    // All of it again: a pure retransmission, answered at once with a D-SACK.
    queue(sk, ISN + 100, 200);
    KEXPECT(tp->rx_opt.dsack && tp->duplicate_sack[0].start_seq - ISN == 100 &&
            tp->duplicate_sack[0].end_seq - ISN == 300);
    KEXPECT(inet_csk(sk)->icsk_ack.pending & ICSK_ACK_SCHED);
    KEXPECT(receive_queue_holds(sk, 510));
}

// A flood of one-byte segments with gaps between them, and one of small
// in-order segments nobody reads: receive memory never passes sk_rcvbuf
// by more than one buffer, what is kept in order is byte-exact after
// collapsing, and everything is given back at the end.
KTEST(tcp_input, floods_stay_within_the_receive_buffer)
{
    const int rcvbuf = 64 * 1024;
    int most = 0;
    u64 dropped = net_mib(&init_net, NET_MIB_TCPOFODROP) + net_mib(&init_net, NET_MIB_OFOPRUNED);
    {
        conn c(rcvbuf);
        KASSERT(c.sk);
        // A fixed buffer, as SO_RCVBUF makes it (else it may grow to
        // tcp_rmem[2]).
        c.sk->sk_userlocks |= SOCK_RCVBUF_LOCK;
        unsigned int truesize = 0;
        for (u32 i = 0; i < 4000; i++) {
            struct sk_buff *skb = segment(ISN + 2 + 2 * i, 1, TCPHDR_ACK);
            KASSERT(skb);
            truesize = max(truesize, skb->truesize);
            local_bh_disable();
            tcp_data_queue(c.sk, skb);
            local_bh_enable();
            most = max(most, c.rmem());
        }
        KEXPECT(most <= rcvbuf + (int)truesize, "receive memory %d, buffer %d", most, rcvbuf);
        KEXPECT(net_mib(&init_net, NET_MIB_TCPOFODROP) + net_mib(&init_net, NET_MIB_OFOPRUNED) >
                    dropped,
                "the flood was cut");
        KEXPECT(c.tp()->rx_opt.num_sacks <= TCP_NUM_SACKS);
        // Pruned blocks are never advertised.
        u32 got[1][2];
        if (ofo_ranges(c.sk, got, 1) == 0)
            KEXPECT_EQ(c.tp()->rx_opt.num_sacks, 0);
    }

    u64 collapsed = net_mib(&init_net, NET_MIB_TCPRCVCOLLAPSED);
    conn c(rcvbuf);
    KASSERT(c.sk);
    c.sk->sk_userlocks |= SOCK_RCVBUF_LOCK;
    u32 sent = 0;
    unsigned int truesize = 0;
    most = 0;
    for (int i = 0; i < 3000; i++) {
        // Buffers far bigger than their payload, the pattern collapsing
        // exists for.
        struct sk_buff *skb = segment(ISN + sent, 10, TCPHDR_ACK | TCPHDR_PSH);
        KASSERT(skb);
        skb->truesize += 1024;
        truesize = max(truesize, skb->truesize);
        local_bh_disable();
        tcp_data_queue(c.sk, skb);
        local_bh_enable();
        sent += 10;
        most = max(most, c.rmem());
    }
    KEXPECT(most <= rcvbuf + (int)truesize, "receive memory %d, buffer %d", most, rcvbuf);
    KEXPECT(net_mib(&init_net, NET_MIB_TCPRCVCOLLAPSED) > collapsed, "nothing was collapsed");
    u32 kept = c.tp()->rcv_nxt - ISN;
    KEXPECT(kept > 10000 && kept <= sent, "kept %u of %u", kept, sent);
    KEXPECT(receive_queue_holds(c.sk, kept), "collapsed data differs from what was sent");
    __skb_queue_purge(&c.sk->sk_receive_queue);
    __skb_queue_purge(&c.tp()->out_of_order_queue);
    KEXPECT_EQ(c.rmem(), 0);
}

// Segments at or past the window's edge are dropped and acknowledged at
// once; a segment half old, half new keeps the new half.
KTEST(tcp_input, window_edges)
{
    conn c(1 << 20, 1000);
    KASSERT(c.sk);
    struct sock *sk = c.sk;
    struct tcp_sock *tp = c.tp();

    queue(sk, ISN, 1000);
    KEXPECT_EQ(tp->rcv_nxt - ISN, 1000U);
    KEXPECT_EQ(tcp_receive_window(tp), 0U);

    // A probe storm against the closed window.
    int before_rmem = c.rmem();
    for (int i = 0; i < 500; i++) {
        inet_csk(sk)->icsk_ack.pending = 0;
        inet_csk(sk)->icsk_ack.quick = 0;
        queue(sk, ISN + 1000, 1);
        KEXPECT(inet_csk(sk)->icsk_ack.pending & ICSK_ACK_SCHED);
        KEXPECT(inet_csk(sk)->icsk_ack.quick > 0);
    }
    KEXPECT_EQ(tp->rcv_nxt - ISN, 1000U);
    KEXPECT_EQ(c.rmem(), before_rmem);
    KEXPECT(skb_queue_empty(&tp->out_of_order_queue));

    // The window opens by 500 (as an ACK of ours would).
    tp->rcv_wup = tp->rcv_nxt;
    tp->rcv_wnd = 500;
    queue(sk, ISN + 1500, 10);                  // at the edge: out of window
    KEXPECT(skb_queue_empty(&tp->out_of_order_queue));
    queue(sk, ISN + 900, 300);                  // 100 old, 200 new
    KEXPECT_EQ(tp->rcv_nxt - ISN, 1200U);
    KEXPECT(tp->rx_opt.dsack && tp->duplicate_sack[0].start_seq - ISN == 900 &&
            tp->duplicate_sack[0].end_seq - ISN == 1000);
    KEXPECT(receive_queue_holds(sk, 1200));
}

// RST and SYN in a synchronised state: an exact RST resets, one merely in
// the window and any SYN get a challenge ACK, an RST outside the window
// nothing. Each socket has its own budget of challenges per second.
KTEST(tcp_input, rst_and_syn_rules_with_per_socket_budget)
{
    conn a, b;
    KASSERT(a.sk && b.sk);
    const int limit = sysctl_tcp_challenge_ack_limit;
    sysctl_tcp_challenge_ack_limit = 10;
    a.tp()->challenge_timestamp = b.tp()->challenge_timestamp = (u32)(jiffies / HZ);

    auto validate = [](struct sock *sk, u32 seq, u8 flags) {
        struct sk_buff *skb = segment(seq, 0, flags);
        if (!skb)
            return false;
        local_bh_disable();
        bool ok = tcp_validate_incoming(sk, skb, tcp_hdr(skb), 1);
        local_bh_enable();
        if (ok)
            kfree_skb(skb);
        return ok;
    };
    struct row {
        const char *what;
        u32 seq_off;
        u8 flags;
        int challenges;
        int syn_challenges;
    } rows[] = {
        { "RST inside the window", 100, TCPHDR_RST, 1, 0 },
        { "RST outside the window", 2 << 20, TCPHDR_RST, 0, 0 },
        { "RST ACK below the window", (u32)-5000, TCPHDR_RST | TCPHDR_ACK, 0, 0 },
        { "SYN in the window", 0, TCPHDR_SYN, 1, 1 },
        { "SYN outside the window", 3 << 20, TCPHDR_SYN, 1, 1 },
    };
    for (const row &r : rows) {
        u64 ch = net_mib(&init_net, NET_MIB_TCPCHALLENGEACK);
        u64 syn = net_mib(&init_net, NET_MIB_TCPSYNCHALLENGE);
        KEXPECT(!validate(a.sk, ISN + r.seq_off, r.flags), "%s", r.what);
        KEXPECT_EQ(net_mib(&init_net, NET_MIB_TCPCHALLENGEACK) - ch, (u64)r.challenges, "%s",
                   r.what);
        KEXPECT_EQ(net_mib(&init_net, NET_MIB_TCPSYNCHALLENGE) - syn, (u64)r.syn_challenges,
                   "%s", r.what);
        KEXPECT_EQ(a.sk->sk_state, TCP_ESTABLISHED, "%s", r.what);
    }
    KEXPECT(validate(a.sk, ISN, TCPHDR_ACK), "a plain ACK passes");

    // A SYN without ACK, as a peer that lost the connection sends it,
    // still reaches the challenge through the established slow path.
    {
        conn c;
        KASSERT(c.sk);
        c.tp()->challenge_timestamp = (u32)(jiffies / HZ);
        u64 ch = net_mib(&init_net, NET_MIB_TCPCHALLENGEACK);
        u64 syn = net_mib(&init_net, NET_MIB_TCPSYNCHALLENGE);
        struct sk_buff *skb = segment(ISN + 1234, 0, TCPHDR_SYN);
        KASSERT(skb);
        local_bh_disable();
        tcp_rcv_established(c.sk, skb, tcp_hdr(skb), skb->len);
        local_bh_enable();
        KEXPECT_EQ(net_mib(&init_net, NET_MIB_TCPSYNCHALLENGE) - syn, 1U);
        KEXPECT(net_mib(&init_net, NET_MIB_TCPCHALLENGEACK) - ch >= 1U);
        KEXPECT_EQ(c.sk->sk_state, TCP_ESTABLISHED);
    }

    // a spends the rest of its budget (3 used this second), then b
    // spends its own, all of it. Should the second end during a burst the
    // socket's count starts again once: the bound then allows that.
    auto burst = [&](struct sock *sk, u32 used, u64 want, const char *who) {
        tcp_sk(sk)->challenge_timestamp = (u32)(jiffies / HZ);
        tcp_sk(sk)->challenge_count = used;
        const u32 second = tcp_sk(sk)->challenge_timestamp;
        u64 ch = net_mib(&init_net, NET_MIB_TCPCHALLENGEACK);
        for (int i = 0; i < 20; i++)
            validate(sk, ISN + 10, TCPHDR_RST);
        u64 sent = net_mib(&init_net, NET_MIB_TCPCHALLENGEACK) - ch;
        if (tcp_sk(sk)->challenge_timestamp == second)
            KEXPECT_EQ(sent, want, "%s", who);
        else
            KEXPECT(sent >= want && sent <= want + 10, "%s: %llu", who, sent);
    };
    burst(a.sk, 3, 7, "the rest of a's budget");
    burst(b.sk, 0, 10, "b's budget after a spent its own");

    // The exact RST resets, whatever the budget.
    KEXPECT(!validate(a.sk, ISN, TCPHDR_RST));
    KEXPECT_EQ(a.sk->sk_state, TCP_CLOSE);
    KEXPECT_EQ(a.sk->sk_err, ECONNRESET);
    sysctl_tcp_challenge_ack_limit = limit;
}

// States that take no data: CLOSE drops, LISTEN resets an ACK and drops a
// SYN with FIN, a SYN-ACK that acknowledges the wrong thing resets and
// leaves the options as they were, and new data after receive shutdown
// resets the connection.
KTEST(tcp_input, states_without_data)
{
    conn c;
    KASSERT(c.sk);
    struct sock *sk = c.sk;
    struct tcp_sock *tp = c.tp();

    sk->sk_state = TCP_CLOSE;
    KEXPECT_EQ(process(sk, ISN, 10, TCPHDR_ACK), 0);
    sk->sk_state = TCP_LISTEN;
    KEXPECT_EQ(process(sk, ISN, 0, TCPHDR_ACK), 1);
    KEXPECT_EQ(process(sk, ISN, 0, TCPHDR_SYN | TCPHDR_FIN), 0);
    KEXPECT_EQ(process(sk, ISN, 0, TCPHDR_RST), 0);

    // SYN-SENT: our ISN is 4999 (snd_una), snd_nxt 5000.
    sk->sk_state = TCP_SYN_SENT;
    tp->snd_una = 4999;
    tp->rx_opt.mss_clamp = 1000;
    const u32 bad_acks[] = { 4999, 4000, 5001 };
    for (u32 ack : bad_acks) {
        KEXPECT_EQ(process(sk, ISN, 0, TCPHDR_SYN | TCPHDR_ACK, ack), 1, "ack %u", ack);
        KEXPECT_EQ(sk->sk_state, TCP_SYN_SENT);
        KEXPECT_EQ(tp->rx_opt.mss_clamp, 1000);
        KEXPECT_EQ(tp->rx_opt.wscale_ok, 0);
    }
    tp->snd_una = 5000;

    // FIN-WAIT-2 after shutdown of receiving: new data resets.
    sk->sk_state = TCP_FIN_WAIT2;
    sk->sk_shutdown |= RCV_SHUTDOWN;
    u64 abort = net_mib(&init_net, NET_MIB_TCPABORTONDATA);
    KEXPECT_EQ(process(sk, ISN, 10, TCPHDR_ACK), 1);
    KEXPECT_EQ(net_mib(&init_net, NET_MIB_TCPABORTONDATA) - abort, 1U);
    KEXPECT_EQ(sk->sk_state, TCP_CLOSE);
    KEXPECT_EQ(c.rmem(), 0);
}

// A FIN flood after the first: the state moves once, memory stays put, and
// data after the FIN is never queued.
KTEST(tcp_input, fin_then_flood)
{
    conn c;
    KASSERT(c.sk);
    struct sock *sk = c.sk;
    queue(sk, ISN + 200, 50);                   // out of order, dropped by the FIN
    queue(sk, ISN, 100, TCPHDR_ACK | TCPHDR_FIN);
    KEXPECT_EQ(sk->sk_state, TCP_CLOSE_WAIT);
    KEXPECT(sk->sk_shutdown & RCV_SHUTDOWN);
    KEXPECT(skb_queue_empty(&c.tp()->out_of_order_queue));
    KEXPECT_EQ(c.tp()->rcv_nxt - ISN, 101U);
    int rmem = c.rmem();
    for (int i = 0; i < 1000; i++)
        KEXPECT_EQ(process(sk, ISN + 100, 0, TCPHDR_ACK | TCPHDR_FIN), 0);
    for (int i = 0; i < 100; i++)
        KEXPECT_EQ(process(sk, ISN + 101 + 10 * (u32)i, 10, TCPHDR_ACK), 0);
    KEXPECT_EQ(sk->sk_state, TCP_CLOSE_WAIT);
    KEXPECT_EQ(c.tp()->rcv_nxt - ISN, 101U);
    KEXPECT_EQ(c.rmem(), rmem);
    KEXPECT(receive_queue_holds(sk, 100));
}

// Crossed SYNs: the peer's SYN-ACK that acknowledges ours and repeats its
// SYN completes the open; one that acknowledges anything else, or carries
// data, is challenged and leaves the socket in SYN-RECV.
KTEST(tcp_input, crossed_open_completes_on_the_peers_synack)
{
    struct row {
        const char *what;
        u32 seq_off;                    // from the peer's ISN (rcv_nxt - 1)
        u32 ack;
        unsigned int payload;
        int state;
    } rows[] = {
        { "the completing SYN-ACK", 0, 5000, 0, TCP_ESTABLISHED },
        { "acknowledging less", 0, 4999, 0, TCP_SYN_RECV },
        { "with data", 0, 5000, 10, TCP_SYN_RECV },
        { "at another sequence", 7, 5000, 0, TCP_SYN_RECV },
    };
    for (const row &r : rows) {
        conn c;
        KASSERT(c.sk);
        struct socket owner = {};
        c.sk->sk_socket = &owner;       // an active opener has its file
        c.sk->sk_state = TCP_SYN_RECV;
        c.tp()->rcv_nxt = c.tp()->rcv_wup = ISN + 1;
        c.tp()->snd_una = 4999;
        c.tp()->challenge_timestamp = (u32)(jiffies / HZ);
        u64 syn = net_mib(&init_net, NET_MIB_TCPSYNCHALLENGE);
        struct sk_buff *skb = segment(ISN + r.seq_off, r.payload, TCPHDR_SYN | TCPHDR_ACK, r.ack);
        KASSERT(skb);
        local_bh_disable();
        int res = tcp_rcv_state_process(c.sk, skb, tcp_hdr(skb), skb->len);
        local_bh_enable();
        if (res)
            kfree_skb(skb);
        KEXPECT_EQ(c.sk->sk_state, r.state, "%s", r.what);
        KEXPECT_EQ(net_mib(&init_net, NET_MIB_TCPSYNCHALLENGE) - syn,
                   r.state == TCP_ESTABLISHED ? 0U : 1U, "%s", r.what);
        KEXPECT_EQ(c.tp()->rcv_nxt, ISN + 1, "%s: the SYN is not taken twice", r.what);
        c.sk->sk_socket = nullptr;
    }
}

// Crossed SYNs (a connect to itself does this) and a shutdown before the
// open completes: FIN-WAIT-1 never passes the step of SYN-RECV that starts
// the reader, so the reader's sequence has to start with the peer's SYN.
// Else a recv finds the peer's FIN after a hole back to the connect's 0.
KTEST(tcp_input, crossed_syn_then_shutdown_reads_from_the_peers_first_byte)
{
    conn c;
    KASSERT(c.sk);
    struct sock *sk = c.sk;
    struct tcp_sock *tp = c.tp();
    sk->sk_state = TCP_SYN_SENT;
    tp->rcv_nxt = tp->rcv_wup = tp->copied_seq = 0;     // as a connect leaves them
    tp->snd_una = 4999;
    KEXPECT_EQ(process(sk, ISN, 0, TCPHDR_SYN), 0);
    KASSERT(sk->sk_state == TCP_SYN_RECV, "state %d", sk->sk_state);
    KEXPECT_EQ(tp->rcv_nxt, ISN + 1);
    KEXPECT_EQ(tp->copied_seq, ISN + 1);

    sk->sk_state = TCP_FIN_WAIT1;                       // shutdown(SHUT_WR)
    KEXPECT_EQ(process(sk, ISN + 1, 0, TCPHDR_ACK | TCPHDR_FIN, 4999), 0);
    KEXPECT_EQ(sk->sk_state, TCP_CLOSING);
    struct sk_buff *head = skb_peek(&sk->sk_receive_queue);
    KASSERT(head);
    KEXPECT_EQ(TCP_SKB_CB(head)->seq, tp->copied_seq, "the FIN is the next thing to read");
}

// The urgent pointer names the byte before it by default, the byte itself
// with tcp_stdurg; a pointer outside the segment's bytes reads nothing.
KTEST(tcp_input, urgent_byte)
{
    const int stdurg = sysctl_tcp_stdurg;
    for (int std = 0; std <= 1; std++) {
        sysctl_tcp_stdurg = std;
        conn c;
        KASSERT(c.sk);
        struct sk_buff *skb = segment(ISN, 20, TCPHDR_ACK | TCPHDR_URG);
        KASSERT(skb);
        tcp_hdr(skb)->urg_ptr = htons(1);
        local_bh_disable();
        tcp_urg(c.sk, skb, tcp_hdr(skb));
        local_bh_enable();
        u32 want = ISN + (std ? 1 : 0);
        KEXPECT_EQ(c.tp()->urg_seq, want, "stdurg %d", std);
        KEXPECT_EQ(c.tp()->urg_data, TCP_URG_VALID | byte_at(want), "stdurg %d", std);
        kfree_skb(skb);

        // Far beyond the segment: remembered, not read.
        conn d;
        KASSERT(d.sk);
        skb = segment(ISN, 20, TCPHDR_ACK | TCPHDR_URG);
        KASSERT(skb);
        tcp_hdr(skb)->urg_ptr = htons(60000);
        local_bh_disable();
        tcp_urg(d.sk, skb, tcp_hdr(skb));
        local_bh_enable();
        KEXPECT_EQ(d.tp()->urg_data, TCP_URG_NOTYET);
        kfree_skb(skb);
    }
    sysctl_tcp_stdurg = stdurg;
}

// Repair mode's receive queue: nothing for nothing, the bytes in order at
// rcv_nxt, and a copy that faults leaves the queue and its memory as they
// were.
KTEST(tcp_input, repair_fills_the_receive_queue)
{
    conn c;
    KASSERT(c.sk);
    u8 data[150];
    for (u32 i = 0; i < sizeof(data); i++)
        data[i] = byte_at(ISN + i);
    auto send = [&](user_ptr<void> from, size_t len) {
        struct iovec iov = { from, len };
        struct msghdr msg = {};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        kernel_ds_guard ds;
        local_bh_disable();
        int r = tcp_send_rcvq(c.sk, &msg, len);
        local_bh_enable();
        return r;
    };
    KEXPECT_EQ(send(as_user_ptr((void *)data), 0), 0);
    KEXPECT(skb_queue_empty(&c.sk->sk_receive_queue));
    KEXPECT_EQ(c.rmem(), 0);

    KEXPECT_EQ(send(as_user_ptr((void *)data), 100), 100);
    KEXPECT_EQ(send(as_user_ptr((void *)(data + 100)), 50), 50);
    KEXPECT_EQ(c.tp()->rcv_nxt - ISN, 150U);
    KEXPECT(receive_queue_holds(c.sk, 150));

    int rmem = c.rmem();
    KEXPECT_EQ(send(user_ptr<void>(16), 40), -ENOMEM);
    KEXPECT_EQ(c.tp()->rcv_nxt - ISN, 150U);
    KEXPECT_EQ(c.rmem(), rmem);
    KEXPECT(receive_queue_holds(c.sk, 150));
}

// The protocol code a module links against (the IPv6 side, SYN cookies,
// loss recovery after a path-MTU change): each entry point and shared
// setting is in the kernel's symbol table under its own name and address.
KTEST(tcp_input, receive_entry_points_are_exported)
{
#define TCP_EXPORT(sym) { #sym, (unsigned long)&sym }
    static const struct {
        const char *name;
        unsigned long addr;
    } exports[] = {
        TCP_EXPORT(tcp_rcv_state_process),      TCP_EXPORT(tcp_initialize_rcv_mss),
        TCP_EXPORT(tcp_simple_retransmit),      TCP_EXPORT(tcp_timewait_state_process),
        TCP_EXPORT(tcp_check_req),              TCP_EXPORT(tcp_create_openreq_child),
        TCP_EXPORT(tcp_child_process),          TCP_EXPORT(tcp_twsk_destructor),
        TCP_EXPORT(sysctl_tcp_syncookies),      TCP_EXPORT(tcp_death_row),
    };
#undef TCP_EXPORT
    mutex_guard g(&module_mutex);
    for (const auto &e : exports) {
        const struct kernel_symbol *sym = find_symbol(e.name, nullptr, nullptr, false, false);
        KEXPECT(sym && sym->value == e.addr, "%s is not exported", e.name);
    }
}
