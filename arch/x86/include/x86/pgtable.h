#pragma once
// Page-table entries as the rest of the kernel sees them: values, tests,
// frame conversions, level walks and stores.
#include <x86/page.h>
#include <x86/pgtable_types.h>
#include <x86/pgtable-3level.h>
#include <x86/pgtable_32.h>
#include <x86/paravirt.h>

#ifndef __ASSEMBLER__
#include <tovra/types.h>

struct mm_struct;
struct page;

static inline pteval_t pte_val(pte_t pte) { return pte.pte; }
static inline pmdval_t pmd_val(pmd_t pmd) { return pmd.pmd; }
static inline pgdval_t pgd_val(pgd_t pgd) { return pgd.pgd; }
static inline pudval_t pud_val(pud_t pud) { return pud.pgd.pgd; }
static inline pte_t __pte(pteval_t v) { return (pte_t){ v }; }
static inline pmd_t __pmd(pmdval_t v) { return (pmd_t){ v }; }
static inline pgd_t __pgd(pgdval_t v) { return (pgd_t){ v }; }
static inline pud_t __pud(pudval_t v) { return (pud_t){ { v } }; }
// An entry rebuilt from its stored value, with no paravirtual conversion.
static inline pte_t native_make_pte(pteval_t v) { return (pte_t){ v }; }
static inline pmd_t native_make_pmd(pmdval_t v) { return (pmd_t){ v }; }
static inline pgd_t native_make_pgd(pgdval_t v) { return (pgd_t){ v }; }

static inline pteval_t pte_flags(pte_t pte) { return pte.pte & PTE_FLAGS_MASK; }
static inline pmdval_t pmd_flags(pmd_t pmd) { return pmd.pmd & PTE_FLAGS_MASK; }

// A present protection loses the bits this processor does not accept.
static inline pgprotval_t massage_pgprot(pgprot_t prot)
{
    pgprotval_t v = pgprot_val(prot);
    if (v & _PAGE_PRESENT)
        v &= __supported_pte_mask;
    return v;
}

static inline pte_t pfn_pte(unsigned long pfn, pgprot_t prot)
{
    return __pte(((u64)pfn << PAGE_SHIFT) | massage_pgprot(prot));
}
static inline pmd_t pfn_pmd(unsigned long pfn, pgprot_t prot)
{
    return __pmd(((u64)pfn << PAGE_SHIFT) | massage_pgprot(prot));
}
static inline unsigned long pte_pfn(pte_t pte)
{
    return (unsigned long)((pte.pte & PTE_PFN_MASK) >> PAGE_SHIFT);
}
static inline pgprot_t pte_pgprot(pte_t pte) { return __pgprot(pte_flags(pte)); }

static inline bool pte_none(pte_t pte) { return !pte.pte; }
static inline bool pte_present(pte_t pte) { return pte.pte & (_PAGE_PRESENT | _PAGE_PROTNONE); }
static inline bool pte_write(pte_t pte) { return pte.pte & _PAGE_RW; }
static inline bool pte_exec(pte_t pte) { return !(pte.pte & _PAGE_NX); }
static inline bool pte_dirty(pte_t pte) { return pte.pte & _PAGE_DIRTY; }
static inline bool pte_young(pte_t pte) { return pte.pte & _PAGE_ACCESSED; }
static inline bool pte_global(pte_t pte) { return pte.pte & _PAGE_GLOBAL; }
static inline bool pte_same(pte_t a, pte_t b) { return a.pte == b.pte; }
static inline pte_t pte_set_flags(pte_t pte, pteval_t set) { return __pte(pte.pte | set); }
static inline pte_t pte_clear_flags(pte_t pte, pteval_t clear) { return __pte(pte.pte & ~clear); }
static inline pte_t pte_wrprotect(pte_t pte) { return pte_clear_flags(pte, _PAGE_RW); }
static inline pte_t pte_mkwrite(pte_t pte) { return pte_set_flags(pte, _PAGE_RW); }
static inline pte_t pte_mkexec(pte_t pte) { return pte_clear_flags(pte, _PAGE_NX); }
static inline pte_t pte_mkclean(pte_t pte) { return pte_clear_flags(pte, _PAGE_DIRTY); }
static inline pte_t pte_mkdirty(pte_t pte) { return pte_set_flags(pte, _PAGE_DIRTY); }
static inline pte_t pte_mkold(pte_t pte) { return pte_clear_flags(pte, _PAGE_ACCESSED); }
static inline pte_t pte_mkyoung(pte_t pte) { return pte_set_flags(pte, _PAGE_ACCESSED); }
// Bits an entry keeps when its protection changes: the frame, caching,
// accessed, dirty, special and soft-dirty bits.
#define _PAGE_CHG_MASK  (PTE_PFN_MASK | _PAGE_PCD | _PAGE_PWT | _PAGE_SPECIAL | _PAGE_ACCESSED | \
                         _PAGE_DIRTY | _PAGE_SOFT_DIRTY)
static inline pte_t pte_modify(pte_t pte, pgprot_t prot)
{
    return __pte((pte.pte & _PAGE_CHG_MASK) | (massage_pgprot(prot) & ~_PAGE_CHG_MASK));
}

static inline bool pmd_none(pmd_t pmd) { return !pmd.pmd; }
// Present, a 2 MiB page, or a no-access mapping.
static inline bool pmd_present(pmd_t pmd)
{
    return pmd.pmd & (_PAGE_PRESENT | _PAGE_PROTNONE | _PAGE_PSE);
}
static inline bool pmd_large(pmd_t pmd) { return pmd.pmd & _PAGE_PSE; }
static inline unsigned long pmd_pfn(pmd_t pmd)
{
    u64 mask = pmd_large(pmd) ? PMD_PFN_MASK : PTE_PFN_MASK;
    return (unsigned long)((pmd.pmd & mask) >> PAGE_SHIFT);
}
// The page table a non-large middle entry points at.
static inline unsigned long pmd_page_vaddr(pmd_t pmd)
{
    return (unsigned long)__va((unsigned long)(pmd.pmd & PTE_PFN_MASK));
}
#define pmd_page(pmd)   pfn_to_page(pmd_pfn(pmd))

static inline bool pgd_none(pgd_t pgd) { return !pgd.pgd; }
static inline bool pgd_present(pgd_t pgd) { return pgd.pgd & _PAGE_PRESENT; }
static inline bool pud_none(pud_t pud) { return !pud_val(pud); }
static inline bool pud_present(pud_t pud) { return pud_val(pud) & _PAGE_PRESENT; }
static inline unsigned long pud_page_vaddr(pud_t pud)
{
    return (unsigned long)__va((unsigned long)(pud_val(pud) & PTE_PFN_MASK));
}

// Level indices: address bits 30-31, 21-29 and 12-20.
static inline unsigned int pgd_index(unsigned long addr) { return (addr >> PGDIR_SHIFT) & (PTRS_PER_PGD - 1); }
static inline unsigned int pmd_index(unsigned long addr) { return (addr >> PMD_SHIFT) & (PTRS_PER_PMD - 1); }
static inline unsigned int pte_index(unsigned long addr) { return (addr >> PAGE_SHIFT) & (PTRS_PER_PTE - 1); }

static inline pgd_t *pgd_offset_pgd(pgd_t *pgd, unsigned long addr) { return pgd + pgd_index(addr); }
#define pgd_offset_k(addr)  pgd_offset_pgd(swapper_pg_dir, (addr))
static inline pud_t *pud_offset(pgd_t *pgd, unsigned long addr) { return (pud_t *)pgd; }
static inline pmd_t *pmd_offset(pud_t *pud, unsigned long addr)
{
    return (pmd_t *)pud_page_vaddr(*pud) + pmd_index(addr);
}
static inline pte_t *pte_offset_kernel(pmd_t *pmd, unsigned long addr)
{
    return (pte_t *)pmd_page_vaddr(*pmd) + pte_index(addr);
}

// Stores. The mm and address arguments matter to a paravirtual back end
// only; on bare hardware these are plain memory writes.
static inline void set_pte(pte_t *ptep, pte_t pte) { native_set_pte(ptep, pte); }
static inline void set_pte_atomic(pte_t *ptep, pte_t pte) { native_set_pte_atomic(ptep, pte); }
static inline void set_pte_at(struct mm_struct *mm, unsigned long addr, pte_t *ptep, pte_t pte)
{
    native_set_pte(ptep, pte);
}
static inline void pte_clear(struct mm_struct *mm, unsigned long addr, pte_t *ptep)
{
    native_pte_clear(ptep);
}
static inline void set_pmd(pmd_t *pmdp, pmd_t pmd) { native_set_pmd(pmdp, pmd); }
static inline void pmd_clear(pmd_t *pmdp) { native_pmd_clear(pmdp); }
// A changed top-level entry takes effect only at the next CR3 load.
static inline void set_pud(pud_t *pudp, pud_t pud) { native_set_pud(pudp, pud); }
static inline void pud_clear(pud_t *pudp) { native_pud_clear(pudp); }

// ---- User page tables ----
struct vm_area_struct;

// A middle entry pointing at a page table has exactly these flags (the
// user bit aside) and no bit above the frame.
static inline bool pmd_bad(pmd_t pmd)
{
    return ((u32)pmd.pmd & 0xfff & ~_PAGE_USER) != _KERNPG_TABLE || (u32)(pmd.pmd >> 32) > 0xfff;
}
static inline bool pgd_bad(pgd_t pgd)
{
    return ((u32)pgd.pgd & 0xf98) || (u32)(pgd.pgd >> 32) > 0xfff;
}
static inline bool pud_bad(pud_t pud) { return pgd_bad(pud.pgd); }

static inline bool pte_special(pte_t pte) { return pte.pte & _PAGE_SPECIAL; }
static inline pte_t pte_mkspecial(pte_t pte) { return pte_set_flags(pte, _PAGE_SPECIAL); }
static inline bool pte_soft_dirty(pte_t pte) { return pte.pte & _PAGE_SOFT_DIRTY; }
static inline pte_t pte_mksoft_dirty(pte_t pte) { return pte_set_flags(pte, _PAGE_SOFT_DIRTY); }
static inline bool pte_user(pte_t pte) { return pte.pte & _PAGE_USER; }
static inline bool pte_protnone(pte_t pte)
{
    return (pte.pte & (_PAGE_PRESENT | _PAGE_PROTNONE)) == _PAGE_PROTNONE;
}

// Non-present entries: file entries and swap entries.
static inline bool pte_file(pte_t pte) { return (u32)pte.pte & _PAGE_FILE; }
static inline unsigned long pte_to_pgoff(pte_t pte) { return (unsigned long)(pte.pte >> 32); }
static inline pte_t pgoff_to_pte(unsigned long off) { return __pte(((u64)off << 32) | _PAGE_FILE); }
#define PTE_FILE_MAX_BITS   32
// Not empty, not present, not a file entry: a swap or migration entry.
static inline bool is_swap_pte(pte_t pte)
{
    return !pte_none(pte) && !pte_present(pte) && !pte_file(pte);
}
// The swap-entry word of a swap PTE (type in bits 0-4, offset above).
static inline unsigned long pte_swp_val(pte_t pte) { return (unsigned long)(pte.pte >> 32); }
static inline pte_t swp_val_pte(unsigned long val) { return __pte((u64)val << 32); }
#define SWP_TYPE_BITS       5
#define __swp_type_val(v)   ((v) & ((1UL << SWP_TYPE_BITS) - 1))
#define __swp_offset_val(v) ((v) >> SWP_TYPE_BITS)

// Reads and clears an entry in one exchange of its lower half, so that an
// accessed or dirty bit the processor sets meanwhile is not lost.
static inline pte_t native_ptep_get_and_clear(pte_t *ptep)
{
    volatile u32 *p = (volatile u32 *)ptep;
    u32 lo = __atomic_exchange_n(&p[0], 0u, __ATOMIC_SEQ_CST);
    u32 hi = p[1];
    p[1] = 0;
    return __pte(((u64)hi << 32) | lo);
}
static inline pte_t ptep_get_and_clear(struct mm_struct *mm, unsigned long addr, pte_t *ptep)
{
    return native_ptep_get_and_clear(ptep);
}
// full: the whole space is torn down and no processor uses it any more.
static inline pte_t ptep_get_and_clear_full(struct mm_struct *mm, unsigned long addr,
                                            pte_t *ptep, int full)
{
    if (full) {
        pte_t pte = *ptep;
        native_pte_clear(ptep);
        return pte;
    }
    return native_ptep_get_and_clear(ptep);
}
static inline void ptep_set_wrprotect(struct mm_struct *mm, unsigned long addr, pte_t *ptep)
{
    __atomic_fetch_and((volatile u32 *)ptep, ~(u32)_PAGE_RW, __ATOMIC_SEQ_CST);
}
// Nothing to do on this processor: its TLB is filled by hardware walks.
static inline void update_mmu_cache(struct vm_area_struct *vma, unsigned long addr, pte_t *ptep) {}

#define mk_pte(page, prot)  pfn_pte(page_to_pfn(page), (prot))
#define pgd_offset(mm, addr) pgd_offset_pgd((mm)->pgd, (addr))
// A user page table may live in high memory: map it for the access.
// Macros so that users bring <tovra/highmem.h>.
#define pte_offset_map(pmd, addr) \
    ((pte_t *)kmap_atomic(pmd_page(*(pmd))) + pte_index(addr))
#define pte_unmap(pte)      kunmap_atomic((void *)(pte))
// The same under the table's lock, which keeps the task on its CPU
// (pte_offset_map_lock and pte_unmap_unlock).
#define pte_offset_map_locked(pmd, addr) \
    ((pte_t *)kmap_atomic_locked(pmd_page(*(pmd))) + pte_index(addr))
#define pte_unmap_locked(pte) kunmap_atomic_locked((void *)(pte))

extern "C" {
// The entry of addr in the table pmd points to, read once without the
// table's lock (its halves belong together, the value may be stale); the
// table is mapped only for the read.
pte_t read_pte_at(pmd_t *pmd, unsigned long addr);
// Whether entry differs from *ptep; stores it when it does and dirty is set.
int ptep_set_access_flags(struct vm_area_struct *vma, unsigned long address, pte_t *ptep,
                          pte_t entry, int dirty);
int ptep_test_and_clear_young(struct vm_area_struct *vma, unsigned long addr, pte_t *ptep);
int ptep_clear_flush_young(struct vm_area_struct *vma, unsigned long address, pte_t *ptep);
// Takes and clears the entry; flushes its translation if it was present.
pte_t ptep_clear_flush(struct vm_area_struct *vma, unsigned long address, pte_t *ptep);
void pmd_clear_bad(pmd_t *pmd);
void pgd_clear_bad(pgd_t *pgd);
void pud_clear_bad(pud_t *pud);
}

// Walk helpers: true for an empty entry, and for a corrupt one after it
// was reported and cleared.
static inline bool pgd_none_or_clear_bad(pgd_t *pgd)
{
    if (pgd_none(*pgd))
        return true;
    if (__builtin_expect(pgd_bad(*pgd), 0)) {
        pgd_clear_bad(pgd);
        return true;
    }
    return false;
}
static inline bool pud_none_or_clear_bad(pud_t *pud)
{
    if (pud_none(*pud))
        return true;
    if (__builtin_expect(pud_bad(*pud), 0)) {
        pud_clear_bad(pud);
        return true;
    }
    return false;
}
static inline bool pmd_none_or_clear_bad(pmd_t *pmd)
{
    if (pmd_none(*pmd))
        return true;
    if (__builtin_expect(pmd_bad(*pmd), 0)) {
        pmd_clear_bad(pmd);
        return true;
    }
    return false;
}
// The end of the current level's slot containing addr, capped at end.
static inline unsigned long pgd_addr_end(unsigned long addr, unsigned long end)
{
    unsigned long boundary = (addr + PGDIR_SIZE) & PGDIR_MASK;
    return boundary - 1 < end - 1 ? boundary : end;
}
static inline unsigned long pud_addr_end(unsigned long addr, unsigned long end) { return end; }
static inline unsigned long pmd_addr_end(unsigned long addr, unsigned long end)
{
    unsigned long boundary = (addr + PMD_SIZE) & PMD_MASK;
    return boundary - 1 < end - 1 ? boundary : end;
}

// ---- Protection changes ----
static inline pgprot_t pgprot_modify(pgprot_t oldprot, pgprot_t newprot)
{
    return __pgprot((pgprot_val(oldprot) & _PAGE_CHG_MASK) | (pgprot_val(newprot) & ~_PAGE_CHG_MASK));
}
// An entry taken out for a protection change, and put back: the processor
// cannot set accessed or dirty in between.
static inline pte_t ptep_modify_prot_start(struct mm_struct *mm, unsigned long addr, pte_t *ptep)
{
    return ptep_get_and_clear(mm, addr, ptep);
}
static inline void ptep_modify_prot_commit(struct mm_struct *mm, unsigned long addr, pte_t *ptep,
                                           pte_t pte)
{
    set_pte_at(mm, addr, ptep, pte);
}

#endif
