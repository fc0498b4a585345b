// CUBIC: the cube root against an exact integer root, the window after a
// loss against the cubic curve computed here in floating point, the
// reduction on loss with fast convergence, and HyStart's delay detection.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>
#define blkcnt_t tovra_blkcnt_t
#include "tcp_cubic.h"
#include <tovra/net_namespace.h>
#include <tovra/jiffies.h>
#undef blkcnt_t
#include "host_doubles.h"
#include "time_doubles.h"

namespace {

// The largest r with r^3 <= a, by bisection (r^3 fits 64 bits below 2642246).
u32 exact_cube_root(u64 a)
{
    u64 lo = 0, hi = 2642245;
    while (lo < hi) {
        u64 mid = (lo + hi + 1) / 2;
        if (mid * mid * mid <= a)
            lo = mid;
        else
            hi = mid - 1;
    }
    return (u32)lo;
}

TEST(tcp_cubic, cube_root_is_close_to_the_exact_root)
{
    EXPECT_EQ(cubic_root(0), 0u);
    EXPECT_EQ(cubic_root(27), 3u);
    EXPECT_EQ(cubic_root(1000000), 100u);
    EXPECT_EQ(cubic_root(1ULL << 30), 1024u);
    // Every bit length, with values at both ends of it and between: within
    // half a percent, or one for small roots.
    u64 x = 0x9e3779b97f4a7c15ULL;
    for (int bits = 1; bits <= 64; bits++) {
        u64 lo = 1ULL << (bits - 1);
        u64 span = bits == 64 ? ~0ULL - lo : lo - 1;
        for (int i = 0; i < 200; i++) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            u64 a = i == 0 ? lo : i == 1 ? lo + span : lo + x % (span + 1);
            u32 want = exact_cube_root(a);
            u32 got = cubic_root(a);
            u32 err = got > want ? got - want : want - got;
            u32 bound = want / 200 > 1 ? want / 200 : 1;
            ASSERT_LE(err, bound) << "a=" << a << " got " << got << " exact " << want;
        }
    }
}

struct test_sock {
    alignas(8) unsigned char mem[sizeof(struct tcp_sock)];
    test_sock()
    {
        memset(mem, 0, sizeof(mem));
        tp()->snd_cwnd_clamp = ~0U;
        tp()->snd_ssthresh = TCP_INFINITE_SSTHRESH;
        sk()->sk_state = TCP_ESTABLISHED;
    }
    struct sock *sk() { return (struct sock *)mem; }
    struct tcp_sock *tp() { return (struct tcp_sock *)mem; }
    struct bictcp *ca() { return (struct bictcp *)inet_csk_ca(sk()); }
};

class cubic : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The derived constants come with registration; a second one is
        // refused but changes nothing.
        int err = cubictcp_register();
        ASSERT_TRUE(err == 0 || err == -EEXIST) << err;
    }
    void SetUp() override
    {
        saved_jiffies_ = jiffies;
        jiffies = 100000;
    }
    void TearDown() override { jiffies = saved_jiffies_; }

private:
    unsigned long saved_jiffies_;
};

TEST_F(cubic, loss_reduces_to_seven_tenths_with_fast_convergence)
{
    const struct {
        u32 cwnd, last_max_before;
        u32 ssthresh, last_max_after;
    } cases[] = {
        { 100, 0, 70, 100 },
        { 100, 120, 70, 85 },       // falling: 100 x 1741 / 2048
        { 100, 100, 70, 100 },
        { 2, 0, 2, 2 },             // 2 x 717 / 1024 = 1, raised to 2
        { 1, 0, 2, 1 },
        { 1000, 5000, 700, 850 },
    };
    for (const auto &c : cases) {
        test_sock s;
        bictcp_init(s.sk());
        s.ca()->last_max_cwnd = c.last_max_before;
        s.ca()->epoch_start = 5;
        s.tp()->snd_cwnd = c.cwnd;
        EXPECT_EQ(bictcp_recalc_ssthresh(s.sk()), c.ssthresh) << c.cwnd << " " << c.last_max_before;
        EXPECT_EQ(s.ca()->last_max_cwnd, c.last_max_after) << c.cwnd << " " << c.last_max_before;
        EXPECT_EQ(s.ca()->loss_cwnd, c.cwnd);
        EXPECT_EQ(s.ca()->epoch_start, 0u);
        // A spurious loss undone: at least the window of the loss.
        s.tp()->snd_cwnd = c.ssthresh;
        EXPECT_EQ(bictcp_undo_cwnd(s.sk()), c.cwnd > c.ssthresh ? c.cwnd : c.ssthresh);
    }
}

// From a loss at 100 segments, one round trip of 100 ms at a time: the
// window follows W(t) = C (t - K)^3 + Wmax with C = 0.4, flat around K.
TEST_F(cubic, window_follows_the_cubic_curve_after_a_loss)
{
    test_sock s;
    bictcp_init(s.sk());
    s.tp()->snd_cwnd = 100;
    u32 ssthresh = bictcp_recalc_ssthresh(s.sk());
    ASSERT_EQ(ssthresh, 70u);
    s.tp()->snd_cwnd = ssthresh;
    s.tp()->snd_ssthresh = ssthresh - 1;     // straight into congestion avoidance
    s.ca()->delayed_ack = 16;       // one segment per ACK

    const double C = 410.0 / 1024;
    const double wmax = 100;
    const double K = cbrt((wmax - 70) / C);     // seconds
    const long rtt = HZ / 10;
    const unsigned long start = jiffies;
    auto W = [&](double t) { return C * (t - K) * (t - K) * (t - K) + wmax; };

    for (int round = 0; round < 80; round++) {
        u32 cwnd = s.tp()->snd_cwnd;
        for (u32 i = 0; i < cwnd; i++)
            bictcp_cong_avoid(s.sk(), 0, 1, cwnd);
        if (round == 0) {
            // The curve's origin and the time to it, in 1/1024 s.
            EXPECT_EQ(s.ca()->bic_origin_point, 100u);
            EXPECT_NEAR(s.ca()->bic_K, K * 1024, 2);
        }
        jiffies = jiffies + rtt;
        double t = (double)(jiffies - start) / HZ;
        // A round's ACKs aim at where the curve is when the round began: the
        // window lags the curve by about one round trip.
        double w_then = W(t - 2.0 * rtt / HZ);
        double w_now = W(t);
        EXPECT_GE(s.tp()->snd_cwnd + 2, (u32)floor(fmax(w_then, 70)))
            << "round " << round << " t " << t;
        EXPECT_LE(s.tp()->snd_cwnd, (u32)ceil(w_now) + 1) << "round " << round << " t " << t;
        if (fabs(t - K) < 0.5) {
            // The plateau: hardly any growth around the old maximum.
            EXPECT_LE(fabs((double)s.tp()->snd_cwnd - wmax), 3.0) << "t " << t;
        }
    }
    EXPECT_GE(s.tp()->snd_cwnd, 118u);      // past the old maximum: W(8 s) is 121.7
}

TEST_F(cubic, updates_within_a_thirty_second_of_a_second_keep_the_count)
{
    test_sock s;
    bictcp_init(s.sk());
    s.ca()->delayed_ack = 16;
    bictcp_update(s.ca(), 10);
    // No loss yet: the curve starts at the window, at least 1 per 20 ACKs.
    EXPECT_EQ(s.ca()->cnt, 20u);
    s.ca()->cnt = 12345;
    jiffies = jiffies + HZ / 32;
    bictcp_update(s.ca(), 10);
    EXPECT_EQ(s.ca()->cnt, 12345u);
    EXPECT_EQ(s.ca()->ack_cnt, 2u);
    jiffies = jiffies + 1;
    bictcp_update(s.ca(), 10);
    EXPECT_LE(s.ca()->cnt, 20u);
    s.ca()->cnt = 12345;
    bictcp_update(s.ca(), 11);      // a new window is never skipped
    EXPECT_LE(s.ca()->cnt, 20u);
}

TEST_F(cubic, ack_ratio_and_delay_samples)
{
    test_sock s;
    bictcp_init(s.sk());
    inet_csk(s.sk())->icsk_ca_state = TCP_CA_Open;
    s.tp()->snd_cwnd = 10;
    s.tp()->snd_ssthresh = 5;       // past slow start: no HyStart
    EXPECT_EQ(s.ca()->delayed_ack, 32u);
    bictcp_acked(s.sk(), 1, -1);
    EXPECT_EQ(s.ca()->delayed_ack, 32u - 2 + 1);
    for (int i = 0; i < 200; i++)
        bictcp_acked(s.sk(), 64, -1);
    EXPECT_EQ(s.ca()->delayed_ack, 512u);    // 32 segments per ACK at most
    EXPECT_EQ(s.ca()->delay_min, 0u);

    bictcp_acked(s.sk(), 1, 100000);        // 100 ms
    EXPECT_EQ(s.ca()->delay_min, 800u);
    bictcp_acked(s.sk(), 1, 0);             // 0 counts as the smallest delay
    EXPECT_EQ(s.ca()->delay_min, 1u);
    bictcp_acked(s.sk(), 1, 50000);
    EXPECT_EQ(s.ca()->delay_min, 1u);

    // Within a second of a new epoch the sample is dropped.
    test_sock r;
    bictcp_init(r.sk());
    r.ca()->epoch_start = (u32)jiffies - HZ + 1;
    bictcp_acked(r.sk(), 1, 100000);
    EXPECT_EQ(r.ca()->delay_min, 0u);
    r.ca()->epoch_start = (u32)jiffies - HZ;
    bictcp_acked(r.sk(), 1, 100000);
    EXPECT_EQ(r.ca()->delay_min, 800u);
}

// A round whose first eight delays all exceed the minimum by more than
// 1/16 of it (at least 4 ms) ends slow start at the current window.
TEST_F(cubic, hystart_ends_slow_start_when_the_delay_rises)
{
    const struct {
        u32 cwnd;
        u32 ssthresh;
        s32 rtt_us;
        bool ends;
    } cases[] = {
        { 16, TCP_INFINITE_SSTHRESH, 120000, true },    // 960 > 800 + 50
        { 16, TCP_INFINITE_SSTHRESH, 106000, false },   // 848 < 850
        { 15, TCP_INFINITE_SSTHRESH, 200000, false },   // below the low window
        { 40, 30, 200000, false },                      // slow start is over
    };
    for (const auto &c : cases) {
        test_sock s;
        bictcp_init(s.sk());
        s.tp()->snd_cwnd = c.cwnd;
        s.tp()->snd_ssthresh = c.ssthresh;
        s.ca()->delay_min = 800;        // 100 ms seen before
        for (int i = 0; i < 9; i++)
            bictcp_acked(s.sk(), 1, c.rtt_us);
        EXPECT_EQ(s.tp()->snd_ssthresh == c.cwnd, c.ends) << c.cwnd << " " << c.rtt_us;
        EXPECT_EQ((s.ca()->found & 2) != 0, c.ends) << c.cwnd << " " << c.rtt_us;
    }
}

TEST_F(cubic, a_timeout_restarts_the_epoch)
{
    test_sock s;
    bictcp_init(s.sk());
    s.tp()->snd_cwnd = 50;
    s.tp()->snd_nxt = 777;
    s.ca()->last_max_cwnd = 80;
    s.ca()->loss_cwnd = 60;
    s.ca()->epoch_start = 42;
    s.ca()->found = 2;
    bictcp_state(s.sk(), TCP_CA_Recovery);
    EXPECT_EQ(s.ca()->epoch_start, 42u);
    bictcp_state(s.sk(), TCP_CA_Loss);
    EXPECT_EQ(s.ca()->epoch_start, 0u);
    EXPECT_EQ(s.ca()->last_max_cwnd, 0u);
    EXPECT_EQ(s.ca()->found, 0u);
    EXPECT_EQ(s.ca()->loss_cwnd, 60u);
    EXPECT_EQ(s.ca()->end_seq, 777u);
    EXPECT_EQ(s.ca()->delayed_ack, 32u);
}

} // namespace
