#pragma once
// The kernel's virtual space on the 32-bit kernel, from the bottom up: the
// direct map of low memory from PAGE_OFFSET to high_memory, an 8 MiB gap,
// the vmalloc area, two guard pages, the 2 MiB persistent-kmap window and
// the fixmap below __FIXADDR_TOP.
#include <x86/page.h>
#include <x86/pgtable-3level.h>
#include <x86/fixmap.h>

#define VMALLOC_OFFSET  (8UL << 20)
#define LAST_PKMAP      512
#define LAST_PKMAP_MASK (LAST_PKMAP - 1)
#define PKMAP_NR(virt)  (((virt) - PKMAP_BASE) >> PAGE_SHIFT)
#define PKMAP_ADDR(nr)  (PKMAP_BASE + ((nr) << PAGE_SHIFT))

#ifndef __ASSEMBLER__
#define PKMAP_BASE      ((FIXADDR_BOOT_START - PAGE_SIZE * (LAST_PKMAP + 1)) & PMD_MASK)
#define VMALLOC_START   ((((unsigned long)high_memory + VMALLOC_OFFSET)) & ~(VMALLOC_OFFSET - 1))
#define VMALLOC_END     (PKMAP_BASE - 2 * PAGE_SIZE)
#define MODULES_VADDR   VMALLOC_START
#define MODULES_END     VMALLOC_END
#define MODULES_LEN     (MODULES_VADDR - MODULES_END)

// <x86/page.h> computes MAXMEM from these sizes before this header exists.
static_assert(((unsigned long)__end_of_fixed_addresses + LAST_PKMAP + 1) << PAGE_SHIFT == 0x5cc000);

// Top-level entries from this index on map the kernel's quarter.
#define KERNEL_PGD_BOUNDARY (PAGE_OFFSET >> PGDIR_SHIFT)
#define KERNEL_PGD_PTRS     (PTRS_PER_PGD - KERNEL_PGD_BOUNDARY)

extern "C" {
// The kernel's reference top-level table (init_mm's), the boot head's
// table the secondary CPUs start on, and their shared kernel middle table.
extern pgd_t swapper_pg_dir[];
extern pgd_t initial_page_table[];
extern pmd_t initial_pg_pmd[];
extern pte_t initial_pg_fixmap[];

// Set by paging_init: the page table behind the persistent-kmap window,
// the entry of slot FIX_KMAP_BEGIN (slot idx uses kmap_pte - idx), and the
// protection of atomic kmaps.
extern pte_t *pkmap_page_table;
extern pte_t *kmap_pte;
extern pgprot_t kmap_prot;

// Stores pteval into the kernel entry of vaddr (0 clears it) and
// invalidates that page on this CPU. The levels above must exist.
void set_pte_vaddr(unsigned long vaddr, pte_t pteval);
// Installs a 2 MiB mapping of pfn at vaddr in swapper_pg_dir; a misaligned
// vaddr or pfn is reported and ignored.
void set_pmd_pfn(unsigned long vaddr, unsigned long pfn, pgprot_t flags);
// The kernel entry of vaddr in swapper_pg_dir, its middle table and page
// table created from boot memory when missing; start-up only.
pte_t *populate_extra_pte(unsigned long vaddr);
// Page tables for every middle entry of [start, end) in pgd_base.
void page_table_range_init(unsigned long start, unsigned long end, pgd_t *pgd_base);
void early_ioremap_page_table_range_init(void);
void native_pagetable_init(void);
void paging_init(void);
// True for a direct-map address backed by a valid frame.
bool __virt_addr_valid(unsigned long addr);
// The vmalloc area's start (from high_memory) is known.
extern bool __vmalloc_start_set;

// The direct map. max_low_pfn_mapped: highest mapped frame below 4 GiB;
// min_pfn_mapped: lowest mapped frame that boot page tables may use;
// after_bootmem: the page allocator serves page tables; page_size_mask:
// the page sizes the processor allows (bits PG_LEVEL_*).
extern unsigned long max_low_pfn_mapped, min_pfn_mapped;
extern int after_bootmem;
extern int page_size_mask;
// Maps all low memory, 2 MiB pages where possible; start-up only.
void init_mem_mapping(void);
// Maps physical [start, end) into the direct map; returns the frame after
// the last piece mapped.
unsigned long init_memory_mapping(unsigned long start, unsigned long end);
unsigned long kernel_physical_mapping_init(unsigned long start, unsigned long end,
                                           unsigned long page_size_mask);
// One recorded direct-map range contains all of [start_pfn, end_pfn).
bool pfn_range_is_mapped(unsigned long start_pfn, unsigned long end_pfn);
void early_alloc_pgt_buf(void);
// Pattern test of the free memory in [start, end) ("memtest="); bad words
// are reserved.
void early_memtest(phys_addr_t start, phys_addr_t end);
void x86_configure_nx(void);
void x86_report_nx(void);
void zone_sizes_init(void);
// Hands all free memory to the page allocator; once, at start-up.
void mem_init(void);
void set_highmem_pages_init(void);
// Releases whole pages of [begin, end) to the page allocator, poisoned; an
// unaligned bound is warned about and rounded inwards.
void free_init_pages(const char *what, unsigned long begin, unsigned long end);
void free_initmem(void);
}
#endif
