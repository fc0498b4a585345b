// The page-attribute and device-mapping services /dev/mem uses, in their
// plain form. FIXME(#38): weak until the PAT and ioremap
// code defines them; every address /dev/mem passes lies in the direct map.
#include "devmem.h"
#include <tovra/ioport.h>
#include <x86/page.h>

extern "C" {

__attribute__((weak)) int devmem_is_allowed(unsigned long pagenr)
{
    if (pagenr < 256)
        return 1;
    if (iomem_is_exclusive((u64)pagenr << PAGE_SHIFT))
        return 0;
    if (!page_is_ram(pagenr))
        return 1;
    return 0;
}

__attribute__((weak)) void *xlate_dev_mem_ptr(phys_addr_t phys)
{
    if (phys >= (phys_addr_t)__pa(high_memory))
        return nullptr;
    return __va((unsigned long)phys);
}

__attribute__((weak)) void unxlate_dev_mem_ptr(phys_addr_t phys, void *addr)
{
}

__attribute__((weak)) int phys_mem_access_prot_allowed(struct file *file, unsigned long pfn,
                                                       unsigned long size, pgprot_t *vma_prot)
{
    return 1;
}

__attribute__((weak)) pgprot_t phys_mem_access_prot(struct file *file, unsigned long pfn,
                                                    unsigned long size, pgprot_t vma_prot)
{
    return vma_prot;
}

} // extern "C"
