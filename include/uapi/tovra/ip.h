#pragma once
// The IPv4 header and options on the wire, and the per-device configuration
// entries as routing netlink and the configuration files number them.
#include <tovra/types.h>

#define IPVERSION       4
#define MAXTTL          255
#define IPDEFTTL        64

// Type-of-service byte: the low two bits are the ECN field.
#define IPTOS_TOS_MASK          0x1E
#define IPTOS_TOS(tos)          ((tos) & IPTOS_TOS_MASK)
#define IPTOS_LOWDELAY          0x10
#define IPTOS_THROUGHPUT        0x08
#define IPTOS_RELIABILITY       0x04
#define IPTOS_MINCOST           0x02
#define IPTOS_PREC_MASK         0xE0
#define IPTOS_PREC(tos)         ((tos) & IPTOS_PREC_MASK)
#define IPTOS_PREC_NETCONTROL   0xe0
#define IPTOS_PREC_INTERNETCONTROL 0xc0
#define IPTOS_RT_MASK           (IPTOS_TOS_MASK & ~3)

// Option types: bit 7 copied into fragments, bits 5-6 class, 0-4 number.
#define IPOPT_COPY              0x80
#define IPOPT_CLASS_MASK        0x60
#define IPOPT_NUMBER_MASK       0x1f
#define IPOPT_COPIED(o)         ((o) & IPOPT_COPY)
#define IPOPT_CLASS(o)          ((o) & IPOPT_CLASS_MASK)
#define IPOPT_NUMBER(o)         ((o) & IPOPT_NUMBER_MASK)
#define IPOPT_CONTROL           0x00
#define IPOPT_RESERVED1         0x20
#define IPOPT_MEASUREMENT       0x40
#define IPOPT_RESERVED2         0x60

#define IPOPT_END               0
#define IPOPT_NOOP              1
#define IPOPT_SEC               130
#define IPOPT_LSRR              131
#define IPOPT_TIMESTAMP         68
#define IPOPT_CIPSO             134
#define IPOPT_RR                7
#define IPOPT_SID               136
#define IPOPT_SSRR              137
#define IPOPT_RA                148
#define IPOPT_EOL               IPOPT_END
#define IPOPT_NOP               IPOPT_NOOP
#define IPOPT_TS                IPOPT_TIMESTAMP

// Offsets inside an option, and the timestamp flag values.
#define IPOPT_OPTVAL            0
#define IPOPT_OLEN              1
#define IPOPT_OFFSET            2
#define IPOPT_MINOFF            4
#define MAX_IPOPTLEN            40
#define IPOPT_TS_TSONLY         0
#define IPOPT_TS_TSANDADDR      1
#define IPOPT_TS_PRESPEC        3

// Header flag bits of frag_off, host order.
#define IP_CE                   0x8000
#define IP_DF                   0x4000
#define IP_MF                   0x2000
#define IP_OFFSET               0x1FFF

#define IPV4_BEET_PHMAXLEN      8

struct iphdr {
    __u8 ihl : 4,
         version : 4;
    __u8 tos;
    __be16 tot_len;
    __be16 id;
    __be16 frag_off;
    __u8 ttl;
    __u8 protocol;
    __sum16 check;
    __be32 saddr;
    __be32 daddr;
    // The options follow.
};
static_assert(sizeof(struct iphdr) == 20);
static_assert(__builtin_offsetof(struct iphdr, tot_len) == 2);
static_assert(__builtin_offsetof(struct iphdr, frag_off) == 6);
static_assert(__builtin_offsetof(struct iphdr, ttl) == 8);
static_assert(__builtin_offsetof(struct iphdr, check) == 10);
static_assert(__builtin_offsetof(struct iphdr, saddr) == 12);
static_assert(__builtin_offsetof(struct iphdr, daddr) == 16);

// Entries of struct ipv4_devconf, numbered from 1 (IFLA_INET_CONF carries
// them as 32-bit words in this order).
enum {
    IPV4_DEVCONF_FORWARDING = 1,
    IPV4_DEVCONF_MC_FORWARDING,
    IPV4_DEVCONF_PROXY_ARP,
    IPV4_DEVCONF_ACCEPT_REDIRECTS,
    IPV4_DEVCONF_SECURE_REDIRECTS,
    IPV4_DEVCONF_SEND_REDIRECTS,
    IPV4_DEVCONF_SHARED_MEDIA,
    IPV4_DEVCONF_RP_FILTER,
    IPV4_DEVCONF_ACCEPT_SOURCE_ROUTE,
    IPV4_DEVCONF_BOOTP_RELAY,
    IPV4_DEVCONF_LOG_MARTIANS,
    IPV4_DEVCONF_TAG,
    IPV4_DEVCONF_ARPFILTER,
    IPV4_DEVCONF_MEDIUM_ID,
    IPV4_DEVCONF_NOXFRM,
    IPV4_DEVCONF_NOPOLICY,
    IPV4_DEVCONF_FORCE_IGMP_VERSION,
    IPV4_DEVCONF_ARP_ANNOUNCE,
    IPV4_DEVCONF_ARP_IGNORE,
    IPV4_DEVCONF_PROMOTE_SECONDARIES,
    IPV4_DEVCONF_ARP_ACCEPT,
    IPV4_DEVCONF_ARP_NOTIFY,
    IPV4_DEVCONF_ACCEPT_LOCAL,
    IPV4_DEVCONF_SRC_VMARK,
    IPV4_DEVCONF_PROXY_ARP_PVLAN,
    IPV4_DEVCONF_ROUTE_LOCALNET,
    IPV4_DEVCONF_IGMPV2_UNSOLICITED_REPORT_INTERVAL,
    IPV4_DEVCONF_IGMPV3_UNSOLICITED_REPORT_INTERVAL,
    __IPV4_DEVCONF_MAX
};
#define IPV4_DEVCONF_MAX (__IPV4_DEVCONF_MAX - 1)
static_assert(IPV4_DEVCONF_MAX == 28);

// The family-2 link attribute.
#define IFLA_INET_UNSPEC 0
#define IFLA_INET_CONF   1
