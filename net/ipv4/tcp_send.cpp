// The sending half of TCP's socket calls: user data copied (or pages
// attached) into segments at the tail of the write queue, built at the size
// segmentation offload takes, waits for memory when the send buffer is
// full, and the push rules that hand queued data to the output engine.
#include <tovra/tcp.h>
#include <tovra/net.h>
#include <tovra/socket.h>
#include <tovra/sock.h>
#include <tovra/inet_sock.h>
#include <tovra/skbuff.h>
#include <tovra/netdev_features.h>
#include <tovra/checksum.h>
#include <tovra/uaccess.h>
#include <tovra/slab.h>
#include <tovra/mm.h>
#include <tovra/bitops.h>
#include <tovra/snmp.h>
#include <tovra/export.h>
#include <tovra/errno.h>
#include <uapi/tovra/fcntl.h>

namespace {

// Linear room of a new segment: with offload, 2048 bytes less the largest
// header and the shared information; else a page less the same.
constexpr int TCP_LINEAR_GSO = 1552;
constexpr int TCP_LINEAR_PAGE = 3600;

// Copies copy bytes from user memory to kernel address to, which lies at
// offset bytes of the segment's data: summed on the way when no device sums
// the segment.
int copy_user_data(struct sk_buff *skb, user_ptr<const char> from, char *to, int copy, int offset)
{
    if (skb->ip_summed == CHECKSUM_NONE) {
        int err = 0;
        __wsum csum = csum_and_copy_from_user(from, to, copy, 0, &err);
        if (err)
            return err;
        skb->csum = csum_block_add(skb->csum, csum, offset);
        return 0;
    }
    return copy_from_user(to, from, (unsigned long)copy) ? -EFAULT : 0;
}

// Appends copy bytes to the segment's linear tail room.
int copy_to_linear(struct sk_buff *skb, user_ptr<const char> from, int copy)
{
    const unsigned int off = skb->len;
    int err = copy_user_data(skb, from, (char *)skb_put(skb, (unsigned int)copy), copy, (int)off);
    if (err)
        __skb_trim(skb, off);
    return err;
}

// Copies copy bytes into page at off, the bytes a fragment of skb holds,
// and charges them to the socket.
int copy_to_page(struct sock *sk, user_ptr<const char> from, struct sk_buff *skb,
                 struct page *page, int off, int copy)
{
    int err = copy_user_data(skb, from, (char *)page_address(page) + off, copy, (int)skb->len);
    if (err)
        return err;
    skb->len += copy;
    skb->data_len += copy;
    skb->truesize += copy;
    sk->sk_wmem_queued += copy;
    sk_mem_charge(sk, copy);
    return 0;
}

// Half the peer's largest window queued without a push: push now.
bool forced_push(const struct tcp_sock *tp)
{
    return after(tp->write_seq, tp->pushed_seq + (tp->max_window >> 1));
}

// Takes an unsent segment with no data off the write queue.
void unlink_empty(struct sock *sk, struct sk_buff *skb)
{
    struct tcp_sock *tp = tcp_sk(sk);
    tcp_unlink_write_queue(skb, sk);
    tcp_check_send_head(sk, skb);
    if (tp->highest_sack == skb)
        tp->highest_sack = nullptr;
    sk_wmem_free_skb(sk, skb);
}

// A call that ends in an error leaves no segment it queued empty (a page
// or memory wait may have followed the queueing).
void drop_empty_tail(struct sock *sk)
{
    struct sk_buff *skb = tcp_write_queue_tail(sk);
    if (skb && tcp_send_head(sk) && !skb->len &&
        TCP_SKB_CB(skb)->seq == TCP_SKB_CB(skb)->end_seq)
        unlink_empty(sk, skb);
}

// The largest segment the call may build: several MSS when the route
// segments in a device, one otherwise.
unsigned int tcp_xmit_size_goal(struct sock *sk, u32 mss_now, bool large_allowed)
{
    struct tcp_sock *tp = tcp_sk(sk);
    u32 goal = mss_now;
    if (!large_allowed || !sk_can_gso(sk))
        return mss_now;

    const struct inet_connection_sock *icsk = inet_csk(sk);
    const u32 hlen = icsk->icsk_af_ops->net_header_len + icsk->icsk_ext_hdr_len +
                     tp->tcp_header_len;
    // At least one packet per millisecond of the pacing rate.
    goal = sk->sk_pacing_rate / 2000;
    if (goal < (u32)sysctl_tcp_min_tso_segs * mss_now)
        goal = (u32)sysctl_tcp_min_tso_segs * mss_now;
    const u32 room = sk->sk_gso_max_size > hlen + 1 ? sk->sk_gso_max_size - 1 - hlen : mss_now;
    if (goal > room)
        goal = room;
    goal = (u32)tcp_bound_to_half_wnd(tp, (int)goal);

    // The goal moves only when it leaves the MSS step it is in.
    const u32 old = tp->xmit_size_goal_segs * mss_now;
    if (old <= goal && old + mss_now > goal)
        return old > mss_now ? old : mss_now;
    u32 segs = goal / mss_now;
    if (segs > sk->sk_gso_max_segs)
        segs = sk->sk_gso_max_segs;
    tp->xmit_size_goal_segs = (u16)segs;
    goal = segs * mss_now;
    return goal > mss_now ? goal : mss_now;
}

// Auto-corking: a short tail waits while earlier data still sits in the
// device queue; its transmit completion pushes it.
bool tcp_should_autocork(struct sock *sk, struct sk_buff *skb, int size_goal)
{
    return (int)skb->len < size_goal && sysctl_tcp_autocorking &&
           skb != tcp_write_queue_head(sk) &&
           atomic_read(&sk->sk_wmem_alloc) > (int)skb->truesize;
}

} // namespace

extern "C" {

static inline void tcp_mark_push(struct tcp_sock *tp, struct sk_buff *skb)
{
    TCP_SKB_CB(skb)->tcp_flags |= TCPHDR_PSH;
    tp->pushed_seq = tp->write_seq;
}

// A new segment at the tail of the write queue, charged to the socket.
static void skb_entail(struct sock *sk, struct sk_buff *skb)
{
    struct tcp_sock *tp = tcp_sk(sk);
    struct tcp_skb_cb *tcb = TCP_SKB_CB(skb);
    skb->csum = 0;
    tcb->seq = tcb->end_seq = tp->write_seq;
    tcb->tcp_flags = TCPHDR_ACK;
    tcb->sacked = 0;
    skb_header_release(skb);
    tcp_add_write_queue_tail(sk, skb);
    sk->sk_wmem_queued += (int)skb->truesize;
    sk_mem_charge(sk, (int)skb->truesize);
    if (tp->nonagle & TCP_NAGLE_PUSH)
        tp->nonagle &= ~TCP_NAGLE_PUSH;
}

// A full segment goes at once when it is the first unsent one, or with
// everything queued when half the peer's window went without a push.
static void push_full_segment(struct sock *sk, struct sk_buff *skb, int mss_now)
{
    struct tcp_sock *tp = tcp_sk(sk);
    if (forced_push(tp)) {
        tcp_mark_push(tp, skb);
        __tcp_push_pending_frames(sk, (unsigned int)mss_now, TCP_NAGLE_PUSH);
    } else if (skb == tcp_send_head(sk)) {
        tcp_push_one(sk, (unsigned int)mss_now);
    }
}

// Linear bytes of a new segment; the rest goes to page fragments.
static int select_size(const struct sock *sk, bool sg)
{
    int size = (int)tcp_sk(sk)->mss_cache;
    if (sg) {
        if (sk_can_gso(sk))
            size = TCP_LINEAR_GSO;
        else if (size >= TCP_LINEAR_PAGE &&
                 size <= TCP_LINEAR_PAGE + (MAX_SKB_FRAGS - 1) * (int)PAGE_SIZE)
            size = TCP_LINEAR_PAGE;
    }
    return size;
}

struct sk_buff *sk_stream_alloc_skb(struct sock *sk, int size, gfp_t gfp)
{
    size = ALIGN(size, 4);
    struct sk_buff *skb = alloc_skb_fclone((unsigned int)(size + sk->sk_prot->max_header), gfp);
    if (skb) {
        if (sk_wmem_schedule(sk, (int)skb->truesize)) {
            skb_reserve(skb, sk->sk_prot->max_header);
            // Exactly size bytes of linear room; more goes to fragments.
            skb->reserved_tailroom = (u32)(skb->end - skb->tail) - (u32)size;
            return skb;
        }
        __kfree_skb(skb);
    } else {
        if (sk->sk_prot->enter_memory_pressure)
            sk->sk_prot->enter_memory_pressure(sk);
        sk_stream_moderate_sndbuf(sk);
    }
    return nullptr;
}
EXPORT_SYMBOL(sk_stream_alloc_skb);

int tcp_send_mss(struct sock *sk, int *size_goal, int flags)
{
    const unsigned int mss_now = tcp_current_mss(sk);
    *size_goal = (int)tcp_xmit_size_goal(sk, mss_now, !(flags & MSG_OOB));
    return (int)mss_now;
}

void tcp_push(struct sock *sk, int flags, int mss_now, int nonagle, int size_goal)
{
    if (!tcp_send_head(sk))
        return;
    struct tcp_sock *tp = tcp_sk(sk);
    struct sk_buff *skb = tcp_write_queue_tail(sk);
    if (!(flags & MSG_MORE) || forced_push(tp))
        tcp_mark_push(tp, skb);
    if (flags & MSG_OOB)
        tp->snd_up = tp->write_seq;

    if (tcp_should_autocork(sk, skb, size_goal)) {
        if (!test_bit(TSQ_THROTTLED, &tp->tsq_flags)) {
            NET_INC_STATS(sock_net(sk), NET_MIB_TCPAUTOCORKING);
            set_bit(TSQ_THROTTLED, &tp->tsq_flags);
        }
        // A completion between the test and the bit would not see the bit:
        // test again.
        smp_mb__after_atomic();
        if (atomic_read(&sk->sk_wmem_alloc) > (int)skb->truesize)
            return;
    }
    if (flags & MSG_MORE)
        nonagle = TCP_NAGLE_CORK;
    __tcp_push_pending_frames(sk, (unsigned int)mss_now, nonagle);
}
EXPORT_SYMBOL(tcp_push);

void tcp_free_fastopen_req(struct tcp_sock *tp)
{
    if (tp->fastopen_req) {
        kfree(tp->fastopen_req);
        tp->fastopen_req = nullptr;
    }
}

// Connects with the message as the data of the SYN; *copied is what the
// SYN took.
static int tcp_sendmsg_fastopen(struct sock *sk, struct msghdr *msg, int *copied, size_t size)
{
    struct tcp_sock *tp = tcp_sk(sk);
    if (!(sysctl_tcp_fastopen & TFO_CLIENT_ENABLE))
        return -EOPNOTSUPP;
    if (tp->fastopen_req)
        return -EALREADY;
    tp->fastopen_req = (struct tcp_fastopen_request *)kzalloc(sizeof(struct tcp_fastopen_request),
                                                              sk->sk_allocation);
    if (unlikely(!tp->fastopen_req))
        return -ENOBUFS;
    tp->fastopen_req->data = msg;
    tp->fastopen_req->size = size;
    const int flags = (msg->msg_flags & MSG_DONTWAIT) ? O_NONBLOCK : 0;
    int err = __inet_stream_connect(sk->sk_socket, (struct sockaddr *)msg->msg_name,
                                    msg->msg_namelen, flags);
    *copied = tp->fastopen_req->copied;
    tcp_free_fastopen_req(tp);
    return err;
}

int tcp_sendmsg(struct kiocb *iocb, struct sock *sk, struct msghdr *msg, size_t size)
{
    struct tcp_sock *tp = tcp_sk(sk);
    struct sk_buff *skb = nullptr;
    int flags, err = 0, copied = 0;
    int mss_now = 0, size_goal = 0, copied_syn = 0;
    size_t offset = 0;
    bool sg;
    long timeo;
    struct iovec *iov;
    size_t iovlen;

    lock_sock(sk);
    flags = (int)msg->msg_flags;
    if (flags & MSG_FASTOPEN) {
        err = tcp_sendmsg_fastopen(sk, msg, &copied_syn, size);
        if (err == -EINPROGRESS && copied_syn > 0)
            goto out;
        if (err)
            goto out_err;
        offset = (size_t)copied_syn;
    }

    timeo = sock_sndtimeo(sk, flags & MSG_DONTWAIT);
    // Data goes only on a connection (or a Fast Open child of a listener).
    if (((1 << sk->sk_state) & ~(TCPF_ESTABLISHED | TCPF_CLOSE_WAIT)) &&
        !tcp_passive_fastopen(sk)) {
        err = sk_stream_wait_connect(sk, &timeo);
        if (err)
            goto do_error;
    }

    if (unlikely(tp->repair)) {
        if (tp->repair_queue == TCP_RECV_QUEUE) {
            copied = tcp_send_rcvq(sk, msg, size);
            goto out_nopush;
        }
        err = -EINVAL;
        if (tp->repair_queue == TCP_NO_QUEUE)
            goto out_err;
        // The send queue of a repaired socket: data already sent.
    }

    if (sk->sk_socket)
        clear_bit(SOCK_ASYNC_NOSPACE, &sk->sk_socket->flags);
    mss_now = tcp_send_mss(sk, &size_goal, flags);

    err = -EPIPE;
    if (sk->sk_err || (sk->sk_shutdown & SEND_SHUTDOWN))
        goto out_err;

    sg = !!(sk->sk_route_caps & NETIF_F_SG);
    iov = msg->msg_iov;
    iovlen = msg->msg_iovlen;
    for (size_t seg = 0; seg < iovlen; seg++) {
        size_t seglen = iov[seg].iov_len;
        user_ptr<const char> from = user_ptr_cast<const char>(iov[seg].iov_base);
        const bool last_seg = seg + 1 == iovlen;

        if (unlikely(offset > 0)) {
            // Skip what the SYN took.
            if (offset >= seglen) {
                offset -= seglen;
                continue;
            }
            seglen -= offset;
            from += (long)offset;
            offset = 0;
        }

        while (seglen > 0) {
            int copy = 0;
            int max = size_goal;

            skb = tcp_write_queue_tail(sk);
            if (tcp_send_head(sk)) {
                if (skb->ip_summed == CHECKSUM_NONE)
                    max = mss_now;
                copy = max - (int)skb->len;
            }

            if (copy <= 0) {
new_segment:
                if (!sk_stream_memory_free(sk))
                    goto wait_for_sndbuf;
                skb = sk_stream_alloc_skb(sk, select_size(sk, sg), sk->sk_allocation);
                if (!skb)
                    goto wait_for_memory;
                if (sk->sk_route_caps & NETIF_F_ALL_CSUM)
                    skb->ip_summed = CHECKSUM_PARTIAL;
                skb_entail(sk, skb);
                copy = size_goal;
                max = size_goal;
                // Stamped as sent: a repaired send queue was sent before.
                if (tp->repair)
                    TCP_SKB_CB(skb)->when = tcp_time_stamp;
            }

            if ((size_t)copy > seglen)
                copy = (int)seglen;

            if (skb_availroom(skb) > 0) {
                if (copy > skb_availroom(skb))
                    copy = skb_availroom(skb);
                err = copy_to_linear(skb, from, copy);
                if (err)
                    goto do_fault;
            } else {
                bool merge = true;
                int i = skb_shinfo(skb)->nr_frags;
                // The socket's own fragment, also for sleeping callers: its
                // lock serialises every user of it.
                struct page_frag *pfrag = &sk->sk_frag;
                if (!sk_page_frag_refill(sk, pfrag))
                    goto wait_for_memory;
                if (!skb_can_coalesce(skb, i, pfrag->page, pfrag->offset)) {
                    if (i == MAX_SKB_FRAGS || !sg) {
                        tcp_mark_push(tp, skb);
                        goto new_segment;
                    }
                    merge = false;
                }
                if (copy > (int)(pfrag->size - pfrag->offset))
                    copy = (int)(pfrag->size - pfrag->offset);
                if (!sk_wmem_schedule(sk, copy))
                    goto wait_for_memory;
                err = copy_to_page(sk, from, skb, pfrag->page, pfrag->offset, copy);
                if (err)
                    goto do_fault;
                if (merge) {
                    skb_frag_size_add(&skb_shinfo(skb)->frags[i - 1], copy);
                } else {
                    skb_fill_page_desc(skb, i, pfrag->page, pfrag->offset, copy);
                    get_page(pfrag->page);
                }
                pfrag->offset = (u16)(pfrag->offset + copy);
            }

            if (!copied)
                TCP_SKB_CB(skb)->tcp_flags &= (u8)~TCPHDR_PSH;
            tp->write_seq += (u32)copy;
            TCP_SKB_CB(skb)->end_seq += (u32)copy;
            tcp_skb_pcount_set(skb, 0);

            from += copy;
            copied += copy;
            seglen -= (size_t)copy;
            if (seglen == 0 && last_seg)
                goto out;

            if ((int)skb->len < max || (flags & MSG_OOB) || unlikely(tp->repair))
                continue;

            push_full_segment(sk, skb, mss_now);
            continue;

wait_for_sndbuf:
            if (sk->sk_socket)
                set_bit(SOCK_NOSPACE, &sk->sk_socket->flags);
wait_for_memory:
            if (copied)
                tcp_push(sk, flags & ~MSG_MORE, mss_now, TCP_NAGLE_PUSH, size_goal);
            err = sk_stream_wait_memory(sk, &timeo);
            if (err)
                goto do_error;
            mss_now = tcp_send_mss(sk, &size_goal, flags);
        }
    }

out:
    if (copied)
        tcp_push(sk, flags, mss_now, tp->nonagle, size_goal);
out_nopush:
    release_sock(sk);
    return copied + copied_syn;

do_fault:
    // A segment queued for this copy and left empty goes again.
    if (!skb->len)
        unlink_empty(sk, skb);
do_error:
    drop_empty_tail(sk);
    if (copied + copied_syn)
        goto out;
out_err:
    err = sk_stream_error(sk, flags, err);
    release_sock(sk);
    return err;
}
EXPORT_SYMBOL(tcp_sendmsg);

static ssize_t do_tcp_sendpages(struct sock *sk, struct page *page, int offset, size_t size,
                                int flags)
{
    struct tcp_sock *tp = tcp_sk(sk);
    int mss_now, size_goal;
    int err;
    ssize_t copied = 0;
    long timeo = sock_sndtimeo(sk, flags & MSG_DONTWAIT);

    if (((1 << sk->sk_state) & ~(TCPF_ESTABLISHED | TCPF_CLOSE_WAIT)) &&
        !tcp_passive_fastopen(sk)) {
        err = sk_stream_wait_connect(sk, &timeo);
        if (err)
            goto out_err;
    }

    if (sk->sk_socket)
        clear_bit(SOCK_ASYNC_NOSPACE, &sk->sk_socket->flags);
    mss_now = tcp_send_mss(sk, &size_goal, flags);

    err = -EPIPE;
    if (sk->sk_err || (sk->sk_shutdown & SEND_SHUTDOWN))
        goto out_err;

    while (size > 0) {
        struct sk_buff *skb = tcp_write_queue_tail(sk);
        int copy = 0;
        int i;
        bool can_coalesce;

        if (tcp_send_head(sk))
            copy = size_goal - (int)skb->len;
        if (copy <= 0) {
new_segment:
            if (!sk_stream_memory_free(sk))
                goto wait_for_sndbuf;
            skb = sk_stream_alloc_skb(sk, 0, sk->sk_allocation);
            if (!skb)
                goto wait_for_memory;
            skb_entail(sk, skb);
            copy = size_goal;
        }
        if ((size_t)copy > size)
            copy = (int)size;

        i = skb_shinfo(skb)->nr_frags;
        can_coalesce = skb_can_coalesce(skb, i, page, offset);
        if (!can_coalesce && i >= MAX_SKB_FRAGS) {
            tcp_mark_push(tp, skb);
            goto new_segment;
        }
        if (!sk_wmem_schedule(sk, copy))
            goto wait_for_memory;

        if (can_coalesce) {
            skb_frag_size_add(&skb_shinfo(skb)->frags[i - 1], copy);
        } else {
            get_page(page);
            skb_fill_page_desc(skb, i, page, offset, copy);
        }
        // The page may still change: sums over it are made on a copy.
        skb_shinfo(skb)->tx_flags |= SKBTX_SHARED_FRAG;
        skb->len += copy;
        skb->data_len += copy;
        skb->truesize += copy;
        sk->sk_wmem_queued += copy;
        sk_mem_charge(sk, copy);
        skb->ip_summed = CHECKSUM_PARTIAL;
        tp->write_seq += (u32)copy;
        TCP_SKB_CB(skb)->end_seq += (u32)copy;
        tcp_skb_pcount_set(skb, 0);

        if (!copied)
            TCP_SKB_CB(skb)->tcp_flags &= (u8)~TCPHDR_PSH;
        copied += copy;
        offset += copy;
        size -= (size_t)copy;
        if (!size)
            goto out;

        if ((int)skb->len < size_goal || (flags & MSG_OOB))
            continue;
        push_full_segment(sk, skb, mss_now);
        continue;

wait_for_sndbuf:
        if (sk->sk_socket)
            set_bit(SOCK_NOSPACE, &sk->sk_socket->flags);
wait_for_memory:
        tcp_push(sk, flags & ~MSG_MORE, mss_now, TCP_NAGLE_PUSH, size_goal);
        err = sk_stream_wait_memory(sk, &timeo);
        if (err)
            goto do_error;
        mss_now = tcp_send_mss(sk, &size_goal, flags);
    }

out:
    if (copied && !(flags & MSG_SENDPAGE_NOTLAST))
        tcp_push(sk, flags, mss_now, tp->nonagle, size_goal);
    return copied;

do_error:
    drop_empty_tail(sk);
    if (copied)
        goto out;
out_err:
    return sk_stream_error(sk, flags, err);
}

int tcp_sendpage(struct sock *sk, struct page *page, int offset, size_t size, int flags)
{
    // Attached pages need the device to gather and sum them.
    if (!(sk->sk_route_caps & NETIF_F_SG) || !(sk->sk_route_caps & NETIF_F_ALL_CSUM))
        return (int)sock_no_sendpage(sk->sk_socket, page, offset, size, flags);
    // One page per call: a range past it would attach memory the page
    // reference does not cover.
    if (offset < 0 || size > PAGE_SIZE || (size_t)offset > PAGE_SIZE - size)
        return -EINVAL;
    lock_sock(sk);
    ssize_t res = do_tcp_sendpages(sk, page, offset, size, flags);
    release_sock(sk);
    return (int)res;
}
EXPORT_SYMBOL(tcp_sendpage);

} // extern "C"
