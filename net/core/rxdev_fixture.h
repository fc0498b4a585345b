#pragma once
// Test devices for the receive suites: Ethernet devices with no hardware
// (transmit drops), registered and up, and frames built as a driver would
// hand them to the stack. A handler records what reaches it.
#include <tovra/ktest.h>
#include <tovra/netdevice.h>
#include <tovra/netdev_rx.h>
#include <tovra/etherdevice.h>
#include <tovra/rtnetlink.h>
#include <tovra/byteorder.h>
#include <tovra/bottom_half.h>
#include <tovra/wait.h>
#include <tovra/jiffies.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include "no_ipv6_fixture.h"

namespace rxtest {

// Local experimental Ethertypes: nothing else handles them.
constexpr u16 P_TEST = 0x88B5;
constexpr u16 P_TEST_GRO = 0x88B6;

inline netdev_tx_t drop_xmit(struct sk_buff *skb, struct net_device *)
{
    kfree_skb(skb);
    return NETDEV_TX_OK;
}

inline const struct net_device_ops test_ops = {
    .ndo_start_xmit = drop_xmit,
};

inline void test_setup(struct net_device *dev)
{
    ether_setup(dev);
    dev->netdev_ops = &test_ops;
    dev->features |= NETIF_F_GRO;
}

// A registered Ethernet device that is up; priv_size bytes of private area,
// the hardware address mac (random when null). Null on failure.
// ipv6 false: no IPv6 interface (no address detection or solicitations
// sent at times of their own).
inline struct net_device *create(const char *name, int priv_size = 0,
                                 void (*setup)(struct net_device *) = test_setup,
                                 unsigned int rxqs = 1, const u8 *mac = nullptr, bool ipv6 = true)
{
    struct net_device *dev = alloc_netdev_mqs(priv_size, name, setup, 1, rxqs);
    if (!dev)
        return nullptr;
    if (mac)
        memcpy(dev->dev_addr, mac, ETH_ALEN);
    else
        eth_hw_addr_random(dev);
    rtnl_lock();
    int err = register_netdevice(dev);
    if (!err && !ipv6)
        ktest_netdev_without_ipv6(dev);
    if (!err)
        err = dev_open(dev);
    rtnl_unlock();
    if (err) {
        free_netdev(dev);
        return nullptr;
    }
    return dev;
}

inline void destroy(struct net_device *dev)
{
    if (!dev)
        return;
    rtnl_lock();
    unregister_netdevice(dev);
    rtnl_unlock();
    free_netdev(dev);
}

// A frame from dev: an Ethernet header (to dev's address) of type proto,
// then payload; data at the network header as after reception.
inline struct sk_buff *frame(struct net_device *dev, u16 proto, const void *payload,
                             unsigned int len)
{
    struct sk_buff *skb = netdev_alloc_skb(dev, ETH_HLEN + len);
    if (!skb)
        return nullptr;
    auto *eth = (struct ethhdr *)skb_put(skb, ETH_HLEN);
    memcpy(eth->h_dest, dev->dev_addr, ETH_ALEN);
    memset(eth->h_source, 0x02, ETH_ALEN);
    eth->h_proto = cpu_to_be16(proto);
    memcpy(skb_put(skb, len), payload, len);
    skb->protocol = eth_type_trans(skb, dev);
    return skb;
}

// What a handler saw: the packets' first payload words, CPUs and devices.
struct record {
    static constexpr unsigned int MAX = 1200;
    spinlock_t lock;
    wait_queue_head_t wq;
    unsigned int n;
    int word_off;           // where the recorded words lie in the packet
    int word2_off;
    u32 word[MAX];
    u32 word2[MAX];
    u16 cpu[MAX];
    struct net_device *dev[MAX];
    unsigned int len[MAX];
    u8 pkt_type[MAX];
    u32 priority[MAX];

    void init(int off = 0, int off2 = 4)
    {
        spin_lock_init(&lock);
        init_waitqueue_head(&wq);
        n = 0;
        word_off = off;
        word2_off = off2;
    }
    void add(struct sk_buff *skb)
    {
        u32 w = 0, w2 = 0;
        skb_copy_bits(skb, word_off, &w, 4);
        skb_copy_bits(skb, word2_off, &w2, 4);
        unsigned long flags;
        spin_lock_irqsave(&lock, flags);
        if (n < MAX) {
            word[n] = be32_to_cpu(w);
            word2[n] = be32_to_cpu(w2);
            cpu[n] = (u16)raw_smp_processor_id();
            dev[n] = skb->dev;
            len[n] = skb->len;
            pkt_type[n] = skb->pkt_type;
            priority[n] = skb->priority;
        }
        n++;
        spin_unlock_irqrestore(&lock, flags);
        wake_up(&wq);
    }
    // Waits (generously) for at least count packets; true when they came.
    bool wait_for(unsigned int count)
    {
        return wait_event_timeout(wq, READ_ONCE(n) >= count, 20 * HZ) > 0;
    }
};

// A protocol handler that records into rec and consumes the packet.
struct recorder {
    struct packet_type pt;
    struct record *rec;
};

inline int recorder_rcv(struct sk_buff *skb, struct net_device *, struct packet_type *pt,
                        struct net_device *)
{
    container_of(pt, struct recorder, pt)->rec->add(skb);
    consume_skb(skb);
    return NET_RX_SUCCESS;
}

inline void listen(struct recorder *r, struct record *rec, u16 proto, struct net_device *dev)
{
    memset(&r->pt, 0, sizeof(r->pt));
    r->rec = rec;
    r->pt.type = cpu_to_be16(proto);
    r->pt.dev = dev;
    r->pt.func = recorder_rcv;
    dev_add_pack(&r->pt);
}

inline u32 be_word(u32 v) { return cpu_to_be32(v); }

inline struct record *new_record(int off = 0, int off2 = 4)
{
    auto *rec = (struct record *)kzalloc(sizeof(struct record), GFP_KERNEL);
    if (rec)
        rec->init(off, off2);
    return rec;
}

// Hands one frame to the stack as a NAPI driver would; the softirq work it
// causes runs before this returns.
inline int receive(struct sk_buff *skb)
{
    local_bh_disable();
    int ret = netif_receive_skb(skb);
    local_bh_enable();
    return ret;
}

} // namespace rxtest
