#pragma once
// Address-label messages of routing netlink: the header after the netlink
// header and its attributes.
#include <tovra/types.h>

struct ifaddrlblmsg {
    __u8 ifal_family;       // AF_INET6
    __u8 __ifal_reserved;
    __u8 ifal_prefixlen;
    __u8 ifal_flags;
    __u32 ifal_index;       // 0: every interface
    __u32 ifal_seq;         // the table's generation when the message was made
};
static_assert(sizeof(struct ifaddrlblmsg) == 12);

enum {
    IFAL_ADDRESS = 1,       // 16-byte prefix
    IFAL_LABEL = 2,         // u32
    __IFAL_MAX
};
#define IFAL_MAX (__IFAL_MAX - 1)
