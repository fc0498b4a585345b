#pragma once
// The early loaders run before paging: a global is reached through its
// physical address, the link address less the direct map's offset.
#include <x86/page_types.h>

template <typename T>
static inline T *early_phys(T *v)
{
    return (T *)((unsigned long)v - PAGE_OFFSET);
}
