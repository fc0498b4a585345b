#pragma once
// Duplicate-address detection of new addresses and the router
// solicitations that follow the first usable link-local address.
#include <tovra/types.h>
#include <tovra/workqueue.h>

struct inet6_ifaddr;
struct inet6_dev;

extern "C" {
// Queues detection of a new address; any context.
void addrconf_dad_start(struct inet6_ifaddr *ifp);
// A duplicate was seen (receive path); consumes one reference of the caller.
void addrconf_dad_failure(struct inet6_ifaddr *ifp);
// dad_work's function: runs on addrconf_wq under the routing-netlink lock.
void addrconf_dad_work(struct work_struct *w);
// rs_timer's function; data is the inet6_dev.
void addrconf_rs_timer(unsigned long data);
void addrconf_mod_rs_timer(struct inet6_dev *idev, unsigned long when);
void addrconf_mod_dad_work(struct inet6_ifaddr *ifp, unsigned long delay);
void addrconf_del_dad_work(struct inet6_ifaddr *ifp);
// Restarts the probes of an address; its lock held.
void addrconf_dad_kick(struct inet6_ifaddr *ifp);
// Whether the interface takes router advertisements.
bool ipv6_accept_ra(struct inet6_dev *idev);
}
