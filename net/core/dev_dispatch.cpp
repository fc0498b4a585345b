// Receive dispatch: a packet on its CPU goes to the taps, the ingress
// discipline, its VLAN device, the device's receive handler and finally the
// protocol handlers of its link-layer protocol. Handlers and taps are read
// under RCU and removed only after a grace period.
#include <tovra/netdevice.h>
#include <tovra/byteorder.h>
#include <tovra/netdev_rx.h>
#include <tovra/if_vlan.h>
#include <tovra/etherdevice.h>
#include <tovra/rtnetlink.h>
#include <tovra/dst.h>
#include <tovra/sch_generic.h>
#include <tovra/rcupdate.h>
#include <tovra/ratelimit.h>
#include <tovra/net_utils.h>
#include <tovra/bottom_half.h>
#include <tovra/export.h>
#include <tovra/bug.h>
#include "dev_rx_internal.h"
#include <trace/events/net.h>

extern "C" {
// Netpoll (its own area) offers to take packets of devices it serves.
int netpoll_receive_skb(struct sk_buff *skb) __attribute__((weak));
}

extern "C" {

DEFINE_SPINLOCK(ptype_lock);
struct list_head ptype_base[PTYPE_HASH_SIZE];
LIST_HEAD(ptype_all);

} // extern "C"

namespace {

struct list_head *ptype_head(const struct packet_type *pt)
{
    if (pt->type == cpu_to_be16(ETH_P_ALL))
        return &ptype_all;
    return &ptype_base[be16_to_cpu(pt->type) & PTYPE_HASH_MASK];
}

// User pages attached to the packet must not be kept: copy them first.
bool orphan_frags(struct sk_buff *skb)
{
    if (likely(!skb_zcopy(skb)))
        return true;
    return skb_copy_ubufs(skb, GFP_ATOMIC) == 0;
}

} // namespace

extern "C" {

void dev_add_pack(struct packet_type *pt)
{
    struct list_head *head = ptype_head(pt);
    spin_guard g(&ptype_lock);
    list_add_rcu(&pt->list, head);
}
EXPORT_SYMBOL(dev_add_pack);

void __dev_remove_pack(struct packet_type *pt)
{
    struct list_head *head = ptype_head(pt);
    struct packet_type *pt1;
    spin_guard g(&ptype_lock);
    list_for_each_entry(pt1, head, list) {
        if (pt == pt1) {
            list_del_rcu(&pt->list);
            return;
        }
    }
    pr_warn("dev_remove_pack: %p not found\n", pt);
}
EXPORT_SYMBOL(__dev_remove_pack);

void dev_remove_pack(struct packet_type *pt)
{
    __dev_remove_pack(pt);
    synchronize_net();
}
EXPORT_SYMBOL(dev_remove_pack);

int netdev_rx_handler_register(struct net_device *dev, rx_handler_func_t *rx_handler,
                               void *rx_handler_data)
{
    ASSERT_RTNL();
    if (dev->rx_handler)
        return -EBUSY;
    // The data first: a reader that sees the handler sees its data.
    rcu_assign_pointer(dev->rx_handler_data, rx_handler_data);
    rcu_assign_pointer(dev->rx_handler, rx_handler);
    return 0;
}
EXPORT_SYMBOL(netdev_rx_handler_register);

void netdev_rx_handler_unregister(struct net_device *dev)
{
    ASSERT_RTNL();
    RCU_INIT_POINTER(dev->rx_handler, nullptr);
    // A reader that saw the handler finishes before the data goes.
    synchronize_net();
    RCU_INIT_POINTER(dev->rx_handler_data, nullptr);
}
EXPORT_SYMBOL(netdev_rx_handler_unregister);

static int deliver_skb(struct sk_buff *skb, struct packet_type *pt_prev,
                       struct net_device *orig_dev)
{
    if (unlikely(!orphan_frags(skb)))
        return -ENOMEM;
    atomic_inc(&skb->users);
    return pt_prev->func(skb, skb->dev, pt_prev, orig_dev);
}

// The ingress discipline's verdict on the packet; a redirect loop is shot.
static int ing_filter(struct sk_buff *skb, struct netdev_queue *rxq)
{
    unsigned int ttl = G_TC_REDIR(skb->tc_verd);
    if (unlikely(ttl > MAX_RED_LOOP)) {
        if (net_ratelimit())
            pr_warn("Redir loop detected Dropping packet (%d->%d)\n", skb->skb_iif,
                    skb->dev->ifindex);
        return TC_VERDICT_SHOT;
    }
    skb->tc_verd = (u16)SET_TC_REDIR(skb->tc_verd, ttl + 1);
    skb->tc_verd = (u16)SET_TC_AT(skb->tc_verd, TC_AT_INGRESS);

    int result = TC_VERDICT_OK;
    struct Qdisc *q = rcu_dereference(rxq->qdisc);
    if (q != &noop_qdisc) {
        spin_guard g(qdisc_lock(q));
        if (likely(!test_bit(__QDISC_STATE_DEACTIVATED, &q->state)))
            result = qdisc_enqueue_root(skb, q);
    }
    return result;
}

static struct sk_buff *handle_ing(struct sk_buff *skb, struct packet_type **pt_prev, int *ret,
                                  struct net_device *orig_dev)
{
    struct netdev_queue *rxq = rcu_dereference(skb->dev->ingress_queue);
    if (!rxq || rcu_dereference(rxq->qdisc) == &noop_qdisc)
        goto out;
    if (*pt_prev) {
        *ret = deliver_skb(skb, *pt_prev, orig_dev);
        *pt_prev = nullptr;
    }
    switch (ing_filter(skb, rxq)) {
    case TC_VERDICT_SHOT:
    case TC_VERDICT_STOLEN:
        kfree_skb(skb);
        return nullptr;
    }
out:
    skb->tc_verd = 0;
    return skb;
}

static bool skb_pfmemalloc_protocol(struct sk_buff *skb)
{
    switch (be16_to_cpu(skb->protocol)) {
    case ETH_P_ARP:
    case ETH_P_IP:
    case ETH_P_IPV6:
    case ETH_P_8021Q:
    case ETH_P_8021AD:
        return true;
    default:
        return false;
    }
}

int __netif_receive_skb_core(struct sk_buff *skb, bool pfmemalloc)
{
    struct packet_type *ptype, *pt_prev = nullptr;
    rx_handler_func_t *rx_handler;
    struct net_device *orig_dev;
    bool deliver_exact = false;
    int ret = NET_RX_DROP;
    __be16 type;

    rx_core::net_timestamp_check(!netdev_tstamp_prequeue, skb);
    trace_netif_receive_skb(skb);

    if (netpoll_receive_skb && !list_empty(&skb->dev->napi_list) && skb->dev->npinfo) {
        unsigned long flags;
        local_irq_save(flags);
        int taken = netpoll_receive_skb(skb);
        local_irq_restore(flags);
        if (taken)
            return NET_RX_DROP;
    }

    orig_dev = skb->dev;
    skb_reset_network_header(skb);
    if (!skb_transport_header_was_set(skb))
        skb_reset_transport_header(skb);
    skb_reset_mac_len(skb);

    rcu_read_lock();

another_round:
    skb->skb_iif = skb->dev->ifindex;
    this_cpu_inc(softnet_data.processed);

    if (skb->protocol == cpu_to_be16(ETH_P_8021Q) || skb->protocol == cpu_to_be16(ETH_P_8021AD)) {
        skb = vlan_untag(skb);
        if (unlikely(!skb))
            goto unlock;
    }

    if (skb->tc_verd & TC_NCLS) {
        skb->tc_verd &= (u16)~TC_NCLS;
        goto ncls;
    }

    if (!pfmemalloc) {
        list_for_each_entry_rcu(ptype, &ptype_all, list) {
            if (!ptype->dev || ptype->dev == skb->dev) {
                if (pt_prev)
                    ret = deliver_skb(skb, pt_prev, orig_dev);
                pt_prev = ptype;
            }
        }
    }

    skb = handle_ing(skb, &pt_prev, &ret, orig_dev);
    if (!skb)
        goto unlock;

ncls:
    if (pfmemalloc && !skb_pfmemalloc_protocol(skb))
        goto drop;

    if (vlan_tx_tag_present(skb)) {
        if (pt_prev) {
            ret = deliver_skb(skb, pt_prev, orig_dev);
            pt_prev = nullptr;
        }
        if (vlan_do_receive(&skb))
            goto another_round;
        else if (unlikely(!skb))
            goto unlock;
    }

    rx_handler = rcu_dereference(skb->dev->rx_handler);
    if (rx_handler) {
        if (pt_prev) {
            ret = deliver_skb(skb, pt_prev, orig_dev);
            pt_prev = nullptr;
        }
        switch (rx_handler(&skb)) {
        case RX_HANDLER_CONSUMED:
            ret = NET_RX_SUCCESS;
            goto unlock;
        case RX_HANDLER_ANOTHER:
            goto another_round;
        case RX_HANDLER_EXACT:
            deliver_exact = true;
            break;
        case RX_HANDLER_PASS:
            break;
        default:
            BUG();
        }
    }

    if (unlikely(vlan_tx_tag_present(skb))) {
        // A tag nobody took: not addressed to this host unless priority-only.
        if (vlan_tx_tag_get(skb) & VLAN_VID_MASK)
            skb->pkt_type = PACKET_OTHERHOST;
        skb->vlan_tci = 0;
    }

    type = skb->protocol;
    list_for_each_entry_rcu(ptype, &ptype_base[be16_to_cpu(type) & PTYPE_HASH_MASK], list) {
        if (ptype->type == type &&
            ((!ptype->dev && !deliver_exact) || ptype->dev == skb->dev ||
             ptype->dev == orig_dev)) {
            if (pt_prev)
                ret = deliver_skb(skb, pt_prev, orig_dev);
            pt_prev = ptype;
        }
    }

    if (pt_prev) {
        if (unlikely(!orphan_frags(skb)))
            goto drop;
        ret = pt_prev->func(skb, skb->dev, pt_prev, orig_dev);
    } else {
drop:
        atomic_long_inc(&skb->dev->rx_dropped);
        kfree_skb(skb);
        ret = NET_RX_DROP;
    }

unlock:
    rcu_read_unlock();
    return ret;
}

int dev_forward_skb(struct net_device *dev, struct sk_buff *skb)
{
    if (skb_zcopy(skb) && unlikely(skb_copy_ubufs(skb, GFP_ATOMIC)))
        goto drop;

    if (unlikely(!(dev->flags & IFF_UP) ||
                 (skb->len > dev->mtu + dev->hard_header_len + VLAN_HLEN && !skb_is_gso(skb))))
        goto drop;

    skb_scrub_packet(skb, true);
    skb->protocol = eth_type_trans(skb, dev);
    return netif_rx_internal(skb);

drop:
    atomic_long_inc(&dev->rx_dropped);
    kfree_skb(skb);
    return NET_RX_DROP;
}
EXPORT_SYMBOL_GPL(dev_forward_skb);

int dev_loopback_xmit(struct sk_buff *skb)
{
    skb_reset_mac_header(skb);
    __skb_pull(skb, (unsigned int)skb_network_offset(skb));
    skb->pkt_type = PACKET_LOOPBACK;
    skb->ip_summed = CHECKSUM_UNNECESSARY;
    WARN_ON(!skb_dst(skb));
    skb_dst_force(skb);
    netif_rx_ni(skb);
    return 0;
}
EXPORT_SYMBOL(dev_loopback_xmit);

void netdev_rx_csum_fault(struct net_device *dev)
{
    if (net_ratelimit()) {
        pr_err("%s: hw csum failure\n", dev ? dev->name : "<unknown>");
        dump_stack();
    }
}
EXPORT_SYMBOL(netdev_rx_csum_fault);

} // extern "C"
