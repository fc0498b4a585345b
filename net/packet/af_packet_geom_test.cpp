#include <gtest/gtest.h>
#include "host_doubles.h"
#include <tovra/errno.h>
#include "af_packet_geom.h"

namespace {

struct geom_case {
    const char *what;
    int version;
    struct tpacket_req3 req;
    unsigned int reserve;
    u64 other;              // bytes of the other ring
    int err;
    unsigned int frames_per_block;
};

TEST(packet_ring_geometry, table)
{
    const geom_case cases[] = {
        { "V2 4096/2048 x2", TPACKET_V2, { 4096, 4, 2048, 8 }, 0, 0, 0, 2 },
        { "V2 frame count off by one", TPACKET_V2, { 4096, 4, 2048, 7 }, 0, 0, -EINVAL, 0 },
        { "V2 frame count too high", TPACKET_V2, { 4096, 4, 2048, 9 }, 0, 0, -EINVAL, 0 },
        { "frame not a multiple of 16", TPACKET_V2, { 4096, 1, 2050, 1 }, 0, 0, -EINVAL, 0 },
        { "frame below the header", TPACKET_V1, { 4096, 1, 48, 85 }, 0, 0, -EINVAL, 0 },
        { "frame of header plus reserve", TPACKET_V1, { 4096, 1, 64, 64 }, 12, 0, 0, 64 },
        { "frame below header plus reserve", TPACKET_V1, { 4096, 1, 64, 64 }, 13, 0, -EINVAL, 0 },
        { "block not a multiple of the page", TPACKET_V2, { 6000, 1, 2048, 2 }, 0, 0, -EINVAL, 0 },
        { "block size negative", TPACKET_V2, { 0x80000000u, 1, 2048, 0x40000 }, 0, 0, -EINVAL, 0 },
        { "block size zero", TPACKET_V2, { 0, 1, 2048, 0 }, 0, 0, -EINVAL, 0 },
        { "frame larger than the block", TPACKET_V2, { 4096, 1, 8192, 0 }, 0, 0, -EINVAL, 0 },
        // Reserve that wraps the 32-bit sum of header and reserve.
        { "reserve wraps", TPACKET_V2, { 4096, 1, 4096, 1 }, 0xfffffff0u, 0, -EINVAL, 0 },
        // 2 frames per block times 0x80000000 blocks is 2^32: 0 in 32 bits.
        { "frame count wraps", TPACKET_V2, { 4096, 0x80000000u, 2048, 0 }, 0, 0, -EINVAL, 0 },
        // 0x100001 blocks of 4096 bytes: the product wraps in 32 bits.
        { "ring bytes too many", TPACKET_V2, { 4096, 0x80000, 4096, 0x80000 }, 0, 0, -EINVAL, 0 },
        { "ring fits", TPACKET_V2, { 4096, 0x7ffff, 4096, 0x7ffff }, 0, 0, 0, 1 },
        { "both rings too large", TPACKET_V2, { 4096, 0x40000, 4096, 0x40000 }, 0,
          0x40000000ull, -EINVAL, 0 },
        { "V3 plain", TPACKET_V3, { 4096, 8, 2048, 16, 10, 0, 0 }, 0, 0, 0, 2 },
        { "V3 header 68 fits", TPACKET_V3, { 4096, 1, 80, 51, 0, 0, 0 }, 0, 0, 0, 51 },
        { "V3 frame below 68", TPACKET_V3, { 4096, 1, 64, 64, 0, 0, 0 }, 0, 0, -EINVAL, 0 },
        // The private area would push the first packet out of the block.
        { "V3 private area fills the block", TPACKET_V3, { 4096, 1, 2048, 2, 0, 4000, 0 }, 0, 0,
          -EINVAL, 0 },
        { "V3 private area wraps", TPACKET_V3, { 4096, 1, 2048, 2, 0, 0xfffffffcu, 0 }, 0, 0,
          -EINVAL, 0 },
        { "V3 private area leaves room", TPACKET_V3, { 4096, 1, 2048, 2, 0, 3972, 0 }, 0, 0, 0,
          2 },
        { "V3 reserve past the block", TPACKET_V3, { 4096, 1, 4096, 1, 0, 3960, 0 }, 40, 0,
          -EINVAL, 0 },
    };
    for (const geom_case &c : cases) {
        struct tpacket_geometry geo = {};
        int err = tpacket_check_geometry(&c.req, c.version, c.reserve, c.other, &geo);
        EXPECT_EQ(err, c.err) << c.what;
        if (err == 0 && c.err == 0) {
            EXPECT_EQ(geo.frames_per_block, c.frames_per_block) << c.what;
            EXPECT_EQ(geo.pg_vec_pages, c.req.tp_block_size / 4096) << c.what;
            EXPECT_EQ(geo.ring_bytes, (u64)c.req.tp_block_nr * c.req.tp_block_size) << c.what;
        }
    }
}

TEST(packet_ring_geometry, header_lengths)
{
    EXPECT_EQ(tpacket_hdrlen(TPACKET_V1), 52u);
    EXPECT_EQ(tpacket_hdrlen(TPACKET_V2), 52u);
    EXPECT_EQ(tpacket_hdrlen(TPACKET_V3), 68u);
}

} // namespace
