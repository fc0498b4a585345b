// Recognising and placing huge-page mappings. Huge pages are found
// through the page tables, never by address.
#include <tovra/mm.h>
#include <tovra/errno.h>
#include <x86/pgtable.h>

extern "C" {

unsigned long hugetlb_get_unmapped_area(struct file *file, unsigned long addr,
                                        unsigned long len, unsigned long pgoff,
                                        unsigned long flags)
{
    // FIXME(#34): placement aligned to the file's huge-page
    // size (hint, fixed address, the two layouts' searches). No huge-page
    // file system exists yet, so no file reaches here.
    return -EINVAL;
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

} // extern "C"
