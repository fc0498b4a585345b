#include <gtest/gtest.h>
#include <vector>
#include "calibrate_calc.h"

using namespace calibrate_calc;

namespace {

// A sample of a counter that runs `rate` per tick over two ticks, each
// edge seen `jitter` counts late.
direct_sample sample(unsigned long base, unsigned long rate, unsigned long jitter)
{
    return { base, base + jitter, base + 2 * jitter,
             base + 2 * rate - jitter, base + 2 * rate + jitter, base + 2 * rate + 2 * jitter };
}

TEST(CalibrateDirect, WhichMeasurementsCount)
{
    bool wrapped;
    struct {
        const char *what;
        direct_sample s;
        unsigned long rate;
        bool wrapped;
    } cases[] = {
        { "steady", sample(1000, 4000000, 100), 4000000 + 100, false },
        { "wrapped counter", { 4000000000ul, 4000000100ul, 4000000200ul, 100, 300, 500 }, 0, true },
        { "a zero reading", { 0, 10, 20, 8000000, 8000010, 8000020 }, 0, false },
        // Upper and lower rates an eighth apart: an interrupt stretched it.
        { "disturbed", sample(1000, 4000000, 250000), 0, false },
        { "just inside an eighth", sample(1000, 4000000, 210000), 4000000 + 210000, false },
        { "just outside an eighth", sample(1000, 4000000, 210600), 0, false },
        { "an eighth exactly", sample(1000, 3800000, 200000), 0, false },
    };
    for (auto &c : cases) {
        EXPECT_EQ(direct_rate(c.s, 2, &wrapped), c.rate) << c.what;
        EXPECT_EQ(wrapped, c.wrapped) << c.what;
    }
}

struct drop {
    bool min;
    int idx;
    unsigned long val;
    bool operator==(const drop &o) const { return min == o.min && idx == o.idx && val == o.val; }
};

TEST(CalibrateDirect, EstimateDropsTheFarthestUntilConsistent)
{
    struct {
        const char *what;
        unsigned long rates[DIRECT_TRIES];
        unsigned long want;
        std::vector<drop> drops;
    } cases[] = {
        { "all agree", { 100, 101, 99, 100, 100 }, 100, {} },
        { "one high outlier", { 100, 100, 300, 100, 100 }, 100, { { false, 2, 300 } } },
        { "one low outlier", { 1000, 1000, 1000, 10, 1000 }, 1000, { { true, 3, 10 } } },
        { "uncounted ones skipped", { 0, 200, 0, 202, 0 }, 201, {} },
        { "a single good one", { 0, 0, 500, 0, 0 }, 0, {} },
        { "none", { 0, 0, 0, 0, 0 }, 0, {} },
        { "two far apart", { 100, 0, 0, 0, 300 }, 0, { { false, 4, 300 } } },
    };
    for (auto &c : cases) {
        std::vector<drop> seen;
        unsigned long got = direct_estimate(c.rates, [&](bool min, int idx, unsigned long v) {
            seen.push_back({ min, idx, v });
        });
        EXPECT_EQ(got, c.want) << c.what;
        EXPECT_EQ(seen, c.drops) << c.what;
    }
}

TEST(CalibrateDirect, BogoMipsFigure)
{
    const struct {
        unsigned long lpj, whole, hundredths;
    } cases[] = {
        { 1000000, 500, 0 }, { 4000000, 2000, 0 }, { 1234567, 617, 28 }, { 19, 0, 0 }, { 20, 0, 1 },
    };
    for (const auto &c : cases) {
        EXPECT_EQ(bogomips_whole(c.lpj, 250), c.whole) << c.lpj;
        EXPECT_EQ(bogomips_hundredths(c.lpj, 250), c.hundredths) << c.lpj;
    }
}

} // namespace
