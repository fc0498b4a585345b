// SYN cookies over IPv6: the keyed hash of the connection's addresses and
// ports, the cookie a full listener answers with and its check. The minute
// counter and the timestamp option bits are the IPv4 cookie's; the hash
// has its own keys and block layout. Portable: the host tests forge
// cookies against it. Rebuilding the connection from a cookie ACK
// (cookie_v6_check) lives with the listener in tcp_ipv6.cpp.
#include <tovra/tcp_ipv6.h>
#include <tovra/ipv6.h>
#include <tovra/cryptohash.h>
#include <tovra/net_utils.h>
#include <tovra/net_namespace.h>
#include <tovra/percpu.h>
#include <tovra/locallock.h>
#include <tovra/string.h>
#include <tovra/export.h>
#include <tovra/kernel.h>

extern "C" {
// Row 0 binds the connection, row 1 carries the time and the MSS index.
// Words 0-10 of a row fill the block after the tuple; words 6-10 are also
// the state the compression starts from.
u32 syncookie6_secret[2][SYNCOOKIE6_KEY_WORDS];

// Common path MTUs (1280, 1480, 1500, 9000) less the two headers.
static const __u16 msstab[SYNCOOKIE6_MSS_ENTRIES] = { 1220, 1420, 1440, 8940 };
}

// The hashed block, the digest and the compression's workspace, under a
// local lock: softirqs here run in preemptible tasks.
extern "C" {
DEFINE_PER_CPU(__u32[16 + SHA_DIGEST_WORDS + SHA_WORKSPACE_WORDS], ipv6_cookie_scratch);
}
static DEFINE_LOCAL_IRQ_LOCK(ipv6_cookie_scratch_lock);

namespace {

constexpr u32 COOKIEBITS = 24;
constexpr u32 COOKIEMASK = (1U << COOKIEBITS) - 1;
constexpr u32 MAX_SYNCOOKIE_AGE = 2;

} // namespace

extern "C" {

// File-local: the IPv4 cookie's hash carries the same name.
static u32 cookie_hash(const struct in6_addr *saddr, const struct in6_addr *daddr, __be16 sport,
                       __be16 dport, u32 count, int c)
{
    net_get_random_once(syncookie6_secret, sizeof(syncookie6_secret));

    local_lock(ipv6_cookie_scratch_lock);
    __u32 *tmp = this_cpu_ptr(ipv6_cookie_scratch);
    // Words 10-20: the key's first eleven; 16-20 are the digest state.
    memcpy(tmp + 10, syncookie6_secret[c & 1], 11 * sizeof(u32));
    memcpy(tmp, saddr, 16);
    memcpy(tmp + 4, daddr, 16);
    tmp[8] = ((u32)sport << 16) + (u32)dport;
    tmp[9] = count;
    sha_transform(tmp + 16, (const char *)tmp, tmp + 16 + SHA_DIGEST_WORDS);
    u32 hash = tmp[17];
    local_unlock(ipv6_cookie_scratch_lock);
    return hash;
}

u32 cookie6_hash(const struct in6_addr *saddr, const struct in6_addr *daddr, __be16 sport,
                 __be16 dport, u32 count, int c) __attribute__((alias("cookie_hash")));

} // extern "C"

namespace {

u32 secure_tcp_syn_cookie(const struct in6_addr *saddr, const struct in6_addr *daddr,
                          __be16 sport, __be16 dport, u32 sseq, u32 data)
{
    u32 count = tcp_cookie_time();
    return cookie_hash(saddr, daddr, sport, dport, 0, 0) + sseq + (count << COOKIEBITS) +
           ((cookie_hash(saddr, daddr, sport, dport, count, 1) + data) & COOKIEMASK);
}

// The encoded data, or all ones for a cookie past its lifetime.
u32 check_tcp_syn_cookie(u32 cookie, const struct in6_addr *saddr, const struct in6_addr *daddr,
                         __be16 sport, __be16 dport, u32 sseq)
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

__u32 __cookie_v6_init_sequence(const struct ipv6hdr *iph, const struct tcphdr *th, __u16 *mssp)
{
    u32 mssind = ARRAY_SIZE(msstab) - 1;
    while (mssind > 0 && *mssp < msstab[mssind])
        mssind--;
    *mssp = msstab[mssind];
    return secure_tcp_syn_cookie(&iph->saddr, &iph->daddr, th->source, th->dest,
                                 ntohl(th->seq), mssind);
}
EXPORT_SYMBOL_GPL(__cookie_v6_init_sequence);

int __cookie_v6_check(const struct ipv6hdr *iph, const struct tcphdr *th, __u32 cookie)
{
    u32 seq = ntohl(th->seq) - 1;
    u32 mssind = check_tcp_syn_cookie(cookie, &iph->saddr, &iph->daddr, th->source, th->dest,
                                      seq);
    return mssind < ARRAY_SIZE(msstab) ? msstab[mssind] : 0;
}
EXPORT_SYMBOL_GPL(__cookie_v6_check);

__u32 cookie_v6_init_sequence(struct sock *sk, const struct sk_buff *skb, __u16 *mssp)
{
    tcp_synq_overflow(sk);
    NET_INC_STATS_BH(sock_net(sk), NET_MIB_SYNCOOKIESSENT);
    return __cookie_v6_init_sequence(ipv6_hdr(skb), tcp_hdr(skb), mssp);
}

} // extern "C"
