// The timers' arithmetic: when retransmissions give a connection up (the
// documented totals, and no wrap-around for retry counts an administrator
// may set high), the saturating back-off, the delayed-ACK timeout and the
// tail-loss probe's delay.
#include <gtest/gtest.h>
#include "tcp_timer_calc.h"

namespace {

using namespace tcp_timer_calc;

constexpr u32 HZ_ = 250;
constexpr u32 RTO_MIN = HZ_ / 5;
constexpr u32 RTO_INIT = HZ_;
constexpr u32 RTO_MAX = 120 * HZ_;

TEST(TcpTimerCalc, GiveUpTimeouts)
{
    struct {
        unsigned int boundary;
        u32 base;
        u32 want;
    } cases[] = {
        { 15, RTO_MIN, 231150 },        // retries2 default: about 924.6 s
        { 6, RTO_INIT, 31750 },         // SYN retries default: 127 s
        { 0, RTO_MIN, 50 },
        { 3, RTO_MIN, 750 },            // retries1 default
        { 9, RTO_MIN, 51150 },          // the last doubling
        { 10, RTO_MIN, 51150 + 30000 },
        { 7, RTO_INIT, 31750 + 30000 },
        { 5, RTO_INIT, 15750 },
    };
    for (const auto &c : cases)
        EXPECT_EQ(giveup_timeout(c.boundary, c.base, RTO_MAX), c.want)
            << "boundary " << c.boundary << " base " << c.base;
}

TEST(TcpTimerCalc, GiveUpTimeoutNeverWraps)
{
    // A huge retry count must mean "very long", never a short timeout.
    u32 prev = 0;
    for (unsigned int b : { 100u, 1000u, 100000u, 143000u, 1u << 20, 0x7fffffffu, 0xffffffffu }) {
        u32 t = giveup_timeout(b, RTO_MIN, RTO_MAX);
        EXPECT_GE(t, prev) << b;
        EXPECT_GT(t, 231150u) << b;
        prev = t;
    }
    EXPECT_EQ(giveup_timeout(0xffffffffu, RTO_MIN, RTO_MAX), 0xffffffffu);
}

TEST(TcpTimerCalc, ShiftedCapped)
{
    struct {
        u32 value;
        unsigned int shift;
        u32 cap;
        u32 want;
    } cases[] = {
        { 250, 0, RTO_MAX, 250 },
        { 250, 6, RTO_MAX, 16000 },
        { 250, 7, RTO_MAX, RTO_MAX },   // 32000 > cap
        { 250, 31, RTO_MAX, RTO_MAX },  // would overflow 32 bits
        { 250, 32, RTO_MAX, RTO_MAX },
        { 250, 200, RTO_MAX, RTO_MAX },
        { 30000, 15, 0xffffffffu, 30000u << 15 },
        { 30000, 18, 0xffffffffu, 0xffffffffu },
        { 0, 40, RTO_MAX, 0 },
        { 100, 1, 125, 125 },           // local congestion's short retry
    };
    for (const auto &c : cases)
        EXPECT_EQ(shifted_capped(c.value, c.shift, c.cap), c.want)
            << c.value << " << " << c.shift;
}

TEST(TcpTimerCalc, DelayedAckTimeout)
{
    const u32 dmin = HZ_ / 25, dmax = HZ_ / 5, half = HZ_ / 2;
    struct {
        u32 ato;
        bool quick;
        u32 srtt8;
        u32 want;
    } cases[] = {
        { 10, false, 0, 10 },           // at the minimum: unchanged
        { 200, false, 0, 125 },         // bulk: at most half a second
        { 200, true, 0, 50 },           // interactive or pushed: 200 ms
        { 40, true, 0, 40 },
        { 200, false, 30 * 8, 30 },     // never longer than one RTT
        { 200, false, 2 * 8, 10 },      // ... but not below the minimum
        { 200, true, 100 * 8, 50 },
    };
    for (const auto &c : cases)
        EXPECT_EQ(delack_timeout(c.ato, dmin, c.quick, c.srtt8, half, dmax), c.want)
            << c.ato << " quick " << c.quick << " srtt8 " << c.srtt8;
}

TEST(TcpTimerCalc, LossProbeTimeout)
{
    const u32 dmax = HZ_ / 5, floor = 3;
    // One segment out, RTT 25 jiffies: max(50, 25 + 12 + 50) = 87.
    EXPECT_EQ(loss_probe_timeout(25 * 8, 1, dmax, floor), 87u);
    // Several out: two RTTs.
    EXPECT_EQ(loss_probe_timeout(25 * 8, 2, dmax, floor), 50u);
    EXPECT_EQ(loss_probe_timeout(100 * 8, 1, dmax, floor), 200u);
    // Tiny RTTs stop at the floor.
    EXPECT_EQ(loss_probe_timeout(8, 5, dmax, floor), 3u);
}

} // namespace
