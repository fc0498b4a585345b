// Packet buffers: the two header caches, allocation and release, cloning,
// copying and head reallocation, and the locked queue operations.
#include <tovra/net/xfrm.h>
#include <tovra/skbuff.h>
#include <tovra/vmalloc.h>
#include <tovra/ferrowan.h>
#include <tovra/slab.h>
#include <tovra/init.h>
#include <tovra/export.h>
#include <tovra/printk.h>
#include <tovra/hardirq.h>
#include <tovra/highmem.h>
#include <tovra/sock.h>
#include <tovra/dst.h>
#include "skb_internal.h"
#include <trace/events/skb.h>

extern "C" {
// Single headers come from this cache, linked pairs (a header plus a companion kept for a fast
// clone) from the next. The fclone field of a header tells which cache it goes back to, so the two
// must not be mixed up.
struct kmem_cache *skbuff_head_cache;
struct kmem_cache *skbuff_fclone_cache;
}

namespace skb_core {

// Tries an ordinary allocation first, barred from the emergency reserves and silent on failure.
// Only if that fails, and the flags entitle the caller to the reserves, does it repeat with the
// caller's own flags. *pfmemalloc then says whether the second attempt supplied the block; callers
// with no use for the answer pass null.
void *kmalloc_reserve(size_t size, gfp_t flags, bool *pfmemalloc)
{
    bool reserved = false;
    void *obj = kmalloc(size, flags | __GFP_NOMEMALLOC | __GFP_NOWARN);
    if (!obj && gfp_pfmemalloc_allowed(flags)) {
        obj = kmalloc(size, flags);
        reserved = obj != nullptr;
    }
    if (pfmemalloc)
        *pfmemalloc = reserved;
    return obj;
}

// The release must match the way the head was obtained: a page fragment is a page reference, not a
// slab object, so head_frag is tested first.
void free_head(struct sk_buff *skb)
{
    if (skb->head_frag)
        put_page(virt_to_head_page(skb->head));
    else if (is_vmalloc_addr(skb->head))
        vfree(skb->head);    // a large netlink send's head
    else
        kfree(skb->head);
}

// Gives up what the header itself refers to: route, security path, owner and connection tracking.
// The data area is not touched, so kfree_skb_partial can use this for a buffer whose head now
// belongs to another one.
void release_head_state(struct sk_buff *skb)
{
    skb_dst_drop(skb);
    secpath_put(skb->sp);
    skb->sp = nullptr;
    if (skb->destructor) {
        // Destructors are not meant to run in hard interrupt context; a release from there is
        // reported, yet still carried out.
        WARN_ON(in_irq());
        skb->destructor(skb);
    }
    hx_conntrack_put(skb->hxct);
    // The system has no Ethernet bridge, so nothing sets the bridge state;
    // a packet that carries one is a fault.
    WARN_ON_ONCE(skb->hx_bridge);
    skb->tc_index = 0;
    skb->tc_verd = 0;
}

// Drops this header's share of the data area and frees the area with the last share. Fragments,
// zero-copy notice and frag list all hang off the shared info, so they are dealt with once per
// area, not once per clone.
void release_data(struct sk_buff *skb)
{
    struct skb_shared_info *shinfo = skb_shinfo(skb);
    // dataref packs two counts: all references in the low bits, payload-only ones from
    // SKB_DATAREF_SHIFT up. A holder with nohdr set is in both and subtracts one from each. With
    // two plain clones the count is 2: the first release leaves 1 and returns, the second reaches
    // 0 and goes on. A buffer never marked cloned skips the atomic operation.
    if (skb->cloned &&
        atomic_sub_return(skb->nohdr ? (1 << SKB_DATAREF_SHIFT) + 1 : 1, &shinfo->dataref))
        return;
    for (int i = 0; i < shinfo->nr_frags; i++)
        __skb_frag_unref(&shinfo->frags[i]);
    // The owner of the user pages is told only after the fragment references are gone. The
    // argument is true here; skb_tx_error and skb_copy_ubufs pass false and clear the flag, which
    // keeps this branch from notifying a second time.
    if (shinfo->tx_flags & SKBTX_DEV_ZEROCOPY) {
        auto *uarg = (struct ubuf_info *)shinfo->destructor_arg;
        if (uarg->callback)
            uarg->callback(uarg, true);
    }
    if (shinfo->frag_list) {
        kfree_skb_list(shinfo->frag_list);
        shinfo->frag_list = nullptr;
    }
    // Must come last: the shared info read above lies at the end of the same memory block.
    free_head(skb);
}

// Shifts the header positions after the distance between head and the data has changed by off.
// They are offsets from head: with 32 bytes more headroom a network header at 14 moves to 46.
void headers_offset_update(struct sk_buff *skb, int off)
{
    // Only a partial checksum has a start position that must follow the data.
    if (skb->ip_summed == CHECKSUM_PARTIAL)
        skb->csum_start += off;
    skb->transport_header += off;
    skb->network_header += off;
    // An unset MAC header is marked by all ones; shifting that value would make it look like a
    // real offset.
    if (skb_mac_header_was_set(skb))
        skb->mac_header += off;
    skb->inner_transport_header += off;
    skb->inner_network_header += off;
    skb->inner_mac_header += off;
}

} // namespace skb_core

using namespace skb_core;

namespace {

// The result is meaningful only for the first header of a pair. skb_clone computes it for any
// buffer but reads through it only after seeing SKB_FCLONE_ORIG.
struct sk_buff_fclones *fclones_of(struct sk_buff *skb)
{
    return container_of(skb, struct sk_buff_fclones, skb1);
}

// Returns the header to its cache by its fast-clone state.
void kfree_skbmem(struct sk_buff *skb)
{
    struct sk_buff_fclones *fc;
    switch (skb->fclone) {
    case SKB_FCLONE_UNAVAILABLE:
        kmem_cache_free(skbuff_head_cache, skb);
        return;
    case SKB_FCLONE_ORIG:
        fc = fclones_of(skb);
        // fclone_ref counts the headers of the pair in use, so the pair goes back as one object
        // whichever header is freed last. With a live clone the count is 2: freeing the original
        // leaves 1, and the clone's release returns the memory.
        if (atomic_dec_and_test(&fc->fclone_ref))
            kmem_cache_free(skbuff_fclone_cache, fc);
        return;
    case SKB_FCLONE_CLONE:
        fc = container_of(skb, struct sk_buff_fclones, skb2);
        // The companion is free for the next fast clone even while the
        // first header lives.
        skb->fclone = SKB_FCLONE_UNAVAILABLE;
        // The state above has to be written before this decrement: afterwards the holder of the
        // first header may free the whole pair.
        if (atomic_dec_and_test(&fc->fclone_ref))
            kmem_cache_free(skbuff_fclone_cache, fc);
        return;
    }
    BUG();
}

// The header state goes first, so a destructor still finds the data area in place. A header from
// __alloc_skb_head has no head and therefore no shared info to look at.
void skb_release_all(struct sk_buff *skb)
{
    release_head_state(skb);
    if (likely(skb->head))
        release_data(skb);
}

// Sets up a header around an area whose usable part is size bytes.
void skb_init_head(struct sk_buff *skb, unsigned char *data, unsigned int size)
{
    // Both clears of a fixed size inline, without a call each.
    __builtin_memset(skb, 0, offsetof(struct sk_buff, tail));
    // Charges the header and the shared info as well as the usable bytes; socket accounting adds
    // and subtracts this figure.
    skb->truesize = SKB_TRUESIZE(size);
    atomic_set(&skb->users, 1);
    skb->head = data;
    skb->data = data;
    skb_reset_tail_pointer(skb);
    skb->end = skb->tail + size;
    skb->mac_header = (__u16)~0U;
    skb->transport_header = (__u16)~0U;
    // The shared info is located through end, so this works only after end has been set. Clearing
    // stops at dataref, which gets its first reference separately; fragment entries need no
    // clearing while nr_frags is 0.
    struct skb_shared_info *shinfo = skb_shinfo(skb);
    __builtin_memset(shinfo, 0, offsetof(struct skb_shared_info, dataref));
    atomic_set(&shinfo->dataref, 1);
}

} // namespace

// Makes a header without a data area. Its null head is what skb_release_all checks before
// releasing data.
extern "C" struct sk_buff *__alloc_skb_head(gfp_t gfp_mask, int node)
{
    auto *skb = (struct sk_buff *)kmem_cache_alloc(skbuff_head_cache, gfp_mask & ~__GFP_DMA);
    if (!skb)
        return nullptr;
    // The clear stops before tail, so the fields from there on that matter, such as head, truesize
    // and users, are set by hand.
    memset(skb, 0, offsetof(struct sk_buff, tail));
    skb->head = nullptr;
    skb->truesize = sizeof(struct sk_buff);
    atomic_set(&skb->users, 1);
    skb->mac_header = (__u16)~0U;
    return skb;
}

// Allocates a header and one block holding the data area followed by the shared info. The result
// is empty, with data and tail at head; callers make headroom with skb_reserve. A failure at
// either step returns null with nothing left allocated.
extern "C" struct sk_buff *__alloc_skb(unsigned int size, gfp_t gfp_mask, int flags, int node)
{
    struct kmem_cache *cache = (flags & SKB_ALLOC_FCLONE) ? skbuff_fclone_cache : skbuff_head_cache;
    // Receive buffers may draw on the reserves, but only while some socket needs them to free
    // memory.
    if (sk_memalloc_socks() && (flags & SKB_ALLOC_RX))
        gfp_mask |= __GFP_MEMALLOC;

    auto *skb = (struct sk_buff *)kmem_cache_alloc(cache, gfp_mask & ~__GFP_DMA);
    if (!skb)
        return nullptr;
    // A request near 4 GiB would wrap the rounded size: refuse it.
    if (size > INT_MAX - 2 * SMP_CACHE_BYTES - SKB_SHINFO_ALIGNED) {
        kmem_cache_free(cache, skb);
        return nullptr;
    }
    bool pfmemalloc;
    // Suppose cache lines of 64 bytes and a shared info of 320. A request for 100 is rounded to
    // 128, and 448 bytes are asked for. If the allocator serves a 512-byte block, the usable size
    // set below is 512 - 320 = 192.
    size = SKB_DATA_ALIGN(size) + SKB_SHINFO_ALIGNED;
    auto *data = (unsigned char *)kmalloc_reserve(size, gfp_mask, &pfmemalloc);
    if (!data) {
        kmem_cache_free(cache, skb);
        return nullptr;
    }
    // Every spare byte of the block becomes tailroom.
    size = (unsigned int)ksize(data) - SKB_SHINFO_ALIGNED;
    skb_init_head(skb, data, size);
    // Has to follow skb_init_head, which clears the front of the header; the same goes for the
    // fclone state below.
    skb->pfmemalloc = pfmemalloc;

    if (flags & SKB_ALLOC_FCLONE) {
        struct sk_buff_fclones *fc = fclones_of(skb);
        skb->fclone = SKB_FCLONE_ORIG;
        atomic_set(&fc->fclone_ref, 1);
        // skb_init_head touched only the first header. The companion must be marked free by hand,
        // or skb_clone would decide by whatever the slab object held before.
        fc->skb2.fclone = SKB_FCLONE_UNAVAILABLE;
        fc->skb2.pfmemalloc = pfmemalloc;
    }
    return skb;
}
EXPORT_SYMBOL(__alloc_skb);

// Wraps a header around a block the caller already has. A frag_size of 0 means a kmalloc block,
// whose size is looked up; any other value is the size of a page fragment. On failure the block is
// not freed and stays with the caller.
extern "C" struct sk_buff *build_skb(void *data, unsigned int frag_size)
{
    unsigned int size = frag_size ? frag_size : (unsigned int)ksize(data);
    auto *skb = (struct sk_buff *)kmem_cache_alloc(skbuff_head_cache, GFP_ATOMIC);
    if (!skb)
        return nullptr;
    // The shared info takes the end of the caller's block, which must therefore be larger than
    // SKB_SHINFO_ALIGNED: this subtraction is unsigned and would wrap.
    size -= SKB_SHINFO_ALIGNED;
    skb_init_head(skb, (unsigned char *)data, size);
    skb->head_frag = frag_size != 0;
    return skb;
}
EXPORT_SYMBOL(build_skb);

// Frees without looking at users: the caller must already have given up the last reference.
extern "C" void __kfree_skb(struct sk_buff *skb)
{
    skb_release_all(skb);
    kfree_skbmem(skb);
}
EXPORT_SYMBOL(__kfree_skb);

namespace {

// One users reference dropped; true when it was the last. A count of 1
// means no other holder exists, so no atomic operation is needed.
inline bool skb_unref(struct sk_buff *skb)
{
    if (likely(atomic_read(&skb->users) == 1))
        return true;
    return atomic_dec_and_test(&skb->users);
}

} // namespace

// Drops one reference and frees the buffer with the last. Null is accepted. The trace event marks
// the packet as dropped, with the caller's address as the place.
extern "C" void kfree_skb(struct sk_buff *skb)
{
    if (unlikely(!skb) || !skb_unref(skb))
        return;
    trace_kfree_skb(skb, __builtin_return_address(0));
    __kfree_skb(skb);
}
EXPORT_SYMBOL(kfree_skb);

// Releases exactly as kfree_skb does but raises a different trace event, so that normally used
// packets don't show up as drops.
extern "C" void consume_skb(struct sk_buff *skb)
{
    if (unlikely(!skb) || !skb_unref(skb))
        return;
    trace_consume_skb(skb);
    __kfree_skb(skb);
}
EXPORT_SYMBOL(consume_skb);

extern "C" void kfree_skb_list(struct sk_buff *segs)
{
    while (segs) {
        // The link is read before the release, which may free the memory holding it. Members with
        // other holders merely lose one reference.
        struct sk_buff *next = segs->next;
        kfree_skb(segs);
        segs = next;
    }
}
EXPORT_SYMBOL(kfree_skb_list);

// For merging: with head_stolen set, the data now belongs to another buffer, so only the header
// and its references go. Releasing the data here would free memory still in use.
extern "C" void kfree_skb_partial(struct sk_buff *skb, bool head_stolen)
{
    if (head_stolen) {
        // Only buffers built around a page fragment lose their head, and
        // those never come from the fast-clone cache.
        release_head_state(skb);
        kmem_cache_free(skbuff_head_cache, skb);
    } else {
        __kfree_skb(skb);
    }
}
EXPORT_SYMBOL(kfree_skb_partial);

extern "C" void skb_tx_error(struct sk_buff *skb)
{
    if (skb_zcopy(skb)) {
        auto *uarg = (struct ubuf_info *)skb_shinfo(skb)->destructor_arg;
        if (uarg->callback)
            uarg->callback(uarg, false);
        // With the flag cleared, the later release_data won't notify the owner again.
        skb_shinfo(skb)->tx_flags &= ~SKBTX_DEV_ZEROCOPY;
    }
}
EXPORT_SYMBOL(skb_tx_error);

// Resets what the packet gathered on its way so far, so it can be handled as newly arrived. Only a
// packet that crosses between namespaces (xnet) also loses its owning socket.
extern "C" void skb_scrub_packet(struct sk_buff *skb, bool xnet)
{
    if (xnet)
        skb_orphan(skb);
    skb->tstamp.tv64 = 0;
    skb->pkt_type = PACKET_HOST;
    skb->skb_iif = 0;
    skb->local_df = 0;
    skb_dst_drop(skb);
    skb->mark = 0;
    hx_reset(skb);
    secpath_reset(skb);
    // The bridge state is never set: there is no Ethernet bridge.
    WARN_ON_ONCE(skb->hx_bridge);
    skb->hx_trace = 0;
}
EXPORT_SYMBOL(skb_scrub_packet);

// ---- Cloning and copying ------------------------------------------------------

extern "C" void __copy_skb_header(struct sk_buff *n, const struct sk_buff *old)
{
    // Copies fields one by one into a header assumed to hold no references: the old values of n
    // are overwritten, not released. Route, security path and connection tracking are counted, so
    // n gets references of its own, which release_head_state later drops.
    n->tstamp = old->tstamp;
    n->dev = old->dev;
    n->transport_header = old->transport_header;
    n->network_header = old->network_header;
    n->mac_header = old->mac_header;
    n->inner_protocol = old->inner_protocol;
    n->inner_transport_header = old->inner_transport_header;
    n->inner_network_header = old->inner_network_header;
    n->inner_mac_header = old->inner_mac_header;
    skb_dst_copy(n, old);
    n->rxhash = old->rxhash;
    n->ooo_okay = old->ooo_okay;
    n->l4_rxhash = old->l4_rxhash;
    n->no_fcs = old->no_fcs;
    n->encapsulation = old->encapsulation;
    n->sp = secpath_get(old->sp);
    __builtin_memcpy(n->cb, old->cb, sizeof(old->cb));  // 48 bytes: no call
    n->csum = old->csum;
    n->local_df = old->local_df;
    n->pkt_type = old->pkt_type;
    n->ip_summed = old->ip_summed;
    n->queue_mapping = old->queue_mapping;
    n->priority = old->priority;
    n->ipvs_property = old->ipvs_property;
    n->pfmemalloc = old->pfmemalloc;
    n->protocol = old->protocol;
    n->mark = old->mark;
    n->skb_iif = old->skb_iif;
    // No bridge state to copy: the system has no Ethernet bridge.
    n->hxct = old->hxct;
    hx_conntrack_get(n->hxct);
    n->hxctinfo = old->hxctinfo;
    n->hx_bridge = old->hx_bridge;
    n->hx_trace = old->hx_trace;
    n->tc_index = old->tc_index;
    n->tc_verd = old->tc_verd;
    n->vlan_proto = old->vlan_proto;
    n->vlan_tci = old->vlan_tci;
    n->secmark = old->secmark;
    n->napi_id = old->napi_id;
}

// For copies with a data area of their own. The segmentation fields live in the shared info, which
// clones have in common but a real copy does not.
extern "C" void copy_skb_header(struct sk_buff *n, const struct sk_buff *old)
{
    __copy_skb_header(n, old);
    skb_shinfo(n)->gso_size = skb_shinfo(old)->gso_size;
    skb_shinfo(n)->gso_segs = skb_shinfo(old)->gso_segs;
    skb_shinfo(n)->gso_type = skb_shinfo(old)->gso_type;
}
EXPORT_SYMBOL(copy_skb_header);

namespace {

// Filling a clone after the field copy.
__always_inline struct sk_buff *clone_rest(struct sk_buff *n, struct sk_buff *skb)
{
    n->len = skb->len;
    n->data_len = skb->data_len;
    n->mac_len = skb->mac_len;
    // A set nohdr means the original has given up its claim to the header bytes, so the clone
    // records the present headroom; otherwise it inherits the recorded length.
    n->hdr_len = skb->nohdr ? (__u16)skb_headroom(skb) : skb->hdr_len;
    n->cloned = 1;
    n->nohdr = 0;
    n->destructor = nullptr;
    n->tail = skb->tail;
    n->end = skb->end;
    n->head = skb->head;
    n->head_frag = skb->head_frag;
    n->data = skb->data;
    n->truesize = skb->truesize;
    atomic_set(&n->users, 1);
    // Both headers must be marked cloned once the count is raised. release_data ignores dataref
    // for an unmarked buffer, so without the mark the first release would free the area under the
    // other.
    atomic_inc(&skb_shinfo(skb)->dataref);
    skb->cloned = 1;
    return n;
}

} // namespace

// Leaves n->fclone alone, so n still returns to the cache it came from. That is what lets
// skb_morph reuse an existing header.
extern "C" struct sk_buff *__skb_clone(struct sk_buff *n, struct sk_buff *skb)
{
    n->next = n->prev = nullptr;
    n->sk = nullptr;
    __copy_skb_header(n, skb);
    return clone_rest(n, skb);
}

// Turns dst into a clone of src while keeping its header memory. Everything dst held is released
// first because the copy overwrites it, so dst and src must be different buffers.
extern "C" struct sk_buff *skb_morph(struct sk_buff *dst, struct sk_buff *src)
{
    skb_release_all(dst);
    return __skb_clone(dst, src);
}
EXPORT_SYMBOL_GPL(skb_morph);

// Replaces the user pages of a zero-copy buffer with kernel pages. All copies are made before the
// buffer is changed, so -ENOMEM leaves it as it was.
extern "C" int skb_copy_ubufs(struct sk_buff *skb, gfp_t gfp_mask)
{
    struct skb_shared_info *shinfo = skb_shinfo(skb);
    int num_frags = shinfo->nr_frags;
    struct page *copies[MAX_SKB_FRAGS];
    for (int i = 0; i < num_frags; i++) {
        skb_frag_t *f = &shinfo->frags[i];
        struct page *page = alloc_page(gfp_mask);
        if (!page) {
            // Releases the pages already filled: a failure at index 2 puts back 1 and 0.
            while (i--)
                put_page(copies[i]);
            return -ENOMEM;
        }
        void *vaddr = kmap_atomic(skb_frag_page(f));
        void *to = kmap_atomic(page);
        // Each fragment gets a single page and starts at its offset 0, so no fragment may exceed
        // one page.
        memcpy(to, (char *)vaddr + f->page_offset, skb_frag_size(f));
        kunmap_atomic(to);
        kunmap_atomic(vaddr);
        copies[i] = page;
    }
    for (int i = 0; i < num_frags; i++)
        skb_frag_unref(skb, i);
    // From here on the owner may reuse its memory: the bytes are copied and the page references
    // dropped.
    auto *uarg = (struct ubuf_info *)shinfo->destructor_arg;
    if (uarg->callback)
        uarg->callback(uarg, false);
    for (int i = 0; i < num_frags; i++)
        __skb_fill_page_desc(skb, i, copies[i], 0, (int)skb_frag_size(&shinfo->frags[i]));
    shinfo->tx_flags &= ~SKBTX_DEV_ZEROCOPY;
    return 0;
}
EXPORT_SYMBOL_GPL(skb_copy_ubufs);

extern "C" struct sk_buff *skb_clone(struct sk_buff *skb, gfp_t gfp_mask)
{
    // A clone may outlive the sender's claim on the user pages, so they are replaced before
    // anything is shared.
    if (skb_zcopy(skb) && skb_copy_ubufs(skb, gfp_mask))
        return nullptr;

    struct sk_buff *n;
    struct sk_buff_fclones *fc = fclones_of(skb);
    int state;
    // The companion is usable only if this is the first header of a pair and the companion is not
    // in use. A second clone made while the first still lives comes from the head cache.
    if (skb->fclone == SKB_FCLONE_ORIG && fc->skb2.fclone == SKB_FCLONE_UNAVAILABLE) {
        n = &fc->skb2;
        state = SKB_FCLONE_CLONE;
        atomic_inc(&fc->fclone_ref);
    } else {
        if (skb_pfmemalloc(skb))
            gfp_mask |= __GFP_MEMALLOC;
        n = (struct sk_buff *)kmem_cache_alloc(skbuff_head_cache, gfp_mask);
        if (!n)
            return nullptr;
        state = SKB_FCLONE_UNAVAILABLE;
    }
    // The whole header above tail in one copy, then what a clone does not
    // take from its original, cleared (peeked, the wireless bits and the
    // neighbour type too, rather than left as the slab had them), and the
    // references of the copied fields: cheaper than clearing the header and
    // copying field by field, bit-field by bit-field.
    __builtin_memcpy(n, skb, offsetof(struct sk_buff, tail));
    n->next = n->prev = nullptr;
    n->sk = nullptr;
    n->destructor = nullptr;
    // The block copy brought along the original's own state; left in place, it would send the
    // clone to the wrong release path in kfree_skbmem.
    n->fclone = state;
    n->peeked = 0;
    n->ndisc_nodetype = 0;
    n->wifi_acked_valid = 0;
    n->wifi_acked = 0;
    // A route marked SKB_DST_NOREF is borrowed, not counted. The mark was copied too, so the clone
    // won't drop a reference it never took.
    if (!(n->_skb_refdst & SKB_DST_NOREF))
        dst_clone(skb_dst(n));
    secpath_get(n->sp);
    hx_conntrack_get(n->hxct);
    return clone_rest(n, skb);
}
EXPORT_SYMBOL(skb_clone);

namespace {

// A copy of a buffer that came from the reserves may use them as well.
int skb_alloc_rx_flag(const struct sk_buff *skb)
{
    return skb_pfmemalloc(skb) ? SKB_ALLOC_RX : 0;
}

} // namespace

// Makes a fully private, linear copy: the size covers the whole old head area plus the paged
// bytes. The headroom stays the same, so the header offsets hold without adjustment.
extern "C" struct sk_buff *skb_copy(const struct sk_buff *skb, gfp_t gfp_mask)
{
    int headerlen = (int)skb_headroom(skb);
    unsigned int size = skb_end_offset(skb) + skb->data_len;
    struct sk_buff *n = __alloc_skb(size, gfp_mask, skb_alloc_rx_flag(skb), -1);
    if (!n)
        return nullptr;
    skb_reserve(n, headerlen);
    skb_put(n, skb->len);
    // The negative offset starts the copy at head, so the headroom comes along. With 16 bytes of
    // headroom and a length of 100, 116 bytes are copied from offset -16. A failure would mean the
    // buffer's lengths contradict each other.
    if (skb_copy_bits(skb, -headerlen, n->head, headerlen + (int)skb->len))
        BUG();
    copy_skb_header(n, skb);
    return n;
}
EXPORT_SYMBOL(skb_copy);

// Copies only the linear part, behind the requested headroom; page fragments and frag list members
// are shared by reference. Cheaper than skb_copy when just the headers are to be changed, but the
// paged bytes must not be written.
extern "C" struct sk_buff *__pskb_copy(struct sk_buff *skb, int headroom, gfp_t gfp_mask)
{
    unsigned int size = skb_headlen(skb) + (unsigned int)headroom;
    struct sk_buff *n = __alloc_skb(size, gfp_mask, skb_alloc_rx_flag(skb), -1);
    if (!n)
        return nullptr;
    skb_reserve(n, headroom);
    skb_put(n, skb_headlen(skb));
    skb_copy_from_linear_data(skb, n->data, n->len);
    // skb_put counted the linear bytes only. The paged ones are added to truesize, and the lengths
    // are then taken from the original.
    n->truesize += skb->data_len;
    n->data_len = skb->data_len;
    n->len = skb->len;

    if (skb_shinfo(skb)->nr_frags) {
        if (skb_zcopy(skb) && skb_copy_ubufs(skb, gfp_mask)) {
            // nr_frags of the copy is still 0 here, so this release touches none of the original's
            // pages.
            kfree_skb(n);
            return nullptr;
        }
        int i;
        for (i = 0; i < skb_shinfo(skb)->nr_frags; i++) {
            skb_shinfo(n)->frags[i] = skb_shinfo(skb)->frags[i];
            skb_frag_ref(skb, i);
        }
        // Set after the loop, once each copied entry has its own page reference.
        skb_shinfo(n)->nr_frags = (unsigned char)i;
    }
    if (skb_has_frag_list(skb)) {
        skb_shinfo(n)->frag_list = skb_shinfo(skb)->frag_list;
        struct sk_buff *list;
        skb_walk_frags(n, list)
            skb_get(list);
    }
    copy_skb_header(n, skb);
    // Header offsets count from head: they follow the data to its new place.
    headers_offset_update(n, headroom - (int)skb_headroom(skb));
    return n;
}
EXPORT_SYMBOL(__pskb_copy);

// Moves the data into a larger, private area with nhead more bytes in front and at least ntail
// more behind. The header stays the same, but any pointer into the old area is stale after
// success. On error the caller still owns the buffer.
extern "C" int pskb_expand_head(struct sk_buff *skb, int nhead, int ntail, gfp_t gfp_mask)
{
    BUG_ON(nhead < 0);
    // Another holder of this header could be using the pointers that are about to change.
    BUG_ON(skb_shared(skb));

    long want = (long)nhead + (long)skb_end_offset(skb) + (long)ntail;
    if (ntail < 0 || want > INT_MAX - SMP_CACHE_BYTES - (long)SKB_SHINFO_ALIGNED)
        return -ENOMEM;
    unsigned int size = SKB_DATA_ALIGN((unsigned int)want);
    if (skb_pfmemalloc(skb))
        gfp_mask |= __GFP_MEMALLOC;
    auto *data = (unsigned char *)kmalloc_reserve(size + SKB_SHINFO_ALIGNED, gfp_mask, nullptr);
    if (!data)
        return -ENOMEM;
    // The allocator may have rounded the block up. The extra becomes tailroom, and the shared info
    // goes to the actual end.
    size = (unsigned int)ksize(data) - SKB_SHINFO_ALIGNED;

    // A shared zero-copy buffer gets kernel copies of the user pages first,
    // so that the copied fragment entries name pages we may keep.
    bool cloned = skb_cloned(skb);
    if (cloned && skb_zcopy(skb) && skb_copy_ubufs(skb, gfp_mask)) {
        kfree(data);
        return -ENOMEM;
    }
    // Only the bytes up to tail and the used fragment entries are copied.
    memcpy(data + nhead, skb->head, skb_tail_pointer(skb) - skb->head);
    memcpy((struct skb_shared_info *)(data + size), skb_shinfo(skb),
           offsetof(struct skb_shared_info, frags) + skb_shinfo(skb)->nr_frags * sizeof(skb_frag_t));

    // Other headers still use the old area if it is cloned. The new references must be taken
    // before release_data, which may turn out to drop the last share and release the fragments.
    if (cloned) {
        // The new area references the fragments and the frag list too.
        for (int i = 0; i < skb_shinfo(skb)->nr_frags; i++)
            skb_frag_ref(skb, i);
        if (skb_has_frag_list(skb)) {
            struct sk_buff *list;
            skb_walk_frags(skb, list)
                skb_get(list);
        }
        release_data(skb);
    } else {
        // Nobody else uses the old area, so its fragment references, and any pending zero-copy
        // notice, pass to the new one with the copied shared info. Only the head memory is freed.
        free_head(skb);
    }
    // The distance for pointers, unlike nhead, includes the change of address. With head at 1000,
    // data at 1016, nhead 32 and the new block at 5000, off is 5032 - 1000 = 4032, and data lands
    // at 5048: 32 new and 16 old bytes of headroom.
    long off = (data + nhead) - skb->head;
    skb->head = data;
    skb->head_frag = 0;
    skb->data += off;
    skb->end = skb->head + size;
    skb->tail += off;
    headers_offset_update(skb, nhead);
    skb->hdr_len = 0;
    // The area now has this one holder, so the marks of sharing are cleared and dataref starts
    // again at 1.
    skb->cloned = 0;
    skb->nohdr = 0;
    atomic_set(&skb_shinfo(skb)->dataref, 1);
    return 0;
}
EXPORT_SYMBOL(pskb_expand_head);

// Returns a new buffer with at least the requested headroom and a private header area; the caller
// keeps the original. If the room suffices already, a partial copy does. Otherwise a clone is
// expanded, which leaves the original's area alone.
extern "C" struct sk_buff *skb_realloc_headroom(struct sk_buff *skb, unsigned int headroom)
{
    int delta = (int)headroom - (int)skb_headroom(skb);
    if (delta <= 0)
        return __pskb_copy(skb, (int)skb_headroom(skb), GFP_ATOMIC);
    struct sk_buff *skb2 = skb_clone(skb, GFP_ATOMIC);
    // delta is rounded up to a cache line: asking for 64 with 16 present gives 48, rounded to 64
    // on 64-byte lines, so the result has at least 80.
    if (skb2 && pskb_expand_head(skb2, SKB_DATA_ALIGN(delta), 0, GFP_ATOMIC)) {
        kfree_skb(skb2);
        skb2 = nullptr;
    }
    return skb2;
}
EXPORT_SYMBOL(skb_realloc_headroom);

// Makes a linear copy with freely chosen head and tail room. As much of the old headroom as fits
// is kept directly in front of the data.
extern "C" struct sk_buff *skb_copy_expand(const struct sk_buff *skb, int newheadroom,
                                           int newtailroom, gfp_t gfp_mask)
{
    long want = (long)newheadroom + (long)skb->len + (long)newtailroom;
    if (newheadroom < 0 || newtailroom < 0 || want > INT_MAX - 2 * SMP_CACHE_BYTES - (long)SKB_SHINFO_ALIGNED)
        return nullptr;
    struct sk_buff *n = __alloc_skb((unsigned int)want, gfp_mask, skb_alloc_rx_flag(skb), -1);
    if (!n)
        return nullptr;
    int oldheadroom = (int)skb_headroom(skb);
    int head_copy_len = oldheadroom < newheadroom ? oldheadroom : newheadroom;
    // Going from 16 to 64 bytes of headroom, 16 bytes are copied to offset 48, so they still end
    // where the data begins. Going from 64 to 16, only the last 16 survive and the offset is 0.
    int head_copy_off = newheadroom - head_copy_len;
    skb_reserve(n, newheadroom);
    skb_put(n, skb->len);
    if (skb_copy_bits(skb, -head_copy_len, n->head + head_copy_off, (int)skb->len + head_copy_len))
        BUG();
    copy_skb_header(n, skb);
    headers_offset_update(n, newheadroom - oldheadroom);
    return n;
}
EXPORT_SYMBOL(skb_copy_expand);

// Zeroes pad bytes behind the packet without counting them in len. On failure the buffer is freed,
// so the caller must not touch it after a nonzero return.
extern "C" int skb_pad(struct sk_buff *skb, int pad)
{
    // A nonlinear buffer reports no tailroom, so with a positive pad this shortcut is taken only
    // when the data ends in the linear area.
    if (!skb_cloned(skb) && skb_tailroom(skb) >= pad) {
        memset(skb->data + skb->len, 0, pad);
        return 0;
    }
    // Paged bytes will be pulled into the linear area, so they need room too. With 100 paged
    // bytes, a pad of 20 and 50 bytes free, 70 more are needed.
    int ntail = (int)skb->data_len + pad - (int)(skb->end - skb->tail);
    int err;
    // A cloned buffer is reallocated even when the room suffices, because the zeroes would
    // otherwise be written into an area others share.
    if (likely(skb_cloned(skb) || ntail > 0)) {
        err = pskb_expand_head(skb, 0, ntail > 0 ? ntail : 0, GFP_ATOMIC);
        if (unlikely(err))
            goto free_skb;
    }
    // The data must be linear before zeroing behind it.
    err = skb_linearize(skb);
    if (unlikely(err))
        goto free_skb;
    memset(skb->data + skb->len, 0, pad);
    return 0;

free_skb:
    kfree_skb(skb);
    return err;
}
EXPORT_SYMBOL(skb_pad);

// ---- Locked queue operations --------------------------------------------------

extern "C" struct sk_buff *skb_dequeue(struct sk_buff_head *list)
{
    // The guard holds the lock until the function returns, so taking the first buffer and
    // relinking its neighbours is one step to other users of the queue.
    spin_guard g(&list->lock);
    return __skb_dequeue(list);
}
EXPORT_SYMBOL(skb_dequeue);

extern "C" struct sk_buff *skb_dequeue_tail(struct sk_buff_head *list)
{
    spin_guard g(&list->lock);
    return __skb_dequeue_tail(list);
}
EXPORT_SYMBOL(skb_dequeue_tail);

// Each buffer is taken under the lock and freed outside it; ends when the
// queue is seen empty.
extern "C" void skb_queue_purge(struct sk_buff_head *list)
{
    struct sk_buff *skb;
    while ((skb = skb_dequeue(list)) != nullptr)
        kfree_skb(skb);
}
EXPORT_SYMBOL(skb_queue_purge);

extern "C" void skb_queue_head(struct sk_buff_head *list, struct sk_buff *newsk)
{
    spin_guard g(&list->lock);
    __skb_queue_head(list, newsk);
}
EXPORT_SYMBOL(skb_queue_head);

extern "C" void skb_queue_tail(struct sk_buff_head *list, struct sk_buff *newsk)
{
    spin_guard g(&list->lock);
    __skb_queue_tail(list, newsk);
}
EXPORT_SYMBOL(skb_queue_tail);

// The buffer must be on this very list: the lock taken is the list's, and it protects no other
// queue's links.
extern "C" void skb_unlink(struct sk_buff *skb, struct sk_buff_head *list)
{
    spin_guard g(&list->lock);
    __skb_unlink(skb, list);
}
EXPORT_SYMBOL(skb_unlink);

// Places newsk directly behind old, which must be on the list and stay there until the lock is
// held.
extern "C" void skb_append(struct sk_buff *old, struct sk_buff *newsk, struct sk_buff_head *list)
{
    spin_guard g(&list->lock);
    __skb_queue_after(list, old, newsk);
}
EXPORT_SYMBOL(skb_append);

extern "C" void skb_insert(struct sk_buff *old, struct sk_buff *newsk, struct sk_buff_head *list)
{
    spin_guard g(&list->lock);
    // old->prev is read under the lock; read earlier, it could name a neighbour that has since
    // left the queue.
    __skb_insert(newsk, old->prev, old, list);
}
EXPORT_SYMBOL(skb_insert);

// ---- Start-up -----------------------------------------------------------------

// Creates the header caches; the socket layer's start-up may call it too,
// so a second call does nothing.
extern "C" void skb_init(void)
{
    // Testing one cache is enough, since both are created in the same call.
    if (skbuff_head_cache)
        return;
    // Never merged with a cache of the same size: their object counts are
    // the packet buffers' own (slabinfo, the leak checks).
    const unsigned long flags = SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_NOLEAKTRACE;
    // SLAB_PANIC stops the start-up if a cache can't be made, so neither result is checked.
    skbuff_head_cache = kmem_cache_create("skbuff_head_cache", sizeof(struct sk_buff), 0, flags,
                                          nullptr);
    skbuff_fclone_cache = kmem_cache_create("skbuff_fclone_cache", sizeof(struct sk_buff_fclones),
                                            0, flags, nullptr);
}

static int __init skb_caches_init(void)
{
    skb_init();
    return 0;
}
// Core initcalls run ahead of the later initcall levels, so the caches exist before ordinary
// drivers start to allocate buffers.
core_initcall(skb_caches_init);
