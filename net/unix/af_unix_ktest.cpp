// In-kernel tests of local sockets: what a program cannot order by itself,
// a peek of passed files against a collection that holds its lock.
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
