/*
 * Defines the object that joins a network driver to the protocol stack, together with the small
 * inline helpers that read and change its state. A packet to send is given a netdev_queue, waits
 * in that queue's Qdisc if need be, and reaches the driver through ndo_start_xmit. Received
 * packets are pulled in by the poll callbacks of NAPI contexts listed in a CPU's softnet_data,
 * then go to a device's rx_handler or to packet_type handlers. A device is allocated, registered,
 * unregistered and freed in that order, with reg_state recording the stage. Configuration changes
 * run under rtnl_lock, lookups and hot-path pointers rely on RCU, and address lists and transmit
 * queues have spinlocks of their own.
 */
#pragma once
// Network devices: the device object and its operations, transmit and
// receive queues, NAPI contexts, protocol handlers, the per-CPU receive
// state, the registry (names, indexes, the notifier chain) and the state
// changes every driver and protocol calls.
#include <tovra/types.h>
#include <tovra/atomic.h>
#include <tovra/list.h>
#include <tovra/rculist.h>
#include <tovra/spinlock.h>
#include <tovra/mutex.h>
#include <tovra/seqlock.h>
#include <tovra/notifier.h>
#include <tovra/percpu.h>
#include <tovra/device.h>
#include <tovra/kobject.h>
#include <tovra/timer.h>
#include <tovra/wait.h>
#include <tovra/smp.h>
#include <tovra/bitops.h>
#include <tovra/printk.h>
#include <tovra/dynamic_debug.h>
#include <tovra/netdev_features.h>
#include <tovra/skbuff.h>
#include <tovra/dynamic_queue_limits.h>
#include <tovra/net_namespace.h>
#include <uapi/tovra/if.h>
#include <uapi/tovra/if_ether.h>
#include <uapi/tovra/if_arp.h>
#include <uapi/tovra/if_link.h>

// Names declared here can be used through pointers without pulling in their headers. ifmap is the
// exception: netdev_boot_setup embeds one by value, so its full definition has to come from an
// include.
struct Qdisc;
struct neighbour;
struct neigh_parms;
struct ethtool_ops;
struct xps_dev_maps;
struct rps_map;
struct rps_dev_flow_table;
struct iw_handler_def;
struct iw_public_data;
struct netpoll_info;
struct rtnl_link_ops;
struct dcbnl_rtnl_ops;
struct phy_device;
struct netprio_map;
struct vlan_info;
struct garp_port;
struct mrp_port;
struct in_device;
struct inet6_dev;
struct wireless_dev;
struct ifla_vf_info;
struct netdev_phys_port_id;
struct ndmsg;
struct nlattr;
struct nlmsghdr;
struct netlink_callback;
struct sockaddr;
struct ifreq;
struct ifmap;
struct sock;
struct lock_class_key;
struct pcpu_lstats;
struct pcpu_sw_netstats;
struct pcpu_dstats;
struct pcpu_vstats;
struct scatterlist;
struct netdev_fcoe_hbainfo;
struct cpu_rmap;
struct tc_to_netdev;

// ---- states, events, results -------------------------------------------------------------

enum netdev_state_t {
    // These are bit numbers for test_bit and its kin on net_device.state, not masks:
    // __LINK_STATE_DORMANT is 4, so it stands for the value 16 in the word.
    __LINK_STATE_START = 0,
    __LINK_STATE_PRESENT = 1,
    __LINK_STATE_NOCARRIER = 2,
    __LINK_STATE_LINKWATCH_PENDING = 3,
    __LINK_STATE_DORMANT = 4,
};

// Values of net_device.reg_state. Zero is the uninitialized stage, so a zero-filled device starts
// out there. These are plain values to compare with ==, not bits.
enum {
    NETREG_UNINITIALIZED = 0,
    NETREG_REGISTERED = 1,
    NETREG_UNREGISTERING = 2,
    NETREG_UNREGISTERED = 3,
    NETREG_RELEASED = 4,
    NETREG_DUMMY = 5,
};

// Values of rtnl_link_state. Finished is 0, so a zero-filled device counts as initialized, and
// only a creator that still has work to do needs to set the other value.
enum {
    RTNL_LINK_INITIALIZED = 0,
    RTNL_LINK_INITIALIZING = 1,
};

// Private flags (priv_flags) the core uses.
#define IFF_802_1Q_VLAN         0x1
// Each flag is one bit of its own, so they combine with | and are tested with &. The numbers
// overlap those of the public interface flags, so they are meaningful in priv_flags only.
#define IFF_EBRIDGE             0x2
#define IFF_SLAVE_INACTIVE      0x4
#define IFF_MASTER_8023AD       0x8
#define IFF_MASTER_ALB          0x10
#define IFF_BONDING             0x20
#define IFF_SLAVE_NEEDARP       0x40
#define IFF_ISATAP              0x80
#define IFF_MASTER_ARPMON       0x100
#define IFF_WAN_HDLC            0x200
#define IFF_XMIT_DST_RELEASE    0x400
#define IFF_DONT_BRIDGE         0x800
#define IFF_DISABLE_NETPOLL     0x1000
#define IFF_MACVLAN_PORT        0x2000
#define IFF_BRIDGE_PORT         0x4000
#define IFF_OVS_DATAPATH        0x8000
#define IFF_TX_SKB_SHARING      0x10000
#define IFF_UNICAST_FLT         0x20000
#define IFF_TEAM_PORT           0x40000
#define IFF_SUPP_NOFCS          0x80000
#define IFF_LIVE_ADDR_CHANGE    0x100000
#define IFF_MACVLAN             0x200000

// Notifier events on netdev_chain.
#define NETDEV_UP               0x0001
// Events are consecutive numbers, not bits, and must be compared for equality. NETDEV_REBOOT is 3,
// which is also NETDEV_UP | NETDEV_DOWN, so a mask test would mix them up.
#define NETDEV_DOWN             0x0002
#define NETDEV_REBOOT           0x0003
#define NETDEV_CHANGE           0x0004
#define NETDEV_REGISTER         0x0005
#define NETDEV_UNREGISTER       0x0006
#define NETDEV_CHANGEMTU        0x0007
#define NETDEV_CHANGEADDR       0x0008
#define NETDEV_GOING_DOWN       0x0009
#define NETDEV_CHANGENAME       0x000A
#define NETDEV_FEAT_CHANGE      0x000B
#define NETDEV_BONDING_FAILOVER 0x000C
#define NETDEV_PRE_UP           0x000D
#define NETDEV_PRE_TYPE_CHANGE  0x000E
#define NETDEV_POST_TYPE_CHANGE 0x000F
#define NETDEV_POST_INIT        0x0010
#define NETDEV_UNREGISTER_FINAL 0x0011
#define NETDEV_RELEASE          0x0012
#define NETDEV_NOTIFY_PEERS     0x0013
#define NETDEV_JOIN             0x0014
#define NETDEV_CHANGEUPPER      0x0015
#define NETDEV_RESEND_IGMP      0x0016
#define NETDEV_PRECHANGEMTU     0x0017

// The part common to all event payloads. An event with more to tell embeds this as its first
// member and adds its own fields behind it.
struct netdev_notifier_info {
    struct net_device *dev;
};

struct netdev_notifier_change_info {
    struct netdev_notifier_info info;   // first: callbacks cast between the two
    unsigned int flags_changed;
};

// Works for the larger payloads as well, because their embedded info sits at offset 0 and so has
// the same address as the whole structure.
static inline struct net_device *netdev_notifier_info_to_dev(const struct netdev_notifier_info *info)
{
    return info->dev;
}

// Driver transmit results.
enum netdev_tx {
    // Pulls the enum's range down to the smallest int, so that a negative error code can travel in
    // a netdev_tx_t without changing value. It is written as a subtraction because 2147483648 does
    // not fit in an int before the minus sign is applied.
    __NETDEV_TX_MIN = -2147483647 - 1,
    NETDEV_TX_OK = 0x00,
    NETDEV_TX_BUSY = 0x10,
    NETDEV_TX_LOCKED = 0x20,
};
typedef enum netdev_tx netdev_tx_t;
// Covers the high nibble, where BUSY (0x10) and LOCKED (0x20) live. The queueing results stay in
// the low nibble, so one int can carry either kind without a clash.
#define NETDEV_TX_MASK 0xF0

// Queueing results.
#define NET_XMIT_SUCCESS 0x00
// Queueing results occupy the low nibble; NET_XMIT_MASK, 0x0F, is also the boundary that
// dev_xmit_complete tests against.
#define NET_XMIT_DROP    0x01
#define NET_XMIT_CN      0x02
#define NET_XMIT_POLICED 0x03
#define NET_XMIT_MASK    0x0F
// Meant for a result already known to be nonzero. NET_XMIT_CN becomes 0, as congestion is not an
// error to the sender; any other value, NET_XMIT_SUCCESS included, becomes -ENOBUFS.
#define net_xmit_errno(e) ((e) != NET_XMIT_CN ? -ENOBUFS : 0)

// True when the packet is no longer the caller's. Negative errors, 0 and the queueing codes 1 to 3
// are all below 0x0F and count as complete; NETDEV_TX_BUSY (16) and NETDEV_TX_LOCKED (32) are
// above it, so the caller still owns the packet and may requeue it.
static inline bool dev_xmit_complete(int rc)
{
    return rc < NET_XMIT_MASK;
}

#define NET_RX_SUCCESS 0
#define NET_RX_DROP    1

enum rx_handler_result {
    RX_HANDLER_CONSUMED = 0,
    RX_HANDLER_ANOTHER = 1,
    RX_HANDLER_EXACT = 2,
    RX_HANDLER_PASS = 3,
};
typedef enum rx_handler_result rx_handler_result_t;
// The handler gets the address of the caller's packet pointer, so it can put another buffer in its
// place. After RX_HANDLER_CONSUMED the caller must not touch the packet again.
typedef rx_handler_result_t rx_handler_func_t(struct sk_buff **pskb);

// Tells the freeing functions whether a packet ended normally or was lost. dev_kfree_skb_irq and
// dev_kfree_skb_any pass DROPPED; dev_consume_skb_any passes CONSUMED.
enum skb_free_reason {
    SKB_REASON_CONSUMED = 0,
    SKB_REASON_DROPPED = 1,
};

// Size of the address buffers in this header, such as addr, perm_addr and broadcast. A device's
// addr_len must not exceed it.
#define MAX_ADDR_LEN 32
// How the hardware address was set (addr_assign_type).
#define NET_ADDR_PERM   0
#define NET_ADDR_RANDOM 1
#define NET_ADDR_STOLEN 2
#define NET_ADDR_SET    3
#define LL_MAX_HEADER 128
#define NETDEV_BOOT_SETUP_MAX 8
#define NETDEV_HASHBITS 8
// 1 << 8 gives 256 entries. Being derived from the bit count, the table size remains a power of
// two when NETDEV_HASHBITS changes.
#define NETDEV_HASHENTRIES (1 << NETDEV_HASHBITS)
// Must stay a power of two, because netdev_priv rounds with NETDEV_ALIGN - 1 as a bit mask.
#define NETDEV_ALIGN 32
// 65536 is one more than 16 bits can hold, which is why gso_max_size is an unsigned int.
// GSO_MAX_SEGS, 65535, is the largest value that the unsigned short gso_max_segs can store.
#define GSO_MAX_SIZE 65536
#define GSO_MAX_SEGS 65535
#define TC_MAX_QUEUE 16
// Masking a priority with 15 keeps it inside the 16 entries of prio_tc_map: priority 18, for
// instance, lands on entry 2.
#define TC_BITMASK 15
#define NAPI_POLL_WEIGHT 64

// ---- counters -------------------------------------------------------------------------

struct net_device_stats {
    unsigned long rx_packets;
    unsigned long tx_packets;
    unsigned long rx_bytes;
    unsigned long tx_bytes;
    unsigned long rx_errors;
    unsigned long tx_errors;
    unsigned long rx_dropped;
    unsigned long tx_dropped;
    unsigned long multicast;
    unsigned long collisions;
    unsigned long rx_length_errors;
    unsigned long rx_over_errors;
    unsigned long rx_crc_errors;
    unsigned long rx_frame_errors;
    unsigned long rx_fifo_errors;
    unsigned long rx_missed_errors;
    unsigned long tx_aborted_errors;
    unsigned long tx_carrier_errors;
    unsigned long tx_fifo_errors;
    unsigned long tx_heartbeat_errors;
    unsigned long tx_window_errors;
    unsigned long rx_compressed;
    unsigned long tx_compressed;
};
// Fails the build if a counter is added or removed without updating the 23. With equal-sized
// counters there is no padding between them.
static_assert(sizeof(struct net_device_stats) == 23 * sizeof(unsigned long));

// ---- hardware-address lists ------------------------------------------------------------

#define NETDEV_HW_ADDR_T_LAN       1
#define NETDEV_HW_ADDR_T_SAN       2
#define NETDEV_HW_ADDR_T_SLAVE     3
#define NETDEV_HW_ADDR_T_UNICAST   4
#define NETDEV_HW_ADDR_T_MULTICAST 5

// One address on a device's list. The buffer has the maximum length whatever the device uses, so
// only the first addr_len bytes carry the address. Since RCU readers may still be looking at an
// unlinked entry, its memory has to outlive them; callback_head is there for such a deferred free.
struct netdev_hw_addr {
    struct list_head list;              // RCU readers; changed under the list's owner lock
    unsigned char addr[MAX_ADDR_LEN];
    unsigned char type;
    bool global_use;
    int sync_cnt;                       // lower lists this entry was pushed to
    int refcount;
    int synced;                         // pushes from an upper device
    struct callback_head callback_head;
};

// The count is held beside the list so that its length is known without a walk. Code that links or
// unlinks an entry must adjust count under the same lock, or the two disagree.
struct netdev_hw_addr_list {
    struct list_head list;
    int count;
};

#define netdev_hw_addr_list_count(l) ((l)->count)
#define netdev_hw_addr_list_empty(l) (netdev_hw_addr_list_count(l) == 0)
// A plain walk, without RCU protection, so the caller must hold the lock that guards the list; for
// uc and mc that is addr_list_lock. The loop body must not free the current entry, because its
// link is read to go on.
#define netdev_hw_addr_list_for_each(ha, l) list_for_each_entry(ha, &(l)->list, list)
#define netdev_uc_count(dev) netdev_hw_addr_list_count(&(dev)->uc)
#define netdev_uc_empty(dev) netdev_hw_addr_list_empty(&(dev)->uc)
#define netdev_for_each_uc_addr(ha, dev) netdev_hw_addr_list_for_each(ha, &(dev)->uc)
#define netdev_mc_count(dev) netdev_hw_addr_list_count(&(dev)->mc)
#define netdev_mc_empty(dev) netdev_hw_addr_list_empty(&(dev)->mc)
#define netdev_for_each_mc_addr(ha, dev) netdev_hw_addr_list_for_each(ha, &(dev)->mc)

// ---- link-layer headers ------------------------------------------------------------------

// A cached link-layer header, right-aligned in hh_data.
struct hh_cache {
    u16 hh_len;
    u16 __pad;
    // A sequence lock: a reader copies the header without blocking writers and copies again if the
    // sequence shows that an update took place meanwhile.
    seqlock_t hh_lock;
#define HH_DATA_MOD 16
// Offset at which a header must start so that it ends on a 16-byte boundary. For 14 bytes: ((14 -
// 1) & 15) + 1 = 14, and 16 - 14 = 2. For 16 bytes the result is 0. For 18 bytes it is 14, and 14
// + 18 = 32.
#define HH_DATA_OFF(__len) (HH_DATA_MOD - (((__len - 1) & (HH_DATA_MOD - 1)) + 1))
// Rounds a length up to a multiple of 16: 14 gives 29 & ~15 = 16, 16 stays 16, and 18 gives 33 &
// ~15 = 32.
#define HH_DATA_ALIGN(__len) (((__len) + (HH_DATA_MOD - 1)) & ~(HH_DATA_MOD - 1))
    // Room for the longest header, 128 bytes, which is 16 longs on a 64-bit machine. Declaring it
    // as longs rather than bytes aligns it for copying whole words.
    unsigned long hh_data[HH_DATA_ALIGN(LL_MAX_HEADER) / sizeof(long)];
};

// Room a packet for dev needs before its network header: the link header
// and the device's extra headroom, 16-byte aligned, plus 16.
#define LL_RESERVED_SPACE(dev) \
    ((((dev)->hard_header_len + (dev)->needed_headroom) & ~(HH_DATA_MOD - 1)) + HH_DATA_MOD)

// Link-layer operations of a device type. The inline wrappers dev_hard_header and dev_parse_header
// accept a device without this table, or a table without create or parse, and treat that as a
// header of zero bytes.
struct header_ops {
    int (*create)(struct sk_buff *skb, struct net_device *dev, unsigned short type,
                  const void *daddr, const void *saddr, unsigned int len);
    int (*parse)(const struct sk_buff *skb, unsigned char *haddr);
    int (*rebuild)(struct sk_buff *skb);
    int (*cache)(const struct neighbour *neigh, struct hh_cache *hh, __be16 type);
    // Puts a new hardware address into a header that was cached earlier, so a neighbour's address
    // change need not discard the cache.
    void (*cache_update)(struct hh_cache *hh, const struct net_device *dev,
                         const unsigned char *haddr);
};

// ---- queues ---------------------------------------------------------------------------

enum netdev_queue_state_t {
    // Bit numbers in netdev_queue.state. The driver's stop and the stack's stop are separate bits
    // so that neither side can undo the other: netif_tx_start_queue clears DRV_XOFF and leaves
    // STACK_XOFF in force.
    __QUEUE_STATE_DRV_XOFF = 0,
    __QUEUE_STATE_STACK_XOFF = 1,
    __QUEUE_STATE_FROZEN = 2,
};
// Masks made from the bit numbers, 1, 2 and 4. The combinations below let a single read of the
// state word answer for several bits: ANY_XOFF is 3, ANY_XOFF_OR_FROZEN is 7 and
// DRV_XOFF_OR_FROZEN is 5.
#define QUEUE_STATE_DRV_XOFF   (1 << __QUEUE_STATE_DRV_XOFF)
#define QUEUE_STATE_STACK_XOFF (1 << __QUEUE_STATE_STACK_XOFF)
#define QUEUE_STATE_FROZEN     (1 << __QUEUE_STATE_FROZEN)
#define QUEUE_STATE_ANY_XOFF   (QUEUE_STATE_DRV_XOFF | QUEUE_STATE_STACK_XOFF)
#define QUEUE_STATE_ANY_XOFF_OR_FROZEN (QUEUE_STATE_ANY_XOFF | QUEUE_STATE_FROZEN)
#define QUEUE_STATE_DRV_XOFF_OR_FROZEN (QUEUE_STATE_DRV_XOFF | QUEUE_STATE_FROZEN)

// One transmit queue, with its own lock, discipline and stop bits, so that CPUs sending on
// different queues of a device do not contend with each other.
struct netdev_queue {
    struct net_device *dev;
    struct Qdisc *qdisc;                // RCU-published active discipline
    struct Qdisc *qdisc_sleeping;       // restored on activation
    struct kobject kobj;
    spinlock_t _xmit_lock;              // around the driver's transmit
    int xmit_lock_owner;                // CPU holding _xmit_lock, -1 when free
    // Time of the last transmit in jiffies. txq_trans_update writes it, and does so only while
    // xmit_lock_owner names a CPU.
    unsigned long trans_start;
    unsigned long trans_timeout;
    unsigned long state;                // __QUEUE_STATE_* bits
    struct dql dql;
};

// One receive queue. Both steering tables are replaced as a whole under RCU, so a reader must
// fetch the pointer once inside a read-side section and keep using that copy.
struct netdev_rx_queue {
    struct rps_map *rps_map;                    // RCU
    struct rps_dev_flow_table *rps_flow_table;  // RCU
    struct kobject kobj;
    struct net_device *dev;
};

// ---- NAPI and the per-CPU receive state ---------------------------------------------------

enum {
    // Bit numbers in napi_struct.state. SCHED is 0, so it must be used through bit operations; as
    // a mask it would match nothing.
    NAPI_STATE_SCHED = 0,
    NAPI_STATE_DISABLE = 1,
    NAPI_STATE_NPSVC = 2,
    NAPI_STATE_HASHED = 3,
};

// One polling context, normally embedded in driver data. It has separate links for the CPU's poll
// list and the device's own list because it is on both while polling is scheduled.
struct napi_struct {
    struct list_head poll_list;         // in a CPU's softnet_data.poll_list
    unsigned long state;
    int weight;
    unsigned int gro_count;
    // Handles at most budget received packets and returns how many it handled. When it runs out of
    // work below the budget, it completes the context so that interrupts can take over again.
    int (*poll)(struct napi_struct *napi, int budget);
    spinlock_t poll_lock;               // taken while netpoll is active on the device
    int poll_owner;
    struct net_device *dev;
    // Packets held back for merging with later segments of the same flow; gro_count keeps their
    // number so that the list need not be walked.
    struct sk_buff *gro_list;
    struct sk_buff *skb;
    struct list_head dev_list;          // in the device's napi_list
    struct hlist_node napi_hash_node;
    unsigned int napi_id;
};

// Ends in a flexible array that sizeof does not include, so an allocation has to add num_buckets
// bytes. Because num_buckets is a power of two, a hash can be reduced to a bucket with a mask
// instead of a division.
struct sd_flow_limit {
    u64 count;
    unsigned int num_buckets;           // a power of two
    unsigned int history_head;
    u16 history[128];
    u8 buckets[];
};

// Receive and transmit-completion work of one CPU. The owning CPU does most of the work here,
// while other CPUs may still hand it packets through input_pkt_queue, so that queue needs locking
// even though the structure is per-CPU.
struct softnet_data {
    struct Qdisc *output_queue;
    // Address of the link to fill on the next append, which makes adding at the tail
    // constant-time. With an empty list it must point at output_queue itself, so emptying the list
    // means resetting both members, and the structure cannot be copied or moved.
    struct Qdisc **output_queue_tailp;
    struct list_head poll_list;
    struct sk_buff *completion_queue;
    struct sk_buff_head process_queue;
    unsigned int processed;
    unsigned int time_squeeze;
    unsigned int cpu_collision;
    unsigned int received_rps;
    // Head of a chain of other CPUs' softnet_data that are to be notified. The chain runs through
    // each target's own rps_ipi_next, so a structure can be on one such chain at a time.
    struct softnet_data *rps_ipi_list;
    struct call_single_data csd;
    struct softnet_data *rps_ipi_next;
    unsigned int cpu;
    unsigned int input_queue_head;
    unsigned int input_queue_tail;
    unsigned int dropped;
    struct sk_buff_head input_pkt_queue;
    // A polling context that belongs to the CPU rather than to a device, so packets queued by
    // netif_rx are processed by the same polling loop as those of NAPI drivers.
    struct napi_struct backlog;
    struct sk_buff_head tofree_queue;
    // Held by pointer, since a structure that ends in a flexible array cannot have its buckets
    // embedded here.
    struct sd_flow_limit *flow_limit;
};

// Aligned to a cache line because other CPUs write to it too; otherwise their writes would also
// slow down access to unrelated per-CPU data beside it.
DECLARE_PER_CPU_SHARED_ALIGNED(struct softnet_data, softnet_data);

// ---- protocol handlers ----------------------------------------------------------------

struct packet_type {
    __be16 type;                        // network order; htons(ETH_P_ALL) makes a tap
    struct net_device *dev;             // only this device's packets, or all when null
    // dev is the device the packet is now attributed to, orig_dev the one it first arrived on.
    // They differ when a stacked device such as a VLAN or bond has taken the packet over.
    int (*func)(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt,
                struct net_device *orig_dev);
    bool (*id_match)(struct packet_type *ptype, struct sock *sk);
    void *af_packet_priv;
    // Link in ptype_all or in a ptype_base bucket. The registrant provides the storage, so the
    // structure must remain valid until dev_remove_pack has returned.
    struct list_head list;
};

#define PTYPE_HASH_SIZE 16
// Works as a mask because the table size is a power of two. For ARP, 0x0806 in host order, 0x0806
// & 15 selects bucket 6.
#define PTYPE_HASH_MASK (PTYPE_HASH_SIZE - 1)

// ---- operations ---------------------------------------------------------------------------

typedef u16 (*select_queue_fallback_t)(struct net_device *dev, struct sk_buff *skb);

// Driver entry points. The device refers to the table through a const pointer and one table can
// serve many devices, so per-device state belongs in the area returned by netdev_priv.
struct net_device_ops {
    int (*ndo_init)(struct net_device *dev);
    void (*ndo_uninit)(struct net_device *dev);
    int (*ndo_open)(struct net_device *dev);
    int (*ndo_stop)(struct net_device *dev);
    // NETDEV_TX_OK means the driver has taken the packet, even if it then dropped it. With
    // NETDEV_TX_BUSY the packet still belongs to the caller, so the driver must not have freed or
    // kept it.
    netdev_tx_t (*ndo_start_xmit)(struct sk_buff *skb, struct net_device *dev);
    // Returns the index of a transmit queue. fallback is the stack's own choice, for a driver that
    // wants to steer some packets and leave the rest to the default.
    u16 (*ndo_select_queue)(struct net_device *dev, struct sk_buff *skb, void *accel_priv,
                            select_queue_fallback_t fallback);
    void (*ndo_change_rx_flags)(struct net_device *dev, int flags);
    void (*ndo_set_rx_mode)(struct net_device *dev);
    int (*ndo_set_mac_address)(struct net_device *dev, void *addr);
    int (*ndo_validate_addr)(struct net_device *dev);
    int (*ndo_do_ioctl)(struct net_device *dev, struct ifreq *ifr, int cmd);
    int (*ndo_set_config)(struct net_device *dev, struct ifmap *map);
    int (*ndo_change_mtu)(struct net_device *dev, int new_mtu);
    int (*ndo_neigh_setup)(struct net_device *dev, struct neigh_parms *parms);
    void (*ndo_tx_timeout)(struct net_device *dev);
    // Fills storage supplied by the caller with 64-bit counters. ndo_get_stats below returns a
    // pointer to unsigned long counters instead, which netdev_stats_to_stats64 converts.
    struct rtnl_link_stats64 *(*ndo_get_stats64)(struct net_device *dev,
                                                 struct rtnl_link_stats64 *storage);
    struct net_device_stats *(*ndo_get_stats)(struct net_device *dev);
    int (*ndo_vlan_rx_add_vid)(struct net_device *dev, __be16 proto, u16 vid);
    int (*ndo_vlan_rx_kill_vid)(struct net_device *dev, __be16 proto, u16 vid);
    void (*ndo_poll_controller)(struct net_device *dev);
    int (*ndo_netpoll_setup)(struct net_device *dev, struct netpoll_info *info, gfp_t gfp);
    void (*ndo_netpoll_cleanup)(struct net_device *dev);
    int (*ndo_busy_poll)(struct napi_struct *napi);
    int (*ndo_set_vf_mac)(struct net_device *dev, int queue, u8 *mac);
    int (*ndo_set_vf_vlan)(struct net_device *dev, int queue, u16 vlan, u8 qos);
    int (*ndo_set_vf_tx_rate)(struct net_device *dev, int vf, int rate);
    int (*ndo_set_vf_spoofchk)(struct net_device *dev, int vf, bool setting);
    int (*ndo_get_vf_config)(struct net_device *dev, int vf, struct ifla_vf_info *ivf);
    int (*ndo_set_vf_link_state)(struct net_device *dev, int vf, int link_state);
    int (*ndo_set_vf_port)(struct net_device *dev, int vf, struct nlattr *port[]);
    int (*ndo_get_vf_port)(struct net_device *dev, int vf, struct sk_buff *skb);
    int (*ndo_setup_tc)(struct net_device *dev, u8 tc);
    int (*ndo_fcoe_enable)(struct net_device *dev);
    int (*ndo_fcoe_disable)(struct net_device *dev);
    int (*ndo_fcoe_ddp_setup)(struct net_device *dev, u16 xid, struct scatterlist *sgl,
                              unsigned int sgc);
    int (*ndo_fcoe_ddp_done)(struct net_device *dev, u16 xid);
    int (*ndo_fcoe_ddp_target)(struct net_device *dev, u16 xid, struct scatterlist *sgl,
                               unsigned int sgc);
    int (*ndo_fcoe_get_hbainfo)(struct net_device *dev, struct netdev_fcoe_hbainfo *hbainfo);
    int (*ndo_fcoe_get_wwn)(struct net_device *dev, u64 *wwn, int type);
    int (*ndo_rx_flow_steer)(struct net_device *dev, const struct sk_buff *skb, u16 rxq_index,
                             u32 flow_id);
    int (*ndo_add_slave)(struct net_device *dev, struct net_device *slave_dev);
    int (*ndo_del_slave)(struct net_device *dev, struct net_device *slave_dev);
    // Takes a proposed feature set and returns it adjusted to what the device can combine.
    // ndo_set_features is the separate step that applies a set to the hardware, so this one should
    // change no device state.
    netdev_features_t (*ndo_fix_features)(struct net_device *dev, netdev_features_t features);
    int (*ndo_set_features)(struct net_device *dev, netdev_features_t features);
    int (*ndo_neigh_construct)(struct neighbour *n);
    void (*ndo_neigh_destroy)(struct neighbour *n);
    int (*ndo_fdb_add)(struct ndmsg *ndm, struct nlattr *tb[], struct net_device *dev,
                       const unsigned char *addr, u16 flags);
    int (*ndo_fdb_del)(struct ndmsg *ndm, struct nlattr *tb[], struct net_device *dev,
                       const unsigned char *addr);
    int (*ndo_fdb_dump)(struct sk_buff *skb, struct netlink_callback *cb, struct net_device *dev,
                        int idx);
    int (*ndo_bridge_setlink)(struct net_device *dev, struct nlmsghdr *nlh);
    int (*ndo_bridge_getlink)(struct sk_buff *skb, u32 pid, u32 seq, struct net_device *dev,
                              u32 filter_mask);
    int (*ndo_bridge_dellink)(struct net_device *dev, struct nlmsghdr *nlh);
    int (*ndo_change_carrier)(struct net_device *dev, bool new_carrier);
    int (*ndo_get_phys_port_id)(struct net_device *dev, struct netdev_phys_port_id *ppid);
    void (*ndo_add_vxlan_port)(struct net_device *dev, sa_family_t sa_family, __be16 port);
    void (*ndo_del_vxlan_port)(struct net_device *dev, sa_family_t sa_family, __be16 port);
    // The returned pointer is the handle for the offloaded station; the same value comes back as
    // priv in ndo_dfwd_del_station and ndo_dfwd_start_xmit.
    void *(*ndo_dfwd_add_station)(struct net_device *pdev, struct net_device *dev);
    void (*ndo_dfwd_del_station)(struct net_device *pdev, void *priv);
    netdev_tx_t (*ndo_dfwd_start_xmit)(struct sk_buff *skb, struct net_device *dev, void *priv);
    // Nesting level for lock checking. Stacked devices take locks of the same class one inside the
    // other, and distinct subclasses keep that from being reported as a deadlock.
    int (*ndo_get_lock_subclass)(struct net_device *dev);
};

#define MAX_PHYS_PORT_ID_LEN 32
// An opaque identifier of variable length: only the first id_len bytes of id count, and id_len
// must not exceed 32.
struct netdev_phys_port_id {
    unsigned char id[MAX_PHYS_PORT_ID_LEN];
    unsigned char id_len;
};

// A contiguous range of transmit queues serving one traffic class, from offset up to offset +
// count - 1.
struct netdev_tc_txq {
    u16 count;
    u16 offset;
};

// ---- the device ---------------------------------------------------------------------------

struct net_device {
    char name[IFNAMSIZ];
    struct hlist_node name_hlist;       // namespace's name hash; RCU
    char *ifalias;
    unsigned long mem_end;
    unsigned long mem_start;
    unsigned long base_addr;
    int irq;
    unsigned long state;                // __LINK_STATE_* bits, atomic bit operations

    // The device has a link of its own for each list it can be on, so being on the namespace list
    // does not stop it from being on an unregister or close batch as well.
    struct list_head dev_list;          // namespace's dev_base_head; RCU
    struct list_head napi_list;
    struct list_head unreg_list;
    struct list_head close_list;

    struct {
        struct list_head upper;
        struct list_head lower;
    } adj_list;
    struct {
        struct list_head upper;
        struct list_head lower;
    } all_adj_list;

    netdev_features_t features;
    netdev_features_t hw_features;
    netdev_features_t wanted_features;
    netdev_features_t vlan_features;
    netdev_features_t hw_enc_features;
    netdev_features_t mpls_features;

    int ifindex;
    int iflink;

    struct net_device_stats stats;
    // Kept apart from stats.rx_dropped because several CPUs can drop packets for one device at
    // once, and increments of a plain counter could be lost.
    atomic_long_t rx_dropped;

    const struct iw_handler_def *wireless_handlers;
    struct iw_public_data *wireless_data;

    const struct net_device_ops *netdev_ops;
    const struct ethtool_ops *ethtool_ops;
    const void *fwd_ops;
    const struct header_ops *header_ops;

    // Interface flags visible to user space. priv_flags uses the same numbers for other things:
    // 0x1 is IFF_UP here but IFF_802_1Q_VLAN there, so testing the wrong word compiles and quietly
    // gives a wrong answer.
    unsigned int flags;
    unsigned int priv_flags;
    unsigned short gflags;
    unsigned short padded;

    unsigned char operstate;
    unsigned char link_mode;
    unsigned char if_port;
    unsigned char dma;

    unsigned int mtu;
    unsigned short type;
    unsigned short hard_header_len;
    // Extra space in front of the link header. LL_RESERVED_SPACE adds it to hard_header_len: 14 +
    // 0 gives (14 & ~15) + 16 = 16, and 14 + 4 gives (18 & ~15) + 16 = 32. The result is always
    // greater than the sum, by 1 to 16 bytes.
    unsigned short needed_headroom;
    unsigned short needed_tailroom;

    unsigned char perm_addr[MAX_ADDR_LEN];
    unsigned char addr_assign_type;
    unsigned char addr_len;
    unsigned short neigh_priv_len;
    unsigned short dev_id;

    spinlock_t addr_list_lock;          // guards uc, mc and the receive-mode programming
    struct netdev_hw_addr_list uc;
    struct netdev_hw_addr_list mc;
    struct netdev_hw_addr_list dev_addrs;   // under rtnl_lock

    struct kset *queues_kset;
    bool uc_promisc;
    // A count, not a switch: several users can ask for promiscuous mode independently, and it has
    // to last until the final one lets go. allmulti works in the same way.
    unsigned int promiscuity;
    unsigned int allmulti;

    struct vlan_info *vlan_info;
    void *tipc_ptr;
    void *atalk_ptr;
    struct in_device *ip_ptr;
    void *dn_ptr;
    struct inet6_dev *ip6_ptr;
    void *ax25_ptr;
    struct wireless_dev *ieee80211_ptr;

    unsigned long last_rx;
    // A pointer, so sizeof gives the pointer's size and not the address length; use addr_len.
    // Removing or reordering the first entry of dev_addrs would leave it stale.
    unsigned char *dev_addr;            // the addr of dev_addrs' first entry

    struct netdev_rx_queue *_rx;
    // Number of queues allocated in _rx. real_num_rx_queues is how many of them are in use and
    // must not exceed this.
    unsigned int num_rx_queues;
    unsigned int real_num_rx_queues;

    rx_handler_func_t *rx_handler;      // RCU; published after rx_handler_data
    void *rx_handler_data;
    struct netdev_queue *ingress_queue; // RCU, made on demand

    unsigned char broadcast[MAX_ADDR_LEN];

    struct netdev_queue *_tx;
    // Number of queues allocated in _tx, fixed by the allocation. real_num_tx_queues can be
    // changed later within that limit, so code that sets up or tears down queues must cover
    // num_tx_queues.
    unsigned int num_tx_queues;
    unsigned int real_num_tx_queues;
    struct Qdisc *qdisc;
    unsigned long tx_queue_len;
    spinlock_t tx_global_lock;          // serialises freezing of all transmit queues

    struct xps_dev_maps *xps_maps;      // RCU
    struct cpu_rmap *rx_cpu_rmap;

    unsigned long trans_start;
    int watchdog_timeo;
    struct timer_list watchdog_timer;

    // dev_hold and dev_put touch only the running CPU's slot, which keeps references cheap on hot
    // paths but makes the total expensive to read.
    int *pcpu_refcnt;                   // per-CPU reference counts

    struct list_head todo_list;         // in net_todo_list
    struct hlist_node index_hlist;      // namespace's index hash; RCU
    struct list_head link_watch_list;

    unsigned char reg_state;
    bool dismantle;
    unsigned short rtnl_link_state;

    void (*destructor)(struct net_device *dev);
    struct netpoll_info *npinfo;        // RCU
    struct net *nd_net;

    // All members share one pointer. A device that uses lstats or one of the other statistics
    // pointers cannot use ml_priv too, since storing one overwrites the other.
    union {
        void *ml_priv;
        struct pcpu_lstats *lstats;
        struct pcpu_sw_netstats *tstats;
        struct pcpu_dstats *dstats;
        struct pcpu_vstats *vstats;
    };
    struct garp_port *garp_port;
    struct mrp_port *mrp_port;

    // Embedded by value, so the net_device lives exactly as long as this object. The memory may be
    // freed only from its release, since sysfs can hold a reference after the driver has finished.
    struct device dev;                  // its kobject holds the last reference
    const struct attribute_group *sysfs_groups[4];
    const struct attribute_group *sysfs_rx_queue_group;

    const struct rtnl_link_ops *rtnl_link_ops;

    unsigned int gso_max_size;
    unsigned short gso_max_segs;

    const struct dcbnl_rtnl_ops *dcbnl_ops;
    // Traffic classes in use. A priority is mapped in two steps: if prio_tc_map[5] is 2 and
    // tc_to_txq[2] has count 4 and offset 8, packets of priority 5 go to one of queues 8 to 11.
    u8 num_tc;
    struct netdev_tc_txq tc_to_txq[TC_MAX_QUEUE];
    u8 prio_tc_map[TC_BITMASK + 1];
    unsigned int fcoe_ddp_xid;
    struct netprio_map *priomap;        // RCU
    struct phy_device *phydev;
    struct lock_class_key *qdisc_tx_busylock;
    int group;
};

// Subtracts the offset of the embedded member, so it is valid only for a struct device that really
// lies inside a net_device.
#define to_net_dev(d) container_of(d, struct net_device, dev)
#define NETDEV_ALIGN_MASK (NETDEV_ALIGN - 1)

// The driver's private area, 32-byte aligned after the structure.
static inline void *netdev_priv(const struct net_device *dev)
{
    // Rounds the structure size up to a multiple of 32. Were it 2100 bytes, (2100 + 31) & ~31
    // would put the private area at offset 2112. The offset is computed and not stored, so the
    // allocation has to use the same rounding.
    return (char *)dev + ((sizeof(struct net_device) + NETDEV_ALIGN_MASK) & ~NETDEV_ALIGN_MASK);
}

// Use it before registration, because the parent decides where the device appears in the sysfs
// tree.
#define SET_NETDEV_DEV(net, pdev) ((net)->dev.parent = (pdev))
#define SET_NETDEV_DEVTYPE(net, devtype) ((net)->dev.type = (devtype))

// Returns the bare pointer without taking a reference on the namespace.
static inline struct net *dev_net(const struct net_device *dev)
{
    return dev->nd_net;
}

// Only stores the pointer. It does not move the device between the namespaces' lists and hashes,
// so a registered device must go through dev_change_net_namespace.
static inline void dev_net_set(struct net_device *dev, struct net *net)
{
    dev->nd_net = net;
}

static inline bool netif_running(const struct net_device *dev)
{
    return test_bit(__LINK_STATE_START, &dev->state);
}

static inline bool netif_device_present(const struct net_device *dev)
{
    return test_bit(__LINK_STATE_PRESENT, &dev->state);
}

// The bit records the absence of a carrier, so a device with a zeroed state word reports a link
// until something sets the bit. A driver that can detect its link should call netif_carrier_off
// before the first real report.
static inline bool netif_carrier_ok(const struct net_device *dev)
{
    return !test_bit(__LINK_STATE_NOCARRIER, &dev->state);
}

static inline bool netif_dormant(const struct net_device *dev)
{
    return test_bit(__LINK_STATE_DORMANT, &dev->state);
}

// UNKNOWN counts as up because many devices never report an operational state, and they would
// otherwise look permanently down.
static inline bool netif_oper_up(const struct net_device *dev)
{
    return dev->operstate == IF_OPER_UP || dev->operstate == IF_OPER_UNKNOWN;
}

// Looks at the allocated queues, not the active ones: a device allocated with 8 queues and running
// on 1 is still multiqueue.
static inline bool netif_is_multiqueue(const struct net_device *dev)
{
    return dev->num_tx_queues > 1;
}

// No range check is made; index must be below num_tx_queues.
static inline struct netdev_queue *netdev_get_tx_queue(const struct net_device *dev,
                                                        unsigned int index)
{
    return &dev->_tx[index];
}

// Uses queue_mapping as it stands, so the queue must have been chosen for this same device
// beforehand. A mapping left from another device could index past _tx.
static inline struct netdev_queue *skb_get_tx_queue(const struct net_device *dev,
                                                     const struct sk_buff *skb)
{
    return netdev_get_tx_queue(dev, skb->queue_mapping);
}

// Visits every allocated queue in index order, including those beyond real_num_tx_queues. It takes
// no lock, and since f returns nothing the walk cannot be cut short.
static inline void netdev_for_each_tx_queue(struct net_device *dev,
                                            void (*f)(struct net_device *, struct netdev_queue *,
                                                      void *),
                                            void *arg)
{
    for (unsigned int i = 0; i < dev->num_tx_queues; i++)
        f(dev, &dev->_tx[i], arg);
}

// Reports the driver's own stop only. With state 2 (STACK_XOFF alone) this is false while
// netif_xmit_stopped is true.
static inline bool netif_tx_queue_stopped(const struct netdev_queue *q)
{
    return test_bit(__QUEUE_STATE_DRV_XOFF, &q->state);
}

static inline bool netif_xmit_stopped(const struct netdev_queue *q)
{
    return q->state & QUEUE_STATE_ANY_XOFF;
}

// The test to make before handing a packet to the driver: state 4, frozen but not stopped, is true
// here and false in netif_xmit_stopped. The answer is a snapshot and can change unless the queue's
// lock is held.
static inline bool netif_xmit_frozen_or_stopped(const struct netdev_queue *q)
{
    return q->state & QUEUE_STATE_ANY_XOFF_OR_FROZEN;
}

// Clears the driver's stop and nothing else. Packets already waiting in the discipline are not set
// moving; a driver that has regained room calls netif_tx_wake_queue for that.
static inline void netif_tx_start_queue(struct netdev_queue *q)
{
    clear_bit(__QUEUE_STATE_DRV_XOFF, &q->state);
}

// The bit is set atomically because the word is shared with the stack's stop and the freeze bit,
// which other CPUs may be changing at the same moment.
static inline void netif_tx_stop_queue(struct netdev_queue *q)
{
    set_bit(__QUEUE_STATE_DRV_XOFF, &q->state);
}

// Acts on queue 0 alone, as do netif_stop_queue and netif_queue_stopped, so these suit
// single-queue devices. A multiqueue driver must use the per-queue functions.
static inline void netif_start_queue(struct net_device *dev)
{
    netif_tx_start_queue(netdev_get_tx_queue(dev, 0));
}

static inline void netif_stop_queue(struct net_device *dev)
{
    netif_tx_stop_queue(netdev_get_tx_queue(dev, 0));
}

static inline bool netif_queue_stopped(const struct net_device *dev)
{
    return netif_tx_queue_stopped(netdev_get_tx_queue(dev, 0));
}

// An owner of -1 means that nobody holds _xmit_lock, as with a driver that transmits without it.
// The timestamp is then left alone, so unserialized senders do not all write to it.
static inline void txq_trans_update(struct netdev_queue *txq)
{
    if (txq->xmit_lock_owner != -1)
        txq->trans_start = jiffies;
}

// Plain walks such as this one need rtnl_lock or dev_base_lock to hold the list still, and the
// body must not unlink d.
#define for_each_netdev(net, d) list_for_each_entry(d, &(net)->dev_base_head, dev_list)
#define for_each_netdev_reverse(net, d) \
    list_for_each_entry_reverse(d, &(net)->dev_base_head, dev_list)
#define for_each_netdev_reverse_safe(net, d, n) \
    list_for_each_entry_safe_reverse(d, n, &(net)->dev_base_head, dev_list)
// For readers inside an RCU read-side section. A device found this way may vanish once the section
// ends unless dev_hold was called on it.
#define for_each_netdev_rcu(net, d) list_for_each_entry_rcu(d, &(net)->dev_base_head, dev_list)
// Remembers the following device in n before the body runs, so the body may unlink d. It does not
// protect against changes made by others, so the lock is still needed.
#define for_each_netdev_safe(net, d, n) \
    list_for_each_entry_safe(d, n, &(net)->dev_base_head, dev_list)
// Resumes with the device after d, so d must be valid and still on the list.
#define for_each_netdev_continue(net, d) \
    list_for_each_entry_continue(d, &(net)->dev_base_head, dev_list)
#define for_each_netdev_continue_rcu(net, d) \
    list_for_each_entry_continue_rcu(d, &(net)->dev_base_head, dev_list)
#define net_device_entry(lh) list_entry(lh, struct net_device, dev_list)

// Returns null for a namespace without devices; on the circular list, the head's next would
// otherwise be the head itself, which is no device.
static inline struct net_device *first_net_device(struct net *net)
{
    return list_empty(&net->dev_base_head) ? nullptr : net_device_entry(net->dev_base_head.next);
}

// The list is circular, so reaching the namespace's own head means the end and gives null.
// Repeated calls from first_net_device visit each device once, provided the list is held still.
static inline struct net_device *next_net_device(struct net_device *dev)
{
    struct list_head *lh = dev->dev_list.next;
    return lh == &dev_net(dev)->dev_base_head ? nullptr : net_device_entry(lh);
}

// Legacy boot parameters of one device ("netdev=" / "ether=").
struct netdev_boot_setup {
    char name[IFNAMSIZ];
    struct ifmap map;
};

extern "C" {

// ---- registry (net/core/dev.cpp) --------------------------------------------------------
extern rwlock_t dev_base_lock;
extern struct list_head net_todo_list;
extern struct raw_notifier_head netdev_chain;
extern wait_queue_head_t netdev_unregistering_wq;
// Serializes renames. The sequence count below does not keep writers apart by itself; it only lets
// a reader copying a name notice a concurrent change and retry.
extern struct mutex devnet_rename_mutex;
extern seqcount_t devnet_rename_seq;
extern int dev_boot_phase;
extern struct netdev_boot_setup dev_boot_setup[NETDEV_BOOT_SETUP_MAX];
extern const struct ethtool_ops default_ethtool_ops;
extern struct pernet_operations netdev_net_ops;
extern struct pernet_operations default_device_ops;

// Reserves sizeof_priv bytes behind the structure for the driver and calls setup to fill in the
// device type's defaults. txqs and rxqs set the upper limits for queues that can be used later.
struct net_device *alloc_netdev_mqs(int sizeof_priv, const char *name,
                                    void (*setup)(struct net_device *), unsigned int txqs,
                                    unsigned int rxqs);
void free_netdev(struct net_device *dev);
// The memory of a device (its release).
void netdev_freemem(struct net_device *dev);
// Prepares a device supplied by the caller that will never be registered, just to give NAPI
// contexts something to belong to. Its reg_state is NETREG_DUMMY.
int init_dummy_netdev(struct net_device *dev);
void netdev_set_default_ethtool_ops(struct net_device *dev, const struct ethtool_ops *ops);

bool dev_valid_name(const char *name);
int __dev_alloc_name(struct net *net, const char *name, char *buf);
int dev_alloc_name(struct net_device *dev, const char *name);
int dev_get_valid_name(struct net *net, struct net_device *dev, const char *name);
int dev_change_name(struct net_device *dev, const char *newname);
int netdev_get_name(struct net *net, char *name, int ifindex);
int dev_new_index(struct net *net);

// Three forms of lookup. The __ form needs rtnl_lock or dev_base_lock; the _rcu form is valid only
// inside the read-side section; the plain form takes a reference that the caller must drop with
// dev_put.
struct net_device *__dev_get_by_name(struct net *net, const char *name);
struct net_device *dev_get_by_name_rcu(struct net *net, const char *name);
struct net_device *dev_get_by_name(struct net *net, const char *name);
struct net_device *__dev_get_by_index(struct net *net, int ifindex);
struct net_device *dev_get_by_index_rcu(struct net *net, int ifindex);
struct net_device *dev_get_by_index(struct net *net, int ifindex);
struct net_device *dev_getbyhwaddr_rcu(struct net *net, unsigned short type, const char *ha);
struct net_device *__dev_getfirstbyhwtype(struct net *net, unsigned short type);
struct net_device *dev_getfirstbyhwtype(struct net *net, unsigned short type);
struct net_device *dev_get_by_flags_rcu(struct net *net, unsigned short flags,
                                        unsigned short mask);

int netdev_refcnt_read(const struct net_device *dev);

// For callers that already hold rtnl_lock. register_netdev takes the lock itself, so calling that
// one with the lock held would deadlock.
int register_netdevice(struct net_device *dev);
int register_netdev(struct net_device *dev);
// With a list head the device is only queued, to be finished by unregister_netdevice_many, so that
// many devices share the costly waits. With null it is unregistered by itself at once.
void unregister_netdevice_queue(struct net_device *dev, struct list_head *head);
void unregister_netdevice_many(struct list_head *head);
void unregister_netdev(struct net_device *dev);
// Final stage of unregistration, run after rtnl_lock is released. It waits for outstanding
// references to go, and their holders may need that lock to drop them.
void netdev_run_todo(void);
int dev_change_net_namespace(struct net_device *dev, struct net *net, const char *pat);

int register_netdevice_notifier(struct notifier_block *nb);
int unregister_netdevice_notifier(struct notifier_block *nb);
int call_netdevice_notifiers(unsigned long val, struct net_device *dev);
// Lets an event carry extra data: the caller passes the info member at the start of a larger
// structure, such as netdev_notifier_change_info.
int call_netdevice_notifiers_info(unsigned long val, struct net_device *dev,
                                  struct netdev_notifier_info *info);

int netdev_boot_setup_check(struct net_device *dev);
unsigned long netdev_boot_base(const char *prefix, int unit);

// Waits until packet processing that began earlier has left its RCU sections. It can sleep, so it
// must not be called in atomic context.
void synchronize_net(void);

// Reports a mutating call without rtnl_lock held; carries on.
void rtnl_assert_failed(const char *file, int line);

// The attribute has the compiler check the arguments against the format string, which is the third
// parameter here and the second in the functions per level.
void netdev_printk(const char *level, const struct net_device *dev, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void netdev_emerg(const struct net_device *dev, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
void netdev_alert(const struct net_device *dev, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
void netdev_crit(const struct net_device *dev, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
void netdev_err(const struct net_device *dev, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
void netdev_warn(const struct net_device *dev, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
void netdev_notice(const struct net_device *dev, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
void netdev_info(const struct net_device *dev, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
const char *netdev_drivername(const struct net_device *dev);

// ---- state changes -------------------------------------------------------------------
int dev_open(struct net_device *dev);
int dev_close(struct net_device *dev);
int dev_close_many(struct list_head *head);
int __dev_close(struct net_device *dev);
unsigned int dev_get_flags(const struct net_device *dev);
int __dev_change_flags(struct net_device *dev, unsigned int flags);
int dev_change_flags(struct net_device *dev, unsigned int flags);
void __dev_notify_flags(struct net_device *dev, unsigned int old_flags, unsigned int gchanges);
// inc is added to the count, so a user who passes 1 must later pass -1. Setting the flag directly
// would cut off the other users.
int dev_set_promiscuity(struct net_device *dev, int inc);
int dev_set_allmulti(struct net_device *dev, int inc);
// For callers already holding addr_list_lock; dev_set_rx_mode takes the lock itself.
void __dev_set_rx_mode(struct net_device *dev);
void dev_set_rx_mode(struct net_device *dev);
int dev_set_mtu(struct net_device *dev, int new_mtu);
int dev_set_mac_address(struct net_device *dev, struct sockaddr *sa);
int dev_change_carrier(struct net_device *dev, bool new_carrier);
int dev_get_phys_port_id(struct net_device *dev, struct netdev_phys_port_id *ppid);
void dev_set_group(struct net_device *dev, int new_group);
int dev_set_alias(struct net_device *dev, const char *alias, size_t len);
void netdev_state_change(struct net_device *dev);
void netdev_features_change(struct net_device *dev);
void netdev_notify_peers(struct net_device *dev);
int __netdev_update_features(struct net_device *dev);
void netdev_update_features(struct net_device *dev);
void netdev_change_features(struct net_device *dev);
netdev_features_t netdev_increment_features(netdev_features_t all, netdev_features_t one,
                                            netdev_features_t mask);
void dev_disable_lro(struct net_device *dev);
struct rtnl_link_stats64 *dev_get_stats(struct net_device *dev,
                                        struct rtnl_link_stats64 *storage);
void netdev_stats_to_stats64(struct rtnl_link_stats64 *stats64,
                             const struct net_device_stats *netdev_stats);
void netif_stacked_transfer_operstate(const struct net_device *rootdev, struct net_device *dev);
void netif_device_detach(struct net_device *dev);
void netif_device_attach(struct net_device *dev);
struct netdev_queue *dev_ingress_queue_create(struct net_device *dev);

// ---- hardware-address lists -------------------------------------------------------
void __hw_addr_init(struct netdev_hw_addr_list *list);
// Pushes addresses from from_list to to_list; note that the destination comes first.
// __hw_addr_unsync must later be given the same pair, or the pushed entries remain on the lower
// list.
int __hw_addr_sync(struct netdev_hw_addr_list *to_list, struct netdev_hw_addr_list *from_list,
                   int addr_len);
void __hw_addr_unsync(struct netdev_hw_addr_list *to_list,
                      struct netdev_hw_addr_list *from_list, int addr_len);
void __hw_addr_flush(struct netdev_hw_addr_list *list);
int dev_addr_init(struct net_device *dev);
void dev_addr_flush(struct net_device *dev);
int dev_addr_add(struct net_device *dev, const unsigned char *addr, unsigned char addr_type);
int dev_addr_del(struct net_device *dev, const unsigned char *addr, unsigned char addr_type);
int dev_uc_add(struct net_device *dev, const unsigned char *addr);
// Differs from dev_uc_add in that an address already on the list is an error instead of gaining
// another reference.
int dev_uc_add_excl(struct net_device *dev, const unsigned char *addr);
int dev_uc_del(struct net_device *dev, const unsigned char *addr);
int dev_uc_sync(struct net_device *to, struct net_device *from);
// For one source feeding several destinations, as with a bond or team. sync_cnt lets an entry be
// counted per destination where plain sync treats it as done after the first.
int dev_uc_sync_multiple(struct net_device *to, struct net_device *from);
void dev_uc_unsync(struct net_device *to, struct net_device *from);
void dev_uc_flush(struct net_device *dev);
void dev_uc_init(struct net_device *dev);
int dev_mc_add(struct net_device *dev, const unsigned char *addr);
int dev_mc_add_global(struct net_device *dev, const unsigned char *addr);
int dev_mc_add_excl(struct net_device *dev, const unsigned char *addr);
int dev_mc_del(struct net_device *dev, const unsigned char *addr);
int dev_mc_del_global(struct net_device *dev, const unsigned char *addr);
int dev_mc_sync(struct net_device *to, struct net_device *from);
int dev_mc_sync_multiple(struct net_device *to, struct net_device *from);
void dev_mc_unsync(struct net_device *to, struct net_device *from);
void dev_mc_flush(struct net_device *dev);
void dev_mc_init(struct net_device *dev);

// ---- transmit (net/core/dev_xmit.cpp and the queueing disciplines) --------------------------
int dev_queue_xmit(struct sk_buff *skb);
int dev_queue_xmit_accel(struct sk_buff *skb, void *accel_priv);
int dev_hard_start_xmit(struct sk_buff *skb, struct net_device *dev, struct netdev_queue *txq);
void __netif_schedule(struct Qdisc *q);
void netif_schedule_queue(struct netdev_queue *txq);
void netif_tx_wake_queue(struct netdev_queue *dev_queue);
void __dev_kfree_skb_irq(struct sk_buff *skb, enum skb_free_reason reason);
void __dev_kfree_skb_any(struct sk_buff *skb, enum skb_free_reason reason);
netdev_features_t netif_skb_dev_features(struct sk_buff *skb, const struct net_device *dev);
__be16 skb_network_protocol(struct sk_buff *skb, int *depth);
int skb_checksum_help(struct sk_buff *skb);
void skb_warn_bad_offload(const struct sk_buff *skb);
// Changes how many queues are in use. txq must lie between 1 and num_tx_queues, since no new
// queues are allocated.
int netif_set_real_num_tx_queues(struct net_device *dev, unsigned int txq);
int netif_set_real_num_rx_queues(struct net_device *dev, unsigned int rxq);
struct netdev_queue *netdev_pick_tx(struct net_device *dev, struct sk_buff *skb,
                                    void *accel_priv);
u16 __netdev_pick_tx(struct net_device *dev, struct sk_buff *skb);
void netif_carrier_on(struct net_device *dev);
void netif_carrier_off(struct net_device *dev);
void dev_init_scheduler(struct net_device *dev);
void dev_shutdown(struct net_device *dev);
void dev_activate(struct net_device *dev);
void dev_deactivate(struct net_device *dev);
void dev_deactivate_many(struct list_head *head);

// ---- receive (net/core/dev_rx.cpp) -------------------------------------------------------
extern int netdev_max_backlog;
extern int netdev_budget;
extern int weight_p;
extern int netdev_tstamp_prequeue;
extern int netdev_flow_limit_table_len;
extern struct list_head ptype_all;
// Handlers for one protocol, hashed by type, while ptype_all holds the taps that see every
// protocol. ptype_lock covers changes to both; the receive path reads them under RCU.
extern struct list_head ptype_base[PTYPE_HASH_SIZE];
extern spinlock_t ptype_lock;
int netif_rx(struct sk_buff *skb);
int netif_rx_ni(struct sk_buff *skb);
int netif_receive_skb(struct sk_buff *skb);
int __netif_receive_skb(struct sk_buff *skb);
void netif_napi_add(struct net_device *dev, struct napi_struct *napi,
                    int (*poll)(struct napi_struct *, int), int weight);
void netif_napi_del(struct napi_struct *napi);
void __napi_schedule(struct napi_struct *n);
void __napi_complete(struct napi_struct *n);
void napi_complete(struct napi_struct *n);
// Waits for a poll in progress to finish and can sleep. The context then cannot be scheduled until
// it is enabled again, so calling this twice in a row hangs.
void napi_disable(struct napi_struct *n);
void flush_backlog(void *arg);
void dev_add_pack(struct packet_type *pt);
// Unlinks the handler without waiting, so a CPU may still be inside func. dev_remove_pack also
// waits for such readers, after which the structure can be freed.
void __dev_remove_pack(struct packet_type *pt);
void dev_remove_pack(struct packet_type *pt);
// A device has a single rx_handler slot, so it can be claimed by one user at a time. The data is
// stored before the handler, so a reader that sees the handler also sees its data.
int netdev_rx_handler_register(struct net_device *dev, rx_handler_func_t *rx_handler,
                               void *rx_handler_data);
void netdev_rx_handler_unregister(struct net_device *dev);
int dev_forward_skb(struct net_device *dev, struct sk_buff *skb);
int dev_loopback_xmit(struct sk_buff *skb);
void netdev_rx_csum_fault(struct net_device *dev);

// ---- link watch (net/core/link_watch.cpp) ------------------------------------------------
void linkwatch_fire_event(struct net_device *dev);
void linkwatch_run_queue(void);
void linkwatch_forget_dev(struct net_device *dev);
void linkwatch_init_dev(struct net_device *dev);

// ---- device ioctls and the sysfs class -------------------------------------------------
int dev_ioctl(struct net *net, unsigned int cmd, user_ptr<void> arg);
// A family's SIOCGIFCONF callback: the bytes written to buf (or needed, when
// buf is null), or a negative value on a fault.
typedef int gifconf_func_t(struct net_device *dev, user_ptr<char> buf, int len);
// 0, or -EINVAL for a family of NPROTO or more.
int register_gifconf(unsigned int family, gifconf_func_t *gifconf);
// Loads the driver module of a missing interface, as the caller's
// capabilities allow. May sleep.
void dev_load(struct net *net, const char *name);
int netdev_register_kobject(struct net_device *dev);
void netdev_unregister_kobject(struct net_device *dev);
int netdev_kobject_init(void);
int dev_proc_init(void);

// ---- adjacency (upper and lower devices) ----------------------------------------------
bool netdev_has_any_upper_dev(struct net_device *dev);
struct net_device *netdev_master_upper_dev_get(struct net_device *dev);
void netdev_adjacent_rename_links(struct net_device *dev, char *oldname);

} // extern "C"

// The routing-netlink lock must be held; otherwise a report and a stack dump.
#define ASSERT_RTNL()                                  \
    do {                                               \
        if (!rtnl_is_locked()) [[unlikely]]            \
            rtnl_assert_failed(__FILE__, __LINE__);    \
    } while (0)

// Device references: one per-CPU counter, summed only while unregistering.
static inline void dev_hold(struct net_device *dev)
{
    // Touches just the running CPU's counter, with no lock and no shared cache line. The caller
    // must already have something that keeps the device alive, such as rtnl_lock, an RCU section
    // or another reference.
    this_cpu_inc(*dev->pcpu_refcnt);
}

// May run on a different CPU from the matching dev_hold: +1 on CPU 0 and -1 on CPU 1 leave one
// slot negative, yet the sum is 0. Only the sum has meaning, and dropping the last reference does
// not free anything here.
static inline void dev_put(struct net_device *dev)
{
    this_cpu_dec(*dev->pcpu_refcnt);
}

// The address-list lock, with bottom halves off.
static inline void netif_addr_lock_bh(struct net_device *dev)
{
    // Bottom halves must be off because packet processing in softirq context can take this lock
    // too; a softirq arriving on the CPU that holds it would spin forever.
    spin_lock_bh(&dev->addr_list_lock);
}

static inline void netif_addr_unlock_bh(struct net_device *dev)
{
    spin_unlock_bh(&dev->addr_list_lock);
}

// The ## before __VA_ARGS__ removes the comma when a message has no arguments beyond the format.
#define netdev_dbg(dev, fmt, ...) dynamic_netdev_dbg(dev, fmt, ##__VA_ARGS__)

// Device-message bits: which reports a driver's msg_enable lets through.
enum {
    // These are masks, unlike the state bits, and can be combined: 0x0003 enables DRV and PROBE
    // messages.
    NETIF_MSG_DRV = 0x0001,
    NETIF_MSG_PROBE = 0x0002,
    NETIF_MSG_LINK = 0x0004,
    NETIF_MSG_TIMER = 0x0008,
    NETIF_MSG_IFDOWN = 0x0010,
    NETIF_MSG_IFUP = 0x0020,
    NETIF_MSG_RX_ERR = 0x0040,
    NETIF_MSG_TX_ERR = 0x0080,
    NETIF_MSG_TX_QUEUED = 0x0100,
    NETIF_MSG_INTR = 0x0200,
    NETIF_MSG_TX_DONE = 0x0400,
    NETIF_MSG_RX_STATUS = 0x0800,
    NETIF_MSG_PKTDATA = 0x1000,
    NETIF_MSG_HW = 0x2000,
    NETIF_MSG_WOL = 0x4000,
};
// p may be any structure pointer with a msg_enable member, usually the driver's private data. The
// result is the masked bit, not 0 or 1: netif_msg_hw yields 0x2000. The lower-case suffixes are
// what netif_level pastes onto netif_msg_.
#define netif_msg_drv(p) ((p)->msg_enable & NETIF_MSG_DRV)
#define netif_msg_probe(p) ((p)->msg_enable & NETIF_MSG_PROBE)
#define netif_msg_link(p) ((p)->msg_enable & NETIF_MSG_LINK)
#define netif_msg_timer(p) ((p)->msg_enable & NETIF_MSG_TIMER)
#define netif_msg_ifdown(p) ((p)->msg_enable & NETIF_MSG_IFDOWN)
#define netif_msg_ifup(p) ((p)->msg_enable & NETIF_MSG_IFUP)
#define netif_msg_rx_err(p) ((p)->msg_enable & NETIF_MSG_RX_ERR)
#define netif_msg_tx_err(p) ((p)->msg_enable & NETIF_MSG_TX_ERR)
#define netif_msg_tx_queued(p) ((p)->msg_enable & NETIF_MSG_TX_QUEUED)
#define netif_msg_intr(p) ((p)->msg_enable & NETIF_MSG_INTR)
#define netif_msg_tx_done(p) ((p)->msg_enable & NETIF_MSG_TX_DONE)
#define netif_msg_rx_status(p) ((p)->msg_enable & NETIF_MSG_RX_STATUS)
#define netif_msg_pktdata(p) ((p)->msg_enable & NETIF_MSG_PKTDATA)
#define netif_msg_hw(p) ((p)->msg_enable & NETIF_MSG_HW)
#define netif_msg_wol(p) ((p)->msg_enable & NETIF_MSG_WOL)

// A device message when priv's msg_enable has the bit of type (rx_err...).
#define netif_level(level, priv, type, dev, fmt, ...)                                          \
    do {                                                                                       \
        if (netif_msg_##type(priv))                                                            \
            netdev_##level(dev, fmt, ##__VA_ARGS__);                                           \
    } while (0)
// For example, netif_err(priv, rx_err, dev, ...) becomes a call to netdev_err guarded by
// netif_msg_rx_err(priv). type must therefore be a bare suffix, not a NETIF_MSG_ constant. The
// message arguments are evaluated only when the bit is set.
#define netif_emerg(priv, type, dev, fmt, ...) netif_level(emerg, priv, type, dev, fmt, ##__VA_ARGS__)
#define netif_alert(priv, type, dev, fmt, ...) netif_level(alert, priv, type, dev, fmt, ##__VA_ARGS__)
#define netif_crit(priv, type, dev, fmt, ...) netif_level(crit, priv, type, dev, fmt, ##__VA_ARGS__)
#define netif_err(priv, type, dev, fmt, ...) netif_level(err, priv, type, dev, fmt, ##__VA_ARGS__)
#define netif_warn(priv, type, dev, fmt, ...) netif_level(warn, priv, type, dev, fmt, ##__VA_ARGS__)
#define netif_notice(priv, type, dev, fmt, ...) \
    netif_level(notice, priv, type, dev, fmt, ##__VA_ARGS__)
#define netif_info(priv, type, dev, fmt, ...) netif_level(info, priv, type, dev, fmt, ##__VA_ARGS__)
// Passes two filters: the msg_enable bit here, and then the dynamic debug switch behind
// netdev_dbg.
#define netif_dbg(priv, type, dev, fmt, ...) netif_level(dbg, priv, type, dev, fmt, ##__VA_ARGS__)

// Allocates one transmit and one receive queue, which also fixes the limit: such a device cannot
// grow more queues later.
static inline struct net_device *alloc_netdev(int sizeof_priv, const char *name,
                                              void (*setup)(struct net_device *))
{
    return alloc_netdev_mqs(sizeof_priv, name, setup, 1, 1);
}

// Needs rtnl_lock held, like the queueing form it calls. To remove many devices, collect them on a
// list instead.
static inline void unregister_netdevice(struct net_device *dev)
{
    unregister_netdevice_queue(dev, nullptr);
}

// Returns 0 when the device has no way to build a header, so the packet goes on unchanged.
// Otherwise the result of create is passed through as it is, including a negative value when the
// header could not be completed.
static inline int dev_hard_header(struct sk_buff *skb, struct net_device *dev,
                                  unsigned short type, const void *daddr, const void *saddr,
                                  unsigned int len)
{
    if (!dev->header_ops || !dev->header_ops->create)
        return 0;
    return dev->header_ops->create(skb, dev, type, daddr, saddr, len);
}

// Reads the device from skb->dev, which must be set. A return of 0 means haddr was not filled in,
// so check it before using the address; haddr should have room for MAX_ADDR_LEN bytes.
static inline int dev_parse_header(const struct sk_buff *skb, unsigned char *haddr)
{
    const struct net_device *dev = skb->dev;
    if (!dev->header_ops || !dev->header_ops->parse)
        return 0;
    return dev->header_ops->parse(skb, haddr);
}

// For hard interrupt context or with interrupts disabled, where a packet cannot be freed directly.
// Freeing is put off to softirq time, and the packet is counted as dropped.
static inline void dev_kfree_skb_irq(struct sk_buff *skb)
{
    __dev_kfree_skb_irq(skb, SKB_REASON_DROPPED);
}

// For code that may run in any context, at the price of a check for which way to free.
static inline void dev_kfree_skb_any(struct sk_buff *skb)
{
    __dev_kfree_skb_any(skb, SKB_REASON_DROPPED);
}

// The form for a packet that was sent successfully; using the dropping form there would make
// normal completions look like losses to drop monitoring.
static inline void dev_consume_skb_any(struct sk_buff *skb)
{
    __dev_kfree_skb_any(skb, SKB_REASON_CONSUMED);
}

// Null until dev_ingress_queue_create has made the queue. This is a plain read of an RCU pointer,
// so it suits configuration code under rtnl_lock.
static inline struct netdev_queue *dev_ingress_queue(struct net_device *dev)
{
    return dev->ingress_queue;
}

// Gives the real name only in the REGISTERED stage, so messages logged before registration or
// during removal show the placeholder. The returned pointer may refer to the device's own buffer:
// it is not a copy and must not outlive the device.
static inline const char *netdev_name(const struct net_device *dev)
{
    if (dev->reg_state != NETREG_REGISTERED)
        return "(unregistered net_device)";
    return dev->name;
}

// The transmit side: locks, queue wake-up, steering maps.
#include <tovra/netdev_xmit.h>
