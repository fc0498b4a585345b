// The loopback device "lo" of every network namespace: what is sent on it
// comes back through the receive path of the same device. It has no queue
// (the transmit core calls it directly) and counts per CPU.
#include <tovra/dst.h>
#include <tovra/netdevice.h>
#include <tovra/etherdevice.h>
#include <tovra/ethtool.h>
#include <tovra/net_namespace.h>
#include <tovra/u64_stats_sync.h>
#include <tovra/percpu.h>
#include <tovra/panic.h>
#include <tovra/bug.h>
#include <tovra/errno.h>

#define LOOPBACK_IFINDEX 1

// Packets and bytes sent by one CPU; the sequence count lets a 32-bit
// reader see both 64-bit counters whole.
struct pcpu_lstats {
    u64 packets;
    u64 bytes;
    struct u64_stats_sync syncp;
};

namespace {

extern "C" netdev_tx_t loopback_xmit(struct sk_buff *skb, struct net_device *dev)
{
    skb_orphan(skb);
    // The packet outlives the sender's RCU section in the backlog.
    skb_dst_force(skb);
    skb->protocol = eth_type_trans(skb, dev);

    unsigned int len = skb->len;
    if (likely(netif_rx(skb) == NET_RX_SUCCESS)) {
        // Another task on this CPU may be in the same write section.
        preempt_disable();
        struct pcpu_lstats *lb_stats = this_cpu_ptr(dev->lstats);
        u64_stats_update_begin(&lb_stats->syncp);
        lb_stats->bytes += len;
        lb_stats->packets++;
        u64_stats_update_end(&lb_stats->syncp);
        preempt_enable();
    }
    // A drop in the backlog is counted there.
    return NETDEV_TX_OK;
}

extern "C" struct rtnl_link_stats64 *loopback_get_stats64(struct net_device *dev,
                                               struct rtnl_link_stats64 *stats)
{
    u64 bytes = 0;
    u64 packets = 0;
    int cpu;
    for_each_possible_cpu(cpu) {
        const struct pcpu_lstats *lb_stats = per_cpu_ptr(dev->lstats, cpu);
        u64 tbytes, tpackets;
        unsigned int start;
        do {
            start = u64_stats_fetch_begin_bh(&lb_stats->syncp);
            tbytes = lb_stats->bytes;
            tpackets = lb_stats->packets;
        } while (u64_stats_fetch_retry_bh(&lb_stats->syncp, start));
        bytes += tbytes;
        packets += tpackets;
    }
    stats->rx_packets = packets;
    stats->tx_packets = packets;
    stats->rx_bytes = bytes;
    stats->tx_bytes = bytes;
    return stats;
}

extern "C" u32 always_on(struct net_device *) { return 1; }

extern "C" int loopback_dev_init(struct net_device *dev)
{
    dev->lstats = alloc_percpu(struct pcpu_lstats);
    if (!dev->lstats)
        return -ENOMEM;
    int cpu;
    for_each_possible_cpu(cpu)
        u64_stats_init(&per_cpu_ptr(dev->lstats, cpu)->syncp);
    return 0;
}

extern "C" void loopback_dev_free(struct net_device *dev)
{
    dev_net(dev)->loopback_dev = nullptr;
    free_percpu(dev->lstats);
    free_netdev(dev);
}

extern "C" {
extern const struct ethtool_ops loopback_ethtool_ops;
const struct ethtool_ops loopback_ethtool_ops = {
    .get_link = always_on,
};
}

extern "C" {
extern const struct net_device_ops loopback_ops;
const struct net_device_ops loopback_ops = {
    .ndo_init = loopback_dev_init,
    .ndo_start_xmit = loopback_xmit,
    .ndo_get_stats64 = loopback_get_stats64,
};
}

extern "C" void loopback_setup(struct net_device *dev)
{
    dev->mtu = 64 * 1024;
    dev->hard_header_len = ETH_HLEN;
    dev->addr_len = ETH_ALEN;
    dev->tx_queue_len = 0;
    dev->type = ARPHRD_LOOPBACK;
    dev->flags = IFF_LOOPBACK;
    // Received packets need the destination they were sent with.
    dev->priv_flags &= ~IFF_XMIT_DST_RELEASE;
    dev->hw_features = NETIF_F_TSO | NETIF_F_UFO | NETIF_F_TSO_ECN | NETIF_F_TSO6;
    dev->features = NETIF_F_SG | NETIF_F_FRAGLIST | NETIF_F_TSO | NETIF_F_UFO |
                    NETIF_F_TSO_ECN | NETIF_F_TSO6 | NETIF_F_HW_CSUM | NETIF_F_RXCSUM |
                    NETIF_F_HIGHDMA | NETIF_F_LLTX | NETIF_F_NETNS_LOCAL |
                    NETIF_F_VLAN_CHALLENGED | NETIF_F_LOOPBACK;
    dev->ethtool_ops = &loopback_ethtool_ops;
    dev->header_ops = &eth_header_ops;
    dev->netdev_ops = &loopback_ops;
    dev->destructor = loopback_dev_free;
}

extern "C" int loopback_net_init(struct net *net)
{
    int err = -ENOMEM;
    struct net_device *dev = alloc_netdev(0, "lo", loopback_setup);
    if (dev) {
        dev_net_set(dev, net);
        err = register_netdev(dev);
        if (!err) {
            BUG_ON(dev->ifindex != LOOPBACK_IFINDEX);
            net->loopback_dev = dev;
            return 0;
        }
        // The destructor runs only for a device that was registered; a
        // refusal after ndo_init leaves the statistics to free here.
        free_percpu(dev->lstats);
        free_netdev(dev);
    }
    if (net == &init_net)
        panic("loopback: Failed to register netdevice: %d\n", err);
    return err;
}

} // namespace

// Registered by the device core's start-up: it runs after every subsystem's
// per-namespace set-up.
extern "C" {
struct pernet_operations loopback_net_ops = {
    .list = {},
    .init = loopback_net_init,
    .exit = nullptr,
    .exit_batch = nullptr,
    .id = nullptr,
    .size = 0,
};
}
