// The VLAN core on test devices: identifier references and the hardware
// filter, tagged frames delivered to their VLAN device (with and without
// the tag kept in the data), untagging, lookups through a master device.
#include "../core/rxdev_fixture.h"
#include <tovra/if_vlan.h>
#include <tovra/netdev_adjacent.h>
#include <tovra/percpu.h>

using namespace rxtest;

namespace {

// The real device's filter operations: calls counted, failures on demand.
struct filter_calls {
    int adds, kills;
    int fail_add_vid;       // -1: none
    bool fail_kill;
};
struct filter_calls calls;

int add_vid(struct net_device *, __be16, u16 vid)
{
    if (vid == calls.fail_add_vid)
        return -EIO;
    calls.adds++;
    return 0;
}

int kill_vid(struct net_device *, __be16, u16)
{
    calls.kills++;
    return calls.fail_kill ? -EIO : 0;
}

const struct net_device_ops filter_ops = {
    .ndo_start_xmit = drop_xmit,
    .ndo_vlan_rx_add_vid = add_vid,
    .ndo_vlan_rx_kill_vid = kill_vid,
};

void filter_setup(struct net_device *dev)
{
    test_setup(dev);
    dev->netdev_ops = &filter_ops;
    dev->features |= NETIF_F_HW_VLAN_CTAG_FILTER;
}

void vlan_setup(struct net_device *dev)
{
    test_setup(dev);
    dev->priv_flags |= IFF_802_1Q_VLAN;
}

constexpr __be16 Q = cpu_to_be16(ETH_P_8021Q);

} // namespace

KTEST(vlan_core, id_references_drive_the_hardware_filter)
{
    struct net_device *real = create("vlf%d", 0, filter_setup);
    struct net_device *from = create("vlg%d");
    KASSERT(real && from);
    calls = { 0, 0, -1, false };

    rtnl_lock();
    KEXPECT_EQ(vlan_vid_add(real, Q, 10), 0);
    KEXPECT_EQ(vlan_vid_add(real, Q, 10), 0);
    KEXPECT_EQ(calls.adds, 1);
    vlan_vid_del(real, Q, 10);
    KEXPECT_EQ(calls.kills, 0);
    KEXPECT(real->vlan_info != nullptr);
    vlan_vid_del(real, Q, 10);
    KEXPECT_EQ(calls.kills, 1);
    KEXPECT(real->vlan_info == nullptr);

    // A failing kill still removes the id, with a warning.
    KEXPECT_EQ(vlan_vid_add(real, Q, 20), 0);
    calls.fail_kill = true;
    {
        ktest_console_capture cap;
        vlan_vid_del(real, Q, 20);
        KEXPECT(cap.contains("failed to kill vid 8100/20 for device vlf"));
    }
    calls.fail_kill = false;
    KEXPECT(real->vlan_info == nullptr);

    // Copying ids from a device that has 1, 2 and 3 (listed newest first):
    // the third copy fails and the two made are taken back.
    for (u16 vid = 1; vid <= 3; vid++)
        KEXPECT_EQ(vlan_vid_add(from, Q, vid), 0);
    calls.fail_add_vid = 1;
    calls.adds = calls.kills = 0;
    KEXPECT_EQ(vlan_vids_add_by_dev(real, from), -EIO);
    KEXPECT_EQ(calls.adds, 2);
    KEXPECT_EQ(calls.kills, 2);
    KEXPECT(real->vlan_info == nullptr);
    calls.fail_add_vid = -1;
    KEXPECT_EQ(vlan_vids_add_by_dev(real, from), 0);
    KEXPECT_EQ(real->vlan_info ? real->vlan_info->nr_vids : 0u, 3u);
    vlan_vids_del_by_dev(real, from);
    KEXPECT(real->vlan_info == nullptr);
    for (u16 vid = 1; vid <= 3; vid++)
        vlan_vid_del(from, Q, vid);
    KEXPECT(from->vlan_info == nullptr);
    rtnl_unlock();

    destroy(real);
    destroy(from);
}

namespace {

// The tag as the VLAN device saw it in front of the data.
struct tag_seen {
    struct packet_type pt;
    int n;
    u16 tag_proto, tci;
    unsigned int mac_len;
    u32 word;
};

int tag_rcv(struct sk_buff *skb, struct net_device *, struct packet_type *pt, struct net_device *)
{
    struct tag_seen *t = container_of(pt, struct tag_seen, pt);
    const u8 *mac = skb_mac_header(skb);
    t->tag_proto = (u16)(mac[12] << 8 | mac[13]);
    t->tci = (u16)(mac[14] << 8 | mac[15]);
    t->mac_len = skb->mac_len;
    skb_copy_bits(skb, 0, &t->word, 4);
    t->n++;
    consume_skb(skb);
    return NET_RX_SUCCESS;
}

struct sk_buff *tagged(struct net_device *dev, u16 tci, u16 inner, u32 word)
{
    u8 b[8];
    b[0] = (u8)(tci >> 8);
    b[1] = (u8)tci;
    b[2] = (u8)(inner >> 8);
    b[3] = (u8)inner;
    u32 w = be_word(word);
    memcpy(b + 4, &w, 4);
    return frame(dev, ETH_P_8021Q, b, sizeof(b));
}

} // namespace

KTEST(vlan_core, tagged_frames_reach_their_vlan_device)
{
    struct net_device *real = create("vlr%d");
    struct net_device *vlan = create("vlv%d", sizeof(struct vlan_dev_priv), vlan_setup);
    struct net_device *slave = create("vls%d");
    struct record *on_vlan = new_record(), *on_real = new_record();
    KASSERT(real && vlan && slave && on_vlan && on_real);

    struct vlan_dev_priv *vp = vlan_dev_priv(vlan);
    vp->vlan_proto = Q;
    vp->vlan_id = 5;
    vp->flags = VLAN_FLAG_REORDER_HDR;
    vp->real_dev = real;
    vp->ingress_priority_map[3] = 42;
    vp->vlan_pcpu_stats = alloc_percpu(struct vlan_pcpu_stats);
    KASSERT(vp->vlan_pcpu_stats);

    // What the VLAN module does when it creates the device.
    auto **part = (struct net_device **)kcalloc(VLAN_GROUP_ARRAY_PART_LEN, sizeof(void *), GFP_KERNEL);
    KASSERT(part);
    rtnl_lock();
    KEXPECT_EQ(vlan_vid_add(real, Q, 5), 0);
    KEXPECT(!vlan_uses_dev(real));
    real->vlan_info->grp.vlan_devices_arrays[VLAN_PROTO_8021Q][0] = part;
    part[5] = vlan;
    real->vlan_info->grp.nr_vlan_devs = 1;
    KEXPECT(vlan_uses_dev(real));
    KEXPECT_EQ(netdev_master_upper_dev_link(slave, real), 0);
    rtnl_unlock();

    struct recorder rv, rr;
    listen(&rv, on_vlan, P_TEST, vlan);
    listen(&rr, on_real, P_TEST, real);

    // Id 5, priority 3: to the VLAN device, tag removed, priority mapped; a
    // handler bound to the arrival device sees it there too.
    KEXPECT_EQ(receive(tagged(real, 0x6005, P_TEST, 0xabcd)), NET_RX_SUCCESS);
    KEXPECT_EQ(on_vlan->n, 1u);
    KEXPECT(on_vlan->n == 1 && on_vlan->word[0] == 0xabcd && on_vlan->priority[0] == 42 &&
            on_vlan->dev[0] == vlan && on_vlan->pkt_type[0] == PACKET_HOST);
    // An id without a VLAN device: normal delivery, for another host.
    KEXPECT_EQ(receive(tagged(real, 7, P_TEST, 1)), NET_RX_SUCCESS);
    // Priority only (id 0): for this host.
    KEXPECT_EQ(receive(tagged(real, 0x2000, P_TEST, 2)), NET_RX_SUCCESS);
    KEXPECT_EQ(on_real->n, 3u);
    KEXPECT(on_real->n == 3 && on_real->dev[0] == vlan && on_real->word[0] == 0xabcd &&
            on_real->dev[1] == real && on_real->pkt_type[1] == PACKET_OTHERHOST &&
            on_real->word[1] == 1 && on_real->pkt_type[2] == PACKET_HOST &&
            on_real->word[2] == 2);
    KEXPECT_EQ(on_vlan->n, 1u);

    u64 rx = 0;
    int cpu;
    for_each_possible_cpu(cpu)
        rx += per_cpu_ptr(vp->vlan_pcpu_stats, cpu)->rx_packets;
    KEXPECT_EQ(rx, 1u);

    // Without header reordering the tag stays in front of the data, as
    // received and without the tag-present marker.
    dev_remove_pack(&rv.pt);
    struct tag_seen ts = {};
    ts.pt.type = cpu_to_be16(P_TEST);
    ts.pt.dev = vlan;
    ts.pt.func = tag_rcv;
    dev_add_pack(&ts.pt);
    vp->flags = 0;
    KEXPECT_EQ(receive(tagged(real, 0x6005, P_TEST, 0x1234)), NET_RX_SUCCESS);
    KEXPECT_EQ(ts.n, 1);
    KEXPECT_EQ(ts.tag_proto, ETH_P_8021Q);
    KEXPECT_EQ(ts.tci, 0x6005);
    KEXPECT_EQ(ts.mac_len, (unsigned int)VLAN_ETH_HLEN);
    KEXPECT_EQ(be32_to_cpu(ts.word), 0x1234u);
    dev_remove_pack(&ts.pt);

    // A slave without VLAN state finds them through its master. Values
    // beyond the 12-bit id are no ids: with the same part also holding
    // the 802.1ad devices, 4096 + 5 must not land on an 802.1ad slot.
    const __be16 AD = cpu_to_be16(ETH_P_8021AD);
    real->vlan_info->grp.vlan_devices_arrays[VLAN_PROTO_8021AD][0] = part;
    struct {
        struct net_device *dev;
        __be16 proto;
        u16 id;
        struct net_device *found;
    } lookups[] = {
        { slave, Q, 5, vlan },
        { slave, Q, 6, nullptr },
        { slave, cpu_to_be16(ETH_P_IP), 5, nullptr },
        { real, AD, 5, vlan },
        { real, Q, VLAN_N_VID + 5, nullptr },
        { slave, Q, VLAN_N_VID + 5, nullptr },
    };
    rcu_read_lock();
    for (auto &l : lookups)
        KEXPECT(__vlan_find_dev_deep(l.dev, l.proto, l.id) == l.found, "%s %04x id %u",
                l.dev->name, be16_to_cpu(l.proto), l.id);
    rcu_read_unlock();
    real->vlan_info->grp.vlan_devices_arrays[VLAN_PROTO_8021AD][0] = nullptr;
    KEXPECT(vlan_dev_real_dev(vlan) == real);
    KEXPECT_EQ(vlan_dev_vlan_id(vlan), 5);

    rtnl_lock();
    netdev_upper_dev_unlink(slave, real);
    part[5] = nullptr;
    real->vlan_info->grp.nr_vlan_devs = 0;
    vlan_vid_del(real, Q, 5);       // frees the group's part with it
    KEXPECT(real->vlan_info == nullptr);
    rtnl_unlock();

    dev_remove_pack(&rr.pt);
    free_percpu(vp->vlan_pcpu_stats);
    destroy(slave);
    destroy(vlan);
    destroy(real);
    kfree(on_vlan);
    kfree(on_real);
}

KTEST(vlan_core, untag_moves_the_tag_into_metadata)
{
    struct net_device *dev = create("vlu%d");
    KASSERT(dev);
    struct {
        u16 tci;
        u16 inner;
        u16 next;
        __be16 want;
    } cases[] = {
        { 0x2007, P_TEST, 0, cpu_to_be16(P_TEST) },
        { 0x0001, 0x0050, 0xFFFF, cpu_to_be16(ETH_P_802_3) },
        { 0x0001, 0x0050, 0xAAAA, cpu_to_be16(ETH_P_802_2) },
    };
    for (auto &c : cases) {
        u8 b[6] = { (u8)(c.tci >> 8), (u8)c.tci, (u8)(c.inner >> 8), (u8)c.inner,
                    (u8)(c.next >> 8), (u8)c.next };
        struct sk_buff *skb = frame(dev, ETH_P_8021Q, b, sizeof(b));
        KASSERT(skb);
        u8 src[ETH_ALEN];
        memcpy(src, eth_hdr(skb)->h_source, ETH_ALEN);
        skb_reset_network_header(skb);
        skb = vlan_untag(skb);
        KASSERT(skb, "tci=%#x", c.tci);
        KEXPECT_EQ(skb->protocol, c.want, "tci=%#x", c.tci);
        KEXPECT_EQ(skb->vlan_tci, (u16)(c.tci | VLAN_TAG_PRESENT));
        KEXPECT_EQ(skb->vlan_proto, cpu_to_be16(ETH_P_8021Q));
        KEXPECT_EQ(skb->len, 2u);
        KEXPECT_EQ(skb->mac_len, (u16)ETH_HLEN);
        KEXPECT(memcmp(eth_hdr(skb)->h_source, src, ETH_ALEN) == 0);
        KEXPECT(memcmp(eth_hdr(skb)->h_dest, dev->dev_addr, ETH_ALEN) == 0);
        // Already untagged: returned as it is.
        KEXPECT(vlan_untag(skb) == skb);
        kfree_skb(skb);
    }
    // Shorter than a tag: freed, null.
    u8 two[2] = { 0, 5 };
    KEXPECT(vlan_untag(frame(dev, ETH_P_8021Q, two, sizeof(two))) == nullptr);
    destroy(dev);
}
