#include <gtest/gtest.h>
#include <tovra/etherdevice.h>
#include <tovra/neighbour.h>
#include <tovra/byteorder.h>

namespace {

const u8 own[ETH_ALEN] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};

struct test_dev {
    struct net_device dev;
    u8 addr[MAX_ADDR_LEN];
    test_dev()
    {
        memset(&dev, 0, sizeof(dev));
        ether_setup(&dev);
        memcpy(addr, own, ETH_ALEN);
        dev.dev_addr = addr;
    }
};

// A linear frame in a fixed buffer, data at the start of the frame.
struct test_frame {
    unsigned char buf[256];
    struct sk_buff skb;
    test_frame(const u8 *bytes, unsigned int len, unsigned int headroom = 32)
    {
        memset(buf, 0, sizeof(buf));
        skb = {};
        skb.head = buf;
        skb.data = buf + headroom;
        skb.end = buf + sizeof(buf);
        memcpy(skb.data, bytes, len);
        skb.tail = skb.data + len;
        skb.len = len;
    }
};

struct frame_case {
    const char *what;
    u8 dest[ETH_ALEN];
    u16 proto;
    u8 payload[2];
    unsigned int len;           // bytes of the frame (header included)
    u8 pkt_type;
    u16 result;                 // host order
};

const frame_case frames[] = {
    {"broadcast", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, 0x0800, {0x45, 0}, 60, PACKET_BROADCAST, 0x0800},
    {"multicast", {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}, 0x0800, {0x45, 0}, 60, PACKET_MULTICAST, 0x0800},
    {"other host", {0x02, 0x00, 0x00, 0x00, 0x00, 0x02}, 0x86DD, {0x60, 0}, 60, PACKET_OTHERHOST, 0x86DD},
    {"this host", {0x02, 0x00, 0x00, 0x00, 0x00, 0x01}, 0x0806, {0, 1}, 60, PACKET_HOST, 0x0806},
    {"smallest type", {0x02, 0x00, 0x00, 0x00, 0x00, 0x01}, 0x0600, {0, 0}, 60, PACKET_HOST, 0x0600},
    {"raw 802.3", {0x02, 0x00, 0x00, 0x00, 0x00, 0x01}, 0x05DC, {0xff, 0xff}, 60, PACKET_HOST, ETH_P_802_3},
    {"802.2", {0x02, 0x00, 0x00, 0x00, 0x00, 0x01}, 0x05DC, {0x42, 0x42}, 60, PACKET_HOST, ETH_P_802_2},
    // No payload byte to look at: 802.2, nothing read past the end.
    {"length, no payload", {0x02, 0x00, 0x00, 0x00, 0x00, 0x01}, 0x0010, {0xff, 0xff}, 14, PACKET_HOST, ETH_P_802_2},
};

TEST(eth, type_trans_classifies_and_finds_the_protocol)
{
    for (const auto &c : frames) {
        SCOPED_TRACE(c.what);
        test_dev d;
        u8 bytes[64] = {};
        memcpy(bytes, c.dest, ETH_ALEN);
        memcpy(bytes + 6, "\x02\x09\x09\x09\x09\x09", ETH_ALEN);
        bytes[12] = (u8)(c.proto >> 8);
        bytes[13] = (u8)c.proto;
        memcpy(bytes + 14, c.payload, 2);
        test_frame f(bytes, c.len);
        __be16 proto = eth_type_trans(&f.skb, &d.dev);
        EXPECT_EQ(ntohs(proto), c.result);
        EXPECT_EQ(f.skb.pkt_type, c.pkt_type);
        EXPECT_EQ(f.skb.len, c.len - ETH_HLEN);
        EXPECT_EQ(f.skb.dev, &d.dev);
        EXPECT_EQ(skb_mac_header(&f.skb), f.buf + 32);
    }
}

TEST(eth, type_trans_never_reads_a_runt)
{
    test_dev d;
    // The bytes behind the frame would make it look addressed elsewhere.
    u8 bytes[14] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02, 0, 0, 0, 0, 0, 0, 0x08, 0x00};
    for (unsigned int len = 0; len < ETH_HLEN; len++) {
        test_frame f(bytes, len);
        EXPECT_EQ(eth_type_trans(&f.skb, &d.dev), 0) << len;
        EXPECT_EQ(f.skb.len, len);
        EXPECT_EQ(f.skb.data, f.buf + 32);
    }
}

TEST(eth, header_fills_type_or_length_and_addresses)
{
    test_dev d;
    const u8 dest[ETH_ALEN] = {0x02, 1, 2, 3, 4, 5};
    const u8 src[ETH_ALEN] = {0x02, 6, 7, 8, 9, 10};
    struct {
        const char *what;
        u16 type;
        const u8 *daddr, *saddr;
        unsigned int flags;
        int result;
        u16 field;
        bool dest_zero;
    } cases[] = {
        {"typed", ETH_P_IP, dest, src, 0, ETH_HLEN, ETH_P_IP, false},
        {"802.3 length", ETH_P_802_3, dest, nullptr, 0, ETH_HLEN, 100, false},
        {"802.2 length", ETH_P_802_2, dest, nullptr, 0, ETH_HLEN, 100, false},
        {"no destination", ETH_P_IP, nullptr, nullptr, 0, -ETH_HLEN, ETH_P_IP, false},
        {"no destination, no ARP", ETH_P_IP, nullptr, nullptr, IFF_NOARP, ETH_HLEN, ETH_P_IP, true},
        {"no destination, loopback", ETH_P_IP, nullptr, nullptr, IFF_LOOPBACK, ETH_HLEN, ETH_P_IP, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        u8 none[1];
        test_frame f(none, 0, 64);
        memset(f.buf, 0xAA, 64);
        d.dev.flags = IFF_BROADCAST | IFF_MULTICAST | c.flags;
        EXPECT_EQ(eth_header(&f.skb, &d.dev, c.type, c.daddr, c.saddr, 100), c.result);
        auto *eth = (struct ethhdr *)f.skb.data;
        EXPECT_EQ(f.skb.data, f.buf + 64 - ETH_HLEN);
        EXPECT_EQ(ntohs(eth->h_proto), c.field);
        EXPECT_EQ(memcmp(eth->h_source, c.saddr ? c.saddr : own, ETH_ALEN), 0);
        if (c.daddr)
            EXPECT_EQ(memcmp(eth->h_dest, c.daddr, ETH_ALEN), 0);
        else if (c.dest_zero)
            EXPECT_TRUE(is_zero_ether_addr(eth->h_dest));
        else
            EXPECT_EQ(eth->h_dest[0], 0xAA);    // left for the neighbour layer
        u8 parsed[ETH_ALEN];
        skb_reset_mac_header(&f.skb);
        EXPECT_EQ(eth_header_parse(&f.skb, parsed), ETH_ALEN);
        EXPECT_EQ(memcmp(parsed, eth->h_source, ETH_ALEN), 0);
    }
}

TEST(eth, mtu_and_address_limits)
{
    test_dev d;
    const struct {
        int mtu;
        int err;
    } mtus[] = {{67, -EINVAL}, {68, 0}, {1500, 0}, {1501, -EINVAL}, {-1, -EINVAL}};
    for (const auto &c : mtus) {
        d.dev.mtu = 1000;
        EXPECT_EQ(eth_change_mtu(&d.dev, c.mtu), c.err) << c.mtu;
        EXPECT_EQ(d.dev.mtu, c.err ? 1000u : (unsigned)c.mtu) << c.mtu;
    }

    const struct {
        u8 addr[ETH_ALEN];
        bool running;
        unsigned int priv;
        int err;
    } addrs[] = {
        {{0x01, 0, 0, 0, 0, 0}, false, 0, -EADDRNOTAVAIL},
        {{0, 0, 0, 0, 0, 0}, false, 0, -EADDRNOTAVAIL},
        {{0x02, 1, 1, 1, 1, 1}, false, 0, 0},
        {{0x02, 1, 1, 1, 1, 1}, true, 0, -EBUSY},
        {{0x02, 1, 1, 1, 1, 1}, true, IFF_LIVE_ADDR_CHANGE, 0},
    };
    for (const auto &c : addrs) {
        test_dev t;
        t.dev.state = c.running ? 1UL << __LINK_STATE_START : 0;
        t.dev.priv_flags |= c.priv;
        struct sockaddr sa = {};
        sa.sa_family = ARPHRD_ETHER;
        memcpy(sa.sa_data, c.addr, ETH_ALEN);
        EXPECT_EQ(eth_mac_addr(&t.dev, &sa), c.err);
        EXPECT_EQ(memcmp(t.addr, c.err ? own : c.addr, ETH_ALEN), 0);
    }

    test_dev z;
    EXPECT_EQ(eth_validate_addr(&z.dev), 0);
    z.addr[0] = 0x01;
    EXPECT_EQ(eth_validate_addr(&z.dev), -EADDRNOTAVAIL);
}

TEST(eth, cached_header_is_right_aligned)
{
    test_dev d;
    struct hh_cache hh = {};
    const u8 next[ETH_ALEN] = {0x02, 7, 7, 7, 7, 7};
    eth_header_cache_update(&hh, &d.dev, next);
    EXPECT_EQ(memcmp((u8 *)hh.hh_data + 2, next, ETH_ALEN), 0);
    EXPECT_EQ(((u8 *)hh.hh_data)[1], 0);
}

// A neighbour's cached header: its address to, the device's from, the type;
// 802.3 (a length where the type goes) is not cached.
TEST(eth, neighbour_header_cache)
{
    test_dev d;
    struct neighbour n = {};
    n.dev = &d.dev;
    const u8 ha[ETH_ALEN] = {0x02, 1, 2, 3, 4, 5};
    memcpy(n.ha, ha, ETH_ALEN);
    struct hh_cache hh = {};
    EXPECT_EQ(eth_header_ops.cache(&n, &hh, htons(ETH_P_802_3)), -1);
    EXPECT_EQ(hh.hh_len, 0);
    EXPECT_EQ(eth_header_ops.cache(&n, &hh, htons(0x0800)), 0);
    EXPECT_EQ(hh.hh_len, ETH_HLEN);
    const u8 *h = (const u8 *)hh.hh_data + 2;
    EXPECT_EQ(memcmp(h, ha, ETH_ALEN), 0);
    EXPECT_EQ(memcmp(h + ETH_ALEN, d.dev.dev_addr, ETH_ALEN), 0);
    EXPECT_EQ(h[12], 0x08);
    EXPECT_EQ(h[13], 0x00);
}

TEST(eth, sysfs_mac_format)
{
    char buf[64];
    const u8 mac[ETH_ALEN] = {0x02, 0xab, 0, 0x10, 0xff, 1};
    EXPECT_EQ(sysfs_format_mac(buf, mac, ETH_ALEN), 18);
    EXPECT_STREQ(buf, "02:ab:00:10:ff:01\n");
}

} // namespace
