#pragma once
// The registers a signal handler finds saved on its stack, and the legacy
// header of the FPU area that follows them (i386 user interface).

// fpstate->magic: an FXSAVE or XSAVE image follows the legacy header.
#define X86_FXSR_MAGIC      0x0000
// uc_flags bit 0: the FPU area carries an XSAVE image.
#define UC_FP_XSTATE        0x1

#ifndef __ASSEMBLER__
// The x87 environment and registers in the old packed form (108 bytes);
// fcs holds the last opcode in its upper half.
struct user_i387_struct {
    long cwd;
    long swd;
    long twd;
    long fip;
    long fcs;
    long foo;
    long fos;
    long st_space[20];      // 8 registers of 10 bytes
};
static_assert(sizeof(struct user_i387_struct) == 108);

// What sigcontext.fpstate points at: the environment, a copy of the status
// word, and the magic that says whether an image follows (64-byte aligned
// right after these 112 bytes).
struct _fpstate {
    struct user_i387_struct env;
    unsigned short status;
    unsigned short magic;
};
static_assert(sizeof(struct _fpstate) == 112);

// Selectors are 16 bits, each padded to a word.
struct sigcontext {
    unsigned short gs, __gsh;
    unsigned short fs, __fsh;
    unsigned short es, __esh;
    unsigned short ds, __dsh;
    unsigned long di;
    unsigned long si;
    unsigned long bp;
    unsigned long sp;
    unsigned long bx;
    unsigned long dx;
    unsigned long cx;
    unsigned long ax;
    unsigned long trapno;
    unsigned long err;
    unsigned long ip;
    unsigned short cs, __csh;
    unsigned long flags;
    unsigned long sp_at_signal;
    unsigned short ss, __ssh;
    unsigned long fpstate;      // user address of a struct _fpstate, or 0
    unsigned long oldmask;
    unsigned long cr2;
};
static_assert(sizeof(struct sigcontext) == 88);
static_assert(__builtin_offsetof(struct sigcontext, di) == 16);
static_assert(__builtin_offsetof(struct sigcontext, ax) == 44);
static_assert(__builtin_offsetof(struct sigcontext, trapno) == 48);
static_assert(__builtin_offsetof(struct sigcontext, ip) == 56);
static_assert(__builtin_offsetof(struct sigcontext, cs) == 60);
static_assert(__builtin_offsetof(struct sigcontext, flags) == 64);
static_assert(__builtin_offsetof(struct sigcontext, sp_at_signal) == 68);
static_assert(__builtin_offsetof(struct sigcontext, ss) == 72);
static_assert(__builtin_offsetof(struct sigcontext, fpstate) == 76);
static_assert(__builtin_offsetof(struct sigcontext, oldmask) == 80);
static_assert(__builtin_offsetof(struct sigcontext, cr2) == 84);

// The alternate-stack settings as the user context carries them.
struct uc_stack {
    unsigned long ss_sp;
    int ss_flags;
    unsigned long ss_size;
};
static_assert(sizeof(struct uc_stack) == 12);

struct ucontext {
    unsigned long uc_flags;         // UC_FP_XSTATE
    unsigned long uc_link;          // always 0
    struct uc_stack uc_stack;
    struct sigcontext uc_mcontext;
    unsigned long uc_sigmask[2];    // 64 signals
};
static_assert(sizeof(struct ucontext) == 116);
static_assert(__builtin_offsetof(struct ucontext, uc_stack) == 8);
static_assert(__builtin_offsetof(struct ucontext, uc_mcontext) == 20);
static_assert(__builtin_offsetof(struct ucontext, uc_sigmask) == 108);
#endif
