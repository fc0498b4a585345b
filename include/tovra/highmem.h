#pragma once
// Temporary kernel mappings of pages that may lie in high memory.
// FIXME(memory-management issue): stand-in declarations; the high-memory
// issue owns this header.
#include <tovra/mm.h>

extern "C" {
// May sleep until a mapping slot is free.
void *kmap(struct page *page);
void kunmap(struct page *page);
// Never sleeps; no sleeping until the matching kunmap_atomic.
void *kmap_atomic(struct page *page);
void __kunmap_atomic(void *addr);
}
#define kunmap_atomic(addr) __kunmap_atomic(addr)
