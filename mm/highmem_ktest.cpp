// Mappings of high pages on the running kernel: the kmap window, the page
// address hash and the atomic-kmap slot stack. Without high memory (small
// machines) the window cases have nothing to map and only check low pages.
#include <tovra/ktest.h>
#include <tovra/kernel.h>
#include <tovra/string.h>
#include <tovra/highmem.h>
#include <tovra/mm.h>
#include <tovra/gfp.h>
#include <tovra/vmalloc.h>
#include <x86/pgtable.h>
#include <x86/fixmap.h>
#include <tovra/kthread.h>
#include <tovra/ktest_threads.h>

// Allocations spread over the zones in batches, so a high page may take
// some tries; the low pages got meanwhile go back afterwards.
static struct page *alloc_high_page(void)
{
    LIST_HEAD(low);
    struct page *page = nullptr;
    for (int tries = 0; tries < 4096; tries++) {
        page = alloc_page(GFP_HIGHUSER);
        if (!page || PageHighMem(page))
            break;
        list_add(&page->lru, &low);
        page = nullptr;
    }
    struct page *p, *n;
    list_for_each_entry_safe(p, n, &low, lru) {
        list_del(&p->lru);
        __free_page(p);
    }
    return page;
}

static bool in_pkmap_window(const void *v)
{
    unsigned long a = (unsigned long)v;
    return a >= PKMAP_ADDR(0) && a < PKMAP_ADDR(LAST_PKMAP) && !(a & ~PAGE_MASK);
}

KTEST(highmem, kmap_maps_high_pages_into_the_window)
{
    // A low page answers its direct-map address and needs no slot.
    struct page *low = alloc_page(GFP_KERNEL);
    KASSERT(low);
    KEXPECT_EQ(kmap(low), lowmem_page_address(low));
    kunmap(low);
    __free_page(low);
    if (!totalhigh_pages)
        return;

    struct page *page = alloc_high_page();
    KASSERT(page);
    kmap_flush_unused();
    KEXPECT(page_address(page) == nullptr, "an unmapped high page has no address");

    u32 *v = (u32 *)kmap(page);
    KASSERT(in_pkmap_window(v), "%p", v);
    KEXPECT_EQ(page_address(page), v);
    KEXPECT_EQ(kmap_to_page(v), page);
    for (unsigned int i = 0; i < PAGE_SIZE / 4; i++)
        v[i] = i ^ 0xc0ffee;
    // A second user gets the same address; the page holds what was written
    // through the other mapping.
    KEXPECT_EQ(kmap(page), v);
    u32 *a = (u32 *)kmap_atomic(page);
    KEXPECT(a != v);
    bool same = true;
    for (unsigned int i = 0; i < PAGE_SIZE / 4; i++)
        same &= a[i] == (i ^ 0xc0ffee);
    KEXPECT(same);
    kunmap_atomic(a);
    kunmap(page);
    kunmap(page);
    // Idle mappings stay until a flush.
    KEXPECT_EQ(page_address(page), v);
    kmap_flush_unused();
    KEXPECT(page_address(page) == nullptr);
    __free_page(page);
}

KTEST(highmem, window_wraps_and_remaps_with_fresh_translations)
{
    if (!totalhigh_pages)
        return;
    // More pages than slots: the search wraps and unmaps idle slots, and a
    // slot reused for another page must not show the old one.
    constexpr unsigned int n = LAST_PKMAP + 40;
    struct page **pages = (struct page **)vzalloc(n * sizeof(*pages));
    KASSERT(pages);
    unsigned int got = 0;
    for (; got < n; got++) {
        pages[got] = alloc_high_page();
        if (!pages[got])
            break;
        u32 *v = (u32 *)kmap(pages[got]);
        v[0] = got;
        v[PAGE_SIZE / 4 - 1] = ~got;
        kunmap(pages[got]);
    }
    KEXPECT_EQ(got, n);
    unsigned int bad = 0;
    for (int round = 0; round < 2; round++) {
        for (unsigned int i = 0; i < got; i++) {
            u32 *v = (u32 *)kmap(pages[i]);
            bad += !in_pkmap_window(v) || v[0] != i || v[PAGE_SIZE / 4 - 1] != ~i ||
                   page_address(pages[i]) != v;
            kunmap(pages[i]);
        }
    }
    KEXPECT_EQ(bad, 0u);
    for (unsigned int i = 0; i < got; i++)
        __free_page(pages[i]);
    vfree(pages);
    kmap_flush_unused();
}

namespace {

struct kmap_waiter {
    struct page *page;
    atomic_t started;
    atomic_t mapped;
};

int kmap_waiter_fn(void *data)
{
    auto *w = (struct kmap_waiter *)data;
    atomic_inc(&w->started);
    kmap(w->page);
    atomic_inc(&w->mapped);
    kunmap(w->page);
    return wait_for_stop();
}

} // namespace

KTEST(highmem, kmap_sleeps_until_a_slot_goes_idle)
{
    if (!totalhigh_pages)
        return;
    kmap_flush_unused();
    constexpr unsigned int n = LAST_PKMAP + 1;
    struct page **pages = (struct page **)vzalloc(n * sizeof(*pages));
    KASSERT(pages);
    unsigned int got = 0;
    for (; got < n; got++) {
        pages[got] = alloc_high_page();
        if (!pages[got])
            break;
    }
    KASSERT(got == n, "only %u high pages", got);
    // Every slot in use.
    for (unsigned int i = 0; i < LAST_PKMAP; i++)
        kmap(pages[i]);

    static struct kmap_waiter w;
    w.page = pages[LAST_PKMAP];
    atomic_set(&w.started, 0);
    atomic_set(&w.mapped, 0);
    struct task_struct *t = kthread_run(kmap_waiter_fn, &w, "kmap-waiter");
    KASSERT(!IS_ERR(t));
    KEXPECT(yield_until(&w.started, 1));
    yield_some();
    KEXPECT_EQ(atomic_read(&w.mapped), 0);

    kunmap(pages[7]);
    KEXPECT(yield_until(&w.mapped, 1));
    kthread_stop(t);
    for (unsigned int i = 0; i < LAST_PKMAP; i++)
        if (i != 7)
            kunmap(pages[i]);
    for (unsigned int i = 0; i < n; i++)
        __free_page(pages[i]);
    vfree(pages);
    kmap_flush_unused();
}

KTEST(highmem, atomic_kmaps_nest_as_a_stack)
{
    // kmap_atomic_pfn takes a slot for any frame, so the stack is tested
    // on machines without high memory too.
    struct page *pages[KM_TYPE_NR];
    void *maps[KM_TYPE_NR];
    for (int i = 0; i < KM_TYPE_NR; i++) {
        pages[i] = alloc_page(GFP_KERNEL);
        KASSERT(pages[i]);
        memset(page_address(pages[i]), i + 1, PAGE_SIZE);
    }
    for (int i = 0; i < KM_TYPE_NR; i++) {
        maps[i] = kmap_atomic_pfn(page_to_pfn(pages[i]));
        unsigned long a = (unsigned long)maps[i];
        KEXPECT(a >= __fix_to_virt(FIX_KMAP_END) && a <= __fix_to_virt(FIX_KMAP_BEGIN),
                "depth %d: %p", i, maps[i]);
        KEXPECT_EQ(kmap_atomic_to_page(maps[i]), pages[i]);
        for (int j = 0; j < i; j++)
            KEXPECT(maps[j] != maps[i], "depth %d and %d share a slot", j, i);
    }
    // Every mapping still shows its own page with all of them in place.
    for (int i = 0; i < KM_TYPE_NR; i++) {
        const u8 *m = (const u8 *)maps[i];
        KEXPECT(m[0] == i + 1 && m[PAGE_SIZE - 1] == i + 1, "depth %d", i);
    }
    for (int i = KM_TYPE_NR - 1; i >= 0; i--)
        kunmap_atomic(maps[i]);

    // The stack is empty again: the next map takes the first slot, and a
    // slot once used for another frame shows the new one.
    void *again = kmap_atomic_pfn(page_to_pfn(pages[1]));
    KEXPECT_EQ(again, maps[0]);
    KEXPECT_EQ(((u8 *)again)[17], 2);
    kunmap_atomic(again);
    for (int i = 0; i < KM_TYPE_NR; i++)
        __free_page(pages[i]);

    if (struct page *high = totalhigh_pages ? alloc_high_page() : nullptr) {
        u8 *outer = (u8 *)kmap_atomic(high);
        outer[5] = 0x77;
        u8 *inner = (u8 *)kmap_atomic(high);
        KEXPECT(inner != outer);
        KEXPECT_EQ(inner[5], 0x77);
        kunmap_atomic(inner);
        kunmap_atomic(outer);
        __free_page(high);
    }
}
