/*
 * Checks the moving average with worked numbers and then its argument warnings, counted by
 * host_warn_count.
 */
#include <gtest/gtest.h>
#include <tovra/average.h>
#include "host_doubles.h"

TEST(ewma, weights_new_samples)
{
    struct ewma avg;
    ewma_init(&avg, 1024, 8);
    EXPECT_EQ(avg.internal, 0ul);
    ewma_add(&avg, 100);
    EXPECT_EQ(avg.internal, 100ul * 1024);     // the first sample is taken whole
    ewma_add(&avg, 200);
    // 819200 - 102400 + 204800 = 921600, divided by 8 gives 115200. That is 112.5 times 1024, and
    // the read drops the half.
    EXPECT_EQ(avg.internal, (100ul * 1024 * 8 - 100 * 1024 + 200 * 1024) / 8);
    EXPECT_EQ(ewma_read(&avg), 112ul);

    // A steady input converges on itself.
    for (int i = 0; i < 200; i++)
        ewma_add(&avg, 50);
    // The average falls towards 50 from above, and rounding down lets it land exactly on 51200.
    EXPECT_EQ(ewma_read(&avg), 50ul);

    // Weight 1 keeps only the newest sample.
    ewma_init(&avg, 1, 1);
    ewma_add(&avg, 9);
    ewma_add(&avg, 3);
    EXPECT_EQ(ewma_read(&avg), 3ul);
}

TEST(ewma, warns_on_non_power_of_two)
{
    struct { unsigned long factor, weight; bool warns; } cases[] = {
        { 1024, 8, false }, { 1, 1, false }, { 1000, 8, true }, { 1024, 6, true }, { 0, 8, true },
    };
    for (auto &c : cases) {
        int before = host_warn_count;
        struct ewma avg;
        ewma_init(&avg, c.factor, c.weight);
        EXPECT_EQ(host_warn_count - before, c.warns ? 1 : 0) << c.factor << " " << c.weight;
        EXPECT_EQ(avg.internal, 0ul);
    }
}
