// What TCP remembers about a peer between connections: RTT and deviation,
// window and threshold, reordering, the peer's last timestamp and the Fast
// Open client state, one record per address pair in a per-namespace hash
// table, seeded from the route and aged out after an hour. The generic
// netlink family "tcp_metrics" lists, reads and deletes the records.
#include "tcp_metrics_internal.h"
#include <tovra/tcp.h>
#include <tovra/dst.h>
#include <tovra/netdevice.h>
#include <tovra/net_namespace.h>
#include <tovra/genetlink.h>
#include <tovra/netlink.h>
#include <tovra/hash.h>
#include <tovra/slab.h>
#include <tovra/vmalloc.h>
#include <tovra/mm.h>
#include <tovra/bitops.h>
#include <tovra/seqlock.h>
#include <tovra/spinlock.h>
#include <tovra/string.h>
#include <tovra/kstrtox.h>
#include <tovra/time.h>
#include <tovra/timekeeping.h>
#include <tovra/jiffies.h>
#include <tovra/export.h>
#include <tovra/init.h>
#include <uapi/tovra/in.h>
#include <uapi/tovra/in6.h>

extern "C" {
// Nonzero makes tcp_update_metrics return before it touches a record. Lookups, seeding and the
// timestamp and Fast Open paths do not consult it.
int sysctl_tcp_nometrics_save;
// Slots asked for on the boot line. Zero leaves the choice to tcp_net_metrics_init, which goes by
// the amount of memory.
unsigned int tcpmhash_entries;
}

extern "C" {
// Writers of the bucket chains, with bottom halves off.
DEFINE_SPINLOCK(tcp_metrics_lock);
// Guards every record's tcpm_fastopen.
DEFINE_SEQLOCK(fastopen_seqlock);
} // extern "C"

namespace {

// A table larger than this would take more memory than a cache is worth.
constexpr unsigned int TCP_METRICS_MAX_SLOTS = 1U << 20;

// A record together with whether the lookup asks for a reclaim.
struct lookup {
    struct tcp_metrics_block *tm;
    // Set only on a miss, when the chain walked is longer than TCP_METRICS_RECLAIM_DEPTH. tcpm_new
    // then reuses a record instead of adding one.
    bool reclaim;
};

// The family is compared first, because it decides which member of the address is meaningful. For
// IPv4 only the four address bytes count.
bool addr_same(const struct inetpeer_addr *a, const struct inetpeer_addr *b)
{
    if (a->family != b->family)
        return false;
    if (a->family == AF_INET)
        return a->addr.a4 == b->addr.a4;
    return memcmp(a->addr.a6, b->addr.a6, sizeof(a->addr.a6)) == 0;
}

// Only the peer's address is hashed. Records for one peer under different local addresses
// therefore share a chain, which lets a netlink request that names just the peer find them all in
// a single bucket. Mixing in the source address would break that.
unsigned int hash_of(const struct inetpeer_addr *daddr)
{
    if (daddr->family == AF_INET)
        return (unsigned int)daddr->addr.a4;
    return (unsigned int)(daddr->addr.a6[0] ^ daddr->addr.a6[1] ^ daddr->addr.a6[2] ^
                          daddr->addr.a6[3]);
}

struct tcpm_hash_bucket *bucket_of(struct net *net, unsigned int hash)
{
    // A table of one bucket would shift the hash by the whole word, which
    // keeps all of it: an index far past the table.
    unsigned int log = net->ipv4.tcp_metrics_hash_log;
    return &net->ipv4.tcp_metrics_hash[log ? hash_32(hash, log) : 0];
}

// Bit idx of tcpm_lock mirrors the route's lock on that metric. Code that learns from connections
// must test it before writing, as the setters below do not.
bool tcp_metric_locked(const struct tcp_metrics_block *tm, enum tcp_metric_index idx)
{
    return tm->tcpm_lock & (1U << idx);
}

u32 tcp_metric_get(const struct tcp_metrics_block *tm, enum tcp_metric_index idx)
{
    return tm->tcpm_vals[idx];
}

// RTT and deviation are held in milliseconds and used in jiffies, so these two go through the
// converting pair. The other metrics are plain counts and use tcp_metric_get and tcp_metric_set.
u32 tcp_metric_get_jiffies(const struct tcp_metrics_block *tm, enum tcp_metric_index idx)
{
    return (u32)msecs_to_jiffies(tm->tcpm_vals[idx]);
}

void tcp_metric_set(struct tcp_metrics_block *tm, enum tcp_metric_index idx, u32 val)
{
    tm->tcpm_vals[idx] = val;
}

// Takes val in jiffies and stores milliseconds, the reverse of tcp_metric_get_jiffies.
void tcp_metric_set_msecs(struct tcp_metrics_block *tm, enum tcp_metric_index idx, u32 val)
{
    tm->tcpm_vals[idx] = jiffies_to_msecs(val);
}

void set_v4(struct inetpeer_addr *a, __be32 addr)
{
    memset(a, 0, sizeof(*a));
    a->family = AF_INET;
    a->addr.a4 = addr;
}

void set_v6(struct inetpeer_addr *a, const void *addr)
{
    a->family = AF_INET6;
    memcpy(a->addr.a6, addr, sizeof(a->addr.a6));
}

// True for ::ffff:a.b.c.d, that is ten zero bytes followed by two of 0xff. Reads the first 12
// bytes of the address.
bool v6_is_v4mapped(const u8 *a)
{
    static const u8 prefix[12] = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff };
    return memcmp(a, prefix, sizeof(prefix)) == 0;
}

// The socket's addresses as the cache files them; false for a family the
// cache does not know.
bool sock_addrs(const struct sock *sk, struct inetpeer_addr *saddr, struct inetpeer_addr *daddr)
{
    if (sk->sk_family == AF_INET) {
        set_v4(saddr, sk->__sk_common.skc_rcv_saddr);
        set_v4(daddr, sk->__sk_common.skc_daddr);
        return true;
    }
    if (sk->sk_family == AF_INET6) {
        const u8 *d6 = sk->__sk_common.skc_v6_daddr;
        const u8 *s6 = sk->__sk_common.skc_v6_rcv_saddr;
        // An IPv6 socket talking to a mapped peer is filed under the IPv4 pair, so it shares its
        // record with plain IPv4 sockets to the same host.
        if (v6_is_v4mapped(d6)) {
            set_v4(saddr, sk->__sk_common.skc_rcv_saddr);
            set_v4(daddr, sk->__sk_common.skc_daddr);
        } else {
            set_v6(saddr, s6);
            set_v6(daddr, d6);
        }
        return true;
    }
    return false;
}

} // namespace

extern "C" {

// Resets a record to what the route says and restarts its age. It serves new, reclaimed and
// expired records alike. With fastopen_clear false the Fast Open state survives, which is what an
// expired record for the same peer wants; a record passing to another peer must have it cleared.
static void tcpm_suck_dst(struct tcp_metrics_block *tm, const struct dst_entry *dst, bool fastopen_clear)
{
    // Pairs each cache index with the route's own metric number, since the two enumerations are
    // separate.
    static const struct {
        enum tcp_metric_index idx;
        int rtax;
    } from_route[] = {
        { TCP_METRIC_RTT, RTAX_RTT },
        { TCP_METRIC_RTTVAR, RTAX_RTTVAR },
        { TCP_METRIC_SSTHRESH, RTAX_SSTHRESH },
        { TCP_METRIC_CWND, RTAX_CWND },
        { TCP_METRIC_REORDERING, RTAX_REORDERING },
    };
    // A new record comes from kmalloc and is not zeroed, so a metric left out of the table would
    // start with garbage. Adding a metric without a row here fails the build.
    static_assert(ARRAY_SIZE(from_route) == TCP_METRIC_MAX + 1);

    tm->tcpm_stamp = jiffies;
    // Gathered in a local and stored once after the loop, so the field does not pass through zero
    // while a record already on a chain is refreshed.
    u32 lock = 0;
    for (const auto &m : from_route) {
        if (dst_metric_locked(dst, m.rtax))
            lock |= 1U << m.idx;
        tm->tcpm_vals[m.idx] = dst_metric_raw(dst, m.rtax);
    }
    tm->tcpm_lock = lock;
    // A zero tcpm_ts_stamp means no timestamp is known: tcp_peer_is_proven tests for it, and the
    // netlink dump leaves the pair out.
    tm->tcpm_ts = 0;
    tm->tcpm_ts_stamp = 0;
    if (fastopen_clear) {
        tm->tcpm_fastopen.mss = 0;
        tm->tcpm_fastopen.syn_loss = 0;
        tm->tcpm_fastopen.cookie.len = 0;
    }
}

} // extern "C"

namespace {

// Reseeds a record whose stamp is older than TCP_METRICS_TIMEOUT. Expiry is lazy: no timer runs,
// and an old record stays in the table until a lookup with a route comes across it. Accepts a null
// tm, so callers can pass a lookup result straight in. time_after keeps the comparison right when
// jiffies wraps.
void tcpm_check_stamp(struct tcp_metrics_block *tm, const struct dst_entry *dst)
{
    if (tm && time_after(jiffies, tm->tcpm_stamp + TCP_METRICS_TIMEOUT))
        tcpm_suck_dst(tm, dst, false);
}

} // namespace

extern "C" {

// Callers hold RCU or tcp_metrics_lock.
static lookup __tcp_get_metrics(const struct inetpeer_addr *saddr, const struct inetpeer_addr *daddr,
                                struct net *net, unsigned int hash)
{
    // Counts the records passed over, so on a miss it equals the length of the chain.
    int depth = 0;
    for (struct tcp_metrics_block *tm = rcu_dereference(bucket_of(net, hash)->chain); tm;
         tm = rcu_dereference(tm->tcpm_next)) {
        if (addr_same(&tm->tcpm_saddr, saddr) && addr_same(&tm->tcpm_daddr, daddr))
            return { tm, false };
        depth++;
    }
    return { nullptr, depth > TCP_METRICS_RECLAIM_DEPTH };
}

} // extern "C"

namespace {

// Returns the record for the pair, making one if needed, or null when the allocation fails. All
// insertion happens here under tcp_metrics_lock. New records are added until a chain holds
// TCP_METRICS_RECLAIM_DEPTH + 1; from then on the least recently stamped one is handed to the new
// pair, so chains stop growing.
struct tcp_metrics_block *tcpm_new(const struct dst_entry *dst, const struct inetpeer_addr *saddr,
                                   const struct inetpeer_addr *daddr, unsigned int hash)
{
    struct net *net = dev_net(dst->dev);
    struct tcpm_hash_bucket *bucket = bucket_of(net, hash);

    spin_lock_bh(&tcp_metrics_lock);
    // Another CPU may have made it meanwhile.
    lookup l = __tcp_get_metrics(saddr, daddr, net, hash);
    struct tcp_metrics_block *tm = l.tm;
    if (tm) {
        tcpm_check_stamp(tm, dst);
    } else if (l.reclaim) {
        // Reclaim is asked for only when records were counted, so the chain has a head to start
        // from. The search goes by tcpm_stamp, which a reseed or tcp_update_metrics renews; a mere
        // lookup does not.
        struct tcp_metrics_block *oldest = rcu_dereference(bucket->chain);
        for (tm = rcu_dereference(oldest->tcpm_next); tm; tm = rcu_dereference(tm->tcpm_next)) {
            if (time_before(tm->tcpm_stamp, oldest->tcpm_stamp))
                oldest = tm;
        }
        // The record is rewritten where it stands, so no link changes and nothing has to be freed.
        tm = oldest;
        tm->tcpm_saddr = *saddr;
        tm->tcpm_daddr = *daddr;
        tcpm_suck_dst(tm, dst, true);
    } else {
        // GFP_ATOMIC because the spinlock is held with bottom halves off, where sleeping is not
        // allowed.
        tm = (struct tcp_metrics_block *)kmalloc(sizeof(*tm), GFP_ATOMIC);
        if (tm) {
            tm->tcpm_saddr = *saddr;
            tm->tcpm_daddr = *daddr;
            // tcpm_suck_dst clears the other Fast Open fields but not this one, so it needs a
            // value here.
            tm->tcpm_fastopen.last_syn_loss = 0;
            tcpm_suck_dst(tm, dst, true);
            // The record must be complete, its next pointer included, before rcu_assign_pointer
            // publishes it: readers walk the chain without the lock.
            tm->tcpm_next = bucket->chain;
            rcu_assign_pointer(bucket->chain, tm);
        }
    }
    spin_unlock_bh(&tcp_metrics_lock);
    return tm;
}

// The addresses of a request or a TIME-WAIT socket, filed as a socket's
// are; false for a family the cache does not know.
bool common_addrs(const struct sock_common *c, int family, struct inetpeer_addr *saddr,
                  struct inetpeer_addr *daddr)
{
    // A mapped peer falls through to the IPv4 branch below, matching sock_addrs. If the two
    // disagreed, a request or TIME-WAIT socket would miss the record its full socket made.
    if (family == AF_INET6 && !v6_is_v4mapped(c->skc_v6_daddr)) {
        set_v6(saddr, c->skc_v6_rcv_saddr);
        set_v6(daddr, c->skc_v6_daddr);
        return true;
    }
    if (family != AF_INET && family != AF_INET6)
        return false;
    set_v4(saddr, c->skc_rcv_saddr);
    set_v4(daddr, c->skc_daddr);
    return true;
}

// Looks up without creating: null means nothing is known about this peer. A stale record is
// reseeded from dst before it is returned. Callers hold RCU and pass a route that is not null.
struct tcp_metrics_block *__tcp_get_metrics_req(struct request_sock *req, struct dst_entry *dst)
{
    struct inetpeer_addr saddr, daddr;
    if (!common_addrs(&req->__req_common, req->rsk_ops->family, &saddr, &daddr))
        return nullptr;
    struct net *net = dev_net(dst->dev);
    struct tcp_metrics_block *tm = __tcp_get_metrics(&saddr, &daddr, net, hash_of(&daddr)).tm;
    tcpm_check_stamp(tm, dst);
    return tm;
}

// A TIME-WAIT socket brings no route here, so a missing record cannot be seeded and an old one is
// not refreshed. The namespace comes from the socket instead of the route's device.
struct tcp_metrics_block *__tcp_get_metrics_tw(struct inet_timewait_sock *tw)
{
    struct inetpeer_addr saddr, daddr;
    if (!common_addrs(&tw->__tw_common, tw->tw_family, &saddr, &daddr))
        return nullptr;
    return __tcp_get_metrics(&saddr, &daddr, twsk_net(tw), hash_of(&daddr)).tm;
}

// Runs after a grace period for records unlinked by a netlink delete or flush, when no reader can
// still be standing on them.
void tcp_metrics_free_rcu(struct callback_head *head)
{
    kfree(container_of(head, struct tcp_metrics_block, rcu_head));
}

} // namespace

extern "C" {

// Callers hold RCU. NULL for a family the cache does not file, or when a
// record is wanted and none can be made.
struct tcp_metrics_block *tcp_get_metrics(struct sock *sk, struct dst_entry *dst, bool create)
{
    struct inetpeer_addr saddr, daddr;
    if (!sock_addrs(sk, &saddr, &daddr))
        return nullptr;
    struct net *net = dev_net(dst->dev);
    // Computed once and handed on to tcpm_new, whose second lookup must search the same chain.
    unsigned int hash = hash_of(&daddr);
    lookup l = __tcp_get_metrics(&saddr, &daddr, net, hash);
    // The common case takes no lock. Only a miss with create set goes on to tcpm_new.
    if (l.tm || !create) {
        tcpm_check_stamp(l.tm, dst);
        return l.tm;
    }
    return tcpm_new(dst, &saddr, &daddr, hash);
}

// Folds what a connection learned into the peer's record. RTT and deviation are smoothed first;
// window, threshold and reordering then depend on the phase the connection is in. Each metric
// locked by the route is left alone. Does nothing without a cached route.
void tcp_update_metrics(struct sock *sk)
{
    const struct inet_connection_sock *icsk = inet_csk(sk);
    struct dst_entry *dst = __sk_dst_get(sk);
    struct tcp_sock *tp = tcp_sk(sk);

    if (sysctl_tcp_nometrics_save || !dst)
        return;
    if (dst->flags & DST_HOST)
        dst_confirm(dst);

    rcu_read_lock();
    struct tcp_metrics_block *tm;
    if (icsk->icsk_backoff || !tp->srtt) {
        // The connection timed out or never measured: what we held is suspect.
        tm = tcp_get_metrics(sk, dst, false);
        // A zero RTT reads as unknown: tcp_init_metrics will not seed a timeout from it, and
        // tcp_peer_is_proven no longer counts the peer as proven. create is false above, so a
        // failed connection does not make a record.
        if (tm && !tcp_metric_locked(tm, TCP_METRIC_RTT))
            tcp_metric_set(tm, TCP_METRIC_RTT, 0);
        rcu_read_unlock();
        return;
    }
    tm = tcp_get_metrics(sk, dst, true);
    if (!tm) {
        rcu_read_unlock();
        return;
    }

    // A rising RTT is taken at once, a falling one followed slowly.
    long rtt = (long)tcp_metric_get_jiffies(tm, TCP_METRIC_RTT);
    // Cached minus measured, both as smoothed RTT scaled by eight. It is taken before rtt changes,
    // since the deviation below needs the old difference. With 800 cached and 640 measured, m is
    // 160 and the new value is 800 - 20 = 780. An empty record has rtt 0, so m is negative and the
    // measurement is taken whole.
    long m = rtt - (long)tp->srtt;
    if (!tcp_metric_locked(tm, TCP_METRIC_RTT)) {
        if (m <= 0)
            rtt = (long)tp->srtt;
        else
            rtt -= m >> 3;
        tcp_metric_set_msecs(tm, TCP_METRIC_RTT, (u32)rtt);
    }
    if (!tcp_metric_locked(tm, TCP_METRIC_RTTVAR)) {
        if (m < 0)
            m = -m;
        // Smoothed RTT is scaled by eight and the deviation by four, so halving the difference
        // brings it to the deviation's scale. A difference of 160 becomes 80, and the connection's
        // own mdev sets a floor under it.
        m >>= 1;
        if (m < (long)tp->mdev)
            m = (long)tp->mdev;
        // Like the RTT, a larger deviation is taken at once and a smaller one approached by a
        // quarter of the gap. With 120 cached and m at 80, the result is 120 - 10 = 110.
        long var = (long)tcp_metric_get_jiffies(tm, TCP_METRIC_RTTVAR);
        if (m >= var)
            var = m;
        else
            var -= (var - m) >> 2;
        tcp_metric_set_msecs(tm, TCP_METRIC_RTTVAR, (u32)var);
    }

    u32 val;
    // No loss has set a threshold yet, so the window only shows what the path can carry at least.
    // Both metrics may therefore rise here but not fall.
    if (tcp_in_initial_slowstart(tp)) {
        if (!tcp_metric_locked(tm, TCP_METRIC_SSTHRESH)) {
            val = tcp_metric_get(tm, TCP_METRIC_SSTHRESH);
            // A zero threshold means none is known and stays that way, since this connection did
            // not find one. With 16 stored and a window of 40, half the window is 20 and replaces
            // it.
            if (val && (tp->snd_cwnd >> 1) > val)
                tcp_metric_set(tm, TCP_METRIC_SSTHRESH, tp->snd_cwnd >> 1);
        }
        if (!tcp_metric_locked(tm, TCP_METRIC_CWND)) {
            val = tcp_metric_get(tm, TCP_METRIC_CWND);
            if (tp->snd_cwnd > val)
                tcp_metric_set(tm, TCP_METRIC_CWND, tp->snd_cwnd);
        }
    } else if (tp->snd_cwnd > tp->snd_ssthresh && icsk->icsk_ca_state == TCP_CA_Open) {
        // Congestion avoidance: the window is a measurement.
        if (!tcp_metric_locked(tm, TCP_METRIC_SSTHRESH))
            tcp_metric_set(tm, TCP_METRIC_SSTHRESH, max(tp->snd_cwnd >> 1, tp->snd_ssthresh));
        if (!tcp_metric_locked(tm, TCP_METRIC_CWND)) {
            val = tcp_metric_get(tm, TCP_METRIC_CWND);
            // Averages old and new: 10 stored and a window of 30 give 20. An empty record counts
            // as zero, so its first average is half the window.
            tcp_metric_set(tm, TCP_METRIC_CWND, (val + tp->snd_cwnd) >> 1);
        }
    } else {
        // In or after recovery: only the threshold is trusted.
        if (!tcp_metric_locked(tm, TCP_METRIC_CWND)) {
            val = tcp_metric_get(tm, TCP_METRIC_CWND);
            // The window is in flux during recovery, so the threshold stands in for it in the
            // average.
            tcp_metric_set(tm, TCP_METRIC_CWND, (val + tp->snd_ssthresh) >> 1);
        }
        if (!tcp_metric_locked(tm, TCP_METRIC_SSTHRESH)) {
            val = tcp_metric_get(tm, TCP_METRIC_SSTHRESH);
            if (val && tp->snd_ssthresh > val)
                tcp_metric_set(tm, TCP_METRIC_SSTHRESH, tp->snd_ssthresh);
        }
        if (!tcp_metric_locked(tm, TCP_METRIC_REORDERING)) {
            val = tcp_metric_get(tm, TCP_METRIC_REORDERING);
            // Reordering is only raised, and a value equal to the system default is not stored
            // because it tells nothing about this peer.
            if (val < tp->reordering && tp->reordering != (u32)sysctl_tcp_reordering)
                tcp_metric_set(tm, TCP_METRIC_REORDERING, tp->reordering);
        }
    }
    // Marks the record as fresh, which puts off both its expiry and its choice as the oldest in
    // tcpm_new.
    tm->tcpm_stamp = jiffies;
    rcu_read_unlock();
}

// Starts a connection from what is remembered: clamp, threshold, reordering, first retransmission
// timeout and initial window. The timeout and the window are set up even when there is no route or
// no record.
void tcp_init_metrics(struct sock *sk)
{
    struct dst_entry *dst = __sk_dst_get(sk);
    struct tcp_sock *tp = tcp_sk(sk);
    u32 crtt = 0;

    if (dst) {
        dst_confirm(dst);
        rcu_read_lock();
        struct tcp_metrics_block *tm = tcp_get_metrics(sk, dst, true);
        if (tm) {
            // The cached window becomes a clamp only when the route locks it; a learned one is not
            // imposed. This has to come before the threshold, which is limited by the clamp.
            if (tcp_metric_locked(tm, TCP_METRIC_CWND))
                tp->snd_cwnd_clamp = tcp_metric_get(tm, TCP_METRIC_CWND);
            u32 val = tcp_metric_get(tm, TCP_METRIC_SSTHRESH);
            if (val)
                tp->snd_ssthresh = min(val, tp->snd_cwnd_clamp);
            else
                // The handshake may have lowered it; nothing says it should stay.
                tp->snd_ssthresh = TCP_INFINITE_SSTHRESH;
            val = tcp_metric_get(tm, TCP_METRIC_REORDERING);
            // Forward acknowledgment and early retransmit both take gaps as loss quickly, which
            // misfires on a path that reorders packets. They are switched off when the peer's
            // known reordering differs from the socket's.
            if (val && tp->reordering != val) {
                tcp_disable_fack(tp);
                tcp_disable_early_retrans(tp);
                tp->reordering = val;
            }
            crtt = tcp_metric_get_jiffies(tm, TCP_METRIC_RTT);
        }
        rcu_read_unlock();
    }

    // The cached RTT seeds only the first timeout; the estimator's state
    // stays what the handshake measured.
    if (crtt > tp->srtt) {
        // Undoes the scaling by eight to get a plain RTT. A cached 1600 gives 200, and the timeout
        // is 200 + max(400, minimum), so 600 jiffies if the minimum is no larger than 400. That is
        // three times the RTT, as for a first measurement.
        crtt >>= 3;
        inet_csk(sk)->icsk_rto = crtt + max(2 * crtt, tcp_rto_min(sk));
    } else if (tp->srtt == 0) {
        // Neither the cache nor the handshake supplied an RTT, so the conservative fallback is
        // used.
        tp->mdev = tp->mdev_max = tp->rttvar = TCP_TIMEOUT_FALLBACK;
        inet_csk(sk)->icsk_rto = TCP_TIMEOUT_FALLBACK;
    }
    // More than one lost SYN or SYN-ACK: start from a single segment.
    if (tp->total_retrans > 1)
        tp->snd_cwnd = 1;
    else
        tp->snd_cwnd = tcp_init_cwnd(tp, dst);
    tp->snd_cwnd_stamp = tcp_time_stamp;
}

// Answers one of two questions about the peer of a request. With paws_check it returns false only
// if the timestamp is provably old, so an unknown peer passes. Without it the peer must have both
// an RTT and a timestamp on record, so an unknown peer fails. A missing route gives false in
// either case.
bool tcp_peer_is_proven(struct request_sock *req, struct dst_entry *dst, bool paws_check)
{
    if (!dst)
        return false;
    bool ret;
    rcu_read_lock();
    struct tcp_metrics_block *tm = __tcp_get_metrics_req(req, dst);
    if (paws_check) {
        // The SYN's timestamp went back against what the peer sent lately.
        ret = !(tm && (u32)get_seconds() - tm->tcpm_ts_stamp < (u32)TCP_PAWS_MSL &&
                (s32)(tm->tcpm_ts - req->ts_recent) > TCP_PAWS_WINDOW);
    } else {
        // tcp_update_metrics zeroes the RTT after a connection that timed out, so one bad
        // connection withdraws the proof unless the route locks the metric.
        ret = tm && tcp_metric_get(tm, TCP_METRIC_RTT) && tm->tcpm_ts_stamp;
    }
    rcu_read_unlock();
    return ret;
}
EXPORT_SYMBOL_GPL(tcp_peer_is_proven);

void tcp_fetch_timewait_stamp(struct sock *sk, struct dst_entry *dst)
{
    rcu_read_lock();
    struct tcp_metrics_block *tm = tcp_get_metrics(sk, dst, true);
    if (tm) {
        struct tcp_sock *tp = tcp_sk(sk);
        // Older stamps are ignored, as the peer may have restarted its clock since. A new record
        // has stamp 0, which makes the age huge, so nothing is copied from it.
        if ((u32)get_seconds() - tm->tcpm_ts_stamp <= TCP_PAWS_MSL) {
            tp->rx_opt.ts_recent_stamp = tm->tcpm_ts_stamp;
            tp->rx_opt.ts_recent = tm->tcpm_ts;
        }
    }
    rcu_read_unlock();
}
EXPORT_SYMBOL_GPL(tcp_fetch_timewait_stamp);

// Saves the peer's last timestamp for later connections. True means a record exists, not that it
// was changed: a newer value already there is kept.
bool tcp_remember_stamp(struct sock *sk)
{
    struct dst_entry *dst = __sk_dst_get(sk);
    if (!dst)
        return false;
    bool ret = false;
    rcu_read_lock();
    struct tcp_metrics_block *tm = tcp_get_metrics(sk, dst, true);
    if (tm) {
        const struct tcp_sock *tp = tcp_sk(sk);
        // The signed difference orders timestamps across wraparound: with 0xfffffff0 stored and 5
        // arriving it is -21, so 5 is newer. A value that looks older is still accepted once the
        // stored one has passed TCP_PAWS_MSL and is not stamped later than the socket's.
        if ((s32)(tm->tcpm_ts - tp->rx_opt.ts_recent) <= 0 ||
            ((u32)get_seconds() - tm->tcpm_ts_stamp > TCP_PAWS_MSL &&
             tm->tcpm_ts_stamp <= (u32)tp->rx_opt.ts_recent_stamp)) {
            tm->tcpm_ts_stamp = (u32)tp->rx_opt.ts_recent_stamp;
            tm->tcpm_ts = tp->rx_opt.ts_recent;
        }
        ret = true;
    }
    rcu_read_unlock();
    return ret;
}

// The same rule as tcp_remember_stamp, but for a TIME-WAIT socket. No record is made, so a peer
// without one yields false.
bool tcp_tw_remember_stamp(struct inet_timewait_sock *tw)
{
    bool ret = false;
    rcu_read_lock();
    struct tcp_metrics_block *tm = __tcp_get_metrics_tw(tw);
    if (tm) {
        const struct tcp_timewait_sock *tcptw = tcp_twsk((struct sock *)tw);
        if ((s32)(tm->tcpm_ts - tcptw->tw_ts_recent) <= 0 ||
            ((u32)get_seconds() - tm->tcpm_ts_stamp > TCP_PAWS_MSL &&
             tm->tcpm_ts_stamp <= (u32)tcptw->tw_ts_recent_stamp)) {
            tm->tcpm_ts_stamp = (u32)tcptw->tw_ts_recent_stamp;
            tm->tcpm_ts = tcptw->tw_ts_recent;
        }
        ret = true;
    }
    rcu_read_unlock();
    return ret;
}

// Without a route or a record the outputs are left untouched, so the caller must initialize them.
// The MSS is replaced only by a nonzero one, which lets the caller's default stand.
void tcp_fastopen_cache_get(struct sock *sk, u16 *mss, struct tcp_fastopen_cookie *cookie,
                            int *syn_loss, unsigned long *last_syn_loss)
{
    struct dst_entry *dst = __sk_dst_get(sk);
    if (!dst)
        return;
    rcu_read_lock();
    struct tcp_metrics_block *tm = tcp_get_metrics(sk, dst, false);
    if (tm) {
        const struct tcp_fastopen_metrics *tfom = &tm->tcpm_fastopen;
        unsigned int seq;
        do {
            // Readers take no lock: if a writer was active during the copy, the loop runs again,
            // so cookie, MSS and loss count belong together.
            seq = read_seqbegin(&fastopen_seqlock);
            if (tfom->mss)
                *mss = tfom->mss;
            *cookie = tfom->cookie;
            *syn_loss = tfom->syn_loss;
            *last_syn_loss = *syn_loss ? tfom->last_syn_loss : 0;
        } while (read_seqretry(&fastopen_seqlock, seq));
    }
    rcu_read_unlock();
}

// Each argument may leave its field alone: an MSS of 0 and a null or empty cookie keep what is
// stored. The loss count is always settled, either raised by one or reset.
void tcp_fastopen_cache_set(struct sock *sk, u16 mss, struct tcp_fastopen_cookie *cookie,
                            bool syn_lost)
{
    struct dst_entry *dst = __sk_dst_get(sk);
    if (!dst)
        return;
    rcu_read_lock();
    struct tcp_metrics_block *tm = tcp_get_metrics(sk, dst, true);
    if (tm) {
        struct tcp_fastopen_metrics *tfom = &tm->tcpm_fastopen;
        write_seqlock_bh(&fastopen_seqlock);
        if (mss)
            tfom->mss = mss;
        if (cookie && cookie->len > 0)
            tfom->cookie = *cookie;
        if (syn_lost) {
            ++tfom->syn_loss;
            tfom->last_syn_loss = jiffies;
        } else {
            // last_syn_loss keeps its old value; tcp_fastopen_cache_get reports it as 0 while the
            // count is 0.
            tfom->syn_loss = 0;
        }
        write_sequnlock_bh(&fastopen_seqlock);
    }
    rcu_read_unlock();
}

} // extern "C"

// ---- The generic-netlink family --------------------------------------------------------------

extern "C" {
struct genl_family tcp_metrics_nl_family = {
    .hdrsize = 0,
    .name = TCP_METRICS_GENL_NAME,
    .version = TCP_METRICS_GENL_VERSION,
    .maxattr = TCP_METRICS_ATTR_MAX,
    .netnsok = true,
};
}

// For binary attributes len is only an upper limit, so __parse_nl_addr still checks for the exact
// size.
static const struct nla_policy tcp_metrics_nl_policy[TCP_METRICS_ATTR_MAX + 1] = {
    [TCP_METRICS_ATTR_UNSPEC] = {},
    [TCP_METRICS_ATTR_ADDR_IPV4] = { .type = NLA_U32 },
    [TCP_METRICS_ATTR_ADDR_IPV6] = { .type = NLA_BINARY, .len = sizeof(struct in6_addr) },
};

namespace {

// Absent: 1 (the caller decides whether that is an error).
constexpr int ADDR_ABSENT = 1;

// In 64 bits: a record left alone for 50 days is older than 2^32 ms.
u64 age_ms(unsigned long stamp)
{
    // The conversion multiplies by a whole number of milliseconds per tick, 4 at HZ 250. A HZ that
    // does not divide 1000 would give wrong ages, so it does not build.
    static_assert(MSEC_PER_SEC % HZ == 0);
    return (u64)(jiffies - stamp) * (u64)(MSEC_PER_SEC / HZ);
}

} // namespace

extern "C" {

// Writes one record as attributes; values that are zero are left out. A negative return may leave
// a partial message, which the caller has to cancel or free.
static int tcp_metrics_fill_info(struct sk_buff *msg, struct tcp_metrics_block *tm)
{
    switch (tm->tcpm_daddr.family) {
    case AF_INET:
        if (nla_put_be32(msg, TCP_METRICS_ATTR_ADDR_IPV4, tm->tcpm_daddr.addr.a4) < 0 ||
            nla_put_be32(msg, TCP_METRICS_ATTR_SADDR_IPV4, tm->tcpm_saddr.addr.a4) < 0)
            return -EMSGSIZE;
        break;
    case AF_INET6:
        if (nla_put(msg, TCP_METRICS_ATTR_ADDR_IPV6, 16, tm->tcpm_daddr.addr.a6) < 0 ||
            nla_put(msg, TCP_METRICS_ATTR_SADDR_IPV6, 16, tm->tcpm_saddr.addr.a6) < 0)
            return -EMSGSIZE;
        break;
    default:
        return -EAFNOSUPPORT;
    }

    if (nla_put_u64(msg, TCP_METRICS_ATTR_AGE, age_ms(tm->tcpm_stamp)) < 0)
        return -EMSGSIZE;
    // Sent as seconds elapsed, not as the absolute time stored.
    if (tm->tcpm_ts_stamp) {
        if (nla_put_s32(msg, TCP_METRICS_ATTR_TW_TS_STAMP,
                        (s32)(get_seconds() - tm->tcpm_ts_stamp)) < 0 ||
            nla_put_u32(msg, TCP_METRICS_ATTR_TW_TSVAL, tm->tcpm_ts) < 0)
            return -EMSGSIZE;
    }

    struct nlattr *nest = nla_nest_start(msg, TCP_METRICS_ATTR_VALS);
    if (!nest)
        return -EMSGSIZE;
    int n = 0;
    for (int i = 0; i < TCP_METRIC_MAX + 1; i++) {
        if (!tm->tcpm_vals[i])
            continue;
        // Attribute types inside the nest are the metric index plus one, so index 0 goes out as
        // type 1 and type 0 stays unused.
        if (nla_put_u32(msg, i + 1, tm->tcpm_vals[i]) < 0) {
            nla_nest_cancel(msg, nest);
            return -EMSGSIZE;
        }
        n++;
    }
    // With no metric set, the empty nest is taken back out of the message.
    if (n)
        nla_nest_end(msg, nest);
    else
        nla_nest_cancel(msg, nest);

    struct tcp_fastopen_metrics tfom_copy;
    unsigned int seq;
    // The state is copied first and written out after the loop. Adding attributes inside it would
    // append them again on each retry.
    do {
        seq = read_seqbegin(&fastopen_seqlock);
        tfom_copy = tm->tcpm_fastopen;
    } while (read_seqretry(&fastopen_seqlock, seq));
    const struct tcp_fastopen_metrics *tfom = &tfom_copy;
    if (tfom->mss && nla_put_u16(msg, TCP_METRICS_ATTR_FOPEN_MSS, tfom->mss) < 0)
        return -EMSGSIZE;
    if (tfom->syn_loss &&
        (nla_put_u16(msg, TCP_METRICS_ATTR_FOPEN_SYN_DROPS, tfom->syn_loss) < 0 ||
         nla_put_u64(msg, TCP_METRICS_ATTR_FOPEN_SYN_DROP_TS, age_ms(tfom->last_syn_loss)) < 0))
        return -EMSGSIZE;
    if (tfom->cookie.len > 0 &&
        nla_put(msg, TCP_METRICS_ATTR_FOPEN_COOKIE, tfom->cookie.len, tfom->cookie.val) < 0)
        return -EMSGSIZE;
    return 0;
}

} // extern "C"

namespace {

// Wraps a record in a message of its own within the dump. One that does not fit is cancelled
// whole, so the buffer ends on a complete record.
int tcp_metrics_dump_info(struct sk_buff *skb, struct netlink_callback *cb,
                          struct tcp_metrics_block *tm)
{
    void *hdr = genlmsg_put(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq,
                            &tcp_metrics_nl_family, NLM_F_MULTI, TCP_METRICS_CMD_GET);
    if (!hdr)
        return -EMSGSIZE;
    if (tcp_metrics_fill_info(skb, tm) < 0) {
        genlmsg_cancel(skb, hdr);
        return -EMSGSIZE;
    }
    return genlmsg_end(skb, hdr);
}

} // namespace

extern "C" {

// 0 with the address, ADDR_ABSENT, or -EINVAL for a malformed IPv6 one.
// An IPv4 attribute's length is checked here too: the policy covers only
// the peer's, and nothing past an attribute may be read.
static int __parse_nl_addr(struct genl_info *info, struct inetpeer_addr *addr, unsigned int *hash,
                           int optional, int v4, int v6)
{
    struct nlattr *a = info->attrs[v4];
    if (a) {
        if (nla_len(a) != sizeof(__be32))
            return -EINVAL;
        set_v4(addr, nla_get_be32(a));
        // The same value hash_of gives for IPv4, so the request reaches the chain the sockets use.
        if (hash)
            *hash = (unsigned int)addr->addr.a4;
        return 0;
    }
    a = info->attrs[v6];
    if (a) {
        if (nla_len(a) != sizeof(struct in6_addr))
            return -EINVAL;
        set_v6(addr, nla_data(a));
        if (hash)
            *hash = hash_of(addr);
        return 0;
    }
    return optional ? ADDR_ABSENT : -EAFNOSUPPORT;
}

} // extern "C"

namespace {

int parse_nl_addr(struct genl_info *info, struct inetpeer_addr *addr, unsigned int *hash,
                  int optional)
{
    return __parse_nl_addr(info, addr, hash, optional, TCP_METRICS_ATTR_ADDR_IPV4,
                           TCP_METRICS_ATTR_ADDR_IPV6);
}

// The source is not optional here, so its absence is a negative result, and callers test for 0. No
// hash is needed, as buckets are chosen by the peer alone.
int parse_nl_saddr(struct genl_info *info, struct inetpeer_addr *addr)
{
    return __parse_nl_addr(info, addr, nullptr, 0, TCP_METRICS_ATTR_SADDR_IPV4,
                           TCP_METRICS_ATTR_SADDR_IPV6);
}

void tcp_metrics_flush_all(struct net *net)
{
    unsigned int max_rows = 1U << net->ipv4.tcp_metrics_hash_log;
    struct tcpm_hash_bucket *hb = net->ipv4.tcp_metrics_hash;
    for (unsigned int row = 0; row < max_rows; row++, hb++) {
        // The lock is taken anew for each bucket, which keeps the time with bottom halves off
        // short.
        spin_lock_bh(&tcp_metrics_lock);
        struct tcp_metrics_block *tm = hb->chain;
        if (tm)
            rcu_assign_pointer(hb->chain, nullptr);
        spin_unlock_bh(&tcp_metrics_lock);
        while (tm) {
            // Read before call_rcu, because the record may be freed any time after it is queued.
            // Readers already on the chain can still follow it until the grace period ends.
            struct tcp_metrics_block *next = tm->tcpm_next;
            call_rcu(&tm->rcu_head, tcp_metrics_free_rcu);
            tm = next;
        }
    }
}

} // namespace

extern "C" {

// Lists the table over several calls, resuming from the row and column kept in cb->args. If the
// third record of row 7 does not fit, 7 and 2 are saved, and the next call skips two records there
// and sends that one first.
int tcp_metrics_nl_dump(struct sk_buff *skb, struct netlink_callback *cb)
{
    struct net *net = sock_net(skb->sk);
    unsigned int max_rows = 1U << net->ipv4.tcp_metrics_hash_log;
    unsigned int row, s_row = (unsigned int)cb->args[0];
    int s_col = (int)cb->args[1];
    int col = s_col;
    struct tcpm_hash_bucket *hb = net->ipv4.tcp_metrics_hash + s_row;

    for (row = s_row; row < max_rows; row++, hb++) {
        rcu_read_lock();
        col = 0;
        for (struct tcp_metrics_block *tm = rcu_dereference(hb->chain); tm;
             tm = rcu_dereference(tm->tcpm_next), col++) {
            if (col < s_col)
                continue;
            if (tcp_metrics_dump_info(skb, cb, tm) < 0) {
                rcu_read_unlock();
                goto done;
            }
        }
        rcu_read_unlock();
        // The saved column applies only to the row the dump resumed in; later rows start from
        // their head.
        s_col = 0;
    }
done:
    cb->args[0] = row;
    cb->args[1] = col;
    // A nonzero length makes netlink call again. Once row has reached the end, the next call adds
    // nothing and returns 0, which ends the dump.
    return (int)skb->len;
}

int tcp_metrics_nl_cmd_get(struct sk_buff *skb, struct genl_info *info)
{
    struct inetpeer_addr saddr, daddr;
    unsigned int hash;
    int ret = parse_nl_addr(info, &daddr, &hash, 0);
    if (ret < 0)
        return ret;
    bool src = parse_nl_saddr(info, &saddr) == 0;

    // Allocated before the RCU section, since GFP_KERNEL may sleep.
    struct sk_buff *msg = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
    if (!msg)
        return -ENOMEM;
    void *reply = genlmsg_put_reply(msg, info, &tcp_metrics_nl_family, 0,
                                    info->genlhdr->cmd);
    if (!reply) {
        nlmsg_free(msg);
        return -EMSGSIZE;
    }

    struct net *net = genl_info_net(info);
    // Stands unless the walk finds a match and replaces it.
    ret = -ESRCH;
    rcu_read_lock();
    for (struct tcp_metrics_block *tm = rcu_dereference(bucket_of(net, hash)->chain); tm;
         tm = rcu_dereference(tm->tcpm_next)) {
        // Without a source address, the first record in the chain for this peer is the answer.
        if (addr_same(&tm->tcpm_daddr, &daddr) && (!src || addr_same(&tm->tcpm_saddr, &saddr))) {
            ret = tcp_metrics_fill_info(msg, tm);
            break;
        }
    }
    rcu_read_unlock();
    if (ret < 0) {
        nlmsg_free(msg);
        return ret;
    }
    genlmsg_end(msg, reply);
    ret = genlmsg_reply(msg, info);
    return ret < 0 ? ret : 0;
}

int tcp_metrics_nl_cmd_del(struct sk_buff *skb, struct genl_info *info)
{
    struct inetpeer_addr saddr, daddr;
    unsigned int hash;
    struct net *net = genl_info_net(info);

    int ret = parse_nl_addr(info, &daddr, &hash, 1);
    if (ret < 0)
        return ret;
    // A delete that names no peer empties the namespace's whole table and succeeds even if it held
    // nothing.
    if (ret > 0) {
        tcp_metrics_flush_all(net);
        return 0;
    }
    bool src = parse_nl_saddr(info, &saddr) == 0;

    struct tcpm_hash_bucket *hb = bucket_of(net, hash);
    // Points at the link that leads to the current record, so removing the head and removing a
    // later record are the same store. After a removal it stays put, as the link already holds the
    // next record.
    struct tcp_metrics_block __rcu **pp = &hb->chain;
    bool found = false;
    spin_lock_bh(&tcp_metrics_lock);
    for (struct tcp_metrics_block *tm = *pp; tm; tm = *pp) {
        // Does not stop at the first match: without a source address, each record for the peer
        // goes.
        if (addr_same(&tm->tcpm_daddr, &daddr) && (!src || addr_same(&tm->tcpm_saddr, &saddr))) {
            rcu_assign_pointer(*pp, tm->tcpm_next);
            call_rcu(&tm->rcu_head, tcp_metrics_free_rcu);
            found = true;
        } else {
            pp = &tm->tcpm_next;
        }
    }
    spin_unlock_bh(&tcp_metrics_lock);
    return found ? 0 : -ESRCH;
}

} // extern "C"

// Both commands require administrative rights. Only GET has a dump handler.
static const struct genl_ops tcp_metrics_nl_ops[] = {
    {
        .policy = tcp_metrics_nl_policy,
        .doit = tcp_metrics_nl_cmd_get,
        .dumpit = tcp_metrics_nl_dump,
        .cmd = TCP_METRICS_CMD_GET,
        .flags = GENL_ADMIN_PERM,
    },
    {
        .policy = tcp_metrics_nl_policy,
        .doit = tcp_metrics_nl_cmd_del,
        .cmd = TCP_METRICS_CMD_DEL,
        .flags = GENL_ADMIN_PERM,
    },
};

// ---- Namespaces and start-up -----------------------------------------------------------------

extern "C" {

// Returns 1 when the option was taken and 0 when it is missing or not a number. Base 0 accepts
// hexadecimal too, so 0x1000 asks for 4096 slots.
int __init set_tcpmhash_entries(char *str)
{
    if (!str)
        return 0;
    unsigned int v;
    if (kstrtouint(str, 0, &v))
        return 0;
    tcpmhash_entries = v;
    return 1;
}
__setup("tcpmhash_entries=", set_tcpmhash_entries);

// Gives a namespace its own table. Failure leaves nothing allocated.
int tcp_net_metrics_init(struct net *net)
{
    unsigned int slots = tcpmhash_entries;
    // 128 * 1024 pages are 512 MB with 4 KB pages; from there on the table gets 16384 slots, below
    // it 8192.
    if (!slots)
        slots = totalram_pages >= 128 * 1024 ? 16 * 1024 : 8 * 1024;
    slots = min(slots, TCP_METRICS_MAX_SLOTS);
    // The log of the slots rounded up to a power of two.
    net->ipv4.tcp_metrics_hash_log = slots > 1 ? (unsigned int)fls((int)(slots - 1)) : 0;
    // For 5 slots, fls(4) is 3 and the table has 8 buckets; for 16384 it is fls(16383) = 14,
    // exactly 16384. The cap on slots above keeps the log at 20 or less, so this shift cannot
    // overflow.
    size_t size = sizeof(struct tcpm_hash_bucket) << net->ipv4.tcp_metrics_hash_log;

    // A large contiguous block may not be available. The warning is suppressed because vzalloc is
    // tried next; either way the memory is zeroed, so each chain starts out empty.
    net->ipv4.tcp_metrics_hash =
        (struct tcpm_hash_bucket *)kzalloc(size, GFP_KERNEL | __GFP_NOWARN);
    if (!net->ipv4.tcp_metrics_hash)
        net->ipv4.tcp_metrics_hash = (struct tcpm_hash_bucket *)vzalloc(size);
    if (!net->ipv4.tcp_metrics_hash)
        return -ENOMEM;
    return 0;
}

// No reader is left when the namespace goes: the records go at once.
void tcp_net_metrics_exit(struct net *net)
{
    for (unsigned int i = 0; i < (1U << net->ipv4.tcp_metrics_hash_log); i++) {
        struct tcp_metrics_block *tm = net->ipv4.tcp_metrics_hash[i].chain;
        while (tm) {
            struct tcp_metrics_block *next = tm->tcpm_next;
            kfree(tm);
            tm = next;
        }
    }
    // The table came from one of two allocators and nothing recorded which, so the address decides
    // how to free it.
    if (is_vmalloc_addr(net->ipv4.tcp_metrics_hash))
        vfree(net->ipv4.tcp_metrics_hash);
    else
        kfree(net->ipv4.tcp_metrics_hash);
    net->ipv4.tcp_metrics_hash = nullptr;
}

struct pernet_operations tcp_net_metrics_ops = {
    .init = tcp_net_metrics_init,
    .exit = tcp_net_metrics_exit,
};

void __init tcp_metrics_init(void)
{
    // Tables come first: registering runs tcp_net_metrics_init for the namespaces that exist, so a
    // netlink request finds its table in place. If the family cannot be registered, the tables are
    // torn down again.
    if (register_pernet_subsys(&tcp_net_metrics_ops) < 0)
        return;
    if (genl_register_family_with_ops(&tcp_metrics_nl_family, tcp_metrics_nl_ops,
                                      ARRAY_SIZE(tcp_metrics_nl_ops)) < 0)
        unregister_pernet_subsys(&tcp_net_metrics_ops);
}

} // extern "C"
