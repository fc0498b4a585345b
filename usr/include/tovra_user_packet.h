#pragma once
// Packet sockets from user space for the test programs: the socket calls
// through socketcall with link-layer addresses, and the device ioctls they
// need.
#include <tovra_user_netlink.h>
#include <tovra_user_pipes.h>
#include <uapi/tovra/if_packet.h>
#include <uapi/tovra/if.h>
#include <uapi/tovra/sockios.h>
#include <uapi/tovra/poll.h>

constexpr uint16_t be16(uint16_t v) { return (uint16_t)((v << 8) | (v >> 8)); }

inline long p_socket(int type, uint16_t proto) { return sc(SYS_SOCKET, AF_PACKET, type, be16(proto)); }
inline long p_setsockopt(int fd, int name, const void *val, int len)
{
    return sc(SYS_SETSOCKOPT, fd, SOL_PACKET, name, (long)val, len);
}
inline long p_getsockopt(int fd, int name, void *val, int *len)
{
    return sc(SYS_GETSOCKOPT, fd, SOL_PACKET, name, (long)val, (long)len);
}
inline long p_setint(int fd, int name, int v) { return p_setsockopt(fd, name, &v, sizeof(v)); }
inline long p_recvfrom(int fd, void *buf, size_t len, int flags, struct sockaddr_ll *from)
{
    int alen = sizeof(*from);
    return sc(SYS_RECVFROM, fd, (long)buf, (long)len, flags, (long)from, (long)&alen);
}
inline long p_sendto(int fd, const void *buf, size_t len, const struct sockaddr_ll *to)
{
    return sc(SYS_SENDTO, fd, (long)buf, (long)len, 0, (long)to, to ? sizeof(*to) : 0);
}
// Binds to one device (0: all) and protocol (host order).
inline long p_bind(long fd, int ifindex, uint16_t proto)
{
    struct sockaddr_ll a = {};
    a.sll_family = AF_PACKET;
    a.sll_protocol = be16(proto);
    a.sll_ifindex = ifindex;
    return sc(SYS_BIND, fd, (long)&a, sizeof(a));
}
inline bool p_readable(long fd, int timeout_ms)
{
    struct pollfd p = { (int)fd, POLLIN, 0 };
    return p_poll(&p, 1, timeout_ms) == 1;
}
// An interface ioctl on the named device through a packet socket of its own.
inline long p_ifreq(const char *name, unsigned cmd, struct ifreq *ifr)
{
    for (int i = 0; i < IFNAMSIZ; i++) {
        ifr->ifr_ifrn.ifrn_name[i] = name[i];
        if (!name[i])
            break;
    }
    ifr->ifr_ifrn.ifrn_name[IFNAMSIZ - 1] = 0;
    long fd = p_socket(SOCK_DGRAM, 0);
    if (fd < 0)
        return fd;
    long r = p_ioctl((int)fd, cmd, (long)ifr);
    p_close((int)fd);
    return r;
}
