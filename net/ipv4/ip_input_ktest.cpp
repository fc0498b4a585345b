// IPv4 receive fed packet by packet: each malformed header is dropped and
// counted in its own counter and no other; well-formed packets reach the
// registered handler without their link padding; unknown protocols,
// resubmission, fragments and options on the way to local delivery; and
// the protocol table's registration rules.
#include "ipv4_ktest.h"
#include <tovra/sock.h>
#include <uapi/tovra/socket.h>

namespace {

using namespace ipv4_ktest;

// Test protocols of the experimental range.
constexpr u8 PROTO_SINK = 253;      // takes every packet
constexpr u8 PROTO_TUNNEL = 252;    // hands the packet back as PROTO_SINK
constexpr u8 PROTO_NONE = 254;      // nobody listens

struct sink_state {
    int packets;
    unsigned int last_len;
    u8 last_bytes[2048];
};
sink_state sink;

int sink_handler(struct sk_buff *skb)
{
    sink.packets++;
    sink.last_len = skb->len;
    unsigned int n = min_t(unsigned int, skb->len, sizeof(sink.last_bytes));
    if (skb_copy_bits(skb, 0, sink.last_bytes, (int)n) < 0)
        sink.last_len = ~0u;
    consume_skb(skb);
    return 0;
}

int tunnel_handler(struct sk_buff *)
{
    return -PROTO_SINK;
}

const struct net_protocol sink_protocol = {
    .handler = sink_handler,
    .no_policy = 1,
    .netns_ok = 1,
};
const struct net_protocol tunnel_protocol = {
    .handler = tunnel_handler,
    .no_policy = 1,
    .netns_ok = 1,
};

// The handlers of the test protocols for one case.
class protocols {
public:
    protocols()
    {
        sink = {};
        ok_ = inet_add_protocol(&sink_protocol, PROTO_SINK) == 0 &&
              inet_add_protocol(&tunnel_protocol, PROTO_TUNNEL) == 0;
    }
    ~protocols()
    {
        inet_del_protocol(&sink_protocol, PROTO_SINK);
        inet_del_protocol(&tunnel_protocol, PROTO_TUNNEL);
    }
    bool ok() const { return ok_; }

private:
    bool ok_;
};

const u8 payload8[8] = { 1, 2, 3, 4, 5, 6, 7, 8 };

// Eight payload bytes behind h (pad bytes of link padding after them),
// handed to ip_rcv on dev carrying route r: its verdict, or -ENOMEM when
// the packet could not be built.
int receive_on(local_route &r, struct net_device *dev, const hdr &h, int pad = 0)
{
    struct sk_buff *skb = build(dev, h, payload8, 8, pad);
    if (!skb)
        return -ENOMEM;
    r.attach(skb);
    return ip_rcv(skb, dev, nullptr, dev);
}

KTEST(ip_rcv, bad_headers_are_counted_where_they_belong)
{
    KASSERT(ensure_ipv4_state(&init_net));
    net_ktest::test_netdev nd("iprcv%d");
    KASSERT(nd.dev);
    struct net *net = dev_net(nd.dev);

    struct bad_case {
        const char *what;
        hdr h;
        int len;            // payload bytes
        int pad;
        int shorten;        // bytes cut off the end of the built packet
        bool otherhost;
        int receives, hdr_errors, csum_errors, truncated;
    };
    hdr ihl4;
    ihl4.ihl = 4;
    hdr v6;
    v6.version = 6;
    hdr ihl15;
    ihl15.ihl = 15;
    hdr badsum;
    badsum.bad_csum = true;
    hdr longer;
    longer.tot_len = 40;
    hdr shorter;
    shorter.tot_len = 19;
    hdr plain;
    const bad_case cases[] = {
        { "19 bytes", plain, 0, 0, 1, false, 1, 1, 0, 0 },
        { "ihl 4", ihl4, 8, 0, 0, false, 1, 1, 0, 0 },
        { "version 6", v6, 8, 0, 0, false, 1, 1, 0, 0 },
        // The header claims 60 bytes; the packet has 28 after the first 20.
        { "ihl 15 past the packet", ihl15, 0, 0, 32, false, 1, 1, 0, 0 },
        { "bad checksum", badsum, 8, 0, 0, false, 1, 1, 1, 0 },
        { "total length past the packet", longer, 8, 0, 0, false, 1, 0, 0, 1 },
        { "total length below the header", shorter, 8, 0, 0, false, 1, 1, 0, 0 },
        { "addressed to another host", plain, 8, 0, 0, true, 0, 0, 0, 0 },
    };
    for (const auto &c : cases) {
        mib_snapshot before(net);
        struct sk_buff *skb = build(nd.dev, c.h, payload8, c.len, c.pad);
        KASSERT(skb);
        if (c.shorten)
            skb_trim(skb, skb->len - (unsigned int)c.shorten);
        if (c.otherhost)
            skb->pkt_type = PACKET_OTHERHOST;
        KEXPECT_EQ(ip_rcv(skb, nd.dev, nullptr, nd.dev), NET_RX_DROP, "%s", c.what);
        KEXPECT_EQ(before.delta(IPSTATS_MIB_INPKTS), c.receives, "%s", c.what);
        KEXPECT_EQ(before.delta(IPSTATS_MIB_INHDRERRORS), c.hdr_errors, "%s", c.what);
        KEXPECT_EQ(before.delta(IPSTATS_MIB_CSUMERRORS), c.csum_errors, "%s", c.what);
        KEXPECT_EQ(before.delta(IPSTATS_MIB_INTRUNCATEDPKTS), c.truncated, "%s", c.what);
        KEXPECT_EQ(before.delta(IPSTATS_MIB_INDISCARDS), 0, "%s", c.what);
        KEXPECT_EQ(before.delta(IPSTATS_MIB_INDELIVERS), 0, "%s", c.what);
    }
}

KTEST(ip_rcv, ecn_class_counters)
{
    KASSERT(ensure_ipv4_state(&init_net));
    net_ktest::test_netdev nd("iprcv%d");
    KASSERT(nd.dev);
    struct net *net = dev_net(nd.dev);
    for (int ecn = 0; ecn < 4; ecn++) {
        mib_snapshot before(net);
        hdr h;
        h.tos = (u8)(0x10 | ecn);
        struct sk_buff *skb = build(nd.dev, h, payload8, 8);
        KASSERT(skb);
        ip_rcv(skb, nd.dev, nullptr, nd.dev);
        for (int i = 0; i < 4; i++)
            KEXPECT_EQ(before.delta(IPSTATS_MIB_NOECTPKTS + i), i == ecn ? 1 : 0, "ecn %d", ecn);
    }
}

KTEST(ip_rcv, local_delivery)
{
    KASSERT(ensure_ipv4_state(&init_net));
    net_ktest::test_netdev nd("iprcv%d");
    KASSERT(nd.dev);
    struct net *net = dev_net(nd.dev);
    protocols prots;
    KASSERT(prots.ok());
    local_route route(nd.dev);

    // Ethernet pads short frames: the padding never reaches the handler.
    {
        mib_snapshot before(net);
        hdr h;
        h.protocol = PROTO_SINK;
        KEXPECT_EQ(receive_on(route, nd.dev, h, 18), 0);
        KEXPECT_EQ(sink.packets, 1);
        KEXPECT_EQ(sink.last_len, 8u);
        KEXPECT_EQ(memcmp(sink.last_bytes, payload8, 8), 0);
        KEXPECT_EQ(before.delta(IPSTATS_MIB_INDELIVERS), 1);
        KEXPECT_EQ(before.delta(IPSTATS_MIB_INOCTETS), 20 + 8 + 18);
    }
    // A handler that hands the packet back gets it delivered as the
    // protocol it names, once.
    {
        sink.packets = 0;
        mib_snapshot before(net);
        hdr h;
        h.protocol = PROTO_TUNNEL;
        KASSERT(receive_on(route, nd.dev, h) != -ENOMEM);
        KEXPECT_EQ(sink.packets, 1);
        KEXPECT_EQ(before.delta(IPSTATS_MIB_INDELIVERS), 1);
    }
    // Nobody for the protocol: counted unknown, not delivered.
    {
        sink.packets = 0;
        mib_snapshot before(net);
        hdr h;
        h.protocol = PROTO_NONE;
        KASSERT(receive_on(route, nd.dev, h) != -ENOMEM);
        KEXPECT_EQ(sink.packets, 0);
        KEXPECT_EQ(before.delta(IPSTATS_MIB_INUNKNOWNPROTOS), 1);
        KEXPECT_EQ(before.delta(IPSTATS_MIB_INDELIVERS), 0);
    }
    // Options that run past the header are a header error after routing.
    {
        sink.packets = 0;
        mib_snapshot before(net);
        const u8 opts[4] = { 7, 9, 4, 0 };
        hdr h;
        h.protocol = PROTO_SINK;
        h.ihl = 6;
        h.options = opts;
        KEXPECT_EQ(receive_on(route, nd.dev, h), NET_RX_DROP);
        KEXPECT_EQ(sink.packets, 0);
        KEXPECT_EQ(before.delta(IPSTATS_MIB_INHDRERRORS), 1);
    }
    // Broadcast routes count the packet and its bytes apart.
    {
        local_route bcast(nd.dev, RTN_BROADCAST);
        mib_snapshot before(net);
        hdr h;
        h.protocol = PROTO_SINK;
        KASSERT(receive_on(bcast, nd.dev, h) != -ENOMEM);
        KEXPECT_EQ(before.delta(IPSTATS_MIB_INBCASTPKTS), 1);
        KEXPECT_EQ(before.delta(IPSTATS_MIB_INBCASTOCTETS), 28);
    }
}

// Fragments on the receive path come out as one datagram at the handler,
// in whatever order they arrived.
KTEST(ip_rcv, fragments_are_delivered_whole)
{
    KASSERT(ensure_ipv4_state(&init_net));
    net_ktest::test_netdev nd("iprcv%d");
    KASSERT(nd.dev);
    struct net *net = dev_net(nd.dev);
    protocols prots;
    KASSERT(prots.ok());
    local_route route(nd.dev);

    static u8 data[1200];
    for (unsigned int i = 0; i < sizeof(data); i++)
        data[i] = (u8)(i * 7 + 3);
    const struct {
        int off, len;
        bool more;
    } order[] = { { 800, 400, false }, { 0, 400, true }, { 400, 400, true } };
    mib_snapshot before(net);
    for (const auto &f : order) {
        hdr h;
        h.protocol = PROTO_SINK;
        h.id = 0x4242;
        h.frag = (u16)((f.off / 8) | (f.more ? IP_MF : 0));
        struct sk_buff *skb = build(nd.dev, h, data + f.off, f.len);
        KASSERT(skb);
        route.attach(skb);
        ip_rcv(skb, nd.dev, nullptr, nd.dev);
    }
    KEXPECT_EQ(sink.packets, 1);
    KEXPECT_EQ(sink.last_len, sizeof(data));
    KEXPECT_EQ(memcmp(sink.last_bytes, data, sizeof(data)), 0);
    KEXPECT_EQ(before.delta(IPSTATS_MIB_REASMREQDS), 3);
    KEXPECT_EQ(before.delta(IPSTATS_MIB_REASMOKS), 1);
    KEXPECT_EQ(before.delta(IPSTATS_MIB_INDELIVERS), 1);
}

KTEST(ip_rcv, protocol_table_registration)
{
    const struct net_protocol not_ns = { .handler = sink_handler };
    KEXPECT_EQ(inet_add_protocol(&not_ns, PROTO_NONE), -EINVAL);
    KEXPECT(!rcu_access_pointer(inet_protos[PROTO_NONE]));

    KEXPECT_EQ(inet_add_protocol(&sink_protocol, PROTO_NONE), 0);
    KEXPECT_EQ(inet_add_protocol(&tunnel_protocol, PROTO_NONE), -1);
    KEXPECT_EQ(inet_del_protocol(&tunnel_protocol, PROTO_NONE), -1);
    KEXPECT(rcu_access_pointer(inet_protos[PROTO_NONE]) == &sink_protocol);
    KEXPECT_EQ(inet_del_protocol(&sink_protocol, PROTO_NONE), 0);
    KEXPECT(!rcu_access_pointer(inet_protos[PROTO_NONE]));

    const struct net_offload off = {};
    KEXPECT_EQ(inet_add_offload(&off, PROTO_NONE), 0);
    KEXPECT_EQ(inet_add_offload(&off, PROTO_NONE), -1);
    KEXPECT_EQ(inet_del_offload(&off, PROTO_NONE), 0);
    KEXPECT_EQ(inet_del_offload(&off, PROTO_NONE), -1);
}

int freed_by_delivery;

void count_free(struct sk_buff *)
{
    freed_by_delivery++;
}

// Hands the packet back as a protocol number the table does not have.
int past_table_handler(struct sk_buff *skb)
{
    skb->destructor = count_free;
    return -MAX_INET_PROTOS;
}

KTEST(ip_rcv, a_resubmission_past_the_table_frees_the_packet)
{
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);
    KASSERT(ensure_ipv4_state(&init_net));
    net_ktest::test_netdev nd("iprcv%d");
    KASSERT(nd.dev);
    const struct net_protocol bad = { .handler = past_table_handler, .no_policy = 1, .netns_ok = 1 };
    KASSERT(inet_add_protocol(&bad, PROTO_NONE) == 0);
    local_route route(nd.dev);
    freed_by_delivery = 0;
    hdr h;
    h.protocol = PROTO_NONE;
    KEXPECT(receive_on(route, nd.dev, h) != -ENOMEM);
    KEXPECT_EQ(freed_by_delivery, 1);
    inet_del_protocol(&bad, PROTO_NONE);
}

// A socket object of the IPv4 size, as the router-alert chain sees sockets.
struct proto ra_proto = {
    .obj_size = sizeof(struct inet_sock),
    .name = "IPRA",
};

// The chain offers a router-alert packet to sockets of its protocol, on
// its device or on none, and reassembles a fragment first.
KTEST(ip_rcv, router_alert_chain_matches_protocol_and_device)
{
    KASSERT(ensure_ipv4_state(&init_net));
    net_ktest::test_netdev nd("iprcv%d"), other("iprcv%d");
    KASSERT(nd.dev && other.dev);
    struct sock *sk = sk_alloc(&init_net, AF_INET, GFP_KERNEL, &ra_proto);
    KASSERT(sk);
    sock_init_data(nullptr, sk);
    sk->sk_type = SOCK_RAW;
    inet_sk(sk)->inet_num = PROTO_SINK;
    KEXPECT_EQ(ip_ra_control(sk, 1, nullptr), 0);

    struct ra_case {
        const char *what;
        u8 protocol;
        int bound;          // 0, or the other device's index
        u16 frag;
        int taken;
    } cases[] = {
        { "its protocol", PROTO_SINK, 0, 0, 1 },
        { "another protocol", PROTO_TUNNEL, 0, 0, 0 },
        { "bound to another device", PROTO_SINK, other.dev->ifindex, 0, 0 },
        { "bound to the receiving device", PROTO_SINK, nd.dev->ifindex, 0, 1 },
        { "a first fragment, held for the rest", PROTO_SINK, 0, IP_MF, 1 },
        { "the last fragment, the datagram taken", PROTO_SINK, 0, 1, 1 },
    };
    for (auto &c : cases) {
        sk->sk_bound_dev_if = c.bound;
        hdr h;
        h.protocol = c.protocol;
        h.frag = c.frag;
        h.id = 0x5151;
        struct sk_buff *skb = build(nd.dev, h, payload8, 8);
        KASSERT(skb);
        memset(IPCB(skb), 0, sizeof(struct inet_skb_parm));
        int taken = ip_call_ra_chain(skb);
        KEXPECT_EQ(taken, c.taken, "%s", c.what);
        if (!taken)
            kfree_skb(skb);
    }
    KEXPECT_EQ(ip_ra_control(sk, 0, nullptr), 0);
    skb_queue_purge(&sk->sk_receive_queue);
    sock_put(sk);
}

} // namespace

