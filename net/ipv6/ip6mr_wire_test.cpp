#include <gtest/gtest.h>
#include "../../tests/host/guarded_copy.h"
#include "ip6mr_wire.h"
#include <tovra/byteorder.h>
#include <tovra/checksum.h>
#include <tovra/string.h>
#include <uapi/tovra/in.h>
#include <uapi/tovra/in6.h>
#include <uapi/tovra/ipv6.h>
#include <uapi/tovra/mroute.h>

namespace {

struct in6_addr addr(u8 first, u8 last)
{
    struct in6_addr a = {};
    a.s6_addr[0] = first;
    a.s6_addr[1] = first == 0xff ? 0x0e : 0x20;
    a.s6_addr[15] = last;
    return a;
}

const struct in6_addr OUTER_SRC = addr(0x20, 1), OUTER_DST = addr(0x20, 2);
constexpr u8 V2 = (PIM_VERSION << 4) | PIM_REGISTER;

// A register message: the 8-byte PIM header, an inner IPv6 header to daddr
// claiming plen payload bytes, and carried payload bytes behind it.
struct reg {
    u8 buf[160] = {};
    unsigned int len;
    reg(u8 type, u32 flags, const struct in6_addr &daddr, unsigned int carried, u16 plen)
        : len(8 + 40 + carried)
    {
        buf[0] = type;
        __be32 f = htonl(flags);
        memcpy(buf + 4, &f, 4);
        struct ipv6hdr ip6 = {};
        *(__be32 *)&ip6 = htonl(0x60000000);
        ip6.payload_len = htons(plen);
        ip6.nexthdr = IPPROTO_UDP;
        ip6.hop_limit = 64;
        ip6.saddr = addr(0x20, 9);
        ip6.daddr = daddr;
        memcpy(buf + 8, &ip6, sizeof(ip6));
        for (unsigned int i = 0; i < carried; i++)
            buf[48 + i] = (u8)(i * 7 + 1);
    }
    // The checksum over the header with the pseudo-header (whole = false)
    // or over the whole message without it.
    reg &seal(bool whole)
    {
        buf[2] = buf[3] = 0;
        __sum16 c = whole ? csum_fold(csum_partial(buf, (int)len, 0))
                          : csum_ipv6_magic(&OUTER_SRC, &OUTER_DST, 8, IPPROTO_PIM,
                                            csum_partial(buf, 8, 0));
        memcpy(buf + 2, &c, 2);
        return *this;
    }
    reg &shorten(unsigned int n)
    {
        len = n;
        return *this;
    }
};

TEST(Ip6mrWire, RegisterChecks)
{
    const struct in6_addr grp = addr(0xff, 1), uni = addr(0x20, 7);
    struct {
        const char *what;
        reg r;
        int off;
    } cases[] = {
        { "good, header with pseudo-header", reg(V2, 0, grp, 16, 16).seal(false), 8 },
        { "good, whole message", reg(V2, 0, grp, 16, 16).seal(true), 8 },
        { "bad checksum", reg(V2, 0, grp, 16, 16), -1 },
        { "one byte short of an inner header", reg(V2, 0, grp, 0, 1).seal(false).shorten(47), -1 },
        { "not a register", reg(0x20, 0, grp, 16, 16).seal(false), -1 },
        { "version 1", reg(0x11, 0, grp, 16, 16).seal(false), -1 },
        { "null register", reg(V2, PIM_NULL_REGISTER, grp, 16, 16).seal(false), -1 },
        { "the border bit passes", reg(V2, 0x80000000U, grp, 16, 16).seal(false), 8 },
        { "inner unicast", reg(V2, 0, uni, 16, 16).seal(false), -1 },
        { "inner payload 0", reg(V2, 0, grp, 16, 0).seal(false), -1 },
        { "inner payload one past", reg(V2, 0, grp, 16, 17).seal(false), -1 },
        // The outer length minus the PIM header alone would let this one
        // claim the 40 bytes of its own header as payload.
        { "inner payload counting its header", reg(V2, 0, grp, 16, 16 + 40).seal(false), -1 },
        { "inner payload 65535", reg(V2, 0, grp, 16, 65535).seal(false), -1 },
        { "padding behind the inner packet", reg(V2, 0, grp, 24, 16).seal(false), 8 },
    };
    for (auto &c : cases) {
        // Nothing past the message may be read.
        auto *msg = static_cast<const u8 *>(host_guarded_copy(c.r.buf, c.r.len));
        EXPECT_EQ(ip6mr::pim6_inner(msg, c.r.len, &OUTER_SRC, &OUTER_DST), c.off) << c.what;
    }
}

} // namespace
