// IPv6 segmentation and receive offload: a large TCP segment cut in
// software (lengths, sequence numbers, sums), a UDP datagram cut into IPv6
// fragments, the refusals, and received TCP segments merged, kept apart
// or flushed, also behind a hop-by-hop header, with malformed headers
// passed up unmerged.
#include <tovra/ktest.h>
#include <tovra/ip6_offload.h>
#include <tovra/ipv6.h>
#include <tovra/tcp.h>
#include <tovra/udp.h>
#include <tovra/ip6_checksum.h>
#include <tovra/gro.h>
#include <tovra/skbuff.h>
#include <tovra/netdevice.h>
#include <tovra/netdev_xmit.h>
#include <tovra/netdev_features.h>
#include <tovra/checksum.h>
#include <tovra/string.h>
#include <tovra/errno.h>
#include <uapi/tovra/if_ether.h>
#include <uapi/tovra/ipv6.h>
#include "../ipv4/gro_ktest.h"

namespace {

using gro_ktest::gro_list;
using gro_ktest::free_merged;

constexpr unsigned int MSS = 1448;
const struct in6_addr SRC = { { { 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 } } };
const struct in6_addr DST = { { { 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2 } } };

u8 pattern(u32 i)
{
    return (u8)(i * 7 + 3);
}

struct pkt_opts {
    u8 tclass = 0;
    bool hop_by_hop = false;    // an 8-byte hop-by-hop header in front
    int payload_len_delta = 0;  // added to the true payload_len
};

// An IPv6 packet at data (link header = network header) with a TCP or UDP
// header and payload bytes of the stream from seq. For cutting: plain
// buffer, partial sum; received: a driver's buffer, full sum.
struct sk_buff *packet(u8 proto, u32 seq, unsigned int payload, u16 flags, bool partial,
                       const pkt_opts &o = {})
{
    const unsigned int thlen = proto == IPPROTO_TCP ? sizeof(struct tcphdr) : sizeof(struct udphdr);
    const unsigned int ext = o.hop_by_hop ? 8 : 0;
    const unsigned int tlen = thlen + payload;
    struct sk_buff *skb = partial ? alloc_skb(64 + 40 + ext + tlen, GFP_KERNEL)
                                  : __netdev_alloc_skb(nullptr, 40 + ext + tlen, GFP_ATOMIC);
    if (!skb)
        return nullptr;
    if (partial)
        skb_reserve(skb, 64);
    skb->protocol = htons(ETH_P_IPV6);
    skb_reset_mac_header(skb);
    skb_reset_network_header(skb);
    auto *ip6 = (struct ipv6hdr *)skb_put(skb, 40);
    memset(ip6, 0, 40);
    ip6_flow_hdr(ip6, o.tclass, htonl(0x12345));
    ip6->payload_len = htons((u16)(ext + tlen + o.payload_len_delta));
    ip6->nexthdr = o.hop_by_hop ? NEXTHDR_HOP : proto;
    ip6->hop_limit = 64;
    ip6->saddr = SRC;
    ip6->daddr = DST;
    if (o.hop_by_hop) {
        u8 *h = (u8 *)skb_put(skb, 8);
        memset(h, 0, 8);
        h[0] = proto;
        h[2] = 1;               // PadN of 4 after a Pad1... a PadN filling 6 bytes
        h[3] = 4;
    }
    skb_set_transport_header(skb, (int)(40 + ext));
    u8 *t = (u8 *)skb_put(skb, thlen);
    memset(t, 0, thlen);
    if (proto == IPPROTO_TCP) {
        auto *th = (struct tcphdr *)t;
        th->source = htons(40000);
        th->dest = htons(80);
        th->seq = htonl(seq);
        th->ack_seq = htonl(5000);
        th->doff = 5;
        tcp_flag_word(th) |= htonl((u32)flags << 16);
        th->window = htons(1000);
    } else {
        auto *uh = (struct udphdr *)t;
        uh->source = htons(4000);
        uh->dest = htons(53);
        uh->len = htons((u16)tlen);
    }
    u8 *data = (u8 *)skb_put(skb, payload);
    for (unsigned int i = 0; i < payload; i++)
        data[i] = pattern(seq + i);
    __sum16 *check = proto == IPPROTO_TCP ? &((struct tcphdr *)t)->check
                                          : &((struct udphdr *)t)->check;
    if (partial) {
        *check = (__sum16)~csum_ipv6_magic(&SRC, &DST, tlen, proto, 0);
        skb->ip_summed = CHECKSUM_PARTIAL;
        skb->csum_start = (u16)(skb_transport_header(skb) - skb->head);
        skb->csum_offset = proto == IPPROTO_TCP ? offsetof(struct tcphdr, check)
                                                : offsetof(struct udphdr, check);
    } else {
        *check = csum_ipv6_magic(&SRC, &DST, tlen, proto, csum_partial(t, (int)tlen, 0));
    }
    memset(skb->cb, 0, sizeof(skb->cb));
    return skb;
}

constexpr u16 F_FIN = 0x0001, F_PSH = 0x0008, F_ACK = 0x0010;

bool tcp_sum_ok(struct sk_buff *s)
{
    const struct ipv6hdr *ip6 = ipv6_hdr(s);
    unsigned int tlen = s->len - skb_transport_offset(s);
    return csum_ipv6_magic(&ip6->saddr, &ip6->daddr, tlen, IPPROTO_TCP,
                           skb_checksum(s, skb_transport_offset(s), (int)tlen, 0)) == 0;
}

} // namespace

KTEST(ipv6_offload, tcp_cut_in_software)
{
    struct sk_buff *skb = packet(IPPROTO_TCP, 0xfffffc00, 4000, F_ACK | F_PSH | F_FIN, true);
    KASSERT(skb);
    skb_shinfo(skb)->gso_size = MSS;
    skb_shinfo(skb)->gso_type = SKB_GSO_TCPV6;
    struct sk_buff *segs = skb_gso_segment(skb, 0);
    KASSERT(!IS_ERR_OR_NULL(segs), "%ld", IS_ERR(segs) ? PTR_ERR(segs) : 0L);
    const unsigned int want[] = { MSS, MSS, 4000 - 2 * MSS };
    unsigned int n = 0;
    u32 seq = 0xfffffc00;
    for (struct sk_buff *s = segs; s; s = s->next, n++) {
        KASSERT(n < 3);
        const struct tcphdr *th = tcp_hdr(s);
        const unsigned int payload = s->len - skb_transport_offset(s) - sizeof(struct tcphdr);
        KEXPECT_EQ(payload, want[n], "segment %u", n);
        KEXPECT_EQ(ntohl(th->seq), seq, "segment %u", n);
        KEXPECT_EQ((int)th->fin, s->next ? 0 : 1, "segment %u", n);
        KEXPECT_EQ((int)ntohs(ipv6_hdr(s)->payload_len), (int)(s->len - 40), "segment %u", n);
        KEXPECT(tcp_sum_ok(s), "segment %u: sum", n);
        seq += payload;
    }
    KEXPECT_EQ(n, 3u);
    kfree_skb_list(segs);
    kfree_skb(skb);
}

KTEST(ipv6_offload, udp_cut_into_fragments)
{
    // 4000 bytes of UDP: its header and 3992 bytes of data.
    struct sk_buff *skb = packet(IPPROTO_UDP, 0, 3992, 0, true);
    KASSERT(skb);
    skb_shinfo(skb)->gso_size = MSS;
    skb_shinfo(skb)->gso_type = SKB_GSO_UDP;
    skb_shinfo(skb)->ip6_frag_id = htonl(0xabcd1234);
    struct sk_buff *segs = skb_gso_segment(skb, 0);
    KASSERT(!IS_ERR_OR_NULL(segs), "%ld", IS_ERR(segs) ? PTR_ERR(segs) : 0L);
    u8 *whole = (u8 *)kzalloc(4000, GFP_KERNEL);
    KASSERT(whole);
    const unsigned int offsets[] = { 0, MSS, 2 * MSS };
    unsigned int n = 0, got = 0;
    for (struct sk_buff *s = segs; s; s = s->next, n++) {
        KASSERT(n < 3);
        const struct ipv6hdr *ip6 = ipv6_hdr(s);
        KEXPECT_EQ(ip6->nexthdr, NEXTHDR_FRAGMENT, "fragment %u", n);
        struct frag_hdr fh;
        KASSERT(skb_copy_bits(s, skb_network_offset(s) + 40, &fh, sizeof(fh)) == 0);
        KEXPECT_EQ(fh.nexthdr, IPPROTO_UDP);
        KEXPECT_EQ(fh.identification, htonl(0xabcd1234), "fragment %u", n);
        KEXPECT_EQ(ntohs(fh.frag_off) & ~7u, offsets[n], "fragment %u", n);
        KEXPECT_EQ(ntohs(fh.frag_off) & IP6_MF, s->next ? IP6_MF : 0, "fragment %u", n);
        int data = (int)ntohs(ip6->payload_len) - 8;
        KEXPECT_EQ(data, (int)(s->len - skb_network_offset(s)) - 48, "fragment %u", n);
        if (data > 0 && got + (unsigned)data <= 4000 && (ntohs(fh.frag_off) & ~7u) == got) {
            KASSERT(skb_copy_bits(s, skb_network_offset(s) + 48, whole + got, data) == 0);
            got += (unsigned)data;
        }
    }
    KEXPECT_EQ(n, 3u);
    KEXPECT_EQ(got, 4000u);
    // Put together, the datagram is the one sent, its sum complete.
    auto *uh = (struct udphdr *)whole;
    KEXPECT_EQ(ntohs(uh->len), 4000);
    KEXPECT_EQ(csum_ipv6_magic(&SRC, &DST, 4000, IPPROTO_UDP, csum_partial(whole, 4000, 0)),
               (__sum16)0);
    bool same = true;
    for (unsigned int i = 8; i < 4000; i++)
        same &= whole[i] == pattern(i - 8);
    KEXPECT(same, "data changed");
    kfree(whole);
    kfree_skb_list(segs);
    kfree_skb(skb);
}

// Cutting a datagram whose headers a clone still shares (a tap, a looped
// copy) leaves the clone's bytes as they were.
KTEST(ipv6_offload, udp_cut_from_a_shared_packet_leaves_the_copy)
{
    struct sk_buff *skb = packet(IPPROTO_UDP, 0, 3992, 0, true);
    KASSERT(skb);
    skb_shinfo(skb)->gso_size = MSS;
    skb_shinfo(skb)->gso_type = SKB_GSO_UDP;
    struct sk_buff *kept = skb_clone(skb, GFP_KERNEL);
    KASSERT(kept);
    u8 before[48];
    KASSERT(skb_copy_bits(kept, skb_network_offset(kept), before, sizeof(before)) == 0);
    struct sk_buff *segs = skb_gso_segment(skb, 0);
    KEXPECT(!IS_ERR_OR_NULL(segs), "%ld", IS_ERR(segs) ? PTR_ERR(segs) : 0L);
    u8 after[48];
    KASSERT(skb_copy_bits(kept, skb_network_offset(kept), after, sizeof(after)) == 0);
    KEXPECT(!memcmp(before, after, sizeof(before)), "the clone's headers changed");
    if (!IS_ERR_OR_NULL(segs))
        kfree_skb_list(segs);
    kfree_skb(skb);
    kfree_skb(kept);
}

KTEST(ipv6_offload, refusals)
{
    const netdev_features_t all = NETIF_F_GSO_MASK | NETIF_F_SG | NETIF_F_HW_CSUM;
    struct rcase {
        const char *what;
        u8 proto;
        unsigned int payload;
        int type;
        unsigned short size;
        netdev_features_t features;
        long want;              // a segment count for a segmenting device, or an error
    };
    const rcase cases[] = {
        { "a device counts TCP", IPPROTO_TCP, 4000, SKB_GSO_TCPV6 | SKB_GSO_DODGY, MSS, all, 3 },
        { "a device counts UDP", IPPROTO_UDP, 4000, SKB_GSO_UDP | SKB_GSO_DODGY, MSS, all, 3 },
        { "IPv4 TCP type", IPPROTO_TCP, 4000, SKB_GSO_TCPV4, MSS, 0, -EINVAL },
        { "FCoE bit", IPPROTO_TCP, 4000, SKB_GSO_TCPV6 | SKB_GSO_FCOE, MSS, 0, -EINVAL },
        { "UDP no longer than a segment", IPPROTO_UDP, MSS - 8, SKB_GSO_UDP, MSS, 0, -EINVAL },
        { "UDP segment size not a multiple of 8", IPPROTO_UDP, 4000, SKB_GSO_UDP, 1449, 0,
          -EINVAL },
        { "no next-header handler", 59, 4000, SKB_GSO_TCPV6, MSS, 0, -EPROTONOSUPPORT },
    };
    for (const auto &c : cases) {
        struct sk_buff *skb = packet(c.proto == 59 ? (u8)IPPROTO_TCP : c.proto, 1, c.payload, F_ACK,
                                     true);
        KASSERT(skb);
        if (c.proto == 59)
            ipv6_hdr(skb)->nexthdr = 59;
        skb_shinfo(skb)->gso_size = c.size;
        skb_shinfo(skb)->gso_type = c.type;
        struct sk_buff *segs = skb_gso_segment(skb, c.features);
        long got = IS_ERR(segs) ? PTR_ERR(segs) : segs ? -1000 : skb_shinfo(skb)->gso_segs;
        KEXPECT_EQ(got, c.want, "%s", c.what);
        if (!IS_ERR_OR_NULL(segs))
            kfree_skb_list(segs);
        kfree_skb(skb);
    }
    // A fixed header cut short.
    struct sk_buff *skb = packet(IPPROTO_TCP, 1, 0, F_ACK, true);
    KASSERT(skb);
    skb_trim(skb, 30);
    skb_shinfo(skb)->gso_size = MSS;
    skb_shinfo(skb)->gso_type = SKB_GSO_TCPV6;
    KEXPECT_EQ(PTR_ERR(ipv6_gso_segment(skb, 0)), -EINVAL);
    KEXPECT_EQ(ipv6_gso_send_check(skb), -EINVAL);
    kfree_skb(skb);
}

namespace {

struct gro6_list : gro_list {
    gro6_list() { receive = ipv6_gro_receive; }
};

// The held packet of the list, taken off it.
struct sk_buff *take_held(gro_list &l)
{
    struct sk_buff *held = l.head;
    if (held) {
        l.head = held->next;
        held->next = nullptr;
    }
    return held;
}

} // namespace

KTEST(ipv6_offload, in_order_segments_merge_until_a_push)
{
    for (int hbh = 0; hbh < 2; hbh++) {
        gro6_list l;
        pkt_opts o;
        o.hop_by_hop = hbh != 0;
        struct sk_buff *a = packet(IPPROTO_TCP, 1000, MSS, F_ACK, false, o);
        struct sk_buff *b = packet(IPPROTO_TCP, 1000 + MSS, MSS, F_ACK, false, o);
        struct sk_buff *c = packet(IPPROTO_TCP, 1000 + 2 * MSS, 500, F_ACK | F_PSH, false, o);
        KASSERT(a && b && c);
        KEXPECT(l.offer(a) == nullptr, "hop-by-hop %d", hbh);
        KASSERT(l.head == a, "the first segment is held (hop-by-hop %d)", hbh);
        KEXPECT(l.offer(b) == nullptr);
        KEXPECT(NAPI_GRO_CB(b)->same_flow, "the next segment merges (hop-by-hop %d)", hbh);
        // A short one with PSH merges and sends the held packet up.
        KEXPECT(l.offer(c) == &l.head);
        KEXPECT(NAPI_GRO_CB(c)->same_flow);
        struct sk_buff *held = take_held(l);
        KASSERT(held);
        const unsigned int hlen = 40 + (hbh ? 8 : 0);
        KEXPECT_EQ(NAPI_GRO_CB(held)->count, 3);
        KEXPECT_EQ(held->len, hlen + sizeof(struct tcphdr) + 2 * MSS + 500);
        KEXPECT_EQ(ipv6_gro_complete(held, 0), 0);
        KEXPECT_EQ((int)ntohs(ipv6_hdr(held)->payload_len), (int)(held->len - 40));
        KEXPECT_EQ(skb_transport_offset(held), (int)hlen);
        KEXPECT(skb_shinfo(held)->gso_type & SKB_GSO_TCPV6);
        KEXPECT_EQ(skb_shinfo(held)->gso_segs, 3);
        const unsigned int tlen = held->len - hlen;
        KEXPECT_EQ(tcp_hdr(held)->check,
                   (__sum16)~csum_ipv6_magic(&SRC, &DST, tlen, IPPROTO_TCP, 0));
        KEXPECT_EQ((int)tcp_hdr(held)->psh, 1);
        kfree_skb(held);
        free_merged(b);
        free_merged(c);
    }
}

// What the held packet and the newcomer become when they differ.
KTEST(ipv6_offload, segments_that_differ)
{
    struct dcase {
        const char *what;
        pkt_opts o;
        bool bad_sum;
        bool merged;            // the newcomer went into the held packet
        bool held_flushed;      // the held packet goes up now
    };
    pkt_opts tclass;
    tclass.tclass = 0x20;
    pkt_opts longer;
    longer.payload_len_delta = 8;
    pkt_opts hbh;
    hbh.hop_by_hop = true;
    const dcase cases[] = {
        { "traffic class", tclass, false, false, true },
        { "payload_len past the packet", longer, false, false, true },
        { "a hop-by-hop header the held one lacks", hbh, false, false, false },
        { "bad sum", {}, true, false, false },
    };
    for (const auto &c : cases) {
        gro6_list l;
        struct sk_buff *a = packet(IPPROTO_TCP, 1000, MSS, F_ACK, false);
        struct sk_buff *b = packet(IPPROTO_TCP, 1000 + MSS, MSS, F_ACK, false, c.o);
        KASSERT(a && b);
        if (c.bad_sum)
            tcp_hdr(b)->check ^= 1;
        KASSERT(l.offer(a) == nullptr && l.head == a, "%s", c.what);
        struct sk_buff **pp = l.offer(b);
        bool merged = NAPI_GRO_CB(b)->same_flow && !NAPI_GRO_CB(b)->flush;
        KEXPECT_EQ(merged, c.merged, "%s", c.what);
        KEXPECT_EQ(pp == &l.head && l.head == a, c.held_flushed, "%s", c.what);
        KEXPECT_EQ(NAPI_GRO_CB(a)->count, 1, "%s: nothing merged", c.what);
        if (l.head == b)
            take_held(l);
        kfree_skb(b);
    }
}

// Malformed extension headers in front of TCP: never merged, nothing
// read past the packet.
KTEST(ipv6_offload, malformed_headers_go_up_alone)
{
    struct mcase {
        const char *what;
        unsigned int trim;      // bytes the packet is cut to
        u8 hdrlen;              // of the hop-by-hop header
    };
    const mcase cases[] = {
        { "fixed header cut", 30, 0 },
        { "hop-by-hop cut", 44, 0 },
        { "hop-by-hop longer than the packet", 0, 200 },
    };
    for (const auto &c : cases) {
        gro6_list l;
        pkt_opts o;
        o.hop_by_hop = true;
        struct sk_buff *skb = packet(IPPROTO_TCP, 1, 100, F_ACK, false, o);
        KASSERT(skb);
        if (c.hdrlen)
            skb->data[41] = c.hdrlen;
        if (c.trim)
            skb_trim(skb, c.trim);
        KEXPECT(l.offer(skb) == nullptr, "%s", c.what);
        KEXPECT(NAPI_GRO_CB(skb)->flush, "%s: passed up", c.what);
        if (l.head == skb)
            take_held(l);
        kfree_skb(skb);
    }
}
