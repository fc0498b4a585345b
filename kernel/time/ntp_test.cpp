#include <gtest/gtest.h>
#include <tovra/timex.h>
#include <tovra/errno.h>
#include "host_doubles.h"
#include "time_doubles.h"

namespace {

constexpr s64 SCALE = 1LL << 32;    // scaled ns
constexpr u64 BASE_TICK = 4000000ULL << 32;

// Every case starts from the state after boot: unsynchronised, no frequency
// offset, 10 ms user ticks, at second 1,000,000.
class ntp : public ::testing::Test {
protected:
    void SetUp() override
    {
        host_tk_now = { 1000000, 0 };
        host_tk_tai = 0;
        tick_usec = 10000;
        ntp_tick_adj = 0;
        time_freq = 0;
        time_state = TIME_OK;
        time_status = STA_UNSYNC;
        time_constant = 2;
        time_reftime = 0;
        ntp_init();
    }

    // adjtimex through the real validation and core.
    static int adj(struct timex &t) { return do_adjtimex(&t); }
    static struct timex modes(unsigned int m)
    {
        struct timex t = {};
        t.modes = m;
        return t;
    }
};

TEST_F(ntp, tick_length_follows_tick_and_frequency)
{
    static const struct {
        long tick;          // us at 100 Hz
        long freq;          // ppm << 16
        u64 base;           // expected scaled ns per 4 ms interval
        unsigned long nsec; // expected tick_nsec
        long freq_back;     // frequency read back
    } cases[] = {
        { 10000, 0, BASE_TICK, 4000000, 0 },
        { 9000, 0, 3600000ULL << 32, 3600000, 0 },
        { 11000, 0, 4400000ULL << 32, 4400000, 0 },
        // 100 ppm = 100,000 ns/s = 400 ns per interval.
        { 10000, 100 << 16, 4000400ULL << 32, 4000400, 100 << 16 },
        { 10000, -(100 << 16), 3999600ULL << 32, 3999600, -(100 << 16) },
        // One unit of the timex frequency survives the round trip.
        { 10000, 1, BASE_TICK + (u64)(65536000LL / 250), 4000000, 1 },
        { 10000, -1, BASE_TICK - (u64)(65536000LL / 250), 3999999, -1 },
        // 600 ppm is held at 500 ppm and reported as the tolerance.
        { 10000, 600 << 16, 4002000ULL << 32, 4002000, 32768000 },
        { 10000, -(600 << 16), 3998000ULL << 32, 3998000, -32768000 },
    };
    for (const auto &c : cases) {
        SetUp();
        struct timex t = modes(ADJ_TICK | ADJ_FREQUENCY);
        t.tick = c.tick;
        t.freq = c.freq;
        EXPECT_EQ(adj(t), TIME_ERROR) << c.tick << " " << c.freq;
        EXPECT_EQ(tick_length_base, c.base) << c.tick << " " << c.freq;
        // Applies at once, not at the next second.
        EXPECT_EQ(ntp_tick_length(), c.base) << c.tick << " " << c.freq;
        EXPECT_EQ(tick_nsec, c.nsec) << c.tick << " " << c.freq;
        EXPECT_EQ(t.freq, c.freq_back) << c.tick << " " << c.freq;
        EXPECT_EQ(t.tick, c.tick);
        EXPECT_EQ(t.tolerance, 32768000);
        EXPECT_EQ(t.precision, 1);
    }
}

TEST_F(ntp, validation_limits)
{
    static const struct {
        unsigned int modes;
        long tick;
        int ret;
    } cases[] = {
        { 0, 0, TIME_ERROR },                       // read only
        { ADJ_TICK, 8999, -EINVAL },
        { ADJ_TICK, 9000, TIME_ERROR },
        { ADJ_TICK, 11000, TIME_ERROR },
        { ADJ_TICK, 11001, -EINVAL },
        { ADJ_TICK, -10000, -EINVAL },
        { 0x8000, 0, -EINVAL },                     // old-style without single shot
        { ADJ_OFFSET_SINGLESHOT, 0, TIME_ERROR },
        { ADJ_OFFSET_SS_READ, 0, TIME_ERROR },
    };
    for (const auto &c : cases) {
        SetUp();
        struct timex t = modes(c.modes);
        t.tick = c.tick;
        EXPECT_EQ(adj(t), c.ret) << std::hex << c.modes << std::dec << " tick " << c.tick;
        // A refused call changes nothing.
        if (c.ret < 0) {
            EXPECT_EQ(tick_usec, 10000ul);
        }
    }
}

TEST_F(ntp, time_constant_is_offset_in_microsecond_mode_and_clamped)
{
    static const struct {
        bool nano;
        long constant;
        long expect;
    } cases[] = {
        { false, 0, 4 }, { false, 6, 10 }, { false, 7, 10 }, { false, -3, 1 },
        { false, -100, 0 }, { false, 0x7fffffff, 10 }, { true, 0, 0 }, { true, 6, 6 },
        { true, 11, 10 }, { true, -1, 0 },
    };
    for (const auto &c : cases) {
        SetUp();
        struct timex t = modes(ADJ_TIMECONST | (c.nano ? ADJ_NANO : ADJ_MICRO));
        t.constant = c.constant;
        adj(t);
        EXPECT_EQ(time_constant, c.expect) << c.nano << " " << c.constant;
        EXPECT_EQ(t.constant, c.expect);
    }
}

TEST_F(ntp, offset_uses_pll_then_fll_after_long_gaps)
{
    // PLL on at second 1,000,000; the offset update comes `gap` s later.
    static const struct {
        long gap;
        s64 freq;          // expected time_freq, scaled ns/s
        bool fll;
    } cases[] = {
        // secs limited to 2^(3 + 2) = 32: 1e6 ns * 32 << (24 - 4).
        { 100, 1000000LL * 32 << 20, false },
        { 255, 1000000LL * 32 << 20, false },
        { 2048, 1000000LL * 32 << 20, false },
        // Past 2048 s the FLL adds (offset << 30) / secs.
        { 3000, (1000000LL * 32 << 20) + (1000000LL << 30) / 3000, true },
        // Two seconds: the PLL term alone, secs not limited.
        { 2, 1000000LL * 2 << 20, false },
        // The clock was stepped back a day past the PLL's start: no time
        // has passed for the loop, so the frequency stays.
        { -86400, 0, false },
    };
    for (const auto &c : cases) {
        SetUp();
        struct timex t = modes(ADJ_STATUS);
        t.status = STA_PLL;
        adj(t);
        EXPECT_EQ(time_reftime, 1000000);
        host_tk_now.tv_sec += c.gap;
        t = modes(ADJ_OFFSET);
        t.offset = 1000;    // us
        adj(t);
        EXPECT_EQ(time_freq, c.freq) << c.gap;
        EXPECT_EQ(!!(time_status & STA_MODE), c.fll) << c.gap;
        EXPECT_EQ(time_reftime, 1000000 + c.gap);
        // The phase correction is spread from the next second on, and read
        // back in the caller's unit.
        EXPECT_EQ(time_offset, (1000000LL << 32) / 250) << c.gap;
        EXPECT_EQ(t.offset, 1000) << c.gap;
        EXPECT_EQ(tick_length_base, BASE_TICK + (u64)(c.freq / 250)) << c.gap;
    }
}

TEST_F(ntp, offset_is_clamped_and_ignored_without_pll)
{
    struct timex t = modes(ADJ_OFFSET | ADJ_NANO);
    t.offset = 5000;
    adj(t);
    EXPECT_EQ(time_offset, 0);      // PLL off

    t = modes(ADJ_STATUS);
    t.status = STA_PLL;
    adj(t);
    // 10^9 us: the ns value does not fit a long and is clamped to 0.5 s.
    t = modes(ADJ_OFFSET | ADJ_MICRO);
    t.offset = 1000000000L;
    adj(t);
    EXPECT_EQ(time_offset, (500000000LL << 32) / 250);
    t = modes(ADJ_OFFSET | ADJ_NANO);
    t.offset = -2000000000L;
    adj(t);
    EXPECT_EQ(time_offset, -(500000000LL << 32) / 250);
    EXPECT_EQ(t.offset, -500000000L);
}

TEST_F(ntp, phase_correction_shrinks_toward_zero_each_second)
{
    static const s64 offsets[] = { 1000000LL * SCALE, -1000000LL * SCALE, 3, -3, 0 };
    for (s64 off : offsets) {
        SetUp();
        time_offset = off;
        s64 left = off;
        for (int i = 0; i < 5; i++) {
            second_overflow(1000001 + i);
            // time_constant 2: a sixteenth of what is left, rounded toward 0.
            s64 share = left < 0 ? -((-left) >> 4) : left >> 4;
            left -= share;
            EXPECT_EQ((s64)(tick_length - tick_length_base), share) << off << " s" << i;
            EXPECT_EQ(time_offset, left);
        }
    }
}

TEST_F(ntp, old_style_adjtime_slews_500us_per_second)
{
    struct timex t = modes(ADJ_OFFSET_SINGLESHOT);
    t.offset = 1000000;
    adj(t);
    EXPECT_EQ(t.offset, 0);         // the slew left before
    EXPECT_EQ(time_adjust, 1000000);

    for (int s = 1; s <= 2001; s++) {
        second_overflow(1000000 + s);
        u64 want = s <= 2000 ? BASE_TICK + (2000ULL << 32) : BASE_TICK;
        ASSERT_EQ(tick_length, want) << "second " << s;
        if (s == 10) {
            struct timex r = modes(ADJ_OFFSET_SS_READ);
            r.offset = 12345;
            adj(r);
            EXPECT_EQ(r.offset, 1000000 - 10 * 500);
            EXPECT_EQ(time_adjust, 1000000 - 10 * 500);
        }
    }
    EXPECT_EQ(time_adjust, 0);

    // A remainder under 500 us goes in one second; so does a negative one.
    static const long small[] = { 499, -499, -1, -1000 };
    for (long a : small) {
        SetUp();
        t = modes(ADJ_OFFSET_SINGLESHOT);
        t.offset = a;
        adj(t);
        second_overflow(1000001);
        long first = a > 500 ? 500 : (a < -500 ? -500 : a);
        EXPECT_EQ((s64)(tick_length - BASE_TICK), (s64)first * 1000 / 250 * SCALE) << a;
        EXPECT_EQ(time_adjust, a - first) << a;
    }
}

TEST_F(ntp, leap_second_state_machine)
{
    constexpr unsigned long midnight = 86400UL * 16000;
    // A zero error bound keeps the clock synchronised through the test.
    struct timex t = modes(ADJ_STATUS | ADJ_MAXERROR);
    t.status = STA_INS;
    t.maxerror = 0;
    EXPECT_EQ(adj(t), TIME_OK);
    // Seen at the next second, applied only when the day ends.
    EXPECT_EQ(second_overflow(midnight - 2), 0);
    EXPECT_EQ(time_state, TIME_INS);
    EXPECT_EQ(second_overflow(midnight - 1), 0);
    EXPECT_EQ(second_overflow(midnight), -1);
    EXPECT_EQ(time_state, TIME_OOP);
    t = modes(0);
    EXPECT_EQ(adj(t), TIME_OOP);
    EXPECT_EQ(second_overflow(midnight), 0);
    EXPECT_EQ(time_state, TIME_WAIT);
    EXPECT_EQ(second_overflow(midnight + 1), 0);
    EXPECT_EQ(time_state, TIME_WAIT);   // the bit is still set
    t = modes(ADJ_STATUS);
    t.status = 0;
    adj(t);
    EXPECT_EQ(second_overflow(midnight + 2), 0);
    EXPECT_EQ(time_state, TIME_OK);

    // Deletion: second 23:59:59 is skipped.
    t.status = STA_DEL;
    adj(t);
    EXPECT_EQ(second_overflow(midnight + 100), 0);
    EXPECT_EQ(time_state, TIME_DEL);
    EXPECT_EQ(second_overflow(midnight + 86400 - 2), 0);
    EXPECT_EQ(second_overflow(midnight + 86400 - 1), 1);
    EXPECT_EQ(time_state, TIME_WAIT);

    // A pending insertion withdrawn before midnight never happens.
    SetUp();
    t = modes(ADJ_STATUS);
    t.status = STA_INS;
    adj(t);
    second_overflow(midnight - 5);
    t.status = 0;
    adj(t);
    EXPECT_EQ(second_overflow(midnight), 0);
    EXPECT_EQ(time_state, TIME_OK);
}

TEST_F(ntp, error_bound_grows_until_unsynchronised)
{
    struct timex t = modes(ADJ_STATUS | ADJ_MAXERROR);
    t.status = 0;
    t.maxerror = 16000000 - 1000;
    EXPECT_EQ(adj(t), TIME_OK);
    second_overflow(1000001);
    second_overflow(1000002);
    EXPECT_EQ(time_maxerror, 16000000);
    EXPECT_FALSE(time_status & STA_UNSYNC);
    second_overflow(1000003);
    EXPECT_EQ(time_maxerror, 16000000);
    EXPECT_TRUE(time_status & STA_UNSYNC);
    t = modes(0);
    EXPECT_EQ(adj(t), TIME_ERROR);

    // A huge bound set by the daemon does not wrap negative.
    t = modes(ADJ_STATUS | ADJ_MAXERROR);
    t.status = 0;
    t.maxerror = 0x7fffffff;
    adj(t);
    second_overflow(1000004);
    EXPECT_EQ(time_maxerror, 16000000);
    EXPECT_TRUE(time_status & STA_UNSYNC);
}

TEST_F(ntp, status_keeps_read_only_bits_and_pll_switch_off_resets)
{
    struct timex t = modes(ADJ_NANO);
    adj(t);
    t = modes(ADJ_STATUS);
    t.status = STA_PLL | STA_CLOCKERR | STA_CLK;    // the last two are read only
    adj(t);
    EXPECT_EQ(time_status, STA_PLL | STA_NANO);
    EXPECT_EQ(t.status, STA_PLL | STA_NANO);
    time_state = TIME_INS;
    t = modes(ADJ_STATUS);
    t.status = 0;
    EXPECT_EQ(adj(t), TIME_OK);
    // Switching the PLL off clears every status bit, nanosecond mode
    // included, and ends a pending leap.
    EXPECT_EQ(time_status, 0);
    EXPECT_EQ(time_state, TIME_OK);
}

TEST_F(ntp, report_carries_time_and_tai)
{
    host_tk_now = { 1234, 567891234 };
    struct timex t = modes(ADJ_TAI);
    t.constant = 37;
    adj(t);
    EXPECT_EQ(host_tk_tai, 37);
    EXPECT_EQ(t.tai, 37);
    EXPECT_EQ(t.time.tv_sec, 1234);
    EXPECT_EQ(t.time.tv_usec, 567891);
    t = modes(ADJ_TAI | ADJ_NANO);
    t.constant = 0;     // not positive: the offset stays
    adj(t);
    EXPECT_EQ(t.tai, 37);
    EXPECT_EQ(t.time.tv_usec, 567891234);
}

TEST_F(ntp, clear_returns_to_unsynchronised_base)
{
    time_status = STA_PLL;
    time_adjust = 300;
    time_offset = 5 * SCALE;
    time_freq = 1000 * SCALE;
    ntp_clear();
    EXPECT_EQ(time_adjust, 0);
    EXPECT_EQ(time_offset, 0);
    EXPECT_TRUE(time_status & STA_UNSYNC);
    EXPECT_EQ(time_maxerror, 16000000);
    EXPECT_EQ(time_esterror, 16000000);
    // The frequency stays and is folded into the base.
    EXPECT_EQ(tick_length, BASE_TICK + (u64)(4 * SCALE));
    EXPECT_EQ(tick_length_base, tick_length);
}

} // namespace
