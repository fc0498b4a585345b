#pragma once
// The traffic-control messages of routing netlink (qdiscs, classes and
// filters): the fixed header and the attributes that follow it.
#include <tovra/types.h>

struct tcmsg {
    unsigned char tcm_family;   // 0
    unsigned char tcm__pad1;
    unsigned short tcm__pad2;
    int tcm_ifindex;
    __u32 tcm_handle;
    __u32 tcm_parent;
    __u32 tcm_info;             // qdiscs: reference count; filters: priority and protocol
};
static_assert(sizeof(struct tcmsg) == 20);
static_assert(__builtin_offsetof(struct tcmsg, tcm_info) == 16);

enum {
    TCA_UNSPEC,
    TCA_KIND,       // string
    TCA_OPTIONS,    // the kind's own
    TCA_STATS,      // struct tc_stats, the old block
    TCA_XSTATS,     // the kind's own statistics, old form
    TCA_RATE,       // struct gnet_estimator
    TCA_FCNT,       // u32: instances flushed (actions)
    TCA_STATS2,     // nested statistics blocks
    TCA_STAB,       // nested size table
    __TCA_MAX,
};
#define TCA_MAX (__TCA_MAX - 1)
