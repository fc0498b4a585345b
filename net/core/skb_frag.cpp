// Page fragments: the per-CPU fragment cache and the receive buffers built on
// it, attaching fragments, and moving data between buffers by moving page
// references instead of bytes.
#include <tovra/skbuff.h>
#include <tovra/slab.h>
#include <tovra/export.h>
#include <tovra/printk.h>
#include <tovra/percpu.h>
#include <tovra/locallock.h>
#include <tovra/sock.h>
#include "skb_internal.h"

using namespace skb_core;

namespace {

// References the cache holds on a page for fragments not yet handed out.
constexpr unsigned int NETDEV_PAGECNT_MAX_BIAS = 32768;
constexpr unsigned int NETDEV_FRAG_PAGE_MAX_ORDER = 3;
constexpr unsigned int NETDEV_FRAG_PAGE_MAX_SIZE = PAGE_SIZE << NETDEV_FRAG_PAGE_MAX_ORDER;

} // namespace

DEFINE_PER_CPU(struct netdev_alloc_cache, netdev_alloc_cache);
DEFINE_LOCAL_IRQ_LOCK(netdev_alloc_lock);

namespace {

// A fresh page for the cache: order 3 down to a single page.
bool frag_refill(struct netdev_alloc_cache *nc, gfp_t gfp_mask)
{
    // Failure of a higher order is expected and kept quiet, since a smaller one is tried next.
    // __GFP_COMP makes the block one compound page, so that fragments anywhere in it share the
    // head page's count. On failure nc is left untouched.
    for (int order = NETDEV_FRAG_PAGE_MAX_ORDER; order >= 0; order--) {
        gfp_t gfp = gfp_mask;
        if (order)
            gfp |= __GFP_COMP | __GFP_NOWARN;
        struct page *page = alloc_pages(gfp, (unsigned int)order);
        if (page) {
            nc->frag.page = page;
            nc->frag.size = (__u16)(PAGE_SIZE << order);
            return true;
        }
    }
    return false;
}

// Overwrites the page count, so it may run only while no fragment of the page is in use: on a
// fresh page, or once the count shows that the cache holds the remaining references.
void frag_reset(struct netdev_alloc_cache *nc)
{
    atomic_set(&nc->frag.page->_count, (int)NETDEV_PAGECNT_MAX_BIAS);
    nc->pagecnt_bias = NETDEV_PAGECNT_MAX_BIAS;
    nc->frag.offset = 0;
}

} // namespace

extern "C" void *__netdev_alloc_frag(unsigned int fragsz, gfp_t gfp_mask)
{
    // No page of the cache could ever hold it.
    if (unlikely(fragsz == 0 || fragsz > NETDEV_FRAG_PAGE_MAX_SIZE))
        return nullptr;
    void *data = nullptr;
    local_lock(netdev_alloc_lock);
    struct netdev_alloc_cache *nc = this_cpu_ptr(&netdev_alloc_cache);
    if (unlikely(!nc->frag.page)) {
        if (!frag_refill(nc, gfp_mask))
            goto out;
        frag_reset(nc);
    }
    // The references tell whether the page can be reused. After 5 fragments the bias is 32763. If
    // all 5 were released, the count is 32763 as well and the page starts over. If 2 were, the
    // count is 32766, and subtracting the bias leaves 3 for the fragments still out. The
    // subtraction's own zero test catches a last release that comes after the read.
    if (nc->frag.offset + fragsz > nc->frag.size) {
        struct page *page = nc->frag.page;
        // No fragment in use: the same page starts over. Otherwise the
        // page belongs to its outstanding fragments now.
        if (atomic_read(&page->_count) == (int)nc->pagecnt_bias ||
            atomic_sub_and_test((int)nc->pagecnt_bias, &page->_count)) {
            frag_reset(nc);
        } else {
            // Cleared first, so that a failed refill leaves an empty cache and not a page it has
            // given up.
            nc->frag.page = nullptr;
            if (!frag_refill(nc, gfp_mask))
                goto out;
            frag_reset(nc);
        }
        // A smaller fallback page may still be too small.
        if (fragsz > nc->frag.size)
            goto out;
    }
    data = (char *)page_address(nc->frag.page) + nc->frag.offset;
    nc->frag.offset = (__u16)(nc->frag.offset + fragsz);
    // The caller receives one of the references the cache already holds, so the shared page count
    // need not be touched for each fragment. It is given back with put_page on the head page.
    nc->pagecnt_bias--;
out:
    local_unlock(netdev_alloc_lock);
    return data;
}

extern "C" void *netdev_alloc_frag(unsigned int fragsz)
{
    return __netdev_alloc_frag(fragsz, GFP_ATOMIC | __GFP_COLD);
}
EXPORT_SYMBOL(netdev_alloc_frag);

extern "C" struct sk_buff *__netdev_alloc_skb(struct net_device *dev, unsigned int length,
                                              gfp_t gfp_mask)
{
    struct sk_buff *skb = nullptr;
    if (length > INT_MAX / 2)
        return nullptr;
    // One fragment holds the headroom, the data and the shared info behind them. The limit on
    // length above keeps this sum from overflowing.
    unsigned int fragsz = SKB_DATA_ALIGN(length + NET_SKB_PAD) + SKB_SHINFO_ALIGNED;
    if (fragsz <= PAGE_SIZE && !(gfp_mask & (__GFP_WAIT | __GFP_DMA))) {
        if (sk_memalloc_socks())
            gfp_mask |= __GFP_MEMALLOC;
        void *data = __netdev_alloc_frag(fragsz, gfp_mask);
        if (data) {
            // build_skb uses the fragment as the buffer's head. If it fails, the fragment's
            // reference is still ours to drop, on the head page because data may lie in a later
            // page of the block.
            skb = build_skb(data, fragsz);
            if (unlikely(!skb))
                put_page(virt_to_head_page(data));
        }
    } else {
        skb = __alloc_skb(length + NET_SKB_PAD, gfp_mask, SKB_ALLOC_RX, -1);
    }
    if (likely(skb)) {
        skb_reserve(skb, NET_SKB_PAD);
        skb->dev = dev;
    }
    return skb;
}
EXPORT_SYMBOL(__netdev_alloc_skb);

extern "C" void skb_add_rx_frag(struct sk_buff *skb, int i, struct page *page, int off, int size,
                                unsigned int truesize)
{
    skb_fill_page_desc(skb, i, page, off, size);
    // size counts payload and truesize the memory behind it: 1500 bytes in a 2048-byte buffer add
    // 1500 to both lengths and 2048 to truesize.
    skb->len += size;
    skb->data_len += size;
    skb->truesize += truesize;
}
EXPORT_SYMBOL(skb_add_rx_frag);

// For bytes that directly follow fragment i in the same page. No entry is added and no page
// reference is taken or dropped.
extern "C" void skb_coalesce_rx_frag(struct sk_buff *skb, int i, int size, unsigned int truesize)
{
    skb_frag_size_add(&skb_shinfo(skb)->frags[i], size);
    skb->len += size;
    skb->data_len += size;
    skb->truesize += truesize;
}
EXPORT_SYMBOL(skb_coalesce_rx_frag);

// ---- Moving data between buffers ---------------------------------------------------

namespace {

// With 100 linear bytes, 500 in fragments and len 60, skb1 receives 40 bytes by copy and the
// fragments by moving their entries, 540 in all. The references move along, so none is taken or
// dropped. skb1 needs tailroom for the copied part.
void skb_split_inside_header(struct sk_buff *skb, struct sk_buff *skb1, const u32 len,
                             const int pos)
{
    skb_copy_from_linear_data_offset(skb, (int)len, skb_put(skb1, pos - len), pos - len);
    for (int i = 0; i < skb_shinfo(skb)->nr_frags; i++)
        skb_shinfo(skb1)->frags[i] = skb_shinfo(skb)->frags[i];
    skb_shinfo(skb1)->nr_frags = skb_shinfo(skb)->nr_frags;
    skb_shinfo(skb)->nr_frags = 0;
    skb1->data_len = skb->data_len;
    skb1->len += skb1->data_len;
    skb->data_len = 0;
    skb->len = len;
    skb_set_tail_pointer(skb, (int)len);
}

void skb_split_no_header(struct sk_buff *skb, struct sk_buff *skb1, const u32 len, int pos)
{
    const int nfrags = skb_shinfo(skb)->nr_frags;
    skb_shinfo(skb)->nr_frags = 0;
    skb1->len = skb1->data_len = skb->len - len;
    skb->len = len;
    skb->data_len = len - pos;

    int k = 0;
    for (int i = 0; i < nfrags; i++) {
        int size = (int)skb_frag_size(&skb_shinfo(skb)->frags[i]);
        // With pos 100, fragments of 200 and 300 and len 250, skb keeps 150 bytes of the first;
        // skb1 gets its other 50 and the whole second, 350 in all. A straddling fragment is the
        // first one to go over, so it lands in slot 0.
        if (pos + size > (int)len) {
            skb_shinfo(skb1)->frags[k] = skb_shinfo(skb)->frags[i];
            if (pos < (int)len) {
                // The fragment straddles len: both buffers reference its page.
                skb_frag_ref(skb, i);
                skb_shinfo(skb1)->frags[0].page_offset += len - pos;
                skb_frag_size_sub(&skb_shinfo(skb1)->frags[0], (int)len - pos);
                skb_frag_size_set(&skb_shinfo(skb)->frags[i], len - pos);
                skb_shinfo(skb)->nr_frags++;
            }
            k++;
        } else {
            skb_shinfo(skb)->nr_frags++;
        }
        pos += size;
    }
    skb_shinfo(skb1)->nr_frags = (unsigned char)k;
}

} // namespace

// Leaves the first len bytes in skb and gives the rest to skb1. The fragment array is edited in
// place, so skb's head must not be shared, and truesize is left for the caller to adjust.
extern "C" void skb_split(struct sk_buff *skb, struct sk_buff *skb1, const u32 len)
{
    int pos = (int)skb_headlen(skb);
    skb_shinfo(skb1)->tx_flags = skb_shinfo(skb)->tx_flags & SKBTX_SHARED_FRAG;
    if ((int)len < pos)
        skb_split_inside_header(skb, skb1, len, pos);
    else
        skb_split_no_header(skb, skb1, len, pos);
}
EXPORT_SYMBOL(skb_split);

// A cloned buffer gets a private head before its fragments change.
extern "C" int skb_prepare_for_shift(struct sk_buff *skb)
{
    // Nonzero means failure; a buffer that is not cloned gives 0 without any work.
    return skb_cloned(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC);
}

// Moves shiftlen bytes from the front of skb to the end of tgt and returns shiftlen, or 0 if
// nothing was moved.
extern "C" int skb_shift(struct sk_buff *tgt, struct sk_buff *skb, int shiftlen)
{
    BUG_ON(shiftlen > (int)skb->len);
    // Linear bytes in the source would be skipped over: the stream breaks.
    BUG_ON(skb_headlen(skb));

    int todo = shiftlen;
    int from = 0;
    int to = skb_shinfo(tgt)->nr_frags;
    skb_frag_t *fragfrom = &skb_shinfo(skb)->frags[from];
    skb_frag_t *fragto;

    // The source's first fragment may continue the target's last one; that
    // merge is done only once everything else is known to succeed.
    int merge = -1;
    if (to && skb_can_coalesce(tgt, to, skb_frag_page(fragfrom), fragfrom->page_offset)) {
        merge = to - 1;
        todo -= (int)skb_frag_size(fragfrom);
        // The shift ends inside the first fragment. With 300 bytes there and shiftlen 100, the
        // target's last fragment grows by 100 and the source's starts 100 later with 200 left.
        // Both already hold the page, so no reference changes.
        if (todo < 0) {
            if (skb_prepare_for_shift(skb) || skb_prepare_for_shift(tgt))
                return 0;
            // A new head moved the shared information.
            fragfrom = &skb_shinfo(skb)->frags[from];
            fragto = &skb_shinfo(tgt)->frags[merge];
            skb_frag_size_add(fragto, shiftlen);
            skb_frag_size_sub(fragfrom, shiftlen);
            fragfrom->page_offset += shiftlen;
            goto onlymerged;
        }
        from++;
    }

    // A whole source that cannot fit is refused before any change.
    if (shiftlen == (int)skb->len && (skb_shinfo(skb)->nr_frags - from) > (MAX_SKB_FRAGS - to))
        return 0;
    if (skb_prepare_for_shift(skb) || skb_prepare_for_shift(tgt))
        return 0;

    // Entries are written past the target's count and committed at the end,
    // so a refusal here leaves both buffers as they were.
    while (todo > 0 && from < skb_shinfo(skb)->nr_frags) {
        if (to == MAX_SKB_FRAGS)
            return 0;
        fragfrom = &skb_shinfo(skb)->frags[from];
        fragto = &skb_shinfo(tgt)->frags[to];
        if (todo >= (int)skb_frag_size(fragfrom)) {
            *fragto = *fragfrom;
            todo -= (int)skb_frag_size(fragfrom);
            from++;
            to++;
        } else {
            // The fragment is divided between the two buffers, and the new entry needs a page
            // reference of its own.
            __skb_frag_ref(fragfrom);
            fragto->page = fragfrom->page;
            fragto->page_offset = fragfrom->page_offset;
            skb_frag_size_set(fragto, (unsigned int)todo);
            fragfrom->page_offset += todo;
            skb_frag_size_sub(fragfrom, todo);
            todo = 0;
            to++;
            break;
        }
    }

    skb_shinfo(tgt)->nr_frags = (unsigned char)to;
    if (merge >= 0) {
        // Now the merge put off earlier is done. The target's last fragment already holds this
        // page, so the source's reference is surplus and is dropped.
        fragfrom = &skb_shinfo(skb)->frags[0];
        fragto = &skb_shinfo(tgt)->frags[merge];
        skb_frag_size_add(fragto, (int)skb_frag_size(fragfrom));
        __skb_frag_unref(fragfrom);
    }
    to = 0;
    while (from < skb_shinfo(skb)->nr_frags)
        skb_shinfo(skb)->frags[to++] = skb_shinfo(skb)->frags[from++];
    skb_shinfo(skb)->nr_frags = (unsigned char)to;
    BUG_ON(todo > 0 && !skb_shinfo(skb)->nr_frags);

onlymerged:
    // The target will hardly need its checksum again; the source might, if
    // it is sent again.
    tgt->ip_summed = CHECKSUM_PARTIAL;
    skb->ip_summed = CHECKSUM_PARTIAL;
    skb->len -= shiftlen;
    skb->data_len -= shiftlen;
    skb->truesize -= shiftlen;
    tgt->len += shiftlen;
    tgt->data_len += shiftlen;
    tgt->truesize += shiftlen;
    return shiftlen;
}
EXPORT_SYMBOL(skb_shift);

// On true, to holds the bytes of from. If fragstolen is set, the head's page now belongs to to,
// and the caller may free only the sk_buff of from, not its head. delta_truesize is the memory
// newly charged to to.
extern "C" bool skb_try_coalesce(struct sk_buff *to, struct sk_buff *from, bool *fragstolen,
                                 int *delta_truesize)
{
    *fragstolen = false;
    if (skb_cloned(to))
        return false;
    int len = (int)from->len;
    int delta;
    if (len <= skb_tailroom(to)) {
        BUG_ON(skb_copy_bits(from, 0, skb_put(to, (unsigned int)len), len));
        *delta_truesize = 0;
        return true;
    }
    if (skb_has_frag_list(to) || skb_has_frag_list(from))
        return false;

    if (skb_headlen(from) != 0) {
        // The linear part becomes a fragment and takes one extra slot, so a sum equal to
        // MAX_SKB_FRAGS is refused here but accepted in the branch below.
        if (skb_shinfo(to)->nr_frags + skb_shinfo(from)->nr_frags >= MAX_SKB_FRAGS)
            return false;
        if (skb_head_is_locked(from))
            return false;
        delta = (int)(from->truesize - SKB_DATA_ALIGN(sizeof(struct sk_buff)));
        struct page *page = virt_to_head_page(from->head);
        unsigned int offset = (unsigned int)(from->data - (unsigned char *)page_address(page));
        // No reference is taken, since the one from held on its head passes to to. This entry also
        // has to be counted before the memcpy below, which appends behind nr_frags.
        skb_fill_page_desc(to, skb_shinfo(to)->nr_frags, page, (int)offset,
                           (int)skb_headlen(from));
        *fragstolen = true;
    } else {
        if (skb_shinfo(to)->nr_frags + skb_shinfo(from)->nr_frags > MAX_SKB_FRAGS)
            return false;
        // from has no linear bytes and keeps its head, so the head's share of truesize is not
        // charged to to.
        delta = (int)(from->truesize - SKB_TRUESIZE(skb_end_offset(from)));
    }
    WARN_ON_ONCE(delta < len);

    memcpy(skb_shinfo(to)->frags + skb_shinfo(to)->nr_frags, skb_shinfo(from)->frags,
           skb_shinfo(from)->nr_frags * sizeof(skb_frag_t));
    skb_shinfo(to)->nr_frags = (unsigned char)(skb_shinfo(to)->nr_frags + skb_shinfo(from)->nr_frags);
    // The references move with the entries unless from's head is shared.
    if (!skb_cloned(from))
        skb_shinfo(from)->nr_frags = 0;
    else
        for (int i = 0; i < skb_shinfo(from)->nr_frags; i++)
            skb_frag_ref(from, i);

    to->truesize += delta;
    to->len += len;
    to->data_len += len;
    *delta_truesize = delta;
    return true;
}
EXPORT_SYMBOL(skb_try_coalesce);

// Gives the hlen to pass to skb_zerocopy: how many leading bytes must be copied. 0 means the
// head's page can be referenced instead. A packet with a frag list is copied whole, because
// skb_zerocopy references only the head and the page fragments.
extern "C" unsigned int skb_zerocopy_headlen(const struct sk_buff *from)
{
    unsigned int hlen = 0;
    if (!from->head_frag || skb_headlen(from) < 64 ||
        skb_shinfo(from)->nr_frags >= MAX_SKB_FRAGS)
        hlen = skb_headlen(from);
    if (skb_has_frag_list(from))
        hlen = from->len;
    return hlen;
}
EXPORT_SYMBOL_GPL(skb_zerocopy_headlen);

extern "C" int skb_zerocopy(struct sk_buff *to, struct sk_buff *from, int len, int hlen)
{
    BUG_ON(!from->head_frag && !hlen);

    // Small enough: a plain copy into the tailroom.
    if (len <= skb_tailroom(to))
        return skb_copy_bits(from, 0, skb_put(to, (unsigned int)len), len);

    // The fragment slots this needs, counted before anything changes: a
    // request the slots cannot hold is refused.
    int need = skb_shinfo(to)->nr_frags;
    // With len 1000, hlen 0, 200 linear bytes and two fragments of 500, the head takes one slot
    // and leaves 800, the first fragment leaves 300 and the second covers them: 3 slots. rest
    // above 0 at the end means from holds too few bytes.
    int rest = len - hlen;
    if (!hlen && rest > 0 && skb_headlen(from)) {
        need = 1;
        rest -= rest < (int)skb_headlen(from) ? rest : (int)skb_headlen(from);
    }
    for (int i = 0; i < skb_shinfo(from)->nr_frags && rest > 0; i++) {
        need++;
        rest -= (int)skb_frag_size(&skb_shinfo(from)->frags[i]);
    }
    if (need > MAX_SKB_FRAGS || rest > 0)
        return -EMSGSIZE;

    int plen = 0;
    if (hlen) {
        int ret = skb_copy_bits(from, 0, skb_put(to, (unsigned int)hlen), hlen);
        if (unlikely(ret))
            return ret;
        len -= hlen;
    } else {
        plen = len < (int)skb_headlen(from) ? len : (int)skb_headlen(from);
        if (plen) {
            struct page *page = virt_to_head_page(from->head);
            unsigned int offset = (unsigned int)(from->data - (unsigned char *)page_address(page));
            __skb_fill_page_desc(to, 0, page, (int)offset, plen);
            get_page(page);
            len -= plen;
        }
    }
    // len has been reduced by now, so len + plen is the part carried by reference: 800 + 200 in
    // the case above. Bytes copied through skb_put are already in to->len.
    to->truesize += len + plen;
    to->len += len + plen;
    to->data_len += len + plen;

    if (unlikely(skb_zcopy(from) && skb_copy_ubufs(from, GFP_ATOMIC))) {
        skb_tx_error(from);
        return -ENOMEM;
    }
    int j = skb_shinfo(to)->nr_frags;
    if (plen)
        j = 1;
    for (int i = 0; i < skb_shinfo(from)->nr_frags; i++) {
        if (!len)
            break;
        skb_shinfo(to)->frags[j] = skb_shinfo(from)->frags[i];
        int size = (int)skb_frag_size(&skb_shinfo(to)->frags[j]);
        // The last fragment is cut to what is still wanted, in the entry of to only; from keeps
        // its full size.
        if (size > len)
            size = len;
        skb_frag_size_set(&skb_shinfo(to)->frags[j], (unsigned int)size);
        len -= size;
        skb_frag_ref(to, j);
        j++;
    }
    skb_shinfo(to)->nr_frags = (unsigned char)j;
    return 0;
}
EXPORT_SYMBOL_GPL(skb_zerocopy);
