// Host tests of the P-state driver's fixed-point busy figures and PID
// controller, on counter samples as the hardware gives them.
#include <gtest/gtest.h>
#include "intel_pstate.h"

namespace {

const pstate_adjust_policy kCore = { 10, 0, 97, 20, 0, 0 };
const pstate_adjust_policy kByt = { 10, 0, 97, 14, 0, 4 };

TEST(intel_pstate_fixed_point, busy_percent_from_counter_deltas)
{
    const struct {
        unsigned long long aperf, mperf;
        int want;       // fp percent; -1: no sample
    } cases[] = {
        { 100, 100, 100 * 256 },
        { 50, 100, 50 * 256 },
        { 1, 3, 8533 },         // 33.33 %: 8533.33 rounds down
        { 2, 3, 17067 },        // 66.67 %: 17066.67 rounds up
        { 0, 100, 0 },
        { 5, 0, -1 },           // MPERF stood still: no time to judge by
        { ~0ull >> 24, 1, 1000 * 256 },  // a wild APERF is capped, not wrapped
    };
    for (auto &c : cases)
        EXPECT_EQ(intel_pstate_core_busy(c.aperf, c.mperf), c.want)
            << "aperf " << c.aperf << " mperf " << c.mperf;
}

TEST(intel_pstate_fixed_point, scaled_busy_and_long_gaps)
{
    const struct {
        int core_busy, max_pstate, current_pstate;
        long long duration_us;
        int want;
    } cases[] = {
        { 100 * 256, 34, 16, 10000, 54400 },        // busy at a low P-state: 212.5 %
        { 100 * 256, 20, 20, 30000, 100 * 256 },    // three periods: not a gap yet
        { 100 * 256, 20, 20, 40000, 25 * 256 },     // a gap of four periods: a quarter
        { 100 * 256, 20, 20, 100000, 2500 },
        // Seconds of gap: a fixed-point duration would not fit 32 bits.
        { 100 * 256, 20, 20, 20000000, 0 },
        { 100 * 256, 20, 20, (1 << 24) + 40000, 0 },  // wraps onto 40 ms in 32 bits
        { 100 * 256, 20, 20, 4000000000LL, 0 },
    };
    for (auto &c : cases)
        EXPECT_EQ(intel_pstate_scaled_busy(c.core_busy, c.max_pstate, c.current_pstate,
                                           c.duration_us, 10000),
                  c.want)
            << "busy " << c.core_busy << " P " << c.current_pstate << "/" << c.max_pstate
            << " gap " << c.duration_us;
}

TEST(intel_pstate_pid, one_step_from_a_reset_controller)
{
    const struct {
        pstate_adjust_policy params;
        int busy;   // scaled, fp percent
        int want;   // control: positive lowers the P-state
    } cases[] = {
        { kCore, 0, 19 },               // idle: down 19 steps
        { kCore, 54400, -23 },          // 212.5 % busy: up 23
        { kCore, 97 * 256, 0 },         // at the set point
        { { 10, 5, 97, 20, 0, 0 }, 95 * 256, 0 },   // inside the deadband
        { { 10, 5, 97, 20, 0, 0 }, 91 * 256, 1 },   // outside it
        { kByt, 0, 14 },                // the I term counts from the first sample
    };
    for (auto &c : cases) {
        _pid pid;
        intel_pstate_pid_reset(&pid, &c.params);
        EXPECT_EQ(pid_calc(&pid, c.busy), c.want)
            << "busy " << c.busy << " deadband " << c.params.deadband << " p "
            << c.params.p_gain_pct << " i " << c.params.i_gain_pct;
    }
}

TEST(intel_pstate_pid, integral_stays_within_thirty_points)
{
    _pid pid;
    intel_pstate_pid_reset(&pid, &kByt);
    int last = 0;
    for (int i = 0; i < 50; i++)
        last = pid_calc(&pid, 0);
    EXPECT_EQ(pid.integral, 30 * 256);
    // P term 97 * 0.137, I term 30 * 0.039: 13.3 + 1.17 rounds to 14.
    EXPECT_EQ(last, 14);
    for (int i = 0; i < 50; i++)
        last = pid_calc(&pid, 300 * 256);
    EXPECT_EQ(pid.integral, -30 * 256);
    EXPECT_EQ(last, -29);
}

// A recorded run: counters of a CPU that turns busy, then idle, fed through
// the controller as the sampling timer does (P-states 16 to 34, turbo 38).
TEST(intel_pstate_pid, recorded_samples_move_the_pstate_with_the_load)
{
    struct sample {
        unsigned long long aperf, mperf;    // deltas, already shifted by 8
        long long gap_us;
    };
    const sample busy = { 3906, 3906, 10000 };      // 100 % of a 100 MHz-step period
    const sample idle = { 39, 3906, 10000 };        // 1 %
    const sample late = { 3906, 3906, 600000 };     // busy, but after a long sleep
    int pstate = 16;
    _pid pid;
    intel_pstate_pid_reset(&pid, &kCore);
    auto step = [&](const sample &s) {
        int busy_fp = intel_pstate_core_busy(s.aperf, s.mperf);
        ASSERT_GE(busy_fp, 0);
        int ctl = pid_calc(&pid, intel_pstate_scaled_busy(busy_fp, 34, pstate, s.gap_us, 10000));
        pstate -= ctl;
        if (pstate < 16)
            pstate = 16;
        if (pstate > 38)
            pstate = 38;
    };
    step(busy);
    EXPECT_EQ(pstate, 38);      // one busy period at the bottom: straight to turbo
    for (int i = 0; i < 5; i++)
        step(busy);
    // Busy throughout, it settles on the lowest P-state whose busy value
    // scaled to the highest non-turbo one meets the set point.
    EXPECT_EQ(pstate, 35);
    step(idle);
    EXPECT_EQ(pstate, 16);
    step(busy);
    EXPECT_EQ(pstate, 38);
    step(late);                 // a sixty-fold gap counts as mostly idle
    EXPECT_EQ(pstate, 19);
}

} // namespace
