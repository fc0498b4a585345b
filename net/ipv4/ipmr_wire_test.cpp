#include <gtest/gtest.h>
#include "ipmr_wire.h"
#include <tovra/byteorder.h>
#include <tovra/checksum.h>
#include <tovra/string.h>
#include <uapi/tovra/ip.h>
#include <uapi/tovra/igmp.h>
#include <uapi/tovra/mroute.h>

namespace {

// A register message of 8 header bytes and an inner packet of inner_len
// bytes to daddr, in a buffer whose bytes past the message only a read
// past the end could see.
struct reg {
    u8 buf[128];
    unsigned int len;
    reg(u8 type, u32 flags, __be32 daddr, unsigned int inner_len, u16 tot_len)
        : len(8 + inner_len)
    {
        memset(buf, 0xEE, sizeof(buf));
        memset(buf, 0, len);
        buf[0] = type;
        __be32 f = htonl(flags);
        memcpy(buf + 4, &f, 4);
        struct iphdr iph = {};
        iph.version = 4;
        iph.ihl = 5;
        iph.tot_len = htons(tot_len);
        iph.daddr = daddr;
        if (inner_len >= sizeof(iph))
            memcpy(buf + 8, &iph, sizeof(iph));
    }
    // The checksum over the header (whole = false) or the message.
    reg &seal(bool whole)
    {
        buf[2] = buf[3] = 0;
        __sum16 c = ip_compute_csum(buf, whole ? (int)len : 8);
        memcpy(buf + 2, &c, 2);
        return *this;
    }
};

constexpr __be32 group()
{
    return (__be32)(239u | 1u << 8 | 2u << 16 | 3u << 24);
}
constexpr __be32 unicast()
{
    return (__be32)(10u | 1u << 24);
}
constexpr u8 V2 = (PIM_VERSION << 4) | PIM_REGISTER;

TEST(IpmrWire, Version2RegisterChecks)
{
    struct {
        const char *what;
        reg r;
        int off;
    } cases[] = {
        { "good, header checksum", reg(V2, 0, group(), 28, 28).seal(false), 8 },
        { "good, whole checksum", reg(V2, 0, group(), 40, 28).seal(true), 8 },
        { "bad checksum", reg(V2, 0, group(), 28, 28), -1 },
        { "shorter than both headers", reg(V2, 0, group(), 19, 19).seal(false), -1 },
        { "not a register", reg(0x22, 0, group(), 28, 28).seal(false), -1 },
        { "version 1 type", reg(0x11, 0, group(), 28, 28).seal(false), -1 },
        { "null register", reg(V2, PIM_NULL_REGISTER, group(), 28, 28).seal(false), -1 },
        { "other flags pass", reg(V2, 0x80000000U, group(), 28, 28).seal(false), 8 },
        { "inner not multicast", reg(V2, 0, unicast(), 28, 28).seal(false), -1 },
        { "inner length 0", reg(V2, 0, group(), 28, 0).seal(false), -1 },
        { "inner length past the message", reg(V2, 0, group(), 28, 29).seal(false), -1 },
        { "inner length 65535", reg(V2, 0, group(), 28, 65535).seal(false), -1 },
        { "inner shorter than the message", reg(V2, 0, group(), 40, 20).seal(false), 8 },
    };
    for (auto &c : cases)
        EXPECT_EQ(ipmr::pim_v2_inner(c.r.buf, c.r.len), c.off) << c.what;
    // A zero length never reads the header.
    EXPECT_EQ(ipmr::pim_v2_inner(cases[0].r.buf, 0), -1);
}

TEST(IpmrWire, Version1RegisterChecks)
{
    auto v1 = [](u32 group_field, u8 code, __be32 daddr, unsigned int inner, u16 tot) {
        reg r(IGMP_PIM, 0, daddr, inner, tot);
        r.buf[1] = code;
        __be32 g = htonl(group_field);
        memcpy(r.buf + 4, &g, 4);
        return r;
    };
    struct {
        const char *what;
        reg r;
        int off;
    } cases[] = {
        { "register", v1(PIM_V1_VERSION, PIM_V1_REGISTER, group(), 28, 28), 8 },
        { "wrong version field", v1(0x20000000, PIM_V1_REGISTER, group(), 28, 28), -1 },
        { "not a register", v1(PIM_V1_VERSION, 2, group(), 28, 28), -1 },
        { "short", v1(PIM_V1_VERSION, PIM_V1_REGISTER, group(), 12, 12), -1 },
        { "inner not multicast", v1(PIM_V1_VERSION, PIM_V1_REGISTER, unicast(), 28, 28), -1 },
        { "inner past the end", v1(PIM_V1_VERSION, PIM_V1_REGISTER, group(), 28, 30), -1 },
    };
    for (auto &c : cases)
        EXPECT_EQ(ipmr::pim_v1_inner(c.r.buf, c.r.len), c.off) << c.what;
}

} // namespace
