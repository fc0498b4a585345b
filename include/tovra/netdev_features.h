#pragma once
// Offload features of network devices: bit numbers and masks of the 64-bit
// feature sets (features, hw_features, wanted_features and the rest).
#include <tovra/types.h>

typedef u64 netdev_features_t;

enum {
    NETIF_F_SG_BIT = 0,
    NETIF_F_IP_CSUM_BIT = 1,
    __UNUSED_NETIF_F_2 = 2,
    NETIF_F_HW_CSUM_BIT = 3,
    NETIF_F_IPV6_CSUM_BIT = 4,
    NETIF_F_HIGHDMA_BIT = 5,
    NETIF_F_FRAGLIST_BIT = 6,
    NETIF_F_HW_VLAN_CTAG_TX_BIT = 7,
    NETIF_F_HW_VLAN_CTAG_RX_BIT = 8,
    NETIF_F_HW_VLAN_CTAG_FILTER_BIT = 9,
    NETIF_F_VLAN_CHALLENGED_BIT = 10,
    NETIF_F_GSO_BIT = 11,
    NETIF_F_LLTX_BIT = 12,
    NETIF_F_NETNS_LOCAL_BIT = 13,
    NETIF_F_GRO_BIT = 14,
    NETIF_F_LRO_BIT = 15,
    NETIF_F_GSO_SHIFT = 16,
    NETIF_F_TSO_BIT = NETIF_F_GSO_SHIFT,
    NETIF_F_UFO_BIT = 17,
    NETIF_F_GSO_ROBUST_BIT = 18,
    NETIF_F_TSO_ECN_BIT = 19,
    NETIF_F_TSO6_BIT = 20,
    NETIF_F_FSO_BIT = 21,
    NETIF_F_GSO_GRE_BIT = 22,
    NETIF_F_GSO_IPIP_BIT = 23,
    NETIF_F_GSO_SIT_BIT = 24,
    NETIF_F_GSO_UDP_TUNNEL_BIT = 25,
    NETIF_F_GSO_MPLS_BIT = 26,
    NETIF_F_GSO_LAST = NETIF_F_GSO_MPLS_BIT,
    NETIF_F_FCOE_CRC_BIT = 27,
    NETIF_F_SCTP_CSUM_BIT = 28,
    NETIF_F_FCOE_MTU_BIT = 29,
    NETIF_F_NTUPLE_BIT = 30,
    NETIF_F_RXHASH_BIT = 31,
    NETIF_F_RXCSUM_BIT = 32,
    NETIF_F_NOCACHE_COPY_BIT = 33,
    NETIF_F_LOOPBACK_BIT = 34,
    NETIF_F_RXFCS_BIT = 35,
    NETIF_F_RXALL_BIT = 36,
    NETIF_F_HW_VLAN_STAG_TX_BIT = 37,
    NETIF_F_HW_VLAN_STAG_RX_BIT = 38,
    NETIF_F_HW_VLAN_STAG_FILTER_BIT = 39,
    NETIF_F_HW_L2FW_DOFFLOAD_BIT = 40,
    NETDEV_FEATURE_COUNT = 41,
};

#define __NETIF_F(name) ((netdev_features_t)1 << NETIF_F_##name##_BIT)
#define NETIF_F_SG                __NETIF_F(SG)
#define NETIF_F_IP_CSUM           __NETIF_F(IP_CSUM)
#define NETIF_F_HW_CSUM           __NETIF_F(HW_CSUM)
#define NETIF_F_IPV6_CSUM         __NETIF_F(IPV6_CSUM)
#define NETIF_F_HIGHDMA           __NETIF_F(HIGHDMA)
#define NETIF_F_FRAGLIST          __NETIF_F(FRAGLIST)
#define NETIF_F_HW_VLAN_CTAG_TX   __NETIF_F(HW_VLAN_CTAG_TX)
#define NETIF_F_HW_VLAN_CTAG_RX   __NETIF_F(HW_VLAN_CTAG_RX)
#define NETIF_F_HW_VLAN_CTAG_FILTER __NETIF_F(HW_VLAN_CTAG_FILTER)
#define NETIF_F_VLAN_CHALLENGED   __NETIF_F(VLAN_CHALLENGED)
#define NETIF_F_GSO               __NETIF_F(GSO)
#define NETIF_F_LLTX              __NETIF_F(LLTX)
#define NETIF_F_NETNS_LOCAL       __NETIF_F(NETNS_LOCAL)
#define NETIF_F_GRO               __NETIF_F(GRO)
#define NETIF_F_LRO               __NETIF_F(LRO)
#define NETIF_F_TSO               __NETIF_F(TSO)
#define NETIF_F_UFO               __NETIF_F(UFO)
#define NETIF_F_GSO_ROBUST        __NETIF_F(GSO_ROBUST)
#define NETIF_F_TSO_ECN           __NETIF_F(TSO_ECN)
#define NETIF_F_TSO6              __NETIF_F(TSO6)
#define NETIF_F_FSO               __NETIF_F(FSO)
#define NETIF_F_GSO_GRE           __NETIF_F(GSO_GRE)
#define NETIF_F_GSO_IPIP          __NETIF_F(GSO_IPIP)
#define NETIF_F_GSO_SIT           __NETIF_F(GSO_SIT)
#define NETIF_F_GSO_UDP_TUNNEL    __NETIF_F(GSO_UDP_TUNNEL)
#define NETIF_F_GSO_MPLS          __NETIF_F(GSO_MPLS)
#define NETIF_F_FCOE_CRC          __NETIF_F(FCOE_CRC)
#define NETIF_F_SCTP_CSUM         __NETIF_F(SCTP_CSUM)
#define NETIF_F_FCOE_MTU          __NETIF_F(FCOE_MTU)
#define NETIF_F_NTUPLE            __NETIF_F(NTUPLE)
#define NETIF_F_RXHASH            __NETIF_F(RXHASH)
#define NETIF_F_RXCSUM            __NETIF_F(RXCSUM)
#define NETIF_F_NOCACHE_COPY      __NETIF_F(NOCACHE_COPY)
#define NETIF_F_LOOPBACK          __NETIF_F(LOOPBACK)
#define NETIF_F_RXFCS             __NETIF_F(RXFCS)
#define NETIF_F_RXALL             __NETIF_F(RXALL)
#define NETIF_F_HW_VLAN_STAG_TX   __NETIF_F(HW_VLAN_STAG_TX)
#define NETIF_F_HW_VLAN_STAG_RX   __NETIF_F(HW_VLAN_STAG_RX)
#define NETIF_F_HW_VLAN_STAG_FILTER __NETIF_F(HW_VLAN_STAG_FILTER)
#define NETIF_F_HW_L2FW_DOFFLOAD  __NETIF_F(HW_L2FW_DOFFLOAD)

#define NETIF_F_SOFT_FEATURES (NETIF_F_GSO | NETIF_F_GRO)
#define NETIF_F_ALL_TSO       (NETIF_F_TSO | NETIF_F_TSO6 | NETIF_F_TSO_ECN)
#define NETIF_F_ALL_CSUM      (NETIF_F_IP_CSUM | NETIF_F_HW_CSUM | NETIF_F_IPV6_CSUM)
#define NETIF_F_V4_CSUM       (NETIF_F_IP_CSUM | NETIF_F_HW_CSUM)
#define NETIF_F_V6_CSUM       (NETIF_F_IPV6_CSUM | NETIF_F_HW_CSUM)
#define NETIF_F_GSO_MASK      ((((netdev_features_t)1 << (NETIF_F_GSO_LAST + 1)) - 1) & \
                               ~(((netdev_features_t)1 << NETIF_F_GSO_SHIFT) - 1))
#define NETIF_F_GSO_SOFTWARE  (NETIF_F_TSO | NETIF_F_TSO_ECN | NETIF_F_TSO6 | NETIF_F_UFO)
#define NETIF_F_ONE_FOR_ALL   (NETIF_F_GSO_SOFTWARE | NETIF_F_GSO_ROBUST | NETIF_F_SG | \
                               NETIF_F_HIGHDMA | NETIF_F_FRAGLIST | NETIF_F_VLAN_CHALLENGED)
#define NETIF_F_ALL_FOR_ALL   (NETIF_F_NOCACHE_COPY | NETIF_F_FSO)
static_assert(NETIF_F_SOFT_FEATURES == 0x4800);
static_assert(NETIF_F_ALL_TSO == 0x190000);
static_assert(NETIF_F_ALL_CSUM == 0x1A);
