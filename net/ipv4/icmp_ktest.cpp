// In-kernel tests of ICMP through the whole receive and output path: IPv4
// frames from a peer on a test device (192.0.2.1/24, the peer 192.0.2.2
// with a permanent neighbour entry), and what the device is given to send.
#include <tovra/ktest.h>
#include <tovra/icmp.h>
#include <tovra/snmp.h>
#include <tovra/netns_ipv4.h>
#include <tovra/net_namespace.h>
#include <tovra/jiffies.h>
#include <tovra/slab.h>
#include <tovra/sysrq.h>
#include <uapi/tovra/icmp.h>
#include <uapi/tovra/udp.h>
#include "ipv4_link_ktest.h"

namespace {

using ipv4_ktest::ip4;
using ipv4_ktest::own_mac;
using ipv4_ktest::peer_mac;

constexpr __be32 LOCAL = ipv4_ktest::link_local;
constexpr __be32 PEER = ipv4_ktest::link_peer;

unsigned long icmp_count(int field)
{
    return snmp_fold_field(init_net.mib.icmp_statistics, field * (int)sizeof(unsigned long));
}

unsigned long icmpmsg_count(int index)
{
    return (unsigned long)atomic_long_read(&init_net.mib.icmpmsg_statistics->mibs[index]);
}

struct fixture : ipv4_ktest::peer_link {
    // An ICMP message (header and payload) from the peer, checksummed
    // unless told otherwise, to dst at IPv4 and dst_mac at link level.
    void send_icmp(u8 type, u8 code, __be32 rest, const void *payload, unsigned int len,
                   __be32 dst = LOCAL, const u8 *dst_mac = own_mac, bool good_sum = true)
    {
        u8 *msg = (u8 *)kzalloc(8 + len, GFP_KERNEL);
        if (!msg)
            return;
        auto *h = (struct icmphdr *)msg;
        h->type = type;
        h->code = code;
        h->un.gateway = rest;
        memcpy(msg + 8, payload, len);
        h->checksum = ip_compute_csum(msg, (int)(8 + len));
        if (!good_sum)
            h->checksum ^= 0x0101;
        feed(IPPROTO_ICMP, msg, 8 + len, dst, dst_mac);
        kfree(msg);
    }

    // The next IPv4 packet sent: its header and ICMP message, checked for
    // a valid header and ICMP checksum. Null when none or not ICMP.
    struct sk_buff *next_icmp(const struct iphdr **iph, const struct icmphdr **icmph)
    {
        struct sk_buff *skb = next_ipv4(28);
        if (!skb)
            return nullptr;
        *iph = (const struct iphdr *)(skb->data + ETH_HLEN);
        *icmph = (const struct icmphdr *)(skb->data + ETH_HLEN + (*iph)->ihl * 4);
        return skb;
    }
};

bool icmp_sum_ok(const struct iphdr *iph)
{
    int len = ntohs(iph->tot_len) - iph->ihl * 4;
    return ip_compute_csum((const u8 *)iph + iph->ihl * 4, len) == 0;
}

} // namespace

// An echo request comes back as a reply from the address it was sent to,
// with its identifier, sequence and payload, and is counted both ways.
KTEST(icmp, echo_request_is_answered_with_its_payload)
{
    fixture f;
    KASSERT(f.ok());
    u8 payload[56];
    for (unsigned int i = 0; i < sizeof(payload); i++)
        payload[i] = (u8)(i * 7 + 3);
    unsigned long in_echo = icmpmsg_count(ICMP_ECHO);
    unsigned long out_reply = icmpmsg_count(ICMPMSG_OUT_BASE + ICMP_ECHOREPLY);
    unsigned long in_msgs = icmp_count(ICMP_MIB_INMSGS);

    __be32 rest = htonl(0x42420007);        // identifier 0x4242, sequence 7
    f.send_icmp(ICMP_ECHO, 0, rest, payload, sizeof(payload));

    const struct iphdr *iph;
    const struct icmphdr *icmph;
    struct sk_buff *skb = f.next_icmp(&iph, &icmph);
    KASSERT(skb, "a reply went out");
    KEXPECT_EQ(memcmp(((struct ethhdr *)skb->data)->h_dest, peer_mac, 6), 0);
    KEXPECT_EQ(iph->saddr, LOCAL);
    KEXPECT_EQ(iph->daddr, PEER);
    KEXPECT_EQ(iph->protocol, IPPROTO_ICMP);
    KEXPECT_EQ(ip_fast_csum(iph, iph->ihl), 0);
    KEXPECT_EQ(ntohs(iph->tot_len), 20 + 8 + (int)sizeof(payload));
    KEXPECT_EQ(icmph->type, ICMP_ECHOREPLY);
    KEXPECT_EQ(icmph->code, 0);
    KEXPECT_EQ(icmph->un.gateway, rest);
    KEXPECT(icmp_sum_ok(iph), "the reply's checksum");
    KEXPECT_EQ(memcmp((const u8 *)(icmph + 1), payload, sizeof(payload)), 0);
    kfree_skb(skb);
    KEXPECT_EQ(f.d.sent_count(), 0u, "one reply");

    KEXPECT_EQ(icmpmsg_count(ICMP_ECHO) - in_echo, 1ul);
    KEXPECT_EQ(icmpmsg_count(ICMPMSG_OUT_BASE + ICMP_ECHOREPLY) - out_reply, 1ul);
    KEXPECT_EQ(icmp_count(ICMP_MIB_INMSGS) - in_msgs, 1ul);
}

// Messages that get no answer, each counted where it belongs.
KTEST(icmp, bad_and_ignored_requests_get_no_answer)
{
    fixture f;
    KASSERT(f.ok());
    struct quiet {
        const char *what;
        u8 type;
        unsigned int len;
        __be32 dst;
        const u8 *dst_mac;
        bool good_sum;
        int counter;            // the counter that grows by one, or -1
    };
    const __be32 bcast = ip4(192, 0, 2, 255);
    const quiet cases[] = {
        { "bad checksum", ICMP_ECHO, 16, LOCAL, own_mac, false, ICMP_MIB_CSUMERRORS },
        { "timestamp of 3 bytes", ICMP_TIMESTAMP, 3, LOCAL, own_mac, true, ICMP_MIB_INERRORS },
        { "echo to the broadcast address", ICMP_ECHO, 16, bcast, ipv4_ktest::bcast_mac, true,
          ICMP_MIB_INERRORS },
        { "unknown type", 40, 16, LOCAL, own_mac, true, ICMP_MIB_INERRORS },
        { "an echo reply nobody waits for", ICMP_ECHOREPLY, 16, LOCAL, own_mac, true, -1 },
    };
    u8 payload[16] = {};
    for (const auto &c : cases) {
        unsigned long before = c.counter >= 0 ? icmp_count(c.counter) : 0;
        f.send_icmp(c.type, 0, 0, payload, c.len, c.dst, c.dst_mac, c.good_sum);
        KEXPECT_EQ(f.d.sent_count(), 0u, "%s: no answer", c.what);
        f.d.drop_sent();
        if (c.counter >= 0)
            KEXPECT_EQ(icmp_count(c.counter) - before, 1ul, "%s: counted", c.what);
    }

    init_net.ipv4.sysctl_icmp_echo_ignore_all = 1;
    f.send_icmp(ICMP_ECHO, 0, 0, payload, sizeof(payload));
    init_net.ipv4.sysctl_icmp_echo_ignore_all = 0;
    KEXPECT_EQ(f.d.sent_count(), 0u, "echo_ignore_all");

    // The control: the same request, well-formed, is answered.
    f.send_icmp(ICMP_ECHO, 0, 0, payload, sizeof(payload));
    KEXPECT_EQ(f.d.sent_count(), 1u);
}

// A timestamp request is answered with the originate time copied and the
// receive and transmit times in milliseconds since midnight.
KTEST(icmp, timestamp_request_is_answered)
{
    fixture f;
    KASSERT(f.ok());
    __be32 times[3] = { htonl(0x11223344), 0, 0 };
    f.send_icmp(ICMP_TIMESTAMP, 0, htonl(0x00010002), times, sizeof(times));
    const struct iphdr *iph;
    const struct icmphdr *icmph;
    struct sk_buff *skb = f.next_icmp(&iph, &icmph);
    KASSERT(skb);
    KEXPECT_EQ(icmph->type, ICMP_TIMESTAMPREPLY);
    KEXPECT_EQ(ntohs(iph->tot_len), 20 + 20, "header of 20 bytes, no data");
    KEXPECT(icmp_sum_ok(iph));
    KEXPECT_EQ(icmph->un.gateway, htonl(0x00010002));
    const __be32 *t = (const __be32 *)(icmph + 1);
    KEXPECT_EQ(t[0], htonl(0x11223344));
    KEXPECT_EQ(t[1], t[2]);
    KEXPECT(ntohl(t[1]) < 86400u * 1000u, "%u", ntohl(t[1]));
    kfree_skb(skb);
}

namespace {

// A UDP datagram of len payload bytes from src to a port nobody has.
void send_udp(fixture &f, unsigned int len, u16 frag_off = 0, __be32 src = PEER)
{
    unsigned int total = 8 + len;
    u8 *udp = (u8 *)kzalloc(total, GFP_KERNEL);
    u8 *pkt = (u8 *)kzalloc(20 + total, GFP_KERNEL);
    if (udp && pkt) {
        auto *uh = (struct udphdr *)udp;
        uh->source = htons(40000);
        uh->dest = htons(9);        // discard: never bound in a test
        uh->len = htons((u16)total);
        uh->check = 0;
        unsigned int n = ipv4_ktest::build_ipv4(pkt, src, LOCAL, IPPROTO_UDP, udp, total,
                                                frag_off);
        struct sk_buff *skb = f.d.frame(own_mac, peer_mac, ETH_P_IP, pkt, n);
        if (skb)
            f.d.receive(skb);
    }
    kfree(udp);
    kfree(pkt);
}

} // namespace

// A datagram to a closed port is answered with a port unreachable that
// quotes as much of it as fits in 576 bytes; a burst gets the first six,
// then one a second.
KTEST(icmp, port_unreachable_quotes_and_is_rate_limited)
{
    fixture f;
    KASSERT(f.ok());
    // A sender of its own: its bucket is full whatever ran before.
    constexpr __be32 SENDER = ip4(192, 0, 2, 9);
    KASSERT(f.d.add_neighbour(SENDER, peer_mac) == 0);
    send_udp(f, 1472, 0, SENDER);
    const struct iphdr *iph;
    const struct icmphdr *icmph;
    struct sk_buff *skb = f.next_icmp(&iph, &icmph);
    KASSERT(skb, "an error went out");
    KEXPECT_EQ(icmph->type, ICMP_DEST_UNREACH);
    KEXPECT_EQ(icmph->code, ICMP_PORT_UNREACH);
    KEXPECT_EQ(ntohs(iph->tot_len), 576, "20 + 8 + 548 quoted");
    KEXPECT_EQ(iph->tos, 0xc0, "internet-control precedence");
    KEXPECT(icmp_sum_ok(iph));
    const auto *quoted = (const struct iphdr *)(icmph + 1);
    KEXPECT_EQ(quoted->saddr, SENDER);
    KEXPECT_EQ(quoted->daddr, LOCAL);
    KEXPECT_EQ(quoted->protocol, IPPROTO_UDP);
    kfree_skb(skb);

    // The peer's bucket holds six messages' worth, one spent above.
    unsigned long start = jiffies;
    for (int i = 0; i < 20; i++)
        send_udp(f, 32, 0, SENDER);
    unsigned long elapsed = jiffies - start;
    unsigned int sent = f.d.sent_count();
    KEXPECT(sent >= 5 && sent <= 5 + elapsed / HZ + 1, "%u errors in %lu jiffies", sent,
            elapsed);
    f.d.drop_sent();
}

// No error about a fragment other than the first, or about an ICMP error;
// the error comes once reassembly has the first fragment.
KTEST(icmp, no_error_about_later_fragments_or_errors)
{
    fixture f;
    KASSERT(f.ok());
    constexpr __be32 SENDER = ip4(192, 0, 2, 10);
    KASSERT(f.d.add_neighbour(SENDER, peer_mac) == 0);
    // A 40-byte datagram to the discard port in two fragments.
    u8 udp[40] = {};
    auto *uh = (struct udphdr *)udp;
    uh->source = htons(40000);
    uh->dest = htons(9);
    uh->len = htons(sizeof(udp));
    auto feed = [&](const u8 *part, unsigned int len, u16 frag_off) {
        u8 pkt[20 + sizeof(udp)];
        unsigned int n = ipv4_ktest::build_ipv4(pkt, SENDER, LOCAL, IPPROTO_UDP, part, len,
                                                frag_off);
        struct sk_buff *skb = f.d.frame(own_mac, peer_mac, ETH_P_IP, pkt, n);
        if (skb)
            f.d.receive(skb);
    };
    feed(udp + 8, 32, 1);               // offset 8, the last
    KEXPECT_EQ(f.d.sent_count(), 0u, "nothing about a later fragment");
    feed(udp, 8, 0x2000);               // offset 0, more to come
    const struct iphdr *iph;
    const struct icmphdr *icmph;
    struct sk_buff *skb = f.next_icmp(&iph, &icmph);
    KASSERT(skb, "the whole datagram is refused");
    KEXPECT_EQ(icmph->type, ICMP_DEST_UNREACH);
    KEXPECT_EQ(ntohs(iph->tot_len), 20 + 8 + 20 + 40, "the reassembled datagram quoted");
    kfree_skb(skb);

    // An ICMP error addressed to us quoting something we never sent: no
    // error comes back about it.
    u8 quoted[28] = {};
    ipv4_ktest::build_ipv4(quoted, LOCAL, PEER, IPPROTO_UDP, quoted + 20, 8);
    f.send_icmp(ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 0, quoted, sizeof(quoted));
    KEXPECT_EQ(f.d.sent_count(), 0u);
}

namespace {
atomic_t icmp_sysrq_runs;
void icmp_sysrq_fake(int)
{
    atomic_inc(&icmp_sysrq_runs);
}
} // namespace

// The echo cookie: a 57-byte payload with it at 20 and 50, each followed
// by the same key (24 and 54), runs that SysRq key; anything else, or the
// cookie 0, is only answered.
KTEST(icmp, echo_with_the_cookie_runs_a_sysrq_key)
{
    fixture f;
    KASSERT(f.ok());
    static struct sysrq_key_op op = { icmp_sysrq_fake, "fake(x)", "Fake", SYSRQ_ENABLE_LOG };
    KASSERT(!register_sysrq_key('x', &op));
    int saved = init_net.ipv4.sysctl_icmp_echo_sysrq;
    struct row {
        const char *what;
        int setting;
        unsigned int len;
        u32 at20, at50;
        char key54;
        bool runs;
    };
    static const row rows[] = {
        { "the cookie twice", 0x01020304, 57, 0x01020304, 0x01020304, 'x', true },
        { "off", 0, 57, 0, 0, 'x', false },
        { "one byte short", 0x01020304, 56, 0x01020304, 0x01020304, 'x', false },
        { "one byte long", 0x01020304, 58, 0x01020304, 0x01020304, 'x', false },
        { "a wrong second cookie", 0x01020304, 57, 0x01020304, 0x01020305, 'x', false },
        { "a wrong first cookie", 0x01020304, 57, 0x04030201, 0x01020304, 'x', false },
        { "a different second key", 0x01020304, 57, 0x01020304, 0x01020304, 'y', false },
    };
    for (const row &r : rows) {
        init_net.ipv4.sysctl_icmp_echo_sysrq = r.setting;
        u8 payload[64] = {};
        __be32 a = htonl(r.at20), b = htonl(r.at50);
        memcpy(payload + 20, &a, 4);
        memcpy(payload + 50, &b, 4);
        payload[24] = 'x';
        payload[54] = (u8)r.key54;
        atomic_set(&icmp_sysrq_runs, 0);
        f.send_icmp(ICMP_ECHO, 0, htonl(1), payload, r.len);
        KEXPECT_EQ(atomic_read(&icmp_sysrq_runs), r.runs ? 1 : 0, "%s", r.what);
        const struct iphdr *iph;
        const struct icmphdr *icmph;
        struct sk_buff *skb = f.next_icmp(&iph, &icmph);
        KEXPECT(skb, "%s: answered", r.what);
        if (skb)
            kfree_skb(skb);
    }
    init_net.ipv4.sysctl_icmp_echo_sysrq = saved;
    unregister_sysrq_key('x', &op);
}
