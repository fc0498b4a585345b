// The IPv6 extension-header walkers and receive parsers over crafted
// packets. Every packet ends right before an inaccessible page, so a read
// past its last byte faults the test; rejected packets must be freed once,
// counted in the right counter, and answered with the Parameter Problem
// pointer the sender needs.
#include <gtest/gtest.h>
#define blkcnt_t tovra_blkcnt_t
#include <tovra/ipv6.h>
#include <tovra/netdevice.h>
#include <tovra/net_namespace.h>
#include <tovra/byteorder.h>
#include <tovra/errno.h>
#include <uapi/tovra/xfrm.h>
#undef blkcnt_t
#include "host_doubles.h"
#include <string.h>
#include <sys/mman.h>
#include <vector>

using bytes = std::vector<u8>;

extern void (*ipv6_rthdr_setting_read_hook)(struct inet6_dev *idev);

namespace {

struct param_prob {
    int code, pos;
};
std::vector<param_prob> probs;
std::vector<int> counted;       // IPSTATS_MIB_* bumped, in order
int freed;

struct net test_net;
struct ipv6_devconf test_all;

} // namespace

void ip6_param_prob(struct sk_buff *, u8 code, int pos)
{
    probs.push_back({ code, pos });
    freed++;
}
extern "C" void ip6_stats_add(struct net *, struct inet6_dev *, int field, u64)
{
    counted.push_back(field);
}
extern "C" void kfree_skb(struct sk_buff *)
{
    freed++;
}
extern "C" void consume_skb(struct sk_buff *)
{
    freed++;
}
// Host packets are linear: only the paged part would need this.
extern "C" int ___pskb_trim(struct sk_buff *, unsigned int)
{
    return -ENOMEM;
}
// Host packets are never clones.
extern "C" int pskb_expand_head(struct sk_buff *, int, int, gfp_t)
{
    return -ENOMEM;
}
// The transform layer's verdict on a home address: refused unless a case
// accepts it; the addresses it was asked about.
static bool home_accepted;
static std::vector<u8> asked_home;
extern "C" int xfrm6_input_addr(struct sk_buff *, xfrm_address_t *daddr, xfrm_address_t *saddr, u8 proto)
{
    asked_home.assign((const u8 *)saddr, (const u8 *)saddr + 16);
    return home_accepted && proto == 60 && daddr ? 1 : -1;
}
// No address is a home address here and nothing is routed again: the
// accepted type-2 path runs in the kernel suite.
extern "C" int ipv6_chk_home_addr(struct net *, const struct in6_addr *)
{
    return 0;
}
extern "C" int ip6_route_input(struct sk_buff *)
{
    ADD_FAILURE() << "routed again";
    return 0;
}
extern "C" void icmpv6_send(struct sk_buff *, u8, u8, __u32)
{
    ADD_FAILURE() << "unexpected ICMPv6 error";
}

namespace {

const u8 SRC[16] = { 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 };
const u8 DST[16] = { 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2 };
const u8 MCAST[16] = { 0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 };

// A received packet: the fixed header (next header nh, payload_len plen or
// the length of rest) followed by rest, ending at a guard page.
struct packet {
    struct sk_buff skb = {};
    struct net_device dev = {};
    u8 *hdr;
    size_t len;

    packet(u8 nh, const bytes &rest, const u8 *daddr = DST, int plen = -1)
    {
        len = 40 + rest.size();
        // A page of head room for the buffer's own fields, then the data
        // ending at the guard page.
        size_ = (len / 4096 + 3) * 4096;
        void *p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            abort();
        page_ = (u8 *)p;
        mprotect(page_ + size_ - 4096, 4096, PROT_NONE);
        hdr = page_ + size_ - 4096 - len;
        memset(hdr, 0, 40);
        hdr[0] = 0x60;
        u16 pl = (u16)(plen < 0 ? rest.size() : (size_t)plen);
        hdr[4] = (u8)(pl >> 8);
        hdr[5] = (u8)pl;
        hdr[6] = nh;
        hdr[7] = 64;
        memcpy(hdr + 8, SRC, 16);
        memcpy(hdr + 24, daddr, 16);
        memcpy(hdr + 40, rest.data(), rest.size());
        skb.head = page_;
        skb.data = hdr;
        skb.tail = skb.end = page_ + size_ - 4096;
        skb.len = (unsigned int)len;
        skb.network_header = (u16)(hdr - page_);
        skb.transport_header = (u16)(skb.network_header + 40);
        skb.dev = &dev;
        skb.pkt_type = PACKET_HOST;
        dev_net_set(&dev, &test_net);
        IP6CB(&skb)->nhoff = 6;
    }
    ~packet() { munmap(page_, size_); }
    packet(const packet &) = delete;
    packet &operator=(const packet &) = delete;

    // As local delivery hands a handler the packet: data at the header being processed.
    void pull_to_transport()
    {
        unsigned int off = (unsigned int)(skb.transport_header - (skb.data - skb.head));
        skb.data += off;
        skb.len -= off;
    }

private:
    u8 *page_;
    size_t size_;
};

void reset()
{
    probs.clear();
    counted.clear();
    freed = 0;
    test_all = {};
    test_net.ipv6.devconf_all = &test_all;
}

// An options header of (hdrlen + 1) * 8 bytes: next header, length, options.
bytes opthdr(u8 nexthdr, const bytes &opts)
{
    bytes h = { nexthdr, (u8)((opts.size() + 2) / 8 - 1) };
    h.insert(h.end(), opts.begin(), opts.end());
    return h;
}

bytes cat(std::initializer_list<bytes> parts)
{
    bytes r;
    for (auto &p : parts)
        r.insert(r.end(), p.begin(), p.end());
    return r;
}

bytes frag(u8 nexthdr, u16 offset, bool more, u32 id = 7)
{
    u16 fo = (u16)(offset | (more ? 1 : 0));
    return { nexthdr, 0, (u8)(fo >> 8), (u8)fo, (u8)(id >> 24), (u8)(id >> 16), (u8)(id >> 8), (u8)id };
}

bytes rthdr(u8 nexthdr, u8 type, u8 segleft, int naddr)
{
    bytes h = { nexthdr, (u8)(2 * naddr), type, segleft, 0, 0, 0, 0 };
    for (int i = 0; i < naddr; i++)
        h.insert(h.end(), DST, DST + 16);
    return h;
}

const bytes PAD6 = { 1, 4, 0, 0, 0, 0 };    // PadN filling an 8-byte header
const bytes TCP20(20, 0);
const bytes PAD8 = { 1, 6, 0, 0, 0, 0, 0, 0 };

TEST(ipv6_exthdr_walk, skip_and_find_over_chains)
{
    struct walk_case {
        const char *what;
        u8 nh;
        bytes rest;
        int skip;               // ipv6_skip_exthdr result
        int skip_nh;            // and the final next header
        int find_target;
        int find_flags;
        int find_ret;           // ipv6_find_hdr result
        unsigned int find_off;
    } cases[] = {
        { "hop, dest, tcp", 0, cat({ opthdr(60, PAD6), opthdr(6, PAD6), TCP20 }), 56, 6, -1, 0, 6, 56 },
        { "hop, routing, first fragment, udp", 0,
          cat({ opthdr(43, PAD6), rthdr(44, 0, 0, 1), frag(17, 0, true), bytes(8, 0) }), 80, 17,
          43, 0, 43, 48 },
        { "routing without segments skipped when asked", 43, cat({ rthdr(6, 0, 0, 1), TCP20 }), 64, 6,
          43, IP6_FH_F_SKIP_RH, -ENOENT, 0 },
        { "later fragment stops the walk", 44, cat({ frag(6, 1448, false), TCP20 }), 40, 44, -1, 0,
          6, 40 },
        { "authentication header length", 51, cat({ bytes{ 6, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 }, TCP20 }),
          52, 6, -1, 0, 6, 52 },
        { "no next header", 59, bytes(8, 0), -1, 59, -1, 0, 59, 40 },
        { "hop-by-hop claims more than the packet", 0, bytes{ 60, 5, 1, 4, 0, 0, 0, 0 }, -1, 0, -1, 0,
          -EBADMSG, 0 },
        { "chain ends in the middle of a header", 60, bytes{ 6 }, -1, 60, -1, 0, -EBADMSG, 0 },
        { "fragment header cut short", 44, bytes{ 6, 0, 0 }, -1, 44, -1, 0, -EBADMSG, 0 },
    };
    for (auto &c : cases) {
        reset();
        packet p(c.nh, c.rest);
        u8 nh = c.nh;
        __be16 fo;
        EXPECT_EQ(ipv6_skip_exthdr(&p.skb, 40, &nh, &fo), c.skip) << c.what;
        if (c.skip >= 0) {
            EXPECT_EQ(nh, c.skip_nh) << c.what;
        }
        unsigned int off = 0;
        int flags = c.find_flags;
        unsigned short fragoff;
        EXPECT_EQ(ipv6_find_hdr(&p.skb, &off, c.find_target, &fragoff, &flags), c.find_ret) << c.what;
        if (c.find_ret >= 0) {
            EXPECT_EQ(off, c.find_off) << c.what;
        }
    }
}

TEST(ipv6_exthdr_walk, find_tlv_stays_inside_the_header)
{
    bytes hao = { 201, 16 };
    hao.insert(hao.end(), SRC, SRC + 16);
    struct tlv_case {
        const char *what;
        bytes hdr;
        int type;
        int ret;
    } cases[] = {
        { "home address after padding", opthdr(6, cat({ bytes{ 1, 2, 0, 0 }, hao, PAD8 })), 201, 46 },
        { "absent", opthdr(6, PAD6), 201, -1 },
        { "option longer than the header", opthdr(6, bytes{ 5, 9, 0, 0, 0, 0 }), 201, -1 },
        { "Pad1 is one byte", opthdr(6, bytes{ 0, 0, 0, 5, 1, 0 }), 5, 45 },
    };
    for (auto &c : cases) {
        packet p(60, c.hdr);
        EXPECT_EQ(ipv6_find_tlv(&p.skb, 40, c.type), c.ret) << c.what;
    }
    // A header whose length runs past the packet is not searched.
    packet cut(60, bytes{ 6, 3, 1, 4, 0, 0, 0, 0 });
    EXPECT_EQ(ipv6_find_tlv(&cut.skb, 40, 1), -1);
}

TEST(ipv6_exthdr_walk, unfragmentable_part)
{
    bytes hao = { 201, 16 };
    hao.insert(hao.end(), SRC, SRC + 16);
    struct part_case {
        const char *what;
        u8 nh;
        bytes rest;
        int ret;
        int nexthdr_at;     // offset of the byte that names the fragmentable part
    } cases[] = {
        { "bare header", 6, TCP20, 40, 6 },
        { "hop and routing repeat, later destination options do not", 0,
          cat({ opthdr(43, PAD6), rthdr(60, 0, 1, 1), opthdr(6, PAD6), TCP20 }), 72, 48 },
        { "destination options before any routing header repeat", 60, cat({ opthdr(6, PAD6), TCP20 }),
          48, 40 },
        { "home address after routing stays unfragmentable", 43,
          cat({ rthdr(60, 2, 1, 1), opthdr(6, cat({ bytes{ 1, 2, 0, 0 }, hao, PAD8 })), TCP20 }),
          96, 64 },
        { "hop-by-hop runs past the packet", 0, bytes{ 6, 7, 1, 4, 0, 0, 0, 0 }, -EINVAL, 0 },
        { "chain of options with nothing after them", 0, opthdr(60, PAD6), -EINVAL, 0 },
        { "linear data ends with the fixed header, the payload in pages", 17, {}, 40, 6 },
        { "linear data ends with the routing header", 43, rthdr(17, 0, 1, 1), 64, 40 },
        { "routing header named at the end of the linear data", 0, opthdr(43, PAD6), -EINVAL, 0 },
    };
    for (auto &c : cases) {
        packet p(c.nh, c.rest);
        u8 *nexthdr = nullptr;
        EXPECT_EQ(ip6_find_1stfragopt(&p.skb, &nexthdr), c.ret) << c.what;
        if (c.ret >= 0) {
            EXPECT_EQ(nexthdr - p.hdr, c.nexthdr_at) << c.what;
        }
    }
}

enum class verdict { accept, drop, param_prob };

TEST(ipv6_exthdr_parse, hop_by_hop_options)
{
    const bytes RA = { 5, 2, 0, 0 };
    struct tlv_case {
        const char *what;
        bytes opts;             // after next header and length
        const u8 *daddr;
        verdict v;
        int code, pos;          // the Parameter Problem
        int plen = -1;          // payload_len, -1: the true one
        bytes tail = {};
    } cases[] = {
        { "padding only", PAD6, DST, verdict::accept, 0, 0 },
        { "seven Pad1 then an option", cat({ bytes(7, 0), RA, bytes{ 1, 1, 0 } }), DST, verdict::accept, 0, 0 },
        { "eight Pad1", cat({ bytes(8, 0), RA, bytes{ 1, 0 } }), DST, verdict::drop, 0, 0 },
        { "Pad1 and PadN adding up to eight", cat({ bytes(2, 0), bytes{ 1, 4, 0, 0, 0, 0 }, RA, bytes{ 1, 0 } }),
          DST, verdict::drop, 0, 0 },
        { "PadN with a non-zero byte", bytes{ 1, 4, 0, 0, 9, 0 }, DST, verdict::drop, 0, 0 },
        { "unknown, skip", bytes{ 0x03, 4, 1, 2, 3, 4 }, DST, verdict::accept, 0, 0 },
        { "unknown, discard", bytes{ 0x43, 4, 1, 2, 3, 4 }, DST, verdict::drop, 0, 0 },
        { "unknown, report", bytes{ 0x83, 4, 1, 2, 3, 4 }, MCAST, verdict::param_prob, 2, 42 },
        { "unknown, report unless multicast, unicast", bytes{ 0xC3, 4, 1, 2, 3, 4 }, DST,
          verdict::param_prob, 2, 42 },
        { "unknown, report unless multicast, multicast", bytes{ 0xC3, 4, 1, 2, 3, 4 }, MCAST,
          verdict::drop, 0, 0 },
        { "option past the header", bytes{ 0x03, 10, 0, 0, 0, 0 }, DST, verdict::drop, 0, 0 },
        { "type byte alone at the end", bytes{ 1, 3, 0, 0, 0, 0x03 }, DST, verdict::drop, 0, 0 },
        { "router alert of the wrong length", bytes{ 5, 3, 0, 0, 0, 0 }, DST, verdict::drop, 0, 0 },
        { "jumbo with a payload length", bytes{ 194, 4, 0, 1, 0, 0 }, DST, verdict::param_prob, 0, 42 },
        { "jumbo not above 65535", bytes{ 194, 4, 0, 0, 0xff, 0xff }, DST, verdict::param_prob, 0, 44, 0 },
        { "jumbo misaligned", bytes{ 0, 194, 4, 0, 1, 0, 0, 1, 5, 0, 0, 0, 0, 0 }, DST, verdict::drop, 0, 0, 0 },
        { "jumbo past the packet", bytes{ 194, 4, 0, 1, 0, 0 }, DST, verdict::drop, 0, 0, 0 },
    };
    for (auto &c : cases) {
        reset();
        packet p(0, cat({ opthdr(59, c.opts), c.tail }), c.daddr, c.plen);
        int ret = ipv6_parse_hopopts(&p.skb);
        if (c.v == verdict::accept) {
            EXPECT_EQ(ret, 1) << c.what;
            EXPECT_EQ(freed, 0) << c.what;
            EXPECT_EQ(IP6CB(&p.skb)->nhoff, 40) << c.what;
            EXPECT_EQ(p.skb.transport_header, p.skb.network_header + 40 + 2 + c.opts.size()) << c.what;
        } else {
            EXPECT_EQ(ret, -1) << c.what;
            EXPECT_EQ(freed, 1) << c.what;
            ASSERT_EQ(probs.size(), c.v == verdict::param_prob ? 1u : 0u) << c.what;
            if (c.v == verdict::param_prob) {
                EXPECT_EQ(probs[0].code, c.code) << c.what;
                EXPECT_EQ(probs[0].pos, c.pos) << c.what;
            }
        }
    }
}

TEST(ipv6_exthdr_parse, router_alert_is_recorded)
{
    reset();
    packet p(0, cat({ bytes{ 59, 0, 5, 2, 0x12, 0x34, 1, 0 } }));
    ASSERT_EQ(ipv6_parse_hopopts(&p.skb), 1);
    EXPECT_TRUE(IP6CB(&p.skb)->flags & IP6SKB_ROUTERALERT);
    EXPECT_EQ(ntohs(IP6CB(&p.skb)->ra), 0x1234);
}

TEST(ipv6_exthdr_parse, jumbo_trims_to_its_length)
{
    reset();
    // 65536 bytes of payload claimed, 65544 present after the fixed header.
    bytes rest = cat({ bytes{ 59, 0, 194, 4, 0, 1, 0, 0 }, bytes(65536, 0) });
    packet p(0, rest, DST, 0);
    ASSERT_EQ(ipv6_parse_hopopts(&p.skb), 1);
    EXPECT_EQ(p.skb.len, 40u + 65536u);
}

TEST(ipv6_exthdr_parse, hop_by_hop_longer_than_packet)
{
    reset();
    packet p(0, bytes{ 59, 3, 1, 4, 0, 0, 0, 0 });
    EXPECT_EQ(ipv6_parse_hopopts(&p.skb), -1);
    EXPECT_EQ(freed, 1);
}

TEST(ipv6_exthdr_parse, destination_options)
{
    bytes hao = { 201, 16 };
    hao.insert(hao.end(), SRC, SRC + 16);
    struct dst_case {
        const char *what;
        bytes hdr;
        int ret;
        bool hdr_error;
    } cases[] = {
        { "padding", opthdr(6, PAD6), 1, false },
        { "unknown skippable option", opthdr(6, bytes{ 0x1e, 4, 0, 0, 0, 0 }), 1, false },
        { "home address the transform layer refuses", opthdr(6, cat({ bytes{ 1, 2, 0, 0 }, hao })),
          -1, true },
        { "header past the packet", bytes{ 6, 1, 1, 4, 0, 0, 0, 0 }, -1, true },
        { "short of eight bytes", bytes{ 6, 0, 1 }, -1, true },
    };
    for (auto &c : cases) {
        reset();
        packet p(60, c.hdr);
        p.pull_to_transport();
        EXPECT_EQ(ipv6_destopt_rcv(&p.skb), c.ret) << c.what;
        if (c.ret == 1) {
            EXPECT_EQ(IP6CB(&p.skb)->nhoff, 40) << c.what;
            EXPECT_EQ(IP6CB(&p.skb)->dst1, 40) << c.what;
            EXPECT_EQ(p.skb.transport_header, p.skb.network_header + 48) << c.what;
        } else {
            EXPECT_EQ(freed, 1) << c.what;
        }
        EXPECT_EQ(counted == std::vector<int>{ IPSTATS_MIB_INHDRERRORS }, c.hdr_error) << c.what;
    }
}

TEST(ipv6_exthdr_parse, an_accepted_home_address_becomes_the_source)
{
    const u8 HOME[16] = { 0x20, 0x01, 0x0d, 0xb8, 0, 0x77, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7 };
    bytes hao = { 201, 16 };
    hao.insert(hao.end(), HOME, HOME + 16);
    reset();
    home_accepted = true;
    packet p(60, cat({ opthdr(6, cat({ bytes{ 1, 2, 0, 0 }, hao })), TCP20 }));
    p.pull_to_transport();
    EXPECT_EQ(ipv6_destopt_rcv(&p.skb), 1);
    home_accepted = false;
    EXPECT_EQ(asked_home, bytes(HOME, HOME + 16));
    EXPECT_EQ(memcmp(p.hdr + 8, HOME, 16), 0);
    EXPECT_EQ(memcmp(p.hdr + 40 + 6 + 2, SRC, 16), 0) << "the care-of address in the option";
    EXPECT_EQ(IP6CB(&p.skb)->dsthao, 40);
    EXPECT_EQ(freed, 0);
    EXPECT_TRUE(counted.empty());
}

TEST(ipv6_exthdr_parse, routing_header)
{
    struct rt_case {
        const char *what;
        bytes hdr;
        const u8 *daddr;
        int ret;
        int counter;            // 0: none
        int prob_pos;           // -1: no Parameter Problem
    } cases[] = {
        { "type 0 with nothing left is skipped", rthdr(6, 0, 0, 1), DST, 1, 0, -1 },
        { "type 0 with segments left", rthdr(6, 0, 1, 1), DST, -1, IPSTATS_MIB_INHDRERRORS, 42 },
        { "type 2 never processed here", rthdr(6, 2, 0, 1), DST, -1, IPSTATS_MIB_INADDRERRORS, -1 },
        { "type 2 of the wrong size", rthdr(6, 2, 1, 2), DST, -1, IPSTATS_MIB_INHDRERRORS, -1 },
        { "type 2 without a home address", rthdr(6, 2, 1, 1), DST, -1, IPSTATS_MIB_INADDRERRORS, -1 },
        { "to a multicast group", rthdr(6, 0, 0, 1), MCAST, -1, IPSTATS_MIB_INADDRERRORS, -1 },
        { "addresses past the packet", bytes{ 6, 4, 0, 0, 0, 0, 0, 0 }, DST, -1,
          IPSTATS_MIB_INHDRERRORS, -1 },
    };
    for (auto &c : cases) {
        reset();
        packet p(43, c.hdr, c.daddr);
        p.pull_to_transport();
        EXPECT_EQ(ipv6_rthdr_rcv(&p.skb), c.ret) << c.what;
        if (c.ret == 1) {
            EXPECT_EQ(IP6CB(&p.skb)->srcrt, 40) << c.what;
            EXPECT_EQ(IP6CB(&p.skb)->nhoff, 40) << c.what;
            EXPECT_EQ(p.skb.transport_header, p.skb.network_header + 40 + (int)c.hdr.size()) << c.what;
            EXPECT_EQ(freed, 0) << c.what;
        } else {
            EXPECT_EQ(freed, 1) << c.what;
        }
        EXPECT_EQ(counted, c.counter ? std::vector<int>{ c.counter } : std::vector<int>{}) << c.what;
        ASSERT_EQ(probs.size(), c.prob_pos >= 0 ? 1u : 0u) << c.what;
        if (c.prob_pos >= 0) {
            EXPECT_EQ(probs[0].code, 0) << c.what;
            EXPECT_EQ(probs[0].pos, c.prob_pos) << c.what;
        }
    }
}

namespace {
// A write to the arrival interface's setting landing right after the
// handler read it.
void raise_device_setting(struct inet6_dev *idev)
{
    idev->cnf.accept_source_route = 5;
}
} // namespace

TEST(ipv6_exthdr_parse, source_route_setting_is_the_smaller_of_both)
{
    struct setting_case {
        const char *what;
        int all, dev;
        bool raised;            // the device setting rises once it was read
    } cases[] = {
        { "refused by the interface", 1, -1, false },
        { "refused by all, interface rewritten meanwhile", -1, -2, true },
    };
    for (auto &c : cases) {
        reset();
        asked_home.clear();
        test_all.accept_source_route = c.all;
        struct inet6_dev idev = {};
        idev.cnf.accept_source_route = c.dev;
        packet p(43, rthdr(6, 2, 1, 1));
        p.dev.ip6_ptr = &idev;
        p.pull_to_transport();
        if (c.raised)
            ipv6_rthdr_setting_read_hook = raise_device_setting;
        EXPECT_EQ(ipv6_rthdr_rcv(&p.skb), -1) << c.what;
        ipv6_rthdr_setting_read_hook = nullptr;
        // Refused for the setting: Parameter Problem at the type byte,
        // never a home-address check.
        EXPECT_EQ(counted, std::vector<int>{ IPSTATS_MIB_INHDRERRORS }) << c.what;
        ASSERT_EQ(probs.size(), 1u) << c.what;
        EXPECT_EQ(probs[0].pos, 42) << c.what;
        EXPECT_TRUE(asked_home.empty()) << c.what;
        EXPECT_EQ(freed, 1) << c.what;
    }
}

TEST(ipv6_addr, classification)
{
    auto a = [](std::initializer_list<int> b) {
        struct in6_addr x = {};
        int i = 0;
        for (int v : b)
            x.s6_addr[i++] = (u8)v;
        return x;
    };
    auto last = [](std::initializer_list<int> tailb) {
        struct in6_addr x = {};
        int i = 16 - (int)tailb.size();
        for (int v : tailb)
            x.s6_addr[i++] = (u8)v;
        return x;
    };
    struct type_case {
        const char *what;
        struct in6_addr addr;
        int type;
    } cases[] = {
        { "::", {}, 0 },
        { "::1", last({ 1 }), (int)(ADDR6_LOOPBACK | ADDR6_UNICAST) | 0x20000 },
        { "2001:db8::1", a({ 0x20, 0x01, 0x0d, 0xb8 }), (int)ADDR6_UNICAST | 0xe0000 },
        { "fd00::", a({ 0xfd }), (int)ADDR6_UNICAST | 0xe0000 },
        { "fe80::", a({ 0xfe, 0x80 }), (int)(ADDR6_LINKLOCAL | ADDR6_UNICAST) | 0x20000 },
        { "fec0::", a({ 0xfe, 0xc0 }), (int)(ADDR6_SITELOCAL | ADDR6_UNICAST) | 0x50000 },
        { "ff01::1", a({ 0xff, 0x01 }), (int)(ADDR6_MULTICAST | ADDR6_LOOPBACK) | 0x10000 },
        { "ff02::1", a({ 0xff, 0x02 }), (int)(ADDR6_MULTICAST | ADDR6_LINKLOCAL) | 0x20000 },
        { "ff05::2", a({ 0xff, 0x05 }), (int)(ADDR6_MULTICAST | ADDR6_SITELOCAL) | 0x50000 },
        { "ff0e::1", a({ 0xff, 0x0e }), (int)ADDR6_MULTICAST | 0xe0000 },
        { "::ffff:10.0.0.1", last({ 0xff, 0xff, 10, 0, 0, 1 }), (int)ADDR6_MAPPED | 0xe0000 },
        { "::10.0.0.1", last({ 10, 0, 0, 1 }), (int)(ADDR6_COMPATV4 | ADDR6_UNICAST) | 0xe0000 },
    };
    for (auto &c : cases)
        EXPECT_EQ(__ipv6_addr_type(&c.addr), c.type) << c.what;
}

} // namespace
