// Hardware-poison handling on real pages: free pages, a page mapped in a
// borrowed address space, soft offlining, and the deferred queue. Each case
// unpoisons what it poisoned so that the frames go back into use.
#include <tovra/ktest.h>
#include <tovra/mm.h>
#include <tovra/mman.h>
#include <tovra/gfp.h>
#include <tovra/rmap.h>
#include <tovra/swap.h>
#include <tovra/shrinker.h>
#include <tovra/swapops.h>
#include <tovra/pagemap.h>
#include <tovra/highmem.h>
#include <tovra/workqueue.h>
#include <tovra/sched.h>
#include <tovra/string.h>
#include <tovra/errno.h>
#include <tovra/hugetlb.h>
#include <tovra/fs_file.h>
#include "borrowed_space_ktest.h"
#include "hugetlb_ktest.h"

using mm_ktest::map_anon;
using mm_ktest::fault_in;
using mm_ktest::entry_at;

namespace {

constexpr unsigned long P = PAGE_SIZE;
constexpr unsigned long BASE = 0x20000000UL;

long poisoned() { return atomic_long_read(&num_poisoned_pages); }

// A page just given back to the buddy lists.
struct page *free_page_now()
{
    struct page *page = alloc_page(GFP_HIGHUSER_MOVABLE);
    if (!page)
        return nullptr;
    __free_page(page);
    drain_all_pages();
    return page;
}

// A poisoned frame is out of the allocator, held by its one reference:
// left on a free list, compaction would move someone's page into it.
bool out_of_use(struct page *page)
{
    return !is_free_buddy_page(page) && page_count(page) == 1;
}

} // namespace

// A free page is poisoned, taken out of the allocator and counted; a
// second report of the same frame changes nothing.
KTEST(memory_failure, free_page_is_poisoned_once)
{
    mm_ktest::pages_settled settled;
    struct page *page = free_page_now();
    KASSERT(page);
    unsigned long pfn = page_to_pfn(page);
    long before = poisoned();
    char want[64];
    {
        ktest_console_capture cap;
        KEXPECT_EQ(memory_failure(pfn, 18, 0), 0);
        snprintf(want, sizeof(want), "MCE %#lx: free buddy page recovery: Delayed", pfn);
        KEXPECT(cap.contains(want), "no \"%s\"", want);
    }
    KEXPECT(PageHWPoison(page));
    KEXPECT(out_of_use(page), "count %d", page_count(page));
    KEXPECT_EQ(poisoned() - before, 1L);
    {
        ktest_console_capture cap;
        KEXPECT_EQ(memory_failure(pfn, 18, 0), 0);
        snprintf(want, sizeof(want), "MCE %#lx: already hardware poisoned", pfn);
        KEXPECT(cap.contains(want), "no \"%s\"", want);
    }
    KEXPECT_EQ(poisoned() - before, 1L);
    KEXPECT_EQ(memory_failure(max_mapnr + 5, 18, 0), -ENXIO, "outside the memory map");

    KEXPECT_EQ(unpoison_memory(pfn), 0);
    KEXPECT(!PageHWPoison(page));
    KEXPECT_EQ(poisoned(), before);
}

// An anonymous page of a process: unmapped, its entry a poison entry that
// faults with a poison error, counted; the process is not signalled now
// (no early kill). Unpoisoning frees the frame memory-failure kept.
KTEST(memory_failure, mapped_page_becomes_a_poison_entry)
{
    mm_ktest::pages_settled settled;
    borrowed_space s;
    KASSERT(s.mm);
    KASSERT(map_anon(BASE, P, PROT_READ | PROT_WRITE));
    struct page *page = fault_in(s.mm, BASE, 1);
    KASSERT(page);
    unsigned long pfn = page_to_pfn(page);
    lru_add_drain_all();
    put_page(page);
    sync_mm_rss(s.mm);
    unsigned long rss = get_mm_counter(s.mm, MM_ANONPAGES);
    long before = poisoned();

    KEXPECT_EQ(memory_failure(pfn, 18, 0), 0);
    KEXPECT(PageHWPoison(page));
    KEXPECT_EQ(poisoned() - before, 1L);
    pte_t pte = entry_at(s.mm, BASE);
    KEXPECT(is_swap_pte(pte) && is_hwpoison_entry(pte_to_swp_entry(pte)),
            "entry %llx", (unsigned long long)pte_val(pte));
    KEXPECT_EQ(page_mapcount(page), 0);
    KEXPECT_EQ(get_mm_counter(s.mm, MM_ANONPAGES), rss - 1);
    KEXPECT(!sigismember(&current->pending.signal, SIGBUS), "no early kill");

    struct page *again = nullptr;
    down_read(&s.mm->mmap_sem);
    long n = __get_user_pages(current, s.mm, BASE, 1, FOLL_TOUCH | FOLL_GET | FOLL_HWPOISON,
                              &again, nullptr, nullptr);
    up_read(&s.mm->mmap_sem);
    KEXPECT_EQ(n, (long)-EHWPOISON);

    KEXPECT_EQ(vm_munmap(BASE, P), 0);
    KEXPECT_EQ(page_count(page), 1, "memory-failure keeps the frame");
    KEXPECT_EQ(unpoison_memory(pfn), 0);
    KEXPECT_EQ(poisoned(), before);
}

// Soft offlining a page in use moves its contents to a new frame first;
// a free page is taken out of use at once.
KTEST(memory_failure, soft_offline_moves_the_contents_away)
{
    mm_ktest::pages_settled settled;
    borrowed_space s;
    KASSERT(s.mm);
    KASSERT(map_anon(BASE, P, PROT_READ | PROT_WRITE));
    struct page *page = fault_in(s.mm, BASE, 1);
    KASSERT(page);
    unsigned long pfn = page_to_pfn(page);
    void *k = kmap(page);
    memset(k, 0x5c, P);
    kunmap(page);
    long before = poisoned();

    // The reference goes over.
    KEXPECT_EQ(soft_offline_page(page, MF_COUNT_INCREASED), 0);
    KEXPECT(PageHWPoison(page));
    KEXPECT(out_of_use(page), "count %d", page_count(page));
    KEXPECT_EQ(poisoned() - before, 1L);
    struct page *now = fault_in(s.mm, BASE, 1);
    KASSERT(now);
    KEXPECT(now != page);
    const u8 *c = (const u8 *)kmap(now);
    bool same = true;
    for (unsigned long i = 0; i < P && same; i++)
        same = c[i] == 0x5c;
    kunmap(now);
    KEXPECT(same, "the contents moved along");
    put_page(now);
    KEXPECT_EQ(soft_offline_page(page, 0), -EBUSY, "already poisoned");
    KEXPECT_EQ(unpoison_memory(pfn), 0);

    struct page *free = free_page_now();
    KASSERT(free);
    KEXPECT_EQ(soft_offline_page(free, 0), 0);
    KEXPECT(PageHWPoison(free));
    KEXPECT(out_of_use(free), "count %d", page_count(free));
    KEXPECT_EQ(poisoned() - before, 1L);
    KEXPECT_EQ(unpoison_memory(page_to_pfn(free)), 0);
    KEXPECT_EQ(poisoned(), before);
}

// A free huge page reported bad leaves its pool whole: every base page is
// poisoned and counted, the page is never handed out, and a report on
// another of its pages changes nothing. Soft offlining a free huge page
// does the same at once.
KTEST(memory_failure, a_free_huge_page_leaves_its_pool)
{
    using namespace hugetlb_ktest;
    pool_scope pool(1);
    KASSERT(pool.ok);
    const long nr = (long)pages_per_huge_page(H());
    struct page *hpage = first_free_huge_page();
    KASSERT(hpage);
    unsigned long head = page_to_pfn(hpage);
    long before = poisoned();

    const struct {
        const char *what;
        bool soft;
        unsigned long at;   // base page reported
    } cases[] = {
        { "error on a tail page", false, 7 },
        { "error on the head", false, 0 },
        { "soft offline", true, 300 },
    };
    for (const auto &c : cases) {
        char want[80];
        {
            ktest_console_capture cap;
            if (c.soft) {
                KEXPECT_EQ(soft_offline_page(hpage + c.at, 0), 0, "%s", c.what);
                snprintf(want, sizeof(want), "%#lx free huge page", head + c.at);
            } else {
                KEXPECT_EQ(memory_failure(head + c.at, 18, 0), 0, "%s", c.what);
                snprintf(want, sizeof(want), "MCE %#lx: free huge page recovery: Delayed",
                         head + c.at);
            }
            KEXPECT(cap.contains(want), "%s: no \"%s\"", c.what, want);
        }
        KEXPECT(PageHWPoison(hpage) && PageHWPoison(hpage + 1) && PageHWPoison(hpage + nr - 1),
                "%s: every base page", c.what);
        KEXPECT_EQ(poisoned() - before, nr, "%s", c.what);
        KEXPECT_POOL(1, 0, 0, 0, c.what);
        KEXPECT(!alloc_huge_page_node(H(), 0), "%s: never handed out", c.what);
        {
            ktest_console_capture cap;
            KEXPECT_EQ(memory_failure(head + 3, 18, 0), 0, "%s", c.what);
            snprintf(want, sizeof(want), "MCE %#lx: already hardware poisoned", head + 3);
            KEXPECT(cap.contains(want), "%s: no \"%s\"", c.what, want);
        }
        KEXPECT_EQ(poisoned() - before, nr, "%s: counted once", c.what);

        KEXPECT_EQ(unpoison_memory(head + 5), 0, "%s", c.what);
        KEXPECT(!PageHWPoison(hpage) && !PageHWPoison(hpage + c.at) &&
                !PageHWPoison(hpage + nr - 1), "%s: unpoisoned whole", c.what);
        KEXPECT_EQ(poisoned(), before, "%s", c.what);
        KEXPECT_POOL(1, 1, 0, 0, c.what);
    }
}

// A huge page mapped privately: soft offlining fails (huge pages cannot
// move here) and changes nothing; an error on one of its base pages turns
// the huge entry into a poison entry whose fault names the huge-page size,
// counts the whole page and keeps it out of the pool until unpoisoned.
KTEST(memory_failure, a_mapped_huge_page_becomes_a_poison_entry)
{
    using namespace hugetlb_ktest;
    constexpr unsigned long HBASE = 0x40000000UL;
    pool_scope pool(1);
    KASSERT(pool.ok);
    const long nr = (long)pages_per_huge_page(H());
    borrowed_space s;
    KASSERT(s.mm);
    struct file *f = huge_file(1);
    KASSERT(!IS_ERR(f));
    KASSERT(vm_mmap(f, HBASE, HP, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, 0) == HBASE);
    __fput_sync(f);
    struct page *page = fault_in(s.mm, HBASE + 5 * P, 1);
    KASSERT(page);
    struct page *hpage = compound_head(page);
    KASSERT(PageHuge(page) && hpage != page);
    unsigned long pfn = page_to_pfn(page);
    put_page(page);
    long before = poisoned();
    int count = page_count(hpage);

    {
        ktest_console_capture cap;
        get_page(page);
        KEXPECT_EQ(soft_offline_page(page, MF_COUNT_INCREASED), -EIO);
        char want[64];
        snprintf(want, sizeof(want), "soft offline: %#lx: migration failed 1", pfn);
        KEXPECT(cap.contains(want), "no \"%s\"", want);
    }
    KEXPECT(!PageHWPoison(page) && !PageHWPoison(hpage));
    KEXPECT_EQ(poisoned(), before);
    KEXPECT_EQ(page_count(hpage), count, "the isolation's reference went back");
    pte_t pte = huge_entry_at(s.mm, HBASE);
    KEXPECT(pte_present(pte) && pte_pfn(pte) == page_to_pfn(hpage), "still mapped");
    KEXPECT_POOL(1, 0, 0, 0, "the page stays in use");

    KEXPECT_EQ(memory_failure(pfn, 18, 0), 0);
    KEXPECT(PageHWPoison(hpage) && PageHWPoison(page) && PageHWPoison(hpage + nr - 1));
    KEXPECT_EQ(poisoned() - before, nr);
    pte = huge_entry_at(s.mm, HBASE);
    KEXPECT(is_hugetlb_entry_hwpoisoned(pte), "entry %llx", (unsigned long long)pte_val(pte));
    KEXPECT_EQ(page_mapcount(hpage), 0);
    KEXPECT(!sigismember(&current->pending.signal, SIGBUS), "no early kill");
    {
        down_read(&s.mm->mmap_sem);
        struct vm_area_struct *vma = find_vma(s.mm, HBASE);
        int fault = vma ? handle_mm_fault(s.mm, vma, HBASE + HP - 1, 0) : 0;
        up_read(&s.mm->mmap_sem);
        KEXPECT_EQ(fault, VM_FAULT_HWPOISON_LARGE | VM_FAULT_SET_HINDEX(hstate_index(H())));
    }

    KEXPECT_EQ(vm_munmap(HBASE, HP), 0);
    KEXPECT_EQ(page_count(hpage), 1, "memory-failure keeps the huge page");
    KEXPECT_POOL(1, 0, 0, 0, "out of the pool");
    KEXPECT_EQ(unpoison_memory(pfn), 0);
    KEXPECT(!PageHWPoison(hpage) && !PageHWPoison(page) && !PageHWPoison(hpage + nr - 1));
    KEXPECT_EQ(poisoned(), before);
    KEXPECT_POOL(1, 1, 0, 0, "back in the pool");
}

// Reports queued from any context are handled by this CPU's work item,
// soft-offline requests included.
KTEST(memory_failure, queued_reports_are_handled)
{
    mm_ktest::pages_settled settled;
    struct page *a = alloc_page(GFP_HIGHUSER_MOVABLE);
    struct page *b = alloc_page(GFP_HIGHUSER_MOVABLE);
    KASSERT(a && b);
    __free_page(a);
    __free_page(b);
    drain_all_pages();
    long before = poisoned();
    memory_failure_queue(page_to_pfn(a), 18, 0);
    memory_failure_queue(page_to_pfn(b), 18, MF_SOFT_OFFLINE);
    flush_workqueue(system_wq);
    KEXPECT(PageHWPoison(a) && PageHWPoison(b));
    KEXPECT_EQ(poisoned() - before, 2L);
    KEXPECT_EQ(unpoison_memory(page_to_pfn(a)), 0);
    KEXPECT_EQ(unpoison_memory(page_to_pfn(b)), 0);
    KEXPECT_EQ(poisoned(), before);
}

namespace {

// A cache whose only object holds a reference on the case's page: each
// scan drops it, if the case itself is the one shrinking.
struct page *held_page;
struct task_struct *shaker;
int scans;

unsigned long held_count(struct shrinker *, struct shrink_control *)
{
    return current == shaker ? 100 : 0;
}

unsigned long held_scan(struct shrinker *, struct shrink_control *)
{
    if (current != shaker)
        return SHRINK_STOP;
    scans++;
    if (held_page) {
        put_page(held_page);
        held_page = nullptr;
    }
    return 100;     // plenty freed: only the page's count may stop the shaking
}

} // namespace

// A page held by a cache outside the LRU lists is shaken free for access:
// the slab caches shrink until the page's count is 1; without access
// nobody shrinks.
KTEST(memory_failure, shaking_for_access_shrinks_the_caches)
{
    struct shrinker cache = {};
    cache.count_objects = held_count;
    cache.scan_objects = held_scan;
    cache.seeks = DEFAULT_SEEKS;
    KASSERT(register_shrinker(&cache) == 0);
    struct page *page = alloc_page(GFP_KERNEL);
    KASSERT(page);
    get_page(page);
    held_page = page;
    scans = 0;
    shaker = current;
    shake_page(page, 0);
    KEXPECT_EQ(scans, 0);
    KEXPECT_EQ(page_count(page), 2);
    shake_page(page, 1);
    KEXPECT_EQ(scans, 1);
    KEXPECT_EQ(page_count(page), 1);
    shaker = nullptr;
    unregister_shrinker(&cache);
    if (held_page)
        put_page(held_page);
    __free_page(page);
}
