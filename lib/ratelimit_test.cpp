#include <gtest/gtest.h>
#include <tovra/ratelimit.h>
#include "host_doubles.h"

TEST(ratelimit, burst_then_missed_then_new_window)
{
    jiffies = 1000;
    DEFINE_RATELIMIT_STATE(rs, 1250, 10);
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(___ratelimit(&rs, "f"), 1) << i;
    EXPECT_EQ(___ratelimit(&rs, "f"), 0);
    EXPECT_EQ(___ratelimit(&rs, "f"), 0);
    EXPECT_EQ(rs.missed, 2);

    jiffies = 1000 + 1250;      // the window's last tick still belongs to it
    EXPECT_EQ(___ratelimit(&rs, "f"), 0);
    EXPECT_EQ(rs.missed, 3);

    jiffies = jiffies + 1;      // past the window: report, reset and allow
    EXPECT_EQ(___ratelimit(&rs, "f"), 1);
    EXPECT_EQ(rs.missed, 0);
    EXPECT_EQ(rs.printed, 1);
    EXPECT_EQ(rs.begin, 0ul);
    EXPECT_EQ(___ratelimit(&rs, "f"), 1);   // the next call starts the window
    EXPECT_EQ(rs.begin, jiffies);
}

TEST(ratelimit, window_across_jiffies_wrap)
{
    jiffies = ~0ul - 10;
    DEFINE_RATELIMIT_STATE(rs, 100, 1);
    EXPECT_EQ(___ratelimit(&rs, "f"), 1);
    jiffies = jiffies + 50;     // wrapped, still inside the window
    EXPECT_EQ(___ratelimit(&rs, "f"), 0);
    jiffies = jiffies + 51;
    EXPECT_EQ(___ratelimit(&rs, "f"), 1);
}

TEST(ratelimit, unlimited_and_zero_burst)
{
    jiffies = 5;
    DEFINE_RATELIMIT_STATE(open, 0, 0);
    for (int i = 0; i < 100; i++)
        EXPECT_EQ(___ratelimit(&open, "f"), 1);
    EXPECT_EQ(open.printed + open.missed, 0);

    DEFINE_RATELIMIT_STATE(closed, 10, 0);
    EXPECT_EQ(___ratelimit(&closed, "f"), 0);
    EXPECT_EQ(___ratelimit(&closed, "f"), 0);
    EXPECT_EQ(closed.missed, 2);
}

// A state whose lock is held (the caller interrupted its holder) drops the
// event without counting it and leaves the interrupt flag as it was.
TEST(ratelimit, busy_lock_drops_without_counting)
{
    jiffies = 7;
    struct ratelimit_state rs;
    ratelimit_state_init(&rs, 100, 5);
    unsigned long flags_before = tovra_host_eflags;
    raw_spin_lock(&rs.lock);
    EXPECT_EQ(___ratelimit(&rs, "f"), 0);
    EXPECT_EQ(rs.missed + rs.printed, 0);
    EXPECT_EQ(tovra_host_eflags, flags_before);
    raw_spin_unlock(&rs.lock);
    EXPECT_EQ(___ratelimit(&rs, "f"), 1);
    EXPECT_EQ(tovra_host_eflags, flags_before);
}
