// The flow key of a received packet: ports, ICMP type and code, SPI and GRE
// key of IPv4 packets, nothing past the header of a fragment, swapped ends
// for the reverse direction; IPv6 through its extension headers (also from
// where input left the chain after the headers it handled), only the
// protocol behind a fragment header, the mobility type, and a chain cut
// short read no further than the packet holds. Also the families' bundle
// thresholds, one per namespace.
#include <tovra/ktest.h>
#include <tovra/net/xfrm_glue.h>
#include <tovra/sysctl.h>
#include <tovra/user_namespace.h>
#include <tovra/workqueue.h>
#include "../ipv4/ipv4_ktest.h"
#include "../ipv6/ipv6_ktest.h"

namespace {

using ipv4_ktest::ip4;

struct flow4 {
    u8 proto;
    __be16 sport, dport;
    __be32 spi;
    u8 type, code;
};

}  // namespace

KTEST(xfrm_decode, ipv4_transport_fields)
{
    const u8 ports[4] = {0x12, 0x34, 0x00, 0x35};
    const u8 icmp[2] = {8, 0};
    const u8 esp[8] = {0, 0, 0x10, 0x01, 0, 0, 0, 7};
    const u8 ah[12] = {6, 4, 0, 0, 0, 0, 0x20, 0x02, 0, 0, 0, 1};
    const u8 comp[4] = {6, 0, 0x12, 0x34};
    const u8 gre_key_csum[12] = {0xa0, 0, 0x08, 0, 0, 0, 0, 0, 0xca, 0xfe, 0xba, 0xbe};
    const u8 gre_key[12] = {0x20, 0, 0x08, 0, 0xde, 0xad, 0xbe, 0xef, 0, 0, 0, 0};
    struct {
        u8 proto;
        u16 frag;
        const u8 *body;
        int len;
        bool reverse;
        u16 sport, dport;
        u32 spi;               // host order; also the GRE key
    } const cases[] = {
        {IPPROTO_UDP, 0, ports, 4, false, 0x1234, 53, 0},
        {IPPROTO_TCP, 0, ports, 4, true, 53, 0x1234, 0},
        {IPPROTO_UDP, 0, ports, 3, false, 0, 0, 0},           // cut short: no ports
        {IPPROTO_TCP, 0x2000, ports, 4, false, 0, 0, 0},      // a first fragment
        {IPPROTO_UDP, 0x0010, ports, 4, false, 0, 0, 0},      // a later one
        {IPPROTO_ESP, 0, esp, 8, false, 0, 0, 0x1001},
        {IPPROTO_AH, 0, ah, 12, false, 0, 0, 0x2002},
        {IPPROTO_COMP, 0, comp, 4, false, 0, 0, 0x1234},
        {IPPROTO_GRE, 0, gre_key_csum, 12, false, 0, 0, 0xcafebabe},
        {IPPROTO_GRE, 0, gre_key, 12, false, 0, 0, 0xdeadbeef},
        {IPPROTO_GRE, 0, gre_key, 11, false, 0, 0, 0},
    };
    for (auto &c : cases) {
        ipv4_ktest::hdr h;
        h.protocol = c.proto;
        h.frag = c.frag;
        h.tos = 0x1c;
        struct sk_buff *skb = ipv4_ktest::build(nullptr, h, c.body, c.len);
        KASSERT(skb);
        struct flowi fl;
        memset(&fl, 0xff, sizeof(fl));
        KEXPECT_EQ(__xfrm_decode_session(skb, &fl, AF_INET, c.reverse), 0);
        const struct flowi4 *f = &fl.u.ip4;
        KEXPECT_EQ(f->flowi4_proto, c.proto, "proto %u", c.proto);
        KEXPECT_EQ(f->flowi4_tos, 0x1c);
        KEXPECT_EQ(f->saddr, c.reverse ? h.daddr : h.saddr, "proto %u", c.proto);
        KEXPECT_EQ(f->daddr, c.reverse ? h.saddr : h.daddr, "proto %u", c.proto);
        if (c.proto == IPPROTO_UDP || c.proto == IPPROTO_TCP) {
            KEXPECT_EQ(ntohs(f->fl4_sport), c.sport, "proto %u len %d", c.proto, c.len);
            KEXPECT_EQ(ntohs(f->fl4_dport), c.dport, "proto %u len %d", c.proto, c.len);
        } else {
            KEXPECT_EQ(ntohl(f->uli.spi), c.spi, "proto %u len %d", c.proto, c.len);
        }
        kfree_skb(skb);
    }
    // ICMP type and code, and a fragment's nothing.
    ipv4_ktest::hdr h;
    h.protocol = IPPROTO_ICMP;
    struct sk_buff *skb = ipv4_ktest::build(nullptr, h, icmp, 2);
    KASSERT(skb);
    struct flowi fl;
    KEXPECT_EQ(__xfrm_decode_session(skb, &fl, AF_INET, 0), 0);
    KEXPECT_EQ(fl.u.ip4.uli.icmpt.type, 8);
    KEXPECT_EQ(fl.u.ip4.uli.icmpt.code, 0);
    kfree_skb(skb);
}

KTEST(xfrm_decode, ipv6_through_extension_headers)
{
    // Hop-by-hop (8), destination options (16), then TCP ports.
    const u8 hbh_dst_tcp[] = {60, 0, 1, 4, 0, 0, 0, 0,
                              6, 1, 1, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                              0x04, 0xd2, 0x00, 0x50};
    // A fragment header, then UDP: only the protocol.
    const u8 frag_udp[] = {17, 0, 0, 1, 0, 0, 0, 9, 0x04, 0xd2, 0x00, 0x50};
    const u8 mh[] = {59, 1, 5, 0, 0, 0};
    const u8 icmp6[] = {128, 0, 0, 0};
    // A destination-options header whose length runs past the packet.
    const u8 cut[] = {6, 200, 1, 4, 0, 0, 0, 0};
    const u8 esp[] = {0, 0, 0x10, 0x01, 0, 0, 0, 7};
    // Hop-by-hop, then TCP ports or a listener report (ICMPv6 143).
    const u8 hbh_tcp[] = {6, 0, 5, 2, 0, 0, 1, 0, 0x04, 0xd2, 0x00, 0x50};
    const u8 hbh_mld[] = {58, 0, 5, 2, 0, 0, 1, 0, 143, 0, 0, 0};
    struct {
        u8 first;
        const u8 *body;
        int len;
        bool reverse;
        u8 proto;
        u16 sport, dport;       // ports, or ICMP type/code, or mobility type
        // Where input left the packet: the next-header byte it would read
        // and the header it reached (the chain before that is done).
        u16 nhoff = offsetof(struct ipv6hdr, nexthdr);
        u16 thoff = sizeof(struct ipv6hdr);
    } const cases[] = {
        {0, hbh_dst_tcp, sizeof(hbh_dst_tcp), false, IPPROTO_TCP, 1234, 80},
        {0, hbh_dst_tcp, sizeof(hbh_dst_tcp), true, IPPROTO_TCP, 80, 1234},
        {44, frag_udp, sizeof(frag_udp), false, IPPROTO_UDP, 0, 0},
        {135, mh, sizeof(mh), false, 135, 5, 0},
        {IPPROTO_ICMPV6, icmp6, sizeof(icmp6), false, IPPROTO_ICMPV6, 128, 0},
        {60, cut, sizeof(cut), false, 0, 0, 0},
        {IPPROTO_ESP, esp, sizeof(esp), false, IPPROTO_ESP, 0, 0},   // no SPI kept
        {IPPROTO_ESP, nullptr, 0, false, 0, 0, 0},                  // nothing behind
        {0, hbh_tcp, sizeof(hbh_tcp), false, IPPROTO_TCP, 1234, 80, 40, 48},
        {0, hbh_mld, sizeof(hbh_mld), false, IPPROTO_ICMPV6, 143, 0, 40, 48},
        {0, hbh_dst_tcp, sizeof(hbh_dst_tcp), false, IPPROTO_TCP, 1234, 80, 40, 48},
        {0, hbh_dst_tcp, sizeof(hbh_dst_tcp), true, IPPROTO_TCP, 80, 1234, 48, 64},
    };
    for (auto &c : cases) {
        ipv6_ktest::hdr6 h;
        h.nexthdr = c.first;
        struct sk_buff *skb = ipv6_ktest::build6(nullptr, h, c.body, c.len);
        KASSERT(skb);
        IP6CB(skb)->nhoff = c.nhoff;
        skb_set_transport_header(skb, c.thoff);
        struct flowi fl;
        memset(&fl, 0xff, sizeof(fl));
        KEXPECT_EQ(__xfrm_decode_session(skb, &fl, AF_INET6, c.reverse), 0);
        const struct flowi6 *f = &fl.u.ip6;
        KEXPECT_EQ(f->flowi6_proto, c.proto, "first %u at %u", c.first, c.thoff);
        KEXPECT(!memcmp(&f->saddr, c.reverse ? &h.daddr : &h.saddr, 16), "first %u", c.first);
        switch (c.proto) {
        case IPPROTO_TCP:
        case IPPROTO_UDP:
            KEXPECT_EQ(ntohs(f->uli.ports.sport), c.sport, "first %u at %u", c.first, c.thoff);
            KEXPECT_EQ(ntohs(f->uli.ports.dport), c.dport, "first %u at %u", c.first, c.thoff);
            break;
        case IPPROTO_ICMPV6:
            KEXPECT_EQ(f->uli.icmpt.type, c.sport, "at %u", c.thoff);
            KEXPECT_EQ(f->uli.icmpt.code, c.dport, "at %u", c.thoff);
            break;
        case 135:
            KEXPECT_EQ(f->uli.mht.type, c.sport);
            break;
        default:
            KEXPECT_EQ(f->uli.spi, 0u, "first %u", c.first);
        }
        kfree_skb(skb);
    }
}

// A chain of destination-options headers long enough that the walk's offset
// passes 65535: the header lengths come from the packet, and an offset that
// wraps walks back into headers already read (a chain that leads back to
// itself never ends). Here the last header would wrap the walk to offset 48,
// inside the first header's options, where a TCP port pair is planted.
KTEST(xfrm_decode, ipv6_chain_longer_than_64k_ends)
{
    constexpr int first_len = 16, big_len = 2048, nbig = 31, last_len = 2040;
    constexpr int last_at = 40 + first_len + nbig * big_len;     // 63544
    static_assert(last_at + last_len > 0xffff && last_at + last_len - 0x10000 == 48);
    const int body_len = last_at + 2 - 40;                      // the last header's two bytes
    u8 *body = static_cast<u8 *>(kzalloc(body_len, GFP_KERNEL));
    KASSERT(body);
    body[0] = 60;
    body[1] = first_len / 8 - 1;
    body[8] = 0x12, body[9] = 0x34, body[10] = 0x56, body[11] = 0x78;
    for (int k = 0; k < nbig; k++) {
        u8 *h = body + first_len + k * big_len;
        h[0] = 60;
        h[1] = big_len / 8 - 1;
    }
    body[last_at - 40] = IPPROTO_TCP;
    body[last_at - 40 + 1] = last_len / 8 - 1;

    ipv6_ktest::hdr6 h;
    h.nexthdr = 60;
    struct sk_buff *skb = ipv6_ktest::build6(nullptr, h, body, body_len);
    kfree(body);
    KASSERT(skb);
    IP6CB(skb)->nhoff = offsetof(struct ipv6hdr, nexthdr);
    skb_set_transport_header(skb, sizeof(struct ipv6hdr));
    struct flowi fl;
    memset(&fl, 0xff, sizeof(fl));
    KEXPECT_EQ(__xfrm_decode_session(skb, &fl, AF_INET6, 0), 0);
    // The last header runs past the packet: nothing behind it is read.
    KEXPECT_EQ(fl.u.ip6.flowi6_proto, 0);
    KEXPECT_EQ(fl.u.ip6.uli.ports.sport, 0);
    kfree_skb(skb);
}

namespace {

// A namespace of the case's own.
struct own_ns {
    struct net *net;
    own_ns() { net = copy_net_ns(CLONE_NEWNET, &init_user_ns, &init_net); }
    ~own_ns()
    {
        if (!IS_ERR_OR_NULL(net)) {
            put_net(net);
            flush_workqueue(netns_wq);
        }
    }
    own_ns(const own_ns &) = delete;
    own_ns &operator=(const own_ns &) = delete;
};

int *threshold(struct ctl_table_header *hdr)
{
    return hdr ? static_cast<int *>(hdr->ctl_table_arg[0].data) : nullptr;
}

}  // namespace

KTEST(xfrm_decode, bundle_thresholds_are_each_namespaces_own)
{
    own_ns ns;
    KASSERT(!IS_ERR_OR_NULL(ns.net));
    struct {
        int *mine, *init;
        unsigned int *own_ops, *init_ops;
    } const families[] = {
        {threshold(ns.net->ipv4.xfrm4_hdr), threshold(init_net.ipv4.xfrm4_hdr),
         &ns.net->xfrm.xfrm4_dst_ops.gc_thresh, &init_net.xfrm.xfrm4_dst_ops.gc_thresh},
        {threshold(ns.net->ipv6.sysctl.xfrm6_hdr), threshold(init_net.ipv6.sysctl.xfrm6_hdr),
         &ns.net->xfrm.xfrm6_dst_ops.gc_thresh, &init_net.xfrm.xfrm6_dst_ops.gc_thresh},
    };
    for (auto &f : families) {
        KASSERT(f.mine && f.init);
        KEXPECT(f.mine == reinterpret_cast<int *>(f.own_ops));
        KEXPECT(f.init == reinterpret_cast<int *>(f.init_ops));
        KEXPECT_EQ(*f.mine, 32768);
        unsigned int saved = *f.init_ops;
        *f.mine = 65536;            // what a write to the file stores
        KEXPECT_EQ(*f.init_ops, saved);
        KEXPECT_EQ(*f.own_ops, 65536u);
    }
}
