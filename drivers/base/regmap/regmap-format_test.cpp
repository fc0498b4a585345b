/*
 * Checks the wire formatters and parsers against written-out bytes, and the register cache's size
 * and position arithmetic against fixed numbers. The format tests walk tables whose rows hold the
 * functions, their inputs and the expected bytes, and each row starts from a zeroed buffer so that
 * rows do not affect one another. Rows for native order expect the low byte first, so they hold on
 * a little-endian host.
 */
#include <gtest/gtest.h>
#include <cstring>
#include <vector>
#include "host_doubles.h"
#include <tovra/regmap.h>
#include "internal.h"

namespace {

// The length of bytes also says how much of the buffer is compared.
struct packed_case {
    void (*fmt)(struct regmap *, unsigned int, unsigned int);
    unsigned int reg, val;
    std::vector<u8> bytes;
};

TEST(RegmapFormat, PackedMessagesPutTheAddressFirst)
{
    const packed_case cases[] = {
        { regmap_format_4_12_write, 3, 0x0ab, { 0x30, 0xab } },
        { regmap_format_7_9_write, 0x12, 0x155, { 0x25, 0x55 } },
        { regmap_format_2_6_write, 2, 0x15, { 0x95 } },
        { regmap_format_10_14_write, 0x2c5, 0x3a5c, { 0xb1, 0x7a, 0x5c } },
    };
    for (const auto &c : cases) {
        u8 buf[4] = {};
        struct regmap map = {};
        // The packed formatters touch nothing of the map but work_buf, so an otherwise zeroed map
        // is enough.
        map.work_buf = buf;
        c.fmt(&map, c.reg, c.val);
        EXPECT_EQ(std::vector<u8>(buf, buf + c.bytes.size()), c.bytes)
            << "reg " << c.reg << " val " << c.val;
    }
}

// A null parse marks rows with a shift: the parsers do not undo it, so those rows would not give
// the value back.
struct width_case {
    void (*fmt)(void *, unsigned int, unsigned int);
    unsigned int (*parse)(const void *);
    unsigned int val, shift;
    std::vector<u8> bytes;
};

TEST(RegmapFormat, WidthsAndByteOrdersRoundTrip)
{
    const width_case cases[] = {
        { regmap_format_8, regmap_parse_8, 0x5a, 0, { 0x5a } },
        { regmap_format_8, nullptr, 0x05, 4, { 0x50 } },
        { regmap_format_16_be, regmap_parse_16_be, 0x1234, 0, { 0x12, 0x34 } },
        { regmap_format_16_be, nullptr, 0x0123, 4, { 0x12, 0x30 } },
        { regmap_format_16_native, regmap_parse_16_native, 0x1234, 0, { 0x34, 0x12 } },
        { regmap_format_24, regmap_parse_24, 0x123456, 0, { 0x12, 0x34, 0x56 } },
        { regmap_format_24, nullptr, 0x012345, 4, { 0x12, 0x34, 0x50 } },
        { regmap_format_32_be, regmap_parse_32_be, 0x12345678, 0, { 0x12, 0x34, 0x56, 0x78 } },
        { regmap_format_32_native, regmap_parse_32_native, 0x12345678, 0,
          { 0x78, 0x56, 0x34, 0x12 } },
    };
    for (const auto &c : cases) {
        u8 buf[4] = {};
        c.fmt(buf, c.val, c.shift);
        EXPECT_EQ(std::vector<u8>(buf, buf + c.bytes.size()), c.bytes)
            << "val " << std::hex << c.val << " shift " << c.shift;
        if (c.parse) {
            EXPECT_EQ(c.parse(buf), c.val) << std::hex << c.val;
        }
    }
}

TEST(RegmapFormat, InPlaceParsersSwapOneValue)
{
    // The extra 0x99 at the end shows whether a swap reaches past its own value.
    u8 b16[3] = { 0x12, 0x34, 0x99 };
    regmap_parse_16_be_inplace(b16);
    EXPECT_EQ(b16[0], 0x34);
    EXPECT_EQ(b16[1], 0x12);
    EXPECT_EQ(b16[2], 0x99);
    u8 b32[5] = { 1, 2, 3, 4, 0x99 };
    regmap_parse_32_be_inplace(b32);
    EXPECT_EQ(std::vector<u8>(b32, b32 + 5), (std::vector<u8>{ 4, 3, 2, 1, 0x99 }));
    regmap_parse_inplace_noop(b32);
    EXPECT_EQ(b32[0], 4);
}

TEST(RegmapCacheMaths, CompressedBlocksAndWorstCase)
{
    using namespace regmap_internal;
    // 64 one-byte registers: blocks of 8, register 13 in block 1 at 5.
    EXPECT_EQ(lzo_block_size(64), 8u);
    EXPECT_EQ(lzo_block_index(13, 1, 8), 1u);
    EXPECT_EQ(lzo_block_pos(13, 1, 8), 5u);
    // Two-byte words: register 13 is bytes 26-27, block 3 of 8-byte blocks.
    EXPECT_EQ(lzo_block_index(13, 2, 8), 3u);
    EXPECT_EQ(lzo_block_pos(13, 2, 8), 1u);
    // The last register of an odd-sized file stays inside the last block.
    EXPECT_EQ(lzo_block_size(100), 13u);
    // Rounding up gives 13 bytes per block, so register 99 falls in block 99 / 13 = 7.
    EXPECT_LT(lzo_block_index(99, 1, 13), LZO_BLOCK_NUM);
    // The output room grows with the block: 4 KiB needs 4419 bytes, 40 KiB
    // far more than that fixed figure.
    EXPECT_EQ(lzo_worst_compress(4096), 4419u);
    EXPECT_GT(lzo_worst_compress(5000), 4419u);
}

TEST(RegmapCacheMaths, TreeMergeDistanceScalesWithStrideAndWord)
{
    using namespace regmap_internal;
    // The expected figures scale as 28 * stride / word size: for stride 4 and two-byte words, 28 *
    // 4 / 2 = 56.
    EXPECT_EQ(rbtree_merge_distance(1, 1), 28u);
    EXPECT_EQ(rbtree_merge_distance(1, 4), 7u);
    EXPECT_EQ(rbtree_merge_distance(4, 2), 56u);
    struct regcache_rbtree_node n = {};
    n.base_reg = 0x20;
    n.blklen = 5;
    // Five registers at stride 4 from 0x20 end at 0x20 + 4 * 4 = 0x30; the top is the last
    // register itself, not one past it.
    EXPECT_EQ(rbtree_top_reg(&n, 4), 0x30u);
}

} // namespace
