#pragma once
// The paravirtual guest's global state and its page-table entry helpers.
#include <tovra/types.h>
#include <tovra/xen/xen.h>
#include <x86/pgtable_types.h>
#include <x86/paravirt_types.h>
// _PAGE_IOMAP: on a paravirtual guest the entry's frame is already a
// machine frame.
#include <x86/pat.h>

struct mm_struct;
struct cpumask;
struct page;

// Levels of a page-table page, as the walk reports them.
enum pt_level {
    PT_PGD = 0,
    PT_PUD = 1,
    PT_PMD = 2,
    PT_PTE = 3,
};

// The end of the user part of an address space.
#define USER_LIMIT 0xC0000000UL

extern "C" {
pteval_t pte_pfn_to_mfn(pteval_t val);
pteval_t pte_mfn_to_pfn(pteval_t val);
pte_t xen_make_pte(pteval_t val);
pteval_t xen_pte_val(pte_t pte);
pmd_t xen_make_pmd(pmdval_t val);
pmdval_t xen_pmd_val(pmd_t pmd);
pgd_t xen_make_pgd(pgdval_t val);
pgdval_t xen_pgd_val(pgd_t pgd);

// The machine address of a direct-map address (an all-ones frame when its
// PFN has none).
u64 virt_to_machine(const void *vaddr);

// Queued when this CPU is in lazy-MMU mode; false otherwise.
bool xen_batched_set_pte(pte_t *ptep, pte_t pteval);
void xen_set_pte(pte_t *ptep, pte_t pteval);
void xen_set_pte_at(struct mm_struct *mm, unsigned long addr, pte_t *ptep, pte_t pteval);
void xen_pte_clear(struct mm_struct *mm, unsigned long addr, pte_t *ptep);
pte_t xen_ptep_modify_prot_start(struct mm_struct *mm, unsigned long addr, pte_t *ptep);
void xen_ptep_modify_prot_commit(struct mm_struct *mm, unsigned long addr, pte_t *ptep,
                                 pte_t pte);
void xen_set_pte_init(pte_t *ptep, pte_t pte);
void xen_set_pte_atomic(pte_t *ptep, pte_t pte);

unsigned long xen_read_cr3(void);
void xen_write_cr3(unsigned long cr3);
void xen_leave_lazy_mmu(void);

void xen_flush_tlb(void);
void xen_flush_tlb_single(unsigned long addr);
void xen_flush_tlb_all(void);
void xen_flush_tlb_others(const struct cpumask *cpus, struct mm_struct *mm,
                          unsigned long start, unsigned long end);

// Calls func for every table page below limit (the top level last) and ORs
// the results. The callers hold the address space's page_table_lock.
int __xen_pgd_walk(struct mm_struct *mm, pgd_t *pgd,
                   int (*func)(struct mm_struct *mm, struct page *, enum pt_level),
                   unsigned long limit);
// 1 when the page is in high memory and unused kmaps must be flushed.
int xen_pin_page(struct mm_struct *mm, struct page *page, enum pt_level level);
int xen_unpin_page(struct mm_struct *mm, struct page *page, enum pt_level level);
// Queues the pin or unpin command on the frame of pfn in the open batch.
void xen_do_pin(unsigned command, unsigned long pfn);
void __xen_pgd_pin(struct mm_struct *mm, pgd_t *pgd);
void __xen_pgd_unpin(struct mm_struct *mm, pgd_t *pgd);
// Table pages added to or removed from an address space whose top level is
// pinned.
void xen_alloc_pte(struct mm_struct *mm, unsigned long pfn);
void xen_alloc_pmd(struct mm_struct *mm, unsigned long pfn);
void xen_release_pte(unsigned long pfn);
void xen_release_pmd(unsigned long pfn);

// Exchanges the 2^order pages at pstart for machine-contiguous frames below
// 2^address_bits; 0 with the region's machine address in *dma_handle, or
// -ENOMEM with the old frames back. May not be called with the lock held.
int xen_create_contiguous_region(phys_addr_t pstart, unsigned int order,
                                 unsigned int address_bits, dma_addr_t *dma_handle);
void xen_destroy_contiguous_region(phys_addr_t pstart, unsigned int order);

// Upper-level writes: a plain store while the page holding the entry is not
// pinned, else an mmu_update request (batched in lazy-MMU mode).
void xen_set_pmd(pmd_t *ptr, pmd_t val);
void xen_set_pmd_hyper(pmd_t *ptr, pmd_t val);
void xen_pmd_clear(pmd_t *pmdp);
void xen_set_pud(pud_t *ptr, pud_t val);
void xen_set_pud_hyper(pud_t *ptr, pud_t val);
// CR2 from this CPU's vcpu_info record (the direct form once the record
// is the CPU's own).
PV_ABI unsigned long xen_read_cr2(void);
PV_ABI void xen_write_cr2(unsigned long cr2);
PV_ABI unsigned long xen_read_cr2_direct(void);
// A new program's (activate) or a fork's (dup) tables pinned under the
// address space's page_table_lock; a new top level is never pinned.
void xen_activate_mm(struct mm_struct *prev, struct mm_struct *next);
void xen_dup_mmap(struct mm_struct *oldmm, struct mm_struct *mm);
int xen_pgd_alloc(struct mm_struct *mm);
void xen_pgd_free(struct mm_struct *mm, pgd_t *pgd);
// Pin every unpinned top level on the list of top levels (marked
// save-pinned), and unpin exactly those; both under pgd_lock.
void xen_mm_pin_all(void);
void xen_mm_unpin_all(void);
// One kernel page's direct-map entry with RW cleared or set (quietly
// nothing when the page has no entry); a refusal is fatal.
void make_lowmem_page_readonly(void *vaddr);
void make_lowmem_page_readwrite(void *vaddr);

// The operation table (xen_init_mmu_ops, in xen-ops.h) and the boot tables.
struct vm_area_struct;
extern char dummy_mapping[];
extern pmd_t *initial_kernel_pmd;
extern pmd_t *swapper_kernel_pmd;
extern pte_t *level1_ident_pgt;
void xen_set_fixmap(unsigned idx, phys_addr_t phys, pgprot_t prot);
void xen_write_cr3_init(unsigned long cr3);
void xen_pagetable_init(void);
void xen_post_allocator_init(void);
// update_va_mapping of addr to its own frame; a refusal is fatal.
void set_page_prot(void *addr, pteval_t prot);
// One mmuext_op on the PFN's frame; a refusal is fatal.
void pin_pagetable_pfn(unsigned cmd, unsigned long pfn);
int xen_pgd_walk(struct mm_struct *mm,
                 int (*func)(struct mm_struct *mm, struct page *, enum pt_level),
                 unsigned long limit);
void xen_alloc_pte_init(struct mm_struct *mm, unsigned long pfn);
void xen_alloc_pmd_init(struct mm_struct *mm, unsigned long pfn);
void xen_release_pte_init(unsigned long pfn);
void xen_release_pmd_init(unsigned long pfn);
// Run on each CPU that may still hold mm's table, then unpin it.
void drop_other_mm_ref(void *info);
void xen_exit_mmap(struct mm_struct *mm);

// Foreign frames: a privileged-control driver maps another domain's
// frames into a VM_IO | VM_PFNMAP area.
int xen_remap_domain_mfn_range(struct vm_area_struct *vma, unsigned long addr,
                               unsigned long mfn, int nr, pgprot_t prot, unsigned domid,
                               struct page **pages);
int xen_unmap_domain_mfn_range(struct vm_area_struct *vma, int nr, struct page **pages);
void xen_set_domain_pte(pte_t *ptep, pte_t pteval, unsigned domid);
void set_pte_mfn(unsigned long vaddr, unsigned long mfn, pgprot_t prot);
unsigned long arbitrary_virt_to_mfn(const void *vaddr);
}
