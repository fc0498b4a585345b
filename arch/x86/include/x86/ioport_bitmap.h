#pragma once
// The I/O permission bitmap of a thread: one bit per port, 0 allows.
#include <tovra/types.h>
#include <x86/processor.h>
#include <x86/processor-flags.h>

#ifndef X86_EFLAGS_IOPL
#define X86_EFLAGS_IOPL 0x00003000
#endif

// Leading bytes that can hold a 0 bit: whole longs up to the last one that
// is not all ones (at least one long).
static inline unsigned int io_bitmap_used_bytes(const unsigned long *bitmap)
{
    unsigned int last = 0;
    for (unsigned int i = 0; i < IO_BITMAP_LONGS; i++)
        if (bitmap[i] != ~0UL)
            last = i;
    return (last + 1) * sizeof(unsigned long);
}

// Sets the I/O privilege bits of the running kernel's own flags.
static inline void native_set_iopl_mask(unsigned long mask)
{
    unsigned long reg;
    asm volatile("pushfl\n\t"
                 "popl %0\n\t"
                 "andl %1, %0\n\t"
                 "orl %2, %0\n\t"
                 "pushl %0\n\t"
                 "popfl"
                 : "=&r"(reg)
                 : "i"(~X86_EFLAGS_IOPL), "r"(mask)
                 : "cc", "memory");
}

#include <x86/paravirt_types.h>
#ifdef TOVRA_PARAVIRT
static inline void set_iopl_mask(unsigned long mask) { PVOP_VCALL1(pv_cpu_ops.set_iopl_mask, mask); }
#else
static inline void set_iopl_mask(unsigned long mask) { native_set_iopl_mask(mask); }
#endif
