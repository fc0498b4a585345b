#pragma once
// Swap, poison and migration entries in page-table entries. A non-present,
// non-file entry holds type | offset << 5 in its upper half; the swap
// entry word keeps the type in bits 25..29.
#include <tovra/swap.h>
#include <tovra/mm.h>
#include <tovra/radix-tree.h>
#include <x86/pgtable.h>

#define SWP_HWPOISON            MAX_SWAPFILES
#define SWP_MIGRATION_READ      (MAX_SWAPFILES + SWP_HWPOISON_NUM)
#define SWP_MIGRATION_WRITE     (MAX_SWAPFILES + SWP_HWPOISON_NUM + 1)

// Poison and migration entries are not slots of an area.
static inline bool non_swap_entry(swp_entry_t entry)
{
    return swp_type(entry) >= MAX_SWAPFILES;
}

// A swap entry kept in a page cache's tree (tmpfs pages out on swap): an
// exceptional entry, never taken for a page pointer.
static inline void *swp_to_radix_entry(swp_entry_t entry)
{
    return (void *)((entry.val << RADIX_TREE_EXCEPTIONAL_SHIFT) | RADIX_TREE_EXCEPTIONAL_ENTRY);
}
static inline swp_entry_t radix_to_swp_entry(void *arg)
{
    swp_entry_t entry;
    entry.val = (unsigned long)arg >> RADIX_TREE_EXCEPTIONAL_SHIFT;
    return entry;
}

static inline swp_entry_t pte_to_swp_entry(pte_t pte)
{
    unsigned long v = pte_swp_val(pte);
    return swp_entry(__swp_type_val(v), __swp_offset_val(v));
}

static inline pte_t swp_entry_to_pte(swp_entry_t entry)
{
    return swp_val_pte((unsigned long)swp_type(entry) |
                       (swp_offset(entry) << SWP_TYPE_BITS));
}

static inline bool is_swap_entry_pte_of(pte_t pte, swp_entry_t entry)
{
    return is_swap_pte(pte) && pte_to_swp_entry(pte).val == entry.val;
}

// The soft-dirty bit of a swap entry lives in the lower half.
static inline pte_t pte_swp_mksoft_dirty(pte_t pte) { return __pte(pte.pte | _PAGE_SWP_SOFT_DIRTY); }
static inline bool pte_swp_soft_dirty(pte_t pte) { return pte.pte & _PAGE_SWP_SOFT_DIRTY; }
static inline pte_t pte_swp_clear_soft_dirty(pte_t pte) { return __pte(pte.pte & ~(u64)_PAGE_SWP_SOFT_DIRTY); }

static inline bool is_hwpoison_entry(swp_entry_t entry)
{
    return swp_type(entry) == SWP_HWPOISON;
}
static inline swp_entry_t make_hwpoison_entry(struct page *page)
{
    return swp_entry(SWP_HWPOISON, page_to_pfn(page));
}

static inline bool is_migration_entry(swp_entry_t entry)
{
    return swp_type(entry) == SWP_MIGRATION_READ || swp_type(entry) == SWP_MIGRATION_WRITE;
}
static inline bool is_write_migration_entry(swp_entry_t entry)
{
    return swp_type(entry) == SWP_MIGRATION_WRITE;
}
static inline swp_entry_t make_migration_entry(struct page *page, int write)
{
    return swp_entry(write ? SWP_MIGRATION_WRITE : SWP_MIGRATION_READ, page_to_pfn(page));
}
static inline struct page *migration_entry_to_page(swp_entry_t entry)
{
    return pfn_to_page(swp_offset(entry));
}
