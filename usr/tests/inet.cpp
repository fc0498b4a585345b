// IPv4 datagram sockets from a program: which socket types and protocols
// the family makes, the IP-level and UDP-level options with bad lengths and
// values, send control messages refused before anything is routed, binding
// rules and names, shutdown, the empty error queue, the queue ioctls and
// /proc/net/udp. "inet loopback [DEV]" (for boots with lo up and its
// local routes): foreign addresses refused at bind, datagrams both ways,
// truncation, control messages, connected sockets and the error queue of an
// unreachable port, ping and header-included raw sockets with their ICMP
// counters, senders on every CPU to one socket, UDP-Lite coverage; with
// DEV (a device with multicast and 192.168.77.1/24) the multicast
// memberships, source filters and their refusals, multicast loopback to two
// receivers with loop on and off, and the local error of a datagram over
// the device's MTU.
#include <tovra_user_check.h>
#include <tovra_user_packet.h>
#include <tovra_user_inet.h>
#include <uapi/tovra/in.h>
#include <uapi/tovra/udp.h>
#include <uapi/tovra/errqueue.h>
#include <uapi/tovra/ioctls.h>
#include <uapi/tovra/ip.h>
#include <uapi/tovra/icmp.h>

namespace {

// Addresses are held in network byte order from here on, so they compare directly with s_addr
// fields. Ports stay in host order until sin() swaps them.
constexpr uint32_t LOOPBACK = be32(0x7f000001);
constexpr uint32_t TEST_NET = be32(0xc0000201);    // 192.0.2.1, never local

long in_socket(int type, int proto) { return sc(SYS_SOCKET, AF_INET, type, proto); }

// Builds a socket name from an address already in network order and a port in host order. The
// family can be overridden so that a test can offer a name of the wrong family that is otherwise
// well formed.
struct sockaddr_in sin(uint32_t addr, uint16_t port, sa_family_t family = AF_INET)
{
    struct sockaddr_in a = {};
    a.sin_family = family;
    a.sin_port = be16(port);
    a.sin_addr.s_addr = addr;
    return a;
}

// The length is separate from the structure so that a test can claim fewer bytes than a whole
// name, such as 15 of 16, while the memory behind it stays complete.
long in_bind(long fd, const struct sockaddr_in &a, int len = sizeof(struct sockaddr_in))
{
    return sc(SYS_BIND, fd, (long)&a, len);
}

long in_connect(long fd, const struct sockaddr_in &a, int len = sizeof(struct sockaddr_in))
{
    return sc(SYS_CONNECT, fd, (long)&a, len);
}

// Gives the port in host order, so it can go straight back into sin(). The result is 0 both when
// getsockname fails and when the socket has no port yet.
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
        // Holds either outcome in one number: protocols are zero or positive, errors negative.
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
        // A failed socket call passes its negative error through; otherwise the protocol is read
        // back. One comparison with want_proto then covers the accepted and the refused rows
        // alike.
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
    // Either 0 or the negative error that setsockopt must return.
    long set_result;
    long readback;              // the int read afterwards (when set succeeded)
    const char *what;
};

void ip_options()
{
    long fd = in_socket(SOCK_DGRAM, 0);
    // All rows run in order on one socket, so settings carry over. The second row leaves IP_TOS at
    // 0x08, and the short read after the loop depends on that value; a later row changing IP_TOS
    // would break it.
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
        // The value is handed over by address with the row's own length. With a length of 1 the
        // kernel sees just the first byte, which on this little-endian machine is the low one: 7
        // is stored as 07 00 00 00, so one byte still says 7.
        long r = setopt(fd, SOL_IP, c.name, &c.value, c.len);
        expect(c.what, r, c.set_result);
        // Refused rows carry a readback of 0 that nobody looks at. If a call succeeds against
        // expectation, the line above has already reported it and the value is not compared.
        if (r == 0 && c.set_result == 0)
            expect(c.what, getint(fd, SOL_IP, c.name), c.readback);
    }

    // Small values come back as one byte to a short buffer.
    unsigned char b[4] = { 0xaa, 0xaa, 0xaa, 0xaa };
    // The buffer is filled with 0xaa beforehand, so b[1] still being 0xaa proves that a single
    // byte was stored, and len must come back as 1 instead of the 2 that were offered.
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
    // Offers the full 44 bytes, so a length of 0 afterwards can only have been written by the
    // kernel.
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
    // This option takes the index as a network-order integer. With index 1 the value passed is
    // 0x01000000 as this machine reads it, and the read below must give the same swapped number,
    // not the plain index.
    expect("IP_UNICAST_IF lo", setint(fd, SOL_IP, IP_UNICAST_IF, (int)be32((uint32_t)lo)), 0);
    expect("IP_UNICAST_IF reads network order", getint(fd, SOL_IP, IP_UNICAST_IF),
           (long)be32((uint32_t)lo));
    // A request of 12 bytes: group, local address and interface index. The option accepts shorter
    // forms too, so the length tells the kernel which fields are there; 3 bytes do not even hold
    // an address.
    struct ip_mreqn mr = {};
    expect("IP_MULTICAST_IF of 3 bytes", setopt(fd, SOL_IP, IP_MULTICAST_IF, &mr, 3), -EINVAL);
    mr.imr_ifindex = 9999;
    expect("IP_MULTICAST_IF of an unknown device", setopt(fd, SOL_IP, IP_MULTICAST_IF, &mr, 12),
           -EADDRNOTAVAIL);
    mr.imr_ifindex = lo;
    mr.imr_address.s_addr = LOOPBACK;
    expect("IP_MULTICAST_IF lo", setopt(fd, SOL_IP, IP_MULTICAST_IF, &mr, 12), 0);
    // Setting takes a structure, but reading gives back the four address bytes alone, which getint
    // sees as an integer equal to the network-order constant.
    expect("IP_MULTICAST_IF reads the address", getint(fd, SOL_IP, IP_MULTICAST_IF), LOOPBACK);

    // Membership requests: lengths and families are checked first.
    struct ip_mreq_source ms = {};
    expect("IP_ADD_SOURCE_MEMBERSHIP of 8 bytes",
           setopt(fd, SOL_IP, IP_ADD_SOURCE_MEMBERSHIP, &ms, 8), -EINVAL);
    expect("IP_ADD_MEMBERSHIP of 7 bytes", setopt(fd, SOL_IP, IP_ADD_MEMBERSHIP, &mr, 7), -EINVAL);
    // Static storage starts out zeroed and keeps the two 128-byte addresses inside off the stack.
    // The wrong family is reported differently by the two calls below: EADDRNOTAVAIL for the
    // source form, EINVAL for the plain group form.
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
    // The size needed is 16 bytes plus 4 for each source. In 32 bits 0x40000000 * 4 wraps to 0,
    // which would leave 16 and seem to fit the 20 bytes given, so the count itself has to be
    // refused.
    msf->imsf_numsrc = 0x40000000;
    expect("IP_MSFILTER with a wrapping count", setopt(fd, SOL_IP, IP_MSFILTER, msf, 20), -ENOBUFS);
    // Eight sources need 16 + 8 * 4 = 48 bytes, more than the 20 passed. No wrapping is involved
    // here, hence the different error.
    msf->imsf_numsrc = 8;
    expect("IP_MSFILTER longer than its buffer", setopt(fd, SOL_IP, IP_MSFILTER, msf, 20), -EINVAL);
    expect("IP_MSFILTER of 15 bytes", setopt(fd, SOL_IP, IP_MSFILTER, msf, 15), -EINVAL);
    auto *gf = (struct group_filter *)big;
    // The same trap with 128-byte sources: 0x2000000 * 128 is exactly 2^32 and wraps to 0. The 268
    // bytes passed are the 140-byte header and one source.
    gf->gf_numsrc = 0x2000000;
    expect("MCAST_MSFILTER with a wrapping count", setopt(fd, SOL_IP, MCAST_MSFILTER, gf, 268),
           -ENOBUFS);
    // Three sources need 140 + 3 * 128 = 524 bytes, which do not fit in 268.
    gf->gf_numsrc = 3;
    expect("MCAST_MSFILTER longer than its buffer", setopt(fd, SOL_IP, MCAST_MSFILTER, gf, 268),
           -EINVAL);
    // The length claims 1 MiB while the buffer has 512 bytes, so the refusal must rest on the
    // length alone, before the contents are copied.
    expect("IP_MSFILTER beyond the option memory", setopt(fd, SOL_IP, IP_MSFILTER, big, 1 << 20),
           -ENOBUFS);
    p_close((int)fd);
}

// Runs in a forked child because it gives up its user ids, which the remaining tests still need.
// The exit value is a set of bits: 1 for turning the option on, 2 for turning it off, 4 for the
// port. A result of 5 means the first and the last went wrong; 90 means the ids could not be
// dropped.
int transparent_child(void *)
{
    if (u_setresuid(65534, 65534, 65534) != 0)
        return 90;
    long fd = in_socket(SOCK_DGRAM, 0);
    int bad = setint(fd, SOL_IP, IP_TRANSPARENT, 1) != -EPERM;
    // Clearing the option has to work without privilege; setting it is what needs the right.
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
    // Coverage counts from the start of the 8-byte UDP-Lite header, so the header is always
    // covered: 1, 5 and -3 all become 8. Zero is kept as it is because it stands for the whole
    // datagram, and 70000 is cut to the largest 16-bit value.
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
    // The length goes in as 8 and must come back as 4, the size of the integer really stored.
    long r = sc(SYS_GETSOCKOPT, lite, SOL_UDPLITE, UDPLITE_RECV_CSCOV, (long)b, (long)&len);
    check("coverage read: 4 of 8 bytes", r == 0 && len == 4, "");
    len = -2;
    expect("UDP getsockopt with a negative length",
           sc(SYS_GETSOCKOPT, lite, SOL_UDP, UDP_CORK, (long)b, (long)&len), -EINVAL);
    p_close((int)udp);
    p_close((int)lite);
}

// A one-buffer message header; NAME and CTL may be null.
struct user_msghdr msg_of(struct sockaddr_in *name, struct iovec *iov, void *ctl, size_t ctllen)
{
    // The message keeps the caller's pointers, so the name, the vector and the control buffer must
    // outlive it. Callers use this: they change the vector in place and receive again with the
    // same message. The kernel writes back the control length and the flags, so those are reset
    // before a reuse.
    struct user_msghdr m = {};
    m.msg_name = name;
    m.msg_namelen = name ? sizeof(*name) : 0;
    m.msg_iov = iov;
    m.msg_iovlen = 1;
    m.msg_control = ctl;
    m.msg_controllen = ctllen;
    return m;
}

// ---- control messages of a send ----

long send_with_cmsg(long fd, int type, const void *data, int datalen, size_t cmsg_len_override = 0)
{
    // The buffer is static and still holds the previous call's message, so it is cleared first;
    // otherwise old bytes could end up in the next message's data or padding.
    static unsigned char ctl[64];
    for (unsigned char &c : ctl)
        c = 0;
    auto *cm = (struct cmsghdr *)ctl;
    cm->cmsg_level = SOL_IP;
    cm->cmsg_type = type;
    // An override makes the header claim more than the buffer holds. In the last case it says 60,
    // while the control length passed for 4 data bytes is 12 + 4 = 16.
    cm->cmsg_len = cmsg_len_override ? cmsg_len_override : CMSG_LEN((size_t)datalen);
    for (int i = 0; i < datalen; i++)
        ((unsigned char *)CMSG_DATA(cm))[i] = ((const unsigned char *)data)[i];
    char payload[4] = { 'p', 'i', 'n', 'g' };
    struct iovec iov = { payload, sizeof(payload) };
    struct sockaddr_in to = sin(LOOPBACK, 9);
    struct user_msghdr m = msg_of(&to, &iov, ctl, CMSG_SPACE((size_t)datalen));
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
    // One byte over what the 16-bit length field can express, and that is before any header is
    // added.
    expect("65536-byte datagram", sc(SYS_SENDTO, fd, (long)huge, 65536, 0, (long)&to, sizeof(to)),
           -EMSGSIZE);
    // The name structure serves as the payload here and below; these calls are refused, so its
    // contents do not matter.
    expect("MSG_OOB", sc(SYS_SENDTO, fd, (long)&to, 4, MSG_OOB, (long)&to, sizeof(to)),
           -EOPNOTSUPP);
    struct sockaddr_in port0 = sin(LOOPBACK, 0);
    expect("to port 0", sc(SYS_SENDTO, fd, (long)&to, 4, 0, (long)&port0, sizeof(port0)), -EINVAL);
    // No name is given and the socket was never connected, so there is no destination to fall back
    // on.
    expect("without an address, unconnected", sc(SYS_SEND, fd, (long)&to, 4, 0), -EDESTADDRREQ);
    p_close((int)fd);
}

// ---- binding, names, shutdown ----

int count_lines_with(const char *text, const char *needle)
{
    // Counts the positions where the needle starts, not lines: two matches on one line count as 2.
    // Callers therefore choose needles that occur once in a line, or only ask whether the count is
    // above 0.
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
    // A name is 16 bytes; 15 is the longest length that is still too short.
    expect("bind with 15 bytes", in_bind(a, any, 15), -EINVAL);
    struct sockaddr_in six = sin(0, 0, AF_INET6);
    expect("bind of another family", in_bind(a, six), -EAFNOSUPPORT);
    struct sockaddr_in unspec_addr = sin(LOOPBACK, 0, AF_UNSPEC);
    expect("bind of family 0 with an address", in_bind(a, unspec_addr), -EAFNOSUPPORT);
    expect("bind to any port", in_bind(a, any), 0);
    // The automatic port is kept because the conflicts below are built on it: socket a stays bound
    // to it on the wildcard address until the end of the function.
    uint16_t port = local_port(a);
    check("an automatic port in 32768..61000", port >= 32768 && port <= 61000, "");
    expect("second bind", in_bind(a, any), -EINVAL);

    long b = in_socket(SOCK_DGRAM, 0);
    // A refused bind leaves b unbound, so the same socket can try again below. Only the third
    // attempt succeeds.
    expect("bind to a port in use", in_bind(b, sin(0, port)), -EADDRINUSE);
    expect("IP_FREEBIND", setint(b, SOL_IP, IP_FREEBIND, 1), 0);
    // Socket a holds this port on every address, so even a foreign one clashes. The error also
    // shows that IP_FREEBIND got the address past its own check; without it the complaint could be
    // about the address.
    expect("a foreign address with IP_FREEBIND", in_bind(b, sin(TEST_NET, port)), -EADDRINUSE);
    expect("a foreign address and a free port", in_bind(b, sin(TEST_NET, 0)), 0);
    struct sockaddr_in name = {};
    int len = sizeof(name);
    sc(SYS_GETSOCKNAME, b, (long)&name, (long)&len);
    check("getsockname shows the address", len == 16 && name.sin_addr.s_addr == TEST_NET, "");

    // Address reuse on both sides shares the port.
    long c = in_socket(SOCK_DGRAM, 0), d = in_socket(SOCK_DGRAM, 0);
    // Both sockets need the flag, and before their bind. Socket e, which lacks it, is turned away
    // although c and d would share.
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
    // Each line, the header included, is padded to 128 bytes with its newline, so the whole text
    // is a multiple of that.
    check("/proc/net/udp lines are 128 bytes", n > 0 && n % 128 == 0, "");
    // Port 40123 is 9CBB in hexadecimal. The colon and the trailing space tie the match to a whole
    // port field, and c and d are the two sockets that hold it.
    check("/proc/net/udp shows both sharers of 40123", count_lines_with(text, ":9CBB ") == 2, "");

    expect("getpeername unconnected", sc(SYS_GETPEERNAME, a, (long)&name, (long)&len), -ENOTCONN);
    expect("shutdown(-1)", sc(SYS_SHUTDOWN, a, -1), -EINVAL);
    expect("shutdown(3)", sc(SYS_SHUTDOWN, a, 3), -EINVAL);
    expect("shutdown of an unconnected socket", sc(SYS_SHUTDOWN, a, SHUT_RDWR), -ENOTCONN);
    // Its bits are set all the same: a reader no longer waits.
    char buf[8];
    // The socket is blocking and has no data, so 0 can come only from the shutdown. Had the failed
    // call left the state alone, the test would hang here.
    expect("read after shutdown", sc(SYS_RECV, a, (long)buf, sizeof(buf), 0), 0);

    expect("connect with 1 byte", in_connect(b, any, 1), -EINVAL);
    expect("connect to another family", in_connect(b, six), -EAFNOSUPPORT);
    struct sockaddr_in unspec = sin(0, 0, AF_UNSPEC);
    expect("connect AF_UNSPEC disconnects", in_connect(b, unspec), 0);

    // Starts at -1 so that a 0 read afterwards is known to come from the ioctl.
    int q = -1;
    expect("FIONREAD empty", p_ioctl((int)b, FIONREAD, (long)&q), 0);
    expect("  0 bytes", q, 0);
    expect("TIOCOUTQ empty", p_ioctl((int)b, TIOCOUTQ, (long)&q), 0);
    expect("  0 bytes", q, 0);
    // The socket is blocking, yet a read of the error queue does not wait: an empty queue answers
    // at once.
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
    // The same kind of bind succeeded with IP_FREEBIND in bind_and_names(); here the option is not
    // set and the address must be refused.
    expect("bind to a foreign address", in_bind(f, sin(TEST_NET, 0)), -EADDRNOTAVAIL);
    p_close((int)f);

    long rx = in_socket(SOCK_DGRAM, 0), tx = in_socket(SOCK_DGRAM, 0);
    in_bind(rx, sin(LOOPBACK, 0));
    uint16_t rport = local_port(rx);
    // The receiver is bound first, since its automatic port is the destination. Connecting also
    // gives tx a port of its own, which the sender check further down relies on.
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
    struct user_msghdr m = msg_of(&from, &iov, nullptr, 0);
    // The peek must come before the real read: it leaves the datagram queued, so the same 100
    // bytes can be asked for again.
    expect("peek 10 bytes", sc(SYS_RECVMSG, rx, (long)&m, MSG_PEEK), 10);
    check("  truncated", (m.msg_flags & MSG_TRUNC) != 0, "");
    // Returns 100 although the vector still holds 10 bytes: with the flag, the result is the
    // datagram's length and not the number copied. This read also removes the datagram.
    expect("10 bytes with MSG_TRUNC: the real length", sc(SYS_RECVMSG, rx, (long)&m, MSG_TRUNC), 100);
    check("  the sender's address", from.sin_family == AF_INET && from.sin_addr.s_addr == LOOPBACK &&
                                        be16(from.sin_port) == local_port(tx),
          "");

    // Unconnected, with the TTL asked for.
    setint(rx, SOL_IP, IP_RECVTTL, 1);
    // A second sender that stays unconnected, so each send names its destination and one socket
    // can be used for the live port and later for the closed one.
    long u = in_socket(SOCK_DGRAM, 0);
    setint(u, SOL_IP, IP_TTL, 17);
    struct sockaddr_in to = sin(LOOPBACK, rport);
    expect("sendto", sc(SYS_SENDTO, u, (long)out, 5, 0, (long)&to, sizeof(to)), 5);
    static unsigned char ctl[64];
    // The message points at this vector, so assigning to it widens the next receive. The flags are
    // cleared because the reads above left MSG_TRUNC there.
    iov = { in, sizeof(in) };
    m.msg_control = ctl;
    m.msg_controllen = sizeof(ctl);
    m.msg_flags = 0;
    check("readable again", p_readable(rx, 5000), "");
    expect("recvmsg", sc(SYS_RECVMSG, rx, (long)&m, 0), 5);
    auto *cm = (struct cmsghdr *)ctl;
    // The length is tested first; only then does the buffer surely hold a header and an integer
    // from this receive.
    check("IP_TTL control message carries 17",
          m.msg_controllen >= CMSG_LEN(4) && cm->cmsg_level == SOL_IP && cm->cmsg_type == IP_TTL &&
              *(int *)CMSG_DATA(cm) == 17,
          "");

    // A closed port answers: the error queue holds the ICMP error.
    long dead = in_socket(SOCK_DGRAM, 0);
    // Finds a port without a receiver: bind to an automatic one, note its number and close the
    // socket again. The sends that follow go to that number.
    in_bind(dead, sin(LOOPBACK, 0));
    uint16_t dport = local_port(dead);
    p_close((int)dead);
    setint(u, SOL_IP, IP_RECVERR, 1);
    to = sin(LOOPBACK, dport);
    sc(SYS_SENDTO, u, (long)out, 3, 0, (long)&to, sizeof(to));
    // No events are asked for, because poll reports POLLERR regardless. A queued datagram would
    // not end the wait.
    struct pollfd pf = { (int)u, 0, 0 };
    check("an error arrives", p_poll(&pf, 1, 5000) == 1 && (pf.revents & POLLERR), "");
    m.msg_controllen = sizeof(ctl);
    m.msg_flags = 0;
    long r = sc(SYS_RECVMSG, u, (long)&m, MSG_ERRQUEUE);
    // The control pointer set up earlier still points into the same buffer, which the last receive
    // filled anew. The extended error is the data of that message.
    auto *ee = (struct sock_extended_err *)CMSG_DATA(cm);
    // Type 3 with code 3 is ICMP's destination unreachable, port unreachable, which is handed on
    // as ECONNREFUSED.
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

// ---- shared by the loopback cases ----

constexpr uint32_t MC_DEV_ADDR = be32(0xc0a84d01);     // 192.168.77.1 on DEV
constexpr uint32_t MC_DEV_PEER = be32(0xc0a84d02);     // on DEV's subnet, no host
constexpr uint32_t MC_SOURCE = be32(0xc0a84d09);

// The argument goes into the lowest byte, so group(20) is 239.1.1.20. It has to stay below 256:
// bit 8 is already set in the prefix, so group(256) would be the same address as group(0).
constexpr uint32_t group(unsigned last) { return be32(0xef010100 | last); }   // 239.1.1.last

// A counter of /proc/net/snmp: a line of names after "GROUP:", then a line
// of values; -1 when it is not there.
long snmp(const char *grp, const char *field)
{
    // Reads the file afresh on each call, overwriting the static text, and returns a plain number.
    // The tests take one reading before an action and compare the difference, so that earlier
    // traffic does not matter. A counter whose value is -1 cannot be told from a missing one.
    static char text[8192];
    long n = p_read_text("/proc/net/snmp", text, sizeof(text) - 1);
    if (n <= 0)
        return -1;
    text[n] = 0;
    size_t glen = u_strlen(grp), flen = u_strlen(field);
    for (char *line = text; *line;) {
        char *next = line;
        while (*next && *next != '\n')
            next++;
        // The colon right after the name keeps a short group from matching a longer one: asking
        // for Udp must not stop at the UdpLite line.
        if (u_memcmp(line, grp, glen) == 0 && line[glen] == ':' && line[glen + 1] == ' ') {
            // The column of the name, counted in words.
            int col = 0, want = -1;
            // Walks the names between the group and the newline. In a line "Udp: InDatagrams
            // NoPorts InErrors" the columns are 0, 1 and 2, so asking for NoPorts sets want to 1.
            for (char *w = line + glen + 1; w < next;) {
                while (w < next && *w == ' ')
                    w++;
                char *e = w;
                while (e < next && *e != ' ')
                    e++;
                if (e > w) {
                    // The length is compared as well as the bytes, so a name that merely begins
                    // with the wanted one is not taken.
                    if ((size_t)(e - w) == flen && u_memcmp(w, field, flen) == 0)
                        want = col;
                    col++;
                }
                w = e;
            }
            if (want < 0 || !*next)
                return -1;
            // Steps over the newline and the group's name and colon, which the line of values
            // repeats, to the space before the first value.
            char *v = next + 1 + glen + 1;
            for (int c = 0;; c++) {
                while (*v == ' ')
                    v++;
                long x = 0;
                // The sign is taken off by hand, since the digit loop below knows only 0 to 9.
                bool neg = *v == '-';
                if (neg)
                    v++;
                while (*v >= '0' && *v <= '9')
                    x = x * 10 + (*v++ - '0');
                if (c == want)
                    return neg ? -x : x;
                // Another value can follow only after a space. At the newline, or at anything that
                // is not a number, the line has fewer values than names and the answer is -1
                // instead of a number from the next line.
                if (*v != ' ')
                    return -1;
            }
        }
        line = *next ? next + 1 : next;
    }
    return -1;
}

// Never blocks: an empty queue gives -EAGAIN, which the tests use to show that nothing more has
// arrived. Use wait_recv() where a datagram is still expected.
long recv_from(long fd, void *buf, size_t len, struct sockaddr_in *from)
{
    int flen = sizeof(*from);
    return sc(SYS_RECVFROM, fd, (long)buf, (long)len, MSG_DONTWAIT, (long)from, (long)&flen);
}

// The address is in network order and the port in host order, as for sin(). Returns the bytes sent
// or the negative error.
long send_to(long fd, const void *buf, size_t len, uint32_t addr, uint16_t port)
{
    struct sockaddr_in to = sin(addr, port);
    return sc(SYS_SENDTO, fd, (long)buf, (long)len, 0, (long)&to, sizeof(to));
}

// The next datagram within the time limit, or the error.
long wait_recv(long fd, void *buf, size_t len, struct sockaddr_in *from)
{
    // The time limit turns a lost datagram into an error the caller can report, distinct from the
    // -EAGAIN of an empty queue, instead of a test that hangs.
    if (!p_readable(fd, 5000))
        return -ETIMEDOUT;
    return recv_from(fd, buf, len, from);
}

// Port 0 asks for an automatic port, to be read with local_port(). Address reuse has to be set
// before the bind, because the bind is where the conflict is decided. Returns -1 when the bind is
// refused.
long bound_udp(uint32_t addr, uint16_t port, bool reuse = false)
{
    long fd = in_socket(SOCK_DGRAM, 0);
    if (reuse)
        setint(fd, SOL_SOCKET, SO_REUSEADDR, 1);
    return in_bind(fd, sin(addr, port)) == 0 ? fd : -1;
}

// ---- connected sockets and errors ----

void connected_udp()
{
    long rx = bound_udp(LOOPBACK, 0), peer = bound_udp(LOOPBACK, 0), other = bound_udp(LOOPBACK, 0);
    uint16_t rport = local_port(rx), pport = local_port(peer);
    expect("connect to the peer", in_connect(rx, sin(LOOPBACK, pport)), 0);
    struct sockaddr_in name = {};
    int len = sizeof(name);
    sc(SYS_GETPEERNAME, rx, (long)&name, (long)&len);
    check("getpeername names the peer", len == 16 && be16(name.sin_port) == pport, "");
    // Only the peer's datagrams reach a connected socket: another sender's
    // goes nowhere, the peer's that follows is the first one read.
    send_to(other, "other", 5, LOOPBACK, rport);
    // Sent second on purpose. If the other sender's datagram were wrongly queued, it would be the
    // first one read.
    send_to(peer, "peer", 4, LOOPBACK, rport);
    char buf[16];
    struct sockaddr_in from = {};
    long n = wait_recv(rx, buf, sizeof(buf), &from);
    check("connected: the peer's datagram first", n == 4 && u_memcmp(buf, "peer", 4) == 0, "");
    expect("connected: nothing else queued", recv_from(rx, buf, sizeof(buf), &from), -EAGAIN);
    // sendto another address from a connected socket goes there.
    expect("sendto past the connection", send_to(rx, "x", 1, LOOPBACK, local_port(other)), 1);
    n = wait_recv(other, buf, sizeof(buf), &from);
    check("  arrives from the connected socket", n == 1 && be16(from.sin_port) == rport, "");

    // A connected socket to a closed port: the port unreachable comes back
    // as the socket's error, read once.
    long dead = bound_udp(LOOPBACK, 0);
    uint16_t dport = local_port(dead);
    p_close((int)dead);
    long c = in_socket(SOCK_DGRAM, 0);
    in_connect(c, sin(LOOPBACK, dport));
    // Taken just before the send, so the difference further down belongs to this one datagram.
    long refused = snmp("Udp", "NoPorts");
    // The send itself succeeds: the closed port is discovered only when the datagram arrives, and
    // the refusal comes back afterwards as a pending error.
    expect("send to a closed port", sc(SYS_SEND, c, (long)"x", 1, 0), 1);
    struct pollfd pf = { (int)c, 0, 0 };
    check("the error wakes poll", p_poll(&pf, 1, 5000) == 1 && (pf.revents & POLLERR), "");
    expect("Udp NoPorts counted", snmp("Udp", "NoPorts") - refused, 1);
    // The receive picks up the pending error in place of data and clears it, so the same call
    // right after it finds an ordinary empty queue.
    expect("the error: connection refused", sc(SYS_RECV, c, (long)buf, sizeof(buf), MSG_DONTWAIT),
           -ECONNREFUSED);
    expect("  reported once", sc(SYS_RECV, c, (long)buf, sizeof(buf), MSG_DONTWAIT), -EAGAIN);
    expect("  no error queue without IP_RECVERR", sc(SYS_RECV, c, (long)buf, sizeof(buf), MSG_ERRQUEUE),
           -EAGAIN);
    const long fds[] = { rx, peer, other, c };
    for (long fd : fds)
        p_close((int)fd);
}

// The error queue of IP_RECVERR: the ICMP error with its offender, the
// original destination as the name and the sent payload as the data.
void error_queue()
{
    long dead = bound_udp(LOOPBACK, 0);
    uint16_t dport = local_port(dead);
    p_close((int)dead);
    long u = in_socket(SOCK_DGRAM, 0);
    setint(u, SOL_IP, IP_RECVERR, 1);
    send_to(u, "quoted", 6, LOOPBACK, dport);
    struct pollfd pf = { (int)u, 0, 0 };
    p_poll(&pf, 1, 5000);
    static unsigned char ctl[128];
    char data[32];
    struct iovec iov = { data, sizeof(data) };
    struct sockaddr_in name = {};
    // For an error queue read the name is filled with the address the datagram was sent to, not
    // with a sender, as the check on it below expects.
    struct user_msghdr m = msg_of(&name, &iov, ctl, sizeof(ctl));
    long n = sc(SYS_RECVMSG, u, (long)&m, MSG_ERRQUEUE);
    check("error queue: the sent payload", n == 6 && u_memcmp(data, "quoted", 6) == 0, "");
    check("  named by the original destination",
          name.sin_addr.s_addr == LOOPBACK && be16(name.sin_port) == dport, "");
    auto *cm = (struct cmsghdr *)ctl;
    auto *ee = (struct sock_extended_err *)CMSG_DATA(cm);
    // The offender's address lies directly behind the error record in the same control message: 12
    // bytes of header, 16 of record and 16 of address make 44, well within the buffer.
    auto *off = (struct sockaddr_in *)SO_EE_OFFENDER(ee);
    check("  the offender is the loopback address",
          n >= 0 && cm->cmsg_type == IP_RECVERR && off->sin_family == AF_INET &&
              off->sin_addr.s_addr == LOOPBACK,
          "");
    // The pending error was taken with the record.
    int err = 1, elen = sizeof(err);
    // The variable starts at 1, so a 0 is known to have been written by the kernel.
    sc(SYS_GETSOCKOPT, u, SOL_SOCKET, SO_ERROR, (long)&err, (long)&elen);
    expect("  SO_ERROR cleared", err, 0);

    // A payload longer than the buffer: cut, and said so.
    send_to(u, "a longer payload", 16, LOOPBACK, dport);
    p_poll(&pf, 1, 5000);
    // The message still points at this vector, so the next read has room for 4 of the 16 bytes.
    // The control length and flags are reset as well, since the previous read overwrote both.
    iov.iov_len = 4;
    m.msg_controllen = sizeof(ctl);
    m.msg_flags = 0;
    n = sc(SYS_RECVMSG, u, (long)&m, MSG_ERRQUEUE);
    check("  a short buffer truncates", n == 4 && (m.msg_flags & MSG_TRUNC), "");
    p_close((int)u);
}

// ---- ping and raw sockets ----

struct echo_msg {
    // Eight header bytes and 24 of data without padding, 32 in all. The structure is sent and
    // compared as raw bytes, so its layout is the wire format.
    struct icmphdr h;
    unsigned char data[24];
};

void ping_socket()
{
    static char range[32];
    p_read_text("/proc/sys/net/ipv4/ping_group_range", range, sizeof(range));
    // The range decides which groups may open ping sockets. It applies beyond this process, so the
    // old text was saved above and is written back at the end.
    p_write_text("/proc/sys/net/ipv4/ping_group_range", "0 0");
    long fd = sc(SYS_SOCKET, AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
    check("a ping socket for group 0", fd >= 0, "");
    long echos = snmp("Icmp", "OutEchos"), replies = snmp("Icmp", "OutEchoReps");
    echo_msg req = {};
    req.h.type = ICMP_ECHO;
    req.h.un.echo.id = 0x7777;          // the socket puts its own
    req.h.un.echo.sequence = be16(3);
    for (unsigned i = 0; i < sizeof(req.data); i++)
        req.data[i] = (unsigned char)(0x40 + i);
    // A ping socket has no destination port, so 0 is fine here, while a UDP send to port 0 is
    // refused.
    expect("echo request", send_to(fd, &req, sizeof(req), LOOPBACK, 0), sizeof(req));
    // A blocking socket's poll: the reply makes it readable.
    check("the reply is readable", p_readable(fd, 5000), "");
    echo_msg rep = {};
    struct sockaddr_in from = {};
    long n = recv_from(fd, &rep, sizeof(rep), &from);
    struct sockaddr_in me = {};
    int len = sizeof(me);
    sc(SYS_GETSOCKNAME, fd, (long)&me, (long)&len);
    // The kernel puts the socket's own identifier in place of 0x7777, and getsockname shows that
    // identifier as the port. Both are in network order and are compared without a swap.
    check("  an echo reply of the request",
          n == sizeof(rep) && rep.h.type == ICMP_ECHOREPLY && rep.h.un.echo.sequence == be16(3) &&
              rep.h.un.echo.id == me.sin_port && u_memcmp(rep.data, req.data, sizeof(req.data)) == 0 &&
              from.sin_addr.s_addr == LOOPBACK,
          "");
    expect("Icmp OutEchos: one", snmp("Icmp", "OutEchos") - echos, 1);
    expect("Icmp OutEchoReps: one", snmp("Icmp", "OutEchoReps") - replies, 1);
    p_close((int)fd);
    p_write_text("/proc/sys/net/ipv4/ping_group_range", range);
}

// A header of our own: a UDP datagram with the TTL and source port we
// chose, to a UDP socket; an ICMP echo request, counted and answered;
// headers that do not fit refused.
void raw_hdrincl()
{
    long raw = in_socket(SOCK_RAW, IPPROTO_UDP);
    expect("IP_HDRINCL on", setint(raw, SOL_IP, IP_HDRINCL, 1), 0);
    expect("  reads 1", getint(raw, SOL_IP, IP_HDRINCL), 1);
    long rx = bound_udp(LOOPBACK, 0);
    setint(rx, SOL_IP, IP_RECVTTL, 1);
    struct {
        // Packed, because these bytes go out as they lie: 20 of IP header, 8 of UDP header and 8
        // of payload, 36 together.
        struct iphdr ip;
        uint16_t sport, dport, len, check;
        char payload[8];
    } __attribute__((packed)) d = {};
    d.ip.version = 4;
    d.ip.ihl = 5;
    d.ip.ttl = 9;
    d.ip.protocol = IPPROTO_UDP;
    d.ip.daddr = LOOPBACK;              // source 0: the route's
    d.sport = be16(4444);
    d.dport = be16(local_port(rx));
    // The UDP length counts its own header: 8 + 8 = 16. The UDP checksum stays 0, which in IPv4
    // means that none was computed.
    d.len = be16(16);
    // Copies the eight characters without the terminating zero, for which the payload has no room.
    for (int i = 0; i < 8; i++)
        d.payload[i] = "hdrincl!"[i];
    expect("a UDP datagram under our header", send_to(raw, &d, sizeof(d), LOOPBACK, 0), sizeof(d));
    static unsigned char ctl[64];
    char buf[16];
    struct iovec iov = { buf, sizeof(buf) };
    struct sockaddr_in from = {};
    struct user_msghdr m = msg_of(&from, &iov, ctl, sizeof(ctl));
    // A timeout becomes a negative count, so the check below fails on its first condition and does
    // not look at data that never came.
    long n = p_readable(rx, 5000) ? sc(SYS_RECVMSG, rx, (long)&m, MSG_DONTWAIT) : -ETIMEDOUT;
    auto *cm = (struct cmsghdr *)ctl;
    check("  delivered with our port and TTL",
          n == 8 && u_memcmp(buf, "hdrincl!", 8) == 0 && be16(from.sin_port) == 4444 &&
              from.sin_addr.s_addr == LOOPBACK && m.msg_controllen >= CMSG_LEN(4) &&
              cm->cmsg_type == IP_TTL && *(int *)CMSG_DATA(cm) == 9,
          "");
    // Ten bytes cannot hold even the smallest IP header of 20.
    expect("10 bytes", send_to(raw, &d, 10, LOOPBACK, 0), -EINVAL);
    // The length field counts words of four bytes: 15 * 4 = 60, more than the 36 sent. This change
    // spoils the header, so it comes after the valid send.
    d.ip.ihl = 15;
    expect("a 60-byte header in 36 bytes", send_to(raw, &d, sizeof(d), LOOPBACK, 0), -EINVAL);

    // ICMP under our own header: the kernel answers, a raw ICMP socket sees
    // the reply, the counters move by one each way.
    long icmp = in_socket(SOCK_RAW, IPPROTO_ICMP);
    // With protocol 255 the option is on from the start; nothing here sets it.
    long hdr = in_socket(SOCK_RAW, IPPROTO_RAW);
    check("protocol 255 includes the header", getint(hdr, SOL_IP, IP_HDRINCL) == 1, "");
    struct {
        struct iphdr ip;
        echo_msg e;
    } q = {};
    // Guards against padding between the two parts, which would shift the ICMP message inside the
    // bytes sent.
    static_assert(sizeof(q) == 20 + sizeof(echo_msg));
    q.ip.version = 4;
    q.ip.ihl = 5;
    q.ip.ttl = 64;
    q.ip.protocol = IPPROTO_ICMP;
    q.ip.saddr = LOOPBACK;
    q.ip.daddr = LOOPBACK;
    q.e.h.type = ICMP_ECHO;
    q.e.h.un.echo.id = be16(0x4321);
    q.e.h.un.echo.sequence = be16(1);
    // The ICMP checksum is ours to make.
    uint32_t sum = 0;
    // Summed last, when every other field is in place and the checksum itself is still 0. Words
    // are added as they lie in memory and the result is stored the same way, so no swap is needed.
    // Here 0x0008 + 0x2143 + 0x0100 = 0x224b, and its complement 0xddb4 is the checksum.
    const auto *w = (const uint16_t *)&q.e;
    for (unsigned i = 0; i < sizeof(q.e) / 2; i++)
        sum += w[i];
    // Adds the carries above 16 bits back in at the bottom, as the Internet checksum requires,
    // until none are left.
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    q.e.h.checksum = (uint16_t)~sum;
    long out = snmp("Icmp", "OutEchos"), in = snmp("Icmp", "InEchoReps");
    expect("an echo request under our header", send_to(hdr, &q, sizeof(q), LOOPBACK, 0), sizeof(q));
    // The raw ICMP socket sees the request too: the reply is looked for.
    bool replied = false;
    // Looks at up to four messages and passes over those that are not a reply with our identifier.
    // A timeout ends the search early.
    for (int i = 0; i < 4 && !replied; i++) {
        struct {
            struct iphdr ip;
            echo_msg e;
        } r = {};
        // A raw socket delivers the IP header too, so the receiving structure begins with one and
        // the full size is 20 + 32 = 52 bytes.
        n = wait_recv(icmp, &r, sizeof(r), &from);
        if (n < 0)
            break;
        replied = n == sizeof(r) && r.e.h.type == ICMP_ECHOREPLY && r.e.h.un.echo.id == be16(0x4321);
    }
    check("  answered", replied, "");
    expect("  Icmp OutEchos: one", snmp("Icmp", "OutEchos") - out, 1);
    expect("  Icmp InEchoReps: one", snmp("Icmp", "InEchoReps") - in, 1);
    const long fds[] = { raw, rx, icmp, hdr };
    for (long fd : fds)
        p_close((int)fd);
}

// Senders on every CPU at once to one socket: each datagram arrives once,
// each sender's in its order, and the counters move by the number sent.
constexpr int SENDERS = 4, PER_SENDER = 50;

struct sender_arg {
    int index;
    uint16_t port;
};

int sender(void *p)
{
    auto *a = (sender_arg *)p;
    // One bit for one processor: sender 2 asks for mask 4. The main program has bound itself to
    // the first processor, so without this call the children would have no reason to spread out.
    unsigned long mask = 1ul << a->index;
    u_sched_setaffinity(0, sizeof(mask), &mask);     // fewer CPUs: stays where it was
    long fd = in_socket(SOCK_DGRAM, 0);
    for (int i = 0; i < PER_SENDER; i++) {
        // The first two bytes name the sender and the sequence number, which lets the receiver
        // sort mixed arrivals. Both must fit in a byte, as 4 senders and 50 datagrams do.
        unsigned char d[64] = { (unsigned char)a->index, (unsigned char)i };
        // The filling depends on sender, number and position, so a mix of two datagrams shows.
        // Sender 2, number 10, position 2 gives 62 + 10 + 2 = 74. The receiver repeats this
        // formula; change both together.
        for (int k = 2; k < 64; k++)
            d[k] = (unsigned char)(a->index * 31 + i + k);
        if (send_to(fd, d, sizeof(d), LOOPBACK, a->port) != sizeof(d))
            return 1;
    }
    return 0;
}

void concurrent_senders()
{
    long rx = bound_udp(LOOPBACK, 0);
    // Reading starts only after all the children are forked, so the queue may have to hold many of
    // the 200 datagrams at once. A full buffer would drop some and fail every count below.
    expect("a receive buffer for all of them", setint(rx, SOL_SOCKET, SO_RCVBUFFORCE, 4 << 20), 0);
    long in = snmp("Udp", "InDatagrams"), out = snmp("Udp", "OutDatagrams");
    long errors = snmp("Udp", "RcvbufErrors");
    static sender_arg args[SENDERS];
    long pids[SENDERS];
    for (int i = 0; i < SENDERS; i++) {
        args[i] = { i, local_port(rx) };
        pids[i] = u_fork_child(sender, &args[i]);
    }
    // The number expected next from each sender. Order is required within a sender only; the
    // senders may interleave in any way.
    int next[SENDERS] = {};
    int got = 0, bad = 0;
    while (got < SENDERS * PER_SENDER) {
        // Larger than the 64 bytes sent, so a datagram that came out too long is seen in the count
        // and not cut to the right size.
        unsigned char d[80];
        struct sockaddr_in from = {};
        long n = wait_recv(rx, d, sizeof(d), &from);
        if (n < 0)
            break;
        got++;
        int who = d[0], seq = d[1];
        // The sender's number is checked before it is used as an index; it comes from the data and
        // may be damaged.
        bool ok = n == 64 && who < SENDERS && seq == next[who];
        for (int k = 2; ok && k < 64; k++)
            ok = d[k] == (unsigned char)(who * 31 + seq + k);
        if (!ok) {
            // The expected number does not move on after a bad datagram, so one loss spoils the
            // rest of that sender: if number 7 is missing, 8 to 49 count as 42 bad ones.
            bad++;
            continue;
        }
        next[who]++;
    }
    // The children are collected after the receiving, so their sends run while the queue is being
    // emptied. Each exits with 0 only if all its sends were whole.
    int failed = 0;
    for (long pid : pids)
        failed += u_reap(pid) != 0;
    expect("senders on every CPU: all sent", failed, 0);
    expect("  all received", got, SENDERS * PER_SENDER);
    expect("  each once, in each sender's order, intact", bad, 0);
    expect("  Udp InDatagrams", snmp("Udp", "InDatagrams") - in, SENDERS * PER_SENDER);
    expect("  Udp OutDatagrams", snmp("Udp", "OutDatagrams") - out, SENDERS * PER_SENDER);
    expect("  Udp RcvbufErrors", snmp("Udp", "RcvbufErrors") - errors, 0);
    p_close((int)rx);
}

// UDP-Lite over the loopback: a receiver that needs 20 covered bytes takes
// full and wide enough coverage and drops the rest, counted on its own line.
void udplite_coverage()
{
    long rx = in_socket(SOCK_DGRAM, IPPROTO_UDPLITE), tx = in_socket(SOCK_DGRAM, IPPROTO_UDPLITE);
    in_bind(rx, sin(LOOPBACK, 0));
    setint(rx, SOL_UDPLITE, UDPLITE_RECV_CSCOV, 20);
    uint16_t port = local_port(rx);
    struct ccase {
        int cover;              // send coverage (0: all)
        bool delivered;
        const char *what;
    };
    // Each datagram is 8 + 30 = 38 bytes. Coverage 12 is below the 20 the receiver asks for and is
    // dropped, 24 is partial but enough, and 0 covers all 38.
    const ccase cases[] = {
        { 0, true, "UDP-Lite, full coverage" },
        { 12, false, "UDP-Lite, 12 covered bytes for a receiver that needs 20" },
        { 24, true, "UDP-Lite, 24 covered bytes" },
    };
    static char payload[30];
    for (const ccase &c : cases) {
        long errs = snmp("UdpLite", "InErrors"), ins = snmp("UdpLite", "InDatagrams");
        setint(tx, SOL_UDPLITE, UDPLITE_SEND_CSCOV, c.cover);
        payload[0] = 'c';
        send_to(tx, payload, sizeof(payload), LOOPBACK, port);
        // A full-coverage marker follows: what arrives first tells.
        setint(tx, SOL_UDPLITE, UDPLITE_SEND_CSCOV, 0);
        // The first byte tells the two datagrams apart: c for the case, m for the marker. The
        // marker always has full coverage, so a dropped case is noticed at once without waiting
        // for a timeout.
        payload[0] = 'm';
        send_to(tx, payload, sizeof(payload), LOOPBACK, port);
        char buf[40];
        struct sockaddr_in from = {};
        long n = wait_recv(rx, buf, sizeof(buf), &from);
        bool first_is_case = n == sizeof(payload) && buf[0] == 'c';
        // If the case came first, the marker is still queued and is read here, so the next round
        // starts empty. If the marker came first, there is nothing left.
        if (first_is_case)
            wait_recv(rx, buf, sizeof(buf), &from);
        check(c.what, first_is_case == c.delivered, "");
        // A dropped case counts as one error and leaves the marker as the only datagram; a
        // delivered one makes two datagrams and no error.
        expect("  UdpLite InErrors", snmp("UdpLite", "InErrors") - errs, c.delivered ? 0 : 1);
        expect("  UdpLite InDatagrams", snmp("UdpLite", "InDatagrams") - ins, c.delivered ? 2 : 1);
    }
    p_close((int)rx);
    p_close((int)tx);
}

// ---- multicast ----

struct ip_mreqn mreqn(uint32_t grp, int index)
{
    // The local address stays 0, so the index alone picks the device. With index 9999 this is how
    // a missing device is asked for.
    struct ip_mreqn r = {};
    r.imr_multiaddr.s_addr = grp;
    r.imr_ifindex = index;
    return r;
}

struct ip_mreq_source msrc(uint32_t grp, uint32_t source)
{
    // This request has no field for an index, so the device is named by its own address.
    struct ip_mreq_source r = {};
    r.imr_multiaddr = grp;
    r.imr_interface = MC_DEV_ADDR;
    r.imr_sourceaddr = source;
    return r;
}

// The socket's filter of a group on DEV: the mode and the source count,
// the first source in *first; or the error.
long msfget(long fd, uint32_t grp, uint32_t *fmode, uint32_t *first)
{
    static unsigned char b[64];
    auto *f = (struct ip_msfilter *)b;
    f->imsf_multiaddr = grp;
    f->imsf_interface = MC_DEV_ADDR;
    // Says how many sources the buffer has room for; 16 + 4 * 4 = 32 bytes fit in the 64. The
    // kernel replaces it with the filter's count, which becomes the result. With a count of 0 the
    // first source means nothing, and on an error neither output is touched.
    f->imsf_numsrc = 4;
    int len = sizeof(b);
    long r = sc(SYS_GETSOCKOPT, fd, SOL_IP, IP_MSFILTER, (long)f, (long)&len);
    if (r < 0)
        return r;
    *fmode = f->imsf_fmode;
    *first = f->imsf_slist[0];
    return f->imsf_numsrc;
}

// Whether /proc/net/igmp lists the group (in this machine's byte order).
bool igmp_lists(uint32_t grp)
{
    static char text[8192];
    long n = p_read_text("/proc/net/igmp", text, sizeof(text) - 1);
    if (n <= 0)
        return false;
    text[n] = 0;
    char hex[9];
    for (int i = 0; i < 8; i++) {
        unsigned nib = (grp >> (28 - 4 * i)) & 0xf;
        hex[i] = (char)(nib < 10 ? '0' + nib : 'A' + nib - 10);
    }
    hex[8] = 0;
    return count_lines_with(text, hex) > 0;
}

void multicast_options(int dev)
{
    long fd = in_socket(SOCK_DGRAM, 0);
    struct ip_mreqn r = mreqn(group(1), dev);
    expect("join", setopt(fd, SOL_IP, IP_ADD_MEMBERSHIP, &r, sizeof(r)), 0);
    check("  /proc/net/igmp lists the group", igmp_lists(group(1)), "");
    expect("join again", setopt(fd, SOL_IP, IP_ADD_MEMBERSHIP, &r, sizeof(r)), -EADDRINUSE);
    // The 8-byte form has no index and names the device by address; the length tells the kernel
    // which form it got. This membership is never dropped, so that closing the socket has
    // something to clean up.
    struct ip_mreq shortform = { { group(2) }, { MC_DEV_ADDR } };
    expect("join by the device's address (8 bytes)",
           setopt(fd, SOL_IP, IP_ADD_MEMBERSHIP, &shortform, sizeof(shortform)), 0);
    struct ip_mreqn bad = mreqn(be32(0x0a010101), dev);
    expect("join a unicast address", setopt(fd, SOL_IP, IP_ADD_MEMBERSHIP, &bad, sizeof(bad)), -EINVAL);
    bad = mreqn(group(3), 9999);
    expect("join on no device", setopt(fd, SOL_IP, IP_ADD_MEMBERSHIP, &bad, sizeof(bad)), -ENODEV);
    bad = mreqn(group(3), dev);
    expect("leave a group not joined", setopt(fd, SOL_IP, IP_DROP_MEMBERSHIP, &bad, sizeof(bad)),
           -EADDRNOTAVAIL);
    expect("leave", setopt(fd, SOL_IP, IP_DROP_MEMBERSHIP, &r, sizeof(r)), 0);
    check("  /proc/net/igmp no longer lists it", !igmp_lists(group(1)), "");
    expect("leave again", setopt(fd, SOL_IP, IP_DROP_MEMBERSHIP, &r, sizeof(r)), -EADDRNOTAVAIL);

    // Source-specific: an include filter of one source, then none.
    struct ip_mreq_source s = msrc(group(4), MC_SOURCE);
    expect("source join", setopt(fd, SOL_IP, IP_ADD_SOURCE_MEMBERSHIP, &s, sizeof(s)), 0);
    // Starts at 9, which is neither filter mode, so a mode seen later must have come from the
    // kernel.
    uint32_t mode = 9, first = 0;
    long k = msfget(fd, group(4), &mode, &first);
    check("  include filter of that source", k == 1 && mode == MCAST_INCLUDE && first == MC_SOURCE, "");
    expect("  blocking in include mode", setopt(fd, SOL_IP, IP_BLOCK_SOURCE, &s, sizeof(s)), -EINVAL);
    expect("source drop", setopt(fd, SOL_IP, IP_DROP_SOURCE_MEMBERSHIP, &s, sizeof(s)), 0);
    // Dropping the only source of an include filter ends the membership itself, so asking for its
    // filter fails the same way as for a group never joined.
    expect("  the last source leaves the group", msfget(fd, group(4), &mode, &first), -EADDRNOTAVAIL);
    // Any-source: an exclude filter that blocks and unblocks a source; a
    // filter with sources keeps its mode, an empty one switches.
    r = mreqn(group(5), dev);
    // A plain join accepts every source, which is an exclude filter with an empty list. Blocking
    // adds to that list and unblocking takes away from it.
    setopt(fd, SOL_IP, IP_ADD_MEMBERSHIP, &r, sizeof(r));
    s = msrc(group(5), MC_SOURCE);
    expect("block a source", setopt(fd, SOL_IP, IP_BLOCK_SOURCE, &s, sizeof(s)), 0);
    k = msfget(fd, group(5), &mode, &first);
    check("  exclude filter of that source", k == 1 && mode == MCAST_EXCLUDE && first == MC_SOURCE, "");
    expect("  block it again", setopt(fd, SOL_IP, IP_BLOCK_SOURCE, &s, sizeof(s)), -EADDRNOTAVAIL);
    // Turning an exclude list into an include list would lose the blocked source, so the join is
    // refused. Group 9 below shows the other case: with an empty list the mode may change.
    expect("  a source join beside blocked sources",
           setopt(fd, SOL_IP, IP_ADD_SOURCE_MEMBERSHIP, &s, sizeof(s)), -EINVAL);
    expect("unblock it", setopt(fd, SOL_IP, IP_UNBLOCK_SOURCE, &s, sizeof(s)), 0);
    k = msfget(fd, group(5), &mode, &first);
    check("  exclude filter of none", k == 0 && mode == MCAST_EXCLUDE, "");
    expect("unblock it again", setopt(fd, SOL_IP, IP_UNBLOCK_SOURCE, &s, sizeof(s)), -EADDRNOTAVAIL);
    r = mreqn(group(9), dev);
    setopt(fd, SOL_IP, IP_ADD_MEMBERSHIP, &r, sizeof(r));
    s = msrc(group(9), MC_SOURCE);
    expect("a source join on an any-source group without sources",
           setopt(fd, SOL_IP, IP_ADD_SOURCE_MEMBERSHIP, &s, sizeof(s)), 0);
    k = msfget(fd, group(9), &mode, &first);
    check("  switches it to include", k == 1 && mode == MCAST_INCLUDE && first == MC_SOURCE, "");
    s = msrc(group(5), MC_SOURCE);
    // One byte too many is refused as well, whereas a plain join is only tested with lengths that
    // are too short.
    expect("source options take exactly 12 bytes", setopt(fd, SOL_IP, IP_BLOCK_SOURCE, &s, 13), -EINVAL);

    // A whole filter at once: include two sources.
    static unsigned char fb[64];
    auto *f = (struct ip_msfilter *)fb;
    // Replaces the whole filter of group 5, joined above, from an empty exclude list to two
    // included sources. The same call for group 6, which was never joined, must fail.
    f->imsf_multiaddr = group(5);
    f->imsf_interface = MC_DEV_ADDR;
    f->imsf_fmode = MCAST_INCLUDE;
    f->imsf_numsrc = 2;
    f->imsf_slist[0] = MC_SOURCE;
    f->imsf_slist[1] = MC_DEV_PEER;
    expect("IP_MSFILTER include two", setopt(fd, SOL_IP, IP_MSFILTER, f, IP_MSFILTER_SIZE(2)), 0);
    k = msfget(fd, group(5), &mode, &first);
    check("  reads back", k == 2 && mode == MCAST_INCLUDE, "");
    f->imsf_fmode = 7;
    expect("IP_MSFILTER of mode 7", setopt(fd, SOL_IP, IP_MSFILTER, f, IP_MSFILTER_SIZE(2)), -EINVAL);
    f->imsf_fmode = MCAST_INCLUDE;
    f->imsf_multiaddr = group(6);
    expect("IP_MSFILTER of a group not joined", setopt(fd, SOL_IP, IP_MSFILTER, f, IP_MSFILTER_SIZE(2)),
           -EINVAL);

    // The protocol-independent forms.
    static struct group_req gr;
    // These requests carry a generic 128-byte address, filled in below through an IPv4 view. With
    // the 4-byte index the size is 132, so the 131 tried later is one byte short.
    gr.gr_interface = (uint32_t)dev;
    auto *g = (struct sockaddr_in *)&gr.gr_group;
    g->sin_family = AF_INET;
    g->sin_addr.s_addr = group(7);
    expect("MCAST_JOIN_GROUP", setopt(fd, SOL_IP, MCAST_JOIN_GROUP, &gr, sizeof(gr)), 0);
    check("  /proc/net/igmp lists it", igmp_lists(group(7)), "");
    expect("MCAST_JOIN_GROUP again", setopt(fd, SOL_IP, MCAST_JOIN_GROUP, &gr, sizeof(gr)), -EADDRINUSE);
    expect("MCAST_JOIN_GROUP of 131 bytes", setopt(fd, SOL_IP, MCAST_JOIN_GROUP, &gr, 131), -EINVAL);
    expect("MCAST_LEAVE_GROUP", setopt(fd, SOL_IP, MCAST_LEAVE_GROUP, &gr, sizeof(gr)), 0);
    static struct group_source_req gsr;
    gsr.gsr_interface = (uint32_t)dev;
    ((struct sockaddr_in *)&gsr.gsr_group)->sin_family = AF_INET;
    ((struct sockaddr_in *)&gsr.gsr_group)->sin_addr.s_addr = group(8);
    ((struct sockaddr_in *)&gsr.gsr_source)->sin_family = AF_INET;
    ((struct sockaddr_in *)&gsr.gsr_source)->sin_addr.s_addr = MC_SOURCE;
    expect("MCAST_JOIN_SOURCE_GROUP", setopt(fd, SOL_IP, MCAST_JOIN_SOURCE_GROUP, &gsr, sizeof(gsr)), 0);
    // The group was joined by index, but msfget() asks by the device's address; both must lead to
    // the same membership.
    k = msfget(fd, group(8), &mode, &first);
    check("  include filter of that source", k == 1 && mode == MCAST_INCLUDE && first == MC_SOURCE, "");

    // Closing the socket leaves its groups.
    p_close((int)fd);
    // Groups 2, 5, 8 and 9 are those still joined at the close. Groups 1, 4 and 7 were left
    // before, and 3 and 6 never joined, so they would prove nothing here.
    check("closing leaves the groups", !igmp_lists(group(2)) && !igmp_lists(group(5)) &&
                                            !igmp_lists(group(8)) && !igmp_lists(group(9)),
          "");
}

// A sender and two receivers of one group on DEV, looped back.
void multicast_loopback(int dev)
{
    const uint32_t grp = group(20);
    long a = bound_udp(0, 40555, true), b = bound_udp(0, 40555, true);
    struct ip_mreqn r = mreqn(grp, dev);
    expect("receiver 1 joins", setopt(a, SOL_IP, IP_ADD_MEMBERSHIP, &r, sizeof(r)), 0);
    expect("receiver 2 joins", setopt(b, SOL_IP, IP_ADD_MEMBERSHIP, &r, sizeof(r)), 0);
    // Each receiver asks for a different control message, so one buffer serves both and the first
    // message in it is the one wanted.
    setint(a, SOL_IP, IP_RECVTTL, 1);
    setint(b, SOL_IP, IP_PKTINFO, 1);
    long tx = in_socket(SOCK_DGRAM, 0);
    struct ip_mreqn via = mreqn(0, dev);
    expect("IP_MULTICAST_IF by index", setopt(tx, SOL_IP, IP_MULTICAST_IF, &via, sizeof(via)), 0);
    expect("IP_MULTICAST_TTL 5", setint(tx, SOL_IP, IP_MULTICAST_TTL, 5), 0);
    expect("loop is on by default", getint(tx, SOL_IP, IP_MULTICAST_LOOP), 1);

    expect("send to the group", send_to(tx, "one", 3, grp, 40555), 3);
    static unsigned char ctl[64];
    char buf[8];
    struct iovec iov = { buf, sizeof(buf) };
    struct sockaddr_in from = {};
    struct user_msghdr m = msg_of(&from, &iov, ctl, sizeof(ctl));
    long n = p_readable(a, 5000) ? sc(SYS_RECVMSG, a, (long)&m, MSG_DONTWAIT) : -ETIMEDOUT;
    auto *cm = (struct cmsghdr *)ctl;
    check("receiver 1: the datagram, TTL 5, from DEV's address",
          n == 3 && u_memcmp(buf, "one", 3) == 0 && from.sin_addr.s_addr == MC_DEV_ADDR &&
              m.msg_controllen >= CMSG_LEN(4) && cm->cmsg_type == IP_TTL && *(int *)CMSG_DATA(cm) == 5,
          "");
    // Receiver 2 asks where it arrived: DEV, for the group.
    m.msg_controllen = sizeof(ctl);
    // The first receive wrote its results into the shared message; the length is restored and the
    // flags cleared before the second receiver uses it.
    m.msg_flags = 0;
    n = p_readable(b, 5000) ? sc(SYS_RECVMSG, b, (long)&m, MSG_DONTWAIT) : -ETIMEDOUT;
    check("receiver 2: the datagram", n == 3 && u_memcmp(buf, "one", 3) == 0, "");
    // Only the pointer is formed here. The length and type are tested before anything is read
    // through it.
    auto *pi = (struct in_pktinfo *)CMSG_DATA(cm);
    check("  IP_PKTINFO: DEV and the group",
          m.msg_controllen >= CMSG_LEN(sizeof(*pi)) && cm->cmsg_type == IP_PKTINFO &&
              pi->ipi_ifindex == dev && pi->ipi_addr.s_addr == grp,
          "");

    // Loop off: nothing comes back; the datagram sent after with loop on
    // is the next each receiver reads.
    expect("IP_MULTICAST_LOOP off", setint(tx, SOL_IP, IP_MULTICAST_LOOP, 0), 0);
    // Accepted in full all the same: the option affects only the copy for local receivers, not the
    // send.
    expect("send with loop off", send_to(tx, "two", 3, grp, 40555), 3);
    setint(tx, SOL_IP, IP_MULTICAST_LOOP, 1);
    send_to(tx, "three", 5, grp, 40555);
    n = wait_recv(a, buf, sizeof(buf), &from);
    check("receiver 1: loop off sent nothing back", n == 5 && u_memcmp(buf, "three", 5) == 0, "");
    n = wait_recv(b, buf, sizeof(buf), &from);
    check("receiver 2: loop off sent nothing back", n == 5 && u_memcmp(buf, "three", 5) == 0, "");

    // Larger than DEV's MTU: the device's copy leaves as three fragments;
    // the looped copy is taken before fragmenting and arrives whole, to
    // both receivers, with nothing to reassemble.
    static char big[3000], back[3100];
    // The pattern repeats every 256 bytes, and a 1480-byte fragment is not a multiple of that, so
    // a piece put in the wrong place would show.
    for (unsigned i = 0; i < sizeof(big); i++)
        big[i] = (char)(i * 13 + 5);
    long frags = snmp("Ip", "FragCreates"), reqds = snmp("Ip", "ReasmReqds");
    expect("3000 bytes to the group", send_to(tx, big, sizeof(big), grp, 40555), sizeof(big));
    n = wait_recv(a, back, sizeof(back), &from);
    check("receiver 1: reassembled whole", n == sizeof(big) && u_memcmp(back, big, sizeof(big)) == 0, "");
    n = wait_recv(b, back, sizeof(back), &from);
    check("receiver 2: reassembled whole", n == sizeof(big) && u_memcmp(back, big, sizeof(big)) == 0, "");
    // With the UDP header there are 3008 bytes to carry. An MTU of 1500 leaves 1480 for each
    // fragment, so they split into 1480, 1480 and 48.
    expect("  Ip FragCreates", snmp("Ip", "FragCreates") - frags, 3);
    expect("  Ip ReasmReqds", snmp("Ip", "ReasmReqds") - reqds, 0);

    // Receiver 2 leaves: while receiver 1 keeps the group on the device,
    // receiver 2 still gets its datagrams as long as IP_MULTICAST_ALL is on
    // (the default); off, one delivery pass gives receiver 1 its copy and
    // receiver 2 none.
    expect("receiver 2 leaves", setopt(b, SOL_IP, IP_DROP_MEMBERSHIP, &r, sizeof(r)), 0);
    send_to(tx, "four", 4, grp, 40555);
    n = wait_recv(a, buf, sizeof(buf), &from);
    check("receiver 1 still receives", n == 4 && u_memcmp(buf, "four", 4) == 0, "");
    // Read without waiting: receiver 1 already has its copy, and both are served by the same
    // delivery. The later read that must find nothing relies on the same order.
    n = recv_from(b, buf, sizeof(buf), &from);
    check("receiver 2 too, through IP_MULTICAST_ALL", n == 4 && u_memcmp(buf, "four", 4) == 0, "");
    expect("IP_MULTICAST_ALL off", setint(b, SOL_IP, IP_MULTICAST_ALL, 0), 0);
    send_to(tx, "five", 4, grp, 40555);
    n = wait_recv(a, buf, sizeof(buf), &from);
    check("receiver 1 receives", n == 4 && u_memcmp(buf, "five", 4) == 0, "");
    expect("receiver 2 no longer", recv_from(b, buf, sizeof(buf), &from), -EAGAIN);
    const long fds[] = { a, b, tx };
    for (long fd : fds)
        p_close((int)fd);
}

// A datagram over DEV's MTU with fragmentation forbidden: refused, and the
// local error queued with the MTU.
void local_error()
{
    long u = in_socket(SOCK_DGRAM, 0);
    setint(u, SOL_IP, IP_RECVERR, 1);
    // Forbids fragmentation, so 2000 bytes and 28 of headers cannot leave through a 1500-byte MTU.
    // The error arises on this machine, which is why the destination need not exist.
    setint(u, SOL_IP, IP_MTU_DISCOVER, IP_PMTUDISC_DO);
    static char big[2000];
    expect("2000 bytes over a 1500-byte MTU", send_to(u, big, sizeof(big), MC_DEV_PEER, 9), -EMSGSIZE);
    static unsigned char ctl[128];
    char data[8];
    struct iovec iov = { data, sizeof(data) };
    // No name is asked for. The payload buffer may be short as well, since only the control data
    // is examined.
    struct user_msghdr m = msg_of(nullptr, &iov, ctl, sizeof(ctl));
    long n = sc(SYS_RECVMSG, u, (long)&m, MSG_ERRQUEUE);
    auto *cm = (struct cmsghdr *)ctl;
    auto *ee = (struct sock_extended_err *)CMSG_DATA(cm);
    check("  a local error with the MTU",
          n >= 0 && cm->cmsg_type == IP_RECVERR && ee->ee_origin == SO_EE_ORIGIN_LOCAL &&
              ee->ee_errno == EMSGSIZE && ee->ee_info == 1500,
          "");
    p_close((int)u);
}

} // namespace

int main(int argc, char **argv, char **)
{
    // "inet loopback": delivery over 127.0.0.1, for boots that route it.
    if (argc >= 2 && u_memcmp(argv[1], "loopback", 9) == 0) {
        // One CPU: what one send queues is delivered before the next's.
        unsigned long cpu0 = 1;
        // Later tests rely on this: the marker datagrams in the UDP-Lite and multicast cases must
        // arrive in the order they were sent. The forked senders set their own processors.
        u_sched_setaffinity(0, sizeof(cpu0), &cpu0);
        loopback();
        connected_udp();
        error_queue();
        ping_socket();
        raw_hdrincl();
        concurrent_senders();
        udplite_coverage();
        // The multicast cases need a device name as the second argument; without one the run ends
        // after the loopback cases.
        if (argc == 3) {
            int dev = ifindex(argv[2]);
            check("the multicast device", dev > 0, argv[2]);
            multicast_options(dev);
            multicast_loopback(dev);
            local_error();
        }
        // The checks go on after a failure, and the exit status is 0 only if every one of them
        // held.
        return all_ok ? 0 : 1;
    }
    families();
    ip_options();
    udp_options();
    send_control();
    bind_and_names();
    return all_ok ? 0 : 1;
}
