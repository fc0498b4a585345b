// Boot-time mappings of physical memory (firmware tables, loader records)
// before the page allocator and vmalloc exist: four fixmap slots of up to
// 64 pages, backed by a page table of the kernel image until the final
// page tables are in place.
#include <x86/io.h>
#include <x86/fixmap.h>
#include <x86/pat.h>
#include <x86/pgalloc.h>
#include <x86/pgtable.h>
#include <x86/tlbflush.h>
#include <tovra/bug.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/mm.h>
#include <tovra/printk.h>
#include <tovra/string.h>

extern "C" {

// Hands out short-lived mappings from a small set of fixmap slots. Mapping takes the first free
// slot, points one page-table entry per page at the physical range and returns the slot's address
// plus the offset within the page; unmapping finds the slot by that same pointer and clears the
// entries. early_ioremap_init must run before the first mapping, and early_ioremap_reset switches
// entry updates over to __set_fixmap. The slot arrays are shared without a lock, so calls must not
// overlap. A late initcall reports slots still in use.
static int early_ioremap_debug;
int after_paging_init;
// The pointer handed to the caller, page offset included; null marks the slot free.
static void __iomem *prev_map[FIX_BTMAPS_SLOTS];
// Size in bytes as requested, not rounded to pages. It means something only while the slot's
// prev_map entry is set.
static unsigned long prev_size[FIX_BTMAPS_SLOTS];
static unsigned long slot_virt[FIX_BTMAPS_SLOTS];

// The slots' page table while the boot page tables are in use.
static pte_t bm_pte[PTRS_PER_PTE] __attribute__((aligned(PAGE_SIZE)));

static int __init early_ioremap_debug_setup(char *)
{
    early_ioremap_debug = 1;
    return 0;
}
early_param("early_ioremap_debug", early_ioremap_debug_setup);

static pmd_t *early_ioremap_pmd(unsigned long addr)
{
    return pmd_offset(pud_offset(pgd_offset_k(addr), addr), addr);
}

// Valid only once early_ioremap_init has made sure that the pmd points to a page table.
static pte_t *early_ioremap_pte(unsigned long addr)
{
    return pte_offset_kernel(early_ioremap_pmd(addr), addr);
}

void __init early_ioremap_init(void)
{
    if (early_ioremap_debug)
        printk(KERN_INFO "early_ioremap_init()\n");
    // Fixmap addresses rise as the index falls, so each further slot lies NR_FIX_BTMAPS pages
    // higher than the one before.
    for (int i = 0; i < FIX_BTMAPS_SLOTS; i++)
        slot_virt[i] = __fix_to_virt(FIX_BTMAP_BEGIN - NR_FIX_BTMAPS * i);
    pmd_t *pmd = early_ioremap_pmd(__fix_to_virt(FIX_BTMAP_BEGIN));
    // A page table already present here is kept, since other fixmap entries may live in it.
    if (pmd_none(*pmd)) {
        memset(bm_pte, 0, sizeof(bm_pte));
        set_pmd(pmd, __pmd((u64)__pa_symbol(bm_pte) | _KERNPG_TABLE));
    }
    // The slots must share one page table.
    BUG_ON((__fix_to_virt(FIX_BTMAP_BEGIN) >> PMD_SHIFT) !=
           (__fix_to_virt(FIX_BTMAP_END) >> PMD_SHIFT));
    if (early_ioremap_debug) {
        printk(KERN_WARNING "fix_to_virt(FIX_BTMAP_BEGIN): %08lx\n",
               __fix_to_virt(FIX_BTMAP_BEGIN));
        printk(KERN_WARNING "fix_to_virt(FIX_BTMAP_END):   %08lx\n",
               __fix_to_virt(FIX_BTMAP_END));
    }
}

void __init early_ioremap_reset(void)
{
    after_paging_init = 1;
}

// The fixmap moved ("reservetop="): the slots go with it.
void __init fixup_early_ioremap(void)
{
    // Moving the slots strands pointers already handed out, so none should be in use; a used one
    // only warns.
    for (int i = 0; i < FIX_BTMAPS_SLOTS; i++)
        WARN_ON(prev_map[i]);
    early_ioremap_init();
}

static void __early_set_fixmap(enum fixed_addresses idx, phys_addr_t phys, pgprot_t flags)
{
    if (after_paging_init) {
        __set_fixmap(idx, phys, flags);
        return;
    }
    unsigned long addr = __fix_to_virt(idx);
    pte_t *pte = early_ioremap_pte(addr);
    // Empty protection bits mean unmap; early_iounmap relies on this.
    if (pgprot_val(flags))
        set_pte(pte, pfn_pte((unsigned long)(phys >> PAGE_SHIFT), flags));
    else
        pte_clear(&init_mm, addr, pte);
    // The slot address is reused for different physical pages, so a stale translation must not
    // survive the change.
    __flush_tlb_one(addr);
}

static void __iomem *__early_ioremap(resource_size_t phys_addr, unsigned long size, pgprot_t prot)
{
    WARN_ON(system_state != SYSTEM_BOOTING);
    int slot = -1;
    for (int i = 0; i < FIX_BTMAPS_SLOTS; i++) {
        if (!prev_map[i]) {
            slot = i;
            break;
        }
    }
    if (slot < 0) {
        printk(KERN_INFO "%s(%08llx, %08lx) not found slot\n", __func__,
               (unsigned long long)phys_addr, size);
        WARN_ON(1);
        return nullptr;
    }
    if (early_ioremap_debug) {
        printk(KERN_INFO "%s(%08llx, %08lx) [%d] => ", __func__, (unsigned long long)phys_addr,
               size, slot);
        dump_stack();
    }
    // The last byte, inclusive, so a range ending at the very top of the address space does not
    // count as wrapped. Size 0 needs its own test: at address 0 the subtraction yields the
    // maximum, which is not below the start.
    resource_size_t last_addr = phys_addr + size - 1;
    if (WARN_ON(!size || last_addr < phys_addr))
        return nullptr;
    prev_size[slot] = size;
    unsigned long offset = (unsigned long)(phys_addr & ~PAGE_MASK);
    phys_addr &= ~(resource_size_t)(PAGE_SIZE - 1);
    // In 64 bits: a firmware length near 4 GiB with a page offset would
    // otherwise wrap to a page or two and pass the slot limit.
    u64 nrpages = (ALIGN((u64)last_addr + 1, (u64)PAGE_SIZE) - phys_addr) >> PAGE_SHIFT;
    if (WARN_ON(nrpages > NR_FIX_BTMAPS))
        return nullptr;
    auto idx = (enum fixed_addresses)(FIX_BTMAP_BEGIN - NR_FIX_BTMAPS * slot);
    while (nrpages > 0) {
        __early_set_fixmap(idx, phys_addr, prot);
        phys_addr += PAGE_SIZE;
        idx = (enum fixed_addresses)(idx - 1);
        --nrpages;
    }
    if (early_ioremap_debug)
        printk(KERN_CONT "%08lx + %08lx\n", offset, slot_virt[slot]);
    // The slot is claimed only here, so the earlier failure returns leave it free.
    prev_map[slot] = (void __iomem *)(offset + slot_virt[slot]);
    return prev_map[slot];
}

void __iomem *early_ioremap(resource_size_t phys_addr, unsigned long size)
{
    return __early_ioremap(phys_addr, size,
                           __pgprot(__PAGE_KERNEL | _PAGE_IOMAP | _PAGE_CACHE_UC_MINUS));
}

// Shares the slots with early_ioremap but maps with the normal kernel protection instead of
// uncached; release it with early_iounmap too.
void *early_memremap(resource_size_t phys_addr, unsigned long size)
{
    return (void __force *)__early_ioremap(phys_addr, size, PAGE_KERNEL);
}

// Takes exactly the pointer and size of the mapping call. On a mismatch it warns and leaves the
// mapping in place.
void early_iounmap(void __iomem *addr, unsigned long size)
{
    int slot = -1;
    for (int i = 0; i < FIX_BTMAPS_SLOTS; i++) {
        if (prev_map[i] == addr) {
            slot = i;
            break;
        }
    }
    if (slot < 0) {
        printk(KERN_INFO "early_iounmap(%p, %08lx) not found slot\n", (void *)addr, size);
        dump_stack();
        WARN_ON(1);
        return;
    }
    if (prev_size[slot] != size) {
        printk(KERN_INFO "early_iounmap(%p, %08lx) [%d] size not consistent %08lx\n",
               (void *)addr, size, slot, prev_size[slot]);
        WARN_ON(1);
        return;
    }
    if (early_ioremap_debug) {
        printk(KERN_INFO "early_iounmap(%p, %08lx) [%d]\n", (void *)addr, size, slot);
        dump_stack();
    }
    unsigned long virt_addr = (unsigned long)addr;
    // A null addr matches a free slot's entry in the search above; if the size happens to agree as
    // well, this check stops it.
    if (WARN_ON(virt_addr < fix_to_virt(FIX_BTMAP_BEGIN)))
        return;
    unsigned long offset = virt_addr & ~PAGE_MASK;
    // Gives the same count as the mapping did: 0xffc + 8 = 0x1004 rounds up to 0x2000, 2 pages.
    unsigned int nrpages = PAGE_ALIGN(offset + size) >> PAGE_SHIFT;
    auto idx = (enum fixed_addresses)(FIX_BTMAP_BEGIN - NR_FIX_BTMAPS * slot);
    while (nrpages > 0) {
        __early_set_fixmap(idx, 0, __pgprot(0));
        idx = (enum fixed_addresses)(idx - 1);
        --nrpages;
    }
    // Freed last, after its entries are cleared.
    prev_map[slot] = nullptr;
}

static int __init check_early_ioremap_leak(void)
{
    int count = 0;
    for (int i = 0; i < FIX_BTMAPS_SLOTS; i++)
        if (prev_map[i])
            count++;
    // WARN returns its condition, so the hint follows only when a slot is still mapped.
    if (WARN(count, KERN_WARNING "Debug warning: early ioremap leak of %d areas detected.\n", count))
        printk(KERN_WARNING "please boot with early_ioremap_debug and report the dmesg.\n");
    return 1;
}
late_initcall(check_early_ioremap_leak);

} // extern "C"
