// Transmit queue selection: the driver's choice, the socket's cached queue,
// transmit packet steering (a set of queues per sending CPU) or a hash of
// the flow, so that each flow stays on one queue. Also the steering maps
// and the number of queues in use.
#include <tovra/netdevice.h>
#include <tovra/sch_generic.h>
#include <tovra/flow_keys.h>
#include <tovra/netdev_rx.h>
#include <tovra/jhash.h>
#include <tovra/sock.h>
#include <tovra/slab.h>
#include <tovra/mutex.h>
#include <tovra/cpumask.h>
#include <tovra/cpu.h>
#include <tovra/rtnetlink.h>
#include <tovra/net_utils.h>
#include <tovra/printk.h>
#include <tovra/export.h>
#include <tovra/errno.h>

// The sysfs queue directories follow the counts when that side is built.
extern "C" int netdev_queue_update_kobjects(struct net_device *dev, int old_num, int new_num)
    __attribute__((weak));
// Weak symbols have a null address when nothing defines them, so both hooks must be tested before
// they are called.
extern "C" int net_rx_queue_update_kobjects(struct net_device *dev, int old_num, int new_num)
    __attribute__((weak));

namespace {

constexpr int DEFAULT_MAX_NUM_RSS_QUEUES = 8;

extern "C" {
// Serialises writers of the steering maps. Senders don't take it: they read the maps under RCU, so
// a replaced map may only be freed after a grace period.
DEFINE_MUTEX(xps_map_mutex);
}

#define xmap_dereference(p) rcu_dereference_protected((p), mutex_is_locked(&xps_map_mutex))

// At least a whole cache line, even when the table for the possible CPUs is smaller.
size_t xps_dev_maps_size()
{
    return max_t(size_t, XPS_DEV_MAPS_SIZE, SMP_CACHE_BYTES);
}

// Returns -1 when steering has no answer: no table, no map for this CPU, or a chosen queue beyond
// those in use. The caller then falls back to the flow hash.
int get_xps_queue(struct net_device *dev, struct sk_buff *skb)
{
    int queue_index = -1;
    rcu_read_lock();
    struct xps_dev_maps *dev_maps = rcu_dereference(dev->xps_maps);
    if (dev_maps) {
        // Being moved to another CPU after this read does no harm: the packet merely uses the
        // queues of the CPU it started on.
        struct xps_map *map = rcu_dereference(dev_maps->cpu_map[raw_smp_processor_id()]);
        if (map) {
            // Read once, because writers change the length of a live map in place; the tests and
            // the index below must agree on one value.
            u32 len = READ_ONCE(map->len);
            if (len == 1) {
                queue_index = map->queues[0];
            } else if (len > 1) {
                u32 hash;
                if (skb->sk && skb->sk->sk_hash)
                    hash = skb->sk->sk_hash;
                else
                    hash = (u32)(u16)skb->protocol ^ skb->rxhash;
                net_get_random_once(&hashrnd, sizeof(hashrnd));
                hash = jhash_1word(hash, hashrnd);
                // Scales the 32-bit hash to 0..len-1 without a division: with len 4, hash
                // 0xC0000000 gives index 3.
                queue_index = map->queues[((u64)hash * len) >> 32];
            }
            if (unlikely(queue_index >= (int)dev->real_num_tx_queues))
                queue_index = -1;
        }
    }
    rcu_read_unlock();
    return queue_index;
}

int sk_tx_queue_get(const struct sock *sk)
{
    // Without a socket the answer is -1, the same as no cached queue, so the caller needs one test
    // for both.
    return sk ? sk->sk_tx_queue_mapping : -1;
}

} // namespace

// The fallback of drivers that choose their own queue.
extern "C" u16 __netdev_pick_tx(struct net_device *dev, struct sk_buff *skb)
{
    struct sock *sk = skb->sk;
    int queue_index = sk_tx_queue_get(sk);
    // The cached queue is kept while packets of the flow may still be waiting on it, as a switch
    // could reorder them. A new choice is made when none is cached, when ooo_okay permits a
    // switch, or when the cached number is no longer in use.
    if (queue_index < 0 || skb->ooo_okay || queue_index >= (int)dev->real_num_tx_queues) {
        int new_index = get_xps_queue(dev, skb);
        if (new_index < 0)
            new_index = skb_tx_hash(dev, skb);
        // The choice is remembered only on a socket that has a cached route; other packets choose
        // again each time.
        if (queue_index != new_index && sk && rcu_access_pointer(sk->sk_dst_cache))
            sk->sk_tx_queue_mapping = new_index;
        queue_index = new_index;
    }
    return (u16)queue_index;
}
EXPORT_SYMBOL(__netdev_pick_tx);

namespace {

u16 netdev_cap_txqueue(struct net_device *dev, int queue_index)
{
    // The unsigned comparison also catches negative numbers: -1 becomes the largest unsigned value
    // and ends up on queue 0.
    if (unlikely((unsigned int)queue_index >= dev->real_num_tx_queues)) {
        net_warn_ratelimited("%s selects TX queue %d, but real number of TX queues is %d\n",
                             dev->name, queue_index, dev->real_num_tx_queues);
        return 0;
    }
    return (u16)queue_index;
}

// The map of the CPU without queue index (null when it held only that
// one: it is freed then).
extern "C" struct xps_map *remove_xps_queue(struct xps_dev_maps *dev_maps, int cpu, u16 index)
{
    // The caller holds xps_map_mutex. The result is null when the CPU had no map or has just lost
    // its last queue; a map that never held index comes back unchanged.
    struct xps_map *map = dev_maps ? xmap_dereference(dev_maps->cpu_map[cpu]) : nullptr;
    for (u32 pos = 0; map && pos < map->len; pos++) {
        if (map->queues[pos] != index)
            continue;
        // The last entry fills the gap, so order is not kept: removing 2 from {2, 5, 7} leaves {7,
        // 5}. The barrier keeps the shorter length from becoming visible before the moved entry.
        if (map->len > 1) {
            // Readers see the old or the new length; both hold valid queues.
            map->queues[pos] = map->queues[map->len - 1];
            smp_wmb();
            map->len--;
        } else {
            // Unlinked first, then freed after a grace period, since a sender may still be reading
            // the map.
            RCU_INIT_POINTER(dev_maps->cpu_map[cpu], nullptr);
            kfree_rcu(map, rcu);
            map = nullptr;
        }
        break;
    }
    return map;
}

// A map of the CPU with room for index: the old one when it already holds
// index or has room, else a larger copy.
struct xps_map *expand_xps_map(struct xps_map *map, u16 index)
{
    // The queue is not appended here, only room is made. A failure on a later CPU can therefore be
    // undone without touching maps that are in use.
    u32 alloc_len = XPS_MIN_MAP_ALLOC;
    u32 pos;
    for (pos = 0; map && pos < map->len; pos++) {
        if (map->queues[pos] == index)
            return map;
    }
    // The search ran to its end, so pos equals the map's length, or 0 without a map. A full map is
    // copied into one of twice the size.
    if (map) {
        if (pos < map->alloc_len)
            return map;
        alloc_len = map->alloc_len * 2;
    }
    struct xps_map *new_map = (struct xps_map *)kzalloc(XPS_MAP_SIZE(alloc_len), GFP_KERNEL);
    if (!new_map)
        return nullptr;
    for (u32 i = 0; i < pos; i++)
        new_map->queues[i] = map->queues[i];
    new_map->alloc_len = alloc_len;
    new_map->len = pos;
    return new_map;
}

void netif_setup_tc(struct net_device *dev, unsigned int txq)
{
    struct netdev_tc_txq *tc = &dev->tc_to_txq[0];
    // Class 0 is the fallback for the other priorities, so if its own range no longer fits,
    // classes are switched off altogether. With offset 0 and count 4, a txq of 3 does that.
    if ((unsigned int)tc->offset + tc->count > txq) {
        pr_warn("Number of in use tx queues changed invalidating tc mappings. Priority traffic classification disabled!\n");
        dev->num_tc = 0;
        return;
    }
    for (int i = 1; i < TC_BITMASK + 1; i++) {
        int q = netdev_get_prio_tc_map(dev, (u32)i);
        tc = &dev->tc_to_txq[q];
        // A priority whose class reaches past txq goes to class 0: offset 4 and count 4 need 8
        // queues, so a txq of 6 moves it.
        if ((unsigned int)tc->offset + tc->count > txq) {
            pr_warn("Number of in use tx queues changed. Priority %i to tc mapping %i is no longer valid. Setting map to 0\n",
                    i, q);
            netdev_set_prio_tc_map(dev, (u8)i, 0);
        }
    }
}

// Empties the queueing disciplines from queue i up to the allocated count, not just the count in
// use. The caller holds the rtnl lock, which keeps the qdisc pointers stable.
void qdisc_reset_all_tx_gt(struct net_device *dev, unsigned int i)
{
    for (; i < dev->num_tx_queues; i++) {
        struct Qdisc *qdisc = rcu_dereference_protected(netdev_get_tx_queue(dev, i)->qdisc, rtnl_is_locked());
        if (qdisc) {
            spin_lock_bh(qdisc_lock(qdisc));
            qdisc_reset(qdisc);
            spin_unlock_bh(qdisc_lock(qdisc));
        }
    }
}

} // namespace

extern "C" {

u16 __skb_tx_hash(const struct net_device *dev, const struct sk_buff *skb,
                  unsigned int num_tx_queues)
{
    // Must come first: with zero queues the subtraction loop below would never end.
    if (unlikely(!num_tx_queues))
        return 0;
    // A forwarded packet keeps the queue number it was received on.
    if (skb_rx_queue_recorded(skb)) {
        u32 hash = skb_get_rx_queue(skb);
        // Folds the number into range by subtraction: receive queue 9 with 4 transmit queues goes
        // 9, 5, 1.
        while (unlikely(hash >= num_tx_queues))
            hash -= num_tx_queues;
        return (u16)hash;
    }
    u16 qoffset = 0;
    u16 qcount = (u16)num_tx_queues;
    // With traffic classes the hash spreads only over the range of the packet's class, and
    // num_tx_queues no longer limits it.
    if (dev->num_tc) {
        u8 tc = netdev_get_prio_tc_map(dev, skb->priority);
        qoffset = dev->tc_to_txq[tc].offset;
        qcount = dev->tc_to_txq[tc].count;
    }
    u32 hash = (skb->sk && skb->sk->sk_hash) ? skb->sk->sk_hash : (u32)(u16)skb->protocol;
    net_get_random_once(&hashrnd, sizeof(hashrnd));
    hash = jhash_1word(hash, hashrnd);
    // The hash is scaled to the count, then shifted by the offset: hash 0x80000000 with count 4
    // and offset 8 gives queue 10.
    return (u16)((((u64)hash * qcount) >> 32) + qoffset);
}
EXPORT_SYMBOL(__skb_tx_hash);

struct netdev_queue *netdev_pick_tx(struct net_device *dev, struct sk_buff *skb,
                                    void *accel_priv)
{
    int queue_index = 0;
    // A device with one queue in use skips both the driver and the hash and takes queue 0.
    if (dev->real_num_tx_queues != 1) {
        const struct net_device_ops *ops = dev->netdev_ops;
        if (ops->ndo_select_queue)
            queue_index = ops->ndo_select_queue(dev, skb, accel_priv, __netdev_pick_tx);
        else
            queue_index = __netdev_pick_tx(dev, skb);
        // With accel_priv the driver's number is used as it is, without the cap to the queues in
        // use.
        if (!accel_priv)
            queue_index = netdev_cap_txqueue(dev, queue_index);
    }
    skb_set_queue_mapping(skb, (u16)queue_index);
    return netdev_get_tx_queue(dev, (unsigned int)queue_index);
}

void netif_reset_xps_queues_gt(struct net_device *dev, u16 index)
{
    mutex_lock(&xps_map_mutex);
    struct xps_dev_maps *dev_maps = xmap_dereference(dev->xps_maps);
    if (dev_maps) {
        bool active = false;
        int cpu;
        for_each_possible_cpu(cpu) {
            unsigned int i;
            // Removal stops once the CPU's map is gone. Reaching num_tx_queues means the map still
            // holds a queue below index, so the table must stay.
            for (i = index; i < dev->num_tx_queues; i++) {
                if (!remove_xps_queue(dev_maps, cpu, (u16)i))
                    break;
            }
            if (i == dev->num_tx_queues)
                active = true;
        }
        if (!active) {
            RCU_INIT_POINTER(dev->xps_maps, nullptr);
            kfree_rcu(dev_maps, rcu);
        }
    }
    mutex_unlock(&xps_map_mutex);
}

// Works in two passes: the first does every allocation, the second fills in the queue and
// publishes the table. Running out of memory thus leaves the steering in use as it was.
int netif_set_xps_queue(struct net_device *dev, const struct cpumask *mask, u16 index)
{
    struct xps_dev_maps *new_dev_maps = nullptr;
    struct xps_map *map;
    bool active = false;
    int cpu;

    // The online CPUs must stay the ones the first pass made room for: a
    // CPU coming up before the second pass would find no map to append to.
    get_online_cpus();
    mutex_lock(&xps_map_mutex);
    struct xps_dev_maps *dev_maps = xmap_dereference(dev->xps_maps);

    // Room for the queue in the map of every online CPU of the mask.
    for_each_online_cpu(cpu) {
        if (!cpumask_test_cpu(cpu, mask))
            continue;
        // Allocated at the first match only. If no online CPU is in the mask it stays null, and
        // the call just removes the queue from the existing maps.
        if (!new_dev_maps)
            new_dev_maps = (struct xps_dev_maps *)kzalloc(xps_dev_maps_size(), GFP_KERNEL);
        if (!new_dev_maps) {
            mutex_unlock(&xps_map_mutex);
            put_online_cpus();
            return -ENOMEM;
        }
        map = dev_maps ? xmap_dereference(dev_maps->cpu_map[cpu]) : nullptr;
        map = expand_xps_map(map, index);
        if (!map)
            goto error;
        RCU_INIT_POINTER(new_dev_maps->cpu_map[cpu], map);
    }

    if (new_dev_maps) {
        for_each_possible_cpu(cpu) {
            if (cpumask_test_cpu(cpu, mask) && cpu_online(cpu)) {
                map = xmap_dereference(new_dev_maps->cpu_map[cpu]);
                u32 pos = 0;
                while (pos < map->len && map->queues[pos] != index)
                    pos++;
                // The map may be the live one, so the entry is written before the length that
                // exposes it to senders.
                if (pos == map->len) {
                    map->queues[pos] = index;
                    smp_wmb();
                    map->len++;
                }
            } else if (dev_maps) {
                // CPUs not being set keep their old map, shared by pointer between both tables.
                RCU_INIT_POINTER(new_dev_maps->cpu_map[cpu],
                                 xmap_dereference(dev_maps->cpu_map[cpu]));
            }
        }
        rcu_assign_pointer(dev->xps_maps, new_dev_maps);
        if (dev_maps) {
            for_each_possible_cpu(cpu) {
                struct xps_map *new_map = xmap_dereference(new_dev_maps->cpu_map[cpu]);
                map = xmap_dereference(dev_maps->cpu_map[cpu]);
                // Only maps replaced by a larger copy are freed; the others now belong to the new
                // table.
                if (map && map != new_map)
                    kfree_rcu(map, rcu);
            }
            kfree_rcu(dev_maps, rcu);
        }
        dev_maps = new_dev_maps;
        active = true;
    }

    if (dev_maps) {
        // The CPUs outside the mask lose the queue.
        for_each_possible_cpu(cpu) {
            if (cpumask_test_cpu(cpu, mask) && cpu_online(cpu))
                continue;
            if (remove_xps_queue(dev_maps, cpu, index))
                active = true;
        }
        if (!active) {
            RCU_INIT_POINTER(dev->xps_maps, nullptr);
            kfree_rcu(dev_maps, rcu);
        }
    }
    mutex_unlock(&xps_map_mutex);
    put_online_cpus();
    return 0;

error:
    // Frees only the copies made by this call; a map equal to the old one is still in use. No
    // grace period is needed, as the new table was never published.
    for_each_possible_cpu(cpu) {
        struct xps_map *new_map = xmap_dereference(new_dev_maps->cpu_map[cpu]);
        map = dev_maps ? xmap_dereference(dev_maps->cpu_map[cpu]) : nullptr;
        if (new_map && new_map != map)
            kfree(new_map);
    }
    mutex_unlock(&xps_map_mutex);
    put_online_cpus();
    kfree(new_dev_maps);
    return -ENOMEM;
}
EXPORT_SYMBOL(netif_set_xps_queue);

int netif_set_real_num_tx_queues(struct net_device *dev, unsigned int txq)
{
    if (txq < 1 || txq > dev->num_tx_queues)
        return -EINVAL;
    // Before registration only the number is stored: there are no sysfs entries, classes or queued
    // packets to adjust here.
    if (dev->reg_state == NETREG_REGISTERED || dev->reg_state == NETREG_UNREGISTERING) {
        ASSERT_RTNL();
        // The step that can fail comes first, so an error leaves the classes, maps and count
        // unchanged.
        if (netdev_queue_update_kobjects) {
            int rc = netdev_queue_update_kobjects(dev, (int)dev->real_num_tx_queues, (int)txq);
            if (rc)
                return rc;
        }
        if (dev->num_tc)
            netif_setup_tc(dev, txq);
        if (txq < dev->real_num_tx_queues) {
            qdisc_reset_all_tx_gt(dev, txq);
            netif_reset_xps_queues_gt(dev, (u16)txq);
        }
    }
    dev->real_num_tx_queues = txq;
    return 0;
}
EXPORT_SYMBOL(netif_set_real_num_tx_queues);

int netif_set_real_num_rx_queues(struct net_device *dev, unsigned int rxq)
{
    if (rxq < 1 || rxq > dev->num_rx_queues)
        return -EINVAL;
    // The rtnl lock is required only once the device is registered; a failed sysfs update keeps
    // the old count.
    if (dev->reg_state == NETREG_REGISTERED) {
        ASSERT_RTNL();
        if (net_rx_queue_update_kobjects) {
            int rc = net_rx_queue_update_kobjects(dev, (int)dev->real_num_rx_queues, (int)rxq);
            if (rc)
                return rc;
        }
    }
    dev->real_num_rx_queues = rxq;
    return 0;
}
EXPORT_SYMBOL(netif_set_real_num_rx_queues);

int netif_get_num_default_rss_queues(void)
{
    // One queue per online CPU, at most 8: 4 CPUs give 4, 16 give 8.
    return min_t(int, DEFAULT_MAX_NUM_RSS_QUEUES, (int)num_online_cpus());
}
EXPORT_SYMBOL(netif_get_num_default_rss_queues);

} // extern "C"
