#pragma once
// The paravirtual guest's memory-map set-up and the extra memory it leaves
// for the balloon.
#include <tovra/types.h>
#include <x86/e820.h>

#define XEN_EXTRA_MEM_MAX_REGIONS 128

extern "C" {
// Memory the domain may grow into; a region of size 0 is free.
struct xen_memory_region {
    u64 start;
    u64 size;
};
extern struct xen_memory_region xen_extra_mem[XEN_EXTRA_MEM_MAX_REGIONS];
// Pages given back to the hypervisor and not populated again.
extern unsigned long xen_released_pages;

// The platform's memory set-up hook: builds the kernel's map, returns "Xen".
const char *xen_memory_setup(void);
unsigned long xen_do_chunk(unsigned long start, unsigned long end, bool release);
unsigned long xen_release_chunk(unsigned long start, unsigned long end);
unsigned long xen_populate_chunk(const struct e820entry *list, size_t map_size,
                                 unsigned long max_pfn, unsigned long *last_pfn,
                                 unsigned long credits_left);
unsigned long xen_set_identity_and_release(const struct e820entry *list, size_t map_size,
                                           unsigned long nr_pages);
void xen_set_identity_and_release_chunk(unsigned long start_pfn, unsigned long end_pfn,
                                        unsigned long nr_pages, unsigned long *released,
                                        unsigned long *identity);
unsigned long xen_get_max_pages(void);
void xen_add_extra_mem(u64 start, u64 size);
void xen_align_and_add_e820_region(u64 start, u64 size, int type);
// The initial domain's map: unusable entries count as RAM.
void xen_ignore_unusable(struct e820entry *list, size_t map_size);
}
