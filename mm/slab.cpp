// The slab allocator: per-CPU slabs with a lockless fast path, per-CPU and
// per-node partial lists, slab pages from the page allocator.
//
// Locking: a node's list_lock (raw) guards its lists; a slab's (freelist,
// counters) pair changes only through cmpxchg_double_slab; a CPU's
// (freelist, tid) pair only through the per-CPU compare-and-swap or with
// interrupts disabled; c->page and c->partial with interrupts disabled or by
// compare-and-swap. Slab pages released with interrupts disabled wait on the
// CPU's deferred list (slub_free_list), since the page allocator's locks
// sleep.
#include <tovra/kernel.h>
#include <tovra/string.h>
#include <tovra/printk.h>
#include <tovra/bug.h>
#include <tovra/init.h>
#include <tovra/mm.h>
#include <tovra/percpu.h>
#include <tovra/cpumask.h>
#include <tovra/rcupdate.h>
#include <tovra/ratelimit.h>
#include <tovra/memblock.h>
#include <tovra/cpu.h>
#include <tovra/export.h>
#include <x86/processor.h>
#include <tovra/sched.h>
#include <tovra/swap.h>
#include <tovra/fs.h>
#include <tovra/proc_fs.h>
#include <tovra/seq_file.h>
#include "slab.h"
#include <trace/events/kmem.h>

using namespace slab_geometry;

#define _RET_IP_ ((unsigned long)__builtin_return_address(0))

extern "C" {
enum slab_state slab_state;
LIST_HEAD(slab_caches);
DEFINE_MUTEX(slab_mutex);
struct kmem_cache *kmem_cache;
struct kmem_cache *kmem_cache_node;
int slub_min_order;
int slub_max_order = 3;
int slub_min_objects;
int slub_nomerge;
}

// Slab pages waiting to go back to the page allocator.
struct slub_free_list {
    raw_spinlock_t lock;    // guards list
    struct list_head list;  // through page->lru
};
DEFINE_PER_CPU(struct slub_free_list, slub_free_list);

// tid steps by the supported CPU count, so tid modulo it names the CPU.
constexpr unsigned long TID_STEP = NR_CPUS;
static_assert((NR_CPUS & (NR_CPUS - 1)) == 0);

enum class deactivate_to : u8 { head, tail };

pause_point_of<> shrink_sized;

namespace {

inline bool kmem_cache_debug(const struct kmem_cache *s) { return s->flags & SLAB_DEBUG_FLAGS; }
inline struct kmem_cache_node *get_node(struct kmem_cache *s) { return s->node[0]; }
// s->cpu_slab is a per-CPU pointer: a CPU's copy, and this CPU's copy for
// code that cannot move (interrupts disabled).
inline struct kmem_cache_cpu *cpu_slab_of(struct kmem_cache *s, int cpu)
{
    return per_cpu_ptr(s->cpu_slab, cpu);
}
inline struct kmem_cache_cpu *this_cpu_slab(struct kmem_cache *s) { return raw_cpu_ptr(s->cpu_slab); }

} // namespace

extern "C" {

static inline unsigned long next_tid(unsigned long tid) { return tid + TID_STEP; }

} // extern "C"

namespace {

// RCU caches construct objects when the slab is built; the rest at every
// allocation.
inline bool ctor_per_alloc(const struct kmem_cache *s)
{
    return s->ctor && !(s->flags & SLAB_DESTROY_BY_RCU);
}

inline struct page *virt_to_head_page(const void *x)
{
    return compound_head(virt_to_page(x));
}

// The pfmemalloc mark of a slab page shares PG_active.
inline bool PageSlabPfmemalloc(const struct page *page) { return PageActive(page); }
inline bool pfmemalloc_match(const struct page *page, gfp_t gfp)
{
    return !PageSlabPfmemalloc(page) || gfp_pfmemalloc_allowed(gfp);
}

// An entry point's argument read from its stack slot again: on the way to
// an out-of-line path that is cheaper than holding it in a third saved
// register across the exchange.
template <typename T>
__always_inline T stack_arg(T &arg)
{
    asm("" : "+m"(arg));
    return arg;
}

inline u64 pack_pair(const void *first, unsigned long second)
{
    return (u64)second << 32 | (unsigned long)first;
}

// A snapshot of freelist and counters; a torn one only makes the exchange
// that follows fail.
struct slab_pair {
    void *freelist;
    unsigned long counters;
};
inline slab_pair read_pair(struct page *page)
{
    return { READ_ONCE(page->freelist), READ_ONCE(page->counters) };
}

// The counters word viewed as its three fields.
struct counters_view {
    unsigned inuse : 16;
    unsigned objects : 15;
    unsigned frozen : 1;
};
static_assert(sizeof(counters_view) == 4);
inline counters_view as_view(unsigned long c) { return __builtin_bit_cast(counters_view, c); }
inline unsigned long as_word(counters_view v) { return __builtin_bit_cast(unsigned long, v); }

} // namespace

extern "C" {


// Interrupts must be disabled.
static bool __cmpxchg_double_slab(struct kmem_cache *s, struct page *page, void *freelist_old,
                           unsigned long counters_old, void *freelist_new,
                           unsigned long counters_new)
{
    if (s->flags & __CMPXCHG_DOUBLE) {
        if (__sync_bool_compare_and_swap((u64 *)&page->freelist,
                                         pack_pair(freelist_old, counters_old),
                                         pack_pair(freelist_new, counters_new)))
            return true;
    } else {
        // A cache that leaves the double-word exchange (a debugging switch)
        // may still have CPUs inside it: the pair changes by exchange here
        // too, so that neither kind of update loses the other.
        slab_lock(page);
        bool done = __sync_bool_compare_and_swap((u64 *)&page->freelist,
                                                 pack_pair(freelist_old, counters_old),
                                                 pack_pair(freelist_new, counters_new));
        slab_unlock(page);
        if (done)
            return true;
    }
    cpu_relax();
    return false;
}

static bool cmpxchg_double_slab(struct kmem_cache *s, struct page *page, void *freelist_old,
                         unsigned long counters_old, void *freelist_new,
                         unsigned long counters_new)
{
    if (s->flags & __CMPXCHG_DOUBLE)
        return __cmpxchg_double_slab(s, page, freelist_old, counters_old, freelist_new,
                                     counters_new);
    irq_guard g;
    return __cmpxchg_double_slab(s, page, freelist_old, counters_old, freelist_new,
                                 counters_new);
}

} // extern "C"

namespace {

void inc_slabs_node(struct kmem_cache *s, int objects)
{
    struct kmem_cache_node *n = get_node(s);
    // The very first slab, of kmem_cache_node itself, is counted by hand.
    if (likely(n)) {
        atomic_long_inc(&n->nr_slabs);
        atomic_long_add(objects, &n->total_objects);
    }
}

// A new slab's objects; the slab itself was counted when it was begun.
void add_slab_objects(struct kmem_cache *s, int objects)
{
    struct kmem_cache_node *n = get_node(s);
    if (likely(n))
        atomic_long_add(objects, &n->total_objects);
}

void dec_slabs_node(struct kmem_cache *s, int objects)
{
    struct kmem_cache_node *n = get_node(s);
    atomic_long_dec(&n->nr_slabs);
    atomic_long_sub(objects, &n->total_objects);
}

void slab_stat_pages(struct kmem_cache *s, struct page *page, long pages)
{
    mod_zone_page_state(page_zone(page),
                        (s->flags & SLAB_RECLAIM_ACCOUNT) ? NR_SLAB_RECLAIMABLE
                                                          : NR_SLAB_UNRECLAIMABLE,
                        pages);
}

} // namespace

extern "C" {

// List operations; list_lock held.
static void add_partial(struct kmem_cache_node *n, struct page *page, deactivate_to where)
{
    lockdep_assert_held(&n->list_lock);
    n->nr_partial++;
    if (where == deactivate_to::tail)
        list_add_tail(&page->lru, &n->partial);
    else
        list_add(&page->lru, &n->partial);
}

static void remove_partial(struct kmem_cache_node *n, struct page *page)
{
    lockdep_assert_held(&n->list_lock);
    list_del(&page->lru);
    n->nr_partial--;
}

static void add_full(struct kmem_cache *s, struct kmem_cache_node *n, struct page *page)
{
    if (s->flags & SLAB_STORE_USER)
        list_add(&page->lru, &n->full);
}

static void remove_full(struct kmem_cache *s, struct page *page)
{
    if (s->flags & SLAB_STORE_USER)
        list_del(&page->lru);
}

// Sums get_count over the node's partial slabs.
unsigned long count_partial(struct kmem_cache_node *n, int (*get_count)(struct page *))
{
    unsigned long x = 0;
    raw_spin_guard_irqsave g(&n->list_lock);
    struct page *page;
    list_for_each_entry(page, &n->partial, lru)
        x += get_count(page);
    return x;
}

static int count_free(struct page *page) { return page->objects - page->inuse; }

// ---------------------------------------------------------------------------
// Slab pages.

static struct page *alloc_slab_page(gfp_t flags, int order)
{
    return alloc_pages(flags | __GFP_NOTRACK, order);
}

// caller_irqs_on: the allocating caller ran with interrupts enabled. A
// caller that had them disabled never gets them enabled behind its back,
// whatever its flags say.
static struct page *allocate_slab(struct kmem_cache *s, gfp_t flags, bool caller_irqs_on)
{
    // The slab counts before its geometry is read: a layout switch, which
    // needs a cache without slabs, looks at the count under the list lock,
    // so it either sees this slab coming or is done before the read.
    struct kmem_cache_node *n = get_node(s);
    if (likely(n)) {
        raw_spin_guard_irqsave g(&n->list_lock);
        atomic_long_inc(&n->nr_slabs);
    }
    unsigned long oo = READ_ONCE(s->oo.x);
    flags &= gfp_allowed_mask;
    bool enable = caller_irqs_on && ((flags & __GFP_WAIT) || system_state == SYSTEM_RUNNING);
    if (enable)
        local_irq_enable();
    flags |= s->allocflags;
    struct page *page = alloc_slab_page((flags | __GFP_NOWARN | __GFP_NORETRY) & ~__GFP_NOFAIL,
                                        oo_order(oo));
    if (unlikely(!page)) {
        oo = s->min.x;
        page = alloc_slab_page(flags, oo_order(oo));
    }
    if (enable)
        local_irq_disable();
    if (!page) {
        if (likely(n))
            atomic_long_dec(&n->nr_slabs);
        return nullptr;
    }
    page->objects = oo_objects(oo);
    slab_stat_pages(s, page, 1L << oo_order(oo));
    return page;
}

static struct page *new_slab(struct kmem_cache *s, gfp_t flags, bool caller_irqs_on)
{
    BUG_ON(flags & GFP_SLAB_BUG_MASK);
    struct page *page = allocate_slab(s, flags & (GFP_RECLAIM_MASK | GFP_CONSTRAINT_MASK),
                                      caller_irqs_on);
    if (!page)
        return nullptr;
    int order = compound_order(page);
    add_slab_objects(s, page->objects);
    page->slab_cache = s;
    bool pfmemalloc = page->pfmemalloc;
    __SetPageSlab(page);
    if (pfmemalloc)
        SetPageActive(page);
    char *start = (char *)page_address(page);
    if (unlikely(s->flags & SLAB_POISON))
        memset(start, 0x5a, PAGE_SIZE << order);
    char *last = start + (page->objects - 1) * s->size;
    if (unlikely(s->flags & (SLAB_STORE_USER | SLAB_RED_ZONE | __OBJECT_POISON)))
        for (char *p = start; p <= last; p += s->size) {
            init_object(s, p, SLUB_RED_INACTIVE);
            init_tracking(s, p);
        }
    for (char *p = start; p < last; p += s->size)
        set_freepointer(s, p, p + s->size);
    set_freepointer(s, last, nullptr);
    if (s->ctor && !ctor_per_alloc(s))
        for (char *p = start; p <= last; p += s->size)
            s->ctor(p);
    page->freelist = start;
    page->inuse = page->objects;
    page->frozen = 1;
    return page;
}

static void __free_slab(struct kmem_cache *s, struct page *page)
{
    int order = compound_order(page);
    if (kmem_cache_debug(s)) {
        // Every slot must be free and intact, and so must the tail.
        slab_pad_check(s, page);
        char *start = (char *)page_address(page);
        for (int i = 0; i < page->objects; i++)
            check_object(s, page, start + i * s->size, SLUB_RED_INACTIVE);
    }
    slab_stat_pages(s, page, -(1L << order));
    ClearPageActive(page);
    __ClearPageSlab(page);
    reset_page_mapcount(page);
    page->freelist = nullptr;
    if (current->reclaim_state)
        current->reclaim_state->reclaimed_slab += 1UL << order;
    __free_memcg_kmem_pages(page, order);
    // Last: until here the layout of s was in use for this page.
    atomic_long_dec(&s->slabs_releasing);
}

static void rcu_free_slab(struct callback_head *h)
{
    struct page *page = container_of(h, struct page, callback_head);
    __free_slab(page->slab_cache, page);
}

static void free_slab(struct kmem_cache *s, struct page *page)
{
    if (unlikely(s->flags & SLAB_DESTROY_BY_RCU)) {
        call_rcu(&page->callback_head, rcu_free_slab);
    } else if (irqs_disabled()) {
        struct slub_free_list *f = this_cpu_ptr(&slub_free_list);
        raw_spin_guard g(&f->lock);
        list_add(&page->lru, &f->list);
    } else {
        __free_slab(s, page);
    }
}

static void discard_slab(struct kmem_cache *s, struct page *page)
{
    // Counted before the slab count drops, so that a layout switch that
    // finds no slab finds this one being released.
    atomic_long_inc(&s->slabs_releasing);
    smp_mb__after_atomic();
    dec_slabs_node(s, page->objects);
    free_slab(s, page);
}

static void free_delayed(struct list_head *h)
{
    while (!list_empty(h)) {
        struct page *page = list_first_entry(h, struct page, lru);
        list_del(&page->lru);
        __free_slab(page->slab_cache, page);
    }
}

// Moves a CPU's deferred pages to tofree; interrupts disabled.
static void take_deferred(int cpu, struct list_head *tofree)
{
    struct slub_free_list *f = &per_cpu(slub_free_list, cpu);
    raw_spin_guard g(&f->lock);
    list_splice_init(&f->list, tofree);
}

// ---------------------------------------------------------------------------
// Handing slabs between CPUs and the node.

// Freezes a node partial slab; list_lock held. mode true: the caller takes
// the whole freelist (it becomes the CPU slab). Returns the freelist, or
// NULL when the slab changed under us.
static void *acquire_slab(struct kmem_cache *s, struct kmem_cache_node *n, struct page *page,
                          bool mode, int *objects)
{
    lockdep_assert_held(&n->list_lock);
    slab_pair old = read_pair(page);
    counters_view nw = as_view(old.counters);
    *objects = nw.objects - nw.inuse;
    void *new_freelist = old.freelist;
    if (mode) {
        nw.inuse = page->objects;
        new_freelist = nullptr;
    }
    BUG_ON(nw.frozen);
    nw.frozen = 1;
    if (!__cmpxchg_double_slab(s, page, old.freelist, old.counters, new_freelist, as_word(nw)))
        return nullptr;
    remove_partial(n, page);
    WARN_ON(!old.freelist);
    return old.freelist;
}

static void put_cpu_partial(struct kmem_cache *s, struct page *page, int drain);

static void *get_partial_node(struct kmem_cache *s, struct kmem_cache_node *n,
                              struct kmem_cache_cpu *c, gfp_t flags)
{
    if (!n || !n->nr_partial)
        return nullptr;
    void *object = nullptr;
    int available = 0;
    raw_spin_guard g(&n->list_lock);
    struct page *page, *page2;
    list_for_each_entry_safe(page, page2, &n->partial, lru) {
        if (!pfmemalloc_match(page, flags))
            continue;
        int objects;
        void *t = acquire_slab(s, n, page, object == nullptr, &objects);
        if (!t)
            break;
        available += objects;
        if (!object) {
            c->page = page;
            object = t;
        } else {
            put_cpu_partial(s, page, 0);
        }
        if (kmem_cache_debug(s) || available > s->cpu_partial / 2)
            break;
    }
    return object;
}

// Returns a CPU slab and the CPU's leftover free objects to the node.
// Interrupts disabled.
static void deactivate_slab(struct kmem_cache *s, struct page *page, void *freelist)
{
    enum class placement : u8 { none, partial, full, free };
    placement l = placement::none, m = placement::none;
    struct kmem_cache_node *n = get_node(s);
    bool lock = false;
    deactivate_to tail = page->freelist ? deactivate_to::tail : deactivate_to::head;

    // Stage one: all but the last object, while the slab stays frozen.
    void *nextfree;
    while (freelist && (nextfree = get_freepointer(s, freelist))) {
        slab_pair old;
        counters_view nw;
        do {
            old = read_pair(page);
            set_freepointer(s, freelist, old.freelist);
            nw = as_view(old.counters);
            nw.inuse--;
            BUG_ON(!nw.frozen);
        } while (!__cmpxchg_double_slab(s, page, old.freelist, old.counters, freelist,
                                        as_word(nw)));
        freelist = nextfree;
    }

    // Stage two: the last object and the unfreeze in one exchange.
    for (;;) {
        slab_pair old = read_pair(page);
        counters_view nw = as_view(old.counters);
        BUG_ON(!nw.frozen);
        void *new_freelist = old.freelist;
        if (freelist) {
            nw.inuse--;
            set_freepointer(s, freelist, old.freelist);
            new_freelist = freelist;
        }
        nw.frozen = 0;
        if (!nw.inuse && n->nr_partial > s->min_partial) {
            m = placement::free;
        } else if (new_freelist) {
            m = placement::partial;
            if (!lock) {
                lock = true;
                raw_spin_lock(&n->list_lock);
            }
        } else {
            m = placement::full;
            if (kmem_cache_debug(s) && !lock) {
                lock = true;
                raw_spin_lock(&n->list_lock);
            }
        }
        if (l != m) {
            if (l == placement::partial)
                remove_partial(n, page);
            else if (l == placement::full)
                remove_full(s, page);
            if (m == placement::partial)
                add_partial(n, page, tail);
            else if (m == placement::full)
                add_full(s, n, page);
        }
        l = m;
        if (__cmpxchg_double_slab(s, page, old.freelist, old.counters, new_freelist,
                                  as_word(nw)))
            break;
    }
    if (lock)
        raw_spin_unlock(&n->list_lock);
    if (m == placement::free)
        discard_slab(s, page);
}

// Unfreezes every slab of the CPU partial list; interrupts disabled.
static void unfreeze_partials(struct kmem_cache *s, struct kmem_cache_cpu *c)
{
    struct kmem_cache_node *n = nullptr;
    struct page *discard_page = nullptr;
    struct page *page;
    while ((page = c->partial)) {
        c->partial = page->next;
        struct kmem_cache_node *n2 = get_node(s);
        if (n != n2) {
            if (n)
                raw_spin_unlock(&n->list_lock);
            n = n2;
            raw_spin_lock(&n->list_lock);
        }
        slab_pair old;
        counters_view nw;
        do {
            old = read_pair(page);
            nw = as_view(old.counters);
            BUG_ON(!nw.frozen);
            nw.frozen = 0;
        } while (!__cmpxchg_double_slab(s, page, old.freelist, old.counters, old.freelist,
                                        as_word(nw)));
        if (!nw.inuse && n->nr_partial > s->min_partial) {
            page->next = discard_page;
            discard_page = page;
        } else {
            add_partial(n, page, deactivate_to::tail);
        }
    }
    if (n)
        raw_spin_unlock(&n->list_lock);
    while (discard_page) {
        page = discard_page;
        discard_page = discard_page->next;
        discard_slab(s, page);
    }
}

// Puts a frozen slab on this CPU's partial list; with drain, a list that
// already holds more than cpu_partial free objects goes to the node first.
static void put_cpu_partial(struct kmem_cache *s, struct page *page, int drain)
{
    struct page *oldpage;
    do {
        int pages = 0, pobjects = 0;
        oldpage = this_cpu_read(s->cpu_slab->partial);
        if (oldpage) {
            pobjects = oldpage->pobjects;
            pages = oldpage->pages;
            if (drain && pobjects > s->cpu_partial) {
                LIST_HEAD(tofree);
                unsigned long flags;
                local_irq_save(flags);
                unfreeze_partials(s, this_cpu_slab(s));
                take_deferred(smp_processor_id(), &tofree);
                local_irq_restore(flags);
                free_delayed(&tofree);
                oldpage = nullptr;
                pobjects = 0;
                pages = 0;
            }
        }
        pages++;
        pobjects += page->objects - page->inuse;
        page->pages = (short)pages;
        page->pobjects = (short)pobjects;
        page->next = oldpage;
    } while (this_cpu_cmpxchg(s->cpu_slab->partial, oldpage, page) != oldpage);
}

// Interrupts disabled.
static void flush_slab(struct kmem_cache *s, struct kmem_cache_cpu *c)
{
    deactivate_slab(s, c->page, c->freelist);
    c->tid = next_tid(c->tid);
    c->page = nullptr;
    c->freelist = nullptr;
}

static void __flush_cpu_slab(struct kmem_cache *s, int cpu)
{
    struct kmem_cache_cpu *c = cpu_slab_of(s, cpu);
    if (c->page)
        flush_slab(s, c);
    unfreeze_partials(s, c);
}

// Flushes this CPU's state of the cache d; interrupts disabled. Kept out of
// line: other CPUs will run it through a cross-CPU call.
static noinline void flush_cpu_slab(void *d)
{
    __flush_cpu_slab((struct kmem_cache *)d, smp_processor_id());
}

static bool has_cpu_slab(int cpu, void *info)
{
    struct kmem_cache_cpu *c = cpu_slab_of((struct kmem_cache *)info, cpu);
    return c->page || c->partial;
}

// Deactivates every CPU's slab state of s, then releases the deferred
// pages, so that none of s's pages stays queued afterwards.
void flush_all(struct kmem_cache *s)
{
    int cpu;
    // Each CPU flushes its own state, with interrupts off; pages it frees
    // wait on its deferred list.
    on_each_cpu_cond(has_cpu_slab, flush_cpu_slab, s, 1, GFP_ATOMIC);
    for_each_online_cpu(cpu) {
        LIST_HEAD(tofree);
        {
            irq_guard g;
            take_deferred(cpu, &tofree);
        }
        free_delayed(&tofree);
    }
}

// Takes the slab's freelist for its CPU, or unfreezes an exhausted slab.
static void *get_freelist(struct kmem_cache *s, struct page *page)
{
    slab_pair old;
    counters_view nw;
    do {
        old = read_pair(page);
        nw = as_view(old.counters);
        BUG_ON(!nw.frozen);
        nw.inuse = page->objects;
        nw.frozen = old.freelist != nullptr;
    } while (!__cmpxchg_double_slab(s, page, old.freelist, old.counters, nullptr, as_word(nw)));
    return old.freelist;
}

static void slab_out_of_memory(struct kmem_cache *s, gfp_t gfpflags)
{
    static DEFINE_RATELIMIT_STATE(rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
    if ((gfpflags & __GFP_NOWARN) || !___ratelimit(&rs, "__slab_alloc"))
        return;
    printk(KERN_WARNING "SLUB: Unable to allocate memory on node %d (gfp=0x%x)\n", -1,
           gfpflags);
    printk(KERN_WARNING "  cache: %s, object size: %d, buffer size: %d, default order: %d, "
           "min order: %d\n", s->name, s->object_size, s->size, oo_order(s->oo.x),
           oo_order(s->min.x));
    if (oo_order(s->min.x) > page_order(s->object_size))
        printk(KERN_WARNING "  %s debugging increased min order, use slub_debug=O to disable.\n",
               s->name);
    struct kmem_cache_node *n = get_node(s);
    printk(KERN_WARNING "  node %d: slabs: %ld, objs: %ld, free: %ld\n", 0,
           atomic_long_read(&n->nr_slabs), atomic_long_read(&n->total_objects),
           (long)count_partial(n, count_free));
}

static void *new_slab_objects(struct kmem_cache *s, gfp_t flags, struct kmem_cache_cpu **pc,
                              bool caller_irqs_on)
{
    struct kmem_cache_cpu *c = *pc;
    void *freelist = get_partial_node(s, get_node(s), c, flags);
    if (freelist)
        return freelist;
    struct page *page = new_slab(s, flags, caller_irqs_on);
    if (!page)
        return nullptr;
    // The allocation may have enabled interrupts: another path may have
    // installed a CPU slab meanwhile, or the task moved.
    c = this_cpu_slab(s);
    if (c->page)
        flush_slab(s, c);
    freelist = page->freelist;
    page->freelist = nullptr;
    c->page = page;
    *pc = c;
    return freelist;
}

static void *__slab_alloc(struct kmem_cache *s, gfp_t gfpflags, int node, unsigned long addr)
{
    LIST_HEAD(tofree);
    unsigned long flags;
    void *freelist;
    local_irq_save(flags);
    struct kmem_cache_cpu *c = this_cpu_slab(s);
    struct page *page = c->page;
    if (!page)
        goto new_slab;
redo:
    if (unlikely(!pfmemalloc_match(page, gfpflags))) {
        deactivate_slab(s, page, c->freelist);
        c->tid = next_tid(c->tid);
        c->page = nullptr;
        c->freelist = nullptr;
        goto new_slab;
    }
    freelist = c->freelist;
    if (freelist)
        goto load_freelist;
    freelist = get_freelist(s, page);
    if (!freelist) {
        c->page = nullptr;
        c->tid = next_tid(c->tid);
        goto new_slab;
    }
load_freelist:
    // tid first: a fast path that read the old pair must fail.
    c->tid = next_tid(c->tid);
    c->freelist = (void **)get_freepointer(s, freelist);
    goto out;
new_slab:
    if (c->partial) {
        page = c->page = c->partial;
        c->partial = page->next;
        c->freelist = nullptr;
        goto redo;
    }
    freelist = new_slab_objects(s, gfpflags, &c, !irqs_disabled_flags(flags));
    if (unlikely(!freelist)) {
        slab_out_of_memory(s, gfpflags);
        goto out;
    }
    page = c->page;
    if (likely(!kmem_cache_debug(s) && pfmemalloc_match(page, gfpflags)))
        goto load_freelist;
    if (kmem_cache_debug(s) && !alloc_debug_processing(s, page, freelist, addr)) {
        // The slab failed its checks and was given up: off to the lists
        // with it, and on to another one.
        deactivate_slab(s, page, nullptr);
        c->tid = next_tid(c->tid);
        c->page = nullptr;
        c->freelist = nullptr;
        goto new_slab;
    }
    deactivate_slab(s, page, get_freepointer(s, freelist));
    c->tid = next_tid(c->tid);
    c->page = nullptr;
    c->freelist = nullptr;
out:
    take_deferred(smp_processor_id(), &tofree);
    local_irq_restore(flags);
    free_delayed(&tofree);
    return freelist;
}

// This CPU's (freelist, tid) pair is reached through the per-CPU segment,
// tid first; the unlocked double-word exchange fails if an interrupt or a
// move to another CPU came in between (the pair is then read again). The
// exchange needs four fixed registers, so these are written out in asm and
// the per-CPU pointer sits in esi. Each touches only this CPU's pair, the
// object and (free) the page pointer.
//
// The entry points make one attempt (the *_try forms) that leaves for an
// out-of-line function at the first surprise: only ebx and esi are used, so
// the fast path saves two registers; the retrying forms serve the
// out-of-line paths.
namespace {

static_assert(offsetof(struct kmem_cache_cpu, freelist) == 0 &&
              offsetof(struct kmem_cache_cpu, tid) == 4 &&
              offsetof(struct kmem_cache_cpu, page) == 8);

// The first object of this CPU's freelist, taken, and the object after it;
// NULL when the list is empty.
__always_inline void *cpu_freelist_pop(struct kmem_cache *s, void **nextp)
{
    void *object;
    unsigned long tid, next, tid_next;
    asm volatile("1:\n\t"
                 "movl %%fs:4(%[c]), %%edx\n\t"
                 "movl %%fs:(%[c]), %%eax\n\t"
                 "testl %%eax, %%eax\n\t"
                 "jz 2f\n\t"
                 "movl %[off], %%ebx\n\t"
                 "movl (%%eax,%%ebx), %%ebx\n\t"
                 "leal %c[step](%%edx), %%ecx\n\t"
                 "cmpxchg8b %%fs:(%[c])\n\t"
                 "jnz 1b\n"
                 "2:"
                 : "=&a"(object), "=&d"(tid), "=&b"(next), "=&c"(tid_next)
                 : [c] "S"(s->cpu_slab), [off] "m"(s->offset), [step] "i"(TID_STEP)
                 : "memory", "cc");
    *nextp = (void *)next;
    return object;
}

// One try of the above for a cache whose free pointer is at offset 0: NULL
// when the list is empty or the exchange lost.
__always_inline void *cpu_freelist_pop_try(struct kmem_cache *s)
{
    void *object;
    unsigned long tid, next, tid_next;
    asm volatile goto("movl %%fs:4(%[c]), %%edx\n\t"
                      "movl %%fs:(%[c]), %%eax\n\t"
                      "testl %%eax, %%eax\n\t"
                      "jz %l[fail]\n\t"
                      "movl (%%eax), %%ebx\n\t"
                      "leal %c[step](%%edx), %%ecx\n\t"
                      "cmpxchg8b %%fs:(%[c])\n\t"
                      "jnz %l[fail]"
                      : "=&a"(object), "=&d"(tid), "=&b"(next), "=&c"(tid_next)
                      : [c] "S"(s->cpu_slab), [step] "i"(TID_STEP)
                      : "memory", "cc"
                      : fail);
    if (!object)
        __builtin_unreachable();    // an empty list left above
    __builtin_prefetch((void *)next);
    return object;
fail:
    return nullptr;
}

// Pushes x onto this CPU's freelist while page is this CPU's slab; false
// (nothing done) when it is not.
__always_inline bool cpu_freelist_push(struct kmem_cache *s, struct page *page, void *x)
{
    bool pushed;
    unsigned long head, tid, scratch;
    int offset = s->offset;
    asm volatile("1:\n\t"
                 "movl %%fs:4(%[c]), %%edx\n\t"
                 "cmpl %%fs:8(%[c]), %[page]\n\t"
                 "jne 2f\n\t"
                 "movl %%fs:(%[c]), %%eax\n\t"
                 "movl %[off], %%ecx\n\t"
                 "movl %%eax, (%%ebx,%%ecx)\n\t"
                 "leal %c[step](%%edx), %%ecx\n\t"
                 "cmpxchg8b %%fs:(%[c])\n\t"
                 "jnz 1b\n"
                 "2:"
                 : "=@ccz"(pushed), "=&a"(head), "=&d"(tid), "=&c"(scratch)
                 : [c] "S"(s->cpu_slab), "b"(x), [page] "r"(page), [off] "m"(offset),
                   [step] "i"(TID_STEP)
                 : "memory");
    return pushed;
}

// One try of the above, for an object of page (which need not be a head
// page): false when page is not this CPU's slab or the exchange lost.
__always_inline bool cpu_freelist_push_try(struct kmem_cache *s, struct page *page, void *x)
{
    unsigned long tid;
    struct kmem_cache *cache = s;       // in eax; the old head goes there
    asm volatile goto("movl %%fs:4(%[c]), %%edx\n\t"
                      "cmpl %%fs:8(%[c]), %%ecx\n\t"
                      "jne %l[fail]\n\t"
                      "movl %c[off](%%eax), %%ecx\n\t"
                      "movl %%fs:(%[c]), %%eax\n\t"
                      "movl %%eax, (%%ebx,%%ecx)\n\t"
                      "leal %c[step](%%edx), %%ecx\n\t"
                      "cmpxchg8b %%fs:(%[c])\n\t"
                      "jnz %l[fail]"
                      : "+a"(cache), "=&d"(tid), "+c"(page)
                      : [c] "S"(s->cpu_slab), "b"(x),
                        [off] "i"(offsetof(struct kmem_cache, offset)), [step] "i"(TID_STEP)
                      : "memory", "cc"
                      : fail);
    return true;
fail:
    return false;
}

} // namespace

// Everything an allocation may need: retries, the slow path, zeroing and
// the constructor. Debug caches never have a CPU freelist, so their
// allocations all take the slow path.
static noinline void *slab_alloc_node(struct kmem_cache *s, gfp_t gfpflags, int node,
                                      unsigned long addr)
{
    void *next;
    void *object = cpu_freelist_pop(s, &next);
    if (likely(object))
        __builtin_prefetch(next);
    else
        object = __slab_alloc(s, gfpflags, node, addr);
    if (likely(object)) {
        if (unlikely(gfpflags & __GFP_ZERO))
            memset(object, 0, s->object_size);
        if (unlikely(s->ctor) && ctor_per_alloc(s))
            s->ctor(object);
    }
    return object;
}

// The entry points' part: one lockless try when nothing else is to be done.
// A cache with a constructor keeps its free pointer after the object, so
// offset 0 also says there is none. s and gfpflags are the entry point's
// own arguments.
static __always_inline void *slab_alloc_fast(struct kmem_cache *&s, gfp_t &gfpflags,
                                             unsigned long addr)
{
    if (likely(!(gfpflags & __GFP_ZERO) && !s->offset)) {
        void *object = cpu_freelist_pop_try(s);
        if (likely(object))
            return object;
    }
    return slab_alloc_node(stack_arg(s), stack_arg(gfpflags), NUMA_NO_NODE, addr);
}

static void __slab_free(struct kmem_cache *s, struct page *page, void *x, unsigned long addr)
{
    struct kmem_cache_node *n = nullptr;
    unsigned long flags = 0;
    // A free that fails its checks is refused; one that passes holds the
    // node's list_lock, which the loop below lets go of first.
    if (kmem_cache_debug(s) && !(n = free_debug_processing(s, page, x, addr, &flags)))
        return;
    slab_pair old;
    counters_view nw;
    bool was_frozen;
    do {
        if (unlikely(n)) {
            raw_spin_unlock_irqrestore(&n->list_lock, flags);
            n = nullptr;
        }
        old = read_pair(page);
        set_freepointer(s, x, old.freelist);
        nw = as_view(old.counters);
        was_frozen = nw.frozen;
        nw.inuse--;
        if ((!nw.inuse || !old.freelist) && !was_frozen) {
            if (!kmem_cache_debug(s) && !old.freelist) {
                // A full slab becomes a CPU partial, no node list touched.
                nw.frozen = 1;
            } else {
                n = get_node(s);
                raw_spin_lock_irqsave(&n->list_lock, flags);
            }
        }
    } while (!cmpxchg_double_slab(s, page, old.freelist, old.counters, x, as_word(nw)));

    if (likely(!n)) {
        if (nw.frozen && !was_frozen)
            put_cpu_partial(s, page, 1);
        return;
    }
    if (unlikely(!nw.inuse && n->nr_partial > s->min_partial)) {
        if (old.freelist)
            remove_partial(n, page);
        else
            remove_full(s, page);
        raw_spin_unlock_irqrestore(&n->list_lock, flags);
        discard_slab(s, page);
        return;
    }
    if (kmem_cache_debug(s) && unlikely(!old.freelist)) {
        remove_full(s, page);
        add_partial(n, page, deactivate_to::tail);
    }
    raw_spin_unlock_irqrestore(&n->list_lock, flags);
}

// The fast path frees into this CPU's slab only; debug caches never have
// one, so their frees all take the slow path. page is x's head page.
static __always_inline void slab_free(struct kmem_cache *s, struct page *page, void *x,
                                      unsigned long addr)
{
    if (unlikely(!cpu_freelist_push(s, page, x)))
        __slab_free(s, page, x, addr);
}

// ---------------------------------------------------------------------------
// Entry points.

extern "C" void *kmem_cache_alloc(struct kmem_cache *s, gfp_t gfpflags)
{
    void *ret = slab_alloc_fast(s, gfpflags, _RET_IP_);
    trace_kmem_cache_alloc(_RET_IP_, ret, s->object_size, s->size, gfpflags);
    return ret;
}
EXPORT_SYMBOL(kmem_cache_alloc);

extern "C" void *kmem_cache_alloc_trace(struct kmem_cache *s, gfp_t gfpflags, size_t size)
{
    void *ret = slab_alloc_fast(s, gfpflags, _RET_IP_);
    trace_kmalloc(_RET_IP_, ret, size, s->size, gfpflags);
    return ret;
}
EXPORT_SYMBOL(kmem_cache_alloc_trace);

// kmem_cache_free after its first try.
static noinline void cache_free_slow(struct kmem_cache *s, void *x, unsigned long addr)
{
    struct page *page = virt_to_head_page(x);
    if (s->flags & SLAB_DEBUG_FREE)
        s = page->slab_cache;
    slab_free(s, page, x, addr);
}

// The first try needs no head page: an object of the first page of this
// CPU's slab is the common case, any other goes the long way. A debug
// cache has no CPU slab, so the SLAB_DEBUG_FREE lookup waits till then.
extern "C" void kmem_cache_free(struct kmem_cache *s, void *x)
{
    trace_kmem_cache_free(_RET_IP_, x);
    if (likely(cpu_freelist_push_try(s, virt_to_page(x), x)))
        return;
    cache_free_slow(stack_arg(s), x, _RET_IP_);
}
EXPORT_SYMBOL(kmem_cache_free);

static void *kmalloc_order(gfp_t flags, unsigned int order)
{
    // Orders the page allocator refuses are refused here, before any
    // arithmetic on the size can wrap.
    if (order > KMALLOC_MAX_ORDER)
        return nullptr;
    return (void *)__get_free_pages(flags | __GFP_COMP | __GFP_KMEMCG, order);
}

extern "C" void *kmalloc_order_trace(size_t size, gfp_t flags, unsigned int order)
{
    void *ret = kmalloc_order(flags, order);
    trace_kmalloc(_RET_IP_, ret, size, PAGE_SIZE << order, flags);
    return ret;
}
EXPORT_SYMBOL(kmalloc_order_trace);

static void *kmalloc_large_block(size_t size, gfp_t flags, unsigned long caller)
{
    if (size > (PAGE_SIZE << KMALLOC_MAX_ORDER))
        return nullptr;
    unsigned int order = get_order(size);
    void *ret = kmalloc_order(flags, order);
    trace_kmalloc(caller, ret, size, PAGE_SIZE << order, flags);
    return ret;
}

extern "C" void *__kmalloc_track_caller(size_t size, gfp_t flags, unsigned long caller)
{
    if (unlikely(size > KMALLOC_MAX_CACHE_SIZE))
        return kmalloc_large_block(size, flags, caller);
    struct kmem_cache *s = kmalloc_slab(size, flags);
    if (unlikely(ZERO_OR_NULL_PTR(s)))
        return s;
    void *ret = slab_alloc_fast(s, flags, caller);
    trace_kmalloc(caller, ret, size, s->size, flags);
    return ret;
}
EXPORT_SYMBOL(__kmalloc_track_caller);

extern "C" void *__kmalloc(size_t size, gfp_t flags)
{
    return __kmalloc_track_caller(size, flags, _RET_IP_);
}
EXPORT_SYMBOL(__kmalloc);

static size_t slab_ksize(const struct kmem_cache *s)
{
    if (s->flags & (SLAB_RED_ZONE | SLAB_POISON))
        return s->object_size;
    if (s->flags & (SLAB_DESTROY_BY_RCU | SLAB_STORE_USER))
        return s->inuse;
    return s->size;
}

extern "C" size_t ksize(const void *object)
{
    if (unlikely(ZERO_OR_NULL_PTR(object)))
        return 0;
    struct page *page = virt_to_head_page(object);
    if (unlikely(!PageSlab(page))) {
        WARN_ON(!PageCompound(page));
        return PAGE_SIZE << compound_order(page);
    }
    return slab_ksize(page->slab_cache);
}
EXPORT_SYMBOL(ksize);

// kfree after its first try.
static noinline void kfree_slow(const void *x, unsigned long addr)
{
    struct page *page = virt_to_head_page(x);
    if (unlikely(!PageSlab(page))) {
        BUG_ON(!PageCompound(page));
        __free_memcg_kmem_pages(page, compound_order(page));
        return;
    }
    slab_free(page->slab_cache, page, (void *)x, addr);
}

// Only a slab's head page has PG_slab, so the first try covers objects of
// a slab's first page without looking for the head.
extern "C" void kfree(const void *x)
{
    trace_kfree(_RET_IP_, x);
    if (unlikely(ZERO_OR_NULL_PTR(x)))
        return;
    struct page *page = virt_to_page(x);
    if (likely(PageSlab(page)) &&
        likely(cpu_freelist_push_try(page->slab_cache, page, (void *)x)))
        return;
    kfree_slow(x, _RET_IP_);
}
EXPORT_SYMBOL(kfree);

// Flushes all CPUs, frees empty partial slabs (also those min_partial would
// keep) and orders the partial list fullest first.
extern "C" int kmem_cache_shrink(struct kmem_cache *s)
{
    int objects = oo_objects(s->max.x);
    size_t bytes = sizeof(struct list_head) * objects;
    // Not from s itself (kmalloc-192 would hold it): freed last into its
    // slab, full once flushed, the array would put that slab on this CPU
    // again, its free object counted in use.
    if (kmalloc_slab(bytes, 0) == s)
        bytes = (size_t)s->size + 1;
    auto *slabs_by_inuse = (struct list_head *)kmalloc(bytes, GFP_KERNEL);
    if (!slabs_by_inuse)
        return -ENOMEM;
    shrink_sized.reached();
    flush_all(s);
    struct kmem_cache_node *n = get_node(s);
    if (n->nr_partial) {
        for (int i = 0; i < objects; i++)
            INIT_LIST_HEAD(slabs_by_inuse + i);
        raw_spin_guard_irqsave g(&n->list_lock);
        struct page *page, *t;
        list_for_each_entry_safe(page, t, &n->partial, lru) {
            // A slab of an order set since the array was sized may hold
            // more objects than it has entries: fuller than any entry, it
            // stays where the fullest end up, at the head.
            if (page->inuse >= objects)
                continue;
            list_move(&page->lru, slabs_by_inuse + page->inuse);
            if (!page->inuse)
                n->nr_partial--;
        }
        for (int i = objects - 1; i > 0; i--)
            list_splice_tail_init(slabs_by_inuse + i, &n->partial);
    } else {
        INIT_LIST_HEAD(slabs_by_inuse);
    }
    struct page *page, *t;
    list_for_each_entry_safe(page, t, slabs_by_inuse, lru)
        discard_slab(s, page);
    kfree(slabs_by_inuse);
    return 0;
}
EXPORT_SYMBOL(kmem_cache_shrink);

// ---------------------------------------------------------------------------
// Cache set-up.

static void init_kmem_cache_node(struct kmem_cache_node *n)
{
    n->nr_partial = 0;
    raw_spin_lock_init(&n->list_lock);
    INIT_LIST_HEAD(&n->partial);
    atomic_long_set(&n->nr_slabs, 0);
    atomic_long_set(&n->total_objects, 0);
    INIT_LIST_HEAD(&n->full);
}

// The node structure of the node cache itself, carved by hand from its
// first slab.
static void early_kmem_cache_node_alloc(void)
{
    BUG_ON(kmem_cache_node->size < (int)sizeof(struct kmem_cache_node));
    struct page *page = new_slab(kmem_cache_node, GFP_NOWAIT, false);
    BUG_ON(!page);
    auto *n = (struct kmem_cache_node *)page->freelist;
    BUG_ON(!n);
    page->freelist = get_freepointer(kmem_cache_node, n);
    page->inuse = 1;
    page->frozen = 0;
    kmem_cache_node->node[0] = n;
    init_kmem_cache_node(n);
    inc_slabs_node(kmem_cache_node, page->objects);
    // Nobody else sees the node yet; the lock keeps add_partial's contract.
    raw_spin_guard g(&n->list_lock);
    add_partial(n, page, deactivate_to::head);
}

static void free_kmem_cache_nodes(struct kmem_cache *s)
{
    if (s->node[0])
        kmem_cache_free(kmem_cache_node, s->node[0]);
    s->node[0] = nullptr;
}

static bool init_kmem_cache_nodes(struct kmem_cache *s)
{
    if (slab_state == DOWN) {
        early_kmem_cache_node_alloc();
        return true;
    }
    auto *n = (struct kmem_cache_node *)kmem_cache_alloc(kmem_cache_node, GFP_KERNEL);
    if (!n)
        return false;
    s->node[0] = n;
    init_kmem_cache_node(n);
    return true;
}

// Every possible CPU's tid starts at its CPU number, so that tid modulo
// TID_STEP names the CPU whose pair it guards.
static void init_kmem_cache_cpus(struct kmem_cache *s)
{
    int cpu;
    for_each_possible_cpu(cpu)
        per_cpu_ptr(s->cpu_slab, cpu)->tid = cpu;
}

bool alloc_kmem_cache_cpus(struct kmem_cache *s)
{
    // The boot caches come from the first chunk's dynamic area, whose
    // start-up map has room before the slab allocator can grow it.
    s->cpu_slab = (struct kmem_cache_cpu *)__alloc_percpu(sizeof(struct kmem_cache_cpu),
                                                          2 * sizeof(void *));
    if (!s->cpu_slab)
        return false;
    init_kmem_cache_cpus(s);
    return true;
}

void free_kmem_cache_cpus(struct kmem_cache *s)
{
    free_percpu(s->cpu_slab);
    s->cpu_slab = nullptr;
}

static int boot_cache_line_size(void)
{
    // Identification may not have filled it in yet.
    int line = boot_cpu_data.x86_cache_alignment;
    return line > 0 ? line : 64;
}

extern "C" unsigned long calculate_alignment(unsigned long flags, unsigned long align,
                                             unsigned long size)
{
    return alignment(flags, align, size, boot_cache_line_size());
}

// Slot layout, order and allocation flags; false, with nothing changed,
// when no order up to the largest holds one object or a forced order holds
// more than a slab can count. Each field is written once: a live cache's
// allocations read them meanwhile.
static bool calculate_sizes(struct kmem_cache *s, int forced_order)
{
    // A zero or enormous object would divide by zero or wrap below.
    if (s->object_size <= 0 || (unsigned long)s->object_size > (PAGE_SIZE << KMALLOC_MAX_ORDER))
        return false;
    unsigned long flags = s->flags;
    layout l = slot_layout(s->object_size, flags, s->ctor != nullptr, s->align);
    if ((flags & SLAB_POISON) && !(flags & SLAB_DESTROY_BY_RCU) && !s->ctor)
        flags |= __OBJECT_POISON;
    else
        flags &= ~__OBJECT_POISON;
    tunables t{ slub_min_order, slub_max_order, slub_min_objects, nr_cpu_ids };
    int order = forced_order >= 0 ? forced_order : calculate_order(l.size, s->reserved, t);
    if (order < 0)
        return false;
    if (forced_order >= 0 &&
        ((PAGE_SIZE << order) - s->reserved) / l.size > (unsigned long)MAX_OBJS_PER_PAGE)
        return false;
    unsigned long oo = oo_make(order, l.size, s->reserved);
    if (!oo_objects(oo))
        return false;
    gfp_t allocflags = 0;
    if (order)
        allocflags |= __GFP_COMP;
    if (flags & SLAB_CACHE_DMA)
        allocflags |= GFP_DMA;
    if (flags & SLAB_RECLAIM_ACCOUNT)
        allocflags |= __GFP_RECLAIMABLE;
    s->inuse = l.inuse;
    s->offset = l.offset;
    s->size = l.size;
    s->flags = flags;
    s->allocflags = allocflags;
    s->oo.x = oo;
    s->min.x = oo_make(page_order(l.size), l.size, s->reserved);
    if (oo_objects(oo) > oo_objects(s->max.x))
        s->max.x = oo;
    return true;
}

extern "C" int slab_resize(struct kmem_cache *s, unsigned long flags, int order)
{
    unsigned long old = s->flags;
    s->flags = flags;
    if (calculate_sizes(s, order))
        return 0;
    s->flags = old;
    return -EINVAL;
}

// Geometry, node and per-CPU state of a new cache; 0 or -EINVAL.
static int kmem_cache_open(struct kmem_cache *s, unsigned long flags)
{
    s->flags = kmem_cache_flags(s->size, flags, s->name, s->ctor);
    s->reserved = 0;
    bool sized = calculate_sizes(s, -1);
    if (sized && disable_higher_order_debug &&
        page_order(s->size) > page_order(s->object_size)) {
        // Debugging that raised the order is dropped for this cache.
        s->flags &= ~(SLAB_RED_ZONE | SLAB_POISON | SLAB_STORE_USER);
        s->offset = 0;
        sized = calculate_sizes(s, -1);
    }
    if (sized) {
        if (!kmem_cache_debug(s))
            s->flags |= __CMPXCHG_DOUBLE;
        s->min_partial = min_partial_of(s->size);
        s->cpu_partial = cpu_partial_of(s->size, s->flags);
        if (init_kmem_cache_nodes(s)) {
            if (alloc_kmem_cache_cpus(s))
                return 0;
            free_kmem_cache_nodes(s);
        }
    }
    if (flags & SLAB_PANIC)
        panic("Cannot create slab %s size=%lu realsize=%u order=%u offset=%u flags=%lx\n",
              s->name, (unsigned long)s->size, s->size, oo_order(s->oo.x), s->offset, flags);
    return -EINVAL;
}

static int kmem_cache_close(struct kmem_cache *s);

// slab_mutex held; it is let go while the directory is made.
extern "C" int __kmem_cache_create(struct kmem_cache *s, unsigned long flags)
{
    int err = kmem_cache_open(s, flags);
    if (err || slab_state < FULL)
        return err;
    mutex_unlock(&slab_mutex);
    err = sysfs_slab_add(s);
    mutex_lock(&slab_mutex);
    if (err)
        kmem_cache_close(s);
    return err;
}

extern "C" bool slab_unmergeable(const struct kmem_cache *s)
{
    return slub_nomerge || (s->flags & SLAB_NEVER_MERGE) || s->ctor || s->refcount < 0;
}

static struct kmem_cache *find_mergeable(size_t size, size_t align, unsigned long flags,
                                         const char *name, void (*ctor)(void *))
{
    size = ALIGN(size, sizeof(void *));
    align = calculate_alignment(flags, align, size);
    size = ALIGN(size, align);
    // Debugging "slub_debug" asks for by name counts before the merge test:
    // merged into a cache without it, the name would get none.
    flags = kmem_cache_flags(size, flags, name, nullptr);
    if (slub_nomerge || (flags & SLAB_NEVER_MERGE) || ctor)
        return nullptr;
    struct kmem_cache *s;
    list_for_each_entry(s, &slab_caches, list) {
        if (slab_unmergeable(s))
            continue;
        if (size > (size_t)s->size)
            continue;
        if ((flags & SLAB_MERGE_SAME) != (s->flags & SLAB_MERGE_SAME))
            continue;
        if ((s->size & ~(align - 1)) != (size_t)s->size)
            continue;
        if (s->size - size >= sizeof(void *))
            continue;
        return s;
    }
    return nullptr;
}

extern "C" struct kmem_cache *__kmem_cache_alias(struct mem_cgroup *memcg, const char *name,
                                                 size_t size, size_t align, unsigned long flags,
                                                 void (*ctor)(void *))
{
    struct kmem_cache *s = find_mergeable(size, align, flags, name, ctor);
    if (s) {
        s->refcount++;
        s->object_size = max(s->object_size, (int)size);
        s->inuse = max_t(int, s->inuse, ALIGN(size, sizeof(void *)));
        if (sysfs_slab_alias(s, name)) {
            s->refcount--;
            return nullptr;
        }
    }
    return s;
}

// Empties a cache being destroyed; 1 when objects remain.
static int kmem_cache_close(struct kmem_cache *s)
{
    flush_all(s);
    struct kmem_cache_node *n = get_node(s);
    {
        raw_spin_guard_irqsave g(&n->list_lock);
        struct page *page, *t;
        list_for_each_entry_safe(page, t, &n->partial, lru) {
            if (!page->inuse) {
                remove_partial(n, page);
                discard_slab(s, page);
            } else {
                list_slab_objects(s, page, "Objects remaining in %s on kmem_cache_close()");
            }
        }
    }
    // Slabs discarded above under the lock wait on the deferred list.
    flush_all(s);
    if (n->nr_partial || atomic_long_read(&n->nr_slabs))
        return 1;
    free_kmem_cache_cpus(s);
    free_kmem_cache_nodes(s);
    return 0;
}

extern "C" int __kmem_cache_shutdown(struct kmem_cache *s)
{
    return kmem_cache_close(s);
}

// ---------------------------------------------------------------------------
// Start-up.

// A CPU that died (or never came up) gives its slab state of every cache
// back to the nodes.
static int slab_cpuup_callback(struct notifier_block *nfb, unsigned long action, void *hcpu)
{
    int cpu = (int)(long)hcpu;
    switch (action) {
    case CPU_UP_CANCELED:
    case CPU_UP_CANCELED_FROZEN:
    case CPU_DEAD:
    case CPU_DEAD_FROZEN: {
        mutex_guard g(&slab_mutex);
        struct kmem_cache *s;
        list_for_each_entry(s, &slab_caches, list) {
            irq_guard ig;
            __flush_cpu_slab(s, cpu);
        }
        // Pages the dead CPU left on its deferred list would wait there
        // until it comes back, past their cache's destruction; those the
        // flushes above queued here go too.
        LIST_HEAD(tofree);
        {
            irq_guard ig;
            take_deferred(cpu, &tofree);
            take_deferred(smp_processor_id(), &tofree);
        }
        free_delayed(&tofree);
        break;
    }
    default:
        break;
    }
    return NOTIFY_OK;
}

static struct notifier_block slab_notifier = {
    .notifier_call = slab_cpuup_callback,
    .next = nullptr,
    .priority = 0,
};

// Makes a real descriptor of a static boot cache.
static struct kmem_cache *__init bootstrap(struct kmem_cache *static_cache)
{
    auto *s = (struct kmem_cache *)kmem_cache_zalloc(kmem_cache, GFP_NOWAIT);
    BUG_ON(!s);
    memcpy(s, static_cache, kmem_cache->object_size);
    {
        irq_guard g;
        __flush_cpu_slab(s, smp_processor_id());
    }
    struct kmem_cache_node *n = get_node(s);
    struct page *p;
    list_for_each_entry(p, &n->partial, lru)
        p->slab_cache = s;
    list_for_each_entry(p, &n->full, lru)
        p->slab_cache = s;
    list_add(&s->list, &slab_caches);
    return s;
}

extern "C" void __init kmem_cache_init(void)
{
    static __initdata struct kmem_cache boot_kmem_cache, boot_kmem_cache_node;
    int cpu;
    for_each_possible_cpu(cpu) {
        raw_spin_lock_init(&per_cpu(slub_free_list, cpu).lock);
        INIT_LIST_HEAD(&per_cpu(slub_free_list, cpu).list);
    }
    kmem_cache_node = &boot_kmem_cache_node;
    kmem_cache = &boot_kmem_cache;
    create_boot_cache(kmem_cache_node, "kmem_cache_node", sizeof(struct kmem_cache_node),
                      SLAB_HWCACHE_ALIGN);
    slab_state = PARTIAL;
    create_boot_cache(kmem_cache, "kmem_cache", sizeof(struct kmem_cache), SLAB_HWCACHE_ALIGN);
    kmem_cache = bootstrap(&boot_kmem_cache);
    kmem_cache_node = bootstrap(&boot_kmem_cache_node);
    create_kmalloc_caches(0);
    register_cpu_notifier(&slab_notifier);
    printk(KERN_INFO "SLUB: HWalign=%d, Order=%d-%d, MinObjects=%d, CPUs=%d, Nodes=%d\n",
           boot_cache_line_size(), slub_min_order, slub_max_order, slub_min_objects,
           nr_cpu_ids, 1);
}

static int __init setup_slub_min_order(char *str)
{
    get_option(&str, &slub_min_order);
    // Negative orders would shift by negative counts.
    slub_min_order = clamp_t(int, slub_min_order, 0, MAX_ORDER - 1);
    return 1;
}
__setup("slub_min_order=", setup_slub_min_order);

static int __init setup_slub_max_order(char *str)
{
    get_option(&str, &slub_max_order);
    slub_max_order = clamp_t(int, slub_max_order, 0, MAX_ORDER - 1);
    return 1;
}
__setup("slub_max_order=", setup_slub_max_order);

static int __init setup_slub_min_objects(char *str)
{
    get_option(&str, &slub_min_objects);
    slub_min_objects = max(slub_min_objects, 0);
    return 1;
}
__setup("slub_min_objects=", setup_slub_min_objects);

static int __init setup_slub_nomerge(char *str)
{
    slub_nomerge = 1;
    return 1;
}
__setup("slub_nomerge", setup_slub_nomerge);

} // extern "C"

// /proc/slabinfo: one line per cache, walked under slab_mutex.
extern "C" {

unsigned long slab_objects_in_use(struct kmem_cache *s)
{
    struct kmem_cache_node *n = get_node(s);
    return (unsigned long)atomic_long_read(&n->total_objects) - count_partial(n, count_free);
}

static void *slab_start(struct seq_file *m, loff_t *pos)
{
    mutex_lock(&slab_mutex);
    return seq_list_start(&slab_caches, *pos);
}

static void *slab_next(struct seq_file *m, void *p, loff_t *pos)
{
    return seq_list_next(p, &slab_caches, pos);
}

static void slab_stop(struct seq_file *m, void *p)
{
    mutex_unlock(&slab_mutex);
}

static int s_show(struct seq_file *m, void *p)
{
    struct kmem_cache *s = list_entry((struct list_head *)p, struct kmem_cache, list);
    if (p == slab_caches.next) {
        seq_puts(m, "slabinfo - version: 2.1\n");
        seq_puts(m, "# name            <active_objs> <num_objs> <objsize> <objperslab> "
                    "<pagesperslab>");
        seq_puts(m, " : tunables <limit> <batchcount> <sharedfactor>");
        seq_puts(m, " : slabdata <active_slabs> <num_slabs> <sharedavail>");
        seq_putc(m, '\n');
    }
    struct kmem_cache_node *n = get_node(s);
    unsigned long nr_slabs = (unsigned long)atomic_long_read(&n->nr_slabs);
    unsigned long nr_objs = (unsigned long)atomic_long_read(&n->total_objects);
    seq_printf(m, "%-17s %6lu %6lu %6u %4u %4d", s->name, slab_objects_in_use(s), nr_objs,
               (unsigned int)s->size, (unsigned int)oo_objects(s->oo.x), 1 << oo_order(s->oo.x));
    seq_printf(m, " : tunables %4u %4u %4u", 0u, 0u, 0u);
    seq_printf(m, " : slabdata %6lu %6lu %6lu", nr_slabs, nr_slabs, 0UL);
    seq_putc(m, '\n');
    return 0;
}

static const struct seq_operations slabinfo_op = {
    .start = slab_start,
    .stop = slab_stop,
    .next = slab_next,
    .show = s_show,
};

static int slabinfo_open(struct inode *inode, struct file *file)
{
    return seq_open(file, &slabinfo_op);
}

static const struct file_operations proc_slabinfo_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = slabinfo_open,
    .release = seq_release,
};

static int __init slab_proc_init(void)
{
    proc_create("slabinfo", 0400, nullptr, &proc_slabinfo_operations);
    return 0;
}

} // extern "C"

module_init(slab_proc_init);
