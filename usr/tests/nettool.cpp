// A small UDP client and server and a ping through a ping socket, for the
// shell scripts (busybox's nc has no UDP here, and its ping only raw
// sockets):
//   nettool send ADDR PORT TEXT   TEXT to ADDR:PORT over a connected socket;
//                                 prints "reply: TEXT" of the answer
//   nettool dns ADDR PORT NAME    an A query for NAME in the DNS wire
//                                 format; prints "A a.b.c.d" per record
//                                 of the answer, or "rcode N"
//   nettool listen PORT [SECONDS] one datagram to PORT within SECONDS (10):
//                                 prints "listening"
//                                 once bound, then "got: TEXT from A:P",
//                                 and answers "ack"
//   nettool ping ADDR COUNT       COUNT echo requests through a ping
//                                 socket, each answered before the next;
//                                 prints "N replies" (or the socket's
//                                 error: "socket: -ERRNO")
//   nettool echo6 ADDR PORT SIZE  one SIZE-byte datagram of a pattern to an
//                                 IPv6 echo server (ADDR in hex groups,
//                                 "::" allowed); prints "echoed SIZE" when
//                                 the same bytes came back
// Each waits at most ten seconds for its datagram; exit status 0 when the
// exchange happened, 1 otherwise.
#include <tovra_user_packet.h>
#include <uapi/tovra/in.h>
#include <uapi/tovra/in6.h>
#include <uapi/tovra/ipv6.h>

namespace {

constexpr int WAIT_MS = 10000;

bool parse_num(const char *s, unsigned long max, unsigned long *out)
{
    unsigned long v = 0;
    if (!*s)
        return false;
    for (; *s; s++) {
        if (*s < '0' || *s > '9')
            return false;
        v = v * 10 + (unsigned long)(*s - '0');
        if (v > max)
            return false;
    }
    *out = v;
    return true;
}

// A dotted quad into network order.
bool parse_addr(const char *s, uint32_t *out)
{
    uint8_t b[4];
    for (int i = 0; i < 4; i++) {
        unsigned long v = 0;
        int digits = 0;
        while (*s >= '0' && *s <= '9' && digits < 4)
            v = v * 10 + (unsigned long)(*s++ - '0'), digits++;
        if (!digits || v > 255 || *s != (i == 3 ? '\0' : '.'))
            return false;
        if (i < 3)
            s++;
        b[i] = (uint8_t)v;
    }
    *out = (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
    return true;
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Up to eight groups of one to four hex digits, at most one "::" standing
// for the missing ones (no dotted tail, no scope).
bool parse_addr6(const char *s, struct in6_addr *out)
{
    uint16_t head[8], tail[8];
    int nh = 0, nt = 0;
    bool gap = false;
    if (s[0] == ':' && s[1] == ':') {
        gap = true;
        s += 2;
    }
    while (*s) {
        unsigned v = 0;
        int digits = 0, d;
        while ((d = hex_digit(*s)) >= 0 && digits < 5)
            v = v << 4 | (unsigned)d, s++, digits++;
        if (!digits || digits > 4 || nh + nt == 8)
            return false;
        (gap ? tail[nt++] : head[nh++]) = (uint16_t)v;
        if (!*s)
            break;
        if (*s++ != ':')
            return false;
        if (*s == ':') {
            if (gap)
                return false;
            gap = true;
            s++;
        } else if (!*s) {
            return false;
        }
    }
    if (gap ? nh + nt > 7 : nh != 8)
        return false;
    for (int i = 0; i < 8; i++) {
        uint16_t g = i < nh ? head[i] : i >= 8 - nt ? tail[i - (8 - nt)] : 0;
        out->s6_addr[2 * i] = (uint8_t)(g >> 8);
        out->s6_addr[2 * i + 1] = (uint8_t)g;
    }
    return true;
}

void put_addr(uint32_t a)
{
    for (int i = 0; i < 4; i++) {
        u_putnum((long)((a >> (8 * i)) & 0xff));
        if (i < 3)
            u_puts(".");
    }
}

void put_text(const unsigned char *p, long n)
{
    static char line[256];
    long k = 0;
    for (long i = 0; i < n && k < (long)sizeof(line) - 1; i++)
        if (p[i] != '\n')
            line[k++] = p[i] >= 0x20 && p[i] < 0x7f ? (char)p[i] : '?';
    line[k] = 0;
    u_puts(line);
}

long udp_socket() { return sc(SYS_SOCKET, AF_INET, SOCK_DGRAM, 0); }

struct sockaddr_in sin(uint32_t addr, uint16_t port)
{
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = be16(port);
    a.sin_addr.s_addr = addr;
    return a;
}

// A socket connected to the address and port the arguments name, or -1.
long connected(const char *addr, const char *port)
{
    uint32_t a;
    unsigned long p;
    if (!parse_addr(addr, &a) || !parse_num(port, 65535, &p))
        return -1;
    long fd = udp_socket();
    struct sockaddr_in to = sin(a, (uint16_t)p);
    if (fd < 0 || sc(SYS_CONNECT, fd, (long)&to, sizeof(to)) != 0)
        return -1;
    return fd;
}

unsigned char buf[2048];

int send_text(const char *addr, const char *port, const char *text)
{
    long fd = connected(addr, port);
    if (fd < 0 || sc(SYS_SEND, fd, (long)text, (long)u_strlen(text), 0) != (long)u_strlen(text))
        return 1;
    if (!p_readable(fd, WAIT_MS))
        return 1;
    long n = sc(SYS_RECV, fd, (long)buf, sizeof(buf), 0);
    if (n < 0)
        return 1;
    u_puts("reply: ");
    put_text(buf, n);
    u_puts("\n");
    return 0;
}

uint16_t get16(const unsigned char *p) { return (uint16_t)(p[0] << 8 | p[1]); }

// Past the name at p (labels or a pointer), or nullptr beyond end.
const unsigned char *skip_name(const unsigned char *p, const unsigned char *end)
{
    while (p < end) {
        if ((*p & 0xc0) == 0xc0)
            return p + 2 <= end ? p + 2 : nullptr;
        if (*p == 0)
            return p + 1;
        p += 1 + *p;
    }
    return nullptr;
}

int dns_query(const char *addr, const char *port, const char *name)
{
    static unsigned char q[300];
    size_t len = u_strlen(name);
    if (len == 0 || len > 253)
        return 1;
    const unsigned char head[12] = { 0x7a, 0x31, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0 };
    for (int i = 0; i < 12; i++)
        q[i] = head[i];
    // The name as labels: each dot becomes the next label's length.
    size_t at = 12, mark = at++;
    for (size_t i = 0; i <= len; i++) {
        if (name[i] == '.' || name[i] == 0) {
            size_t l = at - mark - 1;
            if (l == 0 || l > 63)
                return 1;
            q[mark] = (unsigned char)l;
            mark = at++;
        } else {
            q[at++] = (unsigned char)name[i];
        }
    }
    q[mark] = 0;
    const unsigned char tail[4] = { 0, 1, 0, 1 };   // type A, class IN
    for (unsigned char t : tail)
        q[at++] = t;
    long fd = connected(addr, port);
    if (fd < 0 || sc(SYS_SEND, fd, (long)q, (long)at, 0) != (long)at || !p_readable(fd, WAIT_MS))
        return 1;
    long n = sc(SYS_RECV, fd, (long)buf, sizeof(buf), 0);
    if (n < 12 || buf[0] != q[0] || buf[1] != q[1] || !(buf[2] & 0x80))
        return 1;
    const unsigned char *p = buf + 12, *end = buf + n;
    if (get16(buf + 4) != 1 || !(p = skip_name(p, end)) || p + 4 > end)
        return 1;
    p += 4;
    unsigned rcode = buf[3] & 0xf, answers = get16(buf + 6);
    if (rcode) {
        u_puts("rcode ");
        u_putnum(rcode);
        u_puts("\n");
        return 0;
    }
    for (unsigned i = 0; i < answers; i++) {
        if (!(p = skip_name(p, end)) || p + 10 > end)
            return 1;
        uint16_t type = get16(p), rdlen = get16(p + 8);
        p += 10;
        if (p + rdlen > end)
            return 1;
        if (type == 1 && rdlen == 4) {
            u_puts("A ");
            put_addr((uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24);
            u_puts("\n");
        }
        p += rdlen;
    }
    return 0;
}

int listen_once(const char *port, const char *seconds)
{
    unsigned long p, secs = WAIT_MS / 1000;
    long fd = udp_socket();
    if (!parse_num(port, 65535, &p) || (seconds && !parse_num(seconds, 3600, &secs)) || fd < 0)
        return 1;
    struct sockaddr_in me = sin(0, (uint16_t)p);
    if (sc(SYS_BIND, fd, (long)&me, sizeof(me)) != 0)
        return 1;
    u_puts("listening\n");
    if (!p_readable(fd, (int)secs * 1000))
        return 1;
    struct sockaddr_in from = {};
    int flen = sizeof(from);
    long n = sc(SYS_RECVFROM, fd, (long)buf, sizeof(buf), 0, (long)&from, (long)&flen);
    if (n < 0)
        return 1;
    u_puts("got: ");
    put_text(buf, n);
    u_puts(" from ");
    put_addr(from.sin_addr.s_addr);
    u_puts(":");
    u_putnum(be16(from.sin_port));
    u_puts("\n");
    static const char ack[] = "ack";
    return sc(SYS_SENDTO, fd, (long)ack, 3, 0, (long)&from, flen) == 3 ? 0 : 1;
}

int ping(const char *addr, const char *count)
{
    uint32_t a;
    unsigned long n;
    if (!parse_addr(addr, &a) || !parse_num(count, 100, &n))
        return 1;
    long fd = sc(SYS_SOCKET, AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
    if (fd < 0) {
        u_puts("socket: ");
        u_putnum(fd);
        u_puts("\n");
        return 1;
    }
    struct sockaddr_in to = sin(a, 0);
    unsigned long replies = 0;
    for (unsigned long seq = 1; seq <= n; seq++) {
        // Echo request; the socket fills in the identifier and checksum.
        unsigned char req[8 + 24] = { 8, 0, 0, 0, 0, 0, (unsigned char)(seq >> 8), (unsigned char)seq };
        for (int i = 8; i < (int)sizeof(req); i++)
            req[i] = (unsigned char)(i * 7 + seq);
        if (sc(SYS_SENDTO, fd, (long)req, sizeof(req), 0, (long)&to, sizeof(to)) != sizeof(req))
            break;
        if (!p_readable(fd, WAIT_MS)) {
            u_puts("no reply to ");
            u_putnum((long)seq);
            u_puts("\n");
            break;
        }
        long got = sc(SYS_RECV, fd, (long)buf, sizeof(buf), 0);
        if (got != sizeof(req) || buf[0] != 0 || get16(buf + 6) != seq ||
            u_memcmp(buf + 8, req + 8, sizeof(req) - 8)) {
            u_puts("bad reply: ");
            u_putnum(got);
            u_puts(" bytes, type ");
            u_putnum(buf[0]);
            u_puts(", sequence ");
            u_putnum(get16(buf + 6));
            u_puts("\n");
            break;
        }
        replies++;
    }
    u_putnum((long)replies);
    u_puts(" replies\n");
    return replies == n ? 0 : 1;
}

// Byte i of a datagram: never periodic in a fragment's length, so a
// fragment placed at a wrong offset shows.
unsigned char pattern(long i) { return (unsigned char)(i * 7 + i / 251); }

int echo6(const char *addr, const char *port, const char *size)
{
    static unsigned char out[65507], in[65536];
    struct in6_addr a;
    unsigned long p, n;
    if (!parse_addr6(addr, &a) || !parse_num(port, 65535, &p) || !parse_num(size, sizeof(out), &n))
        return 1;
    long fd = sc(SYS_SOCKET, AF_INET6, SOCK_DGRAM, 0);
    struct sockaddr_in6 to = {};
    to.sin6_family = AF_INET6;
    to.sin6_port = be16((uint16_t)p);
    to.sin6_addr = a;
    if (fd < 0 || sc(SYS_CONNECT, fd, (long)&to, sizeof(to)) != 0)
        return 1;
    for (unsigned long i = 0; i < n; i++)
        out[i] = pattern((long)i);
    if (sc(SYS_SEND, fd, (long)out, (long)n, 0) != (long)n || !p_readable(fd, WAIT_MS))
        return 1;
    long got = sc(SYS_RECV, fd, (long)in, sizeof(in), 0);
    if (got != (long)n || u_memcmp(in, out, n)) {
        u_puts("bad echo: ");
        u_putnum(got);
        u_puts(" bytes\n");
        return 1;
    }
    u_puts("echoed ");
    u_putnum(got);
    u_puts("\n");
    return 0;
}

} // namespace

int main(int argc, char **argv, char **)
{
    if (argc == 5 && !u_memcmp(argv[1], "send", 5))
        return send_text(argv[2], argv[3], argv[4]);
    if (argc == 5 && !u_memcmp(argv[1], "dns", 4))
        return dns_query(argv[2], argv[3], argv[4]);
    if ((argc == 3 || argc == 4) && !u_memcmp(argv[1], "listen", 7))
        return listen_once(argv[2], argc == 4 ? argv[3] : nullptr);
    if (argc == 4 && !u_memcmp(argv[1], "ping", 5))
        return ping(argv[2], argv[3]);
    if (argc == 5 && !u_memcmp(argv[1], "echo6", 6))
        return echo6(argv[2], argv[3], argv[4]);
    u_puts("usage: nettool send ADDR PORT TEXT | dns ADDR PORT NAME | listen PORT [SECONDS] | ping ADDR COUNT | echo6 ADDR PORT SIZE\n");
    return 2;
}
