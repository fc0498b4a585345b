// TCP offload through the IPv4 dispatch: a large segment cut in software
// (sequence numbers, flags, lengths and sums of every piece), the count a
// segmenting device is handed and what it refuses, and the merge of
// received segments (held, merged, flushed, completed, refused).
#include <tovra/ktest.h>
#include <tovra/tcp.h>
#include <tovra/ip.h>
#include <tovra/gro.h>
#include <tovra/skbuff.h>
#include <tovra/netdevice.h>
#include <tovra/netdev_features.h>
#include <tovra/checksum.h>
#include <tovra/string.h>
#include <tovra/errno.h>
#include <uapi/tovra/if_ether.h>
#include "gro_ktest.h"

extern "C" {
struct sk_buff *inet_gso_segment(struct sk_buff *skb, netdev_features_t features);
struct sk_buff **inet_gro_receive(struct sk_buff **head, struct sk_buff *skb);
int inet_gro_complete(struct sk_buff *skb, int nhoff);
}

namespace {

constexpr __be32 SADDR = htonl(0x0a000001);
constexpr __be32 DADDR = htonl(0x0a000002);
constexpr unsigned int MSS = 1448;

// Byte i of the stream.
u8 pattern(u32 i)
{
    return (u8)(i * 7 + 3);
}

// An IPv4 TCP segment at data (link header = network header); its TCP sum
// is the pseudo-header sum an offloading sender leaves (partial) or the
// full one. Consecutive packets of a flow carry consecutive identifications.
struct sk_buff *tcp_packet(u32 seq, unsigned int payload, u16 flags, u16 window, bool partial,
                           u16 id = 100)
{
    const unsigned int tlen = sizeof(struct tcphdr) + payload;
    // Received ones in buffers as a driver allocates them (a page
    // fragment for the head), those to be cut in plain ones.
    struct sk_buff *skb = partial ? alloc_skb(64 + sizeof(struct iphdr) + tlen, GFP_KERNEL)
                                  : __netdev_alloc_skb(nullptr, sizeof(struct iphdr) + tlen,
                                                       GFP_ATOMIC);
    if (!skb)
        return nullptr;
    if (partial)
        skb_reserve(skb, 64);
    skb->protocol = htons(ETH_P_IP);
    skb_reset_mac_header(skb);
    skb_reset_network_header(skb);
    auto *iph = (struct iphdr *)skb_put(skb, sizeof(struct iphdr));
    memset(iph, 0, sizeof(*iph));
    iph->version = 4;
    iph->ihl = 5;
    iph->tot_len = htons((u16)(sizeof(*iph) + tlen));
    iph->id = htons(id);
    iph->frag_off = htons(IP_DF);
    iph->ttl = 64;
    iph->protocol = IPPROTO_TCP;
    iph->saddr = SADDR;
    iph->daddr = DADDR;
    iph->check = ip_fast_csum(iph, 5);
    skb_set_transport_header(skb, sizeof(*iph));
    auto *th = (struct tcphdr *)skb_put(skb, sizeof(struct tcphdr));
    memset(th, 0, sizeof(*th));
    th->source = htons(40000);
    th->dest = htons(80);
    th->seq = htonl(seq);
    th->ack_seq = htonl(5000);
    th->doff = 5;
    tcp_flag_word(th) |= htonl((u32)flags << 16);
    th->window = htons(window);
    u8 *data = (u8 *)skb_put(skb, payload);
    for (unsigned int i = 0; i < payload; i++)
        data[i] = pattern(seq + i);
    if (partial)
        th->check = (__sum16)~csum_tcpudp_magic(SADDR, DADDR, (u16)tlen, IPPROTO_TCP, 0);
    else
        th->check = csum_tcpudp_magic(SADDR, DADDR, (u16)tlen, IPPROTO_TCP,
                                      csum_partial(th, (int)tlen, 0));
    memset(skb->cb, 0, sizeof(skb->cb));
    return skb;
}

constexpr u16 F_FIN = 0x0001, F_PSH = 0x0008, F_ACK = 0x0010, F_CWR = 0x0080, F_URG = 0x0020;

bool tcp_sum_ok(struct sk_buff *s)
{
    const struct iphdr *iph = ip_hdr(s);
    unsigned int tlen = s->len - skb_transport_offset(s);
    return csum_tcpudp_magic(iph->saddr, iph->daddr, (u16)tlen, IPPROTO_TCP,
                             skb_checksum(s, skb_transport_offset(s), (int)tlen, 0)) == 0;
}

} // namespace

KTEST(tcp_offload, software_cut_gives_each_segment_its_sequence_flags_and_sum)
{
    struct sk_buff *skb = tcp_packet(0xfffffc00, 4000, F_ACK | F_PSH | F_FIN | F_CWR, 1000, true);
    KASSERT(skb);
    skb_shinfo(skb)->gso_size = MSS;
    skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4;
    skb->ip_summed = CHECKSUM_PARTIAL;
    skb->csum_start = (u16)(skb_transport_header(skb) - skb->head);
    skb->csum_offset = offsetof(struct tcphdr, check);

    struct sk_buff *segs = inet_gso_segment(skb, 0);
    KASSERT(!IS_ERR_OR_NULL(segs), "%ld", IS_ERR(segs) ? PTR_ERR(segs) : 0L);
    const unsigned int want[] = { MSS, MSS, 4000 - 2 * MSS };
    unsigned int n = 0;
    u32 seq = 0xfffffc00;
    for (struct sk_buff *s = segs; s; s = s->next, n++) {
        KASSERT(n < 3);
        const struct tcphdr *th = tcp_hdr(s);
        const unsigned int payload = s->len - skb_transport_offset(s) - sizeof(struct tcphdr);
        const bool last = !s->next;
        KEXPECT_EQ(payload, want[n], "segment %u", n);
        KEXPECT_EQ(ntohl(th->seq), seq, "segment %u", n);
        KEXPECT_EQ((int)th->cwr, n == 0 ? 1 : 0, "segment %u", n);
        KEXPECT_EQ((int)th->fin, last ? 1 : 0, "segment %u", n);
        KEXPECT_EQ((int)th->psh, last ? 1 : 0, "segment %u", n);
        KEXPECT_EQ((int)ntohs(ip_hdr(s)->tot_len), (int)(s->len - skb_network_offset(s)),
                   "segment %u", n);
        KEXPECT(tcp_sum_ok(s), "segment %u: sum", n);
        u8 byte0;
        KASSERT(skb_copy_bits(s, (int)(skb_transport_offset(s) + sizeof(struct tcphdr)), &byte0,
                              1) == 0);
        KEXPECT_EQ(byte0, pattern(seq), "segment %u", n);
        seq += payload;
    }
    KEXPECT_EQ(n, 3u);
    kfree_skb_list(segs);
    kfree_skb(skb);
}

KTEST(tcp_offload, segmenting_device_gets_a_count_or_a_refusal)
{
    struct dcase {
        const char *what;
        unsigned int payload;
        unsigned short gso_size;
        int type;
        long want;              // segment count, or a negative error
    };
    const dcase cases[] = {
        { "three from an untrusted source", 4000, MSS, SKB_GSO_TCPV4 | SKB_GSO_DODGY, 3 },
        { "exactly two", 2 * MSS, MSS, SKB_GSO_TCPV4 | SKB_GSO_DODGY, 2 },
        { "no longer than the MSS", MSS, MSS, SKB_GSO_TCPV4 | SKB_GSO_DODGY, -EINVAL },
        { "FCoE", 4000, MSS, SKB_GSO_TCPV4 | SKB_GSO_DODGY | SKB_GSO_FCOE, -EINVAL },
        { "not TCP", 4000, MSS, SKB_GSO_DODGY, -EINVAL },
        { "segment size 0", 4000, 0, SKB_GSO_TCPV4 | SKB_GSO_DODGY, -EINVAL },
    };
    const netdev_features_t all = NETIF_F_GSO_MASK | NETIF_F_SG | NETIF_F_HW_CSUM;
    for (const dcase &c : cases) {
        struct sk_buff *skb = tcp_packet(1, c.payload, F_ACK, 1000, true);
        KASSERT(skb);
        skb_shinfo(skb)->gso_size = c.gso_size;
        skb_shinfo(skb)->gso_type = c.type;
        skb->ip_summed = CHECKSUM_PARTIAL;
        struct sk_buff *segs = inet_gso_segment(skb, all);
        long got = IS_ERR(segs) ? PTR_ERR(segs) : segs ? -1000 : skb_shinfo(skb)->gso_segs;
        KEXPECT_EQ(got, c.want, "%s", c.what);
        if (!IS_ERR_OR_NULL(segs))
            kfree_skb_list(segs);
        kfree_skb(skb);
    }
    // A header shorter than 20 bytes is refused before anything is cut.
    struct sk_buff *skb = tcp_packet(1, 4000, F_ACK, 1000, true);
    KASSERT(skb);
    tcp_hdr(skb)->doff = 4;
    skb_shinfo(skb)->gso_size = MSS;
    skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4;
    KEXPECT_EQ(PTR_ERR(inet_gso_segment(skb, 0)), -EINVAL);
    kfree_skb(skb);

    // The device's sum is prepared only over a whole header.
    skb = tcp_packet(1, 0, F_ACK, 1000, true);
    KASSERT(skb);
    skb_trim(skb, sizeof(struct iphdr) + 19);
    __skb_pull(skb, sizeof(struct iphdr));
    KEXPECT_EQ(tcp_v4_gso_send_check(skb), -EINVAL);
    kfree_skb(skb);
}

using gro_ktest::gro_list;
using gro_ktest::free_merged;

KTEST(tcp_offload, consecutive_segments_merge_until_a_push)
{
    gro_list l;
    struct sk_buff *a = tcp_packet(1000, MSS, F_ACK, 1000, false);
    struct sk_buff *b = tcp_packet(1000 + MSS, MSS, F_ACK | F_CWR, 1000, false, 101);
    KASSERT(a && b);
    KEXPECT(l.offer(a) == nullptr);
    KASSERT(l.head == a, "the first segment is held");

    // CWR on the new segment: not merged, the held one goes up.
    KEXPECT(l.offer(b) == &l.head);
    KEXPECT(!NAPI_GRO_CB(b)->same_flow);
    kfree_skb(b);

    struct sk_buff *c = tcp_packet(1000 + MSS, MSS, F_ACK, 1000, false, 101);
    struct sk_buff *d = tcp_packet(1000 + 2 * MSS, 500, F_ACK | F_PSH, 1000, false, 102);
    KASSERT(c && d);
    KEXPECT(l.offer(c) == nullptr);
    KEXPECT(NAPI_GRO_CB(c)->same_flow, "the next segment merges");
    // A short one with PSH merges and sends the held buffer up at once.
    KEXPECT(l.offer(d) == &l.head);
    KEXPECT(NAPI_GRO_CB(d)->same_flow);

    struct sk_buff *held = l.head;
    l.head = held->next;
    held->next = nullptr;
    KEXPECT_EQ(NAPI_GRO_CB(held)->count, 3);
    KEXPECT_EQ(held->len, sizeof(struct iphdr) + sizeof(struct tcphdr) + 2 * MSS + 500);
    KEXPECT_EQ(inet_gro_complete(held, 0), 0);
    const struct tcphdr *th = tcp_hdr(held);
    KEXPECT_EQ((int)th->psh, 1, "the push is carried to the held header");
    KEXPECT_EQ(skb_shinfo(held)->gso_segs, 3);
    KEXPECT(skb_shinfo(held)->gso_type & SKB_GSO_TCPV4);
    KEXPECT_EQ(held->ip_summed, CHECKSUM_PARTIAL);
    // The completed sum is the pseudo-header part a device finishes.
    const unsigned int tlen = held->len - skb_transport_offset(held);
    KEXPECT_EQ(th->check, (__sum16)~csum_tcpudp_magic(SADDR, DADDR, (u16)tlen, IPPROTO_TCP, 0));
    KEXPECT_EQ(ntohs(ip_hdr(held)->tot_len), held->len);
    kfree_skb(held);
    free_merged(c);
    free_merged(d);
}

KTEST(tcp_offload, segments_that_differ_are_not_merged)
{
    struct rcase {
        const char *what;
        u32 seq;
        u16 flags;
        u16 window;
        bool bad_sum;
        bool held_flushed;
        bool new_flushed;
    };
    const rcase cases[] = {
        { "another window", 1000 + MSS, F_ACK, 999, false, true, false },
        { "out of order", 1000 + MSS + 1, F_ACK, 1000, false, true, false },
        { "urgent data", 1000 + MSS, F_ACK | F_URG, 1000, false, true, true },
        { "a bad sum", 1000 + MSS, F_ACK, 1000, true, false, true },
    };
    for (const rcase &c : cases) {
        gro_list l;
        struct sk_buff *a = tcp_packet(1000, MSS, F_ACK, 1000, false);
        struct sk_buff *b = tcp_packet(c.seq, MSS, c.flags, c.window, false, 101);
        KASSERT(a && b);
        if (c.bad_sum)
            tcp_hdr(b)->check ^= htons(1);
        l.offer(a);
        struct sk_buff **pp = l.offer(b);
        KEXPECT(!NAPI_GRO_CB(b)->same_flow, "%s", c.what);
        KEXPECT_EQ(pp == &l.head && *pp == a, c.held_flushed, "%s", c.what);
        KEXPECT_EQ(!!NAPI_GRO_CB(b)->flush, c.new_flushed, "%s", c.what);
        KEXPECT_EQ(NAPI_GRO_CB(a)->count, 1, "%s", c.what);
        if (l.head != b)
            kfree_skb(b);
    }
}
