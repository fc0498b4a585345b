#pragma once
// IPv6 route flags as user space sees them (the route ioctls, /proc/net/ipv6_route)
// and the route ioctls' request.
#include <tovra/types.h>
#include <uapi/tovra/in6.h>

#define RT6F_UP         0x00000001      // usable
#define RT6F_GATEWAY    0x00000002      // packets go to rt6i_gateway
#define RT6F_DYNAMIC    0x00000010      // made by a redirect
#define RT6F_MODIFIED   0x00000020      // path MTU of this host route was lowered
#define RT6F_REJECT     0x00000200
#define RT6F_DEFAULT    0x00010000      // default router from an advertisement
#define RT6F_ADDRCONF   0x00040000
#define RT6F_PREFIX_RT  0x00080000      // on-link prefix
#define RT6F_ANYCAST    0x00100000
#define RT6F_NONEXTHOP  0x00200000
#define RT6F_EXPIRES    0x00400000
#define RT6F_ROUTEINFO  0x00800000      // from a Route Information option
#define RT6F_CACHE      0x01000000      // clone made by a lookup or a redirect
#define RT6F_FLOW       0x02000000
#define RT6F_POLICY     0x04000000
#define RT6F_PREF_MASK  0x18000000      // router preference, the 2-bit field << 27
#define RT6F_LOCAL      0x80000000

#define RT6F_PREF(pref) ((pref) << 27)
#define RT6F_PREF_SHIFT 27

// Router preference field of advertisements.
#define ICMPV6_ROUTER_PREF_LOW     0x3
#define ICMPV6_ROUTER_PREF_MEDIUM  0x0
#define ICMPV6_ROUTER_PREF_HIGH    0x1
#define ICMPV6_ROUTER_PREF_INVALID 0x2

// SIOCADDRT / SIOCDELRT on an IPv6 socket.
struct in6_rtmsg {
    struct in6_addr rtmsg_dst;
    struct in6_addr rtmsg_src;
    struct in6_addr rtmsg_gateway;
    __u32 rtmsg_type;
    __u16 rtmsg_dst_len;
    __u16 rtmsg_src_len;
    __u32 rtmsg_metric;
    unsigned long rtmsg_info;           // lifetime in clock ticks
    __u32 rtmsg_flags;
    int rtmsg_ifindex;
};
static_assert(sizeof(struct in6_rtmsg) == 72);
static_assert(__builtin_offsetof(struct in6_rtmsg, rtmsg_type) == 48);
static_assert(__builtin_offsetof(struct in6_rtmsg, rtmsg_ifindex) == 68);
