#pragma once
// Ethernet devices: address tests, the Ethernet header operations and the
// allocation of Ethernet-like devices (also Fibre Channel, FDDI, HIPPI).
#include <tovra/netdevice.h>
#include <tovra/random.h>
#include <tovra/string.h>
#include <tovra/unaligned.h>

struct neigh_parms;

extern "C" {
extern const struct header_ops eth_header_ops;
extern const struct header_ops fc_header_ops;
extern const struct header_ops fddi_header_ops;
extern const struct header_ops hippi_header_ops;

int eth_header(struct sk_buff *skb, struct net_device *dev, unsigned short type,
               const void *daddr, const void *saddr, unsigned int len);
int eth_header_parse(const struct sk_buff *skb, unsigned char *haddr);
int eth_rebuild_header(struct sk_buff *skb);
int eth_header_cache(const struct neighbour *neigh, struct hh_cache *hh, __be16 type);
void eth_header_cache_update(struct hh_cache *hh, const struct net_device *dev,
                             const unsigned char *haddr);
__be16 eth_type_trans(struct sk_buff *skb, struct net_device *dev);
void ether_setup(struct net_device *dev);
struct net_device *alloc_etherdev_mqs(int sizeof_priv, unsigned int txqs, unsigned int rxqs);
int eth_change_mtu(struct net_device *dev, int new_mtu);
int eth_validate_addr(struct net_device *dev);
int eth_prepare_mac_addr_change(struct net_device *dev, void *p);
void eth_commit_mac_addr_change(struct net_device *dev, void *p);
int eth_mac_addr(struct net_device *dev, void *p);
ssize_t sysfs_format_mac(char *buf, const unsigned char *addr, int len);

void fc_setup(struct net_device *dev);
struct net_device *alloc_fcdev(int sizeof_priv);
void fddi_setup(struct net_device *dev);
struct net_device *alloc_fddidev(int sizeof_priv);
int fddi_change_mtu(struct net_device *dev, int new_mtu);
__be16 fddi_type_trans(struct sk_buff *skb, struct net_device *dev);
void hippi_setup(struct net_device *dev);
struct net_device *alloc_hippi_dev(int sizeof_priv);
struct neigh_parms;
int hippi_neigh_setup_dev(struct net_device *dev, struct neigh_parms *p);
int hippi_change_mtu(struct net_device *dev, int new_mtu);
int hippi_mac_addr(struct net_device *dev, void *p);
__be16 hippi_type_trans(struct sk_buff *skb, struct net_device *dev);
}

#define alloc_etherdev(sizeof_priv) alloc_etherdev_mq(sizeof_priv, 1)
#define alloc_etherdev_mq(sizeof_priv, count) alloc_etherdev_mqs(sizeof_priv, count, count)

static inline bool is_zero_ether_addr(const u8 *addr)
{
    return !(addr[0] | addr[1] | addr[2] | addr[3] | addr[4] | addr[5]);
}

static inline bool is_multicast_ether_addr(const u8 *addr)
{
    return addr[0] & 0x01;
}

static inline bool is_local_ether_addr(const u8 *addr)
{
    return addr[0] & 0x02;
}

static inline bool is_broadcast_ether_addr(const u8 *addr)
{
    return (addr[0] & addr[1] & addr[2] & addr[3] & addr[4] & addr[5]) == 0xff;
}

static inline bool is_unicast_ether_addr(const u8 *addr)
{
    return !is_multicast_ether_addr(addr);
}

// Neither multicast nor all zero.
static inline bool is_valid_ether_addr(const u8 *addr)
{
    return !is_multicast_ether_addr(addr) && !is_zero_ether_addr(addr);
}

// Two loads a side, no call: every received frame is compared.
static inline bool ether_addr_equal(const u8 *a, const u8 *b)
{
    u32 a0, b0;
    u16 a1, b1;
    __builtin_memcpy(&a0, a, 4);
    __builtin_memcpy(&b0, b, 4);
    __builtin_memcpy(&a1, a + 4, 2);
    __builtin_memcpy(&b1, b + 4, 2);
    return ((a0 ^ b0) | (u32)(a1 ^ b1)) == 0;
}

static inline void ether_addr_copy(u8 *dst, const u8 *src)
{
    memcpy(dst, src, ETH_ALEN);
}

static inline void eth_zero_addr(u8 *addr)
{
    memset(addr, 0, ETH_ALEN);
}

static inline void eth_broadcast_addr(u8 *addr)
{
    memset(addr, 0xff, ETH_ALEN);
}

// A random, locally administered unicast address.
static inline void eth_random_addr(u8 *addr)
{
    get_random_bytes(addr, ETH_ALEN);
    addr[0] &= 0xfe;
    addr[0] |= 0x02;
}

static inline void eth_hw_addr_random(struct net_device *dev)
{
    dev->addr_assign_type = NET_ADDR_RANDOM;
    eth_random_addr(dev->dev_addr);
}

static inline struct ethhdr *eth_hdr(const struct sk_buff *skb)
{
    return (struct ethhdr *)skb_mac_header(skb);
}
