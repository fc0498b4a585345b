#pragma once
// Atomic operations on a user futex word. Called with page faults disabled:
// a fault resumes at the fix-up and the operation returns -EFAULT.
#include <tovra/types.h>
#include <tovra/errno.h>
#include <x86/uaccess.h>

namespace x86_futex {

// Old value in *uval. 0 or -EFAULT. The caller applied the range rule.
static __always_inline int cmpxchg_user(u32 *uval, unsigned long addr, u32 oldval, u32 newval)
{
    int ret = 0;
    asm volatile(ASM_STAC "\n"
                 "1:\tlock; cmpxchgl %4, (%5)\n"
                 "2:\t" ASM_CLAC "\n"
                 ".section .fixup,\"ax\"\n"
                 "3:\tmovl %3, %0\n"
                 "\tjmp 2b\n"
                 ".previous\n" _ASM_EXTABLE(1b, 3b)
                 : "+r"(ret), "=a"(oldval)
                 : "1"(oldval), "i"(-EFAULT), "r"(newval), "r"(addr)
                 : "memory");
    *uval = oldval;
    return ret;
}

// Exchange or add: the old value in *oldval. 0 or -EFAULT.
static __always_inline int xchg_user(u32 *oldval, unsigned long addr, u32 v)
{
    int ret = 0;
    asm volatile(ASM_STAC "\n"
                 "1:\txchgl %1, (%3)\n"
                 "2:\t" ASM_CLAC "\n"
                 ".section .fixup,\"ax\"\n"
                 "3:\tmovl %2, %0\n"
                 "\tjmp 2b\n"
                 ".previous\n" _ASM_EXTABLE(1b, 3b)
                 : "+r"(ret), "+r"(v)
                 : "i"(-EFAULT), "r"(addr)
                 : "memory");
    *oldval = v;
    return ret;
}

static __always_inline int xadd_user(u32 *oldval, unsigned long addr, u32 v)
{
    int ret = 0;
    asm volatile(ASM_STAC "\n"
                 "1:\tlock; xaddl %1, (%3)\n"
                 "2:\t" ASM_CLAC "\n"
                 ".section .fixup,\"ax\"\n"
                 "3:\tmovl %2, %0\n"
                 "\tjmp 2b\n"
                 ".previous\n" _ASM_EXTABLE(1b, 3b)
                 : "+r"(ret), "+r"(v)
                 : "i"(-EFAULT), "r"(addr)
                 : "memory");
    *oldval = v;
    return ret;
}

// Plain load for the compare-and-exchange loops of the other operations.
static __always_inline int load_user(u32 *val, unsigned long addr)
{
    return x86_uaccess::get_user_unchecked<4>(val, addr);
}

} // namespace x86_futex
