#pragma once
// Signal numbers of the i386 interface and the codes of fault signals.
#define SIGHUP      1
#define SIGINT      2
#define SIGQUIT     3
#define SIGILL      4
#define SIGTRAP     5
#define SIGABRT     6
#define SIGBUS      7
#define SIGFPE      8
#define SIGKILL     9
#define SIGUSR1     10
#define SIGSEGV     11
#define SIGUSR2     12
#define SIGPIPE     13
#define SIGALRM     14
#define SIGTERM     15
#define SIGSTKFLT   16
#define SIGCHLD     17
#define SIGCONT     18
#define SIGSTOP     19
#define SIGTSTP     20
#define SIGTTIN     21
#define SIGTTOU     22
#define SIGURG      23
#define SIGXCPU     24
#define SIGXFSZ     25
#define SIGVTALRM   26
#define SIGPROF     27
#define SIGWINCH    28
#define SIGPWR      30
#define SIGSYS      31
#define _NSIG_BPW   32
#define _NSIG_WORDS 2

// The host's C library spells these its own way (host unit tests).
#ifndef TOVRA_HOST
#define SIGIO       29
#define SIGRTMIN    32
#define _NSIG       64

// Handler values and the action flags the task code tests.
#define SIG_DFL     0UL
#define SIG_IGN     1UL
#define SA_NOCLDSTOP 0x00000001
#define SA_NOCLDWAIT 0x00000002
#define SA_SIGINFO   0x00000004
#define SA_RESTORER  0x04000000
#define SA_ONSTACK   0x08000000
#define SA_RESTART   0x10000000
#define SA_NODEFER   0x40000000
#define SA_RESETHAND 0x80000000

// sigprocmask's how, the alternate stack's flags and least size.
#define SIG_BLOCK    0
#define SIG_UNBLOCK  1
#define SIG_SETMASK  2
#define SS_ONSTACK   1
#define SS_DISABLE   2
#define MINSIGSTKSZ  2048
#define SIGSTKSZ     8192

// Codes of signals sent from user space (0 or less) and by the kernel.
#define SI_USER     0
#define SI_KERNEL   0x80
#define SI_QUEUE    (-1)
#ifdef __KERNEL__
// The kernel keeps the class in these two: the low half is what user space sees.
#define SI_TIMER    ((1 << 16) | 0xfffe)
#define SI_MESGQ    ((6 << 16) | 0xfffd)
#else
#define SI_TIMER    (-2)
#define SI_MESGQ    (-3)
#endif
#define SI_ASYNCIO  (-4)
#define SI_SIGIO    (-5)
#define SI_TKILL    (-6)

// The class of a non-negative code, kept in its upper half by the kernel.
#define __SI_MASK   0xffff0000
#define __SI_KILL   (0 << 16)
#define __SI_TIMER  (1 << 16)
#define __SI_POLL   (2 << 16)
#define __SI_RT     (5 << 16)
#define __SI_MESGQ  (6 << 16)
#define __SI_SYS    (7 << 16)

// Codes of signals raised by a fault; the kernel keeps the fault class in
// the upper half (user space sees the lower).
#ifdef __KERNEL__
#define __SI_FAULT  (3 << 16)
#else
#define __SI_FAULT  0                   // user space sees the lower half only
#endif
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
#define BUS_MCEERR_AO (__SI_FAULT | 5)  // memory poisoned, action optional
#define TRAP_BRKPT  (__SI_FAULT | 1)    // breakpoint
#define TRAP_TRACE  (__SI_FAULT | 2)    // single step
#define TRAP_HWBKPT (__SI_FAULT | 4)    // hardware breakpoint

// Code of the SIGSYS of a system call that a secure-computing filter
// trapped, with its class in the upper half.
#ifdef __KERNEL__
#define SYS_SECCOMP   (__SI_SYS | 1)
#else
#define SYS_SECCOMP   1
#endif

// Codes of SIGCHLD, with the child class in the upper half.
#ifdef __KERNEL__
#define __SI_CHLD     (4 << 16)
#else
#define __SI_CHLD     0
#endif
#define CLD_EXITED    (__SI_CHLD | 1)   // exited normally
#define CLD_KILLED    (__SI_CHLD | 2)   // killed by a signal
#define CLD_DUMPED    (__SI_CHLD | 3)   // killed, core dumped
#define CLD_TRAPPED   (__SI_CHLD | 4)   // traced child stopped
#define CLD_STOPPED   (__SI_CHLD | 5)
#define CLD_CONTINUED (__SI_CHLD | 6)
#endif
