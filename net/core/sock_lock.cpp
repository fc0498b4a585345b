// The sock's owner lock and backlog, the generic receive entry points, the
// default wake-up callbacks, and the accounting of receive, transmit and
// option memory.
#include <tovra/filter.h>
#include <tovra/sock.h>
#include <tovra/tcp.h>
#include <tovra/net.h>
#include <tovra/slab.h>
#include <tovra/sched.h>
#include <tovra/wait.h>
#include <tovra/gfp.h>
#include <tovra/mm.h>
#include <tovra/percpu_counter.h>
#include <tovra/printk.h>
#include <tovra/signal.h>
#include <tovra/fs_file.h>
#include <tovra/bottom_half.h>
#include <tovra/export.h>
#include <uapi/tovra/poll.h>
#include <uapi/tovra/errno.h>
#include <trace/events/sock.h>
#include "sock_internal.h"

extern "C++" {
namespace sock_detail {
// Null unless a hook is installed. sock_queue_rcv_skb reads it once per packet, after the packet
// is on the queue and before the reader is woken, with no queue lock held.
void (*queued_hook)(struct sock *sk);
// The next skb_page_frag_refill by this task that needs a new page skips the large allocation and
// goes straight to the single page. The pointer is only compared with current, and the match
// clears it, so it acts once.
struct task_struct *frag_large_page_fails_for;
}
}

// ---- the owner lock ------------------------------------------------------------------

extern "C" {

// Called with slock held and bottom halves off; returns the same way, owned clear.
static void __lock_sock(struct sock *sk)
{
    // The lock has two levels: slock is a spinlock held briefly, and owned marks a task that holds
    // the sock for longer and may sleep meanwhile. This waits for owned to clear, giving up slock
    // for each sleep so that the owner can get into release_sock.
    DEFINE_WAIT(wait);
    for (;;) {
        // Queued while slock is still held: release_sock clears owned and looks for waiters under
        // the same spinlock, so it can't slip between the caller's test of owned and this entry.
        // The exclusive entry makes a plain wake_up rouse one waiter, not all of them.
        prepare_to_wait_exclusive(&sk->sk_lock.wq, &wait, TASK_UNINTERRUPTIBLE);
        spin_unlock(&sk->sk_lock.slock);
        local_bh_enable();
        schedule();
        local_bh_disable();
        spin_lock(&sk->sk_lock.slock);
        // Being woken isn't ownership. Another task may have taken the lock first, so the flag is
        // tested again under slock, and the loop sleeps again if it is set.
        if (!sock_owned_by_user(sk))
            break;
    }
    finish_wait(&sk->sk_lock.wq, &wait);
}

// Called with slock held; drops it while the packets run and takes it back.
static void __release_sock(struct sock *sk)
{
    struct sk_buff *skb = sk->sk_backlog.head;
    do {
        // Detaches the whole chain before slock is dropped. Packets arriving meanwhile start a new
        // chain, since owned is still set, and the outer loop picks that up once slock is held
        // again.
        sk->sk_backlog.head = sk->sk_backlog.tail = nullptr;
        spin_unlock(&sk->sk_lock.slock);
        do {
            struct sk_buff *next = skb->next;
            // A backlogged packet has outlived the read section it arrived in, so its route entry
            // must be held by a real reference by now.
            WARN_ON_ONCE(skb_dst_is_noref(skb));
            // The successor was saved first because the handler may free or requeue the packet,
            // and it should not see a link to the rest of the chain.
            skb->next = nullptr;
            if (unlikely(sk_memalloc_socks() && sock_flag(sk, SOCK_MEMALLOC) && skb_pfmemalloc(skb)))
                __sk_backlog_rcv(sk, skb);
            else
                sk->sk_backlog_rcv(sk, skb);
            cond_resched();
            skb = next;
        } while (skb);
        spin_lock(&sk->sk_lock.slock);
    } while ((skb = sk->sk_backlog.head) != nullptr);
    // Only now: a flood that kept the drain going cannot grow the backlog
    // past its limit meanwhile.
    sk->sk_backlog.len = 0;
}

} // extern "C"

// spin_lock_bh and spin_unlock_bh of the owner lock's spinlock, with the
// bottom-half section inline.
static __always_inline void slock_lock_bh(struct sock *sk)
{
    // Bottom halves go off before the spinlock is taken. Otherwise a softirq on this CPU could
    // interrupt the holder and spin on the same lock forever.
    local_bh_disable_task(current);
    spin_lock(&sk->sk_lock.slock);
}

static __always_inline void slock_unlock_bh(struct sock *sk)
{
    spin_unlock(&sk->sk_lock.slock);
    local_bh_enable_task(current);
}

void lock_sock_nested(struct sock *sk, int subclass)
{
    // Returns with owned set but slock free and bottom halves on, so the caller may sleep while it
    // holds the sock. Packets that arrive until release_sock go to the backlog.
    slock_lock_bh(sk);
    if (sk->sk_lock.owned)
        __lock_sock(sk);
    sk->sk_lock.owned = 1;
    slock_unlock_bh(sk);
}
EXPORT_SYMBOL(lock_sock_nested);

void release_sock(struct sock *sk)
{
    slock_lock_bh(sk);
    // The backlog is drained while owned is still set, so packets are handled in arrival order: a
    // new one can't go straight to the protocol ahead of those waiting.
    if (sk->sk_backlog.tail)
        __release_sock(sk);
    // Runs under slock with owned still set, after the backlog is empty, so a protocol can finish
    // work it put off while the sock was owned.
    if (sk->sk_prot->release_cb)
        sk->sk_prot->release_cb(sk);
    sk->sk_lock.owned = 0;
    if (waitqueue_active(&sk->sk_lock.wq))
        wake_up(&sk->sk_lock.wq);
    slock_unlock_bh(sk);
}
EXPORT_SYMBOL(release_sock);

// The result tells the caller how to unlock. False means slock itself is held, so the caller must
// not sleep and must drop the spinlock. True means owned was taken the slow way, and release_sock
// is needed.
bool lock_sock_fast(struct sock *sk)
{
    spin_lock_bh(&sk->sk_lock.slock);
    if (!sk->sk_lock.owned)
        return false;   // slock stays held, bottom halves off
    __lock_sock(sk);
    sk->sk_lock.owned = 1;
    spin_unlock_bh(&sk->sk_lock.slock);
    return true;
}
EXPORT_SYMBOL(lock_sock_fast);

// ---- receiving -----------------------------------------------------------------------

int sk_receive_skb(struct sock *sk, struct sk_buff *skb, const int nested)
{
    // Consumes both the packet and the caller's reference on the sock on every path. A dropped
    // packet returns 0, so the result doesn't reveal drops; other values come from the protocol's
    // handler.
    int rc = 0;
    if (sk_filter(sk, skb))
        goto discard_and_relse;
    skb->dev = nullptr;

    // An early test without slock, so that a flood is dropped without contending for the lock.
    // sk_add_backlog can still refuse the packet later under slock.
    if (sk_rcvqueues_full(sk, skb, (unsigned int)sk->sk_rcvbuf)) {
        atomic_inc(&sk->sk_drops);
        goto discard_and_relse;
    }
    spin_lock(&sk->sk_lock.slock);
    // With no owner the packet is handled at once under slock. With an owner it joins the backlog,
    // which the owner drains in release_sock.
    if (!sock_owned_by_user(sk)) {
        rc = sk->sk_backlog_rcv(sk, skb);
    } else if (sk_add_backlog(sk, skb, (unsigned int)sk->sk_rcvbuf)) {
        spin_unlock(&sk->sk_lock.slock);
        atomic_inc(&sk->sk_drops);
        goto discard_and_relse;
    }
    spin_unlock(&sk->sk_lock.slock);
out:
    sock_put(sk);
    return rc;
discard_and_relse:
    kfree_skb(skb);
    goto out;
}
EXPORT_SYMBOL(sk_receive_skb);

// On an error the packet is not freed or queued and still belongs to the caller. On 0 it belongs
// to the receive queue.
int sock_queue_rcv_skb(struct sock *sk, struct sk_buff *skb)
{
    struct sk_buff_head *list = &sk->sk_receive_queue;

    // Only memory already held counts: the packet that crosses the limit
    // still goes in.
    if (atomic_read(&sk->sk_rmem_alloc) >= sk->sk_rcvbuf) {
        atomic_inc(&sk->sk_drops);
        trace_sock_rcvqueue_full(sk, skb);
        return -ENOMEM;
    }
    if (int err = sk_filter(sk, skb); err)
        return err;
    // Draws on the protocol-wide memory account, a separate limit from sk_rcvbuf, hence the
    // different error. It must succeed before skb_set_owner_r charges the packet to the sock.
    if (!sk_rmem_schedule(sk, skb, (int)skb->truesize)) {
        atomic_inc(&sk->sk_drops);
        return -ENOBUFS;
    }
    skb->dev = nullptr;
    skb_set_owner_r(skb, sk);
    // The reader comes after the receive path's read section has ended.
    skb_dst_force(skb);

    // Once queued the packet is the readers': one on another CPU may take
    // and free it before the wake-up below.
    unsigned int len = skb->len;
    {
        spin_lock_bh(&list->lock);
        // Stamps the packet with the sock's drop count at the time of queueing, so a reader can
        // tell how many drops came before it.
        skb->dropcount = (u32)atomic_read(&sk->sk_drops);
        __skb_queue_tail(list, skb);
        spin_unlock_bh(&list->lock);
    }
    if (auto hook = READ_ONCE(sock_detail::queued_hook); unlikely(hook))
        hook(sk);
    if (!sock_flag(sk, SOCK_DEAD))
        sk->sk_data_ready(sk, (int)len);
    return 0;
}
EXPORT_SYMBOL(sock_queue_rcv_skb);

int sk_wait_data(struct sock *sk, long *timeo)
{
    DEFINE_WAIT(wait);
    // The task is put on the wait queue before the queue is tested, so a packet that arrives in
    // between still wakes it.
    prepare_to_wait(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
    set_bit(SOCK_ASYNC_WAITDATA, &sk->sk_socket->flags);
    int rc = sk_wait_event(sk, timeo, !skb_queue_empty(&sk->sk_receive_queue));
    clear_bit(SOCK_ASYNC_WAITDATA, &sk->sk_socket->flags);
    finish_wait(sk_sleep(sk), &wait);
    return rc;
}
EXPORT_SYMBOL(sk_wait_data);

// ---- buffer ownership ----------------------------------------------------------------

void sock_rfree(struct sk_buff *skb)
{
    // Undoes the receive charge from the packet's truesize, so truesize must not change while the
    // packet is owned by the sock.
    struct sock *sk = skb->sk;
    unsigned int len = skb->truesize;
    atomic_sub((int)len, &sk->sk_rmem_alloc);
    sk_mem_uncharge(sk, (int)len);
}
EXPORT_SYMBOL(sock_rfree);

void sock_wfree(struct sk_buff *skb)
{
    // The bytes charged to sk_wmem_alloc also keep the sock in existence; whoever takes the count
    // to zero frees it. For a truesize of 768, 767 is subtracted first, sk_write_space runs, and
    // then the last 1 goes. With SOCK_USE_WRITE_QUEUE there is no callback and all 768 go at once.
    struct sock *sk = skb->sk;
    unsigned int len = skb->truesize;
    if (!sock_flag(sk, SOCK_USE_WRITE_QUEUE)) {
        // The last unit keeps the sock alive across the callback.
        atomic_sub((int)len - 1, &sk->sk_wmem_alloc);
        sk->sk_write_space(sk);
        len = 1;
    }
    if (atomic_sub_and_test((int)len, &sk->sk_wmem_alloc))
        __sk_free(sk);
}
EXPORT_SYMBOL(sock_wfree);

void skb_orphan_partial(struct sk_buff *skb)
{
    // Sent buffers keep the sock, but stop counting their bytes.
    if (skb->destructor == sock_wfree || skb->destructor == tcp_wfree) {
        struct sock *sk = skb->sk;
        // Leaves one unit charged and sets truesize to match, so the destructor later subtracts
        // exactly what remains. The sock can't be freed before then, yet the sender may already
        // queue more.
        atomic_sub((int)skb->truesize - 1, &sk->sk_wmem_alloc);
        skb->truesize = 1;
    } else {
        skb_orphan(skb);
    }
}
EXPORT_SYMBOL(skb_orphan_partial);

struct sk_buff *sock_wmalloc(struct sock *sk, unsigned long size, int force, gfp_t priority)
{
    // Only what is already charged is compared, so one buffer may overshoot sk_sndbuf. A nonzero
    // force skips the limit. Null means either over the limit or out of memory.
    if (force || atomic_read(&sk->sk_wmem_alloc) < sk->sk_sndbuf) {
        struct sk_buff *skb = alloc_skb((unsigned int)size, priority);
        if (skb) {
            skb_set_owner_w(skb, sk);
            return skb;
        }
    }
    return nullptr;
}
EXPORT_SYMBOL(sock_wmalloc);

void *sock_kmalloc(struct sock *sk, int size, gfp_t priority)
{
    int limit = READ_ONCE(sysctl_optmem_max);
    // The unsigned comparison also refuses a negative size, which would otherwise lower the count.
    if ((unsigned int)size > (unsigned int)limit)
        return nullptr;
    // Tested and charged in one step: a sum read before a separate charge
    // let callers on other CPUs pass the limit together and all be charged.
    int held = atomic_read(&sk->sk_omem_alloc);
    for (;;) {
        // Reaching the limit is refused too. With a limit of 20480 and 20000 held, 400 more passes
        // and 480 doesn't.
        if (held + size >= limit)
            return nullptr;
        int seen = atomic_cmpxchg(&sk->sk_omem_alloc, held, held + size);
        if (seen == held)
            break;
        // Another CPU changed the count, so the limit is tested again with the value the exchange
        // returned.
        held = seen;
    }
    void *mem = kmalloc((size_t)size, priority);
    if (!mem)
        atomic_sub(size, &sk->sk_omem_alloc);
    return mem;
}
EXPORT_SYMBOL(sock_kmalloc);

void sock_kfree_s(struct sock *sk, void *mem, int size)
{
    kfree(mem);
    // The size must be the one given to sock_kmalloc, because the block doesn't record its charge.
    atomic_sub(size, &sk->sk_omem_alloc);
}
EXPORT_SYMBOL(sock_kfree_s);

extern "C" {

// Sleeps until there is room, a signal, a shutdown, an error or the timeout. It returns the time
// left without saying which of them happened; sock_alloc_send_pskb finds out by running its own
// tests again.
static long sock_wait_for_wmem(struct sock *sk, long timeo)
{
    DEFINE_WAIT(wait);
    clear_bit(SOCK_ASYNC_NOSPACE, &sk->sk_socket->flags);
    for (;;) {
        if (!timeo)
            break;
        if (signal_pending_flag(current))
            break;
        set_bit(SOCK_NOSPACE, &sk->sk_socket->flags);
        // The task state is set before the conditions are read. A wake-up that comes after a test
        // makes the task runnable again, so schedule_timeout returns promptly instead of missing
        // it.
        prepare_to_wait(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
        if (atomic_read(&sk->sk_wmem_alloc) < sk->sk_sndbuf)
            break;
        if (sk->sk_shutdown & SEND_SHUTDOWN)
            break;
        if (sk->sk_err)
            break;
        timeo = schedule_timeout(timeo);
    }
    finish_wait(sk_sleep(sk), &wait);
    return timeo;
}

} // extern "C"

struct sk_buff *sock_alloc_send_pskb(struct sock *sk, unsigned long header_len,
                                     unsigned long data_len, int noblock, int *errcode,
                                     int max_page_order)
{
    int err = -EMSGSIZE;
    // Rounds up to whole pages: with 4096-byte pages, 20000 bytes need 5. The fragment limit is
    // tested as if each page took a slot, although larger orders use fewer.
    int npages = (int)((data_len + (PAGE_SIZE - 1)) >> PAGE_SHIFT);
    if (npages > MAX_SKB_FRAGS)
        goto failure;

    {
        long timeo = sock_sndtimeo(sk, noblock);
        for (;;) {
            // Each pass looks at a pending error first, then shutdown, then room, so a sock that
            // failed while the writer slept reports that rather than going on to allocate.
            err = sock_error(sk);
            if (err != 0)
                goto failure;
            err = -EPIPE;
            if (sk->sk_shutdown & SEND_SHUTDOWN)
                goto failure;
            // Room means being under the limit now, not having space for this whole buffer, so a
            // single buffer may go past sk_sndbuf.
            if (atomic_read(&sk->sk_wmem_alloc) < sk->sk_sndbuf)
                break;
            set_bit(SOCK_ASYNC_NOSPACE, &sk->sk_socket->flags);
            set_bit(SOCK_NOSPACE, &sk->sk_socket->flags);
            err = -EAGAIN;
            if (!timeo)
                goto failure;
            if (signal_pending_flag(current))
                goto interrupted;
            timeo = sock_wait_for_wmem(sk, timeo);
        }

        gfp_t gfp_mask = sk->sk_allocation;
        // A caller that may sleep lets the allocator try harder for the header.
        if (gfp_mask & __GFP_WAIT)
            gfp_mask |= __GFP_REPEAT;
        struct sk_buff *skb = alloc_skb((unsigned int)header_len, gfp_mask);
        err = -ENOBUFS;
        if (!skb)
            goto failure;
        // The page bytes are counted up front, so skb_set_owner_w at the end charges header and
        // pages together. Until then the sock has no charge, and a failure only has to free the
        // buffer.
        skb->truesize += (unsigned int)data_len;

        int i = 0;
        // For 20000 bytes, 5 pages and a maximum order of 3, order 3 is too large, so order 2
        // takes 16384 bytes. That leaves 3616 bytes and 1 page, which order 0 fills: two fragments
        // in all.
        while (data_len) {
            int order = max_page_order;
            // The largest order whose pages still fit what is needed.
            while (order && (1 << order) > npages)
                order--;
            struct page *page;
            for (;;) {
                if (order) {
                    // Larger orders are only an optimisation, so they fail quickly and quietly,
                    // and the next lower order is tried. The single page below uses the sock's
                    // plain flags.
                    page = alloc_pages(sk->sk_allocation | __GFP_COMP | __GFP_NOWARN |
                                           __GFP_NORETRY,
                                       (unsigned int)order);
                    if (page)
                        break;
                    order--;
                    continue;
                }
                page = alloc_page(sk->sk_allocation);
                break;
            }
            if (!page) {
                // Frees the pages already attached along with the header; err is still -ENOBUFS
                // here.
                kfree_skb(skb);
                goto failure;
            }
            unsigned long chunk = min_t(unsigned long, data_len, PAGE_SIZE << order);
            skb_fill_page_desc(skb, i, page, 0, (int)chunk);
            skb->len += (unsigned int)chunk;
            skb->data_len += (unsigned int)chunk;
            data_len -= chunk;
            npages -= 1 << order;
            i++;
        }
        skb_set_owner_w(skb, sk);
        return skb;
    }

interrupted:
    // The errno depends on the sock's configured send timeout, read afresh, not on the time that
    // was left.
    err = sock_intr_errno(sock_sndtimeo(sk, noblock));
failure:
    *errcode = err;
    return nullptr;
}
EXPORT_SYMBOL(sock_alloc_send_pskb);

struct sk_buff *sock_alloc_send_skb(struct sock *sk, unsigned long size, int noblock, int *errcode)
{
    return sock_alloc_send_pskb(sk, size, 0, noblock, errcode, 0);
}
EXPORT_SYMBOL(sock_alloc_send_skb);

// ---- protocol memory -----------------------------------------------------------------

int __sk_mem_schedule(struct sock *sk, int size, int kind)
{
    // Charges first and judges afterwards: returning 1 keeps the charge, and 0 takes it back.
    // Whole quanta are charged, so with a 4096-byte quantum a size of 5000 adds 8192 to
    // sk_forward_alloc and 2 to the shared count. The three sysctl_mem values are the low,
    // pressure and hard limits, in those units.
    struct proto *prot = sk->sk_prot;
    int amt = sk_mem_pages(size);

    sk->sk_forward_alloc += amt * SK_MEM_QUANTUM;
    long allocated = atomic_long_add_return(amt, prot->memory_allocated);

    // Under the low limit: pressure is over.
    if (allocated <= prot->sysctl_mem[0]) {
        if (prot->memory_pressure && *prot->memory_pressure)
            *prot->memory_pressure = 0;
        return 1;
    }
    if (allocated > prot->sysctl_mem[1] && prot->enter_memory_pressure)
        prot->enter_memory_pressure(sk);

    // Above the hard limit even a sock's minimum isn't granted, and only the stream send case
    // further down can still succeed.
    if (allocated <= prot->sysctl_mem[2]) {
        // Every sock may use its minimum.
        if (kind == SK_MEM_RECV) {
            if (atomic_read(&sk->sk_rmem_alloc) < prot->sysctl_rmem[0])
                return 1;
        } else {
            if (sk->sk_type == SOCK_STREAM) {
                if (sk->sk_wmem_queued < prot->sysctl_wmem[0])
                    return 1;
            } else if (atomic_read(&sk->sk_wmem_alloc) < prot->sysctl_wmem[0]) {
                return 1;
            }
        }
        if (prot->memory_pressure) {
            if (!*prot->memory_pressure)
                return 1;
            long alloc = prot->sockets_allocated
                             ? (long)percpu_counter_read_positive(prot->sockets_allocated)
                             : 0;
            // Under pressure a sock may grow if the total would stay below the hard limit were all
            // socks as large as this one. With a limit of 1000 and 50 socks, 19 units pass (950)
            // and 20 don't (1000).
            if (prot->sysctl_mem[2] >
                alloc * sk_mem_pages(sk->sk_wmem_queued + atomic_read(&sk->sk_rmem_alloc) +
                                     sk->sk_forward_alloc))
                return 1;
        }
    }

    if (kind == SK_MEM_SEND && sk->sk_type == SOCK_STREAM) {
        // Shrink the send buffer to what is queued; the writer then waits
        // for space instead of failing.
        if (!(sk->sk_userlocks & SOCK_SNDBUF_LOCK)) {
            // The new limit is at most half of what is queued, but not below SOCK_MIN_SNDBUF. With
            // 60000 queued and a buffer of 80000 it becomes 30000. The queue is then over its
            // limit, so this charge is granted and later writes must wait.
            int sndbuf = min(sk->sk_sndbuf, sk->sk_wmem_queued >> 1);
            sk->sk_sndbuf = max(sndbuf, SOCK_MIN_SNDBUF);
        }
        if (sk->sk_wmem_queued + size >= sk->sk_sndbuf)
            return 1;
    }

    trace_sock_exceed_buf_limit(sk, prot, allocated);
    // Both counts are taken back by the same amount, so a refusal leaves the accounting as it was.
    sk->sk_forward_alloc -= amt * SK_MEM_QUANTUM;
    atomic_long_sub(amt, prot->memory_allocated);
    return 0;
}
EXPORT_SYMBOL(__sk_mem_schedule);

void __sk_mem_reclaim(struct sock *sk)
{
    struct proto *prot = sk->sk_prot;
    // Gives back only whole quanta and keeps the remainder for the sock. With a 4096-byte quantum,
    // 10000 bytes return 2 units and leave 1808.
    atomic_long_sub(sk->sk_forward_alloc >> SK_MEM_QUANTUM_SHIFT, prot->memory_allocated);
    sk->sk_forward_alloc &= SK_MEM_QUANTUM - 1;
    if (prot->memory_pressure && *prot->memory_pressure &&
        atomic_long_read(prot->memory_allocated) < prot->sysctl_mem[0])
        *prot->memory_pressure = 0;
}
EXPORT_SYMBOL(__sk_mem_reclaim);

// ---- page fragments ------------------------------------------------------------------

#define SKB_FRAG_PAGE_ORDER 3   // 32768-byte compound pages when possible

bool skb_page_frag_refill(unsigned int sz, struct page_frag *pfrag, gfp_t prio)
{
    if (pfrag->page) {
        // A count of one means that no buffer still refers to the page, so it can be filled again
        // from the start.
        if (page_count(pfrag->page) == 1) {
            pfrag->offset = 0;
            return true;
        }
        if (pfrag->offset + sz <= pfrag->size)
            return true;
        // Drops only this holder's reference; buffers that still use parts of the page keep it
        // alive.
        put_page(pfrag->page);
    }
    // One try at the large page, without a warning or retries, then a
    // single page: the orders in between would cost their attempts too.
    unsigned int order = SKB_FRAG_PAGE_ORDER;
    if (unlikely(READ_ONCE(sock_detail::frag_large_page_fails_for) == current)) {
        WRITE_ONCE(sock_detail::frag_large_page_fails_for, nullptr);
        pfrag->page = nullptr;
    } else {
        pfrag->page = alloc_pages(prio | __GFP_COMP | __GFP_NOWARN | __GFP_NORETRY, order);
    }
    if (unlikely(!pfrag->page)) {
        order = 0;
        pfrag->page = alloc_page(prio);
        // The old page is already released and pfrag->page is null here, so a later call begins
        // afresh.
        if (!pfrag->page)
            return false;
    }
    pfrag->offset = 0;
    pfrag->size = (u16)(PAGE_SIZE << order);
    return true;
}
EXPORT_SYMBOL(skb_page_frag_refill);

bool sk_page_frag_refill(struct sock *sk, struct page_frag *pfrag)
{
    // Asks for just 32 bytes, so a nearly full page is still used up. The caller must limit its
    // copy to what is left between offset and size.
    if (likely(skb_page_frag_refill(32U, pfrag, sk->sk_allocation)))
        return true;
    if (sk->sk_prot->enter_memory_pressure)
        sk->sk_prot->enter_memory_pressure(sk);
    // On failure the send buffer is shrunk as well, so the sock asks for less while memory is
    // short.
    sk_stream_moderate_sndbuf(sk);
    return false;
}
EXPORT_SYMBOL(sk_page_frag_refill);

// ---- default callbacks ---------------------------------------------------------------

void sock_def_wakeup(struct sock *sk)
{
    // The read section keeps the wait queue from being freed between the load of sk_wq and the
    // wake-up, which may run while the sock is being detached. The other callbacks here rely on
    // the same rule.
    rcu_read_lock();
    struct socket_wq *wq = rcu_dereference(sk->sk_wq);
    if (wq_has_sleeper(wq))
        wake_up_interruptible_all(&wq->wait);
    rcu_read_unlock();
}
EXPORT_SYMBOL(sock_def_wakeup);

void sock_def_error_report(struct sock *sk)
{
    rcu_read_lock();
    struct socket_wq *wq = rcu_dereference(sk->sk_wq);
    if (wq_has_sleeper(wq))
        wake_up_interruptible_poll(&wq->wait, POLLERR);
    sk_wake_async(sk, SOCK_WAKE_IO, POLL_ERR);
    rcu_read_unlock();
}
EXPORT_SYMBOL(sock_def_error_report);

void sock_def_readable(struct sock *sk, int len)
{
    rcu_read_lock();
    struct socket_wq *wq = rcu_dereference(sk->sk_wq);
    // The sync form hints that the waker is about to give up the CPU, so the reader needn't be
    // moved to another one or preempt it.
    if (wq_has_sleeper(wq))
        wake_up_interruptible_sync_poll(&wq->wait, POLLIN | POLLPRI | POLLRDNORM | POLLRDBAND);
    sk_wake_async(sk, SOCK_WAKE_WAITD, POLL_IN);
    rcu_read_unlock();
}
EXPORT_SYMBOL(sock_def_readable);

void sock_def_write_space(struct sock *sk)
{
    rcu_read_lock();
    // Writers are woken once half the buffer is free: fewer, larger writes.
    if ((atomic_read(&sk->sk_wmem_alloc) << 1) <= sk->sk_sndbuf) {
        // With an sk_sndbuf of 100000, writers wake once 50000 or less is charged. sock_wfree
        // calls this with one unit of its buffer still charged, which therefore counts here.
        struct socket_wq *wq = rcu_dereference(sk->sk_wq);
        if (wq_has_sleeper(wq))
            wake_up_interruptible_sync_poll(&wq->wait, POLLOUT | POLLWRNORM | POLLWRBAND);
        if (sock_writeable(sk))
            sk_wake_async(sk, SOCK_WAKE_SPACE, POLL_OUT);
    }
    rcu_read_unlock();
}
EXPORT_SYMBOL(sock_def_write_space);

void sk_send_sigurg(struct sock *sk)
{
    // A sock may have no socket or file attached, and then there is no owner to signal. The async
    // wake-up follows only if send_sigurg returns nonzero.
    if (sk->sk_socket && sk->sk_socket->file)
        if (send_sigurg(&sk->sk_socket->file->f_owner))
            sk_wake_async(sk, SOCK_WAKE_URG, POLL_PRI);
}
EXPORT_SYMBOL(sk_send_sigurg);
