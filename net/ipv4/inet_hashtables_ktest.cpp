// The connection tables: exact lookups by quadruple and bound device, the
// listener scores and port sharing, bind buckets and inherited ports, the
// port search of a connect with TIME-WAIT pairs taken over, lock-free
// readers that follow a socket into another chain, and four CPUs
// inserting and looking up at once.
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include <tovra/cpumask.h>
#include <tovra/new.h>
#include "inet_hash_ktest.h"

using namespace inet_hash_ktest;

namespace {

const __be32 LOCAL = ip4(10, 1, 0, 1);
const __be32 OTHER_LOCAL = ip4(10, 1, 0, 2);
const __be32 PEER = ip4(192, 0, 2, 10);
const __be32 PEER2 = ip4(192, 0, 2, 11);

struct sock *lookup_est(__be32 saddr, u16 sport, __be32 daddr, u16 dport, int dif = 0,
                        struct net *net = &init_net)
{
    return __inet_lookup_established(net, &table, saddr, htons(sport), daddr, dport, dif);
}

struct sock *lookup_listener(__be32 saddr, u16 sport, __be32 daddr, u16 dport, int dif = 0)
{
    return __inet_lookup_listener(&init_net, &table, saddr, htons(sport), daddr, dport, dif);
}

// The lookup's result, with its reference dropped.
struct sock *found(struct sock *sk)
{
    if (sk)
        sock_gen_put(sk);
    return sk;
}

} // namespace

// A connected socket is found by its exact quadruple (and bound device)
// only, with a reference; once unhashed, not at all.
KTEST(inet_hash, established_lookup_matches_the_whole_quadruple)
{
    KASSERT(ready());
    int inuse = sock_prot_inuse_get(&init_net, &prot);
    struct sock *a = make_sock(TCP_ESTABLISHED, LOCAL, 5000, PEER, 40000);
    struct sock *dev_bound = make_sock(TCP_ESTABLISHED, LOCAL, 5001, PEER, 40000);
    KASSERT(a && dev_bound);
    dev_bound->sk_bound_dev_if = 7;
    inet_hash(a);
    inet_hash(dev_bound);
    KEXPECT_EQ(sock_prot_inuse_get(&init_net, &prot), inuse + 2);
    KEXPECT_EQ(a->sk_hash, inet_ehashfn(&init_net, LOCAL, 5000, PEER, htons(40000)));

    struct sock *got = lookup_est(PEER, 40000, LOCAL, 5000);
    KEXPECT_EQ(got, a);
    KEXPECT_EQ(atomic_read(&a->sk_refcnt), 2, "the lookup holds a reference");
    found(got);
    KEXPECT_EQ(atomic_read(&a->sk_refcnt), 1, "the hash holds none of its own");

    struct {
        const char *what;
        __be32 saddr;
        u16 sport;
        __be32 daddr;
        u16 dport;
        int dif;
        struct sock *want;
    } rows[] = {
        { "another remote port", PEER, 40001, LOCAL, 5000, 0, nullptr },
        { "another remote address", PEER2, 40000, LOCAL, 5000, 0, nullptr },
        { "another local address", PEER, 40000, OTHER_LOCAL, 5000, 0, nullptr },
        { "another local port", PEER, 40000, LOCAL, 5002, 0, nullptr },
        { "addresses swapped", LOCAL, 5000, PEER, 40000, 0, nullptr },
        { "an unbound socket on any device", PEER, 40000, LOCAL, 5000, 3, a },
        { "a bound socket on its device", PEER, 40000, LOCAL, 5001, 7, dev_bound },
        { "a bound socket on another device", PEER, 40000, LOCAL, 5001, 3, nullptr },
    };
    for (auto &r : rows)
        KEXPECT_EQ(found(lookup_est(r.saddr, r.sport, r.daddr, r.dport, r.dif)), r.want, "%s",
                   r.what);

    // A socket whose count fell to zero is being freed: not handed out.
    atomic_set(&a->sk_refcnt, 0);
    KEXPECT_EQ(lookup_est(PEER, 40000, LOCAL, 5000), nullptr);
    atomic_set(&a->sk_refcnt, 1);

    inet_unhash(a);
    KEXPECT_EQ(found(lookup_est(PEER, 40000, LOCAL, 5000)), nullptr);
    KEXPECT_EQ(sock_prot_inuse_get(&init_net, &prot), inuse + 1);
    inet_unhash(a);
    KEXPECT_EQ(sock_prot_inuse_get(&init_net, &prot), inuse + 1, "a second unhash counts nothing");
    drop_sock(a);
    drop_sock(dev_bound);
    KEXPECT_EQ(sock_prot_inuse_get(&init_net, &prot), inuse);
    KEXPECT_EQ(ehash_entries(), 0);
}

// Listeners: an address or device binding adds 4 to the family's 2 (IPv6
// sockets 1); the most specific wins, ties go to the first in the chain.
KTEST(inet_hash, listener_scores_pick_the_most_specific)
{
    KASSERT(ready());
    const u16 port = 8080;
    struct sock *wild = make_sock(TCP_LISTEN, 0, port, 0, 0);
    struct sock *v6 = make_sock(TCP_LISTEN, 0, port, 0, 0);
    struct sock *addr = make_sock(TCP_LISTEN, LOCAL, port, 0, 0);
    struct sock *dev = make_sock(TCP_LISTEN, 0, port, 0, 0);
    struct sock *closed = make_sock(TCP_CLOSE, 0, port + 1, 0, 0);
    KASSERT(wild && v6 && addr && dev && closed);
    v6->sk_family = PF_INET6;
    dev->sk_bound_dev_if = 4;

    inet_hash(v6);
    KEXPECT_EQ(found(lookup_listener(PEER, 1, LOCAL, port)), v6, "an IPv6 listener takes IPv4");
    inet_hash(wild);
    KEXPECT_EQ(found(lookup_listener(PEER, 1, LOCAL, port)), wild, "2 beats 1");
    inet_hash(addr);
    KEXPECT_EQ(found(lookup_listener(PEER, 1, LOCAL, port)), addr, "6 beats 2");
    KEXPECT_EQ(found(lookup_listener(PEER, 1, OTHER_LOCAL, port)), wild,
               "a bound address must match");
    inet_hash(dev);
    // dev (6) went in last, at the head: it ties with addr and comes first.
    KEXPECT_EQ(found(lookup_listener(PEER, 1, LOCAL, port, 4)), dev);
    KEXPECT_EQ(found(lookup_listener(PEER, 1, LOCAL, port, 5)), addr, "a bound device must match");
    KEXPECT_EQ(found(lookup_listener(PEER, 1, LOCAL, port + 1)), nullptr);
    inet_hash(closed);
    KEXPECT(hlist_nulls_unhashed(&closed->sk_nulls_node), "closed sockets are not hashed");
    // The combined lookup takes a connection before a listener.
    struct sock *conn = make_sock(TCP_ESTABLISHED, LOCAL, port, PEER, 1);
    KASSERT(conn);
    inet_hash(conn);
    KEXPECT_EQ(found(__inet_lookup(&init_net, &table, PEER, htons(1), LOCAL, htons(port), 0)),
               conn);
    KEXPECT_EQ(found(__inet_lookup(&init_net, &table, PEER, htons(2), LOCAL, htons(port), 0)),
               addr);
    struct sock *const each1[] = { wild, v6, addr, dev, closed, conn };
    for (struct sock *sk : each1)
        drop_sock(sk);
    KEXPECT_EQ(found(lookup_listener(PEER, 1, LOCAL, port)), nullptr);
}

// Listeners sharing a port: one peer always reaches the same one, and
// peers spread over all of them.
KTEST(inet_hash, port_sharing_keeps_each_peer_on_one_listener)
{
    KASSERT(ready());
    const u16 port = 8081;
    constexpr int N = 3;
    struct sock *ls[N];
    for (auto &sk : ls) {
        sk = make_sock(TCP_LISTEN, 0, port, 0, 0);
        KASSERT(sk);
        sk->sk_reuseport = 1;
        inet_hash(sk);
    }
    int hits[N] = {};
    for (int peer = 0; peer < 300; peer++) {
        __be32 saddr = ip4(198, 51, 100, (u8)(peer % 200));
        u16 sport = (u16)(30000 + peer);
        struct sock *first = found(lookup_listener(saddr, sport, LOCAL, port));
        for (int again = 0; again < 3; again++)
            KEXPECT_EQ(found(lookup_listener(saddr, sport, LOCAL, port)), first, "peer %d", peer);
        for (int i = 0; i < N; i++)
            hits[i] += first == ls[i];
    }
    for (int i = 0; i < N; i++)
        KEXPECT(hits[i] >= 30, "listener %d took %d of 300 peers", i, hits[i]);
    KEXPECT_EQ(hits[0] + hits[1] + hits[2], 300);
    // Without sharing on the first in the chain, it alone takes all.
    ls[N - 1]->sk_reuseport = 0;
    for (int peer = 0; peer < 20; peer++)
        KEXPECT_EQ(found(lookup_listener(PEER, (u16)(1000 + peer), LOCAL, port)), ls[N - 1]);
    for (auto sk : ls)
        drop_sock(sk);
}

// Bind buckets hold their owners, live while they have one, and a child
// inherits its listener's bucket or one of its own port.
KTEST(inet_hash, bind_buckets_live_while_they_have_owners)
{
    KASSERT(ready());
    int bsockets = atomic_read(&table.bsockets);
    struct sock *a = make_sock(TCP_CLOSE, LOCAL, 6000, 0, 0);
    struct sock *b = make_sock(TCP_CLOSE, OTHER_LOCAL, 6000, 0, 0);
    KASSERT(a && b);
    KASSERT(bind_port(a) && bind_port(b));
    struct inet_bind_bucket *tb = bucket_of(&init_net, 6000);
    KASSERT(tb);
    KEXPECT_EQ(tb->num_owners, 2);
    KEXPECT_EQ(inet_csk(a)->icsk_bind_hash, tb);
    KEXPECT_EQ(inet_csk(b)->icsk_bind_hash, tb);
    KEXPECT_EQ(atomic_read(&table.bsockets), bsockets + 2);

    // A child on the listener's port shares its bucket; one redirected
    // from another port gets (or makes) that port's bucket.
    struct sock *child = make_sock(TCP_SYN_RECV, LOCAL, 6000, PEER, 1234);
    struct sock *redirected = make_sock(TCP_SYN_RECV, LOCAL, 6001, PEER, 1235);
    KASSERT(child && redirected);
    KEXPECT_EQ(__inet_inherit_port(a, child), 0);
    KEXPECT_EQ(inet_csk(child)->icsk_bind_hash, tb);
    KEXPECT_EQ(tb->num_owners, 3);
    KEXPECT_EQ(__inet_inherit_port(a, redirected), 0);
    struct inet_bind_bucket *tb2 = bucket_of(&init_net, 6001);
    KEXPECT(tb2 && tb2 != tb);
    KEXPECT_EQ(inet_csk(redirected)->icsk_bind_hash, tb2);

    inet_put_port(a);
    KEXPECT_EQ(inet_sk(a)->inet_num, 0);
    KEXPECT_EQ(inet_csk(a)->icsk_bind_hash, nullptr);
    KEXPECT_EQ(bucket_of(&init_net, 6000), tb);
    KEXPECT_EQ(tb->num_owners, 2);
    inet_put_port(b);
    inet_put_port(child);
    KEXPECT_EQ(bucket_of(&init_net, 6000), nullptr, "freed with its last owner");
    inet_put_port(redirected);
    KEXPECT_EQ(bucket_of(&init_net, 6001), nullptr);
    KEXPECT_EQ(atomic_read(&table.bsockets), bsockets);
    struct sock *const each2[] = { a, b, child, redirected };
    for (struct sock *sk : each2)
        drop_sock(sk);
}

// The port search of a connect: a one-port range, an empty range, reserved
// ports, ports of explicit binds, and a quadruple held by a connection.
KTEST(inet_hash, connect_port_search)
{
    KASSERT(ready());
    {
        port_range r(41000, 41000);
        struct sock *a = make_sock(TCP_SYN_SENT, LOCAL, 0, PEER, 80);
        struct sock *b = make_sock(TCP_SYN_SENT, LOCAL, 0, PEER, 80);
        struct sock *c = make_sock(TCP_SYN_SENT, LOCAL, 0, PEER2, 80);
        KASSERT(a && b && c);
        KEXPECT_EQ(inet_hash_connect(&death_row, a), 0);
        KEXPECT_EQ(inet_sk(a)->inet_num, 41000);
        KEXPECT_EQ(inet_sk(a)->inet_sport, htons(41000));
        struct inet_bind_bucket *tb = bucket_of(&init_net, 41000);
        KASSERT(tb);
        KEXPECT_EQ(tb->fastreuse, -1);
        KEXPECT_EQ(tb->fastreuseport, -1);
        KEXPECT_EQ(found(lookup_est(PEER, 80, LOCAL, 41000)), a);
        // The pair is held by a connection: no port is left.
        KEXPECT_EQ(inet_hash_connect(&death_row, b), -EADDRNOTAVAIL);
        KEXPECT(hlist_nulls_unhashed(&b->sk_nulls_node));
        // Another destination shares the connect-made port.
        KEXPECT_EQ(inet_hash_connect(&death_row, c), 0);
        KEXPECT_EQ(inet_sk(c)->inet_num, 41000);
        KEXPECT_EQ(tb->num_owners, 2);
        struct sock *const each3[] = { a, b, c };
        for (struct sock *sk : each3)
            drop_sock(sk);
        KEXPECT_EQ(bucket_of(&init_net, 41000), nullptr);
    }
    {
        port_range r(41001, 41000);
        struct sock *a = make_sock(TCP_SYN_SENT, LOCAL, 0, PEER, 80);
        KASSERT(a);
        KEXPECT_EQ(inet_hash_connect(&death_row, a), -EADDRNOTAVAIL, "high below low");
        drop_sock(a);
    }
    {
        port_range r(41002, 41003);
        set_bit(41002, sysctl_local_reserved_ports);
        set_bit(41003, sysctl_local_reserved_ports);
        struct sock *a = make_sock(TCP_SYN_SENT, LOCAL, 0, PEER, 80);
        KASSERT(a);
        KEXPECT_EQ(inet_hash_connect(&death_row, a), -EADDRNOTAVAIL, "all reserved");
        clear_bit(41003, sysctl_local_reserved_ports);
        KEXPECT_EQ(inet_hash_connect(&death_row, a), 0);
        KEXPECT_EQ(inet_sk(a)->inet_num, 41003);
        clear_bit(41002, sysctl_local_reserved_ports);
        drop_sock(a);
    }
    {
        // A port held by an explicit bind is never shared by a connect.
        port_range r(41004, 41004);
        struct sock *bound = make_sock(TCP_CLOSE, 0, 41004, 0, 0);
        struct sock *a = make_sock(TCP_SYN_SENT, LOCAL, 0, PEER, 80);
        KASSERT(bound && a && bind_port(bound, 1));
        KEXPECT_EQ(inet_hash_connect(&death_row, a), -EADDRNOTAVAIL);
        drop_sock(bound);
        KEXPECT_EQ(inet_hash_connect(&death_row, a), 0);
        drop_sock(a);
    }
    {
        // A socket bound to its port alone is hashed at once; with another
        // owner its quadruple is checked.
        struct sock *a = make_sock(TCP_SYN_SENT, LOCAL, 41005, PEER, 80);
        struct sock *b = make_sock(TCP_SYN_SENT, LOCAL, 41005, PEER, 80);
        KASSERT(a && b && bind_port(a) && bind_port(b));
        KEXPECT_EQ(inet_hash_connect(&death_row, a), 0);
        KEXPECT_EQ(found(lookup_est(PEER, 80, LOCAL, 41005)), a);
        KEXPECT_EQ(inet_hash_connect(&death_row, b), -EADDRNOTAVAIL);
        drop_sock(a);
        drop_sock(b);
    }
    KEXPECT_EQ(ehash_entries(), 0);
}

// A connect whose quadruple a TIME-WAIT socket holds takes it over when the
// protocol allows it: counted, the TIME-WAIT socket gone from both tables
// and freed; refused, the connect finds no port.
KTEST(inet_hash, connect_takes_over_a_time_wait_pair)
{
    KASSERT(ready());
    port_range r(42000, 42000);
    const bool each4[] = { false, true };
    for (bool accepts : each4) {
        tw_unique_accepts = accepts;
        // A closed connection from 42000 to PEER:80 in TIME-WAIT.
        struct sock *old = make_sock(TCP_ESTABLISHED, LOCAL, 42000, PEER, 80);
        KASSERT(old && bind_port(old, -1));
        inet_hash(old);
        struct inet_timewait_sock *tw = inet_twsk_alloc(old, TCP_TIME_WAIT);
        KASSERT(tw);
        __inet_twsk_hashdance(tw, old, &table);
        inet_twsk_schedule(tw, &death_row, TCP_TIMEWAIT_LEN, TCP_TIMEWAIT_LEN);
        inet_twsk_put(tw);
        drop_sock(old);
        KEXPECT_EQ(atomic_read(&tw->tw_refcnt), 3, "chain, bucket and death row");

        int freed = atomic_read(&tw_freed);
        u64 recycled = net_mib(&init_net, NET_MIB_TIMEWAITRECYCLED);
        struct sock *sk = make_sock(TCP_SYN_SENT, LOCAL, 0, PEER, 80);
        KASSERT(sk);
        int err = inet_hash_connect(&death_row, sk);
        if (!accepts) {
            KEXPECT_EQ(err, -EADDRNOTAVAIL);
            KEXPECT_EQ(found(lookup_est(PEER, 80, LOCAL, 42000)), (struct sock *)tw);
            // Killed by hand, as its timer would: the caller's reference
            // is the last.
            atomic_inc(&tw->tw_refcnt);
            inet_twsk_deschedule(tw, &death_row);
            KEXPECT_EQ(atomic_read(&tw->tw_refcnt), 1);
            inet_twsk_put(tw);
        } else {
            KEXPECT_EQ(err, 0);
            KEXPECT_EQ(inet_sk(sk)->inet_num, 42000);
            KEXPECT_EQ(found(lookup_est(PEER, 80, LOCAL, 42000)), sk);
            KEXPECT_EQ(net_mib(&init_net, NET_MIB_TIMEWAITRECYCLED), recycled + 1);
        }
        KEXPECT_EQ(atomic_read(&tw_freed), freed + 1, "accepts %d", accepts);
        drop_sock(sk);
        KEXPECT_EQ(bucket_of(&init_net, 42000), nullptr);
    }
    tw_unique_accepts = false;
    KEXPECT_EQ(death_row.tw_count, 0);
    KEXPECT_EQ(ehash_entries(), 0);
}

namespace {

// Readers on the other CPUs look up `target`, which sits in its chain
// behind `mover`; meanwhile this CPU moves `mover` to another chain and
// back, so a reader standing on it follows it out of the chain.
atomic_t movers_done;
atomic_t misses;
atomic_t reader_progress;
atomic_t readers_started;

constexpr int MOVES = 200000;
constexpr int LOOKUPS = 200000;
// Moves after which readers that have not caught up are starved.
constexpr int MAX_MOVES = 250 * MOVES;

} // namespace

KTEST(inet_hash, readers_that_leave_their_chain_start_over)
{
    KASSERT(ready());
    if (num_online_cpus() < 2)
        return;
    const u16 rport = 9000;
    u16 target_port = port_for_bucket(1, LOCAL, PEER, rport);
    u16 mover_a = port_for_bucket(1, LOCAL, PEER, rport, (u16)(target_port + 1));
    u16 mover_b = port_for_bucket(2, LOCAL, PEER, rport);
    struct sock *target = make_sock(TCP_ESTABLISHED, LOCAL, target_port, PEER, rport);
    struct sock *mover = make_sock(TCP_ESTABLISHED, LOCAL, mover_a, PEER, rport);
    if (!target || !mover) {
        drop_sock(target);
        drop_sock(mover);
    }
    KASSERT(target && mover);
    inet_hash(target);
    inet_hash(mover);
    atomic_set(&movers_done, 0);
    atomic_set(&misses, 0);
    atomic_set(&reader_progress, 0);
    atomic_set(&readers_started, 0);
    int writer = raw_smp_processor_id();
    int moves = 0;
    bool ok = net_ktest::on_every_cpu(
        [&](int cpu) {
            if (cpu == writer) {
                int readers = (int)num_online_cpus() - 1;
                sleep_until_done(&readers_started, readers, &readers_started);
                // Moves go on until the readers have looked often enough
                // too, however slowly the host runs them. Readers starved
                // by the moves (lookups that start over and over) end them
                // early, so that the case reports them: far behind, or
                // standing still for a minute.
                ktest_stall_guard readers_stuck(&reader_progress);
                for (int i = 0;; i++) {
                    if (i >= MOVES && (atomic_read(&reader_progress) >= LOOKUPS ||
                                       i >= MAX_MOVES || readers_stuck.stuck()))
                        break;
                    // Into bucket 2, then back to the head of bucket 1.
                    inet_unhash(mover);
                    inet_sk(mover)->inet_num = (i & 1) ? mover_a : mover_b;
                    inet_hash(mover);
                    moves = i + 1;
                }
                atomic_set(&movers_done, 1);
                return;
            }
            atomic_inc(&readers_started);
            while (!atomic_read(&movers_done)) {
                struct sock *sk = lookup_est(PEER, rport, LOCAL, target_port);
                if (sk != target)
                    atomic_inc(&misses);
                if (sk)
                    sock_gen_put(sk);
                atomic_inc(&reader_progress);
            }
        },
        &reader_progress);
    // The threads have ended either way: the sockets go even after a failure,
    // which would otherwise leave them to the cases after this one.
    KEXPECT(ok, "the threads got stuck after %d moves and %d lookups", moves,
            atomic_read(&reader_progress));
    KEXPECT_EQ(atomic_read(&misses), 0, "in %d lookups", atomic_read(&reader_progress));
    KEXPECT(atomic_read(&reader_progress) >= LOOKUPS, "%d lookups in %d moves",
            atomic_read(&reader_progress), moves);
    drop_sock(mover);
    drop_sock(target);
    KEXPECT_EQ(ehash_entries(), 0);
}

namespace {

constexpr int PER_CPU = 24;
struct sock *cpu_socks[NR_CPUS][PER_CPU];
atomic_t all_hashed;
// Rounds done and arrivals at the meeting points: the CPUs' progress.
atomic_t steps;

constexpr int ROUNDS = 200;

struct cpu_result {
    int made, lost, found_own, found_others, refound;
};
cpu_result results[NR_CPUS];

// The quadruple of socket i of cpu: one remote address per CPU.
__be32 peer_of(int cpu) { return ip4(203, 0, 113, (u8)(1 + cpu)); }
u16 port_of(int i) { return (u16)(50000 + i); }

} // namespace

// Every CPU hashes its own connections again and again into chains the
// others share, and looks them and the others' up while they come and go:
// each is found while hashed, and the table is empty afterwards.
KTEST(inet_hash, four_cpus_insert_look_up_and_remove_at_once)
{
    KASSERT(ready());
    memset(results, 0, sizeof(results));
    memset(cpu_socks, 0, sizeof(cpu_socks));
    atomic_set(&all_hashed, 0);
    atomic_set(&steps, 0);
    const int cpus = (int)num_online_cpus();
    int inuse = sock_prot_inuse_get(&init_net, &prot);
    bool ok = net_ktest::on_every_cpu([&](int cpu) {
        cpu_result &r = results[cpu];
        for (int i = 0; i < PER_CPU; i++) {
            struct sock *sk = make_sock(TCP_ESTABLISHED, LOCAL, port_of(i), peer_of(cpu), 443);
            if (!sk)
                continue;
            cpu_socks[cpu][i] = sk;
            r.made++;
        }
        // Chains shared with the other CPUs change under each insertion.
        for (int round = 0; round < ROUNDS; round++) {
            for (int i = 0; i < PER_CPU; i++)
                if (cpu_socks[cpu][i])
                    inet_hash(cpu_socks[cpu][i]);
            for (int i = 0; i < PER_CPU; i++)
                r.lost += found(lookup_est(peer_of(cpu), 443, LOCAL, port_of(i))) !=
                          cpu_socks[cpu][i];
            if (round == ROUNDS - 1)
                break;
            for (int i = 0; i < PER_CPU; i++)
                if (cpu_socks[cpu][i])
                    inet_unhash(cpu_socks[cpu][i]);
            atomic_inc(&steps);
        }
        for (int i = 0; i < PER_CPU; i++)
            r.found_own += found(lookup_est(peer_of(cpu), 443, LOCAL, port_of(i))) ==
                           cpu_socks[cpu][i];
        // However far behind the host keeps another CPU, it is waited for.
        atomic_inc(&all_hashed);
        atomic_inc(&steps);
        sleep_until_done(&all_hashed, cpus, &steps);
        int other;
        for_each_online_cpu(other) {
            if (other == cpu)
                continue;
            // The other CPU may be removing its even sockets now.
            for (int i = 1; i < PER_CPU; i += 2)
                r.found_others += found(lookup_est(peer_of(other), 443, LOCAL, port_of(i))) ==
                                  cpu_socks[other][i];
        }
        for (int i = 0; i < PER_CPU; i += 2) {
            drop_sock(cpu_socks[cpu][i]);
            cpu_socks[cpu][i] = nullptr;
        }
        for (int i = 1; i < PER_CPU; i += 2)
            r.refound += found(lookup_est(peer_of(cpu), 443, LOCAL, port_of(i))) ==
                         cpu_socks[cpu][i];
        atomic_inc(&all_hashed);
        atomic_inc(&steps);
        sleep_until_done(&all_hashed, 2 * cpus, &steps);
        for (int i = 1; i < PER_CPU; i += 2)
            drop_sock(cpu_socks[cpu][i]);
    }, &steps);
    // Each CPU dropped its sockets, so the checks below hold after a failure.
    KEXPECT(ok, "the CPUs got stuck after %d steps", atomic_read(&steps));
    int cpu;
    int others = cpus - 1;
    for_each_online_cpu(cpu) {
        cpu_result &r = results[cpu];
        KEXPECT_EQ(r.made, PER_CPU, "cpu %d", cpu);
        KEXPECT_EQ(r.lost, 0, "cpu %d", cpu);
        KEXPECT_EQ(r.found_own, PER_CPU, "cpu %d", cpu);
        KEXPECT_EQ(r.found_others, others * PER_CPU / 2, "cpu %d", cpu);
        KEXPECT_EQ(r.refound, PER_CPU / 2, "cpu %d", cpu);
    }
    KEXPECT_EQ(ehash_entries(), 0);
    KEXPECT_EQ(sock_prot_inuse_get(&init_net, &prot), inuse);
}
