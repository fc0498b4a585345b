#pragma once
// The configuration ioctls of IPv4 tunnel devices.
#include <tovra/types.h>
#include <uapi/tovra/if.h>
#include <uapi/tovra/ip.h>

#define SIOCGETTUNNEL       0x89F0
#define SIOCADDTUNNEL       0x89F1
#define SIOCDELTUNNEL       0x89F2
#define SIOCCHGTUNNEL       0x89F3

// Through ifr_data; the outer header's fields give the tunnel's ends.
struct ip_tunnel_parm {
    char name[IFNAMSIZ];
    int link;
    __be16 i_flags;
    __be16 o_flags;
    __be32 i_key;
    __be32 o_key;
    struct iphdr iph;
};
static_assert(sizeof(struct ip_tunnel_parm) == 52);
