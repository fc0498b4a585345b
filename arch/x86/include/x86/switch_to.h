#pragma once
// The context switch. The scheduler calls switch_to with its queue lock
// held and interrupts off; `last` receives the task that ran on this CPU
// just before `prev` was switched back in.
#include <tovra/compiler.h>

struct task_struct;

extern "C" {
// Switches the per-CPU and per-thread state; returns prev_p. Entered by a
// jump from switch_to with prev_p in eax and next_p in edx; returns to the
// next thread's saved ip.
__attribute__((regparm(3))) struct task_struct *__switch_to(struct task_struct *prev_p,
                                                             struct task_struct *next_p);
}

// Saves EFLAGS and the frame pointer on prev's stack, stores prev's stack
// pointer and resume address, loads next's stack pointer and "returns" into
// __switch_to with next's ip as the return address. A thread that runs for
// the first time resumes in ret_from_kernel_thread (or ret_from_fork) with
// its stack at its register frame. Every other register is clobbered.
#define switch_to(prev, next, last)                                         \
    do {                                                                    \
        unsigned long ebx_, ecx_, edx_, esi_, edi_;                         \
        asm volatile("pushfl\n\t"                                           \
                     "pushl %%ebp\n\t"                                      \
                     "movl %%esp, %[prev_sp]\n\t"                           \
                     "movl %[next_sp], %%esp\n\t"                           \
                     "movl $1f, %[prev_ip]\n\t"                             \
                     "pushl %[next_ip]\n\t"                                 \
                     "jmp __switch_to\n"                                    \
                     "1:\t"                                                 \
                     "popl %%ebp\n\t"                                       \
                     "popfl\n"                                              \
                     : [prev_sp] "=m"((prev)->thread.sp),                   \
                       [prev_ip] "=m"((prev)->thread.ip), "=a"(last),       \
                       "=b"(ebx_), "=c"(ecx_), "=d"(edx_), "=S"(esi_),      \
                       "=D"(edi_)                                           \
                     : [next_sp] "m"((next)->thread.sp),                    \
                       [next_ip] "m"((next)->thread.ip), "a"(prev),         \
                       "d"(next)                                            \
                     : "memory", "cc");                                     \
        (void)ebx_; (void)ecx_; (void)edx_; (void)esi_; (void)edi_;         \
    } while (0)
