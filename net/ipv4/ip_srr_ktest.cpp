// Source-routed packets received on a link: taken only where both the
// setting for all interfaces and the device's allow them, then sent on
// to the next listed hop with the route recorded; a strict route through
// a host it does not name and a slot cut short are answered with a
// parameter problem; an unroutable hop is dropped.
#include <tovra/ktest.h>
#include <tovra/route.h>
#include <tovra/ip.h>
#include <tovra/checksum.h>
#include <uapi/tovra/icmp.h>
#include <uapi/tovra/in.h>
#include <uapi/tovra/socket.h>
#include <tovra/udp.h>
#include <tovra/net.h>
#include <tovra/socket.h>
#include <tovra/uaccess.h>
#include <tovra/user_ptr.h>
#include "route_ktest.h"

using namespace route_ktest;

namespace {

constexpr __be32 OWN = ip4(10, 61, 0, 1), GW = ip4(10, 61, 0, 254);

// An IPv4 packet of protocol from saddr to daddr whose options are one
// source route (type, length, pointer, then the hops), padded with
// end-of-list bytes, then 8 bytes of data (zeros, or an empty UDP datagram
// to port): its length in buf.
unsigned int srr_packet(u8 *buf, __be32 saddr, __be32 daddr, u8 type, u8 optlen,
                        const __be32 *hops, int nhops, u8 protocol = 253, u8 pointer = 4,
                        u16 port = 0)
{
    u8 opt[40] = {};
    opt[0] = type;
    opt[1] = optlen;
    opt[2] = pointer;
    // Hops past the option's length are left out.
    size_t room = optlen - 3u, n = (size_t)nhops * 4;
    memcpy(opt + 3, hops, n < room ? n : room);
    unsigned int olen = (optlen + 3u) & ~3u;
    unsigned int hlen = 20 + olen, total = hlen + 8;
    memset(buf, 0, total);
    auto *iph = (struct iphdr *)buf;
    iph->version = 4;
    iph->ihl = (u8)(hlen / 4);
    iph->tot_len = htons((u16)total);
    iph->id = htons(0x4242);
    iph->ttl = 64;
    iph->protocol = protocol;
    iph->saddr = saddr;
    iph->daddr = daddr;
    memcpy(buf + 20, opt, olen);
    if (protocol == IPPROTO_UDP) {
        // No checksum: the datagram's header is all of it.
        auto *uh = (struct udphdr *)(buf + hlen);
        uh->source = htons(7);
        uh->dest = htons(port);
        uh->len = htons(8);
    }
    iph->check = ip_fast_csum(iph, iph->ihl);
    return total;
}

} // namespace

KTEST(ip_rcv, source_route_option_acceptance)
{
    fixture f;
    KASSERT(f.ok(), "route: %d", f.route_err);
    f.d.set_conf(IPV4_DEVCONF_FORWARDING, 1);
    KASSERT(f.d.add_neighbour(GW, ipv4_ktest::peer_mac) == 0);
    const int ASR = IPV4_DEVCONF_ACCEPT_SOURCE_ROUTE;
    int saved_all = init_net.ipv4.devconf_all->data[ASR - 1];

    enum outcome { DROPPED, FORWARDED, PARAM_PROBLEM };
    const __be32 far = ip4(10, 62, 3, 4);
    struct {
        const char *what;
        int all, own;           // accept_source_route
        u8 type, optlen;
        __be32 daddr, hop;
        outcome out;
        u8 pointer;             // of the parameter problem
    } cases[] = {
        { "allowed for all interfaces only", 1, 0, IPOPT_LSRR, 7, OWN, far, DROPPED, 0 },
        { "allowed on the device only", 0, 1, IPOPT_LSRR, 7, OWN, far, DROPPED, 0 },
        { "allowed on both", 1, 1, IPOPT_LSRR, 7, OWN, far, FORWARDED, 0 },
        { "strict, through a host it does not name", 1, 1, IPOPT_SSRR, 7, far,
          ip4(10, 62, 9, 9), PARAM_PROBLEM, 16 },
        { "loose, passing by", 1, 1, IPOPT_LSRR, 7, far, ip4(10, 62, 9, 9), FORWARDED, 0 },
        { "a slot cut short", 1, 1, IPOPT_LSRR, 6, OWN, far, PARAM_PROBLEM, 22 },
        { "an unroutable hop", 1, 1, IPOPT_LSRR, 7, OWN, ip4(198, 18, 0, 1), DROPPED, 0 },
    };
    u8 src = 30;
    for (auto &k : cases) {
        // A source of its own, so that no earlier answer uses up its ICMP.
        __be32 saddr = ip4(10, 61, 0, src++);
        KASSERT(f.d.add_neighbour(saddr, ipv4_ktest::peer_mac) == 0);
        init_net.ipv4.devconf_all->data[ASR - 1] = k.all;
        f.d.set_conf(ASR, k.own);
        u8 pkt[72];
        unsigned int len = srr_packet(pkt, saddr, k.daddr, k.type, k.optlen, &k.hop, 1);
        f.d.drop_sent();
        struct sk_buff *skb = f.d.frame(ipv4_ktest::own_mac, ipv4_ktest::peer_mac, ETH_P_IP, pkt,
                                        len);
        KASSERT(skb);
        f.d.receive(skb);
        init_net.ipv4.devconf_all->data[ASR - 1] = saved_all;

        struct sk_buff *out = next_ipv4(f.d);
        if (k.out == DROPPED) {
            KEXPECT(!out, "%s: something was sent", k.what);
            kfree_skb(out);
            continue;
        }
        KASSERT(out, "%s: nothing sent", k.what);
        auto *iph = (const struct iphdr *)(out->data + ETH_HLEN);
        const u8 *opt = (const u8 *)iph + 20;
        if (k.out == FORWARDED) {
            KEXPECT(iph->saddr == saddr && iph->ttl == 63, "%s", k.what);
            if (k.daddr == OWN) {
                // Sent on to the listed hop, which now records our address.
                KEXPECT(iph->daddr == k.hop, "%s: to %pI4", k.what, &iph->daddr);
                KEXPECT_EQ(opt[2], 8, "%s: pointer", k.what);
                __be32 recorded;
                memcpy(&recorded, opt + 3, 4);
                KEXPECT(recorded == OWN, "%s: recorded %pI4", k.what, &recorded);
            } else {
                KEXPECT(iph->daddr == k.daddr, "%s", k.what);
                KEXPECT_EQ(opt[2], 4, "%s: pointer untouched", k.what);
            }
            KEXPECT_EQ(ip_fast_csum(iph, iph->ihl), 0, "%s", k.what);
        } else {
            KEXPECT(iph->protocol == IPPROTO_ICMP && iph->daddr == saddr, "%s", k.what);
            auto *ih = (const struct icmphdr *)((const u8 *)iph + iph->ihl * 4);
            KEXPECT_EQ(ih->type, ICMP_PARAMETERPROB, "%s", k.what);
            KEXPECT_EQ(ih->code, 0, "%s", k.what);
            KEXPECT_EQ(((const u8 *)ih)[4], k.pointer, "%s: pointer", k.what);
        }
        kfree_skb(out);
        KEXPECT(!next_ipv4(f.d), "%s: more than one packet", k.what);
    }
    f.d.set_conf(ASR, 0);
}

// A datagram whose completed source route is read back with the reply
// options asked for: the reversed route is built long after receive, from
// the route the datagram arrived by.
KTEST(ip_rcv, reply_options_of_a_queued_source_routed_datagram)
{
    fixture f;
    KASSERT(f.ok(), "route: %d", f.route_err);
    const int ASR = IPV4_DEVCONF_ACCEPT_SOURCE_ROUTE;
    int saved_all = init_net.ipv4.devconf_all->data[ASR - 1];
    init_net.ipv4.devconf_all->data[ASR - 1] = 1;
    f.d.set_conf(ASR, 1);

    constexpr u16 PORT = 4711;
    const __be32 hop = ip4(10, 62, 7, 7), saddr = ip4(10, 61, 0, 20);
    struct {
        const char *what;
        int type, protocol;
    } socks[] = {
        { "UDP", SOCK_DGRAM, IPPROTO_UDP },
        { "raw", SOCK_RAW, 253 },
    };
    for (auto &k : socks) {
        struct socket *sock = nullptr;
        KASSERT(sock_create_kern(PF_INET, k.type, k.protocol, &sock) == 0, "%s", k.what);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = k.type == SOCK_DGRAM ? htons(PORT) : 0;
        int on = 1;
        KEXPECT_EQ(kernel_bind(sock, (struct sockaddr *)&a, sizeof(a)), 0, "%s", k.what);
        KEXPECT_EQ(kernel_setsockopt(sock, SOL_IP, IP_RETOPTS, (char *)&on, sizeof(on)), 0,
                   "%s", k.what);

        // The route's one hop was visited: the pointer is past it and the
        // datagram is this host's.
        u8 pkt[72];
        unsigned int len = srr_packet(pkt, saddr, OWN, IPOPT_LSRR, 7, &hop, 1, (u8)k.protocol, 8,
                                      PORT);
        struct sk_buff *skb = f.d.frame(ipv4_ktest::own_mac, ipv4_ktest::peer_mac, ETH_P_IP, pkt,
                                        len);
        KASSERT(skb);
        f.d.receive(skb);

        char data[64], ctl[64];
        struct kvec v = { data, sizeof(data) };
        struct msghdr m = {};
        m.msg_control = ctl;
        m.msg_controllen = sizeof(ctl);
        int n = kernel_recvmsg(sock, &m, &v, 1, sizeof(data), MSG_DONTWAIT);
        KEXPECT(n >= 0, "%s: received %d", k.what, n);
        KEXPECT(!(m.msg_flags & MSG_CTRUNC), "%s: control data cut", k.what);
        m.msg_controllen = sizeof(ctl) - m.msg_controllen;
        m.msg_control = ctl;
        // The reply goes back through the hop, in the form a sender gives.
        const u8 want[8] = { IPOPT_LSRR, 7, 4, 10, 62, 7, 7, IPOPT_END };
        bool seen = false;
        for (struct cmsghdr *c = CMSG_FIRSTHDR(&m); n >= 0 && c; c = CMSG_NXTHDR(&m, c)) {
            if (c->cmsg_level == SOL_IP && c->cmsg_type == IP_RETOPTS) {
                seen = c->cmsg_len == CMSG_LEN(sizeof(want)) &&
                       !memcmp(CMSG_DATA(c), want, sizeof(want));
            }
        }
        KEXPECT(seen, "%s: no reversed route among the control messages", k.what);
        sock_release(sock);
    }
    init_net.ipv4.devconf_all->data[ASR - 1] = saved_all;
    f.d.set_conf(ASR, 0);
}
