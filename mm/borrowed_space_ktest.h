#pragma once
// A fresh address space for in-kernel tests, borrowed by the test thread for
// the scope's duration (top-down or bottom-up layout).
#include <tovra/mm.h>
#include <tovra/sched.h>
#include <tovra/mman.h>
#include <tovra/rmap.h>
#include <tovra/highmem.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <x86/tlbflush.h>
#include <tovra/swap.h>
#include <tovra/gfp.h>
#include <x86/pgtable.h>

namespace mm_ktest {

class borrowed_space {
public:
    explicit borrowed_space(bool topdown = false)
    {
        mm = mm_alloc();
        if (!mm)
            return;
        if (topdown) {
            mm->mmap_base = 0xb8000000UL;
            mm->get_unmapped_area = arch_get_unmapped_area_topdown;
        } else {
            mm->mmap_base = TASK_UNMAPPED_BASE;
            mm->get_unmapped_area = arch_get_unmapped_area;
        }
        mm->mmap_legacy_base = TASK_UNMAPPED_BASE;
        use_mm(mm);
    }
    ~borrowed_space()
    {
        if (!mm)
            return;
        unuse_mm(mm);
        mmput(mm);
    }
    borrowed_space(const borrowed_space &) = delete;
    borrowed_space &operator=(const borrowed_space &) = delete;

    struct mm_struct *mm = nullptr;
};

// A private anonymous region at addr.
inline bool map(unsigned long addr, unsigned long len)
{
    return vm_mmap(nullptr, addr, len, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0) == addr;
}

// Faults the page in for writing and returns it with a reference, filled
// with fill.
inline struct page *touch(struct mm_struct *mm, unsigned long addr, u8 fill)
{
    struct page *page = nullptr;
    down_read(&mm->mmap_sem);
    long n = get_user_pages(current, mm, addr, 1, 1, 0, &page, nullptr);
    up_read(&mm->mmap_sem);
    if (n != 1)
        return nullptr;
    void *p = kmap(page);
    memset(p, fill, PAGE_SIZE);
    kunmap(page);
    return page;
}

inline bool filled_with(struct page *page, u8 fill)
{
    const u8 *p = (const u8 *)kmap(page);
    bool ok = true;
    for (unsigned long i = 0; i < PAGE_SIZE && ok; i++)
        ok = p[i] == fill;
    kunmap(page);
    return ok;
}

// Copies src's region at addr into the empty dst as fork does: a child VMA
// with its own anon_vma generation, the entries shared copy-on-write.
inline struct vm_area_struct *fork_region(struct mm_struct *dst, struct mm_struct *src,
                                          unsigned long addr)
{
    struct vm_area_struct *child = nullptr;
    down_write(&src->mmap_sem);
    down_write_nested(&dst->mmap_sem, 1);
    struct vm_area_struct *vma = find_vma(src, addr);
    auto *tmp = (struct vm_area_struct *)kmem_cache_alloc(vm_area_cachep, GFP_KERNEL);
    if (vma && tmp) {
        *tmp = *vma;
        tmp->vm_mm = dst;
        tmp->vm_next = tmp->vm_prev = nullptr;
        INIT_LIST_HEAD(&tmp->anon_vma_chain);
        // Not charged to the commit counter a second time.
        tmp->vm_flags &= ~VM_ACCOUNT;
        if (anon_vma_fork(tmp, vma) == 0) {
            // dst is empty: the new region is its first and the tree's root.
            vma_link(dst, tmp, nullptr, &dst->mm_rb.rb_node, nullptr);
            child = tmp;
            if (copy_page_range(dst, src, vma))
                child = nullptr;
        } else {
            kmem_cache_free(vm_area_cachep, tmp);
        }
    } else if (tmp) {
        kmem_cache_free(vm_area_cachep, tmp);
    }
    up_write(&dst->mmap_sem);
    flush_tlb_mm(src);
    up_write(&src->mmap_sem);
    return child;
}

// A private anonymous region of len bytes at addr in the current space.
inline bool map_anon(unsigned long addr, unsigned long len, unsigned long prot)
{
    return vm_mmap(nullptr, addr, len, prot, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0) == addr;
}

// Faults addr in (for writing when write) and returns its page with a
// reference, or NULL.
inline struct page *fault_in(struct mm_struct *mm, unsigned long addr, int write)
{
    struct page *page = nullptr;
    down_read(&mm->mmap_sem);
    long n = get_user_pages(current, mm, addr, 1, write, 0, &page, nullptr);
    up_read(&mm->mmap_sem);
    return n == 1 ? page : nullptr;
}

// The entry that maps addr, read under its lock; an empty one without a
// page table.
inline pte_t entry_at(struct mm_struct *mm, unsigned long addr)
{
    pte_t none = {};
    pmd_t *pmd = mm_find_pmd(mm, addr);
    if (!pmd)
        return none;
    spinlock_t *ptl;
    pte_t *ptep = pte_offset_map_lock(mm, pmd, addr, &ptl);
    pte_t pte = *ptep;
    pte_unmap_unlock(ptep, ptl);
    return pte;
}

// At the end of its scope, pages a case freed through the LRU add vectors
// and the per-CPU lists are back in the buddy lists, so that later cases
// (free-list snapshots) see no late frees.
struct pages_settled {
    pages_settled() = default;
    ~pages_settled()
    {
        lru_add_drain_all();
        drain_all_pages();
    }
    pages_settled(const pages_settled &) = delete;
    pages_settled &operator=(const pages_settled &) = delete;
};

} // namespace mm_ktest

using mm_ktest::borrowed_space;
