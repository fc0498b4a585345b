// The "MAJ:MIN VALUE" line of the blkio files and the slice arithmetic of
// throttling.
#include <gtest/gtest.h>
#include <tovra/blk-cgroup-conf.h>
#include <tovra/kernel.h>
#include <tovra/errno.h>

namespace {

struct ConfCase {
    const char *input;
    int result;
    unsigned int major, minor;
    u64 v;
};

TEST(BlkgConfParse, AcceptsThreeFieldsAndRefusesEverythingElse)
{
    const ConfCase cases[] = {
        {"8:0 1048576", 0, 8, 0, 1048576},
        {"  254:16\t500\n", 0, 254, 16, 500},
        {"8:0 0", 0, 8, 0, 0},
        {"4095:1048575 18446744073709551615", 0, 4095, 1048575, ~0ULL},
        {"8:0", -EINVAL},
        {"8:0 ", -EINVAL},
        {"8 0 100", -EINVAL},
        {"8:0100", -EINVAL},
        {":0 100", -EINVAL},
        {"8: 0 100", -EINVAL},
        {"8:0 -1", -EINVAL},
        {"-8:0 1", -EINVAL},
        {"8:0 +1", -EINVAL},
        {"8:0 18446744073709551616", -EINVAL},
        {"8:0 100 200", -EINVAL},
        {"8:0 100x", -EINVAL},
        {"8:0 0x10", -EINVAL},
        {"4096:0 1", -EINVAL},
        {"0:1048576 1", -EINVAL},
        {"99999999999:0 1", -EINVAL},
        {"", -EINVAL},
        {"garbage", -EINVAL},
    };
    for (const ConfCase &c : cases) {
        unsigned int major = 77, minor = 77;
        u64 v = 77;
        EXPECT_EQ(blkg_conf_parse(c.input, &major, &minor, &v), c.result) << c.input;
        if (c.result == 0) {
            EXPECT_EQ(major, c.major) << c.input;
            EXPECT_EQ(minor, c.minor) << c.input;
            EXPECT_EQ(v, c.v) << c.input;
        } else {
            // Nothing written on failure.
            EXPECT_EQ(major, 77u) << c.input;
            EXPECT_EQ(minor, 77u) << c.input;
            EXPECT_EQ(v, 77u) << c.input;
        }
    }
}

TEST(ThrotlSlice, ByteRateAllowsATenthOfTheRatePerSliceAndWaitsForTheRest)
{
    unsigned long wait = 99;
    // 1 MiB/s: a fresh slice allows 1048576 * 25 / 250 = 104857 bytes.
    EXPECT_TRUE(throtl_within_bps(1048576, 0, 104857, 0, &wait));
    EXPECT_EQ(wait, 0u);
    EXPECT_FALSE(throtl_within_bps(1048576, 0, 104858, 0, &wait));
    // One byte over: at least one jiffy plus the rest of the slice.
    EXPECT_EQ(wait, 1u + 25u);
    // 4 KiB already charged 10 jiffies in, a 128 KiB read: allowed 104857
    // bytes, 135168 - 104857 = 30311 over = 7 jiffies, plus 15 to the end.
    EXPECT_FALSE(throtl_within_bps(1048576, 4096, 131072, 10, &wait));
    EXPECT_EQ(wait, 30311u * 250 / 1048576 + 15);
    // Two whole slices in, twice the allowance.
    EXPECT_TRUE(throtl_within_bps(1048576, 104857, 104857, 50, &wait));
    // The unlimited value saturates the product and passes.
    EXPECT_TRUE(throtl_within_bps(~0ULL, 1ULL << 40, 1 << 20, 7, &wait));
    // So does a finite limit too high for it: 2^64 / 25 rounded up wrapped
    // to 9 / 250 = 0 bytes in a fresh slice.
    const u64 huge = 737869762948382065ULL;
    EXPECT_TRUE(throtl_within_bps(huge, 0, 4096, 0, &wait));
    EXPECT_EQ(wait, 0u);
    EXPECT_EQ(throtl_bytes_allowed(huge, 25), U64_MAX);
    EXPECT_EQ(throtl_bytes_allowed(1048576, 25), 104857u);
    EXPECT_EQ(throtl_bytes_allowed(1048576, 0), 0u);
}

TEST(ThrotlSlice, BioRateSpreadsABurst)
{
    unsigned long wait = 99;
    // 10 bios/s: a fresh slice allows one; the next waits (1+1)*250/10+1.
    EXPECT_TRUE(throtl_within_iops(10, 0, 0, &wait));
    EXPECT_EQ(wait, 0u);
    EXPECT_FALSE(throtl_within_iops(10, 1, 0, &wait));
    EXPECT_EQ(wait, 51u);
    EXPECT_FALSE(throtl_within_iops(10, 1, 20, &wait));
    EXPECT_EQ(wait, 31u);
    // Two slices in, two allowed; the third waits for its own time.
    EXPECT_TRUE(throtl_within_iops(10, 1, 30, &wait));
    EXPECT_FALSE(throtl_within_iops(10, 2, 30, &wait));
    EXPECT_EQ(wait, 3u * 250 / 10 + 1 - 30);
    // The unlimited value is capped, not wrapped.
    EXPECT_TRUE(throtl_within_iops(~0u, 1000000, 3, &wait));
    EXPECT_EQ(throtl_elapsed_rnd(0), 25u);
    EXPECT_EQ(throtl_elapsed_rnd(25), 25u);
    EXPECT_EQ(throtl_elapsed_rnd(26), 50u);
}

} // namespace
