#pragma once
// Packet sockets (address family 17): addresses, options, memberships,
// statistics, auxiliary data and the memory-mapped ring formats.
#include <tovra/types.h>

struct sockaddr_pkt {
    unsigned short spkt_family;
    unsigned char spkt_device[14];
    __be16 spkt_protocol;
};
static_assert(sizeof(struct sockaddr_pkt) == 18);
static_assert(__builtin_offsetof(struct sockaddr_pkt, spkt_protocol) == 16);

struct sockaddr_ll {
    unsigned short sll_family;
    __be16 sll_protocol;
    int sll_ifindex;
    unsigned short sll_hatype;
    unsigned char sll_pkttype;
    unsigned char sll_halen;
    unsigned char sll_addr[8];
};
static_assert(sizeof(struct sockaddr_ll) == 20);
static_assert(__builtin_offsetof(struct sockaddr_ll, sll_ifindex) == 4);
static_assert(__builtin_offsetof(struct sockaddr_ll, sll_hatype) == 8);
static_assert(__builtin_offsetof(struct sockaddr_ll, sll_pkttype) == 10);
static_assert(__builtin_offsetof(struct sockaddr_ll, sll_halen) == 11);
static_assert(__builtin_offsetof(struct sockaddr_ll, sll_addr) == 12);

// Packet types (sll_pkttype).
#define PACKET_HOST      0
#define PACKET_BROADCAST 1
#define PACKET_MULTICAST 2
#define PACKET_OTHERHOST 3
#define PACKET_OUTGOING  4
#define PACKET_LOOPBACK  5
#define PACKET_USER      6
#define PACKET_KERNEL    7

#define SOL_PACKET 263

// Socket options of level SOL_PACKET.
#define PACKET_ADD_MEMBERSHIP  1
#define PACKET_DROP_MEMBERSHIP 2
#define PACKET_RECV_OUTPUT     3
#define PACKET_RX_RING         5
#define PACKET_STATISTICS      6
#define PACKET_COPY_THRESH     7
#define PACKET_AUXDATA         8
#define PACKET_ORIGDEV         9
#define PACKET_VERSION         10
#define PACKET_HDRLEN          11
#define PACKET_RESERVE         12
#define PACKET_TX_RING         13
#define PACKET_LOSS            14
#define PACKET_VNET_HDR        15
#define PACKET_TX_TIMESTAMP    16
#define PACKET_TIMESTAMP       17
#define PACKET_FANOUT          18
#define PACKET_TX_HAS_OFF      19
#define PACKET_QDISC_BYPASS    20

// Fanout modes (bits 16-23 of the option) and flags (bits 24-31).
#define PACKET_FANOUT_HASH         0
#define PACKET_FANOUT_LB           1
#define PACKET_FANOUT_CPU          2
#define PACKET_FANOUT_ROLLOVER     3
#define PACKET_FANOUT_RND          4
#define PACKET_FANOUT_QM           5
#define PACKET_FANOUT_FLAG_ROLLOVER 0x1000
#define PACKET_FANOUT_FLAG_DEFRAG   0x8000

struct tpacket_stats {
    unsigned int tp_packets;
    unsigned int tp_drops;
};
static_assert(sizeof(struct tpacket_stats) == 8);

struct tpacket_stats_v3 {
    unsigned int tp_packets;
    unsigned int tp_drops;
    unsigned int tp_freeze_q_cnt;
};
static_assert(sizeof(struct tpacket_stats_v3) == 12);

union tpacket_stats_u {
    struct tpacket_stats stats1;
    struct tpacket_stats_v3 stats3;
};

struct tpacket_auxdata {
    __u32 tp_status;
    __u32 tp_len;
    __u32 tp_snaplen;
    __u16 tp_mac;
    __u16 tp_net;
    __u16 tp_vlan_tci;
    __u16 tp_vlan_tpid;
};
static_assert(sizeof(struct tpacket_auxdata) == 20);
static_assert(__builtin_offsetof(struct tpacket_auxdata, tp_mac) == 12);
static_assert(__builtin_offsetof(struct tpacket_auxdata, tp_vlan_tpid) == 18);

// Receive frame and block status bits.
#define TP_STATUS_KERNEL          0
#define TP_STATUS_USER            (1 << 0)
#define TP_STATUS_COPY            (1 << 1)
#define TP_STATUS_LOSING          (1 << 2)
#define TP_STATUS_CSUMNOTREADY    (1 << 3)
#define TP_STATUS_VLAN_VALID      (1 << 4)
#define TP_STATUS_BLK_TMO         (1 << 5)
#define TP_STATUS_VLAN_TPID_VALID (1 << 6)
// Transmit frame status.
#define TP_STATUS_AVAILABLE    0
#define TP_STATUS_SEND_REQUEST (1 << 0)
#define TP_STATUS_SENDING      (1 << 1)
#define TP_STATUS_WRONG_FORMAT (1 << 2)
// Timestamp sources.
#define TP_STATUS_TS_SOFTWARE     (1u << 29)
#define TP_STATUS_TS_SYS_HARDWARE (1u << 30)
#define TP_STATUS_TS_RAW_HARDWARE (1u << 31)

// V3 feature request word: fill in the receive hash.
#define TP_FT_REQ_FILL_RXHASH 0x1

struct tpacket_hdr {
    unsigned long tp_status;
    unsigned int tp_len;
    unsigned int tp_snaplen;
    unsigned short tp_mac;
    unsigned short tp_net;
    unsigned int tp_sec;
    unsigned int tp_usec;
};
static_assert(sizeof(struct tpacket_hdr) == 24);
static_assert(__builtin_offsetof(struct tpacket_hdr, tp_mac) == 12);
static_assert(__builtin_offsetof(struct tpacket_hdr, tp_sec) == 16);

#define TPACKET_ALIGNMENT 16
#define TPACKET_ALIGN(x)  (((x) + TPACKET_ALIGNMENT - 1) & ~(TPACKET_ALIGNMENT - 1))
#define TPACKET_HDRLEN    (TPACKET_ALIGN(sizeof(struct tpacket_hdr)) + sizeof(struct sockaddr_ll))

struct tpacket2_hdr {
    __u32 tp_status;
    __u32 tp_len;
    __u32 tp_snaplen;
    __u16 tp_mac;
    __u16 tp_net;
    __u32 tp_sec;
    __u32 tp_nsec;
    __u16 tp_vlan_tci;
    __u16 tp_vlan_tpid;
    __u8 tp_padding[4];
};
static_assert(sizeof(struct tpacket2_hdr) == 32);
static_assert(__builtin_offsetof(struct tpacket2_hdr, tp_nsec) == 20);
static_assert(__builtin_offsetof(struct tpacket2_hdr, tp_vlan_tci) == 24);

struct tpacket_hdr_variant1 {
    __u32 tp_rxhash;
    __u32 tp_vlan_tci;
    __u16 tp_vlan_tpid;
    __u16 tp_padding;
};
static_assert(sizeof(struct tpacket_hdr_variant1) == 12);

struct tpacket3_hdr {
    __u32 tp_next_offset;
    __u32 tp_sec;
    __u32 tp_nsec;
    __u32 tp_snaplen;
    __u32 tp_len;
    __u32 tp_status;
    __u16 tp_mac;
    __u16 tp_net;
    union {
        struct tpacket_hdr_variant1 hv1;
    };
    __u8 tp_padding[8];
};
static_assert(sizeof(struct tpacket3_hdr) == 48);
static_assert(__builtin_offsetof(struct tpacket3_hdr, tp_status) == 20);
static_assert(__builtin_offsetof(struct tpacket3_hdr, tp_mac) == 24);
static_assert(__builtin_offsetof(struct tpacket3_hdr, hv1) == 28);
static_assert(__builtin_offsetof(struct tpacket3_hdr, tp_padding) == 40);

struct tpacket_bd_ts {
    unsigned int ts_sec;
    union {
        unsigned int ts_usec;
        unsigned int ts_nsec;
    };
};
static_assert(sizeof(struct tpacket_bd_ts) == 8);

struct tpacket_hdr_v1 {
    __u32 block_status;
    __u32 num_pkts;
    __u32 offset_to_first_pkt;
    __u32 blk_len;
    __u64 __attribute__((aligned(8))) seq_num;
    struct tpacket_bd_ts ts_first_pkt, ts_last_pkt;
};
static_assert(sizeof(struct tpacket_hdr_v1) == 40);
static_assert(__builtin_offsetof(struct tpacket_hdr_v1, seq_num) == 16);

union tpacket_bd_header_u {
    struct tpacket_hdr_v1 bh1;
};

struct tpacket_block_desc {
    __u32 version;
    __u32 offset_to_priv;
    union tpacket_bd_header_u hdr;
};
static_assert(sizeof(struct tpacket_block_desc) == 48);
static_assert(__builtin_offsetof(struct tpacket_block_desc, hdr) == 8);

#define TPACKET2_HDRLEN (TPACKET_ALIGN(sizeof(struct tpacket2_hdr)) + sizeof(struct sockaddr_ll))
#define TPACKET3_HDRLEN (TPACKET_ALIGN(sizeof(struct tpacket3_hdr)) + sizeof(struct sockaddr_ll))
static_assert(TPACKET_HDRLEN == 52 && TPACKET2_HDRLEN == 52 && TPACKET3_HDRLEN == 68);

enum tpacket_versions {
    TPACKET_V1,
    TPACKET_V2,
    TPACKET_V3,
};

struct tpacket_req {
    unsigned int tp_block_size;     // a multiple of the page size
    unsigned int tp_block_nr;
    unsigned int tp_frame_size;
    unsigned int tp_frame_nr;
};
static_assert(sizeof(struct tpacket_req) == 16);

struct tpacket_req3 {
    unsigned int tp_block_size;
    unsigned int tp_block_nr;
    unsigned int tp_frame_size;
    unsigned int tp_frame_nr;
    unsigned int tp_retire_blk_tov;     // milliseconds, 0 = computed
    unsigned int tp_sizeof_priv;
    unsigned int tp_feature_req_word;
};
static_assert(sizeof(struct tpacket_req3) == 28);

union tpacket_req_u {
    struct tpacket_req req;
    struct tpacket_req3 req3;
};

struct packet_mreq {
    int mr_ifindex;
    unsigned short mr_type;
    unsigned short mr_alen;
    unsigned char mr_address[8];
};
static_assert(sizeof(struct packet_mreq) == 16);

#define PACKET_MR_MULTICAST 0
#define PACKET_MR_PROMISC   1
#define PACKET_MR_ALLMULTI  2
#define PACKET_MR_UNICAST   3

// The published virtio network header that may precede packet data.
struct virtio_net_hdr {
    __u8 flags;
    __u8 gso_type;
    __u16 hdr_len;
    __u16 gso_size;
    __u16 csum_start;
    __u16 csum_offset;
};
static_assert(sizeof(struct virtio_net_hdr) == 10);

#define VIRTIO_NET_HDR_F_NEEDS_CSUM 1
#define VIRTIO_NET_HDR_F_DATA_VALID 2
#define VIRTIO_NET_HDR_GSO_NONE     0
#define VIRTIO_NET_HDR_GSO_TCPV4    1
#define VIRTIO_NET_HDR_GSO_UDP      3
#define VIRTIO_NET_HDR_GSO_TCPV6    4
#define VIRTIO_NET_HDR_GSO_ECN      0x80
