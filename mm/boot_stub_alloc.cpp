// FIXME(memory issue): stand-in mappings until high-memory mappings land;
// that work deletes this file.
#include <tovra/kernel.h>
#include <tovra/string.h>
#include <tovra/slab.h>
#include <tovra/mm.h>
#include <tovra/highmem.h>
#include <tovra/spinlock.h>
#include <tovra/percpu.h>
#include <asm/page_types.h>

// FIXME(high-memory issue): no mapping for high pages yet.
extern "C" void *kmap(struct page *page) { return page_address(page); }
extern "C" void kunmap(struct page *page) {}
extern "C" void *kmap_atomic(struct page *page) { return page_address(page); }
extern "C" void __kunmap_atomic(void *addr) {}
