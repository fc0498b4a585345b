// In-kernel tests of ping sockets: kernel sockets of type datagram and
// protocol ICMP on a test device (192.0.2.1/24, the peer 192.0.2.2 with a
// permanent neighbour entry), echo requests read off the device and echo
// replies fed back as the peer would send them.
#include <tovra/ktest.h>
#include <tovra/ping.h>
#include <tovra/icmp.h>
#include <tovra/net.h>
#include <tovra/socket.h>
#include <tovra/sock.h>
#include <tovra/netns_ipv4.h>
#include <tovra/net_namespace.h>
#include <tovra/slab.h>
#include <uapi/tovra/socket.h>
#include <uapi/tovra/icmp.h>
#include <uapi/tovra/in.h>
#include <tovra/uaccess.h>
#include <tovra/user_ptr.h>
#include <tovra/ktest_fs.h>
#include <tovra/pid_namespace.h>
#include "ipv4_link_ktest.h"
#include "ping_ktest.h"

namespace {

using ping_ktest::group_range;
using ipv4_ktest::ip4;
using ipv4_ktest::own_mac;
using ipv4_ktest::peer_mac;

constexpr __be32 LOCAL = ipv4_ktest::link_local;
constexpr __be32 PEER = ipv4_ktest::link_peer;

struct ping_socket {
    struct socket *sock = nullptr;
    int err;
    ping_socket() { err = sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_ICMP, &sock); }
    ~ping_socket()
    {
        if (sock)
            sock_release(sock);
    }
    ping_socket(const ping_socket &) = delete;
    ping_socket &operator=(const ping_socket &) = delete;

    int bind(u16 ident, __be32 addr = 0)
    {
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(ident);
        a.sin_addr.s_addr = addr;
        return kernel_bind(sock, (struct sockaddr *)&a, sizeof(a));
    }
    int send(const void *msg, size_t len, __be32 dst = PEER, unsigned int flags = 0)
    {
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = dst;
        struct msghdr m = {};
        m.msg_name = &a;
        m.msg_namelen = sizeof(a);
        m.msg_flags = flags;
        struct kvec v = { const_cast<void *>(msg), len };
        return kernel_sendmsg(sock, &m, &v, 1, len);
    }
    int recv(void *buf, size_t len, unsigned int *flags_out = nullptr)
    {
        struct sockaddr_in a = {};
        struct msghdr m = {};
        m.msg_name = &a;
        m.msg_namelen = sizeof(a);
        struct kvec v = { buf, len };
        int n = kernel_recvmsg(sock, &m, &v, 1, len, MSG_DONTWAIT);
        if (flags_out)
            *flags_out = m.msg_flags;
        return n;
    }
    u16 ident() { return inet_sk(sock->sk)->inet_num; }
    int setopt(int level, int name, int val)
    {
        kernel_ds_guard ds;
        return sock->ops->setsockopt(sock, level, name, as_user_ptr((char *)&val), sizeof(val));
    }
};

struct echo {
    struct icmphdr h;
    u8 data[24];
};

echo request(u16 seq, u16 id_written = 0x7777)
{
    echo e = {};
    e.h.type = ICMP_ECHO;
    e.h.un.echo.id = htons(id_written);
    e.h.un.echo.sequence = htons(seq);
    for (unsigned int i = 0; i < sizeof(e.data); i++)
        e.data[i] = (u8)(0xa0 + i);
    return e;
}

struct fixture : ipv4_ktest::peer_link {
    group_range range{ 0, 0 };          // root's group

    // The ICMP message of the next IPv4 packet sent, copied to out.
    bool sent_icmp(void *out, unsigned int len)
    {
        struct sk_buff *skb = next_ipv4(20 + len);
        if (!skb)
            return false;
        const auto *iph = (const struct iphdr *)(skb->data + ETH_HLEN);
        memcpy(out, (const u8 *)iph + iph->ihl * 4, len);
        bool sum_ok = ip_compute_csum((const u8 *)iph + iph->ihl * 4,
                                      ntohs(iph->tot_len) - iph->ihl * 4) == 0;
        kfree_skb(skb);
        return sum_ok;
    }

    // An echo reply from the peer with this identifier.
    void reply(u16 ident, u16 seq, __be32 dst = LOCAL)
    {
        echo e = request(seq, ident);
        e.h.type = ICMP_ECHOREPLY;
        e.h.checksum = 0;
        e.h.checksum = ip_compute_csum(&e, sizeof(e));
        feed(IPPROTO_ICMP, &e, sizeof(e), dst);
    }
};

} // namespace

// Only callers whose effective or supplementary group is in the range may
// create ping sockets; the initial range admits nobody.
KTEST(ping, group_range_admits_creation)
{
    group_range r(1, 0);
    {
        ping_socket s;
        KEXPECT_EQ(s.err, -EACCES, "the initial range admits no group");
    }
    r.set(0, 0);
    {
        ping_socket s;
        KEXPECT_EQ(s.err, 0, "root's group is in 0..0");
    }
    r.set(100, 200);
    {
        ping_socket s;
        KEXPECT_EQ(s.err, -EACCES, "group 0 is outside 100..200");
    }
}

// The kernel writes the socket's identifier into every request, replies
// reach the socket by it, and others are not delivered.
KTEST(ping, requests_carry_the_identifier_and_replies_come_back)
{
    fixture f;
    KASSERT(f.ok());
    ping_socket s;
    KASSERT(!s.err, "%d", s.err);
    KEXPECT_EQ(s.bind(1000), 0);
    KEXPECT_EQ(s.ident(), 1000);

    echo e = request(5);
    KEXPECT_EQ(s.send(&e, sizeof(e)), (int)sizeof(e));
    echo out;
    KASSERT(f.sent_icmp(&out, sizeof(out)), "a request with a valid checksum went out");
    KEXPECT_EQ(out.h.type, ICMP_ECHO);
    KEXPECT_EQ(ntohs(out.h.un.echo.id), 1000, "the socket's identifier, not the caller's");
    KEXPECT_EQ(ntohs(out.h.un.echo.sequence), 5);
    KEXPECT_EQ(memcmp(out.data, e.data, sizeof(e.data)), 0);

    f.reply(1001, 5);
    u8 buf[64];
    KEXPECT_EQ(s.recv(buf, sizeof(buf)), -EAGAIN, "another identifier's reply");
    f.reply(1000, 5);
    int n = s.recv(buf, sizeof(buf));
    KEXPECT_EQ(n, (int)sizeof(echo), "the ICMP header and payload, no IP header");
    KEXPECT_EQ(((struct icmphdr *)buf)->type, ICMP_ECHOREPLY);

    // A reply longer than the buffer: cut, and said so.
    f.reply(1000, 6);
    unsigned int flags = 0;
    KEXPECT_EQ(s.recv(buf, 10, &flags), 10);
    KEXPECT(flags & MSG_TRUNC);
}

// What a send refuses before anything is built.
KTEST(ping, sends_refused)
{
    fixture f;
    KASSERT(f.ok());
    ping_socket s;
    KASSERT(!s.err);
    echo e = request(1);
    echo reply_type = e;
    reply_type.h.type = ICMP_ECHOREPLY;
    echo code = e;
    code.h.code = 1;
    struct refused {
        const char *what;
        const echo *msg;
        size_t len;
        int err;
    } cases[] = {
        { "4 bytes", &e, 4, -EINVAL },
        { "an echo reply", &reply_type, sizeof(e), -EINVAL },
        { "code 1", &code, sizeof(e), -EINVAL },
    };
    for (const auto &c : cases)
        KEXPECT_EQ(s.send(c.msg, c.len), c.err, "%s", c.what);
    KEXPECT_EQ(f.d.sent_count(), 0u);
    KEXPECT_EQ(s.send(&e, sizeof(e)), (int)sizeof(e), "the control");
}

// A probe with data routes and checks as a send does, builds nothing and
// succeeds; the socket sends normally afterwards.
KTEST(ping, probe_with_data_sends_nothing)
{
    fixture f;
    KASSERT(f.ok());
    ping_socket s;
    KASSERT(!s.err);
    echo e = request(3);
    KEXPECT_EQ(s.send(&e, sizeof(e), PEER, MSG_PROBE), (int)sizeof(e));
    KEXPECT_EQ(f.d.sent_count(), 0u);
    KEXPECT_EQ(s.send(&e, sizeof(e)), (int)sizeof(e));
    echo out;
    KEXPECT(f.sent_icmp(&out, sizeof(out)), "the next request goes out whole");
    KEXPECT_EQ(ntohs(out.h.un.echo.sequence), 3);
}

// Two sockets on one identifier: only with address reuse on both.
KTEST(ping, identifier_taken_once_unless_reused)
{
    group_range r(0, 0);
    ping_socket c, d;
    KASSERT(!c.err && !d.err);
    KEXPECT_EQ(c.bind(2000), 0);
    KEXPECT_EQ(d.bind(2000), -EADDRINUSE);
    ping_socket e, g;
    KASSERT(!e.err && !g.err);
    e.sock->sk->sk_reuse = 1;
    g.sock->sk->sk_reuse = 1;
    KEXPECT_EQ(e.bind(2001), 0);
    KEXPECT_EQ(g.bind(2001), 0);
    KEXPECT_EQ(c.bind(2002), -EINVAL, "already bound");
    // Automatic identifiers never collide with the taken ones.
    KEXPECT_EQ(d.bind(0), 0);
    KEXPECT(d.ident() != 0 && d.ident() != 2000, "%u", d.ident());
}

// /proc/net/icmp: one line per socket of the family, each padded to 127
// characters, the identifier beside the bound address.
KTEST(ping, proc_lines_are_padded)
{
    group_range r(0, 0);
    ping_socket s;
    KASSERT(!s.err);
    KEXPECT_EQ(s.bind(1000), 0);
    static char text[4096];
    int len = ktest_fs::read_under(init_pid_ns.proc_mnt, "net/icmp", text, sizeof(text));
    KASSERT(len > 0, "%d", len);
    int lines = 0;
    bool found = false;
    for (char *line = text; line < text + len;) {
        char *end = strchr(line, '\n');
        KASSERT(end, "every line ends");
        KEXPECT_EQ(end - line, 127, "line %d", lines);
        *end = '\0';
        found |= strstr(line, "00000000:03E8") != nullptr;
        lines++;
        line = end + 1;
    }
    KEXPECT(lines >= 2, "header and the socket");
    KEXPECT(found, "the bound identifier 1000");
}

// A redirect about one of the socket's requests, with error records on:
// the record carries the new gateway as a number in host order, as it
// carries the MTU of a fragmentation-needed error.
KTEST(ping, redirect_record_carries_the_gateway)
{
    fixture f;
    KASSERT(f.ok());
    ping_socket s;
    KASSERT(!s.err);
    KEXPECT_EQ(s.bind(3000), 0);
    KEXPECT_EQ(s.setopt(SOL_IP, IP_RECVERR, 1), 0);

    const __be32 gateway = ip4(192, 0, 2, 9);
    struct {
        struct icmphdr h;
        struct iphdr q;
        struct icmphdr qecho;
    } p = {};
    static_assert(sizeof(p) == 8 + 20 + 8);
    p.h.type = ICMP_REDIRECT;
    p.h.code = ICMP_REDIR_HOST;
    p.h.un.gateway = gateway;
    p.q.version = 4;
    p.q.ihl = 5;
    p.q.tot_len = htons(20 + 8 + 24);
    p.q.ttl = 64;
    p.q.protocol = IPPROTO_ICMP;
    p.q.saddr = LOCAL;
    p.q.daddr = ip4(203, 0, 113, 77);
    p.q.check = ip_fast_csum(&p.q, 5);
    p.qecho.type = ICMP_ECHO;
    p.qecho.un.echo.id = htons(3000);
    p.h.checksum = ip_compute_csum(&p, sizeof(p));
    f.feed(IPPROTO_ICMP, &p, sizeof(p));

    u8 quote[64];
    struct sock_extended_err ee;
    int n = ping_ktest::read_error_record(s.sock, SOL_IP, IP_RECVERR, quote, sizeof(quote), &ee);
    KASSERT(n == (int)sizeof(struct icmphdr), "error-queue read: %d", n);
    KEXPECT_EQ(ee.ee_origin, SO_EE_ORIGIN_ICMP);
    KEXPECT_EQ(ee.ee_type, ICMP_REDIRECT);
    KEXPECT_EQ(ee.ee_errno, (u32)EREMOTEIO);
    KEXPECT_EQ(ee.ee_info, ntohl(gateway), "the gateway in host order");
    f.d.drop_sent();
}
