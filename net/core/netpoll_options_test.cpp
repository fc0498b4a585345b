#include <gtest/gtest.h>
#include <string>
#include "host_doubles.h"
#include "host_log.h"
#include <tovra/netpoll.h>
#include <tovra/string.h>

namespace {

struct parsed {
    int ret;
    struct netpoll np;
    std::string log;
};

// The endpoint preset as a client would: ports 6665/6666, device eth9,
// broadcast MAC.
parsed parse(const char *text)
{
    parsed p{};
    p.np.name = "tc";
    p.np.local_port = 6665;
    p.np.remote_port = 6666;
    strlcpy(p.np.dev_name, "eth9", sizeof(p.np.dev_name));
    memset(p.np.remote_mac, 0xff, ETH_ALEN);
    std::string buf(text);
    u64 since = log_next_seq;
    p.ret = netpoll_parse_options(&p.np, buf.data());
    p.log = host_log_since(since);
    return p;
}

TEST(netpoll_options, all_fields_set_everything_and_are_reported)
{
    parsed p = parse("4444@10.0.0.1/eth1,9353@10.0.0.2/00:11:22:33:44:55");
    ASSERT_EQ(p.ret, 0) << p.log;
    EXPECT_EQ(p.np.local_port, 4444);
    EXPECT_EQ(p.np.remote_port, 9353);
    EXPECT_STREQ(p.np.dev_name, "eth1");
    EXPECT_FALSE(p.np.ipv6);
    const u8 l[4] = {10, 0, 0, 1}, r[4] = {10, 0, 0, 2}, mac[6] = {0, 0x11, 0x22, 0x33, 0x44, 0x55};
    EXPECT_EQ(memcmp(&p.np.local_ip.ip, l, 4), 0);
    EXPECT_EQ(memcmp(&p.np.remote_ip.ip, r, 4), 0);
    EXPECT_EQ(memcmp(p.np.remote_mac, mac, 6), 0);
    EXPECT_EQ(p.log, "netpoll: tc: local port 4444\n"
                     "netpoll: tc: local IPv4 address 10.0.0.1\n"
                     "netpoll: tc: interface 'eth1'\n"
                     "netpoll: tc: remote port 9353\n"
                     "netpoll: tc: remote IPv4 address 10.0.0.2\n"
                     "netpoll: tc: remote ethernet address 00:11:22:33:44:55\n");
}

TEST(netpoll_options, separators_and_a_remote_address_keep_the_presets)
{
    parsed p = parse("@/,@10.1.2.3/");
    ASSERT_EQ(p.ret, 0) << p.log;
    EXPECT_EQ(p.np.local_port, 6665);
    EXPECT_EQ(p.np.remote_port, 6666);
    EXPECT_STREQ(p.np.dev_name, "eth9");
    EXPECT_EQ(p.np.local_ip.ip, 0u);
    const u8 r[4] = {10, 1, 2, 3};
    EXPECT_EQ(memcmp(&p.np.remote_ip.ip, r, 4), 0);
    for (u8 b : p.np.remote_mac)
        EXPECT_EQ(b, 0xff);
}

TEST(netpoll_options, ipv6_endpoints_and_a_long_device_name)
{
    parsed p = parse("@fe80::1/abcdefghijklmnopq,@2001:db8::2/");
    ASSERT_EQ(p.ret, 0) << p.log;
    EXPECT_TRUE(p.np.ipv6);
    EXPECT_STREQ(p.np.dev_name, "abcdefghijklmno");
    EXPECT_EQ(p.np.local_ip.bytes[0], 0xfe);
    EXPECT_EQ(p.np.local_ip.bytes[15], 1);
    EXPECT_EQ(p.np.remote_ip.bytes[1], 0x01);
    EXPECT_EQ(p.np.remote_ip.bytes[15], 2);
    EXPECT_NE(p.log.find("netpoll: tc: local IPv6 address fe80::1\n"), std::string::npos) << p.log;
    EXPECT_NE(p.log.find("netpoll: tc: remote IPv6 address 2001:db8::2\n"), std::string::npos);
}

TEST(netpoll_options, refusals_name_the_rest)
{
    const struct {
        const char *text, *rest;
    } cases[] = {
        {"", ""},
        {"70000@/,@10.0.0.2/", "70000"},
        {"x@/,@10.0.0.2/", "x"},
        {"@10.0.0.1,@10.0.0.2/", "10.0.0.1,@10.0.0.2"},
        {"@10.0.0.256/,@10.0.0.2/", "10.0.0.256"},
        {"@10.0.0.1x/,@10.0.0.2/", "10.0.0.1x"},
        {"@/eth0", "eth0"},
        {"@/,66", "66"},
        {"@/,@10.0.0.2", "10.0.0.2"},
        {"@/,@/", ""},
        {"@fe80::1/,@10.0.0.2/", "10.0.0.2"},
        {"@10.0.0.1/,@::1/", "::1"},
        {"@/,@10.0.0.2/00:11:22", "00:11:22"},
        {"@/,@10.0.0.2/00:11:22:33:44:5", "00:11:22:33:44:5"},
    };
    for (const auto &c : cases) {
        parsed p = parse(c.text);
        EXPECT_EQ(p.ret, -1) << c.text;
        EXPECT_EQ(p.log, std::string("netpoll: tc: couldn't parse config at '") + c.rest + "'!\n")
            << c.text;
    }
}

TEST(netpoll_options, whitespace_before_the_remote_port_is_reported)
{
    parsed p = parse("@/, 66@10.0.0.2/");
    EXPECT_EQ(p.ret, -1);
    EXPECT_EQ(p.log, "netpoll: tc: warning: whitespace is not allowed\n"
                     "netpoll: tc: couldn't parse config at ' 66'!\n");
}

} // namespace
