// The IPv4 packet-filter glue and the tunnel helpers: checksums by packet
// state and hook, the saved route key, the tunnel header's removal with
// the inner protocol, offload state, and the sum of per-CPU counters.
#include <tovra/ktest.h>
#include <tovra/ferrowan.h>
#include <tovra/ferrowan_ipv4.h>
#include <tovra/ip_tunnels.h>
#include <tovra/ip.h>
#include <tovra/netdevice.h>
#include <tovra/skbuff.h>
#include <tovra/checksum.h>
#include <tovra/percpu.h>
#include <tovra/cpumask.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/errno.h>
#include <uapi/tovra/if_ether.h>
#include <uapi/tovra/if_link.h>

namespace {

constexpr unsigned int PAYLOAD = 40;

// An IPv4 packet of protocol proto (0: a message with its own plain sum at
// its bytes 2-3) whose transport sum covers sum_len bytes; data at the
// network header.
struct sk_buff *packet(u8 proto, unsigned int sum_len = PAYLOAD)
{
    struct sk_buff *skb = alloc_skb(128 + 20 + PAYLOAD, GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb_reserve(skb, 64);
    skb_reset_network_header(skb);
    auto *iph = (struct iphdr *)skb_put(skb, 20);
    memset(iph, 0, 20);
    iph->version = 4;
    iph->ihl = 5;
    iph->tot_len = htons(20 + PAYLOAD);
    iph->ttl = 64;
    iph->protocol = proto;
    iph->saddr = htonl(0x0a000001);
    iph->daddr = htonl(0x0a000002);
    iph->check = ip_fast_csum(iph, 5);
    u8 *t = skb_put(skb, PAYLOAD);
    for (unsigned int i = 0; i < PAYLOAD; i++)
        t[i] = (u8)(i * 13 + 1);
    t[2] = t[3] = 0;
    __sum16 c;
    if (proto)
        c = csum_tcpudp_magic(iph->saddr, iph->daddr, PAYLOAD, proto,
                              csum_partial(t, (int)sum_len, 0));
    else
        c = ip_compute_csum(t, (int)sum_len);
    memcpy(t + 2, &c, 2);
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

KTEST(ferrowan_ipv4, checksums_by_state_and_hook)
{
    struct {
        const char *what;
        u8 proto;
        int state;
        unsigned int hook;
        bool corrupt;
        bool valid;
        int state_after;
    } cases[] = {
        { "device sum, forward", 17, CHECKSUM_COMPLETE, HX_INET_FORWARD, true, true,
          CHECKSUM_COMPLETE },
        { "device sum, post-routing", 17, CHECKSUM_COMPLETE, HX_INET_POST_ROUTING, true, true,
          CHECKSUM_COMPLETE },
        { "device sum, pre-routing", 17, CHECKSUM_COMPLETE, HX_INET_PRE_ROUTING, false, true,
          CHECKSUM_UNNECESSARY },
        { "device sum, local-in", 6, CHECKSUM_COMPLETE, HX_INET_LOCAL_IN, false, true,
          CHECKSUM_UNNECESSARY },
        { "device plain sum", 0, CHECKSUM_COMPLETE, HX_INET_PRE_ROUTING, false, true,
          CHECKSUM_UNNECESSARY },
        { "no sum, good", 17, CHECKSUM_NONE, HX_INET_PRE_ROUTING, false, true,
          CHECKSUM_UNNECESSARY },
        { "no sum, bad", 17, CHECKSUM_NONE, HX_INET_LOCAL_IN, true, false, CHECKSUM_NONE },
        { "no sum, plain, bad", 0, CHECKSUM_NONE, HX_INET_FORWARD, true, false,
          CHECKSUM_NONE },
        { "verified", 17, CHECKSUM_UNNECESSARY, HX_INET_PRE_ROUTING, true, true,
          CHECKSUM_UNNECESSARY },
        { "to be completed", 17, CHECKSUM_PARTIAL, HX_INET_LOCAL_OUT, true, true,
          CHECKSUM_PARTIAL },
    };
    for (auto &c : cases) {
        struct sk_buff *skb = packet(c.proto);
        KASSERT(skb);
        if (c.state == CHECKSUM_COMPLETE)
            device_sum(skb);
        else
            skb->ip_summed = (u8)c.state;
        if (c.corrupt)
            skb->data[20 + 9] ^= 0x40;      // after the device summed it
        __sum16 r = hx_ip_checksum(skb, c.hook, 20, c.proto);
        KEXPECT_EQ(r == 0, c.valid, "%s: %#x", c.what, r);
        KEXPECT_EQ(skb->ip_summed, c.state_after, "%s", c.what);
        kfree_skb(skb);
    }
}

KTEST(ferrowan_ipv4, partial_checksum_covers_only_its_bytes)
{
    // The transport sum covers its first 16 bytes (as a partial-coverage
    // protocol's would), its pseudo header the whole length.
    struct sk_buff *skb = packet(136, 16);
    KASSERT(skb);
    KEXPECT_EQ(hx_ip_checksum_partial(skb, HX_INET_PRE_ROUTING, 20, 16, 136), 0);
    // A good sum marks the packet verified; each check below starts unsummed.
    KEXPECT_EQ(skb->ip_summed, CHECKSUM_UNNECESSARY);
    skb->ip_summed = CHECKSUM_NONE;
    skb->data[20 + 30] ^= 1;        // outside the covered bytes
    KEXPECT_EQ(hx_ip_checksum_partial(skb, HX_INET_PRE_ROUTING, 20, 16, 136), 0);
    skb->ip_summed = CHECKSUM_NONE;
    skb->data[20 + 10] ^= 1;        // inside
    KEXPECT(hx_ip_checksum_partial(skb, HX_INET_PRE_ROUTING, 20, 16, 136) != 0);
    KEXPECT_EQ(skb->ip_summed, CHECKSUM_NONE);
    kfree_skb(skb);
    // Covering the whole rest with a device sum: the full form.
    skb = packet(17);
    KASSERT(skb);
    device_sum(skb);
    KEXPECT_EQ(hx_ip_checksum_partial(skb, HX_INET_FORWARD, 20, PAYLOAD, 17), 0);
    KEXPECT_EQ(skb->ip_summed, CHECKSUM_COMPLETE);
    KEXPECT_EQ(hx_ip_checksum_partial(skb, HX_INET_PRE_ROUTING, 20, PAYLOAD, 17), 0);
    KEXPECT_EQ(skb->ip_summed, CHECKSUM_UNNECESSARY);
    kfree_skb(skb);
}

KTEST(ferrowan_ipv4, saved_route_key_decides_rerouting)
{
    struct sk_buff *skb = packet(17);
    KASSERT(skb);
    size_t size = sizeof(struct hx_queue_entry) + 16;
    auto *entry = (struct hx_queue_entry *)kzalloc(size, GFP_KERNEL);
    KASSERT(entry);
    // Outside local-out nothing is saved and nothing rerouted.
    entry->hook = HX_INET_FORWARD;
    hx_ip_saveroute(skb, entry);
    const u8 zero[16] = {};
    KEXPECT(memcmp(hx_queue_entry_reroute(entry), zero, 16) == 0);
    ip_hdr(skb)->daddr = htonl(0x0a0000ff);
    KEXPECT_EQ(hx_ip_reroute(skb, entry), 0);
    // From local-out an unchanged packet keeps its route: no lookup (this
    // packet has none to look from).
    entry->hook = HX_INET_LOCAL_OUT;
    skb->mark = 7;
    hx_ip_saveroute(skb, entry);
    KEXPECT_EQ(hx_ip_reroute(skb, entry), 0);
    KEXPECT(!skb_dst(skb));
    kfree(entry);
    kfree_skb(skb);
}

KTEST(ferrowan_ipv4, tunnel_header_goes_and_the_inner_protocol_stays)
{
    struct {
        const char *what;
        __be16 inner_proto;
        u16 eth_type;
        unsigned int len;
        int err;
        __be16 want;
    } cases[] = {
        { "bridged, 802.3 length", htons(ETH_P_TEB), 0x0100, 4 + 14 + 8, 0,
          htons(ETH_P_802_2) },
        { "bridged, IPv4", htons(ETH_P_TEB), ETH_P_IP, 4 + 14 + 8, 0, htons(ETH_P_IP) },
        { "bridged, smallest type", htons(ETH_P_TEB), 0x0600, 4 + 14, 0, htons(0x0600) },
        { "bridged, no room for Ethernet", htons(ETH_P_TEB), ETH_P_IP, 4 + 10, -ENOMEM, 0 },
        { "IPv4 inside", htons(ETH_P_IP), 0, 4 + 20, 0, htons(ETH_P_IP) },
        { "shorter than the header", htons(ETH_P_IP), 0, 3, -ENOMEM, 0 },
    };
    for (auto &c : cases) {
        struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
        KASSERT(skb);
        u8 *p = skb_put(skb, c.len);
        memset(p, 0, c.len);
        if (c.len >= 4 + 14) {
            p[4 + 12] = (u8)(c.eth_type >> 8);
            p[4 + 13] = (u8)c.eth_type;
        }
        skb->pkt_type = PACKET_OTHERHOST;
        skb->vlan_tci = 5;
        skb->rxhash = 0x1234;
        int err = iptunnel_pull_header(skb, 4, c.inner_proto);
        KEXPECT_EQ(err, c.err, "%s", c.what);
        if (!err) {
            KEXPECT_EQ(skb->protocol, c.want, "%s", c.what);
            KEXPECT_EQ(skb->len, c.len - 4, "%s", c.what);
            KEXPECT_EQ(skb->pkt_type, PACKET_HOST, "%s", c.what);
            KEXPECT_EQ(skb->vlan_tci, 0, "%s", c.what);
            KEXPECT_EQ(skb->rxhash, 0u, "%s", c.what);
        }
        kfree_skb(skb);
    }
}

KTEST(ferrowan_ipv4, offload_state_of_a_tunnelled_packet)
{
    // Segmentation offload: the tunnel's type joins, the headers become inner.
    struct sk_buff *skb = packet(17);
    KASSERT(skb);
    skb_shinfo(skb)->gso_size = 10;
    skb_shinfo(skb)->gso_type = SKB_GSO_UDP;
    skb_set_transport_header(skb, 20);
    u16 nh = skb->network_header, th = skb->transport_header;
    skb = iptunnel_handle_offloads(skb, true, SKB_GSO_GRE);
    KASSERT(!IS_ERR(skb));
    KEXPECT(skb->encapsulation);
    KEXPECT_EQ(skb->inner_network_header, nh);
    KEXPECT_EQ(skb->inner_transport_header, th);
    KEXPECT_EQ(skb_shinfo(skb)->gso_type, (unsigned short)(SKB_GSO_UDP | SKB_GSO_GRE));
    kfree_skb(skb);

    // No segmentation: a sum left to the device is done now when asked;
    // any other state becomes none.
    struct {
        int state;
        bool help;
        int after;
    } cases[] = {
        { CHECKSUM_PARTIAL, true, CHECKSUM_NONE },
        { CHECKSUM_PARTIAL, false, CHECKSUM_PARTIAL },
        { CHECKSUM_UNNECESSARY, true, CHECKSUM_NONE },
        { CHECKSUM_COMPLETE, false, CHECKSUM_NONE },
    };
    for (auto &c : cases) {
        skb = packet(17);
        KASSERT(skb);
        skb->ip_summed = (u8)c.state;
        skb_set_transport_header(skb, 20);
        skb->csum_start = (u16)(skb_transport_header(skb) - skb->head);
        skb->csum_offset = 2;
        skb = iptunnel_handle_offloads(skb, c.help, SKB_GSO_GRE);
        KASSERT(!IS_ERR(skb));
        KEXPECT_EQ(skb->ip_summed, c.after, "state %d help %d", c.state, c.help);
        kfree_skb(skb);
    }
}

KTEST(ferrowan_ipv4, tunnel_counters_sum_every_cpu)
{
    auto *dev = (struct net_device *)kzalloc(sizeof(struct net_device), GFP_KERNEL);
    KASSERT(dev);
    dev->tstats = (struct pcpu_sw_netstats *)__alloc_percpu(sizeof(struct pcpu_sw_netstats),
                                                            8);
    KASSERT(dev->tstats);
    u64 n = 0;
    int cpu;
    for_each_possible_cpu(cpu) {
        struct pcpu_sw_netstats *s = per_cpu_ptr(dev->tstats, cpu);
        u64_stats_init(&s->syncp);
        // Beyond 32 bits: the sum must not lose the high half.
        s->rx_packets = 1 + cpu;
        s->rx_bytes = (1ull << 32) + 100 * (cpu + 1);
        s->tx_packets = 10 * (cpu + 1);
        s->tx_bytes = 1000 * (cpu + 1);
        n++;
    }
    dev->stats.rx_errors = 3;
    dev->stats.collisions = 4;
    dev->stats.tx_dropped = 5;
    struct rtnl_link_stats64 tot = {};
    KEXPECT(ip_tunnel_get_stats64(dev, &tot) == &tot);
    KEXPECT_EQ(tot.rx_packets, n * (n + 1) / 2);
    KEXPECT_EQ(tot.rx_bytes, n * (1ull << 32) + 100 * n * (n + 1) / 2);
    KEXPECT_EQ(tot.tx_packets, 10 * n * (n + 1) / 2);
    KEXPECT_EQ(tot.tx_bytes, 1000 * n * (n + 1) / 2);
    KEXPECT_EQ(tot.rx_errors, 3ull);
    KEXPECT_EQ(tot.collisions, 4ull);
    KEXPECT_EQ(tot.tx_dropped, 5ull);
    free_percpu(dev->tstats);
    kfree(dev);
}
