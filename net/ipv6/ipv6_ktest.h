#pragma once
// Helpers of the in-kernel IPv6 suites: IPv6 state for a test device (its
// settings and counters), packets built byte by byte, the counters summed
// over the CPUs, and routes of a case's own whose input is local delivery
// and whose output collects what leaves.
#include <tovra/ipv6.h>
#include <tovra/addrconf.h>
#include <tovra/ip6_fib.h>
#include <tovra/ip6_route.h>
#include <tovra/ip.h>
#include <tovra/rtnetlink.h>
#include <tovra/ktest.h>
#include <tovra/netdevice.h>
#include <tovra/net_namespace.h>
#include <tovra/percpu.h>
#include <tovra/skbuff.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <uapi/tovra/if_ether.h>
#include "../core/net_ktest.h"

namespace ipv6_ktest {

// The device's IPv6 state as address configuration keeps it (made now
// when the device has none). The device owns it; the case only reads and
// sets it.
class test_idev {
public:
    explicit test_idev(struct net_device *d)
    {
        if (!d)
            return;
        rtnl_lock();
        idev = ipv6_find_idev(d);
        rtnl_unlock();
    }
    test_idev(const test_idev &) = delete;
    test_idev &operator=(const test_idev &) = delete;
    struct inet6_dev *idev = nullptr;
};

// Removes the device's IPv6 state, as unregistration does.
inline void strip_ipv6(struct net_device *d)
{
    rtnl_lock();
    addrconf_ifdown(d, 1);
    rtnl_unlock();
    synchronize_net();
}

// The sum of one counter of a per-CPU IP block over the possible CPUs.
inline u64 mib_sum(struct ipstats_mib *mib, int field)
{
    u64 sum = 0;
    int cpu;
    if (!mib)
        return 0;
    for_each_possible_cpu(cpu)
        sum += per_cpu_ptr(mib, cpu)->mibs[field];
    return sum;
}

// Counters of the namespace (and of one interface) read before an action,
// compared after it. The readings live on the heap: the suites' frames are
// small.
class mib6_snapshot {
public:
    explicit mib6_snapshot(struct net *net, struct inet6_dev *idev = nullptr)
        : net_(net), idev_(idev),
          before_((u64 *)kcalloc(2 * __IPSTATS_MIB_MAX, sizeof(u64), GFP_KERNEL))
    {
        for (int i = 0; before_ && i < __IPSTATS_MIB_MAX; i++) {
            before_[i] = mib_sum(net->ipv6.ipv6_statistics, i);
            before_[__IPSTATS_MIB_MAX + i] = idev ? mib_sum(idev->stats.ipv6, i) : 0;
        }
    }
    ~mib6_snapshot() { kfree(before_); }
    mib6_snapshot(const mib6_snapshot &) = delete;
    mib6_snapshot &operator=(const mib6_snapshot &) = delete;
    // ~0 (an impossible change) when the reading could not be stored.
    long long delta(int field) const
    {
        if (!before_)
            return ~0LL;
        return (long long)(mib_sum(net_->ipv6.ipv6_statistics, field) - before_[field]);
    }
    long long dev_delta(int field) const
    {
        if (!before_)
            return ~0LL;
        return idev_ ? (long long)(mib_sum(idev_->stats.ipv6, field) -
                                   before_[__IPSTATS_MIB_MAX + field])
                     : 0;
    }
    // The first counter other than those allowed that moved, or 0.
    template <typename... A> int other_moved(A... allowed) const
    {
        for (int i = 1; i < __IPSTATS_MIB_MAX; i++)
            if (((i != allowed) && ... && true) && delta(i))
                return i;
        return 0;
    }
    // The same among the receive side's counters: what the stack sends on
    // its own meanwhile (listener reports after their random delays) is
    // not a receiving case's.
    template <typename... A> int other_in_moved(A... allowed) const
    {
        for (int i = 1; i < __IPSTATS_MIB_MAX; i++)
            if (!sent_side(i) && ((i != allowed) && ... && true) && delta(i))
                return i;
        return 0;
    }

private:
    static constexpr bool sent_side(int field)
    {
        switch (field) {
        case IPSTATS_MIB_OUTPKTS:
        case IPSTATS_MIB_OUTOCTETS:
        case IPSTATS_MIB_OUTDISCARDS:
        case IPSTATS_MIB_OUTNOROUTES:
        case IPSTATS_MIB_FRAGOKS:
        case IPSTATS_MIB_FRAGFAILS:
        case IPSTATS_MIB_FRAGCREATES:
        case IPSTATS_MIB_OUTMCASTPKTS:
        case IPSTATS_MIB_OUTBCASTPKTS:
        case IPSTATS_MIB_OUTMCASTOCTETS:
        case IPSTATS_MIB_OUTBCASTOCTETS:
            return true;
        default:
            return false;
        }
    }
    struct net *net_;
    struct inet6_dev *idev_;
    u64 *before_;
};

constexpr struct in6_addr addr6(u16 a, u16 b, u16 g, u16 h)
{
    struct in6_addr x = {};
    x.s6_addr[0] = (u8)(a >> 8);
    x.s6_addr[1] = (u8)a;
    x.s6_addr[2] = (u8)(b >> 8);
    x.s6_addr[3] = (u8)b;
    x.s6_addr[12] = (u8)(g >> 8);
    x.s6_addr[13] = (u8)g;
    x.s6_addr[14] = (u8)(h >> 8);
    x.s6_addr[15] = (u8)h;
    return x;
}
inline const struct in6_addr PEER = addr6(0x2001, 0xdb8, 0, 1);   // another host
inline const struct in6_addr HOST = addr6(0x2001, 0xdb8, 0, 2);   // this host

// The fixed header of a built packet.
struct hdr6 {
    u8 version = 6;
    u8 tclass = 0;
    int payload_len = -1;           // -1: the bytes after the header
    u8 nexthdr = 253;
    u8 hop_limit = 64;
    struct in6_addr saddr = PEER;
    struct in6_addr daddr = HOST;
};

// 40 header bytes and rest (len bytes), then pad bytes of link padding;
// data and the network header at the IPv6 header.
inline struct sk_buff *build6(struct net_device *dev, const hdr6 &h, const u8 *rest, int len,
                              int pad = 0)
{
    struct sk_buff *skb = alloc_skb(128 + 40 + len + pad, GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb_reserve(skb, 128);
    u8 *p = skb_put(skb, 40 + len + pad);
    memset(p, 0, 40 + len + pad);
    auto *ip6 = (struct ipv6hdr *)p;
    *(__be32 *)p = htonl((u32)h.version << 28 | (u32)h.tclass << 20);
    ip6->payload_len = htons((u16)(h.payload_len < 0 ? len : h.payload_len));
    ip6->nexthdr = h.nexthdr;
    ip6->hop_limit = h.hop_limit;
    ip6->saddr = h.saddr;
    ip6->daddr = h.daddr;
    if (len && rest)
        memcpy(p + 40, rest, (size_t)len);
    skb_reset_network_header(skb);
    skb->dev = dev;
    skb->protocol = htons(ETH_P_IPV6);
    skb->pkt_type = PACKET_HOST;
    return skb;
}

// What a collecting route's output received, in order.
struct sent_list {
    struct sk_buff *skb[64];
    int n;
    int fail_at;                // the output of this packet (from 0) fails; -1: none
    void reset()
    {
        for (int i = 0; i < n; i++)
            kfree_skb(skb[i]);
        n = 0;
        fail_at = -1;
    }
};
inline sent_list sent;

inline int collect(struct sk_buff *skb)
{
    if (sent.n == sent.fail_at || sent.n == 64) {
        kfree_skb(skb);
        return -ENOBUFS;
    }
    sent.skb[sent.n++] = skb;
    return 0;
}

// A route of the case's own: input local delivery, output collect (or the
// route output under test), a fixed MTU. It outlives every packet of its case.
struct test_route {
    struct rt6_info rt = {};
    u32 metrics[RTAX_MAX] = {};
    unsigned int mtu;
    static unsigned int route_mtu(const struct dst_entry *dst)
    {
        return container_of(dst_rt6_info(const_cast<struct dst_entry *>(dst)), test_route, rt)->mtu;
    }
    static inline struct dst_ops ops = {};
    test_route(struct net_device *dev, struct inet6_dev *idev, unsigned int m = 1500,
               int (*output)(struct sk_buff *) = collect)
        : mtu(m)
    {
        ops.family = AF_INET6;
        ops.mtu = route_mtu;
        rt.dst.ops = &ops;
        rt.dst.dev = dev;
        rt.dst.path = &rt.dst;
        rt.dst.input = ip6_input;
        rt.dst.output = output;
        rt.dst.flags = DST_NOPEER_FLAG;
        dst_init_metrics(&rt.dst, metrics, false);
        rt.rt6i_idev = idev;
        INIT_LIST_HEAD(&rt.rt6i_siblings);
        atomic_set(&rt.dst.__refcnt, 1000);
        sent.n = 0;
        sent.fail_at = -1;
    }
    ~test_route() { sent.reset(); }
    void attach(struct sk_buff *skb) { skb_dst_set(skb, dst_clone(&rt.dst)); }
    // No long-lived peer entry: identifications come from the global counter.
    static constexpr unsigned short DST_NOPEER_FLAG = 0x0040;
};

// The loopback device up for a case (the boot may not have brought it up),
// down again after it when it was down.
struct loopback_up {
    bool was_down = false;
    int err = 0;
    loopback_up()
    {
        struct net_device *lo = init_net.loopback_dev;
        rtnl_lock();
        was_down = !(lo->flags & IFF_UP);
        if (was_down)
            err = dev_open(lo);
        rtnl_unlock();
    }
    ~loopback_up()
    {
        if (!was_down || err)
            return;
        rtnl_lock();
        dev_close(init_net.loopback_dev);
        rtnl_unlock();
    }
};

// The bytes of skb from its network header, linearised into buf; -1 when
// they do not fit.
inline int packet_bytes(struct sk_buff *skb, u8 *buf, int max)
{
    int off = skb_network_offset(skb);
    int len = (int)skb->len - off;
    if (len > max || skb_copy_bits(skb, off, buf, len) < 0)
        return -1;
    return len;
}

} // namespace ipv6_ktest
