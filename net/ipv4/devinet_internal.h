#pragma once
// What the pieces of the interface-address code share: the address
// messages, the lifetime work, the configuration files and netconf.
#include <tovra/inetdevice.h>
#include <tovra/workqueue.h>
#include <tovra/notifier.h>
#include <tovra/spinlock.h>
#include <tovra/pause_point.h>

struct sk_buff;
struct nlmsghdr;
struct netlink_callback;

namespace devinet {

// Address up and down events (NETDEV_UP_ADDR, NETDEV_DOWN_ADDR).
extern "C" struct blocking_notifier_head inetaddr_chain;

// Allocation and deferred free of one address (the free drops the
// address's in_device reference after a grace period).
struct in_ifaddr *inet_alloc_ifa(void);
void inet_free_ifa(struct in_ifaddr *ifa);

// Lifetimes in seconds (INFINITY_LIFE_TIME: infinite); rtnl held.
void set_ifa_lifetime(struct in_ifaddr *ifa, u32 valid_lft, u32 prefered_lft);

// Adds and deletes with the netlink request that caused them (nlh NULL and
// portid 0 for the kernel's own changes). rtnl held.
int __inet_insert_ifa(struct in_ifaddr *ifa, struct nlmsghdr *nlh, u32 portid);
void __inet_del_ifa(struct in_device *in_dev, struct in_ifaddr **ifap, int destroy,
                    struct nlmsghdr *nlh, u32 portid);

// RTM_NEWADDR or RTM_DELADDR about ifa to the address group.
void rtmsg_ifa(int event, struct in_ifaddr *ifa, struct nlmsghdr *nlh, u32 portid);

// Runs the lifetime work again at once.
void lifetime_recheck(void);
extern struct delayed_work check_lifetime_work;

// The netlink handlers, the configuration files and the link attributes.
void devinet_netlink_init(void);
void devinet_sysctl_init(void);

// Taken around a write of a device's entry with its mark and around a copy
// of "default" to the devices without that mark: a copy that found the
// entry unmarked must not land after the device's own write.
extern spinlock_t conf_lock;

// Tests only: the task named calls fn(data) once, in a copy of "default",
// when it has found in_dev without the entry's mark and before it stores
// the value; then the point clears itself.
struct dflt_copy_pause_point : pause_point_of<void *> {
    struct in_device *in_dev;
    void *data;
};
extern dflt_copy_pause_point dflt_copy_pause;

} // namespace devinet

extern "C" {
void devinet_sysctl_register(struct in_device *in_dev);
void devinet_sysctl_unregister(struct in_device *in_dev);
}
