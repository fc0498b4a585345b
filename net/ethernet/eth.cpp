// Ethernet link layer: building, parsing and caching the 14-byte header,
// classifying received frames, device defaults and address changes.
#include <tovra/etherdevice.h>
#include <tovra/skbuff.h>
#include <tovra/string.h>
#include <tovra/kernel.h>
#include <tovra/export.h>
#include <tovra/errno.h>
#include <tovra/byteorder.h>
#include <tovra/seqlock.h>
#include <tovra/neighbour.h>
#include <tovra/arp.h>
#include <tovra/mm.h>

extern "C" {

int eth_header(struct sk_buff *skb, struct net_device *dev, unsigned short type,
               const void *daddr, const void *saddr, unsigned int len)
{
    auto *eth = (struct ethhdr *)skb_push(skb, ETH_HLEN);
    // 802.3 and 802.2 frames carry their length instead of a type.
    if (type != ETH_P_802_3 && type != ETH_P_802_2)
        eth->h_proto = htons(type);
    else
        eth->h_proto = htons((u16)len);
    if (!saddr)
        saddr = dev->dev_addr;
    memcpy(eth->h_source, saddr, ETH_ALEN);
    if (daddr) {
        memcpy(eth->h_dest, daddr, ETH_ALEN);
        return ETH_HLEN;
    }
    // Without a destination: none is needed on these, else it comes later.
    if (dev->flags & (IFF_LOOPBACK | IFF_NOARP)) {
        memset(eth->h_dest, 0, ETH_ALEN);
        return ETH_HLEN;
    }
    return -ETH_HLEN;
}
EXPORT_SYMBOL(eth_header);

int eth_rebuild_header(struct sk_buff *skb)
{
    auto *eth = (struct ethhdr *)skb->data;
    struct net_device *dev = skb->dev;
    if (eth->h_proto == htons(ETH_P_IP))
        return arp_find(eth->h_dest, skb);
    pr_debug("%s: unable to resolve type %X addresses.\n", dev->name, ntohs(eth->h_proto));
    memcpy(eth->h_source, dev->dev_addr, ETH_ALEN);
    return 0;
}
EXPORT_SYMBOL(eth_rebuild_header);

__be16 eth_type_trans(struct sk_buff *skb, struct net_device *dev)
{
    skb->dev = dev;
    skb_reset_mac_header(skb);
    // A runt is never read past its end: it only reaches the taps.
    if (!pskb_may_pull(skb, ETH_HLEN)) [[unlikely]] {
        skb->pkt_type = PACKET_OTHERHOST;
        return 0;
    }
    __skb_pull(skb, ETH_HLEN);
    const struct ethhdr *eth = eth_hdr(skb);

    if (is_multicast_ether_addr(eth->h_dest)) [[unlikely]] {
        if (ether_addr_equal(eth->h_dest, dev->broadcast))
            skb->pkt_type = PACKET_BROADCAST;
        else
            skb->pkt_type = PACKET_MULTICAST;
    } else if (!ether_addr_equal(eth->h_dest, dev->dev_addr)) [[unlikely]] {
        skb->pkt_type = PACKET_OTHERHOST;
    }

    if (ntohs(eth->h_proto) >= ETH_P_802_3_MIN) [[likely]]
        return eth->h_proto;

    // Raw 802.3 frames (a Novell quirk) start with FF FF; the rest is 802.2.
    u16 sap;
    const void *p = skb_header_pointer(skb, 0, sizeof(sap), &sap);
    if (p && *(const u16 *)p == 0xFFFF)
        return htons(ETH_P_802_3);
    return htons(ETH_P_802_2);
}
EXPORT_SYMBOL(eth_type_trans);

int eth_header_parse(const struct sk_buff *skb, unsigned char *haddr)
{
    const struct ethhdr *eth = eth_hdr(skb);
    memcpy(haddr, eth->h_source, ETH_ALEN);
    return ETH_ALEN;
}
EXPORT_SYMBOL(eth_header_parse);

} // extern "C"

namespace eth {

// Writes the header right-aligned in the cache's first 16 bytes.
void fill_cached_header(struct hh_cache *hh, const struct net_device *dev, const u8 *dest,
                        __be16 type)
{
    auto *eth = (struct ethhdr *)((u8 *)hh->hh_data + (HH_DATA_OFF(sizeof(struct ethhdr))));
    eth->h_proto = type;
    memcpy(eth->h_source, dev->dev_addr, ETH_ALEN);
    memcpy(eth->h_dest, dest, ETH_ALEN);
    hh->hh_len = ETH_HLEN;
}

} // namespace eth

extern "C" {

// 802.3 frames carry a length where the type goes: no header to cache.
int eth_header_cache(const struct neighbour *neigh, struct hh_cache *hh, __be16 type)
{
    if (type == htons(ETH_P_802_3))
        return -1;
    eth::fill_cached_header(hh, neigh->dev, neigh->ha, type);
    return 0;
}
EXPORT_SYMBOL(eth_header_cache);

void eth_header_cache_update(struct hh_cache *hh, const struct net_device *, const unsigned char *haddr)
{
    memcpy(((u8 *)hh->hh_data) + HH_DATA_OFF(sizeof(struct ethhdr)), haddr, ETH_ALEN);
}
EXPORT_SYMBOL(eth_header_cache_update);

int eth_prepare_mac_addr_change(struct net_device *dev, void *p)
{
    auto *addr = (struct sockaddr *)p;
    if (!(dev->priv_flags & IFF_LIVE_ADDR_CHANGE) && netif_running(dev))
        return -EBUSY;
    if (!is_valid_ether_addr((const u8 *)addr->sa_data))
        return -EADDRNOTAVAIL;
    return 0;
}
EXPORT_SYMBOL(eth_prepare_mac_addr_change);

void eth_commit_mac_addr_change(struct net_device *dev, void *p)
{
    auto *addr = (struct sockaddr *)p;
    memcpy(dev->dev_addr, addr->sa_data, ETH_ALEN);
}
EXPORT_SYMBOL(eth_commit_mac_addr_change);

int eth_mac_addr(struct net_device *dev, void *p)
{
    int ret = eth_prepare_mac_addr_change(dev, p);
    if (ret < 0)
        return ret;
    eth_commit_mac_addr_change(dev, p);
    return 0;
}
EXPORT_SYMBOL(eth_mac_addr);

int eth_change_mtu(struct net_device *dev, int new_mtu)
{
    if (new_mtu < 68 || new_mtu > ETH_DATA_LEN)
        return -EINVAL;
    dev->mtu = (unsigned int)new_mtu;
    return 0;
}
EXPORT_SYMBOL(eth_change_mtu);

int eth_validate_addr(struct net_device *dev)
{
    if (!is_valid_ether_addr(dev->dev_addr))
        return -EADDRNOTAVAIL;
    return 0;
}
EXPORT_SYMBOL(eth_validate_addr);

void ether_setup(struct net_device *dev)
{
    dev->header_ops = &eth_header_ops;
    dev->type = ARPHRD_ETHER;
    dev->hard_header_len = ETH_HLEN;
    dev->mtu = ETH_DATA_LEN;
    dev->addr_len = ETH_ALEN;
    dev->tx_queue_len = 1000;
    dev->flags = IFF_BROADCAST | IFF_MULTICAST;
    dev->priv_flags |= IFF_TX_SKB_SHARING;
    memset(dev->broadcast, 0xFF, ETH_ALEN);
}
EXPORT_SYMBOL(ether_setup);

struct net_device *alloc_etherdev_mqs(int sizeof_priv, unsigned int txqs, unsigned int rxqs)
{
    return alloc_netdev_mqs(sizeof_priv, "eth%d", ether_setup, txqs, rxqs);
}
EXPORT_SYMBOL(alloc_etherdev_mqs);

ssize_t sysfs_format_mac(char *buf, const unsigned char *addr, int len)
{
    return scnprintf(buf, PAGE_SIZE, "%*phC\n", len, addr);
}
EXPORT_SYMBOL(sysfs_format_mac);

} // extern "C"

extern "C" const struct header_ops eth_header_ops = {
    .create = eth_header,
    .parse = eth_header_parse,
    .rebuild = eth_rebuild_header,
    .cache = eth_header_cache,
    .cache_update = eth_header_cache_update,
};
EXPORT_SYMBOL(eth_header_ops);
