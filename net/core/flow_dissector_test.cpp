// The flow dissector over packets that end right before an inaccessible
// page: the keys of each encapsulation, the symmetric hash, the payload
// offset, and every truncation of every packet read without a fault.
#include <gtest/gtest.h>
#include <tovra/flow_keys.h>
#include <tovra/jhash.h>
#include <tovra/byteorder.h>
#include <string.h>
#include <sys/mman.h>
#include <vector>

namespace {

using bytes = std::vector<u8>;

// One page whose last byte is followed by a PROT_NONE page.
u8 *guarded_page()
{
    // Mapped once and shared by every test_skb, so building a packet overwrites the one before it
    // and only one can be in use at a time. The split assumes pages of 4096 bytes.
    static u8 *page = [] {
        void *p = mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            abort();
        mprotect(static_cast<u8 *>(p) + 4096, 4096, PROT_NONE);
        return static_cast<u8 *>(p);
    }();
    return page;
}

// A linear packet whose data is b, with the network header at data and the
// last byte right before the guard page.
struct test_skb {
    struct sk_buff skb;
    // b may hold at most 4096 bytes. An empty packet puts data at the start of the inaccessible
    // page, so reading even one byte faults.
    test_skb(const bytes &b, u16 proto)
    {
        u8 *page = guarded_page();
        u8 *data = page + 4096 - b.size();
        // Clears what an earlier packet left in front of this one, so a result cannot depend on
        // the order of the cases.
        memset(page, 0, 4096 - b.size());
        if (!b.empty())
            memcpy(data, b.data(), b.size());
        // Zeroing also clears rxhash and l4_rxhash, which lets the tests see whether a hash was
        // stored.
        skb = {};
        skb.head = page;
        skb.data = data;
        skb.tail = skb.end = page + 4096;
        skb.len = (unsigned int)b.size();
        skb.protocol = cpu_to_be16(proto);
        skb_reset_network_header(&skb);
    }
};

// Appends in network order: 0x0800 becomes the bytes 08 and 00.
void put16(bytes &b, u16 v)
{
    b.push_back((u8)(v >> 8));
    b.push_back((u8)v);
}
void put32(bytes &b, u32 v)
{
    put16(b, (u16)(v >> 16));
    put16(b, (u16)v);
}
bytes cat(std::initializer_list<bytes> parts)
{
    bytes r;
    for (const bytes &p : parts)
        r.insert(r.end(), p.begin(), p.end());
    return r;
}

bytes prefix(const bytes &b, size_t n)
{
    return bytes(b.begin(), b.begin() + (long)n);
}

// ihl sets the length field and, above 5, adds option bytes: 7 gives a 28-byte header, while 4
// still gives 20 bytes but a field the dissector rejects. frag is the whole 16-bit word, flags
// included, so 0x2000 means more fragments.
bytes ipv4(u8 proto, u32 src, u32 dst, u16 frag = 0, u8 ihl = 5)
{
    bytes b = { (u8)(0x40 | ihl), 0 };
    put16(b, 0);            // total length: the dissector does not read it
    put16(b, 0);
    put16(b, frag);
    b.push_back(64);
    b.push_back(proto);
    put16(b, 0);
    put32(b, src);
    put32(b, dst);
    b.resize(b.size() + (ihl > 5 ? (ihl - 5) * 4 : 0), 1);
    return b;
}
// The dissector xors the four words of each address, so src_low 5 is expected as 0x20010db8 ^ 1 ^
// 2 ^ 5, which is 0x20010dbe.
bytes ipv6(u8 next, u32 src_low, u32 dst_low)
{
    bytes b = { 0x60, 0, 0, 0 };
    put16(b, 0);
    b.push_back(next);
    b.push_back(64);
    put32(b, 0x20010db8);
    put32(b, 1);
    put32(b, 2);
    put32(b, src_low);
    put32(b, 0x20010db8);
    put32(b, 1);
    put32(b, 2);
    put32(b, dst_low);
    return b;
}
bytes ports(u16 sport, u16 dport)
{
    bytes b;
    put16(b, sport);
    put16(b, dport);
    return b;
}
// Always 20 bytes long, whatever doff says. A case with doff 8 has to append the other 12 bytes
// itself.
bytes tcp(u16 sport, u16 dport, u8 doff = 5)
{
    bytes b = ports(sport, dport);
    put32(b, 1);
    put32(b, 0);
    b.push_back((u8)(doff << 4));
    b.push_back(0x10);
    put16(b, 1024);
    put32(b, 0);
    return b;
}
bytes tag(u16 tci, u16 inner)
{
    bytes b;
    put16(b, tci);
    put16(b, inner);
    return b;
}
// The checksum, key and sequence flags add four bytes each: 0xb000 sets all three and makes the
// header 4 + 12 = 16 bytes long. The routing bit adds nothing, since the dissector stops at that
// header.
bytes gre(u16 flags, u16 proto)
{
    bytes b;
    put16(b, flags);
    put16(b, proto);
    if (flags & 0x8000)
        put32(b, 0);
    if (flags & 0x2000)
        put32(b, 0x1234);
    if (flags & 0x1000)
        put32(b, 7);
    return b;
}
bytes ether(u16 type)
{
    bytes b(12, 0x02);
    put16(b, type);
    return b;
}
// Of these 8 bytes the dissector reads only the last two, the PPP protocol, so the length field
// can stay 0.
bytes pppoe(u16 ppp)
{
    bytes b = { 0x11, 0x00 };
    put16(b, 1);
    put16(b, 0);
    put16(b, ppp);
    return b;
}

// Where IPv4 is tunnelled in IPv4, the outer header carries A and B and the inner one C and D, so
// the expected addresses show at which header the walk ended.
constexpr u32 A = 0x0a000001, B = 0x0a000002, C = 0xc0a80001, D = 0xc0a80002;

// Cases that must fail give only the first four fields, and the rest are then zero. thoff is the
// transport header's offset and poff the payload's, both counted from the start of pkt.
struct dissect_case {
    const char *name;
    u16 proto;
    bytes pkt;
    bool ok;
    u32 src, dst;           // host order
    u16 sport, dport;
    u8 ip_proto;
    u16 thoff;
    u32 poff;
};

std::vector<dissect_case> cases()
{
    // The offsets are sums of the headers passed. For GRE with Ethernet and VLAN, 20 + 8 + 14 + 4
    // + 20 puts TCP at 66, and its 20 bytes put the payload at 86. With IPv4 options, 28 plus a
    // doff of 8 words gives 60. For AH the port word is read 4 bytes into the header, so the
    // expected ports are 0xabcd and 0x1234, the second pair. Fragments expect protocol 0 and no
    // ports, even with a TCP header following.
    return {
        { "ipv4 tcp", 0x0800, cat({ ipv4(6, A, B), tcp(1000, 80) }), true, A, B, 1000, 80, 6, 20, 40 },
        { "ipv4 options, tcp doff 8", 0x0800, cat({ ipv4(6, A, B, 0, 7), tcp(1, 2, 8), bytes(12) }),
          true, A, B, 1, 2, 6, 28, 60 },
        { "tcp doff 3 counts 20", 0x0800, cat({ ipv4(6, A, B), tcp(1, 2, 3) }), true, A, B, 1, 2, 6,
          20, 40 },
        { "ipv4 udp", 0x0800, cat({ ipv4(17, A, B), ports(53, 5353), bytes(4) }), true, A, B, 53,
          5353, 17, 20, 28 },
        { "ipv4 sctp", 0x0800, cat({ ipv4(132, A, B), ports(9, 10), bytes(8) }), true, A, B, 9, 10,
          132, 20, 32 },
        { "ipv4 ah: ports are the spi", 0x0800, cat({ ipv4(51, A, B), ports(0x3300, 4), ports(0xabcd, 0x1234) }),
          true, A, B, 0xabcd, 0x1234, 51, 20, 20 },
        { "ipv4 icmp: no ports", 0x0800, cat({ ipv4(1, A, B), bytes(8) }), true, A, B, 0, 0, 1, 20, 28 },
        { "ipv4 more fragments", 0x0800, cat({ ipv4(6, A, B, 0x2000), tcp(1, 2) }), true, A, B, 0, 0,
          0, 20, 20 },
        { "ipv4 fragment offset", 0x0800, cat({ ipv4(6, A, B, 0x0010), tcp(1, 2) }), true, A, B, 0, 0,
          0, 20, 20 },
        { "ipv4 header length 4", 0x0800, cat({ ipv4(6, A, B, 0, 4), tcp(1, 2) }), false },
        { "ipv4 cut at 19 bytes", 0x0800, prefix(ipv4(6, A, B), 19), false },
        { "tcp ports cut off", 0x0800, cat({ ipv4(6, A, B), bytes{ 0x12, 0x34, 0x56 } }), true, A, B,
          0, 0, 6, 20, 20 },
        { "ipv6 udp", 0x86DD, cat({ ipv6(17, 5, 6), ports(7, 8), bytes(4) }), true,
          0x20010db8 ^ 1 ^ 2 ^ 5, 0x20010db8 ^ 1 ^ 2 ^ 6, 7, 8, 17, 40, 48 },
        { "ipv6 icmpv6", 0x86DD, cat({ ipv6(58, 5, 6), bytes(8) }), true, 0x20010db8 ^ 1 ^ 2 ^ 5,
          0x20010db8 ^ 1 ^ 2 ^ 6, 0, 0, 58, 40, 48 },
        { "802.1q ipv4", 0x8100, cat({ tag(0x2005, 0x0800), ipv4(6, A, B), tcp(3, 4) }), true, A, B,
          3, 4, 6, 24, 44 },
        { "802.1ad 802.1q ipv4", 0x88A8, cat({ tag(7, 0x8100), tag(8, 0x0800), ipv4(17, C, D), ports(5, 6) }),
          true, C, D, 5, 6, 17, 28, 36 },
        { "802.1q unknown", 0x8100, cat({ tag(1, 0x0806), bytes(28) }), false },
        { "pppoe ipv4", 0x8864, cat({ pppoe(0x0021), ipv4(6, A, B), tcp(11, 12) }), true, A, B, 11,
          12, 6, 28, 48 },
        { "pppoe ipv6", 0x8864, cat({ pppoe(0x0057), ipv6(6, 1, 2), tcp(11, 12) }), true,
          0x20010db8 ^ 1 ^ 2 ^ 1, 0x20010db8 ^ 1 ^ 2 ^ 2, 11, 12, 6, 48, 68 },
        { "pppoe lcp", 0x8864, cat({ pppoe(0xc021), bytes(20) }), false },
        { "gre routing bit stops at gre", 0x0800, cat({ ipv4(47, A, B), gre(0x4000, 0x0800), ipv4(6, C, D), tcp(1, 2) }),
          true, A, B, 0, 0, 47, 20, 20 },
        { "gre version 1 stops at gre", 0x0800, cat({ ipv4(47, A, B), gre(0x0001, 0x880b), bytes(8) }),
          true, A, B, 0, 0, 47, 20, 20 },
        { "gre csum key seq ipv4", 0x0800, cat({ ipv4(47, A, B), gre(0xb000, 0x0800), ipv4(17, C, D), ports(1, 2) }),
          true, C, D, 1, 2, 17, 56, 64 },
        { "gre ethernet vlan ipv4", 0x0800,
          cat({ ipv4(47, A, B), gre(0x2000, 0x6558), ether(0x8100), tag(3, 0x0800), ipv4(6, C, D), tcp(443, 50000) }),
          true, C, D, 443, 50000, 6, 66, 86 },
        { "gre ethernet cut off", 0x0800, cat({ ipv4(47, A, B), gre(0, 0x6558), bytes(13) }), false },
        { "ip in ip", 0x0800, cat({ ipv4(4, A, B), ipv4(17, C, D), ports(1, 2) }), true, C, D, 1, 2,
          17, 40, 48 },
        { "ipv6 in ip", 0x0800, cat({ ipv4(41, A, B), ipv6(6, 9, 10), tcp(1, 2) }), true,
          0x20010db8 ^ 1 ^ 2 ^ 9, 0x20010db8 ^ 1 ^ 2 ^ 10, 1, 2, 6, 60, 80 },
        { "arp", 0x0806, bytes(28), false },
        { "empty", 0x0800, bytes(), false },
    };
}

TEST(flow_dissector, keys_of_each_encapsulation)
{
    for (const dissect_case &c : cases()) {
        test_skb t(c.pkt, c.proto);
        struct flow_keys k;
        bool ok = skb_flow_dissect(&t.skb, &k);
        ASSERT_EQ(ok, c.ok) << c.name;
        if (!ok) {
            // A failed walk must give offset 0 and leave rxhash as the constructor set it.
            EXPECT_EQ(__skb_get_poff(&t.skb), 0u) << c.name;
            __skb_get_hash(&t.skb);
            EXPECT_EQ(t.skb.rxhash, 0u) << c.name;
            continue;
        }
        EXPECT_EQ(be32_to_cpu(k.src), c.src) << c.name;
        EXPECT_EQ(be32_to_cpu(k.dst), c.dst) << c.name;
        EXPECT_EQ(be16_to_cpu(k.port16[0]), c.sport) << c.name;
        EXPECT_EQ(be16_to_cpu(k.port16[1]), c.dport) << c.name;
        EXPECT_EQ(k.ip_proto, c.ip_proto) << c.name;
        EXPECT_EQ(k.thoff, c.thoff) << c.name;
        EXPECT_EQ(__skb_get_poff(&t.skb), c.poff) << c.name;
        __skb_get_hash(&t.skb);
        EXPECT_NE(t.skb.rxhash, 0u) << c.name;
        // l4_rxhash tells that the port word was not zero. The AH case sets it as well, through
        // its index.
        EXPECT_EQ(t.skb.l4_rxhash, (c.sport | c.dport) != 0) << c.name;
    }
}

// Every prefix of every packet: the walk stops at the cut (the guard page
// faults a read past it) and a cut packet never yields more than the whole.
TEST(flow_dissector, truncated_packets_never_read_past_the_end)
{
    for (const dissect_case &c : cases()) {
        for (size_t n = 0; n < c.pkt.size(); n++) {
            test_skb t(prefix(c.pkt, n), c.proto);
            struct flow_keys k;
            if (skb_flow_dissect(&t.skb, &k)) {
                // The bound is the size of the whole packet, not n: an IPv4 header with options
                // cut at 20 bytes still dissects and reports offset 28.
                EXPECT_LE(k.thoff, c.pkt.size()) << c.name << " cut at " << n;
            }
            // A case that fails whole must fail at every cut too, hence the 0. For the others a
            // cut may stop the walk early or hide the TCP length, which only lowers the offset.
            EXPECT_LE(__skb_get_poff(&t.skb), c.ok ? c.poff : 0u) << c.name << " cut at " << n;
            // The result is not looked at; the call is here for the reads it makes.
            __skb_get_hash(&t.skb);
        }
    }
}

// The seed is drawn once per process, so hashes from separate calls can be compared.
u32 hash_of(const bytes &b, u16 proto = 0x0800)
{
    test_skb t(b, proto);
    __skb_get_hash(&t.skb);
    return t.skb.rxhash;
}

TEST(flow_dissector, hash_is_symmetric_and_per_flow)
{
    u32 fwd = hash_of(cat({ ipv4(6, A, B), tcp(40000, 80) }));
    // Addresses and ports are swapped together. The hash puts the smaller address in src and moves
    // the ports along with it, so both directions feed the same three words to jhash.
    EXPECT_EQ(hash_of(cat({ ipv4(6, B, A), tcp(80, 40000) })), fwd);
    EXPECT_NE(hash_of(cat({ ipv4(6, A, B), tcp(40001, 80) })), fwd);
    // Equal addresses: the ports decide the order.
    u32 self = hash_of(cat({ ipv4(17, A, A), ports(5, 9) }));
    EXPECT_EQ(hash_of(cat({ ipv4(17, A, A), ports(9, 5) })), self);
    // The fragments of one datagram hash alike, whatever bytes follow.
    u32 first = hash_of(cat({ ipv4(6, A, B, 0x2000), tcp(1, 2) }));
    // 0x00b9 is offset 185 in units of 8 bytes, that is byte 1480, with the more-fragments bit
    // clear: a last fragment. Its 0x77 bytes must not be taken for ports.
    EXPECT_EQ(hash_of(cat({ ipv4(6, A, B, 0x00b9), bytes(20, 0x77) })), first);
    EXPECT_EQ(hash_of(cat({ ipv4(6, B, A, 0x00b9), bytes(20, 0x77) })), first);
    // Inside a VLAN tag the flow is the same flow.
    EXPECT_EQ(hash_of(cat({ tag(5, 0x0800), ipv4(6, B, A), tcp(80, 40000) }), 0x8100), fwd);
}

// Runs the final mix of lookup3 backwards.
void jhash_final_inverse(u32 &a, u32 &b, u32 &c)
{
    // Each line undoes one forward step, last step first: the forward code xors and then subtracts
    // a rotation, so this adds the rotation back and then xors. The other word is unchanged within
    // a step, which makes it reversible.
    c += rol32(b, 24); c ^= b;
    b += rol32(a, 14); b ^= a;
    a += rol32(c, 4);  a ^= c;
    c += rol32(b, 16); c ^= b;
    b += rol32(a, 25); b ^= a;
    a += rol32(c, 11); a ^= c;
    c += rol32(b, 14); c ^= b;
}

TEST(flow_dissector, hash_of_zero_is_stored_as_one)
{
    // Without this first call, the one-time draw would happen later and overwrite the seed chosen
    // below.
    hash_of(cat({ ipv4(6, A, B), tcp(1, 2) }));     // the seed is drawn now
    u32 saved = hashrnd;
    // Addresses and a seed whose hash is 0, found by running the mix back
    // from an output of (a, b, 0).
    u32 dst, src, c;
    // The third output word is the hash, so it is fixed at 0 while out varies the first until the
    // addresses come out in a usable order.
    for (u32 out = 1;; out++) {
        u32 a = out, b = 0x9abcdef0;
        c = 0;
        jhash_final_inverse(a, b, c);
        dst = a - JHASH_INITVAL;
        src = b - JHASH_INITVAL;
        // With dst below src the hash would swap them and mix other words than the ones solved
        // for. If they are equal, ports 1 and 2 are already in order.
        if (dst >= src)     // the order the hash keeps
            break;
    }
    // The third input is the port word plus the seed, so the seed is what remains after taking
    // away ports 1 and 2 as they lie in the packet.
    hashrnd = c - cpu_to_be32(0x00010002);
    ASSERT_EQ(jhash_3words(dst, src, cpu_to_be32(0x00010002), hashrnd), 0u);
    // The mix gives 0 here, and the stored value must be 1, because 0 means that no hash was set.
    EXPECT_EQ(hash_of(cat({ ipv4(17, be32_to_cpu(src), be32_to_cpu(dst)), ports(1, 2) })), 1u);
    // Puts the drawn seed back for tests that run later in the same process.
    hashrnd = saved;
}

} // namespace
