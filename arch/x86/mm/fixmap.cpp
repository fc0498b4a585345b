// Setting fixmap slots. Each slot's page table exists before the slot is
// used (the boot head's table for the top 2 MiB, the direct-map set-up for
// the rest), so a slot update is one entry store and one invalidation.
#include <x86/pgtable.h>
#include <x86/fixmap.h>
#include <tovra/kernel.h>

extern "C" {
int fixmaps_set;
}

extern "C" void __native_set_fixmap(enum fixed_addresses idx, pte_t pte)
{
    BUG_ON((unsigned int)idx >= __end_of_fixed_addresses);
    set_pte_vaddr(__fix_to_virt(idx), pte);
    fixmaps_set++;
}

extern "C" void native_set_fixmap(enum fixed_addresses idx, phys_addr_t phys, pgprot_t flags)
{
    __native_set_fixmap(idx, pfn_pte((unsigned long)(phys >> PAGE_SHIFT), flags));
}

extern "C" void __set_fixmap(enum fixed_addresses idx, phys_addr_t phys, pgprot_t flags)
{
    native_set_fixmap(idx, phys, flags);
}
