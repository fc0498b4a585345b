#pragma once
// IPv4 stream sockets for the test programs: addresses, the socket calls
// through socketcall, whole transfers, and a watchdog that names the step a
// program hung in.
#include <tovra_user_check.h>
#include <tovra_user_packet.h>
#include <uapi/tovra/in.h>
#include <uapi/tovra/tcp.h>

P_DEFINE_RESTORER;

constexpr uint32_t t_be32(uint32_t v)
{
    return (v >> 24) | ((v >> 8) & 0xff00) | ((v << 8) & 0xff0000) | (v << 24);
}
constexpr uint32_t T_LOOPBACK = t_be32(0x7f000001);

inline struct sockaddr_in t_addr(uint32_t addr, uint16_t port)
{
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = be16(port);
    a.sin_addr.s_addr = addr;
    return a;
}

inline long t_socket(int flags = 0) { return sc(SYS_SOCKET, AF_INET, SOCK_STREAM | flags, 0); }
inline long t_bind(long fd, const struct sockaddr_in &a) { return sc(SYS_BIND, fd, (long)&a, sizeof(a)); }
inline long t_connect(long fd, const struct sockaddr_in &a) { return sc(SYS_CONNECT, fd, (long)&a, sizeof(a)); }
inline long t_listen(long fd, int backlog) { return sc(SYS_LISTEN, fd, backlog); }
inline long t_accept(long fd, struct sockaddr_in *peer = nullptr, int flags = 0)
{
    int len = sizeof(*peer);
    return sc(SYS_ACCEPT4, fd, (long)peer, peer ? (long)&len : 0, flags);
}
inline long t_send(long fd, const void *buf, size_t n, int flags = 0)
{
    return sc(SYS_SENDTO, fd, (long)buf, (long)n, flags, 0, 0);
}
inline long t_recv(long fd, void *buf, size_t n, int flags = 0)
{
    return sc(SYS_RECVFROM, fd, (long)buf, (long)n, flags, 0, 0);
}
inline long t_shutdown(long fd, int how) { return sc(SYS_SHUTDOWN, fd, how); }
inline long t_setopt(long fd, int level, int name, const void *val, int len)
{
    return sc(SYS_SETSOCKOPT, fd, level, name, (long)val, len);
}
inline long t_setint(long fd, int level, int name, int v) { return t_setopt(fd, level, name, &v, sizeof(v)); }
// The option read back as an int, or the error.
inline long t_getint(long fd, int level, int name)
{
    int v = 0, len = sizeof(v);
    long r = sc(SYS_GETSOCKOPT, fd, level, name, (long)&v, (long)&len);
    return r < 0 ? r : v;
}
inline long t_info(long fd, struct tcp_info *ti)
{
    int len = sizeof(*ti);
    return sc(SYS_GETSOCKOPT, fd, SOL_TCP, TCP_INFO, (long)ti, (long)&len);
}
// The socket's own (which 0) or its peer's (1) address.
inline struct sockaddr_in t_name(long fd, int which)
{
    struct sockaddr_in a = {};
    int len = sizeof(a);
    sc(which ? SYS_GETPEERNAME : SYS_GETSOCKNAME, fd, (long)&a, (long)&len);
    return a;
}
inline uint16_t t_port(long fd) { return be16(t_name(fd, 0).sin_port); }

// Brings the loopback device up (which gives it 127.0.0.1/8).
inline long t_lo_up()
{
    struct ifreq ifr = {};
    long r = p_ifreq("lo", SIOCGIFFLAGS, &ifr);
    if (r < 0)
        return r;
    ifr.ifr_ifru.ifru_flags |= IFF_UP;
    return p_ifreq("lo", SIOCSIFFLAGS, &ifr);
}

// A listener on 127.0.0.1 at an ephemeral port, or the error.
inline long t_listener(int backlog, struct sockaddr_in *where, int flags = 0)
{
    long fd = t_socket(flags);
    if (fd < 0)
        return fd;
    *where = t_addr(T_LOOPBACK, 0);
    long r = t_bind(fd, *where);
    if (r == 0)
        r = t_listen(fd, backlog);
    if (r < 0) {
        p_close((int)fd);
        return r;
    }
    where->sin_port = be16(t_port(fd));
    return fd;
}

// The bytes of a transfer: position i of stream tag holds a value no other
// position within 251 bytes holds, so a lost, doubled or moved piece shows.
inline unsigned char t_pattern(unsigned long i, unsigned tag) { return (unsigned char)((i % 251) ^ tag); }

// Sends n bytes of the pattern from offset 0 in pieces of at most chunk:
// the bytes sent, or the first error.
inline long t_send_pattern(long fd, unsigned long n, unsigned tag, size_t chunk = 4096)
{
    static unsigned char buf[16384];
    if (chunk > sizeof(buf))
        chunk = sizeof(buf);
    unsigned long done = 0;
    while (done < n) {
        size_t k = n - done < chunk ? n - done : chunk;
        for (size_t i = 0; i < k; i++)
            buf[i] = t_pattern(done + i, tag);
        long r = t_send(fd, buf, k);
        if (r <= 0)
            return r < 0 ? r : (long)done;
        done += (unsigned long)r;
    }
    return (long)done;
}

// Receives up to the end of the stream or n bytes, checking each against
// the pattern: the bytes that matched before the first mismatch, the end or
// an error (*err gets the error, or 1 for a mismatch).
inline long t_recv_pattern(long fd, unsigned long n, unsigned tag, long *err)
{
    static unsigned char buf[16384];
    unsigned long done = 0;
    *err = 0;
    while (done < n) {
        size_t want = n - done < sizeof(buf) ? n - done : sizeof(buf);
        long r = t_recv(fd, buf, want);
        if (r <= 0) {
            *err = r;
            break;
        }
        for (long i = 0; i < r; i++) {
            if (buf[i] != t_pattern(done + (unsigned long)i, tag)) {
                *err = 1;
                return (long)(done + (unsigned long)i);
            }
        }
        done += (unsigned long)r;
    }
    return (long)done;
}

// Exactly n bytes into buf, or the short count.
inline long t_recv_all(long fd, void *buf, size_t n)
{
    size_t done = 0;
    while (done < n) {
        long r = t_recv(fd, (char *)buf + done, n - done);
        if (r <= 0)
            break;
        done += (size_t)r;
    }
    return (long)done;
}

inline bool t_readable(long fd, int ms) { return p_readable(fd, ms); }

// The watchdog: a step that does not end within its seconds ends the program
// with the step's name instead of hanging the boot.
inline const char *t_prog = "tcp";
inline const char *t_step = "start";
inline void t_watchdog_fired(int)
{
    u_puts(t_prog);
    u_puts(": FAIL (hung in step: ");
    u_puts(t_step);
    u_puts(")\n");
    u_sys(__NR_exit_group, 2);
}
inline void t_begin(const char *step, unsigned seconds = 20)
{
    static bool armed;
    if (!armed) {
        p_handle(SIGALRM, t_watchdog_fired);
        armed = true;
    }
    t_step = step;
    u_sys(__NR_alarm, seconds);
}
inline void t_end() { u_sys(__NR_alarm, 0); }
