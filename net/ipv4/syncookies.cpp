// SYN cookies: a listener whose SYN queue is full answers without state;
// its SYN-ACK's sequence number carries a minute counter and an MSS index,
// authenticated by a keyed SHA-1 of the connection's addresses, and the
// returning ACK is checked against it. The encoding and its checks read
// the wire and are portable: the host tests forge cookies against them.
#include <tovra/tcp.h>
#include <tovra/ip.h>
#include <tovra/cryptohash.h>
#include <tovra/net_utils.h>
#include <tovra/net_namespace.h>
#include <tovra/jiffies.h>
#include <tovra/percpu.h>
#include <tovra/locallock.h>
#include <tovra/string.h>
#include <tovra/export.h>
#include "syncookies_internal.h"
#include <tovra/kernel.h>

extern "C" {
// Two keys: words 0-11 go into the hashed block, words 12-16 are the digest
// state the compression starts from. Filled once, on first use.
u32 syncookie_secret[2][SYNCOOKIE_KEY_WORDS];

// Sorted: a SYN's MSS is rounded down to one of these.
const __u16 msstab[SYNCOOKIE_MSS_ENTRIES] = { 536, 1300, 1440, 1460 };
}

// The hashed block, the digest and the compression's workspace, under a
// local lock: softirqs here run in preemptible tasks, so two of them on one
// CPU could otherwise share it at once.
extern "C" {
DEFINE_PER_CPU(__u32[16 + SHA_DIGEST_WORDS + SHA_WORKSPACE_WORDS], ipv4_cookie_scratch);
}
static DEFINE_LOCAL_IRQ_LOCK(ipv4_cookie_scratch_lock);

namespace {

constexpr u32 COOKIEBITS = 24;
constexpr u32 COOKIEMASK = (1U << COOKIEBITS) - 1;
// A cookie lives while the counter is its own or one higher.
constexpr u32 MAX_SYNCOOKIE_AGE = 2;

// The low bits of a cookie SYN-ACK's timestamp value.
constexpr u32 TSBITS = 6;
constexpr u32 TSMASK = (1U << TSBITS) - 1;
constexpr u32 TS_OPT_WSCALE_MASK = 0xf;
constexpr u32 TS_OPT_SACK = 1U << 4;
constexpr u32 TS_OPT_ECN = 1U << 5;

u32 secure_tcp_syn_cookie(__be32 saddr, __be32 daddr, __be16 sport, __be16 dport, u32 sseq,
                          u32 data)
{
    u32 count = tcp_cookie_time();
    return cookie_hash(saddr, daddr, sport, dport, 0, 0) + sseq + (count << COOKIEBITS) +
           ((cookie_hash(saddr, daddr, sport, dport, count, 1) + data) & COOKIEMASK);
}

// The encoded data (below 2^24), or all ones when the cookie is older than
// its lifetime; forged cookies give data the caller finds out of range.
u32 check_tcp_syn_cookie(u32 cookie, __be32 saddr, __be32 daddr, __be16 sport, __be16 dport,
                         u32 sseq)
{
    u32 count = tcp_cookie_time();
    cookie -= cookie_hash(saddr, daddr, sport, dport, 0, 0) + sseq;
    u32 diff = (count - (cookie >> COOKIEBITS)) & ((u32)-1 >> COOKIEBITS);
    if (diff >= MAX_SYNCOOKIE_AGE)
        return (u32)-1;
    return (cookie - cookie_hash(saddr, daddr, sport, dport, count - diff, 1)) & COOKIEMASK;
}

} // namespace

extern "C" {

u32 cookie_hash(__be32 saddr, __be32 daddr, __be16 sport, __be16 dport, u32 count, int c)
{
    net_get_random_once(syncookie_secret, sizeof(syncookie_secret));

    local_lock(ipv4_cookie_scratch_lock);
    __u32 *tmp = this_cpu_ptr(ipv4_cookie_scratch);
    const u32 *key = syncookie_secret[c & 1];
    tmp[0] = (u32)saddr;
    tmp[1] = (u32)daddr;
    tmp[2] = ((u32)sport << 16) + (u32)dport;
    tmp[3] = count;
    memcpy(tmp + 4, key, 12 * sizeof(u32));
    __u32 *digest = tmp + 16;
    memcpy(digest, key + 12, SHA_DIGEST_WORDS * sizeof(u32));
    sha_transform(digest, (const char *)tmp, digest + SHA_DIGEST_WORDS);
    u32 hash = digest[1];
    local_unlock(ipv4_cookie_scratch_lock);
    return hash;
}

u32 tcp_cookie_time(void)
{
    return (u32)(get_jiffies_64() / SYNCOOKIE_TICK);
}

__u32 __cookie_v4_init_sequence(const struct iphdr *iph, const struct tcphdr *th, __u16 *mssp)
{
    u32 mssind = ARRAY_SIZE(msstab) - 1;
    while (mssind > 0 && *mssp < msstab[mssind])
        mssind--;
    *mssp = msstab[mssind];
    return secure_tcp_syn_cookie(iph->saddr, iph->daddr, th->source, th->dest,
                                 ntohl(th->seq), mssind);
}
EXPORT_SYMBOL_GPL(__cookie_v4_init_sequence);

int __cookie_v4_check(const struct iphdr *iph, const struct tcphdr *th, u32 cookie)
{
    u32 seq = ntohl(th->seq) - 1;
    u32 mssind = check_tcp_syn_cookie(cookie, iph->saddr, iph->daddr, th->source, th->dest, seq);
    return mssind < ARRAY_SIZE(msstab) ? msstab[mssind] : 0;
}
EXPORT_SYMBOL_GPL(__cookie_v4_check);

// A SYN answered by a cookie: the listener remembers when its queue last
// overflowed, and ACKs carrying cookies are taken only shortly after.
__u32 cookie_v4_init_sequence(struct sock *sk, struct sk_buff *skb, __u16 *mssp)
{
    tcp_synq_overflow(sk);
    NET_INC_STATS_BH(sock_net(sk), NET_MIB_SYNCOOKIESSENT);
    return __cookie_v4_init_sequence(ip_hdr(skb), tcp_hdr(skb), mssp);
}

// cookie_v4_check, which rebuilds the request and the child from the ACK
// of a valid cookie, lives with the listener code in tcp_ipv4.cpp: this
// file stays portable for its host tests.

__u32 cookie_init_timestamp(struct request_sock *req)
{
    struct inet_request_sock *ireq = inet_rsk(req);
    u32 options = ireq->wscale_ok ? ireq->snd_wscale : TS_OPT_WSCALE_MASK;
    options |= (u32)ireq->sack_ok << 4 | (u32)ireq->ecn_ok << 5;
    u32 now = tcp_time_stamp;
    u32 ts = (now & ~TSMASK) | options;
    // Never ahead of the clock: the peer's PAWS would drop our later segments.
    if (ts > now)
        ts = (((ts >> TSBITS) - 1) << TSBITS) | options;
    return ts;
}

bool cookie_check_timestamp(struct tcp_options_received *tcp_opt, struct net *net, bool *ecn_ok)
{
    u32 options = tcp_opt->rcv_tsecr & TSMASK;
    if (!tcp_opt->saw_tstamp) {
        tcp_clear_options(tcp_opt);
        return true;
    }
    if (!sysctl_tcp_timestamps)
        return false;
    tcp_opt->sack_ok = (options & TS_OPT_SACK) ? 1 : 0;
    *ecn_ok = options & TS_OPT_ECN;
    if (*ecn_ok && !net->ipv4.sysctl_tcp_ecn)
        return false;
    if (tcp_opt->sack_ok && !sysctl_tcp_sack)
        return false;
    if ((options & TS_OPT_WSCALE_MASK) == TS_OPT_WSCALE_MASK)
        return true;
    tcp_opt->wscale_ok = 1;
    tcp_opt->snd_wscale = options & TS_OPT_WSCALE_MASK;
    return sysctl_tcp_window_scaling != 0;
}
EXPORT_SYMBOL(cookie_check_timestamp);

} // extern "C"
