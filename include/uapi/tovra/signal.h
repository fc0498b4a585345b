#pragma once
// Signal numbers of the i386 interface and the codes of fault signals.
#define SIGILL      4
#define SIGTRAP     5
#define SIGBUS      7
#define SIGFPE      8
#define SIGKILL     9
#define SIGSEGV     11

// Codes of signals raised by a fault; the kernel keeps the fault class in
// the upper half (user space sees the lower).
#define __SI_FAULT  (3 << 16)
#define ILL_ILLOPN  (__SI_FAULT | 2)    // illegal operand
#define ILL_BADSTK  (__SI_FAULT | 8)    // internal stack error
#define FPE_INTDIV  (__SI_FAULT | 1)    // integer divide by zero
#define FPE_FLTDIV  (__SI_FAULT | 3)    // floating-point divide by zero
#define FPE_FLTOVF  (__SI_FAULT | 4)    // floating-point overflow
#define FPE_FLTUND  (__SI_FAULT | 5)    // floating-point underflow
#define FPE_FLTRES  (__SI_FAULT | 6)    // floating-point inexact result
#define FPE_FLTINV  (__SI_FAULT | 7)    // floating-point invalid operation
#define SEGV_MAPERR (__SI_FAULT | 1)    // address not mapped
#define SEGV_ACCERR (__SI_FAULT | 2)    // access not permitted
#define BUS_ADRALN  (__SI_FAULT | 1)    // misaligned address
#define BUS_ADRERR  (__SI_FAULT | 2)    // nonexistent physical address
#define BUS_MCEERR_AR (__SI_FAULT | 4)  // memory poisoned, action required
#define TRAP_BRKPT  (__SI_FAULT | 1)    // breakpoint
#define TRAP_TRACE  (__SI_FAULT | 2)    // single step
#define TRAP_HWBKPT (__SI_FAULT | 4)    // hardware breakpoint
