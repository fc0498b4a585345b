// The VLAN core in the kernel image: identifiers and VLAN devices on a real
// device, delivery of a tagged packet to its VLAN device and in-band tag
// stripping. The VLAN devices themselves come from a module.
#include <tovra/if_vlan.h>
#include <tovra/netdev_adjacent.h>
#include <tovra/etherdevice.h>
#include <tovra/rtnetlink.h>
#include <tovra/slab.h>
#include <tovra/export.h>
#include <tovra/printk.h>

namespace {

struct net_device *vlan_find_dev(struct net_device *real_dev, __be16 vlan_proto, u16 vlan_id)
{
    if (vlan_proto != cpu_to_be16(ETH_P_8021Q) && vlan_proto != cpu_to_be16(ETH_P_8021AD))
        return nullptr;
    struct vlan_info *vlan_info = rcu_dereference(real_dev->vlan_info);
    if (!vlan_info)
        return nullptr;
    return vlan_group_get_device(&vlan_info->grp, vlan_proto, vlan_id & VLAN_VID_MASK);
}

// Inserts the tag after the MAC addresses of a packet whose data is at the
// MAC header. Null (packet freed) when the head cannot be made private.
struct sk_buff *vlan_insert_tag(struct sk_buff *skb, __be16 vlan_proto, u16 vlan_tci)
{
    if (skb_cow_head(skb, VLAN_HLEN) < 0) {
        kfree_skb(skb);
        return nullptr;
    }
    auto *veth = (struct vlan_ethhdr *)skb_push(skb, VLAN_HLEN);
    memmove(skb->data, skb->data + VLAN_HLEN, 2 * ETH_ALEN);
    skb->mac_header -= VLAN_HLEN;
    veth->h_vlan_proto = vlan_proto;
    veth->h_vlan_TCI = cpu_to_be16(vlan_tci);
    return skb;
}

void vlan_set_encap_proto(struct sk_buff *skb, __be16 encap)
{
    if (be16_to_cpu(encap) >= ETH_P_802_3_MIN) {
        skb->protocol = encap;
        return;
    }
    // A length field: raw 802.3 (IPX) starts with 0xFFFF, else 802.2 LLC.
    // A packet too short to tell is 802.2.
    u16 first;
    if (skb_copy_bits(skb, 0, &first, 2) == 0 && first == 0xFFFF)
        skb->protocol = cpu_to_be16(ETH_P_802_3);
    else
        skb->protocol = cpu_to_be16(ETH_P_802_2);
}

bool vlan_hw_filter_capable(const struct net_device *dev, __be16 proto)
{
    if (proto == cpu_to_be16(ETH_P_8021Q) && (dev->features & NETIF_F_HW_VLAN_CTAG_FILTER))
        return true;
    if (proto == cpu_to_be16(ETH_P_8021AD) && (dev->features & NETIF_F_HW_VLAN_STAG_FILTER))
        return true;
    return false;
}

struct vlan_vid_info *vlan_vid_info_get(struct vlan_info *vlan_info, __be16 proto, u16 vid)
{
    struct vlan_vid_info *vid_info;
    list_for_each_entry(vid_info, &vlan_info->vid_list, list)
        if (vid_info->proto == proto && vid_info->vid == vid)
            return vid_info;
    return nullptr;
}

void vlan_info_free(struct vlan_info *vlan_info)
{
    for (auto &proto_arrays : vlan_info->grp.vlan_devices_arrays)
        for (struct net_device **array : proto_arrays)
            kfree(array);
    kfree(vlan_info);
}

void vlan_info_rcu_free(struct rcu_head *rcu)
{
    vlan_info_free(container_of(rcu, struct vlan_info, rcu));
}

} // namespace

extern "C" {

bool vlan_do_receive(struct sk_buff **skbp)
{
    struct sk_buff *skb = *skbp;
    u16 vlan_id = skb->vlan_tci & VLAN_VID_MASK;

    struct net_device *vlan_dev = vlan_find_dev(skb->dev, skb->vlan_proto, vlan_id);
    if (!vlan_dev)
        return false;

    skb = *skbp = skb_share_check(skb, GFP_ATOMIC);
    if (unlikely(!skb))
        return false;

    skb->dev = vlan_dev;
    if (skb->pkt_type == PACKET_OTHERHOST &&
        ether_addr_equal(eth_hdr(skb)->h_dest, vlan_dev->dev_addr))
        skb->pkt_type = PACKET_HOST;

    struct vlan_dev_priv *vlan = vlan_dev_priv(vlan_dev);
    if (!(vlan->flags & VLAN_FLAG_REORDER_HDR)) {
        // The VLAN device sees the tag in the data, as received.
        unsigned int offset = (unsigned int)(skb->data - skb_mac_header(skb));
        skb_push(skb, offset);
        skb = *skbp = vlan_insert_tag(skb, skb->vlan_proto, skb->vlan_tci & ~VLAN_TAG_PRESENT);
        if (!skb)
            return false;
        skb_pull(skb, offset + VLAN_HLEN);
        skb_reset_mac_len(skb);
    }

    skb->priority = vlan->ingress_priority_map[(skb->vlan_tci >> VLAN_PRIO_SHIFT) & 0x7];
    skb->vlan_tci = 0;

    if (vlan->vlan_pcpu_stats) {
        // Preemption off, not only migration: another task of this CPU may
        // be receiving too, and a reader of this CPU must never find the
        // count odd behind a preempted writer.
        preempt_disable();
        struct vlan_pcpu_stats *rx_stats = this_cpu_ptr(vlan->vlan_pcpu_stats);
        u64_stats_update_begin(&rx_stats->syncp);
        rx_stats->rx_packets++;
        rx_stats->rx_bytes += skb->len;
        if (skb->pkt_type == PACKET_MULTICAST)
            rx_stats->rx_multicast++;
        u64_stats_update_end(&rx_stats->syncp);
        preempt_enable();
    }
    return true;
}

struct net_device *__vlan_find_dev_deep(struct net_device *dev, __be16 vlan_proto, u16 vlan_id)
{
    if (vlan_proto != cpu_to_be16(ETH_P_8021Q) && vlan_proto != cpu_to_be16(ETH_P_8021AD))
        return nullptr;
    // The arrays cover ids 0 to 4095 only: a larger value (a whole tag
    // control word, say) would index past its protocol's parts.
    if (vlan_id >= VLAN_N_VID)
        return nullptr;
    struct vlan_info *vlan_info = rcu_dereference(dev->vlan_info);
    if (vlan_info)
        return vlan_group_get_device(&vlan_info->grp, vlan_proto, vlan_id);
    // A bonding-style slave: its master holds the VLAN devices.
    struct net_device *upper_dev = netdev_master_upper_dev_get_rcu(dev);
    if (upper_dev)
        return __vlan_find_dev_deep(upper_dev, vlan_proto, vlan_id);
    return nullptr;
}
EXPORT_SYMBOL(__vlan_find_dev_deep);

struct net_device *vlan_dev_real_dev(const struct net_device *dev)
{
    struct net_device *ret = vlan_dev_priv(dev)->real_dev;
    while (is_vlan_dev(ret))
        ret = vlan_dev_priv(ret)->real_dev;
    return ret;
}
EXPORT_SYMBOL(vlan_dev_real_dev);

u16 vlan_dev_vlan_id(const struct net_device *dev)
{
    return vlan_dev_priv(dev)->vlan_id;
}
EXPORT_SYMBOL(vlan_dev_vlan_id);

struct sk_buff *vlan_untag(struct sk_buff *skb)
{
    if (unlikely(vlan_tx_tag_present(skb)))
        return skb;     // already untagged by the hardware

    skb = skb_share_check(skb, GFP_ATOMIC);
    if (unlikely(!skb))
        return nullptr;
    if (unlikely(!pskb_may_pull(skb, VLAN_HLEN)))
        goto err_free;

    {
        auto *vhdr = (struct vlan_hdr *)skb->data;
        __be16 encap = vhdr->h_vlan_encapsulated_proto;
        __vlan_hwaccel_put_tag(skb, skb->protocol, be16_to_cpu(vhdr->h_vlan_TCI));
        skb_pull_rcsum(skb, VLAN_HLEN);
        vlan_set_encap_proto(skb, encap);
    }

    // The MAC addresses move up next to the payload.
    if (!skb_mac_header_was_set(skb) || skb->data - skb_mac_header(skb) < VLAN_ETH_HLEN)
        goto err_free;
    if (skb_cow(skb, skb_headroom(skb)) < 0)
        goto err_free;
    memmove(skb->data - ETH_HLEN, skb->data - VLAN_ETH_HLEN, 2 * ETH_ALEN);
    skb->mac_header += VLAN_HLEN;

    skb_reset_network_header(skb);
    skb_reset_transport_header(skb);
    skb_reset_mac_len(skb);
    return skb;

err_free:
    kfree_skb(skb);
    return nullptr;
}
EXPORT_SYMBOL(vlan_untag);

// ---- identifiers on a real device (rtnl_lock held) -------------------------------------

int vlan_vid_add(struct net_device *dev, __be16 proto, u16 vid)
{
    ASSERT_RTNL();

    struct vlan_info *vlan_info = dev->vlan_info;
    bool vlan_info_created = false;
    if (!vlan_info) {
        vlan_info = (struct vlan_info *)kzalloc(sizeof(*vlan_info), GFP_KERNEL);
        if (!vlan_info)
            return -ENOMEM;
        vlan_info->real_dev = dev;
        INIT_LIST_HEAD(&vlan_info->vid_list);
        vlan_info_created = true;
    }

    struct vlan_vid_info *vid_info = vlan_vid_info_get(vlan_info, proto, vid);
    if (!vid_info) {
        vid_info = (struct vlan_vid_info *)kzalloc(sizeof(*vid_info), GFP_KERNEL);
        if (!vid_info) {
            if (vlan_info_created)
                kfree(vlan_info);
            return -ENOMEM;
        }
        vid_info->proto = proto;
        vid_info->vid = vid;
        if (vlan_hw_filter_capable(dev, proto)) {
            int err = dev->netdev_ops->ndo_vlan_rx_add_vid(dev, proto, vid);
            if (err) {
                kfree(vid_info);
                if (vlan_info_created)
                    kfree(vlan_info);
                return err;
            }
        }
        list_add(&vid_info->list, &vlan_info->vid_list);
        vlan_info->nr_vids++;
    }
    vid_info->refcount++;

    if (vlan_info_created)
        rcu_assign_pointer(dev->vlan_info, vlan_info);
    return 0;
}
EXPORT_SYMBOL(vlan_vid_add);

void vlan_vid_del(struct net_device *dev, __be16 proto, u16 vid)
{
    ASSERT_RTNL();

    struct vlan_info *vlan_info = dev->vlan_info;
    if (!vlan_info)
        return;
    struct vlan_vid_info *vid_info = vlan_vid_info_get(vlan_info, proto, vid);
    if (!vid_info)
        return;
    if (--vid_info->refcount)
        return;

    if (vlan_hw_filter_capable(dev, proto)) {
        int err = dev->netdev_ops->ndo_vlan_rx_kill_vid(dev, proto, vid);
        if (err)
            pr_warn("failed to kill vid %04x/%d for device %s\n", be16_to_cpu(proto), vid,
                    dev->name);
    }
    list_del(&vid_info->list);
    kfree(vid_info);
    if (--vlan_info->nr_vids == 0) {
        RCU_INIT_POINTER(dev->vlan_info, nullptr);
        call_rcu(&vlan_info->rcu, vlan_info_rcu_free);
    }
}
EXPORT_SYMBOL(vlan_vid_del);

int vlan_vids_add_by_dev(struct net_device *dev, const struct net_device *by_dev)
{
    ASSERT_RTNL();

    struct vlan_info *vlan_info = by_dev->vlan_info;
    if (!vlan_info)
        return 0;

    struct vlan_vid_info *vid_info;
    list_for_each_entry(vid_info, &vlan_info->vid_list, list) {
        int err = vlan_vid_add(dev, vid_info->proto, vid_info->vid);
        if (err) {
            // Back from the entry before the failing one.
            list_for_each_entry_continue_reverse(vid_info, &vlan_info->vid_list, list)
                vlan_vid_del(dev, vid_info->proto, vid_info->vid);
            return err;
        }
    }
    return 0;
}
EXPORT_SYMBOL(vlan_vids_add_by_dev);

void vlan_vids_del_by_dev(struct net_device *dev, const struct net_device *by_dev)
{
    ASSERT_RTNL();

    struct vlan_info *vlan_info = by_dev->vlan_info;
    if (!vlan_info)
        return;
    // Safe for dev == by_dev: an entry goes, the list head stays until a
    // grace period after the last.
    struct vlan_vid_info *vid_info, *tmp;
    list_for_each_entry_safe(vid_info, tmp, &vlan_info->vid_list, list)
        vlan_vid_del(dev, vid_info->proto, vid_info->vid);
}
EXPORT_SYMBOL(vlan_vids_del_by_dev);

bool vlan_uses_dev(const struct net_device *dev)
{
    ASSERT_RTNL();
    struct vlan_info *vlan_info = dev->vlan_info;
    return vlan_info && vlan_info->grp.nr_vlan_devs;
}
EXPORT_SYMBOL(vlan_uses_dev);

} // extern "C"
