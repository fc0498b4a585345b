// The kernel's virtual layout on the 32-bit kernel and single-entry updates
// of its reference table: the top of the fixmap, the vmalloc reservation,
// kernel entries by address, and the test for direct-map addresses.
#include <x86/pgtable.h>
#include <x86/tlbflush.h>
#include <x86/io.h>
#include <tovra/kernel.h>
#include <tovra/init.h>
#include <tovra/mm.h>

// The layout must leave at least this much direct map; "vmalloc=" and
// "reservetop" values that would not are refused.
constexpr unsigned long MIN_LOWMEM = 64UL << 20;
// Nor may "vmalloc=" shrink the vmalloc area below this: ioremap, the
// per-CPU chunks and the large tables of start-up live there.
constexpr unsigned long long MIN_VMALLOC = 32ULL << 20;

extern "C" {
unsigned long __FIXADDR_TOP = 0xfffff000;
unsigned int __VMALLOC_RESERVE = 128 << 20;
}

extern "C" void set_pte_vaddr(unsigned long vaddr, pte_t pteval)
{
    pgd_t *pgd = swapper_pg_dir + pgd_index(vaddr);
    BUG_ON(!pgd_present(*pgd));
    pud_t *pud = pud_offset(pgd, vaddr);
    BUG_ON(!pud_present(*pud));
    pmd_t *pmd = pmd_offset(pud, vaddr);
    BUG_ON(!pmd_present(*pmd) || pmd_large(*pmd));
    pte_t *pte = pte_offset_kernel(pmd, vaddr);
    if (pte_val(pteval))
        set_pte_at(nullptr, vaddr, pte, pteval);
    else
        pte_clear(nullptr, vaddr, pte);
    // Global entries included: invlpg drops them too.
    __flush_tlb_one(vaddr);
}

extern "C" void set_pmd_pfn(unsigned long vaddr, unsigned long pfn, pgprot_t flags)
{
    if (vaddr & (PMD_SIZE - 1)) {
        printk(KERN_WARNING "set_pmd_pfn: vaddr misaligned\n");
        return;
    }
    if (pfn & (PTRS_PER_PTE - 1)) {
        printk(KERN_WARNING "set_pmd_pfn: pfn misaligned\n");
        return;
    }
    pgd_t *pgd = swapper_pg_dir + pgd_index(vaddr);
    if (!pgd_present(*pgd)) {
        printk(KERN_WARNING "set_pmd_pfn: pgd_none\n");
        return;
    }
    pmd_t *pmd = pmd_offset(pud_offset(pgd, vaddr), vaddr);
    set_pmd(pmd, pfn_pmd(pfn, flags));
    __flush_tlb_one(vaddr);
}

// Room for the direct map with a fixmap top and a vmalloc reservation.
static u64 lowmem_room(u64 fixaddr_top, u64 vmalloc_reserve)
{
    u64 vmalloc_end = ((fixaddr_top - 0x5cc000) & PMD_MASK) - 2 * PAGE_SIZE;
    u64 used = (u64)PAGE_OFFSET + vmalloc_reserve;
    return vmalloc_end > used ? vmalloc_end - used : 0;
}

extern "C" void reserve_top_address(unsigned long reserve)
{
    BUG_ON(fixmaps_set > 0);
    __FIXADDR_TOP = 0xfffff000UL - reserve;
    printk(KERN_INFO "Reserving virtual address space above 0x%08lx\n", (unsigned long)-reserve);
}

// "reservetop=size": keep the top of the address space free (for a
// hypervisor); the fixmap moves below it.
static int __init parse_reservetop(char *arg)
{
    if (!arg)
        return -EINVAL;
    unsigned long long reserve = memparse(arg, &arg);
    // Nothing to keep free: the layout stays as it is.
    if (!reserve)
        return 0;
    // Whole pages only: the fixmap's slots are pages counted from its top.
    if (reserve < 0xfffff000ULL)
        reserve = PAGE_ALIGN(reserve);
    if (reserve >= 0xfffff000ULL ||
        lowmem_room(0xfffff000ULL - reserve, __VMALLOC_RESERVE) < MIN_LOWMEM) {
        printk(KERN_WARNING "reservetop=%llu leaves too little address space, ignored\n",
               reserve);
        return -EINVAL;
    }
    reserve_top_address((unsigned long)reserve);
    fixup_early_ioremap();
    return 0;
}
early_param("reservetop", parse_reservetop);

extern "C" {
// "vmalloc=size": the vmalloc area's size; the 8 MiB gap below it comes on
// top. Bounds low memory (more vmalloc, less direct map).
static int __init parse_vmalloc(char *arg)
{
    if (!arg)
        return -EINVAL;
    unsigned long long want = memparse(arg, &arg);
    if (want < MIN_VMALLOC) {
        printk(KERN_WARNING "vmalloc=%llu is below the least vmalloc area (%llu MiB), ignored\n",
               want, MIN_VMALLOC >> 20);
        return -EINVAL;
    }
    // Whole pages: the direct map ends on a page.
    unsigned long long size = want + VMALLOC_OFFSET;
    if (size < want || lowmem_room(__FIXADDR_TOP, size) < MIN_LOWMEM) {
        printk(KERN_WARNING "vmalloc=%llu leaves too little low memory, ignored\n", want);
        return -EINVAL;
    }
    size = PAGE_ALIGN(size);
    __VMALLOC_RESERVE = (unsigned int)size;
    return 0;
}
} // extern "C"
early_param("vmalloc", parse_vmalloc);

extern "C" bool __virt_addr_valid(unsigned long addr)
{
    if (addr < PAGE_OFFSET)
        return false;
    if (__vmalloc_start_set && addr >= VMALLOC_START && addr < VMALLOC_END)
        return false;
    if (addr >= FIXADDR_START)
        return false;
    return ((addr - PAGE_OFFSET) >> PAGE_SHIFT) < max_mapnr;
}
