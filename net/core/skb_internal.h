#pragma once
// What the packet-buffer files share among themselves (and with their tests):
// the fast-clone pair, the area allocator and the release steps.
#include <tovra/skbuff.h>
#include <tovra/percpu.h>
#include <tovra/highmem.h>

struct kmem_cache;

// One object of the fast-clone cache: the first header, its companion and
// the count of live headers of the pair.
struct sk_buff_fclones {
    struct sk_buff skb1;
    struct sk_buff skb2;
    atomic_t fclone_ref;
};

// Whether the fast clone of this original is still held by a lower layer
// (a previous transmission not yet completed).
static inline bool skb_fclone_busy(const struct sk_buff *skb)
{
    const struct sk_buff_fclones *fclones = container_of(skb, struct sk_buff_fclones, skb1);
    return skb->fclone == SKB_FCLONE_ORIG && fclones->skb2.fclone == SKB_FCLONE_CLONE;
}

// Memory charged for a buffer whose data area has X usable bytes.
#define SKB_TRUESIZE(X) \
    ((X) + SKB_DATA_ALIGN(sizeof(struct sk_buff)) + SKB_DATA_ALIGN(sizeof(struct skb_shared_info)))
#define SKB_SHINFO_ALIGNED SKB_DATA_ALIGN(sizeof(struct skb_shared_info))

extern "C" {
extern struct kmem_cache *skbuff_fclone_cache;
// Makes len bytes linear, pulling at most max: 0, -ENOMEM or -EPROTO.
int skb_maybe_pull_tail(struct sk_buff *skb, unsigned int len, unsigned int max);
// Gives a cloned buffer a private head; non-zero on failure.
int skb_prepare_for_shift(struct sk_buff *skb);
unsigned int skb_ts_get_next_block(unsigned int offset, const u8 **text, struct ts_config *conf,
                                   struct ts_state *state);
void skb_ts_finish(struct ts_config *conf, struct ts_state *state);
// The destructor of error-queue entries: gives their memory back to the
// socket's receive budget.
void sock_rmem_free(struct sk_buff *skb);
struct splice_pipe_desc;
// Drops the page reference of one slot of a splice description.
void sock_spd_release(struct splice_pipe_desc *spd, unsigned int i);
}

// This CPU's page being carved into receive fragments. The page's count
// minus pagecnt_bias is the number of its fragments in use elsewhere.
struct netdev_alloc_cache {
    struct page_frag frag;
    unsigned int pagecnt_bias;
};
DECLARE_PER_CPU(struct netdev_alloc_cache, netdev_alloc_cache);

namespace skb_core {

// A data area of size bytes (shared information included), plain first and
// from the emergency reserves when the caller is entitled; *pfmemalloc says
// which.
void *kmalloc_reserve(size_t size, gfp_t flags, bool *pfmemalloc);
// Frees the data area itself (page reference or general allocator).
void free_head(struct sk_buff *skb);
// Drops this header's reference on the data area and releases it at the last.
void release_data(struct sk_buff *skb);
void release_head_state(struct sk_buff *skb);
// Shifts the header offsets when the area gained off bytes in front.
void headers_offset_update(struct sk_buff *skb, int off);
// The buffer whose data area a page fragment's head belongs to.
static inline struct page *virt_to_head_page(const void *x)
{
    return compound_head(virt_to_page(x));
}
// Emergency-reserve page with no mapping: the packet is marked.
static inline bool page_is_pfmemalloc(struct page *page)
{
    page = compound_head(page);
    return page->pfmemalloc && !page->mapping;
}

} // namespace skb_core

namespace skb_core {

// Walks len bytes of skb from offset (which may reach into the headroom)
// across its linear part, page fragments and frag list. step(kaddr, n, pos)
// handles n bytes at a kernel address, pos bytes into the walk;
// sub(frag_skb, off, n, pos) handles a piece inside a frag-list buffer.
// A non-zero return ends the walk with that value; bytes past the data give
// -EFAULT. Steps that may sleep (user copies) map fragments with kmap.
template <bool Sleeps, typename Step, typename Sub>
int walk_bytes(const struct sk_buff *skb, int offset, int len, int pos, Step &&step, Sub &&sub)
{
    int start = (int)skb_headlen(skb);
    int copy = start - offset;
    if (copy > 0) {
        if (copy > len)
            copy = len;
        if (int err = step(skb->data + offset, copy, pos))
            return err;
        if ((len -= copy) == 0)
            return 0;
        offset += copy;
        pos += copy;
    }
    for (int i = 0; i < skb_shinfo(skb)->nr_frags; i++) {
        const skb_frag_t *frag = &skb_shinfo(skb)->frags[i];
        WARN_ON(start > offset + len);
        int end = start + (int)skb_frag_size(frag);
        if ((copy = end - offset) > 0) {
            if (copy > len)
                copy = len;
            struct page *page = skb_frag_page(frag);
            int err;
            if constexpr (Sleeps) {
                u8 *vaddr = (u8 *)kmap(page);
                err = step(vaddr + frag->page_offset + offset - start, copy, pos);
                kunmap(page);
            } else {
                u8 *vaddr = (u8 *)kmap_atomic(page);
                err = step(vaddr + frag->page_offset + offset - start, copy, pos);
                kunmap_atomic(vaddr);
            }
            if (err)
                return err;
            if ((len -= copy) == 0)
                return 0;
            offset += copy;
            pos += copy;
        }
        start = end;
    }
    struct sk_buff *frag_iter;
    skb_walk_frags(skb, frag_iter) {
        WARN_ON(start > offset + len);
        int end = start + (int)frag_iter->len;
        if ((copy = end - offset) > 0) {
            if (copy > len)
                copy = len;
            if (int err = sub(frag_iter, offset - start, copy, pos))
                return err;
            if ((len -= copy) == 0)
                return 0;
            offset += copy;
            pos += copy;
        }
        start = end;
    }
    return len ? -EFAULT : 0;
}

} // namespace skb_core
