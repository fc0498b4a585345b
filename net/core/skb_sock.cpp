// What packet buffers do for sockets: the error queue with transmit time
// stamps and wireless acknowledgements, appending data as page fragments,
// and feeding packet bytes into a pipe.
#include <tovra/skbuff.h>
#include <tovra/sock.h>
#include <tovra/errqueue.h>
#include <tovra/slab.h>
#include <tovra/export.h>
#include <tovra/highmem.h>
#include <tovra/timekeeping.h>
#include <tovra/splice.h>
#include <tovra/dst.h>
#include <tovra/pipe_fs_i.h>
#include "skb_internal.h"

using namespace skb_core;

// Returns the buffer's memory to the socket's receive budget.
extern "C" void sock_rmem_free(struct sk_buff *skb)
{
    atomic_sub((int)skb->truesize, &skb->sk->sk_rmem_alloc);
}

extern "C" int sock_queue_err_skb(struct sock *sk, struct sk_buff *skb)
{
    if (atomic_read(&sk->sk_rmem_alloc) + (int)skb->truesize >= sk->sk_rcvbuf)
        return -ENOMEM;
    skb_orphan(skb);
    skb->sk = sk;
    skb->destructor = sock_rmem_free;
    atomic_add((int)skb->truesize, &sk->sk_rmem_alloc);
    // The buffer outlives the caller's RCU section.
    skb_dst_force(skb);
    int len = (int)skb->len;
    skb_queue_tail(&sk->sk_error_queue, skb);
    if (!sock_flag(sk, SOCK_DEAD))
        sk->sk_data_ready(sk, len);
    return 0;
}
EXPORT_SYMBOL(sock_queue_err_skb);

extern "C" void skb_tstamp_tx(struct sk_buff *orig_skb, struct skb_shared_hwtstamps *hwtstamps)
{
    struct sock *sk = orig_skb->sk;
    if (!sk)
        return;
    if (hwtstamps)
        *skb_hwtstamps(orig_skb) = *hwtstamps;
    else
        orig_skb->tstamp = ktime_get_real();
    struct sk_buff *skb = skb_clone(orig_skb, GFP_ATOMIC);
    if (!skb)
        return;
    struct sock_exterr_skb *serr = SKB_EXT_ERR(skb);
    memset(serr, 0, sizeof(*serr));
    serr->ee.ee_errno = ENOMSG;
    serr->ee.ee_origin = SO_EE_ORIGIN_TIMESTAMPING;
    if (sock_queue_err_skb(sk, skb))
        kfree_skb(skb);
}
EXPORT_SYMBOL_GPL(skb_tstamp_tx);

extern "C" void skb_complete_wifi_ack(struct sk_buff *skb, bool acked)
{
    // Queueing orphans the buffer, which may drop the last hold on sk. A
    // socket already released lives on only through its send charge, which
    // that orphaning gives back: it must not be revived, nor queued to.
    struct sock *sk = skb->sk;
    bool held = sk && sock_hold_not_zero(sk);
    skb->wifi_acked_valid = 1;
    skb->wifi_acked = acked;
    struct sock_exterr_skb *serr = SKB_EXT_ERR(skb);
    memset(serr, 0, sizeof(*serr));
    serr->ee.ee_errno = ENOMSG;
    serr->ee.ee_origin = SO_EE_ORIGIN_TXSTATUS;
    // A buffer without a (live) socket has nowhere to go.
    if (!held || sock_queue_err_skb(sk, skb))
        kfree_skb(skb);
    if (held)
        sock_put(sk);
}
EXPORT_SYMBOL_GPL(skb_complete_wifi_ack);

extern "C" int skb_append_datato_frags(struct sock *sk, struct sk_buff *skb, skb_getfrag_t getfrag,
                                       void *from, int length)
{
    int frg_cnt = skb_shinfo(skb)->nr_frags;
    // Tasks carry no page fragment of their own: the socket's serves.
    struct page_frag *pfrag = &sk->sk_frag;
    int offset = 0;
    do {
        if (frg_cnt >= MAX_SKB_FRAGS)
            return -EMSGSIZE;
        if (!sk_page_frag_refill(sk, pfrag))
            return -ENOMEM;
        int copy = (int)(pfrag->size - pfrag->offset);
        if (copy > length)
            copy = length;
        int ret = getfrag(from, (char *)page_address(pfrag->page) + pfrag->offset, offset, copy, 0,
                          skb);
        if (ret < 0)
            return -EFAULT;
        skb_fill_page_desc(skb, frg_cnt, pfrag->page, pfrag->offset, copy);
        frg_cnt++;
        pfrag->offset = (__u16)(pfrag->offset + copy);
        get_page(pfrag->page);
        skb->truesize += copy;
        atomic_add(copy, &sk->sk_wmem_alloc);
        skb->len += copy;
        skb->data_len += copy;
        offset += copy;
        length -= copy;
    } while (length > 0);
    return 0;
}
EXPORT_SYMBOL(skb_append_datato_frags);

extern "C" void sock_spd_release(struct splice_pipe_desc *spd, unsigned int i)
{
    put_page(spd->pages[i]);
}

namespace {

// Linear bytes may be freed with the packet: they go to the pipe as a copy
// in the socket's page fragment, perhaps shorter (*len) than asked.
struct page *linear_to_page(struct page *page, unsigned int *len, unsigned int *offset,
                            struct sock *sk)
{
    struct page_frag *pfrag = &sk->sk_frag;
    if (!sk_page_frag_refill(sk, pfrag))
        return nullptr;
    unsigned int room = pfrag->size - pfrag->offset;
    if (*len > room)
        *len = room;
    memcpy((char *)page_address(pfrag->page) + pfrag->offset,
           (char *)page_address(page) + *offset, *len);
    *offset = pfrag->offset;
    pfrag->offset = (__u16)(pfrag->offset + *len);
    return pfrag->page;
}

bool spd_can_coalesce(const struct splice_pipe_desc *spd, struct page *page, unsigned int offset)
{
    return spd->nr_pages && spd->pages[spd->nr_pages - 1] == page &&
           spd->partial[spd->nr_pages - 1].offset + spd->partial[spd->nr_pages - 1].len == offset;
}

// True when the splice must stop (no slot, or no fragment page).
bool spd_fill_page(struct splice_pipe_desc *spd, struct page *page, unsigned int *len,
                   unsigned int offset, bool linear, struct sock *sk)
{
    if (unlikely(spd->nr_pages == MAX_SKB_FRAGS))
        return true;
    if (linear) {
        page = linear_to_page(page, len, &offset, sk);
        if (!page)
            return true;
    }
    if (spd_can_coalesce(spd, page, offset)) {
        spd->partial[spd->nr_pages - 1].len += *len;
        return false;
    }
    get_page(page);
    spd->pages[spd->nr_pages] = page;
    spd->partial[spd->nr_pages].len = *len;
    spd->partial[spd->nr_pages].offset = offset;
    spd->nr_pages++;
    return false;
}

bool splice_segment(struct page *page, unsigned int poff, unsigned int plen, unsigned int *off,
                    unsigned int *len, struct splice_pipe_desc *spd, bool linear, struct sock *sk)
{
    if (!*len)
        return true;
    // Segments wholly before the offset are skipped.
    if (*off >= plen) {
        *off -= plen;
        return false;
    }
    poff += *off;
    plen -= *off;
    *off = 0;
    do {
        unsigned int flen = *len < plen ? *len : plen;
        if (spd_fill_page(spd, page, &flen, poff, linear, sk))
            return true;
        poff += flen;
        plen -= flen;
        *len -= flen;
    } while (*len && plen);
    return false;
}

bool splice_one(struct sk_buff *skb, unsigned int *offset, unsigned int *len,
                struct splice_pipe_desc *spd, struct sock *sk)
{
    // An unlocked page-fragment head is referenced; any other is copied.
    if (splice_segment(virt_to_page(skb->data), (unsigned long)skb->data & (PAGE_SIZE - 1),
                       skb_headlen(skb), offset, len, spd, skb_head_is_locked(skb), sk))
        return true;
    for (int seg = 0; seg < skb_shinfo(skb)->nr_frags; seg++) {
        const skb_frag_t *f = &skb_shinfo(skb)->frags[seg];
        if (splice_segment(skb_frag_page(f), f->page_offset, skb_frag_size(f), offset, len, spd,
                           false, sk))
            return true;
    }
    return false;
}

} // namespace

// Called with the socket locked; the lock is dropped around the pipe so that
// the pipe's lock is never taken inside it.
extern "C" int skb_splice_bits(struct sk_buff *skb, unsigned int offset, struct pipe_inode_info *pipe,
                               unsigned int tlen, unsigned int flags)
{
    struct sock *sk = skb->sk;
    if (!sk)
        return -EINVAL;
    struct partial_page partial[MAX_SKB_FRAGS];
    struct page *pages[MAX_SKB_FRAGS];
    struct splice_pipe_desc spd = {
        .pages = pages,
        .partial = partial,
        .nr_pages = 0,
        .nr_pages_max = MAX_SKB_FRAGS,
        .flags = flags,
        .ops = &nosteal_pipe_buf_ops,
        .spd_release = sock_spd_release,
    };
    if (!splice_one(skb, &offset, &tlen, &spd, sk) && tlen) {
        struct sk_buff *frag_iter;
        skb_walk_frags(skb, frag_iter) {
            if (!tlen)
                break;
            if (splice_one(frag_iter, &offset, &tlen, &spd, sk))
                break;
        }
    }
    int ret = 0;
    if (spd.nr_pages) {
        release_sock(sk);
        ret = (int)splice_to_pipe(pipe, &spd);
        lock_sock(sk);
    }
    return ret;
}
EXPORT_SYMBOL_GPL(skb_splice_bits);
