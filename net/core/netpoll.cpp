// netpoll: complete Ethernet/IP/UDP frames handed straight to a driver,
// progress by polling its interrupt work and NAPI contexts, a private
// buffer pool, and received UDP for clients plus answers to neighbour
// requests while the system is trapped.
#include <tovra/netpoll.h>
#include <tovra/netdevice.h>
#include <tovra/etherdevice.h>
#include <tovra/rtnetlink.h>
#include <tovra/skbuff.h>
#include <tovra/srcu.h>
#include <tovra/slab.h>
#include <tovra/delay.h>
#include <tovra/jiffies.h>
#include <tovra/workqueue.h>
#include <tovra/interrupt.h>
#include <tovra/checksum.h>
#include <tovra/byteorder.h>
#include <tovra/string.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/export.h>
#include <tovra/moduleparam.h>
#include <tovra/printk.h>
#include <tovra/sched.h>
#include <tovra/nsproxy.h>
#include <tovra/if_vlan.h>
#include <tovra/netdev_adjacent.h>
#include <tovra/percpu.h>
#include <tovra/inetdevice.h>
#include <tovra/if_inet6.h>
#include <tovra/ipv6.h>
#include <uapi/tovra/if_arp.h>
#include <uapi/tovra/if_packet.h>
#include <uapi/tovra/in.h>
#include <uapi/tovra/ip.h>
#include <uapi/tovra/udp.h>
#include <trace/events/napi.h>

#define rcu_dereference_protected_rtnl(p) rcu_dereference_protected(p, true)
#define np_info(np, fmt, ...) pr_info("netpoll: %s: " fmt, (np)->name, ##__VA_ARGS__)
#define np_err(np, fmt, ...) pr_err("netpoll: %s: " fmt, (np)->name, ##__VA_ARGS__)
#define np_notice(np, fmt, ...) pr_notice("netpoll: %s: " fmt, (np)->name, ##__VA_ARGS__)

namespace {

// The IPv6 and neighbour-discovery headers netpoll builds and reads,
// as they are on the wire.
struct np_ipv6hdr {
    u8 priority_version;
    u8 flow_lbl[3];
    __be16 payload_len;
    u8 nexthdr;
    u8 hop_limit;
    u8 saddr[16];
    u8 daddr[16];
} __attribute__((packed));
static_assert(sizeof(np_ipv6hdr) == 40);

struct np_icmp6hdr {
    u8 icmp6_type;
    u8 icmp6_code;
    __sum16 icmp6_cksum;
    __be32 flags;       // router, solicited, override in the top bits
    u8 target[16];
} __attribute__((packed));
static_assert(sizeof(np_icmp6hdr) == 24);

// rx_flags changes atomically: the drop bit is set without rx_lock.
constexpr int RX_ENABLED_BIT = 0;
constexpr int RX_DROP_BIT = 1;
static_assert(NETPOLL_RX_ENABLED == 1UL << RX_ENABLED_BIT && NETPOLL_RX_DROP == 1UL << RX_DROP_BIT);

constexpr int MAX_UDP_CHUNK = 1460;
constexpr int MAX_SKBS = 32;
constexpr int MAX_SKB_SIZE = MAX_UDP_CHUNK + sizeof(udphdr) + sizeof(iphdr) + ETH_HLEN;
constexpr int USEC_PER_POLL = 50;
constexpr u8 IPPROTO_ICMPV6_NR = 58;
constexpr u8 NDISC_NEIGHBOUR_SOLICITATION = 135;
constexpr u8 NDISC_NEIGHBOUR_ADVERTISEMENT = 136;

// The checksum of an upper-layer message over the IPv6 pseudo-header and
// the message.
__sum16 ip6_upper_check(const u8 *saddr, const u8 *daddr, const void *msg, int len, u8 proto)
{
    struct {
        u8 saddr[16], daddr[16];
        __be32 len;
        u8 zero[3], nexthdr;
    } __attribute__((packed)) ph;
    memcpy(ph.saddr, saddr, 16);
    memcpy(ph.daddr, daddr, 16);
    ph.len = htonl((u32)len);
    memset(ph.zero, 0, 3);
    ph.nexthdr = proto;
    return csum_fold(csum_partial(msg, len, csum_partial(&ph, sizeof(ph), 0)));
}

__sum16 udp6_check(const u8 *saddr, const u8 *daddr, const void *udp, int len)
{
    return ip6_upper_check(saddr, daddr, udp, len, IPPROTO_UDP);
}

// netpoll runs with interrupts off, so its queues take only their raw lock.
void rawq_tail(struct sk_buff_head *q, struct sk_buff *skb)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&q->raw_lock, flags);
    __skb_queue_tail(q, skb);
    raw_spin_unlock_irqrestore(&q->raw_lock, flags);
}

void rawq_head(struct sk_buff_head *q, struct sk_buff *skb)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&q->raw_lock, flags);
    __skb_queue_head(q, skb);
    raw_spin_unlock_irqrestore(&q->raw_lock, flags);
}

struct sk_buff *rawq_dequeue(struct sk_buff_head *q)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&q->raw_lock, flags);
    struct sk_buff *skb = __skb_dequeue(q);
    raw_spin_unlock_irqrestore(&q->raw_lock, flags);
    return skb;
}

// Interrupts may be off: the page allocator's sleeping per-CPU lock must not
// be reached from here, so the buffer goes to the completion queue.
void free_frame(struct sk_buff *skb)
{
    dev_kfree_skb_any(skb);
}

void rawq_purge(struct sk_buff_head *q)
{
    struct sk_buff *skb;
    while ((skb = rawq_dequeue(q)))
        kfree_skb(skb);
}

} // namespace

extern "C" {

struct sk_buff_head skb_pool;
atomic_t trapped;
DEFINE_SRCU(netpoll_srcu);
static atomic_t ip_ident;
unsigned int carrier_timeout = 4;

// Set while this CPU answers neighbour requests: a poll from inside the
// answer's send does not start another answer (each would poll again).
static DEFINE_PER_CPU(int, netpoll_replying);

static void zap_completion_queue(void);
static void netpoll_async_cleanup(struct work_struct *work);
static void netpoll_neigh_reply(struct sk_buff *skb, struct netpoll_info *npinfo);

static void tx_kick(struct irq_work *work)
{
    struct netpoll_info *npinfo = container_of(work, struct netpoll_info, tx_kick);
    schedule_delayed_work(&npinfo->tx_work, 0);
}

// Retries the frames that could not be sent at once.
static void queue_process(struct work_struct *work)
{
    struct netpoll_info *npinfo = container_of(work, struct netpoll_info, tx_work.work);
    struct sk_buff *skb;
    unsigned long flags;

    while ((skb = rawq_dequeue(&npinfo->txq))) {
        struct net_device *dev = skb->dev;
        if (!netif_device_present(dev) || !netif_running(dev)) {
            kfree_skb(skb);
            continue;
        }
        struct netdev_queue *txq = netdev_get_tx_queue(dev, skb_get_queue_mapping(skb));
        local_irq_save(flags);
        // The driver's transmit runs with interrupts off, as netpoll's own
        // sends do: its lock is only tried.
        bool sent = false;
        if (__netif_tx_trylock(txq)) {
            sent = !netif_xmit_frozen_or_stopped(txq) &&
                   dev->netdev_ops->ndo_start_xmit(skb, dev) == NETDEV_TX_OK;
            if (sent)
                txq_trans_update(txq);
            __netif_tx_unlock(txq);
        }
        local_irq_restore(flags);
        if (!sent) {
            rawq_head(&npinfo->txq, skb);
            schedule_delayed_work(&npinfo->tx_work, HZ / 10);
            return;
        }
    }
}

static int poll_one_napi(struct netpoll_info *npinfo, struct napi_struct *napi, int budget)
{
    if (!test_bit(NAPI_STATE_SCHED, &napi->state))
        return budget;
    set_bit(RX_DROP_BIT, &npinfo->rx_flags);
    atomic_inc(&trapped);
    set_bit(NAPI_STATE_NPSVC, &napi->state);
    int work = napi->poll(napi, budget);
    trace_napi_poll(napi);
    clear_bit(NAPI_STATE_NPSVC, &napi->state);
    atomic_dec(&trapped);
    clear_bit(RX_DROP_BIT, &npinfo->rx_flags);
    return budget - work;
}

static void poll_napi(struct net_device *dev, struct netpoll_info *npinfo)
{
    int budget = 16;
    struct napi_struct *napi;
    list_for_each_entry(napi, &dev->napi_list, dev_list) {
        if (napi->poll_owner != smp_processor_id() && spin_trylock(&napi->poll_lock)) {
            budget = poll_one_napi(npinfo, napi, budget);
            spin_unlock(&napi->poll_lock);
            if (!budget)
                break;
        }
    }
}

static void service_neigh_queue(struct netpoll_info *npi)
{
    unsigned long flags;
    local_irq_save(flags);
    if (!npi || __this_cpu_read(netpoll_replying)) {
        local_irq_restore(flags);
        return;
    }
    __this_cpu_write(netpoll_replying, 1);
    struct sk_buff *skb;
    while ((skb = rawq_dequeue(&npi->neigh_tx)))
        netpoll_neigh_reply(skb, npi);
    __this_cpu_write(netpoll_replying, 0);
    local_irq_restore(flags);
}

void netpoll_poll_dev(struct net_device *dev)
{
    rcu_read_lock();
    struct netpoll_info *ni = rcu_dereference(dev->npinfo);
    // A device being opened or closed is left alone.
    if (!ni || down_trylock(&ni->dev_lock)) {
        rcu_read_unlock();
        return;
    }
    if (!netif_running(dev) || !dev->netdev_ops->ndo_poll_controller) {
        up(&ni->dev_lock);
        rcu_read_unlock();
        return;
    }
    dev->netdev_ops->ndo_poll_controller(dev);
    poll_napi(dev, ni);
    up(&ni->dev_lock);

    struct net_device *master = netdev_master_upper_dev_get_rcu(dev);
    if (master && (dev->flags & IFF_SLAVE)) {
        struct netpoll_info *mi = rcu_dereference(master->npinfo);
        struct sk_buff *skb;
        while (mi && (skb = rawq_dequeue(&ni->neigh_tx))) {
            skb->dev = master;
            rawq_tail(&mi->neigh_tx, skb);
        }
    }
    service_neigh_queue(ni);
    rcu_read_unlock();
    zap_completion_queue();
}
EXPORT_SYMBOL(netpoll_poll_dev);

void netpoll_rx_disable(struct net_device *dev)
{
    int idx = srcu_read_lock(&netpoll_srcu);
    struct netpoll_info *ni = srcu_dereference(dev->npinfo, &netpoll_srcu);
    if (ni)
        down(&ni->dev_lock);
    srcu_read_unlock(&netpoll_srcu, idx);
}
EXPORT_SYMBOL(netpoll_rx_disable);

void netpoll_rx_enable(struct net_device *dev)
{
    rcu_read_lock();
    struct netpoll_info *ni = rcu_dereference(dev->npinfo);
    if (ni)
        up(&ni->dev_lock);
    rcu_read_unlock();
}
EXPORT_SYMBOL(netpoll_rx_enable);

// Allocates outside the pool lock and only with interrupts on (the
// allocator may take sleeping locks); with them off the pool serves.
static void refill_skbs(void)
{
    if (irqs_disabled())
        return;
    while (skb_queue_len(&skb_pool) < MAX_SKBS) {
        struct sk_buff *skb = alloc_skb(MAX_SKB_SIZE, GFP_ATOMIC);
        if (!skb)
            break;
        unsigned long flags;
        raw_spin_lock_irqsave(&skb_pool.raw_lock, flags);
        bool room = skb_pool.qlen < MAX_SKBS;
        if (room)
            __skb_queue_tail(&skb_pool, skb);
        raw_spin_unlock_irqrestore(&skb_pool.raw_lock, flags);
        if (!room) {
            kfree_skb(skb);
            break;
        }
    }
}

// Frees at once only with interrupts on; otherwise the transmit softirq
// releases the queue (freeing may reach the allocator's sleeping locks).
static void zap_completion_queue(void)
{
    if (irqs_disabled())
        return;
    unsigned long flags;
    local_irq_save(flags);
    struct softnet_data *sd = this_cpu_ptr(&softnet_data);
    struct sk_buff *clist = sd->completion_queue;
    sd->completion_queue = nullptr;
    local_irq_restore(flags);
    while (clist) {
        struct sk_buff *skb = clist;
        clist = clist->next;
        if (!skb->destructor) {
            // Its users count was already taken to 0 by the interrupt-safe free.
            __kfree_skb(skb);
        } else {
            // A destructor may sleep: back to the normal release path.
            atomic_inc(&skb->users);
            dev_kfree_skb_any(skb);
        }
    }
}

// Up to ten tries of an atomic allocation (interrupts on), else the pool;
// polls the device
// between tries when may_poll (not from inside a neighbour answer, whose
// poll could start another answer).
static struct sk_buff *alloc_frame(struct netpoll *np, int len, int reserve, bool may_poll)
{
    zap_completion_queue();
    refill_skbs();
    for (int count = 0; count < 10; count++) {
        struct sk_buff *skb = nullptr;
        if (!irqs_disabled())
            skb = alloc_skb((unsigned int)len, GFP_ATOMIC);
        // Pool buffers have room for the largest datagram and answer.
        if (!skb && len <= MAX_SKB_SIZE)
            skb = rawq_dequeue(&skb_pool);
        if (skb) {
            atomic_set(&skb->users, 1);
            skb_reserve(skb, reserve);
            return skb;
        }
        if (may_poll)
            netpoll_poll_dev(np->dev);
    }
    return nullptr;
}

static struct sk_buff *find_skb(struct netpoll *np, int len, int reserve)
{
    return alloc_frame(np, len, reserve, true);
}

static int netpoll_owner_active(struct net_device *dev)
{
    struct napi_struct *napi;
    list_for_each_entry(napi, &dev->napi_list, dev_list) {
        if (napi->poll_owner == smp_processor_id())
            return 1;
    }
    return 0;
}

// Interrupts off. The transmit lock is a sleeping lock in this kernel: it is
// only ever tried here, and the driver's transmit must not sleep either
// (drivers with a sleeping transmit path try their own locks when
// interrupts are off, or set IFF_DISABLE_NETPOLL).
// npdev is the device whose netpoll state sends (and is polled meanwhile).
static void netpoll_send_via(struct net_device *npdev, struct sk_buff *skb,
                             struct net_device *dev)
{
    netdev_tx_t status = NETDEV_TX_BUSY;
    WARN_ON_ONCE(!irqs_disabled());

    rcu_read_lock();
    struct netpoll_info *npinfo = rcu_dereference(npdev->npinfo);
    if (!npinfo || !netif_running(dev) || !netif_device_present(dev)) {
        rcu_read_unlock();
        free_frame(skb);
        return;
    }

    if (skb_queue_empty(&npinfo->txq) && !netpoll_owner_active(dev)) {
        struct netdev_queue *txq = netdev_pick_tx(dev, skb, nullptr);
        for (unsigned long tries = jiffies_to_usecs(1) / USEC_PER_POLL; tries > 0; --tries) {
            if (__netif_tx_trylock(txq)) {
                if (!netif_xmit_stopped(txq)) {
                    if (vlan_tx_tag_present(skb) &&
                        !vlan_hw_offload_capable(netif_skb_dev_features(skb, dev),
                                                 skb->vlan_proto)) {
                        skb = put_vlan_tag(skb);
                        if (unlikely(!skb)) {
                            // The tag could not go in: the frame is gone, as if sent.
                            __netif_tx_unlock(txq);
                            status = NETDEV_TX_OK;
                            break;
                        }
                    }
                    status = dev->netdev_ops->ndo_start_xmit(skb, dev);
                    if (status == NETDEV_TX_OK)
                        txq_trans_update(txq);
                }
                __netif_tx_unlock(txq);
                if (status == NETDEV_TX_OK)
                    break;
            }
            netpoll_poll_dev(npdev);
            udelay(USEC_PER_POLL);
        }
        WARN_ONCE(!irqs_disabled(),
                  "netpoll_send_skb_on_dev(): %s enabled interrupts in poll (%pF)\n", dev->name,
                  dev->netdev_ops->ndo_start_xmit);
    }

    if (status != NETDEV_TX_OK) {
        rawq_tail(&npinfo->txq, skb);
        // The work queue's locks sleep: the interrupt work schedules it.
        irq_work_queue(&npinfo->tx_kick);
    }
    rcu_read_unlock();
}

void netpoll_send_skb_on_dev(struct netpoll *np, struct sk_buff *skb, struct net_device *dev)
{
    netpoll_send_via(np->dev, skb, dev);
}
EXPORT_SYMBOL(netpoll_send_skb_on_dev);

void netpoll_send_skb(struct netpoll *np, struct sk_buff *skb)
{
    unsigned long flags;
    local_irq_save(flags);
    netpoll_send_skb_on_dev(np, skb, np->dev);
    local_irq_restore(flags);
}
EXPORT_SYMBOL(netpoll_send_skb);

void netpoll_send_udp(struct netpoll *np, const char *msg, int len)
{
    int udp_len = len + (int)sizeof(udphdr);
    int ip_len = np->ipv6 ? udp_len + (int)sizeof(np_ipv6hdr) : udp_len + (int)sizeof(iphdr);
    int total_len = ip_len + LL_RESERVED_SPACE(np->dev);

    struct sk_buff *skb =
        find_skb(np, total_len + np->dev->needed_tailroom, total_len - len);
    if (!skb)
        return;

    skb_copy_to_linear_data(skb, msg, (unsigned int)len);
    skb_put(skb, (unsigned int)len);

    skb_push(skb, sizeof(udphdr));
    skb_reset_transport_header(skb);
    udphdr *udph = (udphdr *)skb->data;
    udph->source = htons(np->local_port);
    udph->dest = htons(np->remote_port);
    udph->len = htons((u16)udp_len);
    udph->check = 0;

    struct ethhdr *eth;
    if (np->ipv6) {
        udph->check = udp6_check(np->local_ip.bytes, np->remote_ip.bytes, udph, udp_len);
        if (udph->check == 0)
            udph->check = CSUM_MANGLED_0;
        skb_push(skb, sizeof(np_ipv6hdr));
        skb_reset_network_header(skb);
        np_ipv6hdr *ip6h = (np_ipv6hdr *)skb->data;
        ip6h->priority_version = 6 << 4;
        memset(ip6h->flow_lbl, 0, sizeof(ip6h->flow_lbl));
        ip6h->payload_len = htons((u16)udp_len);
        ip6h->nexthdr = IPPROTO_UDP;
        ip6h->hop_limit = 32;
        memcpy(ip6h->saddr, np->local_ip.bytes, 16);
        memcpy(ip6h->daddr, np->remote_ip.bytes, 16);
        eth = (struct ethhdr *)skb_push(skb, ETH_HLEN);
        skb_reset_mac_header(skb);
        skb->protocol = eth->h_proto = htons(ETH_P_IPV6);
    } else {
        udph->check = csum_tcpudp_magic(np->local_ip.ip, np->remote_ip.ip, (unsigned short)udp_len,
                                        IPPROTO_UDP, csum_partial(udph, udp_len, 0));
        if (udph->check == 0)
            udph->check = CSUM_MANGLED_0;
        skb_push(skb, sizeof(iphdr));
        skb_reset_network_header(skb);
        iphdr *iph = (iphdr *)skb->data;
        iph->version = 4;
        iph->ihl = 5;
        iph->tos = 0;
        iph->tot_len = htons((u16)ip_len);
        iph->id = htons((u16)atomic_inc_return(&ip_ident));
        iph->frag_off = 0;
        iph->ttl = 64;
        iph->protocol = IPPROTO_UDP;
        iph->check = 0;
        iph->saddr = np->local_ip.ip;
        iph->daddr = np->remote_ip.ip;
        iph->check = ip_fast_csum(iph, 5);
        eth = (struct ethhdr *)skb_push(skb, ETH_HLEN);
        skb_reset_mac_header(skb);
        skb->protocol = eth->h_proto = htons(ETH_P_IP);
    }
    memcpy(eth->h_source, np->dev->dev_addr, ETH_ALEN);
    memcpy(eth->h_dest, np->remote_mac, ETH_ALEN);
    skb->dev = np->dev;
    netpoll_send_skb(np, skb);
}
EXPORT_SYMBOL(netpoll_send_udp);

static bool pkt_is_ns(struct sk_buff *skb)
{
    if (skb->protocol != htons(ETH_P_IPV6))
        return false;
    if (!pskb_may_pull(skb, sizeof(np_ipv6hdr) + sizeof(np_icmp6hdr)))
        return false;
    const np_ipv6hdr *hdr = (const np_ipv6hdr *)skb->data;
    const np_icmp6hdr *msg = (const np_icmp6hdr *)(skb->data + sizeof(np_ipv6hdr));
    return hdr->nexthdr == IPPROTO_ICMPV6_NR && hdr->hop_limit == 255 &&
           msg->icmp6_code == 0 && msg->icmp6_type == NDISC_NEIGHBOUR_SOLICITATION;
}

static void netpoll_arp_reply(struct sk_buff *skb, struct netpoll_info *npinfo)
{
    struct net_device *dev = skb->dev;
    if (dev->flags & IFF_NOARP)
        return;
    int hlen = dev->addr_len;
    int size = dev->type == ARPHRD_IEEE1394 ? 16 + hlen : 16 + 2 * hlen;
    if (!pskb_may_pull(skb, (unsigned int)size))
        return;
    skb_reset_network_header(skb);
    skb_reset_transport_header(skb);
    const arphdr *arp = (const arphdr *)skb->data;
    if ((arp->ar_hrd != htons(ARPHRD_ETHER) && arp->ar_hrd != htons(ARPHRD_IEEE802)) ||
        arp->ar_pro != htons(ETH_P_IP) || arp->ar_op != htons(ARPOP_REQUEST))
        return;
    // The addresses are read at the device's widths: a header claiming
    // others is not ours to answer.
    if (arp->ar_hln != hlen || arp->ar_pln != 4)
        return;
    const u8 *arp_ptr = (const u8 *)(arp + 1);
    u8 sha[MAX_ADDR_LEN];
    memcpy(sha, arp_ptr, (size_t)hlen);
    __be32 sip, tip;
    memcpy(&sip, arp_ptr + hlen, 4);
    memcpy(&tip, arp_ptr + hlen + 4 + hlen, 4);
    u32 t = ntohl(tip);
    if ((t >> 24) == 127 || (t >> 28) == 0xe)
        return;

    // Built under rx_lock, sent after it: the send may poll the device,
    // whose receive path takes rx_lock.
    struct sk_buff *send = nullptr;
    struct net_device *via = nullptr;
    struct netpoll *np;
    unsigned long flags;
    raw_spin_lock_irqsave(&npinfo->rx_lock, flags);
    list_for_each_entry(np, &npinfo->rx_np, rx) {
        if (tip != np->local_ip.ip)
            continue;
        struct net_device *ndev = np->dev;
        int reserve = LL_RESERVED_SPACE(ndev);
        int asize = (int)sizeof(arphdr) + 2 * (ndev->addr_len + 4);
        send = alloc_frame(np, asize + reserve + ndev->needed_tailroom, reserve, false);
        if (!send)
            continue;
        skb_reset_network_header(send);
        u8 *p = (u8 *)skb_put(send, (unsigned int)asize);
        send->dev = dev;
        send->protocol = htons(ETH_P_ARP);
        if (dev_hard_header(send, dev, ETH_P_ARP, sha, ndev->dev_addr, send->len) < 0) {
            free_frame(send);
            send = nullptr;
            continue;
        }
        arphdr *r = (arphdr *)p;
        r->ar_hrd = htons(ndev->type);
        r->ar_pro = htons(ETH_P_IP);
        r->ar_hln = (u8)ndev->addr_len;
        r->ar_pln = 4;
        r->ar_op = htons(ARPOP_REPLY);
        u8 *q = (u8 *)(r + 1);
        memcpy(q, ndev->dev_addr, (size_t)ndev->addr_len);
        q += ndev->addr_len;
        memcpy(q, &tip, 4);
        q += 4;
        memcpy(q, sha, (size_t)ndev->addr_len);
        q += ndev->addr_len;
        memcpy(q, &sip, 4);
        // The answering endpoint may detach once the lock is dropped, and
        // the one attached last may be gone already: the answer goes out
        // through the device whose state this is, which is being polled.
        via = ndev;
        break;
    }
    raw_spin_unlock_irqrestore(&npinfo->rx_lock, flags);
    if (send) {
        local_irq_save(flags);
        netpoll_send_via(via, send, send->dev);
        local_irq_restore(flags);
    }
}

// A neighbour solicitation for an endpoint's address gets an advertisement
// from that address to the soliciting host and its hardware address,
// solicited, not from a router, without options.
static void netpoll_ns_reply(struct sk_buff *skb, struct netpoll_info *npinfo)
{
    struct net_device *dev = skb->dev;
    struct inet6_dev *idev = in6_dev_get(dev);
    if (!idev)
        return;
    const bool accept = idev->cnf.accept_ra > 0;
    in6_dev_put(idev);
    // The headers read were made linear when the frame was queued: nothing
    // is allocated here, with interrupts off.
    if (!accept || !pkt_is_ns(skb) || !skb_mac_header_was_set(skb))
        return;
    const np_ipv6hdr *hdr = (const np_ipv6hdr *)skb->data;
    const np_icmp6hdr *ns = (const np_icmp6hdr *)(skb->data + sizeof(np_ipv6hdr));
    static const u8 unspecified[16] = {};
    // A probe from an unspecified address is duplicate detection: not ours
    // to answer to its sender.
    if (!memcmp(hdr->saddr, unspecified, 16))
        return;
    const u8 *peer_mac = eth_hdr(skb)->h_source;

    struct sk_buff *send = nullptr;
    struct net_device *via = nullptr;
    struct netpoll *np;
    unsigned long flags;
    raw_spin_lock_irqsave(&npinfo->rx_lock, flags);
    list_for_each_entry(np, &npinfo->rx_np, rx) {
        if (!np->ipv6 || memcmp(np->local_ip.bytes, hdr->daddr, 16))
            continue;
        struct net_device *ndev = np->dev;
        int reserve = LL_RESERVED_SPACE(ndev);
        constexpr int len = (int)(sizeof(np_ipv6hdr) + sizeof(np_icmp6hdr));
        send = alloc_frame(np, len + reserve + ndev->needed_tailroom, reserve, false);
        if (!send)
            continue;
        skb_reset_network_header(send);
        auto *ip6 = (np_ipv6hdr *)skb_put(send, len);
        ip6->priority_version = 6 << 4;
        memset(ip6->flow_lbl, 0, sizeof(ip6->flow_lbl));
        ip6->payload_len = htons(sizeof(np_icmp6hdr));
        ip6->nexthdr = IPPROTO_ICMPV6_NR;
        ip6->hop_limit = 255;
        memcpy(ip6->saddr, hdr->daddr, 16);
        memcpy(ip6->daddr, hdr->saddr, 16);
        auto *na = (np_icmp6hdr *)(ip6 + 1);
        na->icmp6_type = NDISC_NEIGHBOUR_ADVERTISEMENT;
        na->icmp6_code = 0;
        na->icmp6_cksum = 0;
        na->flags = htonl(0x40000000);      // solicited
        memcpy(na->target, ns->target, 16);
        na->icmp6_cksum = ip6_upper_check(ip6->saddr, ip6->daddr, na, (int)sizeof(*na),
                                          IPPROTO_ICMPV6_NR);
        send->dev = dev;
        send->protocol = htons(ETH_P_IPV6);
        if (dev_hard_header(send, dev, ETH_P_IPV6, peer_mac, ndev->dev_addr, send->len) < 0) {
            free_frame(send);
            send = nullptr;
            continue;
        }
        // As for ARP: out through the device whose state this is.
        via = ndev;
        break;
    }
    raw_spin_unlock_irqrestore(&npinfo->rx_lock, flags);
    if (send) {
        local_irq_save(flags);
        netpoll_send_via(via, send, send->dev);
        local_irq_restore(flags);
    }
}

static void netpoll_neigh_reply(struct sk_buff *skb, struct netpoll_info *npinfo)
{
    if (!list_empty(&npinfo->rx_np)) {
        if (skb->protocol == htons(ETH_P_ARP))
            netpoll_arp_reply(skb, npinfo);
        else if (skb->protocol == htons(ETH_P_IPV6))
            netpoll_ns_reply(skb, npinfo);
    }
    free_frame(skb);
}

int netpoll_trap(void)
{
    return atomic_read(&trapped);
}
EXPORT_SYMBOL(netpoll_trap);

void netpoll_set_trap(int trap)
{
    if (trap)
        atomic_inc(&trapped);
    else
        atomic_dec(&trapped);
}
EXPORT_SYMBOL(netpoll_set_trap);

} // extern "C"

namespace {

// The UDP datagram of a frame whose data is at the IPv4 header: the
// endpoints it matches get their hook. Returns the number of hooks called.
int rx_udp4(struct sk_buff *skb, struct netpoll_info *npinfo)
{
    if (!pskb_may_pull(skb, sizeof(iphdr)))
        return 0;
    const iphdr *iph = (const iphdr *)skb->data;
    int ihl = iph->ihl;
    if (ihl < 5 || iph->version != 4)
        return 0;
    if (!pskb_may_pull(skb, (unsigned int)ihl * 4))
        return 0;
    iph = (const iphdr *)skb->data;
    if (ip_fast_csum(iph, (unsigned int)ihl) != 0)
        return 0;
    int len = ntohs(iph->tot_len);
    if ((int)skb->len < len || len < ihl * 4)
        return 0;
    // Before the trim: trimming a clone moves the packet to a new head, and
    // iph would point into the old one, which the other clone may free.
    if (iph->protocol != IPPROTO_UDP)
        return 0;
    if ((int)skb->len > len) {
        skb->ip_summed = CHECKSUM_NONE;
        if (pskb_trim(skb, (unsigned int)len))
            return 0;
    }
    len -= ihl * 4;
    // The whole datagram linear: the sum below reads all of it.
    if (len < (int)sizeof(udphdr) || !pskb_may_pull(skb, (unsigned int)(ihl * 4 + len)))
        return 0;
    iph = (const iphdr *)skb->data;
    const u8 *uh = (const u8 *)iph + ihl * 4;
    const udphdr *udp = (const udphdr *)uh;
    int ulen = ntohs(udp->len);
    if (ulen != len)
        return 0;
    if (udp->check && skb->ip_summed != CHECKSUM_UNNECESSARY &&
        !(skb->ip_summed == CHECKSUM_COMPLETE &&
          !csum_tcpudp_magic(iph->saddr, iph->daddr, (unsigned short)ulen, IPPROTO_UDP,
                             skb->csum)) &&
        csum_fold(csum_partial(uh, ulen,
                               csum_tcpudp_nofold(iph->saddr, iph->daddr, (unsigned short)ulen,
                                                  IPPROTO_UDP, 0))))
        return 0;
    int hits = 0;
    struct netpoll *np, *tmp;
    list_for_each_entry_safe(np, tmp, &npinfo->rx_np, rx) {
        // An IPv6 endpoint's first word is no IPv4 address (0 for ::ffff:a.b.c.d).
        if (np->ipv6)
            continue;
        if (np->local_ip.ip && np->local_ip.ip != iph->daddr)
            continue;
        if (np->remote_ip.ip && np->remote_ip.ip != iph->saddr)
            continue;
        if (np->local_port && np->local_port != ntohs(udp->dest))
            continue;
        np->rx_skb_hook(np, ntohs(udp->source), skb, ihl * 4 + 8, ulen - 8);
        hits++;
    }
    return hits;
}

// The same for a frame at its IPv6 header (no extension headers).
int rx_udp6(struct sk_buff *skb, struct netpoll_info *npinfo)
{
    if (!pskb_may_pull(skb, sizeof(np_ipv6hdr)))
        return 0;
    const np_ipv6hdr *ip6h = (const np_ipv6hdr *)skb->data;
    if ((ip6h->priority_version >> 4) != 6)
        return 0;
    int len = ntohs(ip6h->payload_len);
    if (!len || len + (int)sizeof(np_ipv6hdr) > (int)skb->len)
        return 0;
    // Before the trim, which may move the packet to a new head.
    if (ip6h->nexthdr != IPPROTO_UDP || len < (int)sizeof(udphdr))
        return 0;
    if (pskb_trim(skb, (unsigned int)len + sizeof(np_ipv6hdr)))
        return 0;
    if (!pskb_may_pull(skb, sizeof(np_ipv6hdr) + (unsigned int)len))
        return 0;
    ip6h = (const np_ipv6hdr *)skb->data;
    const udphdr *udp = (const udphdr *)(skb->data + sizeof(np_ipv6hdr));
    if (ntohs(udp->len) != len)
        return 0;
    // A zero UDP checksum is not allowed over IPv6.
    if (skb->ip_summed != CHECKSUM_UNNECESSARY &&
        (!udp->check || udp6_check(ip6h->saddr, ip6h->daddr, udp, len)))
        return 0;
    int hits = 0;
    struct netpoll *np, *tmp;
    list_for_each_entry_safe(np, tmp, &npinfo->rx_np, rx) {
        if (!np->ipv6 || memcmp(np->local_ip.bytes, ip6h->daddr, 16) ||
            memcmp(np->remote_ip.bytes, ip6h->saddr, 16))
            continue;
        if (np->local_port && np->local_port != ntohs(udp->dest))
            continue;
        np->rx_skb_hook(np, ntohs(udp->source), skb, (int)sizeof(np_ipv6hdr) + 8, len - 8);
        hits++;
    }
    return hits;
}

} // namespace

extern "C" {

// Whether the tag can come off where the frame lies. Untagging otherwise
// copies a shared frame (taking the caller's reference), gives a cloned one
// a new head or frees a short one: none of that may happen with interrupts
// off, nor to a frame that goes back to its caller untaken.
static bool vlan_untag_in_place(const struct sk_buff *skb)
{
    return !skb_shared(skb) && !skb_cloned(skb) && skb_headlen(skb) >= VLAN_HLEN &&
           skb_mac_header_was_set(skb) && skb->data - skb_mac_header(skb) >= ETH_HLEN;
}

int __netpoll_rx(struct sk_buff *skb, struct netpoll_info *npinfo)
{
    int hits = 0;

    if (list_empty(&npinfo->rx_np) || skb->dev->type != ARPHRD_ETHER)
        goto out;

    if (skb->protocol == htons(ETH_P_ARP) || pkt_is_ns(skb)) {
        if (atomic_read(&trapped)) {
            rawq_tail(&npinfo->neigh_tx, skb);
            return 1;
        }
        goto out;
    }

    if (skb->protocol == cpu_to_be16(ETH_P_8021Q)) {
        if (!vlan_untag_in_place(skb))
            goto out;
        skb = vlan_untag(skb);
        if (WARN_ON_ONCE(!skb))
            return 1;
    }

    if (skb->pkt_type == PACKET_OTHERHOST || skb_shared(skb))
        goto out;
    if (skb->protocol == htons(ETH_P_IP))
        hits = rx_udp4(skb, npinfo);
    else if (skb->protocol == htons(ETH_P_IPV6))
        hits = rx_udp6(skb, npinfo);

    if (!hits)
        goto out;
    free_frame(skb);
    return 1;

out:
    if (atomic_read(&trapped)) {
        free_frame(skb);
        return 1;
    }
    return 0;
}

// Whether netpoll looks at packets through this state: endpoints with
// receivers, or netpoll polling the device.
static bool npinfo_rx_on(const struct netpoll_info *npinfo)
{
    return npinfo && (!list_empty(&npinfo->rx_np) || npinfo->rx_flags);
}

int netpoll_rx_on(struct sk_buff *skb)
{
    return npinfo_rx_on(rcu_dereference(skb->dev->npinfo));
}

} // extern "C"

namespace netpoll_detail {
pause_point_of<struct sk_buff *> rx_found_pause;
pause_point_of<struct net_device *> carrier_wait_pause;
}

extern "C" {

// The receive path's hook, interrupts off: 1 when netpoll took the packet.
int netpoll_rx(struct sk_buff *skb)
{
    // A device netpoll does not serve: nothing to look at.
    if (!rcu_access_pointer(skb->dev->npinfo))
        return 0;
    int ret = 0;
    unsigned long flags;
    local_irq_save(flags);
    rcu_read_lock();
    // Read once: a cleanup may take it off the device meanwhile (it is
    // freed only after a grace period), and a second read would be null.
    struct netpoll_info *npinfo = rcu_dereference(skb->dev->npinfo);
    if (npinfo_rx_on(npinfo)) {
        netpoll_detail::rx_found_pause.reached(skb);
        raw_spin_lock(&npinfo->rx_lock);
        // Again under the lock. Flags alone count too: while netpoll polls
        // a NAPI context itself, what that poll receives is dropped (the
        // filter's trapped rule), not handed to the stack from netpoll's
        // context.
        if (npinfo_rx_on(npinfo) && __netpoll_rx(skb, npinfo))
            ret = 1;
        raw_spin_unlock(&npinfo->rx_lock);
    }
    rcu_read_unlock();
    local_irq_restore(flags);
    return ret;
}

int netpoll_receive_skb(struct sk_buff *skb)
{
    if (!list_empty(&skb->dev->napi_list))
        return netpoll_rx(skb);
    return 0;
}

int __netpoll_setup(struct netpoll *np, struct net_device *ndev, gfp_t gfp)
{
    struct netpoll_info *npinfo;
    const struct net_device_ops *ops;
    unsigned long flags;
    int err;

    np->dev = ndev;
    strlcpy(np->dev_name, ndev->name, IFNAMSIZ);
    INIT_LIST_HEAD(&np->rx);
    INIT_WORK(&np->cleanup_work, netpoll_async_cleanup);

    if ((ndev->priv_flags & IFF_DISABLE_NETPOLL) || !ndev->netdev_ops->ndo_poll_controller) {
        np_err(np, "%s doesn't support polling, aborting\n", np->dev_name);
        err = -ENOTSUPP;
        goto out;
    }

    if (!ndev->npinfo) {
        npinfo = (struct netpoll_info *)kmalloc(sizeof(*npinfo), gfp);
        if (!npinfo) {
            err = -ENOMEM;
            goto out;
        }
        npinfo->rx_flags = 0;
        INIT_LIST_HEAD(&npinfo->rx_np);
        raw_spin_lock_init(&npinfo->rx_lock);
        sema_init(&npinfo->dev_lock, 1);
        skb_queue_head_init_raw(&npinfo->neigh_tx);
        skb_queue_head_init_raw(&npinfo->txq);
        INIT_DELAYED_WORK(&npinfo->tx_work, queue_process);
        init_irq_work(&npinfo->tx_kick, tx_kick);
        atomic_set(&npinfo->refcnt, 1);
        ops = np->dev->netdev_ops;
        if (ops->ndo_netpoll_setup) {
            err = ops->ndo_netpoll_setup(ndev, npinfo, gfp);
            if (err)
                goto free_npinfo;
        }
    } else {
        npinfo = rcu_dereference_protected_rtnl(ndev->npinfo);
        atomic_inc(&npinfo->refcnt);
    }

    npinfo->netpoll = np;
    if (np->rx_skb_hook) {
        raw_spin_lock_irqsave(&npinfo->rx_lock, flags);
        set_bit(RX_ENABLED_BIT, &npinfo->rx_flags);
        list_add_tail(&np->rx, &npinfo->rx_np);
        raw_spin_unlock_irqrestore(&npinfo->rx_lock, flags);
    }
    rcu_assign_pointer(ndev->npinfo, npinfo);
    return 0;

free_npinfo:
    kfree(npinfo);
out:
    np->dev = nullptr;
    return err;
}
EXPORT_SYMBOL_GPL(__netpoll_setup);

int netpoll_setup(struct netpoll *np)
{
    struct net_device *ndev = nullptr;
    int err;

    rtnl_lock();
    if (np->dev_name[0]) {
        struct net *net = current->nsproxy->net_ns;
        ndev = __dev_get_by_name(net, np->dev_name);
    }
    if (!ndev) {
        np_err(np, "%s doesn't exist, aborting\n", np->dev_name);
        err = -ENODEV;
        goto unlock;
    }
    dev_hold(ndev);

    if (netdev_master_upper_dev_get(ndev)) {
        np_err(np, "%s is a slave device, aborting\n", np->dev_name);
        err = -EBUSY;
        goto put;
    }

    if (!netif_running(ndev)) {
        np_info(np, "device %s not up yet, forcing it\n", np->dev_name);
        err = dev_open(ndev);
        if (err) {
            np_err(np, "failed to open %s\n", ndev->name);
            goto put;
        }
        rtnl_unlock();
        // Seconds from a writable parameter: counted in 64 bits and kept
        // within what a jiffies comparison sees ahead, so that a long
        // timeout does not wrap into a short or an expired one.
        const u64 wait = (u64)READ_ONCE(carrier_timeout) * HZ;
        unsigned long atmost = jiffies + (unsigned long)min_t(u64, wait, MAX_JIFFY_OFFSET);
        unsigned long atleast = jiffies + HZ / 10;
        while (!netif_carrier_ok(ndev)) {
            if (time_after(jiffies, atmost)) {
                np_notice(np, "timeout waiting for carrier\n");
                break;
            }
            netpoll_detail::carrier_wait_pause.reached(ndev);
            msleep(1);
        }
        // Carrier reported at once is not believed: some drivers claim it
        // before the link is really there. A wait that ran out had none.
        if (netif_carrier_ok(ndev) && time_before(jiffies, atleast)) {
            np_notice(np, "carrier detect appears untrustworthy, waiting 4 seconds\n");
            msleep(4000);
        }
        rtnl_lock();
        // Unregistered while the lock was let go: nothing to attach to (its
        // driver may have let go of its own state already).
        if (ndev->reg_state != NETREG_REGISTERED) {
            np_err(np, "%s doesn't exist, aborting\n", np->dev_name);
            err = -ENODEV;
            goto put;
        }
    }

    if (!np->local_ip.ip && !np->ipv6) {
        struct in_device *in_dev = __in_dev_get_rtnl(ndev);
        if (!in_dev || !in_dev->ifa_list) {
            np_err(np, "no IP address for %s, aborting\n", np->dev_name);
            err = -EDESTADDRREQ;
            goto put;
        }
        np->local_ip.ip = in_dev->ifa_list->ifa_local;
        np_info(np, "local IP %pI4\n", &np->local_ip.ip);
    }
    if (np->ipv6 && !np->local_ip.ip6[0] && !np->local_ip.ip6[1] && !np->local_ip.ip6[2] &&
        !np->local_ip.ip6[3]) {
        // The first address that is not link-local: datagrams are routed
        // towards a remote host.
        err = -EDESTADDRREQ;
        struct inet6_dev *idev = __in6_dev_get(ndev);
        if (idev) {
            struct inet6_ifaddr *ifp;
            read_lock_bh(&idev->lock);
            list_for_each_entry(ifp, &idev->addr_list, if_list) {
                if (ipv6_addr_type(&ifp->addr) & ADDR6_LINKLOCAL)
                    continue;
                memcpy(np->local_ip.bytes, &ifp->addr, sizeof(np->local_ip.bytes));
                err = 0;
                break;
            }
            read_unlock_bh(&idev->lock);
        }
        if (err) {
            np_err(np, "no IPv6 address for %s, aborting\n", np->dev_name);
            goto put;
        }
        np_info(np, "local IPv6 %pI6c\n", np->local_ip.bytes);
    }

    refill_skbs();
    err = __netpoll_setup(np, ndev, GFP_KERNEL);
    if (err)
        goto put;
    rtnl_unlock();
    return 0;

put:
    dev_put(ndev);
unlock:
    rtnl_unlock();
    return err;
}
EXPORT_SYMBOL(netpoll_setup);

static int __init netpoll_init(void)
{
    skb_queue_head_init_raw(&skb_pool);
    return 0;
}
core_initcall(netpoll_init);

void __netpoll_cleanup(struct netpoll *np)
{
    struct netpoll_info *npinfo = rcu_dereference_protected_rtnl(np->dev->npinfo);
    unsigned long flags;
    if (!npinfo)
        return;

    // Only an endpoint with a hook is on the receiver list.
    if (np->rx_skb_hook) {
        raw_spin_lock_irqsave(&npinfo->rx_lock, flags);
        list_del(&np->rx);
        if (list_empty(&npinfo->rx_np))
            clear_bit(RX_ENABLED_BIT, &npinfo->rx_flags);
        raw_spin_unlock_irqrestore(&npinfo->rx_lock, flags);
    }

    // The endpoint attached last is its client's to free once detached.
    if (npinfo->netpoll == np)
        npinfo->netpoll = nullptr;

    synchronize_srcu(&netpoll_srcu);

    if (atomic_dec_and_test(&npinfo->refcnt)) {
        const struct net_device_ops *ops = np->dev->netdev_ops;
        if (ops->ndo_netpoll_cleanup)
            ops->ndo_netpoll_cleanup(np->dev);
        RCU_INIT_POINTER(np->dev->npinfo, nullptr);
        // Freed here rather than from an RCU callback: after the grace
        // period no sender can queue or kick any more, and only a waiting
        // cancellation knows that the retry work no longer runs.
        synchronize_rcu();
        irq_work_sync(&npinfo->tx_kick);
        cancel_delayed_work_sync(&npinfo->tx_work);
        rawq_purge(&npinfo->neigh_tx);
        rawq_purge(&npinfo->txq);
        kfree(npinfo);
    }
}
EXPORT_SYMBOL_GPL(__netpoll_cleanup);

static void netpoll_async_cleanup(struct work_struct *work)
{
    struct netpoll *np = container_of(work, struct netpoll, cleanup_work);
    rtnl_lock();
    __netpoll_cleanup(np);
    rtnl_unlock();
    kfree(np);
}

void __netpoll_free_async(struct netpoll *np)
{
    schedule_work(&np->cleanup_work);
}
EXPORT_SYMBOL_GPL(__netpoll_free_async);

void netpoll_cleanup(struct netpoll *np)
{
    if (!np->dev)
        return;
    rtnl_lock();
    __netpoll_cleanup(np);
    rtnl_unlock();
    dev_put(np->dev);
    np->dev = nullptr;
}
EXPORT_SYMBOL(netpoll_cleanup);

} // extern "C"

module_param(carrier_timeout, uint, 0644);
