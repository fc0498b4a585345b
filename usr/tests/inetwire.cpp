// IPv4 on the NE2000 card wired to the host frame peer (tools/netpeer.py),
// whose address is 10.0.2.2 and whose text commands go to its UDP port
// 7001. The busybox script inetpeerapplets.sh drives it with arguments:
//   inetwire cmd WORDS...       the peer's answer to a command, printed
//   inetwire expect PORT LEN SEED WORDS...
//                               a command after which a datagram of LEN
//                               bytes pattern(SEED, i) is waiting on PORT
//   inetwire echo LEN           a LEN-byte datagram to the peer comes back
//                               byte-exact (10,000 bytes go in fragments)
//   inetwire pmtu               a DF datagram meets "fragmentation needed"
//                               with MTU 1000: the error queue, IP_MTU (of
//                               this socket and of a new one), the local
//                               refusal, and a datagram that fits
//   inetwire unreach ADDR       a datagram to an address nobody answers
//                               ends in EHOSTUNREACH on the socket
//   inetwire ping ADDR allowed|refused
//                               echo through a ping socket as nobody, or
//                               its refusal
//   inetwire igmp DEV-ADDR      joining and leaving a group, and the peer's
//                               queries of versions 3 and 2, as the peer
//                               sees the reports
#include <tovra_user_check.h>
#include <tovra_user_packet.h>
#include <tovra_user_pipes.h>
#include <uapi/tovra/in.h>
#include <uapi/tovra/errqueue.h>

namespace {

constexpr uint32_t be32(uint32_t v)
{
    return (v >> 24) | ((v >> 8) & 0xff00) | ((v << 8) & 0xff0000) | (v << 24);
}
constexpr uint32_t PEER = be32(0x0a000202);  // 10.0.2.2
constexpr uint16_t CTRL_PORT = 7001;
constexpr int wait_ms = 30000;  // against hangs only

unsigned char pattern(uint32_t seq, uint32_t i) { return (unsigned char)(seq * 7 + i * 13 + (i >> 8)); }

struct sockaddr_in sin(uint32_t addr, uint16_t port)
{
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = be16(port);
    a.sin_addr.s_addr = addr;
    return a;
}

long udp_socket(uint16_t port)
{
    long fd = sc(SYS_SOCKET, AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a = sin(0, port);
    if (fd >= 0 && sc(SYS_BIND, fd, (long)&a, sizeof(a)) < 0) {
        u_sys(__NR_close, fd);
        return -1;
    }
    return fd;
}

long in_connect(long fd, uint32_t addr, uint16_t port)
{
    struct sockaddr_in a = sin(addr, port);
    return sc(SYS_CONNECT, fd, (long)&a, sizeof(a));
}

long setint(long fd, int level, int name, int v)
{
    return sc(SYS_SETSOCKOPT, fd, level, name, (long)&v, sizeof(v));
}

long getint(long fd, int level, int name)
{
    int v = 0x7eadbeef, len = sizeof(v);
    long r = sc(SYS_GETSOCKOPT, fd, level, name, (long)&v, (long)&len);
    return r < 0 ? r : v;
}

short poll_one(long fd, short events, int ms)
{
    struct pollfd p = { (int)fd, events, 0 };
    return p_poll(&p, 1, ms) == 1 ? p.revents : 0;
}

bool parse_addr(const char *s, uint32_t *out)
{
    uint32_t v = 0;
    for (int part = 0; part < 4; part++) {
        uint32_t n = 0;
        int digits = 0;
        for (; *s >= '0' && *s <= '9' && digits < 4; s++, digits++)
            n = n * 10 + (uint32_t)(*s - '0');
        if (!digits || n > 255 || *s != (part < 3 ? '.' : 0))
            return false;
        s++;
        v = v << 8 | n;
    }
    *out = be32(v);
    return true;
}

long parse_num(const char *s)
{
    long n = 0;
    if (!*s)
        return -1;
    for (; *s; s++) {
        if (*s < '0' || *s > '9' || n > 1000000)
            return -1;
        n = n * 10 + (*s - '0');
    }
    return n;
}

// The peer's answer to the words, in `answer`; its length or -1.
char answer[2048];
long peer_command(int n, char **words)
{
    static char text[512];
    size_t len = 0;
    for (int i = 0; i < n; i++) {
        size_t w = u_strlen(words[i]);
        if (len + w + 1 >= sizeof(text))
            return -1;
        __builtin_memcpy(text + len, words[i], w);
        len += w;
        text[len++] = ' ';
    }
    long fd = udp_socket(0);
    if (fd < 0 || in_connect(fd, PEER, CTRL_PORT) < 0 || sc(SYS_SEND, fd, (long)text, len, 0) != (long)len)
        return -1;
    // The peer sends a few frames at a time (its card's ring holds no
    // more): "more N" asks for "next".
    long got = -1;
    for (;;) {
        got = -1;
        if (poll_one(fd, POLLIN, wait_ms) & POLLIN)
            got = sc(SYS_RECV, fd, (long)answer, sizeof(answer) - 1, MSG_DONTWAIT);
        if (got < 5 || u_memcmp(answer, "more ", 5) != 0)
            break;
        if (sc(SYS_SEND, fd, (long)"next", 4, 0) != 4) {
            got = -1;
            break;
        }
    }
    u_sys(__NR_close, fd);
    answer[got > 0 ? got : 0] = 0;
    return got;
}

bool peer_ok(const char *line)
{
    char *words[8];
    int n = 0;
    static char buf[128];
    size_t len = u_strlen(line);
    if (len >= sizeof(buf))
        return false;
    __builtin_memcpy(buf, line, len + 1);
    for (char *p = buf; *p && n < 8;) {
        words[n++] = p;
        while (*p && *p != ' ')
            p++;
        if (*p)
            *p++ = 0;
    }
    return peer_command(n, words) >= 2 && answer[0] == 'o' && answer[1] == 'k';
}

bool has(const char *text, const char *word)
{
    size_t w = u_strlen(word);
    for (; *text; text++)
        if (u_memcmp(text, word, w) == 0)
            return true;
    return false;
}

// Waits for a line among the peer's records (the guest's reports and
// errors come on their own timers); the bound is against hangs only.
bool peer_recorded(const char *line)
{
    for (int i = 0; i < wait_ms / 50; i++) {
        char *words[1] = { (char *)"records" };
        if (peer_command(1, words) >= 0 && has(answer, line))
            return true;
        p_sleep_ms(50);
    }
    return false;
}

// A LEN-byte datagram of pattern(seed, i) waiting on fd.
bool datagram_is(long fd, long len, uint32_t seed, const char *name)
{
    static unsigned char buf[65536];
    long got = -1;
    if (poll_one(fd, POLLIN, wait_ms) & POLLIN)
        got = sc(SYS_RECV, fd, (long)buf, sizeof(buf), MSG_DONTWAIT);
    long bad = -1;
    for (long i = 0; got == len && i < len && bad < 0; i++)
        if (buf[i] != pattern(seed, (uint32_t)i))
            bad = i;
    bool ok = got == len && bad < 0;
    char detail[64], *p = detail;
    if (got < 0)
        *p++ = '-';
    p = u_put_decimal(p, (unsigned long)(got < 0 ? -got : got));
    *p++ = ' ';
    p = u_put_decimal(p, (unsigned long)(bad < 0 ? 0 : bad));
    *p = 0;
    check(name, ok, detail);
    return ok;
}

int expect_datagram(int argc, char **argv)
{
    long port = parse_num(argv[2]), len = parse_num(argv[3]), seed = parse_num(argv[4]);
    long fd = port > 0 ? udp_socket((uint16_t)port) : -1;
    check("inetwire: bound", fd >= 0, argv[2]);
    if (fd < 0 || len < 0 || seed < 0)
        return 1;
    long r = peer_command(argc - 5, argv + 5);
    check("inetwire: the peer answers", r >= 2 && answer[0] == 'o', answer);
    datagram_is(fd, len, (uint32_t)seed, "inetwire: the datagram");
    return all_ok ? 0 : 1;
}

int echo(long len)
{
    static unsigned char out[65536];
    long fd = udp_socket(0);
    check("echo: connected", fd >= 0 && in_connect(fd, PEER, 4000) == 0, "");
    for (long i = 0; i < len; i++)
        out[i] = pattern((uint32_t)len, (uint32_t)i);
    expect("echo: sent", sc(SYS_SEND, fd, (long)out, len, 0), len);
    datagram_is(fd, len, (uint32_t)len, "echo: the datagram back");
    return all_ok ? 0 : 1;
}

// The error queue's first entry: its extended error, or errno 0.
struct sock_extended_err queued_error(long fd)
{
    static unsigned char ctl[256], data[2048];
    struct sock_extended_err ee = {};
    struct iovec iov = { data, sizeof(data) };
    struct user_msghdr m = {};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = ctl;
    m.msg_controllen = sizeof(ctl);
    if (sc(SYS_RECVMSG, fd, (long)&m, MSG_ERRQUEUE | MSG_DONTWAIT) < 0)
        return ee;
    for (auto *cm = (struct cmsghdr *)ctl; (unsigned char *)cm + sizeof(*cm) <= ctl + m.msg_controllen;
         cm = (struct cmsghdr *)((unsigned char *)cm + CMSG_ALIGN(cm->cmsg_len))) {
        if (cm->cmsg_len < CMSG_LEN(sizeof(ee)))
            break;
        if (cm->cmsg_level == SOL_IP && cm->cmsg_type == IP_RECVERR)
            __builtin_memcpy(&ee, CMSG_DATA(cm), sizeof(ee));
    }
    return ee;
}

int pmtu()
{
    static unsigned char out[1400];
    for (uint32_t i = 0; i < sizeof(out); i++)
        out[i] = pattern(972, i);
    long fd = udp_socket(0);
    check("pmtu: connected", fd >= 0 && in_connect(fd, PEER, 4001) == 0, "");
    expect("pmtu: IP_MTU_DISCOVER do", setint(fd, SOL_IP, IP_MTU_DISCOVER, IP_PMTUDISC_DO), 0);
    expect("pmtu: IP_RECVERR", setint(fd, SOL_IP, IP_RECVERR, 1), 0);
    expect("pmtu: IP_MTU at first", getint(fd, SOL_IP, IP_MTU), 1500);
    check("pmtu: the peer's link of 1000 bytes", peer_ok("mtu 1000"), answer);
    expect("pmtu: 1400 bytes with DF", sc(SYS_SEND, fd, (long)out, 1400, 0), 1400);
    check("pmtu: the error comes", (poll_one(fd, POLLERR, wait_ms) & POLLERR) != 0, "");
    struct sock_extended_err ee = queued_error(fd);
    check("pmtu: fragmentation needed, MTU 1000",
          ee.ee_errno == EMSGSIZE && ee.ee_origin == SO_EE_ORIGIN_ICMP && ee.ee_type == 3 &&
              ee.ee_code == 4 && ee.ee_info == 1000,
          "");
    expect("pmtu: the queue is empty then", (long)queued_error(fd).ee_errno, 0);
    expect("pmtu: IP_MTU after", getint(fd, SOL_IP, IP_MTU), 1000);
    // The route learnt it, not only this socket's copy of it.
    long fresh = udp_socket(0);
    check("pmtu: another socket connected", fresh >= 0 && in_connect(fresh, PEER, 4005) == 0, "");
    expect("pmtu: its IP_MTU", getint(fresh, SOL_IP, IP_MTU), 1000);
    u_sys(__NR_close, fresh);
    expect("pmtu: 1400 bytes refused here", sc(SYS_SEND, fd, (long)out, 1400, 0), -EMSGSIZE);
    ee = queued_error(fd);
    check("pmtu: the refusal queued, MTU 1000",
          ee.ee_errno == EMSGSIZE && ee.ee_origin == SO_EE_ORIGIN_LOCAL && ee.ee_info == 1000, "");
    expect("pmtu: 972 bytes fit", sc(SYS_SEND, fd, (long)out, 972, 0), 972);
    datagram_is(fd, 972, 972, "pmtu: and come back");
    check("pmtu: the peer's link back to 1500", peer_ok("mtu 0"), answer);
    return all_ok ? 0 : 1;
}

int unreach(uint32_t addr)
{
    long fd = udp_socket(0);
    check("unreach: connected", fd >= 0 && in_connect(fd, addr, 4002) == 0, "");
    expect("unreach: IP_RECVERR", setint(fd, SOL_IP, IP_RECVERR, 1), 0);
    expect("unreach: sent", sc(SYS_SEND, fd, (long)"x", 1, 0), 1);
    check("unreach: the error comes", (poll_one(fd, POLLERR, wait_ms) & POLLERR) != 0, "");
    // Reading the queue takes the socket's error too: that first.
    expect("unreach: EHOSTUNREACH", getint(fd, SOL_SOCKET, SO_ERROR), EHOSTUNREACH);
    struct sock_extended_err ee = queued_error(fd);
    check("unreach: host unreachable on the queue",
          ee.ee_errno == EHOSTUNREACH && ee.ee_origin == SO_EE_ORIGIN_ICMP && ee.ee_type == 3 && ee.ee_code == 1,
          "");
    return all_ok ? 0 : 1;
}

// Echo through a ping socket as nobody: refused (EACCES) unless the
// group range holds nobody's group; then the reply carries our data.
int ping(uint32_t addr, bool allowed)
{
    expect("ping: nobody", u_setresgid(65534, 65534, 65534) | u_setresuid(65534, 65534, 65534), 0);
    long fd = sc(SYS_SOCKET, AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
    if (!allowed) {
        expect("ping: refused outside the group range", fd, -EACCES);
        return all_ok ? 0 : 1;
    }
    check("ping: a ping socket", fd >= 0, "");
    static unsigned char req[8 + 300], rep[8 + 300 + 64];
    for (int seq = 1; seq <= 3; seq++) {
        req[0] = 8;
        req[6] = 0;
        req[7] = (unsigned char)seq;
        for (int i = 8; i < (int)sizeof(req); i++)
            req[i] = pattern((uint32_t)seq, (uint32_t)i);
        struct sockaddr_in to = sin(addr, 0);
        expect("ping: sent", sc(SYS_SENDTO, fd, (long)req, sizeof(req), 0, (long)&to, sizeof(to)),
               sizeof(req));
        long got = -1;
        if (poll_one(fd, POLLIN, wait_ms) & POLLIN)
            got = sc(SYS_RECV, fd, (long)rep, sizeof(rep), MSG_DONTWAIT);
        char detail[64], *p = detail;
        if (got < 0)
            *p++ = '-';
        p = u_put_decimal(p, (unsigned long)(got < 0 ? -got : got));
        *p++ = ' ';
        p = u_put_decimal(p, rep[0]);
        *p++ = ' ';
        p = u_put_decimal(p, rep[7]);
        *p = 0;
        check("ping: the reply", got == (long)sizeof(req) && rep[0] == 0 && rep[1] == 0 && rep[7] == seq &&
                                     u_memcmp(rep + 8, req + 8, sizeof(req) - 8) == 0,
              detail);
    }
    return all_ok ? 0 : 1;
}

int igmp(uint32_t local)
{
    constexpr uint32_t group = be32(0xef010203);  // 239.1.2.3
    long fd = udp_socket(0);
    struct ip_mreq mr = { { group }, { local } };
    check("igmp: records cleared", peer_ok("clear"), answer);
    expect("igmp: join", sc(SYS_SETSOCKOPT, fd, SOL_IP, IP_ADD_MEMBERSHIP, (long)&mr, sizeof(mr)), 0);
    check("igmp: the join's report", peer_recorded("igmp v3 report 239.1.2.3 type 4 sources 0 to 224.0.0.22"),
          answer);
    check("igmp: general query, version 3", peer_ok("clear") && peer_ok("igmp 3 0.0.0.0"), answer);
    check("igmp: its answer", peer_recorded("igmp v3 report 239.1.2.3 type 2 sources 0 to 224.0.0.22"),
          answer);
    check("igmp: general query, version 2", peer_ok("clear") && peer_ok("igmp 2 0.0.0.0"), answer);
    check("igmp: a version 2 report", peer_recorded("igmp v2 report 239.1.2.3 to 239.1.2.3"), answer);
    check("igmp: group query, version 2", peer_ok("clear") && peer_ok("igmp 2 239.1.2.3"), answer);
    check("igmp: its report", peer_recorded("igmp v2 report 239.1.2.3 to 239.1.2.3"), answer);
    check("igmp: records cleared again", peer_ok("clear"), answer);
    expect("igmp: leave", sc(SYS_SETSOCKOPT, fd, SOL_IP, IP_DROP_MEMBERSHIP, (long)&mr, sizeof(mr)), 0);
    check("igmp: the leave", peer_recorded("igmp v2 leave 239.1.2.3 to 224.0.0.2"), answer);
    return all_ok ? 0 : 1;
}

} // namespace

int main(int argc, char **argv, char **)
{
    const char *cmd = argc > 1 ? argv[1] : "";
    uint32_t addr = 0;
    if (!u_memcmp(cmd, "cmd", 4) && argc > 2) {
        if (peer_command(argc - 2, argv + 2) < 0) {
            u_puts("inetwire: no answer\n");
            return 1;
        }
        u_puts(answer);
        u_puts("\n");
        return 0;
    }
    if (!u_memcmp(cmd, "expect", 7) && argc > 5)
        return expect_datagram(argc, argv);
    if (!u_memcmp(cmd, "echo", 5) && argc == 3 && parse_num(argv[2]) >= 0 && parse_num(argv[2]) <= 65507)
        return echo(parse_num(argv[2]));
    if (!u_memcmp(cmd, "pmtu", 5))
        return pmtu();
    if (!u_memcmp(cmd, "unreach", 8) && argc == 3 && parse_addr(argv[2], &addr))
        return unreach(addr);
    if (!u_memcmp(cmd, "ping", 5) && argc == 4 && parse_addr(argv[2], &addr))
        return ping(addr, !u_memcmp(argv[3], "allowed", 8));
    if (!u_memcmp(cmd, "igmp", 5) && argc == 3 && parse_addr(argv[2], &addr))
        return igmp(addr);
    u_puts("usage: inetwire cmd|expect|echo|pmtu|unreach|ping|igmp ...\n");
    return 2;
}
