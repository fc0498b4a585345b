#include <gtest/gtest.h>
#include "arp_internal.h"
#include <tovra/byteorder.h>
#include <tovra/string.h>
#include <uapi/tovra/neighbour.h>

namespace {

// A packet built field by field: a 64-byte buffer whose tail is poisoned,
// so a read past the packet's own length shows in the result.
struct wire {
    u8 buf[64];
    unsigned int len = 0;
    wire() { memset(buf, 0xee, sizeof(buf)); }
    wire &u16be(u16 v)
    {
        buf[len++] = (u8)(v >> 8);
        buf[len++] = (u8)v;
        return *this;
    }
    wire &byte(u8 v)
    {
        buf[len++] = v;
        return *this;
    }
    wire &bytes(const u8 *p, unsigned int n)
    {
        memcpy(buf + len, p, n);
        len += n;
        return *this;
    }
    wire &ip(u8 a, u8 b, u8 c, u8 d)
    {
        const u8 q[4] = { a, b, c, d };
        return bytes(q, 4);
    }
};

const u8 mac_a[6] = { 0x02, 0, 0, 0, 0, 0x0a };
const u8 mac_0[6] = {};

// An Ethernet packet: hardware type hrd, protocol pro, lengths hln/pln.
wire eth_arp(u16 op, u16 hrd = ARPHRD_ETHER, u16 pro = 0x0800, u8 hln = 6, u8 pln = 4,
             u8 tip0 = 10)
{
    wire w;
    w.u16be(hrd).u16be(pro).byte(hln).byte(pln).u16be(op);
    w.bytes(mac_a, 6).ip(10, 0, 0, 2).bytes(mac_0, 6).ip(tip0, 0, 0, 1);
    return w;
}

TEST(arp_wire, receive_check_rejects_short_and_foreign_lengths)
{
    struct rc_case {
        const char *what;
        unsigned int len;       // bytes of the good packet offered
        u8 hln, pln;
        unsigned short dev_type;
        unsigned int addr_len;
        arp::verdict want;
    };
    const rc_case cases[] = {
        { "whole ethernet packet", 28, 6, 4, ARPHRD_ETHER, 6, arp::verdict::ok },
        { "one byte short", 27, 6, 4, ARPHRD_ETHER, 6, arp::verdict::short_packet },
        { "header only", 8, 6, 4, ARPHRD_ETHER, 6, arp::verdict::short_packet },
        { "nothing", 0, 6, 4, ARPHRD_ETHER, 6, arp::verdict::short_packet },
        // The lengths the packet claims never widen what is read.
        { "claims 16-byte hardware addresses", 28, 16, 4, ARPHRD_ETHER, 6,
          arp::verdict::bad_lengths },
        { "claims 2-byte hardware addresses", 28, 2, 4, ARPHRD_ETHER, 6,
          arp::verdict::bad_lengths },
        { "claims 16-byte protocol addresses", 28, 6, 16, ARPHRD_ETHER, 6,
          arp::verdict::bad_lengths },
        { "claims 0-byte protocol addresses", 28, 6, 0, ARPHRD_ETHER, 6,
          arp::verdict::bad_lengths },
        // No target hardware address on IEEE 1394: 16 + 8 bytes suffice.
        { "1394 without target hardware", 24, 8, 4, ARPHRD_IEEE1394, 8, arp::verdict::ok },
        { "1394 one short", 23, 8, 4, ARPHRD_IEEE1394, 8, arp::verdict::short_packet },
        { "8-byte addresses need 32 bytes", 28, 8, 4, ARPHRD_HIPPI, 8,
          arp::verdict::short_packet },
    };
    for (const auto &c : cases) {
        wire w = eth_arp(ARPOP_REQUEST, ARPHRD_ETHER, 0x0800, c.hln, c.pln);
        EXPECT_EQ(arp::rcv_check(w.buf, c.len, c.dev_type, c.addr_len), c.want) << c.what;
    }
}

TEST(arp_wire, parse_judges_types_operations_and_targets)
{
    struct p_case {
        const char *what;
        unsigned short dev_type;
        u16 hrd, pro, op;
        u8 tip0;
        bool localnet;
        arp::verdict want;
    };
    const p_case cases[] = {
        { "ethernet request", ARPHRD_ETHER, ARPHRD_ETHER, 0x0800, 1, 10, false,
          arp::verdict::ok },
        { "ethernet reply", ARPHRD_ETHER, ARPHRD_ETHER, 0x0800, 2, 10, false,
          arp::verdict::ok },
        { "802 type on ethernet", ARPHRD_ETHER, ARPHRD_IEEE802, 0x0800, 1, 10, false,
          arp::verdict::ok },
        { "ethernet type on fddi", ARPHRD_FDDI, ARPHRD_ETHER, 0x0800, 1, 10, false,
          arp::verdict::ok },
        { "fddi's own type on fddi", ARPHRD_FDDI, ARPHRD_FDDI, 0x0800, 1, 10, false,
          arp::verdict::bad_hw_proto },
        { "ipv6 protocol", ARPHRD_ETHER, ARPHRD_ETHER, 0x86dd, 1, 10, false,
          arp::verdict::bad_hw_proto },
        { "ax.25 type on ethernet", ARPHRD_ETHER, ARPHRD_AX25, 0x0800, 1, 10, false,
          arp::verdict::bad_hw_proto },
        { "ax.25 with its protocol", ARPHRD_AX25, ARPHRD_AX25, 0x00cc, 1, 10, false,
          arp::verdict::ok },
        { "ax.25 with the ip protocol", ARPHRD_AX25, ARPHRD_AX25, 0x0800, 1, 10, false,
          arp::verdict::bad_hw_proto },
        { "net/rom", ARPHRD_NETROM, ARPHRD_NETROM, 0x00cc, 2, 10, false, arp::verdict::ok },
        { "other type must match the device", ARPHRD_IEEE1394, ARPHRD_ETHER, 0x0800, 1, 10,
          false, arp::verdict::bad_hw_proto },
        { "rarp request", ARPHRD_ETHER, ARPHRD_ETHER, 0x0800, 3, 10, false,
          arp::verdict::bad_op },
        { "operation 0", ARPHRD_ETHER, ARPHRD_ETHER, 0x0800, 0, 10, false,
          arp::verdict::bad_op },
        { "operation 0x0100", ARPHRD_ETHER, ARPHRD_ETHER, 0x0800, 0x100, 10, false,
          arp::verdict::bad_op },
        { "multicast target 224", ARPHRD_ETHER, ARPHRD_ETHER, 0x0800, 1, 224, false,
          arp::verdict::multicast_target },
        { "multicast target 239", ARPHRD_ETHER, ARPHRD_ETHER, 0x0800, 1, 239, true,
          arp::verdict::multicast_target },
        { "240 is not multicast", ARPHRD_ETHER, ARPHRD_ETHER, 0x0800, 1, 240, false,
          arp::verdict::ok },
        { "loopback target", ARPHRD_ETHER, ARPHRD_ETHER, 0x0800, 1, 127, false,
          arp::verdict::loopback_target },
        { "loopback target with route_localnet", ARPHRD_ETHER, ARPHRD_ETHER, 0x0800, 1, 127,
          true, arp::verdict::ok },
    };
    for (const auto &c : cases) {
        wire w = eth_arp(c.op, c.hrd, c.pro, 6, 4, c.tip0);
        arp::packet_view v = {};
        EXPECT_EQ(arp::parse(w.buf, c.dev_type, 6, c.localnet, &v), c.want) << c.what;
    }
}

TEST(arp_wire, parse_reads_fields_at_the_device_widths)
{
    wire w = eth_arp(ARPOP_REPLY);
    arp::packet_view v = {};
    ASSERT_EQ(arp::parse(w.buf, ARPHRD_ETHER, 6, false, &v), arp::verdict::ok);
    EXPECT_EQ(v.op, ARPOP_REPLY);
    EXPECT_EQ(v.sha, w.buf + 8);
    EXPECT_EQ(ntohl(v.sip), 0x0a000002u);
    EXPECT_EQ(ntohl(v.tip), 0x0a000001u);

    // IEEE 1394: the target address follows the sender's at once.
    const u8 eui[8] = { 1, 2, 3, 4, 5, 6, 7, 8 };
    wire f;
    f.u16be(ARPHRD_IEEE1394).u16be(0x0800).byte(8).byte(4).u16be(1);
    f.bytes(eui, 8).ip(192, 168, 0, 9).ip(192, 168, 0, 1);
    ASSERT_EQ(arp::rcv_check(f.buf, f.len, ARPHRD_IEEE1394, 8), arp::verdict::ok);
    ASSERT_EQ(arp::parse(f.buf, ARPHRD_IEEE1394, 8, false, &v), arp::verdict::ok);
    EXPECT_EQ(ntohl(v.sip), 0xc0a80009u);
    EXPECT_EQ(ntohl(v.tip), 0xc0a80001u);
}

TEST(arp_wire, learning_rules_for_unsolicited_and_gratuitous_packets)
{
    constexpr u16 REQ = ARPOP_REQUEST, REP = ARPOP_REPLY;
    struct l_case {
        const char *what;
        arp::learn_input in;
        bool create, update;
        u8 state;
        bool override;
    };
    // in: op, sip_unicast, tip_is_sip, accept, have_entry, to_host, lock_expired
    const l_case cases[] = {
        { "unsolicited reply, accept off: nothing", { REP, true, false, false, false, true, true },
          false, false, 0, false },
        { "unsolicited reply, accept on: created reachable",
          { REP, true, false, true, false, true, true }, true, true, NUD_REACHABLE, true },
        { "broadcast reply, accept on: created stale",
          { REP, true, false, true, false, false, true }, true, true, NUD_STALE, true },
        { "reply from a non-unicast sender: never created",
          { REP, false, false, true, false, true, true }, false, false, 0, false },
        { "gratuitous request, accept off: nothing", { REQ, true, true, false, false, false, true },
          false, false, 0, false },
        { "gratuitous request, accept on: created, overrides the lock",
          { REQ, true, true, true, false, false, false }, true, true, NUD_STALE, true },
        { "plain request, accept on, no entry: nothing",
          { REQ, true, false, true, false, false, true }, false, false, 0, false },
        { "solicited reply within the lock time: no override",
          { REP, true, false, false, true, true, false }, false, true, NUD_REACHABLE, false },
        { "solicited reply after the lock time: override",
          { REP, true, false, false, true, true, true }, false, true, NUD_REACHABLE, true },
        { "gratuitous refresh of an entry within the lock time, accept on",
          { REQ, true, true, true, true, false, false }, false, true, NUD_STALE, true },
        { "gratuitous refresh within the lock time, accept off: no override",
          { REQ, true, true, false, true, false, false }, false, true, NUD_STALE, false },
        { "request refreshing an entry: stale", { REQ, true, false, false, true, true, true },
          false, true, NUD_STALE, true },
    };
    for (const auto &c : cases) {
        arp::learn_result r = arp::learn(c.in);
        EXPECT_EQ(r.create, c.create) << c.what;
        EXPECT_EQ(r.update, c.update) << c.what;
        if (c.update) {
            EXPECT_EQ(r.state, c.state) << c.what;
            EXPECT_EQ(r.override, c.override) << c.what;
        }
    }
}

TEST(arp_wire, group_addresses_by_device_type)
{
    u8 h[20];
    const u8 bcast6[6] = { 0xff, 0xff, 0xff, 0xff, 0xff, 0xff };
    // 239.129.2.3: the top bit of the second octet is not mapped.
    __be32 group = htonl(0xef810203);
    ASSERT_EQ(arp::mc_map(group, h, ARPHRD_ETHER, bcast6, 6, 0), 0);
    const u8 want_eth[6] = { 0x01, 0x00, 0x5e, 0x01, 0x02, 0x03 };
    EXPECT_EQ(memcmp(h, want_eth, 6), 0);
    ASSERT_EQ(arp::mc_map(group, h, ARPHRD_FDDI, bcast6, 6, 0), 0);
    EXPECT_EQ(memcmp(h, want_eth, 6), 0);

    u8 ib_bcast[20] = {};
    ib_bcast[5] = 0xa7;
    ib_bcast[8] = 0x12;
    ib_bcast[9] = 0x34;
    ASSERT_EQ(arp::mc_map(group, h, ARPHRD_INFINIBAND, ib_bcast, 20, 0), 0);
    const u8 want_ib[20] = { 0x00, 0xff, 0xff, 0xff, 0xff, 0x17, 0x40, 0x1b, 0x12, 0x34,
                             0, 0, 0, 0, 0, 0, 0x0f, 0x81, 0x02, 0x03 };
    EXPECT_EQ(memcmp(h, want_ib, 20), 0);

    const u8 gre_zero[4] = {}, gre_peer[4] = { 192, 0, 2, 7 };
    ASSERT_EQ(arp::mc_map(group, h, ARPHRD_IPGRE, gre_zero, 4, 0), 0);
    EXPECT_EQ(memcmp(h, &group, 4), 0);
    ASSERT_EQ(arp::mc_map(group, h, ARPHRD_IPGRE, gre_peer, 4, 0), 0);
    EXPECT_EQ(memcmp(h, gre_peer, 4), 0);

    const u8 other[3] = { 9, 8, 7 };
    EXPECT_EQ(arp::mc_map(group, h, ARPHRD_PPP, other, 3, 0), -EINVAL);
    ASSERT_EQ(arp::mc_map(group, h, ARPHRD_PPP, other, 3, 1), 0);
    EXPECT_EQ(memcmp(h, other, 3), 0);
}

TEST(arp_wire, proc_hardware_field)
{
    char buf[32];
    const u8 mac[6] = { 0x52, 0x54, 0x00, 0x12, 0x34, 0xab };
    arp::format_hw(buf, sizeof(buf), mac, 6, ARPHRD_ETHER);
    EXPECT_STREQ(buf, "52:54:00:12:34:ab");

    // Longer addresses are cut at nine bytes.
    u8 wide[16];
    for (int i = 0; i < 16; i++)
        wide[i] = (u8)(0x10 + i);
    arp::format_hw(buf, sizeof(buf), wide, 16, ARPHRD_INFINIBAND);
    EXPECT_STREQ(buf, "10:11:12:13:14:15:16:17:18");

    // "N0CALL" station 7, shifted left by one on the wire; spaces dropped.
    const u8 call[7] = { 'N' << 1, '0' << 1, 'C' << 1, 'A' << 1, ' ' << 1, ' ' << 1,
                         (u8)((7 << 1) | 0x60) };
    arp::format_hw(buf, sizeof(buf), call, 7, ARPHRD_AX25);
    EXPECT_STREQ(buf, "N0CA-7");
    const u8 call12[7] = { 'A' << 1, 'B' << 1, 'C' << 1, 'D' << 1, 'E' << 1, 'F' << 1,
                           (u8)(12 << 1) };
    arp::format_hw(buf, sizeof(buf), call12, 7, ARPHRD_NETROM);
    EXPECT_STREQ(buf, "ABCDEF-12");

    // A small buffer is never overrun.
    char tiny[5];
    arp::format_hw(tiny, sizeof(tiny), mac, 6, ARPHRD_ETHER);
    EXPECT_STREQ(tiny, "52:5");
}

} // namespace
