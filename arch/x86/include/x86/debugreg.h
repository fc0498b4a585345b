#pragma once
// The debug registers: breakpoint addresses 0-3, status 6 and control 7.
#include <tovra/types.h>

#define DR_TRAP_BITS    0xfu            // status: breakpoints 0-3 hit
#define DR_STEP         0x4000u         // status: single step
#define DR6_RESERVED    0xffff0ff0u     // status bits that read as 1

static inline unsigned long native_get_debugreg(int regno)
{
    unsigned long v = 0;
    switch (regno) {
    case 0: asm volatile("mov %%db0, %0" : "=r"(v)); break;
    case 1: asm volatile("mov %%db1, %0" : "=r"(v)); break;
    case 2: asm volatile("mov %%db2, %0" : "=r"(v)); break;
    case 3: asm volatile("mov %%db3, %0" : "=r"(v)); break;
    case 6: asm volatile("mov %%db6, %0" : "=r"(v)); break;
    case 7: asm volatile("mov %%db7, %0" : "=r"(v)); break;
    }
    return v;
}

static inline void native_set_debugreg(int regno, unsigned long value)
{
    switch (regno) {
    case 0: asm volatile("mov %0, %%db0" : : "r"(value)); break;
    case 1: asm volatile("mov %0, %%db1" : : "r"(value)); break;
    case 2: asm volatile("mov %0, %%db2" : : "r"(value)); break;
    case 3: asm volatile("mov %0, %%db3" : : "r"(value)); break;
    case 6: asm volatile("mov %0, %%db6" : : "r"(value)); break;
    case 7: asm volatile("mov %0, %%db7" : : "r"(value)); break;
    }
}

#include <x86/paravirt_types.h>
#ifdef TOVRA_PARAVIRT
#define get_debugreg(var, regno) ((var) = PVOP_CALL1(unsigned long, pv_cpu_ops.get_debugreg, regno))
#define set_debugreg(value, regno) PVOP_VCALL2(pv_cpu_ops.set_debugreg, regno, value)
#else
#define get_debugreg(var, regno)    ((var) = native_get_debugreg(regno))
#define set_debugreg(value, regno)  native_set_debugreg((regno), (value))
#endif
