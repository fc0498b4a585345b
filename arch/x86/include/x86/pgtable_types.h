#pragma once
// Page-table entries on the 32-bit processor with 64-bit entries: three
// levels, the same bit layout at every level.
#include <x86/page_types.h>

#define _PAGE_BIT_PRESENT   0
#define _PAGE_BIT_RW        1
#define _PAGE_BIT_USER      2
#define _PAGE_BIT_PWT       3
#define _PAGE_BIT_PCD       4
#define _PAGE_BIT_ACCESSED  5
#define _PAGE_BIT_DIRTY     6
#define _PAGE_BIT_PSE       7       // middle level: 2 MiB page
#define _PAGE_BIT_PAT       7       // page-table level: third memory-type bit
#define _PAGE_BIT_GLOBAL    8
#define _PAGE_BIT_PAT_LARGE 12
#define _PAGE_BIT_NX        63

#define _PAGE_PRESENT   0x001
#define _PAGE_RW        0x002
#define _PAGE_USER      0x004
#define _PAGE_PWT       0x008
#define _PAGE_PCD       0x010
#define _PAGE_ACCESSED  0x020
#define _PAGE_DIRTY     0x040
#define _PAGE_PSE       0x080
#define _PAGE_PAT       0x080
#define _PAGE_GLOBAL    0x100
// In a non-present entry the global bit marks a no-access mapping that
// still counts as present.
#define _PAGE_PROTNONE  _PAGE_GLOBAL
#define _PAGE_PAT_LARGE 0x1000

// ---- User page tables ----
// Software bits the processor ignores. Special: no page descriptor behind
// the frame (the zero page, raw frames). Soft-dirty: written since the last
// soft-dirty clear.
#define _PAGE_BIT_SPECIAL   9
#define _PAGE_BIT_SOFT_DIRTY 11
#define _PAGE_SPECIAL       0x200
#define _PAGE_SOFT_DIRTY    0x800
// Non-present encodings: a file entry has the dirty bit as its marker and
// the file page offset in the upper word; a swap entry has 0 (or the
// soft-dirty mark 0x80) in the lower word and type | offset << 5 above.
#define _PAGE_FILE          _PAGE_DIRTY
#define _PAGE_SWP_SOFT_DIRTY _PAGE_PSE

// Attributes of the boot head's tables.
#define PTE_IDENT_ATTR  0x003
#define PDE_IDENT_ATTR  0x067
#define PGD_IDENT_ATTR  0x001

#define _PAGE_TABLE     (_PAGE_PRESENT | _PAGE_RW | _PAGE_USER | _PAGE_ACCESSED | _PAGE_DIRTY)
#define _KERNPG_TABLE   (_PAGE_PRESENT | _PAGE_RW | _PAGE_ACCESSED | _PAGE_DIRTY)

#define _PAGE_CACHE_WC       _PAGE_PWT
#define _PAGE_CACHE_UC_MINUS _PAGE_PCD
#define _PAGE_CACHE_UC       (_PAGE_PCD | _PAGE_PWT)

#ifndef __ASSEMBLER__
#include <tovra/types.h>

#define _PAGE_NX        (1ULL << _PAGE_BIT_NX)
// Frame bits of an entry: 44-bit physical addresses.
#define PTE_PFN_MASK    0x00000ffffffff000ULL
#define PTE_FLAGS_MASK  (~PTE_PFN_MASK)
// Frame bits of a 2 MiB entry (bit 12 there is a memory-type bit).
#define PMD_PFN_MASK    0x00000fffffe00000ULL

#define __PAGE_KERNEL_EXEC  (_PAGE_PRESENT | _PAGE_RW | _PAGE_DIRTY | _PAGE_ACCESSED | _PAGE_GLOBAL)
#define __PAGE_KERNEL       (__PAGE_KERNEL_EXEC | _PAGE_NX)
#define __PAGE_KERNEL_RO    (__PAGE_KERNEL & ~(u64)_PAGE_RW)
#define __PAGE_KERNEL_RX    (__PAGE_KERNEL_EXEC & ~(u64)_PAGE_RW)
#define __PAGE_KERNEL_NOCACHE  (__PAGE_KERNEL | _PAGE_CACHE_UC)
#define __PAGE_KERNEL_UC_MINUS (__PAGE_KERNEL | _PAGE_CACHE_UC_MINUS)
#define __PAGE_KERNEL_WC    (__PAGE_KERNEL | _PAGE_CACHE_WC)
#define __PAGE_KERNEL_LARGE (__PAGE_KERNEL | _PAGE_PSE)
#define __PAGE_KERNEL_LARGE_EXEC (__PAGE_KERNEL_EXEC | _PAGE_PSE)

typedef u64 pteval_t;
typedef u64 pmdval_t;
typedef u64 pudval_t;
typedef u64 pgdval_t;
typedef u64 pgprotval_t;

typedef struct { pteval_t pte; } pte_t;
typedef struct { pmdval_t pmd; } pmd_t;
typedef struct { pgdval_t pgd; } pgd_t;
// The upper level is folded into the top level.
typedef struct { pgd_t pgd; } pud_t;
typedef struct { pgprotval_t pgprot; } pgprot_t;

static_assert(sizeof(pte_t) == 8 && sizeof(pmd_t) == 8 && sizeof(pgd_t) == 8);

#define pgprot_val(x)   ((x).pgprot)
#define __pgprot(x)     ((pgprot_t){ (pgprotval_t)(x) })

#define PAGE_NONE       __pgprot(_PAGE_PROTNONE | _PAGE_ACCESSED)
#define PAGE_KERNEL         __pgprot(__PAGE_KERNEL)
#define PAGE_KERNEL_RO      __pgprot(__PAGE_KERNEL_RO)
#define PAGE_KERNEL_EXEC    __pgprot(__PAGE_KERNEL_EXEC)
#define PAGE_KERNEL_RX      __pgprot(__PAGE_KERNEL_RX)
#define PAGE_KERNEL_NOCACHE __pgprot(__PAGE_KERNEL_NOCACHE)
#define PAGE_KERNEL_UC_MINUS __pgprot(__PAGE_KERNEL_UC_MINUS)
#define PAGE_KERNEL_WC      __pgprot(__PAGE_KERNEL_WC)
#define PAGE_KERNEL_LARGE   __pgprot(__PAGE_KERNEL_LARGE)
#define PAGE_KERNEL_LARGE_EXEC __pgprot(__PAGE_KERNEL_LARGE_EXEC)

// User protections: index = read/write/exec/shared of a region's flags.
// Private writable pages start read-only so that the first write copies.
#define PAGE_SHARED         __pgprot(_PAGE_PRESENT | _PAGE_RW | _PAGE_USER | _PAGE_ACCESSED | _PAGE_NX)
#define PAGE_SHARED_EXEC    __pgprot(_PAGE_PRESENT | _PAGE_RW | _PAGE_USER | _PAGE_ACCESSED)
#define PAGE_COPY_NOEXEC    __pgprot(_PAGE_PRESENT | _PAGE_USER | _PAGE_ACCESSED | _PAGE_NX)
#define PAGE_COPY_EXEC      __pgprot(_PAGE_PRESENT | _PAGE_USER | _PAGE_ACCESSED)
#define PAGE_COPY           PAGE_COPY_NOEXEC
#define PAGE_READONLY       __pgprot(_PAGE_PRESENT | _PAGE_USER | _PAGE_ACCESSED | _PAGE_NX)
#define PAGE_READONLY_EXEC  __pgprot(_PAGE_PRESENT | _PAGE_USER | _PAGE_ACCESSED)

// Page sizes the direct-map builder may use (bits of a page-size mask).
enum pg_level {
    PG_LEVEL_NONE,
    PG_LEVEL_4K,
    PG_LEVEL_2M,
    PG_LEVEL_1G,
    PG_LEVEL_NUM
};

extern "C" {
// Protection bits the processor accepts: NX only with no-execute, the
// global bit only with global pages. ANDed into every present protection
// before it meets a frame.
extern pteval_t __supported_pte_mask;
}
#endif
