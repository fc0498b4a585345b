#pragma once
// IPv6 on the wire and at the socket interface: the socket address, the
// packet-information block, the fixed header and the extension headers
// that the receive path parses and the send path writes.
#include <tovra/types.h>
#include <uapi/tovra/in6.h>

// The IPv6 socket address (family 10); scope ID only from 28 bytes on.
struct sockaddr_in6 {
    unsigned short sin6_family;
    __be16 sin6_port;
    __be32 sin6_flowinfo;
    struct in6_addr sin6_addr;
    __u32 sin6_scope_id;
};
static_assert(sizeof(struct sockaddr_in6) == 28);
#define SIN6_LEN_NO_SCOPE 24   // the socket address without its scope ID

// The ioctl request of the add and delete address calls.
struct in6_ifreq {
    struct in6_addr ifr6_addr;
    __u32 ifr6_prefixlen;
    int ifr6_ifindex;
};
static_assert(sizeof(struct in6_ifreq) == 24);

struct in6_pktinfo {
    struct in6_addr ipi6_addr;
    int ipi6_ifindex;
};
static_assert(sizeof(struct in6_pktinfo) == 20);

// Next-header values.
#define NEXTHDR_HOP       0
#define NEXTHDR_TCP       6
#define NEXTHDR_UDP       17
#define NEXTHDR_IPV6      41
#define NEXTHDR_ROUTING   43
#define NEXTHDR_FRAGMENT  44
#define NEXTHDR_GRE       47
#define NEXTHDR_ESP       50
#define NEXTHDR_AUTH      51
#define NEXTHDR_ICMP      58
#define NEXTHDR_NONE      59
#define NEXTHDR_DEST      60
#define NEXTHDR_MOBILITY  135
#define IPPROTO_HOPOPTS   0
#define IPPROTO_ROUTING   43
#define IPPROTO_FRAGMENT  44
#define IPPROTO_ICMPV6    58
#define IPPROTO_NONE      59
#define IPPROTO_DSTOPTS   60

// The fixed header. Byte 0 is version (high nibble) and the upper half of
// the traffic class; flow_lbl[0]'s high nibble is its lower half.
struct ipv6hdr {
    __u8 priority : 4,
         version : 4;
    __u8 flow_lbl[3];
    __be16 payload_len;
    __u8 nexthdr;
    __u8 hop_limit;
    struct in6_addr saddr;
    struct in6_addr daddr;
};
static_assert(sizeof(struct ipv6hdr) == 40);

// Hop-by-hop and destination options: (hdrlen + 1) * 8 bytes of TLVs.
struct ipv6_opt_hdr {
    __u8 nexthdr;
    __u8 hdrlen;
} __attribute__((packed));
static_assert(sizeof(struct ipv6_opt_hdr) == 2);
#define ipv6_optlen(p) (((p)->hdrlen + 1) << 3)
#define ipv6_authlen(p) (((p)->hdrlen + 2) << 2)

// TLV option types.
#define IPV6_TLV_PAD1     0
#define IPV6_TLV_PADN     1
#define IPV6_TLV_ROUTERALERT 5
#define IPV6_TLV_JUMBO    194
#define IPV6_TLV_HAO      201

struct ipv6_rt_hdr {
    __u8 nexthdr;
    __u8 hdrlen;
    __u8 type;
    __u8 segments_left;
};
static_assert(sizeof(struct ipv6_rt_hdr) == 4);
#define IPV6_SRCRT_TYPE_0 0
#define IPV6_SRCRT_TYPE_2 2

struct rt0_hdr {
    struct ipv6_rt_hdr rt_hdr;
    __u32 reserved;
    struct in6_addr addr[0];
};
static_assert(sizeof(struct rt0_hdr) == 8);

struct rt2_hdr {
    struct ipv6_rt_hdr rt_hdr;
    __u32 reserved;
    struct in6_addr addr;
};
static_assert(sizeof(struct rt2_hdr) == 24);

struct ipv6_destopt_hao {
    __u8 type;
    __u8 length;
    struct in6_addr addr;
} __attribute__((packed));
static_assert(sizeof(struct ipv6_destopt_hao) == 18);

// The fragment header: offset in 8-byte units in the upper 13 bits of
// frag_off, IP6_MF the lowest bit.
struct frag_hdr {
    __u8 nexthdr;
    __u8 reserved;
    __be16 frag_off;
    __be32 identification;
};
static_assert(sizeof(struct frag_hdr) == 8);
#define IP6_MF     0x0001
#define IP6_OFFSET 0xFFF8

// Socket options (level IPPROTO_IPV6) that set one extension header.
#define IPV6_HOPOPTS        54
#define IPV6_RTHDRDSTOPTS   55
#define IPV6_RTHDR          57
#define IPV6_DSTOPTS        59

// The path-MTU notice of IPV6_PATHMTU and IPV6_RECVPATHMTU.
struct ip6_mtuinfo {
    struct sockaddr_in6 ip6m_addr;
    __u32 ip6m_mtu;
};
static_assert(sizeof(struct ip6_mtuinfo) == 32);
