// The route-optimisation transform types on packets built here: where
// each header goes, what output writes, which care-of addresses input
// accepts, and the Mobility Header check of raw sockets; received type-2
// routing headers on a test link, from the transform check through the
// address swap to local delivery.
#include <tovra/ktest.h>
#include <tovra/mip6.h>
#include <tovra/net/xfrm_glue.h>
#include <tovra/ipv6.h>
#include <tovra/icmpv6.h>
#include <tovra/skbuff.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/net_namespace.h>
#include <uapi/tovra/ipv6.h>
#include <uapi/tovra/icmpv6.h>
#include <uapi/tovra/in.h>
#include "ndisc_ktest.h"
#include "ipv6_ktest.h"
#include "../xfrm/xfrm_testkm_ktest.h"

namespace {

const u8 SRC[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};
const u8 DST[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02};
const u8 COA[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0x99, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x03};

// An IPv6 packet: the fixed header with next header nh, then body.
struct sk_buff *packet(u8 nh, const u8 *body, unsigned len)
{
    struct sk_buff *skb = alloc_skb(128 + sizeof(struct ipv6hdr) + len, GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb_reserve(skb, 64);
    skb_reset_network_header(skb);
    auto *iph = (struct ipv6hdr *)skb_put(skb, sizeof(struct ipv6hdr));
    memset(iph, 0, sizeof(*iph));
    iph->version = 6;
    iph->payload_len = htons(u16(len));
    iph->nexthdr = nh;
    iph->hop_limit = 64;
    memcpy(&iph->saddr, SRC, 16);
    memcpy(&iph->daddr, DST, 16);
    memcpy(skb_put(skb, len), body, len);
    skb_set_transport_header(skb, sizeof(struct ipv6hdr));
    return skb;
}

struct state_guard {
    struct xfrm_state *x = xfrm_state_alloc(&init_net);
    xfrm_address_t coaddr = {};
    explicit state_guard(const u8 *coa)
    {
        if (x && coa) {
            memcpy(coaddr.a6, coa, 16);
            x->coaddr = &coaddr;
        }
        if (x) {
            x->props.family = AF_INET6;
            x->props.mode = XFRM_MODE_ROUTEOPTIMIZATION;
        }
    }
    ~state_guard()
    {
        if (x) {
            x->coaddr = nullptr;        // not the state's to free
            x->km.state = XFRM_STATE_DEAD;
            xfrm_state_put(x);
        }
    }
    state_guard(const state_guard &) = delete;
    state_guard &operator=(const state_guard &) = delete;
};

// The ICMPv6 errors sent meanwhile, instead of sending them.
struct icmp_capture {
    static inline int n;
    static inline u8 type, code;
    static inline u32 info;
    bool had_sender;
    static void capture(struct sk_buff *, u8 t, u8 c, __u32 i)
    {
        n++;
        type = t;
        code = c;
        info = i;
    }
    icmp_capture()
    {
        n = 0;
        had_sender = inet6_unregister_icmp_sender(icmp6_send) == 0;
        inet6_register_icmp_sender(capture);
    }
    ~icmp_capture()
    {
        inet6_unregister_icmp_sender(capture);
        if (had_sender)
            inet6_register_icmp_sender(icmp6_send);
    }
};

const u8 UDP8[8] = {0, 9, 0, 10, 0, 8, 0, 0};
const bool both[] = {false, true};

} // namespace

KTEST(xfrm_mip6, both_types_are_registered_and_states_need_route_optimisation_and_no_spi)
{
    const struct xfrm_type *const types[] = {&mip6_destopt_type, &mip6_rthdr_type};
    for (auto *t : types) {
        const struct xfrm_type *got = xfrm_get_type(t->proto, AF_INET6);
        KEXPECT(got == t, "%s", t->description);
        if (got)
            xfrm_put_type(got);
    }
    struct {
        u32 spi;
        u8 mode;
        int err;
        const char *message;
    } const cases[] = {
        {0, XFRM_MODE_ROUTEOPTIMIZATION, 0, nullptr},
        {htonl(0x100), XFRM_MODE_ROUTEOPTIMIZATION, -EINVAL, "spi is not 0: 65536"},
        {0, XFRM_MODE_TRANSPORT, -EINVAL, "state's mode is not 2: 0"},
        {0, XFRM_MODE_TUNNEL, -EINVAL, "state's mode is not 2: 1"},
    };
    int (*const inits[])(struct xfrm_state *) = {mip6_destopt_init_state, mip6_rthdr_init_state};
    for (auto &c : cases)
        for (auto *init : inits) {
            state_guard s(COA);
            KASSERT(s.x);
            s.x->id.spi = c.spi;
            s.x->props.mode = c.mode;
            ktest_console_capture cap;
            KEXPECT_EQ(init(s.x), c.err, "spi %x mode %u", c.spi, c.mode);
            if (c.message)
                KEXPECT(cap.contains(c.message), "%s", c.message);
            else
                KEXPECT_EQ(s.x->props.header_len, 24, "spi %x", c.spi);
        }
}

KTEST(xfrm_mip6, the_new_header_goes_after_the_headers_that_must_precede_it)
{
    // Extension headers: hop-by-hop (8), routing type 0 and 2 (24),
    // destination options with padding only (8) and with a Home Address (24).
    const u8 hop[8] = {0, 0, 1, 4, 0, 0, 0, 0};
    u8 rt0[24] = {0, 2, 0, 0}, rt2[24] = {0, 2, 2, 1};
    const u8 dpad[8] = {0, 0, 1, 4, 0, 0, 0, 0};
    u8 dhao[24] = {0, 2, 1, 2, 0, 0, 201, 16};
    struct piece {
        u8 proto;
        const u8 *p;
        unsigned len;
    };
    const piece HOP = {NEXTHDR_HOP, hop, 8}, RT0 = {NEXTHDR_ROUTING, rt0, 24},
                RT2 = {NEXTHDR_ROUTING, rt2, 24}, DPAD = {NEXTHDR_DEST, dpad, 8},
                DHAO = {NEXTHDR_DEST, dhao, 24}, UDP = {IPPROTO_UDP, UDP8, 8};
    struct {
        const char *what;
        bool rthdr;
        piece chain[4];
        int n;
        int offset, patch;           // patch: offset of the next-header byte, -1 the fixed header's
    } const cases[] = {
        {"destopt: nothing", false, {UDP}, 1, 40, -1},
        {"destopt: after hop-by-hop", false, {HOP, UDP}, 2, 48, 40},
        {"destopt: after other options", false, {DPAD, UDP}, 2, 48, 40},
        {"destopt: before options after a routing header", false, {HOP, RT0, DPAD, UDP}, 4, 72, 48},
        {"destopt: at a Home Address already there", false, {DHAO, UDP}, 2, 40, -1},
        {"rthdr: after a type-0 header", true, {RT0, UDP}, 2, 64, 40},
        {"rthdr: before a type-2 header", true, {HOP, RT2, UDP}, 3, 48, 40},
        {"rthdr: after options before any routing", true, {HOP, DPAD, UDP}, 3, 56, 48},
        {"rthdr: at a Home Address", true, {DHAO, UDP}, 2, 40, -1},
        {"rthdr: at options after a routing header", true, {RT0, DPAD, UDP}, 3, 64, 40},
    };
    for (auto &c : cases) {
        u8 body[96];
        unsigned len = 0;
        for (int i = 0; i < c.n; i++) {
            memcpy(body + len, c.chain[i].p, c.chain[i].len);
            if (i + 1 < c.n)
                body[len] = c.chain[i + 1].proto;
            len += c.chain[i].len;
        }
        struct sk_buff *skb = packet(c.chain[0].proto, body, len);
        KASSERT(skb);
        state_guard s(COA);
        u8 *patch = nullptr;
        int off = c.rthdr ? mip6_rthdr_offset(s.x, skb, &patch)
                          : mip6_destopt_offset(s.x, skb, &patch);
        KEXPECT_EQ(off, c.offset, "%s", c.what);
        u8 *want = c.patch < 0 ? &ipv6_hdr(skb)->nexthdr : skb_network_header(skb) + c.patch;
        KEXPECT(patch == want, "%s: patch at %d", c.what,
                patch ? int(patch - skb_network_header(skb)) : -99);
        kfree_skb(skb);
    }
}

KTEST(xfrm_mip6, output_writes_the_header_and_the_care_of_address)
{
    for (bool rthdr : both) {
        // As the mode leaves it: room after the fixed header, the mac
        // header at the byte to patch.
        u8 body[32] = {};
        memcpy(body + 24, UDP8, 8);
        struct sk_buff *skb = packet(IPPROTO_UDP, body, sizeof(body));
        KASSERT(skb);
        skb_set_mac_header(skb, offsetof(struct ipv6hdr, nexthdr));
        skb_pull(skb, sizeof(struct ipv6hdr));
        state_guard s(COA);
        KASSERT(s.x);
        KASSERT((rthdr ? mip6_rthdr_init_state : mip6_destopt_init_state)(s.x) == 0);
        KEXPECT_EQ((rthdr ? mip6_rthdr_output : mip6_destopt_output)(s.x, skb), 0);
        struct ipv6hdr *iph = ipv6_hdr(skb);
        KEXPECT(skb->data == skb_network_header(skb));
        const u8 *h = skb_transport_header(skb);
        if (!rthdr) {
            const u8 want[8] = {IPPROTO_UDP, 2, 1, 2, 0, 0, 201, 16};
            KEXPECT_EQ(iph->nexthdr, NEXTHDR_DEST);
            KEXPECT(!memcmp(h, want, 8));
            KEXPECT(!memcmp(h + 8, SRC, 16), "home address");
            KEXPECT(!memcmp(&iph->saddr, COA, 16));
            KEXPECT(!memcmp(&iph->daddr, DST, 16));
        } else {
            const u8 want[8] = {IPPROTO_UDP, 2, 2, 1, 0, 0, 0, 0};
            KEXPECT_EQ(iph->nexthdr, NEXTHDR_ROUTING);
            KEXPECT(!memcmp(h, want, 8));
            KEXPECT(!memcmp(h + 8, DST, 16), "home address");
            KEXPECT(!memcmp(&iph->daddr, COA, 16));
            KEXPECT(!memcmp(&iph->saddr, SRC, 16));
        }
        KEXPECT(!memcmp(h + 24, UDP8, 8));
        kfree_skb(skb);
    }
    // No care-of address: nothing to put in.
    struct sk_buff *skb = packet(IPPROTO_UDP, UDP8, 8);
    KASSERT(skb);
    state_guard s(nullptr);
    KEXPECT_EQ(mip6_destopt_output(s.x, skb), -EINVAL);
    KEXPECT_EQ(mip6_rthdr_output(s.x, skb), -EINVAL);
    kfree_skb(skb);
}

KTEST(xfrm_mip6, input_takes_only_the_state_care_of_address)
{
    const u8 any[16] = {};
    struct {
        const char *what;
        const u8 *coa;
        const u8 *addr;                 // the packet's source (destopt) or destination (rthdr)
        bool ok;
    } const cases[] = {
        {"from the care-of address", COA, COA, true},
        {"from another", COA, SRC, false},
        {"care-of address any", any, SRC, true},
    };
    const u8 hdr[8] = {IPPROTO_TCP, 0, 1, 4, 0, 0, 0, 0};
    for (auto &c : cases)
        for (bool rthdr : both) {
            struct sk_buff *skb = packet(rthdr ? NEXTHDR_ROUTING : NEXTHDR_DEST, hdr, 8);
            KASSERT(skb);
            struct ipv6hdr *iph = ipv6_hdr(skb);
            memcpy(rthdr ? &iph->daddr : &iph->saddr, c.addr, 16);
            skb_pull(skb, sizeof(struct ipv6hdr));
            state_guard s(c.coa);
            int r = rthdr ? mip6_rthdr_input(s.x, skb) : mip6_destopt_input(s.x, skb);
            KEXPECT_EQ(r, c.ok ? IPPROTO_TCP : -ENOENT, "%s %s", rthdr ? "rthdr" : "destopt",
                       c.what);
            kfree_skb(skb);
        }
}

KTEST(xfrm_mip6, malformed_mobility_headers_are_refused_with_a_parameter_problem)
{
    struct {
        const char *what;
        u8 mh[16];
        unsigned len;
        int verdict;
        int pointer;                    // -1: no parameter problem
    } const cases[] = {
        {"binding update", {59, 1, 5}, 16, 0, -1},
        {"binding update too short", {59, 0, 5}, 8, -1, 41},
        {"binding error too short", {59, 1, 7}, 16, -1, 41},
        {"home test init as long as needed", {59, 1, 1}, 16, 0, -1},
        {"unknown type of any length", {59, 0, 42}, 8, 0, -1},
        {"a payload after it", {6, 1, 5}, 16, -1, 40},
        {"longer than the packet", {59, 2, 5}, 16, -1, -1},
        {"cut in its first bytes", {59, 0, 5}, 4, -1, -1},
    };
    for (auto &c : cases) {
        struct sk_buff *skb = packet(NEXTHDR_MOBILITY, c.mh, c.len);
        KASSERT(skb);
        skb_pull(skb, sizeof(struct ipv6hdr));
        int verdict, sent;
        u32 info;
        {
            icmp_capture cap;
            verdict = mip6_mh_filter(nullptr, skb);
            sent = icmp_capture::n;
            info = icmp_capture::info;
            KEXPECT(!sent || (icmp_capture::type == ICMPV6_PARAMPROB && icmp_capture::code == 0),
                    "%s", c.what);
        }
        KEXPECT_EQ(verdict, c.verdict, "%s", c.what);
        KEXPECT_EQ(sent, c.pointer < 0 ? 0 : 1, "%s", c.what);
        if (c.pointer >= 0)
            KEXPECT_EQ(info, u32(c.pointer), "%s", c.what);
        kfree_skb(skb);
    }
}

namespace {

using nd_ktest::a6;

// The mobile node's addresses on the link and the correspondent sending to it.
const struct in6_addr RT_COA = a6(0x2001, 0xdb8, 0x99, 3);
const struct in6_addr RT_HOME = a6(0x2001, 0xdb8, 0x77, 7);
const struct in6_addr RT_OTHER = a6(0x2001, 0xdb8, 0x88, 8);     // local, not a home address
const struct in6_addr RT_PEER = a6(0x2001, 0xdb9, 0, 5);
constexpr u8 RT_SINK = 251;

// What the upper layer behind the routing header saw.
struct rt_sink_state {
    int packets;
    struct in6_addr daddr;
    u8 hop_limit;
    u8 rt[24];
    u16 srcrt;
    const struct xfrm_state *applied;
} rt_sink;

int rt_sink_handler(struct sk_buff *skb)
{
    rt_sink.packets++;
    rt_sink.daddr = ipv6_hdr(skb)->daddr;
    rt_sink.hop_limit = ipv6_hdr(skb)->hop_limit;
    rt_sink.srcrt = IP6CB(skb)->srcrt;
    // The headers before the data stay in the linear part.
    if (IP6CB(skb)->srcrt && skb_network_header(skb) + IP6CB(skb)->srcrt + 24 <= skb->data)
        memcpy(rt_sink.rt, skb_network_header(skb) + IP6CB(skb)->srcrt, 24);
    else
        memset(rt_sink.rt, 0xff, 24);
    rt_sink.applied = skb->sp && skb->sp->len ? skb->sp->xvec[skb->sp->len - 1] : nullptr;
    consume_skb(skb);
    return 0;
}
const struct inet6_protocol rt_sink_protocol = {
    .handler = rt_sink_handler,
    .flags = INET6_PROTO_NOPOLICY | INET6_PROTO_FINAL,
};

// A route-optimisation routing-header state in the initial namespace for
// (home, peer) with the care-of address coa; the mode comes from outside
// this system, so the type is attached by hand.
struct rt_state {
    struct xfrm_state *x = nullptr;
    rt_state(const struct in6_addr &home, const struct in6_addr &peer, const struct in6_addr &coa,
             u8 flags = 0)
    {
        struct xfrm_state *s = xfrm_state_alloc(&init_net);
        if (!s)
            return;
        s->coaddr = (xfrm_address_t *)kzalloc(sizeof(xfrm_address_t), GFP_KERNEL);
        s->type = xfrm_get_type(IPPROTO_ROUTING, AF_INET6);
        memcpy(s->id.daddr.a6, &home, 16);
        memcpy(s->props.saddr.a6, &peer, 16);
        s->id.proto = IPPROTO_ROUTING;
        s->props.family = AF_INET6;
        s->sel.family = AF_INET6;
        s->props.mode = XFRM_MODE_ROUTEOPTIMIZATION;
        s->props.flags = flags;
        if (s->coaddr)
            memcpy(s->coaddr->a6, &coa, 16);
        if (!s->coaddr || !s->type || s->type->init_state(s)) {
            s->km.state = XFRM_STATE_DEAD;
            xfrm_state_put(s);
            return;
        }
        s->km.state = XFRM_STATE_VALID;
        xfrm_state_hold(s);             // the database keeps the first
        if (xfrm_state_add(s)) {
            xfrm_state_put(s);
            s->km.state = XFRM_STATE_DEAD;
            xfrm_state_put(s);
            return;
        }
        x = s;
    }
    ~rt_state()
    {
        if (!x)
            return;
        xfrm_state_delete(x);
        xfrm_state_put(x);
    }
    rt_state(const rt_state &) = delete;
    rt_state &operator=(const rt_state &) = delete;
};

// The fixed header, a type-2 routing header and an 8-byte upper layer.
struct sk_buff *rt2_packet(struct net_device *dev, const struct in6_addr &dst, const u8 rt[24],
                           u8 hop_limit)
{
    u8 body[32] = {};
    memcpy(body, rt, 24);
    struct sk_buff *skb = alloc_skb(128 + 40 + sizeof(body), GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb_reserve(skb, 128);
    auto *iph = (struct ipv6hdr *)skb_put(skb, 40 + sizeof(body));
    memset(iph, 0, 40);
    iph->version = 6;
    iph->payload_len = htons(sizeof(body));
    iph->nexthdr = NEXTHDR_ROUTING;
    iph->hop_limit = hop_limit;
    iph->saddr = RT_PEER;
    iph->daddr = dst;
    memcpy(iph + 1, body, sizeof(body));
    skb_reset_network_header(skb);
    skb->dev = dev;
    skb->protocol = htons(ETH_P_IPV6);
    skb->pkt_type = PACKET_HOST;
    return skb;
}

} // namespace

// A packet to the care-of address whose type-2 header names the home
// address: accepted only through the transform layer's state for the pair
// and only for a home address of this host, then delivered to the home
// address with the care-of address in the header, one hop later. Every
// refusal is freed and counted where the receive path counts it.
KTEST(xfrm_mip6, a_type_2_routing_header_is_checked_swapped_and_delivered_locally)
{
    nd_ktest::link6 l;
    KASSERT(l.ok());
    KASSERT(l.add_addr(RT_COA, 64, IFA6F_NODAD) == 0);
    KASSERT(l.add_addr(RT_HOME, 64, IFA6F_NODAD | IFA6F_HOMEADDRESS) == 0);
    KASSERT(l.add_addr(RT_OTHER, 64, IFA6F_NODAD) == 0);
    KASSERT(inet6_add_protocol(&rt_sink_protocol, RT_SINK) == 0);
    rt_state home(RT_HOME, RT_PEER, RT_COA), other(RT_OTHER, RT_PEER, RT_COA);
    KASSERT(home.x && other.x);
    const struct in6_addr MCAST = a6(0xff0e, 0, 0, 1);
    const struct in6_addr UNSPEC = {};
    struct {
        const char *what;
        u8 hdrlen, type, segments_left;
        const struct in6_addr *home;
        const struct in6_addr *dst;
        u8 hop_limit;
        int counter;                    // IPSTATS_MIB_*; 0: delivered
        bool time_exceeded;
        bool notfound;                  // the transform layer found no state
    } const cases[] = {
        {"home address through its state", 2, 2, 1, &RT_HOME, &RT_COA, 64, 0, false, false},
        {"two segments left", 2, 2, 2, &RT_HOME, &RT_COA, 64, IPSTATS_MIB_INHDRERRORS, false,
         false},
        {"four address words", 4, 2, 1, &RT_HOME, &RT_COA, 64, IPSTATS_MIB_INHDRERRORS, false,
         false},
        {"multicast home address", 2, 2, 1, &MCAST, &RT_COA, 64, IPSTATS_MIB_INADDRERRORS, false,
         false},
        {"unspecified home address", 2, 2, 1, &UNSPEC, &RT_COA, 64, IPSTATS_MIB_INADDRERRORS,
         false, false},
        {"no state for the pair", 2, 2, 1, &nd_ktest::HOST, &RT_COA, 64,
         IPSTATS_MIB_INADDRERRORS, false, true},
        {"sent to another than the state's care-of address", 2, 2, 1, &RT_HOME, &RT_OTHER, 64,
         IPSTATS_MIB_INADDRERRORS, false, true},
        {"a state, but not a home address", 2, 2, 1, &RT_OTHER, &RT_COA, 64,
         IPSTATS_MIB_INADDRERRORS, false, false},
        {"no hop left after the loop", 2, 2, 1, &RT_HOME, &RT_COA, 1, IPSTATS_MIB_INHDRERRORS,
         true, false},
    };
    for (auto &c : cases) {
        u8 rt[24] = {RT_SINK, c.hdrlen, c.type, c.segments_left};
        memcpy(rt + 8, c.home, 16);
        // A header of four address words needs them in the packet.
        unsigned extra = c.hdrlen > 2 ? 16 : 0;
        struct sk_buff *skb = rt2_packet(l.dev, *c.dst, rt, c.hop_limit);
        KASSERT(skb);
        if (extra) {
            ipv6_hdr(skb)->payload_len = htons(u16(32 + extra));
            memset(skb_put(skb, extra), 0, extra);
        }
        rt_sink = {};
        ipv6_ktest::mib6_snapshot before(&init_net);
        u64 notfound = 0;
        int cpu;
        for_each_possible_cpu(cpu)
            notfound += per_cpu_ptr(init_net.xfrm.xfrm_statistics, cpu)->mibs[XFRM_MIB_INNOSTATES];
        int sent;
        u8 type, code;
        {
            icmp_capture cap;
            ipv6_rcv(skb, l.dev, nullptr, l.dev);
            sent = icmp_capture::n;
            type = icmp_capture::type;
            code = icmp_capture::code;
        }
        u64 notfound_after = 0;
        for_each_possible_cpu(cpu)
            notfound_after +=
                per_cpu_ptr(init_net.xfrm.xfrm_statistics, cpu)->mibs[XFRM_MIB_INNOSTATES];
        KEXPECT_EQ(rt_sink.packets, c.counter ? 0 : 1, "%s", c.what);
        if (c.counter)
            KEXPECT_EQ(before.delta(c.counter), 1, "%s", c.what);
        KEXPECT_EQ(before.other_in_moved(IPSTATS_MIB_INPKTS, IPSTATS_MIB_INOCTETS,
                                         IPSTATS_MIB_INDELIVERS, IPSTATS_MIB_NOECTPKTS,
                                         c.counter ? c.counter : IPSTATS_MIB_INPKTS),
                   0, "%s", c.what);
        KEXPECT_EQ(sent, c.time_exceeded ? 1 : 0, "%s", c.what);
        if (c.time_exceeded)
            KEXPECT(type == ICMPV6_TIME_EXCEED && code == ICMPV6_EXC_HOPLIMIT, "%s", c.what);
        KEXPECT_EQ((long long)(notfound_after - notfound), c.notfound ? 1LL : 0LL, "%s", c.what);
        if (!c.counter) {
            KEXPECT(ipv6_addr_equal(&rt_sink.daddr, &RT_HOME), "%s", c.what);
            KEXPECT(!memcmp(rt_sink.rt + 8, &RT_COA, 16), "%s: care-of address in the header",
                    c.what);
            KEXPECT_EQ(rt_sink.rt[3], 0, "%s: segments left", c.what);
            KEXPECT_EQ(rt_sink.hop_limit, c.hop_limit - 1, "%s", c.what);
            KEXPECT_EQ(rt_sink.srcrt, 40, "%s", c.what);
            KEXPECT(rt_sink.applied == home.x, "%s: the state in the security path", c.what);
        }
    }
    inet6_del_protocol(&rt_sink_protocol, RT_SINK);
    synchronize_net();
}

// A packet refused under a route-optimisation state goes to the key
// managers as a report, once per packet identity (timestamp, arrival
// interface, home address or source, destination); the selector is the
// packet's flow, the address its Home Address option. Known signalling
// messages are never reported.
KTEST(xfrm_mip6, refused_packets_are_reported_once_per_identity)
{
    const u8 HOME[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0x77, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x07};
    u8 body[32] = {IPPROTO_UDP, 2, 1, 2, 0, 0, 201, 16};
    memcpy(body + 8, HOME, 16);
    memcpy(body + 24, UDP8, 8);
    state_guard s(COA);
    KASSERT(s.x);
    testkm_register(false);
    struct {
        const char *what;
        s64 stamp_us;
        int iif;
        bool hao;
        u8 proto, mh_type;
        bool reported;
    } const cases[] = {
        {"first of its kind", 7000001, 7, true, IPPROTO_UDP, 0, true},
        {"the same packet again", 7000001, 7, true, IPPROTO_UDP, 0, false},
        {"a microsecond later", 7000002, 7, true, IPPROTO_UDP, 0, true},
        {"from another interface", 7000002, 8, true, IPPROTO_UDP, 0, true},
        {"without its home address", 7000002, 8, false, IPPROTO_UDP, 0, true},
        {"a binding update", 7000003, 7, true, NEXTHDR_MOBILITY, 5, false},
        {"an unknown mobility message", 7000004, 7, true, NEXTHDR_MOBILITY, 8, true},
    };
    for (auto &c : cases) {
        struct sk_buff *skb = packet(NEXTHDR_DEST, body, sizeof(body));
        KASSERT(skb);
        IP6CB(skb)->dsthao = c.hao ? sizeof(struct ipv6hdr) : 0;
        skb->tstamp = ns_to_ktime(c.stamp_us * 1000);
        struct flowi fl = {};
        fl.u.ip6.flowi6_proto = c.proto;
        fl.u.ip6.flowi6_iif = c.iif;
        fl.u.ip6.flowi6_oif = 3;
        if (c.proto == IPPROTO_UDP) {
            fl.u.ip6.uli.ports.dport = htons(10);
            fl.u.ip6.uli.ports.sport = htons(9);
        } else {
            fl.u.ip6.uli.mht.type = c.mh_type;
        }
        int before = atomic_read(&testkm_events()->reports);
        KEXPECT_EQ(mip6_destopt_reject(s.x, skb, &fl), 0, "%s", c.what);
        KEXPECT_EQ(atomic_read(&testkm_events()->reports) - before, c.reported ? 1 : 0, "%s",
                   c.what);
        kfree_skb(skb);
        if (!c.reported || c.proto != IPPROTO_UDP)
            continue;
        const struct testkm_events *e = testkm_events();
        const struct xfrm_selector &sel = e->report_sel;
        KEXPECT_EQ(e->report_proto, IPPROTO_DSTOPTS, "%s", c.what);
        KEXPECT(!memcmp(sel.daddr.a6, DST, 16) && !memcmp(sel.saddr.a6, SRC, 16), "%s", c.what);
        KEXPECT(sel.prefixlen_d == 128 && sel.prefixlen_s == 128 && sel.family == AF_INET6,
                "%s", c.what);
        KEXPECT(sel.proto == IPPROTO_UDP && sel.dport == htons(10) && sel.sport == htons(9) &&
                    sel.dport_mask == 0xffff && sel.sport_mask == 0xffff && sel.ifindex == 3,
                "%s", c.what);
        KEXPECT_EQ(e->report_has_addr, c.hao, "%s", c.what);
        if (c.hao)
            KEXPECT(!memcmp(e->report_addr.a6, HOME, 16), "%s: home address", c.what);
    }
    testkm_unregister();
}

// The transform layer's verdict on an address pair: the exact pair, then
// the destination with any source, then any pair; a wildcard state only
// with the wildcard-receive flag, and only when its type takes the packet
// (a care-of address of another makes the next candidate try). The state
// taken joins the security path and counts the packet; a path that is
// already five deep is refused before any lookup.
KTEST(xfrm_mip6, the_input_address_check_tries_the_exact_pair_then_the_wildcards)
{
    const struct in6_addr ANY = {}, COA_A = a6(0x2001, 0xdb8, 0xa, 1),
                          COA_B = a6(0x2001, 0xdb8, 0xb, 1), HOME2 = a6(0x2001, 0xdb8, 0x77, 8),
                          STRANGER = a6(0x2001, 0xdb9, 0, 6);
    rt_state exact(RT_HOME, RT_PEER, COA_A), any_src(RT_HOME, ANY, COA_A, XFRM_STATE_WILDRECV),
        no_wild(HOME2, ANY, COA_A), any_pair(ANY, ANY, COA_B, XFRM_STATE_WILDRECV);
    KASSERT(exact.x && any_src.x && no_wild.x && any_pair.x);
    struct {
        const char *what;
        const struct in6_addr *home, *peer, *dst;
        const struct xfrm_state *taken;         // null: refused
    } const cases[] = {
        {"the exact pair", &RT_HOME, &RT_PEER, &COA_A, exact.x},
        {"another source: the wildcard source", &RT_HOME, &STRANGER, &COA_A, any_src.x},
        {"a wildcard without the flag, then any pair of another care-of", &HOME2, &RT_PEER, &COA_A,
         nullptr},
        {"a wildcard without the flag, then any pair", &HOME2, &RT_PEER, &COA_B, any_pair.x},
        {"the pair's care-of address differs: the next candidates", &RT_HOME, &RT_PEER, &COA_B,
         any_pair.x},
    };
    for (auto &c : cases) {
        u8 hdr[8] = {IPPROTO_UDP};
        struct sk_buff *skb = packet(NEXTHDR_ROUTING, hdr, 8);
        KASSERT(skb);
        skb->dev = init_net.loopback_dev;
        ipv6_hdr(skb)->daddr = *c.dst;
        skb_pull(skb, sizeof(struct ipv6hdr));
        u64 packets = c.taken ? c.taken->curlft.packets : 0;
        int r = xfrm6_input_addr(skb, (xfrm_address_t *)c.home, (xfrm_address_t *)c.peer,
                                 IPPROTO_ROUTING);
        KEXPECT_EQ(r, c.taken ? 1 : -1, "%s", c.what);
        if (c.taken) {
            KEXPECT(skb->sp && skb->sp->len == 1 && skb->sp->xvec[0] == c.taken, "%s", c.what);
            KEXPECT_EQ(c.taken->curlft.packets - packets, 1u, "%s", c.what);
        }
        kfree_skb(skb);
    }
    // Five states already on the path: refused, the exact pair untouched.
    u8 hdr[8] = {IPPROTO_UDP};
    struct sk_buff *skb = packet(NEXTHDR_ROUTING, hdr, 8);
    KASSERT(skb);
    skb->dev = init_net.loopback_dev;
    ipv6_hdr(skb)->daddr = COA_A;
    skb->sp = secpath_dup(nullptr);
    KASSERT(skb->sp);
    for (int i = 0; i < XFRM_MAX_DEPTH - 1; i++) {
        xfrm_state_hold(exact.x);
        skb->sp->xvec[skb->sp->len++] = exact.x;
    }
    u64 packets = exact.x->curlft.packets;
    KEXPECT_EQ(xfrm6_input_addr(skb, (xfrm_address_t *)&RT_HOME, (xfrm_address_t *)&RT_PEER,
                                IPPROTO_ROUTING),
               -1);
    KEXPECT_EQ(skb->sp->len, XFRM_MAX_DEPTH - 1);
    KEXPECT_EQ(exact.x->curlft.packets, packets);
    kfree_skb(skb);
}
