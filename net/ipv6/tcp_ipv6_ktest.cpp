// TCP over IPv6 through the loopback device: connect, accept and a
// transfer both ways with the names each end reads; ECN in the traffic
// class; a dual listener taking
// an IPv4 peer and the IPv4-mapped active open, against IPv6-only sockets;
// the listener's scoring; connect's address rules; resets; TIME-WAIT in the
// tables and in /proc/net/tcp6; hostile segments fed to the receive entry;
// connections opened from every CPU at once; MD5 keys, also a child that
// cannot copy its key; ICMPv6 errors,
// also for a socket a task owns meanwhile. Then raw IPv6
// sockets (suite rawv6): options, bind, send refusals, the checksum at an
// offset both ways and a bad sum found by the reader, the ICMPv6 type
// filter, /proc/net/raw6.
#include "ipv6_ktest.h"
#include "ipv6_sock_ktest.h"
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
#include <uapi/tovra/fcntl.h>
#include <tovra/rawv6.h>
#include <tovra/mcast6.h>
#include <tovra/vmalloc.h>
#include <tovra/fs.h>
#include <tovra/ndisc.h>
#include <tovra/skbuff.h>
#include <tovra/inet_ecn.h>

namespace {

using namespace ipv6_ktest;

unsigned long tcp_counter(int field)
{
    return snmp_fold_field(init_net.mib.tcp_statistics, field * (int)sizeof(unsigned long));
}

unsigned long ext_counter(int field)
{
    return snmp_fold_field(init_net.mib.net_statistics, field * (int)sizeof(unsigned long));
}

struct in6_addr mapped(__be32 v4)
{
    struct in6_addr a;
    ipv6_addr_set_v4mapped(v4, &a);
    return a;
}

// Ports of the suite, below the range connects take theirs from; each case
// its own, so no case meets another's TIME-WAIT sockets.
constexpr u16 PORT_BASE = 24100;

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
    // Its last field is the slow-start threshold, still unset.
    if (const char *row = strstr(p.buf, want)) {
        const char *eol = strchr(row, '\n');
        KEXPECT(eol && eol - row > 3 && !memcmp(eol - 3, " -1", 3), "listener row ends %.8s",
                eol && eol - row > 8 ? eol - 8 : row);
    }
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

// With ECN agreed, new data leaves an IPv6 socket ECN capable: ECT(0) in
// its traffic class, as in an IPv4 socket's TOS; a bare ACK takes it back.
KTEST(tcp_ipv6, ecn_marks_the_traffic_class)
{
    loop6 env;
    KASSERT(env.ok());
    const int ecn0 = init_net.ipv4.sysctl_tcp_ecn;
    init_net.ipv4.sysctl_tcp_ecn = 1;
    const u16 port = PORT_BASE + 5;
    ksock l;
    KASSERT(!l.err && l.listen6(in6addr_any, port) == 0);
    ksock c;
    KASSERT(!c.err);
    int err = c.connect6(in6addr_loopback, port);
    init_net.ipv4.sysctl_tcp_ecn = ecn0;
    KASSERT(err == 0);
    ksock a(accept_one(l, &err));
    KASSERT(a.sock, "accept: %d", err);
    KASSERT(tcp_sk(c.sk())->ecn_flags & TCP_ECN_OK, "ECN agreed");

    inet6_sk(c.sk())->tclass = 0x20;
    KEXPECT_EQ(c.send("ping", 4), 4);
    // Owned, the socket's timers wait: no retransmission changes the
    // class meanwhile (one before the lock shows in total_retrans).
    lock_sock(c.sk());
    const u8 after_data = inet6_sk(c.sk())->tclass;
    KEXPECT(after_data == (0x20 | INET_ECN_ECT_0) || tcp_sk(c.sk())->total_retrans,
            "new data is ECT(0): class %#x", after_data);
    tcp_send_ack(c.sk());
    KEXPECT_EQ(inet6_sk(c.sk())->tclass, 0x20, "an ACK is not ECN capable");
    KEXPECT_EQ(inet_sk(c.sk())->tos & INET_ECN_MASK, 0);
    release_sock(c.sk());
    char b[4];
    KEXPECT_EQ(a.recv_all(b, 4), 4);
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

// A raw IPv6 socket of protocol 6 on ::1: sends caller-built TCP headers
// (the kernel fills in the checksum at offset 16 unless told not to) and
// receives a copy of every TCP segment that arrives there.
struct raw_tcp {
    ksock s{ PF_INET6, SOCK_RAW, IPPROTO_TCP };
    int set_checksum(int offset)
    {
        return kernel_setsockopt(s.sock, SOL_RAW, IPV6_CHECKSUM, (char *)&offset, sizeof(offset));
    }
    int send(const void *seg, size_t len)
    {
        auto to = sin6_of(in6addr_loopback, 0);
        struct kvec v = { (void *)seg, len };
        struct msghdr m = {};
        m.msg_name = &to;
        m.msg_namelen = sizeof(to);
        return kernel_sendmsg(s.sock, &m, &v, 1, len);
    }
    // The next segment from port `from`; false at the hang guard.
    bool next_from(u16 from, struct tcphdr *th)
    {
        for (;;) {
            u8 buf[128];
            struct kvec v = { buf, sizeof(buf) };
            struct msghdr m = {};
            int n = kernel_recvmsg(s.sock, &m, &v, 1, sizeof(buf), 0);
            if (n < (int)sizeof(*th))
                return false;
            memcpy(th, buf, sizeof(*th));
            if (ntohs(th->source) == from)
                return true;
        }
    }
};

struct tcphdr make_seg(u16 sport, u16 dport, u32 seq, u32 ack_seq, bool syn, bool ack, bool rst,
                       u8 doff = 5)
{
    struct tcphdr th = {};
    th.source = htons(sport);
    th.dest = htons(dport);
    th.seq = htonl(seq);
    th.ack_seq = htonl(ack_seq);
    th.doff = doff;
    th.syn = syn;
    th.ack = ack;
    th.rst = rst;
    th.window = htons(1024);
    return th;
}

// Segments for no socket: the answer's numbers follow what they carried; a
// reset, a short or over-long header and a bad checksum get none and land
// in their counters. After each silent case a SYN proves that nothing
// came in between.
KTEST(tcp_ipv6, resets_without_a_socket)
{
    loop6 env;
    KASSERT(env.ok());
    raw_tcp raw;
    KASSERT(!raw.s.err);
    raw.s.sk()->sk_rcvtimeo = 20 * HZ;
    KASSERT(raw.set_checksum(16) == 0);
    const u16 peer = PORT_BASE + 60, closed = PORT_BASE + 61;
    struct reply_case {
        const char *what;
        struct tcphdr seg;
        int len;
        bool bad_sum;
        bool answered;
        bool rst_ack;       // the answer carries ACK
        u32 rst_seq, rst_ack_seq;
        int inerrs, csumerrs;
    } cases[] = {
        { "a SYN", make_seg(peer, closed, 1000, 0, true, false, false), 20, false, true, true, 0,
          1001, 0, 0 },
        { "data with ACK", make_seg(peer, closed, 5000, 777, false, true, false), 20, false, true,
          false, 777, 0, 0, 0 },
        { "a reset", make_seg(peer, closed, 1, 2, false, true, true), 20, false, false, false, 0,
          0, 0, 0 },
        { "a header of 4 words", make_seg(peer, closed, 1, 0, true, false, false, 4), 20, false,
          false, false, 0, 0, 1, 0 },
        { "a header longer than the segment", make_seg(peer, closed, 1, 0, true, false, false, 8),
          20, false, false, false, 0, 0, 1, 0 },
        { "a bad checksum", make_seg(peer, closed, 1, 0, true, false, false), 20, true, false,
          false, 0, 0, 1, 1 },
    };
    for (auto &c : cases) {
        const unsigned long inerrs0 = tcp_counter(TCP_MIB_INERRS);
        const unsigned long csum0 = tcp_counter(TCP_MIB_CSUMERRORS);
        if (c.bad_sum) {
            KASSERT(raw.set_checksum(-1) == 0);
            c.seg.check = 0x1234;
        }
        KEXPECT_EQ(raw.send(&c.seg, (size_t)c.len), c.len, "%s", c.what);
        if (c.bad_sum)
            KASSERT(raw.set_checksum(16) == 0);
        if (!c.answered) {
            // The marker's answer must be the next segment from the port.
            struct tcphdr marker = make_seg(peer, closed, 0xabcd, 0, true, false, false);
            KEXPECT_EQ(raw.send(&marker, sizeof(marker)), (int)sizeof(marker));
        }
        struct tcphdr r;
        KEXPECT(raw.next_from(closed, &r), "%s", c.what);
        KEXPECT_EQ(ntohs(r.dest), peer, "%s", c.what);
        KEXPECT(r.rst, "%s", c.what);
        if (c.answered) {
            KEXPECT_EQ((bool)r.ack, c.rst_ack, "%s", c.what);
            KEXPECT_EQ(ntohl(r.seq), c.rst_seq, "%s", c.what);
            KEXPECT_EQ(ntohl(r.ack_seq), c.rst_ack_seq, "%s", c.what);
        } else {
            KEXPECT_EQ(ntohl(r.ack_seq), 0xabcdU + 1, "%s: answered", c.what);
        }
        KEXPECT_EQ(tcp_counter(TCP_MIB_INERRS) - inerrs0, (unsigned long)c.inerrs, "%s", c.what);
        KEXPECT_EQ(tcp_counter(TCP_MIB_CSUMERRORS) - csum0, (unsigned long)c.csumerrs, "%s",
                   c.what);
    }
}

// A listener that asks a minimum hop limit drops what arrives below it.
KTEST(tcp_ipv6, minimum_hop_limit_drops)
{
    loop6 env;
    KASSERT(env.ok());
    const u16 port = PORT_BASE + 70;
    ksock l;
    KASSERT(!l.err && l.listen6(in6addr_any, port) == 0);
    inet6_sk(l.sk())->min_hopcount = 255;
    const unsigned long drops0 = ext_counter(NET_MIB_TCPMINTTLDROP);
    ksock c;
    KASSERT(!c.err);
    // Our SYNs leave with 64; the connect gives up at its own timeout.
    c.sk()->sk_sndtimeo = 0;
    auto to = sin6_of(in6addr_loopback, port);
    KEXPECT_EQ(kernel_connect(c.sock, (struct sockaddr *)&to, sizeof(to), O_NONBLOCK),
               -EINPROGRESS);
    for (int i = 0; i < 5000 && ext_counter(NET_MIB_TCPMINTTLDROP) == drops0; i++)
        msleep(1);
    KEXPECT(ext_counter(NET_MIB_TCPMINTTLDROP) - drops0 >= 1UL);
    KEXPECT_EQ(inet_csk_reqsk_queue_len(l.sk()), 0);
    inet6_sk(l.sk())->min_hopcount = 0;
}

// Connections opened from every CPU at once against one listener, each
// client closing first: every one is accepted with its own bytes, the
// connect port search never hands one pair out twice, and the TIME-WAIT
// objects they leave do not block the next round.
struct storm {
    static constexpr int PER_THREAD = 24;
    u16 port;
    int id;
    atomic_t *failed;
    static int run(void *p)
    {
        auto *st = (storm *)p;
        for (int i = 0; i < PER_THREAD; i++) {
            ksock c;
            u32 tag = (u32)(st->id << 16 | i);
            if (c.err || c.connect6(in6addr_loopback, st->port) ||
                c.send(&tag, sizeof(tag)) != (int)sizeof(tag))
                atomic_inc(st->failed);
        }
        while (!kthread_should_stop())
            msleep(1);
        return 0;
    }
};

KTEST(tcp_ipv6, connects_from_every_cpu)
{
    loop6 env;
    KASSERT(env.ok());
    const u16 port = PORT_BASE + 80;
    ksock l;
    KASSERT(!l.err);
    KASSERT(l.bind6(in6addr_any, port) == 0 && kernel_listen(l.sock, 128) == 0);
    constexpr int MAX = 8;
    struct task_struct *tasks[MAX];
    storm st[MAX];
    atomic_t failed = ATOMIC_INIT(0);
    int n = locking_ktest::make_bound_per_cpu(tasks, MAX, 2, [&](int i, int cpu) {
        st[i] = { port, i, &failed };
        return kthread_create(storm::run, &st[i], "tcp6storm/%d", cpu);
    });
    KASSERT(n > 0);
    locking_ktest::wake_all(tasks, n);
    // Each tag is seen once.
    u32 *seen = (u32 *)kcalloc((size_t)n, sizeof(u32), GFP_KERNEL);
    KASSERT(seen);
    int accepted = 0, bad = 0;
    for (; accepted < n * storm::PER_THREAD; accepted++) {
        int err;
        ksock a(accept_one(l, &err));
        if (!a.sock)
            break;
        u32 tag = 0;
        if (a.recv_all(&tag, sizeof(tag)) != (int)sizeof(tag) || (int)(tag >> 16) >= n ||
            (tag & 0xffff) >= (u32)storm::PER_THREAD || (seen[tag >> 16] & (1u << (tag & 0xffff)))) {
            bad++;
            continue;
        }
        seen[tag >> 16] |= 1u << (tag & 0xffff);
    }
    for (int i = 0; i < n; i++)
        kthread_stop(tasks[i]);
    KEXPECT_EQ(accepted, n * storm::PER_THREAD);
    KEXPECT_EQ(bad, 0);
    KEXPECT_EQ(atomic_read(&failed), 0);
    kfree(seen);
}

// Keys of IPv6 peers: the record's rules, and an IPv4-mapped peer's key
// kept as an IPv4 key.
KTEST(tcp_ipv6, md5_keys_of_ipv6_peers)
{
    ksock s;
    KASSERT(!s.err);
    struct key_case {
        const char *what;
        int optlen;
        unsigned short family;
        struct in6_addr addr;
        int keylen;
        int err;
    } cases[] = {
        { "a short record", (int)sizeof(struct tcp_md5sig) - 1, AF_INET6, in6addr_loopback, 4,
          -EINVAL },
        { "an IPv4 address record", sizeof(struct tcp_md5sig), AF_INET, in6addr_loopback, 4,
          -EINVAL },
        { "a key of 81 bytes", sizeof(struct tcp_md5sig), AF_INET6, in6addr_loopback, 81,
          -EINVAL },
        { "an IPv6 peer", sizeof(struct tcp_md5sig), AF_INET6, in6addr_loopback, 16, 0 },
        { "an IPv4-mapped peer", sizeof(struct tcp_md5sig), AF_INET6,
          mapped(htonl(0x0a000001)), 8, 0 },
    };
    for (auto &c : cases) {
        struct tcp_md5sig cmd = {};
        auto *sin6 = (struct sockaddr_in6 *)&cmd.tcpm_addr;
        sin6->sin6_family = c.family;
        sin6->sin6_addr = c.addr;
        cmd.tcpm_keylen = (u16)c.keylen;
        memset(cmd.tcpm_key, 'k', sizeof(cmd.tcpm_key));
        KEXPECT_EQ(kernel_setsockopt(s.sock, SOL_TCP, TCP_MD5SIG, (char *)&cmd, c.optlen), c.err,
                   "%s", c.what);
    }
    rcu_read_lock();
    struct tcp_md5sig_key *k6 =
        tcp_md5_do_lookup(s.sk(), (const union tcp_md5_addr *)&in6addr_loopback, AF_INET6);
    __be32 v4 = htonl(0x0a000001);
    struct tcp_md5sig_key *k4 = tcp_md5_do_lookup(s.sk(), (const union tcp_md5_addr *)&v4,
                                                  AF_INET);
    KEXPECT(k6 && k6->keylen == 16);
    KEXPECT(k4 && k4->keylen == 8);
    rcu_read_unlock();
    // Length 0 deletes the peer's key.
    struct tcp_md5sig del = {};
    auto *sin6 = (struct sockaddr_in6 *)&del.tcpm_addr;
    sin6->sin6_family = AF_INET6;
    sin6->sin6_addr = in6addr_loopback;
    KEXPECT_EQ(kernel_setsockopt(s.sock, SOL_TCP, TCP_MD5SIG, (char *)&del, sizeof(del)), 0);
    rcu_read_lock();
    KEXPECT(!tcp_md5_do_lookup(s.sk(), (const union tcp_md5_addr *)&in6addr_loopback, AF_INET6));
    rcu_read_unlock();
}

// Both ends signed with the same key for ::1: the handshake and data
// pass; a listener that expects a key refuses an unsigned SYN and counts it.
namespace {

// A listener on port and a client, both holding a 12-byte key for ::1.
bool signed_pair(ksock &l, ksock &c, u16 port)
{
    struct tcp_md5sig cmd = {};
    auto *sin6 = (struct sockaddr_in6 *)&cmd.tcpm_addr;
    sin6->sin6_family = AF_INET6;
    sin6->sin6_addr = in6addr_loopback;
    cmd.tcpm_keylen = 12;
    memcpy(cmd.tcpm_key, "twelve bytes", 12);
    return !l.err && !c.err &&
           kernel_setsockopt(l.sock, SOL_TCP, TCP_MD5SIG, (char *)&cmd, sizeof(cmd)) == 0 &&
           l.listen6(in6addr_any, port) == 0 &&
           kernel_setsockopt(c.sock, SOL_TCP, TCP_MD5SIG, (char *)&cmd, sizeof(cmd)) == 0;
}

} // namespace

KTEST(tcp_ipv6, md5_signed_connection)
{
    loop6 env;
    KASSERT(env.ok());
    const u16 port = PORT_BASE + 90;
    ksock l, c;
    KASSERT(signed_pair(l, c, port));
    KEXPECT_EQ(c.connect6(in6addr_loopback, port), 0);
    int err;
    ksock a(accept_one(l, &err));
    KASSERT(a.sock, "accept: %d", err);
    KEXPECT_EQ(c.send("sig", 3), 3);
    char buf[3];
    KEXPECT_EQ(a.recv_all(buf, 3), 3);
    KEXPECT(!memcmp(buf, "sig", 3));

    const unsigned long notfound0 = ext_counter(NET_MIB_TCPMD5NOTFOUND);
    ksock u;
    KASSERT(!u.err);
    auto to = sin6_of(in6addr_loopback, port);
    KEXPECT_EQ(kernel_connect(u.sock, (struct sockaddr *)&to, sizeof(to), O_NONBLOCK),
               -EINPROGRESS);
    for (int i = 0; i < 5000 && ext_counter(NET_MIB_TCPMD5NOTFOUND) == notfound0; i++)
        msleep(1);
    KEXPECT(ext_counter(NET_MIB_TCPMD5NOTFOUND) - notfound0 >= 1UL);
    KEXPECT_EQ(inet_csk_reqsk_queue_len(l.sk()), 0);
}

// A child that cannot copy the listener's key for its peer (no option
// memory) would take unsigned segments: there is no child then.
KTEST(tcp_ipv6, md5_child_without_its_key_is_dropped)
{
    loop6 env;
    KASSERT(env.ok());
    const u16 port = PORT_BASE + 91;
    ksock l, c;
    KASSERT(signed_pair(l, c, port));

    const unsigned long drops0 = ext_counter(NET_MIB_LISTENDROPS);
    const int optmem0 = sysctl_optmem_max;
    sysctl_optmem_max = (int)sizeof(struct tcp_md5sig_key) - 1;
    KEXPECT_EQ(c.connect6(in6addr_loopback, port), 0);
    // The client's ACK makes a child, or a drop; while the limit holds no
    // child can take the key.
    for (int i = 0; i < 20000 && ext_counter(NET_MIB_LISTENDROPS) == drops0 &&
                    !READ_ONCE(l.sk()->sk_ack_backlog);
         i++)
        msleep(1);
    const int backlog = (int)READ_ONCE(l.sk()->sk_ack_backlog);
    sysctl_optmem_max = optmem0;
    KEXPECT_EQ(backlog, 0, "a child without the key");
    KEXPECT(ext_counter(NET_MIB_LISTENDROPS) - drops0 >= 1UL);
}

// ---- Raw sockets ----------------------------------------------------------------------------

constexpr int RAW_PROTO = 253;      // a protocol with no handler of its own

int raw_setopt(ksock &s, int level, int name, int val)
{
    return kernel_setsockopt(s.sock, level, name, (char *)&val, sizeof(val));
}

int raw_getopt(ksock &s, int level, int name, int *val, int *len)
{
    return kernel_getsockopt(s.sock, level, name, (char *)val, len);
}

int raw_sendto(ksock &s, const void *buf, size_t len, const struct sockaddr_in6 *to,
               int tolen = sizeof(struct sockaddr_in6))
{
    struct kvec v = { (void *)buf, len };
    struct msghdr m = {};
    m.msg_name = (void *)to;
    m.msg_namelen = to ? tolen : 0;
    return kernel_sendmsg(s.sock, &m, &v, 1, len);
}

// The next datagram's payload (from the transport header); -EAGAIN at the
// hang guard.
int raw_recv(ksock &s, void *buf, size_t len)
{
    struct kvec v = { buf, len };
    struct msghdr m = {};
    return kernel_recvmsg(s.sock, &m, &v, 1, len, 0);
}

// Port unreachable, quoting a segment on ::1 from cport to port with
// sequence seq: the IPv6 header and 8 bytes of TCP.
int unreachable_about(ksock &icmp, u16 cport, u16 port, u32 seq)
{
    u8 m[8 + 40 + 8] = { 1, 4 };
    auto *ip6 = (struct ipv6hdr *)(m + 8);
    ip6_flow_hdr(ip6, 0, 0);
    ip6->payload_len = htons(20);
    ip6->nexthdr = IPPROTO_TCP;
    ip6->hop_limit = 64;
    ip6->saddr = in6addr_loopback;
    ip6->daddr = in6addr_loopback;
    __be16 ports[2] = { htons(cport), htons(port) };
    memcpy(m + 48, ports, 4);
    __be32 s = htonl(seq);
    memcpy(m + 52, &s, 4);
    auto dst = sin6_of(in6addr_loopback, 0);
    return raw_sendto(icmp, m, sizeof(m), &dst);
}

// An ICMPv6 error about a SYN in flight ends the connect with the error it
// converts to; one about a sequence number outside the window is counted
// and changes nothing.
KTEST(tcp_ipv6, icmpv6_errors_reach_the_socket)
{
    loop6 env;
    KASSERT(env.ok());
    const u16 port = PORT_BASE + 100;
    ksock l;
    KASSERT(!l.err && l.listen6(in6addr_any, port) == 0);
    // The listener drops the SYNs: the connect waits in SYN-SENT.
    inet6_sk(l.sk())->min_hopcount = 255;
    ksock c;
    KASSERT(!c.err);
    auto to = sin6_of(in6addr_loopback, port);
    KEXPECT_EQ(kernel_connect(c.sock, (struct sockaddr *)&to, sizeof(to), O_NONBLOCK),
               -EINPROGRESS);
    const u16 cport = ntohs(c.name(false).sin6_port);
    const u32 isn = tcp_sk(c.sk())->snd_una;

    ksock icmp(PF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
    KASSERT(!icmp.err);
    auto error_about = [&](u32 seq) { return unreachable_about(icmp, cport, port, seq); };
    const unsigned long oow0 = ext_counter(NET_MIB_OUTOFWINDOWICMPS);
    KEXPECT_EQ(error_about(isn + 1000), 56);
    for (int i = 0; i < 5000 && ext_counter(NET_MIB_OUTOFWINDOWICMPS) == oow0; i++)
        msleep(1);
    KEXPECT_EQ(ext_counter(NET_MIB_OUTOFWINDOWICMPS) - oow0, 1UL);
    KEXPECT_EQ(c.sk()->sk_state, TCP_SYN_SENT);

    KEXPECT_EQ(error_about(isn), 56);
    for (int i = 0; i < 5000 && c.sk()->sk_state != TCP_CLOSE; i++)
        msleep(1);
    KEXPECT_EQ(c.sk()->sk_state, TCP_CLOSE);
    KEXPECT_EQ(c.sk()->sk_err, ECONNREFUSED);
    inet6_sk(l.sk())->min_hopcount = 0;
}

namespace {

struct request_sock *owners_request;

// What the owner of an accepted Fast Open child may do while an ICMPv6
// error holds the spin lock: end the handshake and free the request.
void owner_ends_the_handshake(struct sock *sk)
{
    if (!READ_ONCE(owners_request))
        return;
    tcp_sk(sk)->fastopen_rsk = nullptr;
    reqsk_free(owners_request);
    WRITE_ONCE(owners_request, nullptr);
}

} // namespace

// An ICMPv6 error about the SYN-ACK of an accepted Fast Open child whose
// owner frees the request just after the error saw it: nothing is read
// from the request (its poisoned memory would make the quoted sequence out
// of window), the sequence is in the window and the owned socket keeps
// the error as its soft error. A connecting socket owned by the case
// stands in for the child; the hook does the owner's part in the window.
KTEST(tcp_ipv6, icmpv6_error_while_the_owner_frees_a_fast_open_request)
{
    loop6 env;
    KASSERT(env.ok());
    const u16 port = PORT_BASE + 101;
    ksock l;
    KASSERT(!l.err && l.listen6(in6addr_any, port) == 0);
    inet6_sk(l.sk())->min_hopcount = 255;
    ksock c, icmp(PF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
    KASSERT(!c.err && !icmp.err);
    auto to = sin6_of(in6addr_loopback, port);
    KEXPECT_EQ(kernel_connect(c.sock, (struct sockaddr *)&to, sizeof(to), O_NONBLOCK),
               -EINPROGRESS);
    const u16 cport = ntohs(c.name(false).sin6_port);
    struct sock *sk = c.sk();

    struct kmem_cache *cache = kmem_cache_create("tcp_v6_err_req", sizeof(struct tcp_request_sock),
                                                 0, SLAB_POISON, nullptr);
    KASSERT(cache);
    struct request_sock_ops ops = tcp6_request_sock_ops;
    ops.slab = cache;
    struct request_sock *req = reqsk_alloc(&ops);
    KASSERT(req);
    memset((char *)req + sizeof(req->__req_common), 0,
           sizeof(struct tcp_request_sock) - sizeof(req->__req_common));
    req->rsk_ops = &ops;
    lock_sock(sk);
    // The child's numbers as the handshake leaves them: the SYN-ACK at
    // snd_una - 1.
    const u32 isn = tcp_sk(sk)->snd_una - 1;
    tcp_rsk(req)->snt_isn = isn;
    tcp_sk(sk)->fastopen_rsk = req;
    WRITE_ONCE(owners_request, req);
    const unsigned long oow0 = ext_counter(NET_MIB_OUTOFWINDOWICMPS);
    WRITE_ONCE(tcp_v6_err_fastopen_read_hook, owner_ends_the_handshake);
    KEXPECT_EQ(unreachable_about(icmp, cport, port, isn), 56);
    for (int i = 0; i < 5000 && READ_ONCE(owners_request); i++)
        msleep(1);
    WRITE_ONCE(tcp_v6_err_fastopen_read_hook, nullptr);
    KEXPECT(!READ_ONCE(owners_request), "the error did not reach the socket");
    // The error handler holds the spin lock from the hook to its end.
    local_bh_disable();
    bh_lock_sock(sk);
    bh_unlock_sock(sk);
    local_bh_enable();
    KEXPECT_EQ(ext_counter(NET_MIB_OUTOFWINDOWICMPS) - oow0, 0UL);
    KEXPECT_EQ(sk->sk_err_soft, ECONNREFUSED);
    KEXPECT_EQ(sk->sk_err, 0);
    KEXPECT_EQ(sk->sk_state, TCP_SYN_SENT);
    owner_ends_the_handshake(sk);       // when the error never came
    release_sock(sk);
    inet6_sk(l.sk())->min_hopcount = 0;
    kmem_cache_destroy(cache);
}

namespace {

// An ICMPv6 error about a segment on ::1 from cport to port, handed to
// tcp_v6_err as the receive path does: data at the quoted header, the
// error's own header before it. False when no buffer was had.
bool feed_error(u8 type, u16 cport, u16 port, u32 seq)
{
    struct sk_buff *skb = alloc_skb(256, GFP_KERNEL);
    if (!skb)
        return false;
    skb_reserve(skb, 64);
    auto *outer = (struct ipv6hdr *)skb_put(skb, 40 + 40 + 8);
    memset(outer, 0, 40 + 40 + 8);
    skb_reset_network_header(skb);
    ip6_flow_hdr(outer, 0, 0);
    outer->nexthdr = IPPROTO_ICMPV6;
    outer->hop_limit = 255;
    outer->saddr = in6addr_loopback;
    outer->daddr = in6addr_loopback;
    auto *inner = outer + 1;
    ip6_flow_hdr(inner, 0, 0);
    inner->payload_len = htons(20);
    inner->nexthdr = IPPROTO_TCP;
    inner->hop_limit = 64;
    inner->saddr = in6addr_loopback;
    inner->daddr = in6addr_loopback;
    __be16 ports[2] = { htons(cport), htons(port) };
    memcpy(inner + 1, ports, 4);
    __be32 s = htonl(seq);
    memcpy((u8 *)(inner + 1) + 4, &s, 4);
    skb_pull(skb, 40);
    skb->dev = init_net.loopback_dev;
    local_bh_disable();
    rcu_read_lock();
    tcp_v6_err(skb, nullptr, type, 0, 40, 0);
    rcu_read_unlock();
    local_bh_enable();
    kfree_skb(skb);
    return true;
}

} // namespace

// A redirect drops a socket's cached route that went stale, but never
// under a task that owns the socket: the owner uses and replaces the
// route without the spin lock. A wrong route cookie makes the route stale.
KTEST(tcp_ipv6, redirect_leaves_an_owned_socket_s_route)
{
    loop6 env;
    KASSERT(env.ok());
    const u16 port = PORT_BASE + 102;
    ksock l, c;
    KASSERT(!l.err && !c.err && l.listen6(in6addr_any, port) == 0);
    inet6_sk(l.sk())->min_hopcount = 255;
    auto to = sin6_of(in6addr_loopback, port);
    KEXPECT_EQ(kernel_connect(c.sock, (struct sockaddr *)&to, sizeof(to), O_NONBLOCK),
               -EINPROGRESS);
    const u16 cport = ntohs(c.name(false).sin6_port);
    struct sock *sk = c.sk();
    struct ipv6_pinfo *np = inet6_sk(sk);
    const struct {
        const char *what;
        bool owned;
    } cases[] = { { "owned", true }, { "not owned", false } };
    for (auto &k : cases) {
        lock_sock(sk);
        // No SYN resent meanwhile: it would route the socket again.
        inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, TCP_RTO_MAX, TCP_RTO_MAX);
        struct dst_entry *dst = __sk_dst_get(sk);
        if (!dst) {
            release_sock(sk);
            KEXPECT(dst, "%s: a route", k.what);
            break;
        }
        const u32 cookie = np->dst_cookie;
        np->dst_cookie = cookie + 1;
        const unsigned long locked0 = ext_counter(NET_MIB_LOCKDROPPEDICMPS);
        if (!k.owned)
            release_sock(sk);
        const bool fed = feed_error(NDISC_REDIRECT, cport, port, tcp_sk(sk)->snd_una);
        if (!k.owned)
            lock_sock(sk);
        KEXPECT(fed, "%s: no buffer", k.what);
        KEXPECT_EQ(ext_counter(NET_MIB_LOCKDROPPEDICMPS) - locked0, k.owned ? 1UL : 0UL, "%s",
                   k.what);
        if (k.owned)
            KEXPECT(__sk_dst_get(sk) == dst, "the owner's route stays");
        else
            KEXPECT(!__sk_dst_get(sk), "a stale route is dropped");
        np->dst_cookie = cookie;
        release_sock(sk);
    }
    inet6_sk(l.sk())->min_hopcount = 0;
}

KTEST(rawv6, options_and_their_refusals)
{
    ksock r(PF_INET6, SOCK_RAW, RAW_PROTO), icmp(PF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
    KASSERT(!r.err && !icmp.err);
    int val, len;
    struct opt_case {
        const char *what;
        ksock *s;
        int level, name, val, err;
        int reads;          // IPV6_CHECKSUM afterwards (when err is 0)
    } cases[] = {
        { "an odd offset", &r, SOL_RAW, IPV6_CHECKSUM, 3, -EINVAL, 0 },
        { "an even offset", &r, SOL_RAW, IPV6_CHECKSUM, 4, 0, 4 },
        { "a negative offset turns it off", &r, SOL_RAW, IPV6_CHECKSUM, -1, 0, -1 },
        { "level 41 on a raw socket", &r, SOL_IPV6, IPV6_CHECKSUM, 6, 0, 6 },
        { "level 41 on ICMPv6", &icmp, SOL_IPV6, IPV6_CHECKSUM, 4, -EINVAL, 0 },
        { "another raw option", &r, SOL_RAW, 99, 0, -ENOPROTOOPT, 0 },
        { "the ICMPv6 filter of another protocol", &r, SOL_ICMPV6, ICMPV6_FILTER, 0,
          -EOPNOTSUPP, 0 },
    };
    for (auto &c : cases) {
        KEXPECT_EQ(raw_setopt(*c.s, c.level, c.name, c.val), c.err, "%s", c.what);
        if (c.err)
            continue;
        len = sizeof(val);
        KEXPECT_EQ(raw_getopt(*c.s, SOL_RAW, IPV6_CHECKSUM, &val, &len), 0, "%s", c.what);
        KEXPECT_EQ(val, c.reads, "%s", c.what);
        KEXPECT_EQ(len, (int)sizeof(int), "%s", c.what);
    }
    // ICMPv6 sockets start with the checksum at 2; the filter reads back
    // clamped to its size.
    len = sizeof(val);
    KEXPECT_EQ(raw_getopt(icmp, SOL_RAW, IPV6_CHECKSUM, &val, &len), 0);
    KEXPECT_EQ(val, 2);
    struct icmp6_filter f;
    memset(&f, 0xa5, sizeof(f));
    KEXPECT_EQ(kernel_setsockopt(icmp.sock, SOL_ICMPV6, ICMPV6_FILTER, (char *)&f, sizeof(f)), 0);
    u8 back[40];
    memset(back, 0, sizeof(back));
    len = sizeof(back);
    KEXPECT_EQ(kernel_getsockopt(icmp.sock, SOL_ICMPV6, ICMPV6_FILTER, (char *)back, &len), 0);
    KEXPECT_EQ(len, (int)sizeof(f));
    KEXPECT(!memcmp(back, &f, sizeof(f)) && back[32] == 0);
    len = -1;
    KEXPECT_EQ(kernel_getsockopt(icmp.sock, SOL_ICMPV6, ICMPV6_FILTER, (char *)back, &len),
               -EINVAL);
}

KTEST(rawv6, bind_and_send_refusals)
{
    loop6 env;
    KASSERT(env.ok());
    ksock r(PF_INET6, SOCK_RAW, RAW_PROTO);
    KASSERT(!r.err);
    struct bind_case {
        const char *what;
        struct in6_addr a;
        int len;
        int err;
    } binds[] = {
        { "an IPv4-mapped address", mapped(htonl(0x01020304)), sizeof(struct sockaddr_in6),
          -EADDRNOTAVAIL },
        { "a short address", in6addr_loopback, 23, -EINVAL },
        { "link-local without a device", addr6(0xfe80, 0, 0, 9), sizeof(struct sockaddr_in6),
          -EINVAL },
        { "an address not the host's", addr6(0x2001, 0xdb8, 0x99, 9),
          sizeof(struct sockaddr_in6), -EADDRNOTAVAIL },
    };
    for (auto &b : binds) {
        auto a = sin6_of(b.a, 0);
        KEXPECT_EQ(kernel_bind(r.sock, (struct sockaddr *)&a, b.len), b.err, "%s", b.what);
    }

    const u8 payload[8] = { 1, 2, 3, 4, 5, 6, 7, 8 };
    auto to = sin6_of(in6addr_loopback, 0);
    struct send_case {
        const char *what;
        u16 port;
        unsigned short family;
        bool with_addr;
        int err;
    } sends[] = {
        { "port 300 as the protocol", 300, AF_INET6, true, -EINVAL },
        { "another protocol in the port", RAW_PROTO - 1, AF_INET6, true, -EINVAL },
        { "another family", 0, AF_INET, true, -EAFNOSUPPORT },
        { "no address and not connected", 0, AF_INET6, false, -EDESTADDRREQ },
        { "the socket's own protocol", RAW_PROTO, AF_INET6, true, (int)sizeof(payload) },
    };
    for (auto &c : sends) {
        auto a = to;
        a.sin6_port = htons(c.port);
        a.sin6_family = c.family;
        KEXPECT_EQ(raw_sendto(r, payload, sizeof(payload), c.with_addr ? &a : nullptr), c.err,
                   "%s", c.what);
    }
    // A caller-built packet shorter than the fixed header is not sent.
    ksock hdr(PF_INET6, SOCK_RAW, IPPROTO_RAW);
    KASSERT(!hdr.err);
    u8 short_pkt[39] = {};
    KEXPECT_EQ(raw_sendto(hdr, short_pkt, sizeof(short_pkt), &to), -EINVAL);
}

// The kernel's checksum at an offset: filled in by a sender, verified by a
// receiver that asks for it; an offset with no room for the field fails
// the send and drops what was queued.
KTEST(rawv6, checksum_at_an_offset)
{
    loop6 env;
    KASSERT(env.ok());
    ksock tx(PF_INET6, SOCK_RAW, RAW_PROTO), plain(PF_INET6, SOCK_RAW, RAW_PROTO),
        checking(PF_INET6, SOCK_RAW, RAW_PROTO);
    KASSERT(!tx.err && !plain.err && !checking.err);
    KASSERT(raw_setopt(checking, SOL_RAW, IPV6_CHECKSUM, 2) == 0);
    auto to = sin6_of(in6addr_loopback, 0);
    u8 data[12] = { 0xde, 0xad, 0, 0, 'c', 'h', 'e', 'c', 'k', 's', 'u', 'm' };

    // Filled in: the plain receiver reads a field that makes the sum right.
    KASSERT(raw_setopt(tx, SOL_RAW, IPV6_CHECKSUM, 2) == 0);
    KEXPECT_EQ(raw_sendto(tx, data, sizeof(data), &to), (int)sizeof(data));
    u8 got[32];
    KEXPECT_EQ(raw_recv(plain, got, sizeof(got)), (int)sizeof(data));
    __sum16 field;
    memcpy(&field, got + 2, 2);
    KEXPECT(field != 0);
    KEXPECT_EQ(csum_ipv6_magic(&in6addr_loopback, &in6addr_loopback, sizeof(data), RAW_PROTO,
                               csum_partial(got, sizeof(data), 0)),
               0);
    KEXPECT_EQ(raw_recv(checking, got, sizeof(got)), (int)sizeof(data), "a good sum passes");

    // A wrong sum: the checking receiver drops it, the plain one takes it.
    KASSERT(raw_setopt(tx, SOL_RAW, IPV6_CHECKSUM, -1) == 0);
    data[2] = 0x12;
    data[3] = 0x34;
    const int drops0 = atomic_read(&checking.sk()->sk_drops);
    KEXPECT_EQ(raw_sendto(tx, data, sizeof(data), &to), (int)sizeof(data));
    KEXPECT_EQ(raw_recv(plain, got, sizeof(got)), (int)sizeof(data));
    KEXPECT(!memcmp(got, data, sizeof(data)));
    // A good one behind it proves the bad one was judged first.
    KASSERT(raw_setopt(tx, SOL_RAW, IPV6_CHECKSUM, 2) == 0);
    KEXPECT_EQ(raw_sendto(tx, data, sizeof(data), &to), (int)sizeof(data));
    KEXPECT_EQ(raw_recv(checking, got, sizeof(got)), (int)sizeof(data));
    KEXPECT_EQ(atomic_read(&checking.sk()->sk_drops) - drops0, 1);
    KEXPECT_EQ(raw_recv(plain, got, sizeof(got)), (int)sizeof(data));

    // An offset at the last byte has no room: refused, nothing left queued.
    KASSERT(raw_setopt(tx, SOL_RAW, IPV6_CHECKSUM, (int)sizeof(data) - 2) == 0);
    KEXPECT_EQ(raw_sendto(tx, data, sizeof(data) - 1, &to), -EINVAL);
    KEXPECT(skb_queue_empty(&tx.sk()->sk_write_queue));
    KEXPECT_EQ(raw_sendto(tx, data, sizeof(data), &to), (int)sizeof(data));
    KEXPECT_EQ(raw_recv(checking, got, sizeof(got)), (int)sizeof(data));
}

// A datagram whose sum fails only when it is read (one the receive path
// queued while the checksum option was being turned off) is gone after
// that read: a non-blocking read is told to try again, a blocking one that
// the host is unreachable.
KTEST(rawv6, a_bad_sum_found_by_the_reader)
{
    const struct {
        const char *what;
        unsigned int flags;
        int err;
    } cases[] = {
        { "non-blocking", MSG_DONTWAIT, -EAGAIN },
        { "blocking", 0, -EHOSTUNREACH },
    };
    for (auto &c : cases) {
        ksock r(PF_INET6, SOCK_RAW, RAW_PROTO);
        KASSERT(!r.err);
        struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
        KASSERT(skb);
        memset(skb_put(skb, 8), 0x11, 8);
        skb_reset_network_header(skb);
        skb_reset_transport_header(skb);
        skb->ip_summed = CHECKSUM_NONE;
        skb->csum = 0;
        KASSERT(sock_queue_rcv_skb(r.sk(), skb) == 0, "%s", c.what);
        u8 got[16];
        struct kvec v = { got, sizeof(got) };
        struct msghdr m = {};
        KEXPECT_EQ(kernel_recvmsg(r.sock, &m, &v, 1, sizeof(got), c.flags), c.err, "%s", c.what);
        KEXPECT(skb_queue_empty(&r.sk()->sk_receive_queue), "%s: the datagram is gone", c.what);
    }
}

// A raw socket bound to an address takes a group's packets only from the
// sources its membership's filter admits.
KTEST(rawv6, bound_socket_takes_groups_by_its_filter)
{
    loop6 env;
    KASSERT(env.ok());
    net_ktest::test_netdev nd("raw6mc%d");
    KASSERT(nd.dev);
    test_idev ti(nd.dev);
    KASSERT(ti.idev);
    constexpr int PROTO = 251;          // no other socket in its bucket
    ksock r(PF_INET6, SOCK_RAW, PROTO);
    KASSERT(!r.err);
    KASSERT(r.bind6(in6addr_loopback, 0) == 0);
    const struct in6_addr g = addr6(0xff0e, 0, 0, 0x101);
    const struct in6_addr s1 = addr6(0x2001, 0xdb8, 0, 0x51), s2 = addr6(0x2001, 0xdb8, 0, 0x52);
    const int ifi = nd.dev->ifindex;
    auto finds = [&](const struct in6_addr &loc, const struct in6_addr &src) {
        read_lock(&raw_v6_hashinfo.lock);
        struct sock *sk = __raw_v6_lookup(&init_net, r.sk(), PROTO, &loc, &src, ifi);
        read_unlock(&raw_v6_hashinfo.lock);
        return sk == r.sk();
    };
    KEXPECT(finds(in6addr_loopback, s1), "its own address");
    KEXPECT(!finds(PEER, s1), "another unicast address");
    KEXPECT(finds(g, s1), "no membership: no filter");
    KASSERT(ipv6_sock_mc_join(r.sk(), ifi, &g) == 0);
    struct group_source_req req = {};
    req.gsr_interface = (u32)ifi;
    auto *gs = (struct sockaddr_in6 *)&req.gsr_group;
    gs->sin6_family = AF_INET6;
    gs->sin6_addr = g;
    auto *ss = (struct sockaddr_in6 *)&req.gsr_source;
    ss->sin6_family = AF_INET6;
    ss->sin6_addr = s1;
    KASSERT(ip6_mc_source(1, MCAST_EXCLUDE, r.sk(), &req) == 0);
    KEXPECT(!finds(g, s1), "a blocked source");
    KEXPECT(finds(g, s2), "another source");
    KEXPECT_EQ(ipv6_sock_mc_drop(r.sk(), ifi, &g), 0);
    KEXPECT(finds(g, s1), "left: no filter again");
}

// The ICMPv6 type filter: a blocked type never reaches the socket, the
// next one does; delivery still counts as taken.
KTEST(rawv6, icmpv6_type_filter)
{
    loop6 env;
    KASSERT(env.ok());
    ksock tx(PF_INET6, SOCK_RAW, IPPROTO_ICMPV6), rx(PF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
    KASSERT(!tx.err && !rx.err);
    struct icmp6_filter f = {};
    f.data[200 >> 5] |= 1u << (200 & 31);
    KASSERT(kernel_setsockopt(rx.sock, SOL_ICMPV6, ICMPV6_FILTER, (char *)&f, sizeof(f)) == 0);
    auto to = sin6_of(in6addr_loopback, 0);
    u8 m200[8] = { 200, 0, 0, 0, 'b', 'l', 'c', 'k' };
    u8 m201[8] = { 201, 0, 0, 0, 'p', 'a', 's', 's' };
    KEXPECT_EQ(raw_sendto(tx, m200, sizeof(m200), &to), (int)sizeof(m200));
    KEXPECT_EQ(raw_sendto(tx, m201, sizeof(m201), &to), (int)sizeof(m201));
    u8 got[16];
    KEXPECT_EQ(raw_recv(rx, got, sizeof(got)), (int)sizeof(m201));
    KEXPECT_EQ(got[0], 201);
    // The sender's own socket has no filter and heard both, its own sum set.
    KEXPECT_EQ(raw_recv(tx, got, sizeof(got)), (int)sizeof(m200));
    KEXPECT_EQ(got[0], 200);
    KEXPECT(got[2] || got[3]);

    // A message too short to hold type, code and sum passes no filter,
    // even one that blocks nothing.
    int off = -1;
    KASSERT(kernel_setsockopt(tx.sock, SOL_RAW, IPV6_CHECKSUM, (char *)&off, sizeof(off)) == 0);
    KASSERT(kernel_setsockopt(rx.sock, SOL_RAW, IPV6_CHECKSUM, (char *)&off, sizeof(off)) == 0);
    u8 m3[3] = { 201, 0, 0 };
    KEXPECT_EQ(raw_sendto(tx, m3, sizeof(m3), &to), (int)sizeof(m3));
    KEXPECT_EQ(raw_sendto(tx, m201, sizeof(m201), &to), (int)sizeof(m201));
    KEXPECT_EQ(raw_recv(rx, got, sizeof(got)), (int)sizeof(m201), "the short one is not seen");
    KEXPECT_EQ(raw_recv(tx, got, sizeof(got)), (int)sizeof(m201));

    // A row in /proc/net/raw6 with the protocol as the local port.
    proc_text p;
    KASSERT(p.read("net/raw6"));
    KEXPECT(p.has("  sl  local_address                         remote_address"));
    KEXPECT(p.has(":003A "), "an ICMPv6 socket's row");
}

} // namespace
