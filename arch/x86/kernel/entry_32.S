/*
 * Entry and return paths of threads. A new thread's first switch "returns"
 * here with its stack at its register frame and the previous task in eax.
 * FIXME(#14): the system-call entries, ret_from_fork and the return to
 * user mode.
 */
#include <x86/ptrace.h>

        .text

/* Kernel thread: finish the switch, then fn(arg) from the frame's bx and
 * bp. */
        .globl ret_from_kernel_thread
        .type ret_from_kernel_thread, @function
ret_from_kernel_thread:
        pushl   %eax
        call    schedule_tail
        addl    $4, %esp
        pushl   $0x0202                 /* interrupts on, all else clear */
        popfl
        xorl    %ebp, %ebp              /* the frame chain ends here */
        pushl   PT_EBP(%esp)
        call    *PT_EBX+4(%esp)
        addl    $4, %esp
        /* FIXME(#14): a function that returns has turned the thread into a
         * user process by exec: ax = 0 and leave through syscall_exit.
         * Until then a kernel thread that returns exits with its result. */
        pushl   %eax
        call    do_exit
        ud2
        .size ret_from_kernel_thread, . - ret_from_kernel_thread

/* ---- exception stubs ---- */


/* ---- NMI ---- */


/* ---- interrupt stubs ---- */

