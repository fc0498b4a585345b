#pragma once
// Ethernet frames on the wire: lengths, protocol numbers and the header.
#include <tovra/types.h>

#define ETH_ALEN      6
#define ETH_HLEN      14
#define ETH_ZLEN      60
#define ETH_DATA_LEN  1500
#define ETH_FRAME_LEN 1514
#define ETH_FCS_LEN   4

// Protocol numbers (host order here; the wire carries them big-endian).
#define ETH_P_LOOP      0x0060
#define ETH_P_IP        0x0800
#define ETH_P_X25       0x0805
#define ETH_P_ARP       0x0806
#define ETH_P_8021Q     0x8100
#define ETH_P_IPX       0x8137
#define ETH_P_IPV6      0x86DD
#define ETH_P_PAUSE     0x8808
#define ETH_P_SLOW      0x8809
#define ETH_P_MPLS_UC   0x8847
#define ETH_P_MPLS_MC   0x8848
#define ETH_P_PPP_DISC  0x8863
#define ETH_P_PPP_SES   0x8864
#define ETH_P_FCOE      0x8906
#define ETH_P_TEB       0x6558   // transparent Ethernet bridging
#define ETH_P_TIPC      0x88CA
#define ETH_P_8021AD    0x88A8
#define ETH_P_1588      0x88F7
#define ETH_P_802_3_MIN 0x0600   // smaller values are lengths
#define ETH_P_802_3     0x0001
#define ETH_P_AX25      0x0002
#define ETH_P_ALL       0x0003
#define ETH_P_802_2     0x0004
#define ETH_P_SNAP      0x0005
#define ETH_P_DDCMP     0x0006
#define ETH_P_WAN_PPP   0x0007
#define ETH_P_PPP_MP    0x0008
#define ETH_P_LOCALTALK 0x0009
#define ETH_P_CAN       0x000C
#define ETH_P_PPPTALK   0x0010
#define ETH_P_TR_802_2  0x0011
#define ETH_P_CONTROL   0x0016
#define ETH_P_IRDA      0x0017
#define ETH_P_ECONET    0x0018
#define ETH_P_HDLC      0x0019

struct ethhdr {
    unsigned char h_dest[ETH_ALEN];
    unsigned char h_source[ETH_ALEN];
    __be16 h_proto;
} __attribute__((packed));
static_assert(sizeof(struct ethhdr) == 14);
static_assert(__builtin_offsetof(struct ethhdr, h_source) == 6);
static_assert(__builtin_offsetof(struct ethhdr, h_proto) == 12);
