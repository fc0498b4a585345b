#include <gtest/gtest.h>
#include <string.h>
#include <tovra/secure_seq.h>
#include <tovra/timekeeping.h>
#include <tovra/string.h>
#include "host_doubles.h"
#include "time_doubles.h"

namespace {

// The secret the entropy double hands out on the first call. The expected
// words below come from a separate model of the MD5 compression (checked
// against a published digest) over this secret.
constexpr u32 secret[16] = {
    0x9e3779b9, 0x3d9238d9, 0xdf3382c7, 0x831b5783, 0x2949b70d, 0xd1bea165,
    0x7c7a168b, 0x297c167f, 0xd8c4a141, 0x8a53b6d1, 0x3e29572f, 0xf445825b,
    0xaca83855, 0x6751791d, 0x244144b3, 0xe3779b17,
};

// 1000.123456789 s: the 64 ns tick is past 32 bits; and a date in 2023.
constexpr struct timespec clocks[] = { { 1000, 123456789 }, { 1700000000, 987654321 } };

struct v4_case {
    u32 saddr, daddr;
    u16 sport, dport;
    u32 tcp[2];         // at each clock
    u64 dccp[2];
    u32 ephemeral, ip_id;
};
// The last words of the secret go into the state and, for ports, into an
// XOR: all-ones and zero addresses and ports reach every carry.
constexpr v4_case v4_cases[] = {
    { 0x0100a8c0, 0x0200a8c0, 0x5000, 0x3930, { 0xe04fa535, 0x36a3c363 },
      { 0x54c918e07ed6, 0xf0deade80a72 }, 0xfc46953b, 0x282e11ae },
    { 0xffffffff, 0x00000000, 0xffff, 0xffff, { 0x385aece4, 0x8eaf0b12 },
      { 0xac0670ebc685, 0x481c05f35221 }, 0x4f9e8bf8, 0x787b1ac5 },
    { 0x0a000001, 0x0a000001, 0x0000, 0x0001, { 0xaa79ce00, 0x00cdec2e },
      { 0x45bde30aa7a1, 0xe1d37812333d }, 0x5fa4d8a8, 0x25c2ba56 },
};

struct v6_case {
    u32 saddr[4], daddr[4];
    u16 sport, dport;
    u32 tcp[2];
    u64 dccp[2];
    u32 ephemeral, ip_id;
};
// The all-ones case wraps every sum of the secret with the peer's address
// and with the ports.
constexpr v6_case v6_cases[] = {
    { { 0x000080fe, 0, 0, 0x01000000 }, { 0x000080fe, 0, 0, 0x02000000 }, 0xbbcc, 0x5000,
      { 0xb4975ac6, 0x0aeb78f4 }, { 0xedeeed283467, 0x8a04822fc003 }, 0xea644d6d, 0xee07c4b4 },
    { { 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff },
      { 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff }, 0xffff, 0xffff,
      { 0x24c4991e, 0x7b18b74c }, { 0x66f15d5572bf, 0x0306f25cfe5b }, 0x066b6ef3, 0x22d0f2a4 },
};

class secure_seq : public ::testing::Test {
protected:
    // The secret is drawn once per process, by the first call of any of the
    // functions: no other test of this program may call them first.
    static void SetUpTestSuite()
    {
        host_random_bytes_hook = [](void *buf, int n) {
            ASSERT_EQ(n, (int)sizeof(secret));
            memcpy(buf, secret, sizeof(secret));
        };
        (void)secure_ip_id(0);
        host_random_bytes_hook = [](void *, int) { ADD_FAILURE() << "secret drawn twice"; };
    }
    static void TearDownTestSuite() { host_random_bytes_hook = nullptr; }
    void SetUp() override { saved_ = host_tk_now; }
    void TearDown() override { host_tk_now = saved_; }

private:
    struct timespec saved_;
};

TEST_F(secure_seq, ipv4_hashes_match_the_model)
{
    for (const auto &c : v4_cases) {
        for (int k = 0; k < 2; k++) {
            host_tk_now = clocks[k];
            EXPECT_EQ(secure_tcp_sequence_number(c.saddr, c.daddr, c.sport, c.dport), c.tcp[k])
                << std::hex << c.saddr << " clock " << k;
            EXPECT_EQ(secure_dccp_sequence_number(c.saddr, c.daddr, c.sport, c.dport), c.dccp[k])
                << std::hex << c.saddr << " clock " << k;
        }
        EXPECT_EQ(secure_ipv4_port_ephemeral(c.saddr, c.daddr, c.dport), c.ephemeral)
            << std::hex << c.saddr;
        EXPECT_EQ(secure_ip_id(c.daddr), c.ip_id) << std::hex << c.daddr;
    }
}

TEST_F(secure_seq, ipv6_hashes_match_the_model)
{
    for (const auto &c : v6_cases) {
        for (int k = 0; k < 2; k++) {
            host_tk_now = clocks[k];
            EXPECT_EQ(secure_tcpv6_sequence_number(c.saddr, c.daddr, c.sport, c.dport), c.tcp[k])
                << std::hex << c.saddr[0] << " clock " << k;
            EXPECT_EQ(secure_dccpv6_sequence_number(c.saddr, c.daddr, c.sport, c.dport),
                      c.dccp[k])
                << std::hex << c.saddr[0] << " clock " << k;
        }
        EXPECT_EQ(secure_ipv6_port_ephemeral(c.saddr, c.daddr, c.dport), c.ephemeral)
            << std::hex << c.saddr[0];
        EXPECT_EQ(secure_ipv6_id(c.daddr), c.ip_id) << std::hex << c.daddr[0];
    }
}

// One millisecond later the hash part is unchanged and the clock term moved
// by 10^6 / 64 ticks; the 48-bit numbers by 10^6, wrapping inside 48 bits.
TEST_F(secure_seq, a_millisecond_later_only_the_clock_term_moves)
{
    const auto &c4 = v4_cases[0];
    const auto &c6 = v6_cases[1];
    for (long ns : { 0L, 63L, 999999999L - 500000L }) {
        host_tk_now = { 1700000000, ns };
        u32 t4 = secure_tcp_sequence_number(c4.saddr, c4.daddr, c4.sport, c4.dport);
        u32 t6 = secure_tcpv6_sequence_number(c6.saddr, c6.daddr, c6.sport, c6.dport);
        u64 d4 = secure_dccp_sequence_number(c4.saddr, c4.daddr, c4.sport, c4.dport);
        u64 d6 = secure_dccpv6_sequence_number(c6.saddr, c6.daddr, c6.sport, c6.dport);
        host_tk_now.tv_nsec += 1000000;
        if (host_tk_now.tv_nsec >= 1000000000) {
            host_tk_now.tv_sec++;
            host_tk_now.tv_nsec -= 1000000000;
        }
        EXPECT_EQ(secure_tcp_sequence_number(c4.saddr, c4.daddr, c4.sport, c4.dport) - t4,
                  15625u) << ns;
        EXPECT_EQ(secure_tcpv6_sequence_number(c6.saddr, c6.daddr, c6.sport, c6.dport) - t6,
                  15625u) << ns;
        constexpr u64 mask = (1ULL << 48) - 1;
        EXPECT_EQ((secure_dccp_sequence_number(c4.saddr, c4.daddr, c4.sport, c4.dport) - d4) &
                      mask, 1000000u) << ns;
        EXPECT_EQ((secure_dccpv6_sequence_number(c6.saddr, c6.daddr, c6.sport, c6.dport) - d6) &
                      mask, 1000000u) << ns;
    }
}

// Over many tuples and clocks, high hash words included, no 48-bit number
// has a bit above bit 47.
TEST_F(secure_seq, dccp_numbers_stay_within_48_bits)
{
    u64 seen = 0;
    for (u32 i = 0; i < 2000; i++) {
        host_tk_now = { (long)(i * 7919u), (long)(i * 499979u % 1000000000u) };
        u32 a6[4] = { i, ~i, i * 0x9e3779b9u, 0 }, b6[4] = { ~i, i, 0, i * 3 };
        u64 d4 = secure_dccp_sequence_number(i * 0x01010101u, ~i, (u16)i, (u16)(i * 31));
        u64 d6 = secure_dccpv6_sequence_number(a6, b6, (u16)(i * 7), (u16)~i);
        EXPECT_LE(d4, (1ULL << 48) - 1) << i;
        EXPECT_LE(d6, (1ULL << 48) - 1) << i;
        seen |= d4 | d6;
    }
    // The mask keeps bit 47: the numbers use all 48 bits.
    EXPECT_NE(seen & (1ULL << 47), 0u);
}

} // namespace
