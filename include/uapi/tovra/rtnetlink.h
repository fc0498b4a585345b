#pragma once
// Routing netlink on the wire: message types, multicast groups, the common
// payload headers and the attribute record of routing messages.
#include <tovra/types.h>
#include <uapi/tovra/netlink.h>

enum {
    RTM_BASE = 16,
    RTM_NEWLINK = 16,
    RTM_DELLINK,
    RTM_GETLINK,
    RTM_SETLINK,
    RTM_NEWADDR = 20,
    RTM_DELADDR,
    RTM_GETADDR,
    RTM_NEWROUTE = 24,
    RTM_DELROUTE,
    RTM_GETROUTE,
    RTM_NEWNEIGH = 28,
    RTM_DELNEIGH,
    RTM_GETNEIGH,
    RTM_NEWRULE = 32,
    RTM_DELRULE,
    RTM_GETRULE,
    RTM_NEWQDISC = 36,
    RTM_DELQDISC,
    RTM_GETQDISC,
    RTM_NEWTCLASS = 40,
    RTM_DELTCLASS,
    RTM_GETTCLASS,
    RTM_NEWTFILTER = 44,
    RTM_DELTFILTER,
    RTM_GETTFILTER,
    RTM_NEWACTION = 48,
    RTM_DELACTION,
    RTM_GETACTION,
    RTM_NEWPREFIX = 52,
    RTM_GETMULTICAST = 58,
    RTM_GETANYCAST = 62,
    RTM_NEWNEIGHTBL = 64,
    RTM_GETNEIGHTBL = 66,
    RTM_SETNEIGHTBL,
    RTM_NEWNDUSEROPT = 68,
    RTM_NEWADDRLABEL = 72,
    RTM_DELADDRLABEL,
    RTM_GETADDRLABEL,
    RTM_GETDCB = 78,
    RTM_SETDCB,
    RTM_NEWNETCONF = 80,
    RTM_GETNETCONF = 82,
    RTM_NEWMDB = 84,
    RTM_DELMDB = 85,
    RTM_GETMDB = 86,
    __RTM_MAX,
};
#define RTM_MAX        (((__RTM_MAX + 3) & ~3) - 1)
#define RTM_NR_MSGTYPES (RTM_MAX + 1 - RTM_BASE)
#define RTM_NR_FAMILIES (RTM_NR_MSGTYPES >> 2)
#define RTM_FAM(cmd)   (((cmd) - RTM_BASE) >> 2)
static_assert(RTM_MAX == 87 && RTM_NR_MSGTYPES == 72);

// Routing attribute: the same layout as a netlink attribute.
struct rtattr {
    unsigned short rta_len;
    unsigned short rta_type;
};
static_assert(sizeof(struct rtattr) == 4);

#define RTA_ALIGNTO 4U
#define RTA_ALIGN(len) (((len) + RTA_ALIGNTO - 1) & ~(RTA_ALIGNTO - 1))
#define RTA_OK(rta, len) ((len) >= (int)sizeof(struct rtattr) && \
                          (rta)->rta_len >= sizeof(struct rtattr) && (rta)->rta_len <= (len))
#define RTA_NEXT(rta, attrlen) ((attrlen) -= RTA_ALIGN((rta)->rta_len), \
                                (struct rtattr *)(((char *)(rta)) + RTA_ALIGN((rta)->rta_len)))
#define RTA_LENGTH(len) (RTA_ALIGN(sizeof(struct rtattr)) + (len))
#define RTA_SPACE(len)  RTA_ALIGN(RTA_LENGTH(len))
#define RTA_DATA(rta)   ((void *)(((char *)(rta)) + RTA_LENGTH(0)))
#define RTA_PAYLOAD(rta) ((int)((rta)->rta_len) - RTA_LENGTH(0))

// Route message header (RTM_NEWROUTE, RTM_DELROUTE, RTM_GETROUTE).
struct rtmsg {
    unsigned char rtm_family;
    unsigned char rtm_dst_len;
    unsigned char rtm_src_len;
    unsigned char rtm_tos;
    unsigned char rtm_table;        // low 8 bits; RTA_TABLE holds all
    unsigned char rtm_protocol;     // RTPROT_*
    unsigned char rtm_scope;        // RT_SCOPE_*
    unsigned char rtm_type;         // RTN_*
    unsigned int rtm_flags;         // RTM_F_*, and next-hop flags
};
static_assert(sizeof(struct rtmsg) == 12);

// Who made a route (rtm_protocol).
#define RTPROT_UNSPEC   0
#define RTPROT_REDIRECT 1
#define RTPROT_KERNEL   2
#define RTPROT_BOOT     3
#define RTPROT_STATIC   4
#define RTPROT_RA       9       // router advertisements
#define RTPROT_MROUTED  17      // a multicast routing daemon

// Route messages of IPv4 multicast routing carry this family.
#define RTNL_FAMILY_IPMR 128
#define RTNL_FAMILY_IP6MR 129

// rtm_flags.
#define RTM_F_NOTIFY    0x100
#define RTM_F_CLONED    0x200
#define RTM_F_EQUALIZE  0x400
#define RTM_F_PREFIX    0x800

// Route attributes.
enum rtattr_type_t {
    RTA_UNSPEC,
    RTA_DST,
    RTA_SRC,
    RTA_IIF,
    RTA_OIF,
    RTA_GATEWAY,
    RTA_PRIORITY,
    RTA_PREFSRC,
    RTA_METRICS,
    RTA_MULTIPATH,
    RTA_PROTOINFO,
    RTA_FLOW,
    RTA_CACHEINFO,
    RTA_SESSION,
    RTA_MP_ALGO,
    RTA_TABLE,
    RTA_MARK,
    RTA_MFC_STATS,
    __RTA_MAX
};
#define RTA_MAX (__RTA_MAX - 1)
static_assert(RTA_METRICS == 8 && RTA_CACHEINFO == 12 && RTA_MARK == 16);

// RTA_MFC_STATS: the counters of a multicast forwarding entry.
struct rta_mfc_stats {
    __u64 mfcs_packets;
    __u64 mfcs_bytes;
    __u64 mfcs_wrong_if;
};
static_assert(sizeof(struct rta_mfc_stats) == 24);

struct rta_cacheinfo {
    __u32 rta_clntref;
    __u32 rta_lastuse;
    __s32 rta_expires;
    __u32 rta_error;
    __u32 rta_used;
    __u32 rta_id;
    __u32 rta_ts;
    __u32 rta_tsage;
};
static_assert(sizeof(struct rta_cacheinfo) == 32);

// Route metric slots inside RTA_METRICS.
enum {
    RTAX_UNSPEC,
    RTAX_LOCK,
    RTAX_MTU,
    RTAX_WINDOW,
    RTAX_RTT,
    RTAX_RTTVAR,
    RTAX_SSTHRESH,
    RTAX_CWND,
    RTAX_ADVMSS,
    RTAX_REORDERING,
    RTAX_HOPLIMIT,
    RTAX_INITCWND,
    RTAX_FEATURES,
    RTAX_RTO_MIN,
    RTAX_INITRWND,
    RTAX_QUICKACK,
    __RTAX_MAX,
};
#define RTAX_MAX (__RTAX_MAX - 1)
static_assert(RTAX_QUICKACK == 15);

// Route types (rtm_type; also the type of a FIB entry).
enum {
    RTN_UNSPEC,
    RTN_UNICAST,        // a gateway or direct route
    RTN_LOCAL,          // accepted locally
    RTN_BROADCAST,      // accepted locally as broadcast, sent as broadcast
    RTN_ANYCAST,        // accepted locally as broadcast, sent as unicast
    RTN_MULTICAST,
    RTN_BLACKHOLE,      // dropped silently
    RTN_UNREACHABLE,
    RTN_PROHIBIT,
    RTN_THROW,          // not in this table
    RTN_NAT,
    RTN_XRESOLVE,
    __RTN_MAX
};
#define RTN_MAX (__RTN_MAX - 1)
static_assert(RTN_XRESOLVE == 11);

// One hop of a multipath route (RTA_MULTIPATH), followed by its attributes.
struct rtnexthop {
    unsigned short rtnh_len;
    unsigned char rtnh_flags;
    unsigned char rtnh_hops;
    int rtnh_ifindex;
};
static_assert(sizeof(struct rtnexthop) == 8);

// rtnh_flags.
#define RTNH_F_DEAD      1
#define RTNH_F_PERVASIVE 2
#define RTNH_F_ONLINK    4

#define RTNH_ALIGNTO 4
#define RTNH_ALIGN(len) (((len) + RTNH_ALIGNTO - 1) & ~(RTNH_ALIGNTO - 1))
#define RTNH_OK(rtnh, len) ((rtnh)->rtnh_len >= sizeof(struct rtnexthop) && \
                            ((int)(rtnh)->rtnh_len) <= (len))
#define RTNH_NEXT(rtnh) ((struct rtnexthop *)(((char *)(rtnh)) + RTNH_ALIGN((rtnh)->rtnh_len)))
#define RTNH_LENGTH(len) (RTNH_ALIGN(sizeof(struct rtnexthop)) + (len))
#define RTNH_SPACE(len) RTNH_ALIGN(RTNH_LENGTH(len))
#define RTNH_DATA(rtnh) ((struct rtattr *)(((char *)(rtnh)) + RTNH_LENGTH(0)))

// Route scopes: larger values are closer to this host.
enum rt_scope_t {
    RT_SCOPE_UNIVERSE = 0,
    RT_SCOPE_SITE = 200,
    RT_SCOPE_LINK = 253,
    RT_SCOPE_HOST = 254,
    RT_SCOPE_NOWHERE = 255
};

// Routing table ids.
enum rt_class_t {
    RT_TABLE_UNSPEC = 0,
    RT_TABLE_COMPAT = 252,
    RT_TABLE_DEFAULT = 253,
    RT_TABLE_MAIN = 254,
    RT_TABLE_LOCAL = 255,
    RT_TABLE_MAX = 0xFFFFFFFF
};

// The family byte every routing payload starts with.
struct rtgenmsg {
    unsigned char rtgen_family;
};

// Link message header.
struct ifinfomsg {
    unsigned char ifi_family;
    unsigned char __ifi_pad;
    unsigned short ifi_type;
    int ifi_index;
    unsigned int ifi_flags;
    unsigned int ifi_change;
};
static_assert(sizeof(struct ifinfomsg) == 16);
static_assert(__builtin_offsetof(struct ifinfomsg, ifi_index) == 4);
static_assert(__builtin_offsetof(struct ifinfomsg, ifi_change) == 12);

enum rtnetlink_groups {
    RTNLGRP_NONE,
    RTNLGRP_LINK,
    RTNLGRP_NOTIFY,
    RTNLGRP_NEIGH,
    RTNLGRP_TC,
    RTNLGRP_IPV4_IFADDR,
    RTNLGRP_IPV4_MROUTE,
    RTNLGRP_IPV4_ROUTE,
    RTNLGRP_IPV4_RULE,
    RTNLGRP_IPV6_IFADDR,
    RTNLGRP_IPV6_MROUTE,
    RTNLGRP_IPV6_ROUTE,
    RTNLGRP_IPV6_IFINFO,
    RTNLGRP_DECnet_IFADDR,
    RTNLGRP_NOP2,
    RTNLGRP_DECnet_ROUTE,
    RTNLGRP_DECnet_RULE,
    RTNLGRP_NOP4,
    RTNLGRP_IPV6_PREFIX,
    RTNLGRP_IPV6_RULE,
    RTNLGRP_ND_USEROPT,
    RTNLGRP_PHONET_IFADDR,
    RTNLGRP_PHONET_ROUTE,
    RTNLGRP_DCB,
    RTNLGRP_IPV4_NETCONF,
    RTNLGRP_IPV6_NETCONF,
    RTNLGRP_MDB,
    __RTNLGRP_MAX,
};
#define RTNLGRP_MAX (__RTNLGRP_MAX - 1)
static_assert(RTNLGRP_MDB == 26);

// A router advertisement's option that user space handles (RTM_NEWNDUSEROPT),
// followed by the option and the attribute NDUSEROPT_SRCADDR (the router).
struct nduseroptmsg {
    unsigned char nduseropt_family;
    unsigned char nduseropt_pad1;
    unsigned short nduseropt_opts_len;
    int nduseropt_ifindex;
    __u8 nduseropt_icmp_type;
    __u8 nduseropt_icmp_code;
    unsigned short nduseropt_pad2;
    unsigned int nduseropt_pad3;
};
static_assert(sizeof(struct nduseroptmsg) == 16);
enum { NDUSEROPT_UNSPEC, NDUSEROPT_SRCADDR, __NDUSEROPT_MAX };
#define NDUSEROPT_MAX (__NDUSEROPT_MAX - 1)
