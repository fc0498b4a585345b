#pragma once
// Shared among the registry, the state changes and unregistration.
#include <tovra/netdevice.h>

extern "C" {
void list_netdevice(struct net_device *dev);
void unlist_netdevice(struct net_device *dev);
void rollback_registered(struct net_device *dev);
void rollback_registered_many(struct list_head *head);
// Tests only: called by dev_change_net_namespace once the device's name in
// the target is settled, before the device leaves its namespace.
extern void (*dev_change_net_namespace_named_hook)(struct net_device *dev);
}

namespace netdev {

// The device object: in sysfs when the device class exists.
int add_device(struct net_device *dev);
// A routing-netlink link message, when the link messages exist.
void announce_link(int type, struct net_device *dev, unsigned int change, gfp_t flags);
// 1 when the name holds one "%d", 0 without '%', -EINVAL otherwise.
int name_pattern_check(const char *name);
// dev_get_valid_name, but a pattern gives the unit it took.
int valid_name_unit(struct net *net, struct net_device *dev, const char *name);
// The same into buf (IFNAMSIZ bytes), leaving the device as it is.
int valid_name_into(struct net *net, char *buf, const char *name);
int boot_setup(const char *str);

} // namespace netdev
