// The UDP tables: lookups score the most specific socket whether they walk
// the port's slot or, once it is crowded, the address slots; binds find
// conflicts either way; the automatic search honours a one-port range and
// reserved ports; port sharing stays within one owner; four CPUs bind,
// look up and release at once without losing or doubling a port; a
// broadcast reaches a full batch of sockets without a drop; and a
// disconnect waits for another thread's connect of the socket.
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include <tovra/completion.h>
#include <tovra/ip.h>
#include <tovra/udp.h>
#include <tovra/inet_sock.h>
#include <tovra/sock.h>
#include <tovra/net.h>
#include <tovra/net_namespace.h>
#include <tovra/fs_inode.h>
#include <tovra/seqlock.h>
#include <tovra/string.h>
#include <tovra/new.h>
#include <tovra/jhash.h>
#include "../core/net_ktest.h"
#include "ipv4_ktest.h"
#include "ipv4_link_ktest.h"
#include <tovra/slab.h>
#include <trace/events/skb.h>

namespace {

using ipv4_ktest::ip4;

__be16 port_be(unsigned short p) { return htons(p); }

// A UDP socket of the initial namespace that may bind any address.
struct usock {
    struct socket *sock = nullptr;
    int err;
    usock() { err = sock_create_kern(PF_INET, SOCK_DGRAM, IPPROTO_UDP, &sock); }
    ~usock()
    {
        if (sock)
            sock_release(sock);
    }
    usock(const usock &) = delete;
    struct sock *sk() const { return sock->sk; }
    int bind(__be32 a, unsigned short port, bool reuse = false, int dev = 0)
    {
        inet_sk(sk())->freebind = 1;
        sk()->sk_reuse = reuse ? SK_CAN_REUSE : 0;
        sk()->sk_bound_dev_if = dev;
        struct sockaddr_in sin = {};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = a;
        sin.sin_port = port_be(port);
        return kernel_bind(sock, (struct sockaddr *)&sin, sizeof(sin));
    }
    // A connected peer, as datagram connect leaves it.
    void peer(__be32 a, unsigned short port)
    {
        inet_sk(sk())->inet_daddr = a;
        inet_sk(sk())->inet_dport = port_be(port);
    }
    unsigned short port() const { return inet_sk(sk())->inet_num; }
};

// The socket a datagram from saddr:sport to daddr:dport on dif reaches.
struct sock *lookup(__be32 saddr, unsigned short sport, __be32 daddr, unsigned short dport,
                    int dif)
{
    struct sock *sk = __udp4_lib_lookup(&init_net, saddr, port_be(sport), daddr, port_be(dport),
                                        dif, &udp_table);
    if (sk)
        sock_put(sk);       // the sockets outlive the lookups here
    return sk;
}

struct hslot_view {
    int primary, secondary;
};

// The counts of the slots a port on an address uses.
hslot_view slots_of(__be32 a, unsigned short port)
{
    unsigned int h2 = jhash_1word((u32)a, net_hash_mix(&init_net)) ^ port;
    return { udp_hashslot(&udp_table, &init_net, port)->count, udp_hashslot2(&udp_table, h2)->count };
}

// A port no other test or service is likely to hold.
constexpr unsigned short PORT = 50321;

const __be32 A1 = ip4(10, 1, 1, 1), A2 = ip4(10, 2, 2, 2), PEER = ip4(10, 9, 9, 9),
             OTHER = ip4(10, 9, 9, 8);

} // namespace

KTEST(udp_table, scores_pick_the_most_specific_socket_in_either_hash)
{
    usock w, a, c, d;
    KASSERT(!w.err && !a.err && !c.err && !d.err);
    KEXPECT_EQ(w.bind(0, PORT, true), 0);
    KEXPECT_EQ(a.bind(A1, PORT, true), 0);
    KEXPECT_EQ(c.bind(A1, PORT, true), 0);
    c.peer(PEER, 5000);
    KEXPECT_EQ(d.bind(0, PORT, true, 1), 0);

    struct lcase {
        __be32 saddr;
        unsigned short sport;
        __be32 daddr;
        int dif;
        struct sock *want;
        const char *what;
    };
    const lcase cases[] = {
        { PEER, 5000, A1, 2, c.sk(), "the connected socket (14)" },
        { PEER, 5001, A1, 2, a.sk(), "another port: the bound address (6)" },
        { OTHER, 5000, A1, 2, a.sk(), "another peer: the bound address (6)" },
        { PEER, 5000, A2, 2, w.sk(), "another address: the wildcard (2)" },
        { PEER, 5000, A2, 1, d.sk(), "the bound device (6)" },
    };
    auto run = [&](const char *mode) {
        for (const lcase &l : cases) {
            struct sock *got = lookup(l.saddr, l.sport, l.daddr, PORT, l.dif);
            KEXPECT(got == l.want, "%s, %s: got %p want %p", mode, l.what, got, l.want);
        }
    };
    run("port slot");

    // More than ten sockets on the port: lookups take the address slots.
    usock fill[11];
    for (int i = 0; i < 11; i++) {
        KASSERT(!fill[i].err);
        KEXPECT_EQ(fill[i].bind(ip4(10, 5, 0, (u8)(i + 1)), PORT, true), 0, "filler %d", i);
    }
    hslot_view v = slots_of(A1, PORT);
    KASSERT(v.primary > 10 && v.secondary <= v.primary, "primary %d secondary %d", v.primary,
            v.secondary);
    run("address slots");
}

KTEST(udp_table, binds_find_conflicts_in_a_crowded_port)
{
    usock fill[11];
    for (int i = 0; i < 11; i++) {
        KASSERT(!fill[i].err);
        KEXPECT_EQ(fill[i].bind(ip4(10, 6, 0, (u8)(i + 1)), PORT), 0, "filler %d", i);
    }
    // Same address: found in its address slot.
    usock same, wild, other;
    KEXPECT_EQ(same.bind(ip4(10, 6, 0, 3), PORT), -EADDRINUSE);
    // The wildcard overlaps every owner of the port.
    KEXPECT_EQ(wild.bind(0, PORT), -EADDRINUSE);
    KEXPECT_EQ(other.bind(ip4(10, 6, 0, 99), PORT), 0);
}

KTEST(udp_table, a_specific_bind_sees_the_wildcard_owner_of_a_crowded_port)
{
    // Only the wildcard socket stands in the late bind's way.
    usock fill[11], wild, late, unrelated;
    KEXPECT_EQ(wild.bind(0, PORT, true), 0);
    for (int i = 0; i < 11; i++)
        KEXPECT_EQ(fill[i].bind(ip4(10, 7, 0, (u8)(i + 1)), PORT, true), 0, "filler %d", i);
    KEXPECT_EQ(late.bind(ip4(10, 7, 1, 1), PORT), -EADDRINUSE);
    KEXPECT_EQ(unrelated.bind(ip4(10, 7, 1, 1), PORT + 1), 0);
}

// A socket bound to a port on the wildcard takes the address its connect
// chose and gives it back on disconnect; on a crowded port, whose lookups
// go through the address slots, datagrams to the port still find it.
KTEST(udp_table, disconnect_returns_a_bound_port_to_the_wildcard_slot)
{
    constexpr unsigned short P = PORT + 7;
    usock s;
    KASSERT(!s.err);
    KEXPECT_EQ(s.bind(0, P, true), 0);
    // What a connect whose route chose A1 leaves behind.
    lock_sock(s.sk());
    inet_sk(s.sk())->inet_saddr = inet_sk(s.sk())->inet_rcv_saddr = A1;
    s.sk()->sk_prot->rehash(s.sk());
    s.peer(PEER, 5000);
    s.sk()->sk_state = TCP_ESTABLISHED;
    release_sock(s.sk());

    struct sockaddr unspec = {};
    unspec.sa_family = AF_UNSPEC;
    KEXPECT_EQ(kernel_connect(s.sock, &unspec, sizeof(unspec), 0), 0);
    KEXPECT_EQ(inet_sk(s.sk())->inet_rcv_saddr, 0u);
    KEXPECT_EQ(s.port(), P, "the bound port stays");

    usock fill[11];
    for (int i = 0; i < 11; i++) {
        KASSERT(!fill[i].err);
        KEXPECT_EQ(fill[i].bind(ip4(10, 8, 0, (u8)(i + 1)), P, true), 0, "filler %d", i);
    }
    KASSERT(slots_of(A1, P).primary > 10);
    struct sock *got = lookup(OTHER, 5000, A1, P, 2);
    KEXPECT(got == s.sk(), "got %p want %p", got, s.sk());
}

KTEST(udp_table, automatic_port_in_a_range_of_one)
{
    struct net *net = &init_net;
    int low, high;
    inet_get_local_port_range(net, &low, &high);
    auto set_range = [&](int lo, int hi) {
        write_seqlock(&net->ipv4.sysctl_local_ports.lock);
        net->ipv4.sysctl_local_ports.range[0] = lo;
        net->ipv4.sysctl_local_ports.range[1] = hi;
        write_sequnlock(&net->ipv4.sysctl_local_ports.lock);
    };
    set_range(PORT, PORT);
    {
        usock x, y;
        KEXPECT_EQ(x.bind(A1, 0), 0);
        KEXPECT_EQ(x.port(), PORT);
        KEXPECT_EQ(y.bind(A2, 0), 0, "another address shares the port");
        KEXPECT_EQ(y.port(), PORT);
        usock z;
        KEXPECT_EQ(z.bind(A1, 0), -EADDRINUSE, "the only port is taken on A1");
    }
    {
        usock x;
        __set_bit(PORT, sysctl_local_reserved_ports);
        KEXPECT_EQ(x.bind(A1, 0), -EADDRINUSE, "the only port is reserved");
        __clear_bit(PORT, sysctl_local_reserved_ports);
        KEXPECT_EQ(x.bind(A1, 0), 0);
        KEXPECT_EQ(x.port(), PORT);
    }
    set_range(low, high);
}

KTEST(udp_table, port_sharing_stays_within_one_owner)
{
    usock a, b, stranger;
    usock *all[] = { &a, &b, &stranger };
    for (usock *u : all)
        u->sk()->sk_reuseport = 1;
    SOCK_INODE(stranger.sock)->i_uid = KUIDT_INIT(4242);
    KEXPECT_EQ(a.bind(A1, PORT), 0);
    KEXPECT_EQ(b.bind(A1, PORT), 0);
    KEXPECT_EQ(stranger.bind(A1, PORT), -EADDRINUSE);

    // Peers spread over both sharers.
    int hits_a = 0, hits_b = 0;
    for (unsigned short sport = 1000; sport < 1064; sport++) {
        struct sock *got = lookup(PEER, sport, A1, PORT, 2);
        hits_a += got == a.sk();
        hits_b += got == b.sk();
    }
    KEXPECT_EQ(hits_a + hits_b, 64);
    KEXPECT(hits_a > 0 && hits_b > 0, "a %d b %d", hits_a, hits_b);
}

namespace {

constexpr int PER_CPU = 24;

struct cpu_result {
    unsigned short ports[PER_CPU];
    int bound, found, refound_after;
};
cpu_result results[NR_CPUS];
usock *socks[NR_CPUS][PER_CPU];
atomic_t all_bound;

int table_count(const struct udp_hslot *slots)
{
    int n = 0;
    for (unsigned int i = 0; i <= udp_table.mask; i++)
        n += slots[i].count;
    return n;
}

} // namespace

// Every CPU takes automatic ports on the wildcard address at once: no port
// is handed out twice, every socket is found by its port while the others
// bind and release, and the tables' counts come back to where they were.
KTEST(udp_table, four_cpus_bind_look_up_and_release_at_once)
{
    memset(results, 0, sizeof(results));
    atomic_set(&all_bound, 0);
    int primary_before = table_count(udp_table.hash);
    int secondary_before = table_count(udp_table.hash2);

    bool ok = net_ktest::on_every_cpu([&](int cpu) {
        cpu_result &r = results[cpu];
        for (int i = 0; i < PER_CPU; i++) {
            socks[cpu][i] = new (kzalloc(sizeof(usock), GFP_KERNEL)) usock();
            if (!socks[cpu][i]->err && socks[cpu][i]->bind(0, 0) == 0) {
                r.ports[i] = socks[cpu][i]->port();
                r.bound++;
            }
        }
        for (int i = 0; i < PER_CPU; i++)
            r.found += lookup(PEER, 7, A1, r.ports[i], 0) == socks[cpu][i]->sk();
        atomic_inc(&all_bound);
        spin_until([] { return atomic_read(&all_bound) >= (int)num_online_cpus(); }, 30);
        // Half go while the others look theirs up again.
        for (int i = 0; i < PER_CPU; i += 2) {
            socks[cpu][i]->~usock();
            kfree(socks[cpu][i]);
        }
        for (int i = 1; i < PER_CPU; i += 2)
            r.refound_after += lookup(PEER, 7, A1, r.ports[i], 0) == socks[cpu][i]->sk();
        for (int i = 1; i < PER_CPU; i += 2) {
            socks[cpu][i]->~usock();
            kfree(socks[cpu][i]);
        }
    });
    KASSERT(ok, "the threads did not finish");

    int cpu, cpu2;
    for_each_online_cpu(cpu) {
        cpu_result &r = results[cpu];
        KEXPECT_EQ(r.bound, PER_CPU, "cpu %d", cpu);
        KEXPECT_EQ(r.found, PER_CPU, "cpu %d", cpu);
        KEXPECT_EQ(r.refound_after, PER_CPU / 2, "cpu %d", cpu);
        for_each_online_cpu(cpu2) {
            for (int i = 0; i < PER_CPU; i++)
                for (int j = 0; j < PER_CPU; j++)
                    KEXPECT(cpu2 < cpu || (cpu2 == cpu && j <= i) ||
                                results[cpu].ports[i] != results[cpu2].ports[j],
                            "port %u handed to cpu %d and cpu %d", results[cpu].ports[i], cpu,
                            cpu2);
        }
    }
    KEXPECT_EQ(table_count(udp_table.hash), primary_before, "%d CPUs", num_online_cpus());
    KEXPECT_EQ(table_count(udp_table.hash2), secondary_before);
}

// A broadcast datagram for two sockets of one port, the first of them an
// encapsulation socket that hands its copy back instead of taking it: the
// second is served by that copy, and the packet itself is freed, not left
// holding the data the second socket's copy shares.
namespace {

// Packets of the test link dropped (not consumed) while counting.
struct net_device *drop_dev;
atomic_t link_drops;

void count_link_drop(void *, struct sk_buff *skb, void *)
{
    if (skb->dev && skb->dev == READ_ONCE(drop_dev))
        atomic_inc(&link_drops);
}

} // namespace

// A broadcast datagram reaches every socket of its port, a full batch of
// 64 and one more alike: clones for all but the last, which takes the
// received packet itself, and nothing is dropped on the way.
KTEST(udp_table, broadcast_reaches_a_full_batch_of_sockets_without_a_drop)
{
    constexpr unsigned short P = PORT + 11;
    ipv4_ktest::peer_link f;
    KASSERT(f.ok());
    static const int sizes[] = { 64, 65 };
    for (int n : sizes) {
        auto *socks = (usock *)kcalloc((size_t)n, sizeof(usock), GFP_KERNEL);
        KASSERT(socks);
        int bound = 0;
        for (int i = 0; i < n; i++) {
            new (&socks[i]) usock();
            bound += !socks[i].err && socks[i].bind(0, P, true) == 0;
        }
        KEXPECT_EQ(bound, n);

        struct {
            struct udphdr uh;
            u8 data[4];
        } d = {};
        d.uh.source = htons(4000);
        d.uh.dest = htons(P);
        d.uh.len = htons(sizeof(d));
        atomic_set(&link_drops, 0);
        WRITE_ONCE(drop_dev, f.d.dev);
        KASSERT(register_trace_kfree_skb(count_link_drop, nullptr) == 0);
        f.feed(IPPROTO_UDP, &d, sizeof(d), htonl(INADDR_BROADCAST), ipv4_ktest::bcast_mac);
        unregister_trace_kfree_skb(count_link_drop, nullptr);
        synchronize_sched();
        WRITE_ONCE(drop_dev, nullptr);

        int got = 0;
        for (int i = 0; i < n; i++)
            got += !socks[i].err && skb_queue_len(&socks[i].sk()->sk_receive_queue) == 1;
        KEXPECT_EQ(got, n, "of %d sockets", n);
        KEXPECT_EQ(atomic_read(&link_drops), 0, "with %d sockets", n);
        for (int i = 0; i < n; i++)
            socks[i].~usock();
        kfree(socks);
    }
    f.d.drop_sent();
}

namespace {

int encap_calls;

int encap_refuses(struct sock *, struct sk_buff *)
{
    encap_calls++;
    return -253;    // resubmit as another protocol: not consumed here
}

} // namespace

KTEST(udp_table, broadcast_copy_left_by_an_encapsulation_socket_frees_the_packet)
{
    constexpr unsigned short P = PORT + 9;
    ipv4_ktest::peer_link f;
    KASSERT(f.ok());
    usock plain, encap;
    KASSERT(!plain.err && !encap.err);
    // The slot lists the later bind first: the encapsulation socket is
    // offered the datagram before the plain one.
    KEXPECT_EQ(plain.bind(0, P, true), 0);
    KEXPECT_EQ(encap.bind(0, P, true), 0);
    udp_encap_enable();
    udp_sk(encap.sk())->encap_rcv = encap_refuses;
    udp_sk(encap.sk())->encap_type = 3;
    encap_calls = 0;

    struct {
        struct udphdr uh;
        u8 data[4];
    } d = {};
    d.uh.source = htons(4000);
    d.uh.dest = htons(P);
    d.uh.len = htons(sizeof(d));
    f.feed(IPPROTO_UDP, &d, sizeof(d), htonl(INADDR_BROADCAST), ipv4_ktest::bcast_mac);

    KEXPECT_EQ(encap_calls, 1);
    spin_lock_bh(&plain.sk()->sk_receive_queue.lock);
    struct sk_buff *got = skb_peek(&plain.sk()->sk_receive_queue);
    bool shared = got && skb_cloned(got);
    spin_unlock_bh(&plain.sk()->sk_receive_queue.lock);
    KEXPECT(got, "the plain socket has its copy");
    KEXPECT(!shared, "no other buffer holds the copy's data");
    udp_sk(encap.sk())->encap_type = 0;
    f.d.drop_sent();
}

// A UDP-Lite socket bound to a port on the wildcard and then connected
// takes the address the route chose; on a crowded port, whose lookups go
// through the address slots, its peer's datagrams still find it.
KTEST(udp_table, connected_udplite_socket_is_found_on_a_crowded_port)
{
    constexpr unsigned short P = PORT + 11;
    ipv4_ktest::peer_link f;
    KASSERT(f.ok());
    struct socket *socks[12] = {};
    for (struct socket *&s : socks)
        KASSERT(sock_create_kern(PF_INET, SOCK_DGRAM, IPPROTO_UDPLITE, &s) == 0);
    auto bind = [&](struct socket *s, __be32 a) {
        s->sk->sk_reuse = SK_CAN_REUSE;
        inet_sk(s->sk)->freebind = 1;
        struct sockaddr_in sin = {};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = a;
        sin.sin_port = htons(P);
        return kernel_bind(s, (struct sockaddr *)&sin, sizeof(sin));
    };
    struct socket *s = socks[0];
    KEXPECT_EQ(bind(s, 0), 0);
    struct sockaddr_in peer = {};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = ipv4_ktest::link_peer;
    peer.sin_port = htons(5000);
    KEXPECT_EQ(kernel_connect(s, (struct sockaddr *)&peer, sizeof(peer), 0), 0);
    KEXPECT_EQ(inet_sk(s->sk)->inet_rcv_saddr, ipv4_ktest::link_local);
    for (int i = 1; i < 12; i++)
        KEXPECT_EQ(bind(socks[i], ip4(10, 8, 1, (u8)i)), 0, "filler %d", i);
    KASSERT(udp_hashslot(&udplite_table, &init_net, P)->count > 10);

    struct sock *got = __udp4_lib_lookup(&init_net, ipv4_ktest::link_peer, htons(5000),
                                         ipv4_ktest::link_local, htons(P), f.d.dev->ifindex,
                                         &udplite_table);
    KEXPECT(got == s->sk, "got %p want %p", got, s->sk);
    if (got)
        sock_put(got);
    for (struct socket *x : socks)
        sock_release(x);
    f.d.drop_sent();
}

namespace {

// A connect of the socket named waits here, owning it, until told to go on.
struct connect_pause {
    struct sock *sk;
    struct completion held, go;
} pause_at;

void hold_the_connect(struct sock *sk)
{
    if (sk != READ_ONCE(pause_at.sk))
        return;
    complete(&pause_at.held);
    wait_for_completion(&pause_at.go);
}

// One thread's connect: to an address, or to AF_UNSPEC (a disconnect).
struct connect_call {
    struct socket *sock;
    struct sockaddr_in to;
    int result;
    atomic_t done;
};

int connect_thread(void *p)
{
    auto *c = (connect_call *)p;
    c->result = kernel_connect(c->sock, (struct sockaddr *)&c->to, sizeof(c->to), 0);
    atomic_set(&c->done, 1);
    return wait_for_stop();
}

} // namespace

// A disconnect from another thread while a connect owns the socket waits
// for it, then takes the socket out of both tables: run in the middle, it
// unhashed a socket that the connect went on to mark connected (and the
// connect's rehash found the slots to change before the disconnect moved
// the socket).
KTEST(udp_table, disconnect_waits_for_a_connect_that_owns_the_socket)
{
    ipv4_ktest::peer_link f;
    KASSERT(f.ok());
    usock s;
    KASSERT(!s.err);
    // An automatic port: the disconnect unhashes the socket.
    KEXPECT_EQ(s.bind(0, 0), 0);
    struct sock *sk = s.sk();

    connect_call conn = {}, disc = {};
    conn.sock = disc.sock = s.sock;
    conn.to.sin_family = AF_INET;
    conn.to.sin_addr.s_addr = ipv4_ktest::link_peer;
    conn.to.sin_port = htons(5000);
    disc.to.sin_family = AF_UNSPEC;
    init_completion(&pause_at.held);
    init_completion(&pause_at.go);
    WRITE_ONCE(pause_at.sk, sk);
    WRITE_ONCE(ip4_datagram_connect_locked_hook, hold_the_connect);

    struct task_struct *tc = kthread_run(connect_thread, &conn, "udpconn");
    KASSERT(!IS_ERR(tc));
    bool held = wait_for_completion_timeout(&pause_at.held, 30 * HZ);
    struct task_struct *td = held ? kthread_run(connect_thread, &disc, "udpdisc") : nullptr;
    bool waited = false;
    if (!IS_ERR_OR_NULL(td)) {
        // Either asleep on the socket or through.
        yield_until([&] { return atomic_read(&disc.done) || waitqueue_active(&sk->sk_lock.wq); },
                    30);
        waited = !atomic_read(&disc.done);
    }
    complete(&pause_at.go);
    yield_until([&] { return atomic_read(&conn.done) && (IS_ERR_OR_NULL(td) || atomic_read(&disc.done)); },
                30);
    WRITE_ONCE(ip4_datagram_connect_locked_hook, nullptr);
    WRITE_ONCE(pause_at.sk, nullptr);
    bool finished = atomic_read(&conn.done) && atomic_read(&disc.done);
    kthread_stop(tc);
    if (!IS_ERR_OR_NULL(td))
        kthread_stop(td);

    KASSERT(held && !IS_ERR_OR_NULL(td) && finished, "the threads did not finish");
    KEXPECT(waited, "the disconnect ran while the connect owned the socket");
    KEXPECT_EQ(conn.result, 0);
    KEXPECT_EQ(disc.result, 0);
    KEXPECT_EQ(sk->sk_state, TCP_CLOSE);
    KEXPECT_EQ(inet_sk(sk)->inet_daddr, 0u);
    KEXPECT_EQ(s.port(), 0);
    KEXPECT(sk_unhashed(sk), "still in the port slot");
    KEXPECT(hlist_nulls_unhashed(&udp_sk(sk)->udp_portaddr_node), "still in an address slot");
    f.d.drop_sent();
}
