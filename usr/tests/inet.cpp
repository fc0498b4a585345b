// IPv4 datagram sockets from a program: which socket types and protocols
// the family makes, the IP-level and UDP-level options with bad lengths and
// values, send control messages refused before anything is routed, binding
// rules and names, shutdown, the empty error queue, the queue ioctls and
// /proc/net/udp. "inet loopback" (for boots with local routes): foreign
// addresses refused at bind, datagrams both ways, truncation, control messages and the error queue of
// an unreachable port.
#include <tovra_user_check.h>
#include <tovra_user_packet.h>
#include <uapi/tovra/in.h>
#include <uapi/tovra/udp.h>
#include <uapi/tovra/errqueue.h>
#include <uapi/tovra/ioctls.h>

namespace {

constexpr uint32_t be32(uint32_t v)
{
    return (v >> 24) | ((v >> 8) & 0xff00) | ((v << 8) & 0xff0000) | (v << 24);
}

constexpr uint32_t LOOPBACK = be32(0x7f000001);
constexpr uint32_t TEST_NET = be32(0xc0000201);    // 192.0.2.1, never local

long in_socket(int type, int proto) { return sc(SYS_SOCKET, AF_INET, type, proto); }

struct sockaddr_in sin(uint32_t addr, uint16_t port, sa_family_t family = AF_INET)
{
    struct sockaddr_in a = {};
    a.sin_family = family;
    a.sin_port = be16(port);
    a.sin_addr.s_addr = addr;
    return a;
}

long in_bind(long fd, const struct sockaddr_in &a, int len = sizeof(struct sockaddr_in))
{
    return sc(SYS_BIND, fd, (long)&a, len);
}

long in_connect(long fd, const struct sockaddr_in &a, int len = sizeof(struct sockaddr_in))
{
    return sc(SYS_CONNECT, fd, (long)&a, len);
}

long setopt(long fd, int level, int name, const void *val, int len)
{
    return sc(SYS_SETSOCKOPT, fd, level, name, (long)val, len);
}

long setint(long fd, int level, int name, int v) { return setopt(fd, level, name, &v, sizeof(v)); }

// The value read back as an int, or the error.
long getint(long fd, int level, int name)
{
    int v = 0x7eadbeef, len = sizeof(v);
    long r = sc(SYS_GETSOCKOPT, fd, level, name, (long)&v, (long)&len);
    return r < 0 ? r : v;
}

uint16_t local_port(long fd)
{
    struct sockaddr_in a = {};
    int len = sizeof(a);
    if (sc(SYS_GETSOCKNAME, fd, (long)&a, (long)&len) < 0)
        return 0;
    return be16(a.sin_port);
}

// ---- families ----

void families()
{
    struct fcase {
        int type, proto;
        long want_proto;        // SO_PROTOCOL of the socket, or the error
        const char *name;
    };
    const fcase cases[] = {
        { SOCK_DGRAM, 0, IPPROTO_UDP, "datagram, any protocol: UDP" },
        { SOCK_DGRAM, IPPROTO_UDP, IPPROTO_UDP, "datagram UDP" },
        { SOCK_DGRAM, IPPROTO_UDPLITE, IPPROTO_UDPLITE, "datagram UDP-Lite" },
        { SOCK_DGRAM, 99, -EPROTONOSUPPORT, "datagram of an unknown protocol" },
        { SOCK_SEQPACKET, 0, -ESOCKTNOSUPPORT, "sequenced packets" },
        { SOCK_DGRAM, 256, -EINVAL, "protocol out of range" },
    };
    for (const fcase &c : cases) {
        long fd = in_socket(c.type, c.proto);
        long got = fd < 0 ? fd : getint(fd, SOL_SOCKET, SO_PROTOCOL);
        expect(c.name, got, c.want_proto);
        if (fd >= 0)
            p_close((int)fd);
    }
}

// ---- IP-level options ----

struct optcase {
    int name;
    int value;
    int len;                    // bytes given to setsockopt
    long set_result;
    long readback;              // the int read afterwards (when set succeeded)
    const char *what;
};

void ip_options()
{
    long fd = in_socket(SOCK_DGRAM, 0);
    const optcase cases[] = {
        { IP_TOS, 0x10, 4, 0, 0x10, "IP_TOS" },
        { IP_TOS, 0x08, 1, 0, 0x08, "IP_TOS from one byte" },
        { IP_TTL, 0, 4, -EINVAL, 0, "IP_TTL 0" },
        { IP_TTL, 256, 4, -EINVAL, 0, "IP_TTL 256" },
        { IP_TTL, 33, 0, -EINVAL, 0, "IP_TTL without a value" },
        { IP_TTL, 33, 4, 0, 33, "IP_TTL 33" },
        { IP_TTL, -1, 4, 0, 64, "IP_TTL -1 reads the default" },
        { IP_MTU_DISCOVER, 5, 4, -EINVAL, 0, "IP_MTU_DISCOVER 5" },
        { IP_MTU_DISCOVER, IP_PMTUDISC_PROBE, 4, 0, IP_PMTUDISC_PROBE, "IP_MTU_DISCOVER probe" },
        { IP_MULTICAST_TTL, -1, 4, 0, 1, "IP_MULTICAST_TTL -1 means 1" },
        { IP_MULTICAST_TTL, 256, 4, -EINVAL, 0, "IP_MULTICAST_TTL 256" },
        { IP_MULTICAST_TTL, 7, 1, 0, 7, "IP_MULTICAST_TTL from one byte" },
        { IP_MULTICAST_LOOP, 0, 4, 0, 0, "IP_MULTICAST_LOOP off" },
        { IP_MULTICAST_ALL, 2, 4, -EINVAL, 0, "IP_MULTICAST_ALL 2" },
        { IP_MULTICAST_ALL, 0, 4, 0, 0, "IP_MULTICAST_ALL off" },
        { IP_MINTTL, 256, 4, -EINVAL, 0, "IP_MINTTL 256" },
        { IP_MINTTL, 9, 4, 0, 9, "IP_MINTTL 9" },
        { IP_FREEBIND, 1, 0, -EINVAL, 0, "IP_FREEBIND without a value" },
        { IP_RECVERR, 5, 4, 0, 1, "IP_RECVERR" },
        { IP_PKTINFO, 1, 4, 0, 1, "IP_PKTINFO" },
        { IP_RECVTTL, 1, 4, 0, 1, "IP_RECVTTL" },
        { IP_RECVTOS, 1, 4, 0, 1, "IP_RECVTOS" },
        { IP_HDRINCL, 1, 4, -ENOPROTOOPT, 0, "IP_HDRINCL on UDP" },
        { IP_NODEFRAG, 1, 4, -ENOPROTOOPT, 0, "IP_NODEFRAG on UDP" },
        { 99, 1, 4, -ENOPROTOOPT, 0, "unknown IP option" },
    };
    for (const optcase &c : cases) {
        long r = setopt(fd, SOL_IP, c.name, &c.value, c.len);
        expect(c.what, r, c.set_result);
        if (r == 0 && c.set_result == 0)
            expect(c.what, getint(fd, SOL_IP, c.name), c.readback);
    }

    // Small values come back as one byte to a short buffer.
    unsigned char b[4] = { 0xaa, 0xaa, 0xaa, 0xaa };
    int len = 2;
    long r = sc(SYS_GETSOCKOPT, fd, SOL_IP, IP_TOS, (long)b, (long)&len);
    check("IP_TOS into 2 bytes: one byte", r == 0 && len == 1 && b[0] == 0x08 && b[1] == 0xaa, "");
    len = -1;
    expect("getsockopt with a negative length",
           sc(SYS_GETSOCKOPT, fd, SOL_IP, IP_TOS, (long)b, (long)&len), -EINVAL);
    expect("IP_MTU unconnected", getint(fd, SOL_IP, IP_MTU), -ENOTCONN);
    expect("IP_PKTOPTIONS on UDP", getint(fd, SOL_IP, IP_PKTOPTIONS), -ENOPROTOOPT);

    // Options: at most 40 bytes; none reads back as an empty list.
    unsigned char opts[44] = {};
    expect("IP_OPTIONS of 41 bytes", setopt(fd, SOL_IP, IP_OPTIONS, opts, 41), -EINVAL);
    expect("IP_OPTIONS cleared", setopt(fd, SOL_IP, IP_OPTIONS, opts, 0), 0);
    len = sizeof(opts);
    r = sc(SYS_GETSOCKOPT, fd, SOL_IP, IP_OPTIONS, (long)opts, (long)&len);
    check("IP_OPTIONS read empty", r == 0 && len == 0, "");

    // Interfaces by index (network order) and by request structure.
    struct ifreq ifr = {};
    p_ifreq("lo", SIOCGIFINDEX, &ifr);
    int lo = ifr.ifr_ifru.ifru_ivalue;
    expect("IP_UNICAST_IF of 3 bytes", setopt(fd, SOL_IP, IP_UNICAST_IF, &lo, 3), -EINVAL);
    expect("IP_UNICAST_IF of an unknown device", setint(fd, SOL_IP, IP_UNICAST_IF, (int)be32(9999)),
           -EADDRNOTAVAIL);
    expect("IP_UNICAST_IF lo", setint(fd, SOL_IP, IP_UNICAST_IF, (int)be32((uint32_t)lo)), 0);
    expect("IP_UNICAST_IF reads network order", getint(fd, SOL_IP, IP_UNICAST_IF),
           (long)be32((uint32_t)lo));
    struct ip_mreqn mr = {};
    expect("IP_MULTICAST_IF of 3 bytes", setopt(fd, SOL_IP, IP_MULTICAST_IF, &mr, 3), -EINVAL);
    mr.imr_ifindex = 9999;
    expect("IP_MULTICAST_IF of an unknown device", setopt(fd, SOL_IP, IP_MULTICAST_IF, &mr, 12),
           -EADDRNOTAVAIL);
    mr.imr_ifindex = lo;
    mr.imr_address.s_addr = LOOPBACK;
    expect("IP_MULTICAST_IF lo", setopt(fd, SOL_IP, IP_MULTICAST_IF, &mr, 12), 0);
    expect("IP_MULTICAST_IF reads the address", getint(fd, SOL_IP, IP_MULTICAST_IF), LOOPBACK);

    // Membership requests: lengths and families are checked first.
    struct ip_mreq_source ms = {};
    expect("IP_ADD_SOURCE_MEMBERSHIP of 8 bytes",
           setopt(fd, SOL_IP, IP_ADD_SOURCE_MEMBERSHIP, &ms, 8), -EINVAL);
    expect("IP_ADD_MEMBERSHIP of 7 bytes", setopt(fd, SOL_IP, IP_ADD_MEMBERSHIP, &mr, 7), -EINVAL);
    static struct group_source_req gsr;
    gsr.gsr_group.ss_family = AF_INET6;
    gsr.gsr_source.ss_family = AF_INET;
    expect("MCAST_JOIN_SOURCE_GROUP of another family",
           setopt(fd, SOL_IP, MCAST_JOIN_SOURCE_GROUP, &gsr, sizeof(gsr)), -EADDRNOTAVAIL);
    static struct group_req gr;
    gr.gr_group.ss_family = AF_INET6;
    expect("MCAST_JOIN_GROUP of another family", setopt(fd, SOL_IP, MCAST_JOIN_GROUP, &gr, sizeof(gr)),
           -EINVAL);

    // Source filters: a count that would overflow the size, or outrun the
    // buffer, is refused before anything reads the list.
    static unsigned char big[512];
    auto *msf = (struct ip_msfilter *)big;
    msf->imsf_numsrc = 0x40000000;
    expect("IP_MSFILTER with a wrapping count", setopt(fd, SOL_IP, IP_MSFILTER, msf, 20), -ENOBUFS);
    msf->imsf_numsrc = 8;
    expect("IP_MSFILTER longer than its buffer", setopt(fd, SOL_IP, IP_MSFILTER, msf, 20), -EINVAL);
    expect("IP_MSFILTER of 15 bytes", setopt(fd, SOL_IP, IP_MSFILTER, msf, 15), -EINVAL);
    auto *gf = (struct group_filter *)big;
    gf->gf_numsrc = 0x2000000;
    expect("MCAST_MSFILTER with a wrapping count", setopt(fd, SOL_IP, MCAST_MSFILTER, gf, 268),
           -ENOBUFS);
    gf->gf_numsrc = 3;
    expect("MCAST_MSFILTER longer than its buffer", setopt(fd, SOL_IP, MCAST_MSFILTER, gf, 268),
           -EINVAL);
    expect("IP_MSFILTER beyond the option memory", setopt(fd, SOL_IP, IP_MSFILTER, big, 1 << 20),
           -ENOBUFS);
    p_close((int)fd);
}

int transparent_child(void *)
{
    if (u_setresuid(65534, 65534, 65534) != 0)
        return 90;
    long fd = in_socket(SOCK_DGRAM, 0);
    int bad = setint(fd, SOL_IP, IP_TRANSPARENT, 1) != -EPERM;
    bad += 2 * (setint(fd, SOL_IP, IP_TRANSPARENT, 0) != 0);
    // Ports below 1024 need the privilege.
    struct sockaddr_in a = sin(0, 80);
    bad += 4 * (in_bind(fd, a) != -EACCES);
    return bad;
}

// ---- UDP-level options ----

void udp_options()
{
    long udp = in_socket(SOCK_DGRAM, IPPROTO_UDP);
    long lite = in_socket(SOCK_DGRAM, IPPROTO_UDPLITE);
    expect("UDP_CORK on", setint(udp, SOL_UDP, UDP_CORK, 1), 0);
    expect("UDP_CORK reads 1", getint(udp, SOL_UDP, UDP_CORK), 1);
    int v = 1;
    expect("UDP_CORK of 3 bytes", setopt(udp, SOL_UDP, UDP_CORK, &v, 3), -EINVAL);
    expect("UDP_CORK off", setint(udp, SOL_UDP, UDP_CORK, 0), 0);
    expect("UDP_ENCAP 7", setint(udp, SOL_UDP, UDP_ENCAP, 7), -ENOPROTOOPT);
    expect("unknown UDP option", setint(udp, SOL_UDP, 55, 1), -ENOPROTOOPT);
    expect("coverage on plain UDP", setint(udp, SOL_UDPLITE, UDPLITE_SEND_CSCOV, 20),
           -ENOPROTOOPT);

    struct ccase {
        int opt, value;
        long readback;
        const char *what;
    };
    const ccase cases[] = {
        { UDPLITE_SEND_CSCOV, 5, 8, "send coverage 5 becomes the header" },
        { UDPLITE_SEND_CSCOV, -3, 8, "negative send coverage becomes the header" },
        { UDPLITE_SEND_CSCOV, 70000, 65535, "send coverage above 65535" },
        { UDPLITE_SEND_CSCOV, 0, 0, "send coverage 0: everything" },
        { UDPLITE_RECV_CSCOV, 20, 20, "receive coverage 20" },
        { UDPLITE_RECV_CSCOV, 1, 8, "receive coverage 1 becomes the header" },
    };
    for (const ccase &c : cases) {
        expect(c.what, setint(lite, SOL_UDPLITE, c.opt, c.value), 0);
        expect(c.what, getint(lite, SOL_UDPLITE, c.opt), c.readback);
    }
    // Reads are cut to the caller's length, at most 4.
    unsigned char b[8] = {};
    int len = 8;
    long r = sc(SYS_GETSOCKOPT, lite, SOL_UDPLITE, UDPLITE_RECV_CSCOV, (long)b, (long)&len);
    check("coverage read: 4 of 8 bytes", r == 0 && len == 4, "");
    len = -2;
    expect("UDP getsockopt with a negative length",
           sc(SYS_GETSOCKOPT, lite, SOL_UDP, UDP_CORK, (long)b, (long)&len), -EINVAL);
    p_close((int)udp);
    p_close((int)lite);
}

// ---- control messages of a send ----

long send_with_cmsg(long fd, int type, const void *data, int datalen, size_t cmsg_len_override = 0)
{
    static unsigned char ctl[64];
    for (unsigned char &c : ctl)
        c = 0;
    auto *cm = (struct cmsghdr *)ctl;
    cm->cmsg_level = SOL_IP;
    cm->cmsg_type = type;
    cm->cmsg_len = cmsg_len_override ? cmsg_len_override : CMSG_LEN((size_t)datalen);
    for (int i = 0; i < datalen; i++)
        ((unsigned char *)CMSG_DATA(cm))[i] = ((const unsigned char *)data)[i];
    char payload[4] = { 'p', 'i', 'n', 'g' };
    struct iovec iov = { payload, sizeof(payload) };
    struct sockaddr_in to = sin(LOOPBACK, 9);
    struct user_msghdr m = {};
    m.msg_name = &to;
    m.msg_namelen = sizeof(to);
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = ctl;
    m.msg_controllen = CMSG_SPACE((size_t)datalen);
    return sc(SYS_SENDMSG, fd, (long)&m, 0);
}

void send_control()
{
    long fd = in_socket(SOCK_DGRAM, 0);
    int ttl = 256, tos = 300, other = 1;
    struct in_pktinfo pi = {};
    expect("IP_TTL 256 in a control message", send_with_cmsg(fd, IP_TTL, &ttl, 4), -EINVAL);
    ttl = 0;
    expect("IP_TTL 0 in a control message", send_with_cmsg(fd, IP_TTL, &ttl, 4), -EINVAL);
    expect("IP_TOS 300 in a control message", send_with_cmsg(fd, IP_TOS, &tos, 4), -EINVAL);
    expect("IP_TTL of 2 bytes", send_with_cmsg(fd, IP_TTL, &ttl, 2), -EINVAL);
    expect("IP_PKTINFO of 8 bytes", send_with_cmsg(fd, IP_PKTINFO, &pi, 8), -EINVAL);
    expect("unknown level-0 type", send_with_cmsg(fd, 99, &other, 4), -EINVAL);
    expect("a header longer than the buffer", send_with_cmsg(fd, IP_TTL, &ttl, 4, 60), -EINVAL);
    // A datagram over 65535 bytes never gets as far as routing.
    static char huge[65536];
    struct sockaddr_in to = sin(LOOPBACK, 9);
    expect("65536-byte datagram", sc(SYS_SENDTO, fd, (long)huge, 65536, 0, (long)&to, sizeof(to)),
           -EMSGSIZE);
    expect("MSG_OOB", sc(SYS_SENDTO, fd, (long)&to, 4, MSG_OOB, (long)&to, sizeof(to)),
           -EOPNOTSUPP);
    struct sockaddr_in port0 = sin(LOOPBACK, 0);
    expect("to port 0", sc(SYS_SENDTO, fd, (long)&to, 4, 0, (long)&port0, sizeof(port0)), -EINVAL);
    expect("without an address, unconnected", sc(SYS_SEND, fd, (long)&to, 4, 0), -EDESTADDRREQ);
    p_close((int)fd);
}

// ---- binding, names, shutdown ----

int count_lines_with(const char *text, const char *needle)
{
    int n = 0, k = 0;
    while (needle[k])
        k++;
    for (const char *p = text; *p; p++)
        if (u_memcmp(p, needle, (size_t)k) == 0)
            n++;
    return n;
}

void bind_and_names()
{
    long a = in_socket(SOCK_DGRAM, 0);
    struct sockaddr_in any = sin(0, 0);
    expect("bind with 15 bytes", in_bind(a, any, 15), -EINVAL);
    struct sockaddr_in six = sin(0, 0, AF_INET6);
    expect("bind of another family", in_bind(a, six), -EAFNOSUPPORT);
    struct sockaddr_in unspec_addr = sin(LOOPBACK, 0, AF_UNSPEC);
    expect("bind of family 0 with an address", in_bind(a, unspec_addr), -EAFNOSUPPORT);
    expect("bind to any port", in_bind(a, any), 0);
    uint16_t port = local_port(a);
    check("an automatic port in 32768..61000", port >= 32768 && port <= 61000, "");
    expect("second bind", in_bind(a, any), -EINVAL);

    long b = in_socket(SOCK_DGRAM, 0);
    expect("bind to a port in use", in_bind(b, sin(0, port)), -EADDRINUSE);
    expect("IP_FREEBIND", setint(b, SOL_IP, IP_FREEBIND, 1), 0);
    expect("a foreign address with IP_FREEBIND", in_bind(b, sin(TEST_NET, port)), -EADDRINUSE);
    expect("a foreign address and a free port", in_bind(b, sin(TEST_NET, 0)), 0);
    struct sockaddr_in name = {};
    int len = sizeof(name);
    sc(SYS_GETSOCKNAME, b, (long)&name, (long)&len);
    check("getsockname shows the address", len == 16 && name.sin_addr.s_addr == TEST_NET, "");

    // Address reuse on both sides shares the port.
    long c = in_socket(SOCK_DGRAM, 0), d = in_socket(SOCK_DGRAM, 0);
    setint(c, SOL_SOCKET, SO_REUSEADDR, 1);
    setint(d, SOL_SOCKET, SO_REUSEADDR, 1);
    expect("reuse: first", in_bind(c, sin(0, 40123)), 0);
    expect("reuse: second on the same port", in_bind(d, sin(0, 40123)), 0);
    long e = in_socket(SOCK_DGRAM, 0);
    expect("without reuse the port is taken", in_bind(e, sin(0, 40123)), -EADDRINUSE);

    // /proc/net/udp: the header, then each socket in its slot.
    static char text[16384];
    long n = p_read_text("/proc/net/udp", text, sizeof(text));
    check("/proc/net/udp header", n > 0 && u_memcmp(text, "  sl  local_address", 19) == 0, "");
    check("/proc/net/udp lines are 128 bytes", n > 0 && n % 128 == 0, "");
    check("/proc/net/udp shows both sharers of 40123", count_lines_with(text, ":9CBB ") == 2, "");

    expect("getpeername unconnected", sc(SYS_GETPEERNAME, a, (long)&name, (long)&len), -ENOTCONN);
    expect("shutdown(-1)", sc(SYS_SHUTDOWN, a, -1), -EINVAL);
    expect("shutdown(3)", sc(SYS_SHUTDOWN, a, 3), -EINVAL);
    expect("shutdown of an unconnected socket", sc(SYS_SHUTDOWN, a, SHUT_RDWR), -ENOTCONN);
    // Its bits are set all the same: a reader no longer waits.
    char buf[8];
    expect("read after shutdown", sc(SYS_RECV, a, (long)buf, sizeof(buf), 0), 0);

    expect("connect with 1 byte", in_connect(b, any, 1), -EINVAL);
    expect("connect to another family", in_connect(b, six), -EAFNOSUPPORT);
    struct sockaddr_in unspec = sin(0, 0, AF_UNSPEC);
    expect("connect AF_UNSPEC disconnects", in_connect(b, unspec), 0);

    int q = -1;
    expect("FIONREAD empty", p_ioctl((int)b, FIONREAD, (long)&q), 0);
    expect("  0 bytes", q, 0);
    expect("TIOCOUTQ empty", p_ioctl((int)b, TIOCOUTQ, (long)&q), 0);
    expect("  0 bytes", q, 0);
    expect("MSG_ERRQUEUE on an empty queue", sc(SYS_RECV, b, (long)buf, sizeof(buf), MSG_ERRQUEUE),
           -EAGAIN);

    expect("unprivileged: IP_TRANSPARENT and port 80 refused",
           u_reap(u_fork_child(transparent_child, nullptr)), 0);
    const long fds[] = { a, b, c, d, e };
    for (long fd : fds)
        p_close((int)fd);
}

// ---- over the loopback route ----

void loopback()
{
    // With local routes, an address of no interface cannot be bound.
    long f = in_socket(SOCK_DGRAM, 0);
    expect("bind to a foreign address", in_bind(f, sin(TEST_NET, 0)), -EADDRNOTAVAIL);
    p_close((int)f);

    long rx = in_socket(SOCK_DGRAM, 0), tx = in_socket(SOCK_DGRAM, 0);
    in_bind(rx, sin(LOOPBACK, 0));
    uint16_t rport = local_port(rx);
    expect("connect to the loopback", in_connect(tx, sin(LOOPBACK, rport)), 0);
    check("connect fixed the local address", local_port(tx) != 0, "");

    static char out[100], in[128];
    for (int i = 0; i < 100; i++)
        out[i] = (char)i;
    expect("connected send", sc(SYS_SEND, tx, (long)out, 100, 0), 100);
    check("readable", p_readable(rx, 5000), "");
    int q = 0;
    p_ioctl((int)rx, FIONREAD, (long)&q);
    expect("FIONREAD: the payload", q, 100);
    // A short buffer truncates; MSG_TRUNC asks for the real length.
    struct iovec iov = { in, 10 };
    struct sockaddr_in from = {};
    struct user_msghdr m = {};
    m.msg_name = &from;
    m.msg_namelen = sizeof(from);
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    expect("peek 10 bytes", sc(SYS_RECVMSG, rx, (long)&m, MSG_PEEK), 10);
    check("  truncated", (m.msg_flags & MSG_TRUNC) != 0, "");
    expect("10 bytes with MSG_TRUNC: the real length", sc(SYS_RECVMSG, rx, (long)&m, MSG_TRUNC), 100);
    check("  the sender's address", from.sin_family == AF_INET && from.sin_addr.s_addr == LOOPBACK &&
                                        be16(from.sin_port) == local_port(tx),
          "");

    // Unconnected, with the TTL asked for.
    setint(rx, SOL_IP, IP_RECVTTL, 1);
    long u = in_socket(SOCK_DGRAM, 0);
    setint(u, SOL_IP, IP_TTL, 17);
    struct sockaddr_in to = sin(LOOPBACK, rport);
    expect("sendto", sc(SYS_SENDTO, u, (long)out, 5, 0, (long)&to, sizeof(to)), 5);
    static unsigned char ctl[64];
    iov = { in, sizeof(in) };
    m.msg_control = ctl;
    m.msg_controllen = sizeof(ctl);
    m.msg_flags = 0;
    check("readable again", p_readable(rx, 5000), "");
    expect("recvmsg", sc(SYS_RECVMSG, rx, (long)&m, 0), 5);
    auto *cm = (struct cmsghdr *)ctl;
    check("IP_TTL control message carries 17",
          m.msg_controllen >= CMSG_LEN(4) && cm->cmsg_level == SOL_IP && cm->cmsg_type == IP_TTL &&
              *(int *)CMSG_DATA(cm) == 17,
          "");

    // A closed port answers: the error queue holds the ICMP error.
    long dead = in_socket(SOCK_DGRAM, 0);
    in_bind(dead, sin(LOOPBACK, 0));
    uint16_t dport = local_port(dead);
    p_close((int)dead);
    setint(u, SOL_IP, IP_RECVERR, 1);
    to = sin(LOOPBACK, dport);
    sc(SYS_SENDTO, u, (long)out, 3, 0, (long)&to, sizeof(to));
    struct pollfd pf = { (int)u, 0, 0 };
    check("an error arrives", p_poll(&pf, 1, 5000) == 1 && (pf.revents & POLLERR), "");
    m.msg_controllen = sizeof(ctl);
    m.msg_flags = 0;
    long r = sc(SYS_RECVMSG, u, (long)&m, MSG_ERRQUEUE);
    auto *ee = (struct sock_extended_err *)CMSG_DATA(cm);
    check("error queue: port unreachable from ICMP",
          r >= 0 && (m.msg_flags & MSG_ERRQUEUE) && cm->cmsg_type == IP_RECVERR &&
              ee->ee_origin == SO_EE_ORIGIN_ICMP && ee->ee_type == 3 && ee->ee_code == 3 &&
              ee->ee_errno == ECONNREFUSED,
          "");
    expect("the queue is empty again", sc(SYS_RECVMSG, u, (long)&m, MSG_ERRQUEUE), -EAGAIN);
    const long fds[] = { rx, tx, u };
    for (long fd : fds)
        p_close((int)fd);
}

} // namespace

int main(int argc, char **argv, char **)
{
    // "inet loopback": delivery over 127.0.0.1, for boots that route it.
    if (argc == 2 && u_memcmp(argv[1], "loopback", 9) == 0) {
        loopback();
        return all_ok ? 0 : 1;
    }
    families();
    ip_options();
    udp_options();
    send_control();
    bind_and_names();
    return all_ok ? 0 : 1;
}
