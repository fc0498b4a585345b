// ICMPv6 ping sockets over ::1: who may open one (the group range shared
// with IPv4), the sends refused, an echo whose reply comes back to the
// socket by its identifier whatever identifier the caller wrote, binding,
// /proc/net/icmp6, and an ICMPv6 error about an echo request queued to
// its socket.
#include "ipv6_sock_ktest.h"
#include "../ipv4/ping_ktest.h"
#include <tovra/ping.h>
#include <tovra/icmpv6.h>
#include <uapi/tovra/icmpv6.h>
#include <uapi/tovra/errqueue.h>
#include <tovra/ip6_checksum.h>
#include <tovra/ktest_threads.h>

namespace {

using namespace ipv6_ktest;
using ping_ktest::group_range;

struct ping6 {
    struct socket *sock = nullptr;
    int err;
    ping6() { err = sock_create_kern(AF_INET6, SOCK_DGRAM, IPPROTO_ICMPV6, &sock); }
    ~ping6()
    {
        if (sock)
            sock_release(sock);
    }
    ping6(const ping6 &) = delete;
    ping6 &operator=(const ping6 &) = delete;

    int send(const void *msg, size_t len, const struct sockaddr_in6 *to, int tolen)
    {
        struct kvec v = { (void *)msg, len };
        struct msghdr m = {};
        m.msg_name = (void *)to;
        m.msg_namelen = to ? tolen : 0;
        return kernel_sendmsg(sock, &m, &v, 1, len);
    }
    int send_to(const void *msg, size_t len, const struct in6_addr &dst, u32 scope = 0)
    {
        struct sockaddr_in6 a = sin6_of(dst, 0, scope);
        return send(msg, len, &a, sizeof(a));
    }
    int recv(void *buf, size_t len, struct sockaddr_in6 *from)
    {
        struct kvec v = { buf, len };
        struct msghdr m = {};
        m.msg_name = from;
        m.msg_namelen = sizeof(*from);
        return kernel_recvmsg(sock, &m, &v, 1, len, MSG_DONTWAIT);
    }
    u16 ident() const { return inet_sk(sock->sk)->inet_num; }
};

struct echo {
    struct icmp6hdr h = {};
    u8 data[56];
    explicit echo(u16 id = 0x4242, u16 seq = 7, u8 type = ICMPV6_ECHO_REQUEST, u8 code = 0)
    {
        h.icmp6_type = type;
        h.icmp6_code = code;
        h.icmp6_identifier = htons(id);
        h.icmp6_sequence = htons(seq);
        for (unsigned i = 0; i < sizeof(data); i++)
            data[i] = (u8)(i * 3);
    }
};

KTEST(ping6, group_range_admits)
{
    group_range r(1, 0);
    ping6 refused;
    KEXPECT_EQ(refused.err, -EACCES);
    r.set(0, 0);
    ping6 s;
    KEXPECT_EQ(s.err, 0);
}

KTEST(ping6, sends_refused)
{
    loop6 env;
    KASSERT(env.ok());
    group_range r(0, 0);
    ping6 s;
    KASSERT(!s.err);
    struct in6_addr mapped_dst, ll = {};
    ipv6_addr_set_v4mapped(htonl(0x0a000001), &mapped_dst);
    ll.s6_addr[0] = 0xfe;
    ll.s6_addr[1] = 0x80;
    ll.s6_addr[15] = 1;
    echo code1(1, 1, ICMPV6_ECHO_REQUEST, 1), reply(1, 1, ICMPV6_ECHO_REPLY), ok;
    u8 *big = (u8 *)vzalloc(65536);
    KASSERT(big);
    memcpy(big, &ok, sizeof(ok));
    struct sockaddr_in6 v4 = {};
    v4.sin6_family = AF_INET;
    const struct {
        const char *what;
        const void *msg;
        size_t len;
        const struct in6_addr *dst;     // null: the address record below
        const struct sockaddr_in6 *to;
        int tolen;
        int err;
    } cases[] = {
        { "code 1", &code1, sizeof(code1), &in6addr_loopback, nullptr, 0, -EINVAL },
        { "type 129", &reply, sizeof(reply), &in6addr_loopback, nullptr, 0, -EINVAL },
        { "65536 bytes", big, 65536, &in6addr_loopback, nullptr, 0, -EMSGSIZE },
        { "4 bytes", &ok, 4, &in6addr_loopback, nullptr, 0, -EINVAL },
        { "link-local without scope", &ok, sizeof(ok), &ll, nullptr, 0, -EINVAL },
        { "mapped destination", &ok, sizeof(ok), &mapped_dst, nullptr, 0, -EINVAL },
        { "no destination unconnected", &ok, sizeof(ok), nullptr, nullptr, 0, -EDESTADDRREQ },
        { "short address", &ok, sizeof(ok), nullptr, &v4, 24, -EINVAL },
        { "IPv4 family", &ok, sizeof(ok), nullptr, &v4, sizeof(v4), -EINVAL },
    };
    for (const auto &c : cases) {
        int got = c.dst ? s.send_to(c.msg, c.len, *c.dst) : s.send(c.msg, c.len, c.to, c.tolen);
        KEXPECT_EQ(got, c.err, "%s", c.what);
    }
    vfree(big);
}

// The request carries the socket's identifier, the reply comes back to
// it alone, with the caller's sequence number and data.
KTEST(ping6, echo_over_loopback_by_identifier)
{
    loop6 env;
    KASSERT(env.ok());
    group_range r(0, 0);
    ping6 s, other;
    KASSERT(!s.err && !other.err);
    echo e(0x1111, 9);
    KEXPECT_EQ(s.send_to(&e, 64, in6addr_loopback), 64);
    KEXPECT(s.ident() != 0 && s.ident() != 0x1111, "identifier %u", s.ident());
    KEXPECT_EQ(other.send_to(&e, 64, in6addr_loopback), 64);

    struct {
        struct icmp6hdr h;
        u8 data[64];
    } got;
    struct sockaddr_in6 from = {};
    KEXPECT_EQ(s.recv(&got, sizeof(got), &from), 64);
    KEXPECT_EQ(got.h.icmp6_type, ICMPV6_ECHO_REPLY);
    KEXPECT_EQ(ntohs(got.h.icmp6_identifier), s.ident());
    KEXPECT_EQ(ntohs(got.h.icmp6_sequence), 9);
    KEXPECT(!memcmp(got.data, e.data, sizeof(e.data)), "data changed");
    KEXPECT_EQ(from.sin6_family, (sa_family_t)AF_INET6);
    KEXPECT(ipv6_addr_equal(&from.sin6_addr, &in6addr_loopback));
    // One reply each: none of the other's.
    KEXPECT_EQ(s.recv(&got, sizeof(got), &from), -EAGAIN);
    KEXPECT_EQ(other.recv(&got, sizeof(got), &from), 64);
    KEXPECT_EQ(ntohs(got.h.icmp6_identifier), other.ident());

    // Listed by identifier in /proc/net/icmp6.
    proc_text t;
    KASSERT(t.read("net/icmp6"));
    KEXPECT(t.has("  sl  local_address                         remote_address"), "%.120s", t.buf);
    char local[48];
    snprintf(local, sizeof(local), "00000000000000000000000000000000:%04X", s.ident());
    KEXPECT(t.has(local), "no row for %s in %s", local, t.buf);
}

KTEST(ping6, bind_rules)
{
    loop6 env;
    KASSERT(env.ok());
    group_range r(0, 0);
    ping6 s, t, u;
    KASSERT(!s.err && !t.err && !u.err);
    struct in6_addr foreign = {};
    foreign.s6_addr[0] = 0x20;
    foreign.s6_addr[1] = 0x01;
    foreign.s6_addr[2] = 0x0d;
    foreign.s6_addr[3] = 0xb8;
    foreign.s6_addr[15] = 9;
    struct sockaddr_in6 a = sin6_of(foreign, 0x5151);
    KEXPECT_EQ(kernel_bind(s.sock, (struct sockaddr *)&a, sizeof(a)), -EADDRNOTAVAIL);
    KEXPECT_EQ(kernel_bind(s.sock, (struct sockaddr *)&a, 24), -EINVAL);
    a.sin6_addr.s6_addr[0] = 0xfe;
    a.sin6_addr.s6_addr[1] = 0x80;
    KEXPECT_EQ(kernel_bind(s.sock, (struct sockaddr *)&a, sizeof(a)), -EINVAL, "no scope");
    a.sin6_scope_id = 0x7fffffff;
    KEXPECT_EQ(kernel_bind(s.sock, (struct sockaddr *)&a, sizeof(a)), -ENODEV);
    a = sin6_of(in6addr_loopback, 0x5151);
    KEXPECT_EQ(kernel_bind(s.sock, (struct sockaddr *)&a, sizeof(a)), 0);
    KEXPECT_EQ(s.ident(), 0x5151);
    KEXPECT_EQ(kernel_bind(t.sock, (struct sockaddr *)&a, sizeof(a)), -EADDRINUSE);
    KEXPECT(ipv6_addr_any(&inet6_sk(t.sock->sk)->saddr), "a failed bind keeps its address");
    // A bound socket gets the replies to its identifier.
    echo e(0, 3);
    KEXPECT_EQ(s.send_to(&e, 16, in6addr_loopback), 16);
    struct {
        struct icmp6hdr h;
        u8 data[8];
    } got;
    struct sockaddr_in6 from;
    KEXPECT_EQ(s.recv(&got, sizeof(got), &from), 16);
    KEXPECT_EQ(ntohs(got.h.icmp6_identifier), 0x5151);
    // Connecting and disconnecting keeps what the bind locked: the address
    // and the identifier.
    struct sockaddr_in6 peer = sin6_of(in6addr_loopback, 0);
    KEXPECT_EQ(kernel_connect(s.sock, (struct sockaddr *)&peer, sizeof(peer), 0), 0);
    struct sockaddr unspec = {};
    unspec.sa_family = AF_UNSPEC;
    KEXPECT_EQ(kernel_connect(s.sock, &unspec, sizeof(unspec), 0), 0);
    KEXPECT(ipv6_addr_equal(sk_v6_rcv_saddr(s.sock->sk), &in6addr_loopback),
            "the bound address went on disconnect");
    KEXPECT_EQ(s.ident(), 0x5151);
}

// An ICMPv6 destination-unreachable quoting one of the socket's echo
// requests (as a router would send it) reaches the socket's error queue;
// one quoting another identifier does not.
KTEST(ping6, error_about_an_echo_request)
{
    loop6 env;
    KASSERT(env.ok());
    group_range r(0, 0);
    ping6 s;
    KASSERT(!s.err);
    int on = 1;
    KASSERT(kernel_setsockopt(s.sock, SOL_IPV6, IPV6_RECVERR, (char *)&on, sizeof(on)) == 0);
    echo e(0, 5);
    const struct in6_addr far = addr6(0x2001, 0xdb8, 0x77, 1);
    // The send itself may fail for want of a route: it only binds the identifier.
    (void)s.send_to(&e, 16, far);
    KASSERT(s.ident() != 0);

    raw_sender raw;
    KASSERT(!raw.s.err);
    auto error_about = [&](u16 ident) {
        struct {
            struct ipv6hdr ip;
            struct icmp6hdr icmp;
            struct ipv6hdr qip;
            struct icmp6hdr qecho;
            u8 qdata[8];
        } p = {};
        static_assert(sizeof(p) == 40 + 8 + 40 + 8 + 8);
        ip6_flow_hdr(&p.ip, 0, 0);
        p.ip.payload_len = htons(sizeof(p) - 40);
        p.ip.nexthdr = IPPROTO_ICMPV6;
        p.ip.hop_limit = 64;
        p.ip.saddr = in6addr_loopback;
        p.ip.daddr = in6addr_loopback;
        p.icmp.icmp6_type = ICMPV6_DEST_UNREACH;
        p.icmp.icmp6_code = 0;
        ip6_flow_hdr(&p.qip, 0, 0);
        p.qip.payload_len = htons(16);
        p.qip.nexthdr = IPPROTO_ICMPV6;
        p.qip.hop_limit = 64;
        p.qip.saddr = in6addr_loopback;
        p.qip.daddr = far;
        p.qecho.icmp6_type = ICMPV6_ECHO_REQUEST;
        p.qecho.icmp6_identifier = htons(ident);
        p.qecho.icmp6_sequence = htons(5);
        const int len = (int)sizeof(p) - 40;
        p.icmp.icmp6_cksum = csum_ipv6_magic(&p.ip.saddr, &p.ip.daddr, (u32)len, IPPROTO_ICMPV6,
                                             csum_partial(&p.icmp, len, 0));
        return raw.send(&p, sizeof(p)) == (int)sizeof(p);
    };
    auto queued = [&] { return skb_queue_len(&s.sock->sk->sk_error_queue); };
    // First the one about another identifier, then ours: in order, so the
    // second arriving shows the first was passed over.
    KASSERT(error_about((u16)(s.ident() + 1)) && error_about(s.ident()));
    KASSERT(yield_until([&] { return queued() > 0; }, 20), "nothing queued");
    KEXPECT_EQ(queued(), 1u);

    u8 quote[64];
    struct sock_extended_err ee;
    int n = ping_ktest::read_error_record(s.sock, SOL_IPV6, IPV6_RECVERR, quote, sizeof(quote),
                                          &ee);
    KEXPECT(n >= (int)sizeof(struct icmp6hdr), "error-queue read: %d", n);
    KEXPECT_EQ(ntohs(((struct icmp6hdr *)quote)->icmp6_identifier), s.ident());
    KEXPECT_EQ(ee.ee_origin, SO_EE_ORIGIN_ICMP6);
    KEXPECT_EQ(ee.ee_type, ICMPV6_DEST_UNREACH);
    KEXPECT_EQ(ee.ee_errno, (u32)ENETUNREACH);
}

} // namespace
