// In-kernel tests of local sockets: what a program cannot order by itself,
// a peek of passed files against a collection that holds its lock, a
// collection that starts while a connect to a listener is under way, and a
// poll for room in a peer's queue while a connect moves to another peer.
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include <tovra/af_unix.h>
#include <tovra/net.h>
#include <tovra/socket.h>
#include <tovra/scm.h>
#include <tovra/file.h>
#include <tovra/fs.h>
#include <tovra/kthread.h>
#include <tovra/syscalls.h>
#include <tovra/string.h>
#include <tovra/wait.h>
#include <uapi/tovra/un.h>

namespace {

struct peek_call {
    struct socket *sock;
    int result;
    unsigned int flags;
    atomic_t done;
};

int peek_thread(void *p)
{
    auto *c = (peek_call *)p;
    char byte = 0;
    struct kvec v = { &byte, 1 };
    struct msghdr msg = {};
    // No control buffer: the copies are made, then dropped as truncated.
    c->result = kernel_recvmsg(c->sock, &msg, &v, 1, 1, MSG_PEEK);
    c->flags = msg.msg_flags;
    atomic_set(&c->done, 1);
    return wait_for_stop();
}

struct rights_msg {
    struct cmsghdr h;
    int fd;
};

struct rights2_msg {
    struct cmsghdr h;
    int fd[2];
};

struct connect_call {
    struct socket *sock;
    struct sockaddr_un *addr;
    int len;
    int result;
    atomic_t done;
};

int connect_thread(void *p)
{
    auto *c = (connect_call *)p;
    c->result = kernel_connect(c->sock, (struct sockaddr *)c->addr, c->len, 0);
    atomic_set(&c->done, 1);
    return wait_for_stop();
}

struct poll_call {
    struct socket *sock;
    unsigned int mask;
    atomic_t done;
};

int poll_thread(void *p)
{
    auto *c = (poll_call *)p;
    c->mask = c->sock->ops->poll(nullptr, c->sock, nullptr);
    atomic_set(&c->done, 1);
    return wait_for_stop();
}

// An abstract name of its own for each socket of a case.
int abstract_name(struct sockaddr_un *addr, const char *name)
{
    *addr = {};
    addr->sun_family = AF_UNIX;
    size_t n = strlen(name);
    memcpy(addr->sun_path + 1, name, n);
    return (int)(offsetof(struct sockaddr_un, sun_path) + 1 + n);
}

int gc_thread(void *p)
{
    unix_gc();
    atomic_set((atomic_t *)p, 1);
    return wait_for_stop();
}

} // namespace

// A collection decides, under unix_gc_lock, which sockets only messages
// reach by comparing file counts with in-flight counts. A peek adds file
// references without touching the in-flight counts, so it must not finish
// (and install descriptors) while a collection holds that lock: it takes
// its references, then waits for the lock.
KTEST(af_unix, a_peek_of_passed_files_waits_for_the_collector)
{
    struct socket *a, *b, *f;
    KASSERT(!sock_create_kern(PF_UNIX, SOCK_DGRAM, 0, &a));
    KASSERT(!sock_create_kern(PF_UNIX, SOCK_DGRAM, 0, &b));
    KASSERT(!a->ops->socketpair(a, b));
    // The passed file: another local socket's, so that it is in flight.
    KASSERT(!sock_create_kern(PF_UNIX, SOCK_STREAM, 0, &f));
    int fd = sock_map_fd(f, 0);
    KASSERT(fd >= 0, "no descriptor for the passed socket: %d", fd);
    struct file *file = f->file;

    rights_msg cm = { { sizeof(struct cmsghdr) + sizeof(int), SOL_SOCKET, SCM_RIGHTS }, fd };
    char byte = 'p';
    struct kvec v = { &byte, 1 };
    struct msghdr msg = {};
    msg.msg_control = &cm;
    msg.msg_controllen = sizeof(cm);
    KEXPECT_EQ(kernel_sendmsg(a, &msg, &v, 1, 1), 1);
    long refs = file_count(file);

    // The peeker is made first (making a thread sleeps), then let go while
    // the lock is held as a collection's marking holds it.
    peek_call call = { b, 0, 0, ATOMIC_INIT(0) };
    struct task_struct *t = kthread_create(peek_thread, &call, "ktest_unix_peek");
    KASSERT(!IS_ERR(t));
    kthread_bind(t, raw_smp_processor_id());
    locking_ktest::make_fifo(t, 1);
    spin_lock(&unix_gc_lock);
    wake_up_process(t);
    while (!rt_mutex_real_waiter(READ_ONCE(t->pi_blocked_on)) && !atomic_read(&call.done))
        yield();
    bool waited = !atomic_read(&call.done);
    long refs_while_waiting = file_count(file);
    spin_unlock(&unix_gc_lock);
    KEXPECT(waited, "the peek finished while the collector's lock was held");
    KEXPECT_EQ(refs_while_waiting, refs + 1, "the copies exist before the wait");
    KEXPECT(yield_until(&call.done, 1));
    kthread_stop(t);
    KEXPECT_EQ(call.result, 1);
    KEXPECT(call.flags & MSG_CTRUNC, "the copies were dropped for want of a buffer");
    KEXPECT_EQ(file_count(file), refs, "the dropped copies were released");

    // The datagram is still queued with its file; releasing the receiver
    // frees both.
    sock_release(b);
    sock_release(a);
    KEXPECT_EQ(file_count(file), refs - 1);
    KEXPECT_EQ(sys_close(fd), 0);
}

// A connect publishes the new server-side socket as its caller's peer before
// it queues that socket on the listener, all under the listener's lock: a
// second thread may already send files into the server-side socket. A
// collection that scanned the listener's queue before the socket got there
// and again after it (a listener that turns out reachable is scanned twice)
// counts the files it carries once too often, and a socket whose count no
// longer drops to 0 stays listed after it is freed. Here the collection
// starts while such a connect is under way, with a cycle of a listener and
// another socket that only the connection's queue holds: the collection
// must see the connection either before or after, and free the cycle.
KTEST(af_unix, a_collection_sees_a_connect_under_way_whole)
{
    struct socket *l, *s, *v;
    KASSERT(!sock_create_kern(PF_UNIX, SOCK_STREAM, 0, &l));
    KASSERT(!sock_create_kern(PF_UNIX, SOCK_STREAM, 0, &s));
    KASSERT(!sock_create_kern(PF_UNIX, SOCK_STREAM, 0, &v));
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    static const char name[] = "ktest-unix-gc-connect";
    memcpy(addr.sun_path + 1, name, sizeof(name) - 1);
    int alen = (int)(offsetof(struct sockaddr_un, sun_path) + sizeof(name));
    KASSERT(!kernel_bind(l, (struct sockaddr *)&addr, alen));
    KASSERT(!kernel_listen(l, 4));
    struct sock *lsk = l->sk, *vsk = v->sk;
    // Kept past their files' release, to read their counts.
    sock_hold(lsk);
    sock_hold(vsk);
    int lfd = sock_map_fd(l, 0);
    int vfd = sock_map_fd(v, 0);
    KASSERT(lfd >= 0 && vfd >= 0, "no descriptors: %d %d", lfd, vfd);

    // The connect, then the collection, on this CPU; the collection's
    // priority is the higher, so that it runs whenever it can.
    connect_call cc = { s, &addr, alen, 0, ATOMIC_INIT(0) };
    atomic_t gc_done = ATOMIC_INIT(0);
    struct task_struct *ct = locking_ktest::make_fifo_thread(connect_thread, &cc, 2, "ktest_unix_conn");
    KASSERT(!IS_ERR(ct));
    struct task_struct *gt = locking_ktest::make_fifo_thread(gc_thread, &gc_done, 1, "ktest_unix_gc");
    KASSERT(!IS_ERR(gt));

    // The connect stops just before it queues the server-side socket.
    spin_lock(&lsk->sk_receive_queue.lock);
    wake_up_process(ct);
    locking_ktest::wait_until_blocked_on_or_done(ct, &lsk->sk_receive_queue.lock.lock, &cc.done);
    bool in_window = !atomic_read(&cc.done);

    // Meanwhile the connecting socket sends the listener and the other
    // socket into the server-side socket; their descriptors close. The
    // listener is listed first, so that the collection scans it first.
    rights2_msg cm = { { sizeof(struct cmsghdr) + 2 * sizeof(int), SOL_SOCKET, SCM_RIGHTS },
                       { vfd, lfd } };
    char byte = 'c';
    struct kvec kv = { &byte, 1 };
    struct msghdr msg = {};
    msg.msg_control = &cm;
    msg.msg_controllen = sizeof(cm);
    int sent = in_window ? kernel_sendmsg(s, &msg, &kv, 1, 1) : -1;
    KEXPECT_EQ(sys_close(lfd), 0);
    KEXPECT_EQ(sys_close(vfd), 0);

    // The collection stops at the other socket's queue, after the listener.
    spin_lock(&vsk->sk_receive_queue.lock);
    wake_up_process(gt);
    locking_ktest::wait_until_blocked_or_done(gt, &gc_done);
    bool gc_waited = !atomic_read(&gc_done);
    spin_unlock(&lsk->sk_receive_queue.lock);
    locking_ktest::wait_until_blocked_on_or_done(gt, &vsk->sk_receive_queue.lock.lock, &gc_done);
    // The waiting collection lends this thread its priority, above the
    // connect's: sleep, not yield, to let the connect finish.
    KEXPECT(sleep_until([&] { return atomic_read(&cc.done) != 0; }, 30),
            "the connect did not finish");
    spin_unlock(&vsk->sk_receive_queue.lock);
    KEXPECT(yield_until(&gc_done, 1), "the collection did not finish");

    KEXPECT(in_window, "the connect did not wait for the listener's queue");
    KEXPECT(gc_waited, "no collection ran (another was under way)");
    KEXPECT_EQ(cc.result, 0);
    KEXPECT_EQ(sent, 1);
    KEXPECT_EQ(atomic_long_read(&unix_sk(vsk)->inflight), 0L,
               "a file of the cycle still counts as in flight");
    KEXPECT_EQ(atomic_long_read(&unix_sk(lsk)->inflight), 0L,
               "the listener still counts as in flight");
    KEXPECT(yield_until([=] { return sock_flag(vsk, SOCK_DEAD) && sock_flag(lsk, SOCK_DEAD); }, 30),
            "the cycle was not freed");

    kthread_stop(gt);
    kthread_stop(ct);
    sock_release(s);
    sock_put(vsk);
    sock_put(lsk);
}

// A datagram socket that polls for room in its peer's full queue leaves a
// relay on that peer's wait queue; a connect to another peer takes it off
// the old one. A connect that runs between the poll's look at the peer and
// the relay's setting up must not leave the relay on the old peer, where it
// would outlive the socket and keep it from waiting on the new peer.
KTEST(af_unix, a_poll_for_room_races_a_connect_elsewhere)
{
    struct socket *o, *n, *s;
    KASSERT(!sock_create_kern(PF_UNIX, SOCK_DGRAM, 0, &o));
    KASSERT(!sock_create_kern(PF_UNIX, SOCK_DGRAM, 0, &n));
    KASSERT(!sock_create_kern(PF_UNIX, SOCK_DGRAM, 0, &s));
    struct sockaddr_un oaddr, naddr;
    int olen = abstract_name(&oaddr, "ktest-unix-poll-old");
    int nlen = abstract_name(&naddr, "ktest-unix-poll-new");
    KASSERT(!kernel_bind(o, (struct sockaddr *)&oaddr, olen));
    KASSERT(!kernel_bind(n, (struct sockaddr *)&naddr, nlen));
    KASSERT(!kernel_connect(s, (struct sockaddr *)&oaddr, olen, 0));
    // One datagram fills the old peer's queue once its limit is 0.
    char byte = 'r';
    struct kvec v = { &byte, 1 };
    struct msghdr msg = {};
    KEXPECT_EQ(kernel_sendmsg(s, &msg, &v, 1, 1), 1);
    o->sk->sk_max_ack_backlog = 0;

    // The connect's priority is the higher: of the two waiting for one
    // lock, it goes first.
    poll_call pc = { s, 0, ATOMIC_INIT(0) };
    connect_call cc = { s, &naddr, nlen, 0, ATOMIC_INIT(0) };
    struct task_struct *pt = locking_ktest::make_fifo_thread(poll_thread, &pc, 2, "ktest_unix_poll");
    KASSERT(!IS_ERR(pt));
    struct task_struct *ct = locking_ktest::make_fifo_thread(connect_thread, &cc, 1, "ktest_unix_conn");
    KASSERT(!IS_ERR(ct));

    // The poll stops where it puts the relay on the old peer's queue; the
    // connect runs as far as it can meanwhile.
    wait_queue_head_t *owq = &unix_sk(o->sk)->peer_wq.wait;
    spin_lock(&owq->lock);
    wake_up_process(pt);
    locking_ktest::wait_until_blocked_on_or_done(pt, &owq->lock.lock, &pc.done);
    bool in_window = !atomic_read(&pc.done);
    wake_up_process(ct);
    locking_ktest::wait_until_blocked_or_done(ct, &cc.done);
    spin_unlock(&owq->lock);
    KEXPECT(yield_until(&pc.done, 1), "the poll did not finish");
    KEXPECT(yield_until(&cc.done, 1), "the connect did not finish");

    KEXPECT(in_window, "the poll did not wait for the old peer's queue");
    KEXPECT_EQ(cc.result, 0);
    KEXPECT(unix_sk(s->sk)->peer == n->sk, "the connect did not take the new peer");
    void *relay = unix_sk(s->sk)->peer_wake.private_;
    KEXPECT(relay == nullptr || relay == n->sk, "the relay names the old peer");
    KEXPECT(!waitqueue_active(owq), "the relay stays on the old peer's queue");

    kthread_stop(ct);
    kthread_stop(pt);
    // The old peer first: its release wakes (and so removes) a relay left
    // on it while the polling socket is still there.
    sock_release(o);
    sock_release(s);
    sock_release(n);
}
