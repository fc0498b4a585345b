#pragma once
// Cell access of screen buffers; the VGA text window is ordinary memory here.
#include <tovra/types.h>

static inline void scr_writew(u16 val, volatile u16 *addr) { *addr = val; }
static inline u16 scr_readw(const volatile u16 *addr) { return *addr; }

static inline void scr_memsetw(u16 *s, u16 c, unsigned int count)  // count in bytes
{
    for (count /= 2; count--;)
        *s++ = c;
}

static inline void scr_memcpyw(u16 *d, const u16 *s, unsigned int count)
{
    __builtin_memcpy(d, s, count);
}

static inline void scr_memmovew(u16 *d, const u16 *s, unsigned int count)
{
    __builtin_memmove(d, s, count);
}
