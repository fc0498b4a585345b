// The rules that judge an ACK's numbers: which SACK blocks name data we
// sent (wrap-around and forged ranges included), which first block is a
// D-SACK and whether it proves a retransmission needless, which segment
// may set the send window, and the window arithmetic of proportional rate
// reduction and pacing.
#include <gtest/gtest.h>
#define blkcnt_t tovra_blkcnt_t
#include "tcp_ack_rules.h"
#undef blkcnt_t
#include <string.h>

namespace {

struct test_tp {
    alignas(8) unsigned char mem[sizeof(struct tcp_sock)];
    test_tp(u32 snd_una, u32 snd_nxt, u32 undo_marker, u32 max_window)
    {
        memset(mem, 0, sizeof(mem));
        tp()->snd_una = snd_una;
        tp()->snd_nxt = snd_nxt;
        tp()->undo_marker = undo_marker;
        tp()->max_window = max_window;
    }
    struct tcp_sock *tp() { return (struct tcp_sock *)mem; }
};

struct block_case {
    const char *what;
    bool dsack;
    u32 start, end;
    bool valid;
};

void check_blocks(struct tcp_sock *tp, const block_case *cases, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        const block_case &c = cases[i];
        EXPECT_EQ(tcp_is_sackblock_valid(tp, c.dsack, c.start, c.end), c.valid) << c.what;
    }
}

// snd_una 1000, snd_nxt 5000; an episode began at 600; window 300.
TEST(tcp_ack_rules, sack_blocks_name_only_data_in_flight)
{
    test_tp t(1000, 5000, 600, 300);
    const block_case cases[] = {
        { "inside the flight", false, 1100, 1200, true },
        { "up to snd_nxt", false, 4000, 5000, true },
        { "past snd_nxt", false, 4000, 5001, false },
        { "empty", false, 2000, 2000, false },
        { "reversed", false, 3000, 2000, false },
        { "starting at snd_nxt", false, 5000, 5000, false },
        { "starting at snd_una", false, 1000, 1100, false },
        { "below snd_una, not a D-SACK", false, 700, 800, false },
        { "reversed across 2^31 (end 'after' nothing sent)", false, 1100, 1100 + 0x80000000U, false },
        { "all of the sequence space", false, 1001, 1000, false },
        // D-SACKs below snd_una: above undo_marker, or crossing it within
        // one window of their end.
        { "D-SACK above undo_marker", true, 700, 800, true },
        { "D-SACK at undo_marker", true, 600, 800, true },
        { "D-SACK starting below snd_una, ending past it", true, 900, 1100, false },
        { "D-SACK ending at or below undo_marker", true, 500, 600, false },
        { "D-SACK crossing undo_marker within a window", true, 550, 650, true },
        { "D-SACK crossing undo_marker, longer than a window", true, 200, 650, false },
        { "D-SACK ending past snd_nxt", true, 900, 5001, false },
    };
    check_blocks(t.tp(), cases, sizeof(cases) / sizeof(cases[0]));

    // Without an episode no D-SACK below snd_una is trusted.
    test_tp none(1000, 5000, 0, 300);
    EXPECT_FALSE(tcp_is_sackblock_valid(none.tp(), true, 700, 800));
    EXPECT_TRUE(tcp_is_sackblock_valid(none.tp(), true, 1100, 1200));
}

// The same rules hold where the numbers wrap.
TEST(tcp_ack_rules, sack_blocks_across_wrap_around)
{
    test_tp t(0xffffff00U, 0x100, 0xfffffe00U, 0x200);
    const block_case cases[] = {
        { "across zero", false, 0xffffff80U, 0x80, true },
        { "reversed across zero", false, 0x80, 0xffffff80U, false },
        { "past snd_nxt after zero", false, 0xffffff80U, 0x101, false },
        { "D-SACK before the wrap", true, 0xfffffe80U, 0xffffff00U, true },
        { "D-SACK ending past snd_una", true, 0xfffffe80U, 0xfffffff0U, false },
        { "D-SACK below undo_marker", true, 0xfffffd00U, 0xfffffe00U, false },
    };
    check_blocks(t.tp(), cases, sizeof(cases) / sizeof(cases[0]));
}

TEST(tcp_ack_rules, first_block_below_the_ack_or_inside_the_second_is_a_dsack)
{
    const u32 ack = 1000;
    const struct {
        const char *what;
        struct tcp_sack_block sp[2];
        int n;
        enum tcp_dsack_kind kind;
    } cases[] = {
        { "no blocks", { { 500, 600 }, { 0, 0 } }, 0, TCP_DSACK_NONE },
        { "only block, below the ACK", { { 500, 600 }, { 0, 0 } }, 1, TCP_DSACK_BELOW_ACK },
        // What lies beyond the option's blocks is never read.
        { "only block, above the ACK", { { 1500, 1600 }, { 1000, 2000 } }, 1, TCP_DSACK_NONE },
        { "block 0 inside block 1", { { 1500, 1600 }, { 1200, 1800 } }, 2, TCP_DSACK_OFO },
        { "block 0 equal to block 1", { { 1500, 1600 }, { 1500, 1600 } }, 2, TCP_DSACK_OFO },
        { "block 0 overlapping block 1", { { 1500, 1900 }, { 1200, 1800 } }, 2, TCP_DSACK_NONE },
        { "block 0 beside block 1", { { 2000, 2100 }, { 1200, 1800 } }, 2, TCP_DSACK_NONE },
        { "below the ACK across zero", { { 0xfffffff0U, 0x10 }, { 0, 0 } }, 1, TCP_DSACK_BELOW_ACK },
    };
    for (const auto &c : cases)
        EXPECT_EQ(tcp_dsack_kind(c.sp, c.n, ack), c.kind) << c.what;
}

TEST(tcp_ack_rules, a_dsack_undoes_only_retransmissions_of_this_episode)
{
    test_tp t(2000, 5000, 1000, 300);
    t.tp()->undo_retrans = 2;
    const struct {
        const char *what;
        struct tcp_sack_block sp0;
        u32 prior_snd_una;
        bool undoes;
    } cases[] = {
        { "retransmitted range", { 1200, 1300 }, 2000, true },
        { "ending at prior_snd_una", { 1900, 2000 }, 2000, true },
        { "above prior_snd_una (still in flight)", { 1900, 2100 }, 2000, false },
        { "ending at undo_marker (before the episode)", { 900, 1000 }, 2000, false },
    };
    for (const auto &c : cases)
        EXPECT_EQ(tcp_dsack_undoes(t.tp(), &c.sp0, c.prior_snd_una), c.undoes) << c.what;
    t.tp()->undo_retrans = 0;
    EXPECT_FALSE(tcp_dsack_undoes(t.tp(), &cases[0].sp0, 2000)) << "nothing left to undo";
    t.tp()->undo_retrans = 2;
    t.tp()->undo_marker = 0;
    EXPECT_FALSE(tcp_dsack_undoes(t.tp(), &cases[0].sp0, 2000)) << "no episode";
}

// snd_una 1000, window 5000 set by the segment at 7000.
TEST(tcp_ack_rules, the_window_follows_the_newest_segment)
{
    test_tp t(1000, 9000, 0, 0);
    t.tp()->snd_wl1 = 7000;
    t.tp()->snd_wnd = 5000;
    const struct {
        const char *what;
        u32 ack, ack_seq, nwin;
        bool may;
    } cases[] = {
        { "new data acknowledged", 1500, 6000, 0, true },
        { "newer segment, same ACK", 1000, 7001, 0, true },
        { "same segment widening", 1000, 7000, 5001, true },
        { "same segment, same window", 1000, 7000, 5000, false },
        { "same segment shrinking", 1000, 7000, 100, false },
        { "older segment (reordered)", 1000, 6999, 65535, false },
        { "older ACK value", 999, 8000, 0, true },   // ack_seq newer still counts
        { "older segment and ACK", 999, 6000, 65535, false },
    };
    for (const auto &c : cases)
        EXPECT_EQ(tcp_may_update_window(t.tp(), c.ack, c.ack_seq, c.nwin), c.may) << c.what;

    // Across the wrap of the peer's sequence numbers.
    t.tp()->snd_wl1 = 0xfffffff0U;
    EXPECT_TRUE(tcp_may_update_window(t.tp(), 1000, 0x10, 0));
    EXPECT_FALSE(tcp_may_update_window(t.tp(), 1000, 0xffffff00U, 0xffffffffU));
}

TEST(tcp_ack_rules, prr_follows_delivery_above_ssthresh_and_slow_starts_below)
{
    const struct {
        const char *what;
        u32 ssthresh, in_flight, prior_cwnd, delivered, out;
        int newly;
        bool fast_rexmit;
        int sndcnt;
    } cases[] = {
        // ceil(10 * 4 / 20) - 0
        { "proportional", 10, 15, 20, 4, 0, 2, false, 2 },
        { "proportional, rounds up", 10, 15, 20, 5, 0, 1, false, 3 },
        { "proportional, already sent", 10, 15, 20, 4, 2, 1, false, 0 },
        { "proportional, sent more than due", 10, 15, 20, 4, 5, 1, false, 0 },
        { "fast retransmit sends at least one", 10, 15, 20, 0, 0, 0, true, 1 },
        // min(ssthresh - in flight, max(delivered - out, newly) + 1)
        { "slow start, room", 10, 6, 20, 5, 3, 1, false, 3 },
        { "slow start, capped at ssthresh", 10, 8, 20, 9, 0, 1, false, 2 },
        { "slow start, newly dominates", 10, 4, 20, 5, 5, 3, false, 4 },
        { "at ssthresh", 10, 10, 20, 9, 0, 1, false, 0 },
        // ssthresh x delivered past 32 bits.
        { "64-bit product", 100000, 200000, 200000, 100000, 0, 1, false, 50000 },
        // An unset prior window never divides by zero.
        { "prior_cwnd 0", 2, 3, 0, 1, 0, 1, false, 2 },
    };
    for (const auto &c : cases)
        EXPECT_EQ(tcp_prr_sndcnt(c.ssthresh, c.in_flight, c.prior_cwnd, c.delivered, c.out, c.newly,
                                 c.fast_rexmit),
                  c.sndcnt)
            << c.what;
}

// What an ACK delivered: cumulatively acknowledged or newly SACKed.
TEST(tcp_ack_rules, delivery_is_never_negative)
{
    EXPECT_EQ(tcp_newly_acked_sacked(10, 7, 0), 3);     // three acknowledged
    EXPECT_EQ(tcp_newly_acked_sacked(10, 10, 2), 2);    // two SACKed
    EXPECT_EQ(tcp_newly_acked_sacked(10, 10, 0), 0);
    // Duplicates beyond the holes were taken back from sacked_out.
    EXPECT_EQ(tcp_newly_acked_sacked(2, 10, 7), 0);
}

// Twice the window per RTT, in bytes a second (srtt in jiffies x 8).
TEST(tcp_ack_rules, pacing_rate_is_twice_the_window_per_rtt)
{
    // 10 x 1000 bytes in 100 ms (25 jiffies): 200 kB/s.
    EXPECT_EQ(tcp_pacing_rate(1000, 10, 3, 25 * 8), 200000u);
    // packets_out above the window counts instead.
    EXPECT_EQ(tcp_pacing_rate(1000, 10, 20, 25 * 8), 400000u);
    // One jiffy or less: an eighth of a jiffy is assumed, no division.
    EXPECT_EQ(tcp_pacing_rate(1000, 10, 0, 8), 1000ULL * 2 * 2000 * 10);
    EXPECT_EQ(tcp_pacing_rate(1000, 10, 0, 10), 1000ULL * 2 * 2000 * 10);
    EXPECT_EQ(tcp_pacing_rate(1000, 10, 0, 11), 1000ULL * 2 * 2000 * 10 / 11);
    // A window of 2^20 segments of 64 KiB does not overflow.
    EXPECT_EQ(tcp_pacing_rate(65535, 1U << 20, 0, 8000), 65535ULL * 2 * 2000 * (1U << 20) / 8000);
}

}  // namespace
