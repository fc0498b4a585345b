// ESP in tunnel mode per byte: 1,400-byte UDP datagrams from a socket
// through an output policy and a tunnel state of the test ESP type
// (AES-CBC, HMAC-SHA1-96) onto a test device that keeps nothing; the row is
// the time-stamp count of the whole send path per packet, and per payload
// byte (a second row).
#include <tovra/kbench.h>
#include <tovra/net/xfrm_glue.h>
#include <tovra/net.h>
#include <tovra/socket.h>
#include <uapi/tovra/in.h>
#include "../ipv4/ipv4_link_ktest.h"
#include <tovra/new.h>
#include "xfrm_test_ktest.h"

namespace {

using ipv4_ktest::ip4;

constexpr unsigned kPayload = 1400;
const u8 enc_key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const u8 auth_key[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};

struct bench_link {
    ipv4_ktest::peer_link link;
    struct socket *sock = nullptr;
    bool ready = false;
};

bool add_tunnel(__be32 local, __be32 peer)
{
    struct xfrm_state *x = xfrm_state_alloc(&init_net);
    if (!x)
        return false;
    x->id.daddr.a4 = peer;
    x->id.spi = htonl(0x3000);
    x->id.proto = IPPROTO_ESP;
    x->props.family = AF_INET;
    x->props.saddr.a4 = local;
    x->props.mode = XFRM_MODE_TUNNEL;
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
        if (!xfrm_init_state(x) && !xfrm_state_add(x)) {
            struct xfrm_policy *pol = xfrm_policy_alloc(&init_net, GFP_KERNEL);
            if (!pol)
                return false;
            pol->selector.family = pol->family = AF_INET;
            pol->selector.saddr.a4 = local;
            pol->selector.daddr.a4 = peer;
            pol->selector.prefixlen_s = pol->selector.prefixlen_d = 32;
            pol->xfrm_nr = 1;
            pol->xfrm_vec[0].id.proto = IPPROTO_ESP;
            pol->xfrm_vec[0].id.daddr.a4 = peer;
            pol->xfrm_vec[0].saddr.a4 = local;
            pol->xfrm_vec[0].encap_family = AF_INET;
            pol->xfrm_vec[0].mode = XFRM_MODE_TUNNEL;
            pol->xfrm_vec[0].allalgs = 1;
            int err = xfrm_policy_insert(XFRM_POLICY_OUT, pol, 0);
            if (err)
                pol->walk.dead = 1;
            xfrm_pol_put(pol);
            return !err;
        }
    }
    x->km.state = XFRM_STATE_DEAD;
    xfrm_state_put(x);
    return false;
}

// Made once; the bench image ends after its rows.
bench_link *setup()
{
    static bench_link *b;
    if (b)
        return b->ready ? b : nullptr;
    b = new (kzalloc(sizeof(bench_link), GFP_KERNEL)) bench_link;
    if (!b->link.ok() || test_esp_register() ||
        sock_create_kern(PF_INET, SOCK_DGRAM, IPPROTO_UDP, &b->sock) ||
        !add_tunnel(ipv4_ktest::link_local, ipv4_ktest::link_peer))
        return nullptr;
    // A fixed source port: an automatic one comes from the random pool,
    // which earlier rows leave different from run to run.
    struct sockaddr_in from = {};
    from.sin_family = AF_INET;
    from.sin_port = htons(40009);
    if (kernel_bind(b->sock, (struct sockaddr *)&from, sizeof(from)))
        return nullptr;
    b->ready = true;
    return b;
}

}  // namespace

KBENCH(xfrm_esp_tunnel_1400_packet)
{
    bench_link *b = setup();
    if (!b)
        return;
    static u8 payload[kPayload];
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = ipv4_ktest::link_peer;
    to.sin_port = htons(9);
    u64 t0 = kbench_rdtsc();
    for (unsigned long i = 0; i < n; i++) {
        struct msghdr m = {};
        m.msg_name = &to;
        m.msg_namelen = sizeof(to);
        struct kvec v = {payload, kPayload};
        kernel_sendmsg(b->sock, &m, &v, 1, kPayload);
        b->link.d.drop_sent();
    }
    u64 t = kbench_rdtsc() - t0;
    static bool reported;               // the row once, whatever the runs
    if (!reported && n)
        kbench_report("xfrm_esp_tunnel_1400_per_byte", t / (u64(n) * kPayload));
    reported = reported || n;
}
