/*
 * The low-level S3 entry and return of the boot CPU. do_suspend_lowlevel
 * saves the processor state and the callee-saved registers and asks the
 * firmware to sleep. The real-mode wake-up code (arch/x86/realmode) comes
 * back at wakeup_pmode_return with paging on the boot head's table and the
 * kernel GDT loaded, interrupts off, no stack; from there the saved state
 * is put back and do_suspend_lowlevel returns to its caller. If the firmware
 * does not sleep, the return is the same without the trip.
 */
#include <x86/segment.h>
#include <x86/suspend.h>

        .text
        .globl  do_suspend_lowlevel
        .type   do_suspend_lowlevel, @function
do_suspend_lowlevel:
        call    save_processor_state
        call    save_registers
        pushl   $3
        call    x86_acpi_enter_sleep_state
        addl    $4, %esp
        /* Still awake: the sleep failed; undo as a wake-up would. */
        jmp     ret_point
        .size   do_suspend_lowlevel, . - do_suspend_lowlevel

        .balign 16
        .globl  wakeup_pmode_return
        .type   wakeup_pmode_return, @function
wakeup_pmode_return:
        movw    $__KERNEL_DS, %ax
        movw    %ax, %ss
        movw    %ax, %ds
        movw    %ax, %es
        movw    %ax, %fs
        movw    %ax, %gs
        lidt    saved_idt
        lldt    saved_ldt
        ljmp    $(__KERNEL_CS), $1f
1:
        movl    %cr3, %eax
        movl    %eax, %cr3
        wbinvd
        movl    saved_esp, %esp
        cmpl    $WAKEUP_RESUME_MAGIC, saved_magic
        jne     bogus_magic
        movl    $0, saved_magic
        jmp     *saved_eip
bogus_magic:
        /* No suspend was in flight: the saved state cannot be trusted. */
        cli
2:      hlt
        jmp     2b
        .size   wakeup_pmode_return, . - wakeup_pmode_return

save_registers:
        sidt    saved_idt
        sldt    saved_ldt
        str     saved_tss
        leal    4(%esp), %eax
        movl    %eax, saved_esp
        movl    %ebx, saved_ebx
        movl    %ebp, saved_ebp
        movl    %esi, saved_esi
        movl    %edi, saved_edi
        pushfl
        popl    saved_eflags
        movl    $ret_point, saved_eip
        ret

restore_registers:
        movl    saved_ebp, %ebp
        movl    saved_ebx, %ebx
        movl    saved_esi, %esi
        movl    saved_edi, %edi
        pushl   saved_eflags
        popfl
        ret

ret_point:
        call    restore_registers
        call    restore_processor_state
        ret

        .data
        .balign 4
        .globl  saved_magic
saved_magic:    .long   0
saved_eip:      .long   0
saved_esp:      .long   0
saved_ebx:      .long   0
saved_ebp:      .long   0
saved_esi:      .long   0
saved_edi:      .long   0
saved_eflags:   .long   0
saved_ldt:      .word   0
saved_tss:      .word   0
        .balign 4
saved_idt:      .word   0
                .long   0
