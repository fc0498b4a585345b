// SYN cookies against a separate model of the keyed hash, with forged,
// stale and future cookies, the MSS table's rounding and the option bits
// carried in the SYN-ACK's timestamp.
#include <gtest/gtest.h>
#define blkcnt_t tovra_blkcnt_t
#include <tovra/tcp.h>
#include <tovra/ip.h>
#include <tovra/net_namespace.h>
#include <tovra/byteorder.h>
#include <tovra/jiffies.h>
#undef blkcnt_t
#include "host_doubles.h"
#include "sha1_model.h"
#include "syncookies_internal.h"
#include <string.h>
#include <vector>

namespace {

// The published digest of "abc" checks the model itself.
TEST(syncookie_model, sha1_of_abc)
{
    u8 block[64] = { 'a', 'b', 'c', 0x80 };
    block[63] = 24;
    u32 h[5] = { 0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0 };
    model_sha1(h, block);
    const u32 want[5] = { 0xa9993e36, 0x4706816a, 0xba3e2571, 0x7850c26c, 0x9cd0d89d };
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(h[i], want[i]) << i;
}

// The block as the keyed hash lays it out: four words in memory order,
// then twelve key words; the state starts from the key's last five.
u32 model_hash(const u32 key[17], u32 saddr, u32 daddr, u16 sport, u16 dport, u32 count)
{
    u32 words[16] = { saddr, daddr, ((u32)sport << 16) + dport, count };
    memcpy(words + 4, key, 12 * 4);
    u8 block[64];
    memcpy(block, words, sizeof(block));
    u32 h[5];
    memcpy(h, key + 12, sizeof(h));
    model_sha1(h, block);
    return h[1];
}

constexpr long MINUTE = 60 * HZ;

struct tuple {
    __be32 saddr, daddr;
    __be16 sport, dport;
    u32 isn;                    // the client's, in the SYN
};
constexpr tuple tuples[] = {
    { 0x0100000a, 0x0200000a, 0x5000, 0x3930, 0x12345678 },
    { 0xffffffff, 0x00000000, 0xffff, 0x0000, 0xffffffff },
    { 0x0101a8c0, 0x0101a8c0, 0x0100, 0x0100, 0 },
};

class syncookie : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_jiffies_ = jiffies;
        // The first call draws the keys; this suite then sets its own.
        (void)cookie_hash(0, 0, 0, 0, 0, 0);
        for (int c = 0; c < 2; c++)
            for (int i = 0; i < 17; i++)
                syncookie_secret[c][i] = 0x9e3779b9u * (u32)(i + 1) + (u32)c * 0x7f4a7c15u;
        jiffies = 1000 * MINUTE + 17;
    }
    void TearDown() override { jiffies = saved_jiffies_; }

    static void headers(const tuple &t, struct iphdr *iph, struct tcphdr *th, u32 seq)
    {
        memset(iph, 0, sizeof(*iph));
        memset(th, 0, sizeof(*th));
        iph->saddr = t.saddr;
        iph->daddr = t.daddr;
        th->source = t.sport;
        th->dest = t.dport;
        th->seq = htonl(seq);
    }
    // The cookie for a SYN, with the MSS it encoded.
    static u32 make(const tuple &t, u16 *mss)
    {
        struct iphdr iph;
        struct tcphdr th;
        headers(t, &iph, &th, t.isn);
        return __cookie_v4_init_sequence(&iph, &th, mss);
    }
    // The ACK that returns the cookie: its sequence number is ISN + 1.
    static int check(const tuple &t, u32 cookie)
    {
        struct iphdr iph;
        struct tcphdr th;
        headers(t, &iph, &th, t.isn + 1);
        return __cookie_v4_check(&iph, &th, cookie);
    }

private:
    unsigned long saved_jiffies_;
};

TEST_F(syncookie, hash_matches_the_model)
{
    for (const auto &t : tuples) {
        for (int c = 0; c < 2; c++) {
            for (u32 count : { 0u, 1000u, 0xffffffffu }) {
                EXPECT_EQ(cookie_hash(t.saddr, t.daddr, t.sport, t.dport, count, c),
                          model_hash(syncookie_secret[c], t.saddr, t.daddr, t.sport, t.dport,
                                     count))
                    << std::hex << t.saddr << " key " << c << " count " << count;
            }
        }
    }
}

// The whole cookie from the model: hash 1 plus the ISN, the counter in the
// top byte, hash 2 plus the MSS index below it.
TEST_F(syncookie, layout_matches_the_model)
{
    for (const auto &t : tuples) {
        u16 mss = 1440;
        u32 count = (u32)(jiffies / (unsigned long)MINUTE);
        u32 want = model_hash(syncookie_secret[0], t.saddr, t.daddr, t.sport, t.dport, 0) +
                   t.isn + (count << 24) +
                   ((model_hash(syncookie_secret[1], t.saddr, t.daddr, t.sport, t.dport, count) +
                     2) & 0xffffff);
        EXPECT_EQ(make(t, &mss), want) << std::hex << t.saddr;
        EXPECT_EQ(mss, 1440);
    }
}

TEST_F(syncookie, mss_rounds_down_to_the_table)
{
    const struct {
        u16 offered, encoded;
    } cases[] = {
        { 0, 536 },     { 100, 536 },   { 535, 536 },   { 536, 536 },   { 1299, 536 },
        { 1300, 1300 }, { 1400, 1300 }, { 1439, 1300 }, { 1440, 1440 }, { 1459, 1440 },
        { 1460, 1460 }, { 9000, 1460 }, { 65535, 1460 },
    };
    for (const auto &c : cases) {
        u16 mss = c.offered;
        u32 cookie = make(tuples[0], &mss);
        EXPECT_EQ(mss, c.encoded) << c.offered;
        EXPECT_EQ(check(tuples[0], cookie), c.encoded) << c.offered;
    }
}

// Valid in the minute it was made and the next; not two minutes later,
// nor from a minute that has not come (a counter that went backwards).
TEST_F(syncookie, lifetime_is_one_to_two_minutes)
{
    const struct {
        long made;              // jiffies
        long later;             // jiffies after that
        bool valid;
    } cases[] = {
        { 1000 * MINUTE, 0, true },
        { 1000 * MINUTE, MINUTE - 1, true },
        { 1000 * MINUTE, MINUTE, true },
        { 1000 * MINUTE, 2 * MINUTE - 1, true },
        { 1000 * MINUTE, 2 * MINUTE, false },
        { 1000 * MINUTE + MINUTE - 1, 1, true },
        { 1000 * MINUTE + MINUTE - 1, MINUTE + 1, false },
        { 1000 * MINUTE, 255 * MINUTE, false },
        { 1000 * MINUTE, 256 * MINUTE, false },     // the counter byte wrapped to the same value
        { 1000 * MINUTE, 257 * MINUTE, false },
        { 1000 * MINUTE, -MINUTE, false },
        // The counter's top byte goes 255 -> 0 between the two minutes.
        { 255 * MINUTE, MINUTE, true },
        { 255 * MINUTE, 2 * MINUTE, false },
    };
    for (const auto &c : cases) {
        for (const auto &t : tuples) {
            jiffies = c.made;
            u16 mss = 1460;
            u32 cookie = make(t, &mss);
            jiffies = (unsigned long)((long)c.made + c.later);
            EXPECT_EQ(check(t, cookie), c.valid ? 1460 : 0)
                << "made " << c.made << " checked " << c.later << " later, " << std::hex
                << t.saddr;
        }
    }
}

// Any change of the cookie above its two MSS bits, of the addresses, the
// ports or the sequence number fails; so do random guesses.
TEST_F(syncookie, forged_cookies_fail)
{
    const tuple &t = tuples[0];
    u16 mss = 536;
    u32 cookie = make(t, &mss);
    ASSERT_EQ(check(t, cookie), 536);
    for (int bit = 2; bit < 32; bit++)
        EXPECT_EQ(check(t, cookie ^ (1U << bit)), 0) << "bit " << bit;
    // The two lowest bits choose another table entry: the index is not
    // authenticated on its own, only the 2^24 values around it are.
    EXPECT_EQ(check(t, cookie + 3), 1460);
    EXPECT_EQ(check(t, cookie + 4), 0);
    EXPECT_EQ(check(t, cookie - 1), 0);

    tuple other[] = { t, t, t, t, t };
    other[0].saddr ^= 0x01000000;
    other[1].daddr ^= 1;
    other[2].sport ^= 0x0100;
    other[3].dport = t.sport;   // the ports swapped
    other[3].sport = t.dport;
    other[4].isn++;
    for (const auto &o : other)
        EXPECT_EQ(check(o, cookie), 0) << std::hex << o.saddr << " " << o.sport << " " << o.isn;

    // A fixed sequence of guesses: about 2^-21 of them could pass.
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

struct ts_case {
    unsigned long now;
    bool wscale_ok;
    u8 snd_wscale;
    bool sack_ok, ecn_ok;
    u32 want;
};

TEST_F(syncookie, timestamp_carries_options_and_never_runs_ahead)
{
    const ts_case cases[] = {
        { 1000, true, 7, true, false, 983 },            // 960 | 0x17
        { 1000, false, 0, false, false, 975 },          // 960 | 0xf: no window scaling
        { 1000, true, 14, true, true, 958 },            // 960 | 0x3e > 1000: a step back
        { 1023, true, 14, true, true, 1022 },           // 960 | 0x3e, just below the clock
        { 64, true, 0, false, false, 64 },
        { 5, true, 7, false, false, 0xffffffc7u },      // would run ahead: the step back wraps
    };
    struct inet_request_sock ireq;
    for (const auto &c : cases) {
        memset(&ireq, 0, sizeof(ireq));
        ireq.wscale_ok = c.wscale_ok;
        ireq.snd_wscale = c.snd_wscale;
        ireq.sack_ok = c.sack_ok;
        ireq.ecn_ok = c.ecn_ok;
        jiffies = c.now;
        u32 ts = cookie_init_timestamp((struct request_sock *)&ireq);
        EXPECT_EQ(ts, c.want) << "now " << c.now << " wscale " << (int)c.snd_wscale;
    }
}

TEST_F(syncookie, echoed_options_are_checked_against_the_settings)
{
    static struct net net;
    const struct {
        bool saw_tstamp;
        u32 tsecr_low;
        int timestamps, sack, window_scaling, ecn;
        bool ok;
        int wscale_ok, snd_wscale, sack_ok;
        bool ecn_ok;
    } cases[] = {
        // No timestamp: the connection goes on without any option.
        { false, 0x37, 1, 1, 1, 1, true, 0, 0, 0, false },
        { true, 0x17, 1, 1, 1, 0, true, 1, 7, 1, false },
        { true, 0x0f, 1, 1, 1, 0, true, 0, 0, 0, false },
        { true, 0x1f, 1, 1, 1, 0, true, 0, 0, 1, false },
        { true, 0x2e, 1, 1, 1, 1, true, 1, 14, 0, true },
        { true, 0x17, 0, 1, 1, 0, false, 0, 0, 0, false },      // timestamps off now
        { true, 0x2f, 1, 1, 1, 0, false, 0, 0, 0, true },       // ECN not allowed
        { true, 0x1f, 1, 0, 1, 0, false, 0, 0, 1, false },      // SACK off now
        { true, 0x07, 1, 1, 0, 0, false, 1, 7, 0, false },      // window scaling off now
    };
    int saved[3] = { sysctl_tcp_timestamps, sysctl_tcp_sack, sysctl_tcp_window_scaling };
    for (const auto &c : cases) {
        sysctl_tcp_timestamps = c.timestamps;
        sysctl_tcp_sack = c.sack;
        sysctl_tcp_window_scaling = c.window_scaling;
        net.ipv4.sysctl_tcp_ecn = c.ecn;
        struct tcp_options_received opt;
        memset(&opt, 0, sizeof(opt));
        opt.saw_tstamp = c.saw_tstamp;
        opt.tstamp_ok = 1;
        opt.rcv_tsecr = 0x12345600 | c.tsecr_low;
        opt.rcv_tsval = 77;
        bool ecn_ok = false;
        EXPECT_EQ(cookie_check_timestamp(&opt, &net, &ecn_ok), c.ok) << std::hex << c.tsecr_low;
        if (!c.ok && c.saw_tstamp)
            continue;
        EXPECT_EQ(opt.wscale_ok, c.wscale_ok) << std::hex << c.tsecr_low;
        EXPECT_EQ(opt.snd_wscale, c.snd_wscale) << std::hex << c.tsecr_low;
        EXPECT_EQ(opt.sack_ok, c.sack_ok) << std::hex << c.tsecr_low;
        EXPECT_EQ(ecn_ok, c.ecn_ok) << std::hex << c.tsecr_low;
        if (!c.saw_tstamp) {
            EXPECT_EQ(opt.tstamp_ok, 0);
        }
    }
    sysctl_tcp_timestamps = saved[0];
    sysctl_tcp_sack = saved[1];
    sysctl_tcp_window_scaling = saved[2];
}

} // namespace
