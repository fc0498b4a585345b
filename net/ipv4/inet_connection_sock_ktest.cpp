// Connection sockets: the sharing rules of local ports, automatic ports
// (exhausted, reserved, taken from every CPU at once), the SYN table's size,
// lookups and retransmission schedule, accepting (non-blocking, woken,
// Fast Open children), and listening started and stopped with children
// waiting. The sockets belong to a protocol of the suite over the suites'
// own connection table.
#include <tovra/ktest.h>
#include <tovra/tcp.h>
#include <tovra/inet_connection_sock.h>
#include <tovra/request_sock.h>
#include <tovra/inet_hashtables.h>
#include <tovra/net/xfrm.h>
#include <tovra/net.h>
#include <tovra/fs.h>
#include <tovra/kthread.h>
#include <tovra/sched.h>
#include <tovra/bitops.h>
#include <tovra/string.h>
#include <tovra/user_namespace.h>
#include <tovra/sched.h>
#include <uapi/tovra/fcntl.h>
#include "inet_hash_ktest.h"
#include "../core/net_ktest.h"

extern "C" int sysctl_max_syn_backlog;
extern "C" int sysctl_tcp_synack_retries;

namespace {

using inet_hash_ktest::ip4;
using inet_hash_ktest::port_range;
using inet_hash_ktest::table;

atomic_t destroyed = ATOMIC_INIT(0);
atomic_t disconnected = ATOMIC_INIT(0);
atomic_t req_freed = ATOMIC_INIT(0);
atomic_t rtx_sent = ATOMIC_INIT(0);
atomic_t syn_ack_timeouts = ATOMIC_INIT(0);
int rtx_result;                         // what the SYN-ACK retransmission returns
struct percpu_counter orphans;

// What TCP's destroy does for the port: a child leaves the bucket it
// inherited.
void t_destroy(struct sock *sk)
{
    if (inet_csk(sk)->icsk_bind_hash)
        inet_put_port(sk);
    atomic_inc(&destroyed);
}

int t_disconnect(struct sock *sk, int)
{
    sk->sk_state = TCP_CLOSE;
    atomic_inc(&disconnected);
    return 0;
}

int t_rtx_syn_ack(struct sock *, struct request_sock *)
{
    atomic_inc(&rtx_sent);
    return rtx_result;
}

void t_req_destructor(struct request_sock *) { atomic_inc(&req_freed); }
void t_syn_ack_timeout(struct sock *, struct request_sock *) { atomic_inc(&syn_ack_timeouts); }

struct request_sock_ops req_ops = {
    .family = AF_INET,
    .obj_size = sizeof(struct tcp_request_sock),
    .slab = nullptr,
    .slab_name = nullptr,
    .rtx_syn_ack = t_rtx_syn_ack,
    .send_ack = nullptr,
    .send_reset = nullptr,
    .destructor = t_req_destructor,
    .syn_ack_timeout = t_syn_ack_timeout,
};

struct proto csk_prot = {
    .disconnect = t_disconnect,
    .destroy = t_destroy,
    .hash = inet_hash,
    .unhash = inet_unhash,
    .get_port = inet_csk_get_port,
    .obj_size = sizeof(struct tcp_sock),
    .slab_flags = (int)SLAB_DESTROY_BY_RCU,
    .orphan_count = &orphans,
    .rsk_prot = &req_ops,
    .h = { .hashinfo = &table },
    .name = "CSKTEST",
};

bool ready()
{
    static bool done, ok;
    if (done)
        return ok;
    done = true;
    ok = inet_hash_ktest::ready() && percpu_counter_init(&orphans, 0) == 0 &&
         proto_register(&csk_prot, 1) == 0;
    return ok;
}

void noop_timer(unsigned long) {}

// A socket of the suite's protocol with a local address and port (0:
// automatic) and the timer handlers set; not bound.
struct sock *csk_sock(__be32 laddr, u16 port, u8 reuse = 0, bool reuseport = false,
                      int dev = 0)
{
    struct sock *sk = sk_alloc(&init_net, PF_INET, GFP_KERNEL, &csk_prot);
    if (!sk)
        return nullptr;
    sock_init_data(nullptr, sk);
    sk->sk_protocol = IPPROTO_TCP;
    inet_sk(sk)->inet_rcv_saddr = inet_sk(sk)->inet_saddr = laddr;
    inet_sk(sk)->inet_num = port;
    sk->sk_reuse = reuse;
    sk->sk_reuseport = reuseport;
    sk->sk_bound_dev_if = dev;
    sk->sk_state = TCP_CLOSE;
    inet_csk_init_xmit_timers(sk, noop_timer, noop_timer, noop_timer);
    return sk;
}

// Gives the socket an owner with uid through a socket inode of its own.
struct socket *give_owner(struct sock *sk, unsigned int uid)
{
    struct socket *sock = sock_alloc();
    if (!sock)
        return nullptr;
    SOCK_INODE(sock)->i_uid = KUIDT_INIT(uid);
    sk->sk_socket = sock;
    return sock;
}

void release(struct sock *sk, struct socket *sock = nullptr)
{
    if (!sk)
        return;
    inet_csk_clear_xmit_timers(sk);
    inet_unhash(sk);
    if (inet_csk(sk)->icsk_bind_hash)
        inet_put_port(sk);
    if (sock) {
        sk->sk_socket = nullptr;
        sock_release(sock);
    }
    sock_put(sk);
}

int bind_to(struct sock *sk, u16 port)
{
    return inet_csk_get_port(sk, port);
}

struct request_sock *make_req(__be32 raddr, u16 rport, __be32 laddr, u16 lport)
{
    struct request_sock *req = reqsk_alloc(&req_ops);
    if (!req)
        return nullptr;
    struct inet_request_sock *ireq = inet_rsk(req);
    memset((char *)req + sizeof(req->__req_common), 0,
           sizeof(struct tcp_request_sock) - sizeof(req->__req_common));
    req->rsk_ops = &req_ops;
    ireq->ir_rmt_addr = raddr;
    ireq->ir_rmt_port = htons(rport);
    ireq->ir_loc_addr = laddr;
    ireq->ir_num = lport;
    return req;
}

// The entries of a listener's SYN table by walking its chains.
int syn_table_entries(struct sock *sk)
{
    struct listen_sock *lopt = inet_csk(sk)->icsk_accept_queue.listen_opt;
    int n = 0;
    for (unsigned int i = 0; i < lopt->nr_table_entries; i++)
        for (struct request_sock *r = lopt->syn_table[i]; r; r = r->dl_next)
            n++;
    return n;
}

const __be32 A = ip4(10, 1, 0, 1), B = ip4(10, 1, 0, 2), ANY = 0;
const __be32 PEER = ip4(10, 1, 0, 100);

} // namespace

// Whether a second socket may take the port of a first, by the sharing
// rules: addresses, address reuse, listening, port sharing with owners'
// users, devices, forced reuse.
KTEST(inet_csk, bind_conflicts)
{
    KASSERT(ready());
    struct side {
        __be32 addr;
        u8 reuse;
        bool reuseport;
        unsigned int uid;
        int dev;
        bool listens;
    };
    struct {
        const char *what;
        side first, second;
        int want;                       // get_port's result for the second
    } cases[] = {
        { "same address", { A }, { A }, 1 },
        { "different specific addresses", { A }, { B }, 0 },
        { "wildcard after a specific one", { A }, { ANY }, 1 },
        { "specific one after the wildcard", { ANY }, { A }, 1 },
        { "both reuse, wildcard", { A, 1 }, { ANY, 1 }, 0 },
        { "both reuse, same address", { A, 1 }, { A, 1 }, 0 },
        { "reuse but the first listens", { A, 1, false, 0, 0, true }, { ANY, 1 }, 1 },
        { "only the second reuses", { A }, { A, 1 }, 1 },
        { "forced reuse on a taken port", { A }, { A, SK_FORCE_REUSE }, 0 },
        { "port sharing, same user", { A, 0, true, 1000 }, { A, 0, true, 1000 }, 0 },
        { "port sharing, other users", { A, 0, true, 1000 }, { A, 0, true, 1001 }, 1 },
        { "port sharing only by the second", { A, 0, false, 1000 }, { A, 0, true, 1000 }, 1 },
        { "different devices", { A, 0, false, 0, 1 }, { A, 0, false, 0, 2 }, 0 },
        { "one device, one unbound", { A, 0, false, 0, 1 }, { A }, 1 },
    };
    const u16 port = 7001;
    for (const auto &c : cases) {
        struct sock *s1 = csk_sock(c.first.addr, 0, c.first.reuse, c.first.reuseport,
                                   c.first.dev);
        struct sock *s2 = csk_sock(c.second.addr, 0, c.second.reuse, c.second.reuseport,
                                   c.second.dev);
        KASSERT(s1 && s2);
        struct socket *o1 = give_owner(s1, c.first.uid);
        struct socket *o2 = give_owner(s2, c.second.uid);
        KASSERT(o1 && o2);
        if (c.first.listens)
            s1->sk_state = TCP_LISTEN;
        KEXPECT_EQ(bind_to(s1, port), 0, "%s: the first", c.what);
        KEXPECT_EQ(bind_to(s2, port), c.want, "%s", c.what);
        KEXPECT_EQ(inet_csk(s2)->icsk_bind_hash != nullptr, c.want == 0, "%s: bucket", c.what);
        if (c.want == 0) {
            KEXPECT_EQ(inet_sk(s2)->inet_num, port, "%s", c.what);
            struct inet_bind_bucket *tb = inet_hash_ktest::bucket_of(&init_net, port);
            KEXPECT(tb && tb->num_owners == 2, "%s: owners", c.what);
        }
        s1->sk_state = TCP_CLOSE;
        release(s2, o2);
        release(s1, o1);
        KEXPECT_EQ(inet_hash_ktest::bucket_of(&init_net, port), nullptr, "%s: bucket left",
                   c.what);
    }
}

// A TIME-WAIT owner lets another user's port-sharing socket in, a full
// socket of another user does not.
KTEST(inet_csk, port_sharing_after_time_wait)
{
    KASSERT(ready());
    const u16 port = 7002;
    // A connection of the table's TIME-WAIT-capable protocol.
    struct sock *s1 = inet_hash_ktest::make_sock(TCP_ESTABLISHED, A, 0, PEER, 80);
    KASSERT(s1);
    s1->sk_reuseport = 1;
    struct socket *o1 = give_owner(s1, 1000);
    KASSERT(o1 && bind_to(s1, port) == 0);
    inet_hash(s1);
    struct inet_timewait_sock *tw = inet_twsk_alloc(s1, TCP_TIME_WAIT);
    KASSERT(tw);
    __inet_twsk_hashdance(tw, s1, &table);
    struct sock *s2 = csk_sock(A, 0, 0, true);
    KASSERT(s2);
    struct socket *o2 = give_owner(s2, 1001);
    KASSERT(o2);
    KEXPECT_EQ(bind_to(s2, port), 1, "the full socket of another user still owns the port");
    s1->sk_socket = nullptr;
    sock_release(o1);
    inet_hash_ktest::drop_sock(s1);
    KEXPECT_EQ(bind_to(s2, port), 0, "only the TIME-WAIT owner is left");
    release(s2, o2);
    inet_twsk_deschedule(tw, &inet_hash_ktest::death_row);
    inet_twsk_put(tw);
    KEXPECT_EQ(inet_hash_ktest::bucket_of(&init_net, port), nullptr);
}

// An automatic port: every port of the range taken by owners that share
// nothing gives 1; a freed one is found; a reserved one is never chosen.
KTEST(inet_csk, automatic_ports)
{
    KASSERT(ready());
    port_range range(7100, 7103);
    struct sock *owners[4];
    for (int i = 0; i < 4; i++) {
        owners[i] = csk_sock(ANY, 0);
        KASSERT(owners[i]);
        KEXPECT_EQ(bind_to(owners[i], 0), 0);
    }
    bool seen[4] = {};
    for (struct sock *o : owners) {
        u16 p = inet_sk(o)->inet_num;
        KEXPECT(p >= 7100 && p <= 7103, "port %u", p);
        if (p >= 7100 && p <= 7103)
            seen[p - 7100] = true;
    }
    KEXPECT(seen[0] && seen[1] && seen[2] && seen[3], "each port once");
    struct sock *extra = csk_sock(ANY, 0);
    KASSERT(extra);
    KEXPECT_EQ(bind_to(extra, 0), 1, "range exhausted");
    KEXPECT_EQ(inet_csk(extra)->icsk_bind_hash, nullptr);

    // Free two; reserve one of them: the other is the only choice.
    u16 free1 = inet_sk(owners[1])->inet_num, free2 = inet_sk(owners[2])->inet_num;
    release(owners[1]);
    release(owners[2]);
    owners[1] = owners[2] = nullptr;
    set_bit(free1, sysctl_local_reserved_ports);
    for (int round = 0; round < 8; round++) {
        KEXPECT_EQ(bind_to(extra, 0), 0);
        KEXPECT_EQ(inet_sk(extra)->inet_num, free2, "round %d", round);
        inet_put_port(extra);
    }
    clear_bit(free1, sysctl_local_reserved_ports);
    release(extra);
    for (struct sock *o : owners)
        release(o);
}

// Every CPU takes automatic ports from one range at once: each port goes
// to one socket, none is refused while ports are left, the buckets' owner
// counts and the table's bound count come back.
KTEST(inet_csk, automatic_ports_from_every_cpu)
{
    KASSERT(ready());
    constexpr int PER_CPU = 24;
    const int cpus = (int)num_online_cpus();
    const int low = 7200;
    port_range range(low, low + PER_CPU * cpus - 1);
    int bsockets = atomic_read(&table.bsockets);
    static struct sock *socks[NR_CPUS][PER_CPU];
    atomic_t refused = ATOMIC_INIT(0), started = ATOMIC_INIT(0);
    KASSERT(net_ktest::on_every_cpu([&](int cpu) {
        atomic_inc(&started);
        while (atomic_read(&started) < cpus)
            cpu_relax();
        for (int i = 0; i < PER_CPU; i++) {
            socks[cpu][i] = csk_sock(ANY, 0);
            if (!socks[cpu][i] || bind_to(socks[cpu][i], 0) != 0)
                atomic_inc(&refused);
        }
    }));
    KEXPECT_EQ(atomic_read(&refused), 0);
    KEXPECT_EQ(atomic_read(&table.bsockets) - bsockets, PER_CPU * cpus);
    static u8 taken[NR_CPUS * PER_CPU];
    memset(taken, 0, sizeof(taken));
    int dup = 0, outside = 0, cpu;
    for_each_online_cpu(cpu) {
        for (int i = 0; i < PER_CPU; i++) {
            if (!socks[cpu][i])
                continue;
            int p = inet_sk(socks[cpu][i])->inet_num - low;
            if (p < 0 || p >= PER_CPU * cpus)
                outside++;
            else if (taken[p]++)
                dup++;
        }
    }
    KEXPECT_EQ(dup, 0);
    KEXPECT_EQ(outside, 0);
    KASSERT(net_ktest::on_every_cpu([&](int c) {
        for (int i = 0; i < PER_CPU; i++) {
            release(socks[c][i]);
            socks[c][i] = nullptr;
        }
    }));
    KEXPECT_EQ(atomic_read(&table.bsockets), bsockets);
    for (int p = low; p < low + PER_CPU * cpus; p++)
        KEXPECT_EQ(inet_hash_ktest::bucket_of(&init_net, (u16)p), nullptr, "port %d", p);
}

// The SYN table's size from the backlog and the system's limit, and when
// it counts as full.
KTEST(inet_csk, syn_table_size)
{
    KASSERT(ready());
    int saved = sysctl_max_syn_backlog;
    struct {
        int backlog, max_syn_backlog;
        unsigned int entries;
    } cases[] = {
        { 0, 128, 16 }, { 7, 128, 16 }, { 8, 128, 16 }, { 9, 128, 16 }, { 15, 128, 16 },
        { 16, 128, 32 }, { 128, 128, 256 }, { 256, 1024, 512 }, { 4096, 1024, 2048 },
        { 4096, 4, 16 },
    };
    for (const auto &c : cases) {
        sysctl_max_syn_backlog = c.max_syn_backlog;
        struct request_sock_queue q = {};
        KASSERT(reqsk_queue_alloc(&q, (unsigned int)c.backlog) == 0);
        struct listen_sock *lopt = q.listen_opt;
        KEXPECT_EQ(lopt->nr_table_entries, c.entries, "backlog %d", c.backlog);
        KEXPECT_EQ(1U << lopt->max_qlen_log, c.entries, "backlog %d", c.backlog);
        bool zero = true;
        for (unsigned int i = 0; i < lopt->nr_table_entries; i++)
            zero = zero && lopt->syn_table[i] == nullptr;
        KEXPECT(zero, "backlog %d: slots not empty", c.backlog);
        lopt->qlen = (int)c.entries - 1;
        KEXPECT(!reqsk_queue_is_full(&q), "backlog %d", c.backlog);
        lopt->qlen = (int)c.entries;
        KEXPECT(reqsk_queue_is_full(&q), "backlog %d", c.backlog);
        lopt->qlen = 0;
        reqsk_queue_destroy(&q);
        KEXPECT_EQ(q.listen_opt, nullptr);
    }
    sysctl_max_syn_backlog = saved;
}

namespace {

// A listener on `port` of the suite's protocol with `n` requests from PEER
// (ports 30000 on) in its SYN table, added with the initial timeout.
struct listener {
    struct sock *sk;
    int err;
    explicit listener(u16 port, int backlog = 16)
    {
        sk = csk_sock(A, port);
        err = sk ? inet_csk_listen_start(sk, backlog) : -ENOMEM;
    }
    ~listener()
    {
        if (!sk)
            return;
        if (sk->sk_state == TCP_LISTEN) {
            inet_csk_listen_stop(sk);
            sk->sk_state = TCP_CLOSE;
        }
        release(sk);
    }
    listener(const listener &) = delete;
    listener &operator=(const listener &) = delete;

    struct request_sock *add(u16 rport, unsigned long timeout = TCP_TIMEOUT_INIT)
    {
        struct request_sock *req = make_req(PEER, rport, A, inet_sk(sk)->inet_num);
        if (req) {
            spin_guard_bh g(&sk->sk_lock.slock);
            inet_csk_reqsk_queue_hash_add(sk, req, timeout);
        }
        return req;
    }
    void expire_all()
    {
        struct listen_sock *lopt = inet_csk(sk)->icsk_accept_queue.listen_opt;
        for (unsigned int i = 0; i < lopt->nr_table_entries; i++)
            for (struct request_sock *r = lopt->syn_table[i]; r; r = r->dl_next)
                r->expires = jiffies - 1;
    }
    // One run of the pruning timer that visits the whole table.
    void prune()
    {
        spin_guard_bh g(&sk->sk_lock.slock);
        // interval = timeout: the budget is twice the table.
        inet_csk_reqsk_queue_prune(sk, TCP_TIMEOUT_INIT, TCP_TIMEOUT_INIT, TCP_RTO_MAX);
    }
    struct listen_sock *lopt() { return inet_csk(sk)->icsk_accept_queue.listen_opt; }
};

} // namespace

// Requests are found by remote port, remote address and local address;
// the first one arms the listener's timer.
KTEST(inet_csk, syn_table_lookup)
{
    KASSERT(ready());
    listener l(7301);
    KASSERT(l.err == 0);
    KEXPECT(!timer_pending(&l.sk->sk_timer));
    struct request_sock *r1 = l.add(30001), *r2 = l.add(30002);
    KASSERT(r1 && r2);
    KEXPECT(timer_pending(&l.sk->sk_timer), "the first request arms the timer");
    KEXPECT_EQ(l.lopt()->qlen, 2);
    KEXPECT_EQ(l.lopt()->qlen_young, 2);
    KEXPECT_EQ(r1->num_timeout, 0);
    struct {
        u16 rport;
        __be32 raddr, laddr;
        struct request_sock *want;
    } cases[] = {
        { 30001, PEER, A, r1 }, { 30002, PEER, A, r2 }, { 30003, PEER, A, nullptr },
        { 30001, B, A, nullptr }, { 30001, PEER, B, nullptr },
    };
    spin_lock_bh(&l.sk->sk_lock.slock);
    for (const auto &c : cases) {
        struct request_sock **prev = nullptr;
        struct request_sock *got = inet_csk_search_req(l.sk, &prev, htons(c.rport), c.raddr,
                                                       c.laddr);
        KEXPECT_EQ(got, c.want, "port %u", c.rport);
        if (got) {
            KEXPECT(prev && *prev == got, "port %u: link", c.rport);
        }
    }
    struct request_sock **prev;
    struct request_sock *got = inet_csk_search_req(l.sk, &prev, htons(30001), PEER, A);
    if (got)
        inet_csk_reqsk_queue_drop(l.sk, got, prev);
    spin_unlock_bh(&l.sk->sk_lock.slock);
    KEXPECT_EQ(l.lopt()->qlen, 1);
    KEXPECT_EQ(syn_table_entries(l.sk), 1);
}

// The retransmission schedule of a request: each expiry resends a SYN-ACK
// and doubles the timeout up to the cap; after the retries it goes; a
// failed resend drops it at once.
KTEST(inet_csk, syn_ack_schedule)
{
    KASSERT(ready());
    int saved = sysctl_tcp_synack_retries;
    sysctl_tcp_synack_retries = 5;
    rtx_result = 0;
    {
        listener l(7302);
        KASSERT(l.err == 0);
        struct request_sock *req = l.add(30010);
        KASSERT(req);
        int freed = atomic_read(&req_freed), sent = atomic_read(&rtx_sent);
        for (int n = 1; n <= 5; n++) {
            l.expire_all();
            unsigned long before = jiffies;
            l.prune();
            unsigned long after = jiffies;
            KEXPECT_EQ(req->num_timeout, n);
            KEXPECT_EQ(req->num_retrans, n);
            unsigned long t = TCP_TIMEOUT_INIT << n;
            if (t > TCP_RTO_MAX)
                t = TCP_RTO_MAX;
            KEXPECT(time_after_eq(req->expires, before + t) && !time_after(req->expires, after + t),
                    "timeout %d: %lu after %lu", n, req->expires - before, t);
            KEXPECT_EQ(l.lopt()->qlen_young, 0);
        }
        // Not expired yet: nothing happens.
        l.prune();
        KEXPECT_EQ(req->num_timeout, 5);
        KEXPECT_EQ(atomic_read(&rtx_sent) - sent, 5);
        l.expire_all();
        l.prune();
        KEXPECT_EQ(l.lopt()->qlen, 0);
        KEXPECT_EQ(atomic_read(&req_freed) - freed, 1);
        KEXPECT_EQ(atomic_read(&rtx_sent) - sent, 5, "no sixth SYN-ACK");

        // A resend that fails drops the request.
        rtx_result = -ENOBUFS;
        KASSERT(l.add(30011));
        l.expire_all();
        l.prune();
        KEXPECT_EQ(l.lopt()->qlen, 0);
        KEXPECT_EQ(l.lopt()->qlen_young, 0);
        KEXPECT_EQ(atomic_read(&req_freed) - freed, 2);
        rtx_result = 0;

        // The cap: a doubled timeout past the maximum is cut to it.
        struct request_sock *big = l.add(30012);
        KASSERT(big);
        big->expires = jiffies - 1;
        const unsigned long cap = TCP_TIMEOUT_INIT + 50;
        spin_lock_bh(&l.sk->sk_lock.slock);
        unsigned long before = jiffies;
        inet_csk_reqsk_queue_prune(l.sk, TCP_TIMEOUT_INIT, TCP_TIMEOUT_INIT, cap);
        unsigned long after = jiffies;
        spin_unlock_bh(&l.sk->sk_lock.slock);
        KEXPECT(big->num_timeout == 1 && !time_before(big->expires, before + cap) &&
                    !time_after(big->expires, after + cap),
                "capped: %lu", big->expires - before);
    }
    sysctl_tcp_synack_retries = saved;
}

// Old requests crowding a half-full table get fewer retries, never fewer
// than two; young ones keep theirs; with defer-accept a request whose
// final ACK came waits without SYN-ACKs until its last period.
KTEST(inet_csk, syn_ack_retries_under_pressure)
{
    KASSERT(ready());
    int saved = sysctl_tcp_synack_retries;
    sysctl_tcp_synack_retries = 5;
    rtx_result = 0;
    struct {
        const char *what;
        int old;                        // requests that timed out `age` times
        int young;                      // requests that never timed out
        int age;
        bool old_survive;               // whether the old ones survive the next expiry
    } cases[] = {
        { "half full, all old, two timeouts", 8, 0, 2, false },
        { "half full, all old, one timeout", 8, 0, 1, true },
        { "under half full, old", 7, 0, 2, true },
        { "half full, young ones keep thresholds up", 4, 4, 2, true },
    };
    for (const auto &c : cases) {
        listener l(7303, 8);            // a table of 16 entries
        KASSERT(l.err == 0);
        KASSERT(l.lopt()->nr_table_entries == 16);
        struct request_sock *olds[16];
        for (int i = 0; i < c.old; i++) {
            olds[i] = l.add((u16)(30100 + i));
            KASSERT(olds[i]);
        }
        for (int a = 0; a < c.age; a++) {
            l.expire_all();
            l.prune();
        }
        for (int i = 0; i < c.young; i++)
            KASSERT(l.add((u16)(30200 + i)));
        KEXPECT_EQ(l.lopt()->qlen, c.old + c.young, "%s", c.what);
        KEXPECT_EQ(l.lopt()->qlen_young, c.young, "%s", c.what);
        // Only the old ones expire now.
        for (int i = 0; i < c.old; i++)
            olds[i]->expires = jiffies - 1;
        l.prune();
        KEXPECT_EQ(l.lopt()->qlen, (c.old_survive ? c.old : 0) + c.young, "%s", c.what);
    }

    // Defer-accept: 3 periods; an acked request gets no SYN-ACK before the
    // last, and stays until max_retries.
    listener l(7304);
    KASSERT(l.err == 0);
    inet_csk(l.sk)->icsk_accept_queue.rskq_defer_accept = 3;
    struct request_sock *req = l.add(30300);
    KASSERT(req);
    inet_rsk(req)->acked = 1;
    int sent = atomic_read(&rtx_sent);
    int sent_at[6];
    for (int n = 0; n < 6 && l.lopt()->qlen; n++) {
        l.expire_all();
        l.prune();
        sent_at[n] = atomic_read(&rtx_sent) - sent;
    }
    KEXPECT_EQ(sent_at[0], 0);
    KEXPECT_EQ(sent_at[1], 0);
    KEXPECT_EQ(sent_at[2], 1, "a SYN-ACK in the last period");
    KEXPECT_EQ(l.lopt()->qlen, 0, "gone after its retries");
    sysctl_tcp_synack_retries = saved;
}

// Retry bounds past what a request's expiry count holds (a long
// defer-accept, a large synack_retries): the request still goes after the
// count's largest value, and it is counted out of the young ones once.
KTEST(inet_csk, syn_ack_retries_beyond_the_count)
{
    KASSERT(ready());
    int saved = sysctl_tcp_synack_retries;
    rtx_result = 0;
    struct {
        const char *what;
        int synack_retries;
        u8 defer_accept;
        bool acked;
        int most_synacks;               // resent over the request's life
    } cases[] = {
        { "defer-accept of 200 periods, final ACK in", 5, 200, true, 1 },
        { "synack_retries 200", 200, 0, false, REQSK_TIMEOUT_MAX },
    };
    for (const auto &c : cases) {
        sysctl_tcp_synack_retries = c.synack_retries;
        listener l(7305);
        KASSERT(l.err == 0);
        inet_csk(l.sk)->icsk_accept_queue.rskq_defer_accept = c.defer_accept;
        struct request_sock *req = l.add(30400);
        KASSERT(req);
        inet_rsk(req)->acked = c.acked;
        const int sent = atomic_read(&rtx_sent);
        int rounds = 0, last = 0;
        bool monotonic = true, young_ok = true;
        while (l.lopt()->qlen && rounds < 3 * REQSK_TIMEOUT_MAX) {
            l.expire_all();
            l.prune();
            rounds++;
            if (l.lopt()->qlen) {
                monotonic = monotonic && req->num_timeout >= last;
                last = req->num_timeout;
            }
            young_ok = young_ok && l.lopt()->qlen_young == 0;
        }
        KEXPECT_EQ(l.lopt()->qlen, 0, "%s: still queued after %d expiries", c.what, rounds);
        KEXPECT(rounds <= REQSK_TIMEOUT_MAX + 1, "%s: %d expiries", c.what, rounds);
        KEXPECT(monotonic, "%s: the expiry count went back", c.what);
        KEXPECT(young_ok, "%s: young count %d", c.what, l.lopt()->qlen_young);
        KEXPECT(atomic_read(&rtx_sent) - sent <= c.most_synacks, "%s: %d SYN-ACKs", c.what,
                atomic_read(&rtx_sent) - sent);
    }
    sysctl_tcp_synack_retries = saved;
}

namespace {

// A child as the handshake leaves it: cloned from the listener, SYN-RECV
// with the request's ports.
struct sock *make_child(struct sock *parent, struct request_sock *req, bool inherit = true)
{
    struct sock *child = inet_csk_clone_lock(parent, req, GFP_KERNEL);
    if (!child)
        return nullptr;
    if (inherit && __inet_inherit_port(parent, child) != 0) {
        inet_csk_prepare_forced_close(child);
        child->sk_state = TCP_CLOSE;
        inet_csk_destroy_sock(child);
        return nullptr;
    }
    bh_unlock_sock(child);
    // sk_clone_lock's second reference is the table's, which this child
    // never joins.
    sock_put(child);
    return child;
}

// Puts req with a fresh child on the accept queue as the handshake would.
struct sock *queue_child(listener &l, u16 rport)
{
    struct request_sock *req = make_req(PEER, rport, A, inet_sk(l.sk)->inet_num);
    if (!req)
        return nullptr;
    struct sock *child = make_child(l.sk, req);
    if (!child) {
        reqsk_free(req);
        return nullptr;
    }
    child->sk_state = TCP_ESTABLISHED;
    bh_lock_sock(l.sk);
    inet_csk_reqsk_queue_add(l.sk, req, child);
    bh_unlock_sock(l.sk);
    l.sk->sk_data_ready(l.sk, 0);
    return child;
}

void drop_child(struct sock *child)
{
    child->sk_state = TCP_CLOSE;
    sock_orphan(child);
    percpu_counter_inc(&orphans);
    inet_csk_destroy_sock(child);
}

} // namespace

// A child takes the request's ports and none of the listener's queues or
// bucket. The listener's socket policy is copied into the child, and the
// copy goes when the child is destroyed.
KTEST(inet_csk, clone_from_the_listener)
{
    KASSERT(ready());
    listener l(7401);
    KASSERT(l.err == 0);
    struct net *net = sock_net(l.sk);
    struct xfrm_policy *pol = xfrm_policy_alloc(net, GFP_KERNEL);
    KASSERT(pol);
    pol->selector.family = AF_INET;
    pol->family = AF_INET;
    pol->type = XFRM_POLICY_TYPE_MAIN;
    KASSERT(xfrm_sk_policy_insert(l.sk, XFRM_POLICY_OUT, pol) == 0);
    xfrm_pol_put(pol);
    const unsigned int *sk_policies = &net->xfrm.policy_count[XFRM_POLICY_MAX + XFRM_POLICY_OUT];
    const unsigned int listener_only = *sk_policies;
    struct request_sock *req = make_req(PEER, 40001, A, 7401);
    KASSERT(req);
    inet_csk(l.sk)->icsk_retransmits = 3;
    struct sock *child = make_child(l.sk, req, false);
    KASSERT(child);
    KEXPECT_EQ(*sk_policies, listener_only + 1, "the child's copy");
    KEXPECT_EQ(child->sk_state, TCP_SYN_RECV);
    KEXPECT_EQ(inet_sk(child)->inet_dport, htons(40001));
    KEXPECT_EQ(inet_sk(child)->inet_num, 7401);
    KEXPECT_EQ(inet_sk(child)->inet_sport, htons(7401));
    KEXPECT_EQ(inet_csk(child)->icsk_bind_hash, nullptr);
    KEXPECT_EQ(inet_csk(child)->icsk_accept_queue.listen_opt, nullptr);
    KEXPECT_EQ(inet_csk(child)->icsk_retransmits, 0);
    KEXPECT(child->sk_write_space == sk_stream_write_space);
    // A child that must die before anyone owned it.
    bh_lock_sock(child);
    sock_hold(child);
    int destroyed0 = atomic_read(&destroyed);
    inet_csk_prepare_forced_close(child);
    KEXPECT_EQ(inet_sk(child)->inet_num, 0, "not treated as bound");
    KEXPECT(sock_flag(child, SOCK_DEAD));
    child->sk_state = TCP_CLOSE;
    inet_csk_destroy_sock(child);
    KEXPECT_EQ(atomic_read(&destroyed) - destroyed0, 1);
    KEXPECT_EQ(*sk_policies, listener_only, "the copy went with the child");
    reqsk_free(req);
    xfrm_sk_free_policy(l.sk);
}

// Accept: refused when not listening, -EAGAIN without waiting when empty
// and non-blocking or timed out, the oldest child first, a sleeping
// accept woken by a new child.
KTEST(inet_csk, accept)
{
    KASSERT(ready());
    int err = 0;
    struct sock *idle = csk_sock(A, 7402);
    KASSERT(idle);
    KEXPECT_EQ(inet_csk_accept(idle, O_NONBLOCK, &err), nullptr);
    KEXPECT_EQ(err, -EINVAL);
    release(idle);

    listener l(7403);
    KASSERT(l.err == 0);
    // Sleepers wait on the socket's queue.
    struct socket *owner = give_owner(l.sk, 0);
    KASSERT(owner);
    l.sk->sk_wq = owner->wq;
    err = 0;
    KEXPECT_EQ(inet_csk_accept(l.sk, O_NONBLOCK, &err), nullptr);
    KEXPECT_EQ(err, -EAGAIN);
    l.sk->sk_rcvtimeo = 2;
    err = 0;
    KEXPECT_EQ(inet_csk_accept(l.sk, 0, &err), nullptr, "timed out");
    KEXPECT_EQ(err, -EAGAIN);
    l.sk->sk_rcvtimeo = MAX_SCHEDULE_TIMEOUT;

    struct sock *c1 = queue_child(l, 40010), *c2 = queue_child(l, 40011);
    KASSERT(c1 && c2);
    KEXPECT_EQ(l.sk->sk_ack_backlog, 2);
    int freed = atomic_read(&req_freed);
    KEXPECT_EQ(inet_csk_accept(l.sk, O_NONBLOCK, &err), c1);
    KEXPECT_EQ(inet_csk_accept(l.sk, O_NONBLOCK, &err), c2);
    KEXPECT_EQ(l.sk->sk_ack_backlog, 0);
    KEXPECT_EQ(atomic_read(&req_freed) - freed, 2, "requests freed once accepted");
    drop_child(c1);
    drop_child(c2);

    // A blocking accept sleeps until a child comes.
    struct waiter {
        struct sock *sk;
        struct sock *got;
        int err;
        struct completion done;
    } w = { l.sk, nullptr, 0, {} };
    init_completion(&w.done);
    struct task_struct *t = kthread_run(
        [](void *p) -> int {
            auto *w = (waiter *)p;
            w->got = inet_csk_accept(w->sk, 0, &w->err);
            complete(&w->done);
            return 0;
        },
        &w, "csk_accept");
    KASSERT(!IS_ERR(t));
    // Wait until it sleeps on the listener.
    KEXPECT(sleep_until([&] { return waitqueue_active(sk_sleep(l.sk)); }, 60));
    struct sock *c3 = queue_child(l, 40012);
    KASSERT(c3);
    KEXPECT(wait_for_completion_timeout(&w.done, 60 * HZ));
    KEXPECT_EQ(w.got, c3);
    if (w.got == c3)
        drop_child(c3);
    l.sk->sk_wq = nullptr;
    l.sk->sk_socket = nullptr;
    sock_release(owner);
}

// A Fast Open child accepted before its handshake ends leaves its request
// to reqsk_fastopen_remove; a reset one waits on the reset list until the
// listener stops.
KTEST(inet_csk, fast_open_requests)
{
    KASSERT(ready());
    listener l(7404);
    KASSERT(l.err == 0);
    struct fastopen_queue fq = {};
    spin_lock_init(&fq.lock);
    fq.max_qlen = 4;
    inet_csk(l.sk)->icsk_accept_queue.fastopenq = &fq;

    int freed0 = atomic_read(&req_freed);
    for (int reset = 0; reset < 2; reset++) {
        int freed = atomic_read(&req_freed);
        struct sock *child = queue_child(l, reset ? 40021 : 40020);
        KASSERT(child);
        struct request_sock *req = inet_csk(l.sk)->icsk_accept_queue.rskq_accept_tail;
        sock_hold(l.sk);
        tcp_rsk(req)->listener = l.sk;
        tcp_sk(child)->fastopen_rsk = req;
        fq.qlen++;
        int err = 0;
        KEXPECT_EQ(inet_csk_accept(l.sk, O_NONBLOCK, &err), child);
        KEXPECT_EQ(atomic_read(&req_freed) - freed, 0, "reset %d: the request lives on", reset);
        KEXPECT_EQ(req->sk, nullptr);
        reqsk_fastopen_remove(child, req, reset);
        KEXPECT_EQ(tcp_sk(child)->fastopen_rsk, nullptr);
        KEXPECT_EQ(tcp_rsk(req)->listener, nullptr);
        KEXPECT_EQ(atomic_read(&req_freed) - freed, reset ? 0 : 1, "reset %d", reset);
        KEXPECT_EQ(fq.qlen, reset ? 1 : 0, "reset %d: a reset one keeps its place", reset);
        KEXPECT_EQ(fq.rskq_rst_head, reset ? req : nullptr);
        drop_child(child);
    }
    // The handshake ends before accept: accept frees the request.
    {
        int freed = atomic_read(&req_freed);
        struct sock *child = queue_child(l, 40022);
        KASSERT(child);
        struct request_sock *req = inet_csk(l.sk)->icsk_accept_queue.rskq_accept_tail;
        sock_hold(l.sk);
        tcp_rsk(req)->listener = l.sk;
        tcp_sk(child)->fastopen_rsk = req;
        fq.qlen++;
        reqsk_fastopen_remove(child, req, true);
        KEXPECT_EQ(atomic_read(&req_freed) - freed, 0, "still on the accept queue");
        KEXPECT_EQ(req->sk, child);
        KEXPECT_EQ(fq.qlen, 1, "only the reset one counts");
        int err = 0;
        KEXPECT_EQ(inet_csk_accept(l.sk, O_NONBLOCK, &err), child);
        KEXPECT_EQ(atomic_read(&req_freed) - freed, 1, "freed by accept");
        drop_child(child);
    }
    inet_csk_listen_stop(l.sk);
    KEXPECT_EQ(fq.rskq_rst_head, nullptr);
    KEXPECT_EQ(atomic_read(&req_freed) - freed0, 3,
               "one at its removal, one by accept, the reset one when listening stops");
    inet_csk(l.sk)->icsk_accept_queue.fastopenq = nullptr;
    l.sk->sk_state = TCP_CLOSE;
}

// Listening takes the port by the sharing rules, or leaves the socket
// closed without a queue; stopping disconnects and destroys waiting
// children, frees every request and gives every count back.
KTEST(inet_csk, listen_start_and_stop)
{
    KASSERT(ready());
    // A port held by a socket that shares nothing.
    struct sock *holder = csk_sock(A, 0);
    KASSERT(holder);
    KASSERT(bind_to(holder, 7405) == 0);
    {
        struct sock *sk = csk_sock(A, 7405, 1);
        KASSERT(sk);
        KEXPECT_EQ(inet_csk_listen_start(sk, 16), -EADDRINUSE);
        KEXPECT_EQ(sk->sk_state, TCP_CLOSE);
        KEXPECT_EQ(inet_csk(sk)->icsk_accept_queue.listen_opt, nullptr);
        KEXPECT_EQ(inet_csk(sk)->icsk_bind_hash, nullptr);
        release(sk);
    }
    release(holder);

    s64 orphans0 = percpu_counter_sum(&orphans);
    int destroyed0 = atomic_read(&destroyed), disconnected0 = atomic_read(&disconnected);
    int freed0 = atomic_read(&req_freed);
    {
        listener l(7406);
        KASSERT(l.err == 0);
        KEXPECT_EQ(l.sk->sk_state, TCP_LISTEN);
        KEXPECT_EQ(inet_sk(l.sk)->inet_sport, htons(7406));
        KEXPECT(!sk_unhashed(l.sk), "hashed as a listener");
        struct sock *found = __inet_lookup_listener(&init_net, &table, PEER, htons(5000), A,
                                                    7406, 0);
        KEXPECT_EQ(found, l.sk);
        if (found)
            sock_put(found);
        for (u16 p = 0; p < 3; p++)
            KASSERT(l.add((u16)(40100 + p)));
        struct sock *children[2];
        for (int i = 0; i < 2; i++) {
            children[i] = queue_child(l, (u16)(40200 + i));
            KASSERT(children[i]);
            sock_hold(children[i]);
        }
        inet_csk_listen_stop(l.sk);
        KEXPECT_EQ(l.sk->sk_ack_backlog, 0);
        KEXPECT_EQ(inet_csk(l.sk)->icsk_accept_queue.listen_opt, nullptr);
        KEXPECT_EQ(inet_csk(l.sk)->icsk_accept_queue.rskq_accept_head, nullptr);
        KEXPECT(!timer_pending(&l.sk->sk_timer), "the queue's timer stopped");
        for (struct sock *c : children) {
            KEXPECT(sock_flag(c, SOCK_DEAD));
            KEXPECT_EQ(c->sk_state, TCP_CLOSE);
            KEXPECT_EQ(atomic_read(&c->sk_refcnt), 1, "only the test's reference left");
            sock_put(c);
        }
        l.sk->sk_state = TCP_CLOSE;
    }
    KEXPECT_EQ(atomic_read(&disconnected) - disconnected0, 2);
    KEXPECT_EQ(atomic_read(&destroyed) - destroyed0, 2);
    KEXPECT_EQ(atomic_read(&req_freed) - freed0, 5, "three in the SYN table, two accepted");
    KEXPECT_EQ(percpu_counter_sum(&orphans), orphans0);
    KEXPECT_EQ(inet_hash_ktest::bucket_of(&init_net, 7406), nullptr);
}

// The transmit timers: each event sets what the retransmission timer
// carries and when, the delayed ACK its own timer and flag, a delay past
// the maximum is cut to it, an unknown event arms nothing; clearing stops
// all three.
KTEST(inet_csk, xmit_timers)
{
    KASSERT(ready());
    struct sock *sk = csk_sock(A, 7501);
    KASSERT(sk);
    struct inet_connection_sock *icsk = inet_csk(sk);
    struct {
        int what;
        unsigned long when, max_when, armed_for;
        bool retransmit;                // else the delayed-ACK timer
    } cases[] = {
        { ICSK_TIME_RETRANS, 100, TCP_RTO_MAX, 100, true },
        { ICSK_TIME_PROBE0, 200, TCP_RTO_MAX, 200, true },
        { ICSK_TIME_EARLY_RETRANS, 300, 250, 250, true },
        { ICSK_TIME_LOSS_PROBE, TCP_RTO_MAX + 1, TCP_RTO_MAX, TCP_RTO_MAX, true },
        { ICSK_TIME_DACK, 40, TCP_RTO_MAX, 40, false },
        { ICSK_TIME_DACK, 400, 100, 100, false },
    };
    for (const auto &c : cases) {
        inet_csk_clear_xmit_timers(sk);
        unsigned long before = jiffies;
        inet_csk_reset_xmit_timer(sk, c.what, c.when, c.max_when);
        unsigned long after = jiffies;
        struct timer_list *t = c.retransmit ? &icsk->icsk_retransmit_timer
                                            : &icsk->icsk_delack_timer;
        KEXPECT(timer_pending(t), "event %d", c.what);
        unsigned long due = c.retransmit ? icsk->icsk_timeout : icsk->icsk_ack.timeout;
        KEXPECT(!time_before(due, before + c.armed_for) && !time_after(due, after + c.armed_for),
                "event %d: due in %lu", c.what, due - before);
        // The wheel may round a far expiry up by its slack.
        KEXPECT(!time_before(t->expires, due) && !time_after(t->expires, due + (due - before) / 64 + 1),
                "event %d: timer at %lu", c.what, t->expires - before);
        if (c.retransmit) {
            KEXPECT_EQ(icsk->icsk_pending, c.what);
            KEXPECT(!timer_pending(&icsk->icsk_delack_timer));
        } else {
            KEXPECT(icsk->icsk_ack.pending & ICSK_ACK_TIMER);
            KEXPECT_EQ(icsk->icsk_pending, 0);
        }
    }
    // Each armed timer holds a reference on the socket, given back when
    // it is stopped.
    inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, 100, TCP_RTO_MAX);
    inet_csk_reset_keepalive_timer(sk, 1000);
    int refs = atomic_read(&sk->sk_refcnt);
    inet_csk_reset_xmit_timer(sk, 9, 100, TCP_RTO_MAX);
    KEXPECT_EQ(atomic_read(&sk->sk_refcnt), refs, "an unknown event arms nothing");
    KEXPECT(timer_pending(&sk->sk_timer));
    inet_csk_clear_xmit_timers(sk);
    KEXPECT(!timer_pending(&icsk->icsk_retransmit_timer));
    KEXPECT(!timer_pending(&icsk->icsk_delack_timer));
    KEXPECT(!timer_pending(&sk->sk_timer));
    KEXPECT_EQ(icsk->icsk_pending, 0);
    KEXPECT_EQ(icsk->icsk_ack.pending, 0);
    KEXPECT_EQ(atomic_read(&sk->sk_refcnt), refs - 3, "the timers' references returned");
    release(sk);
}

// Every CPU adds requests to one listener's SYN table and drops some of its
// own again under the listener's lock, while a reader on each CPU walks the
// chains under the table's read lock as the /proc reader does: the walk
// never meets a torn entry, and the counts and chains agree at the end.
KTEST(inet_csk, syn_table_from_every_cpu)
{
    KASSERT(ready());
    constexpr int PER_CPU = 64;
    const int cpus = (int)num_online_cpus();
    listener l(7601, 256);
    KASSERT(l.err == 0);
    int freed = atomic_read(&req_freed);
    atomic_t dropped = ATOMIC_INIT(0), torn = ATOMIC_INIT(0), started = ATOMIC_INIT(0);
    atomic_t writers_left = ATOMIC_INIT(cpus);
    KASSERT(net_ktest::on_every_cpu([&](int cpu) {
        atomic_inc(&started);
        while (atomic_read(&started) < cpus)
            cpu_relax();
        for (int k = 0; k < PER_CPU; k++) {
            u16 port = (u16)(31000 + cpu * PER_CPU + k);
            if (!l.add(port)) {
                atomic_inc(&torn);
                continue;
            }
            // Every third one goes again at once.
            if (k % 3 == 2) {
                spin_guard_bh g(&l.sk->sk_lock.slock);
                struct request_sock **prev;
                struct request_sock *req =
                    inet_csk_search_req(l.sk, &prev, htons(port), PEER, A);
                if (req) {
                    inet_csk_reqsk_queue_drop(l.sk, req, prev);
                    atomic_inc(&dropped);
                }
            }
            // A reader's walk between the writes.
            struct request_sock_queue *q = &inet_csk(l.sk)->icsk_accept_queue;
            read_lock_bh(&q->syn_wait_lock);
            struct listen_sock *lopt = q->listen_opt;
            for (unsigned int i = 0; lopt && i < lopt->nr_table_entries; i++)
                for (struct request_sock *r = lopt->syn_table[i]; r; r = r->dl_next)
                    if (r->rsk_ops != &req_ops || inet_rsk(r)->ir_rmt_addr != PEER)
                        atomic_inc(&torn);
            read_unlock_bh(&q->syn_wait_lock);
        }
        atomic_dec(&writers_left);
    }));
    KEXPECT_EQ(atomic_read(&writers_left), 0);
    KEXPECT_EQ(atomic_read(&torn), 0);
    int added = PER_CPU * cpus;
    KEXPECT_EQ(atomic_read(&dropped), cpus * (PER_CPU / 3));
    int left = added - atomic_read(&dropped);
    KEXPECT_EQ(l.lopt()->qlen, left);
    KEXPECT_EQ(l.lopt()->qlen_young, left);
    KEXPECT_EQ(syn_table_entries(l.sk), left);
    KEXPECT_EQ(atomic_read(&req_freed) - freed, atomic_read(&dropped));
    inet_csk_listen_stop(l.sk);
    l.sk->sk_state = TCP_CLOSE;
    KEXPECT_EQ(atomic_read(&req_freed) - freed, added, "every request freed once");
}

namespace {

// A change to a listener's SYN table, made by a thread of its own.
enum class syn_change { add, drop, prune, stop };

struct syn_writer {
    listener *l;
    syn_change what;
    u16 port;                           // of the request added or dropped
    atomic_t done;
};

int syn_write(void *arg)
{
    auto *w = (syn_writer *)arg;
    struct sock *sk = w->l->sk;
    switch (w->what) {
    case syn_change::add:
        w->l->add(w->port);
        break;
    case syn_change::drop: {
        spin_guard_bh g(&sk->sk_lock.slock);
        struct request_sock **prev;
        struct request_sock *req = inet_csk_search_req(sk, &prev, htons(w->port), PEER, A);
        if (req)
            inet_csk_reqsk_queue_drop(sk, req, prev);
        break;
    }
    case syn_change::prune:
        w->l->prune();
        break;
    case syn_change::stop:
        inet_csk_listen_stop(sk);
        break;
    }
    atomic_set(&w->done, 1);
    return wait_for_stop();
}

// What a reader of a listener's SYN table sees.
struct syn_view {
    struct listen_sock *lopt;
    int entries;
    int freed;                          // requests freed so far
    bool operator==(const syn_view &) const = default;
};

syn_view view_of(struct sock *sk)
{
    struct listen_sock *lopt = inet_csk(sk)->icsk_accept_queue.listen_opt;
    return { lopt, lopt ? syn_table_entries(sk) : 0, atomic_read(&req_freed) };
}

} // namespace

// A reader under the SYN table's read lock (the /proc reader) sees the
// table hold still: a request added, one dropped, expired ones pruned and
// the whole table taken down at listen's end wait until it lets go (a
// request dropped under it would be freed while it stands on it). The
// writer is a thread on this CPU that runs at once, so it either waits on
// the lock or has made its change.
KTEST(inet_csk, syn_table_reader_holds_off_every_writer)
{
    KASSERT(ready());
    static const struct {
        const char *what;
        syn_change change;
        u16 port;
        int entries;                    // the change in requests in the table
        int freed;
    } cases[] = {
        { "add", syn_change::add, 32002, 1, 0 },
        { "drop", syn_change::drop, 32000, -1, 1 },
        { "prune", syn_change::prune, 0, -2, 2 },
        { "listen stop", syn_change::stop, 0, -2, 2 },
    };
    u16 lport = 7611;
    for (const auto &c : cases) {
        listener l(lport++);
        KASSERT(l.err == 0);
        KASSERT(l.add(32000) && l.add(32001));
        if (c.change == syn_change::prune) {
            // Expired, and the SYN-ACK that would keep them fails.
            l.expire_all();
            rtx_result = -ENOBUFS;
        }
        syn_writer w = { &l, c.change, c.port, ATOMIC_INIT(0) };
        struct task_struct *t = locking_ktest::make_fifo_thread(syn_write, &w, 10, "ktest-syn");
        KASSERT(!IS_ERR(t));
        struct request_sock_queue *q = &inet_csk(l.sk)->icsk_accept_queue;
        read_lock_bh(&q->syn_wait_lock);
        syn_view before = view_of(l.sk);
        wake_up_process(t);
        locking_ktest::wait_until_blocked_on_or_done(t, &q->syn_wait_lock.lock, &w.done);
        KEXPECT_EQ(atomic_read(&w.done), 0, "%s: went past the read lock", c.what);
        syn_view held = view_of(l.sk);
        KEXPECT(held == before, "%s: %d requests, %d freed under the read lock, were %d, %d",
                c.what, held.entries, held.freed, before.entries, before.freed);
        read_unlock_bh(&q->syn_wait_lock);
        KEXPECT(yield_until(&w.done, 1), "%s: never got the lock", c.what);
        kthread_stop(t);
        rtx_result = 0;
        syn_view after = view_of(l.sk);
        KEXPECT_EQ(after.freed - before.freed, c.freed, "%s", c.what);
        if (c.change == syn_change::stop) {
            KEXPECT_EQ(after.lopt, nullptr);
            l.sk->sk_state = TCP_CLOSE;
        } else {
            KEXPECT_EQ(after.entries - before.entries, c.entries, "%s", c.what);
        }
    }
}

// The route of a request: the flow names the listener's device, protocol
// and ports and the request's addresses, the first hop of a source route
// replacing the peer; without a route the answer is null and the
// namespace counts OutNoRoutes. A namespace of its own has no routes.
KTEST(inet_csk, request_route_without_a_route)
{
    KASSERT(ready());
    struct net *net = copy_net_ns(CLONE_NEWNET, &init_user_ns, &init_net);
    KASSERT(!IS_ERR(net));
    KASSERT(ipv4_ktest::ensure_ipv4_state(net));
    auto no_routes = [net] {
        u64 sum = 0;
        int cpu;
        for_each_possible_cpu(cpu)
            sum += per_cpu_ptr(net->mib.ip_statistics, cpu)->mibs[IPSTATS_MIB_OUTNOROUTES];
        return sum;
    };
    struct sock *sk = sk_alloc(net, PF_INET, GFP_KERNEL, &csk_prot);
    KASSERT(sk);
    sock_init_data(nullptr, sk);
    sk->sk_protocol = IPPROTO_TCP;
    sk->sk_bound_dev_if = 0;
    inet_sk(sk)->inet_sport = htons(7701);
    struct request_sock *req = make_req(PEER, 40300, A, 7701);
    KASSERT(req);
    struct ip_options_rcu *opt =
        (struct ip_options_rcu *)kzalloc(sizeof(*opt) + 8, GFP_KERNEL);
    KASSERT(opt);
    opt->opt.srr = 1;
    opt->opt.faddr = ip4(10, 1, 0, 200);
    for (int source_route = 0; source_route < 2; source_route++) {
        inet_rsk(req)->opt = source_route ? opt : nullptr;
        struct flowi4 fl4;
        memset(&fl4, 0xa5, sizeof(fl4));
        u64 before = no_routes();
        KEXPECT_EQ(inet_csk_route_req(sk, &fl4, req), nullptr, "source route %d", source_route);
        KEXPECT_EQ(no_routes() - before, 1ULL, "source route %d", source_route);
        KEXPECT_EQ(fl4.daddr, source_route ? opt->opt.faddr : PEER);
        KEXPECT_EQ(fl4.saddr, A);
        KEXPECT_EQ(fl4.fl4_dport, htons(40300));
        KEXPECT_EQ(fl4.fl4_sport, htons(7701));
        KEXPECT_EQ(fl4.flowi4_proto, IPPROTO_TCP);
        KEXPECT_EQ(fl4.flowi4_oif, 0);
    }
    inet_rsk(req)->opt = nullptr;
    kfree(opt);
    reqsk_free(req);
    sock_put(sk);
    put_net(net);
}
