#pragma once
// Netlink attributes: type-length-value records padded to 4 bytes, which may
// nest. Wire format in host byte order.
#include <tovra/types.h>

struct nlattr {
    __u16 nla_len;      // header plus payload, without the trailing padding
    __u16 nla_type;
};
static_assert(sizeof(struct nlattr) == 4);
static_assert(__builtin_offsetof(struct nlattr, nla_len) == 0);
static_assert(__builtin_offsetof(struct nlattr, nla_type) == 2);

// The two high bits of nla_type are flags; they are never part of the type.
#define NLA_F_NESTED        (1 << 15)
#define NLA_F_NET_BYTEORDER (1 << 14)
#define NLA_TYPE_MASK       ~(NLA_F_NESTED | NLA_F_NET_BYTEORDER)

#define NLA_ALIGNTO     4
#define NLA_ALIGN(len)  (((len) + NLA_ALIGNTO - 1) & ~(NLA_ALIGNTO - 1))
#define NLA_HDRLEN      ((int)NLA_ALIGN(sizeof(struct nlattr)))

// Netlink protocols with a kernel side in this system.
#define NETLINK_ROUTE          0
#define NETLINK_USERSOCK       2    // user-to-user, no kernel socket
#define NETLINK_SOCK_DIAG      4
#define NETLINK_SETOVRA        7    // the type-enforcement module's notices
#define NETLINK_AUDIT          9
#define NETLINK_FIB_LOOKUP     10
#define NETLINK_CONNECTOR      11
#define NETLINK_KOBJECT_UEVENT 15
#define NETLINK_GENERIC        16
#define MAX_LINKS              32

#ifndef AF_NETLINK
#define AF_NETLINK 16
#endif
#ifndef PF_NETLINK
#define PF_NETLINK AF_NETLINK
#endif
#ifndef SOL_NETLINK
#define SOL_NETLINK 270
#endif

// Bit i of nl_groups stands for multicast group i + 1.
struct sockaddr_nl {
    __u16 nl_family;    // AF_NETLINK
    __u16 nl_pad;       // zero
    __u32 nl_pid;       // port id
    __u32 nl_groups;    // multicast group mask
};
static_assert(sizeof(struct sockaddr_nl) == 12);
static_assert(__builtin_offsetof(struct sockaddr_nl, nl_pid) == 4);
static_assert(__builtin_offsetof(struct sockaddr_nl, nl_groups) == 8);

struct nlmsghdr {
    __u32 nlmsg_len;    // header plus payload, not rounded
    __u16 nlmsg_type;
    __u16 nlmsg_flags;
    __u32 nlmsg_seq;
    __u32 nlmsg_pid;    // the requester's port id in every answer
};
static_assert(sizeof(struct nlmsghdr) == 16);
static_assert(__builtin_offsetof(struct nlmsghdr, nlmsg_type) == 4);
static_assert(__builtin_offsetof(struct nlmsghdr, nlmsg_flags) == 6);
static_assert(__builtin_offsetof(struct nlmsghdr, nlmsg_seq) == 8);
static_assert(__builtin_offsetof(struct nlmsghdr, nlmsg_pid) == 12);

#define NLM_F_REQUEST   0x0001
#define NLM_F_MULTI     0x0002
#define NLM_F_ACK       0x0004
#define NLM_F_ECHO      0x0008
#define NLM_F_DUMP_INTR 0x0010
// Modifiers of a get request.
#define NLM_F_ROOT      0x0100
#define NLM_F_MATCH     0x0200
#define NLM_F_ATOMIC    0x0400
#define NLM_F_DUMP      (NLM_F_ROOT | NLM_F_MATCH)
// Modifiers of a new request.
#define NLM_F_REPLACE   0x0100
#define NLM_F_EXCL      0x0200
#define NLM_F_CREATE    0x0400
#define NLM_F_APPEND    0x0800

#define NLMSG_ALIGNTO           4u
#define NLMSG_ALIGN(len)        (((len) + NLMSG_ALIGNTO - 1) & ~(NLMSG_ALIGNTO - 1))
#define NLMSG_HDRLEN            ((int)NLMSG_ALIGN(sizeof(struct nlmsghdr)))
#define NLMSG_LENGTH(len)       ((len) + NLMSG_HDRLEN)
#define NLMSG_SPACE(len)        NLMSG_ALIGN(NLMSG_LENGTH(len))
#define NLMSG_DATA(nlh)         ((void *)(((char *)(nlh)) + NLMSG_LENGTH(0)))
#define NLMSG_NEXT(nlh, len)    ((len) -= NLMSG_ALIGN((nlh)->nlmsg_len), \
                                 (struct nlmsghdr *)(((char *)(nlh)) + NLMSG_ALIGN((nlh)->nlmsg_len)))
#define NLMSG_OK(nlh, len)      ((len) >= (int)sizeof(struct nlmsghdr) && \
                                 (nlh)->nlmsg_len >= sizeof(struct nlmsghdr) && \
                                 (nlh)->nlmsg_len <= (unsigned)(len))
#define NLMSG_PAYLOAD(nlh, len) ((nlh)->nlmsg_len - NLMSG_SPACE((len)))

// Control types; protocol types start at NLMSG_MIN_TYPE.
#define NLMSG_NOOP     0x1
#define NLMSG_ERROR    0x2  // also the acknowledgement
#define NLMSG_DONE     0x3
#define NLMSG_OVERRUN  0x4
#define NLMSG_MIN_TYPE 0x10

// The whole request follows when error is not 0, its header alone otherwise.
struct nlmsgerr {
    int error;
    struct nlmsghdr msg;
};
static_assert(sizeof(struct nlmsgerr) == 20);

// Options at level SOL_NETLINK.
#define NETLINK_ADD_MEMBERSHIP  1
#define NETLINK_DROP_MEMBERSHIP 2
#define NETLINK_PKTINFO         3
#define NETLINK_BROADCAST_ERROR 4
#define NETLINK_NO_ENOBUFS      5
#define NETLINK_RX_RING         6
#define NETLINK_TX_RING         7

// Control message (SOL_NETLINK, NETLINK_PKTINFO) of a received message.
struct nl_pktinfo {
    __u32 group;
};
static_assert(sizeof(struct nl_pktinfo) == 4);

// Memory-mapped rings: the option value of NETLINK_RX_RING/NETLINK_TX_RING.
struct nl_mmap_req {
    unsigned int nm_block_size;     // a multiple of the page size
    unsigned int nm_block_nr;
    unsigned int nm_frame_size;
    unsigned int nm_frame_nr;       // blocks times frames per block
};
static_assert(sizeof(struct nl_mmap_req) == 16);

// At the start of every frame; the message follows at NL_MMAP_HDRLEN.
struct nl_mmap_hdr {
    unsigned int nm_status;
    unsigned int nm_len;
    __u32 nm_group;
    __u32 nm_pid;
    __u32 nm_uid;
    __u32 nm_gid;
};
static_assert(sizeof(struct nl_mmap_hdr) == 24);
static_assert(__builtin_offsetof(struct nl_mmap_hdr, nm_len) == 4);
static_assert(__builtin_offsetof(struct nl_mmap_hdr, nm_gid) == 20);

enum nl_mmap_status {
    NL_MMAP_STATUS_UNUSED,
    NL_MMAP_STATUS_RESERVED,
    NL_MMAP_STATUS_VALID,
    NL_MMAP_STATUS_COPY,
    NL_MMAP_STATUS_SKIP,
};

#define NL_MMAP_MSG_ALIGNMENT NLMSG_ALIGNTO
#define NL_MMAP_MSG_ALIGN(sz) (((sz) + NL_MMAP_MSG_ALIGNMENT - 1) & ~(NL_MMAP_MSG_ALIGNMENT - 1))
#define NL_MMAP_HDRLEN        ((int)NL_MMAP_MSG_ALIGN(sizeof(struct nl_mmap_hdr)))

// sk_state of a netlink socket.
enum {
    NETLINK_UNCONNECTED = 0,
    NETLINK_CONNECTED,
};
