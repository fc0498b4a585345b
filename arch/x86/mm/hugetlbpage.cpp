// Huge-page entries in the page tables: a 2 MiB page is a middle entry with
// the page-size bit. Finding and creating them, sharing middle tables
// between processes that map the same huge-page file range, and placing
// huge-page mappings. Huge pages are found through the page tables, never
// by address.
#include <tovra/mm.h>
#include <tovra/hugetlb.h>
#include <tovra/mman.h>
#include <tovra/sched.h>
#include <tovra/errno.h>
#include <tovra/bug.h>
#include <tovra/uaccess.h>
#include <tovra/fs_file.h>
#include <tovra/fs_mapping.h>
#include <x86/pgtable.h>
#include <x86/pgalloc.h>
#include <x86/tlbflush.h>

namespace {

// The address in svma that maps the same file page as addr in vma, or 0.
unsigned long page_table_shareable(struct vm_area_struct *svma, struct vm_area_struct *vma,
                                   unsigned long addr, pgoff_t idx)
{
    unsigned long saddr = ((idx - svma->vm_pgoff) << PAGE_SHIFT) + svma->vm_start;
    unsigned long sbase = saddr & PGDIR_MASK;
    unsigned long s_end = sbase + PGDIR_SIZE;
    unsigned long vm_flags = vma->vm_flags & ~VM_LOCKED;
    unsigned long svm_flags = svma->vm_flags & ~VM_LOCKED;
    // Same table slot, same flags, and the whole 1 GiB range covered.
    if (pmd_index(addr) != pmd_index(saddr) || vm_flags != svm_flags ||
        sbase < svma->vm_start || svma->vm_end < s_end)
        return 0;
    return saddr;
}

bool vma_shareable(struct vm_area_struct *vma, unsigned long addr)
{
    unsigned long base = addr & PGDIR_MASK;
    unsigned long end = base + PGDIR_SIZE;
    return (vma->vm_flags & VM_MAYSHARE) && vma->vm_start <= base && end <= vma->vm_end;
}

} // namespace

extern "C" {

pte_t *huge_pmd_share(struct mm_struct *mm, unsigned long addr, pud_t *pud)
{
    struct vm_area_struct *vma = find_vma(mm, addr);
    if (!vma || !vma_shareable(vma, addr))
        return (pte_t *)pmd_alloc(mm, pud, addr);

    struct address_space *mapping = vma->vm_file->f_mapping;
    pgoff_t idx = ((addr - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
    pte_t *spte = nullptr;
    mutex_lock(&mapping->i_mmap_mutex);
    for (struct vm_area_struct *svma = vma_interval_tree_iter_first(&mapping->i_mmap, idx, idx);
         svma; svma = vma_interval_tree_iter_next(svma, idx, idx)) {
        if (svma == vma)
            continue;
        unsigned long saddr = page_table_shareable(svma, vma, addr, idx);
        if (!saddr)
            continue;
        pud_t *spud = pud_offset(pgd_offset(svma->vm_mm, saddr), saddr);
        if (!pud_present(*spud))
            continue;
        spte = (pte_t *)pmd_offset(spud, saddr);
        get_page(virt_to_page(spte));
        break;
    }
    if (spte) {
        struct hstate *h = hstate_vma(vma);
        spinlock_t *ptl = huge_pte_lockptr(h, mm, spte);
        spin_lock(ptl);
        if (pud_none(*pud))
            pud_populate(mm, pud, (pmd_t *)((unsigned long)spte & PAGE_MASK));
        else
            put_page(virt_to_page(spte));
        spin_unlock(ptl);
    }
    pte_t *pte = (pte_t *)pmd_alloc(mm, pud, addr);
    mutex_unlock(&mapping->i_mmap_mutex);
    return pte;
}

int huge_pmd_unshare(struct mm_struct *mm, unsigned long *addr, pte_t *ptep)
{
    pgd_t *pgd = pgd_offset(mm, *addr);
    pud_t *pud = pud_offset(pgd, *addr);
    BUG_ON(page_count(virt_to_page(ptep)) == 0);
    if (page_count(virt_to_page(ptep)) == 1)
        return 0;
    pud_clear(pud);
    put_page(virt_to_page(ptep));
    // The caller's loop goes on after this 1 GiB range.
    *addr = ALIGN(*addr, PMD_SIZE * PTRS_PER_PMD) - PMD_SIZE;
    return 1;
}

pte_t *huge_pte_alloc(struct mm_struct *mm, unsigned long addr, unsigned long sz)
{
    pgd_t *pgd = pgd_offset(mm, addr);
    pud_t *pud = pud_offset(pgd, addr);
    pte_t *pte;
    if (sz == PGDIR_SIZE) {
        pte = (pte_t *)pud;
    } else {
        BUG_ON(sz != PMD_SIZE);
        if (pud_none(*pud))
            pte = huge_pmd_share(mm, addr, pud);
        else
            pte = (pte_t *)pmd_alloc(mm, pud, addr);
    }
    BUG_ON(pte && !pte_none(*pte) && !(pte->pte & _PAGE_PSE));
    return pte;
}

pte_t *huge_pte_offset(struct mm_struct *mm, unsigned long addr)
{
    pgd_t *pgd = pgd_offset(mm, addr);
    if (!pgd_present(*pgd))
        return nullptr;
    pud_t *pud = pud_offset(pgd, addr);
    if (!pud_present(*pud))
        return nullptr;
    if (pud_huge(*pud))
        return (pte_t *)pud;
    return (pte_t *)pmd_offset(pud, addr);
}

struct page *follow_huge_pmd(struct mm_struct *mm, unsigned long address, pmd_t *pmd, int write)
{
    pte_t pte = __pte(pmd_val(*pmd));
    if (!pte_present(pte))
        return nullptr;
    struct page *page = pfn_to_page(pte_pfn(pte));
    return page + ((address & ~PMD_MASK) >> PAGE_SHIFT);
}

struct page *follow_huge_pud(struct mm_struct *mm, unsigned long address, pud_t *pud, int write)
{
    pte_t pte = __pte(pud_val(*pud));
    if (!pte_present(pte))
        return nullptr;
    // Beyond 1024 pages the descriptors are found by frame number.
    return pfn_to_page(pte_pfn(pte) + ((address & ~PGDIR_MASK) >> PAGE_SHIFT));
}

int pmd_huge(pmd_t pmd)
{
    return !!(pmd_val(pmd) & _PAGE_PSE);
}

int pud_huge(pud_t pud)
{
    return !!(pud_val(pud) & _PAGE_PSE);
}

struct page *follow_huge_addr(struct mm_struct *mm, unsigned long address, int write)
{
    return (struct page *)ERR_PTR(-EINVAL);
}

unsigned long hugetlb_get_unmapped_area(struct file *file, unsigned long addr,
                                        unsigned long len, unsigned long pgoff,
                                        unsigned long flags)
{
    struct hstate *h = hstate_file(file);
    struct mm_struct *mm = current->mm;
    if (len & ~huge_page_mask(h))
        return -EINVAL;
    if (len > TASK_SIZE)
        return -ENOMEM;
    if (flags & MAP_FIXED) {
        if (addr & ~huge_page_mask(h))
            return -EINVAL;
        return addr;
    }
    if (addr) {
        // A hint near the top aligns up past it and wraps round to 0: that
        // is no hint, never a mapping at 0.
        unsigned long aligned = ALIGN(addr, huge_page_size(h));
        if (aligned >= addr && TASK_SIZE - len >= aligned) {
            struct vm_area_struct *vma = find_vma(mm, aligned);
            if (!vma || aligned + len <= vma->vm_start)
                return aligned;
        }
    }

    struct vm_unmapped_area_info info = {};
    info.length = len;
    info.align_mask = PAGE_MASK & ~huge_page_mask(h);
    if (mm->get_unmapped_area != arch_get_unmapped_area) {
        info.flags = VM_UNMAPPED_AREA_TOPDOWN;
        info.low_limit = PAGE_SIZE;
        info.high_limit = mm->mmap_base;
        addr = vm_unmapped_area(&info);
        if (!(addr & ~PAGE_MASK))
            return addr;
        // Not enough room below the base: the bottom-up search.
        info.flags = 0;
    }
    info.low_limit = TASK_UNMAPPED_BASE;
    info.high_limit = TASK_SIZE;
    return vm_unmapped_area(&info);
}

} // extern "C"
