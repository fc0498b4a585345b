#pragma once
// A test network device for the transmit suites: its driver keeps what it
// is given, can refuse a number of packets as busy, counts transmit
// timeouts and wakes a waiter on each event. Frames carry a sender and a
// sequence number, then a pattern the receiver checks byte for byte.
#include "../core/no_ipv6_fixture.h"
#include <tovra/ktest.h>
#include <tovra/netdevice.h>
#include <tovra/etherdevice.h>
#include <tovra/sch_generic.h>
#include <tovra/rtnetlink.h>
#include <tovra/skbuff.h>
#include <tovra/wait.h>
#include <tovra/jiffies.h>
#include <tovra/byteorder.h>

namespace xmit_test {

// A local experimental EtherType: no protocol of the kernel claims it.
constexpr u16 TEST_ETH_P = 0x88B5;

struct frame_head {
    u8 dst[ETH_ALEN];
    u8 src[ETH_ALEN];
    __be16 proto;
    u16 sender;
    u32 seq;
} __attribute__((packed));

inline u8 pattern(u32 sender, u32 seq, u32 k) { return (u8)(sender * 31 + seq * 7 + k * 13); }

// A frame of len bytes (at least the head) for dev, data at the link header.
inline struct sk_buff *make_frame(struct net_device *dev, unsigned int len, u16 sender, u32 seq,
                                  u32 priority = 0)
{
    struct sk_buff *skb = alloc_skb(len + NET_SKB_PAD, GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb_reserve(skb, NET_SKB_PAD);
    u8 *p = skb_put(skb, len);
    struct frame_head h = {};
    memcpy(h.dst, dev->dev_addr, ETH_ALEN);
    h.src[0] = 0x02;
    h.proto = htons(TEST_ETH_P);
    h.sender = sender;
    h.seq = seq;
    memcpy(p, &h, sizeof(h));
    for (u32 k = sizeof(h); k < len; k++)
        p[k] = pattern(sender, seq, k);
    skb->dev = dev;
    skb->protocol = htons(TEST_ETH_P);
    skb->priority = priority;
    skb_reset_network_header(skb);
    return skb;
}

// Whether the bytes behind the head are the pattern; data at the link header.
inline bool frame_intact(const u8 *p, unsigned int len)
{
    struct frame_head h;
    memcpy(&h, p, sizeof(h));
    for (u32 k = sizeof(h); k < len; k++) {
        if (p[k] != pattern(h.sender, h.seq, k))
            return false;
    }
    return true;
}

inline u32 frame_seq(const struct sk_buff *skb)
{
    struct frame_head h;
    memcpy(&h, skb->data, sizeof(h));
    return h.seq;
}

struct test_dev {
    struct sk_buff_head sent;           // what the driver accepted, in order
    atomic_t busy_left;                 // answer busy this many more times
    atomic_t busy_answers;
    atomic_t timeouts;
    wait_queue_head_t wq;
    // Optional hook run by the driver before it keeps the packet (may send).
    int (*hook)(struct net_device *dev, struct sk_buff *skb);
};

inline struct test_dev *priv(struct net_device *dev)
{
    return (struct test_dev *)netdev_priv(dev);
}

inline netdev_tx_t test_xmit(struct sk_buff *skb, struct net_device *dev)
{
    struct test_dev *p = priv(dev);
    if (atomic_add_unless(&p->busy_left, -1, 0)) {
        atomic_inc(&p->busy_answers);
        wake_up(&p->wq);
        return NETDEV_TX_BUSY;
    }
    if (p->hook) {
        int rc = p->hook(dev, skb);
        if (rc)
            return (netdev_tx_t)rc;
    }
    skb_queue_tail(&p->sent, skb);
    wake_up(&p->wq);
    return NETDEV_TX_OK;
}

inline void test_tx_timeout(struct net_device *dev)
{
    atomic_inc(&priv(dev)->timeouts);
    wake_up(&priv(dev)->wq);
}

inline const struct net_device_ops test_ops = {
    .ndo_start_xmit = test_xmit,
    .ndo_tx_timeout = test_tx_timeout,
};

inline void test_setup(struct net_device *dev)
{
    ether_setup(dev);
    dev->netdev_ops = &test_ops;
    dev->tx_queue_len = 16;
    dev->destructor = free_netdev;
    eth_hw_addr_random(dev);
}

struct dev_shape {
    unsigned int txqs = 1;
    unsigned long tx_queue_len = 16;
    int watchdog_timeo = 0;
    netdev_features_t features = 0;
    bool up = true;
};

// Registered (and opened unless shape.up is false); null on failure.
inline struct net_device *test_dev_create(const dev_shape &shape)
{
    struct net_device *dev =
        alloc_netdev_mqs(sizeof(struct test_dev), "xmt%d", test_setup, shape.txqs, 1);
    if (!dev)
        return nullptr;
    struct test_dev *p = priv(dev);
    skb_queue_head_init(&p->sent);
    atomic_set(&p->busy_left, 0);
    atomic_set(&p->busy_answers, 0);
    atomic_set(&p->timeouts, 0);
    init_waitqueue_head(&p->wq);
    p->hook = nullptr;
    dev->tx_queue_len = shape.tx_queue_len;
    dev->watchdog_timeo = shape.watchdog_timeo;
    dev->features |= shape.features;
    rtnl_lock();
    int err = register_netdevice(dev);
    if (!err)
        ktest_netdev_without_ipv6(dev);
    if (!err && shape.up)
        err = dev_open(dev);
    rtnl_unlock();
    if (err) {
        if (dev->reg_state == NETREG_REGISTERED)
            unregister_netdev(dev);
        else
            free_netdev(dev);
        return nullptr;
    }
    return dev;
}

inline void test_dev_destroy(struct net_device *dev)
{
    if (!dev)
        return;
    skb_queue_purge(&priv(dev)->sent);
    unregister_netdev(dev);
}

// Waits (bounded, against hangs only) until the driver holds n packets.
inline bool wait_sent(struct net_device *dev, u32 n)
{
    struct test_dev *p = priv(dev);
    return wait_event_timeout(p->wq, skb_queue_len(&p->sent) >= n, 30 * HZ) > 0 ||
           skb_queue_len(&p->sent) >= n;
}

} // namespace xmit_test
