#pragma once
// Internet sockets from the test programs: byte order, the integer socket
// options, interface indexes.
#include <tovra_user_packet.h>

constexpr uint32_t be32(uint32_t v)
{
    return (v >> 24) | ((v >> 8) & 0xff00) | ((v << 8) & 0xff0000) | (v << 24);
}

inline long setopt(long fd, int level, int name, const void *val, int len)
{
    return sc(SYS_SETSOCKOPT, fd, level, name, (long)val, len);
}

inline long setint(long fd, int level, int name, int v) { return setopt(fd, level, name, &v, sizeof(v)); }

// The value read back as an int, or the error.
inline long getint(long fd, int level, int name)
{
    int v = 0x7eadbeef, len = sizeof(v);
    long r = sc(SYS_GETSOCKOPT, fd, level, name, (long)&v, (long)&len);
    return r < 0 ? r : v;
}

inline int ifindex(const char *name)
{
    struct ifreq ifr = {};
    return p_ifreq(name, SIOCGIFINDEX, &ifr) == 0 ? ifr.ifr_ifru.ifru_ivalue : -1;
}
