// TCP's read and write calls over the loopback, beyond plain send and recv:
// the urgent byte out of band and the mark, peeking, the queue-size
// commands, readiness, waiting for all of a short stream, a splice from the
// socket into a pipe, a file sent with sendfile, a socket that never
// connected, the busy-poll option and settings, and many connections that
// send data giving back all their memory when they are gone.
#include <tovra_user_tcp.h>

namespace {

constexpr unsigned FIONREAD_ = 0x541B, SIOCATMARK_ = 0x8905, SIOCOUTQ_ = 0x5411;

long ioctl_int(long fd, unsigned cmd)
{
    int v = -1;
    long r = p_ioctl((int)fd, cmd, (long)&v);
    return r < 0 ? r : v;
}

short poll_events(long fd, short want)
{
    struct pollfd p = { (int)fd, want, 0 };
    return p_poll(&p, 1, 0) == 1 ? p.revents : 0;
}

struct pair {
    long l = -1, c = -1, s = -1;
    bool open()
    {
        struct sockaddr_in where;
        l = t_listener(4, &where);
        c = t_socket();
        if (l < 0 || c < 0 || t_connect(c, where) != 0)
            return false;
        s = t_accept(l);
        return s >= 0;
    }
    ~pair()
    {
        const long fds[] = { c, s, l };
        for (long fd : fds)
            if (fd >= 0)
                p_close((int)fd);
    }
};

bool same_pattern(const unsigned char *b, unsigned long n, unsigned tag)
{
    for (unsigned long i = 0; i < n; i++)
        if (b[i] != t_pattern(i, tag))
            return false;
    return true;
}

unsigned char big[65536];

void urgent_and_peek()
{
    t_begin("urgent byte and peeking");
    pair p;
    if (!p.open()) {
        check("a connected pair", false, "");
        return;
    }
    char buf[16];
    t_send(p.c, "ab", 2);
    t_send(p.c, "X", 1, MSG_OOB);
    t_send(p.c, "cd", 2);
    // The urgent byte has come when it polls as priority; the loopback
    // delivers each send before the next.
    for (int i = 0; i < 100 && !(poll_events(p.s, POLLPRI) & POLLPRI); i++)
        t_readable(p.s, 10);
    check("urgent data polls as priority", poll_events(p.s, POLLPRI) & POLLPRI, "");
    expect("unread bytes end at the mark", ioctl_int(p.s, FIONREAD_), 2);
    expect("peek before the mark", t_recv(p.s, buf, sizeof(buf), MSG_PEEK), 2);
    expect("the same again", t_recv(p.s, buf + 8, sizeof(buf) - 8, MSG_PEEK), 2);
    check("  same bytes", u_memcmp(buf, "ab", 2) == 0 && u_memcmp(buf + 8, "ab", 2) == 0, "");
    expect("a read stops at the mark", t_recv(p.s, buf, sizeof(buf)), 2);
    expect("at the mark", ioctl_int(p.s, SIOCATMARK_), 1);
    expect("the urgent byte out of band", t_recv(p.s, buf, 1, MSG_OOB), 1);
    check("  is X", buf[0] == 'X', "");
    expect("read only once", t_recv(p.s, buf, 1, MSG_OOB), -EINVAL);
    expect("the stream goes on without it", t_recv_all(p.s, buf, 2), 2);
    check("  cd", u_memcmp(buf, "cd", 2) == 0, "");
    t_send(p.c, "0123456789", 10);
    for (int i = 0; i < 100 && ioctl_int(p.s, FIONREAD_) < 10; i++)
        t_readable(p.s, 10);
    expect("truncating discards and counts", t_recv(p.s, nullptr, 4, MSG_TRUNC), 4);
    expect("  the rest follows", t_recv_all(p.s, buf, 6), 6);
    check("  456789", u_memcmp(buf, "456789", 6) == 0, "");
    t_end();
}

void sizes_and_waitall()
{
    t_begin("queue sizes and waiting for all");
    pair p;
    if (!p.open()) {
        check("a connected pair", false, "");
        return;
    }
    check("writable when connected", poll_events(p.c, POLLOUT) & POLLOUT, "");
    check("nothing to read yet", !(poll_events(p.s, POLLIN) & POLLIN), "");
    t_send_pattern(p.c, 3000, 7);
    // The loopback acknowledges at once: nothing stays unacknowledged.
    for (int i = 0; i < 100 && ioctl_int(p.c, SIOCOUTQ_) != 0; i++)
        t_readable(p.s, 10);
    expect("nothing unacknowledged", ioctl_int(p.c, SIOCOUTQ_), 0);
    t_shutdown(p.c, SHUT_WR);
    for (int i = 0; i < 100 && !(poll_events(p.s, POLLRDHUP) & POLLRDHUP); i++)
        t_readable(p.s, 10);
    expect("3000 unread, the FIN not counted", ioctl_int(p.s, FIONREAD_), 3000);
    long n = t_recv(p.s, big, 10000, MSG_WAITALL);
    expect("waiting for 10000 gives the 3000 before the FIN", n, 3000);
    check("  intact", n == 3000 && same_pattern(big, 3000, 7), "");
    expect("then the end", t_recv(p.s, big, 10, 0), 0);
    expect("  and nothing unread", ioctl_int(p.s, FIONREAD_), 0);
    t_end();
}

void splice_and_sendfile()
{
    t_begin("splice into a pipe and sendfile", 30);
    pair p;
    if (!p.open()) {
        check("a connected pair", false, "");
        return;
    }
    // 40000 bytes fit the receiver's buffer: sent at once.
    expect("40000 bytes sent", t_send_pattern(p.c, 40000, 3), 40000);
    int pfd[2];
    if (p_pipe(pfd) != 0) {
        check("a pipe", false, "");
        return;
    }
    unsigned long got = 0;
    bool intact = true;
    // Pieces the pipe holds whole (the pipe is drained after each), never
    // waiting on the pipe: a full one would stop this single reader.
    for (int tries = 0; got < 40000 && tries < 1000; tries++) {
        unsigned long want = 40000 - got < 8192 ? 40000 - got : 8192;
        long n = u_sys(__NR_splice, p.s, 0, pfd[1], 0, (long)want, 2 /* no waiting */);
        if (n == -EAGAIN) {
            t_readable(p.s, 10);
            continue;
        }
        if (n <= 0) {
            expect("splice", n, 1);
            break;
        }
        long r = p_read(pfd[0], big, (size_t)n);
        for (long i = 0; i < r; i++)
            intact &= big[i] == t_pattern(got + (unsigned long)i, 3);
        got += (unsigned long)(r > 0 ? r : 0);
        if (r != n)
            break;
    }
    expect("spliced from the socket", (long)got, 40000);
    check("  intact", intact, "");
    p_close(pfd[0]);
    p_close(pfd[1]);

    // A file goes out with sendfile and arrives as it is on disk.
    long f = p_open("/bin/tcpio", 0);
    static unsigned char file[30000];
    long size = f < 0 ? f : p_pread((int)f, file, sizeof(file), 0);
    if (size < 4096) {
        expect("the program's own file, at least a page of it", size, 4096);
        return;
    }
    long off = 0;
    expect("sendfile of the file", u_sys(__NR_sendfile, p.s, f, (long)&off, size), size);
    expect("  received", t_recv_all(p.c, big, (size_t)size), size);
    check("  as in the file", u_memcmp(big, file, (size_t)size) == 0, "");
    p_close((int)f);
    t_end();
}

void never_connected()
{
    t_begin("a socket that never connected");
    long fd = t_socket();
    char c;
    expect("reading gives ENOTCONN", t_recv(fd, &c, 1), -ENOTCONN);
    expect("sending gives EPIPE", t_send(fd, &c, 1, MSG_NOSIGNAL), -EPIPE);
    // No security module: no peer context, the length left alone.
    char ctx[32];
    int len = sizeof(ctx);
    expect("SO_PEERSEC gives ENOPROTOOPT", sc(SYS_GETSOCKOPT, fd, SOL_SOCKET, 31, (long)ctx, (long)&len),
           -ENOPROTOOPT);
    expect("  the length untouched", len, (int)sizeof(ctx));
    p_close((int)fd);
    t_end();
}

// The busy-poll time of a socket: its own option, the default from
// net.core busy_read, and select and poll under net.core busy_poll with a
// loopback pair (no device receive queue, so nothing spins: the data wakes
// them as always).
void busy_poll_settings()
{
    t_begin("busy polling: the option and the settings");
    char old_read[16] = {}, old_poll[16] = {};
    p_read_text("/proc/sys/net/core/busy_read", old_read, sizeof(old_read));
    p_read_text("/proc/sys/net/core/busy_poll", old_poll, sizeof(old_poll));
    expect("busy_read set", p_write_text("/proc/sys/net/core/busy_read", "33"), 2);
    long fd = t_socket();
    expect("  a new socket's SO_BUSY_POLL is busy_read", t_getint(fd, SOL_SOCKET, SO_BUSY_POLL), 33);
    p_write_text("/proc/sys/net/core/busy_read", old_read[0] ? old_read : "0");
    expect("SO_BUSY_POLL 50", t_setint(fd, SOL_SOCKET, SO_BUSY_POLL, 50), 0);
    expect("  read back", t_getint(fd, SOL_SOCKET, SO_BUSY_POLL), 50);
    expect("  a negative time: EINVAL", t_setint(fd, SOL_SOCKET, SO_BUSY_POLL, -1), -EINVAL);
    expect("  unchanged", t_getint(fd, SOL_SOCKET, SO_BUSY_POLL), 50);
    p_close((int)fd);

    pair p;
    if (!p.open()) {
        check("a connected pair", false, "");
        return;
    }
    expect("busy_poll set", p_write_text("/proc/sys/net/core/busy_poll", "100"), 3);
    t_setint(p.s, SOL_SOCKET, SO_BUSY_POLL, 100);
    struct pollfd pf = { (int)p.s, POLLIN, 0 };
    expect("  poll with nothing to read: none after 20 ms", p_poll(&pf, 1, 20), 0);
    t_send(p.c, "x", 1);
    expect("  poll sees the data", p_poll(&pf, 1, 5000), 1);
    expect("  revents is POLLIN alone", pf.revents, POLLIN);
    char b;
    expect("  read it", t_recv(p.s, &b, 1), 1);
    p_write_text("/proc/sys/net/core/busy_poll", old_poll[0] ? old_poll : "0");
    t_end();
}

// Free pages as /proc/vmstat counts them.
long free_pages()
{
    static char text[4096];
    if (p_read_text("/proc/vmstat", text, sizeof(text)) <= 0)
        return -1;
    return t_field(text, "nr_free_pages");
}

// Each connection sends both ways (so both socks fill a send page) and is
// reset at the close, so that nothing waits in TIME-WAIT. Once the socket
// cache is back where it was every sock has been freed, and the free pages
// must be too: a send page kept per connection would cost N x 32 KiB, the
// margin is a quarter of that.
void connections_give_back_memory()
{
    t_begin("connections that send give back their memory", 120);
    constexpr int N = 256;
    struct sockaddr_in where;
    long l = t_listener(16, &where);
    if (l < 0) {
        check("a listener", false, "");
        return;
    }
    auto one = [&]() {
        long c = t_socket();
        if (t_connect(c, where) != 0) {
            p_close((int)c);
            return false;
        }
        long s = t_accept(l);
        // More than the linear room of a segment: the rest goes to the page.
        static char b[4096];
        bool good = s >= 0 && t_send(c, b, sizeof(b)) == sizeof(b) && t_recv_all(s, b, sizeof(b)) == sizeof(b) &&
                    t_send(s, b, sizeof(b)) == sizeof(b) && t_recv_all(c, b, sizeof(b)) == sizeof(b);
        struct linger lg = { 1, 0 };
        t_setopt(c, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
        p_close((int)c);
        if (s >= 0)
            p_close((int)s);
        return good;
    };
    // The first ones fill the caches that stay.
    for (int i = 0; i < 8; i++)
        one();
    t_baseline base = t_baseline_now();
    for (int i = 0; i < 200 && !t_same(t_baseline_now(), base); i++)
        p_sleep_ms(50);
    long before = free_pages();
    int good = 0;
    for (int i = 0; i < N; i++)
        good += one();
    expect("  every connection sent and received", good, N);
    t_baseline now = t_baseline_now();
    for (int i = 0; i < 200 && !t_same(now, base); i++) {
        p_sleep_ms(50);
        now = t_baseline_now();
    }
    check("  every sock freed", t_same(now, base), "");
    long after = free_pages();
    const long leak_pages = (long)N * 32768 / 4096;
    static char detail[96];
    char *q = detail;
    for (const char *w = "free pages before "; *w;)
        *q++ = *w++;
    q = u_put_decimal(q, (unsigned long)before);
    for (const char *w = ", after "; *w;)
        *q++ = *w++;
    q = u_put_decimal(q, (unsigned long)(after > 0 ? after : 0));
    *q = 0;
    check("  the free pages came back", before > 0 && after > 0 && before - after < leak_pages / 4, detail);
    p_close((int)l);
    t_end();
}

} // namespace

int main(int, char **, char **)
{
    t_prog = "tcpio";
    // lo goes back as it was: later programs of the boot may want it down.
    struct ifreq ifr = {};
    const bool was_up = p_ifreq("lo", SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_ifru.ifru_flags & IFF_UP);
    if (t_lo_up() != 0) {
        check("lo up", false, "");
        return 1;
    }
    urgent_and_peek();
    sizes_and_waitall();
    splice_and_sendfile();
    never_connected();
    busy_poll_settings();
    t_need_sysfs();
    connections_give_back_memory();
    if (t_sys_mounted)
        u_sys(__NR_umount2, (long)"/sys", 0);
    if (!was_up && p_ifreq("lo", SIOCGIFFLAGS, &ifr) == 0) {
        ifr.ifr_ifru.ifru_flags &= (short)~IFF_UP;
        expect("lo down again", p_ifreq("lo", SIOCSIFFLAGS, &ifr), 0);
    }
    u_report("tcpio: every step", all_ok, "see the FAIL lines above");
    return all_ok ? 0 : 1;
}
