#pragma once
// The internet family's user ABI: protocol numbers, addresses, the IP-level
// socket option numbers and the structures those options take.
#include <tovra/types.h>
#include <uapi/tovra/socket.h>

// IP protocol numbers (the header's protocol byte and the socket() protocol).
enum {
    IPPROTO_IP = 0,
    IPPROTO_ICMP = 1,
    IPPROTO_IGMP = 2,
    IPPROTO_IPIP = 4,
    IPPROTO_TCP = 6,
    IPPROTO_EGP = 8,
    IPPROTO_PUP = 12,
    IPPROTO_UDP = 17,
    IPPROTO_IDP = 22,
    IPPROTO_TP = 29,
    IPPROTO_DCCP = 33,
    IPPROTO_IPV6 = 41,
    IPPROTO_RSVP = 46,
    IPPROTO_GRE = 47,
    IPPROTO_ESP = 50,
    IPPROTO_AH = 51,
    IPPROTO_MTP = 92,
    IPPROTO_BEETPH = 94,
    IPPROTO_ENCAP = 98,
    IPPROTO_PIM = 103,
    IPPROTO_COMP = 108,
    IPPROTO_SCTP = 132,
    IPPROTO_UDPLITE = 136,
    IPPROTO_RAW = 255,
    IPPROTO_MAX
};

struct in_addr {
    __be32 s_addr;
};
static_assert(sizeof(struct in_addr) == 4);

#define __SOCK_SIZE__ 16
struct sockaddr_in {
    sa_family_t sin_family;
    __be16 sin_port;
    struct in_addr sin_addr;
    unsigned char __pad[__SOCK_SIZE__ - sizeof(short) - sizeof(unsigned short) -
                        sizeof(struct in_addr)];
};
#define sin_zero __pad
static_assert(sizeof(struct sockaddr_in) == 16);
static_assert(__builtin_offsetof(struct sockaddr_in, sin_port) == 2);
static_assert(__builtin_offsetof(struct sockaddr_in, sin_addr) == 4);

// Addresses in host order.
#define INADDR_ANY              ((unsigned long int)0x00000000)
#define INADDR_BROADCAST        ((unsigned long int)0xffffffff)
#define INADDR_NONE             ((unsigned long int)0xffffffff)
#define INADDR_LOOPBACK         0x7f000001
#define INADDR_UNSPEC_GROUP     0xe0000000U
#define INADDR_ALLHOSTS_GROUP   0xe0000001U
#define INADDR_ALLRTRS_GROUP    0xe0000002U
#define INADDR_MAX_LOCAL_GROUP  0xe00000ffU
#define IN_LOOPBACKNET          127

// Level 0 socket options.
#define IP_TOS                  1
#define IP_TTL                  2
#define IP_HDRINCL              3
#define IP_OPTIONS              4
#define IP_ROUTER_ALERT         5
#define IP_RECVOPTS             6
#define IP_RETOPTS              7
#define IP_PKTINFO              8
#define IP_PKTOPTIONS           9
#define IP_MTU_DISCOVER         10
#define IP_RECVERR              11
#define IP_RECVTTL              12
#define IP_RECVTOS              13
#define IP_MTU                  14
#define IP_FREEBIND             15
#define IP_IPSEC_POLICY         16
#define IP_XFRM_POLICY          17
#define IP_PASSSEC              18
#define IP_TRANSPARENT          19
#define IP_ORIGDSTADDR          20
#define IP_RECVORIGDSTADDR      IP_ORIGDSTADDR
#define IP_MINTTL               21
#define IP_NODEFRAG             22
#define IP_MULTICAST_IF         32
#define IP_MULTICAST_TTL        33
#define IP_MULTICAST_LOOP       34
#define IP_ADD_MEMBERSHIP       35
#define IP_DROP_MEMBERSHIP      36
#define IP_UNBLOCK_SOURCE       37
#define IP_BLOCK_SOURCE         38
#define IP_ADD_SOURCE_MEMBERSHIP  39
#define IP_DROP_SOURCE_MEMBERSHIP 40
#define IP_MSFILTER             41
#define MCAST_JOIN_GROUP        42
#define MCAST_BLOCK_SOURCE      43
#define MCAST_UNBLOCK_SOURCE    44
#define MCAST_LEAVE_GROUP       45
#define MCAST_JOIN_SOURCE_GROUP 46
#define MCAST_LEAVE_SOURCE_GROUP 47
#define MCAST_MSFILTER          48
#define IP_MULTICAST_ALL        49
#define IP_UNICAST_IF           50
// Multicast routing options, 200 to 211.
#define MRT_BASE                200
#define MRT_MAX                 (MRT_BASE + 11)

// Values of IP_MTU_DISCOVER (the socket's pmtudisc).
#define IP_PMTUDISC_DONT        0
#define IP_PMTUDISC_WANT        1
#define IP_PMTUDISC_DO          2
#define IP_PMTUDISC_PROBE       3
#define IP_PMTUDISC_INTERFACE   4

#define IP_DEFAULT_MULTICAST_TTL  1
#define IP_DEFAULT_MULTICAST_LOOP 1

// The short form of a membership request.
struct ip_mreq {
    struct in_addr imr_multiaddr;
    struct in_addr imr_interface;
};
static_assert(sizeof(struct ip_mreq) == 8);

struct ip_mreqn {
    struct in_addr imr_multiaddr;
    struct in_addr imr_address;
    int imr_ifindex;
};
static_assert(sizeof(struct ip_mreqn) == 12);

struct ip_mreq_source {
    __be32 imr_multiaddr;
    __be32 imr_interface;
    __be32 imr_sourceaddr;
};
static_assert(sizeof(struct ip_mreq_source) == 12);

struct ip_msfilter {
    __be32 imsf_multiaddr;
    __be32 imsf_interface;
    __u32 imsf_fmode;
    __u32 imsf_numsrc;
    __be32 imsf_slist[1];
};
static_assert(sizeof(struct ip_msfilter) == 20);
#define IP_MSFILTER_SIZE(numsrc) \
    (sizeof(struct ip_msfilter) - sizeof(__u32) + (numsrc) * sizeof(__u32))

struct group_req {
    __u32 gr_interface;
    struct __kernel_sockaddr_storage gr_group;
};
static_assert(sizeof(struct group_req) == 132);

struct group_source_req {
    __u32 gsr_interface;
    struct __kernel_sockaddr_storage gsr_group;
    struct __kernel_sockaddr_storage gsr_source;
};
static_assert(sizeof(struct group_source_req) == 260);

struct group_filter {
    __u32 gf_interface;
    struct __kernel_sockaddr_storage gf_group;
    __u32 gf_fmode;
    __u32 gf_numsrc;
    struct __kernel_sockaddr_storage gf_slist[1];
};
static_assert(sizeof(struct group_filter) == 268);
static_assert(__builtin_offsetof(struct group_filter, gf_slist) == 140);
#define GROUP_FILTER_SIZE(numsrc) \
    (sizeof(struct group_filter) - sizeof(struct __kernel_sockaddr_storage) + \
     (numsrc) * sizeof(struct __kernel_sockaddr_storage))

// Source-filter modes.
#define MCAST_EXCLUDE           0
#define MCAST_INCLUDE           1

// The IP_PKTINFO control message.
struct in_pktinfo {
    int ipi_ifindex;
    struct in_addr ipi_spec_dst;
    struct in_addr ipi_addr;
};
static_assert(sizeof(struct in_pktinfo) == 12);
