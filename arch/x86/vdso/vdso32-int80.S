/* The vDSO for processors without SYSENTER: the call is int 0x80. */
#include "vdso32-common.h"

        .globl  __kernel_vsyscall
        .type   __kernel_vsyscall, @function
__kernel_vsyscall:
        .cfi_startproc
        int     $0x80
        ret
        .cfi_endproc
        .size   __kernel_vsyscall, . - __kernel_vsyscall

        .section .note.GNU-stack, "", @progbits
