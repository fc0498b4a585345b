#pragma once
// IPv4 stream sockets for the test programs: addresses, the socket calls
// through socketcall, whole transfers, and a watchdog that names the step a
// program hung in.
#include <tovra_user_check.h>
#include <tovra_user_packet.h>
#include <uapi/tovra/in.h>
#include <uapi/tovra/tcp.h>
#include <uapi/tovra/if_ether.h>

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
// Bytes moved by this program and the children it forks since the first
// watched step (a shared page): the watchdog's measure of progress.
inline volatile unsigned long *t_progress;
inline void t_count(long moved)
{
    if (t_progress && moved > 0)
        *t_progress = *t_progress + (unsigned long)moved;
}
inline long t_send(long fd, const void *buf, size_t n, int flags = 0)
{
    long r = sc(SYS_SENDTO, fd, (long)buf, (long)n, flags, 0, 0);
    t_count(r);
    return r;
}
inline long t_recv(long fd, void *buf, size_t n, int flags = 0)
{
    long r = sc(SYS_RECVFROM, fd, (long)buf, (long)n, flags, 0, 0);
    t_count(r);
    return r;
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

// Brings the loopback device up (which gives it 127.0.0.1/8); t_restore
// puts it back down if it was, for the programs after this one.
inline bool t_lo_was_down;
inline long t_lo_up()
{
    struct ifreq ifr = {};
    long r = p_ifreq("lo", SIOCGIFFLAGS, &ifr);
    if (r < 0)
        return r;
    t_lo_was_down = !(ifr.ifr_ifru.ifru_flags & IFF_UP);
    ifr.ifr_ifru.ifru_flags |= IFF_UP;
    return p_ifreq("lo", SIOCSIFFLAGS, &ifr);
}

// sysfs on /sys when it is not there (the slab counts live in it); undone
// by t_restore.
inline bool t_sys_mounted;
inline void t_need_sysfs()
{
    char probe[8];
    if (p_read_text("/sys/kernel/slab/TCP/objects", probe, sizeof(probe)) >= 0)
        return;
    t_sys_mounted = u_sys(__NR_mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0) == 0;
}

inline void t_restore()
{
    if (t_lo_was_down) {
        struct ifreq ifr = {};
        if (p_ifreq("lo", SIOCGIFFLAGS, &ifr) == 0) {
            ifr.ifr_ifru.ifru_flags &= (short)~IFF_UP;
            p_ifreq("lo", SIOCSIFFLAGS, &ifr);
        }
    }
    if (t_sys_mounted)
        u_sys(__NR_umount2, (long)"/sys", 0);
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

// The watchdog: a step that moves no byte for its seconds ends the program
// with the step's name instead of hanging the boot. A step that still moves
// data goes on: on a slow machine a transfer's timers run during it and it
// takes many times its usual time. It is a thread of its own, which
// interrupts none of the program's calls.
inline const char *volatile t_prog = "tcp";
inline const char *volatile t_step = "start";
inline volatile unsigned t_step_seconds;        // 0: no step is watched
inline volatile unsigned long t_step_seq;
inline int t_watchdog(void *)
{
    unsigned long seq = 0, seen = 0;
    unsigned still = 0;
    for (;;) {
        p_sleep_ms(1000);
        unsigned long s = t_step_seq, now = *t_progress;
        if (s != seq || now != seen) {
            seq = s;
            seen = now;
            still = 0;
            continue;
        }
        if (!t_step_seconds || ++still < t_step_seconds)
            continue;
        u_puts(t_prog);
        u_puts(": FAIL (hung in step: ");
        u_puts(t_step);
        u_puts(")\n");
        u_sys(__NR_exit_group, 2);
    }
}
inline void t_begin(const char *step, unsigned seconds = 20)
{
    static bool started;
    if (!started) {
        void *page = u_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS);
        if ((unsigned long)page < 0xfffff000UL) {
            t_progress = (volatile unsigned long *)page;
            // A thread of this process: CLONE_THREAD | CLONE_SIGHAND.
            u_spawn(t_watchdog, nullptr, 0x10000UL | 0x800UL, nullptr);
        }
        started = true;
    }
    t_step = step;
    t_step_seconds = seconds;
    t_step_seq = t_step_seq + 1;
}
inline void t_end() { t_step_seconds = 0; }

// ---- watching segments ----
// A packet socket on one device sees each segment the device sends once
// (its outgoing copy); t_seg is one of them, parsed.
struct t_seg {
    uint32_t saddr, daddr;      // network order
    uint16_t sport, dport;      // host order
    uint32_t seq, ack;          // host order
    uint8_t flags;              // byte 13 of the header: FIN 1, SYN 2, RST 4, PSH 8, ACK 16
    uint16_t window;            // as sent, unscaled
    int doff;                   // header bytes
    int len;                    // payload bytes
    unsigned char opts[40];
    unsigned char data[64];     // the payload's first bytes
};
constexpr uint8_t T_FIN = 1, T_SYN = 2, T_RST = 4, T_PSH = 8, T_ACK = 16;

inline uint32_t t_get32(const unsigned char *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
inline uint16_t t_get16(const unsigned char *p) { return (uint16_t)(p[0] << 8 | p[1]); }

inline int t_ifindex(const char *dev)
{
    struct ifreq ifr = {};
    return p_ifreq(dev, SIOCGIFINDEX, &ifr) < 0 ? -1 : ifr.ifr_ifru.ifru_ivalue;
}

// A watcher of the frames dev sends, or the error. Only a socket of every
// protocol sees what a device sends: the IPv4 frames are picked out later.
inline long t_watch(const char *dev)
{
    int idx = t_ifindex(dev);
    if (idx < 0)
        return -ENODEV;
    long fd = p_socket(SOCK_DGRAM, ETH_P_ALL);
    if (fd < 0)
        return fd;
    if (p_bind(fd, idx, ETH_P_ALL) < 0) {
        p_close((int)fd);
        return -EINVAL;
    }
    return fd;
}

// Parses one IPv4 packet holding TCP; false for anything else.
inline bool t_parse(const unsigned char *b, long n, t_seg *s)
{
    if (n < 20 || (b[0] >> 4) != 4 || b[9] != IPPROTO_TCP)
        return false;
    int ihl = (b[0] & 15) * 4;
    int tot = t_get16(b + 2);
    if (tot > n)
        tot = (int)n;
    if (ihl < 20 || tot < ihl + 20)
        return false;
    const unsigned char *t = b + ihl;
    s->saddr = (uint32_t)b[12] | (uint32_t)b[13] << 8 | (uint32_t)b[14] << 16 | (uint32_t)b[15] << 24;
    s->daddr = (uint32_t)b[16] | (uint32_t)b[17] << 8 | (uint32_t)b[18] << 16 | (uint32_t)b[19] << 24;
    s->sport = t_get16(t);
    s->dport = t_get16(t + 2);
    s->seq = t_get32(t + 4);
    s->ack = t_get32(t + 8);
    s->doff = (t[12] >> 4) * 4;
    s->flags = t[13];
    s->window = t_get16(t + 14);
    if (s->doff < 20 || ihl + s->doff > tot)
        return false;
    for (int i = 0; i < s->doff - 20; i++)
        s->opts[i] = t[20 + i];
    s->len = tot - ihl - s->doff;
    for (int i = 0; i < s->len && i < (int)sizeof(s->data); i++)
        s->data[i] = t[s->doff + i];
    return true;
}

// The next segment dev sent between the two ports (either direction; 0
// matches any port), waiting at most ms: true with it in *s.
inline bool t_next_seg(long fd, uint16_t a, uint16_t b, t_seg *s, int ms)
{
    static unsigned char buf[70000];
    long long end = p_now_ns() + (long long)ms * 1000000;
    for (;;) {
        struct sockaddr_ll from = {};
        long n = p_recvfrom((int)fd, buf, sizeof(buf), MSG_DONTWAIT, &from);
        if (n < 0) {
            long long left = (end - p_now_ns()) / 1000000;
            if (left <= 0 || !p_readable(fd, (int)left))
                return false;
            continue;
        }
        if (from.sll_pkttype != PACKET_OUTGOING || from.sll_protocol != be16(ETH_P_IP) || !t_parse(buf, n, s))
            continue;
        bool fwd = (!a || s->sport == a) && (!b || s->dport == b);
        bool rev = (!a || s->dport == a) && (!b || s->sport == b);
        if (fwd || rev)
            return true;
    }
}

// Throws away what the watcher holds.
inline void t_drain(long fd)
{
    static unsigned char buf[2048];
    struct sockaddr_ll from;
    while (p_recvfrom((int)fd, buf, sizeof(buf), MSG_DONTWAIT, &from) >= 0) {
    }
}

// The option of the given kind in a segment's options: its offset, or -1.
inline int t_find_opt(const t_seg &s, int kind)
{
    int n = s.doff - 20;
    for (int i = 0; i < n;) {
        if (s.opts[i] == 0)
            return -1;
        if (s.opts[i] == 1) {
            i++;
            continue;
        }
        if (s.opts[i] == kind)
            return i;
        if (i + 1 >= n || s.opts[i + 1] < 2)
            return -1;
        i += s.opts[i + 1];
    }
    return -1;
}

// ---- counters ----
// A number after word (a word of its own) in text, or -1.
inline long t_field(const char *text, const char *word)
{
    size_t wl = u_strlen(word);
    for (const char *p = text; *p; p++) {
        if ((p == text || p[-1] == ' ' || p[-1] == '\n') && u_memcmp(p, word, wl) == 0 && p[wl] == ' ') {
            long v = 0;
            const char *q = p + wl + 1;
            if (*q < '0' || *q > '9')
                return -1;
            while (*q >= '0' && *q <= '9')
                v = v * 10 + (*q++ - '0');
            return v;
        }
    }
    return -1;
}

// TCP's line of /proc/net/sockstat.
struct t_sockstat {
    long inuse, orphan, tw, alloc;
};
inline t_sockstat t_sockstat_now()
{
    static char text[1024];
    t_sockstat s = { -1, -1, -1, -1 };
    p_read_text("/proc/net/sockstat", text, sizeof(text));
    const char *line = text;
    for (const char *p = text; *p; p++)
        if ((p == text || p[-1] == '\n') && u_memcmp(p, "TCP: ", 5) == 0)
            line = p;
    s.inuse = t_field(line, "inuse");
    s.orphan = t_field(line, "orphan");
    s.tw = t_field(line, "tw");
    s.alloc = t_field(line, "alloc");
    return s;
}

// Objects in use of one slab cache (/sys/kernel/slab/NAME/objects, which
// also names a cache merged into another), or -1. The cache is shrunk
// first: objects in a CPU's slab count as in use until it is flushed.
inline long t_slab_objs(const char *cache)
{
    static char path[96], text[32];
    auto make = [](const char *c, const char *file) {
        char *q = path;
        for (const char *w = "/sys/kernel/slab/"; *w;)
            *q++ = *w++;
        for (const char *w = c; *w && q < path + sizeof(path) - 10;)
            *q++ = *w++;
        for (const char *w = file; *w;)
            *q++ = *w++;
        *q = 0;
        return path;
    };
    p_write_text(make(cache, "/shrink"), "1");
    if (p_read_text(make(cache, "/objects"), text, sizeof(text)) <= 0)
        return -1;
    long v = 0;
    for (const char *q = text; *q >= '0' && *q <= '9'; q++)
        v = v * 10 + (*q - '0');
    return v;
}

// One counter of /proc/net/netstat or /proc/net/snmp: a line of names after
// "Group:", then a line of values.
inline long t_mib(const char *file, const char *group, const char *name)
{
    static char text[8192];
    p_read_text(file, text, sizeof(text));
    size_t gl = u_strlen(group), nl = u_strlen(name);
    for (const char *p = text; *p; p++) {
        if (!((p == text || p[-1] == '\n') && u_memcmp(p, group, gl) == 0 && p[gl] == ':'))
            continue;
        // The names line: find the column.
        int col = -1, c = 0;
        const char *q = p + gl + 1;
        while (*q && *q != '\n') {
            while (*q == ' ')
                q++;
            const char *w = q;
            while (*q && *q != ' ' && *q != '\n')
                q++;
            if ((size_t)(q - w) == nl && u_memcmp(w, name, nl) == 0)
                col = c;
            c++;
        }
        if (col < 0 || *q != '\n')
            return -1;
        q++;
        if (u_memcmp(q, group, gl) != 0)
            return -1;
        q += gl + 1;
        for (c = 0; *q && *q != '\n'; c++) {
            while (*q == ' ')
                q++;
            bool neg = *q == '-';
            if (neg)
                q++;
            long v = 0;
            while (*q >= '0' && *q <= '9')
                v = v * 10 + (*q++ - '0');
            if (c == col)
                return neg ? -v : v;
            while (*q && *q != ' ' && *q != '\n')
                q++;
        }
        return -1;
    }
    return -1;
}

// The state (hex field "st") of the /proc/net/tcp line whose local and
// remote ports are these (T_ANY_PORT: any remote), or -1 when there is
// none.
constexpr int T_ANY_PORT = -1;
inline int t_proc_state(uint16_t lport, int rport)
{
    static char text[32768];
    long fd = p_open("/proc/net/tcp", P_O_RDONLY);
    if (fd < 0)
        return -2;
    long n = 0, r;
    while (n < (long)sizeof(text) - 1 && (r = p_read((int)fd, text + n, sizeof(text) - 1 - n)) > 0)
        n += r;
    p_close((int)fd);
    text[n > 0 ? n : 0] = 0;
    auto hex = [](const char *p, int digits) {
        long v = 0;
        for (int i = 0; i < digits; i++) {
            char c = p[i];
            v = v * 16 + (c >= 'a' ? c - 'a' + 10 : c >= 'A' ? c - 'A' + 10 : c - '0');
        }
        return v;
    };
    for (const char *p = text; *p; p++) {
        if (p != text && p[-1] != '\n')
            continue;
        // "   N: LLLLLLLL:PPPP RRRRRRRR:PPPP SS ..."
        const char *q = p;
        while (*q == ' ')
            q++;
        while (*q >= '0' && *q <= '9')
            q++;
        if (*q != ':')
            continue;
        q += 2;
        if (q[8] != ':' || q[13] != ' ' || q[22] != ':' || q[27] != ' ')
            continue;
        if (hex(q + 9, 4) == lport && (rport == T_ANY_PORT || hex(q + 23, 4) == rport))
            return (int)hex(q + 28, 2);
    }
    return -1;
}

// Waits (up to 10 s) until the line of these ports has the state (-1: is
// gone): the state last seen.
inline int t_wait_state(uint16_t lport, int rport, int state)
{
    int st = t_proc_state(lport, rport);
    for (int i = 0; i < 1000 && st != state; i++) {
        p_sleep_ms(10);
        st = t_proc_state(lport, rport);
    }
    return st;
}

// What a test must give back: TCP's sockstat counts (TIME-WAIT sockets
// aside: they stay their minute) and the objects of the socket and request
// caches.
struct t_baseline {
    t_sockstat s;
    long slab_tcp, slab_req;
};
inline t_baseline t_baseline_now()
{
    return { t_sockstat_now(), t_slab_objs("TCP"), t_slab_objs("request_sock_TCP") };
}
// Whether nothing is above base: other work (the kernel suites of an
// all-suites boot) may free its own sockets meanwhile, so counts may fall;
// what a group leaks stays above.
inline bool t_same(const t_baseline &now, const t_baseline &base)
{
    return now.s.inuse <= base.s.inuse && now.s.orphan <= base.s.orphan && now.s.alloc <= base.s.alloc &&
           now.slab_tcp <= base.slab_tcp && now.slab_req <= base.slab_req;
}
// Checks, after the named group, that everything is back as in base, taken
// just before it (sockets are freed after a grace period and timers: up to
// 10 s).
inline void t_check_baseline(const t_baseline &base, const char *group)
{
    t_baseline now = t_baseline_now();
    for (int i = 0; i < 100 && !t_same(now, base); i++) {
        p_sleep_ms(100);
        now = t_baseline_now();
    }
    static char name[96], detail[160];
    char *p = name;
    for (const char *w = "counts back after "; *w;)
        *p++ = *w++;
    for (const char *w = group; *w && p < name + sizeof(name) - 1;)
        *p++ = *w++;
    *p = 0;
    p = detail;
    auto put = [&p](const char *label, long was, long is) {
        for (const char *w = label; *w;)
            *p++ = *w++;
        p = u_put_decimal(p, (unsigned long)is);
        *p++ = '/';
        p = u_put_decimal(p, (unsigned long)was);
        *p++ = ' ';
    };
    put("inuse ", base.s.inuse, now.s.inuse);
    put("orphan ", base.s.orphan, now.s.orphan);
    put("alloc ", base.s.alloc, now.s.alloc);
    put("slab TCP ", base.slab_tcp, now.slab_tcp);
    put("requests ", base.slab_req, now.slab_req);
    *p = 0;
    check(name, t_same(now, base), detail);
}

// A named group of checks; "PROGRAM NAME" runs that group alone.
struct t_group {
    const char *name;
    void (*fn)();
};
// Runs the group named want (every group when want is null), each followed
// by the check that it gave back what it took.
template <unsigned N>
inline void t_run_groups(const t_group (&groups)[N], const char *want)
{
    for (const t_group &g : groups) {
        if (!want || u_memcmp(want, g.name, u_strlen(g.name) + 1) == 0) {
            t_baseline base = t_baseline_now();
            g.fn();
            t_begin("counts back", 30);
            t_check_baseline(base, g.name);
        }
    }
}
