/*
 * Entry and return paths: system calls (int 0x80 and SYSENTER), the common
 * return of exceptions and interrupts with its work loop, and the first
 * code of new threads. A new thread's first switch "returns" here with its
 * stack at its register frame and the previous task in eax.
 */
#include <x86/ptrace.h>
#include <x86/segment.h>
#include <x86/thread_info.h>
#include <x86/processor-flags.h>
#include <x86/irqflags.h>
#include <x86/paravirt_types.h>
#include <x86/syscall.h>
#include <x86/asm_linkage.h>
#include <x86/cpufeature.h>
#include <x86/page_types.h>
#include <uapi/tovra/unistd.h>
#include <uapi/tovra/errno.h>

#define GDT_ESPFIX_BASE_16_23 (GDT_ENTRY_ESPFIX_SS * 8 + 4)
#define GDT_ESPFIX_BASE_24_31 (GDT_ENTRY_ESPFIX_SS * 8 + 7)

/*
 * The access-flag slot: a no-op, patched to clac (stac) when the boot CPU
 * has supervisor-mode access prevention. A program may enter with the
 * access flag set; it must not reach the kernel's accesses that way.
 */
.macro ALT_AC insn
661:    .byte   0x0f, 0x1f, 0x00
662:
        .pushsection .altinstructions, "a"
        .long   661b - .
        .long   664f - .
        .word   X86_FEATURE_SMAP
        .byte   662b - 661b
        .byte   665f - 664f
        .popsection
        .pushsection .altinstr_replacement, "ax"
664:    .byte   0x0f, 0x01, \insn
665:
        .popsection
.endm
.macro ASM_CLAC
        ALT_AC 0xca
.endm
.macro ASM_STAC
        ALT_AC 0xcb
.endm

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

.macro GET_THREAD_INFO reg
        movl    $-THREAD_SIZE, \reg
        andl    %esp, \reg
.endm

        .text

/* Kernel thread: finish the switch, then fn(arg) from the frame's bx and
 * bp. A function that returns has made the thread a user process (its
 * frame now returns to user mode) and it leaves with ax 0; one whose frame
 * still returns to the kernel exits with its result. */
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
        testl   $3, PT_CS(%esp)
        jz      1f
        movl    $0, PT_EAX(%esp)
        GET_THREAD_INFO %ebp
        jmp     syscall_exit
1:      pushl   %eax
        call    do_exit
        ud2
        .size ret_from_kernel_thread, . - ret_from_kernel_thread

/* A forked user thread: back to user mode with the ax copy_thread left. */
        .globl ret_from_fork
        .type ret_from_fork, @function
ret_from_fork:
        pushl   %eax
        call    schedule_tail
        addl    $4, %esp
        GET_THREAD_INFO %ebp
        pushl   $0x0202
        popfl
        jmp     syscall_exit
        .size ret_from_fork, . - ret_from_fork

/*
 * The handler gets copies of the six argument words: the C calling
 * convention lets a callee reuse its argument slots, and the frame's must
 * stay as the program left them for the return through restore_all.
 */
.macro CALL_HANDLER
        pushl   PT_EBP(%esp)
        pushl   PT_EDI+4(%esp)
        pushl   PT_ESI+8(%esp)
        pushl   PT_EDX+12(%esp)
        pushl   PT_ECX+16(%esp)
        pushl   PT_EBX+20(%esp)
        call    *sys_call_table(, %eax, 4)
        addl    $24, %esp
.endm

/*
 * SYSENTER: the processor leaves us on the entry stack at the end of the
 * task-state segment, with interrupts off, the user stack pointer in ebp
 * (the vDSO put it there) and nothing else saved. Build the frame an
 * interrupt from user mode would have built, returning to the vDSO.
 */
        .p2align 4
        .globl ia32_sysenter_target
        .type ia32_sysenter_target, @function
ia32_sysenter_target:
        movl    TSS_sysenter_sp0(%esp), %esp
        .globl sysenter_past_esp
sysenter_past_esp:
        pushl   $(__USER_DS)
        pushl   %ebp
        pushfl
        orl     $X86_EFLAGS_IF, (%esp)
        /* SYSENTER keeps the nested-task flag a program may set, and with it
         * the kernel's own interrupt returns would try a task return and
         * fault: the kernel runs without it, and the call leaves through
         * restore_all, whose return gives it back (sysexit would not). */
        testl   $X86_EFLAGS_NT, (%esp)
        jnz     sysenter_fix_flags
sysenter_flags_fixed:
        pushl   $(__USER_CS)
        /* thread_info lies at the base of this stack, 6 words below its top. */
        pushl   (TI_sysenter_return - THREAD_SIZE + 8 + 4 * 4)(%esp)
        pushl   %eax
        SAVE_ALL
        /* No clac here: nothing up to the read below touches memory a
         * program's access flag could open, the read's own clac clears it
         * (and syscall_fault's), and every interrupt entry clears it too. */
        ENABLE_INTERRUPTS
        /* The sixth argument is the word at the user stack pointer. */
        cmpl    $(__PAGE_OFFSET - 3), %ebp
        jae     syscall_fault
        ASM_STAC
1:      movl    (%ebp), %ebp
        ASM_CLAC
        EXTABLE 1b, syscall_fault
        movl    %ebp, PT_EBP(%esp)
        GET_THREAD_INFO %ebp
        /* Auditing alone takes the tracing entry as well: syscall_trace_enter
         * and syscall_trace_leave audit the same way, at the cost of the
         * return through restore_all instead of sysexit. */
        testl   $ENTRY_WORK_MASK, TI_flags(%ebp)
        jnz     syscall_trace_entry
        cmpl    $(NR_syscalls), %eax
        jae     sysenter_badsys
        CALL_HANDLER
sysenter_after_call:
        movl    %eax, PT_EAX(%esp)
        DISABLE_INTERRUPTS
        testl   $ALLWORK_MASK, TI_flags(%ebp)
        jnz     syscall_exit_work_flags
        testl   $X86_EFLAGS_NT, PT_EFLAGS(%esp)
        jnz     restore_all
/* Only the return address, the stack and fs are reloaded: the handler kept
 * the callee-saved registers, and the vDSO restores ecx, edx and ebp. */
sysenter_exit:
        movl    PT_EIP(%esp), %edx
        movl    PT_OLDESP(%esp), %ecx
        xorl    %ebp, %ebp
2:      mov     PT_FS(%esp), %fs
        ENABLE_INTERRUPTS_SYSEXIT
        .section .fixup, "ax"
3:      movl    $0, PT_FS(%esp)
        jmp     2b
        .previous
        EXTABLE 2b, 3b

sysenter_badsys:
        movl    $-ENOSYS, %eax
        jmp     sysenter_after_call

/* The native SYSENTER return. The sti takes effect only after the sysexit:
 * no interrupt can raise work between the check of the flags and the
 * return. */
        .globl native_irq_enable_sysexit
native_irq_enable_sysexit:
        sti
        sysexit

/* Interrupts are still off, as SYSENTER left them. */
sysenter_fix_flags:
        pushl   $X86_EFLAGS_FIXED
        popfl
        jmp     sysenter_flags_fixed
        .size ia32_sysenter_target, . - ia32_sysenter_target

/*
 * The entries of a paravirtualised guest, which the hypervisor calls instead
 * of the processor. The return paths of a native boot keep the native forms
 * native_irq_enable_sysexit and native_iret.
 */

/* SYSENTER through the hypervisor, which left five words of its own. */
        .globl xen_sysenter_target
        .type xen_sysenter_target, @function
xen_sysenter_target:
        addl    $(5 * 4), %esp
        jmp     sysenter_past_esp
        .size xen_sysenter_target, . - xen_sysenter_target

/* The event upcall. One that arrived inside the paravirtual interrupt
 * return's critical region (a kernel eip only) is merged with the frame
 * being returned to instead of nesting on it. */
        .globl xen_hypervisor_callback
        .type xen_hypervisor_callback, @function
xen_hypervisor_callback:
        pushl   $-1
        SAVE_ALL
        movl    PT_CS(%esp), %eax
        andl    $3, %eax
        cmpl    $3, %eax
        je      xen_do_upcall
        movl    PT_EIP(%esp), %eax
        cmpl    $xen_iret_start_crit, %eax
        jb      xen_do_upcall
        cmpl    $xen_iret_end_crit, %eax
        jae     xen_do_upcall
        jmp     xen_iret_crit_fixup
        .globl xen_do_upcall
xen_do_upcall:
        movl    %esp, %eax
        pushl   %eax
        call    xen_evtchn_do_upcall
        addl    $4, %esp
        jmp     ret_from_intr
        .size xen_hypervisor_callback, . - xen_hypervisor_callback

/* The hypervisor could not load the user segments, or could not return:
 * it left ds, es, fs and gs above the return frame. A selector that faults
 * is replaced by the null one and loaded again, so that no register keeps
 * the kernel's own value for the program; when all four load, the return
 * itself failed. eax stays 1 while every load works. */
        .globl xen_failsafe_callback
        .type xen_failsafe_callback, @function
xen_failsafe_callback:
        pushl   %eax
        movl    $1, %eax
1:      mov     4(%esp), %ds
2:      mov     8(%esp), %es
3:      mov     12(%esp), %fs
4:      mov     16(%esp), %gs
        testl   %eax, %eax
        popl    %eax
        leal    16(%esp), %esp
        jnz     iret_exc
        pushl   $-1
        SAVE_ALL
        jmp     ret_from_exception
        .section .fixup, "ax"
6:      xorl    %eax, %eax
        movl    %eax, 4(%esp)
        jmp     1b
7:      xorl    %eax, %eax
        movl    %eax, 8(%esp)
        jmp     2b
8:      xorl    %eax, %eax
        movl    %eax, 12(%esp)
        jmp     3b
9:      xorl    %eax, %eax
        movl    %eax, 16(%esp)
        jmp     4b
        .previous
        EXTABLE 1b, 6b
        EXTABLE 2b, 7b
        EXTABLE 3b, 8b
        EXTABLE 4b, 9b
        .size xen_failsafe_callback, . - xen_failsafe_callback

/* int 0x80: a trap gate, so interrupts are as the program had them (on). */
        .p2align 4
        .globl system_call
        .type system_call, @function
system_call:
        ASM_CLAC
        pushl   %eax                    /* orig_ax: the number */
        SAVE_ALL
        GET_THREAD_INFO %ebp
        testl   $ENTRY_WORK_MASK, TI_flags(%ebp)
        jnz     syscall_trace_entry
        cmpl    $(NR_syscalls), %eax
        jae     syscall_badsys
syscall_call:
        CALL_HANDLER
        movl    %eax, PT_EAX(%esp)
        .globl syscall_exit
syscall_exit:
        DISABLE_INTERRUPTS
        testl   $ALLWORK_MASK, TI_flags(%ebp)
        jnz     syscall_exit_work_flags
        jmp     restore_all

syscall_badsys:
        movl    $-ENOSYS, PT_EAX(%esp)
        jmp     syscall_exit

/* Tracing, filtering or auditing asked for the call: the tracer may skip
 * it or change its number and arguments in the frame. */
syscall_trace_entry:
        movl    $-ENOSYS, PT_EAX(%esp)
        movl    %esp, %eax
        pushl   %eax
        call    syscall_trace_enter
        addl    $4, %esp
        cmpl    $(NR_syscalls), %eax
        jb      syscall_call
        jmp     syscall_exit

/* Interrupts disabled. Trace the exit if asked, else the work loop. */
syscall_exit_work_flags:
        movl    TI_flags(%ebp), %ecx
        testl   $_TIF_WORK_SYSCALL_EXIT, %ecx
        jz      work_pending
        ENABLE_INTERRUPTS
        movl    %esp, %eax
        pushl   %eax
        call    syscall_trace_leave
        addl    $4, %esp
        jmp     resume_userspace

/* A bad user stack pointer on the SYSENTER path, or a fault reading the
 * sixth argument from it. */
syscall_fault:
        ASM_CLAC
        GET_THREAD_INFO %ebp
        movl    $-EFAULT, PT_EAX(%esp)
        jmp     resume_userspace
        .size system_call, . - system_call


/* ---- exception stubs ---- */

/*
 * Exception entry. A stub leaves the handler's address in the frame's gs
 * slot and the error code in orig_ax (0 where the processor pushes none);
 * error_code saves the rest of struct pt_regs and calls
 * handler(regs, error_code) with orig_ax set to -1. Every exception leaves
 * through ret_from_exception. An exception between the switch to the
 * espfix stack and the interrupt return (a faulting iret) arrives on that
 * stack: the frame is moved back to its flat address first.
 */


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
EXC_CODE async_page_fault, do_async_page_fault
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

/*
 * A debug trap or NMI on the first instruction of the SYSENTER path runs
 * on the small entry stack in the task-state segment, which holds the
 * processor's frame at `offset`: move to the thread's stack and make the
 * trap look as if it hit sysenter_past_esp, where the entry continues
 * after the handler returns.
 */
.macro FIX_STACK offset, ok, label
        cmpw    $__KERNEL_CS, 4(%esp)
        jne     \ok
\label:
        movl    TSS_sysenter_sp0 + \offset(%esp), %esp
        pushfl
        pushl   $__KERNEL_CS
        pushl   $sysenter_past_esp
.endm

/* debug and int3 mark the frame as an exception themselves and pass error
 * code 0. */
        .globl debug
        .type debug, @function
debug:
        ASM_CLAC
        cmpl    $ia32_sysenter_target, (%esp)
        jne     debug_stack_correct
        FIX_STACK 12, debug_stack_correct, debug_esp_fix_insn
debug_stack_correct:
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
        ASM_CLAC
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
        .globl error_code
        .type error_code, @function
error_code:
        ASM_CLAC
        cld
        SAVE_REGS
        movl    %ss, %eax
        cmpw    $__ESPFIX_SS, %ax
        jne     1f
        movb    %fs:gdt_page + GDT_ESPFIX_BASE_24_31, %ah
        movb    %fs:gdt_page + GDT_ESPFIX_BASE_16_23, %al
        shll    $16, %eax
        addl    %esp, %eax              /* the frame's flat address */
        pushl   $__KERNEL_DS
        pushl   %eax
        lss     (%esp), %esp
1:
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
        DISABLE_INTERRUPTS
        .globl ret_from_intr
ret_from_intr:
        GET_THREAD_INFO %ebp
        movl    PT_EFLAGS(%esp), %eax
        movb    PT_CS(%esp), %al
        andl    $(X86_EFLAGS_VM | 3), %eax
        cmpl    $3, %eax
        jb      resume_kernel
        .globl resume_userspace
resume_userspace:
        DISABLE_INTERRUPTS
        movl    TI_flags(%ebp), %ecx
        andl    $RETURN_WORK_MASK, %ecx
        jnz     work_pending
        jmp     restore_all

/*
 * The work loop before a return to user mode, entered with interrupts
 * disabled and the pending bits in ecx. Each piece of work runs with
 * interrupts enabled; the flags are tested again afterwards, so work raised
 * meanwhile (a wake-up that asks for a reschedule) is not lost.
 */
work_pending:
        testl   $RESCHED_WORK_MASK, %ecx
        jz      work_notifysig
work_resched:
        ENABLE_INTERRUPTS
        call    schedule
        DISABLE_INTERRUPTS
        movl    TI_flags(%ebp), %ecx
        andl    $RETURN_WORK_MASK, %ecx
        jz      restore_all
        testl   $RESCHED_WORK_MASK, %ecx
        jnz     work_resched
/* A virtual-8086 frame leaves that mode first: the work (signals above
 * all) is done on the caller's 32-bit frame, which the loop returns to.
 * That frame is the user frame of the call that entered the mode, never a
 * kernel one, so the work always goes on for user mode. */
work_notifysig:
        testl   $X86_EFLAGS_VM, PT_EFLAGS(%esp)
        jnz     work_notifysig_v86
work_notifysig_32:
        ENABLE_INTERRUPTS
        movl    %esp, %eax
        pushl   %ecx
        pushl   $0
        pushl   %eax
        call    do_notify_resume
        addl    $12, %esp
        jmp     resume_userspace

work_notifysig_v86:
        movl    %esp, %eax
        pushl   %ecx
        pushl   %eax
        call    save_v86_state
        addl    $4, %esp
        popl    %ecx
        movl    %eax, %esp
        jmp     work_notifysig_32

/* The return-to-user path on the frame at esp: virtual-8086 mode's way in
 * and out, which never returns through the system-call path. */
        .globl resume_userspace_frame
resume_userspace_frame:
        GET_THREAD_INFO %ebp
        jmp     resume_userspace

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
 * fault in the kernel; a faulting interrupt return enters iret_exc. A
 * return to user mode on a stack segment of the local descriptor table
 * goes through the espfix stack when the processor's own interrupt return
 * ends it; a hypervisor's return (whose descriptor tables may be read-only
 * to us) is left to restore the stack itself. */
        .globl restore_all
restore_all:
        movl    PT_EFLAGS(%esp), %eax
        movb    PT_OLDSS(%esp), %ah
        movb    PT_CS(%esp), %al
        andl    $(X86_EFLAGS_VM | (4 << 8) | 3), %eax
        cmpl    $((4 << 8) | 3), %eax
        je      ldt_ss
restore_nocheck:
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
/* The interrupt return; a fault on it, here or in the native routine,
 * enters iret_exc through the exception table below. */
        .globl irq_return
irq_return:
        INTERRUPT_RETURN
        .globl native_iret
native_iret:
        iret

/*
 * A 16-bit stack segment would restore only the low half of the stack
 * pointer and leave the kernel's high half visible to the program. Return
 * from the espfix segment instead: offset = the user's high half with the
 * kernel's low half, base = the rest, so that the same bytes are reached.
 * Interrupts are disabled.
 */
ldt_ss:
        cmpl    $native_iret, pv_cpu_ops + PV_CPU_iret
        jne     restore_nocheck
        movl    %esp, %edx
        movl    PT_OLDESP(%esp), %eax
        movw    %dx, %ax                /* the new offset */
        subl    %eax, %edx              /* the base: its low half is 0 */
        shrl    $16, %edx
        movb    %dl, %fs:gdt_page + GDT_ESPFIX_BASE_16_23
        movb    %dh, %fs:gdt_page + GDT_ESPFIX_BASE_24_31
        pushl   $__ESPFIX_SS
        pushl   %eax
        lss     (%esp), %esp
        jmp     restore_nocheck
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
        .long   native_iret - .
        .long   iret_exc - .
        .popsection


/* ---- NMI ---- */
/*
 * Non-maskable interrupt: no error code, orig_ax -1, do_nmi(regs, 0), and
 * back through restore_all without the rescheduling and signal work of
 * other returns. An NMI can arrive anywhere, so the stub first repairs the
 * stacks other entries leave odd for an instruction or two: the espfix
 * stack, the SYSENTER entry stack (the NMI hit the entry's first
 * instruction), and the same stack under a debug trap that had not yet
 * made its own repair.
 */
        .globl nmi
        .type nmi, @function
nmi:
        ASM_CLAC
        pushl   %eax
        movl    %ss, %eax
        cmpw    $__ESPFIX_SS, %ax
        popl    %eax
        je      nmi_espfix_stack
        cmpl    $ia32_sysenter_target, (%esp)
        je      nmi_stack_fixup
        /* Never read past the top of a thread stack. */
        pushl   %eax
        movl    %esp, %eax
        andl    $(THREAD_SIZE - 1), %eax
        cmpl    $(THREAD_SIZE - 20), %eax
        popl    %eax
        jae     nmi_stack_correct
        cmpl    $ia32_sysenter_target, 12(%esp)
        je      nmi_debug_stack_check
nmi_stack_correct:
        pushl   $-1
        SAVE_ALL
        movl    %esp, %eax
        pushl   $0
        pushl   %eax
        call    do_nmi
        addl    $8, %esp
        jmp     restore_all

nmi_stack_fixup:
        FIX_STACK 12, nmi_stack_correct, 1
        jmp     nmi_stack_correct

/* The NMI frame lies on top of the debug trap's frame, which is on the
 * entry stack when the debug stub had not reached its repair. */
nmi_debug_stack_check:
        cmpw    $__KERNEL_CS, 16(%esp)
        jne     nmi_stack_correct
        cmpl    $debug, (%esp)
        jb      nmi_stack_correct
        cmpl    $debug_esp_fix_insn, (%esp)
        ja      nmi_stack_correct
        FIX_STACK 24, nmi_stack_correct, 1
        jmp     nmi_stack_correct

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
 * The access-flag slot opens common_interrupt: the stubs only push.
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
        ASM_CLAC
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
        ASM_CLAC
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
BUILD_INTERRUPT3 hyperv_callback_vector, HYPERVISOR_CALLBACK_VECTOR, hyperv_vector_handler
BUILD_INTERRUPT3 xen_hvm_callback_vector, HYPERVISOR_CALLBACK_VECTOR, xen_evtchn_do_upcall
BUILD_INTERRUPT apic_timer_interrupt, LOCAL_TIMER_VECTOR
BUILD_INTERRUPT error_interrupt, ERROR_APIC_VECTOR
BUILD_INTERRUPT spurious_interrupt, SPURIOUS_APIC_VECTOR
BUILD_INTERRUPT irq_work_interrupt, IRQ_WORK_VECTOR
BUILD_INTERRUPT thermal_interrupt, THERMAL_APIC_VECTOR
BUILD_INTERRUPT threshold_interrupt, THRESHOLD_APIC_VECTOR

