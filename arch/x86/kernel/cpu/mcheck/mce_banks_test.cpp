#include <gtest/gtest.h>

#include <host_doubles.h>

#include "mce_internal.h"

namespace {

// The first CPU's count sizes the bank array: no later CPU may use more,
// whatever its capability register reports.
TEST(MceBanks, LaterCpusNeverExceedTheFirstCount)
{
    struct {
        unsigned first, reported, want;
    } const cases[] = {
        { 0, 10, 10 },  // the first CPU
        { 0, 40, 32 },  // above the limit
        { 0, 255, 32 },
        { 10, 10, 10 },
        { 10, 12, 10 }, // more than the array holds
        { 10, 255, 10 },
        { 10, 6, 6 },   // fewer: banks that CPU lacks are not touched
        { 6, 10, 6 },   // and stay untouched after it
    };
    for (const auto &c : cases)
        EXPECT_EQ(mce_core::usable_banks(c.first, c.reported), c.want)
            << "first " << c.first << " reported " << c.reported;
}

} // namespace
