#pragma once
// The IPv6 multicast routing daemon's interface: socket options on a raw
// ICMPv6 socket, the structures they carry, the counter ioctls and the
// messages the kernel queues on that socket.
#include <tovra/types.h>
#include <uapi/tovra/in6.h>
#include <uapi/tovra/ipv6.h>

#define MR6OPT_BASE             200
#define MR6OPT_INIT             (MR6OPT_BASE)       // become the table's control socket
#define MR6OPT_DONE             (MR6OPT_BASE + 1)
#define MR6OPT_ADD_MIF          (MR6OPT_BASE + 2)
#define MR6OPT_DEL_MIF          (MR6OPT_BASE + 3)
#define MR6OPT_ADD_MFC          (MR6OPT_BASE + 4)
#define MR6OPT_DEL_MFC          (MR6OPT_BASE + 5)
#define MR6OPT_VERSION          (MR6OPT_BASE + 6)
#define MR6OPT_ASSERT           (MR6OPT_BASE + 7)
#define MR6OPT_PIM              (MR6OPT_BASE + 8)
#define MR6OPT_TABLE            (MR6OPT_BASE + 9)
#define MR6OPT_ADD_MFC_PROXY    (MR6OPT_BASE + 10)  // entries told apart by their input mif
#define MR6OPT_DEL_MFC_PROXY    (MR6OPT_BASE + 11)
#define MR6OPT_MAX              MR6OPT_DEL_MFC_PROXY

#define SIOCGETMIFCNT_IN6       0x89E0              // struct sioc_mif_req6
#define SIOCGETSGCNT_IN6        0x89E1              // struct sioc_sg_req6

#define MAXMIFS                 32
typedef unsigned short mifi_t;

#define MIF6F_REGISTER          0x1
#define MIF6F_STATIC            0x8000              // kernel's own: added without the control socket

// Output mifs of an entry: bit i of word i / 32 for mif i.
struct if_set {
    __u32 ifs_bits[256 / 32];
};
static_assert(sizeof(struct if_set) == 32);
#define IF_ISSET(n, p) ((p)->ifs_bits[(n) / 32] & (1U << ((n) % 32)))
#define IF_SET(n, p)   ((p)->ifs_bits[(n) / 32] |= (1U << ((n) % 32)))

struct mif6ctl {
    mifi_t mif6c_mifi;
    unsigned char mif6c_flags;              // 0 or MIF6F_REGISTER
    unsigned char vifc_threshold;
    __u16 mif6c_pifi;                       // the physical interface's index
    unsigned int vifc_rate_limit;
};
static_assert(sizeof(struct mif6ctl) == 12);

struct mf6cctl {
    struct sockaddr_in6 mf6cc_origin;
    struct sockaddr_in6 mf6cc_mcastgrp;
    mifi_t mf6cc_parent;
    struct if_set mf6cc_ifset;
};
static_assert(sizeof(struct mf6cctl) == 92);

struct sioc_sg_req6 {
    struct sockaddr_in6 src;
    struct sockaddr_in6 grp;
    unsigned long pktcnt;
    unsigned long bytecnt;
    unsigned long wrong_if;
};
static_assert(sizeof(struct sioc_sg_req6) == 68);

struct sioc_mif_req6 {
    mifi_t mifi;
    unsigned long icount;
    unsigned long ocount;
    unsigned long ibytes;
    unsigned long obytes;
};
static_assert(sizeof(struct sioc_mif_req6) == 20);

// A message to the daemon; im6_mbz 0 tells it apart from ICMPv6.
struct mrt6msg {
#define MRT6MSG_NOCACHE         1
#define MRT6MSG_WRONGMIF        2
#define MRT6MSG_WHOLEPKT        3
    __u8 im6_mbz;
    __u8 im6_msgtype;
    __u16 im6_mif;                          // host byte order
    __u32 im6_pad;
    struct in6_addr im6_src, im6_dst;
};
static_assert(sizeof(struct mrt6msg) == 40);
