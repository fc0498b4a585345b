#pragma once
// IGMP versions 1 to 3 on the wire.
#include <tovra/types.h>

// Message types.
#define IGMP_HOST_MEMBERSHIP_QUERY      0x11
#define IGMP_HOST_MEMBERSHIP_REPORT     0x12    // version 1
#define IGMP_DVMRP                      0x13
#define IGMP_PIM                        0x14    // PIM version 1
#define IGMP_TRACE                      0x15
#define IGMPV2_HOST_MEMBERSHIP_REPORT   0x16
#define IGMP_HOST_LEAVE_MESSAGE         0x17
#define IGMPV3_HOST_MEMBERSHIP_REPORT   0x22

// Version-3 group record types.
#define IGMPV3_MODE_IS_INCLUDE          1
#define IGMPV3_MODE_IS_EXCLUDE          2
#define IGMPV3_CHANGE_TO_INCLUDE        3
#define IGMPV3_CHANGE_TO_EXCLUDE        4
#define IGMPV3_ALLOW_NEW_SOURCES        5
#define IGMPV3_BLOCK_OLD_SOURCES        6

// Version-1/2 messages and the first 8 bytes of every query.
struct igmphdr {
    __u8 type;
    __u8 code;                  // maximum response time, tenths of a second
    __sum16 csum;
    __be32 group;
};
static_assert(sizeof(struct igmphdr) == 8);

struct igmpv3_grec {
    __u8 grec_type;
    __u8 grec_auxwords;
    __be16 grec_nsrcs;
    __be32 grec_mca;
    __be32 grec_src[0];
};
static_assert(sizeof(struct igmpv3_grec) == 8);

struct igmpv3_report {
    __u8 type;
    __u8 resv1;
    __sum16 csum;
    __be16 resv2;
    __be16 ngrec;
    struct igmpv3_grec grec[0];
};
static_assert(sizeof(struct igmpv3_report) == 8);

struct igmpv3_query {
    __u8 type;
    __u8 code;
    __sum16 csum;
    __be32 group;
    __u8 qrv_s;                 // robustness in the low 3 bits, suppress flag 0x08
    __u8 qqic;
    __be16 nsrcs;
    __be32 srcs[0];
};
static_assert(sizeof(struct igmpv3_query) == 12);

#define IGMPV3_QRV(q)   ((q)->qrv_s & 7)
#define IGMPV3_SUPPRESS 0x08
