#pragma once
// A copy of firmware bytes that ends right before an inaccessible page, so
// that a parser reading past what it mapped faults the test.
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>

inline void *host_guarded_copy(const void *src, unsigned long size)
{
    unsigned long pages = (size + 4095) / 4096;
    void *p = mmap(nullptr, (pages + 1) * 4096, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        abort();
    auto *base = static_cast<unsigned char *>(p);
    mprotect(base + pages * 4096, 4096, PROT_NONE);
    unsigned char *copy = base + pages * 4096 - size;
    ::memcpy(copy, src, size);
    return copy;
}
