// Fibre Channel as a network device: the 12-byte address header, with the
// LLC/SNAP part for IPv4 and ARP.
#include <tovra/etherdevice.h>
#include <tovra/fcdevice.h>
#include <tovra/byteorder.h>
#include <tovra/export.h>
#include <tovra/arp.h>

extern "C" {

static int fc_header(struct sk_buff *skb, struct net_device *dev, unsigned short type,
              const void *daddr, const void *saddr, unsigned int len)
{
    int hdr_len;
    struct fch_hdr *fch;
    // Only IPv4 and ARP carry the LLC/SNAP part.
    if (type == ETH_P_IP || type == ETH_P_ARP) {
        hdr_len = sizeof(struct fch_hdr) + sizeof(struct fcllc);
        fch = (struct fch_hdr *)skb_push(skb, hdr_len);
        auto *fcllc = (struct fcllc *)(fch + 1);
        fcllc->dsap = fcllc->ssap = EXTENDED_SAP;
        fcllc->llc = UI_CMD;
        fcllc->protid[0] = fcllc->protid[1] = fcllc->protid[2] = 0x00;
        fcllc->ethertype = htons(type);
    } else {
        hdr_len = sizeof(struct fch_hdr);
        fch = (struct fch_hdr *)skb_push(skb, hdr_len);
    }
    memcpy(fch->saddr, saddr ? saddr : dev->dev_addr, dev->addr_len);
    if (daddr) {
        memcpy(fch->daddr, daddr, dev->addr_len);
        return hdr_len;
    }
    return -hdr_len;
}

static int fc_rebuild_header(struct sk_buff *skb)
{
    auto *fcllc = (struct fcllc *)(skb->data + sizeof(struct fch_hdr));
    if (fcllc->ethertype == htons(ETH_P_IP))
        return arp_find(((struct fch_hdr *)skb->data)->daddr, skb);
    printk("fc_rebuild_header: Don't know how to resolve type %04X addresses ?\n",
           ntohs(fcllc->ethertype));
    return 0;
}

const struct header_ops fc_header_ops = {
    .create = fc_header,
    .rebuild = fc_rebuild_header,
};

} // extern "C"

extern "C" {

void fc_setup(struct net_device *dev)
{
    dev->header_ops = &fc_header_ops;
    dev->type = ARPHRD_IEEE802;
    dev->hard_header_len = 20;
    dev->mtu = 2024;
    dev->addr_len = FC_ALEN;
    dev->tx_queue_len = 100;
    dev->flags = IFF_BROADCAST;
    memset(dev->broadcast, 0xFF, FC_ALEN);
}
EXPORT_SYMBOL(fc_setup);

struct net_device *alloc_fcdev(int sizeof_priv)
{
    return alloc_netdev(sizeof_priv, "fc%d", fc_setup);
}
EXPORT_SYMBOL(alloc_fcdev);

} // extern "C"
