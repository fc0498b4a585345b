#pragma once
// ARP: the IPv4 neighbour table (arp_tbl) and the packets that fill it.
// Routes reach it through their neighbour entry's output function; address
// and device events send gratuitous requests through arp_send.
#include <tovra/types.h>
#include <tovra/neighbour.h>
#include <tovra/netdevice.h>
#include <tovra/skbuff.h>
#include <tovra/user_ptr.h>
#include <uapi/tovra/if_arp.h>

struct net;

// Hook points of the ARP packet-filter family.
#define HX_ARP_IN  0
#define HX_ARP_OUT 1

extern "C" {
extern struct neigh_table arp_tbl;

// Builds one ARP packet of operation type in a fresh buffer, link header
// included (ptype is its link protocol). A missing src_hw means the
// device's address, a missing dest_hw the broadcast address, a missing
// target_hw zeros. Atomic allocation; none on failure.
struct sk_buff *arp_create(int type, int ptype, __be32 dest_ip, struct net_device *dev,
                           __be32 src_ip, const unsigned char *dest_hw,
                           const unsigned char *src_hw, const unsigned char *target_hw);
// Through the output filter hook to the device queue; consumes skb.
void arp_xmit(struct sk_buff *skb);
// Creates and transmits; nothing on IFF_NOARP devices. Any context.
void arp_send(int type, int ptype, __be32 dest_ip, struct net_device *dev, __be32 src_ip,
              const unsigned char *dest_hw, const unsigned char *src_hw,
              const unsigned char *target_hw);
// Link-layer address of an IPv4 multicast group on dev: 0 or -EINVAL.
int arp_mc_map(__be32 addr, u8 *haddr, struct net_device *dev, int dir);
// For header builders that resolve late: 0 with haddr filled, 1 when the
// packet was queued for resolution or freed.
int arp_find(unsigned char *haddr, struct sk_buff *skb);
// SIOCDARP, SIOCGARP, SIOCSARP on a struct arpreq at arg. May sleep.
int arp_ioctl(struct net *net, unsigned int cmd, user_ptr<void> arg);
void arp_ifdown(struct net_device *dev);
int arp_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt,
            struct net_device *orig_dev);
void arp_init(void);
}

// Bytes of an ARP packet for a device of this type and address length.
static inline unsigned int arp_hdr_len(unsigned short type, unsigned int addr_len)
{
    if (type == ARPHRD_IEEE1394)
        return sizeof(struct arphdr) + addr_len + 2 * 4;
    return sizeof(struct arphdr) + 2 * (addr_len + 4);
}

static inline struct arphdr *arp_hdr(const struct sk_buff *skb)
{
    return (struct arphdr *)skb_network_header(skb);
}

// The entry for key on dev, made when there is none: held, or an ERR_PTR.
static inline struct neighbour *arp_neigh_get(const __be32 *key, struct net_device *dev)
{
    struct neighbour *n = neigh_lookup(&arp_tbl, key, dev);
    return n ? n : neigh_create(&arp_tbl, key, dev);
}

// The entry for key on dev when it is in a connected state, without a
// reference: only for use inside the caller's rcu_read_lock_bh() section.
// Null for any other entry or none (arp_neigh_get resolves or makes it).
extern "C" struct neighbour *__ipv4_neigh_lookup_noref(struct net_device *dev, __be32 key);
