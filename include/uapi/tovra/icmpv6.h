#pragma once
// The ICMPv6 header on the wire, its message types and codes.
#include <tovra/types.h>

struct icmpv6_echo {
    __be16 identifier;
    __be16 sequence;
};

struct icmp6hdr {
    __u8 icmp6_type;
    __u8 icmp6_code;
    __sum16 icmp6_cksum;
    union {
        __be32 un_data32[1];
        __be16 un_data16[2];
        __u8 un_data8[4];
        struct icmpv6_echo u_echo;
    } icmp6_dataun;
};
static_assert(sizeof(struct icmp6hdr) == 8);

#define icmp6_identifier icmp6_dataun.u_echo.identifier
#define icmp6_sequence   icmp6_dataun.u_echo.sequence
#define icmp6_pointer    icmp6_dataun.un_data32[0]
#define icmp6_mtu        icmp6_dataun.un_data32[0]
#define icmp6_unused     icmp6_dataun.un_data32[0]
#define icmp6_maxdelay   icmp6_dataun.un_data16[0]
// Neighbour-advertisement flags and router-advertisement fields in the
// data word.
#define icmp6_ndflags    icmp6_dataun.un_data8[0]
#define icmp6_hop_limit  icmp6_dataun.un_data8[0]
#define icmp6_raflags    icmp6_dataun.un_data8[1]
#define icmp6_rt_lifetime icmp6_dataun.un_data16[1]
#define ND_NA_FLAG_ROUTER    0x80
#define ND_NA_FLAG_SOLICITED 0x40
#define ND_NA_FLAG_OVERRIDE  0x20
#define ND_RA_FLAG_MANAGED   0x80
#define ND_RA_FLAG_OTHER     0x40
#define ND_RA_PREF_SHIFT     3
#define ND_RA_PREF_MASK      0x18

// Error types (below 128) and informational types.
#define ICMPV6_DEST_UNREACH 1
#define ICMPV6_PKT_TOOBIG   2
#define ICMPV6_TIME_EXCEED  3
#define ICMPV6_PARAMPROB    4
#define ICMPV6_INFOMSG_MASK 0x80
#define ICMPV6_ECHO_REQUEST 128
#define ICMPV6_ECHO_REPLY   129
#define ICMPV6_MGM_QUERY    130
#define ICMPV6_MGM_REPORT   131
#define ICMPV6_MGM_REDUCTION 132
#define ICMPV6_NI_QUERY     139
#define ICMPV6_NI_REPLY     140
#define ICMPV6_MLD2_REPORT  143
#define ICMPV6_DHAAD_REQUEST 144
#define ICMPV6_DHAAD_REPLY  145
#define ICMPV6_MOBILE_PREFIX_SOL 146
#define ICMPV6_MOBILE_PREFIX_ADV 147

// Destination Unreachable codes.
#define ICMPV6_NOROUTE        0
#define ICMPV6_ADM_PROHIBITED 1
#define ICMPV6_NOT_NEIGHBOUR  2
#define ICMPV6_ADDR_UNREACH   3
#define ICMPV6_PORT_UNREACH   4
#define ICMPV6_POLICY_FAIL    5
#define ICMPV6_REJECT_ROUTE   6

// Time Exceeded codes.
#define ICMPV6_EXC_HOPLIMIT 0
#define ICMPV6_EXC_FRAGTIME 1

// Parameter Problem codes.
#define ICMPV6_HDR_FIELD   0
#define ICMPV6_UNK_NEXTHDR 1
#define ICMPV6_UNK_OPTION  2
