#pragma once
// The register frame every entry into the kernel saves, lowest address
// first. Assembly reaches the fields by these offsets.
#define PT_EBX      0
#define PT_ECX      4
#define PT_EDX      8
#define PT_ESI      12
#define PT_EDI      16
#define PT_EBP      20
#define PT_EAX      24
#define PT_DS       28
#define PT_ES       32
#define PT_FS       36
#define PT_GS       40
#define PT_ORIG_EAX 44
#define PT_EIP      48
#define PT_CS       52
#define PT_EFLAGS   56
#define PT_OLDESP   60
#define PT_OLDSS    64
#define PT_SIZE     68

#ifndef __ASSEMBLER__
struct pt_regs {
    unsigned long bx;
    unsigned long cx;
    unsigned long dx;
    unsigned long si;
    unsigned long di;
    unsigned long bp;
    unsigned long ax;
    unsigned long ds;
    unsigned long es;
    unsigned long fs;
    unsigned long gs;
    unsigned long orig_ax;
    unsigned long ip;
    unsigned long cs;
    unsigned long flags;
    unsigned long sp;       // only on entries from user mode
    unsigned long ss;
};
static_assert(__builtin_offsetof(struct pt_regs, bx) == PT_EBX);
static_assert(__builtin_offsetof(struct pt_regs, bp) == PT_EBP);
static_assert(__builtin_offsetof(struct pt_regs, ax) == PT_EAX);
static_assert(__builtin_offsetof(struct pt_regs, gs) == PT_GS);
static_assert(__builtin_offsetof(struct pt_regs, orig_ax) == PT_ORIG_EAX);
static_assert(__builtin_offsetof(struct pt_regs, ip) == PT_EIP);
static_assert(__builtin_offsetof(struct pt_regs, flags) == PT_EFLAGS);
static_assert(sizeof(struct pt_regs) == PT_SIZE);

#include <x86/processor-flags.h>

// A frame taken from user mode: privilege 3 in cs.
static inline bool user_mode(const struct pt_regs *regs)
{
    return (regs->cs & 3) == 3;
}
// The same, counting virtual-8086 mode as user mode.
static inline bool user_mode_vm(const struct pt_regs *regs)
{
    return ((regs->cs & 3) | (regs->flags & X86_EFLAGS_VM)) >= 3;
}
#endif
