#pragma once
// What the address-configuration files share: the address hash, the
// message senders, the settings' registration and the start-up pieces.
#include <tovra/addrconf.h>
#include <tovra/list.h>
#include <tovra/spinlock.h>
#include <tovra/pause_point.h>

struct net;

namespace addrconf {

extern "C" {
extern struct hlist_head inet6_addr_lst[IN6_ADDR_HSIZE];
extern spinlock_t addrconf_hash_lock;
}

// The bucket of an address.
u32 inet6_addr_hash(const struct in6_addr *addr);

// Lifetimes in seconds beyond ADDRCONF_MAX_LFT are cut: their ticks must
// fit a signed 32-bit count.
u32 lifetime_cap(u32 lft);
// Its clock ticks, cut the same way: a longer lifetime would wrap the tick
// count and look already past.
unsigned long lifetime_ticks(u32 lft);


// Hundredths of a second since boot of a jiffies stamp.
u32 cstamp_delta(unsigned long stamp);

// The address message to the IPv6 address group (RTM_NEWADDR or RTM_DELADDR).
void inet6_ifa_notify(int event, struct inet6_ifaddr *ifa);

// Link up or down again for the device-event and disable handling.
void addrconf_dev_up(struct net_device *dev);

// Waits for a running lifetime check and leaves none queued.
void addrconf_verify_stop(void);

// Tests only: the task named calls fn(idev) once in ipv6_add_addr, between
// hashing the new address and linking it to the interface.
extern pause_point_of<struct inet6_dev *> add_addr_pause;
// Tests only: the task named calls fn(ifp) once in addrconf_dad_failure,
// between ending the detection and marking the duplicate.
extern pause_point_of<struct inet6_ifaddr *> dad_failure_pause;

int addrconf_netlink_init(void);
// rtnl held.
void addrconf_netlink_exit(void);

} // namespace addrconf

extern "C" {
// The device's own prefix route of pfx/plen in the main table, referenced:
// with all of flags, none of noflags.
struct rt6_info *addrconf_get_prefix_route(const struct in6_addr *pfx, int plen,
                                           const struct net_device *dev, u32 flags, u32 noflags);
extern struct delayed_work addr_chk_work;
int ipv6_count_addresses(struct inet6_dev *idev);
int ipv6_inherit_eui64(u8 *eui, struct inet6_dev *idev);
}
