// Segments as TCP sends them: the options chosen for SYNs, SYN-ACKs and
// other segments in their order and budget, the header that
// tcp_transmit_skb writes (window, urgent pointer, ECN bits, counters, the
// MD5 signature's place and the loss of offloads), and the MD5 hashing
// state against known digests.
#include <tovra/ktest.h>
#include <tovra/skbuff.h>
#include <tovra/crypto.h>
#include <tovra/scatterlist.h>
#include <tovra/bottom_half.h>
#include <tovra/ktest_threads.h>
#include <tovra/locallock.h>
#include <tovra/inet_ecn.h>
#include "tcp_ktest.h"

using namespace tcp_ktest;

namespace {

// An MD5 key for every peer, and where the signer was asked to write.
struct tcp_md5sig_key the_key = { .keylen = 3, .family = AF_INET, .key = { 'k', 'e', 'y' } };
char *signed_at;

struct tcp_md5sig_key *key_lookup(struct sock *, struct sock *) { return &the_key; }
int fake_sign(char *location, struct tcp_md5sig_key *, const struct sock *,
              const struct request_sock *, const struct sk_buff *)
{
    signed_at = location;
    memset(location, 0x5a, 16);
    return 0;
}
const struct tcp_sock_af_ops md5_ops = { .md5_lookup = key_lookup, .calc_md5_hash = fake_sign };

// The option bytes of the captured segment.
bool options_are(const u8 *want, unsigned int n)
{
    if (!sent)
        return false;
    const struct tcphdr *th = tcp_hdr(sent);
    return th->doff * 4u == 20 + n && memcmp(th + 1, want, n) == 0;
}

} // namespace

// A SYN announces MSS, SACK permitted with timestamps, and window scale;
// with an MD5 key no timestamps; a Fast Open cookie when it fits.
KTEST(tcp_output, syn_options_in_order_and_budget)
{
    KASSERT(ready() && init_net.mib.tcp_statistics);
    struct sock *sk = tcp_test_sock();
    KASSERT(sk);
    struct tcp_sock *tp = tcp_sk(sk);
    tp->tsoffset = 0x100;
    tp->rx_opt.ts_recent = 0x0a0b0c0d;

    KEXPECT_EQ(tcp_transmit_skb(sk, segment(999, 0, TCPHDR_SYN), 0, GFP_KERNEL), 0);
    const u8 plain[] = { 2, 4, 0x05, 0xb4, 4, 2, 8, 10, 0x01, 0x02, 0x04, 0x04,
                         0x0a, 0x0b, 0x0c, 0x0d, 1, 3, 3, 7 };
    KEXPECT(options_are(plain, sizeof(plain)), "timestamps, window scale, SACK");

    tp->af_specific = &md5_ops;
    KEXPECT_EQ(tcp_transmit_skb(sk, segment(999, 0, TCPHDR_SYN), 0, GFP_KERNEL), 0);
    const u8 md5[] = { 1, 1, 19, 18, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a,
                       0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 2, 4, 0x05, 0xb4, 1, 1, 4, 2,
                       1, 3, 3, 7 };
    KEXPECT(options_are(md5, sizeof(md5)), "MD5, MSS, SACK permitted, window scale");
    KEXPECT(sent && signed_at == (char *)(tcp_hdr(sent) + 1) + 4, "the digest's place");

    // 8 bytes are left beside MD5: a cookie of 8 (12 bytes) does not fit.
    struct tcp_fastopen_request req = {};
    req.cookie.len = 8;
    memset(req.cookie.val, 0xc0, 8);
    tp->fastopen_req = &req;
    KEXPECT_EQ(tcp_transmit_skb(sk, segment(999, 0, TCPHDR_SYN), 0, GFP_KERNEL), 0);
    KEXPECT(options_are(md5, sizeof(md5)));
    KEXPECT_EQ(tp->syn_fastopen, 0);
    tp->af_specific = nullptr;
    KEXPECT_EQ(tcp_transmit_skb(sk, segment(999, 0, TCPHDR_SYN), 0, GFP_KERNEL), 0);
    const u8 cookie[] = { 254, 12, 0xf9, 0x89, 0xc0, 0xc0, 0xc0, 0xc0, 0xc0, 0xc0, 0xc0, 0xc0 };
    KEXPECT(sent && tcp_hdr(sent)->doff == 13, "32 option bytes");
    KEXPECT(sent && memcmp((u8 *)(tcp_hdr(sent) + 1) + 20, cookie, sizeof(cookie)) == 0);
    KEXPECT_EQ(tp->syn_fastopen, 1);
    tp->fastopen_req = nullptr;
    finish(sk);
}

// SYN-ACK options follow the request; with MD5 and SACK the timestamps go.
KTEST(tcp_output, synack_options_follow_the_request)
{
    KASSERT(ready());
    struct sock *sk = tcp_test_sock();
    KASSERT(sk);
    struct tcp_request_sock treq = {};
    struct inet_request_sock *ireq = &treq.req;
    ireq->wscale_ok = 1;
    ireq->rcv_wscale = 5;
    ireq->tstamp_ok = 1;
    ireq->sack_ok = 1;
    treq.req.req.ts_recent = 77;
    struct sk_buff *skb = segment(1, 0, TCPHDR_SYN | TCPHDR_ACK);
    KASSERT(skb);
    struct tcp_out_options opts = {};
    struct tcp_md5sig_key *key;
    KEXPECT_EQ(tcp_synack_options(sk, &treq.req.req, 1400, skb, &opts, &key, nullptr), 20u);
    KEXPECT_EQ(opts.options, OPTION_WSCALE | OPTION_TS | OPTION_SACK_ADVERTISE);
    KEXPECT_EQ(opts.tsecr, 77u);
    KEXPECT_EQ(opts.mss, 1400);

    static const struct tcp_request_sock_ops req_md5 = { .md5_lookup = [](struct sock *,
                                                                          struct request_sock *) {
        return &the_key;
    } };
    treq.af_specific = &req_md5;
    memset(&opts, 0, sizeof(opts));
    struct tcp_fastopen_cookie foc = { .len = 6 };
    // MD5 20, MSS 4, window scale 4, SACK permitted 4, cookie of 6 (12): 44.
    KEXPECT_EQ(tcp_synack_options(sk, &treq.req.req, 1400, skb, &opts, &key, &foc), 32u);
    KEXPECT_EQ(key, &the_key);
    KEXPECT_EQ(ireq->tstamp_ok, 0, "dropped beside MD5 and SACK");
    KEXPECT(!(opts.options & OPTION_FAST_OPEN_COOKIE));
    kfree_skb(skb);
    finish(sk);
}

// Established segments: SACK blocks fill what timestamps and MD5 leave.
KTEST(tcp_output, established_sack_blocks_fit_the_space_left)
{
    KASSERT(ready());
    struct sock *sk = tcp_test_sock();
    KASSERT(sk);
    struct tcp_sock *tp = tcp_sk(sk);
    struct {
        bool ts, md5;
        int sacks, dsack;
        unsigned int blocks, size;
    } rows[] = {
        { true, false, 4, 0, 3, 40 },
        { false, false, 4, 0, 4, 36 },
        { false, false, 4, 1, 4, 36 },
        { true, false, 1, 1, 2, 32 },
        { true, true, 4, 0, 0, 32 },
        { false, true, 4, 0, 2, 40 },
        { true, false, 0, 0, 0, 12 },
    };
    for (auto &r : rows) {
        tp->rx_opt.tstamp_ok = r.ts;
        tp->af_specific = r.md5 ? &md5_ops : nullptr;
        tp->rx_opt.num_sacks = (u8)r.sacks;
        tp->rx_opt.dsack = (u16)r.dsack;
        struct tcp_out_options opts = {};
        struct tcp_md5sig_key *key;
        unsigned int size = tcp_established_options(sk, nullptr, &opts, &key);
        KEXPECT_EQ(size, r.size, "ts %d md5 %d sacks %d+%d", r.ts, r.md5, r.sacks, r.dsack);
        KEXPECT_EQ(opts.num_sack_blocks, r.blocks, "ts %d md5 %d sacks %d+%d", r.ts, r.md5,
                   r.sacks, r.dsack);
    }
    tp->af_specific = nullptr;
    finish(sk);
}

// The header of a sent segment: ports, sequence numbers, the data offset
// and flags word, unscaled SYN windows cut to 65535, the urgent pointer,
// ECN marks, the counter of segments sent, and a signed socket's loss of
// segmentation offloads.
KTEST(tcp_output, transmit_writes_the_header)
{
    KASSERT(ready() && init_net.mib.tcp_statistics);
    struct sock *sk = tcp_test_sock();
    KASSERT(sk);
    struct tcp_sock *tp = tcp_sk(sk);
    u64 out = tcp_counter(TCP_MIB_OUTSEGS);
    send_checks = 0;

    KEXPECT_EQ(tcp_transmit_skb(sk, segment(1000, 0, TCPHDR_SYN), 0, GFP_KERNEL), 0);
    KASSERT(sent);
    struct tcphdr *th = tcp_hdr(sent);
    KEXPECT_EQ(ntohs(th->source), 3000);
    KEXPECT_EQ(ntohs(th->dest), 4000);
    KEXPECT_EQ(ntohl(th->seq), 1000u);
    KEXPECT_EQ(ntohl(th->ack_seq), 0x11111111u);
    KEXPECT_EQ(ntohs(th->window), 65535, "a SYN window is never scaled");
    KEXPECT(th->syn && !th->ack && !th->urg && th->res1 == 0);
    KEXPECT_EQ(ntohs(*((__be16 *)th + 6)), (th->doff << 12) | TCPHDR_SYN);
    KEXPECT_EQ(send_checks, 1);
    KEXPECT_EQ(tcp_counter(TCP_MIB_OUTSEGS), out + 1, "a SYN is new sequence space");
    KEXPECT_EQ(sent->sk, sk);

    // Data with timestamps: the predictable 32-byte header.
    tp->rx_opt.tstamp_ok = 1;
    KEXPECT_EQ(tcp_transmit_skb(sk, segment(1000, 100, TCPHDR_ACK | TCPHDR_PSH), 0, GFP_KERNEL), 0);
    th = tcp_hdr(sent);
    KEXPECT_EQ(th->doff, 8);
    KEXPECT_EQ(ntohl(*(__be32 *)(th + 1)), 0x0101080au);
    // The window offered before stays, rounded up to the scale.
    KEXPECT_EQ(ntohs(th->window), (100000 + 127) >> 7);
    KEXPECT_EQ(tcp_counter(TCP_MIB_OUTSEGS), out + 2, "new data counts");
    // A retransmission below snd_nxt of data already counted does not.
    tp->snd_nxt = 1100;
    KEXPECT_EQ(tcp_transmit_skb(sk, segment(1000, 100, TCPHDR_ACK), 0, GFP_KERNEL), 0);
    KEXPECT_EQ(tcp_counter(TCP_MIB_OUTSEGS), out + 2);

    // Urgent pointer 70000 bytes ahead: 65535 when seq + 65535 is beyond
    // snd_nxt, else no urgent flag.
    struct {
        u32 snd_up, snd_nxt;
        bool urg;
        u16 ptr;
    } urgent[] = {
        { 1100 + 500, 1100, true, 500 },
        { 1100 + 65535, 1100, true, 65535 },
        { 1100 + 70000, 1100, true, 65535 },
        { 1100 + 70000, 1100 + 80000, false, 0 },
        { 1100, 1100, false, 0 },       // at the segment start: nothing before it
    };
    for (auto &u : urgent) {
        tp->snd_una = 1100 - 1;
        tp->snd_up = u.snd_up;
        tp->snd_nxt = u.snd_nxt;
        KEXPECT_EQ(tcp_transmit_skb(sk, segment(1100, 10, TCPHDR_ACK), 0, GFP_KERNEL), 0);
        th = tcp_hdr(sent);
        KEXPECT_EQ(th->urg, u.urg, "snd_up +%u", u.snd_up - 1100);
        KEXPECT_EQ(ntohs(th->urg_ptr), u.ptr, "snd_up +%u", u.snd_up - 1100);
    }
    tp->snd_up = tp->snd_una;

    // ECN: new data is marked and carries a queued CWR; ACKs are not.
    tp->ecn_flags = TCP_ECN_OK | TCP_ECN_QUEUE_CWR | TCP_ECN_DEMAND_CWR;
    tp->snd_nxt = 2000;
    KEXPECT_EQ(tcp_transmit_skb(sk, segment(2000, 10, TCPHDR_ACK), 0, GFP_KERNEL), 0);
    th = tcp_hdr(sent);
    KEXPECT(th->cwr && th->ece);
    KEXPECT_EQ(inet_sk(sk)->tos & INET_ECN_MASK, INET_ECN_ECT_0);
    KEXPECT(skb_shinfo(sent)->gso_type & SKB_GSO_TCP_ECN);
    KEXPECT_EQ(tp->ecn_flags & TCP_ECN_QUEUE_CWR, 0);
    KEXPECT_EQ(tcp_transmit_skb(sk, segment(2000, 0, TCPHDR_ACK), 0, GFP_KERNEL), 0);
    th = tcp_hdr(sent);
    KEXPECT(!th->cwr && th->ece, "a bare ACK echoes but sends no CWR");
    KEXPECT_EQ(inet_sk(sk)->tos & INET_ECN_MASK, 0);
    tp->ecn_flags = 0;

    // A signed socket loses its offloads.
    sk->sk_route_caps = NETIF_F_TSO | NETIF_F_SG;
    tp->af_specific = &md5_ops;
    KEXPECT_EQ(tcp_transmit_skb(sk, segment(2000, 10, TCPHDR_ACK), 0, GFP_KERNEL), 0);
    KEXPECT_EQ(sk->sk_route_caps & NETIF_F_GSO_MASK, 0);
    KEXPECT(sk->sk_route_caps & NETIF_F_SG);
    KEXPECT(sent && signed_at == (char *)(tcp_hdr(sent) + 1) + 4);
    tp->af_specific = nullptr;

    // A congested local queue is success to the caller; other results pass.
    xmit_result = NET_XMIT_CN;
    KEXPECT_EQ(tcp_transmit_skb(sk, segment(2000, 10, TCPHDR_ACK), 0, GFP_KERNEL), 0);
    xmit_result = -ENOBUFS;
    KEXPECT_EQ(tcp_transmit_skb(sk, segment(2000, 10, TCPHDR_ACK), 0, GFP_KERNEL), -ENOBUFS);
    xmit_result = 0;

    // With clone_it the queued buffer stays the caller's.
    struct sk_buff *queued = segment(2000, 10, TCPHDR_ACK);
    KASSERT(queued);
    KEXPECT_EQ(tcp_transmit_skb(sk, queued, 1, GFP_KERNEL), 0);
    KEXPECT(sent && sent != queued);
    KEXPECT_EQ(queued->len, 10u, "the original keeps no header");
    kfree_skb(queued);
    finish(sk);
}

namespace {

void digest_of(const void *buf, unsigned int len, u8 *out)
{
    struct hash_desc desc = { crypto_alloc_hash("md5", 0, CRYPTO_ALG_ASYNC), 0 };
    if (IS_ERR_OR_NULL(desc.tfm)) {
        memset(out, 0, 16);
        return;
    }
    struct scatterlist sg;
    sg_init_one(&sg, buf, len);
    crypto_hash_digest(&desc, &sg, len, out);
    crypto_free_hash(desc.tfm);
}

} // namespace

// The hashing state: made once, used with bottom halves off; the key alone
// gives MD5's own digest of it, and header plus data hash the fixed header
// with a zero checksum (no options), then the payload.
KTEST(tcp_output, md5_pool_hashes_header_data_and_key)
{
    KEXPECT(tcp_alloc_md5sig_pool());
    KEXPECT(tcp_alloc_md5sig_pool(), "made once");
    struct tcp_md5sig_pool *hp = tcp_get_md5sig_pool();
    KASSERT(hp);
    u8 got[16];
    struct tcp_md5sig_key abc = { .keylen = 3, .family = AF_INET, .key = { 'a', 'b', 'c' } };
    KEXPECT_EQ(crypto_hash_init(&hp->md5_desc), 0);
    KEXPECT_EQ(tcp_md5_hash_key(hp, &abc), 0);
    KEXPECT_EQ(crypto_hash_final(&hp->md5_desc, got), 0);
    tcp_put_md5sig_pool();
    const u8 md5_abc[16] = { 0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                             0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72 };
    KEXPECT(memcmp(got, md5_abc, 16) == 0);

    // A segment with 12 option bytes and a checksum, and 50 bytes of data.
    struct sk_buff *skb = alloc_skb(256, GFP_KERNEL);
    KASSERT(skb);
    skb_reset_transport_header(skb);
    struct tcphdr *th = (struct tcphdr *)skb_put(skb, 32);
    memset(th, 0, 32);
    th->source = htons(1);
    th->dest = htons(2);
    th->seq = htonl(3);
    th->doff = 8;
    th->ack = 1;
    th->check = 0xbeef;
    memset(th + 1, 0x77, 12);
    memset(skb_put(skb, 50), 'p', 50);

    u8 expect_buf[20 + 50 + 3];
    memcpy(expect_buf, th, 20);
    ((struct tcphdr *)expect_buf)->check = 0;
    memset(expect_buf + 20, 'p', 50);
    memcpy(expect_buf + 70, "abc", 3);
    u8 want[16];
    digest_of(expect_buf, sizeof(expect_buf), want);

    hp = tcp_get_md5sig_pool();
    KASSERT(hp);
    KEXPECT_EQ(crypto_hash_init(&hp->md5_desc), 0);
    KEXPECT_EQ(tcp_md5_hash_header(hp, th), 0);
    KEXPECT_EQ(tcp_md5_hash_skb_data(hp, skb, th->doff * 4), 0);
    KEXPECT_EQ(tcp_md5_hash_key(hp, &abc), 0);
    KEXPECT_EQ(crypto_hash_final(&hp->md5_desc, got), 0);
    tcp_put_md5sig_pool();
    KEXPECT(memcmp(got, want, 16) == 0);
    KEXPECT_EQ(th->check, 0xbeef, "the segment itself is left alone");
    kfree_skb(skb);
}

extern "C" {
DECLARE_LOCAL_IRQ_LOCK(tcp_md5sig_pool_lock);
}

namespace {

struct md5_signer {
    u8 got[16];
    atomic_t done;
};

// Signs with the key "xyz" alone through the CPU's pool.
int md5_second_signer(void *arg)
{
    auto *s = (md5_signer *)arg;
    struct tcp_md5sig_key xyz = { .keylen = 3, .family = AF_INET, .key = { 'x', 'y', 'z' } };
    struct tcp_md5sig_pool *hp = tcp_get_md5sig_pool();
    if (hp) {
        crypto_hash_init(&hp->md5_desc);
        tcp_md5_hash_key(hp, &xyz);
        crypto_hash_final(&hp->md5_desc, s->got);
        tcp_put_md5sig_pool();
    }
    atomic_set(&s->done, 1);
    return locking_ktest::wait_for_stop();
}

} // namespace

// A task of the CPU that wants the pool while another hashes with it waits
// for the put: it used to preempt the first one inside its bottom-half
// section and reset the state, so the first segment was signed wrongly.
KTEST(tcp_output, md5_pool_is_held_until_the_put)
{
    KASSERT(tcp_alloc_md5sig_pool());
    static char text[] = "abc";
    const u8 md5_abc[16] = { 0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                             0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72 };
    u8 md5_xyz[16];
    digest_of((const u8 *)"xyz", 3, md5_xyz);

    md5_signer second = {};
    migrate_disable();
    struct task_struct *t =
        locking_ktest::make_fifo_thread(md5_second_signer, &second, 10, "md5_second");
    KASSERT(!IS_ERR(t));
    get_task_struct(t);

    struct tcp_md5sig_pool *hp = tcp_get_md5sig_pool();
    KASSERT(hp);
    struct scatterlist sg;
    KEXPECT_EQ(crypto_hash_init(&hp->md5_desc), 0);
    sg_init_one(&sg, text, 2);
    KEXPECT_EQ(crypto_hash_update(&hp->md5_desc, &sg, 2), 0);
    // On this CPU and above this task: it runs at once unless it must wait.
    wake_up_process(t);
    locking_ktest::wait_until_blocked_on_or_done(
        t, &this_cpu_ptr(&tcp_md5sig_pool_lock)->lock.lock, &second.done);
    bool went_past = atomic_read(&second.done);
    sg_init_one(&sg, text + 2, 1);
    KEXPECT_EQ(crypto_hash_update(&hp->md5_desc, &sg, 1), 0);
    u8 got[16];
    KEXPECT_EQ(crypto_hash_final(&hp->md5_desc, got), 0);
    tcp_put_md5sig_pool();
    migrate_enable();
    KEXPECT(sleep_until([&] { return atomic_read(&second.done) != 0; }, 60));
    kthread_stop(t);
    put_task_struct(t);

    KEXPECT(!went_past, "the second task hashed inside the first one's section");
    KEXPECT(memcmp(got, md5_abc, 16) == 0, "the first digest is not MD5(\"abc\")");
    KEXPECT(memcmp(second.got, md5_xyz, 16) == 0, "the second digest is not MD5(\"xyz\")");
}
