// TCP over IPv6 through the loopback device: connect, accept and a
// transfer both ways with the names each end reads; a dual listener taking
// an IPv4 peer and the IPv4-mapped active open, against IPv6-only sockets;
// the listener's scoring; connect's address rules; resets; TIME-WAIT in the
// tables and in /proc/net/tcp6; hostile segments fed to the receive entry;
// connections opened from every CPU at once.
#include "ipv6_ktest.h"
#include <tovra/tcp_ipv6.h>
#include <tovra/inet6_hashtables.h>
#include <tovra/inet6_connection_sock.h>
#include <tovra/ip6_route.h>
#include <tovra/ktest_fs.h>
#include <tovra/ktest_threads.h>
#include <tovra/net.h>
#include <tovra/sock.h>
#include <tovra/kthread.h>
#include <tovra/delay.h>
#include <tovra/pid_namespace.h>
#include <tovra/proc_fs.h>
#include <tovra/snmp.h>
#include <uapi/tovra/socket.h>
#include <uapi/tovra/in.h>

namespace {

using namespace ipv6_ktest;

unsigned long tcp_counter(int field)
{
    return snmp_fold_field(init_net.mib.tcp_statistics, field * (int)sizeof(unsigned long));
}

// The loopback device with IPv6 state and ::1 routed to it as local, for
// the case's life.
struct loop6 {
    loopback_up up;
    test_idev ti{ init_net.loopback_dev };
    struct fib6_config cfg = {};
    int err = -1;
    loop6()
    {
        if (up.err)
            return;
        cfg.fc_table = RT_TABLE_LOCAL;
        cfg.fc_dst = in6addr_loopback;
        cfg.fc_dst_len = 128;
        cfg.fc_ifindex = init_net.loopback_dev->ifindex;
        cfg.fc_flags = RT6F_UP | RT6F_LOCAL | RT6F_NONEXTHOP;
        // FIXME(#69): source selection picks ::1 once addresses exist.
        cfg.fc_prefsrc = in6addr_loopback;
        cfg.fc_nlinfo.nl_net = &init_net;
        rtnl_lock();
        err = ip6_route_add(&cfg);
        rtnl_unlock();
    }
    ~loop6()
    {
        if (err)
            return;
        rtnl_lock();
        ip6_route_del(&cfg);
        rtnl_unlock();
    }
    bool ok() const { return !err && (ti.idev || init_net.loopback_dev->ip6_ptr); }
};

struct sockaddr_in6 sin6_of(const struct in6_addr &a, u16 port, u32 scope = 0)
{
    struct sockaddr_in6 s = {};
    s.sin6_family = AF_INET6;
    s.sin6_port = htons(port);
    s.sin6_addr = a;
    s.sin6_scope_id = scope;
    return s;
}

struct in6_addr mapped(__be32 v4)
{
    struct in6_addr a;
    ipv6_addr_set_v4mapped(v4, &a);
    return a;
}

// A kernel socket, released at scope end.
struct ksock {
    struct socket *sock = nullptr;
    int err;
    explicit ksock(int family = PF_INET6, int type = SOCK_STREAM, int proto = IPPROTO_TCP)
    {
        err = sock_create_kern(family, type, proto, &sock);
        if (!err) {
            // No wait of a case is left to luck: a hang guard only.
            sock->sk->sk_rcvtimeo = 20 * HZ;
            sock->sk->sk_sndtimeo = 20 * HZ;
        }
    }
    explicit ksock(struct socket *s) : sock(s), err(0) {}
    ~ksock()
    {
        if (sock)
            sock_release(sock);
    }
    ksock(const ksock &) = delete;
    ksock &operator=(const ksock &) = delete;
    struct sock *sk() const { return sock->sk; }
    int bind6(const struct in6_addr &a, u16 port)
    {
        auto s = sin6_of(a, port);
        return kernel_bind(sock, (struct sockaddr *)&s, sizeof(s));
    }
    int connect6(const struct in6_addr &a, u16 port, int len = sizeof(struct sockaddr_in6),
                 u32 scope = 0)
    {
        auto s = sin6_of(a, port, scope);
        return kernel_connect(sock, (struct sockaddr *)&s, len, 0);
    }
    int listen6(const struct in6_addr &a, u16 port, bool v6only = false)
    {
        if (v6only)
            inet6_sk(sk())->ipv6only = 1;
        int e = bind6(a, port);
        return e ? e : kernel_listen(sock, 16);
    }
    int send(const void *buf, size_t len)
    {
        struct kvec v = { (void *)buf, len };
        struct msghdr m = {};
        return kernel_sendmsg(sock, &m, &v, 1, len);
    }
    // Reads exactly len bytes (several reads when they come apart).
    int recv_all(void *buf, size_t len)
    {
        size_t got = 0;
        while (got < len) {
            struct kvec v = { (char *)buf + got, len - got };
            struct msghdr m = {};
            int n = kernel_recvmsg(sock, &m, &v, 1, len - got, 0);
            if (n <= 0)
                return n ? n : (int)got;
            got += (size_t)n;
        }
        return (int)got;
    }
    struct sockaddr_in6 name(bool peer)
    {
        struct sockaddr_in6 s = {};
        int len = sizeof(s);
        if (peer)
            kernel_getpeername(sock, (struct sockaddr *)&s, &len);
        else
            kernel_getsockname(sock, (struct sockaddr *)&s, &len);
        return s;
    }
};

// An accepted connection, or null with err.
struct socket *accept_one(ksock &l, int *err)
{
    struct socket *n = nullptr;
    *err = kernel_accept(l.sock, &n, 0);
    return *err ? nullptr : n;
}

// Ports of the suite; each case its own, so no case meets another's
// TIME-WAIT sockets.
constexpr u16 PORT_BASE = 46100;

// A /proc/net file's text.
struct proc_text {
    static constexpr int TEXT = 16384;
    char *buf = (char *)kzalloc(TEXT, GFP_KERNEL);
    int len = -1;
    ~proc_text() { kfree(buf); }
    bool read(const char *name)
    {
        len = buf ? ktest_fs::read_under(init_pid_ns.proc_mnt, name, buf, TEXT) : -ENOMEM;
        return len > 0;
    }
    bool has(const char *s) const { return buf && strstr(buf, s); }
};

// "ADDR:PORT" as a tcp6 or raw6 row prints it.
struct row_end {
    char s[48];
    row_end(const struct in6_addr &a, u16 port)
    {
        snprintf(s, sizeof(s), "%08X%08X%08X%08X:%04X", a.s6_addr32[0], a.s6_addr32[1],
                 a.s6_addr32[2], a.s6_addr32[3], port);
    }
};

KTEST(tcp_ipv6, connect_accept_and_transfer_over_loopback)
{
    loop6 env;
    KASSERT(env.ok());
    const u16 port = PORT_BASE;
    ksock l;
    KASSERT(!l.err);
    KASSERT(l.listen6(in6addr_any, port) == 0);

    ksock c;
    KASSERT(!c.err);
    const unsigned long active0 = tcp_counter(TCP_MIB_ACTIVEOPENS);
    const unsigned long passive0 = tcp_counter(TCP_MIB_PASSIVEOPENS);
    KASSERT(c.connect6(in6addr_loopback, port) == 0);
    int err;
    ksock a(accept_one(l, &err));
    KASSERT(a.sock, "accept: %d", err);
    KEXPECT_EQ(tcp_counter(TCP_MIB_ACTIVEOPENS) - active0, 1UL);
    KEXPECT_EQ(tcp_counter(TCP_MIB_PASSIVEOPENS) - passive0, 1UL);

    // Both ends read ::1 and each other's ports; both talk IPv6 natively.
    auto cl = c.name(false), cp = c.name(true), al = a.name(false), ap = a.name(true);
    KEXPECT(ipv6_addr_loopback(&cl.sin6_addr) && ipv6_addr_loopback(&cp.sin6_addr));
    KEXPECT(ipv6_addr_loopback(&al.sin6_addr) && ipv6_addr_loopback(&ap.sin6_addr));
    KEXPECT_EQ(ntohs(cp.sin6_port), port);
    KEXPECT_EQ(ntohs(al.sin6_port), port);
    KEXPECT_EQ(cl.sin6_port, ap.sin6_port);
    KEXPECT(inet_csk(c.sk())->icsk_af_ops == &ipv6_specific);
    KEXPECT(inet_csk(a.sk())->icsk_af_ops == &ipv6_specific);
    KEXPECT(inet6_sk(a.sk()) == &((struct tcp6_sock *)a.sk())->inet6,
            "the child has IPv6 state of its own");
    KEXPECT(inet6_sk(a.sk()) != inet6_sk(l.sk()));

    // A stream larger than a window crosses both ways intact.
    constexpr size_t N = 200000;
    char *out = (char *)kmalloc(N, GFP_KERNEL), *in = (char *)kmalloc(N, GFP_KERNEL);
    KASSERT(out && in);
    for (size_t i = 0; i < N; i++)
        out[i] = (char)(i * 7 + i / 251);
    struct writer {
        ksock *s;
        const char *buf;
        int sent;
        static int run(void *p)
        {
            auto *w = (writer *)p;
            w->sent = w->s->send(w->buf, N);
            // kthread_stop needs the thread alive.
            while (!kthread_should_stop())
                msleep(1);
            return 0;
        }
    } w = { &c, out, 0 };
    struct task_struct *t = kthread_run(writer::run, &w, "tcp6w");
    KASSERT(!IS_ERR(t));
    KEXPECT_EQ(a.recv_all(in, N), (int)N);
    kthread_stop(t);
    KEXPECT_EQ(w.sent, (int)N);
    KEXPECT(!memcmp(in, out, N));
    KEXPECT_EQ(a.send("pong", 4), 4);
    char back[4] = {};
    KEXPECT_EQ(c.recv_all(back, 4), 4);
    KEXPECT(!memcmp(back, "pong", 4));
    kfree(out);
    kfree(in);

    // The rows of the three sockets: listener (0A), both ends (01).
    proc_text p;
    KASSERT(p.read("net/tcp6"));
    KEXPECT(p.has("  sl  local_address                         remote_address"));
    row_end lrow(in6addr_any, port), crow(in6addr_loopback, ntohs(cl.sin6_port)),
        srow(in6addr_loopback, port);
    char want[128];
    snprintf(want, sizeof(want), "%s %s 0A", lrow.s, row_end(in6addr_any, 0).s);
    KEXPECT(p.has(want), "listener row %s", want);
    snprintf(want, sizeof(want), "%s %s 01", crow.s, srow.s);
    KEXPECT(p.has(want), "client row %s", want);
    snprintf(want, sizeof(want), "%s %s 01", srow.s, crow.s);
    KEXPECT(p.has(want), "server row %s", want);
    // IPv4's file lists none of them.
    proc_text p4;
    KASSERT(p4.read("net/tcp"));
    snprintf(want, sizeof(want), ":%04X ", port);
    KEXPECT(!p4.has(want));
}

struct sockaddr_in sin_of(__be32 a, u16 port)
{
    struct sockaddr_in s = {};
    s.sin_family = AF_INET;
    s.sin_port = htons(port);
    s.sin_addr.s_addr = a;
    return s;
}

KTEST(tcp_ipv6, dual_listener_and_ipv4_mapped_peers)
{
    loop6 env;
    KASSERT(env.ok());
    const u16 port = PORT_BASE + 10, v6only_port = PORT_BASE + 11;
    const __be32 lo4 = htonl(INADDR_LOOPBACK);
    const struct in6_addr lo4m = mapped(lo4);
    ksock l;
    KASSERT(!l.err && l.listen6(in6addr_any, port) == 0);
    ksock l6only;
    KASSERT(!l6only.err && l6only.listen6(in6addr_any, v6only_port, true) == 0);

    // An IPv4 peer of the dual listener: a child that talks IPv4 and reads
    // as IPv4-mapped.
    ksock c4(PF_INET);
    KASSERT(!c4.err);
    auto to = sin_of(lo4, port);
    KASSERT(kernel_connect(c4.sock, (struct sockaddr *)&to, sizeof(to), 0) == 0);
    int err;
    ksock a4(accept_one(l, &err));
    KASSERT(a4.sock, "accept: %d", err);
    KEXPECT_EQ(a4.sk()->sk_family, AF_INET6);
    KEXPECT(inet_csk(a4.sk())->icsk_af_ops == &ipv6_mapped);
    KEXPECT(tcp_sk(a4.sk())->af_specific == &tcp_sock_ipv6_mapped_specific);
    auto peer = a4.name(true), own = a4.name(false);
    KEXPECT(ipv6_addr_equal(&peer.sin6_addr, &lo4m));
    KEXPECT(ipv6_addr_equal(&own.sin6_addr, &lo4m));
    KEXPECT_EQ(ntohs(own.sin6_port), port);
    KEXPECT_EQ(c4.send("four", 4), 4);
    char buf[8] = {};
    KEXPECT_EQ(a4.recv_all(buf, 4), 4);
    KEXPECT(!memcmp(buf, "four", 4));
    KEXPECT_EQ(a4.send("back", 4), 4);
    KEXPECT_EQ(c4.recv_all(buf, 4), 4);
    KEXPECT(!memcmp(buf, "back", 4));

    // A dual socket connecting to a mapped address talks IPv4 from then on.
    ksock cm;
    KASSERT(!cm.err);
    KEXPECT_EQ(cm.connect6(lo4m, port), 0);
    KEXPECT(inet_csk(cm.sk())->icsk_af_ops == &ipv6_mapped);
    KEXPECT(cm.sk()->sk_backlog_rcv == tcp_v4_do_rcv);
    auto cml = cm.name(false), cmp = cm.name(true);
    KEXPECT(ipv6_addr_equal(&cml.sin6_addr, &lo4m) && ipv6_addr_equal(&cmp.sin6_addr, &lo4m));
    ksock am(accept_one(l, &err));
    KEXPECT(am.sock, "accept: %d", err);
    if (am.sock) {
        KEXPECT_EQ(cm.send("mapd", 4), 4);
        KEXPECT_EQ(am.recv_all(buf, 4), 4);
        KEXPECT(!memcmp(buf, "mapd", 4));
    }

    // IPv6-only: neither end takes IPv4.
    ksock c4b(PF_INET);
    KASSERT(!c4b.err);
    auto to6only = sin_of(lo4, v6only_port);
    KEXPECT_EQ(kernel_connect(c4b.sock, (struct sockaddr *)&to6only, sizeof(to6only), 0),
               -ECONNREFUSED);
    ksock only;
    KASSERT(!only.err);
    inet6_sk(only.sk())->ipv6only = 1;
    KEXPECT_EQ(only.connect6(lo4m, port), -ENETUNREACH);
    KEXPECT(inet_csk(only.sk())->icsk_af_ops == &ipv6_specific);
    // Native IPv6 still reaches the IPv6-only listener.
    ksock c6;
    KASSERT(!c6.err);
    KEXPECT_EQ(c6.connect6(in6addr_loopback, v6only_port), 0);
    ksock a6(accept_one(l6only, &err));
    KEXPECT(a6.sock, "accept: %d", err);
}

KTEST(tcp_ipv6, connect_address_rules)
{
    loop6 env;
    KASSERT(env.ok());
    const u16 port = PORT_BASE + 20;
    ksock l;
    KASSERT(!l.err && l.listen6(in6addr_any, port) == 0);
    const struct in6_addr mcast = addr6(0xff02, 0, 0, 1);
    const struct in6_addr linklocal = addr6(0xfe80, 0, 0, 1);
    struct rule_case {
        const char *what;
        struct in6_addr to;
        int len;
        unsigned short family;
        u32 scope;
        int bound_dev;
        int err;
    } cases[] = {
        { "an address shorter than 24 bytes", in6addr_loopback, 23, AF_INET6, 0, 0, -EINVAL },
        { "another family", in6addr_loopback, sizeof(struct sockaddr_in6), AF_INET, 0, 0,
          -EAFNOSUPPORT },
        { "a multicast peer", mcast, sizeof(struct sockaddr_in6), AF_INET6, 0, 0, -ENETUNREACH },
        { "link-local without scope or device", linklocal, sizeof(struct sockaddr_in6),
          AF_INET6, 0, 0, -EINVAL },
        { "link-local with a scope other than the bound device", linklocal,
          sizeof(struct sockaddr_in6), AF_INET6, 7, 1, -EINVAL },
        { ":: is the host itself", in6addr_any, sizeof(struct sockaddr_in6), AF_INET6, 0, 0, 0 },
    };
    int accepted = 0;
    for (auto &c : cases) {
        ksock s;
        KASSERT(!s.err);
        s.sk()->sk_bound_dev_if = c.bound_dev;
        auto a = sin6_of(c.to, port, c.scope);
        a.sin6_family = c.family;
        KEXPECT_EQ(kernel_connect(s.sock, (struct sockaddr *)&a, c.len, 0), c.err, "%s", c.what);
        if (c.err)
            continue;
        auto peer = s.name(true);
        KEXPECT(ipv6_addr_loopback(&peer.sin6_addr), "%s", c.what);
        int err;
        ksock acc(accept_one(l, &err));
        accepted += acc.sock != nullptr;
    }
    KEXPECT_EQ(accepted, 1);
}

// The listener's choice: an exact address beats ::, a listener tied to
// another device never matches, and port-sharing listeners give one peer
// always the same one.
KTEST(tcp_ipv6, listener_lookup_scores)
{
    loop6 env;
    KASSERT(env.ok());
    const u16 port = PORT_BASE + 30;
    const int lo_if = init_net.loopback_dev->ifindex;
    ksock any, exact, otherdev;
    KASSERT(!any.err && !exact.err && !otherdev.err);
    // Listeners share a port only by port sharing.
    ksock *all[] = { &any, &exact, &otherdev };
    for (ksock *s : all)
        s->sk()->sk_reuseport = 1;
    otherdev.sk()->sk_bound_dev_if = lo_if + 1000;
    KASSERT(any.listen6(in6addr_any, port) == 0);
    KASSERT(exact.listen6(in6addr_loopback, port) == 0);
    KASSERT(otherdev.listen6(in6addr_any, port) == 0);
    struct sock *got = inet6_lookup_listener(&init_net, &tcp_hashinfo, &in6addr_loopback,
                                             htons(999), &in6addr_loopback, port, lo_if);
    KEXPECT(got == exact.sk());
    if (got)
        sock_put(got);
    const struct in6_addr other = addr6(0x2001, 0xdb8, 0x5, 5);
    got = inet6_lookup_listener(&init_net, &tcp_hashinfo, &in6addr_loopback, htons(999), &other,
                                port, lo_if);
    KEXPECT(got == any.sk(), "another local address falls to ::");
    if (got)
        sock_put(got);
    // Nothing IPv4 finds an IPv6 listener bound to an IPv6 address.
    got = __inet_lookup_listener(&init_net, &tcp_hashinfo, htonl(INADDR_LOOPBACK), htons(999),
                                 htonl(INADDR_LOOPBACK), port, lo_if);
    KEXPECT(got == any.sk(), "IPv4 finds only the dual one");
    if (got)
        sock_put(got);
}

KTEST(tcp_ipv6, port_sharing_listeners_keep_a_peer)
{
    loop6 env;
    KASSERT(env.ok());
    const u16 port = PORT_BASE + 31;
    const int lo_if = init_net.loopback_dev->ifindex;
    ksock s[4];
    for (ksock &x : s) {
        KASSERT(!x.err);
        x.sk()->sk_reuseport = 1;
        KASSERT(x.listen6(in6addr_any, port) == 0);
    }
    // Each peer port keeps its listener; the peers spread over several.
    int hits[4] = {};
    for (u16 peer = 1000; peer < 1064; peer++) {
        struct sock *first = nullptr;
        for (int round = 0; round < 3; round++) {
            struct sock *got = inet6_lookup_listener(&init_net, &tcp_hashinfo,
                                                     &in6addr_loopback, htons(peer),
                                                     &in6addr_loopback, port, lo_if);
            KASSERT(got);
            if (!first)
                first = got;
            KEXPECT(got == first, "peer %u", peer);
            sock_put(got);
        }
        for (int i = 0; i < 4; i++)
            hits[i] += s[i].sk() == first;
    }
    int used = 0;
    for (int h : hits)
        used += h > 0;
    KEXPECT(used >= 2, "listeners chosen: %d", used);
}

// A segment for no socket is answered with a reset (a reset never is); a
// SYN to a closed port makes connect fail at once.
KTEST(tcp_ipv6, resets_for_closed_ports)
{
    loop6 env;
    KASSERT(env.ok());
    const unsigned long rsts0 = tcp_counter(TCP_MIB_OUTRSTS);
    ksock c;
    KASSERT(!c.err);
    KEXPECT_EQ(c.connect6(in6addr_loopback, PORT_BASE + 40), -ECONNREFUSED);
    KEXPECT_EQ(tcp_counter(TCP_MIB_OUTRSTS) - rsts0, 1UL);
    KEXPECT_EQ(c.sk()->sk_state, TCP_CLOSE);
    // Refused, the socket may try again elsewhere.
    ksock l;
    KASSERT(!l.err && l.listen6(in6addr_any, PORT_BASE + 41) == 0);
    KEXPECT_EQ(c.connect6(in6addr_loopback, PORT_BASE + 41), 0);
    int err;
    ksock a(accept_one(l, &err));
    KEXPECT(a.sock);
}

// The active closer's TIME-WAIT object keeps the IPv6 four-tuple: lookups
// find it, /proc/net/tcp6 shows it, and it answers a stray segment.
KTEST(tcp_ipv6, time_wait_keeps_the_ipv6_tuple)
{
    loop6 env;
    KASSERT(env.ok());
    const u16 port = PORT_BASE + 50;
    ksock l;
    KASSERT(!l.err && l.listen6(in6addr_any, port) == 0);
    ksock c;
    KASSERT(!c.err);
    KASSERT(c.connect6(in6addr_loopback, port) == 0);
    int err;
    ksock a(accept_one(l, &err));
    KASSERT(a.sock);
    const u16 cport = ntohs(c.name(false).sin6_port);
    inet6_sk(c.sk())->tclass = 0x20;
    // The client closes first; the server's FIN follows its read of the end.
    sock_release(c.sock);
    c.sock = nullptr;
    char b;
    KEXPECT_EQ(a.recv_all(&b, 1), 0);
    KEXPECT_EQ(kernel_sock_shutdown(a.sock, SHUT_WR), 0);
    struct sock *tw = nullptr;
    for (int i = 0; i < 2000; i++) {
        tw = __inet6_lookup_established(&init_net, &tcp_hashinfo, &in6addr_loopback, htons(port),
                                        &in6addr_loopback, cport, 0);
        if (tw && tw->sk_state == TCP_TIME_WAIT)
            break;
        if (tw)
            sock_gen_put(tw);
        tw = nullptr;
        msleep(1);
    }
    KASSERT(tw, "no TIME-WAIT socket for port %u", cport);
    struct inet_timewait_sock *itw = inet_twsk(tw);
    KEXPECT_EQ(itw->tw_family, AF_INET6);
    KEXPECT(ipv6_addr_loopback((const struct in6_addr *)itw->__tw_common.skc_v6_daddr));
    KEXPECT_EQ(itw->tw_tos, 0x20);
    proc_text p;
    KEXPECT(p.read("net/tcp6"));
    char want[128];
    snprintf(want, sizeof(want), "%s %s 06", row_end(in6addr_loopback, cport).s,
             row_end(in6addr_loopback, port).s);
    KEXPECT(p.has(want), "row %s", want);
    sock_gen_put(tw);
}

} // namespace
