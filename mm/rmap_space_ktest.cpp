// The reverse map over real page tables: pages faulted into a kernel-made
// address space that the test thread borrows.
#include <tovra/ktest.h>
#include <tovra/rmap.h>
#include <tovra/mm.h>
#include <tovra/mman.h>
#include <tovra/mm_inline.h>
#include <tovra/swap.h>
#include <tovra/sched.h>
#include <tovra/highmem.h>
#include <tovra/vmstat.h>
#include <tovra/string.h>
#include <tovra/errno.h>
#include <tovra/slab.h>
#include <x86/tlbflush.h>
#include "borrowed_space_ktest.h"

namespace {

constexpr unsigned long P = PAGE_SIZE;
constexpr unsigned long BASE = 0x20000000UL;
using mm_ktest::filled_with;
using mm_ktest::fork_region;
using mm_ktest::map;
using mm_ktest::touch;

// Faults keep their counter updates in the task until a fold.
unsigned long anon_rss(struct mm_struct *mm)
{
    sync_mm_rss(mm);
    return get_mm_counter(mm, MM_ANONPAGES);
}

struct vm_area_struct *vma_at(struct mm_struct *mm, unsigned long addr)
{
    down_read(&mm->mmap_sem);
    struct vm_area_struct *vma = find_vma(mm, addr);
    up_read(&mm->mmap_sem);
    return vma && vma->vm_start <= addr ? vma : nullptr;
}

void set_locked(struct mm_struct *mm, unsigned long addr, bool locked)
{
    down_write(&mm->mmap_sem);
    struct vm_area_struct *vma = find_vma(mm, addr);
    if (locked)
        vma->vm_flags |= VM_LOCKED;
    else
        vma->vm_flags &= ~VM_LOCKED;
    up_write(&mm->mmap_sem);
}

struct found_vmas {
    struct vm_area_struct *vma[4];
    unsigned long addr[4];
    int n;
};

int note_vma(struct page *page, struct vm_area_struct *vma, unsigned long address, void *arg)
{
    auto *f = (found_vmas *)arg;
    if (f->n < 4) {
        f->vma[f->n] = vma;
        f->addr[f->n] = address;
    }
    f->n++;
    return UNMAP_AGAIN;
}

found_vmas walk(struct page *page)
{
    found_vmas f = {};
    struct rmap_walk_control rwc = {};
    rwc.arg = &f;
    rwc.rmap_one = note_vma;
    rwc.anon_lock = page_lock_anon_vma_read;
    rmap_walk(page, &rwc);
    return f;
}

// A borrowed space with a region of `pages` pages at BASE whose first page
// was written with fill; page holds a reference until the scope ends.
struct touched_space {
    borrowed_space s;
    struct page *page = nullptr;
    touched_space(unsigned long pages, u8 fill)
    {
        if (s.mm && map(BASE, pages * P))
            page = touch(s.mm, BASE, fill);
    }
    ~touched_space()
    {
        if (page)
            put_page(page);
    }
    touched_space(const touched_space &) = delete;
    touched_space &operator=(const touched_space &) = delete;
};

} // namespace

KTEST(rmap_space, fork_shares_a_page_until_the_child_writes)
{
    borrowed_space s;
    KASSERT(s.mm);
    KASSERT(map(BASE, 2 * P));
    struct page *shared = touch(s.mm, BASE, 0x11);
    KASSERT(shared);
    struct mm_struct *child_mm = mm_alloc();
    KASSERT(child_mm);
    struct vm_area_struct *child = fork_region(child_mm, s.mm, BASE);
    struct vm_area_struct *parent = vma_at(s.mm, BASE);
    KASSERT(child && parent);
    KEXPECT(child->anon_vma != parent->anon_vma);
    KEXPECT(child->anon_vma->root == parent->anon_vma);

    KEXPECT_EQ(page_mapcount(shared), 2);
    KEXPECT(page_mapped_in_vma(shared, parent) && page_mapped_in_vma(shared, child));
    found_vmas f = walk(shared);
    KEXPECT_EQ(f.n, 2, "found from both spaces");

    // The child's write copies the page into its own generation.
    struct page *copy = touch(child_mm, BASE, 0x22);
    KASSERT(copy);
    KEXPECT(copy != shared);
    KEXPECT_EQ(page_mapcount(shared), 1);
    KEXPECT_EQ(page_mapcount(copy), 1);
    KEXPECT(page_anon_vma(copy) == child->anon_vma);
    KEXPECT(page_mapped_in_vma(shared, parent) && !page_mapped_in_vma(shared, child));
    f = walk(copy);
    KEXPECT_EQ(f.n, 1, "the copy is found only through the child");
    KEXPECT(f.n >= 1 && f.vma[0] == child && f.addr[0] == BASE);
    KEXPECT(filled_with(shared, 0x11) && filled_with(copy, 0x22));

    // The child's space goes: the parent's page keeps its one mapping.
    mmput(child_mm);
    KEXPECT_EQ(page_mapcount(shared), 1);
    KEXPECT(!page_mapped(copy));
    KEXPECT_EQ(walk(shared).n, 1);
    put_page(copy);
    put_page(shared);
}

KTEST(rmap_space, referenced_reports_young_mappings_once)
{
    touched_space t(2, 0x5a);
    KASSERT(t.page);
    struct mm_struct *mm = t.s.mm;
    struct page *page = t.page;
    unsigned long flags = ~0UL;
    KEXPECT_EQ(page_referenced(page, 0, nullptr, &flags), 1);
    KEXPECT(flags & VM_WRITE, "the VMA's flags: %#lx", flags);
    KEXPECT_EQ(page_referenced(page, 0, nullptr, &flags), 0, "the young bit was cleared");
    KEXPECT_EQ(flags, 0UL);

    // A locked VMA ends the walk and is reported.
    set_locked(mm, BASE, true);
    KEXPECT_EQ(page_referenced(page, 0, nullptr, &flags), 0);
    KEXPECT_EQ(flags, VM_LOCKED);
    set_locked(mm, BASE, false);

    KEXPECT(page_mapped_in_vma(page, vma_at(mm, BASE)));
    KEXPECT_EQ(page_mkclean(page), 0, "private anonymous mappings are not cleaned");
}

KTEST(rmap_space, an_anonymous_page_without_swap_stays_mapped)
{
    touched_space t(2, 0xa5);
    KASSERT(t.page);
    struct mm_struct *mm = t.s.mm;
    struct page *page = t.page;
    unsigned long rss = anon_rss(mm);
    const struct {
        const char *what;
        enum ttu_flags flags;
        int ret;
    } cases[] = {
        { "young", TTU_UNMAP, UNMAP_FAIL },
        { "old, nowhere to put it", TTU_UNMAP, UNMAP_FAIL },
        { "access ignored", (enum ttu_flags)(TTU_UNMAP | TTU_IGNORE_ACCESS), UNMAP_FAIL },
    };
    for (const auto &c : cases) {
        KEXPECT_EQ(try_to_unmap(page, c.flags), c.ret, "%s", c.what);
        KEXPECT_EQ(page_mapcount(page), 1, "%s", c.what);
        KEXPECT(page_mapped_in_vma(page, vma_at(mm, BASE)), "%s", c.what);
        KEXPECT_EQ(anon_rss(mm), rss, "%s", c.what);
    }
    KEXPECT(filled_with(page, 0xa5));

    // A locked VMA: the page becomes mlocked and stays mapped.
    set_locked(mm, BASE, true);
    KEXPECT_EQ(try_to_unmap(page, TTU_UNMAP), UNMAP_MLOCK);
    KEXPECT(PageMlocked(page));
    KEXPECT_EQ(page_mapcount(page), 1);
    set_locked(mm, BASE, false);
    // Unmapping the region clears the mark with the last mapping.
    KEXPECT_EQ(vm_munmap(BASE, 2 * P), 0);
    KEXPECT(!PageMlocked(page));
    KEXPECT(!page_mapped(page));
}

KTEST(rmap_space, munlock_walk_finds_a_locked_mapping)
{
    touched_space t(1, 1);
    KASSERT(t.page);
    struct mm_struct *mm = t.s.mm;
    struct page *page = t.page;
    lru_add_drain();
    const bool lock_states[] = { false, true };
    for (bool locked : lock_states) {
        set_locked(mm, BASE, locked);
        KASSERT(isolate_lru_page(page) == 0, "locked=%d", locked);
        KASSERT(!TestSetPageLocked(page));
        KEXPECT_EQ(try_to_munlock(page), locked ? UNMAP_MLOCK : UNMAP_AGAIN, "locked=%d", locked);
        KEXPECT_EQ((bool)PageMlocked(page), locked, "locked=%d", locked);
        ClearPageLocked(page);
        set_locked(mm, BASE, false);
        if (TestClearPageMlocked(page))
            mod_zone_page_state(page_zone(page), NR_MLOCK, -1);
        putback_lru_page(page);
        lru_add_drain();
    }
}

KTEST(rmap_space, split_and_merged_regions_find_their_pages)
{
    borrowed_space s;
    KASSERT(s.mm);
    KASSERT(map(BASE, 4 * P));
    struct page *first = touch(s.mm, BASE, 1), *last = touch(s.mm, BASE + 3 * P, 2);
    KASSERT(first && last);

    // Unmapping the second page splits the region; both halves keep the
    // family.
    KASSERT(vm_munmap(BASE + P, P) == 0);
    struct vm_area_struct *lo = vma_at(s.mm, BASE), *hi = vma_at(s.mm, BASE + 3 * P);
    KASSERT(lo && hi && lo != hi);
    KEXPECT(lo->anon_vma && lo->anon_vma == hi->anon_vma);
    found_vmas f = walk(first);
    KEXPECT_EQ(f.n, 1);
    KEXPECT(f.vma[0] == lo && f.addr[0] == BASE);
    f = walk(last);
    KEXPECT_EQ(f.n, 1);
    KEXPECT(f.vma[0] == hi && f.addr[0] == BASE + 3 * P);
    KEXPECT_EQ(page_address_in_vma(last, hi), BASE + 3 * P);
    KEXPECT_EQ(page_address_in_vma(last, lo), (unsigned long)-EFAULT, "outside the lower half");

    // Filling the hole merges the three into one VMA of the same family.
    KASSERT(map(BASE + P, P));
    struct vm_area_struct *all = vma_at(s.mm, BASE);
    KASSERT(all);
    KEXPECT(all->vm_end == BASE + 4 * P, "merged: %#lx-%#lx", all->vm_start, all->vm_end);
    f = walk(last);
    KEXPECT_EQ(f.n, 1);
    KEXPECT(f.vma[0] == all && f.addr[0] == BASE + 3 * P);
    KEXPECT(filled_with(first, 1) && filled_with(last, 2));
    put_page(first);
    put_page(last);
}

KTEST(rmap_space, unmapping_drops_map_counts_and_counters)
{
    borrowed_space s;
    KASSERT(s.mm);
    KASSERT(map(BASE, 3 * P));
    struct page *pages[3];
    for (unsigned long i = 0; i < 3; i++) {
        pages[i] = touch(s.mm, BASE + i * P, (u8)i);
        KASSERT(pages[i], "page %lu", i);
        KEXPECT_EQ(page_mapcount(pages[i]), 1, "page %lu", i);
        KEXPECT(PageAnon(pages[i]) && PageSwapBacked(pages[i]), "page %lu", i);
    }
    KEXPECT_EQ(anon_rss(s.mm), 3UL);
    struct zone *zone = page_zone(pages[0]);
    long anon = (long)zone_page_state_snapshot(zone, NR_ANON_PAGES);

    KASSERT(vm_munmap(BASE + P, 2 * P) == 0);
    KEXPECT_EQ(page_mapcount(pages[0]), 1);
    for (int i = 1; i < 3; i++) {
        KEXPECT(!page_mapped(pages[i]), "page %d", i);
        KEXPECT(PageAnon(pages[i]), "the mapping word stays, page %d", i);
        KEXPECT_EQ(page_mkclean(pages[i]), 0, "page %d", i);
    }
    KEXPECT_EQ(anon_rss(s.mm), 1UL);
    long dropped = anon - (long)zone_page_state_snapshot(zone, NR_ANON_PAGES);
    KEXPECT_EQ(dropped, (long)(page_zone(pages[1]) == zone) + (page_zone(pages[2]) == zone));
    for (struct page *page : pages)
        put_page(page);
}
