// The IPv4 option parser and rewriters over hostile option blocks. Every
// header ends right before an inaccessible page, so a read or write past
// the header faults the test; received errors must name the offending
// byte in the ICMP parameter problem they send.
#include <gtest/gtest.h>
// The C library that the test framework pulls in has its own blkcnt_t;
// the kernel's (in the socket headers' file-system part) is renamed here.
#define blkcnt_t tovra_blkcnt_t
#include <tovra/ip.h>
#include <tovra/route.h>
#include <tovra/ip_fib.h>
#include <uapi/tovra/icmp.h>
#include <tovra/netdevice.h>
#include <tovra/byteorder.h>
#include <tovra/capability.h>
#include <tovra/slab.h>
#undef blkcnt_t
#include "host_doubles.h"
#include "time_doubles.h"
#include <string.h>
#include <sys/mman.h>
#include <vector>

using bytes = std::vector<u8>;

namespace {

// Puts the first octet in the lowest byte. On a little-endian machine that lays a, b, c, d out in
// memory in network order.
constexpr __be32 addr(u8 a, u8 b, u8 c, u8 d)
{
    return (__be32)(a | b << 8 | c << 16 | (u32)d << 24);
}

const __be32 SPEC_DST = addr(10, 0, 0, 1);     // this host, as the sender sees it
const __be32 OUT_SRC = addr(10, 0, 1, 1);      // this host on the outgoing route
const __be32 FOREIGN = addr(192, 0, 2, 7);     // another host's unicast address

struct icmp_call {
    int type, code;
    __be32 info;
};
// Filled by the icmp_send double below, so a test can check both what was sent and that nothing
// was.
std::vector<icmp_call> icmp_calls;
bool may_net_raw = false;
// What the input route double attaches for each next hop asked.
std::vector<std::pair<__be32, u16>> route_table;
// Storage for the routes that the input route double attaches. The index wraps at 8, so a ninth
// lookup reuses the first entry.
struct rtable routes[8];
int routes_used;
struct net test_net;

} // namespace

extern "C" void icmp_send(struct sk_buff *, int type, int code, __be32 info)
{
    icmp_calls.push_back({ type, code, info });
}
extern "C" __be32 fib_compute_spec_dst(struct sk_buff *)
{
    return SPEC_DST;
}
// FOREIGN is the one address reported as another host's; all others, an all-zero slot included,
// count as this host's.
extern "C" unsigned int inet_addr_type(struct net *, __be32 a)
{
    return a == FOREIGN ? RTN_UNICAST : RTN_LOCAL;
}
// Grants nothing but CAP_NET_RAW, and that only while the test has may_net_raw set.
extern "C" bool ns_capable(struct user_namespace *, int cap)
{
    return cap == CAP_NET_RAW && may_net_raw;
}
// Writes a fixed address that differs from SPEC_DST, so a test can tell a slot filled on output
// from one filled on receive.
extern "C" void ip_rt_get_source(u8 *a, struct sk_buff *, struct rtable *)
{
    memcpy(a, &OUT_SRC, 4);
}
// A next hop not listed in route_table is unreachable, and the packet is then left without a new
// route.
extern "C" int ip_route_input_noref(struct sk_buff *skb, __be32 daddr, __be32, u8,
                                    struct net_device *)
{
    for (auto &e : route_table)
        if (e.first == daddr) {
            struct rtable *rt = &routes[routes_used++ % 8];
            *rt = {};
            rt->rt_type = e.second;
            skb_dst_set_noref_raw(skb, &rt->dst);
            return 0;
        }
    return -ENETUNREACH;
}
// The routes are static or belong to a packet object, so there is nothing to free.
extern "C" void dst_release(struct dst_entry *) {}
extern "C" void ip_send_check(struct iphdr *iph)
{
    // The checksum field is part of the summed bytes and must be zero while the sum is made.
    iph->check = 0;
    iph->check = ip_fast_csum(iph, iph->ihl);
}

namespace {

// A received packet: a 20-byte header followed by opts (padded by the
// caller to a multiple of 4), ending at a guard page.
struct packet {
    struct sk_buff skb = {};
    struct net_device dev = {};
    struct rtable rt = {};
    u8 *hdr;

    explicit packet(const bytes &opts, u16 rt_type = RTN_LOCAL, bool with_route = true)
    {
        size_t len = 20 + opts.size();
        // Two pages are mapped and the second is then closed to all access. The arithmetic relies
        // on 4096-byte pages.
        void *p = mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            abort();
        page_ = (u8 *)p;
        mprotect(page_ + 4096, 4096, PROT_NONE);
        // The header is placed so that its last byte is the last one of the open page: with 8
        // option bytes it starts at 4096 - 28 = 4068.
        hdr = page_ + 4096 - len;
        memset(hdr, 0, 20);
        // Version 4 sits in the high half, the length in four-byte words in the low half: 28 bytes
        // give 0x47, the full 60 give 0x4F.
        hdr[0] = (u8)(0x40 | (len / 4));
        memcpy(hdr + 12, &SADDR, 4);
        memcpy(hdr + 16, &DADDR, 4);
        memcpy(hdr + 20, opts.data(), opts.size());
        skb.head = page_;
        skb.data = hdr;
        skb.tail = skb.end = page_ + 4096;
        skb.len = (unsigned int)len;
        // The network header is stored as an offset from skb.head, so head has to be the start of
        // the page and not the header itself.
        skb.network_header = (u16)(hdr - page_);
        skb.dev = &dev;
        skb.pkt_type = PACKET_HOST;
        rt.rt_type = rt_type;
        rt.dst.dev = &dev;
        if (with_route)
            skb_dst_set_noref_raw(&skb, &rt.dst);
        // The parser takes the number of option bytes from here, not from the header's length
        // field.
        IPCB(&skb)->opt.optlen = (unsigned char)opts.size();
    }
    ~packet() { munmap(page_, 8192); }
    // The skb points at this object's own dev and rt, and the destructor unmaps the page, so a
    // copy would leave stale pointers and unmap twice.
    packet(const packet &) = delete;
    packet &operator=(const packet &) = delete;

    struct ip_options *opt() { return &IPCB(&skb)->opt; }
    int compile() { return ip_options_compile(&test_net, opt(), &skb); }
    // Reads as many bytes as the summary counts, so after ip_options_build it shows the length of
    // the block built in.
    bytes options() const { return bytes(hdr + 20, hdr + 20 + IPCB(&skb)->opt.optlen); }

    static constexpr __be32 SADDR = addr(198, 51, 100, 1);
    static constexpr __be32 DADDR = addr(10, 0, 0, 1);

private:
    u8 *page_;
};

bytes ab(__be32 a)
{
    bytes b(4);
    memcpy(b.data(), &a, 4);
    return b;
}

bytes cat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

class IpOptions : public ::testing::Test {
protected:
    // The doubles keep their state in globals, which would otherwise carry over from one test to
    // the next.
    void SetUp() override
    {
        icmp_calls.clear();
        route_table.clear();
        may_net_raw = false;
    }
};

struct bad_case {
    const char *what;
    bytes opts;
    int pointer;        // expected parameter-problem pointer (from the header start)
};

TEST_F(IpOptions, received_blocks_out_of_bounds_are_refused_at_the_offending_byte)
{
    // Pointers count from the header's start, so the first option byte is 20. For the no-op
    // followed by 131 the option starts at 21 with 7 bytes left, and its length of 8 is refused at
    // 21. In the last-byte case 31 no-ops put the option at 51; the check returns 9, which gives
    // 60.
    const bad_case cases[] = {
        { "length 0", { 7, 0, 4, 0 }, 20 },
        { "length 1", { 68, 1, 5, 0 }, 20 },
        { "type byte alone at the end", { 1, 1, 1, 7 }, 23 },
        { "length past the header", { 7, 9, 4, 0, 0, 0, 0, 0 }, 20 },
        { "length past the header after a no-op", { 1, 131, 8, 4, 0, 0, 0, 0 }, 21 },
        { "record route length 2", { 7, 2, 0, 0 }, 21 },
        { "record route pointer 3", { 7, 7, 3, 0, 0, 0, 0, 0 }, 22 },
        { "record route slot cut by the length", { 7, 7, 5, 0, 0, 0, 0, 0 }, 22 },
        { "second record route", { 7, 3, 4, 7, 3, 4, 0, 0 }, 23 },
        { "source route length 2", { 131, 2, 0, 0 }, 21 },
        { "source route pointer 0", { 131, 7, 0, 0, 0, 0, 0, 0 }, 22 },
        { "source route pointer 3", { 137, 7, 3, 0, 0, 0, 0, 0 }, 22 },
        { "two source routes", { 131, 3, 4, 137, 3, 4, 0, 0 }, 23 },
        { "timestamp length 3", { 68, 3, 5, 0 }, 21 },
        { "timestamp pointer 4", { 68, 8, 4, 0, 0, 0, 0, 0 }, 22 },
        { "timestamp slot cut by the length", { 68, 7, 5, 0, 0, 0, 0, 0 }, 22 },
        { "timestamp with address, 8-byte slot cut", { 68, 8, 5, 1, 0, 0, 0, 0 }, 22 },
        { "prespecified timestamp, 8-byte slot cut", { 68, 8, 5, 3, 0, 0, 0, 0 }, 22 },
        { "timestamp overflow 15 and no room", { 68, 4, 5, 0xF0 }, 23 },
        { "second timestamp", { 68, 4, 5, 0, 68, 4, 5, 0 }, 24 },
        { "router alert length 2", { 148, 2, 0, 0 }, 21 },
        { "security length 6", { 134, 6, 0, 0, 0, 1, 0, 0 }, 21 },
        { "security domain 0", { 134, 8, 0, 0, 0, 0, 1, 2 }, 22 },
        { "security tag length 0", { 134, 8, 0, 0, 0, 1, 1, 0 }, 27 },
        { "security tag longer than the option", { 134, 8, 0, 0, 0, 1, 1, 3 }, 27 },
        // The tag's length byte would lie past the header.
        { "security tag type as the header's last byte",
          cat({ bytes(31, 1), { 134, 9, 0, 0, 0, 1, 1, 2, 7 } }), 60 },
        { "two security options", { 134, 8, 0, 0, 0, 1, 1, 2, 134, 8, 0, 0, 0, 1, 1, 2 }, 28 },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        icmp_calls.clear();
        // Each case gets a fresh page, because the parser also writes into the options it reads.
        packet p(c.opts);
        EXPECT_EQ(p.compile(), -EINVAL);
        // An assertion and not an expectation, since the lines below read the first element.
        ASSERT_EQ(icmp_calls.size(), 1u);
        EXPECT_EQ(icmp_calls[0].type, ICMP_PARAMETERPROB);
        EXPECT_EQ(icmp_calls[0].code, 0);
        // The pointer is the top byte of the ICMP word; comparing the whole word also proves the
        // lower three bytes zero.
        EXPECT_EQ(ntohl(icmp_calls[0].info), (u32)c.pointer << 24);
    }
}

TEST_F(IpOptions, received_blocks_that_are_accepted)
{
    // An offset of 0 in the last four fields means that the option must not be recorded. The full
    // record route and the one with pointer 255 are both recorded at 20 although nothing is
    // written to them.
    struct ok_case {
        const char *what;
        bytes opts;
        bytes after;            // the header's options after parsing
        unsigned char rr, ts, srr, router_alert;
    } cases[] = {
        { "end of list clears what follows", { 1, 1, 0, 7 }, { 1, 1, 0, 0 }, 0, 0, 0, 0 },
        { "full record route: nothing written", { 7, 3, 4, 1 }, { 7, 3, 4, 1 }, 20, 0, 0, 0 },
        { "record route pointer past the end", { 7, 7, 255, 0, 0, 0, 0, 0 },
          { 7, 7, 255, 0, 0, 0, 0, 0 }, 20, 0, 0, 0 },
        { "record route slot filled", { 7, 7, 4, 0, 0, 0, 0, 0 },
          cat({ { 7, 7, 8 }, ab(SPEC_DST), { 0 } }), 20, 0, 0, 0 },
        { "full timestamp counts an overflow", { 68, 4, 5, 0x30 }, { 68, 4, 5, 0x40 }, 0, 20, 0, 0 },
        { "prespecified timestamp for another host left alone",
          cat({ { 68, 12, 5, 3 }, ab(FOREIGN), { 0, 0, 0, 0 } }),
          cat({ { 68, 12, 5, 3 }, ab(FOREIGN), { 0, 0, 0, 0 } }), 0, 20, 0, 0 },
        { "router alert with a value is not recorded", { 148, 4, 0, 1 }, { 148, 4, 0, 1 }, 0, 0, 0, 0 },
        { "router alert", { 148, 4, 0, 0 }, { 148, 4, 0, 0 }, 0, 0, 0, 20 },
        { "unknown option", { 130, 4, 1, 2 }, { 130, 4, 1, 2 }, 0, 0, 0, 0 },
        { "source route", cat({ { 1, 131, 7, 4 }, ab(FOREIGN) }),
          cat({ { 1, 131, 7, 4 }, ab(FOREIGN) }), 0, 0, 21, 0 },
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        icmp_calls.clear();
        packet p(c.opts);
        EXPECT_EQ(p.compile(), 0);
        EXPECT_TRUE(icmp_calls.empty());
        // The bytes are compared in full, so a write to the wrong slot fails just like a missing
        // one.
        EXPECT_EQ(p.options(), c.after);
        EXPECT_EQ(p.opt()->rr, c.rr);
        EXPECT_EQ(p.opt()->ts, c.ts);
        EXPECT_EQ(p.opt()->srr, c.srr);
        EXPECT_EQ(p.opt()->router_alert, c.router_alert);
    }
}

TEST_F(IpOptions, timestamps_are_written_only_into_slots_that_fit)
{
    // Three whole days must drop out of the result. The remaining 3723 seconds and 456 ms give
    // 3723 * 1000 + 456 = 3723456.
    host_tk_now = { 86400 * 3 + 3723, 456 * 1000000 };  // 01:02:03.456 UT
    __be32 stamp = htonl(3723456);
    packet p(cat({ { 68, 20, 5, 1 }, bytes(16, 0) }));
    ASSERT_EQ(p.compile(), 0);
    // From pointer 5 the address fills indexes 4 to 7 and the time 8 to 11. The pointer moves to
    // 13, and the second slot stays zero.
    EXPECT_EQ(p.options(), cat({ { 68, 20, 13, 1 }, ab(SPEC_DST), ab(stamp), bytes(8, 0) }));
    EXPECT_TRUE(p.opt()->ts_needaddr && p.opt()->ts_needtime);

    // The time-only layout takes four bytes: pointer 5 becomes 9, one past the 8-byte option,
    // which is now full.
    packet q({ 68, 8, 5, 0, 0, 0, 0, 0 });
    ASSERT_EQ(q.compile(), 0);
    EXPECT_EQ(q.options(), cat({ { 68, 8, 9, 0 }, ab(stamp) }));
}

// An options area that fills the whole 40 bytes, ending at the guard page,
// parsed byte by byte as every option type with every length and pointer:
// each either parses or is refused, and nothing outside it is touched.
TEST_F(IpOptions, every_type_length_and_pointer_at_the_end_of_a_full_header)
{
    const u8 types[] = { 0, 1, 7, 68, 131, 137, 148, 134, 130 };
    for (u8 type : types)
        for (int len = 0; len < 48; len++)
            for (int ptr = 0; ptr < 48; ptr += 3) {
                // The option under test has just the last four bytes, behind 36 no-ops, so any
                // length above 4 reaches past the header.
                bytes opts(40, 1);
                opts[36] = type;
                opts[37] = (u8)len;
                opts[38] = (u8)ptr;
                // For a timestamp this is overflow count 0 with flag 15, which is none of the
                // known layouts.
                opts[39] = 0x0F;
                packet p(opts);
                int r = p.compile();
                // The page behind the header checks the bounds by faulting, so here it is enough
                // that the result is one of the two allowed.
                EXPECT_TRUE(r == 0 || r == -EINVAL) << (int)type << " " << len << " " << ptr;
                EXPECT_LE(icmp_calls.size(), 1u);
                icmp_calls.clear();
            }
}

TEST_F(IpOptions, user_blocks)
{
    // A local sender is held to stricter rules than a received packet: the source route must be
    // unused and made of whole slots, and unusual options need the capability.
    struct user_case {
        const char *what;
        bytes opts;
        bool net_raw;
        int result;
    } cases[] = {
        { "source route pointer not 4", cat({ { 131, 7, 8 }, ab(FOREIGN), { 0 } }), false, -EINVAL },
        { "source route without a slot", { 131, 3, 4, 0 }, false, -EINVAL },
        { "source route length not 3 + 4n", cat({ { 131, 8, 4 }, ab(FOREIGN), { 0, 0, 0, 0 } }),
          false, -EINVAL },
        { "security option without the capability", { 134, 8, 0, 0, 0, 1, 1, 2 }, false, -EINVAL },
        { "security option with it", { 134, 8, 0, 0, 0, 1, 1, 2 }, true, 0 },
        { "unknown option without the capability", { 130, 4, 0, 0 }, false, -EINVAL },
        { "unknown option with it", { 130, 4, 0, 0 }, true, 0 },
        { "timestamp flag 2 without the capability", { 68, 8, 5, 2, 0, 0, 0, 0 }, false, -EINVAL },
        { "timestamp flag 2 with it", { 68, 8, 5, 2, 0, 0, 0, 0 }, true, 0 },
        { "record route", { 7, 7, 4, 0, 0, 0, 0, 0 }, false, 0 },
        { "length past the block", { 7, 40, 4, 0 }, false, -EINVAL },
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        may_net_raw = c.net_raw;
        struct ip_options_rcu *opt = nullptr;
        EXPECT_EQ(ip_options_get(&test_net, &opt, c.opts.data(), (int)c.opts.size()), c.result);
        // The caller's pointer must change on success only; on failure it is still null, which
        // makes the kfree below harmless.
        EXPECT_EQ(opt != nullptr, c.result == 0);
        kfree(opt);
    }
    // Nothing is sent about a user's bytes.
    EXPECT_TRUE(icmp_calls.empty());

    struct ip_options_rcu *opt = nullptr;
    // The buffer is longer than the 41 bytes claimed, so it is the length check that has to refuse
    // the call.
    u8 big[44] = { 1 };
    EXPECT_EQ(ip_options_get(&test_net, &opt, big, 41), -EINVAL);
    EXPECT_EQ(ip_options_get(&test_net, &opt, big, -1), -EINVAL);
    EXPECT_EQ(opt, nullptr);

    // Makes the copy from user memory fail, although the option itself is well formed. It is set
    // back to -1 below so that later copies work.
    host_user_fault_countdown = 2;
    u8 rr[] = { 7, 7, 4, 0, 0, 0, 0, 0 };
    EXPECT_EQ(ip_options_get_from_user(&test_net, &opt, user_ptr<unsigned char>((unsigned long)rr), 8),
              -EFAULT);
    host_user_fault_countdown = -1;
    EXPECT_EQ(opt, nullptr);
}

// A user source route loses its first hop to faddr, and the final
// destination fills the last slot when the header is built.
TEST_F(IpOptions, user_source_route_is_sent_to_its_first_hop)
{
    const __be32 hop = addr(192, 0, 2, 1), dest = addr(203, 0, 113, 5);
    // Seven bytes are given and one end marker pads them, hence the length of 8 expected below.
    bytes given = cat({ { 131, 7, 4 }, ab(hop) });
    struct ip_options_rcu *opt = nullptr;
    ASSERT_EQ(ip_options_get(&test_net, &opt, given.data(), (int)given.size()), 0);
    EXPECT_EQ(opt->opt.faddr, hop);
    EXPECT_EQ(opt->opt.srr, 20);
    EXPECT_EQ(opt->opt.optlen, 8);

    // The packet only provides room for the 8 option bytes that ip_options_build writes.
    packet p(bytes(8, 0));
    ip_options_build(&p.skb, &opt->opt, dest, &p.rt, 0);
    // With a single hop no slot is left over after the first, so the destination takes the place
    // the hop had.
    EXPECT_EQ(p.options(), cat({ { 131, 7, 4 }, ab(dest), { 0 } }));

    ip_options_undo(&opt->opt);
    // Only the seven bytes given are compared; the eighth is the padding.
    EXPECT_EQ(bytes(opt->opt.__data, opt->opt.__data + 7), given);
    kfree(opt);
}

TEST_F(IpOptions, reply_reverses_the_visited_route)
{
    const __be32 a = addr(192, 0, 2, 1), b = addr(192, 0, 2, 2), c = addr(192, 0, 2, 3);
    struct reply_case {
        const char *what;
        __be32 first;
        bytes reply;
        __be32 faddr;
    } cases[] = {
        { "two hops visited", a, cat({ { 131, 11, 4 }, ab(a), ab(SPEC_DST), { 0 } }), b },
        // The sender put itself first: the reply does not go through it.
        { "first hop is the sender", packet::SADDR, cat({ { 131, 7, 4 }, ab(SPEC_DST), { 0 } }), b },
    };
    for (auto &rc : cases) {
        SCOPED_TRACE(rc.what);
        // Pointer 12 names the third slot, so the first two hops are visited and c is still ahead.
        // The reply must leave c out, start with b and go on to the first hop.
        bytes opts = cat({ { 1, 131, 15, 12 }, ab(rc.first), ab(b), ab(c) });
        packet p(opts);
        ASSERT_EQ(p.compile(), 0);
        struct ip_options_data reply;
        // The fill pattern makes any byte that ip_options_echo counts but fails to write show up
        // in the comparison.
        memset(&reply, 0xAA, sizeof(reply));
        ASSERT_EQ(ip_options_echo(&reply.opt.opt, &p.skb), 0);
        EXPECT_EQ(reply.opt.opt.faddr, rc.faddr);
        EXPECT_EQ(reply.opt.opt.srr, 20);
        bytes got(reply.opt.opt.__data, reply.opt.opt.__data + reply.opt.opt.optlen);
        EXPECT_EQ(got, rc.reply);
        // The received packet is left as it was.
        EXPECT_EQ(p.options(), opts);
    }
}

TEST_F(IpOptions, reply_to_a_full_header_fits_its_buffer)
{
    // Record route, timestamp and a source route filling all 40 bytes.
    bytes opts = cat({ { 7, 7, 4 }, ab(0), { 68, 12, 5, 0 }, bytes(8, 0),
                       { 131, 19, 16 }, ab(addr(192, 0, 2, 1)), ab(addr(192, 0, 2, 2)),
                       ab(addr(192, 0, 2, 3)), ab(addr(192, 0, 2, 4)), { 0, 0 } });
    // 7 + 12 + 19 bytes of options and two end markers make 40. In the reply the source route
    // shrinks to 15 bytes, since one visited hop moves to faddr and the unvisited one is dropped:
    // 34 bytes, padded to 36.
    ASSERT_EQ(opts.size(), 40u);
    packet p(opts);
    ASSERT_EQ(p.compile(), 0);
    struct ip_options_data reply;
    memset(&reply, 0xAA, sizeof(reply));
    ASSERT_EQ(ip_options_echo(&reply.opt.opt, &p.skb), 0);
    EXPECT_LE(reply.opt.opt.optlen, 40);
    EXPECT_EQ(reply.opt.opt.optlen % 4, 0);
    // Nothing of the stack's old contents is carried in the padding.
    for (int i = 0; i < reply.opt.opt.optlen; i++)
        EXPECT_NE(reply.opt.opt.__data[i], 0xAA) << i;
    // The bytes beyond the reply's length must still hold the pattern, which shows that nothing
    // was written past it.
    for (int i = reply.opt.opt.optlen; i < 40; i++)
        EXPECT_EQ((u8)reply.data[i], 0xAA) << i;
}

TEST_F(IpOptions, later_fragments_keep_only_copied_options)
{
    const __be32 hop = addr(192, 0, 2, 1);
    bytes opts = cat({ { 7, 7, 4 }, ab(0), { 131, 7, 4 }, ab(hop), { 1, 1 } });
    packet p(opts);
    ASSERT_EQ(p.compile(), 0);
    ip_options_fragment(&p.skb);
    // The record route becomes seven no-ops in place, so the source route stays at its offset.
    // Type 131 has the copy flag, type 7 does not.
    EXPECT_EQ(p.options(), cat({ bytes(7, 1), { 131, 7, 4 }, ab(hop), { 1, 1 } }));
    EXPECT_EQ(p.opt()->rr, 0);
    EXPECT_FALSE(p.opt()->rr_needaddr);

    // A bad length stops the walk and changes nothing.
    bytes bad = { 7, 0, 4, 0, 68, 9, 5, 0 };
    // This block is not parsed first, as the parser would refuse it; the walk has to notice the
    // zero length on its own.
    packet q(bad);
    q.opt()->optlen = 8;
    ip_options_fragment(&q.skb);
    EXPECT_EQ(q.options(), bad);
}

TEST_F(IpOptions, received_source_routes)
{
    const __be32 hop = addr(192, 0, 2, 1);
    {
        SCOPED_TRACE("strict route through a host it does not name");
        // The packet's own route is RTN_UNICAST, so its destination is another host, although the
        // strict route names a different next hop.
        packet p(cat({ { 137, 7, 4 }, ab(hop), { 0 } }), RTN_UNICAST);
        ASSERT_EQ(p.compile(), 0);
        EXPECT_EQ(ip_options_rcv_srr(&p.skb), -EINVAL);
        ASSERT_EQ(icmp_calls.size(), 1u);
        EXPECT_EQ(ntohl(icmp_calls[0].info), 16u << 24);
    }
    {
        SCOPED_TRACE("loose route for another host is forwarded as it is");
        packet p(cat({ { 131, 7, 4 }, ab(hop), { 0 } }), RTN_UNICAST);
        ASSERT_EQ(p.compile(), 0);
        EXPECT_EQ(ip_options_rcv_srr(&p.skb), 0);
        EXPECT_FALSE(p.opt()->srr_is_hit);
    }
    {
        SCOPED_TRACE("a slot cut by the option's length");
        icmp_calls.clear();
        // The parser accepts this received route because its pointer is at least 4. The slot at 8
        // would end at 11, past the length of 9, and only the route walk finds that.
        packet p(cat({ { 131, 9, 8 }, ab(hop), { 1, 2, 0, 0, 0 } }));
        ASSERT_EQ(p.compile(), 0);
        EXPECT_EQ(ip_options_rcv_srr(&p.skb), -EINVAL);
        ASSERT_EQ(icmp_calls.size(), 1u);
        // The option starts at 20, so its pointer byte is at 22.
        EXPECT_EQ(ntohl(icmp_calls[0].info), 22u << 24);
    }
    {
        SCOPED_TRACE("next hop found");
        icmp_calls.clear();
        // One entry of unicast type: the walk stops at the first slot and records a hit.
        route_table = { { hop, RTN_UNICAST } };
        packet p(cat({ { 131, 7, 4 }, ab(hop), { 0 } }));
        ASSERT_EQ(p.compile(), 0);
        EXPECT_EQ(ip_options_rcv_srr(&p.skb), 0);
        EXPECT_TRUE(p.opt()->srr_is_hit);
        EXPECT_EQ(p.opt()->nexthop, hop);
        EXPECT_TRUE(icmp_calls.empty());

        // Forwarding puts the outgoing address where the hop was and sends
        // the packet to the hop.
        ip_forward_options(&p.skb);
        // The pointer moves from 4 to 8, past the end of the 7-byte option: the route is used up.
        EXPECT_EQ(p.options(), cat({ { 131, 7, 8 }, ab(OUT_SRC), { 0 } }));
        EXPECT_EQ(ip_hdr(&p.skb)->daddr, hop);
        // Summing a header together with its correct checksum gives 0, so this proves that the
        // checksum was renewed after the changes.
        EXPECT_EQ(ip_fast_csum(p.hdr, ip_hdr(&p.skb)->ihl), 0);
    }
    {
        SCOPED_TRACE("next hop unreachable: the old route stays");
        // With an empty table the lookup fails after the packet's route was already set aside.
        route_table.clear();
        packet p(cat({ { 131, 7, 4 }, ab(hop), { 0 } }));
        ASSERT_EQ(p.compile(), 0);
        EXPECT_EQ(ip_options_rcv_srr(&p.skb), -EINVAL);
        // The very same route object must be back, not merely one of the same type.
        EXPECT_EQ(skb_rtable(&p.skb), &p.rt);
    }
}

} // namespace
