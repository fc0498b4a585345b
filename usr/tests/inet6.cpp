// IPv6 datagram sockets from a program. Without arguments: the socket
// kinds, the level-41 options with bad lengths and values, sticky headers
// and their privilege, send control messages and connects refused before
// anything is routed, IPV6_V6ONLY against IPv4 on one port, the empty
// error queue and /proc/net/udp6. "inet6 loopback" (for boots with lo up,
// ::1 and 127.0.0.1): datagrams both ways over ::1 with the receive control
// messages, IPv4 through a dual socket (mapped addresses, IPV6_ADDRFORM)
// and refused by an IPv6-only one, corking, the local error and path-MTU
// notice of a datagram over the socket's MTU, the port-unreachable error,
// UDP-Lite coverage, senders on every CPU to one socket, and the names of
// datagram and stream sockets across a disconnect.
#include <tovra_user_check.h>
#include <tovra_user_inet.h>
#include <uapi/tovra/in.h>
#include <uapi/tovra/in6.h>
#include <uapi/tovra/ipv6.h>
#include <uapi/tovra/udp.h>
#include <uapi/tovra/errqueue.h>
#include <uapi/tovra/ioctls.h>
#include <uapi/tovra/time.h>

namespace {

// Held in network byte order, as an IPv4 address structure wants it. a6 and sin4 take it as it is,
// and only ports are converted on the way in.
constexpr uint32_t LOOPBACK4 = be32(0x7f000001);

// Words 0, 5 and 7 in host order, or the last 32 bits as an IPv4 address
// (network order); byte by byte, so that the constants need no start-up code.
constexpr struct in6_addr a6(uint16_t w0, uint16_t w7, uint16_t w5 = 0, uint32_t v4 = 0)
{
    struct in6_addr a = {};
    a.s6_addr[0] = (uint8_t)(w0 >> 8);
    a.s6_addr[1] = (uint8_t)w0;
    a.s6_addr[10] = (uint8_t)(w5 >> 8);
    a.s6_addr[11] = (uint8_t)w5;
    a.s6_addr[14] = (uint8_t)(w7 >> 8);
    a.s6_addr[15] = (uint8_t)w7;
    // A v4 of 0 skips the loop, so the bytes w7 wrote stay; any other value overwrites bytes 12 to
    // 15, w7 included. On a little-endian machine be32(0x7f000001) is 0x0100007f, and shifts of 0,
    // 8, 16 and 24 give 7f 00 00 01, the order on the wire.
    for (int i = 0; v4 && i < 4; i++)
        a.s6_addr[12 + i] = (uint8_t)(v4 >> (8 * i));
    return a;
}
constexpr struct in6_addr ANY6 = {};
constexpr struct in6_addr LOOP6 = a6(0, 1);
constexpr struct in6_addr MAPPED_LOOP = a6(0, 0, 0xffff, LOOPBACK4);
constexpr struct in6_addr DOC6 = a6(0x2001, 5);         // 2001::5, never local
// A link-local address means nothing without an interface, which is what the tests that use it
// rely on: they leave the scope out or give one that does not match.
constexpr struct in6_addr LINKLOCAL = a6(0xfe80, 1);

// Compares the 16 address bytes and nothing else, so a test that cares about port or scope has to
// check them separately.
bool eq6(const struct in6_addr &a, const struct in6_addr &b) { return u_memcmp(&a, &b, 16) == 0; }

// Protocol comes before type here, the reverse of the system call, because most callers want a
// plain datagram socket. A failure comes back as a negative error number, which the callers
// compare directly.
long sock6(int proto = 0, int type = SOCK_DGRAM) { return sc(SYS_SOCKET, AF_INET6, type, proto); }
long sock4() { return sc(SYS_SOCKET, AF_INET, SOCK_DGRAM, 0); }

// The port is taken in host order and converted here, while scope stays in host order. Flow
// information is left at zero; a test that needs it, or a wrong family, changes the returned copy.
struct sockaddr_in6 sin6(const struct in6_addr &addr, uint16_t port, uint32_t scope = 0)
{
    struct sockaddr_in6 a = {};
    a.sin6_family = AF_INET6;
    a.sin6_port = be16(port);
    a.sin6_addr = addr;
    a.sin6_scope_id = scope;
    return a;
}
// Unlike the port, the address is not converted: pass LOOPBACK4 or 0, not a host-order number.
struct sockaddr_in sin4(uint32_t addr, uint16_t port)
{
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = be16(port);
    a.sin_addr.s_addr = addr;
    return a;
}

// len is what the kernel is told, not what is stored, so a test can claim a short address. 23 is
// one byte less than a sockaddr_in6 without its trailing 4-byte scope id (28 - 4 = 24).
long bind6(long fd, const struct sockaddr_in6 &a, int len = sizeof(struct sockaddr_in6))
{
    return sc(SYS_BIND, fd, (long)&a, len);
}
long connect6(long fd, const struct sockaddr_in6 &a, int len = sizeof(struct sockaddr_in6))
{
    return sc(SYS_CONNECT, fd, (long)&a, len);
}
long bind4(long fd, const struct sockaddr_in &a) { return sc(SYS_BIND, fd, (long)&a, sizeof(a)); }

// Reads the port back after a bind to port 0 or an automatic bind. It returns 0 when the name
// cannot be read, which no bound socket can have as its port. be16 swaps in both directions, so it
// also serves for network to host order.
uint16_t port_of(long fd)
{
    struct sockaddr_in6 a = {};
    int len = sizeof(a);
    if (sc(SYS_GETSOCKNAME, fd, (long)&a, (long)&len) < 0)
        return 0;
    return be16(a.sin6_port);
}

// The destination goes with each call, so the socket stays unconnected and one sender can serve
// several receivers. The result is the byte count or a negative error, which the tests compare
// without looking at errno.
long sendto6(long fd, const void *buf, size_t len, const struct in6_addr &addr, uint16_t port,
             int flags = 0)
{
    struct sockaddr_in6 to = sin6(addr, port);
    return sc(SYS_SENDTO, fd, (long)buf, (long)len, flags, (long)&to, sizeof(to));
}

// The next datagram within the time limit, or the error.
long recv6(long fd, void *buf, size_t len, struct sockaddr_in6 *from = nullptr)
{
    // Waiting happens here and the receive below does not block. If the datagram is gone by then,
    // for instance dropped for a bad checksum, the caller gets an error instead of a hang.
    if (!p_readable(fd, 5000))
        return -ETIMEDOUT;
    // sizeof does not evaluate its operand, so this line is fine with a null from. The length
    // pointer is passed only together with an address buffer.
    int flen = sizeof(*from);
    return sc(SYS_RECVFROM, fd, (long)buf, (long)len, MSG_DONTWAIT, (long)from,
              from ? (long)&flen : 0);
}

// With port 0 the kernel picks a free port, which the caller then asks for with port_of. Any
// failure comes out as -1, not as the kernel's error, so tests that look for a certain error call
// bind6 themselves.
long bound6(const struct in6_addr &addr, uint16_t port = 0, int proto = 0)
{
    long fd = sock6(proto);
    return bind6(fd, sin6(addr, port)) == 0 ? fd : -1;
}

// The header only points at name, iov and the control area, so these must outlive it. A receive
// writes the lengths it used and the flags back into the header; build a new one before a receive
// whose control messages matter, or the area may have shrunk to what the last one filled.
struct user_msghdr msg6(struct sockaddr_in6 *name, struct iovec *iov, void *ctl, size_t ctllen)
{
    struct user_msghdr m = {};
    m.msg_name = name;
    m.msg_namelen = name ? sizeof(*name) : 0;
    m.msg_iov = iov;
    m.msg_iovlen = 1;
    m.msg_control = ctl;
    m.msg_controllen = ctllen;
    return m;
}

// The first control message of LEVEL and TYPE in a received message.
struct cmsghdr *find_cmsg(struct user_msghdr &m, int level, int type)
{
    auto *base = (unsigned char *)m.msg_control;
    size_t off = 0;
    // After a receive msg_controllen is the length actually filled, so the walk ends with the
    // messages received and does not run into stale bytes of the buffer.
    while (off + sizeof(struct cmsghdr) <= m.msg_controllen) {
        auto *cm = (struct cmsghdr *)(base + off);
        // A length below the header's own size cannot be stepped over: with a cmsg_len of 0 the
        // offset would stay put and the loop would not end.
        if (cm->cmsg_len < sizeof(struct cmsghdr))
            return nullptr;
        if (cm->cmsg_level == level && cm->cmsg_type == type)
            return cm;
        // cmsg_len leaves out the padding after the data, so it is rounded up to reach the next
        // header.
        off += CMSG_ALIGN(cm->cmsg_len);
    }
    return nullptr;
}

// The "inuse" count of a /proc/net/sockstat6 line ("UDP6: inuse N"), or -1.
long sockstat6(const char *label)
{
    static char text[512];
    // One byte is held back for the terminator written below; the scan and the digit loop both
    // stop on it.
    long n = p_read_text("/proc/net/sockstat6", text, sizeof(text) - 1);
    if (n <= 0)
        return -1;
    text[n] = 0;
    size_t k = u_strlen(label);
    for (char *p = text; *p; p++) {
        // The label has to open a line and be followed directly by " inuse ". In "UDP6: inuse 3"
        // the label is 5 long, so the digits start at offset 5 + 7 = 12.
        if ((p == text || p[-1] == '\n') && u_memcmp(p, label, k) == 0 &&
            u_memcmp(p + k, " inuse ", 7) == 0) {
            long x = 0;
            for (char *v = p + k + 7; *v >= '0' && *v <= '9'; v++)
                x = x * 10 + (*v - '0');
            return x;
        }
    }
    return -1;
}

// Counts matching positions, overlapping ones included, not lines: a needle found twice in a line
// counts twice. Callers who want a count of lines need a needle that can occur just once in each.
int count_lines_with(const char *text, const char *needle)
{
    int n = 0;
    size_t k = u_strlen(needle);
    for (const char *p = text; *p; p++)
        if (u_memcmp(p, needle, k) == 0)
            n++;
    return n;
}

// ---- socket kinds and options ----

void families()
{
    // want holds either the protocol the socket reports or the error of creating it. Protocols are
    // positive and errors negative, so one number covers both outcomes.
    struct fcase {
        int type, proto;
        long want;
        const char *what;
    };
    const fcase cases[] = {
        { SOCK_DGRAM, 0, IPPROTO_UDP, "IPv6 datagram, any protocol: UDP" },
        { SOCK_DGRAM, IPPROTO_UDP, IPPROTO_UDP, "IPv6 datagram UDP" },
        { SOCK_DGRAM, IPPROTO_UDPLITE, IPPROTO_UDPLITE, "IPv6 datagram UDP-Lite" },
        { SOCK_DGRAM, 99, -EPROTONOSUPPORT, "IPv6 datagram of an unknown protocol" },
    };
    for (const fcase &c : cases) {
        long fd = sock6(c.proto, c.type);
        // Protocol 0 must not read back as 0: the socket reports the protocol that was chosen for
        // it, which is why the first row expects IPPROTO_UDP.
        expect(c.what, fd < 0 ? fd : getint(fd, SOL_SOCKET, SO_PROTOCOL), c.want);
        if (fd >= 0)
            p_close((int)fd);
    }
}

// One row sets an option and, where that is meant to succeed, reads it back. readback may be a
// negative error too: IPV6_MTU can be set on an unconnected socket, but reading it gives
// -ENOTCONN. In rows that expect a refusal it is not looked at.
struct optcase {
    int name;
    int value;
    int len;
    long set_result;
    long readback;      // read afterwards when the set succeeded
    const char *what;
};

// The whole function works on a single unconnected socket, so what one step sets is still there
// for the next. Nothing here needs an address or a route.
void ipv6_options()
{
    long fd = sock6();
    int lo = ifindex("lo");
    // Order matters, since rows build on the state left by earlier ones. Hops -1 follows 17 and
    // must bring 64 back. Preference 0x0001 reads 0x0401, because no care-of preference reads as
    // home, 0x0400. 0x0006 then sets two preferences that 0x0500 must clear again. IPV6_RECVERR
    // set to 5 reads 1: on-off options keep a flag, not the number given.
    const optcase cases[] = {
        { IPV6_UNICAST_HOPS, 256, 4, -EINVAL, 0, "IPV6_UNICAST_HOPS 256" },
        { IPV6_UNICAST_HOPS, -2, 4, -EINVAL, 0, "IPV6_UNICAST_HOPS -2" },
        { IPV6_UNICAST_HOPS, 17, 3, -EINVAL, 0, "IPV6_UNICAST_HOPS of 3 bytes" },
        { IPV6_UNICAST_HOPS, 17, 4, 0, 17, "IPV6_UNICAST_HOPS 17" },
        { IPV6_UNICAST_HOPS, -1, 4, 0, 64, "IPV6_UNICAST_HOPS -1 reads the default" },
        { IPV6_MULTICAST_HOPS, 256, 4, -EINVAL, 0, "IPV6_MULTICAST_HOPS 256" },
        { IPV6_MULTICAST_HOPS, -1, 4, 0, 1, "IPV6_MULTICAST_HOPS -1 means 1" },
        { IPV6_MULTICAST_HOPS, 5, 4, 0, 5, "IPV6_MULTICAST_HOPS 5" },
        { IPV6_MULTICAST_LOOP, 2, 4, -EINVAL, 0, "IPV6_MULTICAST_LOOP 2" },
        { IPV6_MULTICAST_LOOP, 0, 4, 0, 0, "IPV6_MULTICAST_LOOP off" },
        { IPV6_MTU, 1279, 4, -EINVAL, 0, "IPV6_MTU 1279" },
        { IPV6_MTU, 1280, 4, 0, -ENOTCONN, "IPV6_MTU 1280 (read: no route)" },
        { IPV6_MTU, 0, 4, 0, -ENOTCONN, "IPV6_MTU 0" },
        { IPV6_MTU_DISCOVER, 5, 4, -EINVAL, 0, "IPV6_MTU_DISCOVER 5" },
        { IPV6_MTU_DISCOVER, IPV6_PMTUDISC_INTERFACE, 4, 0, 4, "IPV6_MTU_DISCOVER interface" },
        { IPV6_TCLASS, 256, 4, -EINVAL, 0, "IPV6_TCLASS 256" },
        { IPV6_TCLASS, 0x2e, 4, 0, 0x2e, "IPV6_TCLASS 0x2e" },
        { IPV6_TCLASS, -1, 4, 0, 0, "IPV6_TCLASS -1 means 0" },
        { IPV6_ADDR_PREFERENCES, 0x0003, 4, -EINVAL, 0, "preferences temporary and public" },
        { IPV6_ADDR_PREFERENCES, 0x0101, 4, -EINVAL, 0, "preferences temporary and default" },
        { IPV6_ADDR_PREFERENCES, 0x0404, 4, -EINVAL, 0, "preferences home and care-of" },
        { IPV6_ADDR_PREFERENCES, 0x0808, 4, -EINVAL, 0, "preferences CGA and non-CGA" },
        { IPV6_ADDR_PREFERENCES, 0x0001, 4, 0, 0x0401, "prefer temporary (and home)" },
        { IPV6_ADDR_PREFERENCES, 0x0006, 4, 0, 0x0006, "prefer public and care-of" },
        { IPV6_ADDR_PREFERENCES, 0x0500, 4, 0, 0x0500, "default and home clear both" },
        { IPV6_MINHOPCOUNT, 256, 4, -EINVAL, 0, "IPV6_MINHOPCOUNT 256" },
        { IPV6_MINHOPCOUNT, 9, 4, 0, 9, "IPV6_MINHOPCOUNT 9" },
        { IPV6_RECVPKTINFO, 1, 4, 0, 1, "IPV6_RECVPKTINFO" },
        { IPV6_2292PKTINFO, 1, 4, 0, 1, "RFC 2292 packet information" },
        { IPV6_RECVHOPLIMIT, 1, 4, 0, 1, "IPV6_RECVHOPLIMIT" },
        { IPV6_RECVTCLASS, 1, 4, 0, 1, "IPV6_RECVTCLASS" },
        { IPV6_RECVRTHDR, 1, 4, 0, 1, "IPV6_RECVRTHDR" },
        { IPV6_RECVPATHMTU, 1, 4, 0, 1, "IPV6_RECVPATHMTU" },
        { IPV6_RECVORIGDSTADDR, 1, 4, 0, 1, "IPV6_RECVORIGDSTADDR" },
        { IPV6_RECVERR, 5, 4, 0, 1, "IPV6_RECVERR" },
        { IPV6_FLOWINFO_SEND, 1, 4, 0, 1, "send flow information" },
        { IPV6_FLOWINFO_SEND, 0, 4, 0, 0, "send flow information off" },
        { IPV6_DONTFRAG, 1, 4, 0, 1, "IPV6_DONTFRAG" },
        { IPV6_DONTFRAG, 1, 0, 0, 0, "IPV6_DONTFRAG without a value clears it" },
        { IPV6_V6ONLY, 1, 4, 0, 1, "IPV6_V6ONLY" },
        { IPV6_V6ONLY, 0, 4, 0, 0, "IPV6_V6ONLY off" },
        { IPV6_MULTICAST_IF, 9999, 4, -ENODEV, 0, "IPV6_MULTICAST_IF of an unknown device" },
        { IPV6_MULTICAST_IF, lo, 4, 0, lo, "IPV6_MULTICAST_IF lo" },
        { IPV6_UNICAST_IF, (int)be32(9999), 4, -EADDRNOTAVAIL, 0, "IPV6_UNICAST_IF unknown" },
        { IPV6_UNICAST_IF, (int)be32((uint32_t)lo), 3, -EINVAL, 0, "IPV6_UNICAST_IF of 3 bytes" },
        { IPV6_UNICAST_IF, (int)be32((uint32_t)lo), 4, 0, (int)be32((uint32_t)lo),
          "IPV6_UNICAST_IF lo, in network order" },
        { IPV6_ROUTER_ALERT, 0, 4, -ENOPROTOOPT, 0, "router alert on UDP" },
        { IPV6_CHECKSUM, 2, 4, -ENOPROTOOPT, 0, "an option no UDP socket knows (7)" },
        { 77, 1, 4, -ENOPROTOOPT, 0, "option 77" },
        { IPV6_ADDRFORM, AF_INET6, 4, -EINVAL, 0, "IPV6_ADDRFORM to IPv6" },
        { IPV6_ADDRFORM, AF_INET, 4, -ENOTCONN, 0, "IPV6_ADDRFORM unconnected" },
    };
    for (const optcase &c : cases) {
        // The length comes from the row, not from the value's type, so a row can offer 3 bytes of
        // an int or none at all.
        long r = setopt(fd, SOL_IPV6, c.name, &c.value, c.len);
        expect(c.what, r, c.set_result);
        // The read is skipped unless the set both succeeded and was supposed to, so a value
        // accepted by mistake is reported once, by the result of the set.
        if (r == 0 && c.set_result == 0)
            expect(c.what, getint(fd, SOL_IPV6, c.name), c.readback);
    }

    // An integer answer fits the caller's length, at most 4 bytes.
    unsigned char b[8] = { 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa };
    // The 0xaa filling shows where the answer ends. On a little-endian machine 33 is stored as 21
    // 00 00 00 in hex; with a length of 1 just the first byte may arrive, and b[1] must still be
    // 0xaa.
    int len = 1;
    setint(fd, SOL_IPV6, IPV6_UNICAST_HOPS, 33);
    long r = sc(SYS_GETSOCKOPT, fd, SOL_IPV6, IPV6_UNICAST_HOPS, (long)b, (long)&len);
    check("IPV6_UNICAST_HOPS into 1 byte", r == 0 && len == 1 && b[0] == 33 && b[1] == 0xaa, "");
    // Taken as an unsigned number, -1 is larger than 4, so the smaller of the two is the full int.
    // The length written back has to say 4.
    len = -1;
    r = sc(SYS_GETSOCKOPT, fd, SOL_IPV6, IPV6_UNICAST_HOPS, (long)b, (long)&len);
    check("  a negative length reads as 4", r == 0 && len == 4, "");
    // The structure is a 28-byte address and a 4-byte MTU, 32 bytes together. The socket is
    // unconnected in both reads, so -EINVAL for 31 and -ENOTCONN for 32 show that the length is
    // judged before the connection.
    len = 31;
    expect("IPV6_PATHMTU into 31 bytes",
           sc(SYS_GETSOCKOPT, fd, SOL_IPV6, IPV6_PATHMTU, (long)b, (long)&len), -EINVAL);
    static unsigned char mtu[32];
    len = 32;
    expect("IPV6_PATHMTU unconnected",
           sc(SYS_GETSOCKOPT, fd, SOL_IPV6, IPV6_PATHMTU, (long)mtu, (long)&len), -ENOTCONN);
    expect("IPV6_2292PKTOPTIONS read on UDP", getint(fd, SOL_IPV6, IPV6_2292PKTOPTIONS),
           -ENOPROTOOPT);
    // Level 0 of a dual socket is the IPv4 option code.
    expect("IP_TTL through an IPv6 socket", setint(fd, SOL_IP, IP_TTL, 9), 0);
    expect("  reads back", getint(fd, SOL_IP, IP_TTL), 9);
    expect("level 7 on an IPv6 socket", setint(fd, 7, 1, 1), -ENOPROTOOPT);

    // 16 bytes of address and 4 of interface index make 20. Left at zero, the structure names no
    // source and no device, so the length is the one thing that can be refused.
    struct in6_pktinfo pi = {};
    expect("IPV6_PKTINFO of 19 bytes", setopt(fd, SOL_IPV6, IPV6_PKTINFO, &pi, 19), -EINVAL);
    expect("IPV6_PKTINFO", setopt(fd, SOL_IPV6, IPV6_PKTINFO, &pi, sizeof(pi)), 0);

    // Membership requests: lengths and families come first.
    struct ipv6_mreq mr = {};
    expect("IPV6_ADD_MEMBERSHIP of 19 bytes", setopt(fd, SOL_IPV6, IPV6_ADD_MEMBERSHIP, &mr, 19),
           -EINVAL);
    static struct group_req gr;
    // The wrong family is set before the short request. That one must still fail with -EINVAL,
    // which proves the length is checked first; the same request at full size then fails on the
    // family.
    gr.gr_group.ss_family = AF_INET;
    expect("MCAST_JOIN_GROUP of 131 bytes", setopt(fd, SOL_IPV6, MCAST_JOIN_GROUP, &gr, 131),
           -EINVAL);
    expect("MCAST_JOIN_GROUP of the IPv4 family",
           setopt(fd, SOL_IPV6, MCAST_JOIN_GROUP, &gr, sizeof(gr)), -EADDRNOTAVAIL);
    static struct group_source_req gsr;
    // The group's family is right and only the source's is wrong, so the error belongs to the
    // source. The short request afterwards keeps that wrong source and must still be refused for
    // its length.
    gsr.gsr_group.ss_family = AF_INET6;
    gsr.gsr_source.ss_family = AF_INET;
    expect("MCAST_BLOCK_SOURCE with an IPv4 source",
           setopt(fd, SOL_IPV6, MCAST_BLOCK_SOURCE, &gsr, sizeof(gsr)), -EADDRNOTAVAIL);
    expect("MCAST_BLOCK_SOURCE of 259 bytes",
           setopt(fd, SOL_IPV6, MCAST_BLOCK_SOURCE, &gsr, 259), -EINVAL);

    // A source filter is bounded by its announced count before anything.
    static unsigned char filt[GROUP_FILTER_SIZE(66)];
    // The buffer is static and so starts out zeroed, and is large enough for the header and 66
    // sources. That lets the row announcing 65 hand over a complete filter, so the count is
    // refused and not the size.
    auto *gf = (struct group_filter *)filt;
    gf->gf_group.ss_family = AF_INET6;
    gf->gf_fmode = MCAST_INCLUDE;
    struct fcase {
        unsigned numsrc;
        int len;
        long want;
        const char *what;
    };
    // A source takes 128 bytes, so 2^25 of them need 2^32, which is 0 in 32-bit arithmetic: a
    // check of the size alone would let that filter pass in 200 bytes. The count therefore has to
    // be bounded first. Two sources need 256 bytes beyond the header, which 200 cannot hold.
    const fcase fcases[] = {
        { 0, 139, -EINVAL, "MCAST_MSFILTER of 139 bytes" },
        { 65, (int)GROUP_FILTER_SIZE(65), -ENOBUFS, "MCAST_MSFILTER announcing 65 sources" },
        { 0x2000000, 200, -ENOBUFS, "MCAST_MSFILTER announcing 2^25 sources" },
        { 2, 200, -EINVAL, "MCAST_MSFILTER announcing 2 sources in 200 bytes" },
        { 0, 20000, -ENOBUFS, "MCAST_MSFILTER above the option memory" },
    };
    for (const fcase &c : fcases) {
        gf->gf_numsrc = c.numsrc;
        static unsigned char big[20000];
        // The 20000-byte row is longer than filt, so it is given a buffer that really has that
        // many bytes. Otherwise the call could fail on the memory and not on the option limit.
        const void *val = c.len <= (int)sizeof(filt) ? (const void *)filt : (const void *)big;
        // Copying the header is enough, as the row that gets here announces no sources.
        if (val == big)
            __builtin_memcpy(big, filt, GROUP_FILTER_SIZE(0));
        expect(c.what, setopt(fd, SOL_IPV6, MCAST_MSFILTER, val, c.len), c.want);
    }
    // Reading has the same lower limit as setting: the answer cannot be formed without room for
    // the fixed part.
    len = 139;
    expect("MCAST_MSFILTER read into 139 bytes",
           sc(SYS_GETSOCKOPT, fd, SOL_IPV6, MCAST_MSFILTER, (long)filt, (long)&len), -EINVAL);
    p_close((int)fd);
}

// A destination- or hop-by-hop-options header of len bytes (PadN filled).
void opt_header(unsigned char *h, int len, unsigned char nexthdr = 0)
{
    // len must be a multiple of 8 from 8 to 2048, since the length byte set below counts units of
    // 8.
    for (int i = 0; i < len; i++)
        h[i] = 0;
    h[0] = nexthdr;
    // The length byte leaves out the first 8 bytes: 8 gives 0, 16 gives 1 and 2048 would give 255.
    h[1] = (unsigned char)(len / 8 - 1);
    h[2] = 1;                   // PadN over the rest
    // The padding's own length excludes the two bytes before it and its own two, so 16 bytes of
    // header carry 12 of padding. A wrong number here would make the option run past the header or
    // stop short of it.
    h[3] = (unsigned char)(len - 4);
}

// A routing header of the given type: 24 bytes, one segment left.
void rt_header(unsigned char *h, int type)
{
    for (int i = 0; i < 24; i++)
        h[i] = 0;
    // Two further units of 8 bytes after the first: (2 + 1) * 8 = 24, room for exactly one 16-byte
    // address. That address stays zero, as the tests look at type, length and privilege.
    h[1] = 2;
    h[2] = (unsigned char)type;
    h[3] = 1;
}

// Runs in a forked child because the change of user cannot be taken back. Its exit status adds one
// bit for each wrong answer: 1 and 2 for the two option headers, 4 for the routing header, 8 for
// the control message, 16 for IPV6_TRANSPARENT. A status of 6 thus means destination options and
// routing header. 90 lies above the largest sum, 31, and says the user could not be changed.
int sticky_child(void *)
{
    // Real, effective and saved ids all change, so no privileged id is left to return to. The
    // socket is opened afterwards and belongs to the unprivileged user from the start.
    if (u_setresuid(65534, 65534, 65534) != 0)
        return 90;
    long fd = sock6();
    unsigned char h[24];
    opt_header(h, 8);
    int bad = setopt(fd, SOL_IPV6, IPV6_HOPOPTS, h, 8) != -EPERM;
    bad += 2 * (setopt(fd, SOL_IPV6, IPV6_DSTOPTS, h, 8) != -EPERM);
    rt_header(h, 2);
    // The one call here that must succeed: a routing header of type 2 needs no privilege. A
    // blanket refusal of sticky headers would set this bit.
    bad += 4 * (setopt(fd, SOL_IPV6, IPV6_RTHDR, h, 24) != 0);
    // A hop-by-hop header in a control message needs the privilege too.
    static unsigned char ctl[64];
    auto *cm = (struct cmsghdr *)ctl;
    cm->cmsg_level = SOL_IPV6;
    cm->cmsg_type = IPV6_HOPOPTS;
    cm->cmsg_len = CMSG_LEN(8);
    opt_header(CMSG_DATA(cm), 8);
    char p[4] = {};
    struct iovec iov = { p, 4 };
    // The destination itself is valid, so -EPERM can only come from the control message.
    struct sockaddr_in6 to = sin6(LOOP6, 9);
    struct user_msghdr m = msg6(&to, &iov, ctl, CMSG_SPACE(8));
    bad += 8 * (sc(SYS_SENDMSG, fd, (long)&m, 0) != -EPERM);
    bad += 16 * (setint(fd, SOL_IPV6, IPV6_TRANSPARENT, 1) != -EPERM);
    return bad;
}

// Needs the privilege that sticky_child gives up, since the accepted hop-by-hop and destination
// options depend on it. One socket carries its headers through the whole function, so the steps
// have to stay in this order.
void sticky_headers()
{
    long fd = sock6();
    static unsigned char h[2048];
    // The header claims 16 bytes whatever length a row passes. In the 8-byte row it therefore
    // claims more than it was given, and the 7 and 12 byte rows fail for not being a multiple of
    // 8.
    opt_header(h, 16);
    struct hcase {
        int name, len;
        long want;
        const char *what;
    };
    const hcase cases[] = {
        { IPV6_HOPOPTS, 7, -EINVAL, "sticky hop-by-hop header of 7 bytes" },
        { IPV6_HOPOPTS, 12, -EINVAL, "sticky hop-by-hop header of 12 bytes" },
        { IPV6_HOPOPTS, 2048, -EINVAL, "sticky hop-by-hop header of 2048 bytes" },
        { IPV6_HOPOPTS, 8, -EINVAL, "a header claiming more than given" },
        { IPV6_HOPOPTS, 16, 0, "sticky hop-by-hop header of 16 bytes" },
        { IPV6_DSTOPTS, 16, 0, "sticky destination options" },
        { IPV6_RTHDRDSTOPTS, 16, 0, "sticky destination options before a routing header" },
    };
    // The refused hop-by-hop lengths come before the good one. The read below must find exactly
    // the 16 bytes of the row that succeeded.
    for (const hcase &c : cases)
        expect(c.what, setopt(fd, SOL_IPV6, c.name, h, c.len), c.want);
    unsigned char back[32];
    int len = sizeof(back);
    long r = sc(SYS_GETSOCKOPT, fd, SOL_IPV6, IPV6_HOPOPTS, (long)back, (long)&len);
    check("  read back whole", r == 0 && len == 16 && u_memcmp(back, h, 16) == 0, "");
    // A short buffer is no error here: the answer is cut, and the length reports the 4 bytes
    // copied, not the 16 held.
    len = 4;
    r = sc(SYS_GETSOCKOPT, fd, SOL_IPV6, IPV6_DSTOPTS, (long)back, (long)&len);
    check("  read into 4 bytes: the first 4", r == 0 && len == 4, "");
    // No value together with length 0 is the request to remove a header. It affects the named kind
    // alone, which the two reads that follow establish.
    expect("sticky destination options removed", setopt(fd, SOL_IPV6, IPV6_DSTOPTS, nullptr, 0), 0);
    len = sizeof(back);
    r = sc(SYS_GETSOCKOPT, fd, SOL_IPV6, IPV6_DSTOPTS, (long)back, (long)&len);
    check("  reads as none", r == 0 && len == 0, "");
    len = sizeof(back);
    r = sc(SYS_GETSOCKOPT, fd, SOL_IPV6, IPV6_HOPOPTS, (long)back, (long)&len);
    check("  the hop-by-hop header stays", r == 0 && len == 16, "");
    // A length without a value is refused, not taken for a removal.
    expect("sticky hop-by-hop header of 16 bytes at address 0",
           setopt(fd, SOL_IPV6, IPV6_HOPOPTS, nullptr, 16), -EINVAL);
    expect("IPV6_2292PKTOPTIONS of 16 bytes at address 0",
           setopt(fd, SOL_IPV6, IPV6_2292PKTOPTIONS, nullptr, 16), -EFAULT);
    // Both refused calls must leave the stored headers alone; a failed replacement that dropped
    // the old header first would show up here as length 0.
    len = sizeof(back);
    r = sc(SYS_GETSOCKOPT, fd, SOL_IPV6, IPV6_HOPOPTS, (long)back, (long)&len);
    check("  the hop-by-hop header is still there", r == 0 && len == 16, "");

    unsigned char rt[24];
    rt_header(rt, 0);
    expect("sticky routing header of type 0", setopt(fd, SOL_IPV6, IPV6_RTHDR, rt, 24), -EINVAL);
    // Only the type byte differs from the refused header, so length and segment count cannot be
    // the reason for the refusal.
    rt_header(rt, 2);
    expect("sticky routing header of type 2", setopt(fd, SOL_IPV6, IPV6_RTHDR, rt, 24), 0);
    // Options from control messages replace them all.
    static unsigned char ctl[64];
    // The message carries a hop limit and no extension header. As the set replaces all the sticky
    // headers by those in the messages, the result is none, although the hop-by-hop header was
    // never removed by name.
    auto *cm = (struct cmsghdr *)ctl;
    cm->cmsg_level = SOL_IPV6;
    cm->cmsg_type = IPV6_HOPLIMIT;
    cm->cmsg_len = CMSG_LEN(4);
    *(int *)CMSG_DATA(cm) = 3;
    expect("IPV6_2292PKTOPTIONS from a hop-limit message",
           setopt(fd, SOL_IPV6, IPV6_2292PKTOPTIONS, ctl, CMSG_SPACE(4)), 0);
    len = sizeof(back);
    r = sc(SYS_GETSOCKOPT, fd, SOL_IPV6, IPV6_HOPOPTS, (long)back, (long)&len);
    check("  the sticky headers are gone", r == 0 && len == 0, "");
    *(int *)CMSG_DATA(cm) = 300;
    // 300 lies outside the range of a hop limit, -1 to 255, so the message must be refused
    // although its layout is unchanged.
    expect("IPV6_2292PKTOPTIONS with a bad message",
           setopt(fd, SOL_IPV6, IPV6_2292PKTOPTIONS, ctl, CMSG_SPACE(4)), -EINVAL);
    p_close((int)fd);
    // The parent keeps its privilege, since only the child changed user. A status of 0 means that
    // none of the child's five bits was set.
    expect("unprivileged: hop-by-hop and destination options refused, routing header not",
           u_reap(u_fork_child(sticky_child, nullptr)), 0);
}

// ---- control messages of a send, connects ----

// A send to [::1]:9 with one level-41 control message.
long send_cmsg(long fd, int type, const void *data, int datalen, size_t cmsg_len = 0,
               size_t space = 0)
{
    static unsigned char ctl[128];
    // The buffer is shared by all calls, so it is wiped first; data and padding of an earlier
    // message must not leak into this one.
    for (unsigned char &c : ctl)
        c = 0;
    auto *cm = (struct cmsghdr *)ctl;
    cm->cmsg_level = SOL_IPV6;
    cm->cmsg_type = type;
    // A nonzero cmsg_len replaces the true length in the header while the size of the control area
    // still follows the data. That is how callers build a message that claims too much or less
    // than a header.
    cm->cmsg_len = cmsg_len ? cmsg_len : CMSG_LEN((size_t)datalen);
    for (int i = 0; i < datalen; i++)
        ((unsigned char *)CMSG_DATA(cm))[i] = ((const unsigned char *)data)[i];
    // Payload and address are valid in every call, so a refusal can be put down to the control
    // message.
    char payload[4] = { 'p', 'i', 'n', 'g' };
    struct iovec iov = { payload, sizeof(payload) };
    struct sockaddr_in6 to = sin6(LOOP6, 9);
    struct user_msghdr m = msg6(&to, &iov, ctl, space ? space : CMSG_SPACE((size_t)datalen));
    return sc(SYS_SENDMSG, fd, (long)&m, 0);
}

// Two level-41 messages of the same type and data in one send.
long send_two(long fd, int type, const unsigned char *data, int datalen)
{
    static unsigned char ctl[128];
    for (unsigned char &c : ctl)
        c = 0;
    // The second header has to start at the padded size of the first, or the kernel would look for
    // it in the wrong place. Two routing headers of 24 bytes, the largest pair sent, fit well
    // within the 128 bytes.
    size_t one = CMSG_SPACE((size_t)datalen);
    for (int k = 0; k < 2; k++) {
        auto *cm = (struct cmsghdr *)(ctl + k * one);
        cm->cmsg_level = SOL_IPV6;
        cm->cmsg_type = type;
        cm->cmsg_len = CMSG_LEN((size_t)datalen);
        __builtin_memcpy(CMSG_DATA(cm), data, (size_t)datalen);
    }
    char payload[4] = {};
    struct iovec iov = { payload, sizeof(payload) };
    struct sockaddr_in6 to = sin6(LOOP6, 9);
    struct user_msghdr m = msg6(&to, &iov, ctl, 2 * one);
    return sc(SYS_SENDMSG, fd, (long)&m, 0);
}

// Refused sends leave nothing behind, so one unconnected socket serves them all. Each message is
// meant to be wrong in one respect, with the other fields put back to something valid before the
// next.
void send_control()
{
    long fd = sock6();
    int v = 256;
    expect("hop limit 256 in a control message", send_cmsg(fd, IPV6_HOPLIMIT, &v, 4), -EINVAL);
    v = -2;
    expect("hop limit -2", send_cmsg(fd, IPV6_HOPLIMIT, &v, 4), -EINVAL);
    v = 5;
    expect("hop limit of 12 + 8 bytes", send_cmsg(fd, IPV6_HOPLIMIT, &v, 8), -EINVAL);
    // The comma sets v before the call reads it, which keeps value and expectation on one line.
    // The 2 stored for the don't-fragment case stays on as a valid hop limit for the two malformed
    // headers further down.
    expect("traffic class 256", (v = 256, send_cmsg(fd, IPV6_TCLASS, &v, 4)), -EINVAL);
    expect("don't-fragment 2", (v = 2, send_cmsg(fd, IPV6_DONTFRAG, &v, 4)), -EINVAL);
    expect("level-41 type 99", send_cmsg(fd, 99, &v, 4), -EINVAL);
    // 60 is far beyond the space given for a 4-byte value, so the header points outside the
    // control area. The 8 used next is shorter than the header itself.
    expect("a header longer than the control area", send_cmsg(fd, IPV6_HOPLIMIT, &v, 4, 60),
           -EINVAL);
    expect("a header shorter than itself", send_cmsg(fd, IPV6_HOPLIMIT, &v, 4, 8), -EINVAL);
    struct in6_pktinfo pi = {};
    expect("packet information of 12 + 16 bytes", send_cmsg(fd, IPV6_PKTINFO, &pi, 16), -EINVAL);
    pi.ipi6_ifindex = 9999;
    expect("packet information on an unknown device", send_cmsg(fd, IPV6_PKTINFO, &pi, 20),
           -ENODEV);
    // The bad index has to go before the address is tested, or -ENODEV would hide the answer about
    // the source.
    pi.ipi6_ifindex = 0;
    pi.ipi6_addr = DOC6;
    expect("packet information with a foreign source", send_cmsg(fd, IPV6_PKTINFO, &pi, 20),
           -EINVAL);
    pi.ipi6_addr = LINKLOCAL;
    expect("a link-local source without an interface", send_cmsg(fd, IPV6_PKTINFO, &pi, 20),
           -EINVAL);
    unsigned char rt[24];
    rt_header(rt, 0);
    expect("routing header of type 0", send_cmsg(fd, IPV6_RTHDR, rt, 24), -EINVAL);
    rt_header(rt, 2);
    // The header says 24 bytes and is passed with 20. The type is the accepted one, so the missing
    // 4 bytes must be the reason.
    expect("routing header of type 2 in 12 + 20 bytes", send_cmsg(fd, IPV6_RTHDR, rt, 20),
           -EINVAL);
    unsigned char h[16];
    opt_header(h, 16);
    expect("a hop-by-hop header claiming more than given", send_cmsg(fd, IPV6_HOPOPTS, h, 8),
           -EINVAL);
    // Each header is well formed and would be accepted alone: h is now passed at its full 16 bytes
    // and rt at 24. What is refused is the repetition of one kind in a single send.
    expect("two hop-by-hop headers", send_two(fd, IPV6_HOPOPTS, h, 16), -EINVAL);
    expect("two destination-options headers", send_two(fd, IPV6_DSTOPTS, h, 16), -EINVAL);
    expect("two routing headers", send_two(fd, IPV6_RTHDR, rt, 24), -EINVAL);
    expect("two RFC 2292 destination-options headers", send_two(fd, IPV6_2292DSTOPTS, h, 16),
           -EINVAL);

    // Addresses of a send.
    char p[4] = {};
    struct sockaddr_in6 to = sin6(LOOP6, 0);
    expect("to port 0", sc(SYS_SENDTO, fd, (long)p, 4, 0, (long)&to, sizeof(to)), -EINVAL);
    // With a valid port again, the cases below fail on length or family and not on port 0.
    to.sin6_port = be16(9);
    expect("an address of 23 bytes", sc(SYS_SENDTO, fd, (long)p, 4, 0, (long)&to, 23), -EINVAL);
    to.sin6_family = 3;
    expect("an address of family 3", sc(SYS_SENDTO, fd, (long)p, 4, 0, (long)&to, sizeof(to)),
           -EINVAL);
    expect("unconnected without an address", sc(SYS_SEND, fd, (long)p, 4, 0), -EDESTADDRREQ);
    p_close((int)fd);
    // IPV6_V6ONLY can be changed only while a socket has no port, as v6only_binds shows. A new
    // socket certainly has none.
    fd = sock6();
    expect("IPV6_V6ONLY before a port", setint(fd, SOL_IPV6, IPV6_V6ONLY, 1), 0);
    expect("IPv4-mapped from an IPv6-only socket", sendto6(fd, p, 4, MAPPED_LOOP, 9),
           -ENETUNREACH);
    // An IPv4 address structure and a mapped IPv6 address are two ways to ask for the same thing,
    // and a send must refuse both with the same error. A connect tells them apart, as connects
    // shows.
    struct sockaddr_in to4 = sin4(LOOPBACK4, 9);
    expect("an IPv4 address from an IPv6-only socket",
           sc(SYS_SENDTO, fd, (long)p, 4, 0, (long)&to4, sizeof(to4)), -ENETUNREACH);
    p_close((int)fd);
}

// All these connects are refused, so the first socket stays unconnected and can be used again for
// the next address.
void connects()
{
    long fd = sock6();
    struct sockaddr_in6 a = sin6(LOOP6, 9);
    expect("connect with 23 bytes", connect6(fd, a, 23), -EINVAL);
    a.sin6_family = 3;
    expect("connect to family 3", connect6(fd, a), -EAFNOSUPPORT);
    expect("link-local without a scope, unbound", connect6(fd, sin6(LINKLOCAL, 9)), -EINVAL);
    int lo = ifindex("lo");
    char name[4] = { 'l', 'o', 0, 0 };
    // The length of 3 covers the name and its terminator. Once the socket is tied to lo, a scope
    // of lo + 100 contradicts it and the connect must fail; before, the missing scope was the
    // reason.
    setopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, 3);
    expect("link-local with another interface's scope", connect6(fd, sin6(LINKLOCAL, 9, lo + 100)),
           -EINVAL);
    // Without this option the flow information of an address is ignored and the connect would go
    // through. With it a label must first have been obtained by the socket. 0x12345 fits the 20
    // bits of a label, so its range is not at issue.
    setint(fd, SOL_IPV6, IPV6_FLOWINFO_SEND, 1);
    a = sin6(LOOP6, 9);
    a.sin6_flowinfo = be32(0x12345);
    expect("a flow label the socket does not hold", connect6(fd, a), -EINVAL);
    p_close((int)fd);

    long v6 = sock6();
    setint(v6, SOL_IPV6, IPV6_V6ONLY, 1);
    expect("IPv6-only: connect to IPv4-mapped", connect6(v6, sin6(MAPPED_LOOP, 9)), -ENETUNREACH);
    struct sockaddr_in a4 = sin4(LOOPBACK4, 9);
    // Here the IPv4 structure gives -EAFNOSUPPORT, while the mapped address above and both forms
    // in a send give -ENETUNREACH.
    expect("IPv6-only: connect to an IPv4 address", sc(SYS_CONNECT, v6, (long)&a4, sizeof(a4)),
           -EAFNOSUPPORT);
    char buf[8];
    // A read of the error queue does not wait, so this returns at once even though the socket is
    // blocking.
    expect("the empty error queue", sc(SYS_RECV, v6, (long)buf, sizeof(buf), MSG_ERRQUEUE),
           -EAGAIN);
    p_close((int)v6);
}

// ---- binding: IPV6_V6ONLY against IPv4 on one port ----

void v6only_binds()
{
    // Sockets stay open until the end on purpose: each bind is judged against those already
    // holding the port, so closing one early would change the later answers.
    long a = sock6();
    expect("bind with 23 bytes", bind6(a, sin6(ANY6, 0), 23), -EINVAL);
    setint(a, SOL_IPV6, IPV6_V6ONLY, 1);
    expect("IPv6-only bind to ::ffff:0.0.0.0", bind6(a, sin6(a6(0, 0, 0xffff), 0)), -EINVAL);
    expect("IPv6-only bind to [::]", bind6(a, sin6(ANY6, 0)), 0);
    uint16_t port = port_of(a);
    check("  an automatic port", port != 0, "");
    // The port was granted on the strength of this flag. Clearing it now would make the socket
    // overlap IPv4 sockets that were allowed beside it, like the one bound next.
    expect("IPV6_V6ONLY once bound", setint(a, SOL_IPV6, IPV6_V6ONLY, 0), -EINVAL);
    long b4 = sock4();
    expect("IPv4 0.0.0.0 beside an IPv6-only [::] on one port", bind4(b4, sin4(0, port)), 0);
    long c = sock6();
    expect("a second [::] on the port", bind6(c, sin6(ANY6, port)), -EADDRINUSE);
    p_close((int)c);

    long d = sock6();
    // IPV6_V6ONLY is not touched here, so this socket takes IPv4 as well. It gets a port of its
    // own because the first one is already shared.
    expect("a dual [::]", bind6(d, sin6(ANY6, 0)), 0);
    uint16_t dport = port_of(d);
    long e4 = sock4();
    expect("IPv4 beside a dual [::]", bind4(e4, sin4(0, dport)), -EADDRINUSE);
    long f = sock6();
    setint(f, SOL_IPV6, IPV6_V6ONLY, 1);
    expect("IPv6-only [::] beside a dual [::]", bind6(f, sin6(ANY6, dport)), -EADDRINUSE);

    // The other order: an IPv4 socket first keeps a dual one off, not an
    // IPv6-only one.
    long g4 = sock4();
    bind4(g4, sin4(0, 0));
    // An IPv4 socket's name is read into the IPv4 structure; port_of is written for the IPv6 one.
    struct sockaddr_in n4 = {};
    int len = sizeof(n4);
    sc(SYS_GETSOCKNAME, g4, (long)&n4, (long)&len);
    uint16_t gport = be16(n4.sin_port);
    long h = sock6();
    expect("dual [::] beside IPv4 0.0.0.0", bind6(h, sin6(ANY6, gport)), -EADDRINUSE);
    long i = sock6();
    setint(i, SOL_IPV6, IPV6_V6ONLY, 1);
    expect("IPv6-only [::] beside IPv4 0.0.0.0", bind6(i, sin6(ANY6, gport)), 0);

    // /proc/net/udp6: the header and one line per IPv6 socket; IPv4 ones are
    // not there.
    static char text[16384];
    long n = p_read_text("/proc/net/udp6", text, sizeof(text) - 1);
    // A failed read gives an empty string, so the searches below find nothing instead of walking
    // through old contents.
    text[n > 0 ? n : 0] = 0;
    check("/proc/net/udp6 header", n > 0 && u_memcmp(text, "  sl  local_address", 19) == 0, "");
    char needle[16];
    const char *hex = "0123456789ABCDEF";
    needle[0] = ':';
    // Writes the port as four upper-case hex digits, highest first: 40000 is 0x9C40, the shifts
    // 12, 8, 4 and 0 pick 9, C, 4 and 0, and the needle becomes ":9C40 ". Colon and space keep it
    // from matching inside a longer number.
    for (int k = 0; k < 4; k++)
        needle[1 + k] = hex[(port >> (12 - 4 * k)) & 15];
    needle[5] = ' ';
    needle[6] = 0;
    // Exactly one, although an IPv4 socket holds the same port and a second IPv6 one tried to. The
    // remote port of an unconnected socket is 0, so that column does not match either.
    check("  the IPv6-only socket's line", count_lines_with(text, needle) == 1, text);
    n = p_read_text("/proc/net/udplite6", text, sizeof(text) - 1);
    check("/proc/net/udplite6 header", n > 0 && u_memcmp(text, "  sl  local_address", 19) == 0, "");
    // /proc/net/sockstat6 counts the bound sockets of each kind.
    long udp_before = sockstat6("UDP6:"), lite_before = sockstat6("UDPLITE6:");
    // Other sockets of this test are still open, which is why the counts are compared with those
    // taken just before and not with fixed numbers.
    long l = bound6(ANY6, 0, IPPROTO_UDPLITE);
    long u6 = bound6(ANY6);
    expect("sockstat6: one more UDP6 socket", sockstat6("UDP6:") - udp_before, 1);
    expect("sockstat6: one more UDPLITE6 socket", sockstat6("UDPLITE6:") - lite_before, 1);
    p_close((int)l);
    p_close((int)u6);
    expect("  both gone when closed",
           (sockstat6("UDP6:") - udp_before) + (sockstat6("UDPLITE6:") - lite_before), 0);
    // And the listeners and raw sockets of IPv6 in theirs.
    long tcp_before = sockstat6("TCP6:"), raw_before = sockstat6("RAW6:");
    long t = sock6(0, SOCK_STREAM);
    long r = sock6(58, SOCK_RAW);
    check("a TCP and a raw IPv6 socket", t >= 0 && r >= 0, "");
    // A failed bind is passed on as -1, so that a listen on some automatic port cannot cover it
    // up.
    expect("  listening", bind6(t, sin6(ANY6, 0)) == 0 ? sc(SYS_LISTEN, t, 4) : -1, 0);
    expect("sockstat6: one more TCP6 socket", sockstat6("TCP6:") - tcp_before, 1);
    expect("sockstat6: one more RAW6 socket", sockstat6("RAW6:") - raw_before, 1);
    p_close((int)t);
    p_close((int)r);
    expect("  both gone when closed", (sockstat6("TCP6:") - tcp_before) + (sockstat6("RAW6:") - raw_before), 0);
    // The sockets not listed were closed where their own checks ended.
    const long fds[] = { a, b4, d, e4, f, g4, h, i };
    for (long fd : fds)
        p_close((int)fd);
}

// ---- over ::1 ----

void loopback()
{
    expect("bind to a foreign address", bind6(sock6(), sin6(DOC6, 0)), -EADDRNOTAVAIL);
    long rx = bound6(LOOP6), tx = sock6();
    check("bound to [::1]", rx >= 0, "");
    uint16_t rport = port_of(rx);
    // Connecting a datagram socket sends nothing. It fixes the peer and makes the kernel choose a
    // local address and port, which the name checks below depend on.
    expect("connect to [::1]", connect6(tx, sin6(LOOP6, rport)), 0);
    struct sockaddr_in6 name = {};
    int len = sizeof(name);
    sc(SYS_GETPEERNAME, tx, (long)&name, (long)&len);
    check("  the peer's name", len == 28 && eq6(name.sin6_addr, LOOP6) && be16(name.sin6_port) == rport,
          "");
    len = sizeof(name);
    sc(SYS_GETSOCKNAME, tx, (long)&name, (long)&len);
    check("  connect chose the local address and port",
          eq6(name.sin6_addr, LOOP6) && name.sin6_port != 0, "");

    static char out[100], in[128];
    for (int i = 0; i < 100; i++)
        out[i] = (char)i;
    // These counters belong to the whole system, so only the difference is compared, and other
    // IPv6 datagrams during the test would disturb it.
    long o6 = snmp6("Udp6OutDatagrams"), i6 = snmp6("Udp6InDatagrams");
    expect("connected send", sc(SYS_SEND, tx, (long)out, 100, 0), 100);
    check("readable", p_readable(rx, 5000), "");
    int q = 0;
    p_ioctl((int)rx, FIONREAD, (long)&q);
    expect("FIONREAD: the payload", q, 100);
    // Ten bytes of room for a datagram of 100, to force the truncation that the next two receives
    // report in different ways.
    struct iovec iov = { in, 10 };
    struct sockaddr_in6 from = {};
    struct user_msghdr m = msg6(&from, &iov, nullptr, 0);
    // The peek returns the 10 bytes copied and marks the cut in msg_flags. The datagram stays
    // queued, so the next receive sees it again.
    expect("peek 10 bytes", sc(SYS_RECVMSG, rx, (long)&m, MSG_PEEK), 10);
    check("  truncated", (m.msg_flags & MSG_TRUNC) != 0, "");
    // Given as an input flag, MSG_TRUNC makes the result the real length, 100, though 10 bytes are
    // stored. The other 90 are dropped with the datagram and do not turn up in a later read.
    expect("10 bytes with MSG_TRUNC: the real length", sc(SYS_RECVMSG, rx, (long)&m, MSG_TRUNC), 100);
    check("  the sender's address", from.sin6_family == AF_INET6 && eq6(from.sin6_addr, LOOP6) &&
                                        be16(from.sin6_port) == port_of(tx) && from.sin6_scope_id == 0,
          "");
    expect("  Udp6OutDatagrams", snmp6("Udp6OutDatagrams") - o6, 1);
    // One datagram, looked at twice: the peek and the read together may count only once.
    expect("  Udp6InDatagrams", snmp6("Udp6InDatagrams") - i6, 1);

    // Receive control messages; the send sets hop limit and class.
    setint(rx, SOL_IPV6, IPV6_RECVPKTINFO, 1);
    setint(rx, SOL_IPV6, IPV6_RECVHOPLIMIT, 1);
    setint(rx, SOL_IPV6, IPV6_RECVTCLASS, 1);
    setint(rx, SOL_IPV6, IPV6_RECVORIGDSTADDR, 1);
    long u = sock6();
    setint(u, SOL_IPV6, IPV6_UNICAST_HOPS, 17);
    setint(u, SOL_IPV6, IPV6_TCLASS, 0x28);
    expect("sendto [::1]", sendto6(u, out, 5, LOOP6, rport), 5);
    static unsigned char ctl[256];
    // The vector now covers the whole buffer again; left at 10 bytes it would cut the larger
    // datagrams that follow.
    iov = { in, sizeof(in) };
    m = msg6(&from, &iov, ctl, sizeof(ctl));
    check("readable again", p_readable(rx, 5000), "");
    expect("recvmsg", sc(SYS_RECVMSG, rx, (long)&m, 0), 5);
    struct cmsghdr *cm = find_cmsg(m, SOL_IPV6, IPV6_HOPLIMIT);
    check("IPV6_HOPLIMIT carries 17", cm && *(int *)CMSG_DATA(cm) == 17, "");
    cm = find_cmsg(m, SOL_IPV6, IPV6_TCLASS);
    check("IPV6_TCLASS carries 0x28", cm && *(int *)CMSG_DATA(cm) == 0x28, "");
    cm = find_cmsg(m, SOL_IPV6, IPV6_PKTINFO);
    auto *pi = cm ? (struct in6_pktinfo *)CMSG_DATA(cm) : nullptr;
    check("IPV6_PKTINFO: [::1] on lo",
          pi && eq6(pi->ipi6_addr, LOOP6) && pi->ipi6_ifindex == ifindex("lo"), "");
    cm = find_cmsg(m, SOL_IPV6, IPV6_ORIGDSTADDR);
    auto *od = cm ? (struct sockaddr_in6 *)CMSG_DATA(cm) : nullptr;
    check("the destination as received",
          od && od->sin6_family == AF_INET6 && eq6(od->sin6_addr, LOOP6) &&
              be16(od->sin6_port) == rport,
          "");
    // A hop-limit message of the send wins over the option.
    int hl = 9;
    static unsigned char sctl[32];
    auto *scm = (struct cmsghdr *)sctl;
    scm->cmsg_level = SOL_IPV6;
    scm->cmsg_type = IPV6_HOPLIMIT;
    scm->cmsg_len = CMSG_LEN(4);
    __builtin_memcpy(CMSG_DATA(scm), &hl, 4);
    struct sockaddr_in6 to = sin6(LOOP6, rport);
    struct iovec siov = { out, 3 };
    struct user_msghdr sm = msg6(&to, &siov, sctl, CMSG_SPACE(4));
    expect("sendmsg with a hop limit of 9", sc(SYS_SENDMSG, u, (long)&sm, 0), 3);
    // The previous receive wrote back how much of ctl it filled, so the header is built anew with
    // the full size.
    m = msg6(&from, &iov, ctl, sizeof(ctl));
    check("readable", p_readable(rx, 5000), "");
    sc(SYS_RECVMSG, rx, (long)&m, 0);
    cm = find_cmsg(m, SOL_IPV6, IPV6_HOPLIMIT);
    check("  arrives with 9", cm && *(int *)CMSG_DATA(cm) == 9, "");

    // Sending to :: reaches ::1.
    long z = sock6();
    expect("connect to [::]", connect6(z, sin6(ANY6, rport)), 0);
    len = sizeof(name);
    sc(SYS_GETPEERNAME, z, (long)&name, (long)&len);
    check("  the peer is [::1]", eq6(name.sin6_addr, LOOP6), "");
    expect("  a send arrives", sc(SYS_SEND, z, (long)out, 7, 0), 7);
    expect("  7 bytes", recv6(rx, in, sizeof(in)), 7);

    // /proc/net/udp6 shows [::1] in host-order words.
    static char text[16384];
    long n = p_read_text("/proc/net/udp6", text, sizeof(text) - 1);
    text[n > 0 ? n : 0] = 0;
    // The address is printed as four 32-bit words. The last one holds the bytes 00 00 00 01, which
    // a little-endian machine reads as 01000000. Several sockets here have this address, hence at
    // least one.
    check("/proc/net/udp6 has a [::1] socket",
          count_lines_with(text, "00000000000000000000000001000000:") >= 1, "");
    const long fds[] = { rx, tx, u, z };
    for (long fd : fds)
        p_close((int)fd);
}

// Wildcard sockets: one alone on [::], and 11 sharing [::] on one port,
// which the lookup finds through the secondary table (by address and port)
// once a port holds more than 10 sockets.
void wildcard_lookup()
{
    long w = bound6(ANY6);
    long tx = sock6();
    expect("to a socket on [::]", sendto6(tx, "w", 1, LOOP6, port_of(w)), 1);
    char in[8];
    struct sockaddr_in6 from = {};
    expect("  received", recv6(w, in, sizeof(in), &from), 1);
    check("  from [::1]", eq6(from.sin6_addr, LOOP6), "");
    p_close((int)w);

    // One more than the 10 sockets above which the other table is used; with fewer the second
    // lookup would not be reached.
    constexpr int N = 11;
    long socks[N];
    uint16_t port = 0;
    int bound = 0;
    for (int i = 0; i < N; i++) {
        socks[i] = sock6();
        // Each socket needs this before its bind, or the second one would be refused the port that
        // the first already holds.
        setint(socks[i], SOL_SOCKET, SO_REUSEADDR, 1);
        bound += bind6(socks[i], sin6(ANY6, port)) == 0;
        // The first bind asks for port 0 and gets an automatic one; the other ten then name that
        // port.
        if (!port)
            port = port_of(socks[i]);
    }
    expect("11 sockets share [::] on one port", bound, N);
    sendto6(tx, "x", 1, LOOP6, port);
    struct pollfd pf[N];
    for (int i = 0; i < N; i++)
        pf[i] = { (int)socks[i], POLLIN, 0 };
    // Wakes up as soon as one of the sockets has the datagram. If none gets it within the limit,
    // the reads below all fail and the count is 0.
    p_poll(pf, N, 5000);
    int got = 0;
    // Reading every socket without blocking shows a duplicate as well as a loss: two deliveries
    // would count 2.
    for (int i = 0; i < N; i++)
        got += sc(SYS_RECV, socks[i], (long)in, sizeof(in), MSG_DONTWAIT) == 1;
    expect("  one of them receives the datagram", got, 1);
    for (long fd : socks)
        p_close((int)fd);
    p_close((int)tx);
}

// IPv4 through IPv6 sockets: a dual socket takes and sends IPv4 datagrams
// under mapped addresses; an IPv6-only one never sees them.
void mapped()
{
    // Relies on IPV6_V6ONLY being off by default, as bound6 does not set it.
    long dual = bound6(ANY6);
    uint16_t port = port_of(dual);
    setint(dual, SOL_IPV6, IPV6_RECVPKTINFO, 1);
    long s4 = sock4();
    struct sockaddr_in to4 = sin4(LOOPBACK4, port);
    expect("IPv4 to a dual [::] socket", sc(SYS_SENDTO, s4, (long)"four", 4, 0, (long)&to4, sizeof(to4)), 4);
    char in[32];
    static unsigned char ctl[128];
    struct sockaddr_in6 from = {};
    struct iovec iov = { in, sizeof(in) };
    struct user_msghdr m = msg6(&from, &iov, ctl, sizeof(ctl));
    check("readable", p_readable(dual, 5000), "");
    expect("  received", sc(SYS_RECVMSG, dual, (long)&m, 0), 4);
    check("  from ::ffff:127.0.0.1, scope 0",
          from.sin6_family == AF_INET6 && eq6(from.sin6_addr, MAPPED_LOOP) && from.sin6_scope_id == 0,
          "");
    // The packet came in as IPv4, but the message still has the IPv6 level and layout, with a
    // mapped address inside.
    struct cmsghdr *cm = find_cmsg(m, SOL_IPV6, IPV6_PKTINFO);
    auto *pi = cm ? (struct in6_pktinfo *)CMSG_DATA(cm) : nullptr;
    check("  IPV6_PKTINFO: the mapped destination on lo",
          pi && eq6(pi->ipi6_addr, MAPPED_LOOP) && pi->ipi6_ifindex == ifindex("lo"), "");

    long only = sock6();
    setint(only, SOL_IPV6, IPV6_V6ONLY, 1);
    bind6(only, sin6(ANY6, 0));
    uint16_t oport = port_of(only);
    // Read before the send, to show that a refusal on the IPv4 side is not charged to the IPv6
    // counter.
    long noports = snmp6("Udp6NoPorts");
    to4 = sin4(LOOPBACK4, oport);
    sc(SYS_SENDTO, s4, (long)"four", 4, 0, (long)&to4, sizeof(to4));
    // A datagram that must not arrive costs the full wait, so this limit is much shorter than the
    // one for expected arrivals.
    check("IPv4 to an IPv6-only [::] socket: not delivered", !p_readable(only, 300), "");
    expect("  no IPv6 port counted", snmp6("Udp6NoPorts") - noports, 0);

    // A dual socket's send to a mapped address leaves as IPv4.
    long r4 = sock4();
    bind4(r4, sin4(LOOPBACK4, 0));
    struct sockaddr_in n4 = {};
    int len = sizeof(n4);
    sc(SYS_GETSOCKNAME, r4, (long)&n4, (long)&len);
    long tx = sock6();
    // sendto6 converts the port itself, so the one read from the name is first turned back into
    // host order.
    expect("sendto ::ffff:127.0.0.1 from a dual socket",
           sendto6(tx, "mapped", 6, MAPPED_LOOP, be16(n4.sin_port)), 6);
    struct sockaddr_in f4 = {};
    len = sizeof(f4);
    long n = p_readable(r4, 5000) ? sc(SYS_RECVFROM, r4, (long)in, sizeof(in), 0, (long)&f4, (long)&len) : -1;
    check("  arrives as IPv4 from 127.0.0.1", n == 6 && f4.sin_addr.s_addr == LOOPBACK4, "");

    // Connected to a mapped peer, the socket can become IPv4.
    long c = sock6();
    // This connection is what makes the later change possible: both ends have IPv4 addresses
    // behind their mapped names. The same request on an unconnected socket is refused in
    // ipv6_options.
    expect("connect to ::ffff:127.0.0.1", connect6(c, sin6(MAPPED_LOOP, be16(n4.sin_port))), 0);
    struct sockaddr_in6 name = {};
    len = sizeof(name);
    sc(SYS_GETSOCKNAME, c, (long)&name, (long)&len);
    check("  its own name is mapped", eq6(name.sin6_addr, MAPPED_LOOP), "");
    expect("IPV6_ADDRFORM reads IPv6", getint(c, SOL_IPV6, IPV6_ADDRFORM), AF_INET6);
    expect("IPV6_ADDRFORM to IPv4", setint(c, SOL_IPV6, IPV6_ADDRFORM, AF_INET), 0);
    // After the change the name has to be read as an IPv4 one. The returned length of 16, not 28,
    // shows that the socket really changed family.
    struct sockaddr_in now4 = {};
    len = sizeof(now4);
    sc(SYS_GETSOCKNAME, c, (long)&now4, (long)&len);
    check("  now an IPv4 socket", len == 16 && now4.sin_family == AF_INET &&
                                      now4.sin_addr.s_addr == LOOPBACK4, "");
    // No address is given: the peer set by the IPv6 connect must survive the change of family.
    expect("  sends as IPv4", sc(SYS_SEND, c, (long)"v4", 2, 0), 2);
    len = sizeof(f4);
    n = p_readable(r4, 5000) ? sc(SYS_RECVFROM, r4, (long)in, sizeof(in), 0, (long)&f4, (long)&len) : -1;
    expect("  arrives", n, 2);
    long nat = sock6();
    // ::1 has no IPv4 form, so a socket connected to it cannot be changed.
    connect6(nat, sin6(LOOP6, 9));
    expect("IPV6_ADDRFORM of a socket with a native peer", setint(nat, SOL_IPV6, IPV6_ADDRFORM, AF_INET),
           -EADDRNOTAVAIL);
    const long fds[] = { dual, s4, only, r4, tx, c, nat };
    for (long fd : fds)
        p_close((int)fd);
}

// The name after connect(AF_UNSPEC), and after the next connect: a
// disconnect forgets the addresses the last connect chose (not a bound
// one), so an IPv4 connect after an IPv6 one is named by the mapped
// address. The C library's address sorting runs exactly this sequence.
struct in6_addr name6(long fd)
{
    // Starts as zeros, so a name that cannot be read comes back as :: and fails a comparison with
    // a real address.
    struct sockaddr_in6 a = {};
    int len = sizeof(a);
    sc(SYS_GETSOCKNAME, fd, (long)&a, (long)&len);
    return a.sin6_addr;
}

void disconnects()
{
    // One dual listener serves the stream cases of both families. Nothing accepts, so its queue
    // has to hold them: three stream cases with two connects each make 6, within the 8 asked for
    // below. The datagram cases need no receiver, as connecting them sends nothing.
    long dual = sc(SYS_SOCKET, AF_INET6, SOCK_STREAM, 0);
    bind6(dual, sin6(ANY6, 0));
    sc(SYS_LISTEN, dual, 8);
    const uint16_t port = port_of(dual);
    // Connecting to an address of this family undoes the previous connect; the rest of the
    // structure stays zero.
    struct sockaddr unspec = {};
    unspec.sa_family = AF_UNSPEC;
    // bound is an address to bind first, or null. It decides what must remain after the
    // disconnect: a bound address stays, a chosen one goes back to ::.
    const struct {
        const char *what;
        int type;
        const struct in6_addr *bound, *first, *second;
    } cases[] = {
        { "datagram: ::1, then ::ffff:127.0.0.1", SOCK_DGRAM, nullptr, &LOOP6, &MAPPED_LOOP },
        { "datagram: ::ffff:127.0.0.1, then ::1", SOCK_DGRAM, nullptr, &MAPPED_LOOP, &LOOP6 },
        { "datagram: ::1 twice", SOCK_DGRAM, nullptr, &LOOP6, &LOOP6 },
        { "datagram bound to ::1: ::1, then ::1", SOCK_DGRAM, &LOOP6, &LOOP6, &LOOP6 },
        { "stream: ::1, then ::ffff:127.0.0.1", SOCK_STREAM, nullptr, &LOOP6, &MAPPED_LOOP },
        { "stream: ::1 twice", SOCK_STREAM, nullptr, &LOOP6, &LOOP6 },
        // Once IPv4, the next native connect goes out as IPv6 again.
        { "stream: ::ffff:127.0.0.1, then ::1", SOCK_STREAM, nullptr, &MAPPED_LOOP, &LOOP6 },
    };
    for (const auto &c : cases) {
        long fd = sock6(0, c.type);
        // A hang guard only: a connect on the loopback is answered at once.
        const struct timeval guard = { 30, 0 };
        sc(SYS_SETSOCKOPT, fd, SOL_SOCKET, SO_SNDTIMEO, (long)&guard, sizeof(guard));
        if (c.bound)
            bind6(fd, sin6(*c.bound, 0));
        long first = connect6(fd, sin6(*c.first, port));
        // Each name is saved right after its step, because the next step overwrites it. The
        // verdict comes at the end from the saved copies.
        struct in6_addr after_first = name6(fd);
        long cut = sc(SYS_CONNECT, fd, (long)&unspec, sizeof(unspec));
        struct in6_addr after_cut = name6(fd);
        long second = connect6(fd, sin6(*c.second, port));
        struct in6_addr after_second = name6(fd);
        const struct in6_addr &kept = c.bound ? *c.bound : ANY6;
        // Tested in the order of the steps, so the message names the first one that went wrong.
        // Results of failed calls come first, since the names mean little after those.
        const char *fault = first || cut || second   ? "a connect or the disconnect failed"
                            : !eq6(after_first, *c.first)  ? "not named by the first connect"
                            : !eq6(after_cut, kept)        ? "the disconnect kept the connect's name"
                            : !eq6(after_second, *c.second) ? "not named by the second connect"
                                                           : nullptr;
        check(c.what, !fault, fault ? fault : "");
        p_close((int)fd);
    }
    p_close((int)dual);
}

// Two sends with MSG_MORE and a third without make one datagram; UDP_CORK
// holds them the same way until it is turned off.
void corking()
{
    long rx = bound6(LOOP6);
    uint16_t port = port_of(rx);
    long tx = sock6();
    // The bytes are held in the sending socket, so the destination given with the first call is
    // that of the whole datagram.
    sendto6(tx, "ab", 2, LOOP6, port, MSG_MORE);
    sendto6(tx, "cde", 3, LOOP6, port, MSG_MORE);
    check("nothing sent while corked", !p_readable(rx, 100), "");
    // Without MSG_MORE this send adds its byte and releases what was held: 2 + 3 + 1 = 6. Were the
    // pieces sent separately, the first read would return 2.
    sendto6(tx, "f", 1, LOOP6, port);
    char in[16] = {};
    expect("MSG_MORE: one datagram of all three", recv6(rx, in, sizeof(in)), 6);
    check("  in order", u_memcmp(in, "abcdef", 6) == 0, "");
    expect("  nothing else", sc(SYS_RECV, rx, (long)in, sizeof(in), MSG_DONTWAIT), -EAGAIN);

    expect("UDP_CORK", setint(tx, SOL_UDP, UDP_CORK, 1), 0);
    sendto6(tx, "gh", 2, LOOP6, port);
    sendto6(tx, "ij", 2, LOOP6, port);
    check("nothing sent under UDP_CORK", !p_readable(rx, 100), "");
    // No data goes with this call: turning the option off is itself what sends the two held
    // pieces.
    setint(tx, SOL_UDP, UDP_CORK, 0);
    expect("  uncorked: one datagram", recv6(rx, in, sizeof(in)), 4);
    check("  of both", u_memcmp(in, "ghij", 4) == 0, "");
    p_close((int)rx);
    p_close((int)tx);
}

// Errors: a datagram over the socket's MTU that must not be fragmented is
// refused with a local error and a path-MTU notice; a closed port answers
// with an ICMPv6 error on the error queue.
void errors()
{
    long rx = bound6(LOOP6);
    uint16_t port = port_of(rx);
    long tx = sock6();
    setint(tx, SOL_IPV6, IPV6_RECVERR, 1);
    setint(tx, SOL_IPV6, IPV6_RECVPATHMTU, 1);
    setint(tx, SOL_IPV6, IPV6_DONTFRAG, 1);
    // The MTU includes the headers: 1400 bytes of data with 8 for UDP and 40 for IPv6 make 1448.
    // The 1300 sent after the next change make 1348, over 1280, so each send fails against its own
    // MTU and the two errors can be told apart.
    setint(tx, SOL_IPV6, IPV6_MTU, 1400);
    static char big[1500];
    expect("1400 bytes over an MTU of 1400, not to be fragmented",
           sendto6(tx, big, 1400, LOOP6, port), -EMSGSIZE);
    setint(tx, SOL_IPV6, IPV6_MTU, 1280);
    expect("  and over 1280", sendto6(tx, big, 1300, LOOP6, port), -EMSGSIZE);
    static unsigned char ctl[256];
    char in[64];
    struct sockaddr_in6 from = {};
    struct iovec iov = { in, sizeof(in) };
    // Notice and queued errors are read through the same buffers, so the header is rebuilt before
    // each one that is examined.
    struct user_msghdr m = msg6(&from, &iov, ctl, sizeof(ctl));
    // The notice is read first and only the latest one is kept.
    expect("the path-MTU notice", sc(SYS_RECVMSG, tx, (long)&m, 0), 0);
    struct cmsghdr *cm = find_cmsg(m, SOL_IPV6, IPV6_PATHMTU);
    auto *mi = cm ? (struct ip6_mtuinfo *)CMSG_DATA(cm) : nullptr;
    // The two 40s cancel out, so the value expected is 1280, the MTU of the second send. 1400
    // would mean the older notice had been kept.
    check("  the latest MTU, for [::1]", mi && mi->ip6m_mtu == 1280 - 40 + 40 &&
                                             eq6(mi->ip6m_addr.sin6_addr, LOOP6), "");
    check("  named [::1]", eq6(from.sin6_addr, LOOP6), "");
    m = msg6(&from, &iov, ctl, sizeof(ctl));
    long n = sc(SYS_RECVMSG, tx, (long)&m, MSG_ERRQUEUE);
    cm = find_cmsg(m, SOL_IPV6, IPV6_RECVERR);
    auto *ee = cm ? (struct sock_extended_err *)CMSG_DATA(cm) : nullptr;
    // The address of the offender follows the error structure directly in the same message. It can
    // be looked at only if the message was found, hence the null carried along.
    auto *off = ee ? (struct sockaddr_in6 *)(ee + 1) : nullptr;
    check("a local error: EMSGSIZE with the MTU",
          n == 0 && (m.msg_flags & MSG_ERRQUEUE) && ee && ee->ee_origin == SO_EE_ORIGIN_LOCAL &&
              ee->ee_errno == EMSGSIZE && ee->ee_info == 1400,
          "");
    // A local error was raised by this machine before anything was sent, so there is no offending
    // node and its address has no family.
    check("  for [::1] and the port, no offender",
          eq6(from.sin6_addr, LOOP6) && be16(from.sin6_port) == port && off &&
              off->sin6_family == AF_UNSPEC,
          "");
    // Unlike the single notice, the error queue keeps both refusals, oldest first: 1400 above,
    // 1280 here.
    m = msg6(&from, &iov, ctl, sizeof(ctl));
    n = sc(SYS_RECVMSG, tx, (long)&m, MSG_ERRQUEUE);
    cm = find_cmsg(m, SOL_IPV6, IPV6_RECVERR);
    ee = cm ? (struct sock_extended_err *)CMSG_DATA(cm) : nullptr;
    check("  and the second one", n == 0 && ee && ee->ee_info == 1280, "");
    expect("  then the queue is empty", sc(SYS_RECVMSG, tx, (long)&m, MSG_ERRQUEUE), -EAGAIN);

    // A closed port: the ICMPv6 error quotes what was sent.
    long dead = bound6(LOOP6);
    uint16_t dport = port_of(dead);
    p_close((int)dead);
    long u = sock6();
    setint(u, SOL_IPV6, IPV6_RECVERR, 1);
    long noports = snmp6("Udp6NoPorts");
    static char payload[100];
    for (int i = 0; i < 100; i++)
        payload[i] = (char)('a' + i % 26);
    sendto6(u, payload, 100, LOOP6, dport);
    // No events are asked for, since an error is reported regardless. Data could then not be
    // mistaken for it.
    struct pollfd pf = { (int)u, 0, 0 };
    check("an error arrives", p_poll(&pf, 1, 5000) == 1 && (pf.revents & POLLERR), "");
    expect("  Udp6NoPorts", snmp6("Udp6NoPorts") - noports, 1);
    // Room for 40 of the 100 bytes, to check that a quoted payload is cut and marked like an
    // ordinary datagram.
    iov = { in, 40 };
    m = msg6(&from, &iov, ctl, sizeof(ctl));
    n = sc(SYS_RECVMSG, u, (long)&m, MSG_ERRQUEUE);
    check("  40 of the 100 quoted bytes, truncated",
          n == 40 && (m.msg_flags & (MSG_TRUNC | MSG_ERRQUEUE)) == (MSG_TRUNC | MSG_ERRQUEUE) &&
              u_memcmp(in, payload, 40) == 0,
          "");
    cm = find_cmsg(m, SOL_IPV6, IPV6_RECVERR);
    ee = cm ? (struct sock_extended_err *)CMSG_DATA(cm) : nullptr;
    off = ee ? (struct sockaddr_in6 *)(ee + 1) : nullptr;
    // ICMPv6 type 1 is destination unreachable and code 4 port unreachable, which reaches the
    // program as ECONNREFUSED.
    check("  port unreachable from ICMPv6",
          ee && ee->ee_origin == SO_EE_ORIGIN_ICMP6 && ee->ee_type == 1 && ee->ee_code == 4 &&
              ee->ee_errno == ECONNREFUSED,
          "");
    // The name is where the lost datagram was going, and the offender is the node that reported
    // it. Over loopback both are ::1, but only the name carries the port.
    check("  named by the destination, offender [::1]",
          eq6(from.sin6_addr, LOOP6) && be16(from.sin6_port) == dport && off &&
              off->sin6_family == AF_INET6 && eq6(off->sin6_addr, LOOP6),
          "");
    // Starts at 1 so that the 0 has to come from the call. Reading the queue must also have
    // cleared the pending error, or an unrelated later call would fail with it.
    int err = 1, elen = sizeof(err);
    sc(SYS_GETSOCKOPT, u, SOL_SOCKET, SO_ERROR, (long)&err, (long)&elen);
    expect("  SO_ERROR cleared", err, 0);
    const long fds[] = { rx, tx, u };
    for (long fd : fds)
        p_close((int)fd);
}

// UDP-Lite over ::1: a receiver that needs 20 covered bytes takes full and
// wide enough coverage and drops the rest, counted on its own lines.
void udplite_coverage()
{
    long rx = bound6(LOOP6, 0, IPPROTO_UDPLITE), tx = sock6(IPPROTO_UDPLITE);
    // Applies to the receiver alone. The coverage counts the 8 header bytes, so 12 covers just 4
    // bytes of data and stays under 20, while 24 reaches it.
    setint(rx, SOL_UDPLITE, UDPLITE_RECV_CSCOV, 20);
    uint16_t port = port_of(rx);
    struct ccase {
        int cover;
        bool delivered;
        const char *what;
    };
    const ccase cases[] = {
        { 0, true, "UDP-Lite over IPv6, full coverage" },
        { 12, false, "UDP-Lite over IPv6, 12 covered bytes for a receiver that needs 20" },
        { 24, true, "UDP-Lite over IPv6, 24 covered bytes" },
    };
    static char payload[30];
    // Each case sends a datagram marked 'c' with the coverage under test, then one marked 'm' with
    // full coverage, which must arrive. If 'm' comes out first, 'c' was dropped, and this is known
    // without waiting for a time limit.
    for (const ccase &c : cases) {
        long errs = snmp6("UdpLite6InErrors"), ins = snmp6("UdpLite6InDatagrams");
        setint(tx, SOL_UDPLITE, UDPLITE_SEND_CSCOV, c.cover);
        payload[0] = 'c';
        sendto6(tx, payload, sizeof(payload), LOOP6, port);
        // 0 stands for full coverage, so the marker passes the receiver's demand. The loop sets
        // the coverage again for the next case.
        setint(tx, SOL_UDPLITE, UDPLITE_SEND_CSCOV, 0);
        payload[0] = 'm';
        sendto6(tx, payload, sizeof(payload), LOOP6, port);
        char buf[40];
        long n = recv6(rx, buf, sizeof(buf));
        bool first_is_case = n == sizeof(payload) && buf[0] == 'c';
        // When the case was delivered, its marker is still queued. It must be read here, or the
        // next round would take it for its own.
        if (first_is_case)
            recv6(rx, buf, sizeof(buf));
        check(c.what, first_is_case == c.delivered, "");
        expect("  UdpLite6InErrors", snmp6("UdpLite6InErrors") - errs, c.delivered ? 0 : 1);
        // The marker counts in each case, so a delivered case makes 2 and a dropped one 1.
        expect("  UdpLite6InDatagrams", snmp6("UdpLite6InDatagrams") - ins, c.delivered ? 2 : 1);
    }
    p_close((int)rx);
    p_close((int)tx);
}

// Senders on every CPU at once to one socket: each datagram arrives once,
// each sender's in its order, and the counters move by the number sent.
constexpr int SENDERS = 4, PER_SENDER = 50;

struct sender_arg {
    int index;
    uint16_t port;
};

// Runs in a child process. It returns nonzero at the first send that does not take all 64 bytes,
// and the parent counts such children.
int sender(void *p)
{
    auto *a = (sender_arg *)p;
    // Sender 0 gets CPU 0, sender 1 CPU 1 and so on, so that the sends meet in the kernel from
    // different CPUs.
    unsigned long mask = 1ul << a->index;
    u_sched_setaffinity(0, sizeof(mask), &mask);     // fewer CPUs: stays where it was
    long fd = sock6();
    for (int i = 0; i < PER_SENDER; i++) {
        // The first two bytes tell the receiver who sent the datagram and which one it is. Both
        // fit a byte, as there are 4 senders with 50 datagrams each.
        unsigned char d[64] = { (unsigned char)a->index, (unsigned char)i };
        // The remaining bytes depend on sender, sequence and position. Sender 2 with datagram 5
        // puts 2 * 31 + 5 + 10 = 77 at position 10, so bytes mixed from two datagrams are noticed.
        for (int k = 2; k < 64; k++)
            d[k] = (unsigned char)(a->index * 31 + i + k);
        if (sendto6(fd, d, sizeof(d), LOOP6, a->port) != sizeof(d))
            return 1;
    }
    return 0;
}

void concurrent_senders()
{
    long rx = bound6(LOOP6);
    // Datagrams may pile up faster than one reader takes them, and a full buffer would drop some
    // and spoil the exact counts. The forced form goes past the usual limit and needs privilege.
    expect("a receive buffer for all of them", setint(rx, SOL_SOCKET, SO_RCVBUFFORCE, 4 << 20), 0);
    long in = snmp6("Udp6InDatagrams"), out = snmp6("Udp6OutDatagrams");
    long errors = snmp6("Udp6RcvbufErrors");
    static sender_arg args[SENDERS];
    long pids[SENDERS];
    // The receiver was bound before the first child starts, so an early sender finds its port. The
    // children run while the parent is already reading.
    for (int i = 0; i < SENDERS; i++) {
        args[i] = { i, port_of(rx) };
        pids[i] = u_fork_child(sender, &args[i]);
    }
    int next[SENDERS] = {};
    int got = 0, bad = 0;
    // Ends at 200 datagrams, or when recv6 has seen nothing for its time limit, so a loss gives a
    // failed count and not a hang.
    while (got < SENDERS * PER_SENDER) {
        unsigned char d[80];
        long n = recv6(rx, d, sizeof(d));
        if (n < 0)
            break;
        got++;
        int who = d[0], seq = d[1];
        // The range check on who has to come before next[who], which would otherwise be read
        // outside the array for a damaged first byte.
        bool ok = n == 64 && who < SENDERS && seq == next[who];
        for (int k = 2; ok && k < 64; k++)
            ok = d[k] == (unsigned char)(who * 31 + seq + k);
        if (!ok) {
            // next is not advanced for a bad datagram, so a gap spoils the rest of that sender's
            // run: if number 3 is lost, 4 to 49 count as 46 bad ones. A duplicate counts as one.
            bad++;
            continue;
        }
        next[who]++;
    }
    int failed = 0;
    // Collected after the reading, so the children are not left waiting on a reader that is itself
    // waiting for them.
    for (long pid : pids)
        failed += u_reap(pid) != 0;
    expect("IPv6 senders on every CPU: all sent", failed, 0);
    expect("  all received", got, SENDERS * PER_SENDER);
    expect("  each once, in each sender's order, intact", bad, 0);
    expect("  Udp6InDatagrams", snmp6("Udp6InDatagrams") - in, SENDERS * PER_SENDER);
    expect("  Udp6OutDatagrams", snmp6("Udp6OutDatagrams") - out, SENDERS * PER_SENDER);
    // Tells a full receive buffer apart from other losses when the count of received datagrams
    // falls short.
    expect("  Udp6RcvbufErrors", snmp6("Udp6RcvbufErrors") - errors, 0);
    p_close((int)rx);
}

} // namespace

// Comparing 9 bytes takes in the terminator, so only the exact word selects the second set. A
// failed check does not stop the run: the remaining groups still report, and all_ok decides the
// exit status at the end.
int main(int argc, char **argv, char **)
{
    if (argc >= 2 && u_memcmp(argv[1], "loopback", 9) == 0) {
        loopback();
        wildcard_lookup();
        mapped();
        disconnects();
        corking();
        errors();
        udplite_coverage();
        concurrent_senders();
        return all_ok ? 0 : 1;
    }
    families();
    ipv6_options();
    sticky_headers();
    send_control();
    connects();
    v6only_binds();
    return all_ok ? 0 : 1;
}
