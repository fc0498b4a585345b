#pragma once
// Test devices of the device and queueing layers are no IPv6 interfaces:
// address detection and router solicitation as they come up would add
// frames (and device references) at times of their own.
#include <tovra/netdevice.h>
#include <tovra/if_inet6.h>
#include <tovra/addrconf.h>

// RTNL held, between registration and the device coming up.
inline void ktest_netdev_without_ipv6(struct net_device *dev)
{
    struct inet6_dev *idev = __in6_dev_get(dev);
    if (idev)
        idev->cnf.disable_ipv6 = 1;
}
