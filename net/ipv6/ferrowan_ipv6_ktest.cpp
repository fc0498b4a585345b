// The IPv6 packet-filter glue: the family's table and address services
// published, transport sums by packet state and hook (behind an extension
// header too), partial coverage, and the saved route key that decides
// whether a reinjected local packet is routed again; and a datagram over
// ::1 seen by every IPv6 hook on its way, dropped by one.
#include "ipv6_sock_ktest.h"
#include <tovra/ferrowan.h>
#include <tovra/ferrowan_ipv6.h>
#include <tovra/ip6_checksum.h>
#include <tovra/checksum.h>
#include <tovra/udp.h>
#include <tovra/ktest_threads.h>

namespace {

using namespace ipv6_ktest;

constexpr unsigned int PAYLOAD = 40;

// An IPv6 packet (an 8-byte destination-options header in front when ext)
// whose transport sum of protocol proto covers sum_len bytes; data at the
// network header.
struct sk_buff *packet6(u8 proto, bool ext, unsigned int sum_len = PAYLOAD)
{
    const unsigned int hlen = 40 + (ext ? 8 : 0);
    struct sk_buff *skb = alloc_skb(128 + hlen + PAYLOAD, GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb_reserve(skb, 64);
    skb_reset_network_header(skb);
    auto *ip6 = (struct ipv6hdr *)skb_put(skb, 40);
    memset(ip6, 0, 40);
    ip6_flow_hdr(ip6, 0, 0);
    ip6->payload_len = htons((u16)(hlen - 40 + PAYLOAD));
    ip6->nexthdr = ext ? NEXTHDR_DEST : proto;
    ip6->hop_limit = 64;
    ip6->saddr = PEER;
    ip6->daddr = HOST;
    if (ext) {
        u8 *d = (u8 *)skb_put(skb, 8);
        memset(d, 0, 8);
        d[0] = proto;
        d[2] = 1;
        d[3] = 4;
    }
    u8 *t = (u8 *)skb_put(skb, PAYLOAD);
    for (unsigned int i = 0; i < PAYLOAD; i++)
        t[i] = (u8)(i * 13 + 1);
    t[6] = t[7] = 0;
    __sum16 c = csum_ipv6_magic(&ip6->saddr, &ip6->daddr, PAYLOAD, proto,
                                csum_partial(t, (int)sum_len, 0));
    memcpy(t + 6, &c, 2);
    skb->ip_summed = CHECKSUM_NONE;
    return skb;
}

// The sum a device would deliver: over the packet from its network header.
void device_sum(struct sk_buff *skb)
{
    skb->ip_summed = CHECKSUM_COMPLETE;
    skb->csum = csum_partial(skb->data, (int)skb->len, 0);
}

} // namespace

KTEST(ferrowan_ipv6, family_table_and_services_published)
{
    rcu_read_lock();
    const struct hx_afinfo *af = rcu_dereference(hx_afinfo[AF_INET6]);
    auto *ops = (const struct hx_ipv6_ops *)rcu_dereference(hx_ipv6_ops);
    KEXPECT(af && af->checksum == hx_ip6_checksum && af->reroute == hx_ip6_reroute);
    KEXPECT_EQ(af ? af->route_key_size : 0, 36);
    KEXPECT(ops && ops->chk_addr == ipv6_chk_addr);
    rcu_read_unlock();
}

KTEST(ferrowan_ipv6, checksums_by_state_and_hook)
{
    struct {
        const char *what;
        int state;
        unsigned int hook;
        bool corrupt;
        bool valid;
        int state_after;
    } cases[] = {
        { "device sum, forward", CHECKSUM_COMPLETE, HX_INET_FORWARD, true, true,
          CHECKSUM_COMPLETE },
        { "device sum, local-out", CHECKSUM_COMPLETE, HX_INET_LOCAL_OUT, true, true,
          CHECKSUM_COMPLETE },
        { "device sum, pre-routing", CHECKSUM_COMPLETE, HX_INET_PRE_ROUTING, false, true,
          CHECKSUM_UNNECESSARY },
        // Corrupted before the device summed it: the device's sum does not
        // fit the pseudo header, and the full check finds it bad.
        { "device sum, local-in, bad packet", CHECKSUM_COMPLETE, HX_INET_LOCAL_IN, true, false,
          CHECKSUM_COMPLETE },
        { "no sum, good", CHECKSUM_NONE, HX_INET_PRE_ROUTING, false, true, CHECKSUM_UNNECESSARY },
        { "no sum, bad", CHECKSUM_NONE, HX_INET_FORWARD, true, false, CHECKSUM_NONE },
        { "verified", CHECKSUM_UNNECESSARY, HX_INET_PRE_ROUTING, true, true,
          CHECKSUM_UNNECESSARY },
    };
    for (int ext = 0; ext < 2; ext++) {
        const unsigned int dataoff = ext ? 48 : 40;
        for (auto &c : cases) {
            struct sk_buff *skb = packet6(IPPROTO_UDP, ext != 0);
            KASSERT(skb);
            const bool before = c.state == CHECKSUM_COMPLETE && !c.valid;
            if (c.corrupt && before)
                skb->data[dataoff + 9] ^= 0x40;
            if (c.state == CHECKSUM_COMPLETE)
                device_sum(skb);
            else
                skb->ip_summed = (u8)c.state;
            if (c.corrupt && !before)
                skb->data[dataoff + 9] ^= 0x40;     // after the device summed it
            const __wsum device = skb->csum;
            __sum16 r = hx_ip6_checksum(skb, c.hook, dataoff, IPPROTO_UDP);
            // A device's good sum is taken as it is, never summed again.
            if (c.state == CHECKSUM_COMPLETE && c.state_after == CHECKSUM_UNNECESSARY)
                KEXPECT_EQ(skb->csum, device, "%s (extension header %d)", c.what, ext);
            KEXPECT_EQ(r == 0, c.valid, "%s (extension header %d): %#x", c.what, ext, r);
            KEXPECT_EQ(skb->ip_summed, c.state_after, "%s (extension header %d)", c.what, ext);
            kfree_skb(skb);
        }
    }
}

KTEST(ferrowan_ipv6, partial_checksum_covers_only_its_bytes)
{
    struct sk_buff *skb = packet6(136, false, 16);
    KASSERT(skb);
    KEXPECT_EQ(hx_ip6_checksum_partial(skb, HX_INET_PRE_ROUTING, 40, 16, 136), 0);
    skb->ip_summed = CHECKSUM_NONE;
    skb->data[40 + 30] ^= 1;        // outside the covered bytes
    KEXPECT_EQ(hx_ip6_checksum_partial(skb, HX_INET_PRE_ROUTING, 40, 16, 136), 0);
    skb->ip_summed = CHECKSUM_NONE;
    skb->data[40 + 10] ^= 1;        // inside
    KEXPECT(hx_ip6_checksum_partial(skb, HX_INET_PRE_ROUTING, 40, 16, 136) != 0);
    kfree_skb(skb);
    skb = packet6(IPPROTO_UDP, false);
    KASSERT(skb);
    device_sum(skb);
    KEXPECT_EQ(hx_ip6_checksum_partial(skb, HX_INET_PRE_ROUTING, 40, PAYLOAD, IPPROTO_UDP), 0);
    KEXPECT_EQ(skb->ip_summed, CHECKSUM_UNNECESSARY);
    kfree_skb(skb);
}

// A packet queued from local-out keeps its route unless its addresses or
// mark changed meanwhile; then it is routed again.
KTEST(ferrowan_ipv6, saved_route_key_decides_rerouting)
{
    loop6 env;
    KASSERT(env.ok());
    struct sk_buff *skb = packet6(IPPROTO_UDP, false);
    KASSERT(skb);
    ipv6_hdr(skb)->saddr = in6addr_loopback;
    ipv6_hdr(skb)->daddr = in6addr_loopback;
    // A route of the case's own: a lookup would never give it back.
    test_route own(init_net.loopback_dev, env.ti.idev ? env.ti.idev
                                                      : __in6_dev_get(init_net.loopback_dev));
    own.attach(skb);
    struct dst_entry *dst = &own.rt.dst;

    size_t size = sizeof(struct hx_queue_entry) + sizeof(struct ip6_rt_info);
    auto *entry = (struct hx_queue_entry *)kzalloc(size, GFP_KERNEL);
    KASSERT(entry);
    entry->hook = HX_INET_FORWARD;
    hx_ip6_saveroute(skb, entry);
    const u8 zero[sizeof(struct ip6_rt_info)] = {};
    KEXPECT(!memcmp(hx_queue_entry_reroute(entry), zero, sizeof(zero)), "saved outside local-out");
    skb->mark = 9;
    KEXPECT_EQ(hx_ip6_reroute(skb, entry), 0);
    KEXPECT(skb_dst(skb) == dst, "rerouted outside local-out");

    entry->hook = HX_INET_LOCAL_OUT;
    hx_ip6_saveroute(skb, entry);
    KEXPECT_EQ(hx_ip6_reroute(skb, entry), 0);
    KEXPECT(skb_dst(skb) == dst, "unchanged key, new route");
    skb->mark = 10;
    KEXPECT_EQ(hx_ip6_reroute(skb, entry), 0);
    KEXPECT(skb_dst(skb) && skb_dst(skb) != dst && !skb_dst(skb)->error,
            "the changed mark routed again");
    KEXPECT(skb_dst(skb) && skb_dst(skb)->dev == init_net.loopback_dev);
    kfree(entry);
    kfree_skb(skb);
}

namespace {

constexpr u16 HOOK_PORT = 24600;

// Counts, at each IPv6 hook, the datagrams to HOOK_PORT and whether their
// sum verified there; drops them at local-in when asked.
struct hook_watch {
    static inline atomic_t seen[HX_INET_NUMHOOKS];
    static inline atomic_t sum_ok;
    static inline bool drop;
    static unsigned int fn(const struct hx_hook_ops *ops, struct sk_buff *skb,
                           const struct net_device *, const struct net_device *, hx_okfn_t)
    {
        const struct ipv6hdr *ip6 = ipv6_hdr(skb);
        struct udphdr uh;
        unsigned int off = (unsigned int)skb_network_offset(skb) + sizeof(*ip6);
        if (ip6->nexthdr != IPPROTO_UDP || skb_copy_bits(skb, (int)off, &uh, sizeof(uh)) ||
            uh.dest != htons(HOOK_PORT))
            return HX_ACCEPT;
        atomic_inc(&seen[ops->hooknum]);
        if (ops->hooknum == HX_INET_LOCAL_IN) {
            if (hx_ip6_checksum(skb, ops->hooknum, off, IPPROTO_UDP) == 0)
                atomic_inc(&sum_ok);
            if (drop)
                return HX_DROP;
        }
        return HX_ACCEPT;
    }
};

} // namespace

KTEST(ferrowan_ipv6, hooks_see_ipv6_packets)
{
    loop6 env;
    KASSERT(env.ok());
    const unsigned int hooks[] = { HX_INET_LOCAL_OUT, HX_INET_POST_ROUTING, HX_INET_PRE_ROUTING,
                                   HX_INET_LOCAL_IN };
    struct hx_hook_ops ops[4] = {};
    for (int i = 0; i < 4; i++) {
        ops[i].hook = hook_watch::fn;
        ops[i].pf = HXPROTO_IPV6;
        ops[i].hooknum = hooks[i];
        ops[i].priority = 0;
        atomic_set(&hook_watch::seen[hooks[i]], 0);
    }
    atomic_set(&hook_watch::sum_ok, 0);
    hook_watch::drop = false;
    KASSERT(hx_register_hooks(ops, 4) == 0);
    ksock rx(PF_INET6, SOCK_DGRAM, IPPROTO_UDP), tx(PF_INET6, SOCK_DGRAM, IPPROTO_UDP);
    KASSERT(!rx.err && !tx.err);
    KASSERT(rx.bind6(in6addr_loopback, HOOK_PORT) == 0);
    KASSERT(tx.connect6(in6addr_loopback, HOOK_PORT) == 0);

    KEXPECT_EQ(tx.send("hooked", 6), 6);
    char buf[8];
    KEXPECT_EQ(rx.recv_all(buf, 6), 6);
    for (unsigned int h : hooks)
        KEXPECT_EQ(atomic_read(&hook_watch::seen[h]), 1, "hook %u", h);
    KEXPECT_EQ(atomic_read(&hook_watch::sum_ok), 1);

    // Dropped at local-in: never queued.
    hook_watch::drop = true;
    KEXPECT_EQ(tx.send("dropped", 7), 7);
    KEXPECT(yield_until([&] { return atomic_read(&hook_watch::seen[HX_INET_LOCAL_IN]) == 2; },
                        20));
    hx_unregister_hooks(ops, 4);
    KEXPECT_EQ(skb_queue_len(&rx.sk()->sk_receive_queue), 0u);
}
