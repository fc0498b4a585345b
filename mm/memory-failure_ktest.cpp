// Hardware-poison handling on real pages: free pages, a page mapped in a
// borrowed address space, soft offlining, and the deferred queue. Each case
// unpoisons what it poisoned so that the frames go back into use.
#include <tovra/ktest.h>
#include <tovra/mm.h>
#include <tovra/mman.h>
#include <tovra/gfp.h>
#include <tovra/rmap.h>
#include <tovra/swap.h>
#include <tovra/swapops.h>
#include <tovra/pagemap.h>
#include <tovra/highmem.h>
#include <tovra/workqueue.h>
#include <tovra/sched.h>
#include <tovra/string.h>
#include <tovra/errno.h>
#include "borrowed_space_ktest.h"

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

} // namespace

// A free page is poisoned where it lies and counted; a second report of
// the same frame changes nothing.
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
    KEXPECT_EQ(poisoned() - before, 1L);
    KEXPECT_EQ(unpoison_memory(page_to_pfn(free)), 0);
    KEXPECT_EQ(poisoned(), before);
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
