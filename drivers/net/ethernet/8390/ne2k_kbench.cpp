// Receive from the NE2000 card to a packet socket: the host frame peer
// (tools/netpeer.py, scripts/bench.sh's card boot) puts a batch of 60-byte
// frames into the card's receive ring while the card's interrupt line is
// off; the measured span runs from unmasking the line through the
// interrupt handler, the receive softirq and the socket's hook until every
// frame is queued on a packet socket. A batch of none (the request's own
// transmit completion alone) is measured the same way and taken off, and
// the least of several rounds counts, so that a timer tick landing in a
// round does not. Without the card the case reports nothing.
#include <tovra/kbench.h>
#include <tovra/netdevice.h>
#include <tovra/etherdevice.h>
#include <tovra/rtnetlink.h>
#include <tovra/skbuff.h>
#include <tovra/net.h>
#include <tovra/sock.h>
#include <tovra/interrupt.h>
#include <tovra/delay.h>
#include <x86/io.h>
#include <tovra/string.h>
#include <uapi/tovra/if_packet.h>
#include "ringnic.h"

namespace {

// The peer's protocol (tools/netpeer.py).
constexpr u16 CTRL_TYPE = 0x88B5;
constexpr u16 DATA_TYPE = 0x88B6;
constexpr u8 PEER_MAC[ETH_ALEN] = {0x02, 0, 0, 0, 0, 0x01};
// The library reads at most nine frames per interrupt.
constexpr int BATCH = 8;
constexpr int ROUNDS = 16;

struct net_device *find_card()
{
    struct net_device *dev, *found = nullptr;
    rtnl_lock();
    for_each_netdev(&init_net, dev) {
        if (dev->netdev_ops && dev->netdev_ops->ndo_start_xmit == ei_start_xmit) {
            found = dev;
            if (!(dev->flags & IFF_UP))
                dev_open(dev);
            break;
        }
    }
    rtnl_unlock();
    return found;
}

// The page the chip writes next.
u8 current_page(struct net_device *dev)
{
    struct ei_device *ei = (struct ei_device *)netdev_priv(dev);
    unsigned long flags;
    spin_lock_irqsave(&ei->page_lock, flags);
    outb(E8390_NODMA + E8390_PAGE1, (u16)(dev->base_addr + E8390_CMD));
    u8 page = inb((u16)(dev->base_addr + EN1_CURPAG));
    outb(E8390_NODMA + E8390_PAGE0, (u16)(dev->base_addr + E8390_CMD));
    spin_unlock_irqrestore(&ei->page_lock, flags);
    return page;
}

bool request(struct net_device *dev, u16 tag, int count)
{
    struct sk_buff *skb = netdev_alloc_skb(dev, ETH_ZLEN);
    if (!skb)
        return false;
    u8 *f = (u8 *)skb_put(skb, ETH_ZLEN);
    memset(f, 0, ETH_ZLEN);
    memcpy(f, PEER_MAC, ETH_ALEN);
    memcpy(f + 6, dev->dev_addr, ETH_ALEN);
    f[12] = CTRL_TYPE >> 8;
    f[13] = CTRL_TYPE & 0xff;
    memcpy(f + 14, "TVNPS", 5);
    f[19] = (u8)(tag >> 8);
    f[20] = (u8)tag;
    f[21] = 0;  // unicast data frames
    f[24] = (u8)count;
    f[26] = ETH_ZLEN;
    skb->protocol = htons(CTRL_TYPE);
    return dev_queue_xmit(skb) == NET_XMIT_SUCCESS;
}

// One round: the instructions from unmasking the line until `count` frames
// are on the socket (and the request's transmission is done), or 0.
u64 round(struct net_device *dev, struct socket *sock, u16 tag, int count)
{
    struct ei_device *ei = (struct ei_device *)netdev_priv(dev);
    int ring = ei->stop_page - ei->rx_start_page;
    unsigned long tx = dev->stats.tx_packets, rx = dev->stats.rx_packets;
    disable_irq(dev->irq);
    u8 start = current_page(dev);
    bool sent = request(dev, tag, count);
    // Real time: the peer answers from the host.
    for (int waited = 0; sent && waited < 20000; waited++) {
        if ((current_page(dev) - start + ring) % ring >= count)
            break;
        msleep(1);
    }
    u64 t0 = kbench_rdtsc();
    local_bh_disable();
    enable_irq(dev->irq);
    while (sent && (READ_ONCE(dev->stats.tx_packets) == tx ||
                    READ_ONCE(dev->stats.rx_packets) - rx < (unsigned long)count))
        cpu_relax();
    local_bh_enable();
    u64 t1 = kbench_rdtsc();
    int queued = (int)skb_queue_len(&sock->sk->sk_receive_queue);
    skb_queue_purge(&sock->sk->sk_receive_queue);
    return sent && queued == count ? t1 - t0 : 0;
}

} // namespace

KBENCH(ne2k_rx)
{
    // Once: the harness also calls a case to warm it.
    static bool done;
    struct net_device *dev = done ? nullptr : find_card();
    if (!dev)
        return;
    done = true;
    struct socket *sock;
    if (sock_create_kern(PF_PACKET, SOCK_RAW, htons(DATA_TYPE), &sock))
        return;
    struct sockaddr_ll a = {};
    a.sll_family = AF_PACKET;
    a.sll_protocol = htons(DATA_TYPE);
    a.sll_ifindex = dev->ifindex;
    u64 best[2] = {~0ull, ~0ull};
    if (!kernel_bind(sock, (struct sockaddr *)&a, sizeof(a))) {
        u16 tag = 0x6001;
        for (int r = 0; r < ROUNDS; r++) {
            for (int k = 0; k < 2; k++) {
                u64 t = round(dev, sock, tag++, k ? BATCH : 0);
                if (!t)
                    best[k] = 0;
                else if (best[k] && t < best[k])
                    best[k] = t;
            }
        }
    }
    if (best[0] && best[1] && best[1] != ~0ull && best[1] > best[0])
        kbench_report("ne2k_rx_to_packet_socket", (best[1] - best[0]) / BATCH);
    sock_release(sock);
}
