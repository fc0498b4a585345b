// Mappings of device memory in the vmalloc range, each with the memory
// type reserved for its physical range and the direct-map alias brought
// into line; and the /dev/mem translation of physical addresses.
#include <x86/io.h>
#include <x86/cacheflush.h>
#include <x86/pat.h>
#include <x86/page.h>
#include <x86/pgtable.h>
#include <x86/processor.h>
#include <x86/tlbflush.h>
#include <x86/x86_init.h>
#include <tovra/bug.h>
#include <tovra/errno.h>
#include <tovra/kernel.h>
#include <tovra/export.h>
#include <tovra/ioport.h>
#include <tovra/mm.h>
#include <tovra/page-flags.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/vmalloc.h>

namespace {

// Builds and tears down page mappings of device memory while keeping the memory-type reservation
// in step with them. The exported wrappers pick a cache type and hand over to __ioremap_caller,
// which checks the range, reserves the type, takes an area of virtual addresses, adjusts the
// direct map and only then fills the page tables through ioremap_page_range. Each failure gives
// back what was taken before it. iounmap runs the same steps backwards, finding the physical range
// in the area's record. Addresses in the ISA window bypass all this: they come from the direct map
// and own no area.
constexpr phys_addr_t PHYSICAL_PAGE_MASK = ~(phys_addr_t)(PAGE_SIZE - 1);

// 1 as soon as a RAM page of the run is in use as normal memory.
int __ioremap_check_ram(unsigned long start_pfn, unsigned long nr_pages, void *)
{
    // Frames without a struct page and reserved pages do not count as memory in use, so firmware
    // ranges listed as RAM can still be mapped.
    for (unsigned long i = 0; i < nr_pages; ++i)
        if (pfn_valid(start_pfn + i) && !PageReserved(pfn_to_page(start_pfn + i)))
            return 1;
    WARN_ONCE(1, "ioremap on RAM pfn 0x%lx\n", start_pfn);
    return 0;
}

// A type other than the three listed falls back to uncached, the strictest choice for device
// registers.
pgprot_t ioremap_prot_of(unsigned long type)
{
    pgprotval_t base = __PAGE_KERNEL | _PAGE_IOMAP;
    switch (type) {
    case _PAGE_CACHE_WB:
    case _PAGE_CACHE_WC:
    case _PAGE_CACHE_UC_MINUS:
        return __pgprot(base | type);
    default:
        return __pgprot(base | _PAGE_CACHE_UC);
    }
}

bool is_isa_window_virt(unsigned long addr)
{
    return addr >= (unsigned long)__va(ISA_START_ADDRESS) &&
           addr < (unsigned long)__va(ISA_END_ADDRESS);
}

} // namespace

extern "C" {

int ioremap_page_range(unsigned long addr, unsigned long end, phys_addr_t phys_addr,
                                  pgprot_t prot)
{
    // The loops below end on equality, so an empty or reversed range would run on through the
    // address space.
    BUG_ON(addr >= end);
    u64 pfn = phys_addr >> PAGE_SHIFT;
    while (addr != end) {
        pmd_t *pmd = pmd_offset(pud_offset(pgd_offset_k(addr), addr), addr);
        pte_t *pte = pte_alloc_kernel(pmd, addr);
        if (!pte)
            return -ENOMEM;
        // A pte pointer may advance only inside its own page table, so each outer pass stops at
        // the next 2 MiB boundary. For 0xf81ff000 to 0xf8202000 the first pass maps one page, up
        // to 0xf8200000, and the second maps two from a fresh table.
        unsigned long next = pmd_addr_end(addr, end);
        do {
            // An occupied entry means that two mappings were given the same addresses; overwriting
            // it would silently redirect the first.
            BUG_ON(!pte_none(*pte));
            set_pte_at(&init_mm, addr, pte, pfn_pte((unsigned long)pfn, prot));
            pfn++;
        } while (pte++, addr += PAGE_SIZE, addr != next);
    }
    return 0;
}
EXPORT_SYMBOL_GPL(ioremap_page_range);

// Changes the entries only and leaves the reservation alone. Uncached-minus takes the default
// branch, and a size that is not whole pages is rounded down.
int ioremap_change_attr(unsigned long vaddr, unsigned long size, unsigned long prot_val)
{
    int nrpages = (int)(size >> PAGE_SHIFT);
    switch (prot_val) {
    case _PAGE_CACHE_WB:
        return _set_memory_wb(vaddr, nrpages);
    case _PAGE_CACHE_WC:
        return _set_memory_wc(vaddr, nrpages);
    default:
        return _set_memory_uc(vaddr, nrpages);
    }
}

void __iomem *__ioremap_caller(resource_size_t phys_addr, unsigned long size,
                               unsigned long prot_val, const void *caller)
{
    resource_size_t last_addr = phys_addr + size - 1;
    // The last byte is used instead of the end, so a range reaching the very top of the address
    // space passes while one that wraps is refused.
    if (!size || last_addr < phys_addr)
        return nullptr;
    unsigned int bits = boot_cpu_data.x86_phys_bits;
    if (bits < 64 && (phys_addr >> bits)) {
        printk(KERN_WARNING "ioremap: invalid physical address %llx\n",
               (unsigned long long)phys_addr);
        WARN_ON_ONCE(1);
        return nullptr;
    }
    // The ISA window stays mapped in the direct map for good.
    if (phys_addr >= ISA_START_ADDRESS && last_addr <= ISA_END_ADDRESS)
        return (void __iomem *)__va((unsigned long)phys_addr);

    unsigned long pfn = (unsigned long)(phys_addr >> PAGE_SHIFT);
    unsigned long last_pfn = (unsigned long)(last_addr >> PAGE_SHIFT);
    // Mapping memory in normal use a second time, with another cache type, would give one frame
    // two conflicting types.
    if (walk_system_ram_range(pfn, last_pfn - pfn + 1, nullptr, __ioremap_check_ram) == 1)
        return nullptr;

    // The caller's own values are kept for the resource check at the end. For address 0xfebfff00
    // and size 0x200, offset becomes 0xf00, phys_addr 0xfebff000 and the aligned size 0x2000,
    // since the last byte lies in the next page.
    resource_size_t unaligned_phys_addr = phys_addr;
    unsigned long unaligned_size = size;
    unsigned long offset = (unsigned long)(phys_addr & ~PAGE_MASK);
    phys_addr &= PHYSICAL_PAGE_MASK;
    // In 64 bits: a size near 4 GiB with a page offset would otherwise
    // wrap to a mapping of a page or two.
    u64 aligned_size = ALIGN((u64)last_addr + 1, (u64)PAGE_SIZE) - phys_addr;
    if (aligned_size > ULONG_MAX)
        return nullptr;
    size = (unsigned long)aligned_size;

    unsigned long new_prot_val;
    int retval = reserve_memtype(phys_addr, (u64)phys_addr + size, prot_val, &new_prot_val);
    if (retval) {
        printk(KERN_ERR "ioremap reserve_memtype failed %d\n", retval);
        return nullptr;
    }
    // The reservation may yield another type than requested. It is adopted, except when a tracked
    // range asked for write-combining or uncached-minus and got write-back: cached access could
    // then hold back or merge device accesses.
    if (prot_val != new_prot_val) {
        if (!x86_platform.is_untracked_pat_range(phys_addr, phys_addr + size) &&
            (prot_val == _PAGE_CACHE_WC || prot_val == _PAGE_CACHE_UC_MINUS) &&
            new_prot_val == _PAGE_CACHE_WB) {
            printk(KERN_ERR "ioremap error for 0x%llx-0x%llx, requested 0x%lx, got 0x%lx\n",
                   (unsigned long long)phys_addr, (unsigned long long)(phys_addr + size),
                   prot_val, new_prot_val);
            free_memtype(phys_addr, phys_addr + size);
            return nullptr;
        }
        prot_val = new_prot_val;
    }
    pgprot_t prot = ioremap_prot_of(prot_val);

    struct vm_struct *area = get_vm_area_caller(size, VM_IOREMAP, caller);
    if (!area) {
        free_memtype(phys_addr, phys_addr + size);
        return nullptr;
    }
    area->phys_addr = phys_addr;
    unsigned long vaddr = (unsigned long)area->addr;
    // The direct map is adjusted before the new entries exist, so the two never disagree on the
    // type. A failure in either step drops the area and the reservation.
    if (kernel_map_sync_memtype(phys_addr, size, prot_val) ||
        ioremap_page_range(vaddr, vaddr + size, phys_addr, prot)) {
        free_vm_area(area);
        free_memtype(phys_addr, phys_addr + size);
        return nullptr;
    }
    if (iomem_map_sanity_check(unaligned_phys_addr, unaligned_size)) {
        static bool once;
        if (!once) {
            once = true;
            printk(KERN_INFO "Info: mapping multiple BARs. Your kernel is fine.");
        }
    }
    return (void __iomem *)(vaddr + offset);
}

// The return address is taken here, in the exported function, so that the area records who asked
// for the mapping.
void __iomem *ioremap_nocache(resource_size_t phys_addr, unsigned long size)
{
    return __ioremap_caller(phys_addr, size, _PAGE_CACHE_UC_MINUS, __builtin_return_address(0));
}
EXPORT_SYMBOL(ioremap_nocache);

void __iomem *ioremap_wc(resource_size_t phys_addr, unsigned long size)
{
    if (!pat_enabled)
        return ioremap_nocache(phys_addr, size);
    return __ioremap_caller(phys_addr, size, _PAGE_CACHE_WC, __builtin_return_address(0));
}
EXPORT_SYMBOL(ioremap_wc);

void __iomem *ioremap_cache(resource_size_t phys_addr, unsigned long size)
{
    return __ioremap_caller(phys_addr, size, _PAGE_CACHE_WB, __builtin_return_address(0));
}
EXPORT_SYMBOL(ioremap_cache);

void __iomem *ioremap_prot(resource_size_t phys_addr, unsigned long size, unsigned long prot_val)
{
    return __ioremap_caller(phys_addr, size, prot_val & _PAGE_CACHE_MASK,
                            __builtin_return_address(0));
}
EXPORT_SYMBOL(ioremap_prot);

void iounmap(volatile void __iomem *addr)
{
    if ((void __force *)addr <= high_memory)
        return;
    if (is_isa_window_virt((unsigned long)addr))
        return;
    // Undoes the page offset that __ioremap_caller added to its result; areas are found by their
    // page-aligned start.
    void *base = (void *)(PAGE_MASK & (unsigned long __force)addr);
    struct vm_struct *p = find_vm_area(base);
    if (!p) {
        printk(KERN_ERR "iounmap: bad address %p\n", (void *)addr);
        dump_stack();
        return;
    }
    const phys_addr_t phys = p->phys_addr;
    const unsigned long size = p->size - PAGE_SIZE;    // without the guard page
    // Removal unlinks the area without freeing its descriptor, which is why kfree follows once
    // nothing needs it.
    struct vm_struct *o = remove_vm_area(base);
    BUG_ON(p != o || o == nullptr);
    // The type goes back only when no CPU can reach the range through this
    // mapping: the unmap's flush is lazy, and a mapping of another type
    // made meanwhile would alias a translation still cached.
    flush_tlb_kernel_range((unsigned long)base, (unsigned long)base + size);
    free_memtype(phys, phys + size);
    kfree(p);
}
EXPORT_SYMBOL(iounmap);

// For an address outside RAM this makes a one-page mapping: 0xfed00123 maps 0xfed00000 and returns
// the mapping's start with 0x123 added. The result is therefore good only up to the end of that
// page, and must go back through unxlate_dev_mem_ptr.
void *xlate_dev_mem_ptr(phys_addr_t phys)
{
    if (page_is_ram((unsigned long)(phys >> PAGE_SHIFT)))
        return __va((unsigned long)phys);
    void *addr = (void __force *)ioremap_cache(phys & PHYSICAL_PAGE_MASK, PAGE_SIZE);
    if (addr)
        addr = (void *)((unsigned long)addr | (unsigned long)(phys & ~PAGE_MASK));
    return addr;
}

void unxlate_dev_mem_ptr(phys_addr_t phys, void *addr)
{
    // Repeats the test of xlate_dev_mem_ptr on the same physical address, so only what was mapped
    // there is unmapped.
    if (page_is_ram((unsigned long)(phys >> PAGE_SHIFT)))
        return;
    iounmap((void __iomem *)((unsigned long)addr & PAGE_MASK));
}

} // extern "C"
