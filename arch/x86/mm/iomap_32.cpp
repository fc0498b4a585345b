// Write-combining frames of device memory through the atomic-kmap slots.
#include <x86/iomap.h>
#include <x86/pat.h>
#include <tovra/highmem.h>
#include <tovra/export.h>

extern "C" {

int iomap_create_wc(resource_size_t base, unsigned long size, pgprot_t *prot)
{
    unsigned long type = _PAGE_CACHE_WC;
    int ret = io_reserve_memtype(base, base + size, &type);
    if (ret)
        return ret;
    *prot = __pgprot(__PAGE_KERNEL | type);
    return 0;
}
EXPORT_SYMBOL_GPL(iomap_create_wc);

void iomap_free(resource_size_t base, unsigned long size)
{
    io_free_memtype(base, base + size);
}
EXPORT_SYMBOL_GPL(iomap_free);

void *iomap_atomic_prot_pfn(unsigned long pfn, pgprot_t prot)
{
    // Without PAT the write-combining bits would select uncached: ask for
    // uncached-minus, which the MTRRs may still make write-combining.
    if (!pat_enabled && (u32)pgprot_val(prot) == (u32)__PAGE_KERNEL_WC)
        prot = __pgprot(__PAGE_KERNEL_UC_MINUS);
    return kmap_atomic_prot_pfn(pfn, prot);
}
EXPORT_SYMBOL_GPL(iomap_atomic_prot_pfn);

void iounmap_atomic(void *kvaddr)
{
    __kunmap_atomic(kvaddr);
}
EXPORT_SYMBOL_GPL(iounmap_atomic);

} // extern "C"
