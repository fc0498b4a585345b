// MD5 signatures in the kernel: keys per peer with their memory charge, the
// socket option's refusals, the verdict on received segments with and
// without signatures, and the per-CPU hashing state used from every CPU.
#include <tovra/ktest.h>
#include <tovra/ip.h>
#include <tovra/tcp.h>
#include <tovra/uaccess.h>
#include <tovra/user_ptr.h>
#include <tovra/skbuff.h>
#include <tovra/string.h>
#include <tovra/netdev_features.h>
#include "inet_hash_ktest.h"
#include "../core/net_ktest.h"

namespace {

using inet_hash_ktest::ip4;
using inet_hash_ktest::net_mib;

const __be32 LOCAL = ip4(10, 0, 0, 2);
const __be32 PEER = ip4(10, 0, 0, 1);
const __be32 OTHER = ip4(10, 0, 0, 9);

const union tcp_md5_addr *as_addr(const __be32 *a)
{
    return (const union tcp_md5_addr *)a;
}

// A socket of the suites' protocol; its keys go with it.
struct md5_sock {
    struct sock *sk;
    md5_sock() { sk = inet_hash_ktest::make_sock(TCP_ESTABLISHED, LOCAL, 179, PEER, 40000); }
    ~md5_sock()
    {
        if (!sk)
            return;
        tcp_clear_md5_list(sk);
        sock_put(sk);
    }
    md5_sock(const md5_sock &) = delete;
    md5_sock &operator=(const md5_sock &) = delete;

    int setopt(__be32 peer, int keylen, const char *key, int optlen = sizeof(struct tcp_md5sig),
               sa_family_t family = AF_INET)
    {
        struct tcp_md5sig cmd = {};
        auto *sin = (struct sockaddr_in *)&cmd.tcpm_addr;
        sin->sin_family = family;
        sin->sin_addr.s_addr = peer;
        cmd.tcpm_keylen = (u16)keylen;
        if (key)
            memcpy(cmd.tcpm_key, key, (size_t)keylen <= sizeof(cmd.tcpm_key) ? keylen : 0);
        kernel_ds_guard ds;
        return tcp_v4_parse_md5_keys(sk, as_user_ptr((char *)&cmd), optlen);
    }
};

// A received segment from saddr to daddr (ports 179 to 40000, the
// data offset counting the options), its data at the TCP header.
struct sk_buff *make_segment(__be32 saddr, __be32 daddr, const u8 *opts, unsigned int optlen,
                             const char *payload)
{
    unsigned int plen = payload ? (unsigned int)strlen(payload) : 0;
    struct sk_buff *skb = alloc_skb(64 + 20 + 20 + optlen + plen, GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb_reserve(skb, 64);
    auto *iph = (struct iphdr *)skb_put(skb, 20);
    memset(iph, 0, 20);
    iph->version = 4;
    iph->ihl = 5;
    iph->protocol = IPPROTO_TCP;
    iph->saddr = saddr;
    iph->daddr = daddr;
    skb_reset_network_header(skb);
    __skb_pull(skb, 20);
    auto *th = (struct tcphdr *)skb_put(skb, 20 + optlen);
    skb_reset_transport_header(skb);
    memset(th, 0, 20);
    th->source = htons(179);
    th->dest = htons(40000);
    th->seq = htonl(0x01020304);
    th->ack_seq = htonl(0x05060708);
    th->doff = (u16)((20 + optlen) / 4);
    th->psh = 1;
    th->ack = 1;
    th->window = htons(0x1000);
    th->check = htons(0xbeef);
    memcpy(th + 1, opts, optlen);
    if (plen)
        memcpy(skb_put(skb, plen), payload, plen);
    return skb;
}

// A segment carrying an MD5 option (after two no-ops); its signature
// bytes are at offset 24 of the TCP header.
const u8 MD5_OPT[20] = { 1, 1, 19, 18 };

bool sign(struct sk_buff *skb, struct tcp_md5sig_key *key)
{
    char sig[16];
    if (tcp_v4_md5_hash_skb(sig, key, nullptr, nullptr, skb))
        return false;
    memcpy((u8 *)tcp_hdr(skb) + 24, sig, 16);
    return true;
}

bool hex_is(const u8 *p, const char *want)
{
    static const char *d = "0123456789abcdef";
    for (int i = 0; i < 16; i++) {
        if (want[2 * i] != d[p[i] >> 4] || want[2 * i + 1] != d[p[i] & 15])
            return false;
    }
    return true;
}

} // namespace

// Keys by peer: the longest key, a replacement in place with the same
// charge, the first key taking the socket's segmentation offload away,
// deletion giving the charge back, refusals of the option.
KTEST(tcp_md5, keys_by_peer)
{
    KASSERT(inet_hash_ktest::ready());
    md5_sock s;
    KASSERT(s.sk);
    struct sock *sk = s.sk;
    sk->sk_route_caps = NETIF_F_SG | NETIF_F_TSO;
    int base = atomic_read(&sk->sk_omem_alloc);

    KEXPECT_EQ(tcp_md5_do_lookup(sk, as_addr(&PEER), AF_INET), nullptr);
    char key80[80];
    memset(key80, 'a', sizeof(key80));
    KEXPECT_EQ(s.setopt(PEER, 80, key80), 0);
    struct tcp_md5sig_key *k = tcp_md5_do_lookup(sk, as_addr(&PEER), AF_INET);
    KASSERT(k);
    KEXPECT_EQ(k->keylen, 80);
    KEXPECT_EQ(memcmp(k->key, key80, 80), 0);
    int charged = atomic_read(&sk->sk_omem_alloc) - base;
    KEXPECT_EQ(charged, (int)sizeof(struct tcp_md5sig_key));
    KEXPECT_EQ(sk->sk_route_caps & NETIF_F_TSO, 0ULL, "offload kept with a key");
    KEXPECT_EQ(sk->sk_route_caps & NETIF_F_SG, (u64)NETIF_F_SG);

    KEXPECT_EQ(s.setopt(PEER, 3, "new"), 0);
    KEXPECT_EQ(tcp_md5_do_lookup(sk, as_addr(&PEER), AF_INET), k, "replaced, not added");
    KEXPECT_EQ(k->keylen, 3);
    KEXPECT_EQ(memcmp(k->key, "new", 3), 0);
    KEXPECT_EQ(atomic_read(&sk->sk_omem_alloc) - base, charged);

    // A second peer, and an IPv6 key whose first bytes equal PEER.
    KEXPECT_EQ(s.setopt(OTHER, 5, "other"), 0);
    struct in6_addr a6 = {};
    memcpy(&a6, &PEER, 4);
    KEXPECT_EQ(tcp_md5_do_add(sk, (const union tcp_md5_addr *)&a6, AF_INET6, (const u8 *)"six", 3,
                              GFP_KERNEL),
               0);
    KEXPECT_EQ(tcp_md5_do_lookup(sk, as_addr(&PEER), AF_INET), k);
    struct tcp_md5sig_key *ko = tcp_md5_do_lookup(sk, as_addr(&OTHER), AF_INET);
    KASSERT(ko);
    KEXPECT_EQ(memcmp(ko->key, "other", 5), 0);
    KEXPECT_EQ(tcp_v4_md5_lookup(sk, sk), k, "lookup by the socket's own peer");
    KEXPECT_EQ(atomic_read(&sk->sk_omem_alloc) - base, 3 * charged);

    struct {
        const char *what;
        __be32 peer;
        int keylen;
        int optlen;
        sa_family_t family;
        int want;
    } refused[] = {
        { "key of 81 bytes", PEER, 81, sizeof(struct tcp_md5sig), AF_INET, -EINVAL },
        { "option one byte short", PEER, 4, sizeof(struct tcp_md5sig) - 1, AF_INET, -EINVAL },
        { "IPv6 address family", PEER, 4, sizeof(struct tcp_md5sig), AF_INET6, -EINVAL },
        { "deleting a peer without a key", ip4(10, 0, 0, 77), 0, sizeof(struct tcp_md5sig),
          AF_INET, -ENOENT },
    };
    for (const auto &c : refused) {
        KEXPECT_EQ(s.setopt(c.peer, c.keylen, "abcd", c.optlen, c.family), c.want, "%s", c.what);
        KEXPECT_EQ(k->keylen, 3, "%s changed the key", c.what);
    }
    KEXPECT_EQ(atomic_read(&sk->sk_omem_alloc) - base, 3 * charged);

    KEXPECT_EQ(s.setopt(PEER, 0, nullptr), 0);
    KEXPECT_EQ(tcp_md5_do_lookup(sk, as_addr(&PEER), AF_INET), nullptr);
    KEXPECT_EQ(tcp_md5_do_lookup(sk, as_addr(&OTHER), AF_INET), ko);
    KEXPECT_EQ(atomic_read(&sk->sk_omem_alloc) - base, 2 * charged);
    tcp_clear_md5_list(sk);
    KEXPECT_EQ(atomic_read(&sk->sk_omem_alloc), base);
    KEXPECT_EQ(tcp_sk(sk)->md5sig_info, nullptr);
    KEXPECT_EQ(tcp_md5_do_lookup(sk, as_addr(&OTHER), AF_INET), nullptr);
}

// The verdict on received segments by whether the socket has a key for the
// sender and whether the segment is signed, with the counters it moves.
KTEST(tcp_md5, received_segments)
{
    KASSERT(inet_hash_ktest::ready());
    md5_sock s;
    KASSERT(s.sk);
    KASSERT(s.setopt(PEER, 6, "secret") == 0);
    struct tcp_md5sig_key *key = tcp_md5_do_lookup(s.sk, as_addr(&PEER), AF_INET);
    KASSERT(key);
    struct tcp_md5sig_key wrong = *key;
    wrong.key[0] ^= 1;

    enum sig { NONE, GOOD, BAD, BAD_PAYLOAD };
    struct {
        const char *what;
        __be32 from;
        sig signature;
        bool drop;
        int not_found, unexpected;
    } cases[] = {
        { "unsigned from a peer with a key", PEER, NONE, true, 1, 0 },
        { "signed with the key", PEER, GOOD, false, 0, 0 },
        { "signed with another key", PEER, BAD, true, 0, 0 },
        { "payload changed after signing", PEER, BAD_PAYLOAD, true, 0, 0 },
        { "signed from a peer without a key", OTHER, GOOD, true, 0, 1 },
        { "unsigned from a peer without a key", OTHER, NONE, false, 0, 0 },
    };
    for (const auto &c : cases) {
        struct sk_buff *skb = make_segment(c.from, LOCAL, MD5_OPT,
                                           c.signature == NONE ? 0 : sizeof(MD5_OPT), "hello");
        KASSERT(skb);
        if (c.signature == GOOD || c.signature == BAD_PAYLOAD)
            KEXPECT(sign(skb, key));
        else if (c.signature == BAD)
            KEXPECT(sign(skb, &wrong));
        if (c.signature == BAD_PAYLOAD)
            skb->data[skb->len - 1] ^= 0x20;
        u64 nf = net_mib(&init_net, NET_MIB_TCPMD5NOTFOUND);
        u64 ux = net_mib(&init_net, NET_MIB_TCPMD5UNEXPECTED);
        KEXPECT_EQ(tcp_v4_inbound_md5_hash(s.sk, skb), c.drop, "%s", c.what);
        KEXPECT_EQ(net_mib(&init_net, NET_MIB_TCPMD5NOTFOUND) - nf, (u64)c.not_found, "%s",
                   c.what);
        KEXPECT_EQ(net_mib(&init_net, NET_MIB_TCPMD5UNEXPECTED) - ux, (u64)c.unexpected, "%s",
                   c.what);
        kfree_skb(skb);
    }

    // A socket without any key drops only what is signed.
    md5_sock bare;
    KASSERT(bare.sk);
    struct sk_buff *skb = make_segment(PEER, LOCAL, MD5_OPT, sizeof(MD5_OPT), "x");
    KASSERT(skb);
    KEXPECT(sign(skb, key));
    KEXPECT(tcp_v4_inbound_md5_hash(bare.sk, skb));
    kfree_skb(skb);
    skb = make_segment(PEER, LOCAL, nullptr, 0, "x");
    KASSERT(skb);
    KEXPECT(!tcp_v4_inbound_md5_hash(bare.sk, skb));
    kfree_skb(skb);
}

// Every CPU signs with its own hashing state at the same time and gets
// the digest computed outside the kernel for this segment and key.
KTEST(tcp_md5, pool_on_every_cpu)
{
    constexpr int ROUNDS = 3000;
    KASSERT(inet_hash_ktest::ready());
    KASSERT(tcp_alloc_md5sig_pool());
    KEXPECT(tcp_alloc_md5sig_pool(), "a second call finds the pool");
    struct tcp_md5sig_key key = {};
    key.keylen = 6;
    memcpy(key.key, "secret", 6);
    atomic_t wrong = ATOMIC_INIT(0), rounds = ATOMIC_INIT(0), started = ATOMIC_INIT(0);
    int cpus = (int)num_online_cpus();
    KASSERT(net_ktest::on_every_cpu([&](int) {
        // All CPUs hash at once.
        atomic_inc(&started);
        while (atomic_read(&started) < cpus)
            cpu_relax();
        struct sk_buff *skb = make_segment(ip4(10, 0, 0, 1), ip4(10, 0, 0, 2), nullptr, 0, "hello");
        if (!skb) {
            atomic_inc(&wrong);
            return;
        }
        for (int i = 0; i < ROUNDS; i++) {
            u8 sig[16];
            if (tcp_v4_md5_hash_skb((char *)sig, &key, nullptr, nullptr, skb) ||
                !hex_is(sig, "0c7cd95b2fb156df3b8322854e9f1a5f"))
                atomic_inc(&wrong);
            atomic_inc(&rounds);
        }
        kfree_skb(skb);
    }));
    KEXPECT_EQ(atomic_read(&wrong), 0);
    KEXPECT_EQ(atomic_read(&rounds), ROUNDS * cpus);
}
