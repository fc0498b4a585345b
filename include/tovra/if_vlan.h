#pragma once
// The VLAN core that devices and receive dispatch need without the VLAN
// module: the VLAN devices and identifiers on a real device, delivery of a
// tagged packet to its VLAN device, and in-band tag stripping.
#include <tovra/netdevice.h>
#include <tovra/byteorder.h>
#include <tovra/u64_stats_sync.h>
#include <tovra/rcupdate.h>

#define VLAN_HLEN 4
#define VLAN_ETH_HLEN 18
#define VLAN_PRIO_MASK 0xe000
#define VLAN_PRIO_SHIFT 13
#define VLAN_CFI_MASK 0x1000
#define VLAN_TAG_PRESENT VLAN_CFI_MASK     // in a packet's vlan_tci
#define VLAN_VID_MASK 0x0fff
#define VLAN_N_VID 4096

#define VLAN_GROUP_ARRAY_SPLIT_PARTS 8
#define VLAN_GROUP_ARRAY_PART_LEN (VLAN_N_VID / VLAN_GROUP_ARRAY_SPLIT_PARTS)

enum vlan_protos {
    VLAN_PROTO_8021Q = 0,
    VLAN_PROTO_8021AD,
    VLAN_PROTO_NUM,
};

enum vlan_flags {
    VLAN_FLAG_REORDER_HDR = 0x1,
    VLAN_FLAG_GVRP = 0x2,
    VLAN_FLAG_LOOSE_BINDING = 0x4,
    VLAN_FLAG_MVRP = 0x8,
};

// The tag as it stands in a packet after the MAC addresses.
struct vlan_hdr {
    __be16 h_vlan_TCI;
    __be16 h_vlan_encapsulated_proto;
};
static_assert(sizeof(struct vlan_hdr) == VLAN_HLEN);

struct vlan_ethhdr {
    unsigned char h_dest[ETH_ALEN];
    unsigned char h_source[ETH_ALEN];
    __be16 h_vlan_proto;
    __be16 h_vlan_TCI;
    __be16 h_vlan_encapsulated_proto;
};
static_assert(sizeof(struct vlan_ethhdr) == VLAN_ETH_HLEN);

struct vlan_group {
    unsigned int nr_vlan_devs;
    struct hlist_node hlist;            // the VLAN module's
    struct net_device **vlan_devices_arrays[VLAN_PROTO_NUM][VLAN_GROUP_ARRAY_SPLIT_PARTS];
};

struct vlan_vid_info {
    struct list_head list;
    __be16 proto;
    u16 vid;
    int refcount;                       // users of (proto, vid) on the device
};

// Hangs off the real device; read under RCU, changed under rtnl_lock.
struct vlan_info {
    struct net_device *real_dev;
    struct vlan_group grp;
    struct list_head vid_list;
    unsigned int nr_vids;
    struct rcu_head rcu;
};

struct vlan_pcpu_stats {
    u64 rx_packets;
    u64 rx_bytes;
    u64 rx_multicast;
    u64 tx_packets;
    u64 tx_bytes;
    struct u64_stats_sync syncp;
    u32 rx_errors;
    u32 tx_dropped;
};

// The private area of a VLAN device, as far as the core touches it; the
// VLAN module keeps the rest.
struct vlan_dev_priv {
    u32 ingress_priority_map[8];        // packet priority by tag priority
    __be16 vlan_proto;
    u16 vlan_id;
    u16 flags;                          // VLAN_FLAG_*
    struct net_device *real_dev;
    struct vlan_pcpu_stats *vlan_pcpu_stats;    // per-CPU
};

static inline struct vlan_dev_priv *vlan_dev_priv(const struct net_device *dev)
{
    return (struct vlan_dev_priv *)netdev_priv(dev);
}

static inline bool is_vlan_dev(const struct net_device *dev)
{
    return dev->priv_flags & IFF_802_1Q_VLAN;
}

static inline bool vlan_tx_tag_present(const struct sk_buff *skb)
{
    return skb->vlan_tci & VLAN_TAG_PRESENT;
}
static inline u16 vlan_tx_tag_get(const struct sk_buff *skb)
{
    return skb->vlan_tci & ~VLAN_TAG_PRESENT;
}

// Puts a tag into the packet's metadata.
static inline struct sk_buff *__vlan_hwaccel_put_tag(struct sk_buff *skb, __be16 vlan_proto,
                                                     u16 vlan_tci)
{
    skb->vlan_proto = vlan_proto;
    skb->vlan_tci = VLAN_TAG_PRESENT | vlan_tci;
    return skb;
}

// Whether the device inserts a tag of this protocol itself.
static inline bool vlan_hw_offload_capable(netdev_features_t features, __be16 proto)
{
    return (proto == htons(ETH_P_8021Q) && (features & NETIF_F_HW_VLAN_CTAG_TX)) ||
           (proto == htons(ETH_P_8021AD) && (features & NETIF_F_HW_VLAN_STAG_TX));
}

static inline u16 vlan_get_protocol_tag(__be16 proto)
{
    return proto == cpu_to_be16(ETH_P_8021AD) ? VLAN_PROTO_8021AD : VLAN_PROTO_8021Q;
}

extern "C" {
bool vlan_do_receive(struct sk_buff **skbp);
struct sk_buff *vlan_untag(struct sk_buff *skb);
struct net_device *__vlan_find_dev_deep(struct net_device *real_dev, __be16 vlan_proto,
                                        u16 vlan_id);
struct net_device *vlan_dev_real_dev(const struct net_device *dev);
u16 vlan_dev_vlan_id(const struct net_device *dev);
bool vlan_uses_dev(const struct net_device *dev);
int vlan_vid_add(struct net_device *dev, __be16 proto, u16 vid);
void vlan_vid_del(struct net_device *dev, __be16 proto, u16 vid);
int vlan_vids_add_by_dev(struct net_device *dev, const struct net_device *by_dev);
void vlan_vids_del_by_dev(struct net_device *dev, const struct net_device *by_dev);
}

// The VLAN device slot of (proto, id) in a group; null when its part is not
// allocated.
static inline struct net_device *vlan_group_get_device(struct vlan_group *vg, __be16 vlan_proto,
                                                       u16 vlan_id)
{
    struct net_device **array =
        vg->vlan_devices_arrays[vlan_get_protocol_tag(vlan_proto)]
                               [vlan_id / VLAN_GROUP_ARRAY_PART_LEN];
    return array ? array[vlan_id % VLAN_GROUP_ARRAY_PART_LEN] : nullptr;
}

// Inserts the packet's tag (from its metadata) into its frame; null when the
// head could not be made writable (the packet is freed then). Never sleeps.
struct sk_buff *put_vlan_tag(struct sk_buff *skb);
