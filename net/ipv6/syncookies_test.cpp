// IPv6 SYN cookies against a separate model of their keyed hash: the
// block layout, the cookie's fields, the MSS table, the lifetime, and
// forged cookies and tuples.
#include <gtest/gtest.h>
#define blkcnt_t tovra_blkcnt_t
#include <tovra/tcp_ipv6.h>
#include <tovra/ipv6.h>
#include <tovra/net_namespace.h>
#include <tovra/byteorder.h>
#include <tovra/jiffies.h>
#undef blkcnt_t
#include "host_doubles.h"
#include "sha1_model.h"
#include <string.h>

namespace {

// Words 0-3 the source, 4-7 the destination, 8 the ports, 9 the count,
// 10-15 the key's first six words; the state starts from key words 6-10.
u32 model_hash(const u32 key[17], const struct in6_addr &saddr, const struct in6_addr &daddr,
               u16 sport, u16 dport, u32 count)
{
    u32 words[16];
    memcpy(words, &saddr, 16);
    memcpy(words + 4, &daddr, 16);
    words[8] = ((u32)sport << 16) + dport;
    words[9] = count;
    memcpy(words + 10, key, 6 * 4);
    u8 block[64];
    memcpy(block, words, sizeof(block));
    u32 h[5];
    memcpy(h, key + 6, sizeof(h));
    model_sha1(h, block);
    return h[1];
}

constexpr long MINUTE = 60 * HZ;

struct in6_addr addr(u16 first, u8 last)
{
    struct in6_addr a = {};
    a.s6_addr16[0] = htons(first);
    a.s6_addr[15] = last;
    return a;
}

struct tuple {
    struct in6_addr saddr, daddr;
    __be16 sport, dport;
    u32 isn;
};

const tuple tuples[] = {
    { addr(0xfd00, 2), addr(0xfd00, 1), htons(40000), htons(80), 0x12345678 },
    { addr(0xfe80, 0xff), addr(0xfe80, 1), htons(65535), htons(1), 0xffffffff },
    { addr(0, 1), addr(0, 1), htons(1), htons(1), 0 },
};

class syncookie6 : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_jiffies_ = jiffies;
        // The first call draws the keys; this suite then sets its own.
        (void)cookie6_hash(&tuples[0].saddr, &tuples[0].daddr, 0, 0, 0, 0);
        for (int c = 0; c < 2; c++)
            for (int i = 0; i < SYNCOOKIE6_KEY_WORDS; i++)
                syncookie6_secret[c][i] = 0x9e3779b9u * (u32)(i + 3) + (u32)c * 0x7f4a7c15u;
        jiffies = 1000 * MINUTE + 17;
    }
    void TearDown() override { jiffies = saved_jiffies_; }

    static void headers(const tuple &t, struct ipv6hdr *iph, struct tcphdr *th, u32 seq)
    {
        memset(iph, 0, sizeof(*iph));
        memset(th, 0, sizeof(*th));
        iph->saddr = t.saddr;
        iph->daddr = t.daddr;
        th->source = t.sport;
        th->dest = t.dport;
        th->seq = htonl(seq);
    }
    static u32 make(const tuple &t, u16 *mss)
    {
        struct ipv6hdr iph;
        struct tcphdr th;
        headers(t, &iph, &th, t.isn);
        return __cookie_v6_init_sequence(&iph, &th, mss);
    }
    static int check(const tuple &t, u32 cookie)
    {
        struct ipv6hdr iph;
        struct tcphdr th;
        headers(t, &iph, &th, t.isn + 1);
        return __cookie_v6_check(&iph, &th, cookie);
    }

private:
    unsigned long saved_jiffies_;
};

TEST_F(syncookie6, hash_and_layout_match_the_model)
{
    for (const auto &t : tuples) {
        for (int c = 0; c < 2; c++)
            for (u32 count : { 0u, 1000u, 0xffffffffu })
                EXPECT_EQ(cookie6_hash(&t.saddr, &t.daddr, t.sport, t.dport, count, c),
                          model_hash(syncookie6_secret[c], t.saddr, t.daddr, t.sport, t.dport,
                                     count))
                    << "key " << c << " count " << count;
        u16 mss = 1440;
        u32 count = (u32)(jiffies / (unsigned long)MINUTE);
        u32 want = model_hash(syncookie6_secret[0], t.saddr, t.daddr, t.sport, t.dport, 0) +
                   t.isn + (count << 24) +
                   ((model_hash(syncookie6_secret[1], t.saddr, t.daddr, t.sport, t.dport,
                                count) + 2) & 0xffffff);
        EXPECT_EQ(make(t, &mss), want);
        EXPECT_EQ(mss, 1440);
    }
}

TEST_F(syncookie6, mss_rounds_down_to_the_table)
{
    const struct {
        u16 offered, encoded;
    } cases[] = {
        { 0, 1220 },    { 536, 1220 },  { 1419, 1220 }, { 1420, 1420 }, { 1439, 1420 },
        { 1440, 1440 }, { 1460, 1440 }, { 8939, 1440 }, { 8940, 8940 }, { 9000, 8940 },
        { 65535, 8940 },
    };
    for (const auto &c : cases) {
        u16 mss = c.offered;
        u32 cookie = make(tuples[0], &mss);
        EXPECT_EQ(mss, c.encoded) << c.offered;
        EXPECT_EQ(check(tuples[0], cookie), c.encoded) << c.offered;
    }
}

// Valid in the minute it was made and the next, never two minutes on nor
// from a minute to come.
TEST_F(syncookie6, lifetime_is_one_to_two_minutes)
{
    const struct {
        long made, later;
        bool valid;
    } cases[] = {
        { 1000 * MINUTE, 0, true },           { 1000 * MINUTE, 2 * MINUTE - 1, true },
        { 1000 * MINUTE, 2 * MINUTE, false }, { 1000 * MINUTE, 256 * MINUTE, false },
        { 1000 * MINUTE, -MINUTE, false },    { 255 * MINUTE, MINUTE, true },
    };
    for (const auto &c : cases) {
        for (const auto &t : tuples) {
            jiffies = c.made;
            u16 mss = 1460;
            u32 cookie = make(t, &mss);
            jiffies = (unsigned long)(c.made + c.later);
            EXPECT_EQ(check(t, cookie), c.valid ? 1440 : 0)
                << "made " << c.made << " checked " << c.later << " later";
        }
    }
}

TEST_F(syncookie6, forged_cookies_and_tuples_fail)
{
    const tuple &t = tuples[0];
    u16 mss = 1220;
    u32 cookie = make(t, &mss);
    ASSERT_EQ(check(t, cookie), 1220);
    for (int bit = 2; bit < 32; bit++)
        EXPECT_EQ(check(t, cookie ^ (1U << bit)), 0) << "bit " << bit;
    EXPECT_EQ(check(t, cookie + 4), 0);
    EXPECT_EQ(check(t, cookie - 1), 0);
    tuple other[] = { t, t, t, t, t };
    other[0].saddr.s6_addr[8] ^= 1;     // a word the IPv4 cookie has no room for
    other[1].daddr.s6_addr[15] ^= 1;
    other[2].sport ^= htons(1);
    other[3].sport = t.dport;
    other[3].dport = t.sport;
    other[4].isn++;
    for (const auto &o : other)
        EXPECT_EQ(check(o, cookie), 0);
    u32 x = 0x2545f491;
    int accepted = 0;
    for (int i = 0; i < 20000; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        accepted += check(t, x) != 0;
    }
    EXPECT_EQ(accepted, 0);
}

} // namespace
