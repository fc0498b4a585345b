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
//   fuzz race SEED ROUNDS [RACERS [FIRST [v|- [KINDS]]]]   (the racing mode, below;
//   KINDS a mask of its object kinds, bit K for race_kind K)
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
#include <uapi/tovra/timerfd.h>
#include <uapi/tovra/eventfd.h>
#include <uapi/tovra/signalfd.h>
#include <uapi/tovra/eventpoll.h>
#include <uapi/tovra/inotify.h>
#include <uapi/tovra/fanotify.h>
#include <uapi/tovra/keyctl.h>
#include <uapi/tovra/splice.h>
#include <tovra_user_timers.h>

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
long race_pgid;

void kill_all_fuzz_processes()
{
    // The racing mode's children stay root: their whole group.
    if (race_pgid > 0)
        u_sys(__NR_kill, -race_pgid, SIGKILL);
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

// The loopback up, for the children's sockets.
void bring_loopback_up()
{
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
}

// ---- Racing mode ----
//
// A child (root: packet sockets, clock setting and notification groups need
// it) runs bouts. In each the child makes fresh objects of one kind at fixed
// descriptor numbers, then its racers, processes that share its memory and
// descriptors, each pinned to a CPU in turn, make their planned calls on
// those objects at once, in passes; then it closes everything. Every
// racer's first call of a pass is the same set-up call (on a packet bout's
// fresh socket of that pass), where two callers of a set-up path race
// hardest; the rest are drawn from the kind's calls, with a few closes and
// dup2s of the objects' descriptors in the last pass. The seed picks the
// kinds, the objects and the calls; which call meets which is up to the
// CPUs.
constexpr int RACE_MAX_THREADS = 8;
constexpr int RACE_OPS = 64;
constexpr int RACE_BOUTS = 16;
// A round's whole run: only a guard against hangs.
constexpr int RACE_ROUND_TICKS = 12000;
// Ticks between the lines of a long round: the runner hears from it, and
// each racer's call shows where it waits.
constexpr int RACE_REPORT_TICKS = 2000;
// progress[] slots of the racers' process numbers (after the bouts' kinds
// and end times).
constexpr int RACE_PID_SLOT = 2 + 2 * RACE_BOUTS;

// A round that runs long: its bout, and each racer's system call (number
// and arguments, or "running") and where it sleeps.
void show_racers(long round, long secs)
{
    u_puts("fuzz: round ");
    u_putnum(round);
    u_puts(" still in bout ");
    u_putnum(progress[0]);
    u_puts(" after ");
    u_putnum(secs);
    u_puts(" s\n");
    for (int t = 0; t < RACE_MAX_THREADS; t++) {
        long pid = progress[RACE_PID_SLOT + t];
        if (pid <= 0)
            continue;
        static char path[48], text[160];
        static const char *const files[] = { "syscall", "wchan" };
        for (const char *what : files) {
            char *p = path;
            for (const char *c = "/proc/"; *c; c++)
                *p++ = *c;
            p = u_put_decimal(p, (unsigned long)pid);
            *p++ = '/';
            for (const char *c = what; *c; c++)
                *p++ = *c;
            *p = 0;
            long n = p_read_text(path, text, sizeof(text) - 1);
            text[n > 0 ? n : 0] = 0;
            for (char *c = text; *c; c++)
                if (*c == '\n')
                    *c = ' ';
            u_puts("fuzz:   racer ");
            u_putnum(t);
            u_puts(" ");
            u_puts(what);
            u_puts(": ");
            u_puts(text);
            u_puts("\n");
        }
    }
}

enum race_kind : uint32_t {
    RK_PACKET, RK_TIMERFD, RK_TCP, RK_UDP, RK_UNIX, RK_NETLINK, RK_EVENTFD, RK_SIGNALFD,
    RK_EPOLL, RK_INOTIFY, RK_FANOTIFY, RK_PIPE, RK_KEYS, RK_COUNT
};
const char *const race_kind_names[RK_COUNT] = {
    "packet", "timerfd", "tcp", "udp", "unix", "netlink", "eventfd", "signalfd",
    "epoll", "inotify", "fanotify", "pipe", "keys",
};
// The packet socket and the timer get more bouts than the rest: most of
// their calls change state that a second caller must see.
const uint8_t race_kind_weights[RK_COUNT] = { 8, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1 };
// Passes over a racer's calls in a bout: many where the objects are cheap
// to make and the calls quick, so that the calls, not the making, fill the
// bout; each pass opens with the same call by every racer at once (a packet
// bout's on its next fresh socket), and only the last closes or replaces
// descriptors. The calls of a pass: few on packet sockets, where a ring's
// change or a socket's close waits for a grace period.
const uint8_t race_passes[RK_COUNT] = { 3, 8, 2, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4 };
const uint8_t race_len[RK_COUNT] = { 16, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64 };

// A bout's objects; a pipe and a file in every bout beside them.
enum : long { RFD_A = 20, RFD_B, RFD_C, RFD_D, RFD_PR, RFD_PW, RFD_FILE, RFD_END };
constexpr long RACE_NOFILE = 128;
constexpr uint16_t RACE_TCP_PORT = 12346, RACE_UDP_PORT = 12347;

struct race_op {
    uint32_t kind;      // RK_*, or RK_COUNT: a descriptor-table call
    uint32_t v[4];      // the call and its arguments, as the kind reads them
};

race_op race_plan[RACE_MAX_THREADS][RACE_OPS];
volatile uint32_t race_start, race_ready, race_done, race_bout_kind;
// The pass the racers are in: a packet bout's calls go mostly to its socket.
volatile uint32_t race_pass;
volatile long race_pids[RACE_MAX_THREADS];
int race_threads, race_cpus;
// Ring mappings any racer may take down: address and length, taken by
// exchange so that one mapping is unmapped once.
constexpr int RACE_MAPS = 8;
unsigned long race_map_addr[RACE_MAPS], race_map_len[RACE_MAPS];
// The key service's objects of a bout.
long race_ring1, race_ring2, race_key1;
alignas(16) unsigned char race_frame[64];

long sockcall(long call, long a0, long a1 = 0, long a2 = 0, long a3 = 0, long a4 = 0, long a5 = 0)
{
    long a[6] = { a0, a1, a2, a3, a4, a5 };
    return u_sys(__NR_socketcall, call, (long)a);
}

long setopt_int(long fd, long level, long name, int value)
{
    return sockcall(SYS_SETSOCKOPT, fd, level, name, (long)&value, sizeof(value));
}

void put_at(long fd, long at)
{
    if (fd >= 0 && fd != at) {
        u_sys(__NR_dup2, fd, at);
        u_sys(__NR_close, fd);
    }
}

long pick_fd(uint32_t v, long n) { return RFD_A + (long)(v % (uint32_t)n); }

struct sockaddr_in loopback4(uint16_t port)
{
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = (uint16_t)(port >> 8 | (port & 0xff) << 8);
    a.sin_addr.s_addr = 0x0100007f;
    return a;
}

struct sockaddr_ll loopback_ll(uint16_t proto)
{
    struct sockaddr_ll a = {};
    a.sll_family = AF_PACKET;
    a.sll_protocol = proto;
    a.sll_ifindex = (int)LOOPBACK_INDEX;
    a.sll_halen = 6;
    return a;
}

void race_map_put(unsigned long addr, unsigned long len)
{
    for (int i = 0; i < RACE_MAPS; i++) {
        unsigned long none = 0;
        if (__atomic_compare_exchange_n(&race_map_addr[i], &none, addr, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST)) {
            __atomic_store_n(&race_map_len[i], len, __ATOMIC_SEQ_CST);
            return;
        }
    }
    u_sys(__NR_munmap, (long)addr, (long)len);
}

void race_map_take(uint32_t v)
{
    int i = (int)(v % RACE_MAPS);
    unsigned long len = __atomic_load_n(&race_map_len[i], __ATOMIC_SEQ_CST);
    unsigned long addr = __atomic_exchange_n(&race_map_addr[i], 0UL, __ATOMIC_SEQ_CST);
    if (addr)
        u_sys(__NR_munmap, (long)addr, (long)(len ? len : PAGE));
}

// Closes the descriptors a received message or a notification brought.
void close_passed(const unsigned char *ctl, size_t len)
{
    for (size_t at = 0; at + sizeof(struct cmsghdr) <= len;) {
        auto *c = (const struct cmsghdr *)(ctl + at);
        if (c->cmsg_len < sizeof(struct cmsghdr) || c->cmsg_len > len - at)
            break;
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
            for (size_t i = sizeof(struct cmsghdr); i + 4 <= c->cmsg_len; i += 4)
                u_sys(__NR_close, *(const int *)(ctl + at + i));
        at += CMSG_ALIGN(c->cmsg_len);
    }
}

// The objects of a bout of kind k. Quiet when one cannot be made: its
// calls then meet a closed descriptor.
void race_make(uint32_t k)
{
    int p[2];
    if (u_sys(__NR_pipe2, (long)p, O_NONBLOCK) == 0) {
        put_at(p[0], RFD_PR);
        put_at(p[1], RFD_PW);
    }
    put_at(u_sys(__NR_open, (long)"f", O_RDWR | O_CREAT | O_NONBLOCK, 0644), RFD_FILE);
    switch (k) {
    case RK_PACKET:
        // Raw sockets on the loopback, one for each pass.
        for (long fd = RFD_A; fd <= RFD_C; fd++) {
            put_at(sockcall(SYS_SOCKET, AF_PACKET, SOCK_RAW, (long)(ETH_P_ALL << 8)), fd);
            struct sockaddr_ll a = loopback_ll((uint16_t)(ETH_P_ALL << 8));
            sockcall(SYS_BIND, fd, (long)&a, sizeof(a));
        }
        break;
    case RK_TIMERFD:
        put_at(u_sys(__NR_timerfd_create, CLK_REALTIME, TFD_NONBLOCK), RFD_A);
        put_at(u_sys(__NR_timerfd_create, CLK_REALTIME, TFD_NONBLOCK), RFD_B);
        put_at(u_sys(__NR_timerfd_create, CLK_MONOTONIC, TFD_NONBLOCK), RFD_C);
        break;
    case RK_TCP: {
        put_at(sockcall(SYS_SOCKET, AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0), RFD_A);
        setopt_int(RFD_A, SOL_SOCKET, SO_REUSEADDR, 1);
        struct sockaddr_in a = loopback4(RACE_TCP_PORT);
        sockcall(SYS_BIND, RFD_A, (long)&a, sizeof(a));
        sockcall(SYS_LISTEN, RFD_A, 4);
        put_at(sockcall(SYS_SOCKET, AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0), RFD_B);
        sockcall(SYS_CONNECT, RFD_B, (long)&a, sizeof(a));
        for (int i = 0; i < 20; i++) {
            long s = sockcall(SYS_ACCEPT4, RFD_A, 0, 0, SOCK_NONBLOCK);
            if (s >= 0) {
                put_at(s, RFD_C);
                break;
            }
            sleep_ms(1);
        }
        break;
    }
    case RK_UDP: {
        put_at(sockcall(SYS_SOCKET, AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0), RFD_A);
        struct sockaddr_in a = loopback4(RACE_UDP_PORT);
        sockcall(SYS_BIND, RFD_A, (long)&a, sizeof(a));
        put_at(sockcall(SYS_SOCKET, AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK, 0), RFD_B);
        struct sockaddr_in6 a6 = {};
        a6.sin6_family = AF_INET6;
        a6.sin6_port = a.sin_port;
        sockcall(SYS_BIND, RFD_B, (long)&a6, sizeof(a6));
        put_at(sockcall(SYS_SOCKET, AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0), RFD_C);
        break;
    }
    case RK_UNIX: {
        int sv[2];
        if (sockcall(SYS_SOCKETPAIR, AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, (long)sv) == 0) {
            put_at(sv[0], RFD_A);
            put_at(sv[1], RFD_B);
        }
        if (sockcall(SYS_SOCKETPAIR, AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, (long)sv) == 0) {
            put_at(sv[0], RFD_C);
            put_at(sv[1], RFD_D);
        }
        break;
    }
    case RK_NETLINK: {
        put_at(sockcall(SYS_SOCKET, AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK, NETLINK_ROUTE), RFD_A);
        put_at(sockcall(SYS_SOCKET, AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK, NETLINK_GENERIC), RFD_B);
        put_at(sockcall(SYS_SOCKET, AF_NETLINK, SOCK_DGRAM | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT),
               RFD_C);
        struct sockaddr_nl a = { AF_NETLINK, 0, 0, 0 };
        sockcall(SYS_BIND, RFD_B, (long)&a, sizeof(a));
        break;
    }
    case RK_EVENTFD:
    case RK_EPOLL: {
        put_at(u_sys(__NR_eventfd2, 0, EFD_NONBLOCK), RFD_A);
        put_at(u_sys(__NR_eventfd2, 0, EFD_NONBLOCK | EFD_SEMAPHORE), RFD_B);
        put_at(u_sys(__NR_epoll_create1, 0), RFD_C);
        put_at(u_sys(__NR_epoll_create1, 0), RFD_D);
        struct epoll_event e = { EPOLLIN, 0 };
        u_sys(__NR_epoll_ctl, RFD_C, EPOLL_CTL_ADD, RFD_A, (long)&e);
        if (k == RK_EPOLL) {
            // A timer that keeps firing, for wake-ups during the calls.
            long t = u_sys(__NR_timerfd_create, CLK_MONOTONIC, TFD_NONBLOCK);
            uitimerspec ts = { { 0, 1000000 }, { 0, 1000000 } };
            u_sys(__NR_timerfd_settime, t, 0, (long)&ts, 0);
            put_at(t, RFD_B);
        }
        break;
    }
    case RK_SIGNALFD: {
        uint32_t mask[2] = { 1u << (SIGUSR1 - 1), 0 };
        put_at(u_sys(__NR_signalfd4, -1, (long)mask, 8, SFD_NONBLOCK), RFD_A);
        put_at(u_sys(__NR_epoll_create1, 0), RFD_B);
        struct epoll_event e = { EPOLLIN, 0 };
        u_sys(__NR_epoll_ctl, RFD_B, EPOLL_CTL_ADD, RFD_A, (long)&e);
        break;
    }
    case RK_INOTIFY:
        u_sys(__NR_mkdir, (long)"d", 0755);
        put_at(u_sys(__NR_inotify_init1, IN_NONBLOCK), RFD_A);
        put_at(u_sys(__NR_inotify_init1, IN_NONBLOCK), RFD_B);
        break;
    case RK_FANOTIFY:
        u_sys(__NR_mkdir, (long)"d", 0755);
        put_at(u_sys(__NR_fanotify_init, FAN_CLASS_NOTIF | FAN_NONBLOCK, O_RDONLY), RFD_A);
        put_at(u_sys(__NR_fanotify_init, FAN_CLASS_NOTIF | FAN_NONBLOCK, O_RDONLY), RFD_B);
        break;
    case RK_PIPE: {
        if (u_sys(__NR_pipe2, (long)p, O_NONBLOCK) == 0) {
            put_at(p[0], RFD_A);
            put_at(p[1], RFD_B);
        }
        if (u_sys(__NR_pipe2, (long)p, O_NONBLOCK) == 0) {
            put_at(p[0], RFD_C);
            put_at(p[1], RFD_D);
        }
        break;
    }
    case RK_KEYS:
        race_ring1 = u_sys(__NR_add_key, (long)"keyring", (long)"race1", 0, 0, KEY_SPEC_SESSION_KEYRING);
        race_ring2 = u_sys(__NR_add_key, (long)"keyring", (long)"race2", 0, 0, race_ring1);
        race_key1 = u_sys(__NR_add_key, (long)"user", (long)"k", (long)"value", 5, race_ring1);
        break;
    default:
        break;
    }
}

void race_packet(const uint32_t *v)
{
    long fd = v[1] % 4 ? RFD_A + (long)(race_pass % 3) : pick_fd(v[1] >> 2, 3);
    static const struct tpacket_req3 reqs[] = {
        { 4096, 4, 2048, 8, 1, 0, 0 },
        { 4096, 2, 4096, 2, 0, 16, 0 },
        { 8192, 2, 2048, 8, 2, 0, 0 },
        { 0, 0, 0, 0, 0, 0, 0 },
    };
    static const int versions[] = { TPACKET_V1, TPACKET_V2, TPACKET_V3 };
    alignas(8) unsigned char opt[64] = {};
    switch (v[0] % 15) {
    case 0:
        setopt_int(fd, SOL_PACKET, PACKET_VERSION, versions[v[2] % 3]);
        break;
    case 1:
    case 2: {
        auto &q = *(struct tpacket_req3 *)opt;
        q = reqs[v[2] % 4];
        sockcall(SYS_SETSOCKOPT, fd, SOL_PACKET, v[0] % 16 == 1 ? PACKET_RX_RING : PACKET_TX_RING,
                 (long)opt, v[3] % 2 ? 28 : 16);
        break;
    }
    case 3: {
        // The removal of a ring: a request of no blocks.
        sockcall(SYS_SETSOCKOPT, fd, SOL_PACKET, v[2] % 2 ? PACKET_RX_RING : PACKET_TX_RING,
                 (long)opt, 28);
        break;
    }
    case 4: {
        static const unsigned long sizes[] = { 16384, 8192, 32768, 4096 };
        unsigned long len = sizes[v[2] % 4];
        long m = u_sys(__NR_mmap2, 0, (long)len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if ((unsigned long)m < 0xfffff000UL) {
            // The kernel reads the ring while another racer may unmap it.
            u_sys(__NR_write, RFD_PW, m, 64);
            race_map_put((unsigned long)m, len);
        }
        break;
    }
    case 5:
        race_map_take(v[2]);
        break;
    case 6: {
        static const int types[] = { PACKET_FANOUT_HASH, PACKET_FANOUT_LB, PACKET_FANOUT_CPU,
                                     PACKET_FANOUT_ROLLOVER };
        int flags = v[3] % 4 ? 0 : PACKET_FANOUT_FLAG_ROLLOVER;
        setopt_int(fd, SOL_PACKET, PACKET_FANOUT, (int)(1 + v[2] % 2) | (types[v[3] % 4] | flags) << 16);
        break;
    }
    case 7:
    case 8: {
        auto &m = *(struct packet_mreq *)opt;
        m.mr_ifindex = (int)LOOPBACK_INDEX;
        m.mr_type = (unsigned short)(v[2] % 3);
        m.mr_alen = 6;
        m.mr_address[0] = 0x01;
        m.mr_address[5] = (unsigned char)(v[3] % 4);
        sockcall(SYS_SETSOCKOPT, fd, SOL_PACKET,
                 v[0] % 16 == 7 ? PACKET_ADD_MEMBERSHIP : PACKET_DROP_MEMBERSHIP, (long)opt,
                 sizeof(m));
        break;
    }
    case 9: {
        auto *f = (struct sock_filter *)(opt + 8);
        f[0] = { BPF_RET | BPF_K, 0, 0, v[3] % 2 ? 0xffffu : 0u };
        *(uint16_t *)opt = 1;
        *(uint32_t *)(opt + 4) = (uint32_t)(unsigned long)f;
        if (v[2] % 3)
            sockcall(SYS_SETSOCKOPT, fd, SOL_SOCKET, SO_ATTACH_FILTER, (long)opt, 8);
        else
            setopt_int(fd, SOL_SOCKET, SO_DETACH_FILTER, 0);
        break;
    }
    case 10:
    case 11: {
        struct sockaddr_ll a = loopback_ll(0xb588);
        race_frame[12] = 0x88;
        race_frame[13] = 0xb5;
        sockcall(SYS_SENDTO, fd, v[2] % 4 ? (long)race_frame : 0, 60, MSG_DONTWAIT, (long)&a,
                 sizeof(a));
        break;
    }
    case 12: {
        static unsigned char buf[2048];
        sockcall(SYS_RECV, fd, (long)buf, sizeof(buf), MSG_DONTWAIT);
        int len = 16;
        static const long names[] = { PACKET_STATISTICS, PACKET_HDRLEN, PACKET_VERSION, PACKET_FANOUT };
        *(int *)opt = TPACKET_V2;
        sockcall(SYS_GETSOCKOPT, fd, SOL_PACKET, names[v[2] % 4], (long)opt, (long)&len);
        break;
    }
    case 13: {
        // A new binding: a protocol of none takes the socket off the device.
        static const uint16_t protos[] = { (uint16_t)(ETH_P_ALL << 8), 0, 0xb588 };
        struct sockaddr_ll a = loopback_ll(protos[v[2] % 3]);
        sockcall(SYS_BIND, fd, (long)&a, sizeof(a));
        break;
    }
    case 14: {
        static const long names[] = { PACKET_RESERVE, PACKET_LOSS, PACKET_QDISC_BYPASS,
                                      PACKET_AUXDATA, PACKET_TIMESTAMP, PACKET_COPY_THRESH };
        setopt_int(fd, SOL_PACKET, names[v[2] % 6], (int)(v[3] % 3) * 16);
        break;
    }
    }
}

void race_timerfd(const uint32_t *v)
{
    long fd = v[1] % 4 ? RFD_A : pick_fd(v[1] >> 2, 3);
    uts wall = {};
    clock_gettime(CLK_REALTIME, &wall);
    uitimerspec t = {};
    switch (v[0] % 11) {
    case 0:
    case 1:
    case 2:
        // Cancelled when the clock is set.
        t.value = { wall.sec + 1 + (long)(v[2] % 60), (long)(v[3] % 1000000000u) };
        u_sys(__NR_timerfd_settime, fd, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, (long)&t, 0);
        break;
    case 3:
    case 4:
        // Absolute without cancelling, or relative, periodic or not.
        t.value = v[2] % 2 ? uts{ wall.sec + 1, 0 } : uts{ 0, 1000000 };
        if (v[3] % 2)
            t.interval = { 0, 1000000 };
        u_sys(__NR_timerfd_settime, fd, v[2] % 2 ? TFD_TIMER_ABSTIME : 0, (long)&t, 0);
        break;
    case 5:
        u_sys(__NR_timerfd_settime, fd, (long)(v[2] % 4), (long)&t, (long)&t);   // disarmed
        break;
    case 6:
        u_sys(__NR_timerfd_gettime, fd, (long)&t);
        break;
    case 7: {
        uint64_t ticks;
        u_sys(__NR_read, fd, (long)&ticks, sizeof(ticks));
        break;
    }
    case 8:
    case 9:
        // The clock set to what it reads: every cancellable timer hears of it.
        u_sys(__NR_clock_settime, CLK_REALTIME, (long)&wall);
        break;
    case 10: {
        struct pollfd p = { (int)fd, POLLIN, 0 };
        u_sys(__NR_poll, (long)&p, 1, 0);
        break;
    }
    }
}

void race_tcp(const uint32_t *v)
{
    long fd = v[1] % 3 == 2 ? RFD_A : RFD_B + (long)(v[1] % 2);
    static unsigned char buf[4096];
    alignas(8) unsigned char opt[256] = {};
    switch (v[0] % 11) {
    case 0: {
        static const long names[] = { TCP_NODELAY, TCP_CORK, TCP_MAXSEG, TCP_KEEPIDLE, 5, 6,
                                      TCP_USER_TIMEOUT, 12 /* quickack */, 10 /* window clamp */,
                                      25 /* notsent lowat */, 8 /* linger2 */, 9 /* defer accept */ };
        static const int values[] = { 0, 1, 2, 88, 536, 1460, 32767, -1 };
        setopt_int(fd, SOL_TCP, names[v[2] % 12], values[v[3] % 8]);
        break;
    }
    case 1: {
        static const char *const names[] = { "reno", "cubic", "no-such" };
        const char *n = names[v[2] % 3];
        sockcall(SYS_SETSOCKOPT, fd, SOL_TCP, TCP_CONGESTION, (long)n, (long)u_strlen(n));
        break;
    }
    case 2: {
        auto *m = (struct tcp_md5sig *)opt;
        static_assert(sizeof(struct tcp_md5sig) <= sizeof(opt));
        struct sockaddr_in a = loopback4(0);
        __builtin_memcpy(&m->tcpm_addr, &a, sizeof(a));
        m->tcpm_keylen = (uint16_t)(v[2] % 2 ? 16 : 0);
        sockcall(SYS_SETSOCKOPT, fd, SOL_TCP, TCP_MD5SIG, (long)opt, sizeof(*m));
        break;
    }
    case 3: {
        static const long names[] = { SO_KEEPALIVE, SO_SNDBUF, SO_RCVBUF, SO_RCVLOWAT, SO_REUSEPORT };
        if (v[2] % 6 == 5) {
            int l[2] = { (int)(v[3] % 2), 0 };
            sockcall(SYS_SETSOCKOPT, fd, SOL_SOCKET, SO_LINGER, (long)l, sizeof(l));
        } else {
            setopt_int(fd, SOL_SOCKET, names[v[2] % 6], (int)(v[3] % 4) * 2048);
        }
        break;
    }
    case 4: {
        int len = v[3] % 2 ? 104 : 16;
        static const long names[] = { TCP_INFO, TCP_CONGESTION, TCP_MAXSEG, TCP_MD5SIG };
        if (v[2] % 5 == 4)
            sockcall(SYS_GETSOCKOPT, fd, SOL_SOCKET, SO_ERROR, (long)opt, (long)&len);
        else
            sockcall(SYS_GETSOCKOPT, fd, SOL_TCP, names[v[2] % 5], (long)opt, (long)&len);
        break;
    }
    case 5: {
        static const long flags[] = { 0, MSG_MORE, MSG_OOB, 0 };
        sockcall(SYS_SEND, fd, (long)buf, 1 + (long)(v[2] % sizeof(buf)),
                 MSG_DONTWAIT | MSG_NOSIGNAL | flags[v[3] % 4]);
        break;
    }
    case 6:
        sockcall(SYS_RECV, fd, (long)buf, sizeof(buf), MSG_DONTWAIT | (v[2] % 2 ? MSG_PEEK : 0));
        break;
    case 7:
        sockcall(SYS_SHUTDOWN, fd, (long)(v[2] % 3));
        break;
    case 8: {
        // Taken apart, or connected again.
        struct sockaddr_in a = loopback4(RACE_TCP_PORT);
        if (v[2] % 2)
            a.sin_family = AF_UNSPEC;
        sockcall(SYS_CONNECT, fd, (long)&a, sizeof(a));
        break;
    }
    case 9: {
        long s = sockcall(SYS_ACCEPT4, RFD_A, 0, 0, SOCK_NONBLOCK);
        if (s >= 0)
            u_sys(__NR_close, s);
        break;
    }
    case 10:
        if (v[2] % 2)
            sockcall(SYS_LISTEN, fd, (long)(v[3] % 8));
        else
            setopt_int(fd, SOL_TCP, TCP_FASTOPEN, (int)(v[3] % 8));
        break;
    }
}

void race_udp(const uint32_t *v)
{
    long fd = pick_fd(v[1], 3);
    static unsigned char buf[2048];
    alignas(8) unsigned char opt[64] = {};
    struct sockaddr_in to = loopback4(RACE_UDP_PORT);
    struct sockaddr_in6 to6 = {};
    to6.sin6_family = AF_INET6;
    to6.sin6_port = to.sin_port;
    if (v[3] % 2) {
        to6.sin6_addr.s6_addr[10] = to6.sin6_addr.s6_addr[11] = 0xff;   // ::ffff:127.0.0.1
        to6.sin6_addr.s6_addr32[3] = 0x0100007f;
    } else {
        to6.sin6_addr.s6_addr[15] = 1;                                 // ::1
    }
    switch (v[0] % 11) {
    case 0:
        setopt_int(fd, SOL_UDP, UDP_CORK, (int)(v[2] % 2));
        break;
    case 1:
    case 2:
        if (fd == RFD_B)
            sockcall(SYS_SENDTO, fd, (long)buf, (long)(v[2] % 1500), MSG_DONTWAIT | (v[3] % 4 ? 0 : MSG_MORE),
                     (long)&to6, sizeof(to6));
        else
            sockcall(SYS_SENDTO, fd, (long)buf, (long)(v[2] % 1500), MSG_DONTWAIT | (v[3] % 4 ? 0 : MSG_MORE),
                     (long)&to, sizeof(to));
        break;
    case 3:
        sockcall(SYS_RECV, fd, (long)buf, sizeof(buf), MSG_DONTWAIT);
        break;
    case 4: {
        static const long names[] = { IP_TOS, 2 /* ttl */, IP_PKTINFO, IP_RECVERR, IP_MULTICAST_TTL,
                                      IP_MULTICAST_LOOP };
        if (v[2] % 7 == 6) {
            // Options of no-operations and an end.
            for (uint32_t i = 0; i < v[3] % 40; i++)
                opt[i] = 1;
            sockcall(SYS_SETSOCKOPT, fd, SOL_IP, IP_OPTIONS, (long)opt, (long)(v[3] % 40));
        } else {
            setopt_int(fd, SOL_IP, names[v[2] % 7], (int)(v[3] % 3));
        }
        break;
    }
    case 5: {
        auto &m = *(struct ip_mreqn *)opt;
        m.imr_multiaddr.s_addr = 0x000000e0 | (v[2] % 4) << 24;   // 224.0.0.x
        m.imr_ifindex = (int)LOOPBACK_INDEX;
        sockcall(SYS_SETSOCKOPT, fd, SOL_IP, v[3] % 2 ? IP_ADD_MEMBERSHIP : IP_ADD_MEMBERSHIP + 1,
                 (long)opt, sizeof(m));
        break;
    }
    case 6: {
        auto &m = *(struct ip_mreq_source *)opt;
        m.imr_multiaddr = 0x000000e0 | (v[2] % 4) << 24;
        m.imr_interface = 0x0100007f;
        m.imr_sourceaddr = 0x0100007f;
        sockcall(SYS_SETSOCKOPT, fd, SOL_IP,
                 v[3] % 2 ? IP_ADD_SOURCE_MEMBERSHIP : IP_ADD_SOURCE_MEMBERSHIP + 1, (long)opt,
                 sizeof(m));
        break;
    }
    case 7: {
        if (v[2] % 3 == 0) {
            auto &m = *(struct ipv6_mreq *)opt;
            m.ipv6mr_multiaddr.s6_addr[0] = 0xff;
            m.ipv6mr_multiaddr.s6_addr[1] = 0x02;
            m.ipv6mr_multiaddr.s6_addr[15] = (uint8_t)(1 + v[3] % 3);
            m.ipv6mr_ifindex = (int)LOOPBACK_INDEX;
            sockcall(SYS_SETSOCKOPT, RFD_B, SOL_IPV6, v[3] % 2 ? IPV6_ADD_MEMBERSHIP : IPV6_ADD_MEMBERSHIP + 1,
                     (long)opt, sizeof(m));
        } else if (v[2] % 3 == 1) {
            // A sticky hop-by-hop header of padding, or none.
            opt[1] = 0;
            opt[2] = 1;
            opt[3] = 4;
            sockcall(SYS_SETSOCKOPT, RFD_B, SOL_IPV6, IPV6_HOPOPTS, (long)opt, v[3] % 2 ? 8 : 0);
        } else {
            static const long names[] = { IPV6_TCLASS, IPV6_RECVPKTINFO, 16 /* unicast hops */ };
            setopt_int(RFD_B, SOL_IPV6, names[v[3] % 3], (int)(v[3] % 5));
        }
        break;
    }
    case 8:
        // To IPv4 for good; it needs a mapped peer.
        setopt_int(RFD_B, SOL_IPV6, IPV6_ADDRFORM, AF_INET);
        break;
    case 9:
        if (fd == RFD_B) {
            if (v[2] % 3 == 0)
                to6.sin6_family = AF_UNSPEC;
            sockcall(SYS_CONNECT, fd, (long)&to6, sizeof(to6));
        } else {
            if (v[2] % 3 == 0)
                to.sin_family = AF_UNSPEC;
            sockcall(SYS_CONNECT, fd, (long)&to, sizeof(to));
        }
        break;
    case 10: {
        auto *f = (struct sock_filter *)(opt + 8);
        f[0] = { BPF_RET | BPF_K, 0, 0, 0xffff };
        *(uint16_t *)opt = 1;
        *(uint32_t *)(opt + 4) = (uint32_t)(unsigned long)f;
        if (v[2] % 3 == 0)
            sockcall(SYS_SETSOCKOPT, fd, SOL_SOCKET, SO_ATTACH_FILTER, (long)opt, 8);
        else if (v[2] % 3 == 1)
            setopt_int(fd, SOL_SOCKET, SO_DETACH_FILTER, 0);
        else
            setopt_int(fd, SOL_SOCKET, v[3] % 2 ? SO_REUSEPORT : SO_RCVBUF, (int)(v[3] % 3) * 1024);
        break;
    }
    }
}

void race_unix(const uint32_t *v)
{
    long fd = pick_fd(v[1], 4);
    static unsigned char buf[512];
    alignas(8) unsigned char ctl[64] = {};
    struct iovec iov = { buf, 1 + v[2] % sizeof(buf) };
    struct user_msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    switch (v[0] % 9) {
    case 0:
    case 1: {
        // Descriptors in flight, the sockets themselves among them.
        int n = 1 + (int)(v[3] % 3);
        auto *c = (struct cmsghdr *)ctl;
        c->cmsg_len = CMSG_LEN(4 * n);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        for (int i = 0; i < n; i++)
            ((int *)CMSG_DATA(c))[i] = (int)pick_fd(v[3] >> (4 + 3 * i), RFD_END - RFD_A);
        msg.msg_control = ctl;
        msg.msg_controllen = CMSG_SPACE(4 * n);
        sockcall(SYS_SENDMSG, fd, (long)&msg, MSG_DONTWAIT | MSG_NOSIGNAL);
        break;
    }
    case 2:
    case 3:
        msg.msg_control = ctl;
        msg.msg_controllen = sizeof(ctl);
        if (sockcall(SYS_RECVMSG, fd, (long)&msg, MSG_DONTWAIT | (v[2] % 3 ? 0 : MSG_PEEK)) >= 0)
            close_passed(ctl, msg.msg_controllen);
        break;
    case 4: {
        static const int offs[] = { 0, 1, -1, 10 };
        setopt_int(fd, SOL_SOCKET, SO_PEEK_OFF, offs[v[2] % 4]);
        break;
    }
    case 5: {
        static const long names[] = { SO_PASSCRED, SO_SNDBUF, SO_RCVBUF };
        setopt_int(fd, SOL_SOCKET, names[v[2] % 3], (int)(v[3] % 3) * 2048);
        break;
    }
    case 6: {
        int len = 12;
        static const long names[] = { SO_PEERCRED, SO_ERROR, SO_PEEK_OFF };
        sockcall(SYS_GETSOCKOPT, fd, SOL_SOCKET, names[v[2] % 3], (long)ctl, (long)&len);
        break;
    }
    case 7:
        sockcall(SYS_SHUTDOWN, fd, (long)(v[2] % 3));
        break;
    case 8:
        sockcall(SYS_SEND, fd, (long)buf, (long)iov.iov_len, MSG_DONTWAIT | MSG_NOSIGNAL);
        break;
    }
}

void race_netlink(const uint32_t *v)
{
    long fd = v[1] % 4 ? RFD_A : pick_fd(v[1] >> 2, 3);
    static unsigned char buf[8192];
    switch (v[0] % 9) {
    case 0:
    case 1:
        setopt_int(fd, SOL_NETLINK, v[0] % 10 ? NETLINK_DROP_MEMBERSHIP : NETLINK_ADD_MEMBERSHIP,
                   (int)(1 + v[2] % 40));
        break;
    case 2: {
        struct sockaddr_nl a = { AF_NETLINK, 0, 0, v[2] % 2 ? v[3] : 0 };
        sockcall(v[3] % 4 ? SYS_BIND : SYS_CONNECT, fd, (long)&a, sizeof(a));
        break;
    }
    case 3: {
        static const long names[] = { NETLINK_PKTINFO, NETLINK_BROADCAST_ERROR, NETLINK_NO_ENOBUFS,
                                      8 /* listen all */, 10 /* cap ack */, 11 /* ext ack */ };
        setopt_int(fd, SOL_NETLINK, names[v[2] % 6], (int)(v[3] % 2));
        break;
    }
    case 4: {
        int len = (int)(v[2] % 3) * 4;
        sockcall(SYS_GETSOCKOPT, fd, SOL_NETLINK, 9 /* list memberships */, (long)buf, (long)&len);
        break;
    }
    case 5:
    case 6: {
        // A dump: links, addresses or routes; the families of generic netlink.
        alignas(4) unsigned char m[32] = {};
        auto *h = (struct nlmsghdr *)m;
        static const uint16_t types[] = { 18, 22, 26 };
        h->nlmsg_len = 32;
        h->nlmsg_type = fd == RFD_B ? 16 : types[v[2] % 3];
        h->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        h->nlmsg_seq = v[3];
        m[16] = fd == RFD_B ? 3 : (v[2] % 2 ? AF_INET : AF_INET6);
        m[17] = 1;
        struct sockaddr_nl a = { AF_NETLINK, 0, 0, 0 };
        sockcall(SYS_SENDTO, fd, (long)m, sizeof(m), MSG_DONTWAIT, (long)&a, sizeof(a));
        break;
    }
    case 7:
        sockcall(SYS_RECV, fd, (long)buf, v[2] % 2 ? sizeof(buf) : 64, MSG_DONTWAIT);
        break;
    case 8:
        setopt_int(fd, SOL_SOCKET, v[2] % 2 ? SO_RCVBUF : SO_SNDBUF, (int)(v[3] % 4) * 1024);
        break;
    }
}

// Eventfd and epoll bouts share their objects: A and B counters (B a timer
// that keeps firing in the epoll bouts), C and D epoll sets.
void race_event(const uint32_t *v, bool nested)
{
    static const long targets[] = { RFD_A, RFD_B, RFD_C, RFD_D, RFD_PR, RFD_PW, RFD_FILE };
    long ep = v[1] % 2 ? RFD_C : RFD_D;
    long fd = targets[v[2] % (nested ? 7 : 2)];
    switch (v[0] % 10) {
    case 0:
    case 1: {
        static const uint64_t values[] = { 1, 2, 0xfffffffffffffffeull, 0 };
        uint64_t x = values[v[3] % 4];
        u_sys(__NR_write, v[3] % 8 ? RFD_A + (long)(v[3] % 2) : RFD_PW, (long)&x, 8);
        break;
    }
    case 2: {
        uint64_t x;
        u_sys(__NR_read, RFD_A + (long)(v[3] % 2), (long)&x, 8);
        break;
    }
    case 3:
    case 4:
    case 5: {
        static const uint32_t events[] = { EPOLLIN, EPOLLIN | EPOLLET, EPOLLIN | EPOLLONESHOT,
                                           EPOLLIN | EPOLLOUT, EPOLLIN | (1u << 28) /* exclusive */,
                                           EPOLLIN | 0x2000 /* peer hang-up */ };
        struct epoll_event e = { events[v[3] % 6], v[3] };
        u_sys(__NR_epoll_ctl, ep, (long)(1 + v[0] % 3), fd, (long)&e);
        break;
    }
    case 6:
    case 7: {
        struct epoll_event e[4];
        u_sys(__NR_epoll_wait, ep, (long)e, 4, 0);
        break;
    }
    case 8: {
        struct pollfd p[2] = { { (int)fd, POLLIN, 0 }, { (int)ep, POLLIN, 0 } };
        u_sys(__NR_poll, (long)p, 2, 0);
        break;
    }
    default:
        // A new object under the number the others use.
        put_at(nested ? u_sys(__NR_epoll_create1, 0) : u_sys(__NR_eventfd2, 0, EFD_NONBLOCK), fd);
        break;
    }
}

void race_signalfd(const uint32_t *v)
{
    static const uint32_t masks[] = { 1u << (SIGUSR1 - 1), 1u << (SIGUSR2 - 1),
                                      1u << (SIGUSR1 - 1) | 1u << (SIGUSR2 - 1), 0 };
    switch (v[0] % 7) {
    case 0:
    case 1: {
        uint32_t mask[2] = { masks[v[2] % 4], v[2] % 4 == 3 ? 1u << (40 - 33) : 0 };
        if (v[3] % 4)
            u_sys(__NR_signalfd4, RFD_A, (long)mask, 8, 0);
        else
            put_at(u_sys(__NR_signalfd4, -1, (long)mask, 8, SFD_NONBLOCK), RFD_A);
        break;
    }
    case 2:
    case 3: {
        struct signalfd_siginfo si[2];
        u_sys(__NR_read, RFD_A, (long)si, v[2] % 2 ? sizeof(si) : sizeof(si[0]));
        break;
    }
    case 4: {
        // Signals the racers all keep blocked, to one of them.
        static const long sigs[] = { SIGUSR1, SIGUSR2, 40 };
        long pid = race_pids[v[2] % (uint32_t)race_threads];
        if (pid > 0)
            u_sys(__NR_kill, pid, sigs[v[3] % 3]);
        break;
    }
    case 5: {
        struct epoll_event e = { EPOLLIN, 0 };
        u_sys(__NR_epoll_ctl, RFD_B, (long)(1 + v[2] % 3), RFD_A, (long)&e);
        break;
    }
    case 6: {
        struct epoll_event e[2];
        u_sys(__NR_epoll_wait, RFD_B, (long)e, 2, 0);
        struct pollfd p = { (int)RFD_A, POLLIN, 0 };
        u_sys(__NR_poll, (long)&p, 1, 0);
        break;
    }
    }
}

// What a notification group sees: files made, written, renamed and removed.
void race_file_event(uint32_t v)
{
    switch (v % 5) {
    case 0: {
        long fd = u_sys(__NR_open, (long)"d/g", O_RDWR | O_CREAT, 0644);
        if (fd >= 0) {
            u_sys(__NR_write, fd, (long)"x", 1);
            u_sys(__NR_close, fd);
        }
        break;
    }
    case 1:
        u_sys(__NR_write, RFD_FILE, (long)"y", 1);
        break;
    case 2:
        u_sys(__NR_rename, (long)"d/g", (long)"h");
        break;
    case 3:
        u_sys(__NR_unlink, (long)(v & 8 ? "h" : "d/g"));
        break;
    default:
        if (u_sys(__NR_rmdir, (long)"d") != 0)
            u_sys(__NR_mkdir, (long)"d", 0755);
        break;
    }
}

const char *const race_paths[] = { ".", "f", "d", "d/g" };

void race_inotify(const uint32_t *v)
{
    long fd = v[1] % 2 ? RFD_A : RFD_B;
    static unsigned char buf[4096];
    switch (v[0] % 7) {
    case 0:
    case 1: {
        static const uint32_t masks[] = { IN_ALL_EVENTS, 0x2 | 0x20, 0x100 | 0x200, IN_ALL_EVENTS };
        uint32_t m = masks[v[2] % 4] | (v[3] % 4 ? 0 : IN_ONESHOT) | (v[3] % 3 ? 0 : IN_MASK_ADD);
        u_sys(__NR_inotify_add_watch, fd, (long)race_paths[v[2] % 4], (long)m);
        break;
    }
    case 2:
        u_sys(__NR_inotify_rm_watch, fd, (long)(1 + v[2] % 4));
        break;
    case 3:
        u_sys(__NR_read, fd, (long)buf, v[2] % 2 ? sizeof(buf) : 16);
        break;
    case 4:
    case 5:
    case 6:
        race_file_event(v[2]);
        break;
    }
}

void race_fanotify(const uint32_t *v)
{
    long fd = v[1] % 2 ? RFD_A : RFD_B;
    alignas(8) static unsigned char buf[1024];
    switch (v[0] % 7) {
    case 0:
    case 1:
    case 2: {
        static const uint32_t masks[] = { FAN_OPEN | FAN_CLOSE, FAN_MODIFY, FAN_ACCESS | FAN_ONDIR,
                                          FAN_OPEN | FAN_EVENT_ON_CHILD };
        static const uint32_t how[] = { FAN_MARK_ADD, FAN_MARK_ADD, FAN_MARK_REMOVE,
                                        FAN_MARK_FLUSH };
        uint32_t flags = how[v[0] % 8 == 0 ? 0 : v[3] % 4];
        if (v[3] % 5 == 0)
            flags |= FAN_MARK_MOUNT;
        if (v[3] % 7 == 0)
            flags |= FAN_MARK_IGNORED_MASK;
        u_sys(__NR_fanotify_mark, fd, (long)flags, (long)masks[v[2] % 4], 0, AT_FDCWD,
              (long)race_paths[v[2] % 3]);
        break;
    }
    case 3: {
        // Every event brings a descriptor of its file.
        long n = u_sys(__NR_read, fd, (long)buf, v[2] % 2 ? sizeof(buf) : 24);
        for (long at = 0; at + 24 <= n;) {
            uint32_t len = *(uint32_t *)(buf + at);
            int efd = *(int *)(buf + at + 16);
            if (efd >= 0)
                u_sys(__NR_close, efd);
            if (len < 24)
                break;
            at += len;
        }
        break;
    }
    case 4:
    case 5:
    case 6:
        race_file_event(v[2]);
        break;
    }
}

void race_pipe(const uint32_t *v)
{
    static unsigned char buf[8192];
    long r = v[1] % 2 ? RFD_A : RFD_C, w = r + 1;
    switch (v[0] % 9) {
    case 0:
    case 1:
        u_sys(__NR_write, w, (long)buf, 1 + (long)(v[2] % sizeof(buf)));
        break;
    case 2:
        u_sys(__NR_read, r, (long)buf, 1 + (long)(v[2] % sizeof(buf)));
        break;
    case 3: {
        static const long sizes[] = { 4096, 8192, 65536, 1 << 20 };
        u_sys(__NR_fcntl64, v[3] % 2 ? r : w, F_SETPIPE_SZ, sizes[v[2] % 4]);
        break;
    }
    case 4: {
        long long off = 0;
        if (v[2] % 3 == 0)
            u_sys(__NR_splice, r, 0, RFD_FILE, (long)&off, 4096, SPLICE_F_NONBLOCK);
        else if (v[2] % 3 == 1)
            u_sys(__NR_splice, RFD_FILE, (long)&off, w, 0, 4096, SPLICE_F_NONBLOCK);
        else
            u_sys(__NR_tee, r, r == RFD_A ? RFD_D : RFD_B, 4096, SPLICE_F_NONBLOCK);
        break;
    }
    case 5: {
        struct iovec iov = { buf, 1 + v[2] % 8192 };
        u_sys(__NR_vmsplice, w, (long)&iov, 1, SPLICE_F_NONBLOCK);
        break;
    }
    case 6: {
        int n;
        u_sys(__NR_ioctl, r, FIONREAD, (long)&n);
        u_sys(__NR_fcntl64, w, F_GETPIPE_SZ);
        break;
    }
    case 7: {
        struct pollfd p[2] = { { (int)r, POLLIN, 0 }, { (int)w, POLLOUT, 0 } };
        u_sys(__NR_poll, (long)p, 2, 0);
        break;
    }
    }
}

void race_keys(const uint32_t *v)
{
    static const char *const descs[] = { "a", "b", "k" };
    static unsigned char buf[256];
    long ring = v[1] % 3 ? race_ring1 : race_ring2;
    long key = v[2] % 3 ? race_key1 : ring;
    switch (v[0] % 12) {
    case 0:
    case 1:
        u_sys(__NR_add_key, (long)"user", (long)descs[v[2] % 3], (long)buf, (long)(1 + v[3] % 64), ring);
        break;
    case 2:
        u_sys(__NR_keyctl, KEYCTL_UPDATE, race_key1, (long)buf, (long)(1 + v[3] % 64));
        break;
    case 3:
        u_sys(__NR_keyctl, v[3] % 2 ? KEYCTL_REVOKE : KEYCTL_INVALIDATE, key);
        break;
    case 4:
        // Rings into each other: the second link must find the cycle.
        u_sys(__NR_keyctl, KEYCTL_LINK, v[3] % 2 ? race_ring1 : race_key1, v[3] % 3 ? race_ring2 : race_ring1);
        u_sys(__NR_keyctl, KEYCTL_LINK, race_ring2, race_ring1);
        break;
    case 5:
        u_sys(__NR_keyctl, KEYCTL_UNLINK, key, ring);
        break;
    case 6:
        u_sys(__NR_keyctl, KEYCTL_CLEAR, ring);
        break;
    case 7:
        u_sys(__NR_keyctl, KEYCTL_SEARCH, ring, (long)"user", (long)descs[v[2] % 3], 0);
        break;
    case 8:
        u_sys(__NR_keyctl, v[3] % 2 ? KEYCTL_READ : KEYCTL_DESCRIBE, key, (long)buf, (long)(v[2] % sizeof(buf)));
        break;
    case 9:
        u_sys(__NR_keyctl, KEYCTL_SETPERM, key, (long)(v[3] % 2 ? 0x3f3f0000u : 0x3f010000u));
        break;
    case 10:
        u_sys(__NR_keyctl, KEYCTL_SET_TIMEOUT, key, (long)(v[3] % 2));
        break;
    default:
        u_sys(__NR_add_key, (long)"keyring", (long)(v[3] % 2 ? "race2" : "race3"), 0, 0, ring);
        break;
    }
}

// The descriptor table itself: an object's number closed, replaced or
// copied while the others use it.
void race_fd_call(const uint32_t *v)
{
    long fd = pick_fd(v[1], RFD_END - RFD_A), other = pick_fd(v[2], RFD_END - RFD_A);
    switch (v[0] % 5) {
    case 0:
        u_sys(__NR_close, fd);
        break;
    case 1:
        u_sys(__NR_dup2, other, fd);
        break;
    case 2:
        u_sys(__NR_dup3, other, fd, O_CLOEXEC);
        break;
    case 3: {
        long d = u_sys(__NR_fcntl64, fd, F_DUPFD, RFD_A);
        if (d >= RFD_END)
            u_sys(__NR_close, d);
        break;
    }
    default:
        u_sys(__NR_dup2, v[3] % 2 ? RFD_PR : RFD_FILE, fd);
        break;
    }
}

void race_call(const race_op &o)
{
    switch (o.kind) {
    case RK_PACKET: race_packet(o.v); break;
    case RK_TIMERFD: race_timerfd(o.v); break;
    case RK_TCP: race_tcp(o.v); break;
    case RK_UDP: race_udp(o.v); break;
    case RK_UNIX: race_unix(o.v); break;
    case RK_NETLINK: race_netlink(o.v); break;
    case RK_EVENTFD: race_event(o.v, false); break;
    case RK_EPOLL: race_event(o.v, true); break;
    case RK_SIGNALFD: race_signalfd(o.v); break;
    case RK_INOTIFY: race_inotify(o.v); break;
    case RK_FANOTIFY: race_fanotify(o.v); break;
    case RK_PIPE: race_pipe(o.v); break;
    case RK_KEYS: race_keys(o.v); break;
    default: race_fd_call(o.v); break;
    }
}

// The set-up calls a bout of each kind may open with: the first words of
// its race_op, which pick the call in the kind's function.
uint32_t race_opening(rng &r, uint32_t k)
{
    static const uint8_t packet[] = { 0, 1, 2, 6, 6, 6, 6, 6, 7, 13 };
    static const uint8_t timer[] = { 0, 0, 3, 5 };
    static const uint8_t tcp[] = { 0, 1, 2, 8 };
    static const uint8_t udp[] = { 0, 5, 6, 7, 8, 10 };
    static const uint8_t unx[] = { 0, 4, 5 };
    static const uint8_t nl[] = { 0, 2, 3, 5 };
    static const uint8_t event[] = { 0, 3, 3 };
    static const uint8_t sig[] = { 0, 5 };
    static const uint8_t ino[] = { 0, 2 };
    static const uint8_t fan[] = { 0, 0, 1 };
    static const uint8_t pipe[] = { 3, 0, 5 };
    static const uint8_t keys[] = { 0, 3, 4, 6 };
    struct { const uint8_t *calls; uint32_t n; } const table[RK_COUNT] = {
        { packet, sizeof(packet) }, { timer, sizeof(timer) }, { tcp, sizeof(tcp) },
        { udp, sizeof(udp) }, { unx, sizeof(unx) }, { nl, sizeof(nl) },
        { event, sizeof(event) }, { sig, sizeof(sig) }, { event, sizeof(event) },
        { ino, sizeof(ino) }, { fan, sizeof(fan) }, { pipe, sizeof(pipe) }, { keys, sizeof(keys) },
    };
    return table[k].calls[r.below(table[k].n)];
}

// The kinds a run may pick (bit K for kind K): all but to chase one fault.
uint32_t race_kinds = (1u << RK_COUNT) - 1;

uint32_t race_pick_kind(rng &r)
{
    uint32_t total = 0;
    for (uint32_t k = 0; k < RK_COUNT; k++)
        total += race_kinds & 1u << k ? race_kind_weights[k] : 0;
    uint32_t x = r.below(total);
    for (uint32_t k = 0; k < RK_COUNT; k++) {
        uint32_t w = race_kinds & 1u << k ? race_kind_weights[k] : 0;
        if (x < w)
            return k;
        x -= w;
    }
    return 0;
}

// A bout's plan, from (seed, round, bout) alone: its kind and every racer's
// calls. The first call is the same for all; each pass sets its target word
// (v[1]) to aim it at that pass's object.
uint32_t race_plan_bout(long seed, long round, int bout)
{
    rng r = { (uint64_t)seed * 0x100000001b3ull ^ (uint64_t)round << 20 ^ (uint64_t)bout << 8 ^ 0x7ace };
    uint32_t k = race_pick_kind(r);
    race_op first = { k, { race_opening(r, k), 0, r.next(), r.next() } };
    for (int t = 0; t < race_threads; t++) {
        rng rt = { r.s ^ (uint64_t)(t + 1) * 0x9e3779b97f4a7c15ull };
        race_plan[t][0] = first;
        for (int i = 1; i < RACE_OPS; i++) {
            race_op &o = race_plan[t][i];
            o.kind = rt.below(16) ? k : RK_COUNT;
            for (uint32_t &w : o.v)
                w = rt.next();
        }
    }
    return k;
}

void race_wait_for(volatile uint32_t *word, uint32_t value)
{
    // Woken by every change; the time-out only covers a wake-up that came
    // between the look and the wait.
    struct timespec ts = { 0, 50000000 };
    for (uint32_t seen; (seen = __atomic_load_n(word, __ATOMIC_ACQUIRE)) < value;)
        u_futex(word, 0 /* FUTEX_WAIT */, seen, &ts);
}

void race_bump(volatile uint32_t *word, uint32_t by)
{
    __atomic_add_fetch(word, by, __ATOMIC_RELEASE);
    u_futex(word, 1 /* FUTEX_WAKE */, 0x7fffffff);
}

int racer_main(void *arg)
{
    long t = (long)arg;
    race_pids[t] = u_getpid();
    progress[RACE_PID_SLOT + t] = race_pids[t];
    uint32_t cpu_mask = 1u << (t % race_cpus);
    u_sched_setaffinity(0, sizeof(cpu_mask), &cpu_mask);
    uint32_t passes_so_far = 0;
    for (uint32_t b = 0; b < (uint32_t)RACE_BOUTS; b++) {
        race_wait_for(&race_start, b + 1);
        uint32_t passes = race_passes[race_bout_kind], len = race_len[race_bout_kind];
        for (uint32_t p = 0; p < passes; p++) {
            // Woken one after another: all start together, on their CPUs.
            __atomic_add_fetch(&race_ready, 1, __ATOMIC_ACQ_REL);
            passes_so_far++;
            for (int spins = 0; __atomic_load_n(&race_ready, __ATOMIC_ACQUIRE) <
                                (uint32_t)race_threads * passes_so_far;)
                if (++spins > 1000)
                    u_sched_yield();
            race_pass = p;
            race_op first = race_plan[t][0];
            first.v[1] = 4 * p;
            race_call(first);
            for (uint32_t i = 1; i < len; i++)
                if (race_plan[t][i].kind != RK_COUNT || p + 1 == passes)
                    race_call(race_plan[t][i]);
        }
        race_bump(&race_done, 1);
    }
    return 0;
}

[[noreturn]] void race_child_main(long seed, long round, bool verbose)
{
    u_sys(__NR_setsid);
    for (long fd = 0; fd < 64; fd++)
        u_sys(__NR_close, fd);
    long null = u_sys(__NR_open, (long)"/dev/null", O_RDWR);
    u_sys(__NR_dup2, null, 1);
    u_sys(__NR_dup2, null, 2);
    u_sys(__NR_chdir, (long)WORK);
    set_limit(RLIMIT_NOFILE, RACE_NOFILE);
    set_limit(RLIMIT_AS, 64 << 20);
    set_limit(RLIMIT_FSIZE, 256 << 10);
    set_limit(RLIMIT_CORE, 0);
    // A write to a closed pipe or socket, or past the file limit, is a call
    // like any other here.
    p_sigaction ign = { SIG_IGN, 0, 0, { 0, 0 } };
    u_sys(__NR_rt_sigaction, SIGPIPE, (long)&ign, 0, 8);
    u_sys(__NR_rt_sigaction, SIGXFSZ, (long)&ign, 0, 8);
    // The signals the signalfd bouts send stay pending for it.
    uint32_t block[2] = { 1u << (SIGUSR1 - 1) | 1u << (SIGUSR2 - 1), 1u << (40 - 33) };
    u_sys(__NR_rt_sigprocmask, SIG_BLOCK, (long)block, 0, 8);
    u_sys(__NR_keyctl, KEYCTL_JOIN_SESSION_KEYRING, 0);
    race_start = 0;
    race_ready = 0;
    race_done = 0;
    for (int t = 0; t < race_threads; t++)
        race_pids[t] = 0;
    uint32_t kinds[RACE_BOUTS];
    kinds[0] = race_plan_bout(seed, round, 0);
    race_make(kinds[0]);
    for (long t = 0; t < race_threads; t++)
        if (u_spawn(racer_main, (void *)t, 0x400 /* CLONE_FILES */, nullptr) < 0)
            u_exit(1);
    progress[1] = SETUP_DONE;
    for (int b = 0; b < RACE_BOUTS; b++) {
        if (b) {
            kinds[b] = race_plan_bout(seed, round, b);
            race_make(kinds[b]);
        }
        progress[2 + b] = kinds[b];
        race_bout_kind = kinds[b];
        race_bump(&race_start, 1);
        race_wait_for(&race_done, (uint32_t)(race_threads * (b + 1)));
        progress[0] = b + 1;
        progress[2 + RACE_BOUTS + b] = (long)(now(CLK_MONOTONIC) / 1000);
        for (int i = 0; i < RACE_MAPS; i++)
            race_map_take((uint32_t)i);
        for (long fd = 3; fd < RACE_NOFILE; fd++)
            u_sys(__NR_close, fd);
        if (kinds[b] == RK_KEYS)
            u_sys(__NR_keyctl, KEYCTL_CLEAR, KEY_SPEC_SESSION_KEYRING);
        // The notification bouts' files, for the next bout's events.
        u_sys(__NR_unlink, (long)"d/g");
        u_sys(__NR_unlink, (long)"h");
        u_sys(__NR_rmdir, (long)"d");
    }
    (void)verbose;
    for (;;) {
        int st;
        if (u_wait4(-1, &st, __WALL, nullptr) == -ECHILD)
            break;
    }
    u_exit(0);
}

// The kernel's taint flags (/proc/sys/kernel/tainted), -1 unreadable.
long read_taint()
{
    char buf[32];
    if (p_read_text("/proc/sys/kernel/tainted", buf, sizeof buf) <= 0)
        return -1;
    return parse_num(buf, -1);
}

int race_cpu_count()
{
    uint32_t mask[8] = {};
    long n = u_sched_getaffinity(0, sizeof(mask), mask);
    int cpus = 0;
    for (long i = 0; i < n / 4; i++)
        cpus += __builtin_popcount(mask[i]);
    return cpus > 0 ? cpus : 1;
}

// fuzz race SEED ROUNDS [THREADS [FIRST [v [KINDS]]]]: each round a child as
// above; any kernel report fails the run (the runner judges that), and so
// do racers that outlive SIGKILL and a kernel that is tainted at the end.
int race_main(long seed, long rounds, long threads, long first, bool verbose, long kinds)
{
    if (kinds > 0)
        race_kinds = (uint32_t)kinds & ((1u << RK_COUNT) - 1);
    if (!race_kinds)
        race_kinds = (1u << RK_COUNT) - 1;
    race_cpus = race_cpu_count();
    // Two on each CPU: one that waits for a lock the other CPU's racer
    // holds lets its partner into the same call.
    race_threads = (int)(threads > 0 ? threads : 2 * race_cpus);
    if (race_threads > RACE_MAX_THREADS)
        race_threads = RACE_MAX_THREADS;
    u_puts("fuzz: race, seed ");
    u_putnum(seed);
    u_puts(", rounds ");
    u_putnum(first);
    u_puts("..");
    u_putnum(first + rounds - 1);
    u_puts(", ");
    u_putnum(race_threads);
    u_puts(" racers on ");
    u_putnum(race_cpus);
    u_puts(" CPUs, ");
    u_putnum(RACE_BOUTS);
    u_puts(" bouts of ");
    u_putnum(RACE_OPS);
    u_puts(" calls each\n");
    long taint = read_taint();
    long bouts = 0, timed_out = 0;
    uint32_t per_kind[RK_COUNT] = {};
    for (long k = first; k < first + rounds && !failed; k++) {
        // With the guest's uptime: how long a fault took to find.
        long long up = now(CLK_MONOTONIC) / MS;
        u_puts("fuzz: round ");
        u_putnum(k);
        u_puts(" at ");
        u_putnum((long)(up / 1000));
        u_puts(".");
        u_putnum((long)(up % 1000 / 100));
        u_puts(" s\n");
        if (verbose)
            for (int b = 0; b < RACE_BOUTS; b++) {
                uint32_t kind = race_plan_bout(seed, k, b);
                u_puts("fuzz:   bout ");
                u_putnum(b);
                u_puts(" ");
                u_puts(race_kind_names[kind]);
                u_puts(", opening call ");
                u_putnum(race_plan[0][0].v[0]);
                u_puts("\n");
            }
        fresh_work_dir();
        for (int i = 0; i < RACE_PID_SLOT + RACE_MAX_THREADS; i++)
            progress[i] = 0;
        long pid = u_fork();
        if (pid < 0) {
            fail(k, "fork");
            break;
        }
        if (pid == 0)
            race_child_main(seed, k, verbose);
        race_pgid = pid;
        int status = 0;
        bool ended = false;
        for (int t = 0; t < RACE_ROUND_TICKS && !ended; t++) {
            if (u_wait4(pid, &status, WNOHANG | __WALL, nullptr) == pid)
                ended = true;
            else
                sleep_ms(10);
            if (!ended && t && t % RACE_REPORT_TICKS == 0)
                show_racers(k, t / 100);
        }
        if (!ended) {
            timed_out++;
            u_puts("fuzz: round ");
            u_putnum(k);
            u_puts(" stopped at the time limit in bout ");
            u_putnum(progress[0]);
            u_puts("\n");
        }
        for (long b = 0; b < progress[0]; b++) {
            per_kind[progress[2 + b]]++;
            if (verbose) {
                u_puts("fuzz:   bout ");
                u_putnum(b);
                u_puts(" ");
                u_puts(race_kind_names[progress[2 + b]]);
                u_puts(" ended at ");
                u_putnum(progress[2 + RACE_BOUTS + b]);
                u_puts(" us\n");
            }
        }
        bouts += progress[0];
        if (progress[1] != SETUP_DONE)
            fail(k, "the racers did not start");
        kill_all_fuzz_processes();
        reap_all(k);
        race_pgid = 0;
    }
    u_sys(__NR_umount2, (long)WORK, MNT_DETACH);
    u_puts("fuzz: ");
    u_putnum(bouts);
    u_puts(" bouts (");
    for (uint32_t kind = 0; kind < RK_COUNT; kind++) {
        u_puts(kind ? ", " : "");
        u_puts(race_kind_names[kind]);
        u_puts(" ");
        u_putnum(per_kind[kind]);
    }
    u_puts("), ");
    u_putnum(timed_out);
    u_puts(" rounds stopped at the time limit\n");
    long now_taint = read_taint();
    if (now_taint != taint) {
        u_puts("fuzz: FAIL the kernel is tainted: ");
        u_putnum(now_taint);
        u_puts("\n");
        failed = true;
    }
    u_puts(failed ? "fuzz: failed\n" : "fuzz: done\n");
    return failed ? 1 : 0;
}

call calls[MAX_CALLS];

} // namespace

int main(int argc, char **argv, char **envp)
{
    if (argc > 1 && !u_memcmp(argv[1], "race", 5)) {
        if (u_getuid() != 0 || !map_areas()) {
            u_puts("fuzz: FAIL needs root to start and memory for its areas\n");
            return 1;
        }
        u_sys(__NR_prctl, PR_SET_CHILD_SUBREAPER, 1);
        mount_if_missing("/proc", "proc");
        mount_if_missing("/dev", "devtmpfs");
        bring_loopback_up();
        return race_main(parse_num(argc > 2 ? argv[2] : nullptr, 1),
                         parse_num(argc > 3 ? argv[3] : nullptr, 20),
                         parse_num(argc > 4 ? argv[4] : nullptr, 0),
                         parse_num(argc > 5 ? argv[5] : nullptr, 0), argc > 6 && argv[6][0] == 'v',
                         parse_num(argc > 7 ? argv[7] : nullptr, 0));
    }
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
    bring_loopback_up();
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
