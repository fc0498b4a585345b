// The neighbour-discovery option parser over crafted option blocks that
// end right before an inaccessible page: a block that does not parse is
// refused whole, and no read goes past its last byte.
#include <gtest/gtest.h>
#define blkcnt_t tovra_blkcnt_t
#include <tovra/ndisc.h>
#undef blkcnt_t
#include "guarded_copy.h"
#include <vector>

namespace {

using bytes = std::vector<u8>;

// An option of len units: type, length byte, then zero fill.
bytes opt(u8 type, u8 len, size_t units = 0)
{
    bytes o((units ? units : len) * 8, 0);
    if (o.empty())
        o.resize(2);
    o[0] = type;
    o[1] = len;
    return o;
}

bytes cat(std::initializer_list<bytes> parts)
{
    bytes r;
    for (auto &p : parts)
        r.insert(r.end(), p.begin(), p.end());
    return r;
}

// Offsets of the options each slot should point at; -1: none.
struct want {
    int src = -1, tgt = -1, pi = -1, pi_end = -1, rh = -1, mtu = -1;
    int ri = -1, ri_end = -1, user = -1, user_end = -1;
};

int off(const struct nd_opt_hdr *p, const u8 *base)
{
    return p ? (int)((const u8 *)p - base) : -1;
}

TEST(ndisc_options, parse_table)
{
    struct parse_case {
        const char *what;
        bytes block;
        bool ok;
        want w;
    } cases[] = {
        { "empty block", {}, true, {} },
        { "source and target link-layer addresses", cat({ opt(1, 1), opt(2, 1) }), true,
          { .src = 0, .tgt = 8 } },
        { "a second source option is ignored", cat({ opt(1, 1), opt(1, 1) }), true, { .src = 0 } },
        { "prefixes: first at 3, last at 0", cat({ opt(3, 4), opt(3, 4), opt(3, 4) }), true,
          { .pi = 0, .pi_end = 64 } },
        { "redirected header and MTU", cat({ opt(4, 2), opt(5, 1) }), true, { .rh = 0, .mtu = 16 } },
        { "route information: first and last", cat({ opt(24, 1), opt(24, 2), opt(24, 3) }), true,
          { .ri = 0, .ri_end = 24 } },
        { "user options of both kinds", cat({ opt(25, 3), opt(1, 1), opt(31, 2) }), true,
          { .src = 24, .user = 0, .user_end = 32 } },
        { "unknown type skipped", cat({ opt(9, 2), opt(2, 1) }), true, { .tgt = 16 } },
        { "length byte 0", cat({ opt(1, 1), opt(2, 0, 1) }), false, {} },
        { "length 0 as the only option", opt(1, 0, 1), false, {} },
        { "option runs past the end", cat({ opt(1, 1), opt(3, 4, 1) }), false, {} },
        { "one byte left where an option starts", cat({ opt(1, 1), bytes{ 2 } }), false, {} },
        { "only the type byte", bytes{ 1 }, false, {} },
    };
    for (auto &c : cases) {
        size_t n = c.block.size();
        auto *p = (u8 *)host_guarded_copy(c.block.data(), n);
        struct ndisc_options o;
        memset(&o, 0xa5, sizeof(o));
        struct ndisc_options *r = ndisc_parse_options(p, (int)n, &o);
        EXPECT_EQ(r != nullptr, c.ok) << c.what;
        if (!c.ok) {
            // Nothing of a refused block may be used by mistake.
            for (auto *slot : o.nd_opt_array)
                EXPECT_EQ(slot, nullptr) << c.what;
            continue;
        }
        EXPECT_EQ(r, &o) << c.what;
        EXPECT_EQ(off(o.nd_opts_src_lladdr, p), c.w.src) << c.what;
        EXPECT_EQ(off(o.nd_opts_tgt_lladdr, p), c.w.tgt) << c.what;
        EXPECT_EQ(off(o.nd_opts_pi, p), c.w.pi) << c.what;
        EXPECT_EQ(off(o.nd_opts_pi_end, p), c.w.pi_end) << c.what;
        EXPECT_EQ(off(o.nd_opts_rh, p), c.w.rh) << c.what;
        EXPECT_EQ(off(o.nd_opts_mtu, p), c.w.mtu) << c.what;
        EXPECT_EQ(off(o.nd_opts_ri, p), c.w.ri) << c.what;
        EXPECT_EQ(off(o.nd_opts_ri_end, p), c.w.ri_end) << c.what;
        EXPECT_EQ(off(o.nd_useropts, p), c.w.user) << c.what;
        EXPECT_EQ(off(o.nd_useropts_end, p), c.w.user_end) << c.what;
    }
}

TEST(ndisc_options, negative_length_and_no_result)
{
    u8 b[8] = { 1, 1 };
    struct ndisc_options o;
    EXPECT_EQ(ndisc_parse_options(b, -8, &o), nullptr);
    EXPECT_EQ(ndisc_parse_options(b, 8, nullptr), nullptr);
}

// The link-layer address option is usable only at exactly the size the
// receiving device needs.
TEST(ndisc_options, link_address_size_must_match_device)
{
    struct net_device eth = {};
    eth.addr_len = 6;
    eth.type = 1;
    struct net_device ib = {};
    ib.addr_len = 20;
    ib.type = 32;
    EXPECT_EQ(ndisc_opt_addr_space(&eth), 8);
    EXPECT_EQ(ndisc_opt_addr_space(&ib), 24);
    struct addr_case {
        struct net_device *dev;
        u8 len;
        int data_at;        // -1: refused
    } cases[] = {
        { &eth, 1, 2 }, { &eth, 2, -1 }, { &ib, 3, 4 }, { &ib, 1, -1 },
    };
    for (auto &c : cases) {
        bytes o = opt(1, c.len);
        auto *p = (u8 *)host_guarded_copy(o.data(), o.size());
        u8 *a = ndisc_opt_addr_data((struct nd_opt_hdr *)p, c.dev);
        EXPECT_EQ(a ? (int)(a - p) : -1, c.data_at) << "type " << c.dev->type << " len " << (int)c.len;
    }
}

} // namespace
