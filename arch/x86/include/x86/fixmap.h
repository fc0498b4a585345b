#pragma once
// Fixed-address mappings at the top of the address space: slot idx maps
// the page at __FIXADDR_TOP - idx * 4096, so the addresses are known at
// compile time relative to the top. The page tables behind every slot exist
// from the direct-map set-up on, so setting a slot only writes an entry.
#include <x86/page.h>
#include <x86/pgtable_types.h>

#define KM_TYPE_NR      20      // atomic-kmap slots per CPU

#ifndef __ASSEMBLER__
#include <tovra/threads.h>
#include <tovra/bug.h>

enum fixed_addresses {
    FIX_HOLE,
    FIX_VDSO,
    FIX_DBGP_BASE,
    FIX_EARLYCON_MEM_BASE,
    FIX_APIC_BASE,
    FIX_IO_APIC_BASE_0,
    FIX_IO_APIC_BASE_END = FIX_IO_APIC_BASE_0 + 64 - 1,
    FIX_RO_IDT,
    FIX_KMAP_BEGIN,
    FIX_KMAP_END = FIX_KMAP_BEGIN + (KM_TYPE_NR * NR_CPUS) - 1,
    FIX_PCIE_MCFG,
    FIX_PARAVIRT_BOOTMAP,
    FIX_TEXT_POKE1,
    FIX_TEXT_POKE0,
    __end_of_permanent_fixed_addresses,
    // The boot-time ioremap slots are used before the page allocator exists.
    FIX_BTMAP_END = __end_of_permanent_fixed_addresses,
    FIX_BTMAP_BEGIN = FIX_BTMAP_END + 256 - 1,
    FIX_WP_TEST,
    __end_of_fixed_addresses
};

#define NR_FIX_BTMAPS       64
#define FIX_BTMAPS_SLOTS    4
#define TOTAL_FIX_BTMAPS    (NR_FIX_BTMAPS * FIX_BTMAPS_SLOTS)

static_assert(FIX_KMAP_BEGIN == 70 && FIX_KMAP_END == 709);
static_assert(__end_of_permanent_fixed_addresses == 714);
static_assert(FIX_BTMAP_BEGIN - FIX_BTMAP_END + 1 == TOTAL_FIX_BTMAPS);
static_assert(FIX_WP_TEST == 970 && __end_of_fixed_addresses == 971);
// The boot-time slots must not straddle a page table, so that one table
// serves them all.
static_assert(((FIX_BTMAP_END ^ FIX_BTMAP_BEGIN) & ~(512 - 1)) == 0);

#define FIXADDR_TOP         ((unsigned long)__FIXADDR_TOP)
#define FIXADDR_SIZE        ((unsigned long)__end_of_permanent_fixed_addresses << PAGE_SHIFT)
#define FIXADDR_BOOT_SIZE   ((unsigned long)__end_of_fixed_addresses << PAGE_SHIFT)
#define FIXADDR_START       (FIXADDR_TOP - FIXADDR_SIZE)
#define FIXADDR_BOOT_START  (FIXADDR_TOP - FIXADDR_BOOT_SIZE)

#define __fix_to_virt(x)    (FIXADDR_TOP - ((unsigned long)(x) << PAGE_SHIFT))
#define __virt_to_fix(x)    ((FIXADDR_TOP - ((x) & PAGE_MASK)) >> PAGE_SHIFT)

extern "C" {
// Number of fixmap entries set so far; reserve_top_address refuses to
// move the window once it is nonzero.
extern int fixmaps_set;
// Stores pte into slot idx (0 clears it) and invalidates that page on this
// CPU. A slot at or past __end_of_fixed_addresses is a fatal error.
void __native_set_fixmap(enum fixed_addresses idx, pte_t pte);
void native_set_fixmap(enum fixed_addresses idx, phys_addr_t phys, pgprot_t flags);
void __set_fixmap(enum fixed_addresses idx, phys_addr_t phys, pgprot_t flags);
// Lowers the top of the fixmap by `reserve` bytes (hypervisors, "reservetop").
void reserve_top_address(unsigned long reserve);
}

static inline unsigned long fix_to_virt(unsigned int idx)
{
    BUG_ON(idx >= __end_of_fixed_addresses);
    return __fix_to_virt(idx);
}
static inline unsigned long virt_to_fix(unsigned long vaddr)
{
    BUG_ON(vaddr >= FIXADDR_TOP || vaddr < FIXADDR_BOOT_START);
    return __virt_to_fix(vaddr);
}

#define set_fixmap(idx, phys)           __set_fixmap(idx, phys, PAGE_KERNEL)
#define set_fixmap_nocache(idx, phys)   __set_fixmap(idx, phys, PAGE_KERNEL_NOCACHE)
#define clear_fixmap(idx)               __set_fixmap(idx, 0, __pgprot(0))

// Maps phys (any offset within its page) into slot idx; returns the
// virtual address of phys itself.
static inline unsigned long set_fixmap_offset(enum fixed_addresses idx, phys_addr_t phys)
{
    __set_fixmap(idx, phys & ~(phys_addr_t)(PAGE_SIZE - 1), PAGE_KERNEL);
    return fix_to_virt(idx) + (unsigned long)(phys & (PAGE_SIZE - 1));
}
#endif
