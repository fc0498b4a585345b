#pragma once
// Helpers of the in-kernel IPv4 tests on a link: an Ethernet device with an IPv4
// address whose transmissions are kept for the case to read, and frames
// built as a peer on its link would send them.
#include <tovra/ktest.h>
#include "../core/rxdev_fixture.h"
#include "ipv4_ktest.h"
#include <tovra/arp.h>
#include <tovra/inetdevice.h>
#include <tovra/ip.h>
#include <tovra/netdevice.h>
#include <tovra/etherdevice.h>
#include <tovra/rtnetlink.h>
#include <tovra/bottom_half.h>
#include <tovra/checksum.h>
#include <tovra/uaccess.h>
#include <tovra/user_ptr.h>
#include <tovra/string.h>
#include <tovra/slab.h>
#include <uapi/tovra/in.h>
#include <uapi/tovra/ip.h>
#include <uapi/tovra/if.h>
#include <uapi/tovra/sockios.h>
#include <uapi/tovra/if_ether.h>

namespace ipv4_ktest {

inline const u8 own_mac[6] = { 0x02, 0x00, 0x5e, 0x10, 0x00, 0x01 };
inline const u8 peer_mac[6] = { 0x02, 0x00, 0x5e, 0x10, 0x00, 0x02 };
inline const u8 bcast_mac[6] = { 0xff, 0xff, 0xff, 0xff, 0xff, 0xff };

// The device's private area: what it was given to send.
struct capture {
    struct sk_buff_head sent;
};

inline netdev_tx_t keep_xmit(struct sk_buff *skb, struct net_device *dev)
{
    skb_queue_tail(&((struct capture *)netdev_priv(dev))->sent, skb);
    return NETDEV_TX_OK;
}

inline const struct net_device_ops keep_ops = {
    .ndo_start_xmit = keep_xmit,
};

inline void keep_setup(struct net_device *dev)
{
    ether_setup(dev);
    dev->netdev_ops = &keep_ops;
    skb_queue_head_init(&((struct capture *)netdev_priv(dev))->sent);
}

// A registered Ethernet device, up, with address local/prefix.
class test_dev {
public:
    test_dev(__be32 local, int prefix, const u8 *mac = own_mac)
    {
        // An IPv4 link only: IPv6's frames would land among the case's.
        dev = rxtest::create("ip4t%d", sizeof(struct capture), keep_setup, 1, mac, false);
        if (!dev)
            return;
        if (ifreq_addr(SIOCSIFADDR, local) ||
            ifreq_addr(SIOCSIFNETMASK, inet_make_mask(prefix)))
            teardown();
        // What the address change sent (its announcement) is not the case's.
        drop_sent();
    }
    ~test_dev() { teardown(); }
    test_dev(const test_dev &) = delete;
    test_dev &operator=(const test_dev &) = delete;
    bool ok() const { return dev != nullptr; }

    struct in_device *in_dev() { return __in_dev_get_rtnl(dev); }
    void set_conf(int index, int val)
    {
        rtnl_lock();
        ipv4_devconf_set(in_dev(), index, val);
        rtnl_unlock();
    }

    struct sk_buff_head *sent() { return &((struct capture *)netdev_priv(dev))->sent; }
    unsigned int sent_count() { return skb_queue_len(sent()); }
    struct sk_buff *next_sent() { return skb_dequeue(sent()); }
    void drop_sent() { skb_queue_purge(sent()); }

    // A frame as received from src_mac: Ethernet header of type proto to
    // dst_mac, then len bytes of payload.
    struct sk_buff *frame(const u8 *dst_mac, const u8 *src_mac, u16 proto, const void *payload,
                          unsigned int len)
    {
        struct sk_buff *skb = netdev_alloc_skb(dev, ETH_HLEN + len);
        if (!skb)
            return nullptr;
        auto *eth = (struct ethhdr *)skb_put(skb, ETH_HLEN);
        memcpy(eth->h_dest, dst_mac, ETH_ALEN);
        memcpy(eth->h_source, src_mac, ETH_ALEN);
        eth->h_proto = htons(proto);
        memcpy(skb_put(skb, len), payload, len);
        skb->protocol = eth_type_trans(skb, dev);
        return skb;
    }

    // The whole receive path, with bottom halves off as a driver runs it.
    void receive(struct sk_buff *skb) { rxtest::receive(skb); }

    // A permanent neighbour entry: answers leave without resolution.
    int add_neighbour(__be32 addr, const u8 *mac)
    {
        struct neighbour *n = neigh_create(&arp_tbl, &addr, dev);
        if (IS_ERR(n))
            return (int)PTR_ERR(n);
        int err = neigh_update(n, mac, NUD_PERMANENT,
                               NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN);
        neigh_release(n);
        return err;
    }

    struct net_device *dev = nullptr;

private:
    int ifreq_addr(unsigned int cmd, __be32 addr)
    {
        struct ifreq ifr = {};
        strlcpy(ifr.ifr_name, dev->name, IFNAMSIZ);
        auto *sin = (struct sockaddr_in *)&ifr.ifr_addr;
        sin->sin_family = AF_INET;
        sin->sin_addr.s_addr = addr;
        kernel_ds_guard ds;
        return devinet_ioctl(&init_net, cmd, as_user_ptr((void *)&ifr));
    }
    void teardown()
    {
        if (!dev)
            return;
        rtnl_lock();
        unregister_netdevice(dev);
        rtnl_unlock();
        drop_sent();
        free_netdev(dev);
        dev = nullptr;
    }
};

// An IPv4 header of 20 bytes with its checksum, followed by len bytes of
// payload, into buf (at least 20 + len bytes). The total length.
inline unsigned int build_ipv4(u8 *buf, __be32 saddr, __be32 daddr, u8 protocol,
                               const void *payload, unsigned int len, u16 frag_off = 0,
                               u8 ttl = 64)
{
    auto *iph = (struct iphdr *)buf;
    memset(iph, 0, sizeof(*iph));
    iph->version = 4;
    iph->ihl = 5;
    iph->tot_len = htons((u16)(sizeof(*iph) + len));
    iph->id = htons(0x1234);
    iph->frag_off = htons(frag_off);
    iph->ttl = ttl;
    iph->protocol = protocol;
    iph->saddr = saddr;
    iph->daddr = daddr;
    iph->check = ip_fast_csum(iph, iph->ihl);
    memcpy(buf + sizeof(*iph), payload, len);
    return (unsigned int)sizeof(*iph) + len;
}

// The link of the socket and ICMP suites: this host at 192.0.2.1/24 and a
// peer at 192.0.2.2 with a permanent neighbour entry.
constexpr __be32 link_local = ip4(192, 0, 2, 1);
constexpr __be32 link_peer = ip4(192, 0, 2, 2);

struct peer_link {
    test_dev d{ link_local, 24 };
    bool ok() { return d.ok() && d.add_neighbour(link_peer, peer_mac) == 0; }

    // An IPv4 packet of protocol from the peer to dst (dst_mac at link
    // level) carrying len bytes of payload, through the receive path.
    void feed(u8 protocol, const void *payload, unsigned int len, __be32 dst = link_local,
              const u8 *dst_mac = own_mac)
    {
        u8 *pkt = (u8 *)kzalloc(20 + len, GFP_KERNEL);
        if (!pkt)
            return;
        unsigned int n = build_ipv4(pkt, link_peer, dst, protocol, payload, len);
        struct sk_buff *skb = d.frame(dst_mac, peer_mac, ETH_P_IP, pkt, n);
        if (skb)
            d.receive(skb);
        kfree(pkt);
    }

    // The next IPv4 frame the device was given, linear and with at least
    // min_len bytes after the Ethernet header; what came before it is
    // dropped. Null when there is none.
    struct sk_buff *next_ipv4(unsigned int min_len)
    {
        struct sk_buff *skb;
        while ((skb = d.next_sent())) {
            if (skb_linearize(skb) == 0 && skb->len >= ETH_HLEN + min_len &&
                ((struct ethhdr *)skb->data)->h_proto == htons(ETH_P_IP))
                return skb;
            kfree_skb(skb);
        }
        return nullptr;
    }
};

} // namespace ipv4_ktest
