#pragma once
// A connection table of the suites' own: a small established hash (so that
// keys can be chosen for a bucket), a bind hash, a protocol whose sockets
// are TCP-sized and hashed by the table's functions, its TIME-WAIT objects,
// and a death row. TCP's own table is sized by TCP start-up, which these
// suites do not need.
#include <tovra/tcp.h>
#include <tovra/inet_hashtables.h>
#include <tovra/inet_timewait_sock.h>
#include <tovra/inet_connection_sock.h>
#include <tovra/net_namespace.h>
#include <tovra/percpu.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/ktest.h>
#include <tovra/sched.h>
#include "ipv4_ktest.h"

namespace inet_hash_ktest {

using ipv4_ktest::ip4;

constexpr unsigned int EHASH_SIZE = 8;
constexpr unsigned int EHASH_LOCKS = 4;
constexpr unsigned int BHASH_SIZE = 16;

inline struct inet_hashinfo table;
inline struct inet_ehash_bucket ehash[EHASH_SIZE];
inline spinlock_t ehash_locks[EHASH_LOCKS];
inline struct inet_bind_hashbucket bhash[BHASH_SIZE];

// TIME-WAIT objects freed, and when the last one went.
inline atomic_t tw_freed = ATOMIC_INIT(0);
inline unsigned long tw_freed_at;
// Whether the protocol lets a connect take over a TIME-WAIT pair.
inline bool tw_unique_accepts;

// Frees made by one task (the one killing by hand), apart from those of
// the work item and the timers.
inline struct task_struct *tw_counting_task;
inline atomic_t tw_freed_by_task = ATOMIC_INIT(0);

inline void test_twsk_destructor(struct sock *sk)
{
    tw_freed_at = jiffies;
    if (current == READ_ONCE(tw_counting_task))
        atomic_inc(&tw_freed_by_task);
    atomic_inc(&tw_freed);
}

// Takes a reference when it accepts, as the caller then owns the object.
inline int test_twsk_unique(struct sock *sk, struct sock *sktw, void *twp)
{
    if (!tw_unique_accepts)
        return 0;
    sock_hold(sktw);
    return 1;
}

inline struct timewait_sock_ops tw_ops = {
    .twsk_slab = nullptr,
    .twsk_slab_name = nullptr,
    .twsk_obj_size = sizeof(struct tcp_timewait_sock),
    .twsk_unique = test_twsk_unique,
    .twsk_destructor = test_twsk_destructor,
};

inline struct proto prot = {
    .hash = inet_hash,
    .unhash = inet_unhash,
    .max_header = MAX_TCP_HEADER,
    .obj_size = sizeof(struct tcp_sock),
    .slab_flags = (int)SLAB_DESTROY_BY_RCU,
    .twsk_prot = &tw_ops,
    .h = { .hashinfo = &table },
    .name = "INETHASHTEST",
};
inline struct inet_timewait_death_row death_row =
    INET_TIMEWAIT_DEATH_ROW_INIT(death_row, TCP_TIMEWAIT_LEN / INET_TWDR_TWKILL_SLOTS, &table,
                                 100);

// Sets the table and the protocol up once per boot.
inline bool ready()
{
    static bool done;
    static bool ok;
    if (done)
        return ok;
    done = true;
    if (!ipv4_ktest::ensure_ipv4_state(&init_net))
        return false;
    table.ehash = ehash;
    table.ehash_mask = EHASH_SIZE - 1;
    for (unsigned int i = 0; i < EHASH_SIZE; i++)
        INIT_HLIST_NULLS_HEAD(&ehash[i].chain, i);
    for (auto &l : ehash_locks)
        spin_lock_init(&l);
    table.ehash_locks = ehash_locks;
    table.ehash_locks_mask = EHASH_LOCKS - 1;
    for (auto &b : bhash) {
        spin_lock_init(&b.lock);
        INIT_HLIST_HEAD(&b.chain);
    }
    table.bhash = bhash;
    table.bhash_size = BHASH_SIZE;
    table.bind_bucket_cachep = kmem_cache_create("inethashtest_bind_bucket",
                                                 sizeof(struct inet_bind_bucket), 0,
                                                 SLAB_HWCACHE_ALIGN, nullptr);
    inet_hashinfo_init(&table);
    ok = table.bind_bucket_cachep && proto_register(&prot, 1) == 0;
    return ok;
}

// A socket of the protocol in state `state` with the given quadruple
// (local address and port, remote address and port), not yet hashed.
inline struct sock *make_sock(int state, __be32 laddr, u16 lport, __be32 raddr, u16 rport,
                              struct net *net = &init_net)
{
    struct sock *sk = sk_alloc(net, PF_INET, GFP_KERNEL, &prot);
    if (!sk)
        return nullptr;
    sock_init_data(nullptr, sk);
    struct inet_sock *inet = inet_sk(sk);
    inet->inet_rcv_saddr = inet->inet_saddr = laddr;
    inet->inet_num = lport;
    inet->inet_sport = htons(lport);
    inet->inet_daddr = raddr;
    inet->inet_dport = htons(rport);
    sk->sk_state = (unsigned char)state;
    return sk;
}

// Unhashed, port released, last reference dropped.
inline void drop_sock(struct sock *sk)
{
    if (!sk)
        return;
    inet_unhash(sk);
    if (inet_csk(sk)->icsk_bind_hash)
        inet_put_port(sk);
    sock_put(sk);
}

// Binds sk to its port through the bind hash: as an explicit bind would,
// or with -1 as the port search of a connect does.
inline bool bind_port(struct sock *sk, signed char fastreuse = 0)
{
    unsigned short port = inet_sk(sk)->inet_num;
    struct inet_bind_hashbucket *head =
        &table.bhash[inet_bhashfn(sock_net(sk), port, table.bhash_size)];
    spin_guard_bh g(&head->lock);
    struct inet_bind_bucket *tb;
    inet_bind_bucket_for_each(tb, &head->chain) {
        if (net_eq(ib_net(tb), sock_net(sk)) && tb->port == port)
            break;
    }
    if (!tb) {
        tb = inet_bind_bucket_create(table.bind_bucket_cachep, sock_net(sk), head, port);
        if (!tb)
            return false;
        tb->fastreuse = fastreuse;
        tb->fastreuseport = fastreuse < 0 ? fastreuse : 0;
    }
    inet_bind_hash(sk, tb, port);
    return true;
}

// The bucket of (net, port), or null.
inline struct inet_bind_bucket *bucket_of(struct net *net, unsigned short port)
{
    struct inet_bind_hashbucket *head = &table.bhash[inet_bhashfn(net, port, table.bhash_size)];
    spin_guard_bh g(&head->lock);
    struct inet_bind_bucket *tb;
    inet_bind_bucket_for_each(tb, &head->chain) {
        if (net_eq(ib_net(tb), net) && tb->port == port)
            return tb;
    }
    return nullptr;
}

// Entries on the established chains, TIME-WAIT ones included.
inline int ehash_entries()
{
    int n = 0;
    for (unsigned int i = 0; i < EHASH_SIZE; i++) {
        spin_guard_bh g(&ehash_locks[i & (EHASH_LOCKS - 1)]);
        const struct hlist_nulls_node *node;
        for (node = ehash[i].chain.first; !is_a_nulls(node); node = node->next)
            n++;
    }
    return n;
}

// A local port whose quadruple hashes to bucket `slot`.
inline u16 port_for_bucket(unsigned int slot, __be32 laddr, __be32 raddr, u16 rport,
                           u16 from = 20000)
{
    for (u16 p = from;; p++) {
        if ((inet_ehashfn(&init_net, laddr, p, raddr, htons(rport)) & table.ehash_mask) == slot)
            return p;
    }
}

// The namespace counter `field` summed over the CPUs.
inline u64 net_mib(struct net *net, int field)
{
    u64 sum = 0;
    int cpu;
    for_each_possible_cpu(cpu)
        sum += per_cpu_ptr(net->mib.net_statistics, cpu)->mibs[field];
    return sum;
}

// Sets the namespace's automatic port range for a case's lifetime.
class port_range {
public:
    port_range(int low, int high)
    {
        inet_get_local_port_range(&init_net, &low_, &high_);
        set(low, high);
    }
    ~port_range() { set(low_, high_); }
    port_range(const port_range &) = delete;

private:
    static void set(int low, int high)
    {
        write_seqlock(&init_net.ipv4.sysctl_local_ports.lock);
        init_net.ipv4.sysctl_local_ports.range[0] = low;
        init_net.ipv4.sysctl_local_ports.range[1] = high;
        write_sequnlock(&init_net.ipv4.sysctl_local_ports.lock);
    }
    int low_, high_;
};

} // namespace inet_hash_ktest
