// Waits shared by connection-oriented protocols: for the connection, for
// send memory and for a closing connection; their write-space callback, the
// send error with SIGPIPE, and the purge of a dying sock's queues.
#include <tovra/sock.h>
#include <tovra/net.h>
#include <tovra/sched.h>
#include <tovra/signal.h>
#include <tovra/wait.h>
#include <tovra/random.h>
#include <tovra/fs_file.h>
#include <tovra/jiffies.h>
#include <tovra/bug.h>
#include <tovra/export.h>
#include <uapi/tovra/poll.h>
#include <uapi/tovra/signal.h>
#include <uapi/tovra/errno.h>

namespace {

// Puts callers to sleep on a sock's wait queue until a connection, memory or close condition
// holds, and wakes them when send space returns. The connect and memory waits use up the caller's
// timeout through a pointer, while the close wait counts down its own copy. sk_stream_wait_memory
// sets SOCK_NOSPACE before it sleeps; sk_stream_write_space clears that bit and wakes the queue. A
// sender whose wait fails can pass the code to sk_stream_error, which settles the errno and the
// signal.
bool sk_stream_closing(const struct sock *sk)
{
    // Shifting 1 by the state turns it into a single bit, so one AND tests membership in a set of
    // states.
    return (1 << sk->sk_state) & ((1 << TCP_FIN_WAIT1) | (1 << TCP_CLOSING) | (1 << TCP_LAST_ACK));
}

} // namespace

void sk_stream_write_space(struct sock *sk)
{
    struct socket *sock = sk->sk_socket;
    if (sk_stream_is_writeable(sk) && sock) {
        clear_bit(SOCK_NOSPACE, &sock->flags);
        // The wait queue is reached through an RCU pointer, so it may be used only until
        // rcu_read_unlock.
        rcu_read_lock();
        struct socket_wq *wq = rcu_dereference(sk->sk_wq);
        if (wq_has_sleeper(wq))
            wake_up_interruptible_poll(&wq->wait, POLLOUT | POLLWRNORM | POLLWRBAND);
        if (wq && wq->fasync_list && !(sk->sk_shutdown & SEND_SHUTDOWN))
            sock_wake_async(sock, SOCK_WAKE_SPACE, POLL_OUT);
        rcu_read_unlock();
    }
}
EXPORT_SYMBOL(sk_stream_write_space);

int sk_stream_wait_connect(struct sock *sk, long *timeo_p)
{
    for (;;) {
        if (int err = sock_error(sk); err)
            return err;
        if ((1 << sk->sk_state) & ~((1 << TCP_SYN_SENT) | (1 << TCP_SYN_RECV)))
            return -EPIPE;
        // A zero timeout is tested after the error and state checks, so a non-blocking caller
        // learns of a dead connection before it gets -EAGAIN.
        if (!*timeo_p)
            return -EAGAIN;
        if (signal_pending_flag(current))
            return sock_intr_errno(*timeo_p);

        DEFINE_WAIT(wait);
        prepare_to_wait(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
        sk->sk_write_pending++;
        int done = sk_wait_event(sk, timeo_p,
                                 !sk->sk_err && !((1 << sk->sk_state) &
                                                  ~((1 << TCP_ESTABLISHED) | (1 << TCP_CLOSE_WAIT))));
        finish_wait(sk_sleep(sk), &wait);
        sk->sk_write_pending--;
        // Without success the loop restarts, and the checks at its top turn the wake-up into an
        // error, a timeout or a signal code.
        if (done)
            return 0;
    }
}
EXPORT_SYMBOL(sk_stream_wait_connect);

void sk_stream_wait_close(struct sock *sk, long timeout)
{
    if (!timeout)
        return;
    DEFINE_WAIT(wait);
    do {
        prepare_to_wait(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
        if (sk_wait_event(sk, &timeout, !sk_stream_closing(sk)))
            break;
    } while (!signal_pending_flag(current) && timeout);
    finish_wait(sk_sleep(sk), &wait);
}
EXPORT_SYMBOL(sk_stream_wait_close);

int sk_stream_wait_memory(struct sock *sk, long *timeo_p)
{
    int err = 0;
    // Nonzero while the random pause is pending; until it is cleared, free sock memory alone does
    // not end the loop. With HZ at 1000 the pause is 2 to 201 jiffies.
    long vm_wait = 0;
    long current_timeo = *timeo_p;
    DEFINE_WAIT(wait);

    // Per-sock room but a failed global allocation: a short random pause.
    if (sk_stream_memory_free(sk))
        current_timeo = vm_wait = (long)(prandom_u32() % (HZ / 5)) + 2;

    for (;;) {
        set_bit(SOCK_ASYNC_NOSPACE, &sk->sk_socket->flags);
        prepare_to_wait(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);

        if (sk->sk_err || (sk->sk_shutdown & SEND_SHUTDOWN))
            goto do_error;
        if (!*timeo_p)
            goto do_nonblock;
        if (signal_pending_flag(current))
            goto do_interrupted;
        clear_bit(SOCK_ASYNC_NOSPACE, &sk->sk_socket->flags);
        if (sk_stream_memory_free(sk) && !vm_wait)
            break;

        set_bit(SOCK_NOSPACE, &sk->sk_socket->flags);
        sk->sk_write_pending++;
        sk_wait_event(sk, &current_timeo,
                      sk->sk_err || (sk->sk_shutdown & SEND_SHUTDOWN) ||
                          (sk_stream_memory_free(sk) && !vm_wait));
        sk->sk_write_pending--;

        if (vm_wait) {
            // What remains of the pause is subtracted to get the time slept, which is then charged
            // to the caller's timeout. A pause of 50 that wakes with 20 left gives 30, so a
            // timeout of 1000 becomes 970; an infinite timeout is not reduced.
            vm_wait -= current_timeo;
            current_timeo = *timeo_p;
            if (current_timeo != MAX_SCHEDULE_TIMEOUT && (current_timeo -= vm_wait) < 0)
                current_timeo = 0;
            vm_wait = 0;
        }
        *timeo_p = current_timeo;
    }
out:
    finish_wait(sk_sleep(sk), &wait);
    return err;

do_error:
    err = -EPIPE;
    goto out;
do_nonblock:
    err = -EAGAIN;
    goto out;
do_interrupted:
    err = sock_intr_errno(*timeo_p);
    goto out;
}
EXPORT_SYMBOL(sk_stream_wait_memory);

int sk_stream_error(struct sock *sk, int flags, int err)
{
    // A pending socket error takes the place of -EPIPE, and then no SIGPIPE is raised.
    if (err == -EPIPE)
        err = sock_error(sk) ?: -EPIPE;
    if (err == -EPIPE && !(flags & MSG_NOSIGNAL))
        send_sig(SIGPIPE, current, 0);
    return err;
}
EXPORT_SYMBOL(sk_stream_error);

void sk_stream_kill_queues(struct sock *sk)
{
    __skb_queue_purge(&sk->sk_receive_queue);
    __skb_queue_purge(&sk->sk_error_queue);
    // The write queue is only checked here, not purged: the protocol must have emptied it before
    // this call.
    WARN_ON(!skb_queue_empty(&sk->sk_write_queue));
    sk_mem_reclaim(sk);
    WARN_ON(sk->sk_wmem_queued);
    WARN_ON(sk->sk_forward_alloc);
}
EXPORT_SYMBOL(sk_stream_kill_queues);
