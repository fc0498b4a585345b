#pragma once
// Placement new: constructing an object in memory the caller allocated and
// checked. There is no allocating `new` in the kernel.
#ifdef TOVRA_HOST
#include <new>
#else
#include <tovra/types.h>
inline void *operator new(size_t, void *p) noexcept { return p; }
inline void *operator new[](size_t, void *p) noexcept { return p; }
#endif
