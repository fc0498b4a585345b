#pragma once
// Upper and lower devices: the graph of stacked devices (bonds, bridges,
// VLANs), with direct neighbours and every device reachable in each
// direction. Changes under rtnl_lock; the _rcu readers under RCU.
#include <tovra/netdevice.h>

struct netdev_adjacent {
    struct net_device *dev;     // holds a reference on it
    bool master;                // dev is this device's master
    u16 ref_nr;                 // paths that produce this relation
    void *private_;             // the stacking driver's
    struct list_head list;
    struct rcu_head rcu;
};

extern "C" {
int netdev_upper_dev_link(struct net_device *dev, struct net_device *upper_dev);
int netdev_master_upper_dev_link(struct net_device *dev, struct net_device *upper_dev);
int netdev_master_upper_dev_link_private(struct net_device *dev, struct net_device *upper_dev,
                                         void *upper_priv);
void netdev_upper_dev_unlink(struct net_device *dev, struct net_device *upper_dev);
bool netdev_has_upper_dev(struct net_device *dev, struct net_device *upper_dev);
struct net_device *netdev_master_upper_dev_get_rcu(struct net_device *dev);
struct net_device *netdev_all_upper_get_next_dev_rcu(struct net_device *dev,
                                                     struct list_head **iter);
void *netdev_lower_get_next_private(struct net_device *dev, struct list_head **iter);
void *netdev_lower_get_next_private_rcu(struct net_device *dev, struct list_head **iter);
void *netdev_lower_get_next(struct net_device *dev, struct list_head **iter);
void *netdev_lower_get_first_private_rcu(struct net_device *dev);
void *netdev_adjacent_get_private(struct list_head *adj_list);
void *netdev_lower_dev_get_private(struct net_device *dev, struct net_device *lower_dev);
int dev_get_nest_level(struct net_device *dev, bool (*type_check)(struct net_device *dev));
}

// Every device above dev, at any distance. RCU.
#define netdev_for_each_all_upper_dev_rcu(dev, updev, iter)                  \
    for (iter = &(dev)->all_adj_list.upper,                                  \
        updev = netdev_all_upper_get_next_dev_rcu(dev, &(iter));             \
         updev; updev = netdev_all_upper_get_next_dev_rcu(dev, &(iter)))

// The direct lower devices of dev. rtnl_lock.
#define netdev_for_each_lower_dev(dev, ldev, iter)                           \
    for (iter = (dev)->adj_list.lower.next,                                  \
        ldev = (struct net_device *)netdev_lower_get_next(dev, &(iter));     \
         ldev; ldev = (struct net_device *)netdev_lower_get_next(dev, &(iter)))
