#pragma once
// Netconf messages of routing netlink: a family's per-device settings.
#include <tovra/types.h>

struct netconfmsg {
    __u8 ncm_family;
};

enum {
    NETCONFA_UNSPEC,
    NETCONFA_IFINDEX,
    NETCONFA_FORWARDING,
    NETCONFA_RP_FILTER,
    NETCONFA_MC_FORWARDING,
    NETCONFA_PROXY_NEIGH,
    __NETCONFA_MAX,
};
#define NETCONFA_MAX (__NETCONFA_MAX - 1)
static_assert(NETCONFA_PROXY_NEIGH == 5);

#define NETCONFA_IFINDEX_ALL     -1
#define NETCONFA_IFINDEX_DEFAULT -2
