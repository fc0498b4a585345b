#pragma once
// Helpers of the in-kernel IPv4 suites: packets built byte by byte, the
// namespace's IP counters summed over the CPUs, and a local route that
// packets can carry into ip_rcv so that delivery runs without the routing
// table.
#include <tovra/ip.h>
#include <tovra/route.h>
#include <tovra/ktest.h>
#include <tovra/netdevice.h>
#include <tovra/percpu.h>
#include <tovra/cpumask.h>
#include <tovra/skbuff.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include "../core/net_ktest.h"

namespace ipv4_ktest {

// a.b.c.d in network order (this machine is little-endian).
constexpr __be32 ip4(u8 a, u8 b, u8 c, u8 d)
{
    return (__be32)((u32)a | (u32)b << 8 | (u32)c << 16 | (u32)d << 24);
}


// The namespace's counter blocks and the reassembly tables, when the
// AF_INET start-up that makes them has not run in this image.
inline bool ensure_ipv4_state(struct net *net)
{
    if (!net->mib.ip_statistics)
        net->mib.ip_statistics = alloc_percpu(struct ipstats_mib);
    if (!net->mib.net_statistics)
        net->mib.net_statistics = alloc_percpu(struct net_ext_mib);
    ipfrag_init();
    return net->mib.ip_statistics && net->mib.net_statistics;
}

// The sum of one IP counter over the possible CPUs.
inline u64 ip_mib(struct net *net, int field)
{
    u64 sum = 0;
    int cpu;
    for_each_possible_cpu(cpu)
        sum += per_cpu_ptr(net->mib.ip_statistics, cpu)->mibs[field];
    return sum;
}

// Counters read before an action, compared after it.
class mib_snapshot {
public:
    explicit mib_snapshot(struct net *net) : net_(net)
    {
        for (int i = 0; i < __IPSTATS_MIB_MAX; i++)
            before_[i] = ip_mib(net, i);
    }
    long long delta(int field) const { return (long long)(ip_mib(net_, field) - before_[field]); }

private:
    struct net *net_;
    u64 before_[__IPSTATS_MIB_MAX];
};

// A header with the fields below, then payload; data and the network
// header at the IPv4 header, pad bytes of link-layer padding after it.
struct hdr {
    u8 ihl = 5;
    u8 version = 4;
    u8 tos = 0;
    int tot_len = -1;           // -1: header plus payload
    u16 id = 1;
    u16 frag = 0;               // host-order flags and offset in 8-byte units
    u8 ttl = 64;
    u8 protocol = 253;
    __be32 saddr = htonl(0xc6336401);   // 198.51.100.1
    __be32 daddr = htonl(0x0a000001);   // 10.0.0.1
    bool bad_csum = false;
    const u8 *options = nullptr;        // (ihl - 5) * 4 bytes
};

inline struct sk_buff *build(struct net_device *dev, const hdr &h, const u8 *payload, int len,
                             int pad = 0)
{
    int hlen = h.ihl * 4 < 20 ? 20 : h.ihl * 4;
    struct sk_buff *skb = alloc_skb(64 + hlen + len + pad, GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb_reserve(skb, 64);
    u8 *p = skb_put(skb, hlen + len + pad);
    memset(p, 0, hlen + len + pad);
    auto *iph = (struct iphdr *)p;
    iph->ihl = h.ihl;
    iph->version = h.version;
    iph->tos = h.tos;
    iph->tot_len = htons((u16)(h.tot_len < 0 ? hlen + len : h.tot_len));
    iph->id = htons(h.id);
    iph->frag_off = htons(h.frag);
    iph->ttl = h.ttl;
    iph->protocol = h.protocol;
    iph->saddr = h.saddr;
    iph->daddr = h.daddr;
    if (h.options && hlen > 20)
        memcpy(p + 20, h.options, hlen - 20);
    if (len && payload)
        memcpy(p + hlen, payload, len);
    iph->check = 0;
    iph->check = ip_fast_csum(iph, (unsigned int)(hlen / 4));
    if (h.bad_csum)
        iph->check ^= 0x0101;
    skb_reset_network_header(skb);
    skb->dev = dev;
    skb->protocol = htons(ETH_P_IP);
    skb->pkt_type = PACKET_HOST;
    return skb;
}

// The datagram bytes of skb from its network header, linearised into buf.
inline int datagram_bytes(struct sk_buff *skb, u8 *buf, int max)
{
    int off = skb_network_offset(skb);
    int len = (int)skb->len - off;
    if (len > max)
        return -1;
    if (skb_copy_bits(skb, off, buf, len) < 0)
        return -1;
    return len;
}

// A local route for packets handed to ip_rcv: its input is local
// delivery. It outlives every packet of the case that carries it.
struct local_route {
    struct rtable rt = {};
    explicit local_route(struct net_device *dev, u16 type = RTN_LOCAL)
    {
        rt.dst.dev = dev;
        rt.dst.input = ip_local_deliver;
        rt.rt_type = type;
        atomic_set(&rt.dst.__refcnt, 1);
    }
    void attach(struct sk_buff *skb) { skb_dst_set_noref_raw(skb, &rt.dst); }
};

} // namespace ipv4_ktest
