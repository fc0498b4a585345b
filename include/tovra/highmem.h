#pragma once
// Kernel addresses for pages that may lie in high memory: persistent
// mappings in the kmap window (may sleep, any number of users) and atomic
// per-CPU mappings on the fixmap (no sleeping until they are undone).
#include <tovra/mm.h>
#include <x86/pgtable_types.h>

extern "C" {
// May sleep until a slot of the kmap window is free. Low pages answer
// their direct-map address.
void *kmap(struct page *page);
// Not from interrupt context.
void kunmap(struct page *page);

// Never sleeps, and no sleeping until the matching __kunmap_atomic; the
// mappings of one task nest and are undone in reverse order.
void *kmap_atomic(struct page *page);
void *kmap_atomic_prot(struct page *page, pgprot_t prot);
void *kmap_atomic_pfn(unsigned long pfn);
void *kmap_atomic_prot_pfn(unsigned long pfn, pgprot_t prot);
void __kunmap_atomic(void *kvaddr);
// A page mapped (low pages: their direct address) while a lock the caller
// holds keeps the task on its CPU, for accesses that never fault: no fault
// section of its own.
void *kmap_atomic_locked(struct page *page);
void kunmap_atomic_locked(void *kvaddr);
// A high page mapped with preemption off for a few accesses that neither
// fault nor sleep.
void *kmap_atomic_brief(struct page *page);
void kunmap_atomic_brief(void *kvaddr);
// The page behind an atomic-kmap or direct-map address.
struct page *kmap_atomic_to_page(void *ptr);

// The kmap window itself; kmap and kunmap call these for high pages.
void *kmap_high(struct page *page);
void kunmap_high(struct page *page);
// Unmaps every idle slot of the window now.
void kmap_flush_unused(void);

// Records (virtual non-NULL) or forgets the kmap address of a high page.
void set_page_address(struct page *page, void *virtual_addr);
// The page at a kmap-window address, or of a direct-map address.
struct page *kmap_to_page(void *vaddr);
unsigned long nr_free_highpages(void);
// Start-up, before the first kmap of a high page.
void page_address_init(void);
}
#define kunmap_atomic(addr) __kunmap_atomic(addr)

// Zeroing parts of a page that may lie in high memory (the simple library
// and the page cache's partial pages).
#include <tovra/string.h>
static inline void zero_user_segments(struct page *page, unsigned start1, unsigned end1,
                                      unsigned start2, unsigned end2)
{
    char *kaddr = (char *)kmap_atomic(page);
    if (end1 > start1)
        memset(kaddr + start1, 0, end1 - start1);
    if (end2 > start2)
        memset(kaddr + start2, 0, end2 - start2);
    kunmap_atomic(kaddr);
}

static inline void zero_user(struct page *page, unsigned start, unsigned size)
{
    zero_user_segments(page, start, start + size, 0, 0);
}

static inline void copy_highpage(struct page *to, struct page *from)
{
    void *d = kmap_atomic(to);
    void *s = kmap_atomic(from);
    memcpy(d, s, PAGE_SIZE);
    kunmap_atomic(s);
    kunmap_atomic(d);
}

static inline void clear_highpage(struct page *page)
{
    zero_user_segments(page, 0, PAGE_SIZE, 0, 0);
}
