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
#include <x86/segment.h>
#include <x86/thread_info.h>
#include <x86/processor-flags.h>
#include <x86/irqflags.h>

/*
 * Exception entry. A stub leaves the handler's address in the frame's gs
 * slot and the error code in orig_ax (0 where the processor pushes none);
 * error_code saves the rest of struct pt_regs and calls
 * handler(regs, error_code) with orig_ax set to -1. Every exception leaves
 * through ret_from_exception.
 * FIXME(#14): the access-flag slot (clac) that opens every stub on
 * processors with supervisor-mode access prevention; the espfix stack is
 * undone here once the return to user mode can enter it.
 */

/* The register save of every entry after its gs slot. The kernel keeps the
 * user data segment in ds and es and reaches per-CPU data through fs. */
.macro SAVE_REGS
        pushl   %fs
        pushl   %es
        pushl   %ds
        pushl   %eax
        pushl   %ebp
        pushl   %edi
        pushl   %esi
        pushl   %edx
        pushl   %ecx
        pushl   %ebx
        movl    $(__USER_DS), %edx
        movl    %edx, %ds
        movl    %edx, %es
        movl    $(__KERNEL_PERCPU), %edx
        movl    %edx, %fs
.endm

.macro SAVE_ALL
        cld
        pushl   $0                      /* gs slot */
        SAVE_REGS
.endm

/* A stub for a vector without a processor error code. */
.macro EXC_NOCODE name, handler
        .globl \name
        .type \name, @function
\name:
        pushl   $0
        pushl   $\handler
        jmp     error_code
        .size \name, . - \name
.endm

/* A stub for a vector whose error code the processor pushed. */
.macro EXC_CODE name, handler
        .globl \name
        .type \name, @function
\name:
        pushl   $\handler
        jmp     error_code
        .size \name, . - \name
.endm

        .text
        .p2align 4
EXC_NOCODE divide_error, do_divide_error
EXC_NOCODE overflow, do_overflow
EXC_NOCODE bounds, do_bounds
EXC_NOCODE invalid_op, do_invalid_op
EXC_NOCODE coprocessor_segment_overrun, do_coprocessor_segment_overrun
EXC_CODE invalid_TSS, do_invalid_TSS
EXC_CODE segment_not_present, do_segment_not_present
EXC_CODE stack_segment, do_stack_segment
EXC_CODE general_protection, do_general_protection
EXC_CODE page_fault, do_page_fault
EXC_NOCODE spurious_interrupt_bug, do_spurious_interrupt_bug
EXC_NOCODE coprocessor_error, do_coprocessor_error
EXC_CODE alignment_check, do_alignment_check
EXC_NOCODE simd_coprocessor_error, do_simd_coprocessor_error

/* -1 marks an exception that is not a lazy FPU restore's error. */
        .globl device_not_available
        .type device_not_available, @function
device_not_available:
        pushl   $-1
        pushl   $do_device_not_available
        jmp     error_code
        .size device_not_available, . - device_not_available

/* The handler is whatever machine_check_vector holds at the time. */
        .globl machine_check
        .type machine_check, @function
machine_check:
        pushl   $0
        pushl   machine_check_vector
        jmp     error_code
        .size machine_check, . - machine_check

/* A faulting interrupt return lands here through the exception table, on
 * the frame it could not return to. */
        .globl iret_exc
        .type iret_exc, @function
iret_exc:
        pushl   $0
        pushl   $do_iret_error
        jmp     error_code
        .size iret_exc, . - iret_exc

/* debug and int3 mark the frame as an exception themselves and pass error
 * code 0. FIXME(#14): a debug trap on the first instruction of the
 * SYSENTER path runs on the entry stack and must move to the thread's. */
        .globl debug
        .type debug, @function
debug:
        pushl   $-1
        SAVE_ALL
        movl    %esp, %eax
        pushl   $0
        pushl   %eax
        call    do_debug
        addl    $8, %esp
        jmp     ret_from_exception
        .size debug, . - debug

        .globl int3
        .type int3, @function
int3:
        pushl   $-1
        SAVE_ALL
        movl    %esp, %eax
        pushl   $0
        pushl   %eax
        call    do_int3
        addl    $8, %esp
        jmp     ret_from_exception
        .size int3, . - int3

/* Stack: handler in the gs slot, error code in orig_ax, then the
 * processor's frame. */
        .type error_code, @function
error_code:
        cld
        SAVE_REGS
        movl    PT_GS(%esp), %edi               /* the handler */
        movl    PT_ORIG_EAX(%esp), %edx         /* the error code */
        movl    $-1, PT_ORIG_EAX(%esp)          /* not a system call */
        movl    %esp, %eax
        pushl   %edx
        pushl   %eax
        call    *%edi
        addl    $8, %esp
        jmp     ret_from_exception
        .size error_code, . - error_code

/*
 * The common return of exceptions and interrupts, with interrupts disabled
 * from the test of the frame to the interrupt return.
 */
        .globl ret_from_exception
        .type ret_from_exception, @function
ret_from_exception:
        cli
        .globl ret_from_intr
ret_from_intr:
        movl    PT_EFLAGS(%esp), %eax
        movb    PT_CS(%esp), %al
        andl    $(X86_EFLAGS_VM | 3), %eax
        cmpl    $3, %eax
        jb      resume_kernel
        /* FIXME(#14): resume_userspace: the return work loop (reschedule,
         * signals, notify-resume) before a return to user or vm86 mode. */
        jmp     restore_all

/* Preemption on the way back into the kernel: when the count is zero
 * with a reschedule wanted, or a lazy request may be honoured, and the
 * interrupted code had interrupts enabled. */
resume_kernel:
        movl    %esp, %ebp
        andl    $~(THREAD_SIZE - 1), %ebp       /* thread_info */
need_resched:
        movl    %fs:__preempt_count, %eax
        testl   %eax, %eax
        jz      1f
        cmpl    $0x80000000, %eax
        jne     restore_all
        cmpl    $0, TI_preempt_lazy_count(%ebp)
        jne     restore_all
        btl     $TIF_NEED_RESCHED_LAZY, TI_flags(%ebp)
        jnc     restore_all
1:      testl   $X86_EFLAGS_IF, PT_EFLAGS(%esp)
        jz      restore_all
        call    preempt_schedule_irq
        jmp     need_resched

/* A bad user segment in the frame becomes the null selector instead of a
 * fault in the kernel; a faulting interrupt return enters iret_exc. */
        .globl restore_all
restore_all:
        popl    %ebx
        popl    %ecx
        popl    %edx
        popl    %esi
        popl    %edi
        popl    %ebp
        popl    %eax
1:      popl    %ds
2:      popl    %es
3:      popl    %fs
        addl    $8, %esp                        /* gs slot and orig_ax */
        .globl irq_return
irq_return:
        iret
        .size ret_from_exception, . - ret_from_exception

        .section .fixup, "ax"
4:      movl    $0, (%esp)
        jmp     1b
5:      movl    $0, (%esp)
        jmp     2b
6:      movl    $0, (%esp)
        jmp     3b
        .previous
        .pushsection "__ex_table", "a"
        .balign 4
        .long   1b - .
        .long   4b - .
        .long   2b - .
        .long   5b - .
        .long   3b - .
        .long   6b - .
        .long   irq_return - .
        .long   iret_exc - .
        .popsection


/* ---- NMI ---- */


/* ---- interrupt stubs ---- */

