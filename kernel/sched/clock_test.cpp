#include <gtest/gtest.h>
#include "clock.h"

namespace {

using sched_clock_filter::next;

constexpr u64 TICK = SCHED_CLOCK_TICK_NSEC;

// One CPU's filter state fed with a sequence of raw readings.
struct cpu_clock_sim {
    u64 tick_raw, tick_gtod, clock;
    u64 read(u64 raw) { return clock = next(raw, tick_raw, tick_gtod, clock); }
    void tick(u64 raw, u64 gtod)
    {
        tick_raw = raw;
        tick_gtod = gtod;
        read(raw);
    }
};

TEST(sched_clock, follows_the_raw_counter_between_ticks)
{
    cpu_clock_sim c{ 1000, 50000, 50000 };
    EXPECT_EQ(c.read(1000), 50000u);
    EXPECT_EQ(c.read(1700), 50700u);
    EXPECT_EQ(c.read(1000 + TICK - 1), 50000 + TICK - 1);
}

TEST(sched_clock, a_counter_that_goes_backwards_holds_the_clock)
{
    cpu_clock_sim c{ 1000, 50000, 50000 };
    EXPECT_EQ(c.read(3000), 52000u);
    // Behind the tick's reading, and behind the last reading: the clock stays.
    EXPECT_EQ(c.read(500), 52000u);
    EXPECT_EQ(c.read(2500), 52000u);
    EXPECT_EQ(c.read(3500), 52500u);
}

TEST(sched_clock, never_more_than_one_tick_past_the_last_tick)
{
    cpu_clock_sim c{ 0, 100000, 100000 };
    // A counter that jumps far ahead is clamped to the tick plus one tick.
    EXPECT_EQ(c.read(50 * TICK), 100000 + TICK);
    EXPECT_EQ(c.read(60 * TICK), 100000 + TICK);
}

TEST(sched_clock, a_stalled_counter_jumps_to_the_next_tick_time)
{
    cpu_clock_sim c{ 0, 0, 0 };
    EXPECT_EQ(c.read(1000), 1000u);
    // The counter stopped in deep idle while global time moved on 3 ticks.
    c.tick(1000, 3 * TICK);
    EXPECT_EQ(c.clock, 3 * TICK);
    EXPECT_EQ(c.read(1500), 3 * TICK + 500);
}

TEST(sched_clock, comparisons_survive_the_wrap)
{
    const u64 base = ~0ULL - 1000;
    cpu_clock_sim c{ 0, base, base };
    // 2000 ns later the global time wrapped through zero.
    EXPECT_EQ(c.read(2000), base + 2000);
    EXPECT_EQ(c.read(1500), base + 2000);
    EXPECT_EQ(c.read(2 * TICK), base + TICK);
}

// The bounds written out plainly; next's shortcut must agree with them.
u64 bounded(u64 now, u64 tick_raw, u64 tick_gtod, u64 old)
{
    using sched_clock_filter::earlier;
    using sched_clock_filter::later;
    s64 delta = (s64)(now - tick_raw);
    u64 clock = tick_gtod + (u64)(delta < 0 ? 0 : delta);
    return earlier(later(clock, later(tick_gtod, old)), later(old, tick_gtod + TICK));
}

TEST(sched_clock, the_shortcut_agrees_with_the_bounds_at_their_edges)
{
    const u64 bases[] = { 0, 5 * TICK, ~0ULL - TICK / 2 };
    const s64 nows[] = { -1, 0, 1, (s64)TICK - 1, (s64)TICK, (s64)TICK + 1, 3 * (s64)TICK };
    const s64 olds[] = { -(s64)TICK, -1, 0, 1, (s64)TICK - 2, (s64)TICK - 1, (s64)TICK, 2 * (s64)TICK };
    for (u64 base : bases)
        for (s64 n : nows)
            for (s64 o : olds) {
                u64 tick_raw = 7777, now = tick_raw + (u64)n, old = base + (u64)o;
                EXPECT_EQ(next(now, tick_raw, base, old), bounded(now, tick_raw, base, old))
                    << "base " << base << " now " << n << " old " << o;
            }
}

} // namespace
