// In-kernel tests of the generic sock layer on the fixture family: the owner
// lock with its backlog raced from another CPU, receive and option memory
// limits (option memory taken from every CPU at once), the wake-up of a
// packet's readers, send allocation with its page refill, the sock
// outliving its socket while a sent buffer holds it, the socket-level
// option table, the peer security context from the security module,
// control-message output, a timestamp query raced by the timestamping
// switch-off, reading the error queue, and the family and protocol
// registries.
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include <tovra/completion.h>
#include <tovra/kthread.h>
#include <tovra/net_namespace.h>
#include <tovra/uaccess.h>
#include <tovra/string.h>
#include <tovra/cpumask.h>
#include <tovra/checksum.h>
#include <tovra/security.h>
#include <tovra/dst.h>
#include <tovra/slab.h>
#include <tovra/errqueue.h>
#include <uapi/tovra/in.h>
#include <tovra/net/xfrm.h>
#include <tovra/netdev_rx.h>
#include <tovra/file.h>
#include <tovra/fs_file.h>
#include <tovra/syscalls.h>
#include <uapi/tovra/fcntl.h>
#include "sock_fixture.h"
#include "sock_internal.h"
#include "../../fs/file_internal.h"

namespace {

struct socket *new_fixture_socket()
{
    struct socket *sock = nullptr;
    if (sock_create_kern(PF_FIXTURE, SOCK_DGRAM, 0, &sock) < 0)
        return nullptr;
    return sock;
}

struct sk_buff *numbered_skb(unsigned int n)
{
    struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
    if (skb)
        *(unsigned int *)(skb->cb + sizeof(void *)) = n;
    return skb;
}

struct owner_ctx {
    struct sock *sk;
    struct completion owned, release, done;
};

int owner_fn(void *arg)
{
    auto *c = (struct owner_ctx *)arg;
    lock_sock(c->sk);
    complete(&c->owned);
    wait_for_completion(&c->release);
    release_sock(c->sk);
    complete(&c->done);
    return locking_ktest::wait_for_stop();
}

struct waiter_ctx {
    struct sock *sk;
    int got;
    int received_at_lock;
    struct completion done;
};

int waiter_fn(void *arg)
{
    auto *c = (struct waiter_ctx *)arg;
    lock_sock(c->sk);
    WRITE_ONCE(c->got, 1);
    c->received_at_lock = (int)fixture_sk(c->sk)->received;
    release_sock(c->sk);
    complete(&c->done);
    return locking_ktest::wait_for_stop();
}

unsigned int other_cpu(unsigned int n)
{
    unsigned int self = raw_smp_processor_id();
    unsigned int cpus = num_online_cpus();
    return cpus > n ? (self + n) % cpus : self;
}

} // namespace

// A packet that arrives while a task on another CPU owns the sock waits on the
// backlog; the owner's release hands the packets over in arrival order
// before release_cb, and a task waiting for ownership gets it only then.
KTEST(sock, backlog_is_drained_by_the_owner_on_another_cpu)
{
    struct socket *sock = new_fixture_socket();
    KASSERT(sock);
    struct sock *sk = sock->sk;
    struct fixture_sock *fs = fixture_sk(sk);

    struct owner_ctx oc;
    oc.sk = sk;
    init_completion(&oc.owned);
    init_completion(&oc.release);
    init_completion(&oc.done);
    struct task_struct *owner = kthread_create(owner_fn, &oc, "sock_owner");
    KASSERT(!IS_ERR(owner));
    kthread_bind(owner, other_cpu(1));
    wake_up_process(owner);
    wait_for_completion(&oc.owned);

    for (unsigned int i = 1; i <= 3; i++) {
        struct sk_buff *skb = numbered_skb(i);
        KASSERT(skb);
        sock_hold(sk);  // sk_receive_skb consumes one
        KEXPECT_EQ(sk_receive_skb(sk, skb, 0), 0);
    }
    KEXPECT_EQ(fs->received, 0u, "the owner holds the sock: nothing runs yet");
    KEXPECT(sk->sk_backlog.len > 0);
    KEXPECT(sk->sk_backlog.head != nullptr);

    struct waiter_ctx wc = {};
    wc.sk = sk;
    init_completion(&wc.done);
    struct task_struct *waiter = kthread_create(waiter_fn, &wc, "sock_waiter");
    KASSERT(!IS_ERR(waiter));
    kthread_bind(waiter, other_cpu(2));
    wake_up_process(waiter);
    while (!waitqueue_active(&sk->sk_lock.wq))
        schedule_timeout_uninterruptible(1);
    KEXPECT_EQ(READ_ONCE(wc.got), 0, "a second owner while the first holds the sock");

    complete(&oc.release);
    wait_for_completion(&oc.done);
    wait_for_completion(&wc.done);

    KEXPECT_EQ(fs->received, 3u);
    for (unsigned int i = 0; i < 3; i++)
        KEXPECT_EQ(fs->order[i], i + 1, "packet %u", i);
    KEXPECT_EQ(fs->release_cb_at, 3u, "the owner's release_cb ran after the backlog");
    KEXPECT_EQ(wc.received_at_lock, 3, "the waiter owned the sock only after the drain");
    KEXPECT_EQ(sk->sk_backlog.len, 0);
    KEXPECT(!sk->sk_backlog.head && !sk->sk_backlog.tail);
    KEXPECT_EQ(sock_owned_by_user(sk), false);

    // Without an owner the packet runs at once; over the limit it is dropped.
    struct sk_buff *skb = numbered_skb(4);
    KASSERT(skb);
    sock_hold(sk);
    KEXPECT_EQ(sk_receive_skb(sk, skb, 0), 0);
    KEXPECT_EQ(fs->received, 4u);
    int drops = atomic_read(&sk->sk_drops);
    int rcvbuf = sk->sk_rcvbuf;
    sk->sk_rcvbuf = 0;
    atomic_set(&sk->sk_rmem_alloc, 1);
    skb = numbered_skb(5);
    KASSERT(skb);
    sock_hold(sk);
    KEXPECT_EQ(sk_receive_skb(sk, skb, 0), 0);
    KEXPECT_EQ(fs->received, 4u, "a packet over the limit is dropped");
    KEXPECT_EQ(atomic_read(&sk->sk_drops), drops + 1);
    atomic_set(&sk->sk_rmem_alloc, 0);
    sk->sk_rcvbuf = rcvbuf;

    kthread_stop(owner);
    kthread_stop(waiter);
    KEXPECT_EQ(atomic_read(&sk->sk_refcnt), 1, "every consumed reference went");
    sock_release(sock);
}

namespace {

// A route of our own, attached the way input routing attaches cached ones.
struct route_fixture {
    struct dst_ops ops;
    struct dst_entry *dst = nullptr;
    route_fixture()
    {
        memset(&ops, 0, sizeof(ops));
        ops.family = 40;
        ops.gc_thresh = 1024;
        ops.kmem_cachep = kmem_cache_create("sock_ktest_dst", sizeof(struct dst_entry), 0, 0,
                                            nullptr);
        if (ops.kmem_cachep && !dst_entries_init(&ops))
            dst = (struct dst_entry *)dst_alloc(&ops, nullptr, 1, 0, 0);
    }
    ~route_fixture()
    {
        if (dst) {
            // The creation reference, the only one left.
            atomic_dec(&dst->__refcnt);
            dst_destroy(dst);
        }
        rcu_barrier();
        if (ops.kmem_cachep)
            kmem_cache_destroy(ops.kmem_cachep);
        dst_entries_destroy(&ops);
    }
    struct sk_buff *skb_with_noref_route(unsigned int n)
    {
        struct sk_buff *skb = numbered_skb(n);
        if (skb) {
            rcu_read_lock();
            skb_dst_set_noref(skb, dst);
            rcu_read_unlock();
        }
        return skb;
    }
};

} // namespace

// A packet that waits on the receive queue or the backlog outlives the
// receive path's read section: its route is held by a reference by then.
KTEST(sock, queued_packets_hold_their_route)
{
    route_fixture rf;
    KASSERT(rf.dst);
    struct socket *sock = new_fixture_socket();
    KASSERT(sock);
    struct sock *sk = sock->sk;

    struct sk_buff *q = rf.skb_with_noref_route(1);
    KASSERT(q);
    KASSERT(skb_dst_is_noref(q));
    KEXPECT_EQ(sock_queue_rcv_skb(sk, q), 0);
    KEXPECT(!skb_dst_is_noref(q), "receive queue");
    KEXPECT_EQ(atomic_read(&rf.dst->__refcnt), 2);

    lock_sock(sk);
    struct sk_buff *b = rf.skb_with_noref_route(2);
    KASSERT(b);
    sock_hold(sk);
    KEXPECT_EQ(sk_receive_skb(sk, b, 0), 0);
    KEXPECT(sk->sk_backlog.head == b);
    KEXPECT(!skb_dst_is_noref(b), "backlog");
    KEXPECT_EQ(atomic_read(&rf.dst->__refcnt), 3);
    release_sock(sk);
    KEXPECT_EQ(fixture_sk(sk)->received, 1u);

    skb_queue_purge(&sk->sk_receive_queue);
    KEXPECT_EQ(atomic_read(&rf.dst->__refcnt), 1, "every queued packet gave its reference back");
    sock_release(sock);
}

// The receive limit looks only at memory already held: the packet that
// crosses it is still queued, the next one is dropped and counted.
KTEST(sock, receive_limit_counts_memory_already_held)
{
    struct socket *sock = new_fixture_socket();
    KASSERT(sock);
    struct sock *sk = sock->sk;
    sk->sk_rcvbuf = 2048;
    atomic_set(&sk->sk_rmem_alloc, 2000);

    struct sk_buff *a = alloc_skb(600, GFP_KERNEL);
    KASSERT(a);
    unsigned int truesize = a->truesize;
    KEXPECT_EQ(sock_queue_rcv_skb(sk, a), 0);
    KEXPECT_EQ(atomic_read(&sk->sk_rmem_alloc), (int)(2000 + truesize));
    KEXPECT(a->destructor == sock_rfree && a->sk == sk);

    int drops = atomic_read(&sk->sk_drops);
    struct sk_buff *b = alloc_skb(10, GFP_KERNEL);
    KASSERT(b);
    KEXPECT_EQ(sock_queue_rcv_skb(sk, b), -ENOMEM);
    KEXPECT_EQ(atomic_read(&sk->sk_drops), drops + 1);
    kfree_skb(b);

    // Freeing the queued packet returns exactly its charge.
    skb_queue_purge(&sk->sk_receive_queue);
    KEXPECT_EQ(atomic_read(&sk->sk_rmem_alloc), 2000);
    atomic_set(&sk->sk_rmem_alloc, 0);
    sock_release(sock);
}

namespace {

// A reader that takes a packet the moment it is queued, before the
// queueing path wakes anyone: it consumes the bytes and keeps the buffer.
struct prompt_reader {
    struct sock *sk;
    struct sk_buff *taken;
    int told;
};
prompt_reader reader;

void take_the_packet_at_once(struct sock *sk)
{
    if (sk != reader.sk || reader.taken)
        return;
    reader.taken = skb_dequeue(&sk->sk_receive_queue);
    if (reader.taken)
        __skb_pull(reader.taken, reader.taken->len);
}

void note_data_ready(struct sock *sk, int len)
{
    if (sk == reader.sk)
        reader.told = len;
}

} // namespace

// The wake-up after queueing gives the length the packet had when it was
// queued, not what is left of a packet a reader on another CPU may already
// have taken and freed.
KTEST(sock, readers_are_told_the_length_queued)
{
    struct socket *sock = new_fixture_socket();
    KASSERT(sock);
    struct sock *sk = sock->sk;
    reader = { sk, nullptr, -1 };
    void (*data_ready)(struct sock *, int) = sk->sk_data_ready;
    sk->sk_data_ready = note_data_ready;

    struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
    KASSERT(skb);
    memset(skb_put(skb, 10), 'x', 10);
    WRITE_ONCE(sock_detail::queued_hook, take_the_packet_at_once);
    int err = sock_queue_rcv_skb(sk, skb);
    WRITE_ONCE(sock_detail::queued_hook, nullptr);
    KEXPECT_EQ(err, 0);
    KEXPECT(reader.taken == skb, "the reader took the packet before the wake-up");
    KEXPECT_EQ(reader.told, 10);

    sk->sk_data_ready = data_ready;
    if (reader.taken)
        kfree_skb(reader.taken);
    else if (err)
        kfree_skb(skb);
    sock_release(sock);
}

// Option memory: the sum must stay strictly below the limit.
KTEST(sock, option_memory_limit_is_strict)
{
    struct socket *sock = new_fixture_socket();
    KASSERT(sock);
    struct sock *sk = sock->sk;
    KEXPECT(!sock_kmalloc(sk, sysctl_optmem_max, GFP_KERNEL));
    KEXPECT(!sock_kmalloc(sk, -1, GFP_KERNEL), "a negative size is huge");
    KEXPECT_EQ(atomic_read(&sk->sk_omem_alloc), 0, "a refusal charges nothing");
    void *p = sock_kmalloc(sk, sysctl_optmem_max - 1, GFP_KERNEL);
    KEXPECT(p);
    KEXPECT_EQ(atomic_read(&sk->sk_omem_alloc), sysctl_optmem_max - 1);
    KEXPECT(!sock_kmalloc(sk, 1, GFP_KERNEL), "the sum would reach the limit");
    sock_kfree_s(sk, p, sysctl_optmem_max - 1);
    KEXPECT_EQ(atomic_read(&sk->sk_omem_alloc), 0);
    sock_release(sock);
}

namespace {

// Threads on every CPU take option memory of one sock at once: each asks
// for more than half the limit, so one at a time may hold it.
struct omem_race {
    struct sock *sk;
    int size;
    int rounds;
    atomic_t holders;
    atomic_t overlaps;
    atomic_t granted;
    atomic_t finished;
};

int omem_racer(void *arg)
{
    auto *r = (struct omem_race *)arg;
    for (int i = 0; i < r->rounds; i++) {
        void *p = sock_kmalloc(r->sk, r->size, GFP_KERNEL);
        if (!p)
            continue;
        if (atomic_inc_return(&r->holders) > 1)
            atomic_inc(&r->overlaps);
        atomic_inc(&r->granted);
        atomic_dec(&r->holders);
        sock_kfree_s(r->sk, p, r->size);
    }
    atomic_inc(&r->finished);
    return locking_ktest::wait_for_stop();
}

} // namespace

KTEST(sock, option_memory_limit_holds_across_cpus)
{
    struct socket *sock = new_fixture_socket();
    KASSERT(sock);
    struct omem_race r;
    r.sk = sock->sk;
    r.size = sysctl_optmem_max / 2 + 1;
    r.rounds = 20000;
    atomic_set(&r.holders, 0);
    atomic_set(&r.overlaps, 0);
    atomic_set(&r.granted, 0);
    atomic_set(&r.finished, 0);
    struct task_struct *tasks[8];
    int n = locking_ktest::make_bound_per_cpu(tasks, 8, 2, [&](int i, int) {
        return kthread_create(omem_racer, &r, "omem_race/%d", i);
    });
    KASSERT(n > 0);
    locking_ktest::wake_all(tasks, n);
    KEXPECT(sleep_until([&] { return atomic_read(&r.finished) == n; }, 120), "racers hung");
    for (int i = 0; i < n; i++)
        kthread_stop(tasks[i]);
    KEXPECT_EQ(atomic_read(&r.overlaps), 0, "two held more than the limit at once (%d grants)",
               atomic_read(&r.granted));
    KEXPECT(atomic_read(&r.granted) > 0);
    KEXPECT_EQ(atomic_read(&r.sk->sk_omem_alloc), 0, "every charge given back");
    sock_release(sock);
}

KTEST(sock, send_allocation_refusals)
{
    struct socket *sock = new_fixture_socket();
    KASSERT(sock);
    struct sock *sk = sock->sk;
    int err = 0;
    KEXPECT(!sock_alloc_send_pskb(sk, 0, 70000, 1, &err, 0));
    KEXPECT_EQ(err, -EMSGSIZE, "18 pages of data");

    int sndbuf = sk->sk_sndbuf;
    sk->sk_sndbuf = 1;
    clear_bit(SOCK_ASYNC_NOSPACE, &sock->flags);
    clear_bit(SOCK_NOSPACE, &sock->flags);
    KEXPECT(!sock_alloc_send_skb(sk, 10, 1, &err));
    KEXPECT_EQ(err, -EAGAIN, "non-blocking on a full sock");
    KEXPECT(test_bit(SOCK_ASYNC_NOSPACE, &sock->flags) && test_bit(SOCK_NOSPACE, &sock->flags));
    sk->sk_sndbuf = sndbuf;

    sk->sk_err = ECONNRESET;
    KEXPECT(!sock_alloc_send_skb(sk, 10, 1, &err));
    KEXPECT_EQ(err, -ECONNRESET);
    KEXPECT_EQ(sk->sk_err, 0, "the pending error is taken");
    sk->sk_shutdown = SEND_SHUTDOWN;
    KEXPECT(!sock_alloc_send_skb(sk, 10, 1, &err));
    KEXPECT_EQ(err, -EPIPE);
    sk->sk_shutdown = 0;

    struct sk_buff *skb = sock_alloc_send_pskb(sk, 32, 9000, 1, &err, 3);
    KASSERT(skb, "err %d", err);
    KEXPECT_EQ(skb->data_len, 9000u);
    KEXPECT_EQ(atomic_read(&sk->sk_wmem_alloc), (int)(1 + skb->truesize));
    kfree_skb(skb);
    KEXPECT_EQ(atomic_read(&sk->sk_wmem_alloc), 1);
    sock_release(sock);
}

// A send page refill that cannot have its 32 KiB compound page takes a
// single page: no order in between is tried.
KTEST(sock, frag_refill_falls_back_to_a_single_page)
{
    struct page_frag pf = {};
    WRITE_ONCE(sock_detail::frag_large_page_fails_for, current);
    bool refilled = skb_page_frag_refill(32, &pf, GFP_KERNEL);
    KEXPECT(!READ_ONCE(sock_detail::frag_large_page_fails_for), "the large page was asked for");
    WRITE_ONCE(sock_detail::frag_large_page_fails_for, nullptr);
    KASSERT(refilled);
    KEXPECT_EQ((unsigned int)pf.size, (unsigned int)PAGE_SIZE);
    KEXPECT_EQ((unsigned int)pf.offset, 0u);
    put_page(pf.page);
}

namespace {
int destructs;
void counting_destruct(struct sock *)
{
    destructs++;
}
} // namespace

// A closed socket's sock lives on while a buffer it sent is still held.
KTEST(sock, sock_outlives_its_socket_while_a_sent_buffer_holds_it)
{
    struct socket *sock = new_fixture_socket();
    KASSERT(sock);
    struct sock *sk = sock->sk;
    sk->sk_destruct = counting_destruct;
    destructs = 0;
    struct sk_buff *skb = sock_wmalloc(sk, 100, 0, GFP_KERNEL);
    KASSERT(skb);
    sock_release(sock);
    KEXPECT_EQ(destructs, 0, "the sent buffer still holds the sock");
    KEXPECT_EQ(atomic_read(&sk->sk_wmem_alloc), (int)skb->truesize);
    kfree_skb(skb);
    KEXPECT_EQ(destructs, 1, "freed with its last buffer");
}

namespace {

int set_int(struct socket *sock, int name, int v)
{
    return kernel_setsockopt(sock, SOL_SOCKET, name, (char *)&v, sizeof(v));
}

int get_int(struct socket *sock, int name, int *v, int len = sizeof(int))
{
    *v = 0;
    return kernel_getsockopt(sock, SOL_SOCKET, name, (char *)v, &len) ?: len;
}

int set_tv(struct socket *sock, int name, long sec, long usec)
{
    struct timeval tv = { sec, usec };
    return kernel_setsockopt(sock, SOL_SOCKET, name, (char *)&tv, sizeof(tv));
}

} // namespace

KTEST(sock, socket_level_options)
{
    struct socket *sock = new_fixture_socket();
    KASSERT(sock);
    struct sock *sk = sock->sk;
    int v;

    // The forced forms have no sysctl limit, yet never wrap negative.
    struct { int name, in, field_after; } bufs[] = {
        { SO_SNDBUF, 1000, 4480 }, { SO_SNDBUF, 100000, 200000 }, { SO_SNDBUF, -1, 327680 },
        { SO_RCVBUF, 0, 2240 }, { SO_RCVBUF, 5000, 10000 },
        { SO_SNDBUFFORCE, 400000, 800000 }, { SO_SNDBUFFORCE, INT_MAX, INT_MAX - 1 },
        { SO_SNDBUFFORCE, -1, INT_MAX - 1 }, { SO_SNDBUFFORCE, 0, 4480 },
        { SO_RCVBUFFORCE, 1 << 30, INT_MAX - 1 }, { SO_RCVBUFFORCE, -2, INT_MAX - 1 },
    };
    for (auto &c : bufs) {
        bool snd = c.name == SO_SNDBUF || c.name == SO_SNDBUFFORCE;
        KEXPECT_EQ(set_int(sock, c.name, c.in), 0);
        KEXPECT_EQ(snd ? sk->sk_sndbuf : sk->sk_rcvbuf, c.field_after, "option %d value %d",
                   c.name, c.in);
        KEXPECT_EQ(get_int(sock, snd ? SO_SNDBUF : SO_RCVBUF, &v), 4);
        KEXPECT_EQ(v, c.field_after);
    }
    KEXPECT(sk->sk_userlocks & SOCK_SNDBUF_LOCK);
    // Nor do the plain forms under a limit an administrator raised to INT_MAX.
    u32 wmem_max = sysctl_wmem_max, rmem_max = sysctl_rmem_max;
    sysctl_wmem_max = sysctl_rmem_max = INT_MAX;
    struct { int name, in; } raised[] = {
        { SO_SNDBUF, INT_MAX }, { SO_SNDBUF, -1 }, { SO_RCVBUF, 1 << 30 }, { SO_RCVBUF, -1 },
    };
    for (auto &c : raised) {
        KEXPECT_EQ(set_int(sock, c.name, c.in), 0);
        KEXPECT_EQ(c.name == SO_SNDBUF ? sk->sk_sndbuf : sk->sk_rcvbuf, INT_MAX - 1,
                   "option %d value %d under a raised limit", c.name, c.in);
    }
    sysctl_wmem_max = wmem_max;
    sysctl_rmem_max = rmem_max;

    struct { long sec, usec; int ret; long jiffies; } timeouts[] = {
        { 0, 1, 0, 1 }, { 1, 0, 0, 250 }, { 1, 1000000, -EDOM, 250 }, { 0, -1, -EDOM, 250 },
        { 0, 0, 0, MAX_SCHEDULE_TIMEOUT }, { -1, 0, 0, 0 },
        { 8589933, 0, 0, MAX_SCHEDULE_TIMEOUT }, { 8589932, 0, 0, 8589932L * 250 },
    };
    for (auto &c : timeouts) {
        KEXPECT_EQ(set_tv(sock, SO_RCVTIMEO, c.sec, c.usec), c.ret, "%ld s %ld us", c.sec, c.usec);
        KEXPECT_EQ(sk->sk_rcvtimeo, c.jiffies, "%ld s %ld us", c.sec, c.usec);
    }
    sk->sk_sndtimeo = 1;
    struct timeval tv;
    int len = sizeof(tv);
    KEXPECT_EQ(kernel_getsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, (char *)&tv, &len), 0);
    KEXPECT(tv.tv_sec == 0 && tv.tv_usec == 4000 && len == 8);

    struct linger ling = { 1, 10 };
    KEXPECT_EQ(kernel_setsockopt(sock, SOL_SOCKET, SO_LINGER, (char *)&ling, sizeof(ling)), 0);
    KEXPECT_EQ(sk->sk_lingertime, 2500ul);
    KEXPECT_EQ(kernel_setsockopt(sock, SOL_SOCKET, SO_LINGER, (char *)&ling, 4), -EINVAL);
    ling = {};
    len = sizeof(ling);
    KEXPECT_EQ(kernel_getsockopt(sock, SOL_SOCKET, SO_LINGER, (char *)&ling, &len), 0);
    KEXPECT(ling.l_onoff == 1 && ling.l_linger == 10);

    sk->sk_err = EPIPE;
    KEXPECT_EQ(get_int(sock, SO_ERROR, &v), 4);
    KEXPECT_EQ(v, EPIPE);
    KEXPECT_EQ(get_int(sock, SO_ERROR, &v), 4);
    KEXPECT_EQ(v, 0, "the error is reported once");

    KEXPECT_EQ(set_int(sock, SO_LOCK_FILTER, 1), 0);
    KEXPECT_EQ(set_int(sock, SO_LOCK_FILTER, 0), -EPERM);
    KEXPECT_EQ(set_int(sock, SO_LOCK_FILTER, 1), 0);

    KEXPECT_EQ(set_int(sock, SO_RCVLOWAT, -5), 0);
    KEXPECT_EQ(sk->sk_rcvlowat, INT_MAX);
    KEXPECT_EQ(set_int(sock, SO_RCVLOWAT, 0), 0);
    KEXPECT_EQ(sk->sk_rcvlowat, 1);

    short small = 0;
    len = 3;
    KEXPECT_EQ(kernel_setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, (char *)&small, 3), -EINVAL);
    KEXPECT_EQ(get_int(sock, SO_TYPE, &v, 2), 2, "a short buffer gets the first bytes");
    KEXPECT_EQ(v, SOCK_DGRAM);
    KEXPECT_EQ(get_int(sock, SO_TYPE, &v, -1), -EINVAL);
    KEXPECT_EQ(set_int(sock, SO_TYPE, 1), -ENOPROTOOPT);
    KEXPECT_EQ(set_int(sock, 99, 1), -ENOPROTOOPT);
    KEXPECT_EQ(get_int(sock, 99, &v), -ENOPROTOOPT);
    KEXPECT_EQ(set_int(sock, SO_PEEK_OFF, 1), -EOPNOTSUPP);
    KEXPECT_EQ(set_int(sock, SO_TIMESTAMPING, 128), -EINVAL);
    KEXPECT_EQ(get_int(sock, SO_DOMAIN, &v), 4);
    KEXPECT_EQ(v, PF_FIXTURE);
    sock_release(sock);
}

namespace {
struct socket *peersec_sock;
unsigned int peersec_len;
int peersec_stream(struct socket *sock, user_ptr<char> optval, user_ptr<int> optlen, unsigned int len)
{
    static const char ctx[] = "peer_t";
    peersec_sock = sock;
    peersec_len = len;
    if (put_user((int)sizeof(ctx), optlen))
        return -EFAULT;
    if (len < sizeof(ctx))
        return -ERANGE;
    return copy_to_user(optval, ctx, sizeof(ctx)) ? -EFAULT : 0;
}
} // namespace

// The peer security context is the security module's answer, whatever it
// is: with none, the default hook's error and the length untouched.
KTEST(sock, peer_security_context_comes_from_the_module)
{
    struct socket *sock = new_fixture_socket();
    KASSERT(sock);
    char buf[16];
    int len = sizeof(buf);
    KEXPECT_EQ(kernel_getsockopt(sock, SOL_SOCKET, SO_PEERSEC, buf, &len), -ENOPROTOOPT);
    KEXPECT_EQ(len, (int)sizeof(buf));

    static struct security_operations with_peersec;
    with_peersec = default_security_ops;
    with_peersec.socket_getpeersec_stream = peersec_stream;
    struct security_operations *old = security_ops;
    security_ops = &with_peersec;
    memset(buf, 0, sizeof(buf));
    KEXPECT_EQ(kernel_getsockopt(sock, SOL_SOCKET, SO_PEERSEC, buf, &len), 0);
    KEXPECT(peersec_sock == sock && peersec_len == sizeof(buf), "the socket and the room are passed");
    KEXPECT(!strcmp(buf, "peer_t") && len == 7, "got \"%s\", length %d", buf, len);
    len = 3;
    KEXPECT_EQ(kernel_getsockopt(sock, SOL_SOCKET, SO_PEERSEC, buf, &len), -ERANGE);
    KEXPECT_EQ(len, 7, "the length the context needs");
    security_ops = old;
    sock_release(sock);
}

// Control messages into a receiver's buffer: cut to the room left, with the
// truncation flag, the buffer advancing by the aligned space.
KTEST(sock, put_cmsg_fills_and_truncates)
{
    kernel_ds_guard ds;
    struct {
        unsigned int len;
        int data_len;
        unsigned int cmsg_len, left;
        bool trunc;
    } cases[] = {
        { 20, 5, 17, 0, false }, { 24, 5, 17, 4, false }, { 16, 8, 16, 0, true },
        { 11, 1, 0, 11, true },
    };
    for (auto &c : cases) {
        unsigned char buf[32];
        memset(buf, 0xee, sizeof(buf));
        struct msghdr msg = {};
        msg.msg_control_user = user_ptr<void>((unsigned long)buf);
        msg.msg_controllen = c.len;
        KEXPECT_EQ(put_cmsg(&msg, SOL_SOCKET, 77, c.data_len, "abcdefgh"), 0);
        auto *cm = (struct cmsghdr *)buf;
        if (c.cmsg_len) {
            KEXPECT_EQ(cm->cmsg_len, c.cmsg_len, "buffer %u", c.len);
            KEXPECT(cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == 77);
        } else {
            KEXPECT_EQ(buf[0], 0xee, "nothing written into %u bytes", c.len);
        }
        KEXPECT_EQ(msg.msg_controllen, c.left, "buffer %u", c.len);
        KEXPECT_EQ(!!(msg.msg_flags & MSG_CTRUNC), c.trunc, "buffer %u", c.len);
        KEXPECT_EQ(buf[c.len], 0xee, "nothing past the buffer of %u", c.len);
    }
}

namespace {
int refuse_policy_clone(struct xfrm_sec_ctx *, struct xfrm_sec_ctx **)
{
    return -ENOMEM;
}
} // namespace

// A clone whose socket policy cannot be copied is freed at once; the global
// count of receive-timestamp users stays as it was (the listener's own).
KTEST(sock, failed_clone_leaves_the_timestamp_count)
{
    struct socket *sock = new_fixture_socket();
    KASSERT(sock);
    struct sock *sk = sock->sk;
    sock_enable_timestamp(sk, SOCK_TIMESTAMP);
    struct xfrm_policy *pol = xfrm_policy_alloc(sock_net(sk), GFP_KERNEL);
    KASSERT(pol);
    pol->family = AF_INET;
    KASSERT(xfrm_sk_policy_insert(sk, XFRM_POLICY_OUT, pol) == 0);
    xfrm_pol_put(pol);

    static struct security_operations refusing;
    refusing = default_security_ops;
    refusing.xfrm_policy_clone_security = refuse_policy_clone;
    struct security_operations *old = security_ops;
    // Disables deferred from interrupt context are applied by an enable.
    net_enable_timestamp();
    net_disable_timestamp();
    int users = atomic_read(&netstamp_needed.enabled);
    security_ops = &refusing;
    struct sock *clone = sk_clone_lock(sk, GFP_KERNEL);
    security_ops = old;
    KEXPECT(!clone, "the policy copy was refused");
    KEXPECT_EQ(atomic_read(&netstamp_needed.enabled), users);
    if (clone) {
        bh_unlock_sock(clone);
        sk_free(clone);
    }
    xfrm_sk_free_policy(sk);
    sock_release(sock);
}

namespace {

// A timestamp query (SIOCGSTAMP) held between its look at the sock's
// timestamp flags and its setting of SOCK_TIMESTAMP, while another thread
// switches receive timestamping off.
struct stamp_race {
    struct socket *sock;
    struct task_struct *querier;
    struct completion paused, go, queried, switched;
    int query_err, switch_err;
};
stamp_race sr;

void hold_the_query(struct sock *sk)
{
    if (sk != sr.sock->sk || current != READ_ONCE(sr.querier))
        return;
    complete(&sr.paused);
    wait_for_completion(&sr.go);
}

int stamp_querier(void *)
{
    struct timeval tv;
    {
        kernel_ds_guard ds;
        sr.query_err = sock_get_timestamp(sr.sock->sk, user_ptr<struct timeval>((unsigned long)&tv));
    }
    complete(&sr.queried);
    return locking_ktest::wait_for_stop();
}

int stamp_switcher(void *)
{
    int off = 0;
    sr.switch_err = kernel_setsockopt(sr.sock, SOL_SOCKET, SO_TIMESTAMPING, (char *)&off,
                                      sizeof(off));
    complete(&sr.switched);
    return locking_ktest::wait_for_stop();
}

int timestamp_users()
{
    // Disables deferred from interrupt context are applied by an enable.
    net_enable_timestamp();
    net_disable_timestamp();
    return atomic_read(&netstamp_needed.enabled);
}

} // namespace

// The query's enable of SOCK_TIMESTAMP and the switch-off of software
// receive timestamping both change the sock's flags and the global count
// of timestamp users: the switch-off waits for the query, so the sock
// still counts once, and its free gives back exactly that.
KTEST(sock, timestamp_query_meets_a_timestamping_switch_off)
{
    const int users = timestamp_users();
    sr = {};
    sr.sock = new_fixture_socket();
    KASSERT(sr.sock);
    struct sock *sk = sr.sock->sk;
    int rx_software = SOF_TIMESTAMPING_RX_SOFTWARE;
    KASSERT(kernel_setsockopt(sr.sock, SOL_SOCKET, SO_TIMESTAMPING, (char *)&rx_software,
                              sizeof(rx_software)) == 0);
    KEXPECT_EQ(timestamp_users(), users + 1);
    init_completion(&sr.paused);
    init_completion(&sr.go);
    init_completion(&sr.queried);
    init_completion(&sr.switched);

    struct task_struct *q = kthread_create(stamp_querier, nullptr, "sock_stampq");
    KASSERT(!IS_ERR(q));
    WRITE_ONCE(sr.querier, q);
    WRITE_ONCE(sock_detail::enable_timestamp_hook, hold_the_query);
    wake_up_process(q);
    bool paused = wait_for_completion_timeout(&sr.paused, 60 * HZ) != 0;
    KEXPECT(paused, "the query reached its enable");
    struct task_struct *w = kthread_create(stamp_switcher, nullptr, "sock_stampw");
    if (!IS_ERR(w)) {
        wake_up_process(w);
        // The switch-off either finishes or waits for the sock's owner.
        for (int i = 0; i < 60 * HZ && !completion_done(&sr.switched) &&
                        !waitqueue_active(&sk->sk_lock.wq);
             i++)
            schedule_timeout_uninterruptible(1);
    }
    complete(&sr.go);
    KEXPECT(wait_for_completion_timeout(&sr.queried, 60 * HZ) != 0);
    WRITE_ONCE(sock_detail::enable_timestamp_hook, nullptr);
    kthread_stop(q);
    KASSERT(!IS_ERR(w));
    KEXPECT(wait_for_completion_timeout(&sr.switched, 60 * HZ) != 0);
    kthread_stop(w);

    KEXPECT_EQ(sr.query_err, -ENOENT, "nothing was received yet");
    KEXPECT_EQ(sr.switch_err, 0);
    KEXPECT(sock_flag(sk, SOCK_TIMESTAMP));
    KEXPECT(!sock_flag(sk, SOCK_TIMESTAMPING_RX_SOFTWARE));
    KEXPECT_EQ(timestamp_users(), users + 1, "the sock with SOCK_TIMESTAMP counts");
    sock_release(sr.sock);
    KEXPECT_EQ(timestamp_users(), users, "its free gave back what it took");
}

namespace {

struct sk_buff *error_report(const char *data, unsigned int len, u32 err, s64 stamp)
{
    struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
    if (!skb)
        return nullptr;
    memcpy(skb_put(skb, len), data, len);
    skb->tstamp.tv64 = stamp;
    memset(SKB_EXT_ERR(skb), 0, sizeof(struct sock_exterr_skb));
    SKB_EXT_ERR(skb)->ee.ee_errno = err;
    SKB_EXT_ERR(skb)->ee.ee_origin = SO_EE_ORIGIN_LOCAL;
    return skb;
}

} // namespace

// The error queue gives one report per read: its bytes (cut to the room,
// with MSG_TRUNC), its record as a control message of the caller's level
// and type, MSG_ERRQUEUE, and the next report's error as the pending one.
// Without any timestamp asked for, the report's time is the sock's last.
KTEST(sock, error_queue_reads_one_report)
{
    struct socket *sock = new_fixture_socket();
    KASSERT(sock);
    struct sock *sk = sock->sk;
    struct sk_buff *first = error_report("0123456789", 10, EHOSTUNREACH, 5000000000LL);
    struct sk_buff *second = error_report("abcd", 4, ENETUNREACH, 7000000000LL);
    KASSERT(first && second);
    skb_queue_tail(&sk->sk_error_queue, first);
    skb_queue_tail(&sk->sk_error_queue, second);
    sk->sk_err = EHOSTUNREACH;

    struct {
        unsigned int room;
        int ret;
        unsigned int flags;
        u32 ee_errno;
        int err_after;
        s64 stamp;
    } reads[] = {
        { 4, 4, MSG_ERRQUEUE | MSG_TRUNC, EHOSTUNREACH, ENETUNREACH, 5000000000LL },
        { 16, 4, MSG_ERRQUEUE, ENETUNREACH, 0, 7000000000LL },
        { 16, -EAGAIN, 0, 0, 0, 7000000000LL },
    };
    kernel_ds_guard ds;
    for (auto &c : reads) {
        char data[16];
        memset(data, 0, sizeof(data));
        struct iovec iov = { user_ptr<void>((unsigned long)data), c.room };
        unsigned char control[64];
        memset(control, 0, sizeof(control));
        struct msghdr msg = {};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control_user = user_ptr<void>((unsigned long)control);
        msg.msg_controllen = sizeof(control);
        KEXPECT_EQ(sock_recv_errqueue(sk, &msg, (int)c.room, SOL_IP, IP_RECVERR), c.ret,
                   "room %u", c.room);
        KEXPECT_EQ(msg.msg_flags, c.flags, "room %u", c.room);
        KEXPECT_EQ(sk->sk_err, c.err_after, "room %u", c.room);
        KEXPECT_EQ(sk->sk_stamp.tv64, c.stamp, "room %u: the sock's last time", c.room);
        if (c.ret < 0)
            continue;
        KEXPECT(!memcmp(data, c.ee_errno == EHOSTUNREACH ? "0123" : "abcd", 4));
        auto *cm = (struct cmsghdr *)control;
        KEXPECT(cm->cmsg_level == SOL_IP && cm->cmsg_type == IP_RECVERR &&
                    cm->cmsg_len == CMSG_LEN(sizeof(struct sock_extended_err)),
                "level %d type %d length %u", cm->cmsg_level, cm->cmsg_type,
                (unsigned int)cm->cmsg_len);
        auto *ee = (struct sock_extended_err *)CMSG_DATA(cm);
        KEXPECT(ee->ee_errno == c.ee_errno && ee->ee_origin == SO_EE_ORIGIN_LOCAL);
        KEXPECT_EQ(sizeof(control) - msg.msg_controllen, CMSG_SPACE(sizeof(*ee)));
    }
    sock_release(sock);
}

namespace {
int no_create(struct net *, struct socket *, int, int)
{
    return -EPERM;
}
struct proto many[64];
} // namespace

KTEST(sock, family_registry)
{
    struct net_proto_family too_big = { NPROTO, no_create, nullptr };
    KEXPECT_EQ(sock_register(&too_big), -ENOBUFS);
    struct net_proto_family taken = { PF_FIXTURE, no_create, nullptr };
    KEXPECT_EQ(sock_register(&taken), -EEXIST);

    struct socket *sock = nullptr;
    KEXPECT_EQ(sock_create_kern(-1, SOCK_DGRAM, 0, &sock), -EAFNOSUPPORT);
    KEXPECT_EQ(sock_create_kern(NPROTO, SOCK_DGRAM, 0, &sock), -EAFNOSUPPORT);
    KEXPECT_EQ(sock_create_kern(PF_FIXTURE, SOCK_MAX, 0, &sock), -EINVAL);
    KEXPECT_EQ(sock_create_kern(PF_FIXTURE, SOCK_STREAM, 0, &sock), -ESOCKTNOSUPPORT);
    KEXPECT_EQ(sock_create_kern(PF_FIXTURE, SOCK_DGRAM, 3, &sock), -EPROTONOSUPPORT);
    KEXPECT(!sock);

    // A family whose create fails leaves no socket behind, and one that is
    // unregistered is not found.
    struct net_proto_family failing = { PF_FIXTURE - 1, no_create, nullptr };
    KASSERT(sock_register(&failing) == 0);
    KEXPECT_EQ(sock_create_kern(PF_FIXTURE - 1, SOCK_DGRAM, 0, &sock), -EPERM);
    sock_unregister(PF_FIXTURE - 1);
    KEXPECT_EQ(sock_create_kern(PF_FIXTURE - 1, SOCK_DGRAM, 0, &sock), -EAFNOSUPPORT);
    KEXPECT(!sock);
}

// In-use slots: the 64th protocol shares the last slot, which is never
// marked used; counters whose per-CPU parts sum below zero read as zero.
KTEST(sock, protocol_inuse_slots)
{
    int n = 0;
    bool shared = false;
    {
        ktest_console_capture cap;
        for (; n < 64 && !shared; n++) {
            snprintf(many[n].name, sizeof(many[n].name), "ktest%d", n);
            many[n].obj_size = sizeof(struct sock);
            KASSERT(proto_register(&many[n], 0) == 0);
            shared = many[n].inuse_idx == PROTO_INUSE_NR - 1;
        }
        KEXPECT(shared, "a protocol reached the shared slot");
        KEXPECT(cap.contains("sock: PROTO_INUSE_NR exhausted"));
    }
    KASSERT(n < 64);
    snprintf(many[n].name, sizeof(many[n].name), "ktest%d", n);
    many[n].obj_size = sizeof(struct sock);
    KASSERT(proto_register(&many[n], 0) == 0);
    KEXPECT_EQ(many[n].inuse_idx, (unsigned int)PROTO_INUSE_NR - 1, "the slot stays shared");

    sock_prot_inuse_add(&init_net, &many[0], -1);
    KEXPECT_EQ(sock_prot_inuse_get(&init_net, &many[0]), 0, "a negative sum reads as 0");
    sock_prot_inuse_add(&init_net, &many[0], 2);
    KEXPECT_EQ(sock_prot_inuse_get(&init_net, &many[0]), 1);
    sock_prot_inuse_add(&init_net, &many[0], -1);

    unsigned int freed = many[0].inuse_idx;
    for (int i = n; i >= 0; i--)
        proto_unregister(&many[i]);
    struct proto again = {};
    strcpy(again.name, "ktest_again");
    again.obj_size = sizeof(struct sock);
    KASSERT(proto_register(&again, 0) == 0);
    KEXPECT_EQ(again.inuse_idx, freed, "an unregistered slot is free again");
    proto_unregister(&again);
}

// The summing copy carries the bytes of a segment that ends inside a word
// over to the next one: any split gives the sum of the whole.
KTEST(sock, checksum_copy_across_odd_segments)
{
    kernel_ds_guard ds;
    unsigned char src[15], dst[15];
    for (int i = 0; i < 15; i++)
        src[i] = (unsigned char)(0x31 + i * 17);
    auto seg = [&](int off, int len) {
        return iovec{ user_ptr<void>((unsigned long)(src + off)), (size_t)len };
    };
    struct iovec whole[1] = { seg(0, 15) };
    __wsum want = 0;
    KASSERT(csum_partial_copy_fromiovecend(dst, whole, 0, 15, &want) == 0);
    KEXPECT_EQ(memcmp(dst, src, 15), 0);
    KEXPECT_EQ(csum_fold(want), csum_fold(csum_partial(src, 15, 0)));

    struct { int a, b, c; } splits[] = { { 3, 5, 7 }, { 1, 1, 13 }, { 4, 4, 7 }, { 7, 0, 8 } };
    for (auto &s : splits) {
        struct iovec v[3] = { seg(0, s.a), seg(s.a, s.b), seg(s.a + s.b, s.c) };
        __wsum sum = 0;
        memset(dst, 0, sizeof(dst));
        KEXPECT_EQ(csum_partial_copy_fromiovecend(dst, v, 0, 15, &sum), 0);
        KEXPECT_EQ(csum_fold(sum), csum_fold(want), "split %d %d %d", s.a, s.b, s.c);
        KEXPECT_EQ(memcmp(dst, src, 15), 0, "split %d %d %d", s.a, s.b, s.c);
    }
}

// Vector lengths are cut so that the total stays at INT_MAX; addresses
// move with their lengths checked and the full length reported.
KTEST(sock, vectors_and_addresses)
{
    kernel_ds_guard ds;
    char a[4];
    struct iovec src[3] = { { user_ptr<void>((unsigned long)a), 0x7fffff00 },
                            { user_ptr<void>((unsigned long)a), 0x200 },
                            { user_ptr<void>((unsigned long)a), 5 } };
    struct iovec copy[3];
    struct __kernel_sockaddr_storage addr;
    struct msghdr m = {};
    m.msg_iov = src;
    m.msg_iovlen = 3;
    KEXPECT_EQ(verify_iovec(&m, copy, &addr, VERIFY_READ), INT_MAX);
    KEXPECT(m.msg_iov == copy && !m.msg_name);
    KEXPECT_EQ(copy[1].iov_len, 0xffu);
    KEXPECT_EQ(copy[2].iov_len, 0u);

    char name[20] = "..abcdefghijklmno";
    KEXPECT_EQ(move_addr_to_kernel(user_ptr<void>((unsigned long)name), 129, &addr), -EINVAL);
    KEXPECT_EQ(move_addr_to_kernel(user_ptr<void>((unsigned long)name), -1, &addr), -EINVAL);
    KEXPECT_EQ(move_addr_to_kernel(user_ptr<void>((unsigned long)name), 16, &addr), 0);
    char out[16];
    memset(out, 'X', sizeof(out));
    int ulen = 4;
    KEXPECT_EQ(move_addr_to_user(&addr, 16, user_ptr<void>((unsigned long)out),
                                 user_ptr<int>((unsigned long)&ulen)), 0);
    KEXPECT_EQ(ulen, 16, "the full length");
    KEXPECT(out[3] == 'b' && out[4] == 'X', "four bytes copied");
    ulen = -1;
    KEXPECT_EQ(move_addr_to_user(&addr, 16, user_ptr<void>((unsigned long)out),
                                 user_ptr<int>((unsigned long)&ulen)), -EINVAL);
}

// A fasync entry that cannot be allocated is reported, and the socket's
// async flag stays as it was (clear before the first entry, set while one
// exists); working adds and removes move it with the list.
KTEST(sock, fasync_allocation_failure_is_reported)
{
    struct socket *sock = nullptr;
    KASSERT(sock_create_kern(PF_FIXTURE, SOCK_DGRAM, 0, &sock) == 0);
    struct sock *sk = sock->sk;
    int fd = sock_map_fd(sock, 0);
    if (fd < 0)
        sock_release(sock);
    KASSERT(fd >= 0, "%d", fd);
    struct file *f = fget((unsigned int)fd);
    KASSERT(f);

    WRITE_ONCE(fasync_detail::alloc_fails_for, current);
    KEXPECT_EQ(sys_fcntl((unsigned int)fd, F_SETFL, FASYNC), (long)-ENOMEM);
    KEXPECT(!READ_ONCE(fasync_detail::alloc_fails_for), "no entry was allocated");
    KEXPECT(!(f->f_flags & FASYNC));
    KEXPECT(!sock_flag(sk, SOCK_FASYNC));
    KEXPECT(!sock->wq->fasync_list);

    KEXPECT_EQ(sys_fcntl((unsigned int)fd, F_SETFL, FASYNC), 0L);
    KEXPECT(f->f_flags & FASYNC);
    KEXPECT(sock_flag(sk, SOCK_FASYNC));
    KEXPECT(sock->wq->fasync_list);

    // Asked again while subscribed: the new entry is allocated before the
    // old one is found, and its failure leaves the subscription.
    WRITE_ONCE(fasync_detail::alloc_fails_for, current);
    KEXPECT_EQ(f->f_op->fasync(fd, f, 1), -ENOMEM);
    WRITE_ONCE(fasync_detail::alloc_fails_for, nullptr);
    KEXPECT(sock_flag(sk, SOCK_FASYNC));
    KEXPECT(sock->wq->fasync_list && !sock->wq->fasync_list->fa_next);

    KEXPECT_EQ(sys_fcntl((unsigned int)fd, F_SETFL, 0), 0L);
    KEXPECT(!(f->f_flags & FASYNC));
    KEXPECT(!sock_flag(sk, SOCK_FASYNC));
    KEXPECT(!sock->wq->fasync_list);
    fput(f);
    KEXPECT_EQ(sys_close((unsigned int)fd), 0L);
}
