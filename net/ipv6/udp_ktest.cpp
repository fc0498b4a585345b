// UDP over IPv6 from the wire's side: datagrams built byte by byte and
// handed to the receive entry, each bad length, sum and coverage dropped
// in exactly its counters, the good ones (link padding, a zero length
// field, partial coverage) queued; and a multicast datagram delivered to
// 65 sockets of one port, past the fan-out's batch of 64; and calls that
// began before their socket became an IPv4 one; and IPv4 addresses shorter
// than their own given to a dual socket's connect; and a connect to an
// IPv4-mapped peer that another thread's connect must wait for.
#include "ipv6_ktest.h"
#include "ipv6_sock_ktest.h"
#include <tovra/ktest_threads.h>
#include <tovra/udp6.h>
#include <tovra/ip6_checksum.h>
#include <tovra/net.h>
#include <tovra/sock.h>
#include <tovra/percpu.h>
#include <tovra/new.h>
#include <uapi/tovra/in.h>
#include <uapi/tovra/socket.h>

namespace {

using namespace ipv6_ktest;

constexpr unsigned short PORT = 50977;
constexpr unsigned short MC_PORT = 50978;

// The sum of one UDP counter of the namespace over the CPUs.
u64 udp6_mib(bool lite, int field)
{
    struct udp_mib *mib = lite ? init_net.ipv6.udplite_stats_in6 : init_net.ipv6.udp_stats_in6;
    u64 sum = 0;
    int cpu;
    for_each_possible_cpu(cpu)
        sum += per_cpu_ptr(mib, cpu)->mibs[field];
    return sum;
}

// An IPv6 datagram socket of the initial namespace bound to [::]:port.
struct usock6 {
    struct socket *sock = nullptr;
    int err;
    explicit usock6(int proto, unsigned short port, bool reuse = false)
    {
        err = sock_create_kern(PF_INET6, SOCK_DGRAM, proto, &sock);
        if (err)
            return;
        sock->sk->sk_reuse = reuse ? SK_CAN_REUSE : 0;
        struct sockaddr_in6 a = {};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        err = kernel_bind(sock, (struct sockaddr *)&a, sizeof(a));
    }
    ~usock6()
    {
        if (sock)
            sock_release(sock);
    }
    usock6(const usock6 &) = delete;
    unsigned int queued() const { return skb_queue_len(&sock->sk->sk_receive_queue); }
    void purge() { skb_queue_purge(&sock->sk->sk_receive_queue); }
};

struct dgram {
    int payload;            // bytes after the UDP header
    int ulen;               // the length field; -1: header and payload
    int cover;              // bytes the sum covers; -1: ulen (UDP) or all
    bool zero_sum;          // a sum field of 0
    int pad;                // link padding after the datagram
};

// The packet as the receive entry gets it: data at the UDP header, the
// network header before it, the arrival interface in the control block.
struct sk_buff *build_udp6(const dgram &d, int proto, const struct in6_addr &dst,
                           unsigned short dport)
{
    static u8 body[256];
    int len = 8 + d.payload;
    memset(body, 0, sizeof(body));
    for (int i = 8; i < len; i++)
        body[i] = (u8)(i * 7);
    auto *uh = (struct udphdr *)body;
    uh->source = htons(4242);
    uh->dest = htons(dport);
    uh->len = htons((u16)(d.ulen < 0 ? len : d.ulen));
    hdr6 h;
    h.nexthdr = (u8)proto;
    h.daddr = dst;
    h.payload_len = len + d.pad;
    int cover = d.cover >= 0 ? d.cover : (d.ulen > 0 && d.ulen < len ? d.ulen : len);
    int pseudo_len = proto == IPPROTO_UDP && d.ulen > 0 && d.ulen < len ? d.ulen : len;
    __sum16 sum = csum_ipv6_magic(&h.saddr, &h.daddr, (u32)pseudo_len, (unsigned short)proto,
                                  csum_partial(body, cover, 0));
    uh->check = d.zero_sum ? 0 : (sum ? sum : CSUM_MANGLED_0);
    struct sk_buff *skb = build6(init_net.loopback_dev, h, body, len, d.pad);
    if (!skb)
        return nullptr;
    skb_set_transport_header(skb, 40);
    skb_pull(skb, 40);
    memset(IP6CB(skb), 0, sizeof(struct inet6_skb_parm));
    IP6CB(skb)->iif = init_net.loopback_dev->ifindex;
    return skb;
}

void deliver(struct sk_buff *skb, int proto)
{
    local_bh_disable();
    if (proto == IPPROTO_UDP)
        udpv6_rcv(skb);
    else
        udplitev6_rcv(skb);
    local_bh_enable();
}

} // namespace

KTEST(udp6, bad_datagrams_are_dropped_in_their_counters)
{
    usock6 udp(IPPROTO_UDP, PORT), lite(IPPROTO_UDPLITE, PORT);
    KASSERT(!udp.err && !lite.err);
    struct rcase {
        const char *what;
        int proto;
        dgram d;
        bool queued;
        int in_errors, csum_errors;
    };
    const rcase cases[] = {
        { "a whole datagram", IPPROTO_UDP, { 20, -1, -1, false, 0 }, true, 0, 0 },
        { "link padding is trimmed", IPPROTO_UDP, { 20, 28, -1, false, 8 }, true, 0, 0 },
        { "length 0: the whole packet", IPPROTO_UDP, { 20, 0, -1, false, 0 }, true, 0, 0 },
        { "length past the packet", IPPROTO_UDP, { 20, 29, -1, false, 0 }, false, 1, 0 },
        { "length below the header", IPPROTO_UDP, { 20, 7, -1, false, 0 }, false, 1, 0 },
        { "a zero sum", IPPROTO_UDP, { 20, -1, -1, true, 0 }, false, 1, 1 },
        { "a header cut short", IPPROTO_UDP, { -4, 4, -1, false, 0 }, false, 1, 0 },
        { "UDP-Lite, full coverage", IPPROTO_UDPLITE, { 20, 0, -1, false, 0 }, true, 0, 0 },
        { "UDP-Lite, coverage 8", IPPROTO_UDPLITE, { 20, 8, 8, false, 0 }, true, 0, 0 },
        { "UDP-Lite, coverage 7", IPPROTO_UDPLITE, { 20, 7, 7, false, 0 }, false, 1, 1 },
        { "UDP-Lite, coverage past the packet", IPPROTO_UDPLITE, { 20, 29, -1, false, 0 }, false,
          1, 0 },
        { "UDP-Lite, a zero sum", IPPROTO_UDPLITE, { 20, 0, -1, true, 0 }, false, 1, 1 },
    };
    for (const rcase &c : cases) {
        bool is_lite = c.proto == IPPROTO_UDPLITE;
        usock6 &s = is_lite ? lite : udp;
        u64 in_err = udp6_mib(is_lite, UDP_MIB_INERRORS);
        u64 csum_err = udp6_mib(is_lite, UDP_MIB_CSUMERRORS);
        struct sk_buff *skb = build_udp6(c.d, c.proto, in6addr_loopback, PORT);
        KASSERT(skb);
        deliver(skb, c.proto);
        KEXPECT_EQ(s.queued(), c.queued ? 1u : 0u, "%s", c.what);
        KEXPECT_EQ(udp6_mib(is_lite, UDP_MIB_INERRORS) - in_err, (u64)c.in_errors, "%s", c.what);
        KEXPECT_EQ(udp6_mib(is_lite, UDP_MIB_CSUMERRORS) - csum_err, (u64)c.csum_errors, "%s",
                   c.what);
        if (c.queued && s.queued()) {
            struct sk_buff *q = skb_peek(&s.sock->sk->sk_receive_queue);
            KEXPECT_EQ(q->len, (unsigned int)(8 + c.d.payload), "%s: the queued length", c.what);
            // The sum the reader will check must hold over what was queued.
            KEXPECT(!(!skb_csum_unnecessary(q) &&
                      __skb_checksum_complete_head(q, UDP_SKB_CB(q)->cscov)),
                    "%s: the sum holds", c.what);
        }
        s.purge();
    }
}

// 65 sockets on one port take a multicast datagram: the first 64 get
// clones while the slot is walked, the last the packet itself.
KTEST(udp6, multicast_reaches_65_sockets)
{
    constexpr int N = 65;
    auto *socks = (usock6 **)kcalloc(N, sizeof(usock6 *), GFP_KERNEL);
    KASSERT(socks);
    int bound = 0;
    for (int i = 0; i < N; i++) {
        void *mem = kmalloc(sizeof(usock6), GFP_KERNEL);
        socks[i] = mem ? new (mem) usock6(IPPROTO_UDP, MC_PORT, true) : nullptr;
        bound += socks[i] && !socks[i]->err;
    }
    KEXPECT_EQ(bound, N);
    const struct in6_addr group = addr6(0xff0e, 0, 0, 0x77);
    u64 in_err = udp6_mib(false, UDP_MIB_INERRORS);
    struct sk_buff *skb = build_udp6({ 16, -1, -1, false, 0 }, IPPROTO_UDP, group, MC_PORT);
    KASSERT(skb);
    deliver(skb, IPPROTO_UDP);
    int got = 0;
    for (int i = 0; i < N; i++)
        got += socks[i] && socks[i]->queued() == 1;
    KEXPECT_EQ(got, N);
    KEXPECT_EQ(udp6_mib(false, UDP_MIB_INERRORS) - in_err, 0u);
    for (int i = 0; i < N; i++) {
        if (socks[i])
            socks[i]->~usock6();
        kfree(socks[i]);
    }
    kfree(socks);
}

namespace {

// An encapsulation hook that hands every datagram back unconsumed.
int encap_declines(struct sock *, struct sk_buff *)
{
    return -IPPROTO_UDP;
}

} // namespace

// Sockets whose hook leaves the datagram unconsumed pass it on along the
// fan-out; the received packet is still freed once, whichever socket held
// the last copy.
KTEST(udp6, multicast_fanout_frees_an_unconsumed_packet)
{
    usock6 a(IPPROTO_UDP, MC_PORT + 1, true), b(IPPROTO_UDP, MC_PORT + 1, true);
    KASSERT(!a.err && !b.err);
    udpv6_encap_enable();
    struct socket *both[] = { a.sock, b.sock };
    for (struct socket *s : both) {
        udp_sk(s->sk)->encap_type = 1;
        WRITE_ONCE(udp_sk(s->sk)->encap_rcv, encap_declines);
    }
    struct sk_buff *skb = build_udp6({ 16, -1, -1, false, 0 }, IPPROTO_UDP,
                                     addr6(0xff0e, 0, 0, 0x78), MC_PORT + 1);
    KASSERT(skb);
    skb_get(skb);
    deliver(skb, IPPROTO_UDP);
    KEXPECT_EQ(atomic_read(&skb->users), 1, "only the test's own reference is left");
    KEXPECT_EQ(a.queued() + b.queued(), 0u);
    kfree_skb(skb);
    for (struct socket *s : both) {
        WRITE_ONCE(udp_sk(s->sk)->encap_rcv, nullptr);
        udp_sk(s->sk)->encap_type = 0;
    }
}

namespace {

int copy_kernel(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb)
{
    __wsum csum = csum_partial_copy_nocheck((const char *)from + offset, to, len, 0);
    skb->csum = csum_block_add(skb->csum, csum, odd);
    return 0;
}

// A datagram of payload bytes corked on sk and pushed by UDP through the
// route (whose output collects it); the collected packet or null.
struct sk_buff *push_one(struct socket *sock, test_route &rt, const u8 *data, int payload)
{
    struct sock *sk = sock->sk;
    struct flowi6 fl6 = {};
    fl6.flowi6_proto = (u8)sk->sk_protocol;
    fl6.saddr = HOST;
    fl6.daddr = PEER;
    fl6.uli.ports.sport = htons(4242);
    fl6.uli.ports.dport = htons(4343);
    lock_sock(sk);
    udp_sk(sk)->pending = AF_INET6;
    udp_sk(sk)->len = (u16)(8 + payload);
    int err = ip6_append_data(sk, copy_kernel, (void *)data, 8 + payload, 8, 64, 0, nullptr, &fl6,
                              &rt.rt, 0, 0);
    if (!err)
        err = udp_v6_push_pending_frames(sk);
    else
        udp_v6_flush_pending_frames(sk);
    release_sock(sk);
    return !err && sent.n == 1 ? sent.skb[0] : nullptr;
}

} // namespace

// What UDP and UDP-Lite over IPv6 put on the wire: the length field and a
// sum that checks over the covered bytes; a sum that comes out 0 is sent as
// 0xffff.
KTEST(udp6, sent_headers_and_sums)
{
    net_ktest::test_netdev nd("udp6out%d");
    KASSERT(nd.dev);
    auto *rt = (test_route *)kzalloc(sizeof(test_route), GFP_KERNEL);
    KASSERT(rt);
    new (rt) test_route(nd.dev, nullptr, 1500);
    static u8 data[200];
    for (int i = 0; i < (int)sizeof(data); i++)
        data[i] = (u8)(i * 13 + 1);
    struct scase {
        const char *what;
        int proto;
        int cscov;              // UDP-Lite send coverage; -1: none set
        int payload;
        bool make_zero_sum;     // choose the last two bytes so the sum is 0
        int len_field;          // expected
        int covered;            // bytes the sum must check over
    };
    const scase cases[] = {
        { "UDP", IPPROTO_UDP, -1, 100, false, 108, 108 },
        { "UDP, a sum of 0 goes out as 0xffff", IPPROTO_UDP, -1, 100, true, 108, 108 },
        { "UDP-Lite, coverage 20", IPPROTO_UDPLITE, 20, 100, false, 20, 20 },
        { "UDP-Lite, coverage 0: all of it", IPPROTO_UDPLITE, 0, 100, false, 0, 108 },
        { "UDP-Lite, coverage past the datagram", IPPROTO_UDPLITE, 500, 100, false, 108, 108 },
        { "UDP-Lite, no coverage set", IPPROTO_UDPLITE, -1, 100, false, 108, 108 },
    };
    for (const scase &c : cases) {
        struct socket *sock = nullptr;
        KASSERT(sock_create_kern(PF_INET6, SOCK_DGRAM, c.proto, &sock) == 0);
        if (c.cscov >= 0) {
            udp_sk(sock->sk)->pcflag |= UDPLITE_SEND_CC;
            udp_sk(sock->sk)->pcslen = (u16)c.cscov;
        }
        static u8 buf[200];
        memcpy(buf, data, sizeof(buf));
        if (c.make_zero_sum) {
            // The sum of everything but the last word, then that word
            // completes it to 0xffff, whose complement is 0.
            buf[c.payload - 2] = buf[c.payload - 1] = 0;
            u8 hdr[8] = { 0x10, 0x92, 0x10, 0xf7, 0, (u8)(8 + c.payload), 0, 0 };
            __wsum s = csum_partial(hdr, 8, csum_partial(buf, c.payload, 0));
            __sum16 folded = csum_ipv6_magic(&HOST, &PEER, (u32)(8 + c.payload), IPPROTO_UDP, s);
            // folded = ~S; the word ~S added makes S + ~S = 0xffff.
            buf[c.payload - 2] = (u8)(folded & 0xff);
            buf[c.payload - 1] = (u8)(folded >> 8);
        }
        struct sk_buff *skb = push_one(sock, *rt, buf, c.payload);
        KEXPECT(skb, "%s: sent", c.what);
        if (skb) {
            auto *uh = (struct udphdr *)(skb_network_header(skb) + sizeof(struct ipv6hdr));
            KEXPECT_EQ(ntohs(uh->len), c.len_field, "%s: the length field", c.what);
            KEXPECT_EQ(ntohs(uh->source), 4242, "%s", c.what);
            KEXPECT_EQ(ntohs(uh->dest), 4343, "%s", c.what);
            KEXPECT(uh->check != 0, "%s: never a zero sum", c.what);
            if (c.make_zero_sum)
                KEXPECT_EQ(uh->check, CSUM_MANGLED_0, "%s", c.what);
            int off = skb_network_offset(skb) + (int)sizeof(struct ipv6hdr);
            __wsum s = skb_checksum(skb, off, c.covered, 0);
            KEXPECT_EQ(csum_ipv6_magic(&HOST, &PEER, (u32)(8 + c.payload), (unsigned short)c.proto, s),
                       0, "%s: the sum checks over %d bytes", c.what, c.covered);
        }
        sent.reset();
        sock_release(sock);
    }
    rt->~test_route();
    kfree(rt);
}

// Two sockets sharing [::]:port with port reuse split the flows between
// them: each four-tuple always reaches the same one, and both get some of
// 64 flows (all on one would take a 2^-63 chance).
KTEST(udp6, reuse_port_splits_by_flow)
{
    constexpr unsigned short RP_PORT = 50979;
    struct socket *s[2] = {};
    for (auto &so : s) {
        KASSERT(sock_create_kern(PF_INET6, SOCK_DGRAM, IPPROTO_UDP, &so) == 0);
        so->sk->sk_reuseport = 1;
        struct sockaddr_in6 a = {};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(RP_PORT);
        KEXPECT_EQ(kernel_bind(so, (struct sockaddr *)&a, sizeof(a)), 0);
    }
    int hits[2] = {};
    bool stable = true;
    for (unsigned short sport = 1000; sport < 1064; sport++) {
        struct sock *first = nullptr;
        for (int k = 0; k < 3; k++) {
            struct sock *sk = udp6_lib_lookup(&init_net, &PEER, htons(sport), &in6addr_loopback,
                                              htons(RP_PORT), 0);
            if (sk)
                sock_put(sk);
            if (k == 0)
                first = sk;
            stable &= sk == first;
        }
        hits[0] += first == s[0]->sk;
        hits[1] += first == s[1]->sk;
    }
    KEXPECT(stable);
    KEXPECT_EQ(hits[0] + hits[1], 64);
    KEXPECT(hits[0] > 0 && hits[1] > 0, "%d and %d", hits[0], hits[1]);
    for (auto &so : s)
        sock_release(so);
}

namespace {

// A call the IPv6 socket took before the change of its socket to IPv4, and
// the change, both waiting for the socket's owner lock, the change first.
struct addrform_race {
    struct socket *sock;
    struct sockaddr_in6 to6;
    int op;                 // 0: a send to to6 with flags; 1: a sticky option; 2: a connect to to6
    unsigned int flags;
    atomic_t form_done, call_done;
    int form_err, call_err;
};

int addrform_fn(void *p)
{
    auto *r = (addrform_race *)p;
    int v = AF_INET;
    r->form_err = kernel_setsockopt(r->sock, SOL_IPV6, IPV6_ADDRFORM, (char *)&v, sizeof(v));
    atomic_set(&r->form_done, 1);
    return wait_for_stop();
}

int v6_call_fn(void *p)
{
    auto *r = (addrform_race *)p;
    if (r->op == 0) {
        static char six[] = "six";
        struct kvec v = { six, 3 };
        struct msghdr m = {};
        m.msg_name = &r->to6;
        m.msg_namelen = sizeof(r->to6);
        m.msg_flags = MSG_DONTWAIT | r->flags;
        r->call_err = kernel_sendmsg(r->sock, &m, &v, 1, 3);
    } else if (r->op == 2) {
        r->call_err = kernel_connect(r->sock, (struct sockaddr *)&r->to6, sizeof(r->to6), 0);
    } else {
        // A hop-by-hop header of padding.
        alignas(8) static u8 hop[8] = { 0, 0, 1, 4 };
        r->call_err = kernel_setsockopt(r->sock, SOL_IPV6, IPV6_HOPOPTS, (char *)hop, sizeof(hop));
    }
    atomic_set(&r->call_done, 1);
    return wait_for_stop();
}

} // namespace

// A call that the IPv6 socket took before IPV6_ADDRFORM made it an IPv4
// one, and that got the socket after the change, goes as the IPv4 socket's
// would: a send's or connect's IPv6 name is refused and nothing reaches the
// IPv6 peer, an IPv6 option is unknown. A corked send must not leave an
// IPv6 cork on the IPv4 socket, whose sends would all fail on it and whose
// cork push would build IPv4 from it; an option must not be kept where
// nothing frees it; a connect must not leave its peer and IPv6 route for
// the IPv4 sender.
KTEST(udp6, calls_racing_the_change_to_ipv4)
{
    loop6 env;
    KASSERT(env.ok());
    constexpr u16 P4 = 50980, P6 = 50981;
    ksock rx4(PF_INET, SOCK_DGRAM, IPPROTO_UDP), rx6(PF_INET6, SOCK_DGRAM, IPPROTO_UDP);
    KASSERT(!rx4.err && !rx6.err);
    struct sockaddr_in a4 = {};
    a4.sin_family = AF_INET;
    a4.sin_port = htons(P4);
    a4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    KASSERT(kernel_bind(rx4.sock, (struct sockaddr *)&a4, sizeof(a4)) == 0);
    KASSERT(rx6.bind6(in6addr_loopback, P6) == 0);
    struct in6_addr lo4m;
    ipv6_addr_set_v4mapped(htonl(INADDR_LOOPBACK), &lo4m);

    struct rcase {
        const char *what;
        int op;
        unsigned int flags;
        int err;                // the call's result
    };
    const rcase cases[] = {
        { "a corked send", 0, MSG_MORE, -EAFNOSUPPORT },
        { "a whole datagram", 0, 0, -EAFNOSUPPORT },
        { "a sticky option", 1, 0, -ENOPROTOOPT },
        { "a connect", 2, 0, -EAFNOSUPPORT },
    };
    for (const rcase &c : cases) {
        ksock s(PF_INET6, SOCK_DGRAM, IPPROTO_UDP);
        KASSERT(!s.err);
        KASSERT(s.connect6(lo4m, P4) == 0, "%s", c.what);
        struct sock *sk = s.sk();
        addrform_race r = {};
        r.sock = s.sock;
        r.to6 = sin6_of(in6addr_loopback, P6);
        r.op = c.op;
        r.flags = c.flags;
        struct task_struct *form = locking_ktest::make_fifo_thread(addrform_fn, &r, 10, "addrform");
        KASSERT(!IS_ERR(form));
        struct task_struct *call = locking_ktest::make_fifo_thread(v6_call_fn, &r, 10, "v6call");
        KASSERT(!IS_ERR(call));
        lock_sock(sk);
        wake_up_process(form);
        wait_until_asleep(form);
        wake_up_process(call);
        wait_until_asleep(call);
        KEXPECT(!atomic_read(&r.form_done) && !atomic_read(&r.call_done),
                "%s: both wait for the socket", c.what);
        release_sock(sk);
        KEXPECT(sleep_until([&] { return atomic_read(&r.form_done) && atomic_read(&r.call_done); }, 20),
                "%s", c.what);
        kthread_stop(form);
        kthread_stop(call);

        KEXPECT_EQ(r.form_err, 0, "%s", c.what);
        KEXPECT_EQ(sk->sk_family, AF_INET, "%s", c.what);
        KEXPECT_EQ(r.call_err, c.err, "%s: as the IPv4 socket answers", c.what);
        KEXPECT_EQ(udp_sk(sk)->pending, 0, "%s: nothing corked", c.what);
        KEXPECT(!inet6_sk(sk)->cork.opt && !inet_sk(sk)->cork.base.dst, "%s", c.what);
        KEXPECT(!rcu_access_pointer(inet6_sk(sk)->opt), "%s: no IPv6 option kept", c.what);
        struct dst_entry *cached = sk_dst_get(sk);
        KEXPECT(!cached || cached->ops->family == AF_INET, "%s: no IPv6 route cached", c.what);
        dst_release(cached);
        struct sockaddr_in peer = {};
        int plen = sizeof(peer);
        KEXPECT_EQ(kernel_getpeername(s.sock, (struct sockaddr *)&peer, &plen), 0, "%s", c.what);
        KEXPECT(peer.sin_family == AF_INET && peer.sin_addr.s_addr == htonl(INADDR_LOOPBACK) &&
                    peer.sin_port == htons(P4),
                "%s: the IPv4 peer stays (%pI4:%u)", c.what, &peer.sin_addr, ntohs(peer.sin_port));
        // The socket sends to its IPv4 peer. Loopback delivers in order
        // from this CPU's backlog: once that datagram is in, an earlier
        // one to the IPv6 peer would be too.
        KEXPECT_EQ(s.send("four", 4), 4, "%s", c.what);
        KEXPECT(sleep_until([&] { return skb_queue_len(&rx4.sk()->sk_receive_queue) == 1; }, 20),
                "%s: the IPv4 peer's datagram", c.what);
        KEXPECT_EQ(skb_queue_len(&rx6.sk()->sk_receive_queue), 0u, "%s", c.what);
        skb_queue_purge(&rx4.sk()->sk_receive_queue);
        skb_queue_purge(&rx6.sk()->sk_receive_queue);
    }
}

// An IPv4 address given to a dual IPv6 datagram socket is the IPv4
// connect's: shorter than a whole IPv4 address it is refused, not read on
// past its length. Each short case holds a whole valid address beyond its
// length, so that a read past it would connect.
KTEST(udp6, an_ipv4_connect_needs_a_whole_address)
{
    loop6 env;
    KASSERT(env.ok());
    struct lcase {
        int len;
        int err;
    };
    const lcase cases[] = {
        { 2, -EINVAL },
        { 8, -EINVAL },         // family, port and address: no padding
        { (int)sizeof(struct sockaddr_in) - 1, -EINVAL },
        { (int)sizeof(struct sockaddr_in), 0 },
    };
    for (const lcase &c : cases) {
        ksock s(PF_INET6, SOCK_DGRAM, IPPROTO_UDP);
        KASSERT(!s.err);
        struct sockaddr_in a4 = {};
        a4.sin_family = AF_INET;
        a4.sin_port = htons(50982);
        a4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        KEXPECT_EQ(kernel_connect(s.sock, (struct sockaddr *)&a4, c.len, 0), c.err, "length %d",
                   c.len);
        KEXPECT_EQ(s.sk()->sk_state, c.err ? TCP_CLOSE : TCP_ESTABLISHED, "length %d", c.len);
    }
}

// A send whose address has the unspecified family goes as one without an
// address: to the connected peer, an IPv4-mapped one through the IPv4
// sender, and nowhere from an unconnected socket.
KTEST(udp6, an_unspecified_address_sends_to_the_connected_peer)
{
    loop6 env;
    KASSERT(env.ok());
    constexpr u16 P4 = 50983, P6 = 50984;
    ksock rx4(PF_INET, SOCK_DGRAM, IPPROTO_UDP), rx6(PF_INET6, SOCK_DGRAM, IPPROTO_UDP);
    KASSERT(!rx4.err && !rx6.err);
    struct sockaddr_in a4 = {};
    a4.sin_family = AF_INET;
    a4.sin_port = htons(P4);
    a4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    KASSERT(kernel_bind(rx4.sock, (struct sockaddr *)&a4, sizeof(a4)) == 0);
    KASSERT(rx6.bind6(in6addr_loopback, P6) == 0);
    struct in6_addr lo4m;
    ipv6_addr_set_v4mapped(htonl(INADDR_LOOPBACK), &lo4m);

    struct ucase {
        const char *what;
        const struct in6_addr *peer;    // connected to; none: unconnected
        u16 port;
        int ret;
        ksock *rx;
    };
    const ucase cases[] = {
        { "an IPv4-mapped peer", &lo4m, P4, 4, &rx4 },
        { "an IPv6 peer", &in6addr_loopback, P6, 4, &rx6 },
        { "no peer", nullptr, 0, -EDESTADDRREQ, nullptr },
    };
    for (const ucase &c : cases) {
        ksock s(PF_INET6, SOCK_DGRAM, IPPROTO_UDP);
        KASSERT(!s.err);
        if (c.peer)
            KASSERT(s.connect6(*c.peer, c.port) == 0, "%s", c.what);
        struct sockaddr_in6 unspec = {};
        unspec.sin6_family = AF_UNSPEC;
        struct kvec v = { (void *)"four", 4 };
        struct msghdr m = {};
        m.msg_name = &unspec;
        m.msg_namelen = sizeof(unspec);
        KEXPECT_EQ(kernel_sendmsg(s.sock, &m, &v, 1, 4), c.ret, "%s", c.what);
        if (c.rx)
            KEXPECT(sleep_until([&] { return skb_queue_len(&c.rx->sk()->sk_receive_queue) == 1; }, 20),
                    "%s: delivered", c.what);
        skb_queue_purge(&rx4.sk()->sk_receive_queue);
        skb_queue_purge(&rx6.sk()->sk_receive_queue);
    }
}

// A corked datagram keeps the don't-fragment choice of its first send: a
// later send, which UDP makes without a choice of its own, neither turns
// it on nor off. The two sends pass the loopback MTU together and stay
// within the largest datagram.
KTEST(udp6, corked_sends_keep_the_first_sends_fragment_choice)
{
    loop6 env;
    KASSERT(env.ok());
    constexpr u16 P = 50985;
    constexpr int FIRST = 32000, LATER = 33500;
    static u8 buf[65536];
    const struct {
        const char *what;
        bool dontfrag[2];       // the socket's setting during each send
        int ret;                // of the later send
    } cases[] = {
        { "off throughout", { false, false }, LATER },
        { "on for the first send", { true, false }, -EMSGSIZE },
        { "on for the later send only", { false, true }, LATER },
    };
    for (auto &c : cases) {
        ksock rx(PF_INET6, SOCK_DGRAM, IPPROTO_UDP), tx(PF_INET6, SOCK_DGRAM, IPPROTO_UDP);
        KASSERT(!rx.err && !tx.err);
        KASSERT(rx.bind6(in6addr_loopback, P) == 0, "%s", c.what);
        KASSERT(tx.connect6(in6addr_loopback, P) == 0, "%s", c.what);
        struct kvec v = { buf, FIRST };
        struct msghdr m = {};
        m.msg_flags = MSG_MORE;
        inet6_sk(tx.sk())->dontfrag = c.dontfrag[0];
        KEXPECT_EQ(kernel_sendmsg(tx.sock, &m, &v, 1, FIRST), FIRST, "%s", c.what);
        inet6_sk(tx.sk())->dontfrag = c.dontfrag[1];
        v = { buf, LATER };
        m = {};
        int ret = kernel_sendmsg(tx.sock, &m, &v, 1, LATER);
        KEXPECT_EQ(ret, c.ret, "%s", c.what);
        KEXPECT_EQ(udp_sk(tx.sk())->pending, 0, "%s: nothing left corked", c.what);
        if (ret < 0)
            continue;
        KEXPECT(sleep_until([&] { return skb_queue_len(&rx.sk()->sk_receive_queue) == 1; }, 20),
                "%s: delivered", c.what);
        v = { buf, sizeof(buf) };
        m = {};
        KEXPECT_EQ(kernel_recvmsg(rx.sock, &m, &v, 1, sizeof(buf), MSG_DONTWAIT), FIRST + LATER,
                   "%s: one datagram", c.what);
    }
}

namespace {

// A dual socket's connect to an IPv4 peer, held between its IPv4 connect
// and its IPv6 names.
struct mapped_connect_pause {
    struct sock *sk;
    struct completion held, go;
} mapped_pause;

void hold_between_the_halves(struct sock *sk)
{
    if (sk != READ_ONCE(mapped_pause.sk))
        return;
    complete(&mapped_pause.held);
    wait_for_completion(&mapped_pause.go);
}

struct connect6_call {
    struct socket *sock;
    struct sockaddr_in6 to;
    int result;
    atomic_t done;
};

int connect6_fn(void *p)
{
    auto *c = (connect6_call *)p;
    c->result = kernel_connect(c->sock, (struct sockaddr *)&c->to, sizeof(c->to), 0);
    atomic_set(&c->done, 1);
    return wait_for_stop();
}

} // namespace

// A connect to an IPv4-mapped peer owns the socket from its IPv4 connect
// through its IPv6 names: a connect to an IPv6 peer from another thread
// waits for it, then replaces it whole. Run in between, it was left with
// the IPv4 peer's mapped name over its own IPv6 route.
KTEST(udp6, a_mapped_connect_owns_the_socket_throughout)
{
    loop6 env;
    KASSERT(env.ok());
    ksock s(PF_INET6, SOCK_DGRAM, IPPROTO_UDP);
    KASSERT(!s.err);
    struct sock *sk = s.sk();
    struct in6_addr lo4m;
    ipv6_addr_set_v4mapped(htonl(INADDR_LOOPBACK), &lo4m);
    connect6_call four = {}, six = {};
    four.sock = six.sock = s.sock;
    four.to = sin6_of(lo4m, 50986);
    six.to = sin6_of(in6addr_loopback, 50987);
    init_completion(&mapped_pause.held);
    init_completion(&mapped_pause.go);
    WRITE_ONCE(mapped_pause.sk, sk);
    WRITE_ONCE(ip6_datagram_connect_v4_hook, hold_between_the_halves);

    struct task_struct *t4 = kthread_run(connect6_fn, &four, "conn4");
    KASSERT(!IS_ERR(t4));
    bool held = wait_for_completion_timeout(&mapped_pause.held, 30 * HZ);
    struct task_struct *t6 = held ? kthread_run(connect6_fn, &six, "conn6") : nullptr;
    bool waited = false;
    if (!IS_ERR_OR_NULL(t6)) {
        // Either asleep on the socket or through.
        yield_until([&] { return atomic_read(&six.done) || waitqueue_active(&sk->sk_lock.wq); },
                    30);
        waited = !atomic_read(&six.done);
    }
    complete(&mapped_pause.go);
    yield_until([&] { return atomic_read(&four.done) && (IS_ERR_OR_NULL(t6) || atomic_read(&six.done)); },
                30);
    WRITE_ONCE(ip6_datagram_connect_v4_hook, nullptr);
    WRITE_ONCE(mapped_pause.sk, nullptr);
    bool finished = atomic_read(&four.done) && atomic_read(&six.done);
    kthread_stop(t4);
    if (!IS_ERR_OR_NULL(t6))
        kthread_stop(t6);

    KASSERT(held && !IS_ERR_OR_NULL(t6) && finished, "the threads did not finish");
    KEXPECT(waited, "the IPv6 connect ran inside the mapped one");
    KEXPECT_EQ(four.result, 0);
    KEXPECT_EQ(six.result, 0);
    KEXPECT(ipv6_addr_equal(sk_v6_daddr(sk), &in6addr_loopback), "peer %pI6c", sk_v6_daddr(sk));
    KEXPECT_EQ(ntohs(inet_sk(sk)->inet_dport), 50987);
    struct dst_entry *cached = sk_dst_get(sk);
    KEXPECT(cached && cached->ops->family == AF_INET6, "the IPv6 peer's route is cached");
    dst_release(cached);
}
