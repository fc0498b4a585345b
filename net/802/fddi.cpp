// FDDI as a network device: the frame-control byte and addresses, with an
// 802.2 LLC or SNAP header, and the classification of received frames.
#include <tovra/etherdevice.h>
#include <tovra/byteorder.h>
#include <tovra/export.h>
#include <tovra/arp.h>
#include <tovra/errno.h>
#include <uapi/tovra/if_fddi.h>

extern "C" {

static int fddi_header(struct sk_buff *skb, struct net_device *dev, unsigned short type,
                const void *daddr, const void *saddr, unsigned int len)
{
    int hl = FDDI_K_SNAP_HLEN;
    // Only IPv4, IPv6 and ARP carry the SNAP header.
    if (type != ETH_P_IP && type != ETH_P_IPV6 && type != ETH_P_ARP)
        hl = FDDI_K_8022_HLEN - 3;
    auto *fddi = (struct fddihdr *)skb_push(skb, hl);
    fddi->fc = FDDI_FC_K_ASYNC_LLC_DEF;
    if (type == ETH_P_IP || type == ETH_P_IPV6 || type == ETH_P_ARP) {
        fddi->hdr.llc_snap.dsap = FDDI_EXTENDED_SAP;
        fddi->hdr.llc_snap.ssap = FDDI_EXTENDED_SAP;
        fddi->hdr.llc_snap.ctrl = FDDI_UI_CMD;
        fddi->hdr.llc_snap.oui[0] = 0x00;
        fddi->hdr.llc_snap.oui[1] = 0x00;
        fddi->hdr.llc_snap.oui[2] = 0x00;
        fddi->hdr.llc_snap.ethertype = htons(type);
    }
    memcpy(fddi->saddr, saddr ? saddr : dev->dev_addr, dev->addr_len);
    if (daddr) {
        memcpy(fddi->daddr, daddr, dev->addr_len);
        return hl;
    }
    return -hl;
}

static int fddi_rebuild_header(struct sk_buff *skb)
{
    auto *fddi = (struct fddihdr *)skb->data;
    if (fddi->hdr.llc_snap.ethertype == htons(ETH_P_IP))
        return arp_find(fddi->daddr, skb);
    printk("%s: Don't know how to resolve type %04X addresses.\n", skb->dev->name,
           ntohs(fddi->hdr.llc_snap.ethertype));
    return 0;
}

const struct header_ops fddi_header_ops = {
    .create = fddi_header,
    .rebuild = fddi_rebuild_header,
};

} // extern "C"

extern "C" {

__be16 fddi_type_trans(struct sk_buff *skb, struct net_device *dev)
{
    skb->dev = dev;
    skb_reset_mac_header(skb);
    // A frame shorter than its header is never read past its end.
    if (!pskb_may_pull(skb, FDDI_K_8022_HLEN - 3 + 1)) [[unlikely]] {
        skb->pkt_type = PACKET_OTHERHOST;
        return 0;
    }
    auto *fddi = (struct fddihdr *)skb->data;
    __be16 type;
    if (fddi->hdr.llc_8022_1.dsap == 0xe0) {
        skb_pull(skb, FDDI_K_8022_HLEN - 3);
        type = htons(ETH_P_802_2);
    } else {
        if (!pskb_may_pull(skb, FDDI_K_SNAP_HLEN)) [[unlikely]] {
            skb->pkt_type = PACKET_OTHERHOST;
            return 0;
        }
        fddi = (struct fddihdr *)skb->data;
        skb_pull(skb, FDDI_K_SNAP_HLEN);
        type = fddi->hdr.llc_snap.ethertype;
    }
    fddi = (struct fddihdr *)skb_mac_header(skb);
    if (fddi->daddr[0] & 0x01) {
        if (!memcmp(fddi->daddr, dev->broadcast, FDDI_K_ALEN))
            skb->pkt_type = PACKET_BROADCAST;
        else
            skb->pkt_type = PACKET_MULTICAST;
    } else if (dev->flags & IFF_PROMISC) {
        if (memcmp(fddi->daddr, dev->dev_addr, FDDI_K_ALEN))
            skb->pkt_type = PACKET_OTHERHOST;
    }
    return type;
}
EXPORT_SYMBOL(fddi_type_trans);

int fddi_change_mtu(struct net_device *dev, int new_mtu)
{
    if (new_mtu < FDDI_K_SNAP_HLEN || new_mtu > FDDI_K_SNAP_DLEN)
        return -EINVAL;
    dev->mtu = (unsigned int)new_mtu;
    return 0;
}
EXPORT_SYMBOL(fddi_change_mtu);

void fddi_setup(struct net_device *dev)
{
    dev->header_ops = &fddi_header_ops;
    dev->type = ARPHRD_FDDI;
    dev->hard_header_len = FDDI_K_SNAP_HLEN + 3;   // padded for alignment
    dev->mtu = FDDI_K_SNAP_DLEN;
    dev->addr_len = FDDI_K_ALEN;
    dev->tx_queue_len = 100;
    dev->flags = IFF_BROADCAST | IFF_MULTICAST;
    memset(dev->broadcast, 0xFF, FDDI_K_ALEN);
}
EXPORT_SYMBOL(fddi_setup);

struct net_device *alloc_fddidev(int sizeof_priv)
{
    return alloc_netdev(sizeof_priv, "fddi%d", fddi_setup);
}
EXPORT_SYMBOL(alloc_fddidev);

} // extern "C"
