// The ICMPv6 reads of quoted packets over crafted packets ending right
// before an inaccessible page: whether a packet may get an error (never
// one about an error, nor about what cannot be read), and where a received
// error's quoted upper-layer header lies (refused when truncated).
#include <gtest/gtest.h>
#define blkcnt_t tovra_blkcnt_t
#include <tovra/icmpv6.h>
#include <tovra/ipv6.h>
#include <tovra/skbuff.h>
#undef blkcnt_t
#include "guarded_copy.h"
#include <vector>

namespace {

using bytes = std::vector<u8>;

bytes cat(std::initializer_list<bytes> parts)
{
    bytes r;
    for (auto &p : parts)
        r.insert(r.end(), p.begin(), p.end());
    return r;
}

// A 40-byte IPv6 header with next header nh (cut to hdr_len bytes), then rest.
bytes ip6(u8 nh, const bytes &rest, size_t hdr_len = 40)
{
    bytes h(40, 0);
    h[0] = 0x60;
    h[4] = (u8)(rest.size() >> 8);
    h[5] = (u8)rest.size();
    h[6] = nh;
    h[7] = 64;
    h[8] = 0x20;
    h[24] = 0x20;
    h.resize(hdr_len);
    h.insert(h.end(), rest.begin(), rest.end());
    return h;
}

// An 8-byte options header (next header nh, PadN).
bytes opts8(u8 nh)
{
    return { nh, 0, 1, 4, 0, 0, 0, 0 };
}

// The bytes as a linear buffer ending at the guard page, data and network
// header at their start.
struct guarded_skb {
    struct sk_buff skb = {};
    explicit guarded_skb(const bytes &b)
    {
        auto *p = (u8 *)host_guarded_copy(b.data(), b.size());
        skb.head = p;
        skb.data = p;
        skb.tail = skb.end = p + b.size();
        skb.len = (unsigned int)b.size();
        skb.network_header = 0;
        skb.transport_header = 40;
    }
};

TEST(icmpv6_quote, ineligible_packets)
{
    struct elig_case {
        const char *what;
        bytes pkt;
        bool ineligible;
    } cases[] = {
        { "UDP", ip6(17, bytes(8, 0)), false },
        { "echo request", ip6(58, bytes{ 128, 0, 0, 0, 0, 0, 0, 0 }), false },
        { "destination unreachable", ip6(58, bytes{ 1, 0, 0, 0, 0, 0, 0, 0 }), true },
        { "unknown error type 100", ip6(58, bytes{ 100, 0 }), true },
        { "error behind destination options", ip6(60, cat({ opts8(58), bytes{ 3, 0, 0, 0 } })), true },
        { "ICMPv6 type byte past the end", ip6(58, {}), true },
        { "type byte past the end behind options", ip6(60, opts8(58)), true },
        { "options header claims more than the packet", ip6(60, bytes{ 58, 3 }), true },
        { "header chain past the end", ip6(60, {}), false },
        { "IPv6 header itself truncated", ip6(58, {}, 30), true },
    };
    for (auto &c : cases) {
        guarded_skb g(c.pkt);
        EXPECT_EQ(is_ineligible(&g.skb), c.ineligible) << c.what;
    }
}

TEST(icmpv6_quote, upper_layer_of_a_quote)
{
    struct upper_case {
        const char *what;
        bytes quote;
        int offset;             // -1: refused
        u8 nexthdr;
    } cases[] = {
        { "UDP ports", ip6(17, bytes(8, 0)), 40, 17 },
        { "TCP behind hop-by-hop", ip6(0, cat({ opts8(6), bytes(8, 0) })), 48, 6 },
        { "echo request quoted", ip6(58, bytes{ 128, 0, 0, 0, 0, 0, 0, 0 }), 40, 58 },
        { "quoted header shorter than 40", ip6(17, {}, 39), -1, 0 },
        { "ports cut to 4 bytes", ip6(17, bytes(4, 0)), -1, 0 },
        { "options header cut", ip6(60, bytes{ 17, 0, 1 }), -1, 0 },
        { "options header longer than the quote", ip6(60, bytes{ 17, 4, 1, 4, 0, 0, 0, 0 }), -1, 0 },
        { "upper header cut behind options", ip6(60, cat({ opts8(6), bytes(7, 0) })), -1, 0 },
    };
    for (auto &c : cases) {
        guarded_skb g(c.quote);
        u8 nh = 0xee;
        int r = icmpv6_quote_upper(&g.skb, &nh);
        EXPECT_EQ(r, c.offset) << c.what;
        if (r >= 0) {
            EXPECT_EQ(nh, c.nexthdr) << c.what;
        }
    }
}

} // namespace
