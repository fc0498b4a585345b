// Which pages of a range are resident: one byte per page, bit 0 set for a
// page in memory. Filled a page of bytes at a time under mmap_sem, copied
// out with the lock dropped.
#include <tovra/fs.h>
#include <tovra/pagemap.h>
#include <tovra/kernel.h>
#include <tovra/mm.h>
#include <tovra/hugetlb.h>
#include <tovra/swap.h>
#include <tovra/swapops.h>
#include <tovra/sched.h>
#include <tovra/uaccess.h>
#include <tovra/string.h>
#include <tovra/syscalls.h>
#include <tovra/errno.h>
#include <x86/pgtable.h>
#include <tovra/highmem.h>
#include "mops_internal.h"

extern "C" {

// Resident: the page is cached and up to date.
static unsigned char mincore_page(struct address_space *mapping, pgoff_t pgoff)
{
    struct page *page = find_get_page(mapping, pgoff);
    // A tmpfs page out on swap may still sit in its area's swap cache.
    if (radix_tree_exceptional_entry(page))
        page = lookup_swap_cache(radix_to_swp_entry(page));
    if (!page || radix_tree_exceptional_entry(page))
        return 0;
    unsigned char present = PageUptodate(page) ? 1 : 0;
    put_page(page);
    return present;
}

static void mincore_unmapped_range(struct vm_area_struct *vma, unsigned long addr,
                                   unsigned long end, unsigned char *vec)
{
    unsigned long nr = (end - addr) >> PAGE_SHIFT;
    // Anonymous holes are never resident; a file region asks the cache at
    // the linear page offset of each page.
    if (!vma->vm_file) {
        memset(vec, 0, nr);
        return;
    }
    pgoff_t pgoff = linear_page_index(vma, addr);
    for (unsigned long i = 0; i < nr; i++, pgoff++)
        vec[i] = mincore_page(vma->vm_file->f_mapping, pgoff);
}

static void mincore_pte_range(struct vm_area_struct *vma, pmd_t *pmd, unsigned long addr,
                              unsigned long end, unsigned char *vec)
{
    spinlock_t *ptl;
    pte_t *ptep = pte_offset_map_lock(vma->vm_mm, pmd, addr, &ptl);
    do {
        pte_t pte = *ptep;
        unsigned long next = addr + PAGE_SIZE;
        if (pte_none(pte))
            mincore_unmapped_range(vma, addr, next, vec);
        else if (pte_present(pte))
            *vec = 1;
        else if (pte_file(pte))
            *vec = mincore_page(vma->vm_file->f_mapping, pte_to_pgoff(pte));
        else {
            swp_entry_t entry = pte_to_swp_entry(pte);
            if (is_migration_entry(entry))
                *vec = 1;   // the page is in memory while it moves
            else if (non_swap_entry(entry))
                *vec = 0;
            else
                *vec = mincore_page(swap_address_space(entry), entry.val);
        }
        vec++;
    } while (ptep++, addr += PAGE_SIZE, addr != end);
    pte_unmap_unlock(ptep - 1, ptl);
}

static void mincore_pmd_range(struct vm_area_struct *vma, pud_t *pud, unsigned long addr,
                              unsigned long end, unsigned char *vec)
{
    pmd_t *pmd = pmd_offset(pud, addr);
    unsigned long next;
    do {
        next = pmd_addr_end(addr, end);
        if (pmd_none_or_clear_bad(pmd))
            mincore_unmapped_range(vma, addr, next, vec);
        else
            mincore_pte_range(vma, pmd, addr, next, vec);
        vec += (next - addr) >> PAGE_SHIFT;
    } while (pmd++, addr = next, addr != end);
}

static void mincore_page_range(struct vm_area_struct *vma, unsigned long addr, unsigned long end,
                               unsigned char *vec)
{
    pgd_t *pgd = pgd_offset(vma->vm_mm, addr);
    unsigned long next;
    do {
        next = pgd_addr_end(addr, end);
        if (pgd_none_or_clear_bad(pgd))
            mincore_unmapped_range(vma, addr, next, vec);
        else
            mincore_pmd_range(vma, pud_offset(pgd, addr), addr, next, vec);
        vec += (next - addr) >> PAGE_SHIFT;
    } while (pgd++, addr = next, addr != end);
}

// Fills at most `pages` bytes for the region at addr; returns how many, or
// -ENOMEM when no region contains addr. Caller holds mmap_sem for reading.
static long do_mincore(unsigned long addr, unsigned long pages, unsigned char *vec)
{
    struct vm_area_struct *vma = find_vma(current->mm, addr);
    if (!vma || addr < vma->vm_start)
        return -ENOMEM;
    unsigned long end = addr + (pages << PAGE_SHIFT);
    if (end > vma->vm_end || end < addr)
        end = vma->vm_end;
    if (is_vm_hugetlb_page(vma)) {
        // One answer per huge entry, for each page it covers.
        struct hstate *h = hstate_vma(vma);
        for (unsigned long a = addr; a < end;) {
            pte_t *ptep = huge_pte_offset(current->mm, a & huge_page_mask(h));
            unsigned char present = ptep && !huge_pte_none(huge_ptep_get(ptep));
            do {
                *vec++ = present;
                a += PAGE_SIZE;
            } while (a < end && (a & ~huge_page_mask(h)));
        }
    } else {
        mincore_page_range(vma, addr, end, vec);
    }
    return (long)((end - addr) >> PAGE_SHIFT);
}

long sys_mincore(unsigned long start, size_t len, user_ptr<unsigned char> vec)
{
    if (start & ~PAGE_MASK)
        return -EINVAL;
    if (!access_ok(VERIFY_READ, user_ptr<void>(start), len))
        return -ENOMEM;
    unsigned long pages = (len >> PAGE_SHIFT) + ((len & ~PAGE_MASK) != 0);
    if (!access_ok(VERIFY_WRITE, vec, pages))
        return -EFAULT;

    unsigned char *tmp = (unsigned char *)__get_free_page(GFP_USER);
    if (!tmp)
        return -EAGAIN;

    long retval = 0;
    while (pages) {
        down_read(&current->mm->mmap_sem);
        retval = do_mincore(start, pages < PAGE_SIZE ? pages : PAGE_SIZE, tmp);
        up_read(&current->mm->mmap_sem);
        if (retval <= 0)
            break;
        if (copy_to_user(vec, tmp, (unsigned long)retval)) {
            retval = -EFAULT;
            break;
        }
        pages -= (unsigned long)retval;
        vec += retval;
        start += (unsigned long)retval << PAGE_SHIFT;
        retval = 0;
    }
    free_page((unsigned long)tmp);
    return retval;
}

} // extern "C"
