// Changing the access rights of a range: the regions are split or merged so
// that one set of flags covers each piece, then the page-table entries are
// rewritten in place. Parts already changed stay changed when a later piece
// fails.
#include <tovra/hugetlb.h>
#include <tovra/perf_event.h>
#include <tovra/kernel.h>
#include <tovra/mm.h>
#include <tovra/mmu_notifier.h>
#include <tovra/mman.h>
#include <tovra/sched.h>
#include <tovra/security.h>
#include <tovra/syscalls.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <x86/pgtable.h>
#include <x86/tlbflush.h>
#include <tovra/highmem.h>
#include <tovra/swapops.h>
#include "mops_internal.h"

// The personality bit that makes readable memory executable.
constexpr unsigned int read_implies_exec = 0x0400000;

extern "C" {

static unsigned long change_pte_range(struct vm_area_struct *vma, pmd_t *pmd, unsigned long addr,
                                      unsigned long end, pgprot_t newprot, int dirty_accountable)
{
    struct mm_struct *mm = vma->vm_mm;
    spinlock_t *ptl;
    unsigned long pages = 0;

    pte_t *pte = pte_offset_map_lock(mm, pmd, addr, &ptl);
    pte_t *start_pte = pte;
    arch_enter_lazy_mmu_mode();
    do {
        pte_t old = *pte;
        if (pte_present(old)) {
            pte_t ptent = ptep_modify_prot_start(mm, addr, pte);
            ptent = pte_modify(ptent, newprot);
            // A page already known dirty needs no write fault to say so.
            if (dirty_accountable && pte_dirty(ptent))
                ptent = pte_mkwrite(ptent);
            ptep_modify_prot_commit(mm, addr, pte, ptent);
            pages++;
        } else if (is_swap_pte(old)) {
            // A page under migration comes back read-only: the new
            // protection may forbid writing.
            swp_entry_t entry = pte_to_swp_entry(old);
            if (is_write_migration_entry(entry)) {
                entry = make_migration_entry(migration_entry_to_page(entry), 0);
                pte_t newpte = swp_entry_to_pte(entry);
                if (pte_swp_soft_dirty(old))
                    newpte = pte_swp_mksoft_dirty(newpte);
                set_pte_at(mm, addr, pte, newpte);
                pages++;
            }
        }
    } while (pte++, addr += PAGE_SIZE, addr != end);
    arch_leave_lazy_mmu_mode();
    pte_unmap_unlock(start_pte, ptl);
    return pages;
}

static unsigned long change_pmd_range(struct vm_area_struct *vma, pud_t *pud, unsigned long addr,
                                      unsigned long end, pgprot_t newprot, int dirty_accountable)
{
    unsigned long pages = 0;
    pmd_t *pmd = pmd_offset(pud, addr);
    unsigned long next;
    do {
        next = pmd_addr_end(addr, end);
        if (pmd_none_or_clear_bad(pmd))
            continue;
        pages += change_pte_range(vma, pmd, addr, next, newprot, dirty_accountable);
    } while (pmd++, addr = next, addr != end);
    return pages;
}

static unsigned long change_protection_range(struct vm_area_struct *vma, unsigned long addr,
                                             unsigned long end, pgprot_t newprot,
                                             int dirty_accountable)
{
    struct mm_struct *mm = vma->vm_mm;
    unsigned long start = addr;
    unsigned long pages = 0;

    pgd_t *pgd = pgd_offset(mm, addr);
    // ptep_clear_flush meanwhile flushes no-access entries too.
    WRITE_ONCE(mm->tlb_flush_pending, true);
    smp_mb();
    unsigned long next;
    do {
        next = pgd_addr_end(addr, end);
        if (pgd_none_or_clear_bad(pgd))
            continue;
        pages += change_pmd_range(vma, pud_offset(pgd, addr), addr, next, newprot,
                                  dirty_accountable);
    } while (pgd++, addr = next, addr != end);

    if (pages)
        flush_tlb_range(vma, start, end);
    smp_mb();
    WRITE_ONCE(mm->tlb_flush_pending, false);
    return pages;
}

unsigned long change_protection(struct vm_area_struct *vma, unsigned long start, unsigned long end,
                                pgprot_t newprot, int dirty_accountable, int prot_numa)
{
    (void)prot_numa;
    if (start >= end)
        return 0;
    struct mm_struct *mm = vma->vm_mm;
    mmu_notifier_invalidate_range_start(mm, start, end);
    unsigned long pages;
    if (is_vm_hugetlb_page(vma))
        pages = hugetlb_change_protection(vma, start, end, newprot);
    else
        pages = change_protection_range(vma, start, end, newprot, dirty_accountable);
    mmu_notifier_invalidate_range_end(mm, start, end);
    return pages;
}

int mprotect_fixup(struct vm_area_struct *vma, struct vm_area_struct **pprev, unsigned long start,
                   unsigned long end, unsigned long newflags)
{
    struct mm_struct *mm = vma->vm_mm;
    unsigned long oldflags = vma->vm_flags;
    long nrpages = (long)((end - start) >> PAGE_SHIFT);
    unsigned long charged = 0;
    int dirty_accountable = 0;
    int error;

    if (newflags == oldflags) {
        *pprev = vma;
        return 0;
    }

    // Write access to a private mapping needs its pages in the commit charge;
    // making it read-only again keeps the charge.
    if ((newflags & VM_WRITE) &&
        !(oldflags & (VM_ACCOUNT | VM_WRITE | VM_HUGETLB | VM_SHARED | VM_NORESERVE))) {
        charged = (unsigned long)nrpages;
        if (security_vm_enough_memory_mm(mm, (long)charged))
            return -ENOMEM;
        newflags |= VM_ACCOUNT;
    }

    error = mops::merge_or_split(mm, &vma, pprev, start, end, newflags);
    if (error)
        goto fail;

    vma->vm_flags = newflags;
    vma->vm_page_prot = pgprot_modify(vma->vm_page_prot, vm_get_page_prot(newflags));
    if (vma_wants_writenotify(vma)) {
        vma->vm_page_prot = vm_get_page_prot(newflags & ~VM_SHARED);
        dirty_accountable = 1;
    }

    change_protection(vma, start, end, vma->vm_page_prot, dirty_accountable, 0);

    vm_stat_account(mm, oldflags, vma->vm_file, -nrpages);
    vm_stat_account(mm, newflags, vma->vm_file, nrpages);
    perf_event_mmap(vma);
    return 0;

fail:
    vm_unacct_memory((long)charged);
    return error;
}

long sys_mprotect(unsigned long start, size_t len, unsigned long prot)
{
    unsigned long grows = prot & (PROT_GROWSDOWN | PROT_GROWSUP);
    int error;

    if (grows == (PROT_GROWSDOWN | PROT_GROWSUP))
        return -EINVAL;
    if (start & ~PAGE_MASK)
        return -EINVAL;
    if (!len)
        return 0;
    len = PAGE_ALIGN(len);
    unsigned long end = start + len;
    if (end <= start)
        return -ENOMEM;
    if (prot & ~(PROT_GROWSDOWN | PROT_GROWSUP | PROT_READ | PROT_WRITE | PROT_EXEC | PROT_SEM))
        return -EINVAL;

    unsigned long reqprot = prot;
    if ((prot & PROT_READ) && (current->personality & read_implies_exec))
        prot |= PROT_EXEC;
    unsigned long vm_flags = calc_vm_prot_bits(prot);

    struct mm_struct *mm = current->mm;
    down_write(&mm->mmap_sem);

    struct vm_area_struct *prev;
    struct vm_area_struct *vma = find_vma(mm, start);
    error = -ENOMEM;
    if (!vma)
        goto out;
    prev = vma->vm_prev;
    if (grows & PROT_GROWSDOWN) {
        if (vma->vm_start >= end)
            goto out;
        start = vma->vm_start;
        error = -EINVAL;
        if (!(vma->vm_flags & VM_GROWSDOWN))
            goto out;
    } else {
        if (vma->vm_start > start)
            goto out;
        // No region grows up on this processor.
        if (grows & PROT_GROWSUP) {
            error = -EINVAL;
            goto out;
        }
    }
    if (start > vma->vm_start)
        prev = vma;

    for (unsigned long nstart = start;;) {
        unsigned long newflags = vm_flags | (vma->vm_flags & ~(VM_READ | VM_WRITE | VM_EXEC));

        // Each wanted right needs its may-right.
        if ((newflags & ~(newflags >> 4)) & (VM_READ | VM_WRITE | VM_EXEC)) {
            error = -EACCES;
            goto out;
        }
        error = security_file_mprotect(vma, reqprot, prot);
        if (error)
            goto out;

        unsigned long tmp = vma->vm_end;
        if (tmp > end)
            tmp = end;
        error = mprotect_fixup(vma, &prev, nstart, tmp, newflags);
        if (error)
            goto out;
        nstart = tmp;
        if (nstart < prev->vm_end)
            nstart = prev->vm_end;
        if (nstart >= end)
            goto out;

        vma = prev->vm_next;
        if (!vma || vma->vm_start != nstart) {
            error = -ENOMEM;
            goto out;
        }
    }
out:
    up_write(&mm->mmap_sem);
    return error;
}

} // extern "C"
