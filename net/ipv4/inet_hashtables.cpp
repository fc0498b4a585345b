// Connection hash tables: established and TIME-WAIT sockets by quadruple,
// listeners by port, bind buckets by local port, and the choice of a local
// port for an outgoing connection. Lookups take no lock: they walk the
// chains under RCU, take a reference only from a non-zero count, check the
// keys again after taking it, and start over when a chain ends in another
// bucket's marker (the socket they followed was freed and reused).
#include <tovra/inet_hashtables.h>
#include <tovra/inet6_hashtables.h>
#include <tovra/inet_timewait_sock.h>
#include <tovra/inet_connection_sock.h>
#include <tovra/tcp.h>
#include <tovra/ip.h>
#include <tovra/jhash.h>
#include <tovra/net_utils.h>
#include <tovra/net_namespace.h>
#include <tovra/secure_seq.h>
#include <tovra/rculist_nulls.h>
#include <tovra/slab.h>
#include <tovra/bug.h>
#include <tovra/export.h>

namespace {

// The socket's stored keys against a packet's (remote address and port
// first, as the common part keeps them).
inline bool inet_match(const struct sock *sk, const struct net *net, unsigned int hash,
                       u64 acookie, u32 ports, int dif)
{
    return sk->sk_hash == hash && sk->__sk_common.skc_addrpair == acookie &&
           sk->__sk_common.skc_portpair == ports &&
           (!sk->sk_bound_dev_if || sk->sk_bound_dev_if == dif) && net_eq(sock_net(sk), net);
}

inline unsigned int inet_sk_ehashfn(const struct sock *sk)
{
    const struct inet_sock *inet = inet_sk(sk);
    return inet_ehashfn(sock_net(sk), inet->inet_rcv_saddr, inet->inet_num, inet->inet_daddr,
                        inet->inet_dport);
}

inline bool sk_nulls_unhashed(const struct sock *sk)
{
    return hlist_nulls_unhashed(&sk->sk_nulls_node);
}

int compute_score(struct sock *sk, struct net *net, const unsigned short hnum,
                  const __be32 daddr, const int dif)
{
    const struct inet_sock *inet = inet_sk(sk);
    if (!net_eq(sock_net(sk), net) || inet->inet_num != hnum || ipv6_only_sock(sk))
        return -1;
    // An IPv6 listener takes IPv4 too, below any IPv4 one.
    int score = sk->sk_family == PF_INET ? 2 : 1;
    score = inet_score_bound(score, inet->inet_rcv_saddr, daddr);
    return inet_score_bound(score, sk->sk_bound_dev_if, dif);
}

u32 inet_ehash_secret;

} // namespace

extern "C" {

void inet_hashinfo_init(struct inet_hashinfo *h)
{
    atomic_set(&h->bsockets, 0);
    for (unsigned int i = 0; i < INET_LHTABLE_SIZE; i++) {
        spin_lock_init(&h->listening_hash[i].lock);
        INIT_HLIST_NULLS_HEAD(&h->listening_hash[i].head, i + LISTENING_NULLS_BASE);
    }
}
EXPORT_SYMBOL(inet_hashinfo_init);

unsigned int inet_ehashfn(const struct net *net, const __be32 laddr, const u16 lport,
                          const __be32 faddr, const __be16 fport)
{
    net_get_random_once(&inet_ehash_secret, sizeof(inet_ehash_secret));
    return jhash_3words((u32)laddr, (u32)faddr, ((u32)lport) << 16 | (u32)fport,
                        inet_ehash_secret + net_hash_mix(net));
}
EXPORT_SYMBOL(inet_ehashfn);

struct sock *__inet_lookup_established(struct net *net, struct inet_hashinfo *hashinfo,
                                       const __be32 saddr, const __be16 sport,
                                       const __be32 daddr, const u16 hnum, const int dif)
{
    const u64 acookie = inet_addr_cookie(saddr, daddr);
    const u32 ports = inet_ports_cookie(sport, hnum);
    unsigned int hash = inet_ehashfn(net, daddr, hnum, saddr, sport);
    unsigned int slot = hash & hashinfo->ehash_mask;
    struct inet_ehash_bucket *head = &hashinfo->ehash[slot];
    struct sock *sk;
    const struct hlist_nulls_node *node;

    rcu_read_lock();
begin:
    sk_nulls_for_each_rcu(sk, node, &head->chain) {
        if (sk->sk_hash != hash)
            continue;
        if (likely(inet_match(sk, net, hash, acookie, ports, dif))) {
            if (unlikely(!atomic_inc_not_zero(&sk->sk_refcnt))) {
                sk = nullptr;           // being freed
                goto out;
            }
            if (unlikely(!inet_match(sk, net, hash, acookie, ports, dif))) {
                sock_gen_put(sk);       // reused meanwhile
                goto begin;
            }
            goto out;
        }
    }
    if (get_nulls_value(node) != slot)
        goto begin;
    sk = nullptr;
out:
    rcu_read_unlock();
    return sk;
}
EXPORT_SYMBOL(__inet_lookup_established);

struct sock *__inet_lookup_listener(struct net *net, struct inet_hashinfo *hashinfo,
                                    const __be32 saddr, const __be16 sport,
                                    const __be32 daddr, const unsigned short hnum,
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
        sock_best_score best;
        sk_nulls_for_each_rcu(sk, node, &ilb->head) {
            best.consider(sk, compute_score(sk, net, hnum, daddr, dif),
                          [&] { return inet_ehashfn(net, daddr, hnum, saddr, sport); });
        }
        result = best.result;
        hiscore = best.score;
    }
    if (get_nulls_value(node) != hash + LISTENING_NULLS_BASE)
        goto begin;
    if (result) {
        if (unlikely(!atomic_inc_not_zero(&result->sk_refcnt)))
            result = nullptr;
        else if (unlikely(compute_score(result, net, hnum, daddr, dif) < hiscore)) {
            sock_put(result);
            goto begin;
        }
    }
    rcu_read_unlock();
    return result;
}
EXPORT_SYMBOL_GPL(__inet_lookup_listener);

int __inet_hash_nolisten(struct sock *sk, struct inet_timewait_sock *tw)
{
    struct inet_hashinfo *hashinfo = sk->sk_prot->h.hashinfo;
    int twrefcnt = 0;

    // A second link would corrupt the chain it is on.
    if (WARN_ON(!sk_nulls_unhashed(sk)))
        return 0;
    sk->sk_hash = inet_sk_ehashfn(sk);
    struct inet_ehash_bucket *head = inet_ehash_bucket(hashinfo, sk->sk_hash);
    {
        spin_guard g(inet_ehash_lockp(hashinfo, sk->sk_hash));
        hlist_nulls_add_head_rcu(&sk->sk_nulls_node, &head->chain);
        if (tw) {
            WARN_ON(sk->sk_hash != tw->tw_hash);
            twrefcnt = inet_twsk_unhash(tw);
        }
    }
    sock_prot_inuse_add(sock_net(sk), sk->sk_prot, 1);
    return twrefcnt;
}
EXPORT_SYMBOL_GPL(__inet_hash_nolisten);

void inet_hash(struct sock *sk)
{
    if (sk->sk_state == TCP_CLOSE)
        return;
    local_bh_disable();
    if (sk->sk_state != TCP_LISTEN) {
        __inet_hash_nolisten(sk, nullptr);
    } else if (!WARN_ON(!sk_nulls_unhashed(sk))) {
        struct inet_hashinfo *hashinfo = sk->sk_prot->h.hashinfo;
        struct inet_listen_hashbucket *ilb = &hashinfo->listening_hash[inet_sk_listen_hashfn(sk)];
        {
            spin_guard g(&ilb->lock);
            hlist_nulls_add_head_rcu(&sk->sk_nulls_node, &ilb->head);
        }
        sock_prot_inuse_add(sock_net(sk), sk->sk_prot, 1);
    }
    local_bh_enable();
}
EXPORT_SYMBOL_GPL(inet_hash);

void inet_unhash(struct sock *sk)
{
    if (sk_nulls_unhashed(sk))
        return;
    struct inet_hashinfo *hashinfo = sk->sk_prot->h.hashinfo;
    spinlock_t *lock = sk->sk_state == TCP_LISTEN
                           ? &hashinfo->listening_hash[inet_sk_listen_hashfn(sk)].lock
                           : inet_ehash_lockp(hashinfo, sk->sk_hash);
    bool was_hashed = false;
    {
        spin_guard_bh g(lock);
        if (!sk_nulls_unhashed(sk)) {
            hlist_nulls_del_init_rcu(&sk->sk_nulls_node);
            was_hashed = true;
        }
    }
    if (was_hashed)
        sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
}
EXPORT_SYMBOL_GPL(inet_unhash);

// ---- Bind buckets ---------------------------------------------------------------------------

// Caller holds head's lock.
struct inet_bind_bucket *inet_bind_bucket_create(struct kmem_cache *cachep, struct net *net,
                                                 struct inet_bind_hashbucket *head,
                                                 const unsigned short snum)
{
    auto *tb = (struct inet_bind_bucket *)kmem_cache_alloc(cachep, GFP_ATOMIC);
    if (!tb)
        return nullptr;
    tb->ib_net = net;
    tb->port = snum;
    tb->fastreuse = 0;
    tb->fastreuseport = 0;
    tb->fastuid = {};
    tb->num_owners = 0;
    INIT_HLIST_HEAD(&tb->owners);
    hlist_add_head(&tb->node, &head->chain);
    return tb;
}

// Caller holds the bucket's chain lock.
void inet_bind_bucket_destroy(struct kmem_cache *cachep, struct inet_bind_bucket *tb)
{
    if (hlist_empty(&tb->owners)) {
        __hlist_del(&tb->node);
        kmem_cache_free(cachep, tb);
    }
}

// Caller holds the bucket's chain lock.
void inet_bind_hash(struct sock *sk, struct inet_bind_bucket *tb, const unsigned short snum)
{
    struct inet_hashinfo *hashinfo = sk->sk_prot->h.hashinfo;
    atomic_inc(&hashinfo->bsockets);
    inet_sk(sk)->inet_num = snum;
    sk_add_bind_node(sk, &tb->owners);
    tb->num_owners++;
    inet_csk(sk)->icsk_bind_hash = tb;
}

void inet_put_port(struct sock *sk)
{
    struct inet_hashinfo *hashinfo = sk->sk_prot->h.hashinfo;
    const unsigned int bhash =
        inet_bhashfn(sock_net(sk), inet_sk(sk)->inet_num, hashinfo->bhash_size);
    struct inet_bind_hashbucket *head = &hashinfo->bhash[bhash];

    local_bh_disable();
    {
        spin_guard g(&head->lock);
        struct inet_bind_bucket *tb = inet_csk(sk)->icsk_bind_hash;
        if (!WARN_ON(!tb)) {
            atomic_dec(&hashinfo->bsockets);
            __sk_del_bind_node(sk);
            tb->num_owners--;
            inet_csk(sk)->icsk_bind_hash = nullptr;
            inet_sk(sk)->inet_num = 0;
            inet_bind_bucket_destroy(hashinfo->bind_bucket_cachep, tb);
        }
    }
    local_bh_enable();
}
EXPORT_SYMBOL(inet_put_port);

int __inet_inherit_port(struct sock *sk, struct sock *child)
{
    struct inet_hashinfo *hashinfo = sk->sk_prot->h.hashinfo;
    unsigned short port = inet_sk(child)->inet_num;
    const unsigned int bhash = inet_bhashfn(sock_net(sk), port, hashinfo->bhash_size);
    struct inet_bind_hashbucket *head = &hashinfo->bhash[bhash];

    spin_guard g(&head->lock);
    struct inet_bind_bucket *tb = inet_csk(sk)->icsk_bind_hash;
    if (!tb || tb->port != port) {
        // Redirected to this listener from another port.
        tb = inet_bind_bucket_find(head, sock_net(sk), port);
        if (!tb) {
            tb = inet_bind_bucket_create(hashinfo->bind_bucket_cachep, sock_net(sk), head, port);
            if (!tb)
                return -ENOMEM;
        }
    }
    inet_bind_hash(child, tb, port);
    return 0;
}
EXPORT_SYMBOL_GPL(__inet_inherit_port);

void sock_gen_put(struct sock *sk)
{
    if (!atomic_dec_and_test(&sk->sk_refcnt))
        return;
    if (sk->sk_state == TCP_TIME_WAIT)
        inet_twsk_free(inet_twsk(sk));
    else
        sk_free(sk);
}
EXPORT_SYMBOL_GPL(sock_gen_put);

// ---- Ports for outgoing connections ---------------------------------------------------------

int __inet_check_established(struct inet_timewait_death_row *death_row, struct sock *sk,
                             __u16 lport, struct inet_timewait_sock **twp)
{
    struct inet_hashinfo *hashinfo = death_row->hashinfo;
    struct inet_sock *inet = inet_sk(sk);
    __be32 daddr = inet->inet_rcv_saddr;
    __be32 saddr = inet->inet_daddr;
    int dif = sk->sk_bound_dev_if;
    const u64 acookie = inet_addr_cookie(saddr, daddr);
    const u32 ports = inet_ports_cookie(inet->inet_dport, lport);
    struct net *net = sock_net(sk);
    unsigned int hash = inet_ehashfn(net, daddr, lport, saddr, inet->inet_dport);
    struct inet_ehash_bucket *head = inet_ehash_bucket(hashinfo, hash);
    spinlock_t *lock = inet_ehash_lockp(hashinfo, hash);
    struct inet_timewait_sock *tw = nullptr;
    int twrefcnt = 0;
    struct sock *sk2;
    const struct hlist_nulls_node *node;

    spin_lock(lock);
    sk_nulls_for_each(sk2, node, &head->chain) {
        if (sk2->sk_hash != hash || !inet_match(sk2, net, hash, acookie, ports, dif))
            continue;
        if (sk2->sk_state == TCP_TIME_WAIT) {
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
    inet->inet_num = lport;
    inet->inet_sport = htons(lport);
    sk->sk_hash = hash;
    WARN_ON(!sk_nulls_unhashed(sk));
    hlist_nulls_add_head_rcu(&sk->sk_nulls_node, &head->chain);
    if (tw) {
        twrefcnt = inet_twsk_unhash(tw);
        NET_INC_STATS_BH(net, NET_MIB_TIMEWAITRECYCLED);
    }
    spin_unlock(lock);
    if (twrefcnt)
        inet_twsk_put(tw);
    sock_prot_inuse_add(sock_net(sk), sk->sk_prot, 1);

    if (twp) {
        *twp = tw;
    } else if (tw) {
        inet_twsk_deschedule(tw, death_row);
        inet_twsk_put(tw);
    }
    return 0;
}
EXPORT_SYMBOL_GPL(__inet_check_established);

int __inet_hash_connect(struct inet_timewait_death_row *death_row, struct sock *sk,
                        u32 port_offset,
                        int (*check_established)(struct inet_timewait_death_row *,
                                                 struct sock *, __u16,
                                                 struct inet_timewait_sock **),
                        int (*hash)(struct sock *sk, struct inet_timewait_sock *twp))
{
    // Where the next search starts; a lost update only moves that start.
    static u32 hint;
    struct inet_hashinfo *hashinfo = death_row->hashinfo;
    const unsigned short snum = inet_sk(sk)->inet_num;
    struct net *net = sock_net(sk);
    struct inet_bind_hashbucket *head;
    struct inet_bind_bucket *tb;
    int ret;

    if (!snum) {
        int low, high;
        u32 i, port = 0;
        u32 offset = hint + port_offset;
        struct inet_timewait_sock *tw = nullptr;
        int twrefcnt = 1;

        inet_get_local_port_range(net, &low, &high);
        int remaining = (high - low) + 1;
        if (remaining < 1)
            return -EADDRNOTAVAIL;

        local_bh_disable();
        for (i = 1; i <= (u32)remaining; i++) {
            port = (u32)low + (i + offset) % (u32)remaining;
            if (inet_is_reserved_local_port((int)port))
                continue;
            head = &hashinfo->bhash[inet_bhashfn(net, (unsigned short)port, hashinfo->bhash_size)];
            spin_lock(&head->lock);
            tb = inet_bind_bucket_find(head, net, (unsigned short)port);
            if (tb) {
                // Held by an explicit bind: never shared through a connect.
                if (tb->fastreuse >= 0 || tb->fastreuseport >= 0)
                    goto next_port;
                WARN_ON(hlist_empty(&tb->owners));
                if (!check_established(death_row, sk, (__u16)port, &tw))
                    goto ok;
                goto next_port;
            }
            tb = inet_bind_bucket_create(hashinfo->bind_bucket_cachep, net, head,
                                         (unsigned short)port);
            if (!tb) {
                spin_unlock(&head->lock);
                break;
            }
            tb->fastreuse = -1;
            tb->fastreuseport = -1;
            goto ok;
        next_port:
            spin_unlock(&head->lock);
        }
        local_bh_enable();
        return -EADDRNOTAVAIL;

    ok:
        hint += i;
        inet_bind_hash(sk, tb, (unsigned short)port);
        if (sk_nulls_unhashed(sk)) {
            inet_sk(sk)->inet_sport = htons((u16)port);
            twrefcnt += hash(sk, tw);
        }
        if (tw)
            twrefcnt += inet_twsk_bind_unhash(tw, hashinfo);
        spin_unlock(&head->lock);
        if (tw) {
            inet_twsk_deschedule(tw, death_row);
            while (twrefcnt) {
                twrefcnt--;
                inet_twsk_put(tw);
            }
        }
        ret = 0;
        goto out;
    }

    head = &hashinfo->bhash[inet_bhashfn(net, snum, hashinfo->bhash_size)];
    tb = inet_csk(sk)->icsk_bind_hash;
    spin_lock_bh(&head->lock);
    if (tb && tb->owners.first == &sk->sk_bind_node && !sk->sk_bind_node.next) {
        // The only owner of its port: no other connection can share it.
        hash(sk, nullptr);
        spin_unlock_bh(&head->lock);
        return 0;
    }
    spin_unlock(&head->lock);
    // No TIME-WAIT socket is handed back: it is descheduled there.
    ret = check_established(death_row, sk, snum, nullptr);
out:
    local_bh_enable();
    return ret;
}

int inet_hash_connect(struct inet_timewait_death_row *death_row, struct sock *sk)
{
    struct inet_sock *inet = inet_sk(sk);
    return __inet_hash_connect(death_row, sk,
                               secure_ipv4_port_ephemeral(inet->inet_rcv_saddr, inet->inet_daddr,
                                                          inet->inet_dport),
                               __inet_check_established, __inet_hash_nolisten);
}
EXPORT_SYMBOL_GPL(inet_hash_connect);

} // extern "C"
