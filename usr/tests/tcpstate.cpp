// TCP's states and calls over the loopback, watched from a packet socket on
// lo where the segments matter: the level-6 options and their bounds, a
// refused connect (blocking and not), SO_LINGER 0 (a reset, no TIME-WAIT)
// against an ordinary close (TIME-WAIT in /proc/net/tcp), the shutdown
// forms on unconnected, listening and connected sockets, accept4's flags,
// a socket that listens on its port after a disconnect, a listen backlog
// that overflows, TCP_CORK and TCP_NODELAY as segments,
// keep-alive probes, TCP_INFO with the window growing over a transfer,
// MD5-signed connections (matching, missing and wrong keys), Fast Open
// (cookie, then data in the SYN), several connections at once, and the
// sockstat and slab counts back where they started.
#include <tovra_user_tcp.h>
#include <uapi/tovra/socket.h>

namespace {

bool ok(const char *name, bool cond, const char *detail = "")
{
    check(name, cond, detail);
    return cond;
}

// A connected pair over the loopback: the client, the accepted side and
// the listener (closed by the caller or kept).
struct pair {
    long c = -1, s = -1, l = -1;
    struct sockaddr_in at;
    uint16_t cport = 0, sport = 0;
    void close_all()
    {
        if (c >= 0)
            p_close((int)c);
        if (s >= 0)
            p_close((int)s);
        if (l >= 0)
            p_close((int)l);
        c = s = l = -1;
    }
};

// Connects a new pair; cfd, when given, is the client socket to use (its
// options set before the connect).
bool connect_pair(pair &p, const char *what, long cfd = -1)
{
    p.l = t_listener(8, &p.at);
    p.c = cfd >= 0 ? cfd : t_socket();
    long r = p.l < 0 ? p.l : p.c < 0 ? p.c : t_connect(p.c, p.at);
    if (r == 0)
        p.s = t_accept(p.l);
    if (r < 0 || p.s < 0) {
        expect(what, r < 0 ? r : p.s, 0);
        p.close_all();
        return false;
    }
    p.cport = t_port(p.c);
    p.sport = be16(p.at.sin_port);
    return true;
}

// ---- options ----

struct optcase {
    int name, value;
    long set_result;
    long readback;              // when set succeeds; -1001: any value above 0
    const char *what;
};

void options()
{
    t_begin("options");
    long fd = t_socket();
    const optcase cases[] = {
        { TCP_MAXSEG, 87, -EINVAL, 0, "TCP_MAXSEG 87" },
        { TCP_MAXSEG, 32768, -EINVAL, 0, "TCP_MAXSEG 32768" },
        // Unconnected, the value read is the default MSS.
        { TCP_MAXSEG, 88, 0, 536, "TCP_MAXSEG 88" },
        { TCP_MAXSEG, 32767, 0, 536, "TCP_MAXSEG 32767" },
        { TCP_KEEPIDLE, 0, -EINVAL, 0, "TCP_KEEPIDLE 0" },
        { TCP_KEEPIDLE, 32768, -EINVAL, 0, "TCP_KEEPIDLE 32768" },
        { TCP_KEEPIDLE, 32767, 0, 32767, "TCP_KEEPIDLE 32767" },
        { TCP_KEEPINTVL, 0, -EINVAL, 0, "TCP_KEEPINTVL 0" },
        { TCP_KEEPINTVL, 5, 0, 5, "TCP_KEEPINTVL 5" },
        { TCP_KEEPCNT, 128, -EINVAL, 0, "TCP_KEEPCNT 128" },
        { TCP_KEEPCNT, 127, 0, 127, "TCP_KEEPCNT 127" },
        { TCP_SYNCNT, 0, -EINVAL, 0, "TCP_SYNCNT 0" },
        { TCP_SYNCNT, 128, -EINVAL, 0, "TCP_SYNCNT 128" },
        { TCP_SYNCNT, 3, 0, 3, "TCP_SYNCNT 3" },
        { TCP_LINGER2, 100000, 0, 60, "TCP_LINGER2 past the sysctl reads the sysctl's 60 s" },
        { TCP_LINGER2, -1, 0, -1, "TCP_LINGER2 -1" },
        { TCP_LINGER2, 20, 0, 20, "TCP_LINGER2 20" },
        { TCP_DEFER_ACCEPT, 5, 0, 7, "TCP_DEFER_ACCEPT 5 s reads back as 7 s" },
        { TCP_DEFER_ACCEPT, 0, 0, 0, "TCP_DEFER_ACCEPT 0" },
        { TCP_WINDOW_CLAMP, 100, 0, 1120, "TCP_WINDOW_CLAMP 100 is stored as 1120" },
        { TCP_WINDOW_CLAMP, 0, 0, 0, "TCP_WINDOW_CLAMP 0 while closed" },
        { TCP_NODELAY, 7, 0, 1, "TCP_NODELAY on" },
        { TCP_NODELAY, 0, 0, 0, "TCP_NODELAY off" },
        { TCP_CORK, 1, 0, -1001, "TCP_CORK on" },
        { TCP_CORK, 0, 0, 0, "TCP_CORK off" },
        { TCP_THIN_LINEAR_TIMEOUTS, 2, -EINVAL, 0, "TCP_THIN_LINEAR_TIMEOUTS 2" },
        { TCP_THIN_DUPACK, 1, 0, 1, "TCP_THIN_DUPACK 1" },
        { TCP_USER_TIMEOUT, -1, -EINVAL, 0, "TCP_USER_TIMEOUT -1" },
        { TCP_USER_TIMEOUT, 4000, 0, 4000, "TCP_USER_TIMEOUT 4000 ms" },
        { TCP_REPAIR_QUEUE, 1, -EPERM, 0, "TCP_REPAIR_QUEUE outside repair mode" },
        { TCP_FASTOPEN, -1, -EINVAL, 0, "TCP_FASTOPEN -1" },
        { 99, 1, -ENOPROTOOPT, 0, "unknown TCP option" },
    };
    for (const optcase &c : cases) {
        long r = t_setint(fd, SOL_TCP, c.name, c.value);
        expect(c.what, r, c.set_result);
        if (r != 0 || c.set_result != 0)
            continue;
        if (c.readback == -1001)
            check("  reads back set", t_getint(fd, SOL_TCP, c.name) > 0, "");
        else
            expect("  read back", t_getint(fd, SOL_TCP, c.name), c.readback);
    }
    int v = 1;
    expect("an option from 3 bytes", t_setopt(fd, SOL_TCP, TCP_NODELAY, &v, 3), -EINVAL);
    expect("TCP_MD5SIG is not readable", t_getint(fd, SOL_TCP, TCP_MD5SIG), -ENOPROTOOPT);
    expect("TCP_FASTOPEN is not readable", t_getint(fd, SOL_TCP, TCP_FASTOPEN), -ENOPROTOOPT);

    // Repair mode as root: the queue option's values.
    expect("TCP_REPAIR on (root, closed)", t_setint(fd, SOL_TCP, TCP_REPAIR, 1), 0);
    expect("TCP_REPAIR_QUEUE -1", t_setint(fd, SOL_TCP, TCP_REPAIR_QUEUE, -1), -EINVAL);
    expect("TCP_REPAIR_QUEUE send", t_setint(fd, SOL_TCP, TCP_REPAIR_QUEUE, TCP_SEND_QUEUE), 0);
    expect("  read back", t_getint(fd, SOL_TCP, TCP_REPAIR_QUEUE), TCP_SEND_QUEUE);
    expect("TCP_REPAIR 2", t_setint(fd, SOL_TCP, TCP_REPAIR, 2), -EINVAL);
    expect("TCP_REPAIR off", t_setint(fd, SOL_TCP, TCP_REPAIR, 0), 0);

    // The congestion-control name.
    char name[32] = {};
    int len = sizeof(name);
    long r = sc(SYS_GETSOCKOPT, fd, SOL_TCP, TCP_CONGESTION, (long)name, (long)&len);
    expect("TCP_CONGESTION readable", r, 0);
    check("  at most 16 bytes", len <= 16, "");
    expect("TCP_CONGESTION reno", t_setopt(fd, SOL_TCP, TCP_CONGESTION, "reno", 4), 0);
    len = sizeof(name);
    sc(SYS_GETSOCKOPT, fd, SOL_TCP, TCP_CONGESTION, (long)name, (long)&len);
    check("  reads back reno", u_memcmp(name, "reno", 5) == 0, name);
    expect("TCP_CONGESTION of no module", t_setopt(fd, SOL_TCP, TCP_CONGESTION, "no-such-cc", 10), -ENOENT);
    expect("TCP_CONGESTION empty", t_setopt(fd, SOL_TCP, TCP_CONGESTION, "", 0), -EINVAL);

    // TCP_INFO with a long buffer: 104 bytes and the length written back.
    static unsigned char info[200];
    len = sizeof(info);
    expect("TCP_INFO with 200 bytes", sc(SYS_GETSOCKOPT, fd, SOL_TCP, TCP_INFO, (long)info, (long)&len), 0);
    expect("  gives 104", len, 104);
    expect("  state CLOSE", info[0], 7);
    p_close((int)fd);

    // On a connected socket: a window clamp of 0 is refused, MSS reads the
    // connection's.
    pair p;
    if (!connect_pair(p, "a pair for the connected options"))
        return;
    expect("TCP_WINDOW_CLAMP 0 while connected", t_setint(p.c, SOL_TCP, TCP_WINDOW_CLAMP, 0), -EINVAL);
    long mss = t_getint(p.c, SOL_TCP, TCP_MAXSEG);
    check("TCP_MAXSEG of a loopback connection", mss > 1000 && mss <= 65495, "");
    struct tcp_info ti = {};
    expect("TCP_INFO of the client", t_info(p.c, &ti), 0);
    expect("  state ESTABLISHED", ti.tcpi_state, 1);
    expect("  snd_mss is TCP_MAXSEG", ti.tcpi_snd_mss, mss);
    check("  timestamps, SACK and window scaling on", (ti.tcpi_options & 7) == 7, "");
    struct tcp_info li = {};
    expect("TCP_INFO of the listener", t_info(p.l, &li), 0);
    expect("  state LISTEN", li.tcpi_state, 10);
    expect("  backlog limit in tcpi_sacked", li.tcpi_sacked, 8);
    p.close_all();
}

// ---- refused connects ----

void refused()
{
    t_begin("refused connects");
    struct sockaddr_in at;
    long l = t_listener(1, &at);
    p_close((int)l);            // a port nobody listens on now
    long rsts = t_mib("/proc/net/snmp", "Tcp", "OutRsts");
    long fd = t_socket();
    expect("blocking connect to a closed port", t_connect(fd, at), -ECONNREFUSED);
    check("  a reset was sent", t_mib("/proc/net/snmp", "Tcp", "OutRsts") > rsts, "");
    expect("  connecting again is refused again", t_connect(fd, at), -ECONNREFUSED);
    p_close((int)fd);

    fd = t_socket(SOCK_NONBLOCK);
    expect("non-blocking connect to a closed port", t_connect(fd, at), -EINPROGRESS);
    struct pollfd pf = { (int)fd, POLLOUT, 0 };
    p_poll(&pf, 1, 10000);
    check("  poll reports the error", (pf.revents & POLLERR) != 0, "");
    expect("  SO_ERROR is ECONNREFUSED", t_getint(fd, SOL_SOCKET, SO_ERROR), ECONNREFUSED);
    expect("  and then 0", t_getint(fd, SOL_SOCKET, SO_ERROR), 0);
    p_close((int)fd);
}

// ---- closing ----

void closing()
{
    t_begin("closing");
    // SO_LINGER 0: the close resets the connection; nothing of it stays.
    pair p;
    if (!connect_pair(p, "a pair for SO_LINGER 0"))
        return;
    struct linger lg = { 1, 0 };
    expect("SO_LINGER 0", t_setopt(p.c, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg)), 0);
    uint16_t cport = p.cport;
    p_close((int)p.c);
    p.c = -1;
    char buf[8];
    expect("the peer of a lingerless close reads ECONNRESET", t_recv(p.s, buf, sizeof(buf)), -ECONNRESET);
    expect("  and then the end", t_recv(p.s, buf, sizeof(buf)), 0);
    expect("  its send fails with EPIPE", t_send(p.s, "x", 1, MSG_NOSIGNAL), -EPIPE);
    expect("  no line for the closed side in /proc/net/tcp", t_proc_state(cport, T_ANY_PORT), -1);
    p.close_all();

    // An ordinary close: the first to close waits in TIME-WAIT, the other
    // is gone.
    if (!connect_pair(p, "a pair for the ordinary close"))
        return;
    cport = p.cport;
    uint16_t sport = p.sport;
    expect("/proc/net/tcp: the client ESTABLISHED", t_proc_state(cport, sport), 1);
    expect("/proc/net/tcp: the accepted side ESTABLISHED", t_proc_state(sport, cport), 1);
    expect("/proc/net/tcp: the listener LISTEN", t_proc_state(sport, 0), 10);
    p_close((int)p.c);
    p.c = -1;
    expect("the client closed first: the peer reads the end", t_recv(p.s, buf, sizeof(buf)), 0);
    expect("  client's line FIN_WAIT2", t_wait_state(cport, sport, 5), 5);
    expect("  the peer's CLOSE_WAIT", t_wait_state(sport, cport, 8), 8);
    p_close((int)p.s);
    p.s = -1;
    expect("  client's line TIME_WAIT after the peer closed", t_wait_state(cport, sport, 6), 6);
    expect("  the peer's line gone", t_wait_state(sport, cport, -1), -1);
    check("  sockstat counts TIME-WAIT sockets", t_sockstat_now().tw >= 1, "");
    p.close_all();
}

// ---- shutdown ----

void shutdowns()
{
    t_begin("shutdown forms");
    long fd = t_socket();
    expect("shutdown of an unconnected socket", t_shutdown(fd, SHUT_RDWR), -ENOTCONN);
    expect("shutdown with how 3", t_shutdown(fd, 3), -EINVAL);
    expect("shutdown with how -1", t_shutdown(fd, -1), -EINVAL);
    p_close((int)fd);

    pair p;
    if (!connect_pair(p, "a pair for shutdown"))
        return;
    char buf[8];
    // SHUT_RD: reads end at once; the peer can still send (the bytes go
    // nowhere), and our own sending still works.
    expect("SHUT_RD", t_shutdown(p.s, SHUT_RD), 0);
    expect("  recv gives the end", t_recv(p.s, buf, sizeof(buf)), 0);
    expect("  own send still works", t_send(p.s, "ab", 2), 2);
    expect("  the peer gets it", t_recv_all(p.c, buf, 2), 2);
    // SHUT_WR from the client: the server side reads the end (after its
    // own SHUT_RD as well), the client's sends fail.
    expect("SHUT_WR", t_shutdown(p.c, SHUT_WR), 0);
    expect("  own send fails with EPIPE", t_send(p.c, "x", 1, MSG_NOSIGNAL), -EPIPE);
    struct pollfd pf = { (int)p.s, POLLIN | POLLRDHUP, 0 };
    p_poll(&pf, 1, 5000);
    check("  the peer polls readable with read hang-up", (pf.revents & (POLLIN | POLLRDHUP)) == (POLLIN | POLLRDHUP),
          "");
    // SHUT_RDWR of the server side: the client reads the end; both ways
    // shut, poll says hang-up.
    expect("SHUT_RDWR", t_shutdown(p.s, SHUT_RDWR), 0);
    expect("  the peer reads the end", t_recv(p.c, buf, sizeof(buf)), 0);
    pf = { (int)p.s, POLLIN | POLLOUT, 0 };
    p_poll(&pf, 1, 0);
    check("  POLLHUP with both ways shut", (pf.revents & POLLHUP) != 0, "");
    p.close_all();

    // A listener: SHUT_WR changes nothing, SHUT_RD stops it listening and
    // wakes a blocked accept with EINVAL.
    struct sockaddr_in at;
    long l = t_listener(4, &at);
    expect("listener: SHUT_WR", t_shutdown(l, SHUT_WR), 0);
    long c = t_socket();
    expect("  still accepts connections", t_connect(c, at), 0);
    long a = t_accept(l);
    check("  accept works", a >= 0, "");
    p_close((int)a);
    p_close((int)c);
    struct sh_args {
        long l;
    } args = { l };
    long child = u_fork_child([](void *v) -> int {
        long r = t_accept(((sh_args *)v)->l);
        return r == -EINVAL ? 0 : 1;
    }, &args);
    // The child sleeps in accept before the shutdown comes.
    ok("  the child waits in accept", u_wait_asleep(child));
    expect("listener: SHUT_RD", t_shutdown(l, SHUT_RD), 0);
    expect("  the blocked accept ends with EINVAL", u_reap(child), 0);
    c = t_socket();
    expect("  connects are refused", t_connect(c, at), -ECONNREFUSED);
    expect("  accept is EINVAL", t_accept(l), -EINVAL);
    p_close((int)c);
    p_close((int)l);
}

// ---- accept4 ----

void accept_flags()
{
    t_begin("accept4 flags");
    struct sockaddr_in at;
    long l = t_listener(4, &at, SOCK_NONBLOCK);
    expect("non-blocking accept with nobody waiting", t_accept(l), -EAGAIN);
    struct acase {
        int flags;
        bool nonblock, cloexec;
        const char *what;
    };
    const acase cases[] = {
        { 0, false, false, "accept4 without flags" },
        { SOCK_NONBLOCK, true, false, "accept4 SOCK_NONBLOCK" },
        { SOCK_CLOEXEC, false, true, "accept4 SOCK_CLOEXEC" },
        { SOCK_NONBLOCK | SOCK_CLOEXEC, true, true, "accept4 both" },
    };
    for (const acase &k : cases) {
        long c = t_socket();
        t_connect(c, at);
        long a = t_accept(l, nullptr, k.flags);
        if (!ok(k.what, a >= 0)) {
            p_close((int)c);
            continue;
        }
        long fl = p_fcntl((int)a, P_F_GETFL);
        long fdf = p_fcntl((int)a, P_F_GETFD);
        check("  O_NONBLOCK as asked", ((fl & P_O_NONBLOCK) != 0) == k.nonblock, "");
        check("  FD_CLOEXEC as asked", ((fdf & 1) != 0) == k.cloexec, "");
        char b;
        if (k.nonblock)
            expect("  a read without data: EAGAIN", t_recv(a, &b, 1), -EAGAIN);
        p_close((int)a);
        p_close((int)c);
    }
    long c = t_socket();
    t_connect(c, at);
    expect("accept4 with an unknown flag", t_accept(l, nullptr, 0x10), -EINVAL);
    long a = t_accept(l);
    check("  the connection is still there to accept", a >= 0, "");
    p_close((int)a);
    p_close((int)c);
    p_close((int)l);
}

// ---- listening after a disconnect ----

// A connection taken apart by connect(AF_UNSPEC) gives up its input route
// with the rest of its state: the socket may listen on its port then, and
// each connection it accepts holds a route reference of its own (a
// listener that kept one would hand every child a reference it never
// took, and the route's count would run below zero).
void relisten()
{
    t_begin("listen after a disconnect");
    pair p;
    if (!connect_pair(p, "a pair to take apart"))
        return;
    char b = 'x';
    check("  a byte each way", t_send(p.c, &b, 1) == 1 && t_recv_all(p.s, &b, 1) == 1 &&
                                   t_send(p.s, &b, 1) == 1 && t_recv_all(p.c, &b, 1) == 1, "");
    struct sockaddr_in unspec = t_addr(0, 0);
    unspec.sin_family = AF_UNSPEC;
    expect("  connect(AF_UNSPEC)", t_connect(p.c, unspec), 0);
    // Its port went with the connection: the listen takes a new one.
    expect("  listen", t_listen(p.c, 8), 0);
    struct sockaddr_in at = t_addr(T_LOOPBACK, t_port(p.c));
    for (int i = 0; i < 4; i++) {
        long c = t_socket();
        expect("  a connection to it", t_connect(c, at), 0);
        long a = t_accept(p.c);
        check("  accepted, a byte across", a >= 0 && t_send(c, &b, 1) == 1 &&
                                               t_recv_all(a, &b, 1) == 1, "");
        p_close((int)a);
        p_close((int)c);
    }
    p.close_all();
}

// ---- backlog ----

void backlog()
{
    t_begin("listen backlog overflow", 60);
    struct sockaddr_in at;
    long l = t_listener(1, &at, SOCK_NONBLOCK);
    long overflows = t_mib("/proc/net/netstat", "TcpExt", "ListenOverflows");
    constexpr int N = 5;
    long c[N];
    for (int i = 0; i < N; i++) {
        c[i] = t_socket(SOCK_NONBLOCK);
        t_connect(c[i], at);
    }
    // The accept queue fills to backlog + 1 (the listener's TCP_INFO tells
    // its length) and the next handshake's ACK is dropped and counted.
    struct tcp_info li = {};
    for (int i = 0; i < 1000; i++) {
        t_info(l, &li);
        if (li.tcpi_unacked >= 2 && t_mib("/proc/net/netstat", "TcpExt", "ListenOverflows") > overflows)
            break;
        p_sleep_ms(10);
    }
    expect("the accept queue fills to backlog + 1", li.tcpi_unacked, 2);
    check("  ListenOverflows counts the handshakes past it",
          t_mib("/proc/net/netstat", "TcpExt", "ListenOverflows") > overflows, "");
    // With room again, the others come in through their retransmissions.
    long a[N];
    int got = 0;
    struct pollfd pf = { (int)l, POLLIN, 0 };
    while (got < N && p_poll(&pf, 1, 20000) == 1) {
        long r = t_accept(l);
        if (r >= 0)
            a[got++] = r;
        t_info(l, &li);
        if (li.tcpi_unacked > 2)
            break;
    }
    check("  never more than backlog + 1 waiting", li.tcpi_unacked <= 2, "");
    expect("every client got in once the queue had room", got, N);
    for (int i = 0; i < got; i++)
        p_close((int)a[i]);
    for (int i = 0; i < N; i++)
        p_close((int)c[i]);
    p_close((int)l);
}

// ---- cork and no-delay ----

// The data segments from port a to port b the watcher holds (waiting up to
// ms for each), each one's length into lens (up to max): how many.
// The segment lengths seen, as text for a failure's detail.
const char *seg_detail(int n, const int *lens)
{
    static char buf[96];
    char *p = buf;
    p = u_put_decimal(p, (unsigned long)n);
    *p++ = ':';
    for (int i = 0; i < n && i < 8 && p < buf + sizeof(buf) - 12; i++) {
        *p++ = ' ';
        p = u_put_decimal(p, (unsigned long)lens[i]);
    }
    *p = 0;
    return buf;
}

int data_segments(long w, uint16_t a, uint16_t b, int *lens, int max, int ms)
{
    t_seg s;
    int n = 0;
    while (t_next_seg(w, a, b, &s, ms)) {
        if (s.sport != a || s.len == 0)
            continue;
        if (n < max)
            lens[n] = s.len;
        n++;
    }
    return n;
}

void cork_nodelay()
{
    t_begin("TCP_CORK and TCP_NODELAY");
    long w = t_watch("lo");
    if (!ok("a watcher on lo", w >= 0))
        return;
    pair p;
    if (!connect_pair(p, "a pair for cork"))
        return;
    int lens[8];
    char buf[512] = {};
    // Corked: three small writes wait; uncorking sends them together.
    t_drain(w);
    expect("TCP_CORK on", t_setint(p.c, SOL_TCP, TCP_CORK, 1), 0);
    for (int i = 0; i < 3; i++)
        t_send(p.c, buf, 100);
    t_seg s;
    bool early = false;
    while (t_next_seg(w, p.cport, p.sport, &s, 0))
        early |= s.sport == p.cport && s.len > 0;
    check("  nothing leaves while corked", !early, "");
    expect("TCP_CORK off", t_setint(p.c, SOL_TCP, TCP_CORK, 0), 0);
    // The push happens in the call: over the loopback the watcher has the
    // segment when it returns.
    int n = data_segments(w, p.cport, p.sport, lens, 8, 0);
    check("  uncorking sends the 300 bytes as one segment at once", n == 1 && lens[0] == 300,
          seg_detail(n, lens));
    expect("  received", t_recv_all(p.s, buf, 300), 300);

    // No delay on a corked socket pushes what waits; the cork holds later
    // data.
    t_drain(w);
    t_setint(p.c, SOL_TCP, TCP_CORK, 1);
    t_send(p.c, buf, 100);
    expect("TCP_NODELAY on while corked", t_setint(p.c, SOL_TCP, TCP_NODELAY, 1), 0);
    n = data_segments(w, p.cport, p.sport, lens, 8, 0);
    check("  pushes the 100 bytes waiting at once", n == 1 && lens[0] == 100, seg_detail(n, lens));
    t_send(p.c, buf, 50);
    early = false;
    while (t_next_seg(w, p.cport, p.sport, &s, 0))
        early |= s.sport == p.cport && s.len > 0;
    check("  the cork still holds what follows", !early, "");
    t_setint(p.c, SOL_TCP, TCP_CORK, 0);
    n = data_segments(w, p.cport, p.sport, lens, 8, 0);
    check("  until uncorked", n == 1 && lens[0] == 50, seg_detail(n, lens));
    expect("  received", t_recv_all(p.s, buf, 150), 150);

    // No delay, no cork: every small write is a segment of its own.
    t_drain(w);
    for (int i = 0; i < 4; i++)
        t_send(p.c, buf, 10);
    n = data_segments(w, p.cport, p.sport, lens, 8, 0);
    check("TCP_NODELAY: four writes of 10 bytes are four segments", n == 4 && lens[0] == 10 && lens[3] == 10,
          seg_detail(n, lens));
    expect("  received", t_recv_all(p.s, buf, 40), 40);
    p.close_all();
    p_close((int)w);
}

// ---- keep-alive ----

void keepalive()
{
    t_begin("keep-alive", 30);
    long w = t_watch("lo");
    pair p;
    if (w < 0 || !connect_pair(p, "a pair for keep-alive"))
        return;
    expect("TCP_KEEPIDLE 1", t_setint(p.c, SOL_TCP, TCP_KEEPIDLE, 1), 0);
    expect("TCP_KEEPINTVL 1", t_setint(p.c, SOL_TCP, TCP_KEEPINTVL, 1), 0);
    t_drain(w);
    expect("SO_KEEPALIVE on", t_setint(p.c, SOL_SOCKET, SO_KEEPALIVE, 1), 0);
    expect("  read back", t_getint(p.c, SOL_SOCKET, SO_KEEPALIVE), 1);
    // A probe: from the client, no data (or one byte), one below snd_una;
    // the peer answers it with an ACK and the connection lives on.
    t_seg s;
    bool probe = false, answer = false;
    uint32_t probe_seq = 0;
    long long end = p_now_ns() + 10000000000LL;
    while (!(probe && answer) && p_now_ns() < end && t_next_seg(w, p.cport, p.sport, &s, 10000)) {
        if (s.sport == p.cport && s.len <= 1 && !(s.flags & (T_SYN | T_FIN | T_RST))) {
            probe = true;
            probe_seq = s.seq;
        } else if (probe && s.sport == p.sport && (s.flags & T_ACK) && s.ack == probe_seq + 1) {
            answer = true;
        }
    }
    check("a keep-alive probe after one idle second", probe, "");
    check("  answered with an ACK of the next byte", answer, "");
    struct tcp_info ti = {};
    t_info(p.c, &ti);
    expect("  the connection stays ESTABLISHED", ti.tcpi_state, 1);
    expect("  data still flows", t_send(p.c, "k", 1), 1);
    char b;
    expect("  and arrives", t_recv_all(p.s, &b, 1), 1);
    p.close_all();
    p_close((int)w);
}

// ---- TCP_INFO and the congestion window ----

void window_growth()
{
    t_begin("congestion window growth", 60);
    long c = t_socket();
    // Small segments make many of them, so slow start shows.
    t_setint(c, SOL_TCP, TCP_MAXSEG, 1000);
    pair p;
    if (!connect_pair(p, "a pair with 1000-byte segments", c))
        return;
    struct tcp_info before = {}, after = {};
    t_info(p.c, &before);
    check("TCP_INFO: snd_mss at most 1000", before.tcpi_snd_mss <= 1000 && before.tcpi_snd_mss >= 500, "");
    check("  initial window of at least 2 segments", before.tcpi_snd_cwnd >= 2, "");
    struct args {
        long fd;
    } a = { p.s };
    // Loopback loses nothing: a retransmission comes only from a timer that
    // expired while a loaded host held the guest, a loss probe or a
    // time-out (counted by the state it struck in).
    auto timers = [] {
        static const char *const names[] = { "TCPTimeouts", "TCPLossProbes", "TCPLossFailures",
                                              "TCPSackFailures", "TCPRenoFailures",
                                              "TCPSackRecoveryFail", "TCPRenoRecoveryFail" };
        long n = 0;
        for (const char *name : names)
            n += t_mib("/proc/net/netstat", "TcpExt", name);
        return n;
    };
    long timers_before = timers();
    long child = u_fork_child([](void *v) -> int {
        long err;
        long got = t_recv_pattern(((args *)v)->fd, 2UL << 20, 3, &err);
        return got == (2L << 20) && !err ? 0 : 1;
    }, &a);
    expect("2 MiB sent", t_send_pattern(p.c, 2UL << 20, 3, 16384), 2L << 20);
    expect("  and received intact", u_reap(child), 0);
    t_info(p.c, &after);
    check("  the congestion window grew", after.tcpi_snd_cwnd > before.tcpi_snd_cwnd, "");
    check("  an RTT was measured", after.tcpi_rtt > 0, "");
    if (timers() == timers_before)
        expect("  nothing retransmitted", after.tcpi_total_retrans, 0);
    expect("  in the Open state", after.tcpi_ca_state, TCP_CA_Open);
    p.close_all();
}

// ---- MD5 signatures ----

long md5_key(long fd, uint32_t addr, const char *key)
{
    struct tcp_md5sig m = {};
    auto *a = (struct sockaddr_in *)&m.tcpm_addr;
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = addr;
    m.tcpm_keylen = (uint16_t)u_strlen(key);
    for (int i = 0; i < m.tcpm_keylen; i++)
        m.tcpm_key[i] = (uint8_t)key[i];
    return t_setopt(fd, SOL_TCP, TCP_MD5SIG, &m, sizeof(m));
}

void md5()
{
    t_begin("MD5 signatures", 60);
    long w = t_watch("lo");
    struct sockaddr_in at;
    long l = t_listener(4, &at, SOCK_NONBLOCK);
    expect("listener key for 127.0.0.1", md5_key(l, T_LOOPBACK, "secret-one"), 0);
    struct tcp_md5sig big = {};
    auto *ba = (struct sockaddr_in *)&big.tcpm_addr;
    ba->sin_family = AF_INET;
    ba->sin_addr.s_addr = t_be32(0x7f000002);
    big.tcpm_keylen = TCP_MD5SIG_MAXKEYLEN;
    expect("a key of 80 bytes", t_setopt(l, SOL_TCP, TCP_MD5SIG, &big, sizeof(big)), 0);
    big.tcpm_keylen = TCP_MD5SIG_MAXKEYLEN + 1;
    expect("a key of 81 bytes", t_setopt(l, SOL_TCP, TCP_MD5SIG, &big, sizeof(big)), -EINVAL);
    big.tcpm_keylen = 4;
    expect("an option of 215 bytes", t_setopt(l, SOL_TCP, TCP_MD5SIG, &big, 215), -EINVAL);
    ba->sin_family = AF_UNIX;
    expect("a key for another family", t_setopt(l, SOL_TCP, TCP_MD5SIG, &big, sizeof(big)), -EINVAL);
    ba->sin_family = AF_INET;
    ba->sin_addr.s_addr = t_be32(0x7f000003);
    big.tcpm_keylen = 0;
    expect("deleting the key of an address without one", t_setopt(l, SOL_TCP, TCP_MD5SIG, &big, sizeof(big)),
           -ENOENT);

    // The same key: the connection comes up, every segment signed.
    long c = t_socket();
    md5_key(c, T_LOOPBACK, "secret-one");
    t_drain(w);
    expect("connect with the listener's key", t_connect(c, at), 0);
    t_seg s;
    bool syn_signed = false;
    while (t_next_seg(w, t_port(c), be16(at.sin_port), &s, 0))
        if ((s.flags & T_SYN) && !(s.flags & T_ACK))
            syn_signed = t_find_opt(s, 19) >= 0 && s.opts[t_find_opt(s, 19) + 1] == 18;
    check("  the SYN carries an 18-byte signature option", syn_signed, "");
    long a = -1;
    struct pollfd pf = { (int)l, POLLIN, 0 };
    if (p_poll(&pf, 1, 5000) == 1)
        a = t_accept(l);
    if (ok("  accepted", a >= 0)) {
        t_send(c, "signed", 6);
        char buf[8];
        expect("  data arrives", t_recv_all(a, buf, 6), 6);
        p_close((int)a);
    }
    p_close((int)c);

    // No key, or the wrong one: the listener drops the SYNs unanswered
    // and counts them; the connect times out after its one retry.
    struct kcase {
        const char *key;
        const char *what;
        const char *counter;
    };
    const kcase cases[] = {
        { nullptr, "a client without a key", "TCPMD5NotFound" },
        { "secret-two", "a client with the wrong key", nullptr },
    };
    for (const kcase &k : cases) {
        c = t_socket();
        t_setint(c, SOL_TCP, TCP_SYNCNT, 1);
        if (k.key)
            md5_key(c, T_LOOPBACK, k.key);
        long before = k.counter ? t_mib("/proc/net/netstat", "TcpExt", k.counter) : 0;
        expect(k.what, t_connect(c, at), -ETIMEDOUT);
        if (k.counter)
            check("  counted", t_mib("/proc/net/netstat", "TcpExt", k.counter) > before, k.counter);
        expect("  nothing to accept", t_accept(l), -EAGAIN);
        p_close((int)c);
    }
    // The key deleted (length 0): unsigned clients come in again.
    expect("listener key deleted", md5_key(l, T_LOOPBACK, ""), 0);
    c = t_socket();
    expect("an unsigned connect after the deletion", t_connect(c, at), 0);
    p_poll(&pf, 1, 5000);
    a = t_accept(l);
    ok("  accepted", a >= 0);
    p_close((int)a);
    p_close((int)c);
    // And a signed client is now unexpected.
    c = t_socket();
    t_setint(c, SOL_TCP, TCP_SYNCNT, 1);
    md5_key(c, T_LOOPBACK, "secret-one");
    long before = t_mib("/proc/net/netstat", "TcpExt", "TCPMD5Unexpected");
    expect("a signed client to a listener without its key", t_connect(c, at), -ETIMEDOUT);
    check("  counted unexpected", t_mib("/proc/net/netstat", "TcpExt", "TCPMD5Unexpected") > before, "");
    p_close((int)c);
    p_close((int)l);
    p_close((int)w);
}

// ---- Fast Open ----

void fast_open()
{
    t_begin("Fast Open", 30);
    char old[16] = {};
    p_read_text("/proc/sys/net/ipv4/tcp_fastopen", old, sizeof(old));
    expect("tcp_fastopen 3 (client and server)", p_write_text("/proc/sys/net/ipv4/tcp_fastopen", "3"), 1);
    long w = t_watch("lo");
    long l = t_socket();
    struct sockaddr_in at = t_addr(T_LOOPBACK, 0);
    t_bind(l, at);
    expect("TCP_FASTOPEN queue of 4 on the listener", t_setint(l, SOL_TCP, TCP_FASTOPEN, 4), 0);
    t_listen(l, 4);
    at.sin_port = be16(t_port(l));
    long active = t_mib("/proc/net/netstat", "TcpExt", "TCPFastOpenActive");
    long passive = t_mib("/proc/net/netstat", "TcpExt", "TCPFastOpenPassive");

    // Twice: the first SYN asks for a cookie and carries no data, the
    // second carries the data with the cookie and the server reads it
    // from the child before the handshake's end.
    for (int round = 0; round < 2; round++) {
        const char *what = round ? "second: data in the SYN" : "first: a cookie request";
        t_drain(w);
        long c = t_socket();
        long r = sc(SYS_SENDTO, c, (long)"hello", 5, MSG_FASTOPEN, (long)&at, sizeof(at));
        expect(what, r, 5);
        t_seg s;
        bool syn = false, cookie_opt = false;
        int syn_len = -1;
        while (t_next_seg(w, t_port(c), be16(at.sin_port), &s, 0)) {
            if ((s.flags & T_SYN) && !(s.flags & T_ACK)) {
                syn = true;
                syn_len = s.len;
                cookie_opt = t_find_opt(s, 34) >= 0 || t_find_opt(s, 254) >= 0;
            }
        }
        check("  a SYN with a Fast Open option", syn && cookie_opt, "");
        if (round == 0)
            expect("  without data", syn_len, 0);
        else
            expect("  with the 5 bytes", syn_len, 5);
        long a = t_accept(l);
        char buf[8] = {};
        if (ok("  accepted", a >= 0)) {
            expect("  the server reads the data", t_recv_all(a, buf, 5), 5);
            check("  as sent", u_memcmp(buf, "hello", 5) == 0, "");
            p_close((int)a);
        }
        if (round == 1) {
            struct tcp_info ti = {};
            t_info(c, &ti);
            check("  TCP_INFO: data in the SYN acknowledged", (ti.tcpi_options & TCPI_OPT_SYN_DATA) != 0, "");
        }
        p_close((int)c);
    }
    check("TCPFastOpenActive counted", t_mib("/proc/net/netstat", "TcpExt", "TCPFastOpenActive") > active, "");
    check("TCPFastOpenPassive counted", t_mib("/proc/net/netstat", "TcpExt", "TCPFastOpenPassive") > passive, "");
    p_close((int)l);
    p_close((int)w);
    // Without the client bit the flag is refused.
    p_write_text("/proc/sys/net/ipv4/tcp_fastopen", "0");
    long c = t_socket();
    expect("MSG_FASTOPEN with tcp_fastopen 0", sc(SYS_SENDTO, c, (long)"x", 1, MSG_FASTOPEN, (long)&at, sizeof(at)),
           -EOPNOTSUPP);
    p_close((int)c);
    p_write_text("/proc/sys/net/ipv4/tcp_fastopen", old[0] ? old : "1");
}

// ---- several at once ----

void parallel()
{
    t_begin("connections in parallel", 120);
    struct sockaddr_in at;
    long l = t_listener(16, &at);
    constexpr int N = 6;
    constexpr unsigned long BYTES = 256 * 1024;
    // Each child connects, sends its pattern, reads the echo of the
    // server's pattern and closes; the parent serves them all through one
    // child per connection.
    long kids[2 * N];
    int nk = 0;
    struct cargs {
        struct sockaddr_in at;
        unsigned tag;
    };
    static cargs ca[N];
    for (int i = 0; i < N; i++) {
        ca[i] = { at, (unsigned)(0x10 + i) };
        kids[nk++] = u_fork_child([](void *v) -> int {
            cargs *a = (cargs *)v;
            long c = t_socket();
            if (t_connect(c, a->at) < 0)
                return 2;
            if (t_send(c, &a->tag, 1) != 1 || t_send_pattern(c, BYTES, a->tag) != (long)BYTES)
                return 3;
            long err;
            if (t_recv_pattern(c, BYTES, a->tag ^ 0xff, &err) != (long)BYTES || err)
                return 4;
            char b;
            if (t_recv(c, &b, 1) != 0)
                return 5;
            p_close((int)c);
            return 0;
        }, &ca[i]);
    }
    struct sargs {
        long fd;
    };
    static sargs sa[N];
    for (int i = 0; i < N; i++) {
        sa[i].fd = t_accept(l);
        if (sa[i].fd < 0)
            break;
        kids[nk++] = u_fork_child([](void *v) -> int {
            long fd = ((sargs *)v)->fd;
            unsigned char tag;
            if (t_recv_all(fd, &tag, 1) != 1)
                return 6;
            long err;
            if (t_recv_pattern(fd, BYTES, tag, &err) != (long)BYTES || err)
                return 7;
            if (t_send_pattern(fd, BYTES, tag ^ 0xff) != (long)BYTES)
                return 8;
            p_close((int)fd);
            return 0;
        }, &sa[i]);
        p_close((int)sa[i].fd);
    }
    int bad = 0;
    for (int i = 0; i < nk; i++) {
        int code = u_reap(kids[i]);
        if (code == 0)
            continue;
        bad++;
        // Which side failed at which step (the codes above; 100 + a
        // signal), for a failure to be read by.
        char line[64] = "tcpstate: connection child ", *e = line + 27;
        e = u_put_decimal(e, (unsigned long)i);
        for (const char *w = " ended with "; *w; w++)
            *e++ = *w;
        e = u_put_decimal(e, (unsigned long)(code < 0 ? 999 : code));
        *e++ = '\n';
        *e = 0;
        u_puts(line);
    }
    expect("six connections at once, 256 KiB each way, all intact", nk == 2 * N ? bad : -nk, 0);
    p_close((int)l);
}

} // namespace

int main(int argc, char **argv, char **)
{
    t_prog = "tcpstate";
    if (t_lo_up() < 0) {
        check("lo up", false, "");
        return 1;
    }
    t_need_sysfs();
    t_baseline base = t_baseline_now();
    check("slab caches TCP and request_sock_TCP", base.slab_tcp >= 0 && base.slab_req >= 0, "");
    // "tcpstate NAME": one group alone.
    const t_group groups[] = {
        { "options", options }, { "refused", refused }, { "closing", closing },
        { "shutdown", shutdowns }, { "accept4", accept_flags }, { "relisten", relisten },
        { "backlog", backlog },
        { "cork", cork_nodelay }, { "keepalive", keepalive }, { "window", window_growth },
        { "md5", md5 }, { "fastopen", fast_open }, { "parallel", parallel },
    };
    // Each group gives back what it took: its sockets and their memory.
    t_run_groups(groups, argc > 1 ? argv[1] : nullptr);

    t_end();
    t_restore();
    return all_ok ? 0 : 1;
}
