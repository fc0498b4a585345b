#pragma once
// Reading memory that may not be mapped: a fault at the read continues at
// its exception-table fix-up instead of oopsing.
#include <tovra/types.h>
#include <x86/extable.h>

// One byte at addr; false (and 0 in *out) where reading it faults.
static inline bool read_byte_nofault(unsigned long addr, unsigned char *out)
{
    int failed = 0;
    unsigned char v;
    asm volatile("1:\tmovb (%2), %1\n"
                 "2:\n"
                 ".section .fixup,\"ax\"\n"
                 "3:\tmovl $1, %0\n"
                 "\txorb %1, %1\n"
                 "\tjmp 2b\n"
                 ".previous\n" _ASM_EXTABLE(1b, 3b)
                 : "+r"(failed), "=q"(v)
                 : "r"(addr));
    *out = v;
    return !failed;
}

// One 32-bit word at addr; false (and 0 in *out) where reading it faults.
static inline bool read_u32_nofault(unsigned long addr, u32 *out)
{
    int failed = 0;
    u32 v;
    asm volatile("1:\tmovl (%2), %1\n"
                 "2:\n"
                 ".section .fixup,\"ax\"\n"
                 "3:\tmovl $1, %0\n"
                 "\txorl %1, %1\n"
                 "\tjmp 2b\n"
                 ".previous\n" _ASM_EXTABLE(1b, 3b)
                 : "+r"(failed), "=r"(v)
                 : "r"(addr));
    *out = v;
    return !failed;
}

// Copies n bytes from src; bytes that fault read as 0. False if any faulted.
static inline bool copy_nofault(void *dst, const void *src, size_t n)
{
    bool ok = true;
    for (size_t i = 0; i < n; i++)
        ok &= read_byte_nofault((unsigned long)src + i, (unsigned char *)dst + i);
    return ok;
}
