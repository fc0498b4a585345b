/* The two vDSO images as built, for the kernel to choose from at boot. */
        .section .rodata, "a"
        .balign 4096
        .globl vdso32_sysenter_start, vdso32_sysenter_end
vdso32_sysenter_start:
        .incbin "vdso32-sysenter.so"
vdso32_sysenter_end:

        .balign 4096
        .globl vdso32_int80_start, vdso32_int80_end
vdso32_int80_start:
        .incbin "vdso32-int80.so"
vdso32_int80_end:

        .section .note.GNU-stack, "", @progbits
