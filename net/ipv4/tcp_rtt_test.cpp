// RTT estimation: the smoothed RTT and deviations with the timeout they
// give, which sample an ACK yields (Karn's rule, SACK, timestamps), the
// route's floor for the deviation, and the receiver's own estimate.
#include <gtest/gtest.h>
#define blkcnt_t tovra_blkcnt_t
#include <tovra/tcp.h>
#include <tovra/dst.h>
#include <tovra/jiffies.h>
#undef blkcnt_t
#include "host_doubles.h"
#include <string.h>

namespace {

struct test_sock {
    alignas(8) unsigned char mem[sizeof(struct tcp_sock)];
    // A route whose metrics say RTO_MIN is locked at rto_min_ms.
    struct dst_entry dst;
    u32 metrics[RTAX_MAX];
    test_sock()
    {
        memset(mem, 0, sizeof(mem));
        memset(&dst, 0, sizeof(dst));
        memset(metrics, 0, sizeof(metrics));
        inet_csk(sk())->icsk_rto = TCP_TIMEOUT_INIT;
    }
    void lock_rto_min(u32 ms)
    {
        metrics[RTAX_RTO_MIN - 1] = ms;
        metrics[RTAX_LOCK - 1] = 1U << RTAX_RTO_MIN;
        dst._metrics = (unsigned long)metrics;
        sk()->sk_dst_cache = &dst;
    }
    struct sock *sk() { return (struct sock *)mem; }
    struct tcp_sock *tp() { return (struct tcp_sock *)mem; }
    u32 rto() { return inet_csk(sk())->icsk_rto; }
};

TEST(tcp_rtt, first_sample_sets_the_estimate)
{
    const struct {
        u32 sample;
        u32 srtt, mdev, rttvar, rto;
    } cases[] = {
        { 40, 320, 80, 80, 120 },
        { 10, 80, 20, 50, 60 },     // the deviation starts at the 200 ms floor
        { 0, 1, 0, 50, 50 },        // srtt never 0 after a sample
        { 20000, 160000, 40000, 40000, 30000 },  // 160 s: capped at 120 s
    };
    for (const auto &c : cases) {
        test_sock s;
        s.tp()->snd_nxt = 1000;
        tcp_rtt_estimator(s.sk(), c.sample);
        tcp_set_rto(s.sk());
        EXPECT_EQ(s.tp()->srtt, c.srtt) << c.sample;
        EXPECT_EQ(s.tp()->mdev, c.mdev) << c.sample;
        EXPECT_EQ(s.tp()->mdev_max, c.rttvar) << c.sample;
        EXPECT_EQ(s.tp()->rttvar, c.rttvar) << c.sample;
        EXPECT_EQ(s.tp()->rtt_seq, 1000u) << c.sample;
        EXPECT_EQ(s.rto(), c.rto) << c.sample;
    }
}

// Later samples move srtt by 1/8 of the error and mdev by 1/4; a falling
// RTT moves mdev by only 1/32 of the error.
TEST(tcp_rtt, later_samples_smooth_and_a_drop_barely_raises_the_deviation)
{
    test_sock s;
    tcp_rtt_estimator(s.sk(), 40);          // srtt 320, mdev 80
    tcp_rtt_estimator(s.sk(), 80);          // error 40
    EXPECT_EQ(s.tp()->srtt, 360u);
    EXPECT_EQ(s.tp()->mdev, 80u + 40 - 20);  // 100
    EXPECT_EQ(s.tp()->rttvar, 100u);        // raised with the period's maximum

    test_sock d;
    tcp_rtt_estimator(d.sk(), 100);         // srtt 800, mdev 200
    tcp_rtt_estimator(d.sk(), 0);           // error -100: (100 - 50) / 8 = 6
    EXPECT_EQ(d.tp()->srtt, 700u);
    EXPECT_EQ(d.tp()->mdev, 206u);
    tcp_rtt_estimator(d.sk(), 85);          // error -2.5 (87 - 85 = 2): 2 - 51 < 0, added as is
    EXPECT_EQ(d.tp()->srtt, 700u - 2);
    EXPECT_EQ(d.tp()->mdev, 206u + (2 - 51));
}

// When snd_una passes rtt_seq the period's deviation decays in by 1/4 and
// the period's maximum restarts at the timeout floor.
TEST(tcp_rtt, measurement_period_decays_rttvar_to_the_floor)
{
    for (u32 floor_ms : { 0u, 1000u }) {
        test_sock s;
        if (floor_ms)
            s.lock_rto_min(floor_ms);
        u32 floor = floor_ms ? 250 : 50;
        s.tp()->snd_nxt = 100;
        tcp_rtt_estimator(s.sk(), 400);     // mdev 800: rttvar 800
        EXPECT_EQ(s.tp()->rttvar, 800u) << floor_ms;
        EXPECT_EQ(tcp_rto_min(s.sk()), floor) << floor_ms;
        s.tp()->mdev = 40;                  // the deviation has fallen meanwhile
        s.tp()->mdev_max = 40;
        s.tp()->snd_una = 101;
        s.tp()->snd_nxt = 500;
        tcp_rtt_estimator(s.sk(), 400);
        EXPECT_EQ(s.tp()->mdev, 30u) << floor_ms;   // error 0: only the decay of 1/4
        EXPECT_EQ(s.tp()->rttvar, 800u - (800 - 40) / 4) << floor_ms;
        EXPECT_EQ(s.tp()->mdev_max, floor) << floor_ms;
        EXPECT_EQ(s.tp()->rtt_seq, 500u) << floor_ms;
    }
}

TEST(tcp_rtt, an_ack_gives_a_sample_only_when_unambiguous)
{
    const struct {
        const char *what;
        int flag;
        s32 seq_rtt, sack_rtt;
        bool saw_tstamp;
        u32 tsecr_ago;          // jiffies before now; 0 for an echo of 0
        bool sampled;
        u32 sample;
    } cases[] = {
        { "data acked", FLAG_DATA_ACKED, 30, -1, false, 0, true, 30 },
        { "retransmission acked", FLAG_DATA_ACKED | FLAG_RETRANS_DATA_ACKED, 30, -1, false, 0,
          false, 0 },
        { "retransmission, SACK sample", FLAG_DATA_ACKED | FLAG_RETRANS_DATA_ACKED, 30, 12,
          false, 0, true, 12 },
        { "retransmission, timestamp", FLAG_DATA_ACKED | FLAG_RETRANS_DATA_ACKED, 30, -1, true,
          25, true, 25 },
        { "SYN acked by timestamp", FLAG_SYN_ACKED, -1, -1, true, 7, true, 7 },
        { "duplicate ACK with timestamp", 0, -1, -1, true, 25, false, 0 },
        { "zero echo", FLAG_DATA_ACKED, -1, -1, true, 0, false, 0 },
        { "echo from the future", FLAG_DATA_ACKED, -1, -1, true, (u32)-5, false, 0 },
        { "zero sample", FLAG_DATA_ACKED, 0, -1, false, 0, true, 0 },
    };
    unsigned long saved = jiffies;
    jiffies = 100000;
    for (const auto &c : cases) {
        test_sock s;
        tcp_rtt_estimator(s.sk(), 100);
        tcp_set_rto(s.sk());
        inet_csk(s.sk())->icsk_backoff = 3;
        u32 srtt = s.tp()->srtt, rto = s.rto();
        s.tp()->rx_opt.saw_tstamp = c.saw_tstamp;
        s.tp()->rx_opt.rcv_tsecr = c.tsecr_ago ? (u32)jiffies - c.tsecr_ago : 0;
        EXPECT_EQ(tcp_ack_update_rtt(s.sk(), c.flag, c.seq_rtt, c.sack_rtt), c.sampled)
            << c.what;
        if (!c.sampled) {
            EXPECT_EQ(s.tp()->srtt, srtt) << c.what;
            EXPECT_EQ(s.rto(), rto) << c.what;
            EXPECT_EQ(inet_csk(s.sk())->icsk_backoff, 3) << c.what;
            continue;
        }
        test_sock model;
        tcp_rtt_estimator(model.sk(), 100);
        tcp_rtt_estimator(model.sk(), c.sample);
        EXPECT_EQ(s.tp()->srtt, model.tp()->srtt) << c.what;
        EXPECT_EQ(inet_csk(s.sk())->icsk_backoff, 0) << c.what;
        EXPECT_EQ(s.rto(), (model.tp()->srtt >> 3) + model.tp()->rttvar) << c.what;
    }
    jiffies = saved;
}

// A peer chooses the timestamp it echoes, and with it the sample: however
// long, the timeout stays between its floor and its ceiling, as a first
// sample and as a later one.
TEST(tcp_rtt, a_made_up_echo_keeps_the_timeout_in_its_bounds)
{
    const u32 agos[] = { 30000, 0x20000000, 0x7fffffff - 178956969, 0x75555556, 0x7fffffff };
    unsigned long saved = jiffies;
    jiffies = 0x80001000UL;
    for (u32 ago : agos) {
        for (bool first : { true, false }) {
            test_sock s;
            if (!first)
                tcp_rtt_estimator(s.sk(), 40);
            s.tp()->rx_opt.saw_tstamp = 1;
            s.tp()->rx_opt.rcv_tsecr = (u32)jiffies - ago;
            EXPECT_TRUE(tcp_ack_update_rtt(s.sk(), FLAG_DATA_ACKED, -1, -1)) << ago;
            EXPECT_GE(s.rto(), (u32)TCP_RTO_MIN) << ago << " first " << first;
            EXPECT_LE(s.rto(), (u32)TCP_RTO_MAX) << ago << " first " << first;
            // A later true sample brings the estimate back down.
            for (int i = 0; i < 200; i++) {
                s.tp()->snd_una = s.tp()->snd_nxt = s.tp()->rtt_seq + 1;
                tcp_rtt_estimator(s.sk(), 40);
            }
            tcp_set_rto(s.sk());
            EXPECT_LE(s.rto(), 200u) << ago << " first " << first;
        }
    }
    jiffies = saved;
}

// The receiver's samples come from the peer's echo too: however far back
// it claims, the estimate stays a time between one jiffy and the largest
// timeout (times 8), first or later, timed by an echo or by a window.
TEST(tcp_rtt, a_made_up_echo_keeps_the_receivers_estimate_in_its_bounds)
{
    const u32 agos[] = { 30000, 0x20000000, 0x30000000, 0x7fffffff, 0x80000000, 0xffffffff };
    unsigned long saved = jiffies;
    jiffies = 0x80001000UL;
    for (u32 ago : agos) {
        for (bool first : { true, false }) {
            for (int win_dep : { 0, 1 }) {
                test_sock s;
                struct tcp_sock *tp = s.tp();
                if (!first)
                    tcp_rcv_rtt_update(tp, 40, 0);
                if (win_dep) {
                    tcp_rcv_rtt_update(tp, ago, 1);
                } else {
                    struct sk_buff skb;
                    memset(&skb, 0, sizeof(skb));
                    inet_csk(s.sk())->icsk_ack.rcv_mss = 1000;
                    TCP_SKB_CB(&skb)->end_seq = 1000;
                    tp->rx_opt.rcv_tsecr = (u32)jiffies - ago;
                    tcp_rcv_rtt_measure_ts(s.sk(), &skb);
                }
                EXPECT_GE(tp->rcv_rtt_est.rtt, 8u) << ago << " first " << first << " window " << win_dep;
                EXPECT_LE(tp->rcv_rtt_est.rtt, 8u * TCP_RTO_MAX)
                    << ago << " first " << first << " window " << win_dep;
            }
        }
    }
    jiffies = saved;
}

TEST(tcp_rtt, receiver_estimate)
{
    test_sock s;
    struct tcp_sock *tp = s.tp();
    tcp_rcv_rtt_update(tp, 0, 0);       // a zero sample counts as 1
    EXPECT_EQ(tp->rcv_rtt_est.rtt, 8u);
    tcp_rcv_rtt_update(tp, 9, 0);       // 8 + 9 - 1
    EXPECT_EQ(tp->rcv_rtt_est.rtt, 16u);
    tcp_rcv_rtt_update(tp, 5, 1);       // window samples keep the minimum
    EXPECT_EQ(tp->rcv_rtt_est.rtt, 16u);
    tcp_rcv_rtt_update(tp, 1, 1);
    EXPECT_EQ(tp->rcv_rtt_est.rtt, 8u);

    // One window: the measurement ends when rcv_nxt reaches its end.
    test_sock w;
    tp = w.tp();
    unsigned long saved = jiffies;
    jiffies = 5000;
    tp->rcv_nxt = 1000;
    tp->rcv_wnd = 3000;
    tcp_rcv_rtt_measure(tp);
    EXPECT_EQ(tp->rcv_rtt_est.seq, 4000u);
    EXPECT_EQ(tp->rcv_rtt_est.time, 5000u);
    jiffies = 5030;
    tp->rcv_nxt = 3999;
    tcp_rcv_rtt_measure(tp);
    EXPECT_EQ(tp->rcv_rtt_est.rtt, 0u);
    tp->rcv_nxt = 4000;
    tcp_rcv_rtt_measure(tp);
    EXPECT_EQ(tp->rcv_rtt_est.rtt, 30u * 8);
    EXPECT_EQ(tp->rcv_rtt_est.seq, 7000u);
    EXPECT_EQ(tp->rcv_rtt_est.time, 5030u);

    // A timestamp echo times a full-sized segment only.
    struct sk_buff skb;
    memset(&skb, 0, sizeof(skb));
    inet_csk(w.sk())->icsk_ack.rcv_mss = 1000;
    tp->rx_opt.rcv_tsecr = 5030 - 20;
    TCP_SKB_CB(&skb)->seq = 100;
    TCP_SKB_CB(&skb)->end_seq = 1099;
    tcp_rcv_rtt_measure_ts(w.sk(), &skb);
    EXPECT_EQ(tp->rcv_rtt_est.rtt, 240u);
    TCP_SKB_CB(&skb)->end_seq = 1100;
    tcp_rcv_rtt_measure_ts(w.sk(), &skb);
    EXPECT_EQ(tp->rcv_rtt_est.rtt, 240u + 20 - 30);
    jiffies = saved;
}

} // namespace
