#pragma once
// What /dev/mem needs of the page-attribute and device-mapping code.
// FIXME(#38): these belong to the memory-type (PAT) and
// ioremap code, which declares them in its own headers; until it exists
// drivers/char/devmem.cpp defines them weakly.
#include <tovra/types.h>
#include <tovra/mm_types.h>

struct file;

extern "C" {
// 1 when /dev/mem may reach the frame: the first MiB always, otherwise a
// frame that is neither RAM nor in a busy exclusive memory resource.
int devmem_is_allowed(unsigned long pagenr);
// The kernel address of a physical byte below the end of the direct map,
// or NULL; unxlate gives back what xlate mapped.
void *xlate_dev_mem_ptr(phys_addr_t phys);
void unxlate_dev_mem_ptr(phys_addr_t phys, void *addr);
// 0 when the range may not be mapped; may change the cache mode in *vma_prot.
int phys_mem_access_prot_allowed(struct file *file, unsigned long pfn, unsigned long size,
                                 pgprot_t *vma_prot);
pgprot_t phys_mem_access_prot(struct file *file, unsigned long pfn, unsigned long size,
                              pgprot_t vma_prot);
}
