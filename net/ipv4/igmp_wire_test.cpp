#include <gtest/gtest.h>
#include "igmp_internal.h"
#include <tovra/byteorder.h>
#include <tovra/checksum.h>
#include <tovra/string.h>

namespace {

// A message of len bytes in a larger buffer, its checksum made right; the
// bytes past len hold a checksum-neutral pattern only a read past the end
// could see.
struct msg {
    u8 buf[96];
    unsigned int len;
    msg(u8 type, u8 code, unsigned int n) : len(n)
    {
        memset(buf, 0, sizeof(buf));
        buf[0] = type;
        buf[1] = code;
        buf[4] = 239;
        buf[7] = 1;
    }
    msg &nsrcs(u16 n)
    {
        buf[10] = (u8)(n >> 8);
        buf[11] = (u8)n;
        return *this;
    }
    msg &seal()
    {
        buf[2] = buf[3] = 0;
        __sum16 c = ip_compute_csum(buf, (int)len);
        memcpy(buf + 2, &c, 2);
        return *this;
    }
};

TEST(IgmpWire, ClassifiesByTypeAndLength)
{
    struct {
        u8 type, code;
        unsigned int len;
        u16 nsrcs;
        igmp::kind want;
    } cases[] = {
        { 0x11, 0, 8, 0, igmp::kind::query_v1 },
        { 0x11, 100, 8, 0, igmp::kind::query_v2 },
        { 0x11, 10, 9, 0, igmp::kind::query_ignored },
        { 0x11, 10, 11, 0, igmp::kind::query_ignored },
        { 0x11, 10, 12, 0, igmp::kind::query_v3 },
        { 0x11, 10, 20, 2, igmp::kind::query_v3 },
        // Sources claimed past the message: one short, and a count that
        // would wrap a 16-bit length.
        { 0x11, 10, 16, 2, igmp::kind::query_truncated },
        { 0x11, 10, 12, 0xffff, igmp::kind::query_truncated },
        { 0x11, 10, 80, 18, igmp::kind::query_truncated },
        { 0x11, 10, 80, 17, igmp::kind::query_v3 },      // exactly full
        { 0x12, 0, 8, 0, igmp::kind::report },
        { 0x16, 0, 8, 0, igmp::kind::report },
        { 0x17, 0, 8, 0, igmp::kind::other },
        { 0x22, 0, 16, 0, igmp::kind::other },
        { 0x14, 1, 28, 0, igmp::kind::pim_v1 },
        { 0x99, 0, 8, 0, igmp::kind::other },
    };
    for (auto &c : cases) {
        msg m(c.type, c.code, c.len);
        if (c.len >= 12)
            m.nsrcs(c.nsrcs);
        m.seal();
        EXPECT_EQ(igmp::classify(m.buf, m.len), c.want)
            << "type " << (int)c.type << " len " << c.len << " nsrcs " << c.nsrcs;
    }
}

TEST(IgmpWire, ShortOrCorruptMessagesAreDropped)
{
    for (unsigned int len = 0; len < 8; len++) {
        msg m(0x11, 0, len);
        m.seal();
        EXPECT_EQ(igmp::classify(m.buf, len), igmp::kind::drop) << len;
    }
    msg m(0x16, 0, 8);
    m.seal();
    ASSERT_EQ(igmp::classify(m.buf, 8), igmp::kind::report);
    // Any flipped bit of the message breaks its checksum.
    for (unsigned int bit = 0; bit < 64; bit++) {
        m.buf[bit / 8] ^= (u8)(1 << (bit % 8));
        EXPECT_EQ(igmp::classify(m.buf, 8), igmp::kind::drop) << bit;
        m.buf[bit / 8] ^= (u8)(1 << (bit % 8));
    }
    // The checksum covers the whole message, not only its first 8 bytes.
    msg q(0x11, 10, 16);
    q.nsrcs(1).seal();
    ASSERT_EQ(igmp::classify(q.buf, 16), igmp::kind::query_v3);
    q.buf[13] ^= 1;
    EXPECT_EQ(igmp::classify(q.buf, 16), igmp::kind::drop);
}

TEST(IgmpWire, MaximumResponseCode)
{
    struct {
        u8 code;
        unsigned int tenths;
    } cases[] = {
        { 0, 0 }, { 1, 1 }, { 100, 100 }, { 127, 127 },
        // Floating point: mantissa 0x10 | low nibble, exponent bits 4-6 plus 3.
        { 0x80, 0x10 << 3 }, { 0x8f, 0x1f << 3 }, { 0x90, 0x10 << 4 },
        { 0xff, 0x1f << 10 },
    };
    for (auto &c : cases)
        EXPECT_EQ(igmp::mrc_decode(c.code), c.tenths) << (int)c.code;
}

} // namespace
