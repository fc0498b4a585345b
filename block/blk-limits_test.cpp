// Stacking a component's queue limits into a top device's.
#include <gtest/gtest.h>
#include <tovra/blk_limits.h>

namespace {

struct queue_limits stacking_top()
{
    struct queue_limits t{};
    blk_set_stacking_limits(&t);
    return t;
}

struct queue_limits component()
{
    struct queue_limits b{};
    blk_set_default_limits(&b);
    return b;
}

TEST(BlkStackLimits, SizesTakeTheSmallerNonZeroLimit)
{
    struct queue_limits t = stacking_top();
    struct queue_limits b = component();
    b.max_sectors = 128;
    b.max_hw_sectors = 512;
    b.max_segments = 64;
    b.max_segment_size = 8192;
    b.seg_boundary_mask = 0xffff;
    b.bounce_pfn = 0x1000;
    b.max_write_same_sectors = 0;
    EXPECT_EQ(blk_stack_limits(&t, &b, 0), 0);
    EXPECT_EQ(t.max_sectors, 128u);
    EXPECT_EQ(t.max_hw_sectors, 512u);
    EXPECT_EQ(t.max_segments, 64);
    EXPECT_EQ(t.max_segment_size, 8192u);
    EXPECT_EQ(t.seg_boundary_mask, 0xffffUL);
    EXPECT_EQ(t.bounce_pfn, 0x1000UL);
    // Plain minimum: a component without write-same takes it from the top.
    EXPECT_EQ(t.max_write_same_sectors, 0u);

    // A second component without a bounce limit (0) keeps the first's.
    struct queue_limits c = component();
    c.max_sectors = 255;
    EXPECT_EQ(blk_stack_limits(&t, &c, 0), 0);
    EXPECT_EQ(t.max_sectors, 128u);
    EXPECT_EQ(t.bounce_pfn, 0x1000UL);
    // Stacking a component that clusters onto one that does not stops it.
    c.cluster = 0;
    blk_stack_limits(&t, &c, 0);
    EXPECT_EQ(t.cluster, 0);
    EXPECT_EQ(t.discard_zeroes_data, 0);
}

TEST(BlkStackLimits, LargerPhysicalBlocksRaiseTheTop)
{
    struct queue_limits t = stacking_top();
    struct queue_limits b = component();
    b.physical_block_size = 4096;
    b.io_min = 4096;
    EXPECT_EQ(blk_stack_limits(&t, &b, 0), 0);
    EXPECT_EQ(t.physical_block_size, 4096u);
    EXPECT_EQ(t.io_min, 4096u);
    EXPECT_EQ(t.logical_block_size, 512);
    EXPECT_EQ(t.misaligned, 0);
}

TEST(BlkStackLimits, ComponentsAtConflictingAlignmentsMarkTheTopMisaligned)
{
    const struct {
        sector_t first, second;     // start sectors of two 4 KiB-block components
        int result;                 // of stacking the second
        unsigned int offset;        // the top's alignment offset after the first
    } cases[] = {
        {0, 0, 0, 0},
        {0, 8, 0, 0},               // both on 4 KiB boundaries of the top
        {1, 9, 0, 3584},            // both one sector past a boundary
        {1, 0, -1, 3584},           // one aligned, one not
        {7, 1, -1, 512},
    };
    for (const auto &c : cases) {
        struct queue_limits t = stacking_top();
        struct queue_limits b = component();
        b.physical_block_size = 4096;
        b.io_min = 4096;
        EXPECT_EQ(blk_stack_limits(&t, &b, c.first), 0) << c.first;
        EXPECT_EQ(t.alignment_offset, c.offset) << c.first;
        EXPECT_EQ(blk_stack_limits(&t, &b, c.second), c.result) << c.first << " " << c.second;
        EXPECT_EQ(t.misaligned, c.result ? 1 : 0) << c.first << " " << c.second;
    }
}

TEST(BlkStackLimits, OptimalSizesCombineToTheirCommonMultiple)
{
    struct queue_limits t = stacking_top();
    struct queue_limits b = component();
    b.io_opt = 65536;
    EXPECT_EQ(blk_stack_limits(&t, &b, 0), 0);
    EXPECT_EQ(t.io_opt, 65536u);
    b.io_opt = 98304;
    EXPECT_EQ(blk_stack_limits(&t, &b, 0), 0);
    EXPECT_EQ(t.io_opt, 196608u);

    // Not a multiple of the physical block: dropped, and misaligned.
    struct queue_limits u = stacking_top();
    struct queue_limits d = component();
    d.physical_block_size = 4096;
    d.io_min = 4096;
    d.io_opt = 1536;
    EXPECT_EQ(blk_stack_limits(&u, &d, 0), -1);
    EXPECT_EQ(u.io_opt, 0u);
    EXPECT_EQ(u.misaligned, 1);
}

TEST(BlkStackLimits, DiscardWindowsAtDifferentOffsetsAreMisaligned)
{
    struct queue_limits t = stacking_top();
    struct queue_limits b = component();
    b.max_discard_sectors = 1024;
    b.discard_granularity = 4096;
    EXPECT_EQ(blk_stack_limits(&t, &b, 1), 0);
    EXPECT_EQ(t.max_discard_sectors, 1024u);
    EXPECT_EQ(t.discard_granularity, 4096u);
    EXPECT_EQ(t.discard_alignment, 3584u);
    EXPECT_EQ(t.discard_misaligned, 0);
    // Same granularity, another offset within it.
    blk_stack_limits(&t, &b, 0);
    EXPECT_EQ(t.discard_misaligned, 1);

    // A component that does not discard leaves the top's discard alone.
    struct queue_limits u = stacking_top();
    struct queue_limits n = component();
    blk_stack_limits(&u, &n, 3);
    EXPECT_EQ(u.discard_granularity, 0u);
    EXPECT_EQ(u.discard_misaligned, 0);
}

TEST(BlkLimits, HardwareSectorsHaveAMinimumAndCapTheSoftLimit)
{
    const struct {
        unsigned int asked, hw, soft;
    } cases[] = {
        {4, 8, 8},
        {8, 8, 8},
        {255, 255, 255},
        {4096, 4096, 1024},
        // Large enough to wrap 32 bits as a byte count.
        {1u << 23, 1u << 23, 1024},
        {(1u << 23) + 7, (1u << 23) + 7, 1024},
        {0xffffffffu, 0xffffffffu, 1024},
    };
    for (const auto &c : cases) {
        struct queue_limits l = component();
        blk_limits_max_hw_sectors(&l, c.asked);
        EXPECT_EQ(l.max_hw_sectors, c.hw) << c.asked;
        EXPECT_EQ(l.max_sectors, c.soft) << c.asked;
    }
}

} // namespace
