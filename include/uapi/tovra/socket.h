#pragma once
// The socket calls' user ABI: addresses, message headers, control messages
// and the numbers of families, types, levels, options and flags.
#include <tovra/types.h>
#include <uapi/tovra/uaddr.h>
#include <uapi/tovra/uio.h>

typedef unsigned short sa_family_t;
typedef unsigned int socklen_t;

// Address families (protocol families have the same numbers).
#define AF_UNSPEC       0
#define AF_UNIX         1
#define AF_LOCAL        1
#define AF_INET         2
#define AF_BRIDGE       7
#define AF_INET6        10
#define AF_NETLINK      16
#define AF_PACKET       17
#define AF_MAX          41
#define PF_UNSPEC       AF_UNSPEC
#define PF_UNIX         AF_UNIX
#define PF_LOCAL        AF_LOCAL
#define PF_INET         AF_INET
#define PF_BRIDGE       AF_BRIDGE
#define PF_INET6        AF_INET6
#define PF_NETLINK      AF_NETLINK
#define PF_PACKET       AF_PACKET
#define PF_MAX          AF_MAX
#define NPROTO          AF_MAX

// Socket types; the type argument of socket() and socketpair() may also
// carry SOCK_CLOEXEC and SOCK_NONBLOCK.
#define SOCK_STREAM     1
#define SOCK_DGRAM      2
#define SOCK_RAW        3
#define SOCK_RDM        4
#define SOCK_SEQPACKET  5
#define SOCK_DCCP       6
#define SOCK_PACKET     10
#define SOCK_MAX        (SOCK_PACKET + 1)
#define SOCK_TYPE_MASK  0xf
#define SOCK_CLOEXEC    0x80000     // the open flag's value
#define SOCK_NONBLOCK   0x800

// The multiplexer's call numbers.
#define SYS_SOCKET      1
#define SYS_BIND        2
#define SYS_CONNECT     3
#define SYS_LISTEN      4
#define SYS_ACCEPT      5
#define SYS_GETSOCKNAME 6
#define SYS_GETPEERNAME 7
#define SYS_SOCKETPAIR  8
#define SYS_SEND        9
#define SYS_RECV        10
#define SYS_SENDTO      11
#define SYS_RECVFROM    12
#define SYS_SHUTDOWN    13
#define SYS_SETSOCKOPT  14
#define SYS_GETSOCKOPT  15
#define SYS_SENDMSG     16
#define SYS_RECVMSG     17
#define SYS_ACCEPT4     18
#define SYS_RECVMMSG    19
#define SYS_SENDMMSG    20

#define SHUT_RD         0
#define SHUT_WR         1
#define SHUT_RDWR       2

#define SOMAXCONN       128

struct sockaddr {
    sa_family_t sa_family;
    char sa_data[14];
};
static_assert(sizeof(struct sockaddr) == 16);
static_assert(__builtin_offsetof(struct sockaddr, sa_data) == 2);

// Room for any family's address: the kernel holds addresses in one of these.
#define _K_SS_MAXSIZE   128
struct __kernel_sockaddr_storage {
    unsigned short ss_family;
    char __data[_K_SS_MAXSIZE - sizeof(unsigned short)];
} __attribute__((aligned(4)));
static_assert(sizeof(struct __kernel_sockaddr_storage) == 128);
#define MAX_SOCK_ADDR   _K_SS_MAXSIZE

// The message header as a program passes it to sendmsg and recvmsg.
struct user_msghdr {
    __uaddr(void) msg_name;             // address buffer, or null
    int msg_namelen;
    __uaddr(struct iovec) msg_iov;
    size_t msg_iovlen;
    __uaddr(void) msg_control;          // control-message buffer
    size_t msg_controllen;
    unsigned int msg_flags;
};
static_assert(sizeof(struct user_msghdr) == 28);
static_assert(__builtin_offsetof(struct user_msghdr, msg_namelen) == 4);
static_assert(__builtin_offsetof(struct user_msghdr, msg_iov) == 8);
static_assert(__builtin_offsetof(struct user_msghdr, msg_iovlen) == 12);
static_assert(__builtin_offsetof(struct user_msghdr, msg_control) == 16);
static_assert(__builtin_offsetof(struct user_msghdr, msg_controllen) == 20);
static_assert(__builtin_offsetof(struct user_msghdr, msg_flags) == 24);

// One entry of sendmmsg and recvmmsg.
struct mmsghdr {
    struct user_msghdr msg_hdr;
    unsigned int msg_len;               // bytes sent or received
};
static_assert(sizeof(struct mmsghdr) == 32);
static_assert(__builtin_offsetof(struct mmsghdr, msg_len) == 28);

// Control message: header, data, then padding to the next 4-byte boundary.
// cmsg_len counts header and data, not the padding.
struct cmsghdr {
    size_t cmsg_len;
    int cmsg_level;
    int cmsg_type;
};
static_assert(sizeof(struct cmsghdr) == 12);
static_assert(__builtin_offsetof(struct cmsghdr, cmsg_level) == 4);
static_assert(__builtin_offsetof(struct cmsghdr, cmsg_type) == 8);

#define CMSG_ALIGN(len)     (((len) + sizeof(long) - 1) & ~(sizeof(long) - 1))
#define CMSG_DATA(cmsg)     ((unsigned char *)((struct cmsghdr *)(cmsg)) + CMSG_ALIGN(sizeof(struct cmsghdr)))
#define CMSG_SPACE(len)     (CMSG_ALIGN(sizeof(struct cmsghdr)) + CMSG_ALIGN(len))
#define CMSG_LEN(len)       (CMSG_ALIGN(sizeof(struct cmsghdr)) + (len))

// The next message after cmsg in a buffer of size bytes at ctl, or null.
static inline struct cmsghdr *__cmsg_nxthdr(void *ctl, size_t size, struct cmsghdr *cmsg)
{
    struct cmsghdr *next = (struct cmsghdr *)((unsigned char *)cmsg + CMSG_ALIGN(cmsg->cmsg_len));
    if ((size_t)((unsigned char *)(next + 1) - (unsigned char *)ctl) > size)
        return nullptr;
    return next;
}
static inline struct cmsghdr *__cmsg_firsthdr(void *ctl, size_t size)
{
    return size >= sizeof(struct cmsghdr) ? (struct cmsghdr *)ctl : nullptr;
}

// Socket-level control-message types.
#define SCM_RIGHTS      1       // descriptors, an array of int
#define SCM_CREDENTIALS 2       // struct ucred
#define SCM_SECURITY    3       // the sender's security context
#define SCM_MAX_FD      253     // descriptors one message may pass

struct ucred {
    __u32 pid;
    __u32 uid;
    __u32 gid;
};
static_assert(sizeof(struct ucred) == 12);
static_assert(__builtin_offsetof(struct ucred, gid) == 8);

struct linger {
    int l_onoff;
    int l_linger;               // seconds
};
static_assert(sizeof(struct linger) == 8);

// Levels.
#define SOL_SOCKET      1
#define SOL_IP          0
#define SOL_TCP         6
#define SOL_UDP         17
#define SOL_UDPLITE     136
#define SOL_RAW         255
#define SOL_NETLINK     270
#define SOL_IPV6        41
#define SOL_ICMPV6      58

// Socket-level options.
#define SO_DEBUG        1
#define SO_REUSEADDR    2
#define SO_TYPE         3
#define SO_ERROR        4
#define SO_DONTROUTE    5
#define SO_BROADCAST    6
#define SO_SNDBUF       7
#define SO_RCVBUF       8
#define SO_KEEPALIVE    9
#define SO_OOBINLINE    10
#define SO_NO_CHECK     11
#define SO_PRIORITY     12
#define SO_LINGER       13
#define SO_BSDCOMPAT    14
#define SO_REUSEPORT    15
#define SO_PASSCRED     16
#define SO_PEERCRED     17
#define SO_RCVLOWAT     18
#define SO_SNDLOWAT     19
#define SO_RCVTIMEO     20
#define SO_SNDTIMEO     21
#define SO_SECURITY_AUTHENTICATION       22
#define SO_SECURITY_ENCRYPTION_TRANSPORT 23
#define SO_SECURITY_ENCRYPTION_NETWORK   24
#define SO_BINDTODEVICE 25
#define SO_ATTACH_FILTER 26
#define SO_GET_FILTER   SO_ATTACH_FILTER
#define SO_DETACH_FILTER 27
#define SO_PEERNAME     28
#define SO_TIMESTAMP    29
#define SCM_TIMESTAMP   SO_TIMESTAMP
#define SO_ACCEPTCONN   30
#define SO_PEERSEC      31
#define SO_SNDBUFFORCE  32
#define SO_RCVBUFFORCE  33
#define SO_PASSSEC      34
#define SO_TIMESTAMPNS  35
#define SCM_TIMESTAMPNS SO_TIMESTAMPNS
#define SO_MARK         36
#define SO_TIMESTAMPING 37
#define SCM_TIMESTAMPING SO_TIMESTAMPING
#define SO_PROTOCOL     38
#define SO_DOMAIN       39
#define SO_RXQ_OVFL     40
#define SO_WIFI_STATUS  41
#define SCM_WIFI_STATUS SO_WIFI_STATUS
#define SO_PEEK_OFF     42
#define SO_NOFCS        43
#define SO_LOCK_FILTER  44
#define SO_SELECT_ERR_QUEUE 45
#define SO_BUSY_POLL    46
#define SO_MAX_PACING_RATE 47
#define SO_BPF_EXTENSIONS 48

// Request bits of SO_TIMESTAMPING.
#define SOF_TIMESTAMPING_TX_HARDWARE  (1 << 0)
#define SOF_TIMESTAMPING_TX_SOFTWARE  (1 << 1)
#define SOF_TIMESTAMPING_RX_HARDWARE  (1 << 2)
#define SOF_TIMESTAMPING_RX_SOFTWARE  (1 << 3)
#define SOF_TIMESTAMPING_SOFTWARE     (1 << 4)
#define SOF_TIMESTAMPING_SYS_HARDWARE (1 << 5)
#define SOF_TIMESTAMPING_RAW_HARDWARE (1 << 6)
#define SOF_TIMESTAMPING_MASK         ((SOF_TIMESTAMPING_RAW_HARDWARE << 1) - 1)

// Flags of the send and receive calls.
#define MSG_OOB         0x1
#define MSG_PEEK        0x2
#define MSG_DONTROUTE   0x4
#define MSG_CTRUNC      0x8         // control data was cut
#define MSG_PROBE       0x10
#define MSG_TRUNC       0x20
#define MSG_DONTWAIT    0x40
#define MSG_EOR         0x80
#define MSG_WAITALL     0x100
#define MSG_FIN         0x200
#define MSG_SYN         0x400
#define MSG_CONFIRM     0x800
#define MSG_RST         0x1000
#define MSG_ERRQUEUE    0x2000
#define MSG_NOSIGNAL    0x4000
#define MSG_MORE        0x8000
#define MSG_WAITFORONE  0x10000     // recvmmsg: wait for the first message only
#define MSG_SENDPAGE_NOTLAST 0x20000
#define MSG_FASTOPEN    0x20000000
#define MSG_CMSG_CLOEXEC 0x40000000 // received descriptors get close-on-exec
#define MSG_CMSG_COMPAT 0           // no 32-bit compatibility layer on this platform

// Socket ioctls of every family.
#define FIOSETOWN       0x8901
#define SIOCSPGRP       0x8902
#define FIOGETOWN       0x8903
#define SIOCGPGRP       0x8904
#define SIOCATMARK      0x8905
#define SIOCGSTAMP      0x8906
#define SIOCGSTAMPNS    0x8907
#define SIOCGIFVLAN     0x8982
#define SIOCSIFVLAN     0x8983
#define SIOCADDDLCI     0x8980
#define SIOCDELDLCI     0x8981
#define SIOCGIFBR       0x8940
#define SIOCSIFBR       0x8941
#define SIOCBRADDBR     0x89a0
#define SIOCBRDELBR     0x89a1
#define SIOCDEVPRIVATE  0x89F0      // 16 device-private commands
#define SIOCIWFIRST     0x8B00      // wireless extensions
#define SIOCIWLAST      0x8BFF
