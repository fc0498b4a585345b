#pragma once
// The old route ioctls' argument (SIOCADDRT, SIOCDELRT), the route flags
// of /proc/net/route, and the FIB lookup netlink protocol's message.
#include <tovra/types.h>
#include <uapi/tovra/socket.h>

struct rtentry {
    unsigned long rt_pad1;
    struct sockaddr rt_dst;
    struct sockaddr rt_gateway;
    struct sockaddr rt_genmask;
    unsigned short rt_flags;        // RTF_*
    short rt_pad2;
    unsigned long rt_pad3;
    void *rt_pad4;
    short rt_metric;                // priority + 1; 0: none
    char *rt_dev;                   // user pointer to a device name, or null
    unsigned long rt_mtu;
    unsigned long rt_window;
    unsigned short rt_irtt;
};
static_assert(sizeof(struct rtentry) == 84);
static_assert(__builtin_offsetof(struct rtentry, rt_flags) == 52);
static_assert(__builtin_offsetof(struct rtentry, rt_metric) == 64);
static_assert(__builtin_offsetof(struct rtentry, rt_dev) == 68);

#define RTF_UP      0x0001
#define RTF_GATEWAY 0x0002
#define RTF_HOST    0x0004
#define RTF_MTU     0x0040
#define RTF_WINDOW  0x0080
#define RTF_IRTT    0x0100
#define RTF_REJECT  0x0200

// Netlink protocol 10: a lookup in one table, answered in place.
struct fib_result_nl {
    __be32 fl_addr;
    __u32 fl_mark;
    __u8 fl_tos;
    __u8 fl_scope;
    __u8 tb_id_in;
    __u8 tb_id;                     // out: the table searched
    __u8 prefixlen;
    __u8 nh_sel;
    __u8 type;
    __u8 scope;
    int err;                        // out: 0, -ENOENT or the lookup's result
};
static_assert(sizeof(struct fib_result_nl) == 20);
