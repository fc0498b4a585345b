#pragma once
// ARP: the IPv4 neighbour table (arp_tbl) and the packets that fill it.
#include <tovra/types.h>
#include <tovra/neighbour.h>
#include <tovra/netdevice.h>

extern "C" {
extern struct neigh_table arp_tbl;

// Creates and transmits; nothing on IFF_NOARP devices. Any context.
void arp_send(int type, int ptype, __be32 dest_ip, struct net_device *dev, __be32 src_ip,
              const unsigned char *dest_hw, const unsigned char *src_hw,
              const unsigned char *target_hw);
void arp_ifdown(struct net_device *dev);
}
