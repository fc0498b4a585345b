// The reading half of TCP's socket calls: in-order data copied from the
// receive queue (peeking, urgent data, waiting, and the direct copy of a
// sleeping reader's prequeue), data handed to kernel consumers and pipes,
// the window update that reading allows, readiness and queue sizes.
#include <tovra/tcp.h>
#include <tovra/net.h>
#include <tovra/socket.h>
#include <tovra/sock.h>
#include <tovra/inet_sock.h>
#include <tovra/skbuff.h>
#include <tovra/splice.h>
#include <tovra/fs_file.h>
#include <tovra/netdev_rx.h>
#include <tovra/net_utils.h>
#include <tovra/sched.h>
#include <tovra/signal.h>
#include <tovra/uaccess.h>
#include <tovra/bottom_half.h>
#include <tovra/snmp.h>
#include <tovra/bug.h>
#include <tovra/export.h>
#include <tovra/errno.h>
#include <tovra/busy_poll.h>
#include <uapi/tovra/poll.h>
#include <uapi/tovra/ioctls.h>
#include <uapi/tovra/fcntl.h>

namespace {

// Unsent bytes of the write queue.
constexpr int SIOCOUTQNSD = 0x894B;

// A fully read segment leaves the receive queue.
void tcp_eat_skb(struct sock *sk, struct sk_buff *skb)
{
    __skb_unlink(skb, &sk->sk_receive_queue);
    __kfree_skb(skb);
}

// Offset of seq into a queued segment; its SYN takes no data byte.
u32 seq_offset(const struct sk_buff *skb, u32 seq)
{
    u32 offset = seq - TCP_SKB_CB(skb)->seq;
    if (tcp_hdr(skb)->syn)
        offset--;
    return offset;
}

// Why a read that has nothing yet must not sleep for data: 1 at the end of
// the stream, a negative error, 0 when it may sleep. A closed socket
// without SOCK_DONE never connected.
int tcp_read_cannot_wait(struct sock *sk, long timeo)
{
    if (sock_flag(sk, SOCK_DONE))
        return 1;
    if (sk->sk_err)
        return sock_error(sk);
    if (sk->sk_shutdown & RCV_SHUTDOWN)
        return 1;
    if (sk->sk_state == TCP_CLOSE)
        return -ENOTCONN;
    if (!timeo)
        return -EAGAIN;
    if (signal_pending_flag(current))
        return sock_intr_errno(timeo);
    return 0;
}

// A splice in progress: its descriptor is handed to the actor.
struct tcp_splice_state {
    read_descriptor_t desc;
    struct pipe_inode_info *pipe;
    size_t len;
    unsigned int flags;
};

} // namespace

extern "C" {

// The urgent byte, read out of band (never blocks).
static int tcp_recv_urg(struct sock *sk, struct msghdr *msg, size_t len, int flags)
{
    struct tcp_sock *tp = tcp_sk(sk);
    if (sock_flag(sk, SOCK_URGINLINE) || !tp->urg_data || tp->urg_data == TCP_URG_READ)
        return -EINVAL;
    if (sk->sk_state == TCP_CLOSE && !sock_flag(sk, SOCK_DONE))
        return -ENOTCONN;
    if (tp->urg_data & TCP_URG_VALID) {
        unsigned char c = (unsigned char)tp->urg_data;
        int err = 0;
        if (!(flags & MSG_PEEK))
            tp->urg_data = TCP_URG_READ;
        msg->msg_flags |= MSG_OOB;
        if (len > 0) {
            if (!(flags & MSG_TRUNC))
                err = memcpy_toiovec(msg->msg_iov, &c, 1);
            len = 1;
        } else {
            msg->msg_flags |= MSG_TRUNC;
        }
        return err ? -EFAULT : (int)len;
    }
    if (sk->sk_state == TCP_CLOSE || (sk->sk_shutdown & RCV_SHUTDOWN))
        return 0;
    return -EAGAIN;
}

// A repaired socket's write queue, sent and unsent, read without taking
// it; at most len bytes, the vector holds no more.
static int tcp_peek_sndq(struct sock *sk, struct msghdr *msg, size_t len)
{
    struct sk_buff *skb;
    size_t copied = 0;
    skb_queue_walk(&sk->sk_write_queue, skb) {
        if (copied >= len)
            break;
        size_t n = skb->len < len - copied ? skb->len : len - copied;
        if (skb_copy_datagram_iovec(skb, 0, msg->msg_iov, (int)n))
            return copied ? (int)copied : -EFAULT;
        copied += n;
    }
    return (int)copied;
}

void tcp_cleanup_rbuf(struct sock *sk, int copied)
{
    struct tcp_sock *tp = tcp_sk(sk);
    bool time_to_ack = false;
    struct sk_buff *skb = skb_peek(&sk->sk_receive_queue);

    WARN(skb && !before(tp->copied_seq, TCP_SKB_CB(skb)->end_seq),
         "cleanup rbuf bug: copied %X seq %X rcvnxt %X\n", tp->copied_seq,
         TCP_SKB_CB(skb)->end_seq, tp->rcv_nxt);

    const struct inet_connection_sock *icsk = inet_csk(sk);
    if (icsk->icsk_ack.pending & ICSK_ACK_SCHED) {
        if (icsk->icsk_ack.blocked ||
            // More than one segment arrived since the last window update.
            tp->rcv_nxt - tp->rcv_wup > icsk->icsk_ack.rcv_mss ||
            // The receive queue was emptied of pushed data.
            (copied > 0 &&
             ((icsk->icsk_ack.pending & ICSK_ACK_PUSHED2) ||
              ((icsk->icsk_ack.pending & ICSK_ACK_PUSHED) && !icsk->icsk_ack.pingpong)) &&
             !atomic_read(&sk->sk_rmem_alloc)))
            time_to_ack = true;
    }

    // Reading freed space: tell the peer when the window can at least
    // double (the computation is costly, so only then).
    if (copied > 0 && !time_to_ack && !(sk->sk_shutdown & RCV_SHUTDOWN)) {
        const u32 now = tcp_receive_window(tp);
        if (2 * now <= tp->window_clamp) {
            const u32 new_window = __tcp_select_window(sk);
            if (new_window && new_window >= 2 * now)
                time_to_ack = true;
        }
    }
    if (time_to_ack)
        tcp_send_ack(sk);
}
EXPORT_SYMBOL(tcp_cleanup_rbuf);

void tcp_prequeue_process(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);
    NET_INC_STATS_USER(sock_net(sk), NET_MIB_TCPPREQUEUED);
    // The backlog handler runs as the softirq would.
    local_bh_disable();
    struct sk_buff *skb;
    while ((skb = __skb_dequeue(&tp->ucopy.prequeue)) != nullptr)
        sk->sk_backlog_rcv(sk, skb);
    local_bh_enable();
    tp->ucopy.memory = 0;
}

int tcp_recvmsg(struct kiocb *iocb, struct sock *sk, struct msghdr *msg, size_t len,
                int nonblock, int flags, int *addr_len)
{
    struct tcp_sock *tp = tcp_sk(sk);
    int copied = 0;
    u32 peek_seq = 0;
    u32 *seq;
    size_t used;
    int err;
    int target;
    long timeo;
    struct task_struct *user_recv = nullptr;
    struct sk_buff *skb;
    u32 urg_hole = 0;
    int chunk;

    // Nothing queued on a live connection: spin on the device first.
    if (sk_can_busy_loop(sk) && skb_queue_empty(&sk->sk_receive_queue) &&
        sk->sk_state == TCP_ESTABLISHED)
        sk_busy_loop(sk, nonblock);

    lock_sock(sk);
    err = -ENOTCONN;
    if (sk->sk_state == TCP_LISTEN)
        goto out;

    timeo = sock_rcvtimeo(sk, nonblock);
    if (flags & MSG_OOB)
        goto recv_urg;

    if (unlikely(tp->repair)) {
        err = -EPERM;
        if (!(flags & MSG_PEEK))
            goto out;
        if (tp->repair_queue == TCP_SEND_QUEUE)
            goto recv_sndq;
        err = -EINVAL;
        if (tp->repair_queue == TCP_NO_QUEUE)
            goto out;
        // The receive queue of a repaired socket: read as a peek.
    }

    seq = &tp->copied_seq;
    if (flags & MSG_PEEK) {
        peek_seq = tp->copied_seq;
        seq = &peek_seq;
    }
    target = sock_rcvlowat(sk, flags & MSG_WAITALL, (int)len);

    do {
        u32 offset = 0;

        // At the urgent mark: stop after what was read, or for SIGURG.
        if (tp->urg_data && tp->urg_seq == *seq) {
            if (copied)
                break;
            if (signal_pending_flag(current)) {
                copied = timeo ? sock_intr_errno(timeo) : -EAGAIN;
                break;
            }
        }

        skb_queue_walk(&sk->sk_receive_queue, skb) {
            if (WARN(before(*seq, TCP_SKB_CB(skb)->seq),
                     "recvmsg bug: copied %X seq %X rcvnxt %X fl %X\n", *seq,
                     TCP_SKB_CB(skb)->seq, tp->rcv_nxt, flags))
                break;
            offset = seq_offset(skb, *seq);
            if (offset < skb->len)
                goto found_ok_skb;
            if (tcp_hdr(skb)->fin)
                goto found_fin_ok;
            WARN(!(flags & MSG_PEEK), "recvmsg bug 2: copied %X seq %X rcvnxt %X fl %X\n", *seq,
                 TCP_SKB_CB(skb)->seq, tp->rcv_nxt, flags);
        }

        // Enough read and nothing in the backlog: done.
        if (copied >= target && !sk->sk_backlog.tail)
            break;

        if (copied) {
            if (sk->sk_err || sk->sk_state == TCP_CLOSE || (sk->sk_shutdown & RCV_SHUTDOWN) ||
                !timeo || signal_pending_flag(current))
                break;
        } else if (int why = tcp_read_cannot_wait(sk, timeo); why) {
            if (why < 0)
                copied = why;
            break;
        }

        tcp_cleanup_rbuf(sk, copied);

        if (!sysctl_tcp_low_latency && tp->ucopy.task == user_recv) {
            // This reader becomes the direct-copy target of the receive path.
            if (!user_recv && !(flags & (MSG_TRUNC | MSG_PEEK))) {
                user_recv = current;
                tp->ucopy.task = user_recv;
                tp->ucopy.iov = msg->msg_iov;
            }
            tp->ucopy.len = (int)len;
            if (!skb_queue_empty(&tp->ucopy.prequeue))
                goto do_prequeue;
        }

        if (copied >= target) {
            // The backlog is processed at release.
            release_sock(sk);
            lock_sock(sk);
        } else {
            sk_wait_data(sk, &timeo);
        }

        if (user_recv) {
            chunk = (int)len - tp->ucopy.len;
            // Bytes the receive path copied for us while the lock was free.
            if (chunk != 0) {
                NET_ADD_STATS_USER(sock_net(sk), NET_MIB_TCPDIRECTCOPYFROMBACKLOG, chunk);
                len -= (size_t)chunk;
                copied += chunk;
            }
            if (tp->rcv_nxt == tp->copied_seq && !skb_queue_empty(&tp->ucopy.prequeue)) {
do_prequeue:
                tcp_prequeue_process(sk);
                chunk = (int)len - tp->ucopy.len;
                if (chunk != 0) {
                    NET_ADD_STATS_USER(sock_net(sk), NET_MIB_TCPDIRECTCOPYFROMPREQUEUE, chunk);
                    len -= (size_t)chunk;
                    copied += chunk;
                }
            }
        }
        if ((flags & MSG_PEEK) && (peek_seq - (u32)copied - urg_hole != tp->copied_seq)) {
            net_dbg_ratelimited("TCP(%s:%d): Application bug, race in MSG_PEEK\n", current->comm,
                                task_pid_nr(current));
            peek_seq = tp->copied_seq;
        }
        continue;

found_ok_skb:
        used = skb->len - offset;
        if (len < used)
            used = len;

        // Stop before the urgent byte, or step over it when it is read
        // out of band.
        if (tp->urg_data) {
            const u32 urg_offset = tp->urg_seq - *seq;
            if (urg_offset < used) {
                if (!urg_offset) {
                    if (!sock_flag(sk, SOCK_URGINLINE)) {
                        ++*seq;
                        urg_hole++;
                        offset++;
                        used--;
                        if (!used)
                            goto skip_copy;
                    }
                } else {
                    used = urg_offset;
                }
            }
        }

        if (!(flags & MSG_TRUNC)) {
            err = skb_copy_datagram_iovec(skb, (int)offset, msg->msg_iov, (int)used);
            if (err) {
                if (!copied)
                    copied = -EFAULT;
                break;
            }
        }
        *seq += (u32)used;
        copied += (int)used;
        len -= used;
        tcp_rcv_space_adjust(sk);

skip_copy:
        if (tp->urg_data && after(tp->copied_seq, tp->urg_seq)) {
            tp->urg_data = 0;
            tcp_fast_path_check(sk);
        }
        if (used + offset < skb->len)
            continue;
        if (tcp_hdr(skb)->fin)
            goto found_fin_ok;
        if (!(flags & MSG_PEEK))
            tcp_eat_skb(sk, skb);
        continue;

found_fin_ok:
        // The FIN takes a sequence number and ends the read.
        ++*seq;
        if (!(flags & MSG_PEEK))
            tcp_eat_skb(sk, skb);
        break;
    } while (len > 0);

    if (user_recv) {
        if (!skb_queue_empty(&tp->ucopy.prequeue)) {
            tp->ucopy.len = copied > 0 ? (int)len : 0;
            tcp_prequeue_process(sk);
            chunk = (int)len - tp->ucopy.len;
            if (copied > 0 && chunk != 0) {
                NET_ADD_STATS_USER(sock_net(sk), NET_MIB_TCPDIRECTCOPYFROMPREQUEUE, chunk);
                len -= (size_t)chunk;
                copied += chunk;
            }
        }
        tp->ucopy.task = nullptr;
        tp->ucopy.len = 0;
    }

    tcp_cleanup_rbuf(sk, copied);
    release_sock(sk);
    return copied;

out:
    release_sock(sk);
    return err;

recv_urg:
    err = tcp_recv_urg(sk, msg, len, flags);
    goto out;

recv_sndq:
    err = tcp_peek_sndq(sk, msg, len);
    goto out;
}
EXPORT_SYMBOL(tcp_recvmsg);

struct sk_buff *tcp_recv_skb(struct sock *sk, u32 seq, u32 *off)
{
    struct sk_buff *skb;
    while ((skb = skb_peek(&sk->sk_receive_queue)) != nullptr) {
        const u32 offset = seq_offset(skb, seq);
        if (offset < skb->len || tcp_hdr(skb)->fin) {
            *off = offset;
            return skb;
        }
        // Read to the end: it goes.
        tcp_eat_skb(sk, skb);
    }
    return nullptr;
}
EXPORT_SYMBOL(tcp_recv_skb);

int tcp_read_sock(struct sock *sk, read_descriptor_t *desc, sk_read_actor_t recv_actor)
{
    struct tcp_sock *tp = tcp_sk(sk);
    u32 seq = tp->copied_seq;
    u32 offset;
    int copied = 0;
    struct sk_buff *skb;

    if (sk->sk_state == TCP_LISTEN)
        return -ENOTCONN;
    while ((skb = tcp_recv_skb(sk, seq, &offset)) != nullptr) {
        if (offset < skb->len) {
            size_t len = skb->len - offset;
            // Never past the urgent byte.
            if (tp->urg_data) {
                const u32 urg_offset = tp->urg_seq - seq;
                if (urg_offset < len)
                    len = urg_offset;
                if (!len)
                    break;
            }
            int used = recv_actor(desc, skb, offset, len);
            if (used <= 0) {
                if (!copied)
                    copied = used;
                break;
            }
            // An actor claiming more than it was offered used it all.
            if ((size_t)used > len)
                used = (int)len;
            seq += (u32)used;
            copied += used;
            offset += (u32)used;
            // The actor may have slept and the queue been collapsed: look
            // the last byte read up again.
            skb = tcp_recv_skb(sk, seq - 1, &offset);
            if (!skb)
                break;
            if (offset + 1 != skb->len)
                continue;
        }
        if (tcp_hdr(skb)->fin) {
            tcp_eat_skb(sk, skb);
            ++seq;
            break;
        }
        tcp_eat_skb(sk, skb);
        if (!desc->count)
            break;
        tp->copied_seq = seq;
    }
    tp->copied_seq = seq;
    tcp_rcv_space_adjust(sk);

    // What was consumed goes before the window is reconsidered.
    if (copied > 0) {
        tcp_recv_skb(sk, seq, &offset);
        tcp_cleanup_rbuf(sk, copied);
    }
    return copied;
}
EXPORT_SYMBOL(tcp_read_sock);

static int tcp_splice_data_recv(read_descriptor_t *rd_desc, struct sk_buff *skb,
                                unsigned int offset, size_t len)
{
    auto *tss = container_of(rd_desc, struct tcp_splice_state, desc);
    const size_t n = rd_desc->count < len ? rd_desc->count : len;
    int ret = skb_splice_bits(skb, offset, tss->pipe, (unsigned int)n, tss->flags);
    if (ret > 0)
        rd_desc->count -= (size_t)ret;
    return ret;
}

ssize_t tcp_splice_read(struct socket *sock, loff_t *ppos, struct pipe_inode_info *pipe,
                        size_t len, unsigned int flags)
{
    struct sock *sk = sock->sk;
    struct tcp_splice_state tss = {};
    tss.pipe = pipe;
    tss.len = len;
    tss.flags = flags;
    ssize_t spliced = 0;
    int ret = 0;

    sock_rps_record_flow(sk);
    if (unlikely(*ppos))
        return -ESPIPE;

    lock_sock(sk);
    long timeo = sock_rcvtimeo(sk, sock->file && (sock->file->f_flags & O_NONBLOCK));
    while (tss.len) {
        tss.desc = {};
        tss.desc.count = tss.len;
        ret = tcp_read_sock(sk, &tss.desc, tcp_splice_data_recv);
        if (ret < 0)
            break;
        if (!ret) {
            if (spliced)
                break;
            if (int why = tcp_read_cannot_wait(sk, timeo); why) {
                if (why < 0)
                    ret = why;
                break;
            }
            sk_wait_data(sk, &timeo);
            continue;
        }
        tss.len -= (size_t)ret;
        spliced += ret;
        if (!timeo)
            break;
        // Let the backlog in between chunks.
        release_sock(sk);
        lock_sock(sk);
        if (sk->sk_err || sk->sk_state == TCP_CLOSE || (sk->sk_shutdown & RCV_SHUTDOWN) ||
            signal_pending_flag(current))
            break;
    }
    release_sock(sk);
    return spliced ? spliced : ret;
}
EXPORT_SYMBOL(tcp_splice_read);

unsigned int tcp_poll(struct file *file, struct socket *sock, struct poll_table_struct *wait)
{
    struct sock *sk = sock->sk;
    const struct tcp_sock *tp = tcp_sk(sk);
    unsigned int mask = 0;

    sock_rps_record_flow(sk);
    sock_poll_wait(file, sk_sleep(sk), wait);
    if (sk->sk_state == TCP_LISTEN)
        return reqsk_queue_empty(&inet_csk(sk)->icsk_accept_queue) ? 0 : POLLIN | POLLRDNORM;

    // Read without the lock: values may be stale, never unsafe.
    if (sk->sk_shutdown == SHUTDOWN_MASK || sk->sk_state == TCP_CLOSE)
        mask |= POLLHUP;
    if (sk->sk_shutdown & RCV_SHUTDOWN)
        mask |= POLLIN | POLLRDNORM | POLLRDHUP;

    // Nothing to read or write before the connection (a Fast Open child
    // excepted).
    if (sk->sk_state != TCP_SYN_SENT && (sk->sk_state != TCP_SYN_RECV || tp->fastopen_rsk)) {
        int target = sock_rcvlowat(sk, 0, INT_MAX);
        // An urgent byte read out of band is not readable data.
        if (tp->urg_seq == tp->copied_seq && !sock_flag(sk, SOCK_URGINLINE) && tp->urg_data)
            target++;
        if ((int)(tp->rcv_nxt - tp->copied_seq) >= target)
            mask |= POLLIN | POLLRDNORM;

        if (!(sk->sk_shutdown & SEND_SHUTDOWN)) {
            if (sk_stream_is_writeable(sk)) {
                mask |= POLLOUT | POLLWRNORM;
            } else {
                set_bit(SOCK_ASYNC_NOSPACE, &sk->sk_socket->flags);
                set_bit(SOCK_NOSPACE, &sk->sk_socket->flags);
                // Space freed between the test and the flags would wake
                // nobody: test again.
                smp_mb__after_atomic();
                if (sk_stream_is_writeable(sk))
                    mask |= POLLOUT | POLLWRNORM;
            }
        } else {
            mask |= POLLOUT | POLLWRNORM;
        }
        if (tp->urg_data & TCP_URG_VALID)
            mask |= POLLPRI;
    }
    smp_rmb();
    if (sk->sk_err)
        mask |= POLLERR;
    return mask;
}
EXPORT_SYMBOL(tcp_poll);

int tcp_ioctl(struct sock *sk, int cmd, unsigned long arg)
{
    struct tcp_sock *tp = tcp_sk(sk);
    int answ;

    switch (cmd) {
    case FIONREAD: {
        if (sk->sk_state == TCP_LISTEN)
            return -EINVAL;
        const bool slow = lock_sock_fast(sk);
        if ((1 << sk->sk_state) & (TCPF_SYN_SENT | TCPF_SYN_RECV)) {
            answ = 0;
        } else if (sock_flag(sk, SOCK_URGINLINE) || !tp->urg_data ||
                   before(tp->urg_seq, tp->copied_seq) || !before(tp->urg_seq, tp->rcv_nxt)) {
            answ = (int)(tp->rcv_nxt - tp->copied_seq);
            // A reset may have moved the counters under us.
            if (answ < 0)
                answ = 0;
            // The FIN is not a byte to read.
            if (answ && sock_flag(sk, SOCK_DONE))
                answ--;
        } else {
            answ = (int)(tp->urg_seq - tp->copied_seq);
        }
        unlock_sock_fast(sk, slow);
        break;
    }
    case SIOCATMARK:
        answ = tp->urg_data && tp->urg_seq == tp->copied_seq;
        break;
    case TIOCOUTQ:
    case SIOCOUTQNSD:
        if (sk->sk_state == TCP_LISTEN)
            return -EINVAL;
        if ((1 << sk->sk_state) & (TCPF_SYN_SENT | TCPF_SYN_RECV))
            answ = 0;
        else
            answ = (int)(tp->write_seq - (cmd == TIOCOUTQ ? tp->snd_una : tp->snd_nxt));
        break;
    default:
        return -ENOIOCTLCMD;
    }
    return put_user(answ, user_ptr<int>(arg));
}
EXPORT_SYMBOL(tcp_ioctl);

} // extern "C"
