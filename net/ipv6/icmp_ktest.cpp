// In-kernel tests of ICMPv6: echo replies and received errors through the
// whole receive path of an Ethernet test device, the rules on which errors
// may be sent about a packet and how much of it they quote, the rate
// limit, the counters of bad input, and the per-CPU control sockets used
// from every CPU at once.
#include "ndisc_ktest.h"
#include "../core/net_ktest.h"
#include <uapi/tovra/in.h>

namespace {

using namespace nd_ktest;

// This host with its address, the peer resolved for good (answers leave
// without solicitations) and the on-link prefix routed; the peer's own
// route names this host's address as the source, so that errors whose
// source the route chooses leave from it.
struct icmp_link : link6 {
    icmp_link()
    {
        if (!ok())
            return;
        // The first failing step's error, for the case's message.
        if ((err = add_addr(HOST)) || (err = add_neighbour(PEER, peer_mac)))
            failed = true;
        // The route's preferred source is usable: add_addr waited for it
        // (a tentative one is refused with -EINVAL).
        struct fib6_config cfg = {};
        cfg.fc_ifindex = dev->ifindex;
        cfg.fc_dst = PEER;
        cfg.fc_dst_len = 128;
        cfg.fc_prefsrc = HOST;
        cfg.fc_flags = RT6F_UP;
        cfg.fc_nlinfo.nl_net = &init_net;
        if (!failed && (err = ip6_route_add(&cfg)))
            failed = true;
        drop_sent();
    }
    bool ready() const { return ok() && !failed; }
    bool failed = false;
    int err = 0;
};

// A received IPv6 packet (not a frame): header and rest, network header
// and data at the IPv6 header, arrived on dev for this host.
struct sk_buff *packet6(struct net_device *dev, const struct in6_addr &src,
                        const struct in6_addr &dst, u8 nexthdr, const u8 *rest, unsigned int len,
                        int pkt_type = PACKET_HOST)
{
    struct sk_buff *skb = alloc_skb(128 + 40 + len, GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb_reserve(skb, 128);
    u8 *p = (u8 *)skb_put(skb, 40 + len);
    memset(p, 0, 40);
    *(__be32 *)p = htonl(0x60000000);
    auto *ip6 = (struct ipv6hdr *)p;
    ip6->payload_len = htons((u16)len);
    ip6->nexthdr = nexthdr;
    ip6->hop_limit = 64;
    ip6->saddr = src;
    ip6->daddr = dst;
    if (len)
        memcpy(p + 40, rest, len);
    skb_reset_network_header(skb);
    skb->dev = dev;
    skb->protocol = htons(ETH_P_IPV6);
    skb->pkt_type = (u8)pkt_type;
    return skb;
}

// Sends an error about skb the way a protocol does, with bottom halves off.
void send_error(struct sk_buff *skb, u8 type, u8 code, u32 info)
{
    local_bh_disable();
    icmpv6_send(skb, type, code, info);
    local_bh_enable();
}

KTEST(icmpv6, echo_reply_keeps_the_request)
{
    [[maybe_unused]] const sent6 *s = nullptr;
    icmp_link l;
    KASSERT(l.ready(), "link ok %d err %d", l.ok(), l.err);
    u8 data[300];
    for (unsigned int i = 0; i < sizeof(data); i++)
        data[i] = (u8)(i * 7);
    // Traffic class 0x2e: the reply carries the request's own.
    struct sk_buff *skb = l.icmp6_frame(peer_mac, own_mac, PEER, HOST, 64, ICMPV6_ECHO_REQUEST, 0,
                                        0x4321000a, data, sizeof(data));
    KASSERT(skb);
    *(__be32 *)skb->data = htonl(0x60000000 | (0x2eu << 20));
    long replies = icmp6_type_count(ICMPV6_ECHO_REPLY, true);
    l.receive(skb);
    KASSERT((s = l.next_of_type(ICMPV6_ECHO_REPLY)));
    KEXPECT(s->csum_ok);
    KEXPECT(ipv6_addr_equal(&s->ip6.saddr, &HOST) && ipv6_addr_equal(&s->ip6.daddr, &PEER));
    KEXPECT_EQ(ipv6_get_dsfield(&s->ip6), 0x2e);
    KEXPECT_EQ(s->len, 8 + (int)sizeof(data));
    KEXPECT_EQ(ntohl(*(__be32 *)(s->msg + 4)), 0x4321000a, "identifier and sequence");
    KEXPECT(!memcmp(s->msg + 8, data, sizeof(data)));
    KEXPECT(!memcmp(s->dst_mac, peer_mac, 6));
    KEXPECT_EQ(icmp6_type_count(ICMPV6_ECHO_REPLY, true) - replies, 1);
}

KTEST(icmpv6, which_errors_are_sent)
{
    [[maybe_unused]] const sent6 *s = nullptr;
    icmp_link l;
    KASSERT(l.ready(), "link ok %d err %d", l.ok(), l.err);
    const struct in6_addr group = a6(0xff02, 0, 0, 0x77);
    u8 udp[16] = { 0x12, 0x34, 0x00, 0x35, 0, 16 };
    u8 echo[8] = { ICMPV6_ECHO_REQUEST, 0, 0, 0, 0, 1, 0, 1 };
    u8 unreach[8] = { ICMPV6_DEST_UNREACH, 4, 0, 0, 0, 0, 0, 0 };
    // Destination options: one option of type 0x80 (or 0xc0) at offset 42.
    u8 opt80[16] = { IPPROTO_UDP, 0, 0x80, 4, 0, 0, 0, 0, 0x12, 0x34, 0, 0x35, 0, 8 };
    u8 optc0[16] = { IPPROTO_UDP, 0, 0xc0, 4, 0, 0, 0, 0, 0x12, 0x34, 0, 0x35, 0, 8 };
    struct {
        const char *what;
        struct in6_addr src, dst;
        u8 nexthdr;
        const u8 *rest;
        unsigned int len;
        u8 type, code;
        u32 info;
        bool sent;
    } cases[] = {
        { "port unreachable", PEER, HOST, IPPROTO_UDP, udp, sizeof(udp), 1, 4, 0, true },
        { "about an echo request", PEER, HOST, IPPROTO_ICMPV6, echo, sizeof(echo), 3, 0, 0, true },
        { "about an ICMPv6 error", PEER, HOST, IPPROTO_ICMPV6, unreach, sizeof(unreach), 1, 4, 0,
          false },
        { "type byte past the end", PEER, HOST, IPPROTO_ICMPV6, nullptr, 0, 4, 0, 40, false },
        { "from ::", in6addr_any, HOST, IPPROTO_UDP, udp, sizeof(udp), 1, 4, 0, false },
        { "from a multicast source", group, HOST, IPPROTO_UDP, udp, sizeof(udp), 1, 4, 0, false },
        { "to a group: unreachable", PEER, group, IPPROTO_UDP, udp, sizeof(udp), 1, 4, 0, false },
        { "to a group: packet too big", PEER, group, IPPROTO_UDP, udp, sizeof(udp), 2, 0, 1280,
          true },
        { "to a group: option 10xxxxxx", PEER, group, 60, opt80, sizeof(opt80), 4, 2, 42, true },
        { "to a group: option 11xxxxxx", PEER, group, 60, optc0, sizeof(optc0), 4, 2, 42, false },
        { "to a group: header field", PEER, group, 60, opt80, sizeof(opt80), 4, 0, 42, false },
    };
    for (auto &c : cases) {
        l.drop_sent();
        struct sk_buff *skb = packet6(l.dev, c.src, c.dst, c.nexthdr, c.rest, c.len);
        KASSERT(skb, "%s", c.what);
        send_error(skb, c.type, c.code, c.info);
        bool sent = (s = l.next_of_type(c.type));
        KEXPECT_EQ(sent, c.sent, "%s", c.what);
        if (sent) {
            KEXPECT(s->csum_ok, "%s", c.what);
            KEXPECT(ipv6_addr_equal(&s->ip6.daddr, &c.src), "%s", c.what);
            // Never from the group: the route chooses the source.
            KEXPECT(ipv6_addr_equal(&s->ip6.saddr, &HOST), "%s: from %pI6c", c.what, &s->ip6.saddr);
            KEXPECT_EQ(s->msg[1], c.code, "%s", c.what);
            KEXPECT_EQ(ntohl(*(__be32 *)(s->msg + 4)), c.info, "%s", c.what);
            KEXPECT_EQ(s->len, 8 + 40 + (int)c.len, "%s: the whole packet quoted", c.what);
            KEXPECT(!memcmp(s->msg + 8 + 40, c.rest, c.len), "%s", c.what);
        }
        kfree_skb(skb);
    }
}

KTEST(icmpv6, error_quotes_at_most_1232_bytes)
{
    [[maybe_unused]] const sent6 *s = nullptr;
    icmp_link l;
    KASSERT(l.ready(), "link ok %d err %d", l.ok(), l.err);
    auto *big = (u8 *)kzalloc(2000, GFP_KERNEL);
    KASSERT(big);
    for (int i = 0; i < 2000; i++)
        big[i] = (u8)(i ^ (i >> 8));
    struct sk_buff *skb = packet6(l.dev, PEER, HOST, IPPROTO_UDP, big, 2000 - 40);
    KASSERT(skb);
    send_error(skb, ICMPV6_DEST_UNREACH, ICMPV6_PORT_UNREACH, 0);
    KEXPECT((s = l.next_of_type(ICMPV6_DEST_UNREACH)));
    KEXPECT_EQ(s->len, 8 + ICMPV6_MAX_QUOTE);
    KEXPECT_EQ(40 + s->len, 1280);
    KEXPECT(!memcmp(s->msg + 8 + 40, big, ICMPV6_MAX_QUOTE - 40));
    KEXPECT(s->csum_ok);
    kfree_skb(skb);
    kfree(big);
}

// With a /128 route and a long interval: a fresh destination gets six
// errors at once, then none; packet too big passes regardless.
KTEST(icmpv6, rate_limit_per_destination)
{
    [[maybe_unused]] const sent6 *s = nullptr;
    icmp_link l;
    KASSERT(l.ready(), "link ok %d err %d", l.ok(), l.err);
    const struct in6_addr dst = a6(0x2001, 0xdb8, 0, 0x33);
    KASSERT(l.add_neighbour(dst, peer_mac) == 0);
    struct fib6_config cfg = {};
    cfg.fc_ifindex = l.dev->ifindex;
    cfg.fc_dst = dst;
    cfg.fc_dst_len = 128;
    cfg.fc_flags = RT6F_UP;
    cfg.fc_nlinfo.nl_net = &init_net;
    KASSERT(ip6_route_add(&cfg) == 0);
    int saved = init_net.ipv6.sysctl.icmpv6_time;
    // 10 s a token: a new entry starts with a full bucket of six, and no
    // refill can happen while the case runs.
    init_net.ipv6.sysctl.icmpv6_time = 10 * HZ;
    u8 udp[8] = { 0x12, 0x34, 0x00, 0x35, 0, 8 };
    struct {
        u8 type;
        int tries, sent;
    } steps[] = {
        { ICMPV6_DEST_UNREACH, 8, 6 },
        { ICMPV6_TIME_EXCEED, 3, 0 },
        { ICMPV6_PKT_TOOBIG, 5, 5 },
    };
    for (auto &st : steps) {
        l.drop_sent();
        for (int i = 0; i < st.tries; i++) {
            struct sk_buff *skb = packet6(l.dev, dst, HOST, IPPROTO_UDP, udp, sizeof(udp));
            KASSERT(skb);
            send_error(skb, st.type, 0, st.type == ICMPV6_PKT_TOOBIG ? 1280 : 0);
            kfree_skb(skb);
        }
        int n = 0;
        while ((s = l.next_sent()))
            n += s->type() == st.type;
        KEXPECT_EQ(n, st.sent, "type %u", st.type);
    }
    init_net.ipv6.sysctl.icmpv6_time = saved;
    cfg.fc_flags = 0;
    ip6_route_del(&cfg);
}

namespace {
// What the link sent that answers a message: errors and echo replies. Its
// listener reports for the groups of its address go out meanwhile, at
// random moments: they answer nothing.
unsigned answers_sent(icmp_link &l)
{
    unsigned n = 0;
    while (const sent6 *s = l.next_sent())
        n += s->len >= 0 && (s->type() < 128 || s->type() == ICMPV6_ECHO_REPLY);
    return n;
}
} // namespace

// Bad messages from the wire land in their counters and reach nobody.
KTEST(icmpv6, bad_input_is_counted)
{
    [[maybe_unused]] const sent6 *s = nullptr;
    icmp_link l;
    KASSERT(l.ready(), "link ok %d err %d", l.ok(), l.err);
    // A quote of a UDP packet this host sent to the peer.
    u8 quote[48] = {};
    *(__be32 *)quote = htonl(0x60000000);
    quote[5] = 8;
    quote[6] = IPPROTO_UDP;
    quote[7] = 64;
    memcpy(quote + 8, &HOST, 16);
    memcpy(quote + 24, &PEER, 16);
    struct {
        const char *what;
        u8 type;
        unsigned int body;          // bytes of the quote
        u8 inner;                   // the quoted packet's next header
        bool good_csum;
        int in_errors, csum_errors;
    } cases[] = {
        { "checksum wrong", ICMPV6_ECHO_REQUEST, 8, IPPROTO_UDP, false, 1, 1 },
        { "packet too big quoting 20 bytes", ICMPV6_PKT_TOOBIG, 20, IPPROTO_UDP, true, 1, 0 },
        { "unreachable quoting 20 bytes", ICMPV6_DEST_UNREACH, 20, IPPROTO_UDP, true, 1, 0 },
        { "unreachable quoting the header without ports", ICMPV6_DEST_UNREACH, 44, IPPROTO_UDP,
          true, 1, 0 },
        { "unknown error type quoting 20 bytes", 5, 20, IPPROTO_UDP, true, 1, 0 },
        { "unreachable quoting an echo request", ICMPV6_DEST_UNREACH, 48, IPPROTO_ICMPV6, true, 0,
          0 },
        { "unknown informational type", 141, 0, IPPROTO_UDP, true, 0, 0 },
    };
    for (auto &c : cases) {
        quote[6] = c.inner;
        quote[40] = c.inner == IPPROTO_ICMPV6 ? ICMPV6_ECHO_REQUEST : 0;
        unsigned long in = icmp6_count(ICMP6_MIB_INMSGS), err = icmp6_count(ICMP6_MIB_INERRORS),
                      cs = icmp6_count(ICMP6_MIB_CSUMERRORS);
        long typed = icmp6_type_count(c.type, false);
        l.drop_sent();
        l.receive(l.icmp6_frame(peer_mac, own_mac, PEER, HOST, 64, c.type, 0, 0, quote, c.body,
                                c.good_csum));
        KEXPECT_EQ(icmp6_count(ICMP6_MIB_INMSGS) - in, 1ul, "%s", c.what);
        KEXPECT_EQ(icmp6_count(ICMP6_MIB_INERRORS) - err, (unsigned long)c.in_errors, "%s", c.what);
        KEXPECT_EQ(icmp6_count(ICMP6_MIB_CSUMERRORS) - cs, (unsigned long)c.csum_errors, "%s",
                   c.what);
        // A message is counted by its type only once its checksum held.
        KEXPECT_EQ(icmp6_type_count(c.type, false) - typed, c.good_csum ? 1 : 0, "%s", c.what);
        // Nothing is ever answered.
        KEXPECT_EQ(answers_sent(l), 0u, "%s", c.what);
    }
}

// A packet too big about a packet this host sent lowers the path's MTU.
KTEST(icmpv6, packet_too_big_sets_path_mtu)
{
    [[maybe_unused]] const sent6 *s = nullptr;
    icmp_link l;
    KASSERT(l.ready(), "link ok %d err %d", l.ok(), l.err);
    const struct in6_addr far = a6(0x2001, 0xdb8, 0, 0x44);
    // It quotes an echo request of ours: ICMPv6's own error handler takes it.
    u8 quote[48] = {};
    *(__be32 *)quote = htonl(0x60000000);
    quote[5] = 8;
    quote[6] = IPPROTO_ICMPV6;
    quote[7] = 64;
    memcpy(quote + 8, &HOST, 16);
    memcpy(quote + 24, &far, 16);
    quote[40] = ICMPV6_ECHO_REQUEST;
    struct {
        u32 mtu;
        unsigned int expect;
    } steps[] = { { 1400, 1400 }, { 1300, 1300 }, { 1000, 1280 } };
    for (auto &st : steps) {
        l.receive(l.icmp6_frame(peer_mac, own_mac, PEER, HOST, 64, ICMPV6_PKT_TOOBIG, 0, st.mtu,
                                quote, sizeof(quote)));
        struct rt6_info *rt = rt6_lookup(&init_net, &far, &HOST, l.dev->ifindex, 0);
        KASSERT(rt, "mtu %u", st.mtu);
        KEXPECT_EQ(dst_mtu(&rt->dst), st.expect, "mtu %u", st.mtu);
        dst_release(&rt->dst);
    }
}

KTEST(icmpv6, error_conversion_and_sender_hook)
{
    [[maybe_unused]] const sent6 *s = nullptr;
    struct {
        u8 type, code;
        int err, fatal;
    } cases[] = {
        { ICMPV6_DEST_UNREACH, ICMPV6_NOROUTE, ENETUNREACH, 0 },
        { ICMPV6_DEST_UNREACH, ICMPV6_ADM_PROHIBITED, EACCES, 1 },
        { ICMPV6_DEST_UNREACH, ICMPV6_ADDR_UNREACH, EHOSTUNREACH, 0 },
        { ICMPV6_DEST_UNREACH, ICMPV6_PORT_UNREACH, ECONNREFUSED, 1 },
        { ICMPV6_DEST_UNREACH, ICMPV6_REJECT_ROUTE, EACCES, 1 },
        { ICMPV6_DEST_UNREACH, 7, EPROTO, 1 },
        { ICMPV6_PKT_TOOBIG, 0, EMSGSIZE, 0 },
        { ICMPV6_TIME_EXCEED, 0, EHOSTUNREACH, 0 },
        { ICMPV6_PARAMPROB, 1, EPROTO, 1 },
        { 200, 0, EPROTO, 0 },
    };
    for (auto &c : cases) {
        int err = 0;
        KEXPECT_EQ(icmpv6_err_convert(c.type, c.code, &err), c.fatal, "%u/%u", c.type, c.code);
        KEXPECT_EQ(err, c.err, "%u/%u", c.type, c.code);
    }
    // The boot installed icmp6_send: a second sender is refused, and
    // removing one that is not installed changes nothing.
    KEXPECT_EQ(inet6_register_icmp_sender(icmp6_send), -EBUSY);
    ip6_icmp_send_t *other = [](struct sk_buff *, u8, u8, __u32) {};
    KEXPECT_EQ(inet6_unregister_icmp_sender(other), -EINVAL);
    KEXPECT_EQ(inet6_register_icmp_sender(other), -EBUSY);
}

// Echo requests fed on every CPU at once: each CPU's control socket
// answers its own, none is lost or sent twice.
KTEST(icmpv6, echo_from_every_cpu)
{
    [[maybe_unused]] const sent6 *s = nullptr;
    icmp_link l;
    KASSERT(l.ready(), "link ok %d err %d", l.ok(), l.err);
    constexpr int PER_CPU = 40;
    atomic_t made = ATOMIC_INIT(0);
    bool ok = net_ktest::on_every_cpu([&](int cpu) {
        for (int i = 0; i < PER_CPU; i++) {
            u8 data[16] = {};
            struct sk_buff *skb = l.icmp6_frame(peer_mac, own_mac, PEER, HOST, 64,
                                                ICMPV6_ECHO_REQUEST, 0,
                                                ((u32)cpu << 16) | (u32)i, data, sizeof(data));
            if (!skb)
                continue;
            atomic_inc(&made);
            l.receive(skb);
        }
    });
    KASSERT(ok);
    static bool seen[NR_CPUS][PER_CPU];
    memset(seen, 0, sizeof(seen));
    int replies = 0, twice = 0;
    while ((s = l.next_sent())) {
        if (s->type() != ICMPV6_ECHO_REPLY || !s->csum_ok)
            continue;
        u32 w = ntohl(*(__be32 *)(s->msg + 4));
        unsigned int cpu = w >> 16, i = w & 0xffff;
        if (cpu >= NR_CPUS || i >= PER_CPU)
            continue;
        twice += seen[cpu][i];
        seen[cpu][i] = true;
        replies++;
    }
    KEXPECT_EQ(replies, atomic_read(&made));
    KEXPECT_EQ(twice, 0);
}

} // namespace
