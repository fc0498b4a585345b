#pragma once
// Three levels of 64-bit entries: a four-entry top-level table, 512-entry
// middle tables and page tables.
#include <x86/page.h>
#include <x86/pgtable_types.h>

#define PGDIR_SHIFT     30
#define PTRS_PER_PGD    4
#define PTRS_PER_PMD    512
#define PTRS_PER_PTE    512
// PMD_SHIFT and PMD_SIZE come from <x86/page.h>.
#define PGDIR_SIZE      (1UL << PGDIR_SHIFT)
#define PGDIR_MASK      (~(PGDIR_SIZE - 1))
#define PMD_MASK        (~(PMD_SIZE - 1))

#ifndef __ASSEMBLER__
#include <tovra/types.h>
#include <tovra/compiler.h>

// Writes a whole entry in one locked 8-byte exchange, so that a walker on
// another CPU never sees half of the old and half of the new value.
static inline void set_64bit(volatile u64 *ptr, u64 value)
{
    u64 prev = *ptr;
    asm volatile("1: lock; cmpxchg8b %0\n\tjnz 1b"
                 : "+m"(*ptr), "+A"(prev)
                 : "b"((u32)value), "c"((u32)(value >> 32))
                 : "memory");
}

// A page-table entry may be written in two halves: the high half (NX,
// upper frame bits) first while the entry is not yet present, the present
// bit last. Clearing goes the other way round.
static inline void native_set_pte(pte_t *ptep, pte_t pte)
{
    volatile u32 *p = (volatile u32 *)ptep;
    p[1] = (u32)(pte.pte >> 32);
    barrier();
    p[0] = (u32)pte.pte;
}
static inline void native_set_pte_atomic(pte_t *ptep, pte_t pte)
{
    set_64bit((volatile u64 *)&ptep->pte, pte.pte);
}
static inline void native_pte_clear(pte_t *ptep)
{
    volatile u32 *p = (volatile u32 *)ptep;
    p[0] = 0;
    barrier();
    p[1] = 0;
}
static inline void native_set_pmd(pmd_t *pmdp, pmd_t pmd)
{
    set_64bit((volatile u64 *)&pmdp->pmd, pmd.pmd);
}
static inline void native_pmd_clear(pmd_t *pmdp)
{
    volatile u32 *p = (volatile u32 *)pmdp;
    p[0] = 0;
    barrier();
    p[1] = 0;
}
// Top-level entries carry the frame and the present bit only: any other
// attribute bit there is reserved and faults.
static inline void native_set_pud(pud_t *pudp, pud_t pud)
{
    set_64bit((volatile u64 *)&pudp->pgd.pgd, pud.pgd.pgd & (PTE_PFN_MASK | _PAGE_PRESENT));
}
static inline void native_pud_clear(pud_t *pudp)
{
    set_64bit((volatile u64 *)&pudp->pgd.pgd, 0);
}
#endif
