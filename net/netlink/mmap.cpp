// Netlink memory-mapped rings: set-up, mapping, receive frames, sends from
// the transmit ring, and poll.
//
// Frames are user-writable at any time, so the kernel never keeps a message
// in one: a message for a socket with a receive ring is built in an
// ordinary buffer and copied into the head frame when it is delivered (a
// dump's part into the frame held for it while it was built), and a
// transmit frame is copied into an ordinary buffer (its length read once)
// before anybody looks at the message.
#include "af_netlink.h"
#include <tovra/capability.h>
#include <tovra/cred.h>
#include <tovra/export.h>
#include <tovra/fs.h>
#include <tovra/user_namespace.h>
#include <tovra/mm.h>
#include <tovra/net.h>
#include <tovra/net_namespace.h>
#include <tovra/poll.h>
#include <tovra/sched.h>
#include <tovra/scm.h>
#include <tovra/security.h>
#include <tovra/skbuff.h>
#include <tovra/slab.h>
#include <tovra/socket.h>
#include <tovra/vmalloc.h>


extern "C" {

static struct nl_mmap_hdr *frame_at(const struct netlink_ring *ring, unsigned int pos)
{
    unsigned int pg_vec_pos = pos / ring->frames_per_block;
    unsigned int frame_off = pos % ring->frames_per_block;
    return (struct nl_mmap_hdr *)((char *)ring->pg_vec[pg_vec_pos] + frame_off * ring->frame_size);
}

static struct nl_mmap_hdr *current_frame(const struct netlink_ring *ring, enum nl_mmap_status status)
{
    struct nl_mmap_hdr *hdr = frame_at(ring, ring->head);
    if (READ_ONCE(hdr->nm_status) != (unsigned int)status)
        return nullptr;
    return hdr;
}

static struct nl_mmap_hdr *previous_frame(const struct netlink_ring *ring, enum nl_mmap_status status)
{
    unsigned int prev = ring->head ? ring->head - 1 : ring->frame_max;
    struct nl_mmap_hdr *hdr = frame_at(ring, prev);
    if (READ_ONCE(hdr->nm_status) != (unsigned int)status)
        return nullptr;
    return hdr;
}

static void increment_head(struct netlink_ring *ring)
{
    ring->head = ring->head != ring->frame_max ? ring->head + 1 : 0;
}

static void netlink_forward_ring(struct netlink_ring *ring)
{
    unsigned int head = ring->head;
    do {
        struct nl_mmap_hdr *hdr = frame_at(ring, ring->head);
        if (READ_ONCE(hdr->nm_status) != NL_MMAP_STATUS_SKIP)
            break;
        increment_head(ring);
    } while (ring->head != head);
}

static void set_status(struct nl_mmap_hdr *hdr, enum nl_mmap_status status)
{
    smp_wmb();  // the header fields before the state
    WRITE_ONCE(hdr->nm_status, (unsigned int)status);
}

static void free_pg_vec(void **pg_vec, unsigned int len)
{
    if (!pg_vec)
        return;
    for (unsigned int i = 0; i < len; i++)
        vfree(pg_vec[i]);
    kfree(pg_vec);
}

static void **alloc_pg_vec(const struct nl_mmap_req *req)
{
    void **pg_vec = (void **)kcalloc(req->nm_block_nr, sizeof(void *), GFP_KERNEL);
    if (!pg_vec)
        return nullptr;
    for (unsigned int i = 0; i < req->nm_block_nr; i++) {
        // Zeroed and mappable page by page.
        pg_vec[i] = vmalloc_user(req->nm_block_size);
        if (!pg_vec[i]) {
            free_pg_vec(pg_vec, i);
            return nullptr;
        }
    }
    return pg_vec;
}

// Bytes of the mapping of one ring.
static u64 ring_bytes(const struct netlink_ring *ring)
{
    return (u64)ring->pg_vec_len * ring->pg_vec_pages * PAGE_SIZE;
}

static void fill_frame_header(struct sock *sk, struct nl_mmap_hdr *hdr, struct sk_buff *skb)
{
    hdr->nm_len = skb->len;
    hdr->nm_group = NETLINK_CB(skb).dst_group;
    hdr->nm_pid = NETLINK_CB(skb).creds.pid;
    // The receiver may be closing on another CPU: its socket and file are
    // read once, and used, under the lock its orphaning takes.
    read_lock(&sk->sk_callback_lock);
    struct socket *sock = sk->sk_socket;
    struct user_namespace *ns =
        sock && sock->file ? sock->file->f_cred->user_ns : &init_user_ns;
    hdr->nm_uid = from_kuid_munged(ns, NETLINK_CB(skb).creds.uid);
    hdr->nm_gid = from_kgid_munged(ns, NETLINK_CB(skb).creds.gid);
    read_unlock(&sk->sk_callback_lock);
}

static void netlink_mm_open(struct vm_area_struct *vma)
{
    struct socket *sock = (struct socket *)vma->vm_file->private_data;
    if (sock->sk)
        atomic_inc(&nlk_sk(sock->sk)->mapped);
}

static void netlink_mm_close(struct vm_area_struct *vma)
{
    struct socket *sock = (struct socket *)vma->vm_file->private_data;
    if (sock->sk)
        atomic_dec(&nlk_sk(sock->sk)->mapped);
}

struct vm_operations_struct netlink_mmap_ops = {
    .open = netlink_mm_open,
    .close = netlink_mm_close,
};

} // extern "C"

extern "C" {

bool netlink_rx_is_mmaped(const struct sock *sk)
{
    return nlk_sk(const_cast<struct sock *>(sk))->rx_ring.pg_vec != nullptr;
}

bool netlink_tx_is_mmaped(const struct sock *sk)
{
    return nlk_sk(const_cast<struct sock *>(sk))->tx_ring.pg_vec != nullptr;
}

void (*netlink_set_ring_locked_hook)(struct sock *sk, bool tx);

int netlink_set_ring(struct sock *sk, const struct nl_mmap_req *req, bool closing, bool tx)
{
    struct netlink_sock *nlk = nlk_sk(sk);
    struct netlink_ring *ring = tx ? &nlk->tx_ring : &nlk->rx_ring;
    struct sk_buff_head *queue = tx ? &sk->sk_write_queue : &sk->sk_receive_queue;
    void **pg_vec = nullptr;

    if (!closing) {
        if (atomic_read(&nlk->mapped))
            return -EBUSY;
        if (atomic_read(&ring->pending))
            return -EBUSY;
    }

    if (req->nm_block_nr) {
        if (ring->pg_vec != nullptr)
            return -EBUSY;
        if ((int)req->nm_block_size <= 0 || !IS_ALIGNED(req->nm_block_size, PAGE_SIZE))
            return -EINVAL;
        if (req->nm_frame_size < (unsigned int)NL_MMAP_HDRLEN ||
            !IS_ALIGNED(req->nm_frame_size, NL_MMAP_MSG_ALIGNMENT))
            return -EINVAL;
        unsigned int frames_per_block = req->nm_block_size / req->nm_frame_size;
        if (frames_per_block == 0)
            return -EINVAL;
        // Counted in 64 bits: a product that wraps must not match.
        if ((u64)frames_per_block * req->nm_block_nr != req->nm_frame_nr)
            return -EINVAL;
        // Both rings together are mapped from offset 0 of one area, whose
        // size must be representable.
        u64 other = ring_bytes(tx ? &nlk->rx_ring : &nlk->tx_ring);
        if ((u64)req->nm_block_nr * req->nm_block_size + other > (u64)LONG_MAX + 1 - PAGE_SIZE)
            return -EINVAL;
        pg_vec = alloc_pg_vec(req);
        if (pg_vec == nullptr)
            return -ENOMEM;
    } else {
        if (req->nm_frame_nr)
            return -EINVAL;
    }

    int err = -EBUSY;
    void **old_vec = pg_vec;
    unsigned int old_len = req->nm_block_nr;
    mutex_lock(&nlk->pg_vec_lock);
    // Tested again under the lock a ring send and a set-up hold: another
    // thread may have set a ring up, or put frames in flight, since.
    if (closing || (atomic_read(&nlk->mapped) == 0 && !(req->nm_block_nr && ring->pg_vec))) {
        if (auto hook = READ_ONCE(netlink_set_ring_locked_hook))
            hook(sk, tx);
        spin_lock_bh(&queue->lock);
        // Frames are reserved under this lock, not under pg_vec_lock.
        if (!closing && atomic_read(&ring->pending)) {
            spin_unlock_bh(&queue->lock);
            goto out;
        }
        err = 0;
        old_vec = ring->pg_vec;
        old_len = ring->pg_vec_len;
        ring->frame_max = req->nm_frame_nr - 1;
        ring->head = 0;
        ring->frame_size = req->nm_frame_size;
        ring->pg_vec_pages = req->nm_block_size / PAGE_SIZE;
        ring->pg_vec_len = req->nm_block_nr;
        ring->pg_vec_order = (unsigned int)get_order(req->nm_block_size);
        ring->frames_per_block = req->nm_block_nr ? req->nm_block_size / req->nm_frame_size : 0;
        ring->pg_vec = pg_vec;
        spin_unlock_bh(&queue->lock);
        skb_queue_purge(queue);
        WARN_ON(atomic_read(&nlk->mapped));
    }
out:
    mutex_unlock(&nlk->pg_vec_lock);
    free_pg_vec(old_vec, old_len);
    return err;
}

void netlink_ring_release(struct sock *sk)
{
    struct nl_mmap_req req = {};
    if (nlk_sk(sk)->rx_ring.pg_vec)
        netlink_set_ring(sk, &req, true, false);
    if (nlk_sk(sk)->tx_ring.pg_vec)
        netlink_set_ring(sk, &req, true, true);
}

int netlink_ring_reserve(struct sock *sk, unsigned int size, struct nl_mmap_hdr **frame)
{
    struct netlink_ring *ring = &nlk_sk(sk)->rx_ring;
    struct sk_buff_head *queue = &sk->sk_receive_queue;
    *frame = nullptr;
    spin_lock_bh(&queue->lock);
    if (!ring->pg_vec || size > ring->frame_size - NL_MMAP_HDRLEN) {
        spin_unlock_bh(&queue->lock);
        return 0;
    }
    netlink_forward_ring(ring);
    struct nl_mmap_hdr *hdr = current_frame(ring, NL_MMAP_STATUS_UNUSED);
    if (hdr) {
        WRITE_ONCE(hdr->nm_status, (unsigned int)NL_MMAP_STATUS_RESERVED);
        atomic_inc(&ring->pending);
        increment_head(ring);
    }
    spin_unlock_bh(&queue->lock);
    if (hdr == nullptr) {
        netlink_overrun(sk);
        return -ENOBUFS;
    }
    *frame = hdr;
    return 0;
}

void netlink_ring_unreserve(struct sock *sk, struct nl_mmap_hdr *frame)
{
    if (frame == nullptr)
        return;
    struct sk_buff_head *queue = &sk->sk_receive_queue;
    spin_lock_bh(&queue->lock);
    // An empty message the reader passes over.
    frame->nm_len = 0;
    set_status(frame, NL_MMAP_STATUS_VALID);
    WARN_ON(atomic_dec_return(&nlk_sk(sk)->rx_ring.pending) < 0);
    spin_unlock_bh(&queue->lock);
}

bool netlink_ring_deliver(struct sock *sk, struct sk_buff *skb, struct nl_mmap_hdr *frame)
{
    struct netlink_sock *nlk = nlk_sk(sk);
    struct netlink_ring *ring = &nlk->rx_ring;
    struct sk_buff_head *queue = &sk->sk_receive_queue;
    unsigned long flags;
    spin_lock_irqsave(&queue->lock, flags);
    struct nl_mmap_hdr *hdr = frame;
    if (hdr) {
        // Reserved: the ring cannot have been set up again since.
        WARN_ON(atomic_dec_return(&ring->pending) < 0);
    } else {
        if (!ring->pg_vec) {
            __skb_queue_tail(queue, skb);
            spin_unlock_irqrestore(&queue->lock, flags);
            return true;
        }
        netlink_forward_ring(ring);
        hdr = current_frame(ring, NL_MMAP_STATUS_UNUSED);
        if (hdr == nullptr) {
            spin_unlock_irqrestore(&queue->lock, flags);
            return false;
        }
        increment_head(ring);
    }
    fill_frame_header(sk, hdr, skb);
    if (skb->len <= ring->frame_size - NL_MMAP_HDRLEN) {
        skb_copy_bits(skb, 0, (char *)hdr + NL_MMAP_HDRLEN, (int)skb->len);
        set_status(hdr, NL_MMAP_STATUS_VALID);
        spin_unlock_irqrestore(&queue->lock, flags);
        consume_skb(skb);
        return true;
    }
    // Too large for a frame: the reader takes it from the queue.
    __skb_queue_tail(queue, skb);
    set_status(hdr, NL_MMAP_STATUS_COPY);
    spin_unlock_irqrestore(&queue->lock, flags);
    return true;
}

bool netlink_dump_space(struct sock *sk)
{
    struct netlink_ring *ring = &nlk_sk(sk)->rx_ring;
    // A ring set-up on another thread swaps the blocks and the geometry
    // under this lock and frees the old blocks after it: read both under it.
    spin_lock_bh(&sk->sk_receive_queue.lock);
    bool room = false;
    if (ring->pg_vec && current_frame(ring, NL_MMAP_STATUS_UNUSED)) {
        unsigned int n = ring->head + ring->frame_max / 2;
        if (n > ring->frame_max)
            n -= ring->frame_max;
        room = READ_ONCE(frame_at(ring, n)->nm_status) == NL_MMAP_STATUS_UNUSED;
    }
    spin_unlock_bh(&sk->sk_receive_queue.lock);
    return room;
}

int netlink_mmap_sendmsg(struct sock *sk, struct msghdr *msg, u32 dst_portid, u32 dst_group,
                 struct scm_cookie *scm)
{
    struct netlink_sock *nlk = nlk_sk(sk);
    struct netlink_ring *ring = &nlk->tx_ring;
    int err = 0, len = 0;

    mutex_lock(&nlk->pg_vec_lock);
    if (!ring->pg_vec) {
        mutex_unlock(&nlk->pg_vec_lock);
        return -EINVAL;
    }
    unsigned int maxlen = ring->frame_size - NL_MMAP_HDRLEN;
    for (;;) {
        struct nl_mmap_hdr *hdr = current_frame(ring, NL_MMAP_STATUS_VALID);
        if (hdr == nullptr)
            break;
        // The length is read once; the message is copied out of the frame
        // before anybody looks at it.
        unsigned int nm_len = READ_ONCE(hdr->nm_len);
        if (nm_len > maxlen) {
            err = -EINVAL;
            break;
        }
        struct sk_buff *skb = alloc_skb(nm_len, GFP_KERNEL);
        if (skb == nullptr) {
            err = -ENOBUFS;
            break;
        }
        memcpy(skb_put(skb, nm_len), (char *)hdr + NL_MMAP_HDRLEN, nm_len);
        set_status(hdr, NL_MMAP_STATUS_UNUSED);
        increment_head(ring);

        NETLINK_CB(skb).portid = nlk->portid;
        NETLINK_CB(skb).dst_group = dst_group;
        NETLINK_CB(skb).creds = scm->creds;
        NETLINK_CB(skb).flags = (u32)(msg->msg_namelen ? NETLINK_SKB_DST : 0);

        err = security_netlink_send(sk, skb);
        if (err) {
            kfree_skb(skb);
            break;
        }
        if (unlikely(dst_group)) {
            atomic_inc(&skb->users);
            netlink_broadcast(sk, skb, dst_portid, dst_group, GFP_KERNEL);
        }
        err = netlink_unicast(sk, skb, dst_portid, msg->msg_flags & MSG_DONTWAIT);
        if (err < 0)
            break;
        len += err;
    }
    mutex_unlock(&nlk->pg_vec_lock);
    return len > 0 ? len : err;
}

} // extern "C"

extern "C" {

int netlink_mmap(struct file *file, struct socket *sock, struct vm_area_struct *vma)
{
    struct netlink_sock *nlk = nlk_sk(sock->sk);
    if (vma->vm_pgoff)
        return -EINVAL;
    mutex_guard g(&nlk->pg_vec_lock);
    u64 expected = ring_bytes(&nlk->rx_ring) + ring_bytes(&nlk->tx_ring);
    if (expected == 0)
        return -EINVAL;
    if (vma->vm_end - vma->vm_start != expected)
        return -EINVAL;
    unsigned long start = vma->vm_start;
    struct netlink_ring *rings[] = { &nlk->rx_ring, &nlk->tx_ring };
    for (struct netlink_ring *ring : rings) {
        if (!ring->pg_vec)
            continue;
        for (unsigned int i = 0; i < ring->pg_vec_len; i++) {
            char *kaddr = (char *)ring->pg_vec[i];
            for (unsigned int pg = 0; pg < ring->pg_vec_pages; pg++) {
                int err = vm_insert_page(vma, start, vmalloc_to_page(kaddr + pg * PAGE_SIZE));
                if (err < 0)
                    return err;
                start += PAGE_SIZE;
            }
        }
    }
    atomic_inc(&nlk->mapped);
    vma->vm_ops = &netlink_mmap_ops;
    return 0;
}

unsigned int netlink_poll(struct file *file, struct socket *sock, poll_table *wait)
{
    struct sock *sk = sock->sk;
    struct netlink_sock *nlk = nlk_sk(sk);

    if (nlk->rx_ring.pg_vec) {
        // Drive a running dump while the ring has room for its parts.
        while (READ_ONCE(nlk->cb_running) && netlink_dump_space(sk)) {
            if (netlink_dump_resume(sk) < 0)
                break;
        }
        netlink_rcv_wake(sk);
    }

    unsigned int mask = datagram_poll(file, sock, wait);

    if (nlk->rx_ring.pg_vec) {
        spin_lock_bh(&sk->sk_receive_queue.lock);
        if (nlk->rx_ring.pg_vec) {
            netlink_forward_ring(&nlk->rx_ring);
            if (!previous_frame(&nlk->rx_ring, NL_MMAP_STATUS_UNUSED))
                mask |= POLLIN | POLLRDNORM;
        }
        spin_unlock_bh(&sk->sk_receive_queue.lock);
    }
    if (nlk->tx_ring.pg_vec) {
        spin_lock_bh(&sk->sk_write_queue.lock);
        if (nlk->tx_ring.pg_vec && current_frame(&nlk->tx_ring, NL_MMAP_STATUS_UNUSED))
            mask |= POLLOUT | POLLWRNORM;
        spin_unlock_bh(&sk->sk_write_queue.lock);
    }
    return mask;
}

} // extern "C"
