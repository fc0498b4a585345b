#pragma once
// Helpers of the neighbour-discovery and ICMPv6 suites: an Ethernet test
// device with IPv6 whose transmissions are kept, ICMPv6 frames built as a
// peer on its link sends them (checksum filled in), the kept frames taken
// apart, and the ICMPv6 counters summed over the CPUs.
#include <tovra/ktest.h>
#include <tovra/ipv6.h>
#include <tovra/addrconf.h>
#include <tovra/ndisc.h>
#include <tovra/icmpv6.h>
#include <tovra/ip6_route.h>
#include <tovra/ip6_fib.h>
#include <tovra/neighbour.h>
#include <tovra/net_namespace.h>
#include <tovra/percpu.h>
#include <tovra/delay.h>
#include <x86/checksum.h>
#include "../ipv4/ipv4_link_ktest.h"

namespace nd_ktest {

using ipv4_ktest::own_mac;
using ipv4_ktest::peer_mac;
inline const u8 other_mac[6] = { 0x02, 0x00, 0x5e, 0x10, 0x00, 0x03 };

constexpr struct in6_addr a6(u16 w0, u16 w1, u16 w6, u16 w7)
{
    struct in6_addr x = {};
    x.s6_addr[0] = (u8)(w0 >> 8);
    x.s6_addr[1] = (u8)w0;
    x.s6_addr[2] = (u8)(w1 >> 8);
    x.s6_addr[3] = (u8)w1;
    x.s6_addr[12] = (u8)(w6 >> 8);
    x.s6_addr[13] = (u8)w6;
    x.s6_addr[14] = (u8)(w7 >> 8);
    x.s6_addr[15] = (u8)w7;
    return x;
}
inline const struct in6_addr HOST = a6(0x2001, 0xdb8, 0, 1);      // this host, on the device
inline const struct in6_addr PEER = a6(0x2001, 0xdb8, 0, 2);      // its neighbour
inline const struct in6_addr ALL_NODES = a6(0xff02, 0, 0, 1);
inline const struct in6_addr ALL_ROUTERS = a6(0xff02, 0, 0, 2);
// fe80::2, the peer's link-local address (its router role).
inline const struct in6_addr PEER_LL = a6(0xfe80, 0, 0, 2);

inline struct in6_addr solicited(const struct in6_addr &a)
{
    struct in6_addr m;
    addrconf_addr_solict_mult(&a, &m);
    return m;
}

// One ICMPv6 counter (ICMP6_MIB_*) of the namespace, over every CPU.
inline unsigned long icmp6_count(int field)
{
    unsigned long sum = 0;
    int cpu;
    if (!init_net.ipv6.icmpv6_statistics)
        return 0;
    for_each_possible_cpu(cpu)
        sum += per_cpu_ptr(init_net.ipv6.icmpv6_statistics, cpu)->mibs[field];
    return sum;
}
// Messages of one ICMPv6 type received (out = false) or sent.
inline long icmp6_type_count(u8 type, bool out)
{
    return init_net.ipv6.icmpv6msg_statistics
               ? atomic_long_read(&init_net.ipv6.icmpv6msg_statistics->mibs[(out ? 256 : 0) + type])
               : 0;
}

// A kept frame taken apart: its Ethernet destination and IPv6 header, and
// the ICMPv6 message behind it (len bytes) when that is what it carries.
struct sent6 {
    u8 dst_mac[6];
    struct ipv6hdr ip6;
    u8 msg[1400];
    int len = -1;           // -1: no ICMPv6 message, or not IPv6
    bool csum_ok = false;
    bool hbh = false;       // behind an 8-byte hop-by-hop header (in hbh_opts)
    u8 hbh_opts[8];
    u8 type() const { return len >= 1 ? msg[0] : 0; }
};

// The Ethernet device nd6t%d with the hardware address own_mac and IPv6
// state, its addresses added by the case. The default settings are made
// quiet while it comes up: no probes, no solicitations.
class link6 {
public:
    link6() : out_((sent6 *)kzalloc(sizeof(sent6), GFP_KERNEL))
    {
        struct ipv6_devconf *dflt = init_net.ipv6.devconf_dflt;
        saved_ = *dflt;
        dflt->accept_dad = 0;
        dflt->rtr_solicits = 0;
        dev = rxtest::create("nd6t%d", sizeof(ipv4_ktest::capture), ipv4_ktest::keep_setup, 1,
                             own_mac);
        restore_defaults();
        if (!dev)
            return;
        idev = __in6_dev_get(dev);
        drop_sent();
    }
    ~link6()
    {
        kfree(out_);
        restore_defaults();
        if (!dev)
            return;
        // Kept frames hold their routes, and routes the device.
        drop_sent();
        rtnl_lock();
        unregister_netdevice(dev);
        rtnl_unlock();
        // What left until the device went is no case's any more.
        drop_sent();
        free_netdev(dev);
    }
    link6(const link6 &) = delete;
    link6 &operator=(const link6 &) = delete;
    bool ok() const { return dev && idev && out_; }

    // A manual address (permanent) with flags; 0 or a negative errno.
    // Without duplicate detection it is usable on return: until the address
    // work has run it is tentative and takes no packet, and a loaded host
    // holds that work off for a while. With detection it is left tentative.
    int add_addr(const struct in6_addr &a, unsigned int plen = 64, u32 flags = 0)
    {
        rtnl_lock();
        int err = inet6_addr_add(&init_net, dev->ifindex, &a, nullptr, plen, flags,
                                 0xffffffff, 0xffffffff);
        rtnl_unlock();
        bool probed = idev->cnf.accept_dad > 0 && idev->cnf.dad_transmits > 0 &&
                      !(flags & IFA6F_NODAD);
        if (!err && !probed && !wait_settled(a))
            err = -ETIMEDOUT;
        return err;
    }
    int del_addr(const struct in6_addr &a, unsigned int plen = 64)
    {
        rtnl_lock();
        int err = inet6_addr_del(&init_net, dev->ifindex, &a, plen);
        rtnl_unlock();
        return err;
    }
    // Removes the link-local address the device got when it came up; its
    // address in *ll. 0 or a negative errno.
    int drop_auto_lladdr(struct in6_addr *ll)
    {
        if (auto_lladdr(ll))
            return -ENODEV;
        int err = del_addr(*ll, 64);
        return err == -EADDRNOTAVAIL ? 0 : err;
    }
    // The link-local address the device gets when it comes up, into *ll;
    // 0 or a negative errno.
    int auto_lladdr(struct in6_addr *ll)
    {
        *ll = a6(0xfe80, 0, 0, 0);
        return ipv6_generate_eui64(ll->s6_addr + 8, dev);
    }
    // The address's flags, or -1 when the device does not have it.
    long addr_flags(const struct in6_addr &a)
    {
        struct inet6_ifaddr *ifp = ipv6_get_ifaddr(&init_net, &a, dev, 1);
        if (!ifp)
            return -1;
        long f = ifp->flags;
        in6_ifa_put(ifp);
        return f;
    }
    // Waits (generously) until the address's flags satisfy pred.
    template <typename P> bool wait_flags(const struct in6_addr &a, P pred)
    {
        for (int i = 0; i < 2000; i++) {
            if (pred(addr_flags(a)))
                return true;
            msleep(5);
        }
        return false;
    }
    // Waits (generously) until the address is no longer tentative and the
    // address work that made it so has finished. The work clears the flag
    // first; its local route (until then packets to the address are not
    // delivered here), the link's reports and a router solicitation follow
    // under the rtnl lock it holds throughout, so taking that lock once
    // waits for them.
    bool wait_settled(const struct in6_addr &a)
    {
        if (!wait_flags(a, [](long f) { return f >= 0 && !(f & IFA6F_TENTATIVE); }))
            return false;
        rtnl_lock();
        rtnl_unlock();
        return true;
    }

    // A permanent neighbour entry: answers leave without resolution.
    int add_neighbour(const struct in6_addr &a, const u8 *mac)
    {
        struct neighbour *n = neigh_create(&nd_tbl, &a, dev);
        if (IS_ERR(n))
            return (int)PTR_ERR(n);
        int err = neigh_update(n, mac, NUD_PERMANENT,
                               NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN);
        neigh_release(n);
        return err;
    }
    // The entry's state (NUD_*), -1 without one; its address into mac.
    int neigh_state(const struct in6_addr &a, u8 *mac = nullptr)
    {
        struct neighbour *n = neigh_lookup(&nd_tbl, &a, dev);
        if (!n)
            return -1;
        read_lock_bh(&n->lock);
        int st = n->nud_state;
        if (mac)
            memcpy(mac, n->ha, 6);
        read_unlock_bh(&n->lock);
        neigh_release(n);
        return st;
    }

    // An ICMPv6 frame from src_mac to dst_mac: IPv6 header (hop limit
    // hops) and the message type, code, the 4-byte word and body.
    struct sk_buff *icmp6_frame(const u8 *src_mac, const u8 *dst_mac, const struct in6_addr &src,
                                const struct in6_addr &dst, u8 hops, u8 type, u8 code, u32 word,
                                const void *body, unsigned int body_len, bool good_csum = true)
    {
        unsigned int len = 8 + body_len;
        u8 *buf = (u8 *)kzalloc(40 + len, GFP_KERNEL);
        if (!buf)
            return nullptr;
        auto *ip6 = (struct ipv6hdr *)buf;
        *(__be32 *)buf = htonl(0x60000000);
        ip6->payload_len = htons((u16)len);
        ip6->nexthdr = IPPROTO_ICMPV6;
        ip6->hop_limit = hops;
        ip6->saddr = src;
        ip6->daddr = dst;
        u8 *m = buf + 40;
        m[0] = type;
        m[1] = code;
        *(__be32 *)(m + 4) = htonl(word);
        if (body_len)
            memcpy(m + 8, body, body_len);
        __sum16 c = csum_ipv6_magic(&src, &dst, len, IPPROTO_ICMPV6, csum_partial(m, (int)len, 0));
        memcpy(m + 2, &c, 2);
        if (!good_csum)
            m[2] ^= 0x5a;
        struct sk_buff *skb = frame(dst_mac, src_mac, buf, 40 + len);
        kfree(buf);
        return skb;
    }
    // Any IPv6 packet as a frame from the peer to this host's address.
    struct sk_buff *frame(const u8 *dst_mac, const u8 *src_mac, const void *ip6, unsigned int len)
    {
        struct sk_buff *skb = netdev_alloc_skb(dev, ETH_HLEN + len);
        if (!skb)
            return nullptr;
        auto *eth = (struct ethhdr *)skb_put(skb, ETH_HLEN);
        memcpy(eth->h_dest, dst_mac, ETH_ALEN);
        memcpy(eth->h_source, src_mac, ETH_ALEN);
        eth->h_proto = htons(ETH_P_IPV6);
        memcpy(skb_put(skb, len), ip6, len);
        skb->protocol = eth_type_trans(skb, dev);
        return skb;
    }
    void receive(struct sk_buff *skb)
    {
        if (skb)
            rxtest::receive(skb);
    }

    unsigned int sent_count() { return dev ? skb_queue_len(kept()) : 0; }
    void drop_sent()
    {
        if (dev)
            skb_queue_purge(kept());
    }
    // The next kept frame taken apart (valid until the next call), or
    // null when none is kept.
    const sent6 *next_sent()
    {
        struct sk_buff *skb = dev ? skb_dequeue(kept()) : nullptr;
        if (!skb || !out_)
            return nullptr;
        sent6 *out = out_;
        out->len = -1;
        out->csum_ok = false;
        out->hbh = false;
        if (skb->len >= ETH_HLEN)
            skb_copy_bits(skb, 0, out->dst_mac, 6);
        u16 proto = 0;
        if (skb->len >= ETH_HLEN)
            skb_copy_bits(skb, 12, &proto, 2);
        int at = ETH_HLEN + 40;
        if (proto == htons(ETH_P_IPV6) && skb->len >= ETH_HLEN + 48 &&
            !skb_copy_bits(skb, ETH_HLEN, &out->ip6, 40) && out->ip6.nexthdr == NEXTHDR_HOP &&
            !skb_copy_bits(skb, at, out->hbh_opts, 8) && out->hbh_opts[0] == IPPROTO_ICMPV6 &&
            !out->hbh_opts[1]) {
            out->hbh = true;
            at += 8;
        }
        if (proto == htons(ETH_P_IPV6) && skb->len >= ETH_HLEN + 40 &&
            !skb_copy_bits(skb, ETH_HLEN, &out->ip6, 40) &&
            (out->ip6.nexthdr == IPPROTO_ICMPV6 || out->hbh)) {
            int plen = ntohs(out->ip6.payload_len) - (out->hbh ? 8 : 0);
            if (plen >= 0 && plen <= (int)sizeof(out->msg) && (int)skb->len >= at + plen &&
                !skb_copy_bits(skb, at, out->msg, plen)) {
                out->len = plen;
                out->csum_ok = !csum_ipv6_magic(&out->ip6.saddr, &out->ip6.daddr, (u32)plen,
                                                IPPROTO_ICMPV6, csum_partial(out->msg, plen, 0));
            }
        }
        kfree_skb(skb);
        return out;
    }
    // The next kept ICMPv6 message of type, skipping others; null when none.
    const sent6 *next_of_type(u8 type)
    {
        while (const sent6 *s = next_sent())
            if (s->len >= 0 && s->type() == type)
                return s;
        return nullptr;
    }
    // Waits (generously) for a kept frame.
    bool wait_sent()
    {
        for (int i = 0; i < 4000 && !sent_count(); i++)
            msleep(5);
        return sent_count() != 0;
    }

    struct net_device *dev = nullptr;
    struct inet6_dev *idev = nullptr;

private:
    void restore_defaults()
    {
        struct ipv6_devconf *dflt = init_net.ipv6.devconf_dflt;
        dflt->accept_dad = saved_.accept_dad;
        dflt->rtr_solicits = saved_.rtr_solicits;
    }
    struct sk_buff_head *kept() { return &((ipv4_ktest::capture *)netdev_priv(dev))->sent; }
    sent6 *out_;
    struct ipv6_devconf saved_;
};

} // namespace nd_ktest
