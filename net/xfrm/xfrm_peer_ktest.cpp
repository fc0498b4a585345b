// ESP with the host's peer (tools/esppeer.py, ktest_runner.py --esp-peer,
// boot option "xfrm_peer"): the NE2000 card at 10.0.3.15 (and 10.0.4.15
// inside the tunnel) runs a tunnel association pair with 10.0.3.1 for
// 10.0.4.1 and a transport pair with 10.0.3.2; echo requests and a TCP
// echo go through each; spoilt and replayed packets the peer sends on
// request are dropped and counted while the good one behind them arrives.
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
#include <uapi/tovra/in.h>
#include <uapi/tovra/icmp.h>
#include <uapi/tovra/if.h>
#include <uapi/tovra/sockios.h>
#include "../core/no_ipv6_fixture.h"
#include "../ipv4/ipv4_ktest.h"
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

// One association pair as the peer runs it.
struct pair {
    const char *name;
    u8 mode;
    __be32 guest_outer, peer_outer, guest_inner, peer_inner;
    u32 spi_in, spi_out;
    u16 port;                           // the guest's UDP port for spoilt packets
};
const pair pairs[] = {
    {"tunnel", XFRM_MODE_TUNNEL, ip4(10, 0, 3, 15), ip4(10, 0, 3, 1), ip4(10, 0, 4, 15),
     ip4(10, 0, 4, 1), 0x1000, 0x2000, 7100},
    {"transport", XFRM_MODE_TRANSPORT, ip4(10, 0, 3, 15), ip4(10, 0, 3, 2), ip4(10, 0, 3, 15),
     ip4(10, 0, 3, 2), 0x1001, 0x2001, 7101},
};

u64 mib_sum(int field)
{
    u64 sum = 0;
    int cpu;
    for_each_possible_cpu(cpu)
        sum += per_cpu_ptr(init_net.xfrm.xfrm_statistics, cpu)->mibs[field];
    return sum;
}

struct net_device *find_card()
{
    struct net_device *found = nullptr;
    rtnl_lock();
    struct net_device *d;
    for_each_netdev(&init_net, d)
        if (ether_addr_equal(d->dev_addr, guest_mac))
            found = d;
    if (found && !(found->flags & IFF_UP)) {
        ktest_netdev_without_ipv6(found);
        dev_open(found);
    }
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

struct xfrm_state *add_state(u32 spi, __be32 daddr, __be32 saddr, u8 mode)
{
    struct xfrm_state *x = xfrm_state_alloc(&init_net);
    if (!x)
        return nullptr;
    x->id.daddr.a4 = daddr;
    x->id.spi = htonl(spi);
    x->id.proto = IPPROTO_ESP;
    x->props.family = AF_INET;
    x->props.saddr.a4 = saddr;
    x->props.mode = mode;
    x->props.replay_window = 32;
    x->sel.family = AF_INET;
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

int add_policy(int dir, __be32 saddr, __be32 daddr, u8 mode, __be32 tun_src, __be32 tun_dst)
{
    struct xfrm_policy *pol = xfrm_policy_alloc(&init_net, GFP_KERNEL);
    if (!pol)
        return -ENOMEM;
    pol->selector.family = AF_INET;
    pol->selector.saddr.a4 = saddr;
    pol->selector.daddr.a4 = daddr;
    pol->selector.prefixlen_s = 32;
    pol->selector.prefixlen_d = 32;
    pol->family = AF_INET;
    pol->type = XFRM_POLICY_TYPE_MAIN;
    pol->xfrm_nr = 1;
    struct xfrm_tmpl *t = &pol->xfrm_vec[0];
    t->id.proto = IPPROTO_ESP;
    t->encap_family = AF_INET;
    t->mode = mode;
    t->allalgs = 1;
    if (mode == XFRM_MODE_TUNNEL) {
        t->saddr.a4 = tun_src;
        t->id.daddr.a4 = tun_dst;
    }
    int err = xfrm_policy_insert(dir, pol, 0);
    if (err) {
        pol->walk.dead = 1;
        xfrm_policy_destroy(pol);
        return err;
    }
    xfrm_pol_put(pol);
    return 0;
}

struct sock_guard {
    struct socket *s = nullptr;
    sock_guard(int type, int proto)
    {
        if (sock_create_kern(PF_INET, type, proto, &s))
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
    int bind(__be32 addr, u16 port)
    {
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = addr;
        a.sin_port = htons(port);
        return kernel_bind(s, (struct sockaddr *)&a, sizeof(a));
    }
    int sendto(__be32 addr, u16 port, const void *p, size_t len)
    {
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = addr;
        a.sin_port = htons(port);
        struct msghdr m = {};
        m.msg_name = &a;
        m.msg_namelen = sizeof(a);
        struct kvec v = {const_cast<void *>(p), len};
        return kernel_sendmsg(s, &m, &v, 1, len);
    }
    int recv(void *buf, size_t len, int flags = 0)
    {
        struct msghdr m = {};
        struct kvec v = {buf, len};
        return kernel_recvmsg(s, &m, &v, 1, len, flags);
    }
};

// The peer's answer to a command sent through the pair.
int command(const pair &p, const char *cmd, char *answer, size_t len)
{
    sock_guard c(SOCK_DGRAM, IPPROTO_UDP);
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

// An echo request and its reply, by a raw socket.
bool ping(const pair &p, u16 seq)
{
    sock_guard r(SOCK_RAW, IPPROTO_ICMP);
    if (!r.s)
        return false;
    struct {
        struct icmphdr h;
        u8 data[32];
    } req = {};
    req.h.type = ICMP_ECHO;
    req.h.un.echo.id = htons(0x7e57);
    req.h.un.echo.sequence = htons(seq);
    for (unsigned i = 0; i < sizeof(req.data); i++)
        req.data[i] = u8(i ^ seq);
    req.h.checksum = ip_compute_csum(&req, sizeof(req));
    if (r.sendto(p.peer_inner, 0, &req, sizeof(req)) != int(sizeof(req)))
        return false;
    for (int tries = 0; tries < 16; tries++) {
        u8 buf[128];
        int n = r.recv(buf, sizeof(buf));
        if (n < 0)
            return false;
        auto *iph = reinterpret_cast<struct iphdr *>(buf);
        if (n < int(iph->ihl * 4 + sizeof(req)))
            continue;
        auto *rep = reinterpret_cast<struct icmphdr *>(buf + iph->ihl * 4);
        if (iph->saddr == p.peer_inner && rep->type == ICMP_ECHOREPLY &&
            rep->un.echo.sequence == htons(seq))
            return !memcmp(rep + 1, req.data, sizeof(req.data));
    }
    return false;
}

// total bytes through the peer's TCP echo and back, compared.
bool tcp_echo(const pair &p, int total)
{
    sock_guard t(SOCK_STREAM, IPPROTO_TCP);
    if (!t.s || t.bind(p.guest_inner, 0))
        return false;
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = p.peer_inner;
    a.sin_port = htons(ECHO_PORT);
    if (kernel_connect(t.s, (struct sockaddr *)&a, sizeof(a), 0))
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
    return ok;
}

// The first outbound number of the next set-up.
u32 first_seq;

struct peer_setup {
    struct net_device *card = nullptr;
    struct xfrm_state *states[2 * ARRAY_SIZE(pairs)] = {};
    bool ok = false;

    explicit peer_setup()
    {
        card = find_card();
        if (!card || test_esp_register())
            return;
        char alias[IFNAMSIZ];
        snprintf(alias, sizeof(alias), "%s:1", card->name);
        if (set_addr(card->name, ip4(10, 0, 3, 15), 24) || set_addr(alias, ip4(10, 0, 4, 15), 24))
            return;
        int i = 0;
        for (auto &p : pairs) {
            states[i++] = add_state(p.spi_in, p.guest_outer, p.peer_outer, p.mode);
            states[i++] = add_state(p.spi_out, p.peer_outer, p.guest_outer, p.mode);
            if (!states[i - 2] || !states[i - 1])
                return;
            // The peer's window remembers the cases before: numbers go on.
            states[i - 1]->replay.oseq = first_seq;
            if (add_policy(XFRM_POLICY_IN, p.peer_inner, p.guest_inner, p.mode, p.peer_outer,
                           p.guest_outer) ||
                add_policy(XFRM_POLICY_OUT, p.guest_inner, p.peer_inner, p.mode, p.guest_outer,
                           p.peer_outer))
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
        sock_guard u(SOCK_DGRAM, IPPROTO_UDP);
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
