/*
 * Whether this processor can run the kernel, and the refusal when it
 * cannot. Shared by the real-mode setup (after its switch to protected mode)
 * and the boot head: 32-bit code, position independent. verify_cpu and
 * verify_cpu_missing touch no memory but the stack and run with paging on
 * or off; the reports need paging off.
 *
 * Required level-1 features: what the head and the compiled code execute
 * unconditionally. FPU and PAE (the early page tables are in the PAE
 * format), CX8 (64-bit atomics and page-table entries), CMOV (-march=i686),
 * TSC (the random seed). Nothing is required of the extended CPUID range:
 * processors up to the Pentium III have none.
 */
#define FEAT_FPU        0x00000001
#define FEAT_TSC        0x00000010
#define FEAT_CX8        0x00000100
#define FEAT_PAE        0x00000040
#define FEAT_CMOV       0x00008000
#define REQUIRED_FEATURES (FEAT_FPU | FEAT_TSC | FEAT_CX8 | FEAT_PAE | FEAT_CMOV)
#define NO_CPUID        0x80000000      /* in verify_cpu_missing's result */

#define COM1            0x3f8
#define VGA_TEXT        0xb8000
#define BDA_CURSOR_ROW  0x451           /* page 0's cursor row, BIOS data area */

        .section ".head.text", "ax"

/*
 * verify_cpu_missing: EAX = the required features this processor lacks,
 * NO_CPUID when it has no CPUID instruction or no leaf 1; 0 when it can run
 * the kernel. Preserves every other register.
 */
        .globl verify_cpu_missing
verify_cpu_missing:
        pushl   %ebx
        pushl   %ecx
        pushl   %edx
        pushfl
        /* CPUID exists when the ID flag can be changed. */
        pushfl
        popl    %eax
        movl    %eax, %ecx
        xorl    $0x200000, %eax
        pushl   %eax
        popfl
        pushfl
        popl    %eax
        xorl    %ecx, %eax
        testl   $0x200000, %eax
        jz      1f
        xorl    %eax, %eax
        cpuid
        cmpl    $1, %eax
        jb      1f
        movl    $1, %eax
        cpuid
        notl    %edx
        movl    %edx, %eax
        andl    $REQUIRED_FEATURES, %eax
        jmp     2f
1:
        movl    $NO_CPUID, %eax
2:
        popfl
        popl    %edx
        popl    %ecx
        popl    %ebx
        ret

/*
 * verify_cpu: 0 in EAX when this processor can run the kernel, 1 otherwise.
 * On newer Intel processors it also clears the XD-disable bit so that
 * execute-disable can be used.
 */
        .globl verify_cpu
verify_cpu:
        call    verify_cpu_missing
        cmpl    $NO_CPUID, %eax
        je      .Lbad
        pushl   %eax
        pushl   %ebx
        pushl   %ecx
        pushl   %edx
        xorl    %eax, %eax
        cpuid
        /* "GenuineIntel", family > 6 or family 6 model >= 13: XD may be
         * disabled by the firmware. */
        cmpl    $0x756e6547, %ebx
        jne     .Lxd_done
        cmpl    $0x49656e69, %edx
        jne     .Lxd_done
        cmpl    $0x6c65746e, %ecx
        jne     .Lxd_done
        movl    $1, %eax
        cpuid
        movl    %eax, %ebx
        shrl    $8, %ebx
        andl    $0x0f, %ebx
        cmpl    $6, %ebx
        ja      .Lclear_xd
        jb      .Lxd_done
        shrl    $4, %eax
        andl    $0x0f, %eax
        cmpl    $13, %eax
        jb      .Lxd_done
.Lclear_xd:
        movl    $0x1a0, %ecx
        rdmsr
        btrl    $2, %edx                        /* bit 34 */
        jnc     .Lxd_done
        wrmsr
.Lxd_done:
        popl    %edx
        popl    %ecx
        popl    %ebx
        popl    %eax
        testl   %eax, %eax
        jnz     .Lbad
        ret
.Lbad:
        movl    $1, %eax
        ret

/*
 * boot_puts: writes the NUL-terminated text at ESI (an address valid with
 * paging off) to COM1 and to the text screen at the BIOS cursor, which it
 * moves on. For messages before any console exists; paging must be off.
 * Preserves every register.
 */
        .globl boot_puts
boot_puts:
        pushal
        /* 115200 8N1: harmless if the port is already set up that way. */
        movw    $COM1 + 3, %dx
        movb    $0x80, %al
        outb    %al, %dx
        movw    $COM1, %dx
        movb    $1, %al
        outb    %al, %dx
        incw    %dx
        xorb    %al, %al
        outb    %al, %dx
        movw    $COM1 + 3, %dx
        movb    $3, %al
        outb    %al, %dx

        /* EBX: screen row, ECX: column. */
        movzbl  BDA_CURSOR_ROW, %ebx
        movzbl  BDA_CURSOR_ROW - 1, %ecx
1:
        lodsb
        testb   %al, %al
        jz      4f
        cmpb    $'\n', %al
        jne     2f
        movb    $'\r', %al                     /* the serial line needs both */
        call    .Lserial_putc
        movb    $'\n', %al
        call    .Lserial_putc
        incl    %ebx
        xorl    %ecx, %ecx
        jmp     1b
2:
        call    .Lserial_putc
        cmpl    $80, %ecx
        jb      3f
        incl    %ebx
        xorl    %ecx, %ecx
3:
        /* Past the last line, the last line is overwritten. */
        cmpl    $24, %ebx
        jbe     5f
        movl    $24, %ebx
5:
        imull   $80, %ebx, %edi
        addl    %ecx, %edi
        movb    $0x0f, %ah                      /* white on black */
        movw    %ax, VGA_TEXT(,%edi,2)
        incl    %ecx
        jmp     1b
4:
        cmpl    $24, %ebx
        jbe     6f
        movl    $24, %ebx
6:
        movb    %bl, BDA_CURSOR_ROW
        movb    %cl, BDA_CURSOR_ROW - 1
        popal
        ret

/* Writes AL to COM1 once its transmitter is empty; keeps AL. */
.Lserial_putc:
        pushl   %eax
        movb    %al, %ah
        movw    $COM1 + 5, %dx
1:
        inb     %dx, %al
        testb   $0x20, %al
        jz      1b
        movb    %ah, %al
        movw    $COM1, %dx
        outb    %al, %dx
        popl    %eax
        ret

/*
 * verify_cpu_refuse: reports why this processor cannot run the kernel (EAX:
 * verify_cpu_missing's result) and stops for good.
 */
        .globl verify_cpu_refuse
verify_cpu_refuse:
        movl    %eax, %ebp
        call    1f
1:      popl    %ebx                            /* where this code runs */
        leal    .Lrefused - 1b(%ebx), %esi
        call    boot_puts
        testl   $NO_CPUID, %ebp
        jz      2f
        leal    .Lno_cpuid - 1b(%ebx), %esi
        call    boot_puts
2:
        /* One name per missing feature bit, in the table's order. */
        leal    .Lfeature_names - 1b(%ebx), %ecx
3:
        movl    (%ecx), %eax
        testl   %eax, %eax
        jz      4f
        leal    4(%ecx), %esi
        testl   %eax, %ebp
        jz      5f
        call    boot_puts
5:
        addl    $12, %ecx
        jmp     3b
4:
        leal    .Lhalted - 1b(%ebx), %esi
        call    boot_puts
        .globl boot_halt
boot_halt:
        cli
        hlt
        jmp     boot_halt

.Lrefused:
        .asciz  "\nTovra cannot run on this processor. It lacks:"
.Lno_cpuid:
        .asciz  " cpuid"
.Lhalted:
        .asciz  "\nSystem halted.\n"
        .balign 4
/* Feature bit, then its name in 8 bytes. */
.Lfeature_names:
        .long   FEAT_FPU
        .ascii  " fpu\0\0\0\0"
        .long   FEAT_TSC
        .ascii  " tsc\0\0\0\0"
        .long   FEAT_CX8
        .ascii  " cx8\0\0\0\0"
        .long   FEAT_PAE
        .ascii  " pae\0\0\0\0"
        .long   FEAT_CMOV
        .ascii  " cmov\0\0\0"
        .long   0
