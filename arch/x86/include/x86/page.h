#pragma once
// Page sizes and the direct map: low memory appears at PAGE_OFFSET +
// physical address.
#include <x86/page_types.h>

#define PMD_SHIFT       21
#define PMD_SIZE        (1UL << PMD_SHIFT)
// The highest frame that 64-bit page-table entries can reach (64 GiB).
#define MAX_ARCH_PFN    0x1000000UL

#ifndef __ASSEMBLER__
#include <tovra/types.h>

#define PFN_ALIGN(x)    (((unsigned long)(x) + (PAGE_SIZE - 1)) & PAGE_MASK)
#define PFN_UP(x)       ((unsigned long)(((x) + PAGE_SIZE - 1) >> PAGE_SHIFT))
#define PFN_DOWN(x)     ((unsigned long)((x) >> PAGE_SHIFT))
#define PFN_PHYS(x)     ((phys_addr_t)(x) << PAGE_SHIFT)

#ifdef TOVRA_HOST
// Host tests: the direct map is the identity, so a test buffer's address
// stands for its physical address.
#define __pa(x)         ((phys_addr_t)(unsigned long)(x))
#define __va(x)         ((void *)(unsigned long)(x))
#else
#define __pa(x)         ((phys_addr_t)((unsigned long)(x) - PAGE_OFFSET))
#define __va(x)         ((void *)((unsigned long)(x) + PAGE_OFFSET))
#endif
#define virt_to_phys(x) __pa(x)
#define phys_to_virt(x) __va(x)

// Zeroes one page-aligned page of kernel memory.
extern "C" void clear_page(void *page);
#endif

#ifndef __ASSEMBLER__
// The direct map ends below the vmalloc area and its reservation, about
// 890 MiB above PAGE_OFFSET with the defaults. 0x5cc000 is the fixmap plus
// the persistent-kmap window (checked in <x86/pgtable_32.h>), 0x2000 the
// guard below that window.
extern "C" {
// Top of the fixed mappings, 0xfffff000 unless "reservetop" lowers it.
extern unsigned long __FIXADDR_TOP;
// Virtual space kept for vmalloc below the fixed mappings ("vmalloc=").
extern unsigned int __VMALLOC_RESERVE;
}
#define VMALLOC_RESERVE     ((unsigned long)__VMALLOC_RESERVE)
#define MAXMEM              ((((__FIXADDR_TOP - 0x5cc000UL) & ~(PMD_SIZE - 1)) - 0x2000UL) - \
                             PAGE_OFFSET - VMALLOC_RESERVE)
#define MAXMEM_PFN          PFN_DOWN(MAXMEM)

extern "C" {
// Start of high memory: the direct-map address just above low memory.
extern void *high_memory;
extern unsigned long highstart_pfn, highend_pfn;
// Splits memory into low (directly mapped) and high memory: max_low_pfn
// and, with "highmem=", max_pfn.
void find_low_pfn_range(void);
void initmem_init(void);
}
#endif
