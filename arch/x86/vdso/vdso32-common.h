/*
 * What both vDSO images share: the notes and the two signal-return
 * trampolines at 0x400 and 0x40c. Each image then places its own
 * __kernel_vsyscall at 0x414.
 */
#include <uapi/tovra/unistd.h>

/* The kernel's version code. */
        .pushsection .note.Tovra, "a", @note
        .balign 4
        .long   2f - 1f                 /* name size */
        .long   4f - 3f                 /* description size */
        .long   0                       /* type */
1:      .asciz  "Tovra"
2:      .balign 4
3:      .long   0x00030e0f
4:      .balign 4
        .popsection

/* The hardware-capability note: bit 1 "nosegneg", not enabled. */
        .pushsection .note.GNU-hwcap, "a", @note
        .balign 4
        .long   2f - 1f
        .long   4f - 3f
        .long   2                       /* the hardware-capability type */
1:      .asciz  "GNU"
2:      .balign 4
3:      .long   1                       /* one capability */
        .long   0                       /* enabled mask */
        .byte   1                       /* its bit */
        .asciz  "nosegneg"
4:      .balign 4
        .popsection

        .text
        .globl  __kernel_sigreturn
        .type   __kernel_sigreturn, @function
__kernel_sigreturn:
        .cfi_startproc simple
        .cfi_signal_frame
        .cfi_def_cfa esp, 4
        popl    %eax                    /* the signal number */
        .cfi_def_cfa esp, 0
        movl    $__NR_sigreturn, %eax
        int     $0x80
        nop
        .cfi_endproc
        .size   __kernel_sigreturn, . - __kernel_sigreturn
        nop; nop; nop                   /* pad to 0x40c */

        .globl  __kernel_rt_sigreturn
        .type   __kernel_rt_sigreturn, @function
__kernel_rt_sigreturn:
        .cfi_startproc simple
        .cfi_signal_frame
        .cfi_def_cfa esp, 0
        movl    $__NR_rt_sigreturn, %eax
        int     $0x80
        nop
        .cfi_endproc
        .size   __kernel_rt_sigreturn, . - __kernel_rt_sigreturn
.if __kernel_rt_sigreturn - __kernel_sigreturn <> 0xc
        .error  "vDSO trampoline offsets"
.endif
