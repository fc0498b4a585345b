// Dummy network interfaces: every packet handed to them is counted and
// dropped, nothing is ever received. Made at load ("numdummies") and on
// request as the routing-netlink link kind "dummy".
// Built into the test image, the parameters keep the module's name.
#ifndef MODULE
#define MODULE_PARAM_PREFIX KBUILD_MODNAME "."
#endif
#include <tovra/netdevice.h>
#include <tovra/etherdevice.h>
#include <tovra/rtnetlink.h>
#include <tovra/u64_stats_sync.h>
#include <tovra/skbuff.h>
#include <tovra/percpu.h>
#include <tovra/preempt.h>
#include <tovra/sched.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/module.h>
#include <tovra/moduleparam.h>
#include <tovra/netlink.h>

// Transmits add to per-CPU counters and free the packet; statistics reads sum those counters over
// the CPUs. One setup function configures each device, whether made at load or requested through
// routing netlink. Registration calls dummy_dev_init to allocate the counters before traffic can
// reach the device, and unregistration frees them through dummy_dev_uninit. Loading holds the
// routing-netlink lock from registering the kind until its devices are made.
MODULE_DESCRIPTION("Dummy network interfaces");
MODULE_LICENSE("GPL");
MODULE_ALIAS("rtnl-link-dummy");

// One instance per CPU: dummy_xmit writes only the running CPU's, and syncp guards readers on
// other CPUs against a half-done update.
struct pcpu_dstats {
    u64 tx_packets;
    u64 tx_bytes;
    struct u64_stats_sync syncp;
};

extern "C" {

extern int numdummies;
extern const struct net_device_ops dummy_netdev_ops;
extern struct rtnl_link_ops dummy_link_ops;
// Zero or a negative count makes no device, yet the kind is still registered.
int numdummies = 1;

static int dummy_dev_init(struct net_device *dev);
static void dummy_dev_uninit(struct net_device *dev);
static netdev_tx_t dummy_xmit(struct sk_buff *skb, struct net_device *dev);
static struct rtnl_link_stats64 *dummy_get_stats64(struct net_device *dev,
                                                   struct rtnl_link_stats64 *stats);
static int dummy_change_carrier(struct net_device *dev, bool new_carrier);

static void set_multicast_list(struct net_device *)
{
}

const struct net_device_ops dummy_netdev_ops = {
    .ndo_init = dummy_dev_init,
    .ndo_uninit = dummy_dev_uninit,
    .ndo_start_xmit = dummy_xmit,
    .ndo_set_rx_mode = set_multicast_list,
    .ndo_set_mac_address = eth_mac_addr,
    .ndo_validate_addr = eth_validate_addr,
    .ndo_get_stats64 = dummy_get_stats64,
    .ndo_change_carrier = dummy_change_carrier,
};

static struct rtnl_link_stats64 *dummy_get_stats64(struct net_device *dev,
                                                   struct rtnl_link_stats64 *stats)
{
    int i;
    // Possible rather than online CPUs, so the counts of a CPU since taken offline stay in the
    // totals.
    for_each_possible_cpu(i) {
        const struct pcpu_dstats *dstats = per_cpu_ptr(dev->dstats, i);
        u64 tbytes, tpackets;
        unsigned int start;
        // Both counters are copied first and added after the loop; adding inside it would count a
        // CPU twice after a retry.
        do {
            start = u64_stats_fetch_begin_bh(&dstats->syncp);
            tbytes = dstats->tx_bytes;
            tpackets = dstats->tx_packets;
        } while (u64_stats_fetch_retry_bh(&dstats->syncp, start));
        stats->tx_bytes += tbytes;
        stats->tx_packets += tpackets;
    }
    return stats;
}

static netdev_tx_t dummy_xmit(struct sk_buff *skb, struct net_device *dev)
{
    // Keeps the task on its CPU until the update ends; after a migration two CPUs could write one
    // instance at once.
    preempt_disable();
    struct pcpu_dstats *dstats = this_cpu_ptr(dev->dstats);
    u64_stats_update_begin(&dstats->syncp);
    dstats->tx_packets++;
    dstats->tx_bytes += skb->len;
    u64_stats_update_end(&dstats->syncp);
    preempt_enable();
    dev_kfree_skb(skb);
    return NETDEV_TX_OK;
}

static int dummy_dev_init(struct net_device *dev)
{
    dev->dstats = alloc_percpu(struct pcpu_dstats);
    if (!dev->dstats)
        return -ENOMEM;
    int i;
    for_each_possible_cpu(i)
        u64_stats_init(&per_cpu_ptr(dev->dstats, i)->syncp);
    return 0;
}

static void dummy_dev_uninit(struct net_device *dev)
{
    free_percpu(dev->dstats);
    dev->dstats = nullptr;
}

static int dummy_change_carrier(struct net_device *dev, bool new_carrier)
{
    if (new_carrier)
        netif_carrier_on(dev);
    else
        netif_carrier_off(dev);
    return 0;
}

static void dummy_setup(struct net_device *dev)
{
    // Must come first: it sets a queue length and IFF_MULTICAST, which the lines below override.
    ether_setup(dev);
    dev->netdev_ops = &dummy_netdev_ops;
    dev->destructor = free_netdev;
    dev->tx_queue_len = 0;
    dev->flags |= IFF_NOARP;
    dev->flags &= ~IFF_MULTICAST;
    dev->priv_flags |= IFF_LIVE_ADDR_CHANGE;
    // With TSO a large packet arrives unsplit, so one of 64000 bytes counts as a single packet.
    dev->features |= NETIF_F_SG | NETIF_F_FRAGLIST | NETIF_F_TSO;
    dev->features |= NETIF_F_HW_CSUM | NETIF_F_HIGHDMA | NETIF_F_LLTX;
    eth_hw_addr_random(dev);
}

static int dummy_validate(struct nlattr *tb[], struct nlattr *data[])
{
    (void)data;
    if (tb[IFLA_ADDRESS]) {
        // The length is checked first because the address test reads six bytes.
        if (nla_len(tb[IFLA_ADDRESS]) != ETH_ALEN)
            return -EINVAL;
        if (!is_valid_ether_addr((const u8 *)nla_data(tb[IFLA_ADDRESS])))
            return -EADDRNOTAVAIL;
    }
    return 0;
}

struct rtnl_link_ops dummy_link_ops = {
    .kind = "dummy",
    .setup = dummy_setup,
    .validate = dummy_validate,
};

static int __init dummy_init_one(void)
{
    struct net_device *dev_dummy = alloc_netdev(0, "dummy%d", dummy_setup);
    if (!dev_dummy)
        return -ENOMEM;
    // Ties the device to the kind, so that unregistering the kind removes it too.
    dev_dummy->rtnl_link_ops = &dummy_link_ops;
    int err = register_netdevice(dev_dummy);
    // A device that failed to register does not reach its destructor, so it is freed here.
    if (err < 0)
        free_netdev(dev_dummy);
    return err;
}

static int __init dummy_init_module(void)
{
    rtnl_lock();
    int err = __rtnl_link_register(&dummy_link_ops);
    if (err < 0)
        goto out;
    for (int i = 0; i < numdummies && !err; i++) {
        err = dummy_init_one();
        cond_resched();
    }
    // Also deletes the devices made before the failure, so a failed load leaves none behind.
    if (err < 0)
        __rtnl_link_unregister(&dummy_link_ops);
out:
    rtnl_unlock();
    return err;
}

static void __exit dummy_cleanup_module(void)
{
    rtnl_link_unregister(&dummy_link_ops);
}

} // extern "C"

module_init(dummy_init_module);
module_exit(dummy_cleanup_module);
module_param(numdummies, int, 0);
MODULE_PARM_DESC(numdummies, "Number of dummy pseudo devices");
MODULE_INFO(parmtype, "numdummies:int");
