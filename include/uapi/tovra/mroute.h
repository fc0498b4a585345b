#pragma once
// The IPv4 multicast routing daemon's interface: socket options on a raw
// IGMP socket, the structures they carry, the counter ioctls and the
// messages the kernel queues on that socket.
#include <tovra/types.h>
#include <uapi/tovra/in.h>

#define MRT_INIT            (MRT_BASE)      // become the table's control socket
#define MRT_DONE            (MRT_BASE + 1)
#define MRT_ADD_VIF         (MRT_BASE + 2)
#define MRT_DEL_VIF         (MRT_BASE + 3)
#define MRT_ADD_MFC         (MRT_BASE + 4)
#define MRT_DEL_MFC         (MRT_BASE + 5)
#define MRT_VERSION         (MRT_BASE + 6)
#define MRT_ASSERT          (MRT_BASE + 7)
#define MRT_PIM             (MRT_BASE + 8)
#define MRT_TABLE           (MRT_BASE + 9)
#define MRT_ADD_MFC_PROXY   (MRT_BASE + 10)  // entries told apart by their input VIF
#define MRT_DEL_MFC_PROXY   (MRT_BASE + 11)
static_assert(MRT_DEL_MFC_PROXY == MRT_MAX);

#define SIOCGETVIFCNT       0x89E0          // struct sioc_vif_req
#define SIOCGETSGCNT        0x89E1          // struct sioc_sg_req

#define MAXVIFS             32
typedef unsigned short vifi_t;

// vifc_flags.
#define VIFF_TUNNEL         0x1
#define VIFF_SRCRT          0x2             // never accepted
#define VIFF_REGISTER       0x4
#define VIFF_USE_IFINDEX    0x8
#define VIFF_STATIC         0x8000          // kernel's own: added without the control socket

struct vifctl {
    vifi_t vifc_vifi;
    unsigned char vifc_flags;
    unsigned char vifc_threshold;           // the TTL a packet must exceed to leave
    unsigned int vifc_rate_limit;
    union {
        struct in_addr vifc_lcl_addr;
        int vifc_lcl_ifindex;               // with VIFF_USE_IFINDEX
    };
    struct in_addr vifc_rmt_addr;
};
static_assert(sizeof(struct vifctl) == 16);

// A forwarding entry; the counters and expiry are ignored on input.
struct mfcctl {
    struct in_addr mfcc_origin;
    struct in_addr mfcc_mcastgrp;
    vifi_t mfcc_parent;
    unsigned char mfcc_ttls[MAXVIFS];       // per VIF; 0 or 255: not an output
    unsigned int mfcc_pkt_cnt;
    unsigned int mfcc_byte_cnt;
    unsigned int mfcc_wrong_if;
    int mfcc_expire;
};
static_assert(sizeof(struct mfcctl) == 60);
static_assert(__builtin_offsetof(struct mfcctl, mfcc_pkt_cnt) == 44);

struct sioc_sg_req {
    struct in_addr src;
    struct in_addr grp;
    unsigned long pktcnt;
    unsigned long bytecnt;
    unsigned long wrong_if;
};
static_assert(sizeof(struct sioc_sg_req) == 20);

struct sioc_vif_req {
    vifi_t vifi;
    unsigned long icount;
    unsigned long ocount;
    unsigned long ibytes;
    unsigned long obytes;
};
static_assert(sizeof(struct sioc_vif_req) == 20);

// An upcall, laid over an IPv4 header: im_mbz sits where the protocol
// is and is 0, which no IGMP packet has.
struct igmpmsg {
    __u32 unused1;
    __u32 unused2;
    unsigned char im_msgtype;               // IGMPMSG_*, at the TTL
    unsigned char im_mbz;
    unsigned char im_vif;
    unsigned char unused3;
    struct in_addr im_src;
    struct in_addr im_dst;
};
static_assert(sizeof(struct igmpmsg) == 20);
static_assert(__builtin_offsetof(struct igmpmsg, im_msgtype) == 8);
static_assert(__builtin_offsetof(struct igmpmsg, im_src) == 12);

#define IGMPMSG_NOCACHE     1               // no entry for (source, group)
#define IGMPMSG_WRONGVIF    2               // arrived on a VIF that is not the input
#define IGMPMSG_WHOLEPKT    3               // a register encapsulation

// PIM: the register header in front of an encapsulated packet.
struct pimreghdr {
    __u8 type;
    __u8 reserved;
    __be16 csum;
    __be32 flags;
};
static_assert(sizeof(struct pimreghdr) == 8);

#define PIM_VERSION         2
#define PIM_REGISTER        1
#define PIM_NULL_REGISTER   0x40000000U     // host order, in flags
#define PIM_V1_VERSION      0x10000000U     // host order, in the IGMP group field
#define PIM_V1_REGISTER     1               // in the IGMP code
