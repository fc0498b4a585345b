// IPv4 and GRE offload dispatch with test transports: which held packets
// stay in the flow and which are flushed, the completed header's length
// and sum, the identifications and lengths of segments, the refusals, and
// GRE's flags, keys and checksum.
#include <tovra/ktest.h>
#include <tovra/ip.h>
#include <tovra/gro.h>
#include <tovra/skbuff.h>
#include <tovra/netdevice.h>
#include <tovra/checksum.h>
#include <tovra/rcupdate.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/errno.h>

extern "C" {
struct sk_buff *inet_gso_segment(struct sk_buff *skb, netdev_features_t features);
struct sk_buff **inet_gro_receive(struct sk_buff **head, struct sk_buff *skb);
int inet_gro_complete(struct sk_buff *skb, int nhoff);
struct sk_buff **gre_gro_receive(struct sk_buff **head, struct sk_buff *skb);
int gre_gro_complete(struct sk_buff *skb, int nhoff);
struct sk_buff *gre_gso_segment(struct sk_buff *skb, netdev_features_t features);
}

namespace {

constexpr u8 PROTO_TEST = 253;      // reserved for experiments
constexpr u8 PROTO_NONE = 254;      // no offload
constexpr u16 TYPE_TEST = 0x88B5;   // local experimental Ethertype

struct calls {
    int receive;
    int complete;
    int complete_nhoff;
    int segment;
    unsigned int transport_off;
};
calls seen;

struct sk_buff **test_gro_receive(struct sk_buff **, struct sk_buff *skb)
{
    seen.receive++;
    seen.transport_off = skb_gro_offset(skb);
    return nullptr;
}

int test_gro_complete(struct sk_buff *, int nhoff)
{
    seen.complete++;
    seen.complete_nhoff = nhoff;
    return 0;
}

// Cuts the transport payload into gso_size pieces, each behind a copy of
// the IPv4 header.
struct sk_buff *test_gso_segment(struct sk_buff *skb, netdev_features_t)
{
    seen.segment++;
    unsigned int hl = (unsigned int)(skb->data - skb_network_header(skb));
    unsigned int mss = skb_shinfo(skb)->gso_size;
    struct sk_buff *segs = nullptr, **tail = &segs;
    for (unsigned int off = 0; off < skb->len; off += mss) {
        unsigned int n = skb->len - off < mss ? skb->len - off : mss;
        struct sk_buff *s = alloc_skb(64 + hl + n, GFP_ATOMIC);
        if (!s) {
            kfree_skb_list(segs);
            return (struct sk_buff *)ERR_PTR(-ENOMEM);
        }
        skb_reserve(s, 64);
        skb_reset_mac_header(s);
        skb_reset_network_header(s);
        memcpy(skb_put(s, hl), skb_network_header(skb), hl);
        memcpy(skb_put(s, n), skb->data + off, n);
        *tail = s;
        tail = &s->next;
    }
    return segs;
}

const struct net_offload test_offload = {
    .callbacks = {
        .gso_segment = test_gso_segment,
        .gro_receive = test_gro_receive,
        .gro_complete = test_gro_complete,
    },
};

struct packet_offload test_type_offload = {
    .type = htons(TYPE_TEST),
    .callbacks = {
        .gro_receive = test_gro_receive,
        .gro_complete = test_gro_complete,
    },
};

struct iphdr base_header(unsigned int payload)
{
    struct iphdr h = {};
    h.version = 4;
    h.ihl = 5;
    h.tot_len = htons((u16)(20 + payload));
    h.id = htons(100);
    h.frag_off = htons(IP_DF);
    h.ttl = 64;
    h.protocol = PROTO_TEST;
    h.saddr = htonl(0x0a000001);
    h.daddr = htonl(0x0a000002);
    h.check = ip_fast_csum(&h, 5);
    return h;
}

// A received packet as the GRO core offers it: data at the header.
struct sk_buff *gro_packet(const void *hdr, unsigned int hlen, unsigned int payload)
{
    struct sk_buff *skb = alloc_skb(64 + hlen + payload, GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb_reserve(skb, 64);
    skb_reset_mac_header(skb);
    skb_reset_network_header(skb);
    memcpy(skb_put(skb, hlen), hdr, hlen);
    memset(skb_put(skb, payload), 0x5a, payload);
    memset(skb->cb, 0, sizeof(skb->cb));
    NAPI_GRO_CB(skb)->count = 1;
    return skb;
}

struct offloads {
    bool ok;
    offloads()
    {
        seen = {};
        ok = inet_add_offload(&test_offload, PROTO_TEST) == 0;
        dev_add_offload(&test_type_offload);
    }
    ~offloads()
    {
        dev_remove_offload(&test_type_offload);
        inet_del_offload(&test_offload, PROTO_TEST);
        synchronize_net();
    }
};

} // namespace

KTEST(inet_offload, gro_keeps_one_flow_and_flushes_what_differs)
{
    offloads o;
    KASSERT(o.ok);
    enum { SAME, FLUSH_HELD, NOT_FLOW, FLUSH_NEW };
    struct {
        const char *what;
        void (*change)(struct iphdr *h);
        int held;           // what becomes of the held packet
        bool called;        // the transport sees the new packet
        bool new_flush;
        bool id_follows;
    } cases[] = {
        { "next identification", [](struct iphdr *h) { h->id = htons(101); }, SAME, true, false,
          true },
        { "identification jumps", [](struct iphdr *h) { h->id = htons(105); }, SAME, true, false,
          false },
        { "TTL", [](struct iphdr *h) { h->id = htons(101); h->ttl = 63; }, FLUSH_HELD, true,
          false, true },
        { "TOS", [](struct iphdr *h) { h->id = htons(101); h->tos = 0x10; }, FLUSH_HELD, true,
          false, true },
        { "DF", [](struct iphdr *h) { h->id = htons(101); h->frag_off = 0; }, FLUSH_HELD, true,
          false, true },
        { "MF", [](struct iphdr *h) { h->id = htons(101); h->frag_off = htons(IP_DF | IP_MF); },
          FLUSH_HELD, true, true, true },
        { "offset", [](struct iphdr *h) { h->id = htons(101); h->frag_off = htons(IP_DF | 8); },
          FLUSH_HELD, true, true, true },
        { "length", [](struct iphdr *h) { h->id = htons(101); h->tot_len = htons(30); },
          FLUSH_HELD, true, true, true },
        { "source", [](struct iphdr *h) { h->id = htons(101); h->saddr = htonl(0x0a000009); },
          NOT_FLOW, true, false, false },
        { "options", [](struct iphdr *h) { h->ihl = 6; }, SAME, false, true, false },
        { "checksum", [](struct iphdr *h) { h->id = htons(101); h->ttl = 0; }, SAME, false,
          true, false },
        { "protocol", [](struct iphdr *h) { h->protocol = PROTO_NONE; }, SAME, false, true,
          false },
    };
    for (auto &c : cases) {
        struct iphdr held_h = base_header(40);
        struct sk_buff *held = gro_packet(&held_h, sizeof(held_h), 40);
        struct iphdr h = base_header(40);
        c.change(&h);
        h.check = 0;
        h.check = ip_fast_csum(&h, h.ihl);
        if (strcmp(c.what, "checksum") == 0)
            h.check ^= 1;       // a TTL of 0 marks the case; the sum is wrong
        struct sk_buff *skb = gro_packet(&h, sizeof(h), 40);
        KASSERT(held && skb);
        NAPI_GRO_CB(held)->same_flow = 1;
        struct sk_buff *head = held;
        seen = {};
        struct sk_buff **pp = inet_gro_receive(&head, skb);
        KEXPECT(pp == nullptr, "%s", c.what);
        KEXPECT_EQ(seen.receive, c.called ? 1 : 0, "%s", c.what);
        KEXPECT_EQ(!!NAPI_GRO_CB(skb)->flush, c.new_flush, "%s", c.what);
        if (c.called)
            KEXPECT_EQ(seen.transport_off, 20u, "%s", c.what);
        if (c.called && c.held == SAME) {
            KEXPECT_EQ(NAPI_GRO_CB(held)->same_flow, 1, "%s", c.what);
            KEXPECT_EQ(NAPI_GRO_CB(held)->flush, 0, "%s", c.what);
        } else if (c.held == FLUSH_HELD) {
            KEXPECT_EQ(NAPI_GRO_CB(held)->same_flow, 1, "%s", c.what);
            KEXPECT(NAPI_GRO_CB(held)->flush != 0, "%s", c.what);
        } else if (c.held == NOT_FLOW) {
            KEXPECT_EQ(NAPI_GRO_CB(held)->same_flow, 0, "%s", c.what);
        }
        if (c.called && c.held != NOT_FLOW)
            KEXPECT_EQ(NAPI_GRO_CB(held)->flush_id == 0, c.id_follows, "%s: %u", c.what,
                       NAPI_GRO_CB(held)->flush_id);
        kfree_skb(held);
        kfree_skb(skb);
    }
}

KTEST(inet_offload, gro_complete_sets_length_and_sum)
{
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);     // a transport without completion
    offloads o;
    KASSERT(o.ok);
    struct iphdr h = base_header(40);
    // Three merged segments: the packet is longer than its first header says.
    struct sk_buff *skb = gro_packet(&h, sizeof(h), 120);
    KASSERT(skb);
    KEXPECT_EQ(inet_gro_complete(skb, 0), 0);
    auto *iph = (struct iphdr *)skb->data;
    KEXPECT_EQ(ntohs(iph->tot_len), 140);
    KEXPECT_EQ(ip_fast_csum(iph, 5), 0, "the header sum follows the new length");
    KEXPECT_EQ(seen.complete, 1);
    KEXPECT_EQ(seen.complete_nhoff, 20);
    kfree_skb(skb);

    h = base_header(40);
    h.protocol = PROTO_NONE;
    h.check = 0;
    h.check = ip_fast_csum(&h, 5);
    skb = gro_packet(&h, sizeof(h), 40);
    KASSERT(skb);
    KEXPECT_EQ(inet_gro_complete(skb, 0), -ENOSYS);
    kfree_skb(skb);
}

KTEST(inet_offload, gso_numbers_segments_and_refuses_bad_packets)
{
    offloads o;
    KASSERT(o.ok);
    struct iphdr h = base_header(250);
    struct sk_buff *skb = gro_packet(&h, sizeof(h), 250);
    KASSERT(skb);
    skb_shinfo(skb)->gso_size = 100;
    skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4;
    struct sk_buff *segs = inet_gso_segment(skb, 0);
    KASSERT(!IS_ERR_OR_NULL(segs), "%ld", PTR_ERR(segs));
    const unsigned int lens[] = { 100, 100, 50 };
    unsigned int n = 0;
    for (struct sk_buff *s = segs; s; s = s->next, n++) {
        KASSERT(n < 3);
        auto *sh = (struct iphdr *)skb_network_header(s);
        KEXPECT_EQ(ntohs(sh->id), 100 + n, "segment %u", n);
        KEXPECT_EQ(ntohs(sh->tot_len), 20 + lens[n], "segment %u", n);
        KEXPECT_EQ(ntohs(sh->frag_off), (u16)IP_DF, "segment %u", n);
        KEXPECT_EQ(ip_fast_csum(sh, 5), 0, "segment %u", n);
    }
    KEXPECT_EQ(n, 3u);
    kfree_skb_list(segs);
    kfree_skb(skb);

    struct {
        const char *what;
        unsigned int gso_type;
        u8 ihl, protocol;
        unsigned int len;
        long want;
    } bad[] = {
        { "unknown type bit", SKB_GSO_TCPV4 | SKB_GSO_FCOE, 5, PROTO_TEST, 60, -EINVAL },
        { "header length 4", SKB_GSO_TCPV4, 4, PROTO_TEST, 60, -EINVAL },
        { "header past the packet", SKB_GSO_TCPV4, 15, PROTO_TEST, 40, -EINVAL },
        { "shorter than a header", SKB_GSO_TCPV4, 5, PROTO_TEST, 12, -EINVAL },
        { "no transport offload", SKB_GSO_TCPV4, 5, PROTO_NONE, 60, -EPROTONOSUPPORT },
    };
    for (auto &c : bad) {
        struct iphdr bh = base_header(40);
        bh.ihl = c.ihl;
        bh.protocol = c.protocol;
        u8 raw[64] = {};
        memcpy(raw, &bh, sizeof(bh));
        skb = gro_packet(raw, c.len, 0);
        KASSERT(skb);
        skb_shinfo(skb)->gso_size = 10;
        skb_shinfo(skb)->gso_type = c.gso_type;
        seen = {};
        segs = inet_gso_segment(skb, 0);
        KEXPECT(IS_ERR(segs) && PTR_ERR(segs) == c.want, "%s: %ld", c.what, PTR_ERR(segs));
        KEXPECT_EQ(seen.segment, 0, "%s", c.what);
        kfree_skb(skb);
    }
}

KTEST(inet_offload, gso_of_udp_shares_one_identification)
{
    // UDP is cut into IP fragments. The test transport stands in for UDP's
    // own offload for the case's time (nothing else sends meanwhile).
    const struct net_offload *udp = rcu_dereference_raw(inet_offloads[IPPROTO_UDP]);
    if (udp)
        KASSERT(inet_del_offload(udp, IPPROTO_UDP) == 0);
    synchronize_net();
    KASSERT(inet_add_offload(&test_offload, IPPROTO_UDP) == 0);
    struct iphdr h = base_header(250);
    h.protocol = IPPROTO_UDP;
    h.frag_off = 0;
    struct sk_buff *skb = gro_packet(&h, sizeof(h), 250);
    KASSERT(skb);
    skb_shinfo(skb)->gso_size = 104;
    skb_shinfo(skb)->gso_type = SKB_GSO_UDP;
    struct sk_buff *segs = inet_gso_segment(skb, 0);
    inet_del_offload(&test_offload, IPPROTO_UDP);
    synchronize_net();
    if (udp)
        KEXPECT_EQ(inet_add_offload(udp, IPPROTO_UDP), 0);
    KASSERT(!IS_ERR_OR_NULL(segs), "%ld", PTR_ERR(segs));
    const u16 frag[] = { IP_MF | 0, IP_MF | 13, 26 };
    unsigned int n = 0;
    for (struct sk_buff *s = segs; s; s = s->next, n++) {
        KASSERT(n < 3);
        auto *sh = (struct iphdr *)skb_network_header(s);
        KEXPECT_EQ(ntohs(sh->id), 100, "fragment %u", n);
        KEXPECT_EQ(ntohs(sh->frag_off), frag[n], "fragment %u", n);
        KEXPECT_EQ(ip_fast_csum(sh, 5), 0, "fragment %u", n);
    }
    KEXPECT_EQ(n, 3u);
    kfree_skb_list(segs);
    kfree_skb(skb);
}

namespace {

// A GRE header of flags with the test payload type, then the optional
// words, then 16 payload bytes; the checksum made when asked.
struct sk_buff *gre_packet(u16 flags, u32 key = 0, bool good_sum = true)
{
    u8 b[32] = {};
    unsigned int n = 4;
    b[0] = (u8)(flags >> 8);
    b[1] = (u8)flags;
    b[2] = (u8)(TYPE_TEST >> 8);
    b[3] = (u8)TYPE_TEST;
    unsigned int csum_at = 0;
    if (flags & 0x8000) {
        csum_at = n;
        n += 4;
    }
    if (flags & 0x2000) {
        __be32 k = htonl(key);
        memcpy(b + n, &k, 4);
        n += 4;
    }
    if (flags & 0x1000)
        n += 4;
    for (unsigned int i = 0; i < 16; i++)
        b[n + i] = (u8)(i * 7);
    if (flags & 0x8000) {
        __sum16 c = ip_compute_csum(b, (int)n + 16);
        if (!good_sum)
            c ^= 0x0101;
        memcpy(b + csum_at, &c, 2);
    }
    struct sk_buff *skb = gro_packet(b, n + 16, 0);
    if (skb)
        skb->ip_summed = CHECKSUM_NONE;
    return skb;
}

} // namespace

KTEST(inet_offload, gre_merges_by_flags_key_and_checksum)
{
    offloads o;
    KASSERT(o.ok);
    struct {
        const char *what;
        u16 held_flags, flags;
        u32 held_key, key;
        bool good_sum;
        bool called, flush, same_flow;
        unsigned int grehlen;
    } cases[] = {
        { "plain", 0, 0, 0, 0, true, true, false, true, 4 },
        { "same key", 0x2000, 0x2000, 7, 7, true, true, false, true, 8 },
        { "other key", 0x2000, 0x2000, 7, 8, true, true, false, false, 8 },
        { "other flags", 0, 0x2000, 0, 7, true, true, false, false, 8 },
        { "good checksum and key", 0xa000, 0xa000, 7, 7, true, true, false, true, 12 },
        { "bad checksum", 0x8000, 0x8000, 0, 0, false, false, true, true, 0 },
        { "sequence", 0x1000, 0x1000, 0, 0, true, false, true, true, 0 },
        { "routing", 0x4000, 0x4000, 0, 0, true, false, true, true, 0 },
        { "version 1", 1, 1, 0, 0, true, false, true, true, 0 },
    };
    for (auto &c : cases) {
        struct sk_buff *held = gre_packet(c.held_flags, c.held_key);
        struct sk_buff *skb = gre_packet(c.flags, c.key, c.good_sum);
        KASSERT(held && skb);
        NAPI_GRO_CB(held)->same_flow = 1;
        struct sk_buff *head = held;
        seen = {};
        gre_gro_receive(&head, skb);
        KEXPECT_EQ(seen.receive, c.called ? 1 : 0, "%s", c.what);
        KEXPECT_EQ(!!NAPI_GRO_CB(skb)->flush, c.flush, "%s", c.what);
        if (c.called) {
            KEXPECT_EQ(NAPI_GRO_CB(held)->same_flow, c.same_flow ? 1 : 0, "%s", c.what);
            KEXPECT_EQ(seen.transport_off, c.grehlen, "%s", c.what);
        }
        if (c.flags & 0x8000 && c.called)
            KEXPECT_EQ(skb->ip_summed, CHECKSUM_COMPLETE, "%s: the sum was checked", c.what);
        kfree_skb(held);
        kfree_skb(skb);
    }

    // An unknown payload type is not merged.
    struct sk_buff *skb = gre_packet(0);
    KASSERT(skb);
    skb->data[3] ^= 1;
    struct sk_buff *head = nullptr;
    seen = {};
    gre_gro_receive(&head, skb);
    KEXPECT_EQ(seen.receive, 0);
    KEXPECT(NAPI_GRO_CB(skb)->flush);
    kfree_skb(skb);

    // Completion skips the header its flags say and marks the tunnel.
    skb = gre_packet(0xa000, 3);
    KASSERT(skb);
    seen = {};
    KEXPECT_EQ(gre_gro_complete(skb, 0), 0);
    KEXPECT_EQ(seen.complete_nhoff, 12);
    KEXPECT(skb->encapsulation);
    KEXPECT_EQ(skb_shinfo(skb)->gso_type, (unsigned short)SKB_GSO_GRE);
    skb->data[3] ^= 1;
    KEXPECT_EQ(gre_gro_complete(skb, 0), -ENOENT);
    kfree_skb(skb);

    // Segmentation refuses unknown type bits and a header shorter than GRE's.
    skb = gre_packet(0);
    KASSERT(skb);
    skb_reset_transport_header(skb);
    skb->inner_network_header = (__u16)(skb->transport_header + 2);
    skb_shinfo(skb)->gso_size = 8;
    skb_shinfo(skb)->gso_type = SKB_GSO_GRE | SKB_GSO_TCPV4;
    struct sk_buff *segs = gre_gso_segment(skb, 0);
    KEXPECT(IS_ERR(segs) && PTR_ERR(segs) == -EINVAL, "%ld", PTR_ERR(segs));
    skb_shinfo(skb)->gso_type = SKB_GSO_GRE | SKB_GSO_UDP_TUNNEL;
    skb->inner_network_header = (__u16)(skb->transport_header + 4);
    segs = gre_gso_segment(skb, 0);
    KEXPECT(IS_ERR(segs) && PTR_ERR(segs) == -EINVAL, "%ld", PTR_ERR(segs));
    kfree_skb(skb);
}
