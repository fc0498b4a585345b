// Local-family data transfer: packets are built charged to the sender,
// carry its credentials and passed files, and go straight onto the
// receiver's queue. Streams split and merge writes; datagrams and sequenced
// packets keep their boundaries.
#include "af_unix_internal.h"
#include <tovra/filter.h>
#include <tovra/scm.h>
#include <tovra/security.h>
#include <tovra/sched.h>
#include <tovra/signal.h>
#include <tovra/cred.h>
#include <tovra/pid.h>
#include <tovra/string.h>
#include <tovra/kernel.h>
#include <tovra/poll.h>
#include <tovra/user_namespace.h>
#include <tovra/timekeeping.h>
#include <uapi/tovra/socket.h>

namespace {

// A stream packet's linear part fits one page with its shared information;
// the rest goes in page fragments of at most order 3.
constexpr int UNIX_SKB_HEAD_MAX = 3904;
constexpr int UNIX_SKB_FRAGS_SZ = 32768;
constexpr int UNIX_FRAG_ORDER = 3;
// A datagram's linear part, and the most its fragments take.
constexpr size_t UNIX_DGRAM_HEAD_MAX = 16192;
constexpr size_t UNIX_DGRAM_FRAGS_MAX = 69632;

} // namespace

extern "C" {

// The cookie of one send: cleared, no credentials claimed yet (a packet
// without a pid gets the sender's when the receiver wants them), the
// sender's security id for datagrams, then the control messages.
static int unix_scm_send(struct socket *sock, struct msghdr *msg, struct scm_cookie *scm,
                         bool dgram)
{
    memset(scm, 0, sizeof(*scm));
    scm->creds.uid = INVALID_UID;
    scm->creds.gid = INVALID_GID;
    if (dgram)
        security_socket_getpeersec_dgram(sock, nullptr, &scm->secid);
    if (!msg->msg_controllen)
        return 0;
    return __scm_send(sock, msg, scm);
}

static void unix_get_secdata(struct scm_cookie *scm, struct sk_buff *skb)
{
    UNIXCB(skb).secid = scm->secid;
}

static void unix_set_secdata(struct scm_cookie *scm, struct sk_buff *skb)
{
    scm->secid = UNIXCB(skb).secid;
}

// Moves a packet's files into the cookie; they stop being in flight.
static void unix_detach_fds(struct scm_cookie *scm, struct sk_buff *skb)
{
    scm->fp = UNIXCB(skb).fp;
    UNIXCB(skb).fp = nullptr;
    for (int i = scm->fp->count - 1; i >= 0; i--)
        unix_notinflight(scm->fp->fp[i]);
}

// A peek gives the receiver new references to files that stay in flight,
// without touching their in-flight counts. The collector decides which
// sockets only messages reach by comparing those counts with the file
// counts while it holds unix_gc_lock; taking and dropping the lock after
// the references exist and before any is installed orders the peek wholly
// before or after a collection's marking, so a socket the collector judged
// unreachable never reappears in a descriptor table.
static void unix_peek_fds(struct scm_cookie *scm, struct sk_buff *skb)
{
    scm->fp = scm_fp_dup(UNIXCB(skb).fp);
    spin_lock(&unix_gc_lock);
    spin_unlock(&unix_gc_lock);
}

// Files passed inside files: the deepest nesting found among the local
// sockets passed, or -ETOOMANYREFS past the limit, or -ENOMEM.
static int unix_attach_fds(struct scm_cookie *scm, struct sk_buff *skb)
{
    unsigned char max_level = 0;
    int unix_sock_count = 0;

    for (int i = scm->fp->count - 1; i >= 0; i--) {
        struct sock *sk = unix_get_socket(scm->fp->fp[i]);
        if (sk) {
            unix_sock_count++;
            max_level = max(max_level, unix_sk(sk)->recursion_level);
        }
    }
    if (max_level > MAX_RECURSION_LEVEL)
        return -ETOOMANYREFS;

    UNIXCB(skb).fp = scm_fp_dup(scm->fp);
    if (!UNIXCB(skb).fp)
        return -ENOMEM;
    if (unix_sock_count) {
        for (int i = scm->fp->count - 1; i >= 0; i--)
            unix_inflight(scm->fp->fp[i]);
    }
    return max_level;
}

static void unix_destruct_scm(struct sk_buff *skb)
{
    struct scm_cookie scm;
    memset(&scm, 0, sizeof(scm));
    scm.pid = UNIXCB(skb).pid;
    if (UNIXCB(skb).fp)
        unix_detach_fds(&scm, skb);
    // Drops the pid and the files; a file's last reference may release
    // sockets, which is why this runs before the sender is uncharged.
    scm_destroy(&scm);
    sock_wfree(skb);
}

// The sender's credentials and, when send_fds, its files; the nesting
// level of the files, or an error.
static int unix_scm_to_skb(struct scm_cookie *scm, struct sk_buff *skb, bool send_fds)
{
    int err = 0;
    UNIXCB(skb).pid = get_pid(scm->pid);
    UNIXCB(skb).uid = scm->creds.uid;
    UNIXCB(skb).gid = scm->creds.gid;
    UNIXCB(skb).fp = nullptr;
    if (scm->fp && send_fds)
        err = unix_attach_fds(scm, skb);
    skb->destructor = unix_destruct_scm;
    return err;
}

// Called with other's state lock held: a packet without credentials gets
// the sender's when either end asked for them, or the receiver has no
// socket to ask with.
static void maybe_add_creds(struct sk_buff *skb, const struct socket *sock, const struct sock *other)
{
    if (UNIXCB(skb).pid)
        return;
    if (test_bit(SOCK_PASSCRED, &sock->flags) || !other->sk_socket ||
        test_bit(SOCK_PASSCRED, &other->sk_socket->flags)) {
        UNIXCB(skb).pid = get_pid(task_tgid(current));
        UNIXCB(skb).uid = current_uid();
        UNIXCB(skb).gid = current_gid();
    }
}

static void unix_copy_addr(struct msghdr *msg, struct sock *sk)
{
    struct unix_address *addr = smp_load_acquire(&unix_sk(sk)->addr);
    if (addr) {
        msg->msg_namelen = addr->len;
        memcpy(msg->msg_name, &addr->name, addr->len);
    }
}

static void unix_set_cred(struct scm_cookie *scm, struct pid *pid, kuid_t uid, kgid_t gid)
{
    scm->pid = get_pid(pid);
    scm->creds.pid = pid_vnr(pid);
    scm->creds.uid = uid;
    scm->creds.gid = gid;
}

int unix_dgram_sendmsg(struct kiocb *kiocb, struct socket *sock, struct msghdr *msg, size_t len)
{
    (void)kiocb;
    struct sock *sk = sock->sk;
    struct net *net = sock_net(sk);
    struct unix_sock *u = unix_sk(sk);
    auto *sunaddr = (struct sockaddr_un *)msg->msg_name;
    struct sock *other = nullptr;
    int namelen = 0;
    int err;
    unsigned int hash = 0;
    struct sk_buff *skb = nullptr;
    long timeo;
    struct scm_cookie scm;
    int max_level;
    size_t data_len = 0;

    wait_for_unix_gc();
    err = unix_scm_send(sock, msg, &scm, true);
    if (err < 0)
        return err;

    err = -EOPNOTSUPP;
    if (msg->msg_flags & MSG_OOB)
        goto out;

    if (msg->msg_namelen) {
        err = unix_mkname(sunaddr, msg->msg_namelen, &hash);
        if (err < 0)
            goto out;
        namelen = err;
    } else {
        sunaddr = nullptr;
        err = -ENOTCONN;
        other = unix_peer_get(sk);
        if (!other)
            goto out;
    }

    if (test_bit(SOCK_PASSCRED, &sock->flags) && !u->addr && (err = unix_autobind(sock)) != 0)
        goto out;

    err = -EMSGSIZE;
    if ((long)len > (long)sk->sk_sndbuf - 32)
        goto out;

    if (len > UNIX_DGRAM_HEAD_MAX)
        data_len = min(len - UNIX_DGRAM_HEAD_MAX, UNIX_DGRAM_FRAGS_MAX);

    skb = sock_alloc_send_pskb(sk, len - data_len, data_len, msg->msg_flags & MSG_DONTWAIT, &err,
                               UNIX_FRAG_ORDER);
    if (!skb)
        goto out;

    err = unix_scm_to_skb(&scm, skb, true);
    if (err < 0)
        goto out_free;
    max_level = err + 1;
    unix_get_secdata(&scm, skb);

    // The fragments' bytes are counted already; the head is exactly the rest.
    __skb_put(skb, (unsigned int)(len - data_len));
    err = skb_copy_datagram_from_iovec(skb, 0, msg->msg_iov, 0, (int)len);
    if (err)
        goto out_free;

    timeo = sock_sndtimeo(sk, msg->msg_flags & MSG_DONTWAIT);

restart:
    if (!other) {
        err = -ECONNRESET;
        if (!sunaddr)
            goto out_free;
        other = unix_find_other(net, sunaddr, namelen, sk->sk_type, hash, &err);
        if (!other)
            goto out_free;
    }

    // A filter's refusal looks like success to the sender.
    if (sk_filter(other, skb) < 0) {
        err = (int)len;
        goto out_free;
    }

    unix_state_lock(other);
    err = -EPERM;
    if (!unix_may_send(sk, other))
        goto out_unlock;

    if (sock_flag(other, SOCK_DEAD)) {
        // The receiver is gone: an association with it ends, an address
        // is looked up again.
        unix_state_unlock(other);
        sock_put(other);

        err = 0;
        unix_state_lock(sk);
        if (unix_peer(sk) == other) {
            unix_peer(sk) = nullptr;
            unix_dgram_peer_wake_disconnect_wakeup(sk, other);
            unix_state_unlock(sk);
            unix_dgram_disconnected(sk, other);
            sock_put(other);
            err = -ECONNREFUSED;
        } else {
            unix_state_unlock(sk);
        }
        other = nullptr;
        if (err)
            goto out_free;
        goto restart;
    }

    err = -EPIPE;
    if (other->sk_shutdown & RCV_SHUTDOWN)
        goto out_unlock;

    if (sk->sk_type != SOCK_SEQPACKET) {
        err = security_unix_may_send(sk->sk_socket, other->sk_socket);
        if (err)
            goto out_unlock;
    }

    if (!unix_our_peer(sk, other) && unix_recvq_full(other)) {
        if (!timeo) {
            err = -EAGAIN;
            goto out_unlock;
        }
        timeo = unix_wait_for_peer(other, timeo);
        err = sock_intr_errno(timeo);
        if (signal_pending_flag(current))
            goto out_free;
        goto restart;
    }

    if (sock_flag(other, SOCK_RCVTSTAMP))
        skb->tstamp = ktime_get_real();
    maybe_add_creds(skb, sock, other);
    skb_queue_tail(&other->sk_receive_queue, skb);
    if (max_level > unix_sk(other)->recursion_level)
        unix_sk(other)->recursion_level = (unsigned char)max_level;
    unix_state_unlock(other);
    other->sk_data_ready(other, (int)len);
    sock_put(other);
    scm_destroy(&scm);
    return (int)len;

out_unlock:
    unix_state_unlock(other);
out_free:
    kfree_skb(skb);
out:
    if (other)
        sock_put(other);
    scm_destroy(&scm);
    return err;
}

int unix_stream_sendmsg(struct kiocb *kiocb, struct socket *sock, struct msghdr *msg, size_t len)
{
    (void)kiocb;
    struct sock *sk = sock->sk;
    struct sock *other = nullptr;
    int err;
    size_t sent = 0;
    struct scm_cookie scm;
    bool fds_sent = false;
    struct sk_buff *skb = nullptr;

    wait_for_unix_gc();
    err = unix_scm_send(sock, msg, &scm, false);
    if (err < 0)
        return err;

    err = -EOPNOTSUPP;
    if (msg->msg_flags & MSG_OOB)
        goto out_err;

    if (msg->msg_namelen) {
        err = sk->sk_state == TCP_ESTABLISHED ? -EISCONN : -EOPNOTSUPP;
        goto out_err;
    }
    err = -ENOTCONN;
    other = unix_peer(sk);
    if (!other)
        goto out_err;

    if (sk->sk_shutdown & SEND_SHUTDOWN)
        goto pipe_err;

    while (sent < len) {
        // Half the send buffer so that two packets can be in the pipe, and
        // a head of one page with the rest in fragments.
        int size = (int)min_t(size_t, len - sent, (size_t)max((sk->sk_sndbuf >> 1) - 64, 1));
        size = min(size, UNIX_SKB_HEAD_MAX + UNIX_SKB_FRAGS_SZ);
        int data_len = max(0, size - UNIX_SKB_HEAD_MAX);

        skb = sock_alloc_send_pskb(sk, size - data_len, data_len, msg->msg_flags & MSG_DONTWAIT,
                                   &err, UNIX_FRAG_ORDER);
        if (!skb)
            goto out_err;

        // Only the first packet carries the files.
        err = unix_scm_to_skb(&scm, skb, !fds_sent);
        if (err < 0) {
            kfree_skb(skb);
            goto out_err;
        }
        int max_level = err + 1;
        fds_sent = true;

        __skb_put(skb, (unsigned int)(size - data_len));
        err = skb_copy_datagram_from_iovec(skb, 0, msg->msg_iov, (int)sent, size);
        if (err) {
            kfree_skb(skb);
            goto out_err;
        }

        unix_state_lock(other);
        if (sock_flag(other, SOCK_DEAD) || (other->sk_shutdown & RCV_SHUTDOWN))
            goto pipe_err_free;

        maybe_add_creds(skb, sock, other);
        skb_queue_tail(&other->sk_receive_queue, skb);
        if (max_level > unix_sk(other)->recursion_level)
            unix_sk(other)->recursion_level = (unsigned char)max_level;
        unix_state_unlock(other);
        other->sk_data_ready(other, size);
        sent += size;
    }

    scm_destroy(&scm);
    return (int)sent;

pipe_err_free:
    unix_state_unlock(other);
    kfree_skb(skb);
pipe_err:
    if (sent == 0 && !(msg->msg_flags & MSG_NOSIGNAL))
        send_sig(SIGPIPE, current, 0);
    err = -EPIPE;
out_err:
    scm_destroy(&scm);
    return sent ? (int)sent : err;
}

int unix_seqpacket_sendmsg(struct kiocb *kiocb, struct socket *sock, struct msghdr *msg, size_t len)
{
    struct sock *sk = sock->sk;
    int err = sock_error(sk);
    if (err)
        return err;
    if (sk->sk_state != TCP_ESTABLISHED)
        return -ENOTCONN;
    // The peer is the only destination.
    msg->msg_namelen = 0;
    return unix_dgram_sendmsg(kiocb, sock, msg, len);
}

// Receivers of one socket take readlock in turn; a signal while waiting
// for it ends the call.
static int unix_lock_reader(struct unix_sock *u, int flags)
{
    if (!mutex_lock_interruptible(&u->readlock))
        return 0;
    return (flags & MSG_DONTWAIT) ? -EAGAIN : -ERESTARTSYS;
}

int unix_dgram_recvmsg(struct kiocb *iocb, struct socket *sock, struct msghdr *msg, size_t size,
                       int flags)
{
    (void)iocb;
    struct scm_cookie scm;
    struct sock *sk = sock->sk;
    struct unix_sock *u = unix_sk(sk);
    struct sk_buff *skb;
    int err, peeked, skip;

    if (flags & MSG_OOB)
        return -EOPNOTSUPP;
    msg->msg_namelen = 0;

    err = unix_lock_reader(u, flags);
    if (err)
        return err;

    skip = sk_peek_offset(sk, flags);
    skb = __skb_recv_datagram(sk, flags, &peeked, &skip, &err);
    if (!skb) {
        // A sequenced-packet socket whose peer is gone reads end of file.
        unix_state_lock(sk);
        if (sk->sk_type == SOCK_SEQPACKET && err == -EAGAIN && (sk->sk_shutdown & RCV_SHUTDOWN))
            err = 0;
        unix_state_unlock(sk);
        goto out_unlock;
    }

    wake_up_interruptible_sync_poll(&u->peer_wq.wait, POLLOUT | POLLWRNORM | POLLWRBAND);

    if (msg->msg_name)
        unix_copy_addr(msg, skb->sk);

    if (size > skb->len - skip)
        size = skb->len - skip;
    else if (size < skb->len - skip)
        msg->msg_flags |= MSG_TRUNC;

    err = skb_copy_datagram_iovec(skb, skip, msg->msg_iov, (int)size);
    if (err)
        goto out_free;

    if (sock_flag(sk, SOCK_RCVTSTAMP))
        __sock_recv_timestamp(msg, sk, skb);

    memset(&scm, 0, sizeof(scm));
    unix_set_cred(&scm, UNIXCB(skb).pid, UNIXCB(skb).uid, UNIXCB(skb).gid);
    unix_set_secdata(&scm, skb);

    if (!(flags & MSG_PEEK)) {
        if (UNIXCB(skb).fp)
            unix_detach_fds(&scm, skb);
        sk_peek_offset_bwd(sk, skb->len);
    } else {
        // The files stay with the packet; the receiver gets copies.
        sk_peek_offset_fwd(sk, (int)size);
        if (UNIXCB(skb).fp)
            unix_peek_fds(&scm, skb);
    }

    err = (flags & MSG_TRUNC) ? (int)(skb->len - skip) : (int)size;
    scm_recv(sock, msg, &scm, flags);

out_free:
    skb_free_datagram(sk, skb);
out_unlock:
    mutex_unlock(&u->readlock);
    return err;
}

int unix_seqpacket_recvmsg(struct kiocb *iocb, struct socket *sock, struct msghdr *msg,
                           size_t size, int flags)
{
    struct sock *sk = sock->sk;
    if (sk->sk_state != TCP_ESTABLISHED)
        return -ENOTCONN;
    return unix_dgram_recvmsg(iocb, sock, msg, size, flags);
}

// Sleeps until a packet other than last arrives, an error, the end of
// input, a signal or the timeout; the time left.
static long unix_stream_data_wait(struct sock *sk, long timeo, struct sk_buff *last)
{
    DEFINE_WAIT(wait);

    unix_state_lock(sk);
    for (;;) {
        prepare_to_wait(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
        if (skb_peek_tail(&sk->sk_receive_queue) != last || sk->sk_err ||
            (sk->sk_shutdown & RCV_SHUTDOWN) || signal_pending_flag(current) || !timeo)
            break;
        set_bit(SOCK_ASYNC_WAITDATA, &sk->sk_socket->flags);
        unix_state_unlock(sk);
        timeo = schedule_timeout(timeo);
        unix_state_lock(sk);
        clear_bit(SOCK_ASYNC_WAITDATA, &sk->sk_socket->flags);
    }
    finish_wait(sk_sleep(sk), &wait);
    unix_state_unlock(sk);
    return timeo;
}

static unsigned int unix_skb_len(const struct sk_buff *skb)
{
    return skb->len - UNIXCB(skb).consumed;
}

int unix_stream_recvmsg(struct kiocb *iocb, struct socket *sock, struct msghdr *msg, size_t size,
                        int flags)
{
    (void)iocb;
    struct scm_cookie scm;
    struct sock *sk = sock->sk;
    struct unix_sock *u = unix_sk(sk);
    bool want_addr = msg->msg_name != nullptr;
    int copied = 0;
    bool check_creds = false;
    int err;
    struct sk_buff *last = nullptr;

    if (sk->sk_state != TCP_ESTABLISHED)
        return -EINVAL;
    if (flags & MSG_OOB)
        return -EOPNOTSUPP;

    int target = sock_rcvlowat(sk, flags & MSG_WAITALL, (int)min_t(size_t, size, INT_MAX));
    long timeo = sock_rcvtimeo(sk, flags & MSG_DONTWAIT);

    msg->msg_namelen = 0;
    memset(&scm, 0, sizeof(scm));

    err = unix_lock_reader(u, flags);
    if (err)
        return err;

    do {
        struct sk_buff *skb;

        unix_state_lock(sk);
        last = skb = skb_peek(&sk->sk_receive_queue);
        int skip;
again:
        if (!skb) {
            unix_sk(sk)->recursion_level = 0;
            if (copied >= target)
                goto unlock;
            err = sock_error(sk);
            if (err)
                goto unlock;
            if (sk->sk_shutdown & RCV_SHUTDOWN)
                goto unlock;
            unix_state_unlock(sk);
            err = -EAGAIN;
            if (!timeo)
                break;
            mutex_unlock(&u->readlock);
            timeo = unix_stream_data_wait(sk, timeo, last);
            if (signal_pending_flag(current) || mutex_lock_interruptible(&u->readlock)) {
                err = sock_intr_errno(timeo);
                goto out_unlocked;
            }
            continue;
unlock:
            unix_state_unlock(sk);
            break;
        }

        skip = sk_peek_offset(sk, flags);
        while (skip >= (int)unix_skb_len(skb)) {
            skip -= unix_skb_len(skb);
            last = skb;
            skb = skb_peek_next(skb, &sk->sk_receive_queue);
            if (!skb)
                goto again;
        }
        unix_state_unlock(sk);

        if (check_creds) {
            // Data of different writers is never glued together.
            if (UNIXCB(skb).pid != scm.pid || !uid_eq(UNIXCB(skb).uid, scm.creds.uid) ||
                !gid_eq(UNIXCB(skb).gid, scm.creds.gid))
                break;
        } else if (test_bit(SOCK_PASSCRED, &sock->flags)) {
            unix_set_cred(&scm, UNIXCB(skb).pid, UNIXCB(skb).uid, UNIXCB(skb).gid);
            check_creds = true;
        }

        if (want_addr) {
            unix_copy_addr(msg, skb->sk);
            want_addr = false;
        }

        int chunk = (int)min_t(size_t, unix_skb_len(skb) - skip, size);
        if (skb_copy_datagram_iovec(skb, UNIXCB(skb).consumed + skip, msg->msg_iov, chunk)) {
            if (copied == 0)
                copied = -EFAULT;
            break;
        }
        copied += chunk;
        size -= chunk;

        if (!(flags & MSG_PEEK)) {
            UNIXCB(skb).consumed += chunk;
            sk_peek_offset_bwd(sk, chunk);
            if (UNIXCB(skb).fp)
                unix_detach_fds(&scm, skb);
            if (unix_skb_len(skb))
                break;
            skb_unlink(skb, &sk->sk_receive_queue);
            consume_skb(skb);
            // The files end the read: a later packet's files must not
            // arrive with this one's data.
            if (scm.fp)
                break;
        } else {
            if (UNIXCB(skb).fp)
                unix_peek_fds(&scm, skb);
            sk_peek_offset_fwd(sk, chunk);
            break;
        }
    } while (size);

    mutex_unlock(&u->readlock);
out_unlocked:
    // What was read so far keeps its credentials and files.
    scm_recv(sock, msg, &scm, flags);
    return copied ? copied : err;
}

} // extern "C"
