// IPv6 output without the routing table (a route of the case's own whose
// output collects what leaves) and with it (loopback delivery through a
// route added by hand): fragment geometry and the repeated headers, the
// refusals, the fixed header of connected sends, corked datagrams cut to
// fragment size and sent through the frag list, and forwarding's checks.
#include "ndisc_ktest.h"
#include "ipv6_ktest.h"
#include <tovra/mcast6.h>
#include <tovra/ktest_threads.h>
#include <tovra/sock.h>
#include <tovra/checksum.h>
#include <tovra/delay.h>
#include <tovra/new.h>
#include <tovra/rtnetlink.h>
#include <tovra/net/xfrm.h>
#include <tovra/net/xfrm_glue.h>
#include <tovra/ndisc.h>
#include <tovra/neighbour.h>
#include <tovra/mm.h>
#include <tovra/inetpeer.h>
#include <uapi/tovra/icmpv6.h>
#include <uapi/tovra/socket.h>

namespace {

using namespace ipv6_ktest;

u8 pat(int i)
{
    return (u8)(i * 11 + 1);
}

// A route on the heap (the suites' frames are small).
struct route_holder {
    test_route *r = nullptr;
    route_holder(struct net_device *dev, struct inet6_dev *idev, unsigned int mtu,
                 int (*output)(struct sk_buff *) = collect)
    {
        r = (test_route *)kzalloc(sizeof(*r), GFP_KERNEL);
        if (r)
            new (r) test_route(dev, idev, mtu, output);
    }
    ~route_holder()
    {
        if (r) {
            r->~test_route();
            kfree(r);
        }
    }
};

// A packet as output hands it on: data at the fixed header, next header
// nh, ext (extension headers) then payload bytes of the pattern.
struct sk_buff *outgoing(struct net_device *dev, u8 nh, const u8 *ext, int extlen, int payload)
{
    struct sk_buff *skb = alloc_skb((unsigned int)(128 + 40 + extlen + payload), GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb_reserve(skb, 128);
    u8 *p = skb_put(skb, (unsigned int)(40 + extlen + payload));
    memset(p, 0, 40);
    auto *h = (struct ipv6hdr *)p;
    ip6_flow_hdr(h, 0, 0);
    h->payload_len = htons((u16)(extlen + payload));
    h->nexthdr = nh;
    h->hop_limit = 64;
    h->saddr = HOST;
    h->daddr = PEER;
    memcpy(p + 40, ext, (size_t)extlen);
    for (int i = 0; i < payload; i++)
        p[40 + extlen + i] = pat(i);
    skb_reset_network_header(skb);
    skb->dev = dev;
    skb->protocol = htons(ETH_P_IPV6);
    return skb;
}

struct frag_view {
    int hlen;                   // bytes before the fragment header
    int offset;
    bool more;
    u32 id;
    int payload;                // bytes after the fragment header
};

// The fragment header of a collected fragment that repeats hlen bytes.
bool view(struct sk_buff *skb, int hlen, frag_view *v)
{
    u8 fh[8];
    if (skb_copy_bits(skb, skb_network_offset(skb) + hlen, fh, 8) < 0)
        return false;
    u16 fo = (u16)(fh[2] << 8 | fh[3]);
    v->hlen = hlen;
    v->offset = fo & IP6_OFFSET;
    v->more = fo & IP6_MF;
    v->id = (u32)fh[4] << 24 | (u32)fh[5] << 16 | (u32)fh[6] << 8 | fh[7];
    v->payload = (int)skb->len - skb_network_offset(skb) - hlen - 8;
    return ntohs(ipv6_hdr(skb)->payload_len) == skb->len - skb_network_offset(skb) - 40;
}

// Whether the collected fragments carry the pattern's bytes, after the
// fragmentable headers frag_ext of the first.
bool payload_matches(int hlen, int frag_ext, int total)
{
    int at = 0;
    for (int k = 0; k < sent.n; k++) {
        struct sk_buff *skb = sent.skb[k];
        int start = skb_network_offset(skb) + hlen + 8 + (k == 0 ? frag_ext : 0);
        for (int i = start; i < (int)skb->len; i++) {
            u8 b;
            if (skb_copy_bits(skb, i, &b, 1) < 0 || b != pat(at))
                return false;
            at++;
        }
    }
    return at == total;
}

KTEST(ipv6_output, fragments_of_a_3000_byte_packet)
{
    net_ktest::test_netdev nd("ip6out%d");
    KASSERT(nd.dev);
    route_holder rh(nd.dev, nullptr, 1500);
    KASSERT(rh.r);
    mib6_snapshot before(dev_net(nd.dev));
    struct sk_buff *skb = outgoing(nd.dev, 253, nullptr, 0, 2960);
    KASSERT(skb);
    rh.r->attach(skb);
    skb->local_df = 1;
    KEXPECT_EQ(ip6_fragment(skb, collect), 0);
    KASSERT(sent.n == 3);
    const int offs[3] = { 0, 1448, 2896 }, lens[3] = { 1448, 1448, 64 };
    u32 id0 = 0;
    for (int k = 0; k < 3; k++) {
        frag_view v;
        KEXPECT(view(sent.skb[k], 40, &v), "fragment %d payload length", k);
        KEXPECT_EQ(v.offset, offs[k], "fragment %d", k);
        KEXPECT_EQ(v.payload, lens[k], "fragment %d", k);
        KEXPECT_EQ(v.more, k < 2, "fragment %d", k);
        KEXPECT_EQ(ipv6_hdr(sent.skb[k])->nexthdr, NEXTHDR_FRAGMENT, "fragment %d", k);
        if (k == 0)
            id0 = v.id;
        KEXPECT_EQ(v.id, id0, "fragment %d", k);
    }
    KEXPECT(payload_matches(40, 0, 2960));
    KEXPECT_EQ(before.delta(IPSTATS_MIB_FRAGCREATES), 3);
    KEXPECT_EQ(before.delta(IPSTATS_MIB_FRAGOKS), 1);

    // The next packet to the same route takes the next identification.
    sent.reset();
    skb = outgoing(nd.dev, 253, nullptr, 0, 2000);
    KASSERT(skb);
    rh.r->attach(skb);
    skb->local_df = 1;
    KEXPECT_EQ(ip6_fragment(skb, collect), 0);
    frag_view v;
    KASSERT(sent.n == 2 && view(sent.skb[0], 40, &v));
    KEXPECT_EQ(v.id, id0 + 1);
}

// A packet whose checksum is still to be summed and whose sender keeps a
// clone (as a stream keeps its segments for retransmission) gets a head of
// its own when summed: its fragments still name the fragment header, and
// the kept copy is not written.
KTEST(ipv6_output, fragments_of_a_shared_packet_still_to_be_summed)
{
    net_ktest::test_netdev nd("ip6out%d");
    KASSERT(nd.dev);
    route_holder rh(nd.dev, nullptr, 1500);
    KASSERT(rh.r);
    struct sk_buff *skb = outgoing(nd.dev, 253, nullptr, 0, 2000);
    KASSERT(skb);
    rh.r->attach(skb);
    skb->local_df = 1;
    skb->ip_summed = CHECKSUM_PARTIAL;
    skb->csum_start = (u16)(skb_headroom(skb) + 40);
    skb->csum_offset = 6;
    struct sk_buff *kept = skb_clone(skb, GFP_KERNEL);
    KASSERT(kept);
    KEXPECT_EQ(ip6_fragment(skb, collect), 0);
    KEXPECT_EQ(sent.n, 2);
    for (int k = 0; k < sent.n; k++)
        KEXPECT_EQ(ipv6_hdr(sent.skb[k])->nexthdr, NEXTHDR_FRAGMENT, "fragment %d", k);
    KEXPECT_EQ(ipv6_hdr(kept)->nexthdr, 253, "the kept copy");
    kfree_skb(kept);
}

KTEST(ipv6_output, unfragmentable_headers_repeat)
{
    net_ktest::test_netdev nd("ip6out%d");
    KASSERT(nd.dev);
    route_holder rh(nd.dev, nullptr, 1280);
    KASSERT(rh.r);
    // Hop-by-hop, a routing header with one address, destination options.
    u8 ext[8 + 24 + 8] = {};
    ext[0] = NEXTHDR_ROUTING;
    ext[2] = 1;
    ext[3] = 4;
    ext[8] = NEXTHDR_DEST;
    ext[9] = 2;
    ext[11] = 1;
    memcpy(ext + 16, &PEER, 16);
    ext[32] = 253;
    ext[34] = 1;
    ext[35] = 4;
    struct sk_buff *skb = outgoing(nd.dev, NEXTHDR_HOP, ext, sizeof(ext), 3000);
    KASSERT(skb);
    rh.r->attach(skb);
    skb->local_df = 1;
    KEXPECT_EQ(ip6_fragment(skb, collect), 0);
    KASSERT(sent.n >= 3);
    for (int k = 0; k < sent.n; k++) {
        u8 rep[32];
        KASSERT(skb_copy_bits(sent.skb[k], skb_network_offset(sent.skb[k]) + 40, rep, 32) == 0);
        KEXPECT_EQ(rep[0], NEXTHDR_ROUTING, "fragment %d", k);
        // The routing header now names the fragment header.
        KEXPECT_EQ(rep[8], NEXTHDR_FRAGMENT, "fragment %d", k);
        KEXPECT(!memcmp(rep + 16, &PEER, 16), "fragment %d", k);
        frag_view v;
        KEXPECT(view(sent.skb[k], 72, &v), "fragment %d", k);
        KEXPECT(!v.more == (k == sent.n - 1), "fragment %d", k);
        KEXPECT(v.payload % 8 == 0 || k == sent.n - 1, "fragment %d", k);
    }
    // The destination options travel once, in the first fragment.
    u8 first[8];
    KASSERT(skb_copy_bits(sent.skb[0], skb_network_offset(sent.skb[0]) + 80, first, 8) == 0);
    KEXPECT_EQ(first[0], 253);
    KEXPECT(payload_matches(72, 8, 3000));
}

KTEST(ipv6_output, fragmentation_refusals)
{
    net_ktest::test_netdev nd("ip6out%d");
    KASSERT(nd.dev);
    struct net *net = dev_net(nd.dev);

    // No local fragmentation allowed (a forwarded packet).
    {
        route_holder rh(nd.dev, nullptr, 1500);
        KASSERT(rh.r);
        mib6_snapshot before(net);
        struct sk_buff *skb = outgoing(nd.dev, 253, nullptr, 0, 2000);
        KASSERT(skb);
        rh.r->attach(skb);
        KEXPECT_EQ(ip6_fragment(skb, collect), -EMSGSIZE);
        KEXPECT_EQ(sent.n, 0);
        KEXPECT_EQ(before.delta(IPSTATS_MIB_FRAGFAILS), 1);
    }
    // Headers every fragment must repeat that leave no room for payload:
    // refused, not looped over.
    {
        route_holder rh(nd.dev, nullptr, 1280);
        KASSERT(rh.r);
        static u8 hop[1272];
        hop[0] = 253;
        hop[1] = 1272 / 8 - 1;
        hop[2] = 0x1e;
        hop[3] = 255;
        for (int i = 261; i + 255 + 2 <= 1272; i += 257) {
            hop[i - 4] = 0x1e;
            hop[i - 3] = 255;
        }
        // Whatever the options, the header's length alone decides here.
        mib6_snapshot before(net);
        struct sk_buff *skb = outgoing(nd.dev, NEXTHDR_HOP, hop, sizeof(hop), 100);
        KASSERT(skb);
        rh.r->attach(skb);
        skb->local_df = 1;
        KEXPECT_EQ(ip6_fragment(skb, collect), -EMSGSIZE);
        KEXPECT_EQ(sent.n, 0);
        KEXPECT_EQ(before.delta(IPSTATS_MIB_FRAGFAILS), 1);
    }
    // A chain that runs past the packet.
    {
        route_holder rh(nd.dev, nullptr, 1280);
        KASSERT(rh.r);
        u8 hop[8] = { 253, 200, 1, 4 };
        mib6_snapshot before(net);
        struct sk_buff *skb = outgoing(nd.dev, NEXTHDR_HOP, hop, sizeof(hop), 1500);
        KASSERT(skb);
        rh.r->attach(skb);
        skb->local_df = 1;
        KEXPECT_EQ(ip6_fragment(skb, collect), -EINVAL);
        KEXPECT_EQ(before.delta(IPSTATS_MIB_FRAGFAILS), 1);
    }
}

KTEST(ipv6_output, local_out_sets_the_payload_length)
{
    net_ktest::test_netdev nd("ip6out%d");
    KASSERT(nd.dev);
    route_holder rh(nd.dev, nullptr, 65575 + 100);
    KASSERT(rh.r);
    const int sizes[] = { 0, 100, 65535, 65536 };
    for (int n : sizes) {
        struct sk_buff *skb = outgoing(nd.dev, 253, nullptr, 0, n);
        KASSERT(skb);
        ipv6_hdr(skb)->payload_len = htons(1);
        rh.r->attach(skb);
        KEXPECT_EQ(ip6_local_out(skb), 0, "%d", n);
        KASSERT(sent.n == 1);
        KEXPECT_EQ(ntohs(ipv6_hdr(sent.skb[0])->payload_len), n > 65535 ? 0 : n, "%d", n);
        sent.reset();
    }
}

// A socket for sends: an IPv6 socket object without a transport.
struct proto sk6_proto = {
    .obj_size = sizeof(struct inet_sock) + sizeof(struct ipv6_pinfo),
    .name = "IP6TEST",
};

struct test_sock6 {
    struct sock *sk = nullptr;
    explicit test_sock6(int protocol = IPPROTO_UDP)
    {
        sk = sk_alloc(&init_net, AF_INET6, GFP_KERNEL, &sk6_proto);
        if (!sk)
            return;
        sock_init_data(nullptr, sk);
        sk->sk_protocol = (u16)protocol;
        sk->sk_family = AF_INET6;
        auto *np = (struct ipv6_pinfo *)((u8 *)sk + sk6_proto.obj_size - sizeof(struct ipv6_pinfo));
        inet_sk(sk)->pinet6 = np;
        np->hop_limit = -1;
        np->mcast_hops = 1;
        np->mc_loop = 1;
        np->pmtudisc = IPV6_PMTUDISC_WANT;
    }
    ~test_sock6()
    {
        if (!sk)
            return;
        ip6_flush_pending_frames(sk);
        sk_free(sk);
    }
    struct ipv6_pinfo *np() { return inet6_sk(sk); }
};

KTEST(ipv6_output, xmit_builds_the_fixed_header)
{
    net_ktest::test_netdev nd("ip6out%d");
    KASSERT(nd.dev);
    test_idev ti(nd.dev);
    KASSERT(ti.idev);
    ti.idev->cnf.hop_limit = 33;
    route_holder rh(nd.dev, ti.idev, 1500);
    KASSERT(rh.r);
    test_sock6 ts(IPPROTO_TCP);
    KASSERT(ts.sk);
    struct flowi6 fl6 = {};
    fl6.flowi6_proto = 253;
    fl6.saddr = HOST;
    fl6.daddr = PEER;
    fl6.flowlabel = htonl(0x12345);

    struct hop_case {
        const char *what;
        int sock_hops;
        u32 metric;
        u8 expect;
    } cases[] = {
        { "the route's metric", -1, 7, 7 },
        { "the interface's setting", -1, 0, 33 },
        { "the socket's own", 99, 7, 99 },
    };
    for (auto &c : cases) {
        ts.np()->hop_limit = (short)c.sock_hops;
        rh.r->metrics[RTAX_HOPLIMIT - 1] = c.metric;
        struct sk_buff *skb = alloc_skb(256, GFP_KERNEL);
        KASSERT(skb);
        skb_reserve(skb, 200);
        memcpy(skb_put(skb, 16), "transport bytes!", 16);
        rh.r->attach(skb);
        KEXPECT_EQ(ip6_xmit(ts.sk, skb, &fl6, nullptr, 0xa0), 0, "%s", c.what);
        KASSERT(sent.n == 1);
        struct ipv6hdr *h = ipv6_hdr(sent.skb[0]);
        KEXPECT_EQ(h->hop_limit, c.expect, "%s", c.what);
        KEXPECT_EQ(h->version, 6);
        KEXPECT_EQ(ipv6_get_dsfield(h), 0xa0);
        KEXPECT_EQ(ip6_flowlabel(h), htonl(0x12345));
        KEXPECT_EQ(ntohs(h->payload_len), 16);
        KEXPECT_EQ(h->nexthdr, 253);
        KEXPECT(ipv6_addr_equal(&h->daddr, &PEER));
        sent.reset();
    }
    // Too big and not to be fragmented here: reported, not sent.
    mib6_snapshot before(dev_net(nd.dev), ti.idev);
    struct sk_buff *skb = alloc_skb(2000, GFP_KERNEL);
    KASSERT(skb);
    skb_reserve(skb, 200);
    skb_put(skb, 1600);
    rh.r->attach(skb);
    KEXPECT_EQ(ip6_xmit(ts.sk, skb, &fl6, nullptr, 0), -EMSGSIZE);
    KEXPECT_EQ(sent.n, 0);
    KEXPECT_EQ(before.delta(IPSTATS_MIB_FRAGFAILS), 1);
    KEXPECT_EQ(before.dev_delta(IPSTATS_MIB_FRAGFAILS), 1);
}

int copy_kernel(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb)
{
    __wsum csum = csum_partial_copy_nocheck((const char *)from + offset, to, len, 0);
    skb->csum = csum_block_add(skb->csum, csum, odd);
    return 0;
}

// The route output of corked sends: fragments what is longer than the
// route's MTU, as ip6_finish_output does, and collects.
int fragment_and_collect(struct sk_buff *skb)
{
    if (skb->len > dst_mtu(skb_dst(skb)))
        return ip6_fragment(skb, collect);
    return collect(skb);
}

int append(test_sock6 &ts, test_route &r, struct flowi6 *fl6, const u8 *data, int len,
           int transhdrlen, unsigned int flags, int dontfrag = 0)
{
    return ip6_append_data(ts.sk, copy_kernel, (void *)data, len, transhdrlen, 64, 0, nullptr, fl6,
                           &r.rt, flags, dontfrag);
}

KTEST(ipv6_output, corked_datagram_sizes)
{
    net_ktest::test_netdev nd("ip6out%d");
    KASSERT(nd.dev);
    route_holder rh(nd.dev, nullptr, 1500, fragment_and_collect);
    KASSERT(rh.r);
    static u8 data[70000];
    for (int i = 0; i < (int)sizeof(data); i++)
        data[i] = pat(i);
    struct flowi6 fl6 = {};
    fl6.flowi6_proto = 253;
    fl6.saddr = HOST;
    fl6.daddr = PEER;

    struct size_case {
        const char *what;
        int payload;            // after an 8-byte transport header
        unsigned int frag_size;
        int pmtudisc;
        int dontfrag;
        int ret;
        int buffers;            // queued before the push
        unsigned int first_len; // of the first queued buffer
        int fragments;          // collected after the push
        int largest;            // bytes of the largest collected packet
    } cases[] = {
        { "fills one buffer", 1452, 0, IPV6_PMTUDISC_WANT, 0, 0, 1, 1500, 1, 1500 },
        { "one byte more", 1453, 0, IPV6_PMTUDISC_WANT, 0, 0, 2, 1488, 2, 1496 },
        { "smaller fragment size", 3000, 1280, IPV6_PMTUDISC_WANT, 0, 0, 3, 1272, 3, 1280 },
        { "largest allowed", 65535 - 8, 0, IPV6_PMTUDISC_WANT, 0, 0, 46, 1488, 46, 1496 },
        { "past the largest", 65535 - 7, 0, IPV6_PMTUDISC_WANT, 0, -EMSGSIZE, 0, 0, 0, 0 },
        { "path MTU discovery on", 1453, 0, IPV6_PMTUDISC_DO, 0, -EMSGSIZE, 0, 0, 0, 0 },
        { "don't fragment", 1453, 0, IPV6_PMTUDISC_WANT, 1, -EMSGSIZE, 0, 0, 0, 0 },
    };
    for (auto &c : cases) {
        test_sock6 ts;
        KASSERT(ts.sk);
        ts.np()->frag_size = c.frag_size;
        ts.np()->pmtudisc = (u16)c.pmtudisc & 7;
        int ret = append(ts, *rh.r, &fl6, data, 8 + c.payload, 8, 0, c.dontfrag);
        KEXPECT_EQ(ret, c.ret, "%s", c.what);
        KEXPECT_EQ((int)skb_queue_len(&ts.sk->sk_write_queue), c.buffers, "%s", c.what);
        if (c.buffers)
            KEXPECT_EQ(skb_peek(&ts.sk->sk_write_queue)->len, c.first_len, "%s", c.what);
        if (ret)
            continue;
        KEXPECT_EQ(ip6_push_pending_frames(ts.sk), 0, "%s", c.what);
        KEXPECT(skb_queue_empty(&ts.sk->sk_write_queue), "%s", c.what);
        KEXPECT_EQ(sent.n, c.fragments, "%s", c.what);
        int largest = 0;
        for (int k = 0; k < sent.n; k++)
            largest = max_t(int, largest, (int)sent.skb[k]->len);
        KEXPECT_EQ(largest, c.largest, "%s", c.what);
        for (int k = 0; k < sent.n && sent.n > 1; k++) {
            frag_view v;
            KEXPECT(view(sent.skb[k], 40, &v), "%s: fragment %d", c.what, k);
        }
        sent.reset();
        KEXPECT_EQ(atomic_read(&ts.sk->sk_wmem_alloc), 1, "%s", c.what);
    }
    // A probe sends and queues nothing; an empty cork pushes nothing.
    test_sock6 ts;
    KASSERT(ts.sk);
    KEXPECT_EQ(append(ts, *rh.r, &fl6, data, 100, 8, MSG_PROBE), 0);
    KEXPECT(skb_queue_empty(&ts.sk->sk_write_queue));
    KEXPECT_EQ(ip6_push_pending_frames(ts.sk), 0);
    KEXPECT_EQ(sent.n, 0);
}

// Three sends of one datagram through a device with or without scatter-gather.
void corked_appends(struct ktest *__kt, bool sg)
{
    net_ktest::test_netdev nd("ip6out%d");
    KASSERT(nd.dev);
    if (sg)
        nd.dev->features |= NETIF_F_SG;
    route_holder rh(nd.dev, nullptr, 1500, fragment_and_collect);
    KASSERT(rh.r);
    test_sock6 ts;
    KASSERT(ts.sk);
    ts.sk->sk_type = SOCK_DGRAM;
    sock_set_flag(ts.sk, SOCK_TIMESTAMPING_TX_SOFTWARE);
    static u8 data[3000];
    for (int i = 0; i < 3000; i++)
        data[i] = pat(i);
    struct flowi6 fl6 = {};
    fl6.flowi6_proto = 253;
    fl6.saddr = HOST;
    fl6.daddr = PEER;
    // Three sends of one datagram, the transport header in the first,
    // each starting a buffer.
    KEXPECT_EQ(append(ts, *rh.r, &fl6, data, 1008, 8, MSG_MORE), 0);
    KEXPECT_EQ(append(ts, *rh.r, &fl6, data + 1000, 1000, 0, MSG_MORE), 0);
    KEXPECT_EQ(append(ts, *rh.r, &fl6, data + 2000, 1000, 0, 0), 0);
    KEXPECT_EQ(inet_sk(ts.sk)->cork.base.length, 3008);
    // One time stamp for the datagram: on its first buffer only.
    int buffers = 0;
    struct sk_buff *queued;
    skb_queue_walk(&ts.sk->sk_write_queue, queued) {
        KEXPECT_EQ(skb_shinfo(queued)->tx_flags, buffers == 0 ? SKBTX_SW_TSTAMP : 0, "buffer %d",
                   buffers);
        buffers++;
    }
    KEXPECT_EQ(buffers, 3);
    mib6_snapshot before(&init_net);
    KEXPECT_EQ(ip6_push_pending_frames(ts.sk), 0);
    KASSERT(sent.n == 3);
    // Fragments straight from the queued buffers: the payload after the
    // fragment header, the transport header's room first.
    int at = -8;
    for (int k = 0; k < sent.n; k++) {
        frag_view v;
        KEXPECT(view(sent.skb[k], 40, &v), "fragment %d", k);
        KEXPECT_EQ(v.offset, k * 1448, "fragment %d", k);
        struct sk_buff *skb = sent.skb[k];
        for (int i = skb_network_offset(skb) + 48; i < (int)skb->len; i++, at++) {
            u8 b;
            if (at < 0)
                continue;
            KASSERT(skb_copy_bits(skb, i, &b, 1) == 0);
            if (b != pat(at)) {
                KEXPECT(false, "byte %d", at);
                break;
            }
        }
    }
    KEXPECT_EQ(at, 3000);
    KEXPECT_EQ(before.delta(IPSTATS_MIB_OUTPKTS), 1);
    KEXPECT_EQ(before.delta(IPSTATS_MIB_FRAGCREATES), 3);
    sent.reset();
    // The cork is released: the route reference went back.
    KEXPECT(inet_sk(ts.sk)->cork.base.dst == nullptr);
}

KTEST(ipv6_output, corked_appends_make_one_datagram)
{
    // Later sends go to the buffers' linear areas, or with scatter-gather
    // to page fragments.
    const bool modes[] = { false, true };
    for (bool sg : modes)
        corked_appends(__kt, sg);
}

// A buffer filled to the MTU by one send is cut back to fragment size when
// the next send adds a byte: its tail moves to the next buffer.
KTEST(ipv6_output, corked_tail_moves_to_the_next_buffer)
{
    net_ktest::test_netdev nd("ip6out%d");
    KASSERT(nd.dev);
    route_holder rh(nd.dev, nullptr, 1500, fragment_and_collect);
    KASSERT(rh.r);
    test_sock6 ts;
    KASSERT(ts.sk);
    static u8 data[1460];
    for (int i = 0; i < 1460; i++)
        data[i] = pat(i);
    struct flowi6 fl6 = {};
    fl6.flowi6_proto = 253;
    fl6.daddr = PEER;
    KEXPECT_EQ(append(ts, *rh.r, &fl6, data, 1460, 8, MSG_MORE), 0);
    KEXPECT_EQ(skb_queue_len(&ts.sk->sk_write_queue), 1u);
    KEXPECT_EQ(skb_peek(&ts.sk->sk_write_queue)->len, 1500u);
    KEXPECT_EQ(append(ts, *rh.r, &fl6, data + 1452, 1, 0, 0), 0);
    KASSERT(skb_queue_len(&ts.sk->sk_write_queue) == 2);
    KEXPECT_EQ(skb_peek(&ts.sk->sk_write_queue)->len, 1488u);
    KEXPECT_EQ(skb_peek_tail(&ts.sk->sk_write_queue)->len, 40u + 12 + 1);
    KEXPECT_EQ(ip6_push_pending_frames(ts.sk), 0);
    KASSERT(sent.n == 2);
    KEXPECT_EQ(sent.skb[0]->len, 1496u);
    KEXPECT_EQ(sent.skb[1]->len, 61u);
    int at = -8;
    for (int k = 0; k < 2; k++) {
        struct sk_buff *skb = sent.skb[k];
        for (int i = skb_network_offset(skb) + 48; i < (int)skb->len; i++, at++) {
            u8 b;
            KASSERT(skb_copy_bits(skb, i, &b, 1) == 0);
            if (at >= 0 && b != pat(at)) {
                KEXPECT(false, "byte %d", at);
                break;
            }
        }
    }
    KEXPECT_EQ(at, 1453);
    sent.reset();
}

// The device gains or loses UDP segmentation between the sends of a corked
// datagram: one begun as a buffer left for segmentation takes the rest in
// that buffer, one begun as a single buffer may still become one, and one
// already cut into fragments goes on as fragments.
KTEST(ipv6_output, corked_datagram_keeps_its_way_when_the_offload_changes)
{
    net_ktest::test_netdev nd("ip6out%d");
    KASSERT(nd.dev);
    route_holder rh(nd.dev, nullptr, 1500);
    KASSERT(rh.r);
    static u8 data[4000];
    for (int i = 0; i < (int)sizeof(data); i++)
        data[i] = pat(i + 8);
    struct flowi6 fl6 = {};
    fl6.flowi6_proto = IPPROTO_UDP;
    fl6.saddr = HOST;
    fl6.daddr = PEER;

    // The offload during each send, all but the last with the more flag;
    // the first carries the 8-byte transport header.
    const struct {
        const char *what;
        int n;
        int parts[3];
        bool ufo[3];
        bool segmented;
    } cases[] = {
        { "lost after a buffer left for it", 2, { 1501, 1000 }, { true, false }, true },
        { "gained after one buffer", 2, { 1008, 2000 }, { false, true }, true },
        { "gained after two fragments", 3, { 1008, 1000, 2000 }, { false, false, true }, false },
    };
    for (auto &c : cases) {
        test_sock6 ts;
        KASSERT(ts.sk);
        int off = 0, payload = 0;
        for (int i = 0; i < c.n; i++) {
            if (c.ufo[i])
                nd.dev->features |= NETIF_F_UFO;
            else
                nd.dev->features &= ~NETIF_F_UFO;
            KEXPECT_EQ(append(ts, *rh.r, &fl6, data + off, c.parts[i], i == 0 ? 8 : 0,
                              i + 1 < c.n ? MSG_MORE : 0),
                       0, "%s: send %d", c.what, i);
            off += c.parts[i] - (i == 0 ? 8 : 0);
            payload += c.parts[i];
        }
        nd.dev->features &= ~NETIF_F_UFO;
        KEXPECT_EQ(inet_sk(ts.sk)->cork.base.length, payload, "%s", c.what);
        int buffers = 0, segmented = 0, oversized = 0;
        struct sk_buff *skb;
        skb_queue_walk(&ts.sk->sk_write_queue, skb) {
            buffers++;
            segmented += skb_is_gso(skb);
            oversized += skb->len - (unsigned int)skb_network_offset(skb) > 1500;
        }
        if (c.segmented) {
            KEXPECT(buffers == 1 && segmented == 1, "%s: %d buffers, %d for segmentation",
                    c.what, buffers, segmented);
        } else {
            KEXPECT(segmented == 0 && oversized == 0, "%s: %d of %d buffers for segmentation, "
                    "%d over the MTU", c.what, segmented, buffers, oversized);
        }
        KEXPECT_EQ(ip6_push_pending_frames(ts.sk), 0, "%s", c.what);
        KASSERT(sent.n == 1, "%s: %d sent", c.what, sent.n);
        struct sk_buff *dgram = sent.skb[0];
        sent.n = 0;
        KEXPECT_EQ(dgram->len, 40u + payload, "%s", c.what);
        for (int i = 0; i < 8; i++)
            skb_transport_header(dgram)[i] = pat(i);
        if (c.segmented) {
            // In order in the one buffer.
            int bad = -1;
            for (int b = 0; b < payload && bad < 0; b++) {
                u8 v;
                if (skb_copy_bits(dgram, 40 + b, &v, 1) < 0 || v != pat(b))
                    bad = b;
            }
            KEXPECT_EQ(bad, -1, "%s: first wrong byte", c.what);
            kfree_skb(dgram);
        } else {
            KEXPECT_EQ(ip6_fragment(dgram, collect), 0, "%s", c.what);
            for (int k = 0; k < sent.n; k++)
                KEXPECT(sent.skb[k]->len <= 1500, "%s: fragment %d of %u bytes", c.what, k,
                        sent.skb[k]->len);
            KEXPECT(payload_matches(40, 0, payload), "%s", c.what);
        }
        sent.reset();
    }
}

// Through a tunnel bundle, whose own MTU is the path's less the outer
// headers it adds, every buffer of a corked datagram is cut to the
// bundle's MTU: each leaves the frag list as one fragment that still fits
// the path once wrapped.
KTEST(ipv6_output, corked_buffers_fit_a_tunnel_bundle)
{
    net_ktest::test_netdev nd("ip6out%d");
    KASSERT(nd.dev);
    route_holder path(nd.dev, nullptr, 1500);
    route_holder bundle(nd.dev, nullptr, 1400, fragment_and_collect);
    KASSERT(path.r && bundle.r);
    bundle.r->rt.dst.path = &path.r->rt.dst;
    bundle.r->rt.dst.flags |= XFRM_DST_XFRM_TUNNEL;
    bundle.r->rt.dst.header_len = 72;
    test_sock6 ts;
    KASSERT(ts.sk);
    static u8 data[3000];
    for (int i = 0; i < 3000; i++)
        data[i] = pat(i);
    struct flowi6 fl6 = {};
    fl6.flowi6_proto = 253;
    fl6.saddr = HOST;
    fl6.daddr = PEER;
    KASSERT(append(ts, *bundle.r, &fl6, data, 3008, 8, MSG_MORE) == 0);
    KEXPECT_EQ(inet_sk(ts.sk)->cork.base.fragsize, 1400u);
    // 1352 bytes a fragment: 8-aligned, with room for the fragment header.
    const unsigned int want[] = { 1392, 1392, 344 };
    KEXPECT_EQ(skb_queue_len(&ts.sk->sk_write_queue), 3u);
    int k = 0;
    struct sk_buff *skb;
    skb_queue_walk(&ts.sk->sk_write_queue, skb) {
        if (k < 3)
            KEXPECT_EQ(skb->len, want[k], "buffer %d", k);
        k++;
    }
    KEXPECT_EQ(ip6_push_pending_frames(ts.sk), 0);
    KEXPECT_EQ(sent.n, 3);
    for (k = 0; k < sent.n; k++)
        KEXPECT(sent.skb[k]->len <= 1400, "fragment %d: %u bytes", k, sent.skb[k]->len);
    KEXPECT(payload_matches(40, 8, 3000));
    sent.reset();
}

// A tunnel state's output onto a route that wants a fragment header on
// every packet fragments even a packet that fits: one fragment, with the
// header, goes to the outer family's finish.
KTEST(ipv6_output, tunnel_state_output_on_an_allfrag_route_fragments_a_small_packet)
{
    net_ktest::test_netdev nd("ip6out%d");
    KASSERT(nd.dev);
    route_holder rh(nd.dev, nullptr, 1500);
    auto *x = static_cast<struct xfrm_state *>(kzalloc(sizeof(struct xfrm_state), GFP_KERNEL));
    static struct xfrm_state_afinfo afinfo;
    static struct xfrm_mode mode;
    KASSERT(rh.r && x);
    afinfo.family = AF_INET6;
    afinfo.output_finish = collect;
    mode.afinfo = &afinfo;
    mode.flags = XFRM_MODE_FLAG_TUNNEL;
    x->props.mode = XFRM_MODE_TUNNEL;
    x->outer_mode = &mode;
    rh.r->rt.dst.xfrm = x;
    for (int allfrag = 0; allfrag < 2; allfrag++) {
        rh.r->metrics[RTAX_FEATURES - 1] = allfrag ? 8 : 0;
        struct sk_buff *skb = outgoing(nd.dev, 253, nullptr, 0, 200);
        KASSERT(skb);
        rh.r->attach(skb);
        KEXPECT_EQ(xfrm6_output(skb), 0, "allfrag %d", allfrag);
        KEXPECT_EQ(sent.n, 1, "allfrag %d", allfrag);
        if (sent.n == 1) {
            KEXPECT_EQ(ipv6_hdr(sent.skb[0])->nexthdr, allfrag ? NEXTHDR_FRAGMENT : 253,
                       "allfrag %d", allfrag);
            KEXPECT_EQ(sent.skb[0]->len, 240u + (allfrag ? 8 : 0), "allfrag %d", allfrag);
        }
        sent.reset();
    }
    rh.r->rt.dst.xfrm = nullptr;
    kfree(x);
}

// A send that would take a datagram past its largest size is refused
// before anything is copied, however large it is: a length near INT_MAX
// must not wrap the sum with what the cork holds or with the headers
// every fragment repeats.
KTEST(ipv6_output, append_past_the_limit_copies_nothing)
{
    net_ktest::test_netdev nd("ip6out%d");
    KASSERT(nd.dev);
    route_holder rh(nd.dev, nullptr, 1500);
    route_holder jumbo(nd.dev, nullptr, 100000);
    KASSERT(rh.r && jumbo.r);
    static u8 data[100];
    static int copies;
    auto refuse = [](void *, char *, int, int, int, struct sk_buff *) {
        copies++;
        return -EFAULT;
    };
    // A destination option of padding, repeated in every fragment.
    alignas(8) static u8 dst1[8] = { 59, 0, 1, 4 };
    struct ipv6_txoptions opt = {};
    opt.tot_len = sizeof(opt);
    opt.dst1opt = (struct ipv6_opt_hdr *)dst1;
    opt.opt_flen = sizeof(dst1);
    struct lcase {
        const char *what;
        int pmtudisc;
        int corked;             // bytes of a datagram begun before
        int length;             // of the send
        bool with_opt;
        route_holder *route = nullptr;
    } cases[] = {
        { "one byte past 64 KiB", IPV6_PMTUDISC_WANT, 108, 65535 - 108 + 1, false },
        { "nearly INT_MAX", IPV6_PMTUDISC_WANT, 108, INT_MAX - 8, false },
        { "one byte past the MTU, path MTU discovery on", IPV6_PMTUDISC_DO, 108, 1460 - 108 + 1,
          false },
        { "nearly INT_MAX, path MTU discovery on", IPV6_PMTUDISC_DO, 108, INT_MAX - 8, false },
        { "a first send of INT_MAX with a destination option", IPV6_PMTUDISC_WANT, 0, INT_MAX,
          true },
        { "nearly INT_MAX on a path above 64 KiB", IPV6_PMTUDISC_WANT, 108, INT_MAX - 8, false,
          &jumbo },
        { "INT_MAX less the headers on a path above 64 KiB", IPV6_PMTUDISC_DO, 0, INT_MAX - 40 + 1,
          false, &jumbo },
    };
    for (const lcase &c : cases) {
        test_route &r = *(c.route ? c.route : &rh)->r;
        test_sock6 ts;
        KASSERT(ts.sk);
        ts.np()->pmtudisc = (u16)c.pmtudisc & 7;
        struct flowi6 fl6 = {};
        fl6.flowi6_proto = 253;
        fl6.daddr = PEER;
        if (c.corked)
            KASSERT(append(ts, r, &fl6, data, c.corked, 8, MSG_MORE) == 0, "%s", c.what);
        unsigned int queued = skb_queue_len(&ts.sk->sk_write_queue);
        copies = 0;
        int ret = ip6_append_data(ts.sk, refuse, nullptr, c.length, c.corked ? 0 : 8, 64, 0,
                                  c.with_opt ? &opt : nullptr, &fl6, &r.rt, MSG_MORE, 0);
        KEXPECT_EQ(ret, -EMSGSIZE, "%s", c.what);
        KEXPECT_EQ(copies, 0, "%s", c.what);
        KEXPECT_EQ(skb_queue_len(&ts.sk->sk_write_queue), queued, "%s", c.what);
        KEXPECT_EQ(inet_sk(ts.sk)->cork.base.length, c.corked, "%s: the cork keeps its size",
                   c.what);
        ip6_flush_pending_frames(ts.sk);
    }
}

KTEST(ipv6_output, flush_discards_the_cork)
{
    net_ktest::test_netdev nd("ip6out%d");
    KASSERT(nd.dev);
    route_holder rh(nd.dev, nullptr, 1500);
    KASSERT(rh.r);
    test_sock6 ts;
    KASSERT(ts.sk);
    static u8 data[4000];
    struct flowi6 fl6 = {};
    fl6.daddr = PEER;
    int refs = atomic_read(&rh.r->rt.dst.__refcnt);
    KEXPECT_EQ(append(ts, *rh.r, &fl6, data, 4000, 8, MSG_MORE), 0);
    KEXPECT_EQ(atomic_read(&rh.r->rt.dst.__refcnt), refs + 1);
    ip6_flush_pending_frames(ts.sk);
    KEXPECT(skb_queue_empty(&ts.sk->sk_write_queue));
    KEXPECT_EQ(atomic_read(&rh.r->rt.dst.__refcnt), refs);
    KEXPECT_EQ(atomic_read(&ts.sk->sk_wmem_alloc), 1);
    KEXPECT_EQ(sent.n, 0);
}

// Forwarding between two devices; the namespace's "all" settings made for
// the case when address configuration has not made them.
struct forward_env {
    net_ktest::test_netdev in{ "ip6fwd%d" }, out{ "ip6fwd%d" };
    test_idev tin{ in.dev }, tout{ out.dev };
    struct ipv6_devconf all = {};
    struct ipv6_devconf *saved = nullptr;
    route_holder *rh = nullptr;
    forward_env()
    {
        saved = init_net.ipv6.devconf_all;
        if (saved)
            all = *saved;
        init_net.ipv6.devconf_all = &all;
        void *mem = kzalloc(sizeof(route_holder), GFP_KERNEL);
        if (mem && out.dev && tout.idev)
            rh = new (mem) route_holder(out.dev, tout.idev, 1500);
        else
            kfree(mem);
    }
    ~forward_env()
    {
        init_net.ipv6.devconf_all = saved;
        if (rh) {
            rh->~route_holder();
            kfree(rh);
        }
    }
    bool ok() const { return in.dev && out.dev && tin.idev && tout.idev && rh && rh->r; }
    int forward(const hdr6 &h, int len)
    {
        static u8 payload[2000];
        struct sk_buff *skb = build6(in.dev, h, payload, len);
        if (!skb)
            return -ENOMEM;
        rh->r->attach(skb);
        return ip6_forward(skb);
    }
};

KTEST(ipv6_output, forwarding_checks)
{
    forward_env e;
    KASSERT(e.ok());
    hdr6 h;
    h.daddr = addr6(0x2001, 0xdb9, 0, 1);

    e.all.forwarding = 0;
    mib6_snapshot off(&init_net);
    KEXPECT_EQ(e.forward(h, 100), -EINVAL);
    KEXPECT_EQ(off.delta(IPSTATS_MIB_INADDRERRORS), 1);
    KEXPECT_EQ(sent.n, 0);

    e.all.forwarding = 1;
    hdr6 last_hop = h;
    last_hop.hop_limit = 1;
    hdr6 two = h;
    two.hop_limit = 2;
    hdr6 ll = h;
    ll.saddr = addr6(0xfe80, 0, 0, 1);
    hdr6 mc = h;
    mc.saddr = addr6(0xff0e, 0, 0, 1);
    struct fwd_case {
        const char *what;
        const hdr6 &h;
        int len;
        int ret;
        int counter;
        int hop_out;            // hop limit of the forwarded packet; -1: none sent
    } cases[] = {
        { "hop limit 1", last_hop, 100, -ETIMEDOUT, IPSTATS_MIB_INHDRERRORS, -1 },
        { "hop limit 2 leaves with 1", two, 100, 0, IPSTATS_MIB_OUTFORWDATAGRAMS, 1 },
        { "link-local source", ll, 100, -EINVAL, IPSTATS_MIB_INADDRERRORS, -1 },
        { "multicast source", mc, 100, -EINVAL, IPSTATS_MIB_INADDRERRORS, -1 },
        { "larger than the link", h, 1461, -EMSGSIZE, IPSTATS_MIB_INTOOBIGERRORS, -1 },
        { "as large as the link", h, 1460, 0, IPSTATS_MIB_OUTFORWDATAGRAMS, 63 },
    };
    for (auto &c : cases) {
        mib6_snapshot before(&init_net, e.tout.idev);
        KEXPECT_EQ(e.forward(c.h, c.len), c.ret, "%s", c.what);
        KEXPECT_EQ(before.delta(c.counter), 1, "%s", c.what);
        KEXPECT_EQ(before.dev_delta(c.counter), 1, "%s", c.what);
        KEXPECT_EQ(sent.n, c.hop_out >= 0 ? 1 : 0, "%s", c.what);
        if (sent.n)
            KEXPECT_EQ(ipv6_hdr(sent.skb[0])->hop_limit, c.hop_out, "%s", c.what);
        sent.reset();
    }

    // The MTU: a locked metric below the minimum is raised to 1280; an
    // unlocked one gives way to the interface's setting.
    struct mtu_case {
        const char *what;
        u32 metric;
        bool locked;
        int len;
        int ret;
    } mtus[] = {
        { "locked 1000 is 1280", 1000, true, 1240, 0 },
        { "locked 1000 is 1280, one byte more", 1000, true, 1241, -EMSGSIZE },
        { "unlocked 1000 gives way", 1000, false, 1460, 0 },
    };
    for (auto &m : mtus) {
        e.rh->r->metrics[RTAX_MTU - 1] = m.metric;
        e.rh->r->metrics[RTAX_LOCK - 1] = m.locked ? 1u << RTAX_MTU : 0;
        KEXPECT_EQ(e.forward(h, m.len), m.ret, "%s", m.what);
        sent.reset();
    }
}

// A packet that leaves by the link it came in on is forwarded (a redirect
// may tell its sender of a shorter way) whatever its source; one unwrapped
// by the transform layer is not the link's and gets the source checks.
KTEST(ipv6_output, same_link_forwarding_and_transformed_packets)
{
    forward_env e;
    KASSERT(e.ok());
    e.all.forwarding = 1;
    hdr6 ll;
    ll.daddr = addr6(0x2001, 0xdb9, 0, 1);
    ll.saddr = addr6(0xfe80, 0, 0, 1);
    struct same_link_case {
        const char *what;
        bool transformed;
        int ret;
        int counter;
        int forwarded;
    } cases[] = {
        { "plain", false, 0, IPSTATS_MIB_OUTFORWDATAGRAMS, 1 },
        { "unwrapped by the transform layer", true, -EINVAL, IPSTATS_MIB_INADDRERRORS, 0 },
    };
    static u8 payload[100];
    for (auto &c : cases) {
        struct sk_buff *skb = build6(e.out.dev, ll, payload, sizeof(payload));
        KASSERT(skb);
        if (c.transformed) {
            skb->sp = secpath_dup(nullptr);
            KASSERT(skb->sp);
        }
        e.rh->r->attach(skb);
        mib6_snapshot before(&init_net, e.tout.idev);
        KEXPECT_EQ(ip6_forward(skb), c.ret, "%s", c.what);
        KEXPECT_EQ(before.delta(c.counter), 1, "%s", c.what);
        KEXPECT_EQ(sent.n, c.forwarded, "%s", c.what);
        sent.reset();
    }
}

// Redirects for one destination are limited whoever the sender: with the
// destination's allowance spent none is sent, with it back one is; the
// packet is forwarded either way.
KTEST(ipv6_output, redirects_are_limited_per_destination)
{
    nd_ktest::link6 l;
    KASSERT(l.ok());
    KASSERT(l.add_addr(nd_ktest::HOST) == 0);
    struct in6_addr ll;
    KASSERT(l.auto_lladdr(&ll) == 0);
    KASSERT(l.wait_settled(ll), "the link-local address");
    KASSERT(l.add_neighbour(nd_ktest::PEER, nd_ktest::peer_mac) == 0);
    const struct in6_addr dest = nd_ktest::a6(0x2001, 0xdb8, 0, 0x3b);
    KASSERT(l.add_neighbour(dest, nd_ktest::other_mac) == 0);
    struct ipv6_devconf all = *init_net.ipv6.devconf_all, *saved = init_net.ipv6.devconf_all;
    all.forwarding = 1;
    init_net.ipv6.devconf_all = &all;
    route_holder rh(l.dev, l.idev, 1500);
    struct inet_peer *peer = inet_getpeer_v6(init_net.ipv6.peers, &dest, 1);
    if (rh.r && peer) {
        rh.r->rt.rt6i_dst.addr = dest;
        rh.r->rt.rt6i_dst.plen = 128;
        hdr6 h;
        h.saddr = nd_ktest::PEER;
        h.daddr = dest;
        static u8 payload[64];
        const struct {
            const char *what;
            u32 tokens;
            bool redirect;
        } cases[] = {
            { "allowance spent", 0, false },
            { "allowance back", 6 * HZ, true },
        };
        for (auto &c : cases) {
            struct sk_buff *skb = build6(l.dev, h, payload, sizeof(payload));
            KEXPECT(skb, "%s", c.what);
            if (!skb)
                break;
            rh.r->attach(skb);
            long redirects = nd_ktest::icmp6_type_count(NDISC_REDIRECT, true);
            peer->rate_tokens = c.tokens;
            peer->rate_last = jiffies;
            unsigned long start = jiffies;
            KEXPECT_EQ(ip6_forward(skb), 0, "%s", c.what);
            KEXPECT_EQ(sent.n, 1, "%s: forwarded", c.what);
            sent.reset();
            long sent_now = nd_ktest::icmp6_type_count(NDISC_REDIRECT, true) - redirects;
            // A second gone by would have refilled a spent allowance: the
            // case shows nothing then.
            if (c.redirect || time_before(jiffies, start + HZ))
                KEXPECT_EQ(sent_now, c.redirect ? 1 : 0, "%s", c.what);
        }
    }
    if (peer)
        inet_putpeer(peer);
    init_net.ipv6.devconf_all = saved;
    KEXPECT(rh.r && peer);
}

// The first packet to a destination on the link, whose neighbour entry
// does not exist yet, still earns its sender a redirect: without the
// target's link-layer address, and the entry is made for it.
KTEST(ipv6_output, redirect_for_a_target_without_an_entry)
{
    nd_ktest::link6 l;
    KASSERT(l.ok());
    KASSERT(l.add_addr(nd_ktest::HOST) == 0);
    struct in6_addr ll;
    KASSERT(l.auto_lladdr(&ll) == 0);
    KASSERT(l.wait_settled(ll), "the link-local address");
    KASSERT(l.add_neighbour(nd_ktest::PEER, nd_ktest::peer_mac) == 0);
    const struct in6_addr dest = nd_ktest::a6(0x2001, 0xdb8, 0, 0x3c);
    KASSERT(l.neigh_state(dest) == -1);
    struct ipv6_devconf all = *init_net.ipv6.devconf_all, *saved = init_net.ipv6.devconf_all;
    all.forwarding = 1;
    init_net.ipv6.devconf_all = &all;
    route_holder rh(l.dev, l.idev, 1500);
    // Both allowances full: the destination's, and that of the route back
    // to the sender, which earlier cases and errors may have spent.
    struct flowi6 back = {};
    back.daddr = nd_ktest::PEER;
    back.flowi6_oif = l.dev->ifindex;
    back.flowi6_proto = IPPROTO_ICMPV6;
    struct dst_entry *bd = ip6_route_output(&init_net, nullptr, &back);
    struct inet_peer *peers[2] = {
        inet_getpeer_v6(init_net.ipv6.peers, &dest, 1),
        bd->error ? nullptr
                  : inet_getpeer_v6(init_net.ipv6.peers, &((struct rt6_info *)bd)->rt6i_dst.addr, 1),
    };
    dst_release(bd);
    struct sk_buff *skb = nullptr;
    if (rh.r && peers[0] && peers[1]) {
        for (auto *p : peers) {
            p->rate_tokens = 6 * HZ;
            p->rate_last = jiffies;
        }
        rh.r->rt.rt6i_dst.addr = dest;
        rh.r->rt.rt6i_dst.plen = 128;
        hdr6 h;
        h.saddr = nd_ktest::PEER;
        h.daddr = dest;
        static u8 payload[64];
        skb = build6(l.dev, h, payload, sizeof(payload));
    }
    if (skb) {
        rh.r->attach(skb);
        l.drop_sent();
        long redirects = nd_ktest::icmp6_type_count(NDISC_REDIRECT, true);
        KEXPECT_EQ(ip6_forward(skb), 0);
        KEXPECT_EQ(sent.n, 1, "forwarded");
        sent.reset();
        KEXPECT_EQ(nd_ktest::icmp6_type_count(NDISC_REDIRECT, true) - redirects, 1);
        const nd_ktest::sent6 *s = l.next_of_type(NDISC_REDIRECT);
        KEXPECT(s, "the redirect left");
        if (s) {
            KEXPECT(ipv6_addr_equal(&s->ip6.daddr, &nd_ktest::PEER));
            KEXPECT(ipv6_addr_equal(&s->ip6.saddr, &ll));
            KEXPECT(!memcmp(s->msg + 8, &dest, 16) && !memcmp(s->msg + 24, &dest, 16));
            // The header and the quoted packet (8 + 104 bytes), no address.
            KEXPECT_EQ(s->len, 40 + 112);
            KEXPECT_EQ(s->msg[40], ND_OPT_REDIRECT_HDR);
        }
        int st = l.neigh_state(dest);
        KEXPECT(st >= 0 && !(st & NUD_VALID), "entry state %d", st);
    }
    for (auto *p : peers)
        if (p)
            inet_putpeer(p);
    init_net.ipv6.devconf_all = saved;
    KEXPECT(rh.r && peers[0] && peers[1] && skb);
}

// For a proxied destination forwarding pulls the ICMPv6 type into the
// linear part, and with output policies the transform lookup pulls the
// headers it reads; either may move the head, and the checks after them
// must read the moved header. The head here fills its poisoning cache's
// object to the end, so a pull moves it and the old header reads as poison.
KTEST(ipv6_output, forwarding_checks_after_the_head_moved)
{
    static struct kmem_cache *heads = kmem_cache_create(
        "ktest_ip6fwd_heads", 128 + SKB_DATA_ALIGN(sizeof(struct skb_shared_info)), 0, SLAB_POISON,
        nullptr);
    KASSERT(heads);
    forward_env e;
    KASSERT(e.ok());
    e.all.forwarding = 1;
    e.all.proxy_ndp = 1;
    struct moved_case {
        const char *what;
        struct in6_addr saddr, daddr;
        bool policy;            // an output policy (matching nothing) exists
        int counter;
    } cases[] = {
        { "proxied, link-local destination", PEER, addr6(0xfe80, 0, 0, 2), false,
          IPSTATS_MIB_INDISCARDS },
        { "proxied, link-local source", addr6(0xfe80, 0, 0, 1), addr6(0x2001, 0xdb9, 0, 1),
          false, IPSTATS_MIB_INADDRERRORS },
        { "transform lookup, link-local source", addr6(0xfe80, 0, 0, 1),
          addr6(0x2001, 0xdb9, 0, 3), true, IPSTATS_MIB_INADDRERRORS },
    };
    // Proxy entries are made and removed under the routing lock.
    auto proxy = [&](const struct in6_addr *daddr, bool add) {
        rtnl_lock();
        bool ok = add ? pneigh_lookup(&nd_tbl, &init_net, daddr, e.in.dev, 1) != nullptr
                      : pneigh_delete(&nd_tbl, &init_net, daddr, e.in.dev) == 0;
        rtnl_unlock();
        return ok;
    };
    // A policy for a destination no case sends to.
    auto add_policy = [] {
        struct xfrm_policy *xp = xfrm_policy_alloc(&init_net, GFP_KERNEL);
        if (!xp)
            return (struct xfrm_policy *)nullptr;
        xp->selector.family = AF_INET6;
        const struct in6_addr nowhere = addr6(0x2001, 0xdb8, 0xffff, 1);
        memcpy(xp->selector.daddr.a6, &nowhere, sizeof(nowhere));
        xp->selector.prefixlen_d = 128;
        xp->family = AF_INET6;
        xp->type = XFRM_POLICY_TYPE_MAIN;
        xfrm_pol_hold(xp);
        if (xfrm_policy_insert(XFRM_POLICY_OUT, xp, 0)) {
            xp->walk.dead = 1;
            xfrm_pol_put(xp);
            xfrm_pol_put(xp);
            return (struct xfrm_policy *)nullptr;
        }
        return xp;
    };
    for (auto &c : cases) {
        struct xfrm_policy *xp = nullptr;
        if (c.policy) {
            xp = add_policy();
            KASSERT(xp, "%s: no policy", c.what);
        } else {
            KASSERT(proxy(&c.daddr, true), "%s", c.what);
        }
        void *head = kmem_cache_alloc(heads, GFP_KERNEL);
        struct page *page = alloc_page(GFP_KERNEL);
        struct sk_buff *skb = head ? build_skb(head, 0) : nullptr;
        if (!skb || !page) {
            if (page)
                __free_page(page);
            if (head && !skb)
                kmem_cache_free(heads, head);
            kfree_skb(skb);
            if (xp) {
                xfrm_policy_delete(xp, XFRM_POLICY_OUT);
                xfrm_pol_put(xp);
            } else {
                proxy(&c.daddr, false);
            }
        }
        KASSERT(skb && page, "no memory for the packet (%s)", c.what);
        skb_reserve(skb, 88);
        KEXPECT_EQ(skb_tailroom(skb), 40, "%s: the header must fill the head", c.what);
        auto *ip6 = (struct ipv6hdr *)skb_put(skb, 40);
        memset(ip6, 0, 40);
        ip6_flow_hdr(ip6, 0, 0);
        ip6->payload_len = htons(64);
        ip6->nexthdr = IPPROTO_ICMPV6;
        ip6->hop_limit = 64;
        ip6->saddr = c.saddr;
        ip6->daddr = c.daddr;
        // An echo request: not a neighbour-discovery message, so forwarded.
        u8 *icmp = (u8 *)page_address(page);
        memset(icmp, 0, 64);
        icmp[0] = ICMPV6_ECHO_REQUEST;
        skb_fill_page_desc(skb, 0, page, 0, 64);
        skb->len += 64;
        skb->data_len += 64;
        skb->truesize += PAGE_SIZE;
        skb_reset_network_header(skb);
        IP6CB(skb)->nhoff = offsetof(struct ipv6hdr, nexthdr);
        skb->dev = e.in.dev;
        skb->protocol = htons(ETH_P_IPV6);
        skb->pkt_type = PACKET_HOST;
        e.rh->r->attach(skb);
        mib6_snapshot before(&init_net, e.tout.idev);
        KEXPECT_EQ(ip6_forward(skb), -EINVAL, "%s", c.what);
        KEXPECT_EQ(before.delta(c.counter), 1, "%s", c.what);
        KEXPECT_EQ(sent.n, 0, "%s: not forwarded", c.what);
        sent.reset();
        if (xp) {
            KEXPECT_EQ(xfrm_policy_delete(xp, XFRM_POLICY_OUT), 0, "%s", c.what);
            xfrm_pol_put(xp);
        } else {
            KEXPECT(proxy(&c.daddr, false), "%s", c.what);
        }
    }
}

// A packet with a router alert is taken, whole, by every raw socket that
// waits for its value, and not forwarded; a value nobody waits for is.
KTEST(ipv6_output, router_alert_goes_to_its_sockets)
{
    forward_env e;
    KASSERT(e.ok());
    e.all.forwarding = 1;
    struct socket *socks[3] = {};
    const int sels[3] = { 0, 0, 1 };
    for (int i = 0; i < 3; i++) {
        KASSERT(sock_create_kern(PF_INET6, SOCK_RAW, IPPROTO_RAW, &socks[i]) == 0);
        KASSERT(kernel_setsockopt(socks[i], SOL_IPV6, IPV6_ROUTER_ALERT, (char *)&sels[i],
                                  sizeof(int)) == 0);
    }
    hdr6 h;
    h.daddr = addr6(0x2001, 0xdb9, 0, 1);
    static u8 payload[100];
    auto forward_ra = [&](u16 value) {
        struct sk_buff *skb = build6(e.in.dev, h, payload, sizeof(payload));
        if (!skb)
            return -ENOMEM;
        e.rh->r->attach(skb);
        IP6CB(skb)->flags |= IP6SKB_ROUTERALERT;
        IP6CB(skb)->ra = htons(value);
        return ip6_forward(skb);
    };
    KEXPECT_EQ(forward_ra(0), 0);
    KEXPECT_EQ(sent.n, 0, "taken, not forwarded");
    const int want[3] = { 1, 1, 0 };
    for (int i = 0; i < 3; i++) {
        struct sk_buff_head *q = &socks[i]->sk->sk_receive_queue;
        KEXPECT_EQ((int)skb_queue_len(q), want[i], "socket %d", i);
        if (struct sk_buff *got = skb_peek(q))
            KEXPECT_EQ(got->len, 40u + sizeof(payload), "socket %d: the whole packet", i);
    }
    KEXPECT_EQ(forward_ra(7), 0);
    KEXPECT_EQ(sent.n, 1, "no socket waits for 7");
    sent.reset();
    for (struct socket *s : socks)
        sock_release(s);
}

// Packets the device layer hands to taps of one device.
struct mc_taps {
    atomic_t looped, sentinels;
    struct net_device *dev;
    struct in6_addr sentinel;
};
mc_taps mctaps;

int mc_tap_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *, struct net_device *)
{
    if (dev == mctaps.dev && skb->pkt_type == PACKET_LOOPBACK)
        atomic_inc(ipv6_addr_equal(&ipv6_hdr(skb)->daddr, &mctaps.sentinel) ? &mctaps.sentinels
                                                                             : &mctaps.looped);
    kfree_skb(skb);
    return 0;
}

// Static: a looped copy may still be on its way up on another CPU when the
// case ends.
alignas(test_route) u8 group_route_mem[sizeof(test_route)];

// Multicast to a group the interface joined comes back to this host once
// (and still leaves, unless its hop limit is 0); to another group, or from
// a socket that turned its loop off, it only leaves. The copies come back
// through this CPU's backlog in order, so a last one to a group of its own
// shows that no copy came unasked.
KTEST(ipv6_output, multicast_loops_back_for_joined_groups)
{
    net_ktest::test_netdev nd("ip6mc%d");
    KASSERT(nd.dev);
    test_idev ti(nd.dev);
    KASSERT(ti.idev);
    const struct in6_addr joined = addr6(0xff0e, 0, 0, 0x105), other = addr6(0xff0e, 0, 0, 0x106);
    mctaps.sentinel = addr6(0xff0e, 0, 0, 0x107);
    KASSERT(ipv6_dev_mc_inc(nd.dev, &joined) == 0);
    KASSERT(ipv6_dev_mc_inc(nd.dev, &mctaps.sentinel) == 0);
    auto *r = new (group_route_mem) test_route(nd.dev, ti.idev, 1500, ip6_output);
    test_sock6 quiet;
    KASSERT(quiet.sk);
    quiet.np()->mc_loop = 0;
    mctaps.dev = nd.dev;
    atomic_set(&mctaps.looped, 0);
    atomic_set(&mctaps.sentinels, 0);
    struct packet_type tap = {};
    tap.type = htons(ETH_P_ALL);
    tap.dev = nd.dev;
    tap.func = mc_tap_rcv;
    dev_add_pack(&tap);
    struct mc_case {
        const char *what;
        const struct in6_addr &group;
        int hop_limit;
        bool quiet;
        int looped;             // all so far
        bool leaves;            // counted as multicast output
    } cases[] = {
        { "a group not joined", other, 1, false, 0, true },
        { "loop turned off", joined, 1, true, 0, true },
        { "a joined group", joined, 1, false, 1, true },
        { "hop limit 0 stays here", joined, 0, false, 2, false },
        { "the last", mctaps.sentinel, 1, false, 2, true },
    };
    static const u8 data[8] = { 1, 2, 3, 4, 5, 6, 7, 8 };
    for (auto &c : cases) {
        hdr6 h;
        h.daddr = c.group;
        h.hop_limit = (u8)c.hop_limit;
        struct sk_buff *skb = build6(nd.dev, h, data, sizeof(data));
        KASSERT(skb);
        if (c.quiet)
            skb_set_owner_w(skb, quiet.sk);
        r->attach(skb);
        mib6_snapshot before(&init_net, ti.idev);
        // The device is down: what its queue answers does not matter.
        ip6_output(skb);
        if (&c.group == &mctaps.sentinel)
            KEXPECT(sleep_until([] { return atomic_read(&mctaps.sentinels) == 1; }, 60));
        else if (c.looped)
            KEXPECT(sleep_until([&] { return atomic_read(&mctaps.looped) >= c.looped; }, 60), "%s", c.what);
        KEXPECT_EQ(atomic_read(&mctaps.looped), c.looped, "%s", c.what);
        KEXPECT_EQ(before.dev_delta(IPSTATS_MIB_OUTMCASTPKTS), c.leaves ? 1 : 0, "%s", c.what);
        KEXPECT_EQ(before.dev_delta(IPSTATS_MIB_OUTDISCARDS), c.leaves ? 0 : 1, "%s", c.what);
    }
    dev_remove_pack(&tap);
    KEXPECT_EQ(ipv6_dev_mc_dec(nd.dev, &joined), 0);
    KEXPECT_EQ(ipv6_dev_mc_dec(nd.dev, &mctaps.sentinel), 0);
}

// Loopback delivery through a route added by hand: the route lookup for
// the flow, ip6_local_out through the loopback device, the receive path
// and the route's local input.
struct loop_sink {
    atomic_t packets;
    u8 first[8];
};
loop_sink lsink;

int loop_handler(struct sk_buff *skb)
{
    if (skb->len >= 8)
        skb_copy_bits(skb, 0, lsink.first, 8);
    atomic_inc(&lsink.packets);
    consume_skb(skb);
    return 0;
}

const struct inet6_protocol loop_protocol = {
    .handler = loop_handler,
    .flags = INET6_PROTO_NOPOLICY | INET6_PROTO_FINAL,
};

KTEST(ipv6_output, loopback_delivery_through_a_route)
{
    struct net *net = &init_net;
    struct net_device *lo = net->loopback_dev;
    KASSERT(lo);
    loopback_up up;
    KASSERT(up.err == 0);
    test_idev ti(lo);
    KASSERT(ti.idev || lo->ip6_ptr);
    KASSERT(inet6_add_protocol(&loop_protocol, 251) == 0);
    atomic_set(&lsink.packets, 0);

    const struct in6_addr here = addr6(0x2001, 0xdb8, 0x77, 1);
    struct fib6_config cfg = {};
    cfg.fc_table = RT_TABLE_MAIN;
    cfg.fc_dst = here;
    cfg.fc_dst_len = 128;
    cfg.fc_ifindex = lo->ifindex;
    cfg.fc_flags = RT6F_UP | RT6F_LOCAL | RT6F_NONEXTHOP;
    cfg.fc_nlinfo.nl_net = net;
    rtnl_lock();
    int err = ip6_route_add(&cfg);
    rtnl_unlock();
    KEXPECT_EQ(err, 0);

    struct flowi6 fl6 = {};
    fl6.flowi6_proto = 251;
    fl6.daddr = here;
    fl6.saddr = here;
    struct dst_entry *dst = nullptr;
    KEXPECT_EQ(ip6_dst_lookup(nullptr, &dst, &fl6), 0);
    if (dst) {
        KEXPECT(dst->dev == lo);
        const int count = 20;
        mib6_snapshot before(net);
        for (int i = 0; i < count; i++) {
            struct sk_buff *skb = alloc_skb(256, GFP_KERNEL);
            KASSERT(skb);
            skb_reserve(skb, 128);
            u8 *p = skb_put(skb, 40 + 8);
            auto *h = (struct ipv6hdr *)p;
            ip6_flow_hdr(h, 0, 0);
            h->nexthdr = 251;
            h->hop_limit = 64;
            h->saddr = here;
            h->daddr = here;
            memcpy(p + 40, "loopback", 8);
            skb_reset_network_header(skb);
            skb_dst_set(skb, dst_clone(dst));
            skb->protocol = htons(ETH_P_IPV6);
            local_bh_disable();
            ip6_local_out(skb);
            local_bh_enable();
        }
        for (int i = 0; i < 5000 && atomic_read(&lsink.packets) < count; i++)
            msleep(1);
        KEXPECT_EQ(atomic_read(&lsink.packets), count);
        KEXPECT_EQ(before.delta(IPSTATS_MIB_INDELIVERS), count);
        KEXPECT(!memcmp(lsink.first, "loopback", 8));
        dst_release(dst);
    }
    rtnl_lock();
    KEXPECT_EQ(ip6_route_del(&cfg), 0);
    rtnl_unlock();
    inet6_del_protocol(&loop_protocol, 251);
}

} // namespace
