// IPv6 receive fed packet by packet: each malformed fixed header or
// extension-header chain is dropped and counted in its own counter and no
// other; well-formed packets reach the registered handler without their
// link padding, through hop-by-hop, destination options and resubmission;
// the ECN counters; packets from every CPU at once; and the dispatch
// table's registration rules.
#include "ipv6_ktest.h"
#include <tovra/ktest_threads.h>
#include <tovra/mcast6.h>
#include <tovra/net/xfrm.h>
#include <tovra/net/xfrm_glue.h>
#include "../xfrm/xfrm_test_ktest.h"

namespace {

using namespace ipv6_ktest;

constexpr u8 PROTO_SINK = 253;      // takes every packet
constexpr u8 PROTO_RESUBMIT = 252;  // an 8-byte header that names the next one
constexpr u8 PROTO_NONE = 254;      // nobody listens

struct sink_state {
    atomic_t packets;
    unsigned int last_len;
    u16 last_nhoff;
    u8 last_bytes[256];
};
sink_state sink;

int sink_handler(struct sk_buff *skb)
{
    sink.last_len = skb->len;
    sink.last_nhoff = IP6CB(skb)->nhoff;
    unsigned int n = min_t(unsigned int, skb->len, sizeof(sink.last_bytes));
    if (skb_copy_bits(skb, 0, sink.last_bytes, (int)n) < 0)
        sink.last_len = ~0u;
    atomic_inc(&sink.packets);
    consume_skb(skb);
    return 0;
}

// Moves past its own 8 bytes, as an extension-header handler does.
int resubmit_handler(struct sk_buff *skb)
{
    if (!pskb_may_pull(skb, 8)) {
        kfree_skb(skb);
        return -1;
    }
    IP6CB(skb)->nhoff = (u16)skb_network_header_len(skb);
    skb->transport_header += 8;
    return 1;
}

const struct inet6_protocol sink_protocol = {
    .handler = sink_handler,
    .flags = INET6_PROTO_NOPOLICY | INET6_PROTO_FINAL,
};
const struct inet6_protocol resubmit_protocol = {
    .handler = resubmit_handler,
    .flags = INET6_PROTO_NOPOLICY,
};

class protocols {
public:
    protocols()
    {
        sink.last_len = 0;
        atomic_set(&sink.packets, 0);
        ok_ = inet6_add_protocol(&sink_protocol, PROTO_SINK) == 0 &&
              inet6_add_protocol(&resubmit_protocol, PROTO_RESUBMIT) == 0;
    }
    ~protocols()
    {
        inet6_del_protocol(&sink_protocol, PROTO_SINK);
        inet6_del_protocol(&resubmit_protocol, PROTO_RESUBMIT);
    }
    bool ok() const { return ok_; }

private:
    bool ok_;
};

const u8 payload8[8] = { 1, 2, 3, 4, 5, 6, 7, 8 };

// An options header of 8 bytes naming nexthdr, PadN filling it.
void opt8(u8 *p, u8 nexthdr, u8 hdrlen = 0)
{
    p[0] = nexthdr;
    p[1] = hdrlen;
    p[2] = 1;
    p[3] = 4;
    memset(p + 4, 0, 4);
}

int receive(test_route &r, struct net_device *dev, struct sk_buff *skb)
{
    if (!skb)
        return -ENOMEM;
    r.attach(skb);
    return ipv6_rcv(skb, dev, nullptr, dev);
}

KTEST(ipv6_rcv, bad_packets_are_counted_where_they_belong)
{
    net_ktest::test_netdev nd("ip6rcv%d");
    KASSERT(nd.dev);
    test_idev ti(nd.dev);
    KASSERT(ti.idev);
    protocols p;
    KASSERT(p.ok());
    struct net *net = dev_net(nd.dev);
    test_route r(nd.dev, ti.idev);

    static u8 dst_then_hop[16];
    opt8(dst_then_hop, NEXTHDR_HOP);
    opt8(dst_then_hop + 8, PROTO_SINK);
    static u8 long_dst[8];
    opt8(long_dst, PROTO_SINK, 7);
    static u8 dst_ok[16];
    opt8(dst_ok, PROTO_SINK);
    memcpy(dst_ok + 8, payload8, 8);
    static u8 hop_long[8];
    opt8(hop_long, PROTO_SINK, 3);

    static hdr6 plain;
    static hdr6 v4;
    v4.version = 4;
    static hdr6 past;
    past.payload_len = 100;
    static hdr6 to_lo;
    to_lo.daddr = in6addr_loopback;
    static hdr6 ifl;
    ifl.daddr = addr6(0xff01, 0, 0, 1);
    static hdr6 reserved_scope;
    reserved_scope.daddr = addr6(0xff00, 0, 0, 1);
    static hdr6 mc_src;
    mc_src.saddr = addr6(0xff02, 0, 0, 1);
    static hdr6 dst_first;
    dst_first.nexthdr = NEXTHDR_DEST;
    static hdr6 dst_short;
    dst_short.nexthdr = NEXTHDR_DEST;
    dst_short.payload_len = 4;
    static hdr6 hop;
    hop.nexthdr = NEXTHDR_HOP;
    static hdr6 none;
    none.nexthdr = PROTO_NONE;

    struct bad_case {
        const char *what;
        const hdr6 &h;
        const u8 *rest;
        int len;
        int shorten;            // bytes cut off the built packet
        int counter;            // the one counter that moves besides InReceives
    };
    static const bad_case cases[] = {
        { "39 bytes", plain, nullptr, 0, 1, IPSTATS_MIB_INHDRERRORS },
        { "version 4", v4, payload8, 8, 0, IPSTATS_MIB_INHDRERRORS },
        { "payload length past the frame", past, payload8, 8, 0, IPSTATS_MIB_INTRUNCATEDPKTS },
        { "loopback address from a wire", to_lo, payload8, 8, 0, IPSTATS_MIB_INHDRERRORS },
        { "interface-local multicast from a wire", ifl, payload8, 8, 0, IPSTATS_MIB_INHDRERRORS },
        { "multicast of reserved scope", reserved_scope, payload8, 8, 0, IPSTATS_MIB_INHDRERRORS },
        { "multicast source", mc_src, payload8, 8, 0, IPSTATS_MIB_INHDRERRORS },
        { "hop-by-hop not first", dst_first, dst_then_hop, 16, 0, IPSTATS_MIB_INUNKNOWNPROTOS },
        { "destination options past the packet", dst_first, long_dst, 8, 0, IPSTATS_MIB_INHDRERRORS },
        { "payload length shorter than the headers", dst_short, dst_ok, 16, 0,
          IPSTATS_MIB_INHDRERRORS },
        { "hop-by-hop past the packet", hop, hop_long, 8, 0, IPSTATS_MIB_INHDRERRORS },
        { "unknown next header", none, payload8, 8, 0, IPSTATS_MIB_INUNKNOWNPROTOS },
    };
    for (const auto &c : cases) {
        struct sk_buff *skb = build6(nd.dev, c.h, c.rest, c.len);
        KASSERT(skb);
        if (c.shorten)
            skb_trim(skb, skb->len - (unsigned int)c.shorten);
        mib6_snapshot before(net, ti.idev);
        int before_sink = atomic_read(&sink.packets);
        receive(r, nd.dev, skb);
        KEXPECT_EQ(before.delta(IPSTATS_MIB_INPKTS), 1, "%s", c.what);
        KEXPECT_EQ(before.delta(c.counter), 1, "%s", c.what);
        KEXPECT_EQ(before.dev_delta(c.counter), 1, "%s: the interface's block", c.what);
        // The Parameter Problem that answers some of them finds no route
        // back from the test device.
        KEXPECT_EQ(before.other_in_moved(IPSTATS_MIB_INPKTS, IPSTATS_MIB_INOCTETS,
                                         IPSTATS_MIB_NOECTPKTS, IPSTATS_MIB_OUTNOROUTES, c.counter),
                   0, "%s", c.what);
        KEXPECT_EQ(atomic_read(&sink.packets), before_sink, "%s", c.what);
    }
}

// With an input policy that refuses everything, a header nobody handles is
// dropped without a Parameter Problem (which would tell the sender what the
// policy hides); a protocol that skips the policy still gets its packets.
KTEST(ipv6_rcv, unknown_header_refused_by_policy_is_not_answered)
{
    net_ktest::test_netdev nd("ip6rcv%d");
    KASSERT(nd.dev);
    test_idev ti(nd.dev);
    KASSERT(ti.idev);
    protocols p;
    KASSERT(p.ok());
    struct net *net = dev_net(nd.dev);
    test_route r(nd.dev, ti.idev);

    struct policies {
        ~policies()
        {
            struct xfrm_audit audit = {0, INVALID_UID, ~0u};
            xfrm_policy_flush(&init_net, XFRM_POLICY_TYPE_MAIN, &audit);
            xfrm_garbage_collect(&init_net);
        }
    } flush_at_end;
    struct xfrm_policy *pol = xfrm_policy_alloc(&init_net, GFP_KERNEL);
    KASSERT(pol);
    pol->selector.family = AF_INET6;
    pol->family = AF_INET6;
    pol->type = XFRM_POLICY_TYPE_MAIN;
    pol->action = XFRM_POLICY_BLOCK;
    KASSERT(test_policy_insert(XFRM_POLICY_IN, pol) == 0);

    hdr6 none;
    none.nexthdr = PROTO_NONE;
    hdr6 to_sink;
    to_sink.nexthdr = PROTO_SINK;
    struct policy_case {
        const char *what;
        const hdr6 &h;
        int delivered;
    } cases[] = {
        { "unknown next header", none, 0 },
        { "a protocol without policy", to_sink, 1 },
    };
    for (auto &c : cases) {
        mib6_snapshot before(net, ti.idev);
        int before_sink = atomic_read(&sink.packets);
        receive(r, nd.dev, build6(nd.dev, c.h, payload8, 8));
        KEXPECT_EQ(atomic_read(&sink.packets) - before_sink, c.delivered, "%s", c.what);
        KEXPECT_EQ(before.delta(IPSTATS_MIB_INDELIVERS), c.delivered, "%s", c.what);
        KEXPECT_EQ(before.other_in_moved(IPSTATS_MIB_INPKTS, IPSTATS_MIB_INOCTETS,
                                         IPSTATS_MIB_NOECTPKTS, IPSTATS_MIB_INDELIVERS),
                   0, "%s: no counter but arrival and delivery", c.what);
        // The answer would find no route back from the test device.
        KEXPECT_EQ(before.delta(IPSTATS_MIB_OUTNOROUTES), 0, "%s: no answer", c.what);
    }
}

KTEST(ipv6_rcv, dropped_without_ipv6_state_or_when_disabled)
{
    net_ktest::test_netdev bare("ip6rcv%d"), off("ip6rcv%d");
    KASSERT(bare.dev && off.dev);
    strip_ipv6(bare.dev);
    KASSERT(!bare.dev->ip6_ptr);
    test_idev ti(off.dev);
    KASSERT(ti.idev);
    ti.idev->cnf.disable_ipv6 = 1;
    protocols p;
    KASSERT(p.ok());
    struct net *net = dev_net(off.dev);
    struct net_device *devs[] = { bare.dev, off.dev };
    for (struct net_device *dev : devs) {
        test_route r(dev, __in6_dev_get(dev));
        mib6_snapshot before(net);
        receive(r, dev, build6(dev, hdr6(), payload8, 8));
        KEXPECT_EQ(before.delta(IPSTATS_MIB_INDISCARDS), 1, "%s", dev->name);
        KEXPECT_EQ(before.delta(IPSTATS_MIB_INDELIVERS), 0, "%s", dev->name);
    }
    // Another host's frame is dropped before anything is counted.
    test_idev on(bare.dev);
    test_route r(bare.dev, on.idev);
    struct sk_buff *skb = build6(bare.dev, hdr6(), payload8, 8);
    KASSERT(skb);
    skb->pkt_type = PACKET_OTHERHOST;
    mib6_snapshot before(net);
    receive(r, bare.dev, skb);
    KEXPECT_EQ(before.other_in_moved(), 0);
    KEXPECT_EQ(atomic_read(&sink.packets), 0);
}

KTEST(ipv6_rcv, delivery_through_the_header_chain)
{
    net_ktest::test_netdev nd("ip6rcv%d");
    KASSERT(nd.dev);
    test_idev ti(nd.dev);
    KASSERT(ti.idev);
    protocols p;
    KASSERT(p.ok());
    struct net *net = dev_net(nd.dev);
    test_route r(nd.dev, ti.idev);

    u8 chain[40];
    opt8(chain, NEXTHDR_DEST);          // hop-by-hop
    opt8(chain + 8, PROTO_RESUBMIT);    // destination options
    chain[16] = PROTO_SINK;             // the resubmitting header
    memset(chain + 17, 0, 7);
    memcpy(chain + 24, payload8, 8);
    memcpy(chain + 32, payload8, 8);

    hdr6 hop;
    hop.nexthdr = NEXTHDR_HOP;
    hdr6 plain;
    hdr6 zero_len;
    zero_len.payload_len = 0;
    hdr6 nodata;
    nodata.nexthdr = NEXTHDR_NONE;

    struct good_case {
        const char *what;
        const hdr6 &h;
        const u8 *rest;
        int len, pad;
        unsigned int sink_len;      // bytes the handler sees
        u16 nhoff;                  // the byte that named it
        int delivered;              // packets the sink gets
    } cases[] = {
        { "padded frame is trimmed", plain, payload8, 8, 10, 8, 6, 1 },
        { "zero payload length", zero_len, payload8, 8, 0, 0, 6, 1 },
        { "hop-by-hop, destination options, resubmission", hop, chain, 40, 3, 16, 56, 1 },
        { "no next header counts as delivered", nodata, payload8, 8, 0, 0, 0, 0 },
    };
    for (auto &c : cases) {
        mib6_snapshot before(net, ti.idev);
        int before_sink = atomic_read(&sink.packets);
        sink.last_len = ~0u;
        receive(r, nd.dev, build6(nd.dev, c.h, c.rest, c.len, c.pad));
        KEXPECT_EQ(atomic_read(&sink.packets) - before_sink, c.delivered, "%s", c.what);
        KEXPECT_EQ(before.delta(IPSTATS_MIB_INDELIVERS), 1, "%s", c.what);
        KEXPECT_EQ(before.dev_delta(IPSTATS_MIB_INDELIVERS), 1, "%s", c.what);
        KEXPECT_EQ(before.delta(IPSTATS_MIB_INOCTETS), 40 + c.len + c.pad, "%s", c.what);
        if (c.delivered) {
            KEXPECT_EQ(sink.last_len, c.sink_len, "%s", c.what);
            KEXPECT_EQ(sink.last_nhoff, c.nhoff, "%s", c.what);
            if (c.sink_len >= 8)
                KEXPECT(!memcmp(sink.last_bytes + c.sink_len - 8, payload8, 8), "%s", c.what);
        }
    }
}

// A multicast packet reaches its protocol only on an interface that joined
// the group: through the multicast input (no counter: the group is not
// this host's) and, for the final protocol, through the plain input too,
// where the drop counts as a discard; MLD passes either way so that a
// group can be learned before it is joined.
KTEST(ipv6_rcv, multicast_only_for_joined_groups)
{
    net_ktest::test_netdev nd("ip6rcv%d");
    KASSERT(nd.dev);
    test_idev ti(nd.dev);
    KASSERT(ti.idev);
    protocols p;
    KASSERT(p.ok());
    struct net *net = dev_net(nd.dev);
    test_route r(nd.dev, ti.idev);
    hdr6 h;
    h.daddr = addr6(0xff05, 0, 0, 0x1234);
    hdr6 mld = h;
    mld.nexthdr = NEXTHDR_ICMP;
    const u8 mld_query[24] = { 130 };
    struct mc_case {
        const char *what;
        int (*input)(struct sk_buff *);
        bool joined;
        int delivered, discarded;
    } cases[] = {
        { "multicast input, not joined", ip6_mc_input, false, 0, 0 },
        { "multicast input, joined", ip6_mc_input, true, 1, 0 },
        { "plain input, not joined", ip6_input, false, 0, 1 },
        { "plain input, joined", ip6_input, true, 1, 0 },
    };
    for (auto &c : cases) {
        if (c.joined)
            KASSERT(ipv6_dev_mc_inc(nd.dev, &h.daddr) == 0);
        r.rt.dst.input = c.input;
        mib6_snapshot before(net, ti.idev);
        int before_sink = atomic_read(&sink.packets);
        receive(r, nd.dev, build6(nd.dev, h, payload8, 8, 0));
        KEXPECT_EQ(atomic_read(&sink.packets) - before_sink, c.delivered, "%s", c.what);
        KEXPECT_EQ(before.delta(IPSTATS_MIB_INDISCARDS), c.discarded, "%s", c.what);
        if (c.joined)
            KEXPECT_EQ(ipv6_dev_mc_dec(nd.dev, &h.daddr), 0);
    }
    // A listener query to a group never joined is no discard: it goes on
    // to ICMPv6 (which judges its checksum).
    r.rt.dst.input = ip6_input;
    mib6_snapshot before(net, ti.idev);
    receive(r, nd.dev, build6(nd.dev, mld, mld_query, sizeof(mld_query), 0));
    KEXPECT_EQ(before.delta(IPSTATS_MIB_INDISCARDS), 0);
}

KTEST(ipv6_rcv, ecn_class_counters)
{
    net_ktest::test_netdev nd("ip6rcv%d");
    KASSERT(nd.dev);
    test_idev ti(nd.dev);
    KASSERT(ti.idev);
    protocols p;
    KASSERT(p.ok());
    test_route r(nd.dev, ti.idev);
    for (u8 ecn = 0; ecn < 4; ecn++) {
        hdr6 h;
        h.tclass = (u8)(0xb8 | ecn);
        mib6_snapshot before(dev_net(nd.dev));
        receive(r, nd.dev, build6(nd.dev, h, payload8, 8));
        for (u8 e = 0; e < 4; e++)
            KEXPECT_EQ(before.delta(IPSTATS_MIB_NOECTPKTS + e), e == ecn ? 1 : 0, "ecn %u: %u", ecn, e);
    }
}

// Packets from every CPU at once: each counted once, each delivered.
KTEST(ipv6_rcv, every_cpu_at_once)
{
    net_ktest::test_netdev nd("ip6rcv%d");
    KASSERT(nd.dev);
    test_idev ti(nd.dev);
    KASSERT(ti.idev);
    protocols p;
    KASSERT(p.ok());
    struct net *net = dev_net(nd.dev);
    test_route r(nd.dev, ti.idev);
    constexpr int PER_CPU = 300;
    atomic_t built_fail = ATOMIC_INIT(0);
    mib6_snapshot before(net, ti.idev);
    KASSERT(net_ktest::on_every_cpu([&](int) {
        for (int i = 0; i < PER_CPU; i++) {
            struct sk_buff *skb = build6(nd.dev, hdr6(), payload8, 8);
            if (!skb) {
                atomic_inc(&built_fail);
                continue;
            }
            r.attach(skb);
            local_bh_disable();
            ipv6_rcv(skb, nd.dev, nullptr, nd.dev);
            local_bh_enable();
        }
    }));
    long long total = (long long)num_online_cpus() * PER_CPU - atomic_read(&built_fail);
    KEXPECT_EQ(atomic_read(&sink.packets), total);
    KEXPECT_EQ(before.delta(IPSTATS_MIB_INPKTS), total);
    KEXPECT_EQ(before.delta(IPSTATS_MIB_INDELIVERS), total);
    KEXPECT_EQ(before.dev_delta(IPSTATS_MIB_INDELIVERS), total);
    KEXPECT_EQ(before.delta(IPSTATS_MIB_INOCTETS), total * 48);
}

KTEST(ipv6_rcv, dispatch_table_registration)
{
    protocols p;
    KASSERT(p.ok());
    // A taken slot refuses a second entry; a delete of another entry fails
    // and leaves the slot as it was.
    KEXPECT_EQ(inet6_add_protocol(&resubmit_protocol, PROTO_SINK), -1);
    KEXPECT_EQ(inet6_del_protocol(&resubmit_protocol, PROTO_SINK), -1);
    KEXPECT(rcu_access_pointer(inet6_protos[PROTO_SINK]) == &sink_protocol);
    // The start-up's entries are in place.
    const u8 installed[] = { NEXTHDR_ROUTING, NEXTHDR_DEST, NEXTHDR_NONE, NEXTHDR_FRAGMENT };
    for (u8 nh : installed)
        KEXPECT(rcu_access_pointer(inet6_protos[nh]) != nullptr, "next header %u", nh);
    KEXPECT(rcu_access_pointer(inet6_protos[NEXTHDR_HOP]) == nullptr);

    static const struct net_offload off = {};
    KEXPECT_EQ(inet6_add_offload(&off, PROTO_SINK), 0);
    KEXPECT_EQ(inet6_add_offload(&off, PROTO_SINK), -1);
    KEXPECT_EQ(inet6_del_offload(&off, PROTO_SINK), 0);
    KEXPECT_EQ(inet6_del_offload(&off, PROTO_SINK), -1);
}

} // namespace
