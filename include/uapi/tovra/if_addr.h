#pragma once
// Interface-address messages of routing netlink: the header after the
// netlink header, its attributes and the lifetimes block (the address flags
// are in <tovra/inetdevice.h>).
#include <tovra/types.h>

struct ifaddrmsg {
    __u8 ifa_family;
    __u8 ifa_prefixlen;
    __u8 ifa_flags;         // the low byte of the address flags
    __u8 ifa_scope;
    __u32 ifa_index;
};
static_assert(sizeof(struct ifaddrmsg) == 8);
static_assert(__builtin_offsetof(struct ifaddrmsg, ifa_index) == 4);

enum {
    IFA_UNSPEC,
    IFA_ADDRESS,
    IFA_LOCAL,
    IFA_LABEL,
    IFA_BROADCAST,
    IFA_ANYCAST,
    IFA_CACHEINFO,
    IFA_MULTICAST,
    IFA_FLAGS,
    __IFA_MAX,
};
#define IFA_MAX (__IFA_MAX - 1)
static_assert(IFA_FLAGS == 8);


struct ifa_cacheinfo {
    __u32 ifa_prefered;
    __u32 ifa_valid;
    __u32 cstamp;           // hundredths of a second since boot
    __u32 tstamp;
};
static_assert(sizeof(struct ifa_cacheinfo) == 16);
