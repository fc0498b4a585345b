// A generic walk over a space's page tables with a callback per level.
// Caller holds mmap_sem; entries are read without their page-table lock.
#include <tovra/mm.h>
#include <tovra/hugetlb.h>
#include <tovra/errno.h>
#include <tovra/highmem.h>
#include <x86/pgtable.h>

namespace {

int walk_pte_range(pmd_t *pmd, unsigned long addr, unsigned long end, struct mm_walk *walk)
{
    int err = 0;
    pte_t *pte = pte_offset_map(pmd, addr);
    pte_t *first = pte;
    for (;;) {
        err = walk->pte_entry(pte, addr, addr + PAGE_SIZE, walk);
        if (err)
            break;
        addr += PAGE_SIZE;
        if (addr == end)
            break;
        pte++;
    }
    pte_unmap(first);
    return err;
}

int walk_pmd_range(pud_t *pud, unsigned long addr, unsigned long end, struct mm_walk *walk)
{
    int err = 0;
    pmd_t *pmd = pmd_offset(pud, addr);
    unsigned long next;
    do {
    again:
        next = pmd_addr_end(addr, end);
        if (pmd_none(*pmd)) {
            if (walk->pte_hole)
                err = walk->pte_hole(addr, next, walk);
            if (err)
                break;
            continue;
        }
        if (walk->pmd_entry)
            err = walk->pmd_entry(pmd, addr, next, walk);
        if (err)
            break;
        if (!walk->pte_entry)
            continue;
        if (pmd_bad(*pmd)) {
            // Reported and cleared: the slot is a hole now.
            pmd_clear_bad(pmd);
            goto again;
        }
        err = walk_pte_range(pmd, addr, next, walk);
        if (err)
            break;
    } while (pmd++, addr = next, addr != end);
    return err;
}

int walk_pud_range(pgd_t *pgd, unsigned long addr, unsigned long end, struct mm_walk *walk)
{
    int err = 0;
    pud_t *pud = pud_offset(pgd, addr);
    unsigned long next;
    do {
        next = pud_addr_end(addr, end);
        if (pud_none_or_clear_bad(pud)) {
            if (walk->pte_hole)
                err = walk->pte_hole(addr, next, walk);
            if (err)
                break;
            continue;
        }
        if (walk->pud_entry)
            err = walk->pud_entry(pud, addr, next, walk);
        if (!err && (walk->pmd_entry || walk->pte_entry))
            err = walk_pmd_range(pud, addr, next, walk);
        if (err)
            break;
    } while (pud++, addr = next, addr != end);
    return err;
}

// One call per huge page of [addr, end), with its entry when one exists.
int walk_hugetlb_range(struct vm_area_struct *vma, unsigned long addr, unsigned long end,
                       struct mm_walk *walk)
{
    struct hstate *h = hstate_vma(vma);
    unsigned long hmask = huge_page_mask(h);
    unsigned long next;
    do {
        unsigned long boundary = (addr & hmask) + huge_page_size(h);
        next = boundary < end ? boundary : end;
        pte_t *pte = huge_pte_offset(walk->mm, addr & hmask);
        // Without tables the range is a hole: one answer per page still.
        int err = 0;
        if (pte)
            err = walk->hugetlb_entry(pte, hmask, addr, next, walk);
        else if (walk->pte_hole)
            err = walk->pte_hole(addr, next, walk);
        if (err)
            return err;
    } while (addr = next, addr != end);
    return 0;
}

} // namespace

extern "C" int walk_page_range(unsigned long addr, unsigned long end, struct mm_walk *walk)
{
    if (addr >= end)
        return 0;
    if (!walk->mm)
        return -EINVAL;

    int err = 0;
    unsigned long next;
    do {
        next = pgd_addr_end(addr, end);
        struct vm_area_struct *vma = find_vma(walk->mm, addr);
        if (vma && vma->vm_start <= addr && (vma->vm_flags & VM_PFNMAP)) {
            // Raw frames have no page descriptors to show a callback.
            next = vma->vm_end < end ? vma->vm_end : end;
            continue;
        }
        if (vma && vma->vm_start <= addr && is_vm_hugetlb_page(vma)) {
            // Its middle entries map pages, not tables: only the walker's
            // huge-page callback may look at them.
            if (vma->vm_end < next)
                next = vma->vm_end;
            if (walk->hugetlb_entry)
                err = walk_hugetlb_range(vma, addr, next, walk);
            if (err)
                break;
            continue;
        }
        // One further on in this slot ends the step at its start.
        for (; vma && vma->vm_start < next; vma = vma->vm_next) {
            if (vma->vm_flags & (VM_PFNMAP | VM_HUGETLB)) {
                next = vma->vm_start;
                break;
            }
        }
        pgd_t *pgd = pgd_offset(walk->mm, addr);
        if (pgd_none_or_clear_bad(pgd)) {
            if (walk->pte_hole)
                err = walk->pte_hole(addr, next, walk);
            if (err)
                break;
            continue;
        }
        if (walk->pgd_entry)
            err = walk->pgd_entry(pgd, addr, next, walk);
        if (!err && (walk->pud_entry || walk->pmd_entry || walk->pte_entry))
            err = walk_pud_range(pgd, addr, next, walk);
        if (err)
            break;
    } while (addr = next, addr < end);
    return err;
}
