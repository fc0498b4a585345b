// ESP on the wire through the test ESP type, between this host
// (192.0.2.1 on a test device) and a peer (192.0.2.2) that the cases play:
// what a UDP socket sends under an output policy leaves as ESP that the
// peer's keys open to the datagram, in transport and tunnel mode; what the
// peer seals reaches the socket; spoilt packets (unknown SPI, bad ICV,
// replayed or too old numbers, a copy arriving while the first is being
// opened, a cut trailer, padding longer than the payload) and plain
// datagrams that a policy wants protected are dropped and counted; several
// CPUs sending through one state never share a number; a bundle that cannot
// be completed gives back what it held on its route and device.
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include <tovra/net/xfrm_glue.h>
#include <tovra/kthread.h>
#include <tovra/random.h>
#include <tovra/route.h>
#include <tovra/if_inet6.h>
#include <tovra/udp.h>
#include <tovra/security.h>
#include <uapi/tovra/in.h>
#include <uapi/tovra/icmp.h>
#include "../ipv4/ipv4_link_ktest.h"
#include "xfrm_test_ktest.h"
#include "xfrm_testkm_ktest.h"
#include "xfrm_internal.h"

namespace {

using ipv4_ktest::ip4;

constexpr __be32 LOCAL = ipv4_ktest::link_local;
constexpr __be32 PEER = ipv4_ktest::link_peer;
constexpr u16 LOCAL_PORT = 4700;
constexpr u16 PEER_PORT = 4701;
constexpr u32 SPI_OUT = 0x1000;
constexpr u32 SPI_IN = 0x2000;

// The host peer (tools/esppeer.py) holds the same keys.
const u8 enc_key[16] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                        0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f};
const u8 auth_key[20] = {0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49,
                         0x4a, 0x4b, 0x4c, 0x4d, 0x4e, 0x4f, 0x50, 0x51, 0x52, 0x53};

u64 xfrm_mib(int field)
{
    u64 sum = 0;
    int cpu;
    for_each_possible_cpu(cpu)
        sum += per_cpu_ptr(init_net.xfrm.xfrm_statistics, cpu)->mibs[field];
    return sum;
}

struct mib_delta {
    u64 before[__XFRM_MIB_MAX];
    mib_delta()
    {
        for (int i = 0; i < __XFRM_MIB_MAX; i++)
            before[i] = xfrm_mib(i);
    }
    long long operator()(int field) const { return (long long)(xfrm_mib(field) - before[field]); }
};

// One state in the initial namespace's database, with a reference for
// the case.
struct xfrm_state *add_state(u32 spi, __be32 daddr, __be32 saddr, u8 mode, u8 window = 32,
                             const struct xfrm_encap_tmpl *encap = nullptr)
{
    struct xfrm_state *x = xfrm_state_alloc(&init_net);
    if (!x)
        return nullptr;
    if (encap)
        x->encap = static_cast<struct xfrm_encap_tmpl *>(kmemdup(encap, sizeof(*encap), GFP_KERNEL));
    x->id.daddr.a4 = daddr;
    x->id.spi = htonl(spi);
    x->id.proto = IPPROTO_ESP;
    x->props.family = AF_INET;
    x->props.saddr.a4 = saddr;
    x->props.mode = mode;
    x->props.replay_window = window;
    x->sel.family = AF_INET;
    auto *e = static_cast<struct xfrm_algo *>(kzalloc(sizeof(struct xfrm_algo) + 16, GFP_KERNEL));
    auto *a = static_cast<struct xfrm_algo_auth *>(
        kzalloc(sizeof(struct xfrm_algo_auth) + 20, GFP_KERNEL));
    x->ealg = e;
    x->aalg = a;
    if (!e || !a || (encap && !x->encap))
        goto fail;
    strlcpy(e->alg_name, "cbc(aes)", sizeof(e->alg_name));
    e->alg_key_len = 128;
    memcpy(e->alg_key, enc_key, 16);
    strlcpy(a->alg_name, "hmac(sha1)", sizeof(a->alg_name));
    a->alg_key_len = 160;
    a->alg_trunc_len = 96;
    memcpy(a->alg_key, auth_key, 20);
    if (xfrm_init_state(x))
        goto fail;
    xfrm_state_hold(x);                 // the database keeps the first
    if (xfrm_state_add(x)) {
        xfrm_state_put(x);
        goto fail;
    }
    return x;
fail:
    x->km.state = XFRM_STATE_DEAD;
    xfrm_state_put(x);
    return nullptr;
}

// A policy for UDP from saddr to daddr (to dport when given) needing one
// ESP transform.
int add_policy(int dir, __be32 saddr, __be32 daddr, u8 mode, __be32 tun_src = 0,
               __be32 tun_dst = 0, u16 dport = 0, struct xfrm_policy **made = nullptr)
{
    struct xfrm_policy *pol = xfrm_policy_alloc(&init_net, GFP_KERNEL);
    if (!pol)
        return -ENOMEM;
    pol->selector.family = AF_INET;
    pol->selector.saddr.a4 = saddr;
    pol->selector.daddr.a4 = daddr;
    pol->selector.prefixlen_s = 32;
    pol->selector.prefixlen_d = 32;
    pol->selector.proto = IPPROTO_UDP;
    if (dport) {
        pol->selector.dport = htons(dport);
        pol->selector.dport_mask = htons(0xffff);
    }
    pol->family = AF_INET;
    pol->type = XFRM_POLICY_TYPE_MAIN;
    pol->action = XFRM_POLICY_ALLOW;
    pol->xfrm_nr = 1;
    struct xfrm_tmpl *t = &pol->xfrm_vec[0];
    t->id.proto = IPPROTO_ESP;
    t->id.daddr.a4 = tun_dst;
    t->saddr.a4 = tun_src;
    t->encap_family = AF_INET;
    t->mode = mode;
    t->allalgs = 1;
    t->aalgos = t->ealgos = t->calgos = ~0u;
    // The database's reference keeps it while the case runs.
    if (made)
        *made = pol;
    return test_policy_insert(dir, pol);
}

// The databases emptied again when the case ends, and the flows forgotten.
struct databases {
    ~databases()
    {
        struct xfrm_audit audit = {0, INVALID_UID, ~0u};
        xfrm_policy_flush(&init_net, XFRM_POLICY_TYPE_MAIN, &audit);
        xfrm_state_flush(&init_net, 255, &audit);    // every IPsec protocol
        xfrm_garbage_collect(&init_net);
    }
};

struct usock {
    struct socket *sock = nullptr;
    usock()
    {
        if (sock_create_kern(PF_INET, SOCK_DGRAM, IPPROTO_UDP, &sock))
            sock = nullptr;
        struct sockaddr_in sin = {};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = LOCAL;
        sin.sin_port = htons(LOCAL_PORT);
        if (sock && kernel_bind(sock, (struct sockaddr *)&sin, sizeof(sin))) {
            sock_release(sock);
            sock = nullptr;
        }
    }
    ~usock()
    {
        if (sock)
            sock_release(sock);
    }
    usock(const usock &) = delete;
    usock &operator=(const usock &) = delete;
    int send(const void *p, size_t len, u16 port = PEER_PORT)
    {
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = PEER;
        a.sin_port = htons(port);
        struct msghdr m = {};
        m.msg_name = &a;
        m.msg_namelen = sizeof(a);
        struct kvec v = {const_cast<void *>(p), len};
        return kernel_sendmsg(sock, &m, &v, 1, len);
    }
    int recv(void *buf, size_t len)
    {
        struct msghdr m = {};
        struct kvec v = {buf, len};
        return kernel_recvmsg(sock, &m, &v, 1, len, MSG_DONTWAIT);
    }
};

// The peer's side of the associations, built on the same test algorithms.
struct peer_keys {
    struct test_esp_keys *k = nullptr;
    peer_keys() { test_esp_keys_new(enc_key, 16, auth_key, 20, &k); }
    ~peer_keys() { test_esp_keys_free(k); }
    peer_keys(const peer_keys &) = delete;
    peer_keys &operator=(const peer_keys &) = delete;

    // Opens an ESP packet (from the SPI on, len bytes) in place: the next
    // header and the payload's length, or a negative errno.
    int open(u8 *esp, unsigned len, unsigned *plen)
    {
        if (len < 8 + 16 + 16 + TEST_ESP_ICV_LEN || (len - 8 - 16 - TEST_ESP_ICV_LEN) % 16)
            return -EINVAL;
        u8 icv[TEST_ESP_ICV_LEN];
        test_esp_piece p = {esp, len - TEST_ESP_ICV_LEN};
        if (test_esp_icv(k, &p, 1, icv) || test_esp_icv_differs(icv, esp + len - TEST_ESP_ICV_LEN))
            return -EBADMSG;
        unsigned clen = len - 8 - 16 - TEST_ESP_ICV_LEN;
        u8 *ct = esp + 24;
        if (test_esp_cbc(k, esp + 8, ct, clen, false))
            return -EINVAL;
        unsigned pad = ct[clen - 2];
        if (pad + 2 > clen)
            return -EINVAL;
        for (unsigned i = 0; i < pad; i++)
            if (ct[clen - 2 - pad + i] != u8(i + 1))
                return -EINVAL;
        *plen = clen - 2 - pad;
        return ct[clen - 1];
    }

    // ESP around payload into out (room for len + 64): its length.
    unsigned seal(u8 *out, u32 spi, u32 seq, const u8 *payload, unsigned len, u8 next,
                  int padlen_override = -1)
    {
        unsigned pad = (16 - (len + 2) % 16) % 16;
        put_unaligned_be32(spi, out);
        put_unaligned_be32(seq, out + 4);
        get_random_bytes(out + 8, 16);
        u8 *pt = out + 24;
        memcpy(pt, payload, len);
        for (unsigned i = 0; i < pad; i++)
            pt[len + i] = u8(i + 1);
        pt[len + pad] = padlen_override >= 0 ? u8(padlen_override) : u8(pad);
        pt[len + pad + 1] = next;
        unsigned clen = len + pad + 2;
        test_esp_cbc(k, out + 8, pt, clen, true);
        test_esp_piece p = {out, 24 + clen};
        test_esp_icv(k, &p, 1, out + 24 + clen);
        return 24 + clen + TEST_ESP_ICV_LEN;
    }
};

// A UDP datagram with no checksum from the peer to the local socket.
unsigned udp_datagram(u8 *out, const char *text)
{
    unsigned n = strlen(text);
    auto *uh = reinterpret_cast<struct udphdr *>(out);
    uh->source = htons(PEER_PORT);
    uh->dest = htons(LOCAL_PORT);
    uh->len = htons(u16(8 + n));
    uh->check = 0;
    memcpy(out + 8, text, n);
    return 8 + n;
}

struct fixture : ipv4_ktest::peer_link {
    databases db;
    peer_keys keys;
    usock sock;
    bool ready() { return ok() && keys.k && sock.sock && test_esp_register() == 0; }

    // The next ESP packet sent to the peer, opened: next header, or error.
    int next_esp(u8 *plain, unsigned *plen, u32 *spi, u32 *seq, struct iphdr *outer)
    {
        struct sk_buff *skb = next_ipv4(20 + 8);
        if (!skb)
            return -ENOENT;
        const auto *iph = reinterpret_cast<const struct iphdr *>(skb->data + ETH_HLEN);
        *outer = *iph;
        unsigned len = ntohs(iph->tot_len) - iph->ihl * 4;
        u8 *esp = skb->data + ETH_HLEN + iph->ihl * 4;
        int ret = -EPROTO;
        if (iph->protocol == IPPROTO_ESP && len <= 2048) {
            *spi = get_unaligned_be32(esp);
            *seq = get_unaligned_be32(esp + 4);
            ret = keys.open(esp, len, plen);
            if (ret > 0)
                memcpy(plain, esp + 24, *plen);
        }
        kfree_skb(skb);
        return ret;
    }

    // Sends an ESP packet (built in esp) from the peer to this host.
    void feed_esp(const u8 *esp, unsigned len) { feed(IPPROTO_ESP, esp, len); }

    // Whether the socket got text within a generous hang guard; delivery
    // after a tunnel goes through the backlog, not inline.
    bool got(const char *text)
    {
        char buf[128];
        int n = -EAGAIN;
        yield_until([&] { return (n = sock.recv(buf, sizeof(buf))) != -EAGAIN; }, 20);
        return n == int(strlen(text)) && !memcmp(buf, text, n);
    }
    bool nothing_queued()
    {
        char buf[128];
        return sock.recv(buf, sizeof(buf)) == -EAGAIN;
    }
};

}  // namespace

KTEST(xfrm_io, transport_output_is_esp_the_peer_opens)
{
    fixture f;
    KASSERT(f.ready());
    struct xfrm_state *x = add_state(SPI_OUT, PEER, LOCAL, XFRM_MODE_TRANSPORT);
    KASSERT(x);
    KASSERT(add_policy(XFRM_POLICY_OUT, LOCAL, PEER, XFRM_MODE_TRANSPORT, 0, 0, PEER_PORT) == 0);
    const char *msgs[] = {"one", "a datagram of some more bytes than one block", ""};
    for (u32 i = 0; i < ARRAY_SIZE(msgs); i++) {
        KASSERT(f.sock.send(msgs[i], strlen(msgs[i])) == int(strlen(msgs[i])));
        u8 plain[256];
        unsigned plen;
        u32 spi, seq;
        struct iphdr outer;
        KEXPECT_EQ(f.next_esp(plain, &plen, &spi, &seq, &outer), IPPROTO_UDP);
        KEXPECT_EQ(spi, SPI_OUT);
        KEXPECT_EQ(seq, i + 1);
        KEXPECT_EQ(outer.saddr, LOCAL);
        KEXPECT_EQ(outer.daddr, PEER);
        KEXPECT_EQ(plen, 8 + strlen(msgs[i]));
        auto *uh = reinterpret_cast<struct udphdr *>(plain);
        KEXPECT_EQ(ntohs(uh->dest), PEER_PORT);
        KEXPECT_EQ(ntohs(uh->source), LOCAL_PORT);
        KEXPECT(!memcmp(plain + 8, msgs[i], strlen(msgs[i])));
    }
    KEXPECT_EQ(x->curlft.packets, 3u);
    KEXPECT_EQ(x->replay.oseq, 3u);
    // Another port is not the policy's: it leaves in the clear.
    KASSERT(f.sock.send("x", 1, PEER_PORT + 1) == 1);
    u8 plain[64];
    unsigned plen;
    u32 spi, seq;
    struct iphdr outer;
    KEXPECT_EQ(f.next_esp(plain, &plen, &spi, &seq, &outer), -EPROTO);
    xfrm_state_put(x);
}

KTEST(xfrm_io, tunnel_output_carries_the_whole_packet)
{
    fixture f;
    KASSERT(f.ready());
    struct xfrm_state *x = add_state(SPI_OUT, PEER, LOCAL, XFRM_MODE_TUNNEL);
    KASSERT(x);
    KASSERT(add_policy(XFRM_POLICY_OUT, LOCAL, PEER, XFRM_MODE_TUNNEL, LOCAL, PEER) == 0);
    KASSERT(f.sock.send("tunnelled", 9) == 9);
    u8 plain[256];
    unsigned plen;
    u32 spi, seq;
    struct iphdr outer;
    KEXPECT_EQ(f.next_esp(plain, &plen, &spi, &seq, &outer), IPPROTO_IPIP);
    KEXPECT_EQ(spi, SPI_OUT);
    KEXPECT_EQ(seq, 1u);
    auto *inner = reinterpret_cast<struct iphdr *>(plain);
    KEXPECT_EQ(plen, 20u + 8 + 9);
    KEXPECT_EQ(inner->version, 4);
    KEXPECT_EQ(inner->protocol, IPPROTO_UDP);
    KEXPECT_EQ(inner->saddr, LOCAL);
    KEXPECT_EQ(inner->daddr, PEER);
    KEXPECT_EQ(ntohs(inner->tot_len), 20 + 8 + 9);
    KEXPECT(!memcmp(plain + 28, "tunnelled", 9));
    xfrm_state_put(x);
}

// A state whose selector takes any family gives the bundle the state's
// mode for the flow's family; when it has none the send is refused, the
// element made for it is given back (no warning about its reference), and
// the flow is built once the mode is there again.
KTEST(xfrm_io, a_state_without_a_mode_for_the_flow_is_refused_cleanly)
{
    fixture f;
    KASSERT(f.ready());
    struct xfrm_state *x = add_state(SPI_OUT, PEER, LOCAL, XFRM_MODE_TUNNEL);
    KASSERT(x);
    KASSERT(add_policy(XFRM_POLICY_OUT, LOCAL, PEER, XFRM_MODE_TUNNEL, LOCAL, PEER) == 0);
    struct xfrm_mode *mode = x->inner_mode;
    x->sel.family = AF_UNSPEC;
    x->inner_mode = nullptr;
    KEXPECT_EQ(f.sock.send("modeless", 8), -EAFNOSUPPORT);
    KEXPECT_EQ(f.d.sent_count(), 0u);
    x->inner_mode = mode;
    x->sel.family = AF_INET;
    KEXPECT_EQ(f.sock.send("moded", 5), 5);
    u8 plain[256];
    unsigned plen;
    u32 spi, seq;
    struct iphdr outer;
    KEXPECT_EQ(f.next_esp(plain, &plen, &spi, &seq, &outer), IPPROTO_IPIP);
    KEXPECT(plen == 20 + 8 + 5 && !memcmp(plain + 28, "moded", 5));
    xfrm_state_put(x);
}

KTEST(xfrm_io, input_delivers_good_packets_and_drops_spoilt_ones)
{
    fixture f;
    KASSERT(f.ready());
    struct xfrm_state *x = add_state(SPI_IN, LOCAL, PEER, XFRM_MODE_TRANSPORT);
    KASSERT(x);
    KASSERT(add_policy(XFRM_POLICY_IN, PEER, LOCAL, XFRM_MODE_TRANSPORT) == 0);
    u8 udp[64], esp[160];
    unsigned ulen = udp_datagram(udp, "first");
    unsigned n = f.keys.seal(esp, SPI_IN, 40, udp, ulen, IPPROTO_UDP);
    f.feed_esp(esp, n);
    KEXPECT(f.got("first"));
    u8 replayed[160];
    memcpy(replayed, esp, n);
    unsigned replayed_len = n;

    enum { UNKNOWN_SPI, BAD_ICV, REPLAY, TOO_OLD, ZERO_SEQ, TRUNCATED, NO_BLOCKS, LONG_PAD, PLAIN };
    struct {
        int kind;
        int counter;
        u32 integrity_failed;
    } const cases[] = {
        {UNKNOWN_SPI, XFRM_MIB_INNOSTATES, 0},
        {BAD_ICV, XFRM_MIB_INSTATEPROTOERROR, 1},
        {REPLAY, XFRM_MIB_INSTATESEQERROR, 0},
        {TOO_OLD, XFRM_MIB_INSTATESEQERROR, 0},
        {ZERO_SEQ, XFRM_MIB_INSTATESEQERROR, 0},
        {TRUNCATED, XFRM_MIB_INSTATEPROTOERROR, 0},
        {NO_BLOCKS, XFRM_MIB_INSTATEPROTOERROR, 0},
        {LONG_PAD, XFRM_MIB_INSTATEPROTOERROR, 0},
        {PLAIN, XFRM_MIB_INTMPLMISMATCH, 0},
    };
    for (auto &c : cases) {
        mib_delta mib;
        u32 icv_failures = x->stats.integrity_failed;
        ulen = udp_datagram(udp, "hostile");
        switch (c.kind) {
        case UNKNOWN_SPI:
            n = f.keys.seal(esp, 0xdead, 41, udp, ulen, IPPROTO_UDP);
            break;
        case BAD_ICV:
            n = f.keys.seal(esp, SPI_IN, 41, udp, ulen, IPPROTO_UDP);
            esp[n - 1] ^= 1;
            break;
        case REPLAY:
            memcpy(esp, replayed, replayed_len);
            n = replayed_len;
            break;
        case TOO_OLD:
            n = f.keys.seal(esp, SPI_IN, 40 - 32, udp, ulen, IPPROTO_UDP);
            break;
        case ZERO_SEQ:
            n = f.keys.seal(esp, SPI_IN, 0, udp, ulen, IPPROTO_UDP);
            break;
        case TRUNCATED:
            n = f.keys.seal(esp, SPI_IN, 42, udp, ulen, IPPROTO_UDP) - 20;
            break;
        case NO_BLOCKS:
            n = f.keys.seal(esp, SPI_IN, 42, udp, ulen, IPPROTO_UDP) - 3;
            break;
        case LONG_PAD:
            n = f.keys.seal(esp, SPI_IN, 42, udp, ulen, IPPROTO_UDP, 255);
            break;
        }
        if (c.kind == PLAIN)
            f.feed(IPPROTO_UDP, udp, ulen);
        else
            f.feed_esp(esp, n);
        KEXPECT_EQ(mib(c.counter), 1, "case %d", c.kind);
        KEXPECT_EQ(x->stats.integrity_failed - icv_failures, c.integrity_failed, "case %d",
                   c.kind);
        KEXPECT(f.nothing_queued(), "case %d", c.kind);
    }
    // The window moved only for the good packet.
    KEXPECT_EQ(x->replay.seq, 40u);
    ulen = udp_datagram(udp, "after");
    n = f.keys.seal(esp, SPI_IN, 39, udp, ulen, IPPROTO_UDP);
    f.feed_esp(esp, n);
    KEXPECT(f.got("after"));
    KEXPECT_EQ(x->curlft.packets, 2u);
    xfrm_state_put(x);
}

namespace {

// A second copy of the packet being received, handed to the stack while
// the first is between its type's input and the window's advance.
struct sk_buff *second_copy;

void receive_second_copy(struct xfrm_state *)
{
    rxtest::receive(xchg(&second_copy, nullptr));
}

}  // namespace

KTEST(xfrm_io, a_copy_arriving_while_the_first_is_opened_is_a_replay)
{
    fixture f;
    KASSERT(f.ready());
    struct xfrm_state *x = add_state(SPI_IN, LOCAL, PEER, XFRM_MODE_TRANSPORT);
    KASSERT(x);
    KASSERT(add_policy(XFRM_POLICY_IN, PEER, LOCAL, XFRM_MODE_TRANSPORT) == 0);
    u8 udp[64], esp[160], pkt[200];
    unsigned ulen = udp_datagram(udp, "once");
    unsigned n = f.keys.seal(esp, SPI_IN, 7, udp, ulen, IPPROTO_UDP);
    unsigned plen = ipv4_ktest::build_ipv4(pkt, PEER, LOCAL, IPPROTO_ESP, esp, n);
    second_copy = f.d.frame(ipv4_ktest::own_mac, ipv4_ktest::peer_mac, ETH_P_IP, pkt, plen);
    KASSERT(second_copy);
    mib_delta mib;
    u32 replays = x->stats.replay;
    xfrm_detail::input_unlocked_pause.fn = receive_second_copy;
    WRITE_ONCE(xfrm_detail::input_unlocked_pause.task, current);
    f.feed_esp(esp, n);
    bool paused = !READ_ONCE(xfrm_detail::input_unlocked_pause.task);
    WRITE_ONCE(xfrm_detail::input_unlocked_pause.task, nullptr);
    if (struct sk_buff *unused = xchg(&second_copy, nullptr))
        kfree_skb(unused);
    KASSERT(paused);
    KEXPECT(f.got("once"));
    KEXPECT(f.nothing_queued(), "both copies delivered");
    KEXPECT_EQ(x->stats.replay - replays, 1u);
    KEXPECT_EQ(mib(XFRM_MIB_INSTATESEQERROR), 1);
    KEXPECT_EQ(x->curlft.packets, 1u);
    xfrm_state_put(x);
}

KTEST(xfrm_io, tunnel_input_is_received_again_as_the_inner_packet)
{
    fixture f;
    KASSERT(f.ready());
    struct xfrm_state *x = add_state(SPI_IN, LOCAL, PEER, XFRM_MODE_TUNNEL);
    KASSERT(x);
    KASSERT(add_policy(XFRM_POLICY_IN, PEER, LOCAL, XFRM_MODE_TUNNEL, PEER, LOCAL) == 0);
    u8 udp[64], inner[96], esp[200];
    unsigned ulen = udp_datagram(udp, "inner");
    unsigned ilen = ipv4_ktest::build_ipv4(inner, PEER, LOCAL, IPPROTO_UDP, udp, ulen);
    unsigned n = f.keys.seal(esp, SPI_IN, 1, inner, ilen, IPPROTO_IPIP);
    f.feed_esp(esp, n);
    KEXPECT(f.got("inner"));
    // The same inner packet in the clear: the policy wants the tunnel.
    mib_delta mib;
    f.feed(IPPROTO_UDP, udp, ulen);
    KEXPECT_EQ(mib(XFRM_MIB_INTMPLMISMATCH), 1);
    KEXPECT(f.nothing_queued());
    xfrm_state_put(x);
}

namespace {

constexpr int PER_THREAD = 50;

struct burst {
    usock *sock;
    atomic_t done;
    atomic_t sent;
};

int send_burst(void *arg)
{
    auto *b = static_cast<burst *>(arg);
    for (int i = 0; i < PER_THREAD; i++)
        if (b->sock->send("burst", 5) == 5)
            atomic_inc(&b->sent);
    atomic_inc(&b->done);
    while (!kthread_should_stop())
        schedule_timeout_interruptible(1);
    return 0;
}

}  // namespace

KTEST(xfrm_io, cpus_sending_through_one_state_never_share_a_number)
{
    fixture f;
    KASSERT(f.ready());
    struct xfrm_state *x = add_state(SPI_OUT, PEER, LOCAL, XFRM_MODE_TRANSPORT);
    KASSERT(x);
    KASSERT(add_policy(XFRM_POLICY_OUT, LOCAL, PEER, XFRM_MODE_TRANSPORT) == 0);
    struct task_struct *tasks[8];
    burst b = {&f.sock, ATOMIC_INIT(0), ATOMIC_INIT(0)};
    int n = locking_ktest::make_bound_per_cpu(tasks, 8, 1, [&](int, int cpu) {
        return kthread_create(send_burst, &b, "xfrm_burst/%d", cpu);
    });
    KASSERT(n > 0);
    locking_ktest::wake_all(tasks, n);
    bool finished = yield_until([&] { return atomic_read(&b.done) >= n; }, 60);
    for (int i = 0; i < n; i++)
        kthread_stop(tasks[i]);
    KASSERT(finished);
    int total = n * PER_THREAD;
    KEXPECT_EQ(atomic_read(&b.sent), total);
    unsigned long seen[(8 * PER_THREAD + 1 + BITS_PER_LONG - 1) / BITS_PER_LONG] = {};
    int opened = 0;
    for (;;) {
        u8 plain[64];
        unsigned plen;
        u32 spi, seq;
        struct iphdr outer;
        int r = f.next_esp(plain, &plen, &spi, &seq, &outer);
        if (r == -ENOENT)
            break;
        KEXPECT_EQ(r, IPPROTO_UDP);
        KEXPECT(seq >= 1 && seq <= u32(total), "seq %u", seq);
        if (seq >= 1 && seq <= u32(total)) {
            KEXPECT(!test_bit(seq, seen), "seq %u twice", seq);
            __set_bit(seq, seen);
        }
        opened++;
    }
    KEXPECT_EQ(opened, total);
    KEXPECT_EQ(x->replay.oseq, u32(total));
    xfrm_state_put(x);
}

namespace {

// A policy without transforms for proto from saddr (any when 0) to daddr.
int add_bare_policy(__be32 saddr, __be32 daddr, u8 proto, u8 action, u8 flags)
{
    struct xfrm_policy *pol = xfrm_policy_alloc(&init_net, GFP_KERNEL);
    if (!pol)
        return -ENOMEM;
    pol->selector.family = AF_INET;
    pol->selector.saddr.a4 = saddr;
    pol->selector.daddr.a4 = daddr;
    pol->selector.prefixlen_s = saddr ? 32 : 0;
    pol->selector.prefixlen_d = 32;
    pol->selector.proto = proto;
    pol->family = AF_INET;
    pol->type = XFRM_POLICY_TYPE_MAIN;
    pol->action = action;
    pol->flags = flags;
    return test_policy_insert(XFRM_POLICY_OUT, pol);
}

// Every ICMP type unlimited for the case: a verdict never depends on how
// long ago an earlier error went to the peer.
struct no_icmp_ratelimit {
    int saved = init_net.ipv4.sysctl_icmp_ratemask;
    no_icmp_ratelimit() { init_net.ipv4.sysctl_icmp_ratemask = 0; }
    ~no_icmp_ratelimit() { init_net.ipv4.sysctl_icmp_ratemask = saved; }
};

}  // namespace

// The peer's datagram to a host behind a second link dies of its TTL here.
// The error back is refused by the output policy toward the peer, so it
// may only go as a reply to the datagram's own flow: routed as input from
// the second link and looked up in ICMP mode, it leaves when that flow's
// policy lets ICMP through, and never when the policy blocks or is not
// for ICMP.
KTEST(xfrm_io, an_error_about_a_forwarded_packet_follows_the_reversed_flow_policy)
{
    fixture f;
    KASSERT(f.ready());
    constexpr __be32 FAR_LOCAL = ip4(198, 51, 100, 1), REMOTE = ip4(198, 51, 100, 9);
    ipv4_ktest::test_dev far(FAR_LOCAL, 24);
    KASSERT(far.ok());
    f.d.set_conf(IPV4_DEVCONF_FORWARDING, 1);
    far.set_conf(IPV4_DEVCONF_FORWARDING, 1);
    no_icmp_ratelimit unlimited;
    struct {
        const char *what;
        u8 action, flags;
        bool sent;
    } const cases[] = {
        {"the reversed flow's policy allows ICMP", XFRM_POLICY_ALLOW, XFRM_POLICY_ICMP, true},
        {"its policy is not for ICMP", XFRM_POLICY_ALLOW, 0, false},
        {"its policy blocks", XFRM_POLICY_BLOCK, XFRM_POLICY_ICMP, false},
    };
    for (auto &c : cases) {
        struct xfrm_audit audit = {0, INVALID_UID, ~0u};
        xfrm_policy_flush(&init_net, XFRM_POLICY_TYPE_MAIN, &audit);
        KASSERT(add_bare_policy(0, PEER, IPPROTO_ICMP, XFRM_POLICY_BLOCK, 0) == 0);
        KASSERT(add_bare_policy(REMOTE, PEER, IPPROTO_UDP, c.action, c.flags) == 0);
        u8 udp[64], pkt[96];
        unsigned ulen = udp_datagram(udp, "far");
        unsigned n = ipv4_ktest::build_ipv4(pkt, PEER, REMOTE, IPPROTO_UDP, udp, ulen, 0, 1);
        f.d.drop_sent();
        far.drop_sent();
        struct sk_buff *skb = f.d.frame(ipv4_ktest::own_mac, ipv4_ktest::peer_mac, ETH_P_IP, pkt, n);
        KASSERT(skb);
        f.d.receive(skb);
        int errors = 0;
        while (struct sk_buff *out = f.next_ipv4(20 + 8)) {
            const auto *iph = reinterpret_cast<const struct iphdr *>(out->data + ETH_HLEN);
            const u8 *icmp = out->data + ETH_HLEN + iph->ihl * 4;
            if (iph->protocol == IPPROTO_ICMP && iph->daddr == PEER && icmp[0] == ICMP_TIME_EXCEEDED)
                errors++;
            kfree_skb(out);
        }
        KEXPECT_EQ(errors, c.sent ? 1 : 0, "%s", c.what);
        KEXPECT_EQ(far.sent_count(), 0u, "%s: nothing forwarded", c.what);
    }
}

// With larval_drop 0 a policy whose state is still being negotiated holds
// what is sent (at most 101 packets; the next is refused) instead of
// dropping it; once the state is there the queue's retry sends every held
// packet through it, in order.
KTEST(xfrm_io, held_packets_leave_once_the_state_arrives)
{
    fixture f;
    KASSERT(f.ready());
    int larval_drop = init_net.xfrm.sysctl_larval_drop;
    init_net.xfrm.sysctl_larval_drop = 0;
    testkm_register(true);
    KASSERT(add_policy(XFRM_POLICY_OUT, LOCAL, PEER, XFRM_MODE_TRANSPORT, 0, 0, PEER_PORT) == 0);
    constexpr int HELD = XFRM_MAX_QUEUE_LEN + 1;
    for (int i = 0; i < HELD; i++) {
        char text[8];
        snprintf(text, sizeof(text), "held%d", i);
        KEXPECT_EQ(f.sock.send(text, strlen(text)), int(strlen(text)), "packet %d", i);
    }
    KEXPECT(f.sock.send("over", 4) < 0, "one more than the queue holds");
    KEXPECT_EQ(atomic_read(&testkm_events()->acquires), 1);
    KEXPECT_EQ(f.d.sent_count(), 0u);
    struct xfrm_state *x = add_state(SPI_OUT, PEER, LOCAL, XFRM_MODE_TRANSPORT);
    KASSERT(x);
    // The retry's timer: a hang guard, not a verdict.
    yield_until([&] { return f.d.sent_count() >= unsigned(HELD); }, 30);
    for (int i = 0; i < HELD; i++) {
        u8 plain[64];
        unsigned plen;
        u32 spi, seq;
        struct iphdr outer;
        char text[8];
        snprintf(text, sizeof(text), "held%d", i);
        KEXPECT_EQ(f.next_esp(plain, &plen, &spi, &seq, &outer), IPPROTO_UDP, "packet %d", i);
        KEXPECT_EQ(seq, u32(i + 1), "packet %d", i);
        KEXPECT(plen == 8 + strlen(text) && !memcmp(plain + 8, text, strlen(text)), "packet %d",
                i);
    }
    KEXPECT_EQ(f.d.sent_count(), 0u);
    xfrm_state_put(x);
    testkm_unregister();
    init_net.xfrm.sysctl_larval_drop = larval_drop;
}

// With larval_drop 0 a flow whose route has no device cannot have a
// queueing bundle: the lookup fails and the half-made bundle is freed,
// giving back what it held on the route.
KTEST(xfrm_io, a_queueing_bundle_on_a_route_without_device_is_freed)
{
    fixture f;
    KASSERT(f.ready());
    int larval_drop = init_net.xfrm.sysctl_larval_drop;
    init_net.xfrm.sysctl_larval_drop = 0;
    KASSERT(add_policy(XFRM_POLICY_OUT, LOCAL, PEER, XFRM_MODE_TRANSPORT) == 0);
    struct flowi fl;
    memset(&fl, 0, sizeof(fl));
    fl.u.ip4.saddr = LOCAL;
    fl.u.ip4.daddr = PEER;
    fl.u.ip4.flowi4_proto = IPPROTO_UDP;
    struct rtable *rt = __ip_route_output_key(&init_net, &fl.u.ip4);
    KASSERT(!IS_ERR(rt));
    // A private copy of the route, then without its device.
    struct dst_entry *route = ipv4_blackhole_route(&init_net, &rt->dst);
    KASSERT(!IS_ERR(route));
    dev_put(route->dev);
    route->dev = nullptr;
    dst_hold(route);
    int bundles = dst_entries_get_slow(&init_net.xfrm.xfrm4_dst_ops);
    struct dst_entry *dst = xfrm_lookup(&init_net, route, &fl, nullptr, 0);
    KEXPECT_EQ(PTR_ERR(dst), long(-ENODEV));
    KEXPECT_EQ(dst_entries_get_slow(&init_net.xfrm.xfrm4_dst_ops), bundles);
    KEXPECT_EQ(atomic_read(&route->__refcnt), 1, "only the case's reference is left");
    dst_release(route);
    init_net.xfrm.sysctl_larval_drop = larval_drop;
}

// An IPv6 bundle element filled from a device without IPv6 fails, and
// freeing it leaves the device's references as they were.
KTEST(xfrm_io, an_ipv6_element_that_cannot_be_filled_keeps_no_device_reference)
{
    fixture f;
    KASSERT(f.ready());
    // Below IPv6's minimum MTU the device loses its IPv6 state.
    rtnl_lock();
    int err = dev_set_mtu(f.d.dev, 1000);
    rtnl_unlock();
    KASSERT(err == 0);
    KASSERT(!__in6_dev_get(f.d.dev));
    struct xfrm_policy_afinfo *af = xfrm_policy_get_afinfo(AF_INET6);
    KASSERT(af);
    struct dst_entry *dst = dst_alloc(&init_net.xfrm.xfrm6_dst_ops, nullptr, 0,
                                      DST_OBSOLETE_NONE, 0);
    if (!dst)
        xfrm_policy_put_afinfo(af);
    KASSERT(dst);
    auto *xdst = reinterpret_cast<struct xfrm_dst *>(dst);
    memset(reinterpret_cast<u8 *>(dst) + sizeof(*dst), 0, sizeof(*xdst) - sizeof(*dst));
    if (af->init_dst)
        af->init_dst(&init_net, xdst);
    int refs = netdev_refcnt_read(f.d.dev);
    struct flowi fl;
    memset(&fl, 0, sizeof(fl));
    KEXPECT_EQ(af->fill_dst(xdst, f.d.dev, &fl), -ENODEV);
    dst_free(dst);
    xfrm_policy_put_afinfo(af);
    KEXPECT_EQ(netdev_refcnt_read(f.d.dev), refs);
}

namespace {

struct racing_send {
    usock *sock;
    int result;
    atomic_t done;
};

int racing_send_thread(void *p)
{
    auto *r = static_cast<racing_send *>(p);
    r->result = r->sock->send("late", 4);
    atomic_set(&r->done, 1);
    return wait_for_stop();
}

}  // namespace

// Senders on a hold queue one short of full that all arrive while the
// queue is busy: only one of them still fits, the others are refused.
KTEST(xfrm_io, senders_racing_for_the_last_hold_queue_place_take_it_once)
{
    fixture f;
    KASSERT(f.ready());
    int larval_drop = init_net.xfrm.sysctl_larval_drop;
    init_net.xfrm.sysctl_larval_drop = 0;
    testkm_register(true);
    struct xfrm_policy *pol = nullptr;
    KASSERT(add_policy(XFRM_POLICY_OUT, LOCAL, PEER, XFRM_MODE_TRANSPORT, 0, 0, PEER_PORT, &pol) ==
            0);
    for (int i = 0; i < XFRM_MAX_QUEUE_LEN; i++)
        KASSERT(f.sock.send("held", 4) == 4, "packet %d", i);
    KASSERT(pol->polq.hold_queue.qlen == XFRM_MAX_QUEUE_LEN);

    constexpr int SENDERS = 3;
    racing_send rs[SENDERS];
    struct task_struct *t[SENDERS];
    for (int i = 0; i < SENDERS; i++) {
        rs[i] = {&f.sock, 0, ATOMIC_INIT(0)};
        t[i] = locking_ktest::make_fifo_thread(racing_send_thread, &rs[i], 1, "ktest_xfrm_hold");
        KASSERT(!IS_ERR(t[i]));
    }
    spin_lock(&pol->polq.hold_queue.lock);
    bool waited = true;
    for (int i = 0; i < SENDERS; i++) {
        wake_up_process(t[i]);
        locking_ktest::wait_until_blocked_on_or_done(t[i], &pol->polq.hold_queue.lock.lock,
                                                     &rs[i].done);
        waited = waited && !atomic_read(&rs[i].done);
    }
    spin_unlock(&pol->polq.hold_queue.lock);
    int taken = 0;
    for (int i = 0; i < SENDERS; i++) {
        KEXPECT(yield_until([&] { return atomic_read(&rs[i].done) != 0; }, 60),
                "sender %d did not finish", i);
        if (rs[i].result == 4)
            taken++;
        else
            KEXPECT_EQ(rs[i].result, -EAGAIN, "sender %d", i);
        kthread_stop(t[i]);
    }
    KEXPECT(waited, "a sender did not wait for the queue");
    KEXPECT_EQ(taken, 1);
    KEXPECT_EQ(pol->polq.hold_queue.qlen, u32(XFRM_MAX_QUEUE_LEN + 1));
    testkm_unregister();
    init_net.xfrm.sysctl_larval_drop = larval_drop;
}

// ESP carried in UDP to a socket set to take it (port 4500 both ways):
// what the peer sends that way reaches the inner socket, a keep-alive is
// swallowed, an IKE message (a zero first word) stays the socket's own
// datagram, ESP without UDP for the same state is refused; what this host
// sends under the state leaves in UDP from and to 4500.
KTEST(xfrm_io, esp_in_udp_is_taken_from_and_sent_to_the_encapsulation_port)
{
    fixture f;
    KASSERT(f.ready());
    constexpr u16 NATT = 4500;
    struct socket *es = nullptr;
    KASSERT(sock_create_kern(PF_INET, SOCK_DGRAM, IPPROTO_UDP, &es) == 0);
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = LOCAL;
    sin.sin_port = htons(NATT);
    int type = UDP_ENCAP_ESPINUDP;
    KASSERT(kernel_bind(es, (struct sockaddr *)&sin, sizeof(sin)) == 0);
    KASSERT(kernel_setsockopt(es, SOL_UDP, UDP_ENCAP, (char *)&type, sizeof(type)) == 0);
    struct xfrm_encap_tmpl encap = {};
    encap.encap_type = UDP_ENCAP_ESPINUDP;
    encap.encap_sport = encap.encap_dport = htons(NATT);
    struct xfrm_state *in = add_state(SPI_IN, LOCAL, PEER, XFRM_MODE_TRANSPORT, 32, &encap);
    struct xfrm_state *out = add_state(SPI_OUT, PEER, LOCAL, XFRM_MODE_TRANSPORT, 32, &encap);
    KASSERT(in && out);
    KASSERT(add_policy(XFRM_POLICY_OUT, LOCAL, PEER, XFRM_MODE_TRANSPORT, 0, 0, PEER_PORT) == 0);

    // The peer's datagrams to port 4500: a UDP header, then what.
    auto to_natt = [&](const u8 *what, unsigned len) {
        u8 dgram[256];
        auto *uh = reinterpret_cast<struct udphdr *>(dgram);
        uh->source = uh->dest = htons(NATT);
        uh->len = htons(u16(8 + len));
        uh->check = 0;
        memcpy(dgram + 8, what, len);
        f.feed(IPPROTO_UDP, dgram, 8 + len);
    };
    auto encap_recv = [&](char *buf, size_t len) {
        struct msghdr m = {};
        struct kvec v = {buf, len};
        return kernel_recvmsg(es, &m, &v, 1, len, MSG_DONTWAIT);
    };
    u8 udp[64], esp[160];
    unsigned ulen = udp_datagram(udp, "natt");
    unsigned n = f.keys.seal(esp, SPI_IN, 1, udp, ulen, IPPROTO_UDP);
    to_natt(esp, n);
    KEXPECT(f.got("natt"));
    KEXPECT_EQ(in->curlft.packets, 1u);

    mib_delta mib;
    const u8 keepalive = 0xff;
    to_natt(&keepalive, 1);
    const u8 ike[12] = {0, 0, 0, 0, 'i', 'k', 'e', '!', 1, 2, 3, 4};
    to_natt(ike, sizeof(ike));
    char buf[64];
    KEXPECT_EQ(encap_recv(buf, sizeof(buf)), int(sizeof(ike)), "the IKE message, nothing else");
    KEXPECT(!memcmp(buf, ike, sizeof(ike)));
    KEXPECT_EQ(encap_recv(buf, sizeof(buf)), -EAGAIN);
    for (int i = 0; i < __XFRM_MIB_MAX; i++)
        KEXPECT_EQ(mib(i), 0, "counter %d", i);

    n = f.keys.seal(esp, SPI_IN, 2, udp, ulen, IPPROTO_UDP);
    f.feed_esp(esp, n);
    KEXPECT_EQ(mib(XFRM_MIB_INSTATEMISMATCH), 1);
    KEXPECT(f.nothing_queued());

    KASSERT(f.sock.send("out", 3) == 3);
    struct sk_buff *skb = f.next_ipv4(20 + 8);
    KASSERT(skb);
    const auto *iph = reinterpret_cast<const struct iphdr *>(skb->data + ETH_HLEN);
    auto *uh = reinterpret_cast<struct udphdr *>(skb->data + ETH_HLEN + iph->ihl * 4);
    unsigned elen = ntohs(iph->tot_len) - iph->ihl * 4 - 8;
    KEXPECT_EQ(iph->protocol, IPPROTO_UDP);
    KEXPECT(uh->source == htons(NATT) && uh->dest == htons(NATT));
    KEXPECT_EQ(ntohs(uh->len), elen + 8);
    u8 *e = reinterpret_cast<u8 *>(uh + 1);
    KEXPECT_EQ(get_unaligned_be32(e), SPI_OUT);
    unsigned plen = 0;
    KEXPECT_EQ(elen <= 2048 ? f.keys.open(e, elen, &plen) : -1, IPPROTO_UDP);
    KEXPECT(plen == 8 + 3 && !memcmp(e + 24 + 8, "out", 3));
    kfree_skb(skb);
    xfrm_state_put(in);
    xfrm_state_put(out);
    sock_release(es);
}

namespace {

// A security module whose policy lookup check refuses from its
// refuse_from-th call on (counting from 1), for the cases' flows only: the
// swapped table is everyone's while it is in place.
atomic_t lookup_calls;
int refuse_from;

int refusing_policy_lookup(struct xfrm_sec_ctx *, u32, u8)
{
    return atomic_inc_return(&lookup_calls) >= refuse_from ? -EACCES : 0;
}

struct refusing_lookups {
    struct security_operations *saved = security_ops;
    static inline struct security_operations ops;
    explicit refusing_lookups(int from)
    {
        ops = *saved;
        ops.xfrm_policy_lookup = refusing_policy_lookup;
        atomic_set(&lookup_calls, 0);
        refuse_from = from;
        WRITE_ONCE(security_ops, &ops);
    }
    ~refusing_lookups() { WRITE_ONCE(security_ops, saved); }
};

} // namespace

// A security module refusing the output policy lookup makes the send fail
// with its error, whether it refuses the first lookup or the main policy
// that an allowing sub policy asks for; no policy loses a reference.
KTEST(xfrm_io, refused_output_lookups_fail_the_send_and_keep_the_policies)
{
    fixture f;
    KASSERT(f.ready());
    KASSERT(add_policy(XFRM_POLICY_OUT, LOCAL, PEER, XFRM_MODE_TRANSPORT, 0, 0, PEER_PORT) == 0);
    // A sub policy over the same flow that allows it without transforms.
    struct xfrm_policy *sub = xfrm_policy_alloc(&init_net, GFP_KERNEL);
    KASSERT(sub);
    sub->selector.family = AF_INET;
    sub->selector.saddr.a4 = LOCAL;
    sub->selector.daddr.a4 = PEER;
    sub->selector.prefixlen_s = sub->selector.prefixlen_d = 32;
    sub->selector.proto = IPPROTO_UDP;
    sub->family = AF_INET;
    sub->type = XFRM_POLICY_TYPE_SUB;
    sub->action = XFRM_POLICY_ALLOW;
    xfrm_pol_hold(sub);     // the case's own
    KASSERT(test_policy_insert(XFRM_POLICY_OUT, sub) == 0);
    // The first lifetime check holds a reference of its own until it has
    // run; nothing arms it again.
    KASSERT(sleep_until([&] { return !timer_pending(&sub->timer); }, 30, 10));
    int refs = atomic_read(&sub->refcnt);
    struct {
        int refuse_from;        // 1: the sub policy's lookup; 2: the main one's
        bool sub_flushed;
    } cases[] = { { 2, false }, { 1, false }, { 1, true } };
    for (auto &c : cases) {
        if (c.sub_flushed) {
            struct xfrm_audit audit = { 0, INVALID_UID, ~0u };
            KEXPECT_EQ(xfrm_policy_flush(&init_net, XFRM_POLICY_TYPE_SUB, &audit), 0);
            refs--;
        }
        refusing_lookups r(c.refuse_from);
        // Every policy change starts the flows' cache afresh.
        atomic_inc(&flow_cache_genid);
        KEXPECT_EQ(f.sock.send("x", 1), -EACCES, "refused from call %d, sub %s", c.refuse_from,
                   c.sub_flushed ? "gone" : "there");
        KEXPECT(atomic_read(&lookup_calls) >= 1);
        KEXPECT_EQ(atomic_read(&sub->refcnt), refs, "refused from call %d", c.refuse_from);
    }
    xfrm_pol_put(sub);
}
