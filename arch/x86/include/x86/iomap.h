#pragma once
// Short-lived write-combining mappings of device frames (graphics
// apertures): a range reserved once, then one frame at a time mapped into
// the CPU's atomic-kmap slots.
#include <tovra/types.h>
#include <x86/pgtable_types.h>

extern "C" {
// Reserves write-combining for [base, base + size); *prot receives the
// kernel protection with the type granted, which may be another one.
// 0 or the reservation's error.
int iomap_create_wc(resource_size_t base, unsigned long size, pgprot_t *prot);
void iomap_free(resource_size_t base, unsigned long size);
// As kmap_atomic_prot_pfn: no sleeping and no faults until iounmap_atomic,
// which must undo the mappings in reverse order. Without PAT,
// write-combining is asked for as uncached-minus.
void *iomap_atomic_prot_pfn(unsigned long pfn, pgprot_t prot);
void iounmap_atomic(void *kvaddr);
}
