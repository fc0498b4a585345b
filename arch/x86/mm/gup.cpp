// Pinning pages of the current task without mmap_sem: a walk of its page
// tables with interrupts off. Page-table pages and pages are freed only
// after a TLB-flush IPI this CPU must answer, so nothing the walk follows
// can go away under it. What the walk cannot take goes to the slow path.
#include <tovra/kernel.h>
#include <tovra/mm.h>
#include <tovra/sched.h>
#include <tovra/uaccess.h>
#include <tovra/export.h>
#include <x86/pgtable.h>
#include <x86/irqflags.h>
#include <tovra/highmem.h>

extern "C" {

// A concurrent update is never seen half-written: low word, high word, then
// the low word again.
static inline pte_t gup_get_pte(pte_t *ptep)
{
    volatile u32 *w = (volatile u32 *)ptep;
    u32 low, high;
    do {
        low = w[0];
        __asm__ __volatile__("" ::: "memory");
        high = w[1];
        __asm__ __volatile__("" ::: "memory");
    } while (low != w[0]);
    return __pte(((u64)high << 32) | low);
}

static int gup_pte_range(pmd_t pmd, unsigned long addr, unsigned long end, int write,
                         struct page **pages, int *nr)
{
    pteval_t mask = _PAGE_PRESENT | _PAGE_USER;
    if (write)
        mask |= _PAGE_RW;

    pte_t *ptep = pte_offset_map(&pmd, addr);
    do {
        pte_t pte = gup_get_pte(ptep);
        // Special entries (zero page, raw frames) have no page to pin.
        if ((pte_flags(pte) & (mask | _PAGE_SPECIAL)) != mask) {
            pte_unmap(ptep);
            return 0;
        }
        struct page *page = pfn_to_page(pte_pfn(pte));
        get_page(page);
        SetPageReferenced(page);
        pages[*nr] = page;
        (*nr)++;
    } while (ptep++, addr += PAGE_SIZE, addr != end);
    pte_unmap(ptep - 1);
    return 1;
}

// A 2 MiB entry: the head counts one reference per page taken, and each
// tail of a compound whose tails are counted gets its own pin too, as
// put_page gives back both.
static int gup_huge_pmd(pmd_t pmd, unsigned long addr, unsigned long end, int write,
                        struct page **pages, int *nr)
{
    pmdval_t mask = _PAGE_PRESENT | _PAGE_USER;
    if (write)
        mask |= _PAGE_RW;
    if ((pmd_flags(pmd) & mask) != mask)
        return 0;

    struct page *head = pmd_page(pmd);
    struct page *page = head + ((addr & ~PMD_MASK) >> PAGE_SHIFT);
    const bool tail_pins = PageHead(head) && __compound_tail_refcounted(head);
    int refs = 0;
    do {
        if (tail_pins && PageTail(page))
            atomic_inc(&page->_mapcount);
        pages[*nr] = page;
        (*nr)++;
        page++;
        refs++;
    } while (addr += PAGE_SIZE, addr != end);
    atomic_add(refs, &head->_count);
    SetPageReferenced(head);
    return 1;
}

static int gup_pmd_range(pud_t pud, unsigned long addr, unsigned long end, int write,
                         struct page **pages, int *nr)
{
    pmd_t *pmdp = pmd_offset(&pud, addr);
    unsigned long next;
    do {
        pmd_t pmd = *pmdp;
        next = pmd_addr_end(addr, end);
        if (pmd_none(pmd))
            return 0;
        if (pmd_large(pmd)) {
            if (!gup_huge_pmd(pmd, addr, next, write, pages, nr))
                return 0;
        } else if (!gup_pte_range(pmd, addr, next, write, pages, nr)) {
            return 0;
        }
    } while (pmdp++, addr = next, addr != end);
    return 1;
}

static int gup_pud_range(pgd_t pgd, unsigned long addr, unsigned long end, int write,
                         struct page **pages, int *nr)
{
    pud_t pud = *pud_offset(&pgd, addr);
    if (pud_none(pud))
        return 0;
    // A large top-level entry is walked like a large middle one.
    if ((pud_val(pud) & (_PAGE_PRESENT | _PAGE_PSE)) == (_PAGE_PRESENT | _PAGE_PSE))
        return gup_huge_pmd(__pmd(pud_val(pud)), addr, end, write, pages, nr);
    return gup_pmd_range(pud, addr, end, write, pages, nr);
}

// Interrupts are off; returns the pages pinned from addr before the first
// entry it could not take.
static int gup_walk(struct mm_struct *mm, unsigned long addr, unsigned long end, int write,
                    struct page **pages)
{
    int nr = 0;
    pgd_t *pgdp = pgd_offset(mm, addr);
    unsigned long next;
    do {
        pgd_t pgd = *pgdp;
        next = pgd_addr_end(addr, end);
        if (pgd_none(pgd))
            break;
        if (!gup_pud_range(pgd, addr, next, write, pages, &nr))
            break;
    } while (pgdp++, addr = next, addr != end);
    return nr;
}

// Usable with interrupts disabled; never sleeps. The number pinned.
int __get_user_pages_fast(unsigned long start, int nr_pages, int write, struct page **pages)
{
    struct mm_struct *mm = current->mm;
    start &= PAGE_MASK;
    unsigned long len = (unsigned long)nr_pages << PAGE_SHIFT;

    if (nr_pages <= 0 || !mm)
        return 0;
    if (!access_ok(write ? VERIFY_WRITE : VERIFY_READ, user_ptr<void>(start), len))
        return 0;
    unsigned long flags;
    local_irq_save(flags);
    int nr = gup_walk(mm, start, start + len, write, pages);
    local_irq_restore(flags);
    return nr;
}
EXPORT_SYMBOL(__get_user_pages_fast);

// May sleep. The number pinned, or the slow path's error when none was.
int get_user_pages_fast(unsigned long start, int nr_pages, int write, struct page **pages)
{
    struct mm_struct *mm = current->mm;
    int nr = 0;

    start &= PAGE_MASK;
    unsigned long len = (unsigned long)nr_pages << PAGE_SHIFT;
    unsigned long end = start + len;
    if (nr_pages <= 0)
        return 0;
    if (!mm)
        return -EFAULT;

    if (end > start) {
        local_irq_disable();
        nr = gup_walk(mm, start, end, write, pages);
        local_irq_enable();
        if (nr == nr_pages)
            return nr;
    }

    start += (unsigned long)nr << PAGE_SHIFT;
    pages += nr;
    down_read(&mm->mmap_sem);
    long ret = get_user_pages(current, mm, start, (unsigned long)(nr_pages - nr), write, 0, pages,
                              nullptr);
    up_read(&mm->mmap_sem);
    if (nr > 0)
        return ret < 0 ? nr : nr + (int)ret;
    return (int)ret;
}
EXPORT_SYMBOL(get_user_pages_fast);

} // extern "C"
