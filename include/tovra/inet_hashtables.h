#pragma once
// Connection hash tables: established and TIME-WAIT sockets by address and
// port quadruple, listeners by local port, and the bind buckets that record
// who holds each local port. Readers walk the chains under RCU; writers take
// the bucket locks.
#include <tovra/types.h>
#include <tovra/list.h>
#include <tovra/list_nulls.h>
#include <tovra/spinlock.h>
#include <tovra/atomic.h>
#include <tovra/byteorder.h>
#include <tovra/uidgid.h>
#include <tovra/sock.h>
#include <tovra/net_utils.h>

struct net;
struct kmem_cache;
struct inet_timewait_sock;
struct inet_timewait_death_row;

// One chain of the established hash; it ends in the marker of its bucket.
struct inet_ehash_bucket {
    struct hlist_nulls_head chain;
};

// The owners of one local port of one namespace.
struct inet_bind_bucket {
    struct net *ib_net;
    unsigned short port;                // host order
    signed char fastreuse;              // 1 all allow reuse, 0 not, -1 made by connect
    signed char fastreuseport;          // the same for port sharing
    kuid_t fastuid;                     // owners' user while fastreuseport is 1
    int num_owners;
    struct hlist_node node;             // in its bhash chain
    struct hlist_head owners;           // sockets and TIME-WAIT socks, by skc_bind_node
};

static inline struct net *ib_net(const struct inet_bind_bucket *ib)
{
    return ib->ib_net;
}

#define inet_bind_bucket_for_each(tb, head) \
    hlist_for_each_entry(tb, head, node)

struct inet_bind_hashbucket {
    spinlock_t lock;                    // guards chain and its buckets' owners and flags
    struct hlist_head chain;
};

// The bind bucket of (net, port) in head, or null; head's lock is held.
static inline struct inet_bind_bucket *inet_bind_bucket_find(struct inet_bind_hashbucket *head,
                                                             const struct net *net,
                                                             unsigned short port)
{
    struct inet_bind_bucket *tb;
    inet_bind_bucket_for_each(tb, &head->chain) {
        if (net_eq(ib_net(tb), net) && tb->port == port)
            return tb;
    }
    return nullptr;
}

// Listening buckets end in the marker bucket + LISTENING_NULLS_BASE.
#define LISTENING_NULLS_BASE    (1U << 29)
#define INET_LHTABLE_SIZE       32

// Each on its own cache line: listeners of different ports do not share one.
struct alignas(64) inet_listen_hashbucket {
    spinlock_t lock;                    // guards head
    struct hlist_nulls_head head;
};

struct inet_hashinfo {
    struct inet_ehash_bucket *ehash;
    spinlock_t *ehash_locks;            // bucket h is guarded by lock h & ehash_locks_mask
    unsigned int ehash_mask;
    unsigned int ehash_locks_mask;

    struct inet_bind_hashbucket *bhash;
    unsigned int bhash_size;            // a power of two
    struct kmem_cache *bind_bucket_cachep;

    struct inet_listen_hashbucket listening_hash[INET_LHTABLE_SIZE];
    atomic_t bsockets;                  // sockets bound through bhash
};

static inline struct inet_ehash_bucket *inet_ehash_bucket(struct inet_hashinfo *hashinfo,
                                                         unsigned int hash)
{
    return &hashinfo->ehash[hash & hashinfo->ehash_mask];
}

static inline spinlock_t *inet_ehash_lockp(struct inet_hashinfo *hashinfo, unsigned int hash)
{
    return &hashinfo->ehash_locks[hash & hashinfo->ehash_locks_mask];
}

static inline unsigned int inet_lhashfn(const struct net *net, unsigned short num)
{
    return (num + net_hash_mix(net)) & (INET_LHTABLE_SIZE - 1);
}

static inline unsigned int inet_bhashfn(const struct net *net, unsigned short lport,
                                        unsigned int bhash_size)
{
    return (lport + net_hash_mix(net)) & (bhash_size - 1);
}

static inline unsigned int inet_sk_listen_hashfn(const struct sock *sk)
{
    return inet_lhashfn(sk->sk_net, sk->__sk_common.skc_num);
}

// The address and port pairs as the socket's common part stores them:
// remote first, local second.
static inline u64 inet_addr_cookie(__be32 saddr, __be32 daddr)
{
    return (u64)saddr | ((u64)daddr << 32);
}

static inline u32 inet_ports_cookie(__be16 sport, u16 hnum)
{
    return (u32)sport | ((u32)hnum << 16);
}

extern "C" {
void inet_hashinfo_init(struct inet_hashinfo *h);
unsigned int inet_ehashfn(const struct net *net, const __be32 laddr, const u16 lport,
                          const __be32 faddr, const __be16 fport);

struct sock *__inet_lookup_established(struct net *net, struct inet_hashinfo *hashinfo,
                                       const __be32 saddr, const __be16 sport,
                                       const __be32 daddr, const u16 hnum, const int dif);
struct sock *__inet_lookup_listener(struct net *net, struct inet_hashinfo *hashinfo,
                                    const __be32 saddr, const __be16 sport,
                                    const __be32 daddr, const unsigned short hnum,
                                    const int dif);

void inet_hash(struct sock *sk);
void inet_unhash(struct sock *sk);
int __inet_hash_nolisten(struct sock *sk, struct inet_timewait_sock *tw);

struct inet_bind_bucket *inet_bind_bucket_create(struct kmem_cache *cachep, struct net *net,
                                                 struct inet_bind_hashbucket *head,
                                                 const unsigned short snum);
void inet_bind_bucket_destroy(struct kmem_cache *cachep, struct inet_bind_bucket *tb);
void inet_bind_hash(struct sock *sk, struct inet_bind_bucket *tb, const unsigned short snum);
void inet_put_port(struct sock *sk);
int __inet_inherit_port(struct sock *sk, struct sock *child);

int __inet_hash_connect(struct inet_timewait_death_row *death_row, struct sock *sk,
                        u32 port_offset,
                        int (*check_established)(struct inet_timewait_death_row *,
                                                 struct sock *, __u16,
                                                 struct inet_timewait_sock **),
                        int (*hash)(struct sock *sk, struct inet_timewait_sock *twp));
int inet_hash_connect(struct inet_timewait_death_row *death_row, struct sock *sk);
int __inet_check_established(struct inet_timewait_death_row *death_row, struct sock *sk,
                             __u16 lport, struct inet_timewait_sock **twp);

// Drops a reference on a full or TIME-WAIT socket.
void sock_gen_put(struct sock *sk);
}

// Both lookups: an established or TIME-WAIT socket first, then a listener.
static inline struct sock *__inet_lookup(struct net *net, struct inet_hashinfo *hashinfo,
                                         const __be32 saddr, const __be16 sport,
                                         const __be32 daddr, const __be16 dport, const int dif)
{
    u16 hnum = ntohs(dport);
    struct sock *sk = __inet_lookup_established(net, hashinfo, saddr, sport, daddr, hnum, dif);
    return sk ? sk : __inet_lookup_listener(net, hashinfo, saddr, sport, daddr, hnum, dif);
}
