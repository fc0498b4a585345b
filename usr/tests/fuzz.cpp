// A seeded random system-call program: children, unprivileged and in a
// session of their own, make random calls with arguments drawn from values
// that find faults (0, -1, edges of numbers, page edges, kernel addresses,
// open and closed descriptors, pointers into read-only and unmapped
// memory) and datagrams of lying lengths to the netlink families, and are
// killed and reaped in turn. TCP gets sockets in every child (a listener
// on the loopback, a client connected to it and the accepted side) and
// options of level 6 with lying lengths and keys; IPv6 datagram sockets get
// level-41 options, IPv6 and IPv4-mapped addresses and level-41 control
// messages with lying header lengths. One child in eight gets packet
// sockets and a quarter of its calls on them: options in sequences that
// set rings up, map, resize, remove and close them (V3 rings with short
// block time-outs among them), memberships, fanout groups and socket
// filters (only some children: every packet socket's close waits for a
// grace period). The kernel must survive all
// of it without an oops, a warning or a hang; the machine's runner judges
// that, this program only checks that every child could be killed.
//
//   fuzz [SEED [CHILDREN [CALLS [FIRST [v]]]]]
//
// Child K's calls depend only on SEED and K: a run that failed in child K
// (the last "fuzz: child" line before the fault) is repeated with FIRST=K,
// and "v" lists each call before the child makes it.
#include <tovra_user.h>
#include <tovra_user_tty.h>
#include <tovra_user_pipes.h>
#include <uapi/tovra/fcntl.h>
#include <uapi/tovra/mount.h>
#include <uapi/tovra/prctl.h>
#include <uapi/tovra/resource.h>
#include <uapi/tovra/signal.h>
#include <uapi/tovra/time.h>
#include <uapi/tovra/capability.h>
#include <uapi/tovra/socket.h>
#include <uapi/tovra/netlink.h>
#include <uapi/tovra/genetlink.h>
#include <uapi/tovra/audit.h>
#include <uapi/tovra/in.h>
#include <uapi/tovra/in6.h>
#include <uapi/tovra/ipv6.h>
#include <uapi/tovra/udp.h>
#include <uapi/tovra/tcp.h>
#include <uapi/tovra/if.h>
#include <uapi/tovra/sockios.h>
#include <uapi/tovra/if_packet.h>
#include <uapi/tovra/if_ether.h>
#include <uapi/tovra/filter.h>
#include <uapi/tovra/mman.h>

namespace {

constexpr unsigned long PAGE = 4096;
constexpr long FUZZ_UID = 60000, FUZZ_GID = 60000;
constexpr const char *WORK = "/tmp/fuzz";
constexpr int MAX_CALLS = 256;
// How long a child may make its calls before it is killed, in 10 ms steps;
// its setup before them has only a guard against hangs.
constexpr int CHILD_TICKS = 40;
constexpr int SETUP_GUARD_TICKS = 6000;

// splitmix64: every child's sequence follows from (seed, child) alone.
struct rng {
    uint64_t s;
    uint32_t next()
    {
        uint64_t z = (s += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return (uint32_t)(z ^ (z >> 31));
    }
    uint32_t below(uint32_t n) { return n ? next() % n : 0; }
};

struct call {
    long nr;
    long arg[6];
    bool sysenter;
};

// Descriptors every child opens before its calls, always the same numbers.
enum : long { FD_PIPE_R = 3, FD_PIPE_W, FD_NULL, FD_FILE, FD_DIR, FD_PROC, FD_PTMX, FD_PTS, FD_COUNT };
constexpr long FD_CLOSED = 40;

// Memory every child inherits: a writable area whose next page is unmapped,
// a read-only page, and a hole where nothing is mapped.
unsigned char *rw_area;     // RW_PAGES pages, then a guard page
constexpr unsigned long RW_PAGES = 2;
unsigned char *ro_page;
unsigned char *hole;
// How far a child got, in memory it shares with this program: the calls
// made, and how far its set-up went (its exit status proves nothing: a
// vfork child of the child runs on its stack).
volatile long *progress;
enum : long { SETUP_NO_DROP = 1, SETUP_CAPS_KEPT, SETUP_DONE };

const char *const paths[] = {
    "/dev/null", "/dev/ptmx", "/dev/zero", "/dev/full", "/dev/urandom", "/proc/self/stat",
    "/proc/self/fd", "/proc/self/maps", "/proc/sys/kernel/pty/nr", "/proc/tty/drivers",
    "/sys/class/tty", "/tmp/fuzz/f", "/tmp/fuzz/d", "/tmp/fuzz", ".", "..", "/", "",
    "/dev/pts/0", "/dev/pts/ptmx", "f", "d/x", "/tmp/fuzz/f/",
};

const char *const argv_like[] = { "/tmp/fuzz/f", "-x", nullptr };

long interesting_number(rng &r)
{
    static const long fixed[] = {
        0, 1, 2, 3, 4, 7, 8, 16, 17, 31, 32, 63, 64, 65, 127, 128, 255, 256, 511, 512, 1023, 1024,
        4095, 4096, 4097, 8192, 65535, 65536, 0x7fff, 0x8000, 0x7fffffff, (long)0x80000000u,
        (long)0xffffffffu, (long)0xfffffffeu, (long)0xfffff000u, (long)0xffff0000u, -4095, -4096,
        0x10000000, 0x40000000, 1000000000, 1000000001,
    };
    switch (r.below(4)) {
    case 0: return fixed[r.below(sizeof(fixed) / sizeof(fixed[0]))];
    case 1: return (long)(1u << r.below(32)) + (long)r.below(3) - 1;
    case 2: return (long)r.below(64);
    default: return (long)r.next();
    }
}

long interesting_pointer(rng &r)
{
    unsigned long rw = (unsigned long)rw_area, end = rw + RW_PAGES * PAGE;
    switch (r.below(14)) {
    case 0: return 0;
    case 1: return (long)rw;
    case 2: return (long)(rw + r.below(RW_PAGES * PAGE));
    case 3: return (long)(end - 1 - r.below(16));                  // runs into the guard page
    case 4: return (long)end;                                      // the guard page
    case 5: return (long)ro_page;
    case 6: return (long)(unsigned long)&interesting_number;       // program text
    case 7: return (long)hole;
    case 8: return (long)(0xc0000000u + r.below(4) * 0x100000u);    // the kernel's
    case 9: return (long)(0xfffff000u + r.below(0x1000));
    case 10: return (long)0xbffffffcu;
    case 11: return (long)paths[r.below(sizeof(paths) / sizeof(paths[0]))];
    case 12: return (long)argv_like;
    default: return (long)(rw + PAGE * r.below(RW_PAGES) + PAGE - 8 * r.below(4));
    }
}

long interesting_fd(rng &r)
{
    switch (r.below(6)) {
    case 0: return (long)r.below(3);                   // /dev/null in the child
    case 1: return -1;
    case 2: return FD_CLOSED + (long)r.below(3);
    case 3: return (long)(r.below(2) ? 1024 : 0x7fffffff);
    default: return FD_PIPE_R + (long)r.below(FD_COUNT - FD_PIPE_R);
    }
}

// Ioctl-like requests: the terminal group with and without size and
// direction bits, and random ones.
long interesting_request(rng &r)
{
    unsigned nr = r.below(0x60);
    switch (r.below(4)) {
    case 0: return (long)(0x5400 + nr);
    case 1: return (long)((r.below(4) << 30) | (4u << 16) | ('T' << 8) | nr);
    case 2: return (long)((r.below(4) << 30) | (r.below(0x3fff) << 16) | (r.below(256) << 8) | nr);
    default: return interesting_number(r);
    }
}

long interesting_arg(rng &r)
{
    switch (r.below(10)) {
    case 0: case 1: case 2: return interesting_number(r);
    case 3: case 4: case 5: return interesting_pointer(r);
    case 6: case 7: return interesting_fd(r);
    case 8: return interesting_request(r);
    default: return (long)(1u << r.below(32)) | (long)(1u << r.below(32));   // flag words
    }
}

long random_nr(rng &r)
{
    for (;;) {
        uint32_t k = r.below(100);
        long nr;
        if (k < 94)
            nr = (long)r.below(NR_syscalls);
        else if (k < 97)
            nr = NR_syscalls + (long)r.below(64);
        else
            nr = interesting_number(r);
        // Calls that only end or park the child explore nothing.
        if (nr == __NR_exit || nr == __NR_exit_group || nr == __NR_pause ||
            nr == __NR_rt_sigsuspend || nr == __NR_sigsuspend)
            continue;
        return nr;
    }
}

// A quarter of the calls work on the pseudo-terminal pair: control calls
// with the terminal group's numbers, reads, writes, polls, closes and
// duplicates, so that the terminal layer sees more than chance brings.
void plan_terminal_call(rng &r, call &c)
{
    static const long nrs[] = { __NR_ioctl, __NR_ioctl, __NR_ioctl, __NR_ioctl, __NR_read,
                                __NR_write, __NR_write, __NR_poll, __NR_fcntl64, __NR_close,
                                __NR_dup2, __NR_setsid, __NR_open, __NR_readv, __NR_writev };
    c.nr = nrs[r.below(sizeof(nrs) / sizeof(nrs[0]))];
    long fd = r.below(4) ? (r.below(2) ? FD_PTMX : FD_PTS) : interesting_fd(r);
    c.arg[0] = fd;
    switch (c.nr) {
    case __NR_ioctl:
        c.arg[1] = r.below(4) ? (long)(0x5400 + r.below(0x60)) : interesting_request(r);
        c.arg[2] = r.below(3) ? interesting_pointer(r) : interesting_number(r);
        break;
    case __NR_read:
    case __NR_write:
        c.arg[1] = interesting_pointer(r);
        c.arg[2] = r.below(3) ? (long)r.below(4200) : interesting_number(r);
        break;
    case __NR_poll:
        c.arg[0] = interesting_pointer(r);
        c.arg[1] = (long)r.below(4);
        c.arg[2] = (long)r.below(3) * 10;
        break;
    case __NR_dup2:
        c.arg[1] = r.below(2) ? FD_PTMX + (long)r.below(2) : interesting_fd(r);
        break;
    case __NR_open:
        c.arg[0] = (long)(r.below(2) ? "/dev/ptmx" : "/dev/tty");
        c.arg[1] = O_RDWR | (r.below(2) ? O_NOCTTY : 0) | (r.below(2) ? O_NONBLOCK : 0);
        break;
    default:
        break;
    }
}

// Netlink sockets every child opens after its terminals: generic netlink
// (bound), socket diagnostics, uevents and user-to-user; at numbers of their
// own, above those the child's socket calls get.
enum : long { FD_NL_GENERIC = 50, FD_NL_DIAG, FD_NL_UEVENT, FD_NL_USER };
// TCP sockets every child opens after them: a listener on 127.0.0.1 at
// TCP_PORT, a non-blocking client connected to it and the accepted side.
enum : long { FD_TCP_LISTEN = 54, FD_TCP_CLIENT, FD_TCP_SERVER };
constexpr uint16_t TCP_PORT = 12345;
// The audit control socket: to the unprivileged children every request is
// refused, after the walk over the datagram (the parent fuzzes the rules).
enum : long { FD_NL_AUDIT = 57 };
// IPv6 datagram sockets every child opens last: UDP bound to [::1] and a
// dual UDP-Lite socket, for the level-41 options and IPv4-mapped sends.
enum : long { FD_UDP6 = 58, FD_UDPLITE6 };
// Packet sockets of the children that get them, opened while the child
// still has the privilege: a raw one bound to the loopback for every
// protocol and a datagram one left unbound.
enum : long { FD_PKT_RAW = 60, FD_PKT_DGRAM };
constexpr long LOOPBACK_INDEX = 1;

// One netlink call: socketcall's argument block and the datagram it sends,
// built before the fork.
struct nl_call {
    long args[6];
    struct sockaddr_nl addr;
    alignas(4) unsigned char msg[256];
};
nl_call nl_calls[MAX_CALLS];

// Message lengths that are right, or lie in the ways the walker and the
// attribute parser must survive.
uint32_t nl_claimed_len(rng &r, uint32_t real)
{
    switch (r.below(8)) {
    case 0: return r.below(16);
    case 1: return real + 1 + r.below(64);
    case 2: return 0xffffffffu - r.below(4);
    default: return real;
    }
}

// A datagram of one to three messages: a header, for generic netlink a
// family header, then attributes (nested ones among them) whose lengths
// may run past their parent or the message.
int nl_build(rng &r, unsigned char *buf, int size, long fd)
{
    int off = 0;
    int nmsgs = 1 + (int)r.below(3);
    for (int m = 0; m < nmsgs && off + 16 <= size; m++) {
        unsigned char *h = buf + off;
        struct nlmsghdr *nlh = (struct nlmsghdr *)h;
        static const uint16_t types[] = { 16, 16, 16, 17, 18, 19, 20, 1, 2, 3, 4, 15, 1000 };
        nlh->nlmsg_type = r.below(4) ? types[r.below(sizeof(types) / sizeof(types[0]))]
                                     : (uint16_t)r.below(0x10000);
        if (fd == FD_NL_DIAG && r.below(2))
            nlh->nlmsg_type = (uint16_t)(18 + r.below(3));
        if (fd == FD_NL_AUDIT && r.below(4))
            nlh->nlmsg_type = (uint16_t)(r.below(2) ? 1000 + r.below(20) : 1100 + r.below(1000));
        static const uint16_t flags[] = { NLM_F_REQUEST, NLM_F_REQUEST | NLM_F_ACK,
                                          NLM_F_REQUEST | NLM_F_DUMP,
                                          NLM_F_REQUEST | NLM_F_DUMP | NLM_F_ACK,
                                          NLM_F_REQUEST | NLM_F_ECHO, NLM_F_ACK };
        nlh->nlmsg_flags = r.below(8) ? flags[r.below(sizeof(flags) / sizeof(flags[0]))]
                                      : (uint16_t)r.next();
        nlh->nlmsg_seq = r.next();
        nlh->nlmsg_pid = r.below(4) ? 0 : r.next();
        int len = 16;
        // The generic header: a command of the controller or the test
        // family, a version; for diagnostics the family and protocol.
        h[len] = (unsigned char)(r.below(4) ? 1 + r.below(4) : r.below(256));
        h[len + 1] = (unsigned char)r.below(3);
        h[len + 2] = h[len + 3] = 0;
        if (fd == FD_NL_DIAG)
            h[len] = (unsigned char)(r.below(3) ? r.below(45) : r.below(256));
        len += 4;
        int nattrs = (int)r.below(5);
        for (int a = 0; a < nattrs && off + len + 12 <= size; a++) {
            unsigned char *at = h + len;
            int room = size - off - len;
            int payload = (int)r.below(12);
            if (payload + 4 > room)
                payload = room - 4;
            uint16_t type = (uint16_t)(r.below(4) ? 1 + r.below(8) : r.below(0x10000));
            uint16_t alen = (uint16_t)(4 + payload);
            switch (r.below(6)) {
            case 0: alen = (uint16_t)r.below(4); break;         // shorter than a header
            case 1: alen = (uint16_t)(alen + 4 + r.below(32)); break;    // past the message
            default: break;
            }
            at[0] = (unsigned char)alen;
            at[1] = (unsigned char)(alen >> 8);
            at[2] = (unsigned char)type;
            at[3] = (unsigned char)((type >> 8) | (r.below(3) == 0 ? 0x80 : 0));
            for (int i = 0; i < payload; i++)
                at[4 + i] = (unsigned char)(r.below(2) ? r.below(4) : r.next());
            // A nest: an inner attribute at the start of the payload whose
            // length may exceed the parent's.
            if (payload >= 4 && r.below(2)) {
                uint16_t inner = (uint16_t)(4 + r.below((unsigned)payload + 8));
                at[4] = (unsigned char)inner;
                at[5] = (unsigned char)(inner >> 8);
                at[6] = (unsigned char)(1 + r.below(3));
                at[7] = 0;
            }
            // A name: sometimes without its terminating zero.
            if (type == CTRL_ATTR_FAMILY_NAME && payload >= 2 && r.below(2)) {
                static const char *names[] = { "nlctrl", "tovra_test", "0123456789abcdef" };
                const char *nm = names[r.below(3)];
                for (int i = 0; i < payload && nm[i]; i++)
                    at[4 + i] = (unsigned char)nm[i];
            }
            len += (4 + payload + 3) & ~3;
        }
        nlh->nlmsg_len = nl_claimed_len(r, (uint32_t)len);
        off += (len + 3) & ~3;
    }
    // A ragged tail now and then.
    if (r.below(4) == 0 && off < size)
        off += (int)r.below((unsigned)(size - off < 12 ? size - off : 12));
    return off;
}

// A send of a built datagram, a receive that drains answers, or an option.
void plan_netlink_call(rng &r, call &c, nl_call &n)
{
    static const long fds[] = { FD_NL_GENERIC, FD_NL_GENERIC, FD_NL_GENERIC, FD_NL_DIAG,
                                FD_NL_UEVENT, FD_NL_USER, FD_NL_AUDIT };
    long fd = fds[r.below(sizeof(fds) / sizeof(fds[0]))];
    c.nr = __NR_socketcall;
    c.arg[1] = (long)n.args;
    n.args[0] = fd;
    switch (r.below(8)) {
    case 0: case 1: case 2: case 3: {
        int len = nl_build(r, n.msg, (int)sizeof(n.msg), fd);
        n.addr = { AF_NETLINK, 0, r.below(4) ? 0 : r.next(), r.below(4) ? 0 : r.next() };
        c.arg[0] = SYS_SENDTO;
        n.args[1] = (long)n.msg;
        n.args[2] = r.below(8) ? len : interesting_number(r);
        n.args[3] = r.below(2) ? MSG_DONTWAIT : (long)r.below(0x100);
        n.args[4] = r.below(3) ? (long)&n.addr : 0;
        n.args[5] = r.below(4) ? (long)sizeof(n.addr) : interesting_number(r);
        break;
    }
    case 4: case 5:
        c.arg[0] = SYS_RECV;
        n.args[1] = r.below(4) ? (long)rw_area : interesting_pointer(r);
        n.args[2] = r.below(3) ? (long)r.below(8192) : interesting_number(r);
        n.args[3] = MSG_DONTWAIT | (r.below(3) ? 0 : MSG_PEEK | MSG_TRUNC);
        break;
    case 6: {
        c.arg[0] = SYS_SETSOCKOPT;
        n.args[1] = r.below(4) ? SOL_NETLINK : interesting_number(r);
        n.args[2] = 1 + (long)r.below(8);
        uint32_t *v = (uint32_t *)n.msg;
        for (int i = 0; i < 4; i++)
            v[i] = r.below(2) ? r.below(64) : r.next();
        n.args[3] = r.below(4) ? (long)n.msg : interesting_pointer(r);
        n.args[4] = r.below(4) ? (long)(4 * (1 + r.below(4))) : interesting_number(r);
        break;
    }
    default:
        c.arg[0] = r.below(2) ? SYS_BIND : SYS_CONNECT;
        n.addr = { (uint16_t)(r.below(4) ? AF_NETLINK : r.below(20)), 0,
                   r.below(2) ? 0 : r.next(), r.below(2) ? 0 : r.next() };
        n.args[1] = (long)&n.addr;
        n.args[2] = r.below(4) ? (long)sizeof(n.addr) : (long)r.below(16);
        break;
    }
}

// What a socket call reads: the multiplexer's argument words, a message
// header with its vectors, control messages and a batch of two entries.
struct socket_block {
    long args[6];
    struct user_msghdr msg;
    struct iovec iov[2];
    alignas(4) unsigned char ctl[80];
    struct mmsghdr mm[2];
    struct timespec ts;
    struct sockaddr_in sin;
    struct sockaddr_in6 sin6;
    // IP-level option values: membership and filter requests whose counts
    // and families lie.
    alignas(4) unsigned char opt[280];
};
socket_block socket_blocks[MAX_CALLS];

// Control messages near the edges: lengths below, at and past the header
// and the buffer, socket-level types with descriptors and credentials.
void plan_control(rng &r, socket_block &b, bool v6)
{
    static const unsigned lens[] = { 0, 8, 11, 12, 16, 20, 24, 28, 40, 79, 80, 81, 0x7fffffff };
    size_t at = 0;
    for (int m = 0, n = 1 + (int)r.below(2); m < n && at + 12 <= sizeof(b.ctl); m++) {
        auto *c = (struct cmsghdr *)(b.ctl + at);
        c->cmsg_len = lens[r.below(sizeof(lens) / sizeof(lens[0]))];
        static const int ip_types[] = { IP_TOS, IP_TTL, IP_RETOPTS, IP_PKTINFO, IP_ORIGDSTADDR };
        uint32_t pick = r.below(8);
        c->cmsg_level = pick < 5 ? SOL_SOCKET : pick < 7 ? SOL_IP : (int)interesting_number(r);
        c->cmsg_type = c->cmsg_level == SOL_IP && r.below(4)
                           ? ip_types[r.below(sizeof(ip_types) / sizeof(ip_types[0]))]
                       : r.below(4) ? 1 + (int)r.below(3)
                                    : (int)interesting_number(r);
        // Level 41 (mostly for the IPv6 sockets): every type a send parses,
        // with headers whose own lengths lie.
        static const int ip6_types[] = { IPV6_PKTINFO, IPV6_2292PKTINFO, IPV6_FLOWINFO,
                                         IPV6_HOPOPTS, IPV6_2292HOPOPTS, IPV6_DSTOPTS,
                                         IPV6_2292DSTOPTS, IPV6_RTHDRDSTOPTS, IPV6_RTHDR,
                                         IPV6_2292RTHDR, IPV6_HOPLIMIT, IPV6_TCLASS,
                                         IPV6_DONTFRAG, 99 };
        if (r.below(v6 ? 4 : 16) < 3) {
            c->cmsg_level = SOL_IPV6;
            c->cmsg_type = ip6_types[r.below(sizeof(ip6_types) / sizeof(ip6_types[0]))];
        }
        for (size_t i = at + 12; i + 4 <= sizeof(b.ctl) && i < at + 12 + 16; i += 4)
            *(long *)(b.ctl + i) = r.below(2) ? interesting_fd(r) : interesting_number(r);
        if (c->cmsg_level == SOL_IPV6 && at + 16 <= sizeof(b.ctl)) {
            b.ctl[at + 13] = (unsigned char)(r.below(2) ? r.below(4) : r.next());  // hdrlen
            b.ctl[at + 14] = (unsigned char)r.below(3);                             // type
            b.ctl[at + 15] = (unsigned char)r.below(3);                             // segments
        }
        at += CMSG_ALIGN(r.below(2) ? c->cmsg_len & 0xff : 16);
    }
    b.msg.msg_control = r.below(5) ? (void *)b.ctl : (void *)interesting_pointer(r);
    b.msg.msg_controllen = r.below(4) ? r.below(sizeof(b.ctl) + 2) : (size_t)interesting_number(r);
}

// IPv4 addresses near the classes that change what a call does (wildcard,
// loopback, broadcast, multicast, a foreign host) with edge ports, and
// option values whose counts and families lie.
void plan_inet(rng &r, socket_block &b)
{
    static const uint32_t addrs[] = { 0, 0x0100007f, 0xffffffff, 0x010000e0, 0x0102a8c0,
                                      0x010200c0 };
    static const uint16_t ports[] = { 0, 0x0100, 0x5000, 0xffff, 0x0700,
                                      (uint16_t)(TCP_PORT >> 8 | (TCP_PORT & 0xff) << 8) };
    b.sin.sin_family = r.below(6) ? AF_INET : (sa_family_t)r.below(12);
    b.sin.sin_port = r.below(4) ? ports[r.below(sizeof(ports) / sizeof(ports[0]))]
                                : (uint16_t)r.next();
    b.sin.sin_addr.s_addr = r.below(5) ? addrs[r.below(sizeof(addrs) / sizeof(addrs[0]))]
                                       : r.next();
    uint32_t *w = (uint32_t *)b.opt;
    for (size_t i = 0; i < sizeof(b.opt) / 4; i++)
        w[i] = r.below(3) ? r.below(4) : r.below(2) ? addrs[r.below(6)] : r.next();
    // A source count of a filter request (ip_msfilter at 12, group_filter
    // at 136), and the families of group requests (at 4 and 132).
    static const uint32_t counts[] = { 0, 1, 9, 10, 11, 0x1ffffff, 0x3ffffffc, 0x40000000,
                                       0xffffffff };
    if (r.below(2))
        w[3] = counts[r.below(sizeof(counts) / sizeof(counts[0]))];
    if (r.below(2))
        w[136 / 4] = counts[r.below(sizeof(counts) / sizeof(counts[0]))];
    if (r.below(2))
        *(uint16_t *)(b.opt + 4) = r.below(3) ? AF_INET : (uint16_t)r.below(12);
    if (r.below(2))
        *(uint16_t *)(b.opt + 132) = r.below(3) ? AF_INET : (uint16_t)r.below(12);
}

// IPv6 addresses of the classes that change what a call does (::, ::1,
// IPv4-mapped, link-local with and without a scope, multicast, a foreign
// host), and level-41 option values: membership and filter requests with
// lying families and counts, sticky headers whose lengths lie.
void plan_inet6(rng &r, socket_block &b)
{
    static const uint8_t firsts[] = { 0, 0, 0xfe, 0xff, 0x20 };
    struct sockaddr_in6 &a = b.sin6;
    a = {};
    a.sin6_family = r.below(6) ? AF_INET6 : (sa_family_t)r.below(12);
    a.sin6_port = r.below(4) ? b.sin.sin_port : (uint16_t)r.next();
    a.sin6_flowinfo = r.below(4) ? 0 : r.next();
    switch (r.below(6)) {
    case 0: break;                                            // ::
    case 1: a.sin6_addr.s6_addr[15] = 1; break;               // ::1
    case 2:                                                   // ::ffff:a.b.c.d
        a.sin6_addr.s6_addr[10] = a.sin6_addr.s6_addr[11] = 0xff;
        a.sin6_addr.s6_addr32[3] = b.sin.sin_addr.s_addr;
        break;
    default:
        a.sin6_addr.s6_addr[0] = firsts[r.below(5)];
        a.sin6_addr.s6_addr[1] = (uint8_t)(r.below(2) ? 0x80 : r.next());
        a.sin6_addr.s6_addr[15] = (uint8_t)r.next();
        break;
    }
    a.sin6_scope_id = r.below(3) ? r.below(3) : r.next();
    if (r.below(4) == 0) {
        // A group_req, group_source_req or group_filter of level 41 at opt.
        *(uint16_t *)(b.opt + 4) = r.below(3) ? AF_INET6 : (uint16_t)r.below(12);
        *(uint16_t *)(b.opt + 132) = r.below(3) ? AF_INET6 : (uint16_t)r.below(12);
        b.opt[12] = 0xff;
        b.opt[13] = (uint8_t)r.below(16);
    }
    if (r.below(4) == 0) {
        // An extension header: its length byte against the option's length.
        b.opt[1] = (uint8_t)(r.below(2) ? r.below(4) : r.next());
        b.opt[2] = (uint8_t)r.below(3);
        b.opt[3] = (uint8_t)r.below(3);
    }
}

// Level-6 option values: an MD5 key record whose family and key length
// lie, congestion names known, unknown and unterminated, repair options with
// wild kinds and scales, and small ints at the edges of the bounds.
void plan_tcp_option(rng &r, socket_block &b, long name)
{
    switch (name) {
    case TCP_MD5SIG: {
        auto *m = (struct tcp_md5sig *)b.opt;
        static_assert(sizeof(struct tcp_md5sig) <= sizeof(socket_block::opt));
        auto *a = (struct sockaddr_in *)&m->tcpm_addr;
        a->sin_family = r.below(4) ? AF_INET : (sa_family_t)r.below(12);
        a->sin_addr.s_addr = r.below(2) ? 0x0100007f : r.next();
        static const uint16_t lens[] = { 0, 1, 16, 79, 80, 81, 0xffff };
        m->tcpm_keylen = lens[r.below(7)];
        break;
    }
    case TCP_CONGESTION: {
        static const char *const names[] = { "reno", "cubic", "", "no-such-cc", "renoreno..renoreno" };
        const char *n = names[r.below(5)];
        size_t i = 0;
        for (; n[i] && i < sizeof(b.opt); i++)
            b.opt[i] = (unsigned char)n[i];
        if (r.below(3))
            b.opt[i] = 0;
        break;
    }
    case TCP_REPAIR_OPTIONS: {
        auto *o = (struct tcp_repair_opt *)b.opt;
        for (int i = 0; i < 8; i++) {
            o[i].opt_code = r.below(10);
            o[i].opt_val = r.below(2) ? (r.below(20) | r.below(20) << 16) : r.next();
        }
        break;
    }
    default: {
        static const int edges[] = { 0, 1, 2, 87, 88, 127, 128, 1120, 32767, 32768, -1, 0x7fffffff };
        *(int *)b.opt = r.below(3) ? edges[r.below(12)] : (int)r.next();
        break;
    }
    }
}

// An eighth of the calls are socket calls: through socketcall (call numbers
// 0 to 21, so the bounds are crossed too) or the direct batch calls, on
// families that exist and that do not, with the descriptors a socket call of
// this child would have got.
void plan_socket_call(rng &r, call &c, socket_block &b)
{
    static const long families[] = { AF_UNSPEC, AF_UNIX, AF_INET, AF_INET6, AF_NETLINK,
                                     AF_PACKET, AF_MAX - 1, AF_MAX };
    // A quarter of the calls go to the IPv6 datagram sockets, with IPv6
    // addresses and level-41 options and control messages.
    const bool v6 = r.below(4) == 0;
    auto fd = [&r, v6]() {
        if (v6 && r.below(4))
            return FD_UDP6 + (long)r.below(2);
        return r.below(2)   ? FD_COUNT + (long)r.below(4)
               : r.below(3) ? FD_TCP_LISTEN + (long)r.below(3)
               : r.below(2) ? FD_UDP6 + (long)r.below(2)
                            : interesting_fd(r);
    };
    auto ptr = [&r, &b]() { return r.below(3) ? (long)b.ctl : interesting_pointer(r); };
    // Addresses are IPv4 ones half of the time, IPv6 ones a quarter.
    auto name = [&r, &b, &ptr, v6]() {
        if (v6 && r.below(4))
            return r.below(4) ? (long)&b.sin6 : (long)&b.sin;
        return r.below(2) ? (long)&b.sin : r.below(2) ? (long)&b.sin6 : ptr();
    };
    b.iov[0].iov_base = (void *)interesting_pointer(r);
    b.iov[0].iov_len = r.below(2) ? r.below(4200) : (size_t)interesting_number(r);
    b.iov[1].iov_base = (void *)(r.below(2) ? (long)b.ctl : interesting_pointer(r));
    b.iov[1].iov_len = r.below(64);
    b.msg.msg_name = (void *)(r.below(2) ? 0 : ptr());
    b.msg.msg_namelen = r.below(3) ? (int)r.below(140) : (int)interesting_number(r);
    if (v6 && r.below(2)) {
        b.msg.msg_name = &b.sin6;
        b.msg.msg_namelen = r.below(2) ? (int)sizeof(b.sin6) : 24 - (int)r.below(2);
    }
    b.msg.msg_iov = r.below(5) ? b.iov : (struct iovec *)interesting_pointer(r);
    b.msg.msg_iovlen = r.below(4) ? r.below(3) : (size_t)interesting_number(r);
    b.msg.msg_flags = 0;
    plan_control(r, b, v6);
    b.mm[0].msg_hdr = b.msg;
    b.mm[1].msg_hdr = b.msg;
    b.ts.tv_sec = r.below(2) ? 0 : (long)interesting_number(r);
    b.ts.tv_nsec = r.below(3) ? (long)r.below(1000) : interesting_number(r);
    plan_inet(r, b);
    plan_inet6(r, b);

    long call = (long)r.below(22);
    long family = r.below(6) ? families[r.below(sizeof(families) / sizeof(families[0]))]
                             : interesting_number(r);
    long type = r.below(4) ? (long)r.below(11) | (r.below(2) ? SOCK_NONBLOCK : 0)
                           : interesting_number(r);
    static const long tcp_flags[] = { MSG_OOB, MSG_MORE, MSG_FASTOPEN, MSG_WAITALL, MSG_TRUNC };
    long flags = r.below(2) ? (long)(MSG_DONTWAIT | (r.below(2) ? MSG_PEEK : 0) |
                                     (r.below(2) ? tcp_flags[r.below(5)] : 0))
                            : interesting_number(r);
    long msg = r.below(4) ? (long)&b.msg : interesting_pointer(r);
    long len = r.below(3) ? (long)r.below(200) : interesting_number(r);
    long *a = b.args;
    for (int i = 0; i < 6; i++)
        a[i] = interesting_arg(r);
    switch (call) {
    case SYS_SOCKET:
    case SYS_SOCKETPAIR: {
        static const long inet_protos[] = { IPPROTO_UDP, IPPROTO_UDPLITE, IPPROTO_ICMP,
                                            IPPROTO_TCP, IPPROTO_RAW, 99, IPPROTO_MAX };
        a[0] = family;
        a[1] = type;
        a[2] = r.below(4) ? 0 : interesting_number(r);
        if ((family == AF_INET || family == AF_INET6) && r.below(2))
            a[2] = inet_protos[r.below(sizeof(inet_protos) / sizeof(inet_protos[0]))];
        a[3] = ptr();
        break;
    }
    case SYS_BIND:
    case SYS_CONNECT:
    case SYS_ACCEPT:
    case SYS_ACCEPT4:
    case SYS_GETSOCKNAME:
    case SYS_GETPEERNAME:
        a[0] = fd();
        a[1] = call == SYS_BIND || call == SYS_CONNECT ? name() : ptr();
        a[2] = call == SYS_BIND || call == SYS_CONNECT
                   ? (r.below(2)   ? (long)sizeof(struct sockaddr_in) - (long)r.below(2) * 15
                      : r.below(2) ? (long)sizeof(struct sockaddr_in6) - (long)r.below(2) * 4
                                   : len)
                   : ptr();
        a[3] = r.below(2) ? SOCK_NONBLOCK : interesting_number(r);
        break;
    case SYS_SEND:
    case SYS_RECV:
    case SYS_SENDTO:
    case SYS_RECVFROM:
        a[0] = fd();
        a[1] = ptr();
        a[2] = len;
        a[3] = flags;
        a[4] = r.below(2) ? 0 : name();
        a[5] = call == SYS_SENDTO ? (r.below(2) ? (long)(v6 ? sizeof(struct sockaddr_in6)
                                                            : sizeof(struct sockaddr_in))
                                                : len)
                                  : ptr();
        break;
    case SYS_SETSOCKOPT:
    case SYS_GETSOCKOPT: {
        // The socket level, and the IP, UDP and UDP-Lite levels with their
        // option numbers (multicast routing's 200-211 too) and the sizes of
        // their request structures.
        static const long levels[] = { SOL_SOCKET, SOL_SOCKET, SOL_IP, SOL_IP, SOL_UDP,
                                       SOL_UDPLITE, SOL_TCP, SOL_TCP, SOL_IPV6, SOL_IPV6 };
        static const long sizes[] = { 0, 1, 3, 4, 7, 8, 12, 15, 16, 20, 40, 41, 132, 139,
                                      140, 260, 268, 4096, 0x7fffffff };
        a[0] = fd();
        a[1] = v6 && r.below(4) ? SOL_IPV6
               : r.below(8)     ? levels[r.below(sizeof(levels) / sizeof(levels[0]))]
                                : interesting_number(r);
        a[2] = r.below(3) ? (long)r.below(50) : interesting_number(r);
        if (a[1] == SOL_IP && r.below(8) == 0)
            a[2] = MRT_BASE + (long)r.below(12);
        else if (a[1] == SOL_UDP || a[1] == SOL_UDPLITE)
            a[2] = r.below(2) ? (long)r.below(12) : UDP_ENCAP;
        else if (a[1] == SOL_TCP)
            a[2] = r.below(8) ? (long)r.below(27) : interesting_number(r);
        else if (a[1] == SOL_IPV6)
            a[2] = r.below(8) ? (long)r.below(80) : MRT_BASE + (long)r.below(12);
        a[3] = (a[1] == SOL_IP || a[1] == SOL_TCP || a[1] == SOL_IPV6) && r.below(2) ? (long)b.opt
                                                                                   : ptr();
        if (a[1] == SOL_TCP)
            plan_tcp_option(r, b, a[2]);
        long optlen = r.below(2) ? (long)r.below(20) : r.below(2) ? sizes[r.below(19)]
                                                                  : interesting_number(r);
        if (call == SYS_SETSOCKOPT) {
            a[4] = optlen;
        } else {
            *(int *)(b.opt + sizeof(b.opt) - 4) = (int)optlen;
            a[4] = r.below(2) ? (long)(b.opt + sizeof(b.opt) - 4) : ptr();
        }
        break;
    }
    case SYS_SENDMSG:
    case SYS_RECVMSG:
        a[0] = fd();
        a[1] = msg;
        a[2] = flags;
        break;
    case SYS_SENDMMSG:
    case SYS_RECVMMSG:
        a[0] = fd();
        a[1] = r.below(4) ? (long)b.mm : interesting_pointer(r);
        a[2] = r.below(3) ? 1 + (long)r.below(2) : interesting_number(r);
        a[3] = flags;
        a[4] = r.below(2) ? 0 : (r.below(2) ? (long)&b.ts : interesting_pointer(r));
        break;
    default:
        a[0] = fd();
        break;
    }
    if ((call == SYS_SENDMMSG || call == SYS_RECVMMSG) && r.below(2)) {
        c.nr = call == SYS_SENDMMSG ? __NR_sendmmsg : __NR_recvmmsg;
        for (int i = 0; i < 6; i++)
            c.arg[i] = a[i];
        return;
    }
    c.nr = __NR_socketcall;
    c.arg[0] = call;
    c.arg[1] = r.below(8) ? (long)a : interesting_pointer(r);
}

// Packet socket calls on the child's two packet sockets: versions, ring
// requests (geometries that hold, that do not, and none: the removal) for
// both rings, mappings of the ring, sends to the loopback that fill it,
// memberships of every type, fanout groups, socket filters attached,
// locked and detached, the remaining options, and closes. The plan draws
// the ring steps more often, so that a child's calls make sequences: a
// version, a ring, frames, a removal, a ring again, the socket's close.
void plan_packet_call(rng &r, call &c, socket_block &b)
{
    long fd = FD_PKT_RAW + (long)r.below(2);
    long *a = b.args;
    a[0] = fd;
    c.nr = __NR_socketcall;
    c.arg[0] = SYS_SETSOCKOPT;
    c.arg[1] = (long)a;
    a[1] = SOL_PACKET;
    a[3] = (long)b.opt;
    switch (r.below(12)) {
    case 0:
    case 1: {
        a[2] = PACKET_VERSION;
        *(int *)b.opt = r.below(6) ? TPACKET_V3 - (int)r.below(3) : (int)interesting_number(r);
        a[4] = r.below(8) ? 4 : (long)r.below(9);
        break;
    }
    case 2:
    case 3:
    case 4: {
        // Block size, blocks, frame size, frames, time-out (ms), private
        // area, feature word.
        static const struct tpacket_req3 reqs[] = {
            { 4096, 4, 2048, 8, 1, 0, 0 },
            { 4096, 2, 4096, 2, 0, 16, 1 },
            { 8192, 2, 2048, 8, 2, 0, 0 },
            { 4096, 1, 256, 16, 1, 64, 0 },
            { 0, 0, 0, 0, 0, 0, 0 },                     // none: the removal
            { 0, 0, 0, 0, 0, 0, 0 },
            { 0, 0, 0, 1, 0, 0, 0 },                     // frames without blocks
            { 4096, 4, 2047, 8, 1, 0, 0 },               // misaligned frames
            { 4000, 1, 2048, 1, 1, 0, 0 },               // block not of pages
            { 4096, 0x40000000, 4096, 0x40000000, 1, 0, 0 },
            { 4096, 2, 2048, 4, 1, 0xfffffff0u, 0 },     // private area wraps
        };
        auto &q = *(struct tpacket_req3 *)b.opt;
        static_assert(sizeof(struct tpacket_req3) <= sizeof(socket_block::opt));
        q = reqs[r.below(sizeof(reqs) / sizeof(reqs[0]))];
        if (r.below(8) == 0)
            q.tp_retire_blk_tov = (unsigned int)interesting_number(r);
        a[2] = r.below(4) ? PACKET_RX_RING : PACKET_TX_RING;
        static const long lens[] = { 28, 28, 16, 16, 27, 15, 0 };
        a[4] = lens[r.below(sizeof(lens) / sizeof(lens[0]))];
        break;
    }
    case 5: {
        static const unsigned long sizes[] = { 16384, 8192, 4096, 32768, 12288 };
        c.nr = __NR_mmap2;
        c.arg[0] = 0;
        c.arg[1] = (long)sizes[r.below(sizeof(sizes) / sizeof(sizes[0]))];
        c.arg[2] = r.below(4) ? PROT_READ | PROT_WRITE : PROT_READ;
        c.arg[3] = r.below(4) ? MAP_SHARED : MAP_PRIVATE;
        c.arg[4] = fd;
        c.arg[5] = r.below(4) ? 0 : (long)r.below(3);
        break;
    }
    case 6: {
        // A frame to the loopback (raw: the link header is the call's).
        static const long lens[] = { 14, 60, 200, 1514, 1515, 0, 65536 };
        for (int i = 0; i < 12; i++)
            b.opt[i] = 0;
        b.opt[12] = 0x88;
        b.opt[13] = 0xb5;
        a[1] = (long)b.opt;
        a[2] = r.below(4) ? lens[r.below(sizeof(lens) / sizeof(lens[0]))]
                          : (long)r.below(sizeof(b.opt) + 1);
        if (a[2] > (long)sizeof(b.opt))
            a[1] = (long)rw_area;
        a[3] = r.below(2) ? MSG_DONTWAIT : 0;
        a[4] = r.below(3) ? 0 : (long)b.ctl;
        auto *ll = (struct sockaddr_ll *)b.ctl;
        static_assert(sizeof(struct sockaddr_ll) <= sizeof(socket_block::ctl));
        *ll = {};
        ll->sll_family = AF_PACKET;
        ll->sll_protocol = (uint16_t)(r.below(2) ? 0xb588 : r.next());
        ll->sll_ifindex = r.below(4) ? (int)LOOPBACK_INDEX : (int)interesting_number(r);
        ll->sll_halen = (unsigned char)(r.below(3) ? 6 : r.below(256));
        a[5] = r.below(3) ? (long)sizeof(*ll) : (long)r.below(24);
        c.arg[0] = SYS_SENDTO;
        break;
    }
    case 7: {
        auto &m = *(struct packet_mreq *)b.opt;
        m = {};
        m.mr_ifindex = r.below(4) ? (int)LOOPBACK_INDEX : (int)interesting_number(r);
        m.mr_type = (unsigned short)(r.below(6) ? r.below(4) : r.below(0x10000));
        m.mr_alen = (unsigned short)(r.below(3) ? 6 : r.below(2) ? 8 : r.below(0x10000));
        m.mr_address[0] = (unsigned char)(r.below(2) ? 0x01 : 0x02);
        m.mr_address[5] = (unsigned char)r.next();
        a[2] = r.below(2) ? PACKET_ADD_MEMBERSHIP : PACKET_DROP_MEMBERSHIP;
        a[4] = r.below(4) ? (long)sizeof(m) : (long)r.below(40);
        break;
    }
    case 8: {
        a[2] = PACKET_FANOUT;
        static const int types[] = { PACKET_FANOUT_HASH, PACKET_FANOUT_LB, PACKET_FANOUT_CPU,
                                     PACKET_FANOUT_ROLLOVER, PACKET_FANOUT_RND, PACKET_FANOUT_QM,
                                     9 };
        int flags = r.below(3) ? 0 : r.below(2) ? PACKET_FANOUT_FLAG_ROLLOVER
                                                : PACKET_FANOUT_FLAG_DEFRAG;
        *(int *)b.opt = (int)r.below(3) | (types[r.below(7)] | flags) << 16;
        a[4] = 4;
        break;
    }
    case 9: {
        // Classic filters: accept all, drop all, a load past the packet, a
        // jump past the end, no instructions, more than are allowed.
        auto *f = (struct sock_filter *)(b.opt + 8);
        constexpr int room = (int)((sizeof(b.opt) - 8) / sizeof(struct sock_filter));
        int n = 1;
        switch (r.below(6)) {
        case 0: f[0] = { BPF_RET | BPF_K, 0, 0, 0xffff }; break;
        case 1: f[0] = { BPF_RET | BPF_K, 0, 0, 0 }; break;
        case 2:
            f[0] = { BPF_LD | BPF_W | BPF_ABS, 0, 0, (uint32_t)interesting_number(r) };
            f[1] = { BPF_RET | BPF_K, 0, 0, 0xffff };
            n = 2;
            break;
        case 3:
            f[0] = { BPF_JMP | BPF_JEQ | BPF_K, (uint8_t)r.below(4), (uint8_t)r.below(4), 0 };
            f[1] = { BPF_RET | BPF_K, 0, 0, 0xffff };
            n = 2;
            break;
        case 4: n = 0; break;
        default:
            n = r.below(2) ? room : 4097;
            for (int i = 0; i < room; i++)
                f[i] = { (uint16_t)r.below(0x100), (uint8_t)r.below(3), (uint8_t)r.below(3),
                         (uint32_t)interesting_number(r) };
            break;
        }
        *(uint16_t *)b.opt = (uint16_t)n;
        *(uint32_t *)(b.opt + 4) = (uint32_t)(unsigned long)f;
        a[1] = SOL_SOCKET;
        static const long names[] = { SO_ATTACH_FILTER, SO_ATTACH_FILTER, 27 /* detach */,
                                      SO_LOCK_FILTER };
        a[2] = names[r.below(4)];
        a[4] = r.below(4) ? 8 : (long)r.below(12);
        if (a[2] == SO_LOCK_FILTER) {
            // An int, which the lock takes as a flag.
            a[3] = (long)(b.opt + sizeof(b.opt) - 4);
            *(int *)a[3] = (int)r.below(2);
            a[4] = r.below(4) ? 4 : (long)r.below(8);
        }
        break;
    }
    case 10: {
        // The remaining options, and the getters.
        static const long names[] = { PACKET_RECV_OUTPUT, PACKET_STATISTICS, PACKET_COPY_THRESH,
                                      PACKET_AUXDATA, PACKET_ORIGDEV, PACKET_HDRLEN,
                                      PACKET_RESERVE, PACKET_LOSS, PACKET_VNET_HDR,
                                      PACKET_TX_TIMESTAMP, PACKET_TIMESTAMP, PACKET_TX_HAS_OFF,
                                      PACKET_QDISC_BYPASS };
        a[2] = names[r.below(sizeof(names) / sizeof(names[0]))];
        *(int *)b.opt = r.below(2) ? (int)r.below(3) : (int)interesting_number(r);
        if (r.below(2)) {
            c.arg[0] = SYS_GETSOCKOPT;
            *(int *)(b.opt + sizeof(b.opt) - 4) = r.below(2) ? 4 : (int)interesting_number(r);
            a[4] = (long)(b.opt + sizeof(b.opt) - 4);
        } else {
            a[4] = r.below(4) ? 4 : (long)r.below(9);
        }
        break;
    }
    default:
        c.nr = __NR_close;
        c.arg[0] = fd;
        break;
    }
}

// An eighth of the calls go to the key service: the three key calls with
// real and reserved type names, descriptions of every length, the special
// keyring IDs and every keyctl option, so that most get past the first check.
void plan_key_call(rng &r, call &c)
{
    static const char *const types[] = { "user", "logon", "keyring", ".request_key_auth",
                                         "dead", "", "0123456789abcdef0123456789abcdef" };
    static const char *const descs[] = { "a", "svc:name", "_uid.60000", "_ses", "", "x:" };
    auto type = [&r]() -> long {
        return r.below(6) ? (long)types[r.below(sizeof(types) / sizeof(types[0]))]
                          : interesting_pointer(r);
    };
    auto desc = [&r]() -> long {
        return r.below(6) ? (long)descs[r.below(sizeof(descs) / sizeof(descs[0]))]
                          : interesting_pointer(r);
    };
    auto id = [&r]() -> long {
        return r.below(3) ? -(long)r.below(10) : interesting_number(r);
    };
    switch (r.below(4)) {
    case 0:
        c.nr = __NR_add_key;
        c.arg[0] = type();
        c.arg[1] = desc();
        c.arg[2] = interesting_pointer(r);
        c.arg[3] = r.below(2) ? (long)r.below(40000) : interesting_number(r);
        c.arg[4] = id();
        break;
    case 1:
        c.nr = __NR_request_key;
        c.arg[0] = type();
        c.arg[1] = desc();
        c.arg[2] = r.below(2) ? 0 : desc();
        c.arg[3] = id();
        break;
    default:
        c.nr = __NR_keyctl;
        c.arg[0] = (long)r.below(24);
        c.arg[1] = id();
        c.arg[2] = r.below(2) ? id() : interesting_arg(r);
        c.arg[3] = r.below(2) ? (long)r.below(5000) : interesting_arg(r);
        c.arg[4] = r.below(2) ? id() : interesting_arg(r);
        break;
    }
}

void plan(rng &r, call *calls, int n, bool packets)
{
    for (int i = 0; i < n; i++) {
        calls[i].nr = random_nr(r);
        for (long &a : calls[i].arg)
            a = interesting_arg(r);
        uint32_t kind = r.below(8);
        if (kind < 2)
            plan_terminal_call(r, calls[i]);
        else if (kind == 2)
            plan_socket_call(r, calls[i], socket_blocks[i]);
        else if (kind == 3)
            plan_netlink_call(r, calls[i], nl_calls[i]);
        else if (kind == 4)
            plan_key_call(r, calls[i]);
        else if (packets && kind >= 5 && r.below(3) < 2)
            plan_packet_call(r, calls[i], socket_blocks[i]);
        calls[i].sysenter = r.below(2);
    }
}

void put_call(long child, int i, const call &c)
{
    u_puts("fuzz: ");
    u_putnum(child);
    u_puts(".");
    u_putnum(i);
    u_puts(c.sysenter ? " sysenter " : " int80 ");
    u_putnum(c.nr);
    for (long a : c.arg) {
        u_puts(" ");
        u_puthex((unsigned long)a);
    }
    u_puts("\n");
}

long parse_num(const char *s, long fallback)
{
    if (!s || !*s)
        return fallback;
    long v = 0;
    for (; *s >= '0' && *s <= '9'; s++)
        v = v * 10 + (*s - '0');
    return v;
}

void set_limit(int which, unsigned long value)
{
    struct rlimit rl = { value, value };
    u_sys(__NR_setrlimit, which, (long)&rl);
}

// /dev/ptmx, unlocked, and its slave; quiet when there are no terminals.
void open_pty()
{
    long m = u_sys(__NR_open, (long)"/dev/ptmx", O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (m < 0)
        return;
    u_sys(__NR_dup2, m, FD_PTMX);
    if (m != FD_PTMX)
        u_sys(__NR_close, m);
    int unlock = 0;
    unsigned n = 0;
    u_sys(__NR_ioctl, FD_PTMX, TIOCSPTLCK, (long)&unlock);
    if (u_sys(__NR_ioctl, FD_PTMX, (long)TIOCGPTN, (long)&n) < 0)
        return;
    char path[24];
    t_pts_name(path, n);
    long s = u_sys(__NR_open, (long)path, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (s >= 0 && s != FD_PTS) {
        u_sys(__NR_dup2, s, FD_PTS);
        u_sys(__NR_close, s);
    }
}

// The netlink sockets at their fixed numbers; quiet when a protocol is
// missing.
void open_netlink()
{
    static const long protos[][3] = { { FD_NL_GENERIC, SOCK_RAW, NETLINK_GENERIC },
                                      { FD_NL_DIAG, SOCK_DGRAM, NETLINK_SOCK_DIAG },
                                      { FD_NL_UEVENT, SOCK_DGRAM, NETLINK_KOBJECT_UEVENT },
                                      { FD_NL_USER, SOCK_RAW, NETLINK_USERSOCK },
                                      { FD_NL_AUDIT, SOCK_RAW, NETLINK_AUDIT } };
    for (auto &p : protos) {
        long args[3] = { AF_NETLINK, p[1], p[2] };
        long s = u_sys(__NR_socketcall, SYS_SOCKET, (long)args);
        if (s < 0)
            continue;
        if (s != p[0]) {
            u_sys(__NR_dup2, s, p[0]);
            u_sys(__NR_close, s);
        }
    }
    struct sockaddr_nl a = { AF_NETLINK, 0, 0, 0 };
    long bind_args[3] = { FD_NL_GENERIC, (long)&a, sizeof(a) };
    u_sys(__NR_socketcall, SYS_BIND, (long)bind_args);
}

void open_udp6()
{
    static const long kinds[][2] = { { FD_UDP6, IPPROTO_UDP }, { FD_UDPLITE6, IPPROTO_UDPLITE } };
    for (auto &k : kinds) {
        long args[3] = { AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK, k[1] };
        long s = u_sys(__NR_socketcall, SYS_SOCKET, (long)args);
        if (s < 0)
            return;
        u_sys(__NR_dup2, s, k[0]);
        u_sys(__NR_close, s);
    }
    struct sockaddr_in6 a = {};
    a.sin6_family = AF_INET6;
    a.sin6_addr.s6_addr[15] = 1;
    long bind_args[3] = { FD_UDP6, (long)&a, sizeof(a) };
    u_sys(__NR_socketcall, SYS_BIND, (long)bind_args);
}

void open_packet()
{
    static const long kinds[][3] = { { FD_PKT_RAW, SOCK_RAW, 1 }, { FD_PKT_DGRAM, SOCK_DGRAM, 0 } };
    for (auto &k : kinds) {
        long args[3] = { AF_PACKET, k[1], (long)(ETH_P_ALL << 8) };
        long s = u_sys(__NR_socketcall, SYS_SOCKET, (long)args);
        if (s < 0)
            return;
        u_sys(__NR_dup2, s, k[0]);
        u_sys(__NR_close, s);
        if (!k[2])
            continue;
        struct sockaddr_ll a = {};
        a.sll_family = AF_PACKET;
        a.sll_protocol = (uint16_t)(ETH_P_ALL << 8);
        a.sll_ifindex = (int)LOOPBACK_INDEX;
        long bind_args[3] = { k[0], (long)&a, sizeof(a) };
        u_sys(__NR_socketcall, SYS_BIND, (long)bind_args);
    }
}

// The child: its own session, /dev/null for the standard descriptors, the
// fixed descriptors, tight limits, no privilege; then the calls.
void open_tcp()
{
    long args[3] = { AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0 };
    auto socket_at = [&args](long fd) {
        long s = u_sys(__NR_socketcall, SYS_SOCKET, (long)args);
        if (s < 0)
            return false;
        u_sys(__NR_dup2, s, fd);
        u_sys(__NR_close, s);
        return true;
    };
    if (!socket_at(FD_TCP_LISTEN))
        return;
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = (uint16_t)(TCP_PORT >> 8 | (TCP_PORT & 0xff) << 8);
    a.sin_addr.s_addr = 0x0100007f;
    int one = 1;
    long opt[5] = { FD_TCP_LISTEN, SOL_SOCKET, SO_REUSEADDR, (long)&one, sizeof(one) };
    u_sys(__NR_socketcall, SYS_SETSOCKOPT, (long)opt);
    long bind_args[3] = { FD_TCP_LISTEN, (long)&a, sizeof(a) };
    u_sys(__NR_socketcall, SYS_BIND, (long)bind_args);
    long listen_args[2] = { FD_TCP_LISTEN, 4 };
    u_sys(__NR_socketcall, SYS_LISTEN, (long)listen_args);
    if (!socket_at(FD_TCP_CLIENT))
        return;
    long conn[3] = { FD_TCP_CLIENT, (long)&a, sizeof(a) };
    u_sys(__NR_socketcall, SYS_CONNECT, (long)conn);
    // Over the loopback the handshake is done or nearly: wait for it a
    // little.
    for (int i = 0; i < 20; i++) {
        long acc[4] = { FD_TCP_LISTEN, 0, 0, SOCK_NONBLOCK };
        long s = u_sys(__NR_socketcall, SYS_ACCEPT4, (long)acc);
        if (s >= 0) {
            u_sys(__NR_dup2, s, FD_TCP_SERVER);
            u_sys(__NR_close, s);
            return;
        }
        struct timespec ts = { 0, 1000000 };
        u_sys(__NR_nanosleep, (long)&ts, 0);
    }
}

[[noreturn]] void child_main(const call *calls, int n, bool packets)
{
    u_sys(__NR_setsid);
    for (long fd = 0; fd < 64; fd++)
        u_sys(__NR_close, fd);
    long null = u_sys(__NR_open, (long)"/dev/null", O_RDWR);
    u_sys(__NR_dup2, null, 1);
    u_sys(__NR_dup2, null, 2);
    int p[2];
    u_sys(__NR_pipe2, (long)p, O_NONBLOCK);          // 3, 4
    u_sys(__NR_open, (long)"/dev/null", O_RDWR);     // 5
    u_sys(__NR_chdir, (long)WORK);
    u_sys(__NR_open, (long)"f", O_RDWR | O_CREAT, 0644);      // 6
    u_sys(__NR_open, (long)".", O_RDONLY | O_DIRECTORY);       // 7
    u_sys(__NR_open, (long)"/proc/self/stat", O_RDONLY);      // 8
    open_pty();                                               // 9, 10
    open_netlink();                                           // 50 to 53, 57
    open_tcp();                                               // 54 to 56
    open_udp6();                                              // 58, 59
    if (packets)
        open_packet();                                        // 60, 61
    set_limit(RLIMIT_NPROC, 8);
    set_limit(RLIMIT_AS, 32 << 20);
    set_limit(RLIMIT_FSIZE, 256 << 10);
    set_limit(RLIMIT_NOFILE, 64);
    set_limit(RLIMIT_CORE, 0);
    set_limit(RLIMIT_CPU, 4);
    u_sys(__NR_setgroups32, 0, 0);
    progress[1] = SETUP_NO_DROP;
    if (u_sys(__NR_setresgid32, FUZZ_GID, FUZZ_GID, FUZZ_GID) ||
        u_sys(__NR_setresuid32, FUZZ_UID, FUZZ_UID, FUZZ_UID))
        u_exit(1);
    progress[1] = SETUP_CAPS_KEPT;
    struct __user_cap_header_struct h = { _TOVRA_CAPABILITY_VERSION_3, 0 };
    struct __user_cap_data_struct caps[2] = {};
    if (u_capget(&h, caps) || caps[0].effective || caps[1].effective || caps[0].permitted ||
        caps[1].permitted)
        u_exit(1);
    progress[1] = SETUP_DONE;
    for (int i = 0; i < n; i++) {
        const call &c = calls[i];
        progress[0] = i + 1;
        if (c.sysenter)
            u_syscall6_vdso(c.nr, c.arg[0], c.arg[1], c.arg[2], c.arg[3], c.arg[4], c.arg[5]);
        else
            u_syscall6_int80(c.nr, c.arg[0], c.arg[1], c.arg[2], c.arg[3], c.arg[4], c.arg[5]);
    }
    u_exit(0);
}

void sleep_ms(long ms)
{
    struct timespec ts = { 0, ms * 1000000 };
    u_sys(__NR_nanosleep, (long)&ts, 0);
}

bool failed;

void fail(long child, const char *what)
{
    u_puts("fuzz: FAIL child ");
    u_putnum(child);
    u_puts(": ");
    u_puts(what);
    u_puts("\n");
    failed = true;
}

// ---- Audit rules, as root in the parent ----

// The acknowledgement of seq on fd: its error, or 1 when none came (the
// socket's time-out is a hang guard).
int audit_ack(long fd, uint32_t seq)
{
    alignas(4) static unsigned char buf[8192];
    for (;;) {
        long args[4] = { fd, (long)buf, sizeof(buf), 0 };
        long n = u_sys(__NR_socketcall, SYS_RECV, (long)args);
        if (n < 0)
            return 1;
        const struct nlmsghdr *h = (const struct nlmsghdr *)buf;
        if (n >= NLMSG_HDRLEN + 4 && h->nlmsg_type == NLMSG_ERROR && h->nlmsg_seq == seq)
            return ((const struct nlmsgerr *)(buf + NLMSG_HDRLEN))->error;
    }
}

// A rule of random fields, operators, values and strings whose lengths may
// lie, in a message that may end early; its length.
int audit_random_rule(rng &r, unsigned char *msg, int size)
{
    for (int i = 0; i < size; i++)
        msg[i] = 0;
    auto *d = (struct audit_rule_data *)(msg + NLMSG_HDRLEN);
    static const uint32_t lists[] = { 0, 1, 2, 3, 4, 4, 4, 5, 6, 0x14, 0x12 };
    d->flags = r.below(8) ? lists[r.below(sizeof(lists) / sizeof(lists[0]))] : r.next();
    d->action = r.below(8) ? (r.below(3) ? AUACT_ALWAYS : r.below(3)) : r.next();
    d->field_count = r.below(8) ? r.below(8) : (r.below(2) ? 64 + r.below(3) : r.next());
    for (int w = 0; w < AUDIT_BITMASK_SIZE; w++)
        d->mask[w] = r.below(4) ? 0 : r.next();
    static const uint32_t types[] = { 0, 1, 2, 5, 9, 10, 11, 12, 13, 17, 18, 19, 23, 24, 100,
                                      102, 103, 104, 105, 105, 106, 107, 107, 108, 109, 110,
                                      111, 200, 203, 210, 210 };
    static const uint32_t ops[] = { AUDIT_EQUAL, AUDIT_NOT_EQUAL, AUDIT_BIT_MASK, AUDIT_BIT_TEST,
                                    AUDIT_LESS_THAN, AUDIT_GREATER_THAN,
                                    AUDIT_LESS_THAN_OR_EQUAL, AUDIT_GREATER_THAN_OR_EQUAL };
    static const char *paths[] = { "/tmp/fuzz-watch", "/", "/proc/self", "relative", "/tmp/",
                                   "/nonexistent/dir/file", "/dev/null" };
    int room = size - NLMSG_HDRLEN - (int)sizeof(*d);
    uint32_t n = d->field_count < AUDIT_MAX_FIELDS ? d->field_count : AUDIT_MAX_FIELDS;
    for (uint32_t i = 0; i < n; i++) {
        uint32_t t = r.below(8) ? types[r.below(sizeof(types) / sizeof(types[0]))] : r.below(300);
        d->fields[i] = t;
        d->fieldflags[i] = r.below(8) ? ops[r.below(8)] : r.next();
        bool str = (t >= 13 && t <= 17) || (t >= 19 && t <= 23) || t == 105 || t == 107 || t == 210;
        if (!str) {
            d->values[i] = (uint32_t)(r.below(2) ? r.below(4) : interesting_number(r));
            continue;
        }
        const char *p = paths[r.below(sizeof(paths) / sizeof(paths[0]))];
        uint32_t len = 0;
        while (p[len] && (int)(d->buflen + len) < room)
            d->buf[d->buflen + len] = p[len], len++;
        d->buflen += len;
        switch (r.below(6)) {
        case 0: d->values[i] = 0; break;
        case 1: d->values[i] = len + 1 + r.below(300); break;      // past the message
        case 2: d->values[i] = (uint32_t)interesting_number(r); break;
        default: d->values[i] = len; break;
        }
    }
    int len = NLMSG_HDRLEN + (int)sizeof(*d) + (int)d->buflen;
    if (r.below(6) == 0)
        len = NLMSG_HDRLEN + (int)r.below((unsigned)(len - NLMSG_HDRLEN));   // cut short
    return len;
}

// Rules and other control requests with lying lengths. A rule that is added
// must go again by the same bytes (less the prepend bit); nothing may be
// left behind.
void fuzz_audit(long seed)
{
    long args[3] = { AF_NETLINK, SOCK_RAW, NETLINK_AUDIT };
    long fd = u_sys(__NR_socketcall, SYS_SOCKET, (long)args);
    if (fd < 0) {
        u_puts("fuzz: no audit socket here\n");
        return;
    }
    long tv[2] = { 10, 0 };
    long opt[5] = { fd, SOL_SOCKET, SO_RCVTIMEO, (long)tv, sizeof(tv) };
    u_sys(__NR_socketcall, SYS_SETSOCKOPT, (long)opt);
    alignas(4) static unsigned char msg[1040 + 512];
    rng r = { (uint64_t)seed ^ 0xa0d17ull };
    int added = 0;
    for (uint32_t seq = 1; seq <= 2000 && !failed; seq++) {
        int len;
        uint16_t type;
        uint32_t pick = r.below(10);
        if (pick < 7) {
            len = audit_random_rule(r, msg, sizeof(msg));
            type = AUMSG_RULE_ADD;
        } else {
            // Tree, terminal, signal and user requests: strings whose
            // lengths lie.
            static const uint16_t others[] = { AUMSG_TREE_EQUIV, AUMSG_TTY_SET, AUMSG_TTY_GET,
                                               AUMSG_SIGNAL_INFO, AUMSG_USER, AUMSG_USER_TTY,
                                               AUMSG_TREE_TRIM, AUMSG_STATUS_GET };
            type = others[r.below(sizeof(others) / sizeof(others[0]))];
            len = NLMSG_HDRLEN + (int)r.below(64);
            for (int i = NLMSG_HDRLEN; i < len; i++)
                msg[i] = (unsigned char)(r.below(2) ? r.below(40) : r.next());
            if (type == AUMSG_TREE_EQUIV && len >= NLMSG_HDRLEN + 8 && r.below(2)) {
                uint32_t l0 = r.below(12), l1 = r.below(12);
                __builtin_memcpy(msg + NLMSG_HDRLEN, &l0, 4);
                __builtin_memcpy(msg + NLMSG_HDRLEN + 4, &l1, 4);
            }
        }
        auto *h = (struct nlmsghdr *)msg;
        h->nlmsg_len = (uint32_t)len;
        h->nlmsg_type = type;
        h->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
        h->nlmsg_seq = seq;
        h->nlmsg_pid = 0;
        struct sockaddr_nl a = { AF_NETLINK, 0, 0, 0 };
        long send[6] = { fd, (long)msg, len, 0, (long)&a, sizeof(a) };
        if (u_sys(__NR_socketcall, SYS_SENDTO, (long)send) != len)
            continue;
        int err = audit_ack(fd, seq);
        if (err == 1) {
            fail(-1, "an audit request was never answered");
            break;
        }
        if (type != AUMSG_RULE_ADD || err != 0)
            continue;
        added++;
        // Stored rules no longer carry the prepend bit.
        ((struct audit_rule_data *)(msg + NLMSG_HDRLEN))->flags &= ~(uint32_t)AULIST_PREPEND;
        h->nlmsg_type = AUMSG_RULE_DEL;
        h->nlmsg_seq = seq + 100000;
        if (u_sys(__NR_socketcall, SYS_SENDTO, (long)send) != len ||
            audit_ack(fd, seq + 100000) != 0)
            fail(-1, "an added audit rule does not delete by its own bytes");
    }
    u_puts("fuzz: audit rules added and deleted: ");
    u_putnum(added);
    u_puts("\n");
    u_sys(__NR_close, fd);
}

// Every process of the fuzzing user is sent SIGKILL by one of their own:
// whatever the children forked, whatever sessions they made, it ends.
void kill_all_fuzz_processes()
{
    long pid = u_fork();
    if (pid == 0) {
        set_limit(RLIMIT_NPROC, RLIM_INFINITY);
        if (u_sys(__NR_setresgid32, FUZZ_GID, FUZZ_GID, FUZZ_GID) ||
            u_sys(__NR_setresuid32, FUZZ_UID, FUZZ_UID, FUZZ_UID))
            u_exit(1);
        u_sys(__NR_kill, -1, SIGKILL);
        u_exit(0);
    }
    int st;
    if (pid > 0)
        while (u_wait4(pid, &st, 0, nullptr) == -EINTR)
            ;
}

// Reads /proc/PID/FILE into buf (at most one buffer, 0-terminated): the
// length or an error.
long read_proc_file(const char *pid, const char *file, char *buf, long size)
{
    char path[48] = "/proc/";
    char *e = path + 6;
    for (const char *s = pid; *s && e < path + 24;)
        *e++ = *s++;
    *e++ = '/';
    for (const char *s = file; *s && e < path + sizeof path - 1;)
        *e++ = *s++;
    *e = 0;
    return p_read_text(path, buf, (size_t)size);
}

// What the processes that outlived SIGKILL are doing: every user process
// but init and this one.
void show_survivors()
{
    static char dents[4096], text[2048];
    long fd = u_sys(__NR_open, (long)"/proc", O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return;
    char me[16];
    *u_put_decimal(me, (unsigned long)u_getpid()) = 0;
    for (long n; (n = u_sys(__NR_getdents64, fd, (long)dents, sizeof dents)) > 0;) {
        for (long off = 0; off < n;) {
            unsigned short reclen = *(unsigned short *)(dents + off + 16);
            const char *d = dents + off + 19;
            off += reclen;
            if (d[0] < '1' || d[0] > '9' || (d[0] == '1' && !d[1]) ||
                !u_memcmp(d, me, u_strlen(me) + 1))
                continue;
            if (read_proc_file(d, "stat", text, sizeof text) <= 0)
                continue;
            // Kernel threads are kthreadd (2) and its children.
            const char *paren = text;
            for (const char *q = text; *q; q++)
                if (*q == ')')
                    paren = q;
            if ((d[0] == '2' && !d[1]) || !u_memcmp(paren, ") S 2 ", 6) ||
                !u_memcmp(paren, ") R 2 ", 6) || !u_memcmp(paren, ") D 2 ", 6))
                continue;
            u_puts("fuzz:   survivor ");
            u_puts(text);
            static const char *const files[] = { "status", "wchan", "stack" };
            for (const char *f : files) {
                read_proc_file(d, f, text, sizeof text);
                u_puts(text);
                u_puts("\n");
            }
        }
    }
    u_sys(__NR_close, fd);
}

// Reaps every descendant (this program is their subreaper). Only a whole
// guard period without an exit means that a process outlived SIGKILL: a
// dying child may first wait, unkillably, for work that takes long on a
// slow or loaded machine (a pseudo-terminal's close waits until the
// delivery of a full input buffer with its echoes has ended).
bool reap_all(long child)
{
    constexpr long GUARD_MS = 60000, STEP_MS = 10;
    for (long quiet = 0; quiet < GUARD_MS; quiet += STEP_MS) {
        int st;
        long r;
        bool reaped = false;
        while ((r = u_wait4(-1, &st, WNOHANG | __WALL, nullptr)) > 0)
            reaped = true;
        if (r == -ECHILD)
            return true;
        if (reaped)
            quiet = 0;
        // Again now and then: a child may have forked after the last kill.
        if (quiet % 200 == 0)
            kill_all_fuzz_processes();
        sleep_ms(STEP_MS);
    }
    fail(child, "processes survive SIGKILL");
    show_survivors();
    return false;
}

void fresh_work_dir()
{
    u_sys(__NR_umount2, (long)WORK, MNT_DETACH);
    u_sys(__NR_mkdir, (long)WORK, 0755);
    u_sys(__NR_mount, (long)"fuzz", (long)WORK, (long)"ramfs", 0, 0);
    u_sys(__NR_chown32, (long)WORK, FUZZ_UID, FUZZ_GID);
}

void mount_if_missing(const char *dir, const char *type)
{
    u_sys(__NR_mkdir, (long)dir, 0755);
    u_sys(__NR_mount, (long)type, (long)dir, (long)type, 0, 0);
}

bool map_areas()
{
    auto bad = [](void *p) { return (unsigned long)p >= 0xfffff000UL; };
    rw_area = (unsigned char *)u_mmap(nullptr, (RW_PAGES + 1) * PAGE, PROT_READ | PROT_WRITE,
                                      MAP_PRIVATE | MAP_ANONYMOUS);
    ro_page = (unsigned char *)u_mmap(nullptr, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
    hole = (unsigned char *)u_mmap(nullptr, PAGE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS);
    // A shared file page: shared anonymous memory is not there to have.
    long fd = u_sys(__NR_open, (long)"/tmp/fuzz-progress", O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || u_sys(__NR_ftruncate, fd, PAGE) < 0)
        return false;
    progress = (volatile long *)u_mmap2(0, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, (int)fd, 0);
    u_sys(__NR_close, fd);
    if (bad(rw_area) || bad(ro_page) || bad(hole) || bad((void *)progress))
        return false;
    u_munmap(rw_area + RW_PAGES * PAGE, PAGE);
    u_munmap(hole, PAGE);
    // Plausible contents: small numbers, a path, pointers back into the area.
    for (unsigned long i = 0; i < PAGE; i += 4)
        *(uint32_t *)(ro_page + i) = (uint32_t)(i & 0xff);
    u_mprotect(ro_page, PAGE, PROT_READ);
    return true;
}

// Fills the writable area from the child's sequence before the fork.
void fill_area(rng &r)
{
    uint32_t *w = (uint32_t *)rw_area;
    for (unsigned long i = 0; i < RW_PAGES * PAGE / 4; i++)
        w[i] = r.below(4) ? r.below(64) : (uint32_t)interesting_arg(r);
}

call calls[MAX_CALLS];

} // namespace

int main(int argc, char **argv, char **envp)
{
    long seed = parse_num(argc > 1 ? argv[1] : nullptr, 1);
    long children = parse_num(argc > 2 ? argv[2] : nullptr, 200);
    long ncalls = parse_num(argc > 3 ? argv[3] : nullptr, 64);
    long first = parse_num(argc > 4 ? argv[4] : nullptr, 0);
    bool verbose = argc > 5 && argv[5][0] == 'v';
    if (ncalls > MAX_CALLS)
        ncalls = MAX_CALLS;
    u_puts("fuzz: seed ");
    u_putnum(seed);
    u_puts(", children ");
    u_putnum(first);
    u_puts("..");
    u_putnum(first + children - 1);
    u_puts(", ");
    u_putnum(ncalls);
    u_puts(" calls each\n");
    if (u_getuid() != 0 || !map_areas()) {
        u_puts("fuzz: FAIL needs root to start and memory for its areas\n");
        return 1;
    }
    u_sys(__NR_prctl, PR_SET_CHILD_SUBREAPER, 1);
    mount_if_missing("/proc", "proc");
    mount_if_missing("/dev", "devtmpfs");
    mount_if_missing("/dev/pts", "devpts");
    // The loopback up, for the children's TCP sockets.
    long dgram[3] = { AF_INET, SOCK_DGRAM, 0 };
    long ifs = u_sys(__NR_socketcall, SYS_SOCKET, (long)dgram);
    struct ifreq ifr = {};
    ifr.ifr_ifrn.ifrn_name[0] = 'l';
    ifr.ifr_ifrn.ifrn_name[1] = 'o';
    if (ifs >= 0 && u_sys(__NR_ioctl, ifs, SIOCGIFFLAGS, (long)&ifr) == 0) {
        ifr.ifr_ifru.ifru_flags |= IFF_UP;
        u_sys(__NR_ioctl, ifs, SIOCSIFFLAGS, (long)&ifr);
    }
    if (ifs >= 0)
        u_sys(__NR_close, ifs);
    long ptmx = u_sys(__NR_open, (long)"/dev/ptmx", O_RDWR | O_NOCTTY);
    u_puts(ptmx >= 0 ? "fuzz: a pseudo-terminal pair in every child\n"
                     : "fuzz: no pseudo-terminals here\n");
    if (ptmx >= 0)
        u_sys(__NR_close, ptmx);

    fuzz_audit(seed);
    long killed = 0, timed_out = 0, made = 0;
    for (long k = first; k < first + children && !failed; k++) {
        if (k == first || (k - first) % 25 == 0) {
            u_puts("fuzz: child ");
            u_putnum(k);
            u_puts("\n");
        }
        rng r = { (uint64_t)seed * 0x100000001b3ull ^ (uint64_t)k };
        bool packets = r.below(8) == 0;
        plan(r, calls, (int)ncalls, packets);
        fill_area(r);
        if (verbose)
            for (int i = 0; i < ncalls; i++)
                put_call(k, i, calls[i]);
        fresh_work_dir();
        progress[0] = 0;
        progress[1] = 0;
        long pid = u_fork();
        if (pid < 0) {
            fail(k, "fork");
            break;
        }
        if (pid == 0)
            child_main(calls, (int)ncalls, packets);
        int status = 0;
        bool ended = false;
        // The time limit is for the calls: the setup's verdict must not
        // depend on how fast the machine got through it.
        for (int t = 0; t < SETUP_GUARD_TICKS && !ended && progress[1] != SETUP_DONE; t++) {
            if (u_wait4(pid, &status, WNOHANG | __WALL, nullptr) == pid)
                ended = true;
            else
                sleep_ms(10);
        }
        for (int t = 0; t < CHILD_TICKS && !ended; t++) {
            long r2 = u_wait4(pid, &status, WNOHANG | __WALL, nullptr);
            if (r2 == pid)
                ended = true;
            else
                sleep_ms(10);
        }
        if (!ended) {
            timed_out++;
            if (verbose) {
                u_puts("fuzz: timed out in call ");
                u_putnum(progress[0] - 1);
                u_puts("\n");
            }
        } else if ((status & 0x7f) != 0) {
            killed++;
        }
        if (progress[1] != SETUP_DONE)
            fail(k, progress[1] == SETUP_NO_DROP ? "cannot drop to the fuzzing user"
                                                 : "capabilities kept after dropping to the fuzzing user");
        made += progress[0];
        kill_all_fuzz_processes();
        reap_all(k);
    }
    u_sys(__NR_umount2, (long)WORK, MNT_DETACH);
    u_puts("fuzz: ");
    u_putnum(made);
    u_puts(" calls, ");
    u_putnum(killed);
    u_puts(" children ended by a signal, ");
    u_putnum(timed_out);
    u_puts(" stopped at the time limit\n");
    u_puts(failed ? "fuzz: failed\n" : "fuzz: done\n");
    return failed ? 1 : 0;
}
