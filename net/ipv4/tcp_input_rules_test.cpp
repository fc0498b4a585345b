// The receive path's rules over one socket and hand-made segments: the
// sequence window across wrap-around, PAWS and reordered ACKs, the
// per-socket challenge-ACK budget, the peer's MSS and the ACK timing, the
// SACK blocks we advertise and the buffer sizing with hostile settings.
#include <gtest/gtest.h>
#define blkcnt_t tovra_blkcnt_t
#include "tcp_input_internal.h"
#include <tovra/sock.h>
#include <tovra/jiffies.h>
#include <tovra/inet_ecn.h>
#undef blkcnt_t
#include "host_doubles.h"
#include "time_doubles.h"
#include <string.h>
#include <vector>

namespace {

struct proto test_prot;                 // no memory accounting, no pressure

struct test_sock {
    alignas(8) unsigned char mem[sizeof(struct tcp_sock)];
    test_sock()
    {
        memset(mem, 0, sizeof(mem));
        sk()->sk_prot = &test_prot;
        inet_csk(sk())->icsk_rto = TCP_TIMEOUT_INIT;
        __skb_queue_head_init(&tp()->out_of_order_queue);
    }
    struct sock *sk() { return (struct sock *)mem; }
    struct tcp_sock *tp() { return (struct tcp_sock *)mem; }
    struct inet_connection_sock *icsk() { return inet_csk(sk()); }
};

// A received segment: header (20 bytes plus opts) then len payload bytes,
// with room for the shared info behind it.
struct segment {
    alignas(8) u8 buf[2048 + sizeof(struct skb_shared_info)];
    struct sk_buff skb = {};
    struct tcphdr *th;

    segment(u32 seq, unsigned int len, u8 flags, std::vector<u8> opts = {})
    {
        memset(buf, 0, sizeof(buf));
        th = (struct tcphdr *)(buf + 64);
        memcpy(th + 1, opts.data(), opts.size());
        th->doff = (u16)((20 + opts.size()) / 4);
        ((u8 *)th)[13] = flags;
        skb.head = buf;
        skb.data = (u8 *)th;
        skb.len = th->doff * 4 + len;
        skb.tail = skb.data + skb.len;
        skb.end = buf + 2048;
        skb.truesize = len + TCP_RCV_SKB_OVERHEAD;
        skb.transport_header = 64;
        TCP_SKB_CB(&skb)->seq = seq;
        TCP_SKB_CB(&skb)->end_seq = seq + len + !!(flags & TCPHDR_SYN) + !!(flags & TCPHDR_FIN);
    }
    // As the queueing code leaves it: the header pulled.
    void pull() { skb.len -= th->doff * 4, skb.data += th->doff * 4; }
    segment(const segment &) = delete;
};

TEST(tcp_input_rules, sequence_window_across_wrap)
{
    struct row {
        u32 rcv_wup, rcv_nxt, rcv_wnd, seq, end_seq;
        bool ok;
    } rows[] = {
        { 1000, 1000, 100, 1000, 1010, true },      // at rcv_nxt
        { 1000, 1000, 100, 1100, 1110, true },      // starts at the window's edge
        { 1000, 1000, 100, 1101, 1110, false },     // past it
        { 1000, 1000, 100, 900, 999, false },       // ends before rcv_wup
        { 1000, 1000, 100, 900, 1000, true },       // ends at rcv_wup: a retransmission
        { 1000, 1000, 0, 1000, 1001, true },        // zero-window probe: judged by the queue
        { 1000, 1000, 0, 1001, 1002, false },
        { 0xFFFFFFF0, 0xFFFFFFF0, 0x40, 0x20, 0x30, true },     // window wraps
        { 0xFFFFFFF0, 0xFFFFFFF0, 0x40, 0x31, 0x40, false },
        { 0xFFFFFFF0, 0xFFFFFFF0, 0x40, 0xFFFFFFE0, 0xFFFFFFEF, false },
        // rcv_nxt moved past the advertised edge: the window is 0, not 2^32.
        { 1000, 1200, 100, 1201, 1300, false },
        { 1000, 1200, 100, 1200, 1300, true },
    };
    for (const row &r : rows) {
        test_sock s;
        s.tp()->rcv_wup = r.rcv_wup;
        s.tp()->rcv_nxt = r.rcv_nxt;
        s.tp()->rcv_wnd = r.rcv_wnd;
        EXPECT_EQ(tcp_sequence(s.tp(), r.seq, r.end_seq), r.ok)
            << std::hex << r.rcv_nxt << " " << r.seq << "-" << r.end_seq;
    }
}

TEST(tcp_input_rules, paws_rejects_old_stamps_and_keeps_reordered_acks)
{
    host_tk_now.tv_sec = 100000000;
    const long now = (long)host_tk_now.tv_sec;
    struct row {
        u32 ts_recent, tsval;
        long stamp_age;
        bool passes;
    } rows[] = {
        { 5000, 5000, 0, true },
        { 5000, 4999, 0, true },                    // within the tolerance of 1
        { 5000, 4998, 0, false },
        { 5, 0xFFFFFFF0, 0, false },                // older across wrap-around
        { 0xFFFFFFF0, 5, 0, true },                 // newer across wrap-around
        { 5000, 1000, TCP_PAWS_24DAYS - 1, false },
        { 5000, 1000, TCP_PAWS_24DAYS, true },      // too old to hold
        { 0, 0x80000001, 0, true },                 // nothing remembered
    };
    for (const row &r : rows) {
        struct tcp_options_received rx = {};
        rx.ts_recent = r.ts_recent;
        rx.rcv_tsval = r.tsval;
        rx.ts_recent_stamp = now - r.stamp_age;
        EXPECT_EQ(tcp_paws_check(&rx, TCP_PAWS_WINDOW), r.passes)
            << r.ts_recent << " " << r.tsval << " age " << r.stamp_age;
    }

    // A pure ACK lagging by less than an RTO that changes nothing is a
    // reordered one and passes; with data, a new ACK or a window update it
    // is dropped.
    struct ack_row {
        const char *what;
        unsigned int len;
        u32 ack;
        u16 window;
        u32 lag;
        bool discarded;
    } acks[] = {
        { "reordered pure ACK", 0, 500, 100, 10, false },
        { "with data", 10, 500, 100, 10, true },
        { "acknowledges new data", 0, 501, 100, 10, true },
        { "opens the window", 0, 500, 200, 10, true },
        { "lags more than one RTO", 0, 500, 100, TCP_TIMEOUT_INIT * 1024 / HZ + 1, true },
    };
    for (const ack_row &a : acks) {
        test_sock s;
        s.tp()->rcv_nxt = 1000;
        s.tp()->snd_una = 500;
        s.tp()->snd_wl1 = 1000;
        s.tp()->snd_wnd = 100;
        s.tp()->rx_opt.ts_recent = 10000;
        s.tp()->rx_opt.ts_recent_stamp = now;
        s.tp()->rx_opt.rcv_tsval = 10000 - a.lag;
        segment seg(1000, a.len, TCPHDR_ACK);
        seg.th->window = htons(a.window);
        TCP_SKB_CB(&seg.skb)->ack_seq = a.ack;
        EXPECT_EQ(tcp_paws_discard(s.sk(), &seg.skb), a.discarded) << a.what;
    }
}

TEST(tcp_input_rules, fast_option_parse_takes_timestamps_less_the_offset)
{
    const std::vector<u8> aligned = { 1, 1, 8, 10, 0, 0, 0x10, 0, 0, 0, 0x20, 0 };
    const std::vector<u8> unaligned = { 8, 10, 0, 0, 0x10, 0, 0, 0, 0x20, 0, 1, 1 };
    for (const auto *opts : { &aligned, &unaligned }) {
        test_sock s;
        s.tp()->rx_opt.tstamp_ok = 1;
        s.tp()->tsoffset = 0x100;
        segment seg(0, 0, TCPHDR_ACK, *opts);
        EXPECT_TRUE(tcp_fast_parse_options(&seg.skb, seg.th, s.tp()));
        EXPECT_EQ(s.tp()->rx_opt.saw_tstamp, 1);
        EXPECT_EQ(s.tp()->rx_opt.rcv_tsval, 0x1000U);
        EXPECT_EQ(s.tp()->rx_opt.rcv_tsecr, 0x2000U - 0x100);
    }
    test_sock s;
    s.tp()->rx_opt.saw_tstamp = 1;
    segment bare(0, 0, TCPHDR_ACK);
    EXPECT_FALSE(tcp_fast_parse_options(&bare.skb, bare.th, s.tp()));
    EXPECT_EQ(s.tp()->rx_opt.saw_tstamp, 0);
}

// The budget is the socket's own: another connection spending all of its
// challenge ACKs leaves this one's untouched, so nobody learns from the
// count on their own connection what a third one received.
TEST(tcp_input_rules, challenge_acks_per_socket_per_second)
{
    jiffies = 10 * HZ;
    sysctl_tcp_challenge_ack_limit = 100;
    test_sock attacker, victim;
    int sent = 0;
    for (int i = 0; i < 150; i++)
        sent += tcp_challenge_ack_allow(victim.tp());
    EXPECT_EQ(sent, 100);
    sent = 0;
    for (int i = 0; i < 150; i++)
        sent += tcp_challenge_ack_allow(attacker.tp());
    EXPECT_EQ(sent, 100) << "the victim's challenges used the attacker's budget";

    jiffies = 11 * HZ - 1;
    EXPECT_FALSE(tcp_challenge_ack_allow(victim.tp()));
    jiffies = 11 * HZ;
    EXPECT_TRUE(tcp_challenge_ack_allow(victim.tp()));

    for (int limit : { 0, -5 }) {
        sysctl_tcp_challenge_ack_limit = limit;
        jiffies = jiffies + HZ;
        EXPECT_FALSE(tcp_challenge_ack_allow(victim.tp())) << limit;
    }
    sysctl_tcp_challenge_ack_limit = 100;
}

TEST(tcp_input_rules, first_data_and_pushed_small_segments)
{
    test_sock s;
    s.tp()->rcv_wnd = 65535;
    s.tp()->tcp_header_len = 20;
    s.icsk()->icsk_ack.rcv_mss = 536;
    jiffies = 5000;
    EXPECT_FALSE(tcp_rcv_ato_update(s.sk()));
    EXPECT_EQ(s.icsk()->icsk_ack.ato, TCP_ATO_MIN);
    EXPECT_EQ(s.icsk()->icsk_ack.quick, 16);            // min(65535 / 1072, 16)

    test_sock small;
    small.tp()->rcv_wnd = 1000;
    small.icsk()->icsk_ack.rcv_mss = 536;
    tcp_rcv_ato_update(small.sk());
    EXPECT_EQ(small.icsk()->icsk_ack.quick, 2);         // never fewer than two

    // Back-to-back data shortens the timeout; an idle gap past the RTO
    // asks for quick ACKs and memory back.
    s.icsk()->icsk_ack.ato = 40;
    jiffies = jiffies + 2;
    tcp_rcv_ato_update(s.sk());
    EXPECT_EQ(s.icsk()->icsk_ack.ato, 40U / 2 + TCP_ATO_MIN / 2);
    s.icsk()->icsk_ack.quick = 0;
    jiffies = jiffies + TCP_TIMEOUT_INIT + 1;
    EXPECT_TRUE(tcp_rcv_ato_update(s.sk()));
    EXPECT_GT(s.icsk()->icsk_ack.quick, 0);

    for (int round = 0; round < 2; round++) {
        segment seg(0, 100, TCPHDR_ACK | TCPHDR_PSH);
        seg.pull();
        tcp_measure_rcv_mss(s.sk(), &seg.skb);
        EXPECT_EQ(s.icsk()->icsk_ack.rcv_mss, 536);
        EXPECT_TRUE(s.icsk()->icsk_ack.pending & ICSK_ACK_PUSHED);
        EXPECT_EQ(!!(s.icsk()->icsk_ack.pending & ICSK_ACK_PUSHED2), round == 1);
    }
    // Two equal segments without PSH name the peer's MSS; a full one too.
    for (int round = 0; round < 2; round++) {
        segment seg(0, 300, TCPHDR_ACK);
        seg.pull();
        tcp_measure_rcv_mss(s.sk(), &seg.skb);
    }
    EXPECT_EQ(s.icsk()->icsk_ack.rcv_mss, 300);
    segment big(0, 1460, TCPHDR_ACK);
    big.pull();
    tcp_measure_rcv_mss(s.sk(), &big.skb);
    EXPECT_EQ(s.icsk()->icsk_ack.rcv_mss, 1460);
}

TEST(tcp_input_rules, ecn_marks_ask_for_quick_acks_once)
{
    test_sock s;
    s.tp()->ecn_flags = TCP_ECN_OK;
    s.tp()->rcv_wnd = 65535;
    s.icsk()->icsk_ack.rcv_mss = 536;
    segment seg(0, 10, TCPHDR_ACK);
    TCP_SKB_CB(&seg.skb)->ip_dsfield = INET_ECN_CE;
    TCP_ECN_check_ce(s.tp(), &seg.skb);
    EXPECT_EQ(s.tp()->ecn_flags, TCP_ECN_OK | TCP_ECN_DEMAND_CWR | TCP_ECN_SEEN);
    EXPECT_EQ(s.icsk()->icsk_ack.quick, 16);
    s.icsk()->icsk_ack.quick = 0;
    TCP_ECN_check_ce(s.tp(), &seg.skb);
    EXPECT_EQ(s.icsk()->icsk_ack.quick, 0);             // demand already pending
}

// Each step adds one out-of-order range, or moves rcv_nxt and removes the
// blocks it filled; the blocks are checked after every step.
struct sack_step {
    u32 seq, end_seq;
    u32 rcv_nxt;                            // non-zero: the removal step
    std::vector<std::pair<u32, u32>> want;
};

void run_sack_steps(u32 rcv_nxt, const std::vector<sack_step> &steps)
{
    test_sock s;
    // Removal needs a non-empty out-of-order queue.
    struct sk_buff marker = {};
    __skb_queue_tail(&s.tp()->out_of_order_queue, &marker);
    s.tp()->rcv_nxt = rcv_nxt;
    for (const sack_step &st : steps) {
        if (st.rcv_nxt) {
            s.tp()->rcv_nxt = st.rcv_nxt;
            tcp_sack_remove(s.tp());
        } else {
            tcp_sack_new_ofo_skb(s.sk(), st.seq, st.end_seq);
        }
        std::vector<std::pair<u32, u32>> got;
        for (int i = 0; i < s.tp()->rx_opt.num_sacks; i++)
            got.emplace_back(s.tp()->selective_acks[i].start_seq,
                             s.tp()->selective_acks[i].end_seq);
        EXPECT_EQ(got, st.want) << std::hex << "after " << st.seq << "-" << st.end_seq
                                << " rcv_nxt " << st.rcv_nxt;
    }
    __skb_unlink(&marker, &s.tp()->out_of_order_queue);
    tcp_sack_remove(s.tp());
    EXPECT_EQ(s.tp()->rx_opt.num_sacks, 0);
}

TEST(tcp_input_rules, sack_blocks_most_recent_first)
{
    run_sack_steps(100, {
        { 200, 300, 0, { { 200, 300 } } },
        { 400, 500, 0, { { 400, 500 }, { 200, 300 } } },
        { 300, 350, 0, { { 200, 350 }, { 400, 500 } } },        // extended, rotated
        { 600, 700, 0, { { 600, 700 }, { 200, 350 }, { 400, 500 } } },
        { 800, 900, 0, { { 800, 900 }, { 600, 700 }, { 200, 350 }, { 400, 500 } } },
        // A fifth block: the oldest goes.
        { 1000, 1100, 0, { { 1000, 1100 }, { 800, 900 }, { 600, 700 }, { 200, 350 } } },
        // Bridging two blocks merges them into the front one.
        { 700, 800, 0, { { 600, 900 }, { 1000, 1100 }, { 200, 350 } } },
        { 250, 260, 0, { { 200, 350 }, { 600, 900 }, { 1000, 1100 } } },   // inside one
        { 0, 0, 950, { { 1000, 1100 } } },
    });
    // Across the wrap of sequence space.
    run_sack_steps(0xFFFFFE00, {
        { 0xFFFFFF00, 0x10, 0, { { 0xFFFFFF00, 0x10 } } },
        { 0x10, 0x20, 0, { { 0xFFFFFF00, 0x20 } } },
        { 0x40, 0x50, 0, { { 0x40, 0x50 }, { 0xFFFFFF00, 0x20 } } },
        { 0, 0, 0x30, { { 0x40, 0x50 } } },
    });
}

TEST(tcp_input_rules, window_grows_by_what_the_buffer_is_worth)
{
    struct row {
        const char *what;
        unsigned int len, truesize;
        u32 expect_incr;
    } rows[] = {
        { "compact buffer: two segments", 1460, 1460 + 688, 2 * 1460 },
        { "bloated buffer: the halving walk", 100, 4096, 2 * 536 },
        { "hopelessly bloated: nothing", 1, 65536, 0 },
    };
    for (const row &r : rows) {
        test_sock s;
        s.sk()->sk_rcvbuf = 1 << 20;
        s.tp()->advmss = 1460;
        s.icsk()->icsk_ack.rcv_mss = 536;
        s.tp()->rcv_ssthresh = 10000;
        s.tp()->window_clamp = 1 << 20;
        segment seg(0, r.len, TCPHDR_ACK);
        seg.pull();
        seg.skb.truesize = r.truesize;
        tcp_grow_window(s.sk(), &seg.skb);
        u32 incr = r.expect_incr ? max(r.expect_incr, 2 * r.len) : 0;
        EXPECT_EQ(s.tp()->rcv_ssthresh, 10000 + incr) << r.what;
    }
    // Never past the clamp.
    test_sock s;
    s.sk()->sk_rcvbuf = 1 << 20;
    s.tp()->advmss = 1460;
    s.tp()->rcv_ssthresh = 10000;
    s.tp()->window_clamp = 10500;
    segment seg(0, 1460, TCPHDR_ACK);
    seg.pull();
    seg.skb.truesize = 1460 + 688;
    tcp_grow_window(s.sk(), &seg.skb);
    EXPECT_EQ(s.tp()->rcv_ssthresh, 10500U);
}

TEST(tcp_input_rules, autotuning_grows_within_the_limit_and_never_shrinks)
{
    struct row {
        const char *what;
        int adv_win_scale;
        u32 copied;
        int rcvbuf_before;
        int rcvbuf_after;
    } rows[] = {
        { "doubled reader", 1, 100000, 87380, 0 },
        { "huge reader capped", 1, 0x7FFFFFF0, 87380, 6291456 },
        { "slower reader keeps the buffer", 1, 1000, 4000000, 4000000 },
        // A window share of nothing must not spin while sizing a segment.
        { "share of nothing", -31, 100000, 87380, 0 },
    };
    for (const row &r : rows) {
        sysctl_tcp_adv_win_scale = r.adv_win_scale;
        test_sock s;
        jiffies = 100000;
        s.sk()->sk_rcvbuf = r.rcvbuf_before;
        s.tp()->advmss = 1460;
        s.tp()->rcv_rtt_est.rtt = 8 * 10;
        s.tp()->rcvq_space.space = 20000;
        s.tp()->rcvq_space.seq = 1;
        s.tp()->rcvq_space.time = jiffies - 10;
        s.tp()->copied_seq = 1 + r.copied;
        tcp_rcv_space_adjust(s.sk());
        if (r.rcvbuf_after)
            EXPECT_EQ(s.sk()->sk_rcvbuf, r.rcvbuf_after) << r.what;
        else
            EXPECT_GT(s.sk()->sk_rcvbuf, r.rcvbuf_before) << r.what;
        EXPECT_LE(s.sk()->sk_rcvbuf, sysctl_tcp_rmem[2]) << r.what;
        EXPECT_LE(s.tp()->window_clamp, 65535U << TCP_MAX_WSCALE) << r.what;
        EXPECT_EQ(s.tp()->rcvq_space.seq, 1 + r.copied) << r.what;
        EXPECT_EQ(s.tp()->rcvq_space.space, (int)max(r.copied, 20000U)) << r.what;
    }
    sysctl_tcp_adv_win_scale = 1;

    // Before one receiver RTT has passed nothing is measured.
    test_sock s;
    s.tp()->rcv_rtt_est.rtt = 8 * 10;
    s.tp()->rcvq_space.time = jiffies - 9;
    s.tp()->copied_seq = 123456;
    tcp_rcv_space_adjust(s.sk());
    EXPECT_EQ(s.tp()->rcvq_space.seq, 0U);
}

TEST(tcp_input_rules, send_buffer_for_two_windows)
{
    test_sock s;
    s.tp()->mss_cache = 1460;
    s.tp()->snd_cwnd = 20;
    s.tp()->reordering = 3;
    s.sk()->sk_sndbuf = 16384;
    tcp_sndbuf_expand(s.sk());
    EXPECT_EQ(s.sk()->sk_sndbuf, 2 * 20 * (2048 + 192));
    // A peer's MSS of 65535 and a huge window stay within tcp_wmem[2].
    s.tp()->rx_opt.mss_clamp = 0xFFFF;
    s.tp()->snd_cwnd = 0xFFFFFFFF;
    tcp_sndbuf_expand(s.sk());
    EXPECT_EQ(s.sk()->sk_sndbuf, sysctl_tcp_wmem[2]);
}

} // namespace
