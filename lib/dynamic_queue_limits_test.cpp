#include <gtest/gtest.h>
#include <tovra/dynamic_queue_limits.h>
#include <tovra/jiffies.h>

TEST(dql, init_and_reset)
{
    jiffies = 42;
    struct dql dql;
    dql_init(&dql, HZ);
    EXPECT_EQ(dql.max_limit, 0x70000000u);
    EXPECT_EQ(dql.min_limit, 0u);
    EXPECT_EQ(dql.limit, 0u);
    EXPECT_EQ(dql.lowest_slack, ~0u);
    EXPECT_EQ(dql.slack_start_time, 42ul);
    EXPECT_EQ(dql_avail(&dql), 0);
}

TEST(dql, emptied_while_over_limit_raises_limit)
{
    jiffies = 100;
    struct dql dql;
    dql_init(&dql, 10);
    dql_queued(&dql, 10000);
    EXPECT_LT(dql_avail(&dql), 0);
    dql_completed(&dql, 10000);
    EXPECT_EQ(dql.limit, 10000u);
    EXPECT_EQ(dql.adj_limit, 20000u);
    EXPECT_EQ(dql_avail(&dql), 10000);
    EXPECT_EQ(dql.prev_ovlimit, 0u);    // the limit moved
}

// Busy the whole interval: after the hold time the limit sheds the lowest
// slack seen, but not below min_limit.
TEST(dql, busy_queue_sheds_slack_after_hold_time)
{
    for (unsigned int min_limit : { 0u, 5000u }) {
        jiffies = 100;
        struct dql dql;
        dql_init(&dql, 10);
        dql.min_limit = min_limit;
        dql_queued(&dql, 10000);
        dql_completed(&dql, 10000);
        ASSERT_EQ(dql.limit, 10000u);

        dql_queued(&dql, 4000);
        dql_completed(&dql, 1000);
        dql_queued(&dql, 1000);
        dql_completed(&dql, 1000);  // slack 10000 - 2 * 1000
        EXPECT_EQ(dql.lowest_slack, 8000u);
        EXPECT_EQ(dql.limit, 10000u);   // hold time not yet over

        jiffies = 111;
        dql_queued(&dql, 1000);
        dql_completed(&dql, 1000);
        unsigned int want = min_limit > 2000 ? min_limit : 2000;
        EXPECT_EQ(dql.limit, want) << min_limit;
        EXPECT_EQ(dql.adj_limit, want + 13000u);
        EXPECT_EQ(dql.lowest_slack, ~0u);
        EXPECT_EQ(dql.slack_start_time, 111ul);
    }
}

TEST(dql, limit_is_clamped_and_counters_wrap)
{
    jiffies = 1;
    struct dql dql;
    dql_init(&dql, 10);
    dql.max_limit = 3000;
    // Start just below the 32-bit wrap.
    dql.num_queued = dql.num_completed = dql.prev_num_queued = 0xfffff000u;
    dql.adj_limit = dql.num_completed;
    dql_queued(&dql, 8000);
    dql_completed(&dql, 8000);
    EXPECT_EQ(dql.limit, 3000u);
    EXPECT_EQ(dql.num_completed, 0xfffff000u + 8000u);
    EXPECT_EQ(dql_avail(&dql), 3000);
}

// A transmit queue fed as fast as the limit allows and drained by a device
// that completes a fixed amount per tick: the limit must grow from 0 until
// the device never idles, and then settle near one tick's worth.
TEST(dql, model_settles_near_throughput)
{
    jiffies = 1000;
    struct dql dql;
    dql_init(&dql, HZ / 10);
    const unsigned int per_tick = 3000, pkt = 1500;
    unsigned int in_flight = 0, idle_ticks_late = 0;
    for (int tick = 0; tick < 2000; tick++) {
        while (dql_avail(&dql) >= 0 && in_flight < 100000) {
            dql_queued(&dql, pkt);
            in_flight += pkt;
        }
        unsigned int done = in_flight < per_tick ? in_flight : per_tick;
        if (tick > 1000 && done < per_tick)
            idle_ticks_late++;
        in_flight -= done;
        dql_completed(&dql, done);
        jiffies = jiffies + 1;
        ASSERT_LE(dql.limit, dql.max_limit);
    }
    EXPECT_EQ(idle_ticks_late, 0u);
    EXPECT_GE(dql.limit, per_tick - pkt);
    EXPECT_LE(dql.limit, 4 * per_tick);
}
