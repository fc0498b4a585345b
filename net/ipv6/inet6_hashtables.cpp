// The IPv6 side of the connection hash tables. The chains and their rules
// are IPv4's (inet_hashtables.cpp): lookups take no lock, take a reference
// only from a non-zero count, check the keys again after taking it, and
// start over when a chain ends in another bucket's marker.
#include <tovra/inet6_hashtables.h>
#include <tovra/inet_connection_sock.h>
#include <tovra/inet_timewait_sock.h>
#include <tovra/tcp.h>
#include <tovra/jhash.h>
#include <tovra/net_utils.h>
#include <tovra/net_namespace.h>
#include <tovra/secure_seq.h>
#include <tovra/rculist_nulls.h>
#include <tovra/bottom_half.h>
#include <tovra/bug.h>
#include <tovra/export.h>

extern "C" {

// Both secrets are filled by the first call of inet6_ehashfn and must not change afterwards, or
// sockets already hashed could no longer be found.
u32 inet6_ehash_secret;

u32 ipv6_hash_secret;

} // extern "C"

namespace {

inline bool sk_nulls_unhashed(const struct sock *sk)
{
    return hlist_nulls_unhashed(&sk->sk_nulls_node);
}

inline const struct in6_addr *sk_v6_daddr_c(const struct sock *sk)
{
    return (const struct in6_addr *)sk->__sk_common.skc_v6_daddr;
}

inline const struct in6_addr *sk_v6_rcv_saddr_c(const struct sock *sk)
{
    return (const struct in6_addr *)sk->__sk_common.skc_v6_rcv_saddr;
}

// The stored keys of a full or TIME-WAIT socket against a packet's.
inline bool inet6_match(const struct sock *sk, const struct net *net, unsigned int hash,
                        const struct in6_addr *saddr, const struct in6_addr *daddr, u32 ports,
                        int dif)
{
    // The names follow the packet: its source is compared with the socket's peer address and its
    // destination with the socket's local one. The hash and the combined ports reject most entries
    // before the longer address compares. A socket bound to no device accepts any dif.
    return sk->sk_hash == hash && sk->__sk_common.skc_portpair == ports &&
           sk->sk_family == PF_INET6 && ipv6_addr_equal(sk_v6_daddr_c(sk), saddr) &&
           ipv6_addr_equal(sk_v6_rcv_saddr_c(sk), daddr) &&
           (!sk->sk_bound_dev_if || sk->sk_bound_dev_if == dif) && net_eq(sock_net(sk), net);
}

// Passes the local address and port first, as the lookup does with a packet's destination, so both
// arrive at the same bucket.
inline unsigned int inet6_sk_ehashfn(const struct sock *sk)
{
    return inet6_ehashfn(sock_net(sk), sk_v6_rcv_saddr_c(sk), sk->__sk_common.skc_num,
                         sk_v6_daddr_c(sk), sk->__sk_common.skc_dport);
}

// Returns -1 for no match, else 1 to 3: 1 for a wildcard listener on any device, one more for an
// exact address and one more for a matching device. A listener on both the exact address and the
// device thus wins with 3.
int compute_score(struct sock *sk, struct net *net, const unsigned short hnum,
                  const struct in6_addr *daddr, const int dif)
{
    if (!net_eq(sock_net(sk), net) || inet_sk(sk)->inet_num != hnum ||
        sk->sk_family != PF_INET6)
        return -1;
    int score = 1;
    if (!ipv6_addr_any(sk_v6_rcv_saddr_c(sk))) {
        if (!ipv6_addr_equal(sk_v6_rcv_saddr_c(sk), daddr))
            return -1;
        score++;
    }
    if (sk->sk_bound_dev_if) {
        if (sk->sk_bound_dev_if != dif)
            return -1;
        score++;
    }
    return score;
}

} // namespace

extern "C" {

unsigned int inet6_ehashfn(const struct net *net, const struct in6_addr *laddr, const u16 lport,
                           const struct in6_addr *faddr, const __be16 fport)
{
    net_get_random_once(&inet6_ehash_secret, sizeof(inet6_ehash_secret));
    net_get_random_once(&ipv6_hash_secret, sizeof(ipv6_hash_secret));
    u32 fhash = jhash_3words((u32)(faddr->s6_addr32[0] ^ faddr->s6_addr32[1]),
                             (u32)faddr->s6_addr32[2], (u32)faddr->s6_addr32[3],
                             ipv6_hash_secret);
    // Only the last word of the local address is mixed in, so addresses differing elsewhere may
    // share a hash; inet6_match compares them in full. lport is in host order and fills the upper
    // half: port 80 gives 0x00500000.
    return jhash_3words((u32)laddr->s6_addr32[3], fhash, ((u32)lport) << 16 | (u32)fport,
                        inet6_ehash_secret + net_hash_mix(net));
}
EXPORT_SYMBOL_GPL(inet6_ehashfn);

// The socket found is returned with a reference that the caller must drop; hnum is in host order.
struct sock *__inet6_lookup_established(struct net *net, struct inet_hashinfo *hashinfo,
                                        const struct in6_addr *saddr, const __be16 sport,
                                        const struct in6_addr *daddr, const u16 hnum,
                                        const int dif)
{
    const u32 ports = inet_ports_cookie(sport, hnum);
    unsigned int hash = inet6_ehashfn(net, daddr, hnum, saddr, sport);
    // The slot is only the masked part of the hash. The full value is kept to skip other sockets
    // of the same chain cheaply.
    unsigned int slot = hash & hashinfo->ehash_mask;
    struct inet_ehash_bucket *head = &hashinfo->ehash[slot];
    struct sock *sk;
    const struct hlist_nulls_node *node;

    rcu_read_lock();
begin:
    sk_nulls_for_each_rcu(sk, node, &head->chain) {
        if (sk->sk_hash != hash)
            continue;
        if (!inet6_match(sk, net, hash, saddr, daddr, ports, dif))
            continue;
        if (unlikely(!atomic_inc_not_zero(&sk->sk_refcnt))) {
            sk = nullptr;               // being freed
            goto out;
        }
        if (unlikely(!inet6_match(sk, net, hash, saddr, daddr, ports, dif))) {
            sock_gen_put(sk);           // reused meanwhile
            goto begin;
        }
        goto out;
    }
    // A socket moved to another chain during the walk carries the reader along with it. Starting
    // in slot 5 and ending on marker 9 means part of chain 5 may have gone unseen.
    if (get_nulls_value(node) != slot)
        goto begin;
    sk = nullptr;
out:
    rcu_read_unlock();
    return sk;
}
EXPORT_SYMBOL(__inet6_lookup_established);

struct sock *inet6_lookup_listener(struct net *net, struct inet_hashinfo *hashinfo,
                                   const struct in6_addr *saddr, const __be16 sport,
                                   const struct in6_addr *daddr, const unsigned short hnum,
                                   const int dif)
{
    unsigned int hash = inet_lhashfn(net, hnum);
    struct inet_listen_hashbucket *ilb = &hashinfo->listening_hash[hash];
    struct sock *sk, *result;
    const struct hlist_nulls_node *node;
    int hiscore;

    rcu_read_lock();
begin:
    {
        // Declared inside the restarted block, so a new pass does not inherit a score or socket
        // from the abandoned one.
        sock_best_score best;
        sk_nulls_for_each_rcu(sk, node, &ilb->head) {
            // The whole chain is walked, as a better match may follow. The hash is passed as a
            // callable and is computed only if the scoring asks for it.
            best.consider(sk, compute_score(sk, net, hnum, daddr, dif),
                          [&] { return inet6_ehashfn(net, daddr, hnum, saddr, sport); });
        }
        result = best.result;
        hiscore = best.score;
    }
    // The base sets listening markers apart from those of the established table, whose chains link
    // sockets through the same node.
    if (get_nulls_value(node) != hash + LISTENING_NULLS_BASE)
        goto begin;
    if (result) {
        if (unlikely(!atomic_inc_not_zero(&result->sk_refcnt)))
            result = nullptr;
        else if (unlikely(compute_score(result, net, hnum, daddr, dif) < hiscore)) {
            // The socket changed between scoring and taking the reference, so that reference is
            // dropped before searching again.
            sock_put(result);
            goto begin;
        }
    }
    rcu_read_unlock();
    return result;
}
EXPORT_SYMBOL_GPL(inet6_lookup_listener);

struct sock *inet6_lookup(struct net *net, struct inet_hashinfo *hashinfo,
                          const struct in6_addr *saddr, const __be16 sport,
                          const struct in6_addr *daddr, const __be16 dport, const int dif)
{
    local_bh_disable();
    struct sock *sk = __inet6_lookup(net, hashinfo, saddr, sport, daddr, ntohs(dport), dif);
    local_bh_enable();
    return sk;
}
EXPORT_SYMBOL_GPL(inet6_lookup);

// Returns the number of references to tw that its unhashing released, which the caller must then
// drop; 0 if no tw was replaced.
int __inet6_hash(struct sock *sk, struct inet_timewait_sock *tw)
{
    struct inet_hashinfo *hashinfo = sk->sk_prot->h.hashinfo;
    int twrefcnt = 0;

    // A second link would corrupt the chain it is on.
    if (WARN_ON(!sk_nulls_unhashed(sk)))
        return 0;
    if (sk->sk_state == TCP_LISTEN) {
        struct inet_listen_hashbucket *ilb =
            &hashinfo->listening_hash[inet_sk_listen_hashfn(sk)];
        spin_guard g(&ilb->lock);
        hlist_nulls_add_head_rcu(&sk->sk_nulls_node, &ilb->head);
    } else {
        // Set before linking, since lockless readers compare sk_hash first and it also selects the
        // bucket and its lock.
        sk->sk_hash = inet6_sk_ehashfn(sk);
        struct inet_ehash_bucket *head = inet_ehash_bucket(hashinfo, sk->sk_hash);
        spin_guard g(inet_ehash_lockp(hashinfo, sk->sk_hash));
        hlist_nulls_add_head_rcu(&sk->sk_nulls_node, &head->chain);
        if (tw) {
            // Equal hashes mean the same bucket, so the lock held here covers the removal of tw as
            // well.
            WARN_ON(sk->sk_hash != tw->tw_hash);
            twrefcnt = inet_twsk_unhash(tw);
        }
    }
    sock_prot_inuse_add(sock_net(sk), sk->sk_prot, 1);
    return twrefcnt;
}
EXPORT_SYMBOL(__inet6_hash);

} // extern "C"

namespace {

extern "C" {
static int __inet6_check_established(struct inet_timewait_death_row *death_row, struct sock *sk,
                                     const __u16 lport, struct inet_timewait_sock **twp)
{
    struct inet_hashinfo *hashinfo = death_row->hashinfo;
    // Named as an incoming packet would see them: daddr is this socket's own address and saddr its
    // peer's.
    const struct in6_addr *daddr = sk_v6_rcv_saddr_c(sk);
    const struct in6_addr *saddr = sk_v6_daddr_c(sk);
    const int dif = sk->sk_bound_dev_if;
    const __be16 dport = inet_sk(sk)->inet_dport;
    const u32 ports = inet_ports_cookie(dport, lport);
    struct net *net = sock_net(sk);
    const unsigned int hash = inet6_ehashfn(net, daddr, lport, saddr, dport);
    struct inet_ehash_bucket *head = inet_ehash_bucket(hashinfo, hash);
    spinlock_t *lock = inet_ehash_lockp(hashinfo, hash);
    struct inet_timewait_sock *tw = nullptr;
    int twrefcnt = 0;
    struct sock *sk2;
    const struct hlist_nulls_node *node;

    spin_lock(lock);
    sk_nulls_for_each(sk2, node, &head->chain) {
        if (sk2->sk_hash != hash || !inet6_match(sk2, net, hash, saddr, daddr, ports, dif))
            continue;
        if (sk2->sk_state == TCP_TIME_WAIT) {
            // A TIME-WAIT holder of the pair gives way only if the protocol's twsk_unique agrees.
            // Any other match fails the call before anything in sk has been changed.
            const struct timewait_sock_ops *ops = sk->sk_prot->twsk_prot;
            if (ops && ops->twsk_unique && ops->twsk_unique(sk, sk2, twp)) {
                tw = inet_twsk(sk2);
                break;
            }
        }
        spin_unlock(lock);
        return -EADDRNOTAVAIL;
    }

    // The pair is free, or held by a TIME-WAIT socket this one takes over.
    inet_sk(sk)->inet_num = lport;
    // Port and hash are written before the socket is linked, as a reader may find it at once.
    inet_sk(sk)->inet_sport = htons(lport);
    sk->sk_hash = hash;
    WARN_ON(!sk_nulls_unhashed(sk));
    hlist_nulls_add_head_rcu(&sk->sk_nulls_node, &head->chain);
    if (tw) {
        // Linked first and unhashed second under one lock, so the pair is never absent from the
        // chain.
        twrefcnt = inet_twsk_unhash(tw);
        NET_INC_STATS_BH(net, NET_MIB_TIMEWAITRECYCLED);
    }
    spin_unlock(lock);
    if (twrefcnt)
        inet_twsk_put(tw);
    sock_prot_inuse_add(sock_net(sk), sk->sk_prot, 1);

    // A caller passing twp receives the replaced socket, or null, and has to finish it off.
    // Without twp its timer is stopped and the reference dropped here.
    if (twp) {
        *twp = tw;
    } else if (tw) {
        inet_twsk_deschedule(tw, death_row);
        inet_twsk_put(tw);
    }
    return 0;
}
}

// The local port is not chosen yet, so the offset depends only on the two addresses and the peer's
// port.
u32 inet6_sk_port_offset(const struct sock *sk)
{
    return secure_ipv6_port_ephemeral(sk_v6_rcv_saddr_c(sk)->s6_addr32,
                                      sk_v6_daddr_c(sk)->s6_addr32, inet_sk(sk)->inet_dport);
}

} // namespace

extern "C" int inet6_hash_connect(struct inet_timewait_death_row *death_row, struct sock *sk)
{
    // The shared port search does the work; the two callbacks give it the IPv6 check for a pair in
    // use and the IPv6 insertion.
    return __inet_hash_connect(death_row, sk, inet6_sk_port_offset(sk),
                               __inet6_check_established, __inet6_hash);
}
EXPORT_SYMBOL_GPL(inet6_hash_connect);
