/*
 * The vDSO with the SYSENTER entry. The kernel gets the user stack pointer
 * in ebp and finds the sixth argument (the program's ebp) at the top of
 * that stack; it returns with SYSEXIT to 0x424, clobbering ecx and edx,
 * which are restored here. A call to be restarted is moved back 2 bytes by
 * the signal code onto the int 0x80 at 0x422.
 */
#include "vdso32-common.h"

        .globl  __kernel_vsyscall
        .type   __kernel_vsyscall, @function
__kernel_vsyscall:
        .cfi_startproc
        pushl   %ecx
        .cfi_adjust_cfa_offset 4
        .cfi_rel_offset ecx, 0
        pushl   %edx
        .cfi_adjust_cfa_offset 4
        .cfi_rel_offset edx, 0
        pushl   %ebp
        .cfi_adjust_cfa_offset 4
        .cfi_rel_offset ebp, 0
        movl    %esp, %ebp
        sysenter
        /* Never runs: SYSEXIT returns to the pops below. */
        .rept 7
        nop
        .endr
        int     $0x80                   /* restarted calls come back here */
.Lsysenter_return:
        popl    %ebp
        .cfi_adjust_cfa_offset -4
        .cfi_restore ebp
        popl    %edx
        .cfi_adjust_cfa_offset -4
        .cfi_restore edx
        popl    %ecx
        .cfi_adjust_cfa_offset -4
        .cfi_restore ecx
        ret
        .cfi_endproc
        .size   __kernel_vsyscall, . - __kernel_vsyscall

/* The offsets the kernel relies on (the text starts at 0x400). */
.if __kernel_vsyscall - __kernel_sigreturn <> 0x14 || .Lsysenter_return - __kernel_sigreturn <> 0x24
        .error  "vDSO entry offsets"
.endif

        .section .note.GNU-stack, "", @progbits
