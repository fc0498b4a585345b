#pragma once
// Attribute changes of kernel mappings: protection and memory type of
// ranges of kernel virtual memory, with the direct-map alias kept in step.
// All may sleep; none may be called with interrupts disabled.
#include <tovra/types.h>
#include <x86/pgtable_types.h>

struct page;
struct seq_file;

// cpa_data.flags, also the in_flag of change_page_attr_set_clr.
#define CPA_FLUSHTLB    0x1
#define CPA_ARRAY       0x2
#define CPA_PAGES_ARRAY 0x4

extern "C" {
// Pages of each size in the direct map, by page level; under pgd_lock.
extern unsigned long direct_pages_count[PG_LEVEL_NUM];
void update_page_count(int level, unsigned long pages);
void arch_report_meminfo(struct seq_file *m);

int change_page_attr_set_clr(unsigned long *addr, int numpages, pgprot_t mask_set,
                             pgprot_t mask_clr, int force_split, int in_flag,
                             struct page **pages);

int _set_memory_uc(unsigned long addr, int numpages);
int _set_memory_wc(unsigned long addr, int numpages);
int _set_memory_wb(unsigned long addr, int numpages);
int set_memory_uc(unsigned long addr, int numpages);
int set_memory_wc(unsigned long addr, int numpages);
int set_memory_wb(unsigned long addr, int numpages);
int set_memory_x(unsigned long addr, int numpages);
int set_memory_nx(unsigned long addr, int numpages);
int set_memory_ro(unsigned long addr, int numpages);
int set_memory_rw(unsigned long addr, int numpages);
int set_memory_np(unsigned long addr, int numpages);
int set_memory_4k(unsigned long addr, int numpages);

int set_memory_array_uc(unsigned long *addr, int addrinarray);
int set_memory_array_wc(unsigned long *addr, int addrinarray);
int set_memory_array_wb(unsigned long *addr, int addrinarray);

int set_pages_array_uc(struct page **pages, int addrinarray);
int set_pages_array_wc(struct page **pages, int addrinarray);
int set_pages_array_wb(struct page **pages, int addrinarray);

int set_pages_uc(struct page *page, int numpages);
int set_pages_wb(struct page *page, int numpages);
int set_pages_x(struct page *page, int numpages);
int set_pages_nx(struct page *page, int numpages);
int set_pages_ro(struct page *page, int numpages);
int set_pages_rw(struct page *page, int numpages);

// The entry of init_mm's table that maps address and its level (enum
// pg_level); NULL when a level is absent.
pte_t *lookup_address(unsigned long address, unsigned int *level);
phys_addr_t slow_virt_to_phys(void *addr);

void clflush_cache_range(void *vaddr, unsigned int size);

// numpages frames from pfn at address in the separate table pgd (its
// top-level page is the caller's), with present and page_flags (entry bits:
// NX is bit 63) and executable unless page_flags has NX; 2 MiB entries where
// address and frame are both aligned. -EINVAL when the processor has no
// no-execute or the range is not whole pages inside the address space; -1
// when a table page cannot be allocated or a 2 MiB entry there would be cut
// (nothing of the range stays mapped then); 0 when done. May sleep.
int kernel_map_pages_in_pgd(pgd_t *pgd, u64 pfn, unsigned long address, unsigned numpages,
                            pteval_t page_flags);
// Removes such a range, freeing the middle and page tables it empties.
void kernel_unmap_pages_in_pgd(pgd_t *root, unsigned long address, unsigned numpages);

// Kernel image: text and read-only data write-protected, data not executable.
void mark_rodata_ro(void);
void set_kernel_text_rw(void);
void set_kernel_text_ro(void);
extern int kernel_set_to_readonly;
}
