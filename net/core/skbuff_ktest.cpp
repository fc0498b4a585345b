// Packet buffers against real pages: paged buffers are built from pages of
// high memory where there is some, and every byte view is compared with a
// flat copy of the packet. Leaks show in the header caches' object counts
// and in the fragment pages' reference counts (the test holds one extra
// reference on each page, so the count it sees after the release is 1).
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include <tovra/kernel.h>
#include <tovra/skbuff.h>
#include <tovra/gro.h>
#include <tovra/slab.h>
#include <tovra/highmem.h>
#include <tovra/kthread.h>
#include <tovra/completion.h>
#include <tovra/cpumask.h>
#include <tovra/sched.h>
#include <tovra/scatterlist.h>
#include <tovra/byteorder.h>
#include <tovra/textsearch.h>
#include <tovra/sock.h>
#include <tovra/errqueue.h>
#include <tovra/pipe_fs_i.h>
#include <tovra/ferrowan.h>
#include <tovra/dst.h>
#include "../../mm/slab.h"
#include "skb_internal.h"

namespace {

// The byte at packet offset k of a test packet.
u8 pattern(unsigned int k, unsigned int seed = 0) { return (u8)(k * 7 + 3 + seed * 13 + (k >> 8)); }

// Objects in use of the two header caches, exact after flushing the CPU
// slabs.
struct cache_counts {
    long heads;
    long fclones;
    static cache_counts now()
    {
        kmem_cache_shrink(skbuff_head_cache);
        kmem_cache_shrink(skbuff_fclone_cache);
        return { (long)slab_objects_in_use(skbuff_head_cache),
                 (long)slab_objects_in_use(skbuff_fclone_cache) };
    }
};

constexpr int MAX_TEST_PAGES = 24;

// The pages a test packet's fragments use, with the test's own reference.
struct page_set {
    struct page *pages[MAX_TEST_PAGES];
    int n = 0;
    struct page *get()
    {
        if (n == MAX_TEST_PAGES)
            return nullptr;
        struct page *p = alloc_page(GFP_KERNEL | __GFP_HIGHMEM);
        if (!p)
            return nullptr;
        get_page(p);    // the test's reference
        pages[n++] = p;
        return p;
    }
    // True when only the test's references remain.
    bool only_ours() const
    {
        for (int i = 0; i < n; i++)
            if (page_count(pages[i]) != 1)
                return false;
        return true;
    }
    ~page_set()
    {
        for (int i = 0; i < n; i++)
            put_page(pages[i]);
    }
};

constexpr int HEADROOM = 32;

// A packet of `linear` bytes in the linear part followed by fragments of the
// given sizes (each at page offset `poff`), bytes pattern(base + k, seed).
struct sk_buff *make_paged(page_set &ps, unsigned int linear, const unsigned int *frags, int nfrags,
                           unsigned int base = 0, unsigned int seed = 0, unsigned int poff = 100)
{
    struct sk_buff *skb = alloc_skb(HEADROOM + linear, GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb_reserve(skb, HEADROOM);
    for (unsigned int k = 0; k < HEADROOM; k++)
        skb->head[k] = (u8)(0xa0 + k);
    u8 *p = skb_put(skb, linear);
    unsigned int k = base;
    for (unsigned int i = 0; i < linear; i++)
        p[i] = pattern(k++, seed);
    for (int f = 0; f < nfrags; f++) {
        struct page *page = ps.get();
        if (!page) {
            kfree_skb(skb);
            return nullptr;
        }
        u8 *v = (u8 *)kmap_atomic(page);
        for (unsigned int i = 0; i < frags[f]; i++)
            v[poff + i] = pattern(k++, seed);
        kunmap_atomic(v);
        // The allocation's reference becomes the packet's.
        skb_add_rx_frag(skb, f, page, (int)poff, (int)frags[f], PAGE_SIZE);
    }
    return skb;
}

// Appends child to parent's frag list.
void add_frag_list(struct sk_buff *parent, struct sk_buff *child)
{
    struct sk_buff **pp = &skb_shinfo(parent)->frag_list;
    while (*pp)
        pp = &(*pp)->next;
    *pp = child;
    parent->len += child->len;
    parent->data_len += child->len;
    parent->truesize += child->truesize;
}

// The whole packet as flat bytes, through the walker under test.
bool flat_equals_pattern(const struct sk_buff *skb, unsigned int base, unsigned int seed,
                         unsigned int *bad)
{
    static u8 buf[70000];
    if (skb->len > sizeof(buf) || skb_copy_bits(skb, 0, buf, (int)skb->len))
        return false;
    for (unsigned int i = 0; i < skb->len; i++)
        if (buf[i] != pattern(base + i, seed)) {
            *bad = i;
            return false;
        }
    return true;
}

} // namespace

KTEST(skbuff, allocation_layout_and_release)
{
    cache_counts before = cache_counts::now();
    const unsigned int sizes[] = { 0, 1, 63, 64, 100, 1500, 4000, 9000 };
    for (unsigned int size : sizes) {
        struct sk_buff *skb = alloc_skb(size, GFP_KERNEL);
        KASSERT(skb, "size=%u", size);
        KEXPECT(skb->head == skb->data && skb->data == skb->tail, "size=%u", size);
        // Every spare byte of the block is tailroom, never less than asked.
        unsigned int usable = (unsigned int)ksize(skb->head) - SKB_SHINFO_ALIGNED;
        KEXPECT_EQ(skb_end_offset(skb), usable, "size=%u", size);
        KEXPECT(skb_tailroom(skb) >= (int)size, "size=%u tailroom=%d", size, skb_tailroom(skb));
        KEXPECT_EQ(skb->truesize, SKB_TRUESIZE(usable), "size=%u", size);
        KEXPECT_EQ(skb->len, 0u);
        KEXPECT_EQ(atomic_read(&skb->users), 1);
        KEXPECT_EQ(atomic_read(&skb_shinfo(skb)->dataref), 1);
        KEXPECT_EQ(skb->mac_header, 0xffff);
        KEXPECT_EQ(skb->transport_header, 0xffff);
        KEXPECT_EQ(skb_shinfo(skb)->nr_frags, 0);
        KEXPECT(!skb_shinfo(skb)->frag_list);
        KEXPECT_EQ(skb->fclone, SKB_FCLONE_UNAVAILABLE);
        kfree_skb(skb);
    }
    struct sk_buff *h = alloc_skb_head(GFP_KERNEL);
    KASSERT(h);
    KEXPECT(!h->head);
    KEXPECT_EQ(h->truesize, sizeof(struct sk_buff));
    KEXPECT_EQ(atomic_read(&h->users), 1);
    kfree_skb(h);

    // A shared buffer goes only with its last reference.
    struct sk_buff *s = alloc_skb(10, GFP_KERNEL);
    KASSERT(s);
    skb_get(s);
    KEXPECT(skb_shared(s));
    kfree_skb(s);
    KEXPECT_EQ(atomic_read(&s->users), 1);
    consume_skb(s);

    // A request whose rounded size would wrap is refused.
    KEXPECT(!alloc_skb(0xffffff00u, GFP_KERNEL));

    kfree_skb(nullptr);
    consume_skb(nullptr);
    cache_counts after = cache_counts::now();
    KEXPECT_EQ(after.heads, before.heads);
    KEXPECT_EQ(after.fclones, before.fclones);
}

namespace {

int destructor_calls;
void count_destructor(struct sk_buff *) { destructor_calls++; }

} // namespace

KTEST(skbuff, linear_operations_move_the_boundaries)
{
    struct sk_buff *skb = alloc_skb(200, GFP_KERNEL);
    KASSERT(skb);
    skb_reserve(skb, 50);
    KEXPECT_EQ(skb_headroom(skb), 50u);
    u8 *p = skb_put(skb, 100);
    KEXPECT(p == skb->data);
    KEXPECT_EQ(skb->len, 100u);
    KEXPECT(skb_push(skb, 50) == skb->head);
    KEXPECT_EQ(skb_headroom(skb), 0u);
    KEXPECT_EQ(skb->len, 150u);
    // Pulling exactly len empties it; one byte more changes nothing.
    KEXPECT(skb_pull(skb, 151) == nullptr);
    KEXPECT_EQ(skb->len, 150u);
    KEXPECT(skb_pull(skb, 150) == skb->head + 150);
    KEXPECT_EQ(skb->len, 0u);
    skb_put(skb, 40);
    skb_trim(skb, 60);
    KEXPECT_EQ(skb->len, 40u, "trim never grows");
    skb_trim(skb, 10);
    KEXPECT_EQ(skb->len, 10u);
    KEXPECT(skb->tail == skb->data + 10);

    // A paged buffer is only warned about.
    skb->data_len = 5;
    skb->len += 5;
    {
        KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);
        skb_trim(skb, 3);
    }
    KEXPECT_EQ(skb->len, 15u);
    skb->len -= 5;
    skb->data_len = 0;

    // The destructor runs once, at the release.
    destructor_calls = 0;
    skb->destructor = count_destructor;
    skb_get(skb);
    kfree_skb(skb);
    KEXPECT_EQ(destructor_calls, 0);
    kfree_skb(skb);
    KEXPECT_EQ(destructor_calls, 1);

    // pskb_put on the last frag-list member grows the packet too.
    struct sk_buff *head = alloc_skb(64, GFP_KERNEL);
    struct sk_buff *last = alloc_skb(64, GFP_KERNEL);
    KASSERT(head && last);
    add_frag_list(head, last);
    pskb_put(head, skb_last_in_chain(head), 7);
    KEXPECT_EQ(head->len, 7u);
    KEXPECT_EQ(head->data_len, 7u);
    KEXPECT_EQ(last->len, 7u);
    kfree_skb(head);
}

KTEST(skbuff, fast_clone_pair)
{
    cache_counts base = cache_counts::now();
    struct sk_buff *orig = alloc_skb_fclone(100, GFP_KERNEL);
    KASSERT(orig);
    KEXPECT_EQ(orig->fclone, SKB_FCLONE_ORIG);
    auto *fc = container_of(orig, struct sk_buff_fclones, skb1);
    KEXPECT_EQ(atomic_read(&fc->fclone_ref), 1);

    // The first clone is the companion, the second a plain header.
    struct sk_buff *c1 = skb_clone(orig, GFP_KERNEL);
    struct sk_buff *c2 = skb_clone(orig, GFP_KERNEL);
    KASSERT(c1 && c2);
    KEXPECT(c1 == &fc->skb2);
    KEXPECT_EQ(c1->fclone, SKB_FCLONE_CLONE);
    KEXPECT(c2 != &fc->skb2);
    KEXPECT_EQ(c2->fclone, SKB_FCLONE_UNAVAILABLE);
    KEXPECT_EQ(atomic_read(&fc->fclone_ref), 2);
    KEXPECT_EQ(atomic_read(&skb_shinfo(orig)->dataref), 3);
    KEXPECT(skb_cloned(orig) && skb_cloned(c1) && skb_cloned(c2));

    // The companion is reusable as soon as it is released.
    kfree_skb(c1);
    KEXPECT_EQ(fc->skb2.fclone, SKB_FCLONE_UNAVAILABLE);
    KEXPECT_EQ(atomic_read(&fc->fclone_ref), 1);
    struct sk_buff *c3 = skb_clone(orig, GFP_KERNEL);
    KEXPECT(c3 == &fc->skb2);

    // The first header going first frees nothing; the companion then frees
    // the pair.
    kfree_skb(orig);
    kfree_skb(c2);
    cache_counts mid = cache_counts::now();
    KEXPECT_EQ(mid.fclones, base.fclones + 1, "the pair lives while its companion does");
    KEXPECT_EQ(atomic_read(&skb_shinfo(c3)->dataref), 1);
    kfree_skb(c3);
    cache_counts after = cache_counts::now();
    KEXPECT_EQ(after.fclones, base.fclones);
    KEXPECT_EQ(after.heads, base.heads);
}

namespace {

void no_destructor(struct sk_buff *) {}

// Every header field of skb set to a value of its own; v varies them.
void mark_header(struct sk_buff *skb, unsigned int v, struct dst_entry *dst, struct hx_conntrack *ct)
{
    skb->tstamp.tv64 = 0x1122334455667700LL + v;
    skb->sk = (struct sock *)(0x5000 + v);
    skb->dev = (struct net_device *)(0x6000 + v);
    for (unsigned int i = 0; i < sizeof(skb->cb); i++)
        skb->cb[i] = (char)(i * 7 + v);
    skb->_skb_refdst = (unsigned long)dst;
    skb->mac_len = (__u16)(14 + v);
    skb->hdr_len = (__u16)(0x33 + v);
    skb->csum = 0xabcd1200 + v;
    skb->priority = 0x55 + v;
    skb->local_df = 1;
    skb->ip_summed = 2;
    skb->nohdr = 0;
    skb->hxctinfo = 5;
    skb->pkt_type = 3;
    skb->ipvs_property = 1;
    skb->peeked = 1;
    skb->hx_trace = 1;
    skb->protocol = (__be16)(0x0800 + v);
    skb->destructor = no_destructor;
    skb->hxct = ct;
    skb->skb_iif = (int)(7 + v);
    skb->rxhash = 0xdeadbe00 + v;
    skb->vlan_proto = (__be16)(0x8100 + v);
    skb->vlan_tci = (__u16)(0x123 + v);
    skb->tc_index = (__u16)(0x44 + v);
    skb->tc_verd = (__u16)(0x66 + v);
    skb->queue_mapping = (__u16)(3 + v);
    skb->ndisc_nodetype = 2;
    skb->ooo_okay = 1;
    skb->l4_rxhash = 1;
    skb->wifi_acked_valid = 1;
    skb->wifi_acked = 1;
    skb->no_fcs = 1;
    skb->encapsulation = 1;
    skb->napi_id = 0x77 + v;
    skb->secmark = 0x88 + v;
    skb->mark = 0x99 + v;
    skb->inner_protocol = (__be16)(0x86dd + v);
    skb->inner_transport_header = (__u16)(40 + v);
    skb->inner_network_header = (__u16)(30 + v);
    skb->inner_mac_header = (__u16)(20 + v);
    skb->transport_header = (__u16)(34 + v);
    skb->network_header = (__u16)(14 + v);
    skb->mac_header = (__u16)(2 + v);
}

// The clone c of o: the fields a clone inherits are o's, the others start
// clear, and what the header owns is c's own.
void expect_clone_of(struct ktest *__kt, const struct sk_buff *o, const struct sk_buff *c, int state,
                     const char *what)
{
#define SAME(f) KEXPECT(c->f == o->f, "%s: " #f, what)
    SAME(tstamp.tv64); SAME(dev); SAME(_skb_refdst); SAME(sp); SAME(len); SAME(data_len);
    SAME(mac_len); SAME(hdr_len); SAME(csum); SAME(priority); SAME(local_df); SAME(ip_summed);
    SAME(hxctinfo); SAME(pkt_type); SAME(ipvs_property); SAME(hx_trace); SAME(protocol); SAME(hxct);
    SAME(hx_bridge); SAME(skb_iif); SAME(rxhash); SAME(vlan_proto); SAME(vlan_tci); SAME(tc_index);
    SAME(tc_verd); SAME(queue_mapping); SAME(pfmemalloc); SAME(ooo_okay); SAME(l4_rxhash); SAME(no_fcs);
    SAME(head_frag); SAME(encapsulation); SAME(napi_id); SAME(secmark); SAME(mark);
    SAME(inner_protocol); SAME(inner_transport_header); SAME(inner_network_header);
    SAME(inner_mac_header); SAME(transport_header); SAME(network_header); SAME(mac_header);
    SAME(tail); SAME(end); SAME(head); SAME(data); SAME(truesize);
#undef SAME
    KEXPECT(memcmp(c->cb, o->cb, sizeof(c->cb)) == 0, "%s: cb", what);
    KEXPECT(!c->next && !c->prev && !c->sk && !c->destructor, "%s: links, owner, destructor", what);
    KEXPECT(!c->peeked && !c->ndisc_nodetype && !c->wifi_acked_valid && !c->wifi_acked,
            "%s: peeked %d nodetype %d wifi %d/%d", what, c->peeked, c->ndisc_nodetype,
            c->wifi_acked_valid, c->wifi_acked);
    KEXPECT(c->cloned && !c->nohdr && o->cloned, "%s: cloned", what);
    KEXPECT_EQ((int)c->fclone, state, "%s", what);
    KEXPECT_EQ(atomic_read(&c->users), 1, "%s", what);
}

// Hands the test's borrowed pointers back before a header is freed.
void unmark_header(struct sk_buff *skb)
{
    skb->sk = nullptr;
    skb->dev = nullptr;
    skb->_skb_refdst = 0;
    skb->destructor = nullptr;
    skb->hxct = nullptr;
}

} // namespace

// Both kinds of clone header, the companion also after a clone of its own
// left it dirty: the inherited fields, the cleared ones and the references.
KTEST(skbuff, clone_inherits_the_header_fields_and_takes_their_references)
{
    static struct dst_entry dst;
    static struct hx_conntrack ct;
    atomic_set(&dst.__refcnt, 1);
    atomic_set(&ct.use, 1);
    struct sk_buff *orig = alloc_skb_fclone(100, GFP_KERNEL);
    KASSERT(orig);
    skb_put(orig, 60);
    mark_header(orig, 0, &dst, &ct);

    struct sk_buff *c1 = skb_clone(orig, GFP_KERNEL);
    KASSERT(c1);
    expect_clone_of(__kt, orig, c1, SKB_FCLONE_CLONE, "companion");
    struct sk_buff *c2 = skb_clone(orig, GFP_KERNEL);
    KASSERT(c2);
    expect_clone_of(__kt, orig, c2, SKB_FCLONE_UNAVAILABLE, "plain header");
    KEXPECT_EQ(atomic_read(&dst.__refcnt), 3);
    KEXPECT_EQ(atomic_read(&ct.use), 3);

    // The companion comes back with the fields a clone must not inherit set.
    mark_header(c1, 9, nullptr, nullptr);
    unmark_header(c1);
    kfree_skb(c1);
    // A destination without a reference (bit 0) is copied as it is.
    orig->_skb_refdst = (unsigned long)&dst | SKB_DST_NOREF;
    struct sk_buff *c3 = skb_clone(orig, GFP_KERNEL);
    KASSERT(c3);
    KEXPECT(c3 == c1);
    expect_clone_of(__kt, orig, c3, SKB_FCLONE_CLONE, "reused companion");
    KEXPECT_EQ(atomic_read(&dst.__refcnt), 3);
    KEXPECT_EQ(atomic_read(&ct.use), 4);

    struct sk_buff *const all[] = { c3, c2, orig };
    for (struct sk_buff *skb : all) {
        unmark_header(skb);
        kfree_skb(skb);
    }
}

KTEST(skbuff, clone_then_write_the_head)
{
    cache_counts base = cache_counts::now();
    page_set ps;
    const unsigned int frags[] = { 300, 1000 };
    struct sk_buff *skb = make_paged(ps, 120, frags, 2);
    KASSERT(skb);
    skb->mac_header = 10;
    skb->network_header = 20;
    skb->transport_header = 0xffff;
    struct sk_buff *clone = skb_clone(skb, GFP_KERNEL);
    KASSERT(clone);
    KEXPECT(clone->head == skb->head);
    KEXPECT(skb_cloned(skb) && skb_cloned(clone));
    KEXPECT_EQ(atomic_read(&skb_shinfo(skb)->dataref), 2);

    // The clone makes its head private before writing.
    unsigned char *old_head = skb->head;
    KASSERT(pskb_expand_head(clone, 16, 0, GFP_KERNEL) == 0);
    KEXPECT(clone->head != old_head);
    KEXPECT(!skb_cloned(clone));
    KEXPECT_EQ(atomic_read(&skb_shinfo(clone)->dataref), 1);
    KEXPECT_EQ(atomic_read(&skb_shinfo(skb)->dataref), 1, "the original holds the old area alone");
    KEXPECT_EQ(skb_headroom(clone), HEADROOM + 16u);
    KEXPECT_EQ(clone->mac_header, 26, "set offsets follow the new headroom");
    KEXPECT_EQ(clone->network_header, 36);
    KEXPECT_EQ(clone->transport_header, (u16)(0xffff + 16), "an unset transport offset moves too");
    clone->data[0] ^= 0xff;
    KEXPECT_EQ(skb->data[0], pattern(0), "the original's bytes did not change");
    // Fragment pages are shared by reference, one per holder.
    for (int i = 0; i < 2; i++)
        KEXPECT_EQ(page_count(ps.pages[i]), 3, "frag %d", i);
    clone->data[0] ^= 0xff;
    unsigned int bad = 0;
    KEXPECT(flat_equals_pattern(clone, 0, 0, &bad), "byte %u", bad);

    // Full and partial copies.
    struct sk_buff *copy = skb_copy(skb, GFP_KERNEL);
    KASSERT(copy);
    KEXPECT(!skb_is_nonlinear(copy));
    KEXPECT_EQ(skb_headroom(copy), (unsigned int)HEADROOM);
    KEXPECT(memcmp(copy->head, skb->head, HEADROOM) == 0, "headroom copied");
    KEXPECT(flat_equals_pattern(copy, 0, 0, &bad), "byte %u", bad);
    KEXPECT_EQ(copy->mac_header, 10);
    // A header inside the data stays on its bytes in a smaller headroom.
    skb->network_header = HEADROOM + 6;
    struct sk_buff *pcopy = __pskb_copy(skb, 8, GFP_KERNEL);
    KASSERT(pcopy);
    KEXPECT_EQ(skb_network_offset(pcopy), 6);
    KEXPECT_EQ(skb_shinfo(pcopy)->nr_frags, 2);
    KEXPECT_EQ(page_count(ps.pages[0]), 4);
    KEXPECT(flat_equals_pattern(pcopy, 0, 0, &bad), "byte %u", bad);
    struct sk_buff *ecopy = skb_copy_expand(skb, 100, 50, GFP_KERNEL);
    KASSERT(ecopy);
    KEXPECT_EQ(skb_headroom(ecopy), 100u);
    KEXPECT(skb_tailroom(ecopy) >= 50);
    KEXPECT_EQ(ecopy->mac_header, 10 + 100 - HEADROOM);
    KEXPECT(memcmp(ecopy->data - HEADROOM, skb->head, HEADROOM) == 0, "old headroom before the data");
    KEXPECT(flat_equals_pattern(ecopy, 0, 0, &bad), "byte %u", bad);
    // Not more headroom than there is: a partial copy sharing the pages.
    struct sk_buff *r1 = skb_realloc_headroom(skb, 4);
    KASSERT(r1);
    KEXPECT_EQ(skb_shinfo(r1)->nr_frags, 2);
    KEXPECT_EQ(skb_headroom(r1), (unsigned int)HEADROOM);
    struct sk_buff *r2 = skb_realloc_headroom(skb, HEADROOM + 1);
    KASSERT(r2);
    KEXPECT(skb_headroom(r2) >= HEADROOM + 1u);
    KEXPECT(flat_equals_pattern(r2, 0, 0, &bad), "byte %u", bad);

    kfree_skb(r2);
    kfree_skb(r1);
    kfree_skb(ecopy);
    kfree_skb(pcopy);
    kfree_skb(copy);
    kfree_skb(clone);
    kfree_skb(skb);
    KEXPECT(ps.only_ours(), "a fragment page reference leaked");
    cache_counts after = cache_counts::now();
    KEXPECT_EQ(after.heads, base.heads);
}

KTEST(skbuff, byte_access_across_linear_frags_and_frag_list)
{
    page_set ps;
    const unsigned int frags[] = { 5, 700, 1 };
    const unsigned int child_frags[] = { 33, 900 };
    struct sk_buff *skb = make_paged(ps, 77, frags, 3);
    KASSERT(skb);
    unsigned int first = skb->len;
    struct sk_buff *child = make_paged(ps, 41, child_frags, 2, first);
    KASSERT(child);
    add_frag_list(skb, child);
    unsigned int second = child->len;
    struct sk_buff *child2 = make_paged(ps, 19, nullptr, 0, first + second);
    KASSERT(child2);
    add_frag_list(skb, child2);
    const int len = (int)skb->len;

    static u8 buf[4096];
    // Every window that starts or ends at a part boundary or one byte off it.
    const int edges[] = { 0, 1, 76, 77, 78, 81, 82, 83, 782, 783, 784, 824, 825, 858, 859,
                          1757, 1758, 1776, len - 1, len };
    for (int off : edges)
        for (int end : edges) {
            if (end < off)
                continue;
            memset(buf, 0, sizeof(buf));
            KASSERT(skb_copy_bits(skb, off, buf, end - off) == 0, "off=%d end=%d", off, end);
            for (int i = 0; i < end - off; i++)
                if (buf[i] != pattern((unsigned int)(off + i))) {
                    KEXPECT(false, "off=%d end=%d byte %d", off, end, i);
                    break;
                }
        }
    // Range errors copy nothing and never write past the destination.
    memset(buf, 0x5a, sizeof(buf));
    KEXPECT_EQ(skb_copy_bits(skb, len, buf, 0), 0);
    KEXPECT_EQ(skb_copy_bits(skb, len - 1, buf, 2), -EFAULT);
    KEXPECT_EQ(skb_copy_bits(skb, 0, buf, -1), -EFAULT);
    KEXPECT_EQ(skb_copy_bits(skb, 0x7ffffff0, buf, 0x20), -EFAULT);
    KEXPECT_EQ(buf[0], 0x5a);
    // A negative offset reaches the headroom, not before it.
    KEXPECT_EQ(skb_copy_bits(skb, -HEADROOM, buf, HEADROOM + 3), 0);
    KEXPECT_EQ(buf[0], 0xa0);
    KEXPECT_EQ(buf[HEADROOM + 2], pattern(2));
    KEXPECT_EQ(skb_copy_bits(skb, -HEADROOM - 1, buf, 4), -EFAULT);

    // Stores land where copies find them.
    u8 mark[300];
    for (int i = 0; i < 300; i++)
        mark[i] = (u8)(0xc3 ^ i);
    KASSERT(skb_store_bits(skb, 700, mark, 300) == 0);
    KEXPECT_EQ(skb_store_bits(skb, len - 2, mark, 3), -EFAULT);
    KASSERT(skb_copy_bits(skb, 690, buf, 320) == 0);
    for (int i = 0; i < 320; i++) {
        u8 want = (i >= 10 && i < 310) ? (u8)(0xc3 ^ (i - 10)) : pattern((unsigned int)(690 + i));
        if (buf[i] != want) {
            KEXPECT(false, "after store: byte %d", i);
            break;
        }
    }
    for (int i = 0; i < 300; i++)
        mark[i] = pattern((unsigned int)(700 + i));
    KASSERT(skb_store_bits(skb, 700, mark, 300) == 0);

    // Block-wise reading returns the same bytes from any start.
    const unsigned int froms[] = { 0, 3, 77, 790, 1760 };
    for (unsigned int from : froms) {
        struct skb_seq_state st;
        skb_prepare_seq_read(skb, from, (unsigned int)len, &st);
        unsigned int consumed = 0;
        const u8 *data;
        unsigned int n;
        unsigned int bad_at = UINT_MAX;
        while ((n = skb_seq_read(consumed, &data, &st)) != 0) {
            for (unsigned int i = 0; i < n && from + consumed + i < (unsigned int)len; i++)
                if (data[i] != pattern(from + consumed + i) && bad_at == UINT_MAX)
                    bad_at = from + consumed + i;
            consumed += n;
        }
        KEXPECT_EQ(bad_at, UINT_MAX, "from=%u: first wrong byte", from);
        KEXPECT(consumed >= (unsigned int)len - from, "from=%u consumed=%u", from, consumed);
        KEXPECT(!st.frag_data, "a page stays mapped");
    }
    kfree_skb(skb);
    KEXPECT(ps.only_ours());
}

KTEST(skbuff, checksums_match_the_flat_bytes)
{
    page_set ps;
    // An odd linear length puts the fragments at odd packet offsets.
    const unsigned int frags[] = { 3, 1001, 2 };
    struct sk_buff *skb = make_paged(ps, 75, frags, 3, 0, 9);
    KASSERT(skb);
    struct sk_buff *child = make_paged(ps, 13, frags, 1, skb->len, 9, 7);
    KASSERT(child);
    add_frag_list(skb, child);
    const int len = (int)skb->len;
    static u8 flat[2048];
    static u8 out[2048];
    for (int i = 0; i < len; i++)
        flat[i] = pattern((unsigned int)i, 9);
    const int starts[] = { 0, 1, 74, 75, 76, 77, 78, 1079, 1080, 1081, 1085 };
    for (int off : starts) {
        const int ends[] = { off, off + 1, 76, 1080, 1081, 1084, len - 1, len };
        for (int end : ends) {
            if (end < off)
                continue;
            __wsum want = csum_partial(flat + off, end - off, 0x1234);
            __wsum got = skb_checksum(skb, off, end - off, 0x1234);
            KEXPECT_EQ(csum_fold(got), csum_fold(want), "off=%d end=%d", off, end);
            memset(out, 0, sizeof(out));
            __wsum got2 = skb_copy_and_csum_bits(skb, off, out, end - off, 0x1234);
            KEXPECT_EQ(csum_fold(got2), csum_fold(want), "copy-and-sum off=%d end=%d", off, end);
            KEXPECT(memcmp(out, flat + off, end - off) == 0, "copy-and-sum bytes off=%d end=%d",
                    off, end);
        }
    }

    // A device that cannot sum gets the bytes with the checksum filled in.
    skb->ip_summed = CHECKSUM_PARTIAL;
    skb->csum_start = (u16)(skb_headroom(skb) + 20);
    skb->csum_offset = 6;
    memset(out, 0, sizeof(out));
    skb_copy_and_csum_dev(skb, out);
    __sum16 stored;
    memcpy(&stored, out + 26, 2);
    KEXPECT_EQ(stored, csum_fold(csum_partial(flat + 20, len - 20, 0)));
    KEXPECT(memcmp(out, flat, 26) == 0 && memcmp(out + 28, flat + 28, len - 28) == 0);

    // Pulling with a complete receive sum keeps the sum of what remains.
    skb->ip_summed = CHECKSUM_COMPLETE;
    skb->csum = skb_checksum(skb, 0, len, 0);
    KEXPECT(skb_pull_rcsum(skb, 12) == skb->data);
    KEXPECT_EQ(csum_fold(skb->csum), csum_fold(csum_partial(flat + 12, len - 12, 0)));
    kfree_skb(skb);
    KEXPECT(ps.only_ours());
}

KTEST(skbuff, pull_tail_and_trim)
{
    page_set ps;
    unsigned int bad = 0;
    {
        // Exactly the first fragment: it goes with its page reference.
        const unsigned int frags[] = { 200, 300 };
        struct sk_buff *skb = make_paged(ps, 50, frags, 2);
        KASSERT(skb);
        KASSERT(__pskb_pull_tail(skb, 200));
        KEXPECT_EQ(skb_headlen(skb), 250u);
        KEXPECT_EQ(skb_shinfo(skb)->nr_frags, 1);
        KEXPECT(skb_frag_page(&skb_shinfo(skb)->frags[0]) == ps.pages[1]);
        KEXPECT_EQ(page_count(ps.pages[0]), 1, "the consumed fragment's page reference");
        KEXPECT(flat_equals_pattern(skb, 0, 0, &bad), "byte %u", bad);
        // Part of the next one: it shrinks in place.
        KASSERT(pskb_may_pull(skb, 260));
        KEXPECT_EQ(skb_shinfo(skb)->frags[0].size, 290);
        KEXPECT(flat_equals_pattern(skb, 0, 0, &bad), "byte %u", bad);
        KEXPECT(!pskb_may_pull(skb, skb->len + 1));
        KEXPECT(!__pskb_pull_tail(skb, (int)skb->data_len + 1), "more than the paged bytes");
        KEXPECT(flat_equals_pattern(skb, 0, 0, &bad), "byte %u", bad);
        KEXPECT_EQ(skb_linearize(skb), 0);
        KEXPECT(!skb_is_nonlinear(skb));
        KEXPECT(flat_equals_pattern(skb, 0, 0, &bad), "byte %u", bad);
        kfree_skb(skb);
    }
    {
        // Into the frag list, whose first member is shared.
        const unsigned int frags[] = { 10 };
        struct sk_buff *skb = make_paged(ps, 20, frags, 1);
        struct sk_buff *m1 = make_paged(ps, 30, nullptr, 0, 30);
        struct sk_buff *m2 = make_paged(ps, 40, nullptr, 0, 60);
        KASSERT(skb && m1 && m2);
        add_frag_list(skb, m1);
        add_frag_list(skb, m2);
        skb_get(m2);
        KASSERT(__pskb_pull_tail(skb, 10 + 30 + 5));
        KEXPECT_EQ(skb_headlen(skb), 65u);
        KEXPECT_EQ(skb->len, 100u);
        KEXPECT(skb_shinfo(skb)->frag_list != m2, "a shared member is replaced by a clone");
        KEXPECT_EQ(skb_shinfo(skb)->frag_list->len, 35u);
        KEXPECT_EQ(m2->len, 40u, "the shared member itself is untouched");
        KEXPECT(flat_equals_pattern(skb, 0, 0, &bad), "byte %u", bad);
        kfree_skb(m2);
        kfree_skb(skb);
    }
    {
        // Trimming inside the linear part drops every fragment and the list.
        const unsigned int frags[] = { 100, 100 };
        struct sk_buff *skb = make_paged(ps, 60, frags, 2);
        struct sk_buff *m = make_paged(ps, 10, frags, 1, 260);
        KASSERT(skb && m);
        add_frag_list(skb, m);
        KASSERT(pskb_trim(skb, 30) == 0);
        KEXPECT_EQ(skb->len, 30u);
        KEXPECT(!skb_is_nonlinear(skb));
        KEXPECT_EQ(skb_shinfo(skb)->nr_frags, 0);
        KEXPECT(!skb_has_frag_list(skb));
        KEXPECT(flat_equals_pattern(skb, 0, 0, &bad), "byte %u", bad);
        kfree_skb(skb);
    }
    {
        // Inside a fragment, and inside a frag-list member.
        const unsigned int frags[] = { 100, 100 };
        struct sk_buff *skb = make_paged(ps, 60, frags, 2);
        struct sk_buff *m = make_paged(ps, 10, frags, 1, 260);
        KASSERT(skb && m);
        add_frag_list(skb, m);
        KASSERT(pskb_trim(skb, 300) == 0);
        KEXPECT_EQ(skb->len, 300u);
        KEXPECT_EQ(skb_shinfo(skb)->frag_list->len, 40u);
        KEXPECT(flat_equals_pattern(skb, 0, 0, &bad), "byte %u", bad);
        KASSERT(pskb_trim(skb, 150) == 0);
        KEXPECT_EQ(skb->len, 150u);
        KEXPECT_EQ(skb_shinfo(skb)->nr_frags, 1);
        KEXPECT_EQ(skb_shinfo(skb)->frags[0].size, 90);
        KEXPECT(!skb_has_frag_list(skb));
        KEXPECT(flat_equals_pattern(skb, 0, 0, &bad), "byte %u", bad);
        kfree_skb(skb);
    }
    {
        // Padding a paged buffer makes it linear; the zeros are not counted.
        const unsigned int frags[] = { 100 };
        struct sk_buff *skb = make_paged(ps, 10, frags, 1);
        KASSERT(skb);
        KASSERT(skb_pad(skb, 500) == 0);
        KEXPECT(!skb_is_nonlinear(skb));
        KEXPECT_EQ(skb->len, 110u);
        bool zero = true;
        for (int i = 0; i < 500; i++)
            zero &= skb->data[110 + i] == 0;
        KEXPECT(zero);
        KEXPECT(flat_equals_pattern(skb, 0, 0, &bad), "byte %u", bad);
        kfree_skb(skb);
    }
    KEXPECT(ps.only_ours());
}

KTEST(skbuff, queue_operations)
{
    struct sk_buff_head q;
    skb_queue_head_init(&q);
    KEXPECT(!skb_dequeue(&q));
    KEXPECT(!skb_dequeue_tail(&q));
    KEXPECT_EQ(skb_queue_len(&q), 0u);
    struct sk_buff *b[5];
    for (int i = 0; i < 5; i++) {
        b[i] = alloc_skb(8, GFP_KERNEL);
        KASSERT(b[i]);
        b[i]->priority = (u32)i;
    }
    skb_queue_tail(&q, b[1]);
    skb_queue_head(&q, b[0]);
    skb_append(b[1], b[3], &q);          // after the last: the new last
    KEXPECT(q.prev == b[3]);
    skb_insert(b[3], b[2], &q);
    skb_queue_tail(&q, b[4]);
    KEXPECT_EQ(skb_queue_len(&q), 5u);
    struct sk_buff *it;
    int i = 0;
    skb_queue_walk(&q, it)
        KEXPECT_EQ(it->priority, (u32)i++);
    skb_unlink(b[2], &q);
    KEXPECT(!b[2]->next && !b[2]->prev);
    KEXPECT_EQ(skb_queue_len(&q), 4u);
    KEXPECT(skb_dequeue_tail(&q) == b[4]);
    KEXPECT(skb_dequeue(&q) == b[0]);
    KEXPECT(!b[0]->next && !b[0]->prev);
    KEXPECT(skb_peek(&q) == b[1] && skb_peek_tail(&q) == b[3]);
    cache_counts before = cache_counts::now();
    skb_queue_purge(&q);
    KEXPECT(skb_queue_empty(&q));
    KEXPECT_EQ(skb_queue_len(&q), 0u);
    cache_counts after = cache_counts::now();
    KEXPECT_EQ(after.heads, before.heads - 2);
    kfree_skb(b[0]);
    kfree_skb(b[2]);
    kfree_skb(b[4]);
}

namespace {

constexpr int QUEUE_ROUNDS = 3000;
constexpr int MAX_WORKERS = 8;

struct queue_race {
    struct sk_buff_head q;
    atomic_t dequeued;
    atomic_t started;
    atomic_t seen[MAX_WORKERS];     // per producer: sum of its sequence numbers seen
    struct completion done[MAX_WORKERS];
    int workers;
};

struct worker_arg {
    queue_race *r;
    int id;
};

// Each worker enqueues its own numbered buffers at either end and dequeues
// from either end, so that producers and consumers overlap on every CPU.
int queue_worker(void *p)
{
    auto *a = (worker_arg *)p;
    queue_race *r = a->r;
    atomic_inc(&r->started);
    while (atomic_read(&r->started) < r->workers)
        yield();
    for (int n = 0; n < QUEUE_ROUNDS; n++) {
        struct sk_buff *skb = alloc_skb(0, GFP_KERNEL);
        if (skb) {
            skb->priority = (u32)a->id;
            skb->mark = (u32)n;
            if (n & 1)
                skb_queue_head(&r->q, skb);
            else
                skb_queue_tail(&r->q, skb);
        }
        struct sk_buff *got = (n & 2) ? skb_dequeue(&r->q) : skb_dequeue_tail(&r->q);
        if (got) {
            atomic_add((int)got->mark + 1, &r->seen[got->priority]);
            atomic_inc(&r->dequeued);
            kfree_skb(got);
        }
    }
    complete(&r->done[a->id]);
    return 0;
}

} // namespace

KTEST(skbuff, queue_from_several_cpus)
{
    auto *r = (queue_race *)kzalloc(sizeof(queue_race), GFP_KERNEL);
    KASSERT(r);
    skb_queue_head_init(&r->q);
    cache_counts before = cache_counts::now();
    worker_arg args[MAX_WORKERS];
    struct task_struct *tasks[MAX_WORKERS];
    // Two workers per CPU, at most MAX_WORKERS.
    int n = locking_ktest::make_bound_per_cpu(tasks, MAX_WORKERS, 2, [&](int i, int) {
        args[i] = { r, i };
        init_completion(&r->done[i]);
        return kthread_create(queue_worker, &args[i], "skbq/%d", i);
    });
    KASSERT(n >= 0);
    r->workers = n;
    locking_ktest::wake_all(tasks, n);
    for (int i = 0; i < n; i++)
        wait_for_completion(&r->done[i]);
    // What is left is counted by the purge.
    int left = (int)skb_queue_len(&r->q);
    struct sk_buff *skb;
    while ((skb = skb_dequeue(&r->q))) {
        atomic_add((int)skb->mark + 1, &r->seen[skb->priority]);
        atomic_inc(&r->dequeued);
        kfree_skb(skb);
    }
    KEXPECT(left >= 0);
    KEXPECT_EQ(atomic_read(&r->dequeued), n * QUEUE_ROUNDS, "%d workers on %u CPUs", n,
               num_online_cpus());
    const int sum = QUEUE_ROUNDS * (QUEUE_ROUNDS + 1) / 2;
    for (int i = 0; i < n; i++)
        KEXPECT_EQ(atomic_read(&r->seen[i]), sum, "producer %d: every buffer exactly once", i);
    KEXPECT_EQ(skb_queue_len(&r->q), 0u);
    KEXPECT(skb_queue_empty(&r->q));
    cache_counts after = cache_counts::now();
    KEXPECT_EQ(after.heads, before.heads);
    kfree(r);
}

namespace {

struct zc_owner {
    struct ubuf_info info;
    int calls;
    bool last_success;
};

void zc_callback(struct ubuf_info *info, bool success)
{
    auto *o = container_of(info, zc_owner, info);
    o->calls++;
    o->last_success = success;
}

} // namespace

KTEST(skbuff, zero_copy_pages_report_to_their_owner)
{
    page_set ps;
    const unsigned int frags[] = { 64, 128 };
    unsigned int bad = 0;
    {
        // Released normally: success.
        zc_owner o = { { zc_callback, nullptr, 0 }, 0, false };
        struct sk_buff *skb = make_paged(ps, 16, frags, 2);
        KASSERT(skb);
        skb_shinfo(skb)->destructor_arg = &o.info;
        skb_shinfo(skb)->tx_flags |= SKBTX_DEV_ZEROCOPY;
        kfree_skb(skb);
        KEXPECT_EQ(o.calls, 1);
        KEXPECT(o.last_success);
    }
    {
        // A failed send reports failure once; the release then reports
        // nothing.
        zc_owner o = { { zc_callback, nullptr, 0 }, 0, true };
        struct sk_buff *skb = make_paged(ps, 16, frags, 2);
        KASSERT(skb);
        skb_shinfo(skb)->destructor_arg = &o.info;
        skb_shinfo(skb)->tx_flags |= SKBTX_DEV_ZEROCOPY;
        skb_tx_error(skb);
        KEXPECT_EQ(o.calls, 1);
        KEXPECT(!o.last_success);
        kfree_skb(skb);
        KEXPECT_EQ(o.calls, 1);
    }
    {
        // A clone first gets kernel copies of the user pages.
        zc_owner o = { { zc_callback, nullptr, 0 }, 0, true };
        struct sk_buff *skb = make_paged(ps, 16, frags, 2, 0, 4);
        KASSERT(skb);
        struct page *user0 = skb_frag_page(&skb_shinfo(skb)->frags[0]);
        skb_shinfo(skb)->destructor_arg = &o.info;
        skb_shinfo(skb)->tx_flags |= SKBTX_DEV_ZEROCOPY;
        struct sk_buff *clone = skb_clone(skb, GFP_KERNEL);
        KASSERT(clone);
        KEXPECT_EQ(o.calls, 1);
        KEXPECT(!o.last_success);
        KEXPECT(!skb_zcopy(skb));
        KEXPECT(skb_frag_page(&skb_shinfo(skb)->frags[0]) != user0);
        KEXPECT_EQ(page_count(user0), 1, "the user page is no longer referenced");
        KEXPECT(flat_equals_pattern(clone, 0, 4, &bad), "byte %u", bad);
        kfree_skb(clone);
        kfree_skb(skb);
        KEXPECT_EQ(o.calls, 1);
    }
    KEXPECT(ps.only_ours());
}

KTEST(skbuff, scatter_gather_lists)
{
    page_set ps;
    const unsigned int frags[] = { 100, 200 };
    struct sk_buff *skb = make_paged(ps, 50, frags, 2);
    struct sk_buff *m = make_paged(ps, 30, frags, 1, 350);
    KASSERT(skb && m);
    add_frag_list(skb, m);
    struct scatterlist sg[8];
    sg_init_table(sg, 8);
    int n = skb_to_sgvec(skb, sg, 40, (int)skb->len - 45);
    // 10 linear bytes, both fragments, the member's linear part and its
    // fragment cut 5 bytes short.
    KEXPECT_EQ(n, 5);
    const unsigned int lens[] = { 10, 100, 200, 30, 95 };
    unsigned int total = 0;
    for (int i = 0; i < n && i < 5; i++) {
        KEXPECT_EQ(sg[i].length, lens[i], "entry %d", i);
        total += sg[i].length;
    }
    KEXPECT(sg_is_last(&sg[n - 1]));
    KEXPECT(sg_page(&sg[1]) == ps.pages[0]);
    KEXPECT_EQ(sg[1].offset, 100u);
    KEXPECT_EQ(total, skb->len - 45);
    kfree_skb(skb);
    KEXPECT(ps.only_ours());
}

KTEST(skbuff, partial_checksum_setup)
{
    // An IPv4 TCP packet: 20-byte header, 20-byte TCP header, payload.
    struct sk_buff *skb = alloc_skb(200, GFP_KERNEL);
    KASSERT(skb);
    skb_reserve(skb, 16);
    u8 *ip = skb_put(skb, 60);
    for (int i = 0; i < 60; i++)
        ip[i] = pattern((unsigned int)i);
    memset(ip, 0, 20);
    ip[0] = 0x45;
    ip[9] = 6;
    const u8 saddr[4] = { 10, 0, 2, 15 }, daddr[4] = { 10, 0, 2, 2 };
    memcpy(ip + 12, saddr, 4);
    memcpy(ip + 16, daddr, 4);
    skb->protocol = htons(0x0800);
    KEXPECT_EQ(skb_checksum_setup(skb, true), 0);
    KEXPECT_EQ(skb->ip_summed, CHECKSUM_PARTIAL);
    KEXPECT_EQ(skb_checksum_start_offset(skb), 20);
    KEXPECT_EQ(skb->csum_offset, 16);
    // A device finishing the sum from csum_start with the stored field gets
    // the true TCP checksum.
    __be32 s, d;
    memcpy(&s, saddr, 4);
    memcpy(&d, daddr, 4);
    __sum16 device = csum_fold(csum_partial(ip + 20, 40, 0));
    u8 zeroed[40];
    memcpy(zeroed, ip + 20, 40);
    zeroed[16] = zeroed[17] = 0;
    KEXPECT_EQ(device, csum_tcpudp_magic(s, d, 40, 6, csum_partial(zeroed, 40, 0)));

    // A fragment is refused.
    ip[6] = 0x20;
    KEXPECT_EQ(skb_checksum_setup(skb, false), -EPROTO);
    ip[6] = 0;
    skb->protocol = htons(0x0806);
    KEXPECT_EQ(skb_checksum_setup(skb, false), -EPROTO);

    // IPv6 with a hop-by-hop header before TCP.
    skb_trim(skb, 0);
    u8 *ip6 = skb_put(skb, 40 + 8 + 20);
    memset(ip6, 0, 68);
    ip6[0] = 0x60;
    ip6[5] = 28;        // payload length
    ip6[6] = 0;         // hop-by-hop
    ip6[40] = 6;        // next: TCP
    ip6[41] = 0;        // 8 bytes
    skb->protocol = htons(0x86DD);
    KEXPECT_EQ(skb_checksum_setup(skb, false), 0);
    KEXPECT_EQ(skb_checksum_start_offset(skb), 48);
    ip6[40] = 44;       // a fragment header instead, with more fragments
    ip6[48] = 6;
    ip6[51] = 1;
    KEXPECT_EQ(skb_checksum_setup(skb, false), -EPROTO);

    // A field that would end past the linear part is refused with a warning.
    KEXPECT(!skb_partial_csum_set(skb, 60, 7));
    KEXPECT(!skb_partial_csum_set(skb, 69, 0));
    KEXPECT(skb_partial_csum_set(skb, 60, 6));
    kfree_skb(skb);
}

KTEST(skbuff, page_fragment_cache_and_receive_buffers)
{
    // Fragments come from one page until it is full; with none outstanding
    // the page starts over in place, else a fresh page is taken. The case
    // stays on one CPU to see that CPU's cache.
    migrate_disable();
    u8 *a = (u8 *)netdev_alloc_frag(64);
    KASSERT(a, "no page for the fragment cache");
    struct netdev_alloc_cache *nc = this_cpu_ptr(&netdev_alloc_cache);
    struct page *pa = skb_core::virt_to_head_page(a);
    KEXPECT(nc->frag.page == pa);
    unsigned int room = nc->frag.size - nc->frag.offset;
    u8 *b = room ? (u8 *)netdev_alloc_frag(room) : a;
    KASSERT(b);
    KEXPECT(room == 0 || b == a + 64 || skb_core::virt_to_head_page(b) == pa);
    KEXPECT_EQ(nc->frag.offset, nc->frag.size, "the page is used up");
    put_page(pa);
    if (room)
        put_page(pa);
    u8 *c = (u8 *)netdev_alloc_frag(100);
    KASSERT(c);
    KEXPECT(c == page_address(pa), "with no fragment outstanding the page is reused from its start");
    room = nc->frag.size - nc->frag.offset;
    u8 *d = (u8 *)netdev_alloc_frag(room + 1 <= 32768 ? room + 1 : 32768);
    KASSERT(d);
    KEXPECT(skb_core::virt_to_head_page(d) != pa, "an outstanding fragment keeps its page");
    put_page(pa);
    put_page(skb_core::virt_to_head_page(d));
    migrate_enable();
    KEXPECT(!netdev_alloc_frag(0));
    KEXPECT(!netdev_alloc_frag(1u << 20));

    struct sk_buff *fast = __netdev_alloc_skb(nullptr, 200, GFP_ATOMIC);
    struct sk_buff *slow = __netdev_alloc_skb(nullptr, 200, GFP_KERNEL);
    struct sk_buff *big = __netdev_alloc_skb(nullptr, 5000, GFP_ATOMIC);
    KASSERT(fast && slow && big);
    KEXPECT(fast->head_frag, "small atomic buffers come from the fragment cache");
    KEXPECT(!slow->head_frag, "a sleeping allocation never uses the cache");
    KEXPECT(!big->head_frag);
    struct sk_buff *all[] = { fast, slow, big };
    for (struct sk_buff *s : all) {
        KEXPECT_EQ(skb_headroom(s), (unsigned int)NET_SKB_PAD);
        KEXPECT(skb_tailroom(s) >= 200);
    }
    KEXPECT(skb_tailroom(big) >= 5000);
    memset(skb_put(fast, 200), 0x77, 200);
    kfree_skb(fast);
    kfree_skb(slow);
    kfree_skb(big);
}

KTEST(skbuff, split_shift_and_coalesce)
{
    page_set ps;
    unsigned int bad = 0;
    {
        // At exactly the linear length: all fragments move.
        const unsigned int frags[] = { 100, 200 };
        struct sk_buff *skb = make_paged(ps, 50, frags, 2);
        struct sk_buff *skb1 = alloc_skb(64, GFP_KERNEL);
        KASSERT(skb && skb1);
        skb_split(skb, skb1, 50);
        KEXPECT_EQ(skb->len, 50u);
        KEXPECT(!skb_is_nonlinear(skb));
        KEXPECT_EQ(skb_shinfo(skb)->nr_frags, 0);
        KEXPECT_EQ(skb1->len, 300u);
        KEXPECT(flat_equals_pattern(skb, 0, 0, &bad), "byte %u", bad);
        KEXPECT(flat_equals_pattern(skb1, 50, 0, &bad), "byte %u", bad);
        kfree_skb(skb);
        kfree_skb(skb1);
    }
    {
        // Inside a fragment: both keep a part of its page.
        const unsigned int frags[] = { 100, 200 };
        struct sk_buff *skb = make_paged(ps, 50, frags, 2);
        struct sk_buff *skb1 = alloc_skb(64, GFP_KERNEL);
        KASSERT(skb && skb1);
        skb_split(skb, skb1, 180);
        KEXPECT_EQ(skb->len, 180u);
        KEXPECT_EQ(skb1->len, 170u);
        KEXPECT_EQ(page_count(ps.pages[3]), 3, "the straddling page has two packet references");
        KEXPECT(flat_equals_pattern(skb, 0, 0, &bad), "byte %u", bad);
        KEXPECT(flat_equals_pattern(skb1, 180, 0, &bad), "byte %u", bad);
        // Inside the linear part.
        struct sk_buff *skb2 = alloc_skb(200, GFP_KERNEL);
        KASSERT(skb2);
        skb_split(skb, skb2, 20);
        KEXPECT_EQ(skb->len, 20u);
        KEXPECT_EQ(skb2->len, 160u);
        KEXPECT(flat_equals_pattern(skb2, 20, 0, &bad), "byte %u", bad);
        kfree_skb(skb);
        kfree_skb(skb1);
        kfree_skb(skb2);
    }
    {
        // Shifting fragments: partly into a new entry, and refused whole
        // when the target has no room.
        const unsigned int frags[] = { 100, 200, 300 };
        struct sk_buff *src = make_paged(ps, 0, frags, 3, 1000);
        const unsigned int one[] = { 10 };
        struct sk_buff *tgt = make_paged(ps, 0, one, 1, 990);
        KASSERT(src && tgt);
        KEXPECT_EQ(skb_shift(tgt, src, 150), 150);
        KEXPECT_EQ(tgt->len, 160u);
        KEXPECT_EQ(src->len, 450u);
        KEXPECT(flat_equals_pattern(tgt, 990, 0, &bad), "byte %u", bad);
        KEXPECT(flat_equals_pattern(src, 1150, 0, &bad), "byte %u", bad);
        skb_shinfo(tgt)->nr_frags = MAX_SKB_FRAGS - 1;      // pretend it is nearly full
        KEXPECT_EQ(skb_shift(tgt, src, (int)src->len), 0);
        KEXPECT_EQ(src->len, 450u, "a refused shift changes nothing");
        skb_shinfo(tgt)->nr_frags = 3;
        kfree_skb(src);
        kfree_skb(tgt);
    }
    {
        // A small packet is copied into the tailroom.
        struct sk_buff *to = alloc_skb(500, GFP_KERNEL);
        struct sk_buff *from = make_paged(ps, 30, nullptr, 0, 40);
        KASSERT(to && from);
        u8 *p = skb_put(to, 40);
        for (int i = 0; i < 40; i++)
            p[i] = pattern((unsigned int)i);
        bool stolen = true;
        int delta = -1;
        KEXPECT(skb_try_coalesce(to, from, &stolen, &delta));
        KEXPECT(!stolen);
        KEXPECT_EQ(delta, 0);
        KEXPECT(flat_equals_pattern(to, 0, 0, &bad), "byte %u", bad);
        kfree_skb(from);
        kfree_skb(to);
    }
    KEXPECT(ps.only_ours());
}

namespace {

// A GSO packet: 14 bytes of link header and a 20-byte IPv4 header in front
// of the payload (the data pointer at the payload, as the protocols leave it).
struct sk_buff *make_gso(page_set &ps, unsigned int linear_payload, const unsigned int *frags,
                         int nfrags, unsigned int mss)
{
    struct sk_buff *skb = make_paged(ps, 34 + linear_payload, frags, nfrags);
    if (!skb)
        return nullptr;
    skb_reset_mac_header(skb);
    skb->mac_len = 14;
    skb_set_network_header(skb, 14);
    skb_set_transport_header(skb, 34);
    skb->protocol = htons(0x0800);
    __skb_pull(skb, 34);
    skb_shinfo(skb)->gso_size = (unsigned short)mss;
    skb_shinfo(skb)->gso_type = SKB_GSO_UDP;
    return skb;
}

} // namespace

KTEST(skbuff, segmentation)
{
    page_set ps;
    const unsigned int frags[] = { 1000, 1400 };
    struct {
        unsigned int mss;
        netdev_features_t features;
        int segs;
    } cases[] = {
        { 500, NETIF_F_SG | NETIF_F_HW_CSUM, 5 },   // 2500 payload bytes: exact multiple
        { 700, NETIF_F_SG | NETIF_F_HW_CSUM, 4 },   // a shorter last segment
        { 700, NETIF_F_SG, 4 },                     // no checksum offload: summed in software
        { 600, 0, 5 },                              // no scatter-gather: linear segments
    };
    for (auto &c : cases) {
        struct sk_buff *skb = make_gso(ps, 100, frags, 2, c.mss);
        KASSERT(skb);
        struct sk_buff *segs = skb_segment(skb, c.features);
        KASSERT(!IS_ERR(segs), "mss=%u err=%ld", c.mss, PTR_ERR(segs));
        int n = 0;
        unsigned int payload = 0;
        static u8 buf[2048];
        for (struct sk_buff *s = segs; s; s = s->next, n++) {
            unsigned int want = 2500 - payload < c.mss ? 2500 - payload : c.mss;
            KEXPECT_EQ(s->len, 34 + want, "mss=%u seg %d", c.mss, n);
            KASSERT(skb_copy_bits(s, 0, buf, (int)s->len) == 0);
            // Every segment carries the headers, then its part of the payload.
            bool ok = true;
            for (unsigned int i = 0; i < s->len; i++)
                ok &= buf[i] == pattern(i < 34 ? i : 34 + payload + (i - 34));
            KEXPECT(ok, "mss=%u seg %d bytes", c.mss, n);
            KEXPECT_EQ(skb_network_offset(s), 14);
            if (!(c.features & NETIF_F_SG))
                KEXPECT(!skb_is_nonlinear(s), "mss=%u seg %d", c.mss, n);
            if (!(c.features & NETIF_F_HW_CSUM)) {
                KEXPECT_EQ(s->ip_summed, CHECKSUM_NONE);
                KEXPECT_EQ(csum_fold(s->csum), csum_fold(csum_partial(buf + 34, (int)want, 0)),
                           "mss=%u seg %d software sum", c.mss, n);
            }
            payload += want;
        }
        KEXPECT_EQ(n, c.segs, "mss=%u", c.mss);
        KEXPECT_EQ(payload, 2500u);
        kfree_skb_list(segs);
        kfree_skb(skb);
    }
    // Without a protocol nothing is cut.
    struct sk_buff *skb = make_gso(ps, 100, frags, 2, 500);
    KASSERT(skb);
    skb->protocol = 0;
    KEXPECT_EQ(PTR_ERR(skb_segment(skb, NETIF_F_SG)), -EINVAL);
    kfree_skb(skb);
    KEXPECT(ps.only_ours());
}

namespace {

// A received segment whose head is a page fragment: 34 header bytes parsed
// (the GRO offset) and payload bytes behind them.
struct sk_buff *gro_segment(unsigned int payload, unsigned int seed)
{
    struct sk_buff *skb = __netdev_alloc_skb(nullptr, 34 + payload, GFP_ATOMIC);
    if (!skb)
        return nullptr;
    u8 *p = skb_put(skb, 34 + payload);
    for (unsigned int i = 0; i < 34 + payload; i++)
        p[i] = pattern(i, seed);
    skb_reset_mac_header(skb);
    skb_set_network_header(skb, 14);
    skb_set_transport_header(skb, 34);
    memset(skb->cb, 0, sizeof(skb->cb));
    NAPI_GRO_CB(skb)->data_offset = 34;
    return skb;
}

} // namespace

KTEST(skbuff, receive_merging)
{
    // Heads are stolen into fragments until 17, then the frag list takes over.
    struct sk_buff *p = gro_segment(100, 0);
    KASSERT(p);
    NAPI_GRO_CB(p)->count = 1;
    NAPI_GRO_CB(p)->last = p;
    skb_shinfo(p)->gso_size = 100;
    struct sk_buff *stolen[MAX_SKB_FRAGS];
    for (int i = 0; i < MAX_SKB_FRAGS; i++) {
        struct sk_buff *s = gro_segment(100, (unsigned int)i + 1);
        KASSERT(s);
        KASSERT(skb_gro_receive(&p, s) == 0, "segment %d", i);
        KEXPECT_EQ(NAPI_GRO_CB(s)->free, NAPI_GRO_FREE_STOLEN_HEAD, "segment %d", i);
        KEXPECT_EQ(skb_shinfo(p)->nr_frags, i + 1);
        stolen[i] = s;
    }
    KEXPECT_EQ(p->len, 134u + MAX_SKB_FRAGS * 100);
    // The fragments are full: the next segment goes to the frag list.
    struct sk_buff *s = gro_segment(100, MAX_SKB_FRAGS + 1);
    KASSERT(s);
    KASSERT(skb_gro_receive(&p, s) == 0);
    KEXPECT(skb_shinfo(p)->frag_list == s);
    KEXPECT(NAPI_GRO_CB(p)->last == s);
    KEXPECT_EQ(NAPI_GRO_CB(s)->free, 0, "a chained segment belongs to the held packet");
    KEXPECT_EQ(p->len, 134u + (MAX_SKB_FRAGS + 1) * 100);
    // Payload bytes arrived in order.
    static u8 buf[4096];
    KASSERT(skb_copy_bits(p, 34, buf, (int)p->len - 34) == 0);
    bool ok = true;
    for (int seg = 0; seg <= MAX_SKB_FRAGS + 1; seg++)
        for (int i = 0; i < 100; i++)
            ok &= buf[seg * 100 + i] == pattern(34 + (unsigned int)i, (unsigned int)seg);
    KEXPECT(ok);
    for (int i = 0; i < MAX_SKB_FRAGS; i++)
        kfree_skb_partial(stolen[i], true);
    kfree_skb(p);

    // A held packet near 64 KiB refuses more.
    struct sk_buff *big = gro_segment(100, 0);
    KASSERT(big);
    NAPI_GRO_CB(big)->last = big;
    big->len = 65000;       // only the length is looked at before the refusal
    struct sk_buff *more = gro_segment(600, 1);
    KASSERT(more);
    KEXPECT_EQ(skb_gro_receive(&big, more), -E2BIG);
    big->len = 134;
    kfree_skb(more);

    // Heads that are not page fragments go to the frag list: the first
    // turns the held packet into frag-list form, later ones chain behind.
    skb_shinfo(big)->gso_size = 100;
    NAPI_GRO_CB(big)->count = 1;
    struct sk_buff *plain[3];
    for (int n = 0; n < 3; n++) {
        plain[n] = alloc_skb(200, GFP_KERNEL);
        KASSERT(plain[n]);
        u8 *q = skb_put(plain[n], 134);
        for (int i = 0; i < 134; i++)
            q[i] = pattern((unsigned int)i, 5 + (unsigned int)n);
        memset(plain[n]->cb, 0, sizeof(plain[n]->cb));
        NAPI_GRO_CB(plain[n])->data_offset = 34;
    }
    struct sk_buff *first = big;
    KASSERT(skb_gro_receive(&big, plain[0]) == 0);
    KEXPECT(big != first, "a new head carries the frag list");
    KEXPECT(skb_shinfo(big)->frag_list == first);
    KEXPECT(first->next == plain[0]);
    KEXPECT_EQ(big->len, 234u);
    for (int n = 1; n < 3; n++) {
        struct sk_buff *held = big;
        KEXPECT_EQ(skb_gro_receive(&big, plain[n]), 0, "buffer %d", n);
        KEXPECT(big == held, "buffer %d: no second conversion", n);
        KEXPECT(plain[n - 1]->next == plain[n], "buffer %d chained", n);
        KEXPECT(NAPI_GRO_CB(big)->last == plain[n]);
    }
    KEXPECT_EQ(NAPI_GRO_CB(big)->count, 4);
    KEXPECT_EQ(big->len, 434u);
    KEXPECT_EQ(big->data_len, 400u);
    KASSERT(skb_copy_bits(big, 0, buf, (int)big->len) == 0);
    ok = true;
    for (int i = 0; i < 134; i++)
        ok &= buf[i] == pattern((unsigned int)i, 0);
    for (int n = 0; n < 3; n++)
        for (int i = 0; i < 100; i++)
            ok &= buf[134 + n * 100 + i] == pattern(34 + (unsigned int)i, 5 + (unsigned int)n);
    KEXPECT(ok);
    // Refused buffers stay the caller's; chained ones are freed with the packet.
    for (int n = 0; n < 3; n++)
        if (NAPI_GRO_CB(plain[n])->same_flow == 0)
            kfree_skb(plain[n]);
    kfree_skb(big);
}

namespace {

// A plain search over the blocks the packet hands out, for a pattern with no
// repeated prefix (a mismatch restarts at the current byte).
struct naive_priv {
    unsigned int len;
    u8 pat[8];
};

unsigned int naive_find(struct ts_config *conf, struct ts_state *state)
{
    auto *np = (naive_priv *)ts_config_priv(conf);
    unsigned int consumed = state->offset;
    unsigned int matched = 0;
    const u8 *text;
    unsigned int n;
    while ((n = conf->get_next_block(consumed, &text, conf, state)) != 0) {
        for (unsigned int i = 0; i < n; i++) {
            if (text[i] != np->pat[matched])
                matched = text[i] == np->pat[0] ? 1 : 0;
            else
                matched++;
            if (matched == np->len)
                return consumed + i + 1 - np->len;
        }
        consumed += n;
    }
    return UINT_MAX;
}

struct ts_ops naive_ops = { .name = "skbtest", .find = naive_find };

} // namespace

KTEST(skbuff, text_search_across_parts)
{
    page_set ps;
    const unsigned int frags[] = { 50, 60 };
    struct sk_buff *skb = make_paged(ps, 40, frags, 2);
    struct sk_buff *m = make_paged(ps, 30, nullptr, 0, 150);
    KASSERT(skb && m);
    add_frag_list(skb, m);
    struct ts_config *conf = alloc_ts_config(sizeof(naive_priv), GFP_KERNEL);
    KASSERT(!IS_ERR(conf));
    conf->ops = &naive_ops;
    auto *np = (naive_priv *)ts_config_priv(conf);
    np->len = 4;
    memcpy(np->pat, "WXYZ", 4);
    // The pattern written across the linear/fragment and fragment/member
    // boundaries in turn.
    const int at[] = { 38, 88, 148, 5 };
    for (int pos : at) {
        KASSERT(skb_store_bits(skb, pos, "WXYZ", 4) == 0);
        struct ts_state state;
        KEXPECT_EQ(skb_find_text(skb, 0, skb->len, conf, &state), (unsigned int)pos);
        KEXPECT_EQ(skb_find_text(skb, 1, skb->len, conf, &state), (unsigned int)pos - 1);
        KEXPECT_EQ(skb_find_text(skb, (unsigned int)pos + 1, skb->len, conf, &state), UINT_MAX);
        KEXPECT(!((struct skb_seq_state *)state.cb)->frag_data, "a page stays mapped");
        // Restore the bytes.
        u8 orig[4];
        for (int i = 0; i < 4; i++)
            orig[i] = pattern((unsigned int)(pos + i));
        KASSERT(skb_store_bits(skb, pos, orig, 4) == 0);
    }
    kfree(conf);
    kfree_skb(skb);
    KEXPECT(ps.only_ours());
}

namespace {

// A sock with only what the error queue uses: the receive budget, the
// queue, the data-ready callback and the dead flag.
struct test_sock {
    struct sock *sk;
    int ready_calls = 0;
    int ready_bytes = 0;
};
test_sock *current_test_sock;

void count_ready(struct sock *, int bytes)
{
    current_test_sock->ready_calls++;
    current_test_sock->ready_bytes = bytes;
}

struct sock *make_test_sock(int rcvbuf)
{
    auto *sk = (struct sock *)kzalloc(sizeof(struct sock), GFP_KERNEL);
    if (!sk)
        return nullptr;
    atomic_set(&sk->sk_refcnt, 1);
    sk->sk_rcvbuf = rcvbuf;
    skb_queue_head_init(&sk->sk_error_queue);
    sk->sk_data_ready = count_ready;
    return sk;
}

} // namespace

KTEST(skbuff, error_queue)
{
    test_sock ts;
    current_test_sock = &ts;
    ts.sk = make_test_sock(4096);
    KASSERT(ts.sk);
    struct sock *sk = ts.sk;

    // A transmit time stamp: a clone of the sent packet is queued with the
    // record in its control block; the sent packet keeps the stamp.
    struct sk_buff *sent = alloc_skb(100, GFP_KERNEL);
    KASSERT(sent);
    memset(skb_put(sent, 60), 0x11, 60);
    sent->sk = sk;
    skb_tstamp_tx(sent, nullptr);
    KEXPECT(sent->tstamp.tv64 != 0);
    KEXPECT_EQ(skb_queue_len(&sk->sk_error_queue), 1u);
    struct sk_buff *e = skb_peek(&sk->sk_error_queue);
    KASSERT(e);
    KEXPECT(e != sent && e->head == sent->head, "a clone is queued");
    KEXPECT_EQ(SKB_EXT_ERR(e)->ee.ee_errno, (u32)ENOMSG);
    KEXPECT_EQ(SKB_EXT_ERR(e)->ee.ee_origin, SO_EE_ORIGIN_TIMESTAMPING);
    KEXPECT(e->sk == sk && e->destructor);
    KEXPECT_EQ(atomic_read(&sk->sk_rmem_alloc), (int)e->truesize);
    KEXPECT_EQ(ts.ready_calls, 1);
    KEXPECT_EQ(ts.ready_bytes, 60);
    // Hardware stamps are stored in the sent packet.
    struct skb_shared_hwtstamps hw = { { 1234 }, { 5678 } };
    skb_tstamp_tx(sent, &hw);
    KEXPECT_EQ(skb_hwtstamps(sent)->hwtstamp.tv64, 1234);
    KEXPECT_EQ(skb_queue_len(&sk->sk_error_queue), 2u);

    // The budget is exhausted: refused, and the time stamp's clone is freed.
    sk->sk_rcvbuf = atomic_read(&sk->sk_rmem_alloc) + 1;
    cache_counts before = cache_counts::now();
    skb_tstamp_tx(sent, nullptr);
    KEXPECT_EQ(skb_queue_len(&sk->sk_error_queue), 2u);
    cache_counts after = cache_counts::now();
    KEXPECT_EQ(after.heads, before.heads, "the refused clone is freed");
    struct sk_buff *extra = alloc_skb(10, GFP_KERNEL);
    KASSERT(extra);
    if (sock_queue_err_skb(sk, extra) == -ENOMEM) {
        KEXPECT(!extra->sk, "a refused buffer keeps no owner");
        kfree_skb(extra);
    } else {
        KEXPECT(false, "queued past the receive budget");
    }

    // A dead socket gets the entry but no callback.
    sk->sk_rcvbuf = 1 << 20;
    sock_set_flag(sk, SOCK_DEAD);
    int calls = ts.ready_calls;
    struct sk_buff *ack = alloc_skb(10, GFP_KERNEL);
    KASSERT(ack);
    // Owned for sending: the queueing orphans it first.
    ack->sk = sk;
    destructor_calls = 0;
    ack->destructor = count_destructor;
    skb_complete_wifi_ack(ack, true);
    KEXPECT_EQ(destructor_calls, 1);
    KEXPECT(ack->destructor != count_destructor);
    KEXPECT_EQ(ts.ready_calls, calls);
    KEXPECT(skb_peek_tail(&sk->sk_error_queue) == ack);
    KEXPECT(ack->wifi_acked_valid && ack->wifi_acked);
    KEXPECT_EQ(SKB_EXT_ERR(ack)->ee.ee_origin, SO_EE_ORIGIN_TXSTATUS);
    KEXPECT_EQ(atomic_read(&sk->sk_refcnt), 1);

    // A socket already released, alive only through the buffer's send
    // charge: the acknowledgement is dropped, the socket neither revived
    // nor queued to (the orphaning gives back the charge that kept it).
    atomic_set(&sk->sk_refcnt, 0);
    unsigned int queued = skb_queue_len(&sk->sk_error_queue);
    struct sk_buff *late = alloc_skb(10, GFP_KERNEL);
    KASSERT(late);
    late->sk = sk;
    destructor_calls = 0;
    late->destructor = count_destructor;
    skb_complete_wifi_ack(late, false);
    KEXPECT_EQ(destructor_calls, 1);
    KEXPECT_EQ(skb_queue_len(&sk->sk_error_queue), queued, "nothing queued to a released socket");
    KEXPECT_EQ(atomic_read(&sk->sk_refcnt), 0);
    KEXPECT_EQ(atomic_read(&sk->sk_wmem_alloc), 0, "not released a second time");
    atomic_set(&sk->sk_refcnt, 1);

    // Freeing the entries returns their memory to the budget.
    skb_queue_purge(&sk->sk_error_queue);
    KEXPECT_EQ(atomic_read(&sk->sk_rmem_alloc), 0);
    sent->sk = nullptr;
    kfree_skb(sent);
    kfree(sk);
}

namespace {

int copy_from_buf(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb)
{
    memcpy(to, (const char *)from + offset, len);
    return 0;
}

int failing_copy(void *, char *, int, int, int, struct sk_buff *) { return -1; }

} // namespace

KTEST(skbuff, data_appended_as_fragments)
{
    test_sock ts;
    current_test_sock = &ts;
    struct sock *sk = make_test_sock(4096);
    KASSERT(sk);
    sk->sk_allocation = GFP_KERNEL;
    atomic_set(&sk->sk_wmem_alloc, 1);
    static u8 src[40000];
    for (unsigned int i = 0; i < sizeof(src); i++)
        src[i] = pattern(i, 3);
    struct sk_buff *skb = alloc_skb(0, GFP_KERNEL);
    KASSERT(skb);
    KASSERT(skb_append_datato_frags(sk, skb, copy_from_buf, src, 40000) == 0);
    KEXPECT_EQ(skb->len, 40000u);
    KEXPECT_EQ(skb->data_len, 40000u);
    KEXPECT(skb_shinfo(skb)->nr_frags >= 2, "40000 bytes need more than one page fragment");
    KEXPECT_EQ(atomic_read(&sk->sk_wmem_alloc), 1 + 40000);
    unsigned int bad = 0;
    KEXPECT(flat_equals_pattern(skb, 0, 3, &bad), "byte %u", bad);
    KEXPECT_EQ(skb_append_datato_frags(sk, skb, failing_copy, src, 10), -EFAULT);
    // No fragment slot left.
    int n = skb_shinfo(skb)->nr_frags;
    skb_shinfo(skb)->nr_frags = MAX_SKB_FRAGS;
    KEXPECT_EQ(skb_append_datato_frags(sk, skb, copy_from_buf, src, 10), -EMSGSIZE);
    skb_shinfo(skb)->nr_frags = (unsigned char)n;
    kfree_skb(skb);
    if (sk->sk_frag.page)
        put_page(sk->sk_frag.page);
    kfree(sk);
}

KTEST(skbuff, splice_into_a_pipe)
{
    page_set ps;
    test_sock ts;
    current_test_sock = &ts;
    struct sock *sk = make_test_sock(4096);
    KASSERT(sk);
    static struct proto test_proto = {};
    sk->sk_prot = &test_proto;
    sk->sk_allocation = GFP_KERNEL;
    spin_lock_init(&sk->sk_lock.slock);
    init_waitqueue_head(&sk->sk_lock.wq);
    struct pipe_inode_info *pipe = alloc_pipe_info();
    KASSERT(pipe);
    pipe->readers = 1;

    const unsigned int frags[] = { 200, 300 };
    struct sk_buff *skb = make_paged(ps, 100, frags, 2);
    KASSERT(skb);
    skb->sk = sk;
    skb->destructor = count_destructor;
    struct {
        unsigned int off, len;
        bool starts_in_frag;
    } cases[] = {
        { 50, 300, false },     // linear bytes (copied) then fragment pages
        { 120, 250, true },     // the linear part skipped: straight into fragment 0
    };
    for (auto &c : cases) {
        lock_sock(sk);
        int n = skb_splice_bits(skb, c.off, pipe, c.len, 0);
        release_sock(sk);
        KEXPECT_EQ(n, (int)c.len, "off=%u", c.off);
        unsigned int k = c.off;
        bool ok = true;
        for (unsigned int b = 0; b < pipe->nrbufs; b++) {
            struct pipe_buffer *buf = &pipe->bufs[(pipe->curbuf + b) & (pipe->buffers - 1)];
            if (b == 0 && c.starts_in_frag)
                KEXPECT(buf->page == ps.pages[0] && buf->offset == 100 + (c.off - 100),
                        "fragment bytes are referenced, not copied");
            u8 *v = (u8 *)kmap(buf->page);
            for (unsigned int i = 0; i < buf->len; i++)
                ok &= v[buf->offset + i] == pattern(k + i);
            kunmap(buf->page);
            k += buf->len;
        }
        KEXPECT(ok, "off=%u", c.off);
        KEXPECT_EQ(k, c.off + c.len);
        // Empty the pipe for the next case.
        while (pipe->nrbufs) {
            struct pipe_buffer *buf = &pipe->bufs[pipe->curbuf];
            buf->ops->release(pipe, buf);
            buf->ops = nullptr;
            pipe->curbuf = (pipe->curbuf + 1) & (pipe->buffers - 1);
            pipe->nrbufs--;
        }
    }
    skb->sk = nullptr;
    skb->destructor = nullptr;
    kfree_skb(skb);
    free_pipe_info(pipe);
    if (sk->sk_frag.page)
        put_page(sk->sk_frag.page);
    kfree(sk);
    KEXPECT(ps.only_ours());
}
