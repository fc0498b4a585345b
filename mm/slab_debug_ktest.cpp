// Slab debugging: the reports of a write past an object, a write after a
// free and a double free are declared here, so each case fails both when
// the report is missing and when one more comes.
#include <tovra/ktest.h>
#include <tovra/slab.h>
#include <tovra/mm.h>
#include <tovra/string.h>
#include "slab.h"

namespace {

constexpr unsigned long ALL_DEBUG = SLAB_DEBUG_FREE | SLAB_RED_ZONE | SLAB_POISON | SLAB_STORE_USER;

// One debug cache per case kind, made once: a cache whose slab was given up
// cannot be destroyed cleanly, so none is.
struct kmem_cache *debug_cache(const char *name)
{
    return kmem_cache_create(name, 40, 0, ALL_DEBUG, nullptr);
}

bool all_bytes(const void *p, u8 v, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (((const u8 *)p)[i] != v)
            return false;
    return true;
}

} // namespace

// An allocated object carries an active red zone and its allocator's
// record; a free one is poisoned with an inactive red zone.
KTEST(slab_debug, layout_of_live_and_free_objects)
{
    static struct kmem_cache *s = debug_cache("ktest_slab_debug_layout");
    KASSERT(s);
    KEXPECT(s->flags & __OBJECT_POISON);
    u8 *p = (u8 *)kmem_cache_alloc(s, GFP_KERNEL);
    KASSERT(p);
    KEXPECT(all_bytes(p + s->object_size, SLUB_RED_ACTIVE, s->inuse - s->object_size));
    auto *t = (struct track *)(p + s->offset + sizeof(void *));
    KEXPECT(t[TRACK_ALLOC].addr != 0, "no allocation record");
    KEXPECT_EQ(t[TRACK_ALLOC].pid, current->pid);
    kmem_cache_free(s, p);
    KEXPECT(all_bytes(p, POISON_FREE, s->object_size - 1));
    KEXPECT_EQ(p[s->object_size - 1], POISON_END);
    KEXPECT(all_bytes(p + s->object_size, SLUB_RED_INACTIVE, s->inuse - s->object_size));
    KEXPECT(t[TRACK_FREE].addr != 0, "no free record");
}

// One byte written past the end is found at the free, repaired, and the
// free still completes.
KTEST(slab_debug, overwrite_past_the_end_reported_at_free)
{
    KTEST_EXPECT_REPORTS(KTEST_BAD_PAGE, 1);
    static struct kmem_cache *s = debug_cache("ktest_slab_debug_redzone");
    KASSERT(s);
    u8 *p = (u8 *)kmem_cache_alloc(s, GFP_KERNEL);
    KASSERT(p);
    p[s->object_size] = 0x11;
    kmem_cache_free(s, p);
    KEXPECT(all_bytes(p + s->object_size, SLUB_RED_INACTIVE, s->inuse - s->object_size),
            "the red zone was not restored or the free did not complete");
    KEXPECT(all_bytes(p, POISON_FREE, s->object_size - 1), "the object is not poisoned");
}

// A write after the free is found when the object would be handed out
// again: the slab is given up and the object comes from another one.
KTEST(slab_debug, use_after_free_reported_at_next_allocation)
{
    KTEST_EXPECT_REPORTS(KTEST_BAD_PAGE, 1);
    static struct kmem_cache *s = debug_cache("ktest_slab_debug_poison");
    KASSERT(s);
    u8 *a = (u8 *)kmem_cache_alloc(s, GFP_KERNEL);
    u8 *b = (u8 *)kmem_cache_alloc(s, GFP_KERNEL);
    KASSERT(a && b);
    kmem_cache_free(s, a);
    a[0] = 0x42;
    u8 *c = (u8 *)kmem_cache_alloc(s, GFP_KERNEL);
    KASSERT(c);
    KEXPECT(c != a, "the overwritten object was handed out");
    KEXPECT(virt_to_page(c) != virt_to_page(a), "the slab was not given up");
    KEXPECT_EQ(a[0], POISON_FREE, "the poison was not restored");
    kmem_cache_free(s, c);
}

// The second free of an object is refused.
KTEST(slab_debug, double_free_refused)
{
    KTEST_EXPECT_REPORTS(KTEST_BAD_PAGE, 1);
    static struct kmem_cache *s = debug_cache("ktest_slab_debug_double");
    KASSERT(s);
    u8 *p = (u8 *)kmem_cache_alloc(s, GFP_KERNEL);
    u8 *q = (u8 *)kmem_cache_alloc(s, GFP_KERNEL);
    KASSERT(p && q);
    kmem_cache_free(s, p);
    kmem_cache_free(s, p);
    // The list stayed sound: p comes back once, q is still ours.
    u8 *r = (u8 *)kmem_cache_alloc(s, GFP_KERNEL);
    u8 *u = (u8 *)kmem_cache_alloc(s, GFP_KERNEL);
    KEXPECT(r != u && r != q && u != q);
    kmem_cache_free(s, r);
    kmem_cache_free(s, u);
    kmem_cache_free(s, q);
}

// The boot option: default flags, letters, a name prefix, "O" and "-".
KTEST(slab_debug, boot_option_selects_flags_and_caches)
{
    int saved = slub_debug;
    char *saved_slabs = slub_debug_slabs;
    int saved_order = disable_higher_order_debug;
    struct {
        const char *text;
        unsigned long flags;
        const char *prefix;
        int no_higher_order;
    } cases[] = {
        { "", ALL_DEBUG, nullptr, 0 },
        { "=", ALL_DEBUG, nullptr, 0 },
        { "=,dentry", ALL_DEBUG, "dentry", 0 },
        { "=FZ,dentry", SLAB_DEBUG_FREE | SLAB_RED_ZONE, "dentry", 0 },
        { "=pu", SLAB_POISON | SLAB_STORE_USER, nullptr, 0 },
        { "=O", ALL_DEBUG, nullptr, 1 },
        { "=-", 0, nullptr, 0 },
    };
    for (auto &c : cases) {
        char buf[32];
        strlcpy(buf, c.text, sizeof(buf));
        disable_higher_order_debug = 0;
        KEXPECT_EQ(setup_slub_debug(buf), 1);
        KEXPECT_EQ((unsigned long)slub_debug, c.flags, "'%s'", c.text);
        KEXPECT(c.prefix ? slub_debug_slabs && !strcmp(slub_debug_slabs, c.prefix)
                         : !slub_debug_slabs, "'%s' prefix", c.text);
        KEXPECT_EQ(disable_higher_order_debug, c.no_higher_order, "'%s'", c.text);
    }
    char buf[] = "=FZ,dentry";
    setup_slub_debug(buf);
    KEXPECT_EQ(kmem_cache_flags(64, SLAB_HWCACHE_ALIGN, "dentry", nullptr),
               SLAB_HWCACHE_ALIGN | SLAB_DEBUG_FREE | SLAB_RED_ZONE);
    KEXPECT_EQ(kmem_cache_flags(64, SLAB_HWCACHE_ALIGN, "inode_cache", nullptr),
               SLAB_HWCACHE_ALIGN);
    KEXPECT_EQ(kmem_cache_flags(64, SLAB_HWCACHE_ALIGN, nullptr, nullptr), SLAB_HWCACHE_ALIGN);
    slub_debug = saved;
    slub_debug_slabs = saved_slabs;
    disable_higher_order_debug = saved_order;
}

// A write into the tail after the last slot is found by the padding check:
// only the tail is restored, never the last slot before it.
KTEST(slab_debug, slab_padding_repair_stays_in_the_tail)
{
    KTEST_EXPECT_REPORTS(KTEST_BAD_PAGE, 1);
    static struct kmem_cache *s = debug_cache("ktest_slab_debug_tail");
    KASSERT(s);
    u8 *p = (u8 *)kmem_cache_alloc(s, GFP_KERNEL);
    KASSERT(p);
    struct page *page = virt_to_page(p);
    u8 *start = (u8 *)page_address(page);
    int length = (int)((PAGE_SIZE << compound_order(page)) - s->reserved);
    int remainder = length % s->size;
    KASSERT(remainder >= 2, "slot size %d leaves a tail of %d bytes", s->size, remainder);
    u8 *tail = start + length - remainder;
    u8 *last = start + (page->objects - 1) * s->size;
    KASSERT(last + s->size == tail);
    static u8 before[4096];
    KASSERT((size_t)s->size <= sizeof(before));
    memcpy(before, last, s->size);
    tail[0] = 0x11;     // the first tail byte: the last bad byte is far from the end
    KEXPECT_EQ(slab_pad_check(s, page), 0);
    KEXPECT(all_bytes(tail, POISON_INUSE, remainder), "the tail was not restored");
    KEXPECT(!memcmp(before, last, s->size), "the repair wrote into the last slot");
    kmem_cache_free(s, p);
}
