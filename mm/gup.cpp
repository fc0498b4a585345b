// Pinning the pages behind user addresses of any address space: a lookup
// without faulting first, a fault only when the lookup comes back empty.
// Pinned pages carry a reference the caller drops with put_page.
#include <tovra/hugetlb.h>
#include <tovra/kernel.h>
#include <tovra/mm.h>
#include <tovra/pagemap.h>
#include <tovra/writeback.h>
#include <tovra/sched.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/rmap.h>
#include <tovra/swap.h>
#include <tovra/swapops.h>
#include <tovra/migrate.h>
#include <x86/pgtable.h>
#include <tovra/highmem.h>
#include <tovra/uaccess.h>
#include <x86/vdso.h>
#include <x86/io.h>
#include "mops_internal.h"

extern "C" {

static struct page *no_page_table(struct vm_area_struct *vma, unsigned int flags)
{
    // A dump must not allocate for a hole that would read as zeros.
    if ((flags & FOLL_DUMP) && (!vma->vm_ops || !vma->vm_ops->fault))
        return (struct page *)ERR_PTR(-EFAULT);
    return nullptr;
}

struct page *follow_page_mask(struct vm_area_struct *vma, unsigned long address,
                              unsigned int flags, unsigned int *page_mask)
{
    struct mm_struct *mm = vma->vm_mm;
    spinlock_t *ptl;

    *page_mask = 0;
    pgd_t *pgd = pgd_offset(mm, address);
    if (pgd_none(*pgd) || pgd_bad(*pgd))
        return no_page_table(vma, flags);
    pud_t *pud = pud_offset(pgd, address);
    if (pud_none(*pud))
        return no_page_table(vma, flags);
    if (pud_huge(*pud) && (vma->vm_flags & VM_HUGETLB)) {
        // A reference would be the huge page's alone: not handed out here.
        if (flags & FOLL_GET)
            return nullptr;
        return follow_huge_pud(mm, address, pud, flags & FOLL_WRITE);
    }
    if (pud_bad(*pud))
        return no_page_table(vma, flags);
    pmd_t *pmd = pmd_offset(pud, address);
    if (pmd_none(*pmd))
        return no_page_table(vma, flags);
    if (pmd_huge(*pmd) && (vma->vm_flags & VM_HUGETLB)) {
        struct page *page = follow_huge_pmd(mm, address, pmd, flags & FOLL_WRITE);
        if (page && (flags & FOLL_GET)) {
            // Only the head carries the huge page's references.
            if (!PageHead(page))
                return nullptr;
            get_page(page);
        }
        return page;
    }
    if (pmd_bad(*pmd))
        return no_page_table(vma, flags);

retry:
    pte_t *ptep = pte_offset_map_lock(mm, pmd, address, &ptl);
    pte_t pte = *ptep;
    struct page *page = nullptr;

    if (!pte_present(pte)) {
        pte_unmap_unlock(ptep, ptl);
        if (pte_none(pte))
            return no_page_table(vma, flags);
        // A page under migration is waited for when the caller asks.
        if ((flags & FOLL_MIGRATION) && !pte_file(pte) &&
            is_migration_entry(pte_to_swp_entry(pte))) {
            migration_entry_wait(mm, pmd, address);
            goto retry;
        }
        return nullptr;
    }
    if ((flags & FOLL_WRITE) && !pte_write(pte)) {
        pte_unmap_unlock(ptep, ptl);
        return nullptr;
    }

    page = vm_normal_page(vma, address, pte);
    if (!page) {
        if ((flags & FOLL_DUMP) || !is_zero_pfn(pte_pfn(pte))) {
            pte_unmap_unlock(ptep, ptl);
            return (struct page *)ERR_PTR(-EFAULT);
        }
        page = mops::entry_page(pte);
    }

    if (flags & FOLL_GET)
        get_page(page);
    if (flags & FOLL_TOUCH) {
        if ((flags & FOLL_WRITE) && !pte_dirty(pte) && !PageDirty(page))
            set_page_dirty(page);
        mark_page_accessed(page);
    }
    if ((flags & FOLL_MLOCK) && (vma->vm_flags & VM_LOCKED)) {
        // Only a page still mapped; a failed try-lock leaves it to reclaim.
        if (page->mapping && trylock_page(page)) {
            lru_add_drain();
            mlock_vma_page(page);
            unlock_page(page);
        }
    }
    pte_unmap_unlock(ptep, ptl);
    return page;
}

// The first page of a stack region is its guard unless the region below is
// a stack that ends exactly there.
static bool stack_guard_page_start(struct vm_area_struct *vma, unsigned long addr)
{
    if (!(vma->vm_flags & VM_GROWSDOWN) || addr != vma->vm_start)
        return false;
    struct vm_area_struct *prev = vma->vm_prev;
    return !(prev && prev->vm_end == addr && (prev->vm_flags & VM_GROWSDOWN));
}

// The gate page has no region on the list: its entry is found directly.
static int get_gate_page(struct mm_struct *mm, unsigned long address, unsigned int gup_flags,
                         struct vm_area_struct **vma, struct page **page)
{
    unsigned long pg = address & PAGE_MASK;
    if (gup_flags & FOLL_WRITE)
        return -EFAULT;
    pgd_t *pgd = pg >= TASK_SIZE ? pgd_offset_k(pg) : pgd_offset(mm, pg);
    if (pgd_none(*pgd))
        return -EFAULT;
    pud_t *pud = pud_offset(pgd, pg);
    if (pud_none(*pud))
        return -EFAULT;
    pmd_t *pmd = pmd_offset(pud, pg);
    if (pmd_none(*pmd))
        return -EFAULT;
    pte_t *pte = pte_offset_map(pmd, pg);
    int ret = 0;
    if (pte_none(*pte)) {
        ret = -EFAULT;
        goto unmap;
    }
    *vma = get_gate_vma(mm);
    if (!page)
        goto unmap;
    *page = vm_normal_page(*vma, address, *pte);
    if (!*page) {
        if ((gup_flags & FOLL_DUMP) || !is_zero_pfn(pte_pfn(*pte))) {
            ret = -EFAULT;
            goto unmap;
        }
        *page = mops::entry_page(*pte);
    }
    get_page(*page);
unmap:
    pte_unmap(pte);
    return ret;
}

long __get_user_pages(struct task_struct *tsk, struct mm_struct *mm, unsigned long start,
                      unsigned long nr_pages, unsigned int gup_flags, struct page **pages,
                      struct vm_area_struct **vmas, int *nonblocking)
{
    long i = 0;

    if (!nr_pages)
        return 0;
    if (WARN_ON_ONCE(!!pages != !!(gup_flags & FOLL_GET)))
        return -EINVAL;

    // With force only the may-rights count (ptrace); without, the rights.
    unsigned long vm_flags = (gup_flags & FOLL_WRITE) ? (VM_WRITE | VM_MAYWRITE)
                                                      : (VM_READ | VM_MAYREAD);
    vm_flags &= (gup_flags & FOLL_FORCE) ? (VM_MAYREAD | VM_MAYWRITE) : (VM_READ | VM_WRITE);
    if (!(gup_flags & FOLL_FORCE))
        gup_flags |= FOLL_NUMA;

    do {
        struct vm_area_struct *vma = find_extend_vma(mm, start);
        if (!vma && in_gate_area(mm, start)) {
            int ret = get_gate_page(mm, start, gup_flags, &vma, pages ? &pages[i] : nullptr);
            if (ret)
                return i ? i : ret;
            if (vmas)
                vmas[i] = vma;
            i++;
            start += PAGE_SIZE;
            nr_pages--;
            continue;
        }
        if (!vma || (vma->vm_flags & (VM_IO | VM_PFNMAP)) || !(vm_flags & vma->vm_flags))
            return i ? i : -EFAULT;
        if (is_vm_hugetlb_page(vma)) {
            i = follow_hugetlb_page(mm, vma, pages, vmas, &start, &nr_pages, i, gup_flags);
            continue;
        }

        do {
            unsigned int foll_flags = gup_flags;
            unsigned int page_mask;
            struct page *page;

            if (signal_pending_state(TASK_KILLABLE, current))
                return i ? i : -ERESTARTSYS;
            cond_resched();
            while (!(page = follow_page_mask(vma, start, foll_flags, &page_mask))) {
                if ((foll_flags & FOLL_MLOCK) && stack_guard_page_start(vma, start))
                    goto next_page;

                unsigned int fault_flags = 0;
                if (foll_flags & FOLL_WRITE)
                    fault_flags |= FAULT_FLAG_WRITE;
                if (nonblocking)
                    fault_flags |= FAULT_FLAG_ALLOW_RETRY;
                if (foll_flags & FOLL_NOWAIT)
                    fault_flags |= FAULT_FLAG_ALLOW_RETRY | FAULT_FLAG_RETRY_NOWAIT;

                int ret = handle_mm_fault(mm, vma, start, fault_flags);
                if (ret & VM_FAULT_ERROR) {
                    if (ret & VM_FAULT_OOM)
                        return i ? i : -ENOMEM;
                    if (ret & (VM_FAULT_HWPOISON | VM_FAULT_HWPOISON_LARGE)) {
                        if (i)
                            return i;
                        return (gup_flags & FOLL_HWPOISON) ? -EHWPOISON : -EFAULT;
                    }
                    // Bus error, and a fallback that small pages never report.
                    return i ? i : -EFAULT;
                }
                if (tsk) {
                    if (ret & VM_FAULT_MAJOR)
                        tsk->maj_flt++;
                    else
                        tsk->min_flt++;
                }
                if (ret & VM_FAULT_RETRY) {
                    if (nonblocking)
                        *nonblocking = 0;
                    return i;
                }
                // A forced write into a read-only private region got its own
                // copy; the next lookup accepts that read-only entry.
                if ((ret & VM_FAULT_WRITE) && !(vma->vm_flags & VM_WRITE))
                    foll_flags &= ~FOLL_WRITE;
                cond_resched();
            }
            if (IS_ERR(page))
                return i ? i : PTR_ERR(page);
            if (pages)
                pages[i] = page;
next_page:
            if (vmas)
                vmas[i] = vma;
            i++;
            start += PAGE_SIZE;
            nr_pages--;
        } while (nr_pages && start < vma->vm_end);
    } while (nr_pages);
    return i;
}
EXPORT_SYMBOL(__get_user_pages);

long get_user_pages(struct task_struct *tsk, struct mm_struct *mm, unsigned long start,
                    unsigned long nr_pages, int write, int force, struct page **pages,
                    struct vm_area_struct **vmas)
{
    unsigned int flags = FOLL_TOUCH;
    if (pages)
        flags |= FOLL_GET;
    if (write)
        flags |= FOLL_WRITE;
    if (force)
        flags |= FOLL_FORCE;
    return __get_user_pages(tsk, mm, start, nr_pages, flags, pages, vmas, nullptr);
}
EXPORT_SYMBOL(get_user_pages);

struct page *get_dump_page(unsigned long addr)
{
    struct vm_area_struct *vma;
    struct page *page;

    if (__get_user_pages(current, current->mm, addr, 1, FOLL_FORCE | FOLL_DUMP | FOLL_GET, &page,
                         &vma, nullptr) < 1)
        return nullptr;
    return page;
}

int fixup_user_fault(struct task_struct *tsk, struct mm_struct *mm, unsigned long address,
                     unsigned int fault_flags)
{
    struct vm_area_struct *vma = find_extend_vma(mm, address);
    if (!vma || address < vma->vm_start)
        return -EFAULT;
    unsigned long vm_flags = (fault_flags & FAULT_FLAG_WRITE) ? VM_WRITE : VM_READ;
    if (!(vm_flags & vma->vm_flags))
        return -EFAULT;

    int ret = handle_mm_fault(mm, vma, address, fault_flags);
    if (ret & VM_FAULT_ERROR) {
        if (ret & VM_FAULT_OOM)
            return -ENOMEM;
        if (ret & (VM_FAULT_HWPOISON | VM_FAULT_HWPOISON_LARGE))
            return -EHWPOISON;
        return -EFAULT;
    }
    if (tsk) {
        if (ret & VM_FAULT_MAJOR)
            tsk->maj_flt++;
        else
            tsk->min_flt++;
    }
    return 0;
}

// Raw-frame regions only. Returns with the entry's lock held on success.
static int follow_pte(struct mm_struct *mm, unsigned long address, pte_t **ptepp,
                      spinlock_t **ptlp)
{
    pgd_t *pgd = pgd_offset(mm, address);
    if (pgd_none(*pgd) || pgd_bad(*pgd))
        return -EINVAL;
    pud_t *pud = pud_offset(pgd, address);
    if (pud_none(*pud) || pud_bad(*pud))
        return -EINVAL;
    pmd_t *pmd = pmd_offset(pud, address);
    if (pmd_none(*pmd) || pmd_bad(*pmd))
        return -EINVAL;
    pte_t *ptep = pte_offset_map_lock(mm, pmd, address, ptlp);
    if (!pte_present(*ptep)) {
        pte_unmap_unlock(ptep, *ptlp);
        return -EINVAL;
    }
    *ptepp = ptep;
    return 0;
}

int follow_pfn(struct vm_area_struct *vma, unsigned long address, unsigned long *pfn)
{
    if (!(vma->vm_flags & (VM_IO | VM_PFNMAP)))
        return -EINVAL;
    pte_t *ptep;
    spinlock_t *ptl;
    int ret = follow_pte(vma->vm_mm, address, &ptep, &ptl);
    if (ret)
        return ret;
    *pfn = pte_pfn(*ptep);
    pte_unmap_unlock(ptep, ptl);
    return 0;
}
EXPORT_SYMBOL(follow_pfn);

int follow_phys(struct vm_area_struct *vma, unsigned long address, unsigned int flags,
                unsigned long *prot, resource_size_t *phys)
{
    if (!(vma->vm_flags & (VM_IO | VM_PFNMAP)))
        return -EINVAL;
    pte_t *ptep;
    spinlock_t *ptl;
    if (follow_pte(vma->vm_mm, address, &ptep, &ptl))
        return -EINVAL;
    pte_t pte = *ptep;
    int ret = -EINVAL;
    if (!((flags & FOLL_WRITE) && !pte_write(pte))) {
        *prot = (unsigned long)(pte_val(pte) & 0xfff);
        *phys = (resource_size_t)pte_pfn(pte) << PAGE_SHIFT;
        ret = 0;
    }
    pte_unmap_unlock(ptep, ptl);
    return ret;
}

// The access operation of I/O mappings. One page per call: the frame that
// follows this one need not be the one the next address maps, so the
// caller's loop moves on to the next page with a lookup of its own.
int generic_access_phys(struct vm_area_struct *vma, unsigned long addr, void *buf, int len,
                        int write)
{
    unsigned long prot;
    resource_size_t phys;
    if (follow_phys(vma, addr, write ? FOLL_WRITE : 0, &prot, &phys))
        return -EINVAL;
    int offset = (int)(addr & (PAGE_SIZE - 1));
    if (len > (int)PAGE_SIZE - offset)
        len = (int)PAGE_SIZE - offset;
    void __iomem *maddr = ioremap_prot(phys, PAGE_SIZE, prot);
    if (!maddr)
        return -EINVAL;
    if (write)
        memcpy_toio((char __iomem *)maddr + offset, buf, len);
    else
        memcpy_fromio(buf, (char __iomem *)maddr + offset, len);
    iounmap(maddr);
    return len;
}
EXPORT_SYMBOL(generic_access_phys);

} // extern "C"
