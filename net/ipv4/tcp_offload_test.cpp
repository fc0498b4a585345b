/*
 * Three table-driven tests check TCP offload helpers: which GSO type masks are accepted, how a
 * pseudo-header sum is moved to another length, and when a received segment must not join a held
 * one. Each table row holds inputs and the expected answer; a loop feeds the rows to the helper
 * and names the row in the failure message. The merge test takes its two headers from flow, lets
 * the row change one of them and passes both on.
 */
#include <gtest/gtest.h>
#include <string.h>
#include "tcp_offload.h"

namespace {

TEST(tcp_offload, untrusted_types_must_be_tcp_and_known)
{
    struct tcase {
        int type;
        bool ok;
    };
    // A TCP bit is required and an unaccepted bit spoils the mask: SKB_GSO_DODGY passes beside
    // SKB_GSO_TCPV4 but fails on its own.
    const tcase cases[] = {
        { SKB_GSO_TCPV4, true },
        { SKB_GSO_TCPV4 | SKB_GSO_DODGY | SKB_GSO_TCP_ECN, true },
        { SKB_GSO_TCPV6 | SKB_GSO_GRE, true },
        { SKB_GSO_TCPV4 | SKB_GSO_FCOE, false },
        { SKB_GSO_TCPV4 | SKB_GSO_UDP, false },
        { SKB_GSO_DODGY, false },
        { SKB_GSO_TCPV4 | (1 << 11), false },
    };
    for (const tcase &c : cases)
        EXPECT_EQ(tcp_gso_type_ok(c.type), c.ok) << "type " << c.type;
}

// The pseudo-header sum of the big buffer, moved to a segment's length,
// equals the one computed for that length directly.
TEST(tcp_offload, length_change_moves_the_pseudo_header_sum)
{
    struct lcase {
        __be32 saddr, daddr;
        unsigned int big, seg;
    };
    const lcase cases[] = {
        { htonl(0x0a000001), htonl(0x0a000002), 4040, 1468 },
        { htonl(0xc0a80101), htonl(0xffffff01), 65535, 1500 },
        { htonl(0xffffffff), htonl(0xfffffffe), 60000, 20 },
        { htonl(0x7f000001), htonl(0x7f000001), 120, 120 },
        { 0, 0, 2000, 1999 },
    };
    for (const lcase &c : cases) {
        // csum_tcpudp_magic returns the folded sum complemented, so ~ gives back the plain sum,
        // the form in which the helper takes and returns it. 6 is the TCP protocol number.
        auto plain = [&](unsigned int len) {
            return (__sum16)~csum_tcpudp_magic(c.saddr, c.daddr, (unsigned short)len, 6, 0);
        };
        // Adding the complement of the old length subtracts it in ones' complement arithmetic: for
        // 4040 -> 1468 the sum falls by 2572.
        EXPECT_EQ(tcp_gso_adjust_check(plain(c.big), (u16)~c.big, c.seg), plain(c.seg))
            << c.big << " -> " << c.seg;
    }
}

// A held segment with timestamps and the header of its successor.
struct flow {
    // 32 bytes are the 20-byte header plus 12 bytes of options, hence the doff of 8 below.
    u8 held[32];
    u8 next[32];
    struct tcphdr *h() { return (struct tcphdr *)held; }
    struct tcphdr *n() { return (struct tcphdr *)next; }
    flow()
    {
        memset(held, 0, sizeof(held));
        struct tcphdr *t = h();
        t->source = htons(40000);
        t->dest = htons(80);
        t->seq = htonl(0xfffff000);
        t->ack_seq = htonl(777);
        t->doff = 8;
        t->ack = 1;
        t->window = htons(501);
        const u8 ts[12] = { 1, 1, 8, 10, 0, 0, 0, 5, 0, 0, 0, 9 };
        memcpy(held + 20, ts, sizeof(ts));
        // next starts as a copy, so apart from seq the two headers agree until a row changes
        // something.
        memcpy(next, held, sizeof(next));
        // The held one carries 2 * 1448 bytes: the next starts after them,
        // across the wrap of the sequence space.
        n()->seq = htonl(0xfffff000 + 2896);
    }
};

TEST(tcp_offload, only_the_next_segment_of_the_same_header_merges)
{
    struct mcase {
        const char *what;
        void (*change)(flow &);
        unsigned int len;
        bool flush;
    };
    const mcase cases[] = {
        { "the next full segment", [](flow &) {}, 1448, false },
        { "a short last one", [](flow &) {}, 100, false },
        { "PSH and FIN are carried", [](flow &f) { f.n()->psh = 1; f.n()->fin = 1; }, 1448, false },
        { "CWR", [](flow &f) { f.n()->cwr = 1; }, 1448, true },
        { "another window", [](flow &f) { f.n()->window = htons(502); }, 1448, true },
        { "another ACK", [](flow &f) { f.n()->ack_seq = htonl(778); }, 1448, true },
        { "URG", [](flow &f) { f.n()->urg = 1; }, 1448, true },
        { "RST", [](flow &f) { f.n()->rst = 1; }, 1448, true },
        { "another timestamp", [](flow &f) { f.next[31] = 10; }, 1448, true },
        { "no options", [](flow &f) { f.n()->doff = 5; }, 1448, true },
        { "a gap", [](flow &f) { f.n()->seq = htonl(0xfffff000 + 2897); }, 1448, true },
        { "a repeat", [](flow &f) { f.n()->seq = htonl(0xfffff000 + 1448); }, 1448, true },
        { "longer than the MSS", [](flow &) {}, 1449, true },
        { "no payload", [](flow &) {}, 0, true },
    };
    for (const mcase &c : cases) {
        // A new pair for each row keeps one row's change out of the next.
        flow f;
        c.change(f);
        EXPECT_EQ(tcp_gro_flow_flush(f.n(), f.h(), c.len, 2896, 1448) != 0, c.flush) << c.what;
    }
}

} // namespace
