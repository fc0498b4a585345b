#pragma once
// IGMP and the multicast memberships of a device's IPv4 state.
#include <tovra/types.h>

struct in_device;

extern "C" {
// The device's membership state: made with the in_device, brought up and
// down with the device, gone with the in_device. rtnl held.
void ip_mc_init_dev(struct in_device *in_dev);
void ip_mc_up(struct in_device *in_dev);
void ip_mc_down(struct in_device *in_dev);
void ip_mc_destroy_dev(struct in_device *in_dev);
// Around a change of the device's hardware type: the groups' link-layer
// addresses leave and come back.
void ip_mc_unmap(struct in_device *in_dev);
void ip_mc_remap(struct in_device *in_dev);
// Under RCU: whether this host is a member of mc_addr on in_dev for a
// packet from src_addr of protocol proto (1) or not (0).
int ip_check_mc_rcu(struct in_device *in_dev, __be32 mc_addr, __be32 src_addr, u16 proto);
}
