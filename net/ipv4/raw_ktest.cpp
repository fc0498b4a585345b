// In-kernel tests of raw IPv4 sockets on a test device (192.0.2.1/24, the
// peer 192.0.2.2 with a permanent neighbour entry): packets fed as the
// peer sends them, and what the device is given to send.
#include <tovra/ktest.h>
#include <tovra/raw.h>
#include <tovra/ip.h>
#include <tovra/icmp.h>
#include <tovra/net.h>
#include <tovra/socket.h>
#include <tovra/sock.h>
#include <tovra/uaccess.h>
#include <tovra/user_ptr.h>
#include <tovra/slab.h>
#include <uapi/tovra/socket.h>
#include <uapi/tovra/icmp.h>
#include <tovra/ktest_fs.h>
#include <tovra/pid_namespace.h>
#include <tovra/ktest_threads.h>
#include "ipv4_link_ktest.h"

namespace {

using ipv4_ktest::ip4;
using ipv4_ktest::own_mac;
using ipv4_ktest::peer_mac;

constexpr __be32 LOCAL = ipv4_ktest::link_local;
constexpr __be32 PEER = ipv4_ktest::link_peer;

struct raw_socket {
    struct socket *sock = nullptr;
    int err;
    explicit raw_socket(int protocol) { err = sock_create_kern(AF_INET, SOCK_RAW, protocol, &sock); }
    ~raw_socket()
    {
        if (sock)
            sock_release(sock);
    }
    raw_socket(const raw_socket &) = delete;
    raw_socket &operator=(const raw_socket &) = delete;

    int setopt(int level, int name, const void *val, unsigned int len)
    {
        kernel_ds_guard ds;
        return sock->ops->setsockopt(sock, level, name,
                                     as_user_ptr((char *)const_cast<void *>(val)), len);
    }
    int send(const void *msg, size_t len, __be32 dst = PEER, int family = AF_INET)
    {
        struct sockaddr_in a = {};
        a.sin_family = (sa_family_t)family;
        a.sin_addr.s_addr = dst;
        struct msghdr m = {};
        m.msg_name = &a;
        m.msg_namelen = sizeof(a);
        struct kvec v = { const_cast<void *>(msg), len };
        return kernel_sendmsg(sock, &m, &v, 1, len);
    }
    int recv(void *buf, size_t len, int flags = 0, unsigned int *flags_out = nullptr)
    {
        struct msghdr m = {};
        struct kvec v = { buf, len };
        int n = kernel_recvmsg(sock, &m, &v, 1, len, flags | MSG_DONTWAIT);
        if (flags_out)
            *flags_out = m.msg_flags;
        return n;
    }
};

struct fixture : ipv4_ktest::peer_link {
    void feed_echo()
    {
        struct {
            struct icmphdr h;
            u8 data[8];
        } e = {};
        e.h.type = ICMP_ECHO;
        e.h.checksum = ip_compute_csum(&e, sizeof(e));
        feed(IPPROTO_ICMP, &e, sizeof(e));
    }
};

} // namespace

// A raw ICMP socket sees every echo request whole, IP header included;
// its filter hides them without stopping the kernel's answer.
KTEST(raw, icmp_socket_receives_and_filters)
{
    fixture f;
    KASSERT(f.ok());
    raw_socket s(IPPROTO_ICMP);
    KASSERT(!s.err, "%d", s.err);

    f.feed_echo();
    u8 buf[128];
    int n = s.recv(buf, sizeof(buf));
    KEXPECT_EQ(n, 20 + 16, "the IPv4 header and the message");
    KEXPECT_EQ(((struct iphdr *)buf)->saddr, PEER);
    KEXPECT_EQ(buf[20], ICMP_ECHO);
    KEXPECT_EQ(f.d.sent_count(), 1u, "the kernel answered too");
    f.d.drop_sent();

    // Truncation: the buffer's length, flagged; with MSG_TRUNC the whole.
    f.feed_echo();
    unsigned int flags = 0;
    KEXPECT_EQ(s.recv(buf, 10, MSG_PEEK, &flags), 10);
    KEXPECT(flags & MSG_TRUNC);
    KEXPECT_EQ(s.recv(buf, 10, MSG_TRUNC), 36);
    f.d.drop_sent();

    struct icmp_filter filt = { 1u << ICMP_ECHO };
    KEXPECT_EQ(s.setopt(SOL_RAW, ICMP_FILTER, &filt, sizeof(filt)), 0);
    f.feed_echo();
    KEXPECT_EQ(s.recv(buf, sizeof(buf)), -EAGAIN, "filtered");
    KEXPECT_EQ(f.d.sent_count(), 1u, "still answered");
    f.d.drop_sent();

    raw_socket udp(IPPROTO_UDP);
    KASSERT(!udp.err);
    KEXPECT_EQ(udp.setopt(SOL_RAW, ICMP_FILTER, &filt, sizeof(filt)), -EOPNOTSUPP);
    KEXPECT_EQ(s.setopt(SOL_RAW, 2, &filt, sizeof(filt)), -ENOPROTOOPT);
}

// A protocol nobody implements: a raw socket for it takes the packets, so
// no protocol-unreachable error goes back.
KTEST(raw, socket_of_unknown_protocol_silences_unreachable)
{
    fixture f;
    KASSERT(f.ok());
    // Errors to the peer unlimited for the case: earlier cases may have
    // spent its bucket.
    int saved = init_net.ipv4.sysctl_icmp_ratelimit;
    init_net.ipv4.sysctl_icmp_ratelimit = 0;
    u8 payload[8] = { 1, 2, 3, 4, 5, 6, 7, 8 };
    f.feed(200, payload, sizeof(payload));
    KEXPECT_EQ(f.d.sent_count(), 1u, "without a socket: protocol unreachable");
    f.d.drop_sent();

    raw_socket s(200);
    KASSERT(!s.err);
    f.feed(200, payload, sizeof(payload));
    KEXPECT_EQ(f.d.sent_count(), 0u);
    u8 buf[64];
    KEXPECT_EQ(s.recv(buf, sizeof(buf)), 28);
    init_net.ipv4.sysctl_icmp_ratelimit = saved;
}

// A tunnel's handler hands its packet back as the inner protocol: the raw
// sockets of both protocols see it, each once, and the inner protocol's
// handler takes it.
namespace {

constexpr u8 PROTO_OUTER = 252;
constexpr u8 PROTO_INNER = 253;
int inner_packets;

int outer_handler(struct sk_buff *)
{
    return -PROTO_INNER;
}

int inner_handler(struct sk_buff *skb)
{
    inner_packets++;
    consume_skb(skb);
    return 0;
}

const struct net_protocol outer_protocol = { .handler = outer_handler, .no_policy = 1,
                                             .netns_ok = 1 };
const struct net_protocol inner_protocol = { .handler = inner_handler, .no_policy = 1,
                                             .netns_ok = 1 };

} // namespace

KTEST(raw, resubmitted_packet_reaches_inner_protocol_sockets)
{
    fixture f;
    KASSERT(f.ok());
    KASSERT(inet_add_protocol(&outer_protocol, PROTO_OUTER) == 0);
    if (inet_add_protocol(&inner_protocol, PROTO_INNER) != 0) {
        inet_del_protocol(&outer_protocol, PROTO_OUTER);
        KASSERT(false, "protocol %u taken", PROTO_INNER);
    }
    inner_packets = 0;
    {
        raw_socket outer(PROTO_OUTER), inner(PROTO_INNER);
        KASSERT(!outer.err && !inner.err, "%d %d", outer.err, inner.err);
        u8 payload[8] = { 1, 2, 3, 4, 5, 6, 7, 8 };
        f.feed(PROTO_OUTER, payload, sizeof(payload));
        KEXPECT_EQ(inner_packets, 1);
        u8 buf[64];
        KEXPECT_EQ(outer.recv(buf, sizeof(buf)), 28);
        KEXPECT_EQ(outer.recv(buf, sizeof(buf)), -EAGAIN, "offered once");
        KEXPECT_EQ(inner.recv(buf, sizeof(buf)), 28, "offered as the inner protocol");
        KEXPECT_EQ(inner.recv(buf, sizeof(buf)), -EAGAIN);
        f.d.drop_sent();
    }
    inet_del_protocol(&inner_protocol, PROTO_INNER);
    inet_del_protocol(&outer_protocol, PROTO_OUTER);
}

// Header-included sends: the caller's header, with the kernel's total
// length, checksum and source filled in; lengths that lie are refused.
KTEST(raw, header_included_sends)
{
    fixture f;
    KASSERT(f.ok());
    raw_socket s(IPPROTO_RAW);
    KASSERT(!s.err);
    KEXPECT(inet_sk(s.sock->sk)->hdrincl, "protocol 255 includes headers");

    u8 pkt[40];
    u8 payload[20] = {};
    ipv4_ktest::build_ipv4(pkt, 0, PEER, 253, payload, sizeof(payload));
    ((struct iphdr *)pkt)->check = 0;
    ((struct iphdr *)pkt)->tot_len = 0;
    KEXPECT_EQ(s.send(pkt, sizeof(pkt)), (int)sizeof(pkt));
    struct sk_buff *skb = f.d.next_sent();
    KASSERT(skb);
    KASSERT(!skb_linearize(skb) && skb->len >= ETH_HLEN + 40);
    const auto *iph = (const struct iphdr *)(skb->data + ETH_HLEN);
    KEXPECT_EQ(iph->saddr, LOCAL, "a zero source becomes the route's");
    KEXPECT_EQ(ntohs(iph->tot_len), 40);
    KEXPECT_EQ(ip_fast_csum(iph, iph->ihl), 0);
    KEXPECT_EQ(iph->protocol, 253);
    kfree_skb(skb);

    struct refused {
        const char *what;
        unsigned int len;
        u8 ihl;
        int err;
    } cases[] = {
        { "shorter than a header", 10, 5, -EINVAL },
        { "header claims 60 bytes of 40", 40, 15, -EINVAL },
    };
    for (const auto &c : cases) {
        ipv4_ktest::build_ipv4(pkt, 0, PEER, 253, payload, sizeof(payload));
        ((struct iphdr *)pkt)->ihl = c.ihl;
        KEXPECT_EQ(s.send(pkt, c.len), c.err, "%s", c.what);
    }
    KEXPECT_EQ(f.d.sent_count(), 0u);

    u8 *big = (u8 *)kzalloc(65536, GFP_KERNEL);
    KASSERT(big);
    KEXPECT_EQ(s.send(big, 65536), -EMSGSIZE);
    kfree(big);
    // Family 0 is taken for AF_INET (old programs forget it).
    ipv4_ktest::build_ipv4(pkt, 0, PEER, 253, payload, sizeof(payload));
    KEXPECT_EQ(s.send(pkt, sizeof(pkt), PEER, 0), (int)sizeof(pkt));
    KEXPECT_EQ(s.send(pkt, sizeof(pkt), PEER, AF_INET6), -EAFNOSUPPORT);
    f.d.drop_sent();
}

// /proc/net/raw lists each socket with its protocol as the local port.
KTEST(raw, proc_lists_sockets)
{
    raw_socket s(199);
    KASSERT(!s.err);
    static char text[4096];
    int len = ktest_fs::read_under(init_pid_ns.proc_mnt, "net/raw", text, sizeof(text));
    KASSERT(len > 0, "%d", len);
    text[len] = '\0';
    const char *head = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when";
    KEXPECT(!strncmp(text, head, strlen(head)), "%s", text);
    KEXPECT(strstr(text, "00000000:00C7 00000000:0000 07") != nullptr, "%s", text);
}

namespace {

struct bind_job {
    raw_socket *s;
    int result;
    atomic_t done;
    struct completion finished;
};

int bind_fn(void *data)
{
    auto *b = (bind_job *)data;
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    b->result = kernel_bind(b->s->sock, (struct sockaddr *)&a, sizeof(a));
    atomic_set(&b->done, 1);
    complete(&b->finished);
    return 0;
}

} // namespace

// A bind meets a socket whose lock a connect holds: it waits, and then
// finds the socket connected and refuses, rather than rebinding it.
KTEST(raw, bind_waits_for_a_connect_in_progress)
{
    raw_socket s(IPPROTO_ICMP);
    KASSERT(!s.err);
    struct sock *sk = s.sock->sk;
    bind_job b = { &s, 1, ATOMIC_INIT(0), {} };
    init_completion(&b.finished);
    lock_sock(sk);
    struct task_struct *t = kthread_run(bind_fn, &b, "raw_bind");
    if (IS_ERR(t)) {
        release_sock(sk);
        KASSERT(!IS_ERR(t));
    }
    // Waiting for the lock, or (unlocked) gone past it.
    sleep_until([&] { return waitqueue_active(&sk->sk_lock.wq) || atomic_read(&b.done); }, 60);
    KEXPECT(!atomic_read(&b.done), "the bind went on while the socket was locked");
    // What the connect changes under the lock.
    sk->sk_state = TCP_ESTABLISHED;
    release_sock(sk);
    wait_for_completion(&b.finished);
    KEXPECT_EQ(b.result, -EINVAL, "bound although connected");
    lock_sock(sk);
    sk->sk_state = TCP_CLOSE;
    release_sock(sk);
    struct sockaddr_in any = {};
    any.sin_family = AF_INET;
    KEXPECT_EQ(kernel_bind(s.sock, (struct sockaddr *)&any, sizeof(any)), 0, "the control, closed");
}

namespace {

// What another thread's setsockopt does while the send is between its
// route and its message.
void include_headers_now(struct sock *sk)
{
    lock_sock(sk);
    inet_sk(sk)->hdrincl = 1;
    release_sock(sk);
}

} // namespace

// The header-included option turned on during a send: the send goes on
// the way it was routed, with the kernel's header before the caller's data.
KTEST(raw, header_option_changed_during_a_send)
{
    fixture f;
    KASSERT(f.ok());
    raw_socket s(253);
    KASSERT(!s.err);
    u8 payload[28];
    for (unsigned int i = 0; i < sizeof(payload); i++)
        payload[i] = (u8)i;
    WRITE_ONCE(raw_sendmsg_routed_hook, include_headers_now);
    int n = s.send(payload, sizeof(payload));
    WRITE_ONCE(raw_sendmsg_routed_hook, nullptr);
    KEXPECT_EQ(n, (int)sizeof(payload));
    KEXPECT(inet_sk(s.sock->sk)->hdrincl, "the option took");
    struct sk_buff *skb = f.next_ipv4(20 + sizeof(payload));
    KASSERT(skb, "sent");
    const auto *iph = (const struct iphdr *)(skb->data + ETH_HLEN);
    KEXPECT_EQ(iph->version, 4, "the caller's data taken as a header");
    KEXPECT_EQ(iph->protocol, 253);
    KEXPECT_EQ(ntohs(iph->tot_len), 20 + sizeof(payload));
    KEXPECT_EQ(memcmp((const u8 *)iph + 20, payload, sizeof(payload)), 0);
    kfree_skb(skb);
    f.d.drop_sent();
}
