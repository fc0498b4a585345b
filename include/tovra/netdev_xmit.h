#pragma once
// The transmit side of a network device: queue mapping of a packet, the
// transmit locks (one queue's, or the whole device's), stopping and waking
// queues, traffic classes, the steering maps, and what decides whether the
// core must segment, linearise or checksum a packet for the device.
// Included by <tovra/netdevice.h>.
#include <tovra/netdevice.h>
#include <tovra/rcupdate.h>
#include <tovra/smp.h>
#include <tovra/bottom_half.h>
#include <tovra/byteorder.h>
#include <uapi/tovra/if_ether.h>

// ---- steering maps -----------------------------------------------------------------------

// The queues one CPU sends on; readers see len grow only after the entry.
struct xps_map {
    u32 len;
    u32 alloc_len;
    struct callback_head rcu;
    u16 queues[];
};
#define XPS_MAP_SIZE(n) (sizeof(struct xps_map) + (n) * sizeof(u16))
// A first map fills one cache line.
#define XPS_MIN_MAP_ALLOC ((SMP_CACHE_BYTES - sizeof(struct xps_map)) / sizeof(u16))
static_assert(XPS_MIN_MAP_ALLOC == 24);

// One map pointer per CPU id, published under RCU.
struct xps_dev_maps {
    struct callback_head rcu;
    struct xps_map *cpu_map[];
};
#define XPS_DEV_MAPS_SIZE (sizeof(struct xps_dev_maps) + nr_cpu_ids * sizeof(struct xps_map *))

// Why a packet freed from interrupt context was released (kept in its cb).
struct dev_kfree_skb_cb {
    enum skb_free_reason reason;
};

static inline struct dev_kfree_skb_cb *get_kfree_skb_cb(const struct sk_buff *skb)
{
    return (struct dev_kfree_skb_cb *)skb->cb;
}

extern "C" {
extern struct pernet_operations loopback_net_ops;

u16 __skb_tx_hash(const struct net_device *dev, const struct sk_buff *skb,
                  unsigned int num_tx_queues);
int netif_set_xps_queue(struct net_device *dev, const struct cpumask *mask, u16 index);
void netif_reset_xps_queues_gt(struct net_device *dev, u16 index);
int netif_get_num_default_rss_queues(void);
unsigned long dev_trans_start(struct net_device *dev);
void __netdev_watchdog_up(struct net_device *dev);
void dev_watchdog_up(struct net_device *dev);
void dev_queue_xmit_nit(struct sk_buff *skb, struct net_device *dev);
struct sk_buff *__skb_gso_segment(struct sk_buff *skb, netdev_features_t features, bool tx_path);
struct sk_buff *skb_mac_gso_segment(struct sk_buff *skb, netdev_features_t features);
void net_tx_action(struct softirq_action *h);
}

static inline struct sk_buff *skb_gso_segment(struct sk_buff *skb, netdev_features_t features)
{
    return __skb_gso_segment(skb, features, true);
}

static inline u16 skb_tx_hash(const struct net_device *dev, const struct sk_buff *skb)
{
    return __skb_tx_hash(dev, skb, dev->real_num_tx_queues);
}

// ---- queue mapping and traffic classes ----------------------------------------------------

static inline void skb_set_queue_mapping(struct sk_buff *skb, u16 queue_mapping)
{
    skb->queue_mapping = queue_mapping;
}

static inline u16 skb_get_queue_mapping(const struct sk_buff *skb) { return skb->queue_mapping; }

static inline int netdev_get_prio_tc_map(const struct net_device *dev, u32 prio)
{
    return dev->prio_tc_map[prio & TC_BITMASK];
}

static inline int netdev_set_prio_tc_map(struct net_device *dev, u8 prio, u8 tc)
{
    if (tc >= dev->num_tc)
        return -EINVAL;
    dev->prio_tc_map[prio & TC_BITMASK] = tc & TC_BITMASK;
    return 0;
}

// ---- transmit locks ------------------------------------------------------------------------

// Whether the calling task holds the queue's transmit lock. Bottom-half
// sections of several tasks interleave on one CPU, so xmit_lock_owner (a
// CPU) does not tell a driver transmitting into itself from another task of
// the same CPU that holds the lock and was preempted: the lock's owner task
// does.
static inline bool txq_locked_by_current(struct netdev_queue *txq)
{
    return spin_lock_owned_by_current(&txq->_xmit_lock.lock);
}

static inline void __netif_tx_lock(struct netdev_queue *txq, int cpu)
{
    spin_lock(&txq->_xmit_lock);
    txq->xmit_lock_owner = cpu;
}

static inline void __netif_tx_lock_bh(struct netdev_queue *txq)
{
    spin_lock_bh(&txq->_xmit_lock);
    txq->xmit_lock_owner = raw_smp_processor_id();
}

static inline bool __netif_tx_trylock(struct netdev_queue *txq)
{
    bool ok = spin_trylock(&txq->_xmit_lock);
    if (likely(ok))
        txq->xmit_lock_owner = raw_smp_processor_id();
    return ok;
}

static inline void __netif_tx_unlock(struct netdev_queue *txq)
{
    txq->xmit_lock_owner = -1;
    spin_unlock(&txq->_xmit_lock);
}

static inline void __netif_tx_unlock_bh(struct netdev_queue *txq)
{
    txq->xmit_lock_owner = -1;
    spin_unlock_bh(&txq->_xmit_lock);
}

// Around the driver call, unless the driver locks for itself.
#define HARD_TX_LOCK(dev, txq, cpu)                                                            \
    do {                                                                                       \
        if (!((dev)->features & NETIF_F_LLTX))                                                 \
            __netif_tx_lock(txq, cpu);                                                         \
    } while (0)
#define HARD_TX_UNLOCK(dev, txq)                                                               \
    do {                                                                                       \
        if (!((dev)->features & NETIF_F_LLTX))                                                 \
            __netif_tx_unlock(txq);                                                            \
    } while (0)

// The whole device's transmit lock: every queue frozen, each under its own
// lock, so that a transmitter past the frozen check is waited for.
static inline void netif_tx_lock(struct net_device *dev)
{
    spin_lock(&dev->tx_global_lock);
    int cpu = raw_smp_processor_id();
    for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
        struct netdev_queue *txq = netdev_get_tx_queue(dev, i);
        __netif_tx_lock(txq, cpu);
        set_bit(__QUEUE_STATE_FROZEN, &txq->state);
        __netif_tx_unlock(txq);
    }
}

static inline void netif_tx_lock_bh(struct net_device *dev)
{
    local_bh_disable();
    netif_tx_lock(dev);
}

static inline void netif_tx_unlock(struct net_device *dev)
{
    for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
        struct netdev_queue *txq = netdev_get_tx_queue(dev, i);
        // Packets may have queued up meanwhile.
        clear_bit(__QUEUE_STATE_FROZEN, &txq->state);
        netif_schedule_queue(txq);
    }
    spin_unlock(&dev->tx_global_lock);
}

static inline void netif_tx_unlock_bh(struct net_device *dev)
{
    netif_tx_unlock(dev);
    local_bh_enable();
}

// ---- stopping and waking queues ---------------------------------------------------------------

static inline void netif_wake_queue(struct net_device *dev)
{
    netif_tx_wake_queue(netdev_get_tx_queue(dev, 0));
}

static inline void netif_tx_wake_all_queues(struct net_device *dev)
{
    for (unsigned int i = 0; i < dev->num_tx_queues; i++)
        netif_tx_wake_queue(netdev_get_tx_queue(dev, i));
}

static inline void netif_tx_start_all_queues(struct net_device *dev)
{
    for (unsigned int i = 0; i < dev->num_tx_queues; i++)
        netif_tx_start_queue(netdev_get_tx_queue(dev, i));
}

static inline void netif_tx_stop_all_queues(struct net_device *dev)
{
    for (unsigned int i = 0; i < dev->num_tx_queues; i++)
        netif_tx_stop_queue(netdev_get_tx_queue(dev, i));
}

static inline void netif_schedule(struct net_device *dev)
{
    netif_schedule_queue(netdev_get_tx_queue(dev, 0));
}

// ---- what the device can do for a packet ----------------------------------------------------

static inline bool can_checksum_protocol(netdev_features_t features, __be16 protocol)
{
    return (features & NETIF_F_HW_CSUM) ||
           (protocol == htons(ETH_P_IP) && (features & NETIF_F_IP_CSUM)) ||
           (protocol == htons(ETH_P_IPV6) && (features & NETIF_F_IPV6_CSUM)) ||
           (protocol == htons(ETH_P_FCOE) && (features & NETIF_F_FCOE_CRC));
}

static inline bool net_gso_ok(netdev_features_t features, int gso_type)
{
    netdev_features_t feature = (netdev_features_t)gso_type << NETIF_F_GSO_SHIFT;
    return (features & feature) == feature;
}

static inline bool skb_gso_ok(const struct sk_buff *skb, netdev_features_t features)
{
    return net_gso_ok(features, skb_shinfo(skb)->gso_type) &&
           (!skb_has_frag_list(skb) || (features & NETIF_F_FRAGLIST));
}

static inline bool netif_needs_gso(const struct sk_buff *skb, netdev_features_t features)
{
    return skb_is_gso(skb) &&
           (!skb_gso_ok(skb, features) ||
            (skb->ip_summed != CHECKSUM_PARTIAL && skb->ip_summed != CHECKSUM_UNNECESSARY));
}
