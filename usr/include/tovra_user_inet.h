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

// A counter of /proc/net/snmp6 ("Name<spaces>value" lines), -1 when absent.
inline long snmp6(const char *field)
{
    static char text[16384];
    long n = p_read_text("/proc/net/snmp6", text, sizeof(text) - 1);
    if (n <= 0)
        return -1;
    text[n] = 0;
    size_t flen = u_strlen(field);
    for (char *line = text; *line;) {
        if (u_memcmp(line, field, flen) == 0 && (line[flen] == ' ' || line[flen] == '\t')) {
            char *v = line + flen;
            while (*v == ' ' || *v == '\t')
                v++;
            long x = 0;
            while (*v >= '0' && *v <= '9')
                x = x * 10 + (*v++ - '0');
            return x;
        }
        while (*line && *line != '\n')
            line++;
        if (*line)
            line++;
    }
    return -1;
}
