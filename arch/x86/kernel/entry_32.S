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
EXC_CODE trace_page_fault, trace_do_page_fault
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
/*
 * Non-maskable interrupt: no error code, orig_ax -1, do_nmi(regs, 0), and
 * back through restore_all without the rescheduling and signal work of
 * other returns. An NMI can arrive anywhere, so the stub first repairs the
 * stacks other entries are known to leave odd for an instruction or two.
 * FIXME(#14): with the SYSENTER entry, an NMI on its first instruction (or
 * in the debug stub before that stub's own repair) still runs on the entry
 * stack in the task-state segment: load the thread's sp0 and push a frame
 * that resumes at sysenter_past_esp first.
 */
#define GDT_ESPFIX_BASE_16_23 (GDT_ENTRY_ESPFIX_SS * 8 + 4)
#define GDT_ESPFIX_BASE_24_31 (GDT_ENTRY_ESPFIX_SS * 8 + 7)

        .globl nmi
        .type nmi, @function
nmi:
        pushl   %eax
        movl    %ss, %eax
        cmpw    $__ESPFIX_SS, %ax
        popl    %eax
        je      nmi_espfix_stack
        pushl   $-1
        SAVE_ALL
        movl    %esp, %eax
        pushl   $0
        pushl   %eax
        call    do_nmi
        addl    $8, %esp
        jmp     restore_all

/*
 * Caught between the switch to the espfix stack and its interrupt return:
 * the interrupted stack is (__ESPFIX_SS, offset), whose segment base holds
 * bits 16-31 of the flat address. The frame is saved there as usual; the
 * handler runs on the flat kernel stack at the same bytes, and the return
 * goes back to the espfix offset (kept in ebx, which the call preserves).
 */
nmi_espfix_stack:
        pushl   $-1
        SAVE_ALL
        movl    %esp, %ebx
        movb    %fs:gdt_page + GDT_ESPFIX_BASE_24_31, %ah
        movb    %fs:gdt_page + GDT_ESPFIX_BASE_16_23, %al
        shll    $16, %eax
        addl    %esp, %eax              /* the frame's flat address */
        pushl   $__KERNEL_DS
        pushl   %eax
        lss     (%esp), %esp
        movl    %esp, %eax
        pushl   $0
        pushl   %eax
        call    do_nmi
        addl    $8, %esp
        pushl   $__ESPFIX_SS
        pushl   %ebx
        lss     (%esp), %esp
        jmp     restore_all
        .size nmi, . - nmi

/* ---- interrupt stubs ---- */
#include <x86/irq_vectors.h>

/*
 * External vectors: one stub per vector from FIRST_EXTERNAL_VECTOR, each
 * pushing ~vector + 0x80, which fits a signed byte, so that a stub is a
 * 2-byte push and a 2-byte short jump. Seven stubs share a 32-byte block
 * that ends in the one long jump to common_interrupt; the table interrupt
 * holds each stub's address.
 * FIXME(#14): the access-flag slot (clac) that opens every stub on
 * processors with supervisor-mode access prevention.
 */
        .section .rodata, "a"
        .balign 4
        .globl interrupt
        .type interrupt, @object
interrupt:
        .text
        .p2align 5
        .globl irq_entries_start
        .type irq_entries_start, @function
irq_entries_start:
vector = FIRST_EXTERNAL_VECTOR
.rept (NR_VECTORS - FIRST_EXTERNAL_VECTOR + IRQ_STUBS_PER_BLOCK - 1) / IRQ_STUBS_PER_BLOCK
        .balign IRQ_STUB_BLOCK_SIZE
  .rept IRQ_STUBS_PER_BLOCK
    .if vector < NR_VECTORS
1:      pushl   $(~vector + 0x80)
      .if ((vector - FIRST_EXTERNAL_VECTOR) % IRQ_STUBS_PER_BLOCK) <> (IRQ_STUBS_PER_BLOCK - 1)
        jmp     2f
      .endif
        .section .rodata, "a"
        .long   1b
        .text
vector = vector + 1
    .endif
  .endr
2:      jmp     common_interrupt
.endr
        .size irq_entries_start, . - irq_entries_start
        .section .rodata, "a"
        .size interrupt, . - interrupt
        .text

/* Interrupts are disabled by the gate. */
        .p2align 5
        .globl common_interrupt
        .type common_interrupt, @function
common_interrupt:
        addl    $-0x80, (%esp)          /* orig_ax = ~vector */
        SAVE_ALL
        movl    %esp, %eax
        pushl   %eax
        call    do_IRQ
        addl    $4, %esp
        jmp     ret_from_intr
        .size common_interrupt, . - common_interrupt

/* A system vector: orig_ax = ~vector, then handler(regs). */
.macro BUILD_INTERRUPT3 name, nr, fn
        .globl \name
        .type \name, @function
\name:
        pushl   $~(\nr)
        SAVE_ALL
        movl    %esp, %eax
        pushl   %eax
        call    \fn
        addl    $4, %esp
        jmp     ret_from_intr
        .size \name, . - \name
.endm

/* The plain stub and its tracing variant. */
.macro BUILD_INTERRUPT name, nr
        BUILD_INTERRUPT3 \name, \nr, smp_\name
        BUILD_INTERRUPT3 trace_\name, \nr, smp_trace_\name
.endm

BUILD_INTERRUPT reschedule_interrupt, RESCHEDULE_VECTOR
BUILD_INTERRUPT call_function_interrupt, CALL_FUNCTION_VECTOR
BUILD_INTERRUPT call_function_single_interrupt, CALL_FUNCTION_SINGLE_VECTOR
BUILD_INTERRUPT3 irq_move_cleanup_interrupt, IRQ_MOVE_CLEANUP_VECTOR, smp_irq_move_cleanup_interrupt
BUILD_INTERRUPT3 reboot_interrupt, REBOOT_VECTOR, smp_reboot_interrupt
BUILD_INTERRUPT x86_platform_ipi, X86_PLATFORM_IPI_VECTOR
BUILD_INTERRUPT3 qeb_posted_intr_ipi, POSTED_INTR_VECTOR, smp_qeb_posted_intr_ipi
BUILD_INTERRUPT apic_timer_interrupt, LOCAL_TIMER_VECTOR
BUILD_INTERRUPT error_interrupt, ERROR_APIC_VECTOR
BUILD_INTERRUPT spurious_interrupt, SPURIOUS_APIC_VECTOR
BUILD_INTERRUPT irq_work_interrupt, IRQ_WORK_VECTOR
BUILD_INTERRUPT thermal_interrupt, THERMAL_APIC_VECTOR
BUILD_INTERRUPT threshold_interrupt, THRESHOLD_APIC_VECTOR

