#pragma once
// Virtual-8086 mode as user space sees it: the structures vm86 and
// vm86old take, the subfunctions of vm86 and the reasons a 16-bit run
// returns to its 32-bit caller.

// Reasons in the low byte of the result; the second byte is the argument.
#define VM86_TYPE(retval)       ((retval) & 0xff)
#define VM86_ARG(retval)        ((retval) >> 8)
#define VM86_SIGNAL     0       // a signal is to be delivered
#define VM86_UNKNOWN    1       // an instruction the kernel does not emulate, or a fault
#define VM86_INTx       2       // a software interrupt for the caller (number in the argument)
#define VM86_STI        3       // sti with a virtual interrupt pending
#define VM86_PICRETURN  4       // forced return for the virtual interrupt controller
#define VM86_TRAP       6       // a debug trap (1 or 3 in the argument)

// vm86 subfunctions.
#define VM86_PLUS_INSTALL_CHECK 0
#define VM86_ENTER              1
#define VM86_ENTER_NO_BYPASS    2
#define VM86_REQUEST_IRQ        3
#define VM86_FREE_IRQ           4
#define VM86_GET_IRQ_BITS       5
#define VM86_GET_AND_RESET_IRQ  6

// The processor types a program may claim.
#define CPU_086 0
#define CPU_186 1
#define CPU_286 2
#define CPU_386 3
#define CPU_486 4
#define CPU_586 5

#define VM86_SCREEN_BITMAP      0x0001  // write-protect the video window

#ifndef __ASSEMBLER__
struct vm86_regs {
    long ebx;
    long ecx;
    long edx;
    long esi;
    long edi;
    long ebp;
    long eax;
    long __null_ds;
    long __null_es;
    long __null_fs;
    long __null_gs;
    long orig_eax;
    long eip;
    unsigned short cs, __csh;
    long eflags;
    long esp;
    unsigned short ss, __ssh;
    unsigned short es, __esh;
    unsigned short ds, __dsh;
    unsigned short fs, __fsh;
    unsigned short gs, __gsh;
};
static_assert(sizeof(struct vm86_regs) == 84);
static_assert(__builtin_offsetof(struct vm86_regs, eip) == 48);
static_assert(__builtin_offsetof(struct vm86_regs, eflags) == 56);
static_assert(__builtin_offsetof(struct vm86_regs, ss) == 64);
static_assert(__builtin_offsetof(struct vm86_regs, es) == 68);
static_assert(__builtin_offsetof(struct vm86_regs, gs) == 80);

// One bit per interrupt number.
struct revectored_struct {
    unsigned long __map[8];
};
static_assert(sizeof(struct revectored_struct) == 32);

struct vm86_struct {
    struct vm86_regs regs;
    unsigned long flags;
    unsigned long screen_bitmap;
    unsigned long cpu_type;
    struct revectored_struct int_revectored;
    struct revectored_struct int21_revectored;
};
static_assert(sizeof(struct vm86_struct) == 160);
static_assert(__builtin_offsetof(struct vm86_struct, flags) == 84);
static_assert(__builtin_offsetof(struct vm86_struct, int_revectored) == 96);
static_assert(__builtin_offsetof(struct vm86_struct, int21_revectored) == 128);

struct vm86plus_info_struct {
    unsigned long force_return_for_pic : 1;
    unsigned long vm86dbg_active : 1;       // debugger support
    unsigned long vm86dbg_TFpendig : 1;     // a trap flag to set on the next popf
    unsigned long unused : 28;
    unsigned long is_vm86pus : 1;           // set by the kernel for vm86 callers
    unsigned char vm86dbg_intxxtab[32];     // interrupts that return to the debugger
};
static_assert(sizeof(struct vm86plus_info_struct) == 36);

struct vm86plus_struct {
    struct vm86_regs regs;
    unsigned long flags;
    unsigned long screen_bitmap;
    unsigned long cpu_type;
    struct revectored_struct int_revectored;
    struct revectored_struct int21_revectored;
    struct vm86plus_info_struct vm86plus;
};
static_assert(sizeof(struct vm86plus_struct) == 196);
static_assert(__builtin_offsetof(struct vm86plus_struct, vm86plus) == 160);
#endif
