#pragma once
// Link messages on the wire: attributes and the statistics records.
#include <tovra/types.h>

struct rtnl_link_stats {
    __u32 rx_packets;
    __u32 tx_packets;
    __u32 rx_bytes;
    __u32 tx_bytes;
    __u32 rx_errors;
    __u32 tx_errors;
    __u32 rx_dropped;
    __u32 tx_dropped;
    __u32 multicast;
    __u32 collisions;
    __u32 rx_length_errors;
    __u32 rx_over_errors;
    __u32 rx_crc_errors;
    __u32 rx_frame_errors;
    __u32 rx_fifo_errors;
    __u32 rx_missed_errors;
    __u32 tx_aborted_errors;
    __u32 tx_carrier_errors;
    __u32 tx_fifo_errors;
    __u32 tx_heartbeat_errors;
    __u32 tx_window_errors;
    __u32 rx_compressed;
    __u32 tx_compressed;
};
static_assert(sizeof(struct rtnl_link_stats) == 92);

struct rtnl_link_stats64 {
    __u64 rx_packets;
    __u64 tx_packets;
    __u64 rx_bytes;
    __u64 tx_bytes;
    __u64 rx_errors;
    __u64 tx_errors;
    __u64 rx_dropped;
    __u64 tx_dropped;
    __u64 multicast;
    __u64 collisions;
    __u64 rx_length_errors;
    __u64 rx_over_errors;
    __u64 rx_crc_errors;
    __u64 rx_frame_errors;
    __u64 rx_fifo_errors;
    __u64 rx_missed_errors;
    __u64 tx_aborted_errors;
    __u64 tx_carrier_errors;
    __u64 tx_fifo_errors;
    __u64 tx_heartbeat_errors;
    __u64 tx_window_errors;
    __u64 rx_compressed;
    __u64 tx_compressed;
};
static_assert(sizeof(struct rtnl_link_stats64) == 184);

struct rtnl_link_ifmap {
    __u64 mem_start;
    __u64 mem_end;
    __u64 base_addr;
    __u16 irq;
    __u8 dma;
    __u8 port;
} __attribute__((packed));
static_assert(sizeof(struct rtnl_link_ifmap) == 28);

enum {
    IFLA_UNSPEC,
    IFLA_ADDRESS,
    IFLA_BROADCAST,
    IFLA_IFNAME,
    IFLA_MTU,
    IFLA_LINK,
    IFLA_QDISC,
    IFLA_STATS,
    IFLA_COST,
    IFLA_PRIORITY,
    IFLA_MASTER,
    IFLA_WIRELESS,
    IFLA_PROTINFO,
    IFLA_TXQLEN,
    IFLA_MAP,
    IFLA_WEIGHT,
    IFLA_OPERSTATE,
    IFLA_LINKMODE,
    IFLA_LINKINFO,
    IFLA_NET_NS_PID,
    IFLA_IFALIAS,
    IFLA_NUM_VF,
    IFLA_VFINFO_LIST,
    IFLA_STATS64,
    IFLA_VF_PORTS,
    IFLA_PORT_SELF,
    IFLA_AF_SPEC,
    IFLA_GROUP,
    IFLA_NET_NS_FD,
    IFLA_EXT_MASK,
    IFLA_PROMISCUITY,
    IFLA_NUM_TX_QUEUES,
    IFLA_NUM_RX_QUEUES,
    IFLA_CARRIER,
    IFLA_PHYS_PORT_ID,
    __IFLA_MAX,
};
#define IFLA_MAX (__IFLA_MAX - 1)
static_assert(IFLA_PHYS_PORT_ID == 34);

#define RTEXT_FILTER_VF 1

enum {
    IFLA_INFO_UNSPEC,
    IFLA_INFO_KIND,
    IFLA_INFO_DATA,
    IFLA_INFO_XSTATS,
    IFLA_INFO_SLAVE_KIND,
    IFLA_INFO_SLAVE_DATA,
    __IFLA_INFO_MAX,
};
#define IFLA_INFO_MAX (__IFLA_INFO_MAX - 1)

enum {
    IFLA_VF_INFO_UNSPEC,
    IFLA_VF_INFO,
    __IFLA_VF_INFO_MAX,
};
#define IFLA_VF_INFO_MAX (__IFLA_VF_INFO_MAX - 1)

enum {
    IFLA_VF_UNSPEC,
    IFLA_VF_MAC,
    IFLA_VF_VLAN,
    IFLA_VF_TX_RATE,
    IFLA_VF_SPOOFCHK,
    IFLA_VF_LINK_STATE,
    __IFLA_VF_MAX,
};
#define IFLA_VF_MAX (__IFLA_VF_MAX - 1)

struct ifla_vf_mac {
    __u32 vf;
    __u8 mac[32];
};
static_assert(sizeof(struct ifla_vf_mac) == 36);

struct ifla_vf_vlan {
    __u32 vf;
    __u32 vlan;
    __u32 qos;
};

struct ifla_vf_tx_rate {
    __u32 vf;
    __u32 rate;
};

struct ifla_vf_spoofchk {
    __u32 vf;
    __u32 setting;
};

struct ifla_vf_link_state {
    __u32 vf;
    __u32 link_state;
};

enum {
    IFLA_VF_PORT_UNSPEC,
    IFLA_VF_PORT,
    __IFLA_VF_PORT_MAX,
};
#define IFLA_VF_PORT_MAX (__IFLA_VF_PORT_MAX - 1)

enum {
    IFLA_PORT_UNSPEC,
    IFLA_PORT_VF,
    IFLA_PORT_PROFILE,
    IFLA_PORT_VSI_TYPE,
    IFLA_PORT_INSTANCE_UUID,
    IFLA_PORT_HOST_UUID,
    IFLA_PORT_REQUEST,
    IFLA_PORT_RESPONSE,
    __IFLA_PORT_MAX,
};
#define IFLA_PORT_MAX (__IFLA_PORT_MAX - 1)

// Port profiles of virtual-function ports (IFLA_PORT_*).
#define PORT_PROFILE_MAX 40
#define PORT_UUID_MAX    16
#define PORT_SELF_VF     -1

struct ifla_port_vsi {
    __u8 vsi_mgr_id;
    __u8 vsi_type_id[3];
    __u8 vsi_type_version;
    __u8 pad[3];
};
static_assert(sizeof(struct ifla_port_vsi) == 8);
