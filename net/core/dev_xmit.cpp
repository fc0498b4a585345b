// The transmit core: every outgoing packet goes through dev_queue_xmit, into
// the queueing discipline of its transmit queue or, for a device without a
// queue, straight to the driver; dev_hard_start_xmit is the one place where
// packets reach a driver, adapted to what the device can do. The transmit
// softirq frees packets completed in interrupt context and restarts
// scheduled disciplines.
#include <tovra/dst.h>
#include <tovra/netdevice.h>
#include <tovra/sch_generic.h>
#include <tovra/skbuff.h>
#include <tovra/gro.h>
#include <tovra/netdev_rx.h>
#include <tovra/if_vlan.h>
#include <tovra/sock.h>
#include <tovra/netprio_cgroup.h>
#include <tovra/interrupt.h>
#include <tovra/bottom_half.h>
#include <tovra/rcupdate.h>
#include <tovra/highmem.h>
#include <tovra/percpu.h>
#include <tovra/sched.h>
#include <tovra/printk.h>
#include <tovra/net_utils.h>
#include <tovra/bug.h>
#include <tovra/export.h>
#include <tovra/errno.h>
#include <tovra/byteorder.h>
#include <tovra/init.h>
#include <tovra/timekeeping.h>
#include <trace/events/net.h>
#include <trace/events/skb.h>

namespace {

constexpr int RECURSION_LIMIT = 10;

// The segments of a packet the core cut up hang off its next; the driver's
// destructor waits here.
struct dev_gso_cb {
    void (*destructor)(struct sk_buff *skb);
};
#define DEV_GSO_CB(skb) ((struct dev_gso_cb *)(skb)->cb)

bool skb_needs_linearize(const struct sk_buff *skb, netdev_features_t features)
{
    return skb_is_nonlinear(skb) &&
           ((skb_has_frag_list(skb) && !(features & NETIF_F_FRAGLIST)) ||
            (skb_shinfo(skb)->nr_frags && !(features & NETIF_F_SG)));
}

// A fragment the device cannot reach by DMA.
bool illegal_highdma(const struct net_device *dev, const struct sk_buff *skb)
{
    const struct skb_shared_info *sh = skb_shinfo(skb);
    if (!(dev->features & NETIF_F_HIGHDMA)) {
        for (int i = 0; i < sh->nr_frags; i++) {
            if (PageHighMem(skb_frag_page(&sh->frags[i])))
                return true;
        }
    }
    const struct device *pdev = dev->dev.parent;
    if (!pdev)
        return false;
    for (int i = 0; i < sh->nr_frags; i++) {
        u64 addr = (u64)page_to_phys(skb_frag_page(&sh->frags[i]));
        if (!pdev->dma_mask || addr + PAGE_SIZE - 1 > *pdev->dma_mask)
            return true;
    }
    return false;
}

netdev_features_t harmonize_features(struct sk_buff *skb, const struct net_device *dev,
                                     netdev_features_t features)
{
    int depth;
    if (skb->ip_summed != CHECKSUM_NONE &&
        !can_checksum_protocol(features, skb_network_protocol(skb, &depth)))
        features &= ~NETIF_F_ALL_CSUM;
    else if (illegal_highdma(dev, skb))
        features &= ~NETIF_F_SG;
    return features;
}

bool is_vlan_proto(__be16 proto)
{
    return proto == htons(ETH_P_8021Q) || proto == htons(ETH_P_8021AD);
}

extern "C" void dev_gso_skb_destructor(struct sk_buff *skb)
{
    kfree_skb_list(skb->next);
    skb->next = nullptr;
    struct dev_gso_cb *cb = DEV_GSO_CB(skb);
    if (cb->destructor)
        cb->destructor(skb);
}

// 0 with the segments on next (or none: the headers were only checked), or
// a negative error.
int dev_gso_segment(struct sk_buff *skb, netdev_features_t features)
{
    struct sk_buff *segs = __skb_gso_segment(skb, features, true);
    if (!segs)
        return 0;
    if (IS_ERR(segs))
        return (int)PTR_ERR(segs);
    skb->next = segs;
    DEV_GSO_CB(skb)->destructor = skb->destructor;
    skb->destructor = dev_gso_skb_destructor;
    return 0;
}

// Whether the tap belongs to the socket that sent the packet.
bool skb_loop_sk(struct packet_type *ptype, struct sk_buff *skb)
{
    if (!ptype->af_packet_priv || !skb->sk)
        return false;
    if (ptype->id_match)
        return ptype->id_match(ptype, skb->sk);
    return (struct sock *)ptype->af_packet_priv == skb->sk;
}

// A packet of priority 0 from a socket takes the priority of the socket's
// index in the device's network-priority map. Called under rcu_read_lock.
extern "C" void skb_update_prio(struct sk_buff *skb)
{
    struct netprio_map *map = rcu_dereference(skb->dev->priomap);
    if (skb->priority || !skb->sk || !map)
        return;
    u32 idx = skb->sk->sk_cgrp_prioidx;
    if (idx < map->priomap_len)
        skb->priority = map->priomap[idx];
}

void net_timestamp_set(struct sk_buff *skb)
{
    skb->tstamp.tv64 = 0;
    if (static_key_false(&netstamp_needed))
        skb->tstamp = ktime_get_real();
}

// The queueing length: an offloaded packet counts the headers of every
// segment it will become.
void qdisc_pkt_len_init(struct sk_buff *skb)
{
    const struct skb_shared_info *shinfo = skb_shinfo(skb);
    qdisc_skb_cb(skb)->pkt_len = skb->len;
    if (!shinfo->gso_size)
        return;
    int hdr_len = skb_transport_header(skb) - skb_mac_header(skb);
    if (likely(shinfo->gso_type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6))) {
        // The data offset of the TCP header, when the packet holds it.
        u8 doff = 0;
        if (skb_copy_bits(skb, skb_transport_offset(skb) + 12, &doff, 1))
            doff = 0;
        hdr_len += (doff >> 4) * 4;
    } else {
        hdr_len += 8;   // the UDP header
    }
    unsigned int gso_segs = shinfo->gso_segs;
    // A length from an untrusted source is recomputed, never trusted.
    if (shinfo->gso_type & SKB_GSO_DODGY)
        gso_segs = hdr_len >= 0 && skb->len > (unsigned int)hdr_len
                       ? DIV_ROUND_UP(skb->len - (unsigned int)hdr_len, shinfo->gso_size)
                       : 1;
    if (gso_segs > 1 && hdr_len > 0)
        qdisc_skb_cb(skb)->pkt_len += (gso_segs - 1) * (unsigned int)hdr_len;
}

extern "C" int __dev_xmit_skb(struct sk_buff *skb, struct Qdisc *q, struct net_device *dev,
                   struct netdev_queue *txq)
{
    spinlock_t *root_lock = qdisc_lock(q);
    int rc;

    qdisc_pkt_len_init(skb);
    qdisc_calculate_pkt_len(skb, q);
    // A running qdisc: waiters queue on the busy lock first, so that its
    // runner gets the root lock more often.
    bool contended = qdisc_is_running(q);
    if (unlikely(contended))
        spin_lock(&q->busylock);

    spin_lock(root_lock);
    if (unlikely(test_bit(__QDISC_STATE_DEACTIVATED, &q->state))) {
        kfree_skb(skb);
        rc = NET_XMIT_DROP;
    } else if ((q->flags & QDISC_F_CAN_BYPASS) && !qdisc_qlen(q) && qdisc_run_begin(q)) {
        // An empty work-conserving qdisc: send at once. A device that
        // keeps the destination past the send holds a real reference.
        if (!(dev->priv_flags & IFF_XMIT_DST_RELEASE))
            skb_dst_force(skb);
        qdisc_bstats_update(q, skb);
        if (sch_direct_xmit(skb, q, dev, txq, root_lock)) {
            if (unlikely(contended)) {
                spin_unlock(&q->busylock);
                contended = false;
            }
            __qdisc_run(q);
        } else {
            qdisc_run_end(q);
        }
        rc = NET_XMIT_SUCCESS;
    } else {
        // Queued: it outlives the sender's RCU section.
        skb_dst_force(skb);
        rc = q->enqueue(skb, q) & NET_XMIT_MASK;
        if (qdisc_run_begin(q)) {
            if (unlikely(contended)) {
                spin_unlock(&q->busylock);
                contended = false;
            }
            __qdisc_run(q);
        }
    }
    spin_unlock(root_lock);
    if (unlikely(contended))
        spin_unlock(&q->busylock);
    return rc;
}

extern "C" int __dev_queue_xmit(struct sk_buff *skb, void *accel_priv)
{
    struct net_device *dev = skb->dev;
    int rc;

    skb_reset_mac_header(skb);
    local_bh_disable();
    rcu_read_lock();

    skb_update_prio(skb);
    trace_net_dev_queue(skb);
    struct netdev_queue *txq = netdev_pick_tx(dev, skb, accel_priv);
    struct Qdisc *q = rcu_dereference_bh(txq->qdisc);
    skb->tc_verd = SET_TC_AT(skb->tc_verd, TC_AT_EGRESS);
    if (q->enqueue) {
        rc = __dev_xmit_skb(skb, q, dev, txq);
        goto out;
    }

    // No queue (loopback, tunnels): call the driver now.
    if (dev->flags & IFF_UP) {
        // The depth is the task's (current->xmit_recursion), not the CPU's:
        // tasks of one CPU preempted inside transmits would add up to a
        // dead loop that is not there.
        if (txq_locked_by_current(txq) || current->xmit_recursion > RECURSION_LIMIT) {
            net_crit_ratelimited("Dead loop on virtual device %s, fix it urgently!\n",
                                 dev->name);
        } else {
            HARD_TX_LOCK(dev, txq, smp_processor_id());
            if (!netif_xmit_stopped(txq)) {
                current->xmit_recursion++;
                rc = dev_hard_start_xmit(skb, dev, txq);
                current->xmit_recursion--;
                if (dev_xmit_complete(rc)) {
                    HARD_TX_UNLOCK(dev, txq);
                    goto out;
                }
            }
            HARD_TX_UNLOCK(dev, txq);
            net_crit_ratelimited("Virtual device %s asks to queue packet!\n", dev->name);
        }
    }
    rcu_read_unlock();
    local_bh_enable();
    kfree_skb(skb);
    return -ENETDOWN;

out:
    rcu_read_unlock();
    local_bh_enable();
    return rc;
}

} // namespace

// Inserts the packet's VLAN tag into its frame; null when the head could
// not be made writable (the packet is freed then). Never sleeps.
struct sk_buff *put_vlan_tag(struct sk_buff *skb)
{
    if (skb_cow_head(skb, VLAN_HLEN) < 0) {
        kfree_skb(skb);
        return nullptr;
    }
    u8 *p = skb_push(skb, VLAN_HLEN);
    memmove(p, p + VLAN_HLEN, 2 * ETH_ALEN);
    skb->mac_header -= VLAN_HLEN;
    __be16 tci = htons(skb->vlan_tci & ~VLAN_TAG_PRESENT);
    memcpy(p + 2 * ETH_ALEN, &skb->vlan_proto, 2);
    memcpy(p + 2 * ETH_ALEN + 2, &tci, 2);
    skb->protocol = skb->vlan_proto;
    skb->vlan_tci = 0;
    return skb;
}

extern "C" {

// ---- segmentation and checksums -----------------------------------------------

__be16 skb_network_protocol(struct sk_buff *skb, int *depth)
{
    __be16 type = skb->protocol;
    if (type == htons(ETH_P_TEB)) {
        if (unlikely(!pskb_may_pull(skb, ETH_HLEN)))
            return 0;
        memcpy(&type, skb_mac_header(skb) + 2 * ETH_ALEN, sizeof(type));
    }
    int vlan_depth = skb->mac_len;
    while (is_vlan_proto(type)) {
        if (unlikely(!pskb_may_pull(skb, (unsigned int)vlan_depth + VLAN_HLEN)))
            return 0;
        memcpy(&type, skb->data + vlan_depth + 2, sizeof(type));
        vlan_depth += VLAN_HLEN;
    }
    *depth = vlan_depth;
    return type;
}
EXPORT_SYMBOL(skb_network_protocol);

void skb_warn_bad_offload(const struct sk_buff *skb)
{
    static const netdev_features_t null_features = 0;
    struct net_device *dev = skb->dev;
    const char *driver = "";
    if (!net_ratelimit())
        return;
    if (dev && dev->dev.parent)
        driver = dev_driver_string(dev->dev.parent);
    WARN(1, "%s: caps=(%pNF, %pNF) len=%d data_len=%d gso_size=%d gso_type=%d ip_summed=%d\n",
         driver, dev ? &dev->features : &null_features,
         skb->sk ? &skb->sk->sk_route_caps : &null_features, skb->len, skb->data_len,
         skb_shinfo(skb)->gso_size, skb_shinfo(skb)->gso_type, skb->ip_summed);
}
EXPORT_SYMBOL(skb_warn_bad_offload);

struct sk_buff *skb_mac_gso_segment(struct sk_buff *skb, netdev_features_t features)
{
    struct sk_buff *segs = (struct sk_buff *)ERR_PTR(-EPROTONOSUPPORT);
    int vlan_depth = skb->mac_len;
    __be16 type = skb_network_protocol(skb, &vlan_depth);
    if (unlikely(!type))
        return (struct sk_buff *)ERR_PTR(-EINVAL);

    __skb_pull(skb, (unsigned int)vlan_depth);
    rcu_read_lock();
    struct packet_offload *ptype;
    list_for_each_entry_rcu(ptype, &offload_base, list) {
        if (ptype->type != type || !ptype->callbacks.gso_segment)
            continue;
        if (unlikely(skb->ip_summed != CHECKSUM_PARTIAL)) {
            int err = ptype->callbacks.gso_send_check(skb);
            segs = (struct sk_buff *)ERR_PTR(err);
            if (err || skb_gso_ok(skb, features))
                break;
            __skb_push(skb, (unsigned int)(skb->data - skb_network_header(skb)));
        }
        segs = ptype->callbacks.gso_segment(skb, features);
        break;
    }
    rcu_read_unlock();
    __skb_push(skb, (unsigned int)(skb->data - skb_mac_header(skb)));
    return segs;
}
EXPORT_SYMBOL(skb_mac_gso_segment);

struct sk_buff *__skb_gso_segment(struct sk_buff *skb, netdev_features_t features, bool tx_path)
{
    bool needs_check = tx_path ? skb->ip_summed != CHECKSUM_PARTIAL
                               : skb->ip_summed == CHECKSUM_NONE;
    if (unlikely(needs_check)) {
        skb_warn_bad_offload(skb);
        if (skb_header_cloned(skb)) {
            int err = pskb_expand_head(skb, 0, 0, GFP_ATOMIC);
            if (err)
                return (struct sk_buff *)ERR_PTR(err);
        }
    }
    SKB_GSO_CB(skb)->mac_offset = (int)skb_headroom(skb);
    SKB_GSO_CB(skb)->encap_level = 0;
    skb_reset_mac_header(skb);
    skb_reset_mac_len(skb);
    return skb_mac_gso_segment(skb, features);
}
EXPORT_SYMBOL(__skb_gso_segment);

int skb_checksum_help(struct sk_buff *skb)
{
    if (skb->ip_summed == CHECKSUM_COMPLETE)
        goto out_set_summed;
    if (unlikely(skb_shinfo(skb)->gso_size)) {
        skb_warn_bad_offload(skb);
        return -EINVAL;
    }
    // Fragments others may still change cannot be summed in place.
    if (skb_has_shared_frag(skb)) {
        if (__skb_linearize(skb))
            return -ENOMEM;
    }
    {
        int offset = skb_checksum_start_offset(skb);
        BUG_ON(offset < 0 || offset >= (int)skb_headlen(skb));
        __wsum csum = skb_checksum(skb, offset, (int)skb->len - offset, 0);
        offset += skb->csum_offset;
        BUG_ON(offset + (int)sizeof(__sum16) > (int)skb_headlen(skb));
        if (skb_cloned(skb) && !skb_clone_writable(skb, (unsigned int)offset + sizeof(__sum16))) {
            int ret = pskb_expand_head(skb, 0, 0, GFP_ATOMIC);
            if (ret)
                return ret;
        }
        __sum16 folded = csum_fold(csum);
        memcpy(skb->data + offset, &folded, sizeof(folded));
    }
out_set_summed:
    skb->ip_summed = CHECKSUM_NONE;
    return 0;
}
EXPORT_SYMBOL(skb_checksum_help);

netdev_features_t netif_skb_dev_features(struct sk_buff *skb, const struct net_device *dev)
{
    __be16 protocol = skb->protocol;
    netdev_features_t features = dev->features;

    if (skb_shinfo(skb)->gso_segs > dev->gso_max_segs)
        features &= ~NETIF_F_GSO_MASK;
    if (is_vlan_proto(protocol)) {
        // The type behind the tag, when the frame is long enough to hold it.
        if (skb_copy_bits(skb, 2 * ETH_ALEN + VLAN_HLEN, &protocol, sizeof(protocol)))
            protocol = 0;
    } else if (!vlan_tx_tag_present(skb)) {
        return harmonize_features(skb, dev, features);
    }
    features &= dev->vlan_features | NETIF_F_HW_VLAN_CTAG_TX | NETIF_F_HW_VLAN_STAG_TX;
    if (is_vlan_proto(protocol))
        features &= NETIF_F_SG | NETIF_F_HIGHDMA | NETIF_F_FRAGLIST | NETIF_F_HW_CSUM |
                    NETIF_F_HW_VLAN_CTAG_TX | NETIF_F_HW_VLAN_STAG_TX;
    return harmonize_features(skb, dev, features);
}
EXPORT_SYMBOL(netif_skb_dev_features);

// ---- taps and the driver call ----------------------------------------------------

void dev_queue_xmit_nit(struct sk_buff *skb, struct net_device *dev)
{
    struct packet_type *ptype;
    struct packet_type *pt_prev = nullptr;
    struct sk_buff *skb2 = nullptr;

    rcu_read_lock();
    list_for_each_entry_rcu(ptype, &ptype_all, list) {
        if ((ptype->dev && ptype->dev != dev) || skb_loop_sk(ptype, skb))
            continue;
        if (pt_prev) {
            atomic_inc(&skb2->users);
            pt_prev->func(skb2, skb->dev, pt_prev, skb->dev);
            pt_prev = ptype;
            continue;
        }
        skb2 = skb_clone(skb, GFP_ATOMIC);
        if (!skb2)
            break;
        net_timestamp_set(skb2);
        // Network-layer taps expect the network header set; a protocol that
        // left it outside the data is reported and corrected.
        skb_reset_mac_header(skb2);
        if (skb_network_header(skb2) < skb2->data ||
            skb_network_header(skb2) > skb_tail_pointer(skb2)) {
            net_crit_ratelimited("protocol %04x is buggy, dev %s\n", ntohs(skb2->protocol),
                                 dev->name);
            skb_reset_network_header(skb2);
        }
        skb2->transport_header = skb2->network_header;
        skb2->pkt_type = PACKET_OUTGOING;
        pt_prev = ptype;
    }
    if (pt_prev)
        pt_prev->func(skb2, skb->dev, pt_prev, skb->dev);
    rcu_read_unlock();
}

int dev_hard_start_xmit(struct sk_buff *skb, struct net_device *dev, struct netdev_queue *txq)
{
    const struct net_device_ops *ops = dev->netdev_ops;
    int rc = NETDEV_TX_OK;

    if (likely(!skb->next)) {
        if (dev->priv_flags & IFF_XMIT_DST_RELEASE)
            skb_dst_drop(skb);
        netdev_features_t features = netif_skb_dev_features(skb, dev);
        if (vlan_tx_tag_present(skb) && !vlan_hw_offload_capable(features, skb->vlan_proto)) {
            if (!put_vlan_tag(skb))
                return rc;
        }
        if (skb->encapsulation)
            features &= dev->hw_enc_features;

        if (netif_needs_gso(skb, features)) {
            if (unlikely(dev_gso_segment(skb, features)))
                goto out_kfree_skb;
            if (skb->next)
                goto gso;
        } else {
            if (skb_needs_linearize(skb, features) && __skb_linearize(skb))
                goto out_kfree_skb;
            if (skb->ip_summed == CHECKSUM_PARTIAL) {
                if (skb->encapsulation)
                    skb_set_inner_transport_header(skb, skb_checksum_start_offset(skb));
                else
                    skb_set_transport_header(skb, skb_checksum_start_offset(skb));
                if (!(features & NETIF_F_ALL_CSUM) && skb_checksum_help(skb))
                    goto out_kfree_skb;
            }
        }
        if (!list_empty(&ptype_all))
            dev_queue_xmit_nit(skb, dev);
        unsigned int skb_len = skb->len;
        trace_net_dev_start_xmit(skb, dev);
        rc = ops->ndo_start_xmit(skb, dev);
        trace_net_dev_xmit(skb, rc, dev, skb_len);
        if (rc == NETDEV_TX_OK)
            txq_trans_update(txq);
        return rc;
    }

gso:
    do {
        struct sk_buff *nskb = skb->next;
        skb->next = nskb->next;
        nskb->next = nullptr;
        if (!list_empty(&ptype_all))
            dev_queue_xmit_nit(nskb, dev);
        unsigned int skb_len = nskb->len;
        trace_net_dev_start_xmit(nskb, dev);
        rc = ops->ndo_start_xmit(nskb, dev);
        trace_net_dev_xmit(nskb, rc, dev, skb_len);
        if (unlikely(rc != NETDEV_TX_OK)) {
            // A queueing code ends the list; a driver code keeps the rest.
            if (rc & ~NETDEV_TX_MASK)
                goto out_kfree_gso_skb;
            nskb->next = skb->next;
            skb->next = nskb;
            return rc;
        }
        txq_trans_update(txq);
        if (unlikely(netif_xmit_stopped(txq) && skb->next))
            return NETDEV_TX_BUSY;
    } while (skb->next);

out_kfree_gso_skb:
    if (likely(!skb->next)) {
        skb->destructor = DEV_GSO_CB(skb)->destructor;
        consume_skb(skb);
        return rc;
    }
out_kfree_skb:
    kfree_skb(skb);
    return rc;
}

int dev_queue_xmit(struct sk_buff *skb)
{
    return __dev_queue_xmit(skb, nullptr);
}
EXPORT_SYMBOL(dev_queue_xmit);

int dev_queue_xmit_accel(struct sk_buff *skb, void *accel_priv)
{
    return __dev_queue_xmit(skb, accel_priv);
}
EXPORT_SYMBOL(dev_queue_xmit_accel);

// ---- the transmit softirq ----------------------------------------------------------

void __netif_schedule(struct Qdisc *q)
{
    if (test_and_set_bit(__QDISC_STATE_SCHED, &q->state))
        return;
    unsigned long flags;
    local_irq_save(flags);
    struct softnet_data *sd = this_cpu_ptr(&softnet_data);
    q->next_sched = nullptr;
    *sd->output_queue_tailp = q;
    sd->output_queue_tailp = &q->next_sched;
    raise_softirq_irqoff(NET_TX_SOFTIRQ);
    local_irq_restore(flags);
}
EXPORT_SYMBOL(__netif_schedule);

void netif_schedule_queue(struct netdev_queue *txq)
{
    rcu_read_lock();
    if (!(txq->state & QUEUE_STATE_ANY_XOFF))
        __netif_schedule(rcu_dereference(txq->qdisc));
    rcu_read_unlock();
}
EXPORT_SYMBOL(netif_schedule_queue);

void netif_tx_wake_queue(struct netdev_queue *dev_queue)
{
    if (test_and_clear_bit(__QUEUE_STATE_DRV_XOFF, &dev_queue->state)) {
        rcu_read_lock();
        __netif_schedule(rcu_dereference(dev_queue->qdisc));
        rcu_read_unlock();
    }
}
EXPORT_SYMBOL(netif_tx_wake_queue);

void __dev_kfree_skb_irq(struct sk_buff *skb, enum skb_free_reason reason)
{
    if (likely(atomic_read(&skb->users) == 1)) {
        smp_rmb();
        atomic_set(&skb->users, 0);
    } else if (likely(!atomic_dec_and_test(&skb->users))) {
        return;
    }
    get_kfree_skb_cb(skb)->reason = reason;
    unsigned long flags;
    local_irq_save(flags);
    struct softnet_data *sd = this_cpu_ptr(&softnet_data);
    skb->next = sd->completion_queue;
    sd->completion_queue = skb;
    raise_softirq_irqoff(NET_TX_SOFTIRQ);
    local_irq_restore(flags);
}
EXPORT_SYMBOL(__dev_kfree_skb_irq);

void __dev_kfree_skb_any(struct sk_buff *skb, enum skb_free_reason reason)
{
    if (in_irq() || irqs_disabled())
        __dev_kfree_skb_irq(skb, reason);
    else
        dev_kfree_skb(skb);
}
EXPORT_SYMBOL(__dev_kfree_skb_any);

void net_tx_action(struct softirq_action *)
{
    struct softnet_data *sd = this_cpu_ptr(&softnet_data);

    if (sd->completion_queue) {
        local_irq_disable();
        struct sk_buff *clist = sd->completion_queue;
        sd->completion_queue = nullptr;
        local_irq_enable();
        while (clist) {
            struct sk_buff *skb = clist;
            clist = clist->next;
            WARN_ON(atomic_read(&skb->users));
            if (get_kfree_skb_cb(skb)->reason == SKB_REASON_CONSUMED)
                trace_consume_skb(skb);
            else
                trace_kfree_skb(skb, (void *)net_tx_action);
            __kfree_skb(skb);
        }
    }

    if (sd->output_queue) {
        local_irq_disable();
        struct Qdisc *head = sd->output_queue;
        sd->output_queue = nullptr;
        sd->output_queue_tailp = &sd->output_queue;
        local_irq_enable();
        while (head) {
            struct Qdisc *q = head;
            head = head->next_sched;
            // The root lock sleeps in this build: wait for it rather than
            // scheduling the qdisc again.
            spinlock_t *root_lock = qdisc_lock(q);
            spin_lock(root_lock);
            smp_mb__before_atomic();
            clear_bit(__QDISC_STATE_SCHED, &q->state);
            qdisc_run(q);
            spin_unlock(root_lock);
        }
    }
}

} // extern "C"

// The transmit half of the device core's start-up.
static int __init net_dev_tx_init(void)
{
    open_softirq(NET_TX_SOFTIRQ, net_tx_action);
    return 0;
}
core_initcall(net_dev_tx_init);
