// A packet's bytes as one string across its linear part, page fragments and
// frag list: copying, summing, pulling into the linear part, trimming,
// scatter-gather lists, block-wise reading and checksum set-up.
#include <tovra/skbuff.h>
#include <tovra/slab.h>
#include <tovra/export.h>
#include <tovra/printk.h>
#include <tovra/highmem.h>
#include <tovra/net_utils.h>
#include <tovra/scatterlist.h>
#include <tovra/textsearch.h>
#include <tovra/byteorder.h>
#include <tovra/sock.h>
#include "skb_internal.h"

using namespace skb_core;

namespace {

constexpr int min_int(int a, int b) { return a < b ? a : b; }

} // namespace

// offset counts from skb->data and may be negative, as far back as the start of the headroom. The
// upper bound is a subtraction so that offset + len cannot overflow: with skb->len 100 and len 40,
// offset 60 passes and 61 gives -EFAULT.
extern "C" int skb_copy_bits(const struct sk_buff *skb, int offset, void *to, int len)
{
    if (len < 0 || offset > (int)skb->len - len)
        return -EFAULT;
    // Headroom bytes are reachable only through the linear part.
    if (offset < -(int)skb_headroom(skb))
        return -EFAULT;
    u8 *dst = (u8 *)to;
    // pos is the number of bytes handled before this piece. A frag list member is a packet of its
    // own, so it is copied by recursion with an offset relative to that member.
    return walk_bytes<false>(skb, offset, len, 0,
        [&](const u8 *p, int n, int pos) { memcpy(dst + pos, p, n); return 0; },
        [&](const struct sk_buff *f, int off, int n, int pos) {
            return skb_copy_bits(f, off, dst + pos, n);
        });
}
EXPORT_SYMBOL(skb_copy_bits);

// The bytes are written where they lie, with no private copy made first, so the change shows in
// other buffers that share this head or these pages. A caller for whom that matters must unshare
// beforehand.
extern "C" int skb_store_bits(struct sk_buff *skb, int offset, const void *from, int len)
{
    if (len < 0 || offset > (int)skb->len - len)
        return -EFAULT;
    if (offset < -(int)skb_headroom(skb))
        return -EFAULT;
    const u8 *src = (const u8 *)from;
    return walk_bytes<false>(skb, offset, len, 0,
        [&](u8 *p, int n, int pos) { memcpy(p, src + pos, n); return 0; },
        [&](const struct sk_buff *f, int off, int n, int pos) {
            return skb_store_bits((struct sk_buff *)f, off, src + pos, n);
        });
}
EXPORT_SYMBOL(skb_store_bits);

extern "C" __wsum __skb_checksum(const struct sk_buff *skb, int offset, int len, __wsum csum,
                                 const struct skb_checksum_ops *ops)
{
    // The caller must pass a range inside the packet.
    BUG_ON(len < 0 || offset > (int)skb->len - len || offset < -(int)skb_headroom(skb));
    int err = walk_bytes<false>(skb, offset, len, 0,
        [&](const u8 *p, int n, int pos) {
            // The first piece continues the caller's csum. A later one is summed from zero and
            // joined by its position, because a 16-bit sum depends on whether a block starts at an
            // even or odd byte: after a 3-byte piece, the next bytes fall in the opposite halves
            // of their words.
            if (pos == 0)
                csum = ops->update(p, n, csum);
            else
                csum = ops->combine(csum, ops->update(p, n, 0), pos, n);
            return 0;
        },
        [&](const struct sk_buff *f, int off, int n, int pos) {
            __wsum csum2 = __skb_checksum(f, off, n, 0, ops);
            csum = ops->combine(csum, csum2, pos, n);
            return 0;
        });
    BUG_ON(err);
    return csum;
}
EXPORT_SYMBOL(__skb_checksum);

extern "C" __wsum skb_checksum(const struct sk_buff *skb, int offset, int len, __wsum csum)
{
    static const struct skb_checksum_ops ops = {
        .update = csum_partial_ext,
        .combine = csum_block_add_ext,
    };
    return __skb_checksum(skb, offset, len, csum, &ops);
}
EXPORT_SYMBOL(skb_checksum);

extern "C" __wsum skb_copy_and_csum_bits(const struct sk_buff *skb, int offset, u8 *to, int len,
                                         __wsum csum)
{
    BUG_ON(len < 0 || offset > (int)skb->len - len || offset < -(int)skb_headroom(skb));
    int err = walk_bytes<false>(skb, offset, len, 0,
        [&](const u8 *p, int n, int pos) {
            if (pos == 0)
                csum = csum_partial_copy_nocheck(p, to, n, csum);
            else
                csum = csum_block_add(csum, csum_partial_copy_nocheck(p, to + pos, n, 0), pos);
            return 0;
        },
        [&](const struct sk_buff *f, int off, int n, int pos) {
            __wsum csum2 = skb_copy_and_csum_bits(f, off, to + pos, n, 0);
            csum = csum_block_add(csum, csum2, pos);
            return 0;
        });
    BUG_ON(err);
    return csum;
}
EXPORT_SYMBOL(skb_copy_and_csum_bits);

// Finishes a partial checksum in the copy and leaves the packet itself unchanged. Without
// CHECKSUM_PARTIAL the split merely falls at the end of the linear part, and the sum is dropped.
extern "C" void skb_copy_and_csum_dev(const struct sk_buff *skb, u8 *to)
{
    long csstart;
    if (skb->ip_summed == CHECKSUM_PARTIAL)
        csstart = skb_checksum_start_offset(skb);
    else
        csstart = skb_headlen(skb);
    BUG_ON(csstart < 0 || csstart > (long)skb_headlen(skb));
    skb_copy_from_linear_data(skb, to, (unsigned int)csstart);
    __wsum csum = 0;
    if (csstart != (long)skb->len)
        csum = skb_copy_and_csum_bits(skb, (int)csstart, to + csstart, (int)(skb->len - csstart), 0);
    if (skb->ip_summed == CHECKSUM_PARTIAL) {
        // The checksum field took part in the sum with the value it held, which for a partial
        // checksum is the pseudo-header sum. With csstart 34 and csum_offset 16 the result goes to
        // to + 50, by memcpy since that address may be unaligned.
        long csstuff = csstart + skb->csum_offset;
        __sum16 folded = csum_fold(csum);
        memcpy(to + csstuff, &folded, sizeof(folded));
    }
}
EXPORT_SYMBOL(skb_copy_and_csum_dev);

// len must lie in the linear part: with skb->len 100 and data_len 60, a pull of 50 leaves 50, less
// than data_len, and hits the second BUG_ON. The removed bytes are subtracted from the sum while
// skb->data still points at them.
extern "C" unsigned char *skb_pull_rcsum(struct sk_buff *skb, unsigned int len)
{
    BUG_ON(len > skb->len);
    skb->len -= len;
    BUG_ON(skb->len < skb->data_len);
    if (skb->ip_summed == CHECKSUM_COMPLETE)
        skb->csum = csum_sub(skb->csum, csum_partial(skb->data, (int)len, 0));
    return skb->data += len;
}
EXPORT_SYMBOL_GPL(skb_pull_rcsum);

// Moves delta bytes from the fragments and frag list to the end of the linear part. Returns the
// new tail, or null with the lengths still describing the packet as before. The head may be
// replaced, so pointers into it must be derived again afterwards.
extern "C" unsigned char *__pskb_pull_tail(struct sk_buff *skb, int delta)
{
    // Never more than the paged bytes: the rest does not exist.
    if (delta < 0 || (unsigned int)delta > skb->data_len)
        return nullptr;
    // eat is first the shortfall in tailroom: 50 bytes free and delta 80 give 30, so 30 + 128 =
    // 158 bytes are requested. A cloned head is replaced even when there is room, since its
    // tailroom and fragment array are about to be written.
    int eat = (int)((skb->tail + delta) - skb->end);
    if (eat > 0 || skb_cloned(skb)) {
        if (pskb_expand_head(skb, 0, eat > 0 ? eat + 128 : 0, GFP_ATOMIC))
            return nullptr;
    }
    // The copy must come before the fragments are released, as that may drop the last reference to
    // the pages read here.
    if (skb_copy_bits(skb, (int)skb_headlen(skb), skb_tail_pointer(skb), delta))
        BUG();

    // Fragments hold the first bytes pulled; only what they lack comes from
    // the frag list.
    if (!skb_has_frag_list(skb))
        goto pull_pages;
    // Finds how much of delta the fragments cannot supply. With fragments of 100 and 200 bytes,
    // delta 350 leaves 50 for the frag list, while delta 300 is met by the second fragment and
    // leaves the list alone.
    eat = delta;
    for (int i = 0; i < skb_shinfo(skb)->nr_frags; i++) {
        int size = (int)skb_frag_size(&skb_shinfo(skb)->frags[i]);
        if (size >= eat)
            goto pull_pages;
        eat -= size;
    }
    {
        // insp becomes the first member that stays. Nothing is unlinked until this loop is over,
        // so a failed clone or pull returns with the list still whole.
        struct sk_buff *list = skb_shinfo(skb)->frag_list;
        struct sk_buff *clone = nullptr;
        struct sk_buff *insp = nullptr;
        do {
            BUG_ON(!list);
            if ((int)list->len <= eat) {
                eat -= (int)list->len;
                list = list->next;
                insp = list;
            } else {
                // Pulling changes the member's data pointer and length, which its other holders
                // would see, so a clone is pulled instead. insp moves past the original so that
                // the loop below releases it too.
                if (skb_shared(list)) {
                    clone = skb_clone(list, GFP_ATOMIC);
                    if (!clone)
                        return nullptr;
                    insp = list->next;
                    list = clone;
                } else {
                    insp = list;
                }
                if (!pskb_pull(list, (unsigned int)eat)) {
                    kfree_skb(clone);
                    return nullptr;
                }
                break;
            }
        } while (eat);

        // The members eaten whole go; a clone takes its original's place.
        while ((list = skb_shinfo(skb)->frag_list) != insp) {
            skb_shinfo(skb)->frag_list = list->next;
            kfree_skb(list);
        }
        if (clone) {
            clone->next = list;
            skb_shinfo(skb)->frag_list = clone;
        }
    }

pull_pages:
    // Fragments supply the first bytes, so the count starts again from delta. With fragments of
    // 100, 200 and 300 bytes and delta 150, the first is released, the second moves to slot 0 with
    // its offset raised by 50 and size 150, and the third moves to slot 1 unchanged.
    eat = delta;
    {
        int k = 0;
        for (int i = 0; i < skb_shinfo(skb)->nr_frags; i++) {
            int size = (int)skb_frag_size(&skb_shinfo(skb)->frags[i]);
            if (size <= eat) {
                skb_frag_unref(skb, i);
                eat -= size;
            } else {
                skb_shinfo(skb)->frags[k] = skb_shinfo(skb)->frags[i];
                if (eat) {
                    skb_shinfo(skb)->frags[k].page_offset += eat;
                    skb_frag_size_sub(&skb_shinfo(skb)->frags[k], eat);
                    eat = 0;
                }
                k++;
            }
        }
        skb_shinfo(skb)->nr_frags = (unsigned char)k;
    }
    // skb->len stays as it is, because the bytes only changed place.
    skb->tail += delta;
    skb->data_len -= delta;
    return skb_tail_pointer(skb);
}
EXPORT_SYMBOL(__pskb_pull_tail);

namespace {

// len falls in the frag list, offset bytes before it: shared members are
// replaced by clones, the member holding len is trimmed and later ones go.
int trim_frag_list(struct sk_buff *skb, int offset, unsigned int len)
{
    struct sk_buff **fragp;
    struct sk_buff *frag;
    // fragp is the link leading to the current member, so a clone can replace it without a search
    // for the predecessor. With offset 1000, three members of 500 bytes and len 1700, the first
    // stays whole, the second is trimmed to 200 and the third is freed.
    for (fragp = &skb_shinfo(skb)->frag_list; (frag = *fragp) != nullptr; fragp = &frag->next) {
        int end = offset + (int)frag->len;
        if (skb_shared(frag)) {
            struct sk_buff *nfrag = skb_clone(frag, GFP_ATOMIC);
            if (unlikely(!nfrag))
                return -ENOMEM;
            nfrag->next = frag->next;
            consume_skb(frag);
            frag = nfrag;
            *fragp = frag;
        }
        if (end < (int)len) {
            offset = end;
            continue;
        }
        int err;
        if (end > (int)len && unlikely((err = pskb_trim(frag, len - offset))))
            return err;
        if (frag->next) {
            kfree_skb_list(frag->next);
            frag->next = nullptr;
        }
        break;
    }
    return 0;
}

} // namespace

// len must not exceed skb->len. An error returns before done, so skb->len and data_len keep their
// old values, though the head may already be a new private one.
extern "C" int ___pskb_trim(struct sk_buff *skb, unsigned int len)
{
    int offset = (int)skb_headlen(skb);
    int nfrags = skb_shinfo(skb)->nr_frags;
    int i;
    int err;
    if (skb_cloned(skb) && unlikely((err = pskb_expand_head(skb, 0, 0, GFP_ATOMIC))))
        return err;

    // The fragment in which len falls is cut; everything after it goes.
    i = 0;
    // With len inside the linear part, i stays 0 and all fragments go. With 100 linear bytes,
    // fragments of 200 and 300 and len 250, the first fragment ends at 300 and is cut to 150; i
    // has moved past it, so only the second is released.
    if (offset < (int)len) {
        bool in_frags = false;
        for (; i < nfrags; i++) {
            int end = offset + (int)skb_frag_size(&skb_shinfo(skb)->frags[i]);
            if (end < (int)len) {
                offset = end;
                continue;
            }
            skb_frag_size_set(&skb_shinfo(skb)->frags[i++], len - offset);
            in_frags = true;
            break;
        }
        if (!in_frags) {
            int err2 = trim_frag_list(skb, offset, len);
            if (err2)
                return err2;
            goto done;
        }
    }
    skb_shinfo(skb)->nr_frags = (unsigned char)i;
    for (; i < nfrags; i++)
        skb_frag_unref(skb, i);
    if (skb_has_frag_list(skb)) {
        kfree_skb_list(skb_shinfo(skb)->frag_list);
        skb_frag_list_init(skb);
    }

done:
    // For a cut in paged data both lengths shrink by the same amount, which keeps the linear
    // part's size. Otherwise no paged byte is left and the tail moves back to len.
    if (len > skb_headlen(skb)) {
        skb->data_len -= skb->len - len;
        skb->len = len;
    } else {
        skb->len = len;
        skb->data_len = 0;
        skb_set_tail_pointer(skb, (int)len);
    }
    return 0;
}
EXPORT_SYMBOL(___pskb_trim);

// Gives the packet private, writable buffers with at least tailbits bytes free behind the last
// one, which trailer returns. The result counts skb itself plus each frag list member. For a
// cloned head without fragments the pull has delta 0 but still makes the head private. On -ENOMEM,
// copies already linked in stay.
extern "C" int skb_cow_data(struct sk_buff *skb, int tailbits, struct sk_buff **trailer)
{
    // All fragment bytes come into the linear part first.
    if ((skb_cloned(skb) || skb_shinfo(skb)->nr_frags) &&
        !__pskb_pull_tail(skb, (int)(skb_pagelen(skb) - skb_headlen(skb))))
        return -ENOMEM;

    if (!skb_has_frag_list(skb)) {
        if (skb_tailroom(skb) < tailbits &&
            pskb_expand_head(skb, 0, tailbits - skb_tailroom(skb) + 128, GFP_ATOMIC))
            return -ENOMEM;
        *trailer = skb;
        return 1;
    }

    int elt = 1;
    struct sk_buff **skb_p = &skb_shinfo(skb)->frag_list;
    bool copyflag = false;
    struct sk_buff *skb1;
    while ((skb1 = *skb_p) != nullptr) {
        int ntail = 0;
        // Once a shared member is met, every member from there on is copied.
        if (skb_shared(skb1))
            copyflag = true;
        // Only the last member needs tailroom, and a nonzero ntail forces its copy. Paged data
        // calls for one too, since the free space must directly follow the last data byte.
        if (tailbits > 0 && !skb1->next &&
            (skb_shinfo(skb1)->nr_frags || skb_has_frag_list(skb1) || skb_tailroom(skb1) < tailbits))
            ntail = tailbits + 128;

        if (copyflag || skb_cloned(skb1) || ntail || skb_shinfo(skb1)->nr_frags ||
            skb_has_frag_list(skb1)) {
            struct sk_buff *skb2;
            if (ntail == 0)
                skb2 = skb_copy(skb1, GFP_ATOMIC);
            else
                skb2 = skb_copy_expand(skb1, (int)skb_headroom(skb1), ntail, GFP_ATOMIC);
            if (unlikely(!skb2))
                return -ENOMEM;
            // The copy takes over the member's socket charge.
            if (skb1->sk)
                skb_set_owner_w(skb2, skb1->sk);
            skb2->next = skb1->next;
            *skb_p = skb2;
            kfree_skb(skb1);
            skb1 = skb2;
        }
        elt++;
        *trailer = skb1;
        skb_p = &skb1->next;
    }
    return elt;
}
EXPORT_SYMBOL_GPL(skb_cow_data);

// One entry per contiguous block: linear bytes name the page that holds
// them, fragment bytes their own page.
extern "C" int __skb_to_sgvec(struct sk_buff *skb, struct scatterlist *sg, int offset, int len)
{
    // start is the packet position where the current block begins; offset and len describe what is
    // still to be mapped. With 100 linear bytes, offset 50 and len 100, the first entry covers 50
    // linear bytes and the second the first 50 bytes of fragment 0.
    int start = (int)skb_headlen(skb);
    int copy = start - offset;
    int elt = 0;
    if (copy > 0) {
        if (copy > len)
            copy = len;
        sg_set_buf(sg, skb->data + offset, (unsigned int)copy);
        elt++;
        if ((len -= copy) == 0)
            return elt;
        offset += copy;
    }
    for (int i = 0; i < skb_shinfo(skb)->nr_frags; i++) {
        const skb_frag_t *frag = &skb_shinfo(skb)->frags[i];
        WARN_ON(start > offset + len);
        int end = start + (int)skb_frag_size(frag);
        if ((copy = end - offset) > 0) {
            if (copy > len)
                copy = len;
            sg_set_page(&sg[elt], skb_frag_page(frag), (unsigned int)copy,
                        frag->page_offset + (unsigned int)(offset - start));
            elt++;
            if (!(len -= copy))
                return elt;
            offset += copy;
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
            // The member numbers its bytes from 0, hence offset - start. The nested call sets no
            // end mark; skb_to_sgvec sets one for the finished list.
            elt += __skb_to_sgvec(frag_iter, sg + elt, offset - start, copy);
            if ((len -= copy) == 0)
                return elt;
            offset += copy;
        }
        start = end;
    }
    BUG_ON(len);
    return elt;
}

extern "C" int skb_to_sgvec(struct sk_buff *skb, struct scatterlist *sg, int offset, int len)
{
    int nsg = __skb_to_sgvec(skb, sg, offset, len);
    sg_mark_end(&sg[nsg - 1]);
    return nsg;
}
EXPORT_SYMBOL_GPL(skb_to_sgvec);

// ---- Block-wise reading -------------------------------------------------------

extern "C" void skb_prepare_seq_read(struct sk_buff *skb, unsigned int from, unsigned int to,
                                     struct skb_seq_state *st)
{
    st->lower_offset = from;
    st->upper_offset = to;
    st->root_skb = st->cur_skb = skb;
    st->frag_idx = st->stepped_offset = 0;
    st->frag_data = nullptr;
}
EXPORT_SYMBOL(skb_prepare_seq_read);

// Returns the length of the block at data, or 0 at the end. consumed counts from lower_offset; a
// caller may stop inside a block and get the rest on the next call. A fragment's mapping outlives
// the call, so a caller that gives up before getting 0 must call skb_abort_seq_read. Blocks are
// not cut at upper_offset.
extern "C" unsigned int skb_seq_read(unsigned int consumed, const u8 **data,
                                     struct skb_seq_state *st)
{
    unsigned int abs_offset = consumed + st->lower_offset;
    if (unlikely(abs_offset >= st->upper_offset)) {
        if (st->frag_data) {
            kunmap_atomic(st->frag_data);
            st->frag_data = nullptr;
        }
        return 0;
    }

next_skb:
    unsigned int block_limit = skb_headlen(st->cur_skb) + st->stepped_offset;
    // Once a fragment is mapped, stepped_offset already includes the linear part and block_limit
    // is too high here; the frag_data test keeps the read in the fragment.
    if (abs_offset < block_limit && !st->frag_data) {
        *data = st->cur_skb->data + (abs_offset - st->stepped_offset);
        return block_limit - abs_offset;
    }
    // Adds the linear length once, on leaving the linear part. Reading from 0 with 100 linear
    // bytes and a fragment of 200, consumed 0 yields 100 bytes, consumed 100 yields 200, and
    // consumed 150 finds the fragment still mapped and yields its last 150.
    if (st->frag_idx == 0 && !st->frag_data)
        st->stepped_offset += skb_headlen(st->cur_skb);

    while (st->frag_idx < skb_shinfo(st->cur_skb)->nr_frags) {
        const skb_frag_t *frag = &skb_shinfo(st->cur_skb)->frags[st->frag_idx];
        block_limit = skb_frag_size(frag) + st->stepped_offset;
        if (abs_offset < block_limit) {
            if (!st->frag_data)
                st->frag_data = (u8 *)kmap_atomic(skb_frag_page(frag));
            *data = st->frag_data + frag->page_offset + (abs_offset - st->stepped_offset);
            return block_limit - abs_offset;
        }
        if (st->frag_data) {
            kunmap_atomic(st->frag_data);
            st->frag_data = nullptr;
        }
        st->frag_idx++;
        st->stepped_offset += skb_frag_size(frag);
    }
    if (st->frag_data) {
        kunmap_atomic(st->frag_data);
        st->frag_data = nullptr;
    }

    // stepped_offset is carried into the next buffer, as positions count from the start of the
    // root, while frag_idx starts again for each buffer.
    if (st->root_skb == st->cur_skb && skb_has_frag_list(st->root_skb)) {
        st->cur_skb = skb_shinfo(st->root_skb)->frag_list;
        st->frag_idx = 0;
        goto next_skb;
    } else if (st->cur_skb->next) {
        st->cur_skb = st->cur_skb->next;
        st->frag_idx = 0;
        goto next_skb;
    }
    return 0;
}
EXPORT_SYMBOL(skb_seq_read);

extern "C" void skb_abort_seq_read(struct skb_seq_state *st)
{
    if (st->frag_data) {
        kunmap_atomic(st->frag_data);
        st->frag_data = nullptr;
    }
}
EXPORT_SYMBOL(skb_abort_seq_read);

#define TS_SKB_CB(state) ((struct skb_seq_state *)&((state)->cb))
static_assert(sizeof(struct skb_seq_state) <= sizeof(((struct ts_state *)0)->cb));

extern "C" unsigned int skb_ts_get_next_block(unsigned int offset, const u8 **text,
                                              struct ts_config *conf, struct ts_state *state)
{
    return skb_seq_read(offset, text, TS_SKB_CB(state));
}

extern "C" void skb_ts_finish(struct ts_config *conf, struct ts_state *state)
{
    skb_abort_seq_read(TS_SKB_CB(state));
}

extern "C" unsigned int skb_find_text(struct sk_buff *skb, unsigned int from, unsigned int to,
                                      struct ts_config *config, struct ts_state *state)
{
    config->get_next_block = skb_ts_get_next_block;
    config->finish = skb_ts_finish;
    skb_prepare_seq_read(skb, from, to, TS_SKB_CB(state));
    unsigned int ret = textsearch_find(config, state);
    // The result counts from from. As blocks are not cut at to, a match may lie beyond it: with
    // from 10 and to 50, a match at 41 becomes UINT_MAX.
    return ret <= to - from ? ret : UINT_MAX;
}
EXPORT_SYMBOL(skb_find_text);

// ---- Checksum set-up -----------------------------------------------------------

extern "C" bool skb_partial_csum_set(struct sk_buff *skb, u16 start, u16 off)
{
    // The whole 2-byte field must be linear: start 34 and off 16 put it at bytes 50 and 51, so 52
    // linear bytes are the least that passes. The comparison is signed because the limit is
    // negative for a linear length below 2.
    if (unlikely(start > skb_headlen(skb)) || unlikely((int)start + off > (int)skb_headlen(skb) - 2)) {
        if (net_ratelimit())
            printk(KERN_WARNING "skbuff: bad partial csum: csum=%u/%u len=%u\n", start, off,
                   skb_headlen(skb));
        return false;
    }
    skb->ip_summed = CHECKSUM_PARTIAL;
    // csum_start counts from skb->head but start from skb->data: a headroom of 64 and start 34
    // give 98.
    skb->csum_start = (__u16)(skb_headroom(skb) + start);
    skb->csum_offset = off;
    skb_set_transport_header(skb, start);
    return true;
}
EXPORT_SYMBOL_GPL(skb_partial_csum_set);

namespace {

constexpr __be16 ETH_P_IP_BE = cpu_to_be16(0x0800);
constexpr __be16 ETH_P_IPV6_BE = cpu_to_be16(0x86DD);
constexpr int IPPROTO_TCP_NR = 6;
constexpr int IPPROTO_UDP_NR = 17;
constexpr int TCP_CSUM_OFF = 16;
constexpr int UDP_CSUM_OFF = 6;

} // namespace

// Makes len bytes linear, pulling at most max bytes.
extern "C" int skb_maybe_pull_tail(struct sk_buff *skb, unsigned int len, unsigned int max)
{
    // max is the linear length aimed at, not the number of bytes to move. With 14 linear bytes,
    // len 20, max 128 and skb->len 90, 76 bytes are pulled, and later calls for headers within
    // them return here. Callers must read skb->data again, as the head may have moved.
    if (skb_headlen(skb) >= len)
        return 0;
    if (max > skb->len)
        max = skb->len;
    if (max <= skb_headlen(skb) || !__pskb_pull_tail(skb, (int)(max - skb_headlen(skb))))
        return max <= skb_headlen(skb) ? -EPROTO : -ENOMEM;
    if (skb_headlen(skb) < len)
        return -EPROTO;
    return 0;
}

namespace {

u16 get_be16(const u8 *p) { return (u16)(p[0] << 8 | p[1]); }

// Stores the folded pseudo-header sum (not complemented) into the field.
void store_pseudo_sum(struct sk_buff *skb, __sum16 magic)
{
    // The magic functions return a complemented sum, and inverting it restores the plain one.
    // csum_start must be set by then, so set_transport_csum has to run first.
    __sum16 v = (__sum16)~magic;
    memcpy(skb->head + skb->csum_start + skb->csum_offset, &v, sizeof(v));
}

// Points the partial checksum at the TCP or UDP header at off, pulling the
// header into the linear part first: 0, -EPROTO for other protocols or a
// pull's error.
int set_transport_csum(struct sk_buff *skb, unsigned int off, int proto, unsigned int max_pull)
{
    unsigned int need;
    int field;
    // The fixed header is made linear as a whole: TCP at off 20 needs 40 linear bytes and has its
    // checksum at 36.
    if (proto == IPPROTO_TCP_NR) {
        need = off + 20;
        field = TCP_CSUM_OFF;
    } else if (proto == IPPROTO_UDP_NR) {
        need = off + 8;
        field = UDP_CSUM_OFF;
    } else {
        return -EPROTO;
    }
    int err = skb_maybe_pull_tail(skb, need, max_pull);
    if (err < 0)
        return err;
    return skb_partial_csum_set(skb, (u16)off, (u16)field) ? 0 : -EPROTO;
}

constexpr unsigned int IP_MAX_PULL = 128;

int skb_checksum_setup_ip(struct sk_buff *skb, bool recalculate)
{
    int err = skb_maybe_pull_tail(skb, 20, IP_MAX_PULL);
    if (err < 0)
        return err;
    const u8 *iph = skb->data;
    // More-fragments bit or a fragment offset.
    if (get_be16(iph + 6) & 0x3fff)
        return -EPROTO;
    // The low four bits count 4-byte words: 0x45 gives 20 bytes, 0x46 gives 24 with one word of
    // options.
    unsigned int off = (iph[0] & 0x0f) * 4u;
    if (off < 20)
        return -EPROTO;
    int proto = iph[9];
    err = set_transport_csum(skb, off, proto, IP_MAX_PULL);
    if (err < 0)
        return err;
    if (recalculate) {
        // The pull in set_transport_csum may have replaced the head, which leaves the earlier iph
        // stale.
        iph = skb->data;
        __be32 saddr, daddr;
        memcpy(&saddr, iph + 12, 4);
        memcpy(&daddr, iph + 16, 4);
        store_pseudo_sum(skb, csum_tcpudp_magic(saddr, daddr, (unsigned short)(skb->len - off),
                                                (unsigned short)proto, 0));
    }
    return 0;
}

// This also limits the header chain: a header that ends past byte 256 and is not yet linear gives
// -EPROTO.
constexpr unsigned int IPV6_MAX_PULL = 256;

int skb_checksum_setup_ipv6(struct sk_buff *skb, bool recalculate)
{
    unsigned int off = 40;
    int err = skb_maybe_pull_tail(skb, off, IPV6_MAX_PULL);
    if (err < 0)
        return err;
    int nexthdr = skb->data[6];
    // The end of the packet as its header states it. A chain that runs past this leaves the loop
    // with done still false and is refused.
    unsigned int len = 40 + get_be16(skb->data + 4);
    bool fragment = false;
    bool done = false;
    while (off <= len && !done) {
        switch (nexthdr) {
        case 0:     // hop-by-hop
        case 43:    // routing
        case 60:    // destination options
            err = skb_maybe_pull_tail(skb, off + 2, IPV6_MAX_PULL);
            if (err < 0)
                return err;
            nexthdr = skb->data[off];
            // The length byte leaves out the first 8 bytes: 0 means 8 bytes, 1 means 16.
            off += (skb->data[off + 1] + 1u) * 8u;
            break;
        case 51:    // authentication
            err = skb_maybe_pull_tail(skb, off + 12, IPV6_MAX_PULL);
            if (err < 0)
                return err;
            nexthdr = skb->data[off];
            off += (skb->data[off + 1] + 2u) * 4u;
            break;
        case 44: {  // fragment
            err = skb_maybe_pull_tail(skb, off + 8, IPV6_MAX_PULL);
            if (err < 0)
                return err;
            nexthdr = skb->data[off];
            // The mask covers the 13 offset bits and the more-fragments bit but not the two
            // reserved ones. A fragment header with both parts zero holds a whole packet and is
            // accepted.
            if (get_be16(skb->data + off + 2) & 0xfff9)
                fragment = true;
            off += 8;
            break;
        }
        default:
            done = true;
            break;
        }
    }
    if (!done || fragment)
        return -EPROTO;
    err = set_transport_csum(skb, off, nexthdr, IPV6_MAX_PULL);
    if (err < 0)
        return err;
    if (recalculate) {
        const u8 *ip6 = skb->data;
        // The protocol is the one that ended the walk, not the fixed header's next-header byte,
        // and the length leaves out the extension headers.
        store_pseudo_sum(skb, csum_ipv6_magic((const struct in6_addr *)(ip6 + 8),
                                              (const struct in6_addr *)(ip6 + 24),
                                              skb->len - off, (unsigned short)nexthdr, 0));
    }
    return 0;
}

} // namespace

// Expects skb->data at the network header and points the partial checksum at the TCP or UDP header
// behind it. With recalculate the field is also seeded with the pseudo-header sum; otherwise its
// content is left alone. Returns 0, -EPROTO for a packet it cannot handle, or -ENOMEM.
extern "C" int skb_checksum_setup(struct sk_buff *skb, bool recalculate)
{
    if (skb->protocol == ETH_P_IP_BE)
        return skb_checksum_setup_ip(skb, recalculate);
    if (skb->protocol == ETH_P_IPV6_BE)
        return skb_checksum_setup_ipv6(skb, recalculate);
    return -EPROTO;
}
EXPORT_SYMBOL(skb_checksum_setup);
