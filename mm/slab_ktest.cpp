// In-kernel tests of the slab allocator, kmalloc and the memory utilities.
#include <tovra/ktest.h>
#include <tovra/kernel.h>
#include <tovra/string.h>
#include <tovra/errno.h>
#include <tovra/mm.h>
#include <tovra/uaccess.h>
#include <tovra/percpu.h>
#include <tovra/cpumask.h>
#include <tovra/preempt.h>
#include <tovra/cpu.h>
#include <tovra/smp.h>
#include <tovra/kthread.h>
#include <tovra/completion.h>
#include <tovra/notifier.h>
#include <tovra/ktest_threads.h>
#include "slab.h"

static struct page *head_page_of(const void *p)
{
    return compound_head(virt_to_page(p));
}

KTEST(slab, kmalloc_size_classes)
{
    static const struct {
        size_t size;
        int slot;
    } cases[] = {
        { 1, 8 },     { 8, 8 },     { 9, 16 },    { 17, 32 },     { 33, 64 },   { 64, 64 },
        { 65, 96 },   { 96, 96 },   { 97, 128 },  { 129, 192 },   { 192, 192 }, { 193, 256 },
        { 257, 512 }, { 1000, 1024 }, { 2049, 4096 }, { 4097, 8192 }, { 8192, 8192 },
    };
    for (const auto &c : cases) {
        void *p = kmalloc(c.size, GFP_KERNEL);
        KASSERT(p && p != ZERO_SIZE_PTR, "size=%zu", c.size);
        struct page *page = head_page_of(p);
        KEXPECT(PageSlab(page), "size=%zu", c.size);
        KEXPECT_EQ(page->slab_cache, kmalloc_slab(c.size, 0), "size=%zu", c.size);
        KEXPECT_EQ(page->slab_cache->object_size, c.slot, "size=%zu", c.size);
        KEXPECT_EQ(ksize(p), (size_t)c.slot, "size=%zu", c.size);
        memset(p, 0xa5, ksize(p));
        kfree(p);
    }
    KEXPECT_EQ(strcmp(kmalloc_slab(65, 0)->name, "kmalloc-96"), 0);
    KEXPECT_EQ(strcmp(kmalloc_slab(128, GFP_DMA)->name, "dma-kmalloc-128"), 0);
    KEXPECT(kmalloc_slab(8193, GFP_NOWARN) == nullptr);
    KEXPECT(kmalloc_slab(KMALLOC_MAX_SIZE + 1, GFP_NOWARN) == nullptr);
}

static void expect_dma_object(struct ktest *__kt, const void *p, size_t size)
{
    KASSERT(p, "size=%zu", size);
    struct page *page = head_page_of(p);
    KEXPECT_EQ(page_zonenum(page), ZONE_DMA, "size=%zu", size);
    KEXPECT(PageSlab(page), "size=%zu", size);
    struct kmem_cache *s = page->slab_cache;
    KEXPECT(s == kmalloc_slab(size, GFP_DMA) && s != kmalloc_slab(size, 0), "size=%zu", size);
    KEXPECT(s->flags & SLAB_CACHE_DMA, "size=%zu", size);
    KEXPECT(s->allocflags & GFP_DMA, "size=%zu", size);
}

// Every DMA class, and a constant size that kmalloc could resolve at compile
// time, hands out memory of the DMA zone only.
KTEST(slab, dma_caches_serve_the_dma_zone)
{
    for (int i = 1; i <= KMALLOC_SHIFT_HIGH; i++) {
        size_t size = kmalloc_size(i);
        if (!size)
            continue;
        struct kmem_cache *s = kmalloc_dma_caches[i];
        KASSERT(s, "index %d", i);
        char name[24];
        snprintf(name, sizeof(name), "dma-kmalloc-%zu", size);
        KEXPECT_EQ(strcmp(s->name, name), 0, "index %d", i);
        // Several objects, so that a fresh slab is built too.
        void *p[3];
        for (auto &q : p) {
            q = kmalloc(size, GFP_KERNEL | GFP_DMA);
            expect_dma_object(__kt, q, size);
        }
        for (auto *q : p)
            kfree(q);
    }
    void *p = kmalloc(64, GFP_KERNEL | GFP_DMA);
    expect_dma_object(__kt, p, 64);
    kfree(p);
    p = kzalloc(64, GFP_DMA);
    expect_dma_object(__kt, p, 64);
    kfree(p);
}

KTEST(slab, zero_null_and_large)
{
    KEXPECT_EQ(kmalloc(0, GFP_KERNEL), ZERO_SIZE_PTR);
    KEXPECT_EQ(ksize(ZERO_SIZE_PTR), 0u);
    kfree(nullptr);
    kfree(ZERO_SIZE_PTR);

    // Above the largest cache: a compound block straight from the pages.
    void *p = kmalloc(8193, GFP_KERNEL);
    KASSERT(p);
    struct page *page = virt_to_page(p);
    KEXPECT(!PageSlab(page) && PageHead(page));
    KEXPECT_EQ(compound_order(page), 2u);
    KEXPECT_EQ(ksize(p), 16384u);
    memset(p, 1, 16384);
    kfree(p);

    KEXPECT(kmalloc(5UL << 20, GFP_KERNEL | __GFP_NOWARN) == nullptr);
    KEXPECT(kmalloc(~0UL, GFP_KERNEL | __GFP_NOWARN) == nullptr);
    KEXPECT(kmalloc_array(1UL << 20, 1UL << 13, GFP_KERNEL) == nullptr);
}

KTEST(slab, zeroing_and_reuse)
{
    char *p = (char *)kmalloc(100, GFP_KERNEL);
    KASSERT(p);
    memset(p, 0xff, 100);
    kfree(p);
    // The last freed object of a CPU slab comes back first.
    char *q = (char *)kzalloc(100, GFP_KERNEL);
    KASSERT(q);
    KEXPECT(q == p);
    bool zero = true;
    for (int i = 0; i < 100; i++)
        zero &= q[i] == 0;
    KEXPECT(zero);
    kfree(q);
}

static int ctor_calls;
static void count_ctor(void *obj)
{
    ctor_calls++;
    *(int *)obj = 0x5eed;
}

KTEST(slab, constructor_runs_per_allocation)
{
    struct kmem_cache *s = kmem_cache_create("ktest_ctor", 40, 0, 0, count_ctor);
    KASSERT(s);
    KEXPECT(s->refcount == 1, "a cache with a constructor never merges");
    ctor_calls = 0;
    int *a = (int *)kmem_cache_alloc(s, GFP_KERNEL);
    KASSERT(a);
    KEXPECT_EQ(*a, 0x5eed);
    KEXPECT_EQ(ctor_calls, 1);
    *a = 7;
    kmem_cache_free(s, a);
    int *b = (int *)kmem_cache_alloc(s, GFP_KERNEL);
    KEXPECT(b == a);
    KEXPECT_EQ(*b, 0x5eed);
    KEXPECT_EQ(ctor_calls, 2);
    kmem_cache_free(s, b);
    kmem_cache_destroy(s);
}

KTEST(slab, rcu_cache_constructs_once_per_object)
{
    struct kmem_cache *s =
        kmem_cache_create("ktest_rcu", 24, 0, SLAB_DESTROY_BY_RCU, count_ctor);
    KASSERT(s);
    ctor_calls = 0;
    int *a = (int *)kmem_cache_alloc(s, GFP_KERNEL);
    KASSERT(a);
    int per_slab = ctor_calls;
    KEXPECT_EQ(per_slab, (int)(s->oo.x & 0xffff), "every slot of the new slab");
    KEXPECT_EQ(*a, 0x5eed);
    *a = 42;    // a reader's view of a reused object keeps its state
    kmem_cache_free(s, a);
    int *b = (int *)kmem_cache_alloc(s, GFP_KERNEL);
    KEXPECT(b == a);
    KEXPECT_EQ(*b, 42);
    KEXPECT_EQ(ctor_calls, per_slab);
    kmem_cache_free(s, b);
    kmem_cache_destroy(s);
}

KTEST(slab, merging)
{
    struct kmem_cache *k128 = kmalloc_caches[7];
    int before = k128->refcount;
    // 126 bytes make a 128-byte slot: merged into a 128-byte cache.
    struct kmem_cache *m = kmem_cache_create("ktest_merge", 126, 0, 0, nullptr);
    KASSERT(m);
    KEXPECT(m->size == 128 && !(m->flags & SLAB_CACHE_DMA));
    KEXPECT_EQ(m->refcount, m == k128 ? before + 1 : m->refcount);
    // 100 bytes make a 104-byte slot, 24 short of 128: a cache of its own.
    struct kmem_cache *own = kmem_cache_create("ktest_nomerge", 100, 0, 0, nullptr);
    KASSERT(own);
    KEXPECT(own->size == 104 && own->refcount == 1);
    struct kmem_cache *poison = kmem_cache_create("ktest_poison", 128, 0, SLAB_POISON, nullptr);
    KASSERT(poison);
    KEXPECT(poison != k128 && poison->refcount == 1);
    // A second identical request merges into the first.
    struct kmem_cache *again = kmem_cache_create("ktest_nomerge2", 100, 0, 0, nullptr);
    KEXPECT(again == own && own->refcount == 2);
    kmem_cache_destroy(again);
    kmem_cache_destroy(own);
    kmem_cache_destroy(poison);
    int m_refs = m->refcount;
    kmem_cache_destroy(m);
    KEXPECT_EQ(m->refcount, m_refs - 1);
}

// Debugging that "slub_debug" asks for by name stays with that name even
// where the cache's geometry would merge it into kmalloc-128.
KTEST(slab, named_debugging_is_not_merged_away)
{
    static char prefix[] = "ktest_named_dbg";
    const unsigned long cases[] = { SLAB_DEBUG_FREE, SLAB_RED_ZONE, SLAB_POISON, SLAB_STORE_USER };
    int saved = slub_debug;
    char *saved_slabs = slub_debug_slabs;
    for (unsigned long want : cases) {
        // Creators read the option under slab_mutex.
        {
            mutex_guard g(&slab_mutex);
            slub_debug_slabs = prefix;
            slub_debug = (int)want;
        }
        struct kmem_cache *s = kmem_cache_create("ktest_named_dbg", 126, 0, 0, nullptr);
        {
            mutex_guard g(&slab_mutex);
            slub_debug = saved;
            slub_debug_slabs = saved_slabs;
        }
        KASSERT(s, "flags %#lx", want);
        KEXPECT((s->flags & want) == want, "flags %#lx: in %s, flags %#lx", want, s->name,
                s->flags);
        kmem_cache_destroy(s);
    }
}

KTEST(slab, bad_creation_requests)
{
    KEXPECT(kmem_cache_create("ktest_zero", 0, 0, 0, nullptr) == nullptr);
    KEXPECT(kmem_cache_create("ktest_huge", ~0UL - 2, 0, 0, nullptr) == nullptr);
    KEXPECT(kmem_cache_create("ktest_5m", 5UL << 20, 0, 0, nullptr) == nullptr);
}

// Each possible CPU has its own slab state, its tid naming the CPU; the
// fast paths change only the running CPU's.
KTEST(slab, per_cpu_slab_state)
{
    // Never merged, so that no other user's objects are in its slabs.
    struct kmem_cache *s = kmem_cache_create("ktest_pcpu", 40, 0, SLAB_NOLEAKTRACE, nullptr);
    KASSERT(s);
    int cpu, other;
    for_each_possible_cpu(cpu) {
        struct kmem_cache_cpu *c = per_cpu_ptr(s->cpu_slab, cpu);
        KEXPECT_EQ(c->tid % NR_CPUS, (unsigned long)cpu, "cpu %d", cpu);
        KEXPECT(!c->freelist && !c->page && !c->partial, "cpu %d", cpu);
        KEXPECT_EQ((unsigned long)c % 8, 0UL, "cpu %d", cpu);
        for_each_possible_cpu(other)
            KEXPECT(other == cpu || per_cpu_ptr(s->cpu_slab, other) != c, "cpu %d %d", cpu, other);
    }
    void *a = kmem_cache_alloc(s, GFP_KERNEL);
    KASSERT(a);
    int me = smp_processor_id();
    struct kmem_cache_cpu *mine = per_cpu_ptr(s->cpu_slab, me);
    KEXPECT_EQ(mine->page, head_page_of(a));
    unsigned long tid = mine->tid;
    void *b = kmem_cache_alloc(s, GFP_KERNEL);
    KASSERT(b);
    KEXPECT_EQ(mine->tid, tid + NR_CPUS);
    kmem_cache_free(s, b);
    KEXPECT_EQ(mine->tid, tid + 2 * NR_CPUS);
    KEXPECT_EQ(mine->freelist, (void **)b);
    for_each_possible_cpu(cpu) {
        struct kmem_cache_cpu *c = per_cpu_ptr(s->cpu_slab, cpu);
        KEXPECT(cpu == me || (!c->page && c->tid == (unsigned long)cpu), "cpu %d", cpu);
    }
    kmem_cache_free(s, a);
    kmem_cache_destroy(s);
}

// An object of any page of this CPU's slab, freed by either call, goes
// onto this CPU's freelist, also when only the tail page is at hand.
KTEST(slab, frees_into_a_multi_page_cpu_slab)
{
    struct kmem_cache *s = kmem_cache_create("ktest_big", 1000, 0, SLAB_NOLEAKTRACE, nullptr);
    KASSERT(s);
    void *objs[64];
    int n = 0, tail_a = -1, tail_b = -1;
    while (n < 64 && tail_b < 0) {
        objs[n] = kmem_cache_alloc(s, GFP_KERNEL);
        KASSERT(objs[n]);
        if (PageTail(virt_to_page(objs[n])))
            (tail_a < 0 ? tail_a : tail_b) = n;
        n++;
    }
    KASSERT(tail_b > 0, "no two objects in tail pages of one slab");
    struct kmem_cache_cpu *mine = this_cpu_ptr(s->cpu_slab);
    KASSERT(compound_order(mine->page) > 0);
    KASSERT(head_page_of(objs[tail_b]) == mine->page);

    const struct {
        void *obj;
        bool by_kfree;
    } cases[] = {
        { objs[tail_a], false }, { objs[tail_b], true }, { objs[0], true }, { objs[1], false },
    };
    for (const auto &c : cases) {
        unsigned long tid = mine->tid;
        if (c.by_kfree)
            kfree(c.obj);
        else
            kmem_cache_free(s, c.obj);
        KEXPECT_EQ(mine->freelist, (void **)c.obj, "kfree %d", c.by_kfree);
        KEXPECT_EQ(mine->tid, tid + NR_CPUS, "kfree %d", c.by_kfree);
        KEXPECT(kmem_cache_alloc(s, GFP_KERNEL) == c.obj, "kfree %d", c.by_kfree);
    }
    for (int i = 0; i < n; i++)
        kmem_cache_free(s, objs[i]);
    kmem_cache_destroy(s);
}

// A cache that checks frees takes the owner from the page: an object
// handed to the wrong one still goes home.
KTEST(slab, debug_free_cache_frees_into_the_owner)
{
    struct kmem_cache *dbg = kmem_cache_create("ktest_dbgfree", 64, 0, SLAB_DEBUG_FREE, nullptr);
    struct kmem_cache *own = kmem_cache_create("ktest_owner", 64, 0, SLAB_NOLEAKTRACE, nullptr);
    KASSERT(dbg && own);
    void *d = kmem_cache_alloc(dbg, GFP_KERNEL);
    void *o = kmem_cache_alloc(own, GFP_KERNEL);
    KASSERT(d && o);
    KEXPECT(!this_cpu_ptr(dbg->cpu_slab)->page, "a debug cache keeps no CPU slab");
    kmem_cache_free(dbg, o);
    KEXPECT_EQ(this_cpu_ptr(own->cpu_slab)->freelist, (void **)o);
    KEXPECT(kmem_cache_alloc(own, GFP_KERNEL) == o);
    kmem_cache_free(own, o);
    kmem_cache_free(dbg, d);
    kmem_cache_destroy(own);
    kmem_cache_destroy(dbg);
}

// Many objects across many slabs, freed in an interleaved order; then the
// cache must shrink to nothing and be destroyable. (A 200-byte slot merges
// with no kmalloc cache, whose objects would keep slabs.)
KTEST(slab, churn_shrink_destroy)
{
    struct kmem_cache *s = kmem_cache_create("ktest_churn", 200, 0, 0, nullptr);
    KASSERT(s);
    KASSERT(s->refcount == 1 && s->size == 200);
    constexpr int N = 600;
    static void *objs[N];
    for (int i = 0; i < N; i++) {
        objs[i] = kmem_cache_alloc(s, GFP_KERNEL);
        KASSERT(objs[i], "i=%d", i);
        memset(objs[i], i & 0xff, 200);
    }
    bool distinct = true;
    for (int i = 1; i < N; i++)
        distinct &= objs[i] != objs[i - 1];
    KEXPECT(distinct);
    for (int pass = 0; pass < 3; pass++)
        for (int i = pass; i < N; i += 3) {
            KEXPECT_EQ(*(unsigned char *)objs[i], i & 0xff, "i=%d", i);
            kmem_cache_free(s, objs[i]);
        }
    struct kmem_cache_node *n = s->node[0];
    KEXPECT_EQ(kmem_cache_shrink(s), 0);
    KEXPECT_EQ(atomic_long_read(&n->nr_slabs), 0);
    KEXPECT_EQ(n->nr_partial, 0u);
    kmem_cache_destroy(s);
}

KTEST(slab, shrink_orders_partials_fullest_first)
{
    // Unmerged: a kmalloc cache's other users would reorder its partials
    // under the walk.
    struct kmem_cache *s =
        kmem_cache_create("ktest_shrink", 512, 0, SLAB_HWCACHE_ALIGN | SLAB_NOLEAKTRACE, nullptr);
    KASSERT(s);
    KASSERT(s->refcount == 1);
    int per = (int)(s->oo.x & 0xffff);
    constexpr int SLABS = 4;
    static void *objs[SLABS * 64];
    KASSERT(per <= 64);
    for (int i = 0; i < SLABS * per; i++)
        KASSERT((objs[i] = kmem_cache_alloc(s, GFP_KERNEL)), "i=%d", i);
    // Leave slab k with k + 1 objects in use... as far as slabs allow.
    for (int i = 0; i < SLABS * per; i++) {
        struct page *pg = head_page_of(objs[i]);
        int k = i / per;
        if (i % per > k)
            kmem_cache_free(s, objs[i]);
        (void)pg;
    }
    KEXPECT_EQ(kmem_cache_shrink(s), 0);
    struct kmem_cache_node *n = s->node[0];
    unsigned last = ~0u;
    bool ordered = true;
    {
        raw_spin_guard_irqsave g(&n->list_lock);
        struct page *pg;
        list_for_each_entry(pg, &n->partial, lru) {
            ordered &= pg->inuse <= last;
            last = pg->inuse;
        }
    }
    KEXPECT(ordered);
    for (int i = 0; i < SLABS * per; i++)
        if (i % per <= i / per)
            kmem_cache_free(s, objs[i]);
    kmem_cache_destroy(s);
}

namespace {

// What a second task does while a shrink sized its array: a larger order,
// and a slab of it filled past the entries of that array.
struct grow_during_shrink {
    struct kmem_cache *s;
    int order;
    int n;
    void *objs[64];
    bool ok;
};
grow_during_shrink grow;

void grow_cache()
{
    grow.ok = slab_resize(grow.s, grow.s->flags, grow.order) == 0;
    for (int i = 0; grow.ok && i < grow.n; i++)
        grow.ok = (grow.objs[i] = kmem_cache_alloc(grow.s, GFP_KERNEL)) != nullptr;
}

} // namespace

// A slab of an order set during a shrink can hold more objects than the
// shrink has entries for; it stays on the partial list.
KTEST(slab, shrink_keeps_a_slab_of_an_order_set_meanwhile)
{
    struct kmem_cache *s = kmem_cache_create("ktest_shrink_grow", 1000, 0, SLAB_NOLEAKTRACE,
                                             nullptr);
    KASSERT(s);
    grow.s = s;
    grow.order = slab_geometry::oo_order(s->oo.x) + 1;
    grow.n = slab_geometry::oo_objects(s->max.x) + 1;
    grow.ok = false;
    KASSERT(grow.n <= (int)ARRAY_SIZE(grow.objs), "%d objects", grow.n);
    {
        pause_point_arm arm(shrink_sized, grow_cache, current);
        KEXPECT_EQ(kmem_cache_shrink(s), 0);
        KASSERT(arm.reached());
    }
    KASSERT(grow.ok);
    struct page *slab = head_page_of(grow.objs[0]);
    KEXPECT_EQ((int)slab->objects, slab_geometry::oo_objects(s->oo.x));
    struct kmem_cache_node *n = s->node[0];
    bool listed = false;
    unsigned long on_list = 0;
    {
        raw_spin_guard_irqsave g(&n->list_lock);
        struct page *pg;
        list_for_each_entry(pg, &n->partial, lru) {
            listed |= pg == slab;
            on_list++;
        }
        KEXPECT(listed, "the slab with %d objects in use left the partial list", grow.n);
        KEXPECT_EQ(on_list, n->nr_partial);
    }
    for (int i = 0; i < grow.n; i++)
        kmem_cache_free(s, grow.objs[i]);
    kmem_cache_destroy(s);
}

// A shrink leaves none of the cache's slabs on the CPU, also when its own
// array of list heads comes from the cache it shrinks (kmalloc-192: slabs of
// 21 objects, 168 bytes of heads): that array freed into its slab, full
// once flushed, would put the slab back on this CPU, its free object then
// counted in use until the next flush. Only that slab is looked for: other
// tasks and interrupts of this CPU may take slabs of the cache meanwhile.
KTEST(slab, shrink_leaves_no_cpu_slab)
{
    struct kmem_cache *s = nullptr;
    for (int i = 1; i <= KMALLOC_SHIFT_HIGH && !s; i++) {
        struct kmem_cache *k = kmalloc_caches[i];
        if (k && kmalloc_slab(slab_geometry::oo_objects(k->max.x) * sizeof(struct list_head), 0) == k)
            s = k;
    }
    KASSERT(s, "no kmalloc cache would hold its own shrink array");
    constexpr int MAX = 128;
    static void *objs[MAX];
    int n = 0;
    bool one_left = false, clean = true;
    struct page *filled = nullptr;
    migrate_disable();
    struct kmem_cache_cpu *c = this_cpu_ptr(s->cpu_slab);
    kmem_cache_shrink(s);
    // Fill this CPU's slab up to its last free object: the shrink's array.
    while (n < MAX && !one_left) {
        objs[n] = kmalloc(s->object_size, GFP_KERNEL);
        if (!objs[n])
            break;
        n++;
        irq_guard g;
        one_left = c->freelist && !get_freepointer(s, c->freelist);
        if (one_left)
            filled = c->page;
    }
    kmem_cache_shrink(s);
    {
        irq_guard g;
        clean = c->page != filled;
        for (struct page *p = c->partial; p && clean; p = p->next)
            clean = p != filled;
    }
    for (int i = 0; i < n; i++)
        kfree(objs[i]);
    migrate_enable();
    KASSERT(one_left, "%d objects, none left one free", n);
    KEXPECT(clean, "%s: the filled slab on this CPU after the shrink", s->name);
}

KTEST(slab, destroy_with_live_object_keeps_cache)
{
    // The object left over is reported.
    KTEST_EXPECT_REPORTS(KTEST_BAD_PAGE, 1);
    struct kmem_cache *s = kmem_cache_create("ktest_live", 300, 0, SLAB_RECLAIM_ACCOUNT, nullptr);
    KASSERT(s);
    void *p = kmem_cache_alloc(s, GFP_KERNEL);
    KASSERT(p);
    kmem_cache_destroy(s);
    bool listed = false;
    struct kmem_cache *c;
    list_for_each_entry(c, &slab_caches, list)
        listed |= c == s;
    KEXPECT(listed);
    KEXPECT_EQ(s->refcount, 0);
    kmem_cache_free(s, p);
    s->refcount = 1;
    kmem_cache_destroy(s);
}

namespace {

void free_in_interrupt(void *object)
{
    auto **a = (void **)object;
    kmem_cache_free((struct kmem_cache *)a[0], a[1]);
}

} // namespace

// A slab emptied with interrupts off waits on that CPU's deferred list: when
// the CPU goes down first, the hot-plug clean-up releases it, or the page
// would stay there past the cache's end.
KTEST(slab, slab_waiting_on_a_cpu_gone_down_is_released)
{
    int cpu = -1, c;
    for_each_online_cpu(c)
        cpu = c;
    if (cpu <= 0)
        return;     // only one CPU here; the several-CPU runs cover this
    struct kmem_cache *s = kmem_cache_create("ktest_deferred", 40, 0, SLAB_NOLEAKTRACE, nullptr);
    KASSERT(s);
    void *p = kmem_cache_alloc(s, GFP_KERNEL);
    KASSERT(p);
    // Its slab goes to the node's partial list, whose only member then
    // counts as one too many: the last free discards it.
    KEXPECT_EQ(kmem_cache_shrink(s), 0);
    s->min_partial = 0;
    void *args[] = { s, p };
    KASSERT(smp_call_function_single(cpu, free_in_interrupt, args, 1) == 0);
    KASSERT(atomic_long_read(&s->slabs_releasing) == 1, "%ld",
            atomic_long_read(&s->slabs_releasing));
    KASSERT(cpu_down(cpu) == 0);
    KEXPECT_EQ(atomic_long_read(&s->slabs_releasing), 0L);
    KEXPECT_EQ(cpu_up(cpu), 0);
    // Drains the list in any case before the cache goes.
    kmem_cache_shrink(s);
    KEXPECT_EQ(atomic_long_read(&s->slabs_releasing), 0L);
    kmem_cache_destroy(s);
}

namespace {

// A cache destroyed while a CPU is down but its slab state not yet given
// back: from a callback that runs before the slab allocator's own.
struct destroy_during_unplug {
    struct kmem_cache *s;
    unsigned long cpu;
    struct task_struct *destroyer;
    atomic_t done;
    struct completion finished;
};
destroy_during_unplug unplug_race;

int destroy_cache(void *)
{
    kmem_cache_destroy(unplug_race.s);
    atomic_set(&unplug_race.done, 1);
    complete(&unplug_race.finished);
    return 0;
}

int destroy_at_cpu_dead(struct notifier_block *, unsigned long action, void *hcpu)
{
    if ((action & ~CPU_TASKS_FROZEN) != CPU_DEAD || (unsigned long)hcpu != unplug_race.cpu)
        return NOTIFY_OK;
    struct task_struct *t = kthread_create(destroy_cache, nullptr, "ktest_destroy");
    if (IS_ERR(t))
        return NOTIFY_OK;
    get_task_struct(t);
    unplug_race.destroyer = t;
    wake_up_process(t);
    // The destroy finishes, or waits for this unplug (whose writer holds
    // the hotplug lock) to end.
    locking_ktest::wait_until_blocked_by_or_done(t, current, &unplug_race.done);
    return NOTIFY_OK;
}

struct notifier_block destroy_nb = {
    .notifier_call = destroy_at_cpu_dead,
    .next = nullptr,
    .priority = 1,
};

struct alloc_on_cpu {
    struct kmem_cache *s;
    struct completion done;
};

int alloc_and_free(void *data)
{
    auto *a = (struct alloc_on_cpu *)data;
    kmem_cache_free(a->s, kmem_cache_alloc(a->s, GFP_KERNEL));
    complete(&a->done);
    return 0;
}

} // namespace

// The dying CPU's slab is given back before the cache is shut down, so the
// destroy finds the cache empty and frees it.
KTEST(slab, destroy_waits_for_a_cpu_going_down)
{
    unsigned int cpu = locking_ktest::last_cpu_but_boot();
    if (cpu >= (unsigned int)nr_cpu_ids)
        return;     // only one CPU here; the several-CPU runs cover this
    unplug_race.s = kmem_cache_create("ktest_destroy_hp", 40, 0, SLAB_NOLEAKTRACE, nullptr);
    KASSERT(unplug_race.s);
    unplug_race.cpu = cpu;
    unplug_race.destroyer = nullptr;
    atomic_set(&unplug_race.done, 0);
    init_completion(&unplug_race.finished);
    // The cache's only slab becomes that CPU's slab.
    struct alloc_on_cpu a = { unplug_race.s, {} };
    init_completion(&a.done);
    struct task_struct *t = kthread_create(alloc_and_free, &a, "ktest_slab_on");
    KASSERT(!IS_ERR(t));
    kthread_bind(t, cpu);
    wake_up_process(t);
    wait_for_completion(&a.done);
    KASSERT(per_cpu_ptr(unplug_race.s->cpu_slab, (int)cpu)->page);

    KASSERT(register_cpu_notifier(&destroy_nb) == 0);
    int err = cpu_down(cpu);
    unregister_cpu_notifier(&destroy_nb);
    KEXPECT(err == 0, "cpu_down(%u): %d", cpu, err);
    KASSERT(unplug_race.destroyer);
    wait_for_completion(&unplug_race.finished);
    put_task_struct(unplug_race.destroyer);
    bool listed = false;
    struct kmem_cache *c;
    {
        mutex_guard g(&slab_mutex);
        list_for_each_entry(c, &slab_caches, list)
            listed |= c == unplug_race.s;
    }
    KEXPECT(!listed, "the destroyed cache is still listed");
    if (!err)
        KEXPECT_EQ(cpu_up(cpu), 0);
    if (listed) {
        unplug_race.s->refcount = 1;
        kmem_cache_destroy(unplug_race.s);
    }
}

KTEST(slab, geometry_of_real_caches)
{
    struct kmem_cache *k4096 = kmalloc_caches[12];
    KEXPECT_EQ(k4096->cpu_partial, 2);
    KEXPECT_EQ(k4096->min_partial, 6u);
    struct kmem_cache *k32 = kmalloc_caches[5];
    KEXPECT_EQ(k32->cpu_partial, 30);
    KEXPECT_EQ(k32->min_partial, 5u);
    KEXPECT(slab_is_available());
}

KTEST(slab, utilities)
{
    char *s = kstrdup("tovra", GFP_KERNEL);
    KASSERT(s);
    KEXPECT_EQ(strcmp(s, "tovra"), 0);
    char *t = kstrndup("tovra", 3, GFP_KERNEL);
    KASSERT(t);
    KEXPECT_EQ(strcmp(t, "tov"), 0);
    KEXPECT(kstrdup(nullptr, GFP_KERNEL) == nullptr);
    KEXPECT(kstrndup(nullptr, 4, GFP_KERNEL) == nullptr);
    int v[3] = { 1, 2, 3 };
    int *d = (int *)kmemdup(v, sizeof(v), GFP_KERNEL);
    KASSERT(d);
    KEXPECT(d[0] == 1 && d[2] == 3);
    kfree(s);
    kfree(t);
    kfree(d);

    // Growth within the usable size keeps the block.
    char *p = (char *)kmalloc(20, GFP_KERNEL);
    KASSERT(p);
    memcpy(p, "0123456789", 10);
    KEXPECT(krealloc(p, 30, GFP_KERNEL) == p);
    char *q = (char *)krealloc(p, 1000, GFP_KERNEL);
    KASSERT(q);
    KEXPECT(memcmp(q, "0123456789", 10) == 0);
    KEXPECT_EQ(ksize(q), 1024u);
    char *r = (char *)__krealloc(q, 2000, GFP_KERNEL);
    KASSERT(r && r != q);
    KEXPECT(memcmp(r, "0123456789", 10) == 0);
    kfree(q);   // __krealloc never frees the old block
    KEXPECT_EQ(krealloc(r, 0, GFP_KERNEL), ZERO_SIZE_PTR);
    char *n = (char *)krealloc(nullptr, 10, GFP_KERNEL);
    KASSERT(n);
    KEXPECT_EQ(ksize(n), 16u);

    // kzfree clears the whole usable size.
    memset(n, 0x77, 16);
    kzfree(n);
    char *again = (char *)kmalloc(16, GFP_KERNEL);
    KEXPECT(again == n);
    bool cleared = true;
    for (int i = 4; i < 16; i++)    // the first word holds the free pointer
        cleared &= again[i] == 0;
    KEXPECT(cleared);
    kfree(again);
    kzfree(nullptr);
    kzfree(ZERO_SIZE_PTR);
}

KTEST(slab, user_copies)
{
    // Kernel addresses are not user memory.
    static const char text[] = "abc";
    KEXPECT_EQ(PTR_ERR(memdup_user(as_user_ptr(text), 4)), -EFAULT);
    KEXPECT_EQ(PTR_ERR(strndup_user(as_user_ptr(text), 8)), -EFAULT);
    KEXPECT_EQ(PTR_ERR(strndup_user(user_ptr<const char>(0x1000), 0)), -EFAULT);
}
