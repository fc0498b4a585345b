// HIPPI as a network device: the 40-byte header of framing protocol, link
// encapsulation and SNAP, with the I-field of the destination kept in the
// packet's control block for the driver.
#include <tovra/etherdevice.h>
#include <tovra/byteorder.h>
#include <tovra/export.h>
#include <tovra/errno.h>
#include <tovra/neighbour.h>
#include <tovra/arp.h>
#include <uapi/tovra/if_hippi.h>

extern "C" {

static int hippi_header(struct sk_buff *skb, struct net_device *dev, unsigned short type,
                 const void *daddr, const void *saddr, unsigned int len)
{
    auto *hip = (struct hippi_hdr *)skb_push(skb, HIPPI_HLEN);
    if (!len) {
        len = skb->len - HIPPI_HLEN;
        printk("hippi_header(): length not supplied\n");
    }
    hip->fp.fixed = htonl(0x04800018);
    hip->fp.d2_size = htonl(len + 8);
    hip->le.fc = 0;
    hip->le.double_wide = 0;
    hip->le.message_type = 0;
    hip->le.dest_addr_type = 2;     // 12-bit switch addresses
    hip->le.src_addr_type = 2;
    memset(hip->le.dest_switch_addr, 0, 3);
    memcpy(hip->le.src_switch_addr, dev->dev_addr + 3, 3);
    memset(&hip->le.reserved, 0, 16);
    hip->snap.dsap = HIPPI_EXTENDED_SAP;
    hip->snap.ssap = HIPPI_EXTENDED_SAP;
    hip->snap.ctrl = HIPPI_UI_CMD;
    hip->snap.oui[0] = 0x00;
    hip->snap.oui[1] = 0x00;
    hip->snap.oui[2] = 0x00;
    hip->snap.ethertype = htons(type);
    if (daddr) {
        memcpy(hip->le.dest_switch_addr, (const u8 *)daddr + 3, 3);
        memcpy(skb->cb, (const u8 *)daddr + 2, 4);
        return HIPPI_HLEN;
    }
    memset(skb->cb, 0, 4);
    return -HIPPI_HLEN;
}

static int hippi_rebuild_header(struct sk_buff *skb)
{
    auto *hip = (struct hippi_hdr *)skb->data;
    // Static ARP entries hold the I-fields.
    if (hip->snap.ethertype == htons(ETH_P_IP))
        return arp_find(hip->le.daddr, skb);
    pr_debug("%s: unable to resolve type %X addresses.\n", skb->dev->name,
             ntohs(hip->snap.ethertype));
    return 0;
}

const struct header_ops hippi_header_ops = {
    .create = hippi_header,
    .rebuild = hippi_rebuild_header,
};

} // extern "C"

extern "C" {

__be16 hippi_type_trans(struct sk_buff *skb, struct net_device *dev)
{
    skb->dev = dev;
    skb_reset_mac_header(skb);
    // A frame shorter than its header is never read past its end.
    if (!pskb_may_pull(skb, HIPPI_HLEN)) [[unlikely]]
        return 0;
    auto *hip = (struct hippi_hdr *)skb->data;
    skb_pull(skb, HIPPI_HLEN);
    return hip->snap.ethertype;
}
EXPORT_SYMBOL(hippi_type_trans);

int hippi_change_mtu(struct net_device *dev, int new_mtu)
{
    if (new_mtu < 68 || new_mtu > HIPPI_DATA_LEN)
        return -EINVAL;
    dev->mtu = (unsigned int)new_mtu;
    return 0;
}
EXPORT_SYMBOL(hippi_change_mtu);

int hippi_mac_addr(struct net_device *dev, void *p)
{
    auto *addr = (struct sockaddr *)p;
    if (netif_running(dev))
        return -EBUSY;
    memcpy(dev->dev_addr, addr->sa_data, dev->addr_len);
    return 0;
}
EXPORT_SYMBOL(hippi_mac_addr);

void hippi_setup(struct net_device *dev)
{
    dev->header_ops = &hippi_header_ops;
    dev->type = ARPHRD_HIPPI;
    dev->hard_header_len = HIPPI_HLEN;
    dev->mtu = 65280;
    dev->addr_len = HIPPI_ALEN;
    dev->tx_queue_len = 25;
    dev->flags = 0;
    memset(dev->broadcast, 0xFF, HIPPI_ALEN);
}
EXPORT_SYMBOL(hippi_setup);

// No broadcast resolution on HIPPI: ARP entries are static.
int hippi_neigh_setup_dev(struct net_device *dev, struct neigh_parms *p)
{
    NEIGH_VAR_SET(p, MCAST_PROBES, 0);
    // IPv6 keeps probing its neighbours by unicast.
    if (neigh_parms_family(p) != AF_INET6)
        NEIGH_VAR_SET(p, UCAST_PROBES, 0);
    return 0;
}
EXPORT_SYMBOL(hippi_neigh_setup_dev);

struct net_device *alloc_hippi_dev(int sizeof_priv)
{
    return alloc_netdev(sizeof_priv, "hip%d", hippi_setup);
}
EXPORT_SYMBOL(alloc_hippi_dev);

} // extern "C"
