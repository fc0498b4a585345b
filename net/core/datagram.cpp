// Datagram receive helpers shared by the message-oriented families: waiting
// for the next datagram (peeking at an offset), freeing it, copying between
// a packet buffer and an I/O vector, checksum verification, and the poll of
// a datagram socket.
#include <tovra/sock.h>
#include <tovra/net.h>
#include <tovra/skbuff.h>
#include <tovra/netdevice.h>
#include <tovra/checksum.h>
#include <tovra/highmem.h>
#include <tovra/mm.h>
#include <tovra/sched.h>
#include <tovra/wait.h>
#include <tovra/poll.h>
#include <tovra/uaccess.h>
#include <tovra/kernel.h>
#include <tovra/bug.h>
#include <tovra/export.h>
#include <uapi/tovra/poll.h>
#include <uapi/tovra/errno.h>
#include <tovra/busy_poll.h>
#include <tovra/netdev_rx.h>
#include <tovra/ip.h>
#include <tovra/rcupdate.h>
#include <tovra/bottom_half.h>
#include "skb_internal.h"
#include <trace/events/skb.h>

namespace {

// Receives, copies, checks and polls datagrams on top of the socket's receive queue. A receive
// scans the queue under its lock, may then spin on the device queue, then sleeps until something
// new arrives, and starts over. The scan hands its last entry to the wait, so that an arrival
// between scan and sleep is not lost. The buffer it returns goes back through one of the free or
// kill calls. The copy routines share one walk over the buffer's pieces, and poll builds its mask
// from the same queue and socket state.
bool connection_based(const struct sock *sk)
{
    return sk->sk_type == SOCK_SEQPACKET || sk->sk_type == SOCK_STREAM;
}

// Wakes a waiting receiver only for data or errors.
int receiver_wake_function_impl(wait_queue_t *wait, unsigned int mode, int sync, void *key)
{
    unsigned long bits = (unsigned long)key;
    // A wake-up without a key counts in any case. With a key, one that only reports room to send
    // leaves the receiver asleep, and the 0 keeps it from using up the exclusive wake-up.
    if (bits && !(bits & (POLLIN | POLLERR)))
        return 0;
    return autoremove_wake_function(wait, mode, sync, key);
}

// 0 when woken (the caller rescans), else the error to return; *err = 0 with
// a null result means end of data.
int wait_for_more_packets(struct sock *sk, int *err, long *timeo_p, const struct sk_buff *skb)
{
    DEFINE_WAIT_FUNC(wait, receiver_wake_function_impl);
    // The task joins the wait queue before the conditions are checked: a wake-up that comes after
    // the checks then makes schedule_timeout return at once. Checking first could lose it. The
    // entry is exclusive, so one arrival need not wake all receivers.
    prepare_to_wait_exclusive(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);

    int error = sock_error(sk);
    if (error)
        goto out_err;
    // Something arrived since the scan.
    if (sk->sk_receive_queue.prev != skb)
        goto out;
    // Looked at only after the queue, so that a datagram which came in before the shutdown is
    // still received.
    if (sk->sk_shutdown & RCV_SHUTDOWN)
        goto out_noerr;
    error = -ENOTCONN;
    // Such a socket has no peer to wait for. Plain datagram sockets skip this test.
    if (connection_based(sk) && !(sk->sk_state == TCP_ESTABLISHED || sk->sk_state == TCP_LISTEN))
        goto out_err;
    if (signal_pending_flag(current))
        goto interrupted;

    *timeo_p = schedule_timeout(*timeo_p);
out:
    finish_wait(sk_sleep(sk), &wait);
    return 0;
interrupted:
    // An unlimited wait gives an error that lets the call be restarted; a timed one gives -EINTR,
    // since a restart would begin the timeout anew.
    error = sock_intr_errno(*timeo_p);
out_err:
    *err = error;
    finish_wait(sk_sleep(sk), &wait);
    return 1;
out_noerr:
    *err = 0;
    finish_wait(sk_sleep(sk), &wait);
    return 1;
}

} // namespace

extern "C" int receiver_wake_function(wait_queue_t *wait, unsigned int mode, int sync, void *key)
{
    return receiver_wake_function_impl(wait, mode, sync, key);
}

// Returns the next datagram, or null with *err set. Without MSG_PEEK the queue's reference passes
// to the caller; with it the buffer stays queued and the caller gets a reference of its own. When
// peeking, *off counts bytes to skip: with datagrams of 3 and 4 bytes queued and *off 5, the first
// is passed over and the second returned with *off 2. *peeked tells whether the datagram had been
// peeked at before this call.
struct sk_buff *__skb_recv_datagram(struct sock *sk, unsigned int flags, int *peeked, int *off,
                                    int *err)
{
    struct sk_buff *skb, *last;
    int error = sock_error(sk);
    if (error)
        goto no_packet;

    {
        long timeo = sock_rcvtimeo(sk, flags & MSG_DONTWAIT);
        do {
            struct sk_buff_head *queue = &sk->sk_receive_queue;
            // Each scan starts from the caller's offset again, as the queue may have changed; *off
            // is written only when a datagram is returned.
            int _off = *off;

            // For an empty queue this stays the list head itself, which is also what the queue's
            // prev points to until something arrives.
            last = (struct sk_buff *)queue;
            spin_lock_bh(&queue->lock);
            skb_queue_walk(queue, skb) {
                last = skb;
                *peeked = skb->peeked;
                if (flags & MSG_PEEK) {
                    // A zero-length datagram at offset 0 is shown once to
                    // peekers and then passed over.
                    if (_off >= (int)skb->len && (skb->len || _off || skb->peeked)) {
                        _off -= (int)skb->len;
                        continue;
                    }
                    skb->peeked = 1;
                    // Taken under the queue lock, before another receiver can unlink and free the
                    // buffer.
                    atomic_inc(&skb->users);
                } else {
                    __skb_unlink(skb, queue);
                }
                spin_unlock_bh(&queue->lock);
                *off = _off;
                return skb;
            }
            spin_unlock_bh(&queue->lock);

            // The continue goes to the loop condition, so wait_for_more_packets still runs; it
            // sees that the queue's tail is no longer last and returns 0 without sleeping.
            if (sk_can_busy_loop(sk) && sk_busy_loop(sk, flags & MSG_DONTWAIT))
                continue;
            error = -EAGAIN;
            // Zero for MSG_DONTWAIT, and also once a sleep has used up the timeout, so a timed
            // wait ends after one more scan.
            if (!timeo)
                goto no_packet;
        } while (!wait_for_more_packets(sk, err, &timeo, last));
    }
    return nullptr;

no_packet:
    *err = error;
    return nullptr;
}
EXPORT_SYMBOL(__skb_recv_datagram);

// Calls the driver's busy poll for the queue in sk_napi_id and returns whether the receive queue
// has data afterwards. With nonblock there is one call. Otherwise it spins until data is there,
// sk_ll_usec microseconds have passed, another task needs the CPU or the driver answers -1. An
// unknown id or a driver without ndo_busy_poll means no call.
bool sk_busy_loop(struct sock *sk, int nonblock)
{
    unsigned long end_time = !nonblock ? busy_loop_us_clock() + READ_ONCE(sk->sk_ll_usec) : 0;
    bool rc = false;

    // The driver's poll runs as its softirq would.
    local_bh_disable();
    // Keeps the napi entry found by its id from being freed during the spin.
    rcu_read_lock();
    struct napi_struct *napi = napi_by_id(sk->sk_napi_id);
    if (napi && napi->dev->netdev_ops->ndo_busy_poll) {
        int (*busy_poll)(struct napi_struct *) = napi->dev->netdev_ops->ndo_busy_poll;
        do {
            int got = busy_poll(napi);
            // -1: the queue is held elsewhere (its own poll runs).
            if (got == -1)
                break;
            if (got > 0)
                NET_ADD_STATS_BH(sock_net(sk), NET_MIB_BUSYPOLLRXPACKETS, got);
        } while (!nonblock && skb_queue_empty(&sk->sk_receive_queue) && !need_resched() &&
                 !busy_loop_timeout(end_time));
        // The queue decides, not the driver's count, as the packets polled may belong to other
        // sockets.
        rc = !skb_queue_empty(&sk->sk_receive_queue);
    }
    rcu_read_unlock();
    local_bh_enable();
    return rc;
}
EXPORT_SYMBOL(sk_busy_loop);

struct sk_buff *skb_recv_datagram(struct sock *sk, unsigned int flags, int noblock, int *err)
{
    int peeked, off = 0;
    return __skb_recv_datagram(sk, flags | (noblock ? MSG_DONTWAIT : 0), &peeked, &off, err);
}
EXPORT_SYMBOL(skb_recv_datagram);

void skb_free_datagram(struct sock *sk, struct sk_buff *skb)
{
    consume_skb(skb);
    sk_mem_reclaim_partial(sk);
}
EXPORT_SYMBOL(skb_free_datagram);

// Takes the socket lock itself, because skb_orphan gives receive memory back to the socket. That
// happens only for the last reference; a buffer still shared costs one atomic decrement.
void skb_free_datagram_locked(struct sock *sk, struct sk_buff *skb)
{
    // With a count of 1 nobody else holds the buffer, so the decrement can be left out; the
    // barrier orders later reads after that of the count.
    if (likely(atomic_read(&skb->users) == 1))
        smp_rmb();
    else if (likely(!atomic_dec_and_test(&skb->users)))
        return;
    bool slow = lock_sock_fast(sk);
    skb_orphan(skb);
    sk_mem_reclaim_partial(sk);
    unlock_sock_fast(sk, slow);
    // The last reference was dropped above: free the buffer itself.
    atomic_set(&skb->users, 1);
    __kfree_skb(skb);
}
EXPORT_SYMBOL(skb_free_datagram_locked);

// Discards a datagram that the caller found bad. A peeked one must also leave the queue; -ENOENT
// says that it was no longer first there.
int skb_kill_datagram(struct sock *sk, struct sk_buff *skb, unsigned int flags)
{
    int err = 0;
    if (flags & MSG_PEEK) {
        err = -ENOENT;
        spin_lock_bh(&sk->sk_receive_queue.lock);
        if (skb == skb_peek(&sk->sk_receive_queue)) {
            __skb_unlink(skb, &sk->sk_receive_queue);
            // Drops the queue's reference. The caller still holds one, which kfree_skb drops
            // below, so this can't be the last.
            atomic_dec(&skb->users);
            err = 0;
        }
        spin_unlock_bh(&sk->sk_receive_queue.lock);
    }
    kfree_skb(skb);
    atomic_inc(&sk->sk_drops);
    sk_mem_reclaim_partial(sk);
    return err;
}
EXPORT_SYMBOL(skb_kill_datagram);

// ---- copies between a buffer and a vector --------------------------------------------

namespace {

// Hands each piece of len bytes of skb from offset to fn(kaddr, pos, n),
// where pos counts bytes from the start of the walk: 0, or fn's error;
// bytes past the end of the data are -EFAULT. fn may sleep.
template <typename Fn>
int skb_walk(const struct sk_buff *skb, int offset, int len, int pos, Fn &&fn)
{
    // Nested buffers are walked by recursion with the position handed on, so pos runs on across
    // them instead of starting at 0 again.
    return skb_core::walk_bytes<true>(skb, offset, len, pos,
        [&](u8 *kaddr, int n, int at) { return fn(kaddr, at, n); },
        [&](const struct sk_buff *f, int off, int n, int at) {
            return skb_walk(f, off, n, at, fn);
        });
}

} // namespace

// memcpy_toiovec moves the vector on past what it wrote, so the pieces follow each other without
// pos, and the caller's vector is changed.
int skb_copy_datagram_iovec(const struct sk_buff *skb, int offset, struct iovec *to, int len)
{
    trace_skb_copy_datagram_iovec(skb, len);
    return skb_walk(skb, offset, len, 0, [to](u8 *kaddr, int, int n) {
        return memcpy_toiovec(to, kaddr, n);
    });
}
EXPORT_SYMBOL(skb_copy_datagram_iovec);

// The vector stays as it is, so each piece finds its own place: with to_offset 100, the piece at
// pos 40 goes to byte 140.
int skb_copy_datagram_const_iovec(const struct sk_buff *skb, int offset, const struct iovec *to,
                                  int to_offset, int len)
{
    return skb_walk(skb, offset, len, 0, [to, to_offset](u8 *kaddr, int pos, int n) {
        return memcpy_toiovecend(to, kaddr, to_offset + pos, n);
    });
}
EXPORT_SYMBOL(skb_copy_datagram_const_iovec);

int skb_copy_datagram_from_iovec(struct sk_buff *skb, int offset, const struct iovec *from,
                                 int from_offset, int len)
{
    return skb_walk(skb, offset, len, 0, [from, from_offset](u8 *kaddr, int pos, int n) {
        return memcpy_fromiovecend(kaddr, from, from_offset + pos, n);
    });
}
EXPORT_SYMBOL(skb_copy_datagram_from_iovec);

// Copies as much as fits the linear area and attaches the rest of the user's memory as pinned
// pages. skb->sk must be set, as the pages are charged to it. After an error, pages already
// attached stay with the buffer.
int zerocopy_sg_from_iovec(struct sk_buff *skb, const struct iovec *from, int offset, size_t count)
{
    int len = (int)iov_length(from, count) - offset;
    int copy = min_t(int, (int)skb_headlen(skb), len);
    int err = skb_copy_datagram_from_iovec(skb, 0, from, offset, copy);
    if (err)
        return err;
    if (len == copy)
        return 0;

    offset += copy;
    int frag = skb_shinfo(skb)->nr_frags;
    for (size_t i = 0; i < count; i++) {
        // Entries wholly before the offset.
        if ((size_t)offset >= from[i].iov_len) {
            offset -= (int)from[i].iov_len;
            continue;
        }
        unsigned long base = from[i].iov_base.addr() + (unsigned long)offset;
        size_t size = from[i].iov_len - (size_t)offset;
        offset = 0;
        while (size) {
            struct page *page[MAX_SKB_FRAGS];
            // Counts the pages touched, not the bytes: with 4096-byte pages, 200 bytes from page
            // offset 4000 give (4000 + 200 + 4095) >> 12 = 2.
            int num_pages = (int)(((base & ~PAGE_MASK) + size + PAGE_SIZE - 1) >> PAGE_SHIFT);
            if (frag + num_pages > MAX_SKB_FRAGS)
                return -EMSGSIZE;
            int pinned = get_user_pages_fast(base, num_pages, 0, page);
            if (pinned < num_pages) {
                // Pages pinned in part are not yet owned by the buffer and are released here; a
                // negative result skips the loop.
                for (int j = 0; j < pinned; j++)
                    put_page(page[j]);
                return -EFAULT;
            }
            // Whole pages stay pinned, so truesize and the socket's send memory grow by pages,
            // while len grows by bytes.
            int truesize = (int)(num_pages * PAGE_SIZE);
            skb->data_len += (unsigned int)size;
            skb->len += (unsigned int)size;
            skb->truesize += (unsigned int)truesize;
            atomic_add(truesize, &skb->sk->sk_wmem_alloc);
            int j = 0;
            while (size) {
                int off = (int)(base & ~PAGE_MASK);
                int piece = min_t(int, (int)(PAGE_SIZE - off), (int)size);
                skb_fill_page_desc(skb, frag++, page[j], off, piece);
                size -= (size_t)piece;
                base += (unsigned long)piece;
                j++;
            }
        }
    }
    return 0;
}
EXPORT_SYMBOL(zerocopy_sg_from_iovec);

// ---- checksums -----------------------------------------------------------------------

__sum16 __skb_checksum_complete_head(struct sk_buff *skb, int len)
{
    // skb->csum is the starting value; a correct packet folds to 0 and is then marked, so that it
    // need not be summed again.
    __sum16 sum = csum_fold(skb_checksum(skb, 0, len, skb->csum));
    if (likely(!sum)) {
        // The device's complete sum was wrong, yet the packet is fine.
        if (unlikely(skb->ip_summed == CHECKSUM_COMPLETE))
            netdev_rx_csum_fault(skb->dev);
        skb->ip_summed = CHECKSUM_UNNECESSARY;
    }
    return sum;
}
EXPORT_SYMBOL(__skb_checksum_complete_head);

__sum16 __skb_checksum_complete(struct sk_buff *skb)
{
    return __skb_checksum_complete_head(skb, (int)skb->len);
}
EXPORT_SYMBOL(__skb_checksum_complete);

// Copies to user memory at to while summing; the pieces are combined by
// their position (an odd one is byte-swapped).
int skb_copy_and_csum_datagram(const struct sk_buff *skb, int offset, user_ptr<u8> to, int len,
                               __wsum *csump)
{
    __wsum csum = *csump;
    int err = skb_walk(skb, offset, len, 0, [&](u8 *kaddr, int pos, int n) {
        int e = 0;
        __wsum csum2 = csum_and_copy_to_user(kaddr, to + pos, n, 0, &e);
        if (e)
            return -EFAULT;
        csum = csum_block_add(csum, csum2, pos);
        return 0;
    });
    // After a fault the caller's sum is left unchanged.
    if (!err)
        *csump = csum;
    return err;
}
EXPORT_SYMBOL(skb_copy_and_csum_datagram);

// Copies what follows the hlen header bytes and verifies the packet: -EINVAL for a bad sum,
// -EFAULT for a bad address. If the first non-empty entry holds the whole payload, one pass copies
// and sums; otherwise the sum is checked before the copy. When there is payload, the vector must
// have a non-empty entry.
int skb_copy_and_csum_datagram_iovec(struct sk_buff *skb, int hlen, struct iovec *iov)
{
    int chunk = (int)skb->len - hlen;
    if (!chunk)
        return 0;
    // Skip the empty entries.
    while (!iov->iov_len)
        iov++;

    if ((int)iov->iov_len < chunk) {
        if (__skb_checksum_complete(skb))
            return -EINVAL;
        if (skb_copy_datagram_iovec(skb, hlen, iov, chunk))
            return -EFAULT;
        return 0;
    }
    // The header is read from the linear area, so all hlen bytes must lie there.
    __wsum csum = csum_partial(skb->data, hlen, skb->csum);
    if (skb_copy_and_csum_datagram(skb, hlen, user_ptr<u8>(iov->iov_base.addr()), chunk, &csum))
        return -EFAULT;
    if (csum_fold(csum))
        return -EINVAL;
    // The packet is fine, yet it came here unverified: the device's
    // complete sum was wrong.
    if (unlikely(skb->ip_summed == CHECKSUM_COMPLETE))
        netdev_rx_csum_fault(skb->dev);
    // The vector moves on only once the sum has proved right.
    iov->iov_len -= (size_t)chunk;
    iov->iov_base += chunk;
    return 0;
}
EXPORT_SYMBOL(skb_copy_and_csum_datagram_iovec);

// ---- poll ----------------------------------------------------------------------------

unsigned int datagram_poll_mask(struct sock *sk)
{
    unsigned int mask = 0;
    if (sk->sk_err || !skb_queue_empty(&sk->sk_error_queue))
        mask |= POLLERR | (sock_flag(sk, SOCK_SELECT_ERR_QUEUE) ? POLLPRI : 0);
    // At end of data a receive returns at once, so the socket counts as readable.
    if (sk->sk_shutdown & RCV_SHUTDOWN)
        mask |= POLLRDHUP | POLLIN | POLLRDNORM;
    if (sk->sk_shutdown == SHUTDOWN_MASK)
        mask |= POLLHUP;
    if (!skb_queue_empty(&sk->sk_receive_queue))
        mask |= POLLIN | POLLRDNORM;
    return mask;
}

unsigned int datagram_poll(struct file *file, struct socket *sock, poll_table *wait)
{
    struct sock *sk = sock->sk;
    // Joins the wait queue before the state is read, so that a later change wakes the poller.
    sock_poll_wait(file, sk_sleep(sk), wait);
    unsigned int mask = datagram_poll_mask(sk);

    if (connection_based(sk)) {
        if (sk->sk_state == TCP_CLOSE)
            mask |= POLLHUP;
        // Connecting: no write bits yet.
        if (sk->sk_state == TCP_SYN_SENT)
            return mask;
    }

    // Without room to write, the flag records that someone wants to hear when there is some.
    if (sock_writeable(sk))
        mask |= POLLOUT | POLLWRNORM | POLLWRBAND;
    else
        set_bit(SOCK_ASYNC_NOSPACE, &sk->sk_socket->flags);
    return mask;
}
EXPORT_SYMBOL(datagram_poll);
