#pragma once
// Shared by the range allocator (mm/vmalloc.cpp) and the per-CPU blocks of
// small mappings (mm/vmap_block.cpp).
#include <tovra/vmalloc.h>

extern "C" {
// True from vmalloc_init on.
extern bool vmap_initialized;

// A page-aligned range of size bytes in [vstart, vend) aligned to align.
// ERR_PTR(-ENOMEM) or ERR_PTR(-EBUSY) on failure. May sleep.
struct vmap_area *alloc_vmap_area(unsigned long size, unsigned long align, unsigned long vstart,
                                  unsigned long vend, int node, gfp_t gfp_mask);
// The range's entries must be gone; its addresses wait for the next purge.
void free_vmap_area_noflush(struct vmap_area *va);
// Unmaps the range containing addr and frees it lazily; BUG when none.
void free_unmap_vmap_area_addr(unsigned long addr);
// Maps pages into [start, end): the number mapped, or -ENOMEM.
int vmap_page_range(unsigned long start, unsigned long end, pgprot_t prot, struct page **pages);
// Clears the entries of [start, end); no TLB flush.
void vunmap_page_range(unsigned long start, unsigned long end);
// Flushes [*start, *end) widened by every lazily freed range and frees
// those ranges. sync waits for a running purge and closes fragmented
// blocks first; force_flush flushes even when nothing was lazily freed.
void __purge_vmap_area_lazy(unsigned long *start, unsigned long *end, bool sync,
                            bool force_flush);

// The /proc/vmallocinfo line of the vmap_area whose list entry is p.
struct seq_file;
int vmallocinfo_show(struct seq_file *m, void *p);

// Tests only: called by remove_vm_area once it owns the area, before the
// range is unmapped and freed.
extern void (*remove_vm_area_claimed_hook)(const void *addr);

// Per-CPU blocks.
void vmap_block_init_cpu(unsigned int cpu);
void purge_fragmented_blocks_allcpus(void);
}
