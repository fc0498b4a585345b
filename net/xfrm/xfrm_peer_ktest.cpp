// ESP with the host's peer (tools/esppeer.py, ktest_runner.py --esp-peer,
// boot option "xfrm_peer"): the NE2000 card at 10.0.3.15 and fd00:6d62::15
// (and 10.0.4.15, fd00:6d63::15 inside the tunnels) runs, for each family,
// a tunnel association pair with the peer's first address and a transport
// pair with its second; echo requests and a TCP echo go through each;
// spoilt and replayed packets the peer sends on request are dropped and
// counted while the good one behind them arrives.
// Without the boot option (no peer) the cases have nothing to do.
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include <tovra/ktest_fs.h>
#include <tovra/net/xfrm_glue.h>
#include <tovra/inetdevice.h>
#include <tovra/etherdevice.h>
#include <tovra/rtnetlink.h>
#include <tovra/net.h>
#include <tovra/tcp.h>
#include <tovra/string.h>
#include <tovra/delay.h>
#include <tovra/if_inet6.h>
#include <uapi/tovra/in.h>
#include <uapi/tovra/icmp.h>
#include <uapi/tovra/icmpv6.h>
#include <uapi/tovra/ipv6.h>
#include <uapi/tovra/if.h>
#include <uapi/tovra/sockios.h>
#include "../ipv4/ipv4_ktest.h"
#include "../ipv6/ndisc_ktest.h"
#include "xfrm_test_ktest.h"

namespace {

using ipv4_ktest::ip4;

const u8 guest_mac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
constexpr u16 CTRL_PORT = 7002;
constexpr u16 ECHO_PORT = 7004;
const u8 enc_key[16] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                        0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f};
const u8 auth_key[20] = {0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49,
                         0x4a, 0x4b, 0x4c, 0x4d, 0x4e, 0x4f, 0x50, 0x51, 0x52, 0x53};

constexpr xfrm_address_t v4(u8 c, u8 d)
{
    return {.a4 = ip4(10, 0, c, d)};
}
// fd00:6d<c>::<d>
constexpr xfrm_address_t v6(u8 c, u8 d)
{
    return {.a6 = {ip4(0xfd, 0, 0x6d, c), 0, 0, ip4(0, 0, 0, d)}};
}

// One association pair as the peer runs it.
struct pair {
    const char *name;
    u16 family;
    u8 mode;
    xfrm_address_t guest_outer, peer_outer, guest_inner, peer_inner;
    u32 spi_in, spi_out;
    u16 port;                           // the guest's UDP port for spoilt packets
};
const pair pairs[] = {
    {"tunnel", AF_INET, XFRM_MODE_TUNNEL, v4(3, 15), v4(3, 1), v4(4, 15), v4(4, 1), 0x1000,
     0x2000, 7100},
    {"transport", AF_INET, XFRM_MODE_TRANSPORT, v4(3, 15), v4(3, 2), v4(3, 15), v4(3, 2), 0x1001,
     0x2001, 7101},
    {"tunnel6", AF_INET6, XFRM_MODE_TUNNEL, v6(0x62, 0x15), v6(0x62, 1), v6(0x63, 0x15),
     v6(0x63, 1), 0x1002, 0x2002, 7102},
    {"transport6", AF_INET6, XFRM_MODE_TRANSPORT, v6(0x62, 0x15), v6(0x62, 2), v6(0x62, 0x15),
     v6(0x62, 2), 0x1003, 0x2003, 7103},
};

bool same_addr(u16 family, const xfrm_address_t &a, const xfrm_address_t &b)
{
    return family == AF_INET ? a.a4 == b.a4 : !memcmp(a.a6, b.a6, sizeof(a.a6));
}

// A socket address of either family.
struct sockaddr_any {
    union {
        struct sockaddr sa;
        struct sockaddr_in in;
        struct sockaddr_in6 in6;
    };
    int len;
    sockaddr_any(u16 family, const xfrm_address_t &addr, u16 port)
    {
        memset(&in6, 0, sizeof(in6));
        if (family == AF_INET) {
            in.sin_family = AF_INET;
            in.sin_addr.s_addr = addr.a4;
            in.sin_port = htons(port);
            len = sizeof(in);
        } else {
            in6.sin6_family = AF_INET6;
            memcpy(&in6.sin6_addr, addr.a6, 16);
            in6.sin6_port = htons(port);
            len = sizeof(in6);
        }
    }
};

u64 mib_sum(int field)
{
    u64 sum = 0;
    int cpu;
    for_each_possible_cpu(cpu)
        sum += per_cpu_ptr(init_net.xfrm.xfrm_statistics, cpu)->mibs[field];
    return sum;
}

struct net_device *find_card(const u8 *mac = guest_mac)
{
    struct net_device *found = nullptr;
    rtnl_lock();
    struct net_device *d;
    for_each_netdev(&init_net, d)
        if (ether_addr_equal(d->dev_addr, mac))
            found = d;
    if (found && !(found->flags & IFF_UP))
        dev_open(found);
    rtnl_unlock();
    return found;
}

int set_addr(const char *name, __be32 addr, int prefix)
{
    struct ifreq ifr = {};
    strlcpy(ifr.ifr_name, name, IFNAMSIZ);
    auto *sin = (struct sockaddr_in *)&ifr.ifr_addr;
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = addr;
    kernel_ds_guard ds;
    int err = devinet_ioctl(&init_net, SIOCSIFADDR, as_user_ptr((void *)&ifr));
    if (err)
        return err;
    sin->sin_addr.s_addr = inet_make_mask(prefix);
    return devinet_ioctl(&init_net, SIOCSIFNETMASK, as_user_ptr((void *)&ifr));
}

// Without detection of duplicates: the peer's link holds no other node.
int set_addr6(struct net_device *card, const xfrm_address_t &addr)
{
    struct in6_addr a;
    memcpy(&a, addr.a6, sizeof(a));
    rtnl_lock();
    int err = inet6_addr_add(&init_net, card->ifindex, &a, nullptr, 64, IFA6F_NODAD,
                             LIFETIME6_INFINITE, LIFETIME6_INFINITE);
    rtnl_unlock();
    return err == -EEXIST ? 0 : err;
}

struct xfrm_state *add_state(u16 family, u32 spi, const xfrm_address_t &daddr,
                             const xfrm_address_t &saddr, u8 mode)
{
    struct xfrm_state *x = xfrm_state_alloc(&init_net);
    if (!x)
        return nullptr;
    x->id.daddr = daddr;
    x->id.spi = htonl(spi);
    x->id.proto = IPPROTO_ESP;
    x->props.family = family;
    x->props.saddr = saddr;
    x->props.mode = mode;
    x->props.replay_window = 32;
    x->sel.family = family;
    auto *e = static_cast<struct xfrm_algo *>(kzalloc(sizeof(struct xfrm_algo) + 16, GFP_KERNEL));
    auto *a = static_cast<struct xfrm_algo_auth *>(
        kzalloc(sizeof(struct xfrm_algo_auth) + 20, GFP_KERNEL));
    x->ealg = e;
    x->aalg = a;
    if (e && a) {
        strlcpy(e->alg_name, "cbc(aes)", sizeof(e->alg_name));
        e->alg_key_len = 128;
        memcpy(e->alg_key, enc_key, 16);
        strlcpy(a->alg_name, "hmac(sha1)", sizeof(a->alg_name));
        a->alg_key_len = 160;
        a->alg_trunc_len = 96;
        memcpy(a->alg_key, auth_key, 20);
        if (!xfrm_init_state(x)) {
            xfrm_state_hold(x);
            if (!xfrm_state_add(x))
                return x;
            xfrm_state_put(x);
        }
    }
    x->km.state = XFRM_STATE_DEAD;
    xfrm_state_put(x);
    return nullptr;
}

int add_policy(u16 family, int dir, const xfrm_address_t &saddr, const xfrm_address_t &daddr,
               u8 mode, const xfrm_address_t &tun_src, const xfrm_address_t &tun_dst)
{
    struct xfrm_policy *pol = xfrm_policy_alloc(&init_net, GFP_KERNEL);
    if (!pol)
        return -ENOMEM;
    u8 plen = family == AF_INET ? 32 : 128;
    pol->selector.family = family;
    pol->selector.saddr = saddr;
    pol->selector.daddr = daddr;
    pol->selector.prefixlen_s = plen;
    pol->selector.prefixlen_d = plen;
    pol->family = family;
    pol->type = XFRM_POLICY_TYPE_MAIN;
    pol->xfrm_nr = 1;
    struct xfrm_tmpl *t = &pol->xfrm_vec[0];
    t->id.proto = IPPROTO_ESP;
    t->encap_family = family;
    t->mode = mode;
    t->allalgs = 1;
    if (mode == XFRM_MODE_TUNNEL) {
        t->saddr = tun_src;
        t->id.daddr = tun_dst;
    }
    return test_policy_insert(dir, pol);
}

struct sock_guard {
    struct socket *s = nullptr;
    u16 family;
    sock_guard(u16 fam, int type, int proto) : family(fam)
    {
        if (sock_create_kern(fam == AF_INET ? PF_INET : PF_INET6, type, proto, &s))
            s = nullptr;
        else
            s->sk->sk_rcvtimeo = s->sk->sk_sndtimeo = 60 * HZ;  // hang guard
    }
    ~sock_guard()
    {
        if (s)
            sock_release(s);
    }
    sock_guard(const sock_guard &) = delete;
    sock_guard &operator=(const sock_guard &) = delete;
    int bind(const xfrm_address_t &addr, u16 port)
    {
        sockaddr_any a(family, addr, port);
        return kernel_bind(s, &a.sa, a.len);
    }
    // The largest segment either end of a TCP connection from this socket
    // sends.
    int set_mss(int mss)
    {
        return kernel_setsockopt(s, SOL_TCP, TCP_MAXSEG, (char *)&mss, sizeof(mss));
    }
    int connect(const xfrm_address_t &addr, u16 port)
    {
        sockaddr_any a(family, addr, port);
        return kernel_connect(s, &a.sa, a.len, 0);
    }
    int sendto(const xfrm_address_t &addr, u16 port, const void *p, size_t len)
    {
        sockaddr_any a(family, addr, port);
        struct msghdr m = {};
        m.msg_name = &a.sa;
        m.msg_namelen = a.len;
        struct kvec v = {const_cast<void *>(p), len};
        return kernel_sendmsg(s, &m, &v, 1, len);
    }
    int recv(void *buf, size_t len, int flags = 0, sockaddr_any *from = nullptr)
    {
        struct msghdr m = {};
        if (from) {
            m.msg_name = &from->sa;
            m.msg_namelen = sizeof(from->in6);
        }
        struct kvec v = {buf, len};
        return kernel_recvmsg(s, &m, &v, 1, len, flags);
    }
};

// The peer's answer to a command sent through the pair.
int command(const pair &p, const char *cmd, char *answer, size_t len)
{
    sock_guard c(p.family, SOCK_DGRAM, IPPROTO_UDP);
    if (!c.s || c.bind(p.guest_inner, 0))
        return -ENOMEM;
    int n = c.sendto(p.peer_inner, CTRL_PORT, cmd, strlen(cmd));
    if (n < 0)
        return n;
    n = c.recv(answer, len - 1);
    if (n >= 0)
        answer[n] = 0;
    return n;
}

// An echo request and its reply, by a raw socket (IPv4's hands back the IP
// header, IPv6's does not; IPv6's fills in the checksum).
bool ping(const pair &p, u16 seq, long timeout = 60 * HZ)
{
    bool four = p.family == AF_INET;
    sock_guard r(p.family, SOCK_RAW, four ? IPPROTO_ICMP : IPPROTO_ICMPV6);
    if (!r.s)
        return false;
    r.s->sk->sk_rcvtimeo = timeout;
    struct {
        u8 type, code;
        __sum16 checksum;
        __be16 id, sequence;
        u8 data[32];
    } req = {};
    static_assert(sizeof(req) == sizeof(struct icmphdr) + 32);
    req.type = four ? ICMP_ECHO : ICMPV6_ECHO_REQUEST;
    req.id = htons(0x7e57);
    req.sequence = htons(seq);
    for (unsigned i = 0; i < sizeof(req.data); i++)
        req.data[i] = u8(i ^ seq);
    if (four)
        req.checksum = ip_compute_csum(&req, sizeof(req));
    if (r.sendto(p.peer_inner, 0, &req, sizeof(req)) != int(sizeof(req)))
        return false;
    // Neighbour discovery shares the IPv6 socket.
    for (int tries = 0; tries < 32; tries++) {
        u8 buf[128];
        sockaddr_any from(p.family, {}, 0);
        int n = r.recv(buf, sizeof(buf), 0, &from);
        if (n < 0)
            return false;
        unsigned hlen = four ? reinterpret_cast<struct iphdr *>(buf)->ihl * 4 : 0;
        if (n < int(hlen + sizeof(req)))
            continue;
        xfrm_address_t src = {};
        if (four)
            src.a4 = from.in.sin_addr.s_addr;
        else
            memcpy(src.a6, &from.in6.sin6_addr, 16);
        auto *rep = reinterpret_cast<decltype(req) *>(buf + hlen);
        if (same_addr(p.family, src, p.peer_inner) &&
            rep->type == (four ? ICMP_ECHOREPLY : ICMPV6_ECHO_REPLY) && rep->sequence == htons(seq))
            return !memcmp(rep->data, req.data, sizeof(req.data));
    }
    return false;
}

bool closed(struct socket *s);

// total bytes through the peer's TCP echo and back, compared; with mss,
// in segments of at most that size both ways.
bool tcp_echo(const pair &p, int total, u16 port = ECHO_PORT, int mss = 0)
{
    sock_guard t(p.family, SOCK_STREAM, IPPROTO_TCP);
    if (!t.s || (mss && t.set_mss(mss)) || t.bind(p.guest_inner, 0) ||
        t.connect(p.peer_inner, port))
        return false;
    auto *out = static_cast<u8 *>(kmalloc(total, GFP_KERNEL));
    auto *in = static_cast<u8 *>(kmalloc(total, GFP_KERNEL));
    bool ok = out && in;
    for (int i = 0; ok && i < total; i++)
        out[i] = u8((i * 7) ^ (i >> 8));
    int sent = 0, got = 0;
    // Interleaved, so that neither side's buffers fill while the other waits.
    while (ok && got < total) {
        if (sent < total) {
            struct msghdr m = {};
            struct kvec v = {out + sent, size_t(min(4096, total - sent))};
            int n = kernel_sendmsg(t.s, &m, &v, 1, v.iov_len);
            if (n <= 0)
                ok = false;
            else
                sent += n;
        }
        int n = t.recv(in + got, total - got, sent < total ? MSG_DONTWAIT : 0);
        if (n > 0)
            got += n;
        else if (n == 0 || (n < 0 && (n != -EAGAIN || sent == total)))
            ok = false;             // a blocking wait that timed out, too
    }
    ok = ok && !memcmp(in, out, total);
    kfree(out);
    kfree(in);
    // Closed both ways before the states go: a close still under way
    // would send its last segments in the clear.
    if (ok && kernel_sock_shutdown(t.s, SHUT_WR) == 0) {
        u8 rest;
        ok = t.recv(&rest, 1) == 0;
        // The last acknowledgement goes out before the socket closes.
        ok = ok && closed(t.s);
    }
    return ok;
}

// Waits (a hang guard of a minute) until the socket has closed both ways.
bool closed(struct socket *s)
{
    for (int i = 0; i < 6000 && s->sk->sk_state != TCP_CLOSE && s->sk->sk_state != TCP_TIME_WAIT;
         i++)
        msleep(10);
    return s->sk->sk_state == TCP_CLOSE || s->sk->sk_state == TCP_TIME_WAIT;
}

// The other end of tcp_echo: one connection from the listener, everything
// it sends back until its end, then the close; the bytes echoed, or -1.
int serve_tcp_echo(sock_guard &l)
{
    struct socket *c = nullptr;
    if (kernel_accept(l.s, &c, 0))
        return -1;
    c->sk->sk_rcvtimeo = c->sk->sk_sndtimeo = 60 * HZ;
    static u8 buf[4096];
    int total = 0;
    bool ok = true;
    for (;;) {
        struct msghdr m = {};
        struct kvec v = {buf, sizeof(buf)};
        int n = kernel_recvmsg(c, &m, &v, 1, sizeof(buf), 0);
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        for (int off = 0; ok && off < n;) {
            struct msghdr w = {};
            struct kvec wv = {buf + off, size_t(n - off)};
            int k = kernel_sendmsg(c, &w, &wv, 1, wv.iov_len);
            ok = k > 0;
            off += k > 0 ? k : 0;
        }
        if (!ok)
            break;
        total += n;
    }
    // The last acknowledgement arrives before the states go.
    ok = ok && kernel_sock_shutdown(c, SHUT_WR) == 0 && closed(c);
    sock_release(c);
    return ok ? total : -1;
}

// The first outbound number of the next set-up.
u32 first_seq;

// One machine's side: its card, its addresses (IPv4 with a second on an
// alias, IPv6) and the association pairs it runs, seen from this machine.
struct side {
    const u8 *mac;
    __be32 v4[2];
    xfrm_address_t v6[2];
    const pair *pairs;
    unsigned n;
};
const side host_peer_side = {guest_mac, {ip4(10, 0, 3, 15), ip4(10, 0, 4, 15)},
                             {v6(0x62, 0x15), v6(0x63, 0x15)}, pairs, ARRAY_SIZE(pairs)};

struct peer_setup {
    struct net_device *card = nullptr;
    struct xfrm_state *states[2 * ARRAY_SIZE(pairs)] = {};
    bool ok = false;

    explicit peer_setup(const side &sd = host_peer_side)
    {
        card = find_card(sd.mac);
        if (!card || test_esp_register() || sd.n > ARRAY_SIZE(pairs))
            return;
        char alias[IFNAMSIZ];
        snprintf(alias, sizeof(alias), "%s:1", card->name);
        if (set_addr(card->name, sd.v4[0], 24) || set_addr(alias, sd.v4[1], 24) ||
            set_addr6(card, sd.v6[0]) || set_addr6(card, sd.v6[1]))
            return;
        for (unsigned k = 0; k < sd.n; k++) {
            const pair &p = sd.pairs[k];
            struct xfrm_state *&in = states[2 * k], *&out = states[2 * k + 1];
            out = add_state(p.family, p.spi_out, p.peer_outer, p.guest_outer, p.mode);
            if (!out)
                return;
            // The peer's window remembers the cases before: numbers go on.
            out->replay.oseq = first_seq;
            if (add_policy(p.family, XFRM_POLICY_IN, p.peer_inner, p.guest_inner, p.mode,
                           p.peer_outer, p.guest_outer) ||
                add_policy(p.family, XFRM_POLICY_OUT, p.guest_inner, p.peer_inner, p.mode,
                           p.guest_outer, p.peer_outer))
                return;
            // Last: a request opened before the outbound policy was there
            // would be answered in the clear (the answer, held for the
            // inner address's ARP, could reach the peer after a later,
            // protected one).
            in = add_state(p.family, p.spi_in, p.guest_outer, p.peer_outer, p.mode);
            if (!in)
                return;
        }
        first_seq += 1000000;
        ok = true;
    }
    ~peer_setup()
    {
        for (auto *x : states)
            if (x)
                xfrm_state_put(x);
        struct xfrm_audit audit = {0, INVALID_UID, ~0u};
        xfrm_policy_flush(&init_net, XFRM_POLICY_TYPE_MAIN, &audit);
        xfrm_state_flush(&init_net, 255, &audit);
        xfrm_garbage_collect(&init_net);
    }
    peer_setup(const peer_setup &) = delete;
    peer_setup &operator=(const peer_setup &) = delete;
};

}  // namespace

KTEST(xfrm_peer, echo_and_tcp_through_each_association)
{
    if (!ktest_booted_with("xfrm_peer"))
        return;
    peer_setup s;
    KASSERT(s.ok);
    for (unsigned i = 0; i < ARRAY_SIZE(pairs); i++) {
        const pair &p = pairs[i];
        for (u16 seq = 1; seq <= 3; seq++)
            KEXPECT(ping(p, seq), "%s: echo %u", p.name, seq);
        KEXPECT(tcp_echo(p, 256 * 1024), "%s: TCP echo", p.name);
        // Both states carried it, and the peer opened every packet.
        KEXPECT(s.states[2 * i]->curlft.packets > 100, "%s", p.name);
        KEXPECT(s.states[2 * i + 1]->curlft.packets > 100, "%s", p.name);
        char answer[256];
        KASSERT(command(p, "tally", answer, sizeof(answer)) > 0);
        KEXPECT(strstr(answer, " bad 0 plain 0"), "%s: peer says %s", p.name, answer);
    }
}

KTEST(xfrm_peer, spoilt_packets_from_the_peer_are_dropped_and_counted)
{
    if (!ktest_booted_with("xfrm_peer"))
        return;
    peer_setup s;
    KASSERT(s.ok);
    struct {
        const char *cmd;
        int counter;
    } const cases[] = {
        {"hostile unknown-spi", XFRM_MIB_INNOSTATES},
        {"hostile bad-icv", XFRM_MIB_INSTATEPROTOERROR},
        {"hostile truncated", XFRM_MIB_INSTATEPROTOERROR},
        {"hostile long-pad", XFRM_MIB_INSTATEPROTOERROR},
        {"hostile zero-seq", XFRM_MIB_INSTATESEQERROR},
        {"hostile old-seq", XFRM_MIB_INSTATESEQERROR},
        {"replay", XFRM_MIB_INSTATESEQERROR},
    };
    for (auto &p : pairs) {
        sock_guard u(p.family, SOCK_DGRAM, IPPROTO_UDP);
        KASSERT(u.s && u.bind(p.guest_inner, p.port) == 0);
        // Enough traffic first that an old number is out of the window.
        for (u16 seq = 1; seq <= 40; seq++)
            KASSERT(ping(p, seq));
        for (auto &c : cases) {
            char cmd[64], answer[64];
            snprintf(cmd, sizeof(cmd), "%s %u", c.cmd, p.port);
            u64 before = mib_sum(c.counter);
            KASSERT(command(p, cmd, answer, sizeof(answer)) > 0);
            KEXPECT(!strcmp(answer, "done"), "%s: %s: %s", p.name, cmd, answer);
            // The spoilt datagram went before the mark: only the mark came.
            char got[32];
            int n = u.recv(got, sizeof(got) - 1);
            KEXPECT_EQ(n, 4, "%s: %s", p.name, cmd);
            KEXPECT(n == 4 && !memcmp(got, "mark", 4), "%s: %s", p.name, cmd);
            KEXPECT_EQ(u.recv(got, sizeof(got), MSG_DONTWAIT), -EAGAIN, "%s: %s", p.name, cmd);
            KEXPECT_EQ(mib_sum(c.counter) - before, 1u, "%s: %s", p.name, cmd);
        }
    }
}

namespace {

// Two guests of this image on one QEMU socket link (tools/xfrm_guests.py):
// "xfrm_guest=a" at 10.0.5.1 and fd00:6d64::1 (10.0.6.1 and fd00:6d65::1
// inside), "xfrm_guest=b" at .2, with a tunnel of each family between
// them.
const u8 guest_a_mac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x61};
const u8 guest_b_mac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x62};
const pair a_pairs[] = {
    {"tunnel", AF_INET, XFRM_MODE_TUNNEL, v4(5, 1), v4(5, 2), v4(6, 1), v4(6, 2), 0x3000, 0x3001,
     0},
    {"tunnel6", AF_INET6, XFRM_MODE_TUNNEL, v6(0x64, 1), v6(0x64, 2), v6(0x65, 1), v6(0x65, 2),
     0x3002, 0x3003, 0},
};

// The emulated card stores a frame at its write page even when that page is
// the boundary page, which it takes for an empty ring: a ring filled up to
// the boundary page (a guest stalled by its host while the other sends full
// frames) is overwritten under the frames not yet read, and ESP drops the
// spoilt one. It takes a frame only while six pages are free, so frames of
// five pages (with the chip's 4-byte header and the 4 bytes it keeps for a
// checksum) never fill the ring to that page, whatever the host's pace.
// IPv6 needs the card's full MTU; the TCP segments are kept that small.
constexpr int GUESTS_MSS = 1024;
static_assert(ETH_HLEN + sizeof(struct ipv6hdr) + 8 + TEST_ESP_BLOCK +
                  round_up(sizeof(struct ipv6hdr) + 60 /* TCP, every option */ + GUESTS_MSS + 2,
                           TEST_ESP_BLOCK) +
                  TEST_ESP_ICV_LEN + 4 + 4 <=
              5 * 256, "a TCP frame of the guests' tunnels fills at most five ring pages");

// The same pairs from the other guest.
pair mirrored(const pair &p)
{
    pair m = p;
    m.guest_outer = p.peer_outer;
    m.peer_outer = p.guest_outer;
    m.guest_inner = p.peer_inner;
    m.peer_inner = p.guest_inner;
    m.spi_in = p.spi_out;
    m.spi_out = p.spi_in;
    return m;
}

// Every inbound drop of the transform layer and the policy checks.
constexpr int drop_fields[] = {XFRM_MIB_INERROR, XFRM_MIB_INBUFFERERROR, XFRM_MIB_INHDRERROR,
                               XFRM_MIB_INNOSTATES, XFRM_MIB_INSTATEPROTOERROR,
                               XFRM_MIB_INSTATEMODEERROR, XFRM_MIB_INSTATESEQERROR,
                               XFRM_MIB_INSTATEEXPIRED, XFRM_MIB_INSTATEMISMATCH,
                               XFRM_MIB_INSTATEINVALID, XFRM_MIB_INTMPLMISMATCH,
                               XFRM_MIB_INNOPOLS, XFRM_MIB_INPOLBLOCK, XFRM_MIB_INPOLERROR};

struct drop_counts {
    u64 n[ARRAY_SIZE(drop_fields)];
};

drop_counts drops()
{
    drop_counts d;
    for (unsigned i = 0; i < ARRAY_SIZE(drop_fields); i++)
        d.n[i] = mib_sum(drop_fields[i]);
    return d;
}

// The drops since `from`, and which counters they went to (MIB field=count).
u64 drops_since(const drop_counts &from, char *which, size_t size)
{
    drop_counts now = drops();
    u64 sum = 0;
    size_t len = 0;
    which[0] = 0;
    for (unsigned i = 0; i < ARRAY_SIZE(drop_fields); i++) {
        u64 d = now.n[i] - from.n[i];
        sum += d;
        if (d && len < size)
            len += (size_t)snprintf(which + len, size - len, " %d=%llu", drop_fields[i],
                                    (unsigned long long)d);
    }
    return sum;
}

}  // namespace


// Guest a waits (a hang guard) until guest b answers through the first
// tunnel, then pings through each and sends 256 KiB through b's TCP echo;
// b serves the echoes. Both count every packet on their states, and from
// the moment both are set up neither drops anything.
KTEST(xfrm_guests, echo_and_tcp_through_the_tunnels_between_two_guests)
{
    bool a = ktest_booted_with("xfrm_guest=a"), b = ktest_booted_with("xfrm_guest=b");
    if (!a && !b)
        return;
    pair ps[ARRAY_SIZE(a_pairs)];
    for (unsigned i = 0; i < ARRAY_SIZE(a_pairs); i++)
        ps[i] = a ? a_pairs[i] : mirrored(a_pairs[i]);
    u8 me = a ? 1 : 2;
    const side sd = {a ? guest_a_mac : guest_b_mac, {ip4(10, 0, 5, me), ip4(10, 0, 6, me)},
                     {v6(0x64, me), v6(0x65, me)}, ps, ARRAY_SIZE(ps)};
    if (b) {
        // Listening before the states exist (on any address: the
        // addresses come with them): a's first answered echo means the
        // listeners are there.
        sock_guard l0(ps[0].family, SOCK_STREAM, IPPROTO_TCP), l1(ps[1].family, SOCK_STREAM,
                                                                   IPPROTO_TCP);
        KASSERT(l0.s && l1.s);
        KASSERT(l0.set_mss(GUESTS_MSS) == 0 && l1.set_mss(GUESTS_MSS) == 0);
        // a may boot well after b: a long guard for the first connection.
        l0.s->sk->sk_rcvtimeo = 240 * HZ;
        KASSERT(l0.bind({}, ECHO_PORT) == 0 && kernel_listen(l0.s, 1) == 0);
        KASSERT(l1.bind({}, ECHO_PORT + 1) == 0 && kernel_listen(l1.s, 1) == 0);
        peer_setup s(sd);
        KASSERT(s.ok);
        drop_counts dropped = drops();
        char which[96];
        KEXPECT_EQ(serve_tcp_echo(l0), 256 * 1024, "%s", ps[0].name);
        KEXPECT_EQ(serve_tcp_echo(l1), 256 * 1024, "%s", ps[1].name);
        for (unsigned i = 0; i < ARRAY_SIZE(ps); i++) {
            KEXPECT(s.states[2 * i]->curlft.packets > 100, "%s", ps[i].name);
            KEXPECT(s.states[2 * i + 1]->curlft.packets > 100, "%s", ps[i].name);
        }
        KEXPECT_EQ(drops_since(dropped, which, sizeof(which)), 0u, "by counter:%s", which);
        pr_info("xfrm_guest b: served the echoes of a\n");
        return;
    }
    peer_setup s(sd);
    KASSERT(s.ok);
    bool up = false;
    for (int i = 0; i < 240 && !up; i++)
        up = ping(ps[0], u16(1000 + i), HZ);
    KASSERT(up, "guest b never answered");
    drop_counts dropped = drops();
    char which[96];
    for (unsigned i = 0; i < ARRAY_SIZE(ps); i++) {
        const pair &p = ps[i];
        for (u16 seq = 1; seq <= 3; seq++)
            KEXPECT(ping(p, seq), "%s: echo %u", p.name, seq);
        KEXPECT(tcp_echo(p, 256 * 1024, u16(ECHO_PORT + i), GUESTS_MSS), "%s: TCP echo", p.name);
        KEXPECT(s.states[2 * i]->curlft.packets > 100, "%s", p.name);
        KEXPECT(s.states[2 * i + 1]->curlft.packets > 100, "%s", p.name);
    }
    KEXPECT_EQ(drops_since(dropped, which, sizeof(which)), 0u, "by counter:%s", which);
    pr_info("xfrm_guest a: echo and TCP through both tunnels\n");
}
